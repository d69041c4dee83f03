// The deduplicating mover's media object (the dedup store of the reserved mount path, with
// the mover's tuning from the registry) and its connection to the deduplication database.
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/StoredBlockCheck.h"
#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/DmEventIds.h"
#include "common/ZQlog.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/log/EvEvent.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBClientApi.h"

namespace {

// 1048576 bytes is 1 MB, used when the media information gives a block size of 0.
constexpr uint32_t kDefaultDedupBlockSize = 1048576;
constexpr uint32_t kDedupBufSizeMargin = 2097152;
// 64 shifted left by 30 bits is 64 GB, in bytes.
constexpr uint64_t kDefaultMaxChunkSize = uint64_t{64} << 30;
constexpr uint32_t kSidbConnectTimeoutSec = 3600;
constexpr int kMountPathListFlags = 0;
// Every step of the media object's making logs under the name of its entry.
constexpr char kCreateMediaFn[] = "DataMoverSingleInstancer::CreateMediaObjectSpecific";

// A registry number of section Cargohost; the default when the value is absent.
uint64_t RegNumber(ZQPlatformInfo& info, char const* name, uint64_t def) {
    unsigned long value = def;
    info.getNumber(ZqRegNames::kCargohost, name, &value);
    return value;
}

// A registry number (0 when absent) no larger than limit: a larger one is logged and capped.
uint64_t CappedRegNumber(ZQPlatformInfo& info, _ZqLogDef* log, char const* name, uint64_t limit) {
    uint64_t const value = RegNumber(info, name, 0);
    if (value <= limit) return value;
    ZQlog(log, 1, "%s: %s [%llu] is too large. Using [%llu]", kCreateMediaFn, name,
          static_cast<unsigned long long>(value), static_cast<unsigned long long>(limit));
    return limit;
}

}  // namespace

