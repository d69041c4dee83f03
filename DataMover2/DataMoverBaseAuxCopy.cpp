// Auxiliary copy: the reading mover hands out whole records of one source chunk at a time;
// the writing mover creates each archive file of the copy when its first record arrives.
#include <cstdio>
#include <cstring>
#include <new>

#include "DataMover2/AuxCopyBatch.h"
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/dmchunkhelper.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/DmJobTypes.h"
#include "common/TagHeader.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"

namespace {


// Bytes that follow a header on media: its stored size, else its data size.
uint32_t RecordLengthNBO(_PIPE_LINE_TAG_HEADER const* nbo) {
    // The header itself stays in media byte order. A stored_size of 1000 with a data_size of 4096
    // gives 1000; a stored_size of 0 gives 4096.
    uint32_t const stored = zqbe::FromBE(nbo->stored_size);
    return stored ? stored : zqbe::FromBE(nbo->data_size);
}

}  // namespace

// ---- writer ----

int DataMoverBaseTapeCat::SetDmAsAuxCopyWriter(DMInitParams const& params, _JobContext* jobContext) {
    // The functions of this file that lock take m_csDataMover first and m_csDataMoverMonitor
    // second. A new one must keep that order, or two threads can block each other.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    // Mode 1 is accepted here and mode 2 by the copy's Open(), so one mover cannot be both ends of
    // a copy.
    if (m_iMode != 1) {
        SetErrorString("**ERROR** Cannot set as Writer.Invalid action for Datamover Read Mode.");
        return -1;
    }
    m_userApplicationType = DM_USER_APPLN_AUX_COPY;
    m_bPadHeader = params.bPadHeader;

    // A second call replaces the earlier parameters. If the allocation fails the pointer is left
    // null, and LazyCreate() then refuses to create archive files.
    delete m_pAuxCopyInitParams;
    m_pAuxCopyInitParams = new (std::nothrow) DMInitParams();
    if (!m_pAuxCopyInitParams) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        SetJobPendingReason(DmEvent::kNoMemory, EV_MSG_TYPE_200, 0, nullptr);
        SetErrorString("**ERROR** Could not initialize memory for init params for auxcopy");
        return -1;
    }
    // Fields are taken over one by one, so a further one that Create() needs must be added here.
    // The job token is left out: LazyCreate() fills it from the job context.
    DMInitParams& p = *m_pAuxCopyInitParams;
    p.iMediaGroupId = params.iMediaGroupId;
    p.llArdmeshId = params.llArdmeshId;
    p.llAppId = params.llAppId;
    p.iStreamId = params.iStreamId;
    p.llArchGroupId = params.llArchGroupId;
    p.iCopyId = params.iCopyId;
    p.bWriteMode = params.bWriteMode;
    p.llJobId = params.llJobId;
    p.bPadHeader = params.bPadHeader;
    return 0;
}

// An archive file that the chunk's map already has costs just the lookup; a new one goes to
// Create() with the parameters kept by SetDmAsAuxCopyWriter(), which must have run before.
int DataMoverBaseTapeCat::LazyCreate(int const& afId, _JobContext* jobContext) {
    bool present = false;
    if (!m_chunkInfo.ValidateArchFileMapEntries(afId, jobContext, present)) return -1;
    if (present) return 0;
    if (!m_pAuxCopyInitParams) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        SetErrorString(
            "**ERROR** Init Params is NULL during Write() for AuxCopy.Might have missed an SetDMAsAuxCopyWriter() "
            "call earlier.");
        return -1;
    }
    // The kept parameters can serve several creates, so job id and token are brought up to date
    // before each one. Without a job context the earlier values stay.
    if (jobContext) {
        m_pAuxCopyInitParams->llJobId = jobContext->jobId;
        char* const token = m_pAuxCopyInitParams->szJobToken;
        size_t const n = ::strnlen(jobContext->jobToken, sizeof jobContext->jobToken);
        // One byte is kept back for the terminator: with a destination of 8 bytes a token of 10
        // characters is cut to 7, and one of 5 is copied whole.
        size_t const kept = n < sizeof m_pAuxCopyInitParams->szJobToken - 1 ? n : sizeof m_pAuxCopyInitParams->szJobToken - 1;
        // Clearing the entire field ends the copied text with a NUL and leaves no tail of a longer
        // token from an earlier create.
        std::memset(token, 0, sizeof m_pAuxCopyInitParams->szJobToken);
        std::memcpy(token, jobContext->jobToken, kept);
    }
    DMArchiveFileInit afInit;
    afInit.iArchFileId = afId;
    return Create(*m_pAuxCopyInitParams, afInit, jobContext) == 0 ? 0 : -1;
}

