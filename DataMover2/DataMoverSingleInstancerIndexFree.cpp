// Index-free restore of a deduplicated chunk: its records from first to last, headers and
// data in separate calls, links followed into their stored blocks.
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/TagHeader.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"

// Hands out a chunk's records in order, the caller asking in turn for a tag header and for the
// data behind it. The entry method takes both locks, refuses to go on after an error and picks the
// source: partial bytes, a corrupted range's substitute or the media. The header step leaves the
// archive file id in m_ullIndexFreeArchFileId, and the data step relies on it and on
// m_LastTagheaderHBO, so data must be read after its own header. CountIndexFreeTagData then
// decides by record type how far the counters move, and the end-of-chunk test depends on them.
int DataMoverSingleInstancer::ReadChunkForIndexFreeRestore(char* buffer, DMReadParams& params, bool& endOfChunk,
                                                           unsigned long long& recordOffset) {
    endOfChunk = false;
    params.archFileId = -1;
    params.physicalBytesRead = -1;
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, m_jobContext.jobId, false);
    DMStateStack state(this, DM_READ);
    // Partial bytes go first. A corrupted range cannot be opened while they are pending, as
    // InitAuxCopyCorruptedChunkInfo refuses unless m_partialBytesRead is -1.
    if (m_partialBytesRead != -1) return ProcessPartialBytes(buffer, params, endOfChunk, recordOffset);
    ResetPartialBytes();
    if (m_bCorruptedChunk) return ProcessCorruptedBytes(buffer, params, endOfChunk, recordOffset);
    if (params.readTagHeader) return IndexFreeReadTagHeader(buffer, params, endOfChunk, recordOffset);
    return IndexFreeReadTagData(buffer, params, recordOffset);
}

int DataMoverSingleInstancer::IndexFreeReadTagHeader(char* buffer, DMReadParams& params, bool& endOfChunk,
                                                     unsigned long long& recordOffset) {
    // Asked before the end-of-chunk test because the byte count can be complete while a record is
    // still due; the other order would end the chunk too early.
    if (SignatureOwed()) {
        ZQlog(m_pLogDef, 2, "Completed Reading the chunk but readless looks for PL_DM_SI_END, so continuing read");
    } else if (m_chunkInfo.IsEndOfChunkReached()) {
        ZQlog(m_pLogDef, 1, "Completed Reading the chunk");
        params.physicalBytesRead = params.logicalBytesRead = 0;
        endOfChunk = true;
        return 0;
    }
    tag_header_t hdr{};
    int const r = ReadTagHeader(buffer, hdr, true, nullptr, nullptr);
    if (r != kTagHeaderSize) return IndexFreeTagHeaderNotRead(r, params, endOfChunk);
    auto* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer);
    // The flags are taken from the raw buffer, hence the conversion. The first header without the
    // dedupable flag ends the suspension of readless mode, and the link byte count starts again
    // from 0.
    if (m_bReadlessSuspended && (zqbe::FromBE(nbo->flags) & TAG_FLAG_DEDUPABLE) == 0) {
        ZQlog(m_pLogDef, 1, "Resuming New-readlss...");
        m_bNewReadless = true;
        m_bReadlessMode = true;
        m_bReadlessSuspended = false;
        m_ullLinkBytesRead = 0;
    }
    // Headers of the two signature types are left out of the chunk's read size; their data is
    // treated specially in CountIndexFreeTagData as well.
    if (hdr.buf_type != kClientSignatureRecordType && hdr.buf_type != PL_FS_SIGNATURE)
        m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
    nbo->next_hdr_offset = 0;
    int afId = static_cast<int>(hdr.afile_id);
    if (!AssignLoneArchFileId(nbo, afId,
                              "**ERROR** ReadChunkForIndexFreeRestore(): Read a tag header with arch file id = 0 "
                              "in a multiplexed chunk.This could be because an older client took part in data "
                              "multiplexing, whcih is not allowed"))
        return -1;
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!af) {
        ZQlog(m_pLogDef, 1, "Cannot find archive file info for afid [%d]", afId);
        return -1;
    }
    // Kept for the data call that follows, which looks up its archive file by this id.
    m_ullIndexFreeArchFileId = static_cast<uint64_t>(afId);
    // Taken before the offset moves on, so the caller gets the position of the header itself.
    recordOffset = static_cast<unsigned long long>(af->m_currentPhysicalOffset);
    af->m_currentPhysicalOffset += kTagHeaderSize;
    params.archFileId = afId;
    params.physicalBytesRead = kTagHeaderSize;
    params.logicalBytesRead = 0;
    return 0;
}