// Builds the dedup store for the current volume and resets the state that belonged to the one
// before. It returns 0, or -1 when the data server type, the parameters, the reservation or the
// allocation fails. It can run many times in one mover, so whatever has to outlive a change of
// volume is guarded below.
int DataMoverSingleInstancer::CreateMediaObjectSpecific(int) {
    char const* const fn = kCreateMediaFn;
    // The DR reader prepares its media again for every volume it moves to, the store of the
    // volume before still in place; the base owns that one and releases it here, as it does
    // before it mounts another volume.
    if (m_MediaObject) DestroyMediaObject();
    // The pointer is null for the DR reader even when a reservation exists, so each later test of
    // it leaves that reader out too.
    ZQMMreserveMount* const reservation = m_userApplicationType == DM_USER_APPLN_DR_READER ? nullptr
                                                                                           : m_zqmmReserveMount;
    // Must come before the parameters and the store are made, as both take the web device type.
    if (m_bCloud && reservation) m_iWebDeviceType = reservation->getDeviceTypeIdForWebStorageMedia();

    if (!DataServerTypeValid(fn)) return -1;
    CFSInitParams params;
    if (!BuildDiskFSInitParams(params)) return -1;
    if (m_bCloud) params.iSubType = m_iWebDeviceType;

    // The DR reader alone may go on without a reservation; anyone else would have no mount path
    // held for it.
    if (!reservation && m_userApplicationType != DM_USER_APPLN_DR_READER) {
        ZQlog(m_pLogDef, 1, " %s : Reserve Mount has not been initialized.", fn);
        return -1;
    }

    // The DR reader makes the media object again for each new chunk: the one before goes.
    DestroyMediaObject();
    // The non-throwing form makes the null test below meaningful: a failed allocation becomes an
    // error return.
    auto* store = new (std::nothrow) SingleInstancer_FS(&m_jobContext, params, m_bZQSIDevice, m_iWebDeviceType);
    if (!store) {
        ZQlog(m_pLogDef, 1, " %s : Failed to allocate memory for SingleInstancer Media Object.", fn);
        return -1;
    }
    // Both pointers name the same object. m_MediaObject is the owning one; m_pSIFS gives access to
    // the SingleInstancer_FS methods and is cleared by DestroyMediaObjectSpecific.
    m_MediaObject = store;
    m_pSIFS = store;
    // A backup's primaries lie on its reserved volume (the writer's base path), or on a
    // mount path the registry knows.
    if (m_iMode == 1 && params.iType == 0 && reservation) {
        // Made once and then kept, so the folders of successive volumes add up. The callback
        // installed by ConnectSIDB shares this object and therefore sees folders added after the
        // connection was made.
        if (!m_pStoredBlockCheck) m_pStoredBlockCheck = std::make_shared<CStoredBlockCheck>();
        m_pStoredBlockCheck->AddVolumeFolder(static_cast<uint32_t>(params.iMountPathID),
                                             static_cast<uint32_t>(m_iVolumeId), params.Host.sPath,
                                             static_cast<uint32_t>(GetAMIdToUse()));
    }

    ZQPlatformInfo info;
    if (DebugLevelAtLeast(2))
        ZQlog(m_pLogDef, 2, "%s [%d]: Skiplane enabled mode [%s]", fn, __LINE__,
              m_bCheckSkiplaneMountPath ? "Yes" : "No");

    if (m_bCloudLaptopClient || m_bCheckSkiplaneMountPath ||
        (info.IsCoreCHInstalled() != 0 && info.IsFullCHInstalled() != 1))
        AddStoreMountPaths(params, reservation);

    // Buffered bytes, the object number and an open primary reader belong to the media object that
    // was just replaced. Carried over, they would mix the old volume's data into the new one.
    m_nMetaBufUsed = m_nMetaBufWritten = 0;
    m_pMetaBuf.reset();
    m_nDataBufUsed = m_nDataBufWritten = 0;
    m_pDataBuf.reset();
    m_bIsSIData = false;
    m_pPrimaryFile.reset();
    m_nObjectNumber = 0;

    // A cloud store commits only when the chunk closes.
    m_ullCommitThreshold = m_bCloud ? 0 : RegNumber(info, "SIDBCommitThreshold", 16384);
    m_ullMarkInaccessibleBad = RegNumber(info, "SIDBMarkInaccessibleDataBad", 1);
    m_ullScratchMemorySize = RegNumber(info, "SIScratchMemorySize", 0);
    m_ullLookForAltPrimary = RegNumber(info, "DV2LookForAltPrimary", 1);
    // Only the first call sets up the queue. Later calls keep the blocks and the insert queue as
    // they are, so changed registry values for them are not picked up by a mover that is already
    // running.
    if (m_BlkQ.vBlocks.empty()) InitDedupBlockQueue(info);

    m_bWaitForCommitResponse = RegNumber(info, "SIDBWaitForCommitRecordResponse", 0) != 0;
    m_bUseCommitByRange = RegNumber(info, "SIDBUseCommitRecordByRange", 1) != 0;
    // Links are always followed in line: the look-ahead reader is never made.
    m_bUseLookAhead = false;
    RegNumber(info, "DataMoverUseLookAheadLinkReader", 1);

    m_bDebugTraceTag = RegNumber(info, "DebugTraceTag", 0) != 0;
    m_nLookAheadLinkSlots = RegNumber(info, "DataMoverLookAheadLinkReaderSlots", 256);
    InitCtrs();
    ReadMaxChunkSize(info);

    ZQlog(m_pLogDef, 1,
          "Scratch mem [%d], Wait for commit [%d], Commit by rng [%d], DV2LookAltPrim [%d]; Lookahead - [%d], # of "
          "lnks [%d], DisableMediaBasedChunk [%d] MaxChunkSizeGB [%lld]",
          static_cast<int>(m_ullScratchMemorySize), m_bWaitForCommitResponse ? 1 : 0, m_bUseCommitByRange ? 1 : 0,
          static_cast<int>(m_ullLookForAltPrimary), m_bUseLookAhead ? 1 : 0, static_cast<int>(m_nLookAheadLinkSlots),
          static_cast<int>(m_ullDisableMediaBasedChunkSize), static_cast<long long>(m_ullMaxChunkSize >> 30));
    return 0;
}

