// SingleInstancerIndexFileSearch: appends in key order, the walk over live records, the
// keyed search with its search-path cache, the next-record search and the size check.
#include <gtest/gtest.h>

#include <endian.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/FSInitParams.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/support/ZqTestEnv.h"

using namespace idxtest;

namespace {

// Unlike a fixture with a ready file, this one only names the path; each test creates its index
// there, through Fill or directly. Fill leaves the index open, so a test must close it before
// another object opens the file.
class IndexSearchTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        m_Path = PathIn("SFILE_CONTAINER.idx");
    }

    // A created index holding the keys given, in this order; `dummyEvery` makes every
    // such record a filler.
    void Fill(SFileIndex& idx, std::vector<uint64_t> const& keys, uint64_t dummyEvery = 0) {
        // An ASSERT in this helper returns from Fill only; the calling test carries on with
        // whatever was stored.
        ASSERT_FALSE(idx.Create(m_Path).IsError());
        for (size_t i = 0; i < keys.size(); ++i) {
            // Counts from one: dummyEvery 3 makes the third, sixth and ninth records fillers, and
            // 1 makes them all fillers. Testing for 0 first avoids a division by zero.
            auto r = SFileRecord(keys[i], dummyEvery != 0 && (i + 1) % dummyEvery == 0);
            ASSERT_FALSE(idx.AddEntry(r).IsError()) << keys[i];
        }
    }

    CFSInitParams m_Params;
    std::string m_Path;
};

// The key at position p is step * (p + 1), the relation the position checks in the tests rely on.
std::vector<uint64_t> Multiples(uint64_t step, uint64_t count) {
    std::vector<uint64_t> v;
    for (uint64_t i = 1; i <= count; ++i) v.push_back(i * step);
    return v;
}

// The expected outcome for one key, with -1 as the position when nothing is found.
struct Probe {
    uint64_t key;
    int64_t position;      // SearchEntry
    // Equals the number of stored keys below the one sought, which is where it would be inserted.
    // Not checked on a hit.
    int64_t low;           // SearchEntry's final low on a miss
    // Position of the first key strictly greater than the one sought, whether or not that key
    // itself is present.
    int64_t nextPosition;  // SearchNextEntry
};

// Checks SearchEntry and SearchNextEntry for keys 10, 20, ... (`count` of them).
void CheckProbes(SFileIndex& idx, std::vector<Probe> const& probes) {
    for (auto const& p : probes) {
        SCOPED_TRACE(testing::Message() << "key " << p.key);
        SSfileContainerIndexEntry r;
        // No probe expects 99, so a search that forgot to set the position would be noticed.
        int64_t pos = 99;
        int64_t low = 0;
        // The search starts from the whole range and narrows low and high in place; the caller
        // reads them afterwards.
        int64_t high = static_cast<int64_t>(idx.EntryCount()) - 1;
        ASSERT_FALSE(idx.SearchEntry(p.key, r, pos, low, high).IsError());
        EXPECT_EQ(pos, p.position);
        if (pos >= 0) {
            EXPECT_EQ(r.ObjectNumber, p.key);
            // Checks a second field too, so a record with the right key but wrong contents does
            // not pass.
            EXPECT_EQ(r.SFileOffset, p.key * 4096);
        } else {
            EXPECT_EQ(low, p.low);
            // On a miss the bounds have crossed. Key 505 among 10, 20, ... ends with low 50 and
            // high 49.
            EXPECT_EQ(high, p.low - 1);
        }
        SSfileContainerIndexEntry next;
        int64_t nextPos = 99;
        ASSERT_FALSE(idx.SearchNextEntry(p.key, next, nextPos).IsError());
        EXPECT_EQ(nextPos, p.nextPosition);
        if (nextPos >= 0) {
            EXPECT_EQ(next.ObjectNumber, static_cast<uint64_t>(nextPos + 1) * 10);
        }
    }
}

