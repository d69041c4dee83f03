// The restore read path of the data mover: opening an archive file, seeking in it, reading
// its records back, the low-level reader every read path shares with its retry, and the
// chunk response cache of the by-offset chunk lookups.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/dmchunkhelper.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/TagHeader.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/MMErrorCodes.h"

namespace {

constexpr char kMarkMediaAsNasToChMoved[] = "nMarkMediaAsNasToChMoved";
// Offsets of archive files and the count of bytes read leave the chunk header out, so SeekToBlock
// and RetrySCSIFailure add this amount to get a position on the media.
constexpr int kChunkHeaderBytes = ChunkInfo::kDefaultHeaderSize;
constexpr int64_t kNasFallbackBlockSize = 65536;
// Media errors after which a tape a filer wrote is read in 64 KiB blocks on this host.
constexpr int kMediaErrorNasBlockA = 5;
constexpr int kMediaErrorNasBlockB = MMErr::kInvalidBlockSize;


// Whether a header with this many data bytes fits one record.
bool FitsOneRecord(int64_t length) { return length + kTagHeaderSize <= static_cast<int64_t>(kMaxTagRecordBytes); }

// A read failure's chunk: by id and volume, or, read by file marks without a catalogue, as one
// the reader knows no id of.
std::string ChunkNamed(ChunkInfo const& c) {
    if (c.getChunkId() == 0) return "chunk (its id not known to the reader)";
    return "Chunk Id = " + std::to_string(c.getChunkId()) + "  VolId= " + std::to_string(c.getVolumeId());
}

}  // namespace

// ---- shared helpers of the readers ----

bool DataMoverBaseTapeCat::RecordLengthFits(_PIPE_LINE_TAG_HEADER const& hbo, char const* caller) {
    // The length comes from the media and is about to serve as a read size, so it is checked
    // before any data is read. A record that fills kMaxTagRecordBytes exactly, header included,
    // passes; one byte more is refused.
    int64_t const length = StoredDataLength(hbo);
    if (FitsOneRecord(length)) return true;
    SetErrorStringF("**ERROR** %s: Tag header claims a record of %lld bytes in chunk %lld; a record holds at most %u "
                    "bytes with its header",
                    caller, static_cast<long long>(length + kTagHeaderSize),
                    static_cast<long long>(m_chunkInfo.getChunkId()), kMaxTagRecordBytes);
    FailWith(DmErr::kTagHeaderConvert, DmEvent::kBadTagDataOnRead);
    MarkJobAsVerificationFailed();
    return false;
}

// Only reports the failure; the caller marks the chunk and returns the error. inArchiveFile tells
// whether offset counts within the archive file or within all the records of the chunk, and merely
// changes the wording.
void DataMoverBaseTapeCat::FailDataCrc(char const* caller, int afId, long long offset, bool inArchiveFile) {
    SetErrorStringF("CRC failure on the data of archive file %d in chunk %lld, record at offset %lld of the %s", afId,
                    static_cast<long long>(m_chunkInfo.getChunkId()), offset,
                    inArchiveFile ? "archive file" : "chunk's records");
    FailWith(DmErr::kDataCrcMismatch, DmEvent::kDataCrcFailure, EV_MSG_TYPE_100);
    ZQlog(m_pLogDef, 1, "%s: CRC verification on the data failed.", caller);
}

// ---- entry points ----

int DataMoverBaseTapeCat::OpenArchFileSpecific() { return 0; }
// With this body, a record cut short by the end of its chunk is a failure: TakeShortRead passes
// the -1 on.
int DataMoverBaseTapeCat::ReadResidualData(char*, int) { return -1; }
// Here a position moves by exactly the bytes read; the header flag and the record length have no
// influence.
int DataMoverBaseTapeCat::ReadIncrement(int bytesRead, bool, int) { return bytesRead; }

// Prepares the archive file for reading but opens no chunk. The chunk state is left closed, which
// makes the first Read or Seek call openNewChunk. The mover must be in mode 2 and past
// DM_MOUNTING.
int DataMoverBaseTapeCat::Open(DMOpenArchiveParams const& params) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    // Taken before DMStateStack enters DM_OPEN, because the check below asks how far the mover had
    // come before this call.
    int32_t const stateBefore = m_state;
    DMStateStack state(this, DM_OPEN);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, m_jobContext.jobId, false);
    if (!m_perfCounters.empty()) m_perfCounters[0]->Start();

    if (stateBefore <= DM_MOUNTING || m_iMode != 2) {
        FailWith(DmErr::kRestoreCreate, DmEvent::kNotInitializedForRead);
        SetErrorString("**ERROR** Invalid Operation on Non Initialized object.");
        return DmErr::kDmInvalidOperation;
    }
    m_nCurrentAFileId = params.archFileId;
    m_chunkInfo.addArchFileInfoToMap(params.archFileId);
    // The first record read fixes where the numbering of the archive file's records stands.
    if (CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(params.archFileId))
        record->m_firstTagHeader = true;
    ZQlog(m_pLogDef, 1, "Resetting the current chunk and setting the chunk id to zero ");
    m_chunkInfo.ResetChunkInfo();
    m_bLogicalOffsetUnknown = false;
    m_chunkInfo.setChunkInfoState(ChunkInfo::kClosed);
    m_chunkInfo.setChunkId(0);
    // These are set after the reset, so that whatever it clears cannot take them away again.
    m_chunkInfo.setArchGroupId(static_cast<int>(params.archGroupId));
    m_chunkInfo.setCopyId(params.copyId);
    m_chunkInfo.setArdmeshId(static_cast<long>(params.ardmeshId));
    if (OpenArchFileSpecific() != 0) return DmErr::kDmInvalidOperation;
    if (!m_perfCounters.empty()) m_perfCounters[0]->Stop();
    m_bErrorOccured = false;
    return 0;
}

