// Recovery of a compaction the outside compactor left half done, and the compactor's own
// switches. The compactor never rewrites a file in place: it writes a compacted copy
// beside it and switches names; the names present tell how far it got.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "MediaFileSystem/CompactionLock.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerIndexFileUtil.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqNameValue.h"
#include "platform/base/ZqTime.h"
#include "platform/base/ZqWipe.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/ScaleOutStorage.h"
#include "platform/fs/ZQBaseRemoteFile.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/threads/ZqSync.h"

namespace {

using idxfile::Text;

// These modes go to DeleteFile: 0 wherever recovery removes a leftover, 8 where
// SwitchCompactableFile removes the target itself.
constexpr uint32_t kDeleteModeRecovery = 0;
constexpr uint32_t kDeleteModeSwitch = 8;
// Compared with both CFSInitParams::iType and GetType() to send a call down the checkpoint-based
// cloud path instead of the rename-based one.
constexpr uint32_t kFSTypeCloud = 1;
// Remote open of the checkpoint: written, created, emptied.
constexpr int kCheckpointOpenFlags =
    ZQBaseRemoteFile::kOpenWrite | ZQBaseRemoteFile::kOpenCreate | ZQBaseRemoteFile::kOpenTruncate;
// Pins the combined number, so a change to any of the three flags stops the build instead of
// silently changing how the checkpoint is opened.
static_assert(kCheckpointOpenFlags == 0x405);
// A cloud recovery handed no file-system interface.
constexpr int64_t kErrNoCloudInterface = 44058;

// The caller's logger, or one of the function's own.
class Logger {
public:
    // With a null argument m_pLog points into this same object, so a copied Logger would still
    // point at the first one's m_Own. Keep it as a local, and use what get() returns only while
    // that local lives.
    explicit Logger(EvDebug* debug) : m_pLog(debug ? debug : &m_Own) {}
    EvDebug* operator->() const { return m_pLog; }
    EvDebug* get() const { return m_pLog; }

private:
    EvDebug m_Own{"SingleInstancer_FS"};
    EvDebug* m_pLog;
};

// Matches the errno ENOENT only. Recovery reads it as "another process moved the name first" and
// looks again, while other errors end the attempt.
bool IsNotFound(CYjError const& e) { return FXErrorUtil::IsErrNo(e, ENOENT); }

// Logs and returns the same text under the caller's function name. The log pointer is used
// unchecked, so callers pass the one from their Logger.
CYjError InvalidInterface(EvDebug* log, char const* fn) {
    log->DebugLvl(fn, 1, 0, "Invalid FS interface.");
    return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kInvalidInput, "Invalid FS interface.");
}

// The result tells whether the value was found; callers use the number only on true and fall back
// to their own default otherwise.
bool CargohostValue(char const* name, unsigned long& value) {
    ZQPlatformInfo info;
    return info.getNumber(ZqRegNames::kCargohost, name, &value) != 0;
}

// Registry values read once per process; the first reader logs them. Function-local
// statics are initialised exactly once even when threads race to them.
int CompactFileRetryCount(EvDebug* log) {
    // The lambda uses the logger only during this first initialisation, so the static keeps no
    // pointer to it. Later calls return the stored count and leave their logger unused; a changed
    // registry value takes effect in the next process.
    static int const value = [log] {
        unsigned long v = 0;
        int const count = CargohostValue("SIFSCompactFileRetryCount", v)
                              ? static_cast<int>(v)
                              : SingleInstancer_FS::kDefaultCompactFileRetryCount;
        log->DebugLvl("RecvrCompFileI", 1, 0, "%s: SI FS compact file max retry count is [%d].", "RecvrCompFileI",
                      count);
        return count;
    }();
    return value;
}

int SfileValidityCheck() {
    // A missing value means 1, check on; only 0 turns the hard-link test in IsSfileHardLinkBelow
    // off.
    static int const value = [] {
        unsigned long v = 0;
        int const check = CargohostValue("SIDoSfileValidityCheck", v) ? static_cast<int>(v) : 1;
        EvDebug log("SingleInstancer_FS");
        log.DebugLvl("IsSfileHardLink", 1, 0, "%s: Sfile validity check is set to [%d]", "IsSfileHardLink", check);
        return check;
    }();
    return value;
}

// Rename mode per mount path: 2 until it failed there, then 4.
struct RenameModeCache {
    // Guards modes. RenameCompactableFile holds it just for the map lookup or store and never
    // across the rename, so a slow mount path does not hold up the others.
    ZqCriticalSection cs;
    std::map<uint32_t, uint32_t> modes;
};

RenameModeCache& RenameModes() {
    static RenameModeCache cache;
    return cache;
}

// The chunk lock of one recovery call: taken only once leftovers were seen, released
// when the call returns.
class RecoveryLock {
public:
    // Builds the context for the folder that holds the file, not for the file itself. fs is
    // dereferenced here, so callers must have ruled out null before constructing one.
    RecoveryLock(CFSInterface* fs, std::string const& path, EvDebug* log, bool noLock)
        : m_Ctx(fs->GetInitParams(), CYjPath::GetParent(path), log),
          m_pLog(log),
          m_bNoLock(noLock),
          m_bIndex(ZqIContains(path, SCmpctChnkLockCtx::GetSfileIdxFileName())) {}

