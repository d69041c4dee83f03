// The tape file-system objects: construction, the drive object, space figures and the
// helpers that every tape operation shares (drive errors, soft-error accounting).
#include "MediaFileSystem/nttape.h"

#include "MediaFileSystem/ndmpTape.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQMediaManager.h"

namespace {
// Manages the life of the tape drive object and the work that tape operations share, written once
// as templates for the direct and the NDMP class. Each shared method reaches the concrete object
// through self() and leaves drive failures as text in m_sDriveError and as a media error code.
// ConstructDrive makes the object, PrepareTape readies the tape for reading or writing,
// ReInitialize replaces the object, and DestroyDrive releases and deletes it. The class members at
// the end mostly forward to these.
constexpr long long kUnknownSpaceBytes = 1073741824;  // 1 GiB: what a tape without computed space reports
}  // namespace

// ---------------------------------------------------------------------------------------
// Shared work

template <class D>
int64_t TapeFsOps<D>::DriveError() {
    D& s = self();
    // Safe to call without a drive: the text is then set here and the code says that the media
    // object is missing. Otherwise the call refreshes m_sDriveError, so callers copy that text
    // right afterwards.
    if (!s.m_pDrive) {
        s.m_sDriveError = "ZQScsiTapeDrive::isValid(): no valid handle.";
        return MMErr::kNoMediaObject;
    }
    int const code = s.m_pDrive->getLastError(s.m_sDriveError);
    return MMS2BaseError::ZQScsiTapeErrorConvertToMMError(code);
}

template <class D>
void TapeFsOps<D>::ForgetCachedFileMark() {
    D& s = self();
    // The volume record is left alone for this reader type, as in AccountSoftErrors, and when
    // there is no volume information.
    if (s.m_nMediaOpType == DM_USER_APPLN_DR_READER || !s.m_pVolInfo) return;
    s.m_pVolInfo->resetFileMarker(0);
}

template <class D>
void TapeFsOps<D>::MarkVolumeFull(int reason) {
    D& s = self();
    if (s.m_pVolInfo) s.m_pVolInfo->markFull(reason, s.JobId());
}

// Charges a drive error to the volume and the drive. A CRC or hardware error adds 1 to each. On a
// direct drive general tape errors and cleaning requests count as well, and a medium error adds 6
// to the volume but nothing to the drive. Over NDMP a medium error changes no counter.
template <class D>
void TapeFsOps<D>::AccountSoftErrors(int64_t error, tapefs::Site site) {
    D& s = self();
    if (s.m_nMediaOpType == DM_USER_APPLN_DR_READER) return;
    bool const positioning = site == tapefs::Site::Positioning;
    bool counted = error == MMErr::kTapeCrcError || error == MMErr::kTapeHardwareError;
    if constexpr (D::kDirect) counted = counted || error == MMErr::kTapeError || error == MMErr::kDriveNeedsCleaning;
    if (counted) {
        if (s.m_pVolInfo) {
            s.Log(1, "Incrementing the soft errors on Volume");
            s.m_pVolInfo->incrSoftErrors(1, 5);
        }
        if (s.m_pDriveInfo) {
            s.Log(1, positioning ? "Incrementing the soft errors on the drive " : "Incrementing the soft errors on drive ");
            s.m_pDriveInfo->incrNumSoftErrs(1);
        }
        // Must be a compile-time branch: the NDMP class has no m_bCleaningOnCrcError, so an
        // ordinary if would not compile for it.
        if constexpr (D::kDirect) {
            // A cleaning request always marks the drive; a CRC error does so only with the option
            // on. With the option off, a CRC error still raises both counters above but ends in
            // the log line below.
            bool const clean = error == MMErr::kDriveNeedsCleaning ||
                               (error == MMErr::kTapeCrcError && s.m_bCleaningOnCrcError);
            if (clean) {
                if (s.m_pDriveInfo) {
                    char const* text =
                        site == tapefs::Site::Positioning
                            ? "Marking that drive needs cleaning as CRC error/cleaning required has been reported by the drive "
                        : site == tapefs::Site::Writing
                            ? "Marking that drive needs cleaning as CRC error/cleaning required error has been reported by "
                              "the drive "
                            : "Marking that drive needs cleaning as CRC error/Cleaning required error has been reported by "
                              "the drive ";
                    s.Log(1, "%s", text);
                    s.m_pDriveInfo->setDriveNeedsCleaning();
                }
            } else {
                s.Log(1, "Will not mark the drive needs cleaning as option is not enabled ");
            }
        }
        return;
    }
    if constexpr (D::kDirect) {
        if (error == MMErr::kTapeMediumError && s.m_pVolInfo) {
            s.Log(1, "Incrementing the soft errors on Volume by 6 for MEDIUM_ERROR..");
            s.m_pVolInfo->incrSoftErrors(6, 5);
        }
    }
}

