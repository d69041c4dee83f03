#pragma once
// The platform's cache of archive-file extents that a live browse has already brought in.
// Only some hosts run one; this platform has none unless a test installs one, which
// answers from a set of extents.
#include <compare>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "platform/base/YjError.h"

class CLiveBrowseCache {
public:
    // The host's cache, or null when it runs none.
    static CLiveBrowseCache* GetInstance();

    // Whether the extent that begins at the offset of the archive file (of that
    // administrative domain and copy) is cached; *cached is false on an error.
    CYjError IsExtentInCache(uint64_t archFileId, uint64_t offset, uint64_t ardmeshNumber, int copyId, bool* cached);

    CLiveBrowseCache(CLiveBrowseCache const&) = delete;
    CLiveBrowseCache& operator=(CLiveBrowseCache const&) = delete;

private:
    CLiveBrowseCache() = default;
    friend struct LiveBrowseCacheControl;
};

namespace zqcontrol::fs {
// Operation name for Faults (IsExtentInCache returns the fault's error) and Recorder (each
// question as "archFileId offset ardmeshNumber copyId").
inline constexpr char kOpLiveBrowseIsExtentInCache[] = "CLiveBrowseCache::IsExtentInCache";

struct SLiveBrowseExtent {
    uint64_t archFileId = 0;
    uint64_t offset = 0;
    uint64_t ardmeshNumber = 0;
    int copyId = 0;
    auto operator<=>(SLiveBrowseExtent const&) const = default;
};

// Makes GetInstance give a cache that holds exactly these extents (replacing an earlier set).
void InstallLiveBrowseCache(std::vector<SLiveBrowseExtent> const& extents);
// Back to no cache; ResetAll does this too.
void RemoveLiveBrowseCache();
}  // namespace zqcontrol::fs
