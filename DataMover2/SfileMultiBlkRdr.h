#pragma once
// SFile multi-block reader of the look-ahead link reader: one record per SFile that links
// of a batch point into (open inline or through an I/O manager, or failed), one cached
// block per block those links need, with the slots that hold its bytes and the count of
// links that still want it. Records that no link references wait a few batches on the
// delayed-close list so that the next batches find their open file and blocks again.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/icl/interval_set.hpp>

#include "DataMover2/LookAheadLinkReader.h"
#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/SFileCompactionMap.h"
#include "MediaFileSystem/SIFile.h"
#include "common/ExpMovingAverage.h"
#include "platform/counters/StopWatch.h"
#include "platform/fs/FSInitParams.h"
#include "platform/threads/ZqSync.h"

struct _ZqLogDef;
struct CPrimaryRecord;
struct SILinkHdr;
struct SMountInfo;
class CFileInterface;
class CSimulatedIoNonOvlMgr;
class CSimulatedIoOvlMgr;
class DataMoverSingleInstancer;
class SFileInfoCached;

// Error codes a record carries in m_iError.
enum ELookAheadError : int32_t {
    LOOK_AHEAD_ERROR_NONE = 0,
    LOOK_AHEAD_ERROR_OPENING_SFILE = 4,
    LOOK_AHEAD_ERROR_GETTING_MP_INFO = 7,
    LOOK_AHEAD_ERROR_GETTING_IO_MGR = 8,
    LOOK_AHEAD_ERROR_SFILE_NOT_FOUND = 11,
    LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP = 16,
    LOOK_AHEAD_ERROR_INVALID_SFILE_OFFSET = 17,
};

enum EIoMgrType : int32_t {
    IO_MGR_ASYNC = 1,
    IO_MGR_SIMULATED_OVL = 2,
    IO_MGR_SIMULATED_NON_OVL = 3,
};

class SSfileBlock {
public:
    explicit SSfileBlock(_ZqLogDef* logDef = nullptr) : m_pLogDef(logDef) {}
    SSfileBlock(SSfileBlock const&) = delete;
    SSfileBlock& operator=(SSfileBlock const&) = delete;

    void _Init();
    int32_t AddRefBlk() { return ++m_nRefCount; }
    int32_t ReleaseRefBlk() { return --m_nRefCount; }

    SFileInfoCached* GetSFileInfo() const { return m_pSFileInfo; }
    uint64_t GetChunkId() const;
    bool UseAIO() const;
    CSIFile& GetSIFile() const;

    uint64_t m_ullPrimaryId = 0;
    uint64_t m_ullLogicalOffset = 0;
    uint64_t m_ullPhysicalOffset = 0;
    uint32_t m_uDataSize = 0;
    // Never above kMaxBlockLen: longer blocks are refused before they are registered.
    uint32_t m_uBlockLen = 0;
    std::vector<IoSlot*> m_vecSlots;
    int32_t m_nRefCount = 0;
    SFileInfoCached* m_pSFileInfo = nullptr;
    _ZqLogDef* m_pLogDef = nullptr;
};

class SFileInfoCached {
public:
    explicit SFileInfoCached(_ZqLogDef* logDef);
    SFileInfoCached(SFileInfoCached const&) = delete;
    SFileInfoCached& operator=(SFileInfoCached const&) = delete;
    // Blocks still listed are not freed here (CSfileMultiBlkRdr::FreeSFileInfo does that).
    ~SFileInfoCached() = default;

    void _Init();

    // The caller holds the reader's m_csLock for all of these.
    SSfileBlock* AddRequiredBlockInCache(SILinkHdr* link, bool& found);
    SSfileBlock* AddRequiredBlockInCache(CPrimaryRecord const& primary, bool& found);
    int PurgeUnusedBlocks();
    int32_t AddRefInfo() { return ++m_nRefInfo; }
    int32_t ReleaseRefInfo() { return --m_nRefInfo; }
    int32_t GetRefInfo() const { return m_nRefInfo; }
    int32_t ResetRefInfo() {
        int32_t const old = m_nRefInfo;
        m_nRefInfo = 0;
        return old;
    }

