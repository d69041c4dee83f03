// SFileCompactionMapMerge: the worked compactions, the domain it refuses, the stored form
// of its result, and a compaction carried out on real bytes that the readers translate
// back.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MediaFileSystem/SFileCompactionMap.h"
#include "platform/fs/FileInterface.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/MediaFileSystem/SFileTestFiles.h"
#include "tests/support/ZqTestEnv.h"

using namespace sftest;

namespace {

// Offset and length with a defaulted operator==, so that whole vectors of ranges can be compared
// in one EXPECT_EQ.
struct Range {
    uint64_t offset;
    uint64_t length;
    bool operator==(Range const&) const = default;
};

std::vector<SSFileRange> Holes(std::vector<Range> const& ranges) {
    std::vector<SSFileRange> out;
    for (auto const& r : ranges) {
        SSFileRange h;
        h.ullOffset = r.offset;
        h.ullLength = r.length;
        out.push_back(h);
    }
    return out;
}

std::vector<Range> Plain(std::vector<SSFileRange> const& ranges) {
    std::vector<Range> out;
    for (auto const& r : ranges) out.push_back({r.ullOffset, r.ullLength});
    return out;
}

std::vector<MapEntry> Entries(CSFileCompactionMap const& map) {
    std::vector<MapEntry> out;
    for (uint32_t i = 0; i < map.Header().uEntryCount; ++i)
        out.push_back({map.Entries()[i].uLogicalOff, map.Entries()[i].uPhysicalOff});
    return out;
}

// Goes through the stored form rather than host-order entries, so Unserialize does the conversion.
// Count and size must describe the same bytes: three entries give 72. uCrc32 is left as a new
// header holds it.
void Load(CSFileCompactionMap& map, std::vector<MapEntry> const& entries) {
    std::vector<uint8_t> const stored = EntryBytes(entries);
    SCompactionMapHeader h;
    h.uEntryCount = static_cast<uint32_t>(entries.size());
    h.uSizeOnMedia = static_cast<uint32_t>(stored.size());
    map.Unserialize(reinterpret_cast<SCompactionMapEntry const*>(stored.data()), h);
}

// The map of a 5000-byte file after holes [1000, 1500) and [3000, 3200) went.
std::vector<MapEntry> const kCompactedOnce = {{128, 328}, {1500, 1200}, {3200, 2700}};

using CompactionMergeTest = ZqTestEnv;

}  // namespace

