// SingleInstancerFSRecovery: compaction of SFiles written by the store, the leftovers a
// compactor stopped at any point leaves behind, and the recovery that must end with one
// valid file at the target.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "MediaFileSystem/CompactionLock.h"
#include "MediaFileSystem/SFileCompactionMap.h"
#include "platform/base/YjFile.h"
#include "hostkit/TestCompactor.h"
#include "platform/base/WinErrorCodes.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/ZQBaseRemoteFile.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"
#include "tests/support/InChild.h"
#include "tests/support/OutsideCompactor.h"

namespace {

namespace fsctl = zqcontrol::fs;
using SIFS = SingleInstancer_FS;

constexpr int kBlocks = 5;
// What the two compaction rounds drop (object numbers, from 1).
std::set<int> const kRound1 = {2, 4};
// Repeats the first round's blocks and adds the one between them, so the second compaction meets
// holes that are already gone and joins them into a single gap.
std::set<int> const kRound2 = {2, 3, 4};

// Success when both numbers are 0, else the media-manager number or the errno.
testing::AssertionResult Is(CYjError const& e, int64_t mm, int errNo) {
    // A nonzero mm takes precedence and errNo is then ignored; with both 0, any error fails the
    // check.
    bool const ok = mm != 0 ? FXErrorUtil::IsMM(e, mm) : errNo != 0 ? FXErrorUtil::IsErrNo(e, errNo) : !e.IsError();
    return ok ? testing::AssertionSuccess() : testing::AssertionFailure() << e.AsString();
}

// WriteChunk records where the store put each block and what it held. The tests then compact or
// damage the SFile, run recovery and use DroppedBlocks to compare the result with that record, so
// WriteChunk has to come first wherever blocks are examined.
class CompactionRecoveryTest : public DedupStoreTest {
protected:
    // The offset is the one the store handed out. It stays the block's logical address through
    // later compactions; only its translation to a physical place changes.
    struct Block {
        uint64_t offset = 0;
        std::vector<char> bytes;
    };

    void SetUp() override {
        DedupStoreTest::SetUp();
        // Recovery remembers the rename mode by this number, so tests that count renames or make
        // them fail choose their numbers deliberately.
        fsParams.iMountPathID = 41;
    }

    // A chunk of kBlocks blocks in one SFile, as the store writes it.
    void WriteChunk() {
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(20)), 0);
        for (int object = 1; object <= kBlocks; ++object) {
            // Sizes run from 350 to 550 bytes and the pattern is chosen by object number, so a
            // block read in place of another shows up.
            Block b{0, Pattern(300 + 50 * object, object)};
            Slot const slot = PutBlock(*s, object, b.bytes, nullptr);
            // The tests look at SFile 1 alone, so a block placed elsewhere would go unnoticed
            // later.
            ASSERT_EQ(slot.sfile, 1u);
            b.offset = slot.offset;
            m_Blocks.push_back(b);
        }
        ASSERT_EQ(Checkpoint(*s), 0);
        ASSERT_EQ(s->Close(), 0);
        // Taken after Close, when the store has finished with the file. The crash test uses it to
        // restore the target and to recognise an untouched one.
        m_Original = FileBytes(Target());
    }

    std::string Target() const { return SFile(20, 1); }
    std::string Index() const { return ChunkDir(20) + "/SFILE_CONTAINER.idx"; }

    // Turns object numbers into the blocks' logical ranges. The set yields them in ascending
    // number, which is also ascending offset as long as the store places blocks in the order they
    // are written.
    std::vector<zqtest::DroppedRange> Holes(std::set<int> const& objects) const {
        std::vector<zqtest::DroppedRange> holes;
        for (int object : objects) holes.push_back({m_Blocks[object - 1].offset, m_Blocks[object - 1].bytes.size()});
        return holes;
    }

    // The blocks of the file at the target that no longer translate (774); every other
    // block must read back its original bytes through the map.
    std::set<int> DroppedBlocks(std::string const& path) {
        std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(fsParams));
        EXPECT_FALSE(file->Open(path.c_str(), CFileInterface::kOpenSetRead, 0).IsError()) << path;
        std::set<int> dropped;
        for (int object = 1; object <= kBlocks; ++object) {
            Block const& b = m_Blocks[object - 1];
            unsigned long physical = 0;
            CYjError e = sifs::GetCompactedOffset(file.get(), b.offset, physical);
            // 774 is the expected answer for a dropped block and is collected; any other error is
            // a failure, so a damaged map cannot pass for a dropped block.
            if (FXErrorUtil::IsWin32(e, WinErr::kMisuse)) {
                dropped.insert(object);
                continue;
            }
            EXPECT_FALSE(e.IsError()) << "object " << object << ": " << e.AsString();
            std::vector<char> bytes(b.bytes.size());
            uint32_t got = 0;
            // The whole block is read from one physical start, which works because a hole covers
            // whole blocks and a kept one therefore stays in one piece.
            EXPECT_FALSE(file->Seek(static_cast<int64_t>(physical), 0, nullptr).IsError());
            EXPECT_FALSE(file->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), &got).IsError());
            EXPECT_EQ(bytes, b.bytes) << "object " << object << " reads back different bytes";
        }
        return dropped;
    }

    // Names of the chunk folder other than its metadata and the SFile index.
    std::set<std::string> SFileNames() {
        // The trailing underscore keeps SFILE_CONTAINER.idx out but lets names such as
        // SFILE_CONTAINER_001.compact2 in, so a set with just the target's name shows that no
        // leftover remains.
        std::set<std::string> names;
        for (auto const& n : Names(ChunkDir(20)))
            if (n.rfind("SFILE_CONTAINER_", 0) == 0) names.insert(n);
        return names;
    }

    // Takes the route that builds its own interface from the parameters and uses the default
    // number of retries, with locking on. RecoverWith in the derived fixture sets these by hand.
    CYjError Recover(SIFS::ECompactFileType type = SIFS::kCompactFileBoth, std::string const& path = {}) {
        std::string const target = path.empty() ? Target() : path;
        return SIFS::RecoverCompactableFileByParams(fsParams, target.c_str(), type, nullptr, false);
    }

    static void Put(std::string const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }
    static std::string Text(std::string const& path) {
        auto const bytes = FileBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }

    std::vector<Block> m_Blocks;
    std::vector<char> m_Original;
};

