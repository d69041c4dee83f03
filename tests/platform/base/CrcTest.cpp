// CYjCRC32 and CYjCRC64: check values, empty input, and chunked updates equal to one update and the reference.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/base/YjCRC.h"
#include "tests/support/RefCrc.h"

using zqtest::RefCrc32;
using zqtest::RefCrc64;

// The nine digits are the customary check input for CRCs; the expected numbers are the well-known
// results of CRC-32 as zlib has it and of CRC-64/XZ.
TEST(CrcTest, CheckValuesAndEmptyInput) {
    char const* check = "123456789";
    CYjCRC32 c32;
    c32.UpdateCRC32(check, 9);
    EXPECT_EQ(c32.GetCRC32(), 0xCBF43926u);
    EXPECT_EQ(c32.GetCRC32(), 0xCBF43926u);  // reading does not disturb the state

    CYjCRC64 c64;
    c64.UpdateCRC64(check, 9);
    EXPECT_EQ(c64.GetCRC64(), 0x995DC9BBDF1939FAull);

    CYjCRC32 e32;
    CYjCRC64 e64;
    // A null pointer is accepted with length 0, and an empty update leaves the state as a new
    // object has it, with a CRC of 0.
    e32.UpdateCRC32(nullptr, 0);
    e32.UpdateCRC32(check, 0);
    e64.UpdateCRC64(nullptr, 0);
    EXPECT_EQ(e32.GetCRC32(), 0u);
    EXPECT_EQ(e64.GetCRC64(), 0u);

    c32.Reset();
    c64.Reset();
    EXPECT_EQ(c32.GetCRC32(), 0u);
    EXPECT_EQ(c64.GetCRC64(), 0u);
    // The same input after Reset must give the same value again, which shows that nothing of the
    // earlier nine bytes is left.
    c32.UpdateCRC32(check, 9);
    EXPECT_EQ(c32.GetCRC32(), 0xCBF43926u);
}

TEST(CrcTest, ChunkedUpdatesEqualOneUpdateAndTheReference) {
    // The fixed seed makes a failing round come back on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; ++round) {
        // Size 0 is in range: the loop over the parts then never runs, and both objects must still
        // agree.
        size_t const total = std::uniform_int_distribution<size_t>(0, 20000)(rng);
        std::vector<unsigned char> data(total);
        for (auto& b : data) b = static_cast<unsigned char>(rng());

        CYjCRC32 one32;
        CYjCRC64 one64;
        one32.UpdateCRC32(data.data(), data.size());
        one64.UpdateCRC64(data.data(), data.size());
        // The single update is held against the reference first, so the parts need only be
        // compared with it further down.
        ASSERT_EQ(one32.GetCRC32(), RefCrc32(data.data(), data.size())) << "size " << total;
        ASSERT_EQ(one64.GetCRC64(), RefCrc64(data.data(), data.size())) << "size " << total;

        CYjCRC32 parts32;
        CYjCRC64 parts64;
        size_t at = 0;
        while (at < total) {
            // The minimum keeps the last piece inside the data. A draw of 0 is an empty update in
            // mid-stream, after which the loop draws again: 1000 bytes with draws 700, 0 and 500
            // go in as 700, 0 and 300.
            size_t n = std::min(total - at, std::uniform_int_distribution<size_t>(0, 700)(rng));
            parts32.UpdateCRC32(data.data() + at, n);
            parts64.UpdateCRC64(data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(parts32.GetCRC32(), one32.GetCRC32()) << "size " << total;
        EXPECT_EQ(parts64.GetCRC64(), one64.GetCRC64()) << "size " << total;
    }
}
