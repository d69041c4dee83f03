// DataMoverSingleInstancer's readless settings (useReadlessDedupe) and the pending reasons of readless-copy errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/DataMover2/MoverFixture.h"

using zqcontrol::Faults;
using zqcontrol::Recorder;
using zqcontrol::server::kOpZQMMIdxSIDBStoreInfoGetDedupInfo;

namespace {

// Test mover with fixed job, copy and engine numbers. The expected log texts and call details
// below spell these numbers out, so changing one here means changing those strings too. It also
// makes CreateJobClient and m_iPendingReason public for the pending-reason tests.
class ReadlessMover : public DataMoverSingleInstancer {
public:
    ReadlessMover() : DataMoverSingleInstancer(true, false) {
        m_jobContext.jobId = kJobId;
        m_iCopyId = kCopy;
        m_uCurEngineId = kEngine;
    }
    static constexpr int64_t kJobId = 1001;
    static constexpr int32_t kCopy = 11;
    static constexpr uint32_t kEngine = 7;

    using DataMoverSingleInstancer::CreateJobClient;
    using DataMoverSingleInstancer::m_iPendingReason;
};

class ReadlessSettingsTest : public MoverTest {
protected:
    void SetUp() override {
        MoverTest::SetUp();
        // The job client's recorded calls are shared by the whole class, not held per object, so
        // causes raised by an earlier test would otherwise be counted by Causes() in this one.
        ZQJobClient::ClearCalls();
    }

    // Results of one useReadlessDedupe call. The starting values are ones the tests do not expect
    // back: rc is neither 0 nor -1, the booleans are true and the numbers are 99. An output the
    // call forgets to write therefore shows up wherever false, 0 or a store value is expected.
    struct Settings {
        int rc = -2;
        bool readless = true;
        unsigned int cacheDbSize = 99;
        bool highLatency = true;
        unsigned int storeValue = 99;
    };
    // Asks with job 1001 and stream reader 3. Only the copy varies, which lets a test ask the same
    // mover about two copies.
    static Settings Ask(ReadlessMover& m, int copyId = ReadlessMover::kCopy) {
        Settings s;
        s.rc = m.useReadlessDedupe(static_cast<unsigned>(ReadlessMover::kJobId), copyId, 3, s.readless,
                                   s.cacheDbSize, s.highLatency, s.storeValue);
        return s;
    }
};

// Base of the pending-reason message ids. A cause is this base plus the table's number, so 211
// gives 0x52000000 + 211 = 1375731923, the decimal form found in the log lines checked below.
constexpr unsigned kDb = 0x52000000;

TEST_F(ReadlessSettingsTest, SettingsFollowTheStoresPropertyFlags) {
    using S = ZQMMIdxSIDBStoreInfo;
    // One row gives a store's property flags and cache size, then the settings expected from them.
    // High latency and the cache database count only together with the readless flag, and the
    // blocked flag overrides all three. A cache size below 1024 is raised to 1024 when the cache
    // database is in use, and the size is reported as 0 when it is not.
    struct Case {
        char const* name;
        uint32_t flags;
        uint64_t cacheSize;
        bool readless, highLatency;
        unsigned cacheDbSize;
    } const cases[] = {
        {"no properties", 0, 5000, false, false, 0},
        {"readless alone", S::kPropReadless, 5000, true, false, 0},
        {"readless with high latency", S::kPropReadless | S::kPropHighLatency, 0, true, true, 0},
        {"high latency needs readless", S::kPropHighLatency, 0, false, false, 0},
        {"cache database needs readless", S::kPropCacheDb | S::kPropHighLatency, 5000, false, false, 0},
        {"cache database keeps its size", S::kPropReadless | S::kPropCacheDb, 5000, true, false, 5000},
        {"small cache database is raised", S::kPropReadless | S::kPropCacheDb, 100, true, false, 1024},
        {"cache database of no size is raised", S::kPropReadless | S::kPropCacheDb, 0, true, false, 1024},
        {"blocked store masks readless and cache",
         S::kPropReadlessBlocked | S::kPropReadless | S::kPropCacheDb | S::kPropHighLatency, 5000, false, false, 0},
    };
    // The bit values are pinned as literals because the table above uses the same named constants
    // as the header. A changed constant would otherwise alter both sides and pass unnoticed.
    EXPECT_EQ(S::kPropHighLatency, 0x4u);
    EXPECT_EQ(S::kPropReadless, 0x800000u);
    EXPECT_EQ(S::kPropCacheDb, 0x40000000u);
    EXPECT_EQ(S::kPropReadlessBlocked, 0x100000u);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ZQMMStandin::SetDedupInfo(ReadlessMover::kCopy, {c.flags, c.cacheSize, 0xBEEF});
        ReadlessMover m;
        Settings const s = Ask(m);
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.readless, c.readless);
        EXPECT_EQ(s.highLatency, c.highLatency);
        EXPECT_EQ(s.cacheDbSize, c.cacheDbSize);
        // The store's third value is handed through in every row, including those where readless
        // use is turned down.
        EXPECT_EQ(s.storeValue, 0xBEEFu);
    }
    // Size 100 is chosen so that the log line shows the raised 1024 and not the number the store
    // reported.
    ZQMMStandin::SetDedupInfo(ReadlessMover::kCopy, {S::kPropReadless | S::kPropCacheDb | S::kPropHighLatency, 100, 1});
    ReadlessMover m;
    Ask(m);
    EXPECT_TRUE(Logged("DataMoverSingleInstancer::useReadlessDedupe:[bUseReadless - Yes] [USe CacheDb - Yes] "
                       "[Cache-DB size - 1024] [Highlatency - Yes]"))
        << Log();
}

