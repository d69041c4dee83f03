#pragma once
// The media file system of the deduplicated store. A chunk is a folder below the volume
// folder holding its metadata file with the metadata index, and a series of SFile
// containers with their index. Metadata and SFile bytes go through two guarded write
// caches that reach the files in whole write blocks; full SFiles are flushed on the
// platform's flusher thread while the stream goes on writing, and a checkpoint waits for
// every one of them before the data mover commits to its database.
//
// The order of the virtual operations is an interface: the base's order, then seven of
// the store's own.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "MediaFileSystem/SingleInstancerVolumes.h"
#include "MediaFileSystem/cargohostFS.h"
#include "common/ExpMovingAverage.h"
#include "platform/counters/StopWatch.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/FileFlusher.h"
#include "platform/fs/FileInterface.h"
#include "platform/server/MediaManagerMsgs.h"

class CFSInterface;
class CFileInterface;
class CBufferedFileReader;
class CHybridVolumesIndexFile;
class CSFileCompactionMap;
class EvDebug;
class ZQBaseRemoteFile;
struct IoSlot;
struct SCmpctChnkLockCtx;
struct _JobPerfCounterCollection;

class SingleInstancer_FS : public media_fsTapeCat {
public:
    // Cache modes of the write path; WriteCacheBuffersToFile takes a mask of the first two.
    static constexpr int kModeData = 1;
    static constexpr int kModeMetaData = 2;
    static constexpr int kModeNonSI = 3;

    static constexpr uint64_t kCacheGuard = 0xABABABABABABABABull;
    static constexpr uint32_t kDefaultWriteBlockSize = 524288;
    static constexpr uint32_t kMinWriteBlockSize = 65536;
    static constexpr uint32_t kDefaultCacheSizeKB = 1024;
    static constexpr uint32_t kMaxCacheSizeKB = 1048576;
    static constexpr uint64_t kDefaultSpaceCheckInterval = 26214400;
    static constexpr uint32_t kMetaDataReaderBuffer = 262144;
    static constexpr uint32_t kDefaultMaxDelayedFlushQueueSize = 4;

    static constexpr uint64_t kDefaultMaxSFileSize = 67108864;
    static constexpr uint64_t kScaleOutMaxSFileSize = 536870912;
    static constexpr uint64_t kDefaultMaxSFileItems = 100;
    static constexpr uint64_t kManyItemsMaxSFileItems = 256;
    static constexpr uint64_t kScaleOutMaxSFileItems = 8192;
    // Mount-path attribute that raises the SFile item limit.
    static constexpr uint32_t kAttrManySFileItems = 0x80;
    // Mount-path attribute of a mount path that may hold hybrid volumes.
    static constexpr uint32_t kAttrHybridVolumes = sifs::kAttrHybridVolumes;

    static constexpr int kJobPerfCounterId = 6014;
    static constexpr int kFileMode = 0777;

    // Open-flag sets of the store's files, declared once.
    static constexpr int kOpenNewFile = CFileInterface::kOpenSetCreateWrite;
    static constexpr int kOpenNewChunkFile = CFileInterface::kOpenSetCreateNewWrite;
    static constexpr int kOpenAppendFile = CFileInterface::kOpenWriteOnly | CFileInterface::kOpenLargeFile;
    static constexpr int kOpenNewSFile = CFileInterface::kOpenWriteOnly | CFileInterface::kOpenCreate |
                                         CFileInterface::kOpenExclusive | CFileInterface::kOpenLargeFile;

    // A closed SFile on its way through the flusher; bKeepOpen marks a checkpoint of the
    // current SFile, which stays open.
    struct SFlushReq : public CFileFlusher::SRequest {
        bool bKeepOpen = false;
    };

    explicit SingleInstancer_FS(_JobContext* jobContext);
    SingleInstancer_FS(_JobContext* jobContext, CFSInitParams params, bool zqSIDevice, int cloudDeviceType);

