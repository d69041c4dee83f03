// XMLHandler, the central server's XML request handler, as the stand-in serves it: every
// request is recorded as sent, a client-properties request is answered, anything else
// refused with an error reply.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/control/ZqControl.h"
#include "platform/xml/AppMessages.h"
#include "platform/xml/XMLHandler.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Builds the request through the real writer, so leaving out the client or the key still gives a
// well-formed document with an empty list. The handler must then refuse it for its content, not
// its form.
std::string RequestXml(bool withClient, bool withKey) {
    App::SetClientPropertiesRequest req;
    if (withClient) {
        ZqEntities::GenericEntity e;
        e.setClientId(7);
        e.setClientName("c1");
        req.clientList().push_back(e);
    }
    if (withKey) {
        App::RegistryKeyInfo k;
        k.setKeyName("DisableSkiplane");
        req.registryKeys().push_back(k);
    }
    std::string xml;
    EXPECT_FALSE(req.toXML(xml).IsError());
    return xml;
}

class XMLHandlerTest : public ZqTestEnv {};

TEST_F(XMLHandlerTest, RequestsAreRecordedAndAnswered) {
    std::string const good = RequestXml(true, true);
    struct Case {
        char const* name;
        std::string request;
        int type;
        bool fault;
        int expect;
    };
    // The codes separate the reasons: EBADMSG for a document that cannot be read as the request,
    // EPROTO for an unknown root element, EINVAL for a readable request that lacks a client or key
    // or has an unserved type.
    Case const cases[] = {
        {"client-properties request", good, XMLHandler::kRequestToServer, false, 0},
        {"planned failure", good, XMLHandler::kRequestToServer, true, 5501},
        {"request type not served", good, 2, false, EINVAL},
        {"malformed", good.substr(0, good.size() / 2), XMLHandler::kRequestToServer, false, EBADMSG},
        {"unknown request", "<App_Other/>", XMLHandler::kRequestToServer, false, EPROTO},
        {"damaged members", "<App_SetClientPropertiesRequest/>", XMLHandler::kRequestToServer, false, EBADMSG},
        {"no client", RequestXml(false, true), XMLHandler::kRequestToServer, false, EINVAL},
        {"no registry key", RequestXml(true, false), XMLHandler::kRequestToServer, false, EINVAL},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the fault is planned, or it would wipe the plan. It also empties the
        // recorder, so exactly one call is expected per case.
        zqcontrol::ResetAll();
        if (c.fault) zqcontrol::Faults::FailNth(zqcontrol::xml::kOpHandleXMLReq, 1, 0, c.expect);
        XMLHandler handler;
        std::string response = "stale";
        EXPECT_EQ(handler.handleXMLReq(c.request, response, c.type, ""), c.expect);

        // The call is recorded whatever the outcome, including the planned failure.
        auto const calls = zqcontrol::Recorder::Calls(zqcontrol::xml::kOpHandleXMLReq);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].detail, c.request);

        App::GenericResp reply;
        // Refusals also answer with a readable reply, which replaces the "stale" text. Its code
        // equals the return value, and its message is empty only on success.
        ASSERT_FALSE(reply.fromXML(response).IsError()) << response;
        EXPECT_EQ(reply.getErrorCode(), c.expect);
        EXPECT_EQ(reply.getErrorMessage().empty(), c.expect == 0);
        EXPECT_EQ(reply.getErrorMessage(), handler.getLastErrorText());
    }
}

}  // namespace
