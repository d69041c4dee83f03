/*
 * Queues deduplication-database requests and answers them on the client's own thread, from the
 * engine when one is connected, otherwise with scripted or empty answers. SendRequest puts a
 * request in `sent` and wakes the thread, Run moves its result to `answered`, and WaitForAnswer
 * claims it there by request id. Commits, known-block queries, alternate lists and bad marks skip
 * the queue and call the engine on the caller's thread. One mutex guards the queues and the
 * connection; a request or commit copies the engine pointer under it and lets it go before the
 * engine works. A client must be connected before it accepts requests.
 */
#include "platform/sidb/SIDBClientApi.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"
#include "platform/sidb/SIDBEngine.h"
#include "platform/sidb/SignatureQuery.h"

namespace {

using namespace zqcontrol::sidb;

// An entry of `sent`. Only the front entry's due time counts: if the first request has delay 500
// and the second delay 0, the second still waits until the first is answered.
struct Pending {
    uint64_t id;
    uint64_t dueMs;
    SIDBRequest request;
    bool scripted;  // the answer below stands; else the engine makes it
    // Also goes out as it is when no engine is connected at the time of answering, whatever
    // `scripted` says.
    CSIDBClientApi::Answer answer;
};

// Most requests one engine transaction answers.
constexpr size_t kMaxBatch = 64;
// Real time between looks at the hold knob while answers are held.
constexpr std::chrono::milliseconds kHoldSlice{2};

// "rc=N err=N value=N delay=MS"; unknown tokens are ignored.
void ParseScript(std::string const& text, CSIDBClientApi::Answer& answer, uint64_t& delayMs) {
    // "rc=5 delay=200" sets rc to 5 and the delay to 200. Fields without a token keep what the
    // caller passed in, so the delay from the knob survives a script that names none.
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        auto eq = tok.find('=');
        if (eq == std::string::npos) continue;
        std::string key = tok.substr(0, eq);
        // Parses from just after the '='; text that does not start with a number gives 0.
        long long v = std::strtoll(tok.c_str() + eq + 1, nullptr, 10);
        if (key == "rc") answer.rc = static_cast<int>(v);
        else if (key == "err") answer.error = static_cast<int32_t>(v);
        else if (key == "value") answer.value = static_cast<uint32_t>(v);
        else if (key == "id") answer.id = static_cast<uint64_t>(v);
        else if (key == "delay") delayMs = v > 0 ? static_cast<uint64_t>(v) : 0;
    }
}

// An unset knob counts as 0, not held. Nothing signals the condition variable when a knob changes,
// so Run has to poll it every kHoldSlice.
bool AnswersHeld() { return zqcontrol::Knobs::Get(kKnobSidbHoldAnswers).value_or(0) != 0; }
bool AddReferencesHeld() { return zqcontrol::Knobs::Get(kKnobSidbAddRefWindowFull).value_or(0) != 0; }

// Turns a planned fault into a result code. A fault planned with code 0 comes back as -1, because
// callers take 0 to mean that no fault is set.
int FaultCode(char const* op) {
    if (auto f = zqcontrol::Faults::Check(op)) return static_cast<int>(f->code ? f->code : -1);
    return 0;
}

// Incremented before use, so the first client gets 1. Atomic because clients may be constructed on
// several threads at once.
std::atomic<uint64_t> g_clientSerial{0};

