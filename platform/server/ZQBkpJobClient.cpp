/*
 * Stands in for the job manager's backup client: calls are recorded and can be failed through
 * platform/control, and the progress calls succeed only once init has.
 */
#include "platform/server/ZQBkpJobClient.h"

#include "platform/control/ZqControl.h"

namespace {

// Records before it looks for a fault, so a call that is made to fail still appears in the record.
bool Failed(char const* op, std::string detail) {
    zqcontrol::Recorder::Record(op, std::move(detail));
    auto f = zqcontrol::Faults::Check(op);
    return f && f->kind == zqcontrol::Fault::Kind::Fail;
}

}  // namespace

bool ZQBkpJobClient::init(char const* serverName, int64_t jobId, int32_t reservationId, int platformType, bool flag,
                          std::string const& jobToken) {
    std::string const server = serverName ? serverName : "";
    std::string const detail = server + " " + std::to_string(jobId) + " " + std::to_string(reservationId) + " " +
                               std::to_string(platformType) + " " + (flag ? "1" : "0") + " " + jobToken;
    // Failed runs first so that a call without a server name is recorded too. A failing init
    // leaves the earlier job and state untouched.
    if (Failed(zqcontrol::server::kOpZQBkpJobClientInit, detail) || server.empty()) return false;
    m_bInit = true;
    m_llJobId = jobId;
    m_iReservationId = reservationId;
    return true;
}

bool ZQBkpJobClient::setChunkCommitted() {
    return !Failed(zqcontrol::server::kOpZQBkpJobClientSetChunkCommitted, std::to_string(m_llJobId)) && m_bInit;
}

bool ZQBkpJobClient::updateInfo(bool force, bool* changed) {
    if (changed) *changed = false;
    return !Failed(zqcontrol::server::kOpZQBkpJobClientUpdateInfo, force ? "1" : "0") && m_bInit;
}
