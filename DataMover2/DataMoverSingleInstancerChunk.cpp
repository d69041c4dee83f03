// The deduplicating mover's share of a chunk's life on the write side: chunk header and
// creation, the space checks that end a deduplicated chunk, the flushes of the metadata
// file and the SFiles, the database commit that may only follow them, and the chunk close.
#include <algorithm>
#include <cstring>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SignatureQuery.h"

namespace {

// WriteChunkHeader sets this code when the archive file it was given is not in the chunk's map.
constexpr int kChunkModelMissing = 30024;
// WriteStaged passes this code and the reason below together to FailWith when it has no staging
// buffer to write through.
constexpr int kNoWriteBufferMemory = 104;
constexpr int kNoWriteBufferReason = 0x28000013;

char const* TrueFalse(bool b) { return b ? "true" : "false"; }

}  // namespace

// Makes the media files durable first and commits to the database last, so that no committed
// record refers to bytes still held in a buffer. Any failure returns at once and leaves the
// batches not yet committed in their vectors. Flush and close failures come back with their own
// code, database failures as -1.
int DataMoverSingleInstancer::FlushAndUpdateDDB() {
    char const* const kName = "DataMoverSingleInstancer::FlushAndUpdateDDB()";
    int r = FlushMetaDataBuffer(false);
    if (r != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Failed to Flush metadata buffer to Media. File [%s]. iRet [%d]", kName,
              __LINE__, m_pSIFS ? m_pSIFS->GetMetaDataFileName().c_str() : "", r);
        return r;
    }
    r = FlushDataBuffer();
    if (r != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Failed to Flush data buffer to Media. File [%s]. iRet [%d]", kName, __LINE__,
              m_pSIFS ? m_pSIFS->GetDataFileName().c_str() : "", r);
        return r;
    }
    // A cloud store also has its media file handles closed before the commit. A close that fails
    // returns before any database call, so both batches stay queued.
    if (m_bCloud && m_pSIFS) {
        r = m_pSIFS->CloseSpecific(0);
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: Unable to close the media file handles for cloud", kName, __LINE__);
            return r;
        }
    }
    ZQlog(m_pLogDef, 3, "%s [%d]: Going to commit info in DDB. PriIds [%d], Recs [%d], PriCommitData [%d] ChunkSize [%lld]",
          kName, __LINE__, 0, static_cast<int>(m_vCommitAndUpdate.size()), static_cast<int>(m_vCommitPrimaryData.size()),
          static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()));
    // Shared exit of the three database steps: the real code goes into the mover's error and the
    // job's pending reason, while the caller sees plain -1.
    auto fail = [&](int code) {
        setErrorCode(code);
        SetJobPendingReason(getEvEventErrorCodeID(code), EV_MSG_TYPE_300, 0, nullptr);
        return -1;
    };
    if (m_bNewReadless) {
        // A writer of the copy has no query object of its own: one serves for this step.
        if (!m_pSignatureQuery) {
            ZqCriticalSectionLock lock(&m_lockSigQuery);
            m_pSignatureQuery = CSIDBClientApi::GetSignatureQuery();
        }
        // The copy's links on this store stand on the references this makes durable.
        r = m_pSignatureQuery ? m_pSignatureQuery->PreCommit(m_pSidbApi.get()) : SIDB_ERR_ENGINE_FAILURE;
        // Without a query object r holds SIDB_ERR_ENGINE_FAILURE, so a copy whose references could
        // not be made durable stops here, before either batch is sent.
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: Failed to make the copy's references durable. Error = %d", kName, __LINE__, r);
            return fail(r);
        }
    }
    // These entries are queued by CompleteClientSignatureBlock after the block's data was written.
    // An empty batch makes no call. A missing database connection counts as a failure, so queued
    // records are not dropped silently.
    if (!m_vCommitAndUpdate.empty()) {
        r = m_pSidbApi ? m_pSidbApi->CommitAndUpdateRecords(m_vCommitAndUpdate.data(),
                                                            static_cast<int>(m_vCommitAndUpdate.size()))
                       : -1;
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: Failed to commit and update the SIDB records. Error = %d, %s", kName,
                  __LINE__, r, m_pSidbApi ? m_pSidbApi->GetErrorString(r) : "");
            return fail(r);
        }
        // Cleared after success alone. If the primary commit below then fails, a repeated call
        // does not send this batch a second time.
        m_vCommitAndUpdate.clear();
    }
    // The second batch goes by pointer to the vector, and m_bWaitForCommitResponse is handed on to
    // the call. It too is emptied after success alone.
    if (!m_vCommitPrimaryData.empty()) {
        r = m_pSidbApi ? m_pSidbApi->CommitPrimaryRecords(&m_vCommitPrimaryData, m_bWaitForCommitResponse) : -1;
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: CommitPrimaryRecords failed. iRet [%d]", kName, __LINE__, r);
            return fail(r);
        }
        m_vCommitPrimaryData.clear();
    }
    ZQlog(m_pLogDef, 3, "%s [%d]: Done committing information in the DDB", kName, __LINE__);
    return 0;
}

