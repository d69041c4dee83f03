#pragma once
// The deduplication engines of the stand-in. Which engines exist, and which copies,
// volumes, splits and groups each serves, is kept in one SQLite file of the platform home,
// "SIDBEngines.db"; each engine keeps its records in a SQLite database of its own there,
// "SIDBEngine-<id>.db". Both open through the power-loss layer, and every statement binds
// its values.
//
// A block new to the engine gets a primary id whose top four bits are its split, and stays
// pending, seen by no query, until a commit gives it its location: a duplicate must always
// lead to data on media. For the same reason no answer references a primary that a mover
// reported unreadable, by its id or its chunk's, nor one whose block the caller's check
// finds gone: the block is stored anew instead. Pending rows live in the process, with the engine object that
// the clients of one engine share, and belong to a job (or to one client without a job):
// they go when the job's last client goes, or with the process.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/ZqSqlite.h"
#include "platform/sidb/SIDBMessages.h"
#include "platform/sidb/SIDBRecords.h"
#include "platform/sidb/SIDBTransport.h"

namespace sidbengine {

// What the configuration says of one engine.
struct EngineConfig {
    uint32_t engineId = 0;
    uint32_t version = 2;
    std::vector<uint32_t> copyIds;
    std::vector<uint32_t> volumeIds;
    // Sub-store id of each split, in split order (at most 16); empty: one split, the
    // engine's own id.
    std::vector<uint32_t> splitIds;
    // Client name of each group, in group order.
    std::vector<std::string> groupClients;
};

inline constexpr unsigned kMaxSplits = 16;
inline constexpr unsigned kSplitShift = 60;
inline constexpr uint64_t kSeqMask = (uint64_t{1} << kSplitShift) - 1;

std::string ConfigPath();
std::string EnginePath(uint32_t engineId);

// Whether the platform home holds an engine configuration.
bool Configured();

// Whether the engine's database can serve: 0; SIDB_ERR_PATH_NOT_MOUNTED when it is lost
// (missing, or a file that holds nothing, as one cut to nothing does); SIDB_ERR_DB_CORRUPTED
// when it is damaged or another engine's; SIDB_ERR_ENGINE_BUSY.
int EngineState(uint32_t engineId);

enum class By { Copy, Volume, Engine };
// The engine that serves a copy, a volume or an engine id: 0, SIDB_ERR_NO_ENGINE, or
// SIDB_ERR_DB_CORRUPTED for a configuration that cannot be read.
int Lookup(By by, uint32_t id, EngineConfig& out);

// Writes one engine's configuration (replacing what it said of that engine) and creates
// the engine's database when it has none. 0 or a result code.
int DefineEngine(EngineConfig const& cfg);

// One query-and-insert request of a batch and, after the batch, its answer.
struct QueryAndInsertItem {
    CPrimaryRecord primary;
    CSecondaryRecord secondary;
    bool inserted = false;
};

class Engine {
public:
    // The process's engine object for the configured engine: the one its other clients
    // hold, or a new one over its database. 0, SIDB_ERR_PATH_NOT_MOUNTED when the database
    // is missing, SIDB_ERR_DB_CORRUPTED when it is not an engine database of this id.
    static int Acquire(EngineConfig const& cfg, std::shared_ptr<Engine>& out);
    ~Engine();
    Engine(Engine const&) = delete;
    Engine& operator=(Engine const&) = delete;

    EngineConfig const& Config() const { return m_config; }

    // A client of the owner comes and goes; the owner's pending rows go with its last one.
    void Attach(std::string const& owner);
    void Detach(std::string const& owner);

