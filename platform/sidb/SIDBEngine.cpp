/*
 * Keeps deduplication engines in SQLite: a configuration database maps copies and volumes to
 * engines, and each engine's own database holds primaries (stored blocks) and secondaries
 * (references to them). A client looks up its engine, acquires the process-wide Engine object and
 * queries it. A known block gets a reference; a new one gets numbers and waits in memory under its
 * owner until a commit call brings its location. Query and commit calls change the pending maps
 * only once their transaction has committed. The rest rebuilds an engine from links, compares it
 * with the live one and installs it, with readers that open connections of their own.
 */
#include "platform/sidb/SIDBEngine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/base/MDLock.h"
#include "platform/base/PlatformHome.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInterface.h"
#include "platform/sidb/SIDBClientApi.h"

namespace sidbengine {
namespace {

using zqsql::Blob;
using zqsql::Row;
using zqsql::Value;

// First row of an engine database's meta table; a database without it is not an engine's.
constexpr char kFormat[] = "zq dedup engine 1";

// copy_id and volume_id are primary keys on their own, so a copy or a volume belongs to one engine
// at a time. Splits and groups are keyed by engine and position instead, because their order in
// the configuration is what the numbers mean.
char const* const kConfigSchema =
    "CREATE TABLE IF NOT EXISTS engine (engine_id INTEGER PRIMARY KEY, version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS engine_copy (copy_id INTEGER PRIMARY KEY, engine_id INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS engine_volume (volume_id INTEGER PRIMARY KEY, engine_id INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS engine_split (engine_id INTEGER NOT NULL, split INTEGER NOT NULL,"
    " split_id INTEGER NOT NULL, PRIMARY KEY (engine_id, split));"
    "CREATE TABLE IF NOT EXISTS engine_group (engine_id INTEGER NOT NULL, grp INTEGER NOT NULL,"
    " client TEXT NOT NULL, PRIMARY KEY (engine_id, grp));";

// Records are kept as their network-order bytes; the columns beside them are what queries
// look for.
char const* const kEngineSchema =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value NOT NULL);"
    "CREATE TABLE IF NOT EXISTS seq (split INTEGER PRIMARY KEY, next_primary INTEGER NOT NULL,"
    " next_secondary INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS primary_rec (split INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " signature BLOB NOT NULL, sig_type INTEGER NOT NULL, size INTEGER NOT NULL, tag_count INTEGER NOT NULL,"
    " location INTEGER NOT NULL, refs INTEGER NOT NULL, record BLOB NOT NULL,"
    " PRIMARY KEY (split, seq)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS primary_by_signature ON primary_rec (signature, sig_type, size, tag_count);"
    "CREATE TABLE IF NOT EXISTS secondary_rec (split INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " primary_split INTEGER NOT NULL, primary_seq INTEGER NOT NULL, record BLOB NOT NULL,"
    " PRIMARY KEY (split, seq)) WITHOUT ROWID;";

// What movers reported unreadable. Added to engines made before them when they are opened.
char const* const kBadMarkSchema =
    "CREATE TABLE IF NOT EXISTS bad_chunk (chunk_id INTEGER PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS bad_primary (split INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " PRIMARY KEY (split, seq)) WITHOUT ROWID;";

// The write-ahead log costs one sync per commit; FULL syncs it on every commit, so a
// committed batch or commit survives a power loss.
char const* const kEngineJournal = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";
// Sets no journal mode, so the configuration database stays in whatever mode its file already has;
// a new one gets SQLite's default rollback journal.
char const* const kConfigJournal = "PRAGMA synchronous=FULL;";
// A rebuilt engine is one file, synced whole at its commit, so that a rename can put it in
// place of a lost one: no log beside it that would have to move with it.
char const* const kRebuiltJournal = "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;";

// Another connection that held the database past the busy wait is no damage.
bool Busy(int sqliteRc) { return (sqliteRc & 0xff) == SQLITE_BUSY || (sqliteRc & 0xff) == SQLITE_LOCKED; }

// Used for statements run through Engine::Run, where a failure such as a full disk must not be
// taken for damage. The low byte of an extended SQLite code is its primary code, so
// SQLITE_BUSY_SNAPSHOT (517, 0x205) masks to 5, which is SQLITE_BUSY.
int CodeOf(int sqliteRc) {
    if (Busy(sqliteRc)) return SIDB_ERR_ENGINE_BUSY;
    switch (sqliteRc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: return SIDB_ERR_DB_CORRUPTED;
    default: return SIDB_ERR_ENGINE_FAILURE;
    }
}

// Outside an engine's transactions any other failure reads as damage.
int DamageOrBusy(int sqliteRc) {
    if (sqliteRc == SQLITE_OK) return 0;
    // Stricter than CodeOf: an I/O error here comes back as SIDB_ERR_DB_CORRUPTED, where CodeOf
    // would give SIDB_ERR_ENGINE_FAILURE. InstallRebuiltEngine acts on that code, so the choice
    // between the two functions matters to callers.
    return Busy(sqliteRc) ? SIDB_ERR_ENGINE_BUSY : SIDB_ERR_DB_CORRUPTED;
}

// Follows symbolic links, and counts a stat that fails for another reason, such as a folder that
// may not be searched, as absence.
bool Exists(std::string const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Opens a store of the stand-in; a missing file is created only when asked.
int Open(std::string const& path, bool create, char const* journal, sqlite3*& db) {
    // On failure db stays null or is reset to null, so a caller wraps it in a Closer only after a
    // return of 0.
    db = nullptr;
    // Checked ahead of SQLite so that a missing file has a code of its own:
    // SIDB_ERR_PATH_NOT_MOUNTED is what tells a lost engine from a damaged one.
    if (!create && !Exists(path)) return SIDB_ERR_PATH_NOT_MOUNTED;
    if (create) ZqPlatformHome();
    // FULLMUTEX makes SQLite serialize calls on the connection, whichever thread makes them. The
    // transactions still need a lock of their own, since two threads' statements could otherwise
    // mix inside one transaction.
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, zqcontrol::fs::SqliteVfs());
    if (rc == SQLITE_OK) {
        sqlite3_busy_handler(db, zqsql::WaitWhileBusy, nullptr);
        rc = sqlite3_exec(db, journal, nullptr, nullptr, nullptr);
    }
    // sqlite3_open_v2 usually hands back a handle even when it fails, so the handle is closed here
    // too; closing a null one does nothing. CANTOPEN joins the missing-file code because the file
    // can go between the existence check and the open.
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        db = nullptr;
        return (rc & 0xff) == SQLITE_CANTOPEN ? SIDB_ERR_PATH_NOT_MOUNTED : DamageOrBusy(rc);
    }
    return 0;
}

// One statement outside an engine's transactions.
int Query(zqsql::Statements& st, char const* sql, std::initializer_list<Value> args, std::vector<Row>& rows) {
    // Callers reuse one rows vector for several queries and then test its size, so they count on
    // each run replacing what the vector held.
    return DamageOrBusy(st.Run(sql, args, rows));
}

