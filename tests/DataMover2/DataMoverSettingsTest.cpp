// DataMoverBase, DmRegistry and DmLimits: the job-context copier, states and errors, chunk
// limits, progress intervals and the registry settings of a data mover.
#include <climits>
#include <string>

#include "common/DmEventIds.h"
#include "hostkit/ScriptedMedium.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/DataMover2/MoverFixture.h"

// ---- job context copier ----

TEST(DMJobCtxCopierTest, CopiesInAndHandsTheReservationBack) {
    // Builds a context with four distinct fields, in the order job id, rcid, reservation id,
    // option, so that a value copied to the wrong field shows up.
    auto ctx = [](int64_t job, int32_t rcid, int32_t rid, int32_t option) {
        _JobContext c;
        c.jobId = job;
        c.rcid = rcid;
        c.reservationId = rid;
        c.option = option;
        return c;
    };
    // The reservation id 3 belongs to the mover. It is what callers must get back until the
    // failing call at the end replaces it.
    _JobContext mover = ctx(1, 2, 3, 4);

    {  // null caller: nothing in, nothing back
        // The copier works through its lifetime: it copies in when constructed and hands the
        // reservation id back when destroyed. The braces end that lifetime, so the checks after
        // them see both steps.
        DMJobCtxCopier copier(&mover, nullptr);
    }
    EXPECT_EQ(mover.jobId, 1);
    EXPECT_EQ(mover.rcid, 2);

    {  // the mover's own context: nothing in, the reservation id onto itself
        DMJobCtxCopier copier(&mover, &mover);
    }
    EXPECT_EQ(mover.jobId, 1);
    EXPECT_EQ(mover.reservationId, 3);

    // Two multiplexed jobs: the mover carries the last caller's ids, each caller gets
    // the mover's reservation id, and the caller's own reservation id never goes in.
    _JobContext jobA = ctx(100, 10, 999, 7);
    _JobContext jobB = ctx(200, 20, 888, 8);
    {
        DMJobCtxCopier copier(&mover, &jobA);
        EXPECT_EQ(mover.jobId, 100);
        EXPECT_EQ(mover.rcid, 10);
        EXPECT_EQ(mover.option, 7);
        EXPECT_EQ(mover.reservationId, 3);
    }
    // This check has to stand after the closing brace, since the caller's 999 is replaced only
    // when the copier is destroyed.
    EXPECT_EQ(jobA.reservationId, 3);
    {
        DMJobCtxCopier copier(&mover, &jobB);
        EXPECT_EQ(mover.jobId, 200);
        EXPECT_EQ(mover.rcid, 20);
    }
    EXPECT_EQ(jobB.reservationId, 3);

    // A reservation made during a call that then fails still reaches the caller.
    auto failingCall = [&](_JobContext* caller) {
        // The copier is a local of the lambda, so its destructor runs on the way out whatever is
        // returned. jobA therefore receives 4242, while jobB, which is not the caller, keeps the 3
        // from its own call.
        DMJobCtxCopier copier(&mover, caller);
        mover.reservationId = 4242;
        return -1;
    };
    EXPECT_EQ(failingCall(&jobA), -1);
    EXPECT_EQ(jobA.reservationId, 4242);
    EXPECT_EQ(jobB.reservationId, 3);
}

// ---- states and errors ----

