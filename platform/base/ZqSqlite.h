#pragma once
// Running SQL on the SQLite stores of the stand-ins: values, rows and the statements a
// connection keeps prepared. Every argument is bound, never spliced into the text.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zqsql {

// Bytes bound and read as a blob, not as text.
struct Blob {
    std::string bytes;
    bool operator==(Blob const&) const = default;
};

using Value = std::variant<std::nullptr_t, int64_t, std::string, Blob>;
using Row = std::vector<Value>;

// 0 for anything but a number.
int64_t AsInt(Value const& v);
// A text or blob as it stands, a number in digits, else empty.
std::string AsText(Value const& v);

// Busy handler of every connection: retries of a database locked by another connection
// wait on the platform clock, for some seconds before the call fails as busy.
int WaitWhileBusy(void*, int attempt);

// Sets a connection's journal (`PRAGMA journal_mode=...`). Turning on the write-ahead log while
// another process opens the same new database can answer busy without asking the busy
// handler, so the same waits are made here.
int SetJournal(sqlite3* db, char const* pragmas);

// Statements prepared on one connection: parsing costs more than running most of them, so
// each is prepared once and kept until the connection closes. A statement is reset after
// every run, so that no read transaction outlives a call.
class Statements {
public:
    explicit Statements(sqlite3* db) : m_db(db) {}
    ~Statements();
    Statements(Statements const&) = delete;
    Statements& operator=(Statements const&) = delete;

    // Runs one statement with its arguments; rows receive what it selects. SQLITE_OK, or
    // the code of the step that failed (prepare, bind or run).
    int Run(char const* sql, std::initializer_list<Value> args, std::vector<Row>& rows);
    // The same for a statement whose arguments are counted at run time.
    int Run(char const* sql, std::vector<Value> const& args, std::vector<Row>& rows);

private:
    int Run(char const* sql, Value const* args, size_t count, std::vector<Row>& rows);

    // Texts are the program's own SQL, a fixed set; the bound is a guard only.
    static constexpr size_t kMaxKept = 128;
    sqlite3* m_db;
    std::unordered_map<std::string, sqlite3_stmt*> m_kept;
};

}  // namespace zqsql
