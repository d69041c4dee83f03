// DataMoverBase and ChunkInfoArchMgr chunk life: archive-file creation, chunk creation on a
// full volume, close negotiation, empty chunks, retention and the archive-file classes.
#include <cerrno>
#include <fstream>

#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ApplicationManager.h"
#include "tests/host/DmHost.h"
#include "tests/support/FileBytes.h"

using namespace dmhost;

namespace {

class ReasonMover : public HostMover {
public:
    using DataMoverBaseTapeCat::m_iPendingReason;
};

}  // namespace

class ChunkLifeTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        for (int af : {21, 22}) AddArchiveFile(af);
    }

    // One job backs one small record of the archive file up and closes it.
    static void BackUpOneRecord(HostMover& dm, long long jobId, int afId, _JobContext& ctx) {
        ASSERT_EQ(Start(dm, jobId, afId, ctx), 0);
        auto r = Record(2, static_cast<uint32_t>(afId), 10);
        ASSERT_EQ(WriteOne(dm, afId, r, &ctx), 0);
        ASSERT_EQ(Finish(dm, afId, &ctx), 0);
    }
};

TEST_F(ChunkLifeTest, CreateRefusesAMoverThatIsNotAnInitialisedWriter) {
    {
        HostMover dm;
        DMArchiveFileInit a = AfInit(21);
        EXPECT_EQ(dm.Create(Params(1), a, nullptr), DmErr::kDmCreateFailure);
        EXPECT_EQ(dm.m_iErrorCode, 30006);  // mode is not write
    }
    {
        HostMover dm;
        DMInitParams p = Params(1);
        p.bWriteMode = false;
        ASSERT_EQ(dm.Init(p, nullptr), 0);
        DMArchiveFileInit a = AfInit(21);
        EXPECT_EQ(dm.Create(Params(1), a, nullptr), DmErr::kDmCreateFailure);
        EXPECT_EQ(dm.m_iErrorCode, 30006);
        EXPECT_FALSE(dm.IsValid());
    }
}

