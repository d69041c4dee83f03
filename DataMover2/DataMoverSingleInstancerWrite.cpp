// Backup write entry of the deduplicating mover: pipeline records are checked, accounted to
// their archive files and sorted into chunk-metadata index entries, the metadata blocks, the
// data blocks of deduplication units and the signature handlers.
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/sidb/SIDBMessages.h"

// A condition that fails makes the enclosing function return -1 only when zqassert itself returns
// false; a true result lets execution go on with the condition unmet. The hidden return means the
// macro fits only functions whose -1 stands for failure.
#define SI_WRITE_CHECK(cond)                                                         \
    do {                                                                             \
        if (!(cond) && !zqassert(#cond, __FILE__, __func__, __LINE__)) return -1;    \
    } while (0)

namespace {

// Data of a client link and of a client-side signature; their fields are read at fixed
// offsets.
constexpr uint32_t kClientLinkDataBytes = sizeof(SILinkHdr);
constexpr uint32_t kClientSignatureDataBytes = sizeof(SIDBQueryAndInsertSignaturesResponseParam);

// Every step of a record's write logs under the name of its entry.
constexpr char kWritePairFn[] = "DataMoverSingleInstancer::WriteATagHdrDataPair";
constexpr char kDevicePairFn[] = "DataMoverSingleInstancer::WriteATagHdrDataPairForZQSIDevice";

// Expects the host-order header. A nonzero stored_size wins: with data_size 65536 and stored_size
// 20000 the record carries 20000 bytes after its header, and with stored_size 0 it carries 65536.
uint32_t RecordDataSize(_PIPE_LINE_TAG_HEADER const& hbo) {
    return hbo.stored_size ? hbo.stored_size : hbo.data_size;
}

}  // namespace

// Writes one lone record. It passes -1 as the size, which makes WriteATagHdrDataPair convert the
// header directly instead of checking it as part of a buffer's chain.
int DataMoverSingleInstancer::Write(int& afId, char const* buffer, bool& newChunk, DMDataWritten& written,
                                    unsigned long long afOffset, int& flags, _JobContext* jobContext) {
    // Both entry points take these two locks in this same order; swapping them in one place could
    // deadlock two writing threads. The error flag is tested only afterwards, so a failure set by
    // the previous holder is seen.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    bool more = true;
    bool resetMetaOffset = false;
    int64_t cursor = 0;
    // The caller passes its offset by value, so the advance made while writing stays in this local
    // copy.
    unsigned long long offset = afOffset;
    // One record, whose length the caller does not give: its own size is checked.
    return WriteATagHdrDataPair(afId, buffer, -1, newChunk, offset, more, cursor, written, flags, resetMetaOffset,
                                jobContext);
}

// Walks the chain of records in one buffer. Each call to WriteATagHdrDataPair moves cursor to the
// next header, counted from the buffer's start, and clears more at the last one: a first record
// with next_hdr_offset 4096 and a second with 0 give two calls, at 0 and at 4096. A negative size
// is turned into 0 because a negative one would select the lone-record path.
int DataMoverSingleInstancer::WritePipeLineBuffer(int, int afId, char const* buffer, int size, bool& newChunk,
                                                  unsigned long long& afOffset, int& flags, _JobContext* jobContext) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    if (m_bErrorOccured) {
        ZQlog(m_pLogDef, 1,
              "DataMoverSingleInstancer for MediaGroupId = %d has already encountered an error. Failing this current "
              "thread also..",
              m_iMediaGroupId);
        if (m_iErrorCode != 0) SetJobPendingReason(getEvEventErrorCodeID(m_iErrorCode), EV_MSG_TYPE_300, 0, nullptr);
        return -1;
    }
    // These totals cover this buffer only and are not handed back; the caller sees progress
    // through afOffset.
    DMDataWritten written{};
    bool more = true;
    bool resetMetaOffset = false;
    int64_t cursor = 0;
    // A buffer of unknown length cannot be walked.
    int64_t const length = size < 0 ? 0 : size;
    while (more) {
        int const rc = WriteATagHdrDataPair(afId, buffer, length, newChunk, afOffset, more, cursor, written, flags,
                                            resetMetaOffset, jobContext);
        if (rc != 0) {
            // The flag outlives this call, so later calls are turned away at the entry. Records of
            // the buffer that were handled before the failing one are not undone, and afOffset
            // keeps their advance.
            m_bErrorOccured = true;
            return rc;
        }
    }
    return 0;
}

// Takes one record through checking, archive-file lookup, skipping, chunk creation, CRC, writing
// and accounting, in that order. hdr is a host-order copy for decisions, while nbo points at the
// network-order record in the buffer, which is what gets written. A change to a header field that
// later steps read must therefore reach both.
int DataMoverSingleInstancer::WriteATagHdrDataPair(int afId, char const* buffer, int64_t size, bool& newChunk,
                                                   unsigned long long& afOffset, bool& more, int64_t& cursor,
                                                   DMDataWritten& written, int& flags, bool& resetMetaOffset,
                                                   _JobContext*) {
    char const* const fn = kWritePairFn;
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    DMStateStack state(this, DM_WRITE);

    // The chain of a pipeline buffer is checked as the base checks it; a lone record has
    // only its own size.
    _PIPE_LINE_TAG_HEADER hdr;
    if (size >= 0) {
        if (TakePipeLineRecord(buffer, size, cursor, hdr, afId, fn) != 0) return -1;
    } else if (!buffer || DmConvertFromNtoHTagHeader(&hdr, reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer), 1,
                                                     fn, afId) != 0) {
        return -1;
    }
    // The const is cast away because the record is edited in place: a missing archive file id and
    // the CRC are stored into the caller's buffer, which must be writable.
    auto* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(const_cast<char*>(buffer) + cursor);
    char const* data = reinterpret_cast<char const*>(nbo) + kTagHeaderSize;
    uint32_t const type = hdr.buf_type;
    uint32_t const dataSize = RecordDataSize(hdr);

    if (!AcceptIncomingRecord(afId, nbo, hdr)) return -1;
    if (m_bDebugTraceTag) TraceIncomingRecord(hdr, data);
    CDMArchFileInfo* af = ArchiveFileOfIncomingRecord(afId, nbo, hdr, newChunk, afOffset, flags);
    if (!af) return -1;
    // Read only after the lookup above, which fills in afile_id when the record arrived with 0.
    int const recordAf = static_cast<int>(hdr.afile_id);
    // Only the two data record types add logical bytes, and they add data_size even when
    // stored_size is smaller. Headers, links and signatures pass 0 here.
    long long const logical = type == PL_DATA || type == kLogicalDataRecordType ? hdr.data_size : 0;

    // The cursor moves before the skip test below. If a skipped record returned without moving it,
    // the loop in WritePipeLineBuffer would read the same record again without end.
    cursor = hdr.next_hdr_offset;
    if (cursor == 0) more = false;

    // The skip decision is kept in the archive file's entry, so it also covers the records that
    // follow until another PL_FS_HDR for that file decides anew.
    if (type == PL_FS_HDR) {
        if (SetFsHdr(nbo) != 0) {
            ZQlog(m_pLogDef, 1, "%s: Failed to set file header.", fn);
            return -1;
        }
        af->m_skipRecords = FsHdrSkipsRecords();
    }
    // A skipped record counts as success: nothing is written, and neither afOffset nor a size
    // counter moves. The header that switched skipping on is dropped here as well.
    if (af->m_skipRecords) return 0;

    if (type == PL_FS_HDR)
        af->m_dataUncompressed = FsHdrDataUncompressed();
    else if (type == PL_SQL_DB_HDR)
        af->m_dataUncompressed = true;
    m_nCurAfId = recordAf;

    // Placed after the skip test so that skipped records do not open a chunk, and before the write
    // so that the record has one to go to.
    if (m_chunkInfo.getChunkInfoState() == ChunkInfo::kClosed) {
        ZQlog(m_pLogDef, 1, "The current chunk is already closed. Going to create new.");
        if (CreateNewChunk(recordAf, newChunk) != 0) return -1;
    }
    // The mover's setting or the record's own flag is enough to request a CRC. It is computed
    // after the archive file id was filled in and before the record is copied out; a failure here
    // is reported as an invalid record size.
    if ((m_bCrcOnMedia || (zqbe::FromBE(nbo->flags) & TAG_FLAG_CRC_PRESENT) != 0) && CalcAndStoreCrc32(nbo) != 0)
        return RefuseTagRecordSize(afId, int64_t{kTagHeaderSize} + dataSize);
    long long const uncompressed = GetUncompressedBytesForTagHdr(type, hdr.data_size, af);

    if (m_bZQSIDevice) {
        // This is the offset before the record is added. IndexItemHeader uses it as the
        // archive-file position of an item header.
        m_ullCurAfOffset = afOffset;
        if (int const rc = WriteATagHdrDataPairForZQSIDevice(nbo, newChunk); rc != 0) return rc;
    } else {
        m_ullOlderRecordAfOffset = afOffset;
        if (WriteATagHdrDataPairForSI(nbo, newChunk, resetMetaOffset) != 0) return -1;
    }

    // Signature records do not count towards the archive file: afOffset and the chunk sizes stay
    // as they were.
    if (type == PL_FS_SIGNATURE) return 0;
    AccountWrittenRecord(hdr, data, af, afOffset, written, logical, uncompressed);
    return 0;
}

