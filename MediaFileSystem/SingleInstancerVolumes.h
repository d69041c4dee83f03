#pragma once
// Hybrid and tape-backed volumes of the deduplicated store. A hybrid mount path fronts
// cloud storage with a local cache mount path; the platform's hybrid-volumes table maps
// each volume to that cache mount path and is filled from the media manager on demand.
#include <cstdint>

struct MMGetSiloVolInfoResp;
struct _ZqLogDef;
class CHybridVolumesIndexFile;
class EvDebug;
class MLMMessageInstance;

namespace sifs {

// Mount-path attribute: the mount path may hold hybrid volumes.
inline constexpr uint32_t kAttrHybridVolumes = 0x800;

bool CanMPHaveHybridVolumes(uint32_t mountPathAttributes);

// 0 when the mount path cannot hold hybrid volumes (nothing is asked); else the volume's
// cache mount path id from the table, which a miss fills with every volume of the store
// the media manager lists; -1 on failure or when the media manager lists no cache mount
// path for the volume (misses are asked again next time). The table is opened unless
// *indexOpened says it already is (then set). A null log uses a logger of its own.
int FindCacheMountPath(uint64_t volumeId, uint32_t storeId, CHybridVolumesIndexFile* index,
                       uint32_t mountPathAttributes, EvDebug* log, bool* indexOpened, bool openOption);

// Asks the media manager for the tape-backed copy of a volume on the stream's message
// context. The reply is reset first (the volume array of an earlier answer freed); true
// when the media manager answered, false after one log line.
bool QuerySiloVolumeInfo(MLMMessageInstance* context, _ZqLogDef* log, uint32_t volumeId, int domainId,
                         uint32_t mountPathId, MMGetSiloVolInfoResp& reply);

// Frees the volume array of a reply and clears its pointer; for the owner of a reply
// when it drops or reuses it.
void ReleaseSiloVolumeInfo(MMGetSiloVolInfoResp& reply);

}  // namespace sifs