TEST(DataMoverStateTest, StateNamesAndEvents) {
    struct Row {
        int state;
        char const* name;
        uint32_t event;
    };
    // Events follow the states in order, but number 8 has no state, so from 9 on the offset is one
    // less. State 5 gives 0x2000015a + 5 = 0x2000015f, and state 10 gives 0x2000015a + 9 =
    // 0x20000163. The gap at 8, negative numbers and numbers past 12 share the name "Unknown?" and
    // the event 0x20000166.
    Row const rows[] = {
        {0, "DM_INVALID", 0x2000015a},       {1, "DM_UNINITIALIZED", 0x2000015b}, {2, "DM_INITIALIZING", 0x2000015c},
        {3, "DM_MOUNTING", 0x2000015d},      {4, "DM_INITIALIZED", 0x2000015e},   {5, "DM_SEEK", 0x2000015f},
        {6, "DM_WRITE", 0x20000160},         {7, "DM_READ", 0x20000161},          {8, "Unknown?", 0x20000166},
        {9, "DM_NETWORK", 0x20000162},       {10, "DM_CREATE", 0x20000163},       {11, "DM_OPEN", 0x20000164},
        {12, "DM_CLOSE_CHUNK", 0x20000165},  {13, "Unknown?", 0x20000166},        {-1, "Unknown?", 0x20000166},
        {INT_MAX, "Unknown?", 0x20000166},
    };
    for (Row const& r : rows) {
        // Reset for each row, so an event left from the row before cannot pass for a written one.
        unsigned int event = 0;
        EXPECT_STREQ(DataMoverBaseTapeCat::GetStateString(static_cast<DataMoverStates>(r.state), &event), r.name)
            << r.state;
        EXPECT_EQ(event, r.event) << r.state;
    }
    // The event is optional: a caller that wants only the name passes null.
    EXPECT_STREQ(DataMoverBaseTapeCat::GetStateString(DM_READ, nullptr), "DM_READ");
}

using DataMoverObjectTest = MoverTest;

TEST_F(DataMoverObjectTest, ConstructedUninitialisedAndStackedStatesComeBack) {
    ProbeMover dm;
    EXPECT_EQ(dm.m_state.load(), DM_UNINITIALIZED);
    EXPECT_FALSE(dm.IsInitialized());
    // A new mover is valid although it is not initialised. IsValid reports that no error has
    // occurred, not that Init has run.
    EXPECT_TRUE(dm.IsValid());
    EXPECT_EQ(dm.GetChunkClosePollTimeInSeconds(), -1);
    // 3 is the constructor's value. Reading the registry settings replaces it with 5 when no
    // override is set, which lets WithoutFocusNothingIsRead tell that nothing was read.
    EXPECT_EQ(dm.m_iMaxWriteRetry, 3);
    {
        // DMStateStack sets the new state and restores the previous one when it goes out of scope.
        // Nested objects unwind in reverse order: DM_MOUNTING gives way to DM_READ, and that to
        // DM_UNINITIALIZED.
        DMStateStack read(&dm, DM_READ);
        EXPECT_EQ(dm.m_state.load(), DM_READ);
        {
            DMStateStack mount(&dm, DM_MOUNTING);
            EXPECT_EQ(dm.m_state.load(), DM_MOUNTING);
        }
        EXPECT_EQ(dm.m_state.load(), DM_READ);
    }
    EXPECT_EQ(dm.m_state.load(), DM_UNINITIALIZED);
    EXPECT_NE(Log().find("Constructed new DataMoverBase Object"), std::string::npos);
}

TEST_F(DataMoverObjectTest, ErrorTextIsCutAt2047Characters) {
    ProbeMover dm;
    std::string const longText(3000, 'x');
    dm.SetErrorString(longText.c_str());
    EXPECT_EQ(std::string(dm.m_szErrorString), longText.substr(0, 2047));
    // Null leaves the previous text in place; it does not clear it.
    dm.SetErrorString(nullptr);
    EXPECT_EQ(std::string(dm.m_szErrorString).size(), 2047u);
    // Source and destination are the same buffer here. The text must come through unchanged, so
    // the setter may not clear the buffer first or rely on a copy that forbids overlap.
    dm.SetErrorString(dm.m_szErrorString);
    EXPECT_EQ(std::string(dm.m_szErrorString), longText.substr(0, 2047));
}

// No media object exists yet, so setting the flag must work without one to pass it on to.
TEST_F(DataMoverObjectTest, QuitFlagWithoutMediaOnlySetsTheFlag) {
    ProbeMover dm;
    EXPECT_FALSE(dm.CheckQuitFlag());
    dm.SetQuitFlag();
    EXPECT_TRUE(dm.CheckQuitFlag());
}

