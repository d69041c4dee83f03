// ZQUnixTapeImpl status: CheckStatus on a changed or missing medium, synchronous marks, tape alerts, single commands.
#include <gtest/gtest.h>

#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace {

namespace op = zqcontrol::scsi;

class TapeStatusTest : public TapeLabTest {};

TEST_F(TapeStatusTest, CheckStatusFailsOnlyForAChangedOrMissingMedium) {
    // sense is key/ASC/ASCQ in hex. The rows pair each failing triple with a near neighbour:
    // 0/28/00 has the ASC of a changed medium but another key, and 2/3A/04 differs from 2/3A/00
    // only in the ASCQ. Both must pass, so a match on the ASC alone would be wrong.
    struct Case {
        char const* sense;
        bool ok;
        unsigned long code;
        char const* text;
    } const cases[] = {
        {"2/04/01", true, 0, ""},
        {"0/00/00", true, 0, ""},
        {"0/28/00", true, 0, ""},
        {"6/28/00", false, 768, "Media In drive has changed."},
        {"2/3A/00", false, 770, "There is no Media in drive."},
        {"2/3A/04", true, 0, ""},
    };
    SetUpDrive();
    auto impl = Loaded();
    for (auto const& c : cases) {
        // Clears what the previous row stored; 2/3A/04 expects code 0 right after 2/3A/00 has left
        // 770.
        impl->SetErrorCode(0, "");
        EvDebug::ClearRecentLines();
        // Queues the sense for the unit-ready test that the next DoCheckStatus makes, so one push
        // goes with one call.
        zqcontrol::Script::Push(op::kScriptTurSense, c.sense);
        EXPECT_EQ(impl->DoCheckStatus(0), c.ok) << c.sense;
        std::string text;
        EXPECT_EQ(Error(*impl, &text), c.code) << c.sense;
        EXPECT_EQ(text, c.text) << c.sense;
        if (!c.ok) {
            EXPECT_TRUE(LoggedLineEnding(std::string("Device [/dev/nst0] - ") + c.text)) << c.sense;
        }
    }
    // The cartridge change of an insert reaches the device as 768.
    ZqTapeLab::Eject(kDrive);
    ZqTapeLab::AddCartridge(Cartridge("VOL002"));
    ZqTapeLab::Insert(kDrive, "VOL002");
    // No sense is scripted here; the lab itself raises the change when VOL002 goes in.
    EXPECT_FALSE(impl->DoCheckStatus(0));
    EXPECT_EQ(Error(*impl), 768u);
}

TEST_F(TapeStatusTest, SynchronousMarksOnlyWhenTheFlagAllowsThem) {
    // syncOn is the logical AND of the other two: the caller must ask for synchronous marks and
    // the global flag must permit them.
    struct Case {
        bool sync;
        unsigned long flags;
        bool syncOn;
    } const cases[] = {
        {true, ZQScsiTapeDrive::kFlagSyncFileMarks, true},
        {true, 0, false},
        {false, ZQScsiTapeDrive::kFlagSyncFileMarks, false},
        {false, 0, false},
    };
    SetUpDrive();
    auto impl = Loaded();
    for (auto const& c : cases) {
        // m_giFlag is static, so the assignment acts on the existing impl without reopening it.
        // The last row leaves it at 0, which the exact comparison at the end of the test relies
        // on.
        ZQScsiTapeDrive::m_giFlag = c.flags;
        EvDebug::ClearRecentLines();
        ASSERT_TRUE(impl->DoWriteFileMark(2, 0, c.sync));
        EXPECT_EQ(impl->GetUxTape()->getSyncWFM(), c.syncOn);
        EXPECT_TRUE(LoggedLineEnding(c.syncOn ? "Sync Write filemark has been enabled."
                                              : "Sync Write filemark has been disabled."));
    }
    // A count of 0 succeeds and adds nothing: four rows of two marks each leave the position at 8.
    ASSERT_TRUE(impl->DoWriteFileMark(0, 0, false));
    int position = -1;
    ASSERT_TRUE(impl->DoReadTapePosition(position));
    EXPECT_EQ(position, 8);

    // The second argument chooses between setting and clearing the given bits. Starting from 0,
    // both bits are set, then 0x100 is cleared, and 0x10000 must survive.
    ZQScsiTapeDrive::SetGoblalFlag(0x100 | 0x10000, true);
    ZQScsiTapeDrive::SetGoblalFlag(0x100, false);
    EXPECT_EQ(ZQScsiTapeDrive::m_giFlag, 0x10000ul);
}

