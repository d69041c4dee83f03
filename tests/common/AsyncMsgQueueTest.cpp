// AsyncMsgQueue: answers collected in submission order, a full ring, time-outs, failed submits and discarding.
#include <gtest/gtest.h>

#include <string>

#include "common/AsyncMsgQueue.h"
#include "platform/base/YjError.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"
#include "platform/sidb/SIDBClientApi.h"
#include "tests/support/ZqTestEnv.h"

using zqcontrol::Script;

namespace {

// Drives CAsyncMsgQueue as a ring of request slots between a caller and the database. AllocateMsg
// offers the tail slot without claiming it, a successful Submit moves the tail on, and GetResponse
// and DiscardAll take answers from the head, so collection follows submission order. Answers are
// scripted beforehand and used up one per request in the order they were pushed. The tests watch
// the pending count, the total submitted and the slot addresses to see when the ring moves.
bool Logged(std::string const& text) {
    for (auto const& line : EvDebug::RecentLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

// The database answers on its own thread; the platform clock runs 1000 times faster, so
// an hour's wait is 3.6 s and a 600 s answer delay is 0.6 s.
class AsyncMsgQueueTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        zqcontrol::Clock::SetScaled(1000);
        ASSERT_EQ(m_api.ConnectByCopyId(5), 0);
    }

    // Fills and submits the tail slot with a cookie.
    int SubmitOne(CAsyncMsgQueue<CQueryAndInsertAsyncMsg>& q, uint32_t cookie) {
        CQueryAndInsertAsyncMsg* m = q.AllocateMsg();
        if (!m) return -100;
        m->uCookie = cookie;
        // The requests share one record, so its contents have to be checked right after an answer
        // is collected, before the next one overwrites them.
        m->pPrimary = &m_primary;
        return q.Submit(m);
    }

    // Being fixture members, the connection and the record outlive the rings, which are locals of
    // the test bodies.
    CSIDBClientApi m_api;
    CPrimaryRecord m_primary;
};

TEST_F(AsyncMsgQueueTest, AnswersAreCollectedInSubmissionOrder) {
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> q(nullptr);
    ASSERT_EQ(q.Initialize(8), 0);
    q.SetApiPtr(&m_api);
    // Later requests are answered sooner by the clock, yet collected in order.
    Script::Push(zqcontrol::sidb::kOpSidbAnswer, "delay=3000 value=1 id=71");
    Script::Push(zqcontrol::sidb::kOpSidbAnswer, "delay=2000 value=0 id=72");
    Script::Push(zqcontrol::sidb::kOpSidbAnswer, "delay=1000 value=1 id=73");
    for (uint32_t c = 1; c <= 3; ++c) ASSERT_EQ(SubmitOne(q, c), 0);
    EXPECT_EQ(q.GetPendingCount(), 3u);

    bool const inserted[] = {true, false, true};
    for (uint32_t c = 1; c <= 3; ++c) {
        CQueryAndInsertAsyncMsg* m = nullptr;
        ASSERT_EQ(q.GetResponse(m, 3600), 0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->uCookie, c);
        EXPECT_EQ(m->bInsertedNew, inserted[c - 1]);
        EXPECT_EQ(m_primary.id, 70u + c);
    }
    CQueryAndInsertAsyncMsg stale;
    // Starts on a real object so that the null written by the empty ring can be seen.
    CQueryAndInsertAsyncMsg* m = &stale;
    EXPECT_EQ(q.GetResponse(m, 3600), SIDB_ERR_NOTHING_PENDING);
    EXPECT_EQ(m, nullptr);
    // Collecting lowers the pending count but not this total.
    EXPECT_EQ(q.GetTotalSubmitted(), 3u);
}

TEST_F(AsyncMsgQueueTest, FullRingHandsOutNoSlotUntilTheOldestIsCollected) {
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> q(nullptr);
    q.Initialize(8);
    q.SetApiPtr(&m_api);
    // Allocating does not use the slot up, so the first SubmitOne below gets this same slot.
    CQueryAndInsertAsyncMsg* first = q.AllocateMsg();
    Script::Push(zqcontrol::sidb::kOpSidbAnswer, "delay=100000");  // the oldest answer takes 100 s
    for (uint32_t c = 0; c < 8; ++c) ASSERT_EQ(SubmitOne(q, c), 0);
    EXPECT_TRUE(q.IsFull());
    EXPECT_EQ(q.AllocateMsg(), nullptr);
    // The tail slot is the head request, still in flight: submitting it is refused.
    EXPECT_EQ(q.Submit(first), ASYNCQ_ERR_NOT_TAIL_SLOT);
    EXPECT_EQ(q.GetPendingCount(), 8u);

    CQueryAndInsertAsyncMsg* m = nullptr;
    ASSERT_EQ(q.GetResponse(m, 0), 0);  // full: 0 means wait up to an hour
    EXPECT_EQ(m, first);
    EXPECT_FALSE(q.IsFull());
    EXPECT_EQ(q.AllocateMsg(), first);  // wraps to the first slot
    ASSERT_EQ(SubmitOne(q, 8), 0);
    EXPECT_EQ(q.DiscardAll(), 0);
    EXPECT_EQ(q.GetPendingCount(), 0u);
}

TEST_F(AsyncMsgQueueTest, TimeOutKeepsTheRequestAtTheHead) {
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> q(nullptr);
    q.Initialize(4);
    q.SetApiPtr(&m_api);
    Script::Push(zqcontrol::sidb::kOpSidbAnswer, "delay=600000 value=1");
    ASSERT_EQ(SubmitOne(q, 11), 0);
    ASSERT_EQ(SubmitOne(q, 12), 0);

    CQueryAndInsertAsyncMsg* m = nullptr;
    // One second of waiting against a 600 s delay. On a time-out the pointer is set to the waiting
    // request, unlike the empty ring, which gives null; only the return value tells whether the
    // answer is there.
    EXPECT_EQ(q.GetResponse(m, 1), SIDB_ERR_TIMEOUT);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->uCookie, 11u);
    EXPECT_EQ(q.GetPendingCount(), 2u);
    // Not full: a time-out of 0 only looks.
    EXPECT_EQ(q.GetResponse(m, 0), SIDB_ERR_TIMEOUT);
    EXPECT_EQ(q.GetPendingCount(), 2u);

