#pragma once
// Windows-family error numbers (FXErrorUtil::kFamilyWin32) the platform and the media layers
// build or recognise, each declared once.
#include <cstdint>

namespace WinErr {

inline constexpr int64_t kFileNotFound = 2;
inline constexpr int64_t kPathNotFound = 3;
inline constexpr int64_t kAccessDenied = 5;
inline constexpr int64_t kInvalidHandle = 6;
inline constexpr int64_t kNotEnoughMemory = 8;
inline constexpr int64_t kWriteProtected = 19;
inline constexpr int64_t kSharingViolation = 32;
inline constexpr int64_t kNetworkPathNotFound = 53;
inline constexpr int64_t kFileExists = 80;
// Also an open file that offers no descriptor to lock.
inline constexpr int64_t kInvalidParameter = 87;
inline constexpr int64_t kDiskFull = 112;
inline constexpr int64_t kBadArguments = 160;
// Misuse or an inconsistent state; the text says which (a path whose volume root is gone,
// an offset that no compaction map places, an index key out of order, ...).
inline constexpr int64_t kMisuse = 774;
inline constexpr int64_t kOperationAborted = 995;
inline constexpr int64_t kPrivilegeNotHeld = 1314;

}  // namespace WinErr
