#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/control/ZqControl.h"
#include "platform/threads/ZqSync.h"
#include "platform/threads/ZqThread.h"
#include "tests/support/ZqTestEnv.h"

using SyncTest = ZqTestEnv;
using namespace std::chrono_literals;

namespace {
// Spins (in real time) until cond holds or a generous bound passes.
template <class F>
bool Eventually(F cond) {
    for (int i = 0; i < 5000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}
}  // namespace

TEST_F(SyncTest, CriticalSectionIsReentrantForItsHolderAndExcludesOthers) {
    ZqCriticalSection cs;
    cs.enter(true);
    cs.enter(true);
    EXPECT_TRUE(cs.locked());
    bool otherGot = true;
    std::thread([&] { otherGot = cs.enter(false); }).join();
    EXPECT_FALSE(otherGot);
    cs.leave();
    std::thread([&] { otherGot = cs.enter(false); }).join();
    EXPECT_FALSE(otherGot);  // still held once
    cs.leave();
    EXPECT_FALSE(cs.locked());
    std::thread([&] {
        otherGot = cs.enter(false);
        if (otherGot) cs.leave();
    }).join();
    EXPECT_TRUE(otherGot);
    { ZqCriticalSectionLock nullGuard(nullptr); }  // a null lock is accepted
}

TEST_F(SyncTest, MonitorWaitReleasesEveryLevelAndRestoresThem) {
    ZqMonitor mon;
    std::atomic<int> phase{0};
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        ZqMonitorLock outer(&mon);
        ZqMonitorLock inner(&mon);  // two levels held
        phase = 1;
        woke = mon.wait(60 * 60 * 1000);
        phase = 2;
        // Both levels are held again: leaving once must not let the other thread in.
        mon.leave();
        phase = 3;
        std::this_thread::sleep_for(30ms);
        mon.enter();
    });
    ASSERT_TRUE(Eventually([&] { return phase == 1; }));
    {
        ZqMonitorLock lock(&mon);  // only possible because wait released both levels
        mon.broadcast();
    }
    ASSERT_TRUE(Eventually([&] { return phase >= 3; }));
    std::atomic<bool> entered{false};
    std::thread other([&] {
        mon.enter();
        entered = true;
        mon.leave();
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(entered);  // the waiter still holds one level
    waiter.join();
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(woke);
}

TEST_F(SyncTest, MonitorWaitTimesOutOnTheTestClock) {
    zqcontrol::Clock::SetScaled(10000.0);
    ZqMonitor mon;
    ZqMonitorLock lock(&mon);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mon.wait(10 * 60 * 1000));  // ten platform minutes
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(SyncTest, PulseWakesEveryCurrentWaiterAndLeavesTheEventReset) {
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        ZqEvent ev(manual);
        constexpr int kWaiters = 8;
        std::atomic<int> started{0}, woken{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < kWaiters; ++i) {
            ts.emplace_back([&] {
                ++started;
                if (ev.wait()) ++woken;
            });
        }
        ASSERT_TRUE(Eventually([&] { return started == kWaiters; }));
        std::this_thread::sleep_for(20ms);  // let them block
        ev.pulse();
        for (auto& t : ts) t.join();
        EXPECT_EQ(woken, kWaiters);
        EXPECT_FALSE(ev.wait(0));  // a pulse leaves nothing signalled
    }
}

TEST_F(SyncTest, ManualResetStaysSetAutoResetReleasesOneWaiter) {
    ZqEvent manual(true);
    manual.set();
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));
    manual.reset();
    EXPECT_FALSE(manual.wait(0));

    ZqEvent autoEv(false);
    autoEv.set();
    EXPECT_TRUE(autoEv.wait(0xFFFFFFFF));
    EXPECT_FALSE(autoEv.wait(0));
}

TEST_F(SyncTest, SemaphoreCountsUnits) {
    ZqSemaphore sem(0);
    EXPECT_FALSE(sem.wait(0));
    sem.release(2);
    EXPECT_TRUE(sem.wait(0));
    EXPECT_TRUE(sem.wait(0));
    EXPECT_FALSE(sem.wait(1));
    std::thread t([&] { sem.release(1); });
    EXPECT_TRUE(sem.wait(0xFFFFFFFF));
    t.join();
}

namespace {
void* ReportId(void* p) {
    *static_cast<uint32_t*>(p) = ZqThread::currentThreadID();
    return p;
}
}  // namespace

TEST_F(SyncTest, ThreadRunsJoinsAndKnowsItsId) {
    ZqThread t;
    uint32_t seen = 0;
    ASSERT_EQ(t.createThread(ReportId, &seen), 0);
    uint32_t id = t.getThreadID();
    EXPECT_NE(id, 0u);
    EXPECT_LT(t.createThread(ReportId, &seen), 0);  // already running
    void* result = nullptr;
    EXPECT_EQ(t.joinThread(&result), 0);
    EXPECT_EQ(result, &seen);
    EXPECT_EQ(seen, id);
}
