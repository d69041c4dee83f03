// ChunkInfo: the chunk model's size accounting, tag sequence, rollover, attempts, close requests and read-side chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <set>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "DataMover2/dmchunkhelper.h"
#include "platform/base/ZqAssert.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/SIDBClientApi.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// The tests here drive a ChunkInfo model directly, with no mover and no real media, and check what
// it reports after each change. SetUp gives each test a freshly initialised model with fixed ids,
// and Add puts records into it whose bytes also count towards the chunk totals. The tests then
// follow a chunk's course: records and jobs join, sizes grow, a new or reused chunk starts, a
// close request is built, and committed records leave. Other tests fill the model from archive
// manager or DR reader replies, as a restore does. Two tests run a second thread against the
// model, for the job list and the close event.
class ChunkInfoTest : public ZqTestEnv {
protected:
    // The base SetUp has to run first because the model is initialised inside the environment it
    // prepares. The ids set here (ardmesh 2, copy 7, volume 41, file mark 3) are the ones
    // CloseRequestTable expects back in its close request. No chunk is created, so tests that need
    // the CREATED state must call CreateNewChunkInfo themselves.
    void SetUp() override {
        ZqTestEnv::SetUp();
        DMInitParams p;
        p.iMediaGroupId = 4;
        p.llArdmeshId = 2;
        p.llArchGroupId = 3;
        p.iCopyId = 7;
        ci.Init(p);
        ci.setVolumeId(41);
        ci.setFileNumber(3);
    }

    // Registers a record and returns a reference to the model's own entry, not to the local copy,
    // so a test can set further fields on it afterwards. A non-zero phys goes through
    // incrementSize as physical, logical and uncompressed size alike, which keeps the chunk totals
    // in step with the record; writing the size fields directly would not. The reference must not
    // be used once the record has been deleted.
    CDMArchFileInfo& Add(int id, int64_t job, char const* token = "", int64_t phys = 0) {
        CDMArchFileInfo r;
        r.m_archFileId = id;
        r.m_jobId = job;
        r.m_jobToken = token;
        ci.addArchFileInfoToMap(r);
        if (phys) ci.incrementSize(id, phys, phys, phys, false, false);
        return *ci.getArchFilePtrFromMap(id);
    }

    // strncpy writes no terminator when the token fills the space it is given. Copying therefore
    // stops one byte short of the array, and the last byte keeps the value _JobContext was
    // constructed with.
    static _JobContext Ctx(int64_t job, char const* token) {
        _JobContext c;
        c.jobId = job;
        std::strncpy(c.jobToken, token, sizeof c.jobToken - 1);
        return c;
    }

    std::vector<int64_t> Jobs() {
        std::vector<int64_t> j;
        ci.getListOfJobs(j);
        return j;
    }

    ChunkInfo ci;
};

TEST_F(ChunkInfoTest, ConstructionAndInitLeaveAnEmptyInitialisedModel) {
    EXPECT_TRUE(ci.isValidObject());
    EXPECT_EQ(ci.getChunkInfoState(), ChunkInfo::kInitialised);
    EXPECT_EQ(ci.getChunkHeaderSize(), 1024);
    EXPECT_EQ(ci.getArchFilePtrFromMap(0), nullptr);
    EXPECT_EQ(ci.getLoneArchiveFileId(), -1);
    EXPECT_EQ(ci.getRunningJobId(), -1);
    EXPECT_FALSE(ci.isChunkNonMultiplexedForRead());
    EXPECT_TRUE(ci.IsEndOfChunkReached());
    ci.setAHVersion("a");
    ci.setAHVersion("");
    EXPECT_EQ(ci.getAHVersion(), "a");
    Add(9, 1);
    Add(5, 1, "", 100);
    // Id 0 asks for whichever record comes first. The answer is 5 although 9 was added earlier, so
    // the lowest id counts and not the order of insertion.
    EXPECT_EQ(ci.getArchFilePtrFromMap(0)->m_archFileId, 5);
    EXPECT_EQ(ci.getLoneArchiveFileId(), 5);
    // Two records make the chunk multiplexed even though 9 holds no bytes; only deleting 9 turns
    // the answer to true.
    EXPECT_FALSE(ci.isChunkNonMultiplexedForRead());
    ci.deleteArchFileInfoFromMap(9);
    EXPECT_TRUE(ci.isChunkNonMultiplexedForRead());
}

