/*
 * Each timed operation feeds running sums, which the getters divide on demand, and an average that
 * Add updates at once. Updates with bytes also feed the current set. Nothing here locks, so
 * callers sharing an object must serialize their calls.
 */
#include "common/ExpMovingAverage.h"

CExpMovingAverage::CExpMovingAverage(int window) {
    Reset();
    SetConfig(window, std::string());
}

void CExpMovingAverage::SetConfig(int window, std::string const& name) {
    // A negative window would make the factor divide by zero at -1; below 1 every sample
    // replaces the average anyway.
    m_nWindow = window < 0 ? 0 : window;
    // Window 9 gives 0.2. Window 0 gives 2, which is never applied because Add then replaces the
    // average outright.
    m_dFactor = 2.0 / (static_cast<double>(m_nWindow) + 1.0);
    m_sName = name;
}

// Window, factor and name survive a reset.
void CExpMovingAverage::Reset() {
    m_dAverage = 0;
    m_dTotalTime = 0;
    m_dCurrTime = 0;
    m_ullTotalCount = 0;
    m_ullTotalBytes = 0;
    m_ullCurrBytes = 0;
    m_nSamples = 0;
    m_bRestartCurrSet = false;
}

void CExpMovingAverage::Add(double value, unsigned int count) {
    if (count == 0) return;
    double const x = value / count;
    if (count >= static_cast<unsigned int>(m_nWindow)) {
        m_dAverage = x;
        m_nSamples = m_nWindow;
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (m_nSamples < m_nWindow) {
            // Warming up: the plain mean so far. One unit per call while warming up.
            m_dAverage = (m_dAverage * m_nSamples + x) / (m_nSamples + 1);
            ++m_nSamples;
            return;
        }
        // With window 3 the factor is 0.5: after samples 2, 4 and 6 the mean is 4, and a further
        // 10 moves it to 7.
        m_dAverage = m_dFactor * x + (1.0 - m_dFactor) * m_dAverage;
    }
}

void CExpMovingAverage::UpdateTimeDelta(double seconds) {
    m_dTotalTime += seconds;
    ++m_ullTotalCount;
    Add(seconds, 1);
}

void CExpMovingAverage::UpdateTimeDeltaAndBytes(double seconds, unsigned long long bytes) {
    m_dTotalTime += seconds;
    ++m_ullTotalCount;
    // Clearing waits until here, so the finished set stays readable after ResetCurrSet.
    if (m_bRestartCurrSet) {
        m_ullCurrBytes = 0;
        m_dCurrTime = 0;
        m_bRestartCurrSet = false;
    }
    m_dCurrTime += seconds;
    m_ullCurrBytes += bytes;
    m_ullTotalBytes += bytes;
    Add(seconds, 1);
}

double CExpMovingAverage::AvgTotal() const {
    return m_ullTotalCount ? m_dTotalTime / static_cast<double>(m_ullTotalCount) : 0.0;
}

// Time from UpdateTimeDelta counts too, though it brings no bytes.
double CExpMovingAverage::AvgThroughput() const {
    return m_dTotalTime != 0.0 ? static_cast<double>(m_ullTotalBytes) / m_dTotalTime : 0.0;
}

double CExpMovingAverage::AvgThroughputCurrSet() const {
    return m_dCurrTime != 0.0 ? static_cast<double>(m_ullCurrBytes) / m_dCurrTime : 0.0;
}