// The size is only for the log and is narrowed to int there, so a huge one can show as negative.
// The fixed -1 lets callers return the result directly.
int DataMoverSingleInstancer::RefuseTagRecordSize(int afId, int64_t shown) {
    ZQlog(m_pLogDef, 1, "**ERROR** %s: Tag header received. ArvhiveFile %d has invalid buffer size [%d]", kWritePairFn,
          afId, static_cast<int>(shown));
    FailWith(DmErr::kTagBufferSize, DmEvent::kTagHeaderBufferSize);
    return -1;
}

// Checks sizes first and the CRC last. It must run before anything that reads the payload at fixed
// offsets or edits the header.
bool DataMoverSingleInstancer::AcceptIncomingRecord(int afId, _PIPE_LINE_TAG_HEADER const* nbo,
                                                    _PIPE_LINE_TAG_HEADER const& hdr) {
    uint32_t const type = hdr.buf_type;
    uint32_t const dataSize = RecordDataSize(hdr);
    // The sum is formed in 64 bits so that it cannot wrap: in 32 bits a data size of 0xFFFFFFFF
    // plus the header would come out one less than the header alone and pass. A record of exactly
    // kMaxTagRecordBytes is accepted. SDeviceRecord later forms the same sum as an int and relies
    // on this limit.
    if (static_cast<int32_t>(dataSize) < 0 || int64_t{kTagHeaderSize} + dataSize > int64_t{kMaxTagRecordBytes}) {
        RefuseTagRecordSize(afId, int64_t{kTagHeaderSize} + dataSize);
        return false;
    }
    // Client links and client-side signatures are read at fixed offsets.
    if ((type == PL_DM_SI_LINK && dataSize != kClientLinkDataBytes) ||
        (type == kClientSignatureRecordType && dataSize != kClientSignatureDataBytes)) {
        RefuseTagRecordSize(afId, int64_t{kTagHeaderSize} + dataSize);
        return false;
    }
    // Checked before any edit, or the CRC stamped below would vouch for damaged data.
    return IncomingCrcMatches(nbo, hdr, afId, kWritePairFn);
}