// Works in two layers. The older layout first empties its staging buffer through the media object;
// then, for both layouts, the file system object flushes the metadata file itself. An older-layout
// mover that has staged nothing has no buffer and returns 0 before either layer.
int DataMoverSingleInstancer::FlushMetaDataBuffer(bool pad) {
    char const* const kName = "DataMoverSingleInstancer::FlushMetaDataBuffer()";
    if (!m_bZQSIDevice) {
        if (!m_pMetaBuf) return 0;
        ZQlog(m_pLogDef, 2, "Flushing Data in the buffer before Closing the chunk");
        // Both members are offsets into the staging buffer: bytes up to m_nMetaBufWritten are on
        // the media, bytes from there to m_nMetaBufUsed still wait. With 700 used and 512 written,
        // 188 remain.
        int remaining = m_nMetaBufUsed - m_nMetaBufWritten;
        int full = 0;
        if (!pad) {
            // Without padding the tail goes out at its exact length, even if that is less than a
            // block, and anything but a full write is an error. With nothing waiting, the offsets
            // are still reset below.
            if (remaining > 0) {
                int const w = m_MediaObject ? m_MediaObject->WriteToMetaData(m_pMetaBuf.get() + m_nMetaBufWritten,
                                                                             remaining, &full)
                                            : -1;
                if (w != remaining) {
                    ZQlog(m_pLogDef, 1, "%s: Failed to Flush data buffer for MediaGroup=%d", kName, m_iMediaGroupId);
                    return -1;
                }
            }
            m_nMetaBufUsed = m_nMetaBufWritten = 0;
        } else {
            int const fill = std::min(m_blockSize, m_stagingBufferSize - m_nMetaBufUsed);
            if (fill > 0) std::memset(m_pMetaBuf.get() + m_nMetaBufUsed, '0', static_cast<size_t>(fill));
            if (remaining == 0) remaining = m_blockSize;
            while (remaining > 0) {
                int const w = m_MediaObject ? m_MediaObject->WriteToMetaData(m_pMetaBuf.get() + m_nMetaBufWritten,
                                                                             m_blockSize, &full)
                                            : -1;
                if (w != m_blockSize) {
                    ZQlog(m_pLogDef, 1, "%s: Failed to Flush data buffer for MediaGroup=%d", kName, m_iMediaGroupId);
                    return -1;
                }
                remaining -= m_blockSize;
                m_nMetaBufWritten += m_blockSize;
                if (m_nMetaBufWritten >= m_stagingBufferSize) m_nMetaBufUsed = m_nMetaBufWritten = 0;
                m_ullMetaOffset += static_cast<uint64_t>(m_blockSize);
            }
        }
        if (m_nMetaBufUsed != 0 || m_nMetaBufWritten != 0) {
            ZQlog(m_pLogDef, 1, "All the data in the staging buffer has not been flushed. Reporting an error");
            return -1;
        }
    }
    // A missing file system object is treated like a failed flush. The media error is read right
    // after the failure, then kept as the mover's error and as the job's pending reason.
    if (!m_pSIFS || m_pSIFS->FlushMetaDataFile() != 0) {
        long long const code = media_fsTapeCat::MediaFSGetLastError(m_pSIFS);
        ZQlog(m_pLogDef, 1, "[%s] Cannot flush the the metadata file for file [%s]. Error [%lld]", kName,
              m_pSIFS ? m_pSIFS->GetMetaDataFileName().c_str() : "", code);
        setErrorCode(static_cast<int>(code));
        SetJobPendingReason(getEvEventErrorCodeID(code), EV_MSG_TYPE_300, 0, nullptr);
        return -1;
    }
    return 0;
}

