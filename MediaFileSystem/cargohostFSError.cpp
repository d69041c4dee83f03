// Media error display: the sentence a user sees and the job pending cause with its event.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "MediaFileSystem/SingleInstancerNames.h"
#include "MediaFileSystem/cargohostFS.h"
#include "platform/base/MDLock.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqFormat.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMEventIds.h"

namespace {

// The pending cause follows the media kind: 0 takes the tape cause, 1 the disk cause and 2 the
// cloud cause. RaiseErrorEvent picks between the first two, while DisplayError sets the cloud
// cause itself.
constexpr int kCauseTape = MMEvent::kCauseTape;
constexpr int kCauseDisk = MMEvent::kCauseDisk;
constexpr int kCauseCloud = MMEvent::kCauseCloud;
constexpr int kSeverity = 6;

// Where an event of a code is raised.
enum class Scope { TapeContext, Always, DiskOnly, DiskOrTapeContext };

// One extra event argument of a code.
enum class Extra { None, LibraryAlias, DriveAlias, PathTwice, Path, MediaHostName };

// What the "%s" of a reason text are filled with.
enum class Fill { None, Path, PathTwice, Library, Drive };

// Which condition selects a row's second reason and event code.
enum class Variant { None, DiskMedium, NotTapeKind };

// Everything DisplayError says about one error code.
struct ErrorRow {
    unsigned long code;
    // Decides whether an event is raised, not whether the sentence is built. A code outside its
    // scope still gets its reason text and its log line.
    Scope scope;
    int messageType;
    // Independent of fill: a row may put the library into the sentence and still send the drive
    // alias with the event, as the row of kLibraryNotReached does.
    Extra extra;
    char const* reason;  // null: no reason
    // Must suit the number of "%s" in reason and in otherReason, since one fill serves both texts.
    Fill fill;
    Variant variant = Variant::None;
    char const* otherReason = nullptr;
    int otherEventCode = 0;  // 0: the event id of the code
    // Makes DisplayError also flag the drive record as needing cleaning.
    bool marksCleaning = false;
};

// Rows are looked up by code and the first match wins, so a second row for the same code would
// have no effect. A null reason, as for kDiskFull on tape, gives a sentence without a reason of
// its own, while its otherReason serves the other media kinds.
constexpr ErrorRow kRows[] = {
    {MMErr::kImpersonation, Scope::DiskOnly, 300, Extra::None, "User impersonation failed.", Fill::None},
    {MMErr::kScsiTargetBusy, Scope::TapeContext, 100, Extra::None,
     "The device is busy or not yet initialized Please check whether the device is initialized and working properly",
     Fill::None},
    {MMErr::kTapeCrcError, Scope::TapeContext, 300, Extra::None,
     "The drive reported a CRC error This could be due to the drive needs cleaning or the tape used is old. Please "
     "retry the operation after cleaning the drive and use a different tape",
     Fill::None, Variant::DiskMedium,
     "The drive reported a CRC error This could be due to a bad block on the disk. Please run disk utilities to "
     "correct this problem.",
     MMEvent::kDiskCrcError},
    {MMErr::kInvalidBlockSize, Scope::TapeContext, 300, Extra::None,
     "The block size is incorrect on the tape  Please format the tape using ReelProbe.exe application and try again "
     "For more help call Tesmar Customer Support",
     Fill::None},
    {MMErr::kTapeHardwareError, Scope::TapeContext, 100, Extra::None,
     "Please check whether the correct version of drivers have been installed for this device Please check whether "
     "the SCSI Bus is terminated properly ",
     Fill::None},
    {MMErr::kDriveNotResponding, Scope::TapeContext, 100, Extra::None,
     "Drive did not respond to commands properly May be there are too many drives on the SCSI Bus operating at the "
     "same time Try reducing the number of drives on the SCSI Bus Try reducing the synchronous transfer rate on the "
     "SCSI Controller Or may be two controlling programs are accessing the library concurrently For more details "
     "please check to see a corresponding Operating System event for this device ",
     Fill::None},
    {MMErr::kWriteProtected, Scope::TapeContext, 100, Extra::None,
     "The media is write protected Please change the write protect settings on the tape and retry the job",
     Fill::None},
    // A disk-full event belongs to mount paths and to tapes in their context.
    {MMErr::kDiskFull, Scope::DiskOrTapeContext, 500, Extra::Path, nullptr, Fill::Path, Variant::NotTapeKind,
     "The mount path %s is full Add a new mount path to a different disk so that the job can resume "},
    {MMErr::kMediaChanged, Scope::TapeContext, 300, Extra::None,
     "The tape that was in the drive has been replaced or removed Please make sure that the intended tape is in the "
     "drive",
     Fill::None},
    {MMErr::kNoDevice, Scope::TapeContext, 100, Extra::None,
     "No media found in drive Please make sure that the media in the drive is not accessed by any other applications",
     Fill::None},
    {MMErr::kScsiBusReset, Scope::TapeContext, 100, Extra::None,
     "Device did not respond to commands properly The SCSI Controller reset the SCSI Bus For more details please "
     "check to see a corresponding Operating System event for this device ",
     Fill::None},
    {MMErr::kEndOfData, Scope::TapeContext, 500, Extra::None, "The end-of-data marker was reached during an operation ",
     Fill::None},
    {MMErr::kTapeError, Scope::TapeContext, 100, Extra::LibraryAlias,
     "Unable to communicate with the device %s Please check whether the correct version of drivers have been "
     "installed for this devicePlease check whether the device have been configured properly",
     Fill::Library},
    {MMErr::kBusy, Scope::TapeContext, 300, Extra::None,
     "The drive is being used by another application or by another job Please wait and retry the job later",
     Fill::None},
    {MMErr::kDriveNeedsCleaning, Scope::TapeContext, 100, Extra::None,
     "The drive requires cleaning Please retry after cleaning the drive ", Fill::None, Variant::None, nullptr, 0,
     true},
    {MMErr::kEndOfTape, Scope::TapeContext, 300, Extra::None,
     "The Physical End of Tape Reached. This could be because Early Warning for LEOT has not received from the Tape "
     "Drive.",
     Fill::None},
    {MMErr::kFileExists, Scope::TapeContext, 300, Extra::PathTwice,
     "Backup file already exists on the path %s  This could be due to an error in previous deconfiguration of mount "
     "path %s",
     Fill::PathTwice},
    {MMErr::kLibraryNotReached, Scope::TapeContext, 100, Extra::DriveAlias,
     "Unable to communicate with the device %s Please check whether the correct version of drivers have been "
     "installed for this device",
     Fill::Library},
    {MMErr::kDriveWriteError, Scope::TapeContext, 100, Extra::DriveAlias,
     "Error occurred while writing to the drive %s Check whether the drive is online and connected properly Please "
     "check whether the correct version of drivers have been installed for this device",
     Fill::Drive},
    {MMErr::kBackupFileMissing, Scope::TapeContext, 300, Extra::PathTwice,
     "Backup file does not exist on the path %s Check whether the path %s is accessible and the backup file exists "
     "at that location ",
     Fill::PathTwice},
    {MMErr::kIoError, Scope::TapeContext, 100, Extra::DriveAlias,
     "Error occurred while reading from the drive %s Check whether the drive is online and connected properly Please "
     "check whether the correct version of drivers have been installed for this device",
     Fill::Drive, Variant::NotTapeKind,
     "Check whether the drive is online and connected properly Please check whether the correct version of drivers "
     "have been installed for this device "},
    {MMErr::kDeviceNeedsReinit, Scope::TapeContext, 100, Extra::None,
     "The indicated device requires reinitialization due to hardware errors Please check whether the correct version "
     "of drivers have been installed for this device ",
     Fill::None},
    {MMErr::kLibraryDoorOpen, Scope::TapeContext, 100, Extra::None,
     "The operation failed since the library door is opened Retry the job after completing the operations with "
     "library",
     Fill::None},
    {MMErr::kDeviceNotReached, Scope::TapeContext, 100, Extra::DriveAlias,
     "Unable to communicate with the device %s Please check whether the correct version of drivers have been "
     "installed for this device ",
     Fill::Library},
    {MMErr::kItemNotFound, Scope::Always, 100, Extra::Path, "Check whether the path %s is accessible", Fill::Path},
    {MMErr::kAccessDenied, Scope::Always, 100, Extra::Path,
     "Check whether the path %s is accessible. Permission denied Error", Fill::Path},
    {MMErr::kNetworkPathNotFound, Scope::DiskOnly, 300, Extra::MediaHostName, "The specified Network path is not accessible",
     Fill::None},
};

// Null is a normal answer: the caller then has no reason text, and EventOf falls back to the event
// of the code itself. The pointer refers to the constant table, so nobody frees it.
ErrorRow const* RowOf(unsigned long code) {
    for (auto const& r : kRows) {
        if (r.code == code) return &r;
    }
    return nullptr;
}

// A reason text with its "%s" filled in.
std::string ReasonText(char const* text, Fill fill, std::string const& path, std::string const& library,
                       std::string const& drive) {
    // A row without a reason yields an empty string, which DisplayError takes as "no reason" when
    // it logs and when it joins the sentence.
    if (!text) return {};
    // Both arguments are passed whatever the text holds, so a text may contain at most two "%s".
    // The pointers refer to the caller's strings, which outlive the call.
    char const* first = "";
    char const* second = "";
    switch (fill) {
    case Fill::None: break;
    case Fill::Path: first = path.c_str(); break;
    case Fill::PathTwice: first = second = path.c_str(); break;
    case Fill::Library: first = library.c_str(); break;
    case Fill::Drive: first = drive.c_str(); break;
    }
    return ZqFormat(text, first, second);
}

// Where an error happened: the path, and on tape the library, drive and barcode.
struct ErrorPlace {
    std::string path;
    std::string libraryAlias;
    std::string driveAlias;
    std::string barcode;
    // True only for kind 0 with library alias, drive alias and barcode all known. It gates both
    // the place named in the sentence and the events of the tape-scoped rows.
    bool tapeContext = false;
    std::string libraryText;  // "UNKNOWN" when there is no alias
    std::string driveText;
};

// Gathers the names once, so that sentence and event agree on them. For a disk the aliases are
// read as well, but tapeContext stays false.
ErrorPlace PlaceOf(std::string const& path, ZQMMdriveInfo& drive, ZQMMmedInfo& medium, int mediaKind) {
    ErrorPlace p;
    p.path = path;
    p.libraryAlias = drive.getLibraryAlias();
    p.driveAlias = drive.getDriveAlias();
    p.barcode = medium.getBarcode();
    // One missing name is enough to drop the context: with a library and drive alias but an empty
    // barcode, the sentence names no place and a TapeContext row raises no event.
    p.tapeContext = mediaKind == 0 && !p.libraryAlias.empty() && !p.driveAlias.empty() && !p.barcode.empty();
    p.libraryText = p.libraryAlias.empty() ? "UNKNOWN" : p.libraryAlias;
    p.driveText = p.driveAlias.empty() ? "UNKNOWN" : p.driveAlias;
    return p;
}

// The sentence's opening that names the place; on tape only with the whole context.
std::string LocationText(int mediaKind, ErrorPlace const& p) {
    if (mediaKind != 0) return ZqFormat("Error occurred in Magnetic Media, Path [%s]. ", p.path.c_str());
    // The sentence then begins with the caller's text. Naming part of the place would leave empty
    // brackets in it.
    if (!p.tapeContext) return std::string();
    return ZqFormat("Error occurred in Library [%s], Drive Name [%s], Barcode [%s], Path [%s]. ",
                    p.libraryAlias.c_str(), p.driveAlias.c_str(), p.barcode.c_str(), p.path.c_str());
}

// Whether a row's second reason and event code apply.
bool UsesOtherReason(ErrorRow const& row, int mediaKind, bool mediaTape) {
    // The two variants test different things: DiskMedium looks at the file system's own tape flag,
    // NotTapeKind at the media kind that the caller of DisplayError gave.
    switch (row.variant) {
    case Variant::None: break;
    case Variant::DiskMedium: return !mediaTape;
    case Variant::NotTapeKind: return mediaKind != 0;
    }
    return false;
}

// The event a code raises, if it is prepared for this kind of medium at all.
struct ErrorEvent {
    // These defaults serve a code without a row: its event is raised on tape and disk alike, with
    // message type 300 and no extra argument.
    bool prepare = true;
    int messageType = 300;
    int eventCode = 0;
    Extra extra = Extra::None;
};

// A code without a row raises its own event on every kind.
ErrorEvent EventOf(ErrorRow const* row, bool other, int mediaKind, bool tapeContext, unsigned long code) {
    ErrorEvent e;
    // Taken from the code first, so that it holds for codes without a row and for rows whose
    // otherEventCode is 0.
    e.eventCode = MMS2BaseError::getEvEventErrorCodeID(static_cast<int64_t>(code));
    if (!row) return e;
    switch (row->scope) {
    case Scope::TapeContext: e.prepare = tapeContext; break;
    case Scope::Always: e.prepare = true; break;
    case Scope::DiskOnly: e.prepare = mediaKind == 1; break;
    case Scope::DiskOrTapeContext: e.prepare = mediaKind == 1 || tapeContext; break;
    }
    e.messageType = row->messageType;
    // Replaces the id only when the second reason applies and the row names its own event. For
    // kIoError on a disk the second reason is used, but otherEventCode is 0, so the id of the code
    // stays.
    if (other && row->otherEventCode != 0) e.eventCode = row->otherEventCode;
    e.extra = row->extra;
    return e;
}

// Streams the event's arguments into the client and then raises the event. The order is place,
// event code, extra argument. For a full disk at /mp the client receives "/mp", the event code and
// "/mp" again.
void RaiseErrorEvent(ZQJobClient& client, int mediaKind, ErrorPlace const& p, ErrorEvent const& e,
                     std::string const& mediaHostName) {
    int cause;
    if (mediaKind == 0) {
        cause = kCauseTape;
        client << p.libraryText.c_str() << (p.driveAlias.empty() ? " " : p.driveAlias.c_str())
               << (p.barcode.empty() ? "UNKNOWN" : p.barcode.c_str()) << p.path.c_str();
    } else {
        cause = kCauseDisk;
        client << p.path.c_str();
    }
    client << static_cast<unsigned int>(e.eventCode);
    switch (e.extra) {
    case Extra::None: break;
    case Extra::LibraryAlias: client << p.libraryText.c_str(); break;
    case Extra::DriveAlias: client << (p.driveAlias.empty() ? " " : p.driveAlias.c_str()); break;
    case Extra::PathTwice: client << p.path.c_str() << p.path.c_str(); break;
    case Extra::Path: client << p.path.c_str(); break;
    case Extra::MediaHostName: client << mediaHostName.c_str(); break;
    }
    // Comes last because the arguments must already be in the client when cause and event are set.
    client.setPendingCauseAndEvent(cause, kSeverity, 0, false, static_cast<EvMessageType>(e.messageType), false,
                                   JM_ALERT_COLOR_NONE, JM_PENDING_CAUSE_FLAGS_NONE, 0,
                                   static_cast<uint32_t>(e.eventCode));
}

}  // namespace

