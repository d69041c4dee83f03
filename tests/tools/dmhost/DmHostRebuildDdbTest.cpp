// dmhost rebuild-ddb: the links of a dedup volume's committed chunks rebuild an engine equal to the live one, a differing live engine is named, a failed backup's references are told apart from damage, and a link that no longer leads to its block is named.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/control/FsControl.h"
#include "platform/base/ZqSqlite.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::LinkTags;
using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;

using hostkit::Noise;

struct Row {
    uint64_t location = 0;
    uint64_t refs = 0;
    bool operator==(Row const&) const = default;
};

std::map<uint64_t, Row> Rows(std::vector<zqcontrol::sidb::PrimaryRow> const& rows) {
    std::map<uint64_t, Row> out;
    for (auto const& r : rows) out[r.record.id] = {r.record.objMetaOffset, r.refs};
    return out;
}

class DmHostRebuildDdbTest : public ZqTestEnv {
protected:
    void TearDown() override {
        zqcontrol::Knobs::Clear();
        ZqTestEnv::TearDown();
    }

    fs::path Dir(char const* name) const { return fs::path(Home()) / name; }

    int Backup(int chunkMB) {
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.dedup = true;
        o.chunkMB = chunkMB;
        o.sources = {Dir("data").string()};
        dmhost::StreamSummary s;
        m_error = {};
        return dmhost::Backup(o, s, m_error) == 0 ? s.afId : -1;
    }

    uint32_t EngineId() {
        auto const v = ZQMMGroups::Volume(ZQMMGroups::ActiveVolume(dmhost::kMediaGroup));
        EXPECT_TRUE(v);
        sidbengine::EngineConfig engine;
        EXPECT_EQ(sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(v ? v->volumeId : 0), engine), 0);
        return engine.engineId;
    }

    std::map<uint64_t, Row> Live(uint32_t engineId) {
        std::vector<zqcontrol::sidb::PrimaryRow> rows;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(engineId, rows), 0);
        return Rows(rows);
    }
    std::map<uint64_t, Row> Rebuilt(uint32_t engineId) {
        std::vector<zqcontrol::sidb::PrimaryRow> rows;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(sidbengine::RebuiltEnginePath(engineId), engineId, rows), 0);
        return Rows(rows);
    }

    dmhost::HostError m_error;
};

TEST_F(DmHostRebuildDdbTest, TwoBackupsRebuildTheLiveEngineAndADifferenceIsNamed) {
    WriteFile(Dir("data") / "a", Noise(3000000, 1));
    WriteFile(Dir("data") / "b", Noise(200000, 2));
    ASSERT_GT(Backup(0), 0) << m_error.text;
    // Part of it new, the rest references into the first backup, over chunks of 1 MiB.
    WriteFile(Dir("data") / "c", Noise(2500000, 3));
    int const second = Backup(1);
    ASSERT_GT(second, 0) << m_error.text;
    uint32_t const engine = EngineId();

    dmhost::RebuildSummary summary;
    ASSERT_EQ(dmhost::RebuildDdb(Dir("volume").string(), summary, m_error), 0) << m_error.text;
    EXPECT_EQ(summary.difference, "");
    EXPECT_GE(summary.chunks, 2u);
    std::map<uint64_t, Row> const live = Live(engine);
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(Rebuilt(engine), live);
    uint64_t refs = 0;
    for (auto const& [id, r] : live) refs += r.refs;
    EXPECT_GT(refs, live.size()) << "no block referenced twice";
    EXPECT_EQ(summary.links, refs);
    EXPECT_EQ(summary.primaries, live.size());

    auto [status, out] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: equal to the live engine"), std::string::npos) << out;

    // The second backup pruned from the live engine: the first primary it referenced differs.
    ASSERT_EQ(zqcontrol::sidb::DropArchiveFileReferences(engine, static_cast<uint32_t>(second)), 0);
    std::map<uint64_t, Row> const pruned = Live(engine);
    uint64_t firstChanged = 0;
    for (auto const& [id, r] : pruned)
        if (r.refs != live.at(id).refs) {
            firstChanged = id;
            break;
        }
    ASSERT_NE(firstChanged, 0u);
    std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 1) << out;
    std::string const named = "rebuild-ddb: differs from the live engine: primary " + std::to_string(firstChanged) +
                              ": " + std::to_string(pruned.at(firstChanged).refs) + " references in the live engine, " +
                              std::to_string(live.at(firstChanged).refs) + " in the rebuilt one";
    EXPECT_NE(out.find(named), std::string::npos) << out;
}

