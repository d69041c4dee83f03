// dmhost dr restore --by-file-marks: a tape backup comes back byte for byte without a catalogue,
// chunk by chunk as the cartridge holds them; a medium error inside a chunk still fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/scsi/ZqTapeFile.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/MMErrorCodes.h"
#include "hostkit/TapeCartridge.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LabDrive.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostDr.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

using dmhosttest::kLabDrive;
constexpr char kBarcode[] = "F1";

class DmHostDrFmTest : public dmhosttest::LabHostTest {
protected:
    void SetUp() override {
        LabTestEnv::SetUp();
        AddCartridge(kBarcode);
    }
    static void AddCartridge(std::string const& barcode) { LabHostTest::AddCartridge(barcode, 4u << 20, 1u << 20); }
    static int BackUpToTape(fs::path const& src, int chunkMB, std::string const& barcode = kBarcode) {
        return LabHostTest::BackUpToTape({barcode}, src, chunkMB);
    }

    // The cartridge back in the drive, rewound, with the central database gone.
    static void Reload(std::string const& barcode = kBarcode) {
        fs::remove(centraldb::DatabasePath());
        Load(barcode);
    }

    // The last block of a tape backup's data tape file: its record on the cartridge and the
    // filler it ends in.
    struct LastBlock {
        uint64_t record = 0;
        size_t filler = 0;
    };
    static LastBlock BackUpOneFile(std::string const& barcode, fs::path const& src, size_t size) {
        LastBlock last;
        AddCartridge(barcode);
        WriteFile(src / "body.bin", hostkit::Noise(size, 4));
        if (BackUpToTape(src, 4, barcode) <= 0) return last;
        for (auto const& f : tapetest::ReadCartridge(barcode).files) {
            if (f.blocks.empty() || std::string(f.blocks[0].bytes.data(), 20) != "CHUNK_HEADER_VERSION") continue;
            last.record = f.blocks.back().record;
            std::vector<char> const& block = f.blocks.back().bytes;
            last.filler = 0;
            while (last.filler < block.size() && block[block.size() - 1 - last.filler] == '0') ++last.filler;
        }
        return last;
    }

    int RestoreByFileMarks(fs::path const& to, dmhost::HostError& error) const {
        dmhost::StreamSummary summary;
        return RestoreByFileMarks(to, summary, error);
    }
    int RestoreByFileMarks(fs::path const& to, dmhost::StreamSummary& summary, dmhost::HostError& error) const {
        dmhost::DrRestoreOptions o;
        o.byFileMarks = true;
        o.tapeDrive = kLabDrive;
        o.to = to.string();
        return dmhost::DrRestore(o, summary, error);
    }
};

// Two backups on one cartridge, the second of two chunks: every chunk header is found past the
// label, the chunk-map trailers and the archive-file boundaries, and each chunk ends at its file
// mark.
TEST_F(DmHostDrFmTest, EveryTreeOnTheCartridgeComesBackByteIdentically) {
    fs::path const first = Source("first", 1, 20000);
    fs::path const second = Source("second", 5, 1200000);
    ASSERT_GT(BackUpToTape(first, 4), 0);
    ASSERT_GT(BackUpToTape(second, 1), 0);
    ASSERT_NO_FATAL_FAILURE(Reload());

    dmhost::HostError error;
    ASSERT_EQ(RestoreByFileMarks(Dir("out"), error), 0) << error.code << " " << error.text;
    EXPECT_EQ(Tree(Dir("out") / "first"), Tree(first));
    EXPECT_EQ(Tree(Dir("out") / "second"), Tree(second));
    EXPECT_FALSE(fs::exists(centraldb::DatabasePath()));
}

