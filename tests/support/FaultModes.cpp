// The sample of a crash sweep: from ZQ_SWEEP, or rotating by the day.
#include "tests/support/FaultModes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace zqtest {

namespace {

constexpr char kSweepVariable[] = "ZQ_SWEEP";
constexpr char kWhole[] = "full";

}  // namespace

SweepSample::SweepSample(size_t mode) {
    char const* const chosen = std::getenv(kSweepVariable);
    std::string const text = chosen ? chosen : "";
    m_full = text == kWhole;
    // With stride 1 and start 0 left at their defaults, Takes and Of accept every N, and a sample
    // number in the variable is not looked at.
    if (m_full || kStride == 1) return;
    m_stride = kStride;
    // Whole days since the epoch, so the default sample moves on by one at midnight UTC.
    m_sample = static_cast<uint64_t>(std::time(nullptr) / 86400) % m_stride;
    if (!text.empty()) {
        char* end = nullptr;
        unsigned long long const k = std::strtoull(text.c_str(), &end, 10);
        // Text without digits, text after the number, or a number of m_stride or more fails the
        // test, and the loop goes on with the day's sample.
        if (end == text.c_str() || *end != '\0' || k >= m_stride) {
            ADD_FAILURE() << kSweepVariable << "=" << text << ": give " << kWhole << " or a sample from 0 to "
                          << m_stride - 1;
        } else {
            m_sample = k;
        }
    }
    // With stride 5, sample 3 and mode 1 the start is 4, so N 5, 10, 15 run; mode 2 wraps to start
    // 0.
    m_start = (m_sample + mode) % m_stride;
    static std::once_flag told;
    std::call_once(told, [this] {
        std::printf("Crash sweeps run sample %s: one call in %llu (%s=%s replays it, %s=%s runs every call)\n",
                    Name().c_str(), static_cast<unsigned long long>(m_stride), kSweepVariable, Name().c_str(),
                    kSweepVariable, kWhole);
        std::fflush(stdout);
    });
}

std::vector<uint64_t> SweepSample::Of(std::vector<uint64_t> const& whole) const {
    std::vector<uint64_t> taken;
    // The start counts places, not values: 12 entries with start 3 and stride 5 give places 3, 8
    // and the last, 11.
    for (size_t i = 0; i < whole.size(); ++i)
        if (i % m_stride == m_start || i + 1 == whole.size()) taken.push_back(whole[i]);
    return taken;
}

std::vector<uint64_t> SweepSample::Spread(uint64_t calls, uint64_t runs) const {
    uint64_t const stride = m_full ? 1 : std::max<uint64_t>(1, calls / std::max<uint64_t>(1, runs));
    std::vector<uint64_t> whole;
    // The bound lets exactly one n reach or pass the end, and min pulls it back: 11 calls in 3
    // runs give stride 3 and 1, 4, 7, 10, 11.
    for (uint64_t n = 1; n <= calls + stride - 1; n += stride) whole.push_back(std::min(n, calls));
    return Of(whole);
}

std::string SweepSample::Name() const { return m_stride == 1 ? kWhole : std::to_string(m_sample); }

}  // namespace zqtest
