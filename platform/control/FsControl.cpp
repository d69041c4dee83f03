/*
 * Answers which free-space override applies to a path and whether the path is denied, and turns
 * recorded I/O calls back into lists. Both path features split their state: a local set remembers
 * the prefixes, while Knobs holds the value under a key made of a fixed text and the prefix.
 * Setting writes to both places, clearing erases just the knob, and a lookup scans the set and
 * asks Knobs about prefixes that cover the path. WriteRecordDetail and RecordedWrites have to
 * agree on one text format.
 */
#include "platform/control/FsControl.h"

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/control/ZqControl.h"

namespace zqcontrol::fs {
namespace {

constexpr char kFreeSpaceKeyPrefix[] = "fs.freeBytes:";

// Prefixes ever set; the value lives in Knobs, so a cleared knob makes an entry inert.
struct Prefixes {
    std::mutex mu;
    std::set<std::string> set;
};

Prefixes& P() {
    static Prefixes* p = new Prefixes;  // outlives static destructors of other units
    return *p;
}

constexpr char kDeniedKeyPrefix[] = "fs.denied:";

Prefixes& Denied() {
    static Prefixes* p = new Prefixes;  // outlives static destructors of other units
    return *p;
}
// Set once a path was ever denied: until then every file call passes without a lock.
std::atomic<bool> g_anyDenied{false};

std::string Normalise(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Expects both arguments normalised. The character after the prefix must end a component: /a
// covers /a and /a/b but not /ab. The root is an exception, because its own slash is already the
// separator.
bool Covers(std::string const& prefix, std::string const& path) {
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || prefix == "/" || path[prefix.size()] == '/';
}

}  // namespace

void SetFreeSpaceOverride(std::string const& pathPrefix, uint64_t bytes) {
    std::string const prefix = Normalise(pathPrefix);
    {
        std::lock_guard g(P().mu);
        P().set.insert(prefix);
    }
    Knobs::Set(kFreeSpaceKeyPrefix + prefix, static_cast<int64_t>(bytes));
}

void ClearFreeSpaceOverride(std::string const& pathPrefix) {
    Knobs::Erase(kFreeSpaceKeyPrefix + Normalise(pathPrefix));
}

std::optional<uint64_t> FreeSpaceOverride(std::string const& path) {
    std::string const p = Normalise(path);
    std::lock_guard g(P().mu);
    std::optional<uint64_t> best;
    size_t bestLen = 0;
    for (auto const& prefix : P().set) {
        if (!Covers(prefix, p) || (best && prefix.size() <= bestLen)) continue;
        if (auto v = Knobs::Get(kFreeSpaceKeyPrefix + prefix)) {
            // Knobs holds signed values, so a negative one reads as 0 free bytes instead of
            // wrapping to a huge count.
            best = static_cast<uint64_t>(*v < 0 ? 0 : *v);
            bestLen = prefix.size();
        }
    }
    return best;
}

void DenyPath(std::string const& pathPrefix) {
    std::string const prefix = Normalise(pathPrefix);
    {
        std::lock_guard g(Denied().mu);
        Denied().set.insert(prefix);
    }
    // Stays set after AllowPath, so later lookups keep scanning and rely on the erased knob to let
    // the path through.
    g_anyDenied = true;
    Knobs::Set(kDeniedKeyPrefix + prefix, 1);
}

void AllowPath(std::string const& pathPrefix) { Knobs::Erase(kDeniedKeyPrefix + Normalise(pathPrefix)); }

bool PathDenied(std::string const& path) {
    if (!g_anyDenied.load(std::memory_order_relaxed)) return false;
    std::string const p = Normalise(path);
    std::lock_guard g(Denied().mu);
    for (auto const& prefix : Denied().set) {
        if (Covers(prefix, p) && Knobs::Get(kDeniedKeyPrefix + prefix).value_or(0) != 0) return true;
    }
    return false;
}

std::string WriteRecordDetail(std::string const& path, uint64_t offset, uint64_t length) {
    // Path last: it may hold blanks.
    return std::to_string(offset) + " " + std::to_string(length) + " " + path;
}

std::vector<RecordedWrite> RecordedWrites() {
    std::vector<RecordedWrite> out;
    for (auto const& call : Recorder::Calls(kOpWrite)) {
        std::istringstream in(call.detail);
        RecordedWrite w;
        in >> w.offset >> w.length;
        // Drops the single blank before the path, so that blanks belonging to the path itself
        // survive.
        in.get();
        std::getline(in, w.path);
        out.push_back(std::move(w));
    }
    return out;
}

std::vector<std::string> RecordedFlushes() {
    std::vector<std::string> out;
    for (auto const& call : Recorder::Calls(kOpFlush)) out.push_back(call.detail);
    return out;
}

}  // namespace zqcontrol::fs
