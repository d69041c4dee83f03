// DataMoverSingleInstancerLinkCheck, the readless copy's link checks: the request, sending
// links, collecting the answers in order with scripted database answers, waiting only after
// a flush request, and discarding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "DataMover2/AsyncLinkCheckMsg.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/SIDBClientApi.h"
#include "tests/support/FileBytes.h"
#include "tests/support/VirtualSlot.h"
#include "tests/support/ZqTestEnv.h"

using zqcontrol::Script;
namespace sidbctl = zqcontrol::sidb;

namespace {

// The using-declarations make these members public, so a test can switch the mode and install a
// queue by hand instead of going through the code that normally sets them up.
class LinkCheckMover : public DataMoverSingleInstancer {
public:
    LinkCheckMover() : DataMoverSingleInstancer(true, false) {}
    using DataMoverSingleInstancer::m_bLinkCheckFlushMarked;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_iWebDeviceType;
    using DataMoverSingleInstancer::m_pLinkCheckQ;
};

std::string ProgramLog() { return zqtest::FileText("DrReader.log"); }

// A link tag as read from a chunk metadata file: both parts in network order.
struct LinkTag {
    // Value-initialised so that fields the constructor leaves out hold no stray bytes; a later
    // test compares the whole header with memcmp.
    _PIPE_LINE_TAG_HEADER tag{};
    SILinkHdr link;
    explicit LinkTag(uint64_t primaryId) {
        // Eight bytes are the seven characters and the terminating zero.
        std::memcpy(tag.magic, "TAGHD01", 8);
        tag.buf_type = zqbe::ToBE(PL_DM_SI_LINK);
        tag.data_size = zqbe::ToBE(static_cast<uint32_t>(sizeof(SILinkHdr)));
        link.Primary.id = primaryId;
        link.Primary.size = 4096;
        link.Primary.backupTime = 1;
        link.Primary.flags = kPrimaryFlagInSFile;
        link.Secondary.id = primaryId + 1;
        // Has to come last: the fields above are filled in host order and are turned to network
        // order in one go. A field set after this line would stay in host order.
        ConvertByteOrder(&link);
    }
};

// The database answers on its own thread; the platform clock runs 1000 times faster, so
// an answer 5 platform seconds late comes after 5 ms, and an hour's wait is 3.6 s.
class LinkCheckTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        zqcontrol::Clock::SetScaled(1000);
        Fresh();
    }
    // The mover and its queue go first, while the environment they run in still stands.
    void TearDown() override {
        mover.reset();
        ZqTestEnv::TearDown();
    }

    // A new mover in readless mode with a link-check queue of four requests, an empty log
    // and no scripted answers.
    void Fresh() {
        // The old mover is destroyed before the scripts and the log are cleared, so its queue is
        // gone when the next case starts from an empty log.
        mover.reset();
        Script::Clear();
        std::remove("DrReader.log");
        mover = std::make_unique<LinkCheckMover>();
        mover->m_bReadlessMode = true;
        mover->m_pLinkCheckQ = std::make_unique<CAsyncMsgQueue<CAsyncLinkCheckMsg>>();
        // A fatal assertion needs a void function, and its failure leaves only Fresh, not a test
        // that called it from a loop.
        ASSERT_EQ(mover->m_pLinkCheckQ->Initialize(5, 0, 4), 0);
    }

    // The tag and link live only for this call, so whatever the tests read from the answer later
    // must come from the copy in the request. The id is given in host order and stored in network
    // order.
    int Send(uint64_t primaryId) {
        LinkTag l(primaryId);
        return mover->SubmitLinkForChecking(&l.tag, &l.link);
    }
    unsigned Pending() const { return mover->m_pLinkCheckQ->GetPendingCount(); }

    std::unique_ptr<LinkCheckMover> mover;
};

