// Where a mover's data lives: whether a mount path the media manager named is usable from
// this media host, the administrative domain of a chunk's data, the reservation's media
// type, and the report of a chunk that could not be read back.
#include <map>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "common/DmErrorCodes.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"

namespace {

// The media manager's mount paths of each storage copy, shared by every mover of the
// process under m_csLightWeightLock. A copy whose list could not be fetched, or came
// back empty, has no entry and is asked for again by the next check.
std::map<uint32_t, std::vector<MMMountPathIdStatusInfo>>& MountPathLists() {
    // The map is built on the first call, and a function-local static is initialized once even
    // with several threads calling. Its contents have no protection of their own, so a caller must
    // hold m_csLightWeightLock for as long as it uses the reference or an iterator into it.
    static std::map<uint32_t, std::vector<MMMountPathIdStatusInfo>> lists;
    return lists;
}

}  // namespace

// Compares two sources: the media manager's list for the copy, and what m_MediaObject finds for
// the path on this host. The answer is true only when both know the path and it is not flagged
// offline. Each refusal sets its own error code first. The lookup on the host may already have
// succeeded when the path is refused, so use info only after true.
bool DataMoverBaseTapeCat::IsMPIdValid(unsigned int mpId, long amId, SMountInfo& info) {
    uint32_t const copyId = static_cast<uint32_t>(m_iCopyId);
    bool inList = false;
    uint32_t flags = 0;
    {
        // The lock is held across the media manager request, so movers that need the same list
        // wait for one fetch instead of each making their own.
        ZqCriticalSectionLock lock(&m_csLightWeightLock);
        auto& lists = MountPathLists();
        auto it = lists.find(copyId);
        if (it == lists.end()) {
            ZQMMmountPath mountPaths(m_pMsgInstance);
            std::vector<MMMountPathIdStatusInfo> list;
            if (mountPaths.getMountPathListForCopy(copyId, list) != 0) {
                ZQlog(m_pLogDef, 1, "Error: Cannot get mount path list from MM for copy [%u], MPId [%u]", copyId,
                      mpId);
                setErrorCode(static_cast<int>(DmErr::kMountPathListUnavailable));
                return false;
            }
            if (list.empty()) {
                ZQlog(m_pLogDef, 1, "Error: MP list is empty for copy [%u]. MPId [%u]", copyId, mpId);
                setErrorCode(static_cast<int>(DmErr::kMountPathListUnavailable));
                return false;
            }
            ZQlog(m_pLogDef, 1, "Got mount path list from MM. Size [%u], Copy [%u], MPId [%u]",
                  static_cast<unsigned>(list.size()), copyId, mpId);
            it = lists.emplace(copyId, std::move(list)).first;
        }
        for (MMMountPathIdStatusInfo const& e : it->second) {
            if (e.uMountPathId == mpId) {
                // Only these two copies leave the locked block, so the checks below never touch
                // the shared list.
                inList = true;
                flags = e.uFlags;
                break;
            }
        }
    }

    // Offline is tested before the lookup on the host, so an offline path is reported as offline
    // even if this host does not know it. A path missing from the list goes on with flags 0.
    if (inList && (flags & MMMountPathIdStatusInfo::kFlagOffline) != 0) {
        ZQlog(m_pLogDef, 1, "MPId [%d] is marked offline in AH. Flg [%d]", static_cast<int>(mpId),
              static_cast<int>(flags));
        setErrorCode(static_cast<int>(DmErr::kMountPathOffline));
        return false;
    }
    if (!m_MediaObject) {
        setErrorCode(static_cast<int>(DmErr::kMountPathListUnavailable));
        return false;
    }
    if (!m_MediaObject->GetMountPathInfo(mpId, static_cast<unsigned int>(amId), info)) {
        ZQlog(m_pLogDef, 1, "Cannot get MP info from reg. MPId [%d], AMID [%ld].", static_cast<int>(mpId), amId);
        // The code tells the two cases apart: a path the media manager lists but this host lacks,
        // and one that neither side knows.
        if (inList) {
            ZQlog(m_pLogDef, 1, "MPId [%d] is present in AH DB but not in registry.", static_cast<int>(mpId));
            setErrorCode(static_cast<int>(DmErr::kMountPathNotInRegistry));
        } else {
            setErrorCode(static_cast<int>(DmErr::kMountPathNotInList));
        }
        return false;
    }
    // Logged as a warning, yet the path is refused: being known on this host alone is not enough.
    if (!inList) {
        ZQlog(m_pLogDef, 1, "Warning: MPId [%d] is present in CH reg. but not in AH.", static_cast<int>(mpId));
        setErrorCode(static_cast<int>(DmErr::kMountPathNotInList));
        return false;
    }
    return true;
}