// A medium error in the middle of a chunk's data is a read failure, not the chunk's end: the
// restore fails and leaves no file that looks complete.
TEST_F(DmHostDrFmTest, AMediumErrorInsideAChunkFailsTheRestore) {
    fs::path const src = Dir("src");
    WriteFile(src / "first.txt", "first");
    WriteFile(src / "body.bin", hostkit::Noise(200000, 3));
    ASSERT_GT(BackUpToTape(src, 4), 0);
    tapetest::Cartridge const tape = tapetest::ReadCartridge(kBarcode);
    ASSERT_TRUE(tape.found);
    std::string const probe = hostkit::Noise(200000, 3).substr(100000, 16);
    uint64_t const damaged = tapetest::MiddleRecordOfFileHolding(tape, probe);
    ASSERT_NE(damaged, 0u);
    ASSERT_NO_FATAL_FAILURE(Reload());
    ZqTapeLab::MediaErrorAt(kLabDrive, damaged);

    dmhost::HostError error;
    EXPECT_NE(RestoreByFileMarks(Dir("out"), error), 0);
    EXPECT_EQ(error.code, MMErr::kTapeMediumError) << error.text;
    EXPECT_FALSE(fs::exists(Dir("out") / "src" / "body.bin"));
}

// The end of a chunk read by file marks is the filler of its data tape file's last block and
// the file mark behind it, however little filler there is; a foreign byte in the filler is
// damage. Where the cartridge ends behind the filler, its file mark cut off, the chunk's last
// file is left out as cut.
TEST_F(DmHostDrFmTest, AChunkEndsAtItsFillerAndFileMarkOnly) {
    constexpr size_t kBody = 50000;
    constexpr size_t kShortFiller = 40;
    static_assert(kShortFiller < kTagHeaderSize);
    struct Case {
        char const* name;
        bool shortFiller;
        bool foreignByte;
        bool dropTheMark;
        bool restores;
        int64_t code;  // of a failed restore: the chunk's
    } const cases[] = {
        {"filler shorter than a tag header, then the file mark", true, false, false, true, 0},
        {"a foreign byte at the end of the filler", false, true, false, false, DmErr::kChunkRead},
        {"filler, then no file mark", false, false, true, true, 0},
        {"filler shorter than a tag header, then no file mark", true, false, true, true, 0},
    };
    // The data grows with its file, so the filler one backup leaves tells the file size that
    // leaves a short one.
    LastBlock const probe = BackUpOneFile("F9", Dir("probe"), kBody);
    ASSERT_GT(probe.filler, kShortFiller);
    size_t const shortBody = kBody + probe.filler - kShortFiller;
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const barcode = "F" + std::to_string(2 + n);
        std::string const tag = std::to_string(n++);
        fs::path const src = Dir("src" + tag);
        LastBlock const last = BackUpOneFile(barcode, src, c.shortFiller ? shortBody : kBody);
        ASSERT_NE(last.record, 0u);
        if (c.shortFiller)
            ASSERT_EQ(last.filler, kShortFiller);
        else
            ASSERT_GT(last.filler, static_cast<size_t>(kTagHeaderSize));
        {
            zqtapelab::TapeFile file(tapetest::CartridgePath(barcode), true);
            std::vector<zqtapelab::Record> const records = file.Records();
            std::vector<std::vector<unsigned char>> stored(records.size());
            for (size_t i = last.record; i < records.size(); ++i)
                ASSERT_TRUE(file.ReadStored(records[i], stored[i]));
            if (c.foreignByte) stored[last.record].back() = 'X';
            size_t const end = c.dropTheMark ? last.record + 1 : records.size();
            for (size_t i = last.record; i < end; ++i)
                file.WriteRecord(i, records[i].kind, records[i].flags, records[i].dataLength, stored[i].data(),
                                 static_cast<uint32_t>(stored[i].size()));
            file.Flush();
        }
        ASSERT_NO_FATAL_FAILURE(Reload(barcode));

        dmhost::HostError error;
        dmhost::StreamSummary summary;
        int const result = RestoreByFileMarks(Dir("out" + tag), summary, error);
        if (c.restores && c.dropTheMark) {
            EXPECT_EQ(result, 0) << error.code << " " << error.text;
            ASSERT_EQ(summary.unreadable.size(), 1u);
            EXPECT_NE(summary.unreadable[0].find("/body.bin: the cartridge ends inside chunk 1 of archive file 1 (tape "
                                                 "file "),
                      std::string::npos)
                << summary.unreadable[0];
            EXPECT_NE(summary.unreadable[0].find(") (cut)"), std::string::npos) << summary.unreadable[0];
            EXPECT_FALSE(fs::exists(Dir("out" + tag) / src.filename() / "body.bin"));
            continue;
        }
        if (c.restores) {
            EXPECT_EQ(result, 0) << error.code << " " << error.text;
            EXPECT_EQ(Tree(Dir("out" + tag) / src.filename()), Tree(src));
            continue;
        }
        EXPECT_NE(result, 0);
        EXPECT_EQ(error.code, c.code) << error.text;
    }
}