// The SFile counterpart of FlushMetaDataBuffer: staging buffer first, then the file system's data
// file. It has no padding mode, so the waiting tail is written at its exact length and a short
// write fails the flush.
int DataMoverSingleInstancer::FlushDataFileBuffer() {
    char const* const kName = "FlushDataFileBuffer()";
    if (!m_bZQSIDevice) {
        if (!m_pDataBuf) return 0;
        int const remaining = m_nDataBufUsed - m_nDataBufWritten;
        if (remaining > 0) {
            int full = 0;
            int const w = m_MediaObject ? m_MediaObject->WriteToDataFile(m_pDataBuf.get() + m_nDataBufWritten,
                                                                         remaining, &full)
                                        : -1;
            if (w != remaining) {
                ZQlog(m_pLogDef, 1, "%s: Failed to Flush data buffer for MediaGroup=%d", kName, m_iMediaGroupId);
                return -1;
            }
            m_nDataBufUsed = m_nDataBufWritten = 0;
        }
        if (m_nDataBufUsed != 0 || m_nDataBufWritten != 0) {
            ZQlog(m_pLogDef, 1, "All the data in the staging buffer has not been flushed. Reporting an error");
            return -1;
        }
    }
    // Reached by both layouts, since emptying the staging buffer hands the bytes to the media
    // object but does not flush the file behind it.
    if (!m_pSIFS || m_pSIFS->FlushDataFile() != 0) {
        long long const code = media_fsTapeCat::MediaFSGetLastError(m_pSIFS);
        ZQlog(m_pLogDef, 1, "[%s] Cannot flush the the data file for file [%s]. Error [%lld]", kName,
              m_pSIFS ? m_pSIFS->GetDataFileName().c_str() : "", code);
        setErrorCode(static_cast<int>(code));
        SetJobPendingReason(getEvEventErrorCodeID(code), EV_MSG_TYPE_300, 0, nullptr);
        return -1;
    }
    return 0;
}

// Returns at the first failure, so after a failed SFile flush this call does not go on to the
// metadata that refers to those SFiles.
int DataMoverSingleInstancer::FlushDataBuffer() {
    int r = FlushDataFileBuffer();
    if (r != 0) {
        ZQlog(m_pLogDef, 1, "**ERROR** Failed to Flush data buffer File to Media. ChunkId= %lld",
              static_cast<long long>(m_chunkInfo.getChunkId()));
        return r;
    }
    // The SFiles first: the metadata file refers to them.
    r = FlushMetaDataBuffer(true);
    if (r != 0) {
        ZQlog(m_pLogDef, 1, "**ERROR** Failed to Flush Meta data buffer to Media. ChunkId= %lld",
              static_cast<long long>(m_chunkInfo.getChunkId()));
        return r;
    }
    return 0;
}

namespace {

// One staging write of the older layout: copies into buf and writes its whole blocks
// through write(bytes, length, err); advances by the bytes written.
template <class WriteFn>
int StageAndWrite(char* buf, int32_t& used, int32_t& written, int capacity, int block, char const* data, int size,
                  int* err, WriteFn&& write, bool& mediaFailed) {
    // With a block of 4, a capacity of 8, an empty buffer and 10 bytes of data, the first pass
    // copies 8 and writes two blocks, which resets both offsets. The second pass copies 2, less
    // than a block, and they stay staged. The result is 10, so success means taken over, not yet
    // on the media.
    int taken = 0;
    while (taken < size) {
        int const n = std::min(size - taken, capacity - used);
        if (n > 0) {
            std::memcpy(buf + used, data + taken, static_cast<size_t>(n));
            used += n;
            taken += n;
        }
        while (used - written >= block) {
            int const w = write(buf + written, block, err);
            if (w != block) {
                // A short write that reports its cause through err is passed back with its own
                // byte count and without mediaFailed, so WriteStaged raises no pending reason for
                // it. A negative result, a null err or an err of 0 is a media failure instead.
                if (w >= 0 && err && *err != 0) {
                    written += w;
                    return w;
                }
                mediaFailed = true;
                return -1;
            }
            written += block;
            // written cannot pass used, nor used the capacity, so reaching the capacity means that
            // nothing is waiting and both offsets may restart at 0 without losing bytes.
            if (written >= capacity) used = written = 0;
        }
        if (n <= 0 && used - written < block) {
            // Full but less than a block unwritten: cannot happen while the capacity is a
            // multiple of the block size.
            mediaFailed = true;
            return -1;
        }
    }
    return size;
}

}  // namespace

