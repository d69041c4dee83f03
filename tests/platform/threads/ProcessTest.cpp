// ZqProcess: command lines split on blanks without a shell, exit status, no path search, bounded waits and faults.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/YjError.h"
#include "platform/control/ZqControl.h"
#include "platform/threads/ZqProcess.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace zt = zqcontrol::threads;

// The tests run real child processes through ZqProcess and check what the child received, how it
// ended and what is reported on failure. Script writes a shell script that records its arguments,
// the test starts it with /bin/sh, and Args reads the record back. The wait has to come before
// Args, because only an ended child has surely finished writing. Injected faults stand in for
// system errors.
class ProcessTest : public ZqTestEnv {
protected:
    // A script that writes its arguments, one a line, to args.txt beside it, then runs
    // the given tail.
    std::string Script(std::string const& tail = "") {
        std::string const path = PathIn("child.sh");
        // The temporary stream closes at the end of the statement, so the script is complete
        // before anyone runs it. It is handed to sh as an argument and needs no execute
        // permission.
        std::ofstream(path) << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << PathIn("args.txt") << "\n"
                            << tail << "\n";
        return path;
    }
    std::string Args() { return zqtest::FileText(PathIn("args.txt")); }
};

TEST_F(ProcessTest, CommandLineIsSplitOnBlanksAndNeverReadByAShell) {
    std::string const script = Script();
    ZqProcess p;
    std::string err;
    // The first word becomes the child's own name. Double blanks make no empty argument, and
    // quotes don't group: 'c d' arrives as two arguments, each with its quote mark.
    ASSERT_TRUE(p.StartProcess("/bin/sh", ("sh " + script + "  a;b  $(touch x) 'c d'").c_str(), &err, 0)) << err;
    int status = -1;
    ASSERT_TRUE(p.WaitForProcessToEnd(&status, &err, -1)) << err;
    EXPECT_EQ(0, status);
    EXPECT_EQ("a;b\n$(touch\nx)\n'c\nd'\n", Args());
    EXPECT_NE(0, ::access(PathIn("x").c_str(), F_OK));
}

TEST_F(ProcessTest, ExitStatusIsReported) {
    std::string const script = Script("exit 3");
    ZqProcess p;
    int status = -1;
    ASSERT_TRUE(p.StartProcess("/bin/sh", ("sh " + script).c_str(), nullptr, 0));
    ASSERT_TRUE(p.WaitForProcessToEnd(&status, nullptr, -1));
    // The plain exit code is reported, not the raw wait status, which would be 768 on Linux.
    EXPECT_EQ(3, status);
}

TEST_F(ProcessTest, ProgramIsNotLookedUpInTheSearchPath) {
    ZqProcess p;
    std::string err;
    EXPECT_FALSE(p.StartProcess("sh", "sh -c true", &err, 0));
    EXPECT_NE(std::string::npos, err.find(std::strerror(ENOENT))) << err;
    int status = 0;
    // A failed start leaves no child, so there is nothing to wait for.
    EXPECT_FALSE(p.WaitForProcessToEnd(&status, &err, -1));
}

TEST_F(ProcessTest, BoundedWaitRunsOnThePlatformClock) {
    std::string const fifo = PathIn("go");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Opening a fifo for reading blocks until a writer opens it, which keeps the child alive for
    // as long as the test needs.
    std::string const script = Script("read x < " + fifo);
    zqcontrol::Clock::SetManual();
    uint64_t const start = ZqTime::NowMs();
    ZqProcess p;
    std::string err;
    ASSERT_TRUE(p.StartProcess("/bin/sh", ("sh " + script).c_str(), &err, 0));
    int status = -1;
    EXPECT_FALSE(p.WaitForProcessToEnd(&status, &err, 60000));
    EXPECT_EQ("timed out waiting for the process", err);
    // Nothing else in the test moves the manual clock, so the bounded wait itself must have
    // advanced it by the full 60000 ms.
    EXPECT_GE(ZqTime::NowMs() - start, 60000u);
    EXPECT_EQ(-1, status);
    // The timeout left the child running. This line lets its read finish, and the same object can
    // then be waited on again.
    std::ofstream(fifo) << "go\n";
    ASSERT_TRUE(p.WaitForProcessToEnd(&status, &err, -1)) << err;
    EXPECT_EQ(0, status);
}

