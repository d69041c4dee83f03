// ArMgrMsgHandler, the archive manager's key query: the two blocks byte for byte, answers
// from the key table, and the received messages it counts until they are freed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/control/ZqControl.h"
#include "platform/server/ArMgrMsgHandler.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/ArchiveManagerMsgs.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// The request and its id array are fixture members because the request holds a bare pointer to the
// array, so both have to stay alive while the handler reads them.
class KeyQueryTest : public ZqTestEnv {
protected:
    // Sends a query for one id and gives back the handler's return code, which says only whether
    // the exchange took place. The outcome of the query itself arrives in resp.llStatus. Job 9,
    // copy 3 and archive manager 2 are fixed, so a key row is found only if it was added under the
    // same manager and copy.
    int Ask(ArMgrMsgHandler& h, uint64_t afId, ZQA_GetAfileEncKey70Resp_t& resp) {
        m_ids[0] = afId;
        m_req.ullJobId = 9;
        m_req.ullCopyId = 3;
        m_req.ullAmId = 2;
        m_req.uNumAfileIds = 1;
        m_req.pAfileIds = m_ids;
        m_req.pszClientName = "mediahost1";
        return h.HandleArchiveManagerCommunications(kMsgGetAfileEncKey70Req, sizeof m_req, &m_req,
                                                    kMsgGetAfileEncKey70Resp, sizeof resp, &resp);
    }
    uint64_t m_ids[1] = {};
    ZQA_GetAfileEncKey70Req_t m_req;
};

TEST_F(KeyQueryTest, BlocksStartAllZeroAndHaveTheirFixedIds) {
    // In hexadecimal the two ids are 0x0d0000fa and 0x0d0000fb, so 0x0d0000f0 in the refusal test
    // is neither of them.
    EXPECT_EQ(kMsgGetAfileEncKey70Req, 218104058u);
    EXPECT_EQ(kMsgGetAfileEncKey70Resp, 218104059u);
    ZQA_GetAfileEncKey70Req_t req;
    ZQA_GetAfileEncKey70Resp_t resp;
    ZQA_AfileEncKey70_t rec;
    // Each memcmp reads the full size of a block from this array, so it must stay at least as long
    // as the largest block.
    unsigned char zero[64] = {};
    // Comparing whole objects covers padding too, so a constructor that sets only the named fields
    // would not be enough.
    EXPECT_EQ(std::memcmp(&req, zero, sizeof req), 0);
    EXPECT_EQ(std::memcmp(&resp, zero, sizeof resp), 0);
    EXPECT_EQ(std::memcmp(&rec, zero, sizeof rec), 0);
}

