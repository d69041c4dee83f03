#pragma once
// The signature-query object of the readless copy: the reading mover sends the links of a
// chunk, as signature queries, to the target store's deduplication database and collects
// the answers in batches; for each answer the object builds the records that stand for the
// block on the target. The object keeps a connection of its own to the target's engine
// (by the store id of its initialisation block); its queries travel on that connection's
// transport and are answered, in sending order, on the connection's answerer thread.
//
// An answer (SIDBQueryAndInsertSignaturesResponseParam, host order) carries the query id
// in uFlags and two status bytes:
//   bInserted 0, uStatus 0  the target holds the block: Primary is its committed primary,
//                            Secondary a new reference to it, pending for the job until
//                            PreCommit makes the job's pending references durable.
//   bInserted 0, uStatus 3  the block lies in a sealed store of the target: Primary is a
//                            copy of the stored primary (its location, where the data is
//                            to be copied from) under a new id pending for the job, which
//                            the writer commits with CommitAndUpdateRecords.
//   bInserted 1, uStatus 0  the target lacks the block: the data must travel; the records
//                            are the query's, nothing changed on the target.
//
// Records it builds, the 240 bytes after a 0x142 tag header (every number in network order):
//   threshold record   a client-side signature payload with uFlags 0x300 (a threshold
//                      request and nothing else) and uSignatureThreshold, the rest 0.
//   client-side dedup  the answer with uFlags = 3 for a block in a sealed store, else 0;
//                      bInserted, uStatus, Primary and Secondary as answered; the commit
//                      values 0.
//
// Test control (platform/control):
//   Faults   "sidb.sigQuery.Initialize", "sidb.sigQuery.QuerySignaturesAsync",
//            "sidb.sigQuery.GetResponses" (ready answers), "sidb.sigQuery.GetPendingResponses",
//            "sidb.sigQuery.PreCommit": the call fails with the fault's code, changing
//            nothing.
//   Knobs    "sidb.sigQuery.newReadlessOff" non-zero: Initialize answers 12 (the target
//            serves no signature queries). "sidb.sigQuery.sealed" non-zero: known blocks
//            answer as lying in a sealed store. "sidb.holdAnswers" (SIDBClientApi.h) holds
//            the answers as it holds every answer of the transport.
//   Recorder "sidb.sigQuery.Initialize" (the block's fields and the result),
//            "sidb.sigQuery.QuerySignaturesAsync" (the query ids), "sidb.sigQuery.PreCommit"
//            (references made durable and the result), "sidb.sigQuery.UpdatePerfCounters",
//            "sidb.sigQuery.Quit", "sidb.sigQuery.Release" (whether it was initialised).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/sidb/SIDBMessages.h"

class CSIDBClientApi;

// The initialisation block.
struct _stSQueryInitParameters {
    uint64_t ullReserved0 = 0;
    char const* pszClientName = nullptr;  // the media host's client name
    uint8_t bUseCacheDb = 0;
    uint8_t bNotHighLatency = 0;
    uint32_t uCacheDbSize = 0;
    uint32_t uCopyId = 0;
    uint64_t ullJobId = 0;
    int32_t iStreamId = 0;
    uint32_t uReserved1 = 0;
    uint32_t uCommitThreshold = 0;  // high latency only
    uint32_t uTimeoutSec = 0;       // longest wait for an outstanding answer
    uint32_t uStoreId = 0;          // the target's dedup store (engine) id
    void* pWorkArea = nullptr;      // the caller's kSQueryWorkAreaSize bytes; not used here
};
static_assert(offsetof(_stSQueryInitParameters, pszClientName) == 8);
static_assert(offsetof(_stSQueryInitParameters, bUseCacheDb) == 16);
static_assert(offsetof(_stSQueryInitParameters, bNotHighLatency) == 17);
static_assert(offsetof(_stSQueryInitParameters, uCacheDbSize) == 20);
static_assert(offsetof(_stSQueryInitParameters, uCopyId) == 24);
static_assert(offsetof(_stSQueryInitParameters, ullJobId) == 32);
static_assert(offsetof(_stSQueryInitParameters, iStreamId) == 40);
static_assert(offsetof(_stSQueryInitParameters, uCommitThreshold) == 48);
static_assert(offsetof(_stSQueryInitParameters, uTimeoutSec) == 52);
static_assert(offsetof(_stSQueryInitParameters, uStoreId) == 56);
static_assert(offsetof(_stSQueryInitParameters, pWorkArea) == 64);

