/*
 * Stores fixed-length records as rows of a SQLite table r, with one BLOB column per index (k1, k2
 * and so on) whose byte order is the index order. LayoutOf turns a definition into a checked
 * Layout, and the Table constructor builds its SQL from that. Create or Open must succeed before a
 * record call, because those calls use m_st without testing it. Writes derive the key columns from
 * the record, while reads pass through ReadOne, which sets the current record that Next, NextOfSet
 * and Rewrite start from. The definition is held in both files: as exact bytes in the index file,
 * and as a CRC stamp and schema text in the data file.
 */
#include "platform/isam/IsamTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/YjCRC.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/control/FsControl.h"

namespace zqisam {
namespace {

using zqsql::Blob;
using zqsql::Row;
using zqsql::Value;

constexpr char kMagic[8] = {'Z', 'Q', 'I', 'S', 'A', 'M', 'I', 'X'};
// Part of the compared header bytes and of the CRC stamp, so with another number here Open answers
// kIsamBadFile for pairs created earlier.
constexpr uint32_t kHeaderVersion = 1;
constexpr int32_t kApplicationId = 0x5A514958;  // "ZQIX"
// An index file longer than any definition it could hold is not one of ours.
constexpr size_t kMaxHeader = 1 << 16;
constexpr uint32_t kMaxRecordLength = 1 << 24;
constexpr int kMaxIndexes = 64;

// The rollback journal is synced before the data file is written, the data file before the
// journal goes, and EXTRA syncs the folder once the journal is deleted: an add that returned
// 0 survives a power loss, and a closed database leaves no journal behind.
char const* const kJournal = "PRAGMA journal_mode=DELETE; PRAGMA synchronous=EXTRA;";
// For fuzz targets, whose time would otherwise go to the disk.
char const* const kJournalNoSync = "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;";

// Extended SQLite codes keep the primary code in the low byte: SQLITE_CORRUPT_INDEX is 779, or
// 0x30B, and masks to SQLITE_CORRUPT, 11.
bool Damaged(int rc) {
    int const primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}
int16_t ReadCode(int rc) { return Damaged(rc) ? kIsamBadFile : kIsamReadFailed; }
// Add and Rewrite supply a Blob for each NOT NULL column, so a constraint failure there means that
// a UNIQUE key is taken.
int16_t WriteCode(int rc) {
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return kIsamKeyExists;
    return Damaged(rc) ? kIsamBadFile : kIsamWriteFailed;
}

// Index 0 is column k1. The names are part of the schema text CheckSchema compares, so another
// naming would shut out existing data files.
std::string Column(size_t i) { return "k" + std::to_string(i + 1); }

void Put16(std::string& out, int16_t v) {
    char b[2];
    zqbe::Store<int16_t>(b, v);
    out.append(b, sizeof b);
}
// Big-endian words sort numerically when compared as bytes: 1 is 00 00 00 01 and comes before 256,
// 00 00 01 00. In little-endian form 256 would be 00 01 00 00 and come before 1, which is 01 00 00
// 00.
void Put32(std::string& out, uint32_t v) {
    char b[4];
    zqbe::Store<uint32_t>(b, v);
    out.append(b, sizeof b);
}

// Builds the same key from either source; only the place of each segment differs. With segments
// (offset 8, length 4) and (offset 0, length 2), a record is read at 8 and then 0, a packed target
// at 0 and then 4, and both give 6 bytes.
std::string Key(Index const& x, uint8_t const* bytes, bool inRecord) {
    std::string key;
    key.reserve(x.keyLength);
    uint32_t at = 0;
    for (Segment const& s : x.segments) {
        uint8_t const* p = bytes + (inRecord ? s.offset : at);
        for (uint32_t w = 0; w < s.words; ++w) {
            uint32_t host;
            // Copied out because a segment may start at any offset, so the word need not be
            // aligned for a direct 4-byte read.
            std::memcpy(&host, p + 4 * w, sizeof host);
            Put32(key, host);
        }
        // The rest of the segment goes in unchanged: length 12 with 2 words converts 8 bytes and
        // copies 4. LayoutOf has made sure that 4 * words does not exceed the length, so the
        // subtraction cannot wrap.
        key.append(reinterpret_cast<char const*>(p) + 4 * s.words, s.length - 4 * s.words);
        at += s.length;
    }
    return key;
}

// lstat does not follow links, so even a dangling symlink counts as existing.
bool Exists(std::string const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A bare file name has an empty parent path, which open() would refuse; the file then lies in the
// working directory.
std::string FolderOf(std::string const& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// A file's name is an entry of its folder, so syncing the file alone could still lose the name in
// a power loss.
bool SyncFolder(std::string const& folder) {
    if (zqcontrol::fs::SkippingFsync()) return true;
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool const ok = ::fsync(fd) == 0;
    ::close(fd);
    if (ok) zqcontrol::fs::NoteFolderSynced(folder);
    return ok;
}

// A new file of the table, owner-only whatever the process's mask: it holds what callers
// give it, key texts among them; callers that want it wider set its mode themselves.
int NewFile(std::string const& path, int flags) {
    // O_EXCL makes the existence test and the creation one step, and Create reads EEXIST from
    // errno to tell a taken name from other failures.
    int const fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fd;
    zqcontrol::fs::NoteCreated(fd, path);
    // The mask can also take bits from the owner: 0600 under a mask of 0200 is created as 0400.
    // fchmod is not subject to the mask.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

// The index file is written once, at create, and made durable with its folder before the
// create reports success.
bool WriteIndexFile(std::string const& path, std::string const& bytes) {
    int const fd = NewFile(path, O_WRONLY);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    // A write may take only part of the bytes, so the loop goes on from done. An interrupted call
    // is repeated, and a result of 0 counts as failure so that the loop cannot spin.
    while (ok && done < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (ok && !zqcontrol::fs::SkippingFsync()) {
        ok = ::fsync(fd) == 0;
        if (ok) zqcontrol::fs::NoteFlushed(fd, path);
    }
    // close stands first in the expression so that it runs even when ok is already false.
    ok = ::close(fd) == 0 && ok;
    return ok && SyncFolder(FolderOf(path));
}

// 0 when the index file holds exactly the expected definition.
int16_t CheckIndexFile(std::string const& path, std::string const& expected) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? kIsamFileMissing : kIsamReadFailed;
    // One byte more than expected lets a longer file show itself: for 36 expected bytes up to 37
    // are read, and a file of 37 or more then fails the comparison.
    std::string bytes(std::min(expected.size() + 1, kMaxHeader), '\0');
    size_t got = 0;
    int16_t rc = kIsamNoError;
    while (got < bytes.size()) {
        ssize_t const n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = kIsamReadFailed;
        // End of file leaves rc at 0; a file that is too short is caught by the comparison below.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (rc) return rc;
    bytes.resize(got);
    return bytes == expected ? kIsamNoError : kIsamBadFile;
}

}  // namespace

// On failure out may hold the indexes accepted so far, so it is for use only after a 0.
int16_t LayoutOf(IFIL const& def, Layout& out) {
    out = Layout{};
    if (def.recordLength == 0 || def.recordLength > kMaxRecordLength) return kIsamBadArgument;
    if (def.indexCount < 0 || def.indexCount > kMaxIndexes || (def.indexCount > 0 && !def.indexes))
        return kIsamBadArgument;
    out.recordLength = def.recordLength;
    for (int i = 0; i < def.indexCount; ++i) {
        IIDX const& d = def.indexes[i];
        if (d.segmentCount < 1 || !d.segments) return kIsamBadArgument;
        Index x;
        x.duplicates = d.duplicates != 0;
        for (int k = 0; k < d.segmentCount; ++k) {
            ISEG const& s = d.segments[k];
            // Both values fit in 16 bits, so their unsigned 32-bit sum cannot overflow. In a
            // record of 20 bytes, offset 16 with length 4 ends at 20 and passes; length 5 ends at
            // 21 and is refused.
            if (s.offset < 0 || s.length <= 0 || uint32_t(s.offset) + uint32_t(s.length) > def.recordLength)
                return kIsamBadArgument;
            Segment seg{uint32_t(s.offset), uint32_t(s.length), 0};
            if (s.mode != kIsamSegBytes) {
                // Mode 0x1002 gives 2 words and needs a length of at least 8. A nonzero mode below
                // the base gives a negative count and is refused.
                int const words = s.mode - kIsamSegHostWordsBase;
                if (words < 1 || 4 * words > s.length) return kIsamBadArgument;
                seg.words = uint32_t(words);
            }
            x.segments.push_back(seg);
            x.keyLength += seg.length;
        }
        out.indexes.push_back(std::move(x));
    }
    return kIsamNoError;
}

// Written field by field at fixed widths, so struct padding stays out of the bytes. One index with
// one segment takes 18 + 12 + 6 = 36 bytes. Index and segment pointers are followed untested, so
// LayoutOf must have accepted the definition first. File name, file number, extents and file modes
// are left out and may differ between opens.
std::string DefinitionHeader(IFIL const& def) {
    std::string out(kMagic, sizeof kMagic);
    Put32(out, kHeaderVersion);
    Put32(out, def.recordLength);
    Put16(out, def.indexCount);
    for (int i = 0; i < def.indexCount; ++i) {
        IIDX const& d = def.indexes[i];
        for (int16_t v : {d.keyLength, d.keyType, d.duplicates, d.nullKey, d.emptyChar, d.segmentCount}) Put16(out, v);
        for (int k = 0; k < d.segmentCount; ++k) {
            for (int16_t v : {d.segments[k].offset, d.segments[k].length, d.segments[k].mode}) Put16(out, v);
        }
    }
    return out;
}

std::string KeyOfRecord(Layout const& l, size_t i, uint8_t const* rec) { return Key(l.indexes[i], rec, true); }
std::string KeyOfTarget(Layout const& l, size_t i, uint8_t const* target) { return Key(l.indexes[i], target, false); }

Table::Table(IFIL* def, Layout layout, std::string dataPath, std::string indexPath)
    : m_def(def), m_layout(std::move(layout)), m_dataPath(std::move(dataPath)), m_indexPath(std::move(indexPath)) {
    // The lists grow in index order, the order in which RecordAndKeys pushes its values. Two
    // indexes give "INSERT INTO r (rec, k1, k2) VALUES (?, ?, ?)", and an update that takes rec,
    // k1, k2 and then pos.
    std::string cols, marks, sets;
    for (size_t i = 0; i < m_layout.indexes.size(); ++i) {
        std::string const k = Column(i);
        cols += ", " + k;
        marks += ", ?";
        sets += ", " + k + " = ?";
        IndexSql q;
        // Among duplicates the lowest position is returned, which is also where the key order
        // starts, so Next can walk the rest.
        q.equal = "SELECT pos, rec FROM r WHERE " + k + " = ? ORDER BY pos LIMIT 1";
        q.notLess = "SELECT pos, rec FROM r WHERE " + k + " >= ? ORDER BY " + k + ", pos LIMIT 1";
        q.first = "SELECT pos, rec FROM r ORDER BY " + k + ", pos LIMIT 1";
        // Comparing the pair steps through duplicates one by one: after (A, 3) comes (A, 7), then
        // (B, 1). Comparing the key alone would skip (A, 7).
        q.next = "SELECT pos, rec FROM r WHERE (" + k + ", pos) > (?, ?) ORDER BY " + k + ", pos LIMIT 1";
        m_sql.push_back(std::move(q));
    }
    m_insert = "INSERT INTO r (rec" + cols + ") VALUES (?" + marks + ")";
    m_update = "UPDATE r SET rec = ?" + sets + " WHERE pos = ?";
    m_set.resize(m_layout.indexes.size());
}

Table::~Table() { Close(); }

void Table::Close() {
    // The statements were made on m_db, so they go before the connection. Both members end up
    // null, which makes a second Close do nothing.
    m_st.reset();
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
}

namespace {

// The data file carries its table's definition as a stamp: a data file of another table
// with the same indexes would otherwise pass.
int32_t DefinitionStamp(IFIL const& def) {
    std::string const header = DefinitionHeader(def);
    CYjCRC32 crc;
    crc.UpdateCRC32(header.data(), header.size());
    // user_version is a signed 32-bit number, so a CRC with its top bit set is stored as a
    // negative one: 0xFFFFFFFF becomes -1. CheckSchema compares in the same signed form.
    return static_cast<int32_t>(crc.GetCRC32());
}

// Pragmas take no bound arguments: the numbers are the engine's own.
std::string Stamp(IFIL const& def) {
    return "PRAGMA application_id = " + std::to_string(kApplicationId) +
           "; PRAGMA user_version = " + std::to_string(DefinitionStamp(def)) + ";";
}

// What the data file's schema must be, as (name, sql): the table, then its indexes.
std::vector<std::pair<std::string, std::string>> Schema(Layout const& l) {
    // An INTEGER PRIMARY KEY is the rowid itself, which is why Add can take the new position from
    // sqlite3_last_insert_rowid.
    std::string table = "CREATE TABLE r (pos INTEGER PRIMARY KEY, rec BLOB NOT NULL";
    std::string unique;
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < l.indexes.size(); ++i) {
        std::string const k = Column(i);
        table += ", " + k + " BLOB NOT NULL";
        // A UNIQUE clause brings its own index, so only keys with duplicates need a named one.
        // With index 0 unique and index 1 allowing duplicates, the table gets UNIQUE (k1) and the
        // separate index is d2 on (k2, pos).
        if (!l.indexes[i].duplicates) unique += ", UNIQUE (" + k + ")";
        else out.emplace_back("d" + std::to_string(i + 1), "CREATE INDEX d" + std::to_string(i + 1) + " ON r (" + k + ", pos)");
    }
    // The table's text is complete only after the loop, yet it must come first because Create runs
    // the list in order and CREATE INDEX needs the table.
    out.insert(out.begin(), {"r", table + unique + ")"});
    return out;
}

}  // namespace

int16_t Table::Connect(bool create) {
    // Without SQLITE_OPEN_CREATE a missing data file is an error here, not a new empty database.
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(m_dataPath.c_str(), &m_db, flags, zqcontrol::fs::SqliteVfs());
    if (rc == SQLITE_OK) {
        sqlite3_busy_handler(m_db, zqsql::WaitWhileBusy, nullptr);
        m_st = std::make_unique<zqsql::Statements>(m_db);
        rc = sqlite3_exec(m_db, zqcontrol::fs::SkippingFsync() ? kJournalNoSync : kJournal, nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 usually hands back a handle even when it fails, and it has to be closed
        // too.
        Close();
        return create ? WriteCode(rc) : kIsamBadFile;
    }
    return kIsamNoError;
}

int16_t Table::Create() {
    if (Exists(m_dataPath) || Exists(m_indexPath)) return kIsamFileExists;
    // Connect opens only existing files, so the file is made here; SQLite takes a file of zero
    // length as an empty database.
    int const fd = NewFile(m_dataPath, O_RDWR);
    if (fd < 0) return errno == EEXIST ? kIsamFileExists : kIsamWriteFailed;
    ::close(fd);
    int16_t rc = Connect(true);
    if (!rc) {
        // Stamp and schema are committed in one transaction, so the data file has both or neither.
        std::string script = "BEGIN IMMEDIATE;" + Stamp(*m_def);
        for (auto const& [name, sql] : Schema(m_layout)) script += sql + ";";
        script += "COMMIT;";
        int const src = sqlite3_exec(m_db, script.c_str(), nullptr, nullptr, nullptr);
        if (src != SQLITE_OK) {
            // sqlite3_exec stops at the failing statement and can leave the transaction open. The
            // result is ignored because there may be none to roll back.
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            rc = WriteCode(src);
        }
    }
    // The index file comes last: a create cut off before this point leaves none, and Open then
    // reports kIsamFileMissing.
    if (!rc && !WriteIndexFile(m_indexPath, DefinitionHeader(*m_def))) rc = kIsamWriteFailed;
    if (rc) {
        // Nothing of a failed create stays behind: a retry must not find the pair existing.
        Close();
        ::unlink(m_indexPath.c_str());
        ::unlink(m_dataPath.c_str());
        ::unlink((m_dataPath + "-journal").c_str());
    }
    return rc;
}

int16_t Table::Open() {
    // The definition is compared before SQLite touches the data file, so a request for another
    // table ends here.
    if (int16_t rc = CheckIndexFile(m_indexPath, DefinitionHeader(*m_def))) return rc;
    // Connect reports each failure of an open as kIsamBadFile, so a missing file must be told
    // apart beforehand.
    if (!Exists(m_dataPath)) return kIsamFileMissing;
    if (int16_t rc = Connect(false)) return rc;
    if (int16_t rc = CheckSchema()) {
        Close();
        return rc;
    }
    return kIsamNoError;
}

int16_t Table::CheckSchema() {
    std::vector<Row> rows;
    // quick_check gives the single row "ok" when it finds nothing wrong. It reads through the
    // database, so opening takes longer as the table grows, and it does not compare index contents
    // with the rows.
    int rc = m_st->Run("PRAGMA quick_check", {}, rows);
    if (rc != SQLITE_OK) return Damaged(rc) ? kIsamBadFile : kIsamReadFailed;
    if (rows.size() != 1 || zqsql::AsText(rows[0][0]) != "ok") return kIsamBadFile;
    rc = m_st->Run("SELECT * FROM pragma_application_id, pragma_user_version", {}, rows);
    if (rc != SQLITE_OK) return Damaged(rc) ? kIsamBadFile : kIsamReadFailed;
    if (rows.size() != 1 || zqsql::AsInt(rows[0][0]) != kApplicationId ||
        zqsql::AsInt(rows[0][1]) != DefinitionStamp(*m_def))
        return kIsamBadFile;
    // The indexes SQLite makes for UNIQUE clauses have a null sql and are left out. The rest is
    // compared as text, so even a changed space in Schema would make existing files fail.
    rc = m_st->Run("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name", {}, rows);
    if (rc != SQLITE_OK) return Damaged(rc) ? kIsamBadFile : kIsamReadFailed;
    auto want = Schema(m_layout);
    // Schema puts r first while the query sorts by name, so both sides need the same byte order:
    // d1, d10, d2, r.
    std::sort(want.begin(), want.end());
    if (rows.size() != want.size()) return kIsamBadFile;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (zqsql::AsText(rows[i][0]) != want[i].first || zqsql::AsText(rows[i][1]) != want[i].second)
            return kIsamBadFile;
    }
    return kIsamNoError;
}

void Table::RecordAndKeys(uint8_t const* rec, std::vector<Value>& args) const {
    // Made in place: GCC 12 takes the move of a temporary variant for a read of its unset
    // alternatives once this is inlined beside other units' code.
    args.emplace_back(std::in_place_type<Blob>, Blob{std::string(reinterpret_cast<char const*>(rec), m_layout.recordLength)});
    for (size_t i = 0; i < m_layout.indexes.size(); ++i)
        args.emplace_back(std::in_place_type<Blob>, Blob{KeyOfRecord(m_layout, i, rec)});
}

int16_t Table::Add(uint8_t const* rec) {
    std::vector<Value> args;
    RecordAndKeys(rec, args);
    std::vector<Row> rows;
    if (int const rc = m_st->Run(m_insert.c_str(), args, rows); rc != SQLITE_OK) return WriteCode(rc);
    // Reached only after a successful insert, so a refused add leaves the earlier current record
    // in place.
    m_current = sqlite3_last_insert_rowid(m_db);
    m_currentRec.assign(reinterpret_cast<char const*>(rec), m_layout.recordLength);
    return kIsamNoError;
}

int16_t Table::Rewrite(uint8_t const* rec) {
    if (!m_current) return kIsamNoCurrent;
    std::vector<Value> args;
    RecordAndKeys(rec, args);
    // The position belongs to the last marker, WHERE pos = ?, and so follows the record and its
    // keys.
    args.emplace_back(m_current);
    std::vector<Row> rows;
    if (int const rc = m_st->Run(m_update.c_str(), args, rows); rc != SQLITE_OK) return WriteCode(rc);
    // No changed row means that the current position is no longer in the table.
    if (sqlite3_changes(m_db) != 1) return kIsamNoCurrent;
    // Next takes its starting key from these bytes. If they stayed old after a rewrite from key B
    // to key D, it would go on from B.
    m_currentRec.assign(reinterpret_cast<char const*>(rec), m_layout.recordLength);
    return kIsamNoError;
}

namespace {

// One row (pos, rec) of a read, or the code of a read that found none.
int16_t Fetch(zqsql::Statements& st, char const* sql, std::vector<Value> const& args, uint32_t recordLength,
              int64_t& pos, std::string& bytes) {
    std::vector<Row> rows;
    if (int const rc = st.Run(sql, args, rows); rc != SQLITE_OK) return ReadCode(rc);
    if (rows.empty()) return kIsamNotFound;
    Blob const* b = std::get_if<Blob>(&rows[0][1]);
    pos = zqsql::AsInt(rows[0][0]);
    // The length must match because ReadOne copies the bytes into the caller's buffer of one
    // record. Position 0 is refused because m_current uses it for "none".
    if (!b || b->bytes.size() != recordLength || pos <= 0) return kIsamBadFile;
    bytes = b->bytes;
    return kIsamNoError;
}

}  // namespace

int16_t Table::ReadOne(char const* sql, std::vector<Value> const& args, uint8_t* rec, size_t i,
                       std::string const* prefix) {
    int64_t pos = 0;
    std::string bytes;
    if (int16_t rc = Fetch(*m_st, sql, args, m_layout.recordLength, pos, bytes)) return rc;
    // Rows come in key order: the first one outside the set's prefix ends the set.
    if (prefix &&
        KeyOfRecord(m_layout, i, reinterpret_cast<uint8_t const*>(bytes.data())).compare(0, prefix->size(), *prefix) != 0)
        return kIsamNotFound;
    // Reached only for an accepted row: after a miss or the end of a set, the current record and
    // the caller's buffer are as before.
    m_current = pos;
    m_currentRec = std::move(bytes);
    std::memcpy(rec, m_currentRec.data(), m_currentRec.size());
    return kIsamNoError;
}

int16_t Table::Equal(size_t i, uint8_t const* target, uint8_t* rec) {
    return ReadOne(m_sql[i].equal.c_str(), {Blob{KeyOfTarget(m_layout, i, target)}}, rec);
}

int16_t Table::NotLess(size_t i, uint8_t const* target, uint8_t* rec) {
    return ReadOne(m_sql[i].notLess.c_str(), {Blob{KeyOfTarget(m_layout, i, target)}}, rec);
}

int16_t Table::First(size_t i, uint8_t* rec) { return ReadOne(m_sql[i].first.c_str(), {}, rec); }

int16_t Table::Next(size_t i, uint8_t* rec) {
    // The current record is shared by the table's indexes. After a read by index 0, Next on index
    // 1 works out that record's key for index 1 and goes on in that order.
    if (!m_current) return kIsamNoCurrent;
    return ReadOne(m_sql[i].next.c_str(),
                   {Blob{KeyOfRecord(m_layout, i, reinterpret_cast<uint8_t const*>(m_currentRec.data()))}, m_current},
                   rec);
}

int16_t Table::FirstOfSet(size_t i, uint8_t const* target, size_t siglen, uint8_t* rec) {
    if (siglen == 0 || siglen > m_layout.indexes[i].keyLength) return kIsamBadArgument;
    // The whole target is turned into a key before it is cut, so it must hold keyLength bytes even
    // when siglen is smaller. The prefix therefore has its words in stored order, like the keys it
    // is compared with.
    m_set[i] = KeyOfTarget(m_layout, i, target).substr(0, siglen);
    // A prefix sorts before the longer keys that start with it, so "not less" lands on the first
    // of the set: "AB" passes over "AAZ" and finds "ABA".
    return ReadOne(m_sql[i].notLess.c_str(), {Blob{*m_set[i]}}, rec, i, &*m_set[i]);
}

int16_t Table::NextOfSet(size_t i, uint8_t* rec) {
    // The prefix stays set until the next FirstOfSet on this index, but the walk goes on from the
    // table's current record, which other reads, adds and rewrites also move.
    if (!m_set[i] || !m_current) return kIsamNoCurrent;
    return ReadOne(m_sql[i].next.c_str(),
                   {Blob{KeyOfRecord(m_layout, i, reinterpret_cast<uint8_t const*>(m_currentRec.data()))}, m_current},
                   rec, i, &*m_set[i]);
}

}  // namespace zqisam
