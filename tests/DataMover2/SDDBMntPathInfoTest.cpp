// _SDDBMntPathInfo: index-entry classification, SFile fragmentation thresholds, cloud sizes and the report lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/SDDBMntPathInfo.h"
#include "common/ZQlog.h"
#include "platform/log/EvDebug.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Feeds _SDDBMntPathInfo made-up index entries and checks what it counts and prints.
// UpdateCounters adds an entry to the counts of the SFile being walked, blksInfoSfileBased. When
// the SFile number changes, or a test calls UpdateSfileFragInfo, those counts become an idle
// percentage, raise the threshold arrays and are added to blksInfoMPBased. The last SFile
// therefore needs the explicit call before sums are checked. The report tests set the sums
// directly and compare the text.
struct Entry {
    uint32_t flags;
    uint64_t size;
    uint32_t sfile = 1;
};

// The debug lines logged since the last clear, without the logger's prefix.
std::vector<std::string> LoggedTexts() {
    std::vector<std::string> out;
    for (auto const& l : EvDebug::RecentLines()) {
        auto const at = l.find(": ");
        out.push_back(at == std::string::npos ? l : l.substr(at + 2));
    }
    return out;
}

// The value must not exceed 15 characters: 15 - v.size() is unsigned and would wrap to a huge
// length, which makes the string constructor throw.
std::string R15(std::string const& v) { return std::string(15 - v.size(), ' ') + v; }

bool ProgramLogHas(std::string const& text) {
    return zqtest::FileText(zqlog::kDefaultLogName).find(text) != std::string::npos;
}

}  // namespace

class SDDBMntPathInfoTest : public ZqTestEnv {
protected:
    // A cloud mount path that knows its SFiles' sizes, walking chunk [5, 6, 7].
    static void AccurateCloud(_SDDBMntPathInfo& mp) {
        mp.m_uChnkKey1 = 5;
        mp.m_uChnkKey2 = 6;
        mp.m_ullChnkKey3 = 7;
        mp.m_bIsCloudAccurate = true;
        mp.SetIsCloud(true);
    }
};

