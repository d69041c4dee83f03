#pragma once
// Lock, event, monitor and semaphore handles. Each wrapper owns one platform object;
// a failed construction throws a plain character string.
#include <cstdint>

namespace zqcontrol::threads {
// Hook points of ZqMonitor::wait (zqcontrol::Hooks), object the monitor. Begun: the waiter
// has let the monitor go and counts as waiting, so a broadcast from now on wakes it.
// TimedOut: its time has passed and it has not yet taken the monitor back, so a broadcast
// now no longer counts for this wait.
inline constexpr char kHookMonitorWaitBegun[] = "ZqMonitor::wait.begun";
inline constexpr char kHookMonitorWaitTimedOut[] = "ZqMonitor::wait.timedOut";
}  // namespace zqcontrol::threads

class ZqCriticalSectionH;
class ZqEventH;
class ZqMonitorH;
class ZqSemaphoreH;

// Re-entrant for the thread that holds it.
class ZqCriticalSection {
public:
    ZqCriticalSection();
    ~ZqCriticalSection();
    ZqCriticalSection(ZqCriticalSection const&) = delete;
    ZqCriticalSection& operator=(ZqCriticalSection const&) = delete;

    // With wait false only tries; returns whether the lock is now held.
    bool enter(bool wait = true);
    void leave();
    // Whether the calling thread holds the lock.
    bool locked() const;

private:
    ZqCriticalSectionH* m_pHandle = nullptr;
};

class ZqCriticalSectionLock {
public:
    explicit ZqCriticalSectionLock(ZqCriticalSection* cs) : m_pcs(cs) {
        if (m_pcs) m_pcs->enter(true);
    }
    ~ZqCriticalSectionLock() {
        if (m_pcs) m_pcs->leave();
    }
    ZqCriticalSectionLock(ZqCriticalSectionLock const&) = delete;
    ZqCriticalSectionLock& operator=(ZqCriticalSectionLock const&) = delete;

private:
    ZqCriticalSection* m_pcs;
};

// Manual-reset (true) stays signalled until reset; auto-reset (false) releases one waiter
// per set.
class ZqEvent {
public:
    explicit ZqEvent(bool manualReset);
    ~ZqEvent();
    ZqEvent(ZqEvent const&) = delete;
    ZqEvent& operator=(ZqEvent const&) = delete;

    void set();
    void reset();
    // Wakes every thread waiting now and leaves the event reset; a waiter that has begun
    // its wait cannot miss it.
    void pulse();
    bool wait();
    // Milliseconds on the platform clock; 0xFFFFFFFF waits without limit.
    bool wait(unsigned long ms);
    // Threads inside wait now, counted once their wait has begun (a pulse reaches them).
    int waiters() const;

private:
    ZqEventH* m_pHandle = nullptr;
};

// Mutex with a condition, re-entrant for its holder. wait releases every level the
// thread holds and restores them before returning.
class ZqMonitor {
public:
    ZqMonitor();
    virtual ~ZqMonitor();
    ZqMonitor(ZqMonitor const&) = delete;
    ZqMonitor& operator=(ZqMonitor const&) = delete;

    void enter();
    void leave();
    // True when woken by broadcast, false when the time passed.
    bool wait(unsigned long ms);
    void broadcast();

private:
    ZqMonitorH* m_pHandle = nullptr;
};

class ZqMonitorLock {
public:
    explicit ZqMonitorLock(ZqMonitor* m) : m_pMonitor(m) {
        if (m_pMonitor) m_pMonitor->enter();
    }
    ~ZqMonitorLock() {
        if (m_pMonitor) m_pMonitor->leave();
    }
    ZqMonitorLock(ZqMonitorLock const&) = delete;
    ZqMonitorLock& operator=(ZqMonitorLock const&) = delete;

private:
    ZqMonitor* m_pMonitor;
};

class ZqSemaphore {
public:
    explicit ZqSemaphore(int32_t initialCount);
    ~ZqSemaphore();
    ZqSemaphore(ZqSemaphore const&) = delete;
    ZqSemaphore& operator=(ZqSemaphore const&) = delete;

    // True when a unit was taken, false when the time passed (0xFFFFFFFF: no limit).
    bool wait(uint64_t ms);
    void release(int32_t n = 1);

private:
    ZqSemaphoreH* m_pHandle = nullptr;
};
