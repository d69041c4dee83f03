// Close of a backup stream's archive files: registering for close, learning of the chunk
// commit, committing the chunk and closing the archive file; and the volume-size report.
#include <memory>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/VolumeDirectorySize.h"
#include "common/DmErrorCodes.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/FSInterface.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"

namespace {
// At zero this setting turns off only the directory walk in UpdatePhysicalBytesForMagneticVolumes;
// a size entry is still sent for the volume.
constexpr char kUpdateVolumeSizeDuringBackup[] = "DMUpdateVolumeSizeDuringBackup";
}  // namespace

// Marks one archive file as waiting for its chunk to be closed and tells the caller, through
// closeNow, whether to close the chunk at once instead of waiting for more files. One of three
// conditions is enough: the chunk is at least half full, every file in the map has registered, or
// immediate closing is switched on. The chunk itself is closed later, by CommitData or Close.
int DataMoverBaseTapeCat::RegisterForClose(int const& afId, bool& closeNow, _JobContext* jobContext) {
    // The methods here that take both locks take m_csDataMover first and m_csDataMoverMonitor
    // second. A method that took them the other way round could deadlock with these.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    // This return comes before closeNow is reset, so on a refusal the caller's variable keeps its
    // old value.
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    closeNow = false;
    ZQlog(m_pLogDef, 1, "Registering for Archive File Close [%d]", afId);
    if (!m_chunkInfo.setArchFileClosePending(afId)) {
        setErrorCode(static_cast<int>(DmErr::kArchFileNotFound));
        ZQlog(m_pLogDef, 1, "Failed to register close for archive file id %d", afId);
        return -1;
    }
    m_chunkInfo.MarkCloseRegistered();
    if (m_chunkInfo.isChunkHalfFilledorMore()) {
        ZQlog(m_pLogDef, 1,
              "The Chunk size is at least more than half.. Indicating to close the chunk immediately [%d]. The current "
              "size of the chunk is [%lld ]",
              afId, static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()));
        closeNow = true;
    }
    // With three files in the map, a count of two leaves closeNow as it is; at three there is
    // nobody left to wait for, however small the chunk is.
    if (m_chunkInfo.getCloseArchFileCount() == m_chunkInfo.getArchFileInfoMapSize()) {
        ZQlog(m_pLogDef, 1,
              "All the archive files have registered for close..  Indicating to close the chunk immediately [%d]",
              afId);
        closeNow = true;
    }
    if (m_bCloseChunkImmediately) {
        ZQlog(m_pLogDef, 1, "The registry key to close the chunk immediately has been enabled");
        closeNow = true;
    }
    return 0;
}

// Asked repeatedly by a stream that waits for its chunk. While the chunk is open it returns 0 with
// closed false. Once the chunk is closed, this call also closes the archive file and drops its
// record, so a further poll for the same id ends in kArchFileNotFound.
int DataMoverBaseTapeCat::PollForClose(int const& afId, bool& closed, _JobContext*) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    closed = false;
    CDMArchFileInfo record;
    if (!m_chunkInfo.getArchFileInfoFromMap(afId, record)) {
        setErrorCode(static_cast<int>(DmErr::kArchFileNotFound));
        return -1;
    }
    if (record.m_closeState != 2) {
        ZQlog(m_pLogDef, 1, "Chunk not yet closed for archive File [%d]", afId);
        return 0;
    }
    ZQlog(m_pLogDef, 1, "Chunk already closed for archive File [%d]", afId);
    // Set before the two steps below, so closed can be true while the return value still reports a
    // failure. If ArchMgrCloseArchiveFile fails, the record stays in the map and the next poll
    // tries again.
    closed = true;
    if (int const r = ArchMgrCloseArchiveFile(afId); r != 0) return r;
    return m_chunkInfo.deleteArchFileInfoFromMap(afId) ? 0 : -1;
}

// Returns 1 when the wait ends with the close, 0 when it does not, and -1 when there is no event
// to wait on. Neither lock is taken: holding them here would keep CommitData and Close in other
// threads out for the whole wait.
int DataMoverBaseTapeCat::WaitForClose(int timeout, _JobContext*) {
    if (!m_chunkInfo.getChunkCloseEvent()) return -1;
    // Going through unsigned int keeps a negative timeout within 32 bits: -1 becomes 4294967295
    // even where unsigned long has 64 bits.
    return m_chunkInfo.WaitForCloseAfterRegistration(static_cast<unsigned long>(static_cast<unsigned int>(timeout)))
               ? 1
               : 0;
}