TEST_F(DataMoverObjectTest, QuitFlagReachesTheMediaObject) {
    ProbeMover dm;
    dm.m_MediaObject = new ScriptedMedium(&dm.m_jobContext);
    dm.SetQuitFlag();
    // The flag is read from the medium, not from the mover, which proves that SetQuitFlag passes
    // it on.
    EXPECT_TRUE(dm.m_MediaObject->CheckQuitFlag());
}

TEST_F(DataMoverObjectTest, PlainAnswersOfTheDedupHooksAndLogOnlySlots) {
    ProbeMover dm;
    char buf[8] = {};
    // Values other than zero and false make it visible that the refused call leaves its output
    // arguments untouched.
    int filled = 11, count = 12;
    bool done = true;
    EXPECT_EQ(dm.InitializeDedupDBReconstructorLinkReader(), -1);
    EXPECT_EQ(dm.GetDedupDBReconstructorLinks(buf, 8, filled, count, done), -1);
    EXPECT_EQ(filled, 11);
    EXPECT_EQ(count, 12);
    EXPECT_TRUE(done);
    EXPECT_EQ(dm.DeInitializeDedupDBReconstructorLinkReader(), -1);
    // Unlike the link reader hooks above, which answer -1, these hooks answer 0 in the base class,
    // so a mover that does not override them carries on.
    EXPECT_EQ(dm.InitAuxCopyCorruptedChunkInfo(true), 0);
    EXPECT_EQ(dm.CreateMediaObjectSpecific(10001), 0);
    EXPECT_EQ(dm.InitMediaObjectSpecific("x"), 0);
    EXPECT_EQ(dm.DestroyMediaObjectSpecific(), 0);
    EXPECT_EQ(dm.MarkChunkBadSpecific(), 0);
    EXPECT_EQ(dm.SetSeekOffset(5), 0);
    EXPECT_EQ(dm.OpenChunkSpecific(), 0);
    EXPECT_EQ(dm.CreateChunkSpecific(), 0);
    // IsValid depends on this flag, so the reset makes a failed mover valid again.
    dm.m_bErrorOccured = true;
    dm.resetErrorOccuredFlag();
    EXPECT_TRUE(dm.IsValid());

    unsigned long long size = 0;
    // The two extent calls answer -1 and the two volume lock calls 0, but all five slots,
    // SetCheckVolumeLock included, must leave their line in the log.
    EXPECT_EQ(dm.BackupExtents(1, nullptr, size, done), -1);
    dm.SetCheckVolumeLock(true);
    EXPECT_EQ(dm.RestoreExtents(nullptr, nullptr), -1);
    EXPECT_EQ(dm.LockVolume(buf, 1, 2), 0);
    EXPECT_EQ(dm.UnlockVolume(buf, 1, 2), 0);
    std::string const log = Log();
    for (char const* op : {"BackupExtents", "SetCheckVolumeLock", "RestoreExtents", "LockVolume", "UnlockVolume"})
        EXPECT_NE(log.find(std::string("DataMoverBase::") + op + " has been called.. it is wrong"), std::string::npos)
            << op;
}

// ---- chunk limits ----

using ChunkLimitTest = MoverTest;