    bool IsIndex() const { return m_bIndex; }
    // Whether the presence tests must be run again under a lock taken now.
    bool NeedsLock() const { return !m_bNoLock && !m_Ctx.IsLocked(); }
    // The lock over the index itself goes on ".compactlock"; over an SFile on the index.
    CYjError Take() {
        CYjError e = SingleInstancer_FS::LockChunkForCompaction(&m_Ctx, m_pLog, !m_bIndex);
        if (e.IsError()) {
            m_pLog->DebugLvl("RecoverCompactableFile", 1, 0, "Unable to lock path [%s] for recovery. Error [%s],",
                             m_Ctx.GetPath().c_str(), Text(e));
            // Whatever the cause, a failed lock is reported as kAccessDenied; the real error is
            // only logged. That code is one of the two which RecoverCompactableFileWithRetries
            // retries, so a lock held by someone else is waited for rather than treated as final.
            return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kAccessDenied,
                                        "Unable to lock path [%s] for recovery", m_Ctx.GetPath().c_str());
        }
        // Success has to mean locked: otherwise NeedsLock() stays true and the calling loop would
        // come back to Take() on every pass.
        if (!m_Ctx.IsLocked()) zqassert("m_Ctx.IsLocked()", __FILE__, __func__, __LINE__);
        return e;
    }

private:
    SCmpctChnkLockCtx m_Ctx;
    EvDebug* m_pLog;
    bool m_bNoLock;
    bool m_bIndex;
};

}  // namespace

CYjError SingleInstancer_FS::LockChunkForCompaction(SCmpctChnkLockCtx* ctx, EvDebug* debug, bool sfileIndex) {
    return sifs::LockChunkForCompaction(ctx, debug, sfileIndex);
}

// Entry point for callers that have only parameters. Cloud paths branch off before the hard-link
// test and use no chunk lock, so type and noLock have no effect there.
CYjError SingleInstancer_FS::RecoverCompactableFileByParams(CFSInitParams& params, char const* path,
                                                            ECompactFileType type, EvDebug* debug, bool noLock) {
    static char const fn[] = "RecoverCompactableFileByParams";
    Logger log(debug);
    if (params.iType == kFSTypeCloud) {
        std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
        // The interface may be null here; the cloud method checks for that itself and answers with
        // its own error number.
        return RecoverCompactableFileByInterfaceCloud(fs.get(), path, log.get());
    }
    std::string target = path ? path : "";
    CYjError statError;
    // Tested before an interface is even created, so a hard-linked SFile is refused before any
    // leftover beside it is renamed or deleted.
    if (IsSfileHardLink(target, &statError)) {
        log->DebugLvl(fn, 1, 0, "Error: Cannot open Sfile [%s] as it is hard link", target.c_str());
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData, "Sfile [%s] is a hard link", target.c_str());
    }
    // A missing target does not end up here, because IsSfileHardLink leaves statError at success
    // for ENOENT. That matters: a target already deleted in mid-switch is one of the states
    // recovery has to repair.
    if (statError.IsError()) return statError.Push(FXCODELOCATION);
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    if (!fs) {
        log->DebugLvl(fn, 1, 0, "Unable to allocate an file system interface.");
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kInvalidInput, "Unable to allocate an file system interface.");
    }
    return RecoverCompactableFileByInterface(fs.get(), path, type, log.get(), noLock);
}

CYjError SingleInstancer_FS::RecoverCompactableFileByInterface(CFSInterface* fs, char const* path,
                                                               ECompactFileType type, EvDebug* debug, bool noLock) {
    Logger log(debug);
    if (!fs) return InvalidInterface(log.get(), "RecoverCompactableFileByInterface");
    // The type can be asked only after the null check above. Cloud storage has its own commit
    // marker and gets neither the retries nor the lock.
    if (fs->GetType() == kFSTypeCloud) return RecoverCompactableFileByInterfaceCloud(fs, path, log.get());
    return RecoverCompactableFileWithRetries(fs, path, type, log.get(), noLock, CompactFileRetryCount(log.get()));
}

