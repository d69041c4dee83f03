// Seeking in a deduplicated chunk for restore, and preparing each chunk opened for reading.
#include <cstring>
#include <new>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/DmJobTypes.h"
#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/MMErrorCodes.h"

namespace {

// Moves the restore position of the current archive file to a physical or logical offset, and
// resets the stream state for each chunk opened. Seek opens a chunk if the current one cannot
// serve the offset, tries a direct jump into the metadata, and otherwise walks the tag records
// forward. The walk adds record sizes to the offsets in CDMArchFileInfo and keeps m_nSIMode and
// the link state in step; ConcludeSeek then judges from these whether the target was reached. A
// logical seek may stop at the record holding the offset, leaving a saved header and a count of
// bytes to discard.
constexpr char kRegDoNotRecallUsingFileName[] = "dmSIDONOTRECALLUSINGFILENAME";
// Chunks written by this product version hold no usable per-item positions.
constexpr char kVersionWithoutDirectSeek[] = "5.9.0";
// Besides PL_DATA, the record type whose data source the stream state chooses.
constexpr uint32_t kDataFileRecordType = 0x125;

// Set for the walk; cleared on every way out of it.
struct SeekingFlag {
    bool& flag;
    explicit SeekingFlag(bool& f) : flag(f) { flag = true; }
    ~SeekingFlag() { flag = false; }
    SeekingFlag(SeekingFlag const&) = delete;
    SeekingFlag& operator=(SeekingFlag const&) = delete;
};

}  // namespace

// Takes the link in host byte order, as SeekOverLink passes it. The record check stands before
// GetBlockLen, so a length is computed only from records within the format; a length of exactly
// kMaxBlockLen still passes.
bool DataMoverSingleInstancer::IsLinkSound(SILinkHdr const& link) {
    // In 64 bits: a damaged tag count must not wrap into a length that looks sound.
    return link.EngineId != 0 && LinkRecordsWithinFormat(link.Primary, link.Secondary) &&
           CSfileMultiBlkRdr::GetBlockLen(link.Primary) <= CSfileMultiBlkRdr::kMaxBlockLen;
}

// Returns 0 once reading can go on from offset. Failures give a non-zero result, which may be
// openNewChunk's own code, so callers should not test for -1 alone.
int DataMoverSingleInstancer::Seek(long long offset, bool logical) {
    // Both locks are held for the whole seek. Code that takes the two in the opposite order could
    // deadlock with this method.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, m_jobContext.jobId, false);
    DMStateStack state(this, DM_SEEK);
    // Inside a linked block the stream state says where its data lies; a seek that goes on
    // from there must keep it.
    if (logical)
        m_nSIMode = m_nSavedSIMode;
    else if (!m_bProcessingLink)
        m_nSIMode = 0;

    int const afId = m_nCurrentAFileId;
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!record) {
        setErrorCode(static_cast<int>(DmErr::kArchFileNotInMap));
        SetErrorStringF("**ERROR** Could not find the archive file info in map for arch file id %d", afId);
        return -1;
    }
    ZQlog(m_pLogDef, 3, "Request to seek to offset=%lld current physical=%lld current logical=%lld", offset,
          static_cast<long long>(record->m_currentPhysicalOffset),
          static_cast<long long>(record->m_currentLogicalOffset));
    if (SeekNeedsAnotherChunk(offset, logical, *record)) {
        // record goes in by reference because it is looked up again once the other chunk is open;
        // the pointer fetched above must not be used after that.
        if (int const r = OpenChunkForSeek(offset, logical, afId, record); r != 0) return r;
    }
    // The read offsets are archive-file offsets already: a reader standing at the offset
    // reads on from there.
    if ((logical ? record->m_currentLogicalOffset : record->m_currentPhysicalOffset) == offset) {
        NoteSeekItemOffset(offset);
        return 0;
    }

    // Reached only when the position has to move. Link checks still queued belong to records read
    // ahead from the old position, so they are discarded before the jump or the walk.
    if (m_bReadlessMode && CleanupAsyncLinkCheckQueue() != 0) {
        ZQlog(m_pLogDef, 1, "%s: Cannot cleanup the link check queue.", "Seek");
        return -1;
    }

    // SeekDirectly clears this when it has placed the reader itself. Finding no direct position is
    // not an error there: it leaves the flag set and the walk does the work.
    bool walk = true;
    if (m_bRecallUsingFileName && SeekDirectly(offset, logical, *record, walk) != 0) return -1;
    bool found = false;
    if (walk) {
        SeekingFlag seeking(m_bSeeking);
        if (SeekWalk(offset, logical, afId, found) != 0) return -1;
        // The handlers called by the walk may have led to a new lookup of the entry, so the
        // pointer from before the walk is not carried on.
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (!record) return -1;
    }
    return ConcludeSeek(offset, logical, found, *record);
}

