#include "platform/log/EventManager.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/base/PlatformHome.h"
#include "platform/control/ZqControl.h"

namespace {
constexpr char kLogFolder[] = "Log";
}  // namespace

ZQPI_EventManager::ZQPI_EventManager(int, int) {}

std::string ZQPI_EventManager::getLogFilesDirectory() {
    zqcontrol::Recorder::Record(zqcontrol::log::kOpZQPIEventManagerGetLogFilesDirectory);
    if (zqcontrol::Faults::Check(zqcontrol::log::kOpZQPIEventManagerGetLogFilesDirectory)) return {};
    std::string const folder = ZqPlatformHome() + "/" + kLogFolder;
    // Log lines may carry what the host reads from media: only its owner reads them.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return folder;
}
