// DR reader: preparing a data mover for a volume and walking it object by object.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DrReaderMetaData.h"
#include "DataMover2/DrReaderScan.h"
#include "DataMover2/dmchunkhelper.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/DmErrorCodes.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqWipe.h"
#include "platform/fs/FileInterface.h"

namespace {

using drscan::DrObjectKind;
using drscan::DrTextBuffer;

// Takes the name of the refused function as its one argument.
constexpr char kRefusal[] =
    "%s function has been called by an application other than Mendkit.. This function is not currently supported "
    "for other applications \n";
constexpr char kNoMediaObject[] = "Failed to initialize the MediaFileSystem Object\n";
// Also heads the log lines of DrCheckForNasData, which runs as a step of this scan.
constexpr char kScanStep[] = "DataMoverBase::DrReaderGetChunkInformation";
constexpr char kTypeProbe[] = "DataMoverBase::GetMetaDataTypeAtFileMarker";

// Chunk headers below this version are those of a version-1 chunk, which a scan sums.
constexpr int32_t kFirstTrailerlessChunkVersion = 2;
// Chunk headers of this version are written on every medium but NAS media.
constexpr int32_t kNonNasChunkVersion = 3;
// Chunk trailer of a version-1 chunk, and the scan buffer its records are read into.
constexpr int kChunkTrailerSize = 1024;
// Limits a whole record, tag header included, so its data may take at most kChunkScanBuffer -
// kTagHeaderSize bytes.
constexpr int kChunkScanBuffer = 65536;
constexpr char kChunkTrailerTag[] = "CHUNK_TRAILER";
// Bytes of a record that does not convert that the error text quotes.
constexpr size_t kQuotedTagBytes = 50;
// An archive file of this application type without a name is a database of that other type.
constexpr int32_t kAppTypeUnnamedDb = 78;
constexpr int32_t kAppTypeSharepointDb = 69;

// Trailer copies hold key texts: only their owner reads them.
constexpr uint32_t kTrailerCopyMode = 0600;
// Bound to the shared constant because it is used in both directions: GenerateMetadata names its
// copies with it, and DrPassOverDamagedMap recognises a chunk map by it.
constexpr auto& kTrailerCopyPrefix = sifs::kChunkMapTrailerPrefix;
constexpr char kChunkIdKey[] = "ChunkId";
// The writer pads a trailer's sections with '0': a run this long at a line start, or
// running to the end of the text, is padding.
constexpr long kPaddingRun = 10;

// Searches a counted range and not a C string, since bytes from media may contain zeros or lack a
// terminator. A text longer than the range is never found.
bool Contains(char const* bytes, size_t n, char const* text) {
    size_t const t = std::strlen(text);
    for (size_t i = 0; i + t <= n; ++i)
        if (std::memcmp(bytes + i, text, t) == 0) return true;
    return false;
}

// The length of the run of '0' characters at position i.
long ZeroRun(char const* text, long length, long i) {
    // In "a000b", position 1 gives 3; a position holding another character gives 0.
    long e = i;
    while (e < length && text[e] == '0') ++e;
    return e - i;
}

}  // namespace

// A null path is stored as an empty one. The conversion works in the string's own buffer, so it
// cannot change the length the string has recorded.
void DataMoverBaseTapeCat::DrReaderSetAccessPath(char* path) {
    m_mountPath = path ? path : "";
    pathconvert(m_mountPath.data());
    m_bStartMonitor = false;
    ZQlog(m_pLogDef, 1, "Access Path [%s]", m_mountPath.c_str());
}

// The type matters beyond opening the media: DrPeekObject uses it to decide whether a short peek
// means the end of a virtual tape or an error.
void DataMoverBaseTapeCat::DrReaderSetMediaType(int mediaType) {
    m_iMediaType = mediaType;
    m_bStartMonitor = false;
    ZQlog(m_pLogDef, 1, "Media Type is [%d]", mediaType);
}

// Creates the media object that the block size, catalog and scan calls below check for, so it
// comes before them. The access path and media type are set ahead of it, and the monitor is
// switched off before the object is made.
int DataMoverBaseTapeCat::DrReaderInitRestoreMedia() {
    if (m_userApplicationType != DM_USER_APPLN_DR_READER) {
        ZQlog(m_pLogDef, 1, kRefusal, "DataMoverBase::InitRestoreMedia");
        return -1;
    }
    m_bStartMonitor = false;
    if (CreateMediaObject() != 0) {
        ZQlog(m_pLogDef, 1, "Failed to Init restore Media \n");
        return -1;
    }
    return 0;
}

// Accepts a size in KB and keeps it in bytes. DrCheckForNasData later uses it to work out how much
// of a chunk header's block lies behind the bytes already read.
int DataMoverBaseTapeCat::DrReaderSetVolumeBlockSize(int blockSizeKB) {
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, kNoMediaObject);
        return -1;
    }
    if (m_userApplicationType != DM_USER_APPLN_DR_READER) {
        ZQlog(m_pLogDef, 1, kRefusal, "DataMoverBase::SetDrReaderVolumeBlockSize");
        return -1;
    }
    if (m_MediaObject->SetDrReaderVolumeBlockSize(blockSizeKB) != 0) {
        ZQlog(m_pLogDef, 1, "Failed to set the volume block size to [%d] \n", blockSizeKB);
        return -1;
    }
    // Changed only after the media object has accepted the size, so both agree: 64 KB becomes
    // 65536 here.
    m_blockSize = blockSizeKB * 1024;
    ZQlog(m_pLogDef, 1, "Dr Volume Block Size in KB [%d] \n", blockSizeKB);
    return 0;
}