// Runs the recovery for one or both leftover schemes and repeats it while access is denied. Ex2
// handles kCompact2Suffix, Ex handles the kCompactSuffix and kTempSuffix pair. Only the last
// attempt's result is returned.
CYjError SingleInstancer_FS::RecoverCompactableFileWithRetries(CFSInterface* fs, char const* path,
                                                               ECompactFileType type, EvDebug* debug, bool noLock,
                                                               int retryCount) {
    // Log lines written here carry the name RecoverCompactableFileByInterface, not this method's
    // own; search the logs for that one.
    static char const fn[] = "RecoverCompactableFileByInterface";
    Logger log(debug);
    if (!fs) return InvalidInterface(log.get(), fn);
    if (fs->GetType() == kFSTypeCloud) return RecoverCompactableFileByInterfaceCloud(fs, path, log.get());
    std::string const target = path ? path : "";
    uint64_t const startMs = ZqTime::NowMs();
    bool resetDone = false;
    // Changes nothing on disk: it sets resetDone to false and makes sure the registry flag has
    // been logged once.
    AttemptPermissionsReset(fs, path, log.get(), false, resetDone);
    bool compact2Seen = false;
    CYjError result;
    int retries = 0;
    for (int attempt = 1; attempt <= retryCount; ++attempt) {
        // Ex2 must run first because it sets compact2Seen, which decides whether kCompactFileBoth
        // goes on to Ex. The flag is never cleared between attempts: if attempt 1 sees the copy
        // but cannot get the lock, Ex is skipped, the lock error stays in result, and attempt 2
        // starts with Ex2 again.
        if (type == kCompactFileSecond || type == kCompactFileBoth)
            result = RecoverCompactableFileEx2(fs, path, log.get(), noLock, compact2Seen);
        if (type == kCompactFileFirst || (type == kCompactFileBoth && !compact2Seen))
            result = RecoverCompactableFileEx(fs, path, log.get(), noLock);
        // A caller that passes noLock gets exactly one attempt, whatever the error.
        if (!result.IsError() || noLock) break;
        // Only a denial can pass with time, either EACCES from the file system or kAccessDenied
        // from RecoveryLock::Take. Anything else is returned at once.
        if (!FXErrorUtil::IsErrNo(result, EACCES) && !FXErrorUtil::IsMM(result, MMErr::kAccessDenied)) break;
        // Leaves before the sleep, so no time is wasted after the last try. With retryCount 3
        // there are at most two sleeps, and retries ends at 2.
        if (attempt == retryCount) break;
        ++retries;
        ZqTime::SleepMs(kCompactFileRetryMs);
    }
    if (result.IsError())
        log->DebugLvl(fn, 1, 0, "Unable to recover .compact(%d) file. Path [%s]. Err [%s].", static_cast<int>(type),
                      target.c_str(), Text(result));
    // Logged on success as well, as long as at least one wait took place. The time is cut to whole
    // seconds, so 2999 ms shows as 2.
    if (retries > 0)
        log->DebugLvl(fn, 1, 0,
                      "WARNING: Time taken to recover .compact(%d) file is [%ld] secs. Retries [%d], Comp2Prsnt [%d], "
                      "Path [%s].",
                      static_cast<int>(type), static_cast<long>((ZqTime::NowMs() - startMs) / 1000), retries,
                      compact2Seen ? 1 : 0, target.c_str());
    return result;
}

// Reports which of the two names exist and decides nothing itself. Each flag is written only after
// its own test succeeded, so on an error the flags must not be used: the first may be fresh while
// the second still holds the caller's value.
CYjError SingleInstancer_FS::ShouldRecoverCompactableFile(CFSInterface* fs, char const* path, EvDebug* debug,
                                                          bool& compactPresent, bool& tempPresent) {
    static char const fn[] = "ShouldRecoverCompactableFile";
    Logger log(debug);
    if (!fs) {
        log->DebugLvl(fn, 1, 0, "Cannot proceed without a file system interface.");
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kInvalidInput,
                                    "Cannot proceed without a file system interface.");
    }
    std::string const target = path ? path : "";
    for (auto [suffix, present] : {std::pair<char const*, bool*>{kCompactSuffix, &compactPresent},
                                   std::pair<char const*, bool*>{kTempSuffix, &tempPresent}}) {
        std::string const tested = target + suffix;
        bool exists = false;
        CYjError e = fs->PathExists(tested.c_str(), &exists);
        if (e.IsError()) {
            log->DebugLvl(fn, 1, 0, "Unable to find if compact file is present [%s]. Error [%s].", tested.c_str(),
                          Text(e));
            // A failed test is not the same as "absent". Passing it off as absent could make the
            // caller delete a committed copy or keep a stale target.
            return e.Push(FXCODELOCATION);
        }
        *present = exists;
    }
    return CYjError::Success();
}