// Common path of the metadata and SFile writes: the caller passes in the buffer and offsets of its
// own stream, and toMetaData picks the target file. The result is size on success, the count of a
// short write that set err, or -1 after a failure.
int DataMoverSingleInstancer::WriteStaged(std::unique_ptr<char[]>& buffer, int32_t& used, int32_t& written,
                                          bool toMetaData, char const* data, int size, int* err) {
    if (m_iMode != 1) ZQlog(m_pLogDef, 1, "**ERROR...We are trying to write to the tape during WRITE..Exiting ");
    // The buffer is allocated on the first write, which is why the flush methods take a missing
    // buffer to mean that nothing was staged.
    if (!buffer) {
        // The allocation gives null instead of throwing, and a staging size of 0 or less skips it,
        // so both cases end in the same job failure below.
        if (m_stagingBufferSize > 0) buffer.reset(new (std::nothrow) char[static_cast<size_t>(m_stagingBufferSize)]);
        if (!buffer) {
            SetErrorString("**ERROR** Could not allocate memory for write buffer");
            FailWith(kNoWriteBufferMemory, kNoWriteBufferReason, EV_MSG_TYPE_200);
            return -1;
        }
    }
    bool mediaFailed = false;
    int const r = StageAndWrite(
        buffer.get(), used, written, m_stagingBufferSize, m_blockSize, data, size, err,
        [this, toMetaData](char const* b, int n, int* e) {
            // A missing media object looks like a failed write, which StageAndWrite turns into
            // mediaFailed.
            if (!m_MediaObject) return -1;
            return toMetaData ? m_MediaObject->WriteToMetaData(b, n, e) : m_MediaObject->WriteToDataFile(b, n, e);
        },
        mediaFailed);
    if (mediaFailed) {
        long long const code = media_fsTapeCat::MediaFSGetLastError(m_MediaObject);
        setErrorCode(static_cast<int>(code));
        SetJobPendingReason(getEvEventErrorCodeID(code), EV_MSG_TYPE_300, 0, nullptr);
        return -1;
    }
    return r;
}

// The metadata offset moves by the whole size once all bytes are taken over, including those still
// staged. After a short or failed write it stays where it was.
int DataMoverSingleInstancer::WriteToMetaDataStaging(char const* data, int size, int* err) {
    int const r = WriteStaged(m_pMetaBuf, m_nMetaBufUsed, m_nMetaBufWritten, true, data, size, err);
    if (r == size) m_ullMetaOffset += static_cast<uint64_t>(size);
    return r;
}

int DataMoverSingleInstancer::WriteToDataFileStaging(char const* data, int size, int* err) {
    return WriteStaged(m_pDataBuf, m_nDataBufUsed, m_nDataBufWritten, false, data, size, err);
}

// A reused chunk gets no new header; its media object is prepared for reuse instead. In both cases
// the archive file must already be in the chunk's map, and a missing one returns -1 whatever the
// header write gave.
int DataMoverSingleInstancer::WriteChunkHeader(int const& afId) {
    int r = 0;
    if (m_chunkInfo.reuseChunk()) {
        if (m_MediaObject) m_MediaObject->InitForChunkReuse();
    } else {
        r = DataMoverBaseTapeCat::WriteChunkHeader(afId);
        // The qualified call runs the base class's flush. The unqualified name would mean this
        // class's FlushDataBuffer, which flushes the SFiles and the metadata file.
        if (r == 0) r = DataMoverBaseTapeCat::FlushDataBuffer();
    }
    if (!m_chunkInfo.getArchFilePtrFromMap(afId)) {
        SetErrorStringF("**ERROR** Could not find the archive file info in map for arch file id %d", afId);
        setErrorCode(kChunkModelMissing);
        return -1;
    }
    return r;
}