// Counts of the SFile being walked, before it is finished. Sizes are distinct powers of ten
// so that each size sum shows which entries went where.
TEST_F(SDDBMntPathInfoTest, EntriesAreClassifiedByStoreKind) {
    struct Case {
        char const* name;
        bool cloud;
        bool accurate;
        std::vector<Entry> entries;
        uint64_t valid, idle, removed;              // blocks
        uint64_t validSize, idleSize, removedSize;  // bytes
    };
    // In the first case 0x4 puts 10 bytes under removed and marks the SFile, 0x2 adds 100, and the
    // unflagged 1000 follows only because of the mark: 1110 bytes in 3 blocks. On a cloud path 0x2
    // needs the mark too, so there the order of 0x2 and 0x4 changes the result.
    Case const cases[] = {
        {"disk: a removed block marks the SFile, its later idle entries count removed", false, false,
         {{0x1, 1}, {0x4, 10}, {0x2, 100}, {0x0, 1000}}, 1, 0, 3, 1, 0, 1110},
        {"cloud: the same sequence", true, false, {{0x1, 1}, {0x4, 10}, {0x2, 100}, {0x0, 1000}}, 1, 0, 3, 1, 0, 1110},
        {"disk: 0x2 before 0x4 is removed", false, false, {{0x1, 1}, {0x2, 10}, {0x4, 100}}, 1, 0, 2, 1, 0, 110},
        {"cloud: 0x2 before 0x4 is idle", true, false, {{0x1, 1}, {0x2, 10}, {0x4, 100}}, 1, 1, 1, 1, 10, 100},
        {"disk: 0x8 marks the SFile too", false, false, {{0x8, 1}, {0x0, 10}}, 0, 0, 2, 0, 0, 11},
        {"disk: 0x20 is removed without marking", false, false, {{0x20, 1}, {0x0, 10}}, 0, 1, 1, 0, 10, 1},
        {"cloud: 0x20 is removed without marking", true, false, {{0x20, 1}, {0x0, 10}, {0x2, 100}}, 0, 2, 1, 0, 110,
         1},
        {"cloud: 0x20 wins over 0x2", true, false, {{0x22, 1}}, 0, 0, 1, 0, 0, 1},
        {"the valid bit decides first and marks nothing", false, false, {{0x5, 1}, {0x0, 10}}, 1, 1, 0, 1, 10, 0},
        {"cloud with accurate sizes classifies only valid blocks", true, true,
         {{0x1, 1}, {0x4, 10}, {0x2, 100}, {0x0, 1000}, {0x20, 10000}}, 1, 0, 0, 1, 0, 0},
        {"a new SFile starts unmarked and with fresh counts", false, false, {{0x4, 1, 1}, {0x0, 10, 2}}, 0, 1, 0, 0,
         10, 0},
        {"cloud: a new SFile starts unmarked", true, false, {{0x4, 1, 1}, {0x2, 10, 2}, {0x0, 100, 2}}, 0, 2, 0, 0,
         110, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        _SDDBMntPathInfo mp;
        mp.m_bIsCloudAccurate = c.accurate;
        mp.SetIsCloud(c.cloud);
        uint64_t total = 0;
        uint64_t count = 0;
        for (auto const& e : c.entries) {
            mp.UpdateCounters(e.flags, e.size, e.sfile);
            // The counts restart with a new SFile number, so only entries of the last SFile are
            // summed. {0x4, 1, 1}, {0x0, 10, 2} leaves one block of 10 bytes.
            if (e.sfile == c.entries.back().sfile) {
                total += e.size;
                ++count;
            }
        }
        auto const& s = mp.blksInfoSfileBased;
        EXPECT_EQ(mp.m_iCurSfile, static_cast<int32_t>(c.entries.back().sfile));
        // The totals take in unclassified entries as well: with accurate cloud sizes the five
        // entries give 11111 bytes in total, of which only the valid 1 has a class.
        EXPECT_EQ(s.m_ullTotal, count);
        EXPECT_EQ(s.m_ullTotalSize, total);
        EXPECT_EQ(s.m_ullValid, c.valid);
        EXPECT_EQ(s.m_ullIdle, c.idle);
        EXPECT_EQ(s.m_ullPhyRemoved, c.removed);
        EXPECT_EQ(s.m_ullValidSize, c.validSize);
        EXPECT_EQ(s.m_ullIdleSize, c.idleSize);
        EXPECT_EQ(s.m_ullPhyRemovedSize, c.removedSize);
        EXPECT_EQ(s.m_ullSpare, 0u);
        EXPECT_EQ(s.m_ullSpareSize, 0u);
    }
}

// One SFile of one valid block and two idle blocks, finished: the cumulative thresholds it
// lands under, with its idle bytes and blocks.
TEST_F(SDDBMntPathInfoTest, FinishedSfileCountsUnderEveryThresholdItReaches) {
    struct Case {
        uint64_t idle, valid;
        int thresholds;  // how many of 20/40/60/80 it is counted under
    };
    // The share is idle * 100 / (idle + valid) in whole numbers: 300 and 700 give 30, which
    // reaches only 20, and 100 and 1 give 99, which reaches all four. A share equal to a threshold
    // counts under it.
    Case const cases[] = {
        {300, 700, 1}, {80, 20, 4}, {0, 100, 0}, {19, 81, 0}, {20, 80, 1},   {39, 61, 1}, {40, 60, 2},
        {60, 40, 3},   {79, 21, 3}, {81, 19, 4}, {199, 801, 0} /* 19.9 truncates */, {100, 1, 4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.idle) + " idle, " + std::to_string(c.valid) + " valid");
        _SDDBMntPathInfo mp;
        mp.UpdateCounters(0x1, c.valid, 3);
        uint64_t idleBlocks = 0;
        if (c.idle) {
            mp.UpdateCounters(0x0, c.idle / 2, 3);
            // Taking the remainder keeps odd sizes whole, 39 as 19 + 20. Two blocks make the
            // expected block count differ from the SFile count of 1.
            mp.UpdateCounters(0x0, c.idle - c.idle / 2, 3);
            idleBlocks = 2;
        }
        mp.UpdateSfileFragInfo();
        EXPECT_EQ(mp.m_ullTotalSfiles, 1u);
        for (int i = 0; i < 4; ++i) {
            // With 60 idle and 40 valid, thresholds is 3: indexes 0, 1 and 2 each hold the SFile
            // and its 60 bytes, and index 3 stays 0.
            bool const under = i < c.thresholds;
            EXPECT_EQ(mp.m_ullFragSfiles[i], under ? 1u : 0u) << "threshold " << i;
            EXPECT_EQ(mp.m_ullReclaimableSize[i], under ? c.idle : 0u) << "threshold " << i;
            EXPECT_EQ(mp.m_ullReclaimableBlks[i], under ? idleBlocks : 0u) << "threshold " << i;
        }
        EXPECT_EQ(mp.blksInfoMPBased.m_ullTotal, 1 + idleBlocks);
        EXPECT_EQ(mp.blksInfoMPBased.m_ullIdleSize, c.idle);
        EXPECT_EQ(mp.blksInfoMPBased.m_ullValidSize, c.valid);
    }
}

