#pragma once
// Deduplication-database client: connection and asynchronous requests. The stand-in
// answers requests in submission order on a thread of its own, so a caller that waits
// for an answer really waits (on the platform clock).
//
// Test control (platform/control):
//   Faults   "sidb.Connect", "sidb.Submit", "sidb.Receive": fail with the fault's code.
//   Script   "sidb.answer": one entry per submitted request, tokens "rc=N" (what Receive
//            returns), "err=N" (the answer's error code), "value=N" (exists / inserted
//            flag), "id=N" (primary id of the answer), "delay=MS" (platform
//            milliseconds until the answer is in).
//            Without an entry the answer is rc=0 err=0 value=0 delay=0.
//   Faults   "sidb.GetConfig": no configuration.
//   Recorder "sidb.ConnectByCopyId", "sidb.ConnectByEngineId", "sidb.Submit".
//   Hooks    "sidb.waitForAnswer": WaitForAnswer is about to wait for an answer that is
//            not in yet; object the client, detail the request id.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class EvDebug;

// Result codes of the asynchronous requests.
constexpr int SIDB_ERR_NOTHING_PENDING = 53012;
constexpr int SIDB_ERR_TIMEOUT = 53013;

// Configuration of a deduplication store: one sub-store id per split, in split order.
class CDBConfig {
public:
    CDBConfig() = default;
    explicit CDBConfig(std::vector<uint32_t> splitIds) : m_vSplitIds(std::move(splitIds)) {}

    int GetNumSplits() const { return static_cast<int>(m_vSplitIds.size()); }
    // Sub-store id of split i; 0 for a split the store does not have.
    uint32_t GetSplitId(int i) const {
        return i >= 0 && i < GetNumSplits() ? m_vSplitIds[static_cast<size_t>(i)] : 0;
    }

private:
    std::vector<uint32_t> m_vSplitIds;
};

class CSIDBClientApi {
public:
    struct Answer {
        int rc = 0;
        int32_t error = 0;
        uint32_t value = 0;
        uint64_t id = 0;
    };

    explicit CSIDBClientApi(EvDebug* pLog = nullptr);
    ~CSIDBClientApi();
    CSIDBClientApi(CSIDBClientApi const&) = delete;
    CSIDBClientApi& operator=(CSIDBClientApi const&) = delete;

    int ConnectByCopyId(uint32_t copyId);
    // The time-out is in seconds.
    int ConnectByEngineId(uint32_t engineId, uint32_t timeoutSec);
    bool IsConnected() const;
    uint32_t GetEngineId() const;
    // Text of a result code; valid until the next call on this client.
    char const* GetErrorString(int code);

    // Transport of CAsyncMsg: sends one request and hands back its id.
    int SendRequest(uint64_t& requestId);
    // Waits up to timeoutSec seconds for the answer of a request: 0 with the answer,
    // SIDB_ERR_TIMEOUT when it is not in yet (it stays claimable), else a failure.
    int WaitForAnswer(uint64_t requestId, uint32_t timeoutSec, Answer& answer);

    // The store's configuration; null while the client holds none (or a fault is planned
    // on "sidb.GetConfig"). Valid until the next SetConfig.
    CDBConfig const* GetConfig() const;
    // Set when the client learns the store's configuration.
    void SetConfig(CDBConfig config);

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

namespace zqcontrol::sidb {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script, and
// its hook point for zqcontrol::Hooks.
inline constexpr char kOpSidbAnswer[] = "sidb.answer";
inline constexpr char kHookSidbWaitForAnswer[] = "sidb.waitForAnswer";
inline constexpr char kOpSidbConnect[] = "sidb.Connect";
inline constexpr char kOpSidbConnectByCopyId[] = "sidb.ConnectByCopyId";
inline constexpr char kOpSidbConnectByEngineId[] = "sidb.ConnectByEngineId";
inline constexpr char kOpSidbGetConfig[] = "sidb.GetConfig";
inline constexpr char kOpSidbReceive[] = "sidb.Receive";
inline constexpr char kOpSidbSubmit[] = "sidb.Submit";
}  // namespace zqcontrol::sidb