// Tells the store which mount paths it can reach. The reserved one goes in first in every mode; a
// mover that is not in mode 1 also gets the others that the media manager lists for the volume.
void DataMoverSingleInstancer::AddStoreMountPaths(CFSInitParams const& params, ZQMMreserveMount* reservation) {
    char const* const fn = kCreateMediaFn;
    SMountInfo reserved;
    reserved.iMountPathId = params.iMountPathID;
    reserved.iAMId = static_cast<int32_t>(GetAMIdToUse());
    reserved.sUserName = params.User.sUserName;
    reserved.sPassword = params.User.sPassword;
    reserved.sMountPath = params.Host.sPath;
    reserved.hLogonToken = 0;
    // The DR reader has no reservation, so its type and attributes are entered as 0.
    reserved.iMountPathType = reservation ? reservation->getMountPathType() : 0;
    reserved.iSubType = params.iSubType;
    reserved.iAttributes = reservation ? static_cast<int32_t>(reservation->getMountPathAttributes()) : 0;
    reserved.DataServer = m_dataServerMountPath;
    m_pSIFS->AddMPInfoToList(reserved);

    // The other mount paths are of use for reading data back, so mode 1 saves the query.
    if (m_iMode == 1) return;
    ZQMMmountPath mountPaths(m_pMsgInstance);
    std::vector<ZQMMMountPathState> list;
    // A failed or empty query is not an error: the reserved mount path is already in the list and
    // the store works with that alone.
    if (mountPaths.getMountPathListForStore(m_iVolumeId, kMountPathListFlags, list) != 0 || list.empty()) return;
    if (DebugLevelAtLeast(2))
        ZQlog(m_pLogDef, 2, "%s [%d]: Mount count for volume id [%d]: [%d]", fn, __LINE__, m_iVolumeId,
              static_cast<int>(list.size()));
    for (ZQMMMountPathState const& mp : list) {
        // The reserved path was added above with its own settings and must not be entered a second
        // time.
        if (mp.mountPathId == reserved.iMountPathId) continue;
        SMountInfo other;
        other.iMountPathId = mp.mountPathId;
        other.iAMId = reserved.iAMId;
        other.sUserName = mp.userName;
        other.sPassword = mp.password;
        other.sMountPath = mp.mountPath;
        other.hLogonToken = 0;
        // The list does not supply these, so type and subtype are taken from the reserved path;
        // attributes, user and path are each entry's own.
        other.iMountPathType = reserved.iMountPathType;
        other.iSubType = reserved.iSubType;
        other.iAttributes = static_cast<int32_t>(mp.attributes);
        m_pSIFS->AddMPInfoToList(other);
    }
}

