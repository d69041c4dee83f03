// ZqTapeDrive, the virtual drive: positioning, reads and writes, the early-warning zone,
// block sizes, WORM and write protection, conditions, alerts and the knobs.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"
#include "tests/platform/scsi/TapeLabFixture.h"

using namespace tapetest;
namespace ops = zqcontrol::scsi;

namespace {

// Packs key, ASC and ASCQ into one tuple, so a single comparison covers all three and a mismatch
// prints them together.
std::tuple<int, int, int> Sense(Outcome const& o) { return {o.key, o.asc, o.ascq}; }

// Reads fixed-format sense: the key is the low four bits of byte 2, whose upper bits are flags and
// are masked off; ASC and ASCQ are bytes 12 and 13. The buffer must hold at least 14 bytes. A
// buffer of zeros gives 0/0/0, which is what a ready drive reports.
std::tuple<int, int, int> SenseOf(unsigned char const* s) { return {s[2] & 0x0F, s[12], s[13]}; }

}  // namespace

class TapeDriveTest : public TapeLabTest {
protected:
    // Records 0 b0, 1 b1, 2 mark, 3 b2, 4 mark, 5 mark, 6 b3; end of data at 7.
    void WriteLayout(ZqTapePT& t) {
        // The record numbers above hold when the head starts at 0, so call this on a fresh or
        // rewound tape in variable block mode.
        Write(t, "b0");
        Write(t, "b1");
        t.writeFileMark();
        Write(t, "b2");
        t.writeFileMark();
        t.writeFileMark();
        Write(t, "b3");
    }
    // Each read passes exactly one record, block or mark.
    void Seek(ZqTapePT& t, int record) {
        // Gets there by reading from the start, not by spacing, so the spacing tests do not lean
        // on the command they check. Reaching 7 takes seven reads and stops short of the one that
        // would report end of data. A failed assertion here returns from this helper alone; the
        // test itself carries on.
        t.rewind();
        for (int i = 0; i < record; ++i) Read(t);
        ASSERT_EQ(Position(t), record);
    }
    // What a read gives and where it leaves the head.
    struct ReadStep {
        std::string got;
        // A mark and end of data both give an empty result; these two flags are what tells them
        // apart.
        bool eof, eod;
        int position;
    };
    // One read of `length` bytes a step, in order.
    static void ExpectReads(ZqTapePT& t, std::vector<ReadStep> const& steps, int length = 4096) {
        // The steps share one head: each starts where the one before left it, and the first starts
        // wherever the caller put it, so rewind first. The counter just labels failures with the
        // step's index.
        int i = 0;
        for (auto const& s : steps) {
            SCOPED_TRACE(i++);
            EXPECT_EQ(Read(t, length), s.got);
            // The flags describe the last command, so they are asked straight after the read.
            EXPECT_EQ(t.isEOF(), s.eof);
            EXPECT_EQ(t.isEOD(), s.eod);
            EXPECT_EQ(Position(t), s.position);
        }
    }
};

// Lookup goes by the exact device name. The drive's own name, an empty name and paths that would
// lead to the same place once resolved are refused with the same exception as an unknown device.
TEST_F(TapeDriveTest, DeviceNamesFindTheConfiguredDrive) {
    std::string path;
    UXScsi::convertToLegato(kDevice, path);
    EXPECT_EQ(path, ZqTapeLab::DriveFolder(kDrive));
    for (char const* unknown : {"/dev/nst1", "d0", "", "/dev/../dev/nst0", "../drives/d0"}) {
        Outcome const o = Try([&] { UXScsi::convertToLegato(unknown, path); });
        EXPECT_EQ(o.what, Name<ZqScsiNoDevice>()) << unknown;
    }
    Insert();
    auto tape = OpenTape();
    EXPECT_TRUE(tape->getTarget().isOpen());
    EXPECT_EQ(tape->getSerialNumber(), "SN0001");
    // Vendor and model come back with the padding of their INQUIRY fields, 8 and 16 characters, so
    // code that compares them must count the trailing spaces or trim them.
    EXPECT_EQ(tape->getVendor(), "ZQLAB   ");
    EXPECT_EQ(tape->getModel(), "VIRTUAL TAPE    ");
}

// The marks are records 2, 4 and 5. Going forward the head lands just behind the nth mark, so one
// mark from 0 gives 3; going backward it lands in front of it, so one mark from 7 gives 5.
TEST_F(TapeDriveTest, SpacingLandsWhereTheSpaceCommandLeavesTheHead) {
    Insert();
    auto tape = OpenTape();
    WriteLayout(*tape);
    // A negative count turns the direction round: forward -1 from 7 ends at 5, like backward 1.
    // INT_MIN has no positive counterpart in an int, so it cannot simply be negated; it must run
    // to the beginning or the end of data like any count that is too large. Running out of marks
    // still moves the head, to 7 with 8/00/05 or to 0 with 0/00/04.
    struct Case {
        int from;
        bool forward;
        int n;
        int to;
        std::string what;
        std::tuple<int, int, int> sense;
    } const cases[] = {
        {0, true, 1, 3, "", {}},
        {0, true, 2, 5, "", {}},
        {0, true, 3, 6, "", {}},
        {0, true, 4, 7, Name<ZqTapeEOD>(), {8, 0x00, 0x05}},
        {5, true, 1, 6, "", {}},
        {6, true, 1, 7, Name<ZqTapeEOD>(), {8, 0x00, 0x05}},
        {7, true, 0, 7, "", {}},
        {7, false, 1, 5, "", {}},
        {7, false, 2, 4, "", {}},
        {7, false, 3, 2, "", {}},
        {3, false, 1, 2, "", {}},
        {7, false, 4, 0, Name<ZqTapeException>(), {0, 0x00, 0x04}},
        {1, false, 1, 0, Name<ZqTapeException>(), {0, 0x00, 0x04}},
        {7, true, -1, 5, "", {}},
        {0, false, -1, 3, "", {}},
        {7, true, INT_MIN, 0, Name<ZqTapeException>(), {0, 0x00, 0x04}},
        {0, false, INT_MIN, 7, Name<ZqTapeEOD>(), {8, 0x00, 0x05}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << (c.forward ? " forward " : " backward ") << c.n);
        Seek(*tape, c.from);
        Outcome const o = Try([&] { c.forward ? tape->forwardFileMarks(c.n) : tape->backwardFileMarks(c.n); });
        EXPECT_EQ(o.what, c.what);
        // Cases that succeed leave the sense tuple at its zero default, so it is compared for
        // failures alone.
        if (!c.what.empty()) {
            EXPECT_EQ(Sense(o), c.sense);
        }
        EXPECT_EQ(Position(*tape), c.to);
        // The flag says that the command ran into end of data, not that the head stands there:
        // spacing 0 marks from 7 stays at 7 and leaves it false.
        EXPECT_EQ(tape->isEOD(), c.what == Name<ZqTapeEOD>());
    }

    // A tape that ends with a mark: spacing over it to end of data succeeds.
    tape->rewind();
    // Three marks from the start lead to record 6, so the new mark replaces b3 and the marks are
    // now 2, 4, 5 and 6 with end of data still at 7. The fourth mark is the last record, and
    // landing behind it is a success; asking for one more is what raises end of data.
    tape->forwardFileMarks(3);
    tape->writeFileMark();
    tape->rewind();
    EXPECT_EQ(Try([&] { tape->forwardFileMarks(4); }).what, "");
    EXPECT_EQ(Position(*tape), 7);
    EXPECT_EQ(Try([&] { tape->forwardFileMarks(1); }).what, Name<ZqTapeEOD>());
    tape->positionToEOD();
    EXPECT_EQ(Position(*tape), 7);
}