// Closes the chunk but leaves the archive file open and its record in the map; PollForClose or
// Close finishes that part later. The return value is that of CloseChunk alone.
int DataMoverBaseTapeCat::CommitData(int const& afId, _JobContext* jobContext) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    int const result = CloseChunk(afId, false, false);
    // Runs even when CloseChunk failed, and a failure here is only logged, so the size report
    // never changes the outcome of the commit.
    if (m_userApplicationType != DM_USER_APPLN_AUX_COPY && UpdatePhysicalBytesForMagneticVolumes() != 0)
        ZQlog(m_pLogDef, 1, "Failed to update volume size for Volume[%d]", m_iVolumeId);
    return result;
}

// Ends one archive file. An aux copy closes only the chunk; otherwise the record is looked up, the
// chunk closed if it is still open, the archive file closed and the record dropped, in that order.
// A failing step returns at once and the later ones do not run.
int DataMoverBaseTapeCat::Close(int const& afId, _JobContext* jobContext) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    // Index 2 exists only when there are at least three counters.
    if (m_perfCounters.size() > 2) m_perfCounters[2]->Start();

    if (m_userApplicationType == DM_USER_APPLN_AUX_COPY) {
        ZQlog(m_pLogDef, 1, "Going to close chunk for Aux Copy in DatamoverBase");
        if (int const r = CloseChunk(afId, false, false); r != 0) return r;
    } else {
        CDMArchFileInfo record;
        if (!m_chunkInfo.getArchFileInfoFromMap(afId, record)) {
            setErrorCode(static_cast<int>(DmErr::kArchFileNotFound));
            return -1;
        }
        // An earlier commit may already have closed the chunk that holds this file, and it must
        // not be closed a second time.
        if (record.m_closeState == 2) {
            ZQlog(m_pLogDef, 1, "Chunk already closed for archive File [%d]", afId);
        } else {
            ZQlog(m_pLogDef, 1,
                  "Going to close chunk for archive File [%d] The current size of the chunk is [%lld ]", afId,
                  static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()));
            if (int const r = CloseChunk(afId, false, false); r != 0) return r;
        }
        if (int const r = ArchMgrCloseArchiveFile(afId); r != 0) return r;
        // Dropped last, so that a failure of ArchMgrCloseArchiveFile leaves the record for another
        // attempt.
        if (!m_chunkInfo.deleteArchFileInfoFromMap(afId)) return -1;
    }

    // In mode 2 the error flag is cleared, so that RegisterForClose and PollForClose stop refusing
    // calls, and no size is reported. In other modes the size is reported, and Close still returns
    // 0 if that fails.
    if (m_iMode == 2) {
        ZQlog(m_pLogDef, 1, "Resurrecting the Datamover for MediaGroupId = %d", m_iMediaGroupId);
        m_bErrorOccured = false;
    } else if (UpdatePhysicalBytesForMagneticVolumes() != 0) {
        ZQlog(m_pLogDef, 1, "Failed to update volumesize for vid [%d]", m_iVolumeId);
    }
    if (m_perfCounters.size() > 2) m_perfCounters[2]->Stop();
    return 0;
}

int DataMoverBaseTapeCat::ReleaseVolume(bool) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (!m_MediaObject || !m_zqmmReserveMount) return -1;
    ZQlog(m_pLogDef, 1, "Deleting the mediaobject ");
    DestroyMediaObject();
    if (m_bRegisteredWithMonitor) {
        ZQlog(m_pLogDef, 1, "Going to unregister from the monitoring thread to exchange with a new volume for reading");
        UnregisterFromMonitoringThread();
    }
    int const drivePool = m_zqmmReserveMount->getDrivePoolID();
    int const reservation = m_zqmmReserveMount->getReservationId();
    ZQlog(m_pLogDef, 1,
          "Releasing the volume [%d, and drive in drivepool [%d] : Reservation id [%d] reservation on the media manager",
          m_iVolumeId, drivePool, reservation);
    if (m_zqmmReserveMount->unmountUnreserveVol(m_cargohostClientName.c_str(), drivePool, m_iVolumeId, reservation,
                                                1) != 0) {
        int code = 0;
        m_zqmmReserveMount->GetLastError(code, m_szErrorString, kErrorStringSize);
        setErrorCode(code);
        ZQlog(m_pLogDef, 1,
              "Failed to unreserve the volume [%d] and drive in drivepool [%d] error code [%d] error string [%s] ",
              m_iVolumeId, drivePool, code, m_szErrorString);
        return -1;
    }
    // Reset only after the media manager has released the reservation; after a failed release
    // these fields still name it.
    m_jobContext.reservationId = 0;
    m_iVolumeId = 0;
    m_iMediaReserved = 0;
    return 0;
}

