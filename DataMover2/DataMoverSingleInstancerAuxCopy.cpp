// Auxiliary copy out of a deduplicated chunk: the records as the client wrote them, links
// followed into their stored blocks, numbered per archive file for the copy writer; and,
// on the writing side, where the archive manager says a copied archive file starts.
#include <cstring>
#include <string>

#include "DataMover2/AuxCopyBatch.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/cargohostFS.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/TagHeader.h"
#include "common/ZQlog.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/MMErrorCodes.h"

namespace {

// The largest record data the copy writer takes.
constexpr uint32_t kMaxRecordData = 65536;

// What a step of a batch read tells the batch: the record goes on, the batch ends here
// (whole), or the read failed.
constexpr int kAuxFailed = -1;
constexpr int kAuxBatchDone = 0;
constexpr int kAuxGoOn = 1;
// The name the batch read's messages carry.
constexpr char kBatchWho[] = "ReadForAuxCopy";


char const kMultiplexedAfIdZero[] =
    "**ERROR** ReadChunk(): Read a tag header with arch file id = 0 in a multiplexed chunk.This could be because an "
    "older client took part in data multiplexing, which is not allowed";
char const kMultiplexedAfIdZeroPacked[] =
    "**ERROR** ReadChunk(): Read a tag header with arch file id = 0 in a multiplexed chunk.This could be because an "
    "older client took part in data multiplexing, whcih is not allowed";

}  // namespace

// True when a link was being followed on a single-instancing device and the bytes obtained differ
// from the bytes expected. The read paths ask this after an end of data or a failed read, to tell
// a stored block that came up short from other failures.
bool DataMoverSingleInstancer::LinkReadMismatch() const {
    return m_bZQSIDevice && m_bProcessingLink && m_nMetaBufUsed != m_nMetaBufWritten;
}

// The line number comes from the caller, so the message names the step that failed rather than
// this helper. The first argument is the raw result of that step, which may be 0 or negative.
void DataMoverSingleInstancer::LogLinkReadMismatch(int r, char const* reading, int line) {
    ZQlog(m_pLogDef, 1,
          "CurrentReadSize [%d]. Read [%d] bytes instead of expected [%d] bytes while reading %s. Failing. Line=%d", r,
          m_nMetaBufUsed, m_nMetaBufWritten, reading, line);
}

