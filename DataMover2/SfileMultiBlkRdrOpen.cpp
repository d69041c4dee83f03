// SFile opening of the multi-block reader: mount path and path, file-system parameters,
// inline or asynchronous reading, opens with retries and compaction recovery, scale-out
// limits, and the reader's I/O managers.

#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SimulatedIoMgr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/DmErrorCodes.h"
#include "common/ZQlog.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqTime.h"
#include "platform/base/zqcast.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/ScaleOutStorage.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQMMreserveMount.h"

// Opens the SFile behind a cached record and leaves the outcome in that record. OpenSfileRecord
// looks up the mount path, builds the file path and the file-system parameters, and then takes
// either the inline open or the asynchronous one with its retries and recovery. The asynchronous
// way depends on I/O managers that are created on first use and torn down by DeInitializeIoMgr. A
// failed open is described by the pair m_iError and m_iMMError, which the batch planning tests
// before it reads. The open times and the overlapped manager's pointer are shared with logging
// threads under m_csCounters, while m_State shows which blocking call is under way.
#define SFRLOG(lvl, ...)                                                            \
    do {                                                                            \
        if (CSfileMultiBlkRdr::LogOn(lvl)) ZQlog(m_pLogDef, 1, __VA_ARGS__);        \
    } while (0)

// Counts the retries after the first attempt, so 3 means up to four opens of the path. It is
// static, hence one value for all readers of the process.
std::atomic<int> CSfileMultiBlkRdr::nRetryMax{CSfileMultiBlkRdr::kDefaultOpenRetryCount};
// Once true, nRetryMax is final and may be read without s_RetryCountLock.
std::atomic<bool> CSfileMultiBlkRdr::bRegReadOnce{false};
std::mutex CSfileMultiBlkRdr::s_RetryCountLock;

namespace {

char const kSfileInfoTag[] = "GetSfileInfo";

// Used for log text. The switch has no default, so a value outside its cases falls through to
// "Unknown".
char const* IoMgrName(EIoMgrType type) {
    switch (type) {
        case IO_MGR_ASYNC: return "Async";
        case IO_MGR_SIMULATED_OVL: return "Simulated Ovl Async";
        case IO_MGR_SIMULATED_NON_OVL: return "Simulated NonOvl Async";
    }
    return "Unknown";
}

// The mount prefix of cluster volumes counts here whatever its case.
bool IsScaleOutPath(std::string const& path) {
    return gm_storage::is_cluster_volume_path(path, gm_storage::PrefixCase::Ignored) || CMarloxFS::IsMarloxPath(path);
}

// The managers have no virtual destructor (their virtual slots are fixed); each is created
// and deleted as its own kind, so the static type is the dynamic one.
template <class Mgr>
void DeleteIoMgr(Mgr*& mgr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    delete mgr;
#pragma GCC diagnostic pop
    // The pointer comes in by reference, so the caller's own variable is cleared. In
    // DeInitializeIoMgr that is the member itself, and a null member is what makes InitializeIoMgr
    // build a new manager.
    mgr = nullptr;
}

// The record's failure codes for an error of the open or of the recovery.
void SetOpenFailure(SFileInfoCached& record, CYjError const& error) {
    // The MM error must be converted first, because m_iError is derived from it: a missing path
    // gets a code of its own, and other errors share the general opening code.
    record.m_iMMError = static_cast<int32_t>(MMS2BaseError::ConvertToMMError(error));
    record.m_iError = record.m_iMMError == MMErr::kPathNotFound ? LOOK_AHEAD_ERROR_SFILE_NOT_FOUND
                                                                 : LOOK_AHEAD_ERROR_OPENING_SFILE;
}

}  // namespace

// ---- what the reader reads of its data mover -------------------------------------------

bool CSfileMultiBlkRdr::MoverIsCloud() const { return m_pDataMover && m_pDataMover->m_bCloud; }

// Zero stands for an unknown size: no mover, no mount reservation, no media info, or a size that
// is not positive. The last test also keeps a negative number from turning into a huge unsigned
// one.
uint64_t CSfileMultiBlkRdr::MoverMediaSizeKB() const {
    if (!m_pDataMover || !m_pDataMover->m_zqmmReserveMount) return 0;
    ZQMMMediaInfoForDM const* info = m_pDataMover->m_zqmmReserveMount->getMediaInfoForDM();
    return info && info->m_nSizeKB > 0 ? static_cast<uint64_t>(info->m_nSizeKB) : 0;
}

