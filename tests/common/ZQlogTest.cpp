// ZQlog: the program log's line format, rotation, reopening, unwritable logs and writers in two processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ZQlog.h"
#include "platform/log/EvDebug.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace fs = std::filesystem;

namespace {

constexpr char kLog[] = "DrReader.log";

using zqtest::FileText;

// "pid/tid: yyyy/mm/dd hh:mm:ss: "
std::regex const kPrefix(R"(^(\d+)/(-?\d+): \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}: )");

std::string StripPrefix(std::string const& line) {
    std::smatch m;
    if (!std::regex_search(line, m, kPrefix)) return "<no prefix>" + line;
    return m.suffix();
}

int ThreadIdAsLogged() { return static_cast<int>(static_cast<uint32_t>(static_cast<uintptr_t>(pthread_self()))); }

void Grow(std::string const& path, off_t size) {
    std::ofstream(path, std::ios::app).close();
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

}  // namespace

// Each test runs in its own working directory, where the log lives.
class ZQlogTest : public ZqTestEnv {
protected:
    // Length of one logged line "x\n" in this thread (prefix widths are fixed per thread).
    size_t LineLengthOfX() {
        ZQlog(&m_def, 1, "x");
        size_t n = fs::file_size(kLog);
        fs::remove(kLog);
        return n;
    }
    _ZqLogDef m_def;
};

TEST_F(ZQlogTest, LineCarriesProcessThreadAndLocalTime) {
    InitZQlog(&m_def, "DM_BASE    ", "nDATAMOVERBASE", getpid());
    ZQlogSetJobContext(&m_def, nullptr);
    ZQlogSetJobID(&m_def, 42);
    time_t before = time(nullptr);
    EXPECT_EQ(ZQlog(&m_def, 1, "hello %d %s", 7, "world"), 0);
    time_t after = time(nullptr);

    std::string text = FileText(kLog);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, kPrefix)) << text;
    EXPECT_EQ(std::stoi(m[1]), getpid());
    EXPECT_EQ(std::stoi(m[2]), ThreadIdAsLogged());
    EXPECT_EQ(m.suffix().str(), "hello 7 world\n");

    // The stamp is the local time of the call.
    bool matched = false;
    for (time_t t = before; t <= after; ++t) {
        struct tm lt {};
        localtime_r(&t, &lt);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, ": %04d/%02d/%02d %02d:%02d:%02d: ", lt.tm_year + 1900, lt.tm_mon + 1,
                      lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
        matched = matched || text.find(stamp) != std::string::npos;
    }
    EXPECT_TRUE(matched) << text;
}

TEST_F(ZQlogTest, NewlineIsAddedOnlyWhenMissingAndLongMessagesAreCut) {
    std::string const x4095(4095, 'x');
    struct Case {
        std::string message;
        std::string written;
    } const cases[] = {
        {"abc", "abc\n"},
        {"abc\n", "abc\n"},
        {"", "\n"},
        {"a\n\n", "a\n\n"},
        {std::string(5000, 'x'), x4095 + "\n"},
        {x4095 + "\n", x4095 + "\n"},  // the cut drops the newline, so one is added
        {std::string(4094, 'x') + "\n", std::string(4094, 'x') + "\n"},
    };
    for (auto const& c : cases) {
        fs::remove(kLog);
        ZQlog(&m_def, 1, "%s", c.message.c_str());
        EXPECT_EQ(StripPrefix(FileText(kLog)), c.written) << "message of " << c.message.size() << " chars";
    }
}

