/*
 * Runs one process-wide background thread that periodically asks the media manager whether the
 * reservations of registered data writers are still valid. Callers share the monitor by count:
 * GetMonitor starts the thread for the first holder, and ReleaseMonitor stops and joins it for the
 * last. Registrations sit in a map keyed by reservation id. Each pass copies the ids out, queries
 * them without holding the map lock, then looks each entry up again and works on its writer under
 * that entry's own lock. A mover with an invalid reservation is made to release its media; one
 * with a valid reservation is checked for staying too long in one state.
 */
#include "DataMover2/DataMoverBaseMonitor.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "common/AutoMemory.h"
#include "common/DmEventIds.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/log/EvEvent.h"
#include "platform/server/ZQMMreserveMount.h"

// Both the pointer and the holder count inside the object are read and changed under s_cs.
DataMoverBaseMonitor* DataMoverBaseMonitor::s_pMonitor = nullptr;
ZqCriticalSection DataMoverBaseMonitor::s_cs;

namespace {

constexpr char kThreadName[] = "MonitorThread";
constexpr char kSleepValueName[] = "DataMoverMonitorThreadSleepValueMins";
// Kind of the media-manager client the thread builds for itself.
constexpr int kMonitorClientKind = 2;

}  // namespace

// ---- registration entry ----

void CRidToDataMoverMapEntry::AddRef() {
    ZqCriticalSectionLock g(&m_refLock);
    ++m_nRef;
}

// The count drops under m_refLock, but the delete waits until that lock's scope has closed,
// because the lock is a member of the object being destroyed. The result is kept in a local, since
// the entry may not be touched once another holder could have deleted it.
void CRidToDataMoverMapEntry::ReleaseRef() {
    int64_t left;
    {
        ZqCriticalSectionLock g(&m_refLock);
        left = --m_nRef;
    }
    if (left <= 0) delete this;
}

// ---- monitor life ----

DataMoverBaseMonitor::DataMoverBaseMonitor() = default;

// Each successful call must be matched by one ReleaseMonitor. s_cs is held through Initialize, so
// a second caller cannot obtain a monitor whose thread has not started. Null comes back when
// allocation or start-up fails, and the next call then tries afresh.
DataMoverBaseMonitor* DataMoverBaseMonitor::GetMonitor() {
    ZqCriticalSectionLock g(&s_cs);
    if (!s_pMonitor) {
        auto* monitor = new (std::nothrow) DataMoverBaseMonitor;
        if (!monitor) return nullptr;
        s_pMonitor = monitor;
        if (monitor->Initialize() != 0) {
            delete monitor;
            s_pMonitor = nullptr;
            return nullptr;
        }
        monitor->m_nRefCount = 1;
        return monitor;
    }
    ++s_pMonitor->m_nRefCount;
    return s_pMonitor;
}

// Stopping happens under s_cs, so a concurrent GetMonitor waits until the old thread is joined and
// then builds a new monitor. Passing null while no monitor exists does nothing.
int DataMoverBaseMonitor::ReleaseMonitor(DataMoverBaseMonitor* pMonitor) {
    ZqCriticalSectionLock g(&s_cs);
    if (s_pMonitor != pMonitor) {
        zqassert("s_pMonitor == pMonitor", "DataMover2/DataMoverBaseMonitor", __func__, __LINE__);
        return 0;
    }
    if (!s_pMonitor) return 0;
    if (--s_pMonitor->m_nRefCount <= 0) {
        s_pMonitor->DeInitialize();
        delete s_pMonitor;
        s_pMonitor = nullptr;
    }
    return 0;
}

int32_t DataMoverBaseMonitor::GetReferenceCount() {
    ZqCriticalSectionLock g(&s_cs);
    return s_pMonitor ? s_pMonitor->m_nRefCount : 0;
}

int DataMoverBaseMonitor::Initialize() {
    InitZQlog(m_pLogDef, "DM_MONITOR ", "nDATAMOVERBASE", static_cast<int64_t>(::getpid()));

    unsigned long period = 0;
    ZQPlatformInfo info;
    if (info.getNumber(ZqRegNames::kCargohost, kSleepValueName, &period) == 0) period = kDefaultSleepValueMins;
    // The value is cut to 32 bits and read as signed, so a large setting can turn negative:
    // 3000000000 becomes -1294967296, which the next check replaces with the default.
    m_nSleepValueMins = static_cast<int32_t>(static_cast<uint32_t>(period));
    // A period of 0 or less would make the thread check without pause.
    if (m_nSleepValueMins <= 0) m_nSleepValueMins = kDefaultSleepValueMins;
    ZQlog(m_pLogDef, 1, "Going to start monitoring thread. Check period set to [%d] minutes", m_nSleepValueMins);

    int const rc = m_thread.createThread(&DataMoverBaseMonitor::MonitorThreadStatic, this);
    if (rc < 0) {
        ZQlog(m_pLogDef, 1, "%s: Error starting monitoring thread. Ret [%d]", "DataMoverBaseMonitor::Initialize", rc);
        return -1;
    }
    m_bStarted = true;
    return 0;
}

