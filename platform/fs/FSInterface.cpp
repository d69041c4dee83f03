#include "platform/fs/FSInterface.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/ZqControl.h"
#include "platform/fs/FsControl.h"

namespace {

namespace fsctl = zqcontrol::fs;

bool IsServedType(uint32_t type) { return type <= 2 || (type >= 4 && type <= 6); }

// The injected failure of the operation on this call, if one is armed.
std::optional<CYjError> Injected(char const* op, std::string const& path) {
    auto f = zqcontrol::Faults::Check(op);
    if (!f || f->kind != zqcontrol::Fault::Kind::Fail) return std::nullopt;
    return FXErrorUtil::Make(FXCODELOCATION, f->family, f->code,
                             std::string("Injected failure of ") + op + " on [" + path + "]");
}

CYjError ErrNo(FXCodeLocation const& where, int e, char const* what, std::string const& path) {
    return FXErrorUtil::ErrorErrNo(where, e, "%s [%s]: %s", what, path.c_str(), std::strerror(e));
}

std::string Join(std::string const& folder, char const* name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Walks one open folder; takes ownership of dirFd.
CYjError WalkFolder(int dirFd, std::string const& folder, int level, int depth, void* context,
                    FSWalkCallback callback) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        int const e = errno;
        ::close(dirFd);
        return ErrNo(FXCODELOCATION, e, "Cannot list folder", folder);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
        errno = 0;
    }
    if (errno != 0) {
        int const e = errno;
        ::closedir(dir);
        return ErrNo(FXCODELOCATION, e, "Cannot list folder", folder);
    }
    std::sort(names.begin(), names.end());

    CYjError result;
    for (auto const& name : names) {
        struct stat st{};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int const e = errno;
            if (e == ENOENT) continue;  // removed while we walked
            result = ErrNo(FXCODELOCATION, e, "Cannot get the status of", Join(folder, name.c_str()));
            break;
        }
        bool const isFolder = S_ISDIR(st.st_mode);
        result = callback(folder.c_str(), name.c_str(), isFolder, context);
        if (result.IsError()) break;
        if (!isFolder || (depth >= 0 && level >= depth)) continue;
        // O_NOFOLLOW: a folder swapped for a link after the status call is not entered.
        int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            int const e = errno;
            if (e == ENOENT) continue;
            result = ErrNo(FXCODELOCATION, e, "Cannot open folder", Join(folder, name.c_str()));
            break;
        }
        result = WalkFolder(sub, Join(folder, name.c_str()), level + 1, depth, context, callback);
        if (result.IsError()) break;
    }
    ::closedir(dir);
    if (result.IsError()) result.Push(FXCODELOCATION);
    return result;
}

}  // namespace

CFSInterface* CFSInterface::GetFSInterfaceInstance(CFSInitParams const* params) {
    if (!params) return nullptr;
    return GetFSInterfaceInstance(*params);
}

CFSInterface* CFSInterface::GetFSInterfaceInstance(CFSInitParams const& params) {
    auto fault = zqcontrol::Faults::Check(fsctl::kOpGetFSInterfaceInstance);
    if (fault && fault->kind == zqcontrol::Fault::Kind::Fail) return nullptr;
    if (!IsServedType(params.iType)) return nullptr;
    return new CFSInterface(params);
}

CYjError CFSInterface::PathExists(char const* path, bool* exists) {
    std::string const p = path ? path : "";
    if (exists) *exists = false;
    if (auto e = Injected(fsctl::kOpPathExists, p)) return *e;
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) {
        if (exists) *exists = true;
        return CYjError::Success();
    }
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
        attributes->llBlocks = static_cast<int64_t>(st.st_blocks);  // POSIX counts 512-byte units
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
    uint64_t total = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
    uint64_t available = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    if (auto o = fsctl::FreeSpaceOverride(p)) {
        available = *o;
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

CYjError CFSInterface::RemoveDirectory(char const* path) {
    std::string const p = path ? path : "";
    if (auto e = Injected(fsctl::kOpRemoveDirectory, p)) return *e;
    if (::rmdir(p.c_str()) != 0) return ErrNo(FXCODELOCATION, errno, "Cannot remove folder", p);
    return CYjError::Success();
}

CYjError CFSInterface::ChangeMode(char const* path, uint32_t mode) {
    std::string const p = path ? path : "";
    if (auto e = Injected(fsctl::kOpChangeMode, p)) return *e;
    if (::chmod(p.c_str(), static_cast<mode_t>(mode & 07777)) != 0)
        return ErrNo(FXCODELOCATION, errno, "Cannot change the mode of", p);
    return CYjError::Success();
}

CYjError CFSInterface::WalkDirectory(char const* folder, void* context, int depth, bool /*flag*/,
                                     FSWalkCallback callback) {
    std::string const p = folder ? folder : "";
    if (auto e = Injected(fsctl::kOpWalkDirectory, p)) return *e;
    if (!callback) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "Cannot walk [%s] without a callback", p.c_str());
    if (depth == 0) return CYjError::Success();
    // The walk's root may itself be a link (a mount path often is); entries below are not followed.
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrNo(FXCODELOCATION, errno, "Cannot open folder", p);
    return WalkFolder(fd, p, 1, depth, context, callback);
}
