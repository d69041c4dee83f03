/*
 * Carries out path operations with POSIX calls and reports failures as CYjError with the errno and
 * the path. The path operations follow one course: a null path becomes the empty string, Injected
 * may end the call with an armed fault or a denied path, and only then is the file system touched.
 * The object holds nothing but its copy of the parameters, so no operation depends on an earlier
 * one.
 */
#include "platform/fs/FSInterface.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/YjFile.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/control/ZqFaultError.h"
#include "platform/identity/LoggedOnUser.h"

namespace {

namespace fsctl = zqcontrol::fs;

// The injected failure of the operation on this call, if one is armed.
CYjError ErrNo(FXCodeLocation const& where, int e, char const* what, std::string const& path) {
    // For ENOENT on /a this gives a text such as "Cannot delete file [/a]: No such file or
    // directory". The error number is a parameter so that callers can pass one they saved before
    // later calls changed errno.
    return FXErrorUtil::ErrorErrNo(where, e, "%s [%s]: %s", what, path.c_str(), std::strerror(e));
}

// The injected failure of the operation on this call, if one is armed, or the refusal of
// a denied path.
std::optional<CYjError> Injected(char const* op, std::string const& path) {
    zqcontrol::identity::CheckCallUnderImpersonation(op);
    if (auto e = zqcontrol::InjectedError(op, path)) return e;
    if (!fsctl::PathDenied(path)) return std::nullopt;
    // Set as well as returned, so that a denied path leaves errno as a refused system call would.
    errno = EACCES;
    return ErrNo(FXCODELOCATION, EACCES, op, path);
}

}  // namespace

CFSInterface* CFSInterface::GetFSInterfaceInstance(CFSInitParams const* params) {
    if (!params) return nullptr;
    return GetFSInterfaceInstance(*params);
}

CFSInterface* CFSInterface::GetFSInterfaceInstance(CFSInitParams const& params) {
    auto fault = zqcontrol::Faults::Check(fsctl::kOpGetFSInterfaceInstance);
    if (fault && fault->Fails()) return nullptr;
    if (!params.IsFSTypeServed()) return nullptr;
    return new CFSInterface(params);
}

CYjError CFSInterface::PathExists(char const* path, bool* exists) {
    std::string const p = path ? path : "";
    // Set before anything can fail, so that a caller who overlooks the error reads false and not
    // an old value.
    if (exists) *exists = false;
    if (zqcontrol::Hooks::Any()) zqcontrol::Hooks::Run(fsctl::kHookPathExistsBegins, this, p);
    if (auto e = Injected(fsctl::kOpPathExists, p)) return *e;
    struct stat st{};
    // With stat a dangling link would give ENOENT and its name would look free.
    if (::lstat(p.c_str(), &st) == 0) {
        if (exists) *exists = true;
        return CYjError::Success();
    }
    // ENOTDIR means that a parent in the path is not a folder, so nothing can be there: absence is
    // an answer, not a failure. After other errors, such as EACCES, presence is unknown and the
    // error is returned.
    if (errno == ENOENT || errno == ENOTDIR) return CYjError::Success();
    return ErrNo(FXCODELOCATION, errno, "Cannot check presence of", p);
}

CYjError CFSInterface::GetAttributes(char const* path, CFSFileAttributes* attributes) {
    std::string const p = path ? path : "";
    if (auto e = Injected(fsctl::kOpGetAttributes, p)) return *e;
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return ErrNo(FXCODELOCATION, errno, "Cannot get attributes of", p);
    if (attributes) {
        attributes->llSize = static_cast<int64_t>(st.st_size);
        // In a sparse file this can be far below the size: 1048576 bytes long with 8 blocks means
        // that only 4096 bytes are allocated.
        attributes->llBlocks = static_cast<int64_t>(st.st_blocks);  // POSIX counts 512-byte units
        attributes->bRegularFile = S_ISREG(st.st_mode);
    }
    return CYjError::Success();
}

CYjError CFSInterface::GetFreeSpace(char const* path, uint64_t* totalBytes, uint64_t* freeBytes) {
    std::string const p = path ? path : "";
    if (totalBytes) *totalBytes = 0;
    if (freeBytes) *freeBytes = 0;
    if (auto e = Injected(fsctl::kOpGetFreeSpace, p)) return *e;
    struct statvfs vs{};
    if (::statvfs(p.c_str(), &vs) != 0) return ErrNo(FXCODELOCATION, errno, "Cannot get free space of", p);
    // statvfs counts blocks in units of f_frsize, not f_bsize. With 1000000 blocks of 4096 bytes
    // the total is 4096000000.
    uint64_t total = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users, which f_bfree would include.
    uint64_t available = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    if (auto o = fsctl::FreeSpaceOverride(p)) {
        available = *o;
        // Keeps free from exceeding total: an override of 500 on a total of 300 reports 500 for
        // both, while an override of 100 leaves the total at 300.
        total = std::max(total, available);
    }
    if (totalBytes) *totalBytes = total;
    if (freeBytes) *freeBytes = available;
    return CYjError::Success();
}