    // ---- virtual operations, in the base's order ----
    long ConvertAndSetLastMMError(CYjError error) override;
    ~SingleInstancer_FS() override;
    int InitSpecific() override;
    int CreateSpecific(MediaFSArchiveFileId_t const* id) override;
    int OpenSpecific(MediaFSArchiveFileId_t const* id) override;
    int CloseSpecific(long markType) override;
    long WriteToMedia(char const* buffer, long length, int* full) override;
    long ReadFromMedia(char* buffer, long length) override;
    long GetMarkType() const override { return 0; }
    int UpdateNumPhysicalBytes(long long writeSeconds) override;
    int getFreeSpaceFromMedia(unsigned long long* freeBytes) override;
    long long GetRemainingSpace() override;
    int InitCatalogOperationOnMedia(int runNumber) override;
    int SetSeekOffset(long long offset) override;
    int WriteToDataFile(char const* buffer, long length, int* full) override;
    int WriteToMetaData(char const* buffer, long length, int* full) override;
    int StartDataFile(unsigned long long afOffset, unsigned long long metaOffset, unsigned int number) override;
    int EndDataFile() override;
    int getSingleInstanceID(char* buffer, int length) override;
    int OpenDataFile(char* name) override;
    long ReadFromDataFile(char* buffer, long length) override;
    long ReadFromMetaData(char* buffer, long length) override;
    int GetMetaDataSeekOffset(long long a, long long b, long long& out) override;
    int GetTesmarVersionFromChunkMapTrailer(long long chunkId, std::string& version) override;
    int CheckAndRecallVolumeFromTape(std::string path, unsigned long long chunkId, unsigned int volId, int domainId,
                                     unsigned int mountPathId, unsigned int& recallMountPathId, unsigned int& second,
                                     void* context, bool flag) override;
    int ReleaseSiloVolResourceLock(unsigned int volId, bool a, bool b) override;

    // ---- the store's own virtual operations, in their fixed order ----
    virtual long long GetMetaDataFileOffset();
    virtual int SetMetaDataFileOffset(unsigned long long offset);
    virtual int SetDataFileOffset(unsigned long long offset);
    virtual int StartDataFile2(unsigned int engineId, unsigned int& sfileNumber, unsigned long long& offset);
    virtual int OpenDataFile2(char const* path, unsigned long long objectOffset);
    virtual int ReadFromNonSIFile(char* buffer, long length);
    virtual int SetSeekOffset2(unsigned long long metaOffset, unsigned long long nonSIFileOffset);

    // ---- configuration, counters, accessors ----
    bool InitFileInterfaceCache();
    int InitializePerfCounter();
    void UpdatePerfCounters(_JobPerfCounterCollection* counters, unsigned int counterIndex);
    void LogStats();
    CFSInitParams GetFileInitParams() const { return m_FileInitParams; }
    unsigned long long getTotalBytesWritten() const { return m_ullBytesToWrite; }
    unsigned long long GetChunkId() const { return m_ullChunkId; }
    void SetChunkDirName(std::string const& dir) { m_strChunkDir = dir; }
    void AttachUserToken(void* token) { m_LoggedOnUser.Attach(token); }
    void DetachUserToken() { m_LoggedOnUser.Detach(); }
    void* GetUserToken() const { return m_LoggedOnUser.GetToken(); }
    bool IsSiloRetrievalFailure() const { return m_bSiloRetrievalFailure; }
    bool NFileContainerExists() const { return m_bNonSIFileExists; }
    bool ChunkMetaDataIndexExists() const { return m_MDIdxState > 0; }
    std::string GetDataFileName() const { return m_strDataFile; }
    std::string GetChunkDirName() const { return m_strChunkDir; }
    std::string GetMetaDataFileName() const { return m_strMetaDataFile; }

