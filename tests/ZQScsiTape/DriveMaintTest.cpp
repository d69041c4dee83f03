// ZQScsiTapeDriveMaint: erase, cleaning, identification, tape alerts and the media type a drive cannot tell.
#include <gtest/gtest.h>

#include <memory>

#include "platform/control/ZqControl.h"
#include "tests/ZQScsiTape/DriveOpsSupport.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace {

namespace op = zqcontrol::scsi;

// Checks the maintenance operations of a drive by what reaches the device and by what is left on
// the tape. SetUpDrive comes first; Ready then puts a recording implementation under the drive
// object and hands it back loaded and rewound. Tests compare the commands in m_impl->sent, the
// change in the rewind counter, the log and the blocks that can still be read.
class DriveMaintTest : public TapeLabTest {
protected:
    // A drive over the recording implementation, the medium loaded, `blocks` blocks and a
    // mark written, rewound.
    std::unique_ptr<ZQScsiTapeDrive> Ready(int blocks = 0) {
        // The object is created without access of its own, so that the implementation adopted
        // below is the one it works through.
        auto d = NewDrive(kDevice, ZQScsiTapeDrive::kAccessNone);
        m_impl = new WrapImpl(kDevice);
        ZQScsiTapeDrivePeer::Adopt(*d, m_impl);
        d->checkStatus();
        EXPECT_EQ(d->load(), 0);
        for (int i = 0; i < blocks; ++i) {
            auto const b = Bytes(4096, static_cast<unsigned>(i));
            unsigned long put = 0;
            EXPECT_EQ(d->write(b.data(), b.size(), put), 0);
        }
        // With no blocks no mark is written either, so Ready() adds nothing to the cartridge.
        if (blocks) {
            EXPECT_EQ(d->writeFileMark(1), 0);
        }
        EXPECT_EQ(d->rewind(), 0);
        // Commands sent while preparing the tape are dropped, so `sent` holds only what the
        // operation under test sends.
        m_impl->sent.clear();
        return d;
    }
    // The counter keeps growing across calls, preparation included, so tests take the difference
    // from a value read beforehand.
    static uint64_t Rewinds() { return zqcontrol::Faults::CallCount(op::kOpRewind); }
    // Result of reading one block at the head.
    static int ReadOne(ZQScsiTapeDrive& d) {
        std::vector<unsigned char> buf(4096);
        unsigned long got = 0;
        return d.read(buf.data(), buf.size(), got);
    }

    // Set by Ready and shared with the drive it returns, so use it only while that drive is alive.
    WrapImpl* m_impl = nullptr;
};

