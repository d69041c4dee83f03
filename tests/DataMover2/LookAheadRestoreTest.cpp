// LookAheadLinkReader in a restore over a chunk whose SFiles are partly compacted: every
// manager (overlapped for cloud storage, non-overlapped, inline) hands every link over in
// order with its stored block; damaged SFiles (missing, truncated, left in the middle of a
// compactor's switch, an unreadable compaction map) cost only their own links, which come
// with an error and never with other bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "hostkit/TestCompactor.h"
#include "platform/control/FsControl.h"
#include "platform/log/EvDebug.h"
#include "tests/DataMover2/LookAheadFixture.h"
#include "tests/support/OutsideCompactor.h"

namespace {

namespace fs = std::filesystem;
namespace fsctl = zqcontrol::fs;

// How the restore reads the SFiles.
struct Mode {
    char const* name;
    bool cloud;
    uint32_t attributes;
    unsigned long ioMode;
    bool inlineRead;
    char const* openedAs;  // the opening's level-3 line
};

void PrintTo(Mode const& m, std::ostream* os) { *os << m.name; }

Mode const kOverlapped{"overlapped (cloud)", true, CSfileMultiBlkRdr::kAttrReadCloudCmpctMap, 0, false,
                       "Using Simulated Ovl mode"};
Mode const kNonOverlapped{"non-overlapped", false, 0, 0, false, "Using Simulated Non-Ovl mode"};
Mode const kInline{"inline", false, 0, CSfileMultiBlkRdr::kIoModeInlineOther, true, "Using inline mode"};
Mode const kCloudInline{"inline (cloud)", true, CSfileMultiBlkRdr::kAttrReadCloudCmpctMap,
                        CSfileMultiBlkRdr::kIoModeInlineCloud, true, "Using inline mode"};

class LookAheadRestoreTest : public LookAheadLinkReaderTest {
protected:
    // Three SFiles of six blocks, every third block pruned; SFiles 1 and 3 compacted by the
    // pruned blocks, so that the blocks behind them moved. One block straddles two slots.
    void SetUpCompactedChunk() {
        zqtest::DedupChunkLayout layout;
        layout.sfiles = 3;
        layout.linksPerSFile = 6;
        layout.prunedEvery = 3;
        layout.linksPerItem = 4;
        layout.blockSizes = {700, 5000, 300, 140000};
        layout.tagCounts = {1, 3, 2, 1};
        SetUpChunk(layout);
        ASSERT_EQ(chunk.links.size(), 12u);
        for (uint32_t sfile : {1u, 3u}) {
            std::vector<zqtest::DroppedRange> holes;
            for (auto const& p : chunk.pruned)
                if (p.sfile == sfile) holes.push_back({p.sfileOffset, p.length});
            ASSERT_EQ(holes.size(), 2u);
            ASSERT_FALSE(zqtest::CompactSFile(CFSInitParams(), chunk.SFilePath(sfile), holes).IsError());
        }
    }

    // A fresh reader of a mover reading the way the mode says.
    void StartMode(Mode const& m) {
        SetRegNumber(CSfileMultiBlkRdr::kRegIoMode, m.ioMode);
        SetRegNumber("SILookAheadBatchSize", 2);
        SetRegNumber("SILookAheadBatchCount", 2);
        NewMover(m.cloud, m.attributes);
        ASSERT_EQ(la->Initialize(6), 0);
    }

