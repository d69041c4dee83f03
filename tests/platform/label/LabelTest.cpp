// ZQOnMediaLabelLib: the label's layout, its tape and disk writers and readers, their
// errors on short and foreign blocks, and the block size the reader records.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/label/ZQOnMediaLabelLib.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/support/ZqTestEnv.h"

namespace {
// Stands in for a reader: Read does nothing but record a block size, so the getter can be checked
// without a tape or a disk.
struct FakeLabel : ZQOnMediaLabelLib {
    void Read(int32_t blockSize) { SetVolumeBlockSizeUsed(blockSize); }
};
}  // namespace

TEST(ZQOnMediaLabelLibTest, ReportsTheBlockSizeTheReaderRecorded) {
    FakeLabel label;
    EXPECT_EQ(label.GetVolumeBlockSizeUsed(), 0);
    label.Read(262144);
    // Asks again through a const reference to the base, as a caller that knows only the library
    // type would.
    ZQOnMediaLabelLib const& base = label;
    EXPECT_EQ(base.GetVolumeBlockSizeUsed(), 262144);
}

namespace {

using zqlabel::Field;

// SetUp ties the two names together: the label library opens the drive by its device path, while
// ZqTapeLab knows it by its short name.
constexpr char kDevice[] = "/dev/nst0";
constexpr char kDrive[] = "d0";
// Far larger than the label, which ends at byte 1551, so a written block carries 32768 - 1551 =
// 31217 bytes of padding.
constexpr int kBlock = 32768;

// Offsets and widths of the label as the restore utility reads them, written out here
// rather than taken from the layout under test.
struct Placed {
    Field field;
    size_t offset;
    // Counts the closing NUL: MediaID with width 32 holds at most 31 characters.
    size_t width;
};
// The fields lie end to end: each offset is the one before plus its width, as 13 + 256 = 269, and
// the last ends at 1295 + 256 = 1551. The order matters too. Magic must stay first because the
// loops that fill the fields start at 1, and an entry's index picks its fill letter, so MediaID at
// index 8 is filled with 'i'.
constexpr Placed kPlaced[] = {
    {Field::Magic, 0, 13},           {Field::LabelVersion, 13, 256},    {Field::MMSArdmeshId, 269, 32},
    {Field::LabelType, 301, 22},     {Field::Vendor, 323, 18},          {Field::MediaCreationTime, 341, 40},
    {Field::Application, 381, 7},    {Field::MediaName, 388, 256},      {Field::MediaID, 644, 32},
    {Field::LabelGUID, 676, 39},     {Field::BarCode, 715, 16},         {Field::SideName, 731, 16},
    {Field::FriendlyName, 747, 128}, {Field::CheckSum, 875, 4},         {Field::StoragePolicyId, 879, 32},
    {Field::LastMediaID, 911, 32},   {Field::LastMediaBarCode, 943, 16}, {Field::LastMediaSideName, 959, 16},
    {Field::MediaGroupID, 975, 32},  {Field::CopyID, 1007, 32},         {Field::DRUserName, 1039, 256},
    {Field::DRPassword, 1295, 256},
};

// Each field filled to its last character: 'a' + its index, then its NUL.
zqlabel::Label FullLabel() {
    zqlabel::Label label;
    EXPECT_TRUE(label.Set(Field::Magic, zqlabel::kMagic));
    // Skips entry 0, since the magic has a fixed text and no fill letter.
    for (size_t i = 1; i < std::size(kPlaced); ++i)
        EXPECT_TRUE(label.Set(kPlaced[i].field, std::string(kPlaced[i].width - 1, static_cast<char>('a' + i))));
    return label;
}

// Builds the block from kPlaced and a literal magic, without the layout code, so a field that
// moved there shows up as a difference. blockBytes must be at least 1551, or the fill of the last
// fields would run past the vector.
std::vector<char> ExpectedBlock(int blockBytes) {
    std::vector<char> block(static_cast<size_t>(blockBytes), '\0');
    // Copies the 12 letters only; the magic's thirteenth byte is already NUL from the vector's
    // fill, as is the last byte of each other field.
    std::memcpy(block.data(), "ZQMEDIALABEL", 12);
    for (size_t i = 1; i < std::size(kPlaced); ++i)
        std::memset(block.data() + kPlaced[i].offset, 'a' + static_cast<int>(i), kPlaced[i].width - 1);
    return block;
}

// Gives each test one drive with one cartridge loaded, and helpers that reach the tape either
// through the label library or directly.
class TapeLabelTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ZqTapeDriveConfig drive;
        drive.name = kDrive;
        drive.device = kDevice;
        drive.serial = "SN-D0";
        ZqTapeLab::AddDrive(drive);
        ZqTapeCartridgeConfig cartridge;
        cartridge.barcode = "L00001";
        cartridge.mediaType = 100;
        ZqTapeLab::AddCartridge(cartridge);
        // Comes last because it names both the drive and the cartridge added above.
        ZqTapeLab::Insert(kDrive, "L00001");
    }
    // Clears the initiator override and the power-loss tracking here as well, so a test that a
    // failed ASSERT cut short does not leave them on for the next one.
    void TearDown() override {
        ZqTapeLab::SetInitiatorOverride("");
        zqcontrol::fs::PowerLoss::Stop();
        ZqTestEnv::TearDown();
    }

    // Opens the drive without the label library, so what a test finds or sets up on the tape does
    // not depend on the code under test.
    static std::unique_ptr<ZqTapePT> Raw() {
        std::string name;
        UXScsi::convertToLegato(kDevice, name);
        UXScsiTarget target(name, false);
        auto tape = std::make_unique<ZqTapePT>(target, 0);
        unsigned char sense[32];
        // The result is ignored on purpose: a condition the drive may report once, such as a unit
        // attention, is met here and not by the caller's first real command.
        tape->testUnitReady(sense, sizeof sense);
        return tape;
    }

    // The records of tape file 0 and whether a mark ends it.
    static std::vector<std::vector<char>> FileZero(bool& marked) {
        auto tape = Raw();
        tape->rewind();
        // Block size 0 is variable-block mode, in which one read returns one record with its own
        // length.
        tape->setBlockSize(0);
        std::vector<std::vector<char>> records;
        // One MiB, well above the 32768-byte label record, so a record that is too long would show
        // its true size.
        std::vector<char> buffer(1 << 20);
        marked = false;
        for (;;) {
            int const n = tape->read(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(buffer.size()));
            // The mark is looked for first, since a read that meets it brings no data either and
            // would otherwise end the loop below with marked still false.
            if (tape->isEOF()) {
                marked = true;
                break;
            }
            if (tape->isEOD() || n <= 0) break;
            records.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        return records;
    }

    static void WriteRecord(std::vector<char> const& bytes, bool mark = true) {
        auto tape = Raw();
        tape->rewind();
        tape->setBlockSize(0);
        tape->write(reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
        if (mark) {
            tape->setSyncWFM(true);
            tape->writeFileMark();
        }
    }

    // Returns a library object already opened for blockBytes. The checks are EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    static std::unique_ptr<ZqTapeOMLLib> Lib(bool reserve, int blockBytes) {
        bool ok = false;
        auto lib = std::make_unique<ZqTapeOMLLib>(100, kDevice, 0, reserve, nullptr, ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(lib->OpenMedia(blockBytes, kDevice, -1, -1), 0);
        return lib;
    }
};

TEST(LabelLayoutTest, FieldsSitAtTheirOffsetsAndHoldOneCharacterLessThanTheirWidth) {
    zqlabel::Label const label = FullLabel();
    std::vector<char> const expected = ExpectedBlock(static_cast<int>(zqlabel::kLabelBytes));
    // Compares all 1551 bytes at once, so the NULs between the fields are checked along with the
    // text.
    EXPECT_EQ(std::vector<char>(label.Bytes(), label.Bytes() + zqlabel::kLabelBytes), expected);
    for (Placed const& p : kPlaced) {
        SCOPED_TRACE(zqlabel::Place(p.field).name);
        zqlabel::Label l;
        EXPECT_FALSE(l.Set(p.field, std::string(p.width, 'x'))) << "a text as long as the field has no room for its NUL";
    }
}

// Parse judges by the length it is given and not by the size of the vector: "truncated by one
// byte" passes a full 4096-byte block with a length of 1550.
TEST(LabelLayoutTest, ParseTellsWhyABlockIsNoLabel) {
    std::vector<char> const good = ExpectedBlock(4096);
    // Damages one byte of a copy, leaving the good block as it was for the other cases.
    auto withByte = [&](size_t at, char c) {
        std::vector<char> b = good;
        b[at] = c;
        return b;
    };
    struct Case {
        char const* name;
        std::vector<char> block;
        size_t length;
        zqlabel::Fault fault;
    };
    // The changed bytes are the closing NULs of their fields: 12 for the magic, 644 + 31 = 675 for
    // MediaID and 1295 + 255 = 1550 for DRPassword. A block of NULs counts as Empty, while any
    // other wrong start is BadMagic.
    Case const cases[] = {
        {"whole label", good, good.size(), zqlabel::Fault::None},
        {"exactly the label's bytes", good, zqlabel::kLabelBytes, zqlabel::Fault::None},
        {"truncated by one byte", good, zqlabel::kLabelBytes - 1, zqlabel::Fault::Short},
        {"short record", good, 100, zqlabel::Fault::Short},
        {"empty block", std::vector<char>(4096, '\0'), 4096, zqlabel::Fault::Empty},
        {"garbage", std::vector<char>(4096, '\x5a'), 4096, zqlabel::Fault::BadMagic},
        {"magic one letter off", withByte(3, 'X'), good.size(), zqlabel::Fault::BadMagic},
        {"magic without its NUL", withByte(12, 'L'), good.size(), zqlabel::Fault::BadMagic},
        {"MediaID runs into LabelGUID", withByte(675, 'z'), good.size(), zqlabel::Fault::Unterminated},
        {"DRPassword runs to the end", withByte(1550, 'z'), good.size(), zqlabel::Fault::Unterminated},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqlabel::Label label;
        EXPECT_EQ(zqlabel::Parse(c.block.data(), c.length, label), c.fault);
        if (c.fault == zqlabel::Fault::None) {
            EXPECT_EQ(label.Get(Field::MediaID), std::string(31, static_cast<char>('a' + 8)));
        }
    }
}

// Tape file 0 is the label padded with NULs to the block, one record, then a mark; nothing
// follows.
TEST_F(TapeLabelTest, WritesTheLabelPaddedToTheBlockAsTapeFileZero) {
    zqlabel::Label const label = FullLabel();
    auto lib = Lib(false, kBlock);
    // The lengths differ: 1551 bytes of label go in and the writer has to fill the record up to
    // 32768.
    ASSERT_EQ(lib->WriteOML(label.Bytes(), static_cast<int>(zqlabel::kLabelBytes), kBlock), 0);
    bool marked = false;
    auto const records = FileZero(marked);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], ExpectedBlock(kBlock));
    EXPECT_TRUE(marked);
    auto tape = Raw();
    tape->rewind();
    // Steps over the label's mark; the read after it must meet the end of data, which shows that
    // nothing was written behind the mark.
    tape->forwardFileMarks(1);
    std::vector<unsigned char> buffer(kBlock);
    tape->read(buffer.data(), kBlock);
    EXPECT_TRUE(tape->isEOD());
}

