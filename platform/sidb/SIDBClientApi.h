#pragma once
// Deduplication-database client: connection, asynchronous requests and commits. The
// stand-in answers requests in submission order on a thread of its own, so a caller that
// waits for an answer really waits (on the platform clock).
//
// With an engine configuration in the platform home (SIDBEngine.h) a connection reaches
// the engine's own database there: query-and-insert requests are answered by it, in
// batches each made durable before any of its answers is released; link checks and
// add-references are answered by it one at a time, in submission order with the rest;
// commits go to it.
// Without one the client answers as a bare transport: the engine id is the copy (or
// volume) id and every answer is empty or scripted.
//
// Test control (platform/control):
//   Faults   "sidb.Connect", "sidb.Submit", "sidb.Receive", "sidb.Commit": fail with the
//            fault's code. "sidb.engineStep": every statement the engine runs for an
//            answer batch or a commit; the batch or commit fails whole with the code.
//   Script   "sidb.answer": one entry per submitted request, overriding the engine's
//            answer, tokens "rc=N" (what Receive returns), "err=N" (the answer's error
//            code), "value=N" (exists / inserted flag), "id=N" (primary id of the
//            answer), "delay=MS" (platform milliseconds until the answer is in).
//            Without an entry and without an engine the answer is rc=0 err=0 value=0.
//   Knobs    "sidb.answerDelayMs": platform milliseconds from a request to its answer
//            (a scripted delay wins). "sidb.holdAnswers" non-zero: no answer is made
//            until it is cleared.
//   Faults   "sidb.GetConfig": no configuration.
//   Faults   "sidb.CommitAndUpdateRecords", "sidb.QueryAndInsert", "sidb.AddReference",
//            "sidb.GetAddReferenceResp": the call fails with the fault's code, changing
//            nothing. "sidb.LinkCheck": a link check is answered with the fault's code.
//   Knobs    "sidb.addRefWindowFull" non-zero: add-reference requests get no answer (nor
//            does anything sent after them) until it is cleared.
//   Recorder "sidb.CommitAndUpdateRecords" (the ids and the result), "sidb.QueryAndInsert"
//            (primary id and result), "sidb.AddReference" (request id and primary id).
//   Knobs    "sidb.storeAsNew" non-zero: query-and-insert answers every block as new,
//            known or not, so that a second copy is stored and alternates arise.
//   Script   "sidb.alternates": one entry per QueryAlternatePrimaries call, in place of
//            the engine's list: "rc=N" fails the call with N; else the tokens in order,
//            "record=HEX" (a network-order primary, see AlternatesScriptEntry in
//            SIDBEngine.h) and "id=N" (a committed primary of the engine); an empty
//            entry lists none.
//   Faults   "sidb.QueryAlternatePrimaries": the call fails with the fault's code.
//   Recorder "sidb.ConnectByCopyId", "sidb.ConnectByVolumeId", "sidb.ConnectByEngineId",
//            "sidb.Submit" (request id and kind), "sidb.Answered" (the request ids of
//            one answer batch), "sidb.Commit" (the ids and the result), "sidb.SetJobId",
//            "sidb.SetRCId", "sidb.UpdatePerfCounters", "sidb.GetConfig",
//            "sidb.QueryAlternatePrimaries" (primary id, secondary id, result, count).
//   Faults   "sidb.GetSignatureQuery": no signature-query object. The object's own
//            controls are in SignatureQuery.h.
//   Hooks    "sidb.waitForAnswer": WaitForAnswer is about to wait for an answer that is
//            not in yet; object the client, detail the request id.
//   Faults   "sidb.MarkBad": the call fails with the fault's code, recording nothing.
//   Recorder "sidb.MarkBad" (the chunk ids, the primary ids and the result).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sidb/SIDBMessages.h"
#include "platform/sidb/SIDBTransport.h"

class CSignatureQuery;
class EvDebug;

// Result codes of the client.
constexpr int SIDB_ERR_ENGINE_FAILURE = 53001;  // the engine could not complete the call
constexpr int SIDB_ERR_NOTHING_PENDING = 53012;
constexpr int SIDB_ERR_TIMEOUT = 53013;
constexpr int SIDB_ERR_ENGINE_BUSY = 53014;  // another process held the database past the wait
constexpr int SIDB_ERR_DB_CORRUPTED = 53042;
constexpr int SIDB_ERR_SIGNATURE_UNKNOWN = 53047;  // no committed primary holds the block
constexpr int SIDB_ERR_NO_ENGINE = 53050;         // no engine serves the copy, volume or id
constexpr int SIDB_ERR_UNKNOWN_PRIMARY = 53051;   // a commit names no pending or committed primary
constexpr int SIDB_ERR_LOCATION_CONFLICT = 53052; // a commit gives another (or no) location
constexpr int SIDB_ERR_PATH_NOT_MOUNTED = 53090;

