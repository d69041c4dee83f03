/*
 * Performs file operations on one POSIX descriptor, m_fd, and its path, m_sPath. A caller gets an
 * object from the factory, opens a file, then moves bytes with Read, Write and Seek. These consult
 * the injected faults before touching the descriptor, and failures come back as CYjError values
 * that carry an errno or the fault's own code. m_fd is -1 whenever no file is open. CreateUnique
 * is built on Open, and ReadStream wraps an opened object in a C stream.
 */
#include "platform/fs/FileInterface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/DataServerFile.h"
#include "platform/base/ZqTime.h"
#include "platform/identity/LoggedOnUser.h"

namespace {

namespace fsctl = zqcontrol::fs;

CYjError FromFault(zqcontrol::Fault const& f, char const* op, std::string const& path) {
    return FXErrorUtil::Make(FXCODELOCATION, f.family, f.code,
                             std::string("Injected failure of ") + op + " on [" + path + "]");
}

// The knob is looked up on each call, so a change applies from the next operation on. An absent
// knob counts as 0, which is off.
bool RecordingIo() { return zqcontrol::Knobs::Get(fsctl::kRecordIo).value_or(0) != 0; }

CYjError NotOpen(char const* op) {
    return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF, "%s: no file is open", op);
}

// The template's last six characters, the ones CreateUnique replaces.
constexpr char kUniqueSuffix[] = "XXXXXX";
// sizeof counts the terminating zero as well: 7 - 1 = 6.
constexpr size_t kUniqueSuffixLength = sizeof kUniqueSuffix - 1;
// Names tried before CreateUnique gives up with the last EEXIST.
constexpr int kUniqueAttempts = 100;

// Read callback of the stream made by ReadStream: the byte count on success, 0 at the end of the
// file, -1 with errno set on failure. Bytes that Read moved before an error are not handed on.
ssize_t StreamRead(void* cookie, char* buffer, size_t size) {
    uint32_t read = 0;
    // Read takes a 32-bit length, so a larger request is clamped instead of wrapping: 5 GiB would
    // otherwise turn into 1 GiB. stdio accepts a short count and asks again.
    auto const length = static_cast<uint32_t>(std::min<size_t>(size, std::numeric_limits<uint32_t>::max()));
    if (static_cast<CFileInterface*>(cookie)->Read(buffer, length, &read).IsError()) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(read);
}

int StreamClose(void* cookie) {
    // Takes back the ownership that ReadStream released, so the interface is deleted whether or
    // not its Close succeeds.
    std::unique_ptr<CFileInterface> file(static_cast<CFileInterface*>(cookie));
    if (!file->Close().IsError()) return 0;
    errno = EIO;
    return -1;
}

}  // namespace

CFileInterface* CFileInterface::GetFileInterfaceInstance(CFSInitParams const* params) {
    if (!params) return nullptr;
    return GetFileInterfaceInstance(*params);
}

// The result is null both for an injected failure and for a type that is not served, so a caller
// cannot tell the two apart. Type 2 gets the data server class, the other served types this one.
CFileInterface* CFileInterface::GetFileInterfaceInstance(CFSInitParams const& params) {
    auto fault = zqcontrol::Faults::Check(fsctl::kOpGetFileInterfaceInstance);
    if (fault && fault->Fails()) return nullptr;
    if (!params.IsFSTypeServed()) return nullptr;
    if (params.iType == 2) return new CDataServerFile(params);
    return new CFileInterface(params);
}

CFileInterface::CFileInterface(CFSInitParams const& params) : m_InitParams(params) {}

CFileInterface::~CFileInterface() {
    // A close error is lost here, and no fault is consulted. A caller that needs the outcome has
    // to call Close first.
    if (m_fd >= 0) ::close(m_fd);
}