TEST_F(CompactionRecoveryTest, CompactedBlocksTranslateToTheirBytesAndDroppedOnesTo774) {
    WriteChunk();
    // Both rounds run on the same file, so the second one has to translate holes through the map
    // that the first one wrote.
    for (auto const& round : {kRound1, kRound2}) {
        int const status = zqtest::AsOutsideCompactor(ChunkDir(20), [&] {
            return zqtest::CompactSFile(fsParams, Target(), Holes(round)).IsError() ? 1 : 0;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(SFileNames(), std::set<std::string>{"SFILE_CONTAINER_001"});
        EXPECT_EQ(DroppedBlocks(Target()), round);
    }
    // Blocks 2 to 4 lie side by side, so dropping them leaves two ranges and two map entries. That
    // makes 128 + 128 + 48 = 304 bytes in front of the data, and with blocks of 350 and 550 bytes
    // a file of 1204.
    size_t kept = 128 + 128 + 24 * 2;
    for (int object : {1, 5}) kept += m_Blocks[object - 1].bytes.size();
    EXPECT_EQ(FileBytes(Target()).size(), kept) << "header, map of two entries, the two kept blocks";
}

// Each pass lets file calls fail from the nth on, cuts the power, recovers and looks at the
// target. Raising n by one moves the stop through both compactions until a pass gets to the end
// without meeting a failure.
TEST_F(CompactionRecoveryTest, ACompactorKilledAtAnyFileCallLeavesOneValidTargetAfterPowerLossAndRecovery) {
    WriteChunk();
    std::set<std::set<int>> seen;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "compactor killed at file call " << n);
        // Tracking must begin before the compactor runs, so that Cut can take back what was not
        // yet durable. The failures are armed inside the compactor's own function; recovery
        // afterwards runs without them.
        fsctl::PowerLoss::Track(Home());
        int const status = zqtest::AsOutsideCompactor(ChunkDir(20), [&] {
            zqcontrol::Faults::FailEveryFrom(fsctl::AllFileOps(), n, FXErrorUtil::kFamilyErrNo, EIO, 5);
            for (auto const& round : {kRound1, kRound2})
                if (zqtest::CompactSFile(fsParams, Target(), Holes(round)).IsError()) return 1;
            return 0;
        });
        fsctl::PowerLoss::Cut();
        fsctl::PowerLoss::Stop();
        // 0 and 1 are the two values the function returns, so another status means that the
        // compactor ended in some other way and the pass says nothing.
        ASSERT_TRUE(status == 0 || status == 1) << status;

        CYjError const e = Recover();
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ASSERT_EQ(SFileNames(), std::set<std::string>{"SFILE_CONTAINER_001"}) << "one target, no leftovers";
        std::set<int> const dropped = DroppedBlocks(Target());
        // The target must match one complete state. A mix, such as block 2 gone but block 4 still
        // there, would mean that a half-made copy had been put in place.
        EXPECT_TRUE(dropped.empty() || dropped == kRound1 || dropped == kRound2);
        if (dropped.empty()) {
            EXPECT_EQ(FileBytes(Target()), m_Original);
        }
        seen.insert(dropped);
        // Status 0 means that both rounds finished before the nth call, so larger values of n
        // would add nothing. The bound of 500 ends the loop should that never happen.
        if (status == 0) break;
        ASSERT_LT(n, 500u);
        // The next run starts from the file the store wrote.
        std::ofstream(Target(), std::ios::binary | std::ios::trunc).write(m_Original.data(), m_Original.size());
    }
    // Three distinct outcomes show that the stops fell before the first switch, between the two
    // and after the second, not just in one stage.
    EXPECT_EQ(seen.size(), 3u) << "crashes left the original, the first and the second compaction";
}

