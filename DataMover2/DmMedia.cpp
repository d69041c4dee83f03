// Media of the data mover: mounting the media group's active volume for writing, spanning
// to a new one, the media trailer of a volume being left, the chunk space limits, and the
// media file-system object of the mounted volume.
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/dmchunkhelper.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "MediaFileSystem/ndmpTape.h"
#include "MediaFileSystem/nttape.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/DmJobTypes.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FSInterface.h"
#include "platform/server/ApplicationManager.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/xml/AppMessages.h"
#include "platform/xml/XMLHandler.h"

namespace {

// Registry value read by mountVolumeToWrite once its retries are used up. A nonzero number makes
// it replace the active volume and mount the new one instead of failing.
constexpr char kEnabledSpanUponError[] = "EnabledSpanUponError";
constexpr char kDoNotCheckSilo[] = "DoNotCheckDedupMagVolSzForSilo";
constexpr char kDoNotCheckSiloToCloud[] = "DoNotCheckDedupMagVolSzForSiloToCloud";
constexpr char kSiloSizeMB[] = "DedupMagVolSzMBForSilo";
constexpr char kSiloToCloudSizeMB[] = "DedupMagVolSzMBForSiloToCloud";
// Both defaults are in megabytes and apply when the registry value is absent or zero.
// ReadDedupVolSizeSettings multiplies them by kBytesPerMB, so 10240 becomes 10737418240 bytes and
// 100 becomes 104857600 bytes.
constexpr uint64_t kDefaultSiloSizeMB = 10240;
constexpr uint64_t kDefaultSiloToCloudSizeMB = 100;
constexpr uint64_t kBytesPerMB = 1048576;
// Bits of the store flags that TakeWriteReservation reads. They are tested separately, so both may
// be set at once; the cloud settings then win in ReadDedupVolSizeSettings.
constexpr uint32_t kSidbSilo = 0x1;
constexpr uint32_t kSidbSiloToCloud = 0x2;
constexpr int kMountPointSize = 1024;
constexpr int kMinChunkFreeKbNoMedia = 256;
// Cloud device types that skip the direct-to-cloud accessibility check.
constexpr int32_t kSkiplaneUncheckedDeviceFirst = 41;
// Both ends belong to the range: device types 41 and 60 skip the check, while 40 and 61 go through
// it.
constexpr int32_t kSkiplaneUncheckedDeviceLast = 60;
// The read retry count of a drive is used only when this bit is set in its flags and the count is
// above zero.
constexpr uint32_t kDriveReadRetryValid = 0x40000000;
constexpr uint32_t kOmlReadOnlyChunks = 0x800000;

}  // namespace

// ---- media for writing ----

int DataMoverBaseTapeCat::GetMediaToWrite(bool span) {
    // The steps below depend on each other: the reservation fills the volume id, the id is
    // checked, and only then is a media object built for it. Both retry counters start at zero so
    // that attempts spent on an earlier volume do not count against this one.
    DMStateStack state(this, DM_MOUNTING);
    m_iSynthFullRetryCount = 0;
    m_iMountRetryCount = 0;

    int r;
    if (!span) {
        r = mountVolumeToWrite(false);
    } else {
        // The old volume has to be left before it is unmounted: its media object is deleted and
        // the monitor registration dropped while the reservation still stands. A nonzero result
        // stops here, before the media manager is asked for anything.
        if (int const left = LeaveWriteVolumeForSpan(); left != 0) return left;
        r = spanToNewVolumeToWrite(false);
    }
    if (r != 0) {
        // TakeWriteReservation, which normally records the reservation id, is not reached on this
        // path, so the id is copied here.
        if (m_zqmmReserveMount) m_jobContext.reservationId = m_zqmmReserveMount->getReservationId();
        return r;
    }

    TakeWriteReservation();
    // The silo flags tested here were just set by TakeWriteReservation, so this line cannot move
    // above it. The registry is read once per mover; a later span keeps the limit found the first
    // time.
    if (m_bSingleInstanced && !m_bDedupVolSizeSettingsRead && (m_bSiloToCloud || m_bSilo)) ReadDedupVolSizeSettings();
    // From here on a failure leaves m_iMediaReserved at 1 and the ids filled in, so the mover's
    // state still names the reservation it holds.
    if (!WriteVolumeUsable()) return -1;

    ZQlog(m_pLogDef, 1, "Successfully mounted Active volume %d  MediaGroupId = %d for writing. Reservation id [%d]",
          m_iVolumeId, m_iMediaGroupId, m_jobContext.reservationId);
    m_chunkInfo.setVolumeId(m_iVolumeId);
    m_chunkInfo.setJobContext(&m_jobContext);

    if (CreateMediaObject() != 0) return -1;
    // The staging buffer was sized for the blocks of the volume just left. The new block size
    // comes from the media object, so this follows CreateMediaObject; a first mount does not need
    // it.
    if (span && FitStagingBufferToSpannedVolume() != 0) return -1;

    // The size has to be populated before it is read. The value kept in m_llInitialVolSize is the
    // size at mount time, before this stream writes to the volume.
    if (ShouldCheckDedupVolSizeForSilo()) {
        if (m_MediaObject->PopulateMagneticVolumeSize() != 0) {
            ZQlog(m_pLogDef, 1,
                  "Failed to populate size of magnetic volume for Dedup Mag volume for SILO to Cloud enabled copy");
            return -1;
        }
        m_llInitialVolSize = m_MediaObject->GetMagneticVolumeSize();
    }
    return 0;
}

// Closes down the mover's side of the full volume for GetMediaToWrite(true). A nonzero result
// means the span must not go on. The volume id is recorded last, so an abandoned span does not
// list the volume as left.
int DataMoverBaseTapeCat::LeaveWriteVolumeForSpan() {
    int const destroyed = DestroyMediaObject();
    if (destroyed != 0) return destroyed;
    if (m_bRegisteredWithMonitor) {
        ZQlog(m_pLogDef, 1, "Going to unregister from the monitoring thread as backup is spanning a new volume");
        UnregisterFromMonitoringThread();
    }
    // The monitor may have invalidated the mover while the monitor lock was given up;
    // its reservation is then gone and nothing may be mounted in its name.
    if (m_bInvalidated || m_bErrorOccured) {
        ZQlog(m_pLogDef, 1, "The DataWriter was invalidated while spanning. Not spanning to a new volume.");
        return -1;
    }
    // The id is stored now because TakeWriteReservation will overwrite m_iVolumeId.
    // WriteVolumeUsable searches this list: after leaving volume 7, a mount that returns 7 again
    // is refused.
    m_vecLeftVolumeIds.push_back(m_iVolumeId);
    return 0;
}

// Copies the result of a successful mount from the reservation client into the mover. Call it only
// after mountVolumeToWrite or spanToNewVolumeToWrite has returned 0, since the ids describe
// whatever the client holds at that moment.
void DataMoverBaseTapeCat::TakeWriteReservation() {
    m_iMediaReserved = 1;
    m_iDriveId = m_zqmmReserveMount->getDriveID();
    m_iVolumeId = m_zqmmReserveMount->getVolumeID();
    m_iDrivePoolId = m_zqmmReserveMount->getDrivePoolID();
    m_jobContext.reservationId = m_zqmmReserveMount->getReservationId();

    // A volume without store information counts as having no flags. Both silo members are assigned
    // every time, so the values of a previous volume do not survive a span.
    ZQMMSIDBStoreInfo const* store = m_zqmmReserveMount->getSIDBStoreInfo();
    uint32_t const storeFlags = store ? store->flags : 0;
    m_bSiloToCloud = (storeFlags & kSidbSiloToCloud) != 0;
    m_bSilo = (storeFlags & kSidbSilo) != 0;
}