TEST_F(ChunkInfoTest, JobListKeepsEachPositiveJobOnceWhileARecordCarriesIt) {
    Add(1, 7);
    Add(2, 7);
    Add(3, 8);
    // Zero and negative ids are dropped, and the repeated 7 adds no second entry, so the list
    // stays {7, 8}.
    ci.AddJobIdToList(0);
    ci.AddJobIdToList(-3);
    ci.AddJobIdToList(7);
    EXPECT_EQ(Jobs(), (std::vector<int64_t>{7, 8}));
    // Job 7 is carried by records 1 and 2. Deleting record 1 must leave it listed, and only the
    // deletion of its last record takes it out.
    ci.deleteArchFileInfoFromMap(1);
    EXPECT_EQ(Jobs(), (std::vector<int64_t>{7, 8}));
    ci.deleteArchFileInfoFromMap(2);
    EXPECT_EQ(Jobs(), (std::vector<int64_t>{8}));
    // Removing a job that is not listed leaves the list alone but raises one recorded assertion,
    // which the next line counts.
    ci.RemoveJobIdFromList(99);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 1u);
    EXPECT_EQ(Jobs(), (std::vector<int64_t>{8}));

    // The monitor thread reads the list while the mover changes it: every copy it gets is a
    // whole list, each job once. Jobs leave from the front, so a copy taken in the middle of
    // an erase would show a job twice.
    std::vector<int64_t> const order = {8, 100, 101, 102, 103, 104, 105, 106};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            std::vector<int64_t> const seen = Jobs();
            // The set collapses repeats, so a size that differs from the list's own means a job
            // was seen twice. Job 8 is never removed during the rounds, which is why an empty list
            // or another job at the front also counts as torn.
            std::set<int64_t> const unique(seen.begin(), seen.end());
            bool const known = std::all_of(seen.begin(), seen.end(), [&](int64_t j) {
                return std::find(order.begin(), order.end(), j) != order.end();
            });
            if (unique.size() != seen.size() || !known || seen.empty() || seen.front() != 8) ++torn;
        }
    });
    constexpr int kRounds = 3000;
    for (int round = 0; round < kRounds; ++round) {
        for (int64_t j = 100; j <= 106; ++j) ci.AddJobIdToList(j);
        // The last round skips the removal, so the final list is 8 followed by 100 to 106, which
        // the closing comparison with order relies on.
        if (round + 1 < kRounds)
            for (int64_t j = 100; j <= 106; ++j) ci.RemoveJobIdFromList(j);
    }
    // The flag must be set before the join, because the reader loops until it sees it. The torn
    // count is read only after the join, when it can no longer change.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(Jobs(), order);
}

TEST_F(ChunkInfoTest, SizeAccountingAndSpaceQuestions) {
    Add(5, 1);
    Add(6, 1, "", 50);
    // Sizes add up: twice 100 physical gives 200 and twice 300 uncompressed gives 600, while
    // record 6's 50 brings the chunk total to 250. The compressed mark sticks, since the second
    // call passes false and the record still reports true.
    EXPECT_TRUE(ci.incrementSize(5, 100, 200, 300, false, true));
    EXPECT_TRUE(ci.incrementSize(5, 100, 200, 300, false, false));
    CDMArchFileInfo r;
    ci.getArchFileInfoFromMap(5, r);
    EXPECT_EQ(r.m_physicalSizeInChunk, 200);
    EXPECT_EQ(r.m_uncompressedSizeInChunk, 600);
    EXPECT_TRUE(r.m_softwareCompressed);
    EXPECT_EQ(ci.getTotalPhysicalSize(), 250);
    // An id without a record is refused before anything is counted, so the total stays at 250.
    EXPECT_FALSE(ci.incrementSize(8, 1, 1, 1, false, false));
    EXPECT_EQ(ci.getTotalPhysicalSize(), 250);
    // With the fourth argument true the sizes replace instead of adding. This reaches the chunk
    // totals too: 250 becomes 10, and record 6's 50 no longer shows in it.
    EXPECT_TRUE(ci.incrementSize(5, 10, 20, 30, true, false));
    EXPECT_EQ(ci.getTotalPhysicalSize(), 10);
    EXPECT_EQ(ci.getTotalUnCompBytesSize(), 30);

    ci.setMaxChunkSize(1000);
    EXPECT_EQ(ci.GetRemainingSpaceInChunk(500), 0);  // not CREATED
    ci.CreateNewChunkInfo();
    // Creating the chunk rolled the earlier sizes away, so 400 of 1000 bytes are now used. A wish
    // for 500 fits and is granted whole, 700 is cut to the 600 left, and zero or a negative wish
    // gives 0.
    ci.incrementSize(5, 400, 0, 0, false, false);
    struct {
        long long wanted, want;
    } const cases[] = {{500, 500}, {700, 600}, {0, 0}, {-5, 0}};
    for (auto const& c : cases) EXPECT_EQ(ci.GetRemainingSpaceInChunk(c.wanted), c.want) << c.wanted;
    // The odd maximum pins the rounding. Half of 1001 is 500.5, so 500 bytes are not yet half and
    // 501 are; a >= test against the truncated half, 500, would answer yes one byte too early.
    ci.setMaxChunkSize(1001);
    ci.incrementSize(5, 100, 0, 0, false, false);
    EXPECT_FALSE(ci.isChunkHalfFilledorMore());
    ci.incrementSize(5, 1, 0, 0, false, false);
    EXPECT_TRUE(ci.isChunkHalfFilledorMore());

    // Both values start at 1 so that the zero sum shows the failing call overwrote them rather
    // than leaving them as they were.
    int size = 1, time = 1;
    EXPECT_FALSE(ci.getJobManagerUpdationValues(8, size, time));
    EXPECT_EQ(size + time, 0);
    EXPECT_TRUE(ci.setArchFileClosePending(5));
    EXPECT_NE(ci.getChunkCloseEvent(), nullptr);
    // Resetting record 6, which never asked to close, must not touch the pending request of record
    // 5, so the count stays at 1.
    ci.resetArchFileCloseState(6);
    EXPECT_EQ(ci.getCloseArchFileCount(), 1);
    // The blanket reset does not bring the count back to zero: once 6 is marked as well, the count
    // is 2.
    ci.resetAllArchFileCloseState();
    ci.setArchFileClosePending(6);
    EXPECT_EQ(ci.getCloseArchFileCount(), 2);
}

