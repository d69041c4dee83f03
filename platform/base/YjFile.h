#pragma once
// File and path helpers of the platform base library.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/base/YjError.h"

class CYjFile {
public:
    // Status of the path (links followed).
    static CYjError Stat(char const* path, struct stat* st);
    static CYjError Chmod(char const* path, uint32_t mode);
    // Sets the access and modification times in seconds since the epoch; -1 keeps a time.
    static CYjError SetTimes(char const* path, int64_t accessTime, int64_t modifyTime);
    // Long names need no preparation on this platform.
    static CYjError EnableLongNamespace(std::string& path);
};

class CYjPath {
public:
    // Joins a folder and a name with exactly one separator.
    static std::string Append(std::string const& folder, std::string const& name);
};