// Decides by two names. Neither present: nothing to do. Copy alone: the switch was not committed,
// so the copy is deleted. Both: the copy is renamed to the target, then the temp file is deleted.
// Temp alone: the rename was already done and only the temp file is left to delete.
CYjError SingleInstancer_FS::RecoverCompactableFileEx(CFSInterface* fs, char const* path, EvDebug* debug,
                                                      bool noLock) {
    static char const fn[] = "RecoverCompactableFileEx";
    Logger log(debug);
    if (!fs) return InvalidInterface(log.get(), fn);
    if (fs->GetType() == kFSTypeCloud) return CYjError::Success();
    std::string target = path ? path : "";
    std::string compact = target + kCompactSuffix;
    std::string const temp = target + kTempSuffix;
    RecoveryLock lock(fs, target, log.get(), noLock);
    // Recovery of the index itself must go through the lock; noLock is meant for SFiles only.
    if (noLock && lock.IsIndex()) zqassert("!noLock || !IsIndex", __FILE__, fn, __LINE__);

    // The switch was committed: the compacted copy holds the target, ".temp" is to go.
    auto dropTemp = [&] {
        CYjError e = fs->DeleteFile(temp.c_str(), kDeleteModeRecovery);
        if (e.IsError())
            log->DebugLvl(fn, 1, 0, "ERROR: Cannot delete temp file [%s]. Debug [%s].", temp.c_str(), Text(e));
        else
            log->DebugLvl(fn, 1, 0, "Deleted temp file [%s].", temp.c_str());
        log->DebugLvl(fn, 1, 0, "Successfully recovered file [%s].", target.c_str());
        return CYjError::Success();
    };

    // Each pass reads both names afresh. The first normally runs without the lock, so a file with
    // no leftovers costs two presence tests and no locking.
    for (;;) {
        bool compactPresent = false;
        bool tempPresent = false;
        CYjError e = ShouldRecoverCompactableFile(fs, path, log.get(), compactPresent, tempPresent);
        if (e.IsError()) {
            log->DebugLvl(fn, 1, 0, "Cannot find if file has to be recovered. [%s]. Error [%s].", target.c_str(),
                          Text(e));
            return e.Push(FXCODELOCATION);
        }
        if (!compactPresent && !tempPresent) return CYjError::Success();
        if (lock.NeedsLock()) {
            e = lock.Take();
            if (e.IsError()) return e;
            // What was seen before the lock may be out of date, as the compactor could have
            // finished or moved on meanwhile. The names are read again under the lock before any
            // of them is touched.
            continue;
        }
        if (!compactPresent) return dropTemp();

        log->DebugLvl(fn, 1, 0, "WARNING: Compact file found during recovery. [%s].", compact.c_str());
        // Without the temp file there is no sign of a commit, so the copy may be incomplete and
        // must not replace the target.
        if (!tempPresent) {
            // Never committed: the target is still the file.
            e = fs->DeleteFile(compact.c_str(), kDeleteModeRecovery);
            if (!e.IsError()) {
                log->DebugLvl(fn, 1, 0, "WARNING: Deleted compact file as temp file wasn't found. [%s].",
                              compact.c_str());
                log->DebugLvl(fn, 1, 0, "Successfully recovered file [%s].", target.c_str());
                return CYjError::Success();
            }
            // The copy went away between the test and the delete. A new pass judges the names as
            // they are now; the lock, if taken, is kept, because NeedsLock() is now false.
            if (IsNotFound(e)) {
                log->DebugLvl(fn, 1, 0, "WARNING: Compact file not found for delete. Running recovery again. [%s].",
                              compact.c_str());
                continue;
            }
            log->DebugLvl(fn, 1, 0, "ERROR: Cannot delete file [%s]. Error [%s].", compact.c_str(), Text(e));
            return e.Push(FXCODELOCATION);
        }
        // The rename has to come before the temp file is deleted. The other way round, a stop in
        // between would leave the copy alone, and the next recovery would take it for uncommitted
        // and delete it.
        e = RenameCompactableFile(compact, target, fs, log.get());
        if (!e.IsError()) {
            log->DebugLvl(fn, 1, 0, "WARNING: Renamed compact to orig file as temp file was found. [%s].",
                          target.c_str());
            return dropTemp();
        }
        // With the copy gone, the next pass finds either the temp file alone and deletes it, or
        // nothing and returns success.
        if (IsNotFound(e)) {
            log->DebugLvl(fn, 1, 0, "WARNING: Compact file not found for rename. Running recovery again. [%s].",
                          compact.c_str());
            continue;
        }
        log->DebugLvl(fn, 1, 0, "ERROR: Cannot rename file [%s] to [%s]. Err [%s].", compact.c_str(), target.c_str(),
                      Text(e));
        return e.Push(FXCODELOCATION);
    }
}

