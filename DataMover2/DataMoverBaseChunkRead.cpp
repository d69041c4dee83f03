// The chunk-wise record readers of the data mover (whole records for an auxiliary copy,
// headers and data apart for an index-free restore) and the records they hold when a
// chunk ends inside one.
#include <cstring>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/dmchunkhelper.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/TagHeader.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"

namespace {



// A read that reached the end of the chunk: nothing read, and 0.
int EndOfChunkRead(DMReadParams& params, bool& endOfChunk) {
    // The readers mostly return this as a success, so the host has to look at endOfChunk before
    // using the buffer. params.archFileId is not touched and may still name a record that was
    // passed over.
    params.physicalBytesRead = params.logicalBytesRead = 0;
    endOfChunk = true;
    return 0;
}

}  // namespace

// ---- held records ----

void DataMoverBaseTapeCat::ResetPartialBytes() {
    // -1 is the mark for nothing held; 0 is a real count, for data cut before its first byte.
    // m_bPartialHeaderOnly is not cleared here but by the callers that depend on it.
    m_partialBytesRead = -1;
    m_partialBytesIndex = 0;
    m_residualBytesToRead = 0;
}

// Keeps the beginning of a cut record at the front of the discard buffer. The missing bytes,
// counted in m_residualBytesToRead, are appended right behind it by the next chunk open, which is
// why their room is checked now. On failure nothing stays held.
bool DataMoverBaseTapeCat::HoldPartialBytes(char const* src, int count, bool startsWithHeader) {
    // The sum is formed in 64 bits, as two large int values could overflow and slip past the
    // limit.
    if (count < 0 || m_residualBytesToRead < 0 ||
        static_cast<int64_t>(count) + m_residualBytesToRead > kReadBufferSize || !m_pReadDiscardBuffer) {
        SetErrorStringF("**ERROR** A record of %d held and %d residual bytes does not fit the read buffer in chunk %lld",
                        count, m_residualBytesToRead, static_cast<long long>(m_chunkInfo.getChunkId()));
        FailWith(DmErr::kTagHeaderConvert, DmEvent::kBadTagDataOnRead);
        MarkJobAsVerificationFailed();
        ResetPartialBytes();
        return false;
    }
    // The source can be the discard buffer itself, as when the index-free reader passes over a
    // record, so memcpy would not do.
    std::memmove(m_pReadDiscardBuffer.get(), src, static_cast<size_t>(count));
    m_partialBytesRead = count;
    m_partialBytesIndex = 0;
    // Tells HeldRecordHeader() where to find the header: in these bytes, or in the copy of the one
    // handed out last.
    m_bHeldStartsWithHeader = startsWithHeader;
    return true;
}

// Tells apart a chunk that ends before a header and one that ends inside it. ReadChunk() treats
// both alike, but the index-free reader has to remember that it holds a header alone.
DataMoverBaseTapeCat::TagHeaderRead DataMoverBaseTapeCat::ReadNextTagHeader(char* buffer) {
    if (m_chunkInfo.IsEndOfChunkReached()) {
        ZQlog(m_pLogDef, 1, "Completed Reading the chunk");
        return TagHeaderRead::kEndOfChunk;
    }
    int const h = ReadData(buffer, kTagHeaderSize, eTagHdr, m_nCurrentAFileId);
    if (h == 0) return TagHeaderRead::kEndOfChunk;
    if (h < 0) return TagHeaderRead::kFailed;
    // Counted even if short: the bytes before the cut belong to this chunk, and
    // ProcessPartialBytes() later counts just the residual towards the next.
    m_chunkInfo.IncrementChunkReadSize(h, 0);
    if (h >= kTagHeaderSize) return TagHeaderRead::kWhole;
    // The callers reset m_partialBytesRead before reading, so a value other than -1 comes from
    // this read and marks a cut. A short header without it is a failed read.
    if (m_partialBytesRead == -1 || !HoldPartialBytes(buffer, m_partialBytesRead, true)) return TagHeaderRead::kFailed;
    return TagHeaderRead::kShortHeld;
}