// A media domain that is set and differs from the chunk's wins. With chunk domain 3, a media
// domain of 7 gives 7, and one of 0 gives 3.
long long DataMoverBaseTapeCat::GetAMIdToUse() {
    long long const chunkAMId = m_chunkInfo.getArdmeshId();
    if (m_iMediaAMId != 0 && m_iMediaAMId != chunkAMId) return m_iMediaAMId;
    return chunkAMId;
}

// Goes by the chunk's own domain and ignores m_iMediaAMId, so it can refer to another domain than
// GetAMIdToUse.
unsigned long long DataMoverBaseTapeCat::GetArdmeshNumber() {
    return GetArdmeshNumber(static_cast<unsigned int>(m_chunkInfo.getArdmeshId()));
}

// A failed lookup returns 0 and is not cached, so the next call asks again.
unsigned long long DataMoverBaseTapeCat::GetArdmeshNumber(unsigned int ardmeshId) {
    auto it = m_ardmeshNumberCache.find(ardmeshId);
    if (it != m_ardmeshNumberCache.end()) return it->second;
    uint64_t number = 0;
    if (ZQArdmesh(ardmeshId).getArdmeshNumber(number) != 0) return 0;
    m_ardmeshNumberCache.emplace(ardmeshId, number);
    return number;
}

int DataMoverBaseTapeCat::GetMediaType() {
    if (!m_zqmmReserveMount) return -1;
    return m_zqmmReserveMount->getMedType();
}

// Judges by the last error code alone, so ask before another failure replaces it.
bool DataMoverBaseTapeCat::IsChunkCorrupted() {
    ZQlog(m_pLogDef, 1, "Data Mover ErrorCode [%d]", m_iErrorCode);
    if (m_iErrorCode == DmErr::kTagHeaderConvert || m_iErrorCode == DmErr::kDataCrcMismatch) {
        ZQlog(m_pLogDef, 1, "Chunk [%llu] is corrupted", static_cast<unsigned long long>(m_chunkInfo.getChunkId()));
        return true;
    }
    return false;
}

// A chunk id of 0 means there is no chunk to report, and that counts as success.
int DataMoverBaseTapeCat::MarkJobAsVerificationFailed() {
    static char const kFn[] = "MarkJobAsVerificationFailed";
    long long const chunkId = m_chunkInfo.getChunkId();
    if (chunkId == 0) return 0;
    std::vector<unsigned long long> chunkIds{static_cast<unsigned long long>(chunkId)};
    if (StoreBadChunkInfoInDB(nullptr, &chunkIds, nullptr) != 0) {
        ZQlog(m_pLogDef, 1, "%s: Failed to Mark Job as Failed.", kFn);
        return -1;
    }
    ZQlog(m_pLogDef, 1, "%s: Marked Job as verification Failed.", kFn);
    return 0;
}

void DataMoverBaseTapeCat::SetMetaDataString(std::list<std::string> strings) {
    // Same lock order as Open, Seek and Read; taking the two the other way round could deadlock
    // against them.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    m_chunkInfo.SetMetaDataString(std::move(strings));
}
