// The DR reader front end over a data mover in DR-reader mode.
#include "DR/DrReaderQuor.h"

#include <unistd.h>

#include <new>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverParams.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DrReaderMetaData.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/ZQlog.h"
#include "platform/base/YjFile.h"
#include "platform/log/EvDebug.h"

namespace {
constexpr char kSetRestoreFn[] = "DrReader::SetRestoreChunkInformation";
}  // namespace

// Releases the same objects as Destroy but logs nothing, and works after it too, since Destroy
// leaves null pointers behind.
DrReaderQuor::~DrReaderQuor() {
    if (m_pDataMover) {
        m_pDataMover->Destroy(nullptr);
        delete m_pDataMover;
    }
    delete m_pLogDef;
    delete m_pEvDebug;
}

// Builds the mover for the given reader type and returns 0, or -1 when the type is unknown or
// memory runs out. The new mover knows none of the values given to the setters; they reach it
// through InitRestoreMedia and StartCatalogOperation, which must follow each successful start.
int DrReaderQuor::InitDrReader(int readerType) {
    // A second start keeps one log definition; the mover it may still own is replaced.
    if (!m_pLogDef) m_pLogDef = new (std::nothrow) _ZqLogDef;
    if (!m_pLogDef) return -1;
    InitZQlog(m_pLogDef, "DrReader", "nDREADER", static_cast<int64_t>(::getpid()));

    DataMoverBaseTapeCat* mover = nullptr;
    if (readerType == kReaderRegular) {
        ZQlog(m_pLogDef, 1, "Instantiating the datamover in regular mode");
        mover = new (std::nothrow) DataMoverBaseTapeCat();
    } else if (readerType == kReaderSingleInstance) {
        ZQlog(m_pLogDef, 1, "Instantiating the datamover in single instance mode");
        if (!m_pEvDebug) m_pEvDebug = new (std::nothrow) EvDebug();
        // The access path is read at this point, so in single instance mode SetAccessPath must
        // come before InitDrReader. A slash is added only where it is missing: "/vol" and "/vol/"
        // lead to the same marker path.
        std::string marker = m_sAccessPath;
        if (marker.empty() || marker.back() != '/') marker += '/';
        marker += sifs::kDedupVolumeMarker;
        bool device = false;
        // A check that itself fails counts as a false answer and does not stop the start.
        if (CYjPath::Exists(marker.c_str(), device).IsError()) device = false;
        mover = new (std::nothrow) DataMoverSingleInstancer(device, false);
    } else {
        // Only logged here: mover stays null, so an unknown type leaves through the same -1 as a
        // failed allocation.
        ZQlog(m_pLogDef, 1, "The Dr Reader type [%d] is not supported \n", readerType);
    }
    if (!mover) {
        ZQlog(m_pLogDef, 1, "Failed to alloacate memory for the new DataMoverBase \n");
        return -1;
    }
    // The old mover goes only once its successor exists, so a failed start leaves the reader with
    // the one it had.
    if (m_pDataMover) {
        m_pDataMover->Destroy(nullptr);
        delete m_pDataMover;
    }
    m_pDataMover = mover;
    return 0;
}

// Ends the reader's work but not the object: the paths, markers and media type stay stored, and
// InitDrReader can start it again.
void DrReaderQuor::Destroy() {
    ZQlog(m_pLogDef, 1, "Going to delele the DataReader object \n");
    if (m_pDataMover) {
        m_pDataMover->Destroy(nullptr);
        delete m_pDataMover;
        m_pDataMover = nullptr;
    }
    ZQlog(m_pLogDef, 1, "Thank you for using the DrReader.... \n");
    // Deleted only after the closing message, which still needs it.
    delete m_pLogDef;
    m_pLogDef = nullptr;
    // Made by InitDrReader; a later start makes its own.
    delete m_pEvDebug;
    m_pEvDebug = nullptr;
}

// Stored only; the mover gets the value in the last step of InitRestoreMedia, so a change after
// that has no effect until the media is initialised again.
void DrReaderQuor::SetReadBlockSize(int kb) {
    m_nReadBlockSizeKB = kb;
    ZQlog(m_pLogDef, 1, "Read Block Size [%d] \n", kb);
}