// The limit is chosen in order: a positive registry value wins for any media type. Otherwise disk,
// 10001 here, uses a fixed size that attribute 0x40 raises, while tape, 5 here, takes the host
// value first, then the application manager's, then the default.
TEST_F(ChunkLimitTest, MaximumChunkSize) {
    constexpr long long MiB = 1LL << 20;
    struct Case {
        char const* name;
        int mediaType;
        long long registryMB;  // 0: not set
        uint32_t mountPathAttributes;
        char const* appManagerMB;  // null: no table entry
        long long hostMB;
        int result;
        long long bytes;
    };
    // One MiB is taken off the configured size, so 100 gives 99 and 2 gives 1, but 1 stays 1 and
    // does not drop to nothing. The largest accepted entry is 8796093022207, or 2^43 - 1, because
    // 2^43 MiB would be 2^63 bytes, one more than a signed 64-bit count holds. An entry of 0 is an
    // error, whereas a missing entry means the default.
    Case const cases[] = {
        {"registry 1", 10001, 1, 0, nullptr, 0, 0, MiB},
        {"registry 2", 10001, 2, 0, nullptr, 0, 0, MiB},
        {"registry 100", 1, 100, 0, nullptr, 0, 0, 99 * MiB},
        {"registry negative ignored", 10001, -5, 0, nullptr, 0, 0, 4095 * MiB},
        {"disk", 10001, 0, 0, nullptr, 0, 0, 4095 * MiB},
        {"disk, large chunks", 10001, 0, 0x40, nullptr, 0, 0, 8191 * MiB},
        {"disk ignores host value", 10001, 0, 0, nullptr, 300, 0, 4095 * MiB},
        {"tape, host value", 5, 0, 0, nullptr, 300, 0, 299 * MiB},
        {"tape, app manager", 5, 0, 0, "2048", 0, 0, 2047 * MiB},
        {"tape, app manager 0", 5, 0, 0, "0", 0, -1, 0},
        {"tape, app manager unknown", 5, 0, 0, nullptr, 0, 0, 4095 * MiB},
        {"tape, app manager largest in bytes", 5, 0, 0, "8796093022207", 0, 0, 8796093022206 * MiB},
        {"tape, app manager past a byte count", 5, 0, 0, "8796093022208", 0, -1, 0},
        {"tape, app manager past 64 bits", 5, 0, 0, "11111111111111111111111111111", 0, -1, 0},
    };
    int appType = 40;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own application type, 41 to 54, because entries stored by earlier rows
        // stay in the table. Without this, the "app manager unknown" row would find the entry of
        // the row before it.
        ++appType;
        if (c.registryMB) {
            SetNumber("DMMBCHUNKSIZE", c.registryMB);
        } else {
            ZQPlatformInfo info;
            // The registry also outlives a row, so a value set earlier must be removed for 0 to
            // mean not set. The -5 row does write its value, to show that it is ignored.
            info.deleteValue(ZqRegNames::kCargohost, "DMMBCHUNKSIZE");
        }
        if (c.appManagerMB) {
            // The entry's interval of 600 differs from the caller's 60, so the check at the end of
            // the loop shows which of them won.
            ASSERT_FALSE(centraladmin::SetAppTypeParams(appType, c.appManagerMB, "600").IsError());
        }
        ProbeMover dm;
        // The call fails without a media object, as WithoutMediaTheMoverFails shows, so each row
        // needs one even though the media type is set by hand below.
        dm.m_MediaObject = new ScriptedMedium(&dm.m_jobContext);
        dm.m_zqmmReserveMount = new ZQMMreserveMount(nullptr);
        ZQMMReservation r;
        r.mountPathAttributes = c.mountPathAttributes;
        // The mount path attributes reach the mover through its reservation, which is why the
        // large chunk row needs a reserve mount object as well.
        dm.m_zqmmReserveMount->SetReservation(r);
        dm.m_iMediaType = c.mediaType;
        // The size goes in as the host's value in megabytes and comes out in bytes: 300 becomes
        // 299 * 1048576. After a failure it is not checked.
        long long size = c.hostMB;
        int sizeInterval = 0, timeInterval = 60;
        EXPECT_EQ(dm.getMaxChunkSizeAndUpdationValues(appType, 7, size, sizeInterval, timeInterval), c.result);
        if (c.result == 0) {
            EXPECT_EQ(size, c.bytes);
        }
        EXPECT_EQ(timeInterval, 60);  // the caller's interval stays
    }
}

TEST_F(ChunkLimitTest, WithoutMediaTheMoverFails) {
    ProbeMover dm;
    long long size = 0;
    int s = 0, t = 0;
    EXPECT_EQ(dm.getMaxChunkSizeAndUpdationValues(0, 0, size, s, t), -1);
    // The missing media object is more than a failed call: it marks the whole mover as failed.
    EXPECT_FALSE(dm.IsValid());
    EXPECT_NE(Log().find("The media object is NULL"), std::string::npos);
}