TEST_F(ReadlessSettingsTest, TheMediaManagerIsAskedForTheStreamsCopyJobAndReader) {
    // Only copy 12 is given readless properties. The answer for copy 13 must therefore be no,
    // which proves that the copy passed in is used and not the mover's own copy 11.
    ZQMMStandin::SetDedupInfo(12, {ZQMMIdxSIDBStoreInfo::kPropReadless, 0, 0});
    ReadlessMover m;
    EXPECT_TRUE(Ask(m, 12).readless);
    EXPECT_FALSE(Ask(m, 13).readless);
    auto const calls = Recorder::Calls(kOpZQMMIdxSIDBStoreInfoGetDedupInfo);
    ASSERT_EQ(calls.size(), 2u);
    // The recorded detail is copy, job and stream reader, in that order.
    EXPECT_EQ(calls[0].detail, "12 1001 3");
    EXPECT_EQ(calls[1].detail, "13 1001 3");
    auto const inits = Recorder::Calls(zqcontrol::server::kOpMLMMessageInstanceInit);
    // Two questions make two initialisations: each call sets up its own message instance instead
    // of keeping one in the mover.
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[0].detail, "2");
}

TEST_F(ReadlessSettingsTest, AFailedExchangeWithTheMediaManagerGivesNoSettings) {
    ZQMMStandin::SetDedupInfo(ReadlessMover::kCopy, {ZQMMIdxSIDBStoreInfo::kPropReadless, 0, 0});
    // The two rows break the exchange at its two steps. If the initialisation fails there is
    // nothing to abort, so 0 aborts are expected. If the request fails after a good
    // initialisation, the instance must be aborted once.
    struct Case {
        char const* op;
        char const* logged;
        size_t aborts;
    } const cases[] = {
        {zqcontrol::server::kOpMLMMessageInstanceInit, "DataMoverSingleInstancer::useReadlessDedupe:[error]MM-Connection failed",
         0},
        {kOpZQMMIdxSIDBStoreInfoGetDedupInfo,
         "DataMoverSingleInstancer::useReadlessDedupe:[error]Get SIDB Info failed for CopyId - 11 jobId - 1001 "
         "streamReaderId - 3",
         1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.op);
        // Clears the calls recorded by the previous row, so that the abort count below belongs to
        // this row alone.
        Recorder::Clear();
        Faults::FailNth(c.op, 1, 0, -1);
        ReadlessMover m;
        Settings const s = Ask(m);
        EXPECT_EQ(s.rc, -1);
        // The store does have the readless flag and the output started as true, so false here
        // means that the failing call cleared it itself.
        EXPECT_FALSE(s.readless);
        EXPECT_TRUE(Logged(c.logged)) << Log();
        EXPECT_EQ(Recorder::Count(zqcontrol::server::kOpMLMMessageInstanceAbort), c.aborts);
        EXPECT_TRUE(Ask(m).readless) << "the fault was one call's";
    }
}