// The engine's answer to one request that is not answered in a batch.
CSIDBClientApi::Answer AnswerOne(sidbengine::Engine& e, std::string const& owner, SIDBRequest const& r,
                                 SIDBBlockCheck const& check) {
    // Runs with the client's mutex released, so it works only on what Run copied for it. A failing
    // engine call returns with just rc set and no records marked as present.
    CSIDBClientApi::Answer a;
    if (r.kind == SIDBRequestKind::SignatureQuery) {
        a.primary = r.primary;
        a.secondary = r.secondary;
        bool const sealed = zqcontrol::Knobs::Get(kKnobSidbSigQuerySealed).value_or(0) != 0;
        if ((a.rc = e.QuerySignature(owner, sealed, a.primary, a.secondary, a.value))) return a;
        a.id = a.primary.id;
        a.hasRecords = true;
        return a;
    }
    // Finding nothing is not a failure here: rc stays 0 and the answer goes back without records.
    // Only a hit sets value to 1 and carries the stored primary.
    if (r.kind == SIDBRequestKind::LinkCheck) {
        if ((a.rc = FaultCode(kOpSidbLinkCheck))) return a;
        bool exists = false;
        CPrimaryRecord stored;
        if ((a.rc = e.LinkCheck(r.primary, exists, stored, check)) || !exists) return a;
        a.value = 1;
        a.id = stored.id;
        a.hasRecords = true;
        a.primary = stored;
        return a;
    }
    // Takes whatever kind was not handled above. Run keeps query-and-insert and scripted requests
    // away from here, and SendRequest marks plain ones as scripted.
    a.primary = r.primary;
    a.secondary = r.secondary;
    if ((a.rc = e.AddReference(a.primary, a.secondary, check))) return a;
    a.id = a.primary.id;
    a.hasRecords = true;
    return a;
}

}  // namespace

// Once the answering thread runs, the queues, `stop`, `engine`, `owner` and `blockCheck` are
// touched under `mu` only, until the destructor has joined that thread.
struct CSIDBClientApi::Impl {
    EvDebug* pLog = nullptr;
    CDBConfig config;
    bool hasConfig = false;
    bool connected = false;
    uint32_t engineId = 0;
    uint32_t version = 2;
    uint64_t jobId = 0;
    uint64_t rcId = 0;
    uint64_t const serial = ++g_clientSerial;
    std::shared_ptr<sidbengine::Engine> engine;
    std::string owner;  // whose pending rows this client's requests make
    SIDBBlockCheck blockCheck;
    // GetErrorString returns a pointer into this buffer, so each call overwrites the text of the
    // one before.
    char errorText[128] = "";

    std::mutex mu;
    std::condition_variable cv;
    uint64_t nextId = 1;
    std::deque<Pending> sent;             // not yet answered, in submission order
    // An answer whose waiter timed out stays here until a later WaitForAnswer claims it; nothing
    // else takes it out.
    std::map<uint64_t, Answer> answered;  // answered, not yet claimed
    bool stop = false;
    // Started by the first accepted request, so a client that sends none has no thread to join.
    std::thread answerer;

    // Job 42 gives "job 42", the same for all clients of that job, which is how they share pending
    // rows. Job 0 gives a name from the serial, such as "client 3", that no other client has.
    std::string OwnerName() const {
        return jobId ? "job " + std::to_string(jobId) : "client " + std::to_string(serial);
    }

    // Leaves the engine (and its owner's pending rows, when it was the owner's last client).
    void Release() {
        // Detach needs the engine, so it comes before the reset. Does nothing without an engine,
        // so a first connection can call it too. An engine call already running keeps its own
        // shared pointer.
        if (engine) engine->Detach(owner);
        engine.reset();
    }

