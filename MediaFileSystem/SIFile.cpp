/*
 * Reads the blocks of one chunk from its metadata and data files, for three storage layouts. Init
 * binds the object to a volume and chunk and makes the two readers; one of the opens then picks
 * the layout, opens the data file and loads its compaction map; Seek and the reads work on what
 * that open left behind. Offsets in a data file are logical and go through the map before they
 * reach the reader. Failures come back as -1 or -2, and Seek adds a code of its own for dropped
 * offsets. Files are opened under the user's token.
 */
#include "MediaFileSystem/SIFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "MediaFileSystem/SFileContainerHeader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/BufferedFileReader.h"
#include "common/TagHeader.h"
#include "common/ZQlog.h"
#include "formats/SIReferencedName.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqTime.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/fs/ScaleOutStorage.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"

namespace {

constexpr char kOpen5[] = "CSIFile::OpenDataFile_5";
constexpr char kOpen1[] = "CSIFile::OpenDataFile_1";
constexpr char kOpen4[] = "CSIFile::OpenDataFile_4";
constexpr char kValid[] = "CSIFile::IsSFileValid";
constexpr char kSeek[] = "CSIFile::Seek";
constexpr char kOpenSeek[] = "CSIFile::OpenDataFileAndSeek";
constexpr char kReadMeta[] = "CSIFile::ReadMetaData";
constexpr char kReadData[] = "CSIFile::ReadData";

constexpr int kReadFlags = CFileInterface::kOpenSetRead;
constexpr int kReadMode = S_IRUSR;
// What the impersonation failure is reported as.
constexpr int kImpersonationErrNo = 1326;
// Equals the all-ones answer of GetPhysicalOffset for a logical offset without a physical place.
// It has to be tested before seeking, or it would be used as a position.
constexpr unsigned long long kNoPhysicalOffset = ~0ull;

// The text lives in one buffer per thread, and the next call on the same thread overwrites it. A
// log statement can therefore use one such pointer, not two.
char const* SIFileText(CYjError const& e) {
    thread_local std::string text;
    text = e.AsString();
    return text.c_str();
}

CYjError SIFileCorrupt(FXCodeLocation const& where, char const* what) {
    return FXErrorUtil::ErrorMM(where, MMErr::kCorruptData, "%s", what);
}

}  // namespace

// On success the file to read is the SFile itself. On failure the name comes back empty, except
// when access was refused and the SFile is gone: then it names the packed copy while the error
// stays set. Callers must therefore go by the name, not by the error.
CSIFile::SFileRecovery CSIFile::RecoverSFileForRead(CFSInitParams& params, std::string const& sfile) {
    SFileRecovery out{SingleInstancer_FS::RecoverCompactableFileByParams(
                          params, sfile.c_str(), SingleInstancer_FS::kCompactFileBoth, nullptr, false),
                      sfile};
    if (!out.error.IsError()) return out;
    out.file.clear();
    // Refused access means a live compactor holds the chunk. Once its switch has removed
    // the SFile, the packed copy is complete and the only place the blocks are; while the
    // SFile is there the copy may be unfinished, and the recovery's error stands.
    if (!FXErrorUtil::IsErrNo(out.error, EACCES) && !FXErrorUtil::IsMM(out.error, MMErr::kAccessDenied)) return out;
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    bool exists = true;
    // The copy is chosen only on a definite answer that the SFile is gone. If the file system
    // object cannot be made or the query fails, the SFile counts as present and the name stays
    // empty.
    if (fs && !fs->PathExists(sfile.c_str(), &exists).IsError() && !exists)
        out.file = sfile + SingleInstancer_FS::kCompact2Suffix;
    return out;
}

CSIFile::CSIFile(_ZqLogDef* logDef)
    : m_pLogDef(logDef),
      m_CompactionMap(nullptr, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(logDef))) {}

CSIFile::~CSIFile() { DeInit(); }

// Turns an error into the result codes of this class and keeps it in m_LastError: -1 when
// IsMarkChunkBadMMError holds for the converted error and the path, -2 when it does not. The path
// passed in takes part in that decision, so it is more than log text. Some callers return -1
// directly for failures that never come through here.
int CSIFile::Classify(char const* where, CYjError const& error, std::string const& path) {
    m_LastError = error;
    long long const mmError = MMS2BaseError::ConvertToMMError(error);
    if (IsMarkChunkBadMMError(mmError, &m_InitParams, path, nullptr)) return -1;
    ZQlog(m_pLogDef, 1, "%s: IsMarkChunkBadMMError returned FALSE for Err =[%d], Path =[%s].", where,
          static_cast<int>(mmError), path.c_str());
    return -2;
}

