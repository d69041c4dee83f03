/*
 * Formats one broken condition twice, as a line on stderr and as a recorder entry, and hands back
 * a constant false.
 */
#include "platform/base/ZqAssert.h"

#include <cstdio>
#include <string>

#include "platform/control/ZqControl.h"

bool zqassert(char const* expression, char const* file, char const* function, int line) {
    // Null arguments become empty text here, since neither %s nor the std::string constructor
    // accepts a null pointer.
    char const* expr = expression ? expression : "";
    char const* src = file ? file : "";
    char const* fn = function ? function : "";
    std::fprintf(stderr, "zqassert: (%s) failed at %s:%d in %s\n", expr, src, line, fn);
    zqcontrol::Recorder::Record(zqcontrol::base::kOpZqassert, std::string(expr) + " @ " + src + ":" + std::to_string(line) +
                                                " " + fn);
    return false;
}
