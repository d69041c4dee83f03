// UXScsi and ZqTape: sense fields and missing bytes, the SCSI exception's sense, targets, flags and invalid handles.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"

namespace {

// Fixed-format sense with the key in the low four bits of byte 2, the ASC in byte 12 and the ASCQ
// in byte 13. Since 0xE3 & 0x0F = 3, a reader that forgets the mask gets 0xE3 as the key.
std::vector<unsigned char> Sense18() {
    std::vector<unsigned char> s(18, 0);
    s[0] = 0x70;
    s[2] = 0xE3;  // filemark, EOM and ILI bits over key 3
    s[12] = 0x11;
    s[13] = 0x01;
    return s;
}

}  // namespace

TEST(UXScsiSenseTest, FieldsAndMissingBytes) {
    auto const full = Sense18();
    // Each length cuts the same 18 bytes at another field: 14 is the least that holds all three,
    // 13 loses the ASCQ, 8 also the ASC and 2 even the key. A missing key reads as 0 and a missing
    // ASC or ASCQ as 255, which keeps them apart from a real 0. A null buffer or a negative length
    // leaves the sense uninitialized.
    struct Case {
        char const* name;
        unsigned char const* data;
        int32_t length;
        bool initialized;
        int key, asc, ascq;
    } const cases[] = {
        {"no buffer", nullptr, 0, false, 0, 255, 255},
        {"null buffer with length", nullptr, 18, false, 0, 255, 255},
        {"negative length", full.data(), -4, false, 0, 255, 255},
        {"full", full.data(), 18, true, 3, 0x11, 0x01},
        {"exactly 14", full.data(), 14, true, 3, 0x11, 0x01},
        {"ends before ascq", full.data(), 13, true, 3, 0x11, 255},
        {"ends before asc", full.data(), 8, true, 3, 255, 255},
        {"ends before key", full.data(), 2, true, 0, 255, 255},
    };
    for (auto const& c : cases) {
        UXScsiSense s(c.data, c.length);
        EXPECT_EQ(s.initialized(), c.initialized) << c.name;
        EXPECT_EQ(s.key(), c.key) << c.name;
        EXPECT_EQ(s.asc(), c.asc) << c.name;
        EXPECT_EQ(s.ascq(), c.ascq) << c.name;
    }
    UXScsiSense none;
    EXPECT_FALSE(none.initialized());
    EXPECT_EQ(none.key(), 0);
    EXPECT_EQ(none.asc(), 255);
    EXPECT_EQ(none.data(), nullptr);

    // The sense keeps its own copy of the bytes.
    auto bytes = Sense18();
    UXScsiSense copy(bytes.data(), 18);
    // Byte 12 is the ASC, so an object that only pointed at the caller's buffer would now report
    // 0x99.
    bytes[12] = 0x99;
    EXPECT_EQ(copy.asc(), 0x11);
}

TEST(UXScsiSenseTest, ScsiExceptionReportsItsOwnSense) {
    auto const full = Sense18();
    ZqScsiException e("READ failed", UXScsiSense(full.data(), 18), 5);
    EXPECT_EQ(e.key(), 3);
    EXPECT_EQ(e.asc(), 0x11);
    EXPECT_EQ(e.ascq(), 0x01);
    EXPECT_EQ(e.getErrno(), 5);
    ZqScsiException bare("no sense", UXScsiSense());
    EXPECT_EQ(bare.key(), 0);
    EXPECT_EQ(bare.asc(), 255);
    EXPECT_EQ(bare.ascq(), 255);
}

TEST(ZqTapeTest, TargetAndFlags) {
    ZqTapePT tape;
    EXPECT_FALSE(tape.getTarget().isOpen());
    tape.getTarget().setHandle(0);  // descriptor 0 is a valid handle
    tape.getTarget().setLun(3);
    EXPECT_TRUE(tape.getTarget().isOpen());
    EXPECT_EQ(tape.getTarget().getLun(), 3);
    // The handles are plain numbers and nothing is sent to them; isOpen looks only at whether the
    // handle is valid.
    EXPECT_TRUE(UXScsiTarget(7, 1).isOpen());
    EXPECT_FALSE(UXScsiTarget(-1, 1).isOpen());

    // Sets the position flags from a derived type, so no drive has to reach the end of the data.
    struct Positioned : ZqTapePT {
        void MeetEOD() { setEOD(true); setEOF(true); }
    } p;
    EXPECT_FALSE(p.isLogicalEOT() || p.isEOF() || p.isEOD() || p.getSyncWFM());
    p.setSyncWFM(true);
    p.MeetEOD();
    EXPECT_TRUE(p.getSyncWFM());
    EXPECT_TRUE(p.isEOD());
    EXPECT_TRUE(p.isEOF());
    // The logical end of tape is a flag of its own, which the end of data does not raise.
    EXPECT_FALSE(p.isLogicalEOT());
}

TEST(ZqTapeTest, InvalidHandleIsATapeExceptionWithNothingAttached) {
    try {
        throw ZqTapeInvalidHandle("ZQUnixTapeImpl::QueryPRReg", "ZqTape object has not been initialized yet.");
    } catch (ZqException const& e) {
        EXPECT_STREQ(e.getMessage(), "ZqTape object has not been initialized yet.");
        // The pointer form gives null on a mismatch instead of throwing, and the ASSERT stops the
        // test before it is used.
        auto const* t = dynamic_cast<ZqTapeException const*>(&e);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->getPlace(), "ZQUnixTapeImpl::QueryPRReg");
        EXPECT_FALSE(t->getSense().initialized());
        EXPECT_TRUE(t->getAlert().empty());
    }

    auto const full = Sense18();
    // The counterpart with everything attached: sense, alert flags and alert message must each
    // come back as given.
    ZqTapeException e("ZQUnixTapeImpl::Write", "write failed", UXScsiSense(full.data(), 18),
                      ZqTapeAlert({false, true}, "Media life expired"));
    EXPECT_EQ(e.getSense().key(), 3);
    EXPECT_EQ(e.getAlert().getFlags(), (std::vector<bool>{false, true}));
    EXPECT_EQ(e.getAlert().getMessage(), "Media life expired");
    EXPECT_TRUE(ZqTapeAlert().empty());
}
