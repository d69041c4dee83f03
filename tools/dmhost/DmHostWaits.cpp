/*
 * Keeps the first stop signal in a lock-free flag and lets the reading of an answer end on it:
 * ReadAnswerLine calls WaitReadable before each byte, which checks the flag around short polls.
 */
#include "tools/dmhost/DmHostWaits.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace dmhost {

namespace {

std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

}  // namespace

void RequestStop(int signal) noexcept {
    int none = 0;
    // Swaps only from 0, so SIGINT (2) followed by SIGTERM (15) leaves 2.
    g_stopSignal.compare_exchange_strong(none, signal);
}

int StopSignal() noexcept { return g_stopSignal.load(); }

int FailStopped(HostError& error, int signal, std::string const& what) {
    char const* name = ::sigabbrev_np(signal);
    return Fail(error, MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINTR)),
                what + " stopped by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(signal)));
}

int WaitReadable(int fd) {
    for (;;) {
        if (StopSignal() != 0) return 0;
        pollfd ready{fd, POLLIN, 0};
        // The timeout bounds the delay when a signal lands between the check above and the poll.
        int const polled = ::poll(&ready, 1, kStopPollMs);
        if (polled < 0 && errno != EINTR) return -1;
        if (polled > 0 && StopSignal() == 0) return 1;
    }
}

bool ReadAnswerLine(int fd, std::string& line) {
    line.clear();
    for (;;) {
        if (WaitReadable(fd) <= 0) return false;
        char c = 0;
        // Single bytes, so input after the newline stays unread in fd.
        ssize_t const n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // At end of input, "yes" without a newline still counts as a line.
        if (n <= 0) return n == 0 && !line.empty();
        if (c == '\n') return true;
        line += c;
    }
}

}  // namespace dmhost