TEST_F(ReadlessSettingsTest, DatabaseResultsRaiseTheirPendingReasonsByTheTable) {
    // A result code, the number added to kDb, and the route taken. In the rows, 53001 to 53199 go
    // the database way, with 163 for codes such as 53050 that have no reason of their own. From
    // 53200 to 53224 the cache-database way is taken, with 161 as its general reason. Codes
    // outside both ranges, such as 53000, 53225 and -1, also go the cache-database way and give
    // 147.
    struct Case {
        int result;
        unsigned n;
        bool database;
    } const cases[] = {
        {53001, 172, true}, {53002, 173, true}, {53003, 163, true}, {53004, 174, true}, {53005, 175, true},
        {53006, 176, true}, {53007, 178, true}, {53008, 179, true}, {53010, 180, true}, {53011, 181, true},
        {53013, 177, true}, {53021, 182, true}, {53023, 183, true}, {53030, 205, true}, {53044, 205, true},
        {53036, 184, true}, {53037, 198, true}, {53040, 201, true}, {53043, 204, true}, {53045, 206, true},
        {53047, 208, true}, {53049, 210, true}, {53050, 163, true}, {53090, 211, true}, {53199, 163, true},
        {53200, 185, false}, {53205, 190, false}, {53209, 194, false}, {53210, 161, false}, {53215, 161, false},
        {53219, 195, false}, {53224, 161, false}, {53225, 147, false}, {53000, 147, false}, {60000, 147, false},
        {-1, 147, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.result);
        // Each row must find exactly one cause, so those of the row before are dropped first. The
        // mover is new for each row too, because a cache-database result leaves it invalid.
        ZQJobClient::ClearCalls();
        ReadlessMover m;
        ASSERT_TRUE(m.CreateJobClient());
        m.SetPendingReasonReadless(c.result);
        auto const causes = Causes();
        ASSERT_EQ(causes.size(), 1u);
        EXPECT_EQ(static_cast<unsigned>(causes[0].cause), kDb + c.n);
        EXPECT_EQ(causes[0].messageType, EV_MSG_TYPE_300);
        if (c.database) {
            // The readless copy's own job client, for the mover's job, with the engine named.
            EXPECT_EQ(causes[0].jobId, ReadlessMover::kJobId);
            ASSERT_EQ(causes[0].args.size(), 1u);
            EXPECT_EQ(causes[0].args[0].AsText(), "7");
            EXPECT_TRUE(m.IsValid()) << "the database route leaves the mover's state alone";
            EXPECT_EQ(m.m_iPendingReason, 0);
        } else {
            EXPECT_TRUE(causes[0].args.empty());
            EXPECT_FALSE(m.IsValid()) << "the cache-database route fails the mover";
            EXPECT_EQ(static_cast<unsigned>(m.m_iPendingReason), kDb + c.n);
        }
    }
}

