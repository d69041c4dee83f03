/*
 * Builds a re-entrant lock, an event, a monitor and a counting semaphore on standard mutexes and
 * condition variables, each behind a heap-allocated handle that its wrapper owns. Event, monitor
 * and semaphore keep their state in plain fields guarded by the handle's mutex, and their waits
 * test a predicate over it, so a spurious wake-up does not end a wait. Pulses and broadcasts are
 * counted, not flagged: a waiter compares the count with the one it saw on entry. The wrapper must
 * outlive every thread still inside one of its calls.
 */
#include "platform/threads/ZqSync.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"

namespace {

bool Unlimited(uint64_t ms) { return ms >= ZqTime::kInfinite; }

// True once ready holds; false when ms ran out first. An unlimited wait never times out.
template <class Pred>
bool WaitReady(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint64_t ms, Pred ready) {
    if (!Unlimited(ms)) return ZqTime::WaitFor(cv, lk, ms, ready);
    cv.wait(lk, ready);
    return true;
}

// The handles are made without exceptions of the allocator; the classes report a failed
// allocation with a text of their own.
template <class H, class... Args>
H* NewHandle(char const* failure, Args... args) {
    H* const h = new (std::nothrow) H(args...);
    // Thrown as char const*, so a handler for std::exception does not catch it.
    if (!h) throw failure;
    return h;
}

template <class H>
void DeleteHandle(H*& h) {
    delete h;
    h = nullptr;
}

}  // namespace

// Every record's Read enters two of these: one plain mutex, taken on the first entry only.
// Only the owner ever stores its own id, so a thread that reads its id back holds the lock;
// depth is touched by the owner alone.
class ZqCriticalSectionH {
public:
    std::mutex mu;
    // Atomic because enter, leave and locked read it without holding mu. Relaxed order is enough:
    // a thread only asks whether the value is its own id, and mu orders the protected data.
    std::atomic<std::thread::id> owner{};
    int depth = 0;
};

ZqCriticalSection::ZqCriticalSection()
    : m_pHandle(NewHandle<ZqCriticalSectionH>("Not enough memory to initialize ZqCriticalSection")) {}

ZqCriticalSection::~ZqCriticalSection() { DeleteHandle(m_pHandle); }

bool ZqCriticalSection::enter(bool wait) {
    ZqCriticalSectionH& h = *m_pHandle;
    std::thread::id const me = std::this_thread::get_id();
    if (h.owner.load(std::memory_order_relaxed) == me) {
        ++h.depth;
        return true;
    }
    if (wait) {
        h.mu.lock();
    } else if (!h.mu.try_lock()) {
        return false;
    }
    h.owner.store(me, std::memory_order_relaxed);
    h.depth = 1;
    return true;
}

