/*
 * Simulates the media manager's message context: each call is recorded and changes only this
 * object's state, and an injected fault can make Init or initMsgCache fail.
 */
#include "platform/server/MLMMessageInstance.h"

#include "platform/control/ZqControl.h"

int MLMMessageInstance::Init(int kind, char const* text) {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpMLMMessageInstanceInit, std::to_string(kind));
    if (auto fault = zqcontrol::Faults::Check(zqcontrol::server::kOpMLMMessageInstanceInit)) {
        // Kind and text keep their earlier values when Init fails.
        m_bInitialized = false;
        // A fault with code 0 becomes -1, because 0 means success.
        return fault->code != 0 ? static_cast<int>(fault->code) : -1;
    }
    m_iKind = kind;
    m_sText = text ? text : "";
    m_bInitialized = true;
    return 0;
}

void MLMMessageInstance::abort() {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpMLMMessageInstanceAbort);
    // The cache flag survives; only a successful Init sets this one again.
    m_bInitialized = false;
}

int MLMMessageInstance::initMsgCache(int64_t jobId, int rcid) {
    zqcontrol::Recorder::Record("MLMMessageInstance::initMsgCache", std::to_string(jobId) + " " + std::to_string(rcid));
    if (auto fault = zqcontrol::Faults::Check("MLMMessageInstance::initMsgCache")) {
        return fault->code != 0 ? static_cast<int>(fault->code) : -1;
    }
    // Job id and RCID are only recorded, so JobId() is unchanged.
    m_bMsgCache = true;
    return 0;
}

void MLMMessageInstance::skipMsgCache() {
    zqcontrol::Recorder::Record("MLMMessageInstance::skipMsgCache");
    m_bMsgCache = false;
}
