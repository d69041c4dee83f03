/*
 * Runs one process-wide clock in real time, at a multiple of real time, or by hand. The reading
 * and sleeping functions pick their formula from the mode and compute from the shared atomics in
 * State(), and the Clock methods switch modes by writing those atomics. Leaving scaled mode banks
 * the wall-clock gain in wallOffsetMs, so wall time keeps what it had gained. Each field is atomic
 * on its own, but a switch writes several in turn, so the order of the stores matters.
 */
#include "platform/base/ZqTime.h"

#include <atomic>
#include <thread>

#include "platform/control/ZqControl.h"

namespace {

struct ClockState {
    std::atomic<int> mode{static_cast<int>(ZqTime::Mode::Real)};
    std::atomic<double> factor{1.0};
    std::atomic<uint64_t> manualNowMs{0};
    // Scaled mode: platform ms at the switch and the real instant of the switch.
    std::atomic<uint64_t> scaledBaseMs{0};
    std::atomic<int64_t> scaledBaseRealNs{0};
    // Milliseconds the test clock has run ahead of real time (for wall-clock readings).
    std::atomic<int64_t> wallOffsetMs{0};
    // Manual mode with a frozen wall clock: the real epoch second it froze at; 0 otherwise.
    std::atomic<int64_t> frozenWallSec{0};
};

ClockState& State() {
    static ClockState s;
    return s;
}

uint64_t RealNowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

int64_t RealNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

namespace ZqTime {

Mode CurrentMode() { return static_cast<Mode>(State().mode.load()); }

uint64_t NowMs() {
    auto& s = State();
    switch (CurrentMode()) {
    case Mode::Manual: return s.manualNowMs.load();
    case Mode::Scaled: {
        double elapsedMs = static_cast<double>(RealNowNs() - s.scaledBaseRealNs.load()) / 1e6;
        // At factor 10, 250 real ms after the switch add 2500 ms to the base.
        return s.scaledBaseMs.load() + static_cast<uint64_t>(elapsedMs * s.factor.load());
    }
    case Mode::Real: break;
    }
    return RealNowMs();
}

int64_t WallSeconds() {
    auto& s = State();
    int64_t extraMs = s.wallOffsetMs.load();
    if (CurrentMode() == Mode::Scaled) {
        double elapsedMs = static_cast<double>(RealNowNs() - s.scaledBaseRealNs.load()) / 1e6;
        // std::time already counts the real part, so only the surplus is added: 2000 real ms at
        // factor 10 give 18000 ms extra, 20 s in total.
        extraMs += static_cast<int64_t>(elapsedMs * (s.factor.load() - 1.0));
    }
    int64_t const frozen = s.frozenWallSec.load();
    int64_t const real = frozen != 0 && CurrentMode() == Mode::Manual ? frozen : static_cast<int64_t>(std::time(nullptr));
    // Whole seconds only; the remainder stays in wallOffsetMs, so two advances of 500 ms together
    // add one second.
    return real + extraMs / 1000;
}

std::chrono::nanoseconds RealDuration(uint64_t ms) {
    // An infinite wait becomes a year of real time whatever the factor, which keeps a deadline
    // computed from it finite.
    if (ms >= kInfinite) return std::chrono::hours(24 * 365);
    double f = CurrentMode() == Mode::Scaled ? State().factor.load() : 1.0;
    // 1000 platform ms at factor 4 last 250 real ms.
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(ms) * 1e6 / f));
}

void SleepMs(uint64_t ms) {
    if (CurrentMode() == Mode::Manual) {
        State().manualNowMs += ms;
        State().wallOffsetMs += static_cast<int64_t>(ms);
        return;
    }
    std::this_thread::sleep_for(RealDuration(ms));
}

}  // namespace ZqTime

namespace zqcontrol {

void Clock::SetReal() {
    auto& s = State();
    // Must run while the mode, factor and base still describe the scaled run that is ending.
    if (CurrentMode() == ZqTime::Mode::Scaled) {
        double elapsedMs = static_cast<double>(RealNowNs() - s.scaledBaseRealNs.load()) / 1e6;
        s.wallOffsetMs += static_cast<int64_t>(elapsedMs * (s.factor.load() - 1.0));
    }
    s.frozenWallSec = 0;
    s.mode = static_cast<int>(ZqTime::Mode::Real);
}

void Clock::SetScaled(double factor) {
    auto& s = State();
    // Read under the old mode, so that NowMs continues from the same value after the switch.
    uint64_t now = ZqTime::NowMs();
    SetReal();
    // A factor of zero would stop the clock and make RealDuration divide by zero.
    s.factor = factor > 0 ? factor : 1.0;
    s.scaledBaseMs = now;
    s.scaledBaseRealNs = RealNowNs();
    // Stored last: until then the mode is Real and readers ignore the half-written base.
    s.mode = static_cast<int>(ZqTime::Mode::Scaled);
}

void Clock::SetManual() {
    auto& s = State();
    uint64_t now = ZqTime::NowMs();
    SetReal();
    s.manualNowMs = now;
    s.mode = static_cast<int>(ZqTime::Mode::Manual);
}

void Clock::SetManualFrozenWall() {
    SetManual();
    // Has to follow SetManual, which goes through SetReal and clears the frozen second.
    State().frozenWallSec = static_cast<int64_t>(std::time(nullptr));
}

void Clock::Advance(uint64_t ms) {
    auto& s = State();
    if (CurrentMode() != ZqTime::Mode::Manual) return;
    s.manualNowMs += ms;
    s.wallOffsetMs += static_cast<int64_t>(ms);
}

void Clock::Reset() {
    auto& s = State();
    s.mode = static_cast<int>(ZqTime::Mode::Real);
    s.factor = 1.0;
    s.manualNowMs = 0;
    s.scaledBaseMs = 0;
    s.scaledBaseRealNs = 0;
    s.wallOffsetMs = 0;
    s.frozenWallSec = 0;
}

ZqTime::Mode Clock::CurrentMode() { return ZqTime::CurrentMode(); }

}  // namespace zqcontrol