TEST_F(ReadlessSettingsTest, TheDatabaseRouteLogsTheCopyAndEngine) {
    // One mover serves both routes, and the order matters: 53090 leaves the mover valid, while
    // 53215 fails it.
    ReadlessMover m;
    ASSERT_TRUE(m.CreateJobClient());
    m.SetPendingReasonReadless(53090);
    EXPECT_TRUE(Logged("SetReadlessPendingReason1: Set Pending cause error - 53090 ")) << Log();
    // 53090 maps to 211, and 1375731712 + 211 = 1375731923. The number in brackets is the mover's
    // copy, 11. On the cache-database route below, 53215 maps to 161, which gives 1375731873, and
    // the brackets hold 0.
    EXPECT_TRUE(Logged("SetReadlessPendingReason: Set Pending cause SIDBDB error - 1375731923 (11)")) << Log();
    m.SetPendingReasonReadless(53215);
    EXPECT_TRUE(Logged("SetReadlessPendingReason: Set Pending cause Cache-DB error - 1375731873 (0)")) << Log();
    auto const inits = Recorder::Calls(zqcontrol::server::kOpZQJobClientInit);
    ASSERT_FALSE(inits.empty());
}

TEST_F(ReadlessSettingsTest, AQuittingMoverRaisesNoReadlessPendingReason) {
    ReadlessMover m;
    ASSERT_TRUE(m.CreateJobClient());
    m.SetQuitFlag();
    m.SetPendingReasonReadless(53090);
    m.SetPendingReasonReadless(60000);
    // The overload that takes a finished message id is called directly, because the quit check in
    // the one-argument form stops the first two calls before they get that far. Each form has its
    // own check and its own log text.
    m.SetPendingReasonReadless(kDb + 211, true, 11);
    EXPECT_TRUE(Causes().empty());
    EXPECT_EQ(m.m_iPendingReason, 0);
    EXPECT_TRUE(Logged("SetReadlessPendingReason1: Quiting Data-Mover, Pending cause (error - 53090) is not being set "))
        << Log();
    EXPECT_TRUE(Logged("SetReadlessPendingReason: Quiting Data-Mover, Pending cause (error - 1375731923) is not being "
                       "set "))
        << Log();
}

TEST_F(ReadlessSettingsTest, NoCentralServerOrJobClientRaisesNothing) {
    {
        ReadlessMover m;
        ASSERT_TRUE(m.CreateJobClient());
        // The fault is set after CreateJobClient, so it hits the initialisation of the separate
        // client that the database route sets up for itself.
        Faults::FailNth(zqcontrol::server::kOpZQJobClientInit, 1, 0, -1);
        m.SetPendingReasonReadless(53090);
        EXPECT_TRUE(Causes().empty());
        EXPECT_TRUE(Logged("SetReadlessPendingReason Init JobClient failed[AH - ahserver.lab][platformType - 2]"
                           "[Job-Id - 1001] [Msg-ID - 1375731923]"))
            << Log();
    }
    {
        ReadlessMover m;
        ASSERT_TRUE(m.CreateJobClient());
        // Changed only once the mover's own client exists, so that CreateJobClient above still
        // runs with the host name the fixture provides.
        SetText(ZqRegNames::kArdhiverHostName, "");
        m.SetPendingReasonReadless(53090);
        EXPECT_TRUE(Causes().empty());
        EXPECT_TRUE(Logged("SetReadlessPendingReason Set job pending-reason failed [platform tyoe: 2]"
                           "[Msg-ID - 1375731923]"))
            << Log();
    }
}

TEST_F(ReadlessSettingsTest, AFailedPendingCauseIsLogged) {
    ReadlessMover m;
    ASSERT_TRUE(m.CreateJobClient());
    Faults::FailNth(zqcontrol::server::kOpZQJobClientSetPendingCause, 1, 0, -1);
    m.SetPendingReasonReadless(53090);
    EXPECT_TRUE(Logged("SetReadlessPendingReason Setting Job-Pending-Cause failed[AH - ahserver.lab][platformType - 2]"
                       "[Job-Id - 1001] [Msg-ID - 1375731923]"))
        << Log();
    // Failing to deliver the reason is logged but does not fail the mover, which stays as valid as
    // after a delivered database reason.
    EXPECT_TRUE(m.IsValid());
}

}  // namespace