// Makes the drive object and takes over its mark settings. The pointer is overwritten without
// deleting an older object, so callers must have disposed of that before, as RecreateDrive does.
template <class D>
int TapeFsOps<D>::ConstructDrive() {
    D& s = self();
    if constexpr (D::kDirect) s.m_nAccessType = 0;
    long long const token = s.JobId();
    std::string const device(s.m_szPath);
    if constexpr (D::kDirect) {
        s.m_pDrive = ZQScsiTapeDrive::instance(s.m_nMediaType, device, token, s.m_nAccessType, "", "", "", -1);
    } else {
        s.m_pDrive = ZQScsiTapeDrive::instance(s.m_nMediaType, device, token, 0, s.m_sNdmpHost, s.m_sNdmpConn2,
                                               s.m_sNdmpConn3, -1);
    }
    // An object with an invalid handle is a failure too, but it is kept in m_pDrive so that its
    // error can be read; DestroyDrive or RecreateDrive deletes it later.
    if (!s.m_pDrive || !s.m_pDrive->isValid()) {
        s.Log(1, D::kDirect ? "Could not instantiate a SCSITapeDrive object "
                            : "Could not instantiate a NDMP SCSITapeDrive object ");
        // Without an object there is no drive error to fetch: the drive is simply missing.
        int64_t const code = s.m_pDrive ? DriveError() : MMErr::kNoMediaObject;
        // DriveError was not called in this case, so the text has to be supplied here before it is
        // logged and copied.
        if (!s.m_pDrive) s.m_sDriveError = "No tape drive object could be made for the device";
        s.Log(1,
              D::kDirect ? "Encounted the error %s while instantiating the SCSITapeDrive Object"
                         : "Encounted the error %s while instantiating the NDMP SCSITapeDrive Object",
              s.m_sDriveError.c_str());
        s.m_sErrorString = s.m_sDriveError;
        s.MediaFSSetLastError(code);
        return -1;
    }
    // Until this point the members hold the constructor's defaults, which remain after a failure.
    s.m_nMarkType = s.m_pDrive->markType();
    s.m_nFileMarkerSize = s.m_pDrive->markSize();
    s.m_nTapeResult = 0;
    return 0;
}

template <class D>
void TapeFsOps<D>::CloseDrive() {
    D& s = self();
    // Closes the handle but keeps the object, which still belongs to this class and has to be
    // deleted separately.
    if (s.m_pDrive) s.m_pDrive->close();
}

// The order matters: the reservation is released while the handle is still open, then the drive is
// closed, deleted and its pointer cleared. A failed release is only logged and does not stop the
// rest.
template <class D>
void TapeFsOps<D>::DestroyDrive() {
    D& s = self();
    if (!s.m_sReservationKey.empty() && s.m_pDrive) {
        s.Log(1,
              D::kDirect ? "Releasing SCSI3 reservation for drive Reservation key[%s] "
                         : "Releasing SCSI reservation for drive Reservation key[%s] ",
              s.m_sReservationKey.c_str());
        if (s.m_pDrive->doPR_Release(s.m_sReservationKey) == 0) {
            s.Log(1,
                  D::kDirect ? "Successfully completed SCSI3 Release for drive accesspath %s. Reservation Key:(%s)"
                             : "Successfully completed SCSI reservation for drive accesspath %s. Reservation Key:(%s)",
                  s.m_szPath, s.m_sReservationKey.c_str());
        } else {
            // Called only for the text it puts into m_sDriveError; the code is not needed.
            DriveError();
            s.Log(1,
                  D::kDirect
                      ? "Failed to release SCSI3 reservation for drive accesspath %s. reservation key[%s]. Error:(%s)"
                      : "Failed to release SCSI reservation for drive accesspath %s. reservation key[%s]. Error:(%s)",
                  s.m_szPath, s.m_sReservationKey.c_str(), s.m_sDriveError.c_str());
        }
    }
    if (s.m_pDrive) {
        s.Log(1, "Closing and deleting the SCSITapeDrive object ");
        // A virtual call, yet when reached from a destructor of the tape class it runs that
        // class's own override, because the object still has that type.
        s.closeDeviceHandle();
        delete s.m_pDrive;
        s.m_pDrive = nullptr;
    }
}

