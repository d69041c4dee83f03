// The store's read side: the chunk open, reads and seeks of the metadata, data and NFILE
// files, the searches and walks of the chunk's two indexes, cloud SFile sizes and the
// compaction-map members.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "MediaFileSystem/SFileCompactionMap.h"
#include "MediaFileSystem/SFileContainerHeader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerFSImpersonation.h"
#include "common/BufferedFileReader.h"
#include "common/DmErrorCodes.h"
#include "formats/ChunkMapTrailerInfo.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqNameValue.h"
#include "platform/base/ZqTime.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/fs/ZQBaseRemoteFile.h"
#include "platform/server/ZQMediaManager.h"

namespace {

constexpr char kMetaDataNotOpen[] = "ReadFromMetaData Failed as the Meta Data file is Not Open Yet";
constexpr char kDataFileNotOpen[] = "ReadFromDataFile Failed as the Data file is Not Open Yet";
// GetSfileSizesCloud skips objects whose name holds this mark, so they do not add to a container's
// total.
constexpr char kSizeObjectMark[] = ".SIZE";

// Gives a null interface pointer the same form as a failed call, so a caller can choose between
// the two in one conditional expression and handle both with a single error check.
CYjError NoInterface(char const* what) {
    return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "No file interface for the %s", what);
}

}  // namespace

// Static, so one value serves all stores in the process. -1 means the setting has not been read
// yet; GetFirstSfileContainerIndexEntry swaps it once for a count of 0 or more.
std::atomic<int> SingleInstancer_FS::s_nSfileIdxOpenAttempts{-1};

// Judges m_nLastError, so the failure must be stored there before the call. -1 means the error
// marks the chunk bad, -2 that it does not. The difference matters to callers: the open loop in
// GetFirstSfileContainerIndexEntry tries again on -2 and gives up on -1.
int SingleInstancer_FS::ClassifyByPath(std::string const& path) {
    return IsMarkChunkBadMMError(m_nLastError, &m_FileInitParams, path, nullptr) ? -1 : -2;
}

// Adds the requested length before the read runs, so a short or failed read counts in full. When
// the timer is not running, the call starts a new window: it stamps the time and drops the old
// total. Requests of 4096 and then 100 bytes in one window leave m_nBytesRead at 4196, however
// many bytes arrived.
void SingleInstancer_FS::CountRead(long length) {
    if (!m_bReadTimerRunning) {
        m_nStartTimeMs = ZqTime::NowMs();
        m_bReadTimerRunning = true;
        m_nBytesRead = 0;
    }
    m_nBytesRead += length;
}

// The order matters: the conversion sets m_nLastError, which DisplayError then shows and
// ClassifyByPath then judges. Swapping the steps would report the error of an earlier call.
int SingleInstancer_FS::ShownFailure(CYjError const& error, char const* shown, std::string const& path) {
    ConvertAndSetLastMMError(error);
    DisplayError(static_cast<unsigned long>(m_nLastError), 1, shown);
    return ClassifyByPath(path);
}