int ExecScript(sqlite3* db, char const* sql) { return DamageOrBusy(sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

// Declared before the Statements object in each function that uses both, so the statements go
// first and the connection closes after them. close_v2 also puts up with statements that are still
// open.
struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
};

// Takes the record by value because the byte order is converted in place; the caller's copy stays
// in host order and can go on being used after the row is written.
template <class Record>
Blob Encode(Record r) {
    ConvertByteOrder(&r);
    return Blob{std::string(reinterpret_cast<char const*>(&r), sizeof r)};
}

// Refuses a column that is not a blob or whose length is not exactly that of the record, and
// leaves r untouched then. Contents are not judged here: callers compare the decoded id with the
// row's key where that matters.
template <class Record>
bool Decode(Value const& v, Record& r) {
    Blob const* b = std::get_if<Blob>(&v);
    if (!b || b->bytes.size() != sizeof r) return false;
    std::memcpy(&r, b->bytes.data(), sizeof r);
    ConvertByteOrder(&r);
    return true;
}

// Two records describe the same block when signature, the low four bits of flags, size and tag
// header count agree, the same four values the primary_by_signature index holds. Flags 0x12 and
// 0x32 count as equal, since both end in 2. A change here has to be made in the lookup queries as
// well.
bool SameBlock(CPrimaryRecord const& a, CPrimaryRecord const& b) {
    return std::memcmp(a.signature, b.signature, sizeof a.signature) == 0 && (a.flags & 0xFu) == (b.flags & 0xFu) &&
           a.size == b.size && a.tagHeaderCount == b.tagHeaderCount;
}

// The signature is a byte string, so it goes into the column without byte-order conversion and can
// be matched by plain blob equality.
Blob SignatureOf(CPrimaryRecord const& p) {
    return Blob{std::string(reinterpret_cast<char const*>(p.signature), sizeof p.signature)};
}

// SQLite integers are signed 64-bit, so a value of 2^63 or more is stored as a negative number and
// comes back whole when cast again. Equality lookups work on such values; comparing or sorting
// them in SQL would not follow their unsigned order.
int64_t Db(uint64_t v) { return static_cast<int64_t>(v); }

// Builds an id from two neighbouring columns, the split at splitCol and the number right after it,
// so a SELECT used with this must list them in that order. It is the inverse of Split and Seq.
uint64_t IdOf(Row const& r, size_t splitCol) {
    return (static_cast<uint64_t>(zqsql::AsInt(r[splitCol])) << kSplitShift) |
           (static_cast<uint64_t>(zqsql::AsInt(r[splitCol + 1])) & kSeqMask);
}

// A primary row found by its signature columns: its record must be that row's and describe
// the block asked for, or a damaged record would be handed out as the stored block.
bool DecodeFound(Row const& r, CPrimaryRecord const& asked, CPrimaryRecord& stored) {
    // Expects the columns split, seq, record in that order.
    return Decode(r[2], stored) && stored.id == IdOf(r, 0) && SameBlock(stored, asked);
}

// Split and Seq cut an id into the two key columns of the record tables. The shift works on the
// unsigned value, so a set top bit does not turn the split negative.
int64_t Split(uint64_t id) { return static_cast<int64_t>(id >> kSplitShift); }
int64_t Seq(uint64_t id) { return static_cast<int64_t>(id & kSeqMask); }

// Fills out step by step, so its contents count only when 0 is returned. An engine with no row in
// the engine table is SIDB_ERR_NO_ENGINE, whatever the other tables say of that id.
int LoadConfig(zqsql::Statements& st, uint32_t engineId, EngineConfig& out) {
    std::vector<Row> rows;
    if (int rc = Query(st, "SELECT version FROM engine WHERE engine_id = ?", {int64_t{engineId}}, rows)) return rc;
    if (rows.empty()) return SIDB_ERR_NO_ENGINE;
    out = EngineConfig{};
    out.engineId = engineId;
    out.version = static_cast<uint32_t>(zqsql::AsInt(rows[0][0]));
    struct List {
        char const* sql;
        std::vector<uint32_t>* ids;
    } const lists[] = {
        {"SELECT copy_id FROM engine_copy WHERE engine_id = ? ORDER BY copy_id", &out.copyIds},
        {"SELECT volume_id FROM engine_volume WHERE engine_id = ? ORDER BY volume_id", &out.volumeIds},
        {"SELECT split_id FROM engine_split WHERE engine_id = ? ORDER BY split", &out.splitIds},
    };
    // The ORDER BY of the split query matters beyond tidiness: the position in splitIds is the
    // split number that ids carry. It reads back the order DefineEngine wrote.
    for (List const& l : lists) {
        if (int rc = Query(st, l.sql, {int64_t{engineId}}, rows)) return rc;
        for (Row const& r : rows) l.ids->push_back(static_cast<uint32_t>(zqsql::AsInt(r[0])));
    }
    if (int rc = Query(st, "SELECT client FROM engine_group WHERE engine_id = ? ORDER BY grp", {int64_t{engineId}},
                       rows))
        return rc;
    for (Row const& r : rows) out.groupClients.push_back(zqsql::AsText(r[0]));
    // DefineEngine refuses such a configuration before writing it, so finding one here is treated
    // as damage.
    if (out.splitIds.size() > kMaxSplits) return SIDB_ERR_DB_CORRUPTED;
    // An engine defined without splits works as one split, number 0. The entry also keeps the list
    // from being empty, which SplitOf needs because it divides by the list's size.
    if (out.splitIds.empty()) out.splitIds.push_back(engineId);
    return 0;
}

// Creates the engine's database with its first numbers, or adds the numbers of splits it
// did not have.
int CreateEngineDb(std::string const& path, EngineConfig const& cfg, char const* journal = kEngineJournal) {
    // Can be run again on an existing database: tables are made if absent and rows use INSERT OR
    // IGNORE, so numbers already advanced stay as they are. With splits 0 and 1 present and a
    // configuration of three, only split 2 gets a new row. A database of another engine keeps its
    // own meta row too, which CheckEngineDb then refuses.
    sqlite3* db = nullptr;
    if (int rc = Open(path, true, journal, db)) return rc;
    Closer closer{db};
    // Takes the write lock at once. SQLite creates tables within a transaction, so an interruption
    // leaves either the former database or the finished one, not tables without their first rows.
    if (int rc = ExecScript(db, "BEGIN IMMEDIATE")) return rc;
    int rc = ExecScript(db, kEngineSchema);
    if (!rc) rc = ExecScript(db, kBadMarkSchema);
    {
        zqsql::Statements st(db);
        std::vector<Row> rows;
        if (!rc) rc = Query(st, "INSERT OR IGNORE INTO meta (key, value) VALUES ('format', ?)", {std::string(kFormat)}, rows);
        if (!rc)
            rc = Query(st, "INSERT OR IGNORE INTO meta (key, value) VALUES ('engine', ?)", {int64_t{cfg.engineId}}, rows);
        // RebuildEngine passes a configuration with no splits, which gets the single split 0 here.
        // Numbers start at 1 because Take treats a next number of 0 as damage.
        size_t const splits = cfg.splitIds.empty() ? 1 : cfg.splitIds.size();
        for (size_t s = 0; s < splits && !rc; ++s)
            rc = Query(st, "INSERT OR IGNORE INTO seq (split, next_primary, next_secondary) VALUES (?, 1, 1)",
                       {static_cast<int64_t>(s)}, rows);
    }
    if (!rc) rc = ExecScript(db, "COMMIT");
    // Also reached when COMMIT itself fails, for instance on a busy database, which would leave
    // the transaction open. The rollback's own result is dropped, so the caller gets the first
    // error.
    if (rc) ExecScript(db, "ROLLBACK");
    return rc;
}

// The database must be whole and be the engine's own. One that holds nothing at all (a
// file cut to nothing, or created and never filled) is lost as a missing one is: made anew
// it would number its primaries from 1 again.
int CheckEngineDb(sqlite3* db, uint32_t engineId) {
    // The order of the checks decides the answer. The empty test comes first because an empty
    // database passes quick_check and would then fail on the absent meta table, reading as damaged
    // instead of lost.
    zqsql::Statements st(db);
    std::vector<Row> rows;
    if (int rc = Query(st, "SELECT count(*) FROM sqlite_master", {}, rows)) return rc;
    if (rows.size() == 1 && zqsql::AsInt(rows[0][0]) == 0) return SIDB_ERR_PATH_NOT_MOUNTED;
    // A sound database answers with the single row "ok"; otherwise the rows describe problems. It
    // skips the comparison of indexes with their tables that the full integrity_check makes.
    if (int rc = Query(st, "PRAGMA quick_check", {}, rows)) return rc;
    if (rows.size() != 1 || zqsql::AsText(rows[0][0]) != "ok") return SIDB_ERR_DB_CORRUPTED;
    // If the meta table does not exist, the query itself fails and DamageOrBusy turns that into
    // SIDB_ERR_DB_CORRUPTED, the same answer as for a wrong value.
    if (int rc = Query(st, "SELECT value FROM meta WHERE key = 'format'", {}, rows)) return rc;
    if (rows.size() != 1 || zqsql::AsText(rows[0][0]) != kFormat) return SIDB_ERR_DB_CORRUPTED;
    if (int rc = Query(st, "SELECT value FROM meta WHERE key = 'engine'", {}, rows)) return rc;
    if (rows.size() != 1 || zqsql::AsInt(rows[0][0]) != int64_t{engineId}) return SIDB_ERR_DB_CORRUPTED;
    return 0;
}

// Identifies the file behind a path, so that another file renamed onto the same path is noticed.
struct FileKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(FileKey const&) const = default;
};

FileKey KeyOf(std::string const& path) {
    struct stat st {};
    // A path that cannot be examined gives the key {0, 0} and no error; in Acquire the Open that
    // follows reports the missing file.
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The engine objects of this process, by database path: the clients of one engine share
// one, so that they see each other's pending rows and take numbers under one lock.
struct Registry {
    // Guards the map. Find takes no lock itself, so its callers hold this one, and Acquire keeps
    // it through opening and registering so that two clients cannot open the same engine twice.
    std::mutex mu;
    struct Entry {
        FileKey file;
        // Weak, so the registry does not keep an engine open: when the last client lets go, the
        // database closes. The entry stays behind and is overwritten by the next Acquire of that
        // path.
        std::weak_ptr<Engine> engine;
    };
    std::map<std::string, Entry> engines;

    static Registry& Get() {
        // Never destroyed: a client going while the process ends still finds it.
        static Registry* const r = new Registry;
        return *r;
    }

    std::shared_ptr<Engine> Find(std::string const& path, FileKey const& file) {
        auto it = engines.find(path);
        if (it == engines.end()) return nullptr;
        // The path now leads to another file, as after InstallRebuiltEngine. The old object still
        // works on the replaced file and must not be shared with new clients, so Acquire opens the
        // new file and registers that.
        if (!(it->second.file == file)) return nullptr;
        return it->second.engine.lock();
    }
};

}  // namespace

std::string ConfigPath() { return ZqPlatformHomePath() + "/SIDBEngines.db"; }

std::string EnginePath(uint32_t engineId) {
    return ZqPlatformHomePath() + "/SIDBEngine-" + std::to_string(engineId) + ".db";
}

// Tells only that the file exists; neither its contents nor its tables are looked at.
bool Configured() { return Exists(ConfigPath()); }

// Answers 0 for a sound engine, SIDB_ERR_PATH_NOT_MOUNTED for a missing or empty one and
// SIDB_ERR_DB_CORRUPTED for a damaged or foreign one. Opening it sets WAL mode, so this check can
// write to the file. Rows whose records are wrong pass here; CheckEngineRows reads those.
int EngineState(uint32_t engineId) {
    sqlite3* db = nullptr;
    if (int rc = Open(EnginePath(engineId), false, kEngineJournal, db)) return rc;
    Closer closer{db};
    return CheckEngineDb(db, engineId);
}

// Finds the engine's id through the table that by selects, then loads its whole configuration over
// the same connection.
int Lookup(By by, uint32_t id, EngineConfig& out) {
    sqlite3* db = nullptr;
    int rc = Open(ConfigPath(), false, kConfigJournal, db);
    // Without a configuration database no engine has been defined, which callers are told in the
    // same way as an id that matches none.
    if (rc == SIDB_ERR_PATH_NOT_MOUNTED) return SIDB_ERR_NO_ENGINE;
    if (rc) return rc;
    Closer closer{db};
    zqsql::Statements st(db);
    std::vector<Row> rows;
    char const* const sql = by == By::Copy     ? "SELECT engine_id FROM engine_copy WHERE copy_id = ?"
                            : by == By::Volume ? "SELECT engine_id FROM engine_volume WHERE volume_id = ?"
                                               : "SELECT engine_id FROM engine WHERE engine_id = ?";
    if ((rc = Query(st, sql, {int64_t{id}}, rows))) return rc;
    if (rows.empty()) return SIDB_ERR_NO_ENGINE;
    return LoadConfig(st, static_cast<uint32_t>(zqsql::AsInt(rows[0][0])), out);
}

// Replaces an engine's configuration as a whole and then makes sure its database exists. The
// configuration is committed first, so a failure in the second step leaves the engine defined
// without a finished database; calling again with the same cfg repeats both steps and keeps
// numbers already taken.
int DefineEngine(EngineConfig const& cfg) {
    if (cfg.engineId == 0 || cfg.splitIds.size() > kMaxSplits) return SIDB_ERR_ENGINE_FAILURE;
    sqlite3* db = nullptr;
    if (int rc = Open(ConfigPath(), true, kConfigJournal, db)) return rc;
    {
        Closer closer{db};
        if (int rc = ExecScript(db, kConfigSchema)) return rc;
        if (int rc = ExecScript(db, "BEGIN IMMEDIATE")) return rc;
        zqsql::Statements st(db);
        std::vector<Row> rows;
        int64_t const e = cfg.engineId;
        int rc = 0;
        // Old rows go first, so that a copy, volume, split or group left out of cfg does not
        // linger. This shares a transaction with the inserts, so a reader sees the old
        // configuration or the new one.
        for (char const* sql : {"DELETE FROM engine WHERE engine_id = ?", "DELETE FROM engine_copy WHERE engine_id = ?",
                                "DELETE FROM engine_volume WHERE engine_id = ?",
                                "DELETE FROM engine_split WHERE engine_id = ?",
                                "DELETE FROM engine_group WHERE engine_id = ?"})
            if (!rc) rc = Query(st, sql, {e}, rows);
        if (!rc) rc = Query(st, "INSERT INTO engine (engine_id, version) VALUES (?, ?)", {e, int64_t{cfg.version}}, rows);
        // OR REPLACE moves a copy that another engine held to this one; the volumes below are
        // moved in the same way.
        for (uint32_t c : cfg.copyIds)
            if (!rc)
                rc = Query(st, "INSERT OR REPLACE INTO engine_copy (copy_id, engine_id) VALUES (?, ?)", {int64_t{c}, e},
                           rows);
        for (uint32_t v : cfg.volumeIds)
            if (!rc)
                rc = Query(st, "INSERT OR REPLACE INTO engine_volume (volume_id, engine_id) VALUES (?, ?)",
                           {int64_t{v}, e}, rows);
        // The loop index becomes the split number, and that number, not the split id beside it,
        // goes into record ids. Reordering splitIds for an engine already in use would therefore
        // send signatures to other splits.
        for (size_t i = 0; i < cfg.splitIds.size() && !rc; ++i)
            rc = Query(st, "INSERT INTO engine_split (engine_id, split, split_id) VALUES (?, ?, ?)",
                       {e, static_cast<int64_t>(i), int64_t{cfg.splitIds[i]}}, rows);
        for (size_t i = 0; i < cfg.groupClients.size() && !rc; ++i)
            rc = Query(st, "INSERT INTO engine_group (engine_id, grp, client) VALUES (?, ?, ?)",
                       {e, static_cast<int64_t>(i), cfg.groupClients[i]}, rows);
        if (!rc) rc = ExecScript(db, "COMMIT");
        if (rc) {
            ExecScript(db, "ROLLBACK");
            return rc;
        }
    }
    return CreateEngineDb(EnginePath(cfg.engineId), cfg);
}

