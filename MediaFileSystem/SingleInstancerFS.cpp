// The store object: construction, configuration, counters, free space, the space answers
// of the base and the hooks this store answers without work.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "MediaFileSystem/ChunkCollectFile.h"
#include "MediaFileSystem/SingleInstancerFSImpersonation.h"
#include "MediaFileSystem/VolumeDirectorySize.h"
#include "common/BufferedFileReader.h"
#include "common/DmErrorCodes.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/ZQJobPerfManager.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQMediaManager.h"

// ---------------------------------------------------------------------------------------
// Life cycle

SingleInstancer_FS::SingleInstancer_FS(_JobContext* jobContext)
    : media_fsTapeCat(jobContext), m_fdSFileIdx(nullptr, nullptr), m_fdChunkMDIdx(nullptr, nullptr),
      m_fdChunkMDIdx90(nullptr, nullptr) {
    // This constructor makes no file-system interface, no reader and no logon. With the interface
    // still null, getFreeSpaceFromMedia answers with kNoInterface.
    _Init();
}

SingleInstancer_FS::SingleInstancer_FS(_JobContext* jobContext, CFSInitParams params, bool zqSIDevice,
                                       int cloudDeviceType)
    : media_fsTapeCat(jobContext), m_fdSFileIdx(nullptr, &params), m_fdChunkMDIdx(nullptr, &params),
      m_fdChunkMDIdx90(nullptr, &params) {
    // Must come before the assignments below: it sets the same fields to their defaults and would
    // wipe the interfaces and flags stored here.
    _Init();
    m_bZQSIDevice = zqSIDevice;
    m_nCloudDeviceType = cloudDeviceType;
    // Only device type 0 logs on with the user name and password of the parameters. For other
    // types the user is left as it was constructed.
    if (cloudDeviceType == 0) {
        m_LoggedOnUser.Init(params.User.sUserName.c_str(), params.User.sPassword.c_str(), true);
    }
    m_pFSInterface = CFSInterface::GetFSInterfaceInstance(params);
    m_pFdNonSIFile = CFileInterface::GetFileInterfaceInstance(params);
    m_pMetaDataReader = new CBufferedFileReader(&params);
    m_pMetaDataReader->Init(kMetaDataReaderBuffer);
    // Kept because InitFileInterfaceCache makes the SFile and metadata interfaces later, from this
    // copy.
    m_FileInitParams = params;
    m_ullBytesToWrite = 0;
}

// Sets pointers to null without freeing what they held, so it is fit only for a constructor. On a
// store in use it would leak the caches, interfaces and requests.
void SingleInstancer_FS::_Init() {
    m_bZQSIDevice = false;
    m_nCloudDeviceType = 0;
    m_bSiloRetrievalFailure = false;
    m_strDataFile.clear();
    m_strChunkDir.clear();
    m_tLastStatsLog = static_cast<time_t>(ZqTime::WallSeconds());
    m_bPerfLogEnabled = true;
    m_pVolumeDirToken = nullptr;
    m_bNonSIFileExists = false;
    m_bNewZQSIFormat = true;
    m_iSFileNumber = 0;
    m_ullMaxSFileItems = 0;
    m_ullMaxSFileSize = 0;
    m_uCurSFileItems = 0;
    m_iSiloVolumeId = -1;
    // ChunkMetaDataIndexExists answers true only above 0, so -1 reads as no index.
    m_MDIdxState = -1;
    m_iChunkMDIdxVersion = -1;
    m_pFdDataFile = nullptr;
    m_pFdMetaDataFile = nullptr;
    m_pMetaDataReader = nullptr;
    m_pFdNonSIFile = nullptr;
    m_pFSInterface = nullptr;
    m_pFileFlusher = nullptr;
    m_bFileIfCacheReady = false;
    m_MaxDelayedSfileFlushQSize = 0;
    m_ullDataFileOffset = 0;
    m_pMetaDataCache = m_pMetaDataCachePos = m_pDataCache = m_pDataCachePos = nullptr;
    m_uCacheSize = 0;
    m_ullMetaDataFileOffset = 0;
    m_uWriteBlockSize = static_cast<int32_t>(kDefaultWriteBlockSize);
    m_bDoIncrChunk = false;
    // Reads the configuration, so it can turn off the performance log that was switched on above.
    InitializePerfCounter();
    m_ullBytesToWrite = 0;
    m_ullChunkId = 0;
    m_bHotTier = false;
    m_fpChunkCollectFile = nullptr;
}