    // Answers in submission order, each when its delay has passed. The engine's answers go
    // in batches: consecutive requests that are due, answered by one durable transaction.
    void Run() {
        // Each pass takes one step for the front of `sent` and starts over, because the knobs, the
        // connection and `stop` may all have changed while the mutex was released.
        std::unique_lock lk(mu);
        for (;;) {
            cv.wait(lk, [&] { return stop || !sent.empty(); });
            // Stopping wins over waiting requests: what is still in `sent` is never answered.
            if (stop) return;
            if (AnswersHeld()) {
                cv.wait_for(lk, kHoldSlice);
                continue;
            }
            uint64_t const due = sent.front().dueMs;
            uint64_t const now = ZqTime::NowMs();
            if (now < due) {
                // Waits on the platform clock. The predicate also looks at `stop`, so that a
                // destructor need not sit out a long delay.
                ZqTime::WaitFor(cv, lk, due - now, [&] { return stop || ZqTime::NowMs() >= due; });
                continue;
            }
            // The engine is looked at now, not at submission, so a request sent over one
            // connection can be answered over the next.
            if (sent.front().scripted || !engine) {
                Pending p = std::move(sent.front());
                sent.pop_front();
                answered[p.id] = p.answer;
                cv.notify_all();
                continue;
            }
            // Comes after the scripted case, so a scripted add-reference is not held. A held one
            // at the front keeps everything behind it waiting as well.
            if (sent.front().request.kind == SIDBRequestKind::AddReference && AddReferencesHeld()) {
                cv.wait_for(lk, kHoldSlice);
                continue;
            }
            if (sent.front().request.kind != SIDBRequestKind::QueryAndInsert) {
                // Copies all that the engine call needs, since SetJobId, SetBlockCheck or a new
                // connection may change the members while the mutex is released.
                SIDBRequest const request = sent.front().request;
                uint64_t const id = sent.front().id;
                std::shared_ptr<sidbengine::Engine> const e = engine;
                std::string const who = owner;
                SIDBBlockCheck const check = blockCheck;
                lk.unlock();
                Answer const a = AnswerOne(*e, who, request, check);
                // Recorded before the answer is published, so a caller that has its answer also
                // finds the record.
                zqcontrol::Recorder::Record(kOpSidbAnswered, std::to_string(id) + " rc=" + std::to_string(a.rc));
                lk.lock();
                // The front is still the same request: new ones go to the back, and only this
                // thread removes any.
                sent.pop_front();
                answered[id] = a;
                cv.notify_all();
                continue;
            }
            // The requests stay in `sent` while the engine works, so that their waiters
            // still find them; only this thread takes them out.
            std::vector<sidbengine::QueryAndInsertItem> batch;
            std::string ids;
            // Collects the leading run of requests that may share a transaction. With 70 due the
            // first batch takes 64 and the next 6; a link check in third place ends the batch at
            // two. The front entry has passed these tests already, so the batch is never empty.
            for (Pending const& p : sent) {
                if (p.scripted || p.dueMs > now || batch.size() == kMaxBatch ||
                    p.request.kind != SIDBRequestKind::QueryAndInsert)
                    break;
                batch.push_back({p.request.primary, p.request.secondary, false});
                ids += (ids.empty() ? "" : " ") + std::to_string(p.id);
            }
            std::shared_ptr<sidbengine::Engine> const e = engine;
            std::string const who = owner;
            SIDBBlockCheck const check = blockCheck;
            lk.unlock();
            int const rc = e->QueryAndInsert(who, batch, check);
            zqcontrol::Recorder::Record(kOpSidbAnswered, ids + " rc=" + std::to_string(rc));
            lk.lock();
            // The batch was copied from the front of `sent` in order, and later requests were
            // added behind it, so each item belongs to the entry now at the front.
            for (sidbengine::QueryAndInsertItem const& item : batch) {
                Pending p = std::move(sent.front());
                sent.pop_front();
                Answer& a = answered[p.id];
                a.rc = rc;
                // The transaction succeeds or fails as a whole, so on failure each request of the
                // batch gets the same rc and no records.
                if (rc) continue;
                a.value = item.inserted ? 1 : 0;
                a.id = item.primary.id;
                a.hasRecords = true;
                a.primary = item.primary;
                a.secondary = item.secondary;
            }
            // Waiters for different ids share one condition variable. Waking a single one could
            // pick a thread whose answer is not among these.
            cv.notify_all();
        }
    }
};

CSIDBClientApi::CSIDBClientApi(EvDebug* pLog) : m_pImpl(std::make_unique<Impl>()) {
    m_pImpl->pLog = pLog;
    // The job id is still 0, so this is the client's private name until SetJobId gives it a job.
    m_pImpl->owner = m_pImpl->OwnerName();
}

CSIDBClientApi::~CSIDBClientApi() {
    {
        // Set under the mutex so that the thread cannot miss it between testing its predicate and
        // going to sleep.
        std::lock_guard g(m_pImpl->mu);
        m_pImpl->stop = true;
    }
    m_pImpl->cv.notify_all();
    // Joined before Release, because Run uses the engine and the owner name. An engine call in
    // progress finishes first.
    if (m_pImpl->answerer.joinable()) m_pImpl->answerer.join();
    m_pImpl->Release();
}

