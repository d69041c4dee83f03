// dmhost onto lab tape, end to end: backup --tape then restore give the tree back, also when
// the backup spans a second cartridge or the lab is named from the working folder; a medium error in one archive file's chunk fails that
// archive file alone, with the medium error and no file that looks complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"
#include "hostkit/TapeCartridge.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;

constexpr char kTapeDrive[] = "lab0";

std::map<std::string, std::string> TapeTextTree(fs::path const& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto const& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path().lexically_relative(root).generic_string()] = zqtest::FileText(e.path());
    return out;
}

using dmhosttest::ArchiveFileOf;

// The line of the list that shows the archive file.
std::string ListLine(std::string const& list, int afId) {
    std::string const start = std::to_string(afId) + " ";
    for (size_t at = 0; at < list.size();) {
        size_t const end = std::min(list.find('\n', at), list.size());
        std::string const line = list.substr(at, end - at);
        if (line.rfind(start, 0) == 0) return line;
        at = end + 1;
    }
    return {};
}

class DmHostTapeTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ::unsetenv("ZQ_TAPE_LAB");
    }
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    // backup --tape onto the barcodes: the archive file, 0 when the backup failed.
    int BackUp(fs::path const& source, std::string const& barcodes, std::string const& extra = "") {
        auto const [status, out] = RunDmhost("backup --tape " + std::string(kTapeDrive) + " --barcode " + barcodes +
                                             " --block-kb 32 " + extra + " " + source.string());
        EXPECT_EQ(status, 0) << out;
        return status == 0 ? ArchiveFileOf(out) : 0;
    }
};

TEST_F(DmHostTapeTest, BackupThenRestoreGiveTheTreeBackAlsoAcrossTwoCartridges) {
    struct Case {
        char const* name;
        std::string barcodes;
        uint64_t capacity;  // 0: the cartridges the media manager adds
        std::vector<std::string> onCartridges;
    } const cases[] = {
        {"one cartridge", "T1", 0, {"T1"}},
        {"spanning a second cartridge", "S1,S2", 3u << 20, {"S1", "S2"}},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        if (c.capacity != 0)
            for (auto const& b : c.onCartridges) {
                ZqTapeCartridgeConfig cartridge;
                cartridge.barcode = b;
                cartridge.mediaType = hostkit::kLabTapeMediaType;
                cartridge.capacity = c.capacity;
                cartridge.earlyWarning = 512u << 10;
                ZqTapeLab::AddCartridge(cartridge);
            }
        fs::path const src = Dir("data" + std::to_string(n));
        WriteFile(src / "small.txt", "small");
        WriteFile(src / "empty", "");
        WriteFile(src / "a/b/mid.bin", hostkit::Noise(300000, 1));
        WriteFile(src / "a/large.bin", hostkit::Noise(4u << 20, 2));  // more than a 3 MB cartridge
        int const af = BackUp(src, c.barcodes, "--chunk-mb 1");
        ASSERT_GT(af, 0);

        auto const [lstatus, list] = RunDmhost("list");
        ASSERT_EQ(lstatus, 0) << list;
        std::string const line = ListLine(list, af);
        for (auto const& b : c.onCartridges) EXPECT_NE(line.find(":" + b), std::string::npos) << list;

        auto const [vstatus, vout] = RunDmhost("verify --archive-file " + std::to_string(af));
        EXPECT_EQ(vstatus, 0) << vout;
        fs::path const out = Dir("out" + std::to_string(n));
        auto const [rstatus, rout] = RunDmhost("restore --archive-file " + std::to_string(af) + " --to " + out.string());
        ASSERT_EQ(rstatus, 0) << rout;
        EXPECT_EQ(TapeTextTree(out / src.filename()), TapeTextTree(src));
    }
}

// A relative ZQ_TAPE_LAB names a folder of the working folder for both tools: the lab zqtapelab
// makes there is the one the backup writes, its drive recorded by its whole name, and a restore
// from another working folder naming the lab whole reads it back. A record that names the drive
// relative to the platform home, as an older build wrote it, still names that drive.
TEST_F(DmHostTapeTest, ARelativeTapeLabIsTheWorkingFoldersForBothTools) {
    fs::create_directories(Dir("w"));
    fs::create_directories(Dir("elsewhere"));
    fs::path const src = Dir("data");
    WriteFile(src / "f.bin", hostkit::Noise(300000, 1));
    std::string const inW = "cd " + Dir("w").string() + " && ZQ_TAPE_LAB=lab ";
    auto [status, out] = dmhosttest::RunCommand(inW + ZQTAPELAB_BINARY " add-drive drive0 dev0");
    ASSERT_EQ(status, 0) << out;
    std::tie(status, out) = dmhosttest::RunCommand(inW + ZQTAPELAB_BINARY " add-cartridge R1");
    ASSERT_EQ(status, 0) << out;
    std::string const backup = inW + DMHOST_BINARY " backup --tape drive0 --barcode R1 " + src.string();
    std::tie(status, out) = dmhosttest::RunCommand(backup);
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(fs::exists(Dir("lab")));
    std::string const drive = (Dir("w") / "lab" / "drives" / "drive0").string();
    auto const recorded = ZQMMGroups::Volume(1);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->mountPath, drive);

    struct Case {
        char const* in;
        std::string lab;
    } const cases[] = {{"elsewhere", (Dir("w") / "lab").string()}, {"w", "lab"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        fs::path const to = Dir(std::string("out-") + c.in);
        std::tie(status, out) = dmhosttest::RunCommand("cd " + Dir(c.in).string() + " && ZQ_TAPE_LAB=" + c.lab + " " +
                                                       DMHOST_BINARY " restore --archive-file 1 --to " + to.string());
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(TapeTextTree(to / "data"), TapeTextTree(src));
    }

    {
        centraldb::Connection db;
        ASSERT_FALSE(db.Exec("UPDATE mm_volume SET mount_path = ? WHERE volume_id = 1", {std::string("w/lab/drives/drive0")})
                         .IsError());
    }
    std::tie(status, out) = dmhosttest::RunCommand(backup);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(ArchiveFileOf(out), 2) << out;
}

