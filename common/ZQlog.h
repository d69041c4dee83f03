#pragma once
// Program log. Every component writes its messages through ZQlog: one time-stamped line
// appended to "DrReader.log" in the working directory, rotated through five generations
// once the file grows past 5 MiB.
//
// The plain entry points carry unmangled names so that other modules can call them.
// A second route, overloads with C++ names, sends the text to the platform debug log;
// it is there for outside callers only. Its ZQlog takes a non-const format, the plain
// one a const format: a call with a string literal always takes the file route.
#include <cstddef>
#include <cstdint>

#include "platform/threads/ZqSync.h"

struct _JobContext;

// Per-component log definition. Components allocate it with plain new and never fill it;
// the members are zeroed here so that a verbosity test reads 0, not heap garbage.
struct _ZqLogDef {
    int32_t nDebugLevel = 0;
    char reserved[132] = {};
};
static_assert(sizeof(_ZqLogDef) == 136);

extern "C" {
int ZQlog(_ZqLogDef* pLogDef, int level, char const* format, ...) __attribute__((format(printf, 3, 4)));
void InitZQlog(_ZqLogDef* pLogDef, char const* tag, char const* levelKey, int64_t pid);
void ZQlogSetJobContext(_ZqLogDef* pLogDef, _JobContext* pJobContext);
void ZQlogSetJobID(_ZqLogDef* pLogDef, int64_t jobId);
}

// Debug-log route.
int ZQlog(_ZqLogDef* pLogDef, int level, char* format, ...) __attribute__((format(printf, 3, 4)));
int InitZQlog(_ZqLogDef* pLogDef, char* tag, char* levelKey, long pid, char const* extra);

// Name buffer of the debug-log route; the DR restore utility stores its log path here.
extern char dr_log_fname[1024];
// Serialises the debug-log route.
extern ZqCriticalSection logHandlelock;

namespace zqlog {
constexpr char kDefaultLogName[] = "DrReader.log";
constexpr uint64_t kRotateAboveBytes = 5242880;
constexpr int kGenerations = 5;
constexpr size_t kMessageBytes = 4096;
}  // namespace zqlog
