// Block-buffered writing and reading of the media file system: every medium write is
// exactly one volume block, a short last block is filled with '0'.
#include <algorithm>
#include <cstring>

#include "MediaFileSystem/cargohostFS.h"
#include "platform/base/ZqTime.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/server/MMErrorCodes.h"
#include "common/DmErrorCodes.h"

// Moves chunk data between callers and a volume through staging buffers, and leaves the device
// work to hooks such as CreateSpecific, OpenSpecific, WriteToMedia and ReadFromMedia. A chunk is
// written by Create, then Write or Write2, then Close, which flushes the tail and brings the
// volume records up to date. It is read by Open, then Read, Skip or Peek, then Close. Close picks
// its branch by m_bWriteMode, which Create sets. Both directions share m_nStartTimeMs, each with
// its own running flag, and the stored file number is one less than the number reported in
// messages and file markers.
int media_fsTapeCat::Create(MediaFSArchiveFileId_t const* id, int) {
    m_bWriteMode = true;
    m_nWriteOffset = 0;
    m_nFlushOffset = 0;
    if (!m_pWriteBuffer.Ptr() || !id) {
        SetLastError(MMErr::kNoMemory, "Failed to allocate required memory");
        Log(1, "%s %d File system not initialized ", __FILE__, __LINE__);
        return -1;
    }
    m_nArchiveFileKind = id->m_nKind;
    m_nChunkSizeInDB = 0;
    int const r = CreateSpecific(id);
    if (r < 0) {
        SetMessage(1, "CreateSpecific media handle has not been initialized - volId=%d ", m_nVolId);
        return -1;
    }
    // A full volume goes back as its own code, not -1, so the caller can tell it from a failed
    // create.
    if (r == kVolumeFull) {
        SetMessage(1, " CreateSpecific failed as it was not able to create the archive directory on the magnetic media ");
        return static_cast<int>(kVolumeFull);
    }
    return 0;
}

// Sends one caller-owned block straight to the medium, bypassing the write buffer. Bytes still
// staged by Write are not flushed first, so a block passed here lands ahead of them. Returns the
// full size on success, a smaller count when the medium ended inside the block, and -1 on failure.
long media_fsTapeCat::Write2(char const* block, unsigned long size, bool& endOfMedia) {
    endOfMedia = false;
    if (static_cast<long long>(size) != m_nVolBlockSize || !block) {
        Log(1,
            "Write size should always be equal to volume block size for all kinds of media.Recieved write for size "
            "[%lu] other than the block size [%lld]. Failing the write",
            size, m_nVolBlockSize);
        return -1;
    }
    // The clock starts with the first write after Close cleared the flag, so time between Create
    // and that write is not counted.
    if (!m_bWriteTimerRunning) {
        m_nStartTimeMs = ZqTime::NowMs();
        m_bWriteTimerRunning = true;
    }

    int eom = 0;
    int retries = 0;
    bool retryLogged = false;
    // Each pass is one attempt at the same block. It comes round again only after a successful
    // reposition; every other outcome returns. The retry count lives outside the loop, so the
    // limit holds for the block as a whole.
    for (;;) {
        long result;
        // With this flag set the medium is left alone, yet the block passes for written and the
        // byte counters advance as usual.
        if (m_bDoNotWriteToMedia) {
            result = static_cast<long>(size);
        } else {
            result = WriteToMedia(block, static_cast<long>(m_nVolBlockSize), &eom);
        }

        if (m_bDoNotWriteToMedia || BlockWritten(result, eom)) {
            m_nPhysicalBytes += m_nVolBlockSize;
            m_nLogicalBytes += m_nVolBlockSize;
            // The block landed whole but the medium reported its end: this is still a success, and
            // endOfMedia tells the caller that no space is left.
            if (eom != 0) {
                endOfMedia = true;
                m_nFreeKB = 0;
            }
            return static_cast<long>(size);
        }

        // The medium ended inside the block. Only the transferred bytes are counted and the chunk
        // is flagged for closing. With a 65536-byte block and 20480 bytes transferred, the caller
        // gets 20480.
        if (m_nCurrentTransferCount >= 0 && eom != 0) {
            m_nPhysicalBytes += m_nCurrentTransferCount;
            m_nLogicalBytes += m_nCurrentTransferCount;
            m_nFreeKB = 0;
            m_bCloseChunk = true;
            SetMessage(1, "PARTIAL WRITE SUCCESS: Could not write %lld bytes, wrote %lld bytes - VolId=%d",
                       m_nVolBlockSize, m_nCurrentTransferCount, m_nVolId);
            return static_cast<long>(m_nCurrentTransferCount);
        }

        if (!m_bWriteRetry) {
            SetMessage(1, "Could not write %lld bytes, wrote %ld bytes - VolId=%d", m_nVolBlockSize, result, m_nVolId);
            return -1;
        }
        if (WriteRetrySupported() != 1) {
            Log(1, "The current media type does not support write retries though it has been enabled..failing the "
                   "write ");
            SetMessage(1, "Could not write %lld bytes, wrote %ld bytes - VolId=%d", m_nVolBlockSize, result, m_nVolId);
            return -1;
        }

        if (!retryLogged) {
            Log(1, "WRITE RETRY HAS BEEN ENABLED.. will retry the write ");
            retryLogged = true;
        }
        Log(1, "Write of %lld bytes failed with %ld, %d of %d retries made", m_nVolBlockSize, result, retries,
            m_retryWriteCount);
        // Repositioning itself may fail and uses up retries too. With a limit of 3, a failed
        // reposition followed by a good one leaves retries at 2, so one more is possible if the
        // repeated write fails. The hook can end the attempts early by clearing mayReposition.
        bool mayReposition = true;
        bool repositioned = false;
        while (retries < m_retryWriteCount && mayReposition) {
            ++retries;
            if (RepositionMediaForWrite(mayReposition) == 0) {
                repositioned = true;
                break;
            }
            Log(1, "Failed to write data on the media after retrying [%d] times, will retry again. ", retries);
        }
        if (!repositioned) {
            Log(1, "Failed to write data on the media after retrying [%d] times ", retries);
            SetMessage(1, "Could not write %lld bytes, wrote %ld bytes - VolId=%d", m_nVolBlockSize, result, m_nVolId);
            return -1;
        }
    }
}

