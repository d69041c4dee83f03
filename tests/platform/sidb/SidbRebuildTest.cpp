// The engine stand-in's reconstruction entry: an engine filled fresh from links (first reference gives the primary, every link a reference), links that cannot stand refused, and two engines compared by primary id, whole record and reference count, references no link holds counted apart.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/base/ZqSqlite.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/FaultModes.h"
#include "tests/support/FileBytes.h"
#include "tests/support/PowerCutSweep.h"
#include "tests/support/ZqTestEnv.h"

namespace {

using sidbengine::ReconstructionEntry;
namespace ctl = zqcontrol::sidb;

constexpr uint32_t kRebuiltEngine = 9;

uint64_t Id(unsigned split, uint64_t seq) { return (uint64_t{split} << sidbengine::kSplitShift) | seq; }

// A link of primary `pid` at `location` through secondary `sid`; `mark` tells the links' primaries apart.
ReconstructionEntry Link(uint64_t pid, uint64_t location, uint64_t sid, uint32_t mark = 0) {
    ReconstructionEntry e;
    e.engineId = kRebuiltEngine;
    e.primary.id = pid;
    e.primary.objMetaOffset = location;
    e.primary.size = 1000;
    e.primary.tagHeaderCount = 2;
    e.primary.signature[0] = static_cast<uint8_t>(pid);
    e.primary.reserved0 = mark;
    e.secondary.id = sid;
    e.secondary.primaryId = pid;
    return e;
}

class SidbRebuildTest : public ZqTestEnv {
protected:
    std::string Path(char const* name) const { return Home() + "/" + name; }

    static std::vector<ctl::PrimaryRow> Rows(std::string const& path) {
        std::vector<ctl::PrimaryRow> rows;
        EXPECT_EQ(ctl::ReadPrimaries(path, kRebuiltEngine, rows), 0);
        return rows;
    }
};

std::vector<ReconstructionEntry> const kLinks = {
    // Read out of file order: the first reference of primary 1 is its lowest secondary.
    Link(Id(0, 1), 0x100000040, 5, 55),
    Link(Id(0, 1), 0x100000040, 2, 22),
    Link(Id(1, 3), 0x200000080, Id(1, 4), 33),
    Link(Id(0, 1), 0x100000040, 9, 99),
};

TEST_F(SidbRebuildTest, TheFirstReferenceGivesThePrimaryAndEveryLinkAReference) {
    std::string const path = Path("rebuilt.db");
    sidbengine::RebuildCounts counts;
    ASSERT_EQ(sidbengine::RebuildEngine(path, kRebuiltEngine, kLinks, &counts), 0);
    EXPECT_EQ(counts.primaries, 2u);
    EXPECT_EQ(counts.references, 4u);
    std::vector<ctl::PrimaryRow> rows = Rows(path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].record.id, Id(0, 1));
    EXPECT_EQ(rows[0].record.objMetaOffset, 0x100000040u);
    EXPECT_EQ(rows[0].refs, 3u);
    EXPECT_EQ(rows[0].record.reserved0, 22u);
    EXPECT_EQ(rows[1].record.id, Id(1, 3));
    EXPECT_EQ(rows[1].refs, 1u);

    // Filled afresh: what the previous rebuild left goes.
    ASSERT_EQ(sidbengine::RebuildEngine(path, kRebuiltEngine, {kLinks[2]}), 0);
    rows = Rows(path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].record.id, Id(1, 3));
}

