#pragma once
// A forked child process for the tests that need a second process (file locks, crashes).
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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

}  // namespace zqtest
