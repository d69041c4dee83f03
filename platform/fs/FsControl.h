#pragma once
// Test control of the file stand-ins. Tests fail or shorten single operations through
// zqcontrol::Faults with the operation names below; a Fail fault yields an error of the
// fault's family and number, a Short fault caps the bytes one Read or Write moves.
#include <cstdint>
#include <optional>
#include <string>

namespace zqcontrol::fs {

// Operation names consulted by CFileInterface.
inline constexpr char kOpGetFileInterfaceInstance[] = "CFileInterface::GetFileInterfaceInstance";
inline constexpr char kOpOpen[] = "CFileInterface::Open";
inline constexpr char kOpRead[] = "CFileInterface::Read";
inline constexpr char kOpWrite[] = "CFileInterface::Write";
inline constexpr char kOpSeek[] = "CFileInterface::Seek";
inline constexpr char kOpFlush[] = "CFileInterface::Flush";
inline constexpr char kOpClose[] = "CFileInterface::Close";
inline constexpr char kOpGetSize[] = "CFileInterface::GetSize";

// Operation names consulted by CFSInterface.
inline constexpr char kOpGetFSInterfaceInstance[] = "CFSInterface::GetFSInterfaceInstance";
inline constexpr char kOpPathExists[] = "CFSInterface::PathExists";
inline constexpr char kOpGetAttributes[] = "CFSInterface::GetAttributes";
inline constexpr char kOpGetFreeSpace[] = "CFSInterface::GetFreeSpace";
inline constexpr char kOpDeleteFile[] = "CFSInterface::DeleteFile";
inline constexpr char kOpRemoveDirectory[] = "CFSInterface::RemoveDirectory";
inline constexpr char kOpChangeMode[] = "CFSInterface::ChangeMode";
inline constexpr char kOpWalkDirectory[] = "CFSInterface::WalkDirectory";

// Operation names consulted by CDataServerFile and CMarloxLock.
inline constexpr char kOpDataServerLock[] = "CDataServerFile::Lock";
inline constexpr char kOpDataServerUnlock[] = "CDataServerFile::Unlock";
inline constexpr char kOpMarloxTryLock[] = "CMarloxLock::TryLock";
inline constexpr char kOpMarloxUnlock[] = "CMarloxLock::Unlock";

// Budget knob (zqcontrol::Knobs): bytes that writes may still put on disk, over all files.
// The write that exhausts it stores what fits and fails with ENOSPC; later writes store
// nothing. No knob: no limit.
inline constexpr char kDiskFullAfterBytes[] = "fs.diskFullAfterBytes";

// Free bytes reported for every path at or below the prefix (whole path components; the
// longest matching prefix wins). Kept in zqcontrol::Knobs, so ResetAll clears it too.
void SetFreeSpaceOverride(std::string const& pathPrefix, uint64_t bytes);
void ClearFreeSpaceOverride(std::string const& pathPrefix);
// The override that applies to the path, if any.
std::optional<uint64_t> FreeSpaceOverride(std::string const& path);

}  // namespace zqcontrol::fs