// Hand-made leftovers: each file holds its own suffix as text ("orig" for the target).
class LeftoverTest : public CompactionRecoveryTest {
protected:
    void SetUp() override {
        CompactionRecoveryTest::SetUp();
        // No store runs in these tests, so the chunk folder and the index that an SFile's recovery
        // locks are created by hand.
        std::filesystem::create_directories(ChunkDir(20));
        Put(Index(), std::string(1024, '\0'));
    }
    // The text in a file tells which one it was, so after a rename the target's content shows
    // where it came from.
    void Make(std::string const& target, std::vector<std::string> const& suffixes) {
        for (auto const& s : suffixes) Put(target + s, s.empty() ? "orig" : s);
    }
    // The suffixes present beside the target ("" for the target itself).
    std::set<std::string> Present(std::string const& target) {
        std::set<std::string> out;
        // Just these five names are looked for; a leftover with another suffix would not show up
        // in the comparisons or be removed between cases.
        for (char const* s : {"", ".compact", ".temp", ".compact2", ".compact2.checkpoint"})
            if (std::filesystem::exists(target + s)) out.insert(s);
        return out;
    }
    static CYjError RecoverWith(CFSInterface* fs, std::string const& target, int retries,
                                SIFS::ECompactFileType type = SIFS::kCompactFileBoth, bool noLock = false) {
        return SIFS::RecoverCompactableFileWithRetries(fs, target.c_str(), type, nullptr, noLock, retries);
    }
    std::unique_ptr<CFSInterface> Fs() { return std::unique_ptr<CFSInterface>(CFSInterface::GetFSInterfaceInstance(fsParams)); }
};

TEST_F(LeftoverTest, RecoveryFollowsTheDecisionTables) {
    struct Case {
        char const* name;
        SIFS::ECompactFileType type;
        std::vector<std::string> before;
        std::set<std::string> after;
        char const* targetHolds;  // nullptr: no target afterwards
    };
    using T = SIFS::ECompactFileType;
    T const both = SIFS::kCompactFileBoth, first = SIFS::kCompactFileFirst, second = SIFS::kCompactFileSecond;
    // In the second protocol the target decides: present, the copy is deleted; absent, the copy is
    // renamed to it. In the first, .temp is the commit mark: with it a remaining .compact moves
    // into place, without it .compact is deleted. With both protocols asked for, .compact2 is
    // dealt with first, and finding one leaves .compact alone for that call. A missing target with
    // no usable copy is still a success.
    Case const cases[] = {
        {"nothing left over", both, {""}, {""}, "orig"},
        {"copy beside the target: switch not begun", second, {"", ".compact2"}, {""}, "orig"},
        {"copy without the target: switch begun", second, {".compact2"}, {""}, ".compact2"},
        {"a second-protocol copy keeps the first protocol out", both, {"", ".compact2", ".compact"}, {"", ".compact"},
         "orig"},
        {"first-protocol copy only, both protocols", both, {"", ".compact"}, {""}, "orig"},
        {"committed, copy already in place", first, {"", ".temp"}, {""}, "orig"},
        {"committed, copy still to move", first, {".compact", ".temp"}, {""}, ".compact"},
        {"never committed", first, {"", ".compact"}, {""}, "orig"},
        {"first protocol ignores .compact2", first, {".compact2"}, {".compact2"}, nullptr},
        {"second protocol ignores .compact and .temp", second, {".compact", ".temp"}, {".compact", ".temp"}, nullptr},
    };
    auto fs = Fs();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so whatever the previous one left is removed first. Present
        // returns its own set, which makes deleting inside the loop harmless to the iteration.
        for (auto const& s : Present(Target())) std::filesystem::remove(Target() + s);
        Make(Target(), c.before);
        CYjError const e = RecoverWith(fs.get(), Target(), 30, c.type);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        EXPECT_EQ(Present(Target()), c.after);
        if (c.targetHolds) {
            EXPECT_EQ(Text(Target()), c.targetHolds);
        }
    }
}