TEST_F(KeyQueryTest, AnswersTheTableInOrderAndCountsWhatIsNotFreed) {
    // The arguments are manager, copy, archive file, cipher type and wrapped key. The third row
    // differs in its copy, 4 instead of 3, and must be missing from the answer.
    ASSERT_FALSE(centraladmin::AddAfileKey(2, 3, 21, 3, "AAAA").IsError());
    ASSERT_FALSE(centraladmin::AddAfileKey(2, 3, 21, 1, "BBBB").IsError());
    ASSERT_FALSE(centraladmin::AddAfileKey(2, 4, 21, 1, "CCCC").IsError());
    // The count is shared by the handlers of the process, so the test compares against its value
    // at the start and not against zero.
    uint64_t const unfreed = ArMgrMsgHandler::UnfreedMessages();
    {
        ArMgrMsgHandler h;
        ZQA_GetAfileEncKey70Resp_t resp;
        ASSERT_EQ(Ask(h, 21, resp), 0);
        EXPECT_EQ(resp.llStatus, 0);
        // The rows come back in the order they were added: cipher type 3 precedes type 1, so
        // nothing sorts them by type.
        ASSERT_EQ(resp.uNumKeys, 2u);
        ASSERT_NE(resp.pKeys, nullptr);
        EXPECT_EQ(resp.pKeys[0].ullCipherType, 3u);
        EXPECT_STREQ(resp.pKeys[0].pszWrappedKey, "AAAA");
        EXPECT_STREQ(resp.pKeys[1].pszWrappedKey, "BBBB");
        EXPECT_EQ(ArMgrMsgHandler::UnfreedMessages(), unfreed + 1);
        h.FreeMessageReceivedFromArchiveManager(kMsgGetAfileEncKey70Req);  // not the response id
        EXPECT_EQ(ArMgrMsgHandler::UnfreedMessages(), unfreed + 1);
        h.FreeMessageReceivedFromArchiveManager(kMsgGetAfileEncKey70Resp);
        // A second free of the same message must change nothing; if it were counted, the total
        // would fall below the starting value.
        h.FreeMessageReceivedFromArchiveManager(kMsgGetAfileEncKey70Resp);
        EXPECT_EQ(ArMgrMsgHandler::UnfreedMessages(), unfreed);

        // An archive file without keys is no error: the call returns 0 with no records, yet the
        // answer still counts as a received message.
        ASSERT_EQ(Ask(h, 22, resp), 0);
        EXPECT_EQ(resp.uNumKeys, 0u);
        EXPECT_EQ(resp.pKeys, nullptr);
        zqcontrol::Script::Push(zqcontrol::server::kOpArMgrMsgHandlerHandle, "status -4");
        ASSERT_EQ(Ask(h, 21, resp), 0);
        EXPECT_EQ(resp.llStatus, -4);
        EXPECT_EQ(resp.uNumKeys, 0u);
        // Here the count says 1 while the list is null, so a caller has to check the pointer as
        // well as the count before reading records.
        zqcontrol::Script::Push(zqcontrol::server::kOpArMgrMsgHandlerHandle, "null-records");
        ASSERT_EQ(Ask(h, 21, resp), 0);
        EXPECT_EQ(resp.uNumKeys, 1u);
        EXPECT_EQ(resp.pKeys, nullptr);
        EXPECT_EQ(ArMgrMsgHandler::UnfreedMessages(), unfreed + 3);  // left for the destructor
    }
    // Three answers were left unfreed: the one for id 22, the one with status -4 and the one with
    // null records. Destroying the handler does not lower the count, so it keeps showing which
    // messages nobody freed explicitly.
    EXPECT_EQ(ArMgrMsgHandler::UnfreedMessages(), unfreed + 3);
    auto const calls = zqcontrol::Recorder::Calls(zqcontrol::server::kOpArMgrMsgHandlerHandle);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].detail, "job=9 am=2 copy=3 n=1 afid=21 client=mediahost1");
}

TEST_F(KeyQueryTest, OtherMessagesSizesAndMissingBlocksAreRefused) {
    ArMgrMsgHandler h;
    ZQA_GetAfileEncKey70Req_t req;
    ZQA_GetAfileEncKey70Resp_t resp;
    uint64_t id = 21;
    // The request is valid apart from what each case changes, so every refusal has a single cause.
    req.uNumAfileIds = 1;
    req.pAfileIds = &id;
    struct Case {
        char const* name;
        uint32_t reqId, reqSize, respId, respSize;
        bool blocks;
    } const cases[] = {
        {"request id", 0x0d0000f0, 64, kMsgGetAfileEncKey70Resp, 32, true},
        {"response id", kMsgGetAfileEncKey70Req, 64, 0x0d0000f0, 32, true},
        {"request size", kMsgGetAfileEncKey70Req, 63, kMsgGetAfileEncKey70Resp, 32, true},
        {"response size", kMsgGetAfileEncKey70Req, 64, kMsgGetAfileEncKey70Resp, 40, true},
        {"no blocks", kMsgGetAfileEncKey70Req, 64, kMsgGetAfileEncKey70Resp, 32, false},
    };
    uint64_t const unfreed = ArMgrMsgHandler::UnfreedMessages();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.HandleArchiveManagerCommunications(c.reqId, c.reqSize, c.blocks ? &req : nullptr, c.respId,
                                                       c.respSize, c.blocks ? &resp : nullptr),
                  -1);
    }
    // Ids, sizes and blocks are right again here, so the refusal comes from the id count of zero
    // alone.
    req.uNumAfileIds = 0;
    EXPECT_EQ(h.HandleArchiveManagerCommunications(kMsgGetAfileEncKey70Req, 64, &req, kMsgGetAfileEncKey70Resp, 32,
                                                   &resp),
              -1);
    // A refused call must not count as a received message, or callers would seem to owe a free for
    // an answer they never got.
    EXPECT_EQ(ArMgrMsgHandler::UnfreedMessages(), unfreed);
}

}  // namespace
