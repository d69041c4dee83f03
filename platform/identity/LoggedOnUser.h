#pragma once
// Identity under which a media host accesses mount paths. On this platform the process
// identity is used as it is; Logon only resolves its names.
#include <string>

class CLoggedOnUser {
public:
    CLoggedOnUser() = default;
    // true on success ("CLoggedOnUser::Logon" may be failed through platform/control).
    bool Logon();
    bool IsLoggedOn() const { return m_bLoggedOn; }
    std::string const& Domain() const { return m_sDomain; }
    std::string const& UserName() const { return m_sUser; }

private:
    bool m_bLoggedOn = false;
    std::string m_sDomain;
    std::string m_sUser;
};