// Sets up the ring of data blocks, the buffer sizes and the insert queue. Its caller runs it only
// while the ring is empty, because assigning the blocks again would drop what they hold.
void DataMoverSingleInstancer::InitDedupBlockQueue(ZQPlatformInfo& info) {
    char const* const fn = kCreateMediaFn;
    uint64_t queueLen = RegNumber(info, "MaxAsyncDedupBufQueueLen", 8);
    // The ring's positions are taken modulo its length, and every block may come to hold
    // a buffer of the largest size.
    if (queueLen == 0 || queueLen > kMaxDedupBufQueueLen) {
        // 0 becomes 1 and anything above the limit becomes the limit. A length of 0 would make the
        // modulo a division by zero.
        uint64_t const clamped = std::clamp<uint64_t>(queueLen, 1, kMaxDedupBufQueueLen);
        ZQlog(m_pLogDef, 1, "%s: MaxAsyncDedupBufQueueLen [%llu] is out of range. Using [%llu]", fn,
              static_cast<unsigned long long>(queueLen), static_cast<unsigned long long>(clamped));
        queueLen = clamped;
    }
    int const n = static_cast<int>(queueLen);
    m_BlkQ.vBlocks.assign(static_cast<size_t>(n), SDataBlock{});
    // Each block carries its own position in the ring, so it can be traced back from the block
    // alone.
    for (int i = 0; i < n; ++i) m_BlkQ.vBlocks[static_cast<size_t>(i)].Index = i;
    m_BlkQ.iTailBlk = m_BlkQ.iHeadBlk = m_BlkQ.iPendingBlks = 0;

    if (m_nDedupBlockSize == 0) {
        if (DebugLevelAtLeast(1))
            ZQlog(m_pLogDef, 1, "%s [%d]: getMediaInfoForDM returned dedup block size as 0. Assuming 1 MB", fn,
                  __LINE__);
        m_nDedupBlockSize = kDefaultDedupBlockSize;
    }
    // An absent value gives 0 here, which the next step replaces by a size worked out from the
    // block size.
    m_nMaxDedupBufSize =
        static_cast<uint32_t>(CappedRegNumber(info, m_pLogDef, "MaxAsyncDedupBufSize", kMaxDedupBufSizeLimit));
    // A buffer has to hold at least one whole dedup block. With the default block of 1048576 and
    // no registry value, 0 < 1048576 gives 1048576 + 2097152 = 3145728 bytes. A configured size
    // that is too small is replaced in the same way.
    if (m_nMaxDedupBufSize < m_nDedupBlockSize) m_nMaxDedupBufSize = m_nDedupBlockSize + kDedupBufSizeMargin;
    m_nNonDedupBufSize = static_cast<uint32_t>(RegNumber(info, "MaxAsyncNonDedupBufSize", 131072));
    // Given the same length as the ring, so there is room for one request for each block.
    m_InsertQ.Initialize(static_cast<unsigned int>(n));
    m_nMaxAddRefQueueLen = static_cast<uint32_t>(RegNumber(info, "MaxAsyncAddRefQueueLen", 8));
    if (DebugLevelAtLeast(1))
        ZQlog(m_pLogDef, 1,
              "%s [%d]: Min/Max Dedup Data Block Size [%u / %u], Non Dedup Blk Size [%u], Dedup Buf Queue Len "
              "[%d], Max Async AddRef [%u]",
              fn, __LINE__, m_nDedupBlockSize, m_nMaxDedupBufSize, m_nNonDedupBufSize, n, m_nMaxAddRefQueueLen);
}

void DataMoverSingleInstancer::ReadMaxChunkSize(ZQPlatformInfo& info) {
    m_ullDisableMediaBasedChunkSize = RegNumber(info, "DisableMediaBasedChunkSize", 0) != 0 ? 1 : 0;
    // Leaves m_ullMaxChunkSize as it was; no default is put in.
    if (m_ullDisableMediaBasedChunkSize != 0) return;
    m_ullMaxChunkSize = kDefaultMaxChunkSize;
    // The limit is applied to the number of gigabytes, before the shift turns it into bytes. An
    // absent value or 0 keeps the 64 GB default, and 10 gives 10 << 30 = 10737418240 bytes.
    uint64_t const gb = CappedRegNumber(info, m_pLogDef, "MaxChunkSizeGB", kMaxChunkSizeGBLimit);
    if (gb != 0) m_ullMaxChunkSize = gb << 30;
}

int DataMoverSingleInstancer::DestroyMediaObjectSpecific() {
    // The store itself is released by the base, so the second pointer to it is only cleared, not
    // deleted.
    m_pSIFS = nullptr;
    return 0;
}

// Replaces the database client with a new, unconnected one. It refuses while requests are in
// flight, so a caller must collect the outstanding answers before it can reconnect.
int DataMoverSingleInstancer::NewSidbClient() {
    static char const fn[] = "DataMoverSingleInstancer::ConnectSIDB";
    // The insert queue borrows the client: the requests in flight would be answered through
    // a deleted one.
    if (m_InsertQ.GetPendingCount() != 0) {
        ZQlog(m_pLogDef, 1, "%s: Cannot replace the SIDB client while [%u] requests are in flight", fn,
              m_InsertQ.GetPendingCount());
        setErrorCode(SIDB_ERR_ENGINE_FAILURE);
        return SIDB_ERR_ENGINE_FAILURE;
    }
    // The queue lets go of the old client first, because the assignment below destroys it and the
    // queue would be left holding a dangling pointer.
    m_InsertQ.SetApiPtr(nullptr);
    m_pSidbApi = std::make_unique<CSIDBClientApi>(nullptr);
    m_InsertQ.SetApiPtr(m_pSidbApi.get());
    return 0;
}