// Runs body while the impersonation object is alive and passes its result through. An exception,
// from taking on the user or from body, becomes -2 with m_LastError set, so it is reported apart
// from the -1 that Classify gives for a bad chunk. Opens put their file access in a lambda for
// this reason.
template <class Body>
int CSIFile::Impersonated(char const* where, Body&& body) {
    // The optional lets construction have its own try block and still keeps the object alive
    // through the second one. Declared inside the first try, it would be destroyed before body
    // runs.
    std::optional<CImpersonator> impersonation;
    try {
        impersonation.emplace(m_pUserToken);
    } catch (ZqException const&) {
        ZQlog(m_pLogDef, 1, "%s: Caught exception in impersonation", where);
        m_LastError = FXErrorUtil::ErrorErrNo(FXCODELOCATION, kImpersonationErrNo, "User impersonation failure");
        return -2;
    }
    try {
        return body();
    } catch (ZqException const& e) {
        ZQlog(m_pLogDef, 1, "%s: Exception thrown. %s", where, e.getMessage());
        m_LastError = FXErrorUtil::ErrorErrNo(FXCODELOCATION, e.getErrno(), "Exception: %s", e.getMessage());
        return -2;
    }
}

// The answer is cached together with the directory it was worked out for. A new chunk directory
// therefore refreshes it at the next call, and Init has nothing to reset.
bool CSIFile::IsRetryPath() const {
    if (!m_bRetryPathKnown || m_strRetryPathDir != m_strChunkDir) {
        m_bRetryPath = gm_storage::is_cluster_volume_path(m_strChunkDir);
        m_strRetryPathDir = m_strChunkDir;
        m_bRetryPathKnown = true;
    }
    return m_bRetryPath;
}

int CSIFile::DataOpenFlags(int flags) const {
    // An existing reader's own parameters decide, because the open goes through that interface and
    // it may have been made by an earlier Init. The stored parameters serve only while there is no
    // reader.
    CFileInterface* const file = m_pDataReader ? m_pDataReader->GetFileInterface() : nullptr;
    bool const cloud = file ? file->GetInitParams().IsFSTypeCloud() : m_InitParams.IsFSTypeCloud();
    return cloud ? flags | CFileInterface::kOpenCloudRead : flags;
}

// ---------------------------------------------------------------------------------------
// Binding

int CSIFile::Init(CFSInitParams* params, unsigned long long chunkId, unsigned int volumeId, bool) {
    // A repeated call for the bound chunk keeps the open files and does not look at params, so
    // null passes here and a changed token is not taken over.
    if (volumeId == m_uVolumeId && chunkId == m_ullChunkId) return 0;
    if (!params) return -1;

    // Must be worked out before m_InitParams is overwritten below. A zero id on either side does
    // not count as a difference: going from 7 to 9 does, going from 0 to 9 does not.
    bool const otherMountPath = params->iMountPathID != 0 && m_InitParams.iMountPathID != 0 &&
                                params->iMountPathID != m_InitParams.iMountPathID;
    // DeInit drops the readers, so the loop at the end makes new ones from the new parameters.
    // With ids 7 and 9, both of type 0 and a subtype other than 4, the old readers stay in use;
    // with type 1 on both sides they are replaced.
    if (otherMountPath && (params->iType != m_InitParams.iType || params->iType == 1)) DeInit();
    if (otherMountPath && params->iSubType == 4) DeInit();
    // Files of the previous chunk must not answer for this one: an open metadata file
    // would hand SI versions 0 and 1 the other chunk's tag stream.
    CloseDataFile();
    if (m_pMetaDataReader && m_pMetaDataReader->IsValid()) m_pMetaDataReader->Close();

    m_InitParams = *params;
    m_pUserToken = reinterpret_cast<void*>(static_cast<uintptr_t>(m_InitParams.User.ullToken));
    m_ullChunkId = chunkId;
    m_uVolumeId = volumeId;
    m_iSFileNumber = 0;

    std::string const chunkDir =
        CYjPath::Append(CYjPath::Append(convertSlashes(m_InitParams.Host.sPath.c_str()),
                                        SingleInstancer_FS::GetVolumeDirName(volumeId)),
                        SingleInstancer_FS::GetChunkDirName(chunkId));
    // Both members get the same directory. OpenDataFile_5 builds its file name from the path
    // member, the other two opens from the directory member, so they have to change together.
    m_strChunkPath = chunkDir;
    m_strChunkDir = chunkDir;
    m_strMetaDataFile = CYjPath::Append(chunkDir, SingleInstancer_FS::GetChunkMetadataName(chunkId));

    // Only an empty slot is filled; a reader that outlived the rebinding keeps the parameters it
    // was made with. A new reader reaches its member only after its file interface was found to
    // exist, which is why the opens and Seek use GetFileInterface() without a test of their own.
    for (auto* reader : {&m_pMetaDataReader, &m_pDataReader}) {
        if (*reader) continue;
        auto made = std::make_unique<CBufferedFileReader>(params);
        if (!made->GetFileInterface()) {
            // Unbound again, so that the next Init for this chunk tries once more.
            m_uVolumeId = ~0u;
            m_ullChunkId = ~0ull;
            return -1;
        }
        *reader = std::move(made);
    }
    return 0;
}

