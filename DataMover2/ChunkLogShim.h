/*
 * Formats program-log messages into a 4096-byte stack buffer, cutting longer text short, and hands
 * them with their level to a single static EvDebug shared by the whole program; the log definition
 * and job context arguments are ignored.
 */
#pragma once
// Program-log calls of the chunk model until the common logger is linked in.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "platform/log/EvDebug.h"

struct _JobContext;

struct _ZqLogDef {
    int32_t iLevel;
};

inline int ZQlog(_ZqLogDef*, int level, char const* format, ...) __attribute__((format(printf, 3, 4)));
inline int ZQlog(_ZqLogDef*, int level, char const* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    static EvDebug log("ZQlog");
    log.Text(level, text);
    return 0;
}
inline void InitZQlog(_ZqLogDef*, char const*, char const*, int64_t) {}
inline void ZQlogSetJobContext(_ZqLogDef*, _JobContext*) {}
