// CLoggedOnUser and CImpersonator: no-ops unless a test arms a fault.
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/base/ZqException.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FileInterface.h"
#include "platform/identity/LoggedOnUser.h"
#include "tests/support/InChild.h"
#include "tests/support/ZqTestEnv.h"

// Logging on and impersonating have no lasting effect here beyond a kept name, a token and
// recorded calls, and the tests check those along with the armed failures. A CLoggedOnUser
// supplies the token, a CImpersonator holds it for a scope, and file calls made in that scope can
// be made to throw. The operation counts and armed faults are shared through zqcontrol, so what a
// test expects depends on the calls made before it.
class IdentityTest : public ZqTestEnv {};

TEST_F(IdentityTest, InitKeepsTheAccountAndGivesAToken) {
    CLoggedOnUser user;
    EXPECT_EQ(user.GetToken(), nullptr);
    ASSERT_TRUE(user.Init("backup", "pw", true));
    EXPECT_TRUE(user.IsLoggedOn());
    EXPECT_EQ(user.UserName(), "backup");
    EXPECT_NE(user.GetToken(), nullptr);
    ASSERT_TRUE(user.Logon());
    EXPECT_EQ(user.UserName(), "backup");

    // Without Init, Logon takes its name from the process user.
    CLoggedOnUser process;
    ASSERT_TRUE(process.Logon());
    EXPECT_FALSE(process.UserName().empty());

    // Counting starts when the fault is armed: the Init above is not included, so the first call
    // from here on fails.
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCLoggedOnUserInit, 1, 0, 1);
    CLoggedOnUser failing;
    EXPECT_FALSE(failing.Init("backup", "pw", true));
    EXPECT_EQ(failing.GetToken(), nullptr);
}

// The process user's name is kept between logons, but only while the process is that user.
TEST_F(IdentityTest, LogonNamesTheEffectiveUserOfTheMoment) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the effective user needs root";
    // The effective user belongs to the whole process, so it is changed in a child and the test
    // process keeps its own. The nonzero statuses tell which step failed.
    int const status = zqtest::InChild([] {
        auto nameOf = [](uid_t uid) {
            struct passwd* pw = ::getpwuid(uid);
            return pw ? std::string(pw->pw_name) : std::to_string(uid);
        };
        uid_t const other = 65534;
        CLoggedOnUser before;
        if (!before.Logon() || before.UserName() != nameOf(0)) return 1;
        // Two equal names could not show whether the second logon looked the user up again, so
        // that case ends with 2.
        if (nameOf(other) == nameOf(0) || ::seteuid(other) != 0) return 2;
        CLoggedOnUser after;
        if (!after.Logon()) return 3;
        return after.UserName() == nameOf(other) ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(IdentityTest, ImpersonationIsANoOpUntilArmedToThrow) {
    CLoggedOnUser user;
    ASSERT_TRUE(user.Init("backup", "pw", true));
    {
        // A null token starts no impersonation and so needs no revert, which is why two objects
        // leave a count of one.
        CImpersonator none(nullptr);
        EXPECT_FALSE(none.IsImpersonating());
        CImpersonator as(user.GetToken());
        EXPECT_TRUE(as.IsImpersonating());
    }
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::identity::kOpCImpersonatorRevert), 1u);

    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1, 0, 13);
    try {
        CImpersonator as(user.GetToken());
        FAIL() << "no exception";
    } catch (ZqException const& e) {
        EXPECT_EQ(e.getErrno(), 13);
    }
    // The constructor threw, so no destructor ran and the count is still the one from the first
    // block.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::identity::kOpCImpersonatorRevert), 1u);
}

TEST_F(IdentityTest, AFileCallUnderImpersonationThrowsWhenArmed) {
    CLoggedOnUser user;
    ASSERT_TRUE(user.Init("backup", "pw", true));
    std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(CFSInitParams{}));
    std::string const path = PathIn("f");
    // Write is the first call counted and Flush the second, so Flush is the one that throws. Close
    // comes third and succeeds.
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCallUnderImpersonation, 2, 0, 28);
    // Not impersonating: neither failed nor counted.
    EXPECT_FALSE(f->Open(path.c_str(), CFileInterface::kOpenSetCreateReadWrite, 0600).IsError());
    CImpersonator as(user.GetToken());
    uint32_t n = 0;
    EXPECT_FALSE(f->Write("a", 1, &n).IsError());
    try {
        f->Flush();
        FAIL() << "no exception";
    } catch (ZqException const& e) {
        EXPECT_EQ(e.getErrno(), 28);
    }
    EXPECT_FALSE(f->Close().IsError());
}