// Hands out one record per call: the tag header at the start of the buffer and its data right
// behind it. No buffer length is passed, so the caller must supply room for a header plus the
// largest record it can meet. Returns 0 with endOfChunk set when nothing is left, and -1 on
// failure.
int DataMoverSingleInstancer::ReadForAuxCopy(char* buffer, DMReadParams& params, bool& endOfChunk, bool) {
    // Like every host entry: one caller at a time, and none once the mover has failed.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    DMStateStack state(this, DM_READ);
    endOfChunk = false;
    // Stays -1 until a record has been accepted, so an end of chunk or a failed header read does
    // not leave the id of an earlier record behind.
    params.archFileId = -1;

    // This overload counts the whole chunk under one archive file: the sequence number and
    // physical offset below belong to this entry, whatever id a record's own header carries.
    int const afId = m_chunkInfo.getLoneArchiveFileId();
    m_nCurrentAFileId = afId;
    CDMArchFileInfo* const af = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!af) {
        SetErrorStringF("**ERROR** Could not find the archive file info in map for arch file id %d", afId);
        setErrorCode(static_cast<int>(DmErr::kArchFileNotInMap));
        return -1;
    }
    // A value other than -1 means bytes of an earlier read are still waiting. They go out before a
    // new header is read, or the stream would move past them.
    if (m_partialBytesRead != -1) {
        unsigned long long offset = 0;
        return ProcessPartialBytes(buffer, params, endOfChunk, offset);
    }
    ResetPartialBytes();

    _PIPE_LINE_TAG_HEADER* const h = TagHeaderAt(buffer);
    uint32_t size = 0;
    for (;;) {
        // Both conditions are needed: the stored bytes may be used up while a signature record is
        // still owed, and stopping on the byte count alone would lose that record.
        if (m_chunkInfo.IsEndOfChunkReached() && !SignatureOwed()) {
            params.physicalBytesRead = params.logicalBytesRead = 0;
            endOfChunk = true;
            ZQlog(m_pLogDef, 1, "Completed Reading the chunk. TotalPhysBytesRead so far [%lld] ",
                  static_cast<long long>(m_ullAuxPhysBytesRead));
            return 0;
        }
        tag_header_t hdr{};
        // The result has three cases: 0 is the end of the data, kTagHeaderSize is a whole header,
        // and anything else is a failure.
        int const r = ReadTagHeader(buffer, hdr, true, nullptr, nullptr);
        if (r == 0) {
            if (LinkReadMismatch()) {
                ZQlog(m_pLogDef, 1, "Read [%d] bytes instead of expected [%d] bytes. Failing. Line=%d", m_nMetaBufUsed,
                      m_nMetaBufWritten, __LINE__);
                MarkSfileChunkBad();
                LogPrimaryFileDetails();
                setErrorCode(static_cast<int>(MMErr::kCorruptData));
            }
            // End of data counts as success when the chunk's own byte count has been reached.
            // Otherwise the chunk is shorter than recorded, and the caller gets -1 together with
            // endOfChunk.
            bool const reached = m_chunkInfo.IsEndOfChunkReached();
            if (!reached) ZQlog(m_pLogDef, 1, "Encountered EOF when chunk has not been read completely");
            params.physicalBytesRead = params.logicalBytesRead = 0;
            endOfChunk = true;
            return reached ? 0 : -1;
        }
        if (r != kTagHeaderSize) {
            if (LinkReadMismatch()) {
                ZQlog(m_pLogDef, 1, "Read [%d] bytes instead of expected [%d] bytes. Failing. Line=%d", m_nMetaBufUsed,
                      m_nMetaBufWritten, __LINE__);
                // A result of -2 is kept apart from other failures: the details are logged, but
                // the chunk is not marked bad for it.
                if (r != -2) MarkSfileChunkBad();
                LogPrimaryFileDetails();
            }
            return -1;
        }
        // Records skipped below use up a number too. If the counter starts at 0 and three records
        // are skipped, the first one handed out carries 3, its true place in the sequence.
        h->seq_no = zqbe::ToBE(static_cast<uint64_t>(af->m_nextTagHeaderSeq++));
        // The threshold record is no part of the chunk: a resumed read hands it out all the same.
        bool const threshold = hdr.buf_type == kClientSignatureRecordType && ThresholdRecordDue();

        // A stored size of 0 means that data_size is also the length to read. For example, stored
        // 1500 with data 4096 reads 1500 bytes, while stored 0 with data 4096 reads 4096.
        size = hdr.stored_size != 0 ? hdr.stored_size : hdr.data_size;
        h->next_hdr_offset = 0;
        // A record may consist of its header alone. Nothing is read for it then, and it still
        // counts kTagHeaderSize bytes when handed out.
        if (size != 0) {
            int const got = ReadDataSpecific(buffer + kTagHeaderSize, static_cast<int>(size), eTagData, eReadFromData,
                                             static_cast<int>(hdr.afile_id));
            if (got != static_cast<int>(size)) {
                ZQlog(m_pLogDef, 1, "Failed to read [%d] bytes from the media. Read only [%d] bytes",
                      static_cast<int>(size), got);
                LogPrimaryFileDetails();
                if (LinkReadMismatch()) {
                    ZQlog(m_pLogDef, 1, "Read [%d] bytes instead of expected [%d] bytes. Failing. Line=%d",
                          m_nMetaBufUsed, m_nMetaBufWritten, __LINE__);
                    if (got != -2) MarkSfileChunkBad();
                }
                return -1;
            }
        }
        // A readless substitute moves the chunk as far as the block it stands for.
        int64_t const stands = StreamBytesOf(buffer, size);
        m_chunkInfo.IncrementChunkReadSize2(stands, 0);
        h->next_hdr_offset = 0;

        // The id goes through AssignLoneArchFileId before it is reported. If that refuses the
        // header, the read fails with the message about an id of 0 in a multiplexed chunk.
        int recordAf = static_cast<int>(zqbe::FromBE(h->afile_id));
        if (!AssignLoneArchFileId(h, recordAf, kMultiplexedAfIdZero)) return -1;
        params.archFileId = recordAf;

        af->m_currentPhysicalOffset += stands;
        if (af->m_currentPhysicalOffset == af->m_physicalReadStartOffset)
            ZQlog(m_pLogDef, 1, "Reached the AuxCopy Read Start Physical Offset for archiveFileId [%d] ", afId);
        // The offset already includes this record, so one ending exactly at the start offset is
        // still skipped. With a start of 800 and records of 400 bytes, the offsets 400 and 800 are
        // passed over, and the record ending at 1200 is the first to go out.
        if (threshold || af->m_currentPhysicalOffset > af->m_physicalReadStartOffset) break;
    }
    // These are the bytes placed in the buffer, which can differ from the distance the chunk
    // moved. Skipped records are not in the running total either.
    int const bytes = kTagHeaderSize + static_cast<int>(size);
    params.physicalBytesRead = params.logicalBytesRead = bytes;
    m_ullAuxPhysBytesRead += static_cast<uint64_t>(bytes);
    ZQlog(m_pLogDef, 2, "totalPhysBytesRead so far [%lld] ", static_cast<long long>(m_ullAuxPhysBytesRead));
    return 0;
}

