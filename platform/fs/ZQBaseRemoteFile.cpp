/*
 * Serves a local folder as an object store through POSIX calls and keeps the outcome of the last
 * operation. A caller gets the root folder from a host path, then an instance bound to it.
 * Operations on a path pass Begin first, which consults the fault plan and refuses paths outside
 * the bucket, and end in Fail or Succeed, which set the stored error along with the result.
 * Changes are synced before success is returned, unless test control skips syncing. No descriptor
 * outlives a call: an open object is just a remembered path.
 */
#include "platform/fs/ZQBaseRemoteFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/control/ZqFaultError.h"
#include "platform/server/MMS2BaseError.h"

namespace {

namespace fsctl = zqcontrol::fs;

CYjError RemoteErrNo(FXCodeLocation const& where, int e, char const* what, std::string const& path) {
    return FXErrorUtil::ErrorErrNo(where, e, "%s [%s]: %s", what, path.c_str(), std::strerror(e));
}

// "/a/b" gives "/a"; a bare name has no parent part and falls back to "/".
std::string Parent(std::string const& path) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "/" : parent;
}

// An acknowledged change of a store survives a power cut: the folder's entries go to disk.
int SyncFolder(std::string const& folder) {
    if (fsctl::SkippingFsync()) return 0;
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int const rc = ::fsync(fd);
    // errno is saved here because the close that follows may overwrite it.
    int const e = errno;
    ::close(fd);
    if (rc != 0) return e;
    // The folder is noted as synced only after fsync succeeded, so test control never counts a
    // failed sync as durable.
    fsctl::NoteFolderSynced(folder);
    return 0;
}

}  // namespace

CYjError ZQBaseRemoteFile::GetRootFolderForRemoteHost(std::string const& hostPath, std::string& rootFolder,
                                                      std::string& rest) {
    // Both outputs are cleared before anything can fail, so an error leaves them empty and not
    // with old values.
    rootFolder.clear();
    rest.clear();
    if (auto e = zqcontrol::InjectedError(fsctl::kOpRemoteRootFolder, hostPath)) return *e;
    // "/bucket//" becomes "/bucket", while "/" stays as it is; the form without a trailing slash
    // is what Begin builds its prefix from.
    std::string root = hostPath;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty() || root.front() != '/')
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "No bucket folder in host path [%s]", hostPath.c_str());
    rootFolder = root;
    return CYjError::Success();
}

