// CDRRestoreUtil object: slot order, set-up from the access path, display callback, registry items, stop request, job query and the one log file it shares with the program log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "common/ZQlog.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQJobQuery.h"
#include "tests/support/FileBytes.h"
#include "tests/support/VirtualSlot.h"
#include "tests/support/ZqTestEnv.h"

namespace fs = std::filesystem;

namespace {

using zqtest::Slot;

// The utility with its set-up members in reach.
class PlainUtil final : public CDRRestoreUtil {
public:
    PlainUtil() = default;
    // The base constructor takes a mutable char*, so the constness of the string is cast away
    // here; `path` has to stay alive until the constructor returns.
    PlainUtil(std::string const& path, int mediaType) : CDRRestoreUtil(nullptr, const_cast<char*>(path.c_str()), mediaType) {}
    std::string const& AccessPath() const { return m_sAccessPath; }
    bool SingleInstanced() const { return m_bSingleInstanced; }
    ZQJobQuery* JobQuery() const { return m_pJobQuery; }
};

// The stop members, the job script and the program log's name are process-wide, so a value left
// behind by one test would show up in the next. TearDown puts them back before the base
// environment is torn down.
class CDRRestoreUtilTest : public ZqTestEnv {
protected:
    void TearDown() override {
        // The stop test points these two pointers at a lock and a flag on its own stack. Both are
        // gone by now, so leaving the pointers set would let a later stop query read dead memory.
        CDRRestoreUtil::isMultiThreaded = false;
        CDRRestoreUtil::multiThreadStopByUserLock = nullptr;
        CDRRestoreUtil::multiThreadStopByUser = nullptr;
        // Drops the states scripted for job 9, which would otherwise answer for that id in a later
        // test.
        ZQJobQuery::ClearJobs();
        dr_log_fname[0] = '\0';  // the program log of later tests in this process is not ours
        zqcontrol::ResetAll();
        ZqTestEnv::TearDown();
    }
};

// Callers compiled against the class reach these functions by slot number, so a virtual inserted,
// removed or moved ahead of them shifts the numbers and fails the row by name. The casts choose
// one overload each, since the address of an overloaded member is ambiguous without them.
TEST(CDRRestoreUtilSlots, VirtualOperationsKeepTheirOrder) {
    using U = CDRRestoreUtil;
    struct Row {
        long slot;
        long expected;
        char const* name;
    };
    Row const rows[] = {
        {Slot(static_cast<bool (U::*)(unsigned long, int*)>(&U::RestoreOperation)), 2, "RestoreOperation(id, status)"},
        {Slot(static_cast<bool (U::*)(unsigned long)>(&U::RestoreOperation)), 3, "RestoreOperation(id)"},
        {Slot(&U::SetRestoreLocation), 4, "SetRestoreLocation"},
        {Slot(&U::FinalizeRestore), 5, "FinalizeRestore"},
        {Slot(&U::SetStartFileMarker), 6, "SetStartFileMarker"},
        {Slot(&U::SetEndFileMarker), 7, "SetEndFileMarker"},
        {Slot(static_cast<bool (U::*)(char const*)>(&U::InitializeForRestore)), 8, "InitializeForRestore(name)"},
    };
    for (Row const& r : rows) EXPECT_EQ(r.slot, r.expected) << r.name;
}

// With the disk media type a path gets a trailing slash unless it already has one, and the marker
// file in that folder switches single instancing on. With type 100 the path stays as given and the
// marker is ignored, which the row with `dedup` and 100 shows. An empty path stays empty; a slash
// added to it would name the root folder.
TEST_F(CDRRestoreUtilTest, AccessPathAndDedupMarkerAreTakenAtConstruction) {
    std::string const plain = PathIn("plain");
    std::string const dedup = PathIn("dedup");
    fs::create_directories(plain);
    fs::create_directories(dedup);
    // The marker is created with no content, so its presence alone has to be enough.
    std::ofstream(dedup + "/.zqsivolume").close();
    struct Case {
        std::string path;
        int mediaType;
        std::string expected;
        bool singleInstanced;
    };
    Case const cases[] = {
        {plain, kDrDiskMediaType, plain + "/", false},
        {plain + "/", kDrDiskMediaType, plain + "/", false},
        {dedup, kDrDiskMediaType, dedup + "/", true},
        {dedup + "/", kDrDiskMediaType, dedup + "/", true},
        {dedup, 100, dedup, false},
        {"/dev/nst0", 100, "/dev/nst0", false},
        {"", kDrDiskMediaType, "", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.mediaType));
        PlainUtil u(c.path, c.mediaType);
        EXPECT_EQ(u.AccessPath(), c.expected);
        EXPECT_EQ(u.SingleInstanced(), c.singleInstanced);
        // These defaults are the same for each row, including the device path and the empty one:
        // construction reports no error for them.
        EXPECT_EQ(u.GetLastErrorCode(), DrUtilErr::kNone);
        EXPECT_FALSE(u.IfEndOfTapeReached());
        EXPECT_EQ(u.GetBlockSize(), 32);
    }
}

