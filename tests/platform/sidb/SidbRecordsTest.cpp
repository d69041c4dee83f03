// SIDBRecords and SIDBMessages: zero defaults in every byte and host-order fields at their offsets.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/sidb/SIDBMessages.h"
#include "platform/sidb/SIDBRecords.h"
#include "tests/support/FreshBytes.h"

// The tests compare raw object bytes with expected values, so they cover layout and padding as
// well as field values. One takes each type's bytes from FreshBytes and wants the exact size and
// zeros throughout; the other sets a few fields and compares the copied bytes with a hand-written
// image.
TEST(SidbRecordsTest, DefaultsAreZeroInEveryByte) {
    struct Case {
        char const* name;
        std::function<std::vector<unsigned char>()> build;
        size_t size;
    } const cases[] = {
        {"CPrimaryRecord", FreshBytes<CPrimaryRecord>, 152},
        {"CSecondaryRecord", FreshBytes<CSecondaryRecord>, 48},
        {"SIDBQueryAndInsertSignaturesRequestParam", FreshBytes<SIDBQueryAndInsertSignaturesRequestParam>, 192},
        {"SIDBQueryAndInsertSignaturesResponseParam", FreshBytes<SIDBQueryAndInsertSignaturesResponseParam>, 240},
        {"SIDBCommitAndUpdateRecordsRequestParam", FreshBytes<SIDBCommitAndUpdateRecordsRequestParam>, 240},
    };
    for (auto const& c : cases) {
        auto const bytes = c.build();
        ASSERT_EQ(bytes.size(), c.size) << c.name;
        for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << c.name << " byte " << i;
    }
}

TEST(SidbRecordsTest, HostOrderFieldsLandAtTheirOffsets) {
    // Golden little-endian image of a primary with a few distinctive fields.
    CPrimaryRecord p;
    p.flags = 0x41;
    p.signature[0] = 0xAA;
    p.signature[63] = 0xBB;
    p.tagHeaderCount = 3;
    p.id = 0xF000000000000001ull;
    // Little-endian order puts the low half 0x200 at bytes 136 to 139, so 137 holds 0x02, and the
    // high half 7 starts at byte 140.
    p.objMetaOffset = (uint64_t{7} << 32) | 0x200;
    p.metaOffset = 0x0102030405060708ull;
    unsigned char raw[sizeof p];
    std::memcpy(raw, &p, sizeof p);
    std::vector<unsigned char> want(152, 0);
    want[4] = 0x41;
    want[16] = 0xAA;
    // The signature starts at 16, so its last index 63 lands at 16 + 63 = 79.
    want[79] = 0xBB;
    want[96] = 3;
    want[104] = 0x01;
    want[111] = 0xF0;
    want[136] = 0x00;
    want[137] = 0x02;
    want[140] = 0x07;
    // The lowest byte comes first: byte 144 is 8 and byte 151 is 1.
    for (int i = 0; i < 8; ++i) want[144 + i] = static_cast<unsigned char>(8 - i);
    EXPECT_EQ(std::vector<unsigned char>(raw, raw + sizeof raw), want);

    CSecondaryRecord s;
    s.archiveFileId = 9;
    s.primaryId = p.id;
    unsigned char sraw[sizeof s];
    std::memcpy(sraw, &s, sizeof s);
    EXPECT_EQ(sraw[8], 9);
    EXPECT_EQ(sraw[24], 0x01);
    EXPECT_EQ(sraw[31], 0xF0);
}