Engine::Engine(EngineConfig cfg, sqlite3* db) : m_config(std::move(cfg)), m_db(db), m_statements(db) {}

// close_v2 waits for the statements, finalized right after as the member goes.
Engine::~Engine() { sqlite3_close_v2(m_db); }

// Gives the clients of one engine in this process the same object. When an engine is already open,
// it is returned with the configuration it was opened with, and cfg serves only to form the path.
// A missing or empty database is refused, not created: that is left to DefineEngine.
int Engine::Acquire(EngineConfig const& cfg, std::shared_ptr<Engine>& out) {
    out.reset();
    std::string const path = EnginePath(cfg.engineId);
    Registry& reg = Registry::Get();
    std::lock_guard g(reg.mu);
    FileKey const file = KeyOf(path);
    if ((out = reg.Find(path, file))) return 0;
    sqlite3* db = nullptr;
    if (int rc = Open(path, false, kEngineJournal, db)) return rc;
    int rc = CheckEngineDb(db, cfg.engineId);
    // Comes after the check, since adding tables to an empty database first would stop it from
    // looking empty.
    if (!rc) rc = ExecScript(db, kBadMarkSchema);
    if (rc) {
        sqlite3_close_v2(db);
        return rc;
    }
    out.reset(new Engine(cfg, db));
    reg.engines[path] = {file, out};
    return 0;
}

// Counts attachments per owner name, because several clients may share a name and with it their
// pending rows.
void Engine::Attach(std::string const& owner) {
    std::lock_guard g(m_mu);
    ++m_owners[owner];
}

void Engine::Detach(std::string const& owner) {
    std::lock_guard g(m_mu);
    auto it = m_owners.find(owner);
    // The decrement happens inside the condition: an unknown owner is ignored, and an owner with
    // other attachments left keeps its rows. With a count of 2, the first Detach leaves 1 and
    // returns; the second reaches 0 and goes on to erase.
    if (it == m_owners.end() || --it->second > 0) return;
    m_owners.erase(it);
    // Pending rows exist only in memory, so uncommitted blocks are forgotten here. Their numbers
    // were advanced in a committed transaction and are not handed out again, which leaves harmless
    // gaps.
    m_pending.erase(owner);
    m_pendingRefs.erase(owner);
}

size_t Engine::PendingCount() const {
    std::lock_guard g(m_mu);
    size_t n = 0;
    for (auto const& [owner, rows] : m_pending) n += rows.size();
    for (auto const& [owner, rows] : m_pendingRefs) n += rows.size();
    return n;
}

// The engine's statements pass through here, apart from the rollback. A fault set for this step
// ends it before SQLite is touched, and a fault with code 0 still has to fail, so it becomes
// SIDB_ERR_ENGINE_FAILURE.
int Engine::Run(char const* sql, std::initializer_list<Value> args, std::vector<Row>& rows) {
    if (auto f = zqcontrol::Faults::Check(zqcontrol::sidb::kOpSidbEngineStep))
        return f->code ? static_cast<int>(f->code) : SIDB_ERR_ENGINE_FAILURE;
    int const rc = m_statements.Run(sql, args, rows);
    return rc == SQLITE_OK ? 0 : CodeOf(rc);
}

int Engine::Run(char const* sql, std::initializer_list<Value> args) {
    std::vector<Row> rows;
    return Run(sql, args, rows);
}

// IMMEDIATE takes the write lock before the first read. With a deferred transaction another
// process could change the next numbers or reference counts between a SELECT here and the UPDATE
// that builds on it.
int Engine::Begin() { return Run("BEGIN IMMEDIATE"); }

int Engine::CommitTransaction() {
    int const rc = Run("COMMIT");
    // A COMMIT refused as busy leaves the transaction open, and the next Begin would then fail
    // inside it.
    if (rc) Rollback();
    return rc;
}

// Calls the statements directly, not through Run, so that an injected fault cannot keep a
// transaction open. SQLite ends some transactions by itself on an error; autocommit is on again
// then, and a ROLLBACK would only fail.
void Engine::Rollback() {
    std::vector<Row> rows;
    if (!sqlite3_get_autocommit(m_db)) m_statements.Run("ROLLBACK", {}, rows);
}

// Hands out the next number of a split and forms the id from both. With split 2 and next_primary
// 7, the row is set to 8 and the id is 2 shifted by kSplitShift, combined with 7. The caller must
// have a transaction open: if it rolls back, the number returns to the split along with everything
// else.
int Engine::Take(unsigned split, bool primary, uint64_t& id) {
    std::vector<Row> rows;
    char const* const get = primary ? "SELECT next_primary FROM seq WHERE split = ?"
                                    : "SELECT next_secondary FROM seq WHERE split = ?";
    if (int rc = Run(get, {int64_t{split}}, rows)) return rc;
    // No row means the split was not set up when the database was created, so there is no number
    // to start from.
    if (rows.size() != 1) return SIDB_ERR_DB_CORRUPTED;
    auto const next = static_cast<uint64_t>(zqsql::AsInt(rows[0][0]));
    // A number above kSeqMask would spill into the split bits and name a record of another split.
    if (next == 0 || next > kSeqMask) return SIDB_ERR_DB_CORRUPTED;
    char const* const set = primary ? "UPDATE seq SET next_primary = ? WHERE split = ?"
                                    : "UPDATE seq SET next_secondary = ? WHERE split = ?";
    if (int rc = Run(set, {Db(next + 1), int64_t{split}})) return rc;
    id = (uint64_t{split} << kSplitShift) | next;
    return 0;
}

// Reads the first eight signature bytes as a big-endian number and takes it modulo the number of
// splits. If those bytes amount to 11 and there are four splits, the block goes to split 3.
// Lookups search across splits, so this only spreads new primaries. splitIds must not be empty.
unsigned Engine::SplitOf(CPrimaryRecord const& p) const {
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | p.signature[i];
    return static_cast<unsigned>(h % m_config.splitIds.size());
}

int Engine::QueryAndInsert(std::string const& owner, std::vector<QueryAndInsertItem>& batch,
                           SIDBBlockCheck const& check) {
    // Handles the batch in one transaction. A block found committed gets its reference written at
    // once; a new one only gets numbers and becomes pending. Pending rows are not searched, so the
    // same new block twice in a batch gives two primaries. Items are rewritten while the loop
    // runs, so the batch is meaningful only when 0 is returned.
    std::lock_guard g(m_mu);
    if (int rc = Begin()) return rc;
    // Collected apart from m_pending, so a failure on a later item leaves no pending row whose
    // numbers were rolled back.
    std::vector<std::pair<uint64_t, Pending>> made;
    int rc = 0;
    for (QueryAndInsertItem& item : batch) {
        CPrimaryRecord const& q = item.primary;
        bool found = false;
        CPrimaryRecord stored;
        // With the knob set to a nonzero value the lookup is skipped and found stays false, so the
        // block is stored as new even if it is known.
        if (!zqcontrol::Knobs::Get(zqcontrol::sidb::kKnobSidbStoreAsNew).value_or(0))
            rc = FindCommitted(q, found, stored, check);
        if (rc) break;
        CSecondaryRecord sec = item.secondary;
        // The mover sends the referencing archive file and item in the query's primary; the
        // reference records them, so that pruning the archive file finds its references.
        if (sec.archiveFileId == 0) {
            sec.archiveFileId = q.archiveFileId;
            sec.archiveFileOffset = q.archiveFileOffset;
        }
        if (found) {
            // The secondary row and the raised count join the batch's transaction, so a later
            // failure takes them back too.
            if ((rc = AddSecondary(stored, sec))) break;
            item.primary = stored;
            item.inserted = false;
        } else {
            unsigned const split = SplitOf(q);
            CPrimaryRecord fresh = q;
            // The first reference is numbered in its primary's split. AddSecondary keeps to the
            // same rule, and LinkRefusal later rejects links that break it.
            if ((rc = Take(split, true, fresh.id)) || (rc = Take(split, false, sec.id))) break;
            sec.primaryId = fresh.id;
            made.push_back({fresh.id, {fresh, sec}});
            item.primary = fresh;
            item.inserted = true;
        }
        item.secondary = sec;
    }
    if (rc) {
        Rollback();
        return rc;
    }
    if ((rc = CommitTransaction())) return rc;
    // Reached only after the commit. The ids are new, so emplace meets no earlier entry.
    auto& mine = m_pending[owner];
    for (auto& [id, row] : made) mine.emplace(id, row);
    return 0;
}