    // ---- aligned write cache ----
    int SetBufferedWriteCache(unsigned int cacheSizeKB);
    int WriteToFile(int mode, char const* buffer, long length, int* full);
    int WriteToCache(int mode, char const* buffer, long length);
    int WriteCacheBuffersToFile(int cacheMask, bool writeAll);
    int WriteToFileInternal(int mode, unsigned char* cache, long length, bool writeAll);
private:
    // The steps of WriteToFileInternal.
    struct CacheWriteOut;
    bool WriteCachePiece(CacheWriteOut& out, uint32_t n, char const* shortFormat);
    bool WriteCachePieces(CacheWriteOut& out, unsigned char* cache, unsigned long long offset, bool writeAll);
    bool CacheGuardsHold(bool data, unsigned char* cache, CYjError& error);
    void LogWriteSpeed(uint32_t written);
    int FailWriteOut(bool data, bool failed, CacheWriteOut const& out);
public:
    int GrowFileIfNecessary(int mode, unsigned long long offset, long length);
    long long GetFileOffset(int mode);
    int SetFileOffset(int mode, unsigned long long offset);
    void diskMarkFull(unsigned int mmError);

    // ---- chunk create, SFile rotation, flushes ----
    CYjError InitializeExistingChunkForWriting();
    CYjError OpenCurSFile(bool exists);
    int FinalizeChunkForBackup(CFileInterface* file, bool isSFile, unsigned long long size);
    int GetSFileNumber() const { return m_iSFileNumber; }
    unsigned int GetLastObjectNumber() const;
    int FlushDataFile();
    int FlushMetaDataFile();
    int WaitAndProcessSfileFlush(unsigned int waitTime);
    void FlushOneDelayedSfileAsync();
    SFlushReq* AllocFlushReq();
    void FreeFlushReq(SFlushReq* request);

    // ---- index entries ----
    int AddChunkMetaDataIndexEntry(SChunkMetaDataIndexEntry& entry);
    int AddSfileContainerIndexEntry(SSfileContainerIndexEntry& entry);
    CYjError GetChunkMetadataIndexSize(unsigned long long& size);
    CYjError GetSfileContainerIndexSize(unsigned long long& size);

    // ---- names and existence tests (1 present, 0 absent, -1 undetermined) ----
    static std::string GetVolumeDirName(uint32_t volumeId) { return sifs::GetVolumeDirName(volumeId); }
    static std::string GetChunkDirName(uint64_t chunkId) { return sifs::GetChunkDirName(chunkId); }
    static std::string GetChunkMetadataName(uint64_t chunkId) { return sifs::GetChunkMetadataName(chunkId); }
    static std::string GetChunkMapTrailerName(uint64_t chunkId) { return sifs::GetChunkMapTrailerName(chunkId); }
    static std::string GetSFileContainerName(uint32_t number) { return sifs::GetSFileContainerName(number); }
    static std::string GetSIFileName(uint64_t afOffset, uint64_t metaOffset, int32_t objectNumber,
                                     uint64_t objectOffset, bool deduplicated) {
        return sifs::GetSIFileName(afOffset, metaOffset, objectNumber, objectOffset, deduplicated);
    }
    static int DoesVolFolderExist(std::string mountPath, uint32_t volumeId) {
        return sifs::DoesVolFolderExist(std::move(mountPath), volumeId);
    }
    static int DoesChunkFolderExist(std::string mountPath, uint32_t volumeId, uint64_t chunkId) {
        return sifs::DoesChunkFolderExist(std::move(mountPath), volumeId, chunkId);
    }
    static int DoesChunkMetadataExist(std::string mountPath, uint32_t volumeId, uint64_t chunkId) {
        return sifs::DoesChunkMetadataExist(std::move(mountPath), volumeId, chunkId);
    }
    static int DoesPrimaryFileExist(std::string mountPath, uint32_t volumeId, uint64_t chunkId, uint64_t afOffset,
                                    uint64_t metaOffset, int32_t objectNumber, uint64_t objectOffset) {
        return sifs::DoesPrimaryFileExist(std::move(mountPath), volumeId, chunkId, afOffset, metaOffset,
                                          objectNumber, objectOffset);
    }

    // ---- mount paths, volume size ----
    bool AddMPInfoToList(SMountInfo& info);
    int updateVolumeSize();
    static CYjError GetSizeOfVolumeDirectory(CFSInterface* fs, char const* folder, long long* size);

