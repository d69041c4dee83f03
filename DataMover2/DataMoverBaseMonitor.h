#pragma once
// Process-wide reservation monitor. Data movers that hold a reserved volume register
// here; one thread asks the media manager every period whether those reservations are
// still valid, fails the movers whose reservation is gone and warns about movers that
// have stayed in one state for longer than a period.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

#include "common/ZQlog.h"
#include "platform/threads/ZqSync.h"
#include "platform/threads/ZqThread.h"

class DataWriterAPI;
class DataMoverBaseTapeCat;
class ZQMMreserveMount;

// One message to the monitor thread; type 0 asks it to quit.
struct SMonitorMessage {
    int32_t nType = 0;
    int64_t nPayload[5] = {};
};

// One registration, reference counted: the map holds one reference, a check pass holds
// another while it uses the writer.
class CRidToDataMoverMapEntry {
public:
    CRidToDataMoverMapEntry() = default;
    CRidToDataMoverMapEntry(CRidToDataMoverMapEntry const&) = delete;
    CRidToDataMoverMapEntry& operator=(CRidToDataMoverMapEntry const&) = delete;

    void AddRef();
    // Frees the entry when the last reference goes.
    void ReleaseRef();

    int32_t m_rid = 0;
    DataWriterAPI* m_pWriter = nullptr;  // guarded by m_entryLock
    ZqCriticalSection m_entryLock;
    // Set once the writer has been told that its reservation is gone.
    std::atomic<bool> m_bReleased{false};

private:
    ~CRidToDataMoverMapEntry() = default;

    ZqCriticalSection m_refLock;
    int64_t m_nRef = 0;
};

class DataMoverBaseMonitor {
public:
    // Period used when the registry names none, or one of 0 minutes or less.
    static constexpr int32_t kDefaultSleepValueMins = 10;

    DataMoverBaseMonitor(DataMoverBaseMonitor const&) = delete;
    DataMoverBaseMonitor& operator=(DataMoverBaseMonitor const&) = delete;

    // The monitor with one more reference; the first call creates it and starts its
    // thread. Null when the thread cannot start.
    static DataMoverBaseMonitor* GetMonitor();
    // Drops a reference taken by GetMonitor; the last one stops and joins the thread and
    // destroys the monitor. A pointer that is not the current monitor changes nothing.
    static int ReleaseMonitor(DataMoverBaseMonitor* pMonitor);

    int RegisterDataWriter(DataWriterAPI* writer, int32_t rid);
    // Returns once the monitor thread no longer uses the writer.
    int UnRegisterDataWriter(DataWriterAPI* writer);

    int Initialize();
    int DeInitialize();
    int SendMessage(SMonitorMessage const* msg);

    static void* MonitorThreadStatic(void* arg);
    int MonitorThread();

    int32_t GetSleepValueMins() const { return m_nSleepValueMins; }
    bool IsStarted() const { return m_bStarted; }
    // References held on the current monitor; 0 when none exists.
    static int32_t GetReferenceCount();

private:
    DataMoverBaseMonitor();
    ~DataMoverBaseMonitor() = default;

    void CheckReservations(ZQMMreserveMount& client);
    void WatchStuckState(DataMoverBaseTapeCat& mover);

    int32_t m_nSleepValueMins = kDefaultSleepValueMins;
    _ZqLogDef m_logDef;
    _ZqLogDef* m_pLogDef = &m_logDef;
    bool m_bStarted = false;
    ZqThread m_thread;
    ZqCriticalSection m_ridMapLock;
    std::map<int32_t, CRidToDataMoverMapEntry*> m_ridMap;
    ZqSemaphore m_sem{0};
    ZqCriticalSection m_queueLock;
    std::deque<SMonitorMessage> m_msgQueue;
    int32_t m_nRefCount = 0;

    static DataMoverBaseMonitor* s_pMonitor;
    static ZqCriticalSection s_cs;
};
