// DataMoverBase::Init, stream initialisation against the stand-ins: a reader comes up, a
// writer ends at the media it cannot get yet, and a mover that failed its first Init
// refuses every later one.
#include <cstring>
#include <string>

#include "common/DmErrorCodes.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/DataMover2/MoverFixture.h"

using InitTest = MoverTest;

// Params takes the mode as its first argument: false leads to m_iMode 2 here, while true leaves 1
// in AfterAFailedFirstInitAnotherJobsInitIsRefused. No registry value is set by this test, so the
// settings checked below are what a reader gets by default.
TEST_F(InitTest, ReadModeInitCompletesAndLogsItsSettings) {
    ProbeMover dm;
    EXPECT_FALSE(dm.IsInitialized());
    _JobContext ctx;
    ctx.jobId = 77;
    // Init without a context ends up with rcid 5, so the 9 shows that the caller's context was
    // used. The job id cannot show this, because 77 is also in the params.
    ctx.rcid = 9;
    ASSERT_EQ(dm.Init(Params(false, 3, 77), &ctx), 0);

    EXPECT_TRUE(dm.IsInitialized());
    EXPECT_TRUE(dm.IsValid());
    // A successful reader Init ends in DM_NETWORK. The failing Inits further down stop in
    // DM_UNINITIALIZED or DM_INITIALIZING, so the state also tells how far Init came.
    EXPECT_EQ(dm.m_state.load(), DM_NETWORK);
    EXPECT_EQ(dm.m_iMode, 2);
    EXPECT_EQ(dm.m_iMediaGroupId, 3);
    EXPECT_EQ(dm.m_jobContext.jobId, 77);
    EXPECT_EQ(dm.m_jobContext.rcid, 9);
    EXPECT_EQ(dm.m_cargohostClientName, "mediahost1");
    EXPECT_NE(dm.m_pMsgInstance, nullptr);
    EXPECT_NE(dm.m_zqmmReserveMount, nullptr);
    EXPECT_NE(dm.m_pArchMgr, nullptr);
    EXPECT_NE(dm.m_pSeekBuffer, nullptr);
    EXPECT_NE(dm.m_pReadDiscardBuffer, nullptr);
    EXPECT_EQ(dm.m_perfCounters.size(), 5u);
    EXPECT_TRUE(dm.m_bDirectSeek);
    EXPECT_TRUE(dm.m_bChunkResponseCacheOn);
    EXPECT_EQ(dm.m_iChunkResponseCacheSize, 10);
    EXPECT_EQ(dm.m_iMaxMountRetry, 0);  // a reader without DMReadMaxMountRetryVal

    std::string const log = Log();
    EXPECT_NE(log.find("Initializing DataMoverBase for MediaGroupId = 3 ..."), std::string::npos);
    EXPECT_NE(log.find("ChunkResponseCaching [Enabled]. DMEnableDirectSeek[true]."), std::string::npos);
    // The search covers all five values and the two trailing blanks, so a changed default or a
    // reworded format fails here. The log is printed on failure to show what was written instead.
    EXPECT_NE(log.find("DataMoverMaxMountRetryValue [0] DataMoverMaxMountRetrySleepTime [1] "
                       "DataMoverMaxReadRetryValue [0] DataMoverWaitTimeBeforeChunkCloseInSec [-1] "
                       "DataMoverCloseChunkImmediately [0]  "),
              std::string::npos)
        << log;
}

TEST_F(InitTest, ReadModeSettingsFollowTheRegistry) {
    SetNumber("DMEnableDirectSeek", 0);
    // This switch is inverted: 1 turns m_bChunkResponseCacheOn off. The cache size is still taken
    // from the registry, as the 4 below shows, although the cache is disabled.
    SetNumber("DISABLE_CHUNK_RESP_CACHE", 1);
    SetNumber("CHUNK_RESP_CACHE_SIZE", 4);
    SetNumber("DMReadMaxMountRetryVal", 4);
    ProbeMover dm;
    ASSERT_EQ(dm.Init(Params(false, 3, 77), nullptr), 0);
    EXPECT_FALSE(dm.m_bDirectSeek);
    EXPECT_FALSE(dm.m_bChunkResponseCacheOn);
    EXPECT_EQ(dm.m_iChunkResponseCacheSize, 4);
    EXPECT_EQ(dm.m_iMaxMountRetry, 4);
    EXPECT_NE(Log().find("ChunkResponseCaching [Disabled]. DMEnableDirectSeek[false]."), std::string::npos);
}

// With a null context the mover still needs ids of its own. 81 is the job id handed to Params
// here, and it differs from the 77 used elsewhere so that a fixed value could not pass.
TEST_F(InitTest, WithoutAJobContextTheParamsFillTheMoversContext) {
    ProbeMover dm;
    ASSERT_EQ(dm.Init(Params(false, 3, 81), nullptr), 0);
    EXPECT_EQ(dm.m_jobContext.jobId, 81);
    EXPECT_EQ(dm.m_jobContext.rcid, 5);
}

TEST_F(InitTest, DisasterRecoveryReaderMakesNoClients) {
    ProbeMover dm;
    // The type must be set before Init, which chooses by it what to create. This Init succeeds
    // with an empty client name, which fails the ordinary reader in FailuresOfTheFirstInit. The
    // seek buffer is still allocated.
    dm.SetDataMoverUserApplicationType(DM_USER_APPLN_DR_READER);
    DMInitParams p = Params(false, 0, 0, "");
    ASSERT_EQ(dm.Init(p, nullptr), 0);
    EXPECT_EQ(dm.m_pMsgInstance, nullptr);
    EXPECT_EQ(dm.m_zqmmReserveMount, nullptr);
    EXPECT_EQ(dm.m_pArchMgr, nullptr);
    EXPECT_NE(dm.m_pSeekBuffer, nullptr);
    EXPECT_EQ(dm.m_userApplicationType, DM_USER_APPLN_DR_READER);
}