// Starts the count of new bytes afresh. In a reused chunk, object numbering goes on from the last
// number present: StampNewClientPrimary increments before use, so after 41 the next new block gets
// 42 and no number is given twice.
int DataMoverSingleInstancer::CreateChunkSpecific() {
    m_llNewBytesSinceCommit = 0;
    if (m_chunkInfo.reuseChunk() && m_pSIFS) m_nObjectNumber = static_cast<int32_t>(m_pSIFS->GetLastObjectNumber());
    return 0;
}

// For a cloud store, either index file reaching its limit ends the chunk, however much room the
// chunk itself still has. If neither does, the base class decides by size.
int DataMoverSingleInstancer::checkMediaSpaceAndSpanIfNeeded(int const& afId, long const& size, bool& newChunk,
                                                             bool force) {
    char const* const kName = "DataMoverSingleInstancer::checkMediaSpaceAndSpanIfNeeded()";
    if (m_bCloud && m_pSIFS) {
        unsigned long long bytes = 0;
        // A size that cannot be read does not fail the write; the check is skipped and the next
        // one decides. A size equal to the limit already starts a new chunk.
        if (!m_pSIFS->GetSfileContainerIndexSize(bytes).IsError() && bytes >= kCloudSfileIndexLimit) {
            ZQlog(m_pLogDef, 1, "%s [%d]: SFile container index file size is [%llu]. Creating new chunk", kName,
                  __LINE__, bytes);
            return CreateNewChunk(afId, newChunk);
        }
        bytes = 0;
        if (!m_pSIFS->GetChunkMetadataIndexSize(bytes).IsError() && bytes >= kCloudMetadataIndexLimit) {
            ZQlog(m_pLogDef, 1, "%s [%d]: Chunk metadata index file size is [%llu]. Creating new chunk", kName,
                  __LINE__, bytes);
            return CreateNewChunk(afId, newChunk);
        }
    }
    return DataMoverBaseTapeCat::checkMediaSpaceAndSpanIfNeeded(afId, size, newChunk, force);
}

// Gives how many of the wanted bytes still fit, bounded both by the stream bytes the chunk may
// hold and by the bytes written to the media. The two differ because a deduplicated block adds to
// the stream without its data being written again.
long long DataMoverSingleInstancer::GetRemainingSpaceInChunk(long long const& wanted) {
    // The older layout, or a nonzero m_ullDisableMediaBasedChunkSize, leaves the answer to the
    // chunk's own calculation.
    if (!m_bZQSIDevice || m_ullDisableMediaBasedChunkSize != 0) return m_chunkInfo.GetRemainingSpaceInChunk(wanted);
    if (m_chunkInfo.getChunkInfoState() != ChunkInfo::kCreated) {
        ZQlog(m_pLogDef, 1, "%s: Chunk Info state is not in CREATED state. Returning 0 remaining space.",
              "DataMoverSingleInstancer::GetRemainingSpaceInChunk()");
        return 0;
    }
    // Signed: a chunk past either limit has no room, not a huge one. A chunk that has taken
    // nothing of the stream yet is never full by its media bytes: its own header, a block of the
    // volume, may reach a small chunk size, and closing it would only make the next chunk so.
    long long const media =
        m_chunkInfo.getTotalPhysicalSize() == 0
            ? wanted
            : static_cast<long long>(m_chunkInfo.getMaxChunkSize()) -
                  static_cast<long long>(m_pSIFS ? m_pSIFS->getTotalBytesWritten() : 0);
    long long const stream =
        static_cast<long long>(m_ullMaxChunkSize) - static_cast<long long>(m_chunkInfo.getTotalPhysicalSize());
    if (stream < 1 || media < 1 || wanted < 1) return 0;
    // With 100 stream bytes left, 50 media bytes left and 200 wanted, the answer is 50. Had the
    // media count passed its limit by 100, media would be -100 and the line above would have
    // returned 0.
    return std::min({stream, media, wanted});
}