// Maps each known bit by hand and writes *posixFlags only on success. For example
// kOpenSetCreateWrite, 0x10241, becomes O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC. The
// close-on-exec flag is added to every result, so a program started by exec does not inherit the
// descriptor.
bool CFileInterface::TranslateOpenFlags(int flags, int* posixFlags) {
    // An unknown bit refuses the whole set instead of being dropped: 0x400 fails here even if the
    // rest is valid.
    if ((flags & ~kOpenKnownFlags) != 0) return false;
    int out = 0;
    switch (flags & kOpenAccessMask) {
    case kOpenReadOnly: out = O_RDONLY; break;
    case kOpenWriteOnly: out = O_WRONLY; break;
    case kOpenReadWrite: out = O_RDWR; break;
    default: return false;
    }
    if (flags & kOpenCreate) out |= O_CREAT;
    if (flags & kOpenExclusive) out |= O_EXCL;
    if (flags & kOpenTruncate) out |= O_TRUNC;
    // Large-file support is always on for a 64-bit process; the cloud and tier hints
    // mean nothing to a local file.
    out |= O_CLOEXEC;
    *posixFlags = out;
    return true;
}

CYjError CFileInterface::Open(char const* path, int flags, int mode, int /*reserved*/) {
    // The copy is needed when the caller passes GetPath().c_str(): m_sPath is cleared below,
    // before the path is used.
    std::string const p = path ? path : "";
    zqcontrol::identity::CheckCallUnderImpersonation(fsctl::kOpOpen);
    if (auto f = zqcontrol::Faults::Check(fsctl::kOpOpen); f && f->Fails())
        return FromFault(*f, fsctl::kOpOpen, p);
    if (fsctl::PathDenied(p)) {
        errno = EACCES;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EACCES, "Cannot open file [%s]: %s", p.c_str(),
                                       std::strerror(EACCES));
    }
    // An injected failure or a denied path has returned above and leaves the earlier file open.
    // From here on a failing Open leaves no file open.
    if (m_fd >= 0) {
        // One file at a time: the previous one goes, as a close would take it.
        ::close(m_fd);
        m_fd = -1;
        m_sPath.clear();
    }
    if (p.empty()) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "Cannot open a file without a path");
    int posix = 0;
    if (!TranslateOpenFlags(flags, &posix))
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "Cannot open file [%s]: unknown open flags 0x%x",
                                       p.c_str(), static_cast<unsigned>(flags));
    // The power-loss model must know a new file: no byte of it is durable yet.
    struct stat before{};
    // This has to be settled before the open, which would create the file and hide that it was
    // new. With O_EXCL no lookup is needed, since a successful open proves that the file is new.
    bool const mayCreate = (posix & O_CREAT) && fsctl::PowerLoss::Tracking() &&
                           ((posix & O_EXCL) || ::lstat(p.c_str(), &before) != 0);
    int fd;
    do {
        // The mask keeps the permission, set-id and sticky bits of the mode. The process umask
        // still applies to a created file.
        fd = ::open(p.c_str(), posix, static_cast<mode_t>(mode) & 07777);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int const e = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, e, "Cannot open file [%s]: %s", p.c_str(), std::strerror(e));
    }
    struct stat st{};
    // open(2) accepts a folder for reading, so folders have to be refused after the fact. If fstat
    // itself fails, st is still zero, S_ISDIR is false and errno is taken, read before the close
    // can change it.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int const e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, e, "Cannot open file [%s]: %s", p.c_str(), std::strerror(e));
    }
    if (mayCreate) fsctl::NoteCreated(fd, p);
    // The members are set only now that no failure can follow, so m_fd and m_sPath change
    // together.
    m_fd = fd;
    m_sPath = p;
    if (RecordingIo()) zqcontrol::Recorder::Record(fsctl::kOpOpen, p);
    return CYjError::Success();
}

