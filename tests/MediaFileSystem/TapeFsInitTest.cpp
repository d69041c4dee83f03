// InitSpecific of both tape file systems: serial-number check, persistent and SCSI-2 reservations between two hosts, drive-class settings and the position-verification setting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/control/ZqControl.h"
#include "platform/scsi/ZqTape.h"
#include "tests/MediaFileSystem/TapeFsFixture.h"

namespace {

namespace op = zqcontrol::scsi;

// The key the reservation numbers 11, 22, 33 give: second, third and first, in that order.
constexpr char kOwnKey[] = "ZQ223311";
// Bit in the drive details' attributes that asks for a SCSI-2 reservation. The label attributes
// hold the persistent one, so the two are set through different helpers.
constexpr uint32_t kDriveScsi2 = 0x2;

// Most tests here build a file system first, then change the label or drive attributes and call
// InitSpecific again directly. The helpers edit the reservation's own objects, so the change
// reaches a file system that is already initialised.
class TapeFsInitTest : public TapeFsTest {
protected:
    // An initialised file system whose initialisation asked for nothing (no attribute bits).
    std::unique_ptr<NtTapePeer> Plain() { return Tape(); }

    void SetLabel(uint32_t attributes, char const* serial = kSerial) {
        ZQMMOmlParams* p = reservation.getOmlParams();
        p->m_nAttributes = attributes;
        // strncpy fills the rest of the range with zeros, so a shorter serial number leaves no
        // tail of the longer one before it: "N-D" written over "SN-D0" reads back as "N-D".
        std::strncpy(p->m_szDriveSerialNumber, serial, sizeof p->m_szDriveSerialNumber - 1);
    }
    void SetDriveAttributes(uint32_t attributes) { reservation.getDriveDetails()->m_nAttributes = attributes; }

    // The drive replaced by one that reports another serial number, its cartridge in it.
    void DriveWithSerial(std::string const& serial) {
        // The cartridge leaves the old drive before the drive of the same name is added, and goes
        // into the new one at the end.
        ZqTapeLab::Eject(kDriveName);
        ZqTapeDriveConfig drive;
        drive.name = kDriveName;
        drive.device = kDevice;
        drive.serial = serial;
        ZqTapeLab::AddDrive(drive);
        ZqTapeLab::Insert(kDriveName, kBarcode);
    }

