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

// The commands as typed after "dmhost", each with the first line of its synopsis and the
// exit statuses its help ends with (blanks for the line breaks).
struct Named {
    std::vector<std::string> command;
    std::string synopsis;
    std::string exits;
};
std::string const kShared = "Exit status: 0 done, 1 failed, 2 usage";
std::string const kStopped = ", 128 and the signal's number when Ctrl-C or SIGTERM stopped it.";
std::vector<Named> const kCommands = {
    {{"backup"}, "dmhost backup --volume DIR",
     kShared +
         ", 3 backed up without what could not be read or named, or without a folder of its volume folder met inside "
         "a SOURCE (each on a line of its own)" +
         kStopped},
    {{"restore"}, "dmhost restore --archive-file ID --to DIR", kShared + kStopped},
    {{"verify"}, "dmhost verify --archive-file ID", kShared + kStopped},
    {{"list"}, "dmhost list\n", kShared + "."},
    {{"rebuild-ddb"}, "dmhost rebuild-ddb --volume DIR",
     kShared +
         "; 1 also when the rebuilt database differs from the live one, or damaged blocks, links or link records "
         "are found (held as damaged)" +
         kStopped},
    {{"dr", "catalog"}, "dmhost dr catalog (--tape DRIVE",
     kShared + ", 3 catalogued without what could not be read, or an archive file cannot be restored whole "
               "(each named)."},
    {{"dr", "list"}, "dmhost dr list --db DIR", kShared + ", 3 an archive file cannot be restored whole (named)."},
    {{"dr", "export"}, "dmhost dr export --db DIR", kShared + "."},
    {{"dr", "restore"}, "dmhost dr restore --db DIR",
     kShared + ", 3 restored without what could not be read (each named)" + kStopped},
};

// The text from its "Exit status:" on, its line breaks as blanks.
std::string ExitStatusOf(std::string const& help) {
    size_t const at = help.find("Exit status:");
    if (at == std::string::npos) return {};
    std::string text = help.substr(at);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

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
        EXPECT_EQ(ExitStatusOf(r.out), c.exits) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // The whole usage, where no one command is named; the dr commands' where dr alone is.
    size_t const drCommands = 4;
    Ran const whole = Dmhost({"help"});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(Synopses(whole.out), kCommands.size()) << whole.out;
    std::string const shared = kShared + "; dmhost COMMAND --help names the others a command has.";
    EXPECT_EQ(ExitStatusOf(whole.out), shared);
    for (std::vector<std::string> const& args :
         {std::vector<std::string>{"dr", "help"}, std::vector<std::string>{"dr", "--help"}}) {
        Ran const r = Dmhost(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: dmhost dr catalog", 0), 0u) << r.out;
        EXPECT_EQ(Synopses(r.out), drCommands) << r.out;
        EXPECT_EQ(ExitStatusOf(r.out), shared);
    }
    Ran const dr = Dmhost({"dr"});
    EXPECT_EQ(dr.status, 2);
    EXPECT_EQ(dr.err.rfind("dmhost: dr needs catalog, list, export or restore\nusage: dmhost dr catalog", 0), 0u)
        << dr.err;
    EXPECT_EQ(Synopses(dr.err), drCommands) << dr.err;
}

// The dr commands' help names each of their options, and the catalogue job's default.
TEST_F(DmHostCommandHelpTest, TheDrCommandsHelpNamesEachOption) {
    struct Case {
        char const* command;
        std::vector<std::string> said;
    } const cases[] = {
        {"catalog",
         {"  --tape DRIVE  ", "  --volume FOLDER  ", "  --mount-path MP  ", "  --media-id N  ", "  --db DIR  ",
          "  --job ID              the catalogue job's number (default 0)", "  --start-fm N, --end-fm N  "}},
        {"restore",
         {"  --db DIR  ", "  --archive-file ID  ", "  --name NAME  ", "  --to DIR  ", "  --tape DRIVE  ", "  --ask  ",
          "  --by-file-marks  ", "  --pass-phrase-file F  "}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        Ran const r = Dmhost({"dr", c.command, "--help"});
        ASSERT_EQ(r.status, 0);
        for (auto const& said : c.said) EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
    }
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
