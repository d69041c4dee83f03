// Fails a test instead of letting it hang: armed for the body of a test, it aborts the
// process if the body has not disarmed it (by ending its scope) in time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zqtest {

class Watchdog {
public:
    explicit Watchdog(int seconds) : m_Thread([this, seconds] {
        std::unique_lock<std::mutex> lock(m_Mu);
        if (!m_Cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_bDone; })) {
            ADD_FAILURE() << "deadlock: the watchdog fired";
            std::abort();
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_Mu);
            m_bDone = true;
        }
        m_Cv.notify_all();
        m_Thread.join();
    }

private:
    std::mutex m_Mu;
    std::condition_variable m_Cv;
    bool m_bDone = false;
    std::thread m_Thread;
};

}  // namespace zqtest