TEST_F(ZQlogTest, RotatesOnlyAboveTheThreshold) {
    size_t const line = LineLengthOfX();

    Grow(kLog, static_cast<off_t>(zqlog::kRotateAboveBytes - line));
    ZQlog(&m_def, 1, "x");
    EXPECT_EQ(fs::file_size(kLog), zqlog::kRotateAboveBytes);
    EXPECT_FALSE(fs::exists(std::string(kLog) + ".1"));

    fs::remove(kLog);
    Grow(kLog, static_cast<off_t>(zqlog::kRotateAboveBytes + 1 - line));
    ZQlog(&m_def, 1, "x");
    EXPECT_FALSE(fs::exists(kLog));
    ASSERT_TRUE(fs::exists(std::string(kLog) + ".1"));
    EXPECT_EQ(fs::file_size(std::string(kLog) + ".1"), zqlog::kRotateAboveBytes + 1);
    EXPECT_FALSE(fs::exists(std::string(kLog) + ".2"));

    ZQlog(&m_def, 1, "next");
    EXPECT_EQ(StripPrefix(FileText(kLog)), "next\n");
}

TEST_F(ZQlogTest, RotationShiftsFiveGenerationsAndDropsTheOldest) {
    for (int i = 1; i <= 5; ++i) std::ofstream(std::string(kLog) + "." + std::to_string(i)) << "gen" << i;
    // Already past the threshold when the process starts: rotated after the first line.
    Grow(kLog, 6 << 20);
    ZQlog(&m_def, 1, "crossing");

    EXPECT_FALSE(fs::exists(kLog));
    std::string g1 = FileText(std::string(kLog) + ".1");
    ASSERT_GT(g1.size(), size_t{6 << 20});
    EXPECT_EQ(StripPrefix(g1.substr(6 << 20)), "crossing\n");
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(FileText(std::string(kLog) + "." + std::to_string(i)), "gen" + std::to_string(i - 1));
    EXPECT_FALSE(fs::exists(std::string(kLog) + ".6"));
}