// Creates the job client on first use and keeps it in m_pJobClient for later calls. False means
// there is no client, and a later call starts again from the beginning.
bool media_fsTapeCat::InitJobClient() {
    if (m_pJobClient) return true;
    std::string server;
    if (!GetCentralServerName(server)) {
        SetErrorString("Failed to Get Ardhive Name to instantiate the Job Client object in media_fs");
        return false;
    }
    m_pJobClient = new (std::nothrow) ZQJobClient();
    if (!m_pJobClient) return false;
    if (!m_pJobClient->init(server.c_str(), 2, JobId())) {
        Log(1, "ERROR! Could not init with Job Manager");
        SetErrorString("Failed to instantiate the Job Client object ");
        // A client that failed to initialise must not stay in the member: the test at the top
        // would take it for a working one on the next call.
        delete m_pJobClient;
        m_pJobClient = nullptr;
        return false;
    }
    return true;
}

// Turns an error code into a log line, a job event and the sentence kept in m_sErrorString. Cloud
// errors take a short path of their own. For tape and disk, PlaceOf collects the names, RowOf
// finds the table row, ReasonText and EventOf derive text and event from it, and RaiseErrorEvent
// sends the event if the row's scope allows. The sentence is stored even when no event is raised,
// but the early returns leave the previous one in place.
void media_fsTapeCat::DisplayError(unsigned long code, int mediaKind, char const* text) {
    if (m_nMediaOpType == DM_USER_APPLN_DR_READER || code == 0) return;
    // Both records are dereferenced below, for the media id and for the drive and library names.
    if (!m_pDriveInfo || !m_pVolInfo) {
        Log(1, "DisplayError: no volume or drive record; error %lu is not displayed", code);
        return;
    }
    if (!InitJobClient() || !m_pJobClient) {
        Log(-1, "Failed to allocate memory for Backup Job Object");
        SetErrorString("Failed to instantiate the Job Client object ");
        return;
    }
    // Folds every kind other than 0 and 2 into 1, so 5 is handled as a disk. EventOf compares with
    // 1 exactly and relies on this.
    if (mediaKind != 0 && mediaKind != 2) mediaKind = 1;
    char const* const callerText = text ? text : "";
    std::string const path = m_szPath;

    // Needs the media id of the volume record before PlaceOf asks it for the barcode.
    ZQMMmedInfo medium(m_pMsgInstance);
    medium.setMediaID(m_pVolInfo->getMediaID());

    // The table holds tape and disk advice, so cloud errors bypass it. The caller's text is not
    // used here, and the stored sentence is replaced outright.
    if (mediaKind == 2) {
        int const eventCode = MMS2BaseError::getEvEventErrorCodeID(static_cast<int64_t>(code));
        *m_pJobClient << path.c_str() << static_cast<unsigned int>(eventCode);
        m_pJobClient->setPendingCauseAndEvent(kCauseCloud, kSeverity, 0, false, EV_MSG_TYPE_100, false,
                                              JM_ALERT_COLOR_NONE, JM_PENDING_CAUSE_FLAGS_NONE, 0,
                                              static_cast<uint32_t>(eventCode));
        m_sErrorString = ZqFormat("Error occurred in Cloud Storage Library Path [%s], Error Code [%lu].", path.c_str(), code);
        Log(1, "The operation failed because %s", m_sErrorString.c_str());
        return;
    }

    ErrorPlace const place = PlaceOf(path, *m_pDriveInfo, medium, mediaKind);
    std::string const location = LocationText(mediaKind, place);
    ErrorRow const* const row = RowOf(code);
    // The row is tested first because a code without a row has no variant to ask about.
    bool const other = row && UsesOtherReason(*row, mediaKind, m_bMediaTape);
    // Depends on the row alone, so the drive is marked even when the tape context is incomplete
    // and no event goes out.
    if (row && row->marksCleaning) {
        Log(1, "Marking that the drive needs cleaning ");
        m_pDriveInfo->setDriveNeedsCleaning();
    }
    std::string const reason = row ? ReasonText(other ? row->otherReason : row->reason, row->fill, path,
                                                place.libraryText, place.driveText)
                                   : std::string();
    ErrorEvent const event = EventOf(row, other, mediaKind, place.tapeContext, code);

    if (!reason.empty()) {
        Log(1, "The operation failed because %s errorno %lu", reason.c_str(), code);
    } else {
        Log(1, "The operation failed. errorno [%lu]", code);
    }
    if (event.prepare) RaiseErrorEvent(*m_pJobClient, mediaKind, place, event, m_sMediaHostName);

    // For a disk at /mp and the text "Write failed" this gives "Error occurred in Magnetic Media,
    // Path [/mp]. Write failed. ", to which the next line adds the explanation.
    std::string const sentence = location + callerText + ". ";
    // Without a reason, the text already in m_sErrorString, for example one left by
    // GetWindowsErrorString, is kept as the explanation at the end. With a reason the old text is
    // dropped.
    m_sErrorString = reason.empty() ? sentence + m_sErrorString : sentence + reason;
}