// Settles an archive file id of 0. With several archive files in the chunk the record cannot be
// assigned, and the caller's error text is set. Otherwise the lone file's id goes into afId and,
// in media byte order, into the header that is handed out.
bool DataMoverBaseTapeCat::AssignLoneArchFileId(_PIPE_LINE_TAG_HEADER* nbo, int& afId, char const* multiplexedError) {
    if (afId != 0) return true;
    if (m_chunkInfo.getArchFileInfoMapSize() > 1) {
        SetErrorString(multiplexedError);
        return false;
    }
    afId = m_chunkInfo.getLoneArchiveFileId();
    nbo->afile_id = zqbe::ToBE(static_cast<uint32_t>(afId));
    return true;
}

// Needs a whole header, so if the header itself was cut, the next chunk must have been opened and
// the rest appended before this is called.
bool DataMoverBaseTapeCat::HeldRecordHeader(_PIPE_LINE_TAG_HEADER& hbo, char const* caller) {
    // Held bytes that are only data belong to the record whose header went out last.
    auto const* nbo = m_bHeldStartsWithHeader ? reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(m_pReadDiscardBuffer.get())
                                              : &m_lastHandedTagHeaderNBO;
    if (DmConvertFromNtoHTagHeader(&hbo, nbo, 2, caller, static_cast<int>(m_ullIndexFreeArchFileId)) != 0) {
        MarkJobAsVerificationFailed();
        return false;
    }
    // In a chunk with several archive files the id stays 0 without an error from here;
    // ProcessPartialBytes() refuses it in both places that use the result.
    if (hbo.afile_id == 0 && m_chunkInfo.getArchFileInfoMapSize() == 1)
        hbo.afile_id = static_cast<uint32_t>(m_chunkInfo.getLoneArchiveFileId());
    return true;
}

