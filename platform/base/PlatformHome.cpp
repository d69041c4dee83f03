#include "platform/base/PlatformHome.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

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

std::string WholeFolderName(std::string const& path) {
    namespace fs = std::filesystem;
    if (path.empty()) return path;
    std::error_code ec;
    // Links are resolved before ".." is taken: "link/.." is the folder above the link's target.
    fs::path const whole = fs::absolute(path, ec);
    if (ec) return fs::path(path).lexically_normal().string();
    fs::path p = fs::weakly_canonical(whole, ec);
    p = (ec ? whole : p).lexically_normal();
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    return p.string();
}