// The order of the teardown matters. The close still works with the interfaces, caches, requests
// and flusher, so these go only after it, and the statistics are logged once it can add no more
// bytes. Virtual calls made here reach this class's versions, not those of a derived class.
SingleInstancer_FS::~SingleInstancer_FS() {
    ReleaseSiloVolResourceLock(0, false, true);
    CloseSpecific(-1);
    {
        // The block ends the lock at once, so that it is not held during the rest of the teardown.
        ZqCriticalSectionLock lock(&m_csMountPathCache);
        m_MountPathCache.clear();
    }
    // The flusher came from CFileFlusher::Get, so it is handed back with Release and not deleted.
    if (m_pFileFlusher) CFileFlusher::Release(m_pFileFlusher);
    m_pFileFlusher = nullptr;
    FreeCaches();
    chunkcollect::Close(m_fpChunkCollectFile);
    delete[] m_SiloVolInfo.pVolumes;
    m_SiloVolInfo.pVolumes = nullptr;
    LogStats();
    // The close above has brought every SFile interface back and left the queues empty.
    for (auto* r : m_FreeFlushReqsQ) delete r;
    for (auto* r : m_DelayedFlushReqsQ) delete r;
    for (auto* r : m_BusyFlushReqsQ) delete r;
    // InitFileInterfaceCache points m_pFdDataFile at an entry of this list. Deleting that pointer
    // as well would free the interface twice.
    for (auto* f : m_lstDataFileCache) delete f;
    delete m_pFdMetaDataFile;
    delete m_pFdNonSIFile;
    delete m_pMetaDataReader;
    delete m_pFSInterface;
}

long SingleInstancer_FS::ConvertAndSetLastMMError(CYjError error) {
    return media_fsTapeCat::ConvertAndSetLastMMError(error);
}

// ---------------------------------------------------------------------------------------
// Configuration

int SingleInstancer_FS::InitializePerfCounter() {
    // The log stays on unless the setting is present and exactly 0; a missing setting or another
    // number leaves it on.
    m_bPerfLogEnabled = true;
    unsigned long value = 0;
    if (CargohostNumber("SIFilePerfLogEnabled", value) && value == 0) {
        Log(1, "Disabling SI-File I/O performance log...");
        m_bPerfLogEnabled = false;
    }
    if (m_bPerfLogEnabled) m_SFileWriteSpeed.SetConfig(1000, "SI-FS Write Speed");
    return 0;
}