// Runs before the write, so the trace line also appears for a record that is then skipped or
// fails.
void DataMoverSingleInstancer::TraceIncomingRecord(_PIPE_LINE_TAG_HEADER const& hdr, char const* data) {
    uint32_t const type = hdr.buf_type;
    uint32_t const dataSize = RecordDataSize(hdr);
    int const copyId = m_chunkInfo.getCopyId();
    if (type == kClientSignatureRecordType) {
        SIDBQueryAndInsertSignaturesResponseParam payload;
        // Copied rather than cast, since the payload may lie at any byte of the buffer.
        // AcceptIncomingRecord has already made sure that the record holds exactly this many
        // bytes.
        std::memcpy(&payload, data, sizeof payload);
        uint32_t const kind = zqbe::FromBE(payload.uFlags) & kAnswerKindMask;
        ZQlog(m_pLogDef, 1,
              "[DumpTagInfo] Wrote tag header size [%d], data size [%d], buff type [%d] Copy id [%d] [inserted "
              "primary - %u] [Found sealed-store - %s] [found CacheDB - %s] [PrimaryID - %llu] [Sig(CRC64) - %llu "
              "] [Primary-size - %llu] [Tag-Count - %u]",
              kTagHeaderSize, static_cast<int>(dataSize), static_cast<int>(type), copyId,
              static_cast<unsigned>(payload.bInserted), kind == kAnswerKindSealedStore ? "Yes" : "No",
              kind == kAnswerKindCacheDb ? "Yes" : "No",
              static_cast<unsigned long long>(zqbe::FromBE(payload.Primary.id)),
              static_cast<unsigned long long>(zqbe::FromBE(payload.Primary.metaOffset)),
              static_cast<unsigned long long>(zqbe::FromBE(payload.Primary.size)),
              zqbe::FromBE(payload.Primary.tagHeaderCount));
    } else {
        ZQlog(m_pLogDef, 1,
              "[DumpTagInfo] Wrote [tag header size %d], [data size %d], [buff type %d] [Copy id %d] [flags - %u] "
              "[compenc - %u]",
              kTagHeaderSize, static_cast<int>(dataSize), static_cast<int>(type), copyId, hdr.flags, hdr.enc_word);
    }
}