    // ---- tape-backed and hybrid volumes ----
    static bool CanMPHaveHybridVolumes(uint32_t attributes);
    static int32_t FindCacheMountPath(uint64_t volumeId, uint32_t storeId, CHybridVolumesIndexFile* index,
                                      uint32_t attributes, EvDebug* log, bool* indexOpened, bool openOption);
    int RecallVolumeFromTape(std::string path, unsigned long long chunkId, unsigned int volId, int domainId,
                             unsigned int mountPathId, bool flag);
    bool IsTapeSI() const { return m_iSiloVolumeId > 0; }
    bool QuerySILOVolumeInfoFromAH(uint32_t volumeId, int domainId, uint32_t mountPathId);

    // ---- compaction lock, recovery of interrupted compaction, the compactor's switches ----
    // Which leftovers a recovery looks for on disk paths.
    enum ECompactFileType : int32_t {
        kCompactFileBoth = 0,    // the second protocol, then the first when no ".compact2" was seen
        kCompactFileFirst = 1,   // ".compact" and ".temp"
        kCompactFileSecond = 2,  // ".compact2"
    };
    static constexpr char const* kCompactSuffix = ".compact";
    static constexpr char const* kTempSuffix = ".temp";
    static constexpr char const* kCompact2Suffix = ".compact2";
    static constexpr char const* kCheckpointSuffix = ".compact2.checkpoint";
    static constexpr int kDefaultCompactFileRetryCount = 30;
    static constexpr unsigned kCompactFileRetryMs = 2000;
    static constexpr unsigned kVanishedLeftoverRetryMs = 1000;
    // The rename-mode cache is emptied when it grows past this many mount paths.
    static constexpr size_t kMaxRenameModeEntries = 128;

    static CYjError LockChunkForCompaction(SCmpctChnkLockCtx* ctx, EvDebug* debug, bool sfileIndex);
    static CYjError RecoverCompactableFileByParams(CFSInitParams& params, char const* path, ECompactFileType type,
                                                   EvDebug* debug, bool noLock);
    static CYjError RecoverCompactableFileByInterface(CFSInterface* fs, char const* path, ECompactFileType type,
                                                      EvDebug* debug, bool noLock);
    // The driver with its attempt count given rather than read once from the registry.
    static CYjError RecoverCompactableFileWithRetries(CFSInterface* fs, char const* path, ECompactFileType type,
                                                      EvDebug* debug, bool noLock, int retryCount);
    static CYjError RecoverCompactableFileEx(CFSInterface* fs, char const* path, EvDebug* debug, bool noLock);
    static CYjError RecoverCompactableFileEx2(CFSInterface* fs, char const* path, EvDebug* debug, bool noLock,
                                              bool& compact2Seen);
    static CYjError RecoverCompactableFileByInterfaceCloud(CFSInterface* fs, char const* path, EvDebug* debug);
    static CYjError ShouldRecoverCompactableFile(CFSInterface* fs, char const* path, EvDebug* debug,
                                                 bool& compactPresent, bool& tempPresent);
    static CYjError RenameCompactableFile(std::string& from, std::string& to, CFSInterface* fs, EvDebug* debug);
    static CYjError SwitchCompactableFile(CFSInitParams const& params, char const* path, EvDebug* debug);
    static CYjError SwitchCompactableFileCloud(CFSInitParams const& params, char const* path, EvDebug* debug);
    // A remote-file object for cloud parameters, owned by the caller; null when none can be made.
    static ZQBaseRemoteFile* GetZQRemoteFile(CFSInitParams const& params);
    // True for a hard-linked SFile on scale-out storage. A failed lstat other than ENOENT
    // answers false and leaves its error in *statError: a passing fault of the storage
    // must not be taken for damage of the chunk.
    static bool IsSfileHardLink(std::string& path, CYjError* statError = nullptr);
    // The same for the scale-out storage below the given prefix (compared without regard
    // to case over the prefix's length).
    static bool IsSfileHardLinkBelow(std::string const& path, char const* scaleOutPrefix, CYjError* statError);
    static int GetPermissionsResetFlag(EvDebug* debug);
    static CYjError AttemptPermissionsReset(CFSInterface* fs, char const* path, EvDebug* debug, bool flag,
                                            bool& resetDone);
    static int SetFilePermissionsForEveryone(char const* path, bool flag, EvDebug* debug);
    static int SetFolderPermissionsForEveryone(char const* path, EvDebug* debug);