TEST_F(SidbRebuildTest, LinksThatCannotStandForAReferenceAreRefusedAndChangeNothing) {
    auto otherEngine = Link(Id(0, 7), 0x100000000, 8);
    otherEngine.engineId = kRebuiltEngine + 1;
    auto otherPrimary = Link(Id(0, 7), 0x100000000, 8);
    otherPrimary.secondary.primaryId = Id(0, 1);
    auto noLocation = Link(Id(0, 7), 0, 8);
    auto otherSplit = Link(Id(0, 7), 0x100000000, Id(1, 8));
    std::string const link = "the link of chunk 12 to primary 7 (secondary 8)";
    struct Case {
        char const* name;
        ReconstructionEntry extra;
        std::string why;
    } const cases[] = {
        {"another engine's link", otherEngine, link + " names engine 10"},
        {"a secondary of another primary", otherPrimary, link + " holds a reference of primary 1"},
        {"a primary without a location", noLocation, "the link of chunk 12 to primary 7 (secondary 8) names no stored block"},
        {"a secondary outside its primary's split", otherSplit,
         "the link of chunk 12 to primary 7 (secondary " + std::to_string(Id(1, 8)) +
             ") holds a reference outside its primary's split"},
        {"a secondary met twice", Link(Id(0, 7), 0x100000000, 2),
         "the link of chunk 12 to primary 7 (secondary 2): the link of chunk 3 to primary 1 holds the same secondary; "
         "the engine gave one number to two references"},
    };
    std::string const path = Path("rebuilt.db");
    ASSERT_EQ(sidbengine::RebuildEngine(path, kRebuiltEngine, kLinks), 0);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ReconstructionEntry> links = kLinks;
        for (auto& l : links) l.linkChunkId = 3;
        links.push_back(c.extra);
        links.back().linkChunkId = 12;
        std::string why;
        EXPECT_EQ(sidbengine::RebuildEngine(path, kRebuiltEngine, links, nullptr, nullptr, &why), SIDB_ERR_DB_CORRUPTED);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(Rows(path).size(), 2u);
    }
    // A database of another engine is not overwritten.
    auto foreign = kLinks;
    for (auto& l : foreign) l.engineId = kRebuiltEngine + 1;
    ASSERT_EQ(sidbengine::RebuildEngine(Path("foreign.db"), kRebuiltEngine + 1, foreign), 0);
    EXPECT_EQ(sidbengine::RebuildEngine(Path("foreign.db"), kRebuiltEngine, kLinks), SIDB_ERR_DB_CORRUPTED);
}

// The same link naming another block under the same id.
ReconstructionEntry Resigned(ReconstructionEntry e) {
    e.primary.signature[5] = static_cast<uint8_t>(e.primary.signature[5] ^ 0x40);
    return e;
}

// The same link with one field of its primary changed.
template <class Field>
ReconstructionEntry Changed(ReconstructionEntry e, Field CPrimaryRecord::*field, Field value) {
    e.primary.*field = value;
    return e;
}