void CSIDBClientApi::SetJobId(uint64_t jobId) {
    zqcontrol::Recorder::Record(kOpSidbSetJobId, std::to_string(jobId));
    std::lock_guard g(m_pImpl->mu);
    m_pImpl->jobId = jobId;
    std::string const owner = m_pImpl->OwnerName();
    // The same job id again changes nothing; detaching here could drop pending rows that are still
    // wanted.
    if (owner == m_pImpl->owner) return;
    if (m_pImpl->engine) {
        // Joins the new owner before leaving the old one. Rows already pending under the old name
        // are not renamed by this method.
        m_pImpl->engine->Attach(owner);
        m_pImpl->engine->Detach(m_pImpl->owner);
    }
    m_pImpl->owner = owner;
}

void CSIDBClientApi::SetRCId(uint64_t rcId) {
    zqcontrol::Recorder::Record(kOpSidbSetRCId, std::to_string(rcId));
    std::lock_guard g(m_pImpl->mu);
    m_pImpl->rcId = rcId;
}

void CSIDBClientApi::UpdatePerfCounters() { zqcontrol::Recorder::Record(kOpSidbUpdatePerfCounters); }

// how: 0 copy, 1 volume, 2 engine.
int CSIDBClientApi::ConnectTo(int how, uint32_t id) {
    // The lookup and the opening of the engine happen before the mutex is taken, so other calls on
    // this client are not held up by them.
    int rc = FaultCode(kOpSidbConnect);
    std::shared_ptr<sidbengine::Engine> engine;
    sidbengine::EngineConfig cfg;
    bool const configured = rc == 0 && sidbengine::Configured();
    if (configured) {
        auto const by = how == 0 ? sidbengine::By::Copy : how == 1 ? sidbengine::By::Volume : sidbengine::By::Engine;
        rc = sidbengine::Lookup(by, id, cfg);
        if (rc == 0) rc = sidbengine::Engine::Acquire(cfg, engine);
    }
    std::lock_guard g(m_pImpl->mu);
    // What is still in flight is answered over the new connection.
    m_pImpl->Release();
    // The old connection is gone by now even if the new one failed. The client is then
    // disconnected, while its engine id, version and configuration keep their earlier values.
    m_pImpl->connected = rc == 0;
    if (rc != 0) return rc;
    if (!configured) {
        m_pImpl->engineId = id;
        m_pImpl->version = 2;
        return 0;
    }
    m_pImpl->engine = engine;
    engine->Attach(m_pImpl->owner);
    m_pImpl->engineId = cfg.engineId;
    m_pImpl->version = cfg.version;
    std::vector<CDBGroupConfig> groups;
    for (std::string const& name : cfg.groupClients) groups.emplace_back(name);
    m_pImpl->config = CDBConfig(cfg.splitIds, std::move(groups));
    m_pImpl->hasConfig = true;
    return 0;
}

int CSIDBClientApi::ConnectByCopyId(uint32_t copyId) {
    zqcontrol::Recorder::Record(kOpSidbConnectByCopyId, std::to_string(copyId));
    return ConnectTo(0, copyId);
}

int CSIDBClientApi::ConnectByVolumeId(uint32_t volumeId) {
    zqcontrol::Recorder::Record(kOpSidbConnectByVolumeId, std::to_string(volumeId));
    return ConnectTo(1, volumeId);
}

int CSIDBClientApi::ConnectByEngineId(uint32_t engineId, uint32_t timeoutSec) {
    zqcontrol::Recorder::Record(kOpSidbConnectByEngineId, std::to_string(engineId) + " " + std::to_string(timeoutSec));
    return ConnectTo(2, engineId);
}

bool CSIDBClientApi::IsConnected() const {
    std::lock_guard g(m_pImpl->mu);
    return m_pImpl->connected;
}

uint32_t CSIDBClientApi::GetEngineId() const {
    std::lock_guard g(m_pImpl->mu);
    return m_pImpl->engineId;
}

uint32_t CSIDBClientApi::GetVersion() const {
    std::lock_guard g(m_pImpl->mu);
    return m_pImpl->version;
}

