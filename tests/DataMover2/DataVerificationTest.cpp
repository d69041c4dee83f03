// DataMoverSingleInstancer's verification reads: a chunk's stored blocks run by run, SFile by SFile, every index entry counted once, and the codes of what cannot be read.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/ReadPrimary.h"
#include "DataMover2/SDDBMntPathInfo.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/DmErrorCodes.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInterface.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/DataMover2/DedupWriteFixture.h"
#include "tests/support/SFileIndexEdit.h"

namespace {

// The constructor of VerifyMover files the mount path under this id and kMountPathId, and Init
// asks for the same pair. If the two places disagreed, binding would not find the mount path.
constexpr int kVerifyAMId = 2;
constexpr int kMountPathId = 5;
// Stored bytes of one unit as the fixture makes it: start tag, two records of 96 + 500
// bytes, end tag.
constexpr uint64_t kBlockBytes = 96 + 2 * (96 + 500) + 96;
// Entry flags as WriteChunk puts them into the index. Entries with 0x1 are handed out and counted
// valid. Entries with 0x0 are counted idle, which the report calls dormant, and those with 0x4 are
// counted as physically removed; neither kind is handed out.
constexpr uint32_t kValid = 0x1;
constexpr uint32_t kIdle = 0x0;
constexpr uint32_t kRemoved = 0x4;

// A verification mover bound to nothing yet, with a media object whose mount-path cache
// holds mount path 5 of domain 2, listed for a copy of its own.
class VerifyMover : public DataMoverSingleInstancer {
public:
    // Sets up by hand what binding looks up: the job context, the copy id, the media object with
    // its cached mount path, and the media manager's list for that copy. The cache entry and the
    // list must both name the mount path, or Init refuses it.
    VerifyMover(_JobContext const& ctx, std::string const& mountPath, uint64_t logonToken = 0)
        : DataMoverSingleInstancer(true, false) {
        // Static, so each mover made in the process takes a new copy id, from 901 on. The
        // mount-path list is stored per copy, so a list that one test replaces cannot reach
        // another mover.
        static int copy = 900;
        m_iCopyId = ++copy;
        m_jobContext = ctx;
        m_cargohostClientName = "client01";
        // m_MediaObject, m_pMedia and m_pSIFS all point to this one object. Tests later compare
        // m_pSIFS with m_pMedia to see that binding did not swap it.
        m_MediaObject = m_pMedia = new SingleInstancer_FS(&m_jobContext);
        m_pSIFS = m_pMedia;
        SMountInfo mp;
        mp.iMountPathId = kMountPathId;
        mp.iAMId = kVerifyAMId;
        mp.sMountPath = mountPath;
        mp.sUserName = "backup";
        mp.hLogonToken = logonToken;
        m_pMedia->AddMPInfoToList(mp);
        MMMountPathIdStatusInfo listed;
        listed.uMountPathId = kMountPathId;
        // Publishes the mount path as listed with no special flags, for this copy only.
        // MountPathRefusalsGiveTheirInitCodes overwrites this list after construction to provoke a
        // refusal.
        ZQMMStandin::SetMountPathsForCopy(static_cast<uint32_t>(m_iCopyId), {listed});
    }

    // Beside the mover's own, not hiding them.
    using DataMoverSingleInstancer::Init;
    // Binds the given chunk on the mount path the constructor registered and returns
    // InitPrimaryFile's code: 0 when bound, negative when refused. The chunk folder need not
    // exist, as tests bind chunk 99 without writing it. The statistics object is optional.
    int Init(uint64_t chunk, _SDDBMntPathInfo* mp = nullptr) {
        return InitPrimaryFile(chunk, 7, kMountPathId, kVerifyAMId, mp, 77);
    }

    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverSingleInstancer::CheckChunkFolderAccess;
    using DataMoverSingleInstancer::GetDataVerfErrorForSFileIndexOpenFailure;
    using DataMoverSingleInstancer::LogPrimaryFileDetails;
    using DataMoverSingleInstancer::m_bUseLookAhead;
    using DataMoverSingleInstancer::m_bUsingPrimaryFile;
    using DataMoverSingleInstancer::m_pPrimaryFile;
    using DataMoverSingleInstancer::m_pPrimaryFileFS;
    using DataMoverSingleInstancer::m_pPrimarySIFS;
    using DataMoverSingleInstancer::m_pSIFS;
    using DataMoverSingleInstancer::s_uMaxAttemptCount;
    int ErrorCode() { return getErrorCode(); }
    int GetCopyIdForTest() const { return m_iCopyId; }

    // Kept beside m_pSIFS so that a test can still name the original media object after binding
    // and unbinding.
    SingleInstancer_FS* m_pMedia = nullptr;
};

// One ReadChunkPrimaryData call and what it handed out.
struct ReadRun {
    // Positive is the number of bytes placed in the buffer, 0 is a successful listing without
    // data, and negative is an error code. Test the sign before using the other members.
    int result = 0;
    uint32_t sfile = 0;
    bool end = false;
    // Carries the size of the refused block when the result is -4, so the caller can come back
    // with a buffer that fits.
    uint64_t needed = 0;
    std::vector<uint64_t> ids;
    // Filled only for a positive result; listings and failures leave it empty.
    std::string bytes;
};

}  // namespace

// Fixture that writes one small deduplicated chunk, edits its index and reads it back through a
// VerifyMover. The usual order is WriteChunk, then Bound, then repeated calls of Read. The members
// entries, mpInfo and highest are shared by these helpers, and mpInfo keeps adding up across
// movers, so tests that bind several times reset it.
class DataVerificationTest : public DedupWriteTest {
protected:
    void SetUp() override {
        DedupWriteTest::SetUp();
        // The attempt count is static and is read from the configuration once per process. Setting
        // it to 0 makes the next check read it again, so a value left by an earlier test does not
        // carry over.
        VerifyMover::s_uMaxAttemptCount = 0;
        // With the wall clock frozen, the age of a remembered mount-path check changes only
        // through Advance, which makes the ten-second limit exact.
        zqcontrol::Clock::SetManualFrozenWall();
    }
    void TearDown() override {
        // The hook set by CountRootChecks captures this fixture, so it has to go before the
        // fixture is torn down.
        zqcontrol::Hooks::Clear();
        DedupWriteTest::TearDown();
    }

