/*
 * Keeps a fixed pool of links going round between a read-ahead thread and the caller. A link goes
 * from m_FreeQ through GetFreeLink into m_TempQ, is published by MoveLinksToBusyQueue into
 * m_BusyQ, is taken by GetLink and returns to m_FreeQ by ReleaseLink. The queues hold pointers
 * into m_vecLinks and are guarded by m_Monitor, on which both waiting sides sleep. Initialize
 * builds the pool and starts the thread; DeInitialize ends the thread before it touches the links.
 */
#include "DataMover2/LookAheadLinkReader.h"

#include <cstdarg>
#include <cstdio>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LinkReader.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/config/ZQPlatformInfo.h"

// One level for all readers in the process, CLinkReader included. It is atomic because threads
// read it without a lock, and each Initialize sets it anew.
std::atomic<int> g_nLookAheadDebugLvl{1};

namespace {
constexpr char kInitTag[] = "CLookAheadLinkReader::Init";
}  // namespace

CLookAheadLinkReader::CLookAheadLinkReader(DataMoverSingleInstancer* dataMover)
    : m_pDataMover(dataMover),
      m_pLogDef(dataMover ? dataMover->m_pLogDef : nullptr),
      m_pSfileMultiBlkRdr(std::make_unique<CSfileMultiBlkRdr>()) {}

// Harmless for a reader that was never initialised or is already shut down, as DeInitialize then
// returns at once.
CLookAheadLinkReader::~CLookAheadLinkReader() { DeInitialize(); }

void CLookAheadLinkReader::Log(int level, char const* format, ...) {
    // Relaxed order is enough, since the level only filters messages and orders no other data.
    if (g_nLookAheadDebugLvl.load(std::memory_order_relaxed) < level) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ZQlog(m_pLogDef, 1, "%s", text);
}

