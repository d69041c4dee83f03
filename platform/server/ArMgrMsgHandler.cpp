#include "platform/server/ArMgrMsgHandler.h"

#include <string>

#include "platform/control/ZqControl.h"

int ArMgrMsgHandler::initMsgCache(int64_t jobId, int rcid) {
    zqcontrol::Recorder::Record("ArMgrMsgHandler::initMsgCache", std::to_string(jobId) + " " + std::to_string(rcid));
    if (auto fault = zqcontrol::Faults::Check("ArMgrMsgHandler::initMsgCache")) {
        return fault->code != 0 ? static_cast<int>(fault->code) : -1;
    }
    m_bMsgCache = true;
    return 0;
}

void ArMgrMsgHandler::setMsgCacheAppId(int64_t appId) {
    zqcontrol::Recorder::Record("ArMgrMsgHandler::setMsgCacheAppId", std::to_string(appId));
    m_llAppId = appId;
}

void ArMgrMsgHandler::skipMsgCache() {
    zqcontrol::Recorder::Record("ArMgrMsgHandler::skipMsgCache");
    m_bMsgCache = false;
}
