// dmhost's command line as a new user meets it: help where it is asked for, a flag without
// its value named, a block size no volume label fits refused before anything is made, and
// names shown on one line whatever bytes they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/PlatformHome.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::Ran;
using dmhosttest::WriteFile;

class DmHostCommandLineTest : public ZqTestEnv {
protected:
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    Ran Dmhost(std::vector<std::string> const& args) const { return dmhosttest::RunDmhostApart(Dir("."), args); }

    bool AnythingMade() const {
        std::vector<ArchiveFileListing> all;
        dmhost::HostError error;
        return fs::exists(Dir("volume")) || (dmhost::List(all, error) == 0 && !all.empty());
    }
};

// Without ZQ_PLATFORM_HOME the home is zqplatform in the folder dmhost starts in, for the
// stand-ins and the tape lab alike, as zqtapelab finds it there.
TEST_F(DmHostCommandLineTest, TheDefaultHomeIsZqplatformInTheStartingFolder) {
    WriteFile(Dir("data/f"), "f");
    std::string const unset = "env -u " + std::string(kPlatformHomeVariable);
    auto const [bstatus, bout] = dmhosttest::RunDmhost(
        "backup --tape lab0 --barcode T1 --block-kb 32 " + Dir("data").string(), unset);
    EXPECT_EQ(bstatus, 0) << bout;
    auto const [lstatus, lout] = dmhosttest::RunDmhost("list", unset);
    EXPECT_EQ(lstatus, 0) << lout;
    EXPECT_NE(lout.find("1:T1"), std::string::npos) << lout;
    EXPECT_TRUE(fs::exists(Dir("zqplatform/CentralServer.db")));
    EXPECT_TRUE(fs::exists(Dir("zqplatform/tapelab/drives/lab0/T1.zqtape")));
    EXPECT_FALSE(fs::exists(Dir("zqplatform/zqplatform")));
}