// Reads from the current position, so it belongs right after an open, and on success leaves the
// file just past the header. A failed read is classified by path and may give -1 or -2; a header
// that was read but does not parse gives -1. The array reference makes the compiler insist on a
// magic of exactly 8 bytes.
int SingleInstancer_FS::CheckDataFileHeader(char const* tag, CFileInterface* file, std::string const& path,
                                            char const (&magic)[8], char const* readShown, char const* kind) {
    char bytes[sizeof(SDataFileHeader)] = {};
    uint32_t got = 0;
    CYjError error = file->Read(bytes, sizeof bytes, &got);
    if (error.IsError()) {
        Log(1, "%s: Cannot read the header information from data file [%s], error=%s", tag, path.c_str(),
            error.AsString().c_str());
        return ShownFailure(error, readShown, path);
    }
    // A short header is damage like a wrong magic, and either leaves its own code.
    SDataFileHeader header;
    error = sifs::ParseDataFileHeader(bytes, got, magic, &header);
    if (error.IsError()) {
        // One zero byte more than the field, so the magic can be logged as a string even when it
        // fills the field without a terminator. After a short read the missing part is zeros,
        // because bytes was cleared first.
        char found[sizeof header.szMagic + 1] = {};
        std::memcpy(found, bytes, sizeof header.szMagic);
        Log(1, "%s: The %s [%s] contains invalid header [%s].", tag, kind, path.c_str(), found);
        ConvertAndSetLastMMError(error);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Chunk open

int SingleInstancer_FS::OpenSpecific(MediaFSArchiveFileId_t const* id) {
    // A null id is refused here because OpenUnderImpersonation reads its fields without a further
    // test.
    if (!id) return -1;
    if (InitSpecific() != 0) return -1;
    // OpenUnderImpersonation takes its base folder from m_szPath, so the slashes have to be
    // converted and set before it runs.
    std::string const base = convertSlashes(m_szPath);
    SetPath(base.c_str());
    if (!InitFileInterfaceCache()) return -1;
    // Uses the frame without a path, so a throw during the open gives -1, while failures handled
    // inside the body keep the -1 or -2 they return themselves.
    return Impersonated("SingleInstancer_FS::OpenSpecific", [&] { return OpenUnderImpersonation(id); });
}

// Works in a fixed order: settle the path, recall the volume, open the metadata file, then look at
// the chunk's index and its NFILE container. The later steps depend on m_strChunkDir and
// m_strMetaDataIdxFile set in the first one. 0 means the chunk is open; any other value ends the
// open at the step that failed.
int SingleInstancer_FS::OpenUnderImpersonation(MediaFSArchiveFileId_t const* id) {
    char const* const tag = "SingleInstancer_FS::OpenSpecific";
    std::string const base = m_szPath;
    bool const drReader = m_nMediaOpType == DM_USER_APPLN_DR_READER;
    // With archive file id 0 the DR reader names no chunk of its own; the path comes from the next
    // line of the collect file. With another id it is built from the chunk id, as for other
    // operations.
    bool const catalogueRun = drReader && id->m_nArchFileId == 0;
    // Stays at the largest 32-bit value, 4294967295, for the DR reader or when there is no volume
    // information.
    uint32_t mountPathId = static_cast<uint32_t>(-1);
    if (!drReader && m_pVolInfo) mountPathId = static_cast<uint32_t>(m_pVolInfo->getMountPathID());
    unsigned long long const chunkId = static_cast<unsigned long long>(id->m_nChunkId);

    std::string path;
    if (catalogueRun) {
        if (NextCollectedFile(m_fpChunkCollectFile, path) != 0) return -1;
    } else if (drReader || id->m_nChunkHeaderVersion >= 3) {
        // The DR reader gets here whatever the chunk header version is. Other operations need
        // version 3 or later; version 2, for example, drops to the refusal below.
        sifs::SChunkPaths const paths = sifs::BuildChunkPaths(base, chunkId);
        m_strChunkDir = paths.strChunkDir;
        m_strMetaDataFile = paths.strMetaDataFile;
        m_ullChunkId = chunkId;
        m_strMetaDataIdxFile = paths.strMetaDataIdxFile;
        m_strSFileIdxFile = paths.strSFileIdxFile;
        path = m_strMetaDataFile;
    } else {
        Log(1, "Wrong chunk header version for the data. Restore not supported for older versions");
        return -1;
    }

    if (!drReader) {
        // A separate copy for the recall call; neither it nor second is read afterwards, so what
        // the call may leave in them has no effect on the open.
        unsigned int recallMountPathId = mountPathId;
        unsigned int second = 0;
        CheckAndRecallVolumeFromTape(base, chunkId, static_cast<unsigned int>(m_nVolId), m_nDomainId, mountPathId,
                                     recallMountPathId, second, nullptr, false);
        // With this empty, GetTesmarVersionFromChunkMapTrailer builds its path from m_szPath and
        // uses the logged-on user's token instead of the volume folder's.
        m_strVolumeDir.clear();
    }

    // Sits inside the logged-on user's impersonation and lasts until this method returns, so the
    // metadata open, the index probe and the NFILE check all run within it.
    CImpersonator volumeScope(m_pVolumeDirToken);
    int flags = CFileInterface::kOpenSetRead;
    // iType 1 is the cloud case. There the read hint adds the flag for metadata reads, and its
    // absence the flag for ordinary cloud reads; for other types the plain read flag stands alone.
    if (m_FileInitParams.iType == 1)
        flags |= id->m_bReadHint ? CFileInterface::kOpenCloudReadMetadata : CFileInterface::kOpenCloudRead;
    CYjError error = m_pMetaDataReader ? m_pMetaDataReader->Open(path.c_str(), flags, 0400)
                                       : NoInterface("chunk metadata file");
    if (error.IsError()) {
        Log(1, "%s: Cannot open file [%s], error=%s", tag, path.c_str(), error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        if (m_nLastError == MMErr::kItemNotFound) {
            // Name the first level that is missing.
            bool baseExists = false;
            bool chunkExists = false;
            CYjPath::Exists(base.c_str(), baseExists);
            // Without the base folder the chunk folder is not looked up and chunkExists stays
            // false. That is harmless, since the choice below tests the base first. If the base
            // exists and the chunk folder does not, the folder is shown; if both exist, the file
            // itself is.
            if (baseExists) CYjPath::Exists(m_strChunkDir.c_str(), chunkExists);
            std::string const& missing = !baseExists ? base : chunkExists ? path : m_strChunkDir;
            DisplayError(static_cast<unsigned long>(m_nLastError), 1, missing.c_str());
        } else {
            DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to open chunk file on media");
        }
        return ClassifyByPath(base);
    }
    // A collected path does not set the chunk folder or index path members, so the steps below,
    // which work from those members, are left out for a catalogue run.
    if (catalogueRun) {
        Log(1, "SingleInstancer_FS Opened <%s> file", path.c_str());
        m_sOpenedFile = path;
        return 0;
    }

    // The three results of this probe are kept in m_MDIdxState and m_iChunkMDIdxVersion, which
    // GetNextFileHdrOffset reads later. A chunk without an index passes with 0.
    int const indexResult = ProbeChunkMetaDataIndex(tag);
    if (indexResult != 0) return indexResult;
    int const nonSIResult = OpenNonSIFile(tag);
    if (nonSIResult != 0) return nonSIResult;

    if (m_bDDBRecoveryMode) {
        // Reset first so that an empty file in a chunk opened earlier does not show up here. A
        // size of 0 is recorded in the flag and does not fail the open. Outside recovery mode the
        // flag is left as it was.
        m_bMetaDataFileSizeZero = false;
        CFSFileAttributes attributes;
        error = m_pFSInterface ? m_pFSInterface->GetAttributes(path.c_str(), &attributes)
                               : NoInterface("chunk metadata file");
        if (error.IsError()) {
            Log(1, "%s: Cannot stat on Meta data file [%s], error=%s", tag, path.c_str(), error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            return ClassifyByPath(path);
        }
        if (attributes.llSize == 0) {
            m_bMetaDataFileSizeZero = true;
            Log(1, "%s: Meta data file [%s] has zero physical size on disk.", tag, path.c_str());
        }
    }
    Log(1, "SingleInstancer_FS Opened [%s] file", path.c_str());
    m_sOpenedFile = path;
    return 0;
}

// Opens the index with a temporary handle to learn its version, then attaches the index object
// that understands that version. Outcomes: no file gives state 0 and version -1; a file with an
// unreadable version gives state 1 and version -1; a readable one gives state 1 and its version.
// The temporary handle is freed on return, so later searches use the attached object.
int SingleInstancer_FS::ProbeChunkMetaDataIndex(char const* tag) {
    std::unique_ptr<CFileInterface> probe(CFileInterface::GetFileInterfaceInstance(m_FileInitParams));
    int const flags = m_FileInitParams.iType == 1 ? CFileInterface::kOpenSetRead | CFileInterface::kOpenCloudReadMetadata
                                                  : CFileInterface::kOpenSetRead;
    CYjError error = probe ? probe->Open(m_strMetaDataIdxFile.c_str(), flags, 0400)
                           : NoInterface("chunk metadata index");
    // An index is optional, so its absence is not an error. This test must come before the general
    // one, which would fail the whole open.
    if (error.IsError() && IsMediaFSItemNotFoundError(error)) {
        m_MDIdxState = 0;
        m_iChunkMDIdxVersion = -1;
        return 0;
    }
    if (error.IsError()) {
        Log(1, "%s: Cannot open ChunkMetaDataIndex file [%s] to get version, error=%s", tag,
            m_strMetaDataIdxFile.c_str(), error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        m_iChunkMDIdxVersion = -1;
        return ClassifyByPath(m_strMetaDataIdxFile);
    }
    int version = -1;
    error = ChunkMDIndex::GetFileVersion(probe.get(), g_szChunkIndexHdrMagic, version);
    if (error.IsError()) {
        Log(1, "%s: Cannot determine the file [%s] version, error=%s", tag, m_strMetaDataIdxFile.c_str(),
            error.AsString().c_str());
        // An unknown version does not stop the chunk from opening. The attach below is skipped,
        // and GetNextFileHdrOffset later answers -1 for such a chunk.
        version = -1;
    }
    m_iChunkMDIdxVersion = version;
    Log(1, "ChunkMetaDataIndex File [%s] Version [%d]", m_strMetaDataIdxFile.c_str(), version);
    m_MDIdxState = 1;
    if (version != -1) {
        // Versions below 3 have another record type, hence two index objects: version 2 goes to
        // m_fdChunkMDIdx90, version 3 to m_fdChunkMDIdx. GetNextFileHdrOffset splits at the same
        // number, so both tests must change together.
        error = version < 3 ? m_fdChunkMDIdx90.Open(m_strMetaDataIdxFile, 1) : m_fdChunkMDIdx.Open(m_strMetaDataIdxFile, 1);
        if (error.IsError()) {
            Log(1, "%s: Cannot attach file handle for file [%s], error=%s", tag, m_strMetaDataIdxFile.c_str(),
                error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            return -1;
        }
    }
    return 0;
}

int SingleInstancer_FS::OpenNonSIFile(char const* tag) {
    m_strNonSIFile = CYjPath::Append(m_strChunkDir, sifs::kNFileContainerName);
    // A chunk opened before may have had one.
    m_bNonSIFileExists = false;
    // For interface type 1, or with no interface, the container is not looked for: the flag stays
    // false and the method returns 0 without opening anything.
    if (m_pFSInterface && m_pFSInterface->GetType() != 1) {
        CYjError error = m_pFSInterface->PathExists(m_strNonSIFile.c_str(), &m_bNonSIFileExists);
        if (error.IsError()) {
            Log(1, "%s: Cannot determine whether the file [%s] exists or not, error=%s", tag, m_strNonSIFile.c_str(),
                error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            return ClassifyByPath(m_strNonSIFile);
        }
    }
    // A chunk need not have an NFILE container. SetSeekOffset2 copes with the closed handle,
    // provided its NFILE offset is 0.
    if (!m_bNonSIFileExists) return 0;

    CYjError error = m_pFdNonSIFile ? m_pFdNonSIFile->Open(m_strNonSIFile.c_str(), CFileInterface::kOpenSetRead, 0400)
                                    : NoInterface("NFILE container");
    if (error.IsError()) {
        Log(1, "%s: Cannot open the file [%s], error=%s", tag, m_strNonSIFile.c_str(), error.AsString().c_str());
        return ShownFailure(error, "Failed to open NonSI file", m_strNonSIFile);
    }
    // Takes the header from the start of the file just opened and leaves the position behind it.
    // SetSeekOffset2 moves the handle to the wanted object before data is read.
    if (int const checked = CheckDataFileHeader(tag, m_pFdNonSIFile, m_strNonSIFile, sifs::kNFileMagic,
                                                "Failed to read NonSI file", "NON-SI data file");
        checked != 0)
        return checked;
    Log(1, "SingleInstaner_FS opened [%s] file", m_strNonSIFile.c_str());
    if (!m_bZQSIDevice) zqassert("m_bZQSIDevice", __FILE__, __func__, __LINE__);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Reads

long SingleInstancer_FS::ReadFromMedia(char* buffer, long length) { return ReadFromMetaData(buffer, length); }

// Reads through m_pMetaDataReader, which OpenSpecific opens and the two seek methods position, not
// through m_pFdMetaDataFile. The result is the number of bytes received, which can be below
// length. -1 also stands for a reader that is not open; in that case m_sErrorString is set but
// m_nLastError is not.
long SingleInstancer_FS::ReadFromMetaData(char* buffer, long length) {
    if (!m_pMetaDataReader || !m_pMetaDataReader->IsValid()) {
        m_sErrorString = kMetaDataNotOpen;
        Log(1, "%s ", kMetaDataNotOpen);
        return -1;
    }
    CountRead(length);
    unsigned int got = 0;
    CYjError error = m_pMetaDataReader->Read(buffer, static_cast<unsigned int>(length), &got);
    if (error.IsError()) {
        Log(1, "%s: Cannot read from the data/metadata file. Input Size [%d], Actually read [%d], error=%s",
            "SingleInstancer_FS::ReadFromMetaData", static_cast<int>(length), static_cast<int>(got),
            error.AsString().c_str());
        return ShownFailure(error, "Cannot read from the media", m_strMetaDataFile);
    }
    return static_cast<long>(got);
}

// Needs OpenDataFile or OpenDataFile2 first and reads on from the position they left. After
// OpenDataFile2 that is the first byte behind the object's SDataHeader.
long SingleInstancer_FS::ReadFromDataFile(char* buffer, long length) {
    if (!m_pFdDataFile || !m_pFdDataFile->IsValid()) {
        m_sErrorString = kDataFileNotOpen;
        Log(1, "%s", kDataFileNotOpen);
        return -1;
    }
    return ReadFromFile(kModeData, buffer, length);
}

int SingleInstancer_FS::ReadFromNonSIFile(char* buffer, long length) {
    if (!m_pFdNonSIFile || !m_pFdNonSIFile->IsValid()) {
        // Reading with no open container is treated as a mistake of the caller: it is asserted and
        // answered with -1, and neither m_nLastError nor m_sErrorString changes.
        zqassert("m_pFdNonSIFile->IsValid () == true", __FILE__, __func__, __LINE__);
        return -1;
    }
    return static_cast<int>(ReadFromFile(kModeNonSI, buffer, length));
}

// Shared by the data and NFILE reads, whose callers have already tested the handle. The mode picks
// the file: kModeData, kModeMetaData, and for other values the NFILE container. Returns the bytes
// received, possibly fewer than asked for, or a negative code from ClassifyByPath.
long SingleInstancer_FS::ReadFromFile(int mode, char* buffer, long length) {
    CountRead(length);
    CFileInterface* file = mode == kModeData ? m_pFdDataFile : mode == kModeMetaData ? m_pFdMetaDataFile : m_pFdNonSIFile;
    uint32_t got = 0;
    CYjError error = file ? file->Read(buffer, static_cast<uint32_t>(length), &got) : NoInterface("read");
    if (error.IsError()) {
        Log(1, "%s: Cannot read from the data/metadata file. Input Size [%d], Actually read [%d], error=%s",
            "SingleInstancer_FS::ReadFromFile", static_cast<int>(length), static_cast<int>(got),
            error.AsString().c_str());
        return ShownFailure(error, "Cannot read from the media", m_strMetaDataFile);
    }
    return static_cast<long>(got);
}

// Asks m_pFdMetaDataFile, a different handle from the m_pMetaDataReader that OpenSpecific opens,
// so an open chunk alone does not make this succeed. -1 means failure; 0 is a valid size.
long long SingleInstancer_FS::GetMetaDataFileSize() {
    uint64_t size = 0;
    CYjError error = m_pFdMetaDataFile ? m_pFdMetaDataFile->GetSize(&size) : NoInterface("chunk metadata file");
    if (error.IsError()) {
        Log(1, "%s: Cannot get the metadata file size, error=%s", "SingleInstancer_FS::GetMetaDataFileSize",
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to get the current meta data file offset");
        return -1;
    }
    return static_cast<long long>(size);
}

// ---------------------------------------------------------------------------------------
// Data files of the older schemes

int SingleInstancer_FS::OpenDataFile(char* name) {
    char const* const tag = "SingleInstancer_FS::OpenDataFile";
    // A null name becomes an empty path, since building a std::string from a null pointer is
    // undefined.
    std::string path = name ? name : "";
    CYjFile::EnableLongNamespace(path);
    // Passing the path lets a throw be classified by this file, and -2 is returned when
    // impersonation itself fails. The body opens the file and does nothing more: unlike
    // OpenDataFile2 it checks no header and seeks nowhere.
    return ImpersonatedRead(tag, &path, -2, [&] {
        CYjError error = m_pFdDataFile ? m_pFdDataFile->Open(path.c_str(), CFileInterface::kOpenSetRead, 0400)
                                       : NoInterface("data file");
        if (error.IsError()) {
            Log(1, "%s: Cannot open file [%s], error=%s", tag, path.c_str(), error.AsString().c_str());
            return ShownFailure(error, "Failed to open data file on media", path);
        }
        Log(1, "SingleInstancer_FS Reader Opened DataFile [%s] file", path.c_str());
        return 0;
    });
}

// Works in two stages. Under impersonation it makes sure the right file is open and its file
// header is sound; afterwards it seeks to the object and checks the object's own header on the
// handle already open. With objectOffset 1000, a following ReadFromDataFile starts at 1000 plus
// the size of SDataHeader.
int SingleInstancer_FS::OpenDataFile2(char const* name, unsigned long long objectOffset) {
    char const* const tag = "SingleInstancer_FS::OpenDataFile2";
    if (!m_bNewZQSIFormat) zqassert("m_bNewZQSIFormat == true", __FILE__, __func__, __LINE__);
    std::string path = name ? name : "";
    CYjFile::EnableLongNamespace(path);
    int const opened = ImpersonatedRead(tag, &path, -2, [&] {
        // The same file, compared without regard to case, is kept open and its file header is not
        // checked again. This saves an open for each further object in one container; the seek
        // below places the handle, so its old position does not matter.
        if (m_pFdDataFile && m_pFdDataFile->IsValid() && ZqIEquals(m_strDataFile, path))
            return 0;
        // Whatever was open goes now; a file refused below must not pass for the one named
        // before.
        m_strDataFile.clear();
        CYjError error = m_pFdDataFile ? m_pFdDataFile->Open(path.c_str(), CFileInterface::kOpenSetRead, 0400)
                                       : NoInterface("data file");
        if (error.IsError()) {
            Log(1, "%s: Cannot open file [%s], error=%s", tag, path.c_str(), error.AsString().c_str());
            return ShownFailure(error, "Failed to open data file on media", path);
        }
        if (int const checked = CheckDataFileHeader(tag, m_pFdDataFile, path, sifs::kSFileMagic,
                                                    "Failed to read data file on media", "data file");
            checked != 0)
            return checked;
        // Stored after the header has passed. Setting it earlier would let the next call take a
        // refused file for a good one through the test above.
        m_strDataFile = path;
        return 0;
    });
    if (opened != 0) return opened;

    uint64_t position = 0;
    // The pointer needs no test here: a null one takes the NoInterface branch above, which makes
    // opened non-zero.
    CYjError error = m_pFdDataFile->Seek(static_cast<int64_t>(objectOffset), 0, &position);
    if (error.IsError()) {
        Log(1, "%s: Cannot seek the position [%lld] within file [%s], error=%s", tag,
            static_cast<long long>(objectOffset), path.c_str(), error.AsString().c_str());
        return ShownFailure(error, "Failed to seek within data file on media", path);
    }
    // Cleared up front, and got is handed to the check together with the bytes, so a short read
    // can be told from a whole header.
    char bytes[sizeof(SDataHeader)] = {};
    uint32_t got = 0;
    error = m_pFdDataFile->Read(bytes, sizeof bytes, &got);
    if (error.IsError()) {
        Log(1, "%s: Cannot read the header into the data file, error=%s", tag, error.AsString().c_str());
        return ShownFailure(error, "Failed to read header in data file", path);
    }
    // The data header comes in whole or not at all: a short read is damage, not a pass.
    error = sifs::CheckDataHeader(bytes, got);
    if (error.IsError()) {
        Log(1, "%s: Cannot validate the signature in the data file.", tag);
        ConvertAndSetLastMMError(error);
        return -1;
    }
    Log(1, "SingleInstancer_FS Reader Opened DataFile [%s] file", path.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------
// Seeks

int SingleInstancer_FS::SetSeekOffset(long long offset) {
    // The offset counts from the end of the first volume block: with a block size of 65536, offset
    // 100 seeks to byte 65636. SetSeekOffset2 adds no block size. The results differ as well: here
    // 1 is success and 0 failure.
    CYjError error = m_pMetaDataReader && m_pMetaDataReader->IsValid()
                         ? m_pMetaDataReader->Seek(static_cast<unsigned long long>(m_nVolBlockSize + offset), 0, nullptr)
                         : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "%s", kMetaDataNotOpen);
    if (error.IsError()) {
        Log(1, "Cannot seek to position [%lld], error=%s", offset, error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to seek to the metadata offset");
        return 0;
    }
    return 1;
}

// Places both readers for one object, using absolute offsets from the start of each file. Returns
// 0 on success and -1 on failure, the reverse sense of SetSeekOffset.
int SingleInstancer_FS::SetSeekOffset2(unsigned long long metaOffset, unsigned long long nonSIFileOffset) {
    char const* const tag = "SingleInstancer_FS::SetSeekOffset2";
    CYjError error = m_pMetaDataReader && m_pMetaDataReader->IsValid()
                         ? m_pMetaDataReader->Seek(metaOffset, 0, nullptr)
                         : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "%s", kMetaDataNotOpen);
    if (error.IsError()) {
        Log(1, "%s: Cannot seek to offset [%llu] within metadata file, error=%s", tag, metaOffset,
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    if (m_pFdNonSIFile && m_pFdNonSIFile->IsValid()) {
        uint64_t position = 0;
        // The metadata reader has already moved by now. If this seek fails, the two positions no
        // longer belong together, and both must be set again before reading.
        error = m_pFdNonSIFile->Seek(static_cast<int64_t>(nonSIFileOffset), 0, &position);
        if (error.IsError()) {
            Log(1, "%s: Cannot seek to offset [%llu] within nonsi data file, error=%s", tag, nonSIFileOffset,
                error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            return -1;
        }
    } else if (nonSIFileOffset != 0) {
        // A chunk without an NFILE container is normal, but then the caller has no data there to
        // point at and should pass 0.
        zqassert("ulNonSIFileOffset == 0", __FILE__, __func__, __LINE__);
    }
    return 0;
}

// Recovers a metadata offset from a file name instead of an index: it lists the chunk folder with
// a pattern made from afOffset and takes the number out of the first match. Returns 1 with
// metaOffset set. On 0, for an error, no match or a name of another shape, metaOffset keeps its
// old value.
int SingleInstancer_FS::GetMetaDataSeekOffset(long long afOffset, long long chunkId, long long& metaOffset) {
    char const* const tag = "SingleInstancer_FS::GetMetaDataSeekOffset";
    std::optional<CImpersonator> impersonation;
    try {
        impersonation.emplace(m_LoggedOnUser.GetToken());
    } catch (ZqException const&) {
        Log(1, "%s: Caught exception in impersonation", tag);
        MediaFSSetLastError(MMErr::kImpersonation);
        return 0;
    }
    try {
        std::string const folder = std::string(m_szPath) + "/CHUNK_" + std::to_string(chunkId);
        std::string const pattern = m_bZQSIDevice ? sifs::GetSIFilePattern(static_cast<uint64_t>(afOffset))
                                                  : sifs::GetObjectFilePattern(static_cast<int64_t>(afOffset));
        CYjDirectory listing;
        if (listing.Open(folder.c_str(), pattern.c_str()).IsError()) return 0;
        CYjDirEntry entry;
        bool end = false;
        // The first match decides; further matches are not looked at. An empty listing ends at
        // once and gives 0.
        if (listing.Next(&entry, &end).IsError() || end) return 0;
        std::string const& name = entry.name;
        std::string number;
        if (m_bZQSIDevice) {
            // S|NFILE_<af>-<meta>_<object>-<offset>: the number between the last '-' before
            // the last '_' and that '_'.
            size_t const underscore = name.rfind('_');
            // The search runs backwards from the underscore, so the dash in the last part is
            // passed over. For SFILE_10-200_3-40 the last underscore stands before 3-40, the dash
            // found is the one after 10, and the number is 200.
            size_t const dash = underscore == std::string::npos ? std::string::npos : name.rfind('-', underscore);
            if (dash == std::string::npos) return 0;
            number = name.substr(dash + 1, underscore - dash - 1);
        } else {
            // Here the number is what follows the last dash: a name ending in 10-200 gives 200.
            size_t const dash = name.rfind('-');
            if (dash == std::string::npos) return 0;
            number = name.substr(dash + 1);
        }
        // strtoll stops at the first character that is not a digit, so an extension after the
        // number is ignored. Text with no leading digits gives 0.
        metaOffset = std::strtoll(number.c_str(), nullptr, 10);
        return 1;
    } catch (ZqException const& e) {
        Log(1, "%s: Caught exception %s", tag, e.getMessage());
        return 0;
    }
}

// Reads the first volume block of the chunk's map trailer and takes the version text from it. It
// uses a file handle of its own, so the positions of the open chunk files do not change. Returns 1
// with version set, or 0 with version left as it was.
int SingleInstancer_FS::GetTesmarVersionFromChunkMapTrailer(long long chunkId, std::string& version) {
    char const* const tag = "SingleInstancer_FS::GetTesmarVersionFromChunkMapTrailer";
    std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(m_FileInitParams));
    if (!file) {
        Log(1, "%s: Cannot create FileInterface instance for reading map trailer [%s].", tag, "");
        return 0;
    }
    std::string const folder = m_strVolumeDir.empty() ? std::string(m_szPath) : m_strVolumeDir;
    std::string path = sifs::BuildChunkPaths(folder, static_cast<uint64_t>(chunkId)).strChunkMapTrailer;
    CYjFile::EnableLongNamespace(path);
    std::optional<CImpersonator> impersonation;
    try {
        // The token must match the folder chosen above: the volume folder goes with its own token,
        // m_szPath with the logged-on user's. Both tests look at m_strVolumeDir and have to stay
        // alike.
        impersonation.emplace(m_strVolumeDir.empty() ? m_LoggedOnUser.GetToken() : m_pVolumeDirToken);
    } catch (ZqException const&) {
        Log(1, "%s: Caught exception in impersonation", tag);
        MediaFSSetLastError(MMErr::kImpersonation);
        DisplayError(MMErr::kImpersonation, 1, "User impersonation failure");
        return 0;
    }
    try {
        CYjError error = file->Open(path.c_str(), CFileInterface::kOpenSetRead, 0400);
        if (error.IsError()) {
            Log(1, "%s: Cannot open the chunk map trailer [%s], error=%s", tag, path.c_str(), error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            DisplayError(static_cast<unsigned long>(m_nLastError), 1,
                         "Failed to open the chunk trailer file on the media to read Tesmar version");
            return 0;
        }
        // A zero or negative block size becomes 0 rather than turning into a huge unsigned length
        // for the buffer.
        size_t const blockSize = m_nVolBlockSize > 0 ? static_cast<size_t>(m_nVolBlockSize) : 0;
        std::vector<char> block(blockSize);
        uint32_t got = 0;
        error = file->Read(block.data(), static_cast<uint32_t>(blockSize), &got);
        // The parser needs a whole block, so a short read is reported as corrupt data. Size 0
        // needs its own test: reading nothing gives got equal to blockSize and would otherwise
        // pass.
        if (!error.IsError() && (blockSize == 0 || got != blockSize)) {
            error = FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                         "Chunk map trailer [%s] holds %u bytes of a %zu-byte block", path.c_str(),
                                         got, blockSize);
        }
        if (error.IsError()) {
            Log(1, "%s: Cannot read from the chunk map trailer [%s]. Expected [%d], Read [%d], error=%s", tag,
                path.c_str(), static_cast<int>(blockSize), static_cast<int>(got), error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            DisplayError(static_cast<unsigned long>(m_nLastError), 1,
                         "Failed to read chunk trailer file on the media to read Tesmar version");
            return 0;
        }
        ChunkMapTrailerInfo info;
        if (GetMediaInfoFromChunkMapTrailer(block.data(), block.size(), info) != 0) {
            Log(1, "Failed to parse and get Tesmar Version from Chunk map. ");
            return 0;
        }
        // The length is bounded by the field, because a version text that fills it completely has
        // no terminator.
        version.assign(info.m_tesmarVersion, strnlen(info.m_tesmarVersion, sizeof info.m_tesmarVersion));
        return 1;
    } catch (ZqException const& e) {
        Log(1, "%s: Caught exception: %s", tag, e.getMessage());
        MediaFSSetLastError(MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, e.getErrno())));
        SetErrorString(GetWindowsErrorString(static_cast<unsigned int>(e.getErrno())));
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Impersonation failure");
        return 0;
    }
}

// ---------------------------------------------------------------------------------------
// Chunk metadata index

template <class Index>
int SingleInstancer_FS::OpenChunkIndexForRead(Index& index, char const* tag, bool rebuildPath, bool classify) {
    // An index that is already open is used as it is, with no change to the path. This covers one
    // attached by ProbeChunkMetaDataIndex and one left open by an earlier search, so a series of
    // searches costs one open.
    if (index.IsValid()) return 0;
    // Derives the index path from the metadata file's, so a metadata file X gives X.idx. Callers
    // that pass false rely on the path stored by the chunk open.
    if (rebuildPath) m_strMetaDataIdxFile = m_strMetaDataFile + ".idx";
    CYjError error = index.Open(m_strMetaDataIdxFile, 1);
    if (!error.IsError()) return 0;
    Log(1, "%s: Cannot open the chunk metadata index file [%s], error=%s", tag, m_strMetaDataIdxFile.c_str(),
        error.AsString().c_str());
    ConvertAndSetLastMMError(error);
    // Without classify a failure is a plain -1, which keeps -2 free for the meaning that the
    // next-entry searches give it.
    return classify ? ClassifyByPath(m_strMetaDataIdxFile) : -1;
}

// The common body of the four index searches below. 0 means entry was filled. When nothing
// matches, an exact search returns 1 and a next search -2. The next searches pass classify as
// false so that their errors come back as -1; with classify set, -2 could also mean an error that
// does not mark the chunk bad.
template <class Index, class Entry>
int SingleInstancer_FS::SearchChunkIndex(char const* tag, Index& index, bool rebuildPath, bool classify, bool next,
                                         unsigned long long offset, Entry& entry) {
    if (!m_bNewZQSIFormat) zqassert("m_bNewZQSIFormat == true", __FILE__, __func__, __LINE__);
    auto search = [&] {
        int const opened = OpenChunkIndexForRead(index, tag, rebuildPath, classify);
        if (opened != 0) return opened;
        int64_t position = -1;
        CYjError error =
            next ? index.SearchNextEntry(offset, &entry, &position) : index.SearchEntry(offset, &entry, &position);
        if (error.IsError()) {
            Log(1, "%s:%d Cannot search the index entry for offset [%llu], error=%s", tag, __LINE__, offset,
                error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            return classify ? ClassifyByPath(m_strMetaDataIdxFile) : -1;
        }
        // position -1 is the index's sign for no match. Position 5 gives 0; position -1 gives -2
        // for a next search and 1 for an exact one.
        return position != -1 ? 0 : next ? -2 : 1;
    };
    // A failure inside is the index's: classify with its path, not the data file's.
    return classify ? ImpersonatedRead(tag, &m_strMetaDataIdxFile, -2, search) : Impersonated(tag, search);
}

// Exact search in an index of version 3 or later. Failures are classified by the index path and
// may be -1 or -2, so 1 is the answer to test for when the offset has no entry.
int SingleInstancer_FS::SearchChunkMetaDataIndex(unsigned long long offset, SChunkMetaDataIndexEntry& entry) {
    return SearchChunkIndex("SingleInstancer_FS::SearchChunkMetaDataIndex", m_fdChunkMDIdx, true, true, false, offset,
                            entry);
}

// The counterpart for versions below 3. It keeps the stored index path and does not classify, so
// an error is -1.
int SingleInstancer_FS::SearchChunkMetaDataIndex90(unsigned long long offset, SChunkMetaDataIndexEntry90& entry) {
    return SearchChunkIndex("SingleInstancer_FS::SearchChunkMetaDataIndex90", m_fdChunkMDIdx90, false, false, false,
                            offset, entry);
}

// Finds the entry that follows offset. This search and the one for older versions log under the
// tag GetNextEntry, not under their own names, which helps when tracing a log line back to the
// code.
int SingleInstancer_FS::SearchNextChunkMetaDataIndex(unsigned long long offset, SChunkMetaDataIndexEntry& entry) {
    return SearchChunkIndex("SingleInstancer_FS::GetNextEntry", m_fdChunkMDIdx, true, false, true, offset, entry);
}

int SingleInstancer_FS::SearchNextChunkMetaDataIndex90(unsigned long long offset, SChunkMetaDataIndexEntry90& entry) {
    return SearchChunkIndex("SingleInstancer_FS::GetNextEntry", m_fdChunkMDIdx90, true, false, true, offset, entry);
}

// Picks the search by index version and copies the record into one common entry type. Test found
// as well as the result: 0 with found false means there is no usable index, 0 with found true
// means entry is filled. -1 is an unknown version or an error, and -2 means no further entry.
int SingleInstancer_FS::GetNextFileHdrOffset(unsigned long long offset, bool& found, ChunkMetaDataIndexEntry& entry) {
    found = false;
    if (!m_bZQSIDevice || m_MDIdxState <= 0) {
        Log(1, "Chunk Meta Data Index file is not present. m_bZQSIDevice [%d].", m_bZQSIDevice ? 1 : 0);
        return 0;
    }
    if (m_iChunkMDIdxVersion == -1) {
        Log(1, "Unable to find Chunk Meta Data Index file version.");
        return -1;
    }
    // Generic because the two record types are unrelated but share these three field names.
    // Setting found here ties it to a filled entry.
    auto take = [&](auto const& record) {
        entry.AOffset = record.AOffset;
        entry.MOffset = record.MOffset;
        entry.ThirdValue = record.ThirdValue;
        found = true;
    };
    if (m_iChunkMDIdxVersion < 3) {
        SChunkMetaDataIndexEntry90 record;
        int const r = SearchNextChunkMetaDataIndex90(offset, record);
        if (r == 0) take(record);
        return r;
    }
    SChunkMetaDataIndexEntry record;
    int const r = SearchNextChunkMetaDataIndex(offset, record);
    if (r == 0) take(record);
    return r;
}

// ---------------------------------------------------------------------------------------
// SFile container index

int SingleInstancer_FS::TryOpeningSFileContainerIndex() {
    // Rebuilt from the current chunk folder, so a path kept from another chunk is not used by
    // mistake.
    m_strSFileIdxFile = CYjPath::Append(m_strChunkDir, sifs::GetSFileIndexName());
    try {
        CImpersonator impersonation(m_LoggedOnUser.GetToken());
        CYjError error = m_fdSFileIdx.TryOpen(m_strSFileIdxFile);
        if (error.IsError()) {
            ConvertAndSetLastMMError(error);
            return ClassifyByPath(m_strSFileIdxFile);
        }
        return 0;
    } catch (ZqException const& e) {
        // Covers a throw from the impersonation as well as from the open. Either one gives -2
        // without asking whether the error marks the chunk bad, and nothing is shown to the user.
        Log(1, "%s: Caught exception: %s", "TryOpeningSFileIdx", e.getMessage());
        MediaFSSetLastError(MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, e.getErrno())));
        return -2;
    }
}

// Starts a walk of the container index: it opens the index when needed, with retries and one
// recovery attempt, then hands over to GetNextSfileContainerIndexEntry for the entry itself. When
// the index is already open, the whole retry part is skipped. The results are those of the next
// call, or -1 or -2 from a failed open.
int SingleInstancer_FS::GetFirstSfileContainerIndexEntry(int64_t* position, SSfileContainerIndexEntry& entry) {
    char const* const tag = "GetFirstSfileIdxEnt";
    if (!m_bNewZQSIFormat) zqassert("m_bNewZQSIFormat == true", __FILE__, __func__, __LINE__);
    int attempts = s_nSfileIdxOpenAttempts.load();
    if (attempts == -1) {
        unsigned long value = kDefaultSfileIdxOpenAttempts;
        // The default is assigned again because a failed lookup might have changed value.
        if (!CargohostNumber("AuxcopySfileIdxOpenAttemps", value)) value = kDefaultSfileIdxOpenAttempts;
        // A negative count would never run down to 0.
        int const read = static_cast<int32_t>(value) < 0 ? 0 : static_cast<int32_t>(value);
        int expected = -1;
        // Concurrent first readers read the same value; the first one stored stands.
        s_nSfileIdxOpenAttempts.compare_exchange_strong(expected, read);
        // Loaded again instead of using read: when another thread stored its value first, the
        // exchange fails and that value is the one in force.
        attempts = s_nSfileIdxOpenAttempts.load();
        Log(1, "%s: SfileIdx open attemps = %d", tag, attempts);
    }
    if (!m_fdSFileIdx.IsValid()) {
        m_strSFileIdxFile = CYjPath::Append(m_strChunkDir, sifs::GetSFileIndexName());
        int left = attempts;
        bool recoveryTried = false;
        int result = 0;
        // With 0 attempts the loop does not run and result stays 0. The handover below then finds
        // the index closed and returns -1.
        while (left != 0) {
            --left;
            result = 0;
            try {
                CImpersonator impersonation(m_LoggedOnUser.GetToken());
                CYjError error = m_fdSFileIdx.Open(m_strSFileIdxFile, 1);
                if (!error.IsError()) break;
                ConvertAndSetLastMMError(error);
                Log(1, "%s: Cannot open Sfile idx file [%s], SysErr=%d, Err=[%d:%x]=%s", tag, m_strSFileIdxFile.c_str(), 0,
                    static_cast<int>(m_nLastError), static_cast<unsigned>(error.GetErrorCode()),
                    error.AsString().c_str());
                if (!recoveryTried) {
                    recoveryTried = true;
                    // Gives the pass back, so the open after a recovery is not charged to the
                    // attempts. With 1 attempt: the open fails with left at 0, this makes it 1,
                    // the recovery succeeds, and the next pass can still open the index.
                    // recoveryTried keeps this from happening twice.
                    ++left;
                    CYjError recovery = RecoverCompactableFileByParams(m_FileInitParams, m_strSFileIdxFile.c_str(),
                                                                       kCompactFileBoth, nullptr, false);
                    if (!recovery.IsError()) continue;
                    ConvertAndSetLastMMError(recovery);
                    Log(1, "%s: Cannot recover SfileIdx [%s], SysErr=%d, Err=[%d:%x]=%s", tag,
                        m_strSFileIdxFile.c_str(), 0, static_cast<int>(m_nLastError),
                        static_cast<unsigned>(recovery.GetErrorCode()), recovery.AsString().c_str());
                    // A failed recovery ends the call at once, even with attempts left, and the
                    // recovery's error replaces that of the open.
                    return ClassifyByPath(m_strSFileIdxFile);
                }
                result = ClassifyByPath(m_strSFileIdxFile);
            } catch (ZqException const& e) {
                Log(1, "%s: Caught exception: %s", tag, e.getMessage());
                MediaFSSetLastError(
                    MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, e.getErrno())));
                // The message is shown just for errors that mark the chunk bad. The result is -2
                // either way, so a throw is tried again while attempts remain.
                if (IsMarkChunkBadMMError(m_nLastError, &m_FileInitParams, m_strChunkDir, nullptr))
                    DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Impersonation failure");
                result = -2;
            }
            // Only -2 is worth another try; -1 means the chunk counts as bad. After the last
            // attempt left is 0 and -2 goes back to the caller. The impersonation was scoped to
            // the try block, so it has ended before the wait and is taken anew on the next pass.
            if (result == -2 && left >= 1) {
                Log(1, "%s: Reattempting impersonation for %s", tag, m_strChunkDir.c_str());
                ZqTime::SleepMs(kSfileIdxReopenDelayMs);
                continue;
            }
            break;
        }
        if (result != 0) return result;
    }
    return GetNextSfileContainerIndexEntry(position, entry);
}

// Steps through the index with position as the cursor. 0 means entry holds a record, and 1 the end
// of the index, where position is -1. A closed index gives -1 with position set to -2. position
// must not be null once the index is open, since the last line reads it.
int SingleInstancer_FS::GetNextSfileContainerIndexEntry(int64_t* position, SSfileContainerIndexEntry& entry) {
    if (!m_fdSFileIdx.IsValid()) {
        if (position) *position = -2;
        return -1;
    }
    CYjError error = m_fdSFileIdx.GetNextEntry(position, &entry);
    if (error.IsError()) {
        ConvertAndSetLastMMError(error);
        Log(1, "%s:%d Cannot search index entry for pos. [%llu], SysErr=%d, Err=[%d:%x]=%s", "GetNextSfileIdxEntry",
            __LINE__, position ? static_cast<unsigned long long>(*position) : 0ull, 0, static_cast<int>(m_nLastError),
            static_cast<unsigned>(error.GetErrorCode()), error.AsString().c_str());
        return ClassifyByPath(m_strSFileIdxFile);
    }
    return *position == -1 ? 1 : 0;
}

// Adds up the sizes of the chunk's SFile objects in cloud storage, keyed by container number.
// sizes is not cleared, so start with an empty map unless the totals are meant to build on earlier
// ones. A result other than 0 is one of the two kSizes codes or the remote file's own error code.
int SingleInstancer_FS::GetSfileSizesCloud(std::map<int32_t, unsigned long long>& sizes) {
    char const* const tag = "GetSfileSizesCloud";
    if (m_FileInitParams.iType != 1) {
        Log(1, "%s: Invalid m_FileInitParams.iType [%d].", tag, static_cast<int>(m_FileInitParams.iType));
        return kSizesNotCloud;
    }
    // The caller owns the new remote file; holding it here frees it on each way out.
    std::unique_ptr<ZQBaseRemoteFile> remote(GetNewZQRemoteFile());
    if (!remote) {
        Log(1, "%s: Unable to create pRemoteFile.", tag);
        return kSizesNoRemoteFile;
    }
    std::vector<ZQRemoteFileEntry> entries;
    if (remote->GetFileList(m_strChunkDir.c_str(), ZQBaseRemoteFile::kListFiles, entries) != 0) {
        Log(1, "%s: GetFileList failed for [%s]. Error [%s].", tag, m_strChunkDir.c_str(),
            remote->GetLastErrorText().c_str());
        return remote->GetLastErrorCode();
    }
    std::string const sfilePrefix = std::string(sifs::kSFileContainerBase) + '_';
    for (auto const& file : entries) {
        // Looks for the prefix at any place in the name, so leading text before it, such as a
        // folder, does no harm. The number is then read from just behind the prefix.
        size_t const at = file.sName.find(sfilePrefix);
        if (at == std::string::npos || file.sName.find(kSizeObjectMark) != std::string::npos) {
            Log(10, "%s: Skip chunkDirName [%s], File.sName [%s].", tag, m_strChunkDir.c_str(), file.sName.c_str());
            continue;
        }
        int32_t const number =
            static_cast<int32_t>(std::strtol(file.sName.c_str() + at + sfilePrefix.size(), nullptr, 10));
        // strtol gives 0 when no digits follow the prefix, so 0 stands for a name without a
        // number. A container numbered 0 would be skipped in the same way.
        if (number == 0) {
            Log(1, "%s: Skip chunkDirName [%s], File.sName [%s], nSfileNum [%d].", tag, m_strChunkDir.c_str(),
                file.sName.c_str(), number);
            continue;
        }
        // Several objects can carry the same number, because parsing stops at the first non-digit.
        // If the text behind the prefix is 7.1 for 100 bytes and 7.2 for 50, key 7 ends at 150. A
        // new key starts from 0.
        sizes[number] += file.ullSize;
        Log(1, "%s: Accept chunkDirName [%s], nSfileNum [%d], mSfileSizes [%llu].", tag, m_strChunkDir.c_str(), number,
            sizes[number]);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Compaction map

CYjError SingleInstancer_FS::GetCompactionMap(CFileInterface* file, CSFileCompactionMap& map) {
    // This and the three methods below pass their arguments straight to sifs, so a change in how
    // the map is read or applied belongs there.
    return sifs::GetCompactionMap(file, map);
}

CYjError SingleInstancer_FS::GetCompactionMapBySlot(IoSlot* slot, CSFileCompactionMap& map, int& requiredSize) {
    return sifs::GetCompactionMapBySlot(slot, map, requiredSize);
}

// Translates a logical offset into a physical one, which comes back through the last parameter;
// the returned error has to be checked before physical is used.
CYjError SingleInstancer_FS::GetCompactedOffset(CFileInterface* file, unsigned long logical, bool prunerMode,
                                                unsigned long& physical) {
    return sifs::GetCompactedOffset(file, logical, prunerMode, physical);
}

// Passes no pruner mode, so the choice is left to the matching sifs overload.
CYjError SingleInstancer_FS::GetCompactedOffset(CFileInterface* file, unsigned long logical, unsigned long& physical) {
    return sifs::GetCompactedOffset(file, logical, physical);
}

// ---------------------------------------------------------------------------------------
// Remote file of a cloud mount path

ZQBaseRemoteFile* SingleInstancer_FS::GetNewZQRemoteFile() { return GetZQRemoteFile(m_FileInitParams); }