// The close has to come first, because ReleaseVolume destroys the media object that Close still
// needs for its size report. If the close fails, the volume stays reserved.
int DataMoverBaseTapeCat::CloseCurrentDataReaderAndReleaseVolume(bool force) {
    if (Close(m_nCurrentAFileId, nullptr) != 0) {
        ZQlog(m_pLogDef, 1, "Failed to close the archive file while trying to release only the volume");
        return -1;
    }
    if (ReleaseVolume(force) != 0) {
        ZQlog(m_pLogDef, 1, "Failed to release the volume reservation");
        return -1;
    }
    return 0;
}

// Takes no lock itself; CommitData and Close call it with both held. A volume that is not
// magnetic, or lies on a cloud mount path, counts as success without a report.
int DataMoverBaseTapeCat::UpdatePhysicalBytesForMagneticVolumes() {
    char const* const kName = "DataMoverBase::UpdatePhysicalBytesForMagneticVolumes()";
    if (!m_pMsgInstance || !m_MediaObject || !m_zqmmReserveMount) {
        ZQlog(m_pLogDef, 1, "%s - Error - NULL pointer", kName);
        return -1;
    }
    int const mountPathType = m_zqmmReserveMount->getMountPathType();
    if (m_iMediaType != kMediaTypeMagnetic || mountPathType == kMountPathTypeCloud) {
        ZQlog(m_pLogDef, 2, "%s - Skipping the size update for volume [%d], mount path type [%d]", kName, m_iVolumeId,
              mountPathType);
        return 0;
    }
    unsigned long updateDuringBackup = 0;
    {
        ZQPlatformInfo info(nullptr);
        info.getNumber(ZqRegNames::kCargohost, kUpdateVolumeSizeDuringBackup, &updateDuringBackup);
    }
    std::string const path = m_MediaObject->GetPath();
    bool const dataServer = media_fsTapeCat::IsDataServerMountPath(path);
    MMVolumeSize size;
    size.uVolumeId = static_cast<uint32_t>(m_iVolumeId);
    // The cast gives 4294967295, a marker and not a size. It is what gets sent when the walk below
    // is skipped.
    size.uSizeMB = static_cast<uint32_t>(-1);
    if (updateDuringBackup == 0 || dataServer) {
        ZQlog(m_pLogDef, 1,
              " %s - Will skip size update for volume [%d]. DMUpdateVolumeSizeDuringBackup [%d],  IsDataServMP [%d]",
              kName, m_iVolumeId, static_cast<int>(updateDuringBackup), dataServer ? 1 : 0);
    } else {
        ZQlog(m_pLogDef, 1,
              " %s - Do size update for volume [%d]. DMUpdateVolumeSizeDuringBackup [%d],  IsDataServMP [%d]", kName,
              m_iVolumeId, static_cast<int>(updateDuringBackup), dataServer ? 1 : 0);
        // Lasts to the end of this block: the walk runs under the media object's user, the report
        // to the media manager after it does not.
        CImpersonator impersonate(m_MediaObject->GetLoggedOnUser()->GetToken());
        CFSInitParams params;
        params.iType = 0;
        std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
        if (!fs) {
            ZQlog(m_pLogDef, 1, "%s - Cannot allocate FSInterface, Error in walking directory [%s]", kName,
                  path.c_str());
            return -1;
        }
        ZQlog(m_pLogDef, 1, " %s - Going to calculate size for volume [%d]", kName, m_iVolumeId);
        long long bytes = 0;
        // A failed walk returns before setVolumeSize, so a partial sum is never sent.
        CYjError err = GetSizeOfVolumeDirectory(fs.get(), path.c_str(), &bytes);
        if (err.IsError()) {
            ZQlog(m_pLogDef, 1, "%s - Error in walking directory [%s], error=%s", kName, path.c_str(),
                  err.AsString().c_str());
            return -1;
        }
        // Whole megabytes, rounded down: 5767168 bytes (5.5 MB) give 5, and anything below 1048576
        // bytes gives 0.
        size.uSizeMB = static_cast<uint32_t>(bytes / 1048576);
        ZQlog(m_pLogDef, 1, " %s - Volume [%d] has size [%d]", kName, m_iVolumeId, static_cast<int>(size.uSizeMB));
    }
    ZQMMvolInfo volume(m_iVolumeId, m_pMsgInstance);
    if (volume.setVolumeSize({size}) != 0) {
        ZQlog(m_pLogDef, 1, "%s - Unable to set volume size in AH DB for volume [%d]", kName, m_iVolumeId);
        return -1;
    }
    ZQlog(m_pLogDef, 1, " %s - Volume [%d] size was updated on the AH", kName, m_iVolumeId);
    return 0;
}
