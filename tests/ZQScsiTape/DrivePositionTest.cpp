// ZQScsiTapeDrive positioning: file-mark bookkeeping, space limits, seeks and their failures, failed transfers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/DriveTestSupport.h"
#include "tests/support/ZqTestEnv.h"

namespace {

using Peer = ZQScsiTapeDrivePeer;

// Each value prepares the fake differently: Fail gives the operation a number in
// FakeTapeImpl::fail, NoDevice makes IsValid answer false, and Throw lists the operation in raise.
// The integer value goes into the message of a failing row.
enum class Outcome { Ok, Fail, NoDevice, Throw };

// The drive owns the fake. m_fake is a plain pointer for setting outcomes and reading the recorded
// calls, and it is valid only while m_drive lives.
class DrivePositionTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        // The path and the token 11 come back in the expected log lines as "[/dev/nst0]" and
        // "J11".
        m_drive.reset(ZQScsiTapeDrive::instance(0, "/dev/nst0", 11, ZQScsiTapeDrive::kAccessNone, "", "", "", -1));
        m_fake = new FakeTapeImpl;
        // Whatever implementation instance() gave the drive is deleted here. From now on the fake
        // belongs to the drive, so no test may delete m_fake.
        Peer::Adopt(*m_drive, m_fake);
    }
    void TearDown() override {
        m_drive.reset();
        // The flag word is static and outlives the drive, so a bit left set by a test that ended
        // early would reach the next one.
        ZQScsiTapeDrive::m_giFlag = 0;
        ZqTestEnv::TearDown();
    }

    std::unique_ptr<ZQScsiTapeDrive> m_drive;
    FakeTapeImpl* m_fake = nullptr;
};

