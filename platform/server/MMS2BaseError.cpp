/*
 * Translates failures of the operating system, Windows and SCSI into media-manager numbers, and
 * those numbers into job-event ids, operator advice and a verdict on damaged data. The conversions
 * are static and share only constant tables, so they need no object and no order of calls. The
 * table lookups scan from the top and take the first match, so a new row must not repeat the key
 * of an earlier one. A platform error usually takes two steps: ConvertToMMError gives the number,
 * then getEvEventErrorCodeID gives the event for it.
 */
#include "platform/server/MMS2BaseError.h"

#include <cerrno>

#include "platform/base/WinErrorCodes.h"
#include "platform/scsi/UXScsi.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMEventIds.h"

namespace {

// The key is family and number together, because the families reuse the same values: 5 is EIO in
// Linux errno but access denied in Windows.
struct PlatformRow {
    uint32_t family;
    int64_t number;
    int64_t mm;
};

// The one table from operating-system and Windows errors to media-manager numbers.
constexpr PlatformRow kPlatformRows[] = {
    {FXErrorUtil::kFamilyErrNo, ENOENT, MMErr::kItemNotFound},
    {FXErrorUtil::kFamilyErrNo, ENOTDIR, MMErr::kPathNotFound},
    {FXErrorUtil::kFamilyErrNo, EFAULT, MMErr::kPathNotFound},
    {FXErrorUtil::kFamilyErrNo, EACCES, MMErr::kAccessDenied},
    {FXErrorUtil::kFamilyErrNo, EPERM, MMErr::kAccessDenied},
    {FXErrorUtil::kFamilyErrNo, ENOSPC, MMErr::kDiskFull},
    {FXErrorUtil::kFamilyErrNo, EDQUOT, MMErr::kDiskFull},
    {FXErrorUtil::kFamilyErrNo, EROFS, MMErr::kWriteProtected},
    {FXErrorUtil::kFamilyErrNo, EEXIST, MMErr::kFileExists},
    {FXErrorUtil::kFamilyErrNo, EBUSY, MMErr::kBusy},
    {FXErrorUtil::kFamilyErrNo, ENOMEM, MMErr::kNoMemory},
    {FXErrorUtil::kFamilyErrNo, EIO, MMErr::kIoError},
    {FXErrorUtil::kFamilyErrNo, ENXIO, MMErr::kNoDevice},
    {FXErrorUtil::kFamilyErrNo, ENODEV, MMErr::kNoDevice},
    {FXErrorUtil::kFamilyErrNo, ESTALE, MMErr::kNetworkPathNotFound},
    {FXErrorUtil::kFamilyErrNo, EHOSTDOWN, MMErr::kNetworkPathNotFound},
    {FXErrorUtil::kFamilyErrNo, EHOSTUNREACH, MMErr::kNetworkPathNotFound},
    {FXErrorUtil::kFamilyErrNo, ENETUNREACH, MMErr::kNetworkPathNotFound},
    {FXErrorUtil::kFamilyErrNo, ENETDOWN, MMErr::kNetworkPathNotFound},
    {FXErrorUtil::kFamilyErrNo, ETIMEDOUT, MMErr::kNetworkPathNotFound},
    {FXErrorUtil::kFamilyErrNo, ECONNREFUSED, MMErr::kNetworkPathNotFound},
    {FXErrorUtil::kFamilyWin32, WinErr::kFileNotFound, MMErr::kItemNotFound},
    {FXErrorUtil::kFamilyWin32, WinErr::kPathNotFound, MMErr::kPathNotFound},
    {FXErrorUtil::kFamilyWin32, WinErr::kAccessDenied, MMErr::kAccessDenied},
    {FXErrorUtil::kFamilyWin32, WinErr::kNotEnoughMemory, MMErr::kNoMemory},
    {FXErrorUtil::kFamilyWin32, WinErr::kWriteProtected, MMErr::kWriteProtected},
    {FXErrorUtil::kFamilyWin32, WinErr::kSharingViolation, MMErr::kBusy},
    {FXErrorUtil::kFamilyWin32, WinErr::kNetworkPathNotFound, MMErr::kNetworkPathNotFound},
    {FXErrorUtil::kFamilyWin32, WinErr::kFileExists, MMErr::kFileExists},
    {FXErrorUtil::kFamilyWin32, WinErr::kDiskFull, MMErr::kDiskFull},
    {FXErrorUtil::kFamilyWin32, WinErr::kPrivilegeNotHeld, MMErr::kImpersonation},
};

// Several codes may share one event, so an event cannot be turned back into its code:
// kPathNotFound and kItemNotFound both give the event kItemNotFound, and kImpersonation gives
// kAccessDenied.
struct EventRow {
    int64_t code;
    int event;
};

// Media-manager and data-mover numbers to the ids of their job events: the one table of
// them, also for the media error display.
constexpr EventRow kEventRows[] = {
    {MMErr::kNoMemory, MMEvent::kNoMemory},
    {MMErr::kImpersonation, MMEvent::kAccessDenied},
    {MMErr::kScsiTargetBusy, MMEvent::kScsiTargetBusy},
    {MMErr::kTapeCrcError, MMEvent::kTapeCrcError},
    {MMErr::kInvalidBlockSize, MMEvent::kInvalidBlockSize},
    {MMErr::kTapeHardwareError, MMEvent::kTapeHardwareError},
    {MMErr::kDriveNotResponding, MMEvent::kDriveNotResponding},
    {MMErr::kWriteProtected, MMEvent::kWriteProtected},
    {MMErr::kDiskFull, MMEvent::kDiskFull},
    {MMErr::kMediaChanged, MMEvent::kMediaChanged},
    {MMErr::kNoDevice, MMEvent::kNoDevice},
    {MMErr::kScsiBusReset, MMEvent::kScsiBusReset},
    {MMErr::kEndOfData, MMEvent::kEndOfData},
    {MMErr::kTapeError, MMEvent::kTapeError},
    {MMErr::kBusy, MMEvent::kBusy},
    {MMErr::kDriveNeedsCleaning, MMEvent::kDriveNeedsCleaning},
    {MMErr::kEndOfTape, MMEvent::kEndOfTape},
    {MMErr::kFileExists, MMEvent::kFileExists},
    {MMErr::kLibraryNotReached, MMEvent::kLibraryNotReached},
    {MMErr::kDriveWriteError, MMEvent::kDriveWriteError},
    {MMErr::kBackupFileMissing, MMEvent::kBackupFileMissing},
    {MMErr::kIoError, MMEvent::kIoError},
    {MMErr::kDeviceNeedsReinit, MMEvent::kDeviceNeedsReinit},
    {MMErr::kLibraryDoorOpen, MMEvent::kLibraryDoorOpen},
    {MMErr::kDeviceNotReached, MMEvent::kDeviceNotReached},
    {MMErr::kItemNotFound, MMEvent::kItemNotFound},
    {MMErr::kAccessDenied, MMEvent::kAccessDenied},
    {MMErr::kPathNotFound, MMEvent::kItemNotFound},
    {MMErr::kNetworkPathNotFound, MMEvent::kNetworkPathNotFound},
    {MMErr::kInvalidMediaGroup, MMEvent::kInvalidMediaGroup},
    {MMErr::kTagHeaderConvert, MMEvent::kBadTagDataOnRead},
    {MMErr::kHwEncryptionUnsupported, MMEvent::kHwEncryptionUnsupported},
    {MMErr::kHwEncryptionEnable, MMEvent::kHwEncryptionEnable},
};

}  // namespace

