/*
 * Asks the deduplication engine, for a readless copy, which blocks its target already holds, and
 * turns the answers into 240-byte records. Initialize must succeed first, since sending and
 * collecting need its connection. Each query sent joins the tail of one queue of outstanding
 * requests, and both collecting methods take answers from its head, so answers come out in the
 * order sent. PreCommit then makes the references that the queries left pending durable. The two
 * builders keep no state and only lay out records in network byte order.
 */
#include "platform/sidb/SignatureQuery.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/control/ZqControl.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"

namespace {

using namespace zqcontrol::sidb;

// A fault set without a code yields -1, so an injected fault can never pass for success.
int QueryFaultCode(char const* op) {
    if (auto f = zqcontrol::Faults::Check(op)) return static_cast<int>(f->code ? f->code : -1);
    return 0;
}

// Real seconds per look at the quit flag while an outstanding answer is awaited.
constexpr uint32_t kQuitSliceSec = 1;

}  // namespace

CSignatureQuery::CSignatureQuery() = default;
CSignatureQuery::~CSignatureQuery() = default;

// Calling it again on a ready object returns 0 and keeps the first connection, whatever the new
// parameters say. The outcome is recorded in every case, failures included.
int CSignatureQuery::Initialize(_stSQueryInitParameters const& params) {
    std::string const detail = "store=" + std::to_string(params.uStoreId) + " copy=" + std::to_string(params.uCopyId) +
                               " job=" + std::to_string(params.ullJobId) + " stream=" +
                               std::to_string(params.iStreamId) + " cacheDb=" + std::to_string(params.bUseCacheDb) +
                               " cacheDbSize=" + std::to_string(params.uCacheDbSize) + " notHighLatency=" +
                               std::to_string(params.bNotHighLatency) + " threshold=" +
                               std::to_string(params.uCommitThreshold) + " timeout=" +
                               std::to_string(params.uTimeoutSec) + " client=" +
                               (params.pszClientName ? params.pszClientName : "") +
                               " area=" + (params.pWorkArea ? "yes" : "no");
    int rc = 0;
    if (m_bReady) {
        rc = 0;
    } else if ((rc = QueryFaultCode(kOpSQueryInitialize))) {
    } else if (zqcontrol::Knobs::Get(kKnobSQueryNewReadlessOff).value_or(0)) {
        rc = SQUERY_NEW_READLESS_OFF;
    } else {
        // Held locally until the connection stands: a failed connect leaves the object not ready,
        // and Initialize can be tried again.
        auto api = std::make_unique<CSIDBClientApi>();
        // The job's clients share its pending rows: what the queries leave pending the
        // job's writer commits.
        api->SetJobId(params.ullJobId);
        rc = api->ConnectByEngineId(params.uStoreId, params.uTimeoutSec);
        if (rc == 0) {
            m_pApi = std::move(api);
            m_uTimeoutSec = params.uTimeoutSec;
            m_bReady = true;
        }
    }
    zqcontrol::Recorder::Record(kOpSQueryInitialize, detail + " rc=" + std::to_string(rc));
    return rc;
}

// Stops at the first request that cannot be sent. Those sent before it stay outstanding, and their
// answers still come out of the collecting methods.
int CSignatureQuery::QuerySignaturesAsync(SIDBQueryAndInsertSignaturesRequestParam const* requests, int count) {
    if (int rc = QueryFaultCode(kOpSQueryQuerySignaturesAsync)) return rc;
    if (!m_bReady || !requests || count < 0) return -1;
    std::string ids;
    for (int i = 0; i < count; ++i) {
        SIDBRequest r;
        r.kind = SIDBRequestKind::SignatureQuery;
        r.primary = requests[i].Primary;
        uint64_t requestId = 0;
        if (int rc = m_pApi->SendRequest(r, requestId)) return rc;
        m_Outstanding.push_back({requestId, requests[i].uQueryId});
        ids += (ids.empty() ? "" : " ") + std::to_string(requests[i].uQueryId);
    }
    zqcontrol::Recorder::Record(kOpSQueryQuerySignaturesAsync, ids);
    return 0;
}

// The queue must not be empty. A time-out leaves the head in place, so a later call waits for the
// same request again; any other failure uses the request up.
int CSignatureQuery::TakeHead(uint32_t timeoutSec, std::vector<SIDBQueryAndInsertSignaturesResponseParam>& out) {
    Sent const head = m_Outstanding.front();
    CSIDBClientApi::Answer a;
    int rc = m_pApi->WaitForAnswer(head.requestId, timeoutSec, a);
    if (rc == SIDB_ERR_TIMEOUT) return rc;
    // A claimed answer is gone from the transport: it is this call's, good or bad.
    m_Outstanding.pop_front();
    if (rc == 0) rc = a.rc;
    if (rc) return rc;
    SIDBQueryAndInsertSignaturesResponseParam r;
    // The answer carries the caller's query id here, in host order, for matching it to its
    // request; BuildCLDedupRecord puts the kind in its place.
    r.uFlags = head.queryId;
    // A known block (0) gives inserted 0 and status 0, an unknown one (1) gives inserted 1 and
    // status 0, a sealed one (3) gives inserted 0 and the sealed kind.
    r.bInserted = a.value == sidbengine::kQueryUnknown ? 1 : 0;
    r.uStatus = a.value == sidbengine::kQuerySealed ? static_cast<uint8_t>(kSQueryKindSealed) : 0;
    r.Primary = a.primary;
    r.Secondary = a.secondary;
    out.push_back(r);
    return 0;
}

