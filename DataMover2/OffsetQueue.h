#pragma once
// The seek offsets a restore will ask for, in the order it will ask for them. The host
// pushes and pops them; the look-ahead side keeps a cursor of its own that runs ahead of
// the host, so that reading ahead goes on across seeks. Exported for the host process.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "platform/threads/ZqSync.h"

struct _ZqLogDef;

// One seek request of the host: the offset, then fields of the host's own.
struct FSRSeekArchive {
    uint64_t ullOffset = 0;
    uint8_t HostFields[32] = {};
};
static_assert(sizeof(FSRSeekArchive) == 40);
static_assert(offsetof(FSRSeekArchive, HostFields) == 8);

// The host's batch of seek requests.
struct FSRSeekArchiveArray {
    uint32_t uCount = 0;
    FSRSeekArchive* pEntries = nullptr;
};
static_assert(offsetof(FSRSeekArchiveArray, pEntries) == 8);

class COffsetQueue {
public:
    // Offsets are kept in groups reserved at this size: one allocation per group, and
    // popping never moves memory.
    static constexpr size_t kGroupSize = 64;
    static constexpr uint64_t kNoOffset = ~0ull;

    explicit COffsetQueue(_ZqLogDef* logDef);
    ~COffsetQueue();
    COffsetQueue(COffsetQueue const&) = delete;
    COffsetQueue& operator=(COffsetQueue const&) = delete;

    void PushBack(FSRSeekArchiveArray* batch);
    // Removes the oldest offset when it is the given one; the host pops in pushing order.
    bool PopFront(uint64_t offset);
    void Clear();
    bool IsEmpty();
    ZqCriticalSection* GetLock() { return &m_QueueLock; }

    bool PeekNextOffset(unsigned long* offset);
    void AdvanceNextOffset();
    // Read without the lock: the flag only ever goes from false to true.
    bool InUse() const { return m_bInUse.load(std::memory_order_acquire); }
    uint64_t FirstOffset();
    void Resync();

private:
    using Group = std::vector<uint64_t>;
    using GroupList = std::list<Group>;

    _ZqLogDef* m_pLogDef;
    ZqCriticalSection m_QueueLock;
    GroupList m_lstVecOffsets;
    int32_t m_iFrontIdx = -1;
    GroupList::iterator m_LookAheadLstIt;
    int32_t m_iLookAheadIdx = -1;
    bool m_bSkipNextAdvance = false;
    // Set by the host's thread while the look-ahead side reads it without the lock.
    std::atomic<bool> m_bInUse{false};
};