// An archive file of application type 13, or of type 0 without a client name, takes its
// type and client from the application manager; each of its failures fails the create with
// the manager's own code and text.
TEST_F(ChunkLifeTest, CreateFailsWithTheApplicationManagersError) {
    struct Case {
        char const* name;
        int appType;
        char const* failOp;  // the application-manager call that fails, or null
        int64_t errorCode;
        char const* text;
    };
    Case const cases[] = {
        {"type 13 resolved", 13, nullptr, 0, ""},
        {"type 0 without client resolved", 0, nullptr, 0, ""},
        {"init", 13, zqcontrol::server::kOpApplicationIdInit, DmErr::kAppManagerInit,
         "Failed to initialize the Application Manager object. Error code [104]"},
        {"app type", 0, zqcontrol::server::kOpApplicationIdGetAppType, DmErr::kAppType,
         "**ERROR** Failed to determine the apptype from subclient ID [100]. Error code [104]"},
        {"client object", 13, zqcontrol::server::kOpApplicationIdGetClient, DmErr::kAppClient,
         "**ERROR** Failed to get client object from App Manager."},
        {"client name", 0, zqcontrol::server::kOpZQClientGetClientName, DmErr::kAppClientName,
         "**ERROR** Failed to get client name from App Manager. Error code [104]"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Faults::Clear();
        HostMover dm;
        _JobContext ctx;
        ctx.jobId = 1;
        DMInitParams p = Params(1);
        p.llAppType = c.appType;
        ASSERT_EQ(dm.Init(p, &ctx), 0);
        DMArchiveFileInit a = AfInit(21);
        if (c.appType == 0) a.szClientName[0] = '\0';
        if (c.failOp) zqcontrol::Faults::FailNth(c.failOp, 1, FXErrorUtil::kFamilyMM, 104);
        if (!c.failOp) {
            EXPECT_EQ(dm.Create(p, a, &ctx), 0) << dm.m_szErrorString;
            continue;
        }
        EXPECT_EQ(dm.Create(p, a, &ctx), DmErr::kDmCreateFailure);
        EXPECT_EQ(dm.m_iErrorCode, c.errorCode);
        EXPECT_NE(std::string(dm.m_szErrorString).find(c.text), std::string::npos) << dm.m_szErrorString;
    }
}

TEST_F(ChunkLifeTest, ASecondArchiveFileJoinsTheChunkBeingWritten) {
    HostMover dm;
    _JobContext a, b;
    ASSERT_EQ(Start(dm, 1, 21, a), 0);
    long long const chunk = dm.GetChunkId();
    EXPECT_EQ(dm.m_blockSize, kBlockKB * 1024);
    EXPECT_EQ(dm.m_writeOffset, kHeaderBytes);
    ASSERT_EQ(Start(dm, 2, 22, b), 0);
    EXPECT_EQ(dm.GetChunkId(), chunk);
    EXPECT_EQ(dm.m_writeOffset, kHeaderBytes);
    EXPECT_EQ(dm.m_chunkInfo.getArchFileInfoMapSize(), 2);
}

TEST_F(ChunkLifeTest, RegisterForCloseTellsWhenToCloseTheChunkNow) {
    struct Case {
        char const* name;
        bool immediately;
        std::vector<bool> closeNow;  // per archive file, in the order they register
    };
    Case const cases[] = {
        {"two archive files, chunk under half full", false, {false, true}},
        {"close chunk immediately", true, {true, true}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SetCargohostNumber("DataMoverCloseChunkImmediately", c.immediately ? 1 : 0);
        HostMover dm;
        _JobContext a, b;
        ASSERT_EQ(Start(dm, 1, 21, a), 0);
        ASSERT_EQ(Start(dm, 2, 22, b), 0);
        std::vector<bool> got;
        for (int af : {21, 22}) {
            bool now = !c.closeNow.empty();
            ASSERT_EQ(dm.RegisterForClose(af, now, af == 21 ? &a : &b), 0);
            got.push_back(now);
        }
        EXPECT_EQ(got, c.closeNow);
    }
    HostMover dm;
    _JobContext a;
    ASSERT_EQ(Start(dm, 3, 21, a), 0);
    bool now = false;
    EXPECT_EQ(dm.RegisterForClose(99, now, &a), -1);
    EXPECT_EQ(dm.m_iErrorCode, 30026);
}

TEST_F(ChunkLifeTest, AChunkWithoutDataIsClosedWithoutTrailerOrCommitAndItsIdIsReused) {
    HostMover dm;
    _JobContext a;
    ASSERT_EQ(Start(dm, 1, 21, a), 0);
    long long const chunk = dm.GetChunkId();
    ASSERT_EQ(dm.CommitData(21, &a), 0);
    EXPECT_EQ(dm.GetChunkId(), chunk);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSCloseChunk), 0u);
    EXPECT_FALSE(std::filesystem::exists(TrailerPath(kVolume, chunk)));
    EXPECT_FALSE(std::filesystem::exists(ChunkPath(kVolume, chunk)));

    auto r = Record(2, 21, 10);
    ASSERT_EQ(WriteOne(dm, 21, r, &a), 0);
    EXPECT_EQ(dm.GetChunkId(), chunk);
    ASSERT_EQ(dm.CommitData(21, &a), 0);
    auto const parts = CommittedParts();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].chunkId, chunk);
    EXPECT_NE(dm.GetChunkId(), chunk);
}

// A chunk number whose file is already on the volume is another backup's (a second
// platform home on the folder): the chunk fails with 975 and the file keeps its bytes.
TEST_F(ChunkLifeTest, AChunkFileAlreadyOnTheVolumeFailsTheChunkAndKeepsItsBytes) {
    std::string const theirs = "another home's chunk";
    std::vector<std::string> planted;
    for (int64_t id = 1; id <= 3; ++id) {
        planted.push_back(ChunkPath(kVolume, id));
        std::ofstream(planted.back(), std::ios::binary) << theirs;
    }
    HostMover dm;
    _JobContext a;
    EXPECT_EQ(Start(dm, 1, 21, a), DmErr::kDmCreateFailure);
    EXPECT_EQ(dm.m_iErrorCode, 975);
    EXPECT_NE(std::string(dm.m_szErrorString).find(planted[0] + ". Backup file already exists on the path"),
              std::string::npos)
        << dm.m_szErrorString;
    for (auto const& p : planted) EXPECT_EQ(zqtest::FileText(p), theirs) << p;
    EXPECT_TRUE(CommittedParts().empty());
}