TEST_F(InitTest, WriteModeInitEndsWithoutMedia) {
    zqcontrol::Clock::SetManual();  // the mount retries sleep on the platform clock
    ProbeMover dm;
    EXPECT_EQ(dm.Init(Params(true, 3, 77), nullptr), DmErr::kDmNoMediaToWrite);
    EXPECT_FALSE(dm.IsValid());
    // The state stays where the media step left it, and IsValid turns false, so a caller can tell
    // this mover from one that was never initialised.
    EXPECT_EQ(dm.m_state.load(), DM_INITIALIZING);
    EXPECT_EQ(dm.m_ullMaxArchFilesPerChunk, 20u);
    EXPECT_NE(Log().find("Failed to get a media to write the backup data "), std::string::npos);
}

TEST_F(InitTest, AuxiliaryCopyWithoutSourceCopyStoresCrcOnMedia) {
    ProbeMover dm;
    DMInitParams p = Params(false, 3, 77);
    p.bAuxCopy = true;
    // A source copy id of -1 stands for no source copy, and Init stores it as 0. Init also sets
    // the application type to auxiliary copy from bAuxCopy, without a call to
    // SetDataMoverUserApplicationType.
    p.iSourceCopyId = -1;
    ASSERT_EQ(dm.Init(p, nullptr), 0);
    EXPECT_TRUE(dm.m_bCrcOnMedia);
    EXPECT_EQ(dm.m_iSourceCopyId, 0);
    EXPECT_EQ(dm.m_iMediaAMId, 1);
    EXPECT_EQ(dm.m_userApplicationType, DM_USER_APPLN_AUX_COPY);
}

TEST_F(InitTest, FailuresOfTheFirstInit) {
    struct Case {
        char const* name;
        DMInitParams params;
        char const* fault;  // operation failed once, or null
        int result;
        int64_t error;
        char const* text;
    };
    Case const cases[] = {
        {"media group 0", Params(true, 0, 77), nullptr, DmErr::kDmInitFailure, DmErr::kInvalidMediaGroup,
         "**ERROR** Invalid Media group Id received."},
        {"no focus", Params(true, 3, 77), "ZQPI_PlatformBase::setFocus", DmErr::kDmInitFailure, DmErr::kSetFocus,
         "**ERROR** Could not set focus for ZQPI_Cargohost"},
        {"no client name", Params(false, 3, 77, ""), nullptr, DmErr::kDmInitFailure, DmErr::kNoClientName,
         "**ERROR** Could not obtain the cargohostClientName"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared before each row so that one armed for an earlier row cannot decide
        // the result of a later one, such as the client name row after the focus row.
        zqcontrol::Faults::Clear();
        if (c.fault) zqcontrol::Faults::FailNth(c.fault, 1, 0, 5);
        ProbeMover dm;
        EXPECT_EQ(dm.Init(c.params, nullptr), c.result);
        EXPECT_EQ(dm.m_iErrorCode, c.error);
        EXPECT_STREQ(dm.m_szErrorString, c.text);
        EXPECT_FALSE(dm.IsValid());
        // Media group 0 is refused before the state moves on, so the mover is still uninitialised.
        // The other two failures come after the change to DM_INITIALIZING.
        if (c.params.iMediaGroupId == 0) EXPECT_EQ(dm.m_state.load(), DM_UNINITIALIZED);
        else EXPECT_EQ(dm.m_state.load(), DM_INITIALIZING);
    }
}

TEST_F(InitTest, AfterAFailedFirstInitAnotherJobsInitIsRefused) {
    ProbeMover dm;
    _JobContext first;
    first.jobId = 77;
    ASSERT_EQ(dm.Init(Params(true, 0, 77), &first), DmErr::kDmInitFailure);

    _JobContext second;
    second.jobId = 78;
    second.reservationId = 555;
    // These params describe a reader with a valid media group, so only the earlier failure can
    // cause the refusal. The result is a plain -1, not the kDmInitFailure of the first call.
    EXPECT_EQ(dm.Init(Params(false, 6, 78), &second), -1);
    EXPECT_EQ(dm.m_iMediaGroupId, 0);  // nothing of the refused job is taken
    // 1 is the mode of the first, writing Init; the refused reader would have set 2.
    EXPECT_EQ(dm.m_iMode, 1);
    EXPECT_EQ(second.reservationId, 0);  // the mover's reservation id handed back
    EXPECT_NE(Log().find("DataMoverBase for MediaGroupId = 6 has already encountered an error. Failing this "
                         "current thread also in Init."),
              std::string::npos);
}

TEST_F(InitTest, DestroyRunsTwiceAndReleasesEverythingOnce) {
    ProbeMover dm;
    ASSERT_EQ(dm.Init(Params(false, 3, 77), nullptr), 0);
    EXPECT_EQ(dm.Destroy(nullptr), 0);
    EXPECT_EQ(dm.m_zqmmReserveMount, nullptr);
    EXPECT_EQ(dm.m_pMsgInstance, nullptr);
    EXPECT_EQ(dm.m_pArchMgr, nullptr);
    EXPECT_EQ(dm.m_pSeekBuffer, nullptr);
    // The first call left these pointers null, so a repeated Destroy finds none of them to release
    // and still reports success.
    EXPECT_EQ(dm.Destroy(nullptr), 0);
}
