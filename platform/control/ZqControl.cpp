#include "platform/control/ZqControl.h"

#include "platform/control/FsControl.h"
#include "platform/fs/HybridVolumesIndexFile.h"
#include "platform/fs/LiveBrowseCache.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace zqcontrol {
namespace {

struct Armed {
    Fault fault;
    uint64_t first = 0;  // absolute call number, 1-based
    uint64_t count = 0;  // 0 = open-ended
};

// FailEveryFrom: one counter over a set of operations.
struct Plan {
    std::set<std::string, std::less<>> ops;
    // Starts at zero when the plan is added, so first needs no offset for earlier calls, unlike
    // Armed::first.
    uint64_t calls = 0;
    uint64_t first = 0;  // 1-based, over the set
    uint64_t count = 0;  // 0 = open-ended
    Fault fault;
    std::optional<uint64_t> tornBytes;
};

// Calls per operation. Entries are never erased (Clear zeroes them), so a thread may keep
// a pointer to one and count without the lock.
using CallCounts = std::map<std::string, std::atomic<uint64_t>, std::less<>>;
using CallCounter = CallCounts::value_type;

struct State {
    std::mutex mu;
    CallCounts calls;
    std::map<std::string, std::vector<Armed>, std::less<>> faults;
    std::vector<Plan> plans;
    std::map<std::string, int64_t, std::less<>> knobs;
    std::vector<Call> records;
    std::map<std::string, std::deque<std::string>> scripts;
    // Whether any fault or plan is armed, and how many knobs are set: read first, without
    // the lock, so that calls of an unarmed stand-in cost next to nothing.
    std::atomic<bool> armed{false};
    std::atomic<size_t> knobCount{0};
    // Copied out under the lock and run without it: a hook may block.
    std::map<std::string, std::shared_ptr<Hooks::Hook const>, std::less<>> hooks;
    std::atomic<size_t> hookCount{0};
};

State& S() {
    static State* s = new State;  // outlives static destructors of other units
    return *s;
}

// The counter of an operation; the caller holds the lock.
CallCounter& CounterLocked(State& s, std::string_view op) {
    auto it = s.calls.find(op);
    if (it == s.calls.end()) it = s.calls.try_emplace(std::string(op)).first;
    return *it;
}

// The counter of an operation through a per-thread cache: operation names are constants,
// so the same pointer comes back on every call; other texts are matched by content. The
// cache has no destructor: exit handlers (SQLite closing its databases) still count calls
// after the thread's own objects are gone.
CallCounter& Counter(State& s, std::string_view op) {
    struct Slot {
        char const* data;
        CallCounter* counter;
    };
    constexpr size_t kSlots = 64;
    thread_local Slot cache[kSlots];
    thread_local size_t cached = 0;
    // The pointer test is a cheap filter; the text is still compared because the same address can
    // later hold another name or a longer one.
    for (size_t i = 0; i < cached; ++i)
        if (cache[i].data == op.data() && cache[i].counter->first == op) return *cache[i].counter;
    // The same name at another address is found here and gets no second slot.
    for (size_t i = 0; i < cached; ++i)
        if (cache[i].counter->first == op) return *cache[i].counter;
    CallCounter* counter;
    {
        // The mutex is not recursive, so callers such as Check must not hold it yet.
        std::lock_guard g(s.mu);
        counter = &CounterLocked(s, op);
    }
    // Once 64 names are cached, further ones take the lock on each call but still count correctly.
    if (cached < kSlots) cache[cached++] = {op.data(), counter};
    return *counter;
}

}  // namespace

// Turns nth into an absolute call number: with 5 calls already counted, nth 2 and count 1 give
// first 7, so only call 7 fails. An nth of 0 is taken as 1, the next call.
void Faults::FailNth(std::string const& op, uint64_t nth, uint32_t family, int64_t code, uint64_t count) {
    auto& s = S();
    std::lock_guard g(s.mu);
    Armed a;
    a.fault.kind = Fault::Kind::Fail;
    a.fault.family = family;
    a.fault.code = code;
    a.first = CounterLocked(s, op).second.load() + std::max<uint64_t>(nth, 1);
    a.count = count;
    s.faults[op].push_back(a);
    s.armed = true;
}