// Prepares the space accounting. In data mover mode 1 it also measures free space, reads the
// tuning settings and builds the write cache, and a cache that cannot be built is the one failure
// reported, as -1. Failing to measure free space does not stop the set-up.
int SingleInstancer_FS::InitSpecific() {
    m_bDiskFull = false;
    m_ullBytesSinceSpaceCheck = 0;
    m_ullBytesToWrite = 0;
    unsigned long long freeBytes = 0;
    if (m_nDataMoverMode == 1) {
        // The result can be ignored because a failure leaves freeBytes at 0, which is tested
        // further down.
        getFreeSpaceFromMedia(&freeBytes);
        unsigned long value = 0;
        unsigned int cacheKB = kDefaultCacheSizeKB;
        // The value is judged as a signed 32-bit number, so 0 and values such as 0xFFFFFFFF, which
        // reads as -1, keep the default of 1024 KB. The two settings below follow the same rule.
        if (CargohostNumber("nSIFSCacheSizeKB", value) && static_cast<int32_t>(value) >= 1) {
            cacheKB = static_cast<unsigned int>(static_cast<int32_t>(value));
        }
        value = 0;
        if (CargohostNumber("bSIFSDoIncrChunk", value) && static_cast<int32_t>(value) >= 1) m_bDoIncrChunk = true;
        value = 0;
        if (CargohostNumber("nSIFSWriteBlockSizeKB", value) && static_cast<int32_t>(value) >= 1) {
            // From KB to bytes: a setting of 512 gives 524288, the same as the default.
            m_uWriteBlockSize = static_cast<int32_t>(static_cast<uint32_t>(value) * 1024u);
        }
        if (SetBufferedWriteCache(cacheKB) != 0) return -1;
        m_ullSpaceCheckInterval = kDefaultSpaceCheckInterval;
        value = 0;
        // The upper bound keeps the multiplication within 64 bits, as 2^44 MB would be 2^64 bytes.
        // The setting can only lengthen the interval: the default is 25 MB, so 25 or less changes
        // nothing, while 26 gives 27262976.
        if (CargohostNumber("nSpaceCheckLimitMB", value) && value < (1ul << 44) &&
            static_cast<unsigned long long>(value) * kMB > kDefaultSpaceCheckInterval) {
            m_ullSpaceCheckInterval = static_cast<unsigned long long>(value) * kMB;
            Log(1, "DiskSpaceCheckLimit Set to %llu", m_ullSpaceCheckInterval);
        }
    }
    // Zero also stands for a failed or skipped measurement, so an earlier m_nFreeKB is then kept.
    if (freeBytes != 0) m_nFreeKB = static_cast<long long>(freeBytes / 1024);
    // GetRemainingSpace uses 0 KB as its mark for a full disk. The floor of 1 keeps an unmeasured
    // disk, or one with less than 1024 bytes free, from starting out with that mark.
    if (m_nFreeKB < 1) m_nFreeKB = 1;
    if (m_nMediaOpType != DM_USER_APPLN_DR_READER) {
        ZQMMMediaInfoForDM const* info = m_pReserveMount ? m_pReserveMount->getMediaInfoForDM() : nullptr;
        if (info) {
            m_ullMinFreeSpaceMB = static_cast<unsigned long long>(static_cast<int64_t>(info->m_nMinFreeSpaceMB));
            // Widened before multiplying, since 3000 MB is already 3145728000 bytes and beyond a
            // signed 32-bit number. A result of 0 or less means no cap in GetRemainingSpace.
            m_nMaxDiskSpace = static_cast<long long>(info->m_nMaxSpaceToFillMB) * static_cast<long long>(kMB);
            Log(1,
                "The minimum space in MB that will be left on the disk [%lld]. Maximum space in MB that will be "
                "filled by tesmar on disk [%d]",
                static_cast<long long>(info->m_nMinFreeSpaceMB), info->m_nMaxSpaceToFillMB);
        }
        unsigned long value = 0;
        if (!m_bWriteMode && CargohostNumber("DoNotCheckForSIVolDBCorruption", value) && value != 0) {
            Log(1, "Do not check for SIVolumeDB Corruption errors during SILO Restores.");
        }
    }
    return 0;
}

// Can be called again at any time: a cache that already suits the mode is left alone. The ready
// flag is set only at the very end, so after a failure the next call goes on from what was already
// made.
bool SingleInstancer_FS::InitFileInterfaceCache() {
    // A cache built for reading has one interface and no flusher; a later create tops it up
    // to what writing needs, or the first rotation would find no flusher.
    if (m_bFileIfCacheReady && (m_bFileIfCacheForWrite || !m_bWriteMode)) return true;
    // A top-up happens while the store may have files open, so it adds what is lacking and leaves
    // the metadata interface, current SFile and offset alone.
    bool const topUp = m_bFileIfCacheReady;
    Log(1, "Initializing file interface cache.");
    uint32_t size = 1;
    if (m_bWriteMode) {
        unsigned long value = kDefaultMaxDelayedFlushQueueSize;
        if (!CargohostNumber("MaxDelayedFlushQueueSize", value)) value = kDefaultMaxDelayedFlushQueueSize;
        // Below 1 the store would have no interface for its first SFile.
        size = static_cast<uint32_t>(value) < 1 ? 1 : static_cast<uint32_t>(value);
        Log(1, "Max delayed flush queue size set to [%u]", size);
    }
    // A missing interface fails the build and leaves the SFile cache as it was, for the next
    // call to build again: the cache never holds a null.
    size_t const had = m_lstDataFileCache.size();
    // Removes only the interfaces added by this call. With one entry at the start and a wanted
    // size of 4, a failure on the third takes the list back to that one, which m_pFdDataFile may
    // point at.
    auto const noInterface = [&] {
        while (m_lstDataFileCache.size() > had) {
            delete m_lstDataFileCache.back();
            m_lstDataFileCache.pop_back();
        }
        Log(1, "Failed to create a file interface.");
        MediaFSSetLastError(MMErr::kNoInterface);
        return false;
    };
    // An interface left by an earlier call that failed later on is used again, not replaced, as
    // replacing it would leak it.
    if (!topUp && !m_pFdMetaDataFile) {
        m_pFdMetaDataFile = CFileInterface::GetFileInterfaceInstance(m_FileInitParams);
        if (!m_pFdMetaDataFile) return noInterface();
    }
    while (m_lstDataFileCache.size() < size) {
        CFileInterface* file = CFileInterface::GetFileInterfaceInstance(m_FileInitParams);
        if (!file) return noInterface();
        m_lstDataFileCache.push_back(file);
    }
    // As many requests as interfaces, counted on the free list alone.
    if (m_bWriteMode) {
        while (m_FreeFlushReqsQ.size() < size) m_FreeFlushReqsQ.push_back(new SFlushReq);
    }
    // Only ever raised, so a later build of smaller size does not shrink the queue limit.
    if (size > m_MaxDelayedSfileFlushQSize) m_MaxDelayedSfileFlushQSize = size;
    // Cloud stores get no flusher. When the flusher cannot be had, the interfaces and requests
    // made above stay, and the loops find them in place on the next call.
    if (m_bWriteMode && !IsCloudStore() && !m_pFileFlusher) {
        m_pFileFlusher = CFileFlusher::Get(nullptr);
        if (!m_pFileFlusher) {
            Log(1, "Failed to start the file flusher thread.");
            return false;
        }
    }
    // Only a first build chooses the current SFile and starts the metadata offset at 0; doing so
    // in a top-up would lose the position of an open chunk.
    if (!topUp) {
        m_pFdDataFile = m_lstDataFileCache.empty() ? nullptr : m_lstDataFileCache.front();
        m_ullMetaDataFileOffset = 0;
    }
    // Remembers the mode of this build, which the test at the top compares with the mode of a
    // later call.
    m_bFileIfCacheForWrite = m_bWriteMode;
    m_bFileIfCacheReady = true;
    return true;
}