TEST_F(LeftoverTest, VanishedLeftoversAndFailedActions) {
    struct Case {
        char const* name;
        SIFS::ECompactFileType type;
        std::vector<std::string> before;
        char const* op;
        int64_t errNo;
        int expectErrNo;  // 0: success
        uint64_t sleptMs;
        uint64_t calls;  // of op
    };
    // An injected ENOENT leaves the file where it is, so the next round finds it again and the
    // repeated call succeeds: two calls. The second protocol waits 1000 ms before that round, the
    // first does not wait. EIO ends recovery at once, except on deleting .temp, when the target is
    // already complete. EACCES counts as a failed attempt and costs the 2000 ms pause between
    // attempts.
    Case const cases[] = {
        {"copy gone before its delete: another round", SIFS::kCompactFileSecond, {"", ".compact2"},
         fsctl::kOpDeleteFile, ENOENT, 0, 1000, 2},
        {"copy gone before its rename: another round", SIFS::kCompactFileSecond, {".compact2"}, fsctl::kOpRenameFile,
         ENOENT, 0, 1000, 2},
        {"first protocol goes round at once", SIFS::kCompactFileFirst, {"", ".compact"}, fsctl::kOpDeleteFile, ENOENT,
         0, 0, 2},
        {"first protocol rename gone", SIFS::kCompactFileFirst, {".compact", ".temp"}, fsctl::kOpRenameFile, ENOENT, 0,
         0, 2},
        {"delete of the copy fails", SIFS::kCompactFileSecond, {"", ".compact2"}, fsctl::kOpDeleteFile, EIO, EIO, 0, 1},
        {"delete of .compact fails", SIFS::kCompactFileFirst, {"", ".compact"}, fsctl::kOpDeleteFile, EIO, EIO, 0, 1},
        {"a failed delete of .temp is no failure", SIFS::kCompactFileFirst, {"", ".temp"}, fsctl::kOpDeleteFile, EIO,
         0, 0, 1},
        {"presence test fails", SIFS::kCompactFileSecond, {".compact2"}, fsctl::kOpPathExists, EIO, EIO, 0, 1},
        {"access denied is tried again", SIFS::kCompactFileSecond, {".compact2"}, fsctl::kOpPathExists, EACCES, 0,
         2000, 4},
    };
    auto fs = Fs();
    // With the manual clock, time moves by the sleeps asked for, so the elapsed time can be
    // compared exactly and the test does not really wait.
    zqcontrol::Clock::SetManual();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& s : Present(Target())) std::filesystem::remove(Target() + s);
        Make(Target(), c.before);
        // Starts the call counts afresh for each case; the checks on files use std::filesystem and
        // so add nothing to them.
        zqcontrol::Faults::Clear();
        zqcontrol::Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyErrNo, c.errNo);
        uint64_t const start = ZqTime::NowMs();
        CYjError const e = RecoverWith(fs.get(), Target(), 30, c.type);
        EXPECT_TRUE(Is(e, 0, c.expectErrNo));
        EXPECT_EQ(ZqTime::NowMs() - start, c.sleptMs);
        EXPECT_EQ(zqcontrol::Faults::CallCount(c.op), c.calls);
    }
}

TEST_F(LeftoverTest, TheLockGoesOnTheIndexForAnSFileAndOnCompactlockForTheIndex) {
    std::string const lockFile = ChunkDir(20) + "/.compactlock";
    auto fs = Fs();
    zqcontrol::Clock::SetManual();
    {
        // The lock is held until the end of this block. Inside it an SFile's recovery is refused,
        // while the index's recovery succeeds, because that one locks .compactlock instead.
        zqtest::OutsideLockHolder holder(Index());
        ASSERT_TRUE(holder.Holding());
        Make(Target(), {".compact2"});
        CYjError e = RecoverWith(fs.get(), Target(), 1);
        EXPECT_TRUE(FXErrorUtil::IsMM(e, MMErr::kAccessDenied)) << e.AsString();
        EXPECT_EQ(Present(Target()), std::set<std::string>{".compact2"}) << "nothing done without the lock";

        // The same call with noLock set finishes the switch although the index is still held, so
        // the caller must then have made sure that no compactor is at work.
        EXPECT_FALSE(RecoverWith(fs.get(), Target(), 1, SIFS::kCompactFileBoth, true).IsError())
            << "no lock asked for, none needed";
        EXPECT_EQ(Present(Target()), std::set<std::string>{""});

        Make(Index(), {".compact2"});
        e = RecoverWith(fs.get(), Index(), 1);
        EXPECT_FALSE(e.IsError()) << "the index's recovery locks .compactlock: " << e.AsString();
        EXPECT_TRUE(std::filesystem::exists(lockFile));
        EXPECT_EQ(Present(Index()), std::set<std::string>{""});
    }
    // Now the roles are reversed: holding .compactlock stops the index's recovery and leaves the
    // SFile's recovery free to run.
    zqtest::OutsideLockHolder holder(lockFile);
    ASSERT_TRUE(holder.Holding());
    Make(Index(), {".compact2"});
    EXPECT_TRUE(FXErrorUtil::IsMM(RecoverWith(fs.get(), Index(), 1), MMErr::kAccessDenied));
    Make(Target(), {".compact2"});
    EXPECT_FALSE(RecoverWith(fs.get(), Target(), 1).IsError());
}