// Sorts out a header read that did not give a full header. A result of 0 is a normal end only if
// the chunk's count is complete; otherwise endOfChunk is set but -1 is returned. Other results
// return -1 and leave endOfChunk false.
int DataMoverSingleInstancer::IndexFreeTagHeaderNotRead(int r, DMReadParams& params, bool& endOfChunk) {
    if (r == 0) {
        if (LinkReadMismatch()) {
            LogLinkReadMismatch(0, "Tag Header", __LINE__);
            MarkSfileChunkBad();
            LogPrimaryFileDetails();
        }
        bool const atEnd = m_chunkInfo.IsEndOfChunkReached();
        if (!atEnd) ZQlog(m_pLogDef, 1, "Encountered EOF when chunk has not been read completely");
        params.physicalBytesRead = params.logicalBytesRead = 0;
        endOfChunk = true;
        return atEnd ? 0 : -1;
    }
    if (LinkReadMismatch()) {
        LogLinkReadMismatch(r, "Tag Header", __LINE__);
        // A result of -2 is the one failure here that does not mark the stored block's chunk as
        // bad.
        if (r != -2) MarkSfileChunkBad();
        LogPrimaryFileDetails();
    }
    return -1;
}

int DataMoverSingleInstancer::IndexFreeReadTagData(char* buffer, DMReadParams& params,
                                                   unsigned long long& recordOffset) {
    int const n = params.physicalBytesToBeRead;
    int const r = ReadDataSpecific(buffer, n, eTagData, eReadFromData, 0);
    // A short read fails just like an error, and no counter has moved by then.
    if (r != n) {
        ZQlog(m_pLogDef, 1, "CurrentReadSize [%d]. Failed to read [%d] bytes from the media while reading Tag Data.", r,
              n);
        LogPrimaryFileDetails();
        if (LinkReadMismatch()) {
            LogLinkReadMismatch(r, "Tag Data", __LINE__);
            if (r != -2) MarkSfileChunkBad();
        }
        return -1;
    }
    // Stays n for ordinary records; links and signatures replace it below.
    int64_t advance = n;
    if (!CountIndexFreeTagData(buffer, n, advance)) return -1;
    int const afId = static_cast<int>(m_ullIndexFreeArchFileId);
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!af) {
        ZQlog(m_pLogDef, 1, "Cannot find archive file info for afid [%d]", afId);
        return -1;
    }
    recordOffset = static_cast<unsigned long long>(af->m_currentPhysicalOffset - kTagHeaderSize);
    af->m_currentPhysicalOffset += advance;
    params.physicalBytesRead = params.logicalBytesRead = n;
    return 0;
}

// Adds the record's data to the chunk's read size and sets advance, the step for the archive
// file's offset. The two can differ from n and from each other.
bool DataMoverSingleInstancer::CountIndexFreeTagData(char const* buffer, int n, int64_t& advance) {
    switch (m_LastTagheaderHBO.buf_type) {
    case PL_DM_SI_LINK: {
        SILinkHdr link;
        if (n < static_cast<int>(sizeof link)) {
            ZQlog(m_pLogDef, 1, "[ERROR] Invalid link data size [%d]", n);
            return false;
        }
        std::memcpy(&link, buffer, sizeof link);
        // The header was counted when it was read, so it is taken off here: a linked size of
        // kTagHeaderSize + 4096 counts as 4096, whatever n is. The subtraction is unsigned, so a
        // size smaller than the header wraps to a huge value and trips the range test.
        uint64_t const s = GetLinkedDataPhysicalSizeNBO(&link) - kTagHeaderSize;
        if (s > 0xFFFFFFFFull && !zqassert("ullPhysicalDataSize <= (UINT)(~(UINT)0)", __FILE__,
                                           "ReadChunkForIndexFreeRestore", __LINE__))
            return false;
        m_chunkInfo.IncrementChunkReadSize2(static_cast<long long>(s), 0);
        advance = static_cast<int64_t>(s);
        break;
    }
    case kClientSignatureRecordType: {
        // The payload's inserted flag at 4 and status at 5, its primary's block size at 0x78
        // and tag-header count at 0x68.
        constexpr int kSizeAt = 0x78;
        constexpr int kTagCountAt = 0x68;
        // Both fields must lie inside the payload: 0x78 + 8 is 128, so a record of 127 bytes adds
        // nothing to the read size.
        if (n >= kSizeAt + 8 && (buffer[4] == 0 || buffer[5] == 3)) {
            uint64_t size = 0;
            uint32_t count = 0;
            std::memcpy(&size, buffer + kSizeAt, sizeof size);
            std::memcpy(&count, buffer + kTagCountAt, sizeof count);
            // Adds the block's size plus one header for each tag header in it: size 1000 and count
            // 2 add 1000 + 2 * kTagHeaderSize. The archive file's offset still does not move for
            // this data.
            m_chunkInfo.IncrementChunkReadSize2(
                static_cast<long long>(zqbe::FromBE(size) + uint64_t{kTagHeaderSize} * zqbe::FromBE(count)), 0);
        }
        advance = 0;
        break;
    }
    case PL_FS_SIGNATURE:
        advance = 0;
        break;
    default:
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        break;
    }
    return true;
}