// Moves the reading position of the current archive file in up to three steps: open another chunk
// if the open one cannot serve the offset, jump by media block where the layout allows it, and
// otherwise read forward record by record. A logical seek may stop at the start of the record that
// holds the offset and leave the rest to m_iSeekDiscardCount.
int DataMoverBaseTapeCat::Seek(long long offset, bool logical) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMStateStack state(this, DM_SEEK);
    // With a media object present, a seek clears an earlier error and carries on, whereas Read
    // refuses to run in that state.
    if (m_bErrorOccured) {
        if (!m_MediaObject) return RefuseEntry(m_iMediaGroupId, m_jobContext.jobId, false);
        m_bErrorOccured = false;
        ZQlog(m_pLogDef, 1, "Removing error state on DataMoverBase for MediaGroupId = %d. ", m_iMediaGroupId);
    }
    int const afId = m_nCurrentAFileId;
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!record) {
        setErrorCode(static_cast<int>(DmErr::kArchFileNotInMap));
        SetErrorStringF("**ERROR** Could not find the archive file info in map for arch file id %d", afId);
        return -1;
    }
    // The three lambdas read through the variable record, so they follow it when it is pointed at
    // a new entry further down.
    auto position = [&] { return logical ? record->m_currentLogicalOffset : record->m_currentPhysicalOffset; };
    auto start = [&] { return logical ? record->m_logicalStartOffset : record->m_physicalStartOffset; };
    auto size = [&] { return logical ? record->m_logicalSizeInChunk : record->m_physicalSizeInChunk; };

    // A logical seek from an unknown logical offset starts again at the chunk's start.
    if (m_chunkInfo.getChunkInfoState() != ChunkInfo::kOpened || (logical && m_bLogicalOffsetUnknown) ||
        offset < position() || offset >= start() + size()) {
        // Reading only moves forward, so an offset behind the position needs the chunk opened
        // afresh, just as one past its end needs another chunk. With start 1000, size 500 and
        // position 1200, offsets 1100 and 1500 come here, while 1300 is served by the open chunk.
        if (int const r = openNewChunk(afId, offset, logical, true, 0, nullptr); r != 0) {
            ZQlog(m_pLogDef, 1, "Seek(): Failed to open new chunk for offset=%lld   ", offset);
            return r;
        }
        // Opening a chunk can change the map, so the entry is looked up again rather than trusting
        // the earlier pointer.
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (!record) return -1;
        // Records before the offset stay unread: the first one read fixes the numbering.
        record->m_firstTagHeader = true;
    }
    // Without a reopening, the offset is not behind the position here, so an offset equal to the
    // start means that nothing of this archive file has been read yet and there is nothing to
    // move.
    if (offset == start()) return 0;

    auto succeeded = [&] {
        ZQlog(m_pLogDef, 1, "Seek is successful. offset=%lld current physical=%lld current logical=%lld", offset,
              static_cast<long long>(record->m_currentPhysicalOffset),
              static_cast<long long>(record->m_currentLogicalOffset));
        if (logical) {
            // The position stays at the start of the record that holds the offset. For offset 5000
            // in a record that starts at logical 4096, the count is 904 bytes to drop from its
            // data.
            m_iSeekDiscardCount = static_cast<int32_t>(offset - record->m_currentLogicalOffset);
            ZQlog(m_pLogDef, 1, "Seek discard bytes [%d]", m_iSeekDiscardCount);
        }
        return 0;
    };

    // A jump needs the archive file's bytes to lie in one run behind the chunk header. In a
    // multiplexed chunk, records of other archive files lie in between, and the offset would not
    // give a place on the media.
    bool const direct = m_bDirectSeek && m_chunkInfo.getChunkHeaderVersion() >= 3 &&
                        m_chunkInfo.isChunkNonMultiplexedForRead();
    if (direct) {
        if (offset == position()) return 0;
        // Only a physical offset can be turned into a place on the media. A result of 1 from
        // SeekToBlock means that the media was not moved to a new place, so reading forward can
        // still take over; -1 is final.
        if (!logical && m_MediaObject) {
            int const r = SeekToBlock(offset, *record);
            if (r < 0) return -1;
            if (r == 0) return succeeded();
        }
    }
    if (ReadForwardTo(offset, logical, afId, record) != 0) return -1;
    record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!record) return -1;
    // A physical seek has to end exactly on a record boundary. With records at 0, 600 and 1300, a
    // seek to 1000 reads on to 1300 and fails here. A logical seek may stop short of the offset
    // but not beyond it.
    if (logical ? offset < record->m_currentLogicalOffset : offset != record->m_currentPhysicalOffset) {
        SetErrorStringF("Seek-Read failed offset=%lld logical=%lld physical=%lld chunk=%lld", offset,
                        static_cast<long long>(record->m_currentLogicalOffset),
                        static_cast<long long>(record->m_currentPhysicalOffset),
                        static_cast<long long>(m_chunkInfo.getChunkId()));
        FailWith(DmErr::kSeekFailed, DmEvent::kSeekFailed);
        return -1;
    }
    return succeeded();
}

// Returns 0 when the media stands at the offset, 1 when this way is not usable and the caller
// should read forward, and -1 when the media was moved but the offset was not reached.
int DataMoverBaseTapeCat::SeekToBlock(long long offset, CDMArchFileInfo& record) {
    long long const p = offset - record.m_physicalStartOffset + kChunkHeaderBytes;
    if (m_iCachedVolBlockSize == 0) m_iCachedVolBlockSize = static_cast<int32_t>(m_MediaObject->GetVolBlockSize());
    long long const b = m_iCachedVolBlockSize;
    // Without a block size there is nothing to align to, and a target within the first block gains
    // nothing from a jump.
    if (b <= 0 || p <= b) return 1;
    // The media can only be positioned on a block boundary, so the rest is read and dropped. For p
    // = 200000 and blocks of 65536 bytes, the boundary is 3 * 65536 = 196608, which leaves 3392
    // bytes.
    long long const boundary = p / b * b;
    if (m_MediaObject->SetSeekOffset(boundary) != 1) {
        ZQlog(m_pLogDef, 1,
              "Absolute seek was not successful for offset=%lld\tA Regular Read-Seek will be "
              "performed.",
              offset);
        return 1;
    }
    long long remaining = p - boundary;
    while (remaining > 0) {
        int const piece = static_cast<int>(std::min<long long>(remaining, kReadBufferSize));
        long const got = m_MediaObject->Read(m_pSeekBuffer.get(), static_cast<unsigned long>(piece));
        // The media has already moved away from what the counters say, so falling back to reading
        // forward is no longer possible and the seek fails.
        if (got != piece) {
            ZQlog(m_pLogDef, 1, "Seek: Cannot read %d bytes of data. Remaining %d", piece, static_cast<int>(remaining));
            SetErrorStringF("Absolute seek failed offset=%lld logical=%lld physical=%lld chunk=%lld", offset,
                            static_cast<long long>(record.m_currentLogicalOffset),
                            static_cast<long long>(record.m_currentPhysicalOffset),
                            static_cast<long long>(m_chunkInfo.getChunkId()));
            FailWith(DmErr::kSeekFailed, DmEvent::kSeekFailed);
            return -1;
        }
        remaining -= piece;
    }
    // The skipped bytes count as read, so a repositioning after a failed read lands where
    // the seek did.
    m_chunkInfo.IncrementChunkReadSize2(offset - record.m_currentPhysicalOffset, 0);
    // Has to follow the increment above, which works out the distance from the old position.
    record.m_currentPhysicalOffset = offset;
    // The headers in between were never seen. The next record number is therefore taken as it
    // comes, and the logical offset is unknown until a logical seek opens the chunk again.
    record.m_firstTagHeader = true;
    m_bLogicalOffsetUnknown = true;
    ZQlog(m_pLogDef, 1, "Absolute seek was successful for offset=%lld\t", offset);
    return 0;
}