// The bookkeeping table, row by row: every operation from a known and an unknown file 5,
// after success, the implementation's failure, an invalid device and an exception.
TEST_F(DrivePositionTest, BookkeepingTable) {
    unsigned char buf[8];
    unsigned long n = 0;
    int pos = 0;
    unsigned long unit = 0;
    ZQScsiTapeDrive& d = *m_drive;
    // Maps a row's name to the operation the fake looks up and the drive call that leads to it.
    // The first string must match the name FakeTapeImpl passes to Do, because fail and raise are
    // searched by it; spelled differently, the call would simply succeed.
    std::map<std::string, std::pair<char const*, std::function<void()>>> const ops = {
        {"rewind", {"DoRewind", [&] { d.rewind(); }}},
        {"load", {"DoLoad", [&] { d.load(); }}},
        {"unload", {"DoUnload", [&] { d.unload(); }}},
        {"forward 2", {"DoForwardFileMark", [&] { d.forwardFileMark(2); }}},
        {"backward 2", {"DoBackwardFileMark", [&] { d.backwardFileMark(2); }}},
        {"writeFileMark 2", {"DoWriteFileMark", [&] { d.writeFileMark(2); }}},
        {"read", {"DoRead", [&] { d.read(buf, sizeof buf, n); }}},
        {"write", {"DoWrite", [&] { d.write(buf, sizeof buf, n); }}},
        {"checkStatus", {"DoCheckStatus", [&] { d.checkStatus(); }}},
        {"SetBlockSize", {"SetBlockSize", [&] { d.SetBlockSize(512); }}},
        {"lun", {"GetLun", [&] { d.lun(unit); }}},
        {"ReadTapePosition", {"DoReadTapePosition", [&] { d.ReadTapePosition(pos); }}},
        {"setWriteMode", {"setWriteMode", [&] { d.setWriteMode(true); }}},
    };
    // The number is checked even where the position becomes unknown. A failed move keeps 5 and
    // drops only the known state, while writing 2 marks from an unknown 5 counts on to 7 and stays
    // unknown. A read failing with 786 moves the number from 5 to 6, one failing with 773 leaves
    // it at 5, and neither changes whether it is known.
    struct Row {
        char const* op;
        bool known;
        Outcome outcome;
        unsigned long code;  // of a failure
        bool wantKnown;
        int64_t wantNumber;
    } const rows[] = {
        {"rewind", true, Outcome::Ok, 0, true, 0},
        {"rewind", false, Outcome::Ok, 0, true, 0},
        {"rewind", true, Outcome::Fail, 764, false, 5},
        {"rewind", true, Outcome::NoDevice, 0, false, 5},
        {"rewind", true, Outcome::Throw, 0, false, 5},
        {"load", false, Outcome::Ok, 0, true, 0},
        {"load", true, Outcome::Fail, 770, false, 5},
        {"load", true, Outcome::Throw, 0, false, 5},
        {"unload", true, Outcome::Ok, 0, false, 5},
        {"unload", true, Outcome::Fail, 764, false, 5},
        {"unload", true, Outcome::NoDevice, 0, false, 5},
        {"forward 2", true, Outcome::Ok, 0, true, 7},
        {"forward 2", false, Outcome::Ok, 0, false, 5},
        {"forward 2", true, Outcome::Fail, 773, false, 5},
        {"forward 2", true, Outcome::NoDevice, 0, false, 5},
        {"forward 2", true, Outcome::Throw, 0, false, 5},
        {"backward 2", true, Outcome::Ok, 0, true, 3},
        {"backward 2", false, Outcome::Ok, 0, false, 5},
        {"backward 2", true, Outcome::Fail, 974, false, 5},
        {"backward 2", true, Outcome::NoDevice, 0, false, 5},
        {"writeFileMark 2", true, Outcome::Ok, 0, true, 7},
        {"writeFileMark 2", false, Outcome::Ok, 0, false, 7},
        {"writeFileMark 2", true, Outcome::Fail, 785, false, 5},
        {"writeFileMark 2", true, Outcome::NoDevice, 0, false, 5},
        {"writeFileMark 2", true, Outcome::Throw, 0, false, 5},
        {"read", true, Outcome::Ok, 0, true, 5},
        {"read", true, Outcome::Fail, 786, true, 6},
        {"read", false, Outcome::Fail, 786, false, 6},
        {"read", true, Outcome::Fail, 773, true, 5},
        {"read", true, Outcome::NoDevice, 0, true, 5},
        {"read", true, Outcome::Throw, 0, true, 5},
        {"write", true, Outcome::Ok, 0, true, 5},
        {"write", true, Outcome::Fail, 785, true, 5},
        {"write", false, Outcome::Fail, 764, false, 5},
        {"checkStatus", true, Outcome::Fail, 768, true, 5},
        {"SetBlockSize", true, Outcome::Fail, 763, true, 5},
        {"lun", true, Outcome::Fail, 764, true, 5},
        {"ReadTapePosition", true, Outcome::Fail, 764, true, 5},
        {"setWriteMode", false, Outcome::Fail, 764, false, 5},
    };
    for (Row const& r : rows) {
        // at() throws for a name that is not in the table, so a mistyped row fails the test
        // instead of being passed over.
        auto const& [implOp, call] = ops.at(r.op);
        // One fake serves all rows, so the previous row's failure has to go before the next is
        // set.
        m_fake->fail.clear();
        m_fake->raise.clear();
        m_fake->valid = r.outcome != Outcome::NoDevice;
        if (r.outcome == Outcome::Fail) m_fake->fail[implOp] = r.code;
        if (r.outcome == Outcome::Throw) m_fake->raise.insert(implOp);
        // The number is 5 even for an unknown position, which tells a number left alone from one
        // set to 0.
        Peer::SetPosition(d, r.known, 5);
        // The drive's answer is dropped, since only the bookkeeping counts here.
        call();
        std::string const what = std::string(r.op) + (r.known ? " known " : " unknown ") +
                                 std::to_string(static_cast<int>(r.outcome)) + " " + std::to_string(r.code);
        EXPECT_EQ(Peer::Known(d), r.wantKnown) << what;
        EXPECT_EQ(Peer::FileMark(d), r.wantNumber) << what;
    }
}

