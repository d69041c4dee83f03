#pragma once
// A forked child process for the tests that need a second process (file locks, crashes).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/control/ZqControl.h"

namespace zqtest {

// Runs `body` in a child process and returns its exit status (the child never returns to
// the test). A crash of the child is reported as 255.
inline int InChild(std::function<int()> const& body) {
    pid_t const pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Runs `body` in a child process as InChild does; calls receives how many calls of the
// operations the child made (summed), for a fault sweep to step through.
inline int CountCallsInChild(std::vector<std::string> const& ops, std::function<int()> const& body,
                             uint64_t& calls) {
    int fds[2];
    calls = 0;
    if (::pipe(fds) != 0) return 255;
    int const status = InChild([&] {
        ::close(fds[0]);
        int const r = body();
        uint64_t n = 0;
        for (auto const& op : ops) n += zqcontrol::Faults::CallCount(op);
        if (::write(fds[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 100;
        return r;
    });
    ::close(fds[1]);
    if (::read(fds[0], &calls, sizeof calls) != static_cast<ssize_t>(sizeof calls)) calls = 0;
    ::close(fds[0]);
    return status;
}

}  // namespace zqtest