// Turns an owner's pending primaries into rows once their locations are known, or none of them if
// one entry fails. Repeating an entry is allowed: an id already committed, even earlier in the
// same list, passes if its location is the same. A failure leaves the pending rows in place, so
// the call can be made again.
int Engine::CommitPrimaries(std::string const& owner, SIDBCommitPrimaryData const* list, size_t count) {
    std::lock_guard g(m_mu);
    if (count == 0) return 0;
    if (int rc = Begin()) return rc;
    auto const mine = m_pending.find(owner);
    std::vector<uint64_t> done;
    int rc = 0;
    for (size_t i = 0; i < count && !rc; ++i) {
        SIDBCommitPrimaryData const& e = list[i];
        std::vector<Row> rows;
        if ((rc = Run("SELECT location FROM primary_rec WHERE split = ? AND seq = ?", {Split(e.id), Seq(e.id)}, rows)))
            break;
        if (!rows.empty()) {
            // A different location for a committed id means two places claim one block. The
            // continue leads back to the loop condition, which stops on the code.
            if (static_cast<uint64_t>(zqsql::AsInt(rows[0][0])) != e.objMetaOffset) rc = SIDB_ERR_LOCATION_CONFLICT;
            continue;
        }
        // The id has to be pending for this very owner; numbers given to another owner count as
        // unknown.
        if (mine == m_pending.end() || mine->second.count(e.id) == 0) {
            rc = SIDB_ERR_UNKNOWN_PRIMARY;
            break;
        }
        // A primary without a location would turn its duplicates into links to nowhere.
        if (e.objMetaOffset == 0) {
            rc = SIDB_ERR_LOCATION_CONFLICT;
            break;
        }
        Pending const& p = mine->second.at(e.id);
        CPrimaryRecord pri = p.primary;
        CSecondaryRecord sec = p.secondary;
        // The location goes into both records, because a reference is read without its primary
        // when links are followed.
        pri.objMetaOffset = sec.objMetaOffset = e.objMetaOffset;
        // The literal 1 in refs counts the secondary inserted just below, so the two statements
        // belong together.
        if ((rc = Run("INSERT INTO primary_rec (split, seq, signature, sig_type, size, tag_count, location, refs,"
                      " record) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?)",
                      {Split(pri.id), Seq(pri.id), SignatureOf(pri), int64_t{pri.flags & 0xFu}, Db(pri.size),
                       int64_t{pri.tagHeaderCount}, Db(pri.objMetaOffset), Encode(pri)})))
            break;
        if ((rc = Run("INSERT INTO secondary_rec (split, seq, primary_split, primary_seq, record) VALUES (?, ?, ?, ?, ?)",
                      {Split(sec.id), Seq(sec.id), Split(pri.id), Seq(pri.id), Encode(sec)})))
            break;
        // Records what this call inserted. Entries that were committed before are left out, since
        // mine may be at the end of the map for them.
        done.push_back(e.id);
    }
    if (rc) {
        Rollback();
        return rc;
    }
    if ((rc = CommitTransaction())) return rc;
    for (uint64_t id : done) mine->second.erase(id);
    return 0;
}

// Looks for a committed block equal to q that may still be referenced, trying candidates from the
// lowest id upward. Nothing found is a return of 0 with found false, and stored may then hold a
// rejected candidate, so it must be read only when found is true.
int Engine::FindCommitted(CPrimaryRecord const& q, bool& found, CPrimaryRecord& stored, SIDBBlockCheck const& check) {
    found = false;
    // A block whose primaries lost every reference is on its way out: it is stored anew.
    std::vector<Row> rows;
    if (int rc = Run("SELECT split, seq, record FROM primary_rec WHERE signature = ? AND sig_type = ? AND size = ?"
                     " AND tag_count = ? AND refs > 0 ORDER BY split, seq",
                     {SignatureOf(q), int64_t{q.flags & 0xFu}, Db(q.size), int64_t{q.tagHeaderCount}}, rows))
        return rc;
    for (Row const& r : rows) {
        // One row that does not match its own record fails the whole lookup; going on to the next
        // candidate would hide the damage.
        if (!DecodeFound(r, q, stored)) return SIDB_ERR_DB_CORRUPTED;
        bool referable = false;
        if (int rc = Referable(stored, check, referable)) return rc;
        if (referable) {
            found = true;
            return 0;
        }
    }
    return 0;
}

// Decides whether a new reference may point at a stored primary: neither it nor its chunk may be
// marked bad, and the caller's check, if there is one, must not return 0. The cheap lookups come
// first, so a chunk once marked is not checked again.
int Engine::Referable(CPrimaryRecord const& stored, SIDBBlockCheck const& check, bool& referable) {
    referable = false;
    std::vector<Row> rows;
    if (int rc = Run("SELECT 1 FROM bad_primary WHERE split = ? AND seq = ?", {Split(stored.id), Seq(stored.id)}, rows))
        return rc;
    if (!rows.empty()) return 0;
    if (int rc = Run("SELECT 1 FROM bad_chunk WHERE chunk_id = ?", {Db(stored.chunkId)}, rows)) return rc;
    if (!rows.empty()) return 0;
    // The mark covers the chunk, so other primaries in it are refused from now on as well. It
    // belongs to the transaction open at the time: it is undone if that rolls back, and stands by
    // itself when none is open, as in LinkCheck.
    if (check && check(stored) == 0)
        return Run("INSERT OR IGNORE INTO bad_chunk (chunk_id) VALUES (?)", {Db(stored.chunkId)});
    referable = true;
    return 0;
}

// Marks stop new references through Referable; references already made and their counts are not
// touched. Reporting the same id twice is harmless, and the two lists are recorded together or not
// at all.
int Engine::MarkBad(std::vector<uint64_t> const& chunkIds, std::vector<uint64_t> const& primaryIds) {
    std::lock_guard g(m_mu);
    if (chunkIds.empty() && primaryIds.empty()) return 0;
    if (int rc = Begin()) return rc;
    int rc = 0;
    for (uint64_t const c : chunkIds)
        if (!rc) rc = Run("INSERT OR IGNORE INTO bad_chunk (chunk_id) VALUES (?)", {Db(c)});
    for (uint64_t const p : primaryIds)
        if (!rc) rc = Run("INSERT OR IGNORE INTO bad_primary (split, seq) VALUES (?, ?)", {Split(p), Seq(p)});
    if (rc) {
        Rollback();
        return rc;
    }
    return CommitTransaction();
}

// Numbers the reference in its primary's split, which can be read off the primary's id, and gives
// it the primary's location. sec is changed even if the insert then fails, so callers pass a
// working copy or discard it on error.
int Engine::AddSecondary(CPrimaryRecord const& stored, CSecondaryRecord& sec) {
    uint64_t const pid = stored.id;
    if (int rc = Take(static_cast<unsigned>(Split(pid)), false, sec.id)) return rc;
    sec.primaryId = pid;
    sec.objMetaOffset = stored.objMetaOffset;
    return InsertSecondary(pid, sec);
}

// The row and the count have to change in one transaction, which the caller opens: CompareEngines
// reports a primary whose refs differ from the secondaries held for it.
int Engine::InsertSecondary(uint64_t pid, CSecondaryRecord const& sec) {
    if (int rc = Run("INSERT INTO secondary_rec (split, seq, primary_split, primary_seq, record) VALUES (?, ?, ?, ?, ?)",
                     {Split(sec.id), Seq(sec.id), Split(pid), Seq(pid), Encode(sec)}))
        return rc;
    return Run("UPDATE primary_rec SET refs = refs + 1 WHERE split = ? AND seq = ?", {Split(pid), Seq(pid)});
}

// Like CommitPrimaries, but the client's own records are stored in place of the pending ones,
// after they are shown to describe the pending block. One failing entry rolls back the list.
int Engine::CommitAndUpdate(std::string const& owner, SIDBCommitAndUpdateRecordsRequestParam const* list,
                            size_t count) {
    std::lock_guard g(m_mu);
    if (count == 0) return 0;
    if (int rc = Begin()) return rc;
    auto const mine = m_pending.find(owner);
    std::vector<uint64_t> done;
    int rc = 0;
    for (size_t i = 0; i < count && !rc; ++i) {
        CPrimaryRecord const& q = list[i].Primary;
        uint64_t const id = q.id;
        std::vector<Row> rows;
        if ((rc = Run("SELECT location, record FROM primary_rec WHERE split = ? AND seq = ?", {Split(id), Seq(id)}, rows)))
            break;
        // A repeated commit is accepted when block and location agree with the stored row, and
        // writes nothing: a record that differs in other fields does not replace the stored one.
        if (!rows.empty()) {
            CPrimaryRecord stored;
            if (!Decode(rows[0][1], stored)) rc = SIDB_ERR_DB_CORRUPTED;
            else if (!SameBlock(stored, q)) rc = SIDB_ERR_UNKNOWN_PRIMARY;
            else if (static_cast<uint64_t>(zqsql::AsInt(rows[0][0])) != q.objMetaOffset) rc = SIDB_ERR_LOCATION_CONFLICT;
            continue;
        }
        // Only a row this engine made pending may become a primary: an upsert would let a
        // client's record stand for data the engine never matched.
        if (mine == m_pending.end() || mine->second.count(id) == 0 || !SameBlock(mine->second.at(id).primary, q)) {
            rc = SIDB_ERR_UNKNOWN_PRIMARY;
            break;
        }
        if (q.objMetaOffset == 0) {
            rc = SIDB_ERR_LOCATION_CONFLICT;
            break;
        }
        Pending const& p = mine->second.at(id);
        CPrimaryRecord const& pri = q;
        CSecondaryRecord sec = list[i].Secondary;
        // The ids and the location of the reference come from the engine and from the checked
        // primary; what the client put in these three fields is overwritten. The other fields are
        // kept as sent.
        sec.id = p.secondary.id;
        sec.primaryId = id;
        sec.objMetaOffset = q.objMetaOffset;
        if ((rc = Run("INSERT INTO primary_rec (split, seq, signature, sig_type, size, tag_count, location, refs,"
                      " record) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?)",
                      {Split(id), Seq(id), SignatureOf(pri), int64_t{pri.flags & 0xFu}, Db(pri.size),
                       int64_t{pri.tagHeaderCount}, Db(pri.objMetaOffset), Encode(pri)})))
            break;
        if ((rc = Run("INSERT INTO secondary_rec (split, seq, primary_split, primary_seq, record) VALUES (?, ?, ?, ?, ?)",
                      {Split(sec.id), Seq(sec.id), Split(id), Seq(id), Encode(sec)})))
            break;
        done.push_back(id);
    }
    if (rc) {
        Rollback();
        return rc;
    }
    if ((rc = CommitTransaction())) return rc;
    for (uint64_t id : done) mine->second.erase(id);
    return 0;
}

// Shared frame of QueryKnown and AddReference: find picks the primary, and the reference is added
// in the same transaction, so the primary cannot lose its last reference in between. find runs
// with m_mu held. The caller's two records are replaced only after the commit and keep their
// values on failure.
int Engine::ReferenceStored(CPrimaryRecord& primary, CSecondaryRecord& secondary,
                            std::function<int(CPrimaryRecord&)> const& find) {
    std::lock_guard g(m_mu);
    if (int rc = Begin()) return rc;
    CPrimaryRecord stored;
    CSecondaryRecord sec = secondary;
    int rc = find(stored);
    if (!rc) rc = AddSecondary(stored, sec);
    if (rc) {
        Rollback();
        return rc;
    }
    if ((rc = CommitTransaction())) return rc;
    primary = stored;
    secondary = sec;
    return 0;
}

// Finds the primary by its signature. Unlike QueryAndInsert, an unknown block is an error here and
// nothing becomes pending.
int Engine::QueryKnown(CPrimaryRecord& primary, CSecondaryRecord& secondary, SIDBBlockCheck const& check) {
    return ReferenceStored(primary, secondary, [&](CPrimaryRecord& stored) {
        bool found = false;
        int const rc = FindCommitted(primary, found, stored, check);
        return rc ? rc : found ? 0 : SIDB_ERR_SIGNATURE_UNKNOWN;
    });
}