// Has two uses: InitRestoreMedia passes it to the mover, and IsTape consults it at each call to
// decide whether the file marker range applies.
void DrReaderQuor::SetMediaType(int mediaType) {
    m_nMediaType = mediaType;
    ZQlog(m_pLogDef, 1, "Media Type is  [%d] \n", mediaType);
}

void DrReaderQuor::SetAccessPath(char const* path) {
    m_sAccessPath = path ? path : "";
    ZQlog(m_pLogDef, 1, "Access Path is  [%s] \n", m_sAccessPath.c_str());
}

// Also puts the current marker back to the start, so the range is counted anew. The mover itself
// learns of the new start only in StartCatalogOperation.
void DrReaderQuor::SetStartFileMarker(int fileMarker) {
    m_nStartFileMarker = fileMarker;
    m_nCurrentFileMarker = fileMarker;
    ZQlog(m_pLogDef, 1, "Starting filemarker number is [%d] \n", fileMarker);
}

// The value -1 means no upper limit. The end is tested in this class and is not passed to the
// mover.
void DrReaderQuor::SetEndFileMarker(int fileMarker) {
    m_nEndFileMarker = fileMarker;
    ZQlog(m_pLogDef, 1, "Ending filemarker number is [%d] \n", fileMarker);
}

void DrReaderQuor::StopReader() {
    m_bStopReader = true;
    ZQlog(m_pLogDef, 1, "Flag has been set to stop the current operation \n");
}

void DrReaderQuor::SetNDMPInformation(std::string const& host, std::string const& user, std::string const& password) {
    m_sNDMPHost = host;
    m_sNDMPUser = user;
    m_sNDMPPassword = password;
    // The host alone decides: a later call with an empty host switches NDMP off again, whatever
    // user and password hold.
    m_bNDMP = !host.empty();
}

// This and the getters below may be called before InitDrReader or after Destroy; without a mover
// they answer with an empty text, a value-initialised header, 0 or false.
std::string DrReaderQuor::FailureText() const { return m_pDataMover ? m_pDataMover->FailureText() : std::string(); }

ChunkHeaderOnMedia DrReaderQuor::ChunkHeaderRead() const {
    return m_pDataMover ? m_pDataMover->DrReaderChunkHeader() : ChunkHeaderOnMedia{};
}

uint64_t DrReaderQuor::RecordBlock() const { return m_pDataMover ? m_pDataMover->DrReaderRecordBlock() : 0; }

std::string DrReaderQuor::ShortObject() const {
    return m_pDataMover ? m_pDataMover->DrReaderShortObject() : std::string();
}

bool DrReaderQuor::ChunkWithoutRecords() const {
    return m_pDataMover && m_pDataMover->DrReaderChunkWithoutRecords();
}

// Guard for operations that use the mover: it logs the operation's name, and the callers return -1
// on false.
bool DrReaderQuor::HaveMover(char const* operation) {
    if (m_pDataMover) return true;
    ZQlog(m_pLogDef, 1, "The DataReader has not been allocated.. %s failed \n", operation);
    return false;
}

int DrReaderQuor::SetMetadataLoc(std::string location) {
    if (!HaveMover("SetMetadataLoc")) return -1;
    m_pDataMover->SetMetadatLoc(std::move(location));
    return 0;
}

int DrReaderQuor::StartCatalogOperation(int catalogIndex) {
    m_nCatalogStarted = 1;
    ZQlog(m_pLogDef, 1, "Initializing the catalog operation... \n");
    if (!m_pDataMover) {
        ZQlog(m_pLogDef, 1, "The DataReader has not been allocated.. StartCatalogOperation failed \n");
        return -1;
    }
    // The starting marker is handed over before the catalog operation is initialised, and the
    // current marker is set back with it, so that the range check counts from the same place as
    // the mover.
    m_pDataMover->DrReaderSetStartingFileMarkerNumber(m_nStartFileMarker);
    m_nCurrentFileMarker = m_nStartFileMarker;
    if (m_pDataMover->DrReaderInitCatalogOperation(catalogIndex) != 0) {
        ZQlog(m_pLogDef, 1, "Start Catalog Operation failed on the media \n");
        return -1;
    }
    return 0;
}