// Takes effect only when DrReaderInitCatalogOperation copies it into m_chunkInfo; calling this
// afterwards does not move a scan that is under way.
void DataMoverBaseTapeCat::DrReaderSetStartingFileMarkerNumber(int fileMarker) { m_nDrStartFileMarker = fileMarker; }

int DataMoverBaseTapeCat::DrReaderInitCatalogOperation(int index) {
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, kNoMediaObject);
        return -1;
    }
    if (m_MediaObject->InitCatalogOperation(index) != 0) {
        ZQlog(m_pLogDef, 1, "Failed to start the catalog operation on the media \n");
        return -1;
    }
    // From here on DrReaderGetChunkInformation reads at this number and advances it.
    m_chunkInfo.setFileNumber(m_nDrStartFileMarker);
    ZQlog(m_pLogDef, 1, "Successfully started the catalog operation on media \n");
    return 0;
}

void DataMoverBaseTapeCat::DrReaderSetNDMPInformation(std::string const& host, std::string const& user,
                                                      std::string const& password) {
    m_sNDMPHost = host;
    m_sNDMPUser = user;
    m_sNDMPPassword = password;
    // Only the host goes to the log; user and password are kept out of it.
    ZQlog(m_pLogDef, 1, "The NDMP host name is %s", host.c_str());
    // With this flag set, DrFillFromChunkHeader gives a chunk header of whatever version the short
    // treatment and does not scan for a trailer.
    m_bNDMP = !host.empty();
}

// Sorts the last error into three cases: one object to pass over (true, endOfMedia false), the end
// of the walk (true, endOfMedia true), or a real failure (false). The callers turn both true cases
// into a result of 0.
bool DataMoverBaseTapeCat::DrReaderIgnoreError(bool& endOfMedia) {
    endOfMedia = false;
    int64_t const code = getErrorCode();
    // These concern a single object, and the next file number may still hold a good one.
    for (int64_t skip : {MMErr::kFileMark, DmErr::kDrTrailerSize, DmErr::kDrUnknownObject, DmErr::kDrParse})
        if (code == skip) return true;
    // After one of these there is nothing more to read on this media, so kEndOfData, for example,
    // ends the walk without being a failure.
    for (int64_t end : {MMErr::kEndOfData, MMErr::kLogicalEndOfTape, MMErr::kDriveNeedsCleaning,
                        DmErr::kDrVirtualTapeEnd, DmErr::kCollectFileRead, DmErr::kEndOfMountPath}) {
        if (code == end) {
            endOfMedia = true;
            return true;
        }
    }
    return false;
}

// Copies the media object's code and text into the data mover's own error state, where
// DrReaderIgnoreError looks. After a short read without a fault the code can be 0; DrPeekObject
// and DrReadObjectAtFileNumber test for that and set a code of their own.
void DataMoverBaseTapeCat::DrTakeMediaError() {
    setErrorCode(static_cast<int>(m_MediaObject->MediaFSGetLastError()));
    m_MediaObject->GetDataBaseErrorString(m_szErrorString, kErrorStringSize);
    // Keeps the text terminated even if it filled the whole buffer.
    m_szErrorString[kErrorStringSize - 1] = '\0';
}

// One step of the walk: reads the object at the current file number, fills md according to its
// kind, closes the object and moves the number on, whether or not the read succeeded. A result of
// 0 can also mean that the object was passed over, so the caller has to look at endOfMedia and the
// metadata type as well. Without a media object it returns -1 and the number stays.
int DataMoverBaseTapeCat::DrReaderGetChunkInformation(DrReaderMetaData& md, bool& endOfMedia, bool detectTrailer) {
    endOfMedia = false;
    md.metaDataType = 0;
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, "Failed to initialize the MediaFileSystem Object. Failing to get the chunk info from media\n");
        return -1;
    }
    bool skipNextFileMark = false;
    drscan::DrScanObject object;
    int result = DrReadObjectAtFileNumber(object, md, true);
    if (result == 0) {
        switch (object.kind) {
        case drscan::kDrArchFileHeader:
        case drscan::kDrArchFileTrailer:
            // The parser has already written its fields into md; only the kind is left to record.
            md.metaDataType = object.kind;
            break;
        case drscan::kDrChunkHeader:
            result = DrFillFromChunkHeader(object.header, md, detectTrailer, skipNextFileMark);
            break;
        case drscan::kDrChunkMapTrailer: {
            // The marker reported is one below the file number: an object read at number 5 gets
            // marker 4. The marker written in the trailer itself is only logged beside it.
            long long const fileMarker = m_chunkInfo.getFileNumber() - 1;
            ZQlog(m_pLogDef, 1, "DR_READER_ARCHFILE_CHUNK_INFO: FileMarkerOnMedia : [%lu] CurrentReadingFileMarker : [%lu]\n",
                  static_cast<unsigned long>(object.trailer.m_fileMarkNumber), static_cast<unsigned long>(fileMarker));
            DrFillFromChunkMapTrailer(object.trailer, fileMarker, true, md);
            break;
        }
        case drscan::kDrNone:
            result = -1;
            break;
        }
    }
    // The error code is not reset here, so it can still be read after the result has become 0.
    if (result == -1 && DrReaderIgnoreError(endOfMedia)) {
        ZQlog(m_pLogDef, 1, "%s : Ignoring the error [%d] encountered during Dr Operation \n", kScanStep, getErrorCode());
        result = 0;
    }
    // Closes the object after a failure too, before the number moves to the next one.
    m_MediaObject->Close();
    int const n = m_chunkInfo.getFileNumber();
    // From number 7 the walk normally goes to 8. Behind a chunk of NAS data it goes to 9, because
    // the file mark between belongs to that chunk.
    if (skipNextFileMark) {
        ZQlog(m_pLogDef, 1, "%s : Skipping next filemark %d. Will read from filemark %d", kScanStep, n + 1, n + 2);
        m_chunkInfo.setFileNumber(n + 2);
    } else {
        m_chunkInfo.setFileNumber(n + 1);
    }
    return result;
}

