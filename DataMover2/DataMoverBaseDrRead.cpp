// DR reader: reading one chunk back, one record at a time.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DrReaderMetaData.h"
#include "MediaFileSystem/cargohostFS.h"
#include "platform/server/MMErrorCodes.h"

namespace {
// A version-1 chunk ends in a trailer of this many bytes, marked by the key below; its
// first bytes stand where the next tag header would.
constexpr int kChunkTrailerBytes = 1024;
constexpr std::string_view kChunkTrailerKey = "CHUNK_TRAILER";

bool AllFiller(char const* bytes, size_t n) {
    return std::all_of(bytes, bytes + n, [](char c) { return c == kMediaBlockFiller; });
}

// A chunk read without knowing its size ends where its data tape file does: behind the last
// record only filler may follow, up to the file mark. Anything else there, or a failed read,
// is damage. The filler never holds a NUL, so a tag-header buffer cleared to NULs before a
// short read shows how much of it the media filled. The media's code where clean filler
// ends: the file mark, or the end of data of a tape cut there; 0 for damage.
int64_t FillerEnd(media_fsTapeCat* media, char const* header, bool shortRead) {
    if (!media) return 0;
    size_t filled = 0;
    while (filled < static_cast<size_t>(kTagHeaderSize) && header[filled] == kMediaBlockFiller) ++filled;
    if (shortRead) {
        if (filled == 0 || std::any_of(header + filled, header + kTagHeaderSize, [](char c) { return c != '\0'; }))
            return 0;
    } else {
        if (filled != static_cast<size_t>(kTagHeaderSize)) return 0;
        long long const block = media->GetVolBlockSize();
        if (block < 1) return 0;
        std::vector<char> rest(static_cast<size_t>(block));
        // The rest of one block, then the file mark.
        for (;;) {
            long const got = media->Read(rest.data(), static_cast<unsigned long>(block));
            // A failed read leaves its code, the file mark or the end of data among them.
            if (got < 0) break;
            if (!AllFiller(rest.data(), static_cast<size_t>(got))) return 0;
            if (got < block) break;
        }
    }
    int64_t const code = media->MediaFSGetLastError();
    return code == MMErr::kFileMark || code == MMErr::kEndOfData ? code : 0;
}
}  // namespace

int DataMoverBaseTapeCat::DrReaderChunkEnd(DMReadParams& params, bool& endOfChunk) {
    ZQlog(m_pLogDef, 1, "The end of the chunk is reached.. while reading for drReader \n");
    params.physicalBytesRead = params.logicalBytesRead = 0;
    endOfChunk = true;
    return 0;
}

bool DataMoverBaseTapeCat::DrReaderRecordFits(uint32_t payload, char const* fn) {
    // The caller's buffer holds one whole record; a header announcing more is damage, and
    // reading behind it would run past the buffer.
    if (payload <= kMaxTagRecordBytes - kTagHeaderSize) return true;
    setErrorCode(static_cast<int>(MMErr::kCorruptData));
    ZQlog(m_pLogDef, 1, "%s : Tag header announces [%u] bytes of data, more than the [%d] bytes a record may hold \n",
          fn, payload, static_cast<int>(kMaxTagRecordBytes) - kTagHeaderSize);
    return false;
}

void DataMoverBaseTapeCat::DrReaderHandOut(DMReadParams& params, _PIPE_LINE_TAG_HEADER& hdr,
                                           _PIPE_LINE_TAG_HEADER const& converted, int payload) {
    m_chunkInfo.IncrementChunkReadSize(payload, 0);
    params.archFileId = static_cast<int32_t>(converted.afile_id);
    hdr = converted;
    params.physicalBytesRead = params.logicalBytesRead = kTagHeaderSize + payload;
}

int DataMoverBaseTapeCat::DrReaderSetRestoreChunkInformation(DrReaderMetaData& md) {
    if (!m_chunkInfo.UpdateDrRestoreChunkInfo(md)) {
        ZQlog(m_pLogDef, 1, "Failed to update the Dr Restore Chunk Information \n");
        return -1;
    }
    return 0;
}

int DataMoverBaseTapeCat::DrReaderOpen() {
    m_nCurrentAFileId = m_chunkInfo.getLoneArchiveFileId();
    if (m_nCurrentAFileId == -1) {
        // A chunk described without its archive files is opened under an entry of its own:
        // the open finds what it reads for in the chunk model.
        CDMArchFileInfo none;
        none.m_archFileId = -1;
        m_chunkInfo.addArchFileInfoToMap(none);
    }
    if (OpenChunk(m_nCurrentAFileId, 0, nullptr) != 0) {
        ZQlog(m_pLogDef, 1, "%s : Failed to open the the chunk for archivefile id [%d] \n", "DataMoverBase::DrReaderOpen",
              m_nCurrentAFileId);
        return -1;
    }
    return 0;
}