// A read that meets a mark returns nothing, sets EOF and passes the mark, so the next read goes on
// with the following file. At end of data the head stays where it is, and reading again gives the
// same answer.
TEST_F(TapeDriveTest, ReadsStopAtMarksAndEndOfData) {
    Insert();
    auto tape = OpenTape();
    WriteLayout(*tape);
    tape->rewind();
    ExpectReads(*tape, {
                           {"b0", false, false, 1}, {"b1", false, false, 2}, {"", true, false, 3},
                           {"b2", false, false, 4}, {"", true, false, 5},    {"", true, false, 6},
                           {"b3", false, false, 7}, {"", false, true, 7},    {"", false, true, 7},
                       });
    // Block size 0: a buffer shorter than the block takes its front and passes it.
    tape->rewind();
    EXPECT_EQ(Read(*tape, 1), "b");
    EXPECT_TRUE(tape->isILI());
    // The next read starts at the following block: the second byte of b0 is dropped, not kept for
    // a later read.
    EXPECT_EQ(Read(*tape), "b1");
}

TEST_F(TapeDriveTest, FixedBlocksReadManyAtATimeAndStopBeforeAMark) {
    Insert();
    auto tape = OpenTape();
    tape->setBlockSize(4);
    // With a block size of 4, one write of 12 bytes makes three records. The mark is then record
    // 3, dddd is record 4 and end of data is 5.
    ASSERT_EQ(Write(*tape, "aaaabbbbcccc"), 12);
    tape->writeFileMark();
    ASSERT_EQ(Write(*tape, "dddd"), 4);
    // Five bytes are not a multiple of the block size, so the write is refused as a whole. The
    // reads below find nothing behind dddd, which shows that not even the first four bytes went to
    // tape.
    EXPECT_EQ(Try([&] { Write(*tape, "eeeee"); }).what, Name<ZqTapeInvalidBufferLength>());
    tape->rewind();
    ExpectReads(*tape,
                {
                    {"aaaabbbb", false, false, 2},
                    {"cccc", true, false, 3},  // the bytes before the mark, the head before it
                    {"", true, false, 4},      // the mark itself, passed
                    {"dddd", false, true, 5},
                    {"", false, true, 5},
                },
                8);
    EXPECT_EQ(Try([&] { Read(*tape, 6); }).what, Name<ZqTapeInvalidBufferLength>());

    // Another recorded size under a fixed size; sizes beyond the drive's limits.
    tape->setBlockSize(0);
    // Adds a 3-byte block as record 5. Back over the mark and forward again puts the head at
    // record 4, so the first 4-byte read takes dddd and the second meets a block whose recorded
    // size is not the fixed one.
    tape->positionToEOD();
    Write(*tape, "xyz");
    tape->backwardFileMarks(1);
    tape->forwardFileMarks(1);
    tape->setBlockSize(4);
    Read(*tape, 4);
    EXPECT_EQ(Try([&] { Read(*tape, 4); }).what, Name<ZqTapeInvalidBlockSize>());
    // The accepted sizes end at 0, which means variable blocks, and at 1 << 20 bytes; the two
    // values tried lie one step outside each end.
    for (int size : {-1, (1 << 20) + 1}) {
        Outcome const bad = Try([&] { tape->setBlockSize(size); });
        EXPECT_EQ(bad.what, Name<ZqTapeUnSupportedBlockSize>()) << size;
    }
    tape->setBlockSize(0);
    // In variable mode the length of the write is the block size, so the drive's limit is enforced
    // by the write and not by setBlockSize.
    std::string const big((1 << 20) + 1, 'x');
    EXPECT_EQ(Try([&] { Write(*tape, big); }).what, Name<ZqTapeUnSupportedBlockSize>());
}

TEST_F(TapeDriveTest, WritingBeforeEndOfDataCutsTheRest) {
    Insert();
    auto tape = OpenTape();
    WriteLayout(*tape);
    // The head stands behind the first mark, so the write replaces b2 and drops both later marks
    // and b3. The mark at record 2 survives, which is why spacing one mark finds the new block.
    Seek(*tape, 3);
    Write(*tape, "new");
    EXPECT_EQ(Position(*tape), 4);
    tape->rewind();
    tape->forwardFileMarks(1);
    EXPECT_EQ(Read(*tape), "new");
    EXPECT_EQ(Read(*tape), "");
    EXPECT_TRUE(tape->isEOD());
    Seek(*tape, 1);
    // A mark cuts the tape just as a block does: it becomes record 1 and end of data moves to 2.
    tape->writeFileMark();
    tape->positionToEOD();
    EXPECT_EQ(Position(*tape), 2);
}