// Copies data into the write buffer and sends out each block as it fills. A return equal to size
// means the bytes were taken, not that they are on the medium: a tail shorter than a block waits
// for the next Write or for Close. Unlike Write2, a failed block is not retried.
long media_fsTapeCat::Write(char const* data, unsigned long size) {
    if (!m_pWriteBuffer.Ptr() || (!data && size)) {
        SetMessage(1, "%s %d File system not initialized ", __FILE__, __LINE__);
        return -1;
    }
    if (!m_bWriteTimerRunning) {
        m_nStartTimeMs = ZqTime::NowMs();
        m_bWriteTimerRunning = true;
    }

    unsigned long remaining = size;
    bool sawEndOfMedia = false;
    while (remaining > 0) {
        // There must be room on each pass or the loop would never advance. That holds because the
        // inner loop drains whole blocks and rewinds a fully flushed buffer, which needs a buffer
        // size that is a multiple of the block size. With a 100 KB buffer and 64 KB blocks, 36 KB
        // would stick at the end with no room left.
        long long const room = m_nWriteBufferSize - m_nWriteOffset;
        long long const take = std::min<long long>(room, static_cast<long long>(remaining));
        std::memcpy(m_pWriteBuffer.Ptr() + m_nWriteOffset, data + (size - remaining), static_cast<size_t>(take));
        m_nWriteOffset += take;
        remaining -= static_cast<unsigned long>(take);

        while (m_nWriteOffset - m_nFlushOffset >= m_nVolBlockSize) {
            int eom = 0;
            long const result =
                WriteToMedia(m_pWriteBuffer.Ptr() + m_nFlushOffset, static_cast<long>(m_nVolBlockSize), &eom);
            if (BlockWritten(result, eom)) {
                // End of media on a complete block does not stop the call; later full blocks are
                // still tried, and the free space is zeroed once at the end.
                if (eom != 0) sawEndOfMedia = true;
                m_nFlushOffset += m_nVolBlockSize;
                m_nPhysicalBytes += m_nVolBlockSize;
                m_nLogicalBytes += m_nVolBlockSize;
                if (m_nFlushOffset == m_nWriteBufferSize) m_nFlushOffset = m_nWriteOffset = 0;
                continue;
            }
            if (m_nCurrentTransferCount >= 0 && eom != 0) {
                long long const written = std::min(m_nCurrentTransferCount, m_nVolBlockSize);
                m_nPhysicalBytes += written;
                m_nLogicalBytes += written;
                m_nFreeKB = 0;
                m_bCloseChunk = true;
                // Works out how much of this call's data landed, leaving out bytes staged by
                // earlier calls. Say 40 KB were staged, this call added 100 KB, and the medium
                // took 50 KB of the first 64 KB block: pending is 140 - 50 = 90, so accepted is
                // 100 - 90 = 10 KB.
                long long const pending = m_nWriteOffset - (m_nFlushOffset + written);
                long const accepted =
                    static_cast<long>((static_cast<long long>(size) - static_cast<long long>(remaining)) - pending);
                // The chunk ends here: what did not reach the medium is the caller's to write
                // again, so nothing stays behind for Close and the offsets stay block-aligned.
                m_nFlushOffset = m_nWriteOffset = 0;
                return accepted < 0 ? 0 : accepted;
            }
            SetMessage(1, "Could not write %lld bytes, wrote %ld bytes - VolId=%d", m_nVolBlockSize, result, m_nVolId);
            return -1;
        }
    }
    if (sawEndOfMedia) m_nFreeKB = 0;
    return static_cast<long>(size);
}