// Decides whether the open chunk can serve the offset from where the reader stands. The answer is
// also true for an offset that lies in this chunk but behind the reader, because the walk cannot
// go back.
bool DataMoverSingleInstancer::SeekNeedsAnotherChunk(long long offset, bool logical, CDMArchFileInfo const& record) {
    if (m_chunkInfo.getChunkInfoState() != ChunkInfo::kOpened) return true;
    long long const start = logical ? record.m_logicalStartOffset : record.m_physicalStartOffset;
    long long const size = logical ? record.m_logicalSizeInChunk : record.m_physicalSizeInChunk;
    long long const at = logical ? record.m_currentLogicalOffset : record.m_currentPhysicalOffset;
    // With a start of 1000, a size of 500 and the reader at 1200, an offset of 1300 stays in the
    // chunk. 1100 lies behind the reader, and 1500 is already the first offset past the end, so
    // both need a chunk opened.
    bool another = offset < at || offset >= start + size;
    // A physical size of 0 gives the test above an empty range to go by, so for this client it
    // does not force a chunk to be opened.
    if (another && m_bCloudLaptopClient && record.m_physicalSizeInChunk == 0) another = false;
    // A walk goes on from where the tag stream stands, which a readless copy may have read
    // past the read offset; only the chunk opened again brings the two together.
    if (!another && offset != at && ReadlessReadAhead()) another = true;
    if (another && logical)
        ZQlog(m_pLogDef, 1, "Opening new chunk. offset=%lld current physical=%lld current logical=%lld", offset,
              static_cast<long long>(record.m_currentPhysicalOffset),
              static_cast<long long>(record.m_currentLogicalOffset));
    return another;
}

int DataMoverSingleInstancer::OpenChunkForSeek(long long offset, bool logical, int afId, CDMArchFileInfo*& record) {
    if (int const r = openNewChunk(afId, offset, logical, true, 0, nullptr); r != 0) {
        ZQlog(m_pLogDef, 1, "Seek(): Failed to open new chunk for offset=%lld   ", offset);
        return r;
    }
    record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!record) return -1;
    // Buffered bytes and a saved header come from the position just left. Taken over into the
    // newly opened chunk, they would be parsed as its first records.
    ResetReadBuffer();
    m_bSavedSeekTagHeaderPending = false;
    if (!m_bCloud && m_MediaObject) {
        std::string version;
        m_MediaObject->GetTesmarVersionFromChunkMapTrailer(m_chunkInfo.getChunkId(), version);
        if (version.find(kVersionWithoutDirectSeek) != std::string::npos) {
            // This outlasts the chunk: in the seek code the flag is set again only by
            // initRecallSchemeForSingleInstancingFromReg, so later chunks are walked as well.
            m_bRecallUsingFileName = false;
            ZQlog(m_pLogDef, 1,
                  "Direct Seek using file names will not be used for chunk (%lld) as Chunk was written in Tesmar "
                  "version 5.9 ",
                  static_cast<long long>(m_chunkInfo.getChunkId()));
        }
    }
    return 0;
}