// The label's mark is synchronous: a power loss right after the write keeps the label.
TEST_F(TapeLabelTest, TheLabelSurvivesAPowerLossRightAfterItsMark) {
    // Tracking has to start before the write, so that the cut below applies to the label and its
    // mark.
    zqcontrol::fs::PowerLoss::Track(Home());
    zqlabel::Label const label = FullLabel();
    {
        auto lib = Lib(false, kBlock);
        ASSERT_EQ(lib->WriteOML(label.Bytes(), static_cast<int>(zqlabel::kLabelBytes), kBlock), 0);
    }
    zqcontrol::fs::PowerLoss::Cut();
    // A new object reads the label back, so nothing the writer held in memory can make the check
    // pass.
    auto lib = Lib(false, kBlock);
    std::vector<char> buffer(kBlock);
    char* p = buffer.data();
    ASSERT_EQ(lib->ReadOML(p, kBlock, -1), 0);
    EXPECT_EQ(buffer, ExpectedBlock(kBlock));
}

// A buffer smaller than the label record fails (a block-size probe goes on to the next
// size); one as large or larger reads it and reports the record's length.
TEST_F(TapeLabelTest, ReadsTheFirstRecordOnlyIntoABufferThatHoldsIt) {
    zqlabel::Label const label = FullLabel();
    ASSERT_EQ(Lib(false, kBlock)->WriteOML(label.Bytes(), static_cast<int>(zqlabel::kLabelBytes), kBlock), 0);
    // The drive is left elsewhere, at another block size: the reader rewinds and reads whole.
    {
        auto tape = Raw();
        tape->rewind();
        tape->forwardFileMarks(1);
        tape->setBlockSize(65536);
    }
    struct Case {
        int buffer;
        int result;
        int used;
    };
    // The edge lies at one byte: 32767 fails and 32768 reads. With 131072 the size recorded is
    // still 32768, the record's length and not the buffer's; after a failed read it stays 0.
    for (Case const c : {Case{16384, -1, 0}, Case{kBlock - 1, -1, 0}, Case{kBlock, 0, kBlock}, Case{131072, 0, kBlock}}) {
        SCOPED_TRACE(c.buffer);
        auto lib = Lib(false, c.buffer);
        // Filled with 0x11 so that the NULs of the padding can only have come from the read.
        std::vector<char> buffer(static_cast<size_t>(c.buffer), '\x11');
        char* p = buffer.data();
        EXPECT_EQ(lib->ReadOML(p, c.buffer, -1), c.result);
        EXPECT_EQ(lib->GetVolumeBlockSizeUsed(), c.used);
        if (c.result == 0) {
            EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + kBlock), ExpectedBlock(kBlock));
        }
    }
}

