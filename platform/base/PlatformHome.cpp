#include "platform/base/PlatformHome.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

std::string ZqPlatformHomePath() {
    char const* env = std::getenv(kPlatformHomeVariable);
    return (env && *env) ? env : "./zqplatform";
}

std::string ZqPlatformHome() {
    std::string home = ZqPlatformHomePath();
    if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
        // Left to the caller: the first file opened there reports the failure.
    }
    return home;
}