// Reads the settings, fills the pool and starts the thread last. A second call on a running reader
// returns 0 and ignores its maxLinks.
int CLookAheadLinkReader::Initialize(unsigned maxLinks) {
    if (m_bInitialized) return 0;
    ZQPlatformInfo reg;
    unsigned long value = 0;
    // A nonzero return means the value was found; otherwise the member keeps its default. Seconds
    // become milliseconds here: 30 gives 30000.
    if (reg.getNumber(ZqRegNames::kCargohost, kRegWaitLogIntervalSecs, &value) != 0)
        m_nWaitLogIntervalMs = static_cast<int32_t>(static_cast<uint32_t>(value) * 1000u);
    g_nLookAheadDebugLvl = 1;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegLogLevel, &value) != 0) g_nLookAheadDebugLvl = static_cast<int>(value);
    m_uMaxLinks = maxLinks;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegBatchCount, &value) != 0) {
        m_nAllowedBatchCount = static_cast<int32_t>(value);
        if (m_nAllowedBatchCount < 1) {
            Log(1, "%s: Error: Invalid batch count [%d] provided.", kInitTag, m_nAllowedBatchCount.load());
            return -1;
        }
    }
    // Two batches fill the pool by default: 1000 links give 500 to a batch. With maxLinks 1 the
    // half is 0, which the check below refuses unless a batch size is configured.
    m_uLinksPerBatch = maxLinks / 2;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegBatchSize, &value) != 0) m_uLinksPerBatch = static_cast<uint32_t>(value);
    if (m_uLinksPerBatch == 0 || m_uLinksPerBatch > m_uMaxLinks) {
        Log(1, "%s: Error: Invalid batch size provided. BatchSize [%u], MaxLinks [%u]", kInitTag, m_uLinksPerBatch,
            m_uMaxLinks);
        return -1;
    }

    // Without its multi-block reader the pass could only hand out links whose blocks never
    // come: a failed Init fails the reader.
    if (m_pSfileMultiBlkRdr->Init(m_pLogDef, m_pDataMover) != 0) {
        Log(1, "%s: Cannot initialize the Sfile multi block reader.", kInitTag);
        return -1;
    }

    // Must reach its final size before the addresses are queued, because growing the vector later
    // would leave the queues with dangling pointers.
    m_vecLinks.resize(m_uMaxLinks);
    // All links can be in the same ring at one time, so each ring has room for the whole pool and
    // some spare slots.
    m_BusyQ.set_capacity(m_uMaxLinks + kSpareRingSlots);
    m_FreeQ.set_capacity(m_uMaxLinks + kSpareRingSlots);
    m_TempQ.reserve(m_uLinksPerBatch);
    for (auto& link : m_vecLinks) m_FreeQ.push_back(&link);
    // Reset before the thread exists, so that it cannot react to a signal left from an earlier
    // run.
    m_evReady.reset();
    m_evCommand.reset();
    m_evResponse.reset();

    std::shared_ptr<CCounterGroup> group;
    if (m_pDataMover && m_pDataMover->m_pCounterGroup) {
        group = m_pDataMover->m_pCounterGroup->CreateGroup("LookAhead");
    } else {
        m_pCounters = std::make_unique<CCounters>();
        group = m_pCounters->LocalRoot()->CreateGroup("LookAhead");
    }
    struct {
        int index;
        char const* name;
    } const rates[] = {{kRateMdOpen, "MdOpen"},       {kRateFreeSlotWait, "Free Slot Wait"},
                       {kRateDDBCheck, "DDB Check"},  {kRateBatchWait, "Batch Wait"},
                       {kRateGetLink, "Get Link"},    {kRateLoop, "Loop"},
                       {kRateOffsetWait, "Offset Wait"}};
    for (auto const& r : rates) m_vecRateCtrs[r.index] = CPtr<CAvgRateCounter>(group->CreateAvgRateCounter(r.name));
    // Here the position alone ties a name to its counter index, unlike the table above, which
    // names the index in each row.
    char const* const simple[kCtrCount] = {"Internal Stops",     "External Stops",      "External Offsets",
                                           "Internal Offsets",   "Offset Queue Empty", "Offset Out of Range",
                                           "DDB Wait"};
    for (int i = 0; i < kCtrCount; ++i) m_SimpleCtrs[i] = CPtr<CSimpleCounter>(group->CreateSimpleCounter(simple[i]));

    // Started only now because the thread may use the queues, events and counters as soon as it
    // runs.
    if (m_Thread.createThread(&CLookAheadLinkReader::ReadAheadStatic, this) < 0) {
        Log(1, "%s: Cannot start the read ahead thread.", kInitTag);
        // m_bInitialized is still false, so DeInitialize would do nothing and the steps taken so
        // far are undone here. The queue is emptied before the links it points to go away.
        m_pSfileMultiBlkRdr->DeInit();
        m_FreeQ.clear();
        m_vecLinks.clear();
        return -1;
    }
    Log(1,
        "%s: Initialized Lookahead Rdr %p. Max links to read ahead [%u], Batch # [%d], Links/Batch [%u], LogLvl [%u], "
        "WaitLogT [%d], (%s %s)",
        kInitTag, static_cast<void*>(this), m_uMaxLinks, m_nAllowedBatchCount.load(), m_uLinksPerBatch,
        static_cast<unsigned>(g_nLookAheadDebugLvl.load()), m_nWaitLogIntervalMs / 1000, __DATE__, __TIME__);
    m_bInitialized = true;
    return 0;
}

// The order matters: stop the loop, tell the thread to exit, join it, and only then take the
// blocks from the links, when the thread can no longer use them.
int CLookAheadLinkReader::DeInitialize() {
    if (!m_bInitialized) return 0;
    LogCounters();
    StopReadAhead(kStopDeInit);
    SendCommand(kCmdExit);
    m_Thread.joinThread(nullptr);
    // Goes over the pool and not the queues, so it also reaches links that were handed out and
    // never released.
    for (auto& link : m_vecLinks) {
        if (link.pSfileBlock) {
            m_pSfileMultiBlkRdr->ReleaseBlock(link.pSfileBlock);
            link.pSfileBlock = nullptr;
        }
        CleanupLink(link);
    }
    // Comes after the loop because the blocks are given back through this reader.
    m_pSfileMultiBlkRdr->DeInit();
    m_bInitialized = false;
    return 0;
}

