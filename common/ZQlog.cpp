#include "common/ZQlog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/base/MDLock.h"
#include "platform/base/ZqLocalTime.h"
#include "platform/base/ZqTime.h"
#include "platform/log/EvDebug.h"

char dr_log_fname[1024] = "";
ZqCriticalSection logHandlelock;

namespace {

// Name of the file route's log; the default is relative, so it follows the working directory.
char g_szLogName[1024] = "";

// Threads of this process append and rotate one at a time; the file lock below does the
// same for rotations between processes. Without both, two writers crossing the threshold
// together rotate twice and push a full generation out early.
std::mutex& FileRouteMutex() {
    static auto* mu = new std::mutex;  // outlives static destructors that may still log
    return *mu;
}

// A null format logs an empty line; an over-long message is cut, never left unterminated.
void FormatMessage(char* message, size_t size, char const* format, va_list ap) {
    message[0] = '\0';
    if (format) std::vsnprintf(message, size, format, ap);
    message[size - 1] = '\0';
}

// Settled by the first line: the DR restore utility's file when it has named one by then
// (its lines, the reader's and the mover's then share one file), else the default.
void EnsureLogName() {
    if (g_szLogName[0] != '\0') return;
    {
        ZqCriticalSectionLock guard(&logHandlelock);
        std::memcpy(g_szLogName, dr_log_fname, sizeof g_szLogName);
    }
    g_szLogName[sizeof g_szLogName - 1] = '\0';
    if (g_szLogName[0] == '\0') std::snprintf(g_szLogName, sizeof g_szLogName, "%s", zqlog::kDefaultLogName);
}

// The log file this process keeps open between lines, its identity, and the process that
// opened it. A forked child shares the open file description, and with it the parent's file
// lock, so it opens its own.
struct HeldLog {
    int fd = -1;
    pid_t pid = 0;
    uint32_t devMajor = 0;
    uint32_t devMinor = 0;
    uint64_t ino = 0;
    void Drop() {
        if (fd >= 0) ::close(fd);  // releases the file lock
        fd = -1;
    }
};

HeldLog& Held() {
    static auto* held = new HeldLog;  // outlives static destructors that may still log
    return *held;
}

void UnlockWholeFile(int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

// The process id, read once per process: a line costs a system call less. A forked child
// reads its own.
std::atomic<pid_t> g_pid{0};

void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }

pid_t ProcessId() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static bool const registered = ::pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
        pid = ::getpid();
        if (registered) g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// A line's prefix changes only with the second and, across a fork, the process: each thread
// keeps the last one it formatted.
struct LinePrefix {
    pid_t pid = 0;
    time_t second = 0;
    size_t len = 0;
    char text[128] = {};
};

LinePrefix const& CurrentPrefix(pid_t pid) {
    thread_local LinePrefix prefix;
    time_t const now = static_cast<time_t>(ZqTime::WallSeconds());
    if (prefix.len != 0 && prefix.pid == pid && prefix.second == now) return prefix;
    struct tm lt {};
    ZQ_localtime(&now, &lt);
    // The low 32 bits of the thread handle, as the other modules print it.
    int const tid = static_cast<int>(static_cast<uint32_t>(static_cast<uintptr_t>(pthread_self())));
    int const n = std::snprintf(prefix.text, sizeof prefix.text, "%d/%d: %04d/%02d/%02d %02d:%02d:%02d: ",
                                static_cast<int>(pid), tid, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                                lt.tm_hour, lt.tm_min, lt.tm_sec);
    prefix.pid = pid;
    prefix.second = now;
    prefix.len = n > 0 ? std::min(static_cast<size_t>(n), sizeof prefix.text - 1) : 0;
    return prefix;
}

bool WriteAll(int fd, char const* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The file's identity and size only. Asking for its times as well would make the file
// system stamp the next append with a fine-grained time, an inode update on every line.
bool IdentityAndSize(int dirFd, char const* name, int flags, struct statx& st) {
    return ::statx(dirFd, name, flags, STATX_INO | STATX_SIZE, &st) == 0 && (st.stx_mask & STATX_INO) &&
           (st.stx_mask & STATX_SIZE);
}

void Rotate(char const* name) {
    char from[sizeof g_szLogName + 16];
    char to[sizeof g_szLogName + 16];
    for (int i = zqlog::kGenerations; i >= 1; --i) {
        std::snprintf(to, sizeof to, "%s.%d", name, i);
        std::remove(to);
        if (i == 1)
            std::snprintf(from, sizeof from, "%s", name);
        else
            std::snprintf(from, sizeof from, "%s.%d", name, i - 1);
        std::rename(from, to);
    }
}

// Appends one line and rotates the file when the line took it past the threshold. The file
// stays open between lines; each line first checks that the name still refers to it, since
// another process may have rotated it away, and the working directory or the name may have
// changed. The held file's identity never changes, so one stat of the name tells both
// whether it is still ours and, being ours, its size.
//
// A line that cannot take the file past the threshold is appended without the file lock:
// appends of whole lines do not mix, and should another process rotate the file in between,
// the line lands in the generation the file just became. Only a line that may cross the
// threshold takes the lock and looks again, so that rotations stay one at a time and each
// happens past the threshold.
void AppendLine(char const* line, size_t len, pid_t pid) {
    std::lock_guard g(FileRouteMutex());
    EnsureLogName();
    char const* name = g_szLogName;
    HeldLog& held = Held();
    if (held.fd >= 0 && held.pid != pid) {
        ::close(held.fd);
        held.fd = -1;
    }
    auto isHeld = [&](struct statx const& st) {
        return st.stx_dev_major == held.devMajor && st.stx_dev_minor == held.devMinor && st.stx_ino == held.ino;
    };
    // A rotation by another process between open and lock sends us round again; a few
    // rounds are plenty, after that the line goes to whatever file we hold.
    for (int round = 0; round < 64; ++round) {
        if (held.fd < 0) {
            held.fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            held.pid = pid;
            if (held.fd < 0) return;
            // Unknown, the identity matches no name: the line goes round again like a rotated one.
            struct statx byFd {};
            bool const known = IdentityAndSize(held.fd, "", AT_EMPTY_PATH, byFd);
            held.devMajor = known ? byFd.stx_dev_major : 0;
            held.devMinor = known ? byFd.stx_dev_minor : 0;
            held.ino = known ? byFd.stx_ino : 0;
        }
        struct statx byName {};
        bool named = IdentityAndSize(AT_FDCWD, name, 0, byName) && isHeld(byName);
        if (named && byName.stx_size + len <= zqlog::kRotateAboveBytes) {
            WriteAll(held.fd, line, len);
            return;
        }
        // False when the file system offers no such lock: the process lock alone then orders writers.
        bool const locked = WaitForWholeFileLock(held.fd) == 0;
        named = IdentityAndSize(AT_FDCWD, name, 0, byName) && isHeld(byName);
        if (!named && round + 1 < 64) {
            held.Drop();
            continue;
        }
        WriteAll(held.fd, line, len);
        // Lines appended without the lock may have come in since: the size is the file's own.
        struct stat byFd {};
        off_t const size = ::fstat(held.fd, &byFd) == 0 ? byFd.st_size : 0;
        if (static_cast<uint64_t>(size) > zqlog::kRotateAboveBytes) {
            Rotate(name);
            held.Drop();
        } else if (locked) {
            UnlockWholeFile(held.fd);
        }
        return;
    }
}

}  // namespace

extern "C" int ZQlog(_ZqLogDef* /*pLogDef*/, int /*level*/, char const* format, ...) {
    pid_t const pid = ProcessId();
    LinePrefix const& prefix = CurrentPrefix(pid);

    char line[sizeof prefix.text + zqlog::kMessageBytes + 1];
    size_t len = prefix.len;
    std::memcpy(line, prefix.text, len);
    // Formatted in place behind the prefix.
    char* const message = line + len;
    va_list ap;
    va_start(ap, format);
    FormatMessage(message, zqlog::kMessageBytes, format, ap);
    va_end(ap);
    size_t const msgLen = std::strlen(message);
    len += msgLen;
    if (msgLen == 0 || message[msgLen - 1] != '\n') line[len++] = '\n';

    try {
        AppendLine(line, len, pid);
    } catch (...) {
        // The log never fails its caller.
    }
    return 0;
}

// Components set up before the DR restore utility names its file: the name waits for the
// first line.
extern "C" void InitZQlog(_ZqLogDef* /*pLogDef*/, char const* /*tag*/, char const* /*levelKey*/, int64_t /*pid*/) {}

extern "C" void ZQlogSetJobContext(_ZqLogDef* /*pLogDef*/, _JobContext* /*pJobContext*/) {}

extern "C" void ZQlogSetJobID(_ZqLogDef* /*pLogDef*/, int64_t /*jobId*/) {}

int ZQlog(_ZqLogDef* /*pLogDef*/, int /*level*/, char* format, ...) {
    try {
        ZqCriticalSectionLock guard(&logHandlelock);
        EvDebug dbg("TAPECATALOG");
        char message[zqlog::kMessageBytes];
        va_list ap;
        va_start(ap, format);
        FormatMessage(message, sizeof message, format, ap);
        va_end(ap);
        dbg.DebugLvl(nullptr, 0, 0, "%s", message);
    } catch (...) {
    }
    return 0;
}

int InitZQlog(_ZqLogDef* /*pLogDef*/, char* /*tag*/, char* /*levelKey*/, long /*pid*/, char const* /*extra*/) {
    try {
        ZqCriticalSectionLock guard(&logHandlelock);
        if (dr_log_fname[0] == '\0') std::snprintf(dr_log_fname, sizeof dr_log_fname, "%s", zqlog::kDefaultLogName);
    } catch (...) {
    }
    return 0;
}
