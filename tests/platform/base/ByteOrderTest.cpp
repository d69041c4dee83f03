// ZqByteOrder and ZqWipe: big-endian stores and loads, in-place field flips, and wiping buffers and texts.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/ZqByteOrder.h"
#include "platform/base/ZqWipe.h"

namespace {

TEST(ByteOrderTest, StoreWritesMostSignificantByteFirstAndLoadReadsItBack) {
    // The three values take 2 + 4 + 8 = 14 bytes, at offsets 0, 2 and 6; the fifteenth byte stays
    // outside the comparison.
    unsigned char b[15] = {};
    zqbe::Store<uint16_t>(b, 0x0102);
    zqbe::Store<uint32_t>(b + 2, 0x03040506u);
    zqbe::Store<uint64_t>(b + 6, 0x0708090a0b0c0d0eull);  // unaligned on purpose
    unsigned char const want[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(0, std::memcmp(b, want, sizeof want));
    EXPECT_EQ(0x0102, zqbe::Load<uint16_t>(b));
    EXPECT_EQ(0x03040506u, zqbe::Load<uint32_t>(b + 2));
    EXPECT_EQ(0x0708090a0b0c0d0eull, zqbe::Load<uint64_t>(b + 6));
    // The bytes ff ff ff fe are -2 in two's complement, so a signed load must keep the sign.
    EXPECT_EQ(-2, zqbe::Load<int32_t>("\xff\xff\xff\xfe"));
}

TEST(ByteOrderTest, FlipConvertsEveryFieldInPlaceAndTwiceRestoresIt) {
    struct {
        uint32_t a = 0x11223344u;
        int64_t b = -3;
        uint8_t c = 0x7f;
    } r;
    zqbe::Flip(r.a, r.b, r.c);
    unsigned char raw[4];
    // The bytes are looked at through a copy, since r.a as a number now depends on the host's byte
    // order.
    std::memcpy(raw, &r.a, 4);
    EXPECT_EQ(0x11, raw[0]);
    EXPECT_EQ(0x44, raw[3]);
    // A single byte has no order, so it must pass through unchanged.
    EXPECT_EQ(0x7f, r.c);
    zqbe::Flip(r.a, r.b, r.c);
    EXPECT_EQ(0x11223344u, r.a);
    EXPECT_EQ(-3, r.b);
}

TEST(WipeTest, WipesTheWholeCapacityAndTextsUpToTheirEnd) {
    std::string secret(40, 'k');
    secret.resize(3);  // older secret bytes stay behind the shorter value
    // Pointer and capacity are taken before the wipe: afterwards the string is empty and its size
    // no longer tells how far the old bytes reached.
    char const* data = secret.data();
    size_t const capacity = secret.capacity();
    ZqWipe(secret);
    EXPECT_TRUE(secret.empty());
    for (size_t i = 0; i < capacity; ++i) ASSERT_EQ('\0', data[i]) << i;

    char text[] = "key-text\0tail";
    ZqWipeText(text);
    // memcmp, because a string comparison would stop at the first zero. The 13 bytes are eight
    // wiped ones, the terminator and the untouched "tail".
    EXPECT_EQ(0, std::memcmp(text, "\0\0\0\0\0\0\0\0\0tail", 13));
}

}  // namespace
