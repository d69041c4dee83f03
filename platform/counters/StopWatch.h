#pragma once
// Stop watch and average counter on the platform clock. A stop watch adds up the time of
// every Start/Stop pair until Reset; the average counter counts those pairs.
#include <cstdint>
#include <string>

class EvDebug;

class CStopWatch {
public:
    explicit CStopWatch(EvDebug* pDebug = nullptr);

    void Start();
    // Adds the time since Start; nothing when not running.
    void Stop();
    void Reset();
    bool IsRunning() const { return m_bRunning; }

    // Seconds measured so far (a running lap included); 0.0 when the frequency is 0.
    double Time() const;

private:
    [[maybe_unused]] EvDebug* m_pDebug;  // no report of the stop watch uses it yet
    uint64_t m_ullFrequency;
    uint64_t m_ullStartTicks = 0;
    uint64_t m_ullElapsedTicks = 0;
    bool m_bRunning = false;
};

class CAverageCounter {
public:
    explicit CAverageCounter(EvDebug* pDebug = nullptr) : m_StopWatch(pDebug) {}

    void Init(std::string const& name, int64_t jobId) {
        m_sName = name;
        m_llJobId = jobId;
    }
    void EnableLogging(bool enable) { m_bLogging = enable; }
    std::string const& Name() const { return m_sName; }
    int64_t JobId() const { return m_llJobId; }

    void Start() { m_StopWatch.Start(); }
    // Ends one sample; a Stop without a Start is not a sample.
    void Stop();
    void Reset();

    uint32_t Samples() const { return m_uSamples; }
    double Average() const { return m_uSamples == 0 ? 0.0 : m_StopWatch.Time() / m_uSamples; }

private:
    CStopWatch m_StopWatch;
    uint32_t m_uSamples = 0;
    std::string m_sName;
    int64_t m_llJobId = 0;
    bool m_bLogging = false;
};