// Both lists hold one entry, the current volume and the current chunk, because the database call
// takes lists.
int DataMoverSingleInstancer::MarkChunkBadSpecific() {
    std::vector<unsigned int> volumes{static_cast<unsigned int>(m_iVolumeId)};
    std::vector<unsigned long long> chunks{static_cast<unsigned long long>(m_chunkInfo.getChunkId())};
    return StoreBadChunkInfoInDB(&volumes, &chunks, nullptr);
}

// The read side's chunk close: the chunk's totals logged, and a partial deduplicable unit
// at its end suspends the readless mode. 1, or 0 while a corrupted range is pending.
int DataMoverSingleInstancer::CloseStoreReadChunk(char const* kName) {
    // Keeps the archive file being read at the close of this chunk.
    m_nReadlessAfId = static_cast<uint32_t>(m_iCurReadAfId);
    unsigned long long const read =
        static_cast<unsigned long long>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk());
    if (!m_bReadlessMode)
        ZQlog(m_pLogDef, 1, "%s: [Total Physical bytes read - %llu] ", kName, read);
    else
        ZQlog(m_pLogDef, 1,
              "%s: [Total Physical bytes read - %llu] Number Of Links Sent in this chunk [%llu], Total bytes "
              "[%llu] saved",
              kName, read, static_cast<unsigned long long>(m_ullLinksSent),
              static_cast<unsigned long long>(m_ullBytesSaved));
    // A unit the host got part of without its signature cannot be checked as a whole.
    if (m_bNewReadless && m_LastTagheaderHBO.buf_type == PL_DATA &&
        (m_LastTagheaderHBO.flags & TAG_FLAG_DEDUPABLE) != 0) {
        ZQlog(m_pLogDef, 1, "%s: Found partial Signature data block at end of chunk. Disabling New-readlss temporarily",
              kName);
        // Both mode flags go off together, and m_bReadlessSuspended records that the mode was
        // suspended here rather than not in use.
        m_bNewReadless = false;
        m_bReadlessMode = false;
        m_bReadlessSuspended = true;
    }
    return CorruptedRangePending(kName) ? 0 : 1;
}

// The chunk's index files count as the current archive file's metadata.
bool DataMoverSingleInstancer::AddIndexSizesToArchiveFile(char const* kName) {
    // Looks up the current archive file and reads both sizes before changing any total, so a
    // failure leaves the archive file's figures untouched.
    CDMArchFileInfo* const af = m_chunkInfo.getArchFilePtrFromMap(m_nCurAfId);
    if (!af || !m_pSIFS) {
        ZQlog(m_pLogDef, 1, "Cannot find information for archive [%d] in the map.", m_nCurAfId);
        return false;
    }
    unsigned long long metaIndex = 0;
    unsigned long long sfileIndex = 0;
    CYjError e = m_pSIFS->GetChunkMetadataIndexSize(metaIndex);
    if (e.IsError()) {
        ZQlog(m_pLogDef, 1, "%s: Cannot get the chunk metadata index size, error=%s", kName,
              e.AsString().c_str());
        return false;
    }
    e = m_pSIFS->GetSfileContainerIndexSize(sfileIndex);
    if (e.IsError()) {
        ZQlog(m_pLogDef, 1, "%s: Cannot get the sfile container index size, error=%s", kName,
              e.AsString().c_str());
        return false;
    }
    ZQlog(m_pLogDef, 1, "%s: Container metadata index [%llu]. SFile container index size [%llu]", kName,
          metaIndex, sfileIndex);
    // The SFile index counts as primary metadata, the chunk metadata index as secondary. Both are
    // added to what is there, so a second call for the same chunk would count them twice.
    af->m_primaryMetaDataSize += static_cast<int64_t>(sfileIndex);
    af->m_secondaryMetaDataSize += static_cast<int64_t>(metaIndex);
    return true;
}