// Gives out held bytes from m_partialBytesIndex on, as many as physicalBytesToBeRead says. With
// readTagHeader set the piece is a header, and data held behind it stays for the next call. With
// the flag clear the piece must be the last of the record; then the offsets are settled and the
// held state is reset. A header held without data is settled in the last block.
int DataMoverBaseTapeCat::ProcessPartialBytes(char* buffer, DMReadParams& params, bool& endOfChunk,
                                              unsigned long long& offset) {
    if (m_partialBytesRead == -1) {
        SetErrorString("**ERROR** Invalide function call: ProcessPartialBytes(). ");
        return -1;
    }
    int const request = params.physicalBytesToBeRead;
    // With 6000 bytes held, 4000 residual and 1000 already given out, 9000 are available.
    int const available = m_partialBytesRead + m_residualBytesToRead - m_partialBytesIndex;
    if (request < 0 || request > available || params.logicalBytesToBeRead < 0 ||
        params.logicalBytesToBeRead > kReadBufferSize) {
        zqassert("readParams.physicalBytesToBeRead <= (m_partialBytesRead+m_residualBytesToRead)-m_partialBytesIndex",
                 __FILE__, "DataMoverBaseTapeCat::ProcessPartialBytes", __LINE__);
        return -1;
    }
    std::memcpy(buffer, m_pReadDiscardBuffer.get() + m_partialBytesIndex, static_cast<size_t>(request));
    params.physicalBytesRead = request;
    params.logicalBytesRead = params.logicalBytesToBeRead;
    m_partialBytesIndex += request;

    char const* const caller = "DataMoverBase::ProcessPartialBytes";
    if (!params.readTagHeader) {
        // The held bytes were counted when the previous chunk was read, so just the residual
        // counts towards this one.
        m_chunkInfo.IncrementChunkReadSize(m_residualBytesToRead, 0);
        _PIPE_LINE_TAG_HEADER hbo;
        if (!HeldRecordHeader(hbo, caller)) return -1;
        params.archFileId = static_cast<int>(hbo.afile_id);
        CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(params.archFileId);
        if (!record || params.archFileId == 0) {
            SetErrorString("**ERROR** ProcessPartialBytes(): Failed to get archive file from the map. ");
            SetJobPendingReason(DmEvent::kBadTagDataOnRead, EV_MSG_TYPE_300, 0, nullptr);
            return -1;
        }
        // For 6000 bytes held and 4000 residual, the archive file's offset moves by 4000: the held
        // part lies before its start in this chunk.
        record->m_currentPhysicalOffset += m_residualBytesToRead;
        // Bytes left over here would be lost in the reset below.
        if (m_partialBytesIndex != m_partialBytesRead + m_residualBytesToRead) {
            zqassert("m_partialBytesIndex == m_partialBytesRead + m_residualBytesToRead", __FILE__,
                     "DataMoverBaseTapeCat::ProcessPartialBytes", __LINE__);
            return -1;
        }
        ZQlog(m_pLogDef, 1,
              "Partial bytes offset of archive file [%llu], Current chunk offset of archive file [%llu]. Partial Data "
              "Size [%d]",
              static_cast<unsigned long long>(record->m_currentPhysicalOffset - m_residualBytesToRead),
              static_cast<unsigned long long>(record->m_currentPhysicalOffset), m_residualBytesToRead);
        // Has to come after the offset and the log, which still need m_residualBytesToRead.
        ResetPartialBytes();
        m_bPartialHeaderOnly = false;
    }
    // A data piece has just reset m_partialBytesRead to -1, so this block runs for a header call
    // alone, once all of the header has been given out.
    if (m_bPartialHeaderOnly && m_partialBytesRead != -1 &&
        m_partialBytesIndex == m_partialBytesRead + m_residualBytesToRead) {
        // The held record was only its header: hand it out as the index-free reader hands out
        // any header, naming its own archive file and offset; its data follows on the media.
        _PIPE_LINE_TAG_HEADER hbo;
        if (!HeldRecordHeader(hbo, caller)) return -1;
        int const afId = static_cast<int>(hbo.afile_id);
        CDMArchFileInfo* record = afId != 0 ? m_chunkInfo.getArchFilePtrFromMap(afId) : nullptr;
        if (!record) {
            SetErrorString("**ERROR** ProcessPartialBytes(): Failed to get archive file from the map. ");
            SetJobPendingReason(DmEvent::kBadTagDataOnRead, EV_MSG_TYPE_300, 0, nullptr);
            return -1;
        }
        m_chunkInfo.IncrementChunkReadSize(m_residualBytesToRead, 0);
        // ReadIndexFreeData() takes its archive file from here when the host next asks for the
        // data.
        m_ullIndexFreeArchFileId = static_cast<uint64_t>(afId);
        // The chunk's start offset stands just after the bytes held from the chunk before.
        m_llIndexFreeRecordOffset = record->m_currentPhysicalOffset - m_partialBytesRead;
        // With 20 bytes of the header held and an offset of 50000, the record began at 49980, and
        // the offset now moves on by the rest of the header. A header put back by
        // UndoReadTagHeader() has no residual: its full size was taken off for the record's start,
        // and the offset, which counted it before, stays.
        record->m_currentPhysicalOffset += m_residualBytesToRead;
        // A smaller request copied just part of the header, so the buffer may not contain the
        // fields edited here.
        if (request == kTagHeaderSize) {
            TagHeaderAt(buffer)->next_hdr_offset = 0;
            TagHeaderAt(buffer)->afile_id = zqbe::ToBE(static_cast<uint32_t>(afId));
            // Copied after the edits: if the chunk ends inside the data, HeldRecordHeader() gets
            // the archive file id from here.
            std::memcpy(&m_lastHandedTagHeaderNBO, buffer, kTagHeaderSize);
        }
        params.archFileId = afId;
        params.logicalBytesRead = 0;
        ResetPartialBytes();
        m_bPartialHeaderOnly = false;
    }
    // For a data piece this is the value stored when its header went out, so both calls name the
    // same place.
    offset = static_cast<unsigned long long>(m_llIndexFreeRecordOffset);
    (void)endOfChunk;
    return 0;
}