// Decides whether the size check is on and what the size limit is. The two are independent: the
// limit is computed even when the check is switched off. With both silo flags set, the cloud names
// and the cloud default are used.
void DataMoverBaseTapeCat::ReadDedupVolSizeSettings() {
    m_bCheckDedupVolSize = true;
    m_bDedupVolSizeSettingsRead = true;
    char const* doNotCheck = m_bSiloToCloud ? kDoNotCheckSiloToCloud : kDoNotCheckSilo;
    char const* sizeName = m_bSiloToCloud ? kSiloToCloudSizeMB : kSiloSizeMB;
    uint64_t const defaultMB = m_bSiloToCloud ? kDefaultSiloToCloudSizeMB : kDefaultSiloSizeMB;
    unsigned long value = 0;
    if (getNumberFromReg(ZqRegNames::kCargohost, doNotCheck, value) && value != 0) {
        ZQlog(m_pLogDef, 1, "Donot mark DEDUP magnetic volumes FULL based on size for SILO enabled copy.");
        m_bCheckDedupVolSize = false;
    } else {
        ZQlog(m_pLogDef, 1, "Mark DEDUP magnetic volumes FULL based on size for SILO enabled copy");
    }
    value = 0;
    // A stored zero is treated like a missing value, so the limit cannot become zero this way. The
    // product is formed in 64 bits: 5000 MB gives 5242880000 bytes, which 32 bits could not hold.
    if (getNumberFromReg(ZqRegNames::kCargohost, sizeName, value) && value != 0) {
        ZQlog(m_pLogDef, 1, "DEDUP vagnetic volumes size will be approximately [%ld] MB.", static_cast<long>(value));
        m_ullMaxDedupVolSize = static_cast<uint64_t>(value) * kBytesPerMB;
    } else {
        ZQlog(m_pLogDef, 1, "Default DEDUP magnetic volumes size will be approximately %d MB",
              static_cast<int>(defaultMB));
        m_ullMaxDedupVolSize = defaultMB * kBytesPerMB;
    }
}

// Checks the id that TakeWriteReservation has just stored. An id below 1 means the client has no
// volume despite the reported success, and its last error is then fetched into m_iErrorCode and
// m_szErrorString.
bool DataMoverBaseTapeCat::WriteVolumeUsable() {
    if (m_iVolumeId < 1) {
        m_zqmmReserveMount->GetLastError(m_iErrorCode, m_szErrorString, kErrorStringSize);
        ZQlog(m_pLogDef, 1,
              "**ERROR** getVolumeID() Failed for MediaGroupId = %d CH hostname - %sclientname - %s MediaManager "
              "returned error [%d], errorString [%s]",
              m_iMediaGroupId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str(), m_iErrorCode,
              m_szErrorString);
        return false;
    }
    for (int32_t left : m_vecLeftVolumeIds) {
        if (left == m_iVolumeId) {
            // Writing on would put chunks on a volume that was already given up as full.
            ZQlog(m_pLogDef, 1,
                  "**ERROR** The MediaManager handed back volume [%d] that this stream has already left. "
                  "MediaGroupId = %d",
                  m_iVolumeId, m_iMediaGroupId);
            return false;
        }
    }
    return true;
}

// Makes the staging buffer match the block size of the volume just mounted. With an equal size
// nothing is touched, so data still in the buffer stays valid; with a different size the buffer is
// replaced and must be empty first.
int DataMoverBaseTapeCat::FitStagingBufferToSpannedVolume() {
    long long const b = m_MediaObject->GetVolBlockSize();
    ZQlog(m_pLogDef, 1, "The volume block size of the spanned media is [%d]", static_cast<int>(b));
    if (b == m_blockSize) return 0;
    // Replacing the buffer would lose staged data, so both offsets must be back at zero. Equal but
    // nonzero offsets, such as 65536 and 65536, are refused as well.
    if (m_flushOffset != 0 || m_writeOffset != 0) {
        ZQlog(m_pLogDef, 1,
              "All the data in the staging buffer has not been flushed before spanning. Reporting an error");
        return -1;
    }
    // The old buffer and its sizes are cleared before the new allocation. If that fails, the
    // members describe an empty buffer rather than one that has been freed.
    m_pStagingBuffer.reset();
    m_stagingBufferSize = 0;
    m_writeOffset = 0;
    m_flushOffset = 0;
    // A block that an int32 cannot hold cannot be staged either.
    bool const fits = b > 0 && b <= INT32_MAX;
    // A block size of zero, a negative one or one above INT32_MAX becomes 0 and nothing is
    // allocated. The null buffer then leads into the same error branch as a failed allocation.
    m_blockSize = fits ? static_cast<int32_t>(b) : 0;
    ZQlog(m_pLogDef, 1, "Reallocating the staging buffer to the new block size [%d]", m_blockSize);
    if (fits) m_pStagingBuffer.reset(new (std::nothrow) char[static_cast<size_t>(b)]);
    if (!m_pStagingBuffer) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        SetJobPendingReason(DmEvent::kNoMemory, EV_MSG_TYPE_200, 0, nullptr);
        SetErrorString("**ERROR** Could not re allocate memory for write buffer");
        return -1;
    }
    // The size is set only once the buffer exists, so a nonzero m_stagingBufferSize after this
    // method goes with an allocated buffer.
    m_stagingBufferSize = m_blockSize;
    return 0;
}

// Mounts the active volume of the media group, retrying for as long as RetryMount allows. The
// argument ends the mutual recursion with spanToNewVolumeToWrite: that method calls back with
// true, which skips the branch that would replace the volume once more.
int DataMoverBaseTapeCat::mountVolumeToWrite(bool spanning) {
    m_iMountRetryCount = 0;
    m_iSynthFullRetryCount = 0;
    m_zqmmReserveMount->setRCID(m_jobContext.rcid);
    ZQlog(m_pLogDef, 1, "Going to mount MediaGroupId = %d for writing, RCID = %d", m_iMediaGroupId,
          m_jobContext.rcid);

    for (;;) {
        // Here -1 alone means failure and any other result is a success. The unmount and replace
        // calls of the same client are tested against 0 instead.
        if (m_zqmmReserveMount->mountActiveVol(m_cargohostClientName.c_str(), m_iMediaGroupId, kMountFlags) != -1) {
            ZQlog(m_pLogDef, 2, "Successfully mounted the volume [%d] ", 0);
            return 0;
        }
        m_zqmmReserveMount->GetLastError(m_iErrorCode, m_szErrorString, kErrorStringSize);
        ZQlog(m_pLogDef, 1,
              "**ERROR** MountActiveVolume Failed to mount volume %d  MediaGroupId = %d CH hostname- %sclientname - "
              "%s MediaManager returned error [%d], errorString [%s]",
              0, m_iMediaGroupId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str(), m_iErrorCode,
              m_szErrorString);
        // RetryMount receives the error just fetched and decides whether to go round again. When
        // it declines, m_iErrorCode keeps the error of the last attempt, which the advice below is
        // looked up from.
        if (!RetryMount(m_iErrorCode, 0)) break;
    }

    unsigned long spanUponError = 0;
    if (!spanning && getNumberFromReg(ZqRegNames::kCargohost, kEnabledSpanUponError, spanUponError) &&
        spanUponError != 0) {
        ZQlog(m_pLogDef, 1, "Going to span to a new active media as EnabledSpanUponError is set by user.");
        // Passing true lets the replacement go on when the unmount fails. The mount has just
        // failed, so there may be nothing to unmount.
        return spanToNewVolumeToWrite(true);
    }

    // The advice may be null for some error codes; an empty argument is then passed in its place.
    char const* advice = MMS2BaseError::getAdvise(m_iErrorCode);
    ArgumentInfo args;
    args << (advice ? advice : "");
    SetJobPendingReason(DmEvent::kMountForWrite, EV_MSG_TYPE_200, m_jobContext.jobId, &args);
    return -1;
}

