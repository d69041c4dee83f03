/*
 * Wraps local file, path and folder calls so that they report through CYjError, and lets a planned
 * fault take the place of many of them. An open CYjFile forwards reads and writes to the file
 * interface it got in Open, while the path calls go to the system directly. CYjDirectory works in
 * two ways: Open takes a sorted snapshot that Next and GetEntry hand out, and Walk calls back
 * while it descends. Both read folders through ListFolder, which decides who closes the
 * descriptor.
 */
#include "platform/base/YjFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/control/FsControl.h"
#include "platform/control/ZqFaultError.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/FileInterface.h"

namespace {

// Asked before the real call: a planned error for the operation comes first, then a denied path,
// reported as EACCES. Success means that the caller goes on to the system call.
CYjError Injected(char const* op, char const* path) {
    std::string const p = path ? path : "";
    if (auto e = zqcontrol::InjectedError(op, p)) return *e;
    if (!zqcontrol::fs::PathDenied(p)) return CYjError::Success();
    // Set as a failing system call would leave it, for a caller that looks at errno as well as at
    // the result.
    errno = EACCES;
    return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EACCES, "%s [%s]: %s", op, p.c_str(), std::strerror(EACCES));
}

// The error number is passed by value; callers with a descriptor to close first save errno, since
// the close may overwrite it.
CYjError FileErrNo(FXCodeLocation const& where, int e, char const* what, std::string const& path) {
    return FXErrorUtil::ErrorErrNo(where, e, "%s [%s]: %s", what, path.c_str(), std::strerror(e));
}

// Stat and LStat: the same checks and faults around one system call or the other.
CYjError StatBy(int (*call)(char const*, struct stat*), char const* op, char const* method, char const* callName,
                char const* path, struct stat* st) {
    if (!path || !st) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "%s: no path", method);
    if (CYjError e = Injected(op, path); e.IsError()) return e;
    if (call(path, st) != 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, err, "%s [%s]: errno %d", callName, path, err);
    }
    return CYjError::Success();
}

// Avoids a doubled separator when the folder is the root: "/" and "etc" give "/etc".
std::string Join(std::string const& folder, char const* name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Names of an open folder in name order, without "." and "..". Takes ownership of dirFd;
// the listing's DIR is handed back for the *at calls of the caller.
CYjError ListFolder(int dirFd, std::string const& folder, DIR** out, std::vector<std::string>& names) {
    *out = nullptr;
    // On success the DIR owns the descriptor and closedir closes it; on failure it is still ours
    // to close.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        int const e = errno;
        ::close(dirFd);
        return FileErrNo(FXCODELOCATION, e, "Cannot list folder", folder);
    }
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call; storing a name could also have changed it.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
        errno = 0;
    }
    if (errno != 0) {
        int const e = errno;
        ::closedir(dir);
        return FileErrNo(FXCODELOCATION, e, "Cannot list folder", folder);
    }
    // readdir promises no order; sorting by bytes makes listings and walks repeatable, with "B"
    // before "a".
    std::sort(names.begin(), names.end());
    *out = dir;
    return CYjError::Success();
}

// Reports the entries of one folder, each subfolder before its contents, and calls itself for the
// subfolders. The names are read in full before the first callback, so a callback that adds or
// removes entries does not disturb the reading. One descriptor stays open for each level entered,
// and dirFd is closed on every way out.
CYjError WalkFolder(int dirFd, std::string const& folder, int level, int depth, void* context,
                    CYjWalkCallback callback) {
    DIR* dir = nullptr;
    std::vector<std::string> names;
    CYjError result = ListFolder(dirFd, folder, &dir, names);
    if (result.IsError()) return result;
    for (auto const& name : names) {
        struct stat st{};
        // The status is that of the entry itself, so a link to a folder is reported as no folder
        // and not entered, which also keeps links from leading the walk in circles.
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int const e = errno;
            if (e == ENOENT) continue;  // removed while we walked
            result = FileErrNo(FXCODELOCATION, e, "Cannot get the status of", Join(folder, name.c_str()));
            break;
        }
        bool const isFolder = S_ISDIR(st.st_mode);
        // An error from the callback ends the whole walk, not just this folder, and is returned to
        // the caller of Walk.
        result = callback(folder.c_str(), name.c_str(), isFolder, context);
        if (result.IsError()) break;
        // A negative depth sets no limit. With depth 2, folders at level 1 are entered, while
        // those at level 2 are reported but not entered.
        if (!isFolder || (depth >= 0 && level >= depth)) continue;
        // O_NOFOLLOW: a folder swapped for a link after the status call is not entered.
        int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            int const e = errno;
            // The folder may have been removed since its status was read, perhaps by the callback;
            // the walk goes on with the next name.
            if (e == ENOENT) continue;
            result = FileErrNo(FXCODELOCATION, e, "Cannot open folder", Join(folder, name.c_str()));
            break;
        }
        result = WalkFolder(sub, Join(folder, name.c_str()), level + 1, depth, context, callback);
        if (result.IsError()) break;
    }
    ::closedir(dir);
    // Each level adds its location on the way up, so the log shows how deep the failure lay.
    if (result.IsError()) result.Push(FXCODELOCATION);
    return result;
}

}  // namespace

