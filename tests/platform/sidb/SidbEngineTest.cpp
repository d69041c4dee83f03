// The deduplication engines of the client: connections by copy, volume and engine, query-
// and-insert answered by an engine's database, commits, pending rows and their owners,
// damaged databases, power loss and two clients at once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/base/ZqTime.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/AsyncMsg.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/FaultModes.h"
#include "tests/support/InChild.h"
#include "tests/support/SidbBlock.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace ctl = zqcontrol::sidb;
using sidbengine::EngineConfig;

// The engine most tests work on. Primaries, Secondaries and ExpectReferencesAddUp read it by
// default, and Connected creates it on demand, so a test that needs a second engine must pass that
// engine's id explicitly.
constexpr uint32_t kEngine = 3;

// A block's primary as the mover fills it; `sig` makes the signature.
CPrimaryRecord Block(int sig, uint64_t size = 1000, uint32_t tags = 2, uint32_t type = 1) {
    // Tests call Block(1) again and again and rely on getting the same block each time. The
    // signature, size, tag count and type together make the identity the engine looks up: Block(1,
    // 1001) is another block than Block(1), although the signature is the same.
    CPrimaryRecord p = zqtest::SidbBlock(sig, size, tags, type);
    p.reserved1 = 1;
    return p;
}

// One request and its answer. The primary and secondary are the storage the message points into,
// so the answer is read from here after Receive. rc starts at -1 so that an entry without a
// collected answer does not look like a success.
struct Asked {
    int rc = -1;
    bool inserted = false;
    CPrimaryRecord primary;
    CSecondaryRecord secondary;
};

// Sends the blocks as one run of requests and collects the answers in order. With
// `together` the answers are held until all are sent, so that one batch answers them.
std::vector<Asked> Ask(CSIDBClientApi& api, std::vector<CPrimaryRecord> const& blocks, bool together = true) {
    // Both vectors get their full size before any message is sent: each message keeps raw pointers
    // into out, and growing either vector while requests are under way would move the records from
    // under them.
    std::vector<Asked> out(blocks.size());
    std::vector<CQueryAndInsertAsyncMsg> msgs(blocks.size());
    // Set before the first Submit, so that no request of the run is answered ahead of the others.
    if (together) zqcontrol::Knobs::Set(ctl::kKnobSidbHoldAnswers, 1);
    // The submission results are kept apart from the answers, because a message whose Submit
    // failed has no answer to wait for.
    std::vector<int> sent(blocks.size(), -1);
    for (size_t i = 0; i < blocks.size(); ++i) {
        out[i].primary = blocks[i];
        out[i].secondary.archiveFileId = blocks[i].archiveFileId;
        // Gives each request of a run its own offset (the first 4096, the second 8192, the third
        // 12288), so that the secondaries of one run can be told apart.
        out[i].secondary.archiveFileOffset = 4096 * (i + 1);
        msgs[i].pPrimary = &out[i].primary;
        msgs[i].pSecondary = &out[i].secondary;
        sent[i] = msgs[i].Submit(&api);
    }
    // Must happen before the first Receive below: while the knob is set no answer is let out, and
    // each wait would run to its timeout.
    if (together) zqcontrol::Knobs::Erase(ctl::kKnobSidbHoldAnswers);
    for (size_t i = 0; i < blocks.size(); ++i) {
        // A refused submission reports its own code and skips Receive. With the second of three
        // submissions failing with 53098, the results are 0, 53098 and 0, in the order the blocks
        // were passed.
        out[i].rc = sent[i] ? sent[i] : msgs[i].Receive(&api, 3600);
        out[i].inserted = msgs[i].bInsertedNew;
    }
    return out;
}

// The one-element form of Ask, with answers held and released in the same way. The result is
// copied out of the temporary vector before that vector goes.
Asked AskOne(CSIDBClientApi& api, CPrimaryRecord const& block) { return Ask(api, {block}).front(); }

int Commit(CSIDBClientApi& api, std::vector<SIDBCommitPrimaryData> const& list) {
    // An empty list is a valid call that returns 0. The loops below depend on this when a round
    // brought no new block.
    return api.CommitPrimaryRecords(&list, false);
}

std::vector<ctl::PrimaryRow> Primaries(uint32_t engine = kEngine) {
    std::vector<ctl::PrimaryRow> rows;
    // A check that returns from the function cannot be used in one that returns a value, so a
    // failed read is reported and the rows collected so far are still handed back. Pending rows
    // are not among them; those are counted with PendingCount.
    EXPECT_EQ(ctl::ReadPrimaries(engine, rows), 0);
    return rows;
}

std::vector<CSecondaryRecord> Secondaries(uint32_t engine = kEngine) {
    std::vector<CSecondaryRecord> rows;
    EXPECT_EQ(ctl::ReadSecondaries(engine, rows), 0);
    return rows;
}

// Every primary counts exactly the secondaries that use it, and every secondary uses a
// committed primary at that primary's location.
void ExpectReferencesAddUp(uint32_t engine = kEngine) {
    // Works in three steps: note each committed primary's location, count the secondaries per
    // primary while comparing locations, then compare the counts with the stored ones. A block
    // committed once and then matched by one duplicate has two secondaries, so its refs must be 2.
    std::map<uint64_t, uint64_t> uses;
    std::map<uint64_t, uint64_t> location;
    for (auto const& p : Primaries(engine)) location[p.record.id] = p.record.objMetaOffset;
    for (auto const& s : Secondaries(engine)) {
        ++uses[s.primaryId];
        // Ends this helper at the first dangling secondary, before the lookup in the next line
        // would create a zero location for an id that does not exist. The calling test still goes
        // on.
        ASSERT_EQ(location.count(s.primaryId), 1u) << "secondary " << s.id << " uses no committed primary";
        EXPECT_EQ(s.objMetaOffset, location[s.primaryId]) << "secondary " << s.id;
    }
    // A primary without a secondary gets a fresh zero from the map, so its stored count must be 0
    // as well. That is the state of a block whose archive file was pruned.
    for (auto const& p : Primaries(engine)) EXPECT_EQ(p.refs, uses[p.record.id]) << "primary " << p.record.id;
}

class SidbEngineTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        // The tests wait out timeouts of 300 and 600 seconds and sleep 50000 ms. With the clock
        // scaled by 1000 the longest of these, 600 s, passes in about 0.6 s.
        zqcontrol::Clock::SetScaled(1000);
    }

    static EngineConfig Config(uint32_t id, std::vector<uint32_t> copies = {}, std::vector<uint32_t> volumes = {}) {
        EngineConfig c;
        c.engineId = id;
        c.copyIds = std::move(copies);
        c.volumeIds = std::move(volumes);
        return c;
    }

    // One engine serving copy 11 and volume 21, connected by a client of job 70.
    std::unique_ptr<CSIDBClientApi> Connected(uint64_t job = 70) {
        // The engine is defined only while its database file does not exist, so further clients in
        // a test join the same engine and see its rows. A test that wants an empty engine removes
        // the file first, and one that wants another configuration defines the engine before
        // calling this.
        if (!std::filesystem::exists(sidbengine::EnginePath(kEngine))) {
            EXPECT_EQ(sidbengine::DefineEngine(Config(kEngine, {11}, {21})), 0);
        }
        auto api = std::make_unique<CSIDBClientApi>();
        // Job 0 means that no job id is set at all. Such a client's pending rows belong to it
        // alone, where clients with the same job id share theirs.
        if (job) api->SetJobId(job);
        // A failed connect is recorded but the client is still returned, so the calls that follow
        // in the test will fail too; look at the first failure.
        EXPECT_EQ(api->ConnectByCopyId(11), 0);
        return api;
    }
};

TEST_F(SidbEngineTest, ConnectingFindsTheEngineOrSaysWhyNot) {
    // Without a configuration the client is a bare transport: the id it was given is its
    // engine.
    {
        CSIDBClientApi api;
        EXPECT_EQ(api.ConnectByCopyId(11), 0);
        EXPECT_EQ(api.GetEngineId(), 11u);
        EXPECT_EQ(api.ConnectByVolumeId(21), 0);
        EXPECT_EQ(api.GetEngineId(), 21u);
        EXPECT_EQ(api.GetVersion(), 2u);
        EXPECT_EQ(api.GetConfig(), nullptr);
    }
    // Four engines for four outcomes: 3 is healthy and reached by two copies and a volume, 4 has
    // version 1, and 5 and 6 are healthy now but lose or damage their database files below.
    ASSERT_EQ(sidbengine::DefineEngine(Config(3, {11, 12}, {21})), 0);
    EngineConfig old = Config(4, {13});
    old.version = 1;
    ASSERT_EQ(sidbengine::DefineEngine(old), 0);
    ASSERT_EQ(sidbengine::DefineEngine(Config(5, {14})), 0);
    ASSERT_EQ(sidbengine::DefineEngine(Config(6, {15})), 0);
    // The configuration still lists engines 5 and 6, so the lookup by copy or engine succeeds and
    // the error comes from the file itself: a file that is gone counts as a path not mounted, one
    // full of garbage as corrupted. An id the configuration does not know gives SIDB_ERR_NO_ENGINE
    // instead.
    std::filesystem::remove(sidbengine::EnginePath(5));
    std::ofstream(sidbengine::EnginePath(6), std::ios::trunc) << std::string(8192, 'x');

    struct Case {
        char const* name;
        int how;  // 0 copy, 1 volume, 2 engine
        uint32_t id;
        int rc;
        uint32_t engine;
        uint32_t version;
    } const cases[] = {
        {"copy", 0, 11, 0, 3, 2},
        {"second copy", 0, 12, 0, 3, 2},
        {"volume", 1, 21, 0, 3, 2},
        {"engine", 2, 3, 0, 3, 2},
        {"version 1", 0, 13, 0, 4, 1},
        {"unknown copy", 0, 99, SIDB_ERR_NO_ENGINE, 0, 0},
        {"unknown volume", 1, 98, SIDB_ERR_NO_ENGINE, 0, 0},
        {"unknown engine", 2, 77, SIDB_ERR_NO_ENGINE, 0, 0},
        {"missing database", 0, 14, SIDB_ERR_PATH_NOT_MOUNTED, 0, 0},
        {"damaged database", 2, 6, SIDB_ERR_DB_CORRUPTED, 0, 0},
    };
    for (Case const& c : cases) {
        // A new client for each case, so that a connection made by an earlier case cannot hide a
        // failed one.
        CSIDBClientApi api;
        int const rc = c.how == 0 ? api.ConnectByCopyId(c.id)
                       : c.how == 1 ? api.ConnectByVolumeId(c.id)
                                    : api.ConnectByEngineId(c.id, 3600);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(api.IsConnected(), c.rc == 0) << c.name;
        // The engine and version columns of the failing cases are not compared.
        if (c.rc != 0) continue;
        EXPECT_EQ(api.GetEngineId(), c.engine) << c.name;
        EXPECT_EQ(api.GetVersion(), c.version) << c.name;
    }
    // The texts are asked of a client that was never connected: looking up an error code needs no
    // engine.
    CSIDBClientApi api;
    EXPECT_STREQ(api.GetErrorString(SIDB_ERR_DB_CORRUPTED), "The deduplication database is corrupted");
    EXPECT_STREQ(api.GetErrorString(SIDB_ERR_PATH_NOT_MOUNTED), "The deduplication database path is not mounted");
}

