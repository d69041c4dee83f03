// dmhost dr restore --by-file-marks: a tape backup comes back byte for byte without a catalogue,
// chunk by chunk as the cartridge holds them; a medium error inside a chunk still fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "common/DmErrorCodes.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/CentralServerDb.h"
#include "tests/host/TapeCartridge.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostDr.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;

constexpr char kDrive[] = "lab0";
constexpr char kBarcode[] = "F1";

// Each file's size and digest by its path: a difference shows without pages of bytes.
std::map<std::string, std::string> Tree(fs::path const& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto const& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::string const bytes = zqtest::FileText(e.path());
            out[e.path().lexically_relative(root).generic_string()] =
                std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
        }
    return out;
}

class DmHostDrFmTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ::unsetenv("ZQ_TAPE_LAB");
        ZQScsiTapeDrive::m_giFlag = 0;
        ZqTapeCartridgeConfig c;
        c.barcode = kBarcode;
        c.mediaType = hostkit::kLabTapeMediaType;
        c.capacity = 4u << 20;
        ZqTapeLab::AddCartridge(c);
    }
    void TearDown() override {
        ZQScsiTapeDrive::m_giFlag = 0;
        ZqTestEnv::TearDown();
    }
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    fs::path Source(std::string const& name, uint64_t seed, size_t large) const {
        fs::path const src = Dir(name);
        WriteFile(src / "small.txt", "small " + name);
        WriteFile(src / "empty", "");
        WriteFile(src / "a/b/mid.bin", hostkit::Noise(70000, seed));
        WriteFile(src / "a/large.bin", hostkit::Noise(large, seed + 1));
        return src;
    }

    static int BackUpToTape(fs::path const& src, int chunkMB) {
        dmhost::BackupOptions o;
        o.tapeDrive = kDrive;
        o.barcodes = {kBarcode};
        o.blockKB = 32;
        o.chunkMB = chunkMB;
        o.sources = {src.string()};
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        EXPECT_EQ(dmhost::Backup(o, summary, error), 0) << error.text;
        return summary.afId;
    }

    // The cartridge back in the drive, rewound, with the central database gone.
    static void Reload() {
        fs::remove(centraldb::DatabasePath());
        ZqTapeLab::Eject(kDrive);
        ZqTapeLab::Insert(kDrive, kBarcode);
        std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(
            hostkit::kLabTapeMediaType, ZqTapeLab::DriveFolder(kDrive), 1, 0, "", "", "", -1));
        ASSERT_TRUE(d && d->isValid());
        d->load();
        ASSERT_EQ(d->load(), 0);
    }

    int RestoreByFileMarks(fs::path const& to, dmhost::HostError& error) const {
        dmhost::DrRestoreOptions o;
        o.byFileMarks = true;
        o.tapeDrive = kDrive;
        o.to = to.string();
        dmhost::StreamSummary summary;
        return dmhost::DrRestore(o, summary, error);
    }
};

}  // namespace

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
    uint64_t damaged = 0;
    for (auto const& f : tape.files) {
        std::vector<char> const bytes = f.Bytes();
        if (std::string(bytes.begin(), bytes.end()).find(probe) == std::string::npos) continue;
        ASSERT_GE(f.blocks.size(), 3u);
        damaged = f.blocks[f.blocks.size() / 2].record;
    }
    ASSERT_NE(damaged, 0u);
    ASSERT_NO_FATAL_FAILURE(Reload());
    ZqTapeLab::MediaErrorAt(kDrive, damaged);

    dmhost::HostError error;
    EXPECT_NE(RestoreByFileMarks(Dir("out"), error), 0);
    EXPECT_EQ(error.code, DmErr::kChunkRead) << error.text;
    EXPECT_FALSE(fs::exists(Dir("out") / "src" / "body.bin"));
}

// As a user runs it: the program restores the cartridge in the drive by file marks.
TEST_F(DmHostDrFmTest, TheProgramRestoresByFileMarks) {
    fs::path const src = Source("tree", 20, 40000);
    auto const [bstatus, bout] =
        RunDmhost(std::string("backup --tape ") + kDrive + " --barcode " + kBarcode + " --block-kb 32 " + src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    ASSERT_NO_FATAL_FAILURE(Reload());
    auto const [status, out] =
        RunDmhost(std::string("dr restore --by-file-marks --tape ") + kDrive + " --to " + Dir("out").string());
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(Tree(Dir("out") / "tree"), Tree(src));
    EXPECT_FALSE(fs::exists(centraldb::DatabasePath()));
}