    // Answers the batch in order in one synced transaction. On failure nothing of it is
    // kept and the code is every item's answer.
    int QueryAndInsert(std::string const& owner, std::vector<QueryAndInsertItem>& batch,
                       SIDBBlockCheck const& check = {});
    // Commits the owner's listed pending primaries at their locations, with their
    // secondaries, in one synced transaction; all or nothing.
    int CommitPrimaries(std::string const& owner, SIDBCommitPrimaryData const* list, size_t count);
    // Commits, for each client block, the primary the engine made pending for the owner
    // under that id and signature, at the location and with the archive file the entry
    // gives, and the secondary pending with it; in one synced transaction, all or nothing.
    // An entry already committed with the same signature and location is done.
    int CommitAndUpdate(std::string const& owner, SIDBCommitAndUpdateRecordsRequestParam const* list, size_t count);
    // A block the client already knows: its committed primary and a new durable secondary
    // for it, or SIDB_ERR_SIGNATURE_UNKNOWN.
    int QueryKnown(CPrimaryRecord& primary, CSecondaryRecord& secondary, SIDBBlockCheck const& check = {});
    // A new durable secondary for the committed primary of that id and signature, which
    // comes back as stored; SIDB_ERR_UNKNOWN_PRIMARY when there is none still in use (or
    // its block is reported or found unreadable).
    int AddReference(CPrimaryRecord& primary, CSecondaryRecord& secondary, SIDBBlockCheck const& check = {});
    // A readless copy's signature query. Known block: the committed primary comes back with
    // a new secondary that stays pending for the owner until CommitQueryReferences, status
    // kQueryKnown; with `sealed` the block is taken to lie in a sealed store: a copy of the
    // stored primary under a new id (where the data is to be copied from) comes back pending
    // for the owner, to be committed by CommitAndUpdate, status kQuerySealed. Unknown block:
    // nothing changes, status kQueryUnknown.
    int QuerySignature(std::string const& owner, bool sealed, CPrimaryRecord& primary, CSecondaryRecord& secondary,
                       uint32_t& status);
    // Makes the owner's pending query references durable in one synced transaction; all or
    // nothing (SIDB_ERR_UNKNOWN_PRIMARY when a primary lost its last reference meanwhile).
    int CommitQueryReferences(std::string const& owner, size_t* committed = nullptr);
    // Whether a committed primary still in use holds the block, and its record.
    int LinkCheck(CPrimaryRecord const& primary, bool& exists, CPrimaryRecord& stored,
                  SIDBBlockCheck const& check = {});
    // Records what a mover could not read, in one synced transaction: no later answer
    // references a primary of these ids or one stored in these chunks. Restores still
    // follow links to them, and alternates still name them.
    int MarkBad(std::vector<uint64_t> const& chunkIds, std::vector<uint64_t> const& primaryIds);
    // The other committed primaries of the primary's block (same signature, kind, size and
    // record count) that still have a reference, by id.
    int AlternatePrimaries(CPrimaryRecord const& primary, std::vector<CPrimaryRecord>& out);
    // A committed primary by id: 0, SIDB_ERR_UNKNOWN_PRIMARY, or a failure.
    int ReadPrimary(uint64_t id, CPrimaryRecord& out);

    // Pending rows of every owner.
    size_t PendingCount() const;

private:
    struct Pending {
        CPrimaryRecord primary;
        CSecondaryRecord secondary;
    };
    Engine(EngineConfig cfg, sqlite3* db);
    int Run(char const* sql, std::initializer_list<zqsql::Value> args, std::vector<zqsql::Row>& rows);
    int Run(char const* sql, std::initializer_list<zqsql::Value> args = {});
    int Begin();
    int CommitTransaction();
    void Rollback();
    // Next number of the split's primaries or secondaries, taken for good.
    int Take(unsigned split, bool primary, uint64_t& id);
    unsigned SplitOf(CPrimaryRecord const& p) const;
    // The lowest committed primary of the block that is still in use and may be referenced,
    // inside a transaction or not: 0 with found set when there is one.
    int FindCommitted(CPrimaryRecord const& q, bool& found, CPrimaryRecord& stored, SIDBBlockCheck const& check);
    // Whether a committed primary may be referenced: not reported unreadable, by its id or
    // its chunk's, and not found gone by the check (its chunk is then recorded as bad).
    int Referable(CPrimaryRecord const& stored, SIDBBlockCheck const& check, bool& referable);
    // Inside a transaction: the secondary becomes a reference to the stored primary.
    int AddSecondary(CPrimaryRecord const& stored, CSecondaryRecord& sec);
    // Inside a transaction: writes a secondary whose id is taken already.
    int InsertSecondary(uint64_t primaryId, CSecondaryRecord const& sec);
    // In one synced transaction: find the stored primary, then give it a durable secondary;
    // the records are written back only when both held.
    int ReferenceStored(CPrimaryRecord& primary, CSecondaryRecord& secondary,
                        std::function<int(CPrimaryRecord&)> const& find);

