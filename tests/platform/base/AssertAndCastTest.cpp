// ZqAssert, ZqLocalTime and zqcast: assertions report and return, local time follows the test clock, casts widen.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <type_traits>

#include "platform/base/ZqAssert.h"
#include "platform/base/ZqLocalTime.h"
#include "platform/base/ZqTime.h"
#include "platform/base/zqcast.h"
#include "platform/control/ZqControl.h"
#include "tests/support/ZqTestEnv.h"

using ZqAssertTest = ZqTestEnv;

// The assertion's text goes to two places, stderr and the recorder; the test reads both and checks
// that a failed assertion hands back false instead of ending the process.
TEST_F(ZqAssertTest, ReportsAndReturnsWithoutStopping) {
    testing::internal::CaptureStderr();
    bool const goOn = zqassert("m_Lru.size () != 0", "MediaFileSystem/IndexFile", "Evict", 42);
    // Capturing ends before the first expectation, so gtest's own failure output is not swallowed.
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(goOn);
    EXPECT_NE(err.find("m_Lru.size () != 0"), std::string::npos);
    EXPECT_NE(err.find("MediaFileSystem/IndexFile:42"), std::string::npos);

    zqassert(nullptr, nullptr, nullptr, 0);  // tolerated
    auto calls = zqcontrol::Recorder::Calls(zqcontrol::base::kOpZqassert);
    // Two, because the call with nulls is recorded as well; the first call stays at index 0.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].detail.find("m_Lru.size () != 0"), std::string::npos);
    // The function name is looked for only in the recorded detail, not in the stderr text.
    EXPECT_NE(calls[0].detail.find("Evict"), std::string::npos);
}

using ZqLocalTimeTest = ZqTestEnv;

TEST_F(ZqLocalTimeTest, ConvertsGivenTimeAndFollowsThePlatformClock) {
    time_t const t = 1700000000;
    struct tm mine {}, ref {};
    ASSERT_EQ(ZQ_localtime(&t, &mine), &mine);
    // The C library converts the same time in the same zone, so the comparison holds in whatever
    // time zone the test runs.
    ASSERT_NE(::localtime_r(&t, &ref), nullptr);
    EXPECT_EQ(mine.tm_year, ref.tm_year);
    EXPECT_EQ(mine.tm_yday, ref.tm_yday);
    EXPECT_EQ(mine.tm_hour, ref.tm_hour);
    EXPECT_EQ(ZQ_localtime(&t, nullptr), nullptr);

    // Without a time it reads the platform clock, which a test may move ahead.
    zqcontrol::Clock::SetManual();
    // Advance is given milliseconds: 3 * 24 * 3600 * 1000 is 259200000, three days.
    zqcontrol::Clock::Advance(3LL * 24 * 3600 * 1000);
    struct tm now {};
    ASSERT_NE(ZQ_localtime(nullptr, &now), nullptr);
    // mktime reads the fields as local time and so turns them back into seconds; two seconds of
    // slack below cover a tick between the two readings.
    time_t const back = std::mktime(&now);
    EXPECT_NEAR(static_cast<double>(back), static_cast<double>(ZqTime::WallSeconds()), 2.0);
    // std::time still tells the real time, so a conversion that ignored the moved clock would give
    // about 0 here instead of about 259200.
    EXPECT_GT(back - std::time(nullptr), 3 * 24 * 3600 - 5);
}

TEST(ZqCastTest, WidensForPrintfFormats) {
    // These are checked while compiling, so a wrong result type stops the build.
    static_assert(std::is_same_v<decltype(zqcast::lld<unsigned long>(0)), long long>);
    static_assert(std::is_same_v<decltype(zqcast::llu<unsigned long>(0)), unsigned long long>);
    static_assert(std::is_same_v<decltype(zqcast::lu<unsigned int>(0)), unsigned long>);
    EXPECT_EQ(zqcast::lld<unsigned int>(0xFFFFFFFFu), 4294967295LL);  // zero-extended
    EXPECT_EQ(zqcast::lu<unsigned int>(0xFFFFFFFFu), 4294967295UL);
    EXPECT_EQ(zqcast::lld<unsigned long>(ULONG_MAX), -1LL);         // same bits
    EXPECT_EQ(zqcast::lld<long>(-5L), -5LL);
    EXPECT_EQ(zqcast::llu<unsigned long long>(ULLONG_MAX), ULLONG_MAX);
    // Bit 40 lies above 32 bits, so a cast that narrowed on the way would give 0; the shift itself
    // needs a 64-bit unsigned long.
    EXPECT_EQ(zqcast::llu<unsigned long>(1UL << 40), 1ULL << 40);
}
