#pragma once
// Media-manager error numbers: the common error currency of the media layers. Each number
// is declared here once; the conversion table of MMS2BaseError and every media layer use
// these names.
#include <cstdint>

namespace MMErr {

inline constexpr int64_t kBadParameter = 101;
inline constexpr int64_t kMalformedMountPath = 103;
inline constexpr int64_t kNoMemory = 104;
inline constexpr int64_t kNoInterface = 124;
// An on-media structure of a newer format than this system reads.
inline constexpr int64_t kIncompatibleVersion = 127;
inline constexpr int64_t kImpersonation = 751;
// The tape could not be verified for writing (its cached write position and label).
inline constexpr int64_t kMediaNotVerified = 759;
// Tape drive conditions.
inline constexpr int64_t kScsiTargetBusy = 761;
// The drive reported a CRC (or ECC) error.
inline constexpr int64_t kTapeCrcError = 762;
inline constexpr int64_t kTapeHardwareError = 764;
// The drive did not answer commands properly (too many drives on the bus, or two programs
// driving the library).
inline constexpr int64_t kDriveNotResponding = 765;
inline constexpr int64_t kMediaChanged = 768;
inline constexpr int64_t kTapeError = 790;
inline constexpr int64_t kTapeMediumError = 843;
// Answer of the sense conversion when it has no specific number.
inline constexpr int64_t kSenseNotConverted = 47999;
inline constexpr int64_t kWriteProtected = 766;
inline constexpr int64_t kDiskFull = 767;
inline constexpr int64_t kNoDevice = 770;
// The SCSI controller reset the bus.
inline constexpr int64_t kScsiBusReset = 771;
inline constexpr int64_t kEndOfData = 773;
// An SFile container index kept for another deduplication engine.
inline constexpr int64_t kEngineIdMismatch = 774;
// Tape device conditions; 103 carries this meaning for a tape drive.
inline constexpr int64_t kInvalidBufferLength = kMalformedMountPath;
inline constexpr int64_t kBlockSizeNotSupported = 710;
inline constexpr int64_t kInvalidBlockSize = 763;
inline constexpr int64_t kLogicalEndOfTape = 785;
inline constexpr int64_t kFileMark = 786;
inline constexpr int64_t kBusy = 792;
inline constexpr int64_t kEndOfTape = 974;
// The drive's block position went backwards between two chunks.
inline constexpr int64_t kTapePositionBackwards = 972;
// The drive at the access path is not the drive that was reserved (serial number).
inline constexpr int64_t kDriveSerialMismatch = 973;
inline constexpr int64_t kFileExists = 975;
// A library or a device that cannot be reached, a write to the drive that failed, a backup
// file that is not on its path.
inline constexpr int64_t kLibraryNotReached = 976;
inline constexpr int64_t kDriveWriteError = 977;
inline constexpr int64_t kBackupFileMissing = 978;
inline constexpr int64_t kIoError = 979;
// The device must be initialised again after hardware errors.
inline constexpr int64_t kDeviceNeedsReinit = 980;
inline constexpr int64_t kLibraryDoorOpen = 981;
inline constexpr int64_t kDeviceNotReached = 982;
// A block offset that the SFile's compaction map gives no place (dropped, or inside the header).
inline constexpr int64_t kInvalidSFileOffset = 986;
inline constexpr int64_t kItemNotFound = 993;
// A required object (a file interface, a context) was not handed over.
inline constexpr int64_t kInvalidInput = 994;
inline constexpr int64_t kAccessDenied = 996;
// The mount path's account could not log on to the storage.
inline constexpr int64_t kLogonFailure = 1016;
// The storage device failed the request; it may answer a later one.
inline constexpr int64_t kStorageHardwareError = 1018;
inline constexpr int64_t kUnknownPlatformError = 1000;
inline constexpr int64_t kPathNotFound = 1005;
// Damaged on-media structure: an index file, its change file, a compaction map.
inline constexpr int64_t kCorruptData = 1204;
// A read delivered less than the structure needs; the caller reads again with more.
inline constexpr int64_t kReadTooShort = 1210;
inline constexpr int64_t kNetworkPathNotFound = 1207;
inline constexpr int64_t kChunkSizeMismatch = 1208;
// Numbers of the data mover that the conversions here know; common/DmErrorCodes.h gives
// them to the data mover under the same names.
inline constexpr int64_t kInvalidMediaGroup = 30001;
// A record header without its magic.
inline constexpr int64_t kTagHeaderConvert = 30017;
// A chunk that cannot be read back.
inline constexpr int64_t kChunkRead = 30032;
inline constexpr int64_t kHwEncryptionUnsupported = 30069;
inline constexpr int64_t kHwEncryptionEnable = 30070;
// Data that does not match its CRC.
inline constexpr int64_t kDataCrcMismatch = 30074;
// The same number for a journal that was never completed (its CRC is missing or wrong):
// dropped, not damage.
inline constexpr int64_t kPartialJournal = kDataCrcMismatch;
// No media object, or no file interface to reach one.
inline constexpr int64_t kNoMediaObject = 40012;
inline constexpr int64_t kCleaningMediaDetected = 40032;
inline constexpr int64_t kIncompatibleMedium = 40067;
// Ends of a drive cleaning: an expired cleaning tape, a data cartridge in its place.
inline constexpr int64_t kCleaningTapeExpired = 46007;
inline constexpr int64_t kDataCartridgeNotCleaning = 46008;
// Reasons a volume is marked full with.
inline constexpr int64_t kFullVolumeFull = 42001;
inline constexpr int64_t kFullWriteProtected = 42008;
inline constexpr int64_t kFullFileMarkerAhead = 42009;
inline constexpr int64_t kFullPathNotAccessible = 42010;
inline constexpr int64_t kFullPositionCheck = 42033;
inline constexpr int64_t kReservationConflict = 45002;
// Answers of the reservation client's mounts.
inline constexpr int64_t kSourceMediaInterruptedC = 340;
inline constexpr int64_t kMediaOutsideLibrary = 273;
inline constexpr int64_t kMediaOutsideLibraryB = 329;
inline constexpr int64_t kMediaOutsideLibraryC = 20008;
inline constexpr int64_t kAuxCopyNoRetry = 793;
// The same number from a tape drive.
inline constexpr int64_t kDriveNeedsCleaning = kAuxCopyNoRetry;
inline constexpr int64_t kWrongMediaMounted = 913;
inline constexpr int64_t kMediaSearchFailed = 915;
inline constexpr int64_t kSourceMediaInterrupted = 20004;
inline constexpr int64_t kSourceMediaInterruptedB = 20005;
inline constexpr int64_t kMediaGroupNotFound = 20011;
// The media group has no active or spare volume left to reserve.
inline constexpr int64_t kNoSpareVolumeToReserve = 20012;
inline constexpr int64_t kNoVolumeMounted = 20013;
inline constexpr int64_t kVolumeNotFound = 20014;

}  // namespace MMErr
