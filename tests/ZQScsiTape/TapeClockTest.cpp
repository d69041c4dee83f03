// ZQUnixTapeImpl on the platform clock: ReserveDrive waiting for a ready unit, CleanDrive following the cartridge.
#include <gtest/gtest.h>

#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace {

namespace op = zqcontrol::scsi;

// Waits of the device run on the manual platform clock: a two-minute wait takes no time.
class TapeClockTest : public TapeLabTest {
protected:
    // The base set-up comes first because it creates the lab environment. With the manual clock,
    // waits advance ZqTime::NowMs() without real delay, which lets the tests compare elapsed time
    // exactly.
    void SetUp() override {
        TapeLabTest::SetUp();
        zqcontrol::Clock::SetManual();
    }
    // A running total, so tests take the difference between two readings.
    static uint64_t Polls() { return zqcontrol::Faults::CallCount(op::kOpTestUnitReady); }
    // Queues the same sense, written as key/ASC/ASCQ, the given number of times. Each entry
    // answers one poll; when the queue is empty the drive answers for itself.
    static void Script(char const* sense, int times) {
        for (int i = 0; i < times; ++i) zqcontrol::Script::Push(op::kScriptTurSense, sense);
    }
};

// The first reserve is made to fail, which sends ReserveDrive into its wait; the second attempt
// goes through in every case, even when the wait ended on a missing medium or a medium error.
// Twenty "not ready" answers plus the drive's own ready one make 21 polls, and at 3000 ms each the
// clock moves 63000 ms.
TEST_F(TapeClockTest, ReserveDriveWaitsForAReadyUnitBeforeItsSecondAttempt) {
    struct Case {
        char const* name;
        char const* sense;  // scripted TEST UNIT READY answers before the drive's own
        int times;
        uint64_t polls;
        bool noMediaLine;
    } const cases[] = {
        {"ready at the first poll", nullptr, 0, 1, false},
        {"not ready for a minute", "2/04/01", 20, 21, false},
        {"unit attentions and recovered errors", "6/29/00", 3, 4, false},
        {"no medium", "2/3A/00", 1, 1, true},
        {"medium error ends the wait", "3/11/00", 1, 1, false},
    };
    SetUpDrive();
    auto impl = Loaded();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EvDebug::ClearRecentLines();
        if (c.sense) Script(c.sense, c.times);
        // Armed anew for each case, because it fails just the next reserve.
        ZqTapeLab::FailNth(op::kOpReserveDrive, 1, ZqTapeRaise::TapeException, 2, 0x04, 0x01);
        uint64_t const polls = Polls();
        uint64_t const start = ZqTime::NowMs();
        EXPECT_TRUE(impl->ReserveDrive());
        EXPECT_EQ(Polls() - polls, c.polls);
        EXPECT_EQ(ZqTime::NowMs() - start, 3000 * c.polls);
        EXPECT_EQ(LoggedLineEnding("ReserveDrive() -- No media in the drive."), c.noMediaLine);
        // The next case must start with the drive unreserved and, after the clear below, with no
        // scripted answers left over.
        ASSERT_TRUE(impl->ReleaseDrive());
        zqcontrol::Script::Clear();
    }
}

TEST_F(TapeClockTest, ReserveDriveGivesUpWaitingAfterTwoMinutes) {
    SetUpDrive();
    auto impl = Loaded();
    // More answers than the wait can use up, so the time limit ends it and not a ready unit: 120 s
    // at 3 s a poll is about 40 polls.
    Script("2/04/01", 100);
    ZqTapeLab::FailNth(op::kOpReserveDrive, 1, ZqTapeRaise::TapeException, 2, 0x04, 0x01);
    uint64_t const polls = Polls();
    // Running out of time is not a failure in itself; the second attempt is still made, and here
    // it succeeds.
    EXPECT_TRUE(impl->ReserveDrive());
    EXPECT_NEAR(static_cast<double>(Polls() - polls), 40.0, 1.0);
}

