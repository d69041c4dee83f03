// DR reader on dedup chunks: recognising the objects of a volume and reading a chunk back
// without the central databases.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/dmchunkhelper.h"
#include "MediaFileSystem/cargohostFS.h"
#include "common/DmErrorCodes.h"
#include "platform/base/ZqWipe.h"

namespace {

enum DrObjectKind { kDrNone = 0, kDrArchFileHeader = 1, kDrChunkHeader = 2, kDrArchFileTrailer = 3, kDrChunkMapTrailer = 4 };

// Chunk headers below this version carry no deduplicated data.
constexpr int32_t kFirstDedupChunkHeaderVersion = 3;
// An archive file of this application type without a name is a database of that other type.
constexpr int32_t kAppTypeUnnamedDb = 78;
constexpr int32_t kAppTypeSharepointDb = 69;
// Bytes of a record buffer a log line quotes.
constexpr size_t kQuotedRecordBytes = 512;

// Copies a text into a fixed field, cut to leave room for its terminator.
template <size_t N>
void CopyCut(char (&dst)[N], std::string const& src) {
    size_t const n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// A zeroed buffer of size bytes and a terminator behind them; the texts from media carry
// none of their own. Its bytes are wiped when it goes: a trailer holds key texts.
struct DrTextBuffer {
    explicit DrTextBuffer(size_t n) : size(n), bytes(new (std::nothrow) char[n + 1]()) {}
    ~DrTextBuffer() {
        if (bytes) ZqWipe(bytes.get(), size + 1);
    }
    DrTextBuffer(DrTextBuffer const&) = delete;
    DrTextBuffer& operator=(DrTextBuffer const&) = delete;
    size_t size;
    std::unique_ptr<char[]> bytes;
};

}  // namespace

int DataMoverSingleInstancer::DrReaderGetChunkInformation(DrReaderMetaData& md, bool& endOfMedia, bool) {
    static char const fn[] = "DrReaderGetChunkInformation";
    endOfMedia = false;
    md.metaDataType = 0;
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, "Failed to initialize the MediaFileSystem Object. Failing to get the chunk info from media\n");
        return -1;
    }
    int result = DrReadObjectAtFileNumber(md);
    if (result == -1 && DrReaderIgnoreError(endOfMedia)) {
        ZQlog(m_pLogDef, 1, "%s : Ignoring the error [%d] encountered during Dr Operation \n", fn, getErrorCode());
        result = 0;
    }
    m_MediaObject->Close();
    m_chunkInfo.setFileNumber(m_chunkInfo.getFileNumber() + 1);
    return result;
}

void DataMoverSingleInstancer::DrTakeMediaError() {
    setErrorCode(static_cast<int>(m_MediaObject->MediaFSGetLastError()));
    m_MediaObject->GetDataBaseErrorString(m_szErrorString, kErrorStringSize);
    m_szErrorString[kErrorStringSize - 1] = '\0';
}

