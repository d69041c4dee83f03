/*
 * Builds one text line per call and sends it to two places: a bounded list in memory and a log
 * file. The printf-style methods format their arguments first; they and Text hand the result to
 * Emit, which adds thread, time, module and level. All loggers of the process share one Sink,
 * whose mutex covers both the list and the file, so lines keep the same order in both.
 */
#include "platform/log/EvDebug.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/base/PlatformHome.h"
#include "platform/base/ZqFormat.h"
#include "platform/base/ZqTime.h"
#include "platform/threads/ZqThread.h"

namespace {

constexpr size_t kRecentLines = 4096;

struct Sink {
    std::mutex mu;
    std::string path;
    FILE* file = nullptr;
    std::deque<std::string> recent;
};

Sink& TheSink() {
    static auto* s = new Sink;  // used from static destructors of other units
    return *s;
}


}  // namespace

EvDebug::EvDebug() : m_module("DEFAULT") {}
EvDebug::EvDebug(char const* module) : m_module(module ? module : "DEFAULT") {}

// Module "UXScsi", level 2, job 17, function "Open" and text "done" end the line as "UXScsi L2 J17
// Open: done"; a zero job or an empty function is left out.
void EvDebug::Emit(int level, char const* function, long long jobId, std::string const& text) {
    time_t now = static_cast<time_t>(ZqTime::WallSeconds());
    struct tm tmv {};
    localtime_r(&now, &tmv);
    char prefix[160];
    std::snprintf(prefix, sizeof prefix, "%u %04d/%02d/%02d %02d:%02d:%02d %s L%d", ZqThread::currentThreadID(),
                  tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  m_module.c_str(), level);
    std::string line = prefix;
    if (jobId) line += " J" + std::to_string(jobId);
    if (function && *function) {
        line += " ";
        line += function;
    }
    line += ": ";
    line += text;
    while (!line.empty() && line.back() == '\n') line.pop_back();

    Sink& s = TheSink();
    std::lock_guard g(s.mu);
    s.recent.push_back(line);
    if (s.recent.size() > kRecentLines) s.recent.pop_front();
    std::string path = LogFilePath();
    // Reopens when the log path has changed or the last open failed, so a failed open is tried
    // again on the next line.
    if (path != s.path || !s.file) {
        if (s.file) std::fclose(s.file);
        ZqPlatformHome();
        s.file = std::fopen(path.c_str(), "a");
        s.path = path;
    }
    if (s.file) {
        std::fputs(line.c_str(), s.file);
        std::fputc('\n', s.file);
        // Pushes each line out of the process at once, so a crash does not lose lines still
        // buffered.
        std::fflush(s.file);
    }
}

void EvDebug::debug(int level, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = ZqVFormat(format, ap);
    va_end(ap);
    Emit(level, nullptr, 0, text);
}

void EvDebug::DebugLvl(char const* function, int level, long long jobId, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = ZqVFormat(format, ap);
    va_end(ap);
    Emit(level, function, jobId, text);
}

void EvDebug::debugLvl(char const* function, int level, long long jobId, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = ZqVFormat(format, ap);
    va_end(ap);
    Emit(level, function, jobId, text);
}

void EvDebug::Text(int level, char const* text) { Emit(level, nullptr, 0, text ? text : ""); }

std::vector<std::string> EvDebug::RecentLines() {
    Sink& s = TheSink();
    std::lock_guard g(s.mu);
    return {s.recent.begin(), s.recent.end()};
}

void EvDebug::ClearRecentLines() {
    Sink& s = TheSink();
    std::lock_guard g(s.mu);
    s.recent.clear();
}

std::string EvDebug::LogFilePath() { return ZqPlatformHomePath() + "/EvDebug.log"; }