TEST_F(DmHostRebuildDdbTest, AfterAFailedBackupNoRebuiltCountExceedsTheLiveOne) {
    WriteFile(Dir("data") / "a", Noise(3000000, 1));
    ASSERT_GT(Backup(0), 0) << m_error.text;
    // The second backup references the first and stores new blocks, over chunks of 1 MiB,
    // until the disk fills: its last chunk stays uncommitted, with links to blocks of its own.
    WriteFile(Dir("data") / "b", Noise(4000000, 4));
    zqcontrol::Knobs::Set(zqcontrol::fs::kDiskFullAfterBytes, 4000000);
    EXPECT_LT(Backup(1), 0);
    zqcontrol::Knobs::Erase(zqcontrol::fs::kDiskFullAfterBytes);
    EXPECT_NE(m_error.text.find("is marked failed"), std::string::npos) << m_error.text;
    uint32_t const engine = EngineId();
    // The failed backup left links on disk in a chunk the archive manager does not hold.
    std::vector<hostkit::CommittedChunk> committed;
    ASSERT_FALSE(hostkit::CommittedChunks(dmhost::kCopy, committed).IsError());
    uintmax_t uncommittedMetadata = 0;
    for (auto const& e : fs::recursive_directory_iterator(Dir("volume"))) {
        std::string const name = e.path().filename().string();
        if (name.rfind("CHUNK_META_DATA_", 0) != 0 || e.path().extension() == ".idx") continue;
        std::string const chunkDir = e.path().parent_path().string();
        bool known = false;
        for (auto const& c : committed) known = known || c.path == chunkDir;
        if (!known) uncommittedMetadata += e.file_size();
    }
    EXPECT_GT(uncommittedMetadata, uintmax_t{65536 + 304});

    dmhost::RebuildSummary summary;
    ASSERT_EQ(dmhost::RebuildDdb(Dir("volume").string(), summary, m_error), 0) << m_error.text;
    std::map<uint64_t, Row> const live = Live(engine);
    std::map<uint64_t, Row> const rebuilt = Rebuilt(engine);
    ASSERT_FALSE(rebuilt.empty());
    uint64_t more = 0;
    for (auto const& [id, r] : live) more += r.refs - (rebuilt.count(id) ? rebuilt.at(id).refs : 0);
    for (auto const& [id, r] : rebuilt) {
        SCOPED_TRACE("primary " + std::to_string(id));
        auto const it = live.find(id);
        ASSERT_NE(it, live.end()) << "rebuilt from a link the live engine never committed";
        EXPECT_EQ(r.location, it->second.location);
        EXPECT_LE(r.refs, it->second.refs);
    }
    // The failed backup's references stay in the live engine: they are told apart from damage.
    ASSERT_GT(more, 0u);
    EXPECT_EQ(summary.difference, "");
    EXPECT_TRUE(summary.damagedLinks.empty());
    EXPECT_EQ(summary.unfinishedReferences, more);
    auto const [status, out] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: " + std::to_string(more) + " references to " +
                       std::to_string(summary.unfinishedPrimaries) +
                       " primaries in the live engine are on no committed chunk: left by jobs that never finished\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("rebuild-ddb: equal to the live engine but for those references\n"), std::string::npos) << out;
}

