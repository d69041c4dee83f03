#pragma once
// Message context of the media-manager client; every media-manager record is built on one.
#include <cstdint>
#include <string>

class MLMMessageInstance {
public:
    explicit MLMMessageInstance(int64_t jobId = 0) : m_llJobId(jobId) {}

    // 0 when the context is ready; otherwise the media manager's error number.
    int Init(int kind, char const* text);
    int Init(int kind) { return Init(kind, nullptr); }
    // Ends the exchange with the media manager.
    void abort();

    // Message cache of a stream: replies of the media manager are kept per job and RCID.
    // 0 on success.
    int initMsgCache(int64_t jobId, int rcid);
    // Every request goes to the media manager.
    void skipMsgCache();

    bool IsInitialized() const { return m_bInitialized; }
    int Kind() const { return m_iKind; }
    std::string const& Text() const { return m_sText; }
    int64_t JobId() const { return m_llJobId; }
    // The job the following requests are made for.
    void setContextId(int64_t jobId) { m_llJobId = jobId; }

private:
    int64_t m_llJobId;
    int m_iKind = 0;
    std::string m_sText;
    bool m_bInitialized = false;
    bool m_bMsgCache = false;
};

namespace zqcontrol::server {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpMLMMessageInstanceAbort[] = "MLMMessageInstance::abort";
inline constexpr char kOpMLMMessageInstanceInit[] = "MLMMessageInstance::Init";
}  // namespace zqcontrol::server