// Describes an errno value through strerror_r, despite the name. The text replaces m_sErrorString,
// where DisplayError can pick it up, and the returned pointer is good only until that string
// changes again.
char const* media_fsTapeCat::GetWindowsErrorString(unsigned int errorNumber) {
    char buf[256] = {};
    // This form of strerror_r returns the text, which need not lie in buf, so the returned pointer
    // must be used and not the buffer.
    char const* t = strerror_r(static_cast<int>(errorNumber), buf, sizeof buf);
    m_sErrorString = t ? t : "";
    return m_sErrorString.c_str();
}

// Copies the sentence stored by DisplayError or GetWindowsErrorString; no database is asked. A
// text that does not fit is cut, and the result is terminated for any size above 0.
void media_fsTapeCat::GetDataBaseErrorString(char* buffer, int size) const {
    if (!buffer || size <= 0) return;
    std::snprintf(buffer, static_cast<size_t>(size), "%s", m_sErrorString.c_str());
}

// Fills the message that GetErrorString returns, which is separate from m_sErrorString. Null
// clears it, and longer texts are cut to 1023 characters. The text must not point into m_szMessage
// itself, because snprintf does not allow source and target to overlap.
void media_fsTapeCat::SetErrorString(char const* text) {
    std::snprintf(m_szMessage, sizeof m_szMessage, "%s", text ? text : "");
}