// Finds the primary by id, and trusts the id only if the caller's record describes the same block.
// A primary without references, or one that Referable refuses, is reported as unknown, just like
// an id that has no row.
int Engine::AddReference(CPrimaryRecord& primary, CSecondaryRecord& secondary, SIDBBlockCheck const& check) {
    return ReferenceStored(primary, secondary, [&](CPrimaryRecord& stored) {
        std::vector<Row> rows;
        int rc = Run("SELECT record FROM primary_rec WHERE split = ? AND seq = ? AND refs > 0",
                     {Split(primary.id), Seq(primary.id)}, rows);
        if (!rc && rows.empty()) rc = SIDB_ERR_UNKNOWN_PRIMARY;
        if (!rc && (!Decode(rows[0][0], stored) || stored.id != primary.id)) rc = SIDB_ERR_DB_CORRUPTED;
        if (!rc && !SameBlock(stored, primary)) rc = SIDB_ERR_UNKNOWN_PRIMARY;
        bool referable = false;
        if (!rc) rc = Referable(stored, check, referable);
        if (!rc && !referable) rc = SIDB_ERR_UNKNOWN_PRIMARY;
        return rc;
    });
}

// Answers a query without writing a reference yet. A sealed answer gets a primary id of its own
// and waits in m_pending for a commit with a location. Otherwise the answer names the stored
// primary, and the reference waits in m_pendingRefs for CommitQueryReferences. An unknown block
// returns 0 with status kQueryUnknown and takes no numbers.
int Engine::QuerySignature(std::string const& owner, bool sealed, CPrimaryRecord& primary,
                           CSecondaryRecord& secondary, uint32_t& status) {
    std::lock_guard g(m_mu);
    status = kQueryUnknown;
    bool found = false;
    CPrimaryRecord stored;
    // Passes no block check, so only marks already recorded can rule a primary out here.
    if (int rc = FindCommitted(primary, found, stored, {})) return rc;
    if (!found) return 0;
    // The ids are taken for good, so that no later answer hands out the same one.
    if (int rc = Begin()) return rc;
    CSecondaryRecord sec = secondary;
    if (sec.archiveFileId == 0) {
        sec.archiveFileId = primary.archiveFileId;
        sec.archiveFileOffset = primary.archiveFileOffset;
    }
    CPrimaryRecord answer = stored;
    int rc = 0;
    if (sealed) {
        // The sealed answer copies the stored record under a new number. Its secondary gets no
        // location here; the commit fills that in, as it does for a new block.
        rc = Take(SplitOf(stored), true, answer.id);
        if (!rc) rc = Take(static_cast<unsigned>(Split(answer.id)), false, sec.id);
        sec.primaryId = answer.id;
    } else {
        rc = Take(static_cast<unsigned>(Split(stored.id)), false, sec.id);
        sec.primaryId = stored.id;
        sec.objMetaOffset = stored.objMetaOffset;
    }
    if (rc) {
        Rollback();
        return rc;
    }
    if ((rc = CommitTransaction())) return rc;
    // The two maps have different keys: m_pending goes by primary id, m_pendingRefs by secondary
    // id, since several pending references may point at one primary.
    if (sealed)
        m_pending[owner].emplace(answer.id, Pending{answer, sec});
    else
        m_pendingRefs[owner].emplace(sec.id, Pending{stored, sec});
    primary = answer;
    secondary = sec;
    status = sealed ? kQuerySealed : kQueryKnown;
    return 0;
}

// Writes the owner's pending references in one transaction. If one primary can no longer be
// referenced, none is written and the pending entries stay as they were, with committed at 0.
int Engine::CommitQueryReferences(std::string const& owner, size_t* committed) {
    std::lock_guard g(m_mu);
    if (committed) *committed = 0;
    auto const mine = m_pendingRefs.find(owner);
    if (mine == m_pendingRefs.end() || mine->second.empty()) return 0;
    if (int rc = Begin()) return rc;
    int rc = 0;
    for (auto const& [sid, p] : mine->second) {
        std::vector<Row> rows;
        uint64_t const pid = p.primary.id;
        // A primary that lost its last reference is on its way out: a new one would point
        // at a block compaction may take.
        if ((rc = Run("SELECT split FROM primary_rec WHERE split = ? AND seq = ? AND refs > 0", {Split(pid), Seq(pid)},
                      rows)))
            break;
        if (rows.empty()) {
            rc = SIDB_ERR_UNKNOWN_PRIMARY;
            break;
        }
        if ((rc = InsertSecondary(pid, p.secondary))) break;
    }
    if (rc) {
        Rollback();
        return rc;
    }
    if ((rc = CommitTransaction())) return rc;
    // Read before the clear, which would make it 0.
    if (committed) *committed = mine->second.size();
    mine->second.clear();
    return 0;
}

// Looks up without adding a reference or taking numbers. No transaction is opened, so a chunk that
// fails the check is marked bad by a statement that commits on its own.
int Engine::LinkCheck(CPrimaryRecord const& primary, bool& exists, CPrimaryRecord& stored,
                      SIDBBlockCheck const& check) {
    std::lock_guard g(m_mu);
    return FindCommitted(primary, exists, stored, check);
}

// Lists the other referenced primaries of the same block, lowest id first. Bad marks are not
// consulted, so a caller may get a primary that FindCommitted would pass over.
int Engine::AlternatePrimaries(CPrimaryRecord const& primary, std::vector<CPrimaryRecord>& out) {
    out.clear();
    std::lock_guard g(m_mu);
    std::vector<Row> rows;
    CPrimaryRecord const& q = primary;
    if (int rc = Run("SELECT split, seq, record FROM primary_rec WHERE signature = ? AND sig_type = ? AND size = ?"
                     " AND tag_count = ? AND refs > 0 ORDER BY split, seq",
                     {SignatureOf(q), int64_t{q.flags & 0xFu}, Db(q.size), int64_t{q.tagHeaderCount}}, rows))
        return rc;
    for (Row const& r : rows) {
        CPrimaryRecord p;
        if (!DecodeFound(r, q, p)) return SIDB_ERR_DB_CORRUPTED;
        if (p.id != q.id) out.push_back(p);
    }
    return 0;
}

// Does not filter on refs: a primary without references can still be read while its row exists.
int Engine::ReadPrimary(uint64_t id, CPrimaryRecord& out) {
    std::lock_guard g(m_mu);
    std::vector<Row> rows;
    if (int rc = Run("SELECT split, seq, record FROM primary_rec WHERE split = ? AND seq = ?", {Split(id), Seq(id)},
                     rows))
        return rc;
    if (rows.empty()) return SIDB_ERR_UNKNOWN_PRIMARY;
    if (!Decode(rows[0][2], out) || out.id != id) return SIDB_ERR_DB_CORRUPTED;
    return 0;
}

// Lies in the same folder as the live database, because a rename cannot move a file across file
// systems.
std::string RebuiltEnginePath(uint32_t engineId) {
    return ZqPlatformHomePath() + "/SIDBEngine-" + std::to_string(engineId) + "-rebuilt.db";
}

struct RebuildLock::Held {
    explicit Held(std::string const& name) : lock(name.c_str()) {}
    MDLock lock;
};

namespace {

// The one source of the lock's name: RebuildLock and RebuildUnderWay must agree on it, or the
// probe would look at a lock nobody holds.
std::string RebuildLockName(uint32_t engineId) { return "SIDBEngine-" + std::to_string(engineId) + "-rebuild"; }

}  // namespace

RebuildLock::RebuildLock(uint32_t engineId)
    : m_engineId(engineId), m_held(std::make_unique<Held>(RebuildLockName(engineId))) {}

RebuildLock::~RebuildLock() = default;

// Tries the lock without waiting first, so that waiting is called, once, only when another holder
// exists. ETIMEDOUT means the lock is held; other errors end the attempt and are returned with
// their text in why. A stopped wait returns EINTR.
int RebuildLock::Take(std::function<void()> const& waiting, std::string& why, std::function<bool()> const& stopped) {
    // How long one poll of a stoppable wait lasts.
    constexpr uint32_t kStopPollMs = 100;
    why.clear();
    MDLock& lock = m_held->lock;
    if (!lock.set(0)) {
        if (lock.getLastError() != ETIMEDOUT) {
            why = lock.getLastErrorText();
            return lock.getLastError();
        }
        if (waiting) waiting();
        // With a stopped function the wait is cut into polls, so a stop is noticed after about 100
        // ms at most; without one the thread blocks until the lock is free.
        while (!lock.set(stopped ? kStopPollMs : MDLock::kInfinite)) {
            if (lock.getLastError() != ETIMEDOUT) {
                why = lock.getLastErrorText();
                return lock.getLastError();
            }
            if (stopped()) {
                why = "stopped while another rebuild held the lock";
                return EINTR;
            }
        }
    }
    zqcontrol::Hooks::Run(zqcontrol::sidb::kHookSidbRebuildLocked, this, std::to_string(m_engineId));
    return 0;
}

namespace {

// A name of the folder the stand-ins' file interface changed is durable once it is flushed.
int Durably(CFSInterface& fs, std::string const& folder, CYjError const& done) {
    if (done.IsError()) return SIDB_ERR_ENGINE_FAILURE;
    return fs.FlushDirectory(folder.c_str()).IsError() ? SIDB_ERR_ENGINE_FAILURE : 0;
}

}  // namespace