// The two copy job types store all bits set in place of the offset, a value that no non-negative
// offset can equal.
void DataMoverSingleInstancer::NoteSeekItemOffset(long long offset) {
    int const jobType = GetJobType(m_jobContext.jobId);
    m_ullItemAfOffset =
        jobType == DmJobType::kAuxCopy || jobType == DmJobType::kKiteCopy ? ~uint64_t{0} : static_cast<uint64_t>(offset);
}

// Tries to reach the offset without reading the records before it. Logical seeks are left to the
// walk. For physical ones the chunk's metadata index is used if there is one, otherwise the media
// object's lookup. The result is -1 only if the media object has found a position but cannot go
// there; other misses return 0 with walk unchanged.
int DataMoverSingleInstancer::SeekDirectly(long long offset, bool logical, CDMArchFileInfo& record, bool& walk) {
    if (logical) {
        ZQlog(m_pLogDef, 1, "seekForZeroSizedFiles set to true. m_bZQSIDevice [%d]", m_bZQSIDevice ? 1 : 0);
    } else if (m_bZQSIDevice && m_pSIFS && m_pSIFS->ChunkMetaDataIndexExists()) {
        unsigned long long metaOffset = 0;
        int const found = GetMetadataOffset(static_cast<unsigned long long>(offset), &metaOffset);
        if (found == 0) {
            // A failure here is only logged, and the walk then covers the distance from the
            // current position.
            if (m_pSIFS->SetSeekOffset2(metaOffset, 0) == 0) {
                StandAtItemStart(record, offset, metaOffset);
                walk = false;
            } else {
                ZQlog(m_pLogDef, 3, "SetSeekOffset2 failed to seek to offset [%llu] in the metadata file", metaOffset);
            }
        } else {
            ZQlog(m_pLogDef, 1,
                  "Seek starting from the beginning. Seek Offset [%lld]. physical read offset [%lld] iRet [%d]", offset,
                  static_cast<long long>(record.m_currentPhysicalOffset), found);
        }
    } else if (m_MediaObject) {
        long long metaOffset = -1;
        // A result of 1 means a position was found; anything else leaves metaOffset unused.
        if (m_MediaObject->GetMetaDataSeekOffset(offset, m_chunkInfo.getChunkId(), metaOffset) == 1) {
            ZQlog(m_pLogDef, 3, "Directly Seeking to Meta offset (%lld) in MetaData File for current CHUNK ID (%lld).",
                  metaOffset, static_cast<long long>(m_chunkInfo.getChunkId()));
            if (m_MediaObject->SetSeekOffset(metaOffset) != 1) {
                SetErrorStringF("Seek-Read failed. offset=%lld", offset);
                return -1;
            }
            m_nReadBufFilled = -1;
            StandAtItemStart(record, offset, static_cast<uint64_t>(metaOffset));
            walk = false;
        } else {
            ZQlog(m_pLogDef, 3,
                  "Can't find data file name with archive file offset=%lld... Could be a file with no single "
                  "instancable data or zero size...will seek through meta file using original scheme",
                  offset);
        }
    }
    return 0;
}

// Makes the state match a reader standing at an item's first record. The logical offset is not
// moved: both calls come from physical seeks, which ConcludeSeek judges by the physical offset
// alone.
void DataMoverSingleInstancer::StandAtItemStart(CDMArchFileInfo& record, long long offset, uint64_t metaOffset) {
    record.m_currentPhysicalOffset = offset;
    m_nSIMode = 0;
    m_ullMetaOffset = metaOffset;
    // An item starts in the chunk metadata file, outside every link.
    m_bUsingPrimaryFile = false;
    m_bProcessingLink = false;
    m_bSavedSeekTagHeaderPending = false;
}