// ---------------------------------------------------------------------------------------
// Counters

void SingleInstancer_FS::LogStats() {
    // With no bytes written there is no speed to report, so nothing is logged.
    if (!m_bPerfLogEnabled || m_SFileWriteSpeed.GetTotalBytes() == 0) return;
    Log(1, "stat- ID [%s] Curr Avg [%f] MB/Sec, Bytes [%llu]; Total Avg [%f] MB/Sec, Bytes [%llu], Time [%.2f] Secs",
        m_SFileWriteSpeed.GetName().c_str(), m_SFileWriteSpeed.AvgThroughputCurrSet() / 1048576.0,
        static_cast<unsigned long long>(m_SFileWriteSpeed.GetCurrBytes()),
        m_SFileWriteSpeed.AvgThroughput() / 1048576.0,
        static_cast<unsigned long long>(m_SFileWriteSpeed.GetTotalBytes()), m_SFileWriteSpeed.GetTotalTime());
}

// Fills one record from the write speed totals and hands it to the job's counters. Does nothing
// when the performance log is off.
void SingleInstancer_FS::UpdatePerfCounters(_JobPerfCounterCollection* counters, unsigned int counterIndex) {
    if (!m_bPerfLogEnabled) return;
    _JobPerfCounter record;
    // Clears the padding and the fields not set below as well, so no leftover stack bytes are
    // passed on.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    record.uCounterId = kJobPerfCounterId;
    record.uCounterIndex = counterIndex;
    time_t now = static_cast<time_t>(ZqTime::WallSeconds());
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    record.uTime = static_cast<uint32_t>(std::mktime(&utc));
    // Whole seconds; the fraction is cut off, so 12.9 is recorded as 12.
    record.uValue = static_cast<uint32_t>(static_cast<uint64_t>(m_SFileWriteSpeed.GetTotalTime()));
    record.ullBytes = m_SFileWriteSpeed.GetTotalBytes();
    // Converts the record in place, so every field has to be set before this call.
    ZQJobPerfManager::ConvertToNBO(&record);
    ZQJobPerfManager::UpdateCounter(counters, &record);
}

// ---------------------------------------------------------------------------------------
// Space