// One group of a deduplication store.
class CDBGroupConfig {
public:
    explicit CDBGroupConfig(std::string clientName) : m_sClientName(std::move(clientName)) {}
    std::string const& GetClientName() const { return m_sClientName; }

private:
    std::string m_sClientName;
};

// Configuration of a deduplication store: one sub-store id per split, in split order, and
// its groups.
class CDBConfig {
public:
    CDBConfig() = default;
    explicit CDBConfig(std::vector<uint32_t> splitIds, std::vector<CDBGroupConfig> groups = {})
        : m_vSplitIds(std::move(splitIds)), m_vGroups(std::move(groups)) {}

    int GetNumSplits() const { return static_cast<int>(m_vSplitIds.size()); }
    // Sub-store id of split i; 0 for a split the store does not have.
    uint32_t GetSplitId(int i) const {
        return i >= 0 && i < GetNumSplits() ? m_vSplitIds[static_cast<size_t>(i)] : 0;
    }
    int GetNumGroups() const { return static_cast<int>(m_vGroups.size()); }
    // Group i; null for a group the store does not have.
    CDBGroupConfig const* GetGroupConfig(int i) const {
        return i >= 0 && i < GetNumGroups() ? &m_vGroups[static_cast<size_t>(i)] : nullptr;
    }

private:
    std::vector<uint32_t> m_vSplitIds;
    std::vector<CDBGroupConfig> m_vGroups;
};

class CSIDBClientApi {
public:
    using Answer = SIDBAnswer;

    explicit CSIDBClientApi(EvDebug* pLog = nullptr);
    // Rows this client's job left pending go when the job's last client goes.
    ~CSIDBClientApi();
    CSIDBClientApi(CSIDBClientApi const&) = delete;
    CSIDBClientApi& operator=(CSIDBClientApi const&) = delete;

    // The job whose pending rows this client shares with the job's other clients; 0 (or
    // never set): the rows are this client's alone.
    void SetJobId(uint64_t jobId);
    void SetRCId(uint64_t rcId);

    int ConnectByCopyId(uint32_t copyId);
    int ConnectByVolumeId(uint32_t volumeId);
    // The time-out is in seconds.
    int ConnectByEngineId(uint32_t engineId, uint32_t timeoutSec);
    bool IsConnected() const;
    uint32_t GetEngineId() const;
    // Version of the connected database; below 2 it cannot commit by range.
    uint32_t GetVersion() const;
    // Text of a result code; valid until the next call on this client.
    char const* GetErrorString(int code);
    void UpdatePerfCounters();

    // Transport of CAsyncMsg: sends one request (its records copied now) and hands back
    // its id.
    int SendRequest(SIDBRequest const& request, uint64_t& requestId);
    // Waits up to timeoutSec seconds for the answer of a request: 0 with the answer,
    // SIDB_ERR_TIMEOUT when it is not in yet (it stays claimable), else a failure.
    int WaitForAnswer(uint64_t requestId, uint32_t timeoutSec, Answer& answer);

    // Commits the listed new primaries, each at its location, with their references, in
    // one transaction synced before it returns. The same id at the same location again is
    // already done; an unknown id, or one committed elsewhere, fails the whole call and
    // changes nothing. The stand-in always waits for the commit, whatever waitForResponse.
    int CommitPrimaryRecords(std::vector<SIDBCommitPrimaryData> const* list, bool waitForResponse);

    // Commits the client blocks' records: per entry, the primary that this client's job
    // got pending for that id and signature, at the entry's location, and the secondary
    // pending with it; in one transaction synced before it returns. An entry committed
    // before with the same signature and location is already done; any other entry fails
    // the whole call and changes nothing.
    int CommitAndUpdateRecords(SIDBCommitAndUpdateRecordsRequestParam const* list, int count);

    // A block known to the client (mode 2): 0 with the committed primary and a new durable
    // secondary written into the records, SIDB_ERR_SIGNATURE_UNKNOWN when no committed
    // primary holds it. The flag is set to 0 (nothing is inserted).
    int QueryAndInsert(CPrimaryRecord* primary, CSecondaryRecord* secondary, int mode, int* inserted, void* reserved);

    // Asks for a reference to the committed primary of the record's id and signature, with
    // the new secondary; the answer comes in submission order.
    int AddReference(CPrimaryRecord const* primary, CSecondaryRecord const* secondary, uint64_t& requestId);
    // Waits up to timeoutSec seconds for that answer: 0 with the stored primary and the
    // durable secondary, SIDB_ERR_TIMEOUT when it is not in yet, else the failure
    // (SIDB_ERR_UNKNOWN_PRIMARY when no committed primary still in use matches).
    int GetAddReferenceResp(uint32_t timeoutSec, uint64_t requestId, CPrimaryRecord* primary,
                            CSecondaryRecord* secondary);