int DataMoverSingleInstancer::ConcludeSeek(long long offset, bool logical, bool found, CDMArchFileInfo const& record) {
    long long const physical = record.m_currentPhysicalOffset;
    long long const logicalAt = record.m_currentLogicalOffset;
    // A logical seek that stopped short stands at the record holding the offset only when
    // it found that record; anywhere else the reads would start at the wrong record.
    bool const there = logical ? found || logicalAt == offset : physical == offset;
    // A physical seek must land exactly on the offset. If one record ends at 4900 and the next at
    // 5200, a seek to 5000 leaves the walk at 5200 and fails here.
    if (!there) {
        SetErrorStringF("Seek-Read failed offset=%lld logical=%lld physical=%lld chunk=%lld", offset, logicalAt,
                        physical, static_cast<long long>(m_chunkInfo.getChunkId()));
        setErrorCode(static_cast<int>(DmErr::kSeekFailed));
        SetJobPendingReason(DmEvent::kSeekFailed, EV_MSG_TYPE_300, 0, nullptr);
        return -1;
    }
    m_chunkInfo.IncrementChunkReadSize2(offset - record.m_physicalStartOffset, 0);
    NoteSeekItemOffset(offset);
    if (m_bProcessingLink) m_bSeekInsideLink = true;
    ZQlog(m_pLogDef, 3, "Seek is successful. offset=%lld current physical=%lld current logical=%lld", offset, physical,
          logicalAt);
    if (logical) {
        // The reader stands at the start of the record, not at the byte asked for. For a record
        // starting at logical 8000 and a seek to 8300, 300 bytes are to be discarded; an exact hit
        // gives 0.
        m_iSeekDiscardCount = static_cast<int32_t>(offset - logicalAt);
        ZQlog(m_pLogDef, 1, "Seek discard bytes [%d]", m_iSeekDiscardCount);
    }
    return 0;
}

// What the steps of SeekWalk share: where the walk goes and the record it stands at.
struct DataMoverSingleInstancer::SSeekWalk {
    long long offset;
    bool logical;
    int afId;
    // Refreshed after each dedup record, as its handler may change what the map holds for the
    // archive file.
    CDMArchFileInfo* record;
    // The shared seek buffer, used for headers and data in turn; a header needed after its data
    // has been read must come from hbo or nbo.
    char* buf;
    bool& found;
    _PIPE_LINE_TAG_HEADER hbo{};
    // The record's data may go where its header was read.
    _PIPE_LINE_TAG_HEADER nbo{};
    // Bytes of data that follow the current header in its stream.
    uint64_t length = 0;
    // A run of the older layout is read from its data file, which only its start record
    // opens: the walk reads past runs but cannot stop inside one.
    bool inRun = false;
    // Has a meaning only after a step has answered kReturn.
    int result = -1;

    long long ReadOffset() const { return logical ? record->m_currentLogicalOffset : record->m_currentPhysicalOffset; }
    // Lets a step store the walk's result and end the walk in one expression.
    EReadStep Return(int r) {
        result = r;
        return EReadStep::kReturn;
    }
};

// Reads record after record until the read offset reaches or passes the target. Returning 0 means
// only that the walk ended without an error of its own; whether it ended in the right place is for
// ConcludeSeek to say.
int DataMoverSingleInstancer::SeekWalk(long long offset, bool logical, int afId, bool& found) {
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!record) return -1;
    char* const buf = m_pSeekBuffer.get();
    if (!buf) return SeekReadFailed(offset);
    SSeekWalk w{offset, logical, afId, record, buf, found};
    while (w.ReadOffset() < offset) {
        // Each step can end the walk by answering kReturn. With any other answer the loop
        // condition is tested again, against offsets the step may have moved.
        EReadStep step = ReadSeekTagHeader(w);
        if (step == EReadStep::kGoOn)
            step = IsDedupRecord(w.hbo.buf_type) ? SeekThroughDedupRecord(w) : SeekPastPlainRecord(w);
        if (step == EReadStep::kReturn) return w.result;
    }
    // The offset was reached between a start record and its end record. The walk did not open the
    // run's data file, so reading could not go on from here.
    if (w.inRun) {
        ZQlog(m_pLogDef, 1, "Seek: offset [%lld] lies inside a run of single-instanced data. Chunk [%lld]", offset,
              static_cast<long long>(m_chunkInfo.getChunkId()));
        SetErrorStringF("Seek-Read failed. offset=%lld lies inside a run of single-instanced data", offset);
        setErrorCode(static_cast<int>(DmErr::kSeekFailed));
        return -1;
    }
    return 0;
}