MMS2BaseError::~MMS2BaseError() = default;

// Tests success first, then the family, then the table. An errno ENOSPC, for example, matches no
// earlier row and comes back as kDiskFull, for which getEvEventErrorCodeID then gives the
// disk-full event.
int64_t MMS2BaseError::ConvertToMMError(CYjError const& error) {
    if (!error.IsError()) return 0;
    uint32_t const family = FXErrorUtil::Family(error);
    int64_t const number = FXErrorUtil::Number(error);
    // These numbers are already in the target numbering and pass unchanged, listed or not; without
    // this line they would match no row and end as kUnknownPlatformError.
    if (family == FXErrorUtil::kFamilyMM) return number;
    for (auto const& row : kPlatformRows) {
        if (row.family == family && row.number == number) return row.mm;
    }
    // An unlisted number and a family without rows both end here. The original number is lost in
    // the result, so a caller that wants to report it must keep the error.
    return kUnknownPlatformError;
}

// Codes without a row, such as kTapeMediumError or kReservationConflict, fall back to the generic
// event, so the caller gets an id for any input.
int MMS2BaseError::getEvEventErrorCodeID(int64_t code) {
    for (auto const& row : kEventRows) {
        if (row.code == code) return row.event;
    }
    return kGenericMediaEvent;
}