int InstallRebuiltEngine(std::string const& rebuiltPath, uint32_t engineId, std::string* keptAs) {
    // Puts a rebuilt database in the place of a lost or damaged one, in an order that keeps the
    // old data reachable: verify both, give the damaged files a second name, remove the old side
    // files, rename. A live engine that is sound is refused, and a busy one is returned as busy,
    // not replaced.
    if (keptAs) keptAs->clear();
    std::string const live = EnginePath(engineId);
    int state = EngineState(engineId);
    std::string damage;
    // The first check can pass a database whose pages are fine but whose rows hold the wrong
    // records, so the rows are read too before the engine is called sound.
    if (state == 0) state = CheckEngineRows(engineId, damage);
    if (state == 0) return SIDB_ERR_ENGINE_FAILURE;
    if (state != SIDB_ERR_PATH_NOT_MOUNTED && state != SIDB_ERR_DB_CORRUPTED) return state;
    {
        // Opened as rebuilt, any log a reader left is folded into the file, which is synced.
        sqlite3* db = nullptr;
        if (int rc = Open(rebuiltPath, false, kRebuiltJournal, db)) return rc;
        // The scope closes this connection before the rename, so the file is not moved while open
        // here.
        Closer closer{db};
        if (int rc = CheckEngineDb(db, engineId)) return rc;
    }
    std::string const folder = live.substr(0, live.rfind('/'));
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(CFSInitParams{}));
    if (!fs) return SIDB_ERR_ENGINE_FAILURE;
    // Every file of the old engine: its log or a hot journal (left when opening what was lost
    // wrote to it) would be replayed into the rebuilt one.
    char const* const kFiles[] = {"", "-wal", "-shm", "-journal"};
    if (state == SIDB_ERR_DB_CORRUPTED) {
        std::string aside;
        // aside starts empty, so the body runs once before a name is tested. If -damaged-1.db
        // exists, the next turn tries -damaged-2.db, and an earlier kept copy is not overwritten.
        for (unsigned n = 1; aside.empty() || Exists(aside); ++n)
            aside = ZqPlatformHomePath() + "/SIDBEngine-" + std::to_string(engineId) + "-damaged-" + std::to_string(n) +
                    ".db";
        // Hard links add a second name without taking the first away, so the live path still leads
        // to the old file until the rename. Side files keep their suffixes, so SQLite finds them
        // beside the kept copy.
        for (char const* suffix : kFiles)
            if (Exists(live + suffix) && ::link((live + suffix).c_str(), (aside + suffix).c_str()) != 0)
                return SIDB_ERR_ENGINE_FAILURE;
        // Flushed before anything is removed: a power loss must not take the live names while the
        // new ones are not yet on disk.
        if (int rc = Durably(*fs, folder, CYjError::Success())) return rc;
        if (keptAs) *keptAs = aside;
    }
    // Must happen before the rename. SQLite finds these files by name and would apply them to
    // whichever database has that name.
    for (char const* suffix : {"-wal", "-shm", "-journal"})
        if (Exists(live + suffix))
            if (int rc = Durably(*fs, folder, fs->DeleteFile((live + suffix).c_str()))) return rc;
    return Durably(*fs, folder, fs->RenameFile(rebuiltPath.c_str(), live.c_str(), CFSInterface::kRenameReplace));
}

namespace {

// Why a link cannot stand for a reference of the engine; empty when it can. `first` is the
// link met before that holds the same secondary, when one is.
std::string LinkRefusal(uint32_t engineId, ReconstructionEntry const& e, ReconstructionEntry const* first) {
    // The checks run from the engine down to the numbers, so the message names the first rule
    // broken. The duplicate check is last because it says something about two links, each of which
    // may be well formed alone.
    std::string const link = "the link of chunk " + std::to_string(e.linkChunkId) + " to primary " +
                             std::to_string(e.primary.id) + " (secondary " + std::to_string(e.secondary.id) + ")";
    if (e.engineId != engineId) return link + " names engine " + std::to_string(e.engineId);
    if (e.primary.id == 0 || e.primary.objMetaOffset == 0) return link + " names no stored block";
    if (e.secondary.id == 0) return link + " holds no reference";
    if (e.secondary.primaryId != e.primary.id)
        return link + " holds a reference of primary " + std::to_string(e.secondary.primaryId);
    if (Split(e.secondary.id) != Split(e.primary.id)) return link + " holds a reference outside its primary's split";
    if (first)
        return link + ": the link of chunk " + std::to_string(first->linkChunkId) + " to primary " +
               std::to_string(first->primary.id) +
               " holds the same secondary; the engine gave one number to two references";
    return {};
}

// The links grouped by primary id, each group's first reference first; empty (with a code
// and why) when a link cannot stand for a reference of the engine.
int GroupLinks(uint32_t engineId, std::vector<ReconstructionEntry> const& entries,
               std::map<uint64_t, std::vector<ReconstructionEntry const*>>& out, std::string& why) {
    // Remembers the first link met for each secondary id, so a second one can be reported together
    // with it. Both maps hold pointers into entries, which therefore has to outlive out and stay
    // unchanged.
    std::map<uint64_t, ReconstructionEntry const*> secondaries;
    for (ReconstructionEntry const& e : entries) {
        auto const [met, fresh] = secondaries.emplace(e.secondary.id, &e);
        if (why = LinkRefusal(engineId, e, fresh ? nullptr : met->second); !why.empty()) return SIDB_ERR_DB_CORRUPTED;
        out[e.primary.id].push_back(&e);
    }
    // With the lowest secondary in front, the primary record that RebuildEngine takes from the
    // first link does not depend on the order in which the links were read.
    for (auto& [id, links] : out)
        std::sort(links.begin(), links.end(), [](ReconstructionEntry const* a, ReconstructionEntry const* b) {
            return a->secondary.id < b->secondary.id;
        });
    return 0;
}

}  // namespace

int RebuildEngine(std::string const& path, uint32_t engineId, std::vector<ReconstructionEntry> const& entries,
                  RebuildCounts* counts, BadMarks const* marks, std::string* why) {
    // Builds an engine database at path from the links found on committed chunks. The links are
    // grouped and checked before a file is made or changed. An existing database of this engine at
    // path is emptied and refilled in one transaction, so a failed attempt can simply be run
    // again.
    if (counts) *counts = RebuildCounts{};
    if (why) why->clear();
    if (engineId == 0) return SIDB_ERR_ENGINE_FAILURE;
    std::map<uint64_t, std::vector<ReconstructionEntry const*>> byPrimary;
    std::string refusal;
    if (int rc = GroupLinks(engineId, entries, byPrimary, refusal)) {
        if (why) *why = refusal;
        return rc;
    }
    EngineConfig cfg;
    cfg.engineId = engineId;
    if (int rc = CreateEngineDb(path, cfg, kRebuiltJournal)) return rc;
    sqlite3* db = nullptr;
    if (int rc = Open(path, false, kRebuiltJournal, db)) return rc;
    Closer closer{db};
    if (int rc = CheckEngineDb(db, engineId)) return rc;
    if (int rc = ExecScript(db, "BEGIN IMMEDIATE")) return rc;
    int rc = 0;
    {
        zqsql::Statements st(db);
        std::vector<Row> rows;
        // Clears what an earlier attempt left. The seq row that CreateEngineDb just made goes as
        // well, because the numbers are worked out from the links below.
        for (char const* sql : {"DELETE FROM primary_rec", "DELETE FROM secondary_rec", "DELETE FROM seq",
                                "DELETE FROM bad_chunk", "DELETE FROM bad_primary"})
            if (!rc) rc = Query(st, sql, {}, rows);
        for (uint64_t const c : marks ? marks->chunkIds : std::vector<uint64_t>{})
            if (!rc) rc = Query(st, "INSERT OR IGNORE INTO bad_chunk (chunk_id) VALUES (?)", {Db(c)}, rows);
        for (uint64_t const p : marks ? marks->primaryIds : std::vector<uint64_t>{})
            if (!rc)
                rc = Query(st, "INSERT OR IGNORE INTO bad_primary (split, seq) VALUES (?, ?)", {Split(p), Seq(p)}, rows);
        // Next numbers past the highest taken, so that the engine can go on serving.
        std::map<int64_t, std::pair<int64_t, int64_t>> next;
        for (auto const& [id, links] : byPrimary) {
            if (rc) break;
            CPrimaryRecord const& pri = links.front()->primary;
            auto& n = next[Split(id)];
            // Keeps the next number one above the highest seen. Primaries 3 and 7 in one split
            // give max(0, 4) = 4 and then max(4, 8) = 8, so the engine continues at 8. Secondaries
            // are treated alike further down.
            n.first = std::max(n.first, Seq(id) + 1);
            // The reference count is the number of links in the group, and the record is the one
            // carried by the link with the lowest secondary.
            rc = Query(st,
                       "INSERT INTO primary_rec (split, seq, signature, sig_type, size, tag_count, location, refs,"
                       " record) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {Split(id), Seq(id), SignatureOf(pri), int64_t{pri.flags & 0xFu}, Db(pri.size),
                        int64_t{pri.tagHeaderCount}, Db(pri.objMetaOffset), static_cast<int64_t>(links.size()),
                        Encode(pri)},
                       rows);
            for (ReconstructionEntry const* e : links) {
                if (rc) break;
                CSecondaryRecord const& sec = e->secondary;
                n.second = std::max(n.second, Seq(sec.id) + 1);
                rc = Query(st,
                           "INSERT INTO secondary_rec (split, seq, primary_split, primary_seq, record)"
                           " VALUES (?, ?, ?, ?, ?)",
                           {Split(sec.id), Seq(sec.id), Split(id), Seq(id), Encode(sec)}, rows);
            }
        }
        // Without links there is nothing to count from, so split 0 starts at 1 as in a new
        // database.
        if (next.empty()) next[0] = {1, 1};
        for (auto const& [split, n] : next) {
            if (rc) break;
            rc = Query(st, "INSERT INTO seq (split, next_primary, next_secondary) VALUES (?, ?, ?)",
                       {split, std::max<int64_t>(n.first, 1), std::max<int64_t>(n.second, 1)}, rows);
        }
    }
    if (!rc) rc = ExecScript(db, "COMMIT");
    if (rc) {
        ExecScript(db, "ROLLBACK");
        return rc;
    }
    if (counts) {
        counts->primaries = byPrimary.size();
        // One link stands for one reference here, since GroupLinks refuses two links with the same
        // secondary.
        counts->references = entries.size();
    }
    return 0;
}