ZQBaseRemoteFile* ZQBaseRemoteFile::GetRemoteFileInstance(int32_t /*deviceType*/, std::string const& userName,
                                                          std::string const& password, std::string const& rootFolder,
                                                          uint64_t /*jobId*/, int64_t /*reserved*/) {
    auto fault = zqcontrol::Faults::Check(fsctl::kOpRemoteGetInstance);
    if (fault && fault->Fails()) return nullptr;
    // A store refuses a session without credentials.
    if (userName.empty() || password.empty()) return nullptr;
    // stat follows links, so a link to a folder is accepted as a root.
    struct stat st{};
    if (rootFolder.empty() || ::stat(rootFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    return new ZQBaseRemoteFile(rootFolder);
}

int ZQBaseRemoteFile::GetLastErrorCode() const {
    return static_cast<int>(MMS2BaseError::ConvertToMMError(m_LastError));
}

// Returns -1 so that an operation can store its error and leave in one statement.
int ZQBaseRemoteFile::Fail(CYjError error) {
    m_LastError = std::move(error);
    return -1;
}

int ZQBaseRemoteFile::Succeed() {
    m_LastError = CYjError::Success();
    return 0;
}

bool ZQBaseRemoteFile::Begin(char const* op, std::vector<std::string> const& paths) {
    std::string detail;
    // The fault plan sees the paths joined, as in "/b/x -> /b/y" for a rename.
    for (auto const& p : paths) detail += (detail.empty() ? "" : " -> ") + p;
    if (auto e = zqcontrol::InjectedError(op, detail)) {
        Fail(*e);
        return false;
    }
    // The prefix ends in '/', so bucket "/b" does not take in "/b2/x". The root "/" is special
    // because adding a slash would give "//", which no normalized path starts with.
    std::string const prefix = m_sRoot == "/" ? "/" : m_sRoot + "/";
    for (auto const& p : paths) {
        // Normalizing resolves ".." before the comparison: "/b/../c/x" becomes "/c/x" and is
        // refused for bucket "/b". The text is resolved without looking at the disk, so objects
        // that do not exist yet can be checked too.
        std::string const normal = std::filesystem::path(p).lexically_normal().string();
        if (normal.compare(0, prefix.size(), prefix) != 0 || normal.size() == prefix.size()) {
            Fail(FXErrorUtil::ErrorErrNo(FXCODELOCATION, EACCES, "Object [%s] is outside the bucket [%s]", p.c_str(),
                                         m_sRoot.c_str()));
            return false;
        }
    }
    return true;
}

int ZQBaseRemoteFile::Open(char const* path, int flags, uint64_t /*offset*/) {
    std::string const p = path ? path : "";
    // Forgotten before any check, so a failed Open leaves no object open, not even the previous
    // one.
    m_sOpenPath.clear();
    if (!Begin(fsctl::kOpRemoteOpen, {p})) return -1;
    bool const write = (flags & kOpenWrite) != 0;
    int posix = write ? O_WRONLY : O_RDONLY;
    // Create and truncate count only together with write; a read never makes or empties an object.
    if (write && (flags & kOpenCreate)) posix |= O_CREAT;
    if (write && (flags & kOpenTruncate)) posix |= O_TRUNC;
    struct stat before{};
    // Existence has to be tested before the open, because O_CREAT does not report whether it made
    // the file. The answer decides whether the folder needs a sync.
    bool const created = (posix & O_CREAT) && ::lstat(p.c_str(), &before) != 0;
    int const fd = ::open(p.c_str(), posix | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(RemoteErrNo(FXCODELOCATION, errno, "Cannot open object", p));
    struct stat st{};
    // Opening a folder for reading succeeds in POSIX, so the type is checked on the descriptor;
    // what is not a regular file is reported as EISDIR.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(RemoteErrNo(FXCODELOCATION, EISDIR, "Cannot open object", p));
    }
    if (created && fsctl::PowerLoss::Tracking()) fsctl::NoteCreated(fd, p);
    int err = 0;
    if (write && !fsctl::SkippingFsync()) {
        // A write open flushes at once, so that a truncation or a new empty object is on disk
        // before success is returned.
        if (::fsync(fd) != 0)
            err = errno;
        else
            fsctl::NoteFlushed(fd, p);
    }
    ::close(fd);
    // Flushing a file does not store its name, so a new object needs its folder synced as well.
    if (err == 0 && created) err = SyncFolder(Parent(p));
    if (err != 0) return Fail(RemoteErrNo(FXCODELOCATION, err, "Cannot store object", p));
    m_sOpenPath = p;
    return Succeed();
}

int ZQBaseRemoteFile::Close() {
    // The path is copied before it is cleared so the fault plan can match it. The object counts as
    // closed even when an injected error makes this return -1, and closing with nothing open
    // succeeds.
    std::string const p = m_sOpenPath;
    m_sOpenPath.clear();
    if (auto e = zqcontrol::InjectedError(fsctl::kOpRemoteClose, p)) return Fail(*e);
    return Succeed();
}

int ZQBaseRemoteFile::Delete(char const* path) {
    std::string const p = path ? path : "";
    if (!Begin(fsctl::kOpRemoteDelete, {p})) return -1;
    if (::unlink(p.c_str()) != 0) return Fail(RemoteErrNo(FXCODELOCATION, errno, "Cannot delete object", p));
    // A failed sync returns -1 although the object is already unlinked, so a caller cannot take -1
    // to mean that it still exists.
    if (int const e = SyncFolder(Parent(p))) return Fail(RemoteErrNo(FXCODELOCATION, e, "Cannot delete object", p));
    return Succeed();
}

int ZQBaseRemoteFile::Rename(char const* from, char const* to, int flags) {
    std::string const f = from ? from : "";
    std::string const t = to ? to : "";
    if (!Begin(fsctl::kOpRemoteRename, {f, t})) return -1;
    struct stat st{};
    // The source is checked first, so a missing source gives ENOENT even when the target exists.
    if (::lstat(f.c_str(), &st) != 0) return Fail(RemoteErrNo(FXCODELOCATION, errno, "Cannot rename object", f));
    // rename replaces an existing target silently, so EEXIST has to come from this test.
    if ((flags & kRenameReplace) == 0 && ::lstat(t.c_str(), &st) == 0)
        return Fail(RemoteErrNo(FXCODELOCATION, EEXIST, "Cannot rename object onto", t));
    if (::rename(f.c_str(), t.c_str()) != 0) return Fail(RemoteErrNo(FXCODELOCATION, errno, "Cannot rename object", f));
    int e = SyncFolder(Parent(t));
    // A move between folders changes two of them. The target is synced first, so the new name is
    // on disk before the loss of the old one is forced out; within one folder a single sync covers
    // both.
    if (e == 0 && Parent(f) != Parent(t)) e = SyncFolder(Parent(f));
    if (e != 0) return Fail(RemoteErrNo(FXCODELOCATION, e, "Cannot rename object", f));
    return Succeed();
}

int ZQBaseRemoteFile::GetFileList(char const* folder, int what, std::vector<ZQRemoteFileEntry>& entries) {
    std::string p = folder ? folder : "";
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!Begin(fsctl::kOpRemoteGetFileList, {p})) return -1;
    DIR* dir = ::opendir(p.c_str());
    if (!dir) {
        // A bucket has no folders of its own: a prefix without objects lists nothing.
        if (errno == ENOENT) return Succeed();
        return Fail(RemoteErrNo(FXCODELOCATION, errno, "Cannot list objects below", p));
    }
    std::vector<ZQRemoteFileEntry> found;
    while (dirent* d = ::readdir(dir)) {
        std::string const name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        // An entry that cannot be examined, for instance because it was deleted since readdir
        // returned it, is left out and does not fail the listing.
        if (::lstat((p + "/" + name).c_str(), &st) != 0) continue;
        bool const isFolder = S_ISDIR(st.st_mode);
        // Anything that is not a folder counts as a file, links included since lstat does not
        // follow them. With neither flag set nothing is listed.
        if (isFolder ? (what & kListFolders) == 0 : (what & kListFiles) == 0) continue;
        ZQRemoteFileEntry entry;
        entry.sName = name;
        entry.ullSize = isFolder ? 0 : static_cast<uint64_t>(st.st_size);
        entry.bFolder = isFolder;
        found.push_back(std::move(entry));
    }
    ::closedir(dir);
    // readdir promises no order, so the sort provides the name order.
    std::sort(found.begin(), found.end(),
              [](ZQRemoteFileEntry const& a, ZQRemoteFileEntry const& b) { return a.sName < b.sName; });
    // Results are appended: entries the caller already had stay in front, unsorted with the new
    // ones, and a failed listing adds nothing.
    entries.insert(entries.end(), found.begin(), found.end());
    return Succeed();
}