int64_t CSfileMultiBlkRdr::MoverJobId() const { return m_pDataMover ? m_pDataMover->m_jobContext.jobId : 0; }

// Without a mover the answer is 0, the value ShouldReadCompactionMap asserts against for cloud
// parameters.
int CSfileMultiBlkRdr::MoverWebDeviceType() const { return m_pDataMover ? m_pDataMover->m_iWebDeviceType : 0; }

// ---- I/O managers ----------------------------------------------------------------------

CAsyncIoManager2* CSfileMultiBlkRdr::InitializeIoMgr(EIoMgrType type) {
    static char const tag[] = "InitializeIoMgr";
    int rc = 0;
    CAsyncIoManager2* mgr = nullptr;
    switch (type) {
        case IO_MGR_ASYNC:
            if (!m_pAsyncIoMgr) {
                auto* m = new CAsyncIoManager2;
                rc = m->InitializeMgr(this, m_pLogDef, static_cast<uint32_t>(m_nSlotSize));
                if (rc != 0)
                    DeleteIoMgr(m);
                else
                    m_pAsyncIoMgr = m;
            }
            mgr = m_pAsyncIoMgr;
            break;
        case IO_MGR_SIMULATED_OVL:
            if (!m_pSimOvlIoMgr) {
                auto* m = new CSimulatedIoOvlMgr;
                // Initialization runs before the pointer is published and outside the lock, so a
                // thread logging the counters sees either no manager or a finished one.
                rc = m->InitializeMgr(this, m_pLogDef, static_cast<uint32_t>(m_nSlotSize), m_ullOvlThreadLimit);
                if (rc != 0) {
                    DeleteIoMgr(m);
                } else {
                    // LogCounters reads this manager's open times from any thread.
                    ZqCriticalSectionLock guard(&m_csCounters);
                    m_pSimOvlIoMgr = m;
                }
            }
            mgr = m_pSimOvlIoMgr;
            break;
        case IO_MGR_SIMULATED_NON_OVL:
            if (!m_pSimNonOvlIoMgr) {
                auto* m = new CSimulatedIoNonOvlMgr;
                rc = m->InitializeMgr(this, m_pLogDef, static_cast<uint32_t>(m_nSlotSize), m_ullNonOvlThreadLimit,
                                      m_ullGlusterThreadLimit);
                if (rc != 0)
                    DeleteIoMgr(m);
                else
                    m_pSimNonOvlIoMgr = m;
            }
            mgr = m_pSimNonOvlIoMgr;
            break;
        default:
            zqassert("!\"Invalid IO Mgr type\"", __FILE__, __func__, __LINE__);
            return nullptr;
    }
    // rc can be nonzero just in the call that tried to create the manager; returning an existing
    // one leaves it 0.
    if (rc != 0)
        SFRLOG(1, "%s: Cannot initialize %s(%d) mgr i/o framework. Err [%d]", tag, IoMgrName(type),
               static_cast<int>(type), rc);
    return mgr;
}

// Tears down whichever managers exist and leaves the members null, so a second call does nothing.
// The simulated managers give up their reader count before they are deinitialized. Records point
// to these managers through m_pIoMgr and slots through pIoMgr, so neither may be used after this.
void CSfileMultiBlkRdr::DeInitializeIoMgr() {
    if (m_pAsyncIoMgr) {
        m_pAsyncIoMgr->DeInitializeMgr();
        DeleteIoMgr(m_pAsyncIoMgr);
    }
    CSimulatedIoOvlMgr* ovl = nullptr;
    {
        ZqCriticalSectionLock guard(&m_csCounters);
        // The pointer is taken out under the lock and the teardown done outside it. LogOpenTimes
        // then falls back to the reader's own average instead of touching a manager that is being
        // deleted, and it does not have to wait for the teardown.
        std::swap(ovl, m_pSimOvlIoMgr);
    }
    if (ovl) {
        ovl->DecrementReaderCount();
        ovl->DeInitializeMgr();
        DeleteIoMgr(ovl);
    }
    if (m_pSimNonOvlIoMgr) {
        m_pSimNonOvlIoMgr->DecrementReaderCount();
        m_pSimNonOvlIoMgr->DeInitializeMgr();
        DeleteIoMgr(m_pSimNonOvlIoMgr);
    }
}