int DataMoverSingleInstancer::DrReadObjectAtFileNumber(DrReaderMetaData& md) {
    MediaFSArchiveFileId_t id;
    dmchunkhelper::ClearIdentity(id);
    id.m_nFileNumber = m_chunkInfo.getFileNumber();
    id.m_nChunkHeaderVersion = 2;
    id.m_nPhysicalSize = kDrReaderUnknownObjectSize;
    bool const hwKey = m_chunkInfo.getHardwareEncryptionKeyUsed().getSize() != 0;
    if (m_MediaObject->Open(&id, hwKey) != 0) {
        DrTakeMediaError();
        ZQlog(m_pLogDef, 1, "Failed to open the chunks on the media. Error [%d], Error String [%s] \n", getErrorCode(),
              m_szErrorString);
        return -1;
    }

    auto buffer = std::make_unique<DrTextBuffer>(kDrReaderPeekSize);
    if (!buffer->bytes) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        ZQlog(m_pLogDef, 1, "Failed to allocate chunk header buffer to read data header from Media.");
        return -1;
    }
    long const peeked = m_MediaObject->Peek(buffer->bytes.get(), kDrReaderPeekSize);
    if (peeked != kDrReaderPeekSize) {
        DrTakeMediaError();
        ZQlog(m_pLogDef, 1, "Failed to peek into data if size [%d] instead just read = %d.. error [%d] [%s] ",
              kDrReaderPeekSize, static_cast<int>(peeked), getErrorCode(), m_szErrorString);
        return -1;
    }

    char* const peek = buffer->bytes.get();
    DrObjectKind kind = kDrNone;
    if (ChunkInfo::IsArchiveHeader(peek, kDrReaderPeekSize))
        kind = kDrArchFileHeader;
    else if (ChunkInfo::IsChunkHeader(peek, kDrReaderPeekSize))
        kind = kDrChunkHeader;
    else if (ChunkInfo::IsArchiveTrailer(peek, kDrReaderPeekSize))
        kind = kDrArchFileTrailer;
    else if (ChunkInfo::IsChunkMapTrailer(peek, kDrReaderPeekSize))
        kind = kDrChunkMapTrailer;
    if (kind == kDrNone) {
        ZQlog(m_pLogDef, 1, "Failed to peek into the data to determine the meta data type [%s] \n",
              ChunkInfo::LoggableText(peek, kDrReaderPeekSize).c_str());
        setErrorCode(static_cast<int>(DmErr::kDrUnknownObject));
        return -1;
    }

    if (kind == kDrChunkMapTrailer) {
        int size = 0;
        if (!m_chunkInfo.GetChunkMapTrailerSize(peek, kDrReaderPeekSize, size)) {
            setErrorCode(static_cast<int>(DmErr::kDrTrailerSize));
            ZQlog(m_pLogDef, 1, "Failed to determine the approximate size of the chunk map trailer \n");
            return -1;
        }
        // The size comes from media: a damaged one must not decide what is allocated.
        if (size < 1 || size > kDrReaderMaxTrailerSize) {
            setErrorCode(static_cast<int>(DmErr::kDrTrailerSize));
            ZQlog(m_pLogDef, 1, "Chunk map trailer size [%d] is outside 1 to [%d] bytes \n", size,
                  kDrReaderMaxTrailerSize);
            return -1;
        }
        buffer = std::make_unique<DrTextBuffer>(static_cast<size_t>(size));
        if (!buffer->bytes) {
            setErrorCode(static_cast<int>(MMErr::kNoMemory));
            ZQlog(m_pLogDef, 1, "Failed to allocate chunk map trailer to read data header from Media.");
            return -1;
        }
    }

    char* const text = buffer->bytes.get();
    int const want = static_cast<int>(buffer->size);
    long const got = m_MediaObject->Read(text, static_cast<unsigned long>(want));
    if (got != want) {
        DrTakeMediaError();
        ZQlog(m_pLogDef, 1, "Failed to read data of size [%d] instead Read = %d.. error [%d] [%s] ", want,
              static_cast<int>(got), getErrorCode(), m_szErrorString);
        return -1;
    }

    ChunkMapTrailerInfo trailer;
    ChunkHeaderOnMedia header;
    int parsed = -1;
    switch (kind) {
    case kDrChunkMapTrailer:
        ZQlog(m_pLogDef, 1, "Found the chunk map trailer \n [%s] \n", ChunkInfo::LoggableText(text, buffer->size).c_str());
        parsed = m_chunkInfo.parseChunkMapTrailer(text, want, trailer);
        break;
    case kDrArchFileTrailer:
        ZQlog(m_pLogDef, 1, "Found the archive file trailer header \n [%s] \n",
              ChunkInfo::LoggableText(text, buffer->size).c_str());
        parsed = m_chunkInfo.ParseArchiveFileTrailer(text, md);
        break;
    case kDrArchFileHeader:
        ZQlog(m_pLogDef, 1, "Found the archive file header \n [%s] \n", ChunkInfo::LoggableText(text, buffer->size).c_str());
        parsed = m_chunkInfo.ParseArchiveFileHeader(text, md);
        break;
    case kDrChunkHeader:
        ZQlog(m_pLogDef, 1, "Found the archive file Chunk header \n [%s] \n",
              ChunkInfo::LoggableText(text, buffer->size).c_str());
        parsed = m_chunkInfo.ParseHeader(text, buffer->size, header);
        break;
    case kDrNone:
        break;
    }
    if (parsed != 0) {
        // The parse may have cut the text into pieces: it is quoted as far as it still runs.
        ZQlog(m_pLogDef, 1, "Failed to parse the header for header data type [%d].. data [%s] \n", static_cast<int>(kind),
              ChunkInfo::LoggableText(text, buffer->size).c_str());
        setErrorCode(static_cast<int>(DmErr::kDrParse));
        return -1;
    }

    switch (kind) {
    case kDrArchFileHeader:
    case kDrArchFileTrailer:
        md.metaDataType = kind;
        return 0;
    case kDrChunkHeader:
        if (header.version < kFirstDedupChunkHeaderVersion) {
            setErrorCode(static_cast<int>(DmErr::kDrUnknownObject));
            ZQlog(m_pLogDef, 1,
                  "Single instance drReader read a chunk which was created before 5.9Single instanced data feature was "
                  "introduces only in 5.9 and hence this chunk is invalid");
            return -1;
        }
        md.metaDataType = DR_READER_CHUNK_HEADER_INFO;
        return 0;
    case kDrChunkMapTrailer:
        DrFillFromChunkMapTrailer(trailer, md);
        return 0;
    case kDrNone:
        break;
    }
    return -1;
}