// Holes are given as logical offsets, kept ranges as physical offsets in the old file. New data
// starts behind the 128-byte SFile header, the 128-byte map header and 24 bytes per entry. In the
// first case three entries put it at 128 + 128 + 72 = 328; the 872 bytes kept from 128 push
// logical 1500 to 1200, and the next 1500 bytes push logical 3200 to 2700. The compacted file thus
// ends at 2700 + 1800 = 4500, the end used by the later cases.
TEST_F(CompactionMergeTest, WorkedCompactions) {
    struct Case {
        char const* name;
        std::vector<MapEntry> map;
        uint64_t end;
        std::vector<Range> holes;
        std::vector<Range> kept;
        std::vector<MapEntry> result;
        uint64_t keptBytes;
        uint64_t droppedBytes;
    };
    // In the second case logical 2000 lies at 1200 + 500 = 1700, so the first kept range runs from
    // 328 to 1700 across two entries, since they touch on disk. The fourth entry moves the data
    // start to 352. In the third, [2900, 3300) covers the old gap [3000, 3200), so just 200 of its
    // 400 bytes are newly dropped. Where nothing new is dropped, the map stays as it was and both
    // the kept list and the counters are empty.
    Case const cases[] = {
        {"two holes in an uncompacted file", {}, 5000, {{1000, 500}, {3000, 200}},
         {{128, 872}, {1500, 1500}, {3200, 1800}}, kCompactedOnce, 4172, 700},
        {"a hole inside a kept range", kCompactedOnce, 4500, {{2000, 500}},
         {{328, 1372}, {2200, 2300}}, {{128, 352}, {1500, 1224}, {2500, 1724}, {3200, 2224}}, 3672, 500},
        {"a hole across an old gap", kCompactedOnce, 4500, {{2900, 400}},
         {{328, 2272}, {2800, 1700}}, {{128, 328}, {1500, 1200}, {3300, 2600}}, 3972, 200},
        {"no holes", kCompactedOnce, 4500, {}, {}, kCompactedOnce, 0, 0},
        {"only an old gap again", kCompactedOnce, 4500, {{1000, 500}}, {}, kCompactedOnce, 0, 0},
        {"holes before the first entry only", {{1000, 500}}, 3000, {{200, 100}, {300, 50}}, {}, {{1000, 500}}, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CSFileCompactionMap map;
        Load(map, c.map);
        std::vector<SSFileRange> holes = Holes(c.holes);
        std::vector<SSFileRange> kept;
        // Starting at 99 shows that Merge sets the counters itself, also in the cases that expect
        // 0.
        uint64_t keptBytes = 99;
        uint64_t droppedBytes = 99;
        ASSERT_EQ(map.Merge(&holes, 0, c.end, kept, keptBytes, droppedBytes), 0);
        EXPECT_EQ(Plain(kept), c.kept);
        EXPECT_EQ(Entries(map), c.result);
        EXPECT_EQ(keptBytes, c.keptBytes);
        EXPECT_EQ(droppedBytes, c.droppedBytes);
        // The size on media follows from the new entry count at 24 bytes an entry, so it must grow
        // with the map when a hole splits a range.
        EXPECT_EQ(map.Header().uSizeOnMedia, 24 * c.result.size());
    }
}

// A refusal is -1 with the map's entries untouched and the kept list emptied, so a caller cannot
// go on with half a result.
TEST_F(CompactionMergeTest, HolesOutsideTheDomainLeaveTheMap) {
    struct Case {
        char const* name;
        std::vector<MapEntry> map;
        uint64_t end;
        std::vector<Range> holes;
    };
    // Limits by number: 4900 + 101 is 5001, one past the logical end. For the compacted file that
    // end is 3200 + (4500 - 2700) = 5000, although the file itself ends at 4500. 1000 + ~0 wraps
    // to 999, which a plain end comparison would accept. An end of 328 leaves the first range no
    // bytes. In the last map 1200 - 328 = 872 physical bytes would have to fit the 72 logical
    // bytes from 128 to 200.
    Case const cases[] = {
        {"in the SFile header", {}, 5000, {{100, 50}}},
        {"descending", {}, 5000, {{3000, 100}, {1000, 100}}},
        {"overlapping", {}, 5000, {{1000, 100}, {1050, 100}}},
        {"empty hole", {}, 5000, {{1000, 0}}},
        {"beyond the end", {}, 5000, {{4900, 101}}},
        {"beyond the logical end of a compacted file", kCompactedOnce, 4500, {{4900, 101}}},
        {"wrapping length", {}, 5000, {{1000, ~0ull}}},
        {"file ending in its header", {}, 128, {{200, 10}}},
        {"file ending before its first range", kCompactedOnce, 328, {{200, 10}}},
        {"map not ascending", {{1500, 1200}, {128, 328}}, 4500, {{2000, 10}}},
        {"range longer than its logical span", {{128, 328}, {200, 1200}}, 4500, {{2000, 10}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CSFileCompactionMap map;
        Load(map, c.map);
        std::vector<SSFileRange> holes = Holes(c.holes);
        // One stale range goes in, so that the emptiness check below shows Merge clearing the list
        // even when it refuses.
        std::vector<SSFileRange> kept(1);
        uint64_t keptBytes = 0;
        uint64_t droppedBytes = 0;
        EXPECT_EQ(map.Merge(&holes, 0, c.end, kept, keptBytes, droppedBytes), -1);
        EXPECT_EQ(Entries(map), c.map);
        EXPECT_TRUE(kept.empty());
    }
    CSFileCompactionMap map;
    std::vector<SSFileRange> kept;
    uint64_t a = 0;
    uint64_t b = 0;
    EXPECT_EQ(map.Merge(nullptr, 0, 5000, kept, a, b), -1);
}

TEST_F(CompactionMergeTest, SerializedMapPassesTheLoader) {
    CSFileCompactionMap map;
    std::vector<SSFileRange> holes = Holes({{1000, 500}, {3000, 200}});
    std::vector<SSFileRange> kept;
    uint64_t keptBytes = 0;
    uint64_t droppedBytes = 0;
    ASSERT_EQ(map.Merge(&holes, 0, 5000, kept, keptBytes, droppedBytes), 0);

    // Serialize writes the media byte order into the caller's buffer, which must have room for
    // uEntryCount entries. The checksum in the header covers these serialized bytes, not the
    // host-order entries in memory.
    std::vector<SCompactionMapEntry> stored(map.Header().uEntryCount);
    map.Serialize(stored.data());
    std::vector<uint8_t> bytes(24 * stored.size());
    std::memcpy(bytes.data(), stored.data(), bytes.size());
    EXPECT_EQ(bytes, EntryBytes(kCompactedOnce));
    EXPECT_EQ(map.Header().uCrc32, RefCrc32(bytes.data(), bytes.size()));

    std::vector<uint8_t> file = SFileHeader(2);
    std::vector<uint8_t> const header = MapHeaderBytes({"10PMOC", map.Header().uCrc32, map.Header().uSizeOnMedia,
                                                        map.Header().uEntryCount});
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), bytes.begin(), bytes.end());
    // Zero bytes stand for the kept data, which gives the file the length that its map implies;
    // the loader test needs no real content.
    file.resize(file.size() + keptBytes);
    std::string const path = PathIn("SFILE_1");
    idxtest::WriteFile(path, file);
    CFSInitParams params;
    std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
    ASSERT_FALSE(f->Open(path.c_str(), CFileInterface::kOpenSetRead, 0).IsError());
    CSFileCompactionMap loaded;
    CYjError err = sifs::GetCompactionMap(f.get(), loaded);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // Compare yields 0 for a difference and 1 for a match. The serialized buffer differs because
    // of its byte order, and two entries differ from three because of the count, though both of
    // them agree.
    EXPECT_EQ(loaded.Compare(stored.data(), 3), 0) << "Compare takes host-order entries";
    std::vector<SCompactionMapEntry> host(map.Entries(), map.Entries() + 3);
    EXPECT_EQ(loaded.Compare(host.data(), 3), 1);
    EXPECT_EQ(loaded.Compare(host.data(), 2), 0);
}

// Ranges join when one starts exactly where the last one ends: 100 + 10 = 110 takes in the second,
// giving an end of 115. The third starts at 116, one byte later, and so opens a new range, which
// the fourth extends at 120.
TEST_F(CompactionMergeTest, MergeValidRangeJoinsTouchingRanges) {
    std::vector<SSFileRange> ranges;
    for (Range r : std::vector<Range>{{100, 10}, {110, 5}, {116, 4}, {120, 1}}) {
        SSFileRange x;
        x.ullOffset = r.offset;
        x.ullLength = r.length;
        CSFileCompactionMap::MergeValidRange(ranges, x);
    }
    EXPECT_EQ(Plain(ranges), (std::vector<Range>{{100, 15}, {116, 5}}));
}

// Compacts an SFile of known bytes several times over, as the compactor would: merge, copy
// every kept range behind the new map, and check that every logical offset still reads its
// original byte and every dropped one has no place.
TEST_F(CompactionMergeTest, CompactedFilesReadBackThroughTheirMaps) {
    // The byte depends on the logical offset, so data read from a wrong place tends to differ. The
    // shifted term keeps the pattern from repeating every 256 bytes, as the product alone would.
    auto original = [](uint64_t logical) { return static_cast<uint8_t>((logical * 131) ^ (logical >> 7)); };
    uint64_t const logicalEnd = 12000;
    // A fixed seed makes the holes the same on each run, so a failing trial can be repeated.
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<uint8_t> file = SFileHeader(1);
        for (uint64_t x = 128; x < logicalEnd; ++x) file.push_back(original(x));
        std::vector<bool> dropped(logicalEnd, false);
        CSFileCompactionMap map;
        for (int round = 0; round < 4; ++round) {
            std::vector<Range> ranges;
            uint64_t at = 128 + rng() % 300;
            while (at < logicalEnd) {
                uint64_t const len = 1 + rng() % 700;
                if (at + len > logicalEnd) break;
                ranges.push_back({at, len});
                // The extra 1 leaves at least one byte between holes, which keeps them ascending
                // and apart as Merge demands. They are drawn anew each round and may fall on bytes
                // dropped earlier.
                at += len + 1 + rng() % 1500;
            }
            std::vector<SSFileRange> holes = Holes(ranges);
            std::vector<SSFileRange> kept;
            uint64_t keptBytes = 0;
            uint64_t droppedBytes = 0;
            // The end passed is the physical size of the current file, which shrinks from round to
            // round, while the holes keep their logical offsets.
            ASSERT_EQ(map.Merge(&holes, 0, file.size(), kept, keptBytes, droppedBytes), 0);
            // Counts the bytes dropped for the first time. Those already gone have no bytes in the
            // current file, so Merge must leave them out of droppedBytes too.
            uint64_t fresh = 0;
            for (auto const& r : ranges)
                for (uint64_t x = r.offset; x < r.offset + r.length; ++x) fresh += !dropped[x], dropped[x] = true;
            // An empty kept list means that nothing new goes, so the file and its map stay valid
            // as they are and no copy is made.
            if (kept.empty()) continue;
            EXPECT_EQ(droppedBytes, fresh);

            std::vector<SCompactionMapEntry> stored(map.Header().uEntryCount);
            map.Serialize(stored.data());
            std::vector<uint8_t> next = SFileHeader(2);
            std::vector<uint8_t> const header = MapHeaderBytes(
                {"10PMOC", map.Header().uCrc32, map.Header().uSizeOnMedia, map.Header().uEntryCount});
            next.insert(next.end(), header.begin(), header.end());
            auto const* raw = reinterpret_cast<uint8_t const*>(stored.data());
            next.insert(next.end(), raw, raw + map.Header().uSizeOnMedia);
            // Kept ranges are positions in the old file, so they are copied before it is replaced.
            // Their order must be preserved, because the new map assumes the data lies in
            // sequence.
            for (auto const& r : kept) next.insert(next.end(), file.begin() + r.ullOffset, file.begin() + r.End());
            EXPECT_EQ(next.size() - 256 - map.Header().uSizeOnMedia, keptBytes);
            file = std::move(next);
        }
        std::string const path = PathIn("SFILE_" + std::to_string(trial));
        idxtest::WriteFile(path, file);
        CFSInitParams params;
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
        ASSERT_FALSE(f->Open(path.c_str(), CFileInterface::kOpenSetRead, 0).IsError());
        CSFileCompactionMap loaded;
        ASSERT_FALSE(sifs::GetCompactionMap(f.get(), loaded).IsError());
        int wrong = 0;
        for (uint64_t x = 128; x < logicalEnd && wrong < 5; ++x) {
            // ~0 is the answer for an offset without a place. A kept offset must lie inside the
            // file and hold its original byte; counting stops at five errors to keep the output
            // short.
            uint64_t const p = loaded.GetPhysicalOffset(x, false);
            if (dropped[x]) {
                if (p != ~0ull) ++wrong, ADD_FAILURE() << "dropped " << x << " -> " << p;
            } else if (p >= file.size() || file[p] != original(x)) {
                ++wrong, ADD_FAILURE() << "kept " << x << " -> " << p;
            }
        }
        // Checks the reader that works from the file as well, on the first dropped offset: it must
        // report 774 rather than hand out a position.
        unsigned long physical = 0;
        for (uint64_t x = 128; x < logicalEnd; ++x) {
            if (!dropped[x]) continue;
            EXPECT_TRUE(FXErrorUtil::IsWin32(sifs::GetCompactedOffset(f.get(), x, physical), 774));
            break;
        }
    }
}