TEST_F(TapeClockTest, ReserveDriveConflictAndRefusals) {
    SetUpDrive();
    auto impl = Loaded();
    {
        auto const other = OpenAsOtherHost();
        // At this level a nonzero answer means reserved, the opposite of the drive class's 0 for
        // success.
        ASSERT_NE(other->ReserveDrive(), 0);
        uint64_t const polls = Polls();
        EXPECT_FALSE(impl->ReserveDrive());
        EXPECT_EQ(Error(*impl), static_cast<unsigned long>(MMErr::kReservationConflict));
        // A conflict is final, so the unit is not polled at all.
        EXPECT_EQ(Polls(), polls);
        other->ReleaseDrive();
    }

    // A drive that answers 0 is this attempt's failure, whatever failed before.
    zqcontrol::Knobs::Set(op::kReserveAnswersZero, 1);
    // If ReserveDrive judged its attempt by this stale code, it would take the zero answer for a
    // conflict and skip the wait. The single poll and the kTapeError below show that it doesn't.
    impl->SetErrorCode(MMErr::kReservationConflict, "an older conflict");
    uint64_t const polls = Polls();
    EXPECT_FALSE(impl->ReserveDrive());
    std::string text;
    EXPECT_EQ(Error(*impl, &text), static_cast<unsigned long>(MMErr::kTapeError));
    EXPECT_EQ(text, "drive did not reserve");
    EXPECT_EQ(Polls() - polls, 1u);
}

TEST_F(TapeClockTest, CleanDriveFollowsTheCleaningCartridge) {
    struct Case {
        char const* name;
        bool cleaning;
        uint32_t uses;
        int endAscq;
        unsigned long timeout;
        bool ok;
        unsigned long code;
        char const* line;
    } const cases[] = {
        {"normal cycle", true, 5, 0, 1800, true, 0, "Cleaning operation finished and the media has been unloaded"},
        {"ends with 3Ah/04h", true, 5, 4, 1800, true, 0,
         "Sense info: ASC = 0x3a, ASCQ = 0x04, Cleaning operation has finished successfully!!"},
        {"data cartridge", false, 0, 0, 30, false, 46008,
         "Cleaning operation detected that a data Cartridge is loaded in the drive instead of Cleaning Media."},
        {"expired cleaning cartridge", true, 0, 0, 1800, false, 46007, "The cleaning tape has expired"},
        {"time-out 0", true, 5, 0, 0, true, 0, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ZqTapeDriveConfig drive = Drive();
        drive.cleaningEndAscq = c.endAscq;
        ZqTapeLab::AddDrive(drive);
        // The index in the table gives each case a cartridge of its own, C0 to C4.
        ZqTapeCartridgeConfig cart = Cartridge("C" + std::to_string(&c - cases));
        cart.cleaning = c.cleaning;
        cart.cleaningUses = c.uses;
        ZqTapeLab::AddCartridge(cart);
        auto impl = Open();
        ASSERT_TRUE(impl->IsValid());
        // Inserted only after the device is open, so CleanDrive meets a cartridge that has just
        // arrived.
        ZqTapeLab::Insert(kDrive, cart.barcode);
        EvDebug::ClearRecentLines();
        uint64_t const polls = Polls();
        EXPECT_EQ(impl->CleanDrive(c.timeout), c.ok);
        EXPECT_EQ(Error(*impl), c.code);
        EXPECT_TRUE(c.line == nullptr || LoggedLineEnding(c.line));
        // Reads as "if the time-out is 0, then exactly one poll"; the other cases pass without a
        // check. The checks on c.line and c.cleaning are built the same way.
        EXPECT_TRUE(c.timeout != 0 || Polls() - polls == 1u);
        if (c.cleaning && c.uses > 0 && c.timeout > 0) {
            // However many polls the cycle takes, this line may be logged only once.
            EXPECT_EQ(CountLoggedLinesEnding("Cleaning operation is about to finish."), 1u);
        }
        EXPECT_TRUE(c.cleaning || CountLoggedLinesEnding("Sense key 0x0, ASC 0x00, ASCQ 0x00") == 1u);
        // Closes the device before the cartridge is taken out, leaving an empty drive for the next
        // case.
        impl.reset();
        ZqTapeLab::Eject(kDrive);
    }
}

}  // namespace