int DataMoverBaseTapeCat::CloseAuxCopyWriter(int const& afId) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    ZQlog(m_pLogDef, 1, "Going to close chunk for Aux Copy");
    // The close commits the copy's last chunk: a failure must reach the host.
    return CloseChunk(afId, false, false);
}

// ---- reader ----

int DataMoverBaseTapeCat::Open(DmAuxCopyOpenChunkArgs const& args, std::list<AuxCopyDataInfo>& files) {
    // Moves the reader on to the next chunk: close the old one, fill the map with the archive
    // files wanted from the new one, mount its volume if needed, then open it. Bytes held from a
    // cut record are completed by that open, so the chunk opened next must be the one the record
    // continues in.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    DMStateStack state(this, DM_OPEN);
    if (m_iMode != 2) {
        SetErrorString("**ERROR** Invalid Operation on Non Initialised object.");
        FailWith(DmErr::kRestoreCreate, DmEvent::kNotInitializedForRead);
        return DmErr::kDmInvalidOperation;
    }
    // Nothing to open the chunk for: refused while the previous chunk and volume still stand.
    if (files.empty()) {
        SetErrorStringF("**ERROR** Aux Copy Open(): No archive file to copy from ChunkId= %lld",
                        static_cast<long long>(args.llChunkId));
        return -1;
    }
    // With several archive files in the chunk, the first one stands for all of them in the close,
    // the open and the log lines.
    int const firstAfId = static_cast<int>(files.front().llArchFileId);
    // Read before the chunk info is refilled, because the mount test below needs the volume of the
    // chunk being left.
    int const previousVolume = m_chunkInfo.getVolumeId();
    m_nCurrentAFileId = 0;
    // A failed close stops the switch while m_chunkInfo still has the old chunk id, which is the
    // one the log names.
    if (CloseChunk(firstAfId, false, false) != 0) {
        ZQlog(m_pLogDef, 1, "**ERROR** Aux Copy Open(): Failed to close the Chunk on Media. ChunkId= %lld",
              static_cast<long long>(m_chunkInfo.getChunkId()));
        return -1;
    }
    m_chunkInfo.setChunkId(0);
    if (!m_chunkInfo.addArchFilesToMap(args, files)) {
        SetErrorString("**ERROR** Failed to open archfile for AuxCopy.");
        return -1;
    }
    // Stays 0 for a chunk with several archive files: which of them the next bytes belong to is
    // not known until a tag header has been read.
    if (m_chunkInfo.getArchFileInfoMapSize() == 1) m_nCurrentAFileId = firstAfId;
    m_vecRCIDs = args.vecRCIds;

    int const volumeId = static_cast<int>(args.llVolumeId);
    // Chunks that follow each other on one volume share the mount.
    if (!m_MediaObject || previousVolume != volumeId) {
        int const r = GetMediaToRead(volumeId);
        if (r != 0) {
            ZQlog(m_pLogDef, 1, "Failed to mount the VolId= %d for the archive file=%d chunk=%lld.", volumeId,
                  firstAfId, static_cast<long long>(args.llChunkId));
            // For a mount path check job the mount path id is checked as well: if IsMPIdValid()
            // rejects it the caller gets -1, otherwise the code of the failed mount.
            if (GetJobType(m_jobContext.jobId) == DmJobType::kMountPathCheck && m_zqmmReserveMount) {
                SMountInfo info;
                if (!IsMPIdValid(static_cast<unsigned>(m_zqmmReserveMount->getMountPathId()),
                                 static_cast<long>(m_chunkInfo.getArdmeshId()), info))
                    return -1;
            }
            return r;
        }
    }

    // This id is optional. Without a reservation or an info text, or when the text does not parse,
    // m_iMediaAMId keeps its value and the open goes on.
    ZQMMMediaInfoForDM const* media = m_zqmmReserveMount ? m_zqmmReserveMount->getMediaInfoForDM() : nullptr;
    if (media && !media->m_sInfo.empty()) {
        // Up to the first NUL, as the reservation's text reads.
        if (int parsed = 0; dmchunkhelper::MediaArdmeshId(media->m_sInfo.c_str(), true, parsed)) {
            m_iMediaAMId = parsed;
            if (parsed > 0)
                ZQlog(m_pLogDef, 5, "MEDIAARDMESHID by AH is %s, parsed value %d.", media->m_sInfo.c_str(), parsed);
        }
    }

    // A record cut at the end of the previous chunk is completed from the start of this one.
    bool const held = m_partialBytesRead != -1;
    // Take a record of 10000 bytes, header included, of which 6000 came before the cut. The
    // residual is 4000 and the address is byte 6000 of the discard buffer, so after the open the
    // record lies in one piece in bytes 0 to 9999. HoldPartialBytes() has already checked that
    // both parts fit.
    unsigned long long const residual = held ? static_cast<unsigned long long>(m_residualBytesToRead) : 0;
    char* const residualBuffer = held ? m_pReadDiscardBuffer.get() + m_partialBytesRead : nullptr;
    if (OpenChunk(firstAfId, residual, residualBuffer) != 0) {
        SetErrorString("**ERROR** Failed to open archfile for Aux Copy.");
        return -1;
    }
    if (OpenChunkSpecific() != 0) {
        SetErrorString("**ERROR** Failed to open specific for Aux Copy.");
        return -1;
    }
    // The flag was clear on entry, so this drops at most what was set during the open itself. Left
    // set, it would make the next read refuse.
    m_bErrorOccured = false;
    return 0;
}