TEST_F(SidbRebuildTest, AComparisonNamesTheFirstPrimaryThatDiffersAndCountsReferencesNoLinkHolds) {
    std::vector<ReconstructionEntry> const base = {Link(Id(0, 1), 0x100000040, 1), Link(Id(0, 1), 0x100000040, 4),
                                                   Link(Id(0, 2), 0x100000080, 2), Link(Id(0, 3), 0x1000000c0, 3)};
    struct Case {
        char const* name;
        std::vector<ReconstructionEntry> other;
        char const* difference;
        sidbengine::UnfinishedReferences unfinished = {};
    } const cases[] = {
        {"equal", base, ""},
        // References a job made whose links never reached a committed chunk: no difference.
        {"a primary missing", {base[0], base[1], base[3]}, "", {1, 1}},
        {"a reference missing", {base[0], base[2], base[3]}, "", {1, 1}},
        {"a primary and a reference missing", {base[0], base[2]}, "", {2, 2}},
        {"a primary more",
         {base[0], base[1], base[2], base[3], Link(Id(0, 5), 0x100000100, 5)},
         "primary 5: in the rebuilt engine only"},
        {"a reference more",
         {base[0], base[1], base[2], Link(Id(0, 2), 0x100000080, 6), base[3]},
         "primary 2: 1 references in the live engine, 2 in the rebuilt one"},
        {"a location",
         {base[0], base[1], Link(Id(0, 2), 0x200000080, 2), base[3]},
         "primary 2: at SFile 1 offset 128 in the live engine, at SFile 2 offset 128 in the rebuilt one"},
        {"a signature", {base[0], base[1], Resigned(base[2]), base[3]},
         "primary 2: its signature in the live engine differs from the one its links carry"},
        {"a chunk id", {base[0], base[1], Changed(base[2], &CPrimaryRecord::chunkId, uint64_t{77}), base[3]},
         "primary 2: its chunk id is 0 in the live engine, 77 in its links"},
        {"a size", {base[0], base[1], Changed(base[2], &CPrimaryRecord::size, uint64_t{999}), base[3]},
         "primary 2: its size is 1000 in the live engine, 999 in its links"},
        {"a record count", {base[0], base[1], Changed(base[2], &CPrimaryRecord::tagHeaderCount, 3u), base[3]},
         "primary 2: its record count is 2 in the live engine, 3 in its links"},
        {"a volume id", {base[0], base[1], Changed(base[2], &CPrimaryRecord::volumeId, 4u), base[3]},
         "primary 2: its volume id is 0 in the live engine, 4 in its links"},
        {"an archive-file offset",
         {base[0], base[1], Changed(base[2], &CPrimaryRecord::archiveFileOffset, uint64_t{4096}), base[3]},
         "primary 2: its archive-file offset is 0 in the live engine, 4096 in its links"},
        // A damaged record is damage even where the live engine counts more references.
        {"a reference missing and a chunk id",
         {base[0], Changed(base[2], &CPrimaryRecord::chunkId, uint64_t{77}), base[3]},
         "primary 2: its chunk id is 0 in the live engine, 77 in its links"},
    };
    std::string const live = Path("live.db");
    ASSERT_EQ(sidbengine::RebuildEngine(live, kRebuiltEngine, base), 0);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const other = Path("other.db");
        ASSERT_EQ(sidbengine::RebuildEngine(other, kRebuiltEngine, c.other), 0);
        std::string difference = "not compared";
        sidbengine::UnfinishedReferences unfinished{9, 9};
        ASSERT_EQ(sidbengine::CompareEngines(live, other, kRebuiltEngine, difference, &unfinished), 0);
        EXPECT_EQ(difference, c.difference);
        if (difference.empty()) {
            EXPECT_EQ(unfinished.primaries, c.unfinished.primaries);
            EXPECT_EQ(unfinished.references, c.unfinished.references);
        }
        ASSERT_EQ(sidbengine::CompareEngines(live, other, kRebuiltEngine, difference), 0) << "without the count";
        EXPECT_EQ(difference, c.difference);
    }
    std::string difference;
    EXPECT_EQ(sidbengine::CompareEngines(live, Path("missing.db"), kRebuiltEngine, difference), SIDB_ERR_PATH_NOT_MOUNTED);
}