// ---- inline or asynchronous ------------------------------------------------------------

bool CSfileMultiBlkRdr::IsForcedInlineRead(int fsType) const {
    switch (fsType) {
        case 1: return (m_uAIoMode & kIoModeInlineCloud) != 0;
        case 2: return (m_uAIoMode & kIoModeInlineDataServer) != 0;
        default: return (m_uAIoMode & kIoModeInlineOther) != 0;
    }
}

// Everything but cloud reads its map. For cloud the attributes of the mount path decide, and those
// are stored by GetSFileFSInitParams, which must have succeeded for this mount path first. A mount
// path without an entry asserts and answers false, which has the blocks read at their logical
// offsets.
bool CSfileMultiBlkRdr::ShouldReadCompactionMap(CFSInitParams const& params) {
    if (params.iType != 1) return true;
    if (MoverWebDeviceType() == 0)
        zqassert("m_pDataMover->m_iWebDeviceType != 0", __FILE__, __func__, __LINE__);
    if (params.iMountPathID == 0) zqassert("FSParams.iMountPathID != 0", __FILE__, __func__, __LINE__);
    // Looked up with find, since operator[] would add an entry with no attributes for an unknown
    // mount path.
    auto const it = m_mMPAttr.find(static_cast<uint32_t>(params.iMountPathID));
    if (it == m_mMPAttr.end()) {
        zqassert("m_mMPAttr.count (FSParams.iMountPathID) != 0", __FILE__, __func__, __LINE__);
        return false;
    }
    return (it->second & kAttrReadCloudCmpctMap) != 0;
}

// The flag is set before scaleOut is examined, so the first call settles the limits for this
// reader, even a call with false.
void CSfileMultiBlkRdr::AdjustLimitsOnce(bool scaleOut) {
    if (m_bLimitsAdjusted) return;
    m_bLimitsAdjusted = true;
    if (!scaleOut) return;
    ZQPlatformInfo reg;
    unsigned long value = 0;
    // Only whether a setting exists matters here, not its number: a limit that is configured is
    // left as it is, and one that is absent gets the scale-out default.
    bool const delaySet = reg.getNumber(ZqRegNames::kCargohost, kRegDelayedCloseCount, &value) != 0;
    bool const purgeSet = reg.getNumber(ZqRegNames::kCargohost, kRegPurgeLimit, &value) != 0;
    {
        // The restore thread reads both while it releases blocks.
        ZqCriticalSectionLock guard(&m_csLock);
        if (!delaySet) m_nDelayedCloseCount = kScaleOutDelayedCloseCount;
        if (!purgeSet) m_nPurgeLimit = kScaleOutPurgeLimit;
    }
    SFRLOG(1, "%s: Adjusted values for Tallrack. PurgeLimit [%d], Delay Count [%d]", "AdjustLimits", m_nPurgeLimit,
           m_nDelayedCloseCount);
}

// ---- file-system parameters ------------------------------------------------------------

