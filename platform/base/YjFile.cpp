#include "platform/base/YjFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/control/ZqControl.h"

namespace {

CYjError Injected(char const* op, char const* path) {
    if (auto f = zqcontrol::Faults::Check(op); f && f->kind == zqcontrol::Fault::Kind::Fail) {
        return FXErrorUtil::Make(FXCODELOCATION, f->family, f->code,
                                 std::string("Injected failure of ") + op + " on [" + (path ? path : "") + "]");
    }
    return CYjError::Success();
}

}  // namespace

CYjError CYjFile::Stat(char const* path, struct stat* st) {
    if (!path || !st) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "Stat: no path");
    if (CYjError e = Injected("CYjFile::Stat", path); e.IsError()) return e;
    if (::stat(path, st) != 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, err, "stat [%s]: errno %d", path, err);
    }
    return CYjError::Success();
}

CYjError CYjFile::Chmod(char const* path, uint32_t mode) {
    if (!path) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "Chmod: no path");
    if (CYjError e = Injected("CYjFile::Chmod", path); e.IsError()) return e;
    if (::chmod(path, static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, err, "chmod [%s] %o: errno %d", path, mode, err);
    }
    return CYjError::Success();
}

CYjError CYjFile::SetTimes(char const* path, int64_t accessTime, int64_t modifyTime) {
    if (!path) return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINVAL, "SetTimes: no path");
    if (CYjError e = Injected("CYjFile::SetTimes", path); e.IsError()) return e;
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

std::string CYjPath::Append(std::string const& folder, std::string const& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    bool folderSep = folder.back() == '/';
    bool nameSep = name.front() == '/';
    if (folderSep && nameSep) return folder + name.substr(1);
    if (folderSep || nameSep) return folder + name;
    return folder + "/" + name;
}
