// Restore reading of a deduplicated chunk: the tag stream, its data sources and link tags.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/cargohostFS.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqAssert.h"
#include "platform/log/EvEvent.h"

namespace {

// Reading a record of this type sets m_nSIMode back to 0, so the data read after it comes from the
// metadata side and not from a run's data file.
constexpr uint32_t kHeaderOnlyRecordType = 0x9f;
constexpr char kReadTagHeaderWho[] = "ReadTagHeader";
constexpr char kReadDataSpecificWho[] = "ReadDataSpecific";
// The client-side record that stands for a block: its inserted flag, its status (3: the
// block lies in a sealed store), and its primary record.
constexpr uint32_t kClientRecordBytes = 240;
// These offsets count from the start of the record's data, behind its tag header. The primary
// record at offset 8 is used for counting when the flag byte at 4 is 0 or the status byte at 5 is
// 3.
constexpr int kClientInsertedAt = 4;
constexpr int kClientStatusAt = 5;
constexpr char kClientSealed = 3;
constexpr int kClientPrimaryAt = 8;
// The threshold record's data, as the query object writes it.
constexpr int kThresholdRecordBytes = 240;

// Takes a header already in host order. The stored size wins when it is set: stored 4096 with data
// 65536 gives 4096, stored 0 with data 512 gives 512.
uint32_t DataLength(tag_header_t const& hbo) { return hbo.stored_size ? hbo.stored_size : hbo.data_size; }

}  // namespace

// Drops the buffered bytes but keeps the allocation, which ReadFromMetaData enlarges when the new
// block size needs it. A block size that is missing, negative or too large for 32 bits once
// multiplied becomes 0, and ReadFromMetaData refuses to read with that. For example, 64 KB gives
// 65536.
void DataMoverSingleInstancer::ResetReadBuffer() {
    long long const kb = m_MediaObject ? m_MediaObject->getBlockSize() : 0;
    m_nReadBlockSize = kb > 0 && kb <= INT32_MAX / 1024 ? static_cast<int32_t>(kb * 1024) : 0;
    m_nReadBufFilled = 0;
    m_nReadBufPos = 0;
}

// One call yields either a tag header or a record's data, as params.readTagHeader says, and the
// data call relies on the header handed out before it, kept in m_LastTagheaderHBO. Both locks are
// held for the whole call, the data mover's first and the monitor's second.
int DataMoverSingleInstancer::Read(char* buf, DMReadParams& params, bool headerAndData) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMStateStack state(this, DM_READ);
    int const afId = m_nCurrentAFileId;
    // The counts start at -1, so a return on a failure path leaves them marked as failed; the
    // paths that succeed set them later.
    params.physicalBytesRead = params.logicalBytesRead = -1;
    params.archFileId = afId;

    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!af) {
        SetErrorStringF("**ERROR** Could not find the archive file info in map for arch file id %d", afId);
        setErrorCode(static_cast<int>(DmErr::kArchFileNotInMap));
        return -1;
    }
    // The entry pointer goes in by reference, because opening a chunk makes OpenChunkForRead look
    // it up again and the counting below must use that entry.
    if (!OpenChunkForRead(afId, params, af)) return -1;
    if (NothingToReadInChunk(afId, *af)) {
        params.physicalBytesRead = params.logicalBytesRead = 0;
        return 0;
    }
    if (!params.readTagHeader) return ReadRecordData(buf, params, *af, afId);
    return ReadRecordHeader(buf, params, headerAndData, *af);
}

// Goes to the next chunk when none is open or when the archive file's bytes in this one are used
// up. With a start of 1000 and a size of 500, offset 1499 stays in the chunk and offset 1500
// leaves it. Two exceptions below keep an open chunk although the sizes say it is finished.
bool DataMoverSingleInstancer::OpenChunkForRead(int afId, DMReadParams const& params, CDMArchFileInfo*& af) {
    bool const laptop = m_bCloudLaptopClient;
    bool const opened = m_chunkInfo.getChunkInfoState() == ChunkInfo::kOpened;
    bool needChunk = !opened || af->m_physicalStartOffset + af->m_physicalSizeInChunk <= af->m_currentPhysicalOffset;
    // With a size of 0 the test above holds as soon as the offset has reached the start, so
    // without this line such a client would open another chunk at each read.
    if (laptop && opened && af->m_physicalSizeInChunk == 0) needChunk = false;
    // The signature that closes the chunk's last block is not in the chunk's size: neither
    // its header nor its data may go to the next chunk.
    if (opened && (SignatureOwed() || (!params.readTagHeader && SubstituteDue()))) needChunk = false;
    if (needChunk) {
        if (openNewChunk(afId, 0, false, false, 0, nullptr) != 0) {
            ZQlog(m_pLogDef, 1, "Read():Failed to openNewChunk.Archive File= %d", afId);
            return false;
        }
        if (!m_MediaObject) {
            SetErrorStringF("Read(): Media Object is not initialised for arch file id %d", afId);
            return false;
        }
        // What is left in the read buffer belongs to the chunk just left. The reset comes after
        // the media object check because the new block size is taken from that object.
        ResetReadBuffer();
        // The lookup is repeated after the opening so that the caller goes on with the entry as it
        // now stands in the map.
        af = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (!af) return false;
    }
    if (!m_MediaObject) {
        SetErrorStringF("Read(): Media Object is not initialised for arch file id %d", afId);
        return false;
    }
    return true;
}

// The two kinds of client are judged differently: a cloud laptop client by the chunk's state,
// since an opened chunk of size 0 may still be read there, and the others by the size alone. A
// true result makes Read() return 0 with both counts at 0, which is not an error.
bool DataMoverSingleInstancer::NothingToReadInChunk(int afId, CDMArchFileInfo const& af) {
    if (m_bCloudLaptopClient && m_chunkInfo.getChunkInfoState() != ChunkInfo::kOpened) {
        ZQlog(m_pLogDef, 1, "Read(): The Physical Size is 0 of this Cloud laptop Archive File= %d in ChunkId= (%lld)",
              afId, static_cast<long long>(m_chunkInfo.getChunkId()));
        return true;
    }
    if (!m_bCloudLaptopClient && af.m_physicalSizeInChunk == 0) {
        ZQlog(m_pLogDef, 1, "Read(): The Physical Size is 0 of this Archive File= %d in ChunkId= (%lld)", afId,
              static_cast<long long>(m_chunkInfo.getChunkId()));
        return true;
    }
    return false;
}

// Reads the data of the record whose header was handed out last, then moves the counters by what
// that record stands for in the chunk. That can be far more than the n bytes delivered, because a
// link or client record takes the place of a whole block.
int DataMoverSingleInstancer::ReadRecordData(char* buf, DMReadParams& params, CDMArchFileInfo& af, int afId) {
    int const n = params.physicalBytesToBeRead;
    // This has to be settled before the read: ReadDataSpecific sets m_bThresholdSent when it
    // delivers the threshold data, and ThresholdRecordDue() is false from then on.
    bool const threshold = m_LastTagheaderHBO.buf_type == kClientSignatureRecordType && ThresholdRecordDue();
    if (ReadDataSpecific(buf, n, eTagData, eReadFromData, afId) != n) return -1;
    uint32_t const type = m_LastTagheaderHBO.buf_type;
    if (threshold) {
        // Not in the chunk: nothing to count.
    } else if (type == PL_DM_SI_LINK) {
        // A link handed over in place of its block stands for the whole block.
        if (n < static_cast<int>(sizeof(SILinkHdr))) {
            ZQlog(m_pLogDef, 1, "[ERROR] Invalid link data size [%d]", n);
            setErrorCode(static_cast<int>(MMErr::kCorruptData));
            return -1;
        }
        // Copied out of the caller's byte buffer into an aligned object; its fields are still in
        // network order, which is why the NBO size helpers are used.
        SILinkHdr link;
        std::memcpy(&link, buf, sizeof link);
        uint64_t const physical = GetLinkedDataPhysicalSizeNBO(&link);
        uint64_t const logical = GetLinkedDataLogicalSizeNBO(&link);
        if (physical > 0xFFFFFFFFull) {
            ZQlog(m_pLogDef, 1, "[ERROR] Invalid Physical Data Size [%u]", static_cast<unsigned>(physical));
            return -1;
        }
        // ReadRecordHeader has already counted the header, so it is taken off here. A block of
        // 100000 physical bytes adds 100000 less kTagHeaderSize, and header and data together come
        // to the full 100000 in the chunk's read size.
        long long const step = static_cast<long long>(physical) - kTagHeaderSize;
        m_chunkInfo.IncrementChunkReadSize2(step, 0);
        af.m_currentPhysicalOffset += step;
        af.m_currentLogicalOffset += static_cast<long long>(logical);
    } else if (type == kClientSignatureRecordType) {
        bool const known = buf[kClientInsertedAt] == 0 || buf[kClientStatusAt] == kClientSealed;
        if (n >= static_cast<int>(kClientRecordBytes) && known) {
            // The primary record inside the client record gives the size of the block it replaces.
            // A record that is flagged inserted and is not in a sealed store moves no counters
            // here.
            CPrimaryRecord primary;
            std::memcpy(&primary, buf + kClientPrimaryAt, sizeof primary);
            uint64_t const physical = GetLinkedDataPhysicalSizeNBO(primary);
            if (physical > 0xFFFFFFFFull)
                zqassert("ullPhysicalDataSize <= (UINT)(~(UINT)0)", __FILE__, "Read", __LINE__);
            long long const step = static_cast<long long>(physical) - kTagHeaderSize;
            m_chunkInfo.IncrementChunkReadSize2(step, 0);
            af.m_currentPhysicalOffset += step;
            af.m_currentLogicalOffset += zqbe::FromBE(primary.uncompressedSize);
        }
    } else if (type != PL_FS_SIGNATURE) {
        // An ordinary record moves the physical offset by the bytes read and the logical offset by
        // the caller's own figure, as the two differ when the stored data is smaller than the
        // original. Signature data moves neither, in line with its header, which ReadRecordHeader
        // leaves uncounted.
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        af.m_currentPhysicalOffset += n;
        af.m_currentLogicalOffset += params.logicalBytesToBeRead;
    }
    params.physicalBytesRead = params.logicalBytesRead = n;
    return 0;
}