// Without a catalogue the reader knows no archive file to name: a failure names the chunk as its
// header on the cartridge does (its number and archive file) and the tape file it stands in.
TEST_F(DmHostDrFmTest, AFailureNamesTheChunkAsItsHeaderDoesAndItsTapeFile) {
    fs::path const first = Source("first", 1, 20000);
    fs::path const second = Source("second", 5, 300000);
    ASSERT_EQ(BackUpToTape(first, 4), 1);
    ASSERT_EQ(BackUpToTape(second, 4), 2);
    tapetest::Cartridge const tape = tapetest::ReadCartridge(kBarcode);
    std::vector<size_t> const chunks = ChunkFiles(tape);
    ASSERT_EQ(chunks.size(), 2u);
    auto const& data = tape.files[chunks[1]];
    ASSERT_GE(data.blocks.size(), 3u);
    std::string const tapeFile0 = "tape file " + std::to_string(chunks[0]);
    std::string const tapeFile1 = "tape file " + std::to_string(chunks[1]);

    struct Case {
        char const* name;
        uint64_t mediumErrorAt;  // 0: none
        bool swapRecords;        // two records of the second chunk in each other's place
        int64_t code;
        std::string text;
    } const cases[] = {
        {"a medium error inside the second chunk", data.blocks[data.blocks.size() / 2].record, false,
         MMErr::kTapeMediumError, "Reading chunk 1 of archive file 2 (" + tapeFile1 + ") from the cartridge failed: "},
        {"the second chunk's header unreadable", data.blocks[0].record, false, MMErr::kTapeMediumError,
         "Cannot move past chunk 1 of archive file 1 (" + tapeFile0 +
             ") to the next chunk of the cartridge, in " + tapeFile1 + ": "},
        {"two records of the second chunk swapped", 0, true, DmErr::kChunkRead,
         " of archive file 2 comes where record "},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.swapRecords) {
            std::vector<char> bytes = data.Bytes();
            std::string const all(bytes.begin(), bytes.end());
            // Two full records of the large file, one after the other.
            size_t const inData = all.find(hostkit::Noise(300000, 6).substr(100000, 16));
            ASSERT_NE(inData, std::string::npos);
            size_t const at = all.rfind(kTagHeaderMagic, inData);
            ASSERT_NE(at, std::string::npos);
            constexpr size_t length = 65536;
            ASSERT_EQ(all.compare(at + length, 7, kTagHeaderMagic), 0);
            std::swap_ranges(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length),
                             bytes.begin() + static_cast<long>(at + length));
            ASSERT_NO_FATAL_FAILURE(RewriteTapeFile(kBarcode, data, bytes));
        }
        ASSERT_NO_FATAL_FAILURE(Reload());
        if (c.mediumErrorAt != 0) ZqTapeLab::MediaErrorAt(kLabDrive, c.mediumErrorAt);
        dmhost::HostError error;
        EXPECT_NE(RestoreByFileMarks(Dir("out" + std::to_string(++n)), error), 0);
        ZqTapeLab::MediaErrorAt(kLabDrive, std::nullopt);
        EXPECT_EQ(error.code, c.code) << error.text;
        EXPECT_NE(error.text.find(c.text), std::string::npos) << error.text;
        if (c.swapRecords) {
            EXPECT_NE(error.text.find(" belongs: chunk 1 of archive file 2 (" + tapeFile1 + ")"), std::string::npos)
                << error.text;
        }
        EXPECT_EQ(error.text.find("archive file 0"), std::string::npos) << error.text;
        EXPECT_EQ(error.text.find("Chunk Id = 0"), std::string::npos) << error.text;
        EXPECT_EQ(error.text.find("VolId= 0"), std::string::npos) << error.text;
    }
    // The user's line: the swap is on the cartridge still.
    ASSERT_NO_FATAL_FAILURE(Reload());
    auto const [status, out] =
        RunDmhost(std::string("dr restore --by-file-marks --tape ") + kLabDrive + " --to " + Dir("line").string());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("dmhost: error " + std::to_string(DmErr::kChunkRead) + ": Record "), std::string::npos) << out;
    EXPECT_NE(out.find(" belongs: chunk 1 of archive file 2 (" + tapeFile1 + ") ("), std::string::npos) << out;
}