// The writer keeps its log open between lines; what happens to the name in between
// decides where the next line goes, as if the file were opened anew for it.
TEST_F(ZQlogTest, EachLineGoesToTheFileTheNameNowRefersTo) {
    using Files = std::map<std::string, std::vector<std::string>>;  // path from the new working directory
    struct Case {
        char const* name;
        void (*between)();
        Files expected;
    };
    Case const cases[] = {
        {"untouched", [] {}, {{kLog, {"first", "second"}}}},
        {"rotated away by another writer", [] { fs::rename(kLog, "DrReader.log.1"); },
         {{"DrReader.log.1", {"first"}}, {kLog, {"second"}}}},
        {"deleted", [] { fs::remove(kLog); }, {{kLog, {"second"}}}},
        {"working directory changed", [] { fs::current_path("elsewhere"); },
         {{"../DrReader.log", {"first"}}, {kLog, {"second"}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::current_path(Home());
        fs::remove_all("elsewhere");
        fs::create_directory("elsewhere");
        for (char const* f : {kLog, "DrReader.log.1"}) fs::remove(f);
        ZQlog(&m_def, 1, "first");
        c.between();
        ZQlog(&m_def, 1, "second");
        for (auto const& [path, lines] : c.expected) {
            std::vector<std::string> got;
            std::istringstream in(FileText(path));
            for (std::string line; std::getline(in, line);) got.push_back(StripPrefix(line));
            EXPECT_EQ(got, lines) << path;
        }
    }
}

TEST_F(ZQlogTest, UnwritableLogIsDroppedSilently) {
    fs::create_directory(kLog);  // the name is taken by a folder: the file cannot be opened
    EXPECT_EQ(ZQlog(&m_def, 1, "lost"), 0);
    EXPECT_TRUE(fs::is_directory(kLog));
    EXPECT_TRUE(fs::is_empty(kLog));
}

TEST_F(ZQlogTest, LogDefinitionStartsZeroed) {
    // Components allocate it with plain new; a verbosity test must not read heap garbage.
    auto* def = new _ZqLogDef;
    EXPECT_EQ(def->nDebugLevel, 0);
    delete def;
}

TEST_F(ZQlogTest, DebugRouteTakesTheTextAsData) {
    char format[] = "%s";
    EXPECT_EQ(ZQlog(&m_def, 1, format, "50% done %n %s"), 0);

    auto lines = EvDebug::RecentLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("TAPECATALOG"), std::string::npos);
    EXPECT_NE(lines.back().find("50% done %n %s"), std::string::npos);
    EXPECT_FALSE(fs::exists(kLog));

    char tag[] = "TAG", key[] = "KEY";
    dr_log_fname[0] = '\0';
    EXPECT_EQ(InitZQlog(&m_def, tag, key, 1L, nullptr), 0);
    EXPECT_STREQ(dr_log_fname, "DrReader.log");
    std::snprintf(dr_log_fname, sizeof dr_log_fname, "%s", "/tmp/other.log");
    InitZQlog(&m_def, tag, key, 1L, "x");
    EXPECT_STREQ(dr_log_fname, "/tmp/other.log");
    dr_log_fname[0] = '\0';
}

// Another process holding the log's file lock (while it rotates, say) does not hold up a line
// that cannot take the file past the threshold.
TEST_F(ZQlogTest, LineBelowTheThresholdDoesNotWaitForTheFileLock) {
    ZQlog(&m_def, 1, "first");
    int const other = ::open(kLog, O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &fl), 0);
    auto line = std::async(std::launch::async, [this] { ZQlog(&m_def, 1, "second"); });
    bool const finished = line.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::close(other);  // lets a writer that did wait finish
    line.get();
    EXPECT_TRUE(finished);
    std::vector<std::string> got;
    std::istringstream in(FileText(kLog));
    for (std::string l; std::getline(in, l);) got.push_back(StripPrefix(l));
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

// Two processes with several threads each write about 12 MiB: every line arrives whole
// exactly once under the id of the process that wrote it, and every rotation happened past
// the threshold (a double rotation would leave a small generation behind and push a full
// one out early).
TEST_F(ZQlogTest, ConcurrentWritersInTwoProcessesLoseNothing) {
    constexpr int kThreads = 3;
    constexpr int kLinesPerThread = 700;
    std::string const filler(3000, 'f');

    auto writeAll = [&](int proc) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                _ZqLogDef def;
                for (int n = 0; n < kLinesPerThread; ++n) ZQlog(&def, 1, "P%dT%dN%d %s", proc, t, n, filler.c_str());
            });
        }
        for (auto& th : threads) th.join();
    };

    // The parent holds its log open when it forks: the child must not share its lock.
    ZQlog(&m_def, 1, "before the fork");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        writeAll(1);
        _exit(0);
    }
    writeAll(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<std::string> seen;
    size_t duplicates = 0, malformed = 0, misattributed = 0;
    std::regex const body(R"(^P([01])T(\d)N(\d+) f{3000}$)");
    int generations = 0;
    for (int g = 0; g <= 6; ++g) {
        std::string path = g == 0 ? std::string(kLog) : std::string(kLog) + "." + std::to_string(g);
        if (!fs::exists(path)) continue;
        if (g > 0) {
            ++generations;
            EXPECT_GT(fs::file_size(path), zqlog::kRotateAboveBytes) << path;
        }
        std::istringstream in(FileText(path));
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            std::string rest = StripPrefix(line);
            if (rest == "before the fork") continue;
            if (!std::regex_match(rest, m, body)) {
                ++malformed;
                continue;
            }
            if (std::stoi(line) != (m[1] == "1" ? child : getpid())) ++misattributed;
            std::string id = m[1].str() + "/" + m[2].str() + "/" + m[3].str();
            if (!seen.insert(id).second) ++duplicates;
        }
    }
    EXPECT_EQ(malformed, 0u);
    EXPECT_EQ(duplicates, 0u);
    EXPECT_EQ(misattributed, 0u);
    EXPECT_EQ(seen.size(), size_t{2 * kThreads * kLinesPerThread});
    EXPECT_GE(generations, 2);
    EXPECT_LE(generations, 5);
    for (int g = 1; g <= generations; ++g) EXPECT_TRUE(fs::exists(std::string(kLog) + "." + std::to_string(g)));
}
