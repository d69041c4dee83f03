// The signature-query object of the dedup database client: batched queries answered in order with their status, ready versus outstanding answers, pending references and their pre-commit, knobs and faults, and the records it builds.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/AsyncMsg.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "platform/sidb/SignatureQuery.h"
#include "tests/support/SidbBlock.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace ctl = zqcontrol::sidb;
using Answers = std::vector<SIDBQueryAndInsertSignaturesResponseParam>;

// The tests send signature queries through a CSignatureQuery and check both the answers and the
// rows the engine then holds. Stored puts a block in the engine through the fixture's writer, and
// Ready returns an initialized query object. From there a test sends with QuerySignaturesAsync,
// collects with the ready or the pending call, and may make the references durable with PreCommit.
// Refs, SecondaryCount and PendingCount show the engine's side. Knobs and faults are set outside
// the objects, so a test sets them just before the call they should affect and removes them
// afterwards.
constexpr uint32_t kQueryEngine = 3;
constexpr uint64_t kJob = 70;
// The high 32 bits hold 7 and the low 32 bits hold 96, which makes 30064771168. The sealed case
// later commits with 9 in the high half, so the two locations can't be mistaken for each other.
constexpr uint64_t kLocation = (uint64_t{7} << 32) | 96;

// Equal sig numbers stand for the same block throughout, different ones for different blocks.
CPrimaryRecord QueriedBlock(int sig, uint64_t size = 1000, uint32_t tags = 2) { return zqtest::SidbBlock(sig, size, tags); }

// Copies only what describes the block: flags, signature, tag header count and size. The id, chunk
// id and location stay at their defaults, so when an answer carries them they come from the store
// and not from the request.
SIDBQueryAndInsertSignaturesRequestParam Query(uint32_t id, CPrimaryRecord const& block) {
    SIDBQueryAndInsertSignaturesRequestParam r;
    r.uQueryId = id;
    r.Primary.flags = block.flags;
    std::memcpy(r.Primary.signature, block.signature, sizeof block.signature);
    // Sent in the primary, but a known block's answer is expected to carry this 12 in its
    // secondary.
    r.Primary.archiveFileId = 12;
    r.Primary.tagHeaderCount = block.tagHeaderCount;
    r.Primary.size = block.size;
    r.bSignatureQuery = 1;
    return r;
}

// Lets unique_ptr give the object back through Release instead of delete. The end of a QueryPtr's
// scope therefore matters to a test: it is what takes a job's client away.
struct Releaser {
    void operator()(CSignatureQuery* q) const {
        if (q) q->Release();
    }
};
using QueryPtr = std::unique_ptr<CSignatureQuery, Releaser>;

// Takes a fresh snapshot of the reference counts by primary id on each call. Looking up an id that
// has no row yields 0, so a check for 1 also proves that the row exists.
std::map<uint64_t, uint64_t> Refs() {
    std::vector<ctl::PrimaryRow> rows;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return one.
    EXPECT_EQ(ctl::ReadPrimaries(kQueryEngine, rows), 0);
    std::map<uint64_t, uint64_t> refs;
    for (auto const& r : rows) refs[r.record.id] = r.refs;
    return refs;
}

// Counts the secondary rows of the whole engine, not those of one block, so a test that wants
// exact numbers has to know everything it stored.
size_t SecondaryCount() {
    std::vector<CSecondaryRecord> rows;
    EXPECT_EQ(ctl::ReadSecondaries(kQueryEngine, rows), 0);
    return rows.size();
}

class SignatureQueryTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        zqcontrol::Clock::SetScaled(1000);
        sidbengine::EngineConfig c;
        c.engineId = kQueryEngine;
        // The writer finds the engine by this copy id, while the query objects name it by its
        // engine id in uStoreId.
        c.copyIds = {11};
        ASSERT_EQ(sidbengine::DefineEngine(c), 0);
        writer = std::make_unique<CSIDBClientApi>();
        // The job id is set before connecting. Params uses the same kJob by default, so that the
        // writer and a query object belong to one job and PreCommit can go through the writer's
        // connection.
        writer->SetJobId(kJob);
        ASSERT_EQ(writer->ConnectByCopyId(11), 0);
    }

    // Stores the block through the writer's client: new, then committed at kLocation.
    CPrimaryRecord Stored(CPrimaryRecord const& block) {
        // The message gets pointers to p and s, so both must outlive Receive, and p.id is read
        // only after it has returned.
        CPrimaryRecord p = block;
        CSecondaryRecord s;
        CQueryAndInsertAsyncMsg msg;
        msg.pPrimary = &p;
        msg.pSecondary = &s;
        EXPECT_EQ(msg.Submit(writer.get()), 0);
        EXPECT_EQ(msg.Receive(writer.get(), 3600), 0);
        // The block has to be new to the engine: storing the same sig twice in one test fails
        // here.
        EXPECT_TRUE(msg.bInsertedNew);
        std::vector<SIDBCommitPrimaryData> const list{{p.id, kLocation}};
        EXPECT_EQ(writer->CommitPrimaryRecords(&list, true), 0);
        // The commit was given just the id and the location, not p, so the location is set by hand
        // to make the returned record match the stored one.
        p.objMetaOffset = kLocation;
        return p;
    }

    // The defaults fit the fixture's engine and the writer's job. Another store gives a connection
    // that must fail, another job gives references that the writer has no part in.
    static _stSQueryInitParameters Params(uint32_t store = kQueryEngine, uint64_t job = kJob) {
        _stSQueryInitParameters p;
        p.pszClientName = "mh1";
        p.uStoreId = store;
        p.ullJobId = job;
        p.uTimeoutSec = 1800;
        return p;
    }

    // Initialize has to succeed before the object can send or collect, so the tests that aren't
    // about Initialize itself start here.
    QueryPtr Ready(uint64_t job = kJob) {
        QueryPtr q(CSIDBClientApi::GetSignatureQuery());
        EXPECT_NE(q, nullptr);
        EXPECT_EQ(q->Initialize(Params(kQueryEngine, job)), 0);
        return q;
    }

    // A fixture member outlives the locals of the test body, so the query objects are released
    // while the writer still exists.
    std::unique_ptr<CSIDBClientApi> writer;
};