// A reference's link damaged in its metadata file, its tag CRC made good again: the rebuilt
// primary comes from the block's first link and matches the live one, so only the link's
// way to its block shows the damage. Rebuild names the link, holds its primary as damaged in
// the live engine, and fails; with the live engine lost, the rebuilt one is put in its place
// holding the primary as damaged, so that the store takes backups again.
TEST_F(DmHostRebuildDdbTest, ALinkThatNoLongerLeadsToItsBlockIsNamedAndHeldAsDamaged) {
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    ASSERT_GT(Backup(0), 0) << m_error.text;
    int const second = Backup(0);
    ASSERT_GT(second, 0) << m_error.text;
    uint32_t const engine = EngineId();
    std::vector<hostkit::CommittedChunk> committed;
    ASSERT_FALSE(hostkit::CommittedChunks(dmhost::kCopy, committed).IsError());
    ASSERT_EQ(committed.size(), 2u);
    fs::path const metadata = fs::path(committed[1].path) / sifs::GetChunkMetadataName(committed[1].args.llChunkId);
    std::string const intact = zqtest::FileText(metadata);
    std::vector<size_t> const links = LinkTags(intact);
    ASSERT_GE(links.size(), 2u);

    struct Case {
        char const* what;
        bool signature;
        bool chunk;
        char const* says;
    } const cases[] = {
        {"signature and chunk id", true, true, " leads to no stored block: "},
        {"signature", true, false, " carries another signature than the block it leads to"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = intact;
        SILinkHdrWithTagHdr link;
        std::memcpy(static_cast<void*>(&link), damaged.data() + links[1], sizeof link);
        uint64_t const primary = zqbe::FromBE(link.Link.Primary.id);
        uint64_t const secondary = zqbe::FromBE(link.Link.Secondary.id);
        if (c.signature) link.Link.Primary.signature[3] ^= 0x10;
        if (c.chunk) link.Link.Primary.chunkId = zqbe::ToBE(zqbe::FromBE(link.Link.Primary.chunkId) + 40);
        if (zqbe::FromBE(link.TagHdr.flags) & TAG_FLAG_CRC_PRESENT) {
            ASSERT_EQ(CalcAndStoreCrc32(&link.TagHdr), 0);
        }
        std::memcpy(damaged.data() + links[1], &link, sizeof link);
        std::ofstream(metadata, std::ios::binary | std::ios::trunc) << damaged;

        dmhost::RebuildSummary summary;
        ASSERT_EQ(dmhost::RebuildDdb(Dir("volume").string(), summary, m_error), 0) << m_error.text;
        EXPECT_EQ(summary.difference, "") << "the block's first link gives its primary";
        ASSERT_EQ(summary.damagedLinks.size(), 1u);
        std::string const named = "chunk " + std::to_string(committed[1].args.llChunkId) + ": the link of primary " +
                                  std::to_string(primary) + " (secondary " + std::to_string(secondary) + ")" + c.says;
        EXPECT_EQ(summary.damagedLinks[0].rfind(named, 0), 0u) << summary.damagedLinks[0];
        auto const [status, out] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("rebuild-ddb: damaged link: " + named), std::string::npos) << out;
        EXPECT_EQ(out.find("equal to the live engine"), std::string::npos) << out;
        EXPECT_NE(out.find("rebuild-ddb: 1 damaged link found: the live engine holds their chunks as damaged (later "
                           "backups store those blocks anew)\n"),
                  std::string::npos)
            << out;
        std::vector<uint64_t> chunks, primaries;
        ASSERT_EQ(zqcontrol::sidb::ReadBadMarks(engine, chunks, primaries), 0);
        EXPECT_EQ(primaries, std::vector<uint64_t>{primary});
    }

    std::map<uint64_t, Row> const live = Live(engine);
    std::string const path = sidbengine::EnginePath(engine);
    for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    auto const [status, out] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("rebuild-ddb: the live engine was missing: the rebuilt one now serves the store\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("rebuild-ddb: 1 damaged link found: the rebuilt engine holds their chunks as damaged (later "
                       "backups store those blocks anew)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Live(engine), live);
    std::vector<uint64_t> chunks, primaries;
    ASSERT_EQ(zqcontrol::sidb::ReadBadMarks(engine, chunks, primaries), 0);
    EXPECT_EQ(primaries.size(), 1u);
    // Mended, the rebuild finds the engine it put in place equal.
    std::ofstream(metadata, std::ios::binary | std::ios::trunc) << intact;
    auto const [again, text] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(again, 0) << text;
    EXPECT_NE(text.find("rebuild-ddb: equal to the live engine\n"), std::string::npos) << text;
}

}  // namespace

namespace {

// A store whose engine database is gone is not given a fresh one that would number its
// primaries from 1 again: the backup refuses and names the rebuild, which puts the store's
// engine back; then backups and restores go on.
TEST_F(DmHostRebuildDdbTest, AStoreThatLostItsEngineRefusesBackupsUntilTheRebuildPutsItBack) {
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    int const first = Backup(0);
    ASSERT_GT(first, 0) << m_error.text;
    uint32_t const engine = EngineId();
    std::map<uint64_t, Row> const live = Live(engine);
    ASSERT_FALSE(live.empty());
    std::string const path = sidbengine::EnginePath(engine);
    for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);

    EXPECT_LT(Backup(0), 0);
    EXPECT_EQ(m_error.code, SIDB_ERR_PATH_NOT_MOUNTED) << m_error.text;
    EXPECT_NE(m_error.text.find("dmhost rebuild-ddb --volume " + Dir("volume").string()), std::string::npos)
        << m_error.text;
    EXPECT_FALSE(fs::exists(path)) << "a new engine was made";
    auto [status, out] = RunDmhost("backup --volume " + Dir("volume").string() + " --dedup " + Dir("data").string());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("53090"), std::string::npos) << out;

    std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: the live engine was missing: the rebuilt one now serves the store"),
              std::string::npos)
        << out;
    EXPECT_EQ(Live(engine), live);

    WriteFile(Dir("data") / "b", Noise(300000, 2));
    int const again = Backup(0);
    ASSERT_GT(again, first) << m_error.text;
    for (auto const& [id, r] : Live(engine)) {
        if (live.count(id)) {
            EXPECT_EQ(r.location, live.at(id).location) << "primary " << id << " names another block";
        }
    }
    std::tie(status, out) = RunDmhost("restore --archive-file " + std::to_string(again) + " --to " + Dir("to").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(zqtest::FileText(Dir("to") / "data" / "a"), zqtest::FileText(Dir("data") / "a"));
}

}  // namespace