TEST_F(TapeDriveTest, EarlyWarningZoneAndCapacity) {
    ZqTapeCartridgeConfig c;
    // A block of 34 bytes takes 50 on tape, so 16 bytes are overhead. The zone begins at 200 - 50
    // = 150: three blocks fill exactly up to it without a warning, the fourth ends at 200 and is
    // written with the warning, and a fifth would need 250.
    c.capacity = 200;
    c.earlyWarning = 50;
    Insert(c);
    auto tape = OpenTape();
    std::string const block(34, 'x');  // 50 bytes of records each
    struct Step {
        bool mark;
        std::string what;
        bool leot;
        std::tuple<int, int, int> sense;
        int position;
    } const steps[] = {
        {false, "", false, {}, 1},
        {false, "", false, {}, 2},
        {false, "", false, {}, 3},                                  // 150 bytes: the zone's edge
        {false, "", true, {}, 4},                                   // 200 bytes: in the zone, written
        {false, Name<ZqTapeEOT>(), false, {0xD, 0x00, 0x02}, 4},    // past the capacity: nothing
        {true, Name<ZqTapeEOT>(), false, {0xD, 0x00, 0x02}, 4},
    };
    int i = 0;
    for (auto const& s : steps) {
        SCOPED_TRACE(i++);
        int put = -1;
        // Both arms of the conditional must have the same type, hence the cast to void around the
        // write that also stores its result.
        Outcome const o = Try([&] { s.mark ? tape->writeFileMark() : void(put = Write(*tape, block)); });
        EXPECT_EQ(o.what, s.what);
        if (!s.what.empty()) {
            EXPECT_EQ(Sense(o), s.sense);
        } else {
            EXPECT_EQ(put, 34);
        }
        // The warning flag belongs to a write that succeeded inside the zone; a write refused at
        // the capacity throws and leaves the flag false.
        EXPECT_EQ(tape->isLogicalEOT(), s.leot);
        EXPECT_EQ(Position(*tape), s.position);
    }
    // The file is the 200 bytes of records plus 64 others, so the refused block and the refused
    // mark left no partial record behind.
    EXPECT_EQ(FileText(TapePath()).size(), 64u + 200);

    // A mark in the zone is written, then reported as end of medium.
    Seek(*tape, 3);
    Outcome const o = Try([&] { tape->writeFileMark(); });
    EXPECT_EQ(o.what, Name<ZqTapeException>());
    EXPECT_EQ(Sense(o), std::make_tuple(0, 0x00, 0x02));
    EXPECT_TRUE(tape->isLogicalEOT());
    EXPECT_EQ(Position(*tape), 4);
    // Although the call threw, the mark is on tape: spacing one mark passes it and ends at 4. Code
    // that catches this exception must not write the mark again.
    tape->rewind();
    tape->forwardFileMarks(1);
    EXPECT_EQ(Position(*tape), 4);
}

// A WORM cartridge takes data at end of data and refuses whatever would change records already
// there. The head is rewound first, so the write, the mark and the erase all aim at existing data.
TEST_F(TapeDriveTest, WormAndWriteProtectRefuseChanges) {
    ZqTapeCartridgeConfig worm;
    worm.worm = true;
    worm.wormValue = 7;
    Insert(worm);
    auto tape = OpenTape();
    Write(*tape, "kept");
    tape->writeFileMark();
    std::string const before = FileText(TapePath());
    tape->rewind();
    unsigned char erase[6] = {0x19, 0x01, 0, 0, 0, 0};
    unsigned char sense[64];
    struct Case {
        char const* name;
        std::function<void()> f;
    } const cases[] = {
        {"write", [&] { Write(*tape, "x"); }},
        {"mark", [&] { tape->writeFileMark(); }},
    };
    for (auto const& c : cases) {
        Outcome const o = Try(c.f);
        EXPECT_EQ(o.what, Name<ZqTapeWriteProtect>()) << c.name;
        EXPECT_EQ(Sense(o), std::make_tuple(7, 0x30, 0x0C)) << c.name;
    }
    // sendSCSI does not throw when the drive refuses a command. It returns 0 because the command
    // was carried out as an exchange, and the refusal is found in the sense buffer, so callers
    // must look at both.
    ASSERT_EQ(tape->sendSCSI(erase, 6, nullptr, 0, false, false, sense, 64, 1000), 0);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(7, 0x30, 0x0C));
    EXPECT_EQ(FileText(TapePath()), before);
    int value = 0;
    EXPECT_TRUE(tape->isLTOWormCartridge(value));
    EXPECT_EQ(value, 7);
    tape->positionToEOD();
    EXPECT_EQ(Write(*tape, "more"), 4) << "WORM takes writes at end of data";

    // Write-protected: 7/27h/00h and TapeAlert 9.
    ASSERT_TRUE(ZqTapeLab::Eject(kDrive));
    ZqTapeCartridgeConfig wp;
    wp.barcode = "WP0001";
    wp.writeProtected = true;
    wp.convertible = true;
    Insert(wp);
    tape = OpenTape();
    unsigned char ready[64];
    // Takes the report of the new cartridge off the drive. Without it the write below would fail
    // with the medium change and never get as far as the write protection.
    tape->testUnitReady(ready, 64);  // the cartridge change
    Outcome const o = Try([&] { Write(*tape, "x"); });
    EXPECT_EQ(o.what, Name<ZqTapeWriteProtect>());
    EXPECT_EQ(Sense(o), std::make_tuple(7, 0x27, 0x00));
    // Constructing a ZqTapeAlert fetches the alerts from the drive and clears them there. To test
    // several flags keep one object, since a second one starts from what was raised since.
    EXPECT_TRUE(ZqTapeAlert(tape->getTarget()).isSet(ZqTapeAlert::kWriteProtect));
    EXPECT_FALSE(ZqTapeAlert(tape->getTarget()).isSet(ZqTapeAlert::kWriteProtect)) << "reading clears alerts";
    ZqTapeLab::SetWriteProtect("WP0001", false);
    EXPECT_FALSE(tape->isDLTWormCartridge(value));
    // Conversion goes one way. On a cartridge that is already WORM it answers false and does not
    // throw.
    EXPECT_TRUE(tape->convertToDLTWormCartridge(203));
    EXPECT_FALSE(tape->convertToDLTWormCartridge(203)) << "already WORM";
    EXPECT_TRUE(tape->isDLTWormCartridge(value));
}

