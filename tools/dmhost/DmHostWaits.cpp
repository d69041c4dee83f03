#include "tools/dmhost/DmHostWaits.h"

namespace fs = std::filesystem;

namespace dmhost {

namespace {

std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

}  // namespace

void RequestStop(int signal) noexcept {
    int none = 0;
    g_stopSignal.compare_exchange_strong(none, signal);
}

int StopSignal() noexcept { return g_stopSignal.load(); }

int FailStopped(HostError& error, int signal, std::string const& what) {
    char const* name = ::sigabbrev_np(signal);
    return Fail(error, MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINTR)),
                what + " stopped by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(signal)));
}

}  // namespace dmhost