// Without a callback DisplayMsg answers true and has nobody to ask. With one, the text goes in by
// reference so the reply can replace it, and the callback's own result is handed back.
TEST_F(CDRRestoreUtilTest, DisplayGoesToTheCallbackOrAnswersTrue) {
    PlainUtil u;
    for (int kind = DrDisplay::kRequest; kind <= DrDisplay::kFileSize; ++kind) {
        std::string text = "t";
        EXPECT_TRUE(u.DisplayMsg(text, kind)) << kind;
    }
    struct Seen {
        std::vector<int> kinds;
    } seen;
    // The lambda captures nothing and reaches `seen` through the context pointer, so `seen` must
    // outlive the DisplayMsg calls made below.
    u.SetDisplayCB(
        [](std::string& text, int kind, void* ctx) {
            static_cast<Seen*>(ctx)->kinds.push_back(kind);
            text = "answer";
            // True for one kind and false for the other, so a DisplayMsg that ignored the
            // callback's result would fail one of the two checks.
            return kind == DrDisplay::kVerifyPassword;
        },
        &seen);
    std::string text = "question";
    EXPECT_FALSE(u.DisplayMsg(text, DrDisplay::kAskPassPhrase));
    EXPECT_EQ(text, "answer");
    EXPECT_TRUE(u.DisplayMsg(text, DrDisplay::kVerifyPassword));
    EXPECT_EQ(seen.kinds, (std::vector<int>{DrDisplay::kAskPassPhrase, DrDisplay::kVerifyPassword}));
}