// A volume that answers the chunk's creation with "full" is left for a spare, and the
// same chunk is created there; without a spare the stream fails.
TEST_F(ChunkLifeTest, AFullVolumeSpansToTheSpareAndWithoutOneTheStreamFails) {
    zqcontrol::fs::SetFreeSpaceOverride(VolumeFolder(kVolume), 0);
    {
        HostMover dm;
        _JobContext a;
        ASSERT_EQ(Start(dm, 1, 21, a), 0) << dm.m_szErrorString;
        EXPECT_EQ(dm.m_iVolumeId, kSpareVolume);
        auto r = Record(2, 21, 10);
        ASSERT_EQ(WriteOne(dm, 21, r, &a), 0);
        ASSERT_EQ(dm.CommitData(21, &a), 0);
        auto const parts = CommittedParts();
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].volumeId, kSpareVolume);
        EXPECT_TRUE(ReadChunkFile(ChunkPath(kSpareVolume, parts[0].chunkId)).exists);
        EXPECT_FALSE(std::filesystem::exists(ChunkPath(kVolume, parts[0].chunkId)));
    }
    zqcontrol::fs::SetFreeSpaceOverride(VolumeFolder(kSpareVolume), 0);
    HostMover dm;
    _JobContext a;
    EXPECT_EQ(Start(dm, 2, 22, a), DmErr::kDmCreateFailure);
    EXPECT_EQ(dm.m_iErrorCode, 30076);
    EXPECT_FALSE(dm.IsValid());
}

// A disk chunk whose volume the archive manager does not take fails the stream with 30062:
// nothing is committed for a chunk the catalogue cannot place.
TEST_F(ChunkLifeTest, AChunkWhoseVolumeTheArchiveManagerRefusesFailsTheStream) {
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpArchiveManagerDSSetVolumeIdForChunk, 1, FXErrorUtil::kFamilyMM,
                               ArchiveManagerDS::kErrNotConfigured);
    HostMover dm;
    _JobContext a;
    EXPECT_EQ(Start(dm, 1, 21, a), DmErr::kDmCreateFailure);
    EXPECT_EQ(dm.m_iErrorCode, 30062);
    EXPECT_FALSE(dm.IsValid());
    EXPECT_TRUE(CommittedParts().empty());
}

TEST_F(ChunkLifeTest, RetentionDaysComeFromTheAgingRuleOnce) {
    struct Case {
        char const* name;
        uint64_t retain, extended;
        bool fail;
        long long days;
    };
    Case const cases[] = {
        {"larger of the two", 30, 90, false, 90},
        {"unlimited", 0x7FFFFFFF, 10, false, 25550},
        {"no rule", 0, 0, true, 3650},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Faults::Clear();
        ASSERT_FALSE(centraladmin::SetAgingRule(kCopy, c.retain, c.extended).IsError());
        if (c.fail)
            zqcontrol::Faults::FailNth(zqcontrol::server::kOpArchiveManagerDSGetAgingRule, 1, FXErrorUtil::kFamilyMM,
                                       ArchiveManagerDS::kErrNotConfigured);
        HostMover dm;
        _JobContext a;
        ASSERT_EQ(Start(dm, 1, 21, a), 0);
        zqcontrol::Recorder::Clear();
        EXPECT_EQ(dm.GetChunkRetentionDays(), c.days);
        EXPECT_EQ(dm.GetChunkRetentionDays(), c.days);
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetAgingRule), 1u);
    }
}

TEST(ArchFileClassTest, IndexAndHotTierFiles) {
    struct Case {
        int fileType;
        uint64_t nasVersion;
        uint64_t flags;
        bool index;
        bool hot;
    };
    Case const cases[] = {
        {2, 0, 0, true, true},      {3, 0, 0, true, true},     {6, 0, 0, true, true},
        {7, 0, 0, true, true},      {8, 0, 0, true, true},     {36, 0, 0, true, true},
        {1, 0, 0, false, false},    {4, 0, 0, false, false},   {1, 0x20000, 0, false, true},
        {1, 0, 0x8000, false, true}, {1, 0x10000, 0x4000, false, false},
    };
    for (Case const& c : cases) {
        CDMArchFileInfo r;
        r.m_fileType = c.fileType;
        r.m_nasObjVersion = c.nasVersion;
        r.m_afileFlags = c.flags;
        EXPECT_EQ(DataMoverBaseTapeCat::IsIndexArchFile(&r), c.index) << c.fileType;
        EXPECT_EQ(DataMoverBaseTapeCat::IsHotTierArchFile(&r), c.hot) << c.fileType;
    }
}

