#pragma once
// Test control of the file stand-ins. Tests fail or shorten single operations through
// zqcontrol::Faults with the operation names below; a Fail fault yields an error of the
// fault's family and number, a Short fault caps the bytes one Read or Write moves, a Torn
// fault lets a Write store a part before it fails. Below: the power-loss model.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
inline constexpr char kOpTruncate[] = "CFileInterface::Truncate";

// Operation names consulted by CFSInterface.
inline constexpr char kOpGetFSInterfaceInstance[] = "CFSInterface::GetFSInterfaceInstance";
inline constexpr char kOpPathExists[] = "CFSInterface::PathExists";
inline constexpr char kOpGetAttributes[] = "CFSInterface::GetAttributes";
inline constexpr char kOpGetFreeSpace[] = "CFSInterface::GetFreeSpace";
inline constexpr char kOpDeleteFile[] = "CFSInterface::DeleteFile";
inline constexpr char kOpRemoveDirectory[] = "CFSInterface::RemoveDirectory";
inline constexpr char kOpChangeMode[] = "CFSInterface::ChangeMode";
inline constexpr char kOpWalkDirectory[] = "CFSInterface::WalkDirectory";
inline constexpr char kOpCreateDirectory[] = "CFSInterface::CreateDirectory";
inline constexpr char kOpRenameFile[] = "CFSInterface::RenameFile";
// Knob, non-zero: the file system refuses renames that must not replace (EINVAL), as some
// network file systems do.
inline constexpr char kNoReplaceRenameUnsupported[] = "fs.noReplaceRenameUnsupported";

// Operation names consulted by CDataServerFile and CMarloxLock.
inline constexpr char kOpDataServerLock[] = "CDataServerFile::Lock";
inline constexpr char kOpDataServerUnlock[] = "CDataServerFile::Unlock";
inline constexpr char kOpMarloxTryLock[] = "CMarloxLock::TryLock";
inline constexpr char kOpMarloxUnlock[] = "CMarloxLock::Unlock";

// Operation names consulted by ZQBaseRemoteFile: GetRemoteFileInstance gives null under a
// Fail fault, the others return the fault's error.
inline constexpr char kOpRemoteRootFolder[] = "ZQBaseRemoteFile::GetRootFolderForRemoteHost";
inline constexpr char kOpRemoteGetInstance[] = "ZQBaseRemoteFile::GetRemoteFileInstance";
inline constexpr char kOpRemoteOpen[] = "ZQBaseRemoteFile::Open";
inline constexpr char kOpRemoteClose[] = "ZQBaseRemoteFile::Close";
inline constexpr char kOpRemoteDelete[] = "ZQBaseRemoteFile::Delete";
inline constexpr char kOpRemoteRename[] = "ZQBaseRemoteFile::Rename";
inline constexpr char kOpRemoteGetFileList[] = "ZQBaseRemoteFile::GetFileList";

// Operation name consulted by CFSInterface::FlushDirectory.
inline constexpr char kOpFlushDirectory[] = "CFSInterface::FlushDirectory";

// Every operation of CFileInterface and CFSInterface, for a fault plan over all of them
// (Faults::FailEveryFrom).
inline constexpr char const* kAllFileOps[] = {
    kOpGetFileInterfaceInstance, kOpOpen, kOpRead, kOpWrite, kOpSeek, kOpFlush, kOpClose, kOpGetSize, kOpTruncate,
    kOpGetFSInterfaceInstance, kOpPathExists, kOpGetAttributes, kOpGetFreeSpace, kOpDeleteFile,
    kOpRemoveDirectory, kOpChangeMode, kOpWalkDirectory, kOpFlushDirectory, kOpCreateDirectory, kOpRenameFile,
};
inline std::vector<std::string> AllFileOps() { return {std::begin(kAllFileOps), std::end(kAllFileOps)}; }

// Operation names of the file flusher: Get fails (returns null) under a Fail fault; each
// flush it runs is recorded under kOpFlusherFlush with the file's path.
inline constexpr char kOpFlusherGet[] = "CFileFlusher::Get";
inline constexpr char kOpFlusherFlush[] = "CFileFlusher::Flush";

// Knob: platform milliseconds the flusher holds every request before it flushes, so that
// a test on the manual clock decides when a flush ends (Clock::Advance). A cancel ends
// the hold at once and skips the flush.
inline constexpr char kFlusherDelayMs[] = "fs.flusher.delayMs";

// Knob: platform milliseconds every CFileInterface::Read waits before it reads, as a slow
// disk or network would; the scaled and manual clocks shorten the wait.
inline constexpr char kReadDelayMs[] = "fs.readDelayMs";

// Hook point (zqcontrol::Hooks): a CFileInterface::Read that passed its faults is about to
// wait its delay and read; object the interface, detail the path it has open. A hook that
// blocks holds the read there, as a stalled disk would.
inline constexpr char kHookReadBegins[] = "CFileInterface::Read.begins";

// Hook point (zqcontrol::Hooks): a CFileInterface::Write that passed its faults is about to
// write; object the interface, detail the path it has open. A test acts there on what the
// writer's process is doing at that moment.
inline constexpr char kHookWriteBegins[] = "CFileInterface::Write.begins";