// Fetches the next header for the host and counts it if it has a place in the chunk. In the
// headers-as-stored job mode the records come out as they lie in the metadata file, with no link
// followed; otherwise ReadTagHeader consumes dedup markers and resolves links first.
int DataMoverSingleInstancer::ReadRecordHeader(char* buf, DMReadParams& params, bool headerAndData,
                                               CDMArchFileInfo& af) {
    tag_header_t hdr{};
    int const r = (m_jobModeFlags & DM_JOB_MODE_HEADERS_AS_STORED) != 0
                      ? ReadTagHeaderNoQuery(buf, hdr)
                      : ReadTagHeader(buf, hdr, true, nullptr, nullptr);
    // The metadata file may end only where the archive file's committed bytes in the chunk
    // do: one cut at a record boundary (a full disk, a power loss, a copy cut off) would
    // otherwise read to a clean end with records missing.
    if (r == 0 && m_bTagStreamEnded && !SignatureOwed()) return EndOfChunkForRead(af, params, m_nCurrentAFileId);
    // Zero bytes without the end of the metadata file is an empty read and not a failure. It
    // happens, for instance, when ReadSubstitute gives up an answer that no longer fits the last
    // header.
    if (r == 0) {
        params.physicalBytesRead = params.logicalBytesRead = 0;
        return 0;
    }
    // What remains here besides a whole header is -1 or -2, and both reach the caller as -1.
    if (r != kTagHeaderSize) {
        ZQlog(m_pLogDef, 1, "[ERROR] Invalid Read size - %d", r);
        return -1;
    }
    // The host reads the data into a record's buffer: a header claiming more is damage.
    if (!RecordLengthFits(hdr, "Read")) {
        MarkSfileChunkBad();
        LogPrimaryFileDetails();
        return -1;
    }
    // A client-side signature stands for an answered link; the threshold record is the one
    // that comes without an answer. Neither it, nor a signature record, nor the record of a
    // block the answer calls inserted is in the chunk.
    bool counted = hdr.buf_type != PL_FS_SIGNATURE;
    if (hdr.buf_type == kClientSignatureRecordType) {
        if (ThresholdRecordDue()) {
            counted = false;
        } else if (m_pCurLinkCheckMsg == nullptr) {
            ZQlog(m_pLogDef, 1, "[ERROR] Invalide Link found");
            return -1;
        } else if (m_pCurLinkCheckMsg->SigResp.uStatus1 == 1) {
            counted = false;
        }
    }
    if (counted) {
        m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
        af.m_currentPhysicalOffset += ReadIncrement(kTagHeaderSize, true, static_cast<int>(DataLength(hdr)));
    }
    // When the caller wants header and data together, the counts keep the -1 that Read() gave
    // them, and the data read sets them.
    if (!headerAndData) {
        params.physicalBytesRead = kTagHeaderSize;
        params.logicalBytesRead = 0;
    }
    return 0;
}

// What the steps of ReadTagHeader share about the record being read.
struct DataMoverSingleInstancer::STagHeaderRead {
    // The caller's buffer and nbo are the same memory, so a change made through nbo reaches the
    // caller directly. The hdr member is a separate host-order copy, and a step that rewrites one
    // has to bring the other into line.
    char* buf;
    tag_header_t& hdr;
    tag_header_t* nbo;
    int afId;
    CDMArchFileInfo* af;
    // False for an answered link handed back: its header and link data are in hand already.
    bool fresh = true;
    // Length and data describe the current dedup record only. The data lies in
    // m_pReadDiscardBuffer and is overwritten by the next such record; it is null for a record
    // without data.
    uint32_t length = 0;
    char* data = nullptr;
    int result = -1;

    // Stores the call's result and yields kReturn in one expression, so a step can leave
    // ReadTagHeader with a value of its own.
    EReadStep Return(int r) {
        result = r;
        return EReadStep::kReturn;
    }
};

// Loops over stored records until one is meant for the host. Each step answers kGoOn to pass the
// record to the next step, kNextRecord to drop it and start over, kReturn to leave with w.result,
// or kHandOut to finish it in HandOutTagHeader. With followLinks false, links are only validated
// and counted, and their blocks are not opened.
int DataMoverSingleInstancer::ReadTagHeader(char* buf, tag_header_t& hdr, bool followLinks,
                                            LPFN_IS_PRIMARY_VALID isPrimaryValid, void* context) {
    // The data of dedup records is read into this buffer, so nothing can be parsed without it.
    if (!m_pReadDiscardBuffer) {
        ZQlog(m_pLogDef, 1, "%s: The mover is not initialised for reading.", kReadTagHeaderWho);
        return -1;
    }
    STagHeaderRead w{buf, hdr, reinterpret_cast<tag_header_t*>(buf), m_nCurrentAFileId, nullptr};
    w.af = m_chunkInfo.getArchFilePtrFromMap(w.afId);

    // The target learns the commit threshold of a high-latency copy before any record.
    if (ThresholdRecordDue()) return HandOutThresholdTag(w);

    for (;;) {
        // Set again for each record, since an answered link in the previous round may have cleared
        // it.
        w.fresh = true;
        EReadStep step = TakeAnsweredLink(w);
        if (step == EReadStep::kGoOn && w.fresh) step = TakeStoredTagHeader(w);
        if (step == EReadStep::kGoOn) {
            ZQlog(m_pLogDef, 2, "Read Tag Header- Buffer type %d\n", static_cast<int>(hdr.buf_type));
            // HoldOrHandOutRecord never answers kGoOn, so the two steps after this one see dedup
            // records only, with their data in hand.
            step = IsDedupRecord(hdr.buf_type) ? ReadDedupRecordData(w) : HoldOrHandOutRecord(w);
        }
        if (step == EReadStep::kGoOn) step = OnStreamMarker(w);
        if (step == EReadStep::kGoOn) step = OnLinkRecord(w, followLinks, isPrimaryValid, context);
        if (step == EReadStep::kReturn) return w.result;
        if (step == EReadStep::kHandOut) break;
    }
    return HandOutTagHeader(w);
}

// Keeps the built header as the last one without marking the threshold as sent.
// ThresholdRecordDue() therefore still holds at the data call that follows, which is how
// ReadDataSpecific knows to take the data from the query object.
int DataMoverSingleInstancer::HandOutThresholdTag(STagHeaderRead& w) {
    if (BuildThresholdTagNBO(w.nbo) != 0) {
        ZQlog(m_pLogDef, 1, "%s: [ERROR] Cannot build the threshold record.", kReadTagHeaderWho);
        return -1;
    }
    if (DmConvertFromNtoHTagHeader(&w.hdr, w.nbo, 0, kReadTagHeaderWho, w.afId) != 0) return -1;
    m_LastTagheaderHBO = w.hdr;
    return kTagHeaderSize;
}

