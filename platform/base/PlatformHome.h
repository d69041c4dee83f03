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