// Tells how many bytes would be missing from the last block if size more bytes were written now,
// counting what is already staged. With 65536-byte blocks, 1000 bytes staged and size 70000, the
// total is 71000, which runs 5464 into the second block, so the answer is 60072. An exact fit or
// no data gives 0.
unsigned long media_fsTapeCat::getBlockWriteRemainder(unsigned long size) const {
    if (m_nVolBlockSize <= 0) return 0;
    unsigned long long const a = size + static_cast<unsigned long long>(m_nWriteOffset - m_nFlushOffset);
    unsigned long long const block = static_cast<unsigned long long>(m_nVolBlockSize);
    if (a == 0 || a % block == 0) return 0;
    return static_cast<unsigned long>(block - a % block);
}

// Ends the chunk in either direction. For writing the order matters: the tail must be on the
// medium before CloseSpecific, and the volume records are updated only after that succeeds. A
// failing step returns -1 and leaves the later ones undone.
int media_fsTapeCat::Close() {
    Log(2, "In CargohostFS::Close() ");

    if (!m_bWriteMode) {
        m_nPhysicalBytes = m_nLogicalBytes = 0;
        m_nReadOffset = m_nReadEnd = 0;
        m_nWriteOffset = m_nFlushOffset = 0;
        m_nReadableBytes = 0;
        m_nEndTimeMs = ZqTime::NowMs();
        long long const seconds =
            m_bReadTimerRunning ? static_cast<long long>((m_nEndTimeMs - m_nStartTimeMs) / 1000) : 0;
        // The byte count is shifted down to whole mebibytes, and the seconds are whole too, so
        // 1999 ms counts as 1.
        if (m_pDriveInfo && m_bUpdTransferInfoOnReads) {
            m_pDriveInfo->updateDataTransferInfo(m_nBytesRead >> 20, 1, seconds);
        }
        m_bReadTimerRunning = false;
        return CloseSpecific(0);
    }

    if (shouldFlushBuffer() != 0 && m_pWriteBuffer.Ptr()) {
        long long count = m_nWriteOffset - m_nFlushOffset;
        // Filler goes in behind the staged bytes, at most one block of it and never past the
        // buffer end. With 65536-byte blocks and 10000 bytes left, one full block is written, of
        // which 55536 bytes are filler.
        long long const fill = std::min(m_nVolBlockSize, m_nWriteBufferSize - m_nWriteOffset);
        if (fill > 0) std::memset(m_pWriteBuffer.Ptr() + m_nWriteOffset, kMediaBlockFiller, static_cast<size_t>(fill));
        while (count > 0) {
            int eom = 0;
            long const result =
                WriteToMedia(m_pWriteBuffer.Ptr() + m_nFlushOffset, static_cast<long>(m_nVolBlockSize), &eom);
            if (!BlockWritten(result, eom)) {
                SetMessage(1, "Flusing the write buffer of the media fs object ");
                SetMessage(1, " Could not write %lld bytes, wrote %d bytes - VolId=%d", m_nVolBlockSize,
                           static_cast<int>(result), m_nVolId);
                closeDeviceHandle();
                return -1;
            }
            count -= m_nVolBlockSize;
            // A negative count means the block just written ran past the real data; its magnitude
            // is the number of filler bytes, which is reported to the padding hook.
            if (count < 0 && WriteInterceptPadding(static_cast<int>(-count)) < 0) {
                Log(1, "media_fs::Write: WriteInterceptPadding failed (size=%d)", static_cast<int>(-count));
                return -1;
            }
            m_nFlushOffset += m_nVolBlockSize;
            m_nPhysicalBytes += m_nVolBlockSize;
            m_nLogicalBytes += m_nVolBlockSize;
        }
    }
    // Emptied before CloseSpecific, so that an error further down leaves no flushed bytes staged.
    m_nWriteOffset = m_nFlushOffset = m_nReadOffset = m_nReadEnd = 0;

    if (CloseSpecific(GetMarkType()) < 0) {
        SetMessage(1, " CloseSpecific Failed to close the Media Handle - VolId=%d", m_nVolId);
        return -1;
    }
    if (!m_pVolInfo) {
        SetLastError(DmErr::kNeverInitialized, "The media was never initialized to perform the backup");
        return -1;
    }
    SetMessage(3, "Number Of Physical bytes Transferred from the host (Calculated) =%lld", m_nPhysicalBytes);

    m_pVolInfo->incrNumLogicalBytes(m_nLogicalBytes);
    int64_t occupied = 0;
    m_pVolInfo->setFileMarker(m_nFileNumber + 1, 1, occupied);
    // Takes the larger of the volume's figure and our own, then adds this chunk. With 500 from the
    // volume, 300 held here and 100 written, the result is 600. It needs m_nPhysicalBytes before
    // the reset below.
    m_nSpaceOccupied = std::max<long long>(occupied, m_nSpaceOccupied) + m_nPhysicalBytes;

    m_nEndTimeMs = ZqTime::NowMs();
    m_nWriteTime = m_bWriteTimerRunning ? static_cast<long long>((m_nEndTimeMs - m_nStartTimeMs) / 1000) : 0;
    m_bWriteTimerRunning = false;
    SetMessage(2, "Size %lld  write time =%lld", m_nSpaceOccupied, m_nWriteTime);

    UpdateNumPhysicalBytes(m_nWriteTime);

    m_pVolInfo->setWriteTime(m_nWriteTime, m_nStreamId);
    Log(2, "Close(): Incrementing number of files: %d", m_nFileMarkIncrement);
    int const incr = m_pVolInfo->incrNumFiles(m_nFileMarkIncrement);
    // Back to the default of one before the result is checked, so a special increment applies to
    // one chunk even if the update fails.
    m_nFileMarkIncrement = 1;
    if (incr != 0) {
        SetLastError(DmErr::kFileMarkUpdate, "Failed to update the mediamanager with the number of filemarkers written on the tape");
        SetMessage(1, "Failed to update the number of files of VolId=%d", m_nVolId);
        return -1;
    }
    // A zero set at end of media stays zero; otherwise the chunk is deducted in whole kilobytes.
    if (m_nFreeKB > 0) m_nFreeKB -= m_nPhysicalBytes / 1024;
    ++m_nNumFiles;
    ++m_nFileNumber;
    m_nPhysicalBytes = m_nLogicalBytes = 0;
    m_nReadableBytes = 0;
    return 0;
}

