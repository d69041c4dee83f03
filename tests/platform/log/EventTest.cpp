// EvEvent and EvDebug: event arguments keep their kinds and byte order; debug text is data, never a format.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "tests/support/ZqTestEnv.h"

using EventTest = ZqTestEnv;

TEST_F(EventTest, ArgumentsKeepTheirKindsAndByteOrder) {
    EvEvent ev;
    ArgumentInfo extra;
    extra << "from list";
    // The argument's C++ type picks its kind: int gives 5, unsigned 6, long long 9 and text 11.
    ev << 0x01020304 << 7u << static_cast<long long>(-2) << "text";
    ev.AppendArguments(extra);
    auto const& a = ev.Arguments();
    // Stops the test before the indexing below if an argument is missing.
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0].kind, 5);
    EXPECT_EQ(a[0].bytes, (std::vector<uint8_t>{4, 3, 2, 1}));  // little-endian
    EXPECT_EQ(a[1].kind, 6);
    uint32_t host = 7;
    // Compared with the bytes of a real uint32_t, so the check holds whatever the host's byte
    // order.
    EXPECT_EQ(0, std::memcmp(a[1].bytes.data(), &host, 4));  // host order, unconverted
    EXPECT_EQ(a[2].kind, 9);
    EXPECT_EQ(a[2].AsText(), "-2");
    EXPECT_EQ(a[3].kind, 11);
    EXPECT_EQ(a[3].AsText(), "text");
    EXPECT_EQ(a[4].AsText(), "from list");

    // Raising moves on from the arguments: the record keeps all five and the event ends up empty,
    // so another event starts without them.
    ev.MajorEvent(0x20000167, 42, 0);
    auto raised = EvEvent::Raised();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].eventId, 0x20000167);
    EXPECT_EQ(raised[0].jobId, 42);
    EXPECT_EQ(raised[0].args.size(), 5u);
    EXPECT_TRUE(ev.Arguments().empty());
}

TEST_F(EventTest, DebugTextIsDataNeverAFormat) {
    EvDebug log("TAPECATALOG");
    log.Text(0, "100% done %s %n");
    // Only this call formats: its %d becomes 5, whereas the percent signs given to Text come out
    // unchanged.
    log.DebugLvl("F", 1, 7, "value [%d]", 5);
    auto lines = EvDebug::RecentLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("100% done %s %n"), std::string::npos);
    EXPECT_NE(lines[0].find("TAPECATALOG"), std::string::npos);
    EXPECT_NE(lines[1].find("F: value [5]"), std::string::npos);
}