// Hands out one record per call, taken by ReadChunk(). No buffer size is passed, so the buffer
// must have room for a tag header plus the largest data length that RecordLengthFits() lets
// through.
int DataMoverBaseTapeCat::ReadForAuxCopy(char* buffer, DMReadParams& params, bool& endOfChunk, bool) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    DMStateStack state(this, DM_READ);
    return ReadChunk(buffer, params, endOfChunk);
}

// Gathers whole records into the buffer, linked by next_hdr_offset, which counts from the start of
// the buffer and is 0 in the last. The batch ends at the margin, at a record that does not fit or
// at the end of the chunk. In the last case endOfChunk can come together with records that still
// have to be used. The caller must bring back saved and params.readTagHeader unchanged on the next
// call.
int DataMoverBaseTapeCat::ReadForAuxCopy(char* buffer, int size, _PIPE_LINE_TAG_HEADER& saved, DMReadParams& params,
                                         bool& endOfChunk, bool,
                                         int (*)(void*, CPrimaryRecord const&, bool, unsigned long long), void*) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    DMStateStack state(this, DM_READ);
    endOfChunk = false;
    params.physicalBytesToBeRead = 0;
    params.physicalBytesRead = 0;
    // A header is read into the buffer before its record's size is known, so room for one is the
    // least needed.
    if (!buffer || size < kTagHeaderSize) {
        SetErrorStringF("**ERROR** ReadForAuxCopy(): a buffer of %d bytes cannot hold a record", size);
        return -1;
    }
    // A held record comes before all that is still unread in this chunk, so it goes out first, as
    // a batch of its own.
    if (m_partialBytesRead != -1) return HandOutHeldRecord(buffer, size, params);
    ResetPartialBytes();
    m_bPartialHeaderOnly = false;

    int used = 0;
    // Points to the first slot until a record is taken, so finishing an empty batch writes its 0
    // link there. That the batch is empty shows in physicalBytesRead being 0.
    _PIPE_LINE_TAG_HEADER* last = TagHeaderAt(buffer);
    auto finish = [&] {
        // The loop links a record to the following slot in advance; if that slot is not filled,
        // the link has to be taken back.
        last->next_hdr_offset = 0;
        return 0;
    };
    for (;;) {
        if (m_chunkInfo.IsEndOfChunkReached()) {
            ZQlog(m_pLogDef, 1, "Completed Reading the chunk");
            endOfChunk = true;
            return finish();
        }
        char* const at = buffer + used;
        _PIPE_LINE_TAG_HEADER* const h = TagHeaderAt(at);
        if (int const r = TakeAuxCopyHeader(at, saved, params, endOfChunk); r <= 0) return r < 0 ? -1 : finish();

        uint32_t const length = RecordLengthNBO(h);
        if (!AuxCopyRecordFits(h, length, used, size)) return -1;
        // With 100000 of 131072 bytes used, a record of 40000 data bytes has to wait for the next
        // batch.
        if (used + kTagHeaderSize + static_cast<int64_t>(length) > size) {
            // These bytes are already gone from the media stream, so the header is kept with the
            // caller, and the cleared flag makes TakeAuxCopyHeader() use it. It is not yet counted
            // as read from the chunk; that happens when the record is taken, so it counts once.
            std::memcpy(&saved, at, kTagHeaderSize);
            params.readTagHeader = false;
            ZQlog(m_pLogDef, 15, "Saved Tag Header = %.9s.", at);
            return finish();
        }

        m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
        int got = 0;
        if (int const r = ReadAuxCopyRecordData(at, length, got, endOfChunk); r <= 0) return r < 0 ? -1 : finish();

        CDMArchFileInfo* record = nullptr;
        if (!StampAuxCopyRecord(h, got, record)) return -1;
        // A record that is not handed out leaves used and last alone, and the next one overwrites
        // it in the same slot.
        if (!record) continue;

        int const end = used + kTagHeaderSize + got;
        int const aligned = auxbatch::UsedAfterRecord(end, size);
        // The two counts differ by the alignment. If a first record ends at 5001 and
        // UsedAfterRecord() gives 5008, physicalBytesRead grows by 5001 and physicalBytesToBeRead
        // by 5008, the room taken in the buffer.
        params.physicalBytesRead += kTagHeaderSize + got;
        params.physicalBytesToBeRead += aligned - used;
        last = h;
        used = aligned;
        // Going on needs at least kMargin free bytes, as the next header is read straight into the
        // buffer without a further check.
        if (used > size - auxbatch::kMargin) return finish();
        h->next_hdr_offset = zqbe::ToBE(static_cast<uint32_t>(used));
    }
}