namespace {

// Shared by FailEveryFrom (count 0, open-ended) and FailOnlyNth (count 1). A name listed twice in
// ops still counts a call once, because the set drops duplicates.
void AddPlan(std::vector<std::string> const& ops, uint64_t nth, uint64_t count, uint32_t family, int64_t code,
             std::optional<uint64_t> tornBytes) {
    auto& s = S();
    std::lock_guard g(s.mu);
    Plan p;
    p.ops.insert(ops.begin(), ops.end());
    p.first = std::max<uint64_t>(nth, 1);
    p.count = count;
    p.fault.family = family;
    p.fault.code = code;
    p.tornBytes = tornBytes;
    s.plans.push_back(std::move(p));
    s.armed = true;
}

}  // namespace

void Faults::FailEveryFrom(std::vector<std::string> const& ops, uint64_t nth, uint32_t family, int64_t code,
                           std::optional<uint64_t> tornBytes) {
    AddPlan(ops, nth, 0, family, code, tornBytes);
}

void Faults::FailOnlyNth(std::vector<std::string> const& ops, uint64_t nth, uint32_t family, int64_t code,
                         std::optional<uint64_t> tornBytes) {
    AddPlan(ops, nth, 1, family, code, tornBytes);
}

// Starts with the next call and has no end. Check takes the first matching entry of the operation,
// so a FailNth armed earlier wins on the calls it covers.
void Faults::ShortIo(std::string const& op, uint64_t maxBytes) {
    auto& s = S();
    std::lock_guard g(s.mu);
    Armed a;
    a.fault.kind = Fault::Kind::Short;
    a.fault.maxBytes = maxBytes;
    a.first = CounterLocked(s, op).second.load() + 1;
    a.count = 0;
    s.faults[op].push_back(a);
    s.armed = true;
}