// Settles which archive file the record belongs to and returns its entry, or null on failure. In
// an auxiliary copy, an id the chunk does not know yet starts a new archive file, which can change
// newChunk, afOffset and flags before the record is written.
CDMArchFileInfo* DataMoverSingleInstancer::ArchiveFileOfIncomingRecord(int afId, _PIPE_LINE_TAG_HEADER* nbo,
                                                                       _PIPE_LINE_TAG_HEADER& hdr, bool& newChunk,
                                                                       unsigned long long& afOffset, int& flags) {
    // A zero id means the caller's afId. It goes into the buffer and the host-order copy alike,
    // because the device path decodes the buffer again while the accounting uses the copy.
    if (hdr.afile_id == 0) {
        nbo->afile_id = zqbe::ToBE(static_cast<uint32_t>(afId));
        hdr.afile_id = static_cast<uint32_t>(afId);
    }
    int const recordAf = static_cast<int>(hdr.afile_id);
    if (m_userApplicationType == DM_USER_APPLN_AUX_COPY && !m_chunkInfo.isValidArchFile(recordAf) &&
        StartAuxCopyArchiveFile(recordAf, newChunk, afOffset, flags) != 0)
        return nullptr;
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(recordAf);
    if (!af) {
        // Only an auxiliary copy records an error string and code here; other writes just log, and
        // the caller fails on the null.
        if (m_userApplicationType == DM_USER_APPLN_AUX_COPY) {
            SetErrorStringF("**ERROR** Could not find the archive file info in map for arch file id %d", recordAf);
            setErrorCode(static_cast<int>(DmErr::kArchFileNotInMap));
        } else {
            ZQlog(m_pLogDef, 1, "Unable to get archive file object for afid [%d]", recordAf);
        }
    }
    return af;
}

// Called once the record is written. The three branches differ in what moves afOffset: a link
// moves it by the data it refers to, a client signature by its primary's size or not at all, and
// any other record by its own header and data.
void DataMoverSingleInstancer::AccountWrittenRecord(_PIPE_LINE_TAG_HEADER const& hdr, char const* data,
                                                    CDMArchFileInfo* af, unsigned long long& afOffset,
                                                    DMDataWritten& written, long long logical,
                                                    long long uncompressed) {
    uint32_t const type = hdr.buf_type;
    uint32_t const dataSize = RecordDataSize(hdr);
    int const recordAf = static_cast<int>(hdr.afile_id);
    if (type == PL_DM_SI_LINK) {
        SILinkHdr link;
        std::memcpy(&link, data, sizeof link);
        uint64_t const physical = GetLinkedDataPhysicalSizeNBO(&link);
        uint64_t const linkLogical = GetLinkedDataLogicalSizeNBO(&link);
        // The advance is the physical size of the linked data, not the size of the link record. A
        // link to 40000 physical bytes moves the offset by 40000, however small the link itself
        // is.
        afOffset += physical;
        m_chunkInfo.incrementSize(recordAf, static_cast<long long>(physical), static_cast<long long>(linkLogical),
                                  GetUncompressedBytesForTagHdr(PL_DM_SI_LINK, static_cast<uint32_t>(linkLogical), af),
                                  false, IsLinkedDataCompressedNBO(&link));
        m_llNewBytesSinceCommit += static_cast<int64_t>(physical);
    } else if (type == kClientSignatureRecordType) {
        SIDBQueryAndInsertSignaturesResponseParam payload;
        std::memcpy(&payload, data, sizeof payload);
        // The offset moves only if nothing was inserted or the answer came from a sealed store. A
        // primary of 130000 bytes with a tag header count of 2 then adds 130000 plus two header
        // sizes. In the other cases the offset stays, and in neither case do the chunk sizes or
        // the new-byte count change.
        if (payload.bInserted == 0 || (zqbe::FromBE(payload.uFlags) & kAnswerKindMask) == kAnswerKindSealedStore)
            afOffset += zqbe::FromBE(payload.Primary.size) +
                        uint64_t{kTagHeaderSize} * zqbe::FromBE(payload.Primary.tagHeaderCount);
    } else {
        int64_t const physical = int64_t{kTagHeaderSize} + dataSize;
        afOffset += static_cast<unsigned long long>(physical);
        // Despite the field names, iPhysicalBytes collects the data bytes and iLogicalBytes the
        // header bytes; together they grow by the same amount as afOffset.
        written.iPhysicalBytes += static_cast<int32_t>(dataSize);
        written.iLogicalBytes += kTagHeaderSize;
        m_chunkInfo.incrementSize(recordAf, physical, logical, uncompressed, false, hdr.stored_size != 0);
        m_llNewBytesSinceCommit += physical;
    }
}

