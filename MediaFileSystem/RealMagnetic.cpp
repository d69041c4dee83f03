/*
 * Stores chunks as files in a volume's folder on disk and reads them back, watching the free space
 * as it goes. Create, open and close do their file work through RunImpersonated, under the
 * logged-on user's token; folder-level calls go through m_pGenericFS, those on the open file
 * through m_pFileInterface. Writing measures the space at intervals, and m_nFreeKB, m_bDiskFull
 * and m_bSpanning carry the finding to later writes, the remaining-space figure and the close. A
 * catalogue run first lists the chunk files, and later opens take their names from that list. The
 * path check and deletion helpers at the end use no object state.
 */
#include "MediaFileSystem/RealMagnetic.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "MediaFileSystem/ChunkCollectFile.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "MediaFileSystem/VolumeDirectorySize.h"
#include "platform/base/WinErrorCodes.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/server/MMErrorCodes.h"
#include "common/DmErrorCodes.h"

namespace {

// Why a mount path is set offline.
constexpr int kOfflineReasonNotAccessible = 1;

// Value of m_nDataMoverMode with which InitSpecific measures the free space.
constexpr int kBackupMode = 1;

// New chunk files: the media host's account and group only; the umask may narrow it.
constexpr int kChunkFileMode = 0660;

constexpr char kCollectPrefix[] = "CHUNK";

// Built on first use and shared by the callers that pass no log of their own.
EvDebug& DefaultDebug() {
    static EvDebug debug("MEDIAFS");
    return debug;
}

EvDebug& Debug(EvDebug* log) { return log ? *log : DefaultDebug(); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Life cycle

RealMagneticFS::RealMagneticFS(_JobContext* jobContext, CFSInitParams& params, int cloudDeviceType)
    : media_fsTapeCat(jobContext), m_FSInitParams(params) {
    ZQPlatformInfo info;
    unsigned long mb = 0;
    // The setting can only lengthen the interval: a value at or below the default (shifted by 20,
    // bytes to MB) is ignored. The upper bound keeps the product in 64 bits, as 2^44 MB would be
    // 2^64 bytes.
    if (info.getNumber(ZqRegNames::kCargohost, "nSpaceCheckLimitMB", &mb) != 0 && mb > (kDefaultSpaceCheckInterval >> 20) &&
        mb < (1ull << 44)) {
        m_ullSpaceCheckInterval = static_cast<unsigned long long>(mb) * kMB;
        Log(1, "DiskSpaceCheckLimit Set to %llu", m_ullSpaceCheckInterval);
    }
    m_nCloudDeviceType = cloudDeviceType;
    // A cloud path logs no user on here, yet RunImpersonated still asks m_LoggedOnUser for its
    // token.
    if (cloudDeviceType == 0) {
        m_LoggedOnUser.Init(m_FSInitParams.User.sUserName.c_str(), m_FSInitParams.User.sPassword.c_str(), true);
    }
}

RealMagneticFS::~RealMagneticFS() {
    // A chunk still open for writing is flushed before the interfaces it needs are released. The
    // result is dropped, so a caller that must know whether the data reached the disk has to close
    // first. Outside write mode the call does nothing.
    if (fdnative != -1 || (m_pFileInterface && m_pFileInterface->IsValid())) FinalizeChunkForBackup();
    closeDeviceHandle();
    m_pFileInterface.reset();
    m_pGenericFS.reset();
    m_pMountPath.reset();
    CloseCollectFile();
}

// Creates just the interface that is missing, so repeated calls are cheap and an open file's
// interface is not replaced. False if either one could not be had.
bool RealMagneticFS::EnsureInterfaces() {
    if (!m_pGenericFS) m_pGenericFS.reset(CFSInterface::GetFSInterfaceInstance(m_FSInitParams));
    if (!m_pFileInterface) m_pFileInterface.reset(CFileInterface::GetFileInterfaceInstance(m_FSInitParams));
    return m_pGenericFS && m_pFileInterface;
}

std::string RealMagneticFS::VolumeFile(std::string const& name) const { return std::string(m_szPath) + "/" + name; }

int RealMagneticFS::InitSpecific() {
    m_bDiskFull = false;
    m_ullBytesSinceSpaceCheck = 0;
    // A failed measurement leaves freeBytes at 0, and m_nFreeKB then keeps its former value
    // instead of being taken for an empty or full disk.
    if (m_nDataMoverMode == kBackupMode) {
        unsigned long long freeBytes = 0;
        getFreeSpaceFromMedia(&freeBytes);
        if (freeBytes != 0) m_nFreeKB = static_cast<long long>(freeBytes / 1024);
    }
    // GetRemainingSpace reads a figure below 1 as "no space", the state MarkVolumeFull leaves
    // behind, so each start lifts it to at least 1 KB.
    if (m_nFreeKB < 1) m_nFreeKB = 1;
    if (!EnsureInterfaces()) {
        SetLastError(MMErr::kNoInterface, "Cannot get the file-system interfaces of the mount path");
        return -1;
    }
    return 0;
}

// Sets the reserve that chunk creation and WriteToMedia compare the free space with. The media
// info's fill limit goes into the log line and nowhere else; without a media info it is logged as
// 0.
int RealMagneticFS::initializeMountPathInfo() {
    ZQMMMediaInfoForDM const* info = m_pReserveMount ? m_pReserveMount->getMediaInfoForDM() : nullptr;
    m_nMaxDiskSpace = 0;
    m_llReserveMB = kReserveMB;
    Log(1,
        "Magnetic Mount Path :- KBRemaning %lld, Minimum space MB to be left [%lld], maximum space MB to be filled "
        "[%d]",
        m_nFreeKB, m_llReserveMB, info ? info->m_nMaxSpaceToFillMB : 0);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Create and open

int RealMagneticFS::RunImpersonated(char const* where, OnFailure onFailure, std::function<int()> const& body) {
    // Declared outside the try blocks so that the impersonation lasts through the body and the
    // handling of its exceptions. A body's own return value is passed on untouched; an exception
    // becomes -1. What else an exception leaves behind depends on onFailure: LogOnly writes to the
    // log, SetLastError also records an error number, Display records it and shows it as well.
    std::optional<CImpersonator> impersonation;
    try {
        impersonation.emplace(m_LoggedOnUser.GetToken());
    } catch (ZqException const& e) {
        Log(1, "%s: Caught exception in impersonation", where);
        Log(2, "%s", e.getMessage());
        if (onFailure == OnFailure::LogOnly) return -1;
        SetLastError(MMErr::kImpersonation, "User impersonation failure");
        if (onFailure == OnFailure::Display) DisplayError(MMErr::kImpersonation, 1, "User impersonation failure");
        return -1;
    }
    try {
        return body();
    } catch (ZqException const& e) {
        if (onFailure == OnFailure::LogOnly) {
            Log(1, "%s:Got exception: %s", where, e.getMessage());
            return -1;
        }
        Log(1, "%s: Caught exception: %s", where, e.getMessage());
        // The exception carries a plain errno, which is wrapped as an error first because the last
        // error is kept as a media-manager number.
        MediaFSSetLastError(MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, e.getErrno())));
        GetWindowsErrorString(static_cast<unsigned int>(e.getErrno()));
        if (onFailure == OnFailure::Display) {
            DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Impersonation failure");
        }
        return -1;
    }
}

int RealMagneticFS::CreateSpecific(MediaFSArchiveFileId_t const* id) {
    return RunImpersonated("RealMagneticFS::CreateSpecific", OnFailure::Display,
                           [&] { return CreateUnderImpersonation(id); });
}

// The text in why is used as a format string and must take, in this order, a %s for the path and
// two %lld for the free and the reserved bytes. Setting m_nFreeKB to 0 makes GetRemainingSpace
// answer 0 even where there is no volume info to mark.
void RealMagneticFS::MarkVolumeFull(unsigned long long freeBytes, char const* why) {
    m_nFreeKB = 0;
    Log(1, why, m_szPath, static_cast<long long>(freeBytes), m_llReserveMB * static_cast<long long>(kMB));
    if (m_pVolInfo) {
        m_pVolInfo->setFreeBytesMB(static_cast<int64_t>(freeBytes / kMB));
        Log(1, "Marking the volume full. Path [%s] ", m_szPath);
        m_pVolInfo->markFull(MMErr::kFullVolumeFull, JobId());
    }
}

// Has three outcomes: 0 with the file open, -1 with the failure, and kVolumeFull when a chunk
// finds too little space. In the last case no file is made and m_bSpanning is set.
int RealMagneticFS::CreateUnderImpersonation(MediaFSArchiveFileId_t const* id) {
    if (!id) return -1;
    // Sets m_llReserveMB, which the space check for a new chunk below relies on.
    if (m_nMediaOpType != DM_USER_APPLN_DR_READER && !m_pMountPath) initializeMountPathInfo();

    // Cleared before anything can fail: the close deletes, checks and protects a file by this
    // name, and after a failed creation it must not find the previous chunk's.
    m_sChunkFileName.clear();
    // -1 means that no number has been given yet. A number once taken is kept, so a repeated
    // creation does not use up another.
    if (m_nFileNumber == -1) {
        m_nFileNumber = m_nNumFiles;
        ++m_nNumFiles;
    }
    if (!EnsureInterfaces()) {
        SetLastError(MMErr::kNoInterface, "Cannot get the file-system interfaces of the mount path");
        return -1;
    }

    // Asks for the mount folder itself before any file is made, which tells an unreachable path
    // from a failure of the one file. An unreachable path marks the volume full and sets the mount
    // path offline; a failure to set it offline is just logged, and the creation returns -1 either
    // way.
    CFSFileAttributes attributes;
    CYjError error = m_pGenericFS->GetAttributes(m_szPath, &attributes);
    if (error.IsError()) {
        Log(1, "%s: Failed to get information about the mount path [%s], error=%s", "RealMagneticFS::CreateSpecific",
            m_szPath, error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to get information about the mount path");
        if (m_pVolInfo) {
            Log(1, "Marking the volume full as the path is not accessible and the mount path offline ");
            m_pVolInfo->markFull(MMErr::kFullPathNotAccessible, JobId());
            if (!m_pMountPath) m_pMountPath = std::make_unique<ZQMMmountPath>(m_pMsgInstance);
            if (m_pMountPath->setMountPathOfflineByVolume(m_nVolId, true, kOfflineReasonNotAccessible) == -1) {
                Log(1, "Failed to mark the mount path offline ");
            }
        }
        return -1;
    }

    std::string file;
    switch (id->m_nKind) {
    case MediaFSArchiveFileId_t::KIND_MEDIA_HEADER:
    case MediaFSArchiveFileId_t::KIND_ARCHIVE_FILE_HEADER:
    case MediaFSArchiveFileId_t::KIND_ARCHIVE_FILE_TRAILER:
        SetLastError(DmErr::kUnknownKind, "Archive file of unknown type has been requested for creation");
        Log(1, "%s",
            id->m_nKind == MediaFSArchiveFileId_t::KIND_MEDIA_HEADER
                ? "Some has tried to create a MEDIA_HEADER on magnetic.. that is not supported after 4.2 "
            : id->m_nKind == MediaFSArchiveFileId_t::KIND_ARCHIVE_FILE_HEADER
                ? "Some has tried to create a ARCHIVE_HEADER on magnetcic.. that is not supported after 4.2 "
                : "Some has tried to create a ARCHIVE_TRAILER on magnetic.. that is not supported after 4.2 ");
        return -1;
    case MediaFSArchiveFileId_t::KIND_MEDIA_TRAILER: file = VolumeFile(sifs::kMediaTrailerName); break;
    case MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER:
        file = VolumeFile(sifs::kChunkMapTrailerPrefix + std::to_string(id->m_nChunkId));
        break;
    case MediaFSArchiveFileId_t::KIND_CHUNK: {
        unsigned long long freeBytes = 0;
        // Space exactly equal to the reserve is already too little: with a reserve of 100 MB, 100
        // MB free refuses the chunk. If the measurement itself fails, the creation goes on and a
        // full disk shows up at the open or the first write.
        if (getFreeSpaceFromMedia(&freeBytes) == 0 &&
            freeBytes <= static_cast<unsigned long long>(m_llReserveMB) * kMB) {
            MarkVolumeFull(freeBytes, "The free diskspace on the mount path [%s] is %lld less than the reserve space "
                                      "of %lld ");
            if (m_pVolInfo) m_pVolInfo->setVolumeId(m_nVolId);
            m_bSpanning = true;
            return static_cast<int>(kVolumeFull);
        }
        file = VolumeFile("CHUNK_" + std::to_string(id->m_nChunkId));
        break;
    }
    default:
        Log(1, "%s %d Invalid Archive File data type has been specified", __FILE__, __LINE__);
        SetLastError(DmErr::kUnknownKind, "Invalid archive file type specified");
        return -1;
    }

    // A chunk's files are named by its number alone, so one already there is another
    // chunk's (a second platform home on this folder): it fails the chunk and keeps its
    // bytes. This mover's own chunk without data is gone already (see the close).
    bool const chunkFile = id->m_nKind == MediaFSArchiveFileId_t::KIND_CHUNK ||
                           id->m_nKind == MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER;
    int const flags = chunkFile ? CFileInterface::kOpenSetCreateNewWrite : CFileInterface::kOpenSetCreateWrite;
    error = m_pFileInterface->Open(file.c_str(), flags, kChunkFileMode);
    if (error.IsError()) {
        ConvertAndSetLastMMError(error);
        // Reads the number that ConvertAndSetLastMMError has just stored, so the two calls must
        // stay in this order.
        diskMarkFull(static_cast<unsigned int>(m_nLastError));
        Log(1, "%s %d Could not create the file [%s], error=%s", __FILE__, __LINE__, file.c_str(),
            error.AsString().c_str());
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, file.c_str());
        return -1;
    }
    Log(1, "RealMagneticFS Created <%s> file", file.c_str());
    // Remembered once the file really exists; a non-empty name is what makes the close sync the
    // folder.
    m_sChunkFileName = file;
    return 0;
}

int RealMagneticFS::OpenSpecific(MediaFSArchiveFileId_t const* id) {
    // Runs outside the impersonated part because its free-space query impersonates by itself. It
    // also clears the disk-full flag and makes the interfaces that the open below uses unchecked.
    if (InitSpecific() != 0) return -1;
    return RunImpersonated("RealMagneticFS::OpenSpecific", OnFailure::Display,
                           [&] { return OpenUnderImpersonation(id); });
}

int RealMagneticFS::OpenUnderImpersonation(MediaFSArchiveFileId_t const* id) {
    if (!id) return -1;
    // Kept because each seek overwrites m_nReadableBytes; SetSeekOffset works out the new figure
    // from this one.
    m_nChunkEndSize = m_nReadableBytes;

    std::string file;
    // A catalogue reader without an archive file id takes the next name from the collect list, so
    // InitCatalogOperationOnMedia must have opened the list before. Otherwise the id gives the
    // name: with header version 1, archive file 7 and sequence number 3 lead to AF_7/CHUNK_3,
    // while a later chunk with id 12 is CHUNK_12 directly in the volume folder.
    if (m_nMediaOpType == DM_USER_APPLN_DR_READER && id->m_nArchFileId == 0) {
        if (NextCollectedFile(m_fpChunkCollectFile, file) != 0) return -1;
    } else if (id->m_nChunkHeaderVersion == 1) {
        file = VolumeFile("AF_" + std::to_string(id->m_nArchFileId)) + "/CHUNK_" +
               std::to_string(static_cast<unsigned long long>(id->m_nChunkSeqNumber));
    } else if (id->m_nKind == MediaFSArchiveFileId_t::KIND_MEDIA_TRAILER) {
        file = VolumeFile(sifs::kMediaTrailerName);
    } else if (id->m_nKind == MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER) {
        file = VolumeFile(sifs::kChunkMapTrailerPrefix + std::to_string(id->m_nChunkId));
    } else {
        file = VolumeFile("CHUNK_" + std::to_string(id->m_nChunkId));
    }

    CYjError error = m_pFileInterface->Open(file.c_str(), CFileInterface::kOpenSetRead,
                                            0400);
    if (error.IsError()) {
        Log(1, "Cannot open file [%s], error=%s", file.c_str(), error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        // "Not found" can mean that the file is gone or that the whole mount path is. If the
        // folder still answers, only the file is missing and the error becomes kPathNotFound;
        // otherwise kItemNotFound stays.
        if (m_nLastError == MMErr::kItemNotFound) {
            CFSFileAttributes attributes;
            if (!m_pGenericFS->GetAttributes(m_szPath, &attributes).IsError()) MediaFSSetLastError(MMErr::kPathNotFound);
        }
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, file.c_str());
        return -1;
    }
    Log(1, "RealMagneticFS Opened <%s> file", file.c_str());
    m_sOpenedFile = file;
    if (m_nMediaOpType != DM_USER_APPLN_DR_READER) {
        // The size from the id is set for the comparison in validateChunkSize and put back to 0
        // once that has passed. The catalogue reader skips the comparison.
        setChunkPhysicalSizeInDB(id->m_nPhysicalSize);
        if (!validateChunkSize(file.c_str())) {
            Log(1, "RealMagneticFS::OpenSpecific(): Failed to validate db value of chunk size against actual size of "
                   "chunk on disk");
            DisplayError(static_cast<unsigned long>(m_nLastError), 1,
                         "Failed validate db value of chunk size against actual size of chunk on disk");
            return -1;
        }
        setChunkPhysicalSizeInDB(0);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Close

int RealMagneticFS::CloseSpecific(long /*markType*/) {
    return RunImpersonated("RealMagneticFS::CloseSpecific", OnFailure::SetLastError,
                           [this] { return CloseUnderImpersonation(); });
}

// The order of the steps matters. The data is flushed before the size on disk is compared, the
// file is closed before an empty chunk is removed, and the folder is synced after that, so the
// sync covers a removal as well as a new name. Write protection comes last, when nothing more has
// to change.
int RealMagneticFS::CloseUnderImpersonation() {
    if (m_bWriteMode) {
        if (FinalizeChunkForBackup() != 0) {
            Log(1, "%s: Cannot finalize the chunk.", "RealMagneticFS::CloseSpecific");
            return -1;
        }
        if (m_nArchiveFileKind == MediaFSArchiveFileId_t::KIND_CHUNK && !validateChunkSize(m_sChunkFileName.c_str())) {
            // Replaces whatever validateChunkSize recorded, so a failed attribute query is
            // reported as a size mismatch here too.
            MediaFSSetLastError(MMErr::kChunkSizeMismatch);
            Log(1, "RealMagneticFS::CloseSpecific(): Failed to validate db value of chunk size against actual size of "
                   "chunk on disk");
            DisplayError(MMErr::kChunkSizeMismatch, 1, "Failed validate db value of chunk size against actual size of chunk on disk");
            return -1;
        }
        // m_bSpanning says that the volume ran full, and the volume's size is recorded in that
        // case alone. A failure to record it is logged and does not fail the close.
        if (m_bSpanning) updateVolumeSize();
    }
    if (m_pFileInterface && m_pFileInterface->IsValid()) m_pFileInterface->Close();
    // The tests before the call guard it: a trailer, a chunk with data or a file opened for
    // reading is not deleted. The result is kept because a file that is gone must not be
    // write-protected below.
    bool const removed = m_bWriteMode && m_nArchiveFileKind == MediaFSArchiveFileId_t::KIND_CHUNK &&
                         m_nChunkSizeInDB == 0 && RemoveChunkWithoutData();
    // The file's bytes are durable; its name in the volume folder is only once the folder
    // is synced, and nothing may be committed for a file a power cut could take away.
    if (m_bWriteMode && !m_sChunkFileName.empty()) {
        CYjError error = m_pGenericFS ? m_pGenericFS->FlushDirectory(m_szPath)
                                      : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface,
                                                             "No file-system interface");
        if (error.IsError()) {
            ConvertAndSetLastMMError(error);
            Log(1, "%s: Failed to sync the volume folder [%s]. Error [%s]", "RealMagneticFS::CloseSpecific", m_szPath,
                error.AsString().c_str());
            closeDeviceHandle();
            return -1;
        }
    }
    closeDeviceHandle();
    if (m_bWriteMode && m_bChunksReadOnly && !removed) {
        int const r = markMagneticPathReadOnly(m_sChunkFileName.c_str());
        if (r != 0) return r;
    }
    return 0;
}

// True only if the file was deleted. A failure is logged without touching the last error, so it
// does not fail the close.
bool RealMagneticFS::RemoveChunkWithoutData() {
    // Nothing will ever name a chunk closed without data, and its number is handed out
    // again: the file goes, so that the chunk's next creation finds none. Left behind, it
    // only fails that creation.
    if (m_sChunkFileName.empty()) return false;
    CYjError const error = m_pGenericFS ? m_pGenericFS->DeleteFile(m_sChunkFileName.c_str())
                                        : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface,
                                                               "No file-system interface");
    if (error.IsError()) {
        Log(1, "%s: Failed to remove the chunk file [%s] of a chunk without data. Error [%s]",
            "RealMagneticFS::CloseSpecific", m_sChunkFileName.c_str(), error.AsString().c_str());
        return false;
    }
    Log(1, "RealMagneticFS Removed <%s> file: the chunk holds no data", m_sChunkFileName.c_str());
    return true;
}

// Outside write mode there is nothing to flush and the answer is 0, which lets the destructor call
// this for a file opened for reading.
int RealMagneticFS::FinalizeChunkForBackup() {
    if (!m_bWriteMode) return 0;
    // The flush below covers m_pFileInterface alone; a native descriptor still open at this point
    // would be left out of it, hence the assertion.
    if (fdnative != -1) zqassert("fdnative == -1", __FILE__, __func__, __LINE__);
    if (!m_pFileInterface || !m_pFileInterface->IsValid()) {
        Log(1, "%s: No chunk file to finalize. Line [%d]", "RealMagneticFS::FinalizeChunkForBackup", __LINE__);
        return -1;
    }
    CYjError error = m_pFileInterface->Flush();
    if (error.IsError()) {
        ConvertAndSetLastMMError(error);
        Log(1, "%s: Failed to flush data. Error [%s][%d:%d]", "RealMagneticFS::FinalizeChunkForBackup",
            error.AsString().c_str(), static_cast<int>(FXErrorUtil::Family(error)),
            static_cast<int>(FXErrorUtil::Number(error)));
        return -1;
    }
    return 0;
}

bool RealMagneticFS::validateChunkSize(char const* file) {
    CFSFileAttributes attributes;
    CYjError error = m_pGenericFS ? m_pGenericFS->GetAttributes(file, &attributes)
                                  : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "No file-system interface");
    if (error.IsError()) {
        ConvertAndSetLastMMError(error);
        Log(1, "%s: Failed to get attributes for file [%s], error=%s", "RealMagneticFS::validateChunkSize",
            file ? file : "", error.AsString().c_str());
        return false;
    }
    // The database figure excludes the chunk header, and the file is expected to fill whole volume
    // blocks. With blocks of 65536 bytes, an expected 100000 gives 100000 / 65536 = 1, plus 1,
    // times 65536 = 131072; an exact multiple stays as it is. A block size of 0 or less means no
    // rounding.
    long long expected = m_nChunkSizeInDB + kChunkHeaderSize;
    if (m_nVolBlockSize > 0 && expected % m_nVolBlockSize != 0) {
        expected = (expected / m_nVolBlockSize + 1) * m_nVolBlockSize;
    }
    if (expected == attributes.llSize) return true;
    MediaFSSetLastError(MMErr::kChunkSizeMismatch);
    Log(1, "%s: Physical Size of Chunk on Disk does not match the value calculated from Physical Size of Chunk in "
           "DataBase",
        "RealMagneticFS::validateChunkSize");
    Log(1,
        "%s: Physical Size of Chunk on Disk = [%lld], chunk header size used = %d volBlockSize = %d, Physical Size of "
        "Chunk in DataBase = [%lld].",
        "RealMagneticFS::validateChunkSize", static_cast<long long>(attributes.llSize),
        static_cast<int>(kChunkHeaderSize), static_cast<int>(m_nVolBlockSize), m_nChunkSizeInDB);
    return false;
}