TEST_F(SignatureQueryTest, ABatchIsAnsweredInSendingOrderWithStatusAndRecords) {
    CPrimaryRecord const a = Stored(QueriedBlock(1));
    CPrimaryRecord const b = QueriedBlock(2);
    QueryPtr q = Ready();
    // The known block is asked for on both sides of an unknown one. The ids 5, 6 and 7 then prove
    // the order, and the repeat shows whether each query gets a reference of its own.
    std::vector<SIDBQueryAndInsertSignaturesRequestParam> batch{Query(5, a), Query(6, b), Query(7, a)};
    ASSERT_EQ(q->QuerySignaturesAsync(batch.data(), static_cast<int>(batch.size())), 0);
    EXPECT_EQ(q->OutstandingCount(), 3u);
    Answers got;
    ASSERT_EQ(q->GetPendingQuerySignaturesResponse(got), 0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(q->OutstandingCount(), 0u);

    // The id is compared with uFlags, where the answer carries the query id back. Only the unknown
    // block has bInserted 1, while the status is 0 for all three, so bInserted is what tells them
    // apart.
    struct Want {
        uint32_t id;
        uint8_t inserted;
        uint8_t status;
        bool known;
    } const want[] = {{5, 0, 0, true}, {6, 1, 0, false}, {7, 0, 0, true}};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].uFlags, want[i].id);
        EXPECT_EQ(got[i].bInserted, want[i].inserted);
        EXPECT_EQ(got[i].uStatus, want[i].status);
        if (want[i].known) {
            EXPECT_EQ(got[i].Primary.id, a.id);
            EXPECT_EQ(got[i].Primary.objMetaOffset, kLocation);
            // Query never copies the chunk id, so 500 can only come from the stored record.
            EXPECT_EQ(got[i].Primary.chunkId, 500u);
            EXPECT_EQ(got[i].Secondary.primaryId, a.id);
            EXPECT_EQ(got[i].Secondary.objMetaOffset, kLocation);
            EXPECT_EQ(got[i].Secondary.archiveFileId, 12u);
            EXPECT_NE(got[i].Secondary.id, 0u);
        } else {
            // A block the store doesn't know gets no id yet, and its signature is returned as it
            // was sent.
            EXPECT_EQ(got[i].Primary.id, 0u);
            EXPECT_EQ(0, std::memcmp(got[i].Primary.signature, b.signature, sizeof b.signature));
        }
    }
    // Two queries for one block give two secondaries, each of which will count as one reference.
    EXPECT_NE(got[0].Secondary.id, got[2].Secondary.id);
    // The references stay pending until the job's pre-commit: nothing is counted yet.
    EXPECT_EQ(Refs()[a.id], 1u);
    // Queries 5 and 7 left one pending reference each; query 6, for the unknown block, left none.
    EXPECT_EQ(ctl::PendingCount(kQueryEngine), 2u);

    // In a sealed store the known block comes back under a new pending id, at the stored
    // location, for the writer to copy and commit as its own.
    zqcontrol::Knobs::Set(ctl::kKnobSidbSigQuerySealed, 1);
    SIDBQueryAndInsertSignaturesRequestParam const sealed = Query(8, a);
    ASSERT_EQ(q->QuerySignaturesAsync(&sealed, 1), 0);
    got.clear();
    ASSERT_EQ(q->GetPendingQuerySignaturesResponse(got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bInserted, 0);
    // Status 3 is what sets this answer apart from an ordinary known block, which also has
    // bInserted 0 but status 0.
    EXPECT_EQ(got[0].uStatus, 3);
    EXPECT_NE(got[0].Primary.id, a.id);
    EXPECT_EQ(got[0].Primary.objMetaOffset, kLocation);
    EXPECT_EQ(got[0].Secondary.primaryId, got[0].Primary.id);
    SIDBCommitAndUpdateRecordsRequestParam commit;
    commit.bUpdate = 1;
    // The commit reuses the ids from the answer and replaces only the location, so the new primary
    // and its secondary still point to each other.
    commit.Primary = got[0].Primary;
    commit.Primary.objMetaOffset = (uint64_t{9} << 32) | 96;
    commit.Secondary = got[0].Secondary;
    ASSERT_EQ(writer->CommitAndUpdateRecords(&commit, 1), 0);
    // The new primary starts with a single reference, the one from the secondary committed with
    // it.
    EXPECT_EQ(Refs()[got[0].Primary.id], 1u);
}

TEST_F(SignatureQueryTest, PreCommitMakesTheJobsReferencesDurableAndAFailedJobLeavesNone) {
    CPrimaryRecord const a = Stored(QueriedBlock(1));
    {
        // A job that never commits: its pending references go with its last client.
        QueryPtr q = Ready(71);
        SIDBQueryAndInsertSignaturesRequestParam const r = Query(0, a);
        ASSERT_EQ(q->QuerySignaturesAsync(&r, 1), 0);
        Answers got;
        ASSERT_EQ(q->GetPendingQuerySignaturesResponse(got), 0);
        EXPECT_EQ(ctl::PendingCount(kQueryEngine), 1u);
    }
    // The closing brace released the only client of job 71. The job has to differ from kJob,
    // because the writer is still connected under that one.
    EXPECT_EQ(ctl::PendingCount(kQueryEngine), 0u);
    // The one reference and the one secondary left are those that Stored itself committed.
    EXPECT_EQ(Refs()[a.id], 1u);
    EXPECT_EQ(SecondaryCount(), 1u);

    QueryPtr q = Ready();
    std::vector<SIDBQueryAndInsertSignaturesRequestParam> batch{Query(0, a), Query(1, a)};
    ASSERT_EQ(q->QuerySignaturesAsync(batch.data(), 2), 0);
    Answers got;
    ASSERT_EQ(q->GetPendingQuerySignaturesResponse(got), 0);
    // A failed pre-commit changes nothing; the next one, through the writer's own
    // connection of the same job, makes both references durable.
    zqcontrol::Faults::FailNth(ctl::kOpSQueryPreCommit, 1, FXErrorUtil::kFamilyMM, 53001);
    EXPECT_EQ(q->PreCommit(writer.get()), 53001);
    EXPECT_EQ(Refs()[a.id], 1u);
    // The fault hits the second engine step, when the pre-commit has already got past one. The
    // unchanged count shows that no part of a half-done pre-commit is kept.
    zqcontrol::Faults::FailNth(ctl::kOpSidbEngineStep, 2, FXErrorUtil::kFamilyMM, 53097);
    EXPECT_EQ(q->PreCommit(writer.get()), 53097);
    EXPECT_EQ(Refs()[a.id], 1u);
    // The same two pending references survive both failures and are committed now: 1 from Stored
    // plus 2 makes 3 references, and likewise 3 secondaries.
    EXPECT_EQ(q->PreCommit(writer.get()), 0);
    EXPECT_EQ(Refs()[a.id], 3u);
    EXPECT_EQ(SecondaryCount(), 3u);
    EXPECT_EQ(ctl::PendingCount(kQueryEngine), 0u);
    // Nothing pending: nothing more.
    EXPECT_EQ(q->PreCommit(), 0);
    // The empty pre-commit succeeded without counting the earlier references a second time.
    EXPECT_EQ(Refs()[a.id], 3u);
}