// One network-order record on the deduplicating device's path, as its steps read it.
struct DataMoverSingleInstancer::SDeviceRecord {
    // Members are initialised in the order of their declaration, and later ones read earlier ones:
    // size needs dataBytes, and whole needs size. Reordering the fields would read values not yet
    // set. data and record point into the caller's buffer, so the object must not outlive the
    // call.
    explicit SDeviceRecord(_PIPE_LINE_TAG_HEADER const* nbo)
        : type(zqbe::FromBE(nbo->buf_type)),
          afId(static_cast<int>(zqbe::FromBE(nbo->afile_id))),
          dedupable((zqbe::FromBE(nbo->flags) & TAG_FLAG_DEDUPABLE) != 0),
          dataBytes(zqbe::FromBE(nbo->data_size)),
          size(zqbe::FromBE(nbo->stored_size) ? zqbe::FromBE(nbo->stored_size) : dataBytes),
          data(reinterpret_cast<char const*>(nbo) + kTagHeaderSize),
          record(reinterpret_cast<char const*>(nbo)),
          whole(kTagHeaderSize + static_cast<int>(size)) {}
    uint32_t const type;
    int const afId;
    bool const dedupable;
    // This feeds the uncompressed count of the run, while size decides how many bytes are copied.
    uint32_t const dataBytes;
    uint32_t const size;
    char const* const data;
    char const* const record;
    int const whole;
};

// Sorts a record by a two-state machine held in m_bIsSIData. When false, the current block has
// Type 0 and gathers metadata; when true, it has Type 1 and holds an open run of deduplicable
// records. A deduplicable record opens or extends a run, a signature closes it, and any other
// record turns the run back into metadata.
int DataMoverSingleInstancer::WriteATagHdrDataPairForZQSIDevice(_PIPE_LINE_TAG_HEADER* nbo, bool& newChunk) {
    char const* const fn = kDevicePairFn;
    SI_WRITE_CHECK(m_bZQSIDevice);
    SI_WRITE_CHECK(m_pSIFS != nullptr);
    SDeviceRecord const rec(nbo);

    // Space is checked here only outside a run, so this check cannot start a new chunk between a
    // run's records. It comes before the index entry, which reads the metadata file offset that
    // applies afterwards.
    if (!m_bIsSIData) {
        long const room = kItemSpaceCheckBytes;
        if (int const rc = checkMediaSpaceAndSpanIfNeeded(rec.afId, room, newChunk, false); rc != 0) {
            ZQlog(m_pLogDef, 1, "checkMediaSpaceAndSpan failed. ret [%d]", rc);
            return -1;
        }
    }
    // The index entry is made before the header itself is appended, while the offsets still point
    // at the place where it will begin.
    if (rec.type == PL_FS_HDR || rec.type == PL_SQL_DB_HDR) {
        SI_WRITE_CHECK(!rec.dedupable);
        if (IndexItemHeader() != 0) return -1;
    }
    if (m_iSignatureMode == 0) return WriteRecordWithoutSignatures(rec);
    if (rec.type == PL_FS_SIGNATURE || rec.type == kClientSignatureRecordType)
        return TakeSignatureRecord(rec, newChunk);

    // A block allocated here must have the type that fits the current state, since the checks
    // below compare the two.
    if (!m_pCurBlk) {
        if (int const rc = AllocDataBlock(m_bIsSIData ? 1 : 0, __LINE__); rc != 0) {
            ZQlog(m_pLogDef, 1, "%s [%d]: AllocBlock returned failure. iRet [%d]", fn, __LINE__, rc);
            return -1;
        }
    }
    if (!m_bIsSIData) {
        SI_WRITE_CHECK(m_pCurBlk->Type == 0);
        if (rec.dedupable) {
            SI_WRITE_CHECK(rec.type != PL_DM_SI_LINK);
            if (StartDedupRun(rec) != 0) return -1;
        } else if (AppendDeviceRecordToMetaData(rec, false) != 0) {
            return -1;
        }
    } else {
        SI_WRITE_CHECK(m_pCurBlk->Type == 1);
        if (rec.dedupable) {
            SI_WRITE_CHECK(rec.type != PL_DM_SI_LINK);
            if (WriteToDataFileCache(rec.record, rec.whole, nullptr) != rec.whole) {
                ZQlog(m_pLogDef, 1, "%s:%d Cannot write [%d] bytes to the metadata file.", fn, __LINE__, rec.whole);
                return -1;
            }
            m_ullBlkUncompBytes += rec.dataBytes;
        } else {
            // The run ended without a signature: its records stay in the metadata.
            m_pCurBlk->Type = 0;
            // The run's bytes now wait for the metadata file, so they join that count before the
            // new record is appended behind them. With 500 bytes pending and a run of 70000, the
            // count becomes 70500.
            m_BytesInMetadataBuf += static_cast<int32_t>(m_pCurBlk->BytesUsed);
            if (AppendDeviceRecordToMetaData(rec, true) != 0) return -1;
        }
    }
    // Reached only when the record was stored; on failure the state is left as it was.
    m_bIsSIData = rec.dedupable;
    return 0;
}