// The size line written for every stored record reads exactly as its printf form would,
// down to sizes that only fit unsigned.
TEST_F(ChunkInfoTest, SizeLineReadsAsItsPrintfForm) {
    Add(5, 1);
    struct {
        long long physical, logical, uncompressed;
        bool set;
    } const cases[] = {{0, 0, 0, true}, {96, 4096, 7, false}, {-1, INT64_MAX, INT64_MIN, true}};
    for (auto const& c : cases) {
        // Removing the log before each case leaves only that case's line in it, so the comparison
        // below cannot pick up an earlier one.
        std::filesystem::remove(zqlog::kDefaultLogName);
        ASSERT_TRUE(ci.incrementSize(5, c.physical, c.logical, c.uncompressed, c.set, false));
        CDMArchFileInfo r;
        ci.getArchFileInfoFromMap(5, r);
        // The printf form uses %llu, which needs an unsigned long long argument. The cast also
        // gives negative sizes their unsigned reading: -1 prints as 18446744073709551615.
        auto u = [](int64_t v) { return static_cast<unsigned long long>(v); };
        char expected[512];
        std::snprintf(expected, sizeof expected,
                      "**After.Increment size** [this-Physical %llu ][thisLogical - %llu ][thisUncomp - %llu ] "
                      "[Compressed - %s][total-Physical %llu ][totalLogical - %llu ][totalUncomp - %llu ]\n",
                      u(r.m_physicalSizeInChunk), u(r.m_logicalSizeInChunk), u(r.m_uncompressedSizeInChunk), "-",
                      u(ci.getTotalPhysicalSize()), u(ci.getTotalLogicalSize()), u(ci.getTotalUnCompBytesSize()));
        std::string const line = zqtest::FileText(zqlog::kDefaultLogName);
        // The prefix in front of the message is not part of the comparison. Skipping two
        // characters past the match drops the colon and the space, so the tail begins at the first
        // asterisk.
        std::string const tail = line.substr(line.find(": **") + 2);
        EXPECT_EQ(tail, expected) << c.physical;
    }
}

TEST_F(ChunkInfoTest, TagHeaderSequence) {
    Add(5, 1);
    // The first number seen may be anything, here 7, and each later one must follow its
    // predecessor. The refused 11 does not move the sequence, so 10 is still accepted after 9. A 0
    // restarts the count at any point, after which 1 follows and 3 is again a gap.
    struct {
        long long seq;
        bool ok;
    } const steps[] = {{7, true}, {8, true}, {9, true}, {11, false}, {10, true}, {0, true}, {1, true}, {3, false}};
    for (auto const& s : steps) EXPECT_EQ(ci.checkAndSetTagHeaderSeqNumber(5, s.seq), s.ok) << s.seq;
    EXPECT_FALSE(ci.checkAndSetTagHeaderSeqNumber(6, 1));
}