    // The drive opened by a second host, with the unit attention of the insert taken.
    static std::unique_ptr<ZqTapePT> OtherHost() {
        // The override is in force only while this handle is constructed. It is cleared right
        // afterwards so that the file system under test keeps its own host identity, while
        // commands through the returned handle still count as the other host's.
        ZqTapeLab::SetInitiatorOverride("otherhost");
        std::string name;
        UXScsi::convertToLegato(kDevice, name);
        UXScsiTarget target(name, false);
        auto other = std::make_unique<ZqTapePT>(target, 0);
        ZqTapeLab::SetInitiatorOverride("");
        unsigned char sense[64];
        other->testUnitReady(sense, sizeof sense);
        return other;
    }
    // The key that holds the drive's persistent reservation, "" when none.
    static std::string Holder(ZqTapePT& t) {
        // Asks the drive itself, so the answer does not depend on what a file system believes it
        // holds. Only the first returned key is used.
        unsigned long long generation = 0;
        std::vector<std::string> keys;
        std::vector<unsigned char> types;
        t.persistReserveIn(false, generation, keys, types);
        return keys.empty() ? "" : keys.front();
    }
};

TEST_F(TapeFsInitTest, SerialNumberCases) {
    // The expected text may be a part of the reported one: "N-D" is found inside "SN-D0" and
    // passes. An empty reported serial fails against a non-empty expectation, whereas an empty
    // expectation skips the check. The key column is empty where the check fails, because the
    // reservation is then never reached.
    struct Case {
        char const* name;
        char const* driveSerial;
        char const* expected;
        int result;
        int64_t error;
        char const* key;
        char const* line;
    } const cases[] = {
        {"exact", "SN-D0", "SN-D0", 0, 0, kOwnKey,
         "Serial number SN-D0 for drive, access path- /dev/nst0 Matched successfully."},
        {"partial: one more character before and after", "SN-D0", "N-D", 0, 0, kOwnKey,
         "Serial number for drive, access path- /dev/nst0 Matched Partially successfully.Expected [N-D], Got [SN-D0]"},
        {"drive reports no serial number", "", "SN-D0", -1, MMErr::kDriveSerialMismatch, "",
         "For Drive access path- /dev/nst0, Expected Serial Number [SN-D0], Got []"},
        {"mismatch", "SN-D9", "SN-D0", -1, MMErr::kDriveSerialMismatch, "",
         "For Drive access path- /dev/nst0, Expected Serial Number [SN-D0], Got [SN-D9]"},
        {"nothing expected: no check", "SN-D9", "", 0, 0, kOwnKey, nullptr},
    };
    // The setting serves as a probe: with it on, InitSpecific turns the member on near its end, so
    // the member tells whether the initialisation got that far.
    SetRegNumber(tapefs::kVerifyTapePosition, 1);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DriveWithSerial(c.driveSerial);
        // The bits of the previous case are removed before the file system is built. Otherwise
        // Init would already run the serial check, and the mismatching drive would make it fail
        // ahead of the call under test.
        SetLabel(0);
        auto fs = Plain();
        // Init has just set this member from the setting, so it is cleared to make the next
        // InitSpecific prove itself.
        fs->m_bVerifyTapePosition = false;
        fs->MediaFSSetLastError(0);
        SetLabel(kCheckSerial | kPersistentReservation, c.expected);
        EvDebug::ClearRecentLines();
        EXPECT_EQ(fs->InitSpecific(), c.result);
        EXPECT_EQ(fs->MediaFSGetLastError(), c.error);
        EXPECT_EQ(fs->m_sReservationKey, c.key);
        // A successful check goes on to the reservation and to the end of the initialisation.
        EXPECT_EQ(fs->m_bVerifyTapePosition, c.result == 0);
        if (c.line) {
            EXPECT_TRUE(LoggedLineEnding(c.line));
        }
        if (c.error == MMErr::kDriveSerialMismatch) {
            EXPECT_EQ(fs->m_sErrorString,
                      "Serial Number of the drive is mismatched. The Drive Access Paths may have changed");
        }
    }
}

TEST_F(TapeFsInitTest, PersistentReservationPreemptsAnotherHost) {
    auto other = OtherHost();
    // A SCSI-3 reservation needs a registered key, so the other host registers KEYB first and then
    // reserves with it.
    other->persistentReserveOut("", "KEYB", ZqTapePT::PR_REGISTER, ZqTapePT::PR_EXCLUSIVE_ACCESS);
    other->persistentReserveOut("KEYB", "", ZqTapePT::PR_RESERVE, ZqTapePT::PR_EXCLUSIVE_ACCESS);
    ASSERT_EQ(Holder(*other), "KEYB");

    auto fs = Plain();
    SetLabel(kPersistentReservation);
    EvDebug::ClearRecentLines();
    ASSERT_EQ(fs->InitSpecific(), 0);
    EXPECT_EQ(fs->m_sReservationKey, kOwnKey);
    // Read through the other host's handle: the drive now names the new key as holder, so KEYB was
    // displaced and not merely ignored.
    EXPECT_EQ(Holder(*other), kOwnKey);
    EXPECT_TRUE(LoggedLineEnding(
        "Successfully completed SCSI3 reservation for drive accesspath /dev/nst0. Reservation Key:(ZQ223311)"));

    // Destruction gives the drive back.
    fs.reset();
    // The reservation is gone altogether; the displaced KEYB does not come back.
    EXPECT_EQ(Holder(*other), "");
}

