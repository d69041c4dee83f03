// An engine database with damaged rows: the database of four committed blocks, referenced,
// with the input's damage done to its rows, then asked by a mover's client (known blocks,
// references, alternates, link checks), by a readless copy's signature queries, and read by
// the store's own row readers. A block the engine hands out as stored is the block asked
// for; damage it notices is an error.
// Input: damages of 4 bytes each and their bytes: table, row, column, length, then `length`
// bytes (a record's bytes overwrite it from the first of them, an offset; other columns
// take them as a number, or as a blob for the signature).
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/AsyncMsg.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "platform/sidb/SignatureQuery.h"

namespace {

namespace ctl = zqcontrol::sidb;

constexpr uint32_t kEngine = 3;
constexpr uint32_t kCopy = 11;
// Sizes `Store::committed`. Set-up also fails unless the engine ends up with exactly this many
// primaries.
constexpr int kBlocks = 4;
// Bounds the work per input; bytes after the eighth damage are ignored.
constexpr size_t kMaxDamages = 8;

// For set-up only. It prints and aborts, so a broken environment reads differently from the bare
// trap that `Expect` raises.
[[noreturn]] void Fail(char const* what) {
    std::fprintf(stderr, "engine fuzz set-up failed: %s\n", what);
    std::abort();
}

// The same number always gives the same block, so a query can be rebuilt later without keeping the
// original. Block(1) has signature bytes 31, 38, 45 and so on, cut to 8 bits, and size 1001. The
// id is left for the engine to assign.
CPrimaryRecord Block(int sig) {
    CPrimaryRecord p;
    for (size_t i = 0; i < sizeof p.signature; ++i) p.signature[i] = static_cast<uint8_t>(sig * 31 + i * 7);
    p.flags = 0x41;
    p.size = 1000 + static_cast<uint64_t>(sig);
    p.tagHeaderCount = 2;
    p.chunkId = 500;
    p.volumeId = 21;
    p.mountPathId = 4;
    p.archiveFileId = 9;
    return p;
}

// The stored block answers for the one asked: same signature, kind, size and records.
bool SameBlock(CPrimaryRecord const& a, CPrimaryRecord const& b) {
    // Only the low four flag bits count, so 0x41 is compared as 1. Ids, chunk, volume and archive
    // file are left out: a difference there passes.
    return std::memcmp(a.signature, b.signature, sizeof a.signature) == 0 && (a.flags & 0xF) == (b.flags & 0xF) &&
           a.size == b.size && a.tagHeaderCount == b.tagHeaderCount;
}

void Expect(bool holds) {
    if (!holds) __builtin_trap();
}

// Built once and shared by all inputs. `path` is the engine's live file, damaged by each input;
// `bytes` is the image that restores it; `pristine` is an undamaged copy to compare with;
// `committed` holds the rows as the engine stored them.
struct Store {
    std::string path;
    std::string pristine;
    std::vector<char> bytes;
    CPrimaryRecord committed[kBlocks];
};

// SQLite would replay a leftover write-ahead log over the file just put in its place. The error
// code keeps a missing file from throwing.
void DropJournal(std::string const& path) {
    std::error_code ec;
    std::filesystem::remove(path + "-wal", ec);
    std::filesystem::remove(path + "-shm", ec);
}

// The first call does the whole set-up and later calls return the same object. It is never freed,
// so it stays valid until the process exits.
Store& TheStore() {
    static Store* const store = [] {
        zqfuzz::PrivateHome();
        zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
        // Waits for answers cost no time.
        zqcontrol::Clock::SetManual();
        sidbengine::EngineConfig cfg;
        cfg.engineId = kEngine;
        cfg.copyIds = {kCopy};
        cfg.volumeIds = {21};
        if (sidbengine::DefineEngine(cfg) != 0) Fail("engine");
        auto* s = new Store;
        s->path = sidbengine::EnginePath(kEngine);
        {
            // The scope destroys the client before the file's bytes are taken below.
            CSIDBClientApi api;
            api.SetJobId(70);
            if (api.ConnectByCopyId(kCopy) != 0) Fail("connect");
            std::vector<SIDBCommitPrimaryData> list;
            for (int i = 0; i < kBlocks; ++i) {
                CPrimaryRecord p = Block(i + 1);
                CSecondaryRecord sec;
                sec.archiveFileId = 9;
                sec.archiveFileOffset = 4096u * static_cast<unsigned>(i + 1);
                CQueryAndInsertAsyncMsg msg;
                msg.pPrimary = &p;
                msg.pSecondary = &sec;
                // The four signatures differ, so each must be new; a block already known would
                // mean the store did not start empty.
                if (msg.Submit(&api) != 0 || msg.Receive(&api, 3600) != 0 || !msg.bInsertedNew) Fail("insert");
                // The low 32 bits take 0, 4096, 8192 and 12288, which never reach the 2 in the
                // upper half. The last block gets 0x200003000.
                list.push_back({p.id, (uint64_t{2} << 32) | (4096u * static_cast<unsigned>(i))});
                s->committed[i] = p;
            }
            if (api.CommitPrimaryRecords(&list, false) != 0) Fail("commit");
            // One block of them referenced again, by archive file 10.
            CPrimaryRecord again = Block(2);
            again.archiveFileId = 10;
            CSecondaryRecord sec;
            int inserted = 0;
            if (api.QueryAndInsert(&again, &sec, 2, &inserted, nullptr) != 0) Fail("reference");
        }
        std::vector<ctl::PrimaryRow> rows;
        // Four rows also prove that the repeated block 2 became a reference and not a fifth
        // primary.
        if (ctl::ReadPrimaries(kEngine, rows) != 0 || rows.size() != kBlocks) Fail("rows");
        // Replaces the records kept at insertion with the rows as stored. `AskAsMover` pairs entry
        // i with Block(i + 1), so the rows have to come in insertion order.
        for (int i = 0; i < kBlocks; ++i) s->committed[i] = rows[static_cast<size_t>(i)].record;
        // The engine let go of its database: the file alone holds every row.
        s->bytes = zqfuzz::ReadWhole(s->path);
        s->pristine = zqfuzz::PrivateHome() + "/pristine.db";
        zqfuzz::WriteWhole(s->pristine, reinterpret_cast<uint8_t const*>(s->bytes.data()), s->bytes.size());
        return s;
    }();
    return *store;
}

// The input's damages, through a connection of the target's own.
void Damage(std::string const& path, uint8_t const* data, size_t size) {
    static char const* const kTables[] = {"primary_rec", "secondary_rec", "meta", "seq"};
    // One line per entry of `kTables`. Repeated names fill each line to nine, so a column byte
    // modulo 9 always finds a name.
    static char const* const kColumns[][9] = {
        {"record", "signature", "sig_type", "size", "tag_count", "location", "refs", "split", "seq"},
        {"record", "primary_split", "primary_seq", "split", "seq", "record", "record", "record", "record"},
        {"value", "key", "value", "value", "value", "value", "value", "value", "value"},
        {"next_primary", "next_secondary", "split", "next_primary", "next_primary", "next_primary", "next_primary",
         "next_primary", "next_primary"},
    };
    static char const* const kKeys[] = {"split, seq", "split, seq", "key", "split"};
    sqlite3* db = nullptr;
    // SQLite can hand back a handle even when opening fails, so it is closed on that path too.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return;
    }
    size_t at = 0;
    for (size_t n = 0; n < kMaxDamages && at + 4 <= size; ++n) {
        size_t const table = data[at] % 4;
        unsigned const row = data[at + 1];
        char const* column = kColumns[table][data[at + 2] % 9];
        // Clamped to the bytes left, so `at` never passes `size`. A 7-byte input that names length
        // 200 gets 3.
        size_t const length = std::min<size_t>(data[at + 3], size - at - 4);
        uint8_t const* bytes = data + at + 4;
        at += 4 + length;
        // Picks the row by its position in key order. Past the last row the inner SELECT gives
        // NULL and the update matches nothing: with four rows, 1 is the second row and 6 changes
        // none.
        std::string const where = std::string(" WHERE (") + kKeys[table] + ") = (SELECT " + kKeys[table] + " FROM " +
                                  kTables[table] + " ORDER BY " + kKeys[table] + " LIMIT 1 OFFSET " +
                                  std::to_string(row % 8) + ")";
        std::string const sql = std::string("UPDATE ") + kTables[table] + " SET " + column + " = ?" + where;
        sqlite3_stmt* st = nullptr;
        // `at` has already moved on, so skipping this damage leaves the next one correctly
        // aligned.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            continue;
        }
        std::string blob;
        bool const isRecord = std::strcmp(column, "record") == 0;
        if (isRecord) {
            // The stored record with the bytes written over it from an offset.
            sqlite3_stmt* q = nullptr;
            std::string const read = std::string("SELECT record FROM ") + kTables[table] + where;
            if (sqlite3_prepare_v2(db, read.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
                // SQLite returns a null pointer for an empty or NULL value, and its length is then
                // 0.
                auto const* b = static_cast<char const*>(sqlite3_column_blob(q, 0));
                blob.assign(b ? b : "", static_cast<size_t>(sqlite3_column_bytes(q, 0)));
            }
            sqlite3_finalize(q);
            if (length > 0) {
                // The extra 1 allows an offset at the very end, which appends, and avoids dividing
                // by zero on an empty record. Bytes 4, 0x55, 0x7f put 0x55 at index 4 and 0x7f at
                // index 5.
                size_t const offset = bytes[0] % (blob.size() + 1);
                for (size_t i = 1; i < length; ++i) {
                    if (offset + i - 1 < blob.size())
                        blob[offset + i - 1] = static_cast<char>(bytes[i]);
                    else
                        blob.push_back(static_cast<char>(bytes[i]));
                }
                // An offset with nothing to write cuts the record there. With length 0 the record
                // is stored back unchanged.
                if (length == 1) blob.resize(offset);
            }
            sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        } else if (std::strcmp(column, "signature") == 0 || std::strcmp(column, "key") == 0) {
            sqlite3_bind_blob(st, 1, bytes, static_cast<int>(length), SQLITE_TRANSIENT);
        } else {
            // Up to eight bytes, the first most significant: 4, 0x55, 0x7f become 284031, and no
            // bytes become 0.
            int64_t v = 0;
            for (size_t i = 0; i < length && i < 8; ++i) v = (v << 8) | bytes[i];
            sqlite3_bind_int64(st, 1, v);
        }
        // The result is ignored: an update the database refuses, such as one that breaks a unique
        // key, leaves its row as it was.
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
}

// Any call may fail on a damaged store, and that is accepted. Only an answer reported as a success
// has to match what was asked.
void AskAsMover(Store const& s) {
    CSIDBClientApi api;
    api.SetJobId(71);
    if (api.ConnectByCopyId(kCopy) != 0) return;
    for (int i = 0; i < kBlocks; ++i) {
        CPrimaryRecord const& stored = s.committed[i];
        CPrimaryRecord const asked = Block(i + 1);
        // A block the client knows.
        CPrimaryRecord p = asked;
        CSecondaryRecord sec;
        int inserted = 1;
        if (api.QueryAndInsert(&p, &sec, 2, &inserted, nullptr) == 0) Expect(SameBlock(p, asked) && sec.primaryId == p.id);
        // A reference to the primary by its id.
        p = asked;
        // The id is from before the damage. If the row under it now describes another block, the
        // engine has to refuse rather than answer.
        p.id = stored.id;
        uint64_t request = 0;
        if (api.AddReference(&p, &sec, request) == 0) {
            CPrimaryRecord got;
            CSecondaryRecord made;
            if (api.GetAddReferenceResp(3600, request, &got, &made) == 0)
                Expect(got.id == stored.id && SameBlock(got, asked) && made.primaryId == got.id);
        }
        // Its other copies, and the primary read by its id.
        p = asked;
        p.id = stored.id;
        std::vector<CPrimaryRecord> alternates;
        if (api.QueryAlternatePrimaries(&p, &sec, 0, &alternates) == 0)
            for (auto const& a : alternates) Expect(SameBlock(a, asked) && a.id != stored.id);
        // With this scripted entry the query is expected to return the primary itself, so the id
        // check is the reverse of the one above.
        zqcontrol::Script::Push(ctl::kOpSidbAlternates, "id=" + std::to_string(stored.id));
        alternates.clear();
        if (api.QueryAlternatePrimaries(&p, &sec, 0, &alternates) == 0)
            for (auto const& a : alternates) Expect(a.id == stored.id);
        // Keeps the entry from reaching the queries of the next block.
        zqcontrol::Script::Clear();
        // A link check.
        CQueryAsyncMsg check;
        check.Primary = asked;
        // Not finding the block is a valid answer, since damage may have hidden it.
        if (check.Submit(&api) == 0 && check.Receive(&api, 3600) == 0 && check.uExists)
            Expect(SameBlock(check.Primary, asked));
    }
}

void AskAsReadlessCopy() {
    CSignatureQuery* q = CSIDBClientApi::GetSignatureQuery();
    if (!q) return;
    _stSQueryInitParameters init;
    init.pszClientName = "mh01";
    init.uCopyId = kCopy;
    init.ullJobId = 72;
    init.uTimeoutSec = 3600;
    init.uStoreId = kEngine;
    if (q->Initialize(init) == 0) {
        // One more than was committed, so Block(5) asks for a signature the set-up never stored.
        std::vector<SIDBQueryAndInsertSignaturesRequestParam> requests(kBlocks + 1);
        for (size_t i = 0; i < requests.size(); ++i) {
            // Numbered from 1. The answer carries the number back in `uFlags`, and subtracting 1
            // gives the index of its request.
            requests[i].uQueryId = static_cast<uint32_t>(i + 1);
            requests[i].Primary = Block(static_cast<int>(i + 1));
            requests[i].bSignatureQuery = 1;
        }
        std::vector<SIDBQueryAndInsertSignaturesResponseParam> answers;
        if (q->QuerySignaturesAsync(requests.data(), static_cast<int>(requests.size())) == 0 &&
            q->GetPendingQuerySignaturesResponse(answers) == 0) {
            for (auto const& a : answers) {
                // Has to come before the lookup below, where 0 or 6 would index outside the
                // requests.
                Expect(a.uFlags >= 1 && a.uFlags <= requests.size());
                // Only an answer that reports an existing block is compared; one marked as
                // inserted has no stored block to match.
                if (a.bInserted == 0) Expect(SameBlock(a.Primary, requests[a.uFlags - 1].Primary));
                unsigned char record[240];
                CSignatureQuery::BuildCLDedupRecord(a, record);
            }
            q->PreCommit();
        }
    }
    q->Release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Done here so that a set-up failure shows before any input runs.
    TheStore();
    // A damage of each column of the first rows.
    for (uint8_t table = 0; table < 4; ++table)
        for (uint8_t column = 0; column < 9; ++column)
            zqfuzz::WriteSeed("damage-" + std::to_string(table) + "-" + std::to_string(column),
                              {static_cast<char>(table), 1, static_cast<char>(column), 3, 4, 0x55, 0x7f});
    return 0;
}

// Each input starts from the same image, so a result depends on that input alone. The order
// matters: restore, damage, read the rows, and only then run the clients, which can add rows of
// their own.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    Store& s = TheStore();
    DropJournal(s.path);
    zqfuzz::WriteWhole(s.path, reinterpret_cast<uint8_t const*>(s.bytes.data()), s.bytes.size());
    Damage(s.path, data, size);
    // The damaging connection may have left journal files of its own.
    DropJournal(s.path);

    // The results of these readers are not checked, because damaged rows may rightly be refused;
    // the aim is to run them over the damage.
    std::vector<ctl::PrimaryRow> primaries;
    ctl::ReadPrimaries(kEngine, primaries);
    std::vector<CSecondaryRecord> secondaries;
    ctl::ReadSecondaries(kEngine, secondaries);
    std::vector<ctl::UnreferencedPrimary> unreferenced;
    ctl::ListUnreferencedPrimaries(kEngine, unreferenced);
    std::string difference;
    sidbengine::CompareEngines(s.path, s.pristine, kEngine, difference);
    AskAsMover(s);
    AskAsReadlessCopy();
    return 0;
}