std::optional<Fault> Faults::Check(std::string_view op) {
    auto& s = S();
    CallCounter& counter = Counter(s, op);
    // With nothing armed only the count is kept up; faults armed later are placed relative to it.
    if (!s.armed.load(std::memory_order_acquire)) {
        counter.second.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    std::lock_guard g(s.mu);
    uint64_t n = ++counter.second;
    std::optional<Fault> hit;
    if (auto it = s.faults.find(op); it != s.faults.end()) {
        for (auto const& a : it->second) {
            // With first 7 and count 2, calls 7 and 8 match and call 9 does not; the earliest
            // armed match ends the search.
            if (n >= a.first && (a.count == 0 || n < a.first + a.count)) {
                hit = a.fault;
                break;
            }
        }
    }
    // Every plan counts the call, whether or not an earlier fault already answers it.
    for (auto& p : s.plans) {
        // The order of the tests matters: only calls of the plan's operations reach the increment,
        // and hit is looked at after it, so a call answered by something else still moves the plan
        // on.
        if (!p.ops.count(op) || ++p.calls < p.first || hit) continue;
        // With first 3 and count 1, call 3 passes this test and call 4 is left alone.
        if (p.count && p.calls >= p.first + p.count) continue;
        hit = p.fault;
        // Only call number first is torn; later ones of an open-ended plan keep the plain Fail
        // kind.
        if (p.calls == p.first && p.tornBytes) {
            hit->kind = Fault::Kind::Torn;
            hit->maxBytes = *p.tornBytes;
        }
    }
    return hit;
}

uint64_t Faults::CallCount(std::string const& op) {
    auto& s = S();
    std::lock_guard g(s.mu);
    auto it = s.calls.find(op);
    return it == s.calls.end() ? 0 : it->second.load();
}

void Faults::Clear() {
    auto& s = S();
    std::lock_guard g(s.mu);
    // Zeroing in place keeps the threads' cached pointers good. The faults must go as well, since
    // Armed::first is measured on the old counts.
    for (auto& c : s.calls) c.second = 0;
    s.faults.clear();
    s.plans.clear();
    s.armed = false;
}

void Knobs::Set(std::string const& key, int64_t value) {
    auto& s = S();
    std::lock_guard g(s.mu);
    s.knobs[key] = value;
    s.knobCount = s.knobs.size();
}

std::optional<int64_t> Knobs::Get(std::string_view key) {
    auto& s = S();
    if (s.knobCount.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard g(s.mu);
    auto it = s.knobs.find(key);
    if (it == s.knobs.end()) return std::nullopt;
    return it->second;
}

void Knobs::Erase(std::string const& key) {
    auto& s = S();
    std::lock_guard g(s.mu);
    s.knobs.erase(key);
    s.knobCount = s.knobs.size();
}

// A knob of 100 grants a wanted 60 in full and keeps 40; the next 60 gets 40 and later ones 0. A
// spent budget stays at 0 until the knob is set again, erased or cleared.
uint64_t Knobs::Take(std::string_view key, uint64_t want) {
    auto& s = S();
    if (s.knobCount.load(std::memory_order_acquire) == 0) return want;
    std::lock_guard g(s.mu);
    auto it = s.knobs.find(key);
    if (it == s.knobs.end()) return want;
    // A negative budget counts as empty and is written back as 0.
    uint64_t left = it->second > 0 ? static_cast<uint64_t>(it->second) : 0;
    uint64_t granted = std::min(left, want);
    it->second = static_cast<int64_t>(left - granted);
    return granted;
}

void Knobs::Clear() {
    auto& s = S();
    std::lock_guard g(s.mu);
    s.knobs.clear();
    s.knobCount = 0;
}

void Hooks::Set(std::string const& point, Hook hook) {
    auto& s = S();
    std::lock_guard g(s.mu);
    // Shared ownership lets a running hook finish even if it is replaced or erased meanwhile.
    s.hooks[point] = std::make_shared<Hook const>(std::move(hook));
    s.hookCount = s.hooks.size();
}

void Hooks::Erase(std::string const& point) {
    auto& s = S();
    std::lock_guard g(s.mu);
    s.hooks.erase(point);
    s.hookCount = s.hooks.size();
}

bool Hooks::Any() { return S().hookCount.load(std::memory_order_acquire) != 0; }

void Hooks::Run(std::string_view point, void const* object, std::string_view detail) {
    auto& s = S();
    if (s.hookCount.load(std::memory_order_acquire) == 0) return;
    std::shared_ptr<Hook const> hook;
    {
        std::lock_guard g(s.mu);
        auto it = s.hooks.find(point);
        if (it == s.hooks.end()) return;
        hook = it->second;
    }
    // An empty std::function would throw when called, so it counts as no hook. The lock is already
    // released, so a hook may call this API itself.
    if (*hook) (*hook)(object, detail);
}

void Hooks::Clear() {
    auto& s = S();
    std::lock_guard g(s.mu);
    s.hooks.clear();
    s.hookCount = 0;
}

void Recorder::Record(std::string const& op, std::string detail) {
    auto& s = S();
    std::lock_guard g(s.mu);
    s.records.push_back({op, std::move(detail)});
}

std::vector<Call> Recorder::Calls(std::string const& op) {
    auto& s = S();
    std::lock_guard g(s.mu);
    if (op.empty()) return s.records;
    std::vector<Call> out;
    for (auto const& c : s.records)
        if (c.op == op) out.push_back(c);
    return out;
}

size_t Recorder::Count(std::string const& op) {
    auto& s = S();
    std::lock_guard g(s.mu);
    return static_cast<size_t>(
        std::count_if(s.records.begin(), s.records.end(), [&](Call const& c) { return c.op == op; }));
}

void Recorder::Clear() {
    auto& s = S();
    std::lock_guard g(s.mu);
    s.records.clear();
}

void Script::Push(std::string const& key, std::string value) {
    auto& s = S();
    std::lock_guard g(s.mu);
    s.scripts[key].push_back(std::move(value));
}

std::optional<std::string> Script::Pop(std::string const& key) {
    auto& s = S();
    std::lock_guard g(s.mu);
    auto it = s.scripts.find(key);
    // Pop leaves an emptied queue in the map, so a known key can still have no answer.
    if (it == s.scripts.end() || it->second.empty()) return std::nullopt;
    std::string v = std::move(it->second.front());
    it->second.pop_front();
    return v;
}

bool Script::Has(std::string const& key) {
    auto& s = S();
    std::lock_guard g(s.mu);
    auto it = s.scripts.find(key);
    return it != s.scripts.end() && !it->second.empty();
}

void Script::Clear() {
    auto& s = S();
    std::lock_guard g(s.mu);
    s.scripts.clear();
}

// Each Clear takes and drops the lock on its own, so a thread calling in between can see faults
// gone while hooks are still set.
void ResetAll() {
    Clock::Reset();
    Faults::Clear();
    Knobs::Clear();
    Hooks::Clear();
    Recorder::Clear();
    Script::Clear();
    fs::PowerLoss::Stop();
    fs::ResetHybridVolumes();
    fs::RemoveLiveBrowseCache();
}

}  // namespace zqcontrol