TEST_F(TapeDriveTest, ConditionsRaiseTheirExceptionsWithFixedSense) {
    Insert();
    auto tape = OpenTape();
    Write(*tape, "b0");
    Write(*tape, "b1");
    // The bad spot is tied to a record number. Record 0 still reads well; reading record 1 gives
    // 3/11/00 and writing there gives 3/0C/00, so the head is brought to 1 before each try.
    ZqTapeLab::MediaErrorAt(kDrive, 1);
    tape->rewind();
    Read(*tape);
    Outcome o = Try([&] { Read(*tape); });
    EXPECT_EQ(o.what, Name<ZqTapeMediumError>());
    EXPECT_EQ(Sense(o), std::make_tuple(3, 0x11, 0x00));
    EXPECT_TRUE(ZqTapeAlert(tape->getTarget()).isSet(ZqTapeAlert::kHardError));
    tape->rewind();
    Read(*tape);
    o = Try([&] { Write(*tape, "x"); });
    EXPECT_EQ(Sense(o), std::make_tuple(3, 0x0C, 0x00));
    ZqTapeLab::MediaErrorAt(kDrive, std::nullopt);

    ZqTapeLab::NeedsCleaning(kDrive, true);
    o = Try([&] { Write(*tape, "x"); });
    EXPECT_EQ(o.what, Name<ZqTapeNeedCleaning>());
    EXPECT_EQ(Sense(o), std::make_tuple(0, 0x00, 0x17));
    ZqTapeLab::NeedsCleaning(kDrive, false);

    ZqTapeLab::PowerOff(kDrive, true);
    unsigned char sense[64];
    // With the power off there is no drive to fill in sense data, so even testUnitReady throws.
    // The tape object survives the outage and works again once the power is back.
    EXPECT_EQ(Try([&] { tape->testUnitReady(sense, 64); }).what, Name<ZqScsiNoDevice>());
    EXPECT_EQ(Try([&] { OpenTape(); }).what, Name<ZqScsiNoDevice>());
    ZqTapeLab::PowerOff(kDrive, false);
    // This call also uses up the power-on report; otherwise the rewind below would meet that and
    // not the missing cartridge.
    tape->testUnitReady(sense, 64);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(6, 0x29, 0x00)) << "power-on reset";

    ASSERT_TRUE(ZqTapeLab::Eject(kDrive));
    o = Try([&] { tape->rewind(); });
    EXPECT_EQ(o.what, Name<ZqTapeNoMedia>());
    EXPECT_EQ(Sense(o), std::make_tuple(2, 0x3A, 0x00));

    // Any class, with any sense or status, at the nth call; bad_alloc passes as it is.
    ZqTapeLab::Insert(kDrive, kBarcode);
    // Uses up the report of the cartridge change first, so the calls counted below fail for their
    // planted faults and for nothing else.
    tape->testUnitReady(sense, 64);
    // The count is per operation: the first rewind passes and the second throws. The read fault
    // carries a status with empty sense, which shows that the two travel separately in the
    // exception.
    ZqTapeLab::FailNth(ops::kOpRewind, 2, ZqTapeRaise::HardwareError, 4, 0x44, 0x00);
    ZqTapeLab::FailNth(ops::kOpRead, 1, ZqTapeRaise::ScsiException, 0, 0, 0, 0x18);
    ZqTapeLab::FailNth(ops::kOpWrite, 1, ZqTapeRaise::BadAlloc);
    EXPECT_EQ(Try([&] { tape->rewind(); }).what, "");
    o = Try([&] { tape->rewind(); });
    EXPECT_EQ(o.what, Name<ZqTapeHardwareError>());
    EXPECT_EQ(Sense(o), std::make_tuple(4, 0x44, 0x00));
    o = Try([&] { Read(*tape); });
    EXPECT_EQ(o.what, Name<ZqScsiException>());
    EXPECT_EQ(o.status, 0x18);
    EXPECT_EQ(Try([&] { Write(*tape, "x"); }).what, Name<std::bad_alloc>());
    // Two of the five bytes are written and the call returns 2 without an error, so the record on
    // tape is just "sh". A caller that ignores the returned length loses the rest.
    zqcontrol::Faults::ShortIo(ops::kOpWrite, 2);
    tape->rewind();
    EXPECT_EQ(Write(*tape, "short"), 2);
    tape->rewind();
    EXPECT_EQ(Read(*tape), "sh");
}

