// ZQBaseTapeImplText: tape-alert messages and recommendations, sense-key names and additional-sense descriptions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "tests/ZQScsiTape/BareTapeImpl.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Serves both alert lookups: kMessages pairs flags with getAlertString texts,
// kQuotedRecommendations pairs them with getAlertRecString texts.
struct FlagText {
    unsigned flag;
    char const* text;
};

// Compared byte for byte, so spelling, double spaces, inner line breaks and the closing newline
// are all part of the expectation; a wording change in the implementation needs the same change
// here. The flags run from 1 to 46 and from 50 to 54, which makes 46 + 5 = 51 entries. The table
// also serves as the list of flags that must have a recommendation.
FlagText const kMessages[] = {
        {1, "The drive is having severe trouble reading.\n"},
        {2, "The drive is having severe trouble writing.\n"},
        {3, "The drive had a hard read or write error.\n"},
        {4, "Media can no longer be written, read or performance is severly degraded.\n"},
        {5, "The drive can no longer read data from the tape.\n"},
        {6, "The drive can no longer write data to the tape.\n"},
        {7, "The media has exceeded its specified life.\n"},
        {8, "The drive has not been able to read the MRS stripes.\n"},
        {9, "Write command is attempted to a write protected tape.\n"},
        {10, "Manual or tesmar unload attempted when prevent media removal on.\n"},
        {11, "Cleaning tape loaded into drive.\n"},
        {12, "Attempted loaded of unsupported tape format.\n"},
        {13, "Tape snapped or cut in the drive where media can be ejected.\n"},
        {14, "Tape snapped or cur in the drive where media cannot be ejected.\n"},
        {15, "Memory chip failed in catridge.\n"},
        {16, "Manual or forced eject while drive actively writing or reading.\n"},
        {17, "Media loaded that is read-only format.\n"},
        {18, "Tape drive powered down with tape loaded, or permanent errror prevented the tape \ndirectory being updated.\n"},
        {19, "Media may have exceeded its specified number of passes.\n"},
        {20, "The drive thinks it has a head clog or needs cleaning.\n"},
        {21, "The drive is ready for a periodic clean.\n"},
        {22, "The cleaning tape has expired.\n"},
        {23, "Invalid cleaning tape type used.\n"},
        {24, "The drive is having severe trouble reading or writing, which will be resolved by \na retension cycle.\n"},
        {25, "Failure of one interface port in a dual-port configuration --ie Fiber channel.\n"},
        {26, "Fan failure inside tape drive mechanism or tape drive enclosure.\n"},
        {27, "Redundant power supply unit failure inside the tape drive enclosure or rack subsystem.\n"},
        {28, "Power consumption of the tape drive is outside specified range.\n"},
        {29, "The drive requires preventative maintenance (not cleaning).\n"},
        {30, "The drive has a hadware fault that requires reset to recover.\n"},
        {31, "The drive has a hardware fault which is not read or write related or .\nrequires a power cycle to recover.\n"},
        {32, "The drive has identified an interfacing fault.\n"},
        {33, "Error recovery action.\n"},
        {34, "Firmware download failed.\n"},
        {35, "Drive humidity limits exceeded.\n"},
        {36, "Drive temperature limits exceeded.\n"},
        {37, "Drive voltage limits exceeded.\n"},
        {38, "Predictive failure of drive hardware.\n"},
        {39, "The drive may have a hardware fault which may be identified by extended diagnostics.\n"},
        {40, "Loader mechanism is having trouble communicating with the tape drive.\n"},
        {41, "Stray tape left in loader after previous error recovery.\n"},
        {42, "Loader mechanism has a hardware fault.\n"},
        {43, "Tape changer door open.\n"},
        {44, "The loader mechanism has a hardware fault that is mechanically realated.\n"},
        {45, "Loader magazine not present.\n"},
        {46, "Predictive failure of loader mechanism hardware.\n"},
        {50, "Drive or library powered down with tape loaded.\n"},
        {51, "Error preventing the tape directory being updated on unload.\n"},
        {52, "Write errors while writing the system log on unload.\n"},
        {53, "Read errors while reading the system area on load.\n"},
        {54, "Tape damaged, bulk erased, or incorrect format.\n"},
};