int SingleInstancer_FS::getFreeSpaceFromMedia(unsigned long long* freeBytes) {
    // Gives 0 when measured, -1 when the error blames the chunk or an exception was caught, and -2
    // for other errors. The output is zeroed first, so a caller that ignores the result sees 0 and
    // not an old value. A null pointer is allowed and drops the number.
    unsigned long long scratch = 0;
    unsigned long long& out = freeBytes ? *freeBytes : scratch;
    out = 0;
    try {
        // Lasts until the try block is left, so the handler below already runs without the
        // impersonation.
        CImpersonator impersonation(m_LoggedOnUser.GetToken());
        uint64_t total = 0;
        uint64_t available = 0;
        // A missing interface is turned into an ordinary error, so it takes the same logging and
        // classification as a failed query.
        CYjError error = m_pFSInterface ? m_pFSInterface->GetFreeSpace(m_szPath, &total, &available)
                                        : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface,
                                                               "No file-system interface");
        if (error.IsError()) {
            Log(1, "%s: Cannot get free space on path [%s], error=%s", "SingleInstancer_FS::getFreeSpaceFromMedia",
                m_szPath, error.AsString().c_str());
            // Has to come before the next line, which judges m_nLastError.
            ConvertAndSetLastMMError(error);
            return IsMarkChunkBadMMError(m_nLastError, &m_FileInitParams, m_szPath, nullptr) ? -1 : -2;
        }
        out = available;
        return 0;
    } catch (ZqException const& e) {
        Log(1, "%s: Got exception: %s", "SingleInstancer_FS::getFreeSpaceFromMedia", e.getMessage());
        return -1;
    }
}

// With a cap set, the answer is what is left of the cap, without comparing it with the free space
// of the disk. Without one, it is the free space kept in m_nFreeKB less the bytes of this chunk.
long long SingleInstancer_FS::GetRemainingSpace() {
    long long const max = m_nMaxDiskSpace;
    long long const used = m_nSpaceOccupied;
    long long const chunk = m_nPhysicalBytes;
    if (max > 0) {
        // With a cap of 1000, 600 occupied and 100 in this chunk, 300 are left. Reaching the cap
        // exactly already counts as full.
        if (used + chunk < max) {
            long long const left = max - used - chunk;
            return left < 0 ? 0 : left;
        }
        Log(1, "Current space on disk occupied by tesmar %lld , maximum disk space allocated for tesmar is %lld ", used,
            max);
        Log(1, "The current disk space occupied by tesmar is more than the allocated.. so will be marking the disk "
               "full ");
        // Makes the test below fail, so this call returns 0, and keeps the disk marked full for
        // later calls.
        m_nFreeKB = 0;
    }
    if (m_nFreeKB > 0) return m_nFreeKB * 1024 - chunk;
    return 0;
}

// Books the chunk's bytes on the volume and the drive. It returns 0 even when the measurement or
// the volume size update fails, as these figures do not decide whether the write succeeded.
int SingleInstancer_FS::UpdateNumPhysicalBytes(long long writeSeconds) {
    unsigned long long freeBytes = 0;
    bool const measured = getFreeSpaceFromMedia(&freeBytes) == 0;
    if (m_nMediaOpType == DM_USER_APPLN_DR_READER) return 0;
    if (m_bSpanning) updateVolumeSize();
    // A failed measurement is passed as -1, so that it cannot be taken for a disk with 0 bytes
    // free.
    if (m_pVolInfo) m_pVolInfo->incrNumPhysicalBytes(m_nPhysicalBytes, measured ? static_cast<int64_t>(freeBytes) : -1);
    // Chunk map trailers are left out of the drive's transfer figures unless the flag asks for
    // them.
    if ((m_nArchiveFileKind != MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER || m_bCMTDriveHistorySkipCheck) &&
        m_pDriveInfo) {
        // The shift turns bytes into whole MB, rounding down: 5767168 bytes, or 5.5 MB, count as
        // 5.
        m_pDriveInfo->updateDataTransferInfo(m_nPhysicalBytes >> 20, 0, static_cast<int32_t>(writeSeconds));
    }
    return 0;
}

int SingleInstancer_FS::updateVolumeSize() {
    try {
        CImpersonator impersonation(m_LoggedOnUser.GetToken());
        return RecordVolumeSize(m_pFSInterface, "SingleInstancer_FS::updateVolumeSize");
    } catch (ZqException const& e) {
        Log(1, "Got exception: %s", e.getMessage());
        return -1;
    }
}