// The files are closed while the readers still exist, then the readers are released. The opens
// test both pointers and give -1 from then on; a second call finds them null and just clears the
// map and the name again.
int CSIFile::DeInit() {
    CloseDataFile();
    if (m_pMetaDataReader && m_pMetaDataReader->IsValid()) m_pMetaDataReader->Close();
    m_pMetaDataReader.reset();
    m_pDataReader.reset();
    return 0;
}

// The map and the name describe the file that was open, so they go with it. A map left behind
// would translate the next file's logical offsets to places that belong to the former one.
int CSIFile::CloseDataFile() {
    if (m_pDataReader && m_pDataReader->IsValid()) m_pDataReader->Close();
    m_CompactionMap.Reset();
    m_strDataFile.clear();
    return 0;
}

// ---------------------------------------------------------------------------------------
// Opens

int CSIFile::OpenMetaData(char const* where) {
    // A metadata file that is already open is used again, with its position wherever the last read
    // left it. Callers must therefore seek before they read. They must also have checked that the
    // reader exists.
    if (m_pMetaDataReader->IsValid()) return 0;
    CYjError const error = OpenWithRetry(m_pMetaDataReader.get(), m_strMetaDataFile.c_str(), kReadFlags, kReadMode);
    if (!error.IsError()) return 0;
    ZQlog(m_pLogDef, 1, "%s: Cannot open the metadata file [%s], error=%s", where, m_strMetaDataFile.c_str(),
          SIFileText(error));
    return Classify(where, error, m_strMetaDataFile);
}

// Needs the data file to be open already. classifyPath is separate from the name in the log
// because the layouts classify by different paths: the two older ones by the data file, the SFile
// layout by the chunk directory.
int CSIFile::LoadCompactionMap(char const* where, std::string const& classifyPath) {
    CYjError const error = SingleInstancer_FS::GetCompactionMap(m_pDataReader->GetFileInterface(), m_CompactionMap);
    if (!error.IsError()) return 0;
    ZQlog(m_pLogDef, 1, "%s: Cannot get compaction map from data file [%s], error=%s", where, m_strDataFile.c_str(),
          SIFileText(error));
    return Classify(where, error, classifyPath);
}

