// ZQScsiTapeDrive data path: chunk files read back from every position, spacing, end of tape, medium change, unload.
#include <gtest/gtest.h>

#include <memory>

#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/DriveTestSupport.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace {

using Peer = ZQScsiTapeDrivePeer;
namespace op = zqcontrol::scsi;

// A tape filled by WriteFiles holds four files of five blocks each: a 512-byte header, three 64
// KiB data blocks and a 1024-byte trailer. One mark closes each file, so the count runs from 0
// before file 0 to 4 behind file 3.
constexpr unsigned kFiles = 4;
constexpr unsigned long kHeader = 512;
constexpr unsigned long kData = 64 * 1024;
constexpr unsigned kDataBlocks = 3;
constexpr unsigned long kTrailer = 1024;

// The blocks of one chunk-like file: header, data blocks, trailer.
std::vector<std::vector<unsigned char>> FileBlocks(unsigned file) {
    // The second argument of Bytes differs for every block on the tape: file 2 uses 20 for its
    // header, 21 to 23 for its data and 29 for its trailer. This lets ReadFile notice a block that
    // comes from the wrong file or out of order.
    std::vector<std::vector<unsigned char>> blocks;
    blocks.push_back(Bytes(kHeader, 10 * file));
    for (unsigned j = 0; j < kDataBlocks; ++j) blocks.push_back(Bytes(kData, 10 * file + 1 + j));
    blocks.push_back(Bytes(kTrailer, 10 * file + 9));
    return blocks;
}

// Drives a generic tape drive object through the lab drive and checks what callers rely on: result
// codes, stored error, file mark count and whether that count is known. Open must run after
// SetUpDrive, and WriteFiles needs the head at the start of the tape. ReadFile then proves a
// position by content and not just by the count. Results seen here are 0 for success, 1 for an
// error, 2 for the end-of-tape zone, 3 for a mark and 4 for a refused count.
class DriveDataPathTest : public TapeLabTest {
protected:
    void TearDown() override {
        // As a member, the drive would otherwise live until the fixture's destructor, past the
        // base TearDown. It is destroyed first so that it never outlasts the setup it was opened
        // on.
        m_drive.reset();
        TapeLabTest::TearDown();
    }

    // A generic drive over the lab drive, its cartridge loaded.
    ZQScsiTapeDrive& Open(int mediaType = 0) {
        m_drive.reset(ZQScsiTapeDrive::instance(mediaType, kDevice, 11, 0, "", "", "", -1));
        // ASSERT macros need a function returning void, so this helper, which returns a reference,
        // has to use EXPECT.
        EXPECT_TRUE(m_drive && m_drive->isValid());
        m_drive->checkStatus();
        EXPECT_EQ(m_drive->load(), 0);
        return *m_drive;
    }

    void WriteFiles(ZQScsiTapeDrive& d) {
        // Size 0 selects variable block mode, where each write makes one block of its own length.
        // The files need this because they mix blocks of 512, 65536 and 1024 bytes.
        ASSERT_TRUE(d.SetBlockSize(0));
        for (unsigned i = 0; i < kFiles; ++i) {
            for (auto const& b : FileBlocks(i)) {
                unsigned long put = 0;
                ASSERT_EQ(d.write(b.data(), b.size(), put), 0);
                ASSERT_EQ(put, b.size());
            }
            ASSERT_EQ(d.writeFileMark(1), 0);
        }
        // The count is the number of marks before the head, so after the fourth mark it is 4, one
        // more than the index of the last file.
        ASSERT_EQ(Peer::FileMark(d), static_cast<int64_t>(kFiles));
    }