    // ---- read side: chunk open, reads and seeks, index searches and walks, cloud sizes ----
    long ReadFromFile(int mode, char* buffer, long length);
    long long GetMetaDataFileSize();
    int GetChunkMetaDataIndexFileVersion() const { return m_iChunkMDIdxVersion; }
    int SearchChunkMetaDataIndex(unsigned long long offset, SChunkMetaDataIndexEntry& entry);
    int SearchChunkMetaDataIndex90(unsigned long long offset, SChunkMetaDataIndexEntry90& entry);
    int SearchNextChunkMetaDataIndex(unsigned long long offset, SChunkMetaDataIndexEntry& entry);
    int SearchNextChunkMetaDataIndex90(unsigned long long offset, SChunkMetaDataIndexEntry90& entry);
    int GetNextFileHdrOffset(unsigned long long offset, bool& found, ChunkMetaDataIndexEntry& entry);
    int TryOpeningSFileContainerIndex();
    int GetFirstSfileContainerIndexEntry(int64_t* position, SSfileContainerIndexEntry& entry);
    int GetNextSfileContainerIndexEntry(int64_t* position, SSfileContainerIndexEntry& entry);
    int GetSfileSizesCloud(std::map<int32_t, unsigned long long>& sizes);
    ZQBaseRemoteFile* GetNewZQRemoteFile();
    static CYjError GetCompactionMap(CFileInterface* file, CSFileCompactionMap& map);
    static CYjError GetCompactionMapBySlot(IoSlot* slot, CSFileCompactionMap& map, int& requiredSize);
    static CYjError GetCompactedOffset(CFileInterface* file, unsigned long logical, bool prunerMode,
                                       unsigned long& physical);
    static CYjError GetCompactedOffset(CFileInterface* file, unsigned long logical, unsigned long& physical);
    // Return codes of GetSfileSizesCloud of its own.
    static constexpr int kSizesNotCloud = 103;
    static constexpr int kSizesNoRemoteFile = 105;
    static constexpr int kDefaultSfileIdxOpenAttempts = 2;
    static constexpr unsigned kSfileIdxReopenDelayMs = 5000;

protected:
    // -1 when the last error blames the chunk (bad-chunk decision on the path), else -2.
    int ClassifyByPath(std::string const& path);
    void CountRead(long length);
    // Runs body impersonated as the logged-on user. An exception before the impersonation
    // is in place: 751, "User impersonation failure", the result `early`; after it: the
    // converted errno, "Impersonation failure", and the bad-chunk decision on `path` with
    // the system's text kept as the error string (with no path: -1, the text dropped).
    template <class Body>
    int ImpersonatedRead(char const* where, std::string const* path, int early, Body&& body);
    // A failed step on a file of the chunk after its log line: the error kept and shown
    // with `shown`, then the bad-chunk decision on `path`.
    int ShownFailure(CYjError const& error, char const* shown, std::string const& path);
    // Reads and checks the header of a data file just opened: 0, or the failure's code.
    int CheckDataFileHeader(char const* tag, CFileInterface* file, std::string const& path, char const (&magic)[8],
                            char const* readShown, char const* kind);
    // One look-up in the chunk metadata index of either layout (the entry at the offset,
    // or the next one): 0, the miss's code, or the failure's code. With `classify` a
    // failure is the index file's bad-chunk decision, else -1.
    template <class Index, class Entry>
    int SearchChunkIndex(char const* tag, Index& index, bool rebuildPath, bool classify, bool next,
                         unsigned long long offset, Entry& entry);
    int OpenUnderImpersonation(MediaFSArchiveFileId_t const* id);
    int ProbeChunkMetaDataIndex(char const* tag);
    int OpenNonSIFile(char const* tag);
    // Opens the chunk metadata index of either layout for reading on first use: 0, or the
    // failure's code after the last error was set (-1, or the bad-chunk decision).
    template <class Index>
    int OpenChunkIndexForRead(Index& index, char const* tag, bool rebuildPath, bool classify);
    // "AuxcopySfileIdxOpenAttemps", read once per process; -1 until then.
    static std::atomic<int> s_nSfileIdxOpenAttempts;

protected:
    using SFileIndex = CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;
    using ChunkMDIndex = CIndexFile<SChunkMetaDataIndexEntry, g_szChunkIndexHdrMagic>;
    using ChunkMDIndex90 = CIndexFile<SChunkMetaDataIndexEntry90, g_szChunkIndexHdrMagic>;

