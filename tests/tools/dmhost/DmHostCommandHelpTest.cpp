// dmhost's help and usage per command: each command's --help shows its own synopsis, what it
// does and its options with their defaults; a usage error shows its line and that command's
// usage only, and a limit refused is named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DataMover2/DataMoverParams.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::Ran;
using dmhosttest::WriteFile;

// The commands as typed after "dmhost", each with the first line of its synopsis.
struct Named {
    std::vector<std::string> command;
    std::string synopsis;
};
std::vector<Named> const kCommands = {
    {{"backup"}, "dmhost backup --volume DIR"},
    {{"restore"}, "dmhost restore --archive-file ID --to DIR"},
    {{"verify"}, "dmhost verify --archive-file ID"},
    {{"list"}, "dmhost list\n"},
    {{"rebuild-ddb"}, "dmhost rebuild-ddb --volume DIR"},
    {{"dr", "catalog"}, "dmhost dr catalog (--tape DRIVE"},
    {{"dr", "list"}, "dmhost dr list --db DIR"},
    {{"dr", "export"}, "dmhost dr export --db DIR"},
    {{"dr", "restore"}, "dmhost dr restore --db DIR"},
};

class DmHostCommandHelpTest : public ZqTestEnv {
protected:
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    Ran Dmhost(std::vector<std::string> const& args) const { return dmhosttest::RunDmhostApart(Dir("."), args); }

    // How many of the commands' synopses the text shows.
    static size_t Synopses(std::string const& text) {
        size_t n = 0;
        for (auto const& c : kCommands) n += text.find(c.synopsis) != std::string::npos;
        return n;
    }
};

TEST_F(DmHostCommandHelpTest, EachCommandsHelpIsItsOwn) {
    for (auto const& c : kCommands) {
        std::vector<std::string> args = c.command;
        args.push_back("--help");
        SCOPED_TRACE(c.synopsis);
        Ran const r = Dmhost(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: " + c.synopsis, 0), 0u) << r.out;
        EXPECT_EQ(Synopses(r.out), 1u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // The whole usage, where no one command is named.
    Ran const r = Dmhost({"dr", "help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Synopses(r.out), kCommands.size()) << r.out;
}

// The backup's help names its defaults from the constants that set them.
TEST_F(DmHostCommandHelpTest, TheBackupsHelpNamesItsDefaults) {
    Ran const r = Dmhost({"backup", "--help"});
    ASSERT_EQ(r.status, 0);
    for (std::string const& said :
         {std::string("--block-kb N          block size in KB, 2 to 4096 (default 64)"),
          "--chunk-mb N          a chunk closes every N MB, 1 to 1048576 (default " +
              std::to_string(kDiskChunkSizeMB),
          "holding " + dmhost::DefaultCartridgeSize() + " (its file in the lab grows as",
          std::string("a link named as SOURCE is followed")})
        EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
}

// A usage error: its line, then the usage of its command alone (the whole usage where no
// command is named); nothing is made.
TEST_F(DmHostCommandHelpTest, AUsageErrorShowsItsCommandsUsageOnly) {
    WriteFile(Dir("data/f"), "f");
    std::string const volume = Dir("volume").string(), data = Dir("data").string();
    struct Case {
        std::vector<std::string> args;
        std::string line, synopsis;
    } const cases[] = {
        {{"restore", "--archive-file", "x", "--to", Dir("out").string()}, "--archive-file takes a positive number",
         "dmhost restore --archive-file ID"},
        {{"backup", "--volume", volume, "--chunk-mb", "1048577", data}, "--chunk-mb takes 1 to 1048576",
         "dmhost backup --volume DIR"},
        {{"backup", "--tape", "lab0", "--barcode", "T1", "--dedup", data},
         "--dedup goes with --volume: a dedup store is a disk volume", "dmhost backup --volume DIR"},
        {{"dr", "list"}, "dr list needs --db", "dmhost dr list --db DIR"},
        {{"list", "x"}, "list takes no arguments", "dmhost list\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        Ran const r = Dmhost(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("dmhost: " + c.line + "\nusage: " + c.synopsis, 0), 0u) << r.err;
        EXPECT_EQ(Synopses(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(" --help tells its options.\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Dir("volume")));
        EXPECT_FALSE(fs::exists(Dir("tapelab")));
    }
    Ran const unknown = Dmhost({"bogus"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err.rfind("dmhost: unknown command bogus\nusage: dmhost backup", 0), 0u) << unknown.err;
    EXPECT_EQ(Synopses(unknown.err), kCommands.size());

    // The largest chunk size backs up.
    Ran const largest = Dmhost({"backup", "--volume", volume, "--chunk-mb", "1048576", data});
    EXPECT_EQ(largest.status, 0) << largest.err;
}

}  // namespace
