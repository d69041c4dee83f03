// Chunk create and append, SFile rotation with delayed flushing, checkpoints, the chunk
// close and the index entries of the write side.
#include <cstring>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "MediaFileSystem/SFileContainerHeader.h"
#include "MediaFileSystem/SingleInstancerFSImpersonation.h"
#include "common/BufferedFileReader.h"
#include "common/DmErrorCodes.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/fs/ScaleOutStorage.h"
#include "platform/server/ZQMediaManager.h"

namespace {
// Creates or reopens a chunk and takes it through its write life: numbered SFiles, checkpoints,
// index entries and close. CreateSpecific clears the state of the last chunk and, for a chunk,
// makes its folder and metadata file; StartDataFile2 then hands out one slot at a time and rotates
// to a new SFile at a size or item limit. A full SFile travels as a flush request from the delayed
// queue to the busy queue, and its file interface returns to a pool once it is flushed and closed.
// FlushDataFile and FlushMetaDataFile are the checkpoints, and a failed flush stays recorded in
// m_bFlushFailed until the next create. Several error paths return -1 with the cause in
// m_nLastError.
constexpr char kCreateTag[] = "SingleInstancer_FS::CreateSpecific";
}  // namespace

// ---------------------------------------------------------------------------------------
// Create

int SingleInstancer_FS::CreateSpecific(MediaFSArchiveFileId_t const* id) {
    if (!id) return -1;
    m_strLastCreatedFile.clear();
    // A file number of -1 means none was assigned yet, so the next free one is taken: with
    // m_nNumFiles at 7 this file becomes 7 and the count 8. A number set beforehand is kept and
    // leaves the count alone.
    if (m_nFileNumber == -1) {
        m_nFileNumber = m_nNumFiles;
        ++m_nNumFiles;
    }
    // Three states are used for the metadata index: -1 is not created yet, 1 is open for entries,
    // and 2 is given up for this chunk. AddChunkMetaDataIndexEntry acts on the -1 set here and
    // creates the index with the first entry.
    m_MDIdxState = -1;
    m_ullBytesToWrite = 0;
    std::string const base = convertSlashes(m_szPath);
    SetPath(base.c_str());
    // A chunk starts clean whatever the last one left behind.
    if (m_uCacheSize != 0) {
        EmptyCache(kModeData);
        EmptyCache(kModeMetaData);
    }
    // These flags latch: once one is set, the write and checkpoint methods keep refusing. They are
    // cleared here because a failure belongs to one chunk and must not condemn the next.
    m_bDataFileFailed = false;
    m_bMetaDataFileFailed = false;
    m_bSFileIdxFailed = false;
    m_bFlushFailed = false;
    if (!InitFileInterfaceCache()) return -1;
    return Impersonated(kCreateTag, [&] { return CreateUnderImpersonation(id); });
}

// Fills in the SFile size and item limits while they are still 0, so values settled by an earlier
// chunk or set beforehand stay. A configured number replaces the built-in default. It reads
// m_strMetaDataFile to recognize scale-out storage, so CreateChunkDirectory must have stored the
// paths first.
void SingleInstancer_FS::SettleSFileLimits() {
    bool const scaleOut = IsTallrackPath(m_strMetaDataFile);
    uint32_t const attributes = m_pReserveMount ? m_pReserveMount->getMountPathAttributes() : 0;
    unsigned long value = 0;
    if (m_ullMaxSFileSize == 0) {
        m_ullMaxSFileSize = scaleOut ? kScaleOutMaxSFileSize : kDefaultMaxSFileSize;
        if (CargohostNumber("MaxSFileContainerSize", value)) m_ullMaxSFileSize = value;
        Log(1, "%s: Max SFile container size set to [%ld]", kCreateTag,
            static_cast<long>(m_ullMaxSFileSize));
    }
    if (m_ullMaxSFileItems == 0) {
        // Scale-out storage wins over the mount path attribute: a scale-out path with
        // kAttrManySFileItems set still starts from kScaleOutMaxSFileItems. Without a mount object
        // the attributes count as 0.
        m_ullMaxSFileItems = scaleOut                                ? kScaleOutMaxSFileItems
                             : (attributes & kAttrManySFileItems) != 0 ? kManyItemsMaxSFileItems
                                                                       : kDefaultMaxSFileItems;
        value = 0;
        if (CargohostNumber("MaxSFileContainerItems", value)) m_ullMaxSFileItems = value;
        Log(1, "%s: Max SFile container items set to [%ld]", kCreateTag,
            static_cast<long>(m_ullMaxSFileItems));
    }
}

// Works from the cheapest refusal to the lasting changes: kind, append support, free space, folder
// check, then folder, metadata file and SFile state. m_bNewDedupChunk and m_strLastCreatedFile are
// set only at the end, so a failed create leaves them false and empty.
int SingleInstancer_FS::CreateUnderImpersonation(MediaFSArchiveFileId_t const* id) {
    m_bNewDedupChunk = false;
    std::string const base = m_szPath;
    bool const marlox = CMarloxFS::IsMarloxPath(base);
    // The tier is kept as a member because the SFiles are opened much later, in OpenCurSFile,
    // where the id is no longer at hand.
    if (IsCloudStore()) m_bHotTier = id->m_bHotTier;
    unsigned long long const chunkId = static_cast<unsigned long long>(id->m_nChunkId);
    bool const chunk = id->m_nKind == MediaFSArchiveFileId_t::KIND_CHUNK;
    sifs::SChunkPaths const paths = sifs::BuildChunkPaths(base, chunkId);

    std::string path;
    if (PathOfArchiveFile(id, paths, path) != 0) return -1;
    if (chunk) {
        // Only a deduplicating device can append: anything else would open the chunk's
        // metadata with truncation and lose what the chunk holds.
        if (id->m_bReuse && !m_bZQSIDevice) {
            SetLastError(DmErr::kChunkReuse, "Cannot append to a chunk of a store that is not a deduplicating device");
            Log(1, "%s: Refusing to append to chunk [%llu]: the store is not a deduplicating device", kCreateTag,
                chunkId);
            return -1;
        }
        // A full volume gets its own return value instead of -1, so a caller can tell it from a
        // failed create. The check also applies when appending, since an append needs room too.
        if (!marlox && !RoomForChunk(base)) return static_cast<int>(kVolumeFull);
        // The path first names the folder for the existence check and then the metadata file,
        // which is what gets opened, logged and remembered as the last created file.
        path = paths.strChunkDir;
        if (CheckChunkDirectory(id, marlox, path) != 0) return -1;
        if (CreateChunkDirectory(id, paths) != 0) return -1;
        path = paths.strMetaDataFile;
    }

    bool const dedupChunk = m_bZQSIDevice && chunk;
    if (CreateMetaDataFile(id, chunk, dedupChunk, path) != 0) return -1;
    // This must follow the open of the metadata file, because preparing an append seeks in that
    // file to find its end.
    if (dedupChunk && PrepareDedupChunk(id) != 0) return -1;
    m_bNewDedupChunk = dedupChunk && !id->m_bReuse;
    Log(1, "SingleInstancer_FS Created [%s] file. Append mode [%s]", path.c_str(), id->m_bReuse ? "Yes" : "No");
    m_strLastCreatedFile = path;
    return 0;
}