TEST_F(TapeStatusTest, TapeAlertsAreLoggedAfterALoadFoundSupport) {
    SetUpDrive();
    ZqTapeLab::SetAlert(kDrive, 20, true);
    // Open is used instead of Loaded so that the first unload happens before any DoLoad on this
    // object; without one, alert support is unknown and a raised alert is not logged.
    auto impl = Open();
    impl->DoCheckStatus(0);
    ASSERT_TRUE(impl->DoUnload(0));
    EXPECT_FALSE(LoggedLineEnding("##########TAPE ALERT##############"));  // no load yet: support unknown

    ASSERT_TRUE(impl->DoLoad(0));
    // Raised anew before each unload whose log is checked, so no check depends on the alert
    // lasting through the previous one.
    ZqTapeLab::SetAlert(kDrive, 20, true);
    EvDebug::ClearRecentLines();
    ASSERT_TRUE(impl->DoUnload(0));
    EXPECT_TRUE(LoggedLineEnding("Device [/dev/nst0] - ##########TAPE ALERT##############"));
    EXPECT_TRUE(LoggedLineEnding("Device [/dev/nst0] - ##########END OF TAPE ALERT##############"));
    EXPECT_TRUE(LoggedLineEnding("call ZQUnixTapeImpl::DoUnload()."));

    // The flag takes effect at the next load, which sets the static disableTapeAlert; the unload
    // after it must then stay silent although alert 20 is raised.
    ZQScsiTapeDrive::m_giFlag = ZQScsiTapeDrive::kFlagTapeAlertOff;
    ASSERT_TRUE(impl->DoLoad(0));
    EXPECT_TRUE(ZqTapeAlert::disableTapeAlert);
    ZqTapeLab::SetAlert(kDrive, 20, true);
    EvDebug::ClearRecentLines();
    ASSERT_TRUE(impl->DoUnload(0));
    EXPECT_FALSE(LoggedLineEnding("##########TAPE ALERT##############"));

    // Reset by hand so that the true seen below can only come from opening the new object while
    // the global flag is still set.
    ZqTapeAlert::disableTapeAlert = false;
    // Must come before Open, since the old object holds the lock on the same drive.
    impl.reset();  // the drive lock goes with it
    auto fresh = Open();
    EXPECT_TRUE(ZqTapeAlert::disableTapeAlert);
}

TEST_F(TapeStatusTest, SingleCommands) {
    ZqTapeDriveConfig drive = Drive();
    drive.lun = 3;
    SetUpDrive(drive);
    auto impl = Loaded();
    unsigned long lun = 0;
    EXPECT_TRUE(impl->GetLun(lun));
    EXPECT_EQ(lun, 3u);
    // The preset text shows that the call replaces the string and does not append to it.
    std::string serial = "old";
    EXPECT_TRUE(impl->GetDeviceSerialNumber(serial));
    EXPECT_EQ(serial, "SN-D0");
    int media = 0;
    EXPECT_TRUE(impl->GetMediaType(media));
    EXPECT_EQ(media, 100);
    EXPECT_TRUE(impl->SetCompression(true));

    // A block size the drive refuses keeps the one it took before.
    ASSERT_TRUE(impl->SetBlockSize(4096));
    // 3u << 20 is 3145728 bytes. The write of one 4096-byte block afterwards shows that the
    // earlier size is still in force.
    EXPECT_FALSE(impl->SetBlockSize(3u << 20));
    EXPECT_EQ(Error(*impl), 710u);
    auto const block = Bytes(4096, 3);
    unsigned long done = 0;
    EXPECT_TRUE(impl->DoWrite(block.data(), block.size(), done, 0));

    // Any service action byte reaches the drive unchanged; one it does not know is refused.
    impl->SetErrorCode(0, "");
    EXPECT_FALSE(impl->Clear_PR("KEY00001", "", 0x1F));
    EXPECT_NE(Error(*impl), 0u);

    // A command the library cannot send: true, and no sense read back.
    unsigned char cdb[4] = {0x00, 0, 0, 0};
    unsigned char key = 0, asc = 0, ascq = 0;
    EXPECT_TRUE(impl->SendSCSICommand(1, 1000, cdb, sizeof cdb, nullptr, 0, key, asc, ascq));
    EXPECT_EQ(key, 0xFF);
    EXPECT_EQ(asc, 0xFF);
    EXPECT_EQ(ascq, 0xFF);
    // One it rejects: the sense of the answer.
    unsigned char unknown[6] = {0xEE, 0, 0, 0, 0, 0};
    // Again true, as for the unsendable command, so only the sense tells the two apart: 5/20/00 is
    // an illegal request with an invalid operation code, and it must overwrite the 0xFF values
    // left by the call before.
    EXPECT_TRUE(impl->SendSCSICommand(1, 1000, unknown, sizeof unknown, nullptr, 0, key, asc, ascq));
    EXPECT_EQ(key, 5);
    EXPECT_EQ(asc, 0x20);
    EXPECT_EQ(ascq, 0);
}

}  // namespace