// Gives answered links precedence over the media, but not while a link's block is being read, as
// the records of that block must stay together. A result of 1 means an answer is in
// m_pCurLinkCheckMsg, 0 means there is none yet, and other values are failures.
DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::TakeAnsweredLink(STagHeaderRead& w) {
    if (!m_bReadlessMode || m_bProcessingLink) return EReadStep::kGoOn;
    int const rc = CheckAsyncLinkCheckQueue(m_pCurLinkCheckMsg);
    if (rc != 0 && rc != 1) {
        m_pCurLinkCheckMsg = nullptr;
        ZQlog(m_pLogDef, 1, "%s: Getting out as CheckAsyncLinkCheckQueue has failed.", kReadTagHeaderWho);
        return w.Return(-1);
    }
    if (rc == 1) {
        // The answered link comes back as if read now, ahead of anything on media.
        m_pCurLinkCheckMsg->TagHdrNBO.afile_id = zqbe::ToBE(static_cast<uint32_t>(w.afId));
        std::memcpy(w.buf, &m_pCurLinkCheckMsg->TagHdrNBO, kTagHeaderSize);
        // The link data goes where ReadDedupRecordData would have read it to; clearing w.fresh
        // below makes that step skip the read, which would otherwise eat the next bytes of the
        // stream.
        std::memcpy(m_pReadDiscardBuffer.get(), &m_pCurLinkCheckMsg->LinkNBO, sizeof(SILinkHdr));
        DmConvertFromNtoHTagHeader(&w.hdr, w.nbo, 0, kReadTagHeaderWho, w.afId);
        if (m_bCrcOnMedia) std::memcpy(&m_LastTagHeaderNBO, w.buf, kTagHeaderSize);
        // ReadBytesCheckOut passes this copy to the CRC check. The data handed out for this header
        // comes from the answer and not from the chunk, so the header may not claim a CRC for it.
        m_LastTagHeaderNBO.flags = zqbe::ToBE(zqbe::FromBE(m_LastTagHeaderNBO.flags) & ~TAG_FLAG_CRC_PRESENT);
        w.fresh = false;
    }
    return EReadStep::kGoOn;
}

// Takes the header from one of three places: one saved by a seek, one held back behind unanswered
// links, or the tag stream. Whatever its source, it is then converted and, inside a stored block,
// checked against what may come next there.
DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::TakeStoredTagHeader(STagHeaderRead& w) {
    // Each of the two saved headers claims to be the next record, and nothing tells which comes
    // first, so reading on could swap records.
    if (m_bSavedSeekTagHeaderPending && m_bTagHdrPending) {
        ZQlog(m_pLogDef, 1, "%s: Both tags saved are valid.", kReadTagHeaderWho);
        return w.Return(-1);
    }
    if (m_bSavedSeekTagHeaderPending) {
        std::memcpy(w.buf, &m_savedSeekTagHeader, kTagHeaderSize);
        // ReadBytesCheckOut remembers a header only when it is really read. A replayed one has to
        // be put back by hand, or its data would be checked against the length and CRC of
        // whichever header was read last.
        if (m_bCrcOnMedia) std::memcpy(&m_LastTagHeaderNBO, w.buf, kTagHeaderSize);
        m_bSavedSeekTagHeaderPending = false;
    } else if (m_bTagHdrPending && !m_bProcessingLink) {
        // This is the header HoldOrHandOutRecord put aside. While a link's block is open it stays
        // put, and the block's own headers are read from the stream in the branch below.
        std::memcpy(w.buf, &m_PendingTagHdr, kTagHeaderSize);
        if (m_bCrcOnMedia) std::memcpy(&m_LastTagHeaderNBO, w.buf, kTagHeaderSize);
        m_bTagHdrPending = false;
    } else {
        int const r = ReadDataSpecific(w.buf, kTagHeaderSize, eTagHdr, eReadFromMetaData, w.afId);
        // The value -2 is passed up unchanged and not folded into -1, so callers of ReadTagHeader
        // can still tell the two apart.
        if (r == -2) return w.Return(-2);
        if (r == 0) {
            // The chunk's links still being checked come before its end.
            if (m_bReadlessMode && !m_bProcessingLink && MarkAsyncLinkCheckQueueForFlush())
                return EReadStep::kNextRecord;
            return w.Return(0);
        }
        if (r != kTagHeaderSize) return w.Return(-1);
    }
    if (DmConvertFromNtoHTagHeader(&w.hdr, w.nbo, 0, kReadTagHeaderWho, w.afId) != 0) {
        MarkSfileChunkBad();
        LogPrimaryFileDetails();
        return w.Return(-1);
    }
    if (!AcceptLinkedRecord(w.nbo, kReadTagHeaderWho)) return w.Return(-1);
    return EReadStep::kGoOn;
}

// Deals with records that are not dedup records. They go straight to the host unless links read
// earlier are still unanswered, in which case handing them out now would put them ahead of those
// links' blocks.
DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::HoldOrHandOutRecord(STagHeaderRead& w) {
    if (w.hdr.buf_type == kHeaderOnlyRecordType) m_nSIMode = 0;
    // A record behind links still being checked waits for their answers.
    if (m_bReadlessMode && !m_bProcessingLink && MarkAsyncLinkCheckQueueForFlush()) {
        // Only the header is saved. Its data stays unread in the stream until TakeStoredTagHeader
        // replays the header, so nothing else may be read from the stream in between.
        std::memcpy(&m_PendingTagHdr, w.buf, kTagHeaderSize);
        m_bTagHdrPending = true;
        return EReadStep::kNextRecord;
    }
    return EReadStep::kHandOut;
}

// Brings the data of a dedup record into the discard buffer, because the steps after it need the
// contents and not just the header.
DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::ReadDedupRecordData(STagHeaderRead& w) {
    uint32_t const type = w.hdr.buf_type;
    w.length = DataLength(w.hdr);
    // The length comes from the media and decides how much is written to the discard buffer, so it
    // is checked against the record type before the read.
    if (!DedupRecordLengthFits(type, w.length)) {
        ZQlog(m_pLogDef, 1, "%s: [ERROR] Record [0x%x] with invalid data size [%u] for AFile [%d], Chnk [%lld]",
              kReadTagHeaderWho, type, w.length, w.afId, static_cast<long long>(m_chunkInfo.getChunkId()));
        setErrorCode(static_cast<int>(MMErr::kCorruptData));
        MarkSfileChunkBad();
        LogPrimaryFileDetails();
        return w.Return(-1);
    }
    w.data = nullptr;
    if (w.length != 0) {
        if (w.fresh) {
            int const r = ReadDataSpecific(m_pReadDiscardBuffer.get(), static_cast<int>(w.length), eTagData,
                                           eReadFromMetaData, w.afId);
            if (r == -2) return w.Return(-2);
            if (r != static_cast<int>(w.length)) return w.Return(-1);
        }
        w.data = m_pReadDiscardBuffer.get();
    }
    return EReadStep::kGoOn;
}

// Consumes the records that only structure the stream; the host never sees them. Each handler
// updates the read state and the loop moves on. Anything that is not one of these markers falls
// through to OnLinkRecord.
DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::OnStreamMarker(STagHeaderRead& w) {
    switch (w.hdr.buf_type) {
    case PL_DM_SI_METADATA_OFFSET_HDR:
        m_nSIMode = 0;
        return EReadStep::kNextRecord;
    case PL_DM_SI_METADATA_REF_HDR_START:
        return OnPlRefHdrStart(w.data, w.length) ? EReadStep::kNextRecord : w.Return(-1);
    case PL_DM_SI_METADATA_REF_HDR_END:
        return OnPlRefHdrEnd(w.data) ? EReadStep::kNextRecord : w.Return(-1);
    case PL_DM_SI_START:
        return OnPlSiStart(w.nbo, w.data) ? EReadStep::kNextRecord : w.Return(-1);
    case PL_DM_SI_END:
        // In a signature-query copy the end tag is not dropped: it is turned into the signature
        // record that the target expects after the block's data.
        if (m_bNewReadless && m_pCurLinkCheckMsg && m_bProcessingLink) return EndLinkWithSignature(w);
        return OnPlSiEnd(w.data) ? EReadStep::kNextRecord : w.Return(-1);
    default:
        return EReadStep::kGoOn;
    }
}