// Returns 1 with a header at the given slot, 0 when the chunk ends before a whole one, -1 on
// failure. A saved header is used once, the flag going back to true; its magic was checked when it
// was first read.
int DataMoverBaseTapeCat::TakeAuxCopyHeader(char* at, _PIPE_LINE_TAG_HEADER const& saved, DMReadParams& params,
                                            bool& endOfChunk) {
    if (!params.readTagHeader) {
        std::memcpy(at, &saved, kTagHeaderSize);
        params.readTagHeader = true;
        ZQlog(m_pLogDef, 15, "Reusing the saved Tag Header = %.9s", at);
        return 1;
    }
    int const got = ReadData(at, kTagHeaderSize, eTagHdr, m_nCurrentAFileId);
    if (got == 0) {
        endOfChunk = true;
        return 0;
    }
    if (got < 0) return -1;
    // A short read with m_partialBytesRead set is a header cut by the end of the chunk: its
    // beginning is held for the next Open() to complete. Without that mark the read has failed.
    if (got < kTagHeaderSize) {
        if (m_partialBytesRead == -1) return -1;
        if (!HoldPartialBytes(at, m_partialBytesRead, true)) return -1;
        endOfChunk = true;
        return 0;
    }
    // Without the magic there is no telling where the next record starts, so the call fails and
    // the job is marked. The print is limited to nine characters because a header is not a
    // terminated string.
    if (std::memcmp(at, kTagHeaderMagic, sizeof kTagHeaderMagic) != 0) {
        bool const disk = m_iMediaType == kMediaTypeMagnetic;
        SetErrorStringF("**ERROR** Failed in Check TagMagic. Tag header got = %.9s, ChunkId= %lld, ArchFileId= %d%s%s",
                        at, static_cast<long long>(m_chunkInfo.getChunkId()), m_chunkInfo.getLoneArchiveFileId(),
                        disk ? ", Volume Name= " : "", disk ? m_mountPath.c_str() : "");
        FailWith(DmErr::kTagHeaderConvert, DmEvent::kBadTagDataOnRead);
        MarkJobAsVerificationFailed();
        return -1;
    }
    return 1;
}