TEST_F(SidbEngineTest, TheConfigurationGivesSplitsAndGroupClients) {
    EngineConfig c = Config(kEngine, {11});
    c.splitIds = {301, 302, 303};
    // The repeated name is deliberate. The groups must come back in the configured order with the
    // duplicate kept, so the list is not a set.
    c.groupClients = {"x", "y", "x"};
    ASSERT_EQ(sidbengine::DefineEngine(c), 0);
    CSIDBClientApi api;
    ASSERT_EQ(api.ConnectByCopyId(11), 0);
    CDBConfig const* cfg = api.GetConfig();
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(cfg->GetNumSplits(), 3);
    EXPECT_EQ(cfg->GetSplitId(2), 303u);
    ASSERT_EQ(cfg->GetNumGroups(), 3);
    std::vector<std::string> names;
    for (int i = 0; i < cfg->GetNumGroups(); ++i) names.push_back(cfg->GetGroupConfig(i)->GetClientName());
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "x"}));
    // Index 3 is one past the last of three groups and must give null instead of a reference
    // outside the list.
    EXPECT_EQ(cfg->GetGroupConfig(3), nullptr);

    // New blocks spread over the three splits, each id carrying its split in its top bits.
    std::vector<CPrimaryRecord> blocks;
    for (int i = 0; i < 24; ++i) blocks.push_back(Block(i));
    std::set<uint64_t> splits;
    for (Asked const& a : Ask(api, blocks)) {
        ASSERT_EQ(a.rc, 0);
        EXPECT_TRUE(a.inserted);
        // The top four bits hold the index of the split, 0 to 2, and not its configured id 301 to
        // 303. An id of 0x2000000000000005, for instance, shifts down to 2. The masked rest must
        // not be zero, so that a block in split 0 cannot get the id 0.
        EXPECT_LT(a.primary.id >> 60, 3u);
        EXPECT_NE(a.primary.id & sidbengine::kSeqMask, 0u);
        EXPECT_EQ(a.secondary.primaryId, a.primary.id);
        splits.insert(a.primary.id >> 60);
    }
    // Each index was checked to be below 3, so three distinct values mean that splits 0, 1 and 2
    // all received blocks.
    EXPECT_EQ(splits.size(), 3u);
}

