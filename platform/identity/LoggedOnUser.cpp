#include "platform/identity/LoggedOnUser.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/control/ZqControl.h"

bool CLoggedOnUser::Logon() {
    zqcontrol::Recorder::Record("CLoggedOnUser::Logon");
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) m_sDomain = host;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        m_sUser = found->pw_name;
    } else {
        m_sUser = std::to_string(::geteuid());
    }
    auto fault = zqcontrol::Faults::Check("CLoggedOnUser::Logon");
    m_bLoggedOn = !(fault && fault->kind == zqcontrol::Fault::Kind::Fail);
    return m_bLoggedOn;
}