// Undoes or completes SwitchCompactableFile, which deletes the target and then renames the copy.
// Copy and target both present: the delete had not happened, so the copy goes. Copy without
// target: the stop came between the two steps, so the copy is renamed. No copy: nothing to do.
CYjError SingleInstancer_FS::RecoverCompactableFileEx2(CFSInterface* fs, char const* path, EvDebug* debug,
                                                       bool noLock, bool& compact2Seen) {
    static char const fn[] = "RecoverCompactableFileEx2";
    Logger log(debug);
    if (!fs) return InvalidInterface(log.get(), fn);
    if (fs->GetType() == kFSTypeCloud) return CYjError::Success();
    std::string target = path ? path : "";
    std::string compact2 = target + kCompact2Suffix;
    RecoveryLock lock(fs, target, log.get(), noLock);

    for (;;) {
        bool present = false;
        CYjError e = fs->PathExists(compact2.c_str(), &present);
        if (e.IsError()) {
            log->DebugLvl(fn, 1, 0, "Unable to find if compact file is present [%s]. Error [%s].", compact2.c_str(),
                          Text(e));
            return e.Push(FXCODELOCATION);
        }
        if (!present) return CYjError::Success();
        // Set before the lock is tried, so it stays true even if the lock fails or the copy is
        // gone on the second pass. In either case a kCompactFileBoth caller then leaves out
        // RecoverCompactableFileEx.
        compact2Seen = true;
        if (lock.NeedsLock()) {
            e = lock.Take();
            if (e.IsError()) return e;
            continue;
        }

        log->DebugLvl(fn, 1, 0, "Compact2 file found during recovery. [%s].", compact2.c_str());
        bool targetPresent = false;
        // Asked only once the lock question is settled, as the answer chooses between deleting the
        // copy and making it the file.
        e = fs->PathExists(target.c_str(), &targetPresent);
        // An error must not pass for "absent", which would send the copy down the rename branch
        // while the target may still exist.
        if (e.IsError()) {
            log->DebugLvl(fn, 1, 0, "Failed to find if orig file is present [%s]. Err [%s].", target.c_str(), Text(e));
            return e.Push(FXCODELOCATION);
        }
        if (targetPresent) {
            // The switch had not begun: the copy is dropped.
            e = fs->DeleteFile(compact2.c_str(), kDeleteModeRecovery);
            if (!e.IsError()) {
                log->DebugLvl(fn, 1, 0, "Deleted partial compact file as Orig file is present. [%s].",
                              compact2.c_str());
                log->DebugLvl(fn, 1, 0, "Successfully recovered file [%s].", target.c_str());
                return CYjError::Success();
            }
            if (IsNotFound(e)) {
                log->DebugLvl(fn, 1, 0, "Error: Compact file not found for delete. Running recovery again. [%s].",
                              compact2.c_str());
                // The pause keeps the loop from spinning if the name goes on being reported as
                // present while the delete cannot find it.
                ZqTime::SleepMs(kVanishedLeftoverRetryMs);
                continue;
            }
            log->DebugLvl(fn, 1, 0, "ERROR: Cannot delete file [%s]. Err [%s].", compact2.c_str(), Text(e));
            return e.Push(FXCODELOCATION);
        }
        // The target was already deleted: the copy takes its place.
        log->DebugLvl(fn, 1, 0, "Orig Sfile not found. Renaming .compact to [%s].", target.c_str());
        // The target is known to be absent here, so the rename normally has nothing to replace.
        e = RenameCompactableFile(compact2, target, fs, log.get());
        if (!e.IsError()) {
            log->DebugLvl(fn, 1, 0, "Successfully recovered file [%s].", target.c_str());
            return CYjError::Success();
        }
        if (IsNotFound(e)) {
            log->DebugLvl(fn, 1, 0, "Error: Compact file not found for rename. Running recovery again. [%s].",
                          compact2.c_str());
            ZqTime::SleepMs(kVanishedLeftoverRetryMs);
            continue;
        }
        log->DebugLvl(fn, 1, 0, "ERROR: Cannot rename file [%s] to [%s]. Err [%s].", compact2.c_str(), target.c_str(),
                      Text(e));
        return e.Push(FXCODELOCATION);
    }
}

// Tries the mode remembered for the mount path, else no-replace, and falls back once to replace.
// If mount path 7 fails with mode 2 and then succeeds with 4, 7 is stored with 4 and later calls
// start there. Any error but ENOENT triggers the fallback, a target in the way included, so do not
// rely on no-replace to protect an existing target.
CYjError SingleInstancer_FS::RenameCompactableFile(std::string& from, std::string& to, CFSInterface* fs,
                                                   EvDebug* debug) {
    static char const fn[] = "RenameCompactableFile";
    if (!fs || !debug) {
        zqassert("fs && debug", __FILE__, fn, __LINE__);
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kMalformedMountPath, "No interface or logger to rename with");
    }
    uint32_t const key = static_cast<uint32_t>(fs->GetInitParams().iMountPathID);
    RenameModeCache& cache = RenameModes();
    uint32_t mode = CFSInterface::kRenameNoReplace;
    {
        ZqCriticalSectionLock guard(&cache.cs);
        // The map is emptied outright once it has grown past the limit. That loses no more than a
        // shortcut: each path then pays for one more failed no-replace attempt.
        if (cache.modes.size() > kMaxRenameModeEntries) cache.modes.clear();
        auto const it = cache.modes.find(key);
        if (it != cache.modes.end() && it->second != 0) mode = it->second;
    }
    bool fellBack = false;
    for (;;) {
        CYjError e = fs->RenameFile(from.c_str(), to.c_str(), mode);
        if (!e.IsError()) {
            // The mode is stored only after the fallback has worked. If both modes fail, the path
            // is not marked, and the next call tries no-replace again.
            if (fellBack) {
                ZqCriticalSectionLock guard(&cache.cs);
                cache.modes[key] = mode;
            }
            return e;
        }
        // Returned without trying the other mode, because a missing source fails in either. Both
        // recovery methods rely on seeing ENOENT here to run their tests again.
        if (IsNotFound(e)) {
            debug->DebugLvl(fn, 1, 0, "Error: Compact file not found for rename. [%s].", from.c_str());
            return e.Push(FXCODELOCATION);
        }
        // Ends the loop after two rounds at most: the replace mode 4 does not contain the
        // no-replace bit 2, so a second failure always stops here.
        if ((mode & CFSInterface::kRenameNoReplace) == 0) {
            debug->DebugLvl(fn, 1, 0, "Unable to rename file. Flg [%d], [%s] to [%s]. Err [%s]", static_cast<int>(mode),
                            from.c_str(), to.c_str(), Text(e));
            return e.Push(FXCODELOCATION);
        }
        mode = CFSInterface::kRenameReplace;
        fellBack = true;
    }
}