TEST_F(TapeDriveTest, UnitAttentionsAndTheLogCallback) {
    // The callback is a plain function pointer, so its lambda can capture nothing and needs a
    // static to write to. A static outlives one run of the test, hence the clear.
    static std::vector<std::string> lines;
    lines.clear();
    UXScsi::qSetLogCallBack([](int, char const* text) { lines.push_back(text); });
    Insert();
    auto a = OpenTape();
    // The override takes effect while a tape object is being opened. It is put back at once, yet b
    // stays a separate initiator from a, which is what gives each of them its own pending reports
    // below.
    ZqTapeLab::SetInitiatorOverride("otherhost");
    auto b = OpenTape();
    ZqTapeLab::SetInitiatorOverride("");
    unsigned char sense[64];
    // Filling the buffer with 0xFF first proves that a ready answer overwrites all 64 bytes and
    // leaves no stale sense behind.
    std::memset(sense, 0xFF, sizeof sense);
    a->testUnitReady(sense, 64);
    EXPECT_EQ(std::vector<unsigned char>(sense, sense + 64), std::vector<unsigned char>(64, 0)) << "ready: zeros";
    b->testUnitReady(sense, 64);

    ASSERT_TRUE(ZqTapeLab::Eject(kDrive));
    ZqTapeLab::Insert(kDrive, kBarcode);
    // The drive keeps the medium change for each initiator separately: a's asking does not use up
    // b's report, and each hears of it once.
    for (ZqTapePT* t : {a.get(), b.get()}) {
        t->testUnitReady(sense, 64);
        EXPECT_EQ(SenseOf(sense), std::make_tuple(6, 0x28, 0x00));
        EXPECT_EQ(sense[0], 0x70);
        t->testUnitReady(sense, 64);
        EXPECT_EQ(SenseOf(sense), std::make_tuple(0, 0, 0)) << "reported once";
    }
    a->ResetDrive();
    b->testUnitReady(sense, 64);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(6, 0x29, 0x00));

    // The reset is still waiting to be reported to a. The scripted sense stays queued behind it
    // and is given by the call after.
    zqcontrol::Script::Push(ops::kScriptTurSense, "2/04/01");
    a->testUnitReady(sense, 64);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(6, 0x29, 0x00)) << "the attention comes first";
    a->testUnitReady(sense, 64);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(2, 0x04, 0x01));

    ZqTapeLab::Eject(kDrive);
    // The failure itself is expected and ignored; what counts is the log line it leaves and the
    // 2/3A/00 that the dump must show as the last sense.
    Try([&] { a->rewind(); });
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("no cartridge"), std::string::npos) << lines.back();

    std::string const dump = PathIn("dump.txt");
    ZqTapeLab::Dump(kDrive, dump);
    std::string const text = FileText(dump);
    for (char const* part : {"[drive.conf]", "device = /dev/nst0", "[state]", "last_sense = 2/3A/00", "[commands]"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

TEST_F(TapeDriveTest, CleaningCartridgeCyclesOnThePlatformClock) {
    zqcontrol::Clock::SetManual();
    // Over two passes, 2 uses clean both times, 1 use cleans once and then is expired, and 0 uses
    // is expired from the start. The end sense differs by configuration, so its ASCQ is varied
    // too.
    struct Case {
        uint32_t uses;
        int endAscq;
    } const cases[] = {{2, 0x00}, {1, 0x04}, {0, 0x00}};
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(n);
        ZqTapeDriveConfig conf = DriveConfig();
        conf.cleaningCycle = 60;
        conf.cleaningEndAscq = c.endAscq;
        ZqTapeLab::AddDrive(conf);
        ZqTapeCartridgeConfig cc;
        // Every case gets a cartridge of its own, CLN0 to CLN2, so the use count of one case does
        // not carry over into the next.
        cc.barcode = "CLN" + std::to_string(n++);
        cc.cleaning = true;
        cc.cleaningUses = c.uses;
        ZqTapeLab::AddCartridge(cc);
        // Each pass cleans once while uses are left; with none the cartridge has expired.
        for (uint32_t pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            // The values are unsigned, so the subtraction is guarded: with 0 uses in pass 1 it
            // would wrap to a huge number and look like uses left.
            uint32_t const usesLeft = c.uses > pass ? c.uses - pass : 0;
            // Set again for each pass, because a pass that cleaned has cleared it. That makes the
            // clean-now alert at the end show whether this pass did its work.
            ZqTapeLab::NeedsCleaning(kDrive, true);
            ZqTapeLab::Insert(kDrive, cc.barcode);
            auto tape = OpenTape();
            unsigned char sense[64];
            tape->testUnitReady(sense, 64);
            // From the second pass on this initiator is known and hears of the change first.
            if (pass > 0) {
                EXPECT_EQ(SenseOf(sense), std::make_tuple(6, 0x28, 0x00));
                tape->testUnitReady(sense, 64);
            }
            EXPECT_EQ(SenseOf(sense), std::make_tuple(2, 0x30, 0x03));
            EXPECT_EQ(Try([&] { Read(*tape); }).what, Name<ZqTapeCleaningMediaDetected>());
            // Still inside the 60-second cycle, where the drive reports 2/04/01. The 14 seconds
            // further down bring the total to 60, and the drive then reports itself empty.
            ZqTime::SleepMs(46000);
            tape->testUnitReady(sense, 64);
            EXPECT_EQ(SenseOf(sense), std::make_tuple(2, 0x04, 0x01));
            ZqTime::SleepMs(14000);
            tape->testUnitReady(sense, 64);
            EXPECT_EQ(SenseOf(sense), std::make_tuple(2, 0x3A, c.endAscq));
            // One object serves all three checks, since fetching the alerts clears them in the
            // drive.
            ZqTapeAlert const alerts(tape->getTarget());
            EXPECT_EQ(alerts.isSet(ZqTapeAlert::kExpiredCleaningMedia), usesLeft == 0);
            EXPECT_TRUE(alerts.isSet(ZqTapeAlert::kCleaningMedia));
            EXPECT_EQ(alerts.isSet(ZqTapeAlert::kCleanNow), usesLeft == 0) << "cleaned unless expired";
            // The drive gives the cartridge back by itself when the cycle ends. The next pass
            // relies on that: it inserts again without an eject.
            EXPECT_NE(FileText(ZqTapeLab::ShelfPath(cc.barcode)), "") << "back on the shelf";
        }
    }
}

TEST_F(TapeDriveTest, EncryptionThroughTheSecurityProtocolPages) {
    Insert();
    auto tape = OpenTape();
    unsigned char sense[64];
    unsigned char page[512] = {};
    // Bytes 6 to 9 are the allocation length, 0x200 = 512, and must match the buffer handed over.
    unsigned char in1[12] = {0xA2, 0x20, 0x00, 0x01, 0, 0, 0x00, 0x00, 0x02, 0x00, 0, 0};
    ASSERT_EQ(tape->sendSCSI(in1, 12, page, 512, false, false, sense, 64, 10000), 0);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(0, 0, 0));
    // The page starts with its own code and a length of 2, so it lists a single page, 0010h, which
    // is the one setKey sends below.
    EXPECT_EQ(std::vector<unsigned char>(page, page + 6), (std::vector<unsigned char>{0x00, 0x01, 0x00, 0x02, 0x00, 0x10}));
    unsigned char in10[12] = {0xA2, 0x20, 0x00, 0x10, 0, 0, 0x00, 0x00, 0x02, 0x00, 0, 0};
    ASSERT_EQ(tape->sendSCSI(in10, 12, page, 512, false, false, sense, 64, 10000), 0);
    EXPECT_EQ(page[1], 0x10);
    // The length does not count the 4 bytes in front, so more than 39 means at least 44 bytes in
    // all. The descriptor bytes checked next are then really part of the answer.
    EXPECT_GT(page[3], 39);
    EXPECT_EQ(page[20], 0x01) << "algorithm index";
    EXPECT_EQ((page[24] >> 2) & 3, 2) << "decryption in the drive, not by a key manager";

    // Sends a page of 52 bytes: 20 of header, with the key length in byte 19, then 32 bytes of
    // key. Byte 9 of the CDB and the length field 0x30 = 48, which leaves out the first 4 bytes,
    // must agree with that. A fill of 0 is not a key: it switches encryption off.
    auto setKey = [&](ZqTapePT& t, unsigned char fill) {
        unsigned char cdb[12] = {0xB5, 0x20, 0x00, 0x10, 0, 0, 0, 0, 0, 52, 0, 0};
        unsigned char p[52] = {0x00, 0x10, 0x00, 0x30, 0x21, 0x04, 0x02, 0x03, 0x01, 0x00};
        p[19] = 32;
        if (fill) std::fill(p + 20, p + 52, fill);
        else p[4] = 0x20, p[5] = 0, p[6] = 0, p[7] = 0;
        ASSERT_EQ(t.sendSCSI(cdb, 12, p, 52, true, false, sense, 64, 10000), 0);
        EXPECT_EQ(SenseOf(sense), std::make_tuple(0, 0, 0));
    };
    setKey(*tape, 0xA7);
    EXPECT_TRUE(tape->isEncrypting());
    std::string const secret(1000, 's');
    Write(*tape, secret);
    Write(*tape, secret + "2");
    tape->rewind();
    EXPECT_EQ(Read(*tape), secret);
    // The plain text is one repeated character, so a stretch of 32 of them in the cartridge file
    // would mean that it was stored unencrypted.
    EXPECT_EQ(FileText(TapePath()).find(secret.substr(0, 32)), std::string::npos);

    // The key is the drive's: another tape object reads with it, until a reset drops it.
    auto other = OpenTape();
    other->rewind();
    EXPECT_EQ(Read(*other), secret);
    other->ResetDrive();
    // Takes the reset report, so the commands after it run. Rewinding needs no key; the read is
    // what fails, with 7/74/01 when the drive has no key and 7/74/03 when it has the wrong one.
    other->testUnitReady(sense, 64);
    EXPECT_FALSE(tape->isEncrypting());
    other->rewind();
    Outcome o = Try([&] { Read(*other); });
    EXPECT_EQ(Sense(o), std::make_tuple(7, 0x74, 0x01));
    setKey(*other, 0xB8);
    other->rewind();
    o = Try([&] { Read(*other); });
    EXPECT_EQ(Sense(o), std::make_tuple(7, 0x74, 0x03));

    setKey(*tape, 0);
    EXPECT_FALSE(tape->isEncrypting());

    // The key is in no file of the lab and no log line.
    std::string const key(32, '\xA7');
    auto commands = ZqTapeLab::LastCommands();
    ASSERT_FALSE(commands.empty());
    bool digestSeen = false;
    for (auto const& c : commands) {
        std::string const out(c.dataOut.begin(), c.dataOut.end());
        // Searching for a run of 8 bytes also catches a part of the key, which a search for all 32
        // would miss.
        EXPECT_EQ(out.find(std::string(8, '\xA7')), std::string::npos);
        digestSeen |= c.keyDigest.size() == 32;
    }
    // Makes sure the loop really saw a command that carried a key. The record keeps a 32-byte
    // digest in the key's place.
    EXPECT_TRUE(digestSeen);
    ZqTapeLab::Dump(kDrive, PathIn("dump.txt"));
    for (auto const& f : {PathIn("dump.txt"), TapePath(), ZqTapeLab::DriveFolder(kDrive) + "/state"})
        EXPECT_EQ(FileText(f).find(std::string(8, '\xA7')), std::string::npos) << f;
    // A log would show bytes as hex text, so the search is for the digits and not the raw bytes.
    for (auto const& line : EvDebug::RecentLines()) EXPECT_EQ(line.find("A7A7A7A7"), std::string::npos) << line;

    unsigned char unknown[6] = {0x12, 0, 0, 0, 0, 0};
    // An operation code the drive does not implement is answered with 5/20/00 in the sense, again
    // with a return of 0.
    ASSERT_EQ(tape->sendSCSI(unknown, 6, page, 512, false, false, sense, 64, 1000), 0);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(5, 0x20, 0x00));
}