TEST_F(CDRRestoreUtilTest, RegistryItemsLiveUnderTheirKeyAndAreCutToTheBuffer) {
    PlainUtil u;
    ASSERT_TRUE(u.SetRegisteryItemValue("sDatabaseLocation", "/var/dr/catalog"));
    struct Case {
        int size;
        char const* expected;
    };
    // The size includes the terminating zero. The value has 15 characters, so 16 holds it exactly,
    // 5 leaves room for "/var" and 1 for the terminator alone. Cutting still counts as success.
    Case const cases[] = {{64, "/var/dr/catalog"}, {16, "/var/dr/catalog"}, {5, "/var"}, {1, ""}};
    for (Case const& c : cases) {
        // One byte more than the size passed in, filled with 'Z', so a terminator written at index
        // `size` is caught.
        std::vector<char> buffer(static_cast<size_t>(c.size) + 1, 'Z');
        ASSERT_TRUE(u.GetRegisteryItemValue("sDatabaseLocation", buffer.data(), c.size)) << c.size;
        EXPECT_STREQ(buffer.data(), c.expected);
        EXPECT_EQ(buffer[static_cast<size_t>(c.size)], 'Z') << "nothing written past the buffer";
    }
    char buffer[8] = "keep";
    // This item was not set: the call reports false and leaves the caller's buffer as it was, so a
    // default placed there beforehand survives.
    EXPECT_FALSE(u.GetRegisteryItemValue("sAccessPath", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "keep");
}

TEST_F(CDRRestoreUtilTest, StopIsAskedOnlyOfAMultiThreadedEmbedder) {
    struct Case {
        bool multiThreaded;
        bool flag;
        bool stop;
    };
    // The first row has the flag raised but no multi-threaded embedder, and the flag must then be
    // ignored. The other two rows show that the flag decides once the embedder is multi-threaded.
    Case const cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
    ZqCriticalSection lock;
    for (Case const& c : cases) {
        // A writable copy, because the static member holds a pointer to a plain bool and the row
        // is const.
        bool flag = c.flag;
        CDRRestoreUtil::multiThreadStopByUserLock = &lock;
        CDRRestoreUtil::multiThreadStopByUser = &flag;
        CDRRestoreUtil::isMultiThreaded = c.multiThreaded;
        PlainUtil u;
        EXPECT_EQ(u.isStopOperation(), c.stop) << c.multiThreaded << c.flag;
    }
}

TEST_F(CDRRestoreUtilTest, JobQueryUsesThisHostsJobManagerAndAnswersScriptedStates) {
    PlainUtil u;
    u.SetJobId(9);
    ASSERT_TRUE(u.JobQueryInit());
    ASSERT_NE(u.JobQuery(), nullptr);
    // The script takes effect at the third query: calls 1 and 2 answer 1, calls 3 and 4 answer 5.
    // Job 10 has no script and is reported as running.
    ZQJobQuery::SetJobStatusFrom(9, ZQJobQuery::kJobSuspended, 3);
    std::vector<int> states;
    for (int i = 0; i < 4; ++i) states.push_back(u.JobQuery()->GetJobStatus(9));
    EXPECT_EQ(states, (std::vector<int>{1, 1, 5, 5}));
    EXPECT_EQ(u.JobQuery()->GetJobStatus(10), ZQJobQuery::kJobRunning);
    // A second set-up replaces the query object; the leak check sees the first one freed.
    ASSERT_TRUE(u.JobQueryInit());

    // A job manager that cannot be reached leaves no query object: suspension has no effect.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQJobQueryInit, 1, 0, 1);
    // A fresh utility has none of the query objects `u` was given, so the null pointer below
    // speaks for this failed set-up alone.
    PlainUtil v;
    EXPECT_FALSE(v.JobQueryInit());
    EXPECT_EQ(v.JobQuery(), nullptr);
}

TEST_F(CDRRestoreUtilTest, LogNameTooLongForTheProgramLogIsRefusedNotCut) {
    std::string const first = PathIn("first.log");
    // A real, openable path longer than the program log's name buffer.
    std::string dir = Home();
    while (dir.size() < sizeof dr_log_fname) dir += "/" + std::string(200, 'd');
    fs::create_directories(dir);
    std::string const tooLong = dir + "/DrRestore.log";
    // Linux limits a path to 4096 bytes with its terminator. Staying below that means the refusal
    // comes from the log name's length and not from a failing open.
    ASSERT_LT(tooLong.size(), 4096u);

    PlainUtil u;
    u.SetLogFileName(first.c_str());
    EXPECT_STREQ(dr_log_fname, first.c_str());
    u.SetLogFileName(tooLong.c_str());
    // A cut name would send the program log to a different file from the utility's, so the earlier
    // name has to stay whole.
    EXPECT_STREQ(dr_log_fname, first.c_str());
    EXPECT_FALSE(fs::exists(tooLong));
    // 32768 / 1024 gives the 32KB looked for in the log text.
    u.readOML(32768);  // logs through the utility's log, which stayed where it was
    std::string const log = zqtest::FileText(first);
    EXPECT_NE(log.find("Verifying Media, 32KB block size..."), std::string::npos) << log;
    EXPECT_NE(log.find("longer than"), std::string::npos) << log;
}

// Run in a fresh process by the test below: the program log has written nothing yet.
TEST(CDRRestoreUtilLogChild, WritesThroughBothRoutes) {
    // In an ordinary run of the whole suite the variable is unset and the test skips itself.
    char const* file = std::getenv("ZQ_TEST_DR_LOG_CHILD");
    if (!file) GTEST_SKIP() << "runs only as the child of ProgramLogJoinsTheUtilitysFile";
    CDRRestoreUtil u;
    u.SetLogFileName(file);
    // The name is set before this first program log line, so the line must land in the utility's
    // file; readOML then writes by the second route.
    ZQlog(nullptr, 1, "%s", "line of the reader");
    u.readOML(32768);
}

TEST_F(CDRRestoreUtilTest, ProgramLogJoinsTheUtilitysFile) {
    std::string const file = PathIn("DrRestore.log");
    std::string const out = PathIn("child.out");
    // The fork is followed by an exec because a forked copy alone would inherit whatever log state
    // earlier tests left in this process.
    pid_t const pid = ::fork();
    if (pid == 0) {
        int const o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit leaves the copied process without running the parent's exit handlers. Status 126
        // means the redirection failed, 127 that the exec did.
        if (o < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) ::_exit(126);
        ::setenv("ZQ_TEST_DR_LOG_CHILD", file.c_str(), 1);
        // execv wants pointers to mutable char, hence arrays instead of literals. The path starts
        // this same test binary again.
        char self[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=CDRRestoreUtilLogChild.WritesThroughBothRoutes";
        char* args[] = {self, filter, nullptr};
        ::execv(self, args);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A skipped test also exits with 0, so this check alone does not prove the child wrote
    // anything; the two searches in the log do.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zqtest::FileText(out);
    std::string const log = zqtest::FileText(file);
    EXPECT_NE(log.find("line of the reader"), std::string::npos) << log;
    EXPECT_NE(log.find("Verifying Media, 32KB block size..."), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(PathIn("DrReader.log")));
}

}  // namespace