// Positions the medium on a chunk and sets how many bytes Take may fetch from it: the recorded
// physical size plus an allowance that depends on header version and hardware key. For version 3
// or later without a hardware key, a size of 1000000 gives 1001024.
int media_fsTapeCat::Open(MediaFSArchiveFileId_t const* id, bool hardwareKey) {
    if (!id) return -1;
    long long allowance;
    if (id->m_nChunkHeaderVersion < 3) {
        allowance = 2048;
    } else if (hardwareKey) {
        allowance = m_nVolBlockSize;
    } else {
        allowance = 1024;
    }
    m_nReadableBytes = id->m_nPhysicalSize + allowance;
    if (!m_pReadBuffer.Ptr()) {
        Log(1, "%s %d File system not initialized ", __FILE__, __LINE__);
        return -1;
    }
    m_nWriteCachedFileMark = -1;
    int const r = OpenSpecific(id);
    // Whatever the buffer held came from the previous position and must not be served as data of
    // this chunk.
    m_nReadOffset = m_nReadEnd = 0;
    // After a failed positioning nobody knows where the tape stands; the next open finds out.
    m_nFileNumber = r == 0 ? id->m_nFileNumber - 1 : -1;
    return r;
}

long media_fsTapeCat::Read(char* buffer, unsigned long size) {
    if (!m_pReadBuffer.Ptr() || (!buffer && size)) {
        Log(1, "%s %d File system not initialized ", __FILE__, __LINE__);
        return -1;
    }
    return Take(buffer, size);
}

