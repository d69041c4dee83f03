// dmhost and the platform home: the commands that read what backups left open an existing
// home only and say when there is none, making none; a backup says where it made a new one;
// the paths a command is given are named from the working folder, not from the home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/PlatformHome.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;

class DmHostPlatformHomeTest : public ZqTestEnv {
protected:
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }
};

TEST_F(DmHostPlatformHomeTest, ReadingCommandsNeedTheHomeABackupSaysItMadeOne) {
    WriteFile(Dir("data/f"), "f");
    std::string const missing = Dir("nonexist/x").string();
    std::string const named = std::string(kPlatformHomeVariable) + "=" + missing;
    std::string const unset = "env -u " + std::string(kPlatformHomeVariable);
    std::string const refusal = "dmhost: error 1005: No platform home ";
    std::string const why = ": nothing was backed up there (a backup makes it)\n";
    for (std::string const& args : {std::string("list"), "restore --archive-file 1 --to " + Dir("out").string(),
                                   std::string("verify --archive-file 1"), "rebuild-ddb --volume " + Dir("volume").string()}) {
        SCOPED_TRACE(args);
        auto const [status, out] = RunDmhost(args, named);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, refusal + missing + " (" + kPlatformHomeVariable + ")" + why);
        auto const [dstatus, dout] = RunDmhost(args, unset);
        EXPECT_EQ(dstatus, 1);
        EXPECT_EQ(dout, refusal + Dir("zqplatform").string() + why);
        EXPECT_FALSE(fs::exists(Dir("nonexist")));
        EXPECT_FALSE(fs::exists(Dir("zqplatform")));
        EXPECT_FALSE(fs::exists(Dir("out")));
    }
    // The dr commands that read a catalogue make no home where there is none to read: only
    // those that write make one.
    std::string const noCatalogue = "dmhost: error 30026: No catalogue in " + Dir("cat").string() + "\n";
    for (std::string const& args : {"dr list --db " + Dir("cat").string(),
                                   "dr restore --db " + Dir("cat").string() + " --archive-file 1 --to " + Dir("out").string(),
                                   "dr export --db " + Dir("cat").string() + " --to " + Dir("capture").string()}) {
        SCOPED_TRACE(args);
        for (std::string const& env : {named, unset}) {
            auto const [status, out] = RunDmhost(args, env);
            EXPECT_EQ(status, 1);
            EXPECT_EQ(out, noCatalogue);
        }
        EXPECT_FALSE(fs::exists(Dir("nonexist")));
        EXPECT_FALSE(fs::exists(Dir("zqplatform")));
        EXPECT_FALSE(fs::exists(Dir("out")));
        EXPECT_FALSE(fs::exists(Dir("capture")));
        EXPECT_FALSE(fs::exists(Dir("cat")));
    }
    // Those that read a cartridge make no tape lab (nor a home) to find no drive in.
    for (std::string const& args : {"dr restore --by-file-marks --tape lab0 --to " + Dir("out").string(),
                                   "dr catalog --tape lab0 --db " + Dir("cat").string()}) {
        SCOPED_TRACE(args);
        for (auto const& [env, home] : {std::pair(named, missing), std::pair(unset, Dir("zqplatform").string())}) {
            auto const [status, out] = RunDmhost(args, "env -u ZQ_TAPE_LAB " + env);
            EXPECT_EQ(status, 1);
            EXPECT_NE(out.find("The tape lab has no drive lab0: there is no tape lab " + home + "/tapelab\n"),
                      std::string::npos)
                << out;
        }
        EXPECT_FALSE(fs::exists(Dir("nonexist")));
        EXPECT_FALSE(fs::exists(Dir("zqplatform")));
        EXPECT_FALSE(fs::exists(Dir("out")));
        EXPECT_FALSE(fs::exists(Dir("cat")));
    }
    auto const [bstatus, bout] = RunDmhost("backup --volume " + Dir("volume").string() + " " + Dir("data").string(), named);
    EXPECT_EQ(bstatus, 0) << bout;
    EXPECT_NE(bout.find("dmhost: made the platform home " + missing + "\n"), std::string::npos) << bout;
    auto const [again, aout] = RunDmhost("backup --volume " + Dir("volume").string() + " " + Dir("data").string(), named);
    EXPECT_EQ(again, 0) << aout;
    EXPECT_EQ(aout.find("made the platform home"), std::string::npos) << aout;
    auto const [lstatus, lout] = RunDmhost("list", named);
    EXPECT_EQ(lstatus, 0) << lout;
    EXPECT_NE(lout.find("\n2 "), std::string::npos) << lout;
}

// A home elsewhere than the working folder: relative paths still name what is in the working
// folder, for the backup, the restore and the rebuild alike.
TEST_F(DmHostPlatformHomeTest, RelativePathsAreNamedFromTheWorkingFolder) {
    WriteFile(Dir("data/f"), std::string(100000, 'r'));
    std::string const elsewhere = std::string(kPlatformHomeVariable) + "=" + Dir("home2").string();
    auto const [bstatus, bout] = RunDmhost("backup --dedup --volume volume data", elsewhere);
    ASSERT_EQ(bstatus, 0) << bout;
    auto const [rstatus, rout] = RunDmhost("restore --archive-file 1 --to out", elsewhere);
    EXPECT_EQ(rstatus, 0) << rout;
    EXPECT_EQ(dmhosttest::Tree(Dir("out/data")), dmhosttest::Tree(Dir("data")));
    auto const [status, out] = RunDmhost("rebuild-ddb --volume volume", elsewhere);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: equal to the live engine"), std::string::npos) << out;
}

}  // namespace