// Opens the object at a file number, its size not known yet.
int DataMoverBaseTapeCat::DrOpenObjectAt(int64_t fileNumber) {
    MediaFSArchiveFileId_t id;
    // Clears the whole identity first, so that the fields not set below carry nothing over.
    dmchunkhelper::ClearIdentity(id);
    id.m_nFileNumber = fileNumber;
    id.m_nChunkHeaderVersion = 2;
    id.m_nPhysicalSize = kDrReaderUnknownObjectSize;
    // The drive is told to use a hardware key exactly when m_chunkInfo holds one of nonzero size.
    bool const hwKey = m_chunkInfo.getHardwareEncryptionKeyUsed().getSize() != 0;
    if (m_MediaObject->Open(&id, hwKey) == 0) return 0;
    DrTakeMediaError();
    ZQlog(m_pLogDef, 1, "Failed to open the chunks on the media. Error [%d], Error String [%s] \n", getErrorCode(),
          m_szErrorString);
    return -1;
}

// Peeks at the first bytes of the object just opened; 0, or -1 with the error set.
int DataMoverBaseTapeCat::DrPeekObject(char* peek) {
    // Peeking does not use the bytes up: DrReadObjectAtFileNumber reads the object from its first
    // byte afterwards.
    long const peeked = m_MediaObject->Peek(peek, kDrReaderPeekSize);
    if (peeked != kDrReaderPeekSize) {
        // The lower bound is itself a physical tape and excluded, the upper one is included. For a
        // type in this range each short peek counts as the end of the media, and the media
        // object's own error is not fetched.
        if (m_iMediaType > kMediaTypeLastPhysicalTape && m_iMediaType <= kMediaTypeLastVirtualTape) {
            setErrorCode(static_cast<int>(DmErr::kDrVirtualTapeEnd));
            ZQlog(m_pLogDef, 1,
                  "Failed to peek into data of size [%d]. Assuming end of media reached for virtual tape.",
                  kDrReaderPeekSize);
        } else {
            DrTakeMediaError();
            ZQlog(m_pLogDef, 1, "Failed to peek into data if size [%d] instead just read = %d.. error [%d] [%s] ",
                  kDrReaderPeekSize, static_cast<int>(peeked), getErrorCode(), m_szErrorString);
            if (getErrorCode() == 0) {
                // Read without fault yet shorter than any object's text: a file a stopped job
                // left empty or cut. The scan passes over it as over any object it cannot tell.
                setErrorCode(static_cast<int>(DmErr::kDrUnknownObject));
                // Media that report no opened file are described by number, as in "the object at
                // file number 12".
                m_sDrShortObject = m_MediaObject->OpenedFile().empty()
                                       ? "the object at file number " + std::to_string(m_chunkInfo.getFileNumber())
                                       : m_MediaObject->OpenedFile();
                ZQlog(m_pLogDef, 1,
                      "The object at file number [%lld] is shorter than [%d] bytes, as a job stopped while writing "
                      "it leaves it: it is unreadable and not catalogued.",
                      static_cast<long long>(m_chunkInfo.getFileNumber()), kDrReaderPeekSize);
            }
        }
        return -1;
    }
    return 0;
}

// Goes by the name of the opened file, since its content has just failed to be read as a chunk
// map. On a match it records the file in m_sDrShortObject and logs the reason; otherwise it
// changes nothing and returns false. It sets no error code, which is left to the caller.
bool DataMoverBaseTapeCat::DrPassOverDamagedMap(char const* why) {
    std::string const& file = m_MediaObject->OpenedFile();
    size_t const slash = file.find_last_of('/');
    std::string const name = slash == std::string::npos ? file : file.substr(slash + 1);
    // Matches only at the start of the bare file name; the prefix in a directory name or further
    // along in the name does not count.
    if (name.rfind(kTrailerCopyPrefix, 0) != 0) return false;
    m_sDrShortObject = file;
    ZQlog(m_pLogDef, 1, "The chunk map [%s] is damaged (%s): it is passed over and its chunk is not catalogued.",
          file.c_str(), why);
    return true;
}

// The size of the chunk-map trailer whose first bytes were peeked at; 0, or -1 with the error set.
int DataMoverBaseTapeCat::DrChunkMapTrailerSize(char* peek, int& size) {
    // This failure and the range check below both set kDrTrailerSize, which DrReaderIgnoreError
    // passes over, so one damaged trailer does not end the walk.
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
    return 0;
}

