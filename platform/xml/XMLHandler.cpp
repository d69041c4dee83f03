/*
 * Answers a client-properties request in-process. Checks run in a fixed order, from an injected
 * fault through request type, root tag and full parse to the content, and the first to fail ends
 * the call. Failures share one path, so the returned code, the reply and the stored error text
 * come from the same values.
 */
#include "platform/xml/XMLHandler.h"

#include <cerrno>

#include "platform/control/ZqFaultError.h"
#include "platform/xml/AppMessages.h"

namespace {

// The reply the stand-in gives; a reply that cannot be written is left empty.
void Reply(std::string& response, int code, std::string const& text) {
    App::GenericResp resp;
    resp.setErrorCode(code);
    resp.setErrorMessage(text);
    if (resp.toXML(response).IsError()) response.clear();
}

}  // namespace

AdaptersBase::~AdaptersBase() = default;

XMLHandler::~XMLHandler() = default;

int XMLHandler::handleXMLReq(std::string const& request, std::string& response, int requestType,
                             std::string const& /*extra*/) {
    response.clear();
    auto fail = [&](int code, std::string text) {
        setLastErrorText(text);
        Reply(response, code, text);
        return code;
    };

    if (auto injected = zqcontrol::RecordedCall(zqcontrol::xml::kOpHandleXMLReq, request)) {
        // An injected error numbered 0 becomes EIO, because returning 0 would read as success.
        int code = static_cast<int>(FXErrorUtil::Number(*injected));
        return fail(code != 0 ? code : EIO, injected->AsString());
    }
    if (requestType != kRequestToServer)
        return fail(EINVAL, "request type " + std::to_string(requestType) + " is not served");

    std::string root;
    // The root tag is checked before the full parse, so a different message gives EPROTO rather
    // than EBADMSG.
    CYjError err = CNMessageBase::rootName(request, root);
    if (err.IsError()) return fail(EBADMSG, err.AsString());
    if (root != App::SetClientPropertiesRequest::kTag) return fail(EPROTO, "unknown request <" + root + ">");

    App::SetClientPropertiesRequest req;
    err = req.fromXML(request);
    if (err.IsError()) return fail(EBADMSG, err.AsString());
    if (req.clientList().empty() || req.registryKeys().empty())
        return fail(EINVAL, "client-properties request without a client or a registry key");

    // Drops the text an earlier failed call left on this object.
    setLastErrorText({});
    Reply(response, 0, {});
    return 0;
}