CLookAheadLinkReader::SQueueSizes CLookAheadLinkReader::QueueSizes() {
    // GetLink and GetFreeLink get here through LogWait while they hold the monitor, so it has to
    // allow re-entry by the same thread.
    ZqMonitorLock lock(&m_Monitor);
    return {m_FreeQ.size(), m_TempQ.size(), m_BusyQ.size()};
}

// The last argument is a mark that tells the waiting places apart (1 for GetLink, 2 for
// GetFreeLink), not a source line.
void CLookAheadLinkReader::LogWait(char const* place, char const* what, bool threadIds, int line) {
    SQueueSizes const q = QueueSizes();
    char ids[64];
    if (threadIds) {
        std::snprintf(ids, sizeof ids, "TID=%u", m_Thread.getThreadID());
    } else {
        int const rcid = m_pDataMover ? m_pDataMover->m_jobContext.rcid : 0;
        int const rid = m_pDataMover ? m_pDataMover->m_jobContext.reservationId : 0;
        std::snprintf(ids, sizeof ids, "RCID=%d, RID=%d", rcid, rid);
    }
    Log(1, "%s: Waiting for %s. LinksRead=%llu/%llu/%llu, Batches=%d, FreeQ=%u, TempQ=%u, BusyQ=%u, %s, State=%x/%x, Line=%d",
        place, what, static_cast<unsigned long long>(m_ullLinksExp.load()),
        static_cast<unsigned long long>(m_ullLinksUnExp.load()), static_cast<unsigned long long>(m_ullLinksTotal.load()),
        m_nAllowedBatchCount.load(), static_cast<unsigned>(q.free), static_cast<unsigned>(q.temp), static_cast<unsigned>(q.busy),
        ids, static_cast<unsigned>(m_State.load()), static_cast<unsigned>(m_pSfileMultiBlkRdr->GetState()), line);
    if (g_nLookAheadDebugLvl.load() >= 2) LogCounters();
}

LookAheadLink* CLookAheadLinkReader::GetLink() {
    ZqMonitorLock lock(&m_Monitor);
    // The condition is tested after every return of the wait, a time-out included: a
    // broadcast sent while this thread re-entered the monitor is never lost.
    for (;;) {
        // Tested before m_bLoopRunning, so links published before the loop ended are still handed
        // out. Null therefore means that the queue is empty and the loop is not running.
        if (!m_BusyQ.empty()) {
            LookAheadLink* link = m_BusyQ.front();
            m_BusyQ.pop_front();
            return link;
        }
        if (!m_bLoopRunning) return nullptr;
        // A time-out only writes a message and the wait goes on; the interval sets how often a
        // long wait is reported, not how long it may last.
        if (!m_Monitor.wait(static_cast<unsigned long>(m_nWaitLogIntervalMs))) LogWait("GetLink", "link read", true, 1);
    }
}

// The link must not be null and must not be used afterwards; the caller's pointer is cleared to
// enforce that.
void CLookAheadLinkReader::ReleaseLink(LookAheadLink*& link) {
    if (link->pSfileBlock) {
        m_pSfileMultiBlkRdr->ReleaseBlock(link->pSfileBlock);
        link->pSfileBlock = nullptr;
    }
    {
        ZqMonitorLock lock(&m_Monitor);
        bool const wasEmpty = m_FreeQ.empty();
        m_FreeQ.push_back(link);
        // Read while the monitor is still held: once it is left, GetFreeLink may take the link and
        // CleanupLink would reset the flag. The last link of a batch returns that batch to the
        // allowance.
        if (link->bLastInBatch) {
            ++m_nAllowedBatchCount;
            m_Monitor.broadcast();
        }
        // Waiters in GetFreeLink sleep only while the queue is empty, so just the change from
        // empty has to wake them.
        if (wasEmpty) m_Monitor.broadcast();
    }
    link = nullptr;
}