// Puts a header back so that it can be given out again. Either nothing is held and the header is
// held alone, or data without its header is held and the header goes in front of it.
int DataMoverBaseTapeCat::UndoReadTagHeader(_PIPE_LINE_TAG_HEADER* hdr) {
    if (!hdr || !m_pReadDiscardBuffer) return -1;
    char* const held = m_pReadDiscardBuffer.get();
    if (m_partialBytesRead == -1) {
        // Only the header goes back; its data is still on the media, where the next data call
        // reads it.
        std::memcpy(held, hdr, kTagHeaderSize);
        m_partialBytesRead = kTagHeaderSize;
        m_partialBytesIndex = 0;
        m_residualBytesToRead = 0;
        m_bHeldStartsWithHeader = true;
        // Makes ProcessPartialBytes() report archive file and offset for these bytes as for a
        // header just read.
        m_bPartialHeaderOnly = true;
        return 0;
    }
    // Once some held bytes have gone out, the header can no longer stand directly before the rest.
    if (m_partialBytesIndex != 0) {
        zqassert("m_partialBytesIndex == 0", __FILE__, "DataMoverBaseTapeCat::UndoReadTagHeader", __LINE__);
        return -1;
    }
    // The residual counts too, since the next chunk open still has to write it behind the shifted
    // bytes.
    if (static_cast<int64_t>(m_partialBytesRead) + m_residualBytesToRead + kTagHeaderSize > kReadBufferSize) {
        SetErrorStringF("**ERROR** UndoReadTagHeader(): %d held and %d residual bytes leave no room for the header",
                        m_partialBytesRead, m_residualBytesToRead);
        return -1;
    }
    // The held bytes move up before the header is copied, which would otherwise overwrite their
    // beginning. Old and new place can overlap, hence memmove.
    std::memmove(held + kTagHeaderSize, held, static_cast<size_t>(m_partialBytesRead));
    std::memcpy(held, hdr, kTagHeaderSize);
    m_partialBytesRead += kTagHeaderSize;
    m_bHeldStartsWithHeader = true;
    return 0;
}

// ---- whole records of a chunk ----

int DataMoverBaseTapeCat::ReadChunk(char* buffer, DMReadParams& params, bool& endOfChunk) {
    // Reads record after record into the same buffer until one is to be handed out; those of
    // archive files not in the map and those before the read start are overwritten by the next.
    // Takes no lock itself: ReadForAuxCopy() holds both while calling it.
    endOfChunk = false;
    params.archFileId = -1;
    // For held bytes the caller's params decide what comes out: physicalBytesToBeRead gives the
    // size of the piece and readTagHeader its kind.
    if (m_partialBytesRead != -1) {
        unsigned long long offset = 0;
        return ProcessPartialBytes(buffer, params, endOfChunk, offset);
    }
    ResetPartialBytes();
    for (;;) {
        TagHeaderRead const h = ReadNextTagHeader(buffer);
        if (h == TagHeaderRead::kFailed) return -1;
        if (h != TagHeaderRead::kWhole) return EndOfChunkRead(params, endOfChunk);
        _PIPE_LINE_TAG_HEADER hbo;
        if (DmConvertFromNtoHTagHeader(&hbo, TagHeaderAt(buffer), 2, "DataMoverBase::ReadChunk", m_nCurrentAFileId) != 0) {
            MarkJobAsVerificationFailed();
            return -1;
        }
        // Has to pass before the length is narrowed to int and used to fill the buffer, whose size
        // is not known here.
        if (!RecordLengthFits(hbo, "DataMoverBase::ReadChunk")) return -1;
        int const length = static_cast<int>(StoredDataLength(hbo));
        int const d = ReadData(buffer + kTagHeaderSize, length, eTagData, static_cast<int>(hbo.afile_id));
        if (d != length) {
            // If 6000 of 10000 data bytes come before the end, the header and those 6000 are held.
            // Just the 6000 are counted here, as ReadNextTagHeader() has counted the header.
            if (d >= 0 && m_partialBytesRead != -1) {
                m_chunkInfo.IncrementChunkReadSize(d, 0);
                bool const held = HoldPartialBytes(buffer, m_partialBytesRead + kTagHeaderSize, true);
                return held ? EndOfChunkRead(params, endOfChunk) : -1;
            }
            ZQlog(m_pLogDef, 1, "Failed to read [%d] bytes from the media ", d);
            return -1;
        }
        m_chunkInfo.IncrementChunkReadSize(d, 0);
        TagHeaderAt(buffer)->next_hdr_offset = 0;
        int afId = static_cast<int>(hbo.afile_id);
        if (!AssignLoneArchFileId(TagHeaderAt(buffer), afId,
                                  "**ERROR** ReadChunk(): Read a tag header with arch file id = 0 in a multiplexed "
                                  "chunk.This could be because an older client took part in data multiplexing, which "
                                  "is not allowed"))
            return -1;
        params.archFileId = afId;
        CDMArchFileInfo* record = afId > 0 ? m_chunkInfo.getArchFilePtrFromMap(afId) : nullptr;
        if (!record) continue;
        record->m_currentPhysicalOffset += kTagHeaderSize + d;
        // A logical size given by the caller wins over the header's data_size. Padding moves the
        // physical offset alone.
        if (hbo.buf_type != PL_SDM_PADDING)
            record->m_currentLogicalOffset += params.logicalBytesToBeRead != 0 ? params.logicalBytesToBeRead
                                                                               : static_cast<int64_t>(hbo.data_size);
        if (record->m_currentPhysicalOffset == record->m_physicalReadStartOffset)
            ZQlog(m_pLogDef, 1, "Reached the AuxCopy Read Start Physical Offset for archiveFileId [%d] ", afId);
        // A record that ends exactly at the start offset is still passed over. With a start of 0
        // and an offset counted from 0, the very first record goes out.
        if (record->m_currentPhysicalOffset <= record->m_physicalReadStartOffset) continue;
        TagHeaderAt(buffer)->seq_no = zqbe::ToBE(static_cast<uint64_t>(record->m_nextTagHeaderSeq++));
        // Both counts cover the header and the data as stored, so logicalBytesRead is not the
        // data_size here.
        params.physicalBytesRead = params.logicalBytesRead = kTagHeaderSize + d;
        return 0;
    }
}

