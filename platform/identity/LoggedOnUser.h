#pragma once
// Identity under which a media host accesses mount paths. On this platform the process
// identity is used as it is: logon only resolves names, and impersonation changes
// nothing. Tests fail a logon or an Init ("CLoggedOnUser::Logon", "CLoggedOnUser::Init")
// and make an impersonation throw ("CImpersonator::Impersonate") through platform/control;
// a file call made while impersonating can be made to throw as well (below).
#include <string>

class CLoggedOnUser {
public:
    CLoggedOnUser() = default;
    CLoggedOnUser(CLoggedOnUser const&) = delete;
    CLoggedOnUser& operator=(CLoggedOnUser const&) = delete;

    // Takes the account a mount path is to be accessed as. The password is used for the
    // logon only and never kept. true on success.
    bool Init(char const* userName, char const* password, bool logonNow);
    // true on success. A user name given to Init is kept.
    bool Logon();
    bool IsLoggedOn() const { return m_bLoggedOn; }
    std::string const& Domain() const { return m_sDomain; }
    std::string const& UserName() const { return m_sUser; }
    // Token to impersonate: an attached one, else this user's own; null when there is
    // neither.
    void* GetToken() const {
        if (m_pAttachedToken) return m_pAttachedToken;
        return m_bLoggedOn ? const_cast<CLoggedOnUser*>(this) : nullptr;
    }
    // Acts under another logged-on user's token, which stays that user's: Detach lets go of
    // it without closing it. A null token attaches nothing.
    void Attach(void* token) { m_pAttachedToken = token; }
    void* Detach() {
        void* const token = m_pAttachedToken;
        m_pAttachedToken = nullptr;
        return token;
    }

private:
    void* m_pAttachedToken = nullptr;
    bool m_bLoggedOn = false;
    bool m_bUserGiven = false;
    std::string m_sDomain;
    std::string m_sUser;
};

// Runs the rest of a scope as the token's user. A null token runs as the process.
// Throws ZqException when the impersonation cannot be started.
class CImpersonator {
public:
    explicit CImpersonator(void* token);
    ~CImpersonator();
    CImpersonator(CImpersonator const&) = delete;
    CImpersonator& operator=(CImpersonator const&) = delete;

    bool IsImpersonating() const { return m_pToken != nullptr; }

private:
    void* m_pToken;
};

namespace zqcontrol::identity {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpCImpersonatorImpersonate[] = "CImpersonator::Impersonate";
inline constexpr char kOpCImpersonatorRevert[] = "CImpersonator::Revert";
inline constexpr char kOpCLoggedOnUserInit[] = "CLoggedOnUser::Init";
inline constexpr char kOpCLoggedOnUserLogon[] = "CLoggedOnUser::Logon";
// Fault plan over the file stand-ins' calls that a thread makes while it impersonates:
// a Fail fault makes that call throw ZqException carrying the fault's code as its errno,
// as a platform library fails inside an impersonated operation. Calls made without an
// impersonation (the flusher's thread, for one) are neither counted nor failed.
inline constexpr char kOpCallUnderImpersonation[] = "CImpersonator::CallUnderImpersonation";
// Called by the file stand-ins at the start of each operation.
void CheckCallUnderImpersonation(char const* op);
}  // namespace zqcontrol::identity