// Trailers get their path here. For KIND_CHUNK the path is left untouched and the result is still
// 0, because the caller needs the folder path first and the metadata path later. Other kinds are
// refused with an error set.
int SingleInstancer_FS::PathOfArchiveFile(MediaFSArchiveFileId_t const* id, sifs::SChunkPaths const& paths,
                                          std::string& path) {
    switch (id->m_nKind) {
    case MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER: path = paths.strChunkMapTrailer; break;
    case MediaFSArchiveFileId_t::KIND_MEDIA_TRAILER: path = paths.strMediaTrailer; break;
    case MediaFSArchiveFileId_t::KIND_MEDIA_HEADER:
        SetLastError(DmErr::kUnknownKind, "Archive file of unknown type has been requested for creation");
        Log(1, "Some has tried to create a MEDIA_HEADER on magnetic.. that is not supported after 4.2 ");
        return -1;
    case MediaFSArchiveFileId_t::KIND_CHUNK: break;
    default:
        SetLastError(DmErr::kUnknownKind, "Archive file of unknown type has been requested for creation");
        Log(1, "%s %d Invalid Archive File data type has been specified", __FILE__, __LINE__);
        m_sErrorString = "Invalid archive file type specified";
        return -1;
    }
    return 0;
}

// Returns false only when the free space is known and not above the low water mark. If the query
// fails, the chunk may go ahead, and a truly full disk shows up in the later file operations.
bool SingleInstancer_FS::RoomForChunk(std::string const& base) {
    unsigned long long freeBytes = 0;
    unsigned long long const lowWater = m_ullMinFreeSpaceMB * kMB;
    // The comparison is strict: with a mark of 100 MB, exactly 100 MB free counts as full and one
    // byte more is enough.
    if (getFreeSpaceFromMedia(&freeBytes) < 0 || freeBytes > lowWater) return true;
    m_nFreeKB = 0;
    Log(1, "The free diskspace on the mount path [%s] is %lld less than low water mark of %lld  ", base.c_str(),
        static_cast<long long>(freeBytes), static_cast<long long>(lowWater));
    // With volume information present, the volume is also marked full and m_bSpanning is set.
    // Without it, the caller still gets the refusal but neither of those happens.
    if (m_pVolInfo) {
        m_pVolInfo->setFreeBytesMB(static_cast<int64_t>(freeBytes / kMB));
        Log(1, "Marking the volume full. Path [%s] ", base.c_str());
        m_pVolInfo->markFull(static_cast<int>(MMErr::kFullVolumeFull), JobId());
        m_bSpanning = true;
    }
    return false;
}

// Compares what is on disk with what the id asks for: a new chunk needs the folder to be absent,
// an append needs it to be present. Marlox paths are not probed; a new chunk passes and an append
// is refused.
int SingleInstancer_FS::CheckChunkDirectory(MediaFSArchiveFileId_t const* id, bool marlox, std::string const& path) {
    if (marlox) {
        if (id->m_bReuse) {
            Log(1, "Cannot append to chunk for marlox paths.");
            return -1;
        }
        return 0;
    }
    bool exists = false;
    // A missing file-system interface is turned into an ordinary error, so one branch below
    // handles it together with a failed query.
    CYjError error = m_pFSInterface ? m_pFSInterface->PathExists(path.c_str(), &exists)
                                    : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface,
                                                           "No file-system interface");
    if (error.IsError()) {
        Log(1, "Cannot check if path [%s] exists or not. Error [%d][%s]", path.c_str(), error.GetErrorCode(),
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    // Chunks are named by number alone: a folder already there is another
    // chunk's (a second platform home on this volume) and keeps what it holds.
    if (!id->m_bReuse && exists) {
        Log(1, "The path [%s] already exists.", path.c_str());
        MediaFSSetLastError(MMErr::kFileExists);
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, path.c_str());
        return -1;
    }
    if (id->m_bReuse && !exists) {
        Log(1, "The path [%s] does not exist.", path.c_str());
        return -1;
    }
    return 0;
}

// Creates the folder and, on success, stores the chunk's paths in members. SettleSFileLimits,
// OpenCurSFile and the index code build on those members, so this must run before them.
int SingleInstancer_FS::CreateChunkDirectory(MediaFSArchiveFileId_t const* id, sifs::SChunkPaths const& paths) {
    std::string const& path = paths.strChunkDir;
    CYjError error = m_pFSInterface ? m_pFSInterface->CreateDirectory(path.c_str(), m_pFSInterface->IsFSTypeHybrid())
                                    : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface,
                                                           "No file-system interface");
    if (error.IsError()) {
        Log(1, "%s: Could not create chunk directory. CreateDirectory failed for [%s], error=%s", kCreateTag,
            path.c_str(), error.AsString().c_str());
        // The conversion comes first because diskMarkFull and DisplayError are both handed
        // m_nLastError; the other way round they would act on an older error.
        ConvertAndSetLastMMError(error);
        diskMarkFull(static_cast<unsigned int>(m_nLastError));
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Could not create chunk directory");
        return -1;
    }
    // A new folder is a new entry in the volume folder, and SyncChunkFolders must make that entry
    // durable at the next checkpoint. An append adds no such entry.
    if (!id->m_bReuse) m_bVolumeDirDirty = true;
    Log(1, "SingleInstancer_FS Created [%s] Chunk Directory", path.c_str());
    m_strChunkDir = paths.strChunkDir;
    m_strMetaDataFile = paths.strMetaDataFile;
    m_strMetaDataIdxFile = paths.strMetaDataIdxFile;
    m_strSFileIdxFile = paths.strSFileIdxFile;
    m_strNonSIFile = paths.strNonSIFile;
    return 0;
}

