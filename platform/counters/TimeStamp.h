#pragma once
// Points in time and durations on the platform clock. Ticks are 100-ns units, so the
// difference of two stamps is directly a CTimeInterval.
#include <cstdint>

class CTimeInterval {
public:
    CTimeInterval() = default;
    explicit CTimeInterval(int64_t count) : m_llCount(count) {}

    int64_t Count() const { return m_llCount; }
    void Clear() { m_llCount = 0; }
    double AsSeconds() const { return static_cast<double>(m_llCount) / 10000000.0; }

private:
    int64_t m_llCount = 0;
};

class CTimeStamp {
public:
    static constexpr uint64_t kTicksPerSecond = 10000000;

    CTimeStamp() = default;
    explicit CTimeStamp(int64_t ticks) : m_llTicks(ticks) {}

    // The current time of the platform clock.
    static CTimeStamp Now();
    static uint64_t Frequency() { return kTicksPerSecond; }

    int64_t Ticks() const { return m_llTicks; }
    CTimeInterval operator-(CTimeStamp const& other) const { return CTimeInterval(m_llTicks - other.m_llTicks); }

private:
    int64_t m_llTicks = 0;
};