TEST_F(SignatureQueryTest, ReadyAnswersStopAtTheFirstThatIsNotIn) {
    CPrimaryRecord const a = Stored(QueriedBlock(1));
    QueryPtr q = Ready();
    // Set before the send, so that neither answer can come in before the ready collection looks.
    zqcontrol::Knobs::Set(ctl::kKnobSidbHoldAnswers, 1);
    std::vector<SIDBQueryAndInsertSignaturesRequestParam> batch{Query(0, a), Query(1, QueriedBlock(2))};
    ASSERT_EQ(q->QuerySignaturesAsync(batch.data(), 2), 0);
    Answers got;
    // Having nothing ready is no error: the call returns 0, adds nothing and leaves both queries
    // outstanding.
    ASSERT_EQ(q->GetQuerySignaturesResponse(got), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(q->OutstandingCount(), 2u);
    zqcontrol::Knobs::Erase(ctl::kKnobSidbHoldAnswers);
    // With the hold gone, the pending form waits until both answers are in.
    ASSERT_EQ(q->GetPendingQuerySignaturesResponse(got), 0);
    ASSERT_EQ(got.size(), 2u);

    // The first answer is in, the second an hour away: a ready collection takes one.
    SIDBQueryAndInsertSignaturesRequestParam const first = Query(2, a);
    ASSERT_EQ(q->QuerySignaturesAsync(&first, 1), 0);
    // The delay is set between the two sends so that only the second answer is late: 3600000 ms is
    // one hour.
    zqcontrol::Knobs::Set(ctl::kKnobSidbAnswerDelayMs, 3600000);
    SIDBQueryAndInsertSignaturesRequestParam const second = Query(3, a);
    ASSERT_EQ(q->QuerySignaturesAsync(&second, 1), 0);
    got.clear();
    // The ready form doesn't wait for an answer, so the test polls until the first one is in. One
    // answer is enough to end the loop.
    while (got.empty()) {
        ASSERT_EQ(q->GetQuerySignaturesResponse(got), 0);
        if (got.empty()) ZqTime::SleepMs(10);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].uFlags, 2u);
    // The late answer is still owed, and the object is released with it outstanding.
    EXPECT_EQ(q->OutstandingCount(), 1u);
    zqcontrol::Knobs::Erase(ctl::kKnobSidbAnswerDelayMs);
}

TEST_F(SignatureQueryTest, QuitEndsAWaitForHeldAnswers) {
    QueryPtr q = Ready();
    zqcontrol::Knobs::Set(ctl::kKnobSidbHoldAnswers, 1);
    SIDBQueryAndInsertSignaturesRequestParam const r = Query(0, QueriedBlock(1));
    ASSERT_EQ(q->QuerySignaturesAsync(&r, 1), 0);
    // Written by the waiter and read only after join, which orders the two accesses. The starting
    // 0 differs from the expected code, so a missing result can't pass.
    int rc = 0;
    std::thread waiter([&] {
        Answers got;
        rc = q->GetPendingQuerySignaturesResponse(got);
    });
    // The waiter may not have reached its wait yet. The test expects the same result in either
    // order, so a Quit that comes first must still end a wait that starts later.
    q->Quit();
    waiter.join();
    // An ended wait reports the timeout code and takes nothing, so the query remains outstanding.
    EXPECT_EQ(rc, SIDB_ERR_TIMEOUT);
    EXPECT_EQ(q->OutstandingCount(), 1u);
    zqcontrol::Knobs::Erase(ctl::kKnobSidbHoldAnswers);
}

