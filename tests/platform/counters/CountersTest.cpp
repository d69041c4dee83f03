// CTimeStamp, CStopWatch, CAverageCounter and counter groups: intervals, laps, averages and one counter per name.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/control/ZqControl.h"
#include "platform/counters/CounterGroup.h"
#include "platform/counters/StopWatch.h"
#include "platform/counters/TimeStamp.h"
#include "tests/support/ZqTestEnv.h"

// Every test drives the platform clock by hand.
class CountersTest : public ZqTestEnv {
protected:
    // The base set-up runs first, then the clock goes manual. From there the time a test measures
    // moves only through Advance, so the tests can compare exact durations without sleeping.
    void SetUp() override {
        ZqTestEnv::SetUp();
        zqcontrol::Clock::SetManual();
    }
    static void Advance(uint64_t ms) { zqcontrol::Clock::Advance(ms); }
};

TEST_F(CountersTest, TimeStampDifferenceIsAnIntervalOfHundredNanoseconds) {
    CTimeStamp zero;
    EXPECT_EQ(zero.Ticks(), 0);

    CTimeStamp const a = CTimeStamp::Now();
    Advance(1500);
    CTimeStamp const b = CTimeStamp::Now();
    CTimeInterval d = b - a;
    // One tick is 100 ns, so a millisecond is 10,000 ticks and 1500 ms give 15,000,000.
    EXPECT_EQ(d.Count(), 15000000);
    EXPECT_DOUBLE_EQ(d.AsSeconds(), 1.5);
    // Intervals are signed: the earlier stamp minus the later one is negative, not wrapped or
    // clamped to zero.
    EXPECT_DOUBLE_EQ((a - b).AsSeconds(), -1.5);
    d.Clear();
    EXPECT_EQ(d.Count(), 0);
    EXPECT_EQ(CTimeInterval().Count(), 0);
    EXPECT_DOUBLE_EQ(CTimeInterval(5).AsSeconds(), 5e-7);
}

TEST_F(CountersTest, StopWatchAddsUpLapsUntilReset) {
    CStopWatch sw;
    EXPECT_DOUBLE_EQ(sw.Time(), 0.0);
    sw.Stop();  // not running: nothing
    sw.Start();
    Advance(2000);
    sw.Stop();
    Advance(5000);  // not counted while stopped
    sw.Start();
    Advance(500);
    // 2000 ms from the first lap plus 500 ms from the one still running; the 5000 ms between them
    // would make it 7.5.
    EXPECT_DOUBLE_EQ(sw.Time(), 2.5);  // a running lap counts
    sw.Stop();
    // A second Stop must not add the finished lap again, which would give 3.0.
    sw.Stop();
    EXPECT_DOUBLE_EQ(sw.Time(), 2.5);
    sw.Reset();
    EXPECT_DOUBLE_EQ(sw.Time(), 0.0);
    EXPECT_FALSE(sw.IsRunning());
}

TEST_F(CountersTest, AverageCounterDividesByTheSamples) {
    CAverageCounter c(nullptr);
    c.Init("DMBaseOpen", 77);
    EXPECT_EQ(c.Samples(), 0u);
    // With no samples the average is 0, not the NaN of 0.0 / 0.
    EXPECT_DOUBLE_EQ(c.Average(), 0.0);
    c.Stop();  // without Start: no sample
    EXPECT_EQ(c.Samples(), 0u);
    // The laps are given in milliseconds but the average is in seconds: (1 + 2 + 3) / 3 = 2.0.
    for (uint64_t ms : {1000, 2000, 3000}) {
        c.Start();
        Advance(ms);
        c.Stop();
    }
    EXPECT_EQ(c.Samples(), 3u);
    EXPECT_DOUBLE_EQ(c.Average(), 2.0);
    EXPECT_EQ(c.Name(), "DMBaseOpen");
    EXPECT_EQ(c.JobId(), 77);
    c.Reset();
    EXPECT_EQ(c.Samples(), 0u);
    EXPECT_DOUBLE_EQ(c.Average(), 0.0);
}

TEST_F(CountersTest, GroupsHandOutOneCounterPerName) {
    CCounters own;
    std::string const name = std::string("17") + CCounterGroup::s_Separator + "2" + CCounterGroup::s_Separator +
                             "DataMover";
    auto group = own.LocalRoot()->CreateGroup(name);
    ASSERT_TRUE(group);
    // Creating a name that exists hands back the same group, so callers need not look it up first.
    EXPECT_EQ(own.LocalRoot()->CreateGroup(name), group);
    EXPECT_EQ(own.LocalRoot()->FindGroup(name), group);
    EXPECT_EQ(own.LocalRoot()->FindGroup("missing"), nullptr);
    EXPECT_EQ(CCounters::Root()->FindGroup(name), nullptr);  // a private tree stays private
    EXPECT_EQ(CCounters::Root(), CCounters::Root());

    auto rate = group->CreateAvgRateCounter("QueryInsert");
    EXPECT_EQ(group->FindAvgRateCounter("QueryInsert"), rate);
    rate->Stop(999);  // not started: ignored
    rate->Start();
    Advance(250);
    rate->Stop(4096);
    rate->Start();
    Advance(750);
    rate->Stop(1024);
    // 4096 + 1024; the 999 passed to Stop before any Start is in neither the total nor the sample
    // count.
    EXPECT_EQ(rate->TotalValue(), 5120u);
    EXPECT_EQ(rate->Samples(), 2u);
    EXPECT_DOUBLE_EQ(rate->TotalSeconds(), 1.0);

    auto simple = group->CreateSimpleCounter("DDB Wait");
    EXPECT_EQ(group->FindSimpleCounter("DDB Wait"), simple);
    EXPECT_EQ(group->FindAvgRateCounter("DDB Wait"), nullptr);  // kinds are separate
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The threads ask for the counter by name on each increment, so this exercises the
            // group's lookup under contention as well as the addition. A lost update or a second
            // counter of that name would leave the value below 8 * 10000.
            for (int i = 0; i < 10000; ++i) group->CreateSimpleCounter("DDB Wait")->Increment(1);
        });
    for (auto& t : threads) t.join();
    // Read and changed only after the joins, through the pointer taken before the threads started;
    // a negative step lowers the value.
    simple->Increment(-5);
    EXPECT_EQ(simple->Value(), 80000 - 5);
}