// The idle share would be 100 percent, yet no threshold moves, because an SFile without a valid
// block is not counted as one. It still hands its 2 blocks, idle and removed, to the mount path
// sums when it is finished.
TEST_F(SDDBMntPathInfoTest, SfileWithoutValidBlockReachesOnlyTheMountPathSums) {
    _SDDBMntPathInfo mp;
    mp.UpdateCounters(0x0, 500, 4);
    mp.UpdateCounters(0x20, 70, 4);
    mp.UpdateSfileFragInfo();
    EXPECT_EQ(mp.m_ullTotalSfiles, 0u);
    EXPECT_EQ(mp.blksInfoMPBased.m_ullTotal, 2u);
    EXPECT_EQ(mp.blksInfoMPBased.m_ullIdle, 1u);
    EXPECT_EQ(mp.blksInfoMPBased.m_ullIdleSize, 500u);
    EXPECT_EQ(mp.blksInfoMPBased.m_ullPhyRemovedSize, 70u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(mp.m_ullFragSfiles[i], 0u);
        EXPECT_EQ(mp.m_ullReclaimableBlks[i], 0u);
        EXPECT_EQ(mp.m_ullReclaimableSize[i], 0u);
    }
}

// A change of SFile number finishes the previous SFile once; the last one waits for the caller.
TEST_F(SDDBMntPathInfoTest, NextSfileFinishesThePreviousOne) {
    _SDDBMntPathInfo mp;
    mp.m_uChnkKey1 = 11;
    mp.m_uChnkKey2 = 22;
    mp.m_ullChnkKey3 = 33;
    mp.UpdateCounters(0x1, 100, 1);
    mp.UpdateCounters(0x0, 300, 1);
    // This entry first closes SFile 1, whose 300 idle of 400 bytes put it under 20, 40 and 60 but
    // not 80, and is then counted alone for SFile 2.
    mp.UpdateCounters(0x1, 50, 2);
    EXPECT_EQ(mp.m_ullTotalSfiles, 1u);
    EXPECT_EQ(mp.m_ullFragSfiles[3], 0u);
    EXPECT_EQ(mp.m_ullFragSfiles[2], 1u);  // 75 %
    EXPECT_EQ(mp.blksInfoMPBased.m_ullTotal, 2u);
    EXPECT_EQ(mp.blksInfoSfileBased.m_ullTotal, 1u);
    EXPECT_EQ(mp.blksInfoSfileBased.m_ullValidSize, 50u);
    EXPECT_TRUE(ProgramLogHas("Chnk [11, 22, 33], Sfile 1, Fr 75%, Blks (Idl/Val/Tot = 1/1/2), IdleSize=300, "
                              "ValSize=100"));
    mp.UpdateSfileFragInfo();
    EXPECT_EQ(mp.m_ullTotalSfiles, 2u);
    EXPECT_EQ(mp.blksInfoMPBased.m_ullTotal, 3u);
    EXPECT_EQ(mp.blksInfoMPBased.m_ullValidSize, 150u);
    EXPECT_EQ(mp.m_iCurSfile, 2);
}

