#pragma once
// A backup's look at a committed primary's block before the dedup database answers a
// block with a reference to it: a chunk folder or SFile container removed, or cut, on the
// volume, with no read in between to report it, must not gain references that no restore
// can follow. One stat per SFile container (or chunk folder) per job; what was found is
// kept, and a container found shorter than a block needs is looked at again, as it may
// have grown since.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "platform/sidb/SIDBRecords.h"

class CStoredBlockCheck {
public:
    // Where a volume of a mount path lies on this host (the reserved one's folder); the
    // volumes of mount paths not given are looked for below the mount path the media host's
    // registry gives under the domain id.
    void AddVolumeFolder(uint32_t mountPathId, uint32_t volumeId, std::string const& folder, uint32_t domainId);
    // 1 the block is there, 0 it is gone (its container, or its chunk folder for the older
    // layouts, is missing or ends before the block does, while the mount path is there),
    // -1 that cannot be told (the mount path is unknown, not a local one, or not reachable,
    // or the look failed). Safe from any thread.
    int Check(CPrimaryRecord const& primary);

private:
    // The local folder of a volume, "" when it cannot be looked at.
    std::string VolumeFolderOf(uint32_t mountPathId, uint32_t volumeId);

    std::mutex m_mu;
    uint32_t m_domainId = 0;
    std::map<std::pair<uint32_t, uint32_t>, std::string> m_volumeFolders;
    // Mount paths looked up in the registry, "" for one it does not give.
    std::map<uint32_t, std::string> m_roots;
    // By volume, chunk and SFile number (0 for a chunk folder): the size found, or -1 gone.
    std::map<std::tuple<uint32_t, uint64_t, uint32_t>, int64_t> m_seen;
};