// A tape file lost from the cartridge is named as left out, never passed over: a chunk whose
// chunk map is there but none of its records, and a last file whose chunk map is gone, whose
// end the cartridge then does not show. The other backup comes back whole.
TEST_F(DmHostDrFmTest, ALostTapeFileIsNamedAsLeftOut) {
    struct Case {
        char const* name;
        size_t lost;  // the tape file lost, after the first chunk's
        std::string note;
    } const cases[] = {
        {"the first chunk", 0, "archive file 1: a chunk map on the cartridge names a chunk of it, but no record of it was found"},
        {"the first chunk's chunk map", 1,
         "/a/large.bin: archive file 1 is not shown to end on this cartridge: no chunk map of it there was read"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const barcode = "L" + std::to_string(++n);
        AddCartridge(barcode);
        fs::path const first = Source("first" + barcode, 1, 100000);
        fs::path const second = Source("second" + barcode, 5, 300000);
        ASSERT_EQ(BackUpToTape(first, 4, barcode), 1);
        ASSERT_EQ(BackUpToTape(second, 4, barcode), 2);
        tapetest::Cartridge const tape = tapetest::ReadCartridge(barcode);
        std::vector<size_t> const chunks = ChunkFiles(tape);
        ASSERT_EQ(chunks.size(), 2u);
        auto const& lost = tape.files[chunks[0] + c.lost];
        ASSERT_TRUE(lost.markAfter);
        // Its blocks and its file mark.
        ASSERT_NO_FATAL_FAILURE(ReplaceRecords(barcode, lost.blocks.front().record, lost.blocks.back().record + 2));
        ASSERT_NO_FATAL_FAILURE(Reload(barcode));

        dmhost::DrRestoreOptions o;
        o.byFileMarks = true;
        o.tapeDrive = kLabDrive;
        o.to = Dir("out" + barcode).string();
        std::string shown;
        o.show = [&shown](std::string const& text, int) { shown += text + "\n"; };
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        ASSERT_EQ(dmhost::DrRestore(o, summary, error), 0) << error.text;
        ASSERT_EQ(summary.unreadable.size(), 1u);
        EXPECT_NE(summary.unreadable[0].find(c.note), std::string::npos) << summary.unreadable[0];
        // Named once, among what was left out, not also among the messages shown.
        EXPECT_EQ(shown.find(c.note), std::string::npos) << shown;
        EXPECT_EQ(Tree(Dir("out" + barcode) / second.filename()), Tree(second));
    }
}

// As a user runs it: the program restores the cartridge in the drive by file marks.
TEST_F(DmHostDrFmTest, TheProgramRestoresByFileMarks) {
    fs::path const src = Source("tree", 20, 40000);
    auto const [bstatus, bout] =
        RunDmhost(std::string("backup --tape ") + kLabDrive + " --barcode " + kBarcode + " --block-kb 32 " + src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    ASSERT_NO_FATAL_FAILURE(Reload());
    auto const [status, out] =
        RunDmhost(std::string("dr restore --by-file-marks --tape ") + kLabDrive + " --to " + Dir("out").string());
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(Tree(Dir("out") / "tree"), Tree(src));
    EXPECT_FALSE(fs::exists(centraldb::DatabasePath()));
}

}  // namespace
