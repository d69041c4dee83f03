// The engine stand-in's reconstruction entry: an engine filled fresh from links (first reference gives the primary, every link a reference), links that cannot stand refused, and two engines compared by primary id, whole record and reference count, references no link holds counted apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/ZqTestEnv.h"

namespace {

using sidbengine::ReconstructionEntry;
namespace ctl = zqcontrol::sidb;

constexpr uint32_t kEngine = 9;

uint64_t Id(unsigned split, uint64_t seq) { return (uint64_t{split} << sidbengine::kSplitShift) | seq; }

// A link of primary `pid` at `location` through secondary `sid`; `mark` tells the links' primaries apart.
ReconstructionEntry Link(uint64_t pid, uint64_t location, uint64_t sid, uint32_t mark = 0) {
    ReconstructionEntry e;
    e.engineId = kEngine;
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
        EXPECT_EQ(ctl::ReadPrimaries(path, kEngine, rows), 0);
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
    ASSERT_EQ(sidbengine::RebuildEngine(path, kEngine, kLinks, &counts), 0);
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
    ASSERT_EQ(sidbengine::RebuildEngine(path, kEngine, {kLinks[2]}), 0);
    rows = Rows(path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].record.id, Id(1, 3));
}

TEST_F(SidbRebuildTest, LinksThatCannotStandForAReferenceAreRefusedAndChangeNothing) {
    auto otherEngine = Link(Id(0, 7), 0x100000000, 8);
    otherEngine.engineId = kEngine + 1;
    auto otherPrimary = Link(Id(0, 7), 0x100000000, 8);
    otherPrimary.secondary.primaryId = Id(0, 1);
    auto noLocation = Link(Id(0, 7), 0, 8);
    auto otherSplit = Link(Id(0, 7), 0x100000000, Id(1, 8));
    struct Case {
        char const* name;
        ReconstructionEntry extra;
    } const cases[] = {
        {"another engine's link", otherEngine},
        {"a secondary of another primary", otherPrimary},
        {"a primary without a location", noLocation},
        {"a secondary outside its primary's split", otherSplit},
        {"a secondary met twice", Link(Id(0, 7), 0x100000000, 2)},
    };
    std::string const path = Path("rebuilt.db");
    ASSERT_EQ(sidbengine::RebuildEngine(path, kEngine, kLinks), 0);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ReconstructionEntry> links = kLinks;
        links.push_back(c.extra);
        EXPECT_EQ(sidbengine::RebuildEngine(path, kEngine, links), SIDB_ERR_DB_CORRUPTED);
        EXPECT_EQ(Rows(path).size(), 2u);
    }
    // A database of another engine is not overwritten.
    auto foreign = kLinks;
    for (auto& l : foreign) l.engineId = kEngine + 1;
    ASSERT_EQ(sidbengine::RebuildEngine(Path("foreign.db"), kEngine + 1, foreign), 0);
    EXPECT_EQ(sidbengine::RebuildEngine(Path("foreign.db"), kEngine, kLinks), SIDB_ERR_DB_CORRUPTED);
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
    ASSERT_EQ(sidbengine::RebuildEngine(live, kEngine, base), 0);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const other = Path("other.db");
        ASSERT_EQ(sidbengine::RebuildEngine(other, kEngine, c.other), 0);
        std::string difference = "not compared";
        sidbengine::UnfinishedReferences unfinished{9, 9};
        ASSERT_EQ(sidbengine::CompareEngines(live, other, kEngine, difference, &unfinished), 0);
        EXPECT_EQ(difference, c.difference);
        if (difference.empty()) {
            EXPECT_EQ(unfinished.primaries, c.unfinished.primaries);
            EXPECT_EQ(unfinished.references, c.unfinished.references);
        }
        ASSERT_EQ(sidbengine::CompareEngines(live, other, kEngine, difference), 0) << "without the count";
        EXPECT_EQ(difference, c.difference);
    }
    std::string difference;
    EXPECT_EQ(sidbengine::CompareEngines(live, Path("missing.db"), kEngine, difference), SIDB_ERR_PATH_NOT_MOUNTED);
}

}  // namespace
