/*
 * Turns printf-style calls into whole lines and writes them to a file or to standard error.
 * message and error format inside Line, under the lock, and the finished line goes to the virtual
 * showMessage or showError, so an output class needs no lock of its own on that path. DrLogStdio
 * settles in its constructor whether it has a file. ZQLogFile owns such a log, formats its own
 * calls first and hands the result on as text; until init has succeeded it drops them.
 */
#include "DR/DrLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/base/ZqException.h"
#include "platform/base/ZqLocalTime.h"

namespace {

// A text of at most DrLog::kMaxText characters into text; a null format gives an empty one.
void Format(char* text, char const* format, va_list ap) __attribute__((format(printf, 2, 0)));
void Format(char* text, char const* format, va_list ap) {
    text[0] = '\0';
    if (format) std::vsnprintf(text, DrLog::kMaxText + 1, format, ap);
}

}  // namespace

DrLog::~DrLog() = default;

void DrLog::Line(bool isError, char const* format, va_list ap) {
    ZqCriticalSectionLock guard(&m_lock);
    char text[kMaxText + 2];  // room for the newline behind a cut text
    Format(text, format, ap);
    size_t const n = std::strlen(text);
    // Gives exactly one newline where it is absent: "done" becomes "done\n", "done\n" stays, and
    // an empty text becomes a bare newline. A cut text has n = 4095, so the newline lands at index
    // 4095 and the terminator at 4096, the last byte of the buffer.
    if (n == 0 || text[n - 1] != '\n') {
        text[n] = '\n';
        text[n + 1] = '\0';
    }
    if (isError)
        showError(text);
    else
        showMessage(text);
}

void DrLog::message(char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    Line(false, format, ap);
    va_end(ap);
}

void DrLog::error(char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    Line(true, format, ap);
    va_end(ap);
}

void DrLog::debug(char const* /*format*/, ...) {}

DrLogStdio::DrLogStdio(char const* fileName) {
    if (!fileName || !*fileName) return;
    // Created 0640 and narrowed to it when it was wider; never widened.
    int const fd = ::open(fileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd >= 0) m_pFile = ::fdopen(fd, "a");
    if (!m_pFile) {
        // When fdopen fails it has not taken over the descriptor, so it must be closed here before
        // the throw.
        if (fd >= 0) ::close(fd);
        throw ZqException("DrLogStdio::DrLogStdio",
                          std::string("Failed to open file \"") + fileName + "\" for writing.", __FILE__, __LINE__,
                          -1);
    }
    struct stat st {};
    // Only surplus bits cause a change: 0644 has 0004 too many and becomes 0640, while 0600 has
    // none and stays 0600.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~kFileMode) != 0)
        ::fchmod(fd, st.st_mode & kFileMode);
}

DrLogStdio::~DrLogStdio() {
    if (m_pFile) std::fclose(m_pFile);
}

void DrLogStdio::Prefixed(char const* label, char const* line) {
    struct tm lt {};
    ZQ_localtime(nullptr, &lt);
    // The low 32 bits of the thread handle, as the program log prints it: both write one file.
    int const tid = static_cast<int>(static_cast<uint32_t>(static_cast<uintptr_t>(pthread_self())));
    std::fprintf(m_pFile, "%d/%d: %04d/%02d/%02d %02d:%02d:%02d: %s%s", static_cast<int>(::getpid()), tid,
                 lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, label, line);
    // Flushed per line, so that a line does not wait in the buffer and is not lost if the process
    // dies.
    std::fflush(m_pFile);
}

void DrLogStdio::showMessage(char const* line) {
    if (m_pFile)
        Prefixed("", line);
    else
        std::fprintf(stderr, "> %s", line);
}

void DrLogStdio::showError(char const* line) {
    if (m_pFile)
        Prefixed("ERROR: ", line);
    else
        std::fprintf(stderr, "*** %s", line);
}

void DrLogStdio::showDebug(char const* line) { std::fputs(line, stderr); }

ZQLogFile::~ZQLogFile() = default;

int ZQLogFile::init(char const* fileName) {
    // The old log is closed before the new one opens, and a throwing constructor then leaves the
    // pointer null, which Message tests.
    m_pLog.reset();
    m_pLog = std::make_unique<DrLogStdio>(fileName);
    return 0;
}

void ZQLogFile::Message(char const* format, va_list ap) {
    if (!m_pLog) return;
    char text[DrLog::kMaxText + 1];
    Format(text, format, ap);
    // The text is already formatted; passed as the format itself, a percent sign in it would be
    // read as a conversion.
    m_pLog->message("%s", text);
}

void ZQLogFile::Debug(char const* /*function*/, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    Message(format, ap);
    va_end(ap);
}

void ZQLogFile::debug(int /*level*/, char const* /*function*/, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    Message(format, ap);
    va_end(ap);
}