// Ties an item's position in the archive file to the place of its header in the metadata file. An
// offset of -1 from the file system layer is a failure, not a position.
int DataMoverSingleInstancer::IndexItemHeader() {
    char const* const fn = kDevicePairFn;
    m_ullItemAfOffset = m_ullCurAfOffset;
    long long const metaFile = m_pSIFS->GetMetaDataFileOffset();
    if (metaFile == -1) {
        ZQlog(m_pLogDef, 1, "%s:%d Cannot get the metadata and non si data file offsets", fn, __LINE__);
        return -1;
    }
    // Where the item header lands: behind what the ring still holds for the metadata
    // file and behind an unsigned deduplicable run, which becomes metadata below.
    uint64_t metaOffset = static_cast<uint64_t>(metaFile) + static_cast<uint64_t>(m_BytesInMetadataBuf);
    // An open run is not yet part of m_BytesInMetadataBuf, so adding it here does not count it
    // twice. With the file at 1000000, 3000 bytes pending and a run of 70000, the header lands at
    // 1073000.
    if (m_bIsSIData && m_pCurBlk) metaOffset += m_pCurBlk->BytesUsed;
    SChunkMetaDataIndexEntry entry{};
    entry.AOffset = m_ullItemAfOffset;
    entry.MOffset = metaOffset;
    entry.ThirdValue = 0;
    ZQlog(m_pLogDef, 3, "**MetaIdxEntrydat**[AOffset - %llu ][MOffset - %llu ] [Chunk -  %llu]",
          static_cast<unsigned long long>(entry.AOffset), static_cast<unsigned long long>(entry.MOffset),
          static_cast<unsigned long long>(m_chunkInfo.getChunkId()));
    if (m_pSIFS->AddChunkMetaDataIndexEntry(entry) != 0) {
        ZQlog(m_pLogDef, 1, "%s:%d Cannot Add the index entry.", fn, __LINE__);
        return -1;
    }
    return 0;
}

// With signature mode 0 no signature may arrive to close a run, so the deduplicable flag is
// ignored and each record goes straight to the metadata file. The current block and m_bIsSIData
// are not touched. A short write counts as failure.
int DataMoverSingleInstancer::WriteRecordWithoutSignatures(SDeviceRecord const& rec) {
    char const* const fn = kDevicePairFn;
    SI_WRITE_CHECK(rec.type != PL_DM_SI_LINK);
    if (rec.type == PL_FS_SIGNATURE || rec.type == kClientSignatureRecordType) {
        ZQlog(m_pLogDef, 1, "%s:%d Received a PL_FS_SIGNATURE when none was expected. AfId [%d]", fn, __LINE__,
              rec.afId);
        return -1;
    }
    if (m_pSIFS->WriteToMetaData(rec.record, rec.whole, nullptr) != rec.whole) {
        ZQlog(m_pLogDef, 1, "%s:%d Cannot write [%d] bytes to the meta data file", fn, __LINE__, rec.whole);
        return -1;
    }
    return 0;
}

