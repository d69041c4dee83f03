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

namespace centraldb {

using Value = std::variant<std::nullptr_t, int64_t, std::string>;
using Row = std::vector<Value>;

int64_t AsInt(Value const& v);
std::string AsText(Value const& v);

// One connection for the duration of one client call.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    // Open failure, if any; every other call fails with it as well.
    CYjError const& OpenError() const { return m_openError; }

    CYjError Exec(char const* sql, std::initializer_list<Value> args = {});
    CYjError Query(char const* sql, std::initializer_list<Value> args, std::vector<Row>& rows);
    int64_t LastInsertId() const;

    // Immediate transaction: concurrent writers of other processes wait for it.
    CYjError Begin();
    CYjError Commit();
    void Rollback();

private:
    CYjError Fail(FXCodeLocation const& where, char const* what);
    sqlite3* m_db = nullptr;
    CYjError m_openError;
};

// Path of the database file in the platform home.
std::string DatabasePath();

}  // namespace centraldb