// Returns 1 for a closed chunk and 0 for a failure, the reverse of the methods it calls. On the
// write side the order matters: finish the current block, drain the queue, count the index files,
// flush and commit, then reset the per-chunk state. A failure returns before the reset.
int DataMoverSingleInstancer::CloseChunkSpecific() {
    char const* const kName = "DataMoverSingleInstancer::CloseChunkSpecific()";
    if (m_iMode != 1) return CloseStoreReadChunk(kName);
    m_llNewBytesSinceCommit = 0;
    ZQlog(m_pLogDef, 1, "%s: Entered. ZQSIDevice [%s], IsSIData [%s]", kName, TrueFalse(m_bZQSIDevice),
          TrueFalse(m_bIsSIData));
    if (m_bZQSIDevice) {
        if (!m_bIsSIData) {
            // Outside deduplicable data the current block must be of type 0, and inside it of type
            // 1. Any other pairing means that the block and m_bIsSIData disagree, and the close
            // stops before submitting it.
            if (m_pCurBlk && m_pCurBlk->Type != 0) {
                ZQlog(m_pLogDef, 1, "%s [%d]: Internal Error. Current block of type [%d].", kName, __LINE__,
                      m_pCurBlk->Type);
                return 0;
            }
        } else {
            if (m_pCurBlk && m_pCurBlk->Type != 1) {
                ZQlog(m_pLogDef, 1, "%s [%d]: Internal Error. Current block of type [%d].", kName, __LINE__,
                      m_pCurBlk->Type);
                return 0;
            }
            // Deduplicable data that no signature completed goes into the metadata file as
            // it was received.
            if (m_pCurBlk) {
                // The block becomes type 0, and its bytes join the metadata count before
                // SubmitDataBlock runs. The check near the end of this method expects that count
                // to be back at 0.
                m_pCurBlk->Type = 0;
                m_BytesInMetadataBuf += static_cast<int32_t>(m_pCurBlk->BytesUsed);
            }
            m_bIsSIData = false;
        }
        int r = SubmitDataBlock();
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: SubmitDataBlock failed. iRet [%d]", kName, __LINE__, r);
            return 0;
        }
        // Submitted blocks are finished before the sizes are taken and the files flushed; one that
        // completed later would miss the flush and the commit below.
        r = WaitAndProcessAllBlocks();
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: WaitAllBlocks failed. iRet [%d]", kName, __LINE__, r);
            return 0;
        }
        // With no current archive file there is nothing to charge the index sizes to, so the step
        // is skipped. With one, failing to read a size fails the close.
        if (m_nCurAfId != 0 && !AddIndexSizesToArchiveFile(kName)) return 0;
        r = FlushAndUpdateDDB();
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "%s: FlushAndCommitPrimaryIds failed. iRet [%d]\n", kName, r);
            return 0;
        }
    }
    if (m_pSIFS)
        ZQlog(m_pLogDef, 1, "[DEBUG] chunk physical size [%lld] chunk media size [%lld]",
              static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()),
              static_cast<long long>(m_pSIFS->getTotalBytesWritten()));
    m_nReadBufFilled = 0;
    m_nReadBufPos = 0;
    m_bIsSIData = false;
    m_nObjectNumber = 0;
    // By now each staged byte must have been handed on. Anything left would otherwise slip into
    // the next chunk, so the close is reported as failed.
    if ((m_pCurBlk && m_pCurBlk->BytesUsed != 0) || m_BytesInMetadataBuf != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Internal Error. Data left behind: BytesInMetadataBuf [%d].", kName, __LINE__,
              m_BytesInMetadataBuf);
        return 0;
    }
    // The SFile position belongs to the chunk just closed. Its number becomes 4294967295, the
    // largest 32-bit value, rather than 0, so that it cannot be taken for a low SFile number.
    m_nCurSFileNumber = ~uint32_t{0};
    m_ullCurSFileOffset = 0;
    m_RefHdrPrimary = CPrimaryRecord{};
    m_nSIMode = 0;
    // The chunk is fully flushed and reset at this point, yet a corrupted range still pending
    // makes the result 0.
    return CorruptedRangePending(kName) ? 0 : 1;
}