// Either kind of signature ends the run, but m_bIsSIData is cleared only after its handler
// succeeded. A PL_FS_SIGNATURE needs an open run to apply to; a client-side signature is also
// accepted without one.
int DataMoverSingleInstancer::TakeSignatureRecord(SDeviceRecord const& rec, bool& newChunk) {
    char const* const fn = kDevicePairFn;
    if (rec.type == PL_FS_SIGNATURE) {
        SI_WRITE_CHECK(m_bIsSIData);
        // Its fields are read at fixed offsets, and the record may lie at any byte.
        if (rec.size != sizeof(SPlSignatureBuffer)) {
            ZQlog(m_pLogDef, 1, "%s:%d Signature record of [%u] bytes; [%u] expected. AfId [%d]", fn, __LINE__,
                  rec.size, static_cast<unsigned>(sizeof(SPlSignatureBuffer)), rec.afId);
            FailWith(DmErr::kTagBufferSize, DmEvent::kTagHeaderBufferSize);
            return -1;
        }
        SPlSignatureBuffer sig;
        std::memcpy(&sig, rec.data, sizeof sig);
        // The handler gets the address of a local copy, so it must not keep the pointer after it
        // returns.
        if (!OnPlFsSignature(&sig, static_cast<uint32_t>(rec.afId))) {
            ZQlog(m_pLogDef, 1, "%s:%d Cannot process the signature buffer.", fn, __LINE__);
            return -1;
        }
        m_bIsSIData = false;
        return 0;
    }
    // The payload is passed in place; its exact length was already enforced by
    // AcceptIncomingRecord.
    if (!OnPlFsCLDedupSignature(rec.data, static_cast<uint32_t>(rec.afId), newChunk)) {
        ZQlog(m_pLogDef, 1, "%s:%d [ERROR]Cannot process the CLDEDUP-signature buffer.", fn, __LINE__);
        return -1;
    }
    m_bIsSIData = false;
    return 0;
}

// Submits the metadata gathered so far and puts the run into a fresh block of Type 1. The
// submission must come first, because the allocation replaces the current block.
int DataMoverSingleInstancer::StartDedupRun(SDeviceRecord const& rec) {
    char const* const fn = kDevicePairFn;
    if (int const rc = SubmitDataBlock(); rc != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: Unable to submit data block. iRet [%d]", fn, __LINE__, rc);
        return -1;
    }
    if (int const rc = AllocDataBlock(1, __LINE__); rc != 0) {
        ZQlog(m_pLogDef, 1, "%s [%d]: AllocDataBlock returned failure. iRet [%d]", fn, __LINE__, rc);
        return -1;
    }
    // The block has to be empty so that it holds nothing but the run's records.
    SI_WRITE_CHECK(m_pCurBlk->BytesUsed == 0);
    m_ullBlkUncompBytes = 0;
    if (WriteToDataFileCache(rec.record, rec.whole, nullptr) != rec.whole) {
        ZQlog(m_pLogDef, 1, "%s:%d Cannot write [%d] bytes to the meta data file", fn, __LINE__, rec.whole);
        return -1;
    }
    // Counts data_size without headers. Two records of 65536 bytes stored as 20000 each bring this
    // to 131072, while the block holds two headers and 40000 bytes.
    m_ullBlkUncompBytes += rec.dataBytes;
    return 0;
}