// Unmounts the current volume, has the media manager choose another active one for the group, then
// mounts it through mountVolumeToWrite. During all this m_iVolumeId still names the old volume;
// GetMediaToWrite updates it after success.
int DataMoverBaseTapeCat::spanToNewVolumeToWrite(bool ignoreUnmountFailure) {
    int const reservationId = m_zqmmReserveMount->getReservationId();
    ZQlog(m_pLogDef, 1, "Replacing the active VolId= %d, HostName=%s, ClientName=%s ReservationId=%d, MediaGroupID=%d.",
          m_iVolumeId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str(), reservationId, m_iMediaGroupId);

    if (m_zqmmReserveMount->unmountVol(m_cargohostClientName.c_str(), m_iVolumeId, kMountFlags, reservationId) != 0) {
        m_zqmmReserveMount->GetLastError(m_iErrorCode, m_szErrorString, kErrorStringSize);
        ZQlog(m_pLogDef, 1,
              "**ERROR** unmountVol Failed %d  MediaGroupId = %d CH HostName - %sClientName - %s MediaManager "
              "returned error [%d], errorString [%s]",
              m_iVolumeId, m_iMediaGroupId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str(), m_iErrorCode,
              m_szErrorString);
        // In an ordinary span a volume that cannot be unmounted ends the attempt, and the active
        // volume stays as it is.
        if (!ignoreUnmountFailure) return -1;
        ZQlog(m_pLogDef, 1,
              "Ignoring unmountVol failure as we are trying to replace active volume as per user selection.");
    }

    // The request has to go out under a job that is running. If this mover's job 120 has ended and
    // job 135 is running, 135 is used; if no running id of at least 1 is found, 120 is kept. The
    // token is fetched for the id finally chosen, so the context id and token given to the client
    // belong together.
    long long jobId = m_jobContext.jobId;
    if (!m_chunkInfo.isJobRunning(jobId)) {
        long long const running = m_chunkInfo.getRunningJobId();
        if (running >= 1) jobId = running;
    }
    std::string const token = m_chunkInfo.getJobTokenRunningJobId(jobId);
    ZQlog(m_pLogDef, 1,
          "Replace Active Volume : Setting the job Id on the zqmmclient object to %lld  and Job Token to %s ", jobId,
          token.c_str());
    m_zqmmReserveMount->setContextId(jobId);
    m_zqmmReserveMount->setToken(token.c_str());

    for (;;) {
        // The reservation id is asked for again on each attempt instead of reusing the one read at
        // the top. A success ends in a fresh mount, whose result becomes the result of the span.
        if (m_zqmmReserveMount->replaceActiveVol(m_iMediaGroupId, m_zqmmReserveMount->getReservationId(), 0) == 0) {
            ZQlog(m_pLogDef, 1, "Successfully replaced the active volume ");
            return mountVolumeToWrite(true);
        }
        m_zqmmReserveMount->GetLastError(m_iErrorCode, m_szErrorString, kErrorStringSize);
        ZQlog(m_pLogDef, 1,
              "**ERROR** replaceActiveVol failed. Old VolId = %d  MediaGroupId = %d CH HostName - %sClientName - %s "
              "MediaManager returned error [%d], errorString [%s]",
              m_iVolumeId, m_iMediaGroupId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str(), m_iErrorCode,
              m_szErrorString);
        if (!RetryMount(m_iErrorCode, m_zqmmReserveMount->getVolumeID())) return -1;
    }
}

// Ends the volume with a trailer that carries the identity of the given archive file. Call it
// before GetMediaToWrite(true), which deletes the media object this method writes through. The
// result is 0 in every case, so callers cannot learn from it whether the trailer was written.
int DataMoverBaseTapeCat::handleEndofMedia(int const& archiveFileId) {
    MediaFSArchiveFileId_t trailer;
    dmchunkhelper::ClearIdentity(trailer);
    trailer.m_nHardwareKeyState = 0;
    ZQlog(m_pLogDef, 1, "Marking End of VolId= %d", m_iVolumeId);

    CDMArchFileInfo record;
    m_chunkInfo.getArchFileInfoFromMap(archiveFileId, record);
    dmchunkhelper::NameArchFile(trailer, m_chunkInfo, record, archiveFileId,
                                MediaFSArchiveFileId_t::KIND_MEDIA_TRAILER);

    // A missing media object is handled like a failed write: both are logged and the backup goes
    // on, since the chunks already written do not depend on the trailer.
    if (!m_MediaObject || m_MediaObject->WriteMediaTrailer(&trailer) != 0) {
        ZQlog(m_pLogDef, 1, "Failed to write the media trailer.");
        ZQlog(m_pLogDef, 1, "But continuing... as it won't affect the back up ");
    } else {
        ZQlog(m_pLogDef, 1, "Successfully wrote the Media Trailer for Volume Id %d", m_iVolumeId);
    }
    return 0;
}

// Tells GetMediaToWrite whether to measure the volume. m_bCheckDedupVolSize is decided in
// ReadDedupVolSizeSettings, so the answer is meaningful once those settings have been read.
bool DataMoverBaseTapeCat::ShouldCheckDedupVolSizeForSilo() {
    return m_bSingleInstanced && (m_bSiloToCloud || m_bSilo) && m_bCheckDedupVolSize;
}

// ---- chunk space limits ----

int DataMoverBaseTapeCat::MinChunkFreeKb() {
    // Without a mounted volume there are no block or file mark sizes to compute with, so a fixed
    // 256 KB is returned.
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, "MinChunkOverheadKb():Invalid Media object.Returning the default");
        return kMinChunkFreeKbNoMedia;
    }
    int32_t const fileMark = static_cast<int32_t>(m_MediaObject->GetFileMarkerSize());
    int32_t const block = static_cast<int32_t>(m_MediaObject->GetVolBlockSize());
    int trailer = 0;
    // If the trailer size cannot be calculated it counts as zero, and the result then covers just
    // the file marks and blocks.
    if (!m_chunkInfo.calculateMaxChunkMapTrailerSize(block, trailer, 1)) trailer = 0;
    // Each quotient rounds toward zero on its own; their remainders are not added up.
    int64_t const kb = (2 * static_cast<int64_t>(fileMark) + trailer) / 1024 + block / 512;
    // The sum is two file marks, the chunk map trailer and two blocks, in KB; block / 512 is two
    // blocks divided by 1024. With file mark and block both 65536 and a trailer of 3000, it is
    // 134072 / 1024 = 130 plus 128, which gives 258.
    return static_cast<int>(kb);
}

// Twice the free space of one chunk. Without a media object this comes to 512 KB.
int DataMoverBaseTapeCat::MinReserveKb() { return 2 * MinChunkFreeKb(); }

// ---- media object ----

void DataMoverBaseTapeCat::pathconvert(char* path) {
    // Works in place and keeps the length, so no larger buffer is needed: C:\mnt\a becomes
    // C:/mnt/a. A null path is left alone.
    if (!path) return;
    for (char* p = path; *p; ++p) {
        if (*p == '\\') *p = '/';
    }
}