// Puts the finished copy in the target's place in a fixed order: flush the copy, flush its folder,
// delete the target, rename the copy. No lock is taken here. Another process looking between the
// last two steps sees the same names as after a crash, and its recovery would do the rename
// itself.
CYjError SingleInstancer_FS::SwitchCompactableFile(CFSInitParams const& params, char const* path, EvDebug* debug) {
    static char const fn[] = "SwitchCompactableFile";
    Logger log(debug);
    if (params.iType == kFSTypeCloud) return SwitchCompactableFileCloud(params, path, log.get());
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    if (!fs) {
        log->DebugLvl(fn, 1, 0, "Unable to create fs interface.");
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "Unable to create fs interface.");
    }
    std::string target = path ? path : "";
    std::string compact2 = target + kCompact2Suffix;
    // Once the target is gone, recovery takes the copy for the file: the copy's bytes and
    // its name must be durable first, or a power loss leaves neither.
    std::unique_ptr<CFileInterface> copy(CFileInterface::GetFileInterfaceInstance(params));
    if (!copy) {
        log->DebugLvl(fn, 1, 0, "Unable to create file interface.");
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "Unable to create file interface.");
    }
    CYjError e = copy->Open(compact2.c_str(), CFileInterface::kOpenSetRead, 0);
    if (!e.IsError()) e = copy->Flush();
    // Close runs whatever happened before, but its error counts only if opening and flushing went
    // well, so the first failure is the one reported.
    CYjError const closed = copy->Close();
    if (!e.IsError()) e = closed;
    if (e.IsError()) {
        log->DebugLvl(fn, 1, 0, "Unable to sync file [%s]. Error [%s],", compact2.c_str(), Text(e));
        return e.Push(FXCODELOCATION);
    }
    std::string const folder = CYjPath::GetParent(target);
    // Flushing the file covers its bytes; its name lives in the folder and needs this flush of its
    // own before the target's name is removed.
    e = fs->FlushDirectory(folder.c_str());
    if (e.IsError()) {
        log->DebugLvl(fn, 1, 0, "Unable to sync folder [%s]. Error [%s],", folder.c_str(), Text(e));
        return e.Push(FXCODELOCATION);
    }
    e = fs->DeleteFile(target.c_str(), kDeleteModeSwitch);
    // Up to this point a failure leaves the target in use and the copy beside it, which
    // RecoverCompactableFileEx2 resolves by deleting the copy.
    if (e.IsError()) {
        log->DebugLvl(fn, 1, 0, "Unable to delete file [%s]. Error [%s],", target.c_str(), Text(e));
        return e.Push(FXCODELOCATION);
    }
    // If this fails, the target is gone and the copy holds the data. The error goes to the caller,
    // and RecoverCompactableFileEx2 later finishes the rename.
    return RenameCompactableFile(compact2, target, fs.get(), log.get());
}