// Packs as many records as fit into one buffer, each header giving the offset of the next and the
// last one holding 0. A header whose data no longer fits is kept in savedHeader with
// params.readTagHeader set to false, so the caller must bring both back unchanged for the next
// call.
int DataMoverSingleInstancer::ReadForAuxCopy(char* buffer, int bufferSize, _PIPE_LINE_TAG_HEADER& savedHeader,
                                             DMReadParams& params, bool& endOfChunk, bool validateLinksOnly,
                                             LPFN_IS_PRIMARY_VALID isPrimaryValid, void* context) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    // Taken once for the batch, so that a failed header read can later be judged against the path
    // and settings of the open file system. Without one, defaults are used.
    CFSInitParams fsParams = m_pSIFS ? m_pSIFS->GetFileInitParams() : CFSInitParams();
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    DMStateStack state(this, DM_READ);
    bool savedWaits = !params.readTagHeader;
    endOfChunk = false;
    params.physicalBytesToBeRead = 0;
    params.physicalBytesRead = 0;
    // Not even one tag header fits: every call would hand out nothing.
    if (!buffer || bufferSize < kTagHeaderSize) {
        SetErrorStringF("**ERROR** ReadForAuxCopy(): a batch of %d bytes cannot hold a record", bufferSize);
        return -1;
    }
    ResetPartialBytes();

    int used = 0;
    // Before the first record this is the start of the buffer, so finishing an empty batch writes
    // its zero there. The size check above guarantees that a header fits at that place.
    _PIPE_LINE_TAG_HEADER* last = TagHeaderAt(buffer);
    // Ends the chain. An accepted record already points to where a successor would start, and that
    // offset must go back to 0 when no successor is delivered.
    auto finish = [&] {
        last->next_hdr_offset = 0;
        return 0;
    };
    // A skipped record leaves the used count alone, so the next turn overwrites it in place. Only
    // records that are handed out take up room in the batch.
    while (!m_chunkInfo.IsEndOfChunkReached() || SignatureOwed()) {
        char* const at = buffer + used;
        _PIPE_LINE_TAG_HEADER* const h = TagHeaderAt(at);
        // The stream is already past this header and stands at its data, so reading again would
        // take data for a header. Setting the flag back to true makes sure the saved copy is used
        // once.
        if (savedWaits) {
            std::memcpy(at, &savedHeader, kTagHeaderSize);
            savedWaits = false;
            params.readTagHeader = true;
            ZQlog(m_pLogDef, 15, "Reusing the saved Tag Header = %.9s", at);
        } else if (int const step = ReadAuxBatchTagHeader(at, validateLinksOnly, isPrimaryValid, context, fsParams,
                                                          endOfChunk);
                   step != kAuxGoOn) {
            return step == kAuxBatchDone ? finish() : -1;
        }

        // The sizes come from the header in the buffer, in big-endian order, because a reused
        // header was not read in this call and has no decoded copy.
        uint32_t const stored = zqbe::FromBE(h->stored_size);
        uint32_t const size = stored != 0 ? stored : zqbe::FromBE(h->data_size);
        // The threshold record is no part of the chunk: a resumed read hands it out all the same.
        bool const threshold = zqbe::FromBE(h->buf_type) == kClientSignatureRecordType && ThresholdRecordDue();
        // This comes before any counter moves. A record put off to the next call has not yet used
        // a sequence number or advanced the chunk, and is counted once, when its data is read.
        if (int const step = FitAuxBatchRecord(at, size, used, bufferSize, savedHeader, params); step != kAuxGoOn)
            return step == kAuxBatchDone ? finish() : -1;

        int recordAf = static_cast<int>(zqbe::FromBE(h->afile_id));
        if (size != 0 && ReadAuxBatchRecordData(at, size, recordAf) != 0) return -1;
        // A readless substitute moves the chunk as far as the block it stands for.
        int64_t const stands = StreamBytesOf(at, size);
        m_chunkInfo.IncrementChunkReadSize2(stands, 0);

        if (!AssignLoneArchFileId(h, recordAf, kMultiplexedAfIdZeroPacked)) return -1;
        // Unlike the one-record read, the counters belong to the archive file that the record
        // names. A record with no entry is dropped: the chunk has moved on, so the loop still
        // progresses, and the next record takes its place.
        CDMArchFileInfo* const af = m_chunkInfo.getArchFilePtrFromMap(recordAf);
        if (!af) continue;
        h->seq_no = zqbe::ToBE(static_cast<uint64_t>(af->m_nextTagHeaderSeq++));
        // Padding takes up physical space but is no part of the logical data, so it leaves the
        // logical offset alone. Other records advance it by data_size, even when fewer bytes are
        // stored.
        if (zqbe::FromBE(h->buf_type) != PL_SDM_PADDING) af->m_currentLogicalOffset += zqbe::FromBE(h->data_size);
        af->m_currentPhysicalOffset += stands;
        if (!threshold && af->m_currentPhysicalOffset <= af->m_physicalReadStartOffset) continue;

        int const end = used + kTagHeaderSize + static_cast<int>(size);
        int const aligned = auxbatch::UsedAfterRecord(end, bufferSize);
        // The first count holds the bytes of the records, the second also the fill after them.
        // Since the second grows by the same step as the used count, the two are equal when the
        // batch ends.
        params.physicalBytesRead += kTagHeaderSize + static_cast<int>(size);
        params.physicalBytesToBeRead += aligned - used;
        last = h;
        used = aligned;
        // The next header is read into the buffer before its record's size can be checked. This
        // margin is what keeps room for it, so it must not fall below kTagHeaderSize.
        if (used > bufferSize - auxbatch::kMargin) return finish();
        // The offset counts from the start of the batch, not from this record.
        h->next_hdr_offset = zqbe::ToBE(static_cast<uint32_t>(used));
    }
    ZQlog(m_pLogDef, 1, "Completed Reading the chunk");
    // The flag can accompany a batch that still holds records, so the caller must use up the
    // buffer before it stops.
    endOfChunk = true;
    return finish();
}