// Opens the layout in which an object has a data file of its own, named from the offsets and the
// object number. Afterwards the metadata reader stands at the object's entry, ready for
// ReadMetaData. That position depends on the chunk block size, which is not passed in and has to
// be found in the metadata file first.
int CSIFile::OpenDataFile_5(unsigned long long afOffset, unsigned long long metaOffset, int objectNumber,
                            unsigned long long objectOffset, bool dedup) {
    if (!m_pMetaDataReader || !m_pDataReader) return -1;
    CloseDataFile();
    m_iSIVersion = kSIVersionObjectFile;
    m_strDataFile = CYjPath::Append(
        m_strChunkPath, SingleInstancer_FS::GetSIFileName(afOffset, metaOffset, objectNumber, objectOffset, dedup));
    ZQlog(m_pLogDef, 2, "%s: Going to open %s data file. Metadata file = %s", kOpen5, m_strDataFile.c_str(),
          m_strMetaDataFile.c_str());

    int const opened = Impersonated(kOpen5, [&]() -> int {
        if (int const r = OpenMetaData(kOpen5); r != 0) return r;
        if (!m_pDataReader->IsValid()) {
            CYjError const error =
                OpenWithRetry(m_pDataReader.get(), m_strDataFile.c_str(), DataOpenFlags(kReadFlags), kReadMode);
            if (error.IsError()) {
                ZQlog(m_pLogDef, 1, "%s: Cannot open the data file [%s], error=%s", kOpen5, m_strDataFile.c_str(),
                      SIFileText(error));
                return Classify(kOpen5, error, m_strDataFile);
            }
        }
        return LoadCompactionMap(kOpen5, m_strDataFile);
    });
    if (opened != 0) return opened;

    bool found = false;
    // Finds the block size by trial: sizes double from the minimum to the maximum, and the one
    // whose offset holds the tag header magic is taken. The member itself is the loop variable, so
    // the break leaves the found size in it. Sizes have to be tried in ascending order, because
    // the first match wins.
    for (m_ullChunkBlockSize = kMinChunkBlockSize; m_ullChunkBlockSize <= kMaxChunkBlockSize;
         m_ullChunkBlockSize *= 2) {
        CYjError error = m_pMetaDataReader->Seek(m_ullChunkBlockSize, 0, nullptr);
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1,
                  "%s: Failed to seek to offset [%08X] within the metadata file., Object Number [%d], error=%s", kOpen5,
                  static_cast<unsigned>(m_ullChunkBlockSize), objectNumber, SIFileText(error));
            m_LastError = error;
            return -1;
        }
        char magic[sizeof kTagHeaderMagic] = {};
        unsigned int got = 0;
        error = m_pMetaDataReader->Read(magic, sizeof magic, &got);
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1, "%s: Failed to read tag header from offset [%08X], error=%s", kOpen5,
                  static_cast<unsigned>(m_ullChunkBlockSize), SIFileText(error));
            return Classify(kOpen5, error, m_strDataFile);
        }
        // A short read is no error here. A file that ends before this offset simply does not
        // match, and the loop goes on until the sizes run out.
        if (got == sizeof magic && std::memcmp(magic, kTagHeaderMagic, sizeof magic) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        ZQlog(m_pLogDef, 1, "%s: Cannot determine the chunk block size. Metadata [%s]", kOpen5,
              m_strMetaDataFile.c_str());
        return -1;
    }

    // objectOffset counts from the end of the first block, where the tag headers begin. If the
    // match was at 65536, an objectOffset of 4096 leads to file position 69632.
    CYjError const error = m_pMetaDataReader->Seek(m_ullChunkBlockSize + objectOffset, 0, nullptr);
    if (error.IsError()) {
        ZQlog(m_pLogDef, 1, "%s: Failed to seek to offset [%llu] within the metadata file [%s], Object Number [%d], error=%s",
              kOpen5, objectOffset, m_strMetaDataFile.c_str(), objectNumber, SIFileText(error));
        m_LastError = error;
        return -1;
    }
    return 0;
}

