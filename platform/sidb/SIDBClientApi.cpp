#include "platform/sidb/SIDBClientApi.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"

namespace {

struct Pending {
    uint64_t id;
    uint64_t dueMs;
    CSIDBClientApi::Answer answer;
};

// "rc=N err=N value=N delay=MS"; unknown tokens are ignored.
void ParseScript(std::string const& text, CSIDBClientApi::Answer& answer, uint64_t& delayMs) {
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        auto eq = tok.find('=');
        if (eq == std::string::npos) continue;
        std::string key = tok.substr(0, eq);
        long long v = std::strtoll(tok.c_str() + eq + 1, nullptr, 10);
        if (key == "rc") answer.rc = static_cast<int>(v);
        else if (key == "err") answer.error = static_cast<int32_t>(v);
        else if (key == "value") answer.value = static_cast<uint32_t>(v);
        else if (key == "id") answer.id = static_cast<uint64_t>(v);
        else if (key == "delay") delayMs = v > 0 ? static_cast<uint64_t>(v) : 0;
    }
}

}  // namespace

struct CSIDBClientApi::Impl {
    EvDebug* pLog = nullptr;
    CDBConfig config;
    bool hasConfig = false;
    bool connected = false;
    uint32_t engineId = 0;
    char errorText[128] = "";

    std::mutex mu;
    std::condition_variable cv;
    uint64_t nextId = 1;
    std::deque<Pending> sent;                 // not yet answered, in submission order
    std::map<uint64_t, Answer> answered;      // answered, not yet claimed
    bool stop = false;
    std::thread answerer;

    // The database answers in submission order, each when its delay has passed.
    void Run() {
        std::unique_lock lk(mu);
        for (;;) {
            cv.wait(lk, [&] { return stop || !sent.empty(); });
            if (stop) return;
            uint64_t const due = sent.front().dueMs;
            uint64_t const now = ZqTime::NowMs();
            if (now < due) {
                ZqTime::WaitFor(cv, lk, due - now, [&] { return stop || ZqTime::NowMs() >= due; });
                continue;
            }
            Pending p = sent.front();
            sent.pop_front();
            answered[p.id] = p.answer;
            cv.notify_all();
        }
    }
};

CSIDBClientApi::CSIDBClientApi(EvDebug* pLog) : m_pImpl(std::make_unique<Impl>()) { m_pImpl->pLog = pLog; }

CSIDBClientApi::~CSIDBClientApi() {
    {
        std::lock_guard g(m_pImpl->mu);
        m_pImpl->stop = true;
    }
    m_pImpl->cv.notify_all();
    if (m_pImpl->answerer.joinable()) m_pImpl->answerer.join();
}

static int ConnectFault() {
    if (auto f = zqcontrol::Faults::Check(zqcontrol::sidb::kOpSidbConnect)) return static_cast<int>(f->code ? f->code : -1);
    return 0;
}

int CSIDBClientApi::ConnectByCopyId(uint32_t copyId) {
    zqcontrol::Recorder::Record(zqcontrol::sidb::kOpSidbConnectByCopyId, std::to_string(copyId));
    int rc = ConnectFault();
    std::lock_guard g(m_pImpl->mu);
    m_pImpl->connected = rc == 0;
    if (rc == 0) m_pImpl->engineId = copyId;
    return rc;
}

int CSIDBClientApi::ConnectByEngineId(uint32_t engineId, uint32_t timeoutSec) {
    zqcontrol::Recorder::Record(zqcontrol::sidb::kOpSidbConnectByEngineId,
                                std::to_string(engineId) + " " + std::to_string(timeoutSec));
    int rc = ConnectFault();
    std::lock_guard g(m_pImpl->mu);
    m_pImpl->connected = rc == 0;
    if (rc == 0) m_pImpl->engineId = engineId;
    return rc;
}

bool CSIDBClientApi::IsConnected() const {
    std::lock_guard g(m_pImpl->mu);
    return m_pImpl->connected;
}

uint32_t CSIDBClientApi::GetEngineId() const {
    std::lock_guard g(m_pImpl->mu);
    return m_pImpl->engineId;
}

char const* CSIDBClientApi::GetErrorString(int code) {
    std::snprintf(m_pImpl->errorText, sizeof m_pImpl->errorText, "Deduplication database error %d", code);
    return m_pImpl->errorText;
}

int CSIDBClientApi::SendRequest(uint64_t& requestId) {
    if (auto f = zqcontrol::Faults::Check(zqcontrol::sidb::kOpSidbSubmit)) return static_cast<int>(f->code ? f->code : -1);
    Answer answer;
    uint64_t delayMs = 0;
    if (auto script = zqcontrol::Script::Pop(zqcontrol::sidb::kOpSidbAnswer)) ParseScript(*script, answer, delayMs);
    {
        std::lock_guard g(m_pImpl->mu);
        if (!m_pImpl->connected) return -1;
        requestId = m_pImpl->nextId++;
        m_pImpl->sent.push_back({requestId, ZqTime::NowMs() + delayMs, answer});
        if (!m_pImpl->answerer.joinable()) m_pImpl->answerer = std::thread([this] { m_pImpl->Run(); });
    }
    m_pImpl->cv.notify_all();
    zqcontrol::Recorder::Record(zqcontrol::sidb::kOpSidbSubmit, std::to_string(requestId));
    return 0;
}

int CSIDBClientApi::WaitForAnswer(uint64_t requestId, uint32_t timeoutSec, Answer& answer) {
    std::unique_lock lk(m_pImpl->mu);
    auto& answered = m_pImpl->answered;
    bool const known = answered.count(requestId) != 0 ||
                       std::any_of(m_pImpl->sent.begin(), m_pImpl->sent.end(),
                                   [&](Pending const& p) { return p.id == requestId; });
    if (!known) return -1;
    uint64_t const waitMs = static_cast<uint64_t>(timeoutSec) * 1000;
    if (waitMs > 0 && answered.count(requestId) == 0 && zqcontrol::Hooks::Any()) {
        lk.unlock();
        zqcontrol::Hooks::Run(zqcontrol::sidb::kHookSidbWaitForAnswer, this, std::to_string(requestId));
        lk.lock();
    }
    if (!ZqTime::WaitFor(m_pImpl->cv, lk, waitMs, [&] { return answered.count(requestId) != 0; }))
        return SIDB_ERR_TIMEOUT;
    answer = answered[requestId];
    answered.erase(requestId);
    lk.unlock();
    if (auto f = zqcontrol::Faults::Check(zqcontrol::sidb::kOpSidbReceive)) return static_cast<int>(f->code ? f->code : -1);
    return 0;
}

CDBConfig const* CSIDBClientApi::GetConfig() const {
    zqcontrol::Recorder::Record(zqcontrol::sidb::kOpSidbGetConfig);
    auto f = zqcontrol::Faults::Check(zqcontrol::sidb::kOpSidbGetConfig);
    if (f && f->kind == zqcontrol::Fault::Kind::Fail) return nullptr;
    return m_pImpl->hasConfig ? &m_pImpl->config : nullptr;
}

void CSIDBClientApi::SetConfig(CDBConfig config) {
    m_pImpl->config = std::move(config);
    m_pImpl->hasConfig = true;
}