    uint32_t m_uMountPathId = 0;
    uint32_t m_uVolumeId = 0;
    uint64_t m_ullChunkId = 0;
    int32_t m_nSfileNum = -1;
    std::string m_strPath;
    CFileInterface* m_pFileIfc = nullptr;
    CAsyncIoManager2* m_pIoMgr = nullptr;
    CSIFile m_SIFile;
    CFSInitParams m_FSInitParams;
    uint32_t m_uCmpctMapState = 0;
    CSFileCompactionMap m_CompactionMap;
    IoSlot* m_pCmpctMapSlot = nullptr;
    bool m_bUseAIO = true;
    bool m_bScaleOut = false;
    uint32_t m_uDelayedCloseCount = 0;
    int32_t m_iError = 0;
    int32_t m_iMMError = 0;
    uint32_t m_uIgnoredLogCount = 0;
    std::list<SSfileBlock*> m_lstCachedBlks;
    int32_t m_nRefInfo = 0;
    _ZqLogDef* m_pLogDef = nullptr;
};

// What one batch needs of one SFile.
struct SFileInfo {
    SFileInfo() : m_itCurrBlk(m_lstBlks.end()) {}
    SFileInfo(SFileInfo&&) = default;
    SFileInfo& operator=(SFileInfo&&) = default;
    SFileInfo(SFileInfo const&) = delete;
    SFileInfo& operator=(SFileInfo const&) = delete;

    void AddRequiredBlock(SSfileBlock* block);
    void ResetBlockPos() { m_itCurrBlk = m_lstBlks.begin(); }
    int AssignSlotToBlock(IoSlot* slot);

    SFileInfoCached* m_pCachedInfo = nullptr;
    std::list<SSfileBlock*> m_lstBlks;
    std::list<SSfileBlock*>::iterator m_itCurrBlk;
    // Discrete closed ranges: ranges that overlap or touch join into one run.
    boost::icl::interval_set<uint64_t> m_Runs;
};

// The blocks of one batch: chunk id, then SFile number.
using mapChunkBlks = std::map<uint64_t, std::map<int, SFileInfo>>;

class CSfileMultiBlkRdr {
public:
    // A link outside what a writer may store is refused before its block is registered:
    // GetSfileHandleInfo answers this with neither record nor block.
    static constexpr int kInvalidLink = -2;
    static constexpr uint32_t kMinSfileNumber = 1;
    static constexpr uint32_t kMaxSfileNumber = ::kMaxLinkSFileNumber;
    static constexpr uint64_t kMaxSfileOffset = ::kMaxLinkSFileOffset;
    static constexpr uint64_t kMaxLinkDataSize = ::kMaxLinkDataSize;
    static constexpr uint64_t kMaxBlockLen = 64ull << 20;
    // Start and end tags around every stored block.
    static constexpr uint64_t kTagHeaderSize = 96;
    static constexpr uint64_t kBlockFrameLen = 2 * kTagHeaderSize;
    // A physical offset below the SFile header cannot hold a block.
    static constexpr uint64_t kMinPhysicalOffset = 128;
    static constexpr uint64_t kInvalidOffset = ~0ull;

    // m_State bits.
    static constexpr int kStateWaitCmpctMap = 1;
    static constexpr int kStateOpenAsync = 2;
    static constexpr int kStateRecovering = 4;
    static constexpr int kStateOpenInline = 8;

    // m_uAIoMode bits: read inline on these file-system types.
    static constexpr int kIoModeInlineOther = 0x2;
    static constexpr int kIoModeInlineDataServer = 0x4;
    static constexpr int kIoModeInlineCloud = 0x8;

    // Mount-path attribute bit that lets a cloud SFile's compaction map be read.
    static constexpr uint32_t kAttrReadCloudCmpctMap = 0x200;

    static constexpr int kDefaultSlotSizeKB = 128;
    static constexpr int kDefaultCompactMapSizeKB = 128;
    static constexpr int kDefaultDelayedCloseCount = 3;
    static constexpr int kScaleOutDelayedCloseCount = 16;
    static constexpr int kScaleOutPurgeLimit = 50;
    static constexpr uint64_t kDefaultOvlThreadLimit = 64;
    static constexpr uint64_t kDefaultNonOvlThreadLimit = 32;
    static constexpr uint64_t kDefaultGlusterThreadLimit = 64;
    static constexpr int kDefaultOpenRetryCount = 1;
    static constexpr unsigned kOpenRetryDelayMs = 1000;
    static constexpr int kMaxCompactMapReadSize = 262144;
    static constexpr int kMaxMPBlksListed = 51;

