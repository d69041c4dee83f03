// The engine's session: the open tables of the process and the file numbers they hold.
#include "platform/isam/ZqIsam.h"

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/control/ZqControl.h"
#include "platform/isam/IsamTable.h"

namespace {

using zqisam::Table;

// The mutex guards both the flag and the map. Entry points hold it through the SQLite work as
// well, so calls from several threads run one after another, even on different tables.
struct Session {
    std::mutex mu;
    bool started = false;
    // By data file number; the table's indexes hold the numbers right after it.
    std::map<int16_t, std::unique_ptr<Table>> tables;
};

Session& S() {
    static Session s;
    return s;
}

// The engine's code of an injected fault; a fault without a code fails as the store would.
std::optional<int16_t> Injected(char const* op, int16_t otherwise) {
    auto f = zqcontrol::Faults::Check(op);
    if (!f || !f->Fails()) return std::nullopt;
    return f->code ? static_cast<int16_t>(f->code) : otherwise;
}

// The lowest number from which count + 1 numbers are free, the wanted one when it is.
std::optional<int16_t> FreeNumbers(Session const& s, int16_t wanted, size_t count) {
    // Two ranges overlap when each starts no later than the other ends. A table at 3 with 2
    // indexes holds 3 to 5, so a new one with 1 index cannot start at 5 but can at 6. The sums are
    // 32-bit so that they cannot overflow near INT16_MAX.
    auto freeAt = [&](int32_t first) {
        if (first < 0 || first + int32_t(count) > INT16_MAX) return false;
        for (auto const& [no, t] : s.tables) {
            int32_t const last = no + int32_t(t->IndexCount());
            if (first <= last && no <= first + int32_t(count)) return false;
        }
        return true;
    };
    // A wanted number of -1 fails the test for negatives, which leads to the search from 0.
    if (freeAt(wanted)) return wanted;
    for (int32_t n = 0; n + int32_t(count) <= INT16_MAX; ++n)
        if (freeAt(n)) return static_cast<int16_t>(n);
    return std::nullopt;
}

// The table holding the file number and, for an index, its position in the table (none for
// the data file itself).
Table* Find(Session& s, int16_t no, std::optional<size_t>& index) {
    // Steps back from the first table that starts beyond the number. With tables at 0 (2 indexes)
    // and 5, number 2 has offset 2 and is index 1 of the first; number 4 has offset 4, past its
    // indexes, and belongs to none.
    auto it = s.tables.upper_bound(no);
    if (it == s.tables.begin()) return nullptr;
    --it;
    int32_t const offset = no - it->first;
    if (offset > int32_t(it->second->IndexCount())) return nullptr;
    index = offset ? std::optional<size_t>(size_t(offset - 1)) : std::nullopt;
    return it->second.get();
}

int16_t OpenOrCreate(IFIL* def, char const* dataextn, char const* indxextn, bool create) {
    Session& s = S();
    std::lock_guard g(s.mu);
    if (!s.started) return kIsamNoSession;
    if (!def || !def->fileName || !dataextn || !indxextn) return kIsamBadArgument;
    char const* const op = create ? zqcontrol::isam::kOpCreateFile : zqcontrol::isam::kOpOpenFile;
    // Recorded before the fault check, so an attempt that an injected fault stops is still on
    // record.
    zqcontrol::Recorder::Record(op, def->fileName);
    if (auto code = Injected(op, create ? kIsamWriteFailed : kIsamReadFailed)) return *code;
    zqisam::Layout layout;
    if (int16_t rc = zqisam::LayoutOf(*def, layout)) return rc;
    // Chosen before any file is touched, so running out of numbers cannot leave a newly created
    // pair behind.
    auto const no = FreeNumbers(s, def->dataFileNo, layout.indexes.size());
    if (!no) return kIsamTooManyFiles;
    std::string const base = def->fileName;
    auto table = std::make_unique<Table>(def, std::move(layout), base + dataextn, base + indxextn);
    // On failure the table is destroyed on return, which closes its database, and the caller's
    // definition keeps its old number.
    if (int16_t rc = create ? table->Create() : table->Open()) return rc;
    def->dataFileNo = *no;
    // The table keeps the caller's pointer, by which CLIFIL finds it again.
    s.tables.emplace(*no, std::move(table));
    return kIsamNoError;
}

// Runs a read on an index: the file number must be an index of an open table.
template <typename Read>
int16_t OnIndex(int16_t keyno, void* recptr, Read read) {
    Session& s = S();
    std::lock_guard g(s.mu);
    if (!s.started) return kIsamNoSession;
    if (!recptr) return kIsamBadArgument;
    std::optional<size_t> index;
    Table* t = Find(s, keyno, index);
    // A data file's own number gives a table but no index, and is refused as well.
    if (!t || !index) return kIsamBadFileNumber;
    // Faults are checked after the arguments, so a bad number reports its own code even while a
    // fault is set.
    if (auto code = Injected(zqcontrol::isam::kOpReadRecord, kIsamReadFailed)) return *code;
    return read(*t, *index, static_cast<uint8_t*>(recptr));
}

Table* DataFile(Session& s, int16_t datno) {
    std::optional<size_t> index;
    Table* t = Find(s, datno, index);
    // An index number also finds its table, so it is turned away here; writes go by the data file
    // number alone.
    return t && !index ? t : nullptr;
}

}  // namespace

