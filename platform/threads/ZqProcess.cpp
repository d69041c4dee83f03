/*
 * Spawns one child with posix_spawn and collects its exit status with waitpid. m_pid links the
 * calls: a successful start sets it, a wait that reaps the child or fails in waitpid puts it back
 * to -1, and a timed-out wait keeps it so that the caller can wait again. Both operations record
 * themselves and consult the planned faults before they look at m_pid. The character-buffer
 * overloads run the string ones and copy the reason out on failure.
 */
#include "platform/threads/ZqProcess.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"

extern char** environ;

namespace {

// How often a bounded wait looks at the child, in platform milliseconds.
constexpr uint64_t kPollMs = 5;

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string Injected(zqcontrol::Fault const& f) {
    return "injected failure: " + std::string(std::strerror(static_cast<int>(f.code)));
}

void CopyError(std::string const& text, char* buffer, int size) {
    if (!buffer || size <= 0) return;
    std::memcpy(buffer, text.data(), std::min(text.size(), static_cast<size_t>(size)));
    buffer[size - 1] = 0;
}

// A child that exits with 3 gives 3; one killed by signal 9 gives 128 + 9 = 137.
int ExitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ZqProcess::~ZqProcess() {
    if (m_pid > 0) {
        int status = 0;
        ::waitpid(m_pid, &status, WNOHANG);
    }
}

bool ZqProcess::StartProcess(char const* path, char const* commandLine, std::string* error, int /*flags*/) {
    std::string const p = path ? path : "";
    std::string const line = commandLine ? commandLine : "";
    zqcontrol::Recorder::Record(zqcontrol::threads::kOpStartProcess, p + "|" + line);
    if (auto f = zqcontrol::Faults::Check(zqcontrol::threads::kOpStartProcess); f && f->Fails()) {
        SetError(error, Injected(*f));
        return false;
    }
    // m_pid stays set until a wait clears it, so a child that has ended but was not waited for
    // still blocks a new start.
    if (m_pid > 0) {
        SetError(error, "a process is already running");
        return false;
    }
    if (p.empty()) {
        SetError(error, "no program path");
        return false;
    }
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        // Without a further blank, find gives npos and min turns it into the line's end. Empty
        // pieces are dropped: "a  b" yields "a" and "b". Quotes have no special meaning.
        size_t const end = std::min(line.find(' ', at), line.size());
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (words.empty()) words.push_back(p);
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change until the spawn has
    // returned.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int const rc = ::posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        SetError(error, p + ": " + std::strerror(rc));
        return false;
    }
    m_pid = pid;
    return true;
}

bool ZqProcess::WaitForProcessToEnd(int* exitStatus, std::string* error, int timeoutMs) {
    zqcontrol::Recorder::Record(zqcontrol::threads::kOpWaitForProcessToEnd, std::to_string(timeoutMs));
    if (auto f = zqcontrol::Faults::Check(zqcontrol::threads::kOpWaitForProcessToEnd); f && f->Fails()) {
        SetError(error, Injected(*f));
        return false;
    }
    if (m_pid <= 0) {
        SetError(error, "no process started");
        return false;
    }
    bool const bounded = timeoutMs >= 0;
    uint64_t const deadline = bounded ? ZqTime::NowMs() + static_cast<uint64_t>(timeoutMs) : 0;
    for (;;) {
        int status = 0;
        // Without a limit the call blocks until the child ends; with one it returns 0 at once
        // while the child runs.
        pid_t const got = ::waitpid(m_pid, &status, bounded ? WNOHANG : 0);
        if (got == m_pid) {
            m_pid = -1;
            if (exitStatus) *exitStatus = ExitStatus(status);
            return true;
        }
        if (got < 0 && errno != EINTR) {
            SetError(error, std::string("waitpid: ") + std::strerror(errno));
            m_pid = -1;
            return false;
        }
        // An interrupted call is repeated at once, without a sleep.
        if (!bounded || got < 0) continue;
        uint64_t const now = ZqTime::NowMs();
        // Tested after the look at the child, so a time-out of 0 still reaps one that has already
        // ended.
        if (now >= deadline) {
            SetError(error, "timed out waiting for the process");
            return false;
        }
        // The last sleep is cut to the time left: with 2 ms to go it asks for 2, not 5.
        ZqTime::SleepMs(std::min(kPollMs, deadline - now));
    }
}

bool ZqProcess::StartProcess(char const* path, char const* commandLine, char* error, int size, int flags) {
    std::string text;
    bool const ok = StartProcess(path, commandLine, &text, flags);
    if (!ok) CopyError(text, error, size);
    return ok;
}

bool ZqProcess::WaitForProcessToEnd(int& exitStatus, char* error, int size, int timeoutMs) {
    std::string text;
    bool const ok = WaitForProcessToEnd(&exitStatus, &text, timeoutMs);
    if (!ok) CopyError(text, error, size);
    return ok;
}
