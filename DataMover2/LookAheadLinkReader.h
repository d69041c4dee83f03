#pragma once
// The look-ahead link reader: reads the links of an archive file's range ahead of a restore
// on a thread of its own, starts the reads of their SFile blocks in batches, and hands the
// prepared links to the restore in metadata-file order.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "DataMover2/AsyncLinkCheckMsg.h"
#include "common/CPtr.h"
#include "platform/counters/CounterGroup.h"
#include "platform/fs/FSInitParams.h"
#include "platform/threads/ZqSync.h"
#include "platform/threads/ZqThread.h"

// Log level of the look-ahead family, one for the process; set while other readers'
// threads read it.
extern std::atomic<int> g_nLookAheadDebugLvl;

class CLinkReader;
class CLoggedOnUser;
class COffsetQueue;
class CSfileMultiBlkRdr;
class DataMoverSingleInstancer;
class SFileInfoCached;
class SSfileBlock;
struct SFileInfo;
struct _ZqLogDef;

// One pool entry: a link prepared for the restore.
struct LookAheadLink {
    LookAheadLink() = default;
    LookAheadLink(LookAheadLink&&) = default;
    LookAheadLink& operator=(LookAheadLink&&) = default;

    SSfileBlock* pSfileBlock = nullptr;
    int32_t nError = 0;
    int32_t nMMError = 0;
    bool bLastInBatch = false;
    CAsyncLinkCheckMsg LinkCheckMsg;
};

class CLookAheadLinkReader {
public:
    // Where a tag lies in the chunk metadata file and in the archive-file stream, and the
    // stream offset of the latest file-system header record; all ones means unset.
    struct SOffset {
        static constexpr uint64_t kUnset = ~uint64_t{0};

        SOffset() : MdOffset(kUnset), AfOffset(kUnset), FsOffset(kUnset) {}
        SOffset(uint64_t md, uint64_t af, uint64_t fs) : MdOffset(md), AfOffset(af), FsOffset(fs) {}
        bool operator==(SOffset const&) const = default;

        uint64_t MdOffset;
        uint64_t AfOffset;
        uint64_t FsOffset;
    };

    // Entry statuses.
    static constexpr int32_t kLinkOk = 0;
    static constexpr int32_t kLinkFailed = 12;
    static constexpr int32_t kLinkNotExpected = 13;

    // Handshake commands and answers.
    static constexpr uint32_t kCmdReadAhead = 1;
    static constexpr uint32_t kCmdExit = 2;
    static constexpr int32_t kRespOk = 0;
    static constexpr int32_t kRespUnknown = -1;

    // Stop reasons (logged only).
    static constexpr int kStopMismatch = 1;
    static constexpr int kStopChunkOpen = 5;
    static constexpr int kStopDeInit = 6;
    static constexpr int kStopNoLink = 7;

    // StartReadAhead results besides 0 and -1.
    static constexpr int kStartOpenFailed = 1;
    static constexpr int kStartSeekFailed = 3;
    static constexpr int kStartNoFSParams = 7;
    static constexpr int kStartLinkCheckQ = 14;

    // m_State bits.
    static constexpr int kStateMdOpen = 0x1;
    static constexpr int kStateReadAheadLinks = 0x2;
    static constexpr int kStateReadRuns = 0x4;
    static constexpr int kStateGetNextLink = 0x8;
    static constexpr int kStateLinkCheck = 0x10;

    static constexpr uint32_t kDefaultMaxLinks = 5;
    static constexpr int32_t kDefaultBatchCount = 16;
    static constexpr int32_t kDefaultWaitLogIntervalSecs = 300;
    static constexpr uint32_t kSpareRingSlots = 16;
    // The restore type that consults the live-browse cache.
    static constexpr int32_t kRestoreTypeLiveBrowse = 106;

    // Registry values of section Cargohost.
    static constexpr char const* kRegWaitLogIntervalSecs = "SILookAheadWaitLogIntervalSecs";
    static constexpr char const* kRegLogLevel = "SILookAheadLogLevel";
    static constexpr char const* kRegBatchCount = "SILookAheadBatchCount";
    static constexpr char const* kRegBatchSize = "SILookAheadBatchSize";

    // Indexes of m_vecRateCtrs.
    enum { kRateMdOpen, kRateFreeSlotWait, kRateGetLink, kRateDDBCheck, kRateBatchWait, kRateLoop, kRateOffsetWait,
           kRateCount };
    // Indexes of m_SimpleCtrs.
    enum { kCtrInternalStops, kCtrExternalStops, kCtrExternalOffsets, kCtrInternalOffsets, kCtrOffsetQueueEmpty,
           kCtrOffsetOutOfRange, kCtrDDBWait, kCtrCount };

    explicit CLookAheadLinkReader(DataMoverSingleInstancer* dataMover);
    ~CLookAheadLinkReader();
    CLookAheadLinkReader(CLookAheadLinkReader const&) = delete;
    CLookAheadLinkReader& operator=(CLookAheadLinkReader const&) = delete;

