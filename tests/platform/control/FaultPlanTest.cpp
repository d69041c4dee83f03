// zqcontrol::Faults, the fault plan's call counting and arming: calls of an unarmed
// stand-in are still counted exactly, faults armed later count from then on, and a clear
// disarms and zeroes every count.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/control/ZqControl.h"
#include "tests/support/ZqTestEnv.h"

namespace {

constexpr char kOp[] = "FaultPlanTest::Op";
constexpr char kOther[] = "FaultPlanTest::Other";

class FaultPlanTest : public ZqTestEnv {};

void CheckTimes(char const* op, int n) {
    for (int i = 0; i < n; ++i) EXPECT_FALSE(zqcontrol::Faults::Check(op).has_value());
}

TEST_F(FaultPlanTest, UnarmedCallsAreCountedPerOperationWhateverTextNamesThem) {
    CheckTimes(kOp, 3);
    CheckTimes(kOther, 1);
    // The same name in another buffer is the same operation.
    std::string const copy(kOp);
    EXPECT_FALSE(zqcontrol::Faults::Check(copy).has_value());
    EXPECT_EQ(zqcontrol::Faults::CallCount(kOp), 4u);
    EXPECT_EQ(zqcontrol::Faults::CallCount(kOther), 1u);
    EXPECT_EQ(zqcontrol::Faults::CallCount("FaultPlanTest::Never"), 0u);
}

TEST_F(FaultPlanTest, UnarmedCallsOfManyThreadsAreAllCounted) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([] { CheckTimes(kOp, kCalls); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(zqcontrol::Faults::CallCount(kOp), static_cast<uint64_t>(kThreads * kCalls));
}

// Each way of arming, after unarmed calls: the nth call from then on is the first to
// show the fault.
TEST_F(FaultPlanTest, FaultsArmedAfterUnarmedCallsCountFromThen) {
    enum Shown { kNone, kShort, kFail };
    struct Case {
        char const* name;
        void (*arm)();
        std::vector<Shown> shown;  // calls 1.. after arming
    };
    Case const cases[] = {
        {"FailNth", [] { zqcontrol::Faults::FailNth(kOp, 2, 0, 5); }, {kNone, kFail, kNone}},
        {"FailEveryFrom", [] { zqcontrol::Faults::FailEveryFrom({kOp}, 2, 0, 5); }, {kNone, kFail, kFail}},
        {"FailOnlyNth", [] { zqcontrol::Faults::FailOnlyNth({kOp}, 2, 0, 5); }, {kNone, kFail, kNone, kNone}},
        {"ShortIo", [] { zqcontrol::Faults::ShortIo(kOp, 7); }, {kShort, kShort}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Faults::Clear();
        CheckTimes(kOp, 5);
        c.arm();
        for (size_t i = 0; i < c.shown.size(); ++i) {
            auto const f = zqcontrol::Faults::Check(kOp);
            Shown const got = !f ? kNone : f->Fails() ? kFail : kShort;
            EXPECT_EQ(got, c.shown[i]) << "call " << i + 1;
        }
        // An armed plan leaves other operations alone, and counts them still.
        EXPECT_FALSE(zqcontrol::Faults::Check(kOther).has_value());
        EXPECT_EQ(zqcontrol::Faults::CallCount(kOp), 5u + c.shown.size());
        EXPECT_EQ(zqcontrol::Faults::CallCount(kOther), 1u);
    }
}

TEST_F(FaultPlanTest, ClearDisarmsAndZeroesTheCounts) {
    CheckTimes(kOp, 2);
    zqcontrol::Faults::FailNth(kOp, 1, 0, 5, 0);
    ASSERT_TRUE(zqcontrol::Faults::Check(kOp).has_value());
    zqcontrol::Faults::Clear();
    EXPECT_EQ(zqcontrol::Faults::CallCount(kOp), 0u);
    CheckTimes(kOp, 2);
    EXPECT_EQ(zqcontrol::Faults::CallCount(kOp), 2u);
}

TEST_F(FaultPlanTest, KnobsAreSeenOnlyWhileSet) {
    constexpr char kKnob[] = "faultPlanTest.budget";
    EXPECT_FALSE(zqcontrol::Knobs::Get(kKnob).has_value());
    EXPECT_EQ(zqcontrol::Knobs::Take(kKnob, 100), 100u);
    zqcontrol::Knobs::Set(kKnob, 30);
    EXPECT_EQ(zqcontrol::Knobs::Take(std::string(kKnob), 20), 20u);
    EXPECT_EQ(zqcontrol::Knobs::Take(kKnob, 20), 10u);
    EXPECT_EQ(zqcontrol::Knobs::Get(kKnob), 0);
    zqcontrol::Knobs::Erase(kKnob);
    EXPECT_EQ(zqcontrol::Knobs::Take(kKnob, 100), 100u);
    zqcontrol::Knobs::Set(kKnob, 1);
    zqcontrol::Knobs::Clear();
    EXPECT_FALSE(zqcontrol::Knobs::Get(kKnob).has_value());
}

}  // namespace
