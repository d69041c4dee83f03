#include "platform/log/EventManager.h"

ZQPI_EventManager::ZQPI_EventManager(int, int) {}
std::string ZQPI_EventManager::getLogFilesDirectory() { return {}; }