    // Chunk 20: SFile 1 holds units 1 to 4, SFile 2 units 5 and 6; each entry's flags are
    // then set to `flags` through the SFile-container index, in the order written.
    void WriteChunk(std::vector<uint32_t> const& flags) {
        // Four items per SFile is what splits six units into 4 + 2 and gives the tests an SFile
        // boundary inside the chunk.
        SetRegNumber("MaxSFileContainerItems", 4);
        Start();
        // Six different signatures, so each unit is stored as a block of its own instead of
        // becoming a reference to an earlier one.
        for (int sig = 1; sig <= 6; ++sig) ASSERT_EQ(Pass(sig), 0) << LogTail();
        ASSERT_EQ(mover->CloseChunkSpecific(), 1) << LogTail();
        // The writer and its store are released before the index is edited, so the edit works on a
        // finished chunk.
        mover.reset();
        store.reset();
        // The callback sees the entries in index order and returns true only for those it altered.
        // The copy pushed to entries is taken after the change, so entries mirrors the index as it
        // now stands.
        EditIndex([&](size_t i, SSfileContainerIndexEntry& e) {
            // EXPECT does not stop the callback, so the next line tests the bound again before it
            // indexes flags.
            EXPECT_LT(i, flags.size());
            bool const change = i < flags.size() && e.Flags != flags[i];
            if (change) e.Flags = flags[i];
            entries.push_back(e);
            return change;
        });
        ASSERT_EQ(entries.size(), flags.size());
        // Pins the split the tests count on: index 3 is the last entry of SFile 1 and index 4 the
        // first of SFile 2.
        ASSERT_EQ(entries[3].SFileNumber, 1u);
        ASSERT_EQ(entries[4].SFileNumber, 2u);
        // One size for every block lets the tests state their results as multiples of kBlockBytes,
        // which is 96 + 1192 + 96 = 1384.
        for (auto const& x : entries) ASSERT_EQ(x.SizeOnDisk, kBlockBytes);
    }
    // The layout is valid, valid, idle, valid in SFile 1 and removed, valid in SFile 2. Entries 0,
    // 1, 3 and 5 are therefore readable, in three runs: 0 with 1, then 3, then 5.
    void WriteStandardChunk() { WriteChunk({kValid, kValid, kIdle, kValid, kRemoved, kValid}); }

    // Passes each index entry to edit with its position; returning true asks for the entry to be
    // written back.
    void EditIndex(std::function<bool(size_t, SSfileContainerIndexEntry&)> const& edit) {
        ASSERT_TRUE(zqtest::EditSFileIndex(IndexPath(), fsParams, edit));
    }

    std::string IndexPath() const { return ChunkDir(kChunk) + "/" + sifs::GetSFileIndexName(); }

    // The stored bytes of entry i as they lie in its SFile.
    std::string Stored(size_t i) const {
        // Offset and size come from entries, not from the index on disk. A test may thus set a
        // size in the index to zero and still get the original bytes here, as long as it leaves
        // entries alone.
        std::string const all = zqtest::FileText(SFile(kChunk, static_cast<int>(entries[i].SFileNumber)));
        return all.substr(entries[i].SFileOffset, entries[i].SizeOnDisk);
    }

    // Makes one call and collects its outcome. The arguments sfile and end belong to the test and
    // are passed by reference, because they carry the position from one call to the next; a walk
    // must hand the same two variables to each call.
    ReadRun Read(VerifyMover& m, uint32_t& sfile, bool& end, uint32_t bufferSize, int flags = 0,
             uint32_t sfileLimit = 100, bool probe = false) {
        ReadRun r;
        // One spare byte, so that a listing with buffer size 0 still passes a pointer to real
        // storage.
        std::vector<char> buffer(bufferSize + 1);
        std::vector<ReadPrimary> primaries;
        r.result = m.ReadChunkPrimaryData(flags, probe, sfileLimit, buffer.data(), bufferSize, r.needed, sfile,
                                          primaries, highest, mpInfo, end);
        r.sfile = sfile;
        r.end = end;
        for (auto const& p : primaries) {
            r.ids.push_back(p.ullPrimaryId);
            // The size is checked only for successful calls, since a failed one may have gathered
            // blocks whose size is the very thing that is wrong.
            if (r.result >= 0) {
                EXPECT_EQ(static_cast<uint64_t>(p.iSize), kBlockBytes);
            }
        }
        if (r.result > 0) r.bytes.assign(buffer.data(), static_cast<size_t>(r.result));
        return r;
    }

    // Gives a mover bound to the chunk, with mpInfo attached for the statistics. It returns a
    // value, so it cannot use ASSERT: a failed binding is reported, yet the mover is still handed
    // back.
    std::unique_ptr<VerifyMover> Bound(uint64_t chunk = kChunk, uint64_t token = 0) {
        auto m = std::make_unique<VerifyMover>(ctx, mountPath, token);
        EXPECT_EQ(m->Init(chunk, &mpInfo), 0) << LogTail();
        return m;
    }

    // Counts the presence checks of the mount-path root that the mover's own interface
    // makes; `act` runs before the check numbered by its key.
    void CountRootChecks(VerifyMover& m, std::map<int, std::function<void()>> act = {}) {
        // Restarts the count, so a test can call this again for another mover. The mover must be
        // bound already, because its file-system interface is read here and used as the filter:
        // checks of the same path made by other objects are not counted.
        rootChecks = 0;
        CFSInterface* const mine = m.m_pPrimaryFileFS.get();
        zqcontrol::Hooks::Set(zqcontrol::fs::kHookPathExistsBegins,
                              [this, mine, act](void const* object, std::string_view path) {
                                  if (object != mine || path != mountPath) return;
                                  // The counter is raised before the lookup, so the keys of act
                                  // start at 1. The hook fires before the check looks at the disk,
                                  // so an action under key 3 decides what the third check sees.
                                  auto it = act.find(++rootChecks);
                                  if (it != act.end()) it->second();
                              });
    }