// Opens the older layout by following a chain: the reference header in the metadata file names a
// data file and a logical offset, the map turns that into a physical one, and the data header
// there must carry the right signature. On success the metadata reader stands behind the reference
// header and the data reader behind the data header, so the reads that follow get the content
// itself.
int CSIFile::OpenDataFile_1(unsigned long long referenceOffset) {
    if (!m_pMetaDataReader || !m_pDataReader) return -1;
    CloseDataFile();
    m_iSIVersion = kSIVersionReferenceHdr;
    ZQlog(m_pLogDef, 2, "%s: Going to open [%s] Metadata file and seek to offset [%llu]", kOpen1,
          m_strMetaDataFile.c_str(), referenceOffset);

    return Impersonated(kOpen1, [&]() -> int {
        if (int const r = OpenMetaData(kOpen1); r != 0) return r;
        CYjError error = m_pMetaDataReader->Seek(referenceOffset, 0, nullptr);
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu], error=%s", kOpen1, referenceOffset, SIFileText(error));
            m_LastError = error;
            return -1;
        }
        // The header is read whole: a file cut inside it is damage, not a header.
        SingleInstanceReferenceHdrEx SIRefHdr;
        unsigned int got = 0;
        error = m_pMetaDataReader->Read(&SIRefHdr, sizeof SIRefHdr, &got);
        if (!error.IsError() && got != sizeof SIRefHdr)
            error = SIFileCorrupt(FXCODELOCATION, "Reference header cut short");
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1, "%s: Cannot read from offset [%llu]. File [%s], error=%s", kOpen1, referenceOffset,
                  m_strMetaDataFile.c_str(), SIFileText(error));
            return Classify(kOpen1, error, m_strMetaDataFile);
        }
        if (zqbe::FromBE(SIRefHdr.Recs.IsPrimary) != 1)
            zqassert("ntohl (SIRefHdr.Recs.IsPrimary) == 1", __FILE__, __func__, __LINE__);

        // Stored big-endian and still logical: it must not be used for a seek until the data
        // file's map has been loaded.
        unsigned long long const logical = zqbe::FromBE(SIRefHdr.DataOffset);
        std::string name;
        if (!ReferencedName(SIRefHdr.Name, sizeof SIRefHdr.Name, name)) {
            ZQlog(m_pLogDef, 1, "%s: The reference header at offset [%llu] names no data file. File [%s]", kOpen1,
                  referenceOffset, m_strMetaDataFile.c_str());
            m_LastError = SIFileCorrupt(FXCODELOCATION, "Reference header names no data file");
            return -1;
        }
        CloseDataFile();
        m_strDataFile = CYjPath::Append(m_strChunkDir, name);
        ZQlog(m_pLogDef, 3, "%s: Going to open [%s] data file and seek to offset [%llu]", kOpen1,
              m_strDataFile.c_str(), logical);

        error = OpenWithRetry(m_pDataReader.get(), m_strDataFile.c_str(), DataOpenFlags(kReadFlags), kReadMode);
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1, "%s: Cannot open the data file [%s]. Metadata Offset [%llu], Data Offset [%llu], error=%s",
                  kOpen1, m_strDataFile.c_str(), referenceOffset, logical, SIFileText(error));
            return Classify(kOpen1, error, m_strDataFile);
        }
        if (int const r = LoadCompactionMap(kOpen1, m_strDataFile); r != 0) return r;

        // With false, an offset in a dropped range has no answer and the open fails. Pruner mode
        // would give the start of the next kept range, and the bytes read there would belong to
        // another block.
        unsigned long long const physical = m_CompactionMap.GetPhysicalOffset(logical, false);
        if (physical == kNoPhysicalOffset) {
            ZQlog(m_pLogDef, 1, "%s: Invalid logical offset [%llu] encountered. File [%s].", kOpen1, logical,
                  m_pDataReader->GetFileInterface()->GetPath().c_str());
            m_CompactionMap.Dump(1, "Invalid logical offset");
            return -1;
        }
        error = m_pDataReader->Seek(physical, 0, nullptr);
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1,
                  "%s: Cannot seek to offset [%llu] in data file [%s]. Logical offset, [%llu]. Metadata Offset [%llu], "
                  "error=%s",
                  kOpen1, physical, m_strDataFile.c_str(), logical, referenceOffset, SIFileText(error));
            m_LastError = error;
            return -1;
        }
        char block[kDataHeaderSize] = {};
        error = m_pDataReader->Read(block, sizeof block, &got);
        // A short read leaves error clear, so it is turned into a corrupt-data error here and gets
        // classified like a failed read instead of reaching the signature check with zero-filled
        // bytes.
        if (!error.IsError() && got != sizeof block) error = SIFileCorrupt(FXCODELOCATION, "Block header cut short");
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1,
                  "%s: Cannot read the header from the data file [%s]. Metadata Offset [%llu], Data Offset [%llu], "
                  "error=%s",
                  kOpen1, m_strDataFile.c_str(), referenceOffset, logical, SIFileText(error));
            return Classify(kOpen1, error, m_strDataFile);
        }
        if (sifs::CheckDataHeader(block, sizeof block).IsError()) {
            char found[sizeof sifs::kDataHeaderSignature] = {};
            // One byte less than the array is copied, so the zero at its end stays and the log can
            // print the bytes as a string whatever the file holds.
            std::memcpy(found, block, sizeof found - 1);
            ZQlog(m_pLogDef, 1,
                  "%s: Cannot validate the signature in the data file. Found [%s]. File [%s], Metadata Offset [%llu] "
                  "Data Offset [%llu]",
                  kOpen1, found, m_strDataFile.c_str(), referenceOffset, logical);
            return -1;
        }
        return 0;
    });
}