TEST_F(LeftoverTest, TheDriverGivesUpWith996AfterItsRetriesOnTheTestClock) {
    zqtest::OutsideLockHolder holder(Index());
    ASSERT_TRUE(holder.Holding());
    Make(Target(), {"", ".compact2"});
    zqcontrol::Clock::SetManual();
    uint64_t const start = ZqTime::NowMs();
    CYjError const e = Recover();
    EXPECT_TRUE(FXErrorUtil::IsMM(e, MMErr::kAccessDenied)) << e.AsString();
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpOpen), 30u * 400) << "30 attempts of 400 tries each";
    // Each attempt makes 400 tries with 399 pauses of 5 ms, 1995 ms in all. Thirty attempts take
    // 59850 ms, and the 29 pauses of 2000 ms between them add 58000. The sum, 117850 ms, is the
    // 117 seconds in the warning below.
    EXPECT_EQ(ZqTime::NowMs() - start, 30u * 399 * 5 + 29u * 2000);
    EXPECT_EQ(Present(Target()), (std::set<std::string>{"", ".compact2"}));
    EXPECT_EQ(CountLoggedLinesEnding("Unable to recover .compact(0) file. Path [" + Target() + "]. Err [" + e.AsString() + "]."), 1u);
    EXPECT_EQ(CountLoggedLinesEnding("WARNING: Time taken to recover .compact(0) file is [117] secs. Retries [29], "
                                     "Comp2Prsnt [1], Path [" + Target() + "]."),
              1u);

    auto fs = Fs();
    // With zero retries the loop body does not run: success comes back although the lock is still
    // held outside and the leftovers remain, and not one presence test is made.
    uint64_t const tests = zqcontrol::Faults::CallCount(fsctl::kOpPathExists);
    EXPECT_FALSE(RecoverWith(fs.get(), Target(), 0).IsError()) << "no attempt at all";
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpPathExists), tests);
}

TEST_F(LeftoverTest, RenameModeFourIsRememberedPerMountPathOnceModeTwoFailed) {
    // Makes the no-replace rename fail as it does on a file system without it, which forces the
    // change from mode 2 to mode 4.
    zqcontrol::Knobs::Set(fsctl::kNoReplaceRenameUnsupported, 1);
    struct Case {
        int mountPath;
        uint64_t renames;
    };
    // Two renames mean that mode 2 was tried and mode 4 followed; one means that mode 4 was used
    // straight away. The last row returns to 41 after 42 was learnt, so one mount path must not
    // displace the other.
    Case const cases[] = {{41, 2}, {41, 1}, {42, 2}, {42, 1}, {41, 1}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mountPath);
        fsParams.iMountPathID = c.mountPath;
        // The target has to be absent, or recovery would delete the copy and make no rename.
        std::filesystem::remove(Target());
        Make(Target(), {".compact2"});
        zqcontrol::Faults::Clear();
        CYjError const e = Recover(SIFS::kCompactFileSecond);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpRenameFile), c.renames);
        EXPECT_EQ(Text(Target()), ".compact2");
    }

    // A missing source is not a reason to change the mode; a failing mode 4 is reported.
    fsParams.iMountPathID = 43;
    auto fs = Fs();
    std::string from = Target() + ".compact2", to = Target();
    struct Failure {
        char const* name;
        uint64_t nth;
        int64_t errNo;
        uint64_t renames;
    };
    // ENOENT on the first call ends the rename there, since another mode cannot bring back a
    // missing source. In the second row the knob fails the first call and the injected EIO the
    // second, so both modes are used up and the error of mode 4 is returned.
    Failure const failures[] = {{"source gone", 1, ENOENT, 1}, {"mode 4 fails too", 2, EIO, 2}};
    for (auto const& f : failures) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove(Target());
        Make(Target(), {".compact2"});
        zqcontrol::Faults::Clear();
        zqcontrol::Faults::FailNth(fsctl::kOpRenameFile, f.nth, FXErrorUtil::kFamilyErrNo, f.errNo);
        EvDebug log("test");
        CYjError const e = SIFS::RenameCompactableFile(from, to, fs.get(), &log);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, static_cast<int>(f.errNo))) << e.AsString();
        EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpRenameFile), f.renames);
        if (f.errNo == EIO) {
            std::string const line = "Unable to rename file. Flg [4], [" + from + "] to [" + to + "]. Err [";
            auto const lines = EvDebug::RecentLines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](std::string const& l) { return l.find(line) != std::string::npos; }));
        }
    }
    zqcontrol::Faults::Clear();
    EvDebug log("test");
    // The failed renames left the source in place. Two calls are needed again, so mode 4 is
    // remembered after it has succeeded and not when it is merely tried.
    ASSERT_FALSE(SIFS::RenameCompactableFile(from, to, fs.get(), &log).IsError());
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpRenameFile), 2u) << "neither failure was remembered";
}