// Opens the object, peeks to learn its kind, reads its text in full and parses it. On success the
// object stays open, positioned behind the text, and DrFillFromChunkHeader reads on from there;
// closing it is up to the caller. On each failure object.kind stays kDrNone and the error code
// tells why.
int DataMoverBaseTapeCat::DrReadObjectAtFileNumber(drscan::DrScanObject& object, DrReaderMetaData& md,
                                                   bool copyTrailer) {
    object.kind = drscan::kDrNone;
    // Clears what the previous object left, so that a caller does not take an old short object for
    // this one.
    m_sDrShortObject.clear();
    m_bDrChunkWithoutRecords = false;
    if (DrOpenObjectAt(m_chunkInfo.getFileNumber()) != 0) return -1;

    auto buffer = std::make_unique<DrTextBuffer>(kDrReaderPeekSize);
    if (!buffer->bytes) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        ZQlog(m_pLogDef, 1, "Failed to allocate chunk header buffer to read data header from Media.");
        return -1;
    }
    if (DrPeekObject(buffer->bytes.get()) != 0) return -1;

    char* const peek = buffer->bytes.get();
    DrObjectKind const kind = drscan::Classify(peek, kDrReaderPeekSize);
    // The bytes match no known kind. The code set here lets the walk continue, and a file named
    // like a chunk map is also recorded as damaged.
    if (kind == drscan::kDrNone) {
        ZQlog(m_pLogDef, 1, "Failed to peek into the data to determine the meta data type [%s] \n",
              ChunkInfo::LoggableText(peek, kDrReaderPeekSize).c_str());
        setErrorCode(static_cast<int>(DmErr::kDrUnknownObject));
        DrPassOverDamagedMap("it does not begin as a chunk map");
        return -1;
    }

    if (kind == drscan::kDrChunkMapTrailer) {
        int size = 0;
        if (DrChunkMapTrailerSize(peek, size) != 0) {
            DrPassOverDamagedMap("its size cannot be read");
            return -1;
        }
        // Only a chunk map trailer varies in length, so it gets a buffer of its own size. The
        // assignment frees the first buffer: peek is dangling from here on, and the code below
        // uses text instead.
        buffer = std::make_unique<DrTextBuffer>(static_cast<size_t>(size));
        if (!buffer->bytes) {
            setErrorCode(static_cast<int>(MMErr::kNoMemory));
            ZQlog(m_pLogDef, 1, "Failed to allocate chunk map trailer to read data header from Media.");
            return -1;
        }
    }

    char* const text = buffer->bytes.get();
    int const want = static_cast<int>(buffer->size);
    // Starts again at the object's first byte, so the text includes what was peeked at.
    long const got = m_MediaObject->Read(text, static_cast<unsigned long>(want));
    if (got != want) {
        DrTakeMediaError();
        ZQlog(m_pLogDef, 1, "Failed to read data of size [%d] instead Read = %d.. error [%d] [%s] ", want,
              static_cast<int>(got), getErrorCode(), m_szErrorString);
        // Read without fault yet shorter than its own text says: cut.
        if (getErrorCode() == 0 && DrPassOverDamagedMap("it is cut short"))
            setErrorCode(static_cast<int>(DmErr::kDrUnknownObject));
        return -1;
    }
    // The copy is made before the parse, which cuts the text into pieces; only a trailer read
    // whole is copied.
    if (kind == drscan::kDrChunkMapTrailer && copyTrailer) {
        DrTextBuffer copy(buffer->size);
        // Saving the copy is optional: without memory for it the trailer is still parsed and
        // returned.
        if (copy.bytes) {
            std::memcpy(copy.bytes.get(), text, buffer->size);
            GenerateMetadata(copy.bytes.get(), want);
        }
    }

    // Taken before the parse, because the failure message below still needs the text after the
    // parser has cut it up.
    std::string const loggable = ChunkInfo::LoggableText(text, buffer->size);
    int parsed = -1;
    // Archive file headers and trailers are parsed straight into md. A chunk header or chunk map
    // trailer goes into object first, and the DrFillFrom methods carry it over.
    switch (kind) {
    case drscan::kDrChunkMapTrailer:
        ZQlog(m_pLogDef, 1, "Found the chunk map trailer \n [%s] \n", loggable.c_str());
        parsed = m_chunkInfo.parseChunkMapTrailer(text, want, object.trailer);
        break;
    case drscan::kDrArchFileTrailer:
        ZQlog(m_pLogDef, 1, "Found the archive file trailer header \n [%s] \n", loggable.c_str());
        parsed = m_chunkInfo.ParseArchiveFileTrailer(text, md);
        break;
    case drscan::kDrArchFileHeader:
        ZQlog(m_pLogDef, 1, "Found the archive file header \n [%s] \n", loggable.c_str());
        parsed = m_chunkInfo.ParseArchiveFileHeader(text, md);
        break;
    case drscan::kDrChunkHeader:
        ZQlog(m_pLogDef, 1, "Found the archive file Chunk header \n [%s] \n", loggable.c_str());
        parsed = m_chunkInfo.ParseHeader(text, buffer->size, object.header);
        break;
    case drscan::kDrNone:
        break;
    }
    if (parsed != 0) {
        ZQlog(m_pLogDef, 1, "Failed to parse the header for header data type [%d].. data [%s] \n",
              static_cast<int>(kind), loggable.c_str());
        setErrorCode(static_cast<int>(DmErr::kDrParse));
        if (kind == drscan::kDrChunkMapTrailer) DrPassOverDamagedMap("it does not parse");
        return -1;
    }
    // Set only after a successful parse, so a kind other than kDrNone means the matching part has
    // been filled.
    object.kind = kind;
    return 0;
}