// The leading colons select the free function of the same name; without them this method would
// call itself without end.
CYjError SingleInstancer_FS::GetSizeOfVolumeDirectory(CFSInterface* fs, char const* folder, long long* size) {
    return ::GetSizeOfVolumeDirectory(fs, folder, size);
}

// ---------------------------------------------------------------------------------------
// Hooks this store answers without work

int SingleInstancer_FS::CheckAndRecallVolumeFromTape(std::string, unsigned long long, unsigned int, int, unsigned int,
                                                     unsigned int&, unsigned int&, void*, bool) {
    // The answer is fixed, and the two reference parameters keep whatever the caller put in them.
    return 1;
}

int SingleInstancer_FS::RecallVolumeFromTape(std::string, unsigned long long, unsigned int, int, unsigned int, bool) {
    return 1;
}

int SingleInstancer_FS::ReleaseSiloVolResourceLock(unsigned int, bool, bool) { return 1; }

// The sifs qualifier matters here and in the next method, as the unqualified name would find the
// method itself.
bool SingleInstancer_FS::CanMPHaveHybridVolumes(uint32_t attributes) {
    return sifs::CanMPHaveHybridVolumes(attributes);
}

int32_t SingleInstancer_FS::FindCacheMountPath(uint64_t volumeId, uint32_t storeId, CHybridVolumesIndexFile* index,
                                               uint32_t attributes, EvDebug* log, bool* indexOpened, bool openOption) {
    return sifs::FindCacheMountPath(volumeId, storeId, index, attributes, log, indexOpened, openOption);
}

// Replaces the volume information held by the store, even when the query then fails. The pVolumes
// array belongs to this object and is freed with delete[], here and in the destructor, so the
// query has to supply one made with new[].
bool SingleInstancer_FS::QuerySILOVolumeInfoFromAH(uint32_t volumeId, int domainId, uint32_t mountPathId) {
    MMGetSiloVolInfoReq request;
    // Freed before the memset below, which would otherwise overwrite the only pointer to the
    // array.
    delete[] m_SiloVolInfo.pVolumes;
    m_SiloVolInfo.pVolumes = nullptr;
    std::memset(static_cast<void*>(&request), 0, sizeof request);
    std::memset(static_cast<void*>(&m_SiloVolInfo), 0, sizeof m_SiloVolInfo);
    request.uVolumeId = volumeId;
    request.iArdmeshId = domainId;
    request.uMountPathId = mountPathId;
    ZQMMIdxSIDBStoreInfo store(m_pMsgInstance);
    if (store.getSiloVolInfoReq(request, m_SiloVolInfo) != 0) {
        Log(1, "Failed to query AH to get information about volume [%d], ardmeshId [%d], mountPathId [%d] ",
            static_cast<int>(volumeId), domainId, static_cast<int>(mountPathId));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Mount paths and the catalogue pass

bool SingleInstancer_FS::AddMPInfoToList(SMountInfo& info) {
    // Held for the whole method, as the destructor takes the same lock to clear the list.
    ZqCriticalSectionLock lock(&m_csMountPathCache);
    std::string const received = convertSlashes(info.sMountPath.c_str());
    // The caller's structure is changed too: its path comes back with converted slashes and, when
    // it could be parsed, shortened to the mount path alone.
    info.sMountPath = received;
    std::string mountPath;
    uint32_t volumeId = 0;
    // When the path cannot be split into mount path and volume id, the whole converted path is
    // kept.
    if (ParseMountPathAndVolId(received, mountPath, volumeId)) {
        Log(1, "MPId %u, MP from reservemount [%s], MP adding [%s]", static_cast<unsigned>(info.iMountPathId),
            received.c_str(), mountPath.c_str());
        info.sMountPath = mountPath;
    } else {
        Log(1, "Adding MPId %u, MP [%s]", static_cast<unsigned>(info.iMountPathId), received.c_str());
    }
    // Added after the path was rewritten, so the list holds the final form. Entries are not
    // compared, so adding a mount path twice stores it twice.
    m_MountPathCache.push_back(info);
    return true;
}

int SingleInstancer_FS::InitCatalogOperationOnMedia(int runNumber) {
    // Uses the store's own collect file handle, which the destructor closes, and passes
    // sifs::IsCollectedFile as the test for file names.
    return WriteCollectFile(m_fpChunkCollectFile, m_pFSInterface, runNumber, sifs::IsCollectedFile,
                            "Failed to create and open a the chunk collect file [%s]");
}
