/*
 * Carries the network password from the configuration to a caller's buffer. findNetworkPassword
 * hands the wrapped text to a ZQPassword, and decrypt unwraps it on each call, holding the clear
 * text in a local string that is wiped before returning. Both return 0 on failure, but only
 * findNetworkPassword records a reason.
 */
#include "platform/config/ZQPassword.h"

#include <cerrno>
#include <cstring>

#include "platform/base/ZqWipe.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/crypto/Zqc.h"
#include "platform/server/ArchiveManagerDS.h"

ZQPassword::~ZQPassword() { ZqWipe(m_wrapped); }

void ZQPassword::setWrapped(std::string const& wrapped) {
    // Assignment may free or only partly overwrite the old buffer, so it is wiped first.
    ZqWipe(m_wrapped);
    m_wrapped = wrapped;
}

int ZQPassword::decrypt(char* out, unsigned long* length) {
    zqcontrol::Recorder::Record(zqcontrol::config::kOpZQPasswordDecrypt);
    if (zqcontrol::Faults::Check(zqcontrol::config::kOpZQPasswordDecrypt)) return 0;
    if (!out || !length || *length == 0 || m_wrapped.empty()) return 0;
    std::string clear;
    try {
        clear = Zqc::unWrapText(m_wrapped.c_str());
    } catch (ZqException const&) {
        return 0;
    }
    int ok = 0;
    // The strict comparison leaves room for the NUL: a buffer of 8 takes at most 7 characters. A
    // text with a NUL inside is refused because the caller would see it cut short.
    if (clear.size() < *length && std::memchr(clear.data(), '\0', clear.size()) == nullptr) {
        std::memcpy(out, clear.c_str(), clear.size() + 1);
        *length = clear.size();
        ok = 1;
    }
    ZqWipe(clear);
    return ok;
}

int ZQPlatformInfo::findNetworkPassword(ZQPassword* password) {
    zqcontrol::Recorder::Record(zqcontrol::config::kOpZQPlatformInfoFindNetworkPassword);
    m_status.Clear();
    if (auto fault = zqcontrol::Faults::Check(zqcontrol::config::kOpZQPlatformInfoFindNetworkPassword)) {
        m_status.Set(fault->code != 0 ? static_cast<int>(fault->code) : EIO, "network password not available");
        return 0;
    }
    if (!password) {
        m_status.Set(EINVAL, "no password object");
        return 0;
    }
    std::string wrapped;
    CYjError err = GetWrappedNetworkPassword(wrapped);
    if (err.IsError() || wrapped.empty()) {
        m_status.Set(ENOENT, "the network password is not configured");
        return 0;
    }
    password->setWrapped(wrapped);
    ZqWipe(wrapped);
    return 1;
}
