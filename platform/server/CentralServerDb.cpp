#include "platform/server/CentralServerDb.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/base/PlatformHome.h"
#include "platform/control/FsControl.h"

namespace centraldb {

// Each handle keeps the statements it prepared until it is closed.
struct Connection::Handle {
    explicit Handle(sqlite3* d) : db(d), statements(d) {}
    // close_v2 waits for the statements, finalized right after as the member goes.
    ~Handle() { sqlite3_close_v2(db); }
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;

    sqlite3* db;
    zqsql::Statements statements;
};

namespace {

using Handle = Connection::Handle;

// Error number the stand-ins report when the central database cannot serve a call.
constexpr int64_t kDbFailure = 0x10000001;

char const* const kSchema =
    "CREATE TABLE IF NOT EXISTS afile ("
    " afid INTEGER NOT NULL, copyid INTEGER NOT NULL, ardmesh INTEGER NOT NULL DEFAULT 0,"
    " agid INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL DEFAULT '', nas_name TEXT NOT NULL DEFAULT 'N/A',"
    " nas_version INTEGER NOT NULL DEFAULT 0, app_id INTEGER NOT NULL DEFAULT 0,"
    " file_type INTEGER NOT NULL DEFAULT 0, backup_time INTEGER NOT NULL DEFAULT 0,"
    " create_job INTEGER NOT NULL DEFAULT 0, backup_level INTEGER NOT NULL DEFAULT 0,"
    " flags INTEGER NOT NULL DEFAULT 0, closed INTEGER NOT NULL DEFAULT 0,"
    " phys_size INTEGER NOT NULL DEFAULT 0, log_size INTEGER NOT NULL DEFAULT 0,"
    " last_chunk_seq INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (afid, copyid));"
    "CREATE TABLE IF NOT EXISTS afile_keytext ("
    " afid INTEGER NOT NULL, copyid INTEGER NOT NULL, key_kind INTEGER NOT NULL DEFAULT 0,"
    " enc_type INTEGER NOT NULL DEFAULT 0, data_key TEXT NOT NULL DEFAULT '', rsa_key TEXT NOT NULL DEFAULT '',"
    " need_pass INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (afid, copyid));"
    "CREATE TABLE IF NOT EXISTS chunk ("
    " chunk_id INTEGER PRIMARY KEY AUTOINCREMENT, ardmesh INTEGER NOT NULL, copyid INTEGER NOT NULL,"
    " volume_id INTEGER NOT NULL DEFAULT 0, file_mark INTEGER NOT NULL DEFAULT 0,"
    " header_version INTEGER NOT NULL DEFAULT 0, phys_size INTEGER NOT NULL DEFAULT 0,"
    " log_size INTEGER NOT NULL DEFAULT 0, write_time INTEGER NOT NULL DEFAULT 0,"
    " flags INTEGER NOT NULL DEFAULT 0, committed INTEGER NOT NULL DEFAULT 0,"
    " cloud_laptop INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS chunk_afile ("
    " chunk_id INTEGER NOT NULL, afid INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " phys_start INTEGER NOT NULL, log_start INTEGER NOT NULL, phys_size INTEGER NOT NULL,"
    " log_size INTEGER NOT NULL, last_chunk INTEGER NOT NULL, job_id INTEGER NOT NULL,"
    " PRIMARY KEY (chunk_id, afid));"
    // A restore looks up the chunks of one archive file: without this, every look-up reads
    // the rows of every archive file ever written.
    "CREATE INDEX IF NOT EXISTS chunk_afile_by_afid ON chunk_afile (afid, seq);"
    // What a chunk close reported of an archive file's deduplication in the chunk; a table
    // of its own, so that a platform home made before it keeps working.
    "CREATE TABLE IF NOT EXISTS chunk_afile_dedup ("
    " chunk_id INTEGER NOT NULL, afid INTEGER NOT NULL, pri_objs INTEGER NOT NULL, pri_bytes INTEGER NOT NULL,"
    " pri_meta INTEGER NOT NULL, sec_objs INTEGER NOT NULL, sec_bytes INTEGER NOT NULL,"
    " sec_meta INTEGER NOT NULL, PRIMARY KEY (chunk_id, afid));"
    // What each backup was given to read, in the order given; a table of its own, so that a
    // platform home made before it keeps working (its archive files list no source).
    "CREATE TABLE IF NOT EXISTS afile_source ("
    " afid INTEGER NOT NULL, copyid INTEGER NOT NULL, seq INTEGER NOT NULL, source TEXT NOT NULL,"
    " PRIMARY KEY (afid, copyid, seq));"
    "CREATE TABLE IF NOT EXISTS aging_rule ("
    " copyid INTEGER PRIMARY KEY, retain_days INTEGER NOT NULL, extended_days INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS setting (name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS app ("
    " app_id INTEGER PRIMARY KEY, app_type INTEGER NOT NULL DEFAULT 0, client TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS client (name TEXT PRIMARY KEY COLLATE NOCASE, client_id INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS app_type_param ("
    " app_type INTEGER PRIMARY KEY, chunk_size_mb TEXT, update_interval_sec TEXT);"
    "CREATE TABLE IF NOT EXISTS mm_group (group_id INTEGER PRIMARY KEY, chunk_size_mb INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS mm_volume ("
    " volume_id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL, media_type INTEGER NOT NULL,"
    " mount_path TEXT NOT NULL, mount_path_id INTEGER NOT NULL DEFAULT 0,"
    " block_kb INTEGER NOT NULL DEFAULT 64, media_id INTEGER NOT NULL DEFAULT 0,"
    " drive_id INTEGER NOT NULL DEFAULT 0, drive_pool_id INTEGER NOT NULL DEFAULT 0,"
    " hw_compression INTEGER NOT NULL DEFAULT 0, sidb_flags INTEGER NOT NULL DEFAULT 0,"
    " state INTEGER NOT NULL DEFAULT 0, next_vol_flag INTEGER NOT NULL DEFAULT 0,"
    " next_vol_mode INTEGER NOT NULL DEFAULT 0, media_attrs TEXT NOT NULL DEFAULT '',"
    " hw_encryption INTEGER NOT NULL DEFAULT 0, hw_enc_trailer INTEGER NOT NULL DEFAULT 0,"
    " hw_key_text TEXT NOT NULL DEFAULT '');"
    // What the media manager keeps of a tape volume; a table of its own, so that a platform
    // home made before it keeps working. Marks: -1 none; mark_kind 1 writer, 2 reader.
    "CREATE TABLE IF NOT EXISTS mm_tape_volume ("
    " volume_id INTEGER PRIMARY KEY, barcode TEXT NOT NULL DEFAULT '',"
    " unique_media_id TEXT NOT NULL DEFAULT '', num_files INTEGER NOT NULL DEFAULT 0,"
    " full INTEGER NOT NULL DEFAULT 0, full_reason INTEGER NOT NULL DEFAULT 0,"
    " full_job INTEGER NOT NULL DEFAULT 0, write_mark INTEGER NOT NULL DEFAULT -1,"
    " read_mark INTEGER NOT NULL DEFAULT -1, mark_kind INTEGER NOT NULL DEFAULT 0,"
    " oml_attributes INTEGER NOT NULL DEFAULT 0);"
    // Each label the media manager writes, recorded before it is written: a medium whose
    // label is not here was labelled by another media manager.
    "CREATE TABLE IF NOT EXISTS mm_label (media_id TEXT PRIMARY KEY, volume_id INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS mm_reservation ("
    " reservation_id INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER NOT NULL,"
    " volume_id INTEGER NOT NULL DEFAULT 0, client TEXT NOT NULL DEFAULT '',"
    " job_id INTEGER NOT NULL DEFAULT 0, token TEXT NOT NULL DEFAULT '', rcid INTEGER NOT NULL DEFAULT 0,"
    " mounted INTEGER NOT NULL DEFAULT 0);";

// A commit in the write-ahead log costs one sync, of the log, where the rollback journal
// costs four (the journal twice, its folder, the database). FULL syncs the log on every
// commit, so a committed record survives a power loss as before.
char const* const kJournal = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";

FileId FileAt(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileId{path, 0, 0};
    return FileId{path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Connections this process keeps open between calls, each lent to one call at a time.
// Opening one costs the schema check and a read of the log's index, and closing the last
// one of the database checkpoints the log and syncs the database: per call, that would cost
// more than the log saves.
class IdleConnections {
public:
    static IdleConnections& Get() {
        // Never destroyed: a call made while the process ends still finds it.
        static IdleConnections* const pool = new IdleConnections;
        return *pool;
    }

    // An idle connection of `now`, the database file now at its path, or null.
    Handle* Take(FileId const& now) {
        std::lock_guard g(m_mu);
        if (!(now == m_file)) {
            CloseIdle();
            return nullptr;
        }
        if (m_idle.empty()) return nullptr;
        Handle* h = m_idle.back();
        m_idle.pop_back();
        return h;
    }

    // Kept if it still serves the file at its path, else closed.
    void Give(Handle* h, FileId const& file) {
        bool const current = FileAt(file.path) == file;
        {
            std::lock_guard g(m_mu);
            if (current && !m_ended) {
                if (!(file == m_file)) {
                    CloseIdle();
                    m_file = file;
                }
                if (m_idle.size() < kMaxIdle) {
                    m_idle.push_back(h);
                    return;
                }
            }
        }
        delete h;
    }

private:
    static constexpr size_t kMaxIdle = 8;

    IdleConnections() {
        // No connection is open across a fork: SQLite keeps its lock state per process, so a
        // child sharing it would hold no real lock, and the parent closing its last
        // connection would take the log away under the child's commits.
        ::pthread_atfork(
            [] {
                IdleConnections& p = Get();
                p.m_mu.lock();
                p.CloseIdle();
            },
            [] { Get().m_mu.unlock(); }, [] { Get().m_mu.unlock(); });
        // At exit the log is checkpointed into the database and removed.
        std::atexit([] {
            IdleConnections& p = Get();
            std::lock_guard g(p.m_mu);
            p.m_ended = true;
            p.CloseIdle();
        });
    }

    void CloseIdle() {
        for (Handle* h : m_idle) delete h;
        m_idle.clear();
    }

    std::mutex m_mu;
    FileId m_file;
    std::vector<Handle*> m_idle;
    bool m_ended = false;
};

}  // namespace

std::string DatabasePath() { return ZqPlatformHomePath() + "/CentralServer.db"; }

Connection::Connection() {
    std::string const path = DatabasePath();
    m_file = FileAt(path);
    m_handle = IdleConnections::Get().Take(m_file);
    if (m_handle) {
        m_db = m_handle->db;
        return;
    }
    // The calls that find an open connection leave the home alone; a home not made yet, or
    // removed, is made before the database is.
    ZqPlatformHome();
    // The database holds the network password: owner only from the moment it exists
    // (SQLite gives its log and journal files the database's mode).
    // A file made here is new to the power-loss model: none of its bytes are durable yet.
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        zqcontrol::fs::NoteCreated(fd, path);
        ::close(fd);
    } else if (errno == EEXIST) {
        // No descriptor of our own on an existing database: closing it would drop the locks
        // SQLite holds on the file through this process's open connections, and another
        // process closing its last one would then take the log away from under them.
        (void)::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
    }
    m_file = FileAt(path);
    int rc = sqlite3_open_v2(path.c_str(), &m_db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             zqcontrol::fs::SqliteVfs());
    m_handle = new Handle(m_db);
    if (rc != SQLITE_OK) {
        m_openError = Fail(FXCODELOCATION, "open");
        return;
    }
    sqlite3_busy_handler(m_db, zqsql::WaitWhileBusy, nullptr);
    if (zqsql::SetJournal(m_db, kJournal) != SQLITE_OK) {
        m_openError = Fail(FXCODELOCATION, "journal");
        return;
    }
    if (sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
        m_openError = Fail(FXCODELOCATION, "schema");
}

Connection::~Connection() {
    if (!m_handle) return;
    // What the call left open is undone before another call gets the connection.
    Rollback();
    bool busy = false;
    for (sqlite3_stmt* st = sqlite3_next_stmt(m_db, nullptr); st; st = sqlite3_next_stmt(m_db, st))
        busy = busy || sqlite3_stmt_busy(st);
    // One still in a transaction, busy or not syncing its commits is closed, not kept.
    if (m_openError.IsError() || !sqlite3_get_autocommit(m_db) || busy || m_bTransient) {
        delete m_handle;
        return;
    }
    IdleConnections::Get().Give(m_handle, m_file);
}

CYjError Connection::Fail(FXCodeLocation const& where, char const* what) {
    std::string text = std::string("central database ") + what + ": " +
                       (m_db ? sqlite3_errmsg(m_db) : "no connection");
    return FXErrorUtil::Make(where, FXErrorUtil::kFamilyMM, kDbFailure, std::move(text));
}

CYjError Connection::Exec(char const* sql, std::initializer_list<Value> args) {
    std::vector<Row> ignored;
    return Query(sql, args, ignored);
}

CYjError Connection::Query(char const* sql, std::initializer_list<Value> args, std::vector<Row>& rows) {
    rows.clear();
    if (m_openError.IsError()) return m_openError;
    if (m_handle->statements.Run(sql, args, rows) != SQLITE_OK) return Fail(FXCODELOCATION, "query");
    return CYjError::Success();
}

int64_t Connection::LastInsertId() const { return m_db ? sqlite3_last_insert_rowid(m_db) : 0; }

CYjError Connection::Begin(bool durable) {
    if (!durable) {
        if (CYjError const e = Exec("PRAGMA synchronous=NORMAL"); e.IsError()) return e;
        m_bTransient = true;
    }
    CYjError const e = Exec("BEGIN IMMEDIATE");
    if (e.IsError()) EndTransient();
    return e;
}

CYjError Connection::Commit() {
    CYjError const e = Exec("COMMIT");
    if (!e.IsError()) EndTransient();
    return e;
}

void Connection::Rollback() {
    if (m_db && !sqlite3_get_autocommit(m_db)) Exec("ROLLBACK");
    EndTransient();
}

void Connection::EndTransient() {
    if (m_bTransient && !Exec("PRAGMA synchronous=FULL").IsError()) m_bTransient = false;
}

}  // namespace centraldb