    std::vector<size_t> All() const {
        std::vector<size_t> all(chunk.links.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        return all;
    }
};

TEST_F(LookAheadRestoreTest, EveryManagerGivesEveryLinkOfACompactedChunkInOrder) {
    SetUpCompactedChunk();
    SetRegNumber("SILookAheadLogLevel", 3);
    std::vector<size_t> const skipping = {0, 1, 2, 5, 6, 7, 3, 4, 8, 9, 10, 11};
    struct Case {
        Mode mode;
        std::vector<size_t> order;
        bool mismatch;
    } const cases[] = {
        {kOverlapped, All(), false},     {kNonOverlapped, All(), false},   {kInline, All(), false},
        {kCloudInline, All(), false},    {kOverlapped, skipping, true},    {kNonOverlapped, skipping, true},
        {kInline, skipping, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode.name << (c.mismatch ? ", skipping" : ""));
        size_t const openedBefore = LogCount(c.mode.openedAs);
        StartMode(c.mode);
        int mismatches = 0;
        auto const got = Consume(c.order, c.mode.inlineRead, &mismatches);
        ASSERT_EQ(got.size(), c.order.size());
        for (auto const& g : got) {
            SCOPED_TRACE(testing::Message() << "link " << g.link);
            EXPECT_EQ(g.status, 0);
            EXPECT_EQ(g.error, 0);
            EXPECT_EQ(g.mmError, 0);
            EXPECT_FALSE(g.readFailed);
            EXPECT_TRUE(g.bytesMatch);
        }
        EXPECT_EQ(mismatches > 0, c.mismatch);
        la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
        ExpectPoolWhole();
        EXPECT_EQ(la->DeInitialize(), 0);
        EXPECT_GE(LogCount(c.mode.openedAs) - openedBefore, 3u) << "the SFiles are opened the way the mode says";
    }
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u);
}

// Each damage on the chunk, for each way of reading it: the links of the damaged SFile
// come with the record's codes or a failed read, never with other bytes; every other link
// comes with its block; the pool is whole after the stop and nothing is reported through
// zqassert. No password of the file-system parameters reaches a log line on these paths.
class LookAheadDamageTest : public LookAheadRestoreTest, public testing::WithParamInterface<Mode> {};

TEST_P(LookAheadDamageTest, DamagedSFilesCostOnlyTheirOwnLinks) {
    Mode const& mode = GetParam();
    SetUpCompactedChunk();
    zqcontrol::Clock::SetScaled(1000);
    SetRegNumber("SILookAheadLogLevel", 9);
    std::string const backup = PathIn("sfiles");
    fs::create_directories(backup);
    for (uint32_t s = 1; s <= 3; ++s) fs::copy_file(chunk.SFilePath(s), backup + "/" + std::to_string(s));
    auto restoreSFiles = [&] {
        for (uint32_t s = 1; s <= 3; ++s) {
            fs::remove(chunk.SFilePath(s) + SingleInstancer_FS::kCompact2Suffix);
            fs::remove(chunk.SFilePath(s) + SingleInstancer_FS::kCompact2Suffix + ".checkpoint");
            fs::remove(chunk.SFilePath(s));
            fs::copy_file(backup + "/" + std::to_string(s), chunk.SFilePath(s));
        }
    };
    auto firstLinkOf = [&](uint32_t sfile) {
        size_t k = 0;
        while (chunk.links[k].sfile != sfile) ++k;
        return k;
    };
    std::string const index = chunk.chunkDir + "/SFILE_CONTAINER.idx";

    struct Want {
        int32_t error = 0;
        int32_t mm = 0;
        bool readFailed = false;
    };
    Want const ok;
    Want const failedRead{0, 0, true};
    Want const openFailed{LOOK_AHEAD_ERROR_OPENING_SFILE, MMErr::kItemNotFound, false};
    auto switchBegun = [&](Mode const& m) {
        std::string const copy = chunk.SFilePath(3) + SingleInstancer_FS::kCompact2Suffix;
        fs::rename(chunk.SFilePath(3), copy);
        // A cloud switch past its commit point has its checkpoint beside the copy.
        if (m.cloud) std::ofstream(copy + ".checkpoint") << "committed";
    };
    struct Case {
        char const* name;
        uint32_t sfile;  // the damaged SFile
        std::function<void(Mode const&)> damage;
        std::function<Want(Mode const&, size_t)> want;  // for the links of the damaged SFile
        // The SFile's files after the restore ("" the SFile, ".compact2" the copy).
        std::function<std::vector<std::string>(Mode const&)> left;
    };
    auto untouched = [](Mode const&) { return std::vector<std::string>{}; };
    std::unique_ptr<zqtest::OutsideLockHolder> compactor;
    Case const cases[] = {
        {"SFile missing", 2, [&](Mode const&) { fs::remove(chunk.SFilePath(2)); },
         [&](Mode const&, size_t) { return openFailed; }, untouched},
        {"SFile truncated inside its second block: that block and the ones behind fail", 2,
         [&](Mode const&) { fs::resize_file(chunk.SFilePath(2), chunk.links[firstLinkOf(2) + 1].sfileOffset + 100); },
         [&](Mode const&, size_t k) { return k > firstLinkOf(2) ? failedRead : ok; }, untouched},
        {"switch begun: recovered", 3, switchBegun, [&](Mode const&, size_t) { return ok; },
         [](Mode const&) { return std::vector<std::string>{""}; }},
        // A cloud copy without its checkpoint was never committed: it is not switched in.
        {"copy without its SFile (cloud: nor checkpoint)", 3,
         [&](Mode const&) {
             fs::rename(chunk.SFilePath(3), chunk.SFilePath(3) + SingleInstancer_FS::kCompact2Suffix);
         },
         [&](Mode const& m, size_t) {
             return m.cloud ? Want{LOOK_AHEAD_ERROR_OPENING_SFILE, MMErr::kBadParameter, false} : ok;
         },
         [](Mode const& m) { return std::vector<std::string>{m.cloud ? ".compact2" : ""}; }},
        {"switch begun, recovery refused with access denied (disk: the compactor holds its lock): the copy is read",
         3,
         [&](Mode const& m) {
             switchBegun(m);
             if (m.cloud) {
                 zqcontrol::Faults::FailNth(fsctl::kOpPathExists, 1, FXErrorUtil::kFamilyErrNo, EACCES);
                 return;
             }
             compactor = std::make_unique<zqtest::OutsideLockHolder>(index);
             ASSERT_TRUE(compactor->Holding());
         },
         [&](Mode const&, size_t) { return ok; },
         [](Mode const&) { return std::vector<std::string>{".compact2"}; }},
        {"copy beside the SFile, switch not begun: the SFile is read, the copy left alone", 3,
         [&](Mode const&) { std::ofstream(chunk.SFilePath(3) + SingleInstancer_FS::kCompact2Suffix) << "not an SFile"; },
         [&](Mode const&, size_t) { return ok; },
         [](Mode const&) { return std::vector<std::string>{"", ".compact2"}; }},
        {"compaction map corrupt", 1,
         [&](Mode const&) {
             std::fstream f(chunk.SFilePath(1), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(SFILE_HEADER_SIZE + sizeof(SCompactionMapHeader) + 3);
             f.put('\x5a');
         },
         [&](Mode const& m, size_t) {
             return Want{m.inlineRead ? LOOK_AHEAD_ERROR_OPENING_SFILE : LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP,
                         MMErr::kCorruptData, false};
         },
         untouched},
        {"compaction map cut short", 1,
         [&](Mode const&) { fs::resize_file(chunk.SFilePath(1), SFILE_HEADER_SIZE + 8); },
         [&](Mode const& m, size_t) {
             return Want{m.inlineRead ? LOOK_AHEAD_ERROR_OPENING_SFILE : LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP,
                         MMErr::kCorruptData, false};
         },
         untouched},
        {"SFile shorter than its header: the map read comes back short", 1,
         [&](Mode const&) { fs::resize_file(chunk.SFilePath(1), SFILE_HEADER_SIZE - 28); },
         [&](Mode const& m, size_t) {
             return Want{m.inlineRead ? LOOK_AHEAD_ERROR_OPENING_SFILE : LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP,
                         MMErr::kCorruptData, false};
         },
         untouched},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        restoreSFiles();
        c.damage(mode);
        TestReader::ForgetOpenRetryCount();
        StartMode(mode);
        auto const got = Consume(All(), mode.inlineRead);
        ASSERT_EQ(got.size(), chunk.links.size());
        for (auto const& g : got) {
            SCOPED_TRACE(testing::Message() << "link " << g.link);
            Want const w = chunk.links[g.link].sfile == c.sfile ? c.want(mode, g.link) : ok;
            EXPECT_EQ(g.status, 0);
            EXPECT_EQ(g.error, w.error);
            EXPECT_EQ(g.mmError, w.mm);
            EXPECT_EQ(g.readFailed, w.readFailed);
            EXPECT_EQ(g.bytesMatch, w.error == 0 && !w.readFailed);
        }
        la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
        ExpectPoolWhole();
        EXPECT_EQ(la->DeInitialize(), 0);
        compactor.reset();
        zqcontrol::Faults::Clear();
        std::vector<std::string> left;
        for (char const* suffix : {"", ".compact2"})
            if (fs::exists(chunk.SFilePath(c.sfile) + suffix)) left.push_back(suffix);
        if (auto const want = c.left(mode); !want.empty()) {
            EXPECT_EQ(left, want);
        }
    }
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u);
    auto const lines = LogLines();
    EXPECT_GT(lines.size(), 100u);
    for (auto const& l : lines) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    for (auto const& l : EvDebug::RecentLines()) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    zqcontrol::Clock::Reset();
}

INSTANTIATE_TEST_SUITE_P(Modes, LookAheadDamageTest, testing::Values(kNonOverlapped, kOverlapped, kInline),
                         [](testing::TestParamInfo<Mode> const& info) {
                             return std::string(info.param.cloud ? "Overlapped" : info.param.inlineRead ? "Inline" : "NonOverlapped");
                         });

// Readless mode through the restore: a link the database knows comes in sequence without
// a block (13) and is matched by the answer it carries; a failed entry (12) is a read
// error of the link the restore needs, not a link out of place to be drained.
TEST_F(LookAheadRestoreTest, ReadlessRestoreMatchesCheckedLinksAndReportsAFailedEntry) {
    zqtest::DedupChunkLayout layout;
    layout.sfiles = 2;
    layout.linksPerSFile = 3;
    layout.linksPerItem = 6;
    SetUpChunk(layout);
    zqcontrol::Clock::SetScaled(1000);
    struct Case {
        char const* name;
        std::vector<char const*> answers;
        std::vector<size_t> order;
        std::vector<int32_t> statuses;
        bool mismatch;
    } const cases[] = {
        {"in order", {"value=0", "value=1", "value=0", "value=1", "value=0", "rc=53004"}, {0, 1, 2, 3, 4, 5},
         {0, 13, 0, 13, 0, 12}, false},
        // The drain passes the known link by its answer; the resumed pass checks anew
        // (earlier checks still pending are dropped), every answer from there on unknown.
        {"a known link skipped", {"value=0", "value=1", "value=0", "value=0", "value=0", "value=0", "value=0", "value=0"},
         {0, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Script::Clear();
        for (char const* answer : c.answers) zqcontrol::Script::Push(zqcontrol::sidb::kOpSidbAnswer, answer);
        NewMover();
        ASSERT_NO_FATAL_FAILURE(UseReadless(8, 8));
        ASSERT_EQ(la->Initialize(8), 0);
        int mismatches = 0;
        auto const got = Consume(c.order, false, &mismatches);
        ASSERT_EQ(got.size(), c.order.size());
        for (size_t k = 0; k < got.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "link " << got[k].link);
            EXPECT_EQ(got[k].status, c.statuses[k]);
            EXPECT_EQ(got[k].bytesMatch, c.statuses[k] == 0);
            EXPECT_EQ(got[k].error, c.statuses[k] == CLookAheadLinkReader::kLinkFailed ? c.statuses[k] : 0);
        }
        EXPECT_EQ(mismatches > 0, c.mismatch);
        la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
        ExpectPoolWhole();
    }
    zqcontrol::Clock::Reset();
}

}  // namespace