// The volume size reported after a commit: measured only when the setting asks for it,
// else -1.
TEST_F(ChunkLifeTest, VolumeSizeIsMeasuredOnlyWhenTheSettingAsksForIt) {
    struct Case {
        char const* name;
        unsigned long setting;
        uint32_t sizeMB;
    };
    Case const cases[] = {{"setting absent", 0, 0xFFFFFFFFu}, {"setting on", 1, 5}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SetCargohostNumber("DMUpdateVolumeSizeDuringBackup", c.setting);
        HostMover dm;
        _JobContext a;
        ASSERT_EQ(Start(dm, 1, 21, a), 0);
        {
            std::ofstream big(VolumeFolder(kVolume) + "/filler", std::ios::binary | std::ios::trunc);
            // With the chunk's one block the folder holds between 5 and 6 MiB.
            big << std::string((5u << 20) + 1 - 1024, 'x');
        }
        ASSERT_EQ(dm.CommitData(21, &a), 0);
        EXPECT_EQ(ZQMMStandin::Volume(kVolume).sizeMB, c.sizeMB);
    }
}

TEST_F(ChunkLifeTest, ReleaseVolumeGivesTheMountedVolumeBackOnce) {
    HostMover dm;
    EXPECT_EQ(dm.ReleaseVolume(false), -1);  // never mounted
    _JobContext a;
    ASSERT_NO_FATAL_FAILURE(BackUpOneRecord(dm, 1, 21, a));
    ASSERT_EQ(dm.ReleaseVolume(false), 0);
    EXPECT_EQ(dm.m_MediaObject, nullptr);
    EXPECT_EQ(dm.m_iVolumeId, 0);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountUnmountUnreserveVol), 1u);
    EXPECT_EQ(dm.ReleaseVolume(false), -1);
}

// A chunk the archive manager cannot name, or names without a volume, fails the restore
// before any volume is reserved and hands out no byte, on the next-chunk road and the seek
// road alike: a refusal with the manager's own number passes that number on as code and
// pending reason, a refusal without one gives 30030, a chunk record without a volume 30031.
// A seek past the last chunk keeps the manager's "no more chunks" as its code, but the job
// hears of a missing chunk record: that number is no event.
TEST_F(ChunkLifeTest, AChunkTheArchiveManagerCannotPlaceFailsTheRestoreBeforeAnyMount) {
    {
        HostMover dm;
        _JobContext a;
        ASSERT_NO_FATAL_FAILURE(BackUpOneRecord(dm, 1, 21, a));
    }
    ASSERT_EQ(CommittedParts().size(), 1u);
    int64_t const chunk = CommittedParts()[0].chunkId;

    enum class Answer { Number, OtherFamily, NoNumber, NoVolume, PastTheEnd };
    struct Case {
        char const* name;
        bool seek;
        Answer answer;
        int64_t code;
        int reason;
        char const* logged;
    };
    constexpr int64_t kNumber = ArchiveManagerDS::kErrNoSuchChunk;
    char const* const kNext = "Failed to get next chunk for the ArchFile=21 lastChunk Id =0, ardmeshId = ";
    char const* const kSeek = "Failed to get Chunk details for Seek offset=";
    char const* const kNoVolume = "Invalid volume Id obtained from AMDS Chunk for Seek offset=0.";
    Case const cases[] = {
        {"next: refused with a number", false, Answer::Number, kNumber, static_cast<int>(kNumber), kNext},
        {"next: refused by another family", false, Answer::OtherFamily, DmErr::kNoChunkDetails,
         DmEvent::kChunkDetails, kNext},
        {"next: refused with number 0", false, Answer::NoNumber, DmErr::kNoChunkDetails, DmEvent::kChunkDetails,
         kNext},
        {"next: no volume", false, Answer::NoVolume, DmErr::kInvalidVolumeForChunk, DmEvent::kInvalidVolumeForChunk,
         kNoVolume},
        {"seek: refused with a number", true, Answer::Number, kNumber, static_cast<int>(kNumber), kSeek},
        {"seek: refused by another family", true, Answer::OtherFamily, DmErr::kNoChunkDetails,
         DmEvent::kChunkDetails, kSeek},
        {"seek: no volume", true, Answer::NoVolume, DmErr::kInvalidVolumeForChunk, DmEvent::kInvalidVolumeForChunk,
         kNoVolume},
        {"seek: past the last chunk", true, Answer::PastTheEnd, ArchiveManagerDS::kErrNoMoreChunks,
         DmEvent::kChunkDetails, kSeek},
    };
    long long job = 2000;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Faults::Clear();
        std::string const op = c.seek ? zqcontrol::server::kOpArchiveManagerDSGetChunk
                                      : zqcontrol::server::kOpArchiveManagerDSGetNextChunk;
        switch (c.answer) {
        case Answer::Number: zqcontrol::Faults::FailNth(op, 1, FXErrorUtil::kFamilyMM, kNumber); break;
        case Answer::OtherFamily: zqcontrol::Faults::FailNth(op, 1, FXErrorUtil::kFamilyErrNo, EIO); break;
        case Answer::NoNumber: zqcontrol::Faults::FailNth(op, 1, FXErrorUtil::kFamilyMM, 0); break;
        case Answer::NoVolume:
        case Answer::PastTheEnd: break;
        }
        {
            centraldb::Connection db;
            ASSERT_FALSE(db.Exec("UPDATE chunk SET volume_id = ?2 WHERE chunk_id = ?1",
                                 {chunk, int64_t{c.answer == Answer::NoVolume ? 0 : kVolume}})
                             .IsError());
        }
        std::string const logBefore = zqtest::FileText("DrReader.log");
        zqcontrol::Recorder::Clear();
        ReasonMover dm;
        ASSERT_EQ(dm.Init(ReadParams(++job), nullptr), 0) << dm.m_szErrorString;
        ASSERT_EQ(dm.Open(OpenParams(21)), 0) << dm.m_szErrorString;
        std::vector<std::vector<char>> restored;
        long long const offset = c.answer == Answer::PastTheEnd ? 1 << 20 : 0;
        EXPECT_EQ(c.seek ? dm.Seek(offset, false) : RestoreAll(dm, restored), -1);
        EXPECT_TRUE(restored.empty());
        EXPECT_EQ(dm.m_iErrorCode, c.code);
        EXPECT_EQ(dm.m_iPendingReason, c.reason);
        std::string const log = zqtest::FileText("DrReader.log").substr(logBefore.size());
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(dm.m_MediaObject, nullptr);
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountReserveMountVol), 0u);
    }
}