// Describes a link itself, where Stat describes what the link points to.
CYjError CYjFile::LStat(char const* path, struct stat* st) {
    return StatBy(::lstat, zqcontrol::base::kOpCYjFileLStat, "LStat", "lstat", path, st);
}

CYjError CYjFile::Stat(char const* path, struct stat* st) {
    return StatBy(::stat, zqcontrol::base::kOpCYjFileStat, "Stat", "stat", path, st);
}

CYjFile::CYjFile() = default;
CYjFile::~CYjFile() = default;

CYjError CYjFile::Open(char const* path, int flags, uint32_t mode) {
    if (m_file) Close();
    // A local file: the interface of file-system type 0.
    CFSInitParams local;
    m_file.reset(CFileInterface::GetFileInterfaceInstance(local));
    if (!m_file)
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOMEM, "Cannot open file [%s]: no file interface",
                                       path ? path : "");
    // The mask drops the file type bits, so a mode taken from a status call can be passed as it
    // is: 0100644 becomes 0644.
    CYjError e = m_file->Open(path, flags, static_cast<int>(mode & 07777));
    // Keeps the rule that m_file is set only while a file is open, on which Read, Write and Close
    // rely.
    if (e.IsError()) m_file.reset();
    return e;
}

CYjError CYjFile::Read(void* buffer, uint32_t length, uint32_t* bytesRead) {
    if (!m_file) {
        // The count is cleared so that a caller who looks only at it sees no bytes moved.
        if (bytesRead) *bytesRead = 0;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF, "CYjFile::Read: no file is open");
    }
    return m_file->Read(buffer, length, bytesRead);
}

CYjError CYjFile::Write(void const* buffer, uint32_t length, uint32_t* bytesWritten) {
    if (!m_file) {
        if (bytesWritten) *bytesWritten = 0;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF, "CYjFile::Write: no file is open");
    }
    return m_file->Write(buffer, length, bytesWritten);
}

// Closing with nothing open succeeds. The interface is dropped even when its Close fails, so a
// second call does not try again but reports success.
CYjError CYjFile::Close() {
    if (!m_file) return CYjError::Success();
    CYjError const e = m_file->Close();
    m_file.reset();
    return e;
}

CYjError CYjFile::Chmod(char const* path, uint32_t mode) {
    if (!path) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "Chmod: no path");
    if (CYjError e = Injected(zqcontrol::base::kOpCYjFileChmod, path); e.IsError()) return e;
    if (::chmod(path, static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, err, "chmod [%s] %o: errno %d", path, mode, err);
    }
    return CYjError::Success();
}

// Times are whole seconds since 1970, and a negative one leaves that stamp as it is: accessTime -1
// with modifyTime 1000 changes only the modification time. A link is followed to its target.
CYjError CYjFile::SetTimes(char const* path, int64_t accessTime, int64_t modifyTime) {
    if (!path) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "SetTimes: no path");
    if (CYjError e = Injected(zqcontrol::base::kOpCYjFileSetTimes, path); e.IsError()) return e;
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(accessTime < 0 ? 0 : accessTime);
    ts[0].tv_nsec = accessTime < 0 ? UTIME_OMIT : 0;
    ts[1].tv_sec = static_cast<time_t>(modifyTime < 0 ? 0 : modifyTime);
    ts[1].tv_nsec = modifyTime < 0 ? UTIME_OMIT : 0;
    if (::utimensat(AT_FDCWD, path, ts, 0) != 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, err, "utimensat [%s]: errno %d", path, err);
    }
    return CYjError::Success();
}

CYjError CYjFile::EnableLongNamespace(std::string&) { return CYjError::Success(); }

// Puts one separator at the joint: "a" and "b", "a/" and "b", and "a/" and "/b" all give "a/b". An
// empty side returns the other unchanged, without a separator.
std::string CYjPath::Append(std::string const& folder, std::string const& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    bool folderSep = folder.back() == '/';
    bool nameSep = name.front() == '/';
    if (folderSep && nameSep) return folder + name.substr(1);
    if (folderSep || nameSep) return folder + name;
    return folder + "/" + name;
}

