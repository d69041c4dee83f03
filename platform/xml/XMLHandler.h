#pragma once
// Sends XML requests to the central server and hands back its XML reply. The stand-in
// answers client-properties requests itself, recording each request (operation
// kOpHandleXMLReq, the request text as detail) before it looks at it.
#include <string>

class AdaptersBase {
public:
    AdaptersBase() = default;
    AdaptersBase(AdaptersBase const&) = delete;
    AdaptersBase& operator=(AdaptersBase const&) = delete;
    virtual ~AdaptersBase();

    // Text of the last failed request; empty after a success.
    char const* getLastErrorText() const { return m_sLastError.c_str(); }

protected:
    void setLastErrorText(std::string text) { m_sLastError = std::move(text); }

private:
    std::string m_sLastError;
};

class XMLHandler : public AdaptersBase {
public:
    // A request the central server answers at once.
    static constexpr int kRequestToServer = 1;

    XMLHandler() = default;
    ~XMLHandler() override;

    // Sends the request and waits for the reply. 0 on success; otherwise the error number,
    // with the reply (when one came) carrying its text.
    int handleXMLReq(std::string const& request, std::string& response, int requestType,
                     std::string const& extra);
};

namespace zqcontrol::xml {
// Operation name of the stand-in above for zqcontrol::Faults and Recorder.
inline constexpr char kOpHandleXMLReq[] = "XMLHandler::handleXMLReq";
}  // namespace zqcontrol::xml