// Three archive files on one cartridge; a medium error at a block in the middle of the
// second one's data file: the other two come back whole, the second fails with the medium
// error, and every file the failed restore leaves under its own name is whole.
TEST_F(DmHostTapeTest, AMediumErrorFailsOnlyTheArchiveFileItHits) {
    std::vector<fs::path> sources;
    std::vector<int> afs;
    for (int i = 0; i < 3; ++i) {
        fs::path const src = Dir("src" + std::to_string(i));
        WriteFile(src / "first.txt", "first " + std::to_string(i));
        WriteFile(src / "body.bin", hostkit::Noise(400000, 10 + static_cast<uint64_t>(i)));
        sources.push_back(src);
        afs.push_back(BackUp(src, "M1"));
        ASSERT_GT(afs.back(), 0);
    }
    // The data file that holds the second archive file's body, found by its bytes.
    tapetest::Cartridge const tape = tapetest::ReadCartridge("M1");
    ASSERT_TRUE(tape.found);
    std::string const probe = hostkit::Noise(400000, 11).substr(200000, 16);
    uint64_t const damaged = tapetest::MiddleRecordOfFileHolding(tape, probe);
    ASSERT_NE(damaged, 0u);
    ZqTapeLab::MediaErrorAt(kTapeDrive, damaged);

    for (size_t i = 0; i < afs.size(); ++i) {
        SCOPED_TRACE(i);
        fs::path const out = Dir("out" + std::to_string(i));
        auto const [status, text] =
            RunDmhost("restore --archive-file " + std::to_string(afs[i]) + " --to " + out.string());
        fs::path const restored = out / sources[i].filename();
        if (i != 1) {
            EXPECT_EQ(status, 0) << text;
            EXPECT_EQ(TapeTextTree(restored), TapeTextTree(sources[i]));
            continue;
        }
        EXPECT_EQ(status, 1) << text;
        EXPECT_NE(text.find("error " + std::to_string(MMErr::kTapeMediumError) + ":"), std::string::npos) << text;
        // The drive's own words, which the log holds too.
        EXPECT_NE(text.find("read error at record " + std::to_string(damaged)), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(restored / "body.bin"));
        auto const whole = TapeTextTree(sources[i]);
        for (auto const& [name, bytes] : TapeTextTree(restored)) {
            auto const it = whole.find(name);
            EXPECT_TRUE(it != whole.end() && it->second == bytes) << name;
        }
    }
}

// A cartridge that refuses writes fails the backup with the medium's own cause on the line, not
// a pointer to the log.
TEST_F(DmHostTapeTest, AWriteProtectedCartridgeIsNamedOnTheLine) {
    fs::path const src = Dir("data");
    WriteFile(src / "small.txt", "small");
    ASSERT_GT(BackUp(src, "W1"), 0);
    ZqTapeLab::SetWriteProtect("W1", true);
    auto const [status, text] = RunDmhost("backup --tape " + std::string(kTapeDrive) + " --barcode W1 " + src.string());
    ZqTapeLab::SetWriteProtect("W1", false);
    EXPECT_EQ(status, 1) << text;
    EXPECT_NE(text.find("error " + std::to_string(MMErr::kWriteProtected) + ":"), std::string::npos) << text;
    EXPECT_NE(text.find("The media is write protected"), std::string::npos) << text;
    EXPECT_EQ(text.find("says more"), std::string::npos) << text;

    // A blank one cannot take its label: the line says why.
    ZqTapeCartridgeConfig blank;
    blank.barcode = "W2";
    blank.mediaType = hostkit::kLabTapeMediaType;
    ZqTapeLab::AddCartridge(blank);
    ZqTapeLab::SetWriteProtect("W2", true);
    auto const [blankStatus, blankText] =
        RunDmhost("backup --tape " + std::string(kTapeDrive) + " --barcode W2 " + src.string());
    EXPECT_EQ(blankStatus, 1) << blankText;
    EXPECT_NE(blankText.find("Cannot label W2 in lab0: the cartridge is write-protected (sense "), std::string::npos)
        << blankText;
}

}  // namespace