namespace {

using dmhosttest::DmhostChild;

class DmHostRebuildEngineTest : public DmHostRebuildDdbTest {
protected:
    void TearDown() override {
        zqcontrol::Hooks::Clear();
        DmHostRebuildDdbTest::TearDown();
    }

    dmhost::StreamSummary BackupOf(char const* source, int blockKB = 64) {
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.dedup = true;
        o.blockKB = blockKB;
        o.sources = {Dir(source).string()};
        dmhost::StreamSummary s;
        m_error = {};
        m_notices.clear();
        if (dmhost::Backup(o, s, m_error, {}, [&](std::string const& line) { m_notices.push_back(line); }) != 0)
            s.afId = -1;
        return s;
    }

    static void RemoveEngine(uint32_t engine) {
        for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(sidbengine::EnginePath(engine) + suffix);
    }

    std::string Store(int volumeId) const { return (Dir("volume") / ("V_" + std::to_string(volumeId))).string(); }

    std::vector<std::string> m_notices;
};

// Two rebuilds of a store that lost its engine, the second started while the first holds the
// store: it says it waits, then finds the engine the first put in place equal to its own. The
// engine then serves: the same data backed up again is all references.
TEST_F(DmHostRebuildEngineTest, TwoRebuildsAtOnceRunOneAfterTheOther) {
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    ASSERT_GT(BackupOf("data").afId, 0) << m_error.text;
    uint32_t const engine = EngineId();
    std::map<uint64_t, Row> const live = Live(engine);
    RemoveEngine(engine);

    std::string const volume = Dir("volume").string();
    std::unique_ptr<DmhostChild> second;
    zqcontrol::Hooks::Set(zqcontrol::sidb::kHookSidbRebuildLocked, [&](void const*, std::string_view) {
        if (second) return;
        second = std::make_unique<DmhostChild>(Dir("."), std::vector<std::string>{"rebuild-ddb", "--volume", volume});
        EXPECT_TRUE(second->Until(
            [&] { return second->Err().find(" is under way: waiting for it\n") != std::string::npos; }, 60))
            << second->Out() << second->Err();
    });
    dmhost::RebuildSummary summary;
    ASSERT_EQ(dmhost::RebuildDdb(volume, summary, m_error), 0) << m_error.text;
    zqcontrol::Hooks::Erase(zqcontrol::sidb::kHookSidbRebuildLocked);
    EXPECT_TRUE(summary.installed);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Wait(60), 0) << second->Out() << second->Err();
    EXPECT_EQ(second->Err(), "dmhost: Another rebuild of the store in " + Store(1) + " is under way: waiting for it\n");
    EXPECT_NE(second->Out().find("rebuild-ddb: equal to the live engine\n"), std::string::npos) << second->Out();
    EXPECT_EQ(Live(engine), live);