TEST_F(SDDBMntPathInfoTest, CloudEntriesAreLoggedWithTheMarkBeforeTheEntry) {
    _SDDBMntPathInfo mp;
    mp.m_uChnkKey1 = 1;
    mp.m_uChnkKey2 = 2;
    mp.m_ullChnkKey3 = 30000000000ull;
    mp.SetIsCloud(true);
    mp.UpdateCounters(0x4, 10, 7);
    mp.UpdateCounters(0x0, 20, 7);
    // The line shows the state before its entry is applied, so the 0x4 entry that sets the mark
    // still prints 0 and the next one prints 1.
    EXPECT_TRUE(ProgramLogHas("Chnk [1, 2, 30000000000], Sfile 7, uSize=10, uFlags=4, m_bSfileDeleted=0"));
    EXPECT_TRUE(ProgramLogHas("Chnk [1, 2, 30000000000], Sfile 7, uSize=20, uFlags=0, m_bSfileDeleted=1"));
}

// Accurate cloud sizes: idle and removed bytes come from the SFile's stored size.
TEST_F(SDDBMntPathInfoTest, CloudAccurateSizesReplaceIdleAndRemovedBytes) {
    // Idle becomes physical - valid and removed becomes total - physical, with 0 in place of a
    // negative result. 800 gives 200 and 200, 1200 gives 600 and 0, and 500 gives 0 and 500. The
    // parts need not add up to the total: in the case of 500 they make 600 + 0 + 500.
    struct Case {
        uint64_t physical;
        uint64_t idle, removed;
        uint64_t reclaimed20;
    };
    // Valid 600 bytes of a 1000-byte total.
    Case const cases[] = {
        {800, 200, 200, 200},   // 25 %
        {1200, 600, 0, 600},    // 50 %, nothing removed
        {500, 0, 500, 0},       // less than the valid bytes: no idle bytes
        {600, 0, 400, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.physical);
        _SDDBMntPathInfo mp;
        AccurateCloud(mp);
        mp.GetSfileSizes()[9] = c.physical;
        mp.UpdateCounters(0x1, 600, 9);
        mp.UpdateCounters(0x2, 400, 9);
        mp.UpdateSfileFragInfo();
        EXPECT_EQ(mp.m_ullTotalSfiles, 1u);
        EXPECT_EQ(mp.blksInfoMPBased.m_ullIdleSize, c.idle);
        EXPECT_EQ(mp.blksInfoMPBased.m_ullPhyRemovedSize, c.removed);
        EXPECT_EQ(mp.blksInfoMPBased.m_ullTotal, 2u);
        EXPECT_EQ(mp.m_ullReclaimableSize[0], c.reclaimed20);
        EXPECT_TRUE(ProgramLogHas("Chnk [5, 6, 7], Sfile 9 : Valid [600], Physical [" + std::to_string(c.physical) +
                                  "], Total [1000] -> Idle [" + std::to_string(c.idle) + "], Removed [" +
                                  std::to_string(c.removed) + "]."));
    }
}

TEST_F(SDDBMntPathInfoTest, CloudSfileMissingFromSizeMapContributesNothing) {
    _SDDBMntPathInfo mp;
    AccurateCloud(mp);
    // Only SFile 8 has a size, so SFile 9 is finished without one. Unlike an SFile without valid
    // blocks it is left out of the mount path sums too, even its 600 valid bytes.
    mp.GetSfileSizes()[8] = 5000;
    mp.UpdateCounters(0x1, 600, 9);
    mp.UpdateCounters(0x2, 400, 9);
    mp.UpdateSfileFragInfo();
    EXPECT_TRUE(ProgramLogHas(
        "Chnk [5, 6, 7], Sfile 9 : Valid [1:600], Physical [0], Total [2:1000] -> Idle [0], Removed [0]."));
    EXPECT_EQ(mp.m_ullTotalSfiles, 0u);
    EXPECT_EQ(mp.blksInfoMPBased.m_ullTotal, 0u);
    EXPECT_EQ(mp.blksInfoMPBased.m_ullTotalSize, 0u);
    EXPECT_EQ(mp.blksInfoMPBased.m_ullValid, 0u);
}

TEST_F(SDDBMntPathInfoTest, IndexFromFragPercentage) {
    struct Case {
        int percent, index;
    };
    // An index covers shares up to and including its percentage, so 20 gives 0 and 21 gives 1. A
    // share above 80 falls back to 0, not to the highest index, and so does a negative one.
    Case const cases[] = {{0, 0},  {20, 0}, {21, 1}, {40, 1}, {41, 2}, {60, 2},
                          {61, 3}, {80, 3}, {81, 0}, {-5, 0}, {1000, 0}};
    for (auto const& c : cases) EXPECT_EQ(_SDDBMntPathInfo::GetIndexFromFragPercentage(c.percent), c.index) << c.percent;
    int const expected[4] = {20, 40, 60, 80};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(_SDDBMntPathInfo::FRAG_PERCENTAGE[i], expected[i]);
}