bool DataMoverBaseTapeCat::AuxCopyRecordFits(_PIPE_LINE_TAG_HEADER const* h, uint32_t length, int used, int size) {
    _PIPE_LINE_TAG_HEADER sizes{};
    // RecordLengthFits() takes sizes in host order, while h must stay as on the media because it
    // may yet be saved or handed out. Hence a scratch header with just the two sizes set.
    sizes.data_size = zqbe::FromBE(h->data_size);
    sizes.stored_size = zqbe::FromBE(h->stored_size);
    if (!RecordLengthFits(sizes, "ReadForAuxCopy")) return false;
    // A record that not even an empty batch of this size holds would be saved and
    // reused for ever.
    bool const tooLarge = static_cast<int64_t>(length) > size ||
                          (used == 0 && static_cast<int64_t>(length) + kTagHeaderSize > size);
    // In a buffer of 65536 bytes, a record of 65536 data bytes passes while the batch already has
    // other records. The caller then saves its header, and the next call, with used at 0, refuses
    // it because header and data together do not fit.
    if (tooLarge) {
        ZQlog(m_pLogDef, 1,
              "Tag Data Size to read = [%d]. Such large value indicates Disk Corruption. Returning failure from "
              "ReadForAuxCopy.",
              static_cast<int>(length));
        FailWith(DmErr::kTagHeaderConvert, DmEvent::kBadTagDataOnRead);
        MarkJobAsVerificationFailed();
        return false;
    }
    return true;
}

// Returns 1 for whole data, 0 when the chunk ends inside it and the beginning is held, -1 on
// failure. The caller has already counted the header, so data bytes alone are added to the chunk's
// read size here.
int DataMoverBaseTapeCat::ReadAuxCopyRecordData(char* at, uint32_t length, int& got, bool& endOfChunk) {
    _PIPE_LINE_TAG_HEADER const* const h = TagHeaderAt(at);
    int const recordAf = static_cast<int>(zqbe::FromBE(h->afile_id));
    got = ReadData(at + kTagHeaderSize, static_cast<int>(length), eTagData, recordAf);
    if (got != static_cast<int>(length)) {
        if (got >= 0 && m_partialBytesRead != -1) {
            m_chunkInfo.IncrementChunkReadSize(got, 0);
            // The held bytes begin with the header, while m_partialBytesRead covers the data
            // alone, so the header's size is added.
            if (!HoldPartialBytes(at, m_partialBytesRead + kTagHeaderSize, true)) return -1;
            endOfChunk = true;
            return 0;
        }
        ZQlog(m_pLogDef, 1, "Failed to read [%d] bytes from the media ", got);
        return -1;
    }
    m_chunkInfo.IncrementChunkReadSize(got, 0);
    return 1;
}