int DataMoverBaseTapeCat::GetMountInfo() {
    // A DR reader works without a reservation, so there is no client to ask. The ids become zero,
    // while m_mountPath and m_iMediaType keep the values they already have.
    if (m_userApplicationType == DM_USER_APPLN_DR_READER) {
        ZQlog(m_pLogDef, 1, " DataMoverBase running in NON ZQD MODE ");
        m_iDriveId = 0;
        m_iVolumeId = 0;
        return 0;
    }
    char mountPoint[kMountPointSize] = {};
    if (m_zqmmReserveMount->getMntPnt(mountPoint, kMountPointSize) != 0) {
        m_zqmmReserveMount->GetLastError(m_iErrorCode, m_szErrorString, kErrorStringSize);
        ZQlog(m_pLogDef, 1,
              "**ERROR** getMntPnt() Failed for Volume Id = %d MediaGroupId = %d CH HostName- %sClientName - %s "
              "MediaManager returned error [%d], errorString [%s]",
              m_iVolumeId, m_iMediaGroupId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str(), m_iErrorCode,
              m_szErrorString);
        return -1;
    }
    // The client copies like strncpy: a point that fills the buffer has no terminator.
    mountPoint[kMountPointSize - 1] = '\0';
    ZQlog(m_pLogDef, 5, "Mount path from reserveMount : %s", mountPoint);
    // Separators are converted before the path is stored, so the data server test and the parser
    // below both see forward slashes.
    pathconvert(mountPoint);
    m_mountPath = mountPoint;
    m_iMediaType = m_zqmmReserveMount->getMedType();

    if (media_fsTapeCat::IsDataServerMountPath(m_mountPath)) {
        // The hosts of a previously mounted volume are dropped before the new path is parsed into
        // the same structure.
        m_dataServerMountPath.sHost.clear();
        m_dataServerMountPath.sClusterHost.clear();
        if (!media_fsTapeCat::ParseDataServerMountPath(m_mountPath, m_dataServerMountPath)) {
            ZQlog(m_pLogDef, 1, "Cannot parse Data Server mount path info from string [%s].", m_mountPath.c_str());
            return -1;
        }
        ZQlog(m_pLogDef, 5, "Mount path from reserveMount : %s bIsDataServMP [%d] Protocol [%d], host:[%s] ",
              m_mountPath.c_str(), m_dataServerMountPath.bIsDataServMP ? 1 : 0, m_dataServerMountPath.nProtocol,
              m_dataServerMountPath.sHost.c_str());
    } else {
        // Without this reset, a local volume mounted after a data server one would still have
        // bIsDataServMP set, and both BuildDiskFSInitParams and InitNewMediaObject would take the
        // data server path for it.
        m_dataServerMountPath.Reset();
    }
    return 0;
}

// Describes the mounted magnetic volume to the file-system layer. Cloud is tested first, then a
// data server path, then a plain disk path, so a cloud mover is set up as cloud whatever the mount
// path looks like. Needs the results of GetMountInfo.
bool DataMoverBaseTapeCat::BuildDiskFSInitParams(CFSInitParams& fs) {
    ZQMMreserveMount* const reservation = m_userApplicationType == DM_USER_APPLN_DR_READER ? nullptr
                                                                                          : m_zqmmReserveMount;
    fs.ullJobId = static_cast<uint64_t>(m_jobContext.jobId);
    if (m_bCloud) {
        fs.iType = 1;
        fs.iSubType = reservation ? reservation->getDeviceTypeIdForWebStorageMedia() : 0;
        fs.Host.sPath = m_mountPath;
    } else if (m_dataServerMountPath.bIsDataServMP) {
        int32_t const protocol = m_dataServerMountPath.nProtocol;
        // Both bounds are valid protocols. The check comes before FillFSInitParams, so an unknown
        // protocol ends with an error code and a pending reason instead of half-filled parameters.
        if (protocol < DataServerMountPathInfo::kProtocolSan || protocol > DataServerMountPathInfo::kProtocolIp) {
            setErrorCode(static_cast<int>(DmErr::kInvalidMediaType));
            SetJobPendingReason(DmEvent::kUnknownMediaType, EV_MSG_TYPE_300, 0, nullptr);
            ZQlog(m_pLogDef, 1,
                  "**ERROR** Received Invalid DataServer Protocol type = %d for Volume Id = %d MediaGroupId = %d CH "
                  "HostName = %s ClientName = %s",
                  protocol, m_iVolumeId, m_iMediaGroupId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str());
            return false;
        }
        m_dataServerMountPath.FillFSInitParams(fs);
    } else {
        fs.iType = 0;
        fs.iSubType = -1;
        fs.Host.sPath = m_mountPath;
    }
    // User name and password pointers may be null, in which case empty strings are stored. The
    // mount path id comes from the reservation as well.
    if (reservation) {
        char const* user = reservation->getUserName();
        char const* password = reservation->getUserPassword();
        fs.User.sUserName = user ? user : "";
        fs.User.sPassword = password ? password : "";
        fs.iMountPathID = reservation->getMountPathId();
    } else {
        // A DR-reader stream has no reservation: no credentials and no mount-path id.
        fs.iMountPathID = 0;
    }
    fs.sClientName = m_cargohostClientName;
    return true;
}

// Turns the mounted volume into a ready m_MediaObject for both writing and reading. The mount
// details come first because each later step uses them, then the object is created, initialised
// and configured, and last it is put under the monitor. A failure after creation leaves the object
// in place for DestroyMediaObject.
int DataMoverBaseTapeCat::CreateMediaObject() {
    bool const drReader = m_userApplicationType == DM_USER_APPLN_DR_READER;
    ZQMMreserveMount* const reservation = drReader ? nullptr : m_zqmmReserveMount;

    if (GetMountInfo() != 0) return -1;

    // Done before any object is built, so an unreachable cloud path fails the mount early. Device
    // type 30 is checked, while 45 falls inside the skipped range and the check is not called.
    if (m_bCheckSkiplaneMountPath && reservation &&
        reservation->getMountPathType() == SMountInfo::kCloudMountPathType) {
        int const device = reservation->getDeviceTypeIdForWebStorageMedia();
        if ((device < kSkiplaneUncheckedDeviceFirst || device > kSkiplaneUncheckedDeviceLast) &&
            CheckMPStatusAndSetClntAdnlSetting() != 0)
            return -1;
    }

    ZQMMOmlParams* oml = nullptr;
    ZQMMDriveDetails* drive = nullptr;
    if (reservation) {
        oml = reservation->getOmlParams();
        drive = reservation->getDriveDetails();
        // When the drive gives no valid count, m_iMaxReadRetry keeps its present value.
        if (drive && drive->m_nReadRetryCount > 0 && (drive->m_nFlags & kDriveReadRetryValid) != 0)
            m_iMaxReadRetry = drive->m_nReadRetryCount;
        if (oml) m_chunkInfo.setUniqueMediaIdString(oml->m_szUniqueMediaId);
    }

    // The hook runs first and may set m_MediaObject itself. NewMediaObjectOfType then keeps that
    // object and does not choose one from the media type.
    if (CreateMediaObjectSpecific(m_iMediaType) != 0) return -1;
    if (NewMediaObjectOfType(reservation, drive) != 0) return -1;

    m_MediaObject->EnableMux(m_bMuxEnabled);
    ZQlog(m_pLogDef, 2, "INFO: Created Media Object for Active VolId= %d, mountPath=%s, read retry set to %d ",
          m_iVolumeId, m_mountPath.c_str(), m_iMaxReadRetry);

    if (InitMediaObjectSpecific(m_mountPath.c_str()) != 0) {
        ZQlog(m_pLogDef, 1,
              "**ERROR** Fail to Initialise Media Object: MediaType = %d for Volume Id = %d MediaGroupId = %d CH "
              "HostName = %s ClientName = %s MountPath = %s",
              m_iMediaType, m_iVolumeId, m_iMediaGroupId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str(),
              m_mountPath.c_str());
        return -1;
    }

    // If the specific initialisation has already made the object ready, the general one is
    // skipped. In that case readOnly stays false and the chunk is not marked read-only below.
    bool readOnly = false;
    if (!m_MediaObject->isInitialized() && InitNewMediaObject(oml, drive, readOnly) != 0) return -1;

    m_MediaObject->SetStreamId(m_chunkInfo.getStreamId());
    // Chunk retention and hardware compression are set in mode 1 only. A missing reservation
    // client counts as compression off.
    if (m_iMode == 1) {
        if (readOnly) m_MediaObject->SetChunkAsReadOnly(static_cast<unsigned long>(GetChunkRetentionDays()));
        bool const hardwareCompression = m_zqmmReserveMount && m_zqmmReserveMount->isHardwareCompressionOn() != 0;
        m_MediaObject->SetHardwareComp(hardwareCompression);
        ZQlog(m_pLogDef, 2, "Hardware Compression Status = %d", hardwareCompression ? 1 : 0);
    }
    m_MediaObject->SetWriteRetryOptions(m_bWriteRetryEnabled, m_iMaxWriteRetry);

    // Registration is the last step, so the monitor is not given a mover whose media object is
    // still being set up. If it fails, m_bErrorOccured is set, which also makes
    // LeaveWriteVolumeForSpan refuse a later span.
    if (m_bStartMonitor && RegisterWithMonitoringThread() != 0) {
        m_bErrorOccured = true;
        ZQlog(m_pLogDef, 1, "Failed to register with the monitoring thread");
        SetJobPendingReason(DmEvent::kMonitorRegistration, EV_MSG_TYPE_300, 0, nullptr);
        return -1;
    }
    return 0;
}