// The checkpoint object, not the absence of the target, marks a commit here. With a copy present:
// a checkpoint means the switch is run again; no checkpoint but a target means the copy is
// deleted; neither means an error. No lock is taken and nothing is retried.
CYjError SingleInstancer_FS::RecoverCompactableFileByInterfaceCloud(CFSInterface* fs, char const* path,
                                                                    EvDebug* debug) {
    static char const fn[] = "RecoverCompactableFileByInterfaceCloud";
    Logger log(debug);
    if (!fs) {
        log->DebugLvl(fn, 1, 0, "Invalid FS interface.");
        return FXErrorUtil::ErrorMM(FXCODELOCATION, kErrNoCloudInterface, "Invalid FS interface.");
    }
    // Unlike the other recovery methods, which turn a null path into an empty string, this one
    // refuses it.
    if (!path) {
        log->DebugLvl(fn, 1, 0, "Invalid szPath");
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kInvalidInput, "Invalid szPath");
    }
    std::string const target = path;
    std::string const compact2 = target + kCompact2Suffix;
    std::string const checkpoint = target + kCheckpointSuffix;
    bool present = false;
    CYjError e = fs->PathExists(compact2.c_str(), &present);
    if (e.IsError()) {
        log->DebugLvl(fn, 1, 0, "Unable to find if compact file is present [%s]. Error [%s].", compact2.c_str(), Text(e));
        return e.Push(FXCODELOCATION);
    }
    if (!present) return CYjError::Success();
    log->DebugLvl(fn, 1, 0, "Compact2 file found during recovery. [%s].", compact2.c_str());
    e = fs->PathExists(checkpoint.c_str(), &present);
    if (e.IsError()) {
        log->DebugLvl(fn, 1, 0, "Unable to find if compact file is present [%s]. Error [%s].", checkpoint.c_str(),
                      Text(e));
        return e.Push(FXCODELOCATION);
    }
    if (present) {
        // Committed: the whole switch is run again.
        log->DebugLvl(fn, 1, 0, "Checkpoint file found during recovery. [%s]. Renaming .compact to [%s].",
                      checkpoint.c_str(), target.c_str());
        // Rerunning from the start works because SwitchCompactableFileCloud accepts objects that
        // an earlier run already deleted.
        e = SwitchCompactableFileCloud(fs->GetInitParams(), path, log.get());
        if (e.IsError()) {
            log->DebugLvl(fn, 1, 0, "ERROR: Cannot rename file [%s] to [%s]. Err [%s].", compact2.c_str(),
                          target.c_str(), Text(e));
            return e.Push(FXCODELOCATION);
        }
        log->DebugLvl(fn, 1, 0, "Successfully recovered file [%s].", target.c_str());
        return e;
    }
    log->DebugLvl(fn, 1, 0, "Checkpoint file not found during recovery. [%s].", checkpoint.c_str());
    e = fs->PathExists(target.c_str(), &present);
    if (e.IsError()) {
        log->DebugLvl(fn, 1, 0, "Failed to find if orig file is present [%s]. Err [%s].", target.c_str(), Text(e));
        return e.Push(FXCODELOCATION);
    }
    // The copy is deliberately left in place: with no target, deleting it could remove the last
    // remaining data, and without a checkpoint nothing shows that it is complete.
    if (!present) {
        log->DebugLvl(fn, 1, 0, "Strange: Both check and original files aren't present. [%s] [%s].", target.c_str(),
                      checkpoint.c_str());
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kBadParameter,
                                    "Neither checkpoint nor original of [%s] is present", target.c_str());
    }
    // Not committed while the target still exists: rolled back.
    e = fs->DeleteFile(compact2.c_str(), kDeleteModeRecovery);
    if (e.IsError()) {
        log->DebugLvl(fn, 1, 0, "ERROR: Cannot delete file [%s]. Err [%s].", compact2.c_str(), Text(e));
        return e.Push(FXCODELOCATION);
    }
    log->DebugLvl(fn, 1, 0, "Deleted partial compact file as checkpoint file is not present. [%s].", compact2.c_str());
    return e;
}

// Creates the checkpoint, deletes the target, renames the copy, then deletes the checkpoint and
// whatever is left under the copy's name. Recovery calls it again after an interrupted run, so
// every step has to tolerate having been done before.
CYjError SingleInstancer_FS::SwitchCompactableFileCloud(CFSInitParams const& params, char const* path,
                                                        EvDebug* debug) {
    static char const fn[] = "SwitchCompactableFileCloud";
    Logger log(debug);
    if (params.iType != kFSTypeCloud) {
        log->DebugLvl(fn, 1, 0, "Error: Incompatible fstype [%d].", static_cast<int>(params.iType));
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kMalformedMountPath, "Incompatible fstype [%d]",
                                    static_cast<int>(params.iType));
    }
    if (!path) {
        log->DebugLvl(fn, 1, 0, "Error: szPath is null.");
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kMalformedMountPath, "szPath is null.");
    }
    std::unique_ptr<ZQBaseRemoteFile> remote(GetZQRemoteFile(params));
    if (!remote) {
        log->DebugLvl(fn, 1, 0, "Error: Cannot create cloud interface.");
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "Cannot create cloud interface.");
    }
    std::string const target = path;
    std::string const compact2 = target + kCompact2Suffix;
    std::string const checkpoint = target + kCheckpointSuffix;
    // Reads GetLastError, so call it directly after the failing operation, before any other call
    // on remote. The format needs two string placeholders without b and three with it, the last
    // one being the error text.
    auto failed = [&](char const* format, std::string const& a, std::string const* b = nullptr) {
        CYjError e = remote->GetLastError();
        if (b)
            log->DebugLvl(fn, 1, 0, format, a.c_str(), b->c_str(), Text(e));
        else
            log->DebugLvl(fn, 1, 0, format, a.c_str(), Text(e));
        return e.Push(FXCODELOCATION);
    };
    // The checkpoint commits the switch: from here on recovery completes it.
    if (remote->Open(checkpoint.c_str(), kCheckpointOpenFlags, 0) != 0)
        return failed("Error: Cannot create [%s]. Error [%s].", checkpoint);
    // Checked before the target is touched, since creating an object can still fail on close;
    // without a checkpoint, a stop after the delete would look like a switch that was never
    // committed.
    if (remote->Close() != 0) return failed("Error: Cannot close handle on [%s]. Error [%s].", checkpoint);
    // Recovery redoes the whole switch after a stop at any step, so an object a previous
    // run already deleted (or a rename already moved) counts as deleted.
    auto gone = [&](std::string const& object) {
        return remote->Delete(object.c_str()) == 0 || IsNotFound(remote->GetLastError());
    };
    if (!gone(target)) return failed("Error: Cannot delete [%s]. Error [%s].", target);
    if (remote->Rename(compact2.c_str(), target.c_str(), ZQBaseRemoteFile::kRenameReplace) != 0)
        return failed("Error: Cannot rename [%s] to [%s]. Error [%s].", compact2, &target);
    // Must follow the rename. If the checkpoint went first and the run stopped there, recovery
    // would find a copy with neither checkpoint nor target and could only report an error.
    if (!gone(checkpoint)) return failed("Error: Cannot delete [%s]. Error [%s].", checkpoint);
    // Usually the rename has already moved this name away, which gone() accepts. If the run stops
    // just before this line and the copy still exists, recovery finds it beside the new target
    // without a checkpoint and deletes it, which is the right outcome.
    if (!gone(compact2)) return failed("Error: Cannot delete [%s]. Error [%s].", compact2);
    return CYjError::Success();
}

