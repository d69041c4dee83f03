#pragma once
// Exponential moving average of timed operations, with whole-run totals and the totals
// of a restartable current set. The first N samples give their plain mean; each later
// sample moves the average by 2/(N+1) towards itself.
#include <cstdint>
#include <string>

class CExpMovingAverage {
public:
    explicit CExpMovingAverage(int window);

    void SetConfig(int window, std::string const& name);
    void Reset();
    // Folds count units of value/count into the average; a count of 0 is ignored.
    void Add(double value, unsigned int count);
    void UpdateTimeDelta(double seconds);
    void UpdateTimeDeltaAndBytes(double seconds, unsigned long long bytes);
    void ResetCurrSet() { m_bRestartCurrSet = true; }

    double AvgExp() const { return m_dAverage; }
    // Quotients of the totals; 0 while the divisor is 0.
    double AvgTotal() const;
    double AvgThroughput() const;
    double AvgThroughputCurrSet() const;

    uint64_t GetTotalCount() const { return m_ullTotalCount; }
    double GetTotalTime() const { return m_dTotalTime; }
    uint64_t GetTotalBytes() const { return m_ullTotalBytes; }
    uint64_t GetCurrBytes() const { return m_ullCurrBytes; }
    int GetSamples() const { return m_nSamples; }
    std::string GetName() const { return m_sName; }

private:
    double m_dAverage = 0;
    double m_dFactor = 0;
    double m_dTotalTime = 0;
    double m_dCurrTime = 0;
    uint64_t m_ullTotalCount = 0;
    uint64_t m_ullTotalBytes = 0;
    uint64_t m_ullCurrBytes = 0;
    int32_t m_nSamples = 0;
    int32_t m_nWindow = 0;
    bool m_bRestartCurrSet = false;
    std::string m_sName;
};