    // The index entries as WriteChunk left them; Stored and the expected ids are taken from here.
    std::vector<SSfileContainerIndexEntry> entries;
    // Statistics the bound mover adds to. blksInfoSfileBased covers the current SFile,
    // blksInfoMPBased the totals for the mount path.
    _SDDBMntPathInfo mpInfo;
    uint64_t highest = 0;
    int rootChecks = 0;
};

// Follows the standard chunk through three calls: entries 0 and 1 give 2768 bytes, entry 3 gives
// 1384, entry 5 gives 1384. An idle block and an SFile's end both close a run, so data that is not
// adjacent is not joined in one buffer.
TEST_F(DataVerificationTest, RunsEndAtIdleBlocksAndSFilesAndCountEveryEntryOnce) {
    WriteStandardChunk();
    auto m = Bound();
    EXPECT_EQ(mpInfo.m_strMountPath, mountPath);
    uint32_t sfile = 0;
    bool end = false;

    ReadRun const first = Read(*m, sfile, end, 1 << 20);
    ASSERT_EQ(first.result, static_cast<int>(2 * kBlockBytes)) << LogTail();
    EXPECT_EQ(first.ids, (std::vector<uint64_t>{entries[0].PrimaryRecordId, entries[1].PrimaryRecordId}));
    EXPECT_EQ(first.bytes, Stored(0) + Stored(1));
    EXPECT_EQ(first.sfile, 1u);
    EXPECT_FALSE(first.end);
    // Only the two blocks handed out are counted so far. The idle entry that ended the run is
    // counted by the next call, when the walk passes it.
    EXPECT_EQ(mpInfo.blksInfoSfileBased.m_ullTotal, 2u);

    ReadRun const second = Read(*m, sfile, end, 1 << 20);
    ASSERT_EQ(second.result, static_cast<int>(kBlockBytes));
    EXPECT_EQ(second.ids, std::vector<uint64_t>{entries[3].PrimaryRecordId});
    EXPECT_EQ(second.bytes, Stored(3));
    EXPECT_EQ(mpInfo.blksInfoSfileBased.m_ullIdle, 1u);
    // The highest offset is where the last block read begins, not where it ends.
    EXPECT_EQ(highest, entries[3].SFileOffset);

    // This call crosses into SFile 2, passes its removed first entry and returns entry 5.
    ReadRun const third = Read(*m, sfile, end, 1 << 20);
    ASSERT_EQ(third.result, static_cast<int>(kBlockBytes));
    EXPECT_EQ(third.ids, std::vector<uint64_t>{entries[5].PrimaryRecordId});
    EXPECT_EQ(third.bytes, Stored(5));
    EXPECT_EQ(third.sfile, 2u);
    // The end is reported together with the last data, so a caller must use the bytes before it
    // acts on the flag.
    EXPECT_TRUE(third.end);

    _SDDBMntPathInfo::_SBlksInfo const& all = mpInfo.blksInfoMPBased;
    EXPECT_EQ(all.m_ullTotal, 6u);
    EXPECT_EQ(all.m_ullValid, 4u);
    EXPECT_EQ(all.m_ullIdle, 1u);
    EXPECT_EQ(all.m_ullPhyRemoved, 1u);
    // The total size takes in idle and removed blocks too, 6 x 1384 = 8304, while the bytes read
    // cover only the four blocks handed out, 5536.
    EXPECT_EQ(all.m_ullTotalSize, 6 * kBlockBytes);
    EXPECT_EQ(mpInfo.m_ullTotalSfiles, 2u);
    EXPECT_EQ(mpInfo.m_ullReadBytes, 4 * kBlockBytes);
    EXPECT_EQ(m->DeInitPrimaryFile(), 0);
}

