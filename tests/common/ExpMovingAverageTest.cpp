// ExpMovingAverage: the plain mean while warming up, then smoothing, counted adds, reconfiguration and totals.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/ExpMovingAverage.h"

TEST(ExpMovingAverageTest, PlainMeanWhileWarmingUpThenSmoothing) {
    struct Case {
        int window;
        std::vector<double> samples;
        double average;
        int samplesFolded;
    } const cases[] = {
        {3, {1.0, 2.0, 3.0}, 2.0, 3},
        {3, {1.0, 2.0, 3.0, 4.0}, 3.0, 3},              // 0.5 x 4 + 0.5 x 2
        {3, {1.0, 2.0, 3.0, 4.0, 6.0}, 4.5, 3},         // 0.5 x 6 + 0.5 x 3
        {100, {4.0, 8.0}, 6.0, 2},
        {1, {5.0, 9.0}, 9.0, 1},                        // every sample replaces the average
        {0, {5.0, 7.0}, 7.0, 0},
        {-4, {5.0, 7.0}, 7.0, 0},                       // treated as 0, no division by zero
    };
    for (auto const& c : cases) {
        CExpMovingAverage avg(c.window);
        for (double s : c.samples) avg.UpdateTimeDelta(s);
        EXPECT_DOUBLE_EQ(avg.AvgExp(), c.average) << "window " << c.window;
        EXPECT_EQ(avg.GetSamples(), c.samplesFolded) << "window " << c.window;
        EXPECT_EQ(avg.GetTotalCount(), c.samples.size());
    }
}

TEST(ExpMovingAverageTest, AddWithCountsAndAfterReconfiguration) {
    CExpMovingAverage avg(5);
    avg.Add(10.0, 5);  // a count of a whole window ends the warm-up at once
    EXPECT_DOUBLE_EQ(avg.AvgExp(), 2.0);
    EXPECT_EQ(avg.GetSamples(), 5);
    avg.Add(99.0, 0);  // ignored, no division by zero
    EXPECT_DOUBLE_EQ(avg.AvgExp(), 2.0);

    avg.SetConfig(1000, "SI-FS Write Speed");  // keeps the average, new factor 2/1001
    avg.UpdateTimeDelta(3.0);
    EXPECT_DOUBLE_EQ(avg.AvgExp(), 13.0 / 6);  // warming up again towards 1000: mean of 6 samples
    EXPECT_EQ(avg.GetName(), "SI-FS Write Speed");

    CExpMovingAverage smooth(3);
    smooth.Add(6.0, 3);
    smooth.Add(8.0, 2);  // after warm-up every unit of 4.0 smooths with factor 0.5
    EXPECT_DOUBLE_EQ(smooth.AvgExp(), 0.5 * 4.0 + 0.5 * (0.5 * 4.0 + 0.5 * 2.0));
}

TEST(ExpMovingAverageTest, TotalsAndCurrentSet) {
    CExpMovingAverage avg(100);
    EXPECT_EQ(avg.AvgTotal(), 0.0);
    EXPECT_EQ(avg.AvgThroughput(), 0.0);  // no time yet: 0, not a division by zero
    EXPECT_EQ(avg.AvgThroughputCurrSet(), 0.0);

    for (int i = 0; i < 4; ++i) avg.UpdateTimeDelta(0.5);
    EXPECT_DOUBLE_EQ(avg.AvgTotal(), 0.5);
    EXPECT_EQ(avg.GetTotalBytes(), 0u);  // timing alone touches no bytes

    avg.UpdateTimeDeltaAndBytes(2.0, 1000);
    EXPECT_DOUBLE_EQ(avg.AvgThroughput(), 1000 / 4.0);
    EXPECT_DOUBLE_EQ(avg.AvgThroughputCurrSet(), 500.0);

    avg.ResetCurrSet();  // the set stays readable until the next update with bytes
    EXPECT_EQ(avg.GetCurrBytes(), 1000u);
    avg.UpdateTimeDeltaAndBytes(1.0, 300);
    EXPECT_EQ(avg.GetCurrBytes(), 300u);
    EXPECT_DOUBLE_EQ(avg.AvgThroughputCurrSet(), 300.0);
    EXPECT_EQ(avg.GetTotalBytes(), 1300u);
    EXPECT_DOUBLE_EQ(avg.GetTotalTime(), 5.0);

    avg.UpdateTimeDeltaAndBytes(0.0, 50);  // a zero-length sample leaves throughput finite
    EXPECT_TRUE(std::isfinite(avg.AvgThroughputCurrSet()));

    avg.Reset();
    EXPECT_EQ(avg.GetTotalCount(), 0u);
    EXPECT_EQ(avg.AvgExp(), 0.0);
    EXPECT_EQ(avg.AvgThroughput(), 0.0);
}