TEST_F(TapeDriveTest, AlertSwitchesReserveKnobAndTapeObjects) {
    Insert();
    ZqTapeLab::SetAlert(kDrive, 3, true);
    auto tape = OpenTape();
    EXPECT_TRUE(ZqTapeAlert::areAlertsSupported(tape->getTarget()));
    // The switch is static and so holds for the whole process; it must be set back or later tests
    // would see no alerts.
    ZqTapeAlert::disableTapeAlert = true;
    EXPECT_FALSE(ZqTapeAlert::areAlertsSupported(tape->getTarget()));
    EXPECT_TRUE(ZqTapeAlert(tape->getTarget()).empty()) << "nothing asked while disabled";
    ZqTapeAlert::disableTapeAlert = false;
    // Alert 3 is still there: the object made while alerts were disabled asked the drive nothing
    // and so cleared nothing.
    ZqTapeAlert const alerts(tape->getTarget());
    EXPECT_TRUE(alerts.isSet(3));
    // TapeAlert flags run from 1 to 64; numbers outside that range answer false and do not fail.
    EXPECT_FALSE(alerts.isSet(0));
    EXPECT_FALSE(alerts.isSet(65));
    EXPECT_NE(alerts.getMessage().find("TapeAlert 3"), std::string::npos);

    ZqTapeDriveConfig noAlerts = DriveConfig();
    noAlerts.name = "d1";
    noAlerts.device = "/dev/nst1";
    noAlerts.tapeAlert = false;
    noAlerts.serial = "";
    ZqTapeLab::AddDrive(noAlerts);
    auto quiet = OpenTape("/dev/nst1");
    EXPECT_FALSE(ZqTapeAlert::areAlertsSupported(quiet->getTarget()));
    EXPECT_EQ(quiet->getSerialNumber(), "") << "a drive configured without a serial reports none";

    EXPECT_EQ(tape->ReserveDrive(), 1);
    zqcontrol::Knobs::Set(ops::kReserveAnswersZero, 1);
    EXPECT_EQ(tape->ReserveDrive(), 0);
    zqcontrol::Knobs::Erase(ops::kReserveAnswersZero);

    std::string path;
    UXScsi::convertToLegato(kDevice, path);
    // The target is opened with the path that convertToLegato returned, not with the device name.
    UXScsiTarget target(path, false);
    ZqTapeDual dual(target, 0);
    EXPECT_EQ(dual.getSerialNumber(), "SN0001");
    // A default-constructed tape object has no drive behind it. Its commands throw the same
    // exception as a missing device, testUnitReady included.
    ZqTapePT none;
    EXPECT_EQ(Try([&] { none.rewind(); }).what, Name<ZqScsiNoDevice>());
    unsigned char sense[64];
    EXPECT_EQ(Try([&] { none.testUnitReady(sense, 64); }).what, Name<ZqScsiNoDevice>());
}

