#pragma once
// Job operation types as the job manager answers them (GetJobType), each declared once and
// used by name.

namespace DmJobType {

// The cache's value until the job manager has answered.
inline constexpr int kUnknown = 1;
inline constexpr int kBackup = 4;
inline constexpr int kRestore = 5;
inline constexpr int kBackupB = 11;
inline constexpr int kIndexRestore = 12;
inline constexpr int kAuxCopy = 13;
inline constexpr int kSynthFull = 14;
inline constexpr int kSynthFullB = 114;
inline constexpr int kBackupC = 18;
// Its failed read mounts and chunk opens on disk are checked against the mount paths.
inline constexpr int kMountPathCheck = 31;
// A NAS job reading through FsRestoreHead: it keeps its read reservation and is never told
// to import media.
inline constexpr int kNasCiFsRestoreHead = 53;
inline constexpr int kKiteCopy = 104;
// An auxiliary copy of this type runs without the reservation monitor.
inline constexpr int kNoMonitorAuxCopy = 106;

}  // namespace DmJobType