// Reading and writing prepare differently. For reading the tape is loaded, rewound and set to the
// volume's block size. For writing it is neither loaded nor rewound here; the block size is set
// and the present position is verified. Either way -1 comes with the last error set, except when
// verifyMediaUsingOML refuses, which is left to that method.
template <class D>
int TapeFsOps<D>::PrepareTape() {
    D& s = self();
    s.Log(2, "Write Cached_filemark =%lld. Read Cached Filemarker [%lld] Current_filemark = %lld",
          s.m_nWriteCachedFileMark, s.m_nReadCachedFileMark, s.m_nFileNumber);
    if (!s.m_pDrive) {
        s.m_sErrorString = "No tape drive object";
        s.MediaFSSetLastError(MMErr::kNoMediaObject);
        return -1;
    }
    if (!s.m_bWriteMode) {
        // A file mark remembered from writing says nothing about a tape that is about to be
        // rewound for reading.
        s.m_nWriteCachedFileMark = -1;
        if (s.verifyMediaUsingOML() != 0) return -1;
        s.Log(2, "Loading and rewinding media to beginning for VolId=%d", s.m_nVolId);
        s.m_nTapeResult = s.m_pDrive->load();
        // Rewinding is tried only after a successful load, so m_nTapeResult holds the result of
        // the step that failed.
        if (s.m_nTapeResult == 0) s.m_nTapeResult = s.m_pDrive->rewind();
        if (s.m_nTapeResult != 0) {
            int64_t const code = DriveError();
            s.Log(1, "Encountered the error %s while loading the tape ", s.m_sDriveError.c_str());
            s.m_sErrorString = s.m_sDriveError;
            s.MediaFSSetLastError(code);
            s.DisplayError(static_cast<unsigned long>(code), 0, "Failed to create file");
            s.SetMessage(1, "Error loading tape media path=%s - Tape VolId=%d ", s.m_szPath, s.m_nVolId);
            return -1;
        }
        if constexpr (D::kDirect) {
            s.Log(2, "Setting the block size for the volume %d to [%lld]", s.m_nVolId, s.m_nVolBlockSize);
        } else {
            s.Log(2, "Setting the block size %lld for the volume %d ", s.m_nVolBlockSize, s.m_nVolId);
        }
        // A drive left at another block size reads blocks of this volume wrongly.
        if (!s.m_pDrive->SetBlockSize(static_cast<unsigned long>(s.m_nVolBlockSize))) {
            int64_t const code = DriveError();
            s.Log(1, "Encountered the error %s while setting the block size ", s.m_sDriveError.c_str());
            s.m_sErrorString = s.m_sDriveError;
            s.MediaFSSetLastError(code);
            return -1;
        }
        return 0;
    }
    // Blocks written at any other size than the volume's cannot be read back by a restore.
    if (!s.m_pDrive->SetBlockSize(static_cast<unsigned long>(s.m_nVolBlockSize))) {
        int64_t const code = DriveError();
        s.Log(1, "Encountered the error %s while setting the block size ", s.m_sDriveError.c_str());
        s.m_sErrorString = s.m_sDriveError;
        s.MediaFSSetLastError(code);
        return -1;
    }
    // Only -1 is a failure; other results let the backup go on.
    if (PositionValid() == -1) {
        // Both remembered positions are dropped, here and in the volume record, so that a later
        // attempt does not rely on a place that could not be confirmed.
        s.m_nWriteCachedFileMark = -1;
        if (s.m_pVolInfo) s.m_pVolInfo->resetFileMarker(0);
        s.Log(1, "Could not verify the media. Failing the backup..");
        s.m_sErrorString = "Failed to verify the media for backup";
        s.MediaFSSetLastError(MMErr::kMediaNotVerified);
        s.DisplayError(static_cast<unsigned long>(MMErr::kMediaNotVerified), 0, "Could not verify the media for backup");
        return -1;
    }
    return 0;
}