TEST_F(SDDBMntPathInfoTest, TextOperationsPastTheLastPairLeaveTheBuffer) {
    _SDDBMntPathInfo mp;
    using Op = void (_SDDBMntPathInfo::*)(char*, int) const;
    Op const ops[] = {&_SDDBMntPathInfo::GetChunksFragInfo, &_SDDBMntPathInfo::GetSfileCntrFragInfo,
                      &_SDDBMntPathInfo::GetReclaimableBlksInfo, &_SDDBMntPathInfo::GetReclaimableSizeInfo};
    for (Op op : ops) {
        // A method prints the values at first and first + 1 out of four: from 3 the second would
        // be index 4, and 4 and -1 start outside the array.
        for (int first : {3, 4, -1}) {
            char text[_SDDBMntPathInfo::kInfoTextBytes];
            std::memset(text, 'q', sizeof text);
            text[sizeof text - 1] = '\0';
            (mp.*op)(text, first);
            EXPECT_EQ(std::string(text), std::string(sizeof text - 1, 'q')) << first;
        }
    }
}

// Counters far beyond the field widths make a line longer than the buffer: it is cut there.
TEST_F(SDDBMntPathInfoTest, OverlongTextIsCutToTheBuffer) {
    _SDDBMntPathInfo mp;
    for (auto& v : mp.m_ullReclaimableSize) v = ~0ull;
    mp.blksInfoMPBased.m_ullTotalSize = 1;
    // Twice the size the method may use, so a write past kInfoTextBytes lands in the filled second
    // half, where the last loop finds it.
    char text[2 * _SDDBMntPathInfo::kInfoTextBytes];
    std::memset(text, 'q', sizeof text);
    mp.GetReclaimableSizeInfo(text, 0);
    EXPECT_EQ(std::strlen(text), _SDDBMntPathInfo::kInfoTextBytes - 1);
    EXPECT_EQ(std::string(text).rfind("@ 20% [18446744073709551615 (", 0), 0u) << text;
    for (size_t i = _SDDBMntPathInfo::kInfoTextBytes; i < sizeof text; ++i) ASSERT_EQ(text[i], 'q') << i;
}

