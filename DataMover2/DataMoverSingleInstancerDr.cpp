// DR reader on dedup chunks: recognising the objects of a volume and reading a chunk back
// without the central databases.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DrReaderScan.h"
#include "DataMover2/dmchunkhelper.h"
#include "MediaFileSystem/cargohostFS.h"
#include "common/DmErrorCodes.h"
#include "platform/base/ZqWipe.h"

namespace {

// Chunk headers below this version carry no deduplicated data.
constexpr int32_t kFirstDedupChunkHeaderVersion = 3;
// Bytes of a record buffer a log line quotes.
constexpr size_t kQuotedRecordBytes = 512;

}  // namespace

// Examines the object at the current file number and then steps to the next, so repeated calls
// walk the volume. Without a media object it returns -1 and the file number stays where it is.
int DataMoverSingleInstancer::DrReaderGetChunkInformation(DrReaderMetaData& md, bool& endOfMedia, bool) {
    static char const fn[] = "DrReaderGetChunkInformation";
    endOfMedia = false;
    md.metaDataType = 0;
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, "Failed to initialize the MediaFileSystem Object. Failing to get the chunk info from media\n");
        return -1;
    }
    int result = DrScanObjectAtFileNumber(md);
    // An error that DrReaderIgnoreError accepts becomes a success, so a result of 0 does not prove
    // that an object was recognised; metaDataType was zeroed beforehand for that case.
    if (result == -1 && DrReaderIgnoreError(endOfMedia)) {
        ZQlog(m_pLogDef, 1, "%s : Ignoring the error [%d] encountered during Dr Operation \n", fn, getErrorCode());
        result = 0;
    }
    // Closing and stepping on happen after failures too: file number 7 becomes 8 either way, and a
    // bad object is not read again by the next call.
    m_MediaObject->Close();
    m_chunkInfo.setFileNumber(m_chunkInfo.getFileNumber() + 1);
    return result;
}

// Translates the kind of object found into md. An unrecognised object leaves the switch and
// returns -1.
int DataMoverSingleInstancer::DrScanObjectAtFileNumber(DrReaderMetaData& md) {
    drscan::DrScanObject object;
    if (DrReadObjectAtFileNumber(object, md, false) != 0) return -1;
    switch (object.kind) {
    case drscan::kDrArchFileHeader:
    case drscan::kDrArchFileTrailer:
        md.metaDataType = object.kind;
        return 0;
    case drscan::kDrChunkHeader:
        // Versions 0 to 2 are refused with an error code, and version 3 is the first accepted.
        if (object.header.version < kFirstDedupChunkHeaderVersion) {
            setErrorCode(static_cast<int>(DmErr::kDrUnknownObject));
            ZQlog(m_pLogDef, 1,
                  "Single instance drReader read a chunk which was created before 5.9Single instanced data feature was "
                  "introduces only in 5.9 and hence this chunk is invalid");
            return -1;
        }
        md.metaDataType = DR_READER_CHUNK_HEADER_INFO;
        return 0;
    case drscan::kDrChunkMapTrailer:
        DrFillFromChunkMapTrailer(object.trailer, object.trailer.m_fileMarkNumber, false, md);
        return 0;
    case drscan::kDrNone:
        break;
    }
    return -1;
}

// Delivers a whole record per call, the header at the start of buffer and its payload right
// behind, unlike the index-free path with its separate calls.
int DataMoverSingleInstancer::DrReaderReadChunk(char* buffer, DMReadParams& params, bool& endOfChunk,
                                                _PIPE_LINE_TAG_HEADER& hdr) {
    static char const fn[] = "DrReaderReadChunk";
    endOfChunk = false;
    params.archFileId = -1;
    if (m_chunkInfo.IsEndOfChunkReached()) return DrReaderChunkEnd(params, endOfChunk);

    tag_header_t h{};
    int const r = ReadTagHeader(buffer, h, true, nullptr, nullptr);
    if (r == 0) return DrReaderChunkEnd(params, endOfChunk);
    if (r == kTagHeaderSize) {
        m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
        // A stored size of 0 means falling back on the data size: 0 and 4096 give 4096, while 1500
        // and 4096 give 1500.
        uint32_t const payload = h.stored_size ? h.stored_size : h.data_size;
        // Has to come before the cast to int and the read, because the size comes from the media
        // and decides how much is written behind the header.
        if (!DrReaderRecordFits(payload, fn)) return -1;
        int const size = static_cast<int>(payload);
        int const got =
            ReadDataSpecific(buffer + kTagHeaderSize, size, eTagData, eReadFromData, static_cast<int>(h.afile_id));
        if (got != size) {
            ZQlog(m_pLogDef, 1, "%s : Failed to read [%d] bytes from the media \n", fn, got);
            return -1;
        }
        DrReaderHandOut(params, hdr, h, size);
        // Its block's records carry the numbers of the stream that stored the block, not the
        // archive file's: the caller checks each run apart.
        m_ullDrRecordBlock = m_bProcessingLink ? m_ullLinksOpened : 0;
        return 0;
    }

    ZQlog(m_pLogDef, 1, "%s : Failed to read tag header from the media\n", fn);
    int64_t physical = 0;
    int64_t logical = 0;
    // What is not a tag header may be the chunk map trailer, which ends the chunk normally. The
    // two parsed sizes are not used.
    if (m_chunkInfo.ParseChunkTrailer(buffer, physical, logical) == 0) {
        ZQlog(m_pLogDef, 1, "%s: Found chunk map trailer", fn);
        params.physicalBytesRead = params.logicalBytesRead = 0;
        endOfChunk = true;
        return 0;
    }
    // Ends the text for the log after at most 512 bytes. This overwrites the byte at index 512, so
    // buffer must hold at least 513 bytes.
    buffer[kQuotedRecordBytes] = '\0';
    ZQlog(m_pLogDef, 1, "Data read from the tape is not a chunk map trailer. data read [%s] \n", buffer);
    return -1;
}