// Follows links, so a link to a folder counts as one. A missing path is an error here, unlike in
// Exists.
CYjError CYjPath::IsDirectory(char const* path, bool* isFolder) {
    if (isFolder) *isFolder = false;
    if (!path) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "IsDirectory: no path");
    if (CYjError e = Injected(zqcontrol::base::kOpCYjPathIsDirectory, path); e.IsError()) return e;
    struct stat st{};
    if (::stat(path, &st) != 0) return FileErrNo(FXCODELOCATION, errno, "Cannot get the status of", path);
    if (isFolder) *isFolder = S_ISDIR(st.st_mode);
    return CYjError::Success();
}

CYjError CYjPath::Exists(char const* path, bool& exists) {
    exists = false;
    if (!path) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "Exists: no path");
    if (CYjError e = Injected(zqcontrol::base::kOpCYjPathExists, path); e.IsError()) return e;
    struct stat st{};
    // lstat makes a link count as existing even when its target is gone.
    if (::lstat(path, &st) == 0) {
        exists = true;
        return CYjError::Success();
    }
    int const e = errno;
    // ENOTDIR means that a part of the path before the last is not a folder, so nothing can lie
    // below it. Other failures, such as a folder that may not be searched, leave the question open
    // and are returned.
    if (e == ENOENT || e == ENOTDIR) return CYjError::Success();
    return FileErrNo(FXCODELOCATION, e, "Cannot tell whether this exists:", path);
}

// Works on the text alone and resolves neither links nor "..". "/a//b/" gives "/a", "/b" gives
// "/", "b" and an empty path give ".", and "/" stays "/".
std::string CYjPath::GetParent(std::string const& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t const slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    p.resize(slash);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Reads the whole folder at once, so later changes on disk do not show in Next. An earlier listing
// is dropped first, and after a failure no listing is open.
CYjError CYjDirectory::Open(char const* folder, char const* pattern) {
    Close();
    std::string const p = folder ? folder : "";
    if (CYjError e = Injected(zqcontrol::base::kOpCYjDirectoryOpen, p.c_str()); e.IsError()) return e;
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FileErrNo(FXCODELOCATION, errno, "Cannot open folder", p);
    DIR* dir = nullptr;
    std::vector<std::string> names;
    if (CYjError e = ListFolder(fd, p, &dir, names); e.IsError()) return e.Push(FXCODELOCATION);
    for (auto const& name : names) {
        // FNM_PERIOD makes a leading dot match only a dot in the pattern: "*" skips ".x", while a
        // null pattern lists it.
        if (pattern && ::fnmatch(pattern, name.c_str(), FNM_PERIOD) != 0) continue;
        struct stat st{};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        m_entries.push_back({name, S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size)});
    }
    ::closedir(dir);
    m_bOpen = true;
    return CYjError::Success();
}

// The end is no error: after the last entry the call succeeds with *end true and leaves entry
// untouched.
CYjError CYjDirectory::Next(CYjDirEntry* entry, bool* end) {
    if (end) *end = false;
    if (!m_bOpen) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF, "No folder listing is open");
    // Asked before m_next moves, so a call that fails here can be repeated without losing an
    // entry.
    if (CYjError e = Injected(zqcontrol::base::kOpCYjDirectoryNext, ""); e.IsError()) return e;
    if (m_next >= m_entries.size()) {
        if (end) *end = true;
        return CYjError::Success();
    }
    if (entry) *entry = m_entries[m_next];
    ++m_next;
    return CYjError::Success();
}

CYjError CYjDirectory::GetEntry(SYjDirEntry* entry, bool* end) {
    CYjDirEntry e;
    bool last = false;
    CYjError err = Next(&e, &last);
    if (end) *end = last;
    if (err.IsError()) return err.Push(FXCODELOCATION);
    if (!last && entry) {
        entry->m_Name = e.name.c_str();
        // The listing holds each entry's own status, so a link is eOther even when it points to a
        // file or folder.
        entry->m_Kind = e.isFolder ? SYjDirEntry::eDirectory : e.isRegularFile ? SYjDirEntry::eFile : SYjDirEntry::eOther;
        entry->m_Size = e.size;
    }
    return CYjError::Success();
}

void CYjDirectory::Close() {
    m_entries.clear();
    m_next = 0;
    m_bOpen = false;
}

// Depth 0 succeeds at once without opening the folder, so a missing one goes unnoticed then; a
// negative depth walks the whole tree.
CYjError CYjDirectory::Walk(char const* folder, int depth, void* context, CYjWalkCallback callback) {
    std::string const p = folder ? folder : "";
    if (!callback) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "Cannot walk [%s] without a callback", p.c_str());
    if (depth == 0) return CYjError::Success();
    // The walk's root may itself be a link (a mount path often is); entries below are not followed.
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FileErrNo(FXCODELOCATION, errno, "Cannot open folder", p);
    // WalkFolder takes over fd. Levels count from 1 for the root's own entries, so depth 1 reports
    // just those.
    return WalkFolder(fd, p, 1, depth, context, callback);
}