int RealMagneticFS::updateVolumeSize() {
    // LogOnly: an exception here leaves the last error alone, as the size record is secondary to
    // the chunk being closed.
    return RunImpersonated("RealMagneticFS::updateVolumeSize", OnFailure::LogOnly, [this] {
        return RecordVolumeSize(m_pGenericFS.get(), "RealMagneticFS::updateVolumeSize");
    });
}

// ---------------------------------------------------------------------------------------
// Data

long RealMagneticFS::WriteToMedia(char const* buffer, long length, int* endOfMedia) {
    // Returns the bytes stored, or -1. Running low on space and running out of it end differently:
    // when the space is low the buffer has been stored, its length is returned and endOfMedia is
    // 1; on a full disk the call returns -1 with endOfMedia 0. A caller that passes no endOfMedia
    // can tell the low case by m_bCloseChunk.
    int scratch = 0;
    int& eom = endOfMedia ? *endOfMedia : scratch;
    m_llLastWriteCount = 0;
    eom = 0;
    if (length <= 0) {
        MediaFSSetLastError(DmErr::kZeroWrite);
        SetMessage(1, "Request to write zero bytes - Magnetic Mount Path=<%s>", m_szPath);
        m_sErrorString = "Request to write zero bytes on a magnetic media is invalid";
        return -1;
    }
    if (!buffer || !m_pFileInterface) {
        SetLastError(MMErr::kNoInterface, "No chunk file is open for writing");
        return -1;
    }

    // A write that stores less than asked without an error goes on where it stopped; one
    // that stores nothing at all means the disk has no room left.
    uint32_t const want = static_cast<uint32_t>(length);
    uint32_t total = 0;
    CYjError error;
    // Each round asks for what is left: if 40 KB of 64 KB are stored, the next round starts 40 KB
    // into the buffer and asks for 24 KB.
    while (total < want) {
        uint32_t written = 0;
        error = m_pFileInterface->Write(buffer + total, want - total, &written);
        // Added before the error is looked at, so the bytes a failing write did store still show
        // in m_nCurrentTransferCount and in the log.
        total += written;
        if (error.IsError()) break;
        if (written == 0) {
            error = FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kDiskFull,
                                         "There is not enough space on the disk: no byte of [%u] could be written to [%s]",
                                         want - total, m_sChunkFileName.c_str());
            break;
        }
    }
    m_nCurrentTransferCount = total;
    if (error.IsError()) {
        Log(1, "Cannot write [%d] bytes to media. Written [%d], error=%s", static_cast<int>(want),
            static_cast<int>(total), error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        // Part of the buffer may be missing on disk, so this is no regular end of media and the
        // chunk is not asked to close. The -1 in m_llLastWriteCount sets this case apart from
        // other failures, which leave it at 0.
        if (m_nLastError == MMErr::kDiskFull) {
            m_nFreeKB = 0;
            m_bDiskFull = true;
            if (m_pVolInfo) m_pVolInfo->markFull(MMErr::kFullVolumeFull, JobId());
            eom = 0;
            m_bCloseChunk = false;
            m_llLastWriteCount = -1;
            return -1;
        }
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to write to media");
        return -1;
    }

    m_llLastWriteCount = total;
    m_ullBytesSinceSpaceCheck += total;
    // The space is measured once per interval and not on each write, so it can shrink by about
    // that much, plus what others store meanwhile, before the low-water mark is noticed.
    if (m_ullBytesSinceSpaceCheck >= m_ullSpaceCheckInterval) {
        unsigned long long freeBytes = 0;
        bool const measured = getFreeSpaceFromMedia(&freeBytes) == 0;
        // The remaining space is the free space less the chunk's physical bytes, and the disk's
        // free space already lacks what the chunk wrote (this write's bytes are counted once it
        // returns): kept as free space from before the chunk, so a chunk does not count twice.
        m_nFreeKB = measured ? static_cast<long long>((freeBytes + static_cast<unsigned long long>(m_nPhysicalBytes) +
                                                       total) /
                                                      1024)
                             : 0;
        // A failed measurement has set m_nFreeKB to 0, so no space is reported as remaining, but
        // it does not mark the volume full.
        if (measured && freeBytes <= static_cast<unsigned long long>(m_llReserveMB) * kMB) {
            m_bDiskFull = true;
            eom = 1;
            MarkVolumeFull(freeBytes, "The free diskspace on the mount path [%s] is %lld less than low water mark of "
                                      "%lld ");
        }
        // Also reset after a failed measurement; the next attempt comes a full interval later.
        m_ullBytesSinceSpaceCheck = 0;
    }
    // The flag outlasts this write: until InitSpecific clears it, later writes report the end of
    // the media too, without a new measurement. m_bSpanning makes the close record the volume's
    // size.
    if (m_bDiskFull) {
        eom = 1;
        m_bCloseChunk = true;
        m_bSpanning = true;
    }
    return static_cast<long>(static_cast<int32_t>(total));
}

