// The NDMP tape file system: the shared tape work behind a check that a drive object exists.
#include "MediaFileSystem/ndmpTape.h"

#include "platform/server/MMErrorCodes.h"

// Runs the shared tape operations for a drive reached through NDMP, with a check in front of those
// that would send something to it. The constructor stores path and connection strings and then
// tries to make the drive object. Afterwards most operations ask HaveDrive first and return
// failure with the last error set when there is no object. Operations that rebuild the drive or
// work from counters go to the shared code directly.
ndmp_fs_tape::ndmp_fs_tape(_JobContext* jobContext, int mediaType, char const* mountPath, char const* ndmpHost,
                           char const* second, char const* third)
    : media_fsTapeCat(jobContext), m_nMediaType(mediaType) {
    m_nTapeResult = 0;
    // These two values stay in force when no drive can be made; ConstructDrive replaces them with
    // the drive's own only on success.
    m_nMarkType = 4;
    m_nFileMarkerSize = 32768;
    Log(2, "The mediatype is %d", mediaType);
    SetPath(mountPath);
    Log(2, "The mount path is %s", m_szPath);
    m_sNdmpHost = ndmpHost ? ndmpHost : "";
    m_sNdmpConn2 = second ? second : "";
    m_sNdmpConn3 = third ? third : "";
    // Path, host and both connection strings must be set by now, since ConstructDrive passes them
    // on. The result is dropped: a failure shows in the last error and in later operations.
    Construct();
    m_bMediaTape = true;
    m_bFileClosed = false;
    m_sReservationKey.clear();
}

// Has to happen in this class, because the shared code uses members that are gone once the base
// destructor runs.
ndmp_fs_tape::~ndmp_fs_tape() { DestroyDrive(); }

// Tests only for the existence of the object, not whether its handle is valid.
bool ndmp_fs_tape::HaveDrive(char const* where) {
    if (m_pDrive) return true;
    Log(1, "%s: no NDMP tape drive object; nothing is sent to the drive", where);
    m_sErrorString = "No NDMP tape drive object";
    MediaFSSetLastError(MMErr::kNoMediaObject);
    return false;
}

int ndmp_fs_tape::Construct() { return ConstructDrive(); }
int ndmp_fs_tape::ConstructForReuse() { return Construct(); }
void ndmp_fs_tape::closeDeviceHandle() { CloseDrive(); }
int ndmp_fs_tape::WriteRetrySupported() { return 0; }
long ndmp_fs_tape::GetMarkType() const { return static_cast<long>(m_nMarkType); }
int ndmp_fs_tape::getFreeSpaceFromMedia(unsigned long long*) { return -1; }
// Computed from counters, so it needs no drive object.
long long ndmp_fs_tape::GetRemainingSpace() { return RemainingSpace(); }
int ndmp_fs_tape::InitCatalogOperationOnMedia(int) { return 0; }
int ndmp_fs_tape::verifyMediaUsingOML() { return 0; }
int ndmp_fs_tape::VerifyPositionOnTapeForRestore() { return -1; }

int ndmp_fs_tape::OpenAndPrepareNtTapeFileSystem() {
    return HaveDrive("ndmp_fs_tape::OpenAndPrepareNtTapeFileSystem") ? PrepareTape() : -1;
}
// Not guarded, as its purpose is to discard the drive object and make a new one.
int ndmp_fs_tape::ReInitializeMedia() { return ReInitialize(); }
int ndmp_fs_tape::InitSpecific() { return InitDrive(); }
int ndmp_fs_tape::CreateSpecific(MediaFSArchiveFileId_t const* id) {
    return HaveDrive("ndmp_fs_tape::CreateSpecific") ? CreateFile(id) : -1;
}
int ndmp_fs_tape::OpenSpecific(MediaFSArchiveFileId_t const* id) {
    return HaveDrive("ndmp_fs_tape::OpenSpecific") ? OpenFile(id) : -1;
}
int ndmp_fs_tape::CloseSpecific(long markType) {
    // Read mode closes nothing on the drive.
    if (!m_bWriteMode) return CloseFile(markType);
    return HaveDrive("ndmp_fs_tape::CloseSpecific") ? CloseFile(markType) : -1;
}
long ndmp_fs_tape::WriteToMedia(char const* buffer, long length, int* endOfMedia) {
    // Cleared first so that a refused write cannot leave an old end-of-media flag with the caller.
    if (endOfMedia) *endOfMedia = 0;
    // A write of no bytes is passed on even without a drive object and does not set the
    // missing-drive error here.
    if (length == 0) return WriteBlock(buffer, length, endOfMedia);
    return HaveDrive("ndmp_fs_tape::WriteToMedia") ? WriteBlock(buffer, length, endOfMedia) : -1;
}
long ndmp_fs_tape::ReadFromMedia(char* buffer, long length) {
    return HaveDrive("ndmp_fs_tape::ReadFromMedia") ? ReadBlock(buffer, length) : -1;
}
int ndmp_fs_tape::UpdateNumPhysicalBytes(long long writeSeconds) { return UpdatePhysicalBytes(writeSeconds); }
int ndmp_fs_tape::RepositionMediaForWrite(bool& canRetry) { return RepositionForWrite(canRetry); }
long long ndmp_fs_tape::verifyMediaUsingChunkMapTrailer() {
    return HaveDrive("ndmp_fs_tape::verifyMediaUsingChunkMapTrailer") ? VerifyTrailer() : -1;
}
long long ndmp_fs_tape::IsMediaAndPositionValid() { return PositionValid(); }
bool ndmp_fs_tape::IsCurrentPositionEndOfValidData(bool& anotherFileMark) {
    // Set before the check because EndOfValidData is not called without a drive. False can then
    // mean either a missing drive or a position elsewhere.
    anotherFileMark = false;
    return HaveDrive("ndmp_fs_tape::IsCurrentPositionEndOfValidData") && EndOfValidData(anotherFileMark);
}
void ndmp_fs_tape::ResetFileMarkerOnMedia() {
    if (HaveDrive("ndmp_fs_tape::ResetFileMarkerOnMedia")) RewindAfterFailedUpdate();
}