// Rewrites md.chunkInfo from the trailer and appends one entry to md.aFileList for each archive
// file. The list is not emptied first, so entries already in md stay in front of the new ones.
void DataMoverBaseTapeCat::DrFillFromChunkMapTrailer(ChunkMapTrailerInfo const& trailer, long long fileMarker,
                                                     bool withDriveKey, DrReaderMetaData& md) {
    md.metaDataType = DR_READER_ARCHFILE_CHUNK_INFO;
    _DrReaderChunkInfo& c = md.chunkInfo;
    c = _DrReaderChunkInfo{};
    c.chunkId = trailer.m_chunkId;
    c.fileMarker = fileMarker;
    c.volumeId = trailer.m_volumeId;
    c.physicalChunkSize = trailer.m_totalPhysicalSize;
    c.logicalChunkSize = trailer.m_totalLogicalSize;
    c.trailerVersion = trailer.m_version;
    c.ardmeshId = static_cast<int32_t>(static_cast<uint32_t>(trailer.m_ardmeshId));
    c.trailerSize = trailer.m_trailerSize;
    // Copied only when the caller asks for it. strnlen stops at the end of the array, since a key
    // that fills it has no terminator.
    if (withDriveKey)
        drscan::CopyCut(c.hwEncKey, std::string(trailer.m_hwKeyText, strnlen(trailer.m_hwKeyText, sizeof trailer.m_hwKeyText)));
    std::string const tesmar(trailer.m_tesmarVersion, strnlen(trailer.m_tesmarVersion, sizeof trailer.m_tesmarVersion));
    for (CDMArchFileInfo const& a : trailer.m_archFiles) {
        // Filled where it stays: the entry holds key texts, which no copy may leave behind.
        DrReaderArchiveInfo& e = md.aFileList.emplace_back();
        std::memset(&e, 0, sizeof e);
        e.aFileId = a.m_archFileId;
        // Keeps the low 32 bits; the chunk's own chunkSeqNo below takes the number without this
        // cast.
        e.seqNo = static_cast<int32_t>(static_cast<uint32_t>(a.m_chunkSeqNumber));
        e.appId = a.m_appId;
        // Type 78 with an empty name is reported as 69; type 78 with a name stays 78.
        if (a.m_appType == kAppTypeUnnamedDb && a.m_archiveFileName.empty()) {
            e.appType = kAppTypeSharepointDb;
            ZQlog(m_pLogDef, 1, "In DataMover reading the chunck setting the app type to Sharepoint DB\n");
        } else {
            e.appType = a.m_appType;
            ZQlog(m_pLogDef, 3, "In DataMover reading the chunck setting the app type to [%d]\n", e.appType);
        }
        e.backupLevel = a.m_backupLevel;
        e.backupTime = a.m_backupTime;
        e.fileType = a.m_fileType;
        drscan::CopyCut(e.clientName, a.m_clientName);
        drscan::CopyCut(e.aFileName, a.m_archiveFileName);
        drscan::CopyCut(e.tesmarVersion, tesmar);
        e.jobId = a.m_jobId;
        e.createJobId = a.m_createJobId;
        e.copyId = trailer.m_copyId;
        e.aGroupId = trailer.m_archGroupId;
        e.streamId = trailer.m_streamId;
        e.physicalSizeInChunk = a.m_physicalSizeInChunk;
        e.logicalSizeInChunk = a.m_logicalSizeInChunk;
        e.physicalOffsetForChunk = a.m_physicalStartOffset;
        e.logicalOffsetForChunk = a.m_logicalStartOffset;
        // Every state above 0 counts, so a file in state 1 is reported as closed just like one in
        // state 2, although PollForClose waits for 2.
        e.isAFileClosed = a.m_closeState > 0;
        e.encryptionType = a.m_encryptionType;
        e.needPassPhrase = a.m_needPassPhrase;
        drscan::CopyCut(e.dataEncKey, a.m_dataEncKey);
        drscan::CopyCut(e.rsaPriKey, a.m_rsaPriKey);
        if (!a.m_nasObjName.empty()) drscan::CopyCut(e.objNameForNAS, a.m_nasObjName);
        e.objNameVersionForNAS = static_cast<int32_t>(static_cast<uint32_t>(a.m_nasObjVersion));
        // Overwritten on each pass, so the chunk ends up with the number of its last archive file:
        // 3, 4 and 5 leave 5. An empty list leaves the value from the reset above.
        c.chunkSeqNo = a.m_chunkSeqNumber;
    }
}