int CSfileMultiBlkRdr::GetSFileFSInitParams(SMountInfo const& mountPath, CFSInitParams& params) {
    DataServerMountPathInfo ds;
    bool const dataServer = media_fsTapeCat::IsDataServerMountPath(mountPath.sMountPath);
    if (dataServer && !media_fsTapeCat::ParseDataServerMountPath(mountPath.sMountPath, ds)) {
        SFRLOG(1, "Cannot parse dataserver mount path info from string [%s].", mountPath.sMountPath.c_str());
        return -1;
    }
    params.iMountPathID = mountPath.iMountPathId;
    // The host decides the kind. A path that is not a data-server path was never parsed into ds,
    // so it arrives here with no host.
    if (ds.sHost.empty()) {
        if (!MoverIsCloud()) {
            params.iType = 0;
            params.iSubType = -1;
            params.User.ullToken = mountPath.hLogonToken;
        } else {
            params.iType = 1;
            params.iSubType = mountPath.iSubType;
            params.User.sUserName = mountPath.sUserName;
            params.User.sPassword = mountPath.sPassword;
        }
    } else {
        params.iType = 2;
        params.Host.sHost = ds.sHost;
        switch (ds.nProtocol) {
            case DataServerMountPathInfo::kProtocolIp:
                params.iSubType = DataServerMountPathInfo::kProtocolIp;
                params.Host.sPath = ds.sPath;
                break;
            case DataServerMountPathInfo::kProtocolSan:
            case DataServerMountPathInfo::kProtocolIscsi:
                params.iSubType = ds.nProtocol;
                break;
            default:
                SFRLOG(1, "Invalid  DataServer configuration type [%d] found.", ds.nProtocol);
                return -1;
        }
        params.User.ullToken = mountPath.hLogonToken;
    }
    params.ullJobId = static_cast<uint64_t>(MoverJobId());
    // Runs for all three kinds. A data-server path is cut down to its path part, because the host
    // already went into Host.sHost.
    params.Host.sPath = dataServer ? ds.sPath : mountPath.sMountPath;
    params.uReadOptions = ~0u;
    if (m_pDataMover) params.sClientName = m_pDataMover->m_cargohostClientName;
    // ShouldReadCompactionMap reads this entry later. Another open on the same mount path replaces
    // it, so the attributes of the latest lookup count.
    m_mMPAttr[static_cast<uint32_t>(mountPath.iMountPathId)] = static_cast<uint32_t>(mountPath.iAttributes);
    return 0;
}

// ---- opens with retries and recovery ---------------------------------------------------

void CSfileMultiBlkRdr::ReadOpenRetryCountOnce() {
    if (bRegReadOnce.load()) return;
    std::lock_guard<std::mutex> guard(s_RetryCountLock);
    if (bRegReadOnce.load()) return;
    ZQPlatformInfo reg;
    unsigned long value = 0;
    if (reg.getNumber(ZqRegNames::kCargohost, kRegOpenRetryCount, &value) != 0) {
        nRetryMax = static_cast<int>(value);
        SFRLOG(1, "%s: SI Look Ahead Sfile open retry count is [%d].", "OpenForAioReadWithRcvry", nRetryMax.load());
    }
    // Set last, after the count is stored, so that a thread passing the test without the lock
    // finds the final count.
    bRegReadOnce = true;
}

// Makes one timed open and leaves the file interface in the record. Failed attempts enter the
// average as well, but the pauses between retries do not. The counters are locked after the open,
// so a slow file system does not hold up threads that log them.
CYjError CSfileMultiBlkRdr::OpenAttempt(SFileInfoCached& record, std::string const& file) {
    CStopWatch watch;
    watch.Start();
    m_State |= kStateOpenAsync;
    CYjError err = record.m_pIoMgr->OpenForAsyncRead(file.c_str(), record.m_FSInitParams, &record.m_pFileIfc);
    m_State &= ~kStateOpenAsync;
    watch.Stop();
    ZqCriticalSectionLock guard(&m_csCounters);
    m_OpenTimeAvg.UpdateTimeDelta(watch.Time());
    return err;
}