// Makes sure that a client is connected, and returns 0 or the error code. The first connection
// finds the engine by volume or copy id and remembers its id; later ones go straight to that
// engine. A client that is still connected to it is kept.
int DataMoverSingleInstancer::ConnectSIDB() {
    int const copyId = m_chunkInfo.getCopyId();
    int rc = 0;
    if (m_uCurEngineId == 0) {
        ZQlog(m_pLogDef, 1, "Gettting the SIDB Store Info. Volume Id [%d], Copy Id [%d]", m_iVolumeId, copyId);
        if ((rc = NewSidbClient()) != 0) return rc;
        m_pSidbApi->SetJobId(static_cast<uint64_t>(m_jobContext.jobId));
        m_pSidbApi->SetRCId(static_cast<uint64_t>(m_jobContext.rcid));
        // Without a volume, only the copy can lead to the right store.
        if (m_iVolumeId == 0) {
            ZQlog(m_pLogDef, 1, "Connecting using copy id [%d]", copyId);
            rc = m_pSidbApi->ConnectByCopyId(static_cast<uint32_t>(copyId));
        } else {
            ZQlog(m_pLogDef, 1, "Connecting using volume id [%d]", m_iVolumeId);
            rc = m_pSidbApi->ConnectByVolumeId(static_cast<uint32_t>(m_iVolumeId));
        }
        if (rc != 0) {
            ZQlog(m_pLogDef, 1, "Cannot get the SIDB store info for copy id [%d]", copyId);
            setErrorCode(rc);
            return rc;
        }
        // Remembered only after a successful connection, so a failed first attempt is repeated by
        // volume or copy id, not with an engine id that was never confirmed.
        m_uCurEngineId = m_pSidbApi->GetEngineId();
    } else {
        // A client that failed to connect may already carry the engine id it was asked for.
        if (m_pSidbApi && m_pSidbApi->IsConnected() && m_pSidbApi->GetEngineId() == m_uCurEngineId) return 0;
        // Reached when there is no client, when it is disconnected, or when it serves another
        // engine; in each case it is replaced instead of being connected again.
        if ((rc = NewSidbClient()) != 0) return rc;
        ZQlog(m_pLogDef, 1, "Connecting using engine id [%d]", static_cast<int>(m_uCurEngineId));
        // This way of connecting has a limit of 3600 seconds, which is one hour.
        rc = m_pSidbApi->ConnectByEngineId(m_uCurEngineId, kSidbConnectTimeoutSec);
        if (rc != 0) {
            ZQlog(m_pLogDef, 1, "Cannot get the SIDB store info for copy id [%d]", copyId);
            setErrorCode(rc);
            return rc;
        }
    }
    // The version is known only once connected, so the registry's choice is corrected here. It
    // stays off until the media object is made again and the setting is read anew.
    if (m_bUseCommitByRange && m_pSidbApi->GetVersion() < 2) {
        ZQlog(m_pLogDef, 1, "Turning off commit by range. SIDB is of old version [%d]",
              static_cast<int>(m_pSidbApi->GetVersion()));
        m_bUseCommitByRange = false;
    }
    if (m_iMode == 1) m_chunkInfo.setSIDBEngineId(m_pSidbApi->GetEngineId());
    // The callback copies the shared pointer, so the check outlives the mover's own reference for
    // as long as the client may call it. It has to be installed on every new client, as replacing
    // the client loses it.
    if (m_iMode == 1 && m_pStoredBlockCheck)
        m_pSidbApi->SetBlockCheck(
            [check = m_pStoredBlockCheck](CPrimaryRecord const& primary) { return check->Check(primary); });
    m_InsertQ.SetApiPtr(m_pSidbApi.get());
    return 0;
}