void DataMoverSingleInstancer::DrFillFromChunkMapTrailer(ChunkMapTrailerInfo const& trailer, DrReaderMetaData& md) {
    md.metaDataType = DR_READER_ARCHFILE_CHUNK_INFO;
    _DrReaderChunkInfo& c = md.chunkInfo;
    c = _DrReaderChunkInfo{};
    c.chunkId = trailer.m_chunkId;
    c.fileMarker = trailer.m_fileMarkNumber;
    c.volumeId = trailer.m_volumeId;
    c.physicalChunkSize = trailer.m_totalPhysicalSize;
    c.logicalChunkSize = trailer.m_totalLogicalSize;
    c.trailerVersion = trailer.m_version;
    c.ardmeshId = static_cast<int32_t>(static_cast<uint32_t>(trailer.m_ardmeshId));
    c.trailerSize = trailer.m_trailerSize;
    for (CDMArchFileInfo const& a : trailer.m_archFiles) {
        // Filled where it stays: the entry holds key texts, which no copy may leave behind.
        DrReaderArchiveInfo& e = md.aFileList.emplace_back();
        std::memset(&e, 0, sizeof e);
        e.aFileId = a.m_archFileId;
        e.seqNo = static_cast<int32_t>(static_cast<uint32_t>(a.m_chunkSeqNumber));
        e.appId = a.m_appId;
        if (a.m_appType == kAppTypeUnnamedDb && a.m_archiveFileName.empty()) {
            e.appType = kAppTypeSharepointDb;
            ZQlog(m_pLogDef, 1, "In DataMover reading the chunck setting the app type to Sharepoint DB\n");
        } else {
            e.appType = a.m_appType;
            ZQlog(m_pLogDef, 1, "In DataMover reading the chunck setting the app type to [%d]\n", e.appType);
        }
        e.backupLevel = a.m_backupLevel;
        e.backupTime = a.m_backupTime;
        e.fileType = a.m_fileType;
        CopyCut(e.clientName, a.m_clientName);
        CopyCut(e.aFileName, a.m_archiveFileName);
        CopyCut(e.tesmarVersion, std::string(trailer.m_tesmarVersion, strnlen(trailer.m_tesmarVersion,
                                                                              sizeof trailer.m_tesmarVersion)));
        e.jobId = a.m_jobId;
        e.createJobId = a.m_createJobId;
        e.copyId = trailer.m_copyId;
        e.aGroupId = trailer.m_archGroupId;
        e.streamId = trailer.m_streamId;
        e.physicalSizeInChunk = a.m_physicalSizeInChunk;
        e.logicalSizeInChunk = a.m_logicalSizeInChunk;
        e.physicalOffsetForChunk = a.m_physicalStartOffset;
        e.logicalOffsetForChunk = a.m_logicalStartOffset;
        e.isAFileClosed = a.m_closeState > 0;
        e.encryptionType = a.m_encryptionType;
        e.needPassPhrase = a.m_needPassPhrase;
        CopyCut(e.dataEncKey, a.m_dataEncKey);
        CopyCut(e.rsaPriKey, a.m_rsaPriKey);
        if (!a.m_nasObjName.empty()) CopyCut(e.objNameForNAS, a.m_nasObjName);
        e.objNameVersionForNAS = static_cast<int32_t>(static_cast<uint32_t>(a.m_nasObjVersion));
        c.chunkSeqNo = a.m_chunkSeqNumber;
    }
}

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
        uint32_t const payload = h.stored_size ? h.stored_size : h.data_size;
        if (!DrReaderRecordFits(payload, fn)) return -1;
        int const size = static_cast<int>(payload);
        int const got =
            ReadDataSpecific(buffer + kTagHeaderSize, size, eTagData, eReadFromData, static_cast<int>(h.afile_id));
        if (got != size) {
            ZQlog(m_pLogDef, 1, "%s : Failed to read [%d] bytes from the media \n", fn, got);
            return -1;
        }
        DrReaderHandOut(params, hdr, h, size);
        return 0;
    }

    ZQlog(m_pLogDef, 1, "%s : Failed to read tag header from the media\n", fn);
    int64_t physical = 0;
    int64_t logical = 0;
    if (m_chunkInfo.ParseChunkTrailer(buffer, physical, logical) == 0) {
        ZQlog(m_pLogDef, 1, "%s: Found chunk map trailer", fn);
        params.physicalBytesRead = params.logicalBytesRead = 0;
        endOfChunk = true;
        return 0;
    }
    buffer[kQuotedRecordBytes] = '\0';
    ZQlog(m_pLogDef, 1, "Data read from the tape is not a chunk map trailer. data read [%s] \n", buffer);
    return -1;
}