    // Registry values of section Cargohost.
    static constexpr char const* kRegSlotSizeKB = "SILookAheadAsyncIOBlockSizeKB";
    static constexpr char const* kRegCompactMapSizeKB = "SILookAheadMaxCompacMapSizeToReadKB";
    static constexpr char const* kRegDelayedCloseCount = "SILookAheadSfileDelayedCloseCount";
    static constexpr char const* kRegPurgeLimit = "SILookAheadBlockPurgeLimit";
    static constexpr char const* kRegIoMode = "SILookAheadIOMode";
    static constexpr char const* kRegOvlThreadLimit = "SILookAheadOvlIOThreadLimit";
    static constexpr char const* kRegNonOvlThreadLimit = "SILookAheadNonOvlIOThreadLimit";
    static constexpr char const* kRegGlusterThreadLimit = "SILookAheadNonOvlIOGlusterThreadLimit";
    static constexpr char const* kRegOpenRetryCount = "SILookAheadSfileOpenRetryCount";

    CSfileMultiBlkRdr();
    ~CSfileMultiBlkRdr();
    CSfileMultiBlkRdr(CSfileMultiBlkRdr const&) = delete;
    CSfileMultiBlkRdr& operator=(CSfileMultiBlkRdr const&) = delete;

    // ---- configuration, look-up, reference counts, delayed close, teardown ----
    int Init(_ZqLogDef* log, DataMoverSingleInstancer* dataMover);
    int DeInit();
    int GetSfileHandleInfo(SILinkHdr* link, SFileInfoCached*& record, SSfileBlock*& block, bool& found);
    int GetSfileHandleInfo(CPrimaryRecord const& primary, SFileInfoCached*& record, SSfileBlock*& block,
                           bool& found);
    // Null for a link that IsValidLink refuses.
    SSfileBlock* AddBlockInCache(SFileInfoCached* record, SILinkHdr* link, bool& found);
    SSfileBlock* AddBlockInCache(SFileInfoCached* record, CPrimaryRecord const& primary, bool& found);
    void ReleaseBlock(SSfileBlock* block);
    int ProcessDelayedCloseQueue();
    int GetState() const { return m_State.load(); }
    void LogCounters();
    void PrintMountPathBlocksInfo(bool force);
    void ResetCounters() {}
    void FreeSFileInfo(SFileInfoCached* record, bool checkRefs, bool cancelReads);

    // Whether a message of the given level passes g_nLookAheadDebugLvl.
    static bool LogOn(int level) { return g_nLookAheadDebugLvl.load(std::memory_order_relaxed) >= level; }

    // Whether a host-order link may be registered: an SFile number, offset, data size and
    // block length that a writer can have stored.
    static bool IsValidLink(CPrimaryRecord const& primary);
    // Bytes the block occupies in its SFile, tags included, in 64 bits.
    static uint64_t GetBlockLen(CPrimaryRecord const& primary);

    // ---- SFile opening and I/O managers ----
    CAsyncIoManager2* InitializeIoMgr(EIoMgrType type);
    CAsyncIoManager2* GetIoMgr(EIoMgrType type) { return InitializeIoMgr(type); }
    void DeInitializeIoMgr();
    bool IsForcedInlineRead(int fsType) const;
    bool ShouldReadCompactionMap(CFSInitParams const& params);
    void AdjustLimitsOnce(bool scaleOut);
    int GetSFileFSInitParams(SMountInfo const& mountPath, CFSInitParams& params);
    int OpenForAsyncReadWithRecovery(SFileInfoCached& record);

