/*
 * Keeps seek offsets in a list of small groups with two positions in it: the front, which pops
 * follow, and a look-ahead cursor that is peeked and advanced separately. One lock guards both,
 * because a pop can also move the cursor. The front group is the first in the list, so only its
 * index is stored, while the cursor needs an iterator and an index. Pushing into an empty queue,
 * or calling Resync, puts both positions on the oldest offset.
 */
#include "DataMover2/OffsetQueue.h"

#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/zqcast.h"

COffsetQueue::COffsetQueue(_ZqLogDef* logDef) : m_pLogDef(logDef), m_LookAheadLstIt(m_lstVecOffsets.end()) {}

COffsetQueue::~COffsetQueue() { m_lstVecOffsets.clear(); }

void COffsetQueue::PushBack(FSRSeekArchiveArray* batch) {
    ZqCriticalSectionLock guard(&m_QueueLock);
    bool const wasEmpty = m_lstVecOffsets.empty();
    for (uint32_t i = 0; batch && i < batch->uCount; ++i) {
        uint64_t const offset = batch->pEntries[i].ullOffset;
        ZQlog(m_pLogDef, 3, "Got Seek offset [%llu]", zqcast::llu(offset));
        // A later push first fills up the last group: 130 offsets pushed into an empty queue make
        // groups of 64, 64 and 2.
        if (m_lstVecOffsets.empty() || m_lstVecOffsets.back().size() == kGroupSize) {
            m_lstVecOffsets.emplace_back();
            m_lstVecOffsets.back().reserve(kGroupSize);
        }
        m_lstVecOffsets.back().push_back(offset);
    }
    // In an empty queue the cursor has no group to stand on, so the first new offsets set both
    // positions. Otherwise both must stay where they are.
    if (wasEmpty && !m_lstVecOffsets.empty()) {
        m_LookAheadLstIt = m_lstVecOffsets.begin();
        m_iLookAheadIdx = 0;
        m_iFrontIdx = 0;
    }
    // Pairs with the acquire load in InUse, and is set even when the batch is null or empty.
    m_bInUse.store(true, std::memory_order_release);
}

bool COffsetQueue::PopFront(uint64_t offset) {
    ZqCriticalSectionLock guard(&m_QueueLock);
    if (m_lstVecOffsets.empty()) {
        ZQlog(m_pLogDef, 1, "Offset queue is empty.");
        return false;
    }
    auto const first = m_lstVecOffsets.begin();
    uint64_t const queued = (*first)[static_cast<size_t>(m_iFrontIdx)];
    if (queued != offset) {
        ZQlog(m_pLogDef, 1, "Incorrect offset [%llu] being popped. Found [%llu]", zqcast::llu(offset),
              zqcast::llu(queued));
        return false;
    }
    ++m_iFrontIdx;
    // With front and cursor both at 0, a pop moves both to 1, and the next AdvanceNextOffset
    // leaves the cursor at 1.
    if (static_cast<size_t>(m_iFrontIdx) < first->size()) {
        // A cursor the restore has overtaken jumps to what the restore needs next; the
        // skip keeps the read-ahead's next advance from stepping over it.
        if (m_LookAheadLstIt == first && m_iLookAheadIdx < m_iFrontIdx) {
            m_iLookAheadIdx = m_iFrontIdx;
            m_bSkipNextAdvance = true;
        }
        return true;
    }
    // A cursor still in the drained group has been overtaken too. It must leave before pop_front
    // destroys the group, which would invalidate its iterator.
    if (m_LookAheadLstIt == first) {
        ++m_LookAheadLstIt;
        m_iLookAheadIdx = 0;
        m_bSkipNextAdvance = true;
    }
    m_lstVecOffsets.pop_front();
    m_iFrontIdx = 0;
    if (m_lstVecOffsets.empty()) {
        if (m_LookAheadLstIt != m_lstVecOffsets.end())
            zqassert("m_LookAheadLstIt == m_lstVecOffsets.end ()", __FILE__, __func__, __LINE__);
        m_iFrontIdx = -1;
        m_iLookAheadIdx = -1;
    }
    return true;
}

void COffsetQueue::Clear() {
    ZqCriticalSectionLock guard(&m_QueueLock);
    m_lstVecOffsets.clear();
    m_LookAheadLstIt = m_lstVecOffsets.end();
    m_iFrontIdx = -1;
    m_iLookAheadIdx = -1;
}

bool COffsetQueue::IsEmpty() {
    ZqCriticalSectionLock guard(&m_QueueLock);
    return m_lstVecOffsets.empty();
}

bool COffsetQueue::PeekNextOffset(unsigned long* offset) {
    ZqCriticalSectionLock guard(&m_QueueLock);
    if (m_LookAheadLstIt == m_lstVecOffsets.end()) return false;
    *offset = (*m_LookAheadLstIt)[static_cast<size_t>(m_iLookAheadIdx)];
    return true;
}

void COffsetQueue::AdvanceNextOffset() {
    ZqCriticalSectionLock guard(&m_QueueLock);
    if (m_bSkipNextAdvance) {
        m_bSkipNextAdvance = false;
        return;
    }
    if (m_LookAheadLstIt == m_lstVecOffsets.end()) return;
    ++m_iLookAheadIdx;
    if (static_cast<size_t>(m_iLookAheadIdx) == m_LookAheadLstIt->size()) {
        ++m_LookAheadLstIt;
        m_iLookAheadIdx = m_LookAheadLstIt == m_lstVecOffsets.end() ? -1 : 0;
    }
}

uint64_t COffsetQueue::FirstOffset() {
    ZqCriticalSectionLock guard(&m_QueueLock);
    if (m_lstVecOffsets.empty()) return kNoOffset;
    return m_lstVecOffsets.front()[static_cast<size_t>(m_iFrontIdx)];
}

void COffsetQueue::Resync() {
    ZqCriticalSectionLock guard(&m_QueueLock);
    // On an empty queue begin() equals end(), so PeekNextOffset then returns false.
    m_LookAheadLstIt = m_lstVecOffsets.begin();
    m_iLookAheadIdx = m_iFrontIdx;
    m_bSkipNextAdvance = false;
}