// Tries the record's path first, then asks the recovery for a readable file and tries that one
// once. The record must already have its I/O manager, parameters and path. It returns 0, or the
// record's error code after both codes have been set.
int CSfileMultiBlkRdr::OpenForAsyncReadWithRecovery(SFileInfoCached& record) {
    static char const tag[] = "OpenForAioReadWithRcvry";
    ReadOpenRetryCountOnce();
    {
        ZqCriticalSectionLock guard(&m_csCounters);
        // Started for each record opened this way, not just for those needing recovery. The
        // measured time therefore includes the retries, the pauses and the recovery itself.
        m_OpenRecoveryCtr.Start();
    }
    // A count of 3 gives four attempts and 0 gives one. A negative count also gives one, so the
    // path is tried at least once.
    int const attempts = nRetryMax.load() < 0 ? 1 : nRetryMax.load() + 1;
    CYjError err;
    bool opened = false;
    for (int i = 0; i < attempts && !opened; ++i) {
        // The pause comes before a retry, so a first attempt that succeeds costs no delay and the
        // last failure goes straight on to the recovery.
        if (i > 0) YJSLEEP_InTeRnAl(kOpenRetryDelayMs);
        err = OpenAttempt(record, record.m_strPath);
        opened = !err.IsError();
    }
    if (!opened) {
        m_State |= kStateRecovering;
        CSIFile::SFileRecovery const recovery = CSIFile::RecoverSFileForRead(record.m_FSInitParams, record.m_strPath);
        m_State &= ~kStateRecovering;
        if (recovery.error.IsError())
            SFRLOG(1, "%s: Cannot recover Sfile file [%s]. Err [%s]", tag, record.m_strPath.c_str(),
                   recovery.error.AsString().c_str());
        // The file name decides here, not the error. A recovery that reports an error but still
        // names a file has that error logged and the file opened; without a file, its error
        // becomes the record's failure.
        if (recovery.file.empty()) {
            SetOpenFailure(record, recovery.error);
        } else {
            if (recovery.file != record.m_strPath)
                SFRLOG(1, "%s: Reading from .compact2 file [%s].", tag, recovery.file.c_str());
            err = OpenAttempt(record, recovery.file);
            opened = !err.IsError();
            // The SFile's own path names no file now: the record names the copy it reads.
            if (opened) record.m_strPath = recovery.file;
            if (!opened) {
                SFRLOG(1, "%s: Cannot open file [%s] for reading. Err [%d], SysErr [%d], YjErr [%s]", tag,
                       recovery.file.c_str(), 0, 0, err.AsString().c_str());
                SetOpenFailure(record, err);
            }
        }
    }
    {
        ZqCriticalSectionLock guard(&m_csCounters);
        m_OpenRecoveryCtr.Stop();
    }
    return opened ? 0 : record.m_iError;
}

// ---- opening a new record --------------------------------------------------------------

int CSfileMultiBlkRdr::OpenSfileRecord(SFileInfoCached& record) {
    char const* const tag = kSfileInfoTag;
    unsigned const sfile = static_cast<unsigned>(record.m_nSfileNum);
    unsigned long long const chunk = record.m_ullChunkId;
    media_fsTapeCat* media = m_pDataMover ? m_pDataMover->m_MediaObject : nullptr;
    long long const amId = m_pDataMover ? m_pDataMover->GetAMIdToUse() : 0;
    SMountInfo entry;
    if (!media || !media->GetMountPathInfo(record.m_uMountPathId, static_cast<unsigned>(amId), entry)) {
        SFRLOG(1, "%s: Failed to get MP Info for Sfile %u, Chunk [%u, %u, %llu], AMId=%u", tag, sfile,
               record.m_uMountPathId, record.m_uVolumeId, chunk, static_cast<unsigned>(amId));
        record.m_iError = LOOK_AHEAD_ERROR_GETTING_MP_INFO;
        record.m_iMMError = static_cast<int32_t>(media_fsTapeCat::MediaFSGetLastError(media));
        return -1;
    }
    std::string const base = media_fsTapeCat::IsDataServerMountPath(entry.sMountPath) ? entry.DataServer.sPath
                                                                                      : entry.sMountPath;
    // The path is the base, then the volume directory, the chunk directory and the SFile's
    // container name. The inline open works from the ids instead and uses the path for its log
    // lines.
    record.m_strPath = CYjPath::Append(
        CYjPath::Append(CYjPath::Append(base, SingleInstancer_FS::GetVolumeDirName(record.m_uVolumeId)),
                        SingleInstancer_FS::GetChunkDirName(record.m_ullChunkId)),
        SingleInstancer_FS::GetSFileContainerName(sfile));
    // Points into m_strPath, so it holds as long as that string is unchanged. The recovery
    // replaces the string only when its open succeeds, and after a success the pointer is no
    // longer used.
    char const* const path = record.m_strPath.c_str();

    try {
        // Lasts until the try block is left, so the parameters, the opens, the retries and the
        // recovery run as the mount path's user.
        CImpersonator impersonation(reinterpret_cast<void*>(static_cast<uintptr_t>(entry.hLogonToken)));
        if (GetSFileFSInitParams(entry, record.m_FSInitParams) != 0) {
            SFRLOG(1, "%s: Failed to get FSInitParams for Sfile %u, Chunk [%u, %u, %llu], File [%s]", tag, sfile,
                   record.m_uMountPathId, record.m_uVolumeId, chunk, path);
            // Without codes the record would pass for an open one and have reads planned.
            record.m_iError = LOOK_AHEAD_ERROR_GETTING_MP_INFO;
            record.m_iMMError = static_cast<int32_t>(DmErr::kMountPathLookup);
            return -1;
        }
        int const fsType = static_cast<int>(record.m_FSInitParams.iType);
        if (IsForcedInlineRead(fsType)) return OpenSfileRecordInline(record, fsType, sfile, chunk, path);
        return OpenSfileRecordForAsyncRead(record, fsType, sfile, chunk, path);
    } catch (ZqException const& e) {
        SFRLOG(1, "%s: Cannot impersonate as user for Sfile %u, Chunk [%u, %u, %llu], Err=%s", tag, sfile,
               record.m_uMountPathId, record.m_uVolumeId, chunk, e.getMessage());
        record.m_iError = LOOK_AHEAD_ERROR_OPENING_SFILE;
        record.m_iMMError = static_cast<int32_t>(MMErr::kImpersonation);
        // This failure is also reported to the data mover itself; the other failures of this
        // method stay in the record.
        if (m_pDataMover) m_pDataMover->setErrorCode(static_cast<int>(MMErr::kImpersonation));
        return -1;
    }
}