TEST_F(SidbEngineTest, DamagedEngineFilesAnswerCorrupted) {
    ASSERT_EQ(sidbengine::DefineEngine(Config(kEngine, {11})), 0);
    // Engine 8 exists only to supply a sound database that belongs to another engine; it is copied
    // over engine 3's file below.
    ASSERT_EQ(sidbengine::DefineEngine(Config(8, {18})), 0);
    {
        auto api = Connected();
        std::vector<CPrimaryRecord> blocks;
        // Enough rows to make the file longer than 8192 bytes, which is checked below. In a
        // smaller file the cuts to a page and to half, and the scrambling from byte 4096 on, could
        // leave the rows untouched.
        for (int i = 0; i < 200; ++i) blocks.push_back(Block(i));
        std::vector<SIDBCommitPrimaryData> list;
        // The location has a number in its upper 32 bits and an offset in the lower ones. An id
        // ending in 0x005 gives 0x100000005: number 1, offset 5. The upper part keeps the location
        // from being 0, which a commit refuses.
        for (Asked const& a : Ask(*api, blocks)) list.push_back({a.primary.id, 0x100000000ull + a.primary.id % 4096});
        ASSERT_EQ(Commit(*api, list), 0);
    }
    std::string const path = sidbengine::EnginePath(kEngine);
    std::string good;
    {
        // Read only after the client above has been destroyed. The copy takes the main file alone,
        // so rows still sitting in a write-ahead log beside it would not be in the good bytes.
        std::ifstream in(path, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(good.size(), 8192u);
    auto write = [&](std::string const& bytes) {
        // The log and shared-memory files of an earlier connection go first. SQLite would
        // otherwise apply a leftover log to the new bytes and might repair the damage the case
        // wants to test.
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    std::string flipped = good;
    // Changes one byte in every 97 and leaves the first 4096 alone. The SQLite header therefore
    // stays valid, and the damage has to be noticed in the later pages.
    for (size_t at = 4096; at < flipped.size(); at += 97) flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    std::string foreign;
    {
        // SQLite opens these bytes without complaint. Connecting must still refuse them, because
        // they are not engine 3's database.
        std::ifstream in(sidbengine::EnginePath(8), std::ios::binary);
        foreign.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string config;
    {
        std::ifstream in(sidbengine::ConfigPath(), std::ios::binary);
        config.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A file cut to nothing holds no engine at all: it is lost, as a missing one is.
    struct Case {
        char const* name;
        std::string bytes;
        // The default for every row that names no code; the empty file is the one case that
        // overrides it.
        int code = SIDB_ERR_DB_CORRUPTED;
    } const cases[] = {
        {"empty", "", SIDB_ERR_PATH_NOT_MOUNTED},
        {"header only", good.substr(0, 100)},
        {"truncated to a page", good.substr(0, 4096)},
        {"truncated to half", good.substr(0, good.size() / 2)},
        {"garbage", std::string(good.size(), '\x5a')},
        {"pages scrambled", flipped},
        {"another engine's database", foreign},
        {"the configuration", config},
    };
    for (Case const& c : cases) {
        // Each case writes the whole file anew, so damage does not pile up from one case to the
        // next.
        write(c.bytes);
        CSIDBClientApi api;
        EXPECT_EQ(api.ConnectByCopyId(11), c.code) << c.name;
        EXPECT_FALSE(api.IsConnected()) << c.name;
        std::vector<ctl::PrimaryRow> rows;
        // The direct read of the rows must refuse the file too. Any error will do here, whereas
        // the connect is held to an exact code.
        EXPECT_NE(ctl::ReadPrimaries(kEngine, rows), 0) << c.name;
    }
    // A configuration that cannot be read is damage too.
    std::ofstream(sidbengine::ConfigPath(), std::ios::binary | std::ios::trunc) << std::string(4096, '\x01');
    CSIDBClientApi api;
    EXPECT_EQ(api.ConnectByCopyId(11), SIDB_ERR_DB_CORRUPTED);
}

// A stored record that no longer describes the block its row was found by (the primary it
// names, the kind, size, record count or signature in it damaged) is damage: no query hands it
// out as that block, and no backup references it.
TEST_F(SidbEngineTest, ARecordDisagreeingWithTheRowItWasFoundByAnswersCorrupted) {
    struct Case {
        char const* name;
        // In network order the last byte of a field is its lowest: offset 7 in an eight-byte
        // field, offset 3 in a four-byte one. Changing that byte alters the value slightly and
        // leaves the record's length and the other fields as they were.
        size_t byte;  // of the record as stored (network order)
    } const cases[] = {
        {"primary id", offsetof(CPrimaryRecord, id) + 7},
        {"kind", offsetof(CPrimaryRecord, flags) + 3},
        {"signature", offsetof(CPrimaryRecord, signature) + 5},
        {"record count", offsetof(CPrimaryRecord, tagHeaderCount) + 3},
        {"size", offsetof(CPrimaryRecord, size) + 7},
    };
    for (Case const& c : cases) {
        // With the file gone, Connected defines the engine again, so each case damages one fresh
        // record instead of adding to the damage of the case before.
        std::filesystem::remove(sidbengine::EnginePath(kEngine));
        auto api = Connected();
        Asked const stored = AskOne(*api, Block(1));
        ASSERT_EQ(stored.rc, 0) << c.name;
        ASSERT_EQ(Commit(*api, {{stored.primary.id, (uint64_t{1} << 32) | 64}}), 0) << c.name;
        // The client lets go of the database before it is edited directly, and the client made
        // afterwards has to read the changed record from the file.
        api.reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(sidbengine::EnginePath(kEngine).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        std::string record;
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT record FROM primary_rec", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        // Copied at once, because the pointer SQLite returns is valid only until the statement is
        // stepped again or finalized.
        record.assign(static_cast<char const*>(sqlite3_column_blob(st, 0)),
                      static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        sqlite3_finalize(st);
        ASSERT_EQ(record.size(), sizeof(CPrimaryRecord));
        // Flipping bits always changes the byte. For the size, 1000 is 0x3e8, and 0xe8 xor 0x28 is
        // 0xc0, so the record now says 0x3c0, which is 960. The record count goes from 2 to 42.
        record[c.byte] = static_cast<char>(record[c.byte] ^ 0x28);
        // Needs no WHERE, since the table holds the single block committed above. Only the record
        // column changes: the values the row is looked up by stay right, so the block is still
        // found and the disagreement has to be noticed after that.
        ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE primary_rec SET record = ?", -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_blob(st, 1, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << c.name;
        sqlite3_finalize(st);
        sqlite3_close_v2(db);

        api = Connected(71);
        // The same damage is tried through three ways in: the queued query, the direct known-block
        // query and the list of alternates. A check added to one of them alone would not pass.
        EXPECT_EQ(AskOne(*api, Block(1)).rc, SIDB_ERR_DB_CORRUPTED) << c.name;
        CPrimaryRecord p = Block(1);
        CSecondaryRecord s;
        int inserted = 0;
        EXPECT_EQ(api->QueryAndInsert(&p, &s, 2, &inserted, nullptr), SIDB_ERR_DB_CORRUPTED) << c.name;
        // The record is made anew, so that the third call asks for block 1 whatever the refused
        // call left in p.
        p = Block(1);
        std::vector<CPrimaryRecord> list;
        EXPECT_EQ(api->QueryAlternatePrimaries(&p, &s, 0, &list), SIDB_ERR_DB_CORRUPTED) << c.name;
        EXPECT_TRUE(list.empty()) << c.name;
    }
}

// Another process holding the database past the busy wait is reported as busy: the database
// is whole, and a rebuild would be the wrong answer to it.
TEST_F(SidbEngineTest, AnEngineHeldByAnotherConnectionPastTheWaitAnswersBusyNotCorrupted) {
    ASSERT_EQ(sidbengine::DefineEngine(Config(kEngine, {11})), 0);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(sidbengine::EnginePath(kEngine).c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    // Both parts are needed. In write-ahead mode an exclusive transaction alone still lets others
    // read; the exclusive locking mode, set before the database is first used, keeps readers out
    // as well.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
        CSIDBClientApi api;
        EXPECT_EQ(api.ConnectByCopyId(11), SIDB_ERR_ENGINE_BUSY);
        EXPECT_FALSE(api.IsConnected());
        std::vector<ctl::PrimaryRow> rows;
        EXPECT_EQ(ctl::ReadPrimaries(kEngine, rows), SIDB_ERR_ENGINE_BUSY);
    }
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    // In exclusive locking mode SQLite keeps its lock after the COMMIT, so it is this close that
    // lets the database go.
    sqlite3_close(holder);
    CSIDBClientApi api;
    EXPECT_EQ(api.ConnectByCopyId(11), 0) << "the same database, once let go";
}

TEST_F(SidbEngineTest, ABlockIsNewUntilCommittedThenADuplicateOfTheLowestCommittedId) {
    auto api = Connected();
    CPrimaryRecord const b = Block(1);

    Asked const first = AskOne(*api, b);
    ASSERT_EQ(first.rc, 0);
    EXPECT_TRUE(first.inserted);
    EXPECT_NE(first.primary.id, 0u);
    EXPECT_EQ(first.secondary.primaryId, first.primary.id);
    EXPECT_EQ(0, std::memcmp(first.primary.signature, b.signature, sizeof b.signature));

    // Pending: invisible to its own client, so the same block is new again.
    Asked const second = AskOne(*api, b);
    ASSERT_EQ(second.rc, 0);
    EXPECT_TRUE(second.inserted);
    EXPECT_NE(second.primary.id, first.primary.id);
    EXPECT_EQ(ctl::PendingCount(kEngine), 2u);
    EXPECT_TRUE(Primaries().empty());
    EXPECT_TRUE(Secondaries().empty());

    // Another size, tag count or signature type is another block.
    for (CPrimaryRecord const& other : {Block(1, 1001), Block(1, 1000, 3), Block(1, 1000, 2, 2)})
        EXPECT_TRUE(AskOne(*api, other).inserted);

    // The two locations differ in both halves (7 and 96, 8 and 4096), so an answer carrying the
    // other copy's location cannot pass by chance. The row asked for second is committed first,
    // which shows that being committed counts and not being first.
    uint64_t const loc1 = (uint64_t{7} << 32) | 96;
    uint64_t const loc2 = (uint64_t{8} << 32) | 4096;
    ASSERT_EQ(Commit(*api, {{second.primary.id, loc2}}), 0);
    Asked const dup = AskOne(*api, b);
    ASSERT_EQ(dup.rc, 0);
    EXPECT_FALSE(dup.inserted);
    EXPECT_EQ(dup.primary.id, second.primary.id);
    EXPECT_EQ(dup.primary.objMetaOffset, loc2);

    // Both committed: the lower id answers, with its own stored record.
    ASSERT_EQ(Commit(*api, {{first.primary.id, loc1}}), 0);
    CPrimaryRecord asked = b;
    // The caller's own chunk and archive file are made to differ from the stored ones. The primary
    // must come back with the stored values (chunk 500, archive file 9), while the secondary
    // describes this use and keeps the caller's archive file 10.
    asked.chunkId = 999;
    asked.archiveFileId = 10;
    Asked const dup2 = AskOne(*api, asked);
    ASSERT_EQ(dup2.rc, 0);
    EXPECT_FALSE(dup2.inserted);
    EXPECT_EQ(dup2.primary.id, first.primary.id);
    EXPECT_EQ(dup2.primary.objMetaOffset, loc1);
    EXPECT_EQ(dup2.primary.chunkId, 500u);
    EXPECT_EQ(dup2.primary.volumeId, 21u);
    EXPECT_EQ(dup2.primary.mountPathId, 4u);
    EXPECT_EQ(dup2.primary.archiveFileId, 9u);
    EXPECT_EQ(dup2.secondary.primaryId, first.primary.id);
    EXPECT_EQ(dup2.secondary.objMetaOffset, loc1);
    EXPECT_EQ(dup2.secondary.archiveFileId, 10u);
    EXPECT_NE(dup2.secondary.id, dup.secondary.id);

    // The references are the durable secondaries: one made by each commit, one by each
    // duplicate answer.
    std::map<uint64_t, uint64_t> refs;
    for (auto const& p : Primaries()) refs[p.record.id] = p.refs;
    // Each of the two primaries has one reference from its commit and one from the duplicate
    // answer it gave, which makes 2 and 2, four secondaries in total. The three variants asked for
    // above stay pending and add nothing.
    EXPECT_EQ(refs[first.primary.id], 2u);
    EXPECT_EQ(refs[second.primary.id], 2u);
    EXPECT_EQ(Secondaries().size(), 4u);
    ExpectReferencesAddUp();
}

TEST_F(SidbEngineTest, TheAnswerIsToWhatWasSentAndLandsOnTheCallersThread) {
    auto api = Connected();
    ASSERT_EQ(Commit(*api, {{AskOne(*api, Block(1)).primary.id, 0x200000060ull}}), 0);

    CPrimaryRecord primary = Block(1);
    CSecondaryRecord secondary;
    secondary.archiveFileId = 9;
    CQueryAndInsertAsyncMsg msg;
    msg.pPrimary = &primary;
    msg.pSecondary = &secondary;
    zqcontrol::Knobs::Set(ctl::kKnobSidbHoldAnswers, 1);
    ASSERT_EQ(msg.Submit(api.get()), 0);
    // Changed after sending: the answer is still to block 1, and nothing is written into
    // the records until Receive.
    primary = Block(2);
    secondary.archiveFileId = 77;
    zqcontrol::Knobs::Erase(ctl::kKnobSidbHoldAnswers);
    // Leaves time for the answer to be ready while nobody collects it. The checks that follow then
    // show that a finished answer does not touch the caller's records until Receive.
    ZqTime::SleepMs(50000);
    EXPECT_EQ(0, std::memcmp(primary.signature, Block(2).signature, sizeof primary.signature));
    EXPECT_EQ(secondary.archiveFileId, 77u);
    ASSERT_EQ(msg.Receive(api.get(), 3600), 0);
    EXPECT_FALSE(msg.bInsertedNew);
    EXPECT_EQ(0, std::memcmp(primary.signature, Block(1).signature, sizeof primary.signature));
    EXPECT_EQ(primary.objMetaOffset, 0x200000060ull);
    // Receive restores the secondary as it was when sent, so the 77 written in between is gone.
    EXPECT_EQ(secondary.archiveFileId, 9u);
}

TEST_F(SidbEngineTest, CommitsAreAllOrNothingAndIdempotent) {
    auto api = Connected();
    std::vector<Asked> const asked = Ask(*api, {Block(1), Block(2), Block(3)});
    // a and b are committed first and c stays pending. The refused lists below put c beside a bad
    // entry, so a commit that stopped halfway would show up as a third primary or as no pending
    // row.
    uint64_t const a = asked[0].primary.id, b = asked[1].primary.id, c = asked[2].primary.id;
    uint64_t const la = 0x100000060ull, lb = 0x1000000c0ull, lc = 0x100000120ull;
    ASSERT_EQ(Commit(*api, {{a, la}, {b, lb}}), 0);
    // The snapshot every case is compared with. Neither a repeated list nor a refused one may
    // change a byte of a record or a count.
    auto const before = Primaries();
    ASSERT_EQ(before.size(), 2u);

    struct Case {
        char const* name;
        std::vector<SIDBCommitPrimaryData> list;
        int rc;
    } const cases[] = {
        {"the same list again", {{a, la}, {b, lb}}, 0},
        {"an empty list", {}, 0},
        {"an unknown id beside a pending one", {{c, lc}, {c + 1000, lc}}, SIDB_ERR_UNKNOWN_PRIMARY},
        {"another location beside a pending one", {{c, lc}, {a, lb}}, SIDB_ERR_LOCATION_CONFLICT},
        {"no location", {{c, 0}}, SIDB_ERR_LOCATION_CONFLICT},
        {"one id at two locations", {{c, lc}, {c, la}}, SIDB_ERR_LOCATION_CONFLICT},
    };
    for (Case const& k : cases) {
        EXPECT_EQ(Commit(*api, k.list), k.rc) << k.name;
        auto const after = Primaries();
        ASSERT_EQ(after.size(), before.size()) << k.name;
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(0, std::memcmp(&after[i].record, &before[i].record, sizeof(CPrimaryRecord))) << k.name;
            EXPECT_EQ(after[i].refs, before[i].refs) << k.name;
        }
        EXPECT_EQ(Secondaries().size(), 2u) << k.name;
        // The one pending row is c; if a refused call dropped it, the commit after the loop would
        // fail.
        EXPECT_EQ(ctl::PendingCount(kEngine), 1u) << k.name;
    }
    // What the refused calls named is still committable.
    ASSERT_EQ(Commit(*api, {{c, lc}}), 0);
    EXPECT_EQ(Primaries().size(), 3u);
    ExpectReferencesAddUp();

    // A planned failure of the commit changes nothing either, and every call is recorded.
    Asked const d = AskOne(*api, Block(4));
    // The count starts from this call and not from the start of the test: commits were made
    // before, yet the very next one is the one that fails.
    zqcontrol::Faults::FailNth(ctl::kOpSidbCommit, 1, FXErrorUtil::kFamilyMM, 53099);
    EXPECT_EQ(Commit(*api, {{d.primary.id, lc + 96}}), 53099);
    EXPECT_EQ(Primaries().size(), 3u);
    // The same commit, repeated after the planned failure, goes through because the row is still
    // pending.
    EXPECT_EQ(Commit(*api, {{d.primary.id, lc + 96}}), 0);
    auto const calls = zqcontrol::Recorder::Calls(ctl::kOpSidbCommit);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().detail, std::to_string(d.primary.id) + "@" + std::to_string(lc + 96) + " rc=0");
}

TEST_F(SidbEngineTest, PendingRowsLiveWithTheirJobsLastClient) {
    // Two clients share job 70 and a third has job 71. This separates what belongs to a client
    // from what belongs to its job.
    auto a = Connected(70);
    auto b = Connected(70);
    auto other = Connected(71);
    Asked const mine = AskOne(*a, Block(1));
    Asked const theirs = AskOne(*other, Block(2));
    // Another job's pending rows are not this job's to commit.
    EXPECT_EQ(Commit(*a, {{theirs.primary.id, 0x100000060ull}}), SIDB_ERR_UNKNOWN_PRIMARY);
    // The client that asked goes; its job's other client commits.
    a.reset();
    // Both rows are still there, block 1 of job 70 and block 2 of job 71: client b keeps job 70
    // alive after a has gone.
    EXPECT_EQ(ctl::PendingCount(kEngine), 2u);
    ASSERT_EQ(Commit(*b, {{mine.primary.id, 0x100000060ull}}), 0);

    // The job's last client goes with a row pending: the row goes too.
    Asked const left = AskOne(*b, Block(3));
    b.reset();
    // What remains is job 71's row, whose client is still connected. Block 3 left with the last
    // client of job 70, and the new client of that job below does not get it back.
    EXPECT_EQ(ctl::PendingCount(kEngine), 1u);
    auto again = Connected(70);
    EXPECT_EQ(Commit(*again, {{left.primary.id, 0x100000120ull}}), SIDB_ERR_UNKNOWN_PRIMARY);

    // Without a job a client's rows are its own.
    auto lone = Connected(0);
    auto lone2 = Connected(0);
    Asked const solo = AskOne(*lone, Block(4));
    EXPECT_EQ(Commit(*lone2, {{solo.primary.id, 0x100000180ull}}), SIDB_ERR_UNKNOWN_PRIMARY);
    EXPECT_EQ(Commit(*lone, {{solo.primary.id, 0x100000180ull}}), 0);
    // Block 1 and block 4 are the only ones whose commits were accepted.
    EXPECT_EQ(Primaries().size(), 2u);
    ExpectReferencesAddUp();
}

TEST_F(SidbEngineTest, HeldAnswersTimeOutAndPlannedFailuresReachTheCaller) {
    auto api = Connected();
    CPrimaryRecord p = Block(1);
    CSecondaryRecord s;
    CQueryAndInsertAsyncMsg msg;
    msg.pPrimary = &p;
    msg.pSecondary = &s;
    zqcontrol::Knobs::Set(ctl::kKnobSidbHoldAnswers, 1);
    ASSERT_EQ(msg.Submit(api.get()), 0);
    EXPECT_EQ(msg.Receive(api.get(), 600), SIDB_ERR_TIMEOUT);
    zqcontrol::Knobs::Erase(ctl::kKnobSidbHoldAnswers);
    // The timeout did not use up the request. The same message is received again without another
    // Submit and gets its answer.
    ASSERT_EQ(msg.Receive(api.get(), 3600), 0);
    EXPECT_TRUE(msg.bInsertedNew);

    // An answer delay of 600 s is past a 300 s wait and within an hour's.
    zqcontrol::Knobs::Set(ctl::kKnobSidbAnswerDelayMs, 600000);
    p = Block(2);
    // A message can be sent again once its answer has been collected; here it carries block 2.
    ASSERT_EQ(msg.Submit(api.get()), 0);
    EXPECT_EQ(msg.Receive(api.get(), 300), SIDB_ERR_TIMEOUT);
    EXPECT_EQ(msg.Receive(api.get(), 3600), 0);
    zqcontrol::Knobs::Erase(ctl::kKnobSidbAnswerDelayMs);

    zqcontrol::Faults::FailNth(ctl::kOpSidbSubmit, 2, FXErrorUtil::kFamilyMM, 53098);
    std::vector<Asked> const asked = Ask(*api, {Block(3), Block(4), Block(5)});
    EXPECT_EQ(asked[0].rc, 0);
    EXPECT_EQ(asked[1].rc, 53098);
    EXPECT_EQ(asked[2].rc, 0);

    // A statement of the engine failing fails its whole batch; nothing of it is kept.
    ASSERT_EQ(Commit(*api, {{asked[0].primary.id, 0x100000060ull}}), 0);
    // Blocks 1, 2 and 5 are pending at this point: block 3 has just been committed, and block 4
    // was refused when it was sent.
    size_t const pending = ctl::PendingCount(kEngine);
    zqcontrol::Faults::FailNth(ctl::kOpSidbEngineStep, 3, FXErrorUtil::kFamilyMM, 53097);
    // Ask holds the answers until both blocks are sent, so they fall into one batch. Block 3 is
    // committed and would have gained a reference as a duplicate, block 6 would have become a
    // pending row; the failed statement undoes both, and the secondaries stay at one.
    std::vector<Asked> const failed = Ask(*api, {Block(3), Block(6)});
    EXPECT_EQ(failed[0].rc, 53097);
    EXPECT_EQ(failed[1].rc, 53097);
    EXPECT_EQ(ctl::PendingCount(kEngine), pending);
    EXPECT_EQ(Secondaries().size(), 1u);
    // And a script still overrides the engine.
    zqcontrol::Script::Push(ctl::kOpSidbAnswer, "value=1 id=4242");
    // Block 3 is committed, so the engine itself would call it a duplicate. The scripted answer
    // wins, reports it as new under id 4242, and leaves nothing in the database.
    Asked const scripted = AskOne(*api, Block(3));
    EXPECT_TRUE(scripted.inserted);
    EXPECT_EQ(scripted.primary.id, 4242u);
    EXPECT_EQ(Secondaries().size(), 1u);
}

// Two clients of two jobs on one engine, in two threads, send overlapping blocks and commit
// what is new to them: every reference is counted once.
TEST_F(SidbEngineTest, TwoClientsInTwoThreadsLoseNoReference) {
    auto first = Connected(70);
    auto second = Connected(71);
    constexpr int kRounds = 8;
    auto work = [](CSIDBClientApi* api, int from, std::vector<uint64_t>* committed) {
        for (int r = 0; r < kRounds; ++r) {
            std::vector<CPrimaryRecord> blocks;
            // Each round starts three blocks further on, so half of it repeats the round before: a
            // start of 0 gives blocks 0 to 5, then 3 to 8. The second thread starts at 2 and meets
            // the first one's blocks as well.
            for (int i = 0; i < 6; ++i) blocks.push_back(Block(from + r * 3 + i));
            std::vector<SIDBCommitPrimaryData> list;
            // The answers are not held here. The knob that holds them is shared by the whole
            // process, so one thread clearing it would release the other's answers as well. An
            // early return leaves the totals short, and the checks after the join report that.
            for (Asked const& a : Ask(*api, blocks, false)) {
                if (a.rc != 0) return;
                if (a.inserted) list.push_back({a.primary.id, (uint64_t{1} << 32) | (a.primary.id & 0xffff)});
            }
            if (Commit(*api, list) != 0) return;
            for (auto const& e : list) committed->push_back(e.id);
        }
    };
    std::vector<uint64_t> c1, c2;
    std::thread t1(work, first.get(), 0, &c1);
    std::thread t2(work, second.get(), 2, &c2);
    t1.join();
    t2.join();
    size_t const made = c1.size() + c2.size();
    // Counted from the commits and not from the distinct blocks: both clients may be told that the
    // same block is new before either commits it, and then it is stored twice.
    EXPECT_EQ(Primaries().size(), made);
    // Each client sent 48 blocks: each made one secondary.
    EXPECT_EQ(Secondaries().size(), 2u * kRounds * 6);
    ExpectReferencesAddUp();
}

// Power loss after engine calls failing from the Nth on (a dying engine) or at the Nth alone
// (a transient fault), for every N (sampled under a sanitizer): each commit that returned 0 is
// there whole, nothing pending is visible, and every durable secondary is counted once.
TEST_F(SidbEngineTest, EveryCommitThatReturnedSurvivesAPowerLossWhateverFailed) {
    std::vector<std::string> const ops = {ctl::kOpSidbSubmit, ctl::kOpSidbCommit, ctl::kOpSidbEngineStep};
    // The work of one job: three rounds of blocks, some of them seen before, each round's
    // new blocks committed. The ids of each commit that returned 0 go to the pipe.
    auto job = [](int fd, bool crash) {
        // Runs in a child, where it reports through its return value and the pipe. If the planned
        // failure already hits the connect, it returns 1 with nothing in the pipe, and the parent
        // then expects an engine without primaries.
        auto api = std::make_unique<CSIDBClientApi>();
        api->SetJobId(70);
        if (api->ConnectByCopyId(11) != 0) return 1;
        // Without faults the first round is all new, the second finds 2 and 1 as duplicates and
        // stores 4, and the third finds 4 and stores 5 and 6: six primaries. After a failed commit
        // the later rounds ask for some of the same blocks again.
        int const rounds[3][3] = {{1, 2, 3}, {2, 4, 1}, {5, 4, 6}};
        for (auto const& round : rounds) {
            std::vector<CPrimaryRecord> blocks;
            for (int sig : round) blocks.push_back(Block(sig));
            std::vector<SIDBCommitPrimaryData> list;
            for (Asked const& a : Ask(*api, blocks))
                if (a.rc == 0 && a.inserted) list.push_back({a.primary.id, (uint64_t{2} << 32) | (a.primary.id & 0xfff)});
            // A failed commit sends nothing down the pipe, since the parent takes each id it reads
            // as one the engine has promised to keep.
            if (Commit(*api, list) != 0) continue;
            for (auto const& e : list)
                if (::write(fd, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) return 2;
        }
        // A crash ends it as a power cut would find it: nothing closed.
        if (crash) (void)api.release();
        return 0;
    };

    // Runs the job once in this process without faults, only to learn how many calls of the listed
    // kinds it makes. Clearing first starts the counts afresh. Nobody reads the pipe, which works
    // because the few entries fit into its buffer.
    auto runClean = [&] {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        zqcontrol::Faults::Clear();
        int const status = job(fds[1], false);
        ::close(fds[0]);
        ::close(fds[1]);
        return status;
    };
    ASSERT_EQ(sidbengine::DefineEngine(Config(kEngine, {11})), 0);
    ASSERT_EQ(runClean(), 0);
    uint64_t calls = 0;
    // The sum over all kinds is the upper end for n, so that the loop can put a failure at any
    // call of the job. The check on it guards against a loop that hardly tests anything.
    for (auto const& op : ops) calls += zqcontrol::Faults::CallCount(op);
    ASSERT_GT(calls, 20u);

    for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
        // The pointer difference is the position of the mode in the table, passed along as a
        // number.
        for (uint64_t n : zqtest::FaultLoopNths(calls, static_cast<size_t>(&mode - zqtest::kFaultModes))) {
            SCOPED_TRACE(std::string(mode.name) + ", n = " + std::to_string(n));
            // Each round starts in an empty home of its own, so primaries left by an earlier round
            // cannot be taken for this round's.
            std::filesystem::remove_all(Home() + "/round");
            std::filesystem::create_directories(Home() + "/round");
            ::setenv("ZQ_PLATFORM_HOME", (Home() + "/round").c_str(), 1);
            ASSERT_EQ(sidbengine::DefineEngine(Config(kEngine, {11})), 0);
            zqcontrol::fs::PowerLoss::Track(Home() + "/round");
            int fds[2];
            // Made before the child starts, so that both processes have it. The parent has to
            // close its writing end before it reads, or the read loop would never see the end of
            // the data. Reading begins only after the child has ended, so all the job writes must
            // fit into the pipe's buffer.
            ASSERT_EQ(::pipe(fds), 0);
            int const status = zqtest::InChild([&] {
                ::close(fds[0]);
                // Planned inside the child, so that the failures hit the job and not the parent's
                // own reading of the database afterwards.
                mode.plan(ops, n, FXErrorUtil::kFamilyMM, 53001, std::nullopt);
                return job(fds[1], true);
            });
            ::close(fds[1]);
            std::map<uint64_t, uint64_t> committed;
            SIDBCommitPrimaryData e;
            while (::read(fds[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e)) committed[e.id] = e.objMetaOffset;
            ::close(fds[0]);
            ASSERT_NE(status, 255);
            // The cut comes first and tracking stops after it; only then is the database read, so
            // the checks see what was left on disk.
            zqcontrol::fs::PowerLoss::Cut();
            zqcontrol::fs::PowerLoss::Stop();

            std::map<uint64_t, uint64_t> found;
            for (auto const& p : Primaries()) found[p.record.id] = p.record.objMetaOffset;
            // Compared as whole maps, which checks both directions: a returned commit that was
            // lost and a commit that reported failure but was kept are both errors.
            EXPECT_EQ(found, committed);
            ExpectReferencesAddUp();
            ::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1);
        }
    }
}

TEST_F(SidbEngineTest, PruningAnArchiveFileDropsItsReferencesAndListsTheBlocksLeftWithoutOne) {
    auto api = Connected();
    Asked const a = AskOne(*api, Block(1));
    Asked const b = AskOne(*api, Block(2, 700, 3));
    // An offset of 0 is fine as long as the upper half is set; it is the location 0 as a whole
    // that a commit refuses.
    uint64_t const locA = (uint64_t{3} << 32) | 0;
    uint64_t const locB = (uint64_t{4} << 32) | 4096;
    ASSERT_EQ(Commit(*api, {{a.primary.id, locA}, {b.primary.id, locB}}), 0);
    // Archive file 10 uses block 1 again.
    CPrimaryRecord again = Block(1);
    again.archiveFileId = 10;
    ASSERT_FALSE(AskOne(*api, again).inserted);

    // Starts at a value the call cannot return here, so that the 2 below must have been written by
    // it.
    size_t dropped = 99;
    ASSERT_EQ(ctl::DropArchiveFileReferences(kEngine, 9, &dropped), 0);
    // The two references made by the commits of blocks 1 and 2, both for archive file 9. The
    // duplicate of block 1 was asked for by archive file 10 and stays.
    EXPECT_EQ(dropped, 2u);
    for (auto const& s : Secondaries()) EXPECT_EQ(s.archiveFileId, 10u);
    ExpectReferencesAddUp();

    std::vector<ctl::UnreferencedPrimary> left;
    ASSERT_EQ(ctl::ListUnreferencedPrimaries(kEngine, left), 0);
    // Block 1 keeps one reference, from archive file 10, while block 2 has none left.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].record.id, b.primary.id);
    EXPECT_EQ(left[0].mountPathId, 4u);
    EXPECT_EQ(left[0].volumeId, 21u);
    EXPECT_EQ(left[0].chunkId, 500u);
    // The location comes back split into its halves: (4 << 32) | 4096 is file number 4 at offset
    // 4096.
    EXPECT_EQ(left[0].sfileNumber, 4u);
    EXPECT_EQ(left[0].sfileOffset, 4096u);
    EXPECT_EQ(left[0].size, 700u);
    EXPECT_EQ(left[0].tagHeaderCount, 3u);

    // A pruned block is on its way out: asked again it is stored anew; one still used
    // stays a duplicate.
    EXPECT_TRUE(AskOne(*api, Block(2, 700, 3)).inserted);
    EXPECT_FALSE(AskOne(*api, again).inserted);

    // Nothing of the archive file is left to drop; an unknown engine says so.
    ASSERT_EQ(ctl::DropArchiveFileReferences(kEngine, 9, &dropped), 0);
    // Dropping the same archive file twice is no error. The second call finds nothing and must set
    // the count back to 0 instead of leaving the 2 in it.
    EXPECT_EQ(dropped, 0u);
    EXPECT_NE(ctl::DropArchiveFileReferences(kEngine + 1, 9, &dropped), 0);
}

TEST_F(SidbEngineTest, AlternatesAreTheOtherStoredCopiesOfTheBlockThatAreStillUsed) {
    auto api = Connected();
    Asked const first = AskOne(*api, Block(1));
    ASSERT_EQ(Commit(*api, {{first.primary.id, (uint64_t{1} << 32) | 0}}), 0);
    ASSERT_FALSE(AskOne(*api, Block(1)).inserted);

    // Stored as new though known: two more copies, each at a location of its own.
    zqcontrol::Knobs::Set(ctl::kKnobSidbStoreAsNew, 1);
    CPrimaryRecord second = Block(1);
    // The second copy belongs to archive file 10 and the others to 9, so that its only reference
    // can be dropped later without touching theirs.
    second.archiveFileId = 10;
    Asked const two = AskOne(*api, second);
    Asked const three = AskOne(*api, Block(1));
    zqcontrol::Knobs::Erase(ctl::kKnobSidbStoreAsNew);
    ASSERT_TRUE(two.inserted);
    ASSERT_TRUE(three.inserted);
    Asked const other = AskOne(*api, Block(2));
    ASSERT_EQ(Commit(*api, {{two.primary.id, (uint64_t{2} << 32) | 96},
                            {three.primary.id, (uint64_t{3} << 32) | 192},
                            {other.primary.id, (uint64_t{4} << 32) | 0}}),
              0);

    // Filled beforehand so that a call that appended to the list, instead of replacing it, would
    // be noticed.
    std::vector<CPrimaryRecord> list(5);
    CPrimaryRecord p = first.primary;
    CSecondaryRecord s = first.secondary;
    ASSERT_EQ(api->QueryAlternatePrimaries(&p, &s, 0, &list), 0);
    // Three copies of block 1 are committed and the one asked about is left out, which leaves two,
    // in the order of their ids. Block 2 is not among them.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, two.primary.id);
    EXPECT_EQ(list[0].objMetaOffset, (uint64_t{2} << 32) | 96);
    EXPECT_EQ(list[0].archiveFileId, 10u);
    EXPECT_EQ(list[1].id, three.primary.id);

    p = two.primary;
    ASSERT_EQ(api->QueryAlternatePrimaries(&p, &s, 0, &list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, first.primary.id);
    EXPECT_EQ(list[1].id, three.primary.id);

    // A copy that lost its references is no alternate; a block stored once has none.
    ASSERT_EQ(ctl::DropArchiveFileReferences(kEngine, 10), 0);
    p = first.primary;
    ASSERT_EQ(api->QueryAlternatePrimaries(&p, &s, 0, &list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, three.primary.id);
    p = other.primary;
    ASSERT_EQ(api->QueryAlternatePrimaries(&p, &s, 0, &list), 0);
    EXPECT_TRUE(list.empty());

    auto const calls = zqcontrol::Recorder::Calls(ctl::kOpSidbQueryAlternatePrimaries);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].detail, std::to_string(first.primary.id) + " " + std::to_string(first.secondary.id) + " rc=0 n=2");
}

TEST_F(SidbEngineTest, ScriptedAlternatesAndFailuresStandInForTheEngine) {
    auto api = Connected();
    Asked const stored = AskOne(*api, Block(1));
    ASSERT_EQ(Commit(*api, {{stored.primary.id, (uint64_t{1} << 32) | 96}}), 0);
    CPrimaryRecord p = stored.primary;
    CSecondaryRecord s = stored.secondary;
    std::vector<CPrimaryRecord> list;

    CPrimaryRecord made = Block(5, 300, 1);
    made.id = 0x1234;
    made.mountPathId = 77;
    made.objMetaOffset = (uint64_t{9} << 32) | 480;
    // The entry names one alternate as a complete record and one by its id, which is looked up in
    // the engine. The scripted list is taken as it stands: it may even contain the primary that
    // was asked about, which the engine's own answer leaves out.
    zqcontrol::Script::Push(ctl::kOpSidbAlternates, ctl::AlternatesScriptEntry({made}) + " id=" +
                                                        std::to_string(stored.primary.id));
    ASSERT_EQ(api->QueryAlternatePrimaries(&p, &s, 0, &list), 0);
    ASSERT_EQ(list.size(), 2u);
    // The record must survive the way through the script text byte for byte.
    EXPECT_EQ(0, std::memcmp(&list[0], &made, sizeof made));
    EXPECT_EQ(list[1].id, stored.primary.id);
    EXPECT_EQ(list[1].objMetaOffset, (uint64_t{1} << 32) | 96);

    struct Case {
        std::string script;  // empty: a planned fault instead
        int rc;
    } const cases[] = {
        {"rc=53001", 53001},
        {"", 53090},
        {" ", 0},  // an empty list
        {"record=00ff", SIDB_ERR_ENGINE_FAILURE},
        {"id=999999", SIDB_ERR_ENGINE_FAILURE},
    };
    for (Case const& c : cases) {
        // Three old entries show that the list is emptied on a failure too, so a caller cannot go
        // on with the alternates of an earlier call.
        list.assign(3, made);
        if (c.script.empty())
            zqcontrol::Faults::FailNth(ctl::kOpSidbQueryAlternatePrimaries, 1, 0, c.rc);
        else
            zqcontrol::Script::Push(ctl::kOpSidbAlternates, c.script);
        EXPECT_EQ(api->QueryAlternatePrimaries(&p, &s, 0, &list), c.rc) << c.script;
        EXPECT_TRUE(list.empty()) << c.script;
    }

    // Without an engine the client lists none; unconnected it fails.
    std::filesystem::remove(sidbengine::ConfigPath());
    // The configuration is read when a client connects: with the file gone, this client has no
    // engine behind it, so it answers with success and an empty list.
    CSIDBClientApi bare;
    ASSERT_EQ(bare.ConnectByCopyId(11), 0);
    list.assign(1, made);
    EXPECT_EQ(bare.QueryAlternatePrimaries(&p, &s, 0, &list), 0);
    EXPECT_TRUE(list.empty());
    CSIDBClientApi unconnected;
    EXPECT_NE(unconnected.QueryAlternatePrimaries(&p, &s, 0, &list), 0);
}

}  // namespace

namespace {

// The mover's commit-and-update entry for a client block the engine answered as new.
SIDBCommitAndUpdateRecordsRequestParam ClientEntry(Asked const& a, uint64_t location) {
    // Built from the engine's answer, so it carries the id under which the row is pending. The
    // object number and the archive file offset differ from what was sent for the first block
    // (8192 instead of 4096), so the test can see that the entry, and not the earlier request, is
    // what gets stored.
    SIDBCommitAndUpdateRecordsRequestParam e;
    e.bUpdate = 1;
    e.Primary = a.primary;
    e.Primary.objMetaOffset = location;
    e.Primary.objectNumber = 7;
    e.Secondary = a.secondary;
    e.Secondary.archiveFileOffset = 8192;
    return e;
}

int CommitClient(CSIDBClientApi& api, std::vector<SIDBCommitAndUpdateRecordsRequestParam> const& list) {
    return api.CommitAndUpdateRecords(list.data(), static_cast<int>(list.size()));
}

void ExpectUnchanged(std::vector<ctl::PrimaryRow> const& before, size_t secondaries, char const* name) {
    // Compares row by row in the order they are read, byte for byte. The size check comes first
    // and leaves the helper on a mismatch, which keeps the index inside both lists.
    auto const after = Primaries();
    ASSERT_EQ(after.size(), before.size()) << name;
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(0, std::memcmp(&after[i].record, &before[i].record, sizeof(CPrimaryRecord))) << name;
        EXPECT_EQ(after[i].refs, before[i].refs) << name;
    }
    EXPECT_EQ(Secondaries().size(), secondaries) << name;
}

TEST_F(SidbEngineTest, CommitAndUpdateCommitsOnlyWhatTheEngineMadePendingAndChangesNothingOnARefusal) {
    auto api = Connected();
    std::vector<Asked> const asked = Ask(*api, {Block(1), Block(2), Block(3)});
    uint64_t const la = 0x100000060ull, lb = 0x1000000c0ull, lc = 0x100000120ull;
    // As in the plain commit test, a and b get committed and c stays pending, ready to stand
    // beside the bad entries.
    auto const a = ClientEntry(asked[0], la), b = ClientEntry(asked[1], lb), c = ClientEntry(asked[2], lc);
    ASSERT_EQ(CommitClient(*api, {a, b}), 0);
    auto const before = Primaries();
    ASSERT_EQ(before.size(), 2u);
    // The stored primary is the mover's record at its location, under the engine's id.
    EXPECT_EQ(before[0].record.id, asked[0].primary.id);
    EXPECT_EQ(before[0].record.objMetaOffset, la);
    EXPECT_EQ(before[0].record.objectNumber, 7u);
    EXPECT_EQ(before[0].refs, 1u);
    ASSERT_EQ(Secondaries().size(), 2u);
    EXPECT_EQ(Secondaries()[0].id, asked[0].secondary.id);
    EXPECT_EQ(Secondaries()[0].archiveFileOffset, 8192u);

    // Takes the entry by value and returns the changed copy, so that a, b and c can be used again
    // by the other cases.
    auto with = [](SIDBCommitAndUpdateRecordsRequestParam e, auto change) {
        change(e);
        return e;
    };
    auto const otherSignature = [](auto& e) { std::memcpy(e.Primary.signature, Block(9).signature, 64); };
    auto const otherSize = [](auto& e) { e.Primary.size += 1; };
    auto const unknownId = [](auto& e) { e.Primary.id += 1000; };
    // The location is what tells a stored block from one without a place, so 0 is refused as a
    // conflict and not as an unknown id.
    auto const nowhere = [](auto& e) { e.Primary.objMetaOffset = 0; };
    auto const elsewhere = [&](auto& e) { e.Primary.objMetaOffset = la + 96; };
    struct Case {
        char const* name;
        std::vector<SIDBCommitAndUpdateRecordsRequestParam> list;
        int rc;
    } const cases[] = {
        {"the same list again", {a, b}, 0},
        {"an empty list", {}, 0},
        {"an unknown id beside a pending one", {c, with(c, unknownId)}, SIDB_ERR_UNKNOWN_PRIMARY},
        {"a pending id with another signature", {with(c, otherSignature)}, SIDB_ERR_UNKNOWN_PRIMARY},
        {"a pending id with another size", {with(c, otherSize)}, SIDB_ERR_UNKNOWN_PRIMARY},
        {"a committed id with another signature", {c, with(a, otherSignature)}, SIDB_ERR_UNKNOWN_PRIMARY},
        {"a committed id at another location", {c, with(a, elsewhere)}, SIDB_ERR_LOCATION_CONFLICT},
        {"no location", {with(c, nowhere)}, SIDB_ERR_LOCATION_CONFLICT},
        {"one id at two locations", {c, with(c, elsewhere)}, SIDB_ERR_LOCATION_CONFLICT},
    };
    for (Case const& k : cases) {
        EXPECT_EQ(CommitClient(*api, k.list), k.rc) << k.name;
        ExpectUnchanged(before, 2, k.name);
        EXPECT_EQ(ctl::PendingCount(kEngine), 1u) << k.name;
    }

    // Another job's pending row is not this job's to commit.
    auto other = Connected(71);
    EXPECT_EQ(CommitClient(*other, {c}), SIDB_ERR_UNKNOWN_PRIMARY);
    ExpectUnchanged(before, 2, "another job");

    // A planned failure changes nothing; what the refused calls named is still committable.
    zqcontrol::Faults::FailNth(ctl::kOpSidbCommitAndUpdateRecords, 1, FXErrorUtil::kFamilyMM, 53099);
    EXPECT_EQ(CommitClient(*api, {c}), 53099);
    ExpectUnchanged(before, 2, "a planned failure");
    // Lets the first three statements of the commit run and fails the fourth, so the work already
    // done has to be rolled back.
    zqcontrol::Faults::FailNth(ctl::kOpSidbEngineStep, 4, FXErrorUtil::kFamilyMM, 53001);
    EXPECT_EQ(CommitClient(*api, {c}), 53001);
    ExpectUnchanged(before, 2, "a failed statement");
    // The same entry goes through at last, which shows that none of the refusals and failures
    // above used up the pending row.
    ASSERT_EQ(CommitClient(*api, {c}), 0);
    EXPECT_EQ(Primaries().size(), 3u);
    EXPECT_EQ(ctl::PendingCount(kEngine), 0u);
    ExpectReferencesAddUp();
    auto const calls = zqcontrol::Recorder::Calls(ctl::kOpSidbCommitAndUpdateRecords);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().detail, std::to_string(c.Primary.id) + "@" + std::to_string(lc) + " rc=0");
}

TEST_F(SidbEngineTest, AKnownBlockQueryAddsADurableReferenceToTheCommittedPrimaryOnly) {
    auto api = Connected();
    // Block 1 gets committed and block 2 stays pending. The call tested here knows only committed
    // blocks: it reports the others as unknown and does not store them as new.
    std::vector<Asked> const asked = Ask(*api, {Block(1), Block(2)});
    ASSERT_EQ(Commit(*api, {{asked[0].primary.id, 0x100000060ull}}), 0);

    struct Case {
        char const* name;
        CPrimaryRecord block;
        int mode;
        int rc;
    } const cases[] = {
        {"a committed block", Block(1), 2, 0},
        {"a block only pending", Block(2), 2, SIDB_ERR_SIGNATURE_UNKNOWN},
        {"a block never seen", Block(3), 2, SIDB_ERR_SIGNATURE_UNKNOWN},
        {"a committed signature of another size", Block(1, 999), 2, SIDB_ERR_SIGNATURE_UNKNOWN},
        {"another mode", Block(1), 1, -1},
    };
    for (Case const& k : cases) {
        // Read again for each case, because the successful one adds a reference that the cases
        // after it must start from.
        auto const before = Primaries();
        size_t const secondaries = Secondaries().size();
        CPrimaryRecord p = k.block;
        CSecondaryRecord s;
        s.archiveFileId = 12;
        s.archiveFileOffset = 777;
        // An odd starting value shows that the flag is set to 0 in every case, the refused ones
        // included.
        int inserted = 5;
        EXPECT_EQ(api->QueryAndInsert(&p, &s, k.mode, &inserted, nullptr), k.rc) << k.name;
        EXPECT_EQ(inserted, 0) << k.name;
        if (k.rc) {
            ExpectUnchanged(before, secondaries, k.name);
            continue;
        }
        EXPECT_EQ(0, std::memcmp(&p, &before[0].record, sizeof p)) << k.name;
        auto const all = Secondaries();
        ASSERT_EQ(all.size(), secondaries + 1) << k.name;
        // The secondary handed back must be the stored row itself, id included, and not merely a
        // similar one.
        EXPECT_EQ(0, std::memcmp(&all.back(), &s, sizeof s)) << k.name;
        EXPECT_EQ(s.primaryId, p.id) << k.name;
        EXPECT_EQ(s.objMetaOffset, 0x100000060ull) << k.name;
        EXPECT_EQ(s.archiveFileId, 12u) << k.name;
        EXPECT_EQ(Primaries()[0].refs, before[0].refs + 1) << k.name;
    }
    CPrimaryRecord p = Block(1);
    CSecondaryRecord s;
    zqcontrol::Faults::FailNth(ctl::kOpSidbQueryAndInsert, 1, FXErrorUtil::kFamilyMM, 53099);
    // The flag is optional; a null pointer is accepted for it.
    EXPECT_EQ(api->QueryAndInsert(&p, &s, 2, nullptr, nullptr), 53099);
    zqcontrol::Faults::FailNth(ctl::kOpSidbEngineStep, 3, FXErrorUtil::kFamilyMM, 53001);
    EXPECT_EQ(api->QueryAndInsert(&p, &s, 2, nullptr, nullptr), 53001);
    // One reference from the commit and one from the first case. Neither the planned failure nor
    // the failed statement added a third.
    EXPECT_EQ(Primaries()[0].refs, 2u);
    ExpectReferencesAddUp();
}

TEST_F(SidbEngineTest, AddReferencesAnswerInSubmissionOrderAndOnlyForACommittedPrimary) {
    auto api = Connected();
    std::vector<Asked> const asked = Ask(*api, {Block(1), Block(2)});
    uint64_t const la = 0x100000060ull;
    ASSERT_EQ(Commit(*api, {{asked[0].primary.id, la}}), 0);
    CPrimaryRecord const committed = Primaries()[0].record;

    // The link's primary as the client sent it: the id and the block, not its location.
    auto link = [](Asked const& a) {
        CPrimaryRecord p = a.primary;
        p.objMetaOffset = 0;
        return p;
    };
    CPrimaryRecord otherSignature = link(asked[0]);
    // One changed bit is enough: the id alone must not be trusted to name the block.
    otherSignature.signature[0] ^= 1;
    CPrimaryRecord unknownId = link(asked[0]);
    unknownId.id += 1000;
    struct Case {
        char const* name;
        CPrimaryRecord primary;
        int rc;
    } const cases[] = {
        {"a committed primary", link(asked[0]), 0},
        {"a primary only pending", link(asked[1]), SIDB_ERR_UNKNOWN_PRIMARY},
        {"an unknown id", unknownId, SIDB_ERR_UNKNOWN_PRIMARY},
        {"a committed id with another signature", otherSignature, SIDB_ERR_UNKNOWN_PRIMARY},
        {"the committed primary again", link(asked[0]), 0},
    };
    std::vector<uint64_t> ids;
    // Keeps the requests from reaching the engine, so that all five can be handed over before the
    // first is carried out.
    zqcontrol::Knobs::Set(ctl::kKnobSidbAddRefWindowFull, 1);
    for (Case const& k : cases) {
        CSecondaryRecord s;
        s.archiveFileId = 12;
        s.archiveFileOffset = 4096;
        uint64_t id = 0;
        // The submission succeeds even for the bad links. Whether a primary is acceptable is known
        // only when the answer is collected under the id returned here.
        ASSERT_EQ(api->AddReference(&k.primary, &s, id), 0) << k.name;
        ids.push_back(id);
    }
    // The window stays full: nothing is in yet, and nothing is written.
    CPrimaryRecord p;
    CSecondaryRecord s;
    EXPECT_EQ(api->GetAddReferenceResp(0, ids[0], &p, &s), SIDB_ERR_TIMEOUT);
    EXPECT_EQ(api->GetAddReferenceResp(1, ids.back(), &p, &s), SIDB_ERR_TIMEOUT);
    // The one secondary is the one made by the commit of block 1.
    EXPECT_EQ(Secondaries().size(), 1u);
    zqcontrol::Knobs::Erase(ctl::kKnobSidbAddRefWindowFull);

    // Collected newest first, yet made in submission order.
    std::vector<int> rcs(ids.size());
    std::vector<CPrimaryRecord> primaries(ids.size());
    std::vector<CSecondaryRecord> secondaries(ids.size());
    // Counts down from the last index to 0; the comparison comes before the decrement, so the
    // unsigned index does not wrap inside the loop. A timeout above did not use up the ids, so
    // they can still be collected.
    for (size_t i = ids.size(); i-- > 0;) rcs[i] = api->GetAddReferenceResp(3600, ids[i], &primaries[i], &secondaries[i]);
    std::string order;
    for (auto const& call : zqcontrol::Recorder::Calls(ctl::kOpSidbAnswered)) order += call.detail + ";";
    std::string expected;
    for (size_t i = 0; i < ids.size(); ++i)
        expected += std::to_string(ids[i]) + " rc=" + std::to_string(cases[i].rc) + ";";
    // Searches for all five answers as one unbroken run, so another order or a foreign answer in
    // between would fail the test.
    EXPECT_NE(order.find(expected), std::string::npos) << order;

    auto const all = Secondaries();
    // One from the commit and two from the accepted links; the three refused links leave no row.
    ASSERT_EQ(all.size(), 3u);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(rcs[i], cases[i].rc) << cases[i].name;
        if (rcs[i]) continue;
        EXPECT_EQ(0, std::memcmp(&primaries[i], &committed, sizeof committed)) << cases[i].name;
        EXPECT_EQ(secondaries[i].primaryId, committed.id) << cases[i].name;
        EXPECT_EQ(secondaries[i].objMetaOffset, la) << cases[i].name;
        EXPECT_EQ(secondaries[i].archiveFileId, 12u) << cases[i].name;
        EXPECT_EQ(secondaries[i].archiveFileOffset, 4096u) << cases[i].name;
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](CSecondaryRecord const& r) {
            return std::memcmp(&r, &secondaries[i], sizeof r) == 0;
        })) << cases[i].name;
    }
    EXPECT_EQ(Primaries()[0].refs, 3u);
    ExpectReferencesAddUp();

    // Planned failures: a refused submission sends nothing; a refused collection leaves the
    // answer to collect.
    CPrimaryRecord const l = link(asked[0]);
    uint64_t id = 0;
    zqcontrol::Faults::FailNth(ctl::kOpSidbAddReference, 1, FXErrorUtil::kFamilyMM, 53099);
    EXPECT_EQ(api->AddReference(&l, &s, id), 53099);
    ASSERT_EQ(api->AddReference(&l, &s, id), 0);
    zqcontrol::Faults::FailNth(ctl::kOpSidbGetAddReferenceResp, 1, FXErrorUtil::kFamilyMM, 53098);
    EXPECT_EQ(api->GetAddReferenceResp(3600, id, &p, &s), 53098);
    EXPECT_EQ(api->GetAddReferenceResp(3600, id, &p, &s), 0);
    // Only one of the calls since the last count added a reference: the refused submission sent
    // nothing, and collecting twice after the planned failure did not add it twice.
    EXPECT_EQ(Primaries()[0].refs, 4u);
    ExpectReferencesAddUp();
}