// Deletes the old object before making the new one, so there are never two objects for the same
// device. Unlike DestroyDrive it releases no reservation.
template <class D>
int TapeFsOps<D>::RecreateDrive() {
    D& s = self();
    if (s.m_pDrive) {
        s.Log(1, "Closing and deleting the SCSITapeDrive object ");
        s.closeDeviceHandle();
        delete s.m_pDrive;
    }
    // Cleared before construction starts, so that nothing called meanwhile can reach the deleted
    // object.
    s.m_pDrive = nullptr;
    // Goes through the concrete class because the two classes declare Construct with different
    // parameters.
    return s.ConstructForReuse();
}

template <class D>
int TapeFsOps<D>::ReInitialize() {
    D& s = self();
    // Refused while writing, since a fresh drive object would lose the write position. Neither a
    // log line nor a last error accompanies this -1.
    if (s.m_bWriteMode) return -1;
    // The position is unknown from here on, and stays so if one of the steps below fails.
    s.m_nFileNumber = -1;
    if (RecreateDrive() != 0) {
        s.Log(1, "Failed to create a handle to the tape drive while re-initilizing ");
        return -1;
    }
    // Must follow RecreateDrive, as it works on the new drive object.
    if (s.InitSpecific() != 0) {
        s.Log(1, "InitSpecfic failed while re-initializing the media ");
        return -1;
    }
    s.Log(1, "Successfully re-initialized the scsi tape drive object ");
    return 0;
}

// Without a computed figure the answer is 0 when spanning is on and 1 GiB otherwise. With one,
// 2048 KB free and 1,048,576 bytes written give 2,097,152 - 1,048,576 = 1,048,576 bytes. The
// difference turns negative once more has been written than was free.
template <class D>
long long TapeFsOps<D>::RemainingSpace() {
    D& s = self();
    if (!s.m_bCalculatedSpace) return s.m_bSpanning ? 0 : kUnknownSpaceBytes;
    if (s.m_nFreeKB <= 0) return 0;
    return s.m_nFreeKB * 1024 - s.m_nPhysicalBytes;
}

// The template bodies live in this source file, so they must be instantiated here for use
// elsewhere. A new shared method needs its own line with matching result and parameter types, or
// callers in other source files fail to link.
TAPEFS_INSTANTIATE(int64_t, DriveError);
TAPEFS_INSTANTIATE(void, ForgetCachedFileMark);
TAPEFS_INSTANTIATE(void, MarkVolumeFull, int);
TAPEFS_INSTANTIATE(void, AccountSoftErrors, int64_t, tapefs::Site);
TAPEFS_INSTANTIATE(int, ConstructDrive);
TAPEFS_INSTANTIATE(void, CloseDrive);
TAPEFS_INSTANTIATE(void, DestroyDrive);
TAPEFS_INSTANTIATE(int, PrepareTape);
TAPEFS_INSTANTIATE(int, RecreateDrive);
TAPEFS_INSTANTIATE(int, ReInitialize);
TAPEFS_INSTANTIATE(long long, RemainingSpace);

// ---------------------------------------------------------------------------------------
// nt_fs_tapeTapeCat

