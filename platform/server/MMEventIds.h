#pragma once
// Job event ids of media-manager numbers and the pending causes of media errors, each
// declared once; common/DmEventIds.h names those the data mover raises itself.
#include <cstdint>

namespace MMEvent {

// Pending causes of a media error: on tape, on disk, in cloud storage.
inline constexpr int kCauseTape = 0x28000040;
inline constexpr int kCauseDisk = 0x28000041;
inline constexpr int kCauseCloud = 0x2800006D;

// Events of numbers, named as the numbers are (platform/server/MMErrorCodes.h).
inline constexpr int kInvalidMediaGroup = 0x28000010;
inline constexpr int kNoMemory = 0x28000013;
// A record header or record data that is bad on read.
inline constexpr int kBadTagDataOnRead = 0x28000020;
inline constexpr int kTapeError = 0x28000042;
inline constexpr int kScsiTargetBusy = 0x28000043;
// An item or a path that is not there.
inline constexpr int kItemNotFound = 0x28000044;
inline constexpr int kBackupFileMissing = 0x28000045;
inline constexpr int kFileExists = 0x28000046;
inline constexpr int kLibraryNotReached = 0x28000047;
inline constexpr int kDriveWriteError = 0x28000048;
inline constexpr int kDriveNotResponding = 0x28000049;
inline constexpr int kTapeHardwareError = 0x2800004A;
inline constexpr int kIoError = 0x2800004B;
inline constexpr int kScsiBusReset = 0x2800004C;
inline constexpr int kDiskFull = 0x2800004D;
inline constexpr int kEndOfData = 0x2800004E;
inline constexpr int kInvalidBlockSize = 0x2800004F;
inline constexpr int kMediaChanged = 0x28000050;
inline constexpr int kDeviceNeedsReinit = 0x28000051;
inline constexpr int kDriveNeedsCleaning = 0x28000052;
inline constexpr int kLibraryDoorOpen = 0x28000053;
inline constexpr int kDeviceNotReached = 0x28000054;
inline constexpr int kNoDevice = 0x28000055;
inline constexpr int kWriteProtected = 0x28000056;
inline constexpr int kBusy = 0x28000057;
// A CRC error reported by a tape drive, and the same number on a disk.
inline constexpr int kTapeCrcError = 0x28000058;
inline constexpr int kDiskCrcError = 0x28000059;
inline constexpr int kEndOfTape = 0x2800005A;
inline constexpr int kHwEncryptionUnsupported = 0x28000061;
inline constexpr int kHwEncryptionEnable = 0x28000062;
inline constexpr int kNetworkPathNotFound = 0x28000077;
// Access denied, also a failed impersonation.
inline constexpr int kAccessDenied = 0x2800007B;

}  // namespace MMEvent