// Returns an object the caller owns, or null. Null covers every failure alike: no interface, no
// password, a path that cannot be split or an empty root. The file-system interface is created
// only to obtain the password.
ZQBaseRemoteFile* SingleInstancer_FS::GetZQRemoteFile(CFSInitParams const& params) {
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    if (!fs) return nullptr;
    std::string password;
    if (fs->GetDPassword(password).IsError()) return nullptr;
    std::string root;
    std::string rest;
    ZQBaseRemoteFile* remote = nullptr;
    if (!ZQBaseRemoteFile::GetRootFolderForRemoteHost(params.Host.sPath, root, rest).IsError() && !root.empty())
        remote = ZQBaseRemoteFile::GetRemoteFileInstance(params.iSubType, params.User.sUserName, password, root,
                                                         params.ullJobId, -1);
    // Reached whether or not an instance was created, so the local password copy is wiped in both
    // cases.
    ZqWipe(password);
    return remote;
}

// Applies the test to the fixed cluster mount prefix; IsSfileHardLinkBelow does the same for a
// prefix given by the caller.
bool SingleInstancer_FS::IsSfileHardLink(std::string& path, CYjError* statError) {
    return IsSfileHardLinkBelow(path, gm_storage::kClusterMountPrefix, statError);
}

// True means the link count was read and is 2 or more. False is weaker: it also covers a disabled
// check, a path outside the prefix and a failed stat, so callers who care must look at statError
// too.
bool SingleInstancer_FS::IsSfileHardLinkBelow(std::string const& path, char const* scaleOutPrefix,
                                              CYjError* statError) {
    static char const fn[] = "IsSfileHardLink";
    if (statError) *statError = CYjError::Success();
    if (SfileValidityCheck() == 0 || !scaleOutPrefix) return false;
    if (!ZqIStartsWith(path, scaleOutPrefix)) return false;
    struct stat st {};
    CYjError const stated = CYjFile::LStat(path.c_str(), &st);
    // One name gives a count of 1 and is accepted; a second name for the same data makes it 2 and
    // the file is reported as a hard link.
    if (!stated.IsError()) return st.st_nlink >= 2;
    bool const errNo = FXErrorUtil::IsErrNo(stated);
    // An error that is not an errno becomes 0 here. As 0 differs from ENOENT, it still reaches
    // statError below, passed on unchanged.
    int const err = errNo ? static_cast<int>(FXErrorUtil::Number(stated)) : 0;
    EvDebug log("SingleInstancer_FS");
    log.DebugLvl(fn, 1, 0, "%s: Failed to get stats for file [%s]. Err [%d], Ret [%d]", fn, path.c_str(), err, -1);
    // A missing file is logged but not reported as an error, because recovery must be able to go
    // on when the target is the name that is missing.
    if (err != ENOENT && statError)
        *statError = errNo ? FXErrorUtil::ErrorErrNo(FXCODELOCATION, err, "Cannot get stats for file [%s]", path.c_str())
                           : stated;
    return false;
}

// The registry value is read and logged once per process, but the result is 0 whatever it says.
int SingleInstancer_FS::GetPermissionsResetFlag(EvDebug* debug) {
    static int const read = [debug] {
        unsigned long v = 0;
        int const value = CargohostValue("SIFSResetSfilePermissions", v) ? static_cast<int>(v) : 0;
        Logger log(debug);
        log->DebugLvl("GetPermResetFlag", 1, 0,
                      "%s: SI FS reset Sfile permissions set to [%d]. Its NOT HONORED now. Pls contact support.",
                      "GetPermResetFlag", value);
        return value;
    }();
    (void)read;
    return 0;
}

// Keeps the signature for its callers; apart from that one-time log line, it only reports that no
// reset was done.
CYjError SingleInstancer_FS::AttemptPermissionsReset(CFSInterface* /*fs*/, char const* /*path*/, EvDebug* debug,
                                                     bool /*flag*/, bool& resetDone) {
    resetDone = false;
    GetPermissionsResetFlag(debug);
    return CYjError::Success();
}

// Touches no file and always returns 0, so the result says nothing about the actual permissions.
// The folder variant below behaves the same.
int SingleInstancer_FS::SetFilePermissionsForEveryone(char const* /*path*/, bool /*flag*/, EvDebug* /*debug*/) {
    return 0;
}

int SingleInstancer_FS::SetFolderPermissionsForEveryone(char const* /*path*/, EvDebug* /*debug*/) { return 0; }