// Two codes count in either mode; the other three count only with withDataMover. kDataCrcMismatch
// therefore gives false without the flag and true with it, while kTapeCrcError is not counted in
// either mode.
bool MMS2BaseError::IsErrorBadDataOnMedia(int64_t code, bool withDataMover) {
    if (code == MMErr::kCorruptData || code == MMErr::kChunkSizeMismatch) return true;
    return withDataMover &&
           (code == MMErr::kTagHeaderConvert || code == MMErr::kChunkRead || code == MMErr::kDataCrcMismatch);
}

// The result points to a string literal: it stays valid for the whole run and must not be freed.
// Test it for null before printing, since only the codes listed here have advice.
char const* MMS2BaseError::getAdvise(int64_t code) {
    struct Row {
        int64_t code;
        char const* advice;
    };
    static constexpr Row kRows[] = {
        {MMErr::kNoSpareVolumeToReserve, "Add spare media to the media group, or free space on its mount paths."},
        {MMErr::kMediaGroupNotFound, "Check that the storage policy copy has a media group."},
        {MMErr::kMediaOutsideLibrary, "Import the media into the library."},
        {MMErr::kDiskFull, "Free space on the mount path, or add a mount path to the library."},
        {MMErr::kReservationConflict, "Another stream holds the media; the job resumes when it is released."},
    };
    for (auto const& row : kRows) {
        if (row.code == code) return row.advice;
    }
    return nullptr;
}

// The additional sense code decides before the key, so a file mark or end of data is recognised
// under whatever key the drive reports it. The key is only the fallback for pairs without a row.
int MMS2BaseError::ConvertSCSIErrorToMMError(unsigned char key, unsigned char asc, unsigned char ascq) {
    using namespace ScsiSense;
    // kAnyAscq: the row holds for every qualifier of its ASC.
    constexpr int kAnyAscq = -1;
    // The fields are int rather than unsigned char so that kAnyAscq, -1, stays distinct from every
    // real qualifier, 0 to 255.
    struct Row {
        int asc;
        int ascq;
        int64_t code;
    };
    // Apart from kAscNoMedium, a row needs its exact qualifier. kAscWriteFault with another
    // qualifier matches nothing here and is judged by its key: kKeyHardwareError still gives
    // kTapeHardwareError, an unlisted key gives kSenseNotConverted.
    static constexpr Row kRows[] = {
        {kAscNone, kAscqFileMark, MMErr::kFileMark},
        {kAscNone, kAscqEndOfPartition, MMErr::kLogicalEndOfTape},
        {kAscNone, kAscqEndOfData, MMErr::kEndOfData},
        {kAscWriteFault, kAscqNone, MMErr::kTapeHardwareError},
        {kAscWriteError, kAscqNone, MMErr::kTapeMediumError},
        {kAscCrcError, kAscqNone, MMErr::kTapeCrcError},
        {kAscReadError, kAscqNone, MMErr::kTapeMediumError},
        {kAscWriteProtected, kAscqNone, MMErr::kWriteProtected},
        {kAscMediumMayHaveChanged, kAscqNone, MMErr::kMediaChanged},
        {kAscIncompatibleMedium, kAscqWormOverwrite, MMErr::kWriteProtected},
        {kAscNoMedium, kAnyAscq, MMErr::kNoDevice},
        {kAscInternalTargetFailure, kAscqNone, MMErr::kTapeHardwareError},
    };
    for (auto const& row : kRows) {
        // The table holds 64-bit codes but the method returns int, so the code of a new row must
        // fit in 32 bits.
        if (row.asc == asc && (row.ascq == kAnyAscq || row.ascq == ascq)) return static_cast<int>(row.code);
    }
    // The sense key is the low four bits; in fixed-format sense data the same byte carries flags
    // above them. The mask turns 0x83 into 3, the medium error key.
    switch (key & 0x0F) {
        case kKeyMediumError: return static_cast<int>(MMErr::kTapeMediumError);
        case kKeyHardwareError: return static_cast<int>(MMErr::kTapeHardwareError);
        default: return static_cast<int>(MMErr::kSenseNotConverted);
    }
}

// Only busy and reservation conflict have numbers of their own. Any other status gives kTapeError,
// even 0, which is SCSI's good status, so call this only for a command known to have failed.
int MMS2BaseError::ConvertSCSIStatusToMMError(int status) {
    constexpr int kBusy = 0x08;
    constexpr int kReservationConflict = 0x18;
    switch (status) {
        case kReservationConflict: return static_cast<int>(MMErr::kReservationConflict);
        case kBusy: return static_cast<int>(MMErr::kScsiTargetBusy);
        default: return static_cast<int>(MMErr::kTapeError);
    }
}