    int Initialize(unsigned maxLinks);
    int DeInitialize();

    // ---- consumer ----
    LookAheadLink* GetLink();
    void ReleaseLink(LookAheadLink*& link);
    bool IsStarted() const { return m_bStarted; }
    int StartReadAhead(SOffset const& off);
    int ResumeReadAhead();
    int StopReadAhead(int reason);
    void LogCounters();
    void ResetCounters();

    // ---- read-ahead thread ----
    bool IsFreeLinkAvailable();
    LookAheadLink* GetFreeLink();
    void MoveLinksToBusyQueue();
    void CleanupQueue();
    int CleanupLink(LookAheadLink& link);

    static void* ReadAheadStatic(void* reader);
    int ReadAhead();
    int SendCommand(unsigned cmd);
    void SendCommandResponse(int resp);
    int GetCMDFSInitParams(CFSInitParams& params);
    int ReadAheadChunk();
    int ReadAheadLinks(std::map<uint64_t, std::map<int, SFileInfo>>& blocks, int links, int& read, int& quitReason);
    int AddLinkInfoToSfileMap(std::map<uint64_t, std::map<int, SFileInfo>>& blocks, SILinkHdr* link,
                              SSfileBlock*& block);

    CSfileMultiBlkRdr& MultiBlkRdr() { return *m_pSfileMultiBlkRdr; }

protected:
    // Counts of the queues, taken under the monitor.
    struct SQueueSizes {
        size_t free, temp, busy;
    };
    SQueueSizes QueueSizes();
    // The waiting message of a place; threadIds false prints the data mover's job ids.
    void LogWait(char const* place, char const* what, bool threadIds, int line);
    void Log(int level, char const* format, ...) __attribute__((format(printf, 3, 4)));
    int32_t DeviceTypeForLog() const;

    std::vector<LookAheadLink> m_vecLinks;
    boost::circular_buffer<LookAheadLink*> m_FreeQ;
    boost::circular_buffer<LookAheadLink*> m_BusyQ;
    std::vector<LookAheadLink*> m_TempQ;
    ZqMonitor m_Monitor;
    uint32_t m_uMaxLinks = kDefaultMaxLinks;
    bool m_bStarted = false;
    std::atomic<bool> m_bStopReadAheadLoop{false};
    std::atomic<bool> m_bLoopRunning{false};
    COffsetQueue* m_pOffsetQ = nullptr;
    std::atomic<uint64_t> m_ullLinksTotal{0};
    std::atomic<uint64_t> m_ullLinksUnExp{0};
    std::atomic<uint64_t> m_ullLinksExp{0};
    std::atomic<uint64_t> m_ullLinksCacheHit{0};
    ZqThread m_Thread;
    CLoggedOnUser* m_pLoggedOnUser = nullptr;
    std::string m_strMdFileName;
    SOffset m_Offset;
    std::unique_ptr<CLinkReader> m_pLinkReader;
    CFSInitParams m_MdFSInitParams;
    uint64_t m_ullStartOffset = 0;
    uint64_t m_ullEndOffset = 0;
    DataMoverSingleInstancer* m_pDataMover = nullptr;
    _ZqLogDef* m_pLogDef = nullptr;
    // Changed under m_Monitor; atomic because log lines read it without the monitor.
    std::atomic<int32_t> m_nAllowedBatchCount{kDefaultBatchCount};
    uint32_t m_uLinksPerBatch = 0;
    bool m_bInitialized = false;
    std::unique_ptr<CSfileMultiBlkRdr> m_pSfileMultiBlkRdr;
    // Counters live here when the data mover has no counter group.
    std::unique_ptr<CCounters> m_pCounters;
    CPtr<CSimpleCounter> m_SimpleCtrs[kCtrCount];
    CPtr<CAvgRateCounter> m_vecRateCtrs[kRateCount];
    std::atomic<int32_t> m_State{0};
    std::atomic<int32_t> m_nWaitLogIntervalMs{kDefaultWaitLogIntervalSecs * 1000};
    ZqEvent m_evCommand{false};
    ZqEvent m_evResponse{false};
    ZqEvent m_evReady{false};
    uint32_t m_uCommand = 0;
    int32_t m_nResponse = 0;

private:
    // Steps of ReadAheadLinks over one batch's state.
    struct SLinkBatch;
    bool BeginLinkBatch(std::map<uint64_t, std::map<int, SFileInfo>> const& blocks, SLinkBatch& batch);
    bool TakeLinkCheckAnswer(SLinkBatch& batch);
    void ReadNextLink(SLinkBatch& batch);
    void TakeLink(SLinkBatch& batch);
    void FollowNextOffset(SLinkBatch& batch);
    void MarkLinkCheckFlush(SLinkBatch& batch);
    bool QueueLink(std::map<uint64_t, std::map<int, SFileInfo>>& blocks, SLinkBatch& batch);
    void EndLinkBatch(SLinkBatch const& batch);
};