// Opens the metadata file with flags chosen by kind and mode: exclusive creation for a new chunk,
// append for a reused one, and plain creation for a trailer. Afterwards it marks the folder that
// received the new entry as needing a sync.
int SingleInstancer_FS::CreateMetaDataFile(MediaFSArchiveFileId_t const* id, bool chunk, bool dedupChunk,
                                           std::string const& path) {
    // A new chunk's metadata is created, never cut: two creators of one number in a race
    // past the folder check leave the first one's file as it is.
    int flags = chunk && !id->m_bReuse ? kOpenNewChunkFile : kOpenNewFile;
    // The append and hot tier flags are applied only for a chunk on a deduplicating device. An
    // append on another device was already refused by CreateUnderImpersonation, so it does not get
    // here with the truncating flags.
    if (dedupChunk) {
        if (id->m_bReuse) flags = kOpenAppendFile;
        if (id->m_bHotTier) flags |= CFileInterface::kOpenHotTier;
    }
    CYjError error = m_pFdMetaDataFile->Open(path.c_str(), flags, kFileMode);
    if (error.IsError()) {
        Log(1, "%s: Failed to create the metadata file [%s], error=%s", kCreateTag, path.c_str(),
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        diskMarkFull(static_cast<unsigned int>(m_nLastError));
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to create the metadata file");
        return -1;
    }
    if (chunk) {
        if (!id->m_bReuse) m_bChunkDirDirty = true;
    } else {
        // Trailers sit beside the chunk folders rather than inside one, so it is the volume folder
        // that changed.
        m_bVolumeDirDirty = true;
    }
    return 0;
}

// Sets the starting point for SFiles and metadata. StartDataFile2 adds one before it creates a
// file, so a number of 0 makes the first SFile of a new chunk number 1. For an append, the
// existing files then supply the real number and offset.
int SingleInstancer_FS::PrepareDedupChunk(MediaFSArchiveFileId_t const* id) {
    if (m_bDoIncrChunk) InitLowFragmentationParams(false);
    SettleSFileLimits();
    m_iSFileNumber = 0;
    m_ullMetaDataFileOffset = 0;
    if (!id->m_bReuse) return 0;
    CYjError error = InitializeExistingChunkForWriting();
    if (error.IsError()) {
        Log(1, "%s: Failed to get existing data file number. Error [%s]", kCreateTag, error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        diskMarkFull(static_cast<unsigned int>(m_nLastError));
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Could not get last sfile container");
        return -1;
    }
    return 0;
}

// Recovers the write position of a chunk from its files: the metadata offset from the end of the
// metadata file, the last SFile number and its item count from the SFile index. The metadata index
// may be unusable and the append goes on, but an unreadable SFile index stops it.
CYjError SingleInstancer_FS::InitializeExistingChunkForWriting() {
    char const* const tag = "InitExistingChunkForWriting";
    uint64_t position = 0;
    // Two seeks are used: this one moves to the end of the file, and the next moves by 0 from
    // there to read the position back. That position becomes m_ullMetaDataFileOffset, where
    // appended metadata continues.
    CYjError error = m_pFdMetaDataFile->Seek(0, 2, &position);
    if (error.IsError()) {
        Log(1, "%s: Failed to create the metadata file [%s], error=%s", tag, m_strMetaDataFile.c_str(),
            error.AsString().c_str());
        return error;
    }
    m_ullMetaDataFileOffset = 0;
    error = m_pFdMetaDataFile->Seek(0, 1, &position);
    if (error.IsError()) {
        Log(1, "%s:%d: Cannot get the current Meta file offset for\file [%s], error=%s", tag, __LINE__,
            m_strMetaDataFile.c_str(), error.AsString().c_str());
        return error;
    }
    m_ullMetaDataFileOffset = position;
    try {
        CImpersonator impersonation(m_LoggedOnUser.GetToken());
        m_MDIdxState = -1;
        bool exists = false;
        error = m_pFSInterface->PathExists(m_strMetaDataIdxFile.c_str(), &exists);
        if (error.IsError()) {
            Log(1, "%s: Failed to check if file [%s] exists or not. Error [%s]", tag, m_strMetaDataIdxFile.c_str(),
                error.AsString().c_str());
            return error;
        }
        if (exists) {
            m_fdChunkMDIdx.SetVersion(3);
            CYjError open = m_fdChunkMDIdx.Open(m_strMetaDataIdxFile, 2);
            if (open.IsError()) {
                Log(1, "%s: Cannot open index file [%s], error=%s. Continuing...", tag, m_strMetaDataIdxFile.c_str(),
                    open.AsString().c_str());
                // Failing to open this index is not fatal. State 2 makes
                // AddChunkMetaDataIndexEntry skip further entries while the rest of the chunk is
                // written as usual. If the file does not exist, the state stays -1 and the first
                // entry creates it.
                m_MDIdxState = 2;
            } else {
                m_MDIdxState = 1;
            }
        }
        error = m_pFSInterface->PathExists(m_strSFileIdxFile.c_str(), &exists);
        if (error.IsError()) {
            Log(1, "%s: Failed to check if file [%s] exists or not. Error [%s]", tag, m_strSFileIdxFile.c_str(),
                error.AsString().c_str());
            return error;
        }
        // Without an SFile index there is nothing to count, so the number stays 0 and this still
        // succeeds.
        if (!exists) return CYjError::Success();
        error = m_fdSFileIdx.Open(m_strSFileIdxFile, 2);
        if (error.IsError()) {
            Log(1, "%s: Failed to open file [%s]. Error [%s]", tag, m_strSFileIdxFile.c_str(), error.AsString().c_str());
            return error;
        }
        m_iSFileNumber = 0;
        int64_t entryPosition = -1;
        SSfileContainerIndexEntry entry;
        error = m_fdSFileIdx.GetFirstEntry(&entryPosition, &entry);
        while (!error.IsError() && entryPosition != -1) {
            int32_t const number = static_cast<int32_t>(entry.SFileNumber);
            // The walk relies on entries of one SFile lying next to each other and on the last
            // entry naming the newest file. Entries with the numbers 1, 1, 1, 2, 2 count to 3 for
            // file 1, restart at 1 for file 2 and end with number 2 and two items, so the next
            // SFile created is 3.
            if (number == m_iSFileNumber) {
                ++m_uCurSFileItems;
            } else {
                m_iSFileNumber = number;
                m_uCurSFileItems = 1;
            }
            error = m_fdSFileIdx.GetNextEntry(&entryPosition, &entry);
        }
        if (error.IsError()) {
            Log(1, "%s: Failed to enumerate the sfile container idx entries. Error [%s]", tag, error.AsString().c_str());
            return error;
        }
        return CYjError::Success();
    } catch (ZqException const& e) {
        Log(1, "%s: Caught exception: %s", tag, e.getMessage());
        // An impersonation failure is returned as an error object rather than thrown on, so
        // PrepareDedupChunk can report it like the other failures.
        return FXErrorUtil::ErrorWin32(FXCODELOCATION, e.getErrno(), "Impersonation failure");
    }
}

// Opens the SFile named by m_iSFileNumber, for append if it exists or as a new one. The path
// members are set before the open, so they name the failed file in the error messages. The error
// goes back unconverted, and the caller decides how to report it.
CYjError SingleInstancer_FS::OpenCurSFile(bool exists) {
    m_strDataFile = sifs::GetSFilePath(m_strChunkDir, static_cast<uint32_t>(m_iSFileNumber));
    m_strDataFileName = m_strDataFile;
    int flags = exists ? kOpenAppendFile : kOpenNewSFile;
    if (IsCloudStore()) {
        flags |= CFileInterface::kOpenCloudWrite;
        if (m_bHotTier) flags |= CFileInterface::kOpenHotTier;
    }
    CYjError error = m_pFdDataFile->Open(m_strDataFile.c_str(), flags, kFileMode);
    if (error.IsError()) {
        Log(1, "%s: Failed to open the data file [%s], Error [%s]", "OpenCurSFile", m_strDataFile.c_str(),
            error.AsString().c_str());
    }
    return error;
}

// Does nothing and reports success, so the rotation in StartDataFile2 goes straight on to queue
// the finished SFile.
int SingleInstancer_FS::FinalizeChunkForBackup(CFileInterface*, bool, unsigned long long) { return 0; }

// ---------------------------------------------------------------------------------------
// SFile rotation

int SingleInstancer_FS::StartDataFile2(unsigned int engineId, unsigned int& sfileNumber, unsigned long long& offset) {
    // The caller's number and offset are written only on success, so they must not be used after a
    // nonzero return.
    return Impersonated("SingleInstancer_FS::StartDataFile2",
                        [&] { return StartDataFile2UnderImpersonation(engineId, sfileNumber, offset); });
}

// The next SFile of the chunk, opened, grown and started with its header in the cache.
int SingleInstancer_FS::CreateNextSFile(char const* tag) {
    CYjError error = OpenCurSFile(false);
    if (error.IsError()) {
        Log(1, "%s: Failed to create the data file [%s], error=%s", tag, m_strDataFile.c_str(),
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        diskMarkFull(static_cast<unsigned int>(m_nLastError));
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to create the data file");
        return -1;
    }
    // Set right after the open, because the folder has its new entry even if growing the file or
    // caching the header fails below.
    m_bChunkDirDirty = true;
    SDataFileHeader const header = sifs::MakeSFileHeader();
    if (GrowFileIfNecessary(kModeData, 0, sizeof header) != 0) {
        Log(1, "GrowFile failed for sfile container [[%u]", static_cast<unsigned>(m_iSFileNumber));
        return -1;
    }
    // The offset and the cache are reset before the header is written, so the header becomes the
    // first bytes of this SFile and no bytes of the previous one can land in it. It stays in the
    // cache until the next write-out.
    m_ullDataFileOffset = 0;
    EmptyCache(kModeData);
    if (WriteToCache(kModeData, reinterpret_cast<char const*>(&header), sizeof header) != 0) return -1;
    // The header is not an item. The count starts at 0 and StartDataFile2 adds one for each slot
    // it hands out.
    m_uCurSFileItems = 0;
    Log(1, "SingleInstancer_FS Created DataFile [%s] file", m_strDataFile.c_str());
    return 0;
}

// The chunk's SFile container index: one made under another engine refuses this one; a
// missing one is created. A failure marks the index failed for the rest of the chunk.
int SingleInstancer_FS::CheckOrCreateSFileIndex(unsigned int engineId, char const* tag) {
    if (m_fdSFileIdx.IsValid()) {
        unsigned int const found = m_fdSFileIdx.GetEngineId();
        // An engine id of 0 in the index is accepted with whatever engine asks; only a different
        // nonzero id is refused.
        if (found != 0 && found != engineId) {
            Log(1, "%s: Mismatched engine id. Found [%u], Expecting [%u]", tag, found, engineId);
            ConvertAndSetLastMMError(
                FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kEngineIdMismatch, "Mismatched engine id"));
            // With this flag set, later StartDataFile2 calls are refused at once, until
            // CreateSpecific clears it for the next chunk.
            m_bSFileIdxFailed = true;
            return -1;
        }
    } else {
        m_fdSFileIdx.SetEngineId(engineId);
        CYjError const error = m_fdSFileIdx.Create(m_strSFileIdxFile);
        if (error.IsError()) {
            Log(1, "%s: Failed to create the data file [%s], error=%s", tag, m_strSFileIdxFile.c_str(),
                error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            diskMarkFull(static_cast<unsigned int>(m_nLastError));
            DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to create the data file");
            m_bSFileIdxFailed = true;
            return -1;
        }
    }
    return 0;
}

// Hands out the place for the next block: the current SFile number and offset. If the file has
// reached a limit, it is first queued for flushing and its interface leaves the pool; then a free
// interface is taken and the next SFile started.
int SingleInstancer_FS::StartDataFile2UnderImpersonation(unsigned int engineId, unsigned int& sfileNumber,
                                                         unsigned long long& offset) {
    char const* const tag = "SingleInstancer_FS::StartDataFile2";
    if (!m_bNewZQSIFormat) zqassert("m_bNewZQSIFormat == true", __FILE__, __func__, __LINE__);
    // An index that refused this chunk would leave later blocks without their entries.
    if (m_bSFileIdxFailed) {
        Log(1, "%s: The SFile container index of this chunk failed earlier; no slot is handed out.", tag);
        return -1;
    }
    bool open = m_pFdDataFile && m_pFdDataFile->IsValid();
    // Limits are checked before a slot is given, not after the write, so a file can pass the size
    // limit by its last block: with a limit of 1000 and an offset of 990, a block of 50 still goes
    // in, the file ends at 1040 and the next call rotates. With an item limit of 3, the fourth
    // call rotates.
    if (open && (m_ullDataFileOffset >= m_ullMaxSFileSize || m_uCurSFileItems >= m_ullMaxSFileItems)) {
        // The cached bytes belong to the file that is still current, so they must be written
        // before m_pFdDataFile is moved on. Otherwise the end of this SFile would be lost to it.
        int const r = WriteCacheBuffersToFile(kModeData, true);
        if (r != 0) {
            Log(1, "%s: [ERROR] Cannot Flush fil (%d)", tag, r);
            return r;
        }
        Log(1, "%s: Closing current data file [%s] and creating a new one. Size [%lld]. Current items [%ld]", tag,
            m_strDataFile.c_str(), static_cast<long long>(m_ullDataFileOffset), static_cast<long>(m_uCurSFileItems));
        if (FinalizeChunkForBackup(m_pFdDataFile, true, m_ullDataFileOffset) != 0) {
            Log(1, "%s: Finalize Sfile failed. Size [%lld]", tag, static_cast<long long>(m_ullDataFileOffset));
            return -1;
        }
        if (m_lstDataFileCache.empty() || m_pFdDataFile != m_lstDataFileCache.front()) {
            zqassert("m_pFdDataFile == *m_lstDataFileCache.begin()", __FILE__, __func__, __LINE__);
        }
        if (m_FreeFlushReqsQ.empty()) zqassert("m_FreeFlushReqsQ.size() != 0", __FILE__, __func__, __LINE__);
        SFlushReq* request = AllocFlushReq();
        request->pFile = m_pFdDataFile;
        request->sFileName = m_strDataFile;
        // The request owns the job of closing this file. When WaitAndProcessSfileFlush completes
        // it, the interface goes back into m_lstDataFileCache for a later SFile.
        request->bKeepOpen = false;
        m_DelayedFlushReqsQ.push_back(request);
        // The current file is expected at the front of the pool, so this takes out exactly the
        // interface just queued. Left in, it could be reopened for a new SFile while its flush is
        // still running.
        m_lstDataFileCache.pop_front();
        m_pFdDataFile = nullptr;
        open = false;
    }
    if (!open) {
        uint32_t const half = m_MaxDelayedSfileFlushQSize / 2;
        // Flushing starts once the queue is half full, one file per new SFile: with a maximum of
        // 8, the fourth waiting request makes the oldest one go out. This spreads the disk work
        // instead of saving it for the checkpoint.
        if (!m_DelayedFlushReqsQ.empty() && m_DelayedFlushReqsQ.size() >= half) FlushOneDelayedSfileAsync();
        // A wait time of 0 only polls. A result of 1 means the oldest flush is still running,
        // which is fine here; -1 is a real failure and stops the slot.
        int r = WaitAndProcessSfileFlush(0);
        if (r != 0 && r != 1) {
            Log(1, "Unable to wait for files to get flushed.");
            return -1;
        }
        if (m_lstDataFileCache.empty()) {
            // With no interface left in the pool, writing cannot go on until a flush gives one
            // back, so this call waits without a time limit. If nothing was in flight the pool is
            // still empty, and the next check fails the call.
            r = WaitAndProcessSfileFlush(0xFFFFFFFFu);
            if (r != 0) {
                Log(1, "Unable to wait for files to flush.");
                return -1;
            }
        }
        if (m_lstDataFileCache.empty()) {
            zqassert("m_lstDataFileCache.size() != 0", __FILE__, __func__, __LINE__);
            return -1;
        }
        m_pFdDataFile = m_lstDataFileCache.front();
        // The number goes up before the file is created, since OpenCurSFile builds the name from
        // it. The same number is later stamped on the index entries.
        ++m_iSFileNumber;

        if (CreateNextSFile(tag) != 0) return -1;

        // Reached only when an SFile is started, so the index exists before the first slot of the
        // chunk is handed out and AddSfileContainerIndexEntry can rely on it.
        if (CheckOrCreateSFileIndex(engineId, tag) != 0) return -1;
    }
    sfileNumber = static_cast<unsigned int>(m_iSFileNumber);
    offset = m_ullDataFileOffset;
    ++m_uCurSFileItems;
    Log(1, "SingleInstancer_FS Created DataFile [%s] file", m_strDataFileName.c_str());
    return 0;
}

// Takes a used request from the free list or makes a new one. The queues hold raw pointers, so a
// request must come back through FreeFlushReq once it leaves the busy queue.
SingleInstancer_FS::SFlushReq* SingleInstancer_FS::AllocFlushReq() {
    if (m_FreeFlushReqsQ.empty()) return new SFlushReq;
    SFlushReq* request = m_FreeFlushReqsQ.front();
    m_FreeFlushReqsQ.pop_front();
    return request;
}

// Keeps up to m_MaxDelayedSfileFlushQSize requests for reuse and deletes the surplus. The fields
// are cleared so an old error or file pointer cannot show up in the next flush. The caller must
// not touch the request afterwards.
void SingleInstancer_FS::FreeFlushReq(SFlushReq* request) {
    if (!request) return;
    if (m_FreeFlushReqsQ.size() < m_MaxDelayedSfileFlushQSize) {
        request->bKeepOpen = false;
        request->pFile = nullptr;
        request->error = CYjError::Success();
        request->sFileName.clear();
        m_FreeFlushReqsQ.push_back(request);
    } else {
        delete request;
    }
}

// Moves the oldest delayed request to the busy queue and, for a store that is not in the cloud,
// submits it to the flusher. Cloud requests are only moved: their data is not flushed here, and
// the wait step merely closes the file. An empty queue is a no-op.
void SingleInstancer_FS::FlushOneDelayedSfileAsync() {
    if (m_DelayedFlushReqsQ.empty()) return;
    SFlushReq* request = m_DelayedFlushReqsQ.front();
    m_DelayedFlushReqsQ.pop_front();
    if (!IsCloudStore()) {
        if (!m_pFileFlusher) zqassert("m_pFileFlusher != NULL", __FILE__, __func__, __LINE__);
        if (m_pFileFlusher) m_pFileFlusher->Submit(request);
    }
    m_BusyFlushReqsQ.push_back(request);
}

// Completes at most one request, the oldest. It returns 0 when that request is done or none was
// busy, 1 when it is still running after waitTime, and -1 on failure. Callers that need the queue
// empty must loop, as FlushDataFile does.
int SingleInstancer_FS::WaitAndProcessSfileFlush(unsigned int waitTime) {
    // The cache goes out first even when no flush is pending, so a call on an empty queue still
    // has this effect.
    if (WriteCacheBuffersToFile(kModeData, true) != 0) {
        Log(1, "%s: [Error] Failed to flush Cache. iRet [%d], Line [%d]", "WaitAndProcessSfileFlush", -1, __LINE__);
        return -1;
    }
    if (m_BusyFlushReqsQ.empty()) return 0;
    if (m_bPerfLogEnabled) m_swWrite.Start();
    SFlushReq* request = m_BusyFlushReqsQ.front();
    if (!IsCloudStore() && m_pFileFlusher) {
        if (waitTime != 0) m_FlushWaitTime.Start();
        if (m_pFileFlusher->Wait(request, waitTime) == 1) {
            if (m_bPerfLogEnabled) {
                m_swWrite.Stop();
                m_SFileWriteSpeed.UpdateTimeDelta(m_swWrite.Time());
            }
            return 1;
        }
        if (waitTime != 0) m_FlushWaitTime.Stop();
    }
    m_BusyFlushReqsQ.pop_front();
    // The fields are copied out before the request is given back, because FreeFlushReq clears or
    // deletes it.
    std::string const name = request->sFileName;
    CYjError const error = request->error;
    CFileInterface* file = request->pFile;
    bool const keepOpen = request->bKeepOpen;
    FreeFlushReq(request);

    int result = 0;
    if (!error.IsError()) {
        // A request from a checkpoint keeps its file open: it is still the current SFile and never
        // left the pool, so pushing it back would list it twice.
        if (!keepOpen) {
            // Back in the cache first: a close that throws must not lose the interface.
            m_lstDataFileCache.push_back(file);
            CYjError close = file->Close();
            if (close.IsError()) {
                Log(1, "%s: Unable to close data file [%s]. Error [%s]", "WaitAndProcessSfileFlush", name.c_str(),
                    close.AsString().c_str());
                ConvertAndSetLastMMError(close);
                result = -1;
            }
        }
    } else {
        Log(1, "%s: Unable to flush data file [%s]. Error [%s]", "WaitAndProcessSfileFlush", name.c_str(),
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        // The failure outlives this call. Even if the caller carries on, the next checkpoint sees
        // the flag and refuses.
        m_bFlushFailed = true;
        if (!keepOpen) {
            m_lstDataFileCache.push_back(file);
            file->Close();
        }
        result = -1;
    }
    if (m_bPerfLogEnabled) {
        m_swWrite.Stop();
        m_SFileWriteSpeed.UpdateTimeDelta(m_swWrite.Time());
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Checkpoints

int SingleInstancer_FS::SyncChunkFolders() {
    // Flushing a file does not by itself make its name in the folder durable, so the folders with
    // new entries are synced as well. A cloud store, or a missing interface, has nothing to do
    // here.
    if (IsCloudStore() || !m_pFSInterface) return 0;
    if (m_bVolumeDirDirty) {
        CYjError error = m_pFSInterface->FlushDirectory(m_szPath);
        if (error.IsError()) {
            Log(1, "%s: Failed to sync the folder [%s]. Error [%s]", "SingleInstancer_FS::SyncChunkFolders", m_szPath,
                error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            m_bFlushFailed = true;
            return -1;
        }
        // The flag is dropped only after the sync succeeded, so a folder that was not synced stays
        // marked. Once clean, later checkpoints skip it until another entry is created.
        m_bVolumeDirDirty = false;
    }
    if (m_bChunkDirDirty && !m_strChunkDir.empty()) {
        CYjError error = m_pFSInterface->FlushDirectory(m_strChunkDir.c_str());
        if (error.IsError()) {
            Log(1, "%s: Failed to sync the folder [%s]. Error [%s]", "SingleInstancer_FS::SyncChunkFolders",
                m_strChunkDir.c_str(), error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            m_bFlushFailed = true;
            return -1;
        }
        m_bChunkDirDirty = false;
    }
    return 0;
}

// A system may report a failed flush once and let the next one succeed although data was lost. A
// retry therefore proves nothing, and the recorded flag decides until the next create clears it.
int SingleInstancer_FS::RefuseCheckpointAfterFlushFailure(char const* tag) {
    if (!m_bFlushFailed) return 0;
    Log(1, "%s: An earlier flush of this chunk failed; the checkpoint cannot vouch for its data.", tag);
    return -1;
}

// Makes the chunk's data durable. It writes out the cache, submits the waiting SFiles, flushes the
// index and the non-SI file while those run, then waits for each request and syncs the folders.
// Success is returned only after the last of these steps.
int SingleInstancer_FS::FlushDataFile() {
    char const* const tag = "SingleInstancer_FS::FlushDataFile";
    if (RefuseCheckpointAfterFlushFailure(tag) != 0) return -1;
    if (m_bDataFileFailed || WriteCacheBuffersToFile(kModeData, true) != 0) {
        Log(1, "%s: [Error] Failed to flush Cache. iRet [%d], Line [%d]", tag, -1, __LINE__);
        return -1;
    }
    // The current SFile is included only if the index has entries. It is flushed but stays open,
    // so writing can go on in the same file after the checkpoint.
    if (m_fdSFileIdx.IsValid() && m_fdSFileIdx.EntryCount() > 0 && m_pFdDataFile && m_pFdDataFile->IsValid()) {
        SFlushReq* request = AllocFlushReq();
        request->pFile = m_pFdDataFile;
        request->sFileName = m_strDataFile;
        request->bKeepOpen = true;
        m_DelayedFlushReqsQ.push_back(request);
    }
    while (!m_DelayedFlushReqsQ.empty()) FlushOneDelayedSfileAsync();
    if (m_bPerfLogEnabled) m_swWrite.Start();
    if (m_fdSFileIdx.IsValid()) {
        try {
            // The index is flushed as the logged-on user, and the impersonation ends with this
            // block. If it cannot start, the checkpoint fails with its own error code.
            CImpersonator impersonation(m_LoggedOnUser.GetToken());
            CYjError error = m_fdSFileIdx.Flush();
            if (error.IsError()) {
                Log(1, "Failed to flush the data index file, error=%s", error.AsString().c_str());
                ConvertAndSetLastMMError(error);
                m_bFlushFailed = true;
                if (m_nLastError == MMErr::kAccessDenied) {
                    DisplayError(MMErr::kAccessDenied, 1, "Failed to flush the data index file");
                }
                return -1;
            }
        } catch (ZqException const& e) {
            Log(1, "Failed to impersonate as user [%s\\%s]. Error [%s]", m_LoggedOnUser.Domain().c_str(),
                m_LoggedOnUser.UserName().c_str(), e.getMessage());
            MediaFSSetLastError(MMErr::kImpersonation);
            return -1;
        }
    }
    if (m_bZQSIDevice && m_pFdNonSIFile && m_pFdNonSIFile->IsValid()) {
        CYjError error = m_pFdNonSIFile->Flush();
        if (error.IsError()) {
            Log(1, "Failed to flush the non si file, error=%s", error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            m_bFlushFailed = true;
            return -1;
        }
    }
    if (m_bPerfLogEnabled) {
        m_swWrite.Stop();
        m_SFileWriteSpeed.UpdateTimeDelta(m_swWrite.Time());
    }
    // The busy queue must be drained before the folders are synced and success is reported. Each
    // wait has no time limit and handles one request; the first failure ends the loop and becomes
    // the result.
    while (!m_BusyFlushReqsQ.empty()) {
        int const r = WaitAndProcessSfileFlush(0xFFFFFFFFu);
        if (r != 0) {
            Log(1, "FlushFile failed. iRet [%d]", r);
            return r;
        }
    }
    return SyncChunkFolders();
}

// The metadata counterpart of FlushDataFile: cache, metadata file, metadata index, then folders,
// each step only if the one before succeeded. Without an open metadata file it returns 0 even if
// an earlier flush failed.
int SingleInstancer_FS::FlushMetaDataFile() {
    char const* const tag = "SingleInstancer_FS::FlushMetaDataFile";
    if (!m_pFdMetaDataFile || !m_pFdMetaDataFile->IsValid()) return 0;
    if (RefuseCheckpointAfterFlushFailure(tag) != 0) return -1;
    if (m_bMetaDataFileFailed || WriteCacheBuffersToFile(kModeMetaData, true) != 0) {
        Log(1, "%s: [Error] Failed to flush Cache. iRet [%d], Line [%d]", tag, -1, __LINE__);
        return -1;
    }
    if (m_bPerfLogEnabled) {
        m_swWrite.Reset();
        m_swWrite.Start();
    }
    CYjError error = m_pFdMetaDataFile->Flush();
    if (m_bPerfLogEnabled) {
        m_swWrite.Stop();
        m_SFileWriteSpeed.UpdateTimeDelta(m_swWrite.Time());
    }
    if (error.IsError()) {
        Log(1, "Failed to flush the metadata file, error=%s", error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        m_bFlushFailed = true;
        return -1;
    }
    // A chunk whose metadata index was given up or not yet started has no valid index, and the
    // checkpoint succeeds without it.
    if (m_fdChunkMDIdx.IsValid()) {
        error = m_fdChunkMDIdx.Flush();
        if (error.IsError()) {
            Log(1, "Failed to flush the chunk metadata index file, error=%s", error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            m_bFlushFailed = true;
            return -1;
        }
    }
    return SyncChunkFolders();
}

// Takes the last key of the SFile index, or 0 when the index is not open.
unsigned int SingleInstancer_FS::GetLastObjectNumber() const {
    return m_fdSFileIdx.IsValid() ? static_cast<unsigned int>(m_fdSFileIdx.GetLastKey()) : 0u;
}

// ---------------------------------------------------------------------------------------
// Older per-object layout

int SingleInstancer_FS::StartDataFile(unsigned long long afOffset, unsigned long long metaOffset, unsigned int number) {
    // Here each data file gets its own name from the object number and its two offsets, and no
    // SFile number or index is involved. EndDataFile is the matching close.
    return Impersonated("SingleInstancer_FS::StartDataFile", [&] {
        m_strDataFile = CYjPath::Append(m_strChunkDir, sifs::GetObjectFileName(static_cast<int32_t>(number),
                                                                               static_cast<int64_t>(afOffset),
                                                                               static_cast<int64_t>(metaOffset)));
        m_strDataFileName = m_strDataFile;
        CYjError error = m_pFdDataFile ? m_pFdDataFile->Open(m_strDataFile.c_str(), kOpenNewFile, kFileMode)
                                       : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "No file interface");
        if (error.IsError()) {
            Log(1, "%s: Failed to create the data file [%s], error=%s", "SingleInstancer_FS::StartDataFile",
                m_strDataFile.c_str(), error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            diskMarkFull(static_cast<unsigned int>(m_nLastError));
            DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to create the data file");
            return -1;
        }
        // The new file is a new name in the chunk folder, which the next checkpoint has to sync.
        m_bChunkDirDirty = true;
        Log(1, "SingleInstancer_FS Created DataFile [%s] file", m_strDataFile.c_str());
        return 0;
    });
}

// Closes a data file opened by StartDataFile. On a deduplicating device it does nothing, because
// SFiles stay open across objects and are closed through the flush queue.
int SingleInstancer_FS::EndDataFile() {
    if (m_bZQSIDevice) return 0;
    if (!m_pFdDataFile) return 0;
    // The run's data must be durable before the chunk that names it can be committed; no
    // later checkpoint reaches a closed file.
    if (m_bWriteMode && m_pFdDataFile->IsValid()) {
        // The order is cache, flush, close: flushing first would miss the cached bytes, and after
        // the close there is no handle left to flush. A failure in the first two steps returns
        // with the file still open.
        if (m_bDataFileFailed || WriteCacheBuffersToFile(kModeData, true) != 0) {
            Log(1, "%s: Cannot write out the data file [%s]", "SingleInstancer_FS::EndDataFile", m_strDataFile.c_str());
            return -1;
        }
        CYjError const flushed = m_pFdDataFile->Flush();
        if (flushed.IsError()) {
            Log(1, "%s: Cannot flush the data file [%s], error=%s]", "SingleInstancer_FS::EndDataFile",
                m_strDataFile.c_str(), flushed.AsString().c_str());
            ConvertAndSetLastMMError(flushed);
            m_bFlushFailed = true;
            return -1;
        }
    }
    CYjError error = m_pFdDataFile->Close();
    if (error.IsError()) {
        Log(1, "%s: Cannot close the data file [%s], error=%s]", "SingleInstancer_FS::EndDataFile",
            m_strDataFile.c_str(), error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    return 0;
}

// Gives back the path of the current data file as the id. The strict comparison leaves room for
// the terminator: a path of 20 characters needs a length of 21, and 21 bytes are copied. If it
// does not fit, the buffer is left untouched.
int SingleInstancer_FS::getSingleInstanceID(char* buffer, int length) {
    if (buffer && length > 0 && m_strDataFile.size() < static_cast<size_t>(length)) {
        std::memcpy(buffer, m_strDataFile.c_str(), m_strDataFile.size() + 1);
        return 0;
    }
    Log(1, "Not enough space for the buffer to pass back Single Instance Id %s", m_strDataFile.c_str());
    return -1;
}

// ---------------------------------------------------------------------------------------
// Index entries

int SingleInstancer_FS::AddChunkMetaDataIndexEntry(SChunkMetaDataIndexEntry& entry) {
    char const* const tag = "SingleInstancer_FS::AddChunkMetaDataIndexEntry";
    if (!m_bNewZQSIFormat) zqassert("m_bNewZQSIFormat == true", __FILE__, __func__, __LINE__);
    // A given-up index takes no more entries and still reports success, so a chunk can be
    // completed without it.
    if (m_MDIdxState == 2) return 0;
    // The index is created with the first entry. The lambda returns 1 when creation fails, which
    // is tolerated like state 2, while a negative result is an error for the caller.
    if (m_MDIdxState == -1) {
        int const r = Impersonated(tag, [&] {
            CYjError error = m_fdChunkMDIdx.Create(m_strMetaDataIdxFile);
            if (error.IsError()) {
                Log(1, "%s: Cannot create index file [%s], error=%s", tag, m_strMetaDataIdxFile.c_str(),
                    error.AsString().c_str());
                m_MDIdxState = 2;
                return 1;
            }
            m_MDIdxState = 1;
            m_bChunkDirDirty = true;
            return 0;
        });
        if (r < 0) return -1;
        if (r == 1) return 0;
    }
    if (m_MDIdxState != 1) zqassert("m_MDIdxState == 1", __FILE__, __func__, __LINE__);
    CYjError error = m_fdChunkMDIdx.AddEntry(&entry);
    if (error.IsError()) {
        Log(1, "%s: Cannot add entry into the chunk metadata index file, error=%s", tag, error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    return 0;
}

// Adds the entry for a block to the SFile index. StartDataFile2 must have run first, because it
// creates the index; without a valid one the entry is refused.
int SingleInstancer_FS::AddSfileContainerIndexEntry(SSfileContainerIndexEntry& entry) {
    if (!m_bNewZQSIFormat) zqassert("m_bNewZQSIFormat == true", __FILE__, __func__, __LINE__);
    if (!m_fdSFileIdx.IsValid()) {
        zqassert("m_fdSFileIdx.IsValid () == true", __FILE__, __func__, __LINE__);
        return -1;
    }
    // The number in the caller's entry is overwritten with the current SFile, so the entry must be
    // added before another StartDataFile2 call can rotate. An append later reads these numbers to
    // find the last SFile.
    entry.SFileNumber = static_cast<uint32_t>(m_iSFileNumber);
    CYjError error = m_fdSFileIdx.AddEntry(&entry);
    if (error.IsError()) {
        Log(1, "%s: Cannot write to index file, error=%s", "SingleInstancer_FS::AddSfileContainerIndexEntry",
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    return 0;
}

namespace {

// An index not opened for this chunk has no bytes yet.
template <class Index>
CYjError IndexSize(Index& index, unsigned long long& size) {
    size = 0;
    if (!index.IsOpen()) return CYjError::Success();
    // The size is fetched into a uint64_t and then copied, since on some platforms that is a
    // different type from unsigned long long and a reference could not bind to it.
    uint64_t s = 0;
    CYjError error = index.GetSize(s);
    size = s;
    if (error.IsError()) error.Push(FXCODELOCATION);
    return error;
}

}  // namespace

CYjError SingleInstancer_FS::GetChunkMetadataIndexSize(unsigned long long& size) {
    return IndexSize(m_fdChunkMDIdx, size);
}

// Reports 0 with success while the SFile index is not open, so a caller needs no check of its own
// before asking.
CYjError SingleInstancer_FS::GetSfileContainerIndexSize(unsigned long long& size) {
    return IndexSize(m_fdSFileIdx, size);
}