    void _Init();
    // Runs body as the logged-on user. A platform exception before the impersonation is in
    // place gives 751 ("User impersonation failure"); one after it the exception's errno
    // ("Impersonation failure"); both are displayed and give -1.
    template <class Body>
    int Impersonated(char const* where, Body&& body);
    // Resets a cache to empty: nothing held, position at its start.
    void EmptyCache(int mode);
    void FreeCaches();
    bool IsCloudStore() const { return m_nCloudDeviceType != 0; }
    int CreateUnderImpersonation(MediaFSArchiveFileId_t const* id);
private:
    // The steps of CreateUnderImpersonation.
    int PathOfArchiveFile(MediaFSArchiveFileId_t const* id, sifs::SChunkPaths const& paths, std::string& path);
    // False, with the volume marked full, when free space is at the low-water mark.
    bool RoomForChunk(std::string const& base);
    int CheckChunkDirectory(MediaFSArchiveFileId_t const* id, bool marlox, std::string const& path);
    int CreateChunkDirectory(MediaFSArchiveFileId_t const* id, sifs::SChunkPaths const& paths);
    int CreateMetaDataFile(MediaFSArchiveFileId_t const* id, bool chunk, bool dedupChunk, std::string const& path);
    int PrepareDedupChunk(MediaFSArchiveFileId_t const* id);
protected:
    int StartDataFile2UnderImpersonation(unsigned int engineId, unsigned int& sfileNumber, unsigned long long& offset);
private:
    // Its steps: the next SFile created; the SFile container index checked or created.
    int CreateNextSFile(char const* tag);
    int CheckOrCreateSFileIndex(unsigned int engineId, char const* tag);
protected:
    int CloseUnderImpersonation(bool& failed);
    void SettleSFileLimits();
    // Makes the names created in the chunk's folders since the last checkpoint durable.
    int SyncChunkFolders();
    // -1, logged, when a flush of this chunk failed earlier; else 0.
    int RefuseCheckpointAfterFlushFailure(char const* tag);
    int ResumeMetaDataFileAt(unsigned long long offset);
    void RecordCloseError(CYjError const& error, bool& failed);