TEST_F(LinkCheckTest, RequestKeepsItsVirtualOrderAndStartsEmpty) {
    // The numbers are positions in the virtual table. A virtual method added or moved ahead of
    // these would shift them and break callers built against the old order.
    EXPECT_EQ(zqtest::Slot(&CAsyncLinkCheckMsg::Reset), 4);
    EXPECT_EQ(zqtest::Slot(&CAsyncLinkCheckMsg::Submit), 5);
    EXPECT_EQ(zqtest::Slot(&CAsyncLinkCheckMsg::Receive), 6);
    CAsyncLinkCheckMsg m;
    // The parts are checked as raw bytes, so a field added later without an initial value is
    // caught as well.
    unsigned char const* link = reinterpret_cast<unsigned char const*>(&m.LinkNBO);
    unsigned char const* tag = reinterpret_cast<unsigned char const*>(&m.TagHdrNBO);
    unsigned char const* resp = reinterpret_cast<unsigned char const*>(&m.SigResp);
    EXPECT_TRUE(std::all_of(link, link + sizeof m.LinkNBO, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(tag, tag + sizeof m.TagHdrNBO, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(resp, resp + sizeof m.SigResp, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(m.nErrorCode, 0);
    EXPECT_EQ(m.uExists, 0u);
}

TEST_F(LinkCheckTest, MoverStartsWithReadlessOffAndNoCacheMountPath) {
    // A mover of its own, because Fresh has already turned readless mode on and installed a queue
    // in the fixture's one.
    LinkCheckMover fresh;
    EXPECT_FALSE(fresh.m_bReadlessMode);
    EXPECT_EQ(fresh.m_iWebDeviceType, 0);
    EXPECT_EQ(fresh.m_pLinkCheckQ, nullptr);
    EXPECT_EQ(fresh.GetCacheMPIdForHybridVolume(), 0);
    // Any non-null value will do: it is never dereferenced, and finding null afterwards proves
    // that the call wrote the pointer.
    CAsyncLinkCheckMsg* answer = reinterpret_cast<CAsyncLinkCheckMsg*>(&fresh);
    EXPECT_EQ(fresh.CheckAsyncLinkCheckQueue(answer), 0);
    EXPECT_EQ(answer, nullptr);
    EXPECT_FALSE(fresh.MarkAsyncLinkCheckQueueForFlush());
    EXPECT_EQ(fresh.CleanupAsyncLinkCheckQueue(), 0);
    LinkTag l(1);
    EXPECT_EQ(fresh.SubmitLinkForChecking(&l.tag, &l.link), -1) << "no queue";
}

// The request carries the link as read, stamped with the time, and asks about its primary
// record in host order; the caller's link is left alone.
TEST_F(LinkCheckTest, SentRequestCopiesTheLinkAndQueriesItsPrimaryInHostOrder) {
    // With the wall clock frozen, the time stamped while sending equals the time read further
    // down. A running clock, scaled 1000 times, could move on by seconds in between.
    zqcontrol::Clock::SetManualFrozenWall();
    LinkTag l(1001);
    LinkTag const before = l;
    ASSERT_EQ(mover->SubmitLinkForChecking(&l.tag, &l.link), 0);
    EXPECT_EQ(std::memcmp(&l, &before, sizeof l), 0);
    EXPECT_EQ(zqcontrol::Recorder::Count(sidbctl::kOpSidbSubmit), 1u);

    CAsyncLinkCheckMsg* answer = nullptr;
    // Without the flush mark the collection would just poll and could return 0 before the database
    // thread has answered.
    ASSERT_TRUE(mover->MarkAsyncLinkCheckQueueForFlush());
    ASSERT_EQ(mover->CheckAsyncLinkCheckQueue(answer), 1);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::memcmp(&answer->TagHdrNBO, &l.tag, sizeof l.tag), 0);
    uint32_t const now = static_cast<uint32_t>(ZqTime::WallSeconds());
    // The expected link is the caller's with one field changed: backupTime goes from 1 to the time
    // of sending, in network order like the rest.
    SILinkHdr expect = before.link;
    expect.Primary.backupTime = zqbe::ToBE(now);
    EXPECT_EQ(std::memcmp(&answer->LinkNBO, &expect, sizeof expect), 0);
    // Primary is the host-order copy used for the query, so 1001 is compared directly, while
    // LinkNBO keeps the network order.
    EXPECT_EQ(answer->Primary.id, 1001u);
    EXPECT_EQ(answer->Primary.size, 4096u);
    EXPECT_EQ(answer->Primary.flags, kPrimaryFlagInSFile);
    EXPECT_EQ(answer->Primary.backupTime, now);
}

TEST_F(LinkCheckTest, AnswersAreCollectedWithTheirOutcome) {
    // The result and the returned request are checked apart, since -1 has two forms: a database
    // error still hands the request back, with uExists filled in, while a failed collection gives
    // null.
    struct Case {
        char const* what;
        char const* script;  // null: nothing sent
        bool flush;          // wait for the answer
        bool readless;
        int result;
        bool withRequest;
        uint32_t exists;
        char const* logText;
    };
    Case const cases[] = {
        {"known", "value=1", true, true, 1, true, 1, nullptr},
        {"unknown", "value=0", true, true, 1, true, 0, nullptr},
        {"database error", "err=53030 value=1", true, true, -1, true, 1,
         "SIDB returned error code [53030] while checking for a link. Primary Id [1001]"},
        {"collection fails", "rc=53004", true, true, -1, false, 0, "GetResponse Failed iRet = 53004, Pnding Count = 0"},
        {"not answered yet", "delay=600000", false, true, 0, false, 0, nullptr},
        {"nothing pending", nullptr, true, true, 0, false, 0, nullptr},
        {"readless off", "value=1", true, false, 0, false, 0, nullptr},
    };
    for (auto const& c : cases) {
        Fresh();
        if (c.script) {
            // Pushed before the send, so that the script is in place when the database thread
            // comes to answer.
            Script::Push(sidbctl::kOpSidbAnswer, c.script);
            ASSERT_EQ(Send(1001), 0) << c.what;
        }
        // Switched only after the send: the readless-off case then has a request pending, and its
        // 0 comes from the mode and not from an empty queue.
        mover->m_bReadlessMode = c.readless;
        if (c.flush) {
            // The mark is accepted when the mode is on and something is pending; a null script
            // means nothing was sent.
            EXPECT_EQ(mover->MarkAsyncLinkCheckQueueForFlush(), c.readless && c.script) << c.what;
        }
        // Starts non-null, so a null afterwards was set by the call.
        CAsyncLinkCheckMsg stale;
        CAsyncLinkCheckMsg* answer = &stale;
        EXPECT_EQ(mover->CheckAsyncLinkCheckQueue(answer), c.result) << c.what;
        EXPECT_EQ(answer != nullptr, c.withRequest) << c.what;
        if (answer) {
            EXPECT_EQ(answer->uExists, c.exists) << c.what;
            EXPECT_EQ(zqbe::FromBE(answer->LinkNBO.Primary.id), 1001u) << c.what;
        }
        if (c.logText) {
            EXPECT_NE(ProgramLog().find(c.logText), std::string::npos) << c.what;
        }
    }
}

TEST_F(LinkCheckTest, CollectionsWaitOnlyAfterAFlushRequest) {
    EXPECT_FALSE(mover->MarkAsyncLinkCheckQueueForFlush()) << "nothing pending";
    EXPECT_FALSE(mover->m_bLinkCheckFlushMarked);
    // Answers 100 ms and (the third) 3 s away in real time.
    for (char const* script : {"delay=100000 value=1", "delay=100000 value=1", "delay=3000000 value=1"}) {
        Script::Push(sidbctl::kOpSidbAnswer, script);
        // Nothing is collected in this loop, so the pending count grows from 0 to 2 and the links
        // get the ids 1, 2 and 3.
        ASSERT_EQ(Send(Pending() + 1), 0);
    }
    CAsyncLinkCheckMsg* answer = nullptr;
    EXPECT_EQ(mover->CheckAsyncLinkCheckQueue(answer), 0) << "polled, not ready";
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(Pending(), 3u);

    ASSERT_TRUE(mover->MarkAsyncLinkCheckQueueForFlush());
    ASSERT_EQ(mover->CheckAsyncLinkCheckQueue(answer), 1) << "waits for the head answer";
    EXPECT_EQ(zqbe::FromBE(answer->LinkNBO.Primary.id), 1u);
    ASSERT_EQ(mover->CheckAsyncLinkCheckQueue(answer), 1) << "the request stays until the next link";
    EXPECT_EQ(zqbe::FromBE(answer->LinkNBO.Primary.id), 2u);

    // Sending a link ends the flush: the next collection polls again.
    ASSERT_EQ(Send(4), 0);
    EXPECT_FALSE(mover->m_bLinkCheckFlushMarked);
    // The head is now link 3, whose answer is 3 s away. A poll returns 0 at once, whereas a
    // collection still in flush mode would wait and return 1.
    EXPECT_EQ(mover->CheckAsyncLinkCheckQueue(answer), 0);
    EXPECT_EQ(answer, nullptr);
    // Three sent, two collected and one more sent make 3 - 2 + 1 = 2; the poll took nothing out.
    EXPECT_EQ(Pending(), 2u);
}

TEST_F(LinkCheckTest, LinksThatCannotBeSentFail) {
    // The ring holds four requests.
    for (uint64_t id = 1; id <= 4; ++id) {
        Script::Push(sidbctl::kOpSidbAnswer, "delay=50000");
        ASSERT_EQ(Send(id), 0);
    }
    EXPECT_EQ(Send(5), -1);
    EXPECT_NE(ProgramLog().find("Cannot allocate context for checking link information. Pending links [4]"),
              std::string::npos);
    // Empties the ring, so that the next failure comes from the submission and not from a full
    // ring.
    EXPECT_EQ(mover->CleanupAsyncLinkCheckQueue(), 0);

    zqcontrol::Faults::FailNth(sidbctl::kOpSidbSubmit, 1, 0, 53001);
    EXPECT_EQ(Send(6), -1);
    EXPECT_NE(ProgramLog().find("Cannot send message to SIDB to verify link information. retCode ["),
              std::string::npos);
    // The failed submission gave its slot back; otherwise the request would count as pending with
    // no answer to come.
    EXPECT_EQ(Pending(), 0u);

    // A queue without a slot refuses every link.
    ASSERT_EQ(mover->m_pLinkCheckQ->Initialize(0), 0);
    EXPECT_EQ(Send(7), -1);
    EXPECT_NE(ProgramLog().find("Pending links [0]"), std::string::npos);
}

TEST_F(LinkCheckTest, CleanupDiscardsEveryPendingCheck) {
    for (uint64_t id : {1u, 2u, 3u}) {
        Script::Push(sidbctl::kOpSidbAnswer, "delay=20000 value=1");
        ASSERT_EQ(Send(id), 0);
    }
    mover->m_bReadlessMode = false;
    EXPECT_EQ(mover->CleanupAsyncLinkCheckQueue(), 0);
    EXPECT_EQ(Pending(), 3u) << "readless off: left alone";
    mover->m_bReadlessMode = true;
    EXPECT_EQ(mover->CleanupAsyncLinkCheckQueue(), 0);
    EXPECT_EQ(Pending(), 0u);
    CAsyncLinkCheckMsg* answer = nullptr;
    EXPECT_EQ(mover->CheckAsyncLinkCheckQueue(answer), 0);
    EXPECT_EQ(answer, nullptr);

    // The next link's answer is its own, not a discarded one's.
    Script::Push(sidbctl::kOpSidbAnswer, "value=0");
    ASSERT_EQ(Send(9), 0);
    ASSERT_TRUE(mover->MarkAsyncLinkCheckQueueForFlush());
    ASSERT_EQ(mover->CheckAsyncLinkCheckQueue(answer), 1);
    EXPECT_EQ(zqbe::FromBE(answer->LinkNBO.Primary.id), 9u);
    // The discarded checks were scripted with value=1 and this one with value=0, so a leftover
    // answer would show here as 1.
    EXPECT_EQ(answer->uExists, 0u);

    // A failed collection is what the cleanup reports.
    Script::Push(sidbctl::kOpSidbAnswer, "rc=53004");
    ASSERT_EQ(Send(10), 0);
    // The cleanup passes the code on as it is, where CheckAsyncLinkCheckQueue turns the same
    // failure into -1.
    EXPECT_EQ(mover->CleanupAsyncLinkCheckQueue(), 53004);
}

}  // namespace
