#pragma once
// Fixed-size pool of named worker threads that run queued work items in submission order.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zqcontrol::threads {
// Operation for zqcontrol::Faults: a failing call makes initThreadPool start no worker and
// return -1, as when the system has no threads to give.
inline constexpr char kOpInitThreadPool[] = "ZqThreadPool::initThreadPool";
}  // namespace zqcontrol::threads

class ZqThreadPool {
public:
    using Work = std::function<void()>;

    ZqThreadPool() = default;
    // Lets queued work finish, then joins the workers.
    ~ZqThreadPool();
    ZqThreadPool(ZqThreadPool const&) = delete;
    ZqThreadPool& operator=(ZqThreadPool const&) = delete;

    // Starts `maxThreads` workers named after `name`. The pool never grows or shrinks, so
    // the idle time-out has nothing to govern; the counts must still be consistent
    // (1 <= initial <= max, min <= max). 0 on success, -1 for bad counts, a second call or
    // a worker that cannot be started (then none is left running).
    int initThreadPool(char const* name, int idleTimeoutSecs, int initialThreads, int maxThreads, int minThreads);

    // Queues work for the next free worker; false before initThreadPool or after shutdown.
    bool submit(Work work);
    // Stops taking work, runs what is queued and joins the workers. Idempotent.
    void shutdown();

    std::string const& name() const { return m_sName; }
    int threadCount() const { return static_cast<int>(m_Workers.size()); }

private:
    void Run();

    std::string m_sName;
    std::mutex m_Mu;
    std::condition_variable m_Cv;
    std::deque<Work> m_Queue;
    std::vector<std::thread> m_Workers;
    bool m_bStarted = false;
    bool m_bStopping = false;
};