// Reads records into the seek buffer until the position reaches the offset. A return of 0 says
// only that the loop ended: a failed read and the end of the chunks end it too, and the position
// shows how far it got. record is updated for the caller, because Read may open another chunk on
// the way.
int DataMoverBaseTapeCat::ReadForwardTo(long long offset, bool logical, int afId, CDMArchFileInfo*& record) {
    auto position = [&] { return logical ? record->m_currentLogicalOffset : record->m_currentPhysicalOffset; };
    // Read forward, record by record; CRCs are checked when the records are restored.
    struct SeekingFlag {
        bool& flag;
        explicit SeekingFlag(bool& f) : flag(f) { flag = true; }
        // Cleared by the destructor, so the early returns are covered too. Left set, the flag
        // would make later reads skip the CRC check and accept any record number.
        ~SeekingFlag() { flag = false; }
    } seeking(m_bSeeking);
    char* const buffer = m_pSeekBuffer.get();
    while (offset > position()) {
        DMReadParams rp;
        rp.readTagHeader = true;
        int r = 0;
        if (!logical) {
            r = Read(buffer, rp, true);
        } else {
            // Only the header is read at first: its data_size tells whether the offset lies inside
            // this record while the data is still unread.
            r = Read(buffer, rp, false);
            if (r == 0 && rp.physicalBytesRead > 0) {
                _PIPE_LINE_TAG_HEADER hbo;
                if (DmConvertFromNtoHTagHeader(&hbo, reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer), 2,
                                               "DataMoverBase::Seek", afId) != 0) {
                    MarkJobAsVerificationFailed();
                    return -1;
                }
                record = m_chunkInfo.getArchFilePtrFromMap(afId);
                // For a record at logical 4096 with a data_size of 1000, offset 5000 is below 5096
                // and lies inside. Offset 5096 belongs to the next record, so this one's data is
                // read and passed.
                if (offset < record->m_currentLogicalOffset + static_cast<long long>(hbo.data_size)) {
                    // With CRCs on, the header as it lies on the media keeps its CRC for the
                    // replayed record's check.
                    std::memcpy(&m_savedSeekTagHeader,
                                m_bCrcOnMedia ? static_cast<void const*>(&m_LastTagHeaderNBO) : buffer, kTagHeaderSize);
                    // The header has been consumed but its data has not. ReadData hands the saved
                    // header out as the next one, so the following Read still returns a complete
                    // record.
                    m_bSavedSeekTagHeaderPending = true;
                    ZQlog(m_pLogDef, 1,
                          "Seek is inside tag data.buf_type=%d offset=%lld current physical=%lld current logical=%lld",
                          static_cast<int>(hbo.buf_type), offset,
                          static_cast<long long>(record->m_currentPhysicalOffset),
                          static_cast<long long>(record->m_currentLogicalOffset));
                    break;
                }
                DMReadParams raw;
                raw.readTagHeader = false;
                // The stored length and data_size can differ, so they are passed separately:
                // ReadUntaggedData moves the physical position by the first and the logical one by
                // the second.
                raw.physicalBytesToBeRead = static_cast<int32_t>(StoredDataLength(hbo));
                raw.logicalBytesToBeRead = static_cast<int32_t>(hbo.data_size);
                r = Read(buffer + kTagHeaderSize, raw, true);
                rp.physicalBytesRead = raw.physicalBytesRead;
            }
        }
        if (r != 0) {
            SetErrorStringF("Seek-Read failed. offset=%lld", offset);
            break;
        }
        if (rp.physicalBytesRead == 0) {
            ZQlog(m_pLogDef, 1, "Looks like there are no more chunks to read. ");
            break;
        }
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (!record) return -1;
    }
    return 0;
}

// Delivers the next record of the current archive file, header first and data right behind it, and
// drops records of other archive files that lie in between. A return of 0 with 0 bytes read means
// there is nothing more. With withData false it stops after the header, and with readTagHeader
// false it reads bare data.
int DataMoverBaseTapeCat::Read(char* buffer, DMReadParams& params, bool withData) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMStateStack state(this, DM_READ);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, m_jobContext.jobId, false);

    int const afId = m_nCurrentAFileId;
    // Preset to -1, so that an early failure cannot be taken for the end of the data, which is
    // reported as 0 bytes.
    params.physicalBytesRead = params.logicalBytesRead = -1;
    params.archFileId = afId;
    CDMArchFileInfo* record = nullptr;
    if (FindArchFileInOpenChunk(afId, record) != 0) return -1;
    if (!m_MediaObject) {
        SetErrorStringF("Read(): Media Object is not initialized for arch file id %d", afId);
        return -1;
    }
    // An entry without bytes in the chunk just looked up is how the end of the archive file shows
    // here.
    if (record->m_physicalSizeInChunk == 0) {
        ZQlog(m_pLogDef, 1, "Nothing more to read for the Archive File= %d. Last Read ChunkId= (%lld)", afId,
              static_cast<long long>(m_chunkInfo.getChunkId()));
        params.physicalBytesRead = params.logicalBytesRead = 0;
        return 0;
    }
    if (!params.readTagHeader) return ReadUntaggedData(buffer, params, *record, afId);

    _PIPE_LINE_TAG_HEADER hbo;
    int64_t length = 0;
    int got = 0;
    // Goes round once for each record of another archive file and ends with the first record of
    // the wanted one, at the end of the chunk, or with an error.
    for (;;) {
        PassOverOtherRecords(afId);
        // A header replayed after a logical seek was counted when the seek read it.
        bool const replayed = m_bSavedSeekTagHeaderPending;
        int const h = ReadData(buffer, kTagHeaderSize, eTagHdr, afId);
        if (h == 0) return EndOfChunkForRead(*record, params, afId);
        if (h != kTagHeaderSize) return -1;
        if (!replayed) m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
        if (CheckReadHeader(buffer, afId, *record, hbo) != 0) return -1;
        length = StoredDataLength(hbo);
        int const recordAf = static_cast<int>(hbo.afile_id);
        // A record with archive file id 0 is treated as belonging to the archive file being read.
        bool const mine = recordAf == afId || recordAf == 0;
        if (mine && !replayed) {
            if (!RecordContinues(hbo, *record, length, afId)) return -1;
            // The header is counted before the data is read. CheckWholeRead relies on this when it
            // subtracts the header size to report where a damaged record starts. A replayed header
            // was counted by the seek and must not be counted twice.
            record->m_currentPhysicalOffset += ReadIncrement(kTagHeaderSize, true, static_cast<int>(length));
        }
        if (mine) {
            // The data is still on the media at this point. The caller has to read it next with
            // readTagHeader false or save the header for replay, as ReadForwardTo does; otherwise
            // the next header would be read out of the data.
            if (!withData) {
                params.physicalBytesRead = kTagHeaderSize;
                params.logicalBytesRead = 0;
                return 0;
            }
        }
        if (mine) {
            got = ReadData(buffer + kTagHeaderSize, static_cast<int>(length), eTagData, recordAf);
        } else {
            // The flag allows ReadData to skip these bytes without copying them. The discard
            // buffer is there for the cases in which they must be read after all.
            m_bDroppingData = true;
            got = ReadData(m_pReadDiscardBuffer.get(), static_cast<int>(length), eTagData, recordAf);
            m_bDroppingData = false;
        }
        if (got != length) return -1;
        m_chunkInfo.IncrementChunkReadSize(got, 0);
        if (mine) break;
    }
    record->m_currentPhysicalOffset += ReadIncrement(got, false, static_cast<int>(length));
    // Padding takes up room on the media but is not part of the stream: a padding record moves the
    // physical position by its header and data, while the logical one stays.
    if (hbo.buf_type != PL_SDM_PADDING) record->m_currentLogicalOffset += hbo.data_size;
    // The header in the buffer is still in media byte order; zero reads the same in either order.
    reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer)->next_hdr_offset = 0;
    params.physicalBytesRead = kTagHeaderSize + got;
    params.logicalBytesRead = got;
    return 0;
}

