// DmJobHelper: pending reasons, job types, aux-copy reader reports and job states the data mover sends to jobs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/DmEventIds.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQBkpJobClient.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQJobQuery.h"
#include "tests/DataMover2/DmTestMover.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// The job manager's table and the recorded client calls are reached through static functions and
// outlive a single mover. Tests with several cases therefore clear them before each case, or the
// counts would add up.
class DmJobReportingTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ZQJobQuery::ClearJobs();
        // Puts a central server in place for every test here; the tests about its absence replace
        // it.
        SetCentralServer();
    }

    // Picks the pending causes out of the recorded calls and keeps their order. Other operations,
    // such as the init made when a client is created, are left out, so a test can count the causes
    // alone.
    static std::vector<ZQJobClientCall> Causes() {
        std::vector<ZQJobClientCall> out;
        for (auto const& c : ZQJobClient::Calls())
            if (c.op == "setPendingCause") out.push_back(c);
        return out;
    }
};

struct ArgSpec {
    int kind;
    std::string text;  // as EvArgument::AsText gives it back
};

// Builds the argument list in the order given. Whatever is neither text nor a 32-bit number is
// treated as a 64-bit one, so a new kind of argument needs its own branch.
ArgumentInfo MakeArgs(std::vector<ArgSpec> const& specs) {
    ArgumentInfo info;
    for (auto const& a : specs) {
        if (a.kind == EV_ARG_TEXT) {
            info << a.text.c_str();
        } else if (a.kind == EV_ARG_INT32_LE) {
            // A negative number wraps in the unsigned variable, -7 becoming 0xFFFFFFF9, and AsText
            // is expected to read it back with its sign.
            uint32_t v = littleEndianInt(std::stoi(a.text));
            info.AddArgument(a.kind, &v, sizeof v);
        } else {
            // Eight bytes are needed for values such as 5000000000, which is beyond the 32-bit
            // limit of 4294967295.
            uint64_t v = littleEndianLongLong(std::stoll(a.text));
            info.AddArgument(a.kind, &v, sizeof v);
        }
    }
    return info;
}

// The receiving jobs are chosen in three steps: a job id that is not 0 wins, otherwise the jobs of
// the chunk are used, and if there are none the mover's own job 1001. With id 42 and a chunk of
// job 5, the cause goes to 42 alone.
TEST_F(DmJobReportingTest, PendingReasonsReachTheJobsWithTheirArguments) {
    struct Case {
        char const* name;
        int reason;
        EvMessageType type;
        long long jobId;
        std::vector<ArgSpec> args;
        std::vector<int64_t> chunkJobs;
        std::vector<int64_t> expectJobs;
        bool expectValid;
        int expectStored;  // stored pending reason after the call (starts at 0x28000020)
    } const cases[] = {
        {"own job when chunk has none", DmEvent::kNoMediaObject, EV_MSG_TYPE_300, 0, {}, {}, {1001}, false,
         DmEvent::kNoMediaObject},
        {"chunk jobs for job id 0", DmEvent::kSeekFailed, EV_MSG_TYPE_200, 0, {}, {5, 12}, {5, 12}, false,
         DmEvent::kSeekFailed},
        {"given job", DmEvent::kHwEncryptionEnable, EV_MSG_TYPE_100, 42,
         {{EV_ARG_TEXT, "drive 1"}, {EV_ARG_INT32_LE, "-7"}, {EV_ARG_INT64_LE, "5000000000"}}, {5}, {42}, false,
         DmEvent::kHwEncryptionEnable},
        {"index-restore notice leaves the mover valid", DmEvent::kIndexRestoreNotice, EV_MSG_TYPE_300, 0,
         {{EV_ARG_TEXT, "idx"}}, {}, {1001}, true, DmEvent::kBadTagDataOnRead},
        {"reason 0 fails the mover and keeps the stored reason", 0, EV_MSG_TYPE_500, 9, {}, {}, {9}, false,
         DmEvent::kBadTagDataOnRead},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ZQJobClient::ClearCalls();
        // Each case takes a new mover because a pending reason can leave the mover invalid, which
        // would hide what the next case does.
        DmTestMover m;
        ASSERT_TRUE(m.CreateJobClient());
        m.m_iPendingReason = DmEvent::kBadTagDataOnRead;
        for (int64_t j : c.chunkJobs) m.m_chunkInfo.AddJobIdToList(j);
        ArgumentInfo args = MakeArgs(c.args);
        m.SetJobPendingReason(c.reason, c.type, c.jobId, c.args.empty() ? nullptr : &args);

        EXPECT_EQ(m.IsValid(), c.expectValid);
        EXPECT_EQ(m.m_iPendingReason, c.expectStored);
        auto causes = Causes();
        ASSERT_EQ(causes.size(), 1u);
        // The job receives the reason as passed, even where the stored one keeps its old value, as
        // with the index-restore notice and reason 0.
        EXPECT_EQ(causes[0].cause, c.reason);
        EXPECT_EQ(causes[0].messageType, c.type);
        EXPECT_EQ(causes[0].jobs, c.expectJobs);
        // Ends the test on a wrong number, since the loop below indexes both lists by the same
        // counter.
        ASSERT_EQ(causes[0].args.size(), c.args.size());
        for (size_t i = 0; i < c.args.size(); ++i) {
            EXPECT_EQ(causes[0].args[i].kind, c.args[i].kind);
            EXPECT_EQ(causes[0].args[i].AsText(), c.args[i].text);
        }
    }
}