// Known texts are copied into the client's buffer as well, so the returned pointer has the same
// lifetime for every code. A code without a text, such as 7, gives "Deduplication database error
// 7".
char const* CSIDBClientApi::GetErrorString(int code) {
    char const* text = nullptr;
    switch (code) {
    case SIDB_ERR_ENGINE_FAILURE: text = "The deduplication engine could not complete the request"; break;
    case SIDB_ERR_NOTHING_PENDING: text = "No deduplication database request is pending"; break;
    case SIDB_ERR_TIMEOUT: text = "The deduplication database did not answer in time"; break;
    case SIDB_ERR_ENGINE_BUSY:
        text = "The deduplication database is busy: another process held it longer than the wait allows";
        break;
    case SIDB_ERR_DB_CORRUPTED: text = "The deduplication database is corrupted"; break;
    case SIDB_ERR_SIGNATURE_UNKNOWN: text = "The signature is not in the deduplication database"; break;
    case SIDB_ERR_NO_ENGINE: text = "No deduplication engine serves the copy, volume or engine"; break;
    case SIDB_ERR_UNKNOWN_PRIMARY: text = "The primary record to commit is unknown"; break;
    case SIDB_ERR_LOCATION_CONFLICT: text = "The primary record is committed at another location"; break;
    case SIDB_ERR_PATH_NOT_MOUNTED: text = "The deduplication database path is not mounted"; break;
    default: break;
    }
    if (text)
        std::snprintf(m_pImpl->errorText, sizeof m_pImpl->errorText, "%s", text);
    else
        std::snprintf(m_pImpl->errorText, sizeof m_pImpl->errorText, "Deduplication database error %d", code);
    return m_pImpl->errorText;
}

int CSIDBClientApi::SendRequest(SIDBRequest const& request, uint64_t& requestId) {
    // Tested first, so a request refused by a fault uses up no script entry and gets no id.
    if (int rc = FaultCode(kOpSidbSubmit)) return rc;
    Answer answer;
    // A negative knob counts as 0; cast to unsigned as it is, it would become an enormous delay.
    uint64_t delayMs = static_cast<uint64_t>(std::max<int64_t>(0, zqcontrol::Knobs::Get(kKnobSidbAnswerDelayMs).value_or(0)));
    bool scripted = false;
    if (auto script = zqcontrol::Script::Pop(kOpSidbAnswer)) {
        ParseScript(*script, answer, delayMs);
        scripted = true;
    }
    {
        std::lock_guard g(m_pImpl->mu);
        if (!m_pImpl->connected) return -1;
        // Plain requests never reach the engine: they get the scripted answer if there is one,
        // else the empty one.
        scripted = scripted || request.kind == SIDBRequestKind::Plain;
        requestId = m_pImpl->nextId++;
        m_pImpl->sent.push_back({requestId, ZqTime::NowMs() + delayMs, request, scripted, answer});
        // The new thread blocks on the mutex until this scope ends. It may use `this` because the
        // destructor joins it.
        if (!m_pImpl->answerer.joinable()) m_pImpl->answerer = std::thread([this] { m_pImpl->Run(); });
    }
    m_pImpl->cv.notify_all();
    zqcontrol::Recorder::Record(kOpSidbSubmit,
                                std::to_string(requestId) + " kind=" + std::to_string(static_cast<int>(request.kind)));
    return 0;
}