    // Reads one whole file from the head on, through its mark; "" when it came back
    // byte-identical and the count moved on to the next file.
    static std::string ReadFile(ZQScsiTapeDrive& d, unsigned file) {
        // The result is a string so that the caller's EXPECT_EQ against "" prints which step
        // failed, and so that the caller can add the starting position to the message.
        unsigned long got = 0;
        std::vector<unsigned char> buf;
        for (auto const& want : FileBlocks(file)) {
            buf.assign(want.size(), 0);
            int const r = d.read(buf.data(), buf.size(), got);
            if (r != 0) return "block read gave " + std::to_string(r) + " error " + std::to_string(DriveError(d));
            if (buf != want) return "block differs";
        }
        buf.assign(kHeader, 0);
        // The read after the trailer must return 3 with no bytes. That read also passes the mark,
        // which is why the count is expected at file + 1 straight afterwards.
        if (d.read(buf.data(), buf.size(), got) != 3 || got != 0) return "no mark after the trailer";
        if (Peer::FileMark(d) != file + 1) return "count " + std::to_string(Peer::FileMark(d));
        return "";
    }

    std::unique_ptr<ZQScsiTapeDrive> m_drive;
};

TEST_F(DriveDataPathTest, ChunkFilesComeBackFromEveryStartingPosition) {
    SetUpDrive();
    ZQScsiTapeDrive& d = Open();
    WriteFiles(d);
    for (unsigned target = 0; target < kFiles; ++target) {
        // From an unknown position.
        d.SetCurrFileMark(-1);
        // With the count set to -1 the distance to the target can't be worked out from it, so the
        // seek has to establish a position by itself.
        ASSERT_EQ(d.seekToFileMark(target), 0) << target;
        EXPECT_EQ(ReadFile(d, target), "") << "unknown -> " << target;
        // From a lower file.
        if (target > 0) {
            // Rewinding puts the count at 0, so the seek has to go forward over `target` marks.
            // Target 0 is left out since the rewind alone would already reach it.
            ASSERT_EQ(d.rewind(), 0);
            ASSERT_EQ(d.seekToFileMark(target), 0);
            EXPECT_EQ(ReadFile(d, target), "") << "lower -> " << target;
        }
        // From a higher file, the head inside it or past its mark.
        ASSERT_EQ(d.seekToFileMark(kFiles - 1), 0);
        // For targets 0 to 2 one header is read, leaving the head inside file 3 with the count at
        // 3. For target 3 the whole file is read, so the count is 4 and the seek must go back over
        // the mark it has just passed.
        if (target < kFiles - 1) {
            unsigned long got = 0;
            std::vector<unsigned char> header(kHeader);
            ASSERT_EQ(d.read(header.data(), header.size(), got), 0);
        } else {
            ASSERT_EQ(ReadFile(d, kFiles - 1), "");
        }
        ASSERT_EQ(d.seekToFileMark(target), 0);
        EXPECT_EQ(ReadFile(d, target), "") << "higher -> " << target;
    }
    // Past the last mark: end of data, the count stays.
    unsigned long got = 7;
    std::vector<unsigned char> buf(kHeader);
    EXPECT_EQ(d.read(buf.data(), buf.size(), got), 1);
    EXPECT_EQ(DriveError(d), MMErr::kEndOfData);
    // `got` started at 7, so a 0 here shows that the failing read set it rather than leaving it
    // untouched.
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(Peer::FileMark(d), static_cast<int64_t>(kFiles));
    EXPECT_TRUE(Peer::Known(d));
}

TEST_F(DriveDataPathTest, SpacesOnTheDrive) {
    SetUpDrive();
    ZQScsiTapeDrive& d = Open();
    WriteFiles(d);
    ASSERT_EQ(d.rewind(), 0);
    EXPECT_EQ(d.forwardFileMark(2), 0);
    EXPECT_EQ(Peer::FileMark(d), 2);
    EXPECT_EQ(ReadFile(d, 2), "");
    // ReadFile left the head behind the mark of file 2 with the count at 3. Spacing back one
    // crosses that mark again, so the count is 2 while the head stands at the end of file 2, not
    // at its start.
    EXPECT_EQ(d.backwardFileMark(1), 0);
    EXPECT_EQ(Peer::FileMark(d), 2);
    // The largest count reaches the drive, which meets end of data.
    EXPECT_EQ(d.forwardFileMark(524287), 1);
    EXPECT_EQ(DriveError(d), MMErr::kEndOfData);
    EXPECT_FALSE(Peer::Known(d));
    // One more is refused before the drive.
    uint64_t const spaces = zqcontrol::Faults::CallCount(op::kOpForwardFileMarks);
    // The refusal has a result of its own, 4, and the unchanged call counter shows that no spacing
    // was attempted.
    EXPECT_EQ(d.forwardFileMark(524288), 4);
    EXPECT_EQ(DriveError(d), MMErr::kInvalidBufferLength);
    EXPECT_EQ(zqcontrol::Faults::CallCount(op::kOpForwardFileMarks), spaces);
    // Backward past the beginning fails.
    ASSERT_EQ(d.rewind(), 0);
    EXPECT_EQ(d.backwardFileMark(1), 1);
    EXPECT_FALSE(Peer::Known(d));
}

