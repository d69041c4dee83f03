#pragma once
// Named performance counters in a tree of groups. Handles are shared pointers; creating a
// name that already exists in a group hands back the existing object, so tests and
// tools can find a counter by its path. Every counter carries the use count of its holders
// (CRefCountedBase); the registry's own reference and lookups are not uses.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/counters/RefCountedBase.h"

class CAvgRateCounter : public CRefCountedBase {
public:
    explicit CAvgRateCounter(std::string name) : m_sName(std::move(name)) {}

    std::string const& Name() const { return m_sName; }
    void Start();
    // Ends one timed operation that moved `count` units; nothing when not started.
    void Stop(uint64_t count);
    uint64_t TotalValue() const;
    double TotalSeconds() const;
    uint64_t Samples() const;

private:
    std::string const m_sName;
    mutable std::mutex m_mu;
    bool m_bRunning = false;
    uint64_t m_ullStartTicks = 0;
    uint64_t m_ullTotalTicks = 0;
    uint64_t m_ullTotalValue = 0;
    uint64_t m_ullSamples = 0;
};

class CSimpleCounter : public CRefCountedBase {
public:
    explicit CSimpleCounter(std::string name) : m_sName(std::move(name)) {}

    std::string const& Name() const { return m_sName; }
    void Increment(int64_t n = 1) { m_llValue.fetch_add(n, std::memory_order_relaxed); }
    int64_t Value() const { return m_llValue.load(std::memory_order_relaxed); }

private:
    std::string const m_sName;
    std::atomic<int64_t> m_llValue{0};
};

class CCounterGroup : public CRefCountedBase {
public:
    // Joins the parts of a composite group name.
    static char const* const s_Separator;

    explicit CCounterGroup(std::string name) : m_sName(std::move(name)) {}

    std::string const& Name() const { return m_sName; }
    std::shared_ptr<CCounterGroup> CreateGroup(std::string const& name);
    std::shared_ptr<CAvgRateCounter> CreateAvgRateCounter(std::string const& name);
    std::shared_ptr<CSimpleCounter> CreateSimpleCounter(std::string const& name);

    // Null when there is no such member.
    std::shared_ptr<CCounterGroup> FindGroup(std::string const& name) const;
    std::shared_ptr<CAvgRateCounter> FindAvgRateCounter(std::string const& name) const;
    std::shared_ptr<CSimpleCounter> FindSimpleCounter(std::string const& name) const;

private:
    std::string const m_sName;
    mutable std::mutex m_mu;
    std::map<std::string, std::shared_ptr<CCounterGroup>> m_groups;
    std::map<std::string, std::shared_ptr<CAvgRateCounter>> m_rates;
    std::map<std::string, std::shared_ptr<CSimpleCounter>> m_simples;
};

// A counter tree. Root() is the process-wide tree; an object of its own gives a private
// tree under LocalRoot().
class CCounters {
public:
    CCounters() : m_pRoot(std::make_shared<CCounterGroup>("")) {}

    static std::shared_ptr<CCounterGroup> Root();
    std::shared_ptr<CCounterGroup> const& LocalRoot() const { return m_pRoot; }

private:
    std::shared_ptr<CCounterGroup> m_pRoot;
};
