/*
 * Takes and drops a whole-file lock through one fcntl helper; Lock and Unlock differ only in the
 * lock type and in the operation name, which serves both fault injection and error texts.
 */
#include "platform/fs/DataServerFile.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/control/FsControl.h"
#include "platform/control/ZqFaultError.h"

namespace {

namespace fsctl = zqcontrol::fs;

CYjError SetWholeFileLock(int fd, short type, char const* op) {
    if (auto e = zqcontrol::InjectedError(op)) return *e;
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EBADF, "%s: no file is open", op);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;  // start 0, length 0: the whole file, growth included
    // The lock belongs to the open file description, so closing another descriptor of the same
    // file does not drop it, as it would a classic POSIX lock.
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int const e = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, e, "%s: %s", op, std::strerror(e));
    }
    return CYjError::Success();
}

}  // namespace

CYjError CDataServerFile::Lock(bool shared) {
    return SetWholeFileLock(GetFileDescriptor(), shared ? F_RDLCK : F_WRLCK, fsctl::kOpDataServerLock);
}

CYjError CDataServerFile::Unlock() { return SetWholeFileLock(GetFileDescriptor(), F_UNLCK, fsctl::kOpDataServerUnlock); }
