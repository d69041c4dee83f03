#pragma once
// The one platform time source. Every sleep, timed wait and clock reading goes through
// it so that tests can run the clock faster than real time or drive it by hand.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace ZqTime {

enum class Mode { Real, Scaled, Manual };

// Monotonic milliseconds on the platform clock.
uint64_t NowMs();
// Seconds since the epoch on the platform clock (real time plus what the test clock added).
int64_t WallSeconds();
// Sleeps for the given platform milliseconds. On the manual clock it advances the clock
// and returns at once.
void SleepMs(uint64_t ms);

Mode CurrentMode();
// Real time that corresponds to the given platform milliseconds (Real and Scaled modes).
std::chrono::nanoseconds RealDuration(uint64_t ms);
constexpr int64_t kSecondsPerDay = 86400;
// Real slice between checks of a manual-clock deadline.
constexpr std::chrono::milliseconds kManualSlice{2};

// Waits on cv (lk held) until pred() holds or ms platform milliseconds have passed.
// Returns pred() at the end.
template <class Lock, class Cv, class Pred>
bool WaitFor(Cv& cv, Lock& lk, uint64_t ms, Pred pred) {
    if (pred()) return true;
    if (CurrentMode() == Mode::Manual) {
        uint64_t const deadline = NowMs() + ms;
        while (!pred()) {
            if (NowMs() >= deadline) return pred();
            cv.wait_for(lk, kManualSlice);
        }
        return true;
    }
    auto const deadline = std::chrono::steady_clock::now() + RealDuration(ms);
    return cv.wait_until(lk, deadline, pred);
}

// Manual mode and scaled mode waits are bounded by these for infinite waits.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

}  // namespace ZqTime

// Platform sleep used throughout the system.
inline void YJSLEEP_InTeRnAl(uint64_t ms) { ZqTime::SleepMs(ms); }