    // The timed-out request is neither lost nor sent again: the next call with enough time
    // collects its answer, and only then does request 12 reach the head.
    ASSERT_EQ(q.GetResponse(m, 3600), 0);
    EXPECT_EQ(m->uCookie, 11u);
    EXPECT_TRUE(m->bInsertedNew);
    ASSERT_EQ(q.GetResponse(m, 3600), 0);
    EXPECT_EQ(m->uCookie, 12u);
}

TEST_F(AsyncMsgQueueTest, FailedSubmitLeavesTheRingAsItWas) {
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> q(nullptr);
    q.Initialize(4);
    q.SetApiPtr(&m_api);
    ASSERT_EQ(SubmitOne(q, 1), 0);
    CQueryAndInsertAsyncMsg* tail = q.AllocateMsg();
    // The count starts here, so the failure hits the next submit although one has already gone
    // through.
    zqcontrol::Faults::FailNth(zqcontrol::sidb::kOpSidbSubmit, 1, FXErrorUtil::kFamilyMM, 53042);
    EXPECT_EQ(SubmitOne(q, 2), 53042);
    EXPECT_TRUE(Logged("Submit: Failed to submit query. Ret [53042]"));
    EXPECT_EQ(q.GetPendingCount(), 1u);
    EXPECT_EQ(q.GetTotalSubmitted(), 1u);
    // The tail did not move, so the same slot is offered again and the request can be retried. The
    // failed attempt is not in the total either.
    EXPECT_EQ(q.AllocateMsg(), tail);
    EXPECT_EQ(SubmitOne(q, 2), 0);
    EXPECT_EQ(q.GetTotalSubmitted(), 2u);
}

TEST_F(AsyncMsgQueueTest, SubmitOfAnythingButTheTailSlotIsRefused) {
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> q(nullptr);
    q.Initialize(4);
    q.SetApiPtr(&m_api);
    CQueryAndInsertAsyncMsg* tail = q.AllocateMsg();
    CQueryAndInsertAsyncMsg outside;
    EXPECT_EQ(q.Submit(&outside), ASYNCQ_ERR_NOT_TAIL_SLOT);
    // This slot belongs to the ring, but it is not its turn. Accepting it would leave a gap that
    // breaks the collection order.
    EXPECT_EQ(q.Submit(tail + 1), ASYNCQ_ERR_NOT_TAIL_SLOT);
    EXPECT_EQ(q.Submit(nullptr), ASYNCQ_ERR_NOT_TAIL_SLOT);
    EXPECT_EQ(q.GetPendingCount(), 0u);
    EXPECT_EQ(q.GetTotalSubmitted(), 0u);
    EXPECT_EQ(q.AllocateMsg(), tail);
    // The refusal comes before the database is called, so no submit was recorded.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::sidb::kOpSidbSubmit), 0u);

    // A ring without slots takes nothing and has nothing to collect.
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> none(nullptr);
    // A ring that was never initialized behaves like one initialized with 0 slots, even with no
    // connection set.
    EXPECT_EQ(none.AllocateMsg(), nullptr);
    EXPECT_EQ(none.Submit(&outside), ASYNCQ_ERR_NOT_TAIL_SLOT);
    none.Initialize(0);
    none.SetApiPtr(&m_api);
    EXPECT_EQ(none.AllocateMsg(), nullptr);
    EXPECT_EQ(none.Submit(&outside), ASYNCQ_ERR_NOT_TAIL_SLOT);
    CQueryAndInsertAsyncMsg* m = nullptr;
    EXPECT_EQ(none.GetResponse(m, 0), SIDB_ERR_NOTHING_PENDING);
    EXPECT_EQ(none.DiscardAll(), 0);
}