// Turns a failed connection into the reason shown for the pending job, naming the hosts of the
// database. Without a client or its configuration there is nothing to name, and no reason is set.
void DataMoverSingleInstancer::SetPendingReasonSIDBConnect(int code) {
    if (!m_pSidbApi) return;
    CDBConfig const* config = m_pSidbApi->GetConfig();
    if (!config) return;
    std::string names;
    std::vector<std::string> seen;
    for (int i = 0; i < config->GetNumGroups(); ++i) {
        CDBGroupConfig const* group = config->GetGroupConfig(i);
        if (!group) continue;
        std::string const& name = group->GetClientName();
        // Several groups may lie on one host, which is named once: groups on A, A and B give "A,
        // B".
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        if (i != 0) names += ", ";
        names += name;
    }
    ArgumentInfo args;
    // The arguments are positional, so the host names go first. The connection and unmounted-path
    // reasons take this host's client name as a second argument, while the corruption reason takes
    // the names alone.
    args << names.c_str();
    int reason = DmEvent::kDedupDbConnect;
    if (code == SIDB_ERR_DB_CORRUPTED) {
        ZQlog(m_pLogDef, 1, "Setting Pending Reason SIDB Corrupted[%d] [%s]", code, names.c_str());
        reason = DmEvent::kDedupDbCorrupt;
    } else if (code == SIDB_ERR_PATH_NOT_MOUNTED) {
        ZQlog(m_pLogDef, 1, "Setting Pending Reason DDB Path device not mounted[%d] [%s]", code, names.c_str());
        args << m_cargohostClientName.c_str();
        reason = DmEvent::kDedupDbPathNotMounted;
    } else {
        ZQlog(m_pLogDef, 1, "Setting Pending Reason SIDB Connect[%d] [%s]", code, names.c_str());
        args << m_cargohostClientName.c_str();
    }
    SetJobPendingReason(reason, EV_MSG_TYPE_300, m_jobContext.jobId, &args);
}

// Has the media manager clone the key of an archive file for a copy, at most once per pair in this
// mover. A pair already done returns true without another message.
bool DataMoverSingleInstancer::CloneSIDBKey(int storeId, int archiveFileId, uint32_t copyId) {
    static char const fn[] = "DataMoverSingleInstancer::CloneSIDBKey";
    // The archive file id goes into the high half and the copy id into the low: file 5 with copy 2
    // gives 0x0000000500000002. The cast to 32 bits first keeps a negative id from spreading its
    // sign into the upper bits.
    uint64_t const key = (uint64_t{static_cast<uint32_t>(archiveFileId)} << 32) | copyId;
    ZQlog(m_pLogDef, 1, " %s cloning SIDBKey [Store - %u] [AFileId - %u]", fn, static_cast<unsigned>(storeId),
          static_cast<unsigned>(archiveFileId));
    if (std::find(m_vClonedKeys.begin(), m_vClonedKeys.end(), key) != m_vClonedKeys.end()) return true;

    MLMMessageInstance instance(m_jobContext.jobId);
    if (instance.Init(kMsgInstanceKind) != 0) {
        ZQlog(m_pLogDef, 1, "ERROR: %s MMConnection failed[Store - %u] [AFileId - %u]", fn,
              static_cast<unsigned>(storeId), static_cast<unsigned>(archiveFileId));
        return false;
    }
    ZQMMIdxSIDBStoreInfo storeInfo(&instance);
    if (storeInfo.cloneSIDBKey(storeId, archiveFileId, copyId) != 0) {
        ZQlog(m_pLogDef, 1, "ERROR: %s cloneSIDBKey failed[Store - %u] [AFileId - %u][Copy-id - %u]", fn,
              static_cast<unsigned>(storeId), static_cast<unsigned>(archiveFileId), copyId);
        instance.abort();
        return false;
    }
    ZQlog(m_pLogDef, 1, "%s clonning SIDBKey [Store - %u] [AFileId - %u][Copy-id - %u]", fn,
          static_cast<unsigned>(storeId), static_cast<unsigned>(archiveFileId), copyId);
    instance.abort();
    // Recorded only after success, so a failed clone is attempted again on the next call.
    m_vClonedKeys.push_back(key);
    return true;
}