// Treats two generations of chunk. A newer one, or one read over NDMP, yields only a few header
// fields, as its details come from the chunk map trailer. A version-1 chunk yields an archive file
// entry at once, and its sizes are found by reading through its records if detectTrailer is set.
int DataMoverBaseTapeCat::DrFillFromChunkHeader(ChunkHeaderOnMedia const& header, DrReaderMetaData& md,
                                                bool detectTrailer, bool& skipNextFileMark) {
    // Version 1 without NDMP is the only version-1 case that goes on to the scan; with m_bNDMP
    // set, version 1 is handled here like version 2.
    if (header.version >= kFirstTrailerlessChunkVersion || m_bNDMP) {
        md.metaDataType = DR_READER_CHUNK_HEADER_INFO;
        md.chunkInfo.headerFileId = static_cast<int64_t>(header.FileId);
        md.chunkInfo.chunkSeqNo = static_cast<int64_t>(header.ChunkSeqNo);
        md.chunkInfo.volumeId = static_cast<int32_t>(header.ChunkVol);
        return DrCheckForNasData(header, skipNextFileMark);
    }

    md.metaDataType = DR_READER_CHUNK_INFO_PRE_5_0;
    _DrReaderChunkInfo& c = md.chunkInfo;
    c.chunkId = 0;
    c.chunkHeaderVersion = header.version;
    c.chunkHeaderSize = static_cast<int64_t>(header.HeaderSize);
    c.chunkSeqNo = static_cast<int64_t>(header.ChunkSeqNo);
    c.volumeId = static_cast<int32_t>(header.ChunkVol);
    c.hasTagHeaderOffset = header.hasTagHeaderOffset;
    // One below the file number, as for a chunk map trailer; the header's own ChunkVolFM is only
    // logged.
    c.fileMarker = m_chunkInfo.getFileNumber() - 1;
    ZQlog(m_pLogDef, 1, "DR_READER_CHUNK_INFO: FileMarkerOnMedia : [%lu] CurrentReadingFileMarker : [%lu]\n",
          static_cast<unsigned long>(header.ChunkVolFM), static_cast<unsigned long>(c.fileMarker));
    // The reference stays valid to the end of the method because nothing more is added to the
    // list; another insertion could move the entries and leave e dangling.
    DrReaderArchiveInfo& e = md.aFileList.emplace_back();
    std::memset(&e, 0, sizeof e);
    e.aFileId = static_cast<int32_t>(static_cast<uint32_t>(header.FileId));
    e.seqNo = static_cast<int32_t>(static_cast<uint32_t>(header.FileSeqNo));

    // Reads on behind the header, and the scan below continues from where it stopped, so the two
    // cannot change places.
    if (DrCheckForNasData(header, skipNextFileMark) != 0) return -1;
    if (!detectTrailer) {
        ZQlog(m_pLogDef, 1, "Option not to detect the chunk map trailer has been selected \n");
        return 0;
    }
    c.scanIncomplete = false;
    long long physical = 0;
    long long logical = 0;
    bool incomplete = false;
    // The sums are stored below even when this fails; scanIncomplete tells whether a read, size or
    // parse error cut them short.
    int const result = DrReaderDetectChunkMapTrailer(physical, logical, incomplete);
    c.physicalChunkSize = physical;
    c.logicalChunkSize = logical;
    c.scanIncomplete = incomplete;
    // The header names a single archive file, so it is given the sizes of the whole chunk and
    // starts at offset 0.
    e.physicalSizeInChunk = physical;
    e.logicalSizeInChunk = logical;
    e.physicalOffsetForChunk = 0;
    e.logicalOffsetForChunk = 0;
    return result;
}

// Decides whether the next file mark belongs to this chunk. A tag header right behind the chunk
// header, or a block of nothing but filler, shows regular data. Otherwise it reads further, and
// running into a file mark or the end of data shows NAS data. It returns -1 only when the buffer
// cannot be allocated.
int DataMoverBaseTapeCat::DrCheckForNasData(ChunkHeaderOnMedia const& header, bool& skipNextFileMark) {
    skipNextFileMark = false;
    int const remainder = m_blockSize - kDrReaderPeekSize;
    // The buffer serves two reads, the rest of the block and later kDrReaderPeekSize bytes, so it
    // has to fit the larger. If the block is no longer than the first bytes, the remainder is zero
    // or negative and only the second read takes place.
    size_t const size = static_cast<size_t>(std::max(remainder, kDrReaderPeekSize));
    // Starts out as zeros, so after a short read the tag header test sees zeros and not stray
    // memory.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
    if (!buffer) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        ZQlog(m_pLogDef, 1, "%s : Failed to allocate buffer to read remaining data header from Media.", kScanStep);
        return -1;
    }
    bool regular = false;
    m_bDrChunkWithoutRecords = false;
    if (remainder > 0) {
        long const got = m_MediaObject->Read(buffer.get(), static_cast<unsigned long>(remainder));
        if (got < remainder)
            ZQlog(m_pLogDef, 1, "%s : Data in the buffer is less than [%d bytes].", kScanStep, remainder);
        // Only with a header of exactly this size does the first record begin at the start of the
        // buffer. With another size the test is skipped and the second read decides.
        if (header.HeaderSize == static_cast<uint64_t>(kDrReaderPeekSize)) {
            _PIPE_LINE_TAG_HEADER h;
            if (convertFromntohTagHeader(&h, reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.get())) == 0) {
                regular = true;
            } else if (header.version >= kNonNasChunkVersion && got == remainder &&
                       std::all_of(buffer.get(), buffer.get() + remainder,
                                   [](char c) { return c == kMediaBlockFiller; })) {
                // The filler a chunk's close puts behind its last record, right behind the
                // header of a chunk no filer wrote: a chunk closed without a record (an archive
                // file of no files), whose next file mark is the next object's, not NAS data's.
                regular = true;
                m_bDrChunkWithoutRecords = true;
                ZQlog(m_pLogDef, 1, "%s : The chunk holds no record: its header's block is filled up behind it.",
                      kScanStep);
            } else
                ZQlog(m_pLogDef, 1,
                      "%s : Failed to convert the tag header to Host byte order, indicating chunk may contain NAS "
                      "data.",
                      kScanStep);
        }
    }
    if (!regular) {
        std::memset(buffer.get(), 0, 8);
        long const got = m_MediaObject->Read(buffer.get(), static_cast<unsigned long>(kDrReaderPeekSize));
        // If this returns data, the chunk is taken as regular although no tag header was
        // recognised. Only a file mark or the end of data sets the skip; another error leaves it
        // off.
        if (got == 0 || got == -1) {
            long long const code = m_MediaObject->MediaFSGetLastError();
            if (code == MMErr::kFileMark || code == MMErr::kEndOfData) {
                skipNextFileMark = true;
                ZQlog(m_pLogDef, 1, "%s : The Chunk contains NAS data to filer attached tape. Skipping the next filemark.",
                      kScanStep);
            }
            // This read is only a probe, so what ended it is not kept as an error of the object.
            setErrorCode(0);
        }
    }
    if (!skipNextFileMark) ZQlog(m_pLogDef, 1, "%s : Chunk contains regular data. Not skipping next filemark.", kScanStep);
    return 0;
}