// The decision rests on the error code the failed read left behind, so nothing may set another
// code between that read and this call.
void DataMoverSingleInstancer::MarkAuxChunkBadIfItsFault(CFSInitParams& fsParams) {
    std::string const path = fsParams.Host.sPath;
    if (IsMarkChunkBadMMError(getErrorCode(), &fsParams, path, nullptr)) {
        MarkSfileChunkBad();
    } else {
        ZQlog(m_pLogDef, 1, " %s IsMarkChunkBadMMError returned false for Err =[%d], Path[%s]", kBatchWho,
              getErrorCode(), path.c_str());
    }
}

int DataMoverSingleInstancer::ReadAuxBatchTagHeader(char* at, bool validateLinksOnly,
                                                    LPFN_IS_PRIMARY_VALID isPrimaryValid, void* context,
                                                    CFSInitParams& fsParams, bool& endOfChunk) {
    tag_header_t hdr{};
    // ReadTagHeader takes the opposite sense of validateLinksOnly. The one-record read passes true
    // here, which matches a batch that does more than validate links.
    int const r = ReadTagHeader(at, hdr, !validateLinksOnly, isPrimaryValid, context);
    if (r == 0) {
        endOfChunk = true;
        // Records gathered earlier in the batch are still delivered when the data ends here. A
        // link that came up short turns the same end into a failure of the whole call.
        if (!LinkReadMismatch()) return kAuxBatchDone;
        LogLinkReadMismatch(0, "TagHdr", __LINE__);
        MarkAuxChunkBadIfItsFault(fsParams);
        LogPrimaryFileDetails();
        return kAuxFailed;
    }
    if (r != kTagHeaderSize) {
        bool const mismatch = LinkReadMismatch();
        if (mismatch && r != -2) {
            LogLinkReadMismatch(r, "Tag Header", __LINE__);
            MarkAuxChunkBadIfItsFault(fsParams);
        }
        if (mismatch) LogPrimaryFileDetails();
        return kAuxFailed;
    }
    return kAuxGoOn;
}