// Opens through the record's own m_SIFile, without an I/O manager and without slots. There is one
// attempt, with no retry or recovery at this level.
int CSfileMultiBlkRdr::OpenSfileRecordInline(SFileInfoCached& record, int fsType, unsigned sfile,
                                     unsigned long long chunk, char const* path) {
    char const* const tag = kSfileInfoTag;
    // This flag makes StartReadCompactionMap return at once and AssignSlotsToSfileRun count the
    // run without allocating slots.
    record.m_bUseAIO = false;
    SFRLOG(3, "%s: Using inline mode for Sfile %u, Chunk [%u, %u, %llu], FSType [%d], File [%s]", tag, sfile,
           record.m_uMountPathId, record.m_uVolumeId, chunk, fsType, path);
    record.m_SIFile.Init(&record.m_FSInitParams, record.m_ullChunkId, record.m_uVolumeId, false);
    CStopWatch watch;
    watch.Start();
    m_State |= kStateOpenInline;
    int const rc = record.m_SIFile.OpenDataFile_4(0, sfile, 0x10000, false);
    m_State &= ~kStateOpenInline;
    watch.Stop();
    {
        ZqCriticalSectionLock guard(&m_csCounters);
        m_OpenTimeAvg.UpdateTimeDelta(watch.Time());
    }
    if (rc != 0) {
        SFRLOG(1, "%s: OpenDataFile failed for Sfile %u, Chunk [%u, %u, %llu], Err [%d], File [%s]", tag, sfile,
               record.m_uMountPathId, record.m_uVolumeId, chunk, rc, path);
        record.m_iError = LOOK_AHEAD_ERROR_OPENING_SFILE;
        record.m_iMMError = static_cast<int32_t>(MMS2BaseError::ConvertToMMError(record.m_SIFile.GetLastError()));
        return -1;
    }
    ++m_uInlineOpens;
    return 0;
}