TEST_F(ChunkInfoTest, ChunkRolloverTable) {
    // A new chunk begins where the last one ended: start 100 plus size 50 gives start 150, size 0,
    // and the sequence goes from 2 to 3. An empty chunk leaves the start at 150 but still uses up
    // a number, 3 to 4. A reused chunk is the same chunk going on, so start, size and sequence all
    // stay.
    struct {
        char const* what;
        bool reuse;
        int64_t phys, start, seq;           // record before
        int64_t wantStart, wantSize, wantSeq;
    } const cases[] = {
        {"rolls sizes into the start offset", false, 100, 0, 1, 100, 0, 2},
        {"second chunk", false, 50, 100, 2, 150, 0, 3},
        {"empty chunk still counts", false, 0, 150, 3, 150, 0, 4},
        {"reused chunk keeps everything", true, 100, 0, 1, 0, 100, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ChunkInfo m;
        DMInitParams p;
        m.Init(p);
        m.addArchFileInfoToMap(5);
        CDMArchFileInfo& r = *m.getArchFilePtrFromMap(5);
        r.m_physicalStartOffset = c.start;
        r.m_chunkSeqNumber = c.seq;
        // Object counts and split sizes belong to one chunk. They must be zeroed when a new chunk
        // starts and kept when the chunk is reused, where they still describe the data already in
        // it.
        r.m_primaryObjects = 9;
        r.m_splitSizes[15][1] = 4;
        m.incrementSize(5, c.phys, c.phys, c.phys, false, false);
        if (c.reuse) {
            // A reply with uNewChunk 0 is what marks the chunk as reused, and it has to arrive
            // before CreateNewChunkInfo, which then decides between rolling the record over and
            // keeping it.
            GetNewChunkIdRetDS_t reply;
            reply.ullChunkId = 77;
            reply.uNewChunk = 0;
            reply.ullPhysSize = static_cast<uint64_t>(c.phys);
            ASSERT_TRUE(m.initChunk(5, &reply));
            EXPECT_TRUE(m.reuseChunk());
            EXPECT_EQ(dmchunkhelper::CheckChunkReuse(m, false), 30016);
            EXPECT_EQ(dmchunkhelper::CheckChunkReuse(m, true), 0);
        }
        ASSERT_TRUE(m.CreateNewChunkInfo());
        EXPECT_EQ(m.getChunkInfoState(), ChunkInfo::kCreated);
        EXPECT_EQ(m.getChunkHeaderVersion(), 3);
        EXPECT_EQ(r.m_physicalStartOffset, c.wantStart);
        EXPECT_EQ(r.m_physicalSizeInChunk, c.wantSize);
        EXPECT_EQ(r.m_chunkSeqNumber, c.wantSeq);
        EXPECT_EQ(r.m_primaryObjects, c.reuse ? 9 : 0);
        EXPECT_EQ(r.m_splitSizes[15][1], c.reuse ? 4 : 0);
        EXPECT_EQ(m.getTotalPhysicalSize(), c.reuse ? c.phys : 0);
    }
    // Reuse needs a reply for a registered archive file. File 6 is unknown, so initChunk fails,
    // and setting a chunk id by hand does not count as reuse either.
    ChunkInfo m;
    m.addArchFileInfoToMap(5);
    GetNewChunkIdRetDS_t reply;
    reply.uNewChunk = 0;
    EXPECT_FALSE(m.initChunk(6, &reply));
    m.setChunkId(9);
    EXPECT_FALSE(m.reuseChunk());
}

TEST_F(ChunkInfoTest, CreatedArchiveFileTakesItsRecordFromStreamArchiveManagerAndCaller) {
    DMInitParams p;
    p.llJobId = 905;
    std::strcpy(p.szJobToken, "905:1:2");
    p.bNRS = true;
    DMArchiveFileInit init;
    init.iArchFileId = 5;
    init.bCheckSequence = false;
    init.bUsedIndexing = false;
    GetAfileInfoRet_t info;
    info.ullAppId = 55;
    // The job that created the archive file (800) and the job now writing to it (905) differ on
    // purpose: the record keeps both, and only the writing job enters the job list.
    info.ullCreatingJobId = 800;
    info.ullBackupLevel = 2;
    info.ullBackupTime = 1700;
    info.ullFileType = 6;
    info.sArchFileName = "AF5";
    info.sNasObjectName = "N/A";
    info.ullNasObjectVersion = 9;
    info.ullFlags = 0x8020;
    ASSERT_TRUE(ci.addArchFileInfoToMap(p, init, info, 13, "filer"));
    CDMArchFileInfo r;
    ASSERT_TRUE(ci.getArchFileInfoFromMap(5, r));
    EXPECT_EQ(r.m_appId, 55);
    EXPECT_EQ(r.m_createJobId, 800);
    EXPECT_EQ(r.m_backupLevel, 2);
    EXPECT_EQ(r.m_backupTime, 1700);
    EXPECT_EQ(r.m_fileType, 6);
    EXPECT_EQ(r.m_archiveFileName, "AF5");
    EXPECT_EQ(r.m_nasObjName, "N/A");
    EXPECT_EQ(r.m_nasObjVersion, 9u);
    EXPECT_EQ(r.m_afileFlags, 0x8020u);
    EXPECT_EQ(r.m_jobId, 905);
    EXPECT_EQ(r.m_jobToken, "905:1:2");
    EXPECT_TRUE(r.m_isNRS);
    EXPECT_FALSE(r.m_checkTagHeaderSeq);
    EXPECT_FALSE(r.m_usedIndexing);
    EXPECT_EQ(r.m_appType, 13);
    EXPECT_EQ(r.m_clientName, "filer");
    EXPECT_EQ(r.m_chunkSeqNumber, 0);  // no chunk yet: the first CreateNewChunkInfo makes it 1
    EXPECT_EQ(Jobs(), (std::vector<int64_t>{905}));

    ASSERT_TRUE(ci.CreateNewChunkInfo());
    EXPECT_EQ(ci.getArchFilePtrFromMap(5)->m_chunkSeqNumber, 1);
    init.iArchFileId = 6;
    ASSERT_TRUE(ci.addArchFileInfoToMap(p, init, info, 13, "filer"));
    EXPECT_EQ(ci.getArchFilePtrFromMap(6)->m_chunkSeqNumber, 1);  // joins the chunk being written
    info.sArchFileName = "changed";
    ASSERT_TRUE(ci.addArchFileInfoToMap(p, init, info, 13, "filer"));  // already there: kept as it was
    EXPECT_EQ(ci.getArchFilePtrFromMap(6)->m_archiveFileName, "AF5");
}

TEST_F(ChunkInfoTest, AttemptNumberFromToken) {
    // The attempt is the number after the second colon. Parsing stops at the next colon, skips
    // leading blanks and accepts a minus sign; a missing or empty field gives 0. Values beyond 32
    // bits are held at INT32_MAX instead of wrapping.
    struct {
        char const* token;
        int attempt;
    } const cases[] = {{"12:34:3:xyz", 3}, {"a:b:17", 17}, {"a:b: 4", 4}, {"a:b:-2", -2}, {"a:b:", 0},
                       {"a:b", 0},         {"nocolon", 0}, {"a:b:99999999999999", INT32_MAX}, {"", 0}};
    for (auto const& c : cases) EXPECT_EQ(ChunkInfo::AttemptNumFromToken(c.token), c.attempt) << c.token;
    // 200 digits overflow a 64-bit integer too, whereas the longest number in the table still fits
    // one, so this checks the clamp at both widths.
    std::string const longToken = "x:y:" + std::string(200, '1');
    EXPECT_EQ(ChunkInfo::AttemptNumFromToken(longToken.c_str()), INT32_MAX);
    EXPECT_EQ(ChunkInfo::AttemptNumFromToken(nullptr), 0);
}

TEST_F(ChunkInfoTest, AttemptValidationTable) {
    // Jobs are compared first and attempts second. Against job 7, attempt 2, a record of attempt 1
    // is out of date: without bytes it is deleted and the call succeeds, but with 100 bytes in the
    // chunk it cannot be dropped and the call fails. A record from a newer attempt or a newer job
    // means the caller itself is out of date, which also fails.
    struct {
        char const* what;
        int64_t recJob;
        char const* recToken;
        int64_t recBytes;
        int64_t myJob;
        char const* myToken;
        bool ok, stays, present;
    } const cases[] = {
        {"same job and token", 7, "7:1:1", 0, 7, "7:1:1", true, true, true},
        {"older attempt without data is removed", 7, "7:1:1", 0, 7, "7:1:2", true, false, false},
        {"older attempt with data fails", 7, "7:1:1", 100, 7, "7:1:2", false, true, true},
        {"newer attempt fails", 7, "7:1:3", 0, 7, "7:1:2", false, true, true},
        {"newer job fails", 9, "9:1:1", 0, 7, "7:1:1", false, true, true},
        {"older job without data is removed", 5, "5:1:1", 0, 7, "7:1:1", true, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ChunkInfo m;
        CDMArchFileInfo r;
        r.m_archFileId = 5;
        r.m_jobId = c.recJob;
        r.m_jobToken = c.recToken;
        m.addArchFileInfoToMap(r);
        if (c.recBytes) m.incrementSize(5, c.recBytes, 0, 0, false, false);
        _JobContext ctx = Ctx(c.myJob, c.myToken);
        // The output starts as the opposite of the expected value, so a call that never sets it is
        // caught.
        bool stays = !c.stays;
        EXPECT_EQ(m.ValidateArchFileMapEntries(5, &ctx, stays), c.ok);
        if (c.ok) {
            EXPECT_EQ(stays, c.stays);
        }
        EXPECT_EQ(m.isValidArchFile(5), c.present);
    }
    // A record of another archive file from an older attempt goes when a new one joins.
    Add(1, 7, "7:1:1");
    // The 10 bytes keep record 2 in the chunk although its attempt is as old as record 1's.
    // Because it belongs to another archive file than the one joining, it does not make the call
    // fail.
    Add(2, 7, "7:1:1", 10);
    _JobContext ctx = Ctx(7, "7:1:2");
    bool stays = true;
    EXPECT_TRUE(ci.ValidateArchFileMapEntries(3, &ctx, stays));
    EXPECT_FALSE(stays);
    EXPECT_FALSE(ci.isValidArchFile(1));
    EXPECT_TRUE(ci.isValidArchFile(2));
    EXPECT_EQ(ci.getJobTokenRunningJobId(7), "7:1:1");
    EXPECT_EQ(ci.getJobTokenRunningJobId(8), "");
}

TEST_F(ChunkInfoTest, CloseRequestTable) {
    ci.setChunkId(1234);
    ci.setChunkWriteTime(1700);
    ci.setChunkAsCRC32Checked();
    CDMArchFileInfo& a = Add(5, 905, "905:1:1", 100);
    a.m_closeState = 1;
    a.m_softwareCompressed = true;
    a.m_isNRS = true;
    // The first index is the position of the store's split and the second chooses primary (0) or
    // secondary (1) bytes. With splits 40 and 41 configured below, 11 comes out as primary bytes
    // of 40 and 22 as secondary bytes of 41.
    a.m_splitSizes[0][0] = 11;
    a.m_splitSizes[1][1] = 22;
    // The switches are entered as volume 3, then 2, but the request lists them by ascending volume
    // id, so chunk 70 of volume 3 ends up in the second entry.
    ci.SISiloSrcVolChunkSwitch(5, 3, 70);
    ci.SISiloSrcVolChunkSwitch(5, 2, 60);
    // Record 6 has no bytes and appears only when empty records are asked for. File 7 stays last
    // in both cases because entries are ordered by archive file id.
    Add(6, 906);
    CDMArchFileInfo& c = Add(7, 907, "", 30);
    c.m_zqSingleInstanced = true;
    c.m_afileFlags = 0x20;

    struct {
        bool includeEmpty;
        uint64_t count;
        std::vector<uint64_t> ids;
    } const cases[] = {{false, 2, {5, 7}}, {true, 3, {5, 6, 7}}};
    CSIDBClientApi sidb;
    sidb.SetConfig(CDBConfig({40, 41}));
    // The same model is asked twice: building a request only reads the records, so the second
    // request must carry the same details plus the empty file.
    for (auto const& t : cases) {
        SCOPED_TRACE(t.includeEmpty);
        CloseChunkArgsDS_t* args = nullptr;
        ASSERT_TRUE(ci.fillChunkAfileDetails(&sidb, args, 1, t.includeEmpty, false));
        ASSERT_NE(args, nullptr);
        EXPECT_EQ(args->uRequestType, 1u);
        EXPECT_EQ(args->ullChunkId, 1234u);
        EXPECT_EQ(args->ullArdmeshId, 2u);
        EXPECT_EQ(args->ullCopyId, 7u);
        EXPECT_EQ(args->ullVolumeId, 41u);
        EXPECT_EQ(args->ullFileMarkNumber, 3u);
        EXPECT_EQ(args->ullChunkWriteTime, 1700u);
        EXPECT_EQ(args->ullFlags, 0x10u);
        EXPECT_EQ(args->pszDriveKey, nullptr);
        ASSERT_EQ(args->ullNumArchFiles, t.count);
        for (size_t i = 0; i < t.ids.size(); ++i) EXPECT_EQ(args->pArchFiles[i].ullArchFileId, t.ids[i]);
        CloseChunkArchFile110Msg_t const& e = args->pArchFiles[0];
        EXPECT_EQ(e.ullPhysSize, 100u);
        EXPECT_EQ(e.ullFlags, 0x1u | 0x20u);
        EXPECT_EQ(e.ullLastChunk, 1u);
        EXPECT_EQ(e.ullJobId, 905u);
        EXPECT_STREQ(e.pszJobToken, "905:1:1");
        ASSERT_EQ(e.uNumSubStoreEntries, 2u);
        EXPECT_EQ(e.pSubStores[0].ullSubStoreId, 40u);
        EXPECT_EQ(e.pSubStores[0].ullPrimaryBytes, 11u);
        EXPECT_EQ(e.pSubStores[1].ullSecondaryBytes, 22u);
        ASSERT_EQ(e.uNumSiloEntries, 2u);
        EXPECT_EQ(e.pSiloVolumes[0].ullSiloSrcVolumeId, 2u);
        EXPECT_EQ(e.pSiloVolumes[1].ullLastSiloedChunkId, 70u);
        CloseChunkArchFile110Msg_t const& last = args->pArchFiles[t.count - 1];
        EXPECT_EQ(last.ullFlags, 0x10u | 0x20u);
        EXPECT_EQ(last.pszJobToken, nullptr);
        EXPECT_EQ(last.ullLastChunk, 0u);
        // A filled request belongs to the caller until it is handed back here, and the call also
        // clears the pointer.
        ci.freeChunkAfileDetails(args);
        EXPECT_EQ(args, nullptr);
    }

    // Drive key: the text travels, or only a flag when the key is on the media.
    for (bool shared : {false, true}) {
        ci.setHardwareEncryptionKeyAndClientNameUsed("KEYTEXT", "T", "client", "", shared);
        CloseChunkArgsDS_t* args = nullptr;
        // Without a store client there are no split ids to pair the sizes with, so the entry
        // carries no sub-store array although the record still holds 11 and 22.
        ASSERT_TRUE(ci.fillChunkAfileDetails(nullptr, args, 2, false, false));
        EXPECT_EQ(args->pArchFiles[0].pSubStores, nullptr);
        EXPECT_STREQ(args->pszClientName, "client");
        if (shared) {
            EXPECT_EQ(args->pszDriveKey, nullptr);
            EXPECT_EQ(args->ullFlags, 0x10u | 0x100000u);
        } else {
            EXPECT_STREQ(args->pszDriveKey, "KEYTEXT");
            EXPECT_EQ(args->ullFlags, 0x10u);
        }
        ci.freeChunkAfileDetails(args);
    }

    // A store with more splits than a record holds is refused, not read past.
    std::vector<uint32_t> many(17, 1);
    sidb.SetConfig(CDBConfig(many));
    CloseChunkArgsDS_t* args = nullptr;
    EXPECT_FALSE(ci.fillChunkAfileDetails(&sidb, args, 1, false, false));
    // The request is released after a failed fill as well, since the failure may come after part
    // of it has been built.
    ci.freeChunkAfileDetails(args);
    EXPECT_EQ(args, nullptr);
    zqcontrol::Faults::FailNth(zqcontrol::sidb::kOpSidbGetConfig, 1, 0, 1);
    EXPECT_FALSE(ci.fillChunkAfileDetails(&sidb, args, 1, false, false));
    ci.freeChunkAfileDetails(args);
}

TEST_F(ChunkInfoTest, AfterCommitAndForArchiveFileClose) {
    CDMArchFileInfo& a = Add(5, 905, "", 100);
    a.m_physicalStartOffset = 1000;
    a.m_logicalStartOffset = 2000;
    a.m_appType = 13;
    a.m_usedIndexing = false;
    a.m_chunkSeqNumber = 4;
    CloseAfileArgsDS_t args;
    EXPECT_TRUE(args.bUsedIndexing);
    ASSERT_TRUE(ci.fillArchivefileCloseArgs(5, args));
    // The close arguments describe the whole archive file, not just this chunk: start offset 1000
    // plus the chunk's 100 gives 1100, and 2000 plus 100 gives 2100 for the logical size.
    EXPECT_EQ(args.ullPhysSize, 1100u);
    EXPECT_EQ(args.ullLogicalSize, 2100u);
    EXPECT_EQ(args.ullLastChunkSeqNo, 4u);
    EXPECT_EQ(args.iArdmeshId, 2);
    EXPECT_TRUE(args.bUsedIndexing);
    EXPECT_FALSE(ci.fillArchivefileCloseArgs(6, args));

    Add(6, 906);
    ci.getArchFilePtrFromMap(6)->m_siloSrcVolChunkMap[1] = 2;
    // Only file 5 asks to close. After the commit it is therefore the one deleted, and job 905
    // leaves the list with it, while file 6 stays open for further chunks.
    ci.setArchFileClosePending(5);
    ci.SetChunkClosedOnArchFiles();
    bool closed = false;
    EXPECT_EQ(ci.getChunkClosedState(5, closed), 0);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ci.getArchFilePtrFromMap(6)->m_siloSrcVolChunkMap.empty());
    ci.resetAllArchFileCloseState();
    ci.deleteCommitedArchFilesFromMap();
    EXPECT_FALSE(ci.isValidArchFile(5));
    EXPECT_EQ(Jobs(), (std::vector<int64_t>{906}));

    EXPECT_TRUE(ci.HandleEverOpenArchFileSize(6, 0, 500));
    EXPECT_EQ(ci.getArchFilePtrFromMap(6)->m_logicalStartOffset, 500);
    EXPECT_FALSE(ci.HandleEverOpenArchFileSize(6, 0, 0));
    EXPECT_FALSE(ci.HandleEverOpenArchFileSize(7, 1, 1));
}

TEST_F(ChunkInfoTest, ReadSideTakesChunksFromTheArchiveManagerAndTheDrReader) {
    ci.addArchFileInfoToMap(5);
    GetChunkRetDS_t reply;
    reply.ullChunkId = 88;
    reply.ullVolumeId = 42;
    reply.ullFileMarkNumber = 9;
    reply.ullChunkHeaderVersion = 3;
    reply.ullTotalPhysSize = 300;
    reply.ullFlags = GetChunkRetDS_t::kFlagCloudLaptop;
    MMChunkArchFileMsg_t m;
    m.ullArchFileId = 5;
    m.ullChunkSeqNo = 2;
    m.ullPhysStartOffset = 1000;
    m.ullPhysSize = 300;
    m.ullPhysReadStartOffset = 1100;
    reply.vecArchFiles = {m};
    m.ullArchFileId = 6;
    reply.vecArchFiles.push_back(m);
    // Some bytes are counted as read beforehand, so the zero checked below shows that taking a new
    // chunk restarts the read count.
    ci.IncrementChunkReadSize(5, 5);
    // Only archive files already registered take their details from the reply. File 6 is in the
    // reply but not in the model, so it is skipped and the chunk still counts as non-multiplexed.
    ASSERT_TRUE(ci.UpdateChunkInfo(reply));
    EXPECT_FALSE(ci.isValidArchFile(6));
    CDMArchFileInfo const& r = *ci.getArchFilePtrFromMap(5);
    EXPECT_EQ(ci.getChunkId(), 88);
    EXPECT_EQ(ci.getTotalPhysicalSizeReadFromCurrentChunk(), 0);
    EXPECT_EQ(r.m_currentPhysicalOffset, 1000);
    EXPECT_EQ(r.m_physicalReadStartOffset, 1100);
    EXPECT_TRUE(r.m_cloudLaptopAF);
    EXPECT_TRUE(ci.isChunkNonMultiplexedForRead());
    // The chunk holds 300 bytes in total, so reading 300 reaches its end exactly.
    ci.IncrementChunkReadSize2(300, 0);
    EXPECT_TRUE(ci.IsEndOfChunkReached());

    DmAuxCopyOpenChunkArgs open;
    open.llChunkId = 90;
    AuxCopyDataInfo f;
    f.llArchFileId = 5;
    f.llPhysicalStartOffset = 100;
    f.llReadStartOffset = 50;
    f.iBackupJobId = 33;
    ChunkInfo fresh;
    EXPECT_FALSE(fresh.addArchFilesToMap(open, {f}));
    EXPECT_TRUE(ci.addArchFilesToMap(open, {f}));  // the model held records before
    std::vector<int64_t> jobs;
    ci.getBackupJobIdsForAuxCopy(jobs);
    EXPECT_EQ(jobs, (std::vector<int64_t>{33}));

    DrReaderMetaData md;
    md.chunkInfo.chunkId = 91;
    // The file number is the low 32 bits of the marker: 0x100000005 gives 5.
    md.chunkInfo.fileMarker = 0x100000005LL;
    md.chunkInfo.chunkSeqNo = 4;
    md.chunkInfo.physicalChunkSize = 700;
    DrReaderArchiveInfo a{};
    a.aFileId = 12;
    a.physicalSizeInChunk = 700;
    a.physicalOffsetForChunk = 10;
    md.aFileList.push_back(a);
    // The same archive file twice (its header and its trailer in one chunk): the first entry
    // is kept and the others still come in, so the chunk stays readable.
    DrReaderArchiveInfo again = a;
    // The different size tells the two entries apart: finding 700 in the record shows that the
    // first one was kept.
    again.physicalSizeInChunk = 1;
    md.aFileList.push_back(again);
    DrReaderArchiveInfo other = a;
    other.aFileId = 13;
    md.aFileList.push_back(other);
    ASSERT_TRUE(ci.UpdateDrRestoreChunkInfo(md));
    // Three entries give two records, 12 and 13. The record for file 5 is gone, because a DR
    // update replaces the records held before instead of adding to them.
    EXPECT_EQ(ci.getArchFileInfoMapSize(), 2);
    EXPECT_EQ(ci.getArchFilePtrFromMap(12)->m_physicalSizeInChunk, 700);
    EXPECT_TRUE(ci.isValidArchFile(13));
    md.aFileList.resize(1);
    ASSERT_TRUE(ci.UpdateDrRestoreChunkInfo(md));
    EXPECT_EQ(ci.getFileNumber(), 5);
    EXPECT_EQ(ci.getLoneArchiveFileId(), 12);
    EXPECT_EQ(ci.getArchFilePtrFromMap(12)->m_chunkSeqNumber, 4);
    EXPECT_EQ(ci.getArchFilePtrFromMap(12)->m_currentPhysicalOffset, 10);
    EXPECT_EQ(ci.getHardwareEncryptionKeyUsed().getSize(), 0u);
    // The key field holds hex text. These letters are not hex digits, so the whole update fails.
    std::strcpy(md.chunkInfo.hwEncKey, "ZZ");
    EXPECT_FALSE(ci.UpdateDrRestoreChunkInfo(md));

    // A wrapped drive key on the chunk comes back unwrapped, ready for the drive.
    ASSERT_NE(ZQPlatformInfo().setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName,
                                         "000102030405060708090A0B0C0D0E0F"),
              0);
    unsigned char const key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The wrapped key is binary, so it is turned into hex to fit a character field; the update has
    // to undo both steps to return the original 16 bytes.
    std::string const wrapped = Zqc::bin2hex(Zqc::wrapKey(ZqcBucket(key, sizeof key)));
    std::strcpy(md.chunkInfo.hwEncKey, wrapped.c_str());
    ASSERT_TRUE(ci.UpdateDrRestoreChunkInfo(md));
    EXPECT_EQ(ci.getHardwareEncryptionKeyUsed(), ZqcBucket(key, sizeof key));
}