// Appends a record for the metadata file; a client link is then handed on, and taken
// out again when that fails, so that no unreferenced link reaches the metadata file.
int DataMoverSingleInstancer::AppendDeviceRecordToMetaData(SDeviceRecord const& rec, bool inRun) {
    char const* const fn = kDevicePairFn;
    int const whole = rec.whole;
    // This call grows both the block's BytesUsed and m_BytesInMetadataBuf, which is why the undo
    // below lowers the two together. inRun affects only the wording of the log.
    if (WriteToMetaDataCache(rec.record, whole, nullptr) != whole) {
        ZQlog(m_pLogDef, 1,
              inRun ? "%s:%d Cannot write [%d] bytes to the metadata file."
                    : "%s:%d Cannot write [%d] bytes to the meta data file",
              fn, __LINE__, whole);
        return -1;
    }
    if (rec.type != PL_DM_SI_LINK) return 0;
    if (whole != static_cast<int>(sizeof(SILinkHdrWithTagHdr)))
        zqassert("W == sizeof(SILinkHdrWithTagHdr)", __FILE__, __func__, __LINE__);
    if (m_pCurBlk->BytesUsed < static_cast<uint32_t>(whole))
        zqassert("pBlk->BytesUsed >= W", __FILE__, __func__, __LINE__);
    // The argument is where the link record starts in the block. If the block holds 900 bytes
    // after a record of 100 was appended, the link starts at 800.
    int const rc = OnWritePlDmSiLink(m_pCurBlk->BytesUsed - static_cast<uint32_t>(whole));
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s:%d Cannot process link buffer. iRet [%d]", fn, __LINE__, rc);
        // Lowering the counters is enough to remove the link, because it is the last record in the
        // block.
        m_pCurBlk->BytesUsed -= static_cast<uint32_t>(whole);
        m_BytesInMetadataBuf -= whole;
        return -1;
    }
    return 0;
}

// Switches an auxiliary copy to a new archive file: closes the open chunk, drops the previous
// file, restarts the offsets at 0 and creates the new file, whose start offset may then replace
// the 0. Steps already done are not rolled back when a later one fails.
int DataMoverSingleInstancer::StartAuxCopyArchiveFile(int afId, bool& newChunk, unsigned long long& afOffset,
                                                      int& flags) {
    char const* const fn = kWritePairFn;
    // The host learns through flags bit 1 that the mover moved its archive-file offset.
    static constexpr int kAfOffsetMoved = 0x2;
    if (m_chunkInfo.getChunkInfoState() == ChunkInfo::kCreated) {
        if (int const rc = CloseChunk(afId, false, false); rc != 0) {
            SetErrorStringF("Failed to close chunk for the ArchiveFile=%d MediaGroup=%d", afId, m_iMediaGroupId);
            return rc;
        }
        newChunk = true;
        // Reached only after the chunk was closed successfully, so a failed close leaves the
        // previous file in the map. The map is taken to hold a single file at this point.
        if (m_chunkInfo.getArchFileInfoMapSize() > 0) {
            int const previous = m_chunkInfo.getLoneArchiveFileId();
            ZQlog(m_pLogDef, 1, "%s: Removing previous archive file %d from map as we have started copying new AF [%d]",
                  fn, previous, afId);
            m_chunkInfo.deleteArchFileInfoFromMap(previous);
        }
    }
    // Must be tested before the offset is zeroed, or a moved offset would go unreported. An
    // incoming 5000 sets the flag; an incoming 0 leaves it alone unless a nonzero start is found
    // below.
    if (afOffset != 0) flags |= kAfOffsetMoved;
    afOffset = 0;
    m_ullMetaOffset = 0;
    if (m_MediaObject) m_MediaObject->resetDataFileNumber();
    m_ullCurAfOffset = afOffset;
    m_ullDataFileMetaOffset = m_ullMetaOffset;
    if (LazyCreate(afId, &m_jobContext) != 0) {
        ZQlog(m_pLogDef, 1, "**ERROR** %s: Failed to create archive file %d for Aux Copy Write", fn, afId);
        setErrorCode(static_cast<int>(DmErr::kAuxLazyCreate));
        return -1;
    }
    // Looked up again because LazyCreate reports only success or failure, and the entry is needed
    // for the setting below.
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!af) {
        SetErrorStringF("**ERROR** Could not find the archive file info in map for arch file id %d", afId);
        setErrorCode(static_cast<int>(DmErr::kArchFileNotInMap));
        return -1;
    }
    af->m_singleDataInstance = true;
    // -1 means failure and 0 leaves the offset at 0. A start of 8192 makes afOffset 8192 and sets
    // the flag, even if the caller had passed 8192 already.
    long long const start = getPhysicalStartOffsetforCurrChunkForAuxCopy();
    if (start == -1) return -1;
    if (start != 0) {
        flags |= kAfOffsetMoved;
        afOffset = static_cast<unsigned long long>(start);
        // Kept equal to afOffset, which the caller goes on to use as the position of the record
        // that triggered the switch.
        m_ullCurAfOffset = afOffset;
    }
    return 0;
}