// Makes sure that a chunk with unread bytes of the archive file is open, and moves on to the next
// one when the current entry is used up. With start 1000 and size 500, position 1500 triggers the
// move.
int DataMoverBaseTapeCat::FindArchFileInOpenChunk(int afId, CDMArchFileInfo*& record) {
    record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!record) {
        setErrorCode(static_cast<int>(DmErr::kArchFileNotInMap));
        SetErrorStringF("**ERROR** Could not find the archive file info in map for arch file id %d", afId);
        return -1;
    }
    if (m_chunkInfo.getChunkInfoState() != ChunkInfo::kOpened ||
        record->m_currentPhysicalOffset >= record->m_physicalStartOffset + record->m_physicalSizeInChunk) {
        // Closing the chunk forgets where its reading stood.
        long long const reached = record->m_currentPhysicalOffset;
        if (openNewChunk(afId, 0, false, false, 0, nullptr) != 0) {
            ZQlog(m_pLogDef, 1, "Read():Failed to openNewChunk.Archive File= %d", afId);
            return -1;
        }
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (!record) return -1;
        // The next chunk must continue exactly where the last one stopped: after reaching 1500, a
        // start of 1400 or 1600 is refused, so no bytes are repeated or left out unnoticed. An
        // entry of size 0 is exempt, because Read reports it as the end of the archive file.
        if (record->m_physicalSizeInChunk != 0 && record->m_physicalStartOffset != reached) {
            SetErrorStringF("**ERROR** Read(): Chunk %lld holds archive file %d from offset %lld, where its reading "
                            "stood at offset %lld",
                            static_cast<long long>(m_chunkInfo.getChunkId()), afId,
                            static_cast<long long>(record->m_physicalStartOffset), reached);
            FailWith(DmErr::kChunkRead, getEvEventErrorCodeID(DmErr::kChunkRead));
            MarkJobAsVerificationFailed();
            return -1;
        }
    }
    return 0;
}

// Decides from the header alone, before any data is read, whether the record fits the place where
// it was found: first by its length, then by its number.
bool DataMoverBaseTapeCat::RecordContinues(_PIPE_LINE_TAG_HEADER const& hbo, CDMArchFileInfo& record, int64_t length,
                                           int afId) {
    long long const at = record.m_currentPhysicalOffset;
    long long const end = record.m_physicalStartOffset + record.m_physicalSizeInChunk;
    long long const seq = static_cast<long long>(hbo.seq_no);
    // With the end at 10000 and a record at 9800, a header and data of 200 bytes together fit
    // exactly, while 300 bytes would reach 10100 and are refused.
    if (at + kTagHeaderSize + length > end) {
        SetErrorStringF("**ERROR** Read(): Record %lld of archive file %d, %lld bytes at offset %lld of the archive "
                        "file, runs past the end of its bytes in chunk %lld at offset %lld",
                        seq, afId, static_cast<long long>(kTagHeaderSize + length), at,
                        static_cast<long long>(m_chunkInfo.getChunkId()), end);
    } else if (hbo.buf_type == PL_SDM_PADDING) {
        return true;  // the mover's own filler carries no number of the stream
    } else if (m_bSeeking) {
        // Records a seek passes over are not handed out; they only carry the numbering on.
        record.m_nextTagHeaderSeq = seq + 1;
        record.m_firstTagHeader = false;
        return true;
    } else if (ChunkInfo::TakeTagHeaderSeq(record, seq)) {
        return true;
    } else {
        SetErrorStringF("**ERROR** Read(): Record %lld of archive file %d comes where record %lld belongs, in chunk "
                        "%lld at offset %lld of the archive file",
                        seq, afId, static_cast<long long>(record.m_nextTagHeaderSeq),
                        static_cast<long long>(m_chunkInfo.getChunkId()), at);
    }
    // Reached by both failing branches, the one for the length and the one for the number, after
    // each has set its own error text.
    FailWith(DmErr::kTagHeaderConvert, DmEvent::kBadTagDataOnRead);
    MarkJobAsVerificationFailed();
    return false;
}

// Reads data without a header of its own, as after a Read that stopped at the header. The caller
// supplies both lengths from that header.
int DataMoverBaseTapeCat::ReadUntaggedData(char* buffer, DMReadParams& params, CDMArchFileInfo& record, int afId) {
    int const n = params.physicalBytesToBeRead;
    // The logical count is never used as a read size, but it moves the logical offset, so it is
    // held to the same range. Zero is allowed for both.
    if (n < 0 || n > kReadBufferSize || params.logicalBytesToBeRead < 0 ||
        params.logicalBytesToBeRead > kReadBufferSize) {
        SetErrorStringF("Read(): invalid byte counts physical=%d logical=%d for arch file id %d", n,
                        params.logicalBytesToBeRead, afId);
        return -1;
    }
    // Neither position moves unless all the bytes arrived.
    if (ReadData(buffer, n, eTagData, afId) != n) return -1;
    m_chunkInfo.IncrementChunkReadSize(n, 0);
    record.m_currentPhysicalOffset += ReadIncrement(n, false, n);
    record.m_currentLogicalOffset += params.logicalBytesToBeRead;
    params.physicalBytesRead = params.logicalBytesRead = n;
    return 0;
}

