/*
 * Answers two questions about volumes through the media manager: which cache mount path serves a
 * hybrid volume, and what is known of a volume's tape-backed copy. The first goes through a local
 * index table, where only a miss costs a query, and the whole answer is stored for later calls.
 * The second asks on each call and fills a reply whose array the caller has to release.
 */
#include "MediaFileSystem/SingleInstancerVolumes.h"

#include <map>

#include "common/ZQlog.h"
#include "platform/counters/StopWatch.h"
#include "platform/fs/HybridVolumesIndexFile.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQMediaManager.h"

namespace sifs {

namespace {

// Kind of message context the media manager expects for volume queries.
constexpr int kMessageKind = 2;

EvDebug& VolumesDebug() {
    static EvDebug debug("SIFS");
    return debug;
}

}  // namespace

bool CanMPHaveHybridVolumes(uint32_t mountPathAttributes) { return (mountPathAttributes & kAttrHybridVolumes) != 0; }

int FindCacheMountPath(uint64_t volumeId, uint32_t storeId, CHybridVolumesIndexFile* index,
                       uint32_t mountPathAttributes, EvDebug* log, bool* indexOpened, bool openOption) {
    EvDebug& debug = log ? *log : VolumesDebug();
    if (!CanMPHaveHybridVolumes(mountPathAttributes)) return 0;
    // Without a flag from the caller the table is opened on each call; with one, the flag is set
    // only after a successful open, so a failed open is tried again.
    if (!indexOpened || !*indexOpened) {
        if (!index || index->Open(openOption) != 0) {
            debug.debug(1, "%s:%d Failed to open hybrid volumes index file.", "FindCacheMountPath", __LINE__);
            return -1;
        }
        if (indexOpened) *indexOpened = true;
    }
    if (!index) return -1;
    int const cached = index->GetCacheMPId(volumeId);
    if (cached != -1) return cached;

    CStopWatch watch;
    watch.Start();
    MLMMessageInstance context;
    if (context.Init(kMessageKind) != 0) {
        debug.debug(1, "%s:%d Error: Failed to connect to MediaManager service on Ardhiver. VolId [%llu].",
                    "FindCacheMountPath", __LINE__, static_cast<unsigned long long>(volumeId));
        return -1;
    }
    ZQMMvolInfo volumes(0, &context);
    std::map<uint64_t, uint64_t> cacheMountPaths;
    if (volumes.getCacheMPIdForVolume(storeId, volumeId, cacheMountPaths) != 0) {
        debug.debug(1, "%s:%d Error: Cannot get cachempid for volume [%llu].", "FindCacheMountPath", __LINE__,
                    static_cast<unsigned long long>(volumeId));
        return -1;
    }
    // Caches the whole answer, not just the wanted volume: if asking for 7 returns 7 and 8, a
    // later call for 8 ends at the first lookup.
    for (auto const& [volume, cacheMountPath] : cacheMountPaths) {
        SHybridVolumeRecord record;
        record.ullVolumeId = volume;
        record.ullCacheMountPathId = cacheMountPath;
        index->Cache(volume, record, "Caching record - Phase 3");
    }
    watch.Stop();
    index->UpdateStats(cacheMountPaths.size(), watch.Time());
    return index->GetCacheMPId(volumeId);
}

// Needs null or an array made with new[]; clearing the pointer makes a second call harmless.
void ReleaseSiloVolumeInfo(MMGetSiloVolInfoResp& reply) {
    delete[] reply.pVolumes;
    reply.pVolumes = nullptr;
}

bool QuerySiloVolumeInfo(MLMMessageInstance* context, _ZqLogDef* log, uint32_t volumeId, int domainId,
                         uint32_t mountPathId, MMGetSiloVolInfoResp& reply) {
    // Must come before the reset below, which overwrites the pointer and would leak the old array.
    ReleaseSiloVolumeInfo(reply);
    reply = MMGetSiloVolInfoResp{};
    MMGetSiloVolInfoReq request;
    request.uVolumeId = volumeId;
    request.iArdmeshId = domainId;
    request.uMountPathId = mountPathId;
    ZQMMIdxSIDBStoreInfo store(context);
    if (store.getSiloVolInfoReq(request, reply) != 0) {
        ZQlog(log, 1, "Failed to query AH to get information about volume [%d], ardmeshId [%d], mountPathId [%d] ",
              static_cast<int>(volumeId), domainId, static_cast<int>(mountPathId));
        return false;
    }
    return true;
}

}  // namespace sifs