void ZqCriticalSection::leave() {
    ZqCriticalSectionH& h = *m_pHandle;
    // Leaving a lock this thread does not hold would corrupt the mutex: ignore it.
    if (h.owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    // After two enters the first leave only lowers depth from 2 to 1; the second unlocks.
    if (--h.depth > 0) return;
    // Cleared before the unlock: afterwards another thread may already have stored its id, and
    // this store would wipe it out.
    h.owner.store(std::thread::id(), std::memory_order_relaxed);
    h.mu.unlock();
}

bool ZqCriticalSection::locked() const {
    return m_pHandle->owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

class ZqEventH {
public:
    explicit ZqEventH(bool manual) : manualReset(manual) {}
    std::mutex mu;
    std::condition_variable cv;
    bool const manualReset;
    bool signalled = false;
    uint64_t pulses = 0;  // a pulse wakes every waiter that saw the older count
    int waiting = 0;
};

ZqEvent::ZqEvent(bool manualReset)
    : m_pHandle(NewHandle<ZqEventH>("Not enough memory to initialize ZqEvent", manualReset)) {}

ZqEvent::~ZqEvent() { DeleteHandle(m_pHandle); }

void ZqEvent::set() {
    std::lock_guard g(m_pHandle->mu);
    m_pHandle->signalled = true;
    // The signal is a flag, not a count: two sets before a wait on an auto-reset event let one
    // waiter through.
    if (m_pHandle->manualReset)
        m_pHandle->cv.notify_all();
    else
        m_pHandle->cv.notify_one();
}

void ZqEvent::reset() {
    std::lock_guard g(m_pHandle->mu);
    m_pHandle->signalled = false;
}

void ZqEvent::pulse() {
    std::lock_guard g(m_pHandle->mu);
    ++m_pHandle->pulses;
    m_pHandle->signalled = false;
    m_pHandle->cv.notify_all();
}

bool ZqEvent::wait() { return wait(ZqTime::kInfinite); }

bool ZqEvent::wait(unsigned long ms) {
    ZqEventH& h = *m_pHandle;
    std::unique_lock lk(h.mu);
    // Taken under mu, so a later pulse always differs from it. If pulses is 4 here, a pulse makes
    // it 5 and the wait succeeds although signalled is false again.
    uint64_t const seen = h.pulses;
    ++h.waiting;
    auto ready = [&] { return h.signalled || h.pulses != seen; };
    bool const ok = WaitReady(h.cv, lk, ms, ready);
    --h.waiting;
    // Only a waiter let through by the signal itself consumes it. One that was pulsed leaves a set
    // that followed the pulse for another waiter.
    if (ok && !h.manualReset && h.signalled && h.pulses == seen) h.signalled = false;
    return ok;
}

int ZqEvent::waiters() const {
    std::lock_guard g(m_pHandle->mu);
    return m_pHandle->waiting;
}

// mu guards only the bookkeeping and is not kept between enter and leave; ownership is the pair
// owner and depth, with depth 0 meaning free. Separate conditions keep a released monitor from
// waking threads that wait for a broadcast.
class ZqMonitorH {
public:
    std::mutex mu;
    std::condition_variable freeCv;   // ownership released
    std::condition_variable waitCv;   // broadcast
    std::thread::id owner;
    int depth = 0;
    uint64_t broadcasts = 0;

    // Takes ownership with the given depth; lk holds mu.
    void Acquire(std::unique_lock<std::mutex>& lk, int levels) {
        freeCv.wait(lk, [&] { return depth == 0; });
        owner = std::this_thread::get_id();
        depth = levels;
    }
};

ZqMonitor::ZqMonitor()
    : m_pHandle(NewHandle<ZqMonitorH>("Not enough memory to initialize ZqMonitor")) {}

ZqMonitor::~ZqMonitor() { DeleteHandle(m_pHandle); }

void ZqMonitor::enter() {
    ZqMonitorH& h = *m_pHandle;
    std::unique_lock lk(h.mu);
    if (h.depth > 0 && h.owner == std::this_thread::get_id()) {
        ++h.depth;
        return;
    }
    h.Acquire(lk, 1);
}

void ZqMonitor::leave() {
    ZqMonitorH& h = *m_pHandle;
    std::lock_guard g(h.mu);
    if (h.depth == 0 || h.owner != std::this_thread::get_id()) return;
    if (--h.depth == 0) {
        h.owner = std::thread::id();
        // One wake-up is enough, since only one thread can take the freed monitor.
        h.freeCv.notify_one();
    }
}

bool ZqMonitor::wait(unsigned long ms) {
    ZqMonitorH& h = *m_pHandle;
    std::unique_lock lk(h.mu);
    bool const held = h.depth > 0 && h.owner == std::this_thread::get_id();
    // A caller that does not hold the monitor may wait too; it then returns without owning it.
    int const levels = held ? h.depth : 0;
    if (held) {
        h.depth = 0;
        h.owner = std::thread::id();
        h.freeCv.notify_one();
    }
    // mu has been held since ownership was given up, so a broadcast by the next owner comes after
    // this reading and counts as new.
    uint64_t const seen = h.broadcasts;
    auto woken = [&] { return h.broadcasts != seen; };
    auto hook = [&](char const* point) {
        if (!zqcontrol::Hooks::Any()) return;
        // The hook runs without mu so that it can enter or broadcast on this same monitor without
        // deadlock.
        lk.unlock();
        zqcontrol::Hooks::Run(point, this);
        lk.lock();
    };
    hook(zqcontrol::threads::kHookMonitorWaitBegun);
    bool const ok = WaitReady(h.waitCv, lk, ms, woken);
    if (!ok) hook(zqcontrol::threads::kHookMonitorWaitTimedOut);
    // Taking the monitor back has no time limit, so the call can last longer than ms even when it
    // reports a time-out. A thread that came in with depth 3 leaves with depth 3.
    if (held) h.Acquire(lk, levels);
    return ok;
}

// Ownership is not required. Threads that begin waiting later see the raised count as their
// starting point and are not woken by it.
void ZqMonitor::broadcast() {
    ZqMonitorH& h = *m_pHandle;
    std::lock_guard g(h.mu);
    ++h.broadcasts;
    h.waitCv.notify_all();
}

class ZqSemaphoreH {
public:
    explicit ZqSemaphoreH(int32_t n) : count(n) {}
    std::mutex mu;
    std::condition_variable cv;
    // Wider than the int32_t amounts added to it, so a release on top of a large count does not
    // overflow.
    int64_t count;
};

ZqSemaphore::ZqSemaphore(int32_t initialCount)
    : m_pHandle(NewHandle<ZqSemaphoreH>("Not enough memory to initialize ZqSemaphore", initialCount)) {}

ZqSemaphore::~ZqSemaphore() { DeleteHandle(m_pHandle); }

bool ZqSemaphore::wait(uint64_t ms) {
    ZqSemaphoreH& h = *m_pHandle;
    std::unique_lock lk(h.mu);
    auto ready = [&] { return h.count > 0; };
    bool const ok = WaitReady(h.cv, lk, ms, ready);
    // Test and decrement happen under the same hold of mu, so two waiters cannot take one unit.
    if (ok) --h.count;
    return ok;
}

void ZqSemaphore::release(int32_t n) {
    if (n <= 0) return;
    ZqSemaphoreH& h = *m_pHandle;
    std::lock_guard g(h.mu);
    h.count += n;
    // One wake-up for each unit; units that find no waiter stay in count for later waits.
    for (int32_t i = 0; i < n; ++i) h.cv.notify_one();
}
