#pragma once
// The platform's event manager, as far as the media host's programs ask it for their places.
#include <string>

class ZQPI_EventManager {
public:
    ZQPI_EventManager(int instance, int flags);
    // Folder where the host's programs put their log files; created when missing.
    std::string getLogFilesDirectory();
};
