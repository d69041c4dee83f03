#pragma once
// One table of the ISAM engine: its data file, a SQLite database holding the records and
// one key column per index, and its index file, which holds the table's definition so that
// an open finds out whether the pair is the table asked for.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ZqSqlite.h"
#include "platform/isam/ZqIsam.h"

namespace zqisam {

struct Segment {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t words = 0;  // leading host-order 4-byte words, stored big-endian
};

struct Index {
    std::vector<Segment> segments;
    bool duplicates = false;
    uint32_t keyLength = 0;  // bytes of the key column: the segments' lengths summed
};

// A table definition as the engine uses it, checked once.
struct Layout {
    uint32_t recordLength = 0;
    std::vector<Index> indexes;
};

// The layout of a definition, or kIsamBadArgument for one the engine cannot keep.
int16_t LayoutOf(IFIL const& def, Layout& out);
// The index file's bytes for the definition.
std::string DefinitionHeader(IFIL const& def);
// The key column of index i for a record.
std::string KeyOfRecord(Layout const& l, size_t i, uint8_t const* rec);
// The key column for a target: the segments' bytes one after the other, as in a record.
std::string KeyOfTarget(Layout const& l, size_t i, uint8_t const* target);

class Table {
public:
    Table(IFIL* def, Layout layout, std::string dataPath, std::string indexPath);
    ~Table();
    Table(Table const&) = delete;
    Table& operator=(Table const&) = delete;

    int16_t Create();
    int16_t Open();

    int16_t Add(uint8_t const* rec);
    int16_t Rewrite(uint8_t const* rec);
    int16_t Equal(size_t i, uint8_t const* target, uint8_t* rec);
    int16_t NotLess(size_t i, uint8_t const* target, uint8_t* rec);
    int16_t First(size_t i, uint8_t* rec);
    int16_t Next(size_t i, uint8_t* rec);
    int16_t FirstOfSet(size_t i, uint8_t const* target, size_t siglen, uint8_t* rec);
    int16_t NextOfSet(size_t i, uint8_t* rec);

    IFIL* Definition() const { return m_def; }
    size_t IndexCount() const { return m_layout.indexes.size(); }

private:
    struct IndexSql {
        std::string equal, notLess, first, next;
    };
    int16_t Connect(bool create);
    int16_t CheckSchema();
    // Runs a read of at most one row (pos, rec) and makes it current; with a prefix, a row
    // whose key on index i lacks it is the end of a set.
    int16_t ReadOne(char const* sql, std::vector<zqsql::Value> const& args, uint8_t* rec, size_t i = 0,
                    std::string const* prefix = nullptr);
    void RecordAndKeys(uint8_t const* rec, std::vector<zqsql::Value>& args) const;
    void Close();

    IFIL* m_def;
    Layout m_layout;
    std::string m_dataPath;
    std::string m_indexPath;
    sqlite3* m_db = nullptr;
    std::unique_ptr<zqsql::Statements> m_st;
    std::string m_insert;
    std::string m_update;
    std::vector<IndexSql> m_sql;
    // The current record: its position and bytes (for its keys), none before a read or add.
    int64_t m_current = 0;
    std::string m_currentRec;
    // Per index, the key prefix of the set FRSSET began.
    std::vector<std::optional<std::string>> m_set;
};

}  // namespace zqisam
