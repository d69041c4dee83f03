// dmhost never writes over media another backup owns: a second platform home on the same
// lab cartridge or volume folder is refused with one line and the first home's archive file
// still restores; first backups racing onto one new home share its new volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostkit/Noise.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/support/TestWatchdog.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

using dmhosttest::ArchiveFileOf;

class DmHostOwnershipTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ::unsetenv("ZQ_TAPE_LAB");
    }
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    fs::path Source(std::string const& name, uint64_t seed, size_t large) const {
        fs::path const src = Dir(name);
        WriteFile(src / "small.txt", "small " + name);
        WriteFile(src / "a/large.bin", hostkit::Noise(large, seed));
        return src;
    }

    // A second platform home on this test's tape lab.
    std::string OtherHome() const {
        return "ZQ_PLATFORM_HOME='" + Dir("homeB").string() + "' ZQ_TAPE_LAB='" + Dir("tapelab").string() + "'";
    }

    // backup in this process, in this test's platform home: the archive file.
    static int BackUp(dmhost::BackupOptions o, fs::path const& src) {
        o.blockKB = 32;
        o.chunkMB = 1;
        o.sources = {src.string()};
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        EXPECT_EQ(dmhost::Backup(o, summary, error), 0) << error.text;
        return summary.afId;
    }

    // The archive file restores whole (and verifies, when asked).
    void ExpectWhole(int af, fs::path const& src, std::string const& to, bool verify = true) {
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        if (verify) {
            EXPECT_EQ(dmhost::Verify(af, summary, error), 0) << error.text;
        }
        ASSERT_EQ(dmhost::Restore(af, Dir(to).string(), summary, error), 0) << error.text;
        EXPECT_EQ(Tree(Dir(to) / src.filename()), Tree(src));
    }
};

// Home A's backup spans two cartridges; a fresh home B on the same lab backing up onto the
// first is refused with one line naming the cartridge, its media id and group, writes
// nothing, and A's archive file still restores.
TEST_F(DmHostOwnershipTest, ASecondHomeNeverWritesOverACartridgeTheFirstLabelled) {
    for (char const* b : {"S1", "S2"}) {
        ZqTapeCartridgeConfig cartridge;
        cartridge.barcode = b;
        cartridge.mediaType = 100;
        cartridge.capacity = 1u << 20;
        cartridge.earlyWarning = 256u << 10;
        ZqTapeLab::AddCartridge(cartridge);
    }
    fs::path const src = Source("data", 1, 1200000);
    dmhost::BackupOptions o;
    o.tapeDrive = "lab0";
    o.barcodes = {"S1", "S2"};
    int const af = BackUp(o, src);
    ASSERT_GT(af, 0);

    fs::path const small = Source("small", 2, 1000);
    auto const [bstatus, bout] =
        RunDmhost("backup --tape lab0 --barcode S1 --block-kb 32 " + small.string(), OtherHome());
    EXPECT_NE(bstatus, 0) << bout;
    EXPECT_NE(bout.find("Cartridge S1 carries a label this media manager did not write (media id 1-"), std::string::npos)
        << bout;
    EXPECT_NE(bout.find(", media group "), std::string::npos) << bout;
    // The line saying the new home was made, and the refusal.
    EXPECT_EQ(std::count(bout.begin(), bout.end(), '\n'), 2) << bout;
    ExpectWhole(af, src, "out");
}

// A second home on the same --volume folder is refused before it writes a byte: the first
// home's label and chunks stay as they were and its archive file verifies and restores.
TEST_F(DmHostOwnershipTest, ASecondHomeNeverWritesIntoAVolumeFolderTheFirstLabelled) {
    fs::path const src = Source("data", 3, 300000);
    std::string const volume = Dir("volume").string();
    dmhost::BackupOptions o;
    o.volume = volume;
    int const af = BackUp(o, src);
    ASSERT_GT(af, 0);
    auto const before = Tree(Dir("volume"));

    fs::path const other = Source("other", 4, 200000);
    auto const [bstatus, bout] = RunDmhost("backup --volume " + volume + " " + other.string(), OtherHome());
    EXPECT_NE(bstatus, 0) << bout;
    EXPECT_NE(bout.find("The volume folder " + volume + "/V_1 carries a label this media manager did not write (media id 1-"),
              std::string::npos)
        << bout;
    // The line saying the new home was made, and the refusal.
    EXPECT_EQ(std::count(bout.begin(), bout.end(), '\n'), 2) << bout;
    EXPECT_EQ(Tree(Dir("volume")), before);
    ExpectWhole(af, src, "out");
}

