// ZQScsiTapeDrive operation frame: 40012 with nothing sent without a device, 101 with its text on an exception.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "tests/ZQScsiTape/DriveOpsSupport.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace {

// Every implementation operation that the maintenance, reservation and encryption
// operations reach throws.
class ThrowingImpl : public FakeTapeImpl {
public:
    // The exception carries the name of the implementation call, but the drive does not pass that
    // text on. What the caller sees is the text of the drive operation, which the second test
    // compares.
    bool CleanDrive(unsigned long) override { throw std::runtime_error("CleanDrive"); }
    bool SetCompression(bool) override { throw std::runtime_error("SetCompression"); }
    bool GetDeviceSerialNumber(std::string&) override { throw std::runtime_error("GetDeviceSerialNumber"); }
    bool TapeAlertSupport() override { throw std::runtime_error("TapeAlertSupport"); }
    bool GetMediaType(int&) override { throw std::runtime_error("GetMediaType"); }
    bool ReserveDrive() override { throw std::runtime_error("ReserveDrive"); }
    bool ReleaseDrive() override { throw std::runtime_error("ReleaseDrive"); }
    bool ResetDrive() override { throw std::runtime_error("ResetDrive"); }
    bool QueryPRReg(std::vector<std::string>&) override { throw std::runtime_error("QueryPRReg"); }
    bool QueryPRRsrv(std::string&, unsigned long&) override { throw std::runtime_error("QueryPRRsrv"); }
    bool Register_PR(std::string const&, bool) override { throw std::runtime_error("Register_PR"); }
    bool Reserve_PR(std::string const&) override { throw std::runtime_error("Reserve_PR"); }
    bool Clear_PR(std::string const&, std::string const&, unsigned char) override {
        throw std::runtime_error("Clear_PR");
    }
    bool SendSCSICommand(unsigned, unsigned, unsigned char*, unsigned, unsigned char*, unsigned, unsigned char&,
                         unsigned char&, unsigned char&) override {
        throw std::runtime_error("SendSCSICommand");
    }
};

// One drive operation in a form that both tests can run. Adding an operation here covers it for
// the missing device and for the exception at once.
struct Row {
    char const* name;  // as the operation's texts write it
    std::function<int(ZQScsiTapeDrive&)> call;
    // The second test expects the same answer after an exception, so this is the operation's
    // failure value in both cases.
    int denied;        // answer without a device
    // A row with false here is left out of the exception test.
    bool thrown;       // whether the row reaches a throwing implementation call
    // Tells whether the caught exception also goes to the log at level -1. The stored error is set
    // either way.
    bool caughtLogged;
};

std::vector<Row> Rows() {
    // Static because the returned lambdas use it after this function has ended. An automatic array
    // would be gone by the time SetDataEncrypt is called.
    static unsigned char key[32] = {};
    // Turns a bool answer into the 0 and 1 of the other operations. It is captured by copy, as the
    // lambda outlives this function.
    auto ok = [](bool b) { return b ? 0 : 1; };
    // Two rows do not fail with 1. The alert text is measured by its size, so 0 means that nothing
    // came back, and it appears in messages as getAlertCauseString. getMediaType falls back to the
    // stored type, which both tests set to 55.
    return {
        {"eraseTape", [](ZQScsiTapeDrive& d) { return d.eraseTape(false); }, 1, true, false},
        {"cleanDrive", [](ZQScsiTapeDrive& d) { return d.cleanDrive(); }, 1, true, false},
        {"setCompression", [](ZQScsiTapeDrive& d) { return d.setCompression(true); }, 1, true, false},
        {"getSerialNumber",
         [](ZQScsiTapeDrive& d) {
             std::string s;
             return d.getSerialNumber(s);
         },
         1, true, false},
        {"tapeAlertSupport", [ok](ZQScsiTapeDrive& d) { return ok(d.tapeAlertSupport()); }, 1, true, true},
        {"getAlertCauseString", [](ZQScsiTapeDrive& d) { return static_cast<int>(d.getTapeAlertString().size()); },
         0, false, true},
        {"getMediaType", [](ZQScsiTapeDrive& d) { return d.getMediaType(); }, 55, true, true},
        {"releaseDrive", [](ZQScsiTapeDrive& d) { return d.releaseDrive(); }, 1, true, false},
        {"reserveDrive", [](ZQScsiTapeDrive& d) { return d.reserveDrive(); }, 1, true, false},
        {"resetDrive", [](ZQScsiTapeDrive& d) { return d.resetDrive(); }, 1, true, false},
        {"PR_queryRegKey",
         [](ZQScsiTapeDrive& d) {
             std::vector<std::string> k;
             return d.PR_queryRegKey(k);
         },
         1, true, false},
        {"PR_queryRsrv",
         [](ZQScsiTapeDrive& d) {
             std::string k;
             unsigned long t = 0;
             return d.PR_queryRsrv(k, t);
         },
         1, true, false},
        {"PR_register", [](ZQScsiTapeDrive& d) { return d.PR_register("ZQ000000", true); }, 1, true, false},
        {"PR_reserve", [](ZQScsiTapeDrive& d) { return d.PR_reserve("ZQ000000"); }, 1, true, false},
        {"PR_clear",
         [](ZQScsiTapeDrive& d) { return d.PR_clear("ZQ000000", "", ZQScsiTapeDrive::PR_CLS_CLEAR); }, 1, true,
         false},
        {"IsSupportedDataEncrypt",
         [](ZQScsiTapeDrive& d) {
             // Starts as true so that an operation that fails without clearing the flag is caught:
             // the row then gives 99, which matches no expected answer.
             bool s = true;
             int const rc = d.IsSupportedDataEncrypt(s);
             return s ? 99 : rc;
         },
         1, true, false},
        {"SetDataEncrypt", [](ZQScsiTapeDrive& d) { return d.SetDataEncrypt(32, key); }, 1, true, false},
    };
}

