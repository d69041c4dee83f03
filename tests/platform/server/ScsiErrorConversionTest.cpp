// MMS2BaseError: the media manager's conversions of tape sense data and SCSI status bytes.
#include <gtest/gtest.h>

#include "platform/server/MMS2BaseError.h"

// Rows for an ASC/ASCQ pair are tried first, and the sense key decides only if no row fits: 3 then
// gives 843 and 4 gives 764. Remaining combinations here give 47999.
TEST(ScsiErrorConversionTest, SenseRowsByAscAscqWhateverTheKeyThenByKey) {
    struct Case {
        // The fields are int so that a failure prints them as hexadecimal numbers; unsigned char
        // would be printed as characters.
        int key, asc, ascq;
        int expected;
    } const cases[] = {
        {0x0, 0x0C, 0x00, 843},   {0x3, 0x0C, 0x00, 843},   {0x0, 0x03, 0x00, 764},  {0x4, 0x03, 0x00, 764},
        {0x2, 0x3A, 0x00, 770},   {0x0, 0x3A, 0x04, 770},   {0x6, 0x28, 0x00, 768},  {0x0, 0x28, 0x00, 768},
        {0x0, 0x00, 0x02, 785},   {0xD, 0x00, 0x02, 785},   {0x0, 0x00, 0x01, 786},  {0x8, 0x00, 0x05, 773},
        {0x7, 0x27, 0x00, 766},   {0x7, 0x30, 0x0C, 766},   {0x3, 0x11, 0x00, 843},  {0x4, 0x44, 0x00, 764},
        {0x3, 0x31, 0x00, 843},   {0x4, 0x15, 0x01, 764},   {0x3, 0x28, 0x01, 843},  {0x5, 0x24, 0x00, 47999},
        {0x0, 0x00, 0x00, 47999}, {0x6, 0x29, 0x00, 47999}, {0x7, 0x74, 0x01, 47999}, {0x2, 0x30, 0x03, 47999},
        {0x3, 0x10, 0x00, 762},   {0x4, 0x10, 0x00, 762},   {0x3, 0x10, 0x01, 843},
        {0x13, 0x31, 0x00, 843},  // the key is its low four bits
    };
    // For example, 3/10/00 matches a row and gives 762, while 3/10/01 matches none and falls to
    // key 3, giving 843. Key 0x13 is masked to 3 and also gives 843.
    for (auto const& c : cases) {
        EXPECT_EQ(MMS2BaseError::ConvertSCSIErrorToMMError(static_cast<unsigned char>(c.key),
                                                           static_cast<unsigned char>(c.asc),
                                                           static_cast<unsigned char>(c.ascq)),
                  c.expected)
            << std::hex << c.key << "/" << c.asc << "/" << c.ascq;
    }
}

TEST(ScsiErrorConversionTest, StatusBytes) {
    struct Case {
        int status;
        int expected;
    } const cases[] = {{0x18, 45002}, {0x08, 761}, {0x02, 790}, {0x00, 790}, {-1, 790}, {0x28, 790}};
    // Two status values have numbers of their own; the others tried give 790, including 0 and the
    // negative value.
    for (auto const& c : cases) EXPECT_EQ(MMS2BaseError::ConvertSCSIStatusToMMError(c.status), c.expected) << c.status;
}
