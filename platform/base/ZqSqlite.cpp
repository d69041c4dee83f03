/*
 * Runs SQL on one connection and copies the results into variant values that stay valid after the
 * statement is reset. The public Run overloads feed a private one that finds or prepares the
 * statement, binds the arguments, steps through the rows and then resets or finalizes it. Lock
 * waits sleep on the platform clock.
 */
#include "platform/base/ZqSqlite.h"

#include <span>

#include "platform/base/ZqTime.h"

namespace zqsql {

int64_t AsInt(Value const& v) {
    if (auto const* p = std::get_if<int64_t>(&v)) return *p;
    return 0;
}

std::string AsText(Value const& v) {
    if (auto const* p = std::get_if<std::string>(&v)) return *p;
    if (auto const* p = std::get_if<Blob>(&v)) return p->bytes;
    if (auto const* p = std::get_if<int64_t>(&v)) return std::to_string(*p);
    return {};
}

// SQLite passes the number of earlier calls for the same lock, starting at 0. Attempts 0 to 9
// sleep 1 ms and 10 to 2000 sleep 5 ms, about ten seconds in total, before 0 tells SQLite to give
// up.
int WaitWhileBusy(void*, int attempt) {
    if (attempt > 2000) return 0;
    ZqTime::SleepMs(attempt < 10 ? 1 : 5);
    return 1;
}

int SetJournal(sqlite3* db, char const* pragmas) {
    int rc = SQLITE_OK;
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);
        // The low byte is the primary result code, so extended busy codes are retried too.
        if ((rc & 0xff) != SQLITE_BUSY || !WaitWhileBusy(nullptr, attempt)) return rc;
    }
}

Statements::~Statements() {
    // Finalizing needs the connection, so this object must be destroyed before its database is
    // closed.
    for (auto& [sql, st] : m_kept) sqlite3_finalize(st);
}

namespace {

int Bind(sqlite3_stmt* st, Value const* args, size_t count) {
    // SQLite numbers parameters from 1, while the columns read below count from 0.
    int i = 1;
    for (Value const& v : std::span(args, count)) {
        int rc = SQLITE_OK;
        if (auto const* n = std::get_if<int64_t>(&v)) {
            rc = sqlite3_bind_int64(st, i, *n);
        } else if (auto const* s = std::get_if<std::string>(&v)) {
            rc = sqlite3_bind_text(st, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        } else if (auto const* b = std::get_if<Blob>(&v)) {
            rc = sqlite3_bind_blob(st, i, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(st, i);
        }
        if (rc != SQLITE_OK) return rc;
        ++i;
    }
    return SQLITE_OK;
}

Value Column(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(st, c));
    case SQLITE_NULL: return nullptr;
    case SQLITE_BLOB: {
        auto const* b = static_cast<char const*>(sqlite3_column_blob(st, c));
        // The pointer is fetched before the byte count, the order SQLite advises; a zero-length
        // blob gives a null pointer, hence the "".
        return Blob{std::string(b ? b : "", static_cast<size_t>(sqlite3_column_bytes(st, c)))};
    }
    // Floating-point columns also land here and come back as SQLite's text form of the number.
    default: {
        auto const* t = reinterpret_cast<char const*>(sqlite3_column_text(st, c));
        return std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
    }
    }
}

}  // namespace

int Statements::Run(char const* sql, std::initializer_list<Value> args, std::vector<Row>& rows) {
    return Run(sql, args.begin(), args.size(), rows);
}

int Statements::Run(char const* sql, std::vector<Value> const& args, std::vector<Row>& rows) {
    return Run(sql, args.data(), args.size(), rows);
}

int Statements::Run(char const* sql, Value const* args, size_t count, std::vector<Row>& rows) {
    rows.clear();
    sqlite3_stmt* st = nullptr;
    auto const found = m_kept.find(sql);
    // Once kMaxKept texts are stored, a new one is still run, but it is prepared for this call
    // only and finalized at the end.
    bool const kept = found != m_kept.end() || m_kept.size() < kMaxKept;
    if (found != m_kept.end()) {
        st = found->second;
    } else {
        int const rc = sqlite3_prepare_v3(m_db, sql, -1, kept ? SQLITE_PREPARE_PERSISTENT : 0, &st, nullptr);
        // SQL that is empty or only a comment prepares without error yet yields no statement,
        // which is reported as misuse.
        if (rc != SQLITE_OK || !st) {
            sqlite3_finalize(st);
            return rc != SQLITE_OK ? rc : SQLITE_MISUSE;
        }
        if (kept) m_kept.emplace(sql, st);
    }
    int rc = Bind(st, args, count);
    if (rc == SQLITE_OK) {
        // If a later step fails, the rows read so far stay in the vector, so callers must check
        // the code first.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            Row row;
            int const n = sqlite3_column_count(st);
            for (int c = 0; c < n; ++c) row.push_back(Column(st, c));
            rows.push_back(std::move(row));
        }
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (kept) {
        sqlite3_reset(st);
        // A reset alone keeps the bound values, and the next run could then see old ones in
        // parameters it leaves unbound.
        sqlite3_clear_bindings(st);
    } else {
        sqlite3_finalize(st);
    }
    return rc;
}

}  // namespace zqsql