// Chooses the class of the media object. The order of the tests matters: an object made by the
// specific hook is kept, and the NDMP setting is looked at before the media type, so an NDMP mover
// gets its own class even for a type in the tape range.
int DataMoverBaseTapeCat::NewMediaObjectOfType(ZQMMreserveMount* reservation, ZQMMDriveDetails* drive) {
    if (m_MediaObject) {
        ZQlog(m_pLogDef, 1, "Looks like it is SDM, NAS, Centera, Single Instance or Web Storage Backup.");
    } else if (m_bNDMP) {
        m_MediaObject = new (std::nothrow) ndmp_fs_tape(&m_jobContext, m_iMediaType, m_mountPath.c_str(),
                                                        m_sNDMPHost.c_str(), m_sNDMPUser.c_str(),
                                                        m_sNDMPPassword.c_str());
    } else if (m_iMediaType >= 1 && m_iMediaType <= kMediaTypeMaxTape) {
        m_MediaObject = new (std::nothrow)
            nt_fs_tapeTapeCat(&m_jobContext, m_iMediaType, m_mountPath.c_str(), drive && drive->m_nOptions != 0);
    } else if (m_iMediaType == kMediaTypeMagnetic) {
        CFSInitParams fs;
        // BuildDiskFSInitParams has already recorded the error and its pending reason when it
        // fails, so nothing is added here.
        if (!BuildDiskFSInitParams(fs)) return -1;
        int const device = m_bCloud && reservation ? reservation->getDeviceTypeIdForWebStorageMedia() : 0;
        m_MediaObject = new (std::nothrow) RealMagneticFS(&m_jobContext, fs, device);
    } else {
        setErrorCode(static_cast<int>(DmErr::kInvalidMediaType));
        SetJobPendingReason(DmEvent::kUnknownMediaType, EV_MSG_TYPE_300, 0, nullptr);
        ZQlog(m_pLogDef, 1, "Unable to determine the type of media");
        ZQlog(m_pLogDef, 1,
              "**ERROR** Received Invalid MediaType = %d for Volume Id = %d MediaGroupId = %d CH HostName = %s "
              "ClientName = %s",
              m_iMediaType, m_iVolumeId, m_iMediaGroupId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str());
        return -1;
    }

    // The allocations above return null instead of throwing, so all of them are checked together
    // at this point.
    if (!m_MediaObject) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        SetJobPendingReason(DmEvent::kChunkHeaderOrMediaType, EV_MSG_TYPE_200, 0, nullptr);
        ZQlog(m_pLogDef, 1,
              "**ERROR** Fail to create Media Object: MediaType = %d for Volume Id = %d MediaGroupId = %d CH "
              "HostName = %s  ClientName = %s MountPath = %s",
              m_iMediaType, m_iVolumeId, m_iMediaGroupId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str(),
              m_mountPath.c_str());
        return -1;
    }
    return 0;
}

// Runs the general initialisation with everything known about the volume. The two pointers may be
// null, as they are for a DR reader. readOnly is only ever raised here, so the caller must start
// it at false.
int DataMoverBaseTapeCat::InitNewMediaObject(ZQMMOmlParams* oml, ZQMMDriveDetails* drive, bool& readOnly) {
    MediaFsInitParams params;
    params.m_nVolId = m_iVolumeId;
    params.m_nDomainId = static_cast<int32_t>(m_chunkInfo.getArdmeshId());
    // For a data server volume the parsed path is passed on, not the full mount string with its
    // protocol and host.
    params.m_sAccessPath = m_dataServerMountPath.bIsDataServMP ? m_dataServerMountPath.sPath : m_mountPath;
    params.m_pMsgInstance = m_pMsgInstance;
    params.m_nDriveId = m_iDriveId;
    params.m_nUserApplicationType = m_userApplicationType;
    params.m_pOMLParams = oml;
    params.m_pDriveDetails = drive;
    params.m_pReserveMount = m_zqmmReserveMount;
    params.m_sMediaHostName = m_cargohostHostName;
    params.m_sClientName = m_cargohostClientName;
    params.m_nDataMoverMode = m_iMode;
    if (oml && (oml->m_nAttributes & kOmlReadOnlyChunks) != 0) {
        readOnly = true;
        m_chunkInfo.setChunkAsReadOnly();
    }
    if (m_MediaObject->Init(params, false) != 0) {
        // The error code is stored before the pending reason is set, because the event number is
        // derived from m_iErrorCode.
        setErrorCode(static_cast<int>(m_MediaObject->MediaFSGetLastError()));
        SetJobPendingReason(getEvEventErrorCodeID(m_iErrorCode), EV_MSG_TYPE_300, 0, nullptr);
        ZQlog(m_pLogDef, 1, "Media FS Init failed");
        return -1;
    }
    return 0;
}

// The specific hook runs while m_MediaObject still exists. Setting the pointer to null afterwards
// matters twice: a second call has nothing to delete, and NewMediaObjectOfType takes a non-null
// pointer for an object that is already built.
int DataMoverBaseTapeCat::DestroyMediaObject() {
    DestroyMediaObjectSpecific();
    delete m_MediaObject;
    m_MediaObject = nullptr;
    return 0;
}

// Default hooks that do nothing and report success. With them, m_MediaObject is built and
// initialised by the general code in NewMediaObjectOfType and InitNewMediaObject.
int DataMoverBaseTapeCat::CreateMediaObjectSpecific(int) { return 0; }
int DataMoverBaseTapeCat::InitMediaObjectSpecific(char const*) { return 0; }
int DataMoverBaseTapeCat::DestroyMediaObjectSpecific() { return 0; }

// ---- media for reading ----

namespace {

char const* TrueFalse(int flag) { return flag ? "True" : "False"; }

}  // namespace

int DataMoverBaseTapeCat::GetMediaToRead(int volumeId) {
    DMStateStack state(this, DM_MOUNTING);
    m_iSynthFullRetryCount = 0;
    m_iMountRetryCount = 0;

    int r;
    // An existing media object means a volume is already mounted and has to be exchanged; without
    // one this is the first mount. The object is deleted before its volume is unmounted.
    if (!m_MediaObject) {
        r = mountVolumeToRead(volumeId);
    } else {
        int const destroyed = DestroyMediaObject();
        if (destroyed != 0) return destroyed;
        if (m_bRegisteredWithMonitor) {
            ZQlog(m_pLogDef, 1,
                  "Going to unregister from the monitoring thread to exchange with a new volume for reading");
            UnregisterFromMonitoringThread();
        }
        // The monitor may have invalidated the mover while the monitor lock was given up;
        // its reservation is then released and nothing may be exchanged in its name.
        if (m_bInvalidated) {
            ZQlog(m_pLogDef, 1, "The DataWriter was invalidated while exchanging. Not exchanging to volume [%d].",
                  volumeId);
            return -1;
        }
        r = spanToNewVolumeToRead(volumeId);
    }
    // The mount's own code is passed on, for instance DmErr::kDmCannotMount, whereas a media
    // object that cannot be created is reported as -1.
    if (r != 0) return r;

    // The reservation is recorded before the media object is created, so it remains known if that
    // creation fails.
    m_iMediaReserved = 1;
    m_iDriveId = m_zqmmReserveMount->getDriveID();
    m_iVolumeId = m_zqmmReserveMount->getVolumeID();
    m_iDrivePoolId = m_zqmmReserveMount->getDrivePoolID();
    m_jobContext.reservationId = m_zqmmReserveMount->getReservationId();
    ZQlog(m_pLogDef, 1, "Successfully mounted Volume %d  for Reading. Reservation id [%d]", m_iVolumeId,
          m_jobContext.reservationId);

    return CreateMediaObject() == 0 ? 0 : -1;
}