// m_bStarted guards the join, so nothing is sent or joined if the thread never started. The join
// also waits for a pass already running, as the quit message is read only between passes.
int DataMoverBaseMonitor::DeInitialize() {
    if (m_bStarted) {
        ZQlog(m_pLogDef, 1, "Going to ask reservation monitoring thread to beat it.");
        SMonitorMessage quit;
        SendMessage(&quit);
        m_thread.joinThread(nullptr);
        m_bStarted = false;
    }
    return 0;
}

// The message is queued before the semaphore is released, so the thread woken by it finds it
// there.
int DataMoverBaseMonitor::SendMessage(SMonitorMessage const* msg) {
    {
        ZqCriticalSectionLock g(&m_queueLock);
        m_msgQueue.push_back(*msg);
    }
    m_sem.release(1);
    return 0;
}

// ---- registrations ----

int DataMoverBaseMonitor::RegisterDataWriter(DataWriterAPI* writer, int32_t rid) {
    auto* entry = new CRidToDataMoverMapEntry;
    entry->m_rid = rid;
    entry->m_pWriter = writer;
    // This reference belongs to the map; whoever takes the entry out of the map gives it back.
    entry->AddRef();

    CRidToDataMoverMapEntry* replaced = nullptr;
    {
        ZqCriticalSectionLock g(&m_ridMapLock);
        auto [it, inserted] = m_ridMap.emplace(rid, entry);
        if (!inserted) {
            replaced = it->second;
            it->second = entry;
        }
    }
    if (replaced) {
        // The replaced writer can no longer be found by its own unregistration, so the
        // monitor lets go of it here, after any pass that is using it.
        ZQlog(m_pLogDef, 1, "Reservation Id [%d] registered again. Releasing the replaced registration.", rid);
        {
            ZqCriticalSectionLock g(&replaced->m_entryLock);
            replaced->m_pWriter = nullptr;
        }
        replaced->ReleaseRef();
    }
    return 0;
}

// The map is keyed by reservation id, so the writer is found by a linear search, and an unknown
// writer is ignored. Taking m_entryLock waits for a pass that is using the writer; afterwards a
// pass still holding the entry sees null and skips it.
int DataMoverBaseMonitor::UnRegisterDataWriter(DataWriterAPI* writer) {
    CRidToDataMoverMapEntry* found = nullptr;
    {
        ZqCriticalSectionLock g(&m_ridMapLock);
        for (auto it = m_ridMap.begin(); it != m_ridMap.end(); ++it) {
            if (it->second->m_pWriter == writer) {
                found = it->second;
                m_ridMap.erase(it);
                break;
            }
        }
    }
    if (found) {
        {
            ZqCriticalSectionLock g(&found->m_entryLock);
            found->m_pWriter = nullptr;
        }
        found->ReleaseRef();
    }
    return 0;
}

// ---- the thread ----

void* DataMoverBaseMonitor::MonitorThreadStatic(void* arg) {
    static_cast<DataMoverBaseMonitor*>(arg)->MonitorThread();
    return nullptr;
}

int DataMoverBaseMonitor::MonitorThread() {
    ZQMMreserveMount client(kMonitorClientKind);
    ZQlog(m_pLogDef, 1, "%s: Reservation monitoring thread started.", kThreadName);
    int64_t const periodSec = int64_t{m_nSleepValueMins} * 60;
    bool renew = true;
    // The deadline is a fixed point in time, so messages do not stretch the period. With 10
    // minutes set, a non-quit message after 200 seconds leaves a wait of 400, not another 600.
    int64_t deadline = 0;
    for (;;) {
        if (renew) {
            renew = false;
            deadline = ZqTime::WallSeconds() + periodSec;
        }
        int64_t remaining = deadline - ZqTime::WallSeconds();
        // A negative rest would become a huge unsigned wait in the call below.
        if (remaining < 0) remaining = 0;
        if (m_sem.wait(static_cast<uint64_t>(remaining) * 1000)) {
            SMonitorMessage msg;
            {
                ZqCriticalSectionLock g(&m_queueLock);
                if (m_msgQueue.empty()) continue;
                msg = m_msgQueue.front();
                m_msgQueue.pop_front();
            }
            if (msg.nType == 0) {
                ZQlog(m_pLogDef, 1, "%s: Got quit message.", kThreadName);
                break;
            }
            continue;
        }
        // The new deadline is computed at the top of the loop, after the pass, so the period
        // counts from the end of one check to the start of the next wait's expiry.
        renew = true;
        CheckReservations(client);
    }
    ZQlog(m_pLogDef, 1, "%s: Reservation monitoring thread stopped.", kThreadName);
    return 0;
}

