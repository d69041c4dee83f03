#pragma once
// The media host's local message box. A media host runs as a service without a desktop,
// so the box is never shown: it counts as cancelled, and its text goes to the recorder.
#include <cstdint>
#include <string>

class ZQCHMessageBox {
public:
    ZQCHMessageBox(char const* text, uint64_t number, bool, bool) : m_sText(text ? text : ""), m_ullNumber(number) {}
    ~ZQCHMessageBox() = default;
    ZQCHMessageBox(ZQCHMessageBox const&) = delete;
    ZQCHMessageBox& operator=(ZQCHMessageBox const&) = delete;

    void setTimeout(int32_t) {}
    void enableCancel(bool) {}
    bool wasCancelled() const { return true; }
    int DoModal();

    std::string const& Text() const { return m_sText; }
    uint64_t Number() const { return m_ullNumber; }

private:
    std::string m_sText;
    uint64_t m_ullNumber;
};

namespace zqcontrol::log {
// Operation name of the stand-in above for zqcontrol::Recorder.
inline constexpr char kOpZQCHMessageBoxDoModal[] = "ZQCHMessageBox::DoModal";
}  // namespace zqcontrol::log
