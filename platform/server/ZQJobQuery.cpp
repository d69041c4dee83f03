/*
 * Answers job queries from two in-memory tables, one of operation types and one of planned job
 * states, which static setters fill and one mutex guards. Each query first records its call and
 * checks for a planned failure, so a call on an uninitialised object is recorded too. A successful
 * init must come before the other two queries can succeed.
 */
#include "platform/server/ZQJobQuery.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/control/ZqControl.h"

namespace {

std::mutex g_queryMu;
// Allocated once and not destroyed at exit, so the table stays usable while other statics are torn
// down. Callers hold g_queryMu.
std::map<int64_t, int>& OpTypes() {
    static auto* m = new std::map<int64_t, int>;
    return *m;
}

struct StatusPlan {
    int state = ZQJobQuery::kJobRunning;
    uint64_t fromCall = 1;
    uint64_t calls = 0;
};
std::map<int64_t, StatusPlan>& StatusPlans() {
    static auto* m = new std::map<int64_t, StatusPlan>;
    return *m;
}

bool QueryFailed(char const* op, std::string detail) {
    zqcontrol::Recorder::Record(op, std::move(detail));
    auto f = zqcontrol::Faults::Check(op);
    return f && f->kind == zqcontrol::Fault::Kind::Fail;
}

}  // namespace

int ZQJobQuery::init(char const* serverName) {
    std::string const server = serverName ? serverName : "";
    if (QueryFailed(zqcontrol::server::kOpZQJobQueryInit, server + " " + std::to_string(m_iPlatformType))) return 0;
    if (serverName && server.empty()) return 0;
    m_bInit = true;
    return 1;
}

int ZQJobQuery::getOpTypeForJob(int64_t jobId, int& opType) {
    if (QueryFailed(zqcontrol::server::kOpZQJobQueryGetOpTypeForJob, std::to_string(jobId)) || !m_bInit) return 0;
    std::lock_guard g(g_queryMu);
    auto it = OpTypes().find(jobId);
    if (it == OpTypes().end()) return 0;
    opType = it->second;
    return 1;
}

int ZQJobQuery::GetJobStatus(int64_t jobId) {
    if (QueryFailed(zqcontrol::server::kOpZQJobQueryGetJobStatus, std::to_string(jobId)) || !m_bInit) return -1;
    std::lock_guard g(g_queryMu);
    auto it = StatusPlans().find(jobId);
    if (it == StatusPlans().end()) return kJobRunning;
    StatusPlan& plan = it->second;
    // Planned failures return earlier and do not count. With state 5 and fromCall 4, calls 1 to 3
    // answer kJobRunning and the 4th answers 5.
    return ++plan.calls >= plan.fromCall ? plan.state : kJobRunning;
}

void ZQJobQuery::SetJobStatusFrom(int64_t jobId, int state, uint64_t fromCall) {
    std::lock_guard g(g_queryMu);
    StatusPlans()[jobId] = StatusPlan{state, fromCall, 0};
}

void ZQJobQuery::SetOpTypeForJob(int64_t jobId, int opType) {
    std::lock_guard g(g_queryMu);
    OpTypes()[jobId] = opType;
}

void ZQJobQuery::ClearJobs() {
    std::lock_guard g(g_queryMu);
    OpTypes().clear();
    StatusPlans().clear();
}