// The answer may be out of date as soon as the monitor is left, if another thread takes links too.
bool CLookAheadLinkReader::IsFreeLinkAvailable() {
    ZqMonitorLock lock(&m_Monitor);
    return !m_FreeQ.empty();
}

LookAheadLink* CLookAheadLinkReader::GetFreeLink() {
    m_vecRateCtrs[kRateFreeSlotWait]->Start();
    LookAheadLink* link = nullptr;
    {
        ZqMonitorLock lock(&m_Monitor);
        while (m_FreeQ.empty() && !m_bStopReadAheadLoop) {
            if (!m_Monitor.wait(static_cast<unsigned long>(m_nWaitLogIntervalMs)))
                LogWait("GetFreeLink", "free link", false, 2);
        }
        // A stop wins even when a link is free, so callers must be ready for null.
        if (m_bStopReadAheadLoop) return nullptr;
        link = m_FreeQ.front();
        m_FreeQ.pop_front();
    }
    // Done outside the monitor, as the link is in no queue now and belongs to this caller alone.
    CleanupLink(*link);
    m_vecRateCtrs[kRateFreeSlotWait]->Stop(0);
    return link;
}

int CLookAheadLinkReader::CleanupLink(LookAheadLink& link) {
    // The block must have been given back before; this method only clears the pointer and releases
    // nothing.
    if (link.pSfileBlock != nullptr) zqassert("Link.pSfileBlock == NULL", __FILE__, __func__, __LINE__);
    link.pSfileBlock = nullptr;
    link.nError = 0;
    link.nMMError = 0;
    link.bLastInBatch = false;
    return 0;
}

// Publishes the gathered links in their order under one lock, so GetLink sees the batch all at
// once.
void CLookAheadLinkReader::MoveLinksToBusyQueue() {
    ZqMonitorLock lock(&m_Monitor);
    bool const wasEmpty = m_BusyQ.empty();
    for (LookAheadLink* link : m_TempQ) m_BusyQ.push_back(link);
    if (wasEmpty) m_Monitor.broadcast();
    m_TempQ.clear();
}

// Uses ReleaseLink so that blocks and batch allowance are returned as in normal use. It enters the
// monitor a second time from this thread.
void CLookAheadLinkReader::CleanupQueue() {
    unsigned busy = 0;
    unsigned temp = 0;
    {
        ZqMonitorLock lock(&m_Monitor);
        while (!m_BusyQ.empty()) {
            LookAheadLink* link = m_BusyQ.front();
            m_BusyQ.pop_front();
            ReleaseLink(link);
            ++busy;
        }
        // The loop variable is a copy, so ReleaseLink clears only that copy and the entries remain
        // until the clear below.
        for (LookAheadLink* link : m_TempQ) {
            ReleaseLink(link);
            ++temp;
        }
        m_TempQ.clear();
    }
    Log(2, "%s Cleanedup Queues. BusyQ = %u, TempQ = %u", "CleanupQueue", busy, temp);
}

void CLookAheadLinkReader::LogCounters() {
    Log(1, "%s: Links (CacheHit/Exp/UnExp/Total): %llu/%llu/%llu/%llu", "LookAheadCtrs",
        static_cast<unsigned long long>(m_ullLinksCacheHit.load()), static_cast<unsigned long long>(m_ullLinksExp.load()),
        static_cast<unsigned long long>(m_ullLinksUnExp.load()), static_cast<unsigned long long>(m_ullLinksTotal.load()));
    m_pSfileMultiBlkRdr->LogCounters();
}

// Resets the multi-block reader's counters only; the link totals that LogCounters prints keep
// counting.
void CLookAheadLinkReader::ResetCounters() { m_pSfileMultiBlkRdr->ResetCounters(); }