// Only these seven recommendations are compared word for word, including the blanks before some
// line breaks. For the other flags in kMessages the test checks just that a text exists, ends in a
// newline and is not shared.
FlagText const kQuotedRecommendations[] = {
        {1, "The tape drive is having problems reading data.  No data has been lost, but\nthere has been a reduction in the performance of the tape.\n"},
        {4, "Your data is at risk:\n1. Copy any data you require from this tape.\n2. Do not use this tape again.\n3. Restart the operation with a different tape.\n"},
        {10, "You cannot eject the cartridge because the tape drive is in use.\nWait until the operation is complete before ejecting the cartridge.\n"},
        {20, "The tape drive needs cleaning:\n1. If the operation has stopped, eject the tape and clean the drive.\n2. If the operation has not stopped, wait for it to finish and then clean the drive.\nCheck the tape drive users manual for device specific cleaning instructions.\n"},
        {39, "The tape drive may have a hardware fault. \nRun extended diagnostics to verify and diagnose the problem. \nCheck the tape drive users manual for device specific instructions \non running extended diagnostic tests. \n"},
        {40, "The changer mechanism is having difficulty communicating with the tape drive: \n1. Turn the autoloader off then on. \n2. Restart the operation. \n3. If problem persists, call the tape drive supplier helpline. \n"},
        {54, "The start of data could not be found on the tape: \n1. Check that you are using the correct format tape. \n2. Discard the tape or return the tape to your supplier. \n"},
};

