/*
 * Resolves the user and host name for a logon and keeps a count per thread of the impersonations
 * in force, without changing the process identity. Init stores the account and may go on to Logon,
 * after which the object can serve as a token. An impersonator raises the count for its scope, and
 * file calls consult that count to decide whether an injected failure applies to them. Steps are
 * reported to the recorder, and the fault plan can make them fail.
 */
#include "platform/identity/LoggedOnUser.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/base/ZqException.h"
#include "platform/control/ZqControl.h"

namespace {

// Impersonations in force on this thread.
thread_local int t_impersonations = 0;

bool Failed(char const* op) {
    auto fault = zqcontrol::Faults::Check(op);
    return fault && fault->kind == zqcontrol::Fault::Kind::Fail;
}

// Name of the effective user. A name found is kept for the process, per user: every job's
// logon would otherwise read the user database again.
std::string EffectiveUserName() {
    static std::mutex mu;
    static uid_t knownUid = 0;
    static std::string knownName;
    uid_t const uid = ::geteuid();
    // The lock covers the lookup as well as both cached values, so a name is never paired with
    // another thread's uid.
    std::lock_guard g(mu);
    if (!knownName.empty() && knownUid == uid) return knownName;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // Without a user entry the number serves as the name, such as "1000". It is not cached, so a
    // later call looks again.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::to_string(uid);
    knownUid = uid;
    // pw_name points into buf, so it is copied before the buffer goes away.
    knownName = found->pw_name;
    return knownName;
}

}  // namespace

bool CLoggedOnUser::Init(char const* userName, char const* /*password*/, bool logonNow) {
    zqcontrol::Recorder::Record(zqcontrol::identity::kOpCLoggedOnUserInit, userName ? userName : "");
    // State is replaced before the fault check: a failed Init leaves the object logged off but
    // holding the new account.
    m_bLoggedOn = false;
    m_bUserGiven = userName && *userName;
    m_sUser = m_bUserGiven ? userName : "";
    if (Failed("CLoggedOnUser::Init")) return false;
    return logonNow ? Logon() : true;
}

bool CLoggedOnUser::Logon() {
    zqcontrol::Recorder::Record(zqcontrol::identity::kOpCLoggedOnUserLogon);
    // The array is zeroed and its last byte is withheld from gethostname, so a truncated name is
    // still terminated.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) m_sDomain = host;
    if (!m_bUserGiven) m_sUser = EffectiveUserName();
    // The names above are filled in even when the logon then fails.
    m_bLoggedOn = !Failed("CLoggedOnUser::Logon");
    return m_bLoggedOn;
}

CImpersonator::CImpersonator(void* token) : m_pToken(token) {
    if (!token) return;
    zqcontrol::Recorder::Record(zqcontrol::identity::kOpCImpersonatorImpersonate);
    if (auto fault = zqcontrol::Faults::Check(zqcontrol::identity::kOpCImpersonatorImpersonate);
        fault && fault->kind == zqcontrol::Fault::Kind::Fail) {
        m_pToken = nullptr;
        throw ZqException("CImpersonator::CImpersonator", "Cannot impersonate the user", __FILE__, __LINE__,
                          static_cast<int>(fault->code));
    }
    // Counted only after the point that can throw, because a constructor that throws gets no
    // destructor call to take the count back.
    ++t_impersonations;
}

CImpersonator::~CImpersonator() {
    if (!m_pToken) return;
    // The count belongs to the thread, so the object must be destroyed on the thread that made it.
    // Nested scopes add up, and the thread impersonates until the outermost one ends.
    --t_impersonations;
    zqcontrol::Recorder::Record(zqcontrol::identity::kOpCImpersonatorRevert);
}

void zqcontrol::identity::CheckCallUnderImpersonation(char const* op) {
    // This test comes before the fault plan so that calls outside an impersonation do not use up
    // its faults.
    if (t_impersonations == 0) return;
    auto fault = zqcontrol::Faults::Check(kOpCallUnderImpersonation);
    if (!fault || fault->kind != zqcontrol::Fault::Kind::Fail) return;
    throw ZqException(op, std::string("Injected failure of ") + op + " under impersonation", __FILE__, __LINE__,
                      static_cast<int>(fault->code));
}