TEST_F(DrivePositionTest, SpaceCountLimit) {
    for (bool forward : {true, false}) {
        char const* name = forward ? "forwardFileMark" : "backwardFileMark";
        auto const space = [&](unsigned long count) {
            return forward ? m_drive->forwardFileMark(count) : m_drive->backwardFileMark(count);
        };
        // The start lies above the largest accepted count, so going back 524287 marks still ends
        // at a positive file: 600000 - 524287 = 75713.
        Peer::SetPosition(*m_drive, true, 600000);
        m_fake->calls.clear();
        EXPECT_EQ(space(524287), 0) << name;
        ASSERT_EQ(m_fake->calls.size(), 1u) << name;
        // Comparing from the first space on leaves out the operation's name, so one text fits both
        // directions: "DoForwardFileMark 524287 900" gives " 524287 900", the count and the
        // timeout.
        EXPECT_EQ(m_fake->calls[0].substr(m_fake->calls[0].find(' ')), " 524287 900") << name;
        // 524288 is the first count refused. 0xFFFFFFFF would be -1 as a signed 32-bit number and
        // slip under a signed limit, so it is tried as well.
        for (unsigned long count : {524288ul, 0xFFFFFFFFul}) {
            Peer::SetPosition(*m_drive, true, 600000);
            m_fake->calls.clear();
            // Without this, the line logged for the first count would satisfy the check for the
            // second.
            EvDebug::ClearRecentLines();
            EXPECT_EQ(space(count), 4) << name;
            std::string text;
            EXPECT_EQ(m_drive->getLastError(text), MMErr::kInvalidBufferLength);
            std::string const want = std::string("ZQScsiTapeDrive::") + name + "() fileMarkNum is invalid.";
            EXPECT_EQ(text, want);
            EXPECT_TRUE(LoggedLineEnding("L1 J11: Device [/dev/nst0] - " + want));
            // The refusal comes before the implementation is called, so nothing has moved and the
            // position must still be known.
            EXPECT_TRUE(m_fake->calls.empty());
            EXPECT_TRUE(Peer::Known(*m_drive));
            EXPECT_EQ(Peer::FileMark(*m_drive), 600000);
        }
    }
    // Zero is a count like any other.
    m_fake->calls.clear();
    EXPECT_EQ(m_drive->forwardFileMark(0), 0);
    EXPECT_EQ(m_fake->calls, std::vector<std::string>{"DoForwardFileMark 0 900"});
}

// Backward, the head lands at the start of the target file; target 0 rewinds.
TEST_F(DrivePositionTest, SeekSteps) {
    // An unknown position rewinds first and then spaces by the target, even when that is 0; the
    // stale number, such as 9, is ignored. Going back takes current - target + 1 marks and then
    // one forward: from 5 to 2 it is 4 back, to 1, and 1 forward, to 2. The extra mark is needed
    // because spacing backward stops on the near side of a mark, at the end of the previous file.
    struct Row {
        bool known;
        int64_t current;
        unsigned long target;
        std::vector<std::string> calls;
        int64_t landed;
    } const rows[] = {
        {false, 0, 3, {"DoRewind 900", "DoForwardFileMark 3 900"}, 3},
        {true, 4, 4, {"DoForwardFileMark 0 900"}, 4},
        {true, 2, 6, {"DoForwardFileMark 4 900"}, 6},
        {true, 5, 0, {"DoRewind 900"}, 0},
        {true, 5, 2, {"DoBackwardFileMark 4 900", "DoForwardFileMark 1 900"}, 2},
        {true, 5, 4, {"DoBackwardFileMark 2 900", "DoForwardFileMark 1 900"}, 4},
        {false, 9, 0, {"DoRewind 900", "DoForwardFileMark 0 900"}, 0},
    };
    for (Row const& r : rows) {
        Peer::SetPosition(*m_drive, r.known, r.current);
        m_fake->calls.clear();
        EXPECT_EQ(m_drive->seekToFileMark(r.target), 0) << r.target;
        EXPECT_EQ(m_fake->calls, r.calls) << r.current << " -> " << r.target;
        EXPECT_TRUE(Peer::Known(*m_drive));
        EXPECT_EQ(Peer::FileMark(*m_drive), r.landed);
    }
}

TEST_F(DrivePositionTest, SeekStopsAtTheFirstFailure) {
    // The code is what the fake fails with and must come back unchanged from getLastError; the
    // result is the drive's own answer, 1 or 3 here. In the last row the backward step works and
    // the forward one fails, so both calls are recorded, yet the position is lost all the same.
    struct Row {
        bool known;
        int64_t current;
        unsigned long target;
        char const* failing;
        unsigned long code;
        int result;
        std::vector<std::string> calls;
    } const rows[] = {
        {false, 0, 3, "DoRewind", 764, 1, {"DoRewind 900"}},
        {true, 5, 2, "DoBackwardFileMark", 974, 1, {"DoBackwardFileMark 4 900"}},
        {true, 5, 2, "DoForwardFileMark", 786, 3, {"DoBackwardFileMark 4 900", "DoForwardFileMark 1 900"}},
    };
    for (Row const& r : rows) {
        Peer::SetPosition(*m_drive, r.known, r.current);
        m_fake->calls.clear();
        // Assigning the whole map also drops the entry of the previous row.
        m_fake->fail = {{r.failing, r.code}};
        EXPECT_EQ(m_drive->seekToFileMark(r.target), r.result) << r.failing;
        std::string text;
        EXPECT_EQ(m_drive->getLastError(text), static_cast<int>(r.code));
        EXPECT_EQ(m_fake->calls, r.calls) << r.failing;
        EXPECT_FALSE(Peer::Known(*m_drive));
    }
    // A difference beyond one space leaves the position as it was.
    m_fake->fail.clear();
    // From 1 to 524289 is a space of 524288, one above the limit, so the forward step answers 4
    // before anything moves.
    Peer::SetPosition(*m_drive, true, 1);
    EXPECT_EQ(m_drive->seekToFileMark(524289), 4);
    EXPECT_TRUE(Peer::Known(*m_drive));
    EXPECT_EQ(Peer::FileMark(*m_drive), 1);
}