size_t CountLines(std::string const& needle) {
    // Counts lines, not occurrences: a line holding the needle twice adds one. The needle may
    // stand anywhere in the line, so a call name works with or without the device prefix. Callers
    // clear the recent lines first, or earlier lookups would be counted too.
    size_t n = 0;
    for (auto const& l : EvDebug::RecentLines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

// The alert lookups are called on an object and write trace lines that name its device, hence a
// fixture and a BareTapeImpl in each test. The sense-code tests further down call a static
// function and use plain TEST.
class TapeAlertTextTest : public ZqTestEnv {};

TEST_F(TapeAlertTextTest, MessagesAreTheQuotedTexts) {
    BareTapeImpl impl("/dev/nst0", 7);
    // Guards the table itself: a dropped row would otherwise just mean one flag fewer checked.
    ASSERT_EQ(std::size(kMessages), 51u);
    for (auto const& m : kMessages) EXPECT_EQ(impl.getAlertString(m.flag), m.text) << m.flag;
}

TEST_F(TapeAlertTextTest, QuotedRecommendationsAndEveryFlagHasItsOwn) {
    BareTapeImpl impl("/dev/nst0", 7);
    for (auto const& r : kQuotedRecommendations) EXPECT_EQ(impl.getAlertRecString(r.flag), r.text) << r.flag;
    // Collects every recommendation; since a set keeps equal strings once, a final size of 51
    // means that no two flags share a text.
    std::set<std::string> distinct;
    for (auto const& m : kMessages) {
        std::string const rec = impl.getAlertRecString(m.flag);
        // Has to be an ASSERT: back() on an empty string is undefined, so the test must stop
        // before the next line.
        ASSERT_FALSE(rec.empty()) << m.flag;
        EXPECT_EQ(rec.back(), '\n') << m.flag;
        distinct.insert(rec);
    }
    EXPECT_EQ(distinct.size(), 51u);
    // 27h and 28h sit side by side; each has its own pair of texts.
    EXPECT_NE(impl.getAlertString(39), impl.getAlertString(40));
    EXPECT_NE(impl.getAlertRecString(39), impl.getAlertRecString(40));
}

TEST_F(TapeAlertTextTest, FlagsWithoutTextGiveEmptyStringsAndOneTraceLine) {
    BareTapeImpl impl("/dev/nst0", 7);
    // Covers the outside and the gap of the two ranges: 0 below the first, 47 to 49 between them,
    // 55 and 64 above the last, and 4294967295, the largest 32-bit unsigned value, which would
    // show up a lookup that treats the flag as a signed number or wraps flag + 1.
    unsigned const none[] = {0, 47, 48, 49, 55, 64, 4294967295u};
    for (unsigned flag : none) {
        EvDebug::ClearRecentLines();
        EXPECT_EQ(impl.getAlertString(flag), "") << flag;
        EXPECT_EQ(impl.getAlertRecString(flag), "") << flag;
        // Two lines, because each of the two lookups writes one, and getAlertRecString logs the
        // name getAlertString as well. A flag without text is traced just like one with text.
        EXPECT_EQ(CountLines("Device [/dev/nst0] - call ZQScsiTapeDrive::getAlertString()."), 2u) << flag;
    }
    // Borders of the two ranges have texts in both lookups.
    for (unsigned flag : {1u, 46u, 50u, 54u}) {
        EvDebug::ClearRecentLines();
        EXPECT_FALSE(impl.getAlertString(flag).empty()) << flag;
        EXPECT_FALSE(impl.getAlertRecString(flag).empty()) << flag;
        EXPECT_EQ(CountLines("call ZQScsiTapeDrive::getAlertString()."), 2u) << flag;
    }
    std::string text;
    // A flag without text is not an error: after all the lookups above, the object's last error is
    // still 0 with an empty text.
    EXPECT_EQ(impl.GetLastErrorCode(text), 0u);
    EXPECT_EQ(text, "");
}

// Expected description for one ASC/ASCQ pair. The sense key has no place here because the
// description is looked up without regard to it.
struct PairText {
    int asc;
    int ascq;
    char const* text;
};

// Exact texts, including the lower-case "command" in several of them and the mixed case of the
// encryption entries. Each pair here must also fall into a range of kPairs, or the exhaustive test
// would expect the vendor-specific text for it.
PairText const kQuotedSense[] = {
        {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE / UNLOADING"},
        {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING command REQUIRED"},
        {0x0C, 0x01, "WRITE ERROR RECOVERED WITH AUTO REALLOCATION"},
        {0x10, 0x00, "CRC OR ECC ERROR"},
        {0x11, 0x05, "UNCORRECTABLE ERROR"},
        {0x11, 0x06, "UNRECOVERED ERROR"},
        {0x11, 0x07, "DATA RESYNCHRONIZATION ERROR"},
        {0x18, 0x01, "RECOVERED DATA WITH ERROR CORRECTION & RETRIES APPLIED"},
        {0x18, 0x04, "RECOVERED DATA WITH LEC"},
        {0x19, 0x00, "DEFECT LIST ERROR"},
        {0x1E, 0x00, "RECOVERED ID WITH ECC"},
        {0x20, 0x00, "INVALID command OPERATION CODE"},
        {0x22, 0x00, "ILLEGAL FUNCTION"},
        {0x28, 0x00, "NOT READY TO READY TRANSITION(MEDIUM MAY HAVE CHANGED)"},
        {0x2A, 0x11, "Data encryption parameters changed by another I_T nexus"},
        {0x2A, 0x12, "Data encryption parameters changed by vendor specific event"},
        {0x2A, 0x13, "Data encryption key instance counter changed"},
        {0x2C, 0x00, "command SEQUENCE ERROR"},
        {0x2F, 0x00, "commandS CLEARED BY ANOTHER INITIATOR"},
        {0x31, 0x01, "FORMAT command FAILED"},
        {0x40, 0x00, "RAM FAILURE"},
        {0x41, 0x00, "DATA PATH FAILURE"},
        {0x42, 0x00, "POWER-ON OR SELF-TEST FAILURE"},
        {0x4A, 0x00, "command PHASE ERROR"},
        {0x5A, 0x00, "OPERATOR REQUEST OR STATE CHANGE INPUT (UNSPECIFIED)"},
        {0x74, 0x01, "Unable to decrypt data"},
        {0x74, 0x02, "Unencrypted data encountered while decrypting"},
        {0x74, 0x03, "Incorrect data encryption key"},
        {0x00, 0x01, "FILEMARK DETECTED"},
        {0x00, 0x02, "END-OF-PARTITION/MEDIUM DETECTED"},
        {0x00, 0x03, "SETMARK DETECTED"},
        {0x00, 0x04, "BEGINNING-OF-PARTITION/MEDIUM DETECTED"},
        {0x00, 0x05, "END-OF-DATA DETECTED"},
        {0x00, 0x17, "CLEANING REQUIRED"},
        {0x30, 0x03, "CLEANING CARTRIDGE INSTALLED"},
        {0x3A, 0x00, "MEDIUM NOT PRESENT"},
        {0x4E, 0x00, "OVERLAPPED COMMANDS ATTEMPTED"},
        {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
        {0x18, 0x00, "RECOVERED DATA WITH ERROR CORRECTION APPLIED"},
        {0x17, 0x01, "RECOVERED DATA WITH RETRIES"},
};

// The pairs that have a description, by ASC: {asc, first ascq, last ascq}.
struct Range {
    int asc, first, last;
};
// Both ends of a range count, so {0x00, 0x11, 0x15} stands for five pairs. An ASC with gaps takes
// several rows: 0x00 has three, giving 7 + 5 + 1 = 13 pairs, and 0x2A has two. For 0x40 only ASCQ
// 0 is listed, because its other values get a text built from the ASCQ. A description added to the
// implementation needs its pair here and a higher total in the exhaustive test.
Range const kPairs[] = {
    {0x00, 0x00, 0x06}, {0x00, 0x11, 0x15}, {0x00, 0x17, 0x17}, {0x01, 0, 0}, {0x02, 0, 0},
    {0x03, 0, 2}, {0x04, 0, 4}, {0x05, 0, 0}, {0x06, 0, 0}, {0x07, 0, 0}, {0x08, 0, 2}, {0x09, 0, 3},
    {0x0A, 0, 0}, {0x0C, 0, 2}, {0x10, 0, 0}, {0x11, 0, 0x0C}, {0x12, 0, 0}, {0x13, 0, 0}, {0x14, 0, 4},
    {0x15, 0, 2}, {0x16, 0, 0}, {0x17, 0, 8}, {0x18, 0, 6}, {0x19, 0, 3}, {0x1A, 0, 0}, {0x1B, 0, 0},
    {0x1C, 0, 2}, {0x1D, 0, 0}, {0x1E, 0, 0}, {0x20, 0, 0}, {0x21, 0, 1}, {0x22, 0, 0}, {0x24, 0, 0},
    {0x25, 0, 0}, {0x26, 0, 3}, {0x27, 0, 0}, {0x28, 0, 1}, {0x29, 0, 0}, {0x2A, 0, 2}, {0x2A, 0x11, 0x13},
    {0x2B, 0, 0}, {0x2C, 0, 2}, {0x2D, 0, 0}, {0x2F, 0, 0}, {0x30, 0, 3}, {0x31, 0, 1}, {0x32, 0, 1},
    {0x33, 0, 0}, {0x36, 0, 0}, {0x37, 0, 0}, {0x39, 0, 0}, {0x3A, 0, 0}, {0x3B, 0, 0x0E}, {0x3D, 0, 0},
    {0x3E, 0, 0}, {0x3F, 0, 3}, {0x40, 0, 0}, {0x41, 0, 0}, {0x42, 0, 0}, {0x43, 0, 0}, {0x44, 0, 0},
    {0x45, 0, 0}, {0x46, 0, 0}, {0x47, 0, 0}, {0x48, 0, 0}, {0x49, 0, 0}, {0x4A, 0, 0}, {0x4B, 0, 0},
    {0x4C, 0, 0}, {0x4E, 0, 0}, {0x50, 0, 2}, {0x51, 0, 0}, {0x52, 0, 0}, {0x53, 0, 2}, {0x54, 0, 0},
    {0x55, 0, 0}, {0x57, 0, 0}, {0x58, 0, 0}, {0x59, 0, 0}, {0x5A, 0, 3}, {0x5B, 0, 3}, {0x5C, 0, 2},
    {0x60, 0, 0}, {0x61, 0, 2}, {0x62, 0, 0}, {0x63, 0, 0}, {0x64, 0, 0}, {0x74, 1, 3},
};

// The description part of a line for sense key 0.
std::string Description(int asc, int ascq) {
    // Key 0 makes the text before the description predictable: everything after " - No Sense: " is
    // the description, so 0x10/0x00 yields "CRC OR ECC ERROR".
    std::string const line = ZQBaseTapeImpl::GetSCSIErrorCode(0, asc, ascq);
    std::string const sep = " - No Sense: ";
    auto const at = line.find(sep);
    // If the separator is absent, find returns npos and adding to it would wrap round to a small
    // offset; the marker text makes the comparison fail with a readable reason instead.
    return at == std::string::npos ? "<no separator>" : line.substr(at + sep.size());
}

}  // namespace

// Fixes the layout of the full line and its edge cases. Numbers are printed in hex with at least
// two digits and are never cut to a byte, so -1 appears as 0xffffffff. The key name and the
// description are found independently: key -1 is Reserved yet 0/0 still gets its normal text.
// 0x13A/0x00 and 0x3A/0x100 would both turn into MEDIUM NOT PRESENT if the codes were masked to
// eight bits, and must come out as vendor-specific.
TEST(SenseCodeTextTest, WholeLinesOfTheExamples) {
    struct Case {
        int key, asc, ascq;
        char const* line;
    } const cases[] = {
        {2, 0x3A, 0x00, "Sense Code: Status = 0x02, ASC = 0x3a, ASCQ = 0x00 - Not Ready: MEDIUM NOT PRESENT"},
        {4, 0x40, 0x81, "Sense Code: Status = 0x04, ASC = 0x40, ASCQ = 0x81 - Hardware Error: DIAGNOSTIC FAILURE ON COMPONENT 81"},
        {0, 0x00, 0x00, "Sense Code: Status = 0x00, ASC = 0x00, ASCQ = 0x00 - No Sense: NO ADDITIONAL SENSE INFORMATION"},
        {0xFF, 0xFF, 0xFF, "Sense Code: Status = 0xff, ASC = 0xff, ASCQ = 0xff - Reserved: Vendor-specific code"},
        {1, 0x17, 0x01, "Sense Code: Status = 0x01, ASC = 0x17, ASCQ = 0x01 - Recovered Error: RECOVERED DATA WITH RETRIES"},
        {-1, 0x00, 0x00, "Sense Code: Status = 0xffffffff, ASC = 0x00, ASCQ = 0x00 - Reserved: NO ADDITIONAL SENSE INFORMATION"},
        {3, -1, -2, "Sense Code: Status = 0x03, ASC = 0xffffffff, ASCQ = 0xfffffffe - Medium Error: Vendor-specific code"},
        {10, 0x00, 0x01, "Sense Code: Status = 0x0a, ASC = 0x00, ASCQ = 0x01 - Copy Aborted.: FILEMARK DETECTED"},
        {6, 0x13A, 0x00, "Sense Code: Status = 0x06, ASC = 0x13a, ASCQ = 0x00 - Unit Attention: Vendor-specific code"},
        {6, 0x3A, 0x100, "Sense Code: Status = 0x06, ASC = 0x3a, ASCQ = 0x100 - Unit Attention: Vendor-specific code"},
    };
    for (auto const& c : cases) EXPECT_EQ(ZQBaseTapeImpl::GetSCSIErrorCode(c.key, c.asc, c.ascq), c.line);
}

TEST(SenseCodeTextTest, SenseKeyNames) {
    // The position in the array is the sense key, so the order matters. The full stop in "Copy
    // Aborted." belongs to the name and gives ".:" in the line.
    char const* const names[] = {"No Sense", "Recovered Error", "Not Ready", "Medium Error", "Hardware Error",
                                 "Illegal Request", "Unit Attention", "Data Protect", "Blank Check",
                                 "Vendor-specific", "Copy Aborted.", "Command Aborted", "Equal",
                                 "Volume overflow", "Miscompare"};
    for (int key = 0; key < 15; ++key) {
        std::string const line = ZQBaseTapeImpl::GetSCSIErrorCode(key, 0, 0);
        // The " - " before and ": " after the name make the whole name match; a longer name that
        // merely contains the expected one would fail.
        EXPECT_NE(line.find(std::string(" - ") + names[key] + ": "), std::string::npos) << line;
    }
    // 15 is the first key past the named ones. The others catch masking: 16 cut to four bits or
    // 256 cut to eight would become 0, No Sense, and -15 cut to four bits would become 1,
    // Recovered Error.
    for (int key : {15, 16, 255, 256, -1, -15}) {
        std::string const line = ZQBaseTapeImpl::GetSCSIErrorCode(key, 0, 0);
        EXPECT_NE(line.find(" - Reserved: "), std::string::npos) << line;
    }
}

TEST(SenseCodeTextTest, QuotedDescriptions) {
    // Failure messages show the pair in decimal, so 116/1 means the row {0x74, 0x01}.
    for (auto const& q : kQuotedSense) EXPECT_EQ(Description(q.asc, q.ascq), q.text) << q.asc << "/" << q.ascq;
}

TEST(SenseCodeTextTest, ExactlyTheListedPairsHaveDistinctDescriptions) {
    // kPairs spread out to single pairs. A set drops duplicates, so the count of 197 also fails
    // when two ranges overlap or a row is mistyped to a different length.
    std::set<std::pair<int, int>> listed;
    for (auto const& r : kPairs)
        for (int q = r.first; q <= r.last; ++q) listed.insert({r.asc, q});
    ASSERT_EQ(listed.size(), 197u);
    std::set<std::string> texts;
    // Walks all 256 x 256 = 65536 byte pairs, so a description that the table does not list is
    // caught as surely as a missing one. Values outside a byte are left to the whole-line test.
    for (int asc = 0; asc < 256; ++asc) {
        for (int ascq = 0; ascq < 256; ++ascq) {
            std::string const d = Description(asc, ascq);
            bool const has = listed.count({asc, ascq}) != 0;
            // Being listed has to be tested before the 0x40 case: 0x40/0x00 has a fixed text, RAM
            // FAILURE, and only the remaining ASCQs of 0x40 name a component.
            if (has) {
                EXPECT_NE(d, "Vendor-specific code") << asc << "/" << ascq;
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test: a listed pair must have a text of its own and not the generated
                // component form.
                EXPECT_EQ(d.rfind("DIAGNOSTIC FAILURE ON COMPONENT", 0), std::string::npos) << asc << "/" << ascq;
                texts.insert(d);
            } else if (asc == 0x40) {
                // ascq stays below 256 here, so two digits and the terminator fit. The component
                // number is expected in lower-case hex with a leading zero, for example 0a for
                // ASCQ 10.
                char hex[8];
                std::snprintf(hex, sizeof hex, "%02x", ascq);
                EXPECT_EQ(d, std::string("DIAGNOSTIC FAILURE ON COMPONENT ") + hex);
            } else {
                EXPECT_EQ(d, "Vendor-specific code") << asc << "/" << ascq;
            }
        }
    }
    // As many different texts as listed pairs: no two pairs share a description.
    EXPECT_EQ(texts.size(), 197u);
}
