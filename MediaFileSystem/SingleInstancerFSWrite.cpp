// The aligned write cache: two guarded caches, one per file, written out in whole write
// blocks so that the files grow in block-aligned steps.
#include <cstring>
#include <new>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerFSImpersonation.h"
#include "common/BufferedFileReader.h"
#include "platform/base/ZqTime.h"
#include "platform/fs/FileInterface.h"
#include "platform/fs/ScaleOutStorage.h"
#include "common/DmErrorCodes.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMediaManager.h"

namespace {

// Seconds that must pass between two logs of the write statistics in LogWriteSpeed.
constexpr int64_t kStatsIntervalSeconds = 600;

// The guard is copied as bytes, so the address needs no 8-byte alignment and no integer pointer is
// laid over a byte buffer. LoadGuard reads it back the same way.
void StoreGuard(unsigned char* at) {
    uint64_t const guard = SingleInstancer_FS::kCacheGuard;
    std::memcpy(at, &guard, sizeof guard);
}

uint64_t LoadGuard(unsigned char const* at) {
    uint64_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sizing

int SingleInstancer_FS::SetBufferedWriteCache(unsigned int cacheSizeKB) {
    // The first successful call fixes the size. A later call returns 0 and leaves the buffers
    // alone, whatever size it asks for.
    if (m_uCacheSize != 0) return 0;
    if (m_nVolBlockSize == 0 || cacheSizeKB == 0) return -1;
    // The block size is raised before blockKB is derived from it, because the cache size below and
    // the block loop in WriteCachePieces both build on it.
    if (static_cast<uint32_t>(m_uWriteBlockSize) < kMinWriteBlockSize) m_uWriteBlockSize = kMinWriteBlockSize;
    uint32_t const blockKB = static_cast<uint32_t>(m_uWriteBlockSize) / 1024;
    // A cache no larger than one block would have no room for a tail beside a whole block, so it
    // gets 64 KB more than the block. With a 256 KB block, a request for 128 KB becomes 320 KB.
    if (cacheSizeKB <= blockKB) {
        cacheSizeKB = blockKB + 64;
    } else if (cacheSizeKB > kMaxCacheSizeKB) {
        cacheSizeKB = kMaxCacheSizeKB;
    }
    uint32_t const size = cacheSizeKB * 1024;
    Log(1, "Setting SIFS cache size to [%u] KB, VolBlkSize is [%u] KB, WriteBlkSize is [%u] KB, AllowIncrChunk [%d]",
        cacheSizeKB, static_cast<unsigned>(m_nVolBlockSize / 1024), blockKB, m_bDoIncrChunk ? 1 : 0);
    // The 16 extra bytes hold one 8-byte guard before and one after the usable area. For a 1024 KB
    // cache the allocation is 1048592 bytes, the usable area starts at byte 8 and the second guard
    // at byte 1048584.
    auto* meta = new (std::nothrow) unsigned char[size + 16];
    auto* data = meta ? new (std::nothrow) unsigned char[size + 16] : nullptr;
    m_ullMetaDataFileOffset = 0;
    // The data buffer is only tried once the metadata buffer exists, so on failure only the latter
    // can need freeing, and deleting null is harmless. m_uCacheSize is still 0 here, so a later
    // call may try again.
    if (!meta || !data) {
        Log(1, "Cache Buffer Allocation failed.");
        delete[] meta;
        m_pMetaDataCache = m_pMetaDataCachePos = m_pDataCache = m_pDataCachePos = nullptr;
        return -1;
    }
    for (auto* block : {meta, data}) {
        StoreGuard(block);
        StoreGuard(block + 8 + size);
    }
    m_uCacheSize = size;
    // The members point past the first guard, at the usable area. FreeCaches and CacheGuardsHold
    // step back 8 bytes from them and must change together with this layout.
    m_pMetaDataCache = m_pMetaDataCachePos = meta + 8;
    m_pDataCache = m_pDataCachePos = data + 8;
    m_uMetaDataCacheFree = m_uDataCacheFree = size;
    return 0;
}

// Steps back over the leading guard, since delete[] needs the address that new returned. Bytes
// still cached are dropped, and the null positions make WriteToCache return -1 afterwards.
void SingleInstancer_FS::FreeCaches() {
    if (m_pMetaDataCache) delete[] (m_pMetaDataCache - 8);
    if (m_pDataCache) delete[] (m_pDataCache - 8);
    m_pMetaDataCache = m_pMetaDataCachePos = m_pDataCache = m_pDataCachePos = nullptr;
}

// Discards what is cached without writing it; a caller that needs those bytes in the file must
// call WriteCacheBuffersToFile first. Every mode other than kModeData empties the metadata cache.
void SingleInstancer_FS::EmptyCache(int mode) {
    if (mode == kModeData) {
        m_uDataCacheFree = m_uCacheSize;
        m_pDataCachePos = m_pDataCache;
    } else {
        m_uMetaDataCacheFree = m_uCacheSize;
        m_pMetaDataCachePos = m_pMetaDataCache;
    }
}

// ---------------------------------------------------------------------------------------
// Entry points

long SingleInstancer_FS::WriteToMedia(char const* buffer, long length, int* full) {
    return WriteToMetaData(buffer, length, full);
}

// Refuses bytes while no valid data file is open. WriteCacheBuffersToFile skips a cache that has
// no file, so bytes taken in now would have nowhere to go.
int SingleInstancer_FS::WriteToDataFile(char const* buffer, long length, int* full) {
    if (m_pFdDataFile && m_pFdDataFile->IsValid()) return WriteToFile(kModeData, buffer, length, full);
    m_sErrorString = "WriteToDataFile Failed as data file is not open yet.";
    Log(1, "%s", m_sErrorString.c_str());
    return -1;
}

int SingleInstancer_FS::WriteToMetaData(char const* buffer, long length, int* full) {
    if (m_pFdMetaDataFile && m_pFdMetaDataFile->IsValid()) return WriteToFile(kModeMetaData, buffer, length, full);
    m_sErrorString = "WriteToMetaData Failed as Meta Data file is not open yet";
    Log(1, "WriteToMetaData Failed as Meta Data file is not open yet.");
    return -1;
}

// Returns the number of bytes accepted, 0 for an empty write and -1 on failure. Accepted means
// copied into the cache; the bytes may reach the file only in a later call, and so may the error
// of writing them. The full flag can be set on a successful write: the bytes were taken, but the
// chunk should end.
int SingleInstancer_FS::WriteToFile(int mode, char const* buffer, long length, int* full) {
    int scratch = 0;
    // Callers may pass null for full; the flag then goes to a local, so the code below can set it
    // without testing.
    int& fullFlag = full ? *full : scratch;
    m_ullBytesToWrite += static_cast<unsigned long long>(length);
    m_nCurrentTransferCount = 0;
    fullFlag = 0;
    if (length == 0) return 0;
    // Once a write-out has failed, the file lacks bytes that its cache still holds. Taking more
    // would only add to data that can no longer be written.
    if ((mode == kModeData && m_bDataFileFailed) || (mode == kModeMetaData && m_bMetaDataFileFailed)) {
        Log(1, "%s: [ERROR] The %s file failed an earlier write; refusing the write.", "SiFS::WrtToFile",
            mode == kModeData ? "sfile" : "metadata");
        return -1;
    }
    int const r = WriteToCache(mode, buffer, length);
    if (r != 0) {
        Log(1, "%s: [ERROR] WriteToCache failed. Ret=[%d]", "SiFS::WrtToFile", r);
        return -1;
    }
    uint32_t const accepted = static_cast<uint32_t>(length);
    m_nPhysicalBytes += accepted;
    // Set after WriteToCache, because a write-out during that call resets this count to 0.
    m_nCurrentTransferCount = accepted;
    m_ullBytesSinceSpaceCheck += accepted;

    // Free space is queried once per m_ullSpaceCheckInterval accepted bytes rather than on each
    // write. Both modes feed the same counter.
    if (m_ullBytesSinceSpaceCheck >= m_ullSpaceCheckInterval && !CMarloxFS::IsMarloxPath(m_szPath)) {
        unsigned long long freeBytes = 0;
        int const q = getFreeSpaceFromMedia(&freeBytes);
        // The remaining space is the free space less the chunk's physical bytes, and the disk's
        // free space already lacks what the chunk wrote out: kept as free space from before the
        // chunk, so a chunk does not count twice (what its caches still hold counts as free).
        unsigned long long const chunkBytes = static_cast<unsigned long long>(m_nPhysicalBytes);
        // With 10 GB free and 2 GB accepted for the chunk, 12 GB is recorded, and taking off the
        // chunk's 2 GB gives 10 GB again. A failed query records 0.
        m_nFreeKB = q >= 0 ? static_cast<long long>((freeBytes + chunkBytes) / 1024) : 0;
        unsigned long long const lowWater = m_ullMinFreeSpaceMB * kMB;
        // A failed query does not mark the disk full; only a measured value at or below the
        // low-water mark does.
        if (q >= 0 && freeBytes <= lowWater) {
            m_bDiskFull = true;
            fullFlag = 1;
            m_nFreeKB = 0;
            Log(1, "The free diskspace on the mount path [%s] is %lld less than low water mark of %lld ", m_szPath,
                static_cast<long long>(freeBytes), static_cast<long long>(lowWater));
            if (m_pVolInfo) {
                m_pVolInfo->setFreeBytesMB(static_cast<int64_t>(freeBytes / kMB));
                Log(1, "Marking the volume full. Path [%s] ", m_szPath);
                m_pVolInfo->markFull(static_cast<int>(MMErr::kFullVolumeFull), JobId());
            }
        }
        m_ullBytesSinceSpaceCheck = 0;
    }
    // Tested outside the interval check, because m_bDiskFull persists and can also come from
    // diskMarkFull or a failed write-out. Each later accepted write therefore reports full again,
    // not just the one that found out.
    if (m_bDiskFull) {
        fullFlag = 1;
        m_bCloseChunk = true;
        m_bSpanning = true;
    }
    return static_cast<int>(m_nCurrentTransferCount);
}

// ---------------------------------------------------------------------------------------
// Cache

int SingleInstancer_FS::WriteToCache(int mode, char const* buffer, long length) {
    // These point at the members of the chosen cache, so the loop below serves both files and sees
    // the changes a write-out makes to position and free count.
    unsigned char** pos = nullptr;
    uint32_t* free = nullptr;
    unsigned long long* logical = nullptr;
    if (mode == kModeData) {
        pos = &m_pDataCachePos;
        free = &m_uDataCacheFree;
        logical = &m_ullDataFileOffset;
    } else if (mode == kModeMetaData) {
        pos = &m_pMetaDataCachePos;
        free = &m_uMetaDataCacheFree;
        logical = &m_ullMetaDataFileOffset;
    } else {
        Log(1, "%s: [ERROR] Invalid write mode [%u]", "SingleInstancer_FS::WriteToCache", static_cast<unsigned>(mode));
        return -1;
    }
    if (!*pos) return -1;
    uint32_t remaining = static_cast<uint32_t>(length);
    uint32_t done = 0;
    for (;;) {
        // An exact fit leaves the cache full without writing it out; the next write does that. The
        // logical offset counts bytes as they enter the cache, so it runs ahead of the file by
        // what is cached.
        if (remaining <= *free) {
            std::memcpy(*pos, buffer + done, remaining);
            *pos += remaining;
            *free -= remaining;
            *logical += remaining;
            return 0;
        }
        // Fills the cache to the brim before writing out, so that as many whole blocks as possible
        // go at once. With 24 KB free, a 100 KB write copies 24 KB, writes out, and then goes on
        // with the other 76 KB. Free is already 0 if an earlier write fitted exactly.
        if (*free != 0) {
            std::memcpy(*pos, buffer + done, *free);
            *pos += *free;
            *logical += *free;
            remaining -= *free;
            done += *free;
            *free = 0;
        }
        // Without writeAll the tail short of a block stays in the cache, so the file's end remains
        // on a block boundary.
        if (WriteCacheBuffersToFile(mode, false) != 0) return -1;
        // A write-out always frees at least one block; one that freed nothing had no file.
        if (*free == 0) return -1;
    }
}

// The mask may name both caches. A failure of the data file does not keep the metadata from being
// tried, but the result is then -1. An empty cache, or one whose file is not open, is skipped and
// counts as success.
int SingleInstancer_FS::WriteCacheBuffersToFile(int cacheMask, bool writeAll) {
    int result = 0;
    if ((cacheMask & kModeData) && m_uDataCacheFree != m_uCacheSize && m_pFdDataFile && m_pFdDataFile->IsValid()) {
        if (WriteToFileInternal(kModeData, m_pDataCache, m_uCacheSize - m_uDataCacheFree, writeAll) != 0) result = -1;
    }
    if ((cacheMask & kModeMetaData) && m_uMetaDataCacheFree != m_uCacheSize && m_pFdMetaDataFile &&
        m_pFdMetaDataFile->IsValid()) {
        if (WriteToFileInternal(kModeMetaData, m_pMetaDataCache, m_uCacheSize - m_uMetaDataCacheFree, writeAll) != 0) {
            result = -1;
        }
    }
    return result;
}

// Reserves no space in advance and reports success.
int SingleInstancer_FS::GrowFileIfNecessary(int, unsigned long long, long) { return 0; }

// One write-out of a cache to its file.
struct SingleInstancer_FS::CacheWriteOut {
    CFileInterface* file;
    unsigned char* next;  // first byte not yet in the file
    // Bytes from next onwards that are still to be written; next and remaining move together.
    uint32_t remaining;
    // The size at the start, which decides whether block-wise writing applies and is reported if
    // the write fails.
    uint32_t total;
    uint32_t written = 0;  // bytes of this write-out that reached the file
    CYjError error{};
};

// Writes the cache out, then sets free count and position to match what is left in it. A failed
// write latches the file's failed flag, which stops all further writing to it; a changed guard
// word returns -1 without latching.
int SingleInstancer_FS::WriteToFileInternal(int mode, unsigned char* cache, long length, bool writeAll) {
    bool const data = mode == kModeData;
    CFileInterface* file = data ? m_pFdDataFile : m_pFdMetaDataFile;
    uint32_t& free = data ? m_uDataCacheFree : m_uMetaDataCacheFree;
    unsigned char*& position = data ? m_pDataCachePos : m_pMetaDataCachePos;
    bool& failed = data ? m_bDataFileFailed : m_bMetaDataFileFailed;
    unsigned long long const logical = data ? m_ullDataFileOffset : m_ullMetaDataFileOffset;
    // The logical offset includes the cached bytes, so taking them off gives the file offset where
    // the cache begins. At a logical offset of 1000 KB with 200 KB cached, this is 800 KB.
    unsigned long long const offset = logical - (m_uCacheSize - free);
    m_nCurrentTransferCount = 0;
    if (length == 0) return 0;
    if (failed) {
        Log(1, "%s: The %s file failed an earlier write-out; nothing more is written to it.", "SiFS::WrtToFileInt",
            data ? "sfile" : "metadata");
        return -1;
    }
    if (m_bPerfLogEnabled) {
        m_swWrite.Reset();
        m_swWrite.Start();
    }
    if (GrowFileIfNecessary(mode, offset, length) != 0) {
        Log(1, "GrowFile failed for [%u]", static_cast<unsigned>(mode));
        return -1;
    }

    CacheWriteOut out{file, cache, static_cast<uint32_t>(length), static_cast<uint32_t>(length)};
    bool ok = WriteCachePieces(out, cache, offset, writeAll);
    if (ok) {
        // WriteCachePieces has moved any tail to the start of the cache, so the remaining count
        // gives both the free space and the next position.
        free = m_uCacheSize - out.remaining;
        position = cache + out.remaining;
        // Checked only after the cache's state is updated: the bytes are in the file by now, and a
        // corrupt guard must not lead to their being written twice.
        ok = CacheGuardsHold(data, cache, out.error);
    } else {
        // What reached the file is never written again: every later block and link would
        // shift. The cache keeps only what the file lacks, and the file takes nothing more.
        std::memmove(cache, out.next, out.remaining);
        free = m_uCacheSize - out.remaining;
        position = cache + out.remaining;
        failed = true;
    }

    // Failed write-outs are measured too, with the bytes that did reach the file.
    if (m_bPerfLogEnabled) LogWriteSpeed(out.written);
    if (ok) return 0;
    // failed was just set if the write broke off and is still false if only the guards did not
    // hold; FailWriteOut tells the two cases apart by it.
    return FailWriteOut(data, failed, out);
}

// One piece, written whole; a short count is a full disk.
bool SingleInstancer_FS::WriteCachePiece(CacheWriteOut& out, uint32_t n, char const* shortFormat) {
    uint32_t count = 0;
    out.error = out.file->Write(out.next, n, &count);
    // Counted even when the write reports an error, since part of the piece may have reached the
    // file.
    out.written += count;
    // A short count without an error is turned into kDiskFull, which leads FailWriteOut into its
    // disk-full branch.
    if (!out.error.IsError() && count != n) {
        Log(1, shortFormat, static_cast<int>(n), count);
        out.error = FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kDiskFull, "Could not write [%u] bytes to media", n);
    }
    // Advances by what was really written. If 20 KB of a 64 KB piece went out, next moves 20 KB,
    // and the caller keeps exactly the bytes the file lacks.
    if (out.error.IsError()) {
        out.next += count;
        out.remaining -= count;
        return false;
    }
    out.next += n;
    out.remaining -= n;
    return true;
}

// Whole write blocks from the file's block boundary on; the rest too when writeAll or
// when there is less than a block. What stays moves to the start of the cache.
bool SingleInstancer_FS::WriteCachePieces(CacheWriteOut& out, unsigned char* cache, unsigned long long offset,
                                          bool writeAll) {
    uint32_t const block = static_cast<uint32_t>(m_uWriteBlockSize);
    bool ok = true;
    // Decided from the total before anything is written. A cache holding less than a block is
    // written whole even without writeAll, which can leave the file's end off a boundary; the next
    // larger write-out corrects that with its first piece.
    bool const whole = writeAll || out.total < block;
    if (out.total >= block) {
        // The first piece only fills up the file's current block. With 64 KB blocks, offset 10 KB
        // and 150 KB cached, it is 54 KB; one 64 KB block follows, the file ends at 128 KB, and 32
        // KB stay. The first piece is shorter than a block, so it fits in the total.
        uint64_t const into = offset % block;
        if (into != 0)
            ok = WriteCachePiece(out, block - static_cast<uint32_t>(into),
                                 "Could not write [%d] bytes to media. Written [%u]");
        while (ok && out.remaining >= block)
            ok = WriteCachePiece(out, block, "Could not write [%u] bytes to media. Written [%u]");
        // Source and target can overlap, hence memmove. After a failed piece nothing is moved
        // here; WriteToFileInternal does that itself.
        if (ok && out.next != cache) {
            std::memmove(cache, out.next, out.remaining);
            out.next = cache;
        }
    }
    // Writes the tail from the start of the cache, where it was just moved, or the whole content
    // if it was less than a block.
    if (ok && whole && out.remaining != 0)
        ok = WriteCachePiece(out, out.remaining, "Could not write [%d] bytes to media. Written [%u]");
    return ok;
}

// Compares the words on either side of the usable area with the value stored at allocation. A
// change means that something wrote past an end of the buffer, so its content can no longer be
// relied on.
bool SingleInstancer_FS::CacheGuardsHold(bool data, unsigned char* cache, CYjError& error) {
    uint64_t const first = LoadGuard(cache - 8);
    uint64_t const second = LoadGuard(cache + m_uCacheSize);
    if (first == kCacheGuard && second == kCacheGuard) return true;
    Log(1,
        data ? "%s: Failing the write. Data buffer found corrupted. Sig [%llX] [%llX]"
             : "%s: Failing the write. Metadata buffer found corrupted. Sig [%llX] [%llX]",
        "SiFS::WrtToFileInt", static_cast<unsigned long long>(first), static_cast<unsigned long long>(second));
    error = FXErrorUtil::ErrorMM(FXCODELOCATION, DmErr::kCacheCorrupt, "Write cache guard word changed");
    return false;
}

// Adds one write-out to the speed figures, and logs and resets the current set once more than
// kStatsIntervalSeconds have passed. The check runs only on a write-out, so an idle period logs
// nothing.
void SingleInstancer_FS::LogWriteSpeed(uint32_t written) {
    m_swWrite.Stop();
    m_SFileWriteSpeed.UpdateTimeDeltaAndBytes(m_swWrite.Time(), written);
    int64_t const now = ZqTime::WallSeconds();
    if (now - static_cast<int64_t>(m_tLastStatsLog) > kStatsIntervalSeconds) {
        LogStats();
        m_SFileWriteSpeed.ResetCurrSet();
        m_tLastStatsLog = static_cast<time_t>(now);
    }
}

// Records and reports the error of a write-out and returns -1 in every case, so the caller can
// return its result directly.
int SingleInstancer_FS::FailWriteOut(bool data, bool failed, CacheWriteOut const& out) {
    if (!failed) {
        // A guard word changed: the bytes went out whole, the cache itself is suspect.
        ConvertAndSetLastMMError(out.error);
        DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to write to media");
        return -1;
    }
    Log(1, "%s: Cannot write to %s file. Input Size [%d], Bytes written [%d], SysErr=%d, Err=%s", "SiFS::WrtToFileInt",
        data ? "sfile" : "metadata", static_cast<int>(out.total), static_cast<int>(out.written), 0,
        out.error.AsString().c_str());
    ConvertAndSetLastMMError(out.error);
    // Tests the converted error, so a disk-full error from the file and a short count take the
    // same path. Here the write itself fails and m_bCloseChunk is cleared, whereas the low-water
    // check in WriteToFile accepts the bytes and sets it.
    if (m_nLastError == MMErr::kDiskFull) {
        m_nFreeKB = 0;
        m_bDiskFull = true;
        if (m_pVolInfo) m_pVolInfo->markFull(static_cast<int>(MMErr::kFullVolumeFull), JobId());
        Log(1, "Disk is full. Failing the write.");
        m_bCloseChunk = false;
        m_nCurrentTransferCount = -1;
        return -1;
    }
    DisplayError(static_cast<unsigned long>(m_nLastError), 1, "Failed to write to media");
    return -1;
}

// Lets an error met elsewhere mark the volume full. Access denied counts like a full disk, other
// errors are ignored, and the DM_USER_APPLN_DR_READER operation type never marks anything.
// WriteToFile reports full on its next accepted write.
void SingleInstancer_FS::diskMarkFull(unsigned int mmError) {
    if (m_nMediaOpType == DM_USER_APPLN_DR_READER) return;
    if (mmError != MMErr::kDiskFull && mmError != MMErr::kAccessDenied) return;
    Log(1, "Marking the volume %d full ", m_nVolId);
    if (m_pVolInfo) m_pVolInfo->markFull(static_cast<int>(MMErr::kFullVolumeFull), JobId());
    m_bDiskFull = true;
}

// ---------------------------------------------------------------------------------------
// Offsets

long long SingleInstancer_FS::GetFileOffset(int mode) {
    // A nonzero logical offset is preferred because it includes bytes still in the cache, which
    // the file's own position does not. Zero falls through to asking the file.
    if (mode == kModeData && m_ullDataFileOffset != 0) return static_cast<long long>(m_ullDataFileOffset);
    if (mode == kModeMetaData && m_ullMetaDataFileOffset != 0) return static_cast<long long>(m_ullMetaDataFileOffset);
    // With no metadata file open for writing, the position comes from the reader, if there is one.
    if (mode == kModeMetaData && !(m_pFdMetaDataFile && m_pFdMetaDataFile->IsValid()) && m_pMetaDataReader) {
        unsigned long long position = 0;
        CYjError error = m_pMetaDataReader->Tell(position);
        if (error.IsError()) {
            Log(1, "%s: Cannot get current offset. DataFile [%d], error [%s]", "SingleInstnacer_FS::GetFileOffset", mode,
                error.AsString().c_str());
            ConvertAndSetLastMMError(error);
            return -1;
        }
        return static_cast<long long>(position);
    }
    CFileInterface* file = mode == kModeData ? m_pFdDataFile : mode == kModeMetaData ? m_pFdMetaDataFile : m_pFdNonSIFile;
    uint64_t position = 0;
    // Seeking 0 bytes from the current position (whence 1) moves nothing and returns where the
    // file stands. A missing file becomes an error, handled like a failed seek.
    CYjError error = file ? file->Seek(0, 1, &position)
                          : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "No file interface");
    if (error.IsError()) {
        Log(1, "%s: Cannot get current offset. DataFile [%d], error=%s", "SingleInstnacer_FS::GetFileOffset", mode,
            error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    return static_cast<long long>(position);
}

int SingleInstancer_FS::SetFileOffset(int mode, unsigned long long offset) {
    CFileInterface* file = mode == kModeData ? m_pFdDataFile : mode == kModeMetaData ? m_pFdMetaDataFile : m_pFdNonSIFile;
    uint64_t position = 0;
    // All ones stands for the end of the file; any other value counts from its start.
    bool const toEnd = offset == ~0ull;
    CYjError error = file ? file->Seek(toEnd ? 0 : static_cast<int64_t>(offset), toEnd ? 2 : 0, &position)
                          : FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kNoInterface, "No file interface");
    if (error.IsError()) {
        Log(1, "%s: Cannot set current offset to [%lld]. DataFile [%d], error=%s", "SingleInstancer_FS::SetFileOffset",
            static_cast<long long>(offset), mode, error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    return 0;
}

long long SingleInstancer_FS::GetMetaDataFileOffset() { return GetFileOffset(kModeMetaData); }
int SingleInstancer_FS::SetMetaDataFileOffset(unsigned long long offset) {
    // Without an open metadata file there is nothing to flush or cut, so the plain seek path
    // handles the call and records the missing interface.
    if (!(m_pFdMetaDataFile && m_pFdMetaDataFile->IsValid())) return SetFileOffset(kModeMetaData, offset);
    return Impersonated("SingleInstancer_FS::SetMetaDataFileOffset", [&] { return ResumeMetaDataFileAt(offset); });
}

// Writing resumes at the offset the caller gives, the last size it committed: what lies
// after it (records of a failed job, a record torn by a crash) is cut off, so that no
// reader of the chunk meets it between committed records. All ones resumes at the end.
int SingleInstancer_FS::ResumeMetaDataFileAt(unsigned long long offset) {
    char const* const tag = "SingleInstancer_FS::SetMetaDataFileOffset";
    // The cache is flushed first, so that the size below covers all bytes written so far. Bytes
    // left in the cache would otherwise land after the cut, at the resume offset. A file with a
    // failed write cannot be resumed.
    if (m_bMetaDataFileFailed || WriteCacheBuffersToFile(kModeMetaData, true) != 0) {
        Log(1, "%s: [Error] Failed to flush Cache. iRet [%d], Line [%d]", tag, -1, __LINE__);
        return -1;
    }
    uint64_t size = 0;
    CYjError error = m_pFdMetaDataFile->GetSize(&size);
    uint64_t const target = offset == ~0ull ? size : offset;
    // A file shorter than the committed size has lost committed records. That is reported as
    // corrupt data rather than extending the file over the gap.
    if (!error.IsError() && target > size) {
        error = FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                     "The metadata file holds %llu bytes, fewer than the %llu to resume at",
                                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(target));
    }
    // With 10240 bytes in the file and a resume offset of 8192, the last 2048 bytes are cut. The
    // seek that follows runs even when nothing was cut, since the next write must start at the
    // target.
    if (!error.IsError() && target < size) error = m_pFdMetaDataFile->Truncate(target);
    if (!error.IsError()) error = m_pFdMetaDataFile->Seek(static_cast<int64_t>(target), 0, nullptr);
    if (error.IsError()) {
        Log(1, "%s: Cannot set current offset to [%lld]. DataFile [%d], error=%s", tag, static_cast<long long>(offset),
            kModeMetaData, error.AsString().c_str());
        ConvertAndSetLastMMError(error);
        return -1;
    }
    if (target < size) {
        Log(1, "%s: Cut the metadata file [%s] from [%llu] to [%llu] bytes", tag, m_strMetaDataFile.c_str(),
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(target));
    }
    // Set only once cut and seek have succeeded. The cache is empty now, so logical offset and
    // file size agree, which the block alignment in WriteToFileInternal depends on.
    m_ullMetaDataFileOffset = target;
    return 0;
}

int SingleInstancer_FS::SetDataFileOffset(unsigned long long offset) { return SetFileOffset(kModeData, offset); }