TEST_F(DriveDataPathTest, EndOfTapeZone) {
    ZqTapeCartridgeConfig c = Cartridge();
    // A 1 MiB tape with a 256 KiB warning zone is used up by a handful of 64 KiB blocks, so the
    // write loops below end quickly.
    c.capacity = 1 << 20;
    c.earlyWarning = 256 << 10;
    SetUpDrive(Drive(), c);
    ZQScsiTapeDrive& d = Open();
    ASSERT_TRUE(d.SetBlockSize(0));
    auto const block = Bytes(kData, 1);
    unsigned long put = 0;
    int r = 0;
    int blocks = 0;
    while ((r = d.write(block.data(), block.size(), put)) == 0) ++blocks;
    // The block that entered the zone is on the tape.
    EXPECT_EQ(r, 2);
    EXPECT_EQ(DriveError(d), MMErr::kLogicalEndOfTape);
    EXPECT_EQ(put, block.size());
    EXPECT_GT(blocks, 0);
    EXPECT_TRUE(Peer::Known(d));
    // A mark there is written and reported the same way; the count is no longer trusted.
    EXPECT_EQ(d.writeFileMark(1), 2);
    EXPECT_EQ(DriveError(d), MMErr::kLogicalEndOfTape);
    EXPECT_FALSE(Peer::Known(d));
    // Until the tape is full.
    while ((r = d.write(block.data(), block.size(), put)) == 2) {
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(DriveError(d), MMErr::kEndOfTape);
    // Unlike the writes inside the zone, the one that finds the tape full stores nothing, and
    // `put` says so.
    EXPECT_EQ(put, 0u);
    // What went on before the mark reads back, then the mark.
    ASSERT_EQ(d.rewind(), 0);
    std::vector<unsigned char> buf(kData);
    unsigned long got = 0;
    // The bound is inclusive to cover the block that returned 2: with blocks = 11, twelve blocks
    // are read before the mark.
    for (int i = 0; i <= blocks; ++i) {
        ASSERT_EQ(d.read(buf.data(), buf.size(), got), 0) << i;
        ASSERT_EQ(buf, block);
    }
    EXPECT_EQ(d.read(buf.data(), buf.size(), got), 3);
    EXPECT_EQ(Peer::FileMark(d), 1);
}

TEST_F(DriveDataPathTest, AShortReadWhoseRestMeetsAMarkCountsTheFileItLeft) {
    SetUpDrive();
    ZQScsiTapeDrive& d = Open();
    WriteFiles(d);
    ASSERT_EQ(d.rewind(), 0);
    unsigned long got = 0;
    auto blocks = FileBlocks(0);
    std::vector<unsigned char> buf;
    // Stops one block early, so the header and the three data blocks are consumed and the trailer
    // is next.
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        buf.assign(blocks[i].size(), 0);
        ASSERT_EQ(d.read(buf.data(), buf.size(), got), 0);
    }
    // The trailer comes short; the read for its rest meets the mark and passes it.
    zqcontrol::Faults::ShortIo(op::kOpRead, 100);
    buf.assign(kTrailer, 0);
    // Of the 1024 bytes asked for, 100 arrive, and the read for the remaining 924 runs into the
    // mark. The call reports the mark but still hands over the 100 bytes in `got`.
    EXPECT_EQ(d.read(buf.data(), buf.size(), got), 3);
    EXPECT_EQ(DriveError(d), MMErr::kFileMark);
    EXPECT_EQ(got, 100u);
    // The injected short read is removed first, so that the reads of file 1 below run at full
    // length.
    zqcontrol::Faults::Clear();
    EXPECT_EQ(Peer::FileMark(d), 1);
    // The count is already 1, so this seek is right only if the mark was counted exactly once;
    // reading file 1 proves it by content.
    ASSERT_EQ(d.seekToFileMark(1), 0);
    EXPECT_EQ(ReadFile(d, 1), "");
}

