/*
 * Adds up clock ticks between Start and Stop and turns them into seconds on request; the average
 * counter adds a sample for each lap it stops.
 */
#include "platform/counters/StopWatch.h"

#include "platform/counters/TimeStamp.h"

namespace {
uint64_t WatchTicks() { return static_cast<uint64_t>(CTimeStamp::Now().Ticks()); }
}  // namespace

CStopWatch::CStopWatch(EvDebug* pDebug) : m_pDebug(pDebug), m_ullFrequency(CTimeStamp::Frequency()) {}

void CStopWatch::Start() {
    m_ullStartTicks = WatchTicks();
    m_bRunning = true;
}

void CStopWatch::Stop() {
    if (!m_bRunning) return;
    m_ullElapsedTicks += WatchTicks() - m_ullStartTicks;
    m_bRunning = false;
}

void CStopWatch::Reset() {
    m_ullStartTicks = 0;
    m_ullElapsedTicks = 0;
    m_bRunning = false;
}

double CStopWatch::Time() const {
    if (m_ullFrequency == 0) return 0.0;
    uint64_t ticks = m_ullElapsedTicks;
    // A running lap goes into the local sum alone, so reading the time neither ends the lap nor
    // counts it twice.
    if (m_bRunning) ticks += WatchTicks() - m_ullStartTicks;
    return static_cast<double>(ticks) / static_cast<double>(m_ullFrequency);
}

void CAverageCounter::Stop() {
    if (!m_StopWatch.IsRunning()) return;
    m_StopWatch.Stop();
    ++m_uSamples;
}

void CAverageCounter::Reset() {
    m_StopWatch.Reset();
    m_uSamples = 0;
}
