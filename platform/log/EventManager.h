#pragma once
// The platform's event manager, as far as the media host's programs ask it for their places.
#include <string>

class ZQPI_EventManager {
public:
    ZQPI_EventManager(int instance, int flags);
    // Folder where the host's programs put their log files ("Log" in the platform home),
    // created (0700) when missing; empty when it is not there and cannot be made.
    std::string getLogFilesDirectory();
};

namespace zqcontrol::log {
// Operation name of the stand-in above for zqcontrol::Faults and Recorder.
inline constexpr char kOpZQPIEventManagerGetLogFilesDirectory[] = "ZQPI_EventManager::getLogFilesDirectory";
}  // namespace zqcontrol::log
