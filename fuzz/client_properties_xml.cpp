// XML documents as the central server's request handler and the message readers take them:
// a client-properties request, a reply, and the handler that serves requests.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/control/ZqControl.h"
#include "platform/xml/AppMessages.h"
#include "platform/xml/XMLHandler.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    auto text = zqfuzz::HeapCopy(data, size);
    std::string const xml(text.get(), size);

    App::SetClientPropertiesRequest req;
    if (!req.fromXML(xml).IsError()) {
        // What was read is written again and reads back the same.
        std::string again;
        if (req.toXML(again).IsError()) __builtin_trap();
        App::SetClientPropertiesRequest back;
        if (back.fromXML(again).IsError() || back.clientList().size() != req.clientList().size() ||
            back.registryKeys().size() != req.registryKeys().size())
            __builtin_trap();
    }
    App::GenericResp resp;
    resp.fromXML(xml);

    XMLHandler handler;
    std::string response;
    handler.handleXMLReq(xml, response, XMLHandler::kRequestToServer, std::string());
    return 0;
}