TEST_F(TapeLabelTest, ABlankTapeOrAnEmptyFileZeroHasNoLabelToRead) {
    // The blank case must run first, because the mark written in the second round stays on the
    // same cartridge.
    for (bool mark : {false, true}) {
        SCOPED_TRACE(mark ? "a mark first" : "blank");
        if (mark) {
            auto tape = Raw();
            tape->rewind();
            tape->setSyncWFM(true);
            tape->writeFileMark();
        }
        auto lib = Lib(false, kBlock);
        std::vector<char> buffer(kBlock);
        char* p = buffer.data();
        EXPECT_EQ(lib->ReadOML(p, kBlock, -1), -1);
    }
}

// With the reserve flag the read runs under this host's SCSI-2 reservation, which another
// host's reservation refuses, and which is given up afterwards, also after a failed read.
TEST_F(TapeLabelTest, TheReserveFlagHoldsAReservationForTheReadOnly) {
    zqlabel::Label const label = FullLabel();
    ASSERT_EQ(Lib(false, kBlock)->WriteOML(label.Bytes(), static_cast<int>(zqlabel::kLabelBytes), kBlock), 0);
    std::vector<char> buffer(kBlock);
    char* p = buffer.data();
    ASSERT_EQ(Lib(true, kBlock)->ReadOML(p, kBlock, -1), 0);
    EXPECT_EQ(ZqTapeLab::StateText(kDrive).find("reserved_by = z"), std::string::npos);
    // An empty reserved_by line means that no initiator holds the drive. The library object is
    // already destroyed when the state is read, so the check covers a release by the read or by
    // the destructor.
    EXPECT_NE(ZqTapeLab::StateText(kDrive).find("reserved_by = \n"), std::string::npos)
        << ZqTapeLab::StateText(kDrive);

    // The next read fails with sense key 3, a medium error, which takes the reserving read down
    // its failure path.
    ZqTapeLab::FailNth(zqcontrol::scsi::kOpRead, 1, ZqTapeRaise::MediumError, 3, 0x11, 0);
    EXPECT_EQ(Lib(true, kBlock)->ReadOML(p, kBlock, -1), -1);
    EXPECT_NE(ZqTapeLab::StateText(kDrive).find("reserved_by = \n"), std::string::npos)
        << ZqTapeLab::StateText(kDrive);

    ZqTapeLab::SetInitiatorOverride("otherhost");
    // The temporary tape object is gone after this line, yet the reservation outlives it, as it
    // belongs to the initiator "otherhost".
    ASSERT_EQ(Raw()->ReserveDrive(), 1);
    // Goes back to this host's own name, so that the reads below meet the reservation as a
    // stranger.
    ZqTapeLab::SetInitiatorOverride("");
    EXPECT_EQ(Lib(true, kBlock)->ReadOML(p, kBlock, -1), -1);
    EXPECT_EQ(Lib(false, kBlock)->ReadOML(p, kBlock, -1), -1) << "the other host's reservation stands";
}