TEST_F(LeftoverTest, TheRenameModeCacheHoldsUnderThreadsOfManyMountPaths) {
    zqcontrol::Knobs::Set(fsctl::kNoReplaceRenameUnsupported, 1);
    constexpr int kThreads = 8;
    constexpr int kRenames = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            EvDebug log("test");
            for (int i = 0; i < kRenames; ++i) {
                CFSInitParams params = fsParams;
                // Gives 8 * 40 = 320 different numbers, so threads add to and displace entries in
                // the shared cache at the same time. File names are distinct too, which leaves the
                // cache as the point of contention.
                params.iMountPathID = t * kRenames + i;  // more than the cache keeps
                std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
                std::string from = PathIn("r" + std::to_string(t) + "_" + std::to_string(i));
                std::string to = from + ".done";
                Put(from, "x");
                // Threads count failures in an atomic, and the main thread checks the total after
                // joining them.
                if (SIFS::RenameCompactableFile(from, to, fs.get(), &log).IsError()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(LeftoverTest, HardLinkedSFilesOnScaleOutStorageAreRefused) {
    std::string const prefix = Home();
    std::string upper = prefix;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Make(Target(), {""});
    std::string const linked = ChunkDir(20) + "/SFILE_CONTAINER_002";
    Put(linked, "x");
    // A second name for the same inode raises the link count to 2, which is what the check looks
    // for.
    ASSERT_EQ(::link(linked.c_str(), (linked + ".other").c_str()), 0);
    struct Case {
        char const* name;
        std::string path;
        std::string prefix;
        bool hardLink;
        int statErrNo;
    };
    // The prefix limits the check to scale-out storage and is compared without case. An absent
    // file is neither a link nor an error, whereas a path below a regular file makes lstat fail
    // with ENOTDIR, which is handed back.
    Case const cases[] = {
        {"one link", Target(), prefix, false, 0},
        {"two links", linked, prefix, true, 0},
        {"prefix compared without case", linked, upper, true, 0},
        {"not on scale-out storage", linked, "/elsewhere", false, 0},
        {"absent", Target() + ".gone", prefix, false, 0},
        {"lstat fails", Target() + "/below", prefix, false, ENOTDIR},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts out as an error, so the rows that expect none show that the function clears it.
        CYjError statError = FXErrorUtil::ErrorErrNo(FXCODELOCATION, EIO);
        EXPECT_EQ(SIFS::IsSfileHardLinkBelow(c.path, c.prefix.c_str(), &statError), c.hardLink);
        EXPECT_TRUE(Is(statError, 0, c.statErrNo));
    }
    std::string local = linked;
    // The variant without a prefix argument uses the configured one, which the test folder is not
    // under, so the two links go unnoticed and the recovery below is not refused.
    EXPECT_FALSE(SIFS::IsSfileHardLink(local)) << "outside the scale-out prefix nothing is checked";
    EXPECT_FALSE(Recover(SIFS::kCompactFileBoth, linked).IsError());
}

TEST_F(LeftoverTest, AFailedLinkCountQueryIsReportedAndNotTakenForALink) {
    Make(Target(), {""});
    struct Case {
        char const* name;
        int errNo;
        int reported;  // the error handed back; 0 none
    } const cases[] = {
        {"the query fails", EIO, EIO},
        {"the file went away", ENOENT, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Faults::Clear();
        zqcontrol::Faults::FailNth(zqcontrol::base::kOpCYjFileLStat, 1, FXErrorUtil::kFamilyErrNo, c.errNo);
        // EBADF is neither of the injected errors, so a value left over from here cannot be
        // mistaken for a reported one. ENOENT means that the file has gone and is therefore not
        // reported.
        CYjError statError = FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF);
        EXPECT_FALSE(SIFS::IsSfileHardLinkBelow(Target(), Home().c_str(), &statError));
        EXPECT_TRUE(Is(statError, 0, c.reported));
    }
}

TEST_F(LeftoverTest, TheDiskSwitchReplacesTheTargetWithItsCopy) {
    Make(Target(), {"", ".compact2"});
    ASSERT_FALSE(SIFS::SwitchCompactableFile(fsParams, Target().c_str(), nullptr).IsError());
    EXPECT_EQ(Present(Target()), std::set<std::string>{""});
    EXPECT_EQ(Text(Target()), ".compact2");

    struct Case {
        char const* name;
        std::vector<std::string> before;
        char const* op;
        int64_t mm;  // expected media-manager number, else errno
        int errNo;
    };
    // The rows follow the order of the switch: get the interface, sync the copy, sync the folder,
    // delete the target. A failure at any of these leaves the files as they were. A failing rename
    // has no row, because by then the target is gone and recovery has to finish the work.
    Case const cases[] = {
        {"no interface", {"", ".compact2"}, fsctl::kOpGetFSInterfaceInstance, MMErr::kNoInterface, 0},
        {"no target to delete", {".compact2"}, nullptr, 0, ENOENT},
        {"no copy: the target stays", {""}, nullptr, 0, ENOENT},
        {"the copy cannot be synced", {"", ".compact2"}, fsctl::kOpFlush, 0, EIO},
        {"the folder cannot be synced", {"", ".compact2"}, fsctl::kOpFlushDirectory, 0, EIO},
        {"delete fails", {"", ".compact2"}, fsctl::kOpDeleteFile, 0, EIO},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& s : Present(Target())) std::filesystem::remove(Target() + s);
        Make(Target(), c.before);
        zqcontrol::Faults::Clear();
        // Rows without an op rely on the missing file itself to cause the ENOENT.
        if (c.op) zqcontrol::Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyErrNo, EIO);
        CYjError const e = SIFS::SwitchCompactableFile(fsParams, Target().c_str(), nullptr);
        EXPECT_TRUE(Is(e, c.mm, c.errNo));
        std::set<std::string> before(c.before.begin(), c.before.end());
        EXPECT_EQ(Present(Target()), before) << "nothing switched";
    }
}

// A compactor may leave its copy unsynced and sync the folder only after the switch (or
// another writer of the chunk folder syncs it): the switch itself makes the copy and its
// name durable before the target goes, so that a power loss at any point leaves one whole
// file after recovery.
TEST_F(LeftoverTest, ASwitchCutShortAtAnyCallLeavesOneWholeFileAfterAFolderSyncAndAPowerLoss) {
    // The function pointer lets one loop drive two kinds of failure. Failing from n on resembles a
    // process that gets nothing more done; failing call n alone lets the switch carry on or clean
    // up afterwards, which can lead to different leftovers.
    struct Mode {
        char const* name;
        void (*arm)(std::vector<std::string> const&, uint64_t, uint32_t, int64_t, std::optional<uint64_t>);
    } const modes[] = {{"every call from n on", &zqcontrol::Faults::FailEveryFrom},
                       {"call n alone", &zqcontrol::Faults::FailOnlyNth}};
    fsParams.iMountPathID = 47;  // a transient rename failure leaves its mode remembered here only
    for (auto const& mode : modes) {
        std::set<std::string> outcomes;
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << mode.name << ", n = " << n);
            ASSERT_LT(n, 30u);
            for (auto const& s : Present(Target())) std::filesystem::remove(Target() + s);
            Make(Target(), {""});
            // The original is written before tracking starts and the copy after it, so the copy is
            // what a power loss can take away.
            fsctl::PowerLoss::Track(Home());
            {
                std::unique_ptr<CFileInterface> copy(CFileInterface::GetFileInterfaceInstance(fsParams));
                ASSERT_FALSE(copy->Open((Target() + ".compact2").c_str(), CFileInterface::kOpenSetCreateWrite, 0600)
                                 .IsError());
                uint32_t written = 0;
                ASSERT_FALSE(copy->Write(".compact2", 9, &written).IsError());
                // Closed without a flush on purpose: making these nine bytes durable is left to
                // the switch.
                ASSERT_FALSE(copy->Close().IsError());
            }
            // Armed after the copy is complete, so the failures hit the switch and not its
            // preparation.
            mode.arm(fsctl::AllFileOps(), n, FXErrorUtil::kFamilyErrNo, EIO, std::nullopt);
            bool const switched = !SIFS::SwitchCompactableFile(fsParams, Target().c_str(), nullptr).IsError();
            zqcontrol::Faults::Clear();
            // Makes the folder's current names durable, including a deletion of the target. Had
            // the switch deleted it before syncing the copy, the power loss would now leave no
            // whole file.
            ASSERT_FALSE(Fs()->FlushDirectory(ChunkDir(20).c_str()).IsError());
            fsctl::PowerLoss::Cut();
            fsctl::PowerLoss::Stop();

            CYjError const e = Recover();
            ASSERT_FALSE(e.IsError()) << e.AsString();
            EXPECT_EQ(Present(Target()), std::set<std::string>{""}) << "one target, no copy";
            std::string const holds = Text(Target());
            EXPECT_TRUE(holds == "orig" || holds == ".compact2") << "the target holds [" << holds << "]";
            if (switched) {
                EXPECT_EQ(holds, ".compact2") << "a switch that succeeded and a folder sync keep the copy";
            }
            outcomes.insert(holds);
            if (switched) break;
        }
        // Both contents must have turned up, which shows that the stops fell on either side of the
        // point where the copy takes over.
        EXPECT_EQ(outcomes, (std::set<std::string>{"orig", ".compact2"})) << mode.name;
    }
}