// No client was created, so nothing can be sent, but the mover's own state must still record the
// failure.
TEST_F(DmJobReportingTest, WithoutJobClientTheMoverStillFails) {
    DmTestMover m;
    m.SetJobPendingReason(DmEvent::kNoMemory, EV_MSG_TYPE_200, 0, nullptr);
    EXPECT_FALSE(m.IsValid());
    EXPECT_EQ(m.m_iPendingReason, DmEvent::kNoMemory);
    EXPECT_TRUE(ZQJobClient::Calls().empty());
}

// The stream is released after the cause has been tried and regardless of its result. Were the
// release tied to success, a failed report would leave the reservation's stream open.
TEST_F(DmJobReportingTest, InlineAuxCopyWriterReleasesItsStreamEvenWhenTheCauseFails) {
    DmTestMover m;
    ASSERT_TRUE(m.CreateJobClient());
    m.m_bInlineAuxCopyWriter = true;
    m.m_jobContext.reservationId = 77;
    zqcontrol::Faults::FailNth("ZQJobClient::setPendingCause", 1, 0, -1);
    m.SetJobPendingReason(DmEvent::kNoMediaObject, EV_MSG_TYPE_300, 0, nullptr);
    auto calls = ZQJobClient::Calls();
    ASSERT_EQ(calls.size(), 2u);  // init, streamComplete (the failed cause is not kept)
    EXPECT_EQ(calls[1].op, "streamComplete");
    EXPECT_EQ(calls[1].reservationId, 77);
    EXPECT_EQ(calls[1].status, 2);
    EXPECT_EQ(calls[1].jobId, 1001);
}

// The type is cached for the mover, not for the job: once job 3 has given 13, asking for job 4
// also gives 13 with one query in total. An answer of 1 is not kept, so the next call asks again.
// A laptop client answers from its mode alone, 4 for a writer and 5 for a reader, without a query.
TEST_F(DmJobReportingTest, JobTypeIsAskedUntilConclusiveAndThenCached) {
    struct Case {
        char const* name;
        bool laptop;
        int mode;
        bool server;
        std::vector<std::pair<int64_t, int>> known;  // job manager's table
        std::vector<int64_t> ask;                    // job ids asked in turn
        std::vector<int> expect;
        size_t expectQueries;
    } const cases[] = {
        {"laptop writer", true, 1, true, {}, {3, 4}, {4, 4}, 0},
        {"laptop reader", true, 2, true, {}, {3}, {5}, 0},
        {"first answer stays", false, 1, true, {{3, 13}, {4, 104}}, {3, 4}, {13, 13}, 1},
        {"an answer of 1 is asked again", false, 1, true, {{3, 1}}, {3, 3}, {1, 1}, 2},
        {"unknown job is asked again", false, 2, true, {{4, 14}}, {3, 4}, {1, 14}, 2},
        {"no central server", false, 1, false, {{3, 13}}, {3}, {1}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Recorder::Clear();
        ZQJobQuery::ClearJobs();
        for (auto [job, type] : c.known) ZQJobQuery::SetOpTypeForJob(job, type);
        SetCentralServer(c.server ? "cs" : "");
        // A new mover starts without a cached type; a shared one would answer later cases from the
        // first conclusive reply.
        DmTestMover m;
        m.m_bCloudLaptopClient = c.laptop;
        m.m_iMode = c.mode;
        for (size_t i = 0; i < c.ask.size(); ++i) EXPECT_EQ(m.GetJobType(c.ask[i]), c.expect[i]) << i;
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQJobQueryGetOpTypeForJob), c.expectQueries);
    }
}