void DataMoverBaseMonitor::CheckReservations(ZQMMreserveMount& client) {
    CAutoMemory<MMRCIdAndResvIdInfo> requests;
    int count = 0;
    {
        ZqCriticalSectionLock g(&m_ridMapLock);
        if (m_ridMap.empty()) return;
        MMRCIdAndResvIdInfo* rq = requests.Allocate(m_ridMap.size());
        if (!rq) {
            ZQlog(m_pLogDef, 1, "%s: Could not allocate the request for [%zu] reservations", kThreadName,
                  m_ridMap.size());
            return;
        }
        // Released entries stay in the map until unregistered but are not asked about again, so
        // count may be smaller than the array.
        for (auto const& [rid, entry] : m_ridMap) {
            if (entry->m_bReleased.load()) continue;
            rq[count] = MMRCIdAndResvIdInfo{};
            rq[count].resvId = rid;
            ++count;
        }
    }
    if (count == 0) return;

    ZQlog(m_pLogDef, 1, "%s: Checking [%d] reservations for validity", kThreadName, count);
    MMRCIdAndResvIdIsValidInfo* results = nullptr;
    int const rc = client.isReservationValidForResvOrRCIDList(requests.Ptr(), count, &results);
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "Unable to talk to the AH to check validity of reservations. Ret [%d]", rc);
        // The result array is freed here on both paths; it starts as null, so a call that returned
        // none is harmless.
        delete[] results;
        return;
    }
    for (int i = 0; results && i < count; ++i) {
        MMRCIdAndResvIdIsValidInfo const& res = results[i];
        CRidToDataMoverMapEntry* entry = nullptr;
        {
            // The map was unlocked during the query, so the entry may be gone by now. The extra
            // reference keeps it alive after the map lock is dropped, even if it is unregistered
            // meanwhile.
            ZqCriticalSectionLock g(&m_ridMapLock);
            auto it = m_ridMap.find(res.resvId);
            if (it != m_ridMap.end()) {
                entry = it->second;
                entry->AddRef();
            }
        }
        if (!entry) continue;
        {
            // Held for as long as the writer is used, which makes unregistration wait. A writer
            // already cleared to null fails the cast below and is skipped.
            ZqCriticalSectionLock g(&entry->m_entryLock);
            // Only data movers register; anything else is passed over.
            auto* mover = dynamic_cast<DataMoverBaseTapeCat*>(entry->m_pWriter);
            if (mover) {
                if (res.isValid == 0) {
                    ZQlog(m_pLogDef, 1, "%s: Reservation Id [%d] is invalid. Releasing DataMover resources.",
                          kThreadName, res.resvId);
                    mover->InvalidDataWriterAndReleaseMediaResource(DmEvent::kReservationInvalid);
                    entry->m_bReleased = true;
                } else {
                    WatchStuckState(*mover);
                }
            }
        }
        entry->ReleaseRef();
    }
    delete[] results;
}

void DataMoverBaseMonitor::WatchStuckState(DataMoverBaseTapeCat& mover) {
    int64_t const now = ZqTime::WallSeconds();
    auto const state = static_cast<DataMoverStates>(mover.m_state.load(std::memory_order_acquire));
    int64_t const stateTime = mover.m_stateTime.load(std::memory_order_relaxed);
    bool const noEvent = mover.m_bNoEventStream;
    // The check period doubles as the limit: with 10 minutes, a state 600 seconds old passes and
    // one of 601 is reported. Nothing records an earlier warning, so it repeats on later passes
    // while the state lasts.
    if (now - stateTime <= int64_t{m_nSleepValueMins} * 60) return;

    std::vector<int64_t> jobs;
    mover.m_chunkInfo.getListOfJobs(jobs);
    if (jobs.empty()) return;
    std::string jobText;
    for (int64_t job : jobs) {
        if (!jobText.empty()) jobText += ", ";
        jobText += std::to_string(static_cast<unsigned long long>(job));
    }

    char timeText[32] = {};
    time_t const t = static_cast<time_t>(stateTime);
    if (::ctime_r(&t, timeText)) {
        size_t const n = std::strlen(timeText);
        // ctime_r ends its text with a newline, which would break the log line.
        if (n > 0) timeText[n - 1] = '\0';
    }

    unsigned int messageId = 0;
    char const* name = DataMoverBaseTapeCat::GetStateString(state, &messageId);
    ZQlog(m_pLogDef, 1, "Warning: DataMover for the jobs [%s] is in state [%d][%s]. State change time [%s]",
          jobText.c_str(), static_cast<int>(state), name, timeText);
    // Movers flagged this way get the log warning but no event.
    if (noEvent) return;
    EvEvent ev;
    ev << jobText.c_str();
    ev << messageId;
    ev.MajorEvent(DmEvent::kDataMoverStuck, 0, 0);
}