TEST_F(SignatureQueryTest, InitializeAnswersTwelveTheFaultOrTheConnectionsCode) {
    // A row may switch the knob on, inject an error (0 means none) or name another store. Engine
    // 77 is never defined, so that row gets the connection's own error.
    struct Case {
        char const* name;
        bool off;
        int64_t fault;
        uint32_t store;
        int rc;
    } const cases[] = {
        {"ready", false, 0, kQueryEngine, 0},
        {"new readless off", true, 0, kQueryEngine, SQUERY_NEW_READLESS_OFF},
        {"fault", false, 53090, kQueryEngine, 53090},
        {"no such store", false, 0, 77, SIDB_ERR_NO_ENGINE},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.off) zqcontrol::Knobs::Set(ctl::kKnobSQueryNewReadlessOff, 1);
        if (c.fault) zqcontrol::Faults::FailNth(ctl::kOpSQueryInitialize, 1, FXErrorUtil::kFamilyMM, c.fault);
        QueryPtr q(CSIDBClientApi::GetSignatureQuery());
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->Initialize(Params(c.store)), c.rc);
        EXPECT_EQ(q->IsInitialized(), c.rc == 0);
        // Only a ready object sends or collects.
        SIDBQueryAndInsertSignaturesRequestParam const r = Query(0, QueriedBlock(1));
        Answers got;
        // Only success or failure is compared, not which code an unready object returns. In the
        // ready row the query sent here is the one collected on the next line.
        EXPECT_EQ(q->QuerySignaturesAsync(&r, 1) == 0, c.rc == 0);
        EXPECT_EQ(q->GetPendingQuerySignaturesResponse(got) == 0, c.rc == 0);
        // Undone before the next row, since a knob left on would make the later rows return
        // SQUERY_NEW_READLESS_OFF instead of their own codes.
        zqcontrol::Knobs::Erase(ctl::kKnobSQueryNewReadlessOff);
        zqcontrol::Faults::Clear();
    }
    zqcontrol::Faults::FailNth(ctl::kOpSidbGetSignatureQuery, 1, FXErrorUtil::kFamilyMM, 12);
    // The factory has no code to return, so its fault shows as a null pointer. It applies to the
    // first call only, and the next one gives an object again.
    EXPECT_EQ(CSIDBClientApi::GetSignatureQuery(), nullptr);
    QueryPtr q(CSIDBClientApi::GetSignatureQuery());
    EXPECT_NE(q, nullptr);
}

TEST_F(SignatureQueryTest, EachCallFailsOnItsNthUseWithTheCodeAndGoesOnAfterATransientFault) {
    CPrimaryRecord const a = Stored(QueriedBlock(1));
    for (char const* op : {ctl::kOpSQueryQuerySignaturesAsync, ctl::kOpSQueryGetResponses,
                           ctl::kOpSQueryGetPendingResponses}) {
        for (bool every : {false, true}) {
            SCOPED_TRACE(std::string(op) + (every ? " every" : " only"));
            // Created before the fault is set, with a new object for each pass so that no
            // outstanding query carries over.
            QueryPtr q = Ready();
            if (every)
                zqcontrol::Faults::FailEveryFrom({op}, 2, FXErrorUtil::kFamilyMM, 53036);
            else
                zqcontrol::Faults::FailOnlyNth({op}, 2, FXErrorUtil::kFamilyMM, 53036);
            int failures = 0;
            size_t answered = 0;
            for (uint32_t i = 0; i < 3; ++i) {
                SIDBQueryAndInsertSignaturesRequestParam const r = Query(i, a);
                int rc = q->QuerySignaturesAsync(&r, 1);
                Answers got;
                if (rc == 0) rc = q->GetQuerySignaturesResponse(got);
                // Both collections fill the same vector, and the count below needs this call to
                // add to what the ready one already took.
                if (rc == 0) rc = q->GetPendingQuerySignaturesResponse(got);
                if (rc != 0) {
                    EXPECT_EQ(rc, 53036);
                    ++failures;
                }
                // Counted even after a failure, because the ready call may have taken an answer
                // before the pending call failed.
                answered += got.size();
            }
            // Each operation is reached three times. Failing from the second on gives 2 failures,
            // failing only the second gives 1.
            EXPECT_EQ(failures, every ? 2 : 1);
            // A failed send sent nothing; a failed collection took nothing: what is not
            // collected stays outstanding.
            size_t const sent = std::string(op) == ctl::kOpSQueryQuerySignaturesAsync ? 3u - failures : 3u;
            // With every send failing from the second on, 3 - 2 = 1 was sent and it was answered.
            // With every ready collection failing from the second on, 3 were sent, 1 was answered
            // and 2 are outstanding.
            EXPECT_EQ(answered + q->OutstandingCount(), sent);
            // A fault that repeats on every call would otherwise still be active in the passes for
            // the other operations.
            zqcontrol::Faults::Clear();
        }
    }
}