// Reserves and mounts a volume in one call. It serves the first read mount and also
// spanToNewVolumeToRead, when a new reservation has to be made.
int DataMoverBaseTapeCat::mountVolumeToRead(int volumeId) {
    m_iMountRetryCount = 0;
    m_iSynthFullRetryCount = 0;
    ZQlog(m_pLogDef, 1, "Loading the VolId=%d HostName=%s, ClientName=%s", volumeId, m_cargohostHostName.c_str(),
          m_cargohostClientName.c_str());
    // The client has to be told about the index restore before the reservation request below is
    // sent.
    if (m_iRestoreTypeIndex == 1) {
        ZQlog(m_pLogDef, 1,
              "Passing the restore type as index restore to MediaManager when mounting the first media during restore");
        m_zqmmReserveMount->setIsIndexRestore();
        SetJobPendingReason(DmEvent::kIndexRestoreNotice, EV_MSG_TYPE_300, 0, nullptr);
    }

    for (;;) {
        // A drive pool id above zero restricts the request to that pool; otherwise the overload
        // without a pool is used.
        int const rc = m_iAuxCopyDrivePoolId > 0
                           ? m_zqmmReserveMount->reserveMountVol(m_cargohostClientName.c_str(), m_iAuxCopyDrivePoolId,
                                                                 volumeId, kMountFlags)
                           : m_zqmmReserveMount->reserveMountVol(m_cargohostClientName.c_str(), volumeId, kMountFlags);
        if (rc == 0) break;
        m_zqmmReserveMount->GetLastError(m_iErrorCode, m_szErrorString, kErrorStringSize);
        ZQlog(m_pLogDef, 1,
              "**ERROR** reserveMountVol Failed VolumeId = %d CH hostName- %sClientName - %s MediaManager returned "
              "error [%d], errorString [%s]",
              volumeId, m_cargohostHostName.c_str(), m_cargohostClientName.c_str(), m_iErrorCode, m_szErrorString);
        if (!RetryMount(m_iErrorCode, volumeId)) return DmErr::kDmCannotMount;
    }
    ZQlog(m_pLogDef, 2, "Successfully mounted the volume [%d] ", volumeId);
    return 0;
}

int DataMoverBaseTapeCat::spanToNewVolumeToRead(int volumeId) {
    // After the unmount, the two reservation flags of the client choose the way to the next
    // volume. Both set: exchange the reservation, then mount. Only the next to be reserved:
    // reserve and mount afresh. Only the current reserved: release it, then mount. Neither: just
    // mount.
    ZQMMreserveMount* const mm = m_zqmmReserveMount;
    char const* const client = m_cargohostClientName.c_str();
    // Releases a volume and its drive after a failure; the release path of the mover then
    // has nothing left to release.
    auto release = [&](int32_t volume) {
        // The volume is a parameter because the one to release changes: it is the old volume until
        // the exchange is done and the new one if the final mount fails.
        mm->unmountUnreserveVol(client, mm->getDrivePoolID(), volume, mm->getReservationId(), kMountFlags);
        m_jobContext.reservationId = 0;
        m_iMediaReserved = 0;
    };

    ZQlog(m_pLogDef, 1,
          "Unmounting VolId= %d  Hostname=%s, ClientName=%s. Current Vol Reserved [%s], Next To Be Reserved [%s]",
          m_iVolumeId, m_cargohostHostName.c_str(), client, TrueFalse(mm->isCurVolReserved()),
          TrueFalse(mm->isNextVolToBeReserved()));

    // A failed unmount gives up the whole reservation, since the drive cannot take another volume.
    // The error is fetched before the release call, which could replace it in the client.
    if (mm->unmountVol(client, m_iVolumeId, kMountFlags, mm->getReservationId()) != 0) {
        mm->GetLastError(m_iErrorCode, m_szErrorString, kErrorStringSize);
        ZQlog(m_pLogDef, 1,
              "**ERROR** Failed to unmount Volume %d  For Exchanging for new VolId %d CH - %sMediaManager returned "
              "error [%d], errorString [%s]",
              m_iVolumeId, volumeId, client, m_iErrorCode, m_szErrorString);
        ZQlog(m_pLogDef, 1,
              "Releasing the volume and drive reservation on the media manager as unmount as a  part of exhange "
              "volume failed ");
        release(m_iVolumeId);
        return -1;
    }

    if (mm->isCurVolReserved() && mm->isNextVolToBeReserved()) {
        bool exchanged = false;
        // Without a list of RCIDs there is one exchange, for the RCID of the job. With a list the
        // exchange is repeated for each entry, and the first failure releases the volume and ends
        // the method.
        if (m_vecRCIDs.empty()) {
            int const r = ExchangeVolume(volumeId, exchanged, m_jobContext.rcid);
            if (r != 0) {
                ZQlog(m_pLogDef, 1,
                      "Releasing the volume and drive reservation on the media manager as Exchange volume failed");
                release(m_iVolumeId);
                return r;
            }
            m_jobContext.rcid = mm->getRcId();
        } else {
            // The loop variable is a reference, so the RCID returned by the client replaces the
            // list entry and is the one used for the next exchange.
            for (int32_t& rcid : m_vecRCIDs) {
                exchanged = false;
                int const r = ExchangeVolume(volumeId, exchanged, rcid);
                if (r != 0) {
                    ZQlog(m_pLogDef, 1,
                          "Releasing the volume and drive reservation on the media manager as Exchange volume failed "
                          "for RCID [%ld], clientName [%s].",
                          static_cast<long>(rcid), client);
                    release(m_iVolumeId);
                    return r;
                }
                rcid = mm->getRcId();
            }
        }
        // A plain restore whose exchange released the old reservation reserves afresh.
        if (!exchanged) return mountVolumeToRead(volumeId);
    }

    // The flags are read again because the exchange above goes through the same client and may
    // have changed them.
    int const cur = mm->isCurVolReserved();
    int const next = mm->isNextVolToBeReserved();
    if (!cur && next) return mountVolumeToRead(volumeId);
    if (cur && !next) {
        // The next volume needs no reservation, so the current one is given back before the plain
        // mount below.
        int const r = mm->unmountUnreserveVol(client, mm->getDrivePoolID(), m_iVolumeId, mm->getReservationId(),
                                              kMountFlags);
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "Cannot unmountUnreserveVol for volume [%d], DrivePool [%d].", m_iVolumeId,
                  mm->getDrivePoolID());
            return r;
        }
    }

    for (;;) {
        // m_iVolumeId still holds the old volume here; GetMediaToRead updates it after success.
        // That is why a failed mount releases volumeId, not the member.
        if (mm->mountVol(client, volumeId, kMountFlags) == 0) return 0;
        mm->GetLastError(m_iErrorCode, m_szErrorString, kErrorStringSize);
        ZQlog(m_pLogDef, 1,
              "**ERROR** Failed to Mount new VolId %d, clientName [%s]. MediaManager returned error [%d],errorString "
              "[%s]",
              volumeId, client, m_iErrorCode, m_szErrorString);
        if (!RetryMount(m_iErrorCode, volumeId)) {
            ZQlog(m_pLogDef, 1,
                  "Releasing the volume and drive reservation on the media manager as mount after exchange volume "
                  "failed");
            release(volumeId);
            return -1;
        }
    }
}