TEST_F(ChunkInfoTest, CloseOfTheChunkReleasesWritersWaitingForIt) {
    Add(5, 1);
    ci.CloseChunkInfo();  // no event yet: only the state changes
    EXPECT_EQ(ci.getChunkInfoState(), ChunkInfo::kClosed);
    // Marking a file as close pending is what brings the event into being, so it must come before
    // the event is fetched.
    ci.setArchFileClosePending(5);
    ZqEvent* ev = ci.getChunkCloseEvent();
    ASSERT_NE(ev, nullptr);

    // A writer already waiting is released by the close.
    std::atomic<bool> woke{false};
    // The bound only turns a missing release into a failure instead of a hang.
    constexpr unsigned long kBoundMs = 60000;
    // The main thread closes the chunk only after the event reports a waiter. A close that came
    // earlier would be lost on this thread, since the event does not stay signalled.
    std::thread waiter([&] { woke = ev->wait(kBoundMs); });
    while (ev->waiters() == 0 && !woke) std::this_thread::yield();
    ci.CloseChunkInfo();
    waiter.join();
    EXPECT_TRUE(woke);

    // One that starts waiting after the close waits for the next chunk's close.
    EXPECT_FALSE(ev->wait(0));
    std::atomic<bool> late{false};
    std::thread next([&] { late = ev->wait(kBoundMs); });
    while (ev->waiters() == 0 && !late) std::this_thread::yield();
    EXPECT_FALSE(late);
    ci.CloseChunkInfo();
    next.join();
    EXPECT_TRUE(late);
}

}  // namespace
