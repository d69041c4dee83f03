// DrLog, DrLogStdio and ZQLogFile: exact line format, cut and newline rules, standard-error forms, open failures, file mode.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DR/DrLog.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"
#include "tests/support/FileBytes.h"
#include "tests/support/VirtualSlot.h"
#include "tests/support/ZqTestEnv.h"

namespace {

using zqtest::FileText;

// Expected log lines are built with the same clock, process and thread as the real ones, and file
// modes are checked without help from the process umask. Both depend on what SetUp arranges.
class DrLogTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        // With the wall clock frozen, a line and the Prefix() computed after it carry the same
        // second; otherwise a comparison could fail whenever a second passed in between.
        zqcontrol::Clock::SetManualFrozenWall();
        // With a mask of 0 no permission bits are dropped by the system, so a narrow mode must
        // come from the log code. The old mask is put back in TearDown because it belongs to the
        // whole process.
        m_oldMask = ::umask(0);
    }
    void TearDown() override {
        ::umask(m_oldMask);
        ZqTestEnv::TearDown();
    }

    // The prefix of a line written now on this thread, as the program log prints it.
    static std::string Prefix() {
        time_t const t = static_cast<time_t>(ZqTime::WallSeconds());
        struct tm lt {};
        ::localtime_r(&t, &lt);
        // Keeps the low 32 bits of the thread handle and reads them as signed, so the number
        // printed may be negative.
        int const tid = static_cast<int>(static_cast<uint32_t>(static_cast<uintptr_t>(pthread_self())));
        char buf[128];
        std::snprintf(buf, sizeof buf, "%d/%d: %04d/%02d/%02d %02d:%02d:%02d: ", static_cast<int>(::getpid()), tid,
                      lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
        return buf;
    }
    static unsigned Mode(std::string const& path) {
        struct stat st {};
        // EXPECT and not ASSERT, because ASSERT only compiles in functions returning void. If stat
        // fails, the zeroed struct gives mode 0.
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // Whether this process still has the file open.
    static bool HeldOpen(std::string const& path) {
        // Each entry here is a link to what a descriptor of this process refers to. The path must
        // be spelled as the system reports it, or the answer is false even for an open file.
        for (auto const& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            // An entry may vanish during the walk. With the error code passed in, a failed read
            // gives an empty path, which matches nothing, instead of an exception.
            if (std::filesystem::read_symlink(e.path(), ec).string() == path) return true;
        }
        return false;
    }

    mode_t m_oldMask = 0;
};

// Compiled callers reach virtual methods by slot number, so inserting or moving a declaration in
// the class would send them to the wrong method.
TEST_F(DrLogTest, VirtualSlotsKeepTheirOrder) {
    using zqtest::Slot;
    // The destructor takes slots 2 and 3.
    EXPECT_EQ(Slot(&DrLog::newJob), 4);
    EXPECT_EQ(Slot(&DrLog::newAF), 5);
    EXPECT_EQ(Slot(&DrLog::newChunk), 6);
    EXPECT_EQ(Slot(&DrLog::newFile), 7);
    EXPECT_EQ(Slot(&DrLog::newMB), 8);
    EXPECT_EQ(Slot(&DrLog::AddFileEntry), 9);
    EXPECT_EQ(Slot(&DrLog::showMessage), 10);
    EXPECT_EQ(Slot(&DrLog::showError), 11);
    EXPECT_EQ(Slot(&DrLog::showDebug), 12);
}

TEST_F(DrLogTest, EachMessageAndErrorIsOneExactLine) {
    // Longer than the 4095 characters of text a line keeps. It must outlive the cases, which hold
    // only a pointer to it.
    std::string const longText(5000, 'x');
    struct Case {
        char const* name;
        bool isError;
        char const* format;
        char const* arg;
        std::string text;  // after the prefix
    };
    std::vector<Case> const cases = {
        {"empty", false, "%s", "", "\n"},
        {"newline kept single", false, "%s", "done\n", "done\n"},
        {"newline added", false, "%s", "done", "done\n"},
        {"inner newline", false, "%s", "a\nb", "a\nb\n"},
        {"cut at 4095", false, "%s", longText.c_str(), std::string(4095, 'x') + "\n"},
        {"error", true, "volume %s", "V7", "ERROR: volume V7\n"},
        {"empty error", true, "%s", "", "ERROR: \n"},
    };
    std::string const path = PathIn("dr.log");
    DrLogStdio log(path.c_str());
    std::string want;
    for (auto const& c : cases) {
        if (c.isError)
            log.error(c.format, c.arg);
        else
            log.message(c.format, c.arg);
        // The expected text grows with each case and is compared with the whole file, so a line
        // that overwrote or altered an earlier one would show.
        want += Prefix() + c.text;
        // Flushed after every line.
        EXPECT_EQ(FileText(path), want) << c.name;
    }
    log.debug("%s", "never written");
    EXPECT_EQ(FileText(path), want);
}

TEST_F(DrLogTest, WithoutAFileLinesGoToStandardErrorWithoutPrefix) {
    // A null name and an empty one both mean standard error, not a failed open.
    for (char const* name : {static_cast<char const*>(nullptr), ""}) {
        DrLogStdio log(name);
        testing::internal::CaptureStderr();
        log.message("copied %d files", 3);
        log.error("%s", "tape gone\n");
        // showDebug prints its text as it is, so the lone percent sign is harmless. The text of
        // error already ends in a newline and gets no second one.
        log.showDebug("raw 100%\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "> copied 3 files\n*** tape gone\nraw 100%\n");
    }
}

TEST_F(DrLogTest, AFileThatCannotBeOpenedThrowsTheOpenText) {
    // The directory "missing" is never created, so opening a file in it fails.
    std::string const path = PathIn("missing/dr.log");
    std::string const text = "Failed to open file \"" + path + "\" for writing.";
    try {
        DrLogStdio log(path.c_str());
        FAIL() << "no exception";
    } catch (ZqException const& e) {
        EXPECT_EQ(std::string(e.getMessage()), text);
        EXPECT_EQ(std::string(e.getPlace()), "DrLogStdio::DrLogStdio");
        // The exception carries -1 rather than the system's error number, so callers have only the
        // text to go by.
        EXPECT_EQ(e.getErrno(), -1);
    }

    // The holder is left without a log: later messages are dropped, nothing raised.
    ZQLogFile holder;
    // Starts with a working log, so that the failed init below has something to lose.
    ASSERT_EQ(holder.init(PathIn("first.log").c_str()), 0);
    try {
        holder.init(path.c_str());
        FAIL() << "no exception";
    } catch (ZqException const& e) {
        EXPECT_EQ(std::string(e.getMessage()), text);
    }
    // The message must reach neither standard error nor the first file, which the failed init has
    // already closed.
    testing::internal::CaptureStderr();
    holder.Debug("Restore", "%s", "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(FileText(PathIn("first.log")), "");
    EXPECT_FALSE(HeldOpen(PathIn("first.log")));
}

TEST_F(DrLogTest, HolderWritesTextsUnformattedAndFollowsItsLatestFile) {
    ZQLogFile holder;
    testing::internal::CaptureStderr();
    // A holder without a file stays silent, whereas DrLogStdio without a name writes to standard
    // error.
    holder.debug(0, "CatalogOperation", "%s", "before init");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    std::string const first = PathIn("first.log");
    std::string const second = PathIn("second.log");
    ASSERT_EQ(holder.init(first.c_str()), 0);
    // The percent signs arrive as an argument and must come out unchanged, so the finished text
    // may not be used as a format again.
    holder.Debug("CatalogOperation", "%s", "key %d of %s at 100%");
    holder.debug(1, "CatalogOperation", "chunk %d", 12);
    // Neither the place name nor the leading number of debug appears in the line.
    std::string const firstWant = Prefix() + "key %d of %s at 100%\n" + Prefix() + "chunk 12\n";
    EXPECT_EQ(FileText(first), firstWant);

    ASSERT_EQ(holder.init(second.c_str()), 0);
    EXPECT_FALSE(HeldOpen(first));
    EXPECT_TRUE(HeldOpen(second));
    holder.debug(0, "Restore", "failed: %s", "no volume");
    EXPECT_EQ(FileText(first), firstWant);
    EXPECT_EQ(FileText(second), Prefix() + "failed: no volume\n");
}

TEST_F(DrLogTest, LogFilesAreNeverReadableByOthers) {
    // An existing file loses bits outside 0640 but gains none: 0666 & 0640 is 0640, and 0600 &
    // 0640 stays 0600.
    struct Case {
        char const* name;
        int before;  // -1: no file yet
        unsigned after;
    };
    Case const cases[] = {
        {"created", -1, 0640},
        {"wider narrowed", 0666, 0640},
        {"narrower kept", 0600, 0600},
    };
    for (auto const& c : cases) {
        std::string const path = PathIn(std::string(c.name) + ".log");
        if (c.before >= 0) {
            std::FILE* f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
            // Sets the starting mode explicitly, so the case does not depend on the mode fopen
            // creates files with.
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        DrLogStdio log(path.c_str());
        log.message("unwrapped key of archive file %d", 9);
        EXPECT_EQ(Mode(path), c.after) << c.name;
    }
}

TEST_F(DrLogTest, LinesOfSeveralThreadsNeverMix) {
    std::string const path = PathIn("dr.log");
    constexpr int kLines = 100;
    std::string const a(300, 'a');
    std::string const b(300, 'b');
    {
        DrLogStdio log(path.c_str());
        auto writer = [&log](std::string const& text) {
            for (int i = 0; i < kLines; ++i) log.message("%s", text.c_str());
        };
        std::thread t1(writer, a);
        std::thread t2(writer, b);
        t1.join();
        t2.join();
    }
    std::string const all = FileText(path);
    size_t lines = 0;
    // The loop header has no step; pos moves past each newline at the end of the body.
    for (size_t pos = 0; pos < all.size();) {
        size_t const end = all.find('\n', pos);
        // Besides requiring a final newline, this stops the loop: npos + 1 wraps to 0 and would
        // start the scan over without end.
        ASSERT_NE(end, std::string::npos);
        std::string const line = all.substr(pos, end - pos);
        // A whole line ends in 300 equal letters and is longer than 300, so it also has something
        // in front of them. Text from the other thread in between would break the run.
        bool const whole = line.size() > a.size() && (line.compare(line.size() - a.size(), a.size(), a) == 0 ||
                                                      line.compare(line.size() - b.size(), b.size(), b) == 0);
        EXPECT_TRUE(whole) << line;
        ++lines;
        pos = end + 1;
    }
    // Two threads with 100 lines each give 200, so lost lines are noticed as well as mixed ones.
    EXPECT_EQ(lines, 2u * kLines);
}

}  // namespace