long RealMagneticFS::ReadFromMedia(char* buffer, long length) {
    if (!buffer || length < 0 || !m_pFileInterface) {
        SetLastError(MMErr::kNoInterface, "No chunk file is open for reading");
        return -1;
    }
    // One read without a loop, unlike the write: a count below the requested length is passed to
    // the caller as it is.
    uint32_t got = 0;
    CYjError error = m_pFileInterface->Read(buffer, static_cast<uint32_t>(length), &got);
    if (error.IsError()) {
        Log(1, "Failed to read [%d] bytes from the media, error=%s", static_cast<int>(length), error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to read from the media");
        return -1;
    }
    return static_cast<long>(got);
}

int RealMagneticFS::SetSeekOffset(long long offset) {
    // Success is 1 and failure 0 here, unlike the 0 and -1 of the other operations.
    uint64_t position = 0;
    CYjError error = m_pFileInterface ? m_pFileInterface->Seek(offset, 0, &position)
                                      : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "No chunk file is open");
    if (error.IsError()) {
        Log(1, "Cannot seek to offset [0x%llX], error=%s", static_cast<unsigned long long>(offset),
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to Direct seek to offset");
        return 0;
    }
    m_nReadOffset = 0;
    m_nReadEnd = 0;
    m_nReadableBytes = m_nChunkEndSize - offset + 1;
    return 1;
}

// ---------------------------------------------------------------------------------------
// Space

int RealMagneticFS::getFreeSpaceFromMedia(unsigned long long* freeBytes) {
    // Zeroed before anything can fail, because InitSpecific ignores the return value and takes 0
    // for "not measured".
    if (freeBytes) *freeBytes = 0;
    return RunImpersonated("RealMagneticFS::getFreeSpaceFromMedia", OnFailure::LogOnly,
                           [&] { return FreeSpaceUnderImpersonation(freeBytes); });
}

int RealMagneticFS::FreeSpaceUnderImpersonation(unsigned long long* freeBytes) {
    // Makes just the folder-level interface, since InitSpecific measures the space before it calls
    // EnsureInterfaces.
    if (!m_pGenericFS) m_pGenericFS.reset(CFSInterface::GetFSInterfaceInstance(m_FSInitParams));
    if (!m_pGenericFS) {
        Log(1, "%s: Cannot get free space on path [%s], error=%s", "RealMagneticFS::getFreeSpaceFromMedia", m_szPath,
            "no file-system interface");
        return -1;
    }
    uint64_t total = 0;
    uint64_t available = 0;
    CYjError error = m_pGenericFS->GetFreeSpace(m_szPath, &total, &available);
    if (error.IsError()) {
        Log(1, "%s: Cannot get free space on path [%s], error=%s", "RealMagneticFS::getFreeSpaceFromMedia", m_szPath,
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    if (freeBytes) *freeBytes = available;
    return 0;
}

long long RealMagneticFS::GetRemainingSpace() {
    if (m_nFreeKB < 1) return 0;
    // m_nFreeKB is the free space from before the current chunk, so the chunk's own bytes come off
    // here: with 1000 MB free before it and 100 MB written, 900 MB remain. The result can be
    // negative if the chunk outgrew the figure.
    return m_nFreeKB * 1024 - m_nPhysicalBytes;
}

int RealMagneticFS::UpdateNumPhysicalBytes(long long writeSeconds) {
    unsigned long long freeBytes = 0;
    // -1 stands for "not measured", so that it is not mistaken for a disk with 0 bytes free.
    int64_t const freeFigure = getFreeSpaceFromMedia(&freeBytes) == 0 ? static_cast<int64_t>(freeBytes) : -1;
    if (m_nMediaOpType != DM_USER_APPLN_DR_READER) {
        if (m_pVolInfo) m_pVolInfo->incrNumPhysicalBytes(m_nPhysicalBytes, freeFigure);
        // A chunk map trailer is left out of the drive's transfer figures unless
        // m_bCMTDriveHistorySkipCheck is set; the volume's byte count above includes it in both
        // cases.
        bool const trailerWithoutHistory =
            m_nArchiveFileKind == MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER && !m_bCMTDriveHistorySkipCheck;
        if (!trailerWithoutHistory && m_pDriveInfo) {
            // Whole MB, rounded down: a transfer of less than 1 MB is passed on as 0.
            m_pDriveInfo->updateDataTransferInfo(m_nPhysicalBytes / static_cast<long long>(kMB), 0, writeSeconds);
        }
    }
    return 0;
}

void RealMagneticFS::diskMarkFull(unsigned int mmError) {
    if (m_nMediaOpType == DM_USER_APPLN_DR_READER) return;
    // A refused access counts like a full disk, as neither lets the volume take new files. Other
    // errors leave the volume usable.
    if (mmError != MMErr::kDiskFull && mmError != MMErr::kAccessDenied) return;
    Log(1, "Marking the volume %d full ", m_nVolId);
    if (m_pVolInfo) m_pVolInfo->markFull(MMErr::kFullVolumeFull, JobId());
    m_bDiskFull = true;
}

int RealMagneticFS::ReInitializeMedia() {
    // While a chunk is being written the handle must stay, so the request is refused with -1.
    if (m_bWriteMode) return -1;
    closeDeviceHandle();
    Log(1, "Successfully re-initialized the RealMagnetic object ");
    return 0;
}

// ---------------------------------------------------------------------------------------
// Catalogue pass

bool RealMagneticFS::IsCollectedFile(char const* name) {
    // sizeof counts the terminating zero, hence the minus 1: five characters are compared, case
    // included. CHUNK_12 is accepted, chunk_12 is not.
    return std::strncmp(name, kCollectPrefix, sizeof kCollectPrefix - 1) == 0;
}

void RealMagneticFS::CloseCollectFile() { chunkcollect::Close(m_fpChunkCollectFile); }

int RealMagneticFS::InitCatalogOperationOnMedia(int catalogNumber) {
    // The walk needs the folder-level interface alone. The list stays open in
    // m_fpChunkCollectFile, where OpenUnderImpersonation takes one name per open.
    if (!m_pGenericFS) m_pGenericFS.reset(CFSInterface::GetFSInterfaceInstance(m_FSInitParams));
    return WriteCollectFile(m_fpChunkCollectFile, m_pGenericFS.get(), catalogNumber, IsCollectedFile,
                            "Failed to create and open a the chunk collect file [%s] ");
}

// ---------------------------------------------------------------------------------------
// File maintenance

CYjError RealMagneticFS::PathExists(CFSInterface* fs, char const* path, bool* exists, EvDebug* log) {
    bool scratch = false;
    bool& found = exists ? *exists : scratch;
    found = false;
    std::string const p = path ? path : "";
    if (!fs) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "No file-system interface to check [%s]", p.c_str());
    // The root runs up to and including the last ZQ_MAGNETIC: /mnt/a/ZQ_MAGNETIC/V_1/CHUNK_5 gives
    // /mnt/a/ZQ_MAGNETIC. Without that name in the path there is no root to compare with, and the
    // first answer stands.
    size_t const at = p.rfind("ZQ_MAGNETIC");
    std::string const root = at == std::string::npos ? std::string() : p.substr(0, at + std::strlen("ZQ_MAGNETIC"));

    // A path under a root is reported missing only after three looks, about 1 ms apart, each of
    // which found the root present. One look that finds the path ends the loop at once.
    for (int pass = 0; pass < 3; ++pass) {
        CYjError error = fs->PathExists(p.c_str(), &found);
        if (error.IsError()) {
            Debug(log).debug(1, "%s:%d Unable to check presence of [%s]. Error [%s]", "PathExists", __LINE__, p.c_str(),
                             error.AsString().c_str());
            return error;
        }
        if (root.empty() || found) return CYjError::Success();
        bool rootFound = false;
        error = fs->PathExists(root.c_str(), &rootFound);
        if (error.IsError()) {
            Debug(log).debug(1, "%s:%d Unable to check presence of [%s]. Error [%s]", "PathExists", __LINE__,
                             root.c_str(), error.AsString().c_str());
            return error;
        }
        // With the root gone too, the mount is away and nothing is known about the path. An error
        // instead of "missing" keeps DeleteFile and DeleteDirectory from reporting success for
        // something that may still exist.
        if (!rootFound) return FXErrorUtil::ErrorWin32(FXCODELOCATION, WinErr::kMisuse, "Entire path is offline");
        ZqTime::SleepMs(1);
    }
    found = false;
    return CYjError::Success();
}

CYjError RealMagneticFS::DeleteFile(CFSInterface* fs, char const* path, EvDebug* log) {
    std::string const p = path ? path : "";
    bool exists = false;
    CYjError error = PathExists(fs, p.c_str(), &exists, log);
    if (error.IsError()) {
        Debug(log).debug(1, "%s:%d Unable to check if path [%s] exists or not. Error [%s]", "DeleteFile", __LINE__,
                         p.c_str(), error.AsString().c_str());
        return error;
    }
    // A file that is already gone is a success, so a deletion can be repeated.
    if (!exists) return CYjError::Success();
    if (!fs->DeleteFile(p.c_str()).IsError()) return CYjError::Success();

    // The first deletion's error is dropped, since a read-only file may be the cause; the file is
    // made writable and deleted once more, and the error of that second try is the one returned.
    error = fs->ChangeMode(p.c_str(), 0666);
    if (error.IsError()) {
        // Somebody else removed the file between the check and the mode change, which is the
        // wanted result.
        if (FXErrorUtil::IsErrNo(error, ENOENT) || FXErrorUtil::IsMM(error, MMErr::kItemNotFound)) {
            return CYjError::Success();
        }
        Debug(log).debug(1, "%s:%d Failed to change the mode of the file [%s] to read write mode. Error [%s]",
                         "DeleteFile", __LINE__, p.c_str(), error.AsString().c_str());
        return error.Push(FXCODELOCATION);
    }
    error = fs->DeleteFile(p.c_str());
    if (error.IsError()) error.Push(FXCODELOCATION);
    return error;
}

CYjError RealMagneticFS::DeleteDirectory(CFSInterface* fs, char const* path, EvDebug* log) {
    std::string const p = path ? path : "";
    bool exists = false;
    CYjError error = PathExists(fs, p.c_str(), &exists, log);
    if (error.IsError()) {
        Debug(log).debug(1, "%s:%d Unable to check if path [%s] exists or not. Error [%s]", "DeleteDirectory",
                         __LINE__, p.c_str(), error.AsString().c_str());
        return error;
    }
    // As with files, a missing directory is a success. There is no second try with a changed mode
    // here.
    if (!exists) return CYjError::Success();
    error = fs->RemoveDirectory(p.c_str());
    if (error.IsError()) error.Push(FXCODELOCATION);
    return error;
}