// Moves the reservation from the current volume to volumeId. There are three outcomes: 0 with
// exchanged true is a completed exchange; 0 with exchanged false means a plain restore has
// released its reservation and the caller must reserve anew; a nonzero result is a failure.
int DataMoverBaseTapeCat::ExchangeVolume(int volumeId, bool& exchanged, int rcid) {
    ZQMMreserveMount* const mm = m_zqmmReserveMount;
    // Read once, so that retries and the release after a failure refer to the same reservation.
    int32_t const reservationId = mm->getReservationId();
    ZQlog(m_pLogDef, 1, "Exchanging VolId= %d  with new VolId = %d. Reservation ID %d, RCID %d.", m_iVolumeId,
          volumeId, reservationId, rcid);
    exchanged = false;

    for (;;) {
        int const rc = m_iAuxCopyDrivePoolId > 0
                           ? mm->exchangeVolReserve(m_iVolumeId, volumeId, m_iAuxCopyDrivePoolId, reservationId, rcid)
                           : mm->exchangeVolReserve(m_iVolumeId, volumeId, reservationId, rcid);
        if (rc == 0) {
            exchanged = true;
            ZQlog(m_pLogDef, 1, "Exchange VolId= %d  With new VolId = %d Succeeded. ", m_iVolumeId, volumeId);
            return 0;
        }
        mm->GetLastError(m_iErrorCode, m_szErrorString, kErrorStringSize);
        // A copy is kept because the calls below may change the shared member, and RetryMount has
        // to judge the exchange error and not a later one.
        int const exchangeError = m_iErrorCode;
        ZQlog(m_pLogDef, 1,
              "**ERROR** Failed to ExchangeVolReserve for Volume %d, new VolId %d, ReservationID [%d], RCID [%d]. "
              "MediaManager returned error [%d], errorString [%s]",
              m_iVolumeId, volumeId, reservationId, rcid, exchangeError, m_szErrorString);
        // Zero means the job type has not been looked up yet. The result is kept in the member, so
        // repeated failures do not ask again.
        if (m_iExchangeJobType == 0) m_iExchangeJobType = GetJobType(m_jobContext.jobId);
        // A plain restore is mode 2 without auxiliary copy and without a synthetic full job. It
        // may drop its reservation and start over, while the other kinds keep theirs and repeat
        // the exchange in this loop.
        bool const plainRestore =
            m_iMode == 2 && m_userApplicationType != DM_USER_APPLN_AUX_COPY && m_iExchangeJobType != DmJobType::kSynthFull;

        int released = 0;
        if (plainRestore) {
            ZQlog(m_pLogDef, 1,
                  "Releasing Volume due to exchangeVolReserve failure during restore. old Volume %d  -new VolId %d, "
                  "clientName %s.",
                  m_iVolumeId, volumeId, m_cargohostClientName.c_str());
            released = mm->unmountUnreserveVol(m_cargohostClientName.c_str(), mm->getDrivePoolID(), m_iVolumeId,
                                               reservationId, kMountFlags);
            if (released != 0)
                ZQlog(m_pLogDef, 1,
                      "**ERROR** After exchangeVolReserve failed, Failed to Release Volume %d  -new VolId "
                      "%dMediaManager returned error [%d], errorString [%s]",
                      m_iVolumeId, volumeId, exchangeError, m_szErrorString);
        }
        // RetryMount is asked for a plain restore as well, after its volume was released. If it
        // declines, the restore fails instead of reserving again.
        if (!RetryMount(exchangeError, volumeId)) {
            exchanged = false;
            return -1;
        }
        if (plainRestore) {
            exchanged = false;
            // With a successful release this returns 0 and exchanged false, which sends the caller
            // to mountVolumeToRead. A failed release is passed on as the error.
            return released;
        }
    }
}

// ---- direct-to-cloud write watchdog ----

std::atomic<bool> DataMoverBaseTapeCat::bRequiredRegistryCleanup{true};
// The static flags are shared by the movers of the process, hence atomic. This one permits sending
// the client setting; it is set again when a new outage starts or a request fails.
std::atomic<bool> DataMoverBaseTapeCat::bAddKeyRequuiresSend{true};
// Set when the event is raised, and nothing below clears it, so a second outage in the same
// process does not raise the event again.
std::atomic<bool> DataMoverBaseTapeCat::bEventRaised{false};

namespace {

// The first time marks when the present outage began and is what the grace period is measured
// from. The last time is refreshed by later failures within that period.
constexpr char kKLFirstErrorTimeStamp[] = "nKLMountPathFirstErrorTimeStamp";
constexpr char kKLLastErrorTimeStamp[] = "nKLMountPathLastErrorTimeStamp";
// Seconds a cloud mount path may stay unreachable before its client stops writing to it.
constexpr int64_t kSkiplaneGraceSeconds = 604800;
constexpr char kSkiplaneSetting[] = "DisableSkiplane";
constexpr char kSkiplaneSettingPath[] = "ArdhiveDB.Client";
constexpr char kSkiplaneSettingType[] = "BOOLEAN";
constexpr char kSkiplaneSettingValue[] = "true";

// The mount path in front of the separator that precedes the magnetic folder; the whole
// access path when it has none.
std::string SkiplaneMountPathRoot(std::string const& accessPath) {
    // If the folder starts at offset 12, the separator is at 11 and the first 11 characters are
    // returned. At offset 0 there is nothing in front to cut, so the path is returned whole.
    size_t const at = accessPath.find(sifs::kLibraryFolder);
    if (at == std::string::npos || at == 0) return accessPath;
    return accessPath.substr(0, at - 1);
}

std::string RegistryLogName(char const* value) { return std::string(ZqRegNames::kCargohost) + "/" + value; }

void WriteSkiplaneErrorTime(_ZqLogDef* log, ZQPlatformInfo& registry, char const* name, int64_t now) {
    // A result of 0 means the write failed. It is logged but not returned, so the caller carries
    // on without knowing.
    if (registry.setNumber(ZqRegNames::kCargohost, name, static_cast<unsigned long>(now)) == 0)
        ZQlog(log, 1, "**ERROR**: Setting %s registry error %lu", RegistryLogName(name).c_str(),
              registry.getLastError());
}

// Deletes the error times that exist; true when none failed.
bool DeleteSkiplaneErrorTimes(_ZqLogDef* log, ZQPlatformInfo& registry, int level) {
    // A value that does not exist is skipped and does not count as a failure. If one deletion
    // fails, the other is still tried, and the result tells the caller to keep its cleanup flag
    // set.
    bool ok = true;
    for (char const* name : {kKLFirstErrorTimeStamp, kKLLastErrorTimeStamp}) {
        std::string text;
        if (registry.getString(ZqRegNames::kCargohost, name, text) == 0) continue;
        std::string const logName = RegistryLogName(name);
        ZQlog(log, level, "Deleting the registry [%s]", logName.c_str());
        if (registry.deleteValue(ZqRegNames::kCargohost, name) == 0) {
            ZQlog(log, 1, "**ERROR**: Remove registry %s error %lu", logName.c_str(), registry.getLastError());
            ok = false;
        }
    }
    return ok;
}

// The request that turns the client's direct-to-cloud writes off.
App::SetClientPropertiesRequest SkiplaneDisableRequest(int64_t clientId, std::string const& clientName) {
    // Carries one client and one registry key. The key is sent as enabled, visible and not
    // deleted, so the request adds the setting to the client.
    App::SetClientPropertiesRequest request;
    ZqEntities::GenericEntity entity;
    entity.setClientId(clientId);
    entity.setClientName(clientName);
    request.clientList().push_back(entity);
    App::RegistryKeyInfo key;
    key.setDeleted(0);
    key.setEnabled(1);
    key.setHidden(0);
    key.setKeyName(kSkiplaneSetting);
    key.setRelativePath(kSkiplaneSettingPath);
    key.setType(kSkiplaneSettingType);
    key.setValue(kSkiplaneSettingValue);
    request.registryKeys().push_back(key);
    return request;
}

}  // namespace