    // ---- batch planning ----
    int StartReadCompactionMap(SFileInfo& sfile);
    int GetCompactionMap(SFileInfo& sfile);
    int UpdateCompactMapReadSize(int requiredBytes);
    int PopulateSfileRunInfo(mapChunkBlks& batch);
    int ReadAheadAllChunkRuns(mapChunkBlks& batch);
    int ReadAheadSfileRuns(SFileInfo& sfile);
    int AssignSlotsToSfileRun(SFileInfo& sfile, uint64_t offset, int length, std::vector<IoSlot*>& slots);
    int ReadAheadRunsOverlapped(std::vector<IoSlot*>& slots, SFileInfo const& sfile);
    int ReadAheadRunsNonOverlapped(std::vector<IoSlot*>& slots, SFileInfo const& sfile);
    static void InitChunkInfo(CAsyncIoManager2::_SChunkInfo& info, SFileInfo const& sfile);
    // Run planning counts blocks per mount path through this (m_mMPBlks is shared with logs).
    void AddMPBlks(uint32_t mountPathId, uint64_t blocks);

protected:
    // Opening of a new record (the third step of GetSfileHandleInfo): 0, or -1 with the
    // failure recorded in the record.
    int OpenSfileRecord(SFileInfoCached& record);

private:
    // The steps of OpenSfileRecord once the record's path and parameters are known: the
    // SFile opened in line, or through the simulated I/O manager its file system takes.
    int OpenSfileRecordInline(SFileInfoCached& record, int fsType, unsigned sfile, unsigned long long chunk,
                              char const* path);
    int OpenSfileRecordForAsyncRead(SFileInfoCached& record, int fsType, unsigned sfile, unsigned long long chunk,
                                    char const* path);

protected:
    // The open-time lines of LogCounters.
    void LogOpenTimes(char const* tag);
    // Registration shared by both look-ups; m_csLock held.
    SSfileBlock* AddBlockLocked(SFileInfoCached* record, CPrimaryRecord const& primary, bool& found);
    // What the reader reads of its data mover.
    bool MoverIsCloud() const;
    uint64_t MoverMediaSizeKB() const;
    int64_t MoverJobId() const;
    int MoverWebDeviceType() const;
    // One open attempt through the record's manager, timed.
    CYjError OpenAttempt(SFileInfoCached& record, std::string const& file);
    void ReadOpenRetryCountOnce();
    // The chunk metadata file the data mover's store has open, for messages ("" without one).
    std::string MoverMetaDataFileName() const;

    std::list<SFileInfoCached*> m_lstSfileInfo;
    std::list<SFileInfoCached*> m_lstDelayedClose;
    ZqCriticalSection m_csLock;
    // Written by run planning, walked by logs of any thread: guarded by m_csCounters.
    std::map<uint32_t, uint64_t> m_mMPBlks;
    CAsyncIoManager2* m_pAsyncIoMgr = nullptr;
    CSimulatedIoNonOvlMgr* m_pSimNonOvlIoMgr = nullptr;
    // Set and cleared under m_csCounters: LogCounters reads its open times.
    CSimulatedIoOvlMgr* m_pSimOvlIoMgr = nullptr;
    _ZqLogDef* m_pLogDef = nullptr;
    DataMoverSingleInstancer* m_pDataMover = nullptr;
    int32_t m_uAIoMode = 0;
    uint64_t m_ullOvlThreadLimit = 2;
    uint64_t m_ullNonOvlThreadLimit = 2;
    uint64_t m_ullGlusterThreadLimit = 2;
    int32_t m_nSlotSize = 0;
    // Both changed under m_csLock once the reader runs (scale-out limits).
    int32_t m_nDelayedCloseCount = kDefaultDelayedCloseCount;
    int32_t m_nPurgeLimit = 0;
    // Counters: written by the read-ahead thread, read by LogCounters on any thread.
    std::atomic<uint64_t> m_ullBlksRead{0};
    std::atomic<uint64_t> m_ullRuns{0};
    std::atomic<uint64_t> m_ullRunLen{0};
    std::atomic<uint64_t> m_ullAsyncReads{0};
    std::atomic<uint32_t> m_uNonOvlOpens{0};
    std::atomic<uint32_t> m_uOvlSlots{0};
    std::atomic<uint32_t> m_uInlineOpens{0};
    std::atomic<uint32_t> m_uHits{0};
    std::atomic<uint64_t> m_ullRandomLen{0};
    uint64_t m_ullLastChunkId = 0;
    int32_t m_nLastSfileNum = 0;
    uint64_t m_ullLastRunEnd = 0;
    uint32_t m_uCompactMapReadSize = 0;
    // Both guarded by m_csCounters: the opening updates them while LogCounters reads them.
    CExpMovingAverage m_OpenTimeAvg;
    CAverageCounter m_OpenRecoveryCtr;
    std::atomic<int32_t> m_State{0};
    bool m_bLimitsAdjusted = false;
    std::unordered_map<uint32_t, uint32_t> m_mMPAttr;
    ZqCriticalSection m_csCounters;

    // Further open attempts of an SFile, read from the registry by the first open of any
    // reader in the process.
    static std::atomic<int> nRetryMax;
    static std::atomic<bool> bRegReadOnce;
    static std::mutex s_RetryCountLock;
};