CYjError CFileInterface::Close() {
    zqcontrol::identity::CheckCallUnderImpersonation(fsctl::kOpClose);
    auto f = zqcontrol::Faults::Check(fsctl::kOpClose);
    // Closing with no file open succeeds, so a second Close does no harm. An injected fault is
    // reported even then.
    if (m_fd < 0) return f && f->Fails() ? FromFault(*f, fsctl::kOpClose, m_sPath)
                                                                     : CYjError::Success();
    int const rc = ::close(m_fd);
    // Saved at once, because the string work below may change errno. It has a meaning only when rc
    // is not 0.
    int const e = errno;
    m_fd = -1;
    // The path is kept for the messages below. A moved-from string has an unspecified value, hence
    // the clear that follows.
    std::string const p = std::move(m_sPath);
    m_sPath.clear();
    // The fault is reported only after the real close, so an injected failure does not leak the
    // descriptor.
    if (f && f->Fails()) return FromFault(*f, fsctl::kOpClose, p);
    // Linux releases the descriptor whatever close reports, so EINTR is not retried.
    if (rc != 0 && e != EINTR)
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, e, "Cannot close file [%s]: %s", p.c_str(), std::strerror(e));
    return CYjError::Success();
}

CYjError CFileInterface::Read(void* buffer, uint32_t length, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    zqcontrol::identity::CheckCallUnderImpersonation(fsctl::kOpRead);
    uint64_t cap = length;
    if (auto f = zqcontrol::Faults::Check(fsctl::kOpRead)) {
        if (f->Fails()) return FromFault(*f, fsctl::kOpRead, m_sPath);
        // A fault that does not fail the call only lowers the cap: with length 100 and maxBytes
        // 10, Read moves 10 bytes and succeeds.
        cap = std::min<uint64_t>(cap, f->maxBytes);
    }
    if (m_fd < 0) return NotOpen(fsctl::kOpRead);
    zqcontrol::Hooks::Run(fsctl::kHookReadBegins, this, m_sPath);
    if (auto delay = zqcontrol::Knobs::Get(fsctl::kReadDelayMs); delay && *delay > 0)
        ZqTime::SleepMs(static_cast<uint64_t>(*delay));
    auto* dst = static_cast<char*>(buffer);
    uint32_t done = 0;
    while (done < cap) {
        // read(2) may return less than asked, so the loop goes on at dst + done until the cap or
        // the end of the file. On an error the bytes already read stay consumed, and *bytesRead
        // tells how many.
        ssize_t n = ::read(m_fd, dst + done, static_cast<size_t>(cap - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            int const e = errno;
            if (bytesRead) *bytesRead = done;
            return FXErrorUtil::ErrorErrNo(FXCODELOCATION, e, "Cannot read %u bytes from file [%s]: %s", length,
                                           m_sPath.c_str(), std::strerror(e));
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    // Counted in bytes; the getter shifts down to whole megabytes, so 1,572,864 bytes show as 1.
    if (m_InitParams.IsFSTypeCloud()) m_ullDownloadedBytes += done;
    if (bytesRead) *bytesRead = done;
    return CYjError::Success();
}

CYjError CFileInterface::Write(void const* buffer, uint32_t length, uint32_t* bytesWritten) {
    if (bytesWritten) *bytesWritten = 0;
    zqcontrol::identity::CheckCallUnderImpersonation(fsctl::kOpWrite);
    uint64_t cap = length;
    // A torn fault is held back until its part has been written: with length 8192 and maxBytes
    // 4096, 4096 bytes reach the file and then the call fails with the fault's error.
    std::optional<zqcontrol::Fault> torn;
    if (auto f = zqcontrol::Faults::Check(fsctl::kOpWrite)) {
        if (f->kind == zqcontrol::Fault::Kind::Torn) torn = f;
        else if (f->Fails()) return FromFault(*f, fsctl::kOpWrite, m_sPath);
        cap = std::min<uint64_t>(cap, f->maxBytes);
    }
    if (m_fd < 0) return NotOpen(fsctl::kOpWrite);
    if (zqcontrol::Hooks::Any()) zqcontrol::Hooks::Run(fsctl::kHookWriteBegins, this, m_sPath);
    if (RecordingIo()) {
        // Asked before the write, so the record holds the offset where the data starts. A file
        // that cannot seek is recorded at 0.
        off_t const at = ::lseek(m_fd, 0, SEEK_CUR);
        zqcontrol::Recorder::Record(fsctl::kOpWrite,
                                    fsctl::WriteRecordDetail(m_sPath, at < 0 ? 0 : static_cast<uint64_t>(at), length));
    }
    // Drawn after the fault's cap, so bytes cut off by a fault do not use up the budget. With 1000
    // bytes left and a cap of 4096, 1000 are written and the call ends with ENOSPC.
    uint64_t const granted = zqcontrol::Knobs::Take(fsctl::kDiskFullAfterBytes, cap);
    auto const* src = static_cast<char const*>(buffer);
    uint32_t done = 0;
    int err = 0;
    while (done < granted) {
        ssize_t n = ::write(m_fd, src + done, static_cast<size_t>(granted - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    if (err == 0 && granted < cap) err = ENOSPC;
    if (m_InitParams.IsFSTypeCloud()) m_ullUploadedBytes += done;
    if (bytesWritten) *bytesWritten = done;
    // A real write error or a full disk takes precedence over the torn fault.
    if (torn && err == 0) return FromFault(*torn, fsctl::kOpWrite, m_sPath);
    if (err != 0)
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, err, "Cannot write %u bytes to file [%s], written %u: %s",
                                       length, m_sPath.c_str(), done, std::strerror(err));
    return CYjError::Success();
}

CYjError CFileInterface::Seek(int64_t offset, int whence, uint64_t* newPosition) {
    zqcontrol::identity::CheckCallUnderImpersonation(fsctl::kOpSeek);
    if (auto f = zqcontrol::Faults::Check(fsctl::kOpSeek); f && f->Fails())
        return FromFault(*f, fsctl::kOpSeek, m_sPath);
    if (m_fd < 0) return NotOpen(fsctl::kOpSeek);
    int posixWhence;
    switch (whence) {
    case 0: posixWhence = SEEK_SET; break;
    case 1: posixWhence = SEEK_CUR; break;
    case 2: posixWhence = SEEK_END; break;
    default:
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "Cannot seek in file [%s]: origin %d", m_sPath.c_str(),
                                       whence);
    }
    // The kernel does the arithmetic: in a file of 100 bytes, offset -10 with whence 2 gives
    // position 90. A result before the start of the file fails with EINVAL and leaves the position
    // alone.
    off_t const pos = ::lseek(m_fd, static_cast<off_t>(offset), posixWhence);
    if (pos < 0) {
        int const e = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, e, "Cannot seek to %lld in file [%s]: %s",
                                       static_cast<long long>(offset), m_sPath.c_str(), std::strerror(e));
    }
    if (newPosition) *newPosition = static_cast<uint64_t>(pos);
    return CYjError::Success();
}

CYjError CFileInterface::Flush() {
    zqcontrol::identity::CheckCallUnderImpersonation(fsctl::kOpFlush);
    if (auto f = zqcontrol::Faults::Check(fsctl::kOpFlush); f && f->Fails())
        return FromFault(*f, fsctl::kOpFlush, m_sPath);
    if (m_fd < 0) return NotOpen(fsctl::kOpFlush);
    // Reports success without syncing, and skips the note below, so the power-loss model is not
    // told of a flush that did not happen.
    if (fsctl::SkippingFsync()) return CYjError::Success();
    if (::fsync(m_fd) != 0) {
        int const e = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, e, "Cannot flush file [%s]: %s", m_sPath.c_str(),
                                       std::strerror(e));
    }
    fsctl::NoteFlushed(m_fd, m_sPath);
    if (RecordingIo()) zqcontrol::Recorder::Record(fsctl::kOpFlush, m_sPath);
    return CYjError::Success();
}

CYjError CFileInterface::Truncate(uint64_t size) {
    zqcontrol::identity::CheckCallUnderImpersonation(fsctl::kOpTruncate);
    if (auto f = zqcontrol::Faults::Check(fsctl::kOpTruncate); f && f->Fails())
        return FromFault(*f, fsctl::kOpTruncate, m_sPath);
    if (m_fd < 0) return NotOpen(fsctl::kOpTruncate);
    int rc;
    do {
        // ftruncate does not move the position. After a cut to 40 bytes with the position at 100,
        // the next write lands at 100 and bytes 40 to 99 read as zeros.
        rc = ::ftruncate(m_fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int const e = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, e, "Cannot cut file [%s] to %llu bytes: %s", m_sPath.c_str(),
                                       static_cast<unsigned long long>(size), std::strerror(e));
    }
    return CYjError::Success();
}

CYjError CFileInterface::GetSize(uint64_t* size) {
    zqcontrol::identity::CheckCallUnderImpersonation(fsctl::kOpGetSize);
    if (auto f = zqcontrol::Faults::Check(fsctl::kOpGetSize); f && f->Fails())
        return FromFault(*f, fsctl::kOpGetSize, m_sPath);
    if (m_fd < 0) return NotOpen(fsctl::kOpGetSize);
    struct stat st{};
    if (::fstat(m_fd, &st) != 0) {
        int const e = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, e, "Cannot get the size of file [%s]: %s", m_sPath.c_str(),
                                       std::strerror(e));
    }
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return CYjError::Success();
}

bool CFileInterface::IsValid() const { return m_fd >= 0; }

// Draws random names and lets Open decide whether one is free. The path is changed only on
// success. A path without the suffix is refused before any Open, so a file already open stays open
// in that case.
CYjError CFileInterface::CreateUnique(std::string& path, int mode) {
    if (path.size() < kUniqueSuffixLength ||
        path.compare(path.size() - kUniqueSuffixLength, kUniqueSuffixLength, kUniqueSuffix) != 0)
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "Cannot create a unique file from [%s]", path.c_str());
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 draw(seed());
    // Both bounds are inclusive: 62 characters and the terminating zero make a size of 63, so the
    // last index is 61.
    std::uniform_int_distribution<size_t> letter(0, sizeof kLetters - 2);
    std::string const stem = path.substr(0, path.size() - kUniqueSuffixLength);
    CYjError err;
    for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
        std::string candidate = stem;
        for (size_t i = 0; i < kUniqueSuffixLength; ++i) candidate += kLetters[letter(draw)];
        // kOpenExclusive makes the existence check and the creation one step, so two processes
        // that draw the same name cannot both get the file.
        err = Open(candidate.c_str(), kOpenSetReadWrite | kOpenCreate | kOpenExclusive, mode);
        if (!err.IsError()) {
            path = std::move(candidate);
            return err;
        }
        // Only a taken name is worth another draw; a missing folder or a denied path would fail
        // the same way each time.
        if (!FXErrorUtil::IsErrNo(err, EEXIST)) break;
    }
    return err.Push(FXCODELOCATION);
}

FILE* CFileInterface::ReadStream(std::unique_ptr<CFileInterface> file) {
    if (!file || !file->IsValid()) {
        errno = EBADF;
        return nullptr;
    }
    // Without write and seek callbacks the stream can only be read forward.
    cookie_io_functions_t const io{StreamRead, nullptr, nullptr, StreamClose};
    FILE* stream = ::fopencookie(file.get(), "r", io);
    // Ownership passes to the stream only once it exists, and StreamClose ends it. Until then the
    // unique_ptr deletes the interface on each failing path.
    if (stream) file.release();
    return stream;
}