int DataMoverSingleInstancer::FitAuxBatchRecord(char const* at, uint32_t size, int used, int bufferSize,
                                                _PIPE_LINE_TAG_HEADER& savedHeader, DMReadParams& params) {
    // Bounding the size first keeps the later casts and sums in int within range. A record of
    // 65536 bytes passes and one of 65537 fails.
    if (size > kMaxRecordData) {
        ZQlog(m_pLogDef, 1, "Invalid Tag Data size [%u]", size);
        setErrorCode(static_cast<int>(DmErr::kTagBufferSize));
        return kAuxFailed;
    }
    // A record that ends exactly at the buffer's end still fits. With 100000 bytes used of 131072,
    // only 31072 remain, so a record with 32768 bytes of data waits for the next batch.
    if (used + kTagHeaderSize + static_cast<int64_t>(size) <= bufferSize) return kAuxGoOn;
    // Saved, an empty batch of this size would come back for ever.
    if (used == 0) {
        SetErrorStringF("**ERROR** ReadForAuxCopy(): a batch of %d bytes cannot hold a record of %u bytes",
                        bufferSize, static_cast<unsigned>(kTagHeaderSize + size));
        setErrorCode(static_cast<int>(DmErr::kTagBufferSize));
        return kAuxFailed;
    }
    ZQlog(m_pLogDef, 15, "Saved Tag Header = %.9s.", at);
    // Only the header is carried over. The data stays unread in the stream, and the next call
    // reads it straight into its own buffer.
    std::memcpy(&savedHeader, at, kTagHeaderSize);
    params.readTagHeader = false;
    return kAuxBatchDone;
}

// Expects FitAuxBatchRecord to have accepted the size, since the room behind the header is not
// checked again. A short read is as much a failure as an error, because the next header could not
// be found after it.
int DataMoverSingleInstancer::ReadAuxBatchRecordData(char* at, uint32_t size, int recordAf) {
    int const got =
        ReadDataSpecific(at + kTagHeaderSize, static_cast<int>(size), eTagData, eReadFromData, recordAf);
    if (got == static_cast<int>(size)) return 0;
    ZQlog(m_pLogDef, 1, "CurrentReadSize [%d]. Failed to read [%d] bytes from the media while reading Tag Data.", got,
          static_cast<int>(size));
    LogPrimaryFileDetails();
    if (LinkReadMismatch()) {
        LogLinkReadMismatch(got, "Tag Data", __LINE__);
        if (got != -2) MarkSfileChunkBad();
    }
    return -1;
}

