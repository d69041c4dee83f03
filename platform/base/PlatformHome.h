#pragma once
#include <string>

// The environment variable that names the platform home.
inline constexpr char kPlatformHomeVariable[] = "ZQ_PLATFORM_HOME";

// Folder where the stand-ins keep their state: ZQ_PLATFORM_HOME when set, else
// "./zqplatform". Created (mode 0700) on every call, for callers about to write there.
std::string ZqPlatformHome();

// The same folder, not created: for readers, to whom a missing home reads as empty, and
// for callers that create it only when they open a file there.
std::string ZqPlatformHomePath();

// A folder as it is recorded and compared: whole (a relative path named from the working
// folder), links resolved before ".." is taken, lexically normal and no separator at its end,
// so that every spelling of one folder names it alike; the part of it not there yet is kept as
// named. An empty text stays empty; a path that cannot be made whole is kept as given.
std::string WholeFolderName(std::string const& path);
