#pragma once
// Error codes of the data mover and the media file systems (mostly 30001 to 30080), each
// declared once and used by name.
#include <cstdint>

namespace DmErr {

inline constexpr int64_t kInvalidMediaGroup = 30001;
inline constexpr int64_t kSetFocus = 30002;
inline constexpr int64_t kNoClientName = 30003;
inline constexpr int64_t kMsgInstanceInit = 30005;
// The same number when the reservation monitor cannot be reached.
inline constexpr int64_t kMonitorUnavailable = kMsgInstanceInit;
inline constexpr int64_t kChunkReuse = 30016;
inline constexpr int64_t kTrailerBuild = 30033;
inline constexpr int64_t kInvalidMediaType = 30041;
inline constexpr int64_t kAlreadyInitialized = 30042;
inline constexpr int64_t kNoBlockSize = 30043;
inline constexpr int64_t kPathTooLong = 30044;
inline constexpr int64_t kFileMarkUpdate = 30045;
inline constexpr int64_t kNeverInitialized = 30046;
inline constexpr int64_t kUnknownKind = 30047;
inline constexpr int64_t kNoCentralServer = 30048;
inline constexpr int64_t kZeroWrite = 30050;
inline constexpr int64_t kNoCollectFile = 30053;
inline constexpr int64_t kCollectFileRead = 30054;
inline constexpr int64_t kEndOfMountPath = 30055;
inline constexpr int64_t kCollectFileCreate = 30056;
inline constexpr int64_t kCollectFileReopen = 30057;
inline constexpr int64_t kTraverse = 30058;
inline constexpr int64_t kMountPathLookup = 30079;


// Interface results of the data mover's entry points.
inline constexpr int kDmCannotMount = 5001;
inline constexpr int kDmNoMediaToWrite = 5002;
inline constexpr int kDmInitFailure = 5006;
inline constexpr int kDmCreateFailure = 5007;
inline constexpr int kDmInvalidOperation = 5010;
inline constexpr int kDmChunkAfterOffset = 5011;

}  // namespace DmErr
