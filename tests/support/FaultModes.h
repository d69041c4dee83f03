#pragma once
// The two plans of a fault loop: every call from the Nth on failing, and the Nth alone (a
// transient fault), and the N a loop takes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/ZqControl.h"

namespace zqtest {

struct FaultMode {
    char const* name;
    void (*plan)(std::vector<std::string> const& ops, uint64_t nth, uint32_t family, int64_t code,
                 std::optional<uint64_t> tornBytes);
};

inline constexpr FaultMode kFaultModes[] = {{"every call from n on", &zqcontrol::Faults::FailEveryFrom},
                                            {"call n alone", &zqcontrol::Faults::FailOnlyNth}};

// Whether a sanitizer instruments this build (AddressSanitizer or ThreadSanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Which N of a crash sweep run. A sweep forks a child for each N; under a sanitizer a child
// costs many times what it costs in the release build, where every sweep runs whole (but
// for a spread one, see Spread). There a
// sweep takes one N in kStride, from a start that rotates from day to day (UTC), each mode of
// a sweep from another start so that together they cover more; in kStride days every N has
// run. ZQ_SWEEP=full runs every N; ZQ_SWEEP=k runs sample k again (the sample is printed
// once by each test process that sweeps).
class SweepSample {
public:
    // Every N where a child costs little; one in five under a sanitizer (odd, so that a sweep
    // that alternates a variant with N, such as a torn write, meets each in every sample).
    static constexpr uint64_t kStride = kSanitized ? 5 : 1;

    // `mode`: which mode of its sweep the loop runs, counted from 0.
    explicit SweepSample(size_t mode = 0);

    // Whether the sweep runs N (counted from 1), for a loop that ends when a run outlives its
    // fault and so knows no last N beforehand.
    bool Takes(uint64_t n) const { return m_stride == 1 || (n - 1) % m_stride == m_start; }

    // The N the sweep runs among `whole`, every N it may take, ascending: those it takes by
    // their place in `whole`, the last always among them.
    std::vector<uint64_t> Of(std::vector<uint64_t> const& whole) const;

    // For a sweep too costly to run every call in any build: about `runs` of the calls 1 to
    // `calls`, evenly spread with the last among them, sampled as Of does; every call with
    // ZQ_SWEEP=full.
    std::vector<uint64_t> Spread(uint64_t calls, uint64_t runs) const;

    // The sample as ZQ_SWEEP names it, for a failure message.
    std::string Name() const;

private:
    uint64_t m_stride = 1;
    uint64_t m_start = 0;
    uint64_t m_sample = 0;
    bool m_full = false;  // ZQ_SWEEP=full
};

// The N a fault loop over `calls` counted calls takes for its mode number `mode`: every N,
// or SweepSample's share of them.
inline std::vector<uint64_t> FaultLoopNths(uint64_t calls, size_t mode) {
    std::vector<uint64_t> whole;
    for (uint64_t n = 1; n <= calls; ++n) whole.push_back(n);
    return SweepSample(mode).Of(whole);
}

}  // namespace zqtest