namespace {

// A primary row as stored: every column a rebuild writes, the record decoded.
struct PrimaryState {
    uint64_t id = 0;
    std::string signature;
    int64_t sigType = 0;
    int64_t size = 0;
    int64_t tagCount = 0;
    uint64_t location = 0;
    int64_t refs = 0;
    CPrimaryRecord record;
};

// A secondary row as stored, by its id.
struct SecondaryState {
    uint64_t primaryId = 0;
    CSecondaryRecord record;
};

// The primaries come in order of split and number, which is also the order of their ids;
// CompareEngines walks two such lists side by side and depends on it.
struct EngineRows {
    std::vector<PrimaryState> primaries;  // by id
    std::map<uint64_t, SecondaryState> secondaries;
    std::map<int64_t, std::pair<int64_t, int64_t>> next;  // next numbers by split
};

int ReadEngineRowsOf(zqsql::Statements& st, std::string const& path, EngineRows& out, std::string& damage,
                     bool compared);

// The rows as one moment of the engine left them: a backup beside the rebuild adds references
// and counts them between the reads, which read apart would count one and not the other. A
// row that does not hold its own record is SIDB_ERR_DB_CORRUPTED, named in `damage`.
int ReadEngineRows(std::string const& path, uint32_t engineId, EngineRows& out, std::string& damage,
                   bool compared = true) {
    out = {};
    damage.clear();
    sqlite3* db = nullptr;
    if (int rc = Open(path, false, kEngineJournal, db)) return rc;
    Closer closer{db};
    if (int rc = CheckEngineDb(db, engineId)) return rc;
    // A deferred BEGIN is enough for reading: in WAL mode the first SELECT fixes the snapshot, and
    // writers are not held up.
    if (int rc = ExecScript(db, "BEGIN")) return rc;
    int rc = 0;
    {
        zqsql::Statements st(db);
        rc = ReadEngineRowsOf(st, path, out, damage, compared);
    }
    // Ends a transaction that only read, so its result does not matter. The statements are gone by
    // then, as their scope has closed.
    ExecScript(db, "COMMIT");
    return rc;
}

// What a row holds in place of its own record, or empty when it holds that.
template <class Record>
std::string RecordDamage(Value const& column, char const* noun, uint64_t id, Record& record) {
    // The id test catches a record that is readable but was written into another record's row.
    if (!Decode(column, record)) return "its row holds no record";
    if (record.id != id) return std::string("its row holds the record of ") + noun + " " + std::to_string(record.id);
    return {};
}

int ReadEngineRowsOf(zqsql::Statements& st, std::string const& path, EngineRows& out, std::string& damage,
                     bool compared) {
    // Reads primaries, then secondaries, then next numbers, and stops at the first row that fails,
    // with damage naming it. The caller holds the transaction that makes the three reads agree.
    std::vector<Row> rows;
    if (int rc = Query(st,
                       "SELECT split, seq, signature, sig_type, size, tag_count, location, refs, record FROM primary_rec"
                       " ORDER BY split, seq",
                       {}, rows))
        return rc;
    for (Row const& r : rows) {
        PrimaryState p;
        p.id = IdOf(r, 0);
        Blob const* sig = std::get_if<Blob>(&r[2]);
        damage = sig ? RecordDamage(r[8], "primary", p.id, p.record) : "its signature column holds no signature";
        if (!damage.empty()) {
            damage = "primary " + std::to_string(p.id) + ": " + damage;
            return SIDB_ERR_DB_CORRUPTED;
        }
        p.signature = sig->bytes;
        p.sigType = zqsql::AsInt(r[3]);
        p.size = zqsql::AsInt(r[4]);
        p.tagCount = zqsql::AsInt(r[5]);
        p.location = static_cast<uint64_t>(zqsql::AsInt(r[6]));
        p.refs = zqsql::AsInt(r[7]);
        out.primaries.push_back(p);
    }
    // Runs between the two reads, where a concurrent writer would matter; CheckEngineRows passes
    // compared as false and so does not trigger it.
    if (compared) zqcontrol::Hooks::Run(zqcontrol::sidb::kHookSidbComparePrimariesRead, nullptr, path);
    if (int rc = Query(st, "SELECT split, seq, primary_split, primary_seq, record FROM secondary_rec", {}, rows))
        return rc;
    for (Row const& r : rows) {
        SecondaryState s;
        s.primaryId = IdOf(r, 2);
        if (damage = RecordDamage(r[4], "secondary", IdOf(r, 0), s.record); !damage.empty()) {
            damage = "secondary " + std::to_string(IdOf(r, 0)) + " of primary " + std::to_string(s.primaryId) + ": " +
                     damage;
            return SIDB_ERR_DB_CORRUPTED;
        }
        // RecordDamage has just shown that the record's id equals the row's, so it can serve as
        // the key.
        out.secondaries[s.record.id] = s;
    }
    if (int rc = Query(st, "SELECT split, next_primary, next_secondary FROM seq", {}, rows)) return rc;
    for (Row const& r : rows) out.next[zqsql::AsInt(r[0])] = {zqsql::AsInt(r[1]), zqsql::AsInt(r[2])};
    return 0;
}

// The upper 32 bits are the SFile number and the lower 32 the offset in it: 0x0000000500000010
// reads as "SFile 5 offset 16".
std::string Location(uint64_t location) {
    return "SFile " + std::to_string(location >> 32) + " offset " + std::to_string(location & 0xffffffffu);
}

// The first field in which the live record differs from the one the links carry, with both
// values; empty when none does. Location and signature are compared before.
std::string FieldDifference(CPrimaryRecord const& live, CPrimaryRecord const& rebuilt) {
    // The tables pair a field's name for the message with a pointer to that member, by width. A
    // field added to CPrimaryRecord has to be added here too, or a difference in it goes
    // unreported. The 64-bit fields are compared first, then the 32-bit ones.
    struct Field32 {
        char const* name;
        uint32_t CPrimaryRecord::*member;
    };
    struct Field64 {
        char const* name;
        uint64_t CPrimaryRecord::*member;
    };
    static constexpr Field32 k32[] = {
        {"flags", &CPrimaryRecord::flags},
        {"volume id", &CPrimaryRecord::volumeId},
        {"mount path id", &CPrimaryRecord::mountPathId},
        {"object number", &CPrimaryRecord::objectNumber},
        {"record count", &CPrimaryRecord::tagHeaderCount},
        {"archive file id", &CPrimaryRecord::archiveFileId},
        {"backup time", &CPrimaryRecord::backupTime},
        {"uncompressed size", &CPrimaryRecord::uncompressedSize},
        {"first reserved word", &CPrimaryRecord::reserved0},
        {"second reserved word", &CPrimaryRecord::reserved1},
    };
    static constexpr Field64 k64[] = {
        {"chunk id", &CPrimaryRecord::chunkId},
        {"size", &CPrimaryRecord::size},
        {"archive-file offset", &CPrimaryRecord::archiveFileOffset},
        {"metadata offset", &CPrimaryRecord::metaOffset},
    };
    auto differs = [](char const* name, uint64_t a, uint64_t b) {
        return std::string(name) + " is " + std::to_string(a) + " in the live engine, " + std::to_string(b) +
               " in its links";
    };
    for (Field64 const& f : k64)
        if (live.*f.member != rebuilt.*f.member) return differs(f.name, live.*f.member, rebuilt.*f.member);
    for (Field32 const& f : k32)
        if (live.*f.member != rebuilt.*f.member) return differs(f.name, live.*f.member, rebuilt.*f.member);
    return {};
}

// The first column of a primary's row in which the live engine differs from the rebuilt
// one; empty when none does. The record's own fields come first.
std::string ColumnDifference(PrimaryState const& a, PrimaryState const& b) {
    // The comparison stops at the first difference, so the order picks the most telling message:
    // another location, then another block, then single fields, and last the lookup columns, which
    // matter once the records themselves agree.
    if (a.location != b.location)
        return "at " + Location(a.location) + " in the live engine, at " + Location(b.location) +
               " in the rebuilt one";
    if (std::memcmp(a.record.signature, b.record.signature, sizeof a.record.signature) != 0)
        // The same id for another block: a damaged link, or a database that renumbered.
        return "its signature in the live engine differs from the one its links carry";
    if (std::string const field = FieldDifference(a.record, b.record); !field.empty()) return "its " + field;
    // The columns queries look for must describe the record, or a query finds another block.
    struct Column {
        char const* name;
        bool same;
    } const columns[] = {
        {"signature", a.signature == b.signature},
        {"signature type", a.sigType == b.sigType},
        {"size", a.size == b.size},
        {"record count", a.tagCount == b.tagCount},
    };
    for (Column const& c : columns)
        if (!c.same)
            return std::string("the ") + c.name +
                   " column the live engine's queries look for differs from the one its links carry";
    return {};
}

}  // namespace

int CompareEngines(std::string const& livePath, std::string const& rebuiltPath, uint32_t engineId,
                   std::string& difference, UnfinishedReferences* unfinished, std::vector<CSecondaryRecord>* beyondList) {
    // Returns 0 both when the engines agree and when they do not; difference is empty in the first
    // case only. A nonzero code means that a database could not be read, and then difference may
    // name a damaged row of the live one. The live engine may hold more than the rebuilt one, but
    // not less.
    difference.clear();
    if (unfinished) *unfinished = {};
    if (beyondList) beyondList->clear();
    EngineRows live, rebuilt;
    if (int rc = ReadEngineRows(livePath, engineId, live, difference)) return rc;
    // Damage in the rebuilt database is reported by code alone, so that its text is not mistaken
    // for a finding about the live one.
    std::string ignored;
    if (int rc = ReadEngineRows(rebuiltPath, engineId, rebuilt, ignored)) return rc;
    // Each reference the rebuilt engine holds, the live one holds the same; those it holds
    // beyond them no link on a committed chunk holds.
    std::map<uint64_t, int64_t> beyond;
    std::set<uint64_t> primariesBeyond;
    for (auto const& [id, s] : live.secondaries)
        if (!rebuilt.secondaries.count(id)) {
            // Counts the extra references per primary. The live refs column must later equal the
            // rebuilt count plus this number.
            ++beyond[s.primaryId];
            primariesBeyond.insert(s.primaryId);
            if (beyondList) beyondList->push_back(s.record);
        }
    // The first reference of each rebuilt primary the live engine lacks or gives to another
    // primary. The rest of a reference's record is the job's own (where its item sits in the
    // archive file), which the engine keeps as the job sent it and a link need not repeat.
    std::map<uint64_t, std::string> otherReference;
    for (auto const& [id, s] : rebuilt.secondaries) {
        // The map runs in id order, so the message kept for a primary is about its lowest
        // reference that fails.
        if (otherReference.count(s.primaryId)) continue;
        auto const it = live.secondaries.find(id);
        if (it == live.secondaries.end())
            otherReference[s.primaryId] = "its reference (secondary " + std::to_string(id) + ") is not in the live engine";
        else if (it->second.primaryId != s.primaryId || it->second.record.primaryId != s.record.primaryId)
            otherReference[s.primaryId] = "its reference (secondary " + std::to_string(id) + ") differs in the live engine";
    }
    // Walks the two sorted lists together, i in the live one and k in the rebuilt one. With live
    // ids 3, 5, 9 and rebuilt ids 5, 9, 11, id 3 is live only, 5 and 9 are compared, and 11 is
    // reported as being in the rebuilt engine only.
    size_t i = 0, k = 0;
    while (i < live.primaries.size() || k < rebuilt.primaries.size()) {
        if (k == rebuilt.primaries.size() ||
            (i < live.primaries.size() && live.primaries[i].id < rebuilt.primaries[k].id)) {
            PrimaryState const& a = live.primaries[i++];
            // A primary no link names is allowed, but its count still has to match the secondaries
            // held. Indexing beyond adds a zero entry for an absent id, which is why the primaries
            // with extra references are kept in a set of their own.
            if (a.refs != beyond[a.id]) {
                difference = "primary " + std::to_string(a.id) + ": " + std::to_string(a.refs) +
                             " references counted in the live engine, which holds " + std::to_string(beyond[a.id]);
                return 0;
            }
            continue;
        }
        PrimaryState const& b = rebuilt.primaries[k++];
        std::string const name = "primary " + std::to_string(b.id) + ": ";
        if (i == live.primaries.size() || b.id < live.primaries[i].id) {
            difference = name + "in the rebuilt engine only";
            return 0;
        }
        PrimaryState const& a = live.primaries[i++];
        if (std::string const column = ColumnDifference(a, b); !column.empty()) {
            difference = name + column;
        } else if (a.refs < b.refs) {
            difference = name + std::to_string(a.refs) + " references in the live engine, " + std::to_string(b.refs) +
                         " in the rebuilt one";
        } else if (auto const other = otherReference.find(b.id); other != otherReference.end()) {
            difference = name + other->second;
        } else if (a.refs != b.refs + beyond[a.id]) {
            // Reached when the live count is at least the rebuilt one but does not add up. Two
            // linked references and one beyond them require a live count of 3.
            difference = name + std::to_string(a.refs) + " references counted in the live engine, which holds " +
                         std::to_string(b.refs + beyond[a.id]);
        }
        if (!difference.empty()) return 0;
    }
    // A live engine that would hand out again a number the links hold gives two blocks one id.
    for (auto const& [split, n] : rebuilt.next) {
        auto const it = live.next.find(split);
        // A split the live engine does not know counts as next number 0, which is below the 1 that
        // a rebuilt split has at least, so it is reported.
        int64_t const primary = it == live.next.end() ? 0 : it->second.first;
        int64_t const secondary = it == live.next.end() ? 0 : it->second.second;
        if (primary < n.first || secondary < n.second) {
            difference = "split " + std::to_string(split) + ": the live engine would number its next primary " +
                         std::to_string(primary) + " and secondary " + std::to_string(secondary) +
                         ", the links hold numbers up to " + std::to_string(n.first - 1) + " and " +
                         std::to_string(n.second - 1);
            return 0;
        }
    }
    // Filled in only when no difference was found; an earlier return leaves it zeroed, whereas
    // beyondList has its entries by then.
    if (unfinished) {
        unfinished->primaries = primariesBeyond.size();
        uint64_t references = 0;
        for (auto const& [id, n] : beyond) references += static_cast<uint64_t>(n);
        unfinished->references = references;
    }
    return 0;
}

