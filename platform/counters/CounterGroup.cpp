/*
 * Hands out named counters from groups, creating each on first request and giving back the same
 * object afterwards. A group guards its maps with its own mutex, and the helpers GetOrCreate and
 * Lookup rely on the caller holding it. A rate counter adds up ticks, units and samples over
 * Start/Stop pairs.
 */
#include "platform/counters/CounterGroup.h"

#include "platform/counters/TimeStamp.h"

char const* const CCounterGroup::s_Separator = "/";

namespace {

uint64_t NowTicks() { return static_cast<uint64_t>(CTimeStamp::Now().Ticks()); }

template <class T>
std::shared_ptr<T> GetOrCreate(std::map<std::string, std::shared_ptr<T>>& m, std::string const& name) {
    // operator[] leaves a null slot for a new name, which the next line fills while the caller's
    // lock is held.
    auto& slot = m[name];
    if (!slot) slot = std::make_shared<T>(name);
    return slot;
}

template <class T>
std::shared_ptr<T> Lookup(std::map<std::string, std::shared_ptr<T>> const& m, std::string const& name) {
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
}

}  // namespace

void CAvgRateCounter::Start() {
    std::lock_guard g(m_mu);
    // A second Start without a Stop moves the start forward, and the time before it is not
    // counted.
    m_ullStartTicks = NowTicks();
    m_bRunning = true;
}

void CAvgRateCounter::Stop(uint64_t count) {
    std::lock_guard g(m_mu);
    if (!m_bRunning) return;
    m_ullTotalTicks += NowTicks() - m_ullStartTicks;
    m_ullTotalValue += count;
    ++m_ullSamples;
    m_bRunning = false;
}

uint64_t CAvgRateCounter::TotalValue() const {
    std::lock_guard g(m_mu);
    return m_ullTotalValue;
}

double CAvgRateCounter::TotalSeconds() const {
    std::lock_guard g(m_mu);
    // Covers finished samples only: 25,000,000 ticks at 10,000,000 a second give 2.5.
    return static_cast<double>(m_ullTotalTicks) / static_cast<double>(CTimeStamp::Frequency());
}

uint64_t CAvgRateCounter::Samples() const {
    std::lock_guard g(m_mu);
    return m_ullSamples;
}

std::shared_ptr<CCounterGroup> CCounterGroup::CreateGroup(std::string const& name) {
    std::lock_guard g(m_mu);
    return GetOrCreate(m_groups, name);
}

std::shared_ptr<CAvgRateCounter> CCounterGroup::CreateAvgRateCounter(std::string const& name) {
    std::lock_guard g(m_mu);
    return GetOrCreate(m_rates, name);
}

std::shared_ptr<CSimpleCounter> CCounterGroup::CreateSimpleCounter(std::string const& name) {
    std::lock_guard g(m_mu);
    return GetOrCreate(m_simples, name);
}

std::shared_ptr<CCounterGroup> CCounterGroup::FindGroup(std::string const& name) const {
    std::lock_guard g(m_mu);
    return Lookup(m_groups, name);
}

std::shared_ptr<CAvgRateCounter> CCounterGroup::FindAvgRateCounter(std::string const& name) const {
    std::lock_guard g(m_mu);
    return Lookup(m_rates, name);
}

std::shared_ptr<CSimpleCounter> CCounterGroup::FindSimpleCounter(std::string const& name) const {
    std::lock_guard g(m_mu);
    return Lookup(m_simples, name);
}

std::shared_ptr<CCounterGroup> CCounters::Root() {
    // The pointer is never deleted, so the tree stays usable while static objects are destroyed at
    // exit.
    static auto* root = new std::shared_ptr<CCounterGroup>(std::make_shared<CCounterGroup>(""));
    return *root;
}