int CSIDBClientApi::WaitForAnswer(uint64_t requestId, uint32_t timeoutSec, Answer& answer) {
    std::unique_lock lk(m_pImpl->mu);
    auto& answered = m_pImpl->answered;
    // Run keeps a request in `sent` until it puts the answer in `answered`, both under the mutex,
    // so an id found in neither was never issued or is already claimed. That fails at once instead
    // of waiting out the time.
    bool const known = answered.count(requestId) != 0 ||
                       std::any_of(m_pImpl->sent.begin(), m_pImpl->sent.end(),
                                   [&](Pending const& p) { return p.id == requestId; });
    if (!known) return -1;
    // Widened before multiplying: 5,000,000 seconds is 5,000,000,000 ms, more than 32 bits hold. A
    // time-out of 0 only looks whether the answer is in.
    uint64_t const waitMs = static_cast<uint64_t>(timeoutSec) * 1000;
    if (waitMs > 0 && answered.count(requestId) == 0 && zqcontrol::Hooks::Any()) {
        // The hook runs without the mutex so that it can call this client. The answer may arrive
        // meanwhile, so the wait below tests for it again.
        lk.unlock();
        zqcontrol::Hooks::Run(kHookSidbWaitForAnswer, this, std::to_string(requestId));
        lk.lock();
    }
    if (!ZqTime::WaitFor(m_pImpl->cv, lk, waitMs, [&] { return answered.count(requestId) != 0; }))
        return SIDB_ERR_TIMEOUT;
    answer = answered[requestId];
    // An answer can be claimed once; asking for the same id again gives -1.
    answered.erase(requestId);
    lk.unlock();
    // Returns only the state of the transport. The engine's result is in answer.rc, which the
    // caller has to check separately.
    return FaultCode(kOpSidbReceive);
}

int CSIDBClientApi::CommitPrimaryRecords(std::vector<SIDBCommitPrimaryData> const* list, bool /*waitForResponse*/) {
    std::string detail;
    // Builds the record's text, for instance "7@4096 9@8192" for two primaries, each id with its
    // offset.
    if (list)
        for (SIDBCommitPrimaryData const& e : *list)
            detail += (detail.empty() ? "" : " ") + std::to_string(e.id) + "@" + std::to_string(e.objMetaOffset);
    int rc = FaultCode(kOpSidbCommit);
    std::shared_ptr<sidbengine::Engine> engine;
    std::string owner;
    {
        std::lock_guard g(m_pImpl->mu);
        if (!rc && !m_pImpl->connected) rc = -1;
        engine = m_pImpl->engine;
        owner = m_pImpl->owner;
    }
    // Without an engine, or with a null list, the commit succeeds and does nothing.
    if (!rc && engine && list) rc = engine->CommitPrimaries(owner, list->data(), list->size());
    zqcontrol::Recorder::Record(kOpSidbCommit, detail + " rc=" + std::to_string(rc));
    return rc;
}

int CSIDBClientApi::CommitAndUpdateRecords(SIDBCommitAndUpdateRecordsRequestParam const* list, int count) {
    std::string detail;
    for (int i = 0; list && i < count; ++i)
        detail += (detail.empty() ? "" : " ") + std::to_string(list[i].Primary.id) + "@" +
                  std::to_string(list[i].Primary.objMetaOffset);
    int rc = FaultCode(kOpSidbCommitAndUpdateRecords);
    std::shared_ptr<sidbengine::Engine> engine;
    std::string owner;
    {
        std::lock_guard g(m_pImpl->mu);
        if (!rc && !m_pImpl->connected) rc = -1;
        engine = m_pImpl->engine;
        owner = m_pImpl->owner;
    }
    // Must come before the cast below, which would turn -1 into the largest size_t.
    if (!rc && count < 0) rc = -1;
    if (!rc && engine && list) rc = engine->CommitAndUpdate(owner, list, static_cast<size_t>(count));
    zqcontrol::Recorder::Record(kOpSidbCommitAndUpdateRecords, detail + " rc=" + std::to_string(rc));
    return rc;
}

int CSIDBClientApi::QueryAndInsert(CPrimaryRecord* primary, CSecondaryRecord* secondary, int mode, int* inserted,
                                   void* /*reserved*/) {
    // Cleared before any test, so the flag is 0 on every path, failures included.
    if (inserted) *inserted = 0;
    int rc = FaultCode(kOpSidbQueryAndInsert);
    std::shared_ptr<sidbengine::Engine> engine;
    SIDBBlockCheck check;
    {
        std::lock_guard g(m_pImpl->mu);
        if (!rc && !m_pImpl->connected) rc = -1;
        engine = m_pImpl->engine;
        check = m_pImpl->blockCheck;
    }
    // Only the known-block query is served; nothing is inserted through this call.
    if (!rc && (!primary || !secondary || mode != 2)) rc = -1;
    // The records are dereferenced only after the null test above. Without an engine no block can
    // be known, so the answer is the same as for an unknown signature.
    if (!rc) rc = engine ? engine->QueryKnown(*primary, *secondary, check) : SIDB_ERR_SIGNATURE_UNKNOWN;
    zqcontrol::Recorder::Record(kOpSidbQueryAndInsert,
                                std::to_string(primary ? primary->id : 0) + " rc=" + std::to_string(rc));
    return rc;
}

