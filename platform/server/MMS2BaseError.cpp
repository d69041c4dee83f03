#include "platform/server/MMS2BaseError.h"

#include <cerrno>

#include "platform/server/MMErrorCodes.h"

namespace {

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
    {FXErrorUtil::kFamilyWin32, 2, MMErr::kItemNotFound},    // file not found
    {FXErrorUtil::kFamilyWin32, 3, MMErr::kPathNotFound},   // path not found
    {FXErrorUtil::kFamilyWin32, 5, MMErr::kAccessDenied},    // access denied
    {FXErrorUtil::kFamilyWin32, 8, MMErr::kNoMemory},    // not enough memory
    {FXErrorUtil::kFamilyWin32, 19, MMErr::kWriteProtected},   // write protected
    {FXErrorUtil::kFamilyWin32, 32, MMErr::kBusy},   // sharing violation
    {FXErrorUtil::kFamilyWin32, 53, MMErr::kNetworkPathNotFound},  // network path not found
    {FXErrorUtil::kFamilyWin32, 80, MMErr::kFileExists},   // file exists
    {FXErrorUtil::kFamilyWin32, 112, MMErr::kDiskFull},  // disk full
    {FXErrorUtil::kFamilyWin32, 1314, MMErr::kImpersonation}, // privilege not held
};

struct EventRow {
    int64_t code;
    int event;
};

// Media-manager and data-mover numbers to the ids of their job events.
constexpr EventRow kEventRows[] = {
    {104, 0x28000013},   {751, 0x2800007B},   {761, 0x28000043},   {762, 0x28000058},
    {763, 0x2800004F},   {764, 0x2800004A},   {765, 0x28000049},   {766, 0x28000056},
    {767, 0x2800004D},   {768, 0x28000050},   {770, 0x28000055},   {771, 0x2800004C},
    {773, 0x2800004E},   {790, 0x28000042},   {792, 0x28000057},   {793, 0x28000052},
    {974, 0x2800005A},   {975, 0x28000046},   {976, 0x28000047},   {977, 0x28000048},
    {978, 0x28000045},   {979, 0x2800004B},   {980, 0x28000051},   {981, 0x28000053},
    {982, 0x28000054},   {993, 0x28000044},   {996, 0x2800007B},   {1005, 0x28000044},
    {1207, 0x28000077},  {30001, 0x28000010}, {30017, 0x28000020}, {30069, 0x28000061},
    {30070, 0x28000062},
};

}  // namespace

MMS2BaseError::~MMS2BaseError() = default;

int64_t MMS2BaseError::ConvertToMMError(CYjError const& error) {
    if (!error.IsError()) return 0;
    uint32_t const family = FXErrorUtil::Family(error);
    int64_t const number = FXErrorUtil::Number(error);
    if (family == FXErrorUtil::kFamilyMM) return number;
    for (auto const& row : kPlatformRows) {
        if (row.family == family && row.number == number) return row.mm;
    }
    return kUnknownPlatformError;
}

int MMS2BaseError::getEvEventErrorCodeID(int64_t code) {
    for (auto const& row : kEventRows) {
        if (row.code == code) return row.event;
    }
    return kGenericMediaEvent;
}

bool MMS2BaseError::IsErrorBadDataOnMedia(int64_t code, bool withDataMover) {
    if (code == MMErr::kCorruptData || code == MMErr::kChunkSizeMismatch) return true;
    return withDataMover && (code == 30017 || code == 30032 || code == 30074);
}

char const* MMS2BaseError::getAdvise(int64_t code) {
    struct Row {
        int64_t code;
        char const* advice;
    };
    static constexpr Row kRows[] = {
        {MMErr::kNoSpareMedia, "Add spare media to the media group, or free space on its mount paths."},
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

int MMS2BaseError::ConvertSCSIErrorToMMError(unsigned char key, unsigned char asc, unsigned char ascq) {
    // kAnyAscq: the row holds for every qualifier of its ASC.
    constexpr int kAnyAscq = -1;
    struct Row {
        int asc;
        int ascq;
        int64_t code;
    };
    static constexpr Row kRows[] = {
        {0x00, 0x01, MMErr::kFileMark},           // file mark detected
        {0x00, 0x02, MMErr::kLogicalEndOfTape},   // end of partition or medium detected
        {0x00, 0x05, MMErr::kEndOfData},          // end of data detected
        {0x03, 0x00, MMErr::kTapeHardwareError},  // peripheral device write fault
        {0x0C, 0x00, MMErr::kTapeMediumError},    // write error
        {0x10, 0x00, MMErr::kTapeCrcError},       // CRC or ECC error
        {0x11, 0x00, MMErr::kTapeMediumError},    // unrecovered read error
        {0x27, 0x00, MMErr::kWriteProtected},
        {0x28, 0x00, MMErr::kMediaChanged},       // not ready to ready change, medium may have changed
        {0x30, 0x0C, MMErr::kWriteProtected},     // WORM medium, overwrite attempted
        {0x3A, kAnyAscq, MMErr::kNoDevice},       // medium not present
        {0x44, 0x00, MMErr::kTapeHardwareError},  // internal target failure
    };
    for (auto const& row : kRows) {
        if (row.asc == asc && (row.ascq == kAnyAscq || row.ascq == ascq)) return static_cast<int>(row.code);
    }
    switch (key & 0x0F) {
        case 0x3: return static_cast<int>(MMErr::kTapeMediumError);
        case 0x4: return static_cast<int>(MMErr::kTapeHardwareError);
        default: return static_cast<int>(MMErr::kSenseNotConverted);
    }
}

int MMS2BaseError::ConvertSCSIStatusToMMError(int status) {
    constexpr int kBusy = 0x08;
    constexpr int kReservationConflict = 0x18;
    switch (status) {
        case kReservationConflict: return static_cast<int>(MMErr::kReservationConflict);
        case kBusy: return static_cast<int>(MMErr::kScsiTargetBusy);
        default: return static_cast<int>(MMErr::kTapeError);
    }
}
