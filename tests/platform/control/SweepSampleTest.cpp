// zqtest::SweepSample, the share of a crash sweep a build runs: every sample keeps the sweep's
// last N, the samples of a mode together run every N (or every N of a spread), ZQ_SWEEP=full
// runs every N and ZQ_SWEEP=k replays sample k, and a wrong ZQ_SWEEP fails the test rather
// than running less.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/FaultModes.h"

namespace {

class SweepSampleTest : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("ZQ_SWEEP"); }

    static std::vector<uint64_t> Sampled(std::string const& chosen, size_t mode, std::vector<uint64_t> const& whole) {
        ::setenv("ZQ_SWEEP", chosen.c_str(), 1);
        return zqtest::SweepSample(mode).Of(whole);
    }
};

TEST_F(SweepSampleTest, TheSamplesOfAModeTogetherRunEveryNEachWithTheLast) {
    // A count of calls, and a stride's list as a sweep that samples in every build makes it.
    std::vector<std::vector<uint64_t>> const wholes = {
        {1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {1, 8, 15, 22, 29, 31}};
    for (auto const& whole : wholes) {
        for (size_t mode = 0; mode < 2; ++mode) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(whole.size()) + " N");
            std::set<uint64_t> run;
            for (uint64_t k = 0; k < zqtest::SweepSample::kStride; ++k) {
                std::vector<uint64_t> const taken = Sampled(std::to_string(k), mode, whole);
                ASSERT_FALSE(taken.empty());
                EXPECT_EQ(taken.back(), whole.back()) << "sample " << k;
                EXPECT_LE(taken.size(), whole.size() / zqtest::SweepSample::kStride + 2) << "sample " << k;
                for (size_t i = 1; i < taken.size(); ++i) EXPECT_LT(taken[i - 1], taken[i]);
                run.insert(taken.begin(), taken.end());
            }
            EXPECT_EQ(run, std::set<uint64_t>(whole.begin(), whole.end()));
            EXPECT_EQ(Sampled("full", mode, whole), whole);
        }
    }
}

TEST_F(SweepSampleTest, AnOpenEndedLoopTakesEveryNAcrossTheSamplesAndTheModesDiffer) {
    for (size_t mode = 0; mode < 2; ++mode) {
        std::vector<int> times(40, 0);
        for (uint64_t k = 0; k < zqtest::SweepSample::kStride; ++k) {
            ::setenv("ZQ_SWEEP", std::to_string(k).c_str(), 1);
            zqtest::SweepSample const sample(mode);
            for (uint64_t n = 1; n <= times.size(); ++n) times[n - 1] += sample.Takes(n);
        }
        for (uint64_t n = 1; n <= times.size(); ++n) EXPECT_EQ(times[n - 1], 1) << "mode " << mode << ", n " << n;
    }
    ::setenv("ZQ_SWEEP", "0", 1);
    zqtest::SweepSample const first(0), second(1);
    bool differ = zqtest::SweepSample::kStride == 1;
    for (uint64_t n = 1; n <= 10; ++n) differ = differ || first.Takes(n) != second.Takes(n);
    EXPECT_TRUE(differ) << "both modes of a sweep run the same N";
    ::setenv("ZQ_SWEEP", "full", 1);
    zqtest::SweepSample const whole(1);
    for (uint64_t n = 1; n <= 10; ++n) EXPECT_TRUE(whole.Takes(n));
    EXPECT_EQ(whole.Name(), "full");
}

// A sweep too costly for every call takes a spread of them in every build, ZQ_SWEEP=full
// every call.
TEST_F(SweepSampleTest, ASpreadTakesEveryCallUnderZqSweepFullAndItsSamplesCoverTheSpread) {
    std::vector<uint64_t> const spread = {1, 7, 13, 19, 25, 31, 37};
    for (size_t mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        std::set<uint64_t> run;
        for (uint64_t k = 0; k < zqtest::SweepSample::kStride; ++k) {
            ::setenv("ZQ_SWEEP", std::to_string(k).c_str(), 1);
            std::vector<uint64_t> const taken = zqtest::SweepSample(mode).Spread(37, 6);
            ASSERT_FALSE(taken.empty());
            EXPECT_EQ(taken.back(), 37u) << "sample " << k;
            run.insert(taken.begin(), taken.end());
        }
        EXPECT_EQ(run, std::set<uint64_t>(spread.begin(), spread.end()));
        ::setenv("ZQ_SWEEP", "full", 1);
        std::vector<uint64_t> every(37);
        for (uint64_t n = 1; n <= every.size(); ++n) every[n - 1] = n;
        EXPECT_EQ(zqtest::SweepSample(mode).Spread(37, 6), every);
    }
}

TEST_F(SweepSampleTest, AZqSweepThatNamesNoSampleFailsTheTest) {
    if (zqtest::SweepSample::kStride == 1) GTEST_SKIP() << "every sweep runs whole in this build";
    for (std::string const& chosen :
         std::vector<std::string>{"all", "2x", "-1", std::to_string(zqtest::SweepSample::kStride)}) {
        SCOPED_TRACE(chosen);
        ::setenv("ZQ_SWEEP", chosen.c_str(), 1);
        EXPECT_NONFATAL_FAILURE(zqtest::SweepSample{}, "ZQ_SWEEP=");
    }
}

}  // namespace