// ---- index-free restore: headers and data apart ----

// The data of the record whose tag header was handed out last.
int DataMoverBaseTapeCat::ReadIndexFreeData(char* buffer, DMReadParams& params, bool& endOfChunk,
                                            unsigned long long& offset) {
    // Follows a header call, which stored the archive file in m_ullIndexFreeArchFileId. The host
    // gives the length of the data in physicalBytesToBeRead.
    int const n = params.physicalBytesToBeRead;
    if (m_chunkInfo.IsEndOfChunkReached()) {
        ZQlog(m_pLogDef, 1, "The end of the chunk is reached.. and we trying to read data of size [%d]", n);
        EndOfChunkRead(params, endOfChunk);
        // Data is due after a header, so reaching the end is a failure here, although endOfChunk
        // is set as well.
        return -1;
    }
    // Room for a header is kept free, so that UndoReadTagHeader() can still put one in front if
    // these bytes come to be held.
    if (n < 0 || n > kReadBufferSize - kTagHeaderSize) {
        SetErrorStringF("ReadChunkForIndexFreeRestore(): invalid data size [%d] for archive file [%llu]", n,
                        static_cast<unsigned long long>(m_ullIndexFreeArchFileId));
        return -1;
    }
    int const d = ReadData(buffer, n, eTagData, static_cast<int>(m_ullIndexFreeArchFileId));
    if (d != n) {
        if (d >= 0 && m_partialBytesRead != -1) {
            m_chunkInfo.IncrementChunkReadSize(d, 0);
            // The header has already gone to the host, so what is held is marked as data alone.
            return HoldPartialBytes(buffer, m_partialBytesRead, false) ? EndOfChunkRead(params, endOfChunk) : -1;
        }
        ZQlog(m_pLogDef, 1, "Failed to read [%d] bytes from the media ", d);
        return -1;
    }
    m_chunkInfo.IncrementChunkReadSize(d, 0);
    int const afId = static_cast<int>(m_ullIndexFreeArchFileId);
    CDMArchFileInfo* record = afId > 0 ? m_chunkInfo.getArchFilePtrFromMap(afId) : nullptr;
    if (!record) {
        ZQlog(m_pLogDef, 1, "Failed to find archive file info for afid [%d]", afId);
        return -1;
    }
    // The header call moved the offset past the header. For a record at 20000, taking the header's
    // size off gives 20000 again, as reported by that call. The data may be added just after this.
    m_llIndexFreeRecordOffset = record->m_currentPhysicalOffset - kTagHeaderSize;
    offset = static_cast<unsigned long long>(m_llIndexFreeRecordOffset);
    record->m_currentPhysicalOffset += d;
    params.archFileId = afId;
    params.physicalBytesRead = params.logicalBytesRead = d;
    return 0;
}