// Rewrites the end tag in the caller's buffer as a signature header, then closes the link. The
// status in the answer selects which of the two builders is used.
DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::EndLinkWithSignature(STagHeaderRead& w) {
    // The target lacked the block: its signature follows the block's records.
    CAsyncLinkCheckMsg const* const answer = m_pCurLinkCheckMsg;
    // Saved first, because the builder overwrites the header in the buffer and the conversion
    // after it overwrites w.hdr.
    uint32_t const sigAfId = w.hdr.afile_id;
    int const built = answer->SigResp.uStatus2 == 0 ? ConstructSignatureTagNBO(sigAfId, w.nbo)
                                                    : BuildQuerySignatureTagNBO(sigAfId, w.nbo);
    if (built != 0) return w.Return(-1);
    convertFromntohTagHeader(&w.hdr, w.nbo);
    // HandOutTagHeader adds up the data records of the block, so two records of 65536 bytes match
    // a primary size of 131072. A total of 0 is not compared, which covers a block read after a
    // seek into it, where nothing is added up.
    if (m_ullLinkBytesRead != 0 && m_ullLinkBytesRead != answer->Primary.size) {
        ZQlog(m_pLogDef, 1,
              "[ERROR] Link Size mismatched with actual read size [Link size - %llu] [Read - %llu] "
              "[p.id - %llu]",
              static_cast<unsigned long long>(m_ullLinkBytesRead),
              static_cast<unsigned long long>(answer->Primary.size),
              static_cast<unsigned long long>(answer->Primary.id));
        return w.Return(-1);
    }
    m_ullLinkBytesRead = 0;
    // The link must be closed before the hand-out. HandOutTagHeader refuses a record that is not
    // PL_DATA while such a link is open, and SubstituteDue() only becomes true once it is closed,
    // which is what makes the signature's data come from the answer.
    if (!OnPlSiEnd(w.data)) return w.Return(-1);
    return EReadStep::kHandOut;
}

// Decides what becomes of a link: skip it after a validity check, queue it for the target to
// answer, open its block, or send a substitute. In readless mode a link passes here twice, first
// fresh from the stream and later with its answer.
DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::OnLinkRecord(STagHeaderRead& w, bool followLinks,
                                                                           LPFN_IS_PRIMARY_VALID isPrimaryValid,
                                                                           void* context) {
    // From here on HandOutTagHeader strips the dedup flags from this archive file's plain data
    // records.
    if (w.af && !w.af->m_dedupReadMark) w.af->m_dedupReadMark = true;
    if (m_bProcessingLink && !zqassert("m_bProcessingLink == false", __FILE__, kReadTagHeaderWho, __LINE__))
        return w.Return(-1);
    auto* link = reinterpret_cast<SILinkHdr*>(w.data);
    // The link is still in network order here. OnPlSiLink converts it in place, so the path that
    // leads there must not convert it earlier.
    m_uCurEngineId = zqbe::FromBE(link->EngineId);
    if (!followLinks) {
        if (isPrimaryValid) {
            // The conversion changes the link in the buffer, which is acceptable on this path
            // because the link is skipped afterwards. The callback and TakeAlternatePrimary both
            // need host order.
            ConvertByteOrder(link);
            uint64_t const physical = GetLinkedDataPhysicalSizeHBO(link->Primary);
            // A non-zero answer from the callback is the reason for the refusal and becomes the
            // error code, unless an alternate primary is accepted instead.
            if (int const refused = isPrimaryValid(context, link->Primary, false, physical); refused != 0) {
                if (!TakeAlternatePrimary(link, isPrimaryValid, context)) {
                    setErrorCode(refused);
                    return w.Return(-1);
                }
            }
            // The block itself is not read on this path, so its full physical size is counted at
            // once to keep the chunk's progress right.
            m_chunkInfo.IncrementChunkReadSize2(static_cast<long long>(physical), 0);
        }
        return EReadStep::kNextRecord;
    }
    if (m_bReadlessMode && w.fresh)
        return SubmitLinkForChecking(w.nbo, link) != 0 ? w.Return(-1) : EReadStep::kNextRecord;
    // Reached without an answer, or with one saying the target lacks the block, so the block has
    // to be read. The newer mode keeps the answer for EndLinkWithSignature; the other drops it,
    // since a message kept past the block's end would make SubstituteDue() true for ordinary
    // records.
    if (!m_pCurLinkCheckMsg || m_pCurLinkCheckMsg->uExists == 0) {
        if (m_bNewReadless)
            m_ullLinkBytesRead = 0;
        else
            m_pCurLinkCheckMsg = nullptr;
        return OnPlSiLink(&w.hdr, w.data) ? EReadStep::kNextRecord : w.Return(-1);
    }
    // The target holds the block: a substitute goes in its place.
    if (m_bNewReadless) {
        // Only the newer mode replaces the header. In the other mode the link header itself goes
        // out, and ReadLinkInfo supplies its data.
        if (BuildCLDedupTagNBO(w.hdr.afile_id, w.nbo) != 0) return w.Return(-1);
        convertFromntohTagHeader(&w.hdr, w.nbo);
    }
    ++m_ullLinksSent;
    m_ullBytesSaved += GetLinkedDataPhysicalSizeHBO(m_pCurLinkCheckMsg->Primary);
    // Mode 2 sends the coming data read to the data file branch of ReadDataSourceBytes, where
    // SubstituteDue() diverts it to the answer. In mode 0 or 3 it would take bytes from the
    // metadata instead.
    m_nSIMode = 2;
    return EReadStep::kHandOut;
}

// Finishes a header before the host sees it: archive file id, flags, key reference and chunk id.
// The host-order copy becomes the last header, on which the following data read bases its choice
// of source.
int DataMoverSingleInstancer::HandOutTagHeader(STagHeaderRead& w) {
    tag_header_t& hdr = w.hdr;
    tag_header_t* const nbo = w.nbo;
    int const afId = w.afId;
    // The run's start has been seen, and the record going out is now inside it.
    if (m_nSIMode == 1) m_nSIMode = 2;
    hdr.afile_id = static_cast<uint32_t>(afId);
    nbo->afile_id = zqbe::ToBE(static_cast<uint32_t>(afId));
    uint32_t flags = zqbe::FromBE(nbo->flags);
    if (m_bNewReadless && m_bProcessingLink && !m_bSeekInsideLink && m_pCurLinkCheckMsg) {
        // The block's records go to a target that stores them under the signature to come.
        if (hdr.buf_type != PL_DATA) {
            ZQlog(m_pLogDef, 1, "[ERROR] expected data tag while processing link but received- %x (%u)]",
                  hdr.buf_type, hdr.buf_type);
            return -1;
        }
        // The running total is compared with the primary's size by SignatureOwed() and
        // EndLinkWithSignature, so data records of the block have to pass through here exactly
        // once.
        m_ullLinkBytesRead += DataLength(hdr);
        flags |= TAG_FLAG_LINKED_DATA;
    } else if ((m_bSeekInsideLink || (!m_bProcessingLink && w.af && w.af->m_dedupReadMark)) &&
               hdr.buf_type == PL_DATA) {
        // Data handed out for a seek into a block, or outside a link in an archive file that has
        // shown links, goes out as plain data without its dedup marking.
        flags &= ~TAG_FLAGS_DEDUP;
    }
    // Only a header whose upper 16 bits of enc_word are zero gets the archive file id as key
    // reference. For example, 0x00000005 is changed and 0x00010005 keeps the key_ref it was stored
    // with.
    if ((zqbe::FromBE(nbo->enc_word) >> 16) == 0) nbo->key_ref = zqbe::ToBE(static_cast<uint32_t>(afId));
    uint64_t chunkId = static_cast<uint64_t>(m_chunkInfo.getChunkId());
    // On this device type the records of a linked block lie in the primary's chunk, so that chunk
    // is named and not the one holding the link. An id of 0 leaves the header's chunk field and
    // its valid flag as they were stored.
    if (m_bZQSIDevice && m_bProcessingLink) chunkId = m_pPrimaryFile ? m_pPrimaryFile->GetChunkId() : 0;
    if (chunkId != 0) {
        nbo->chunk_id = zqbe::ToBE(chunkId);
        flags |= TAG_FLAG_CHUNKID_VALID;
    }
    // The header has been changed since its CRC was stored, so it may not go out claiming one. The
    // copy in m_LastTagHeaderNBO is separate and still serves the check of the record's data.
    flags &= ~TAG_FLAG_CRC_PRESENT;
    nbo->flags = zqbe::ToBE(flags);
    m_LastTagheaderHBO = hdr;
    return kTagHeaderSize;
}