TEST_F(SidbEngineTest, ALinkCheckSaysWhetherACommittedPrimaryHoldsTheBlockAndGivesItsRecord) {
    auto api = Connected();
    std::vector<Asked> const asked = Ask(*api, {Block(1), Block(2)});
    ASSERT_EQ(Commit(*api, {{asked[0].primary.id, 0x100000060ull}}), 0);
    CPrimaryRecord const committed = Primaries()[0].record;

    // Another store's record of the same block: another id and location.
    CPrimaryRecord elsewhere = Block(1);
    // An id and location this engine never gave out. The check has to find the block by its
    // signature and size, not by the id it arrives with.
    elsewhere.id = 0x5000000000000009ull;
    elsewhere.objMetaOffset = 0x300000060ull;
    struct Case {
        char const* name;
        CPrimaryRecord primary;
        uint32_t exists;
    } const cases[] = {
        {"a committed block, as another store knows it", elsewhere, 1},
        {"a block only pending", Block(2), 0},
        {"a block never seen", Block(3), 0},
        {"a committed signature of another size", Block(1, 999), 0},
    };
    for (Case const& k : cases) {
        CQueryAsyncMsg m;
        m.Primary = k.primary;
        ASSERT_EQ(m.Submit(api.get()), 0) << k.name;
        ASSERT_EQ(m.Receive(api.get(), 3600), 0) << k.name;
        EXPECT_EQ(m.uExists, k.exists) << k.name;
        EXPECT_EQ(m.nErrorCode, 0) << k.name;
        // For a known block the message's record is replaced with the stored one, id and location
        // included. For an unknown block it must stay exactly as it was sent.
        CPrimaryRecord const& want = k.exists ? committed : k.primary;
        EXPECT_EQ(0, std::memcmp(&m.Primary, &want, sizeof want)) << k.name;
    }
    CQueryAsyncMsg m;
    m.Primary = elsewhere;
    zqcontrol::Faults::FailNth(ctl::kOpSidbLinkCheck, 1, FXErrorUtil::kFamilyMM, 53099);
    // The submission still succeeds; the planned failure comes out of Receive, and the block then
    // counts as not found.
    ASSERT_EQ(m.Submit(api.get()), 0);
    EXPECT_EQ(m.Receive(api.get(), 3600), 53099);
    EXPECT_EQ(m.uExists, 0u);
}