nt_fs_tapeTapeCat::nt_fs_tapeTapeCat(_JobContext* jobContext, int mediaType, char const* mountPath, bool)
    : media_fsTapeCat(jobContext), m_nMediaType(mediaType) {
    ZQScsiTapeDrive::SetUXScsiCallback();
    m_nTapeResult = 0;
    m_nMarkType = 4;
    m_nFileMarkerSize = 32768;
    Log(2, "mediatype [%d], mountpath [%s]", mediaType, mountPath ? mountPath : "");
    // Must come before Construct, which opens the device named by m_szPath.
    SetPath(mountPath);
    // A failure stays visible through the last error; InitSpecific finds the drive unusable.
    Construct(true);
    m_bMediaTape = true;
    m_bFileClosed = false;
    m_sReservationKey.clear();
    // Off at construction, so CRC errors do not mark the drive for cleaning until the option is
    // switched on.
    m_bCleaningOnCrcError = false;
    m_nLastTapePosition = -1;
    m_bVerifyTapePosition = false;
}

nt_fs_tapeTapeCat::~nt_fs_tapeTapeCat() {
    // Done while this class's members still exist: it needs the reservation key, the path and the
    // drive pointer.
    DestroyDrive();
    m_hwEncryptionKey.clear();
    m_activeDriveKey.clear();
}

// The argument has no effect, so first construction and re-creation do the same work.
int nt_fs_tapeTapeCat::Construct(bool) { return ConstructDrive(); }
int nt_fs_tapeTapeCat::ConstructForReuse() { return Construct(false); }
void nt_fs_tapeTapeCat::closeDeviceHandle() { CloseDrive(); }
// Differs from the NDMP class, which answers 0.
int nt_fs_tapeTapeCat::WriteRetrySupported() { return 1; }
long nt_fs_tapeTapeCat::GetMarkType() const { return static_cast<long>(m_nMarkType); }
// No figure is fetched from the drive; GetRemainingSpace works from the counters instead.
int nt_fs_tapeTapeCat::getFreeSpaceFromMedia(unsigned long long*) { return -1; }
long long nt_fs_tapeTapeCat::GetRemainingSpace() { return RemainingSpace(); }
// No check in front, unlike the NDMP class: PrepareTape itself refuses when the drive object is
// missing.
int nt_fs_tapeTapeCat::OpenAndPrepareNtTapeFileSystem() { return PrepareTape(); }
int nt_fs_tapeTapeCat::ReInitializeMedia() { return ReInitialize(); }
int nt_fs_tapeTapeCat::InitSpecific() { return InitDrive(); }
int nt_fs_tapeTapeCat::CreateSpecific(MediaFSArchiveFileId_t const* id) { return CreateFile(id); }
int nt_fs_tapeTapeCat::OpenSpecific(MediaFSArchiveFileId_t const* id) { return OpenFile(id); }
int nt_fs_tapeTapeCat::CloseSpecific(long markType) { return CloseFile(markType); }
long nt_fs_tapeTapeCat::WriteToMedia(char const* buffer, long length, int* endOfMedia) {
    return WriteBlock(buffer, length, endOfMedia);
}
long nt_fs_tapeTapeCat::ReadFromMedia(char* buffer, long length) { return ReadBlock(buffer, length); }
int nt_fs_tapeTapeCat::UpdateNumPhysicalBytes(long long writeSeconds) { return UpdatePhysicalBytes(writeSeconds); }
int nt_fs_tapeTapeCat::InitCatalogOperationOnMedia(int) { return 0; }
int nt_fs_tapeTapeCat::RepositionMediaForWrite(bool& canRetry) { return RepositionForWrite(canRetry); }
// Always succeeds, so this step of PrepareTape never stops a read on this class.
int nt_fs_tapeTapeCat::verifyMediaUsingOML() { return 0; }
long long nt_fs_tapeTapeCat::verifyMediaUsingChunkMapTrailer() { return VerifyTrailer(); }
int nt_fs_tapeTapeCat::VerifyPositionOnTapeForRestore() { return -1; }
long long nt_fs_tapeTapeCat::IsMediaAndPositionValid() { return PositionValid(); }
bool nt_fs_tapeTapeCat::IsCurrentPositionEndOfValidData(bool& anotherFileMark) {
    return EndOfValidData(anotherFileMark);
}
void nt_fs_tapeTapeCat::ResetFileMarkerOnMedia() { RewindAfterFailedUpdate(); }