// Tells how many bytes of the chunk a handed-out record accounts for, by the same rules the read
// counters follow. The size passed in is that of the data without the header: a plain record of
// 1000 data bytes gives kTagHeaderSize + 1000, and a link gives its block's whole physical size. A
// link record too short to hold a link is counted like a plain record.
int64_t DataMoverSingleInstancer::StreamBytesOf(char const* record, uint32_t size) const {
    auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(record);
    char const* const data = record + kTagHeaderSize;
    switch (zqbe::FromBE(h->buf_type)) {
    case PL_DM_SI_LINK:
        if (size >= sizeof(SILinkHdr)) {
            SILinkHdr link;
            std::memcpy(&link, data, sizeof link);
            return static_cast<int64_t>(GetLinkedDataPhysicalSizeNBO(&link));
        }
        break;
    case kClientSignatureRecordType:
        // The size is tested first, so the flag and status bytes are looked at only in a record
        // long enough to have them.
        if (size >= kClientRecordBytes && (data[kClientInsertedAt] == 0 || data[kClientStatusAt] == kClientSealed)) {
            CPrimaryRecord primary;
            std::memcpy(&primary, data + kClientPrimaryAt, sizeof primary);
            return static_cast<int64_t>(GetLinkedDataPhysicalSizeNBO(primary));
        }
        return 0;
    case PL_FS_SIGNATURE:
        return 0;
    default:
        break;
    }
    return kTagHeaderSize + static_cast<int64_t>(size);
}

// True between the hand-out of the block's last data byte and the reading of its end tag. In that
// gap the chunk's sizes may already say it is finished, so OpenChunkForRead uses this to stay in
// it. The test against 0 keeps a block that has delivered nothing from qualifying.
bool DataMoverSingleInstancer::SignatureOwed() const {
    return m_bNewReadless && m_bProcessingLink && m_pCurLinkCheckMsg && m_ullLinkBytesRead != 0 &&
           m_ullLinkBytesRead == m_pCurLinkCheckMsg->Primary.size;
}

// Stays true from the header call through the data call, as only the delivery of the data sets
// m_bThresholdSent. Callers that need the value from before the read must take it first.
bool DataMoverSingleInstancer::ThresholdRecordDue() const {
    return m_bNewReadless && m_bHighLatency && !m_bThresholdSent;
}

// Answers whether the callback accepts some other copy of the block; the accepted record is logged
// and not written back into the link. The link must be in host order. A setting of 0 turns the
// search off, and a failed query counts as no alternate.
bool DataMoverSingleInstancer::TakeAlternatePrimary(SILinkHdr* link, LPFN_IS_PRIMARY_VALID isPrimaryValid,
                                                    void* context) {
    if (m_ullLookForAltPrimary == 0) return false;
    if (ConnectSIDB() != 0 || !m_pSidbApi) {
        ZQlog(m_pLogDef, 1, "Could not talk to SIDB Engine. Not searching for alternate primaries");
        return false;
    }
    std::vector<CPrimaryRecord> alternates;
    int const rc = m_pSidbApi->QueryAlternatePrimaries(&link->Primary, &link->Secondary, 0, &alternates);
    if (rc != 0 || alternates.empty()) {
        ZQlog(m_pLogDef, 1, "Cannot get the alternate primaries for Prim id  [%llu],  Sec Id [%llu], Alternates [%d]",
              static_cast<unsigned long long>(link->Primary.id), static_cast<unsigned long long>(link->Secondary.id),
              static_cast<int>(alternates.size()));
        return false;
    }
    for (CPrimaryRecord const& alternate : alternates) {
        if (isPrimaryValid(context, alternate, true, 0) != 0) continue;
        ZQlog(m_pLogDef, 1, "Got alt prim with chunk [%u, %u, %llu]", alternate.mountPathId, alternate.volumeId,
              static_cast<unsigned long long>(alternate.chunkId));
        return true;
    }
    return false;
}

// The plain counterpart of ReadTagHeader: one read from the stream, with no threshold record, no
// saved or held headers and no link handling. It still records the last header and moves the run
// state on, because the data read after it depends on both.
int DataMoverSingleInstancer::ReadTagHeaderNoQuery(char* buf, tag_header_t& hdr) {
    int const afId = m_nCurrentAFileId;
    int const r = ReadDataSpecific(buf, kTagHeaderSize, eTagHdr, eReadFromMetaData, afId);
    if (r == 0) return 0;
    if (r == -2) return -2;
    if (r != kTagHeaderSize) return -1;
    auto* nbo = reinterpret_cast<tag_header_t*>(buf);
    if (DmConvertFromNtoHTagHeader(&hdr, nbo, 0, "ReadTagHdrNQ", afId) != 0) {
        MarkSfileChunkBad();
        LogPrimaryFileDetails();
        return -1;
    }
    ZQlog(m_pLogDef, 2, "Read Tag Header- Buffer type %d\n", static_cast<int>(hdr.buf_type));
    if (hdr.buf_type == kHeaderOnlyRecordType) m_nSIMode = 0;
    if (m_nSIMode == 1) m_nSIMode = 2;
    hdr.afile_id = static_cast<uint32_t>(afId);
    if ((zqbe::FromBE(nbo->enc_word) >> 16) == 0) nbo->key_ref = zqbe::ToBE(static_cast<uint32_t>(afId));
    nbo->flags = zqbe::ToBE(zqbe::FromBE(nbo->flags) & ~TAG_FLAG_CRC_PRESENT);
    m_LastTagheaderHBO = hdr;
    return kTagHeaderSize;
}

// The single entrance for reading headers and data. It checks the length, picks the tag stream or
// the data source, and verifies what arrived. The result is n on success and otherwise 0, -1 or
// -2; only the tag stream gives 0 for a non-zero n.
int DataMoverSingleInstancer::ReadDataSpecific(char* buf, int n, DMDataType dataType, DMReadFrom from,
                                               int archiveFileId) {
    long long const chunkId = static_cast<long long>(m_chunkInfo.getChunkId());
    if (n == 0) return 0;
    if (n < 0 || n > kReadBufferSize) {
        ZQlog(m_pLogDef, 1, "ReadData(): INVALID numberOfBytesToRead= %d for ArchFile= %d in ChunkId [%lld]", n,
              archiveFileId, chunkId);
        setErrorCode(static_cast<int>(MMErr::kCorruptData));
        return -1;
    }

    // The threshold record of a high-latency signature-query copy is the query object's.
    if (m_LastTagheaderHBO.buf_type == kClientSignatureRecordType && ThresholdRecordDue()) {
        if (n != kThresholdRecordBytes)
            ZQlog(m_pLogDef, 1, "[ERROR]%s: Invalid Data size has been expected. [Expected - %x] [Actual - %x] ",
                  kReadDataSpecificWho, n, kThresholdRecordBytes);
        // A request for fewer than 240 bytes fails before anything is written to the buffer. A
        // larger one is filled with 240 bytes and returns 240, which ReadRecordData then rejects
        // as different from the n it asked for.
        if (n < kThresholdRecordBytes || ReadThresholdRecord(buf, kThresholdRecordBytes) != kThresholdRecordBytes)
            return -1;
        // Set only after the data was delivered, so a failed read leaves the threshold record due.
        m_bThresholdSent = true;
        return kThresholdRecordBytes;
    }

    // Every way out short of n bytes is 0, -1 or -2, which is what the caller gets.
    int const r = from == eReadFromMetaData ? ReadTagStreamBytes(buf, n, archiveFileId, chunkId)
                                            : ReadDataSourceBytes(buf, n, dataType, archiveFileId, chunkId);
    if (r != n) return r;
    if (!ReadBytesCheckOut(buf, r, dataType)) return -1;
    // Remembers the run state as of the last read that passed its checks; failed reads leave the
    // older value in place.
    m_nSavedSIMode = m_nSIMode;
    return r;
}

