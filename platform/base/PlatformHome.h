#pragma once
#include <string>

// Folder where the stand-ins keep their state: ZQ_PLATFORM_HOME when set, else
// "./zqplatform". Created (mode 0700) on first use.
std::string ZqPlatformHome();
