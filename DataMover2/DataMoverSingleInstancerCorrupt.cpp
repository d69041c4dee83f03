// Damaged ranges of a deduplicated chunk read without an index: substitute records stand
// in for the range and reading goes on at the next file header.
#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/DmErrorCodes.h"
#include "platform/server/MMErrorCodes.h"

// Replaces unreadable bytes in a dedup chunk with generated records so that a sequential read can
// carry on. IsChunkCorrupted tells damage from other failures, and InitAuxCopyCorruptedChunkInfo
// goes back to the failed record, fixes the limits of the range and sets m_bCorruptedChunk. While
// that flag is set, ReadChunkForIndexFreeRestore passes its reads to ProcessCorruptedBytes, which
// needs both the flag and m_pCorruptedChunkInfo and moves the archive file and chunk counters by
// what it hands out. OnEndOfProcessCorruptedBytes closes the range and moves the metadata reader
// past it.
bool DataMoverSingleInstancer::IsChunkCorrupted() {
    ZQlog(m_pLogDef, 1, "Data Mover ErrorCode [%d]", m_iErrorCode);
    // Just these three codes count as damaged data; for other errors the method returns false
    // before the chunk ids are logged.
    if (m_iErrorCode != DmErr::kTagHeaderConvert && m_iErrorCode != DmErr::kDataCrcMismatch &&
        m_iErrorCode != MMErr::kCorruptData)
        return false;
    ZQlog(m_pLogDef, 1, "Current Chunk [%llu]. Corrupted Chunk [%llu]",
          static_cast<unsigned long long>(m_chunkInfo.getChunkId()), static_cast<unsigned long long>(GetOrigChunkId()));
    return true;
}

// While a link is being followed the bytes come from the primary file's chunk, so that id is the
// one to blame, or 0 if no primary file is open. Otherwise it is the chunk being read.
long long DataMoverSingleInstancer::GetOrigChunkId() {
    if (m_bZQSIDevice && m_bProcessingLink)
        return m_pPrimaryFile ? static_cast<long long>(m_pPrimaryFile->GetChunkId()) : 0;
    return m_chunkInfo.getChunkId();
}

// Drops buffered bytes and link state so that the next read starts afresh. It leaves the error
// flag, the partial byte count and the corrupted range alone. On false the fields are already
// cleared; only the link check queue could not be emptied.
bool DataMoverSingleInstancer::ResetReaderState() {
    m_nReadBufFilled = 0;
    m_nReadBufPos = 0;
    m_nMetaBufUsed = 0;
    m_nMetaBufWritten = 0;
    m_bUsingPrimaryFile = false;
    m_nSIMode = 0;
    m_bLinkDataOpen = false;
    m_bProcessingLink = false;
    m_bTagHdrPending = false;
    m_pCurLinkCheckMsg = nullptr;
    m_ullLinkBytesRead = 0;
    if (CleanupAsyncLinkCheckQueue() != 0) {
        ZQlog(m_pLogDef, 1, "%s: Cannot discard off link check messages.", "DataMoverSingleInstancer::ResetReaderState");
        return false;
    }
    return true;
}