// Polls without waiting. An answer that is ready behind an unanswered head stays until the head is
// answered. After a failure, the answers already appended remain in `out`.
int CSignatureQuery::GetQuerySignaturesResponse(std::vector<SIDBQueryAndInsertSignaturesResponseParam>& out) {
    if (int rc = QueryFaultCode(kOpSQueryGetResponses)) return rc;
    if (!m_bReady) return -1;
    while (!m_Outstanding.empty()) {
        int const rc = TakeHead(0, out);
        if (rc == SIDB_ERR_TIMEOUT) break;
        if (rc) return rc;
    }
    return 0;
}

// The time-out applies to each answer afresh, not to the whole queue. Once Quit was called, the
// next head is not even polled and the result is SIDB_ERR_TIMEOUT.
int CSignatureQuery::GetPendingQuerySignaturesResponse(std::vector<SIDBQueryAndInsertSignaturesResponseParam>& out) {
    if (int rc = QueryFaultCode(kOpSQueryGetPendingResponses)) return rc;
    if (!m_bReady) return -1;
    while (!m_Outstanding.empty()) {
        // Waited in slices, so that a job told to quit does not sit out the whole time-out.
        uint32_t waited = 0;
        int rc = SIDB_ERR_TIMEOUT;
        while (rc == SIDB_ERR_TIMEOUT && !m_bQuit.load()) {
            // `waited` never passes the time-out, so the unsigned subtraction cannot wrap. A
            // time-out of 0 gives one slice of 0, a single poll.
            uint32_t const slice = std::min(kQuitSliceSec, m_uTimeoutSec - waited);
            rc = TakeHead(slice, out);
            waited += slice;
            if (waited >= m_uTimeoutSec) break;
        }
        if (rc == SIDB_ERR_TIMEOUT && m_bQuit.load()) return SIDB_ERR_TIMEOUT;
        if (rc) return rc;
    }
    return 0;
}

int CSignatureQuery::PreCommit(CSIDBClientApi* pApi) {
    int rc = QueryFaultCode(kOpSQueryPreCommit);
    size_t committed = 0;
    if (!rc) {
        CSIDBClientApi* const api = pApi ? pApi : m_pApi.get();
        // With neither a client passed in nor one of its own there is nothing to commit, which
        // counts as success.
        rc = api ? api->CommitQueryReferences(committed) : 0;
    }
    zqcontrol::Recorder::Record(kOpSQueryPreCommit, "refs=" + std::to_string(committed) + " rc=" + std::to_string(rc));
    return rc;
}

void CSignatureQuery::UpdatePerfCounters() {
    zqcontrol::Recorder::Record(kOpSQueryUpdatePerfCounters, "outstanding=" + std::to_string(m_Outstanding.size()));
}

void CSignatureQuery::Quit() {
    m_bQuit.store(true);
    zqcontrol::Recorder::Record(kOpSQueryQuit);
}

// The object must come from `new`, and must not be touched after this call.
void CSignatureQuery::Release() {
    zqcontrol::Recorder::Record(kOpSQueryRelease, m_bReady ? "ready" : "not ready");
    delete this;
}

void CSignatureQuery::BuildThresholdRecord(uint32_t threshold, void* data240) {
    SIDBQueryAndInsertSignaturesResponseParam r;
    r.uFlags = zqbe::ToBE(kSQueryThresholdFlags);
    r.uSignatureThreshold = zqbe::ToBE(threshold);
    std::memcpy(data240, &r, sizeof r);
}

// The answer is in host order and stays unchanged; only the copy is converted. The commit values
// and the threshold stay zero.
void CSignatureQuery::BuildCLDedupRecord(SIDBQueryAndInsertSignaturesResponseParam const& answer, void* data240) {
    SIDBQueryAndInsertSignaturesResponseParam r;
    r.uFlags = zqbe::ToBE(answer.uStatus == kSQueryKindSealed ? kSQueryKindSealed : 0u);
    r.bInserted = answer.bInserted;
    r.uStatus = answer.uStatus;
    r.Primary = answer.Primary;
    r.Secondary = answer.Secondary;
    ConvertByteOrder(&r.Primary);
    ConvertByteOrder(&r.Secondary);
    std::memcpy(data240, &r, sizeof r);
}