// Walks a version-1 chunk record by record, adding up sizes, until bytes turn up that are no tag
// header. It returns 0 if those bytes begin a chunk trailer that parses, otherwise -1 with the
// sums reached so far. A chunk that simply stops without a trailer gives -1 with incomplete still
// false; incomplete marks failed reads, oversized records and a trailer that does not parse.
int DataMoverBaseTapeCat::DrReaderDetectChunkMapTrailer(long long& physical, long long& logical, bool& incomplete) {
    incomplete = false;
    // These values come back only if the buffer cannot be allocated; the later exits replace them
    // with sums.
    physical = logical = -1;
    long long sumPhysical = 0;
    long long sumLogical = 0;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunkScanBuffer]);
    if (!buffer) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        ZQlog(m_pLogDef, 1, "Failed to allocated the buffer needed to search the chunk trailer \n");
        incomplete = true;
        return -1;
    }
    char* const b = buffer.get();
    int result = -1;
    for (;;) {
        // Wiped for each record, so that a short one leaves no bytes of its predecessor behind it.
        std::memset(b, 0, kChunkScanBuffer);
        long got = m_MediaObject->Read(b, static_cast<unsigned long>(kTagHeaderSize));
        if (got != kTagHeaderSize) {
            DrTakeMediaError();
            ZQlog(m_pLogDef, 1, "Failed to read tag header of size [%d] instead Read = %d.. error [%d] [%s] ",
                  kTagHeaderSize, static_cast<int>(got), getErrorCode(), m_szErrorString);
            incomplete = true;
            break;
        }
        _PIPE_LINE_TAG_HEADER h;
        bool const converted = convertFromntohTagHeader(&h, reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(b)) == 0;
        bool trailer = false;
        long long n = 0;
        if (converted) {
            // The stored size is what lies on the media, so it wins when present: stored 1000 with
            // data 4096 reads 1000 bytes, while stored 0 with data 4096 reads 4096.
            n = h.stored_size ? h.stored_size : h.data_size;
            // The size comes from media: a record the buffer cannot hold is not read.
            if (kTagHeaderSize + n > kChunkScanBuffer) {
                setErrorCode(static_cast<int>(DmErr::kTagBufferSize));
                ZQlog(m_pLogDef, 1, "Tag header announces [%lld] bytes of data, more than the [%d] bytes a record may hold \n",
                      n, kChunkScanBuffer - kTagHeaderSize);
                incomplete = true;
                break;
            }
        } else {
            std::snprintf(m_szErrorString, kErrorStringSize,
                          "**ERROR** Read(): Failed to convert the tag header to Host byte order. Tag header got = %s",
                          ChunkInfo::LoggableText(b, kQuotedTagBytes).c_str());
            // The tag has to lie wholly within the bytes read as a tag header; the rest of the
            // trailer has not been read yet.
            trailer = Contains(b, kTagHeaderSize, kChunkTrailerTag);
            if (trailer) {
                // The rest of the trailer, so that it is parsed whole.
                n = kChunkTrailerSize - kTagHeaderSize;
                ZQlog(m_pLogDef, 1, "Reached the end of chunk and found the chunk trailer");
            } else {
                ZQlog(m_pLogDef, 1,
                      "No tag header was found and no chunk trailer was found. Looks like we have reached the chunk end");
            }
        }
        // A record without data has nothing to read, and neither has the end of a chunk without a
        // trailer.
        if (n > 0) {
            got = m_MediaObject->Read(b + kTagHeaderSize, static_cast<unsigned long>(n));
            if (got != n) {
                DrTakeMediaError();
                ZQlog(m_pLogDef, 1, "Failed to read tag data of size [%d] instead Read = %d.. error [%d] [%s] ",
                      static_cast<int>(n), static_cast<int>(got), getErrorCode(), m_szErrorString);
                incomplete = true;
                break;
            }
        }
        if (!converted) {
            if (trailer) {
                int64_t parsedPhysical = 0;
                int64_t parsedLogical = 0;
                if (m_chunkInfo.ParseChunkTrailer(b, parsedPhysical, parsedLogical) == 0) {
                    ZQlog(m_pLogDef, 1, "Calculated Physical chunk size is [%lld] Parsed Physical Chunk Size is [%lld] ",
                          sumPhysical, static_cast<long long>(parsedPhysical));
                    // The sums counted on the way are returned; the physical size the trailer
                    // states only goes into the log for comparison.
                    physical = sumPhysical;
                    logical = sumLogical;
                    result = 0;
                } else {
                    setErrorCode(static_cast<int>(DmErr::kDrParse));
                    ZQlog(m_pLogDef, 1, "Failed to parse the chunk trailer of the chunk \n");
                    incomplete = true;
                }
            }
            break;
        }
        // Reached only once the data has been read in full. A record with 4096 bytes of data adds
        // 4096 to the logical sum and kTagHeaderSize more than that to the physical one; the
        // trailer itself is not counted.
        sumPhysical += kTagHeaderSize + n;
        sumLogical += n;
    }
    // After a failure too, the caller gets the total of the complete records instead of -1.
    if (result == -1) {
        physical = sumPhysical;
        logical = sumLogical;
    }
    ZQlog(m_pLogDef, 1, "Returning the physical and logical size as [%lld] [%lld] \n", physical, logical);
    return result;
}