TEST_F(ChunkLimitTest, AppManagerIntervals) {
    // Application type 63 is left without an entry on purpose, to cover the default interval of
    // 300.
    ASSERT_FALSE(centraladmin::SetAppTypeParams(61, "100", "450").IsError());
    ASSERT_FALSE(centraladmin::SetAppTypeParams(62, "100", "0").IsError());
    ASSERT_FALSE(centraladmin::SetAppTypeParams(64, "100", "2147483647").IsError());
    ASSERT_FALSE(centraladmin::SetAppTypeParams(65, "100", "2147483648").IsError());
    ASSERT_FALSE(centraladmin::SetAppTypeParams(66, "100", "4294967297").IsError());
    struct Case {
        int appType;
        int time;
    } const cases[] = {{61, 450}, {62, 300}, {63, 300}, {64, 2147483647}, {65, 300}, {66, 300}};
    ProbeMover dm;
    for (Case const& c : cases) {
        // Both start at -1 so that the defaults are seen to be written. The size comes out as 100
        // even for type 63, which has no entry.
        int size = -1, time = -1;
        EXPECT_EQ(dm.getAppManagerUpdationValues(c.appType, 9, size, time, nullptr), 0);
        EXPECT_EQ(size, 100) << c.appType;
        EXPECT_EQ(time, c.time) << c.appType;
    }
    // A caller without a time interval takes the application manager's.
    dm.m_MediaObject = new ScriptedMedium(&dm.m_jobContext);
    dm.m_iMediaType = 10001;
    long long chunk = 0;
    // A time of 0 means that the caller has no interval, so the entry's 450 is used.
    // MaximumChunkSize passes 60 and keeps it.
    int size = 0, time = 0;
    ASSERT_EQ(dm.getMaxChunkSizeAndUpdationValues(61, 9, chunk, size, time), 0);
    EXPECT_EQ(size, 100);
    EXPECT_EQ(time, 450);
}

TEST_F(ChunkLimitTest, AuxiliaryCopyProgressInterval) {
    // Only values above 300 that fit an int are accepted; all others give 900. So 300 becomes 900,
    // not 300, while 301 stays. 4294967597 is 2^32 + 301 and would pass as 301 if it were cut to
    // 32 bits.
    struct Case {
        long long registry;  // -1: not set
        int time;
    } const cases[] = {{-1, 900},         {300, 900},          {301, 301},
                       {5000, 5000},      {2147483647, 2147483647}, {2147483648, 900},
                       {4294967597, 900}, {3333333333333333333, 900}};
    for (Case const& c : cases) {
        ZQPlatformInfo info;
        // Removes the value of the row before, so that -1 really tests a missing setting.
        info.deleteValue(ZqRegNames::kCargohost, "AUXJMUPDATEINTERVALSEC");
        if (c.registry >= 0) SetNumber("AUXJMUPDATEINTERVALSEC", c.registry);
        ProbeMover dm;
        dm.SetDataMoverUserApplicationType(DM_USER_APPLN_AUX_COPY);
        int size = 0, time = 0;
        EXPECT_EQ(dm.GetSizeAndTimeUpdationValues(1, size, time, nullptr), 0);
        EXPECT_EQ(size, 100);
        EXPECT_EQ(time, c.time) << c.registry;
    }
    ProbeMover plain;
    int size = 0, time = 0;
    // A mover that is not an auxiliary copy gets -1, yet both outputs are filled with the defaults
    // 100 and 300. A caller must look at the result to tell the two apart.
    EXPECT_EQ(plain.GetSizeAndTimeUpdationValues(1, size, time, nullptr), -1);
    EXPECT_EQ(size, 100);
    EXPECT_EQ(time, 300);
}