// Knob, non-zero: CFileInterface records every write (kOpWrite: path, offset, length), every
// successful flush (kOpFlush: path) and every successful open (kOpOpen: path) in
// zqcontrol::Recorder; read writes and flushes back with RecordedWrites and RecordedFlushes.
inline constexpr char kRecordIo[] = "fs.recordIo";

struct RecordedWrite {
    std::string path;
    uint64_t offset = 0;
    uint64_t length = 0;
};
// Writes and flushes recorded while kRecordIo was set, oldest first.
std::vector<RecordedWrite> RecordedWrites();
std::vector<std::string> RecordedFlushes();
// What CFileInterface hands the recorder; one place for the format both sides read.
std::string WriteRecordDetail(std::string const& path, uint64_t offset, uint64_t length);

// Knob (zqcontrol::Knobs), non-zero: file and folder flushes of the stand-ins (the registry
// store included) skip fsync and make nothing durable. For fuzz targets, whose time would
// otherwise go to the disk.
inline constexpr char kSkipFsync[] = "fs.skipFsync";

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

// Paths refused by the file stand-ins (CFSInterface, CFileInterface::Open, CYjFile and
// CYjPath): every path at or below the prefix (whole path components) fails with EACCES,
// errno set, whoever the process runs as, root included, as a folder without search
// permission refuses its entries to an unprivileged user. Kept in zqcontrol::Knobs, so
// Knobs::Clear and ResetAll lift it too.
void DenyPath(std::string const& pathPrefix);
void AllowPath(std::string const& pathPrefix);
bool PathDenied(std::string const& path);

// Hook point (zqcontrol::Hooks): CFSInterface::PathExists is about to look; object the
// interface, detail the path. A hook that removes a folder there makes it vanish between
// two checks of it, as an unmounted mount path would.
inline constexpr char kHookPathExistsBegins[] = "CFSInterface::PathExists.begins";

// Whether the knob kSkipFsync is set.
bool SkippingFsync();

// Power loss. While a folder is tracked, the file stand-ins note what a disk would have
// made durable below it: per file (by inode) the bytes of its last successful flush, per
// folder its entries (name, inode) at its last folder sync. Cut drops the rest, as a power
// cut would: files go back to their flushed bytes (empty when never flushed), and names
// created, renamed or deleted since their folder's last sync go back to that sync.
//
// The durable image lives on disk beside the tracked folder, in "<root>.durable":
// data/<inode> holds flushed bytes, names/<folder> the synced entries; a lock file there
// orders processes. A child forked while tracking writes to the same image, so the parent
// can cut the power after the child died. What exists when tracking starts, and what a
// cut leaves, counts as durable. Files changed behind the stand-ins' backs are seen only
// through their folder syncs; SQLite databases opened through SqliteVfs() are the stand-ins'
// own. Symbolic links and other special entries are left alone.
class PowerLoss {
public:
    // Starts tracking the folder; everything now below it is durable.
    static void Track(std::string const& root);
    // Drops what was never made durable below the tracked folder. Files named in
    // writtenBack keep the bytes they hold now, as when the disk wrote them back on its own
    // before the cut; their names still need their folder's sync.
    static void Cut(std::vector<std::string> const& writtenBack = {});
    // Ends tracking and removes the durable image.
    static void Stop();
    static bool Tracking();
};

// Notes of the stand-ins; nothing happens unless a folder is tracked and the path is in it.
// The descriptor's file was just created: none of its bytes are durable yet.
void NoteCreated(int fd, std::string const& path);
// The descriptor's file was flushed: its current bytes are durable.
void NoteFlushed(int fd, std::string const& path);
// The folder was synced: its current entries are durable.
void NoteFolderSynced(std::string const& folder);
// The file at the path was flushed and holds these bytes: for a caller that must not open
// the file itself (closing a second descriptor would drop its locks).
void NoteFlushed(std::string const& path, std::string const& bytes);

// Operation names consulted by the SQLite file layer below (SqliteVfs): a Fail fault makes
// SQLite's write, sync, truncate or delete of a file fail with an I/O error; a Torn fault
// lets a write store a part first.
inline constexpr char kOpSqliteWrite[] = "SQLite::write";
inline constexpr char kOpSqliteSync[] = "SQLite::sync";
inline constexpr char kOpSqliteTruncate[] = "SQLite::truncate";
inline constexpr char kOpSqliteDelete[] = "SQLite::delete";
inline constexpr char const* kSqliteFileOps[] = {kOpSqliteWrite, kOpSqliteSync, kOpSqliteTruncate, kOpSqliteDelete};
inline std::vector<std::string> SqliteFileOps() { return {std::begin(kSqliteFileOps), std::end(kSqliteFileOps)}; }

// Name of the SQLite file layer of the model, registered on first call. Every SQLite-backed
// stand-in opens its databases through it: it notes what SQLite syncs and creates, and the
// folder syncs SQLite makes itself (after creating a journal or log, and after deleting one
// when the database asks for it), so that a cut leaves a database as a disk would.
char const* SqliteVfs();

}  // namespace zqcontrol::fs