TEST_F(TapeFsInitTest, PersistentReservationRetriesThreeTimesOnTheClock) {
    // Each retry costs 1000 ms. One failing call gives one retry, 1000 ms and a reservation;
    // endless failure gives three retry lines, 3000 ms and -1.
    struct Case {
        char const* name;
        uint64_t count;  // failing calls of the reserve-out command from the first; 0: every one
        int result;
        size_t retries;
    } const cases[] = {
        {"first attempt fails", 1, 0, 1},
        {"every attempt fails", 0, -1, 3},
    };
    // On the manual clock the waits themselves move the time, so the elapsed milliseconds can be
    // compared exactly.
    zqcontrol::Clock::SetManual();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto fs = Plain();
        // The bit is set after Plain() and before the fault is armed, so the failing calls belong
        // to the InitSpecific below.
        SetLabel(kPersistentReservation);
        ZqTapeLab::FailNth(op::kOpPersistentReserveOut, 1, ZqTapeRaise::HardwareError, 4, 0x44, 0,
                           ZqScsiException::kStatusSense, c.count);
        EvDebug::ClearRecentLines();
        uint64_t const start = ZqTime::NowMs();
        EXPECT_EQ(fs->InitSpecific(), c.result);
        EXPECT_EQ(ZqTime::NowMs() - start, 1000 * c.retries);
        EXPECT_EQ(CountLoggedLinesEnding(". Retrying..."), c.retries);
        if (c.result == 0) {
            EXPECT_EQ(fs->m_sReservationKey, kOwnKey);
        } else {
            // No key may remain after a failure, since the destructor takes a stored key as a
            // reservation to release.
            EXPECT_EQ(fs->m_sReservationKey, "");
            EXPECT_NE(fs->MediaFSGetLastError(), 0);
            EXPECT_EQ(fs->m_sErrorString, fs->m_sDriveError);
            EXPECT_TRUE(LoggedLineEnding("Returning error due to SCSI3 reservation failure for drive accesspath "
                                         "/dev/nst0. Error:(" +
                                         fs->m_sDriveError + ")."));
        }
        // The unlimited fault would also hit later reserve-out commands, so it is removed before
        // the pass ends.
        zqcontrol::Faults::Clear();
    }
}