// A cloud mount path whose bucket is a folder of the platform home; objects are named by
// their paths, each holding its own suffix as text.
class CloudLeftoverTest : public LeftoverTest {
protected:
    void SetUp() override {
        LeftoverTest::SetUp();
        bucket = PathIn("bucket");
        std::filesystem::create_directories(bucket + "/CHUNK_20");
        // A copy is changed, so fsParams remains a disk mount path. Present and Make still work on
        // the objects because the bucket is an ordinary folder.
        cloud = fsParams;
        cloud.iType = 1;
        cloud.iSubType = 3;
        cloud.Host.sPath = bucket;
        target = bucket + "/CHUNK_20/SFILE_CONTAINER_001";
    }
    void Reset(std::vector<std::string> const& suffixes) {
        for (auto const& s : Present(target)) std::filesystem::remove(target + s);
        Make(target, suffixes);
    }
    // The first protocol is asked for, yet .compact2 is what gets handled: for a cloud mount path
    // the type does not select the disk tables.
    CYjError RecoverCloud() {
        return SIFS::RecoverCompactableFileByParams(cloud, target.c_str(), SIFS::kCompactFileFirst, nullptr, false);
    }

    std::string bucket;
    std::string target;
    CFSInitParams cloud;
};

TEST_F(CloudLeftoverTest, CloudRecoveryFollowsItsDecisionTable) {
    struct Case {
        char const* name;
        std::vector<std::string> before;
        int64_t mm;  // 0: success
        std::set<std::string> after;
        char const* targetHolds;
    };
    // The checkpoint decides here, not the absence of the target. With it the switch is repeated,
    // whether or not the target was already deleted; without it the copy is deleted if a target
    // exists. A copy alone is refused and kept, whereas on disk the same leftover would be renamed
    // into place.
    Case const cases[] = {
        {"nothing left over", {""}, 0, {""}, "orig"},
        {"committed: the switch is run again", {"", ".compact2", ".compact2.checkpoint"}, 0, {""}, ".compact2"},
        {"committed, target already deleted", {".compact2", ".compact2.checkpoint"}, 0, {""}, ".compact2"},
        {"not committed: rolled back", {"", ".compact2"}, 0, {""}, "orig"},
        {"neither checkpoint nor target", {".compact2"}, MMErr::kBadParameter, {".compact2"}, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(c.before);
        EXPECT_TRUE(Is(RecoverCloud(), c.mm, 0));
        EXPECT_EQ(Present(target), c.after);
        if (c.targetHolds) {
            EXPECT_EQ(Text(target), c.targetHolds);
        }
    }
    // The null interface, the null path and the disk parameters are turned away with numbers of
    // their own, before any object is touched.
    EXPECT_TRUE(Is(SIFS::RecoverCompactableFileByInterfaceCloud(nullptr, target.c_str(), nullptr), 44058, 0));
    auto fs = std::unique_ptr<CFSInterface>(CFSInterface::GetFSInterfaceInstance(cloud));
    EXPECT_TRUE(Is(SIFS::RecoverCompactableFileByInterfaceCloud(fs.get(), nullptr, nullptr), MMErr::kInvalidInput, 0));
    EXPECT_TRUE(Is(SIFS::SwitchCompactableFileCloud(fsParams, target.c_str(), nullptr), MMErr::kMalformedMountPath, 0))
        << "disk parameters";
    EXPECT_TRUE(Is(SIFS::SwitchCompactableFileCloud(cloud, nullptr, nullptr), MMErr::kMalformedMountPath, 0));
}

TEST_F(CloudLeftoverTest, ACloudSwitchFailedAtAnyStepIsSettledByRecoveryEvenAfterAPowerLoss) {
    // The failures cover the remote calls alone, since those are the steps a cloud switch is made
    // of.
    std::vector<std::string> const remoteOps = {fsctl::kOpRemoteRootFolder, fsctl::kOpRemoteGetInstance,
                                                fsctl::kOpRemoteOpen,       fsctl::kOpRemoteClose,
                                                fsctl::kOpRemoteDelete,     fsctl::kOpRemoteRename};
    std::set<std::string> outcomes;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "remote call " << n << " fails");
        Reset({"", ".compact2"});
        fsctl::PowerLoss::Track(Home());
        zqcontrol::Faults::Clear();
        zqcontrol::Faults::FailEveryFrom(remoteOps, n, FXErrorUtil::kFamilyErrNo, EIO);
        bool const switched = !SIFS::SwitchCompactableFileCloud(cloud, target.c_str(), nullptr).IsError();
        zqcontrol::Faults::Clear();
        // The switch counts as committed once the checkpoint exists, or once the copy is gone
        // because the rename has been done. This is read before the power is cut, so the content
        // check below also demands that a commit survives the cut.
        bool const committed = std::filesystem::exists(target + ".compact2.checkpoint") ||
                               !std::filesystem::exists(target + ".compact2");
        fsctl::PowerLoss::Cut();
        fsctl::PowerLoss::Stop();

        CYjError const e = RecoverCloud();
        ASSERT_FALSE(e.IsError()) << e.AsString();
        std::set<std::string> present = Present(target);
        present.erase(".compact2.checkpoint");  // a switch stopped behind its rename leaves it, harmless
        EXPECT_EQ(present, std::set<std::string>{""}) << "one target, no copy";
        EXPECT_EQ(Text(target), committed ? ".compact2" : "orig");
        outcomes.insert(Text(target));
        // A switch that succeeds has made fewer than n remote calls that could fail, so the
        // earlier steps have each had their turn.
        if (switched) break;
        ASSERT_LT(n, 20u);
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"orig", ".compact2"}));

    // The password reached the remote store, never the logs.
    for (auto const& line : EvDebug::RecentLines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    cloud.User.sPassword.clear();
    // Without a password no remote file object is made. The unique_ptr takes ownership, so an
    // object returned against expectation would still be freed.
    EXPECT_EQ(std::unique_ptr<ZQBaseRemoteFile>(SIFS::GetZQRemoteFile(cloud)), nullptr);
}

}  // namespace