// Separates an expected end from a premature one. With start 1000 and size 500, the media ending
// at position 1300 is an error, while an end at 1500 is reported as 0 bytes read.
int DataMoverBaseTapeCat::EndOfChunkForRead(CDMArchFileInfo const& record, DMReadParams& params, int afId) {
    if (record.m_currentPhysicalOffset < record.m_physicalStartOffset + record.m_physicalSizeInChunk) {
        int64_t code = media_fsTapeCat::MediaFSGetLastError(m_MediaObject);
        // The media may have ended without an error of its own; the failure then still needs a
        // code to be raised with.
        if (code == 0) code = DmErr::kChunkRead;
        SetErrorStringF("**ERROR** Read(): Chunk %lld ended at archive file offset %lld before the %lld bytes "
                        "recorded for archive file %d",
                        static_cast<long long>(m_chunkInfo.getChunkId()),
                        static_cast<long long>(record.m_currentPhysicalOffset),
                        static_cast<long long>(record.m_physicalStartOffset + record.m_physicalSizeInChunk), afId);
        FailWith(code, getEvEventErrorCodeID(code));
        MarkJobAsVerificationFailed();
        return -1;
    }
    params.physicalBytesRead = params.logicalBytesRead = 0;
    return 0;
}

// Fills hbo in host byte order and leaves the buffer as it was read. The conversion has to succeed
// before the length and the archive file id are looked at, since both checks use the converted
// header.
int DataMoverBaseTapeCat::CheckReadHeader(char const* buffer, int afId, CDMArchFileInfo const& record,
                                          _PIPE_LINE_TAG_HEADER& hbo) {
    if (DmConvertFromNtoHTagHeader(&hbo, reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer), 2,
                                   "DataMoverBase::Read", afId) != 0) {
        // The user is told where the archive file's records stop making sense, not how a
        // header is converted.
        SetErrorStringF("**ERROR** Read(): No record header in chunk %lld where the next record belongs, reading "
                        "archive file %d at offset %lld",
                        static_cast<long long>(m_chunkInfo.getChunkId()), afId,
                        static_cast<long long>(record.m_currentPhysicalOffset));
        MarkJobAsVerificationFailed();
        return -1;
    }
    if (!RecordLengthFits(hbo, "DataMoverBase::Read")) return -1;
    int const recordAf = static_cast<int>(hbo.afile_id);
    bool const mine = recordAf == afId || recordAf == 0;
    // A record of an archive file the chunk does not hold is damage, not someone else's data.
    if (!mine && !m_chunkInfo.isArchFileListedForChunk(recordAf)) {
        SetErrorStringF("**ERROR** %s: Tag header names archive file %d, which has no data in chunk %lld, at "
                        "offset %lld of archive file %d",
                        "DataMoverBase::Read", recordAf, static_cast<long long>(m_chunkInfo.getChunkId()),
                        static_cast<long long>(record.m_currentPhysicalOffset), afId);
        FailWith(DmErr::kTagHeaderConvert, DmEvent::kBadTagDataOnRead);
        MarkJobAsVerificationFailed();
        return -1;
    }
    return 0;
}

// A shortcut for multiplexed chunks: records of other archive files are skipped while they are
// still in the media object's buffer. Whenever a condition is not met, it returns with that record
// unconsumed, and the normal path in Read handles it and reports any error.
void DataMoverBaseTapeCat::PassOverOtherRecords(int afId) {
    // A replayed header is no longer in the buffer. Only whole records are passed over, so
    // nothing that an auxiliary copy keeps of a record spanning chunks is ever skipped.
    if (m_bSavedSeekTagHeaderPending) return;
    for (;;) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(m_MediaObject->HeldBytes(kTagHeaderSize));
        if (!h || !HasTagHeaderMagic(*h)) return;
        // The header is still in media byte order, so single fields are converted instead of the
        // whole header.
        int const recordAf = static_cast<int>(zqbe::FromBE(h->afile_id));
        // An archive file that is not listed for the chunk is left in place on purpose:
        // CheckReadHeader then reports it as damage.
        if (recordAf == afId || recordAf == 0 || !m_chunkInfo.isArchFileListedForChunk(recordAf)) return;
        int64_t const length = TagDataLengthNBO(h);
        // An impossible length is left for RecordLengthFits to report.
        if (!FitsOneRecord(length)) return;
        unsigned long const whole = static_cast<unsigned long>(kTagHeaderSize + length);
        if (!m_MediaObject->HeldBytes(whole)) return;
        // With CRCs on, the data of an archive file this mover has open is checked as it
        // passes, which only the full path does.
        if (m_bCrcOnMedia) {
            if (m_chunkInfo.getArchFilePtrFromMap(recordAf)) return;
            // The normal path keeps each header it reads here while CRCs are on, so a skipped one
            // is kept as well and the field goes on describing the latest record.
            std::memcpy(&m_LastTagHeaderNBO, h, kTagHeaderSize);
        }
        m_MediaObject->Skip(whole);  // all held: nothing is read, so it cannot fall short
        m_chunkInfo.IncrementChunkReadSize(static_cast<int>(whole), 0);
    }
}

// Returns the size of header and data together, 0 when there is nothing more to read, and -1 on
// failure.
int DataMoverBaseTapeCat::ReadOneTagHeaderAndData(char* buffer) {
    DMReadParams params;
    params.physicalBytesToBeRead = -1;
    params.readTagHeader = true;
    if (Read(buffer, params, true) != 0) return -1;
    return params.physicalBytesRead;
}

// Changes the header in the buffer, which stays in media byte order: the flags are converted,
// edited and converted back. With chunk id 0, neither the id nor its flag is touched. The CRC flag
// goes in either case, so a CRC check needs the copy that was saved before.
void DataMoverBaseTapeCat::MarkHeaderForHandingOut(_PIPE_LINE_TAG_HEADER* h) {
    uint32_t flags = zqbe::FromBE(h->flags);
    if (int64_t const chunkId = m_chunkInfo.getChunkId(); chunkId != 0) {
        h->chunk_id = zqbe::ToBE(static_cast<uint64_t>(chunkId));
        flags |= TAG_FLAG_CHUNKID_VALID;
    }
    flags &= ~TAG_FLAG_CRC_PRESENT;
    h->flags = zqbe::ToBE(flags);
}