// Cloud SFiles go to the overlapped manager and the others to the non-overlapped one. The manager
// has to be set in the record before the open, because OpenAttempt opens through it.
int CSfileMultiBlkRdr::OpenSfileRecordForAsyncRead(SFileInfoCached& record, int fsType, unsigned sfile,
                                     unsigned long long chunk, char const* path) {
    char const* const tag = kSfileInfoTag;
    record.m_bUseAIO = true;
    bool const cloud = fsType == 1;
    if (cloud)
        SFRLOG(3, "%s: Using Simulated Ovl mode for Sfile %u, Chunk [%u, %u, %llu], FSType [%d], File [%s]", tag,
               sfile, record.m_uMountPathId, record.m_uVolumeId, chunk, fsType, path);
    else
        SFRLOG(3, "%s: Using Simulated Non-Ovl mode for Sfile %u, Chunk [%u, %u, %llu], FSType [%d], File [%s]",
               tag, sfile, record.m_uMountPathId, record.m_uVolumeId, chunk, fsType, path);
    record.m_pIoMgr = GetIoMgr(cloud ? IO_MGR_SIMULATED_OVL : IO_MGR_SIMULATED_NON_OVL);
    if (!record.m_pIoMgr) {
        record.m_iError = LOOK_AHEAD_ERROR_GETTING_IO_MGR;
        record.m_iMMError = static_cast<int32_t>(MMErr::kNoInterface);
        SFRLOG(1, "%s: Error: Unable to get IoMgr for Sfile %u, Chunk [%u, %u, %llu], [%s]", tag, sfile,
               record.m_uMountPathId, record.m_uVolumeId, chunk, path);
        return -1;
    }
    if (cloud) {
        record.m_pIoMgr->IncrementReaderCount(false);
        // The manager gets the parameters even if nothing is opened here, since it then has to
        // reach the file by its path.
        record.m_pIoMgr->SetFSInitParams(record.m_FSInitParams);
        // A cloud SFile whose map is not read counts as opened although it has no file interface;
        // the planned slots carry the path instead.
        if (!ShouldReadCompactionMap(record.m_FSInitParams)) return 0;
        int const rc = OpenForAsyncReadWithRecovery(record);
        if (rc != 0) {
            SFRLOG(1, "%s: OpenForAsyncRead failed for Sfile %u, Chunk [%u, %u, %llu], Simulated [1], Err [%d], File [%s]",
                   tag, sfile, record.m_uMountPathId, record.m_uVolumeId, chunk, rc, path);
            return -1;
        }
        return 0;
    }
    // The first scale-out record changes the limits of the whole reader. The flag m_bScaleOut
    // stays with the record and is passed along when its reads are submitted.
    if (IsScaleOutPath(record.m_strPath)) {
        AdjustLimitsOnce(true);
        record.m_bScaleOut = true;
        record.m_pIoMgr->IncrementReaderCount(true);
    } else {
        record.m_pIoMgr->IncrementReaderCount(false);
    }
    int const rc = OpenForAsyncReadWithRecovery(record);
    if (rc != 0) {
        SFRLOG(1, "%s: OpenForAsyncRead failed for Sfile %u, Chunk [%u, %u, %llu], NativeIO [0], Err [%d], File [%s]",
               tag, sfile, record.m_uMountPathId, record.m_uVolumeId, chunk, rc, path);
        return -1;
    }
    ++m_uNonOvlOpens;
    return 0;
}

// ---- counters of the opening -----------------------------------------------------------

void CSfileMultiBlkRdr::LogOpenTimes(char const* tag) {
    CExpMovingAverage avg(0);
    uint32_t recoverySamples = 0;
    double recoveryAvg = 0;
    std::string recoveryName;
    {
        ZqCriticalSectionLock guard(&m_csCounters);
        avg = m_pSimOvlIoMgr ? m_pSimOvlIoMgr->GetOpenAvg() : m_OpenTimeAvg;
        recoverySamples = m_OpenRecoveryCtr.Samples();
        recoveryAvg = m_OpenRecoveryCtr.Average();
        recoveryName = m_OpenRecoveryCtr.Name();
    }
    SFRLOG(1, "%s: [%s] Exp Avg [%.2f], Total Avg [%.2f], Total Time [%.2f], Total Count [%llu]", tag,
           avg.GetName().c_str(), avg.AvgExp(), avg.AvgTotal(), avg.GetTotalTime(), zqcast::llu(avg.GetTotalCount()));
    // The recovery counter runs once per record, while the reader's average takes each attempt. A
    // single record opened on its third try gives 1 against 3, and the line is logged.
    if (recoverySamples < avg.GetTotalCount())
        SFRLOG(1, "%s: [%s] Samples [%u], Avg [%.2f]", tag, recoveryName.c_str(), recoverySamples, recoveryAvg);
}