TEST_F(ProcessTest, CallsAreRecordedAndFailuresInjected) {
    zqcontrol::Faults::FailNth(zt::kOpStartProcess, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    zqcontrol::Faults::FailNth(zt::kOpWaitForProcessToEnd, 1, FXErrorUtil::kFamilyErrNo, EINTR);
    ZqProcess p;
    std::string err;
    EXPECT_FALSE(p.StartProcess("/bin/true", "true x", &err, 0));
    EXPECT_NE(std::string::npos, err.find(std::strerror(EACCES)));
    ASSERT_TRUE(p.StartProcess("/bin/true", "true x", &err, 0));
    int status = -1;
    EXPECT_FALSE(p.WaitForProcessToEnd(&status, &err, 5));
    EXPECT_NE(std::string::npos, err.find(std::strerror(EINTR)));
    // The injected failure didn't use up the child, so a second wait still gets its status.
    ASSERT_TRUE(p.WaitForProcessToEnd(&status, &err, -1));
    EXPECT_EQ(0, status);
    auto const starts = zqcontrol::Recorder::Calls(zt::kOpStartProcess);
    // The failed call is recorded too, which is why the successful start is entry 1.
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ("/bin/true|true x", starts[1].detail);
    auto const waits = zqcontrol::Recorder::Calls(zt::kOpWaitForProcessToEnd);
    ASSERT_EQ(2u, waits.size());
    EXPECT_EQ("5", waits[0].detail);
    EXPECT_EQ("-1", waits[1].detail);
}

TEST_F(ProcessTest, BufferFormsCopyAtMostSizeBytesOnlyOnFailure) {
    // Size counts the terminator: 8 leaves room for seven characters, "injecte", and 1 for none.
    // Without a failure the buffer keeps its fill.
    struct Case {
        int size;
        bool fail;
        std::string expect;  // buffer contents up to the sentinel
    };
    std::string const text = std::string("injected failure: ") + std::strerror(EPERM);
    Case const cases[] = {
        {8, true, text.substr(0, 7) + std::string(1, '\0')},
        {1, true, std::string(1, '\0')},
        {static_cast<int>(text.size()) + 1, true, text + std::string(1, '\0')},
        {8, false, std::string(8, '#')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        zqcontrol::Faults::Clear();
        if (c.fail) {
            zqcontrol::Faults::FailNth(zt::kOpStartProcess, 1, FXErrorUtil::kFamilyErrNo, EPERM);
            zqcontrol::Faults::FailNth(zt::kOpWaitForProcessToEnd, 1, FXErrorUtil::kFamilyErrNo, EPERM);
        }
        char buf[128];
        std::memset(buf, '#', sizeof buf);
        ZqProcess p;
        EXPECT_EQ(!c.fail, p.StartProcess("/bin/true", "true", buf, c.size, 0));
        EXPECT_EQ(c.expect, std::string(buf, c.expect.size()));
        // The byte after the expected text still has the fill, so nothing was written past the
        // end.
        EXPECT_EQ('#', buf[c.expect.size()]);
        if (!c.fail) continue;
        std::memset(buf, '#', sizeof buf);
        // The start fault was used up by the first call, so this one gives the failing wait a
        // child.
        ASSERT_TRUE(p.StartProcess("/bin/true", "true", buf, c.size, 0));
        int status = -1;
        EXPECT_FALSE(p.WaitForProcessToEnd(status, buf, c.size, -1));
        EXPECT_EQ(c.expect, std::string(buf, c.expect.size()));
        EXPECT_EQ('#', buf[c.expect.size()]);
        // Waits for the child that the injected failure left behind.
        EXPECT_TRUE(p.WaitForProcessToEnd(status, buf, c.size, -1));
    }
}

}  // namespace