TEST_F(IndexSearchTest, AppendsKeepKeyOrder) {
    SFileIndex idx(nullptr, &m_Params);
    ASSERT_FALSE(idx.Create(m_Path).IsError());
    struct Step {
        uint64_t key;
        bool dummy;
        bool accepted;
    };
    // A key must be greater than the last one, except while the last key is 0; that is why 0 is
    // accepted twice but the second 5 is not.
    Step const steps[] = {
        {0, false, true},   // an empty index takes any key
        {0, false, true},   // so does one whose last key is 0
        {5, true, true},    // a filler counts twice
        {5, false, false},  // equal to the last key
        {3, false, false},  // below it
        {6, false, true},
    };
    uint64_t total = 0;
    uint64_t dummies = 0;
    for (auto const& s : steps) {
        SCOPED_TRACE(s.key);
        // Kept so that a refused append can be shown to leave the last key as it was.
        uint64_t const lastKey = idx.GetLastKey();
        auto r = SFileRecord(s.key, s.dummy);
        CYjError e = idx.AddEntry(r);
        if (s.accepted) {
            ASSERT_FALSE(e.IsError()) << e.AsString();
            ++total;
            dummies += s.dummy ? 1 : 0;
            EXPECT_EQ(idx.GetLastKey(), s.key);
            EXPECT_EQ(r.ObjectNumber, s.key) << "the record comes back in host order";
            // The checksum covers the first 48 bytes of the stored big-endian image. It stays
            // big-endian in the returned record, although the key is turned back to host order.
            EXPECT_EQ(be32toh(r.Crc), RefCrc32(SFileRecordImage(s.key, s.dummy).data(), 48));
        } else {
            EXPECT_TRUE(FXErrorUtil::IsWin32(e, 0x306));
            EXPECT_EQ(e.Detail()->text, "Key is not sorted");
            EXPECT_EQ(idx.GetLastKey(), lastKey);
        }
        EXPECT_EQ(idx.EntryCount(), total);
        // A filler raises both the total and the filler count, so the number of live records is
        // the difference of the two.
        EXPECT_EQ(idx.m_Hdr.DummyEntries, dummies);
    }
    uint64_t size = 0;
    ASSERT_FALSE(idx.GetSize(size).IsError());
    // Four of the six steps were accepted: 512 + 4 * 56 = 736 bytes.
    EXPECT_EQ(size, 512u + 4 * 56);
}