// Serves the host in turns: a call with readTagHeader set finds the next record whose archive file
// is in the map and gives out its header, and a call with it clear gives out the data. Bytes held
// from the previous chunk come before either.
int DataMoverBaseTapeCat::ReadChunkForIndexFreeRestore(char* buffer, DMReadParams& params, bool& endOfChunk,
                                                       unsigned long long& offset) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, m_jobContext.jobId, false);
    endOfChunk = false;
    params.archFileId = -1;
    params.physicalBytesRead = -1;
    if (m_partialBytesRead != -1) return ProcessPartialBytes(buffer, params, endOfChunk, offset);
    ResetPartialBytes();
    m_bPartialHeaderOnly = false;
    auto endChunk = [&] { return EndOfChunkRead(params, endOfChunk); };

    if (!params.readTagHeader) return ReadIndexFreeData(buffer, params, endOfChunk, offset);

    for (;;) {
        TagHeaderRead const h = ReadNextTagHeader(buffer);
        if (h == TagHeaderRead::kFailed) return -1;
        // Once the next chunk has supplied the rest, ProcessPartialBytes() must give these bytes
        // out as a header, with no data held behind it.
        if (h == TagHeaderRead::kShortHeld) m_bPartialHeaderOnly = true;
        if (h != TagHeaderRead::kWhole) return EndOfChunkRead(params, endOfChunk);
        // On NAS media, bytes beyond the recorded physical size that lack the magic are taken as
        // the end of the chunk, not as damage; with the magic they are read on as a record. Within
        // the size a missing magic goes on to the conversion below. The size read already includes
        // this header.
        if (m_MediaObject && m_MediaObject->isNAS() &&
            m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk() > m_chunkInfo.getTotalPhysicalSize() &&
            std::memcmp(buffer, kTagHeaderMagic, sizeof kTagHeaderMagic) != 0) {
            ZQlog(m_pLogDef, 1,
                  "Reached the End of the chunk for NAS MFS CHUNK, TotalBytesReadinChunk[%lld],TotalChunkPhysicalSize["
                  "%lld]",
                  static_cast<long long>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()),
                  static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()));
            return EndOfChunkRead(params, endOfChunk);
        }
        _PIPE_LINE_TAG_HEADER hbo;
        if (DmConvertFromNtoHTagHeader(&hbo, TagHeaderAt(buffer), 2, "DataMoverBase::ReadChunkForIndexFreeRestore",
                                       m_nCurrentAFileId) != 0) {
            MarkJobAsVerificationFailed();
            return -1;
        }
        if (!RecordLengthFits(hbo, "DataMoverBase::ReadChunkForIndexFreeRestore")) return -1;
        TagHeaderAt(buffer)->next_hdr_offset = 0;
        int afId = static_cast<int>(hbo.afile_id);
        if (!AssignLoneArchFileId(TagHeaderAt(buffer), afId,
                                  "**ERROR** ReadChunkForIndexFreeRestore(): Read a tag header with arch file id = 0 "
                                  "in a multiplexed chunk.This could be because an older client took part in data "
                                  "multiplexing, whcih is not allowed"))
            return -1;
        m_ullIndexFreeArchFileId = static_cast<uint64_t>(afId);
        if (CDMArchFileInfo* record = afId > 0 ? m_chunkInfo.getArchFilePtrFromMap(afId) : nullptr) {
            // Taken before the header is added, so that offset is where the record begins.
            m_llIndexFreeRecordOffset = record->m_currentPhysicalOffset;
            offset = static_cast<unsigned long long>(m_llIndexFreeRecordOffset);
            record->m_currentPhysicalOffset += kTagHeaderSize;
            std::memcpy(&m_lastHandedTagHeaderNBO, buffer, kTagHeaderSize);
            params.archFileId = afId;
            params.physicalBytesRead = kTagHeaderSize;
            params.logicalBytesRead = 0;
            return 0;
        }
        // The archive file is not in the map, but its data has to be read to reach the next
        // header. It goes to the discard buffer, which is free because nothing is held at this
        // point.
        int const length = static_cast<int>(StoredDataLength(hbo));
        int const d = ReadData(m_pReadDiscardBuffer.get(), length, eTagData, afId);
        if (d != length) {
            if (d >= 0 && m_partialBytesRead != -1) {
                m_chunkInfo.IncrementChunkReadSize(d, 0);
                return HoldPartialBytes(m_pReadDiscardBuffer.get(), m_partialBytesRead, false) ? endChunk() : -1;
            }
            ZQlog(m_pLogDef, 1, "Failed to read [%d] bytes from the media ", d);
            return -1;
        }
        // Data passed over counts as read too; otherwise the read size used in the NAS test would
        // lag behind the position on the media.
        m_chunkInfo.IncrementChunkReadSize(d, 0);
    }
}
