// The compaction lock of a chunk and its context.
#include "MediaFileSystem/CompactionLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "MediaFileSystem/SingleInstancerIndexFileUtil.h"
#include "platform/base/WinErrorCodes.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqTime.h"
#include "platform/fs/DataServerFile.h"
#include "platform/fs/FileInterface.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"

namespace {

// Win32-style error of an open file that offers no descriptor to lock.
constexpr int64_t kLockErrNoDescriptor = WinErr::kInvalidParameter;

// Exclusive lock on the whole file, growth included, never waiting.
struct flock WholeFileWriteLock() {
    // The braces zero the fields not set below, l_pid among them: an open-file-description lock
    // command demands an l_pid of 0 and fails with EINVAL otherwise.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

// fcntl may report a conflicting lock as either EACCES or EAGAIN, so both count as "held
// elsewhere"; the lock loop retries on these two and gives up on other errors at once.
bool IsLockRefusal(CYjError const& e) {
    return FXErrorUtil::IsErrNo(e, EACCES) || FXErrorUtil::IsErrNo(e, EAGAIN);
}

}  // namespace

SCmpctChnkLockCtx::SCmpctChnkLockCtx(CFSInitParams params, std::string const& chunkFolder, EvDebug* debug)
    : m_sPath(chunkFolder), m_pDebug(debug), m_Params(std::move(params)) {}

SCmpctChnkLockCtx::~SCmpctChnkLockCtx() { Unlock(); }

std::string SCmpctChnkLockCtx::GetLockFilePath(bool sfileIndex) const {
    return CYjPath::Append(m_sPath, sfileIndex ? GetSfileIdxFileName() : std::string(GetLockFileName()));
}

void SCmpctChnkLockCtx::Lock(CFileInterface* lockFile) { m_pLockFile = lockFile; }

// There is no explicit unlock: closing the file gives up the lock that hangs on its descriptor.
// The pointer is cleared before the error is looked at, so IsLocked() is false even after a failed
// close, and a second call returns 0.
int SCmpctChnkLockCtx::Unlock() {
    if (!m_pLockFile) return 0;
    CYjError err = m_pLockFile->Close();
    delete m_pLockFile;
    m_pLockFile = nullptr;
    if (err.IsError()) {
        EvDebug own("SCmpctChnkLockCtx");
        EvDebug* log = m_pDebug ? m_pDebug : &own;
        log->DebugLvl("Unlock", 1, 0, "Cannot close lock file under [%s]. Err [%s].", m_sPath.c_str(),
                      idxfile::Text(err));
        return static_cast<int>(MMS2BaseError::ConvertToMMError(err));
    }
    // After a clean close the folder is forgotten, so GetLockFilePath no longer names this chunk's
    // file; another lock needs a new context.
    m_sPath.clear();
    return 0;
}

namespace sifs {

CYjError LockChunkForCompaction(SCmpctChnkLockCtx* ctx, EvDebug* debug, bool sfileIndex) {
    static char const fn[] = "LockChunkForCompaction";
    EvDebug own("SingleInstancer_FS");
    EvDebug* log = debug ? debug : &own;
    if (!ctx) return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kMalformedMountPath, "No compaction lock context");
    // A context that already holds a file succeeds without a second open, whichever of the two
    // files sfileIndex asks for.
    if (ctx->IsLocked()) return CYjError::Success();

    std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(ctx->GetFSInitParams()));
    std::string const path = ctx->GetLockFilePath(sfileIndex);
    if (!file)
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "Cannot create a file interface for [%s]",
                                    path.c_str());
    auto* dataServer = dynamic_cast<CDataServerFile*>(file.get());

    CYjError err;
    int fd = -1;
    int lockErrno = 0;
    for (int attempt = 1;; ++attempt) {
        // Opening again closes the previous attempt's descriptor, which holds no lock.
        err = file->Open(path.c_str(), CFileInterface::kOpenSetReadWrite | CFileInterface::kOpenCreate, 0777);
        // Reset on each attempt, so the lock-holder query after the loop cannot use a descriptor
        // left from an earlier attempt when the last open failed.
        fd = -1;
        if (!err.IsError()) {
            if (dataServer) {
                err = dataServer->Lock(false);
            } else {
                fd = file->GetFileDescriptor();
                if (fd == -1) {
                    err = FXErrorUtil::ErrorWin32(FXCODELOCATION, kLockErrNoDescriptor,
                                                  "Lock file [%s] offers no descriptor to lock", path.c_str());
                } else {
                    struct flock fl = WholeFileWriteLock();
                    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
                        err = CYjError::Success();
                    } else {
                        // The error becomes EACCES whatever errno fcntl gave, so a failure here is
                        // retried as a refusal; the true errno is kept for the log.
                        lockErrno = errno;
                        err = FXErrorUtil::ErrorErrNo(FXCODELOCATION, EACCES, "Lock on [%s] is held elsewhere",
                                                      path.c_str());
                    }
                }
            }
        }
        if (!err.IsError()) {
            err = file->Flush();
            if (err.IsError()) {
                log->DebugLvl(fn, 1, 0, "Cannot flush lock file at [%s]. Error [%s].", path.c_str(), idxfile::Text(err));
                return err.Push(FXCODELOCATION);
            }
            ctx->Lock(file.release());
            return CYjError::Success();
        }
        // 400 attempts have 399 pauses of 5 ms between them, so a chunk held throughout costs
        // about 2 seconds before the caller gets its error.
        if (!IsLockRefusal(err) || attempt >= kCompactionLockAttempts) break;
        ZqTime::SleepMs(kCompactionLockRetryMs);
    }

    std::string debugText;
    if (fd != -1 && IsLockRefusal(err)) {
        struct flock fl = WholeFileWriteLock();
        ::fcntl(fd, F_OFD_GETLK, &fl);
        // F_OFD_GETLK fills fl with a lock that stands in the way. Its l_pid is -1 if that is an
        // open-file-description lock, which belongs to no process, and stays 0 if the holder let
        // go in the meantime.
        debugText = "Errno [" + std::to_string(lockErrno) + "]. Locking pid [" + std::to_string(fl.l_pid) +
                    "]. fd [" + std::to_string(fd) + "].";
        err = FXErrorUtil::ErrorErrNo(FXCODELOCATION, EACCES, "Lock on [%s] is held elsewhere. %s", path.c_str(),
                                      debugText.c_str());
    }
    log->DebugLvl(fn, 1, 0, "Cannot create/open lock file at [%s]. Error [%s]. Debug [%s].", path.c_str(),
                  idxfile::Text(err), debugText.c_str());
    return err.Push(FXCODELOCATION);
}

}  // namespace sifs