// Types without a name of their own, such as 6 or 105, share one fallback text.
TEST_F(DmJobReportingTest, JobTypeNames) {
    struct Case {
        int type;
        char const* name;
    } const cases[] = {{4, "Backup"},          {5, "Restore"},        {11, "Backup"},    {12, "Index restore"},
                       {13, "Auxiliary copy"}, {14, "Synthetic full"}, {18, "Backup"},    {104, "Kite copy"},
                       {6, "Tesmar"},          {10, "Tesmar"},         {15, "Tesmar"},    {17, "Tesmar"},
                       {105, "Tesmar"}};
    for (auto const& c : cases) {
        // Each type gets its own job id, for example job 63 for type 13, so that no entry
        // overwrites another.
        ZQJobQuery::SetOpTypeForJob(50 + c.type, c.type);
        DmTestMover m;
        EXPECT_EQ(m.getJobTypeName(50 + c.type), c.name) << c.type;
    }
}

TEST_F(DmJobReportingTest, IdenticalAuxCopyReaderReportGoesOutOncePerThirtySeconds) {
    zqcontrol::Clock::SetManual();
    DmTestMover m;
    std::string const text = "10010 mh   drive 012345";
    std::string const other = text + "x";
    struct Step {
        uint64_t advanceMs;
        std::string const* text;
        // Seen from the start, the steps fall at 0, 29000, 29000, 30000, 59999 and 60000 ms. The
        // last two fix the limit: 29999 ms after the text last went out it is held back, at
        // exactly 30000 ms it is sent. The report held back at 59999 did not restart the wait.
        bool expect;
    } const steps[] = {
        {0, &text, true}, {29000, &text, false}, {0, &other, true}, {1000, &text, true},
        {29999, &text, false}, {1, &text, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        zqcontrol::Clock::Advance(steps[i].advanceMs);
        EXPECT_EQ(m.ShouldSendAuxCopyReaderJPR(1001, steps[i].text->c_str()), steps[i].expect) << i;
    }
}

TEST_F(DmJobReportingTest, AuxCopyReaderReportIsGatheredThenSentOrCleared) {
    zqcontrol::Clock::SetManual();
    zqcontrol::Clock::Advance(3600000);  // away from reports of other tests
    DmTestMover m(777);
    ASSERT_TRUE(m.CreateJobClient());
    // Together with read mode this makes the mover an aux-copy reader, whose reports are first
    // gathered and then either sent or dropped.
    m.m_userApplicationType = DM_USER_APPLN_AUX_COPY;
    m.m_iMode = 2;
    m.m_iMediaType = 10001;
    m.m_mountPath = "/mnt/mp1";
    m.m_cargohostHostName = "mhost";
    m.m_iErrorCode = 30017;  // its event is 0x28000020
    // Clears the recorded calls first, so the returned list belongs to this one report.
    auto report = [&] {
        ZQJobClient::ClearCalls();
        m.SetJobPendingReason(DmEvent::kAuxCopyReadError, EV_MSG_TYPE_300, 0, nullptr);
        return Causes();
    };

    auto first = report();
    EXPECT_FALSE(m.IsValid());
    EXPECT_EQ(m.m_iPendingReason, DmEvent::kBadTagDataOnRead);
    ASSERT_EQ(first.size(), 1u);
    // The cause that goes out, and the one that is stored, is the event of the mover's error code
    // and not the kAuxCopyReadError passed in.
    EXPECT_EQ(first[0].cause, DmEvent::kBadTagDataOnRead);
    EXPECT_EQ(first[0].jobId, 777);
    // Kinds and order both count. The host name and mount path come from the fields set above,
    // values without a source here appear as 0, a blank or an empty text, and the last two numbers
    // both carry the event sent.
    std::vector<std::pair<int, std::string>> const expectArgs = {
        {EV_ARG_INT64_LE, "0"},      {EV_ARG_TEXT, " "},        {EV_ARG_TEXT, ""},
        {EV_ARG_TEXT, ""},           {EV_ARG_TEXT, "mhost"},    {EV_ARG_TEXT, "/mnt/mp1"},
        {EV_ARG_INT32_LE, "0"},      {EV_ARG_TEXT, " "},
        {EV_ARG_INT32_LE, std::to_string(DmEvent::kBadTagDataOnRead)},
        {EV_ARG_INT32_LE, std::to_string(DmEvent::kBadTagDataOnRead)},
    };
    ASSERT_EQ(first[0].args.size(), expectArgs.size());
    for (size_t i = 0; i < expectArgs.size(); ++i) {
        EXPECT_EQ(first[0].args[i].kind, expectArgs[i].first) << i;
        EXPECT_EQ(first[0].args[i].AsText(), expectArgs[i].second) << i;
    }

    // The same report within 30 seconds is held back and leaves nothing on the client.
    zqcontrol::Clock::Advance(10000);
    EXPECT_TRUE(report().empty());
    EXPECT_TRUE(m.m_pJobClient->Arguments().empty());

    // This brings the time to 10000 + 20000 = 30000 ms after the report that was sent. The attempt
    // in between was held back and does not count as a sending.
    zqcontrol::Clock::Advance(20000);
    EXPECT_EQ(report().size(), 1u);
}

TEST_F(DmJobReportingTest, JobStatesGoToTheChunkJobsOrTheMoversOwn) {
    DmTestMover m;
    m.SetJobCurrentStateWaiting();  // no client: logged only
    EXPECT_TRUE(ZQJobClient::Calls().empty());
    ASSERT_TRUE(m.CreateJobClient());
    m.SetJobCurrentStateWaiting();
    m.m_chunkInfo.AddJobIdToList(8);
    m.SetJobCurrentStateRunning();
    auto calls = ZQJobClient::Calls();
    // The first call is the init from CreateJobClient, so the two states stand at positions 1 and
    // 2. The job added between them moves the second state from the mover's own job 1001 to job 8.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].status, 3);
    EXPECT_EQ(calls[1].jobs, std::vector<int64_t>{1001});
    EXPECT_EQ(calls[2].status, 1);
    EXPECT_EQ(calls[2].jobs, std::vector<int64_t>{8});
    // Reporting a state leaves the mover valid, unlike reporting a pending reason.
    EXPECT_TRUE(m.IsValid());
}

TEST_F(DmJobReportingTest, JobClientsNeedTheCentralServer) {
    SetCentralServer("");
    DmTestMover m;
    EXPECT_FALSE(m.CreateJobClient());
    EXPECT_EQ(m.m_pJobClient, nullptr);
    EXPECT_FALSE(m.CreateBkpJobClient());

    SetCentralServer("cs");
    // The first init that reaches the server fails. The same mover may then try again, and the
    // second attempt succeeds.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQBkpJobClientInit, 1, 0, -1);
    EXPECT_FALSE(m.CreateBkpJobClient());
    m.m_jobContext.reservationId = 55;
    EXPECT_TRUE(m.CreateBkpJobClient());
    auto inits = zqcontrol::Recorder::Calls(zqcontrol::server::kOpZQBkpJobClientInit);
    // Two inits for three attempts: the one made without a central server gave up before calling
    // init. The second carries reservation 55, set just before it.
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[1].detail, "cs 1001 55 2 1 ");
}

}  // namespace