TEST_F(DriveDataPathTest, AMediumChangeFailsTheNextWriteAndKeepsTheTape) {
    SetUpDrive();
    ZQScsiTapeDrive& d = Open();
    WriteFiles(d);
    // The same cartridge goes back in, yet the drive object must still treat it as a change,
    // because its idea of the head position no longer holds.
    ZqTapeLab::Eject(kDrive);
    ZqTapeLab::Insert(kDrive, "VOL001");
    auto const b = Bytes(kHeader, 99);
    unsigned long put = 0;
    EXPECT_EQ(d.write(b.data(), b.size(), put), 1);
    EXPECT_EQ(DriveError(d), MMErr::kMediaChanged);
    ASSERT_EQ(d.rewind(), 0);
    // All four files must be intact: a write that had got through after the change could have
    // landed on top of one of them.
    for (unsigned i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile(d, i), "") << i;
}

TEST_F(DriveDataPathTest, UnloadAndItsSkipBit) {
    SetUpDrive();
    ZQScsiTapeDrive& d = Open();
    ZQScsiTapeDrive::SetGoblalFlag(ZQScsiTapeDrive::kFlagSkipUnload, true);
    uint64_t const unloads = zqcontrol::Faults::CallCount(op::kOpUnload);
    // With the flag set, unload reports success without sending the operation. The position is
    // forgotten all the same, but the cartridge stays loaded, so the rewind below works.
    EXPECT_EQ(d.unload(), 0);
    EXPECT_EQ(zqcontrol::Faults::CallCount(op::kOpUnload), unloads);
    EXPECT_FALSE(Peer::Known(d));
    EXPECT_EQ(d.rewind(), 0);
    // The flag is set through the class and not through one drive, so it has to be cleared before
    // the real unload can be tested.
    ZQScsiTapeDrive::SetGoblalFlag(ZQScsiTapeDrive::kFlagSkipUnload, false);
    EXPECT_EQ(d.unload(), 0);
    EXPECT_EQ(zqcontrol::Faults::CallCount(op::kOpUnload), unloads + 1);
    EXPECT_FALSE(Peer::Known(d));
    // The rewind that succeeded after the skipped unload now fails, which shows that the cartridge
    // really was unloaded.
    EXPECT_EQ(d.rewind(), 1);
}

