#include "platform/control/FsControl.h"

#include <mutex>
#include <set>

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

std::string Normalise(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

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
            best = static_cast<uint64_t>(*v < 0 ? 0 : *v);
            bestLen = prefix.size();
        }
    }
    return best;
}

}  // namespace zqcontrol::fs