// A model whose space throws past its own guard.
class ThrowingSpace : public ZQScsiTapeDrive {
public:
    ThrowingSpace() : ZQScsiTapeDrive("/dev/nst0", kAccessNone, "", "", "", 11) {}
    // This replaces the drive's own method, not the implementation's. An exception from the fake
    // would be caught inside forwardFileMark and never reach the handler in seekToFileMark.
    int forwardFileMark(unsigned long) override { throw std::runtime_error("space"); }
};

TEST_F(DrivePositionTest, SeekCatchesWhatEscapesItsSteps) {
    ThrowingSpace d;
    Peer::Adopt(d, new FakeTapeImpl);
    // Target 3 lies beyond 2, so the seek has to go through the throwing step.
    d.SetCurrFileMark(2);
    EvDebug::ClearRecentLines();
    EXPECT_EQ(d.seekToFileMark(3), 1);
    std::string text;
    EXPECT_EQ(d.getLastError(text), MMErr::kBadParameter);
    EXPECT_EQ(text, "ZQScsiTapeDrive::seekToFileMark() caught the exception.");
    EXPECT_TRUE(LoggedLineEnding("L-1 J11: Device [/dev/nst0] - ZQScsiTapeDrive::seekToFileMark() caught the exception."));
    EXPECT_FALSE(Peer::Known(d));
}

TEST_F(DrivePositionTest, UnloadSkipBit) {
    // With the bit set, unload answers 0 without calling DoUnload, but the position is forgotten
    // just as after a real unload.
    ZQScsiTapeDrive::SetGoblalFlag(ZQScsiTapeDrive::kFlagSkipUnload, true);
    Peer::SetPosition(*m_drive, true, 2);
    EvDebug::ClearRecentLines();
    EXPECT_EQ(m_drive->unload(), 0);
    EXPECT_TRUE(m_fake->calls.empty());
    EXPECT_TRUE(LoggedLineEnding("L1 J11: Device [/dev/nst0] - Skipping unload for the drive..."));
    EXPECT_FALSE(Peer::Known(*m_drive));
    // Clearing the bit brings the command back on the same drive object, so the flag is consulted
    // at each unload.
    ZQScsiTapeDrive::SetGoblalFlag(ZQScsiTapeDrive::kFlagSkipUnload, false);
    EXPECT_EQ(m_drive->unload(), 0);
    EXPECT_EQ(m_fake->calls, std::vector<std::string>{"DoUnload 900"});
}

TEST_F(DrivePositionTest, ReadAndWriteReportTheBytesOfAFailure) {
    unsigned char buf[64];
    // 99 is neither the partial count nor the buffer size, so the 10 expected below can only come
    // from the call.
    unsigned long n = 99;
    m_fake->partial = 10;
    m_fake->fail["DoRead"] = 786;
    EXPECT_EQ(m_drive->read(buf, sizeof buf, n), 3);
    EXPECT_EQ(n, 10u);
    m_fake->fail["DoWrite"] = 785;
    EXPECT_EQ(m_drive->write(buf, sizeof buf, n), 2);
    EXPECT_EQ(n, 10u);
    // The count is cleared before the device is asked.
    m_fake->valid = false;
    // n still holds 10 from the failed write, so the 0 afterwards shows that the drive cleared it
    // although no transfer was tried.
    EXPECT_EQ(m_drive->write(buf, sizeof buf, n), 1);
    EXPECT_EQ(n, 0u);
}

}  // namespace