// ---------------------------------------------------------------------------------------
// Chunk or mount path to blame

namespace {

constexpr char const* kProbeFile = "ReadWriteTest.txt";
// Serialises probes of all processes: the probe file has one fixed name per mount path.
constexpr char const* kProbeLockName = "ZQMountPathProbeLock";
// Five minutes in milliseconds. IsMarkChunkBadMMError treats a lock that was not obtained like a
// failed probe.
constexpr uint32_t kProbeLockMs = 300000;

bool InList(long long e, std::initializer_list<long long> list) {
    for (long long v : list) {
        if (v == e) return true;
    }
    return false;
}

// Writes, re-reads and deletes the probe file; true when every step worked.
bool ProbeMountPath(CFSInterface* fs, CFileInterface* file, std::string const& probe) {
    // The only step that may create the file. If it fails there is nothing to read back, and the
    // function leaves before the clean-up.
    if (file->Open(probe.c_str(), CFileInterface::kOpenSetCreateReadWrite, 0600).IsError()) {
        return false;
    }
    static constexpr char kContent[] = "ZQMEDIALABEL";
    // Twelve letters and the terminating NUL, which is written too.
    static_assert(sizeof kContent == 13);
    uint32_t written = 0;
    // A short write counts as a failure even when the call reports no error.
    bool ok = file->Write(kContent, sizeof kContent, &written).IsError() == false && written == sizeof kContent;
    // Opened anew, this time without the create mode, so the step fails if the file just written
    // cannot be found again.
    if (ok) ok = !file->Open(probe.c_str(), CFileInterface::kOpenSetReadWrite, 0600).IsError();
    if (ok) {
        char buffer[256];
        uint32_t got = 0;
        ok = !file->Read(buffer, sizeof buffer, &got).IsError();
    }
    // Reached after a failed write or read as well, so that no probe file is left on the mount
    // path on purpose. The results of closing and deleting do not change the answer.
    file->Close();
    fs->DeleteFile(probe.c_str());
    return ok;
}

}  // namespace