TEST_F(AsyncMsgQueueTest, DiscardAllStopsAtTheFirstFailure) {
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> q(nullptr);
    q.Initialize(4);
    q.SetApiPtr(&m_api);
    EXPECT_EQ(q.DiscardAll(), 0);
    Script::Push(zqcontrol::sidb::kOpSidbAnswer, "rc=0");
    Script::Push(zqcontrol::sidb::kOpSidbAnswer, "rc=53099 delay=500");
    Script::Push(zqcontrol::sidb::kOpSidbAnswer, "rc=53098");
    for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(SubmitOne(q, c), 0);
    // The first answer is fine and is dropped; the second fails and ends the call, so the third
    // stays pending. Its error comes out of the next DiscardAll, and a caller that wants an empty
    // ring has to repeat the call until nothing is pending.
    EXPECT_EQ(q.DiscardAll(), 53099);
    EXPECT_EQ(q.GetPendingCount(), 1u);  // the failed request was consumed too
    EXPECT_EQ(q.DiscardAll(), 53098);
    EXPECT_EQ(q.GetPendingCount(), 0u);
}

// The link-check kind: a ring that opens its own connection.
TEST_F(AsyncMsgQueueTest, ConnectingInitializeOwnsItsConnection) {
    {
        CAsyncMsgQueue<CQueryAsyncMsg> q(nullptr);
        // The second argument picks the way to connect: with 0 the ring connects by copy id 7,
        // while the 9 in the next block makes it connect by engine id.
        ASSERT_EQ(q.Initialize(7, 0, 4), 0);
        EXPECT_EQ(zqcontrol::Recorder::Calls(zqcontrol::sidb::kOpSidbConnectByCopyId).back().detail, "7");
        EXPECT_TRUE(Logged("Initialize: Connecting to SIDB Engine with copy [7], SIDBStoreId [0]"));
        Script::Push(zqcontrol::sidb::kOpSidbAnswer, "err=0 value=1");
        CQueryAsyncMsg* m = q.AllocateMsg();
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(q.Submit(m), 0);
        ASSERT_EQ(q.GetResponse(m, 3600), 0);
        EXPECT_EQ(m->uExists, 1u);
        q.SetApiPtr(&m_api);  // the owned connection is deleted (a leak would be reported)
        EXPECT_EQ(q.GetApiPtr(), &m_api);
    }
    {
        CAsyncMsgQueue<CQueryAsyncMsg> q(nullptr);
        ASSERT_EQ(q.Initialize(7, 9, 4), 0);
        EXPECT_EQ(zqcontrol::Recorder::Calls(zqcontrol::sidb::kOpSidbConnectByEngineId).back().detail, "9 3600");
    }
    {
        EvDebug log("LINKCHECK");
        // The log is declared before the ring, so the ring that holds its address is destroyed
        // first.
        CAsyncMsgQueue<CQueryAsyncMsg> q(&log);
        zqcontrol::Faults::FailNth(zqcontrol::sidb::kOpSidbConnect, 1, FXErrorUtil::kFamilyMM, 53090);
        EXPECT_EQ(q.Initialize(7, 0, 4), 53090);
        // The searched text ends at an open bracket because an error description follows, which is
        // left out of the comparison.
        EXPECT_TRUE(Logged("Initialize: Cannot connect to SIDB engine with copy id [7] SIDBStoreId [0]. Error [53090]["));
        // A failed connection leaves the ring without slots, so nothing can be submitted, though
        // the connection object itself is still set. A non-null GetApiPtr is therefore no sign of
        // a working link.
        EXPECT_EQ(q.AllocateMsg(), nullptr);
        EXPECT_NE(q.GetApiPtr(), nullptr);
    }
}