// Returns 0 on purpose: the walk ends short of the target, and ConcludeSeek then sees an offset
// that does not match and sets the error code and the pending reason.
int DataMoverSingleInstancer::SeekReadFailed(long long offset) {
    SetErrorStringF("Seek-Read failed. offset=%lld", offset);
    return 0;
}

// Common way out for records that cannot be right: the chunk is marked bad, the job gets a pending
// reason and the walk ends with -1. A caller with an error code of its own sets it before calling.
int DataMoverSingleInstancer::SeekFoundDamage() {
    MarkSfileChunkBad();
    LogPrimaryFileDetails();
    SetJobPendingReason(DmEvent::kDedupRead, EV_MSG_TYPE_300, 0, nullptr);
    return -1;
}

void DataMoverSingleInstancer::TraceSeek(SSeekWalk const& w, char const* what) {
    if (!w.logical) return;
    ZQlog(m_pLogDef, 15,
          "%s buf_type=%d offset=%lld current physical=%lld current logical=%lld , m_prim [%d], si mode [%d] "
          "size [%d]",
          what, static_cast<int>(w.hbo.buf_type), w.offset, static_cast<long long>(w.record->m_currentPhysicalOffset),
          static_cast<long long>(w.record->m_currentLogicalOffset), m_bUsingPrimaryFile ? 1 : 0, m_nSIMode,
          static_cast<int>(w.length));
}

DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::ReadSeekTagHeader(SSeekWalk& w) {
    // A logical seek before this one stopped behind the header of the record holding its
    // offset: the walk takes that header again.
    if (m_bSavedSeekTagHeaderPending) {
        // The earlier seek stopped before adding this record to the offsets, so taking its header
        // from memory counts it once. The pending flag is cleared at once, or the next round would
        // take the same header again.
        std::memcpy(w.buf, &m_savedSeekTagHeader, kTagHeaderSize);
        m_bSavedSeekTagHeaderPending = false;
    } else if (ReadDataSpecific(w.buf, kTagHeaderSize, eTagHdr, eReadFromMetaData, w.afId) != kTagHeaderSize) {
        return w.Return(SeekReadFailed(w.offset));
    }
    if (DmConvertFromNtoHTagHeader(&w.hbo, reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(w.buf), 0, "Seek",
                                   w.afId) != 0)
        return w.Return(SeekFoundDamage());
    std::memcpy(&w.nbo, w.buf, sizeof w.nbo);
    if (!AcceptLinkedRecord(&w.nbo, "Seek")) return w.Return(-1);
    // A record with data_size 65536 and stored_size 20000 has 20000 bytes behind its header; with
    // stored_size 0 it has the full 65536.
    w.length = w.hbo.stored_size ? w.hbo.stored_size : w.hbo.data_size;
    TraceSeek(w, "Tag header");
    return EReadStep::kGoOn;
}

DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::SeekPastPlainRecord(SSeekWalk& w) {
    _PIPE_LINE_TAG_HEADER const& hbo = w.hbo;
    CDMArchFileInfo* const record = w.record;
    TraceSeek(w, "Tag data");
    // The offset lies inside this record: at logical 8000 with a data_size of 1000, an offset of
    // 8300 is below 9000. The data is still unread, so the header is kept for whoever reads the
    // record next, and neither offset is moved.
    if (w.logical && w.offset < record->m_currentLogicalOffset + static_cast<long long>(hbo.data_size)) {
        std::memcpy(&m_savedSeekTagHeader, w.buf, kTagHeaderSize);
        m_bSavedSeekTagHeaderPending = true;
        ZQlog(m_pLogDef, 1, "Seek is inside tag data.buf_type=%d offset=%lld current physical=%lld current logical=%lld",
              static_cast<int>(hbo.buf_type), w.offset, static_cast<long long>(record->m_currentPhysicalOffset),
              static_cast<long long>(record->m_currentLogicalOffset));
        w.found = true;
        return w.Return(0);
    }
    // Decides where the record's data has to be read past. The value -1 stands for no read at all,
    // when only the offsets advance.
    int from = eReadFromData;
    if (hbo.buf_type == PL_DATA || hbo.buf_type == kDataFileRecordType) {
        // The data stream is used outside a run, inside a followed primary whose link data is
        // open, and for a logical seek in mode 2. Otherwise a logical seek reads the data from the
        // metadata, and a physical one skips it.
        bool const dataSource =
            m_nSIMode == 0 || (m_bLinkDataOpen && m_bUsingPrimaryFile) || (w.logical && m_nSIMode == 2);
        if (!dataSource) from = w.logical ? eReadFromMetaData : -1;
    }
    if (from != -1 && w.length > 0) {
        // An oversized length becomes -1 and fails before the read, so no more than
        // kMaxTagRecordBytes is requested into the seek buffer.
        int const n = w.length > static_cast<uint64_t>(kMaxTagRecordBytes) ? -1 : static_cast<int>(w.length);
        if (n < 0 ||
            ReadDataSpecific(w.buf, n, static_cast<DMDataType>(2), static_cast<DMReadFrom>(from), w.afId) != n)
            return w.Return(SeekReadFailed(w.offset));
    }
    // The physical offset counts the header and the stored bytes, the logical one only the data as
    // it was before storing. With 20000 stored bytes for 65536 of data, they move by 20000 +
    // kTagHeaderSize and by 65536.
    record->m_currentPhysicalOffset += static_cast<long long>(w.length) + kTagHeaderSize;
    record->m_currentLogicalOffset += static_cast<long long>(hbo.data_size);
    return EReadStep::kNextRecord;
}

// Reads a dedup record's data from the metadata and lets it act on the stream state as a restore
// would. Unlike a plain record, its own header and data are not added to the offsets here; only
// what an offset record or a link says moves them.
DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::SeekThroughDedupRecord(SSeekWalk& w) {
    _PIPE_LINE_TAG_HEADER const& hbo = w.hbo;
    // A dedup record: its data must be what its handler reads, before a byte is used.
    if (!DedupRecordLengthFits(hbo.buf_type, w.length) || w.length > static_cast<uint64_t>(kMaxTagRecordBytes)) {
        ZQlog(m_pLogDef, 1, "Seek: dedup record of type [0x%x] carries [%llu] bytes of data. Chunk [%lld]",
              hbo.buf_type, static_cast<unsigned long long>(w.length), static_cast<long long>(m_chunkInfo.getChunkId()));
        setErrorCode(static_cast<int>(MMErr::kCorruptData));
        return w.Return(SeekFoundDamage());
    }
    int const n = static_cast<int>(w.length);
    if (n > 0 && ReadDataSpecific(w.buf, n, static_cast<DMDataType>(2), eReadFromMetaData, w.afId) != n)
        return w.Return(SeekReadFailed(w.offset));
    // A record without data hands its handler a null pointer instead of the header bytes still in
    // the buffer.
    char* const data = n > 0 ? w.buf : nullptr;
    switch (hbo.buf_type) {
        case PL_DM_SI_METADATA_OFFSET_HDR: {
            uint64_t at = 0;
            std::memcpy(&at, data, sizeof at);
            // The record carries an absolute archive-file offset, so it replaces the running count
            // and is not added to it.
            w.record->m_currentPhysicalOffset = static_cast<long long>(zqbe::FromBE(at));
            m_nSIMode = 0;
            w.inRun = false;
            break;
        }
        case PL_DM_SI_METADATA_REF_HDR_START:
            // In mode 1, with no link data open, SeekPastPlainRecord does not touch the data
            // stream for PL_DATA, which suits a run whose data file has not been opened.
            m_nSIMode = 1;
            w.inRun = true;
            break;
        case PL_DM_SI_METADATA_REF_HDR_END:
            m_nSIMode = 0;
            w.inRun = false;
            break;
        case PL_DM_SI_START:
            if (!OnPlSiStart(&w.nbo, data)) return w.Return(-1);
            break;
        case PL_DM_SI_END:
            if (!OnPlSiEnd(data)) return w.Return(-1);
            break;
        case PL_DM_SI_LINK:
            if (EReadStep const step = SeekOverLink(w, data); step == EReadStep::kReturn) return step;
            break;
        default: break;
    }
    // A handler may have changed the map, so the entry is fetched anew before the loop looks at
    // its offsets.
    w.record = m_chunkInfo.getArchFilePtrFromMap(w.afId);
    if (!w.record) return w.Return(-1);
    return EReadStep::kNextRecord;
}