TEST_F(ChunkLimitTest, ArdhiveVersionFromRegistryOrServer) {
    ProbeMover dm;
    char buf[64] = {};
    SetText("AHVersion", "11.0.0 SP28");
    EXPECT_EQ(dm.getArdhiveVersion(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "11.0.0 SP28");
    // An empty registry text counts as not set, so the version is then asked of the server. It
    // stays empty for the rest of the test.
    SetText("AHVersion", "");
    ASSERT_FALSE(centraladmin::SetReleaseVersion("11.0.0 SP30 with a long tail").IsError());
    EXPECT_EQ(dm.getArdhiveVersion(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "11.0.0 SP30 with a long tail");
    // Seven bytes hold six characters and the terminator, so the server's text is cut to "11.0.0".
    // Cutting is not an error: the result is still 0.
    char small[7] = {};
    EXPECT_EQ(dm.getArdhiveVersion(small, sizeof small), 0);
    EXPECT_STREQ(small, "11.0.0");
    // With the registry text empty there is nothing to fall back on, so a failed server query
    // fails the call and sets the error text.
    zqcontrol::Faults::FailNth("GetAHReleaseVersion", 1, 0, 5);
    EXPECT_EQ(dm.getArdhiveVersion(buf, sizeof buf), -1);
    EXPECT_STREQ(dm.m_szErrorString, "**ERROR** Failed to get the Tesmar version string");
}

// ---- registry settings ----

using RegistrySettingsTest = MoverTest;

// Three switches count by being present, not by their value: DataMoverMaxEnableWriteRetry,
// DataMoverStartMonitoringThread and DataMoverDoNotStartMonitoringThread take effect here with 0.
// For the write retry and monitor counts, 0 keeps the default.
TEST_F(RegistrySettingsTest, DefaultsAndOverrides) {
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, long long>> values;
        int mode;
        int jobModeFlags;
        bool startMonitor;
        bool writeRetry;
        int maxWriteRetry;
        int monitorRetry;
        int monitorSleep;
        int maxMountRetry;
        int waitBeforeClose;
    };
    // A writer's negative mount retry count becomes 0 and a negative wait becomes -1, while a wait
    // of 0 is kept. A reader ignores DataMoverMaxMountRetryValue, so its 6 has no effect, and uses
    // DMReadMaxMountRetryVal or else 0. The monitor is off by default for the ddb recon reader and
    // with the cloud laptop value set.
    Case const cases[] = {
        {"defaults, writer", {}, 1, 0, true, false, 5, 5, 10, 3, -1},
        {"zeros keep defaults",
         {{"DataMoverMaxWriteRetryValue", 0}, {"DataMoverMonitorThreadRetryValue", 0},
          {"DataMoverMonitorThreadSleepValueMins", 0}},
         1, 0, true, false, 5, 5, 10, 3, -1},
        {"overrides",
         {{"DataMoverMaxEnableWriteRetry", 0}, {"DataMoverMaxWriteRetryValue", 7},
          {"DataMoverMonitorThreadRetryValue", 2}, {"DataMoverMonitorThreadSleepValueMins", 1},
          {"DataMoverMaxMountRetryValue", 6}, {"DataMoverWaitTimeBeforeChunkCloseInSec", 0}},
         1, 0, true, true, 7, 2, 1, 6, 0},
        {"negative counts", {{"DataMoverMaxMountRetryValue", -2}, {"DataMoverWaitTimeBeforeChunkCloseInSec", -9}},
         1, 0, true, false, 5, 5, 10, 0, -1},
        {"monitor refused", {{"DataMoverDoNotStartMonitoringThread", 0}}, 1, 0, false, false, 5, 5, 10, 3, -1},
        {"reader without value", {{"DataMoverMaxMountRetryValue", 6}}, 2, 0, true, false, 5, 5, 10, 0, -1},
        {"reader with 0", {{"DMReadMaxMountRetryVal", 0}}, 2, 0, true, false, 5, 5, 10, 0, -1},
        {"reader with 4", {{"DMReadMaxMountRetryVal", 4}}, 2, 0, true, false, 5, 5, 10, 4, -1},
        {"ddb recon reader", {}, 2, DM_JOB_MODE_DDB_RECON_READER, false, false, 5, 5, 10, 0, -1},
        {"ddb recon reader, monitor asked for", {{"DataMoverStartMonitoringThread", 0}}, 2,
         DM_JOB_MODE_DDB_RECON_READER, true, false, 5, 5, 10, 0, -1},
        {"cloud laptop", {{ZqRegNames::kCloudLaptopClient, 1}}, 1, 0, false, false, 5, 5, 10, 3, -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment is rebuilt for each row because a row only adds values. The "negative
        // counts" row, for instance, expects write retry off right after a row that switched it
        // on.
        ZqTestEnv::TearDown();
        ZqTestEnv::SetUp();
        for (auto const& [name, value] : c.values) SetNumber(name, value);
        ProbeMover dm;
        // Init is not run, so the mode and the flags must be set by hand before the call, which
        // picks its settings by them.
        dm.m_iMode = c.mode;
        dm.m_jobModeFlags = c.jobModeFlags;
        dm.GetMountRetryValuesFromRegistry();
        EXPECT_EQ(dm.m_bStartMonitor, c.startMonitor);
        EXPECT_EQ(dm.m_bWriteRetryEnabled, c.writeRetry);
        EXPECT_EQ(dm.m_iMaxWriteRetry, c.maxWriteRetry);
        EXPECT_EQ(dm.m_iMonitorThreadRetryValue, c.monitorRetry);
        EXPECT_EQ(dm.m_iMonitorThreadSleepMins, c.monitorSleep);
        EXPECT_EQ(dm.m_iMaxMountRetry, c.maxMountRetry);
        EXPECT_EQ(dm.m_iWaitBeforeChunkCloseSec, c.waitBeforeClose);
    }
}

TEST_F(RegistrySettingsTest, WithoutFocusNothingIsRead) {
    // This value would switch write retry on if it were read, so the false below proves that the
    // read stopped at the failed focus.
    SetNumber("DataMoverMaxEnableWriteRetry", 1);
    zqcontrol::Faults::FailNth("ZQPI_PlatformBase::setFocus", 1, 0, 5);
    ProbeMover dm;
    dm.m_iMode = 1;
    dm.GetMountRetryValuesFromRegistry();
    EXPECT_FALSE(dm.m_bWriteRetryEnabled);
    EXPECT_EQ(dm.m_iMaxWriteRetry, 3);
    // The monitor stays off as well, although a writer that reads its settings starts it by
    // default.
    EXPECT_FALSE(dm.m_bStartMonitor);
    EXPECT_EQ(dm.m_iWaitBeforeChunkCloseSec, -1);
    std::string const log = Log();
    EXPECT_NE(log.find("DataMoverBase::GetMountRetryValuesFromRegistry : Failed to Set Cargohost Platform Info focus"),
              std::string::npos);
    // The summary line must be missing, since it would report settings that were not read.
    EXPECT_EQ(log.find("DataMoverMaxMountRetryValue ["), std::string::npos);
}

TEST_F(RegistrySettingsTest, NumbersNamesAndHosts) {
    ProbeMover dm;
    // Starts at 99 to show that a missing value sets the output to 0. A stored 0 gives the same
    // number, so only the returned bool tells the two cases apart.
    unsigned long value = 99;
    EXPECT_FALSE(dm.getNumberFromReg("Cargohost", "NoSuchValue", value));
    EXPECT_EQ(value, 0u);
    SetNumber("maxAFsPerChunkDuringWrites", 0);
    EXPECT_TRUE(dm.getNumberFromReg("Cargohost", "maxAFsPerChunkDuringWrites", value));
    EXPECT_EQ(value, 0u);

    std::string name = "old";
    EXPECT_TRUE(dm.GetArdhiverName(name));
    EXPECT_EQ(name, kServer);
    SetText(ZqRegNames::kArdhiverHostName, "");
    // An empty host name is reported as a failure, and the old name is cleared and does not linger
    // in the caller's string.
    EXPECT_FALSE(dm.GetArdhiverName(name));
    EXPECT_EQ(name, "");

    // Here an empty name is still answered with true, unlike in GetArdhiverName, so a caller has
    // to check the text itself.
    EXPECT_TRUE(dm.GetCargohostClientHostName(name));
    EXPECT_EQ(name, "");
}