// Opens the layout in which many blocks share a numbered SFile. If the number equals the last one
// and the reader is open, nothing is reopened and openFlags plays no part; otherwise zero
// openFlags stand for a plain read. A failed open is followed by one attempt to recover the SFile
// or to read its packed copy.
int CSIFile::OpenDataFile_4(unsigned int, unsigned int sfileNumber, unsigned int openFlags, bool) {
    if (!m_pMetaDataReader || !m_pDataReader) return -1;
    bool const stays = static_cast<int32_t>(sfileNumber) == m_iSFileNumber && m_pDataReader->IsValid();
    if (!stays) CloseDataFile();
    m_iSIVersion = kSIVersionSFile;

    int const opened = Impersonated(kOpen4, [&]() -> int {
        if (stays) return 0;
        m_strDataFile = CYjPath::Append(m_strChunkDir, SingleInstancer_FS::GetSFileContainerName(sfileNumber));
        ZQlog(m_pLogDef, 2, "%s: Going to open [%s] data file.", kOpen4, m_strDataFile.c_str());
        int const flags = DataOpenFlags(openFlags != 0 ? static_cast<int>(openFlags) : kReadFlags);
        // The first open of the SFile goes through the cluster retries. The open after a recovery
        // is a single attempt, and its failure is final.
        auto open = [&](std::string const& file, bool retry) {
            CYjError const error = retry ? OpenWithRetry(m_pDataReader.get(), file.c_str(), flags, kReadMode)
                                         : m_pDataReader->Open(file.c_str(), flags, kReadMode);
            if (error.IsError())
                ZQlog(m_pLogDef, 1, "%s: Cannot open data file [%s], SysErr=%d, Err=%X:%s", kOpen4, file.c_str(), 0,
                      static_cast<unsigned>(error.GetErrorCode()), SIFileText(error));
            return error;
        };
        if (CYjError const error = open(m_strDataFile, true); error.IsError()) {
            // A compactor that died, or still works, between removing the SFile and renaming
            // its packed copy in leaves the blocks intact: not damage.
            SFileRecovery const recovery = RecoverSFileForRead(m_InitParams, m_strDataFile);
            if (recovery.error.IsError())
                ZQlog(m_pLogDef, 1, "%s: Cannot recover data file [%s], error=%s", kOpen4, m_strDataFile.c_str(),
                      SIFileText(recovery.error));
            // An error alone does not end the open: when the packed copy is to be read, the name
            // is set although the recovery failed. Only an empty name means there is nothing left
            // to try.
            if (recovery.file.empty()) return Classify(kOpen4, recovery.error, m_strChunkDir);
            if (recovery.file != m_strDataFile)
                ZQlog(m_pLogDef, 1, "%s: Reading from .compact2 file [%s].", kOpen4, recovery.file.c_str());
            if (CYjError const last = open(recovery.file, false); last.IsError())
                return Classify(kOpen4, last, m_strChunkDir);
            // Later messages must name the file really being read. The map is loaded after this
            // point and from the opened file, because the packed copy has its blocks at other
            // physical offsets than the SFile.
            m_strDataFile = recovery.file;
        }
        return LoadCompactionMap(kOpen4, m_strChunkDir);
    });
    if (opened != 0) return opened;
    m_iSFileNumber = static_cast<int32_t>(sfileNumber);
    return 0;
}

int CSIFile::OpenDataFileAndSeek(unsigned int objectNumber, unsigned int sfileNumber, unsigned long long logicalOffset,
                                 unsigned int openFlags) {
    int result = OpenDataFile_4(objectNumber, sfileNumber, openFlags, false);
    if (result != 0) {
        ZQlog(m_pLogDef, 1, "%s: Cannot open data file", kOpenSeek);
        return result;
    }
    // The result of Seek is passed on unchanged, so a caller can tell an offset in a dropped range
    // (kOffsetInHole) from a file that cannot be read.
    result = Seek(logicalOffset);
    if (result != 0) ZQlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu]", kOpenSeek, logicalOffset);
    return result;
}

// Judges an SFile by its presence and size alone, without opening it or looking at its header.
// File system types other than 0 are not examined and count as valid. A missing file is classified
// against the chunk directory, while one below the minimum size gives -1 at once.
int CSIFile::IsSFileValid(unsigned int sfileNumber) {
    CFileInterface* const file = m_pDataReader ? m_pDataReader->GetFileInterface() : nullptr;
    if ((file ? file->GetInitParams().iType : m_InitParams.iType) != 0) return 0;
    return Impersonated(kValid, [&]() -> int {
        std::string const path = CYjPath::Append(m_strChunkDir, SingleInstancer_FS::GetSFileContainerName(sfileNumber));
        struct stat st {};
        CYjError const error = CYjFile::Stat(path.c_str(), &st);
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1, "%s: Cannot access data file [%s], SysErr=%d, Err=%X:%s", kValid, path.c_str(), 0,
                  static_cast<unsigned>(error.GetErrorCode()), SIFileText(error));
            return Classify(kValid, error, m_strChunkDir);
        }
        if (static_cast<uint64_t>(st.st_size) < kMinSFileSize) {
            ZQlog(m_pLogDef, 1, "%s: Sfile [%s] is empty, size=%llu", kValid, path.c_str(),
                  static_cast<unsigned long long>(st.st_size));
            return -1;
        }
        return 0;
    });
}

