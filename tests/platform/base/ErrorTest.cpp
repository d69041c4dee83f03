// CYjError: success, shared detail, the family bits and full number, and the text with its code locations.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/base/YjError.h"

// Checks what a CYjError carries when it is copied, tested and printed. Errors are built by the
// ErrorMM, ErrorErrNo and ErrorWin32 functions, then read back through GetErrorCode, Family,
// Number and the Is predicates. The 32-bit code has room for only 16 bits of the number, so
// callers that need the exact value go through Number or the two-argument predicates. Copies point
// at one detail object, so a location pushed through one copy shows in the others.
TEST(CYjErrorTest, SuccessAndCopiesShareDetail) {
    CYjError ok = CYjError::Success();
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(ok.GetErrorCode(), 0);
    EXPECT_EQ(ok.Detail(), nullptr);

    CYjError e = FXErrorUtil::ErrorMM(FXCODELOCATION, 1204);
    CYjError copy = e;
    EXPECT_EQ(copy.GetErrorCode(), e.GetErrorCode());
    EXPECT_EQ(copy.Detail().get(), e.Detail().get());
    copy.Push(FXCODELOCATION);
    EXPECT_EQ(e.Detail()->locations.size(), 2u);  // shared, so both see the push
}

struct FamilyCase {
    char const* name;
    CYjError error;
    uint32_t family;
    int64_t number;
};

TEST(CYjErrorTest, FamiliesEncodeInBits16To27AndKeepTheFullNumber) {
    FamilyCase const cases[] = {
        {"mm small", FXErrorUtil::ErrorMM(FXCODELOCATION, 773), 0xC02, 773},
        {"mm volume full", FXErrorUtil::ErrorMM(FXCODELOCATION, 61695), 0xC02, 61695},
        {"mm above 16 bits", FXErrorUtil::ErrorMM(FXCODELOCATION, 68051), 0xC02, 68051},
        {"errno", FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOSPC), 0xCCC, ENOSPC},
        {"win32", FXErrorUtil::ErrorWin32(FXCODELOCATION, 0x306, "Partial bytes written"), 7, 0x306},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.error.IsError());
        // The code is signed and its top bit is set, which makes an error negative; the cast below
        // to unsigned keeps the shift from dragging in sign bits.
        EXPECT_LT(c.error.GetErrorCode(), 0);
        uint32_t code = static_cast<uint32_t>(c.error.GetErrorCode());
        EXPECT_EQ((code >> 16) & 0xFFF, c.family);
        EXPECT_EQ(code & 0xFFFF, static_cast<uint32_t>(c.number) & 0xFFFF);
        EXPECT_EQ(FXErrorUtil::Family(c.error), c.family);
        EXPECT_EQ(FXErrorUtil::Number(c.error), c.number);
        EXPECT_EQ(FXErrorUtil::IsMM(c.error), c.family == 0xC02);
        EXPECT_EQ(FXErrorUtil::IsErrNo(c.error), c.family == 0xCCC);
        EXPECT_EQ(FXErrorUtil::IsWin32(c.error), c.family == 7);
    }
    // 68051 and 2515 share their low 16 bits; only the full number tells them apart.
    CYjError big = FXErrorUtil::ErrorMM(FXCODELOCATION, 68051);
    EXPECT_TRUE(FXErrorUtil::IsMM(big, 68051));
    EXPECT_FALSE(FXErrorUtil::IsMM(big, 68051 & 0xFFFF));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(FXErrorUtil::ErrorErrNo(FXCODELOCATION, 13), 13));
    // The number alone is not enough: 13 matches here, but the family is 0xC02 and not 0xCCC, so
    // the answer is false.
    EXPECT_FALSE(FXErrorUtil::IsErrNo(FXErrorUtil::ErrorMM(FXCODELOCATION, 13), 13));
}

TEST(CYjErrorTest, AsStringCarriesTextAndLocations) {
    CYjError e = FXErrorUtil::ErrorWin32(FXCODELOCATION, 774, "Failed [%d] of [%s]", 5, "x");
    e.Push(FXCodeLocation("a/b/Caller.cpp", "Caller", 42));
    std::string s = e.AsString();
    EXPECT_NE(s.find("774"), std::string::npos);
    EXPECT_NE(s.find("Failed [5] of [x]"), std::string::npos);
    // This substring matches whether or not the directory is printed before the file name, so only
    // name, line and function are pinned.
    EXPECT_NE(s.find("Caller.cpp:42 Caller"), std::string::npos);
    EXPECT_EQ(CYjError::Success().AsString(), "Success");
}