// Decides in stages, and the first that applies wins: error codes that settle the matter for any
// type, then codes judged by mount path type, and last a live probe of the mount path. If the
// probe works, the mount path is fit for use and the chunk gets the blame. Whatever prevents a
// verdict gives false, so a chunk is not condemned on missing evidence.
bool IsMarkChunkBadMMError(long long mmError, CFSInitParams* params, std::string path, int* reason) {
    // Lets the code below set the reason without testing for a null pointer each time.
    int scratch = 0;
    int& why = reason ? *reason : scratch;
    if (!params) {
        why = 0;
        return false;
    }
    // This exit leaves reason unwritten, so a caller that reads it must initialise it. The same
    // code on other types also ends in false, but with reason 3759.
    if (params->iSubType == 3 && params->iType == 2 && mmError == MMErr::kTapeHardwareError) return false;
    // These codes blame the chunk whatever the mount path type, and no probe is made.
    if (InList(mmError, {68013, MMErr::kCorruptData})) {
        why = 3763;
        return true;
    }
    // These codes blame the mount path for every type. They must be tested before the probe, which
    // could succeed a moment later and turn the blame on the chunk.
    if (InList(mmError, {MMErr::kNoInterface, MMErr::kIncompatibleVersion, MMErr::kTapeHardwareError,
                         MMErr::kDriveNotResponding, MMErr::kTapeError, MMErr::kBusy, MMErr::kDeviceNotReached,
                         MMErr::kAccessDenied, 1007, MMErr::kStorageHardwareError, 1205, MMErr::kReadTooShort})) {
        why = 3759;
        return false;
    }
    // Type 1 is settled by the code alone and never reaches the probe. 44107 gives true with 3781,
    // 1200 gives false with 3786, and a code in neither list gives false with 3788.
    if (params->iType == 1) {
        if (InList(mmError, {MMErr::kItemNotFound, MMErr::kPathNotFound, 44107, 44111})) {
            why = 3781;
            return true;
        }
        why = InList(mmError, {1200, MMErr::kNetworkPathNotFound, 1209, 44036}) ? 3786 : 3788;
        return false;
    }
    if (params->iType == 2 && InList(mmError, {MMErr::kBadParameter, 52500, 52501, 52504, 52505, 52506, 52509})) {
        why = 3805;
        return false;
    }

    // Clears the reason for the exits below that set none: an empty path, no file system
    // interface, or a path without the library folder.
    why = 0;
    if (path.empty()) return false;
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    if (!fs) return false;

    // Such a path carries more than a plain folder, so its inner path takes its place before the
    // library folder is searched. The parameter is a copy, and the caller's string stays as it
    // was.
    if (media_fsTapeCat::IsDataServerMountPath(path)) {
        DataServerMountPathInfo info;
        if (!media_fsTapeCat::ParseDataServerMountPath(path, info)) {
            why = 3826;
            return false;
        }
        path = info.sPath;
    }
    // Unifies the slashes first, so that the search does not depend on which kind the path was
    // written with.
    std::string const normalised = convertSlashes(path.c_str());
    size_t const at = normalised.find(sifs::kLibraryFolder);
    if (at == std::string::npos) return false;
    // Keeps the path up to and including the library folder: found at position 10 with a length of
    // 8, it leaves the first 18 characters. The probe thus tests the mount path and not the
    // chunk's own folder.
    std::string const folder = normalised.substr(0, at + std::strlen(sifs::kLibraryFolder));

    try {
        // Declared first in the block, so it is destroyed last: the folder check, the probe and
        // the release of the file object all happen while it is in place.
        CImpersonator impersonation(reinterpret_cast<void*>(static_cast<uintptr_t>(params->User.ullToken)));
        bool exists = false;
        if (fs->PathExists(folder.c_str(), &exists).IsError() || !exists) {
            why = 3849;
            return false;
        }
        std::unique_ptr<CFileInterface> file;
        {
            // Held in a scope of its own because the same lock is taken again below; keeping it
            // until then would block the thread on itself unless the lock is recursive.
            std::lock_guard process(CFSInitParams::m_ReadWriteLock);
            file.reset(CFileInterface::GetFileInterfaceInstance(fs->GetInitParams()));
        }
        if (!file) {
            why = 3862;
            return false;
        }
        // Threads of this process are held back first, then other processes by the named lock.
        // Without both, another probe could delete the shared file between this one's write and
        // its reopening.
        std::lock_guard process(CFSInitParams::m_ReadWriteLock);
        MDLock named(kProbeLockName);
        MDLockGuard hosts(named, kProbeLockMs);
        // The order of the tests matters: without the named lock the probe is not started. A lock
        // not obtained and a failed probe share reason 3901.
        if (!hosts.held() || !ProbeMountPath(fs.get(), file.get(), CYjPath::Append(folder, kProbeFile))) {
            why = 3901;
            return false;
        }
    } catch (ZqException const&) {
        // The mount path could not even be tried: never blame the chunk for that.
        why = 3901;
        return false;
    }
    // The mount path could be written and read just now, so the error is put down to the chunk.
    why = 3889;
    return true;
}