// Statements run on an engine database behind the stand-in's back, as a damaged disk or a
// hand at the SQLite shell would.
void Tamper(std::string const& path, char const* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Three primaries, the first referenced twice.
std::vector<ReconstructionEntry> const kThreePrimaries = {Link(Id(0, 1), 0x100000040, 1), Link(Id(0, 1), 0x100000040, 4),
                                                         Link(Id(0, 2), 0x100000080, 2),
                                                         Link(Id(0, 3), 0x1000000c0, 3)};

// The comparison of a live engine filled from `liveLinks` and then changed by `sql` (none: as
// filled) with one rebuilt from `rebuiltLinks`, both in the folder given.
int CompareTampered(std::string const& folder, std::vector<ReconstructionEntry> const& liveLinks,
                    std::vector<ReconstructionEntry> const& rebuiltLinks, char const* sql, std::string& difference,
                    sidbengine::UnfinishedReferences* unfinished = nullptr) {
    std::string const live = folder + "/live.db", rebuilt = folder + "/rebuilt.db";
    if (int rc = sidbengine::RebuildEngine(rebuilt, kRebuiltEngine, rebuiltLinks)) return rc;
    if (int rc = sidbengine::RebuildEngine(live, kRebuiltEngine, liveLinks)) return rc;
    if (sql) Tamper(live, sql);
    return sidbengine::CompareEngines(live, rebuilt, kRebuiltEngine, difference, unfinished);
}

// Every column a rebuild fills counts: columns queries look for that no longer describe the
// record, a reference changed or gone, numbers the live engine would hand out again.
TEST_F(SidbRebuildTest, AComparisonCoversEveryColumnARebuildFills) {
    struct Case {
        char const* name;
        char const* sql;
        char const* difference;
    } const cases[] = {
        {"signatures of two primaries swapped",
         "UPDATE primary_rec SET signature = (SELECT signature FROM primary_rec AS o WHERE o.seq = 5 - primary_rec.seq)"
         " WHERE seq IN (2, 3)",
         "primary 2: the signature column the live engine's queries look for differs from the one its links carry"},
        {"a signature type", "UPDATE primary_rec SET sig_type = 4 WHERE seq = 3",
         "primary 3: the signature type column the live engine's queries look for differs from the one its links "
         "carry"},
        {"a size", "UPDATE primary_rec SET size = 7 WHERE seq = 1",
         "primary 1: the size column the live engine's queries look for differs from the one its links carry"},
        {"a record count", "UPDATE primary_rec SET tag_count = 7 WHERE seq = 2",
         "primary 2: the record count column the live engine's queries look for differs from the one its links "
         "carry"},
        {"a location column", "UPDATE primary_rec SET location = 5 WHERE seq = 2",
         "primary 2: at SFile 0 offset 5 in the live engine, at SFile 1 offset 128 in the rebuilt one"},
        {"a reference gone", "DELETE FROM secondary_rec WHERE seq = 4",
         "primary 1: its reference (secondary 4) is not in the live engine"},
        {"a reference moved to another primary", "UPDATE secondary_rec SET primary_seq = 3 WHERE seq = 2",
         "primary 2: its reference (secondary 2) differs in the live engine"},
        {"a reference count beyond the references held", "UPDATE primary_rec SET refs = 5 WHERE seq = 3",
         "primary 3: 5 references counted in the live engine, which holds 1"},
        {"next numbers taken already", "UPDATE seq SET next_primary = 2",
         "split 0: the live engine would number its next primary 2 and secondary 5, the links hold numbers up to 3 "
         "and 4"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string difference;
        ASSERT_EQ(CompareTampered(Home(), kThreePrimaries, kThreePrimaries, c.sql, difference), 0);
        EXPECT_EQ(difference, c.difference);
    }
}

// A primary only the live engine holds (a job whose chunk no rebuild read yet) is no
// difference while the references it counts are the ones it holds; a count that is not is.
TEST_F(SidbRebuildTest, APrimaryOnlyTheLiveEngineHoldsCountsTheReferencesItHolds) {
    std::vector<ReconstructionEntry> const base = {Link(Id(0, 1), 0x100000040, 1), Link(Id(0, 2), 0x100000080, 2)};
    std::vector<ReconstructionEntry> withJob = base;
    withJob.push_back(Link(Id(0, 3), 0x1000000c0, 3));
    withJob.push_back(Link(Id(0, 3), 0x1000000c0, 4));
    struct Case {
        char const* name;
        char const* sql;
        char const* difference;
    } const cases[] = {
        {"as the job left it", nullptr, ""},
        {"a count beyond its references", "UPDATE primary_rec SET refs = 3 WHERE seq = 3",
         "primary 3: 3 references counted in the live engine, which holds 2"},
        {"a reference gone", "DELETE FROM secondary_rec WHERE seq = 4",
         "primary 3: 2 references counted in the live engine, which holds 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string difference;
        sidbengine::UnfinishedReferences unfinished;
        ASSERT_EQ(CompareTampered(Home(), withJob, base, c.sql, difference, &unfinished), 0);
        EXPECT_EQ(difference, c.difference);
        if (!c.sql) {
            EXPECT_EQ(unfinished.primaries, 1u);
            EXPECT_EQ(unfinished.references, 2u);
        }
    }
}

// A live row that holds another row's record, or none, is damage: the comparison and the
// row check name it; a whole engine is not.
TEST_F(SidbRebuildTest, ARowThatDoesNotHoldItsOwnRecordIsNamed) {
    struct Case {
        char const* name;
        char const* sql;
        int code;
        char const* damage;
    } const cases[] = {
        {"whole", nullptr, 0, ""},
        {"a primary holding another's record",
         "UPDATE primary_rec SET record = (SELECT record FROM primary_rec WHERE seq = 3) WHERE seq = 2",
         SIDB_ERR_DB_CORRUPTED, "primary 2: its row holds the record of primary 3"},
        {"a primary holding no record", "UPDATE primary_rec SET record = x'00' WHERE seq = 1", SIDB_ERR_DB_CORRUPTED,
         "primary 1: its row holds no record"},
        {"a secondary holding another's record",
         "UPDATE secondary_rec SET record = (SELECT record FROM secondary_rec WHERE seq = 1) WHERE seq = 4",
         SIDB_ERR_DB_CORRUPTED, "secondary 4 of primary 1: its row holds the record of secondary 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string difference;
        EXPECT_EQ(CompareTampered(Home(), kThreePrimaries, kThreePrimaries, c.sql, difference), c.code);
        EXPECT_EQ(difference, c.damage);
    }
}

// The references a live engine holds beyond the links name the archive files they were made for.
TEST_F(SidbRebuildTest, ReferencesNoLinkHoldsAreListedWithTheirArchiveFiles) {
    std::vector<ReconstructionEntry> links = {Link(Id(0, 1), 0x100000040, 1), Link(Id(0, 1), 0x100000040, 4),
                                              Link(Id(0, 2), 0x100000080, 2)};
    links[1].secondary.archiveFileId = 12;
    std::string const live = Path("live.db"), rebuilt = Path("rebuilt.db");
    ASSERT_EQ(sidbengine::RebuildEngine(live, kRebuiltEngine, links), 0);
    ASSERT_EQ(sidbengine::RebuildEngine(rebuilt, kRebuiltEngine, {links[0], links[2]}), 0);
    std::string difference;
    std::vector<CSecondaryRecord> beyond;
    ASSERT_EQ(sidbengine::CompareEngines(live, rebuilt, kRebuiltEngine, difference, nullptr, &beyond), 0);
    EXPECT_EQ(difference, "");
    ASSERT_EQ(beyond.size(), 1u);
    EXPECT_EQ(beyond[0].id, 4u);
    EXPECT_EQ(beyond[0].archiveFileId, 12u);
}

// Engines the stand-in serves from the platform home.
class SidbLiveEngineTest : public SidbRebuildTest {
protected:
    void SetUp() override {
        SidbRebuildTest::SetUp();
        sidbengine::EngineConfig cfg;
        cfg.engineId = kRebuiltEngine;
        cfg.volumeIds = {kRebuiltEngine};
        ASSERT_EQ(sidbengine::DefineEngine(cfg), 0);
    }

    static std::string Live() { return sidbengine::EnginePath(kRebuiltEngine); }

    static int Acquire() {
        sidbengine::EngineConfig cfg;
        EXPECT_EQ(sidbengine::Lookup(sidbengine::By::Engine, kRebuiltEngine, cfg), 0);
        std::shared_ptr<sidbengine::Engine> engine;
        return sidbengine::Engine::Acquire(cfg, engine);
    }

    static void RemoveLive() {
        for (char const* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Live() + suffix);
    }
};

// An engine file that holds nothing is lost as a missing one is: opened, it would start
// afresh and number its primaries from 1 again. Damage is told apart.
TEST_F(SidbLiveEngineTest, AnEngineCutToNothingIsLostAndDamageIsToldApart) {
    struct Case {
        char const* name;
        std::string bytes;  // what the engine file holds; none: no file
        bool file;
        int state;
    } const cases[] = {
        {"whole", "", false, 0},
        {"missing", "", false, SIDB_ERR_PATH_NOT_MOUNTED},
        {"cut to nothing", "", true, SIDB_ERR_PATH_NOT_MOUNTED},
        {"not a database", std::string(4096, 'x'), true, SIDB_ERR_DB_CORRUPTED},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.state != 0) {
            RemoveLive();
            if (c.file) std::ofstream(Live(), std::ios::binary) << c.bytes;
        }
        EXPECT_EQ(sidbengine::EngineState(kRebuiltEngine), c.state);
        EXPECT_EQ(Acquire(), c.state);
    }
}

// A rebuilt engine takes the place of a lost or damaged one, never of one that serves; a
// damaged one is kept whole beside it.
TEST_F(SidbLiveEngineTest, ARebuiltEngineReplacesOnlyALostOrDamagedOne) {
    std::string const rebuilt = sidbengine::RebuiltEnginePath(kRebuiltEngine);
    ASSERT_EQ(sidbengine::RebuildEngine(rebuilt, kRebuiltEngine, kLinks), 0);
    EXPECT_EQ(sidbengine::InstallRebuiltEngine(rebuilt, kRebuiltEngine), SIDB_ERR_ENGINE_FAILURE);
    EXPECT_TRUE(std::filesystem::exists(rebuilt));

    std::string const damage(8192, 'd');
    struct Case {
        char const* name;
        bool file;
        std::string bytes;
        bool kept;
    } const cases[] = {
        {"missing", false, "", false},
        {"cut to nothing", true, "", false},
        {"damaged", true, damage, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveLive();
        if (c.file) std::ofstream(Live(), std::ios::binary) << c.bytes;
        ASSERT_EQ(sidbengine::RebuildEngine(rebuilt, kRebuiltEngine, kLinks), 0);
        std::string kept = "none";
        ASSERT_EQ(sidbengine::InstallRebuiltEngine(rebuilt, kRebuiltEngine, &kept), 0);
        EXPECT_FALSE(std::filesystem::exists(rebuilt));
        EXPECT_EQ(Acquire(), 0);
        EXPECT_EQ(Rows(Live()).size(), 2u);
        if (c.kept) {
            EXPECT_EQ(zqtest::FileText(kept), damage);
        } else {
            EXPECT_EQ(kept, "");
        }
    }
}

// A live engine with a row that does not hold its own record is damaged as a whole damaged
// file is: the row check names the row, and the rebuilt engine takes its place, the damaged
// one kept beside it.
TEST_F(SidbLiveEngineTest, AnEngineWithADamagedRowIsNamedAndReplaced) {
    std::string const rebuilt = sidbengine::RebuiltEnginePath(kRebuiltEngine);
    ASSERT_EQ(sidbengine::RebuildEngine(Live(), kRebuiltEngine, kLinks), 0);
    std::string damage = "none";
    EXPECT_EQ(sidbengine::CheckEngineRows(kRebuiltEngine, damage), 0);
    EXPECT_EQ(damage, "");
    Tamper(Live(), "UPDATE primary_rec SET record = (SELECT record FROM primary_rec WHERE seq = 3) WHERE seq = 1");
    EXPECT_EQ(sidbengine::CheckEngineRows(kRebuiltEngine, damage), SIDB_ERR_DB_CORRUPTED);
    EXPECT_EQ(damage, "primary 1: its row holds the record of primary " + std::to_string(Id(1, 3)));
    std::string const before = zqtest::FileText(Live());
    ASSERT_EQ(sidbengine::RebuildEngine(rebuilt, kRebuiltEngine, kLinks), 0);
    std::string kept;
    ASSERT_EQ(sidbengine::InstallRebuiltEngine(rebuilt, kRebuiltEngine, &kept), 0);
    EXPECT_EQ(zqtest::FileText(kept), before);
    EXPECT_EQ(sidbengine::CheckEngineRows(kRebuiltEngine, damage), 0);
    EXPECT_EQ(Acquire(), 0);
    EXPECT_EQ(Rows(Live()).size(), 2u);
}

// A power loss at any step of putting the rebuilt engine in place leaves either the old one
// (lost: missing or holding nothing; or damaged, byte for byte) or the rebuilt one, whole; a
// damaged one is whole under its new name once the rebuilt one is in place.
TEST_F(SidbLiveEngineTest, APowerLossWhileTheRebuiltEngineIsPutInPlaceLeavesOneEngineWhole) {
    namespace fs = std::filesystem;
    std::string const home = Home() + "/round";
    // The steps of the swap, and the syncs of the rebuilt file as it is checked.
    std::vector<std::string> const ops = {zqcontrol::fs::kOpDeleteFile, zqcontrol::fs::kOpRenameFile,
                                          zqcontrol::fs::kOpFlushDirectory, zqcontrol::fs::kOpSqliteSync,
                                          zqcontrol::fs::kOpSqliteDelete};
    std::string const damage(8192, 'd');
    struct Case {
        char const* name;
        bool file;
        std::string bytes;
    } const cases[] = {
        {"missing", false, ""},
        {"cut to nothing", true, ""},
        {"damaged", true, damage},
    };
    auto const install = [] { return sidbengine::InstallRebuiltEngine(sidbengine::RebuiltEnginePath(kRebuiltEngine), kRebuiltEngine); };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from a copy of one platform home that holds the old engine and the
        // rebuilt one.
        std::string const proto = Home() + "/proto";
        fs::remove_all(proto);
        fs::create_directories(proto);
        ::setenv("ZQ_PLATFORM_HOME", proto.c_str(), 1);
        sidbengine::EngineConfig cfg;
        cfg.engineId = kRebuiltEngine;
        cfg.volumeIds = {kRebuiltEngine};
        ASSERT_EQ(sidbengine::DefineEngine(cfg), 0);
        RemoveLive();
        if (c.file) std::ofstream(Live(), std::ios::binary) << c.bytes;
        ASSERT_EQ(sidbengine::RebuildEngine(sidbengine::RebuiltEnginePath(kRebuiltEngine), kRebuiltEngine, kLinks), 0);
        ::setenv("ZQ_PLATFORM_HOME", home.c_str(), 1);
        auto const fresh = [&] {
            fs::remove_all(home);
            fs::copy(proto, home, fs::copy_options::recursive);
        };
        fresh();
        uint64_t calls = 0;
        ASSERT_EQ(zqtest::CountCallsInChild(ops, install, calls), 0);
        ASSERT_GT(calls, 3u);
        for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
            for (uint64_t n : zqtest::FaultLoopNths(calls, static_cast<size_t>(&mode - zqtest::kFaultModes))) {
                SCOPED_TRACE(std::string(mode.name) + ", n = " + std::to_string(n));
                fresh();
                int const status = zqtest::InChildThenCut(home, [&] {
                    mode.plan(ops, n, FXErrorUtil::kFamilyMM, 53001, std::nullopt);
                    return install() == 0 ? 0 : 1;
                });
                ASSERT_NE(status, 255);
                zqcontrol::Faults::Clear();
                // Read before the engine is opened, which may write to what it finds.
                std::string const bytes = fs::exists(Live()) ? zqtest::FileText(Live()) : "";
                int const state = sidbengine::EngineState(kRebuiltEngine);
                if (state == 0) {
                    std::vector<ctl::PrimaryRow> rows;
                    ASSERT_EQ(ctl::ReadPrimaries(kRebuiltEngine, rows), 0);
                    EXPECT_EQ(rows.size(), 2u);
                    if (!c.bytes.empty()) {
                        EXPECT_EQ(zqtest::FileText(home + "/SIDBEngine-" + std::to_string(kRebuiltEngine) + "-damaged-1.db"),
                                  damage);
                    }
                } else if (!c.bytes.empty()) {
                    EXPECT_EQ(bytes, damage) << "neither engine whole in place";
                } else {
                    EXPECT_EQ(state, SIDB_ERR_PATH_NOT_MOUNTED) << "neither engine whole in place";
                }
                EXPECT_TRUE(status != 0 || state == 0) << "reported in place, yet not there after the cut";
            }
        }
    }
    ::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1);
}

// One rebuild of an engine at a time, also within one process: the second is told it waits,
// and holds the lock once the first lets it go.
TEST_F(SidbRebuildTest, ASecondRebuildLockWaitsForTheFirst) {
    auto first = std::make_unique<sidbengine::RebuildLock>(kRebuiltEngine);
    std::string why;
    ASSERT_EQ(first->Take({}, why), 0) << why;
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false, held = false;
    std::thread second([&] {
        sidbengine::RebuildLock lock(kRebuiltEngine);
        std::string text;
        int const rc = lock.Take(
            [&] {
                std::lock_guard g(mu);
                waiting = true;
                cv.notify_all();
            },
            text);
        std::lock_guard g(mu);
        held = rc == 0;
        cv.notify_all();
    });
    {
        // Bounded only so that a second lock that never waits fails the test, not the run.
        std::unique_lock g(mu);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return waiting || held; }));
        EXPECT_TRUE(waiting);
        EXPECT_FALSE(held) << "taken while the first held it";
    }
    // Another engine's rebuild is not held up.
    sidbengine::RebuildLock other(kRebuiltEngine + 1);
    EXPECT_EQ(other.Take([] { ADD_FAILURE() << "waited for another engine's rebuild"; }, why), 0);
    first.reset();
    std::unique_lock g(mu);
    cv.wait(g, [&] { return held; });
    g.unlock();
    second.join();
}

}  // namespace