TEST_F(IndexSearchTest, WalkSkipsFillers) {
    struct Case {
        char const* name;
        uint64_t records;
        uint64_t dummyEvery;
        std::vector<uint64_t> live;
    };
    Case const cases[] = {
        {"empty", 0, 0, {}},
        {"every third a filler", 10, 3, {1, 2, 4, 5, 7, 8, 10}},
        {"only fillers", 4, 1, {}},
        {"last is a filler", 4, 4, {1, 2, 3}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SFileIndex idx(nullptr, &m_Params);
        Fill(idx, Multiples(1, c.records), c.dummyEvery);
        EXPECT_EQ(WalkKeys(idx), c.live);
        // Closes the writer so that its exclusive lock does not refuse the read-only open below.
        // Both objects end with the iteration, which lets the next case create the same path
        // again.
        ASSERT_FALSE(idx.Close().IsError());
        SFileIndex back(nullptr, &m_Params);
        ASSERT_FALSE(back.Open(m_Path, 1).IsError());
        EXPECT_EQ(WalkKeys(back), c.live);
        // The keys run from 1 to c.records, so the last key equals the count; for the empty index
        // it is 0.
        EXPECT_EQ(back.GetLastKey(), c.records) << "the last key is read even from a filler";
        // A finished walk starts again from the first record.
        int64_t pos = -1;
        SSfileContainerIndexEntry r;
        ASSERT_FALSE(back.GetNextEntry(pos, r).IsError());
        // Position is key - 1 here. With fillers only there is no live record, and the position
        // stays -1.
        EXPECT_EQ(pos, c.live.empty() ? -1 : static_cast<int64_t>(c.live[0] - 1));
    }
}

TEST_F(IndexSearchTest, SearchAndNextOverPresentAbsentAndBoundaryKeys) {
    SFileIndex idx(nullptr, &m_Params);
    Fill(idx, Multiples(10, 1000));  // keys 10 .. 10000 at positions 0 .. 999
    // Columns are key, position, low and next position. For 505, fifty keys (10 to 500) lie below,
    // so low is 50 and the next record, 510, is at position 50. Keys past 10000 end with low 1000
    // and no next record.
    std::vector<Probe> const probes = {
        {1, -1, 0, 0},         {0, -1, 0, 0},        {10, 0, 0, 1},        {15, -1, 1, 1},
        {500, 49, 0, 50},      {505, -1, 50, 50},    {9990, 998, 0, 999},  {10000, 999, 0, -1},
        {10001, -1, 1000, -1}, {~0ull, -1, 1000, -1}, {4990, 498, 0, 499},  {5000, 499, 0, 500},
    };
    for (int pass = 0; pass < 2; ++pass) {  // the second pass runs on the filled search-path cache
        SCOPED_TRACE(pass);
        CheckProbes(idx, probes);
    }
    ASSERT_FALSE(idx.Close().IsError());
    // A new object starts without the cached search path, so the same answers must now come from
    // the reopened file.
    SFileIndex ro(nullptr, &m_Params);
    ASSERT_FALSE(ro.Open(m_Path, 1).IsError());
    CheckProbes(ro, probes);

    SFileIndex empty(nullptr, &m_Params);
    ASSERT_FALSE(empty.Create(PathIn("empty.idx")).IsError());
    SSfileContainerIndexEntry r;
    // Starts at 0, a valid position, so the -1 below has to be written by the search.
    int64_t pos = 0;
    ASSERT_FALSE(empty.SearchEntry(7, r, pos).IsError());
    EXPECT_EQ(pos, -1);
    ASSERT_FALSE(empty.SearchNextEntry(7, r, pos).IsError());
    EXPECT_EQ(pos, -1);
}

TEST_F(IndexSearchTest, AddressFormsAsTheStoreCallsThem) {
    SFileIndex idx(nullptr, &m_Params);
    ASSERT_FALSE(idx.Create(m_Path).IsError());
    for (uint64_t k : {10, 20, 30}) {
        auto r = SFileRecord(k, k == 20);
        ASSERT_FALSE(idx.AddEntry(&r).IsError());
    }
    SSfileContainerIndexEntry r;
    int64_t pos = 99;
    // A keyed search finds the filler with key 20, while the walk below passes over it.
    ASSERT_FALSE(idx.SearchEntry(20, &r, &pos).IsError());
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(r.ObjectNumber, 20u);
    ASSERT_FALSE(idx.SearchNextEntry(20, &r, &pos).IsError());
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(r.ObjectNumber, 30u);
    std::vector<uint64_t> live;
    // The end of the walk is not an error: the position turns to -1 and the error stays clear.
    for (CYjError e = idx.GetFirstEntry(&pos, &r); !e.IsError() && pos != -1; e = idx.GetNextEntry(&pos, &r))
        live.push_back(r.ObjectNumber);
    EXPECT_EQ(live, (std::vector<uint64_t>{10, 30}));

    // The list makes all five calls before the loop checks the first result. A null record or
    // position is refused with an error, and the null append leaves the count at 3.
    for (CYjError e : {idx.AddEntry(nullptr), idx.SearchEntry(1, nullptr, &pos), idx.SearchNextEntry(1, &r, nullptr),
                       idx.GetFirstEntry(nullptr, &r), idx.GetNextEntry(&pos, nullptr)})
        EXPECT_TRUE(FXErrorUtil::IsWin32(e, 0x306)) << e.AsString();
    EXPECT_EQ(idx.EntryCount(), 3u);
}

TEST_F(IndexSearchTest, TenRecordSlotMapAndCachedProbesReadNothing) {
    SFileIndex idx(nullptr, &m_Params);
    Fill(idx, Multiples(10, 10));
    SSfileContainerIndexEntry r;
    int64_t pos = 0;
    // Searching each of the ten keys visits each node of the search tree, so the cache holds the
    // whole tree afterwards.
    for (uint64_t k = 10; k <= 100; k += 10) ASSERT_FALSE(idx.SearchEntry(k, r, pos).IsError());

    // Slots number the binary search tree like a heap: the root is 1, and the halves below slot s
    // are 2s and 2s + 1. Over positions 0 to 9 the root is 4; the left half 0 to 3 has its middle
    // 1 in slot 2, the right half 5 to 9 its middle 7 in slot 3. Position 6 is reached by 4, 7, 5,
    // 6, hence slot 13.
    std::vector<std::pair<int, int64_t>> const slotMap = {{1, 4}, {2, 1}, {3, 7},  {4, 0},  {5, 2},
                                                          {6, 5}, {7, 8}, {11, 3}, {13, 6}, {15, 9}};
    ASSERT_EQ(idx.m_KeyCache.size(), 256u);
    EXPECT_EQ(idx.m_KeyCacheValid.count(), slotMap.size());
    for (auto const& [slot, position] : slotMap) {
        SCOPED_TRACE(slot);
        EXPECT_TRUE(idx.m_KeyCacheValid.test(static_cast<size_t>(slot)));
        EXPECT_EQ(idx.m_KeyCache[slot].Position, position);
        EXPECT_EQ(idx.m_KeyCache[slot].Key, static_cast<uint64_t>(position + 1) * 10);
    }

    // Spoil every cached record but the one at position 6: a search that read any other
    // record would now fail its CRC.
    auto& page = *idx.m_Pages.at(0);
    // Offset 20 lies in the 48 bytes the record checksum covers, so the flipped bits make a read
    // of that record fail.
    for (int64_t p = 0; p < 10; ++p)
        if (p != 6) page.Data[idx.CalculateOffset(p) + 20] ^= 0x55;
    // Keys 50, 80 and 60 are compared from the cache; only the record at position 6 is read, to
    // hand it out, and that one is intact.
    ASSERT_FALSE(idx.SearchEntry(70, r, pos).IsError());
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(r.ObjectNumber, 70u);
    // A miss hands out no record, so the cached keys alone settle it, even though the records on
    // its path are spoilt.
    for (uint64_t absent : {5ull, 35ull, 200ull}) {
        ASSERT_FALSE(idx.SearchEntry(absent, r, pos).IsError()) << absent;
        EXPECT_EQ(pos, -1);
    }
    // An uncached read of a spoilt record fails with the record's CRC error.
    CYjError e = idx.SearchEntry(40, r, pos);
    EXPECT_TRUE(FXErrorUtil::IsMM(e, 0x4b4)) << e.AsString();
    int64_t walk = -1;
    // The walk reads records rather than cached keys, so it already fails at position 0.
    EXPECT_TRUE(FXErrorUtil::IsMM(idx.GetFirstEntry(walk, r), 0x4b4));
    EXPECT_EQ(walk, 0) << "the walk stops at the failing record";

    // An append invalidates the slots: the tree over 11 records is another tree.
    for (int64_t p = 0; p < 10; ++p)
        if (p != 6) page.Data[idx.CalculateOffset(p) + 20] ^= 0x55;
    // The second XOR with the same value has restored the records. With 11 of them the root moves
    // from position 4 to 5, so a slot kept from the old tree would steer the search wrongly.
    auto more = SFileRecord(110);
    ASSERT_FALSE(idx.AddEntry(more).IsError());
    EXPECT_EQ(idx.m_KeyCacheValid.count(), 0u);
    ASSERT_FALSE(idx.SearchEntry(110, r, pos).IsError());
    EXPECT_EQ(pos, 10);
}

TEST_F(IndexSearchTest, SizeCheckAgainstTheFile) {
    SFileIndex idx(nullptr, &m_Params);
    uint64_t size = 1;
    EXPECT_TRUE(FXErrorUtil::IsWin32(idx.GetSize(size), 0x306));
    ASSERT_FALSE(idx.Create(m_Path).IsError());
    ASSERT_FALSE(idx.GetSize(size).IsError());
    // An empty index is just its 128-byte header; the header grows to a full 512-byte block only
    // once a record follows it.
    EXPECT_EQ(size, 128u);
    ASSERT_FALSE(idx.Close().IsError());
    SFileIndex nine(nullptr, &m_Params);
    Fill(nine, Multiples(1, 9));
    ASSERT_FALSE(nine.GetSize(size).IsError());
    // 512 + 9 * 56 = 1016. The remaining 8 bytes of the block cannot hold a tenth record, which
    // would start at 1024.
    EXPECT_EQ(size, 1016u);
    ASSERT_FALSE(nine.Close().IsError());

    // A header whose count disagrees with the file's size, as a damaged aligned file has
    // after its count was taken from the size.
    SFileIndex back(nullptr, &m_Params);
    ASSERT_FALSE(back.Open(m_Path, 1).IsError());
    // Changes only the header in memory. Ten records compute to 1024 + 56 = 1080 bytes, while the
    // file still has 1016.
    back.m_Hdr.TotalEntries = 10;
    CYjError e = back.GetSize(size);
    EXPECT_TRUE(FXErrorUtil::IsMM(e, 0x4b4)) << e.AsString();
    EXPECT_EQ(size, 1080u) << "the computed size is handed out anyway";
}

// One million records: appended, flushed, reopened, walked and searched. Speed is measured
// in bench/IndexFileBench.cpp; this checks the results at that size.
TEST_F(IndexSearchTest, MillionRecords) {
    constexpr uint64_t kRecords = 1000000;
    constexpr uint64_t kDummyEvery = 1000;
    {
        SFileIndex idx(nullptr, &m_Params);
        ASSERT_FALSE(idx.Create(m_Path).IsError());
        for (uint64_t i = 1; i <= kRecords; ++i) {
            // Only even keys are stored, so each odd key is a miss that falls between two
            // neighbours or beyond an end.
            auto r = SFileRecord(2 * i, i % kDummyEvery == 0);
            ASSERT_FALSE(idx.AddEntry(r).IsError()) << i;
        }
        ASSERT_FALSE(idx.Flush().IsError());
        ASSERT_FALSE(idx.Close().IsError());
    }
    // Dividing kRecords - 1 rather than kRecords keeps an exactly full last block from counting as
    // one more. Here 999999 / 9 = 111111 with remainder 0, so the file is 512 * 111112 + 56 =
    // 56889400 bytes.
    EXPECT_EQ(std::filesystem::file_size(m_Path), 512u * (1 + (kRecords - 1) / 9) + ((kRecords - 1) % 9 + 1) * 56);

    SFileIndex idx(nullptr, &m_Params);
    ASSERT_FALSE(idx.Open(m_Path, 1).IsError());
    ASSERT_EQ(idx.EntryCount(), kRecords);
    EXPECT_EQ(idx.GetLastKey(), 2 * kRecords);
    uint64_t size = 0;
    ASSERT_FALSE(idx.GetSize(size).IsError());

    uint64_t live = 0;
    uint64_t expect = 2;
    int64_t pos = -1;
    SSfileContainerIndexEntry r;
    // An error that left the position at -1 would end the loop unseen; the count of live records
    // after it catches such a short walk.
    for (CYjError e = idx.GetFirstEntry(pos, r); pos != -1; e = idx.GetNextEntry(pos, r)) {
        ASSERT_FALSE(e.IsError()) << e.AsString();
        // expect / 2 is the record's number. At key 2000, record 1000, a filler is due, so 2002 is
        // expected instead. One step is enough because two fillers are never adjacent.
        if ((expect / 2) % kDummyEvery == 0) expect += 2;
        ASSERT_EQ(r.ObjectNumber, expect);
        expect += 2;
        ++live;
    }
    EXPECT_EQ(live, kRecords - kRecords / kDummyEvery);

    // 997 shares no factor with 1000, so the samples also meet fillers: i = 665000 is one and is
    // still found by key. At i = 332999 the next record is a filler, and SearchNextEntry returns
    // it rather than skipping it.
    for (uint64_t i = 1; i <= kRecords; i += 997) {
        int64_t at = -2;
        ASSERT_FALSE(idx.SearchEntry(2 * i, r, at).IsError());
        ASSERT_EQ(at, static_cast<int64_t>(i - 1));
        ASSERT_FALSE(idx.SearchEntry(2 * i + 1, r, at).IsError());
        ASSERT_EQ(at, -1);
        ASSERT_FALSE(idx.SearchNextEntry(2 * i + 1, r, at).IsError());
        ASSERT_EQ(at, i < kRecords ? static_cast<int64_t>(i) : -1);
    }
    // The sampling stops at i = 999992, so the last record is checked separately, as is a key
    // below the first one.
    int64_t at = 0;
    ASSERT_FALSE(idx.SearchEntry(2 * kRecords, r, at).IsError());
    EXPECT_EQ(at, static_cast<int64_t>(kRecords - 1));
    ASSERT_FALSE(idx.SearchNextEntry(1, r, at).IsError());
    EXPECT_EQ(at, 0);
}

}  // namespace