    // The other stored copies of the primary's block (same signature, size and record
    // count), host order, by id; the flags are 0. 0 with the list (empty without an
    // engine), or a failure with the list empty.
    int QueryAlternatePrimaries(CPrimaryRecord* primary, CSecondaryRecord* secondary, int flags,
                                std::vector<CPrimaryRecord>* list);

    // Records what the caller could not read: no later answer of the engine references a
    // primary of these ids or one stored in these chunks (SIDBEngine.h). 0 (also without an
    // engine, which keeps nothing) or a failure.
    int MarkBad(std::vector<uint64_t> const& chunkIds, std::vector<uint64_t> const& primaryIds);
    // The look at a committed primary's block that answers of this client take before they
    // reference it (SIDBTransport.h): query-and-insert, known-block queries, link checks and
    // add-references. None until set; it must be safe to call from another thread.
    void SetBlockCheck(SIDBBlockCheck check);

    // A new signature-query object of the readless copy (SignatureQuery.h), handed back by
    // its Release; null when none can be made. It holds a connection of its own.
    static CSignatureQuery* GetSignatureQuery();

    // The store's configuration; null while the client holds none (or a fault is planned
    // on "sidb.GetConfig"). Valid until the next SetConfig or connection.
    CDBConfig const* GetConfig() const;
    // Set when the client learns the store's configuration.
    void SetConfig(CDBConfig config);

private:
    friend class CSignatureQuery;
    // The job's (or this client's) pending signature-query references become durable; the
    // number made durable comes back.
    int CommitQueryReferences(size_t& committed);
    int ConnectTo(int how, uint32_t id);
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

namespace zqcontrol::sidb {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder, Script and Knobs,
// and its hook point for zqcontrol::Hooks.
inline constexpr char kOpSidbAnswer[] = "sidb.answer";
inline constexpr char kHookSidbWaitForAnswer[] = "sidb.waitForAnswer";
inline constexpr char kOpSidbConnect[] = "sidb.Connect";
inline constexpr char kOpSidbConnectByCopyId[] = "sidb.ConnectByCopyId";
inline constexpr char kOpSidbConnectByVolumeId[] = "sidb.ConnectByVolumeId";
inline constexpr char kOpSidbConnectByEngineId[] = "sidb.ConnectByEngineId";
inline constexpr char kOpSidbGetConfig[] = "sidb.GetConfig";
inline constexpr char kOpSidbReceive[] = "sidb.Receive";
inline constexpr char kOpSidbSubmit[] = "sidb.Submit";
inline constexpr char kOpSidbAnswered[] = "sidb.Answered";
inline constexpr char kOpSidbCommit[] = "sidb.Commit";
inline constexpr char kOpSidbEngineStep[] = "sidb.engineStep";
inline constexpr char kOpSidbSetJobId[] = "sidb.SetJobId";
inline constexpr char kOpSidbSetRCId[] = "sidb.SetRCId";
inline constexpr char kOpSidbUpdatePerfCounters[] = "sidb.UpdatePerfCounters";
inline constexpr char kKnobSidbAnswerDelayMs[] = "sidb.answerDelayMs";
inline constexpr char kKnobSidbHoldAnswers[] = "sidb.holdAnswers";
inline constexpr char kKnobSidbStoreAsNew[] = "sidb.storeAsNew";
inline constexpr char kOpSidbCommitAndUpdateRecords[] = "sidb.CommitAndUpdateRecords";
inline constexpr char kOpSidbQueryAndInsert[] = "sidb.QueryAndInsert";
inline constexpr char kOpSidbAddReference[] = "sidb.AddReference";
inline constexpr char kOpSidbGetAddReferenceResp[] = "sidb.GetAddReferenceResp";
inline constexpr char kOpSidbLinkCheck[] = "sidb.LinkCheck";
inline constexpr char kKnobSidbAddRefWindowFull[] = "sidb.addRefWindowFull";
inline constexpr char kOpSidbAlternates[] = "sidb.alternates";
inline constexpr char kOpSidbQueryAlternatePrimaries[] = "sidb.QueryAlternatePrimaries";
inline constexpr char kOpSidbGetSignatureQuery[] = "sidb.GetSignatureQuery";
inline constexpr char kKnobSidbSigQuerySealed[] = "sidb.sigQuery.sealed";
// Hook point: a rebuild took its engine's RebuildLock (SIDBEngine.h); object the lock,
// detail the engine id.
inline constexpr char kHookSidbRebuildLocked[] = "sidb.rebuildLocked";
// Hook point: a comparison of engines read the primaries of one engine database and has yet
// to read its references; object null, detail the database's path.
inline constexpr char kHookSidbComparePrimariesRead[] = "sidb.comparePrimariesRead";
inline constexpr char kOpSidbMarkBad[] = "sidb.MarkBad";
}  // namespace zqcontrol::sidb