inline constexpr size_t kSQueryWorkAreaSize = 7848;
// Initialize: the target serves no signature queries; the caller checks links instead.
inline constexpr int SQUERY_NEW_READLESS_OFF = 12;
// Flag word of a threshold record: a threshold request (0x100) that carries nothing else (0x200).
inline constexpr uint32_t kSQueryThresholdFlags = 0x300;
// Kind (low byte of uFlags) of a client-side record whose block lies in a sealed store.
inline constexpr uint32_t kSQueryKindSealed = 3;

class CSignatureQuery {
public:
    CSignatureQuery();
    CSignatureQuery(CSignatureQuery const&) = delete;
    CSignatureQuery& operator=(CSignatureQuery const&) = delete;

    // Connects to the store of the block and makes the object ready: 0, 12 (see above), or
    // the connection's or the fault's code. Once ready, it stays so.
    int Initialize(_stSQueryInitParameters const& params);
    bool IsInitialized() const { return m_bReady; }

    // Sends a batch of queries (host order); their answers come in sending order. 0, or a
    // code with none of the batch sent when the first fails.
    int QuerySignaturesAsync(SIDBQueryAndInsertSignaturesRequestParam const* requests, int count);
    // Appends the answers that are in, oldest first, stopping at the first that is not: 0,
    // or the failure of an answer (which is dropped) or of the call.
    int GetQuerySignaturesResponse(std::vector<SIDBQueryAndInsertSignaturesResponseParam>& out);
    // Appends the answers of every outstanding query, waiting for each up to the
    // initialisation's time-out: 0, SIDB_ERR_TIMEOUT (also after Quit), or a failure.
    int GetPendingQuerySignaturesResponse(std::vector<SIDBQueryAndInsertSignaturesResponseParam>& out);
    size_t OutstandingCount() const { return m_Outstanding.size(); }

    // Before a database commit of the job: the job's pending query references become
    // durable, through the given connection (the committing mover's), else the object's own.
    int PreCommit(CSIDBClientApi* pApi = nullptr);
    void UpdatePerfCounters();
    // Stops waits for answers; later waits return at once.
    void Quit();
    // Hands the object back; it must not be used afterwards.
    void Release();

    // Record builders, see above: the 240 bytes of a record; its tag header is the
    // reader's to put in front.
    static void BuildThresholdRecord(uint32_t threshold, void* data240);
    static void BuildCLDedupRecord(SIDBQueryAndInsertSignaturesResponseParam const& answer, void* data240);

private:
    ~CSignatureQuery();
    struct Sent {
        uint64_t requestId;
        uint32_t queryId;
    };
    // Turns the transport's answer of the head query into a response, or fails.
    int TakeHead(uint32_t timeoutSec, std::vector<SIDBQueryAndInsertSignaturesResponseParam>& out);

    std::unique_ptr<CSIDBClientApi> m_pApi;
    bool m_bReady = false;
    uint32_t m_uTimeoutSec = 0;
    std::deque<Sent> m_Outstanding;
    std::atomic<bool> m_bQuit{false};
};

namespace zqcontrol::sidb {
inline constexpr char kOpSQueryInitialize[] = "sidb.sigQuery.Initialize";
inline constexpr char kOpSQueryQuerySignaturesAsync[] = "sidb.sigQuery.QuerySignaturesAsync";
inline constexpr char kOpSQueryGetResponses[] = "sidb.sigQuery.GetResponses";
inline constexpr char kOpSQueryGetPendingResponses[] = "sidb.sigQuery.GetPendingResponses";
inline constexpr char kOpSQueryPreCommit[] = "sidb.sigQuery.PreCommit";
inline constexpr char kOpSQueryUpdatePerfCounters[] = "sidb.sigQuery.UpdatePerfCounters";
inline constexpr char kOpSQueryQuit[] = "sidb.sigQuery.Quit";
inline constexpr char kOpSQueryRelease[] = "sidb.sigQuery.Release";
inline constexpr char kKnobSQueryNewReadlessOff[] = "sidb.sigQuery.newReadlessOff";
}  // namespace zqcontrol::sidb
