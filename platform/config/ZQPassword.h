#pragma once
// A password as the configuration keeps it: wrapped under the platform's key-wrap secret
// (Zqc::wrapText). It is unwrapped only into the caller's buffer.
#include <string>

class ZQPassword {
public:
    ZQPassword() = default;
    ~ZQPassword();
    ZQPassword(ZQPassword const&) = delete;
    ZQPassword& operator=(ZQPassword const&) = delete;

    // Takes the wrapped form (hexadecimal text).
    void setWrapped(std::string const& wrapped);
    bool empty() const { return m_wrapped.empty(); }

    // The clear text with its NUL into out; *length is the buffer size on entry and the
    // text's length on success. 0 when there is nothing to decrypt, the wrapped form is
    // damaged or foreign, or the text does not fit (nothing is written then).
    int decrypt(char* out, unsigned long* length);

private:
    std::string m_wrapped;
};

namespace zqcontrol::config {
inline constexpr char kOpZQPasswordDecrypt[] = "ZQPassword::decrypt";
inline constexpr char kOpZQPlatformInfoFindNetworkPassword[] = "ZQPlatformInfo::findNetworkPassword";
}  // namespace zqcontrol::config