TEST_F(SDDBMntPathInfoTest, MountPathReportLines) {
    _SDDBMntPathInfo mp;
    mp.m_uTotalChunks = 7;
    uint32_t const fragChunks[4] = {5, 4, 3, 2};
    for (int i = 0; i < 4; ++i) mp.m_uFragChunks[i] = fragChunks[i];
    mp.m_ullTotalSfiles = 9;
    uint64_t const fragSfiles[4] = {8, 6, 1, 0};
    uint64_t const reclBlks[4] = {2, 1, 1, 0};
    uint64_t const reclSize[4] = {1073741824ull, 536870912ull, 0, 0};
    for (int i = 0; i < 4; ++i) {
        mp.m_ullFragSfiles[i] = fragSfiles[i];
        mp.m_ullReclaimableBlks[i] = reclBlks[i];
        mp.m_ullReclaimableSize[i] = reclSize[i];
    }
    // Shares are of the blocks not removed: 10 - 2 leaves 8, so 2 dormant blocks are 25.00% and 1
    // reclaimable block is 12.50%. For the sizes 2147483648 bytes are left, of which 1073741824
    // are 50.00%.
    auto& b = mp.blksInfoMPBased;
    b.m_ullTotal = 10;
    b.m_ullValid = 6;
    b.m_ullPhyRemoved = 2;
    b.m_ullIdle = 2;
    b.m_ullTotalSize = 3221225472ull;
    b.m_ullValidSize = 1073741824ull;
    b.m_ullPhyRemovedSize = 1073741824ull;
    b.m_ullIdleSize = 1073741824ull;
    // The calls add up: 3145728 bytes in 1.5 + 0.5 seconds. At 1048576 bytes to the MB that is 3
    // MB in 2 seconds, 1.50 MB/s.
    mp.UpdateReadSpeed(1.5, 1048576);
    mp.UpdateReadSpeed(0.5, 2097152);

    EvDebug log("DM_TEST");
    EvDebug::ClearRecentLines();
    mp.LogMPInfo(&log);
    // A size line has 15 more characters for its GB figure and then one space, so 16 spaces keep
    // the second column of both kinds in line.
    std::string const gap(16, ' ');
    std::vector<std::string> const expected = {
        "Chunks - Total [7]",
        "Fragmented: >= 20% [" + R15("5") + "], >= 40% [" + R15("4") + "]",
        "            >= 60% [" + R15("3") + "], >= 80% [" + R15("2") + "]",
        "Sfile containers - Total [9]",
        "Fragmented: >= 20% [" + R15("8") + "], >= 40% [" + R15("6") + "]",
        "            >= 60% [" + R15("1") + "], >= 80% [" + R15("0") + "]",
        "Blks Count - Total [10], Valid [6], PhyRemoved [2], Dormant [2, 25.00%]",
        "Reclaimable: @ 20% [" + R15("2") + ", 25.00%]," + gap + "@ 40% [" + R15("1") + ", 12.50%]",
        "             @ 60% [" + R15("1") + ", 12.50%]," + gap + "@ 80% [" + R15("0") + ",  0.00%]",
        "Blks Size (in Bytes) - Total [3221225472], Valid [1073741824], PhyRemoved [1073741824], Dormant "
        "[1073741824, 50.00%]",
        "Reclaimable: @ 20% [" + R15("1073741824") + " (     1.00 GB), 50.00%], @ 40% [" + R15("536870912") +
            " (     0.50 GB), 25.00%]",
        "             @ 60% [" + R15("0") + " (     0.00 GB),  0.00%], @ 80% [" + R15("0") +
            " (     0.00 GB),  0.00%]",
        "Total - Data Read [3145728] Bytes, Time [2.00] secs., Avg. Speed [1.50] MB/s.",
    };
    EXPECT_EQ(LoggedTexts(), expected);
}

// No blocks and no read time (a chunk whose blocks all lay elsewhere): every share is 0.00%,
// never a quotient of zeros, the speed is 0.00, nothing fails.
TEST_F(SDDBMntPathInfoTest, EmptyRecordReportsWithoutFailing) {
    _SDDBMntPathInfo mp;
    EvDebug log("DM_TEST");
    EvDebug::ClearRecentLines();
    mp.LogMPInfo(&log);
    auto const lines = LoggedTexts();
    // ASSERT ends the test on another count, before the indexes below could pass the end: 6 is the
    // block count, 9 the sizes, 12 the read speed.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[6], "Blks Count - Total [0], Valid [0], PhyRemoved [0], Dormant [0, 0.00%]");
    EXPECT_EQ(lines[9], "Blks Size (in Bytes) - Total [0], Valid [0], PhyRemoved [0], Dormant [0, 0.00%]");
    // A floating-point 0 / 0 prints as nan, so this covers the lines not compared in full.
    for (auto const& line : lines) EXPECT_EQ(line.find("nan"), std::string::npos) << line;
    EXPECT_EQ(lines[12], "Total - Data Read [0] Bytes, Time [0.00] secs., Avg. Speed [0.00] MB/s.");
}

TEST_F(SDDBMntPathInfoTest, BlksInfoSumsAllTenCounters) {
    using B = _SDDBMntPathInfo::_SBlksInfo;
    // A counter added to the struct must be listed here and the loop bounds of 10 raised, or its
    // sum goes unchecked.
    uint64_t B::*const fields[] = {&B::m_ullTotal,     &B::m_ullValid,     &B::m_ullIdle,     &B::m_ullPhyRemoved,
                                   &B::m_ullSpare,     &B::m_ullTotalSize, &B::m_ullValidSize, &B::m_ullIdleSize,
                                   &B::m_ullPhyRemovedSize, &B::m_ullSpareSize};
    B a;
    B b;
    for (size_t i = 0; i < 10; ++i) {
        // Values differ per counter, 1000 and 10 for the first, 1001 and 20 for the second, so
        // adding the wrong counter of b gives a sum that is off by at least 10.
        a.*fields[i] = 1000 + i;
        b.*fields[i] = (i + 1) * 10;
    }
    a += b;
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(a.*fields[i], 1000 + i + (i + 1) * 10) << i;
}