// Returns 1 once the substitute is in place and 0 on refusal. Pass headerFailed as true when the
// tag header itself could not be read, and false when its data failed after the header had been
// handed out.
int DataMoverSingleInstancer::InitAuxCopyCorruptedChunkInfo(bool headerFailed) {
    char const* const fn = "DataMoverSingleInstancer::InitAuxCopyCorruptedChunkInfo";
    unsigned long long const chunkId = static_cast<unsigned long long>(m_chunkInfo.getChunkId());
    if (!m_bZQSIDevice) {
        ZQlog(m_pLogDef, 1, "%s: Failed to fill corrupted bytes with dummy data. m_bZQSIDevice [%d]", fn, 0);
        return 0;
    }
    if (m_partialBytesRead != -1) {
        ZQlog(m_pLogDef, 1, "%s: Failed to fill corrupted bytes with dummy data. m_partialBytesRead [%d]", fn,
              m_partialBytesRead);
        return 0;
    }
    if (m_bCorruptedChunk || m_pCorruptedChunkInfo) {
        ZQlog(m_pLogDef, 1, "%s: Previous buffer is not empty while processing corrupted chunk. [Chunk -  %llu]", fn,
              chunkId);
        return 0;
    }
    // From here on a refusal is not free of side effects: the buffers and link state are gone even
    // if a later check returns 0.
    if (!ResetReaderState()) {
        ZQlog(m_pLogDef, 1, "%s: Failed to reset reader state.", fn);
        return 0;
    }
    int const afId = m_chunkInfo.getLoneArchiveFileId();
    CDMArchFileInfo* af = afId > 0 ? m_chunkInfo.getArchFilePtrFromMap(afId) : nullptr;
    if (!af) {
        ZQlog(m_pLogDef, 1, "%s: Cannot find archive file info for afid [%d]", fn,
              static_cast<int>(m_ullIndexFreeArchFileId));
        return 0;
    }
    // The failed record's header went out already: the range starts at it.
    if (!headerFailed) {
        // Both counters go back together because ProcessCorruptedBytes will advance both again for
        // the substitute header. A header at offset 5000 had moved the archive file to 5000 +
        // kTagHeaderSize; this restores 5000.
        af->m_currentPhysicalOffset -= kTagHeaderSize;
        m_chunkInfo.DecrementChunkReadSize(kTagHeaderSize);
    }
    unsigned long long const afOffset = static_cast<unsigned long long>(af->m_currentPhysicalOffset);
    unsigned long long const endOfChunkOffset =
        static_cast<unsigned long long>(af->m_physicalStartOffset + af->m_physicalSizeInChunk);
    // The valid range is half open: with start 1000 and size 500 the end is 1500, so 1499 passes
    // and 1500 is refused, as no bytes would be left to replace.
    if (!(af->m_physicalStartOffset <= af->m_currentPhysicalOffset && afOffset < endOfChunkOffset)) {
        ZQlog(m_pLogDef, 1,
              "%s: Invalid AF offsets: [Afile - %d] [Chunk -  %llu] [AFOffset - %llu] [EndOfChunkOffset - %llu]", fn,
              afId, chunkId, afOffset, endOfChunkOffset);
        return 0;
    }
    ChunkMetaDataIndexEntry next{};
    bool found = false;
    // A result of -1 is a failed lookup and ends the attempt, whereas found == false merely means
    // that no later file header exists.
    if (!m_pSIFS || m_pSIFS->GetNextFileHdrOffset(afOffset, found, next) == -1) {
        ZQlog(m_pLogDef, 1, "%s: Unable to get the next AF offset . [Afile - %d] ] [Chunk -  %llu] [AFOffset - %llu]",
              fn, afId, chunkId, afOffset);
        return 0;
    }
    if (!found) {
        ZQlog(m_pLogDef, 1,
              "%s: NextAfOffset will default to EndOfChunkOffset. [Afile - %d] [Chunk -  %llu] [AFOffset - %llu] "
              "[EndOfChunkOffset - %llu]",
              fn, afId, chunkId, afOffset, endOfChunkOffset);
        // Clearing the entry first leaves AOffset as its only meaningful field, so the range runs
        // to the end of this archive file's part of the chunk.
        next = ChunkMetaDataIndexEntry{};
        next.AOffset = endOfChunkOffset;
    }
    m_pCorruptedChunkInfo = std::make_unique<AuxCopyCorruptedChunkInfo>(m_pLogDef);
    if (!m_pCorruptedChunkInfo->Initialize(afId, afOffset, endOfChunkOffset, next)) {
        // A half-initialized object must not stay behind, or the check for a previous buffer above
        // would refuse the next attempt.
        m_pCorruptedChunkInfo.reset();
        return 0;
    }
    m_bCorruptedChunk = true;
    // The failed read must not block the calls that hand out the substitute.
    m_bErrorOccured = false;
    setErrorCode(0);
    return 1;
}

