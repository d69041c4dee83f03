// ApplicationManager: clients of the central server by name, their ids.
#include <gtest/gtest.h>

#include "platform/control/ZqControl.h"
#include "platform/server/ApplicationManager.h"
#include "platform/server/CentralServerDb.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Puts one client row into the central database and looks it up by name through ZQClient. Each
// case checks the error result, the id handed back and that exactly one call was recorded.
class ClientTest : public ZqTestEnv {};

TEST_F(ClientTest, IdsAreLookedUpByNameWithoutRegardToCase) {
    {
        centraldb::Connection db;
        // The id is above the 32-bit range, so a lookup that narrowed it would not give back
        // 5000000000.
        ASSERT_FALSE(db.Exec("INSERT INTO client (name, client_id) VALUES (?1, ?2)",
                             {std::string("MediaHost1"), int64_t{5000000000}})
                         .IsError());
    }
    struct Case {
        char const* name;
        char const* client;
        bool fault;
        bool ok;
    };
    Case const cases[] = {
        {"known", "MediaHost1", false, true},
        {"other case", "mediahost1", false, true},
        {"unknown", "mediahost2", false, false},
        {"planned failure", "MediaHost1", true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the calls recorded by the case before; the count of 1 below relies on it.
        zqcontrol::ResetAll();
        if (c.fault) zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQClientGetClientId, 1, 0, 77);
        // A failed lookup must leave the caller's id alone, so it starts at -1 and is expected to
        // stay so.
        int64_t id = -1;
        EXPECT_EQ(ZQClient(c.client).getClientId(id).IsError(), !c.ok);
        EXPECT_EQ(id, c.ok ? 5000000000 : -1);
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQClientGetClientId), 1u);
    }
}

}  // namespace
