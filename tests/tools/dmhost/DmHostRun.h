#pragma once
// Running the dmhost program from the tests and laying out the files it is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "platform/base/ZqSqlite.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/FileBytes.h"
#include "tools/dmhost/DmHostSession.h"

namespace dmhosttest {

// How a backup's data is laid in its SFile: units of at most this many bytes, records of this
// much data (64 KiB less a header), each record and unit framed by a tag of this size.
inline constexpr uint64_t kUnit = 1048576;
inline constexpr uint64_t kRecordData = 65440;
inline constexpr uint64_t kTag = 96;

inline void WriteFile(std::filesystem::path const& p, std::string const& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Each file's size and digest by its path below root: a difference shows without pages of
// bytes.
inline std::map<std::string, std::string> Tree(std::filesystem::path const& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (auto const& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::string const bytes = zqtest::FileText(e.path());
            out[e.path().lexically_relative(root).generic_string()] =
                std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
        }
    return out;
}

// The seconds a command a test runs may take: far more than any takes, so that only a command
// that would never end (one blocked for good, say) meets it. It then fails the test, naming the
// command, and is killed with what it started: a test fails, it never hangs.
inline constexpr int kRunBoundSeconds = 300;

inline void FailOverrun(std::string const& what, int seconds) {
    ADD_FAILURE() << what << ": still running after " << seconds << " s, killed";
}

// The wait status of a child the test forked, waited for in short polls up to the bound; past
// it the child is killed and the test fails, naming what overran: -1 then.
inline int WaitForked(pid_t pid, std::string const& what, int seconds = kRunBoundSeconds) {
    int status = 0;
    for (int i = 0; i <= seconds * 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FailOverrun(what, seconds);
    return -1;
}

// Exit status and what a shell command wrote to standard output and error; -1 when it overran
// the bound.
inline std::pair<int, std::string> RunCommand(std::string const& line, int seconds = kRunBoundSeconds) {
    int out[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
    pid_t const pid = ::fork();
    if (pid == 0) {
        // A group of its own, killed whole on an overrun.
        ::setpgid(0, 0);
        if (::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return {-1, ""};
    }
    ::setpgid(pid, pid);
    std::string text;
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool overran = false;
    for (char buf[512];;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            overran = true;
            break;
        }
        ssize_t const n = ::read(out[0], buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(out[0]);
    if (overran) {
        ::kill(-pid, SIGKILL);
        FailOverrun(line, seconds);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (overran) return {-1, text};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 255, text};
}

// The seconds a host command called in the test's process is given to end once asked to stop.
inline constexpr int kStopGraceSeconds = 60;

// A host command called in the test's own process (dmhost::RebuildDdb, dmhost::Backup), bounded
// as RunCommand bounds a child: past the seconds the test fails naming it, and the call is asked
// to stop as SIGTERM asks a command, which ends its waits. One that does not end even then ends
// the test program, named: a test fails, it never hangs. The call's result.
template <class Call>
auto RunInProcess(std::string const& what, Call&& call, int seconds = kRunBoundSeconds) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watch([&] {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) return;
        ADD_FAILURE() << what << ": still running after " << seconds << " s, asked to stop";
        dmhost::RequestStop(SIGTERM);
        if (cv.wait_for(lock, std::chrono::seconds(kStopGraceSeconds), [&] { return done; })) return;
        std::fprintf(stderr, "%s: still running %d s after it was asked to stop: the test program ends\n",
                     what.c_str(), kStopGraceSeconds);
        std::fflush(nullptr);
        std::_Exit(1);
    });
    auto const result = call();
    {
        std::lock_guard held(mu);
        done = true;
    }
    cv.notify_all();
    watch.join();
    return result;
}

// The dmhost program's exit status and output. env: assignments the command runs with (e.g.
// another platform home), none when empty.
inline std::pair<int, std::string> RunDmhost(std::string const& args, std::string const& env = "") {
    return RunCommand((env.empty() ? "" : env + " ") + std::string(DMHOST_BINARY) + " " + args);
}

inline bool Holds(std::string const& hay, std::string const& needle) { return hay.find(needle) != std::string::npos; }

// The archive file a backup's output names; 0 when it names none.
inline int ArchiveFileOf(std::string const& out) {
    size_t const at = out.find("archive file ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 13);
}

// dmhost running as a child process, its standard output and error in files of the scratch
// folder, for tests that signal it while it works. Every wait is bounded; a child still there
// at the end is killed. With silentInput its standard input is a pipe that stays open and
// brings only what Type gives it: a read of it waits.
class DmhostChild {
public:
    DmhostChild(std::filesystem::path const& scratch, std::vector<std::string> args, bool silentInput = false)
        : m_out(scratch / "child.out"), m_err(scratch / "child.err") {
        args.insert(args.begin(), DMHOST_BINARY);
        int input[2] = {-1, -1};
        if (silentInput && ::pipe2(input, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid != 0) {
            if (silentInput) ::close(input[0]);
            m_input = input[1];
            return;
        }
        int const o = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int const e = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
        if (silentInput && ::dup2(input[0], 0) < 0) ::_exit(126);
        // Gone with the test, should the test itself be stopped.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ~DmhostChild() {
        if (m_input >= 0) ::close(m_input);
        if (m_pid > 0 && m_status < 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    DmhostChild(DmhostChild const&) = delete;
    DmhostChild& operator=(DmhostChild const&) = delete;

    pid_t Pid() const { return m_pid; }

    // Whether the condition came true within the seconds while the child ran.
    bool Until(std::function<bool()> const& condition, int seconds) {
        for (auto const end = Deadline(seconds); std::chrono::steady_clock::now() < end;) {
            if (condition()) return true;
            if (Ended()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    void Signal(int signal) const { ::kill(m_pid, signal); }

    // Holds the child where it stands (SIGSTOP), its files and locks kept; whether it was
    // seen stopped within the seconds. Resume lets it go on.
    bool Pause(int seconds) {
        Signal(SIGSTOP);
        return Until([this] { return IsStopped(); }, seconds);
    }
    void Resume() const { Signal(SIGCONT); }

    // Gives the child's standard input the text (silentInput only).
    bool Type(std::string const& text) const {
        return m_input >= 0 && ::write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The exit status (128 and the signal when one killed it), or -1 when the child is still
    // there after the seconds (0: only looks).
    int Wait(int seconds) {
        for (auto const end = Deadline(seconds); std::chrono::steady_clock::now() < end;) {
            if (Ended()) return m_status;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Ended() ? m_status : -1;
    }

    std::string Out() const { return zqtest::FileText(m_out); }
    std::string Err() const { return zqtest::FileText(m_err); }

private:
    static std::chrono::steady_clock::time_point Deadline(int seconds) {
        return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
    bool IsStopped() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("State:", 0) == 0) return line.find("T (stopped)") != std::string::npos;
        return false;
    }
    bool Ended() {
        if (m_status >= 0) return true;
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) != m_pid) return m_pid <= 0;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    std::filesystem::path m_out, m_err;
    pid_t m_pid = -1;
    int m_status = -1;
    int m_input = -1;
};

// What a dmhost run to its end left: its exit status, standard output and standard error apart.
struct Ran {
    int status = -1;
    std::string out, err;
};

// dmhost run with the arguments as they stand (no shell), its outputs kept in scratch; status
// -1 when it overran the seconds (a failure of the test).
inline Ran RunDmhostApart(std::filesystem::path const& scratch, std::vector<std::string> const& args,
                          int seconds = kRunBoundSeconds) {
    DmhostChild child(scratch, args);
    Ran r;
    r.status = child.Wait(seconds);
    r.out = child.Out();
    r.err = child.Err();
    if (r.status < 0) {
        std::string line = "dmhost";
        for (auto const& a : args) line += " " + a;
        FailOverrun(line, seconds);
    }
    return r;
}

// The link tags (type PL_DM_SI_LINK) of a chunk metadata file, by their offsets.
inline std::vector<size_t> LinkTags(std::string const& metadata) {
    std::vector<size_t> out;
    std::string const magic(kTagHeaderMagic, sizeof kTagHeaderMagic);
    for (size_t at = metadata.find(magic); at != std::string::npos; at = metadata.find(magic, at + 1)) {
        if (metadata.size() - at < sizeof(SILinkHdrWithTagHdr)) break;
        _PIPE_LINE_TAG_HEADER h;
        std::memcpy(&h, metadata.data() + at, sizeof h);
        if (zqbe::FromBE(h.buf_type) == PL_DM_SI_LINK && zqbe::FromBE(h.data_size) == sizeof(SILinkHdr))
            out.push_back(at);
    }
    return out;
}

// The engine's row at the index (oldest primary first) made to hold the record of the next, as
// a damaged database may hold it; the two primaries' ids in damaged and held. Empty, or what
// failed.
inline std::string SwapEngineRow(uint32_t engine, size_t index, uint64_t* damaged = nullptr, uint64_t* held = nullptr) {
    std::vector<zqcontrol::sidb::PrimaryRow> rows;
    if (zqcontrol::sidb::ReadPrimaries(engine, rows) != 0 || rows.size() <= index + 1) return "too few rows";
    if (damaged) *damaged = rows[index].record.id;
    if (held) *held = rows[index + 1].record.id;
    sqlite3* db = nullptr;
    if (sqlite3_open(sidbengine::EnginePath(engine).c_str(), &db) != SQLITE_OK) return "cannot open the engine";
    std::string const sql = "UPDATE primary_rec SET record = (SELECT record FROM primary_rec WHERE seq = " +
                            std::to_string(rows[index + 1].record.id) + ") WHERE seq = " +
                            std::to_string(rows[index].record.id);
    std::string const failed =
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? "" : sqlite3_errmsg(db);
    sqlite3_close(db);
    return failed;
}

}  // namespace dmhosttest
