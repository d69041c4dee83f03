/*
 * Keeps job-manager calls in a process-wide list instead of sending them. The public calls fill a
 * ZQJobClientCall and hand it to Keep, which adds the client's job and any gathered arguments,
 * records it and stores it unless a fault is planned. State, cause and stream calls need a
 * successful init first; before that they return false unrecorded. One mutex guards the list and
 * the console, but not a client's own fields.
 */
#include "platform/server/ZQJobClient.h"

#include <mutex>

#include "platform/control/ZqControl.h"

namespace {

std::mutex g_jobClientMu;
// Never deleted, so the list outlives static destruction. Callers hold g_jobClientMu while they
// use the reference.
std::vector<ZQJobClientCall>& CallList() {
    static auto* v = new std::vector<ZQJobClientCall>;
    return *v;
}

ZQJobClient::Console& TheConsole() {
    static auto* c = new ZQJobClient::Console;
    return *c;
}

}  // namespace

bool ZQJobClient::Keep(ZQJobClientCall call, bool sendsArguments) {
    call.jobId = m_nJobId;
    if (sendsArguments) {
        // Arguments are taken before the fault check, so a failed call uses them up and they do
        // not travel with the next cause.
        call.args = Arguments();
        ClearArguments();
    }
    std::string const op = "ZQJobClient::" + call.op;
    zqcontrol::Recorder::Record(op, std::to_string(call.cause) + " " + std::to_string(call.messageType) + " " +
                                        std::to_string(call.eventCode));
    auto fault = zqcontrol::Faults::Check(op);
    bool const failed = fault && fault->kind == zqcontrol::Fault::Kind::Fail;
    if (!failed) {
        std::lock_guard g(g_jobClientMu);
        CallList().push_back(std::move(call));
    }
    return !failed;
}

bool ZQJobClient::init(char const* serverName, int platformType, int64_t jobId) {
    ZQJobClientCall c;
    c.op = "init";
    c.status = platformType;
    // The job is set before the checks, so it stays even when init fails.
    m_nJobId = jobId;
    if (!serverName || !*serverName) {
        m_bInit = false;
        return false;
    }
    if (!Keep(c, false)) return false;
    m_sServer = serverName;
    m_bInit = true;
    return true;
}

bool ZQJobClient::setJobID(int64_t jobId) {
    m_nJobId = jobId;
    return true;
}

bool ZQJobClient::setJobState(int state, std::vector<int64_t> const& jobs, bool) {
    if (!m_bInit) return false;
    ZQJobClientCall c;
    c.op = "setJobState";
    c.status = state;
    c.jobs = jobs;
    if (!Keep(std::move(c), false)) return false;
    // The console is copied under the lock and called after its release; otherwise a console that
    // calls Calls or SetConsole would deadlock.
    Console console;
    {
        std::lock_guard g(g_jobClientMu);
        console = TheConsole();
    }
    if (console) console(state);
    return true;
}

bool ZQJobClient::setPendingCause(int cause, std::vector<int64_t> const* jobs, EvMessageType type, bool, bool,
                                  int) {
    if (!m_bInit) return false;
    ZQJobClientCall c;
    c.op = "setPendingCause";
    c.cause = cause;
    c.messageType = type;
    if (jobs) c.jobs = *jobs;
    return Keep(std::move(c), true);
}

bool ZQJobClient::setPendingCauseAndEvent(int cause, int severity, int64_t jobId, bool, EvMessageType type, bool,
                                          JMGUIAlertColorLevel, JMPendingCauseFlags, int, uint32_t eventCode) {
    if (!m_bInit) return false;
    ZQJobClientCall c;
    c.op = "setPendingCauseAndEvent";
    c.cause = cause;
    c.severity = severity;
    c.messageType = type;
    c.eventCode = eventCode;
    // Job 0 leaves the list empty; the record still names the client's own job.
    if (jobId) c.jobs.push_back(jobId);
    return Keep(std::move(c), true);
}

bool ZQJobClient::streamComplete(int32_t reservationId, int status, bool) {
    if (!m_bInit) return false;
    ZQJobClientCall c;
    c.op = "streamComplete";
    c.reservationId = reservationId;
    c.status = status;
    return Keep(std::move(c), false);
}

std::vector<ZQJobClientCall> ZQJobClient::Calls() {
    std::lock_guard g(g_jobClientMu);
    return CallList();
}

void ZQJobClient::ClearCalls() {
    std::lock_guard g(g_jobClientMu);
    CallList().clear();
}

void ZQJobClient::SetConsole(Console console) {
    std::lock_guard g(g_jobClientMu);
    TheConsole() = std::move(console);
}
