#pragma once
// The central-server database of the stand-ins: one SQLite file in the platform home that
// every process of the media host opens, so that a writer in one process and a reader in
// another see the same archive files, chunks and volumes. All SQL uses bound parameters.
#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/base/ZqSqlite.h"

namespace centraldb {

using Value = zqsql::Value;
using Row = zqsql::Row;
using zqsql::AsInt;
using zqsql::AsText;

// The database file a connection serves: another platform home, or a database file removed
// and made anew, is another file.
struct FileId {
    std::string path;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(FileId const&) const = default;
};

// A connection for the duration of one client call. It is taken from the connections this
// process keeps open between calls and given back at the end, with nothing pending.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    CYjError Exec(char const* sql, std::initializer_list<Value> args = {});
    CYjError Query(char const* sql, std::initializer_list<Value> args, std::vector<Row>& rows);
    int64_t LastInsertId() const;

    // Immediate transaction: concurrent writers of other processes wait for it. A transient
    // one (durable false) is as atomic, but its commit is not synced: it reaches the disk with
    // the next synced commit, so a power loss may take it back. Only for rows that describe
    // live jobs, which a power loss ends anyway.
    CYjError Begin(bool durable = true);
    CYjError Commit();
    void Rollback();

    // An open database with the statements prepared on it, kept while it is idle.
    struct Handle;

private:
    CYjError Fail(FXCodeLocation const& where, char const* what);
    // Back to synced commits after a transient transaction.
    void EndTransient();
    Handle* m_handle = nullptr;
    sqlite3* m_db = nullptr;
    // The database file it was opened on, so that it goes back only to connections of the
    // same file.
    FileId m_file;
    // Open failure, if any; every call fails with it as well.
    CYjError m_openError;
    bool m_bTransient = false;
};

// Path of the database file in the platform home.
std::string DatabasePath();

}  // namespace centraldb