int CSIDBClientApi::AddReference(CPrimaryRecord const* primary, CSecondaryRecord const* secondary,
                                 uint64_t& requestId) {
    if (int rc = FaultCode(kOpSidbAddReference)) return rc;
    if (!primary || !secondary) return -1;
    SIDBRequest r;
    r.kind = SIDBRequestKind::AddReference;
    r.primary = *primary;
    r.secondary = *secondary;
    if (int rc = SendRequest(r, requestId)) return rc;
    zqcontrol::Recorder::Record(kOpSidbAddReference, std::to_string(requestId) + " " + std::to_string(primary->id));
    return 0;
}

int CSIDBClientApi::GetAddReferenceResp(uint32_t timeoutSec, uint64_t requestId, CPrimaryRecord* primary,
                                        CSecondaryRecord* secondary) {
    // A fault here returns before the wait, so the answer stays claimable by a later call.
    if (int rc = FaultCode(kOpSidbGetAddReferenceResp)) return rc;
    Answer a;
    if (int rc = WaitForAnswer(requestId, timeoutSec, a)) return rc;
    // The request was transported but the engine refused it. The answer is claimed by now, so
    // asking again for this id gives -1.
    if (a.rc) return a.rc;
    // A bare transport's answer carries no records: the caller's stay as they are.
    if (a.hasRecords) {
        if (primary) *primary = a.primary;
        if (secondary) *secondary = a.secondary;
    }
    return 0;
}

namespace {

// Returns -1 for other characters, since 0 is a valid digit. 'b' gives 'b' - 'a' + 10 = 11.
int SidbHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A scripted alternate list (see the header); false for a token that names no record.
bool ParseAlternates(std::string const& text, sidbengine::Engine* engine, std::vector<CPrimaryRecord>& out, int& rc) {
    // Appends one record per token, in order; text without tokens adds none and succeeds.
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        auto const eq = tok.find('=');
        if (eq == std::string::npos) return false;
        std::string const key = tok.substr(0, eq);
        std::string const value = tok.substr(eq + 1);
        // Ends the parse: records read so far are dropped and later tokens ignored. "id=5 rc=3"
        // gives rc 3 and an empty list, and true, because the script itself was well formed.
        if (key == "rc") {
            rc = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
            out.clear();
            return true;
        }
        CPrimaryRecord r;
        if (key == "id") {
            // An id can only be resolved by an engine; without one, or when the read fails, the
            // whole script is rejected.
            if (!engine || engine->ReadPrimary(std::strtoull(value.c_str(), nullptr, 10), r) != 0) return false;
        } else if (key == "record" && value.size() == 2 * sizeof r) {
            auto* b = reinterpret_cast<unsigned char*>(&r);
            for (size_t i = 0; i < sizeof r; ++i) {
                int const hi = SidbHexDigit(value[2 * i]), lo = SidbHexDigit(value[2 * i + 1]);
                if (hi < 0 || lo < 0) return false;
                // Two digits make one byte, high half first: "1f" gives 1 << 4 | 15 = 31.
                b[i] = static_cast<unsigned char>(hi << 4 | lo);
            }
            // The scripted bytes are in network order, while callers expect host order, as in the
            // engine's own list.
            ConvertByteOrder(&r);
        } else {
            return false;
        }
        out.push_back(r);
    }
    return true;
}

}  // namespace