// Tells the kind of the object at one given marker without running the full scan step. A chunk
// header is left open for reading on success; other kinds, and failures after the media object
// check, close the object. The header is kept in m_drChunkHeader, which is emptied at the start so
// that it never describes an earlier marker.
int DataMoverBaseTapeCat::DrReaderGetMetaDataTypeAtFileMarker(int fileMarker, int& type, bool& endOfMedia) {
    type = 0;
    endOfMedia = false;
    m_drChunkHeader = {};
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, "%s : Failed to initialize the MediaFileSystem Object. Failing to get the chunk info from media\n",
              kTypeProbe);
        return -1;
    }
    // Shared ending of the failures below. An error the scan may pass over gives 0 with type still
    // 0, so the caller must check type and endOfMedia, not just the result.
    auto fail = [&] {
        m_MediaObject->Close();
        if (DrReaderIgnoreError(endOfMedia)) {
            ZQlog(m_pLogDef, 1, "%s : Ignoring the error [%d] encountered during Dr Operation \n", kTypeProbe,
                  getErrorCode());
            return 0;
        }
        return -1;
    };
    if (DrOpenObjectAt(fileMarker) != 0) return fail();
    DrTextBuffer buffer(kDrReaderPeekSize);
    if (!buffer.bytes) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        ZQlog(m_pLogDef, 1, "Failed to allocate chunk header buffer to read data header from Media.");
        return fail();
    }
    // A real read, not a peek: a chunk header that stays open is then positioned behind these
    // bytes.
    long const got = m_MediaObject->Read(buffer.bytes.get(), kDrReaderPeekSize);
    if (got != kDrReaderPeekSize) {
        DrTakeMediaError();
        ZQlog(m_pLogDef, 1, "Failed to read data of size [%d] instead just read = %d.. error [%d] [%s] ",
              kDrReaderPeekSize, static_cast<int>(got), getErrorCode(), m_szErrorString);
        return fail();
    }
    DrObjectKind const kind = drscan::Classify(buffer.bytes.get(), kDrReaderPeekSize);
    if (kind == drscan::kDrNone) {
        ZQlog(m_pLogDef, 1, "Failed to determine the meta datatype from the buffer read on the media [%s] \n",
              ChunkInfo::LoggableText(buffer.bytes.get(), kDrReaderPeekSize).c_str());
        setErrorCode(static_cast<int>(DmErr::kDrUnknownObject));
        return fail();
    }
    type = kind;
    if (kind != drscan::kDrChunkHeader) {
        m_MediaObject->Close();
        return 0;
    }
    // A header that does not parse does not fail the call: the type still says chunk header, and
    // m_drChunkHeader is left empty.
    if (m_chunkInfo.ParseHeader(buffer.bytes.get(), kDrReaderPeekSize, m_drChunkHeader) != 0) m_drChunkHeader = {};
    // A chunk header stays open behind its first bytes, ready to be read.
    DrReaderMetaData md;
    // Only the marker is known at this point, so the size is given as unknown when the chunk
    // information is set up for reading.
    md.chunkInfo.fileMarker = fileMarker;
    md.chunkInfo.physicalChunkSize = kDrReaderUnknownObjectSize;
    m_chunkInfo.UpdateDrRestoreChunkInfo(md);
    m_chunkInfo.OpenChunkInfo();
    return 0;
}

// Writes the trailer, without its padding, to a file named after its chunk id under
// m_sMetadataLoc. It reports nothing back: without text, memory, a chunk id or a file that opens,
// there is simply no copy. The text passed in is not changed.
void DataMoverBaseTapeCat::GenerateMetadata(char* text, long length) {
    if (!text || length <= 0) return;
    // Characters are only dropped, never added, so the original length is always enough.
    DrTextBuffer compact(static_cast<size_t>(length));
    if (!compact.bytes) return;
    char* const out = compact.bytes.get();
    long n = 0;
    for (long i = 0; i < length;) {
        if (text[i] == '0') {
            long const run = ZeroRun(text, length, i);
            bool const lineStart = i == 0 || text[i - 1] == '\n';
            // Twelve zeros at a line start are dropped and nine are kept. The zeros of
            // "1000000000000" in the middle of a line are kept too, unless they run to the very
            // end of the text.
            if (run >= kPaddingRun && (lineStart || i + run == length)) {
                i += run;
                continue;
            }
            // Copied in one piece, so that each run is judged once, from its first zero.
            std::memcpy(out + n, text + i, static_cast<size_t>(run));
            n += run;
            i += run;
            continue;
        }
        out[n++] = text[i++];
    }

    // Searches by length because the compacted text need not end in a terminator; the - 1 leaves
    // the key's own terminator out of the search.
    char const* const key = static_cast<char const*>(
        memmem(out, static_cast<size_t>(n), kChunkIdKey, sizeof kChunkIdKey - 1));
    if (!key) return;
    // The sizeof counts the key's terminator, and that extra one steps over the character between
    // key and number. In "ChunkId=42" the key starts at 0, at becomes 8 and the digits end at 10.
    // With the key at the very end of the text, at lies past n, no digit is read and the method
    // returns.
    long at = (key - out) + static_cast<long>(sizeof kChunkIdKey);
    long end = at;
    while (end < n && out[end] >= '0' && out[end] <= '9') ++end;
    // No chunk id, no name to give the copy.
    if (end == at) return;

    // Only the digits found above enter the name, so no other text from the media can alter the
    // path. A copy for the same chunk id gets the same name and replaces the older one.
    std::string const path = m_sMetadataLoc + "/" + kTrailerCopyPrefix + std::string(out + at, static_cast<size_t>(end - at));
    CYjFile file;
    if (file.Open(path.c_str(), CFileInterface::kOpenSetCreateWrite, kTrailerCopyMode).IsError()) return;
    // An older copy keeps its mode through the truncation: it is narrowed too.
    CYjFile::Chmod(path.c_str(), kTrailerCopyMode);
    uint32_t written = 0;
    file.Write(out, static_cast<uint32_t>(n), &written);
    file.Close();
}
