// WORM retention of chunk files and the size of a disk volume. The retention end of a
// read-only chunk file is kept in its access time; filers that enforce retention read it
// as a 32-bit time, hence the fold below 2^31 and the cap unless SmartLock keeps 64 bits.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "MediaFileSystem/cargohostFS.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqTime.h"

namespace {

// Makes chunk files read-only with their retention end stored as access time, and adds up the size
// of a disk volume. markMagneticPathReadOnly takes a file or the files directly in a folder and
// hands each to markFileReadOnly, which gets its time from RetentionTime. The size comes from a
// directory walk whose callback adds to m_nVolumeSize on the same object. Failures are logged,
// turned into the last media error and returned as -1.
constexpr int64_t kTwoTo31 = int64_t{1} << 31;

}  // namespace

// With a change time of 1,700,000,000 and 10,000 days the sum is 2,564,000,000, beyond a signed
// 32-bit time, and is stored as 416,516,352. With smartLock the sum is returned as it is. The
// capped pointer may be null, and is set to false on every path that does not cap.
int64_t media_fsTapeCat::RetentionTime(int64_t changeTime, int64_t days, bool smartLock, bool* capped) {
    if (capped) *capped = false;
    int64_t t = changeTime + days * ZqTime::kSecondsPerDay;
    if (smartLock) return t;
    if (t > kRetentionLimit32) {
        t -= kTwoTo31;
        if (t > kRetentionFoldedMax) {
            if (capped) *capped = true;
            t = kRetentionFoldedMax;
        }
    }
    return t;
}

int media_fsTapeCat::markFileReadOnly(char const* path) {
    struct stat st{};
    CYjError error = CYjFile::Stat(path, &st);
    if (error.IsError()) {
        Log(1, "Cannot stat file [%s], error=%s", path, error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    // A missing owner write bit means the file was handled before. Going on would be wrong: both
    // calls below renew the change time, so each further run would start from a later date and
    // extend the retention.
    if ((st.st_mode & S_IWUSR) == 0) return 0;

    bool capped = false;
    int64_t const t = RetentionTime(static_cast<int64_t>(st.st_ctime), m_nRetentionDays, m_bSmartLockRetention, &capped);
    if (capped) {
        Log(1,
            "The retention time of the file [%s] to be set is [%d] days. This value is more than the supported "
            "limit.Setting it to the Max possible.",
            path, m_nRetentionDays);
    }
    // The time has to be in place before the file becomes read-only, because a filer that enforces
    // retention commits the file at that change. If the mode change then fails, the file is still
    // writable and a later call repeats both steps.
    error = CYjFile::SetTimes(path, t, -1);
    if (error.IsError()) {
        Log(1, "Cannot set the access time of [%s], error=%s", path, error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    // Removes the write permission for everyone, including the owner bit tested above.
    error = CYjFile::Chmod(path, 0444);
    if (error.IsError()) {
        Log(1, "Cannot change to read only mode for [%s], error=%s", path, error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    return 0;
}

int media_fsTapeCat::markMagneticPathReadOnly(char const* path) {
    // With the option off this is a success, not an error, and the path is not even looked at.
    if (!m_bChunksReadOnly) return 0;
    std::string target = path ? path : "";
    CYjFile::EnableLongNamespace(target);

    bool isFolder = false;
    CYjError error = CYjPath::IsDirectory(target.c_str(), &isFolder);
    if (error.IsError()) {
        Log(1, "Failed to check whether path [%s] is a directory or not, error=%s", target.c_str(),
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    if (!isFolder) {
        if (markFileReadOnly(target.c_str()) != 0) {
            Log(1, "Cannot mark the file [%s] as read only.", target.c_str());
            return -1;
        }
        return 0;
    }

    CYjDirectory listing;
    error = listing.Open(target.c_str(), "*");
    if (error.IsError()) {
        Log(1, "Cannot open the directory [%s] for iterating, error=%s", target.c_str(), error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    for (;;) {
        CYjDirEntry entry;
        bool end = false;
        error = listing.Next(&entry, &end);
        if (error.IsError()) {
            Log(1, "Cannot get the directory entry for path [%s], error=%s", target.c_str(), error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            return -1;
        }
        if (end) break;
        // Only the chunk's own files: never the folder, its parent, sub-folders or links.
        if (!entry.isRegularFile) continue;
        std::string const file = CYjPath::Append(target, entry.name);
        // The first failure ends the loop, leaving earlier files read-only. A repeated call is
        // harmless for those, as markFileReadOnly returns at once for them.
        if (markFileReadOnly(file.c_str()) != 0) {
            Log(1, "Cannot mark the file [%s] as read only.", file.c_str());
            return -1;
        }
    }
    listing.Close();
    return 0;
}

int media_fsTapeCat::PopulateMagneticVolumeSize() {
    // The walk adds to this member file by file, so it must start from zero or a second call would
    // count everything twice.
    m_nVolumeSize = 0;
    CYjError error;
    try {
        // The user's identity applies only inside the try block, so the error handling below runs
        // under the original one again.
        CImpersonator impersonation(m_LoggedOnUser.GetToken());
        error = CYjDirectory::Walk(m_szPath, -1, this, DirectoryWalkerStatic);
    } catch (ZqException const& e) {
        // An exception that carries no positive errno is reported as EPERM, so that it still
        // counts as an error below.
        error = FXErrorUtil::ErrorErrNo(FXCODELOCATION, e.getErrno() > 0 ? e.getErrno() : EPERM, "%s",
                                        e.getMessage());
    }
    if (error.IsError()) {
        Log(1, "%s: CYjDirectory::Walk failed, path=[%s], error=%s", "media_fs::PopulateMagneticVolumeSize", m_szPath,
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        // Replaces a partial sum, which could be mistaken for the real size.
        m_nVolumeSize = -1;
        return -1;
    }
    return 0;
}

// Walk takes a plain function and a context pointer; the pointer must be the media_fsTapeCat that
// PopulateMagneticVolumeSize passed in.
CYjError media_fsTapeCat::DirectoryWalkerStatic(char const* folder, char const* name, bool isFolder, void* fs) {
    return static_cast<media_fsTapeCat*>(fs)->DirectoryWalker(folder, name, isFolder);
}

CYjError media_fsTapeCat::DirectoryWalker(char const* folder, char const* name, bool isFolder) {
    if (isFolder) return CYjError::Success();
    std::string const file = CYjPath::Append(folder, name);
    struct stat st{};
    // A file that cannot be examined, for example because it vanished during the walk, hands its
    // error back to Walk instead of being left out of the sum.
    CYjError error = CYjFile::Stat(file.c_str(), &st);
    if (error.IsError()) {
        Log(1, "%s: CYjFile::Stat failed, File=[%s], error=%s", "media_fs::DirectoryWalker()", file.c_str(),
            error.AsString().c_str());
        return error;
    }
    // st_size is the length of the file, not the space it occupies, so a sparse file counts in
    // full.
    m_nVolumeSize += static_cast<long long>(st.st_size);
    return CYjError::Success();
}
