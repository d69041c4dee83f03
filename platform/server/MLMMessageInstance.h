#pragma once
// Message context of the media-manager client; every media-manager record is built on one.
#include <cstdint>
#include <string>

class MLMMessageInstance {
public:
    explicit MLMMessageInstance(int64_t jobId = 0) : m_llJobId(jobId) {}
    virtual ~MLMMessageInstance() = default;

    // 0 when the context is ready; otherwise the media manager's error number.
    int Init(int kind, char const* text);
    int Init(int kind) { return Init(kind, nullptr); }
    void abort();

    bool IsInitialized() const { return m_bInitialized; }
    int Kind() const { return m_iKind; }
    int64_t JobId() const { return m_llJobId; }

private:
    int64_t m_llJobId;
    int m_iKind = 0;
    bool m_bInitialized = false;
};