// A chunk file already in the home's own volume folder under a number the home hands out
// next (another home's chunk, its label gone) fails the backup with one line and keeps its
// bytes; the first archive file still verifies and restores.
TEST_F(DmHostOwnershipTest, AChunkFileOfAnotherBackupInTheVolumeFolderIsNeverWrittenOver) {
    fs::path const src = Source("data", 5, 300000);
    std::string const volume = Dir("volume").string();
    dmhost::BackupOptions o;
    o.volume = volume;
    int const af = BackUp(o, src);
    ASSERT_GT(af, 0);
    fs::path const folder = fs::path(volume) / "V_1";
    long long last = 0;
    for (auto const& e : fs::directory_iterator(folder)) {
        std::string const name = e.path().filename().string();
        if (name.rfind("CHUNK_", 0) == 0) last = std::max(last, std::atoll(name.c_str() + 6));
    }
    ASSERT_GT(last, 0);
    std::vector<fs::path> planted;
    for (long long id = last + 1; id <= last + 5; ++id) {
        planted.push_back(folder / ("CHUNK_" + std::to_string(id)));
        WriteFile(planted.back(), "another home's chunk " + std::to_string(id));
    }
    auto const before = Tree(folder);

    fs::path const other = Source("other", 6, 200000);
    auto const [status, out] = RunDmhost("backup --volume " + volume + " --block-kb 32 " + other.string());
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find(". Backup file already exists on the path " + folder.string()), std::string::npos)
        << out;
    // The archive file's line, written once it was made, and the error's.
    EXPECT_EQ(out.rfind("archive file " + std::to_string(af + 1) + "\n", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    auto const after = Tree(folder);
    for (auto const& p : planted) {
        std::string const name = p.filename().string();
        EXPECT_EQ(after.at(name), before.at(name)) << name;
    }
    ExpectWhole(af, src, "out");
}

// First backups onto one new home at once, plain and deduplicated: each either shares the
// one new volume or fails with one line that is no database text; those that succeed
// restore whole.
TEST_F(DmHostOwnershipTest, FirstBackupsRacingOntoOneNewHomeShareItsVolume) {
    zqtest::Watchdog const watchdog(120);
    struct Case {
        char const* name;
        char const* options;
        int backups;
    } const cases[] = {
        {"plain", "", 4},
        {"dedup", "--dedup", 2},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const volume = Dir(std::string("volume-") + c.name).string();
        std::vector<fs::path> sources;
        for (int i = 0; i < c.backups; ++i, ++n) sources.push_back(Source("src" + std::to_string(n), 10 + n, 300000));
        std::vector<std::pair<int, std::string>> results(sources.size());
        std::vector<std::thread> runs;
        for (size_t i = 0; i < sources.size(); ++i)
            runs.emplace_back([&, i] {
                results[i] = RunDmhost("backup --volume " + volume + " " + c.options + " " + sources[i].string());
            });
        for (auto& t : runs) t.join();
        int done = 0;
        for (size_t i = 0; i < sources.size(); ++i) {
            auto const& [status, out] = results[i];
            EXPECT_EQ(out.find("UNIQUE"), std::string::npos) << out;
            EXPECT_EQ(out.find("constraint"), std::string::npos) << out;
            if (status != 0) {
                EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
                continue;
            }
            ++done;
            ExpectWhole(ArchiveFileOf(out), sources[i], "out-" + std::to_string(n) + "-" + std::to_string(i), false);
        }
        EXPECT_GE(done, 1);
        if (c.options[0] == '\0') {
            EXPECT_EQ(done, c.backups);
        }
        // One volume folder: they shared it.
        int folders = 0;
        for (auto const& e : fs::directory_iterator(volume)) folders += e.path().filename().string().rfind("V_", 0) == 0;
        EXPECT_EQ(folders, 1);
    }
}

}  // namespace