int ReadBadMarks(std::string const& path, uint32_t engineId, BadMarks& out) {
    // Opens the database without adding the mark tables, so reading an older engine does not
    // change its schema.
    out = {};
    sqlite3* db = nullptr;
    if (int rc = Open(path, false, kEngineJournal, db)) return rc;
    Closer closer{db};
    if (int rc = CheckEngineDb(db, engineId)) return rc;
    zqsql::Statements st(db);
    std::vector<Row> rows;
    // An engine made before the marks were kept holds none.
    if (int rc = Query(st, "SELECT count(*) FROM sqlite_master WHERE name IN ('bad_chunk', 'bad_primary')", {}, rows))
        return rc;
    // Unless both tables are there, the result is 0 with empty lists, not an error.
    if (rows.size() != 1 || zqsql::AsInt(rows[0][0]) != 2) return 0;
    if (int rc = Query(st, "SELECT chunk_id FROM bad_chunk ORDER BY chunk_id", {}, rows)) return rc;
    for (Row const& r : rows) out.chunkIds.push_back(static_cast<uint64_t>(zqsql::AsInt(r[0])));
    if (int rc = Query(st, "SELECT split, seq FROM bad_primary ORDER BY split, seq", {}, rows)) return rc;
    for (Row const& r : rows) out.primaryIds.push_back(IdOf(r, 0));
    return 0;
}

// Reads the live engine's rows just to see whether each holds its own record; the rows are thrown
// away and damage names the first bad one.
int CheckEngineRows(uint32_t engineId, std::string& damage) {
    EngineRows rows;
    return ReadEngineRows(EnginePath(engineId), engineId, rows, damage, false);
}

// Tries the rebuild lock without waiting. Only a timeout counts as a rebuild in progress; an error
// of another kind answers false.
bool RebuildUnderWay(uint32_t engineId) {
    MDLock probe(RebuildLockName(engineId).c_str());
    return !probe.set(0) && probe.getLastError() == ETIMEDOUT;
}

}  // namespace sidbengine

namespace zqcontrol::sidb {
namespace {

// Opens and checks the database on a connection of its own, so it sees committed rows and not what
// an Engine holds pending. each returns false for a row it cannot decode, which ends the read as
// damage; rows handed over before that stay with the caller.
template <class Each>
int ReadRows(std::string const& path, uint32_t engineId, char const* sql, Each each) {
    sqlite3* db = nullptr;
    if (int rc = sidbengine::Open(path, false, sidbengine::kEngineJournal, db)) return rc;
    sidbengine::Closer closer{db};
    if (int rc = sidbengine::CheckEngineDb(db, engineId)) return rc;
    zqsql::Statements st(db);
    std::vector<zqsql::Row> rows;
    if (int rc = sidbengine::Query(st, sql, {}, rows)) return rc;
    for (zqsql::Row const& r : rows)
        if (!each(r)) return SIDB_ERR_DB_CORRUPTED;
    return 0;
}

}  // namespace

int ReadPrimaries(uint32_t engineId, std::vector<PrimaryRow>& out) {
    return ReadPrimaries(sidbengine::EnginePath(engineId), engineId, out);
}

int ReadPrimaries(std::string const& path, uint32_t engineId, std::vector<PrimaryRow>& out) {
    out.clear();
    return ReadRows(path, engineId, "SELECT record, refs FROM primary_rec ORDER BY split, seq", [&](zqsql::Row const& r) {
        PrimaryRow row;
        row.refs = static_cast<uint64_t>(zqsql::AsInt(r[1]));
        if (!sidbengine::Decode(r[0], row.record)) return false;
        out.push_back(row);
        return true;
    });
}

int ReadSecondaries(uint32_t engineId, std::vector<CSecondaryRecord>& out) {
    out.clear();
    return ReadRows(sidbengine::EnginePath(engineId), engineId, "SELECT record FROM secondary_rec ORDER BY split, seq", [&](zqsql::Row const& r) {
        CSecondaryRecord s;
        if (!sidbengine::Decode(r[0], s)) return false;
        out.push_back(s);
        return true;
    });
}

int ReadBadMarks(uint32_t engineId, std::vector<uint64_t>& chunkIds, std::vector<uint64_t>& primaryIds) {
    sidbengine::BadMarks marks;
    int const rc = sidbengine::ReadBadMarks(sidbengine::EnginePath(engineId), engineId, marks);
    chunkIds = std::move(marks.chunkIds);
    primaryIds = std::move(marks.primaryIds);
    return rc;
}

// Looks only at an engine open in this process and answers 0 when there is none. The registry lock
// is released before the engine's own is taken, so a long engine call does not block other
// lookups.
size_t PendingCount(uint32_t engineId) {
    sidbengine::Registry& reg = sidbengine::Registry::Get();
    std::shared_ptr<sidbengine::Engine> engine;
    {
        std::lock_guard g(reg.mu);
        std::string const path = sidbengine::EnginePath(engineId);
        engine = reg.Find(path, sidbengine::KeyOf(path));
    }
    return engine ? engine->PendingCount() : 0;
}

// Removes the references an archive file holds and lowers the counts of their primaries, in one
// transaction. A primary that reaches 0 keeps its row, is no longer found by lookups, and shows up
// in ListUnreferencedPrimaries.
int DropArchiveFileReferences(uint32_t engineId, uint32_t archiveFileId, size_t* dropped) {
    if (dropped) *dropped = 0;
    sqlite3* db = nullptr;
    if (int rc = sidbengine::Open(sidbengine::EnginePath(engineId), false, sidbengine::kEngineJournal, db)) return rc;
    sidbengine::Closer closer{db};
    if (int rc = sidbengine::CheckEngineDb(db, engineId)) return rc;
    if (int rc = sidbengine::ExecScript(db, "BEGIN IMMEDIATE")) return rc;
    size_t n = 0;
    int rc = 0;
    {
        zqsql::Statements st(db);
        std::vector<zqsql::Row> rows;
        rc = sidbengine::Query(st, "SELECT split, seq, primary_split, primary_seq, record FROM secondary_rec", {}, rows);
        // The archive file id is stored inside the record and not in a column, so each secondary
        // is decoded to find the matching ones.
        for (size_t i = 0; i < rows.size() && !rc; ++i) {
            zqsql::Row const& r = rows[i];
            CSecondaryRecord s;
            if (!sidbengine::Decode(r[4], s)) {
                rc = SIDB_ERR_DB_CORRUPTED;
                break;
            }
            if (s.archiveFileId != archiveFileId) continue;
            // A separate vector, because the loop still holds a reference into rows.
            std::vector<zqsql::Row> none;
            rc = sidbengine::Query(st, "DELETE FROM secondary_rec WHERE split = ? AND seq = ?", {r[0], r[1]}, none);
            if (!rc)
                rc = sidbengine::Query(st,
                                       "UPDATE primary_rec SET refs = refs - 1 WHERE split = ? AND seq = ? AND refs > 0",
                                       {r[2], r[3]}, none);
            ++n;
        }
    }
    if (!rc) rc = sidbengine::ExecScript(db, "COMMIT");
    if (rc) {
        sidbengine::ExecScript(db, "ROLLBACK");
        return rc;
    }
    // Set after the commit, so a rolled-back call reports 0 dropped.
    if (dropped) *dropped = n;
    return 0;
}

int ListUnreferencedPrimaries(uint32_t engineId, std::vector<UnreferencedPrimary>& out) {
    out.clear();
    return ReadRows(sidbengine::EnginePath(engineId), engineId, "SELECT record FROM primary_rec WHERE refs = 0 ORDER BY split, seq",
                    [&](zqsql::Row const& r) {
                        UnreferencedPrimary u;
                        if (!sidbengine::Decode(r[0], u.record)) return false;
                        CPrimaryRecord const& p = u.record;
                        u.mountPathId = p.mountPathId;
                        u.volumeId = p.volumeId;
                        u.chunkId = p.chunkId;
                        // Splits the location into SFile number and offset, as Location does for
                        // messages; the narrowing cast in the next line keeps the lower 32 bits.
                        u.sfileNumber = static_cast<uint32_t>(p.objMetaOffset >> 32);
                        u.sfileOffset = static_cast<uint32_t>(p.objMetaOffset);
                        u.size = p.size;
                        u.tagHeaderCount = p.tagHeaderCount;
                        out.push_back(u);
                        return true;
                    });
}

// Writes each record as "record=" and the hex of its network-order bytes, with a space between
// records; a byte 0x3f becomes "3f". An empty list gives an empty string. The loop copies each
// record because the conversion works in place.
std::string AlternatesScriptEntry(std::vector<CPrimaryRecord> const& records) {
    static char const kHex[] = "0123456789abcdef";
    std::string text;
    for (CPrimaryRecord r : records) {
        ConvertByteOrder(&r);
        auto const* b = reinterpret_cast<unsigned char const*>(&r);
        text += text.empty() ? "record=" : " record=";
        for (size_t i = 0; i < sizeof r; ++i) {
            text += kHex[b[i] >> 4];
            text += kHex[b[i] & 0xf];
        }
    }
    return text;
}

}  // namespace zqcontrol::sidb