// The reader beneath Read. It returns size when everything arrived, 0 at the end of the chunk
// where a header was due, a smaller count when the chunk ended inside an auxiliary copy's record,
// and -1 on failure. The loop repeats only after a failed read for which RetryFailedRead has put
// the media back in place.
int DataMoverBaseTapeCat::ReadData(char* buffer, int size, DMDataType kind, int afId) {
    if (size < 0) {
        ZQlog(m_pLogDef, 1, "ReadData(): INVALID numberOfBytesToRead= %d for Archive File= %d in ChunkId= (%lld)",
              size, afId, static_cast<long long>(m_chunkInfo.getChunkId()));
        return -1;
    }
    // Data checked against its CRC as it is read: not while seeking, and only of archive
    // files this mover has open. An auxiliary copy always checks: the copy's headers no
    // longer carry the CRC, so damage it passes on could never be found again.
    bool const crcChecked = m_bCrcOnMedia || m_userApplicationType == DM_USER_APPLN_AUX_COPY;
    bool const crcOnData = kind == eTagData && !m_bSeeking && crcChecked;
    // Dropped data is passed over in the staging buffer, not copied, unless it is to be
    // checked or an auxiliary copy may keep part of it.
    bool const pass = m_bDroppingData && kind == eTagData && !(crcOnData && LastRecordArchFileOpen()) &&
                      m_userApplicationType != DM_USER_APPLN_AUX_COPY;
    int failures = 0;
    for (;;) {
        long got = -1;
        // The saved header is given out once, without touching the media, which already stands at
        // the record's data.
        if (kind == eTagHdr && m_bSavedSeekTagHeaderPending && size == kTagHeaderSize) {
            std::memcpy(buffer, &m_savedSeekTagHeader, kTagHeaderSize);
            m_bSavedSeekTagHeaderPending = false;
            got = kTagHeaderSize;
        } else if (m_MediaObject) {
            got = pass ? m_MediaObject->Skip(static_cast<unsigned long>(size))
                       : m_MediaObject->Read(buffer, static_cast<unsigned long>(size));
        }
        if (got == size) return CheckWholeRead(buffer, size, kind, crcChecked, crcOnData);
        // A short count means that the chunk ended, so reading again would not help; only a
        // negative result is retried.
        if (got >= 0) return TakeShortRead(buffer, size, kind, got, afId);
        if (RetryFailedRead(size, got, afId, failures) != 0) return -1;
    }
}

// Relies on m_LastTagHeaderNBO, which is kept up to date only while CRCs are checked, so ask only
// in that case.
bool DataMoverBaseTapeCat::LastRecordArchFileOpen() {
    return m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(zqbe::FromBE(m_LastTagHeaderNBO.afile_id))) != nullptr;
}

// Works on pairs: a header is kept when it passes through, and the data read after it is checked
// against that copy. Data has to follow its own header directly.
int DataMoverBaseTapeCat::CheckWholeRead(char* buffer, int size, DMDataType kind, bool crcChecked, bool crcOnData) {
    if (kind == eTagHdr && size == kTagHeaderSize) {
        auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer);
        // Copied before MarkHeaderForHandingOut strips the CRC flag, as the check of the data
        // needs the header as it lies on the media.
        if (crcChecked) std::memcpy(&m_LastTagHeaderNBO, h, kTagHeaderSize);
        // Bytes that are no header (a version-1 chunk trailer) stay as read, and a DR
        // read hands its records out as they lie on media.
        if (HasTagHeaderMagic(*h) && m_userApplicationType != DM_USER_APPLN_DR_READER) MarkHeaderForHandingOut(h);
    } else if (crcOnData) {
        // The CRC covers the data of one whole record, so the data has to be read in a single
        // piece.
        if (size != static_cast<int>(TagDataLengthNBO(&m_LastTagHeaderNBO)))
            zqassert("numberOfBytesToRead == tag data length", __FILE__, "DataMoverBaseTapeCat::ReadData", __LINE__);
        if (LastRecordArchFileOpen() && CalcAndCheckCrc32(&m_LastTagHeaderNBO, buffer, false) != 0) {
            // The restore's own records have their header counted in the archive
            // file's position, an auxiliary copy's not yet; others' positions are
            // not kept, nor a DR read's, so theirs is given in the chunk.
            int const recordAf = static_cast<int>(zqbe::FromBE(m_LastTagHeaderNBO.afile_id));
            bool const aux = m_userApplicationType == DM_USER_APPLN_AUX_COPY;
            bool const dr = m_userApplicationType == DM_USER_APPLN_DR_READER;
            // Not null here, as LastRecordArchFileOpen has just found the same id in the map.
            CDMArchFileInfo const* record = m_chunkInfo.getArchFilePtrFromMap(recordAf);
            // The data is not yet counted in the position, but a restore's own header is. For a
            // record that starts at 1000 the position is 1000 + kTagHeaderSize, and subtracting
            // the header gives 1000 again.
            if (!dr && (aux || recordAf == m_nCurrentAFileId || recordAf == 0))
                FailDataCrc("DataMoverBase::ReadData", recordAf != 0 ? recordAf : m_nCurrentAFileId,
                            record->m_currentPhysicalOffset - (aux ? 0 : kTagHeaderSize), true);
            else
                FailDataCrc("DataMoverBase::ReadData", recordAf,
                            m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk() - kTagHeaderSize, false);
            MarkJobAsVerificationFailed();
            return -1;
        }
    }
    return size;
}

// Handles a chunk that ended before all requested bytes arrived. Nothing at all where a header was
// due is the normal end; anything else means that a record was cut in two.
int DataMoverBaseTapeCat::TakeShortRead(char* buffer, int size, DMDataType kind, long got, int afId) {
    if (kind == eTagHdr && got == 0) {
        ZQlog(m_pLogDef, 1, "ReadData(): CurrentReadSize=0 for ArchFile [%d] in ChunkId= (%lld)", afId,
              static_cast<long long>(m_chunkInfo.getChunkId()));
        return 0;
    }
    if (kind != eTagHdr && kind != eTagData) return static_cast<int>(got);
    int const residual = size - static_cast<int>(got);
    if (m_userApplicationType == DM_USER_APPLN_AUX_COPY) {
        // The piece is kept for the copy to continue with: 300 bytes of 1000 give a partial count
        // of 300 and a residual of 700, and the caller sees the short count 300.
        m_partialBytesRead = static_cast<int32_t>(got);
        m_partialBytesIndex = 0;
        m_residualBytesToRead = residual;
        m_bHeldStartsWithHeader = true;
        SetErrorStringF("Tag header/Data is spanned across chunks. CurrentReadSize = (%lld), ResidualBytes = "
                        "%d, chunk Id= (%lld)  VolId= %d for the Archive File=%d",
                        static_cast<long long>(got), residual, static_cast<long long>(m_chunkInfo.getChunkId()),
                        m_chunkInfo.getVolumeId(), afId);
        return static_cast<int>(got);
    }
    // The rest goes directly behind the bytes already in the buffer, so the caller gets the record
    // as if it had been read in one piece.
    if (int const r = ReadResidualData(buffer + got, residual); r != 0) {
        SetErrorStringF("Failed to read tag header for the %s for the Archive File=%d", ChunkNamed(m_chunkInfo).c_str(),
                        afId);
        return r;
    }
    return size;
}