// Moves the data reader to a logical offset. If the map places logical 5000 at physical 1200, the
// reader goes to 1200 while m_ullLastSeekOffset holds 5000. The offset is stored before any check,
// so after a failed seek the log messages still show what was asked for.
int CSIFile::Seek(unsigned long long logicalOffset) {
    m_ullLastSeekOffset = logicalOffset;
    if (!m_pDataReader || !m_pDataReader->IsValid()) {
        ZQlog(m_pLogDef, 1, "%s: Error: Cannot seek as the data file is not open.", kSeek);
        return -1;
    }
    unsigned long long const physical = m_CompactionMap.GetPhysicalOffset(logicalOffset, false);
    if (physical == kNoPhysicalOffset) {
        ZQlog(m_pLogDef, 1, "%s: Invalid logical offset [%llu] encountered. File [%s].", kSeek, logicalOffset,
              m_pDataReader->GetFileInterface()->GetPath().c_str());
        m_CompactionMap.Dump(1, "Invalid logical offset");
        return kOffsetInHole;
    }
    CYjError const error = m_pDataReader->Seek(physical, 0, nullptr);
    if (error.IsError()) {
        ZQlog(m_pLogDef, 1, "%s: Cannot seek to offset [%llu] in data file [%s]. Logical offset [%llu]. Error=%s", kSeek,
              physical, m_strDataFile.c_str(), logicalOffset, SIFileText(error));
        return Classify(kSeek, error, m_strDataFile);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Reads

unsigned int CSIFile::ReadResult(int classified) { return classified == -1 ? kReadBad : kReadNotBad; }

// The layout set by the last open decides the source: the two older ones read the metadata file,
// the SFile layout reads the data file, where metadata and data share one position. Calls to this
// and to ReadData must then follow the order in which the bytes are stored. The result is a byte
// count or one of the codes kReadBad and kReadNotBad, which callers must rule out before using it
// as a length.
unsigned int CSIFile::ReadMetaData(void* buffer, unsigned int size) {
    unsigned int got = 0;
    if (m_iSIVersion == kSIVersionObjectFile || m_iSIVersion == kSIVersionReferenceHdr) {
        if (!m_pMetaDataReader || !m_pMetaDataReader->IsValid()) {
            ZQlog(m_pLogDef, 1, "%s: Error: Cannot read metadata as the metadata file is not open.", kReadMeta);
            return kReadBad;
        }
        CYjError const error = m_pMetaDataReader->Read(buffer, size, &got);
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1, "%s: Error: Cannot read [%d] bytes from the metadata file, SysErr=%d, LastSeek=%llu, Err=%s (%s)",
                  kReadMeta, static_cast<int>(size), 0, static_cast<unsigned long long>(m_ullLastSeekOffset), SIFileText(error),
                  m_strDataFile.c_str());
            return ReadResult(Classify(kReadMeta, error, m_strDataFile));
        }
    } else if (m_iSIVersion == kSIVersionSFile) {
        if (!m_pDataReader || !m_pDataReader->IsValid()) {
            ZQlog(m_pLogDef, 1, "%s: Error: Cannot read as the data is not valid.", kReadMeta);
            return kReadBad;
        }
        bool retryPath = false;
        CYjError const error = ReadWithRetry(m_pDataReader.get(), static_cast<char*>(buffer), size, &got, retryPath);
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1, "%s: Cannot read [%d] bytes from the data file, SysErr=%d, LastSeek=%llu, Err=%s (%s)",
                  kReadMeta, static_cast<int>(size), 0, static_cast<unsigned long long>(m_ullLastSeekOffset), SIFileText(error),
                  m_strDataFile.c_str());
            return ReadResult(Classify(kReadMeta, error, m_strChunkDir));
        }
    } else {
        zqassert("!\"Incorrect SI Version\"", __FILE__, __func__, __LINE__);
        return kReadBad;
    }
    // Reaching the end of the file is logged but is not an error: the caller gets the smaller
    // count and has to compare it with the size it asked for.
    if (got < size)
        ZQlog(m_pLogDef, 1,
              "%s: Error: [%s] [LastOffset - %llu], Sfile [%d], SIVer [%d], Read only [%d] bytes from metadata file. "
              "Wanted to read [%d]. Hit EOF",
              kReadMeta, m_strDataFile.c_str(), static_cast<unsigned long long>(m_ullLastSeekOffset), m_iSFileNumber,
              m_iSIVersion, static_cast<int>(got), static_cast<int>(size));
    return got;
}