CYjError CFSInterface::DeleteFile(char const* path, uint32_t /*mode*/) {
    std::string const p = path ? path : "";
    if (auto e = Injected(fsctl::kOpDeleteFile, p)) return *e;
    if (::unlink(p.c_str()) != 0) return ErrNo(FXCODELOCATION, errno, "Cannot delete file", p);
    return CYjError::Success();
}

CYjError CFSInterface::CreateDirectory(char const* path, bool /*hybrid*/) {
    std::string const p = path ? path : "";
    if (auto e = Injected(fsctl::kOpCreateDirectory, p)) return *e;
    if (::mkdir(p.c_str(), 0777) == 0) return CYjError::Success();
    // Saved because the stat below can change errno, and the caller needs the reason mkdir failed.
    int const e = errno;
    struct stat st{};
    // EEXIST also comes when a plain file has the name, so the entry must prove to be a folder;
    // stat follows links, so a link to a folder passes too. Because mkdir is tried first and the
    // look comes after, two callers creating the same folder at once both succeed.
    if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return CYjError::Success();
    return ErrNo(FXCODELOCATION, e, "Cannot create folder", p);
}

CYjError CFSInterface::RemoveDirectory(char const* path) {
    std::string const p = path ? path : "";
    if (auto e = Injected(fsctl::kOpRemoveDirectory, p)) return *e;
    if (::rmdir(p.c_str()) != 0) return ErrNo(FXCODELOCATION, errno, "Cannot remove folder", p);
    return CYjError::Success();
}

CYjError CFSInterface::RenameFile(char const* from, char const* to, uint32_t mode) {
    std::string const f = from ? from : "";
    std::string const t = to ? to : "";
    if (auto e = Injected(fsctl::kOpRenameFile, f)) return *e;
    // With no flags renameat2 acts as plain rename, which replaces an existing target in one step.
    unsigned flags = 0;
    if (mode == kRenameNoReplace) {
        // Gives the answer of a file system that lacks this kind of rename, so that a caller's
        // handling of EINVAL can be exercised on one that has it.
        if (zqcontrol::Knobs::Get(fsctl::kNoReplaceRenameUnsupported).value_or(0) != 0)
            return ErrNo(FXCODELOCATION, EINVAL, "Cannot rename without replacing", f);
        // The kernel tests for the target and renames in one step, failing with EEXIST when it
        // exists. A separate PathExists beforehand would leave a gap in which another process
        // could create the target.
        flags = RENAME_NOREPLACE;
    } else if (mode != kRenameReplace) {
        return ErrNo(FXCODELOCATION, EINVAL, "Unknown rename mode for", f);
    }
    if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), flags) != 0) {
        int const e = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, e, "Cannot rename [%s] to [%s]: %s", f.c_str(), t.c_str(),
                                       std::strerror(e));
    }
    return CYjError::Success();
}

CYjError CFSInterface::GetDPassword(std::string& password) {
    password = m_InitParams.User.sPassword;
    return CYjError::Success();
}

CYjError CFSInterface::ChangeMode(char const* path, uint32_t mode) {
    std::string const p = path ? path : "";
    if (auto e = Injected(fsctl::kOpChangeMode, p)) return *e;
    // The mask drops the file-type bits, so a whole st_mode may be passed: 0100644 becomes 0644.
    if (::chmod(p.c_str(), static_cast<mode_t>(mode & 07777)) != 0)
        return ErrNo(FXCODELOCATION, errno, "Cannot change the mode of", p);
    return CYjError::Success();
}

CYjError CFSInterface::WalkDirectory(char const* folder, void* context, int depth, bool /*flag*/,
                                     FSWalkCallback callback) {
    std::string const p = folder ? folder : "";
    // Checked once, with the path of the top folder, before the walk starts.
    if (auto e = Injected(fsctl::kOpWalkDirectory, p)) return *e;
    return CYjDirectory::Walk(p.c_str(), depth, context, callback);
}

CYjError CFSInterface::FlushDirectory(char const* folder) {
    std::string const p = folder ? folder : "";
    if (auto e = Injected(fsctl::kOpFlushDirectory, p)) return *e;
    // Success here means only that syncing is switched off: the folder is not opened, and it is
    // not noted as synced.
    if (fsctl::SkippingFsync()) return CYjError::Success();
    int fd;
    do {
        // O_DIRECTORY makes a path that is not a folder fail with ENOTDIR; an open interrupted by
        // a signal is tried again.
        fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ErrNo(FXCODELOCATION, errno, "Cannot open folder to flush", p);
    int const rc = ::fsync(fd);
    // Taken before close, which can change errno; it has meaning only when rc is not zero.
    int const e = errno;
    ::close(fd);
    if (rc != 0) return ErrNo(FXCODELOCATION, e, "Cannot flush folder", p);
    fsctl::NoteFolderSynced(p);
    return CYjError::Success();
}
