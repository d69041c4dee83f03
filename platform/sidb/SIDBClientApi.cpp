#include "platform/sidb/SIDBClientApi.h"

#include "platform/control/ZqControl.h"

CDBConfig const* CSIDBClientApi::GetConfig() const {
    zqcontrol::Recorder::Record("CSIDBClientApi::GetConfig");
    auto f = zqcontrol::Faults::Check("CSIDBClientApi::GetConfig");
    if (f && f->kind == zqcontrol::Fault::Kind::Fail) return nullptr;
    return m_bHasConfig ? &m_config : nullptr;
}
