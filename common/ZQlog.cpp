#include "common/ZQlog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/base/MDLock.h"
#include "platform/base/ZqLocalTime.h"
#include "platform/log/EvDebug.h"

char dr_log_fname[1024] = "";
ZqCriticalSection logHandlelock;

namespace {

// Name of the file route's log; relative, so it follows the working directory.
char g_szLogName[1024] = "";

// Threads of this process append and rotate one at a time; the file lock below does the
// same between processes. Without both, two writers crossing the threshold together
// rotate twice and push a full generation out early.
std::mutex& FileRouteMutex() {
    static auto* mu = new std::mutex;  // outlives static destructors that may still log
    return *mu;
}

void EnsureLogName() {
    if (g_szLogName[0] == '\0') std::snprintf(g_szLogName, sizeof g_szLogName, "%s", zqlog::kDefaultLogName);
}

// Whether the open file is still the one the name refers to (another process may have
// rotated it away between our open and our lock).
bool StillNamed(int fd, char const* name) {
    struct stat byFd {}, byName {};
    if (::fstat(fd, &byFd) != 0 || ::stat(name, &byName) != 0) return false;
    return byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino;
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

// Appends one line and rotates the file when the line took it past the threshold.
void AppendLine(char const* line, size_t len) {
    std::lock_guard g(FileRouteMutex());
    EnsureLogName();
    char const* name = g_szLogName;
    // A rotation by another process between open and lock sends us round again; a few
    // rounds are plenty, after that the line goes to whatever file we hold.
    for (int round = 0; round < 64; ++round) {
        int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return;
        // False when the file system offers no such lock: the process lock alone then orders writers.
        bool const locked = WaitForWholeFileLock(fd) == 0;
        if (locked && round + 1 < 64 && !StillNamed(fd, name)) {
            ::close(fd);
            continue;
        }
        WriteAll(fd, line, len);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > zqlog::kRotateAboveBytes) Rotate(name);
        ::close(fd);  // releases the file lock
        return;
    }
}

}  // namespace

extern "C" int ZQlog(_ZqLogDef* /*pLogDef*/, int /*level*/, char const* format, ...) {
    struct tm lt {};
    ZQ_localtime(nullptr, &lt);
    // The low 32 bits of the thread handle, as the other modules print it.
    int const tid = static_cast<int>(static_cast<uint32_t>(static_cast<uintptr_t>(pthread_self())));

    char prefix[128];
    int const prefixLen =
        std::snprintf(prefix, sizeof prefix, "%d/%d: %04d/%02d/%02d %02d:%02d:%02d: ", static_cast<int>(::getpid()),
                      tid, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);

    char message[zqlog::kMessageBytes];
    message[0] = '\0';
    if (format) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(message, sizeof message, format, ap);
        va_end(ap);
    }
    message[sizeof message - 1] = '\0';
    size_t const msgLen = std::strlen(message);
    bool const endsWithNewline = msgLen > 0 && message[msgLen - 1] == '\n';

    char line[sizeof prefix + sizeof message + 1];
    size_t len = static_cast<size_t>(prefixLen > 0 ? prefixLen : 0);
    std::memcpy(line, prefix, len);
    std::memcpy(line + len, message, msgLen);
    len += msgLen;
    if (!endsWithNewline) line[len++] = '\n';

    try {
        AppendLine(line, len);
    } catch (...) {
        // The log never fails its caller.
    }
    return 0;
}

extern "C" void InitZQlog(_ZqLogDef* /*pLogDef*/, char const* /*tag*/, char const* /*levelKey*/, int64_t /*pid*/) {
    try {
        std::lock_guard g(FileRouteMutex());
        EnsureLogName();
    } catch (...) {
    }
}

extern "C" void ZQlogSetJobContext(_ZqLogDef* /*pLogDef*/, _JobContext* /*pJobContext*/) {}

extern "C" void ZQlogSetJobID(_ZqLogDef* /*pLogDef*/, int64_t /*jobId*/) {}

int ZQlog(_ZqLogDef* /*pLogDef*/, int /*level*/, char* format, ...) {
    try {
        ZqCriticalSectionLock guard(&logHandlelock);
        EvDebug dbg("TAPECATALOG");
        char message[zqlog::kMessageBytes];
        message[0] = '\0';
        if (format) {
            va_list ap;
            va_start(ap, format);
            std::vsnprintf(message, sizeof message, format, ap);
            va_end(ap);
        }
        message[sizeof message - 1] = '\0';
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