long media_fsTapeCat::Skip(unsigned long size) {
    if (!m_pReadBuffer.Ptr()) {
        Log(1, "%s %d File system not initialized ", __FILE__, __LINE__);
        return -1;
    }
    // A null buffer makes Take read and drop the bytes, so skipping costs the same medium reads as
    // reading.
    return Take(nullptr, size);
}

// Serves Read and Skip from the read buffer and refills it when empty. A short count means the
// chunk's allowance was used up exactly or the medium returned nothing; an error gives -1 even if
// part of the data was already copied.
long media_fsTapeCat::Take(char* buffer, unsigned long size) {
    if (!m_bReadTimerRunning) {
        m_nStartTimeMs = ZqTime::NowMs();
        m_bReadTimerRunning = true;
        m_nBytesRead = 0;
    }
    // Counts the bytes asked for, skipped ones included, before it is known how many will arrive.
    m_nBytesRead += static_cast<long long>(size);

    unsigned long done = 0;
    while (done < size) {
        if (m_nReadEnd == -1) m_nReadEnd = m_nReadOffset = 0;
        long long const held = m_nReadEnd - m_nReadOffset;
        if (held > 0) {
            long long const take = std::min<long long>(held, static_cast<long long>(size - done));
            if (buffer) std::memcpy(buffer + done, m_pReadBuffer.Ptr() + m_nReadOffset, static_cast<size_t>(take));
            m_nReadOffset += take;
            done += static_cast<unsigned long>(take);
            continue;
        }
        // The allowance can drop below zero because refills ask for whole blocks. With 100 KB
        // allowed and 64 KB blocks, two reads leave 36 and then -28. The bytes already buffered
        // are still handed out; only the next refill is refused.
        if (m_nReadableBytes == 0) return static_cast<long>(done);
        if (m_nReadableBytes < 0) {
            SetMessage(1, "Could not read past the physical size of the chunk for fileNumber=%lld  - VolId=%d",
                       m_nFileNumber + 1, m_nVolId);
            return -1;
        }
        // Fills the entire buffer while that much is still allowed, then goes block by block to
        // limit reading beyond the chunk.
        long long const want = m_nReadableBytes >= m_nReadBufferSize ? m_nReadBufferSize : m_nVolBlockSize;
        long const got = ReadFromMedia(m_pReadBuffer.Ptr(), static_cast<long>(want));
        if (got < 0 || got > want) {
            SetMessage(1, "Failed to Read at fileNumber=%lld - VolId=%d errno=%lld", m_nFileNumber + 1, m_nVolId,
                       m_nLastError);
            return -1;
        }
        if (got == 0) return static_cast<long>(done);
        m_nReadOffset = 0;
        m_nReadEnd = got;
        m_nReadableBytes -= got;
    }
    return static_cast<long>(size);
}