int DataMoverBaseTapeCat::DrReaderClose() {
    if (CloseChunk(m_nCurrentAFileId, false, false) != 0) {
        ZQlog(m_pLogDef, 1, "%s : Failed to close the the chunk for archivefile id [%d] \n",
              "DataMoverBase::DrReaderClose", m_nCurrentAFileId);
        return -1;
    }
    return 0;
}

int DataMoverBaseTapeCat::DrReaderReadChunk(char* buffer, DMReadParams& params, bool& endOfChunk,
                                            _PIPE_LINE_TAG_HEADER& hdr) {
    static char const fn[] = "DataMoverBase::DrReaderReadChunk";
    endOfChunk = false;
    params.archFileId = -1;
    if (m_chunkInfo.IsEndOfChunkReached()) return DrReaderChunkEnd(params, endOfChunk);

    bool const sizeUnknown = m_chunkInfo.getTotalPhysicalSize() == kDrReaderUnknownObjectSize;
    auto cutHere = [&] {
        // The tape was cut where the chunk's file mark belongs, or inside the chunk: its end is
        // not shown, and the caller is told by the media's code.
        setErrorCode(static_cast<int>(MMErr::kEndOfData));
        ZQlog(m_pLogDef, 1, "%s : The tape ends inside the chunk \n", fn);
        return -1;
    };
    auto fillerEnds = [&](bool shortRead) {
        int64_t const end = FillerEnd(m_MediaObject, buffer, shortRead);
        if (end == MMErr::kEndOfData) cutHere();
        return end == MMErr::kFileMark;
    };
    if (sizeUnknown) std::memset(buffer, 0, kTagHeaderSize);
    // A header that cannot be read is told against the archive file the chunk was opened for,
    // as a restore's own read tells it; a chunk opened for none (by file marks) names none.
    int const got = ReadData(buffer, kTagHeaderSize, eTagHdr, std::max(m_nCurrentAFileId, 0));
    if (got == 0) {
        if (sizeUnknown && m_MediaObject && m_MediaObject->MediaFSGetLastError() == MMErr::kEndOfData) return cutHere();
        return DrReaderChunkEnd(params, endOfChunk);
    }
    if (got != kTagHeaderSize) {
        if (sizeUnknown && fillerEnds(true)) return DrReaderChunkEnd(params, endOfChunk);
        ZQlog(m_pLogDef, 1, "%s : Failed to read tag header from the tape\n", fn);
        return -1;
    }
    m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);

    _PIPE_LINE_TAG_HEADER h{};
    if (convertFromntohTagHeader(&h, reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer)) == 0) {
        uint32_t const payload = h.stored_size ? h.stored_size : h.data_size;
        if (!DrReaderRecordFits(payload, fn)) return -1;
        int const size = static_cast<int>(payload);
        int const read = ReadData(buffer + kTagHeaderSize, size, eTagData, static_cast<int>(h.afile_id));
        if (read != size) {
            ZQlog(m_pLogDef, 1, "%s : Failed to read [%d] bytes from the media \n", fn, read);
            return -1;
        }
        DrReaderHandOut(params, hdr, h, size);
        return 0;
    }

    if (sizeUnknown && AllFiller(buffer, kTagHeaderSize)) {
        if (fillerEnds(false)) return DrReaderChunkEnd(params, endOfChunk);
        ZQlog(m_pLogDef, 1, "%s : Filler behind the last record does not run to the file mark \n", fn);
        return -1;
    }
    ZQlog(m_pLogDef, 1, "**ERROR** DrReaderReadChunk(): Failed to convert the tag header to Host byte order. Tag header got = %s",
          ChunkInfo::LoggableText(buffer, kTagHeaderSize).c_str());
    // A version-1 chunk trailer is longer than a tag header: its rest is read before it is
    // parsed, else the parse would see whatever the buffer held before.
    int have = kTagHeaderSize;
    if (std::string_view(buffer, kTagHeaderSize).find(kChunkTrailerKey) != std::string_view::npos && m_MediaObject) {
        long const rest = m_MediaObject->Read(buffer + kTagHeaderSize, kChunkTrailerBytes - kTagHeaderSize);
        if (rest > 0) have += static_cast<int>(rest);
    }
    buffer[have] = '\0';
    int64_t physical = 0;
    int64_t logical = 0;
    if (m_chunkInfo.ParseChunkTrailer(buffer, physical, logical) == 0) {
        ZQlog(m_pLogDef, 1, "Found chunk map trailer");
        params.physicalBytesRead = params.logicalBytesRead = 0;
        endOfChunk = true;
        return 0;
    }
    ZQlog(m_pLogDef, 1, "Data read from the tape is not a chunk map trailer. data read [%s] \n",
          ChunkInfo::LoggableText(buffer, static_cast<size_t>(have)).c_str());
    return -1;
}