// Brings the mover to the point where it can read, in a fixed order: application type, Init, then
// path, media type and NDMP data, then the media, and the block size last. The first failing step
// returns -1 and the later ones are not run.
int DrReaderQuor::InitRestoreMedia(int ardmeshId) {
    if (!m_pDataMover) {
        ZQlog(m_pLogDef, 1, "The DataReader has not been allocated.. InitReader was not called \n");
        return -1;
    }
    m_pDataMover->SetDataMoverUserApplicationType(DM_USER_APPLN_DR_READER);
    DMInitParams params;
    // Of the ids only the caller's ardmeshId is filled in; the others are 0, and the mover is
    // opened for reading.
    params.iMediaGroupId = 0;
    params.llArdmeshId = ardmeshId;
    params.llAppId = 0;
    params.iStreamId = 0;
    params.llArchGroupId = 0;
    params.iCopyId = 0;
    params.bWriteMode = false;
    params.llJobId = 0;
    params.bPadHeader = false;
    if (m_pDataMover->Init(params, nullptr) != 0) {
        ZQlog(m_pLogDef, 1, "Failed to initialize the DataReader object \n");
        return -1;
    }
    std::string path = m_sAccessPath;  // the mover's setter takes a writable text
    m_pDataMover->DrReaderSetAccessPath(path.data());
    m_pDataMover->DrReaderSetMediaType(m_nMediaType);
    // Must precede DrReaderInitRestoreMedia, as the path and media type do, so that the mover has
    // the connection data when it initialises the media.
    if (m_bNDMP) {
        ZQlog(m_pLogDef, 1, "NDMP information available.. so it is a NDMP restore \n");
        m_pDataMover->DrReaderSetNDMPInformation(m_sNDMPHost, m_sNDMPUser, m_sNDMPPassword);
    }
    if (m_pDataMover->DrReaderInitRestoreMedia() != 0) {
        ZQlog(m_pLogDef, 1, "Failed to init the restore media \n");
        return -1;
    }
    if (m_pDataMover->DrReaderSetVolumeBlockSize(m_nReadBlockSizeKB) != 0) {
        ZQlog(m_pLogDef, 1, "Failed to set the volume block size \n");
        return -1;
    }
    return 0;
}

// Types from 1 up to kMediaTypeMaxTape, both included, are tapes; 0, negative and higher values
// are not.
bool DrReaderQuor::IsTape() const {
    return m_nMediaType >= 1 && m_nMediaType <= DataMoverBaseTapeCat::kMediaTypeMaxTape;
}

// With start 3 and end 5, markers 3, 4 and 5 give false; after the third object the current marker
// is 6 and the answer is true. The test only reads the marker; its callers advance it.
bool DrReaderQuor::PastEndOfRange() {
    // The range is inclusive: the object at the end marker is still read.
    if (m_nEndFileMarker == -1 || m_nCurrentFileMarker <= m_nEndFileMarker) return false;
    ZQlog(m_pLogDef, 1, "The starting filemaker was [%d] and the ending filemarker is [%d] \n", m_nStartFileMarker,
          m_nEndFileMarker);
    ZQlog(m_pLogDef, 1, "Reached the last filemaker in the give range.. \n");
    return true;
}

// Fetches the next chunk's description into md. The end of the range is not an error: it returns 0
// with endOfMedia set and md untouched, so the caller must test endOfMedia before using md.
int DrReaderQuor::GetChunkInformation(DrReaderMetaData& md, bool& endOfMedia) {
    endOfMedia = false;
    if (!HaveMover("GetChunkInformation")) return -1;
    // The range is counted in tape file markers, so other media skip the test and run until the
    // mover reports the end.
    if (IsTape() && PastEndOfRange()) {
        endOfMedia = true;
        return 0;
    }
    int const result = m_pDataMover->DrReaderGetChunkInformation(md, endOfMedia, true);
    if (result != 0) ZQlog(m_pLogDef, 1, "Failed to get the next chunk information \n");
    // The caller tells the end of a virtual tape (797) from other ends by this code.
    if (result != 0 || endOfMedia) setErrorCode(m_pDataMover->getErrorCode());
    // Counts a failed attempt too, so repeating the call still uses up the range. The number is
    // not passed to the mover here; it serves the range check alone.
    ++m_nCurrentFileMarker;
    return result;
}