// Copies bytes without consuming them, so the next Read returns them again. The medium is read
// only when both offsets are zero, as after Open. Otherwise the request must fit in what is still
// buffered, or it fails.
long media_fsTapeCat::Peek(char* buffer, unsigned long size) {
    if (!m_pReadBuffer.Ptr() || (!buffer && size)) return -1;
    if (m_nReadOffset == 0 && m_nReadEnd == 0) {
        long const want = static_cast<long>(std::min(m_nVolBlockSize, m_nReadBufferSize));
        long const got = ReadFromMedia(m_pReadBuffer.Ptr(), want);
        if (got < 0 || got > want) {
            SetMessage(1, "Failed to Read at fileNumber=%lld  errno=%lld", m_nFileNumber + 1, m_nLastError);
            return -1;
        }
        m_nReadOffset = 0;
        m_nReadEnd = got;
    }
    if (m_nReadEnd - m_nReadOffset < static_cast<long long>(size)) {
        Log(1, "The peek command is supported only for the current read buffer... Reading from media during peek is "
               "not supported ");
        return -1;
    }
    std::memcpy(buffer, m_pReadBuffer.Ptr() + m_nReadOffset, size);
    return static_cast<long>(size);
}

void media_fsTapeCat::SetMinFreeKb(long long kb) {
    if (kb < 0) {
        // The fallback leaves space for a file marker and one more block: 1024 plus 65536 bytes
        // gives 65 KB.
        long long const fixed = (m_nFileMarkerSize + m_nVolBlockSize) / 1024;
        Log(1, "%s %d Negative low water specified.  Using %lld Kb instead.", __FILE__, __LINE__, fixed);
        kb = fixed;
    }
    m_nMinFreeKB = kb;
}

// Returns 0 when the volume may be used or there is no volume info to check. A failed query gives
// -1, and so does answer 305, which also marks the volume full.
int media_fsTapeCat::CheckForDataBeingOverWritten() {
    if (!m_pVolInfo) return 0;
    int answer = 0;
    char text[2048] = {};
    if (m_pVolInfo->checkFileMarker(JobId(), answer, text) == -1) {
        Log(1, "Failed to verify the consistency between archchunk and volume table ");
        return -1;
    }
    if (answer == 305) {
        m_pVolInfo->markFull(MMErr::kFullFileMarkerAhead, JobId());
        Log(1, "%s", text);
        Log(1, "Marking the media full as there the archchunk filemarker entry was greater than the filemarker entry "
               "in the volume table... this should not happen ");
        return -1;
    }
    return 0;
}

int media_fsTapeCat::SetDrReaderVolumeBlockSize(int kb) {
    if (m_nMediaOpType != DM_USER_APPLN_DR_READER) {
        Log(1, "SetDrReaderVolumeBlockSize is meant for the DR reader only");
        return -1;
    }
    if (kb <= 0) return -1;
    // Widened before multiplying, as 2097152 KB would already overflow a 32-bit int.
    long long const size = static_cast<long long>(kb) * 1024;
    m_pReadBuffer.Release();
    // Zeroed along with the release, so a failed allocation does not leave the old size standing.
    m_nReadBufferSize = 0;
    if (!AllocateBuffer(m_pReadBuffer, size)) {
        Log(1, "Failed to allocate read staging buffer ");
        return -1;
    }
    m_nReadBufferSize = size;
    m_nReadOffset = m_nReadEnd = 0;
    // Write and Close move whole blocks: the write buffer must stay a whole number of them.
    if (!SetVolBlockSize(static_cast<unsigned long>(size))) return -1;
    return 0;
}

int media_fsTapeCat::InitCatalogOperation(int index) {
    Log(1, "Going to start Catalog Operation On Media ");
    if (InitCatalogOperationOnMedia(index) != 0) {
        Log(1, "Init catalog operation on Media Failed ");
        return -1;
    }
    return 0;
}

// Starts the write clock at once. The next Write or Write2 finds it running and leaves it alone,
// so the time measured in Close includes the wait before that write.
void media_fsTapeCat::InitForChunkReuse() {
    m_nStartTimeMs = ZqTime::NowMs();
    m_bWriteTimerRunning = true;
}