    EngineConfig m_config;
    sqlite3* m_db;
    zqsql::Statements m_statements;
    mutable std::mutex m_mu;
    std::map<std::string, int> m_owners;
    std::map<std::string, std::map<uint64_t, Pending>> m_pending;
    // Query references by secondary id, per owner.
    std::map<std::string, std::map<uint64_t, Pending>> m_pendingRefs;
};

// ---- Reconstruction: an engine rebuilt from the links the stores hold, and its comparison
// with the live one.

// One link of a chunk's metadata file as reconstruction hands it over: the engine it names
// and its primary and secondary, host order, and the chunk whose metadata file holds it.
struct ReconstructionEntry {
    uint32_t engineId = 0;
    CPrimaryRecord primary;
    CSecondaryRecord secondary;
    uint64_t linkChunkId = 0;
};

// What movers reported unreadable to an engine (MarkBad): chunk ids and primary ids.
struct BadMarks {
    std::vector<uint64_t> chunkIds;
    std::vector<uint64_t> primaryIds;
};

// The marks the engine's database at `path` holds, ascending. 0 or a result code.
int ReadBadMarks(std::string const& path, uint32_t engineId, BadMarks& out);

struct RebuildCounts {
    size_t primaries = 0;
    size_t references = 0;
};

// Where an engine rebuilt by a host goes: "SIDBEngine-<id>-rebuilt.db" in the platform
// home, beside the live one, which no rebuild touches.
std::string RebuiltEnginePath(uint32_t engineId);

// Fills the engine database at `path` (created when missing; what it held is replaced, and
// one of another engine is refused with SIDB_ERR_DB_CORRUPTED) from the links, in one synced
// transaction. Each link is one reference of its primary. A primary's first reference took
// its id together with the primary, before any other reference to it could be made, so the
// link with the lowest secondary id of a primary gives the primary's row; every link adds
// its secondary. A link of another engine, one whose secondary names another primary or
// whose primary has no id or location, and a secondary id met twice are refused with
// SIDB_ERR_DB_CORRUPTED, named in `why`, and leave the database as it was. The marks are
// recorded with the rows: a block a read found damaged is never referenced again. 0 or a
// result code.
int RebuildEngine(std::string const& path, uint32_t engineId, std::vector<ReconstructionEntry> const& entries,
                  RebuildCounts* counts = nullptr, BadMarks const* marks = nullptr, std::string* why = nullptr);

// References the live engine counts beyond the links a rebuild read: a job that never
// finished referenced blocks whose links no committed chunk holds.
struct UnfinishedReferences {
    uint64_t primaries = 0;
    uint64_t references = 0;
};

// Compares two databases of the engine in every column a rebuild fills: the committed
// primaries by id (each whole record, the columns queries look for, the reference counts),
// their references, and the next numbers of each split. References the live engine holds
// beyond the rebuilt one's, with the primaries it holds alone, are not a difference: they go
// to `unfinished` when given, and the references themselves (host order, each naming the
// archive file it was made for) to `beyond`. Each engine is read as one moment left it.
// `difference` is empty when nothing else differs, else names the first primary, in id order,
// where the two do not agree. 0 or a result code; SIDB_ERR_DB_CORRUPTED with `difference`
// naming the row when a row of the live engine does not hold its own record.
int CompareEngines(std::string const& livePath, std::string const& rebuiltPath, uint32_t engineId,
                   std::string& difference, UnfinishedReferences* unfinished = nullptr,
                   std::vector<CSecondaryRecord>* beyond = nullptr);

// Whether each row of the engine's database holds its own record: 0 when every one does;
// SIDB_ERR_DB_CORRUPTED with `damage` naming the first that does not ("primary 7: its row
// holds the record of primary 8"); or the code of an engine lost or damaged as a whole.
int CheckEngineRows(uint32_t engineId, std::string& damage);

// Whether a rebuild of the engine holds its RebuildLock now.
bool RebuildUnderWay(uint32_t engineId);

// One rebuild of an engine at a time, between processes: an open-file-description lock on a
// file of the platform home, held while the object lives.
class RebuildLock {
public:
    explicit RebuildLock(uint32_t engineId);
    ~RebuildLock();
    RebuildLock(RebuildLock const&) = delete;
    RebuildLock& operator=(RebuildLock const&) = delete;
    // Takes the lock; when another rebuild holds it, `waiting` is called once and the lock is
    // waited for, until `stopped` (when given, asked between short polls) answers true: EINTR
    // then. 0 or the errno of the failure (text in `why`).
    int Take(std::function<void()> const& waiting, std::string& why, std::function<bool()> const& stopped = {});

private:
    struct Held;
    uint32_t m_engineId;
    std::unique_ptr<Held> m_held;
};

// Puts the engine database rebuilt at `rebuiltPath` in place of the engine's, which must be
// lost or damaged (as a whole, or in a row: CheckEngineRows); the caller holds the engine's
// RebuildLock. A damaged one is kept whole
// under another name first (in `keptAs`). The rebuilt file is checked and made one synced
// file; at every step a power loss leaves in place either what was there or the rebuilt
// engine, whole. 0; SIDB_ERR_ENGINE_FAILURE when the engine's database serves; or a code.
int InstallRebuiltEngine(std::string const& rebuiltPath, uint32_t engineId, std::string* keptAs = nullptr);

// Status of a signature query's answer.
inline constexpr uint32_t kQueryKnown = 0;
inline constexpr uint32_t kQueryUnknown = 1;
inline constexpr uint32_t kQuerySealed = 3;

}  // namespace sidbengine