// The whole usage where no command is named, else the command's own.
TEST_F(DmHostCommandLineTest, HelpGoesToStandardOutputWithExitZero) {
    struct Case {
        std::vector<std::string> args;
        std::string head;
    } const cases[] = {
        {{"help"}, "usage: dmhost backup --volume DIR"},
        {{"--help"}, "usage: dmhost backup --volume DIR"},
        {{"dr", "help"}, "usage: dmhost dr catalog (--tape DRIVE"},
        {{"restore", "--archive-file", "3", "-h"}, "usage: dmhost restore --archive-file ID"},
        {{"dr", "restore", "--help"}, "usage: dmhost dr restore --db DIR"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.back());
        Ran const r = Dmhost(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.head, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(DmHostCommandLineTest, AFlagWithoutItsValueIsNamed) {
    struct Case {
        std::vector<std::string> args;
        std::string flag;
    } const cases[] = {
        {{"backup", "--volume"}, "--volume"},
        {{"backup", "--volume", "--dedup", "src"}, "--volume"},
        {{"restore", "--archive-file", "1", "--to"}, "--to"},
        {{"dr", "catalog", "--volume", "v", "--db"}, "--db"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.flag);
        Ran const r = Dmhost(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("dmhost: " + c.flag + " needs a value\nusage: ", 0), 0u) << r.err;
    }
}

// A volume label is written in one block: a smaller block is refused before a volume, an
// archive file or a folder is made; the smallest that holds it backs up and restores.
TEST_F(DmHostCommandLineTest, ABlockSizeNoLabelFitsIsRefusedUpFront) {
    WriteFile(Dir("data/f.bin"), std::string(100000, 'x'));
    for (std::string const kb : {"1", "4097"}) {
        SCOPED_TRACE(kb);
        Ran const r = Dmhost({"backup", "--volume", Dir("volume").string(), "--block-kb", kb, Dir("data").string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("dmhost: --block-kb takes 2 to 4096: a volume label needs 2 KB\n", 0), 0u) << r.err;
        EXPECT_FALSE(AnythingMade());
    }
    dmhost::BackupOptions o;
    o.volume = Dir("volume").string();
    o.sources = {Dir("data").string()};
    o.blockKB = dmhost::kMinBlockKB - 1;
    dmhost::StreamSummary s;
    dmhost::HostError error;
    EXPECT_NE(dmhost::Backup(o, s, error), 0);
    EXPECT_EQ(error.code, MMErr::kBadParameter) << error.text;
    EXPECT_FALSE(AnythingMade());

    o.blockKB = dmhost::kMinBlockKB;
    ASSERT_EQ(dmhost::Backup(o, s, error), 0) << error.text;
    ASSERT_EQ(dmhost::Restore(s.afId, Dir("out").string(), s, error), 0) << error.text;
    EXPECT_EQ(dmhosttest::Tree(Dir("out/data")), dmhosttest::Tree(Dir("data")));
}

// An option given twice, or one its command line does not go with, is refused before a volume,
// an archive file or a restore folder is made.
TEST_F(DmHostCommandLineTest, AnOptionGivenTwiceOrOutOfPlaceIsRefusedUpFront) {
    WriteFile(Dir("data/f.bin"), "f");
    std::string const volume = Dir("volume").string(), data = Dir("data").string(), out = Dir("out").string();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } const cases[] = {
        {{"backup", "--volume", volume, "--volume", Dir("volume2").string(), data}, "--volume is given twice"},
        {{"backup", "--volume", volume, "--no-crc", "--no-crc", data}, "--no-crc is given twice"},
        {{"backup", "--volume", volume, "--crc", data},
         "--crc goes with --tape: a disk volume has a CRC on every record unless --no-crc"},
        {{"backup", "--tape", "lab0", "--barcode", "T1", "--crc", "--no-crc", data}, "--crc or --no-crc, not both"},
        {{"restore", "--archive-file", "1", "--to", out, "--to", Dir("out2").string()}, "--to is given twice"},
        {{"dr", "restore", "--db", Dir("cat").string(), "--archive-file", "1", "--archive-file", "2", "--to", out},
         "--archive-file is given twice"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        Ran const r = Dmhost(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("dmhost: " + c.line + "\nusage: ", 0), 0u) << r.err;
        EXPECT_FALSE(AnythingMade());
        for (char const* made : {"volume2", "out", "out2", "cat"}) EXPECT_FALSE(fs::exists(Dir(made))) << made;
    }
}

// A pass-phrase file that is a folder, and a mount path that holds no volumes, are refused
// with their cause on the line.
TEST_F(DmHostCommandLineTest, AFolderInPlaceOfAFileOrAMountPathSaysWhy) {
    fs::create_directories(Dir("phrases"));
    fs::create_directories(Dir("mp"));
    std::string const cat = Dir("cat").string();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } const cases[] = {
        {{"dr", "restore", "--db", cat, "--archive-file", "1", "--to", Dir("out").string(), "--pass-phrase-file",
          Dir("phrases").string()},
         "error " + std::to_string(MMErr::kBadParameter) + ": " + Dir("phrases").string() +
             " is a folder, not a file of pass phrases"},
        {{"dr", "catalog", "--mount-path", Dir("mp").string(), "--media-id", "1", "--db", cat},
         "error 64008: Cataloguing the volumes of " + Dir("mp").string() + " failed (it holds no ZQ_MAGNETIC folder)"},
        {{"dr", "catalog", "--mount-path", Dir("gone").string(), "--media-id", "1", "--db", cat},
         "error 64008: Cataloguing the volumes of " + Dir("gone").string() + " failed (no such folder)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        Ran const r = Dmhost(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dmhost: " + c.line + "\n");
        EXPECT_FALSE(fs::exists(Dir("out")));
    }
}

TEST_F(DmHostCommandLineTest, PrintableEscapesControlCharacters) {
    struct Case {
        std::string text, shown;
    } const cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\nb", "a\\nb"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (auto const& c : cases) EXPECT_EQ(dmhost::Printable(c.text), c.shown) << c.shown;
}

// A name holding a newline cannot forge a line of its own.
TEST_F(DmHostCommandLineTest, ANameWithANewlineStaysOnItsLine) {
    std::string const forged = "x\ndmhost: error 0: forged";
    WriteFile(Dir("p") / forged / "f", "p");
    WriteFile(Dir("q") / forged / "f", "q");
    struct Case {
        std::vector<std::string> sources;
    } const cases[] = {
        {{(Dir("p") / forged).string(), (Dir("q") / forged).string()}},
        {{(Dir("gone") / forged).string()}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sources.size());
        std::vector<std::string> args = {"backup", "--volume", Dir("volume").string()};
        args.insert(args.end(), c.sources.begin(), c.sources.end());
        Ran const r = Dmhost(args);
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("x\\ndmhost: error 0: forged"), std::string::npos) << r.err;
    }
}

}  // namespace
