#pragma once
// The compaction lock of a chunk: an exclusive lock on the whole of a file in the chunk
// folder that the outside compactor takes as well. Held while the leftovers of an
// interrupted compaction are dealt with.
#include <string>

#include "MediaFileSystem/SingleInstancerNames.h"
#include "platform/base/YjError.h"
#include "platform/fs/FSInitParams.h"

class CFileInterface;
class EvDebug;

struct SCmpctChnkLockCtx {
    SCmpctChnkLockCtx(CFSInitParams params, std::string const& chunkFolder, EvDebug* debug);
    ~SCmpctChnkLockCtx();
    SCmpctChnkLockCtx(SCmpctChnkLockCtx const&) = delete;
    SCmpctChnkLockCtx& operator=(SCmpctChnkLockCtx const&) = delete;

    static char const* GetLockFileName() { return ".compactlock"; }
    static std::string GetSfileIdxFileName() { return sifs::GetSFileIndexName(); }
    // The chunk's SFile-container index with the flag set, else ".compactlock".
    std::string GetLockFilePath(bool sfileIndex) const;
    CFSInitParams const& GetFSInitParams() const { return m_Params; }
    std::string const& GetPath() const { return m_sPath; }
    bool IsLocked() const { return m_pLockFile != nullptr; }
    // Takes over an open, locked file.
    void Lock(CFileInterface* lockFile);
    // 0, or the media-manager number of a failed close (the lock is gone all the same).
    int Unlock();

private:
    std::string m_sPath;
    CFileInterface* m_pLockFile = nullptr;
    EvDebug* m_pDebug;
    CFSInitParams m_Params;
};

namespace sifs {

// Attempts a lock on the context's chunk up to 400 times, 5 ms apart; errno 13 when another
// holder keeps it. The lock is an open-file-description lock: it excludes other processes
// and other contexts and index objects of this process alike, and closing another
// descriptor of the file leaves it in place. SingleInstancer_FS::LockChunkForCompaction
// forwards here.
CYjError LockChunkForCompaction(SCmpctChnkLockCtx* ctx, EvDebug* debug, bool sfileIndex);

// Attempts LockChunkForCompaction makes before it gives up, and its pause between them.
inline constexpr int kCompactionLockAttempts = 400;
inline constexpr unsigned kCompactionLockRetryMs = 5;

}  // namespace sifs