TEST_F(SidbEngineTest, ClientBlocksAndReferencesThatReturnedSurviveAPowerLossWhateverFailed) {
    std::vector<std::string> const ops = {ctl::kOpSidbSubmit, ctl::kOpSidbCommitAndUpdateRecords,
                                          ctl::kOpSidbAddReference, ctl::kOpSidbEngineStep};
    // What a returned call made durable, sent down the pipe: kind 0 a committed primary
    // (id, location), kind 1 a reference (secondary id, primary id).
    struct Made {
        uint64_t kind, id, other;
    };
    auto job = [](int fd, bool crash) {
        auto api = std::make_unique<CSIDBClientApi>();
        api->SetJobId(70);
        if (api->ConnectByCopyId(11) != 0) return 1;
        auto put = [&](Made m) { return ::write(fd, &m, sizeof m) == static_cast<ssize_t>(sizeof m); };
        // Without faults the first round commits three blocks and the second one more, as 2 and 1
        // are already known.
        int const rounds[2][3] = {{1, 2, 3}, {2, 4, 1}};
        std::vector<CPrimaryRecord> committed;
        for (auto const& round : rounds) {
            std::vector<CPrimaryRecord> blocks;
            for (int sig : round) blocks.push_back(Block(sig));
            std::vector<SIDBCommitAndUpdateRecordsRequestParam> list;
            for (Asked const& a : Ask(*api, blocks))
                if (a.rc == 0 && a.inserted) list.push_back(ClientEntry(a, (uint64_t{2} << 32) | (a.primary.id & 0xfff)));
            if (CommitClient(*api, list) != 0) continue;
            for (auto const& e : list) {
                if (!put({0, e.Primary.id, e.Primary.objMetaOffset})) return 2;
                committed.push_back(e.Primary);
            }
            std::vector<uint64_t> ids;
            // The list grows over the rounds, so a run without faults adds 3 references after the
            // first round and 4 after the second. A submission that fails is left out and not
            // tried again.
            for (CPrimaryRecord const& p : committed) {
                CSecondaryRecord s;
                s.archiveFileId = 12;
                uint64_t id = 0;
                if (api->AddReference(&p, &s, id) == 0) ids.push_back(id);
            }
            for (uint64_t id : ids) {
                CPrimaryRecord p;
                CSecondaryRecord s;
                // Reported only once the answer has been collected with success; until then the
                // client has no promise that the reference exists.
                if (api->GetAddReferenceResp(3600, id, &p, &s) == 0 && !put({1, s.id, s.primaryId})) return 2;
            }
        }
        if (crash) (void)api.release();
        return 0;
    };

    ASSERT_EQ(sidbengine::DefineEngine(Config(kEngine, {11})), 0);
    {
        // One run without faults in this process, again only to count the calls. The pipe is
        // closed unread.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        zqcontrol::Faults::Clear();
        ASSERT_EQ(job(fds[1], false), 0);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    uint64_t calls = 0;
    for (auto const& op : ops) calls += zqcontrol::Faults::CallCount(op);
    ASSERT_GT(calls, 20u);

    for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
        for (uint64_t n : zqtest::FaultLoopNths(calls, static_cast<size_t>(&mode - zqtest::kFaultModes))) {
            SCOPED_TRACE(std::string(mode.name) + ", n = " + std::to_string(n));
            std::filesystem::remove_all(Home() + "/round");
            std::filesystem::create_directories(Home() + "/round");
            ::setenv("ZQ_PLATFORM_HOME", (Home() + "/round").c_str(), 1);
            ASSERT_EQ(sidbengine::DefineEngine(Config(kEngine, {11})), 0);
            zqcontrol::fs::PowerLoss::Track(Home() + "/round");
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            int const status = zqtest::InChild([&] {
                ::close(fds[0]);
                mode.plan(ops, n, FXErrorUtil::kFamilyMM, 53001, std::nullopt);
                return job(fds[1], true);
            });
            ::close(fds[1]);
            std::map<uint64_t, uint64_t> primaries, references;
            Made m;
            while (::read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m))
                (m.kind == 0 ? primaries : references)[m.id] = m.other;
            ::close(fds[0]);
            ASSERT_NE(status, 255);
            zqcontrol::fs::PowerLoss::Cut();
            zqcontrol::fs::PowerLoss::Stop();

            std::map<uint64_t, uint64_t> found;
            for (auto const& p : Primaries()) found[p.record.id] = p.record.objMetaOffset;
            // Primaries must match exactly, as every commit is reported whole or not at all.
            EXPECT_EQ(found, primaries);
            std::map<uint64_t, uint64_t> uses;
            for (auto const& s : Secondaries()) uses[s.id] = s.primaryId;
            // References are checked in one direction only. The database also holds secondaries
            // from commits and duplicate answers, which the job does not report, and a reference
            // may have been made although its collection failed.
            for (auto const& [sid, pid] : references) {
                ASSERT_EQ(uses.count(sid), 1u) << "reference " << sid << " was lost";
                EXPECT_EQ(uses[sid], pid);
            }
            ExpectReferencesAddUp();
            ::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1);
        }
    }
}