// Records a failed read and brings the media back to where that read began. Returns 0 when the
// read can be repeated and -1 when it should be given up.
int DataMoverBaseTapeCat::RetryFailedRead(int size, long got, int afId, int& failures) {
    SetErrorStringF("Failed to read the %s for the Archive File=%d. Bytes Expected = %d, Bytes Read = %lld",
                    ChunkNamed(m_chunkInfo).c_str(), afId, size, static_cast<long long>(got));
    // Fetched before the repositioning, whose own media calls can fail with other codes.
    int64_t const code = media_fsTapeCat::MediaFSGetLastError(m_MediaObject);
    FailWith(code, getEvEventErrorCodeID(code));
    // The limit counts failures, not repeats: with a limit of 3, the third failure gives up after
    // two repeats. With 1 or less, the first failure is final.
    if (++failures >= m_iMaxReadRetry) return -1;
    if (CheckQuitFlag()) {
        ZQlog(m_pLogDef, 1, "%s : The current job is either killed or stopped; Ending the Retry on SCSI Failure",
              "DataMoverBase::ReadData");
        return -1;
    }
    ZQlog(m_pLogDef, 1, "IsNasToChMoved [%s]", m_bIsNasToChMoved ? "true" : "false");
    unsigned long moved = 0;
    // Looked up on every retry. If the key is missing, the flag keeps its earlier value.
    if (getNumberFromReg(ZqRegNames::kCargohost, kMarkMediaAsNasToChMoved, moved)) {
        m_bIsNasToChMoved = moved != 0;
        ZQlog(m_pLogDef, 1, "nMarkMediaAsNasToChMoved registry key is set to [%s]",
              m_bIsNasToChMoved ? "true" : "false");
    }
    // Only a tape's blocks are a property of the medium. A disk chunk keeps the block it was
    // written with: at another one it no longer matches its size and would be reported bad.
    if (m_bIsNasToChMoved && (code == kMediaErrorNasBlockA || code == kMediaErrorNasBlockB) && m_MediaObject &&
        m_MediaObject->IsMediaTape() && m_MediaObject->GetVolBlockSize() > kNasFallbackBlockSize)
        m_MediaObject->SetVolBlockSize(kNasFallbackBlockSize);
    // Comes after any change of the block size, because RetrySCSIFailure takes the size of its
    // reads from the media object.
    if (RetrySCSIFailure() != 0) return -1;
    ZQlog(m_pLogDef, 1,
          "%s : Successfully positioned the media to the original position Retrying the read.... Current Retry "
          "Count = %dMax Failure Retry Value = %d ",
          "DataMoverBase::ReadData", failures, m_iMaxReadRetry);
    // The failure has been dealt with; left set, the flag would make the next Read refuse to run.
    m_bErrorOccured = false;
    return 0;
}

// ---- queries hosts call between reads ----

long long DataMoverBaseTapeCat::GetCurrentArchiveFileOffset(bool logical) {
    CDMArchFileInfo const* record = m_chunkInfo.getArchFilePtrFromMap(m_nCurrentAFileId);
    if (!record) return -1;
    // After a jump by media block, the logical offset is not known, and -1 says so instead of
    // giving a stale number.
    if (logical && m_bLogicalOffsetUnknown) return -1;
    return logical ? record->m_currentLogicalOffset : record->m_currentPhysicalOffset;
}

bool DataMoverBaseTapeCat::IsEndOfChunkReached() {
    if (m_chunkInfo.IsEndOfChunkReached()) return true;
    ZQlog(m_pLogDef, 1, "%s: Entire chunk (EOF) is not read yet. Physical Chunk Size: [%lld], Total Read Size: [%lld].",
          "DataMoverBase::IsEndOfChunkReached()", static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()),
          static_cast<long long>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()));
    return false;
}

bool DataMoverBaseTapeCat::isDataBadOnMedia() { return IsErrorBadDataOnMedia(m_iErrorCode, true); }

// ---- repositioning after a failed media read ----