// Reads from the data file in all layouts, starting where the last open, Seek or read left the
// position. The results are those of ReadMetaData: a count that may be short at the end of the
// file, or one of the two failure codes.
unsigned int CSIFile::ReadData(void* buffer, unsigned int size) {
    if (!m_pDataReader || !m_pDataReader->IsValid()) {
        ZQlog(m_pLogDef, 1, "%s: Error: Cannot read data as the data file is not open.", kReadData);
        return kReadBad;
    }
    unsigned int got = 0;
    // Starts as false, so that the chunk's directory alone decides about retries; ReadWithRetry
    // sets it on a cluster volume.
    bool retryPath = false;
    CYjError const error = ReadWithRetry(m_pDataReader.get(), static_cast<char*>(buffer), size, &got, retryPath);
    if (error.IsError()) {
        ZQlog(m_pLogDef, 1, "%s: Cannot read [%d] bytes from metadata file, SysErr=%d, LastSeek=%llu, Err=%s (%s)",
              kReadData, static_cast<int>(size), 0, static_cast<unsigned long long>(m_ullLastSeekOffset), SIFileText(error),
              m_strDataFile.c_str());
        return ReadResult(Classify(kReadData, error, m_strChunkDir));
    }
    if (got < size)
        ZQlog(m_pLogDef, 1, "%s: Error: Read only [%d] bytes from metadata file. Wanted to read [%d]. Hit EOF [%s - %llu]",
              kReadData, static_cast<int>(got), static_cast<int>(size), m_strDataFile.c_str(),
              static_cast<unsigned long long>(m_ullLastSeekOffset));
    return got;
}

void CSIFile::ToString() {
    ZQlog(m_pLogDef, 1, "Metadata file [%s].", m_strMetaDataFile.c_str());
    if (m_pMetaDataReader && m_pMetaDataReader->IsValid()) {
        long position = 0;
        // Moving by 0 from the current position (whence 1) only asks where the reader stands, so
        // this dump does not disturb a read in progress.
        CYjError const error = m_pMetaDataReader->Seek(0, 1, &position);
        if (error.IsError())
            ZQlog(m_pLogDef, 1, "Unable to get current metadata file offset, error=%s", SIFileText(error));
        else
            ZQlog(m_pLogDef, 1, "Current metadata file offset [%llu]", static_cast<unsigned long long>(position));
    }
    ZQlog(m_pLogDef, 1, "Data file [%s]. Version [%d], SFile Number [%d], Last Seek Offset [%llu]",
          m_strDataFile.c_str(), m_iSIVersion, m_iSFileNumber, static_cast<unsigned long long>(m_ullLastSeekOffset));
    if (m_pDataReader && m_pDataReader->IsValid()) {
        long position = 0;
        CYjError const error = m_pDataReader->Seek(0, 1, &position);
        if (error.IsError()) {
            ZQlog(m_pLogDef, 1, "Unable to get current data file offset, error=%s", SIFileText(error));
        } else {
            ZQlog(m_pLogDef, 1, "Current data file offset [%llu]", static_cast<unsigned long long>(position));
            m_CompactionMap.Dump(1, "ToString");
        }
    }
}

// ---------------------------------------------------------------------------------------
// Retries on cluster volumes

CYjError CSIFile::OpenWithRetry(CBufferedFileReader* reader, char const* path, int flags, int mode) {
    // Off a cluster volume there is a single attempt. On one, only EBADF is tried again; other
    // errors end the loop at once, as does success. No pause follows the last attempt, so n
    // attempts wait n - 1 times, and the caller gets the error of the last one.
    int const tries = IsRetryPath() ? kRetryCount : 1;
    CYjError error;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        error = reader->Open(path, flags, mode);
        if (!FXErrorUtil::IsErrNo(error, EBADF) || attempt == tries) break;
        ZqTime::SleepMs(kRetryPauseMs);
    }
    return error;
}

// Reads up to size bytes and, on a cluster volume or when the caller passes retryPath as true,
// repeats after EIO or EINVAL. The count is set on failure too and then holds what had arrived by
// that time.
CYjError CSIFile::ReadWithRetry(CBufferedFileReader* reader, char* buffer, unsigned int size, unsigned int* count,
                                bool& retryPath) {
    if (IsRetryPath()) retryPath = true;
    int const tries = retryPath ? kRetryCount : 1;
    unsigned int done = 0;
    CYjError error;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        // A failed read may have delivered part of the bytes; the next try goes on after them.
        unsigned int got = 0;
        // Relies on the reader's position having moved by the bytes it delivered. For a size of
        // 4096, a first try that brings 1000 bytes and EIO is followed by a read of 3096 bytes to
        // buffer + 1000, and the count ends at 4096.
        error = reader->Read(buffer + done, size - done, &got);
        done += got;
        // A read without an error ends the loop even when it is short: that is the end of the
        // file, and another try would bring nothing more.
        if (!error.IsError()) break;
        bool const passing = FXErrorUtil::IsErrNo(error, EIO) || FXErrorUtil::IsErrNo(error, EINVAL);
        if (!passing || attempt == tries) break;
        ZqTime::SleepMs(kRetryPauseMs);
    }
    if (count) *count = done;
    return error;
}