// Serves one header or one piece of data per call, as params.readTagHeader asks. Returns 0 on
// success and -1 on failure, and closes the range itself once its last byte is out.
int DataMoverSingleInstancer::ProcessCorruptedBytes(char* buffer, DMReadParams& params, bool& endOfChunk,
                                                    unsigned long long& recordOffset) {
    char const* const fn = "DataMoverSingleInstancer::ProcessCorruptedBytes";
    if (!m_pCorruptedChunkInfo || !m_bCorruptedChunk) return -1;
    // Gets here when the chunk's count is complete while the range is still open. Bytes left in
    // the range then make OnEndOfProcessCorruptedBytes fail, so the call returns -1 although
    // endOfChunk is set.
    if (m_chunkInfo.IsEndOfChunkReached()) {
        ZQlog(m_pLogDef, 1, "%s: Completed Reading the chunk", fn);
        params.physicalBytesRead = params.logicalBytesRead = 0;
        endOfChunk = true;
        return OnEndOfProcessCorruptedBytes() ? 0 : -1;
    }
    int const afId = m_pCorruptedChunkInfo->GetAfId();
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!af) {
        ZQlog(m_pLogDef, 1, "%s: Cannot find archive file info for afid [%d]", fn, afId);
        return -1;
    }
    m_ullIndexFreeArchFileId = static_cast<uint64_t>(afId);
    if (!params.readTagHeader) {
        int const n = params.physicalBytesToBeRead;
        // Never more than the range still holds: the substitute's own headers announce that.
        if (n < 0 || n > m_pCorruptedChunkInfo->GetBytesRemianing()) {
            ZQlog(m_pLogDef, 1, "%s: Cannot get next tag data AfId [%d] Bytes Remaining [%lld] Bytes Asked [%d]", fn,
                  afId, static_cast<long long>(m_pCorruptedChunkInfo->GetBytesRemianing()), n);
            return -1;
        }
        m_pCorruptedChunkInfo->GetNextTagData(buffer, static_cast<unsigned>(n));
        // The header call has already moved the offset past the header, so subtracting its size
        // reports the start of the record: data behind a header at 5000 is reported as 5000.
        recordOffset = static_cast<unsigned long long>(af->m_currentPhysicalOffset - kTagHeaderSize);
        params.physicalBytesRead = params.logicalBytesRead = n;
    } else {
        auto* header = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer);
        if (!m_pCorruptedChunkInfo->GetNextTagHdr(header)) {
            ZQlog(m_pLogDef, 1, "%s: Cannot get next tag header AfId [%d] Bytes Remaining [%lld]", fn, afId,
                  static_cast<long long>(m_pCorruptedChunkInfo->GetBytesRemianing()));
            return -1;
        }
        recordOffset = static_cast<unsigned long long>(af->m_currentPhysicalOffset);
        params.physicalBytesRead = kTagHeaderSize;
        params.logicalBytesRead = 0;
        // The generated header is in big-endian order like one from the media, so the type is
        // converted before it is kept in the host-order copy.
        m_LastTagheaderHBO.buf_type = zqbe::FromBE(header->buf_type);
        params.archFileId = afId;
    }
    // Substitute bytes count like stored ones; otherwise the end-of-chunk test would no longer
    // match the position in the chunk.
    af->m_currentPhysicalOffset += params.physicalBytesRead;
    m_chunkInfo.IncrementChunkReadSize(params.physicalBytesRead, 0);
    // Closing the range with its last byte, not on the next call, lets that next call read from
    // the media again.
    if (m_pCorruptedChunkInfo->GetBytesRemianing() == 0) {
        ZQlog(m_pLogDef, 1, "%s: Completed replacing corrupted bytes with dummy data for afid [%d]", fn,
              static_cast<int>(m_ullIndexFreeArchFileId));
        if (!OnEndOfProcessCorruptedBytes()) return -1;
    }
    return 0;
}

// Must run while m_pCorruptedChunkInfo still exists, since the offsets for resuming come from it.
// A false result makes ProcessCorruptedBytes return -1.
bool DataMoverSingleInstancer::OnEndOfProcessCorruptedBytes() {
    bool result = true;
    m_bCorruptedChunk = false;
    if (!ResetReaderState()) {
        ZQlog(m_pLogDef, 1, "%s: Failed to reset reader state.", "DataMoverSingleInstancer::OnEndOfProcessCorruptedBytes");
        return false;
    }
    unsigned long long const nextMeta = m_pCorruptedChunkInfo->GetNextMetaOffset();
    // A seek is needed only if more of the chunk follows. A null m_pSIFS counts as a failed seek,
    // and m_ullMetaOffset changes only after a successful one.
    if (!m_chunkInfo.IsEndOfChunkReached()) {
        if (m_pSIFS && m_pSIFS->SetSeekOffset2(nextMeta, m_pCorruptedChunkInfo->GetNextNonSIDataOffset()) == 0) {
            m_nSIMode = 0;
            m_ullMetaOffset = nextMeta;
            ZQlog(m_pLogDef, 1, "Successfully seeked to offset [%llu] in chunk meta data file. Current offset [%llu]",
                  nextMeta, static_cast<unsigned long long>(m_pSIFS->GetMetaDataFileOffset()));
        } else {
            // Reading on from where the metadata reader stands would hand out the damaged
            // range's records behind the substitute.
            ZQlog(m_pLogDef, 1, "Failed to seek to offset [%llu] in chunk meta data file.", nextMeta);
            result = false;
        }
    } else if (m_pCorruptedChunkInfo->GetBytesRemianing() != 0) {
        ZQlog(m_pLogDef, 1, "End of chunk is reached before copying the dummy data for the corrupted bytes.");
        result = false;
    }
    // Released even when the seek failed, so that a later range is not refused because of this
    // one.
    m_pCorruptedChunkInfo.reset();
    return result;
}

// Tells whether a substitute range is still open, and changes nothing. The argument who is just
// the caller's name for the log.
bool DataMoverSingleInstancer::CorruptedRangePending(char const* who) {
    if (!m_bCorruptedChunk) return false;
    ZQlog(m_pLogDef, 1, "%s: Found partial corrupted bytes buffer at end of chunk.", who);
    return true;
}