    dmhost::StreamSummary const again = BackupOf("data");
    ASSERT_GT(again.afId, 0) << m_error.text;
    EXPECT_EQ(again.dedupSums.primaries, 0);
    EXPECT_GT(again.dedupSums.references, 0);
    EXPECT_EQ(Live(engine).size(), live.size());
}

// An engine cut to nothing is lost as a removed one; a damaged one is refused too. Backups
// then fail naming the rebuild by the store's folder, and the rebuild puts the engine back
// (a damaged one is kept beside it, its marks said to be lost), so that the same data is all
// references again.
TEST_F(DmHostRebuildEngineTest, AnEngineCutToNothingOrDamagedIsRebuiltByTheNameItsErrorGives) {
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    ASSERT_GT(BackupOf("data").afId, 0) << m_error.text;
    uint32_t const engine = EngineId();
    struct Case {
        char const* name;
        std::string bytes;
        int64_t code;
        char const* said;
    } const cases[] = {
        {"cut to nothing", "", SIDB_ERR_PATH_NOT_MOUNTED, "missing"},
        {"damaged", std::string(8192, 'd'), SIDB_ERR_DB_CORRUPTED, "damaged"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<uint64_t, Row> const live = Live(engine);
        RemoveEngine(engine);
        std::ofstream(sidbengine::EnginePath(engine), std::ios::binary) << c.bytes;
        EXPECT_LT(BackupOf("data").afId, 0);
        EXPECT_EQ(m_error.code, c.code) << m_error.text;
        std::string const named = "rebuild it from the store's chunks with: dmhost rebuild-ddb --volume " + Store(1);
        EXPECT_NE(m_error.text.find(named), std::string::npos) << m_error.text;
        EXPECT_EQ(sidbengine::EngineState(engine), c.code) << "the engine was made anew";

        auto const [status, out] = RunDmhost("rebuild-ddb --volume " + Store(1));
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(std::string("rebuild-ddb: the live engine was ") + c.said +
                           ": the rebuilt one now serves the store\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(Live(engine), live);
        // The marks a damaged engine held are lost with it: the operator is sent to verify.
        EXPECT_EQ(out.find("rebuild-ddb: the marks of the damaged engine could not be read: blocks that reads found "
                           "damaged before are no longer held so; run dmhost verify over the store's archive files "
                           "to find them again\n") != std::string::npos,
                  !c.bytes.empty())
            << out;
        if (!c.bytes.empty()) {
            std::string const kept = Home() + "/SIDBEngine-" + std::to_string(engine) + "-damaged-1.db";
            EXPECT_NE(out.find("rebuild-ddb: the damaged engine is kept as " + kept + "\n"), std::string::npos) << out;
            EXPECT_EQ(zqtest::FileText(kept), c.bytes);
        }
        dmhost::StreamSummary const again = BackupOf("data");
        ASSERT_GT(again.afId, 0) << m_error.text;
        EXPECT_EQ(again.dedupSums.primaries, 0);
    }
}

// The signatures of two primaries swapped in the columns queries look for: each query would
// find the other block. The rebuild names the first of the two.
TEST_F(DmHostRebuildEngineTest, SwappedSignaturesAreNamedByTheFirstPrimary) {
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    ASSERT_GT(BackupOf("data").afId, 0) << m_error.text;
    uint32_t const engine = EngineId();
    std::map<uint64_t, Row> const live = Live(engine);
    ASSERT_GE(live.size(), 2u);
    uint64_t const first = live.begin()->first, second = std::next(live.begin())->first;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(sidbengine::EnginePath(engine).c_str(), &db), SQLITE_OK);
    std::string const sql =
        "UPDATE primary_rec SET signature = (SELECT signature FROM primary_rec AS o WHERE o.seq = " +
        std::to_string(first + second) + " - primary_rec.seq) WHERE seq IN (" + std::to_string(first) + ", " +
        std::to_string(second) + ")";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_changes(db), 2);
    sqlite3_close(db);

    auto const [status, out] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("rebuild-ddb: differs from the live engine: primary " + std::to_string(first) +
                       ": the signature column the live engine's queries look for differs from the one its links "
                       "carry\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("equal to the live engine"), std::string::npos) << out;
}

// A backup with another block size starts a store of its own beside the first and says so;
// each store is then rebuilt by its folder, the name its errors give, and the mount path
// that holds both names them.
TEST_F(DmHostRebuildEngineTest, AStoreBesideAnotherSaysSoAndEachIsRebuiltByItsFolder) {
    WriteFile(Dir("data") / "a", Noise(600000, 1));
    int const first = BackupOf("data").afId;
    ASSERT_GT(first, 0) << m_error.text;
    EXPECT_TRUE(m_notices.empty());
    ASSERT_GT(BackupOf("data", 128).afId, 0) << m_error.text;
    EXPECT_EQ(m_notices, std::vector<std::string>{"A new dedup store in " + Store(2) + ", beside the one in " +
                                                  Store(1) + ": this backup's blocks are 128 KB, that store's 64 KB; "
                                                             "nothing is deduplicated against that store"});
    auto [status, out] = RunDmhost("backup --volume " + Dir("volume").string() + " --dedup --block-kb 32 " +
                                   Dir("data").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("dmhost: A new dedup store in " + Store(3) + ", beside the one in " + Store(2) +
                       ": this backup's blocks are 32 KB, that store's 128 KB"),
              std::string::npos)
        << out;

    std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("More than one dedup store in " + Dir("volume").string() +
                       ": each has its own engine; name one by its folder (" + Store(1) + ", " + Store(2) + ", " +
                       Store(3) + ")"),
              std::string::npos)
        << out;
    // The active store's lost engine fails the next backup naming its folder; the rebuild by
    // that name puts it back. The others rebuild by their folders as well.
    RemoveEngine(3);
    EXPECT_LT(BackupOf("data", 32).afId, 0);
    EXPECT_EQ(m_error.code, SIDB_ERR_PATH_NOT_MOUNTED) << m_error.text;
    EXPECT_NE(m_error.text.find("dmhost rebuild-ddb --volume " + Store(3)), std::string::npos) << m_error.text;
    for (int v : {3, 1, 2}) {
        SCOPED_TRACE(v);
        std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Store(v));
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("rebuild-ddb: engine " + std::to_string(v) + " of the store in " + Store(v)),
                  std::string::npos)
            << out;
    }
    ASSERT_GT(BackupOf("data").afId, 0) << m_error.text;
}