TEST_F(TapeLabelTest, ObjectsThatCannotServeSayOk) {
    // Starts as true, so the false expected below must have been stored by the constructor.
    bool ok = true;
    ZqTapeOMLLib ndmp(100, kDevice, 0, false, "filer", "user", "secret", nullptr, ok);
    EXPECT_FALSE(ok) << "no NDMP server on this platform";
    zqcontrol::Knobs::Set(zqcontrol::label::kTapeNotOk, 1);
    ZqTapeOMLLib refused(100, kDevice, 0, false, nullptr, ok);
    EXPECT_FALSE(ok);
    // Must be erased before the next object is built, or that one would be refused too.
    zqcontrol::Knobs::Erase(zqcontrol::label::kTapeNotOk);
    ZqTapeOMLLib usable(100, kDevice, 0, false, nullptr, ok);
    EXPECT_TRUE(ok);

    // The knob acts on the open and depends on the block size: 65536 fails for tape and disk
    // alike, while 32768 on the same objects succeeds.
    zqcontrol::Knobs::Set(zqcontrol::label::kFailAtBlockBytes, 65536);
    EXPECT_EQ(usable.OpenMedia(65536, kDevice, -1, -1), -1);
    EXPECT_EQ(usable.OpenMedia(kBlock, kDevice, -1, -1), 0);
    ZqMagneticOMLLib disk;
    EXPECT_EQ(disk.OpenMedia(65536, Home(), -1, -1), -1);
    EXPECT_EQ(disk.OpenMedia(kBlock, Home(), -1, -1), 0);
    EXPECT_EQ(usable.OpenMedia(kBlock, "/dev/nst9", -1, -1), -1) << "no drive answers there";
}