// Each case reads the chunk to its end (or to the stop) with one buffer size and flags.
TEST_F(DataVerificationTest, BufferSizeLimitAndListingShapeTheRuns) {
    WriteStandardChunk();
    // What one call must give: its result, the number of blocks, the SFile reached and whether the
    // chunk ended.
    struct Step {
        int result;
        size_t blocks;
        uint32_t sfile;
        bool end;
    };
    struct Case {
        char const* name;
        uint32_t buffer;
        int flags;
        uint32_t limit;
        // The calls in order. With a buffer of 1384 bytes the first run of two blocks falls into
        // two calls, so four calls are needed instead of three. With the SFile limit at 1 the
        // third call gives -14 and leaves the position in SFile 1. Listings give 0 and no bytes,
        // but still name their blocks.
        std::vector<Step> steps;
    } const cases[] = {
        {"buffer of one block", static_cast<uint32_t>(kBlockBytes), 0, 100,
         {{int(kBlockBytes), 1, 1, false}, {int(kBlockBytes), 1, 1, false}, {int(kBlockBytes), 1, 1, false},
          {int(kBlockBytes), 1, 2, true}}},
        {"SFile 2 above the limit", 1 << 20, 0, 1,
         {{int(2 * kBlockBytes), 2, 1, false}, {int(kBlockBytes), 1, 1, false}, {-14, 0, 1, false}}},
        {"listing with no buffer: one block per call", 0, 0x1, 100,
         {{0, 1, 1, false}, {0, 1, 1, false}, {0, 1, 1, false}, {0, 1, 2, true}}},
        {"listing checks the SFiles", 1 << 20, 0x401, 100, {{0, 2, 1, false}, {0, 1, 1, false}, {0, 1, 2, true}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The statistics would otherwise still hold the previous case's entries, and the total of
        // 6 below would not be met.
        mpInfo = {};
        auto m = Bound();
        uint32_t sfile = 0;
        bool end = false;
        size_t blocks = 0;
        for (auto const& s : c.steps) {
            ReadRun const r = Read(*m, sfile, end, c.buffer, c.flags, c.limit);
            EXPECT_EQ(r.result, s.result) << LogTail();
            EXPECT_EQ(r.ids.size(), s.blocks);
            EXPECT_EQ(r.sfile, s.sfile);
            EXPECT_EQ(r.end, s.end);
            blocks += r.ids.size();
        }
        // The case stopped by the limit never reaches SFile 2, so its counts are partial and are
        // not compared.
        if (c.steps.back().end) {
            EXPECT_EQ(blocks, 4u);
            EXPECT_EQ(mpInfo.blksInfoMPBased.m_ullTotal, 6u) << "every entry counted once";
        }
        m->DeInitPrimaryFile();
    }
}

// A refusal must leave the position unchanged. The size is refused with -4, the call reports 1384
// as needed, and the same sfile and end then read the very block that was refused, both at the
// start of the chunk and in the middle of it.
TEST_F(DataVerificationTest, BlockLargerThanTheBufferAsksForTheNeededSize) {
    WriteStandardChunk();
    auto m = Bound();
    uint32_t sfile = 0;
    bool end = false;
    ReadRun const small = Read(*m, sfile, end, 1000);
    EXPECT_EQ(small.result, -4);
    EXPECT_EQ(small.needed, kBlockBytes);
    EXPECT_TRUE(small.ids.empty());
    ReadRun const fits = Read(*m, sfile, end, static_cast<uint32_t>(kBlockBytes));
    ASSERT_EQ(fits.result, static_cast<int>(kBlockBytes));
    EXPECT_EQ(fits.bytes, Stored(0));
    // Inside the chunk too: the next block does not fit either.
    ReadRun const again = Read(*m, sfile, end, 100);
    EXPECT_EQ(again.result, -4);
    EXPECT_EQ(again.needed, kBlockBytes);
    ReadRun const on = Read(*m, sfile, end, static_cast<uint32_t>(kBlockBytes));
    EXPECT_EQ(on.bytes, Stored(1));
    // Two blocks were read in four calls, two of them refused. Counting at the refusal would give
    // 3 or 4 here.
    EXPECT_EQ(mpInfo.blksInfoSfileBased.m_ullTotal, 2u) << "the refused block was not counted twice";
}

TEST_F(DataVerificationTest, IdListingTakesValidBlocksUpToTheLimitPerCall) {
    WriteStandardChunk();
    std::vector<uint64_t> const valid = {entries[0].PrimaryRecordId, entries[1].PrimaryRecordId,
                                         entries[3].PrimaryRecordId, entries[5].PrimaryRecordId};
    auto m = Bound();
    std::vector<uint64_t> ids;
    bool end = false;
    for (size_t i = 0; i < valid.size(); ++i) {
        // Each call adds to the ids already in the vector and does not clear it. The limit of 1
        // applies to the call, not to the vector's size.
        ASSERT_EQ(m->ReadPrimaryDataIds(ids, 1, end, true), 0) << LogTail();
        EXPECT_EQ(ids.size(), i + 1);
    }
    EXPECT_EQ(ids, valid);
    // Unlike the data read, the id listing does not report the end with the last id. One more call
    // finds nothing left and sets the flag.
    EXPECT_FALSE(end);
    EXPECT_EQ(m->ReadPrimaryDataIds(ids, 1, end, false), 0);
    EXPECT_TRUE(end);
    EXPECT_EQ(ids, valid);
    EXPECT_EQ(mpInfo.blksInfoMPBased.m_ullTotal, 0u) << "the statistics are left alone";

    auto all = Bound();
    std::vector<uint64_t> once;
    end = false;
    // A limit of 0 means no limit: one call lists all four valid ids and reports the end as well.
    EXPECT_EQ(all->ReadPrimaryDataIds(once, 0, end, false), 0);
    EXPECT_TRUE(end);
    EXPECT_EQ(once, valid);
}

// The report is built from what the reads counted, so the chunk is walked to its end before
// LogMPInfo is called.
TEST_F(DataVerificationTest, MountPathReportHasTheChunksFragmentation) {
    WriteStandardChunk();
    auto m = Bound();
    uint32_t sfile = 0;
    bool end = false;
    while (!end) ASSERT_GE(Read(*m, sfile, end, 1 << 20).result, 0) << LogTail();
    EvDebug log("DM_TEST");
    // Drops the lines logged by the walk, so that the report's lines are the only ones and can be
    // addressed by position.
    EvDebug::ClearRecentLines();
    mpInfo.LogMPInfo(&log);
    std::vector<std::string> lines;
    // Cuts off the log prefix up to the first colon and space, leaving the text of the report.
    for (auto const& l : EvDebug::RecentLines()) lines.push_back(l.substr(l.find(": ") + 2));
    ASSERT_EQ(lines.size(), 13u);
    // Right-aligns a number in 15 columns, as the report prints it. The value must be at most 15
    // characters long, or the unsigned subtraction wraps around.
    auto r15 = [](std::string const& v) { return std::string(15 - v.size(), ' ') + v; };
    // SFile 1 holds one idle block of four (25%), SFile 2 none; the removed block is no
    // longer stored, so the idle share of the mount path is one of five.
    EXPECT_EQ(lines[3], "Sfile containers - Total [2]");
    EXPECT_EQ(lines[4], "Fragmented: >= 20% [" + r15("1") + "], >= 40% [" + r15("0") + "]");
    EXPECT_EQ(lines[6], "Blks Count - Total [6], Valid [4], PhyRemoved [1], Dormant [1, 20.00%]");
    // The share again leaves out what was removed: 1384 of 8304 - 1384 = 6920 bytes is 20%.
    EXPECT_EQ(lines[9], "Blks Size (in Bytes) - Total [8304], Valid [5536], PhyRemoved [1384], Dormant [1384, 20.00%]");
    // Only the beginning of the line is compared, because the time after it varies.
    EXPECT_EQ(lines[12].rfind("Total - Data Read [5536] Bytes, Time [", 0), 0u) << lines[12];
}

// Each mover of the process finds the mount path's fresh check and goes straight to the
// chunk folder; after ten seconds of the platform clock the root is checked in full again.
TEST_F(DataVerificationTest, MountPathCheckIsKeptTenSecondsForEveryMover) {
    WriteStandardChunk();
    std::string const missing = volume + "/CHUNK_99";
    auto a = Bound(99);
    CountRootChecks(*a);
    // The root exists but the folder below it does not, which gives -2 and not the -1 of a missing
    // root.
    EXPECT_EQ(a->CheckChunkFolderAccess(missing), -2);
    EXPECT_EQ(rootChecks, 5) << "five checks in a row, the default";
    EXPECT_GE(LogCount("Chunk folder [" + missing + "] not found."), 1u);

    // Exactly 10000 ms is still fresh: the limit is passed only by a greater age. One look at the
    // root remains, in place of the five.
    zqcontrol::Clock::Advance(10000);
    auto b = Bound(99);
    CountRootChecks(*b);
    EXPECT_EQ(b->CheckChunkFolderAccess(missing), -2);
    EXPECT_EQ(rootChecks, 1) << "the first mover's check is ten seconds old";

    // The clock now stands eleven seconds after the first mover's checks and one second after the
    // second's. A full round of five shows that the second mover's single look did not renew the
    // age.
    zqcontrol::Clock::Advance(1000);
    auto c = Bound(99);
    CountRootChecks(*c);
    EXPECT_EQ(c->CheckChunkFolderAccess(ChunkDir(kChunk)), 0);
    EXPECT_EQ(rootChecks, 5) << "eleven seconds: checked again";

    // The path does not begin with the bound mount path, so the call gives -1 without looking at
    // the disk, and the count stays at 5.
    EXPECT_EQ(c->CheckChunkFolderAccess("/nowhere/V_7/CHUNK_20"), -1);
    EXPECT_EQ(rootChecks, 5) << "a path without the root name is refused unchecked";
    EXPECT_GE(LogCount("Invalid mount path [/nowhere/V_7/CHUNK_20] encountered."), 1u);
}

TEST_F(DataVerificationTest, RootVanishingDuringTheChecksIsTransientForTenSeconds) {
    WriteStandardChunk();
    std::string const away = mountPath + ".away";
    auto a = Bound();
    // The root is moved away just before the third look. Two looks succeed, the third fails and
    // ends the round, so the count is 3 and not 5.
    CountRootChecks(*a, {{3, [&] { std::filesystem::rename(mountPath, away); }}});
    // The chunk folder has vanished with the root, yet the answer is -1: a missing root must not
    // be taken for a missing chunk, which would be -2.
    EXPECT_EQ(a->CheckChunkFolderAccess(ChunkDir(kChunk)), -1);
    EXPECT_EQ(rootChecks, 3);
    EXPECT_GE(LogCount("MP [" + mountPath + "] not found, considering it as transient error. Exists = [0]"), 1u);

    std::filesystem::rename(away, mountPath);
    // The root is back in place, but the bad outcome is remembered as long as a good one. At ten
    // seconds another mover still gets -1 after a single look.
    zqcontrol::Clock::Advance(10000);
    auto b = Bound();
    CountRootChecks(*b);
    EXPECT_EQ(b->CheckChunkFolderAccess(ChunkDir(kChunk)), -1);
    EXPECT_EQ(rootChecks, 1);
    EXPECT_GE(LogCount("Mount path [" + mountPath + "] is inaccessible, considering it as transient error."), 1u);

    // At eleven seconds the remembered failure has run out, and the same mover finds the folder.
    zqcontrol::Clock::Advance(1000);
    EXPECT_EQ(b->CheckChunkFolderAccess(ChunkDir(kChunk)), 0);
}

// A configured count of 0 must still end the checks: the count is taken as 1.
TEST_F(DataVerificationTest, AttemptCountOfZeroChecksOnce) {
    WriteStandardChunk();
    SetRegNumber("nMountPathAccessCheckAttemptCount", 0);
    auto m = Bound();
    // A count that never reaches 0 would check for ever: the root goes away to end it.
    CountRootChecks(*m, {{20, [&] { std::filesystem::rename(mountPath, mountPath + ".away"); }}});
    EXPECT_EQ(m->CheckChunkFolderAccess(ChunkDir(kChunk)), 0);
    EXPECT_EQ(rootChecks, 1);
    // The corrected count is what is stored. As it is no longer 0, later checks do not read the
    // configuration again.
    EXPECT_EQ(VerifyMover::s_uMaxAttemptCount.load(), 1u);

    SetRegNumber("nMountPathAccessCheckAttemptCount", 3);
    // Lets the remembered check grow old, so the next call runs a full round. One look, not three,
    // then shows that the new setting was not read.
    zqcontrol::Clock::Advance(11000);
    CountRootChecks(*m);
    EXPECT_EQ(m->CheckChunkFolderAccess(ChunkDir(kChunk)), 0);
    EXPECT_EQ(rootChecks, 1) << "read once per process";
}

// What is missing or refused on the mount path decides the code of the first read.
// An index entry whose block has no length leaves a run of no bytes: the chunk is damaged,
// whether its data is read or only listed, and nothing of the run reads as success.
TEST_F(DataVerificationTest, ARunOfNoBytesIsDamage) {
    // Each case names the entry given length zero, how the chunk is read, the results of the calls
    // in order and the final end flag. With entry 5 zeroed, two runs of 2768 and 1384 bytes
    // succeed before -6.
    struct Case {
        char const* name;
        size_t zeroed;
        int flags;
        uint32_t buffer;
        std::vector<int> results;
        bool end;
    } const cases[] = {
        {"read: last block of SFile 1", 3, 0, 1 << 20, {int(2 * kBlockBytes), -6}, false},
        {"read: last block of the chunk", 5, 0, 1 << 20, {int(2 * kBlockBytes), int(kBlockBytes), -6}, true},
        {"list: last block of SFile 1", 3, 0x1, 0, {0, 0, -6}, false},
    };
    WriteStandardChunk();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the chosen entry size 0 and puts 1384 back on any entry a former case had zeroed,
        // so each case has exactly one damaged entry. Entries that already have the right size are
        // not rewritten.
        EditIndex([&](size_t i, SSfileContainerIndexEntry& e) {
            uint64_t const size = i == c.zeroed ? 0 : kBlockBytes;
            if (e.SizeOnDisk == size) return false;
            e.SizeOnDisk = size;
            return true;
        });
        // Makes the root check of the case before too old to be used again.
        zqcontrol::Clock::Advance(11000);
        mpInfo = {};
        auto m = Bound();
        std::string const internal = "ReadChnkPrimData: Internal Error while trying to read from Sfile offset [" +
                                     std::to_string(entries[c.zeroed].SFileOffset) + "]";
        size_t const logged = LogCount(internal);
        uint32_t sfile = 0;
        bool end = false;
        std::vector<int> results;
        // Stops at an error, at the end of the chunk or after five results; the last bound keeps a
        // walk that makes no progress from running for ever.
        do {
            ReadRun const r = Read(*m, sfile, end, c.buffer, c.flags);
            results.push_back(r.result);
            if (r.result > 0) {
                EXPECT_TRUE(r.bytes == (results.size() == 1 ? Stored(0) + Stored(1) : Stored(3)));
            }
        } while (results.back() >= 0 && !end && results.size() < 5);
        EXPECT_EQ(results, c.results) << LogTail();
        // In the second case the flag is set along with -6, so an end flag alone does not mean
        // that the walk succeeded; the result has to be looked at first.
        EXPECT_EQ(end, c.end);
        // The log holds lines of earlier cases with the same text, so the count is compared with
        // the one taken before the walk.
        EXPECT_EQ(LogCount(internal), logged + 1) << LogTail();
        m->DeInitPrimaryFile();
    }
}

// A failed seek of the SFile read is damage when the media manager's number marks the
// chunk bad and a passing fault otherwise; whichever seek of the walk fails, once or from
// then on, every call before it hands out the stored bytes and the walk ends in a code.
TEST_F(DataVerificationTest, AFailedSeekEndsTheWalkWithItsCodeAndNeverWithWrongBytes) {
    // Repeats the walk with the fault at the first seek, then the second, and so on, until the
    // fault lies beyond the last seek made. It thus hits every seek position without knowing how
    // many the walk has.
    WriteStandardChunk();
    std::string const whole = Stored(0) + Stored(1) + Stored(3) + Stored(5);
    struct Case {
        char const* name;
        bool once;
        int64_t mm;
        int code;
    } const cases[] = {
        {"once, damaged", true, MMErr::kCorruptData, -6},
        {"once, storage fault", true, MMErr::kStorageHardwareError, -1},
        {"from then on, damaged", false, MMErr::kCorruptData, -6},
        {"from then on, storage fault", false, MMErr::kStorageHardwareError, -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        size_t dataSeeksFailed = 0;
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE("seek " + std::to_string(nth));
            zqcontrol::Clock::Advance(11000);
            mpInfo = {};
            // Binding comes before the fault is armed, so the walk alone can meet it.
            auto m = Bound();
            zqcontrol::Faults::Clear();
            if (c.once)
                zqcontrol::Faults::FailOnlyNth({zqcontrol::fs::kOpSeek}, nth, FXErrorUtil::kFamilyMM, c.mm);
            else
                zqcontrol::Faults::FailEveryFrom({zqcontrol::fs::kOpSeek}, nth, FXErrorUtil::kFamilyMM, c.mm);
            size_t const seekLogged = LogCount("ReadChnkPrimData: Cannot seek to offset [");
            uint32_t sfile = 0;
            bool end = false;
            std::string bytes;
            int result = 0;
            // An undisturbed walk takes three calls; five is the bound that stops one that never
            // ends.
            for (int call = 0; call < 5 && !end && result >= 0; ++call) {
                ReadRun const r = Read(*m, sfile, end, 1 << 20);
                result = r.result;
                if (result > 0) bytes += r.bytes;
            }
            // Read before the faults are cleared, since it is needed below to tell whether the nth
            // seek was reached at all.
            uint64_t const seeks = zqcontrol::Faults::CallCount(zqcontrol::fs::kOpSeek);
            zqcontrol::Faults::Clear();
            m->DeInitPrimaryFile();
            // A single failed seek may still end in success, but then all 5536 bytes must be there
            // and right.
            if (result >= 0) {
                EXPECT_TRUE(end);
                EXPECT_TRUE(bytes == whole) << "a walk that ends well has read every stored byte";
            } else {
                // Compares what was collected with the start of the whole, so bytes from a wrong
                // offset are caught even when the walk later fails.
                EXPECT_EQ(whole.compare(0, bytes.size(), bytes), 0) << "what came before the failure is stored data";
                EXPECT_FALSE(end && bytes == whole) << "a failed walk is not a whole one";
            }
            // The code is checked only when the log shows that the seek in the SFile failed. Seeks
            // at other places may end the walk with another code.
            if (LogCount("ReadChnkPrimData: Cannot seek to offset [") > seekLogged) {
                ++dataSeeksFailed;
                EXPECT_EQ(result, c.code) << LogTail();
            }
            // The fault was set past the last seek, so this round ran undisturbed and no later
            // position is left to try.
            if (nth > seeks) break;
            ASSERT_LT(nth, 200u);
        }
        // Without this the code check above could be skipped in every round and the test would
        // still pass.
        EXPECT_GE(dataSeeksFailed, 1u) << "some injected fault reached the SFile seek";
    }
}

// Each case binds, breaks one piece, reads, repairs it and reads again. The codes tell what
// failed: -1 the root, -2 the chunk folder, -7 access to that folder, -3 the index inside a folder
// that can be reached.
TEST_F(DataVerificationTest, MissingOrDeniedPiecesGiveTheirCodes) {
    WriteStandardChunk();
    struct Case {
        char const* name;
        std::function<void()> breakIt;
        std::function<void()> repair;
        bool probe;
        int code;
        char const* logged;
    };
    std::string const away = mountPath + ".away";
    std::string const chunkAway = ChunkDir(kChunk) + ".away";
    std::string const indexAway = IndexPath() + ".away";
    Case const cases[] = {
        {"mount-path root gone", [&] { std::filesystem::rename(mountPath, away); },
         [&] { std::filesystem::rename(away, mountPath); }, false, -1, "not found, considering it as transient error"},
        {"chunk folder gone", [&] { std::filesystem::rename(ChunkDir(kChunk), chunkAway); },
         [&] { std::filesystem::rename(chunkAway, ChunkDir(kChunk)); }, false, -2, "Chunk folder ["},
        {"chunk folder denied", [&] { zqcontrol::fs::DenyPath(ChunkDir(kChunk)); },
         [&] { zqcontrol::fs::AllowPath(ChunkDir(kChunk)); }, false, -7, "Err=[13]"},
        {"index gone", [&] { std::filesystem::rename(IndexPath(), indexAway); },
         [&] { std::filesystem::rename(indexAway, IndexPath()); }, false, -3,
         "Failed to get first SFile container index entry."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Clock::Advance(11000);  // no check of an earlier case stands
        // The mover is bound while everything is in place, so the read and not the binding meets
        // the broken piece.
        auto m = Bound();
        c.breakIt();
        // Starts at 3 so that the 0 expected after the failure shows that the call reset it.
        uint32_t sfile = 3;
        bool end = false;
        // Taken after the break and before the read, so an equal line from an earlier case cannot
        // satisfy the check.
        size_t const logged = LogCount(c.logged);
        ReadRun const r = Read(*m, sfile, end, 1 << 20, 0, 100, c.probe);
        EXPECT_EQ(r.result, c.code) << LogTail();
        EXPECT_EQ(r.sfile, 0u);
        EXPECT_GT(LogCount(c.logged), logged);
        c.repair();
        // Nothing was counted, and the chunk reads from its start once repaired.
        EXPECT_EQ(mpInfo.blksInfoMPBased.m_ullTotal + mpInfo.blksInfoSfileBased.m_ullTotal, 0u);
        // Needed for the root case: the failure just seen would otherwise be remembered and refuse
        // the repaired path as well.
        zqcontrol::Clock::Advance(11000);
        sfile = 0;
        EXPECT_EQ(Read(*m, sfile, end, 1 << 20).ids.size(), 2u) << LogTail();
        // The successful read has counted blocks, and the next case expects the totals to be 0.
        mpInfo = {};
    }
}

// The media-manager number an SFile open failed with decides between damage, a bad chunk
// and a passing fault; the index probe's number between an unreachable mount path and an
// access failure.
TEST_F(DataVerificationTest, OpenFailuresAreSortedByTheirMediaManagerNumber) {
    // All cases fail the same operation, an open, and differ in which open is hit and in the
    // number it carries. Access denied gives -1 when an SFile is opened but -11 in the index
    // probe, so the code depends on the place as well as the number.
    WriteStandardChunk();
    struct Case {
        char const* name;
        char const* op;
        int64_t mm;
        bool probe;
        int code;
    } const cases[] = {
        {"SFile damaged", zqcontrol::fs::kOpOpen, MMErr::kCorruptData, false, -6},
        {"SFile device error", zqcontrol::fs::kOpOpen, MMErr::kTapeHardwareError, false, -13},
        {"SFile storage error", zqcontrol::fs::kOpOpen, MMErr::kStorageHardwareError, false, -13},
        {"SFile access denied", zqcontrol::fs::kOpOpen, MMErr::kAccessDenied, false, -1},
        {"index probe denied", zqcontrol::fs::kOpOpen, MMErr::kAccessDenied, true, -11},
        {"index probe logon failure", zqcontrol::fs::kOpOpen, MMErr::kLogonFailure, true, -11},
        {"index probe cannot impersonate", zqcontrol::fs::kOpOpen, MMErr::kImpersonation, true, -7},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Clock::Advance(11000);
        auto m = Bound();
        uint32_t sfile = 0;
        bool end = false;
        if (c.probe) {
            // In a probe the first open is that of the index, so the fault is set on number 1.
            zqcontrol::Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyMM, c.mm, 0);
            EXPECT_EQ(Read(*m, sfile, end, 1 << 20, 0, 100, true).result, c.code) << LogTail();
        } else {
            // The index opens first; every open after it (the SFile's) fails.
            zqcontrol::Faults::FailNth(c.op, 2, FXErrorUtil::kFamilyMM, c.mm, 0);
            EXPECT_EQ(Read(*m, sfile, end, 1 << 20).result, c.code) << LogTail();
            // The mover keeps the media manager's own number beside the coarser result, so a
            // caller can still learn the cause.
            EXPECT_EQ(m->ErrorCode(), c.mm);
            EXPECT_GE(LogCount("Failed to open SFile [1], MMErr [" + std::to_string(c.mm) + "]"), 1u);
        }
        // Cleared before the next case, whose binding and index open must work.
        zqcontrol::Faults::Clear();
    }
}

// The store that reads the index is the mover's own: the media object stays where it was
// and alive, a second binding replaces the first store, and unbinding drops it.
TEST_F(DataVerificationTest, BindingKeepsTheMediaObjectAndOwnsItsStore) {
    WriteStandardChunk();
    // Declared before the mover, so it is destroyed after it and the token stays valid for as long
    // as the mover may use it.
    CLoggedOnUser owner;
    ASSERT_TRUE(owner.Init("backup", nullptr, true));
    auto m = std::make_unique<VerifyMover>(ctx, mountPath, reinterpret_cast<uint64_t>(owner.GetToken()));
    SingleInstancer_FS* const media = m->m_pMedia;
    ASSERT_EQ(m->Init(kChunk, &mpInfo), 0);
    EXPECT_EQ(m->m_pSIFS, media);
    ASSERT_NE(m->m_pPrimarySIFS, nullptr);
    // The index is read through a store separate from the media object, which is why the token and
    // chunk folder set on it do not touch the mover's own media.
    EXPECT_NE(m->m_pPrimarySIFS.get(), media);
    EXPECT_EQ(m->m_pPrimarySIFS->GetUserToken(), owner.GetToken()) << "the mount path's token is attached";
    EXPECT_EQ(m->m_pPrimarySIFS->GetChunkDirName(), ChunkDir(kChunk));

    // The second binding comes without DeInitPrimaryFile in between. The read that follows must
    // start at the first run again, with its two blocks.
    ASSERT_EQ(m->Init(kChunk, &mpInfo), 0) << "bound again without unbinding";
    EXPECT_EQ(m->m_pSIFS, media);
    uint32_t sfile = 0;
    bool end = false;
    EXPECT_EQ(Read(*m, sfile, end, 1 << 20).ids.size(), 2u);

    EXPECT_EQ(m->DeInitPrimaryFile(), 0);
    // Unbinding releases the store, while m_pSIFS still points to the media object, which is then
    // used to look up the mount path.
    EXPECT_EQ(m->m_pPrimarySIFS, nullptr);
    EXPECT_EQ(m->m_pSIFS, media);
    EXPECT_TRUE(owner.IsLoggedOn()) << "the token stays its owner's";
    SMountInfo info;
    EXPECT_TRUE(media->GetMountPathInfo(kMountPathId, kVerifyAMId, info)) << "the media object is still usable";
    EXPECT_EQ(m->DeInitPrimaryFile(), 0) << "unbinding twice is harmless";
    // With the store gone a read gives -1 instead of using a stale binding.
    EXPECT_EQ(Read(*m, sfile, end, 1 << 20).result, -1) << "nothing bound";
}

// Attaching another user's token covers the store's own, and detaching brings the own one back.
// The borrowed token is not closed by either step, as the other user is still logged on
// afterwards.
TEST_F(DataVerificationTest, StoreUserTokenIsAttachedAndDetachedWithoutClosingIt) {
    CLoggedOnUser other;
    ASSERT_TRUE(other.Init("svc", nullptr, true));
    SingleInstancer_FS s(&ctx, fsParams, true, 0);
    void* const own = s.GetUserToken();
    ASSERT_NE(own, nullptr);
    s.AttachUserToken(other.GetToken());
    EXPECT_EQ(s.GetUserToken(), other.GetToken());
    s.DetachUserToken();
    EXPECT_EQ(s.GetUserToken(), own);
    EXPECT_TRUE(other.IsLoggedOn());
    s.AttachUserToken(nullptr);
    EXPECT_EQ(s.GetUserToken(), own) << "a null token attaches nothing";
}

// No chunk is written, because the refusal comes from the media manager's list before any chunk
// data is needed. Offline gives -10, a mount path missing from the list -8, and both leave a
// matching error number on the mover.
TEST_F(DataVerificationTest, MountPathRefusalsGiveTheirInitCodes) {
    struct Case {
        char const* name;
        uint32_t listedFlags;
        int listedId;
        int code;
        int64_t error;
    } const cases[] = {
        {"offline", MMMountPathIdStatusInfo::kFlagOffline, kMountPathId, -10, DmErr::kMountPathOffline},
        {"not in the list", 0, 40, -8, DmErr::kMountPathNotInList},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VerifyMover m(ctx, mountPath);
        MMMountPathIdStatusInfo listed;
        listed.uMountPathId = static_cast<uint32_t>(c.listedId);
        listed.uFlags = c.listedFlags;
        // Replaces the list the constructor published for this copy. In the second case it names
        // mount path 40 only, so 5 is no longer found.
        ZQMMStandin::SetMountPathsForCopy(static_cast<uint32_t>(m.GetCopyIdForTest()), {listed});
        EXPECT_EQ(m.Init(kChunk, &mpInfo), c.code);
        EXPECT_EQ(m.ErrorCode(), c.error);
        // A refused binding must not leave a store behind, since a later read would take the mover
        // for bound.
        EXPECT_EQ(m.m_pPrimarySIFS, nullptr);
    }
    // Here the mover's own list and cache are intact, but mount path 41 is in neither. Null
    // statistics are accepted on this route.
    VerifyMover unknown(ctx, mountPath);
    EXPECT_EQ(unknown.InitPrimaryFile(kChunk, 7, 41, kVerifyAMId, nullptr, 77), -8);
}

TEST_F(DataVerificationTest, PrimaryFileDetailsAreSafeInAnyState) {
    VerifyMover m(ctx, mountPath);
    // Claims that a primary file is in use while none is bound, so the logging method meets null
    // members. It has to record an assertion and return.
    m.m_bUsingPrimaryFile = true;
    m.LogPrimaryFileDetails();  // no archive file, no reader, look-ahead flag on
    EXPECT_GE(zqcontrol::Recorder::Count("zqassert"), 1u);

    CDMArchFileInfo af;
    af.m_archFileId = 33;
    af.m_currentPhysicalOffset = 4096;
    af.m_currentLogicalOffset = 8192;
    // Gives the second call a current archive file, whose offsets 4096 and 8192 must show up in
    // the log line below.
    ASSERT_TRUE(m.m_chunkInfo.addArchFileInfoToMap(af));
    m.m_bUseLookAhead = false;
    m.m_pPrimaryFile = std::make_unique<CSIFile>(nullptr);
    ASSERT_EQ(m.m_pPrimaryFile->Init(&fsParams, 20, 7, false), 0);
    m.LogPrimaryFileDetails();
    // Exactly one such line: the first call, without an archive file, must not have written it.
    EXPECT_EQ(LogCount("The current Read offset into the chunk Physical 4096 Logical 8192 ArchFileId 33"), 1u);
}

// The chunk folder is checked as the mount path's user: when that user cannot be taken on,
// access is what failed.
TEST_F(DataVerificationTest, FailedImpersonationForTheFolderCheckIsAccessDenied) {
    WriteStandardChunk();
    auto m = Bound();
    // Without a token there would be no user to take on, and the fault set next would never be
    // reached.
    ASSERT_NE(m->m_pPrimarySIFS->GetUserToken(), nullptr);
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1, FXErrorUtil::kFamilyErrNo, EPERM);
    // The folder exists, but it could not be looked at as the right user, so the answer is -7 and
    // not a statement about the folder or the index.
    EXPECT_EQ(m->GetDataVerfErrorForSFileIndexOpenFailure(-1, false), -7);
    EXPECT_EQ(LogCount("Impersonation failure. Exception thrown ["), 1u);
    zqcontrol::Faults::Clear();
    // The same call without the fault shows that impersonation alone made the difference.
    EXPECT_EQ(m->GetDataVerfErrorForSFileIndexOpenFailure(-1, false), -3) << "the folder is there: the index is bad";
}