TEST_F(SignatureQueryTest, TheRecordsItBuildsAreByteExact) {
    // Reads four bytes with the most significant first, whatever the host's own order.
    auto be32 = [](unsigned char const* p) {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
    };
    unsigned char rec[240];
    // Filled with a non-zero value so that a byte the builder fails to write shows up instead of
    // passing as zero.
    std::memset(rec, 0xEE, sizeof rec);
    CSignatureQuery::BuildThresholdRecord(4196, rec);
    for (size_t i = 0; i < sizeof rec; ++i) {
        // The only places where the two numbers need non-zero bytes: 0x300 puts 3 in byte 2, and
        // 4196 is 0x1064, which puts 0x10 in byte 218 and 0x64 in byte 219.
        if (i == 2 || i == 3 || i == 218 || i == 219) continue;
        EXPECT_EQ(rec[i], 0) << "byte " << i;
    }
    EXPECT_EQ(be32(rec), 0x300u);
    EXPECT_EQ(be32(rec + 216), 4196u);

    SIDBQueryAndInsertSignaturesResponseParam answer;
    answer.uFlags = 17;  // the query id: not carried into the record
    answer.bInserted = 0;
    answer.Primary = QueriedBlock(1);
    answer.Primary.id = 0x1122334455667788ull;
    answer.Secondary.id = 0x0102030405060708ull;
    answer.Secondary.primaryId = answer.Primary.id;
    // Like the query id, this must not reach the record. The checks below cover all 240 bytes, so
    // a stray 99 would be found.
    answer.ullCommitValue = 99;
    for (uint8_t status : {uint8_t{0}, uint8_t{3}}) {
        SCOPED_TRACE(static_cast<int>(status));
        answer.uStatus = status;
        std::memset(rec, 0xEE, sizeof rec);
        CSignatureQuery::BuildCLDedupRecord(answer, rec);
        // Status 3 changes the leading word as well as byte 5; with status 0 both are 0.
        EXPECT_EQ(be32(rec), status == 3 ? 3u : 0u);
        EXPECT_EQ(rec[4], 0);
        EXPECT_EQ(rec[5], status);
        EXPECT_EQ(rec[6] | rec[7], 0);
        // ConvertByteOrder works in place, so copies are converted. The answer has to stay in host
        // order for the second status.
        CPrimaryRecord p = answer.Primary;
        CSecondaryRecord s = answer.Secondary;
        ConvertByteOrder(&p);
        ConvertByteOrder(&s);
        // The primary takes 152 bytes from 8 and ends where the secondary starts, at 160. Its 48
        // bytes end at 208, and the last 32 bytes are zero.
        EXPECT_EQ(0, std::memcmp(rec + 8, &p, sizeof p));
        EXPECT_EQ(0, std::memcmp(rec + 160, &s, sizeof s));
        for (size_t i = 208; i < sizeof rec; ++i) EXPECT_EQ(rec[i], 0) << "byte " << i;
    }
}

}  // namespace
