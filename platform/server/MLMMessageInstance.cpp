#include "platform/server/MLMMessageInstance.h"

#include "platform/control/ZqControl.h"

int MLMMessageInstance::Init(int kind, char const* text) {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpMLMMessageInstanceInit, std::to_string(kind));
    if (auto fault = zqcontrol::Faults::Check(zqcontrol::server::kOpMLMMessageInstanceInit)) {
        m_bInitialized = false;
        return fault->code != 0 ? static_cast<int>(fault->code) : -1;
    }
    m_iKind = kind;
    m_sText = text ? text : "";
    m_bInitialized = true;
    return 0;
}

void MLMMessageInstance::abort() {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpMLMMessageInstanceAbort);
    m_bInitialized = false;
}