// Either passes over a linked block by its recorded sizes or, if the offset lies inside it, opens
// the link so that the walk goes on through the block's own records.
DataMoverSingleInstancer::EReadStep DataMoverSingleInstancer::SeekOverLink(SSeekWalk& w, char* data) {
    CDMArchFileInfo* const record = w.record;
    auto* link = reinterpret_cast<SILinkHdr*>(data);
    if (zqbe::FromBE(link->Version) != SILinkHdr::kVersion) {
        ZQlog(m_pLogDef, 1, "Unknown PL_DM_SI_LINK version [%d] found.", static_cast<int>(zqbe::FromBE(link->Version)));
        return w.Return(-1);
    }
    // Its sizes move the offsets and its location opens a file: a link that no
    // writer can have written is damage.
    SILinkHdr host = *link;
    ConvertByteOrder(&host);
    if (!IsLinkSound(host)) {
        ZQlog(m_pLogDef, 1,
              "Seek: invalid link: Id [%llu], Size [%llu], Tag Hdrs [%u], SFile [%u:%u], Sec-Pri Id "
              "[%llu]. Chunk [%lld]",
              static_cast<unsigned long long>(host.Primary.id), static_cast<unsigned long long>(host.Primary.size),
              host.Primary.tagHeaderCount, static_cast<unsigned>(host.Primary.objMetaOffset >> 32),
              static_cast<unsigned>(host.Primary.objMetaOffset),
              static_cast<unsigned long long>(host.Secondary.primaryId),
              static_cast<long long>(m_chunkInfo.getChunkId()));
        setErrorCode(static_cast<int>(MMErr::kCorruptData));
        return w.Return(SeekFoundDamage());
    }
    uint64_t const physicalSize = GetLinkedDataPhysicalSizeNBO(link);
    long long const end =
        w.logical ? record->m_currentLogicalOffset + static_cast<long long>(GetLinkedDataLogicalSizeNBO(link))
                  : record->m_currentPhysicalOffset + static_cast<long long>(physicalSize);
    // An offset equal to the end counts as behind the block. For a block of 4000 bytes at physical
    // 10000, a seek to 14000 passes over it without opening anything, while 13999 opens it.
    if (w.offset >= end) {
        // Converted in place only now, after both size helpers have used the network-order fields.
        // The branch that opens the link gets the data unconverted.
        ConvertByteOrder(&link->Primary);
        record->m_currentPhysicalOffset += static_cast<long long>(physicalSize);
        record->m_currentLogicalOffset += static_cast<long long>(link->Primary.uncompressedSize);
        ZQlog(m_pLogDef, 3, "Size [%lld], Tag Hdrs [%d], Total Size [%llu]", static_cast<long long>(link->Primary.size),
              static_cast<int>(link->Primary.tagHeaderCount), static_cast<unsigned long long>(physicalSize));
    } else if (!OnPlSiLink(&w.hbo, data)) {
        ZQlog(m_pLogDef, 1, "Cannot open link. Curr Offset [%lld]",
              static_cast<long long>(record->m_currentPhysicalOffset));
        return w.Return(-1);
    }
    return EReadStep::kGoOn;
}