TEST_F(DriveMaintTest, EraseSendsItsOwnEraseBetweenTheRewinds) {
    SetUpDrive();
    auto d = Ready(3);
    uint64_t const before = Rewinds();
    EvDebug::ClearRecentLines();
    EXPECT_EQ(d->eraseTape(true), 0);
    ASSERT_EQ(m_impl->sent.size(), 1u);
    // 0x19 is the SCSI ERASE command, and the 1 in the second byte is its LONG bit, which erases
    // from the position to the end of the tape. The timeout checked next, 43200000 ms, is 12
    // hours, as a long erase can take hours.
    EXPECT_EQ(m_impl->sent[0].cdb, (std::vector<unsigned char>{0x19, 0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(m_impl->sent[0].timeoutMs, 43200000u);
    EXPECT_EQ(m_impl->sent[0].direction, 1u);
    // One rewind comes before the erase so that it starts at the beginning of the tape, and one
    // after it. The read below therefore meets end of data at the very start.
    EXPECT_EQ(Rewinds() - before, 2u);
    EXPECT_TRUE(LoggedLineEnding("!!!!Tape Erase Starts From BOT !!!!"));
    EXPECT_TRUE(LoggedLineEnding("!!!!Tape Erase Ends!!!!"));
    EXPECT_EQ(ReadOne(*d), 1);
    EXPECT_EQ(DriveError(*d), MMErr::kEndOfData);
}

TEST_F(DriveMaintTest, EraseFromThePositionKeepsWhatLiesBefore) {
    SetUpDrive();
    auto d = Ready(3);
    // Reading one block puts the head behind block 0, which is where the erase has to start.
    EXPECT_EQ(ReadOne(*d), 0);
    uint64_t const before = Rewinds();
    EvDebug::ClearRecentLines();
    EXPECT_EQ(d->eraseTape(false), 0);
    // A rewind here would move the erase to the start of the tape and destroy block 0, so the
    // counter must not change.
    EXPECT_EQ(Rewinds(), before);
    EXPECT_EQ(m_impl->sent.size(), 1u);
    EXPECT_TRUE(LoggedLineEnding("!!!!Tape Erase Starts From Current Position !!!!"));
    EXPECT_EQ(ReadOne(*d), 1);
    EXPECT_EQ(DriveError(*d), MMErr::kEndOfData);
    EXPECT_EQ(d->rewind(), 0);
    // Of the three blocks written, block 0 survives and the read after it fails, because blocks 1
    // and 2 are gone.
    EXPECT_EQ(ReadOne(*d), 0);
    EXPECT_EQ(ReadOne(*d), 1);
}

TEST_F(DriveMaintTest, ARefusedEraseIsNeverReportedAsDone) {
    struct Case {
        char const* name;
        std::optional<std::array<unsigned char, 3>> sense;  // none: the drive answers
        int result;
        int64_t error;
        // A failed erase leaves only the leading rewind; a successful one adds the rewind at the
        // end.
        uint64_t rewinds;
    } const cases[] = {
        {"WORM cartridge", std::nullopt, 1, MMErr::kTapeHardwareError, 1},
        {"no sense at all", std::array<unsigned char, 3>{0xFF, 0xFF, 0xFF}, 1, MMErr::kTapeHardwareError, 1},
        {"recovered error", std::array<unsigned char, 3>{0x01, 0x00, 0x00}, 0, 0, 2},
        {"no sense", std::array<unsigned char, 3>{0x00, 0x00, 0x00}, 0, 0, 2},
    };
    ZqTapeCartridgeConfig worm = Cartridge();
    worm.worm = true;
    SetUpDrive(Drive(), worm);
    auto d = Ready();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Sense given in a row replaces the drive's own answer. FF FF FF stands for no sense at
        // all and must count as a failure, whereas 00 00 00 and the recovered error 01 count as
        // success.
        m_impl->sense = c.sense;
        uint64_t const before = Rewinds();
        std::string text;
        EXPECT_EQ(d->eraseTape(true), c.result);
        EXPECT_EQ(DriveError(*d, &text), c.error);
        EXPECT_EQ(Rewinds() - before, c.rewinds);
        // Without given sense, the write-once cartridge makes the drive answer 7/30/0C, and the
        // error text is expected to be built from those values.
        auto const s = c.sense.value_or(std::array<unsigned char, 3>{7, 0x30, 0x0C});
        if (c.error) {
            EXPECT_EQ(text, ZQBaseTapeImpl::GetSCSIErrorCode(s[0], s[1], s[2]));
        }
    }
}

TEST_F(DriveMaintTest, EraseOnAnInvalidDeviceSendsNothing) {
    SetUpDrive();
    auto const dOwner = NewDrive(kDevice, ZQScsiTapeDrive::kAccessNone);
    ZQScsiTapeDrive& d = *dOwner;
    EvDebug::ClearRecentLines();
    ZqTapeLab::ClearLastCommands();
    EXPECT_EQ(d.eraseTape(true), 1);
    std::string text;
    EXPECT_EQ(DriveError(d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::eraseTape(): can't access the device.");
    // The end line is logged even though nothing was erased, so it marks the end of the call and
    // not a success.
    EXPECT_TRUE(LoggedLineEnding("!!!!Tape Erase Ends!!!!"));
    EXPECT_TRUE(ZqTapeLab::LastCommands().empty());
}

TEST_F(DriveMaintTest, CleanDriveRunsTheCleaningCartridge) {
    // The clock is under the test's control, so waiting for the cleaning run does not depend on
    // real time.
    zqcontrol::Clock::SetManual();
    // The drive is set up by hand because this test needs two cartridges and inserts each one
    // itself.
    ZqTapeLab::AddDrive(Drive());
    ZqTapeCartridgeConfig cart = Cartridge("CLN001");
    cart.cleaning = true;
    cart.cleaningUses = 3;
    ZqTapeLab::AddCartridge(cart);
    ZqTapeCartridgeConfig data = Cartridge("VOL001");
    ZqTapeLab::AddCartridge(data);
    auto const dOwner = NewDrive(kDevice);
    ZQScsiTapeDrive& d = *dOwner;
    ASSERT_TRUE(d.isValid());
    ZqTapeLab::Insert(kDrive, "CLN001");
    EXPECT_EQ(d.cleanDrive(), 0);
    EXPECT_EQ(DriveError(d), 0);
    ZqTapeLab::Insert(kDrive, "VOL001");
    EXPECT_EQ(d.setCleanDriveTimeOUt(30), 30u);
    // A data cartridge must give an error of its own rather than pass as a finished cleaning.
    EXPECT_EQ(d.cleanDrive(), 1);
    EXPECT_EQ(DriveError(d), MMErr::kDataCartridgeNotCleaning);
}

TEST_F(DriveMaintTest, IdentificationAndTapeAlerts) {
    SetUpDrive();
    auto d = Ready();
    std::string serial;
    EXPECT_EQ(d->getSerialNumber(serial), 0);
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(d->setCompression(true), 0);
    EXPECT_EQ(d->getMediaType(), 100);
    EvDebug::ClearRecentLines();
    EXPECT_EQ(d->getTapeAlertString(), "");
    // An empty alert string is not an error here: lack of support is only logged, and the stored
    // error stays 0.
    EXPECT_EQ(DriveError(*d), 0);
    EXPECT_TRUE(LoggedLineEnding("call ZQScsiTapeDrive::getAlertCauseString()."));
    EXPECT_TRUE(LoggedLineEnding("Tape Alert for this platform is not supported."));
    EXPECT_FALSE(d->tapeAlertSupport());

    d->close();
    d->SetMediaType(42);
    // On a closed drive the stored type is still returned, but the error is set as well, so the
    // value alone does not show whether the drive was asked.
    EXPECT_EQ(d->getMediaType(), 42);
    std::string text;
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::getMediaType(): can't access the device.");
    // The string is the same as on the open drive; only the stored error tells the two cases
    // apart.
    EXPECT_EQ(d->getTapeAlertString(), "");
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::getAlertCauseString(): can't access the device.");
    EXPECT_EQ(d->getSerialNumber(serial), 1);
    EXPECT_EQ(d->cleanDrive(), 1);
}

TEST_F(DriveMaintTest, MediaTypeKeepsTheStoredOneWhenTheDriveCannotTell) {
    SetUpDrive();
    auto d = Ready();
    d->SetMediaType(7);
    // Only the next media type query fails; the one after it reaches the drive normally.
    ZqTapeLab::FailNth(op::kOpGetMediaType, 1, ZqTapeRaise::HardwareError, 4, 0x44, 0);
    EvDebug::ClearRecentLines();
    EXPECT_EQ(d->getMediaType(), 7);
    // Falling back to the stored type 7 counts as success, so the failed query shows up in the log
    // alone.
    EXPECT_EQ(DriveError(*d), 0);
    EXPECT_TRUE(LoggedLineEnding("Media type identification failed."));
    // The drive's own answer wins again as soon as it can give one; the stored 7 is used only when
    // the query fails.
    EXPECT_EQ(d->getMediaType(), 100);
}

}  // namespace