// Returns 0 for a reachable path or one that is not cloud storage, and -1 otherwise, which makes
// CreateMediaObject fail. The first failure records its time, later ones refresh the last time,
// and once the grace period is over the client setting is sent. Even a successful send returns -1,
// because this mount still has no reachable path.
int DataMoverBaseTapeCat::CheckMPStatusAndSetClntAdnlSetting() {
    ZQMMreserveMount* const reservation = m_zqmmReserveMount;
    if (!reservation) return -1;
    if (reservation->getMountPathType() != SMountInfo::kCloudMountPathType) return 0;

    ZQlog(m_pLogDef, 1, "Checking cloud storage accessibility for KL");
    std::string const root = SkiplaneMountPathRoot(m_mountPath);
    bool const reachable = CloudMountPathReachable(*reservation, root);

    ZQPlatformInfo registry;
    if (reachable) {
        // The flag spares a registry lookup on each mount while there is nothing to remove. It
        // starts as true, so times left by an earlier process are removed too, and it is cleared
        // only when no deletion failed.
        if (bRequiredRegistryCleanup.load() && DeleteSkiplaneErrorTimes(m_pLogDef, registry, 2))
            bRequiredRegistryCleanup = false;
        return 0;
    }

    int64_t const now = ZqTime::WallSeconds();
    unsigned long firstError = 0;
    // No stored first time means that a new outage begins now. Both times are written, and the two
    // flags are set so that this outage can be cleaned up and, if it lasts, reported.
    if (registry.getNumber(ZqRegNames::kCargohost, kKLFirstErrorTimeStamp, &firstError) == 0) {
        WriteSkiplaneErrorTime(m_pLogDef, registry, kKLFirstErrorTimeStamp, now);
        WriteSkiplaneErrorTime(m_pLogDef, registry, kKLLastErrorTimeStamp, now);
        bRequiredRegistryCleanup = true;
        bAddKeyRequuiresSend = true;
        return -1;
    }

    // With a first error at 1000000, a failure at 1604800 gives 604800 and is still within the
    // period; at 1604801 the request may go out. The comparison stands first in the condition, so
    // a failure within the period does not use up the send flag.
    int64_t const elapsed = now - static_cast<int64_t>(firstError);
    // Taking the flag and clearing it is one step, so that one mover of the process sends.
    if (elapsed <= kSkiplaneGraceSeconds || !bAddKeyRequuiresSend.exchange(false)) {
        WriteSkiplaneErrorTime(m_pLogDef, registry, kKLLastErrorTimeStamp, now);
        return -1;
    }

    // Removing the times after a successful send closes this outage. A further failure finds no
    // first time and starts counting from the beginning.
    if (DisableSkiplaneForClient(root, elapsed) && bRequiredRegistryCleanup.load() &&
        DeleteSkiplaneErrorTimes(m_pLogDef, registry, 1))
        bRequiredRegistryCleanup = false;
    return -1;
}

// Probes the path with the reservation's credentials. The value of exists is not looked at:
// storage that answers without an error counts as reachable even if the path is absent. On an
// error the mover's error code is set before false is returned.
bool DataMoverBaseTapeCat::CloudMountPathReachable(ZQMMreserveMount& reservation, std::string const& root) {
    int const device = reservation.getDeviceTypeIdForWebStorageMedia();
    CFSInitParams fs;
    fs.iType = 1;
    fs.iSubType = device;
    fs.Host.sPath = root;
    char const* user = reservation.getUserName();
    char const* password = reservation.getUserPassword();
    fs.User.sUserName = user ? user : "";
    fs.User.sPassword = password ? password : "";
    std::unique_ptr<CFSInterface> cloud(CFSInterface::GetFSInterfaceInstance(fs));
    bool exists = false;
    // If no interface is available for the device there is nothing to probe, and the path is
    // treated as reachable.
    CYjError const err = cloud ? cloud->PathExists(root.c_str(), &exists) : CYjError::Success();
    if (!err.IsError()) return true;
    ZQlog(m_pLogDef, 1,
          "**ERROR**:%s:%d: Cloud storage is not accessible for KL for device %d mount path %s due to error "
          "[%s]",
          __FILE__, __LINE__, device, root.c_str(), err.AsString().c_str());
    // In mode 2 the storage error is converted and also shown as the job's pending reason. In the
    // other modes only a specific error code is stored.
    if (m_iMode == 2) {
        setErrorCode(static_cast<int>(MMS2BaseError::ConvertToMMError(err)));
        SetJobPendingReason(getEvEventErrorCodeID(m_iErrorCode), EV_MSG_TYPE_300, 0, nullptr);
    } else {
        setErrorCode(static_cast<int>(DmErr::kSkiplaneCloudNotAccessible));
    }
    return false;
}

// Sends the setting that turns the client's direct writes off, then raises the event. True means
// the server accepted the request, which allows the caller to delete the error times.
bool DataMoverBaseTapeCat::DisableSkiplaneForClient(std::string const& root, int64_t elapsed) {
    char const* const client = m_cargohostClientName.c_str();
    int64_t clientId = 0;
    if (ZQClient(m_cargohostClientName).getClientId(clientId).IsError()) {
        ZQlog(m_pLogDef, 1, "**ERROR** getClientId() call failed for client name [%s]", client);
        return false;
    }

    App::SetClientPropertiesRequest const request = SkiplaneDisableRequest(clientId, m_cargohostClientName);
    std::string requestXml;
    std::string responseXml;
    // Starting at -1 lets a request that cannot be converted to XML share the failure branch
    // below. The conversion error is placed in responseXml so that the log line there can show it.
    int result = -1;
    CYjError const built = request.toXML(requestXml);
    if (built.IsError()) {
        responseXml = built.AsString();
    } else {
        ZQlog(m_pLogDef, 2, "Setting additional client setting [%s] for client [%s] id [%d] Request xml [%s]",
              kSkiplaneSetting, client, static_cast<int>(clientId), requestXml.c_str());
        XMLHandler handler;
        result = handler.handleXMLReq(requestXml, responseXml, XMLHandler::kRequestToServer, std::string());
    }
    if (result != 0) {
        ZQlog(m_pLogDef, 1, "Error: Failed to set additional client setting [%s] for client [%s] id [%d] Ret [%d][Err: %s] ",
              kSkiplaneSetting, client, static_cast<int>(clientId), result, responseXml.c_str());
        // The caller took this flag before the call. Setting it again lets the next failed check
        // send the request anew.
        bAddKeyRequuiresSend = true;
        return false;
    }

    ZQlog(m_pLogDef, 1, "Successfully set additional client setting [%s] for client [%s] id [%d] Response xml [%s]",
          kSkiplaneSetting, client, static_cast<int>(clientId), responseXml.c_str());
    // Whole days, rounded down: 700000 seconds are reported as 8 days.
    int const days = static_cast<int>(elapsed / ZqTime::kSecondsPerDay);
    ZQlog(m_pLogDef, 1, "Skiplane is disabled for client [%s] due to mount path [%s] is not accessible for more than [%d] days",
          client, root.c_str(), days);
    // The exchange sets the flag and returns its old value in one step, so when several movers get
    // here together, one of them raises the event.
    if (!bEventRaised.exchange(true)) {
        EvEvent ev;
        ev << client;
        ev << root.c_str();
        ev << days;
        ev.MajorEvent(DmEvent::kSkiplaneDisabled, m_jobContext.jobId, 0);
    }
    return true;
}