// Reads from the answer, the primary's file or the chunk's own metadata, in that order of
// precedence. The end of the chunk's metadata is a legitimate 0 that the caller judges, while the
// end of a primary's file is damage, because a stored block has to finish with its end tag.
int DataMoverSingleInstancer::ReadTagStreamBytes(char* buf, int n, int archiveFileId, long long chunkId) {
    if (n != kTagHeaderSize) ZQlog(m_pLogDef, 2, "Read From META numberOfBytes = %d\n", n);
    int r = 0;
    // Cleared at each tag stream read, so the flag speaks only of the latest one and
    // ReadRecordHeader can tell a real end from another empty read.
    m_bTagStreamEnded = false;
    if (SubstituteDue()) {
        r = ReadSubstitute(buf, n, true);
    } else if (m_bUsingPrimaryFile) {
        r = m_pPrimaryFile ? static_cast<int>(m_pPrimaryFile->ReadMetaData(buf, static_cast<unsigned>(n))) : -1;
    } else {
        r = ReadFromMetaData(buf, static_cast<unsigned long>(n));
        m_bTagStreamEnded = r == 0;
    }
    // Headers and data of the open block are both added here or in ReadDataSourceBytes, and
    // OnPlSiEnd compares the sum with the length the link announced.
    if (m_bProcessingLink && r > 0) m_nMetaBufUsed += r;
    if (r == 0) {
        ZQlog(m_pLogDef, 1, "ReadData(): CurrentReadSize= 0 for ArchFile [%d] in ChunkId= (%lld)", archiveFileId,
              chunkId);
        if (!m_bUsingPrimaryFile) return 0;
        setErrorCode(static_cast<int>(MMErr::kCorruptData));
        SetErrorStringF("The %s ends before its end tag: the file is cut short", StoredBlockBeingRead().c_str());
        MarkSfileChunkBad();
        LogPrimaryFileDetails();
        SetJobPendingReason(DmEvent::kDedupRead, EV_MSG_TYPE_300, 0, nullptr);
        return -1;
    }
    if (r == -2) {
        ZQlog(m_pLogDef, 1, "ReadData()1: CurrentReadSize= -2 for ArchFile= %d in ChunkId= (%lld)", archiveFileId,
              chunkId);
        LogPrimaryFileDetails();
        return -2;
    }
    if (r != n) return ReadShortOfWanted(n, r, 1, archiveFileId, chunkId);
    return r;
}

// The run state picks the source: outside a run (0, 3) the data lies with the metadata, inside one
// (1, 2) in a data file or in the answer. Unlike in the tag stream, 0 bytes is an error here,
// because the header has already promised n.
int DataMoverSingleInstancer::ReadDataSourceBytes(char* buf, int n, DMDataType dataType, int archiveFileId,
                                                  long long chunkId) {
    if (dataType == eTagHdr && !zqassert("dataType != eTagHdr", __FILE__, kReadDataSpecificWho, __LINE__)) return -1;
    int r = 0;
    switch (m_nSIMode) {
    case 0:
    case 3:
        // On this device type, data outside a run can lie in a container of its own; without that
        // container it follows its header in the metadata.
        if (m_bZQSIDevice && m_pSIFS && m_pSIFS->NFileContainerExists())
            r = m_pSIFS->ReadFromNonSIFile(buf, n);
        else
            r = ReadFromMetaData(buf, static_cast<unsigned long>(n));
        ZQlog(m_pLogDef, 2, "Read From META numberOfBytes = %d\n", n);
        break;
    case 1:
    case 2:
        if (SubstituteDue())
            r = ReadSubstitute(buf, n, false);
        else if (m_bUsingPrimaryFile)
            r = m_pPrimaryFile ? static_cast<int>(m_pPrimaryFile->ReadData(buf, static_cast<unsigned>(n))) : -1;
        else
            r = m_pSIFS ? static_cast<int>(m_pSIFS->ReadFromDataFile(buf, n)) : -1;
        ZQlog(m_pLogDef, 2, "Read From DATA FILE numberOfBytes = %d\n", n);
        break;
    default:
        break;
    }
    if (m_bProcessingLink && r > 0) m_nMetaBufUsed += r;
    if (r == -2) {
        ZQlog(m_pLogDef, 1, "ReadData()2: ReadSize= -2 for ArchFile= %d in ChunkId [%lld]", archiveFileId, chunkId);
        LogPrimaryFileDetails();
        return -2;
    }
    if (r != n) return ReadShortOfWanted(n, r, 2, archiveFileId, chunkId);
    return r;
}

// A short read of the tag stream or of a data source: the chunk is damaged.
int DataMoverSingleInstancer::ReadShortOfWanted(int wanted, int got, int site, int archiveFileId, long long chunkId) {
    ZQlog(m_pLogDef, 1, "ReadDataSpec: Error-%d: Wanted to Read=%d, Read Only=%d bytes for AFile=%d, Chnk=%llu", site,
          wanted, got, archiveFileId, static_cast<unsigned long long>(chunkId));
    // Empty when no stored block is open, in which case the message names the chunk's metadata
    // file, provided the failed read was of the tag stream (site 1). A negative result is reported
    // as 0 bytes present.
    std::string const block = StoredBlockBeingRead();
    if (!block.empty())
        SetErrorStringF("The %s ends inside a record (%d of its %d bytes are there): the file is cut short",
                        block.c_str(), std::max(got, 0), wanted);
    else if (m_pSIFS && site == 1 && !m_bUsingPrimaryFile)
        SetErrorStringF("The metadata file %s of chunk %lld ends inside a record (%d of its %d bytes are there): "
                        "the file is cut short",
                        m_pSIFS->GetMetaDataFileName().c_str(), chunkId, std::max(got, 0), wanted);
    MarkSfileChunkBad();
    LogPrimaryFileDetails();
    SetJobPendingReason(DmEvent::kDedupRead, EV_MSG_TYPE_300, 0, nullptr);
    setErrorCode(static_cast<int>(MMErr::kCorruptData));
    return -1;
}

// Uses m_pSIFS without a test, so the caller has to have checked it.
std::string DataMoverSingleInstancer::MetadataCrcFailure() const {
    return "CRC failure on the data of a record of the metadata file " + m_pSIFS->GetMetaDataFileName() + " of chunk " +
           std::to_string(static_cast<long long>(m_chunkInfo.getChunkId()));
}

// Describes the block for error messages and returns an empty string when no linked block is being
// read, which callers use as the test. It has to be called before OnPlSiEnd clears the link state.
std::string DataMoverSingleInstancer::StoredBlockBeingRead() const {
    if (!m_bProcessingLink || !m_bUsingPrimaryFile || !m_pPrimaryFile) return {};
    CPrimaryRecord const& p = m_RefHdrPrimary;
    std::string text = "stored block of primary " + std::to_string(p.id);
    if (PrimaryInSFileContainer(p)) {
        // The upper 32 bits of the offset field are the SFile number and the lower 32 the position
        // in it: 0x0000000300001000 means SFile 3 at offset 4096.
        uint32_t const sfile = static_cast<uint32_t>(p.objMetaOffset >> 32);
        text += " in SFile " + std::to_string(sfile) + " at offset " +
                std::to_string(static_cast<uint32_t>(p.objMetaOffset)) + " of chunk " + std::to_string(p.chunkId) +
                " (" + CYjPath::Append(m_pPrimaryFile->GetChunkDirName(), SingleInstancer_FS::GetSFileContainerName(sfile)) +
                ")";
    } else {
        text += " in chunk " + std::to_string(p.chunkId) + " (" + m_pPrimaryFile->GetChunkDirName() + ")";
    }
    return text;
}