TEST_F(DriveDataPathTest, ClosedDriveRefusesAndLosesThePosition) {
    SetUpDrive();
    ZQScsiTapeDrive& d = Open();
    d.close();
    EXPECT_EQ(d.rewind(), 1);
    std::string text;
    EXPECT_EQ(DriveError(d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::rewind(): can't access the device.");
    EXPECT_FALSE(Peer::Known(d));
    EXPECT_FALSE(d.SetBlockSize(0));
    EXPECT_EQ(DriveError(d), MMErr::kNoMediaObject);
}

// The DDS model leaves the listed drives' cartridges in; nothing else decides.
TEST_F(DriveDataPathTest, DdsSkipTable) {
    // Vendor and model must match exactly: lower case, a trailing blank or one space more or less
    // inside the model all make the drive unload. The last two rows set the global skip bit to
    // show that it has no effect: ZQLAB is still unloaded, and HP DAT72X6 is skipped by its name.
    struct Row {
        char const* vendor;
        char const* model;
        bool skipBit;
        bool skipped;
    } const rows[] = {
        {"HP", "C1533A", false, true},
        {"HP", "C1533B", false, false},
        {"hp", "C1533A", false, false},
        {"HP", "C1533A ", false, false},
        {"SONY", "TSL-11000", false, true},
        {"ARCHIVE", "Python 06241-XXX", false, true},
        {"MATSHITA", "DAT    241T7-XXX", false, true},
        {"SEAGATE", "DAT    DAT72-400", false, true},
        {"SEAGATE", "DAT   DAT72-400", false, false},
        {"SEAGATE", "DAT     DAT72-400", false, false},
        {"", "C1533A", false, false},
        {"HP", "", false, false},
        {"ZQLAB", "VIRTUAL", true, false},
        {"HP", "DAT72X6", true, true},
    };
    int i = 0;
    for (Row const& r : rows) {
        // Every row gets a drive, device path, serial and cartridge of its own, so no row inherits
        // the loaded or unloaded state of the one before.
        ZqTapeDriveConfig drive;
        drive.name = "dds" + std::to_string(i);
        drive.device = "/dev/dds" + std::to_string(i);
        drive.serial = "SN-DDS" + std::to_string(i);
        drive.vendor = r.vendor;
        drive.model = r.model;
        ZqTapeCartridgeConfig cartridge = Cartridge("DDS" + std::to_string(i));
        ZqTapeLab::AddDrive(drive);
        ZqTapeLab::AddCartridge(cartridge);
        ZqTapeLab::Insert(drive.name, cartridge.barcode);
        ++i;
        std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(61, drive.device, 11, 0, "", "", "", 0));
        // Media type 61 must produce the DDS class, whose unload is the one tested here.
        ASSERT_TRUE(dynamic_cast<ZQScsiTapeDDS*>(d.get()));
        d->checkStatus();
        ASSERT_EQ(d->load(), 0);
        ZQScsiTapeDrive::SetGoblalFlag(ZQScsiTapeDrive::kFlagSkipUnload, r.skipBit);
        uint64_t const unloads = zqcontrol::Faults::CallCount(op::kOpUnload);
        // Earlier rows log the same kinds of lines, so they are cleared before the log is checked
        // for this row.
        EvDebug::ClearRecentLines();
        EXPECT_EQ(d->unload(), 0) << r.vendor << "/" << r.model;
        EXPECT_EQ(zqcontrol::Faults::CallCount(op::kOpUnload) - unloads, r.skipped ? 0u : 1u)
            << r.vendor << "/" << r.model;
        EXPECT_TRUE(LoggedLineEnding("Device [" + drive.device + "] - call ZQScsiTapeDDS::unload()."));
        // This line must be absent even in the rows where the unload is skipped; only the call
        // counter tells the two outcomes apart.
        EXPECT_FALSE(LoggedLineEnding("Skipping unload for the drive..."));
        EXPECT_FALSE(Peer::Known(*d));
        EXPECT_EQ(Peer::FileMark(*d), 0);
    }
}

TEST_F(DriveDataPathTest, DdsUnloadFrame) {
    FakeTapeImpl* fake = new FakeTapeImpl;
    std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(61, kDevice, 11, 4, "", "", "", 3));
    std::string text;
    // No implementation has been adopted yet, so unload fails before any device call and names the
    // missing access in its text.
    EXPECT_EQ(d->unload(), 1);
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDDS::unload(): can't access the device.");
    EXPECT_FALSE(Peer::Known(*d));
    // Without a library tape object there is no identity: the cartridge is unloaded.
    Peer::Adopt(*d, fake);
    EXPECT_EQ(d->unload(), 0);
    EXPECT_EQ(fake->calls, std::vector<std::string>{"DoUnload 300"});
    fake->fail["DoUnload"] = 786;
    // A failure code of 786 from DoUnload comes back as result 3 rather than as the general 1.
    EXPECT_EQ(d->unload(), 3);
    // The fail entry for DoUnload is still in place; the exception takes precedence and gives
    // result 1 with a bad parameter error.
    fake->raise.insert("DoUnload");
    EXPECT_EQ(d->unload(), 1);
    EXPECT_EQ(DriveError(*d, &text), MMErr::kBadParameter);
    EXPECT_EQ(text, "ZQScsiTapeSTKDDS::unload() caught the exception.");
}

}  // namespace