// Closing an archive file whose chunk a commit already closed commits nothing again: no
// second close with the archive manager and no second trailer. A backup client's next chunk
// takes the id the commit handed back; a laptop client's stream ends there, so another
// archive file's next write fails with 30028 and leaves nothing on the volume or in the
// catalogue.
TEST_F(ChunkLifeTest, ClosingAfterTheCommitClosesNothingTwice) {
    struct Case {
        char const* name;
        bool laptop;
    };
    Case const cases[] = {{"backup client", false}, {"laptop client", true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SetCargohostNumber(ZqRegNames::kCloudLaptopClient, c.laptop ? 1 : 0);
        zqcontrol::Recorder::Clear();
        ReasonMover dm;
        _JobContext a, b;
        ASSERT_EQ(Start(dm, 1, 21, a), 0);
        ASSERT_EQ(Start(dm, 2, 22, b), 0);
        auto r = Record(2, 21, 10);
        ASSERT_EQ(WriteOne(dm, 21, r, &a), 0);
        long long const chunk = dm.GetChunkId();
        ASSERT_EQ(dm.CommitData(21, &a), 0);
        long long const next = dm.GetChunkId();
        ASSERT_GT(next, chunk);
        std::string const trailer = zqtest::FileText(TrailerPath(kVolume, chunk));

        ASSERT_EQ(dm.Close(21, &a), 0) << dm.m_szErrorString;
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSCloseChunk), 1u);
        EXPECT_EQ(zqtest::FileText(TrailerPath(kVolume, chunk)), trailer);
        EXPECT_EQ(dm.GetChunkId(), c.laptop ? 0 : next);

        auto s = Record(2, 22, 10);
        if (c.laptop) {
            EXPECT_EQ(WriteOne(dm, 22, s, &b), -1);
            EXPECT_EQ(dm.m_iErrorCode, DmErr::kChunkInfoCreate);
            EXPECT_EQ(dm.m_iPendingReason, DmEvent::kChunkInfoReset);
            EXPECT_FALSE(std::filesystem::exists(ChunkPath(kVolume, 0)));
            EXPECT_FALSE(std::filesystem::exists(ChunkPath(kVolume, next)));
        } else {
            ASSERT_EQ(WriteOne(dm, 22, s, &b), 0) << dm.m_szErrorString;
            ASSERT_EQ(Finish(dm, 22, &b), 0) << dm.m_szErrorString;
        }
        std::vector<std::pair<int64_t, int64_t>> parts;  // chunk, archive file
        for (auto const& p : CommittedParts())
            if (p.chunkId >= chunk) parts.emplace_back(p.chunkId, p.afId);
        std::vector<std::pair<int64_t, int64_t>> expected{{chunk, 21}};
        if (!c.laptop) expected.emplace_back(next, 22);
        EXPECT_EQ(parts, expected);
    }
}
