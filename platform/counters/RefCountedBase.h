#pragma once
// Base of every counter handed out by the counter registry. Besides the shared ownership
// the registry keeps a use count: how many holders a counter has, whatever else keeps the
// object alive (the registry itself, a lookup in progress).
#include <atomic>

class CRefCountedBase {
public:
    CRefCountedBase(CRefCountedBase const&) = delete;
    CRefCountedBase& operator=(CRefCountedBase const&) = delete;

    void IncUseCount() { m_lUseCount.fetch_add(1, std::memory_order_relaxed); }
    void DecUseCount() { m_lUseCount.fetch_sub(1, std::memory_order_acq_rel); }
    long UseCount() const { return m_lUseCount.load(std::memory_order_acquire); }

protected:
    CRefCountedBase() = default;
    ~CRefCountedBase() = default;

private:
    std::atomic<long> m_lUseCount{0};
};