// For a header it keeps a copy for the data to come; for data it compares length and CRC with that
// copy. Substitute records are left out, as their data does not come from the chunk, and so are
// reads during a seek.
bool DataMoverSingleInstancer::ReadBytesCheckOut(char* buf, int r, DMDataType dataType) {
    char const* const who = kReadDataSpecificWho;
    if (dataType == eTagHdr) {
        if (r != kTagHeaderSize && !zqassert("CurrentReadSize == sizeof(tag_header_t)", __FILE__, who, __LINE__))
            return false;
        if (m_bCrcOnMedia) std::memcpy(&m_LastTagHeaderNBO, buf, kTagHeaderSize);
    } else if (!m_bSeeking && m_bCrcOnMedia && m_LastTagheaderHBO.buf_type != kClientSignatureRecordType &&
               m_LastTagheaderHBO.buf_type != PL_FS_SIGNATURE) {
        // With CRCs on media, a record's data must be asked for in one piece: reading a 4096-byte
        // record as two halves of 2048 fails at the first half.
        uint32_t const expected = TagDataLengthNBO(&m_LastTagHeaderNBO);
        if (expected != static_cast<uint32_t>(r)) {
            ZQlog(m_pLogDef, 1, "%s: [ERROR] Actual and read sizes are mismatched [Buff - 0x%x][Actual - %u] [read - %llu]",
                  who, zqbe::FromBE(m_LastTagHeaderNBO.buf_type), expected, static_cast<unsigned long long>(r));
            LogPrimaryFileDetails();
            return false;
        }
        if (CalcAndCheckCrc32(&m_LastTagHeaderNBO, buf, false) != 0) {
            m_bErrorOccured = true;
            setErrorCode(static_cast<int>(DmErr::kDataCrcMismatch));
            std::string const block = StoredBlockBeingRead();
            if (!block.empty())
                SetErrorStringF("CRC failure in the %s", block.c_str());
            else if (m_pSIFS)
                SetErrorString(MetadataCrcFailure().c_str());
            else
                SetErrorString("CRC failure on the data");
            SetJobPendingReason(static_cast<int>(DmErr::kDataCrcMismatch), EV_MSG_TYPE_100, 0, nullptr);
            ZQlog(m_pLogDef, 1, "%s: CRC verification on the data failed.", who);
            MarkSfileChunkBad();
            LogPrimaryFileDetails();
            return false;
        }
    }
    return true;
}

// An answer is in hand and no block is open, so the next bytes come from the answer and not from
// the chunk. Opening a link turns this off and closing it turns it on again.
bool DataMoverSingleInstancer::SubstituteDue() const { return m_pCurLinkCheckMsg && !m_bProcessingLink; }

// Supplies the data for a record that stands in for a block, chosen by the type of the last header
// handed out. For another type it returns 0: on the tag stream that is an empty read after which
// the chunk is read again, on the data side a short read that fails.
int DataMoverSingleInstancer::ReadSubstitute(char* buf, int n, bool fromMetaData) {
    if (!m_bNewReadless) return ReadLinkInfo(buf, n);
    switch (m_LastTagheaderHBO.buf_type) {
    case kClientSignatureRecordType:
        return ReadCLDedupInfo(buf, n);
    case PL_FS_SIGNATURE:
        return ConstructSignatureTagDataNBO(m_pCurLinkCheckMsg, reinterpret_cast<SPlSignatureBuffer*>(buf), n);
    default:
        // Only the tag stream gives the answer up when something else came in between.
        if (fromMetaData) m_pCurLinkCheckMsg = nullptr;
        return 0;
    }
}

// Returns n, fewer bytes or 0 at the end of the file, or a negative value on failure. The device
// type decides whether the media object is read directly or in whole blocks through a buffer, so
// that small headers do not each cost a media read.
int DataMoverSingleInstancer::ReadFromMetaData(char* buf, unsigned long n) {
    char const* const who = "ReadFromMetaData";
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, "%s: MediaObject is NULL", who);
        return -1;
    }
    if (m_bZQSIDevice) {
        long const r = m_MediaObject->ReadFromMetaData(buf, static_cast<long>(n));
        if (r != 0 && r != static_cast<long>(n)) ZQlog(m_pLogDef, 1, "%s: Failed to read from Meta data", who);
        return static_cast<int>(r);
    }

    if (m_nReadBlockSize < 1) ResetReadBuffer();
    if (m_nReadBlockSize < 1) {
        ZQlog(m_pLogDef, 1, "%s: Invalid read block size [%d]", who, m_nReadBlockSize);
        setErrorCode(static_cast<int>(MMErr::kCorruptData));
        return -1;
    }
    // The read block size is taken again at every chunk opening and may have grown.
    if (!m_pReadBuf || m_nReadBufSize < m_nReadBlockSize) {
        std::unique_ptr<char[]> grown(new (std::nothrow) char[static_cast<size_t>(m_nReadBlockSize)]);
        if (!grown) {
            setErrorCode(static_cast<int>(MMErr::kNoMemory));
            SetJobPendingReason(DmEvent::kNoMemory, EV_MSG_TYPE_200, 0, nullptr);
            SetErrorString("**ERROR** Could not allocate memory for read buffer");
            return -1;
        }
        // Unread bytes move to the larger buffer. The fill count and position stay as they are, so
        // reading goes on where it was.
        if (m_pReadBuf && m_nReadBufFilled > 0)
            std::memcpy(grown.get(), m_pReadBuf.get(), static_cast<size_t>(m_nReadBufFilled));
        m_pReadBuf = std::move(grown);
        m_nReadBufSize = m_nReadBlockSize;
    }
    // A fill count of -1 is turned into an empty buffer, so the position arithmetic below never
    // works with a negative count.
    if (m_nReadBufFilled == -1) {
        m_nReadBufFilled = 0;
        m_nReadBufPos = 0;
    }
    unsigned long copied = 0;
    while (copied < n) {
        // A request may span refills. With 65536 bytes filled and the position at 65000, a request
        // for 1000 takes 536 bytes, refills, and takes the other 464 from the next block.
        if (m_nReadBufPos >= m_nReadBufFilled) {
            long const got = m_MediaObject->ReadFromMetaData(m_pReadBuf.get(), m_nReadBlockSize);
            if (got < 0) {
                ZQlog(m_pLogDef, 1, "%s: Failed to read from Meta data", who);
                return static_cast<int>(got);
            }
            // Capped at the block size, which the buffer is known to hold, so a larger count
            // cannot carry the position past its end.
            m_nReadBufFilled = static_cast<int32_t>(std::min<long>(got, m_nReadBlockSize));
            m_nReadBufPos = 0;
            if (got == 0) break;
        }
        size_t const take = std::min<size_t>(n - copied, static_cast<size_t>(m_nReadBufFilled - m_nReadBufPos));
        std::memcpy(buf + copied, m_pReadBuf.get() + m_nReadBufPos, take);
        m_nReadBufPos += static_cast<int32_t>(take);
        copied += take;
    }
    // A short read does not move the offset, although the bytes it copied are gone from the
    // buffer.
    if (copied == n) m_ullMetaOffset += n;
    return static_cast<int>(copied);
}

// Opens the block a link points to and switches reading over to it. The state members are set only
// after OpenLink has succeeded, so a refused link leaves the mover reading the chunk's own stream.
bool DataMoverSingleInstancer::OnPlSiLink(tag_header_t* tag, char* data) {
    char const* const who = "OnPlSiLink";
    if (!tag || !data) {
        ZQlog(m_pLogDef, 1, "pTag or tagData is NULL.");
        return false;
    }
    auto* link = reinterpret_cast<SILinkHdr*>(data);
    // Converts in place, so the data must arrive in network order and must not be passed in a
    // second time.
    ConvertByteOrder(link);
    if (link->Version != SILinkHdr::kVersion) {
        ZQlog(m_pLogDef, 1, "Unknown PL_DM_SI_LINK version [%d] found.", static_cast<int>(link->Version));
        return false;
    }
    m_uCurEngineId = link->EngineId;
    CPrimaryRecord const& primary = link->Primary;
    if (!IsLinkSound(*link)) {
        ZQlog(m_pLogDef, 1,
              "%s: [ERROR] Invalid link: Id [%llu], Sec-Pri Id [%llu], Size [%llu], Tag Hdrs [%u], SFile [%u:%u], "
              "EngineId [%u]",
              who, static_cast<unsigned long long>(primary.id),
              static_cast<unsigned long long>(link->Secondary.primaryId),
              static_cast<unsigned long long>(primary.size), primary.tagHeaderCount,
              static_cast<unsigned>(primary.objMetaOffset >> 32), static_cast<unsigned>(primary.objMetaOffset),
              link->EngineId);
        setErrorCode(static_cast<int>(MMErr::kCorruptData));
        MarkSfileChunkBad();
        LogPrimaryFileDetails();
        return false;
    }
    if (!OpenLink(primary, link->Secondary)) {
        ZQlog(m_pLogDef, 1, "%s: Failed to process the PL_DM_SI_LINK message.", who);
        // Only a block that cannot be found raises the pending reason and the event here; other
        // failures leave just the log line and the error code already set.
        if (getErrorCode() == MMErr::kItemNotFound) {
            SetJobPendingReason(DmEvent::kDedupRead, EV_MSG_TYPE_300, 0, nullptr);
            EvEvent ev;
            ev.MajorEvent(DmEvent::kDedupRead, m_jobContext.jobId, 0);
        }
        return false;
    }
    if (!m_bUsingPrimaryFile && !zqassert("m_bUsingPrimaryFile == true", __FILE__, who, __LINE__)) return false;
    // The bytes used start at 0 and the expected number comes from the primary record. The block's
    // start and end tags are read while the link is open and therefore count as well.
    m_nMetaBufUsed = 0;
    // A sound link's block is at most 64 MiB long.
    m_nMetaBufWritten = static_cast<int32_t>(CSfileMultiBlkRdr::GetBlockLen(primary));
    m_bLinkDataOpen = true;
    // Mode 1 marks the start of a run, so the block's data is taken from the primary's file.
    // HandOutTagHeader turns it into 2 with the first record it hands out.
    m_nSIMode = 1;
    m_bProcessingLink = true;
    ++m_ullLinksOpened;
    m_bSeekInsideLink = false;
    // The record opened, an alternate perhaps, is the one its block must name.
    m_eBlockFrame = PrimaryInSFileContainer(m_RefHdrPrimary) ? BlockFrame::kStartDue : BlockFrame::kNone;
    return true;
}