// Selects the chunk that the following ReadDataFromChunk calls read. The mover needs the chunk's
// information before DrReaderOpen, and a failed open returns the mover's own result, not a fixed
// -1.
int DrReaderQuor::SetRestoreChunkInformation(DrReaderMetaData& md) {
    if (!HaveMover("SetRestoreChunkInformation")) return -1;
    // A caller may leave a chunk before its end, and then it is still open; ReadDataFromChunk
    // closes one only on failure or at its end.
    m_pDataMover->DrReaderClose();
    if (m_pDataMover->DrReaderSetRestoreChunkInformation(md) != 0) {
        ZQlog(m_pLogDef, 1, "%s : Failed to set the restore chunk information \n", kSetRestoreFn);
        return -1;
    }
    int const opened = m_pDataMover->DrReaderOpen();
    if (opened != 0) ZQlog(m_pLogDef, 1, "%s : Failed to open the chunk for DrRestore \n", kSetRestoreFn);
    return opened;
}

// Reads the next piece of the open chunk. After a failure or once endOfChunk is set the chunk is
// closed, and SetRestoreChunkInformation must open one before the next read; otherwise it stays
// open for further calls.
int DrReaderQuor::ReadDataFromChunk(char* buffer, DMReadParams& params, bool& endOfChunk, _PIPE_LINE_TAG_HEADER& hdr) {
    endOfChunk = false;
    if (!HaveMover("ReadDataFromChunk")) return -1;
    // Cleared first, so that a failure the media did not cause leaves no older code behind.
    m_pDataMover->setErrorCode(0);
    int const result = m_pDataMover->DrReaderReadChunk(buffer, params, endOfChunk, hdr);
    if (result != 0) {
        ZQlog(m_pLogDef, 1, "[%s] : Failed to read data frm chunk \n", "DrReader::ReadDataFromChunk");
        // The caller tells a medium error from a damaged record by this code.
        setErrorCode(m_pDataMover->getErrorCode());
        // Closed only after the error code was copied, so the close cannot replace the code of the
        // failed read.
        m_pDataMover->DrReaderClose();
    } else if (endOfChunk) {
        m_pDataMover->DrReaderClose();
    }
    return result;
}

// Finds out what lies at the current file marker, for a restore without a catalog. A return of 0
// with endOfMedia set leaves kind unfilled in the cases decided here: a medium that is not a tape,
// or a range already used up.
int DrReaderQuor::FindDataTypeAtCurrentPosition(int& kind, bool& endOfMedia) {
    endOfMedia = false;
    // Tested before the mover is, so for other media the answer is the same whether or not a mover
    // exists.
    if (!IsTape()) {
        endOfMedia = true;
        ZQlog(m_pLogDef, 1, "The non-cataloged restore is supported only for tape media \n");
        return 0;
    }
    if (!HaveMover("FindDataTypeAtCurrentPosition")) return -1;
    if (PastEndOfRange()) {
        endOfMedia = true;
        return 0;
    }
    ZQlog(m_pLogDef, 1, "Going to determine the data type at filemarker number [%d] \n", m_nCurrentFileMarker);
    int const result = m_pDataMover->DrReaderGetMetaDataTypeAtFileMarker(m_nCurrentFileMarker, kind, endOfMedia);
    if (result != 0) {
        ZQlog(m_pLogDef, 1, "Failed to get Meta Data Type at the filemarker number [%d] \n", m_nCurrentFileMarker);
        // The caller tells a medium error from damage by this code, as for a chunk's records.
        setErrorCode(m_pDataMover->getErrorCode());
    }
    // Advances after a failure as well, so the next call looks at the following marker and does
    // not meet the same damage again. GetChunkInformation steps the same counter: a call to each,
    // starting at marker 4, leaves it at 6.
    ++m_nCurrentFileMarker;
    return result;
}