// Returns 0 at once when the mover is not doing an auxiliary copy, the start offset on success,
// and -1 on failure. The chunk must map to exactly one archive file, as a single offset is
// returned.
long long DataMoverSingleInstancer::getPhysicalStartOffsetforCurrChunkForAuxCopy() {
    char const* const who = "getPhysicalStartOffsetforCurrChunkForAuxCopy";
    if (m_userApplicationType != DM_USER_APPLN_AUX_COPY) return 0;
    long long const chunkId = static_cast<long long>(m_chunkInfo.getChunkId());
    CloseChunkArgsDS_t* args = nullptr;
    if (!m_chunkInfo.fillChunkAfileDetails(m_pSidbApi.get(), args, 2, true, false)) {
        ZQlog(m_pLogDef, 1, "Failed to Fill Chunk and ArchiveFile details in %s", who);
        return -1;
    }
    // Frees the filled arguments on each return below, including the failing ones. It holds
    // references, so the chunk and the pointer must outlive it.
    struct Release {
        ChunkInfo& chunk;
        CloseChunkArgsDS_t*& args;
        ~Release() { chunk.freeChunkAfileDetails(args); }
    } release{m_chunkInfo, args};
    args->ullDrivePoolId = static_cast<uint64_t>(m_iDrivePoolId);
    // The writer's own call fails; the mover stays usable for the host to decide.
    auto fail = [&](int64_t code, int reason) {
        setErrorCode(static_cast<int>(code));
        SetJobPendingReason(reason, EV_MSG_TYPE_300, 0, nullptr);
        return -1;
    };

    uint64_t const count = args->ullNumArchFiles;
    if (count == 0) {
        ZQlog(m_pLogDef, 1, "%s() : No Archive file found inside Map for Chunk ID [%lld]. Failing the Job", who,
              chunkId);
        return fail(DmErr::kArchFileNotInMap, DmEvent::kDedupAuxCopyStartOffset);
    }
    // The ids are gathered for the log alone, for example as 12,15, before the call is refused.
    if (count > 1) {
        std::string list;
        for (uint64_t i = 0; i < count; ++i) {
            if (i) list += ",";
            list += std::to_string(static_cast<long>(args->pArchFiles[i].ullArchFileId));
        }
        ZQlog(m_pLogDef, 1, "%s() : Chunk ID [%lld] is mapped to the following [%d] archive files [%s].", who, chunkId,
              static_cast<int>(count), list.c_str());
        ZQlog(m_pLogDef, 1,
              "%s() : Found more than one archive file inside Map for Chunk ID [%lld]. This looks like case of "
              "multiplexing on Single Instanced Library which is not supported. Failing the Job",
              who, chunkId);
        return fail(DmErr::kDedupAuxCopyMultiplexed, DmEvent::kDedupAuxCopyArchFiles);
    }
    CloseChunkInfoRetDS_t reply;
    // A missing archive manager is treated like a failed query, and the test order keeps the null
    // pointer from being used.
    if (!m_pArchMgr || m_pArchMgr->getCloseChunkInfo(*args, reply).IsError()) {
        ZQlog(m_pLogDef, 1,
              "%s() : failed to get PhysicalStartOffset from Archive Manager Tables. getCloseChunkInfo() returned "
              "error.",
              who);
        return fail(DmErr::kDedupAuxCopyStartOffset, DmEvent::kDedupAuxCopyStartOffset);
    }
    // The query can succeed and still return no archive file, so this is checked before the first
    // entry is read.
    if (reply.vecArchFiles.empty()) {
        ZQlog(m_pLogDef, 1, "%s : Failed to get PhysicalStartOffset for archive File [%d] ",
              "in getPhysicalStartOffsetforCurrChunkForAuxCopy", static_cast<int>(args->pArchFiles[0].ullArchFileId));
        return fail(DmErr::kDedupAuxCopyStartOffset, DmEvent::kDedupAuxCopyStartOffset);
    }
    return static_cast<long long>(reply.vecArchFiles.front().ullPhysStartOffset);
}