// Adds a record to its archive file's offsets and decides whether it goes out. True with handed
// null means skip it: its archive file is not in the map, or it lies before the read start. False
// is kept for an archive file id that cannot be settled.
bool DataMoverBaseTapeCat::StampAuxCopyRecord(_PIPE_LINE_TAG_HEADER* h, int dataBytes, CDMArchFileInfo*& handed) {
    handed = nullptr;
    int afId = static_cast<int>(zqbe::FromBE(h->afile_id));
    if (!AssignLoneArchFileId(h, afId,
                              "**ERROR** ReadChunk(): Read a tag header with arch file id = 0 in a multiplexed "
                              "chunk.This could be because an older client took part in data multiplexing, whcih is "
                              "not allowed"))
        return false;
    CDMArchFileInfo* const record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!record) return true;
    // Padding takes up room on the media but is no logical content, so it moves just the physical
    // offset. The logical step is data_size, even where fewer bytes are stored.
    if (zqbe::FromBE(h->buf_type) != PL_SDM_PADDING)
        record->m_currentLogicalOffset += zqbe::FromBE(h->data_size);
    record->m_currentPhysicalOffset += kTagHeaderSize + dataBytes;
    // With a read start of 10000 and records of 5000 bytes, the first two bring the offset to 5000
    // and 10000 and are skipped; the third brings it to 15000 and goes out.
    if (record->m_currentPhysicalOffset <= record->m_physicalReadStartOffset) return true;
    // Replaces the number from the media: records handed out are numbered without gaps, and
    // skipped ones use no number up.
    h->seq_no = zqbe::ToBE(static_cast<uint64_t>(record->m_nextTagHeaderSeq++));
    handed = record;
    return true;
}

