/*
 * Runs submitted functions on a fixed set of threads that share one queue, one mutex and one
 * condition variable. submit appends an item under the lock and wakes one worker, which takes the
 * front item and runs it outside the lock. Work is accepted only between a successful
 * initThreadPool and shutdown.
 */
#include "platform/threads/ZqThreadPool.h"

#include <pthread.h>

#include <system_error>

#include "platform/control/ZqControl.h"

ZqThreadPool::~ZqThreadPool() { shutdown(); }

int ZqThreadPool::initThreadPool(char const* name, int idleTimeoutSecs, int initialThreads, int maxThreads,
                                 int minThreads) {
    (void)idleTimeoutSecs;
    if (initialThreads < 1 || maxThreads < initialThreads || minThreads < 0 || minThreads > maxThreads) return -1;
    if (auto f = zqcontrol::Faults::Check(zqcontrol::threads::kOpInitThreadPool); f && f->Fails()) return -1;
    std::lock_guard g(m_Mu);
    if (m_bStarted) return -1;
    m_sName = name ? name : "";
    // The system keeps 15 characters of a thread's name.
    std::string const threadName = m_sName.substr(0, 15);
    try {
        for (int i = 0; i < maxThreads; ++i) {
            m_Workers.emplace_back([this] { Run(); });
            pthread_setname_np(m_Workers.back().native_handle(), threadName.c_str());
        }
    } catch (std::system_error const&) {
        m_bStopping = true;
        m_Cv.notify_all();
        // The workers need the mutex to see m_bStopping and return, so joining them while holding
        // it would deadlock. It is locked again because the guard still unlocks it on return.
        m_Mu.unlock();
        for (auto& t : m_Workers) t.join();
        m_Mu.lock();
        m_Workers.clear();
        m_bStopping = false;
        return -1;
    }
    m_bStarted = true;
    return 0;
}

bool ZqThreadPool::submit(Work work) {
    if (!work) return false;
    {
        std::lock_guard g(m_Mu);
        if (!m_bStarted || m_bStopping) return false;
        m_Queue.push_back(std::move(work));
    }
    m_Cv.notify_one();
    return true;
}

void ZqThreadPool::shutdown() {
    {
        std::lock_guard g(m_Mu);
        m_bStopping = true;
    }
    m_Cv.notify_all();
    for (auto& t : m_Workers)
        if (t.joinable()) t.join();
}

void ZqThreadPool::Run() {
    for (;;) {
        Work work;
        {
            std::unique_lock lk(m_Mu);
            m_Cv.wait(lk, [this] { return m_bStopping || !m_Queue.empty(); });
            // Stopping alone does not end a worker: the queue must be empty too, so items queued
            // before shutdown still run.
            if (m_Queue.empty()) return;
            work = std::move(m_Queue.front());
            m_Queue.pop_front();
        }
        // Running without the lock lets other workers proceed and lets the work itself call
        // submit.
        work();
    }
}