class DriveOpsFrameTest : public TapeLabTest {};

TEST_F(DriveOpsFrameTest, WithoutADeviceEveryOperationGives40012AndSendsNothing) {
    auto d = NewDrive(kDevice, ZQScsiTapeDrive::kAccessNone);
    // Gives getMediaType a stored value to fall back on. The 55 in its row depends on this call.
    d->SetMediaType(55);
    std::string text;
    for (Row const& r : Rows()) {
        EvDebug::ClearRecentLines();
        EXPECT_EQ(r.call(*d), r.denied) << r.name;
        std::string const want = std::string("ZQScsiTapeDrive::") + r.name + "(): can't access the device.";
        EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject) << r.name;
        EXPECT_EQ(text, want);
        EXPECT_TRUE(LoggedLineEnding("L1 J11: Device [/dev/nst0] - " + want)) << r.name;
    }
    // The switch-off answers from its probe, whose error stays.
    EXPECT_EQ(d->DisableDataEncrypt(), 0);
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::IsSupportedDataEncrypt(): can't access the device.");
    // A probe that failed must not be remembered as a yes or a no, so the stored answer is still
    // -1. The exception test checks the same.
    EXPECT_EQ(ZQScsiTapeDrivePeer::EncryptSupport(*d), -1);
}

TEST_F(DriveOpsFrameTest, AnExceptionGives101WithTheOperationsText) {
    auto d = NewDrive(kDevice, ZQScsiTapeDrive::kAccessNone);
    d->SetMediaType(55);
    // The drive takes over the new object, so the test does not delete it. One instance serves all
    // rows, as it holds no state between calls.
    ZQScsiTapeDrivePeer::Adopt(*d, new ThrowingImpl);
    std::string text;
    for (Row const& r : Rows()) {
        if (!r.thrown) continue;
        EvDebug::ClearRecentLines();
        EXPECT_EQ(r.call(*d), r.denied) << r.name;
        std::string const want = std::string("ZQScsiTapeDrive::") + r.name + "() caught the exception.";
        EXPECT_EQ(DriveError(*d, &text), MMErr::kBadParameter) << r.name;
        EXPECT_EQ(text, want);
        // Compares with the row's flag instead of expecting a line. Of the rows run here only
        // tapeAlertSupport and getMediaType log the exception, and a new line from any other
        // operation fails the test as well.
        EXPECT_EQ(LoggedLineEnding("L-1 J11: Device [/dev/nst0] - " + want), r.caughtLogged) << r.name;
    }
    EXPECT_EQ(ZQScsiTapeDrivePeer::EncryptSupport(*d), -1);
    // reserveDrive ended in an exception, so the drive must not believe that it holds a
    // reservation.
    EXPECT_FALSE(ZQScsiTapeDrivePeer::Reserved(*d));
}

}  // namespace
