// MDLock: a named lock held by another process times out, one holder per name, names kept in the lock folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/MDLock.h"
#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Exercises MDLock between two processes and between objects of one process, and the mapping from
// lock names to file names. Holder forks a child that takes a lock, reports the outcome over one
// pipe and keeps the lock until Release writes to a second pipe. Failures are told apart by
// getLastError: ETIMEDOUT when someone else holds the name, EDEADLK when the same object locks
// twice, EINVAL for an empty name.
class MDLockTest : public ZqTestEnv {};

// A child process that holds the named lock until the parent writes to `release`.
struct Holder {
    pid_t pid = -1;
    int release = -1;

    bool Start(char const* name) {
        int ready[2], go[2];
        // Both pipes must exist before the fork, so that parent and child share their ends.
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return false;
        pid = ::fork();
        if (pid == 0) {
            MDLock lock(name);
            char c = lock.set(1000) ? 'y' : 'n';
            // _exit skips the exit handlers and static destructors copied from the test process.
            // Codes 2, 3 and 4 tell a failed report, a failed wait and a failed unset apart.
            if (::write(ready[1], &c, 1) != 1) ::_exit(2);
            if (::read(go[0], &c, 1) != 1) ::_exit(3);
            ::_exit(lock.unset() ? 0 : 4);
        }
        ::close(ready[1]);
        ::close(go[0]);
        release = go[1];
        char c = 0;
        // Blocks until the child has tried the lock. The parent's own write end is closed by now,
        // so a child that dies early gives end of file and a false result, not a hang.
        bool ok = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        return ok;
    }
    // Call once, after a successful Start. It waits for the child to end, so the lock is free on
    // return; 0 means that unset succeeded in the child.
    int Release() {
        char c = 'x';
        if (::write(release, &c, 1) != 1) return -1;
        ::close(release);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(MDLockTest, LockHeldByAnotherProcessTimesOutThenSucceedsAfterRelease) {
    Holder holder;
    ASSERT_TRUE(holder.Start("ZQCHMntPathRegLock"));

    // The long wait of the mount-path lookup runs on the platform clock.
    zqcontrol::Clock::SetManual();
    uint64_t const start = ZqTime::NowMs();
    MDLock lock("ZQCHMntPathRegLock");
    EXPECT_FALSE(lock.set(300000));
    EXPECT_EQ(lock.getLastError(), ETIMEDOUT);
    EXPECT_FALSE(lock.isSet());
    EXPECT_GE(ZqTime::NowMs() - start, 300000u);
    zqcontrol::Clock::SetReal();

    EXPECT_FALSE(lock.set(0));
    ASSERT_EQ(holder.Release(), 0);
    EXPECT_TRUE(lock.set(5000));
    EXPECT_TRUE(lock.unset());
    EXPECT_FALSE(lock.unset());
}

TEST_F(MDLockTest, OneHolderPerNameAndNotReentrant) {
    MDLock a("drive-SN123");
    MDLock b("drive-SN123");
    MDLock other("drive-SN124");
    ASSERT_TRUE(a.set(MDLock::kInfinite));
    EXPECT_FALSE(a.set(0));
    EXPECT_EQ(a.getLastError(), EDEADLK);
    EXPECT_FALSE(b.set(0));
    EXPECT_EQ(b.getLastError(), ETIMEDOUT);
    EXPECT_TRUE(other.set(0));
    {
        MDLockGuard guard(b, 0);
        EXPECT_FALSE(guard.held());
    }
    a.unset();
    {
        // This guard gets the lock and gives it back at the closing brace, which is what lets the
        // last set on a succeed.
        MDLockGuard guard(b, 0);
        EXPECT_TRUE(guard.held());
        EXPECT_FALSE(a.set(0));
    }
    EXPECT_TRUE(a.set(0));
}

TEST_F(MDLockTest, NamesStayInTheLockFolderAndNeverCollide) {
    struct Case {
        char const* name;
        char const* file;
    } const cases[] = {
        {"ZQCHMntPathRegLock", "ZQCHMntPathRegLock.lock"},
        {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd.lock"},
        {"a/b", "a%2Fb.lock"},
        {"a%2Fb", "a%252Fb.lock"},
        {".hidden", "%2Ehidden.lock"},
        {"SN 12\n", "SN%2012%0A.lock"},
        {"", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MDLock::FileNameOf(c.name), c.file);
    }
    // An overlong name is refused and not cut short, since cutting could map two names to one
    // file.
    EXPECT_EQ(MDLock::FileNameOf(std::string(300, 'x')), "");

    MDLock escape("../escape");
    ASSERT_TRUE(escape.set(0));
    EXPECT_EQ(escape.getPath(), PathIn("locks/%2E.%2Fescape.lock"));
    EXPECT_EQ(::access(escape.getPath().c_str(), F_OK), 0);
    MDLock empty("");
    EXPECT_FALSE(empty.set(0));
    EXPECT_EQ(empty.getLastError(), EINVAL);
}

}  // namespace