// References a backup makes before its chunk is committed belong to a job still running
// while it runs, and are unfinished once it died.
TEST_F(DmHostRebuildEngineTest, ARunningBackupsReferencesAreToldApartFromUnfinishedOnes) {
    WriteFile(Dir("data") / "a", "");
    fs::resize_file(Dir("data") / "a", 1 << 20);
    ASSERT_GT(BackupOf("data").afId, 0) << m_error.text;
    uint32_t const engine = EngineId();
    // Zeros all through: each block a reference to the first backup's.
    WriteFile(Dir("more") / "a", "");
    fs::resize_file(Dir("more") / "a", uintmax_t{1} << 31);
    DmhostChild backup(Dir("."), {"backup", "--volume", Dir("volume").string(), "--dedup", Dir("more").string()});
    auto const referenced = [&] {
        std::vector<CSecondaryRecord> all;
        if (zqcontrol::sidb::ReadSecondaries(engine, all) != 0) return false;
        for (auto const& s : all)
            if (s.archiveFileId == 2) return true;
        return false;
    };
    ASSERT_TRUE(backup.Until(referenced, 60)) << backup.Err();
    backup.Signal(SIGSTOP);
    auto [status, out] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("in the live engine are on no committed chunk yet: they belong to a backup still running "
                       "(archive file 2)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("never finished"), std::string::npos) << out;
    EXPECT_NE(out.find("rebuild-ddb: equal to the live engine but for those references\n"), std::string::npos) << out;
    backup.Signal(SIGKILL);
    EXPECT_EQ(backup.Wait(60), 128 + SIGKILL);
    std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("in the live engine are on no committed chunk: left by jobs that never finished\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("still running"), std::string::npos) << out;
}

}  // namespace