int DataMoverBaseTapeCat::RetrySCSIFailure() {
    // A failed read leaves the position on the media uncertain, so the media is reinitialized, the
    // chunk opened again, and everything read from it so far is read once more and dropped. On
    // return of 0, the next read starts where the failed one did. It works only in mode 2 with
    // retries enabled and not for chunk header version 2.
    char const* const fn = "DataMoverBase::RetrySCSIFailure";
    if (m_iMaxReadRetry < 1) {
        ZQlog(m_pLogDef, 1, "%s : Retry on SCSI failure option is not enabled", fn);
        return -1;
    }
    if (m_iMode != 2) {
        ZQlog(m_pLogDef, 1, "%s : This function is supported only when DataMoverBase is instantiated for read ", fn);
        return -1;
    }
    if (m_chunkInfo.getChunkHeaderVersion() == 2) {
        ZQlog(m_pLogDef, 1, "%s : This function is supported only for regular datamover reads and not for NAS/SDM CH's ",
              fn);
        return -1;
    }
    int const firstAf = m_chunkInfo.getLoneArchiveFileId();
    // A copy of the map entry, used below to identify the archive file when the chunk is opened
    // again.
    CDMArchFileInfo record;
    if (!m_chunkInfo.getArchFileInfoFromMap(firstAf, record)) {
        ZQlog(m_pLogDef, 1, "**ERROR** :%s:Failed to get Archive file info for Id = %d from Chunk Map.", fn, firstAf);
        return -1;
    }
    long long const block = m_MediaObject ? m_MediaObject->GetVolBlockSize() : 0;
    if (block <= 0) {
        ZQlog(m_pLogDef, 1, "%s : Failed to get the read block size for the device", fn);
        return -1;
    }
    // Allocated without exceptions, so a lack of memory ends the retry with -1 like any other
    // failure.
    std::unique_ptr<char[]> scratch(new (std::nothrow) char[static_cast<size_t>(block)]);
    if (!scratch) {
        ZQlog(m_pLogDef, 1, "%s : Failed to allocate the read buffer to skip the already read bytes from the chunk ", fn);
        return -1;
    }
    ZQlog(m_pLogDef, 1, "%s : Going to reinitialize and reposition the media.. just before the point of failure ", fn);

    auto attemptFailed = [&] {
        int64_t const code = media_fsTapeCat::MediaFSGetLastError(m_MediaObject);
        FailWith(code, getEvEventErrorCodeID(code));
    };
    // This count is separate from the one in ReadData. With a limit of 3, one ReadData call can
    // come here twice, with up to three attempts each time.
    for (int attempt = 0; attempt < m_iMaxReadRetry; ++attempt) {
        if (m_MediaObject->ReInitializeMedia() != 0) {
            SetErrorString("Failed to reinitialize the media while retrying the scsi operation on the media ");
            attemptFailed();
            continue;
        }
        ZQlog(m_pLogDef, 1, "Re-Opening the Chunk =%lld, FileMarker=%d,VolId=%d",
              static_cast<long long>(m_chunkInfo.getChunkId()), m_chunkInfo.getFileNumber(), m_chunkInfo.getVolumeId());
        MediaFSArchiveFileId_t id;
        // Cleared first, so that a field FillReadIdentity leaves alone does not hold a random
        // value.
        dmchunkhelper::ClearIdentity(id);
        FillReadIdentity(id, record);
        bool const hwKey = m_chunkInfo.getHardwareEncryptionKeyUsed().getSize() != 0;
        if (m_MediaObject->Open(&id, hwKey) != 0) {
            ZQlog(m_pLogDef, 1,
                  ":Failed to re-open the chunk on media.Chunk =%lld, ArchFileId = %d, FileMarker=%d, "
                  "ArchFilePhysSizeInChunk=%lld VolId=%d",
                  static_cast<long long>(m_chunkInfo.getChunkId()), firstAf, m_chunkInfo.getFileNumber(),
                  static_cast<long long>(record.m_physicalSizeInChunk), m_chunkInfo.getVolumeId());
            attemptFailed();
            continue;
        }
        // With no chunk open for reading there are no bytes to pass over, and the opening itself
        // was enough.
        if (m_chunkInfo.getChunkInfoState() != ChunkInfo::kOpened) return 0;
        long long const readSoFar = m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk();
        // Returns instead of trying again, as another attempt would meet the same version.
        if (m_chunkInfo.getChunkHeaderVersion() > 3) {
            ZQlog(m_pLogDef, 1,
                  readSoFar == 0 ? "%s : The chunk header version is unknown %d to determine the size of the chunk to "
                                   "rety the scsi operation - I "
                                 : "%s : The chunk header version is unknown %d to determine the size of the chunk to "
                                   "rety the scsi operation - II ",
                  fn, m_chunkInfo.getChunkHeaderVersion());
            return -1;
        }
        // The count of bytes read covers the records only, so the chunk header is added. A total
        // of 150000 with blocks of 65536 bytes is passed in pieces of 65536, 65536 and 18928.
        long long remaining = readSoFar + kChunkHeaderBytes;
        ZQlog(m_pLogDef, 1, "%s : Total bytes read from the chunk so far %lld", fn, readSoFar);
        ZQlog(m_pLogDef, 1, "%s : Going to skip %lld bytes within the chunk ", fn, remaining);
        bool skipped = true;
        while (remaining > 0) {
            // Tested before each piece, because passing over a large chunk can take long and a
            // stopped job should not wait for it.
            if (m_bInvalidated) {
                ZQlog(m_pLogDef, 1, "%s : The current job is either killed or stopped. Ending the Retry on SCSI Failure",
                      fn);
                return -1;
            }
            long long const piece = std::min(remaining, block);
            long const got = m_MediaObject->Read(scratch.get(), static_cast<unsigned long>(piece));
            // The position is uncertain again after a short piece, so the next attempt starts over
            // with the reinitialization.
            if (got != piece) {
                SetErrorStringF("%s : Failed to re-read the %s Bytes Expected = %d, Bytes Read = %d", fn,
                                ChunkNamed(m_chunkInfo).c_str(), static_cast<int>(piece), static_cast<int>(got));
                attemptFailed();
                ZQlog(m_pLogDef, 1,
                      "%s : Failed to position on the correct offset on the chunk after skipping the required number "
                      "of bytes..Retrying ",
                      fn);
                skipped = false;
                break;
            }
            remaining -= piece;
        }
        if (skipped) return 0;
    }
    return -1;
}

// ---- chunk response cache ----

GetChunkRetDS_t* DataMoverBaseTapeCat::FindInChunkResponseCache(GetChunkArgsDS_t const* args) {
    // Searches earlier replies for one that covers the wanted offset in the same domain and copy.
    // The reply stays owned by the cache, and a later AddToChunkResponseCache may drop it, so the
    // caller must neither free the pointer nor keep it across such a call.
    if (!m_bChunkResponseCacheOn || m_iChunkResponseCacheSize < 1) return nullptr;
    if (!args || !args->pArchFileIds || args->ullNumArchFileIds < 1) {
        ZQlog(m_pLogDef, 1, "Invalid arguments. args = [NULL]");
        return nullptr;
    }
    // Only the first archive file id of the request is searched for.
    uint64_t const afId = args->pArchFileIds[0];
    bool const logical = args->ullOffsetIsLogical != 0;
    uint64_t const offset = logical ? args->ullLogicalOffset : args->ullPhysOffset;
    for (auto it = m_chunkResponseCache.begin(); it != m_chunkResponseCache.end(); ++it) {
        if (it->ardmeshKey != static_cast<int64_t>(args->ullArdmeshId) ||
            it->copyKey != static_cast<int64_t>(args->ullCopyId))
            continue;
        for (MMChunkArchFileMsg_t const& m : it->reply->vecArchFiles) {
            if (m.ullArchFileId != afId) continue;
            uint64_t const start = logical ? m.ullLogicalStartOffset : m.ullPhysStartOffset;
            uint64_t const size = logical ? m.ullLogicalSize : m.ullPhysSize;
            // The end is exclusive: with start 1000 and size 500, offset 1499 is a hit and 1500 is
            // not. An entry of size 0 never matches.
            if (start <= offset && offset < start + size) {
                // Moves the hit to the back, which holds the most recently used entry. Splicing
                // relinks the node without copying the reply.
                m_chunkResponseCache.splice(m_chunkResponseCache.end(), m_chunkResponseCache, it);
                return m_chunkResponseCache.back().reply.get();
            }
        }
    }
    return nullptr;
}

// On true the cache has taken ownership of reply; on false it still belongs to the caller.
bool DataMoverBaseTapeCat::AddToChunkResponseCache(GetChunkArgsDS_t const* args, GetChunkRetDS_t* reply) {
    // A size below 1 could keep no reply that the caller goes on using: caching is off.
    if (!m_bChunkResponseCacheOn || m_iChunkResponseCacheSize < 1 || !args || !reply) return false;
    GetChunkRetDSWrapper entry;
    entry.reply.reset(reply);
    entry.ardmeshKey = static_cast<int64_t>(args->ullArdmeshId);
    entry.copyKey = static_cast<int64_t>(args->ullCopyId);
    m_chunkResponseCache.push_back(std::move(entry));
    // Each call adds one entry, so dropping one is enough. The front holds the entry that went
    // unused longest: with a size of 2 and entries A and B, a hit on A followed by adding C drops
    // B.
    if (m_chunkResponseCache.size() > static_cast<size_t>(m_iChunkResponseCacheSize))
        m_chunkResponseCache.pop_front();
    return true;
}