TEST_F(TapeDriveTest, ScriptedPositionsAndRegistrationListsAnswerInPlaceOfTheDrive) {
    Insert();
    auto tape = OpenTape();
    tape->load();
    WriteLayout(*tape);
    // Scripted answers are used up in the order they were pushed, one per call, and reach the
    // caller unchanged even when no real drive could give them, such as -5.
    zqcontrol::Script::Push(ops::kScriptReadPosition, "-5");
    zqcontrol::Script::Push(ops::kScriptReadPosition, "2147483647");
    int position = 0;
    tape->readPosition(position);
    EXPECT_EQ(position, -5);
    tape->readPosition(position);
    EXPECT_EQ(position, 2147483647);
    tape->readPosition(position);
    EXPECT_EQ(position, 7) << "the drive answers again once the script is used up";

    // Registers a real key, so the drive's own answer at the end can be told from the scripted
    // ones.
    tape->persistentReserveOut("", "K1", ZqTapePT::PR_REGISTER, ZqTapePT::PR_WRITE_EXCLUSIVE);
    // Keys are written in hex and separated by commas: 414243 becomes ABC. A key may contain a
    // zero byte, so that expected value is built with an explicit length. Types are filled in, one
    // per key, when reservations are read, and stay empty when keys are read.
    struct Case {
        char const* script;
        bool readKeys;
        std::vector<std::string> keys;
    } const cases[] = {
        {"414243,00ff", true, {"ABC", std::string("\0\xff", 2)}},
        {"", true, {}},
        {",4b", false, {"", "K"}},
        {"4142434445464748", true, {"ABCDEFGH"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        zqcontrol::Script::Push(ops::kScriptPersistInKeys, c.script);
        unsigned long long generation = 0;
        std::vector<std::string> keys;
        std::vector<unsigned char> types;
        tape->persistReserveIn(c.readKeys, generation, keys, types);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(types.size(), c.readKeys ? 0u : c.keys.size());
    }
    unsigned long long generation = 0;
    std::vector<std::string> keys;
    std::vector<unsigned char> types;
    tape->persistReserveIn(true, generation, keys, types);
    EXPECT_EQ(keys, std::vector<std::string>{"K1"});
}

TEST_F(TapeDriveTest, AMediumChangeFailsTheNextCommandOfEachInitiatorOnce) {
    Insert();
    auto tape = OpenTape();
    ZqTapeLab::SetInitiatorOverride("otherhost");
    auto other = OpenTape();
    ZqTapeLab::SetInitiatorOverride("");
    for (auto const* r : {"r0", "r1", "r2", "r3"}) Write(*tape, r);
    unsigned long long generation = 0;
    std::vector<std::string> keys;
    std::vector<unsigned char> types;
    int value = 0;
    // Every kind of command has to report the change, including those that do not touch the
    // medium, such as reserving or listing keys.
    struct Case {
        char const* name;
        std::function<void(ZqTapePT&)> command;
    } const cases[] = {
        {"write", [](ZqTapePT& t) { Write(t, "new"); }},
        {"mark", [](ZqTapePT& t) { t.writeFileMark(); }},
        {"read", [](ZqTapePT& t) { Read(t); }},
        {"rewind", [](ZqTapePT& t) { t.rewind(); }},
        {"load", [](ZqTapePT& t) { t.load(); }},
        {"unload", [](ZqTapePT& t) { t.unload(); }},
        {"space forward", [](ZqTapePT& t) { t.forwardFileMarks(1); }},
        {"space backward", [](ZqTapePT& t) { t.backwardFileMarks(1); }},
        {"end of data", [](ZqTapePT& t) { t.positionToEOD(); }},
        {"block size", [](ZqTapePT& t) { t.setBlockSize(4); }},
        {"compression", [](ZqTapePT& t) { t.setCompression(false); }},
        {"position", [](ZqTapePT& t) { Position(t); }},
        {"media type", [&](ZqTapePT& t) { t.getMediaType(value); }},
        {"reserve", [](ZqTapePT& t) { t.ReserveDrive(); }},
        {"release", [](ZqTapePT& t) { t.ReleaseDrive(); }},
        {"keys", [&](ZqTapePT& t) { t.persistReserveIn(true, generation, keys, types); }},
        {"register", [](ZqTapePT& t) { t.persistentReserveOut("", "K1", ZqTapePT::PR_REGISTER_IGNORE,
                                                               ZqTapePT::PR_EXCLUSIVE_ACCESS); }},
        {"WORM test", [&](ZqTapePT& t) { t.isLTOWormCartridge(value); }},
        {"WORM conversion", [](ZqTapePT& t) { t.convertToDLTWormCartridge(0); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round changes the cartridge anew, which leaves one report waiting for each of the
        // two initiators.
        ASSERT_TRUE(ZqTapeLab::Eject(kDrive));
        ZqTapeLab::Insert(kDrive, kBarcode);
        for (ZqTapePT* t : {tape.get(), other.get()}) {
            Outcome const o = Try([&] { c.command(*t); });
            EXPECT_EQ(o.what, Name<ZqTapeMediaChanged>());
            EXPECT_EQ(Sense(o), std::make_tuple(6, 0x28, 0x00));
        }
        unsigned char ready[64];
        tape->testUnitReady(ready, 64);
        // Ready also means that the refused command had no effect: had the unload gone through,
        // this would be 2/3A/00.
        EXPECT_EQ(SenseOf(ready), std::make_tuple(0, 0, 0)) << "reported once";
    }
    // A raw command hears of it in its sense.
    ASSERT_TRUE(ZqTapeLab::Eject(kDrive));
    ZqTapeLab::Insert(kDrive, kBarcode);
    unsigned char page[64] = {};
    unsigned char in[12] = {0xA2, 0x20, 0x00, 0x01, 0, 0, 0x00, 0x00, 0x00, 0x40, 0, 0};
    unsigned char sense[64];
    // A raw command does not throw for it, so the caller must read the sense to learn that its
    // command was not carried out.
    ASSERT_EQ(tape->sendSCSI(in, 12, page, 64, false, false, sense, 64, 10000), 0);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(6, 0x28, 0x00));

    // Nothing the refused commands would have done happened: the four records are all there.
    ZqTapeLab::Eject(kDrive);
    ZqTapeLab::Insert(kDrive, kBarcode);
    // The report has to be taken first, or the rewind would throw in its place.
    tape->testUnitReady(sense, 64);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(6, 0x28, 0x00));
    tape->rewind();
    for (auto const* r : {"r0", "r1", "r2", "r3"}) EXPECT_EQ(Read(*tape), r);
    // The empty read at end of data shows that no refused write or mark added a fifth record.
    EXPECT_EQ(Read(*tape), "");
    EXPECT_TRUE(tape->isEOD());
}

TEST_F(TapeDriveTest, ResetAndPowerOnRestoreTheDefaultsAndUnloadHidesTheCartridge) {
    Insert();
    auto tape = OpenTape();
    unsigned char sense[64];
    struct Case {
        char const* name;
        std::function<void()> event;
        int position;  // where the head is afterwards
    } const cases[] = {
        {"reset", [&] { tape->ResetDrive(); }, 2},
        {"bus reset", [&] { tape->ResetBus(); }, 2},
        {"power cycle", [] { ZqTapeLab::PowerOff(kDrive, true), ZqTapeLab::PowerOff(kDrive, false); }, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each round at record 0, so the two writes cut off what the round before left and
        // the head stands at 2 when the event comes. A reset leaves it there; a power cycle brings
        // it back to 0.
        tape->rewind();
        tape->setBlockSize(4);
        Write(*tape, "aaaa");
        Write(*tape, "bbbb");
        c.event();
        tape->testUnitReady(sense, 64);
        EXPECT_EQ(SenseOf(sense), std::make_tuple(6, 0x29, 0x00));
        EXPECT_EQ(Position(*tape), c.position);
        // Variable blocks again: a 3-byte block goes (after a power-on, at the beginning).
        EXPECT_EQ(Try([&] { Write(*tape, "abc"); }).what, "");
    }

    // The cartridge stays in the drive, but commands see none until load. Loading raises no medium
    // change and puts the head at the beginning, as the final read of the first block shows.
    tape->unload();
    tape->testUnitReady(sense, 64);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(2, 0x3A, 0x00));
    for (auto const& f : std::vector<std::function<void()>>{[&] { Read(*tape); }, [&] { tape->rewind(); },
                                                            [&] { Position(*tape); }}) {
        Outcome const o = Try(f);
        EXPECT_EQ(o.what, Name<ZqTapeNoMedia>());
        EXPECT_EQ(Sense(o), std::make_tuple(2, 0x3A, 0x00));
    }
    tape->load();
    tape->testUnitReady(sense, 64);
    EXPECT_EQ(SenseOf(sense), std::make_tuple(0, 0, 0));
    EXPECT_EQ(Read(*tape), "abc");
}

TEST_F(TapeDriveTest, AVariableBlockLongerThanTheBufferGivesItsFrontWithIncorrectLength) {
    Insert();
    auto tape = OpenTape();
    Write(*tape, "0123456789");
    Write(*tape, "next");
    tape->rewind();
    // Four of ten bytes are returned and six are lost. The length alone looks like a full read, so
    // the incorrect-length flag is the caller's sign of it.
    EXPECT_EQ(Read(*tape, 4), "0123");
    EXPECT_TRUE(tape->isILI());
    EXPECT_EQ(Position(*tape), 1) << "the block is passed";
    EXPECT_EQ(Read(*tape, 4), "next");
    // A block that fits the buffer exactly clears the flag again.
    EXPECT_FALSE(tape->isILI());
    tape->rewind();
    EXPECT_EQ(Read(*tape, 10), "0123456789");
    EXPECT_FALSE(tape->isILI());
}

TEST_F(TapeDriveTest, PreemptingAKeyNobodyRegisteredIsAConflict) {
    using PT = ZqTapePT;
    Insert();
    auto a = OpenTape();
    ZqTapeLab::SetInitiatorOverride("otherhost");
    auto b = OpenTape();
    ZqTapeLab::SetInitiatorOverride("");
    // The first argument is the key the caller already has, the second the key to register or act
    // on. Here a holds the reservation while b is just registered.
    a->persistentReserveOut("", "KEYA", PT::PR_REGISTER, PT::PR_EXCLUSIVE_ACCESS);
    a->persistentReserveOut("KEYA", "", PT::PR_RESERVE, PT::PR_EXCLUSIVE_ACCESS);
    b->persistentReserveOut("", "KEYB", PT::PR_REGISTER, PT::PR_EXCLUSIVE_ACCESS);
    unsigned long long before = 0, after = 0;
    std::vector<std::string> keys;
    std::vector<unsigned char> types;
    // The generation counts changes to the registrations, so an equal value afterwards proves that
    // the refused preempt altered nothing.
    a->persistReserveIn(true, before, keys, types);
    Outcome const o = Try([&] { b->persistentReserveOut("KEYB", "NOKEY", PT::PR_PREEMPT, PT::PR_EXCLUSIVE_ACCESS); });
    EXPECT_EQ(o.what, Name<ZqTapeReservationConflict>());
    a->persistReserveIn(true, after, keys, types);
    EXPECT_EQ(after, before) << "nothing changed";
    a->persistReserveIn(false, after, keys, types);
    // The vector still held the registered keys from the call before, so persistReserveIn replaces
    // its contents and does not append.
    EXPECT_EQ(keys, std::vector<std::string>{"KEYA"});
    // Naming the holder's real key succeeds and moves the reservation to b.
    EXPECT_EQ(Try([&] { b->persistentReserveOut("KEYB", "KEYA", PT::PR_PREEMPT, PT::PR_EXCLUSIVE_ACCESS); }).what, "");
    a->persistReserveIn(false, after, keys, types);
    EXPECT_EQ(keys, std::vector<std::string>{"KEYB"});
}

TEST_F(TapeDriveTest, TheDriveKeepsItsKeyUntilSwitchedOffResetPoweredOnOrDemountedWithCkod) {
    Insert();
    unsigned char sense[64];
    auto setKey = [&](bool on, bool ckod) {
        // The key is set through an object that is gone when the lambda returns, so every case
        // also depends on the key belonging to the drive and not to the object.
        auto setter = OpenTape();
        unsigned char cdb[12] = {0xB5, 0x20, 0x00, 0x10, 0, 0, 0, 0, 0, 52, 0, 0};
        unsigned char p[52] = {0x00, 0x10, 0x00, 0x30, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00};
        p[19] = 32;
        if (on) {
            // The ckod argument is the 0x04 bit of byte 5; it asks the drive to drop the key when
            // the cartridge is demounted.
            p[4] = 0x21, p[5] = ckod ? 0x04 : 0x00, p[6] = 0x02, p[7] = 0x03;
            std::fill(p + 20, p + 52, 0x5C);
        }
        ASSERT_EQ(setter->sendSCSI(cdb, 12, p, 52, true, false, sense, 64, 10000), 0);
        ASSERT_EQ(SenseOf(sense), std::make_tuple(0, 0, 0));
    };
    auto tape = OpenTape();
    struct Case {
        char const* name;
        bool ckod;
        std::function<void()> event;
        bool kept;
    } const cases[] = {
        {"the setting tape object gone", true, [] {}, true},
        {"unload without CKOD", false, [&] { tape->unload(), tape->load(); }, true},
        {"unload with CKOD", true, [&] { tape->unload(), tape->load(); }, false},
        {"eject without CKOD", false, [] { ZqTapeLab::Eject(kDrive), ZqTapeLab::Insert(kDrive, kBarcode); }, true},
        {"eject with CKOD", true, [] { ZqTapeLab::Eject(kDrive), ZqTapeLab::Insert(kDrive, kBarcode); }, false},
        {"reset", false, [&] { tape->ResetDrive(); }, false},
        {"power cycle", false, [] { ZqTapeLab::PowerOff(kDrive, true), ZqTapeLab::PowerOff(kDrive, false); }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        setKey(true, c.ckod);
        tape->rewind();
        Write(*tape, "sealed");
        c.event();
        // Takes whatever report the event left. Which one differs from case to case, so it is not
        // checked, but the rewind below would throw on it.
        tape->testUnitReady(sense, 64);
        EXPECT_EQ(tape->isEncrypting(), c.kept);
        tape->rewind();
        // The inner check runs when the read returns; without the key the read throws before it
        // and the outcome holds the sense instead.
        Outcome const o = Try([&] { EXPECT_EQ(Read(*tape), "sealed"); });
        EXPECT_EQ(o.what, c.kept ? "" : Name<ZqTapeException>());
        if (!c.kept) {
            EXPECT_EQ(Sense(o), std::make_tuple(7, 0x74, 0x01));
        }
        // Switches encryption off again, so a key that survived its event cannot help the next
        // case.
        setKey(false, false);
        EXPECT_FALSE(tape->isEncrypting());
    }
    EXPECT_EQ(FileText(TapePath()).find(std::string(8, '\x5C')), std::string::npos);
    EXPECT_EQ(FileText(ZqTapeLab::DriveFolder(kDrive) + "/state").find(std::string(8, '\x5C')), std::string::npos);
}