    bool m_bFileIfCacheReady = false;
    unsigned long long m_ullMaxSFileItems = 0;
    unsigned long long m_ullMaxSFileSize = 0;
    uint32_t m_uCurSFileItems = 0;
    unsigned long long m_ullDataFileOffset = 0;
    int32_t m_iSFileNumber = 0;
    std::string m_strDataFile;
    CFSInterface* m_pFSInterface = nullptr;
    CFileFlusher* m_pFileFlusher = nullptr;
    CAverageCounter m_FlushWaitTime;
    std::list<SFlushReq*> m_FreeFlushReqsQ;
    std::list<SFlushReq*> m_BusyFlushReqsQ;
    uint32_t m_MaxDelayedSfileFlushQSize = 0;
    std::list<SFlushReq*> m_DelayedFlushReqsQ;
    std::list<CFileInterface*> m_lstDataFileCache;
    CFileInterface* m_pFdDataFile = nullptr;
    std::string m_strSFileIdxFile;
    SFileIndex m_fdSFileIdx;
    std::string m_strNonSIFile;
    CFileInterface* m_pFdNonSIFile = nullptr;
    bool m_bNonSIFileExists = false;
    std::string m_strMetaDataFile;
    CFileInterface* m_pFdMetaDataFile = nullptr;
    CBufferedFileReader* m_pMetaDataReader = nullptr;
    std::string m_strMetaDataIdxFile;
    ChunkMDIndex m_fdChunkMDIdx;
    ChunkMDIndex90 m_fdChunkMDIdx90;
    int32_t m_MDIdxState = -1;
    CFSInitParams m_FileInitParams;
    int32_t m_iChunkMDIdxVersion = -1;
    std::string m_strChunkDir;
    std::string m_strDataFileName;
    unsigned long long m_ullChunkId = 0;
    bool m_bZQSIDevice = false;
    bool m_bNewZQSIFormat = true;
    FILE* m_fpChunkCollectFile = nullptr;
    std::string m_strLastCreatedFile;
    unsigned long long m_ullMinFreeSpaceMB = 0;
    bool m_bDiskFull = false;
    unsigned long long m_ullBytesSinceSpaceCheck = 0;
    unsigned long long m_ullSpaceCheckInterval = kDefaultSpaceCheckInterval;
    int32_t m_iSiloVolumeId = -1;
    MMGetSiloVolInfoResp m_SiloVolInfo;
    std::string m_strVolumeDir;
    void* m_pVolumeDirToken = nullptr;
    bool m_bPerfLogEnabled = true;
    CStopWatch m_swWrite;
    CExpMovingAverage m_SFileWriteSpeed{100};
    time_t m_tLastStatsLog = 0;
    bool m_bSiloRetrievalFailure = false;
    bool m_bDoIncrChunk = false;
    unsigned char* m_pMetaDataCache = nullptr;
    unsigned char* m_pMetaDataCachePos = nullptr;
    unsigned char* m_pDataCache = nullptr;
    unsigned char* m_pDataCachePos = nullptr;
    uint32_t m_uCacheSize = 0;
    uint32_t m_uMetaDataCacheFree = 0;
    uint32_t m_uDataCacheFree = 0;
    int32_t m_uWriteBlockSize = static_cast<int32_t>(kDefaultWriteBlockSize);
    unsigned long long m_ullMetaDataFileOffset = 0;
    unsigned long long m_ullBytesToWrite = 0;
    bool m_bHotTier = false;

    // Failures the store remembers per chunk: a file whose write-out failed part way holds
    // bytes the cache no longer describes, so it takes no further write, flush or clean
    // close until the next chunk; an SFile index that refused this chunk refuses every
    // later slot.
    bool m_bDataFileFailed = false;
    bool m_bMetaDataFileFailed = false;
    bool m_bSFileIdxFailed = false;
    // A flush of the chunk failed. The system reports a failed fsync once and may have
    // dropped the pages, so a later flush that succeeds proves nothing: every later
    // checkpoint and the close fail until the next chunk.
    bool m_bFlushFailed = false;
    // The file-interface cache was built for writing (N interfaces and requests, the
    // flusher), not only for reading.
    bool m_bFileIfCacheForWrite = false;
    // Names created in the chunk folder, or the chunk folder in the volume folder, that no
    // folder sync has yet made durable.
    bool m_bChunkDirDirty = false;
    bool m_bVolumeDirDirty = false;
    // The chunk being written was created here, not reopened to append to it.
    bool m_bNewDedupChunk = false;

private:
    // Steps of CloseUnderImpersonation; a failure is logged and recorded in `failed`.
    // Finalizes and closes the metadata file, its index files and its reader.
    void CloseMetaDataFiles(char const* tag, bool& failed);
    // Removes a new chunk the close leaves without data or stored block, as nothing will
    // name it; true when it is gone.
    bool RemoveChunkWithoutData(char const* tag);
    // Cancels the busy flush requests and gives every request's file back to the cache.
    void TakeBackFlushRequests(char const* tag);
    // Finalizes and closes the SFile; one a write left without entries goes.
    void CloseDataFile(char const* tag, bool& failed);
    // Closes the SFile index as the logged-on user; one a write left without entries goes.
    void CloseSFileIndex(char const* tag, bool& failed);
    // Adds the chunk's cloud transfers to the volume's and starts their counts again.
    void AccountCloudTransfers();
};