// Guards the order of records in a block that lies in an SFile: first the start tag, then stored
// block records or the end tag. Other blocks, and records outside a link, have the frame kNone and
// pass unchecked. Without it, a location pointing into the middle of other data could be read as
// records.
bool DataMoverSingleInstancer::AcceptLinkedRecord(_PIPE_LINE_TAG_HEADER const* nbo, char const* who) {
    if (!m_bProcessingLink || !m_bUsingPrimaryFile || m_eBlockFrame == BlockFrame::kNone) return true;
    uint32_t const type = zqbe::FromBE(nbo->buf_type);
    if (m_eBlockFrame == BlockFrame::kStartDue) {
        if (type == PL_DM_SI_START) return true;
    } else if (type == PL_DM_SI_END || IsStoredBlockRecord(type, zqbe::FromBE(nbo->flags))) {
        return true;
    }
    ZQlog(m_pLogDef, 1,
          "%s: [ERROR] Record of type [0x%x] where the block of primary [%llu] holds %s. SFile [%u:%u], Chunk [%llu]",
          who, type, static_cast<unsigned long long>(m_RefHdrPrimary.id),
          m_eBlockFrame == BlockFrame::kStartDue ? "its start tag" : "its records or its end tag",
          static_cast<unsigned>(m_RefHdrPrimary.objMetaOffset >> 32),
          static_cast<unsigned>(m_RefHdrPrimary.objMetaOffset),
          static_cast<unsigned long long>(m_RefHdrPrimary.chunkId));
    SetErrorStringF("Stored block of primary %llu in chunk %llu holds a record of unknown type 0x%x",
                    static_cast<unsigned long long>(m_RefHdrPrimary.id),
                    static_cast<unsigned long long>(m_RefHdrPrimary.chunkId), type);
    setErrorCode(static_cast<int>(MMErr::kCorruptData));
    MarkSfileChunkBad();
    LogPrimaryFileDetails();
    return false;
}

// Compares the identity in the start tag with that of the primary that was opened, and only a
// match lets the block's records through.
bool DataMoverSingleInstancer::OnPlSiStart(_PIPE_LINE_TAG_HEADER const* startNBO, char*) {
    char const* const who = "OnPlSiStart";
    if (!m_bProcessingLink && !zqassert("m_bProcessingLink == true", __FILE__, who, __LINE__)) return false;
    if (!m_bUsingPrimaryFile && !zqassert("m_bUsingPrimaryFile == true", __FILE__, who, __LINE__)) return false;
    if (!m_pPrimaryFile && !zqassert("m_pPrimaryFile.get() != __null", __FILE__, who, __LINE__)) return false;
    // Only a block in an SFile has its start tag due, so for other blocks the identity is not
    // compared.
    if (m_eBlockFrame != BlockFrame::kStartDue) return true;
    // The link's location must have led to the link's own block: a wrong one (damaged, or
    // handed out by a database that confused two blocks) would restore another block's bytes.
    SBlockIdentity const found = BlockIdentityOf(*startNBO);
    SBlockIdentity const wanted = BlockIdentityOf(m_RefHdrPrimary);
    if (found != wanted) {
        ZQlog(m_pLogDef, 1,
              "%s: [ERROR] The link of primary [%llu] (signature CRC [%016llx]) leads to the block of primary [%llu] "
              "(signature CRC [%016llx]). SFile [%u:%u], Chunk [%llu]",
              who, static_cast<unsigned long long>(wanted.primaryId),
              static_cast<unsigned long long>(wanted.signatureCrc), static_cast<unsigned long long>(found.primaryId),
              static_cast<unsigned long long>(found.signatureCrc),
              static_cast<unsigned>(m_RefHdrPrimary.objMetaOffset >> 32),
              static_cast<unsigned>(m_RefHdrPrimary.objMetaOffset),
              static_cast<unsigned long long>(m_RefHdrPrimary.chunkId));
        SetErrorStringF("The link of primary %llu leads to the stored block of primary %llu in chunk %llu: the "
                        "dedup database or the link names a wrong location",
                        static_cast<unsigned long long>(wanted.primaryId),
                        static_cast<unsigned long long>(found.primaryId),
                        static_cast<unsigned long long>(m_RefHdrPrimary.chunkId));
        setErrorCode(static_cast<int>(MMErr::kCorruptData));
        // What the location holds is not the primary's block: no later backup may reference it.
        MarkSfileChunkBad();
        LogPrimaryFileDetails();
        return false;
    }
    // From now on AcceptLinkedRecord lets data records and the end tag pass, and a second start
    // tag no longer passes as the expected start.
    m_eBlockFrame = BlockFrame::kRecords;
    return true;
}

// Checks the block's length and returns reading to the chunk's own stream. The run state becomes 2
// when a signature is to follow, so that its data is taken from the answer, and 3 otherwise, so
// that the next data comes from the metadata.
bool DataMoverSingleInstancer::OnPlSiEnd(char*) {
    char const* const who = "OnPlSiEnd";
    // The signature standing for the block is still to be handed out.
    m_nSIMode = m_bNewReadless && m_pCurLinkCheckMsg && m_bProcessingLink ? 2 : 3;
    if (!m_bProcessingLink) zqassert("m_bProcessingLink == true", __FILE__, who, __LINE__);
    // If the link announced 66000 bytes and the tags and data read come to 65000, the restore
    // fails here and does not carry on with a block that is incomplete.
    if (m_nMetaBufUsed != m_nMetaBufWritten) {
        ZQlog(m_pLogDef, 1, "Read [%d] bytes instead of expected [%d] bytes. Failing. Marking Chunk Bad.",
              m_nMetaBufUsed, m_nMetaBufWritten);
        // A block that ends short of (or past) what its link announced is damaged stored data.
        setErrorCode(static_cast<int>(MMErr::kCorruptData));
        SetErrorStringF("Stored block of primary %llu in chunk %llu holds %d bytes of records where its link names %d",
                        static_cast<unsigned long long>(m_RefHdrPrimary.id),
                        static_cast<unsigned long long>(m_RefHdrPrimary.chunkId), m_nMetaBufUsed, m_nMetaBufWritten);
        // The init parameters and path only help to decide whether this error condemns the chunk;
        // without m_pSIFS the decision is made on empty ones.
        CFSInitParams params = m_pSIFS ? m_pSIFS->GetFileInitParams() : CFSInitParams();
        std::string const path = params.Host.sPath;
        if (IsMarkChunkBadMMError(getErrorCode(), &params, path, nullptr)) {
            MarkSfileChunkBad();
        } else {
            ZQlog(m_pLogDef, 1, " %s IsMarkChunkBadMMError returned false for Err =[%d], Path[%s]", who, getErrorCode(),
                  path.c_str());
        }
        LogPrimaryFileDetails();
        return false;
    }
    if (!m_bUsingPrimaryFile && !zqassert("m_bUsingPrimaryFile == true", __FILE__, who, __LINE__)) return false;
    if (!m_pPrimaryFile && !zqassert("m_pPrimaryFile.get() != __null", __FILE__, who, __LINE__)) return false;
    // Cleared only after the length check, since the messages above describe the block through
    // this state. With the link closed, held headers and answered links can be taken again.
    m_bUsingPrimaryFile = false;
    m_bProcessingLink = false;
    m_eBlockFrame = BlockFrame::kNone;
    return true;
}
