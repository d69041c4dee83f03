// ZqTime: sleeps and timed waits on the manual and scaled test clocks, and the return to true time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/control/ZqControl.h"
#include "tests/support/ZqTestEnv.h"

using TimeTest = ZqTestEnv;

// Shows that sleeps and timed waits follow the platform clock and not the real one. Each test
// switches zqcontrol::Clock to manual or scaled, lets a long platform time pass, and uses the
// steady or system clock as the outside measure. The last test checks that ResetAll removes the
// lead a test has built up.
TEST_F(TimeTest, TenMinuteSleepOnManualClockReturnsAtOnce) {
    zqcontrol::Clock::SetManual();
    uint64_t before = ZqTime::NowMs();
    int64_t wallBefore = ZqTime::WallSeconds();
    auto realStart = std::chrono::steady_clock::now();
    YJSLEEP_InTeRnAl(10 * 60 * 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
    EXPECT_EQ(ZqTime::NowMs() - before, 600000u);
    // WallSeconds counts whole seconds, so one second of slack is left below the 600 that were
    // slept.
    EXPECT_GE(ZqTime::WallSeconds() - wallBefore, 599);
}

TEST_F(TimeTest, ManualTimedWaitEndsWhenTheTestAdvancesTheClock) {
    zqcontrol::Clock::SetManual();
    std::mutex mu;
    std::condition_variable cv;
    bool woke = true;
    std::atomic<bool> done{false};
    std::thread t([&] {
        std::unique_lock lk(mu);
        // The predicate never holds, so only the timeout can end this wait; woke starts as true so
        // that a false must come from WaitFor.
        woke = ZqTime::WaitFor(cv, lk, 3600 * 1000, [] { return false; });
        done = true;
    });
    // The waiter may read the clock after any one advance, so keep driving it.
    while (!done) {
        zqcontrol::Clock::Advance(3600 * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.join();
    EXPECT_FALSE(woke);
}

TEST_F(TimeTest, ScaledClockRunsFaster) {
    zqcontrol::Clock::SetScaled(1000.0);
    uint64_t before = ZqTime::NowMs();
    auto realStart = std::chrono::steady_clock::now();
    // At 1000 times real speed, 60000 platform milliseconds take about 60 real ones.
    ZqTime::SleepMs(60 * 1000);  // one platform minute
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
    EXPECT_GE(ZqTime::NowMs() - before, 60000u);
}

// A test that ran the clock ahead must not leave the next one reading a future time.
TEST_F(TimeTest, ResetReturnsToTheTrueTime) {
    struct Case {
        char const* name;
        void (*runAhead)();
    };
    Case const cases[] = {
        {"manual", [] {
             zqcontrol::Clock::SetManual();
             ZqTime::SleepMs(10 * 60 * 1000);
         }},
        {"scaled", [] {
             zqcontrol::Clock::SetScaled(100000.0);
             ZqTime::SleepMs(10 * 60 * 1000);
         }},
        {"scaled then real", [] {
             // Going back to real mode alone keeps the lead: the 599-second check after runAhead
             // must hold for this case too, and only ResetAll takes it away.
             zqcontrol::Clock::SetScaled(100000.0);
             ZqTime::SleepMs(10 * 60 * 1000);
             zqcontrol::Clock::SetReal();
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t const before = ::time(nullptr);
        c.runAhead();
        ASSERT_GE(ZqTime::WallSeconds() - before, 599);
        zqcontrol::ResetAll();
        int64_t const wall = ZqTime::WallSeconds();
        EXPECT_GE(wall, before);
        // The true time is read after wall, so even a second that ticks over in between cannot
        // break this bound.
        EXPECT_LE(wall, ::time(nullptr));
        EXPECT_EQ(zqcontrol::Clock::CurrentMode(), ZqTime::Mode::Real);
        // A duration converts one to one again, so no scale factor is left behind either.
        EXPECT_EQ(ZqTime::RealDuration(1000), std::chrono::seconds(1));
    }
}
