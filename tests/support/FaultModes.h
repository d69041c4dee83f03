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

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The N a fault loop over `calls` counted calls takes for its mode number `mode`: every N;
// under ThreadSanitizer, many times slower, every fourth, each mode from another start so
// that together they cover more, the last call always among them.
inline std::vector<uint64_t> FaultLoopNths(uint64_t calls, size_t mode) {
    uint64_t const stride = kThreadSanitizer ? 4 : 1;
    std::vector<uint64_t> nths;
    for (uint64_t n = 1 + mode % stride; n <= calls; n += stride) nths.push_back(n);
    if (calls > 0 && (nths.empty() || nths.back() != calls)) nths.push_back(calls);
    return nths;
}

}  // namespace zqtest