// Prepares the mover for a chunk just opened: settles the readless mode, makes sure the link check
// queue exists and is empty, then resets the stream state. Any failure returns -1 before that
// reset.
int DataMoverSingleInstancer::OpenChunkSpecific() {
    char const* const who = "OpenChunkSpecific";
    ResetReadBuffer();
    m_bUsingPrimaryFile = false;
    if (m_iRestoreTypeIndex == 1) {
        ZQlog(m_pLogDef, 1, "%s:Disabling Readless mode for Index Restore ", who);
        // Looked at before the flags are cleared below, since the log lines are meant for a mover
        // that had the newer mode on.
        if (m_bNewReadless) {
            ZQlog(m_pLogDef, 1, "%s:Disabling Srcside-dedup for Index Restore ", who);
            ZQlog(m_pLogDef, 1, "%s:Disabling CacheDB for Index Restore ", who);
        }
        m_bNewReadless = false;
        m_bReadlessMode = false;
    }
    if (m_bReadlessMode) {
        // The queue and the query object are made at the first readless chunk and kept.
        if (!m_pLinkCheckQ) {
            m_pLinkCheckQ.reset(new (std::nothrow) CAsyncMsgQueue<CAsyncLinkCheckMsg>());
            if (!m_pLinkCheckQ) {
                ZQlog(m_pLogDef, 1, "%s: Cannot allocate memory for link checker object.", who);
                return -1;
            }
            if ((m_jobModeFlags & DM_JOB_MODE_DDB_RECON_READER) == 0) {
                if (m_bNewReadless) {
                    m_nQueryArchiveFileId = 0;
                    if (InitializeSignatureQuery(m_bNewReadless) != 0) {
                        ZQlog(m_pLogDef, 1, "%s:[ERROR] Cannot initialize deduplication module.", who);
                        return -1;
                    }
                }
                // A separate test and not an else: if m_bNewReadless is off once the signature
                // query has been initialised, the queue is still set up in its place.
                if (!m_bNewReadless) {
                    ZQlog(m_pLogDef, 1, "%s: initializing  CAsyncMsgQueue", who);
                    int const r = m_pLinkCheckQ->Initialize(static_cast<unsigned>(m_iCopyId), m_uCurEngineId,
                                                            static_cast<unsigned>(m_nLookAheadLinkSlots));
                    if (r != 0) {
                        setErrorCode(r);
                        ZQlog(m_pLogDef, 1, "%s: Cannot initialize the link checker object.", who);
                        SetPendingReasonReadless(r);
                        return -1;
                    }
                }
            } else {
                ZQlog(m_pLogDef, 1, "%s: Avoid initializing  CAsyncMsgQueue for Reconstruction", who);
            }
        }
        // Runs for each readless chunk, not just the first, so that no answer looked up for the
        // previous chunk is matched with a block of this one.
        if (CleanupAsyncLinkCheckQueue() != 0) {
            ZQlog(m_pLogDef, 1, "%s: Cannot discard off lookahead link check messages.", who);
            return -1;
        }
    }
    // A mover that only reads writes no archive file, so its link belongs to the archive
    // file being read.
    if (m_bNewReadless && m_bProcessingLink) {
        ZQlog(m_pLogDef, 1, "%s: [ERROR] m_bProcessingLink found true while openning new chunk", who);
        return -1;
    }
    if (CorruptedRangePending(who)) return -1;
    // Reset last, once every check has passed; the refusal above needs to see m_bProcessingLink as
    // the previous chunk left it.
    m_nSIMode = 0;
    m_bLinkDataOpen = false;
    m_bProcessingLink = false;
    m_bTagHdrPending = false;
    m_ullLinksSent = 0;
    m_ullBytesSaved = 0;
    return 0;
}

// Chooses between direct jumps and walking for later seeks. With the registry value above 0, Seek
// does not call SeekDirectly at all.
void DataMoverSingleInstancer::initRecallSchemeForSingleInstancingFromReg() {
    ZQPlatformInfo reg;
    // Starts at 0, so direct seeking stays on if getNumber does not fill in a value.
    unsigned long value = 0;
    reg.getNumber(ZqRegNames::kCargohost, kRegDoNotRecallUsingFileName, &value);
    m_bRecallUsingFileName = value == 0;
    if (!m_bRecallUsingFileName)
        ZQlog(m_pLogDef, 1,
              "dmSIDONOTRECALLUSINGFILENAME key present with value > 0. So Seek will be done using Old Single "
              "Instancing Seek Scheme...");
}