// A reference sent for a primary a read reported bad, or for one in a chunk reported bad, is
// refused and adds nothing; one for a sound primary beside them is taken.
TEST_F(SidbEngineTest, AReferenceToAPrimaryReportedBadIsRefusedAndAddsNothing) {
    auto api = Connected();
    CPrimaryRecord inOtherChunk = Block(3);
    // The other blocks lie in chunk 500, the default, so marking chunk 501 as bad must touch this
    // block alone.
    inOtherChunk.chunkId = 501;
    std::vector<Asked> const asked = Ask(*api, {Block(1), Block(2), inOtherChunk});
    ASSERT_EQ(Commit(*api, {{asked[0].primary.id, 0x100000060ull},
                            {asked[1].primary.id, 0x100001060ull},
                            {asked[2].primary.id, 0x100000060ull}}),
              0);
    // The first list names chunks and the second primaries; each call here uses one of them, to
    // test the two ways separately.
    ASSERT_EQ(api->MarkBad({}, {asked[0].primary.id}), 0);
    ASSERT_EQ(api->MarkBad({inOtherChunk.chunkId}, {}), 0);
    auto link = [](Asked const& a) {
        CPrimaryRecord p = a.primary;
        // The location is cleared, as a client that knows only the id and the block would send it.
        p.objMetaOffset = 0;
        return p;
    };
    struct Case {
        char const* name;
        CPrimaryRecord primary;
        int rc;
    } const cases[] = {
        {"a primary reported bad", link(asked[0]), SIDB_ERR_UNKNOWN_PRIMARY},
        {"a sound primary in the same chunk", link(asked[1]), 0},
        {"a primary in a chunk reported bad", link(asked[2]), SIDB_ERR_UNKNOWN_PRIMARY},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.name);
        // Taken anew for each case, since the accepted link raises the count of its primary.
        std::map<uint64_t, uint64_t> refsBefore;
        for (auto const& p : Primaries()) refsBefore[p.record.id] = p.refs;
        size_t const secondariesBefore = Secondaries().size();
        CSecondaryRecord s;
        s.archiveFileId = 12;
        s.archiveFileOffset = 4096;
        uint64_t id = 0;
        // Bad or not, the link is accepted for sending; the refusal comes with the answer.
        ASSERT_EQ(api->AddReference(&k.primary, &s, id), 0);
        CPrimaryRecord p;
        EXPECT_EQ(api->GetAddReferenceResp(3600, id, &p, &s), k.rc);
        EXPECT_EQ(Secondaries().size(), secondariesBefore + (k.rc == 0 ? 1 : 0));
        // Looks at every primary and not only the one linked to, so a reference counted on the
        // wrong primary would be noticed. The accepted link moves the count of the second block
        // from 1 to 2, and the other counts stay as they are.
        for (auto const& row : Primaries())
            EXPECT_EQ(row.refs, refsBefore[row.record.id] + (k.rc == 0 && row.record.id == k.primary.id ? 1 : 0))
                << "primary " << row.record.id;
    }
    // The primaries marked as bad keep the references they already had, so the totals must still
    // agree.
    ExpectReferencesAddUp();
}

}  // namespace