int CSIDBClientApi::QueryAlternatePrimaries(CPrimaryRecord* primary, CSecondaryRecord* secondary, int /*flags*/,
                                            std::vector<CPrimaryRecord>* list) {
    int rc = FaultCode(kOpSidbQueryAlternatePrimaries);
    std::shared_ptr<sidbengine::Engine> engine;
    {
        std::lock_guard g(m_pImpl->mu);
        if (!rc && !m_pImpl->connected) rc = -1;
        engine = m_pImpl->engine;
    }
    std::vector<CPrimaryRecord> found;
    if (!rc && (!primary || !list)) rc = -1;
    if (!rc) {
        // A script entry replaces the engine's list and works without an engine too, as long as it
        // names no id.
        if (auto script = zqcontrol::Script::Pop(kOpSidbAlternates)) {
            if (!ParseAlternates(*script, engine.get(), found, rc)) rc = SIDB_ERR_ENGINE_FAILURE;
        } else if (engine) {
            rc = engine->AlternatePrimaries(*primary, found);
        }
    }
    // Drops records parsed or listed before the failure, so the caller never gets a partial list
    // along with an error.
    if (rc) found.clear();
    zqcontrol::Recorder::Record(kOpSidbQueryAlternatePrimaries,
                                std::to_string(primary ? primary->id : 0) + " " +
                                    std::to_string(secondary ? secondary->id : 0) + " rc=" + std::to_string(rc) +
                                    " n=" + std::to_string(found.size()));
    // Moved out last, because the record above still needs its size. A failure replaces the
    // caller's earlier list with an empty one.
    if (list) *list = std::move(found);
    return rc;
}

int CSIDBClientApi::MarkBad(std::vector<uint64_t> const& chunkIds, std::vector<uint64_t> const& primaryIds) {
    // Ids 3 and 8 give "3,8". An empty list gives "-", so that the recorded text keeps its shape.
    auto join = [](std::vector<uint64_t> const& ids) {
        std::string text;
        for (uint64_t const id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
        return text.empty() ? std::string("-") : text;
    };
    int rc = FaultCode(kOpSidbMarkBad);
    std::shared_ptr<sidbengine::Engine> engine;
    {
        std::lock_guard g(m_pImpl->mu);
        if (!rc && !m_pImpl->connected) rc = -1;
        engine = m_pImpl->engine;
    }
    if (!rc && engine) rc = engine->MarkBad(chunkIds, primaryIds);
    zqcontrol::Recorder::Record(kOpSidbMarkBad, "chunks " + join(chunkIds) + " primaries " + join(primaryIds) +
                                                    " rc=" + std::to_string(rc));
    return rc;
}

void CSIDBClientApi::SetBlockCheck(SIDBBlockCheck check) {
    std::lock_guard g(m_pImpl->mu);
    // Run copies the check before each engine call, so a call in progress finishes with the old
    // one and the next uses the new.
    m_pImpl->blockCheck = std::move(check);
}

CSignatureQuery* CSIDBClientApi::GetSignatureQuery() {
    if (FaultCode(kOpSidbGetSignatureQuery)) return nullptr;
    // The nothrow form turns a failed allocation of the object into the null that callers already
    // have to handle.
    return new (std::nothrow) CSignatureQuery();
}

int CSIDBClientApi::CommitQueryReferences(size_t& committed) {
    committed = 0;
    std::shared_ptr<sidbengine::Engine> engine;
    std::string owner;
    {
        std::lock_guard g(m_pImpl->mu);
        if (!m_pImpl->connected) return -1;
        engine = m_pImpl->engine;
        owner = m_pImpl->owner;
    }
    // A bare connection has no references to commit, so it succeeds with a count of 0.
    return engine ? engine->CommitQueryReferences(owner, &committed) : 0;
}

CDBConfig const* CSIDBClientApi::GetConfig() const {
    zqcontrol::Recorder::Record(kOpSidbGetConfig);
    auto f = zqcontrol::Faults::Check(kOpSidbGetConfig);
    if (f && f->kind == zqcontrol::Fault::Kind::Fail) return nullptr;
    // Points into the client itself, so the caller must not free it or use it after the client is
    // gone.
    return m_pImpl->hasConfig ? &m_pImpl->config : nullptr;
}

void CSIDBClientApi::SetConfig(CDBConfig config) {
    // A later connection to an engine replaces this with the engine's configuration; a bare
    // connection leaves it as it is.
    m_pImpl->config = std::move(config);
    m_pImpl->hasConfig = true;
}
