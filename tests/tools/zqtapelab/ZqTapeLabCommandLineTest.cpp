// zqtapelab's command line as a new user meets it: help where it is asked for, on standard
// output with exit status 0; a wrong command line gets the usage on standard error.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

class ZqTapeLabCommandLineTest : public ZqTestEnv {
protected:
    struct Ran {
        int status = -1;
        std::string out, err;
    };
    Ran Run(std::string const& args) const {
        std::string const errFile = PathIn("zqtapelab.err");
        std::string const command = std::string(ZQTAPELAB_BINARY) + " " + args + " 2>" + errFile;
        Ran r;
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) return r;
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
        int const status = ::pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
        r.err = zqtest::FileText(errFile);
        return r;
    }
};

constexpr char kUsageHead[] = "usage: zqtapelab COMMAND ARGUMENTS\n";

TEST_F(ZqTapeLabCommandLineTest, HelpGoesToStandardOutputWithExitZero) {
    for (char const* args : {"help", "--help", "-h", "insert lab0 --help", "add-cartridge -h"}) {
        SCOPED_TRACE(args);
        Ran const r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(kUsageHead, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(PathIn("tapelab")));
}

TEST_F(ZqTapeLabCommandLineTest, AWrongCommandLineGetsTheUsageOnStandardError) {
    for (char const* args : {"", "frobnicate", "insert lab0"}) {
        SCOPED_TRACE(args);
        Ran const r = Run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(kUsageHead), std::string::npos) << r.err;
    }
}

// list names each drive with the cartridge it holds, or none, and then the shelf; a lab that
// is not there is said to be none, and list makes nothing.
TEST_F(ZqTapeLabCommandLineTest, ListShowsTheCartridgeEachDriveHolds) {
    ::setenv("ZQ_TAPE_LAB", PathIn("lab").c_str(), 1);
    Ran const none = Run("list");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "zqtapelab: no tape lab " + PathIn("lab") + ": add-drive or add-cartridge makes it\n");
    EXPECT_FALSE(std::filesystem::exists(PathIn("lab")));
    for (char const* args : {"add-drive lab0 /dev/nst0", "add-drive lab1 /dev/nst1", "add-cartridge T1",
                             "add-cartridge T2", "insert lab0 T1"})
        ASSERT_EQ(Run(args).status, 0) << args;
    Ran const r = Run("list");
    ::unsetenv("ZQ_TAPE_LAB");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lab: " + PathIn("lab") + "\ndrive lab0 holds T1\ndrive lab1 holds no cartridge\nshelf T2\n");
}

}  // namespace
