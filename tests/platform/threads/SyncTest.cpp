// ZqSync and ZqThread: critical sections, monitors, events and semaphores on the test clock, and thread runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/control/ZqControl.h"
#include "platform/threads/ZqSync.h"
#include "platform/threads/ZqThread.h"
#include "tests/support/ZqTestEnv.h"

using SyncTest = ZqTestEnv;
using namespace std::chrono_literals;

namespace {
// Polls (in real time) until cond holds or a generous bound passes.
template <class F>
bool Eventually(F cond) {
    for (int i = 0; i < 5000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

// Voluntary context switches of a thread that sleeps in the kernel; none for a thread that
// runs or has ended.
std::optional<long> SleepMark(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    bool asleep = false;
    std::optional<long> switches;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:"))
            asleep = line.find("S (sleeping)") != std::string::npos;
        else if (line.starts_with("voluntary_ctxt_switches:"))
            switches = std::stol(line.substr(line.find(':') + 1));
    }
    if (!asleep) return std::nullopt;
    return switches;
}

// Whether every thread slept throughout two looks at them. The threads of these tests sleep
// only in a wait of the primitive under test or on its inner mutex, and a thread queued on
// that mutex is woken before the holder goes to sleep: so threads asleep throughout are all
// inside the wait.
bool AllAsleep(std::vector<pid_t> const& tids) {
    std::vector<long> first;
    for (pid_t tid : tids) {
        auto mark = SleepMark(tid);
        if (!mark) return false;
        first.push_back(*mark);
    }
    for (size_t i = 0; i < tids.size(); ++i)
        if (SleepMark(tids[i]) != first[i]) return false;
    return true;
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
    std::atomic<bool> waiting{false}, leftOnce{false}, probed{false}, woke{false};
    std::atomic<int> levels{0};  // levels the waiter holds by its own count
    std::thread waiter([&] {
        ZqMonitorLock outer(&mon);
        ZqMonitorLock inner(&mon);
        levels = 2;
        waiting = true;
        woke = mon.wait(60 * 60 * 1000);
        mon.leave();
        levels = 1;
        leftOnce = true;
        probed.wait(false);
        levels = 0;
    });
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    {
        ZqMonitorLock lock(&mon);  // only possible because wait released both levels
        mon.broadcast();
    }
    ASSERT_TRUE(Eventually([&] { return leftOnce.load(); }));

    // The waiter holds its second level again: another thread must sleep in enter.
    std::atomic<pid_t> otherTid{0};
    std::atomic<int> levelsSeen{-1};
    std::thread other([&] {
        otherTid = ::gettid();
        mon.enter();
        levelsSeen = levels.load();
        mon.leave();
    });
    ASSERT_TRUE(Eventually([&] { return levelsSeen != -1 || (otherTid != 0 && AllAsleep({otherTid})); }));
    EXPECT_EQ(levelsSeen, -1);
    probed = true;
    probed.notify_one();
    waiter.join();
    other.join();
    EXPECT_EQ(levelsSeen, 0);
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
        std::atomic<int> woken{0};
        std::vector<std::atomic<pid_t>> tids(kWaiters);
        std::vector<std::thread> ts;
        for (int i = 0; i < kWaiters; ++i) {
            ts.emplace_back([&, i] {
                tids[i] = ::gettid();
                if (ev.wait()) ++woken;
            });
        }
        ASSERT_TRUE(Eventually([&] {
            std::vector<pid_t> all;
            for (auto const& tid : tids) all.push_back(tid);
            return std::find(all.begin(), all.end(), 0) == all.end() && AllAsleep(all);
        }));
        EXPECT_EQ(woken, 0);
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

// A test hook at Begun can still make a broadcast the wait sees; one at TimedOut cannot, and
// the wait then takes the monitor back as usual.
TEST_F(SyncTest, MonitorHookPointsLieWhereABroadcastStillCountsAndWhereItNoLongerDoes) {
    zqcontrol::Clock::SetScaled(10000.0);
    ZqMonitor mon;
    struct Case {
        char const* point;
        unsigned long ms;
        bool woken;
    } const cases[] = {
        {zqcontrol::threads::kHookMonitorWaitBegun, 60 * 60 * 1000, true},
        {zqcontrol::threads::kHookMonitorWaitTimedOut, 1, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.point);
        int runs = 0;
        zqcontrol::Hooks::Set(c.point, [&](void const* object, std::string_view) {
            EXPECT_EQ(object, &mon);
            if (++runs == 1) mon.broadcast();
        });
        {
            ZqMonitorLock lock(&mon);
            EXPECT_EQ(mon.wait(c.ms), c.woken);
        }
        EXPECT_EQ(runs, 1);
        zqcontrol::Hooks::Erase(c.point);
    }
}