using DiskLabelTest = ZqTestEnv;

// A file that cannot be opened gives an empty vector, so the comparison fails instead of the test
// throwing.
std::vector<char> FileBytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST_F(DiskLabelTest, WritesTheLabelFileDurablyAndReadsItBack) {
    std::string const folder = PathIn("V_5");
    std::filesystem::create_directories(folder);
    zqcontrol::fs::PowerLoss::Track(Home());
    zqlabel::Label const label = FullLabel();
    {
        ZqMagneticOMLLib lib;
        // The folder has a trailing slash here and none when it is read below; both forms must
        // lead to the same MEDIA_LABEL.
        ASSERT_EQ(lib.OpenMedia(kBlock, folder + "/", -1, -1), 0);
        ASSERT_EQ(lib.WriteOML(label.Bytes(), static_cast<int>(zqlabel::kLabelBytes), kBlock), 0);
    }
    zqcontrol::fs::PowerLoss::Cut();
    zqcontrol::fs::PowerLoss::Stop();
    EXPECT_EQ(FileBytes(folder + "/MEDIA_LABEL"), ExpectedBlock(kBlock));
    EXPECT_FALSE(std::filesystem::exists(folder + "/MEDIA_LABEL.tmp"));

    struct Case {
        int buffer;
        int result;
    };
    // The same edge as on tape: a buffer one byte short fails, and a larger one still reports
    // 32768 as the size used.
    for (Case const c : {Case{kBlock - 1, -1}, Case{kBlock, 0}, Case{65536, 0}}) {
        SCOPED_TRACE(c.buffer);
        ZqMagneticOMLLib lib;
        ASSERT_EQ(lib.OpenMedia(c.buffer, folder, -1, -1), 0);
        std::vector<char> buffer(static_cast<size_t>(c.buffer));
        char* p = buffer.data();
        EXPECT_EQ(lib.ReadOML(p, c.buffer, -1), c.result);
        if (c.result == 0) {
            EXPECT_EQ(lib.GetVolumeBlockSizeUsed(), kBlock);
            EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + kBlock), ExpectedBlock(kBlock));
        }
    }
    ZqMagneticOMLLib none;
    // Opening a folder that does not exist succeeds; the missing label shows only when it is read.
    ASSERT_EQ(none.OpenMedia(kBlock, PathIn("V_6"), -1, -1), 0);
    std::vector<char> buffer(kBlock);
    char* p = buffer.data();
    EXPECT_EQ(none.ReadOML(p, kBlock, -1), -1) << "no label file";
}
