#pragma once
// One child process: started from a program path with a command line, then waited for.
#include <sys/types.h>

#include <string>

namespace zqcontrol::threads {
// Operations for zqcontrol::Faults (a planned failure) and zqcontrol::Recorder.
// StartProcess records "<path>|<command line>"; WaitForProcessToEnd records the time-out.
inline constexpr char kOpStartProcess[] = "ZqProcess::StartProcess";
inline constexpr char kOpWaitForProcessToEnd[] = "ZqProcess::WaitForProcessToEnd";
}  // namespace zqcontrol::threads

class ZqProcess {
public:
    ZqProcess() = default;
    // A child still running is left to run; one that has ended is reaped.
    ~ZqProcess();
    ZqProcess(ZqProcess const&) = delete;
    ZqProcess& operator=(ZqProcess const&) = delete;

    // Runs the program at `path` itself (no search path, no shell) with the command line
    // split on blanks as its arguments, the first being its name. Does not wait. False with
    // the reason in *error when it cannot be started or a process is already running.
    bool StartProcess(char const* path, char const* commandLine, std::string* error, int flags);
    // Waits up to timeoutMs platform milliseconds (-1: no limit) for the started program.
    // True with its exit status (128 + signal when a signal ended it).
    bool WaitForProcessToEnd(int* exitStatus, std::string* error, int timeoutMs);

    // The same with a character buffer: on failure the error text, at most size bytes,
    // the last byte of the buffer zero; untouched on success.
    bool StartProcess(char const* path, char const* commandLine, char* error, int size, int flags);
    bool WaitForProcessToEnd(int& exitStatus, char* error, int size, int timeoutMs);

private:
    pid_t m_pid = -1;
};