// Gives out the record in which the previous chunk ended. ProcessPartialBytes() copies the held
// bytes and settles the counters. Then the data is read here if just the header was held;
// otherwise its CRC is checked, because its parts came from two chunks.
int DataMoverBaseTapeCat::HandOutHeldRecord(char* buffer, int size, DMReadParams& params) {
    // The held bytes are a record's header and what the previous chunk had of its data; the
    // chunk open appended the rest. A header cut alone leaves its data on this chunk.
    int const total = m_partialBytesRead + m_residualBytesToRead - m_partialBytesIndex;
    auto const* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(m_pReadDiscardBuffer.get());
    uint32_t const length = total >= kTagHeaderSize ? RecordLengthNBO(nbo) : 0;
    bool const headerOnly = total == kTagHeaderSize && length > 0;
    // Two shapes are accepted: a lone header whose data follows on this chunk, and a record
    // complete to the byte, which may have no data. Either must fit the batch with its data
    // counted.
    if (!m_bHeldStartsWithHeader || total < kTagHeaderSize ||
        (!headerOnly && total != kTagHeaderSize + static_cast<int64_t>(length)) ||
        kTagHeaderSize + static_cast<int64_t>(length) > size) {
        SetErrorStringF("**ERROR** ReadForAuxCopy(): the record held from the previous chunk (%d bytes) does not "
                        "complete in a batch of %d bytes in chunk %lld",
                        total, size, static_cast<long long>(m_chunkInfo.getChunkId()));
        FailWith(DmErr::kTagHeaderConvert, DmEvent::kBadTagDataOnRead);
        MarkJobAsVerificationFailed();
        ResetPartialBytes();
        return -1;
    }
    // A header cut in two is held as it lies on the media; one read whole was edited for
    // handing out, and the media's own copy of it is the last header read.
    bool const headerCut = m_partialBytesRead < kTagHeaderSize;
    // headerCut has to be worked out before ProcessPartialBytes() resets m_partialBytesRead to -1,
    // after which any record would look like one with a cut header.
    if (headerCut) std::memcpy(&m_LastTagHeaderNBO, nbo, kTagHeaderSize);

    // For the completion call the flag means "this piece is not a header"; the caller's
    // meaning (no saved header pending) comes back afterwards.
    bool const readTagHeader = params.readTagHeader;
    params.readTagHeader = false;
    // Asking for everything at once meets the rule of ProcessPartialBytes() that a piece which is
    // not a header must use up the held bytes.
    params.physicalBytesToBeRead = total;
    params.logicalBytesToBeRead = 0;
    bool unusedEnd = false;
    unsigned long long unusedOffset = 0;
    int const r = ProcessPartialBytes(buffer, params, unusedEnd, unusedOffset);
    // Put back before the result is looked at, so that a failure too leaves the caller's flag as
    // it was.
    params.readTagHeader = readTagHeader;
    params.physicalBytesToBeRead = params.physicalBytesRead = 0;
    if (r != 0) return -1;

    int data = total - kTagHeaderSize;
    if (headerOnly) {
        int const got = ReadData(buffer + kTagHeaderSize, static_cast<int>(length), eTagData, params.archFileId);
        if (got != static_cast<int>(length)) {
            ZQlog(m_pLogDef, 1, "Failed to read [%d] bytes from the media ", got);
            return -1;
        }
        m_chunkInfo.IncrementChunkReadSize(got, 0);
        data = got;
    } else if (CalcAndCheckCrc32(&m_LastTagHeaderNBO, buffer + kTagHeaderSize, false) != 0) {
        // The header on the media may have archive file id 0; the id settled by
        // ProcessPartialBytes() then serves.
        int const recordAf = static_cast<int>(zqbe::FromBE(m_LastTagHeaderNBO.afile_id));
        CDMArchFileInfo const* record = m_chunkInfo.getArchFilePtrFromMap(recordAf != 0 ? recordAf : params.archFileId);
        // The record's offsets in this chunk already count its bytes from the previous one.
        FailDataCrc("DataMoverBase::ReadForAuxCopy", recordAf != 0 ? recordAf : params.archFileId,
                    record ? record->m_currentPhysicalOffset - total : -1, record != nullptr);
        MarkJobAsVerificationFailed();
        return -1;
    }
    _PIPE_LINE_TAG_HEADER* const h = TagHeaderAt(buffer);
    // A header cut in two was never read whole, so it still lies as on the media.
    if (headerCut) MarkHeaderForHandingOut(h);
    h->next_hdr_offset = 0;
    // The record's offsets in this chunk already count its bytes from the previous one.
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(params.archFileId);
    // StampAuxCopyRecord() adds header and data, so what is already counted is taken off first.
    // For a record with 10000 data bytes held and completed the two cancel out; for a lone header
    // just the header is taken off, and the offset grows by the 10000 bytes read here.
    if (record) record->m_currentPhysicalOffset -= kTagHeaderSize + (headerOnly ? 0 : data);
    if (!StampAuxCopyRecord(h, data, record)) return -1;
    // The record lies before the read start: the caller gets an empty batch, both counts 0,
    // without endOfChunk, and has to call again.
    if (!record) return 0;
    int const bytes = kTagHeaderSize + data;
    params.physicalBytesRead = bytes;
    params.physicalBytesToBeRead = auxbatch::UsedAfterRecord(bytes, size);
    return 0;
}

// The result of CloseChunk() is not passed on, so 0 means that the close was attempted, not that
// it succeeded. CloseAuxCopyWriter() does return it.
int DataMoverBaseTapeCat::CloseForAuxCopy(int const& afId) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    ZQlog(m_pLogDef, 2, "Going to close chunk for Aux Copy");
    CloseChunk(afId, false, false);
    return 0;
}

// Does not test m_bErrorOccured, so the map can be emptied after a failure too. The next Open()
// fills it again.
void DataMoverBaseTapeCat::removeAllArchFilesMap() {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    ZQlog(m_pLogDef, 1, "removeAllArchFilesMap(): Removing all the archive file ids from archive file map.");
    m_chunkInfo.DeleteAllArchFilesFromMap();
}

// ---- host queries ----

bool DataMoverBaseTapeCat::IsMetaDataFileSizeZero() {
    // False also stands for having no media object.
    return m_MediaObject ? m_MediaObject->IsMetaDataFileSizeZero() : false;
}

// Takes neither lock and does not test the error flag, so it still answers when the mover refuses
// other calls.
bool DataMoverBaseTapeCat::getArchFileInfo(int afId, CDMArchFileInfo& info) {
    return m_chunkInfo.getArchFileInfoFromMap(afId, info);
}