int16_t INTISAMX(int32_t, int32_t, int32_t, int32_t, int32_t, char*, char*, char*) {
    Session& s = S();
    std::lock_guard g(s.mu);
    // The fault is checked first, so it can fail a start even while a session is running.
    if (auto code = Injected(zqcontrol::isam::kOpIntIsam, kIsamNoSession)) return *code;
    if (s.started) return kIsamAlreadyStarted;
    s.started = true;
    return kIsamNoError;
}

int16_t CREIFILX(IFIL* ifilptr, char* dataextn, char* indxextn, int32_t, char*, char*) {
    return OpenOrCreate(ifilptr, dataextn, indxextn, true);
}

int16_t OPNIFILX(IFIL* ifilptr, char* dataextn, char* indxextn, char*) {
    return OpenOrCreate(ifilptr, dataextn, indxextn, false);
}

int16_t CLIFIL(IFIL* ifilptr) {
    Session& s = S();
    std::lock_guard g(s.mu);
    if (!s.started) return kIsamNoSession;
    for (auto it = s.tables.begin(); it != s.tables.end(); ++it) {
        // Matched by address, not by content: a copy of the definition does not close the table.
        // Erasing the entry destroys the Table, which closes its database and frees its numbers.
        if (it->second->Definition() == ifilptr) {
            s.tables.erase(it);
            return kIsamNoError;
        }
    }
    return kIsamBadFileNumber;
}

int16_t CLISAM() {
    Session& s = S();
    std::lock_guard g(s.mu);
    // Destroying the tables closes their databases; INTISAMX can then start a new session.
    s.tables.clear();
    s.started = false;
    return kIsamNoError;
}

namespace {

// Runs a write on an open data file of the running session.
template <typename Write>
int16_t OnDataFile(int16_t datno, void const* recptr, Write write) {
    Session& s = S();
    std::lock_guard g(s.mu);
    if (!s.started) return kIsamNoSession;
    if (!recptr) return kIsamBadArgument;
    Table* t = DataFile(s, datno);
    if (!t) return kIsamBadFileNumber;
    return write(*t, static_cast<uint8_t const*>(recptr));
}

}  // namespace

int16_t ADDREC(int16_t datno, void* recptr) {
    return OnDataFile(datno, recptr, [](Table& t, uint8_t const* rec) -> int16_t {
        // Inside the callback, the fault comes after the checks of session, record and file
        // number.
        if (auto code = Injected(zqcontrol::isam::kOpAddRecord, kIsamWriteFailed)) return *code;
        return t.Add(rec);
    });
}

int16_t RWTREC(int16_t datno, void* recptr) {
    return OnDataFile(datno, recptr, [](Table& t, uint8_t const* rec) { return t.Rewrite(rec); });
}

int16_t EQLREC(int16_t keyno, void* target, void* recptr) {
    // Tested before the session is looked at, so a null target gives kIsamBadArgument even when
    // none is started.
    if (!target) return kIsamBadArgument;
    return OnIndex(keyno, recptr, [&](Table& t, size_t i, uint8_t* rec) {
        return t.Equal(i, static_cast<uint8_t const*>(target), rec);
    });
}

int16_t GTEREC(int16_t keyno, void* target, void* recptr) {
    if (!target) return kIsamBadArgument;
    return OnIndex(keyno, recptr, [&](Table& t, size_t i, uint8_t* rec) {
        return t.NotLess(i, static_cast<uint8_t const*>(target), rec);
    });
}

int16_t FRSREC(int16_t keyno, void* recptr) {
    return OnIndex(keyno, recptr, [](Table& t, size_t i, uint8_t* rec) { return t.First(i, rec); });
}

int16_t NXTREC(int16_t keyno, void* recptr) {
    // Moves on from the table's current record, which may come from an ADDREC or from a read on
    // another index.
    return OnIndex(keyno, recptr, [](Table& t, size_t i, uint8_t* rec) { return t.Next(i, rec); });
}

int16_t FRSSET(int16_t keyno, void* target, void* recptr, int16_t siglen) {
    // siglen is tested while still signed, before the cast to size_t. The upper limit is left to
    // FirstOfSet, which knows the key length.
    if (!target || siglen <= 0) return kIsamBadArgument;
    return OnIndex(keyno, recptr, [&](Table& t, size_t i, uint8_t* rec) {
        return t.FirstOfSet(i, static_cast<uint8_t const*>(target), size_t(siglen), rec);
    });
}

int16_t NXTSET(int16_t keyno, void* recptr) {
    // Needs an earlier FRSSET on the same index number; without one NextOfSet answers
    // kIsamNoCurrent.
    return OnIndex(keyno, recptr, [](Table& t, size_t i, uint8_t* rec) { return t.NextOfSet(i, rec); });
}