namespace zqcontrol::sidb {

// Test entries: the committed rows of an engine's database, read through a connection of
// their own, oldest id first.
struct PrimaryRow {
    CPrimaryRecord record;  // host order, id set
    uint64_t refs = 0;      // references counted with it
};
int ReadPrimaries(uint32_t engineId, std::vector<PrimaryRow>& out);
// The same of the engine's database at a path of its own (a rebuilt one).
int ReadPrimaries(std::string const& path, uint32_t engineId, std::vector<PrimaryRow>& out);
int ReadSecondaries(uint32_t engineId, std::vector<CSecondaryRecord>& out);
// What movers reported unreadable to the engine: chunk ids and primary ids, ascending.
int ReadBadMarks(uint32_t engineId, std::vector<uint64_t>& chunkIds, std::vector<uint64_t>& primaryIds);
// Pending rows of the engine in this process (0 when no client holds it).
size_t PendingCount(uint32_t engineId);

// Pruning of an archive file, as the store's pruning does it: the archive file's
// secondaries go, each taking its reference off its primary, in one synced transaction.
// Primaries left without a reference stay, are no longer matched by query-and-insert nor
// given as alternates, and are listed below until their blocks are compacted away.
int DropArchiveFileReferences(uint32_t engineId, uint32_t archiveFileId, size_t* dropped = nullptr);

// Where a primary left without a reference keeps its block.
struct UnreferencedPrimary {
    CPrimaryRecord record;  // host order
    uint32_t mountPathId = 0;
    uint32_t volumeId = 0;
    uint64_t chunkId = 0;
    uint32_t sfileNumber = 0;    // upper 32 bits of objMetaOffset
    uint32_t sfileOffset = 0;    // lower 32 bits: the block's start tag
    uint64_t size = 0;           // data bytes of the block's records
    uint32_t tagHeaderCount = 0; // records of the block, each with its 96-byte header
};
// Oldest id first.
int ListUnreferencedPrimaries(uint32_t engineId, std::vector<UnreferencedPrimary>& out);

// A script entry for "sidb.alternates" (SIDBClientApi.h) that lists these records as they
// stand, host order.
std::string AlternatesScriptEntry(std::vector<CPrimaryRecord> const& records);

}  // namespace zqcontrol::sidb