TEST_F(TapeFsInitTest, NdmpTriesTheReservationOnceWithoutWaiting) {
    zqcontrol::Clock::SetManual();
    NdmpTapePeer fs(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
    // No drive object: the initialisation refuses.
    EXPECT_EQ(fs.Init(TapeParams(), false), -1);
    EXPECT_EQ(fs.MediaFSGetLastError(), MMErr::kNoMediaObject);

    // The NDMP class has no drive of its own, so one is installed and InitSpecific is called
    // directly to get past the refusal above.
    fs.InstallLabDrive(kMediaType, kDevice);
    SetLabel(kPersistentReservation);
    ZqTapeLab::FailNth(op::kOpPersistentReserveOut, 1, ZqTapeRaise::HardwareError, 4, 0x44, 0,
                       ZqScsiException::kStatusSense, 0);
    EvDebug::ClearRecentLines();
    uint64_t const start = ZqTime::NowMs();
    // The counter is cumulative; the difference below must be exactly 1. The first reserve-out
    // command fails, and neither a second try nor a further step follows it.
    uint64_t const registers = zqcontrol::Faults::CallCount(op::kOpPersistentReserveOut);
    EXPECT_EQ(fs.InitSpecific(), -1);
    // The manual clock has not moved, so there was no wait, unlike the directly attached class
    // with its 1000 ms per retry.
    EXPECT_EQ(ZqTime::NowMs(), start);
    EXPECT_EQ(zqcontrol::Faults::CallCount(op::kOpPersistentReserveOut) - registers, 1u) << "one attempt";
    EXPECT_EQ(CountLoggedLinesEnding(". Retrying..."), 0u);
    EXPECT_NE(fs.MediaFSGetLastError(), 0);
    EXPECT_EQ(fs.m_sReservationKey, "");
    std::string text;
    // The drive still holds its error text after the failed call, and the same text must appear in
    // the log line and in the error string.
    fs.m_pDrive->getLastError(text);
    EXPECT_TRUE(LoggedLineEnding("Failed to do SCSI reservation for drive accesspath /dev/nst0. Error:(" + text + ")"));
    EXPECT_EQ(fs.m_sErrorString, text);

    // The same object initialises once the fault is gone, so the failed attempt leaves nothing
    // behind that blocks a later one.
    zqcontrol::Faults::Clear();
    ASSERT_EQ(fs.InitSpecific(), 0);
    EXPECT_EQ(fs.m_sReservationKey, kOwnKey);
    EXPECT_TRUE(LoggedLineEnding(
        "Successfully completed SCSI reservation for drive accesspath /dev/nst0. Reservation Key:(ZQ223311)"));
}

TEST_F(TapeFsInitTest, NdmpWithoutDriveDetailsFails) {
    auto r = reservation.Reservation();
    r.hasDriveDetails = false;
    reservation.SetReservation(r);
    NdmpTapePeer fs(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
    EXPECT_EQ(fs.Init(TapeParams(), false), -1);
    // Without a drive the initialisation stops at kNoMediaObject, as the Init above does. The
    // installed one lets it reach the check of the drive details.
    fs.InstallLabDrive(kMediaType, kDevice);
    // Construction without a drive left an error behind. It is cleared so that the 0 below shows
    // that missing details set the error string but no error number.
    fs.MediaFSSetLastError(0);
    EvDebug::ClearRecentLines();
    EXPECT_EQ(fs.InitSpecific(), -1);
    EXPECT_EQ(fs.MediaFSGetLastError(), 0);
    EXPECT_EQ(fs.m_sErrorString, "Scsi Update cannot be completed as the drive details are NULL");
    EXPECT_TRUE(LoggedLineEnding("m_pDriveDetails object NULL"));
}

TEST_F(TapeFsInitTest, ScsiTwoReservationAgainstAnotherHost) {
    auto fs = Plain();
    // The label carries no persistent bit here, so this bit alone selects the SCSI-2 reservation.
    SetDriveAttributes(kDriveScsi2);
    ASSERT_EQ(fs->InitSpecific(), 0);
    EXPECT_TRUE(LoggedLineEnding("Successfully completed SCSI2 reservations for drive accesspath /dev/nst0."));
    auto other = OtherHost();
    // The conflict reaches the second host as an exception, which shows that the drive really is
    // reserved and not just logged so.
    EXPECT_THROW(other->ReserveDrive(), ZqTapeReservationConflict);

    // Closing gives the drive up; now the other host holds it and this one is refused.
    fs.reset();
    ASSERT_NE(other->ReserveDrive(), 0);
    // The bit is taken off while the new file system is built: Init would already be refused by
    // the other host, and Tape() expects it to succeed. It goes back on for the call under test.
    SetDriveAttributes(0);
    fs = Plain();
    SetDriveAttributes(kDriveScsi2);
    fs->MediaFSSetLastError(0);
    EvDebug::ClearRecentLines();
    EXPECT_EQ(fs->InitSpecific(), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), MMErr::kReservationConflict);
    EXPECT_EQ(fs->m_sErrorString, fs->m_sDriveError);
    EXPECT_TRUE(LoggedLineEnding("Failed to do SCSI2 reservation for drive accesspath /dev/nst0. Error:(" +
                                 fs->m_sDriveError + ")."));
}

TEST_F(TapeFsInitTest, PersistentBitWinsOverScsiTwo) {
    auto fs = Plain();
    SetLabel(kPersistentReservation);
    SetDriveAttributes(kDriveScsi2);
    // Both kinds are asked for. The unchanged count of ReserveDrive calls shows that the SCSI-2
    // path is skipped, not tried after the persistent one.
    uint64_t const reserves = zqcontrol::Faults::CallCount(op::kOpReserveDrive);
    ASSERT_EQ(fs->InitSpecific(), 0);
    EXPECT_EQ(fs->m_sReservationKey, kOwnKey);
    EXPECT_EQ(zqcontrol::Faults::CallCount(op::kOpReserveDrive), reserves);
}

TEST_F(TapeFsInitTest, DriveClassSettingsAndCleaningOption) {
    // A label without the tape alert bit switches alerts off for the drive class. The later cases
    // carry that bit so that their flags show just the setting under test, for example
    // kFlagSyncFileMarks alone when the synchronous setting is 1.
    struct Case {
        char const* name;
        uint32_t attributes;
        bool syncSetting;
        unsigned long flagsAfter;  // of the drive class, starting from none
        bool cleaning;
    } const cases[] = {
        {"nothing asked", 0, false, ZQScsiTapeDrive::kFlagTapeAlertOff, false},
        {"tape alerts wanted", kTapeAlerts, false, 0, false},
        {"synchronous marks", kTapeAlerts, true, ZQScsiTapeDrive::kFlagSyncFileMarks, false},
        {"cleaning on CRC errors", kTapeAlerts | kCleanOnCrc, false, 0, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto fs = Plain();
        if (c.syncSetting) {
            SetRegNumber("SyncWriteFileMark", 1);
        } else {
            DeleteReg("SyncWriteFileMark");
        }
        SetLabel(c.attributes);
        // The flags are static and Plain() may already have changed them, so they are cleared
        // after it and right before the call under test.
        ZQScsiTapeDrive::m_giFlag = 0;
        // Starts at the opposite of the expected value, so a call that leaves the member alone
        // fails in either direction.
        fs->m_bCleaningOnCrcError = !c.cleaning;
        EvDebug::ClearRecentLines();
        ASSERT_EQ(fs->InitSpecific(), 0);
        EXPECT_EQ(ZQScsiTapeDrive::m_giFlag, c.flagsAfter);
        EXPECT_EQ(fs->m_bCleaningOnCrcError, c.cleaning);
        EXPECT_TRUE(LoggedLineEnding(
            c.cleaning ? "The option to mark the drives as cleaning when CRC errors has been encountered has been selected "
                       : "The option to mark the drives as cleaning when CRC errors has NOT been selected "));
    }
    // A later initialisation that wants tape alerts switches them back on for the process.
    auto fs = Plain();
    // The first call sets the alert-off flag and the second has to clear it again, because the
    // flag outlives a single initialisation and would otherwise silence later users of the drive
    // class.
    SetLabel(0);
    ASSERT_EQ(fs->InitSpecific(), 0);
    EXPECT_NE(ZQScsiTapeDrive::m_giFlag & ZQScsiTapeDrive::kFlagTapeAlertOff, 0u);
    SetLabel(kTapeAlerts);
    ASSERT_EQ(fs->InitSpecific(), 0);
    EXPECT_EQ(ZQScsiTapeDrive::m_giFlag & ZQScsiTapeDrive::kFlagTapeAlertOff, 0u);
}

TEST_F(TapeFsInitTest, PositionVerificationIsReadAtEveryInitialisation) {
    struct Case {
        char const* name;
        char const* value;  // nullptr: absent
        bool on;
    } const cases[] = {
        {"absent", nullptr, false},
        {"zero", "0", false},
        {"one", "1", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            SetRegNumber(tapefs::kVerifyTapePosition, std::stoul(c.value));
        } else {
            // An absent setting is a case of its own beside "0"; both mean off.
            DeleteReg(tapefs::kVerifyTapePosition);
        }
        // The first initialisation, from Init, runs before any write mode.
        auto fs = Plain();
        EXPECT_FALSE(fs->m_bWriteMode);
        EXPECT_EQ(fs->m_bVerifyTapePosition, c.on);
        // The setting is read again with write mode on, so the result does not depend on the mode.
        // Presetting the opposite value shows that the member is really written.
        fs->m_bWriteMode = true;
        fs->m_bVerifyTapePosition = !c.on;
        ASSERT_EQ(fs->InitSpecific(), 0);
        EXPECT_EQ(fs->m_bVerifyTapePosition, c.on);
    }
}

TEST_F(TapeFsInitTest, DrReaderSendsNothingToTheDrive) {
    SetRegNumber(tapefs::kVerifyTapePosition, 1);
    auto r = reservation.Reservation();
    // Without label parameters and drive details an ordinary initialisation fails, as
    // MissingReservationDataFails shows; the DR reader has to get by without both.
    r.hasOmlParams = false;
    r.hasDriveDetails = false;
    reservation.SetReservation(r);
    auto fs = std::make_unique<NtTapePeer>(&ctx, kMediaType, kDevice, false);
    MediaFsInitParams p = TapeParams();
    p.m_nUserApplicationType = DM_USER_APPLN_DR_READER;
    // Cleared after construction, so that just the commands of Init are counted.
    ZqTapeLab::ClearLastCommands();
    ASSERT_EQ(fs->Init(p, false), 0) << fs->m_sErrorString;
    EXPECT_TRUE(ZqTapeLab::LastCommands().empty());
    EXPECT_EQ(fs->m_sReservationKey, "");
    // Init skips the drive but still runs to the reading of the setting.
    EXPECT_TRUE(fs->m_bVerifyTapePosition);
}

TEST_F(TapeFsInitTest, MissingReservationDataFails) {
    // The label parameters are needed before it is known whether a serial check is wanted, and the
    // drive details are needed even when no reservation is asked for.
    struct Case {
        char const* name;
        bool oml;
        bool details;
        char const* line;
        char const* text;
    } const cases[] = {
        {"no label parameters", false, true, "m_pOMLParams object is invalid while checking for serial number",
         "Serial number of the drive is missing that is needed to validate the drive"},
        {"no drive details", true, false, "m_pDriveDetails object NULL",
         "Scsi Update cannot be completed as the drive details are NULL"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = reservation.Reservation();
        r.hasOmlParams = c.oml;
        r.hasDriveDetails = c.details;
        reservation.SetReservation(r);
        NtTapePeer fs(&ctx, kMediaType, kDevice, false);
        fs.MediaFSSetLastError(0);
        EvDebug::ClearRecentLines();
        EXPECT_EQ(fs.Init(TapeParams(), false), -1);
        // These failures set no error number; a caller learns of them through -1 and the error
        // string.
        EXPECT_EQ(fs.MediaFSGetLastError(), 0);
        EXPECT_EQ(fs.m_sErrorString, c.text);
        EXPECT_TRUE(LoggedLineEnding(c.line));
    }
}

TEST_F(TapeFsInitTest, UnusableDriveFailsWithItsError) {
    NtTapePeer fs(&ctx, 401, "/dev/nst7", false);
    ASSERT_NE(fs.m_pDrive, nullptr);
    // The constructor has already recorded why the drive is unusable. The number is saved and then
    // reset to 0, so finding it again after Init shows that Init reports the drive's error anew.
    int64_t const error = fs.MediaFSGetLastError();
    ASSERT_NE(error, 0);
    MediaFsInitParams p = TapeParams();
    p.m_sAccessPath = "/dev/nst7";
    fs.MediaFSSetLastError(0);
    EvDebug::ClearRecentLines();
    EXPECT_EQ(fs.Init(p, false), -1);
    EXPECT_EQ(fs.MediaFSGetLastError(), error);
    EXPECT_EQ(fs.m_sErrorString, fs.m_sDriveError);
    EXPECT_TRUE(LoggedLineEnding("Encounted the error " + fs.m_sDriveError +
                                 " while instantiating the SCSITapeDrive Object"));
}

}  // namespace
