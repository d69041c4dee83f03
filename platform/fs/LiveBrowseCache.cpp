/*
 * Answers whether an extent is in the live-browse cache from a set that the install function
 * fills. One static control object holds the cache, the set and the installed flag. GetInstance
 * hands out the cache only while it is installed, but queries through a pointer obtained earlier
 * still work.
 */
#include "platform/fs/LiveBrowseCache.h"

#include <string>

#include "platform/control/ZqControl.h"

namespace fsctl = zqcontrol::fs;

struct LiveBrowseCacheControl {
    static LiveBrowseCacheControl& Get() {
        static LiveBrowseCacheControl c;
        return c;
    }
    // The one instance outlives every installation, so a pointer a caller holds stays valid.
    CLiveBrowseCache cache;
    // Guards installed and extents, which installation, removal and queries may touch from
    // different threads.
    std::mutex mu;
    bool installed = false;
    std::set<fsctl::SLiveBrowseExtent> extents;
};

CLiveBrowseCache* CLiveBrowseCache::GetInstance() {
    auto& c = LiveBrowseCacheControl::Get();
    std::lock_guard g(c.mu);
    return c.installed ? &c.cache : nullptr;
}

CYjError CLiveBrowseCache::IsExtentInCache(uint64_t archFileId, uint64_t offset, uint64_t ardmeshNumber, int copyId,
                                           bool* cached) {
    // Cleared first, so a failing call reads as not cached.
    if (cached) *cached = false;
    zqcontrol::Recorder::Record(fsctl::kOpLiveBrowseIsExtentInCache, std::to_string(archFileId) + " " +
                                                                         std::to_string(offset) + " " +
                                                                         std::to_string(ardmeshNumber) + " " +
                                                                         std::to_string(copyId));
    if (auto f = zqcontrol::Faults::Check(fsctl::kOpLiveBrowseIsExtentInCache); f && f->Fails())
        return FXErrorUtil::Make(FXCODELOCATION, f->family, f->code, "Injected failure of the live-browse cache");
    auto& c = LiveBrowseCacheControl::Get();
    std::lock_guard g(c.mu);
    if (cached) *cached = c.extents.count({archFileId, offset, ardmeshNumber, copyId}) != 0;
    return CYjError::Success();
}

void fsctl::InstallLiveBrowseCache(std::vector<SLiveBrowseExtent> const& extents) {
    auto& c = LiveBrowseCacheControl::Get();
    std::lock_guard g(c.mu);
    // Replaces the earlier set instead of adding to it. An empty list still installs a cache, one
    // that finds nothing.
    c.extents = std::set<SLiveBrowseExtent>(extents.begin(), extents.end());
    c.installed = true;
}

void fsctl::RemoveLiveBrowseCache() {
    auto& c = LiveBrowseCacheControl::Get();
    std::lock_guard g(c.mu);
    // A pointer obtained before the removal can still be queried, and the emptied set makes it
    // answer false.
    c.extents.clear();
    c.installed = false;
}
