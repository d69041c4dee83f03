#pragma once
#include <pthread.h>

#include <cstdint>

namespace zqcontrol::threads {
// Operation for zqcontrol::Faults: a failing call makes createThread start no thread and
// return -1, as when the system has no threads to give.
inline constexpr char kOpCreateThread[] = "ZqThread::createThread";
}  // namespace zqcontrol::threads

// One platform thread. Entry functions take and return an opaque pointer.
class ZqThread {
public:
    using EntryFn = void* (*)(void*);

    ZqThread() = default;
    ~ZqThread();
    ZqThread(ZqThread const&) = delete;
    ZqThread& operator=(ZqThread const&) = delete;

    // 0 on success, negative on failure (a thread already running counts as failure).
    int createThread(EntryFn entry, void* arg);
    // Returns when the thread has ended; its result goes to *result when given.
    int joinThread(void** result);

    // Id of this object's thread, for log lines.
    uint32_t getThreadID() const { return pthread2threadId(m_hThread); }

    static uint32_t pthread2threadId(pthread_t handle);
    // Id of the calling thread (the same numbering as getThreadID).
    static uint32_t currentThreadID();

private:
    pthread_t m_hThread{};
    bool m_bStarted = false;
};
