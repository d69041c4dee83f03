/*
 * Sets up the utility and holds its settings: the constructors all run one reset, setters then
 * overwrite single values, and the catalogue code reads them later. Setters must come after that
 * reset, since running it again puts the file marks, callbacks, job id and flags back to their
 * start values. The stop check and the display callback are the links back to the user, and the
 * registry pair turns exceptions into a plain true or false. The stop flag may be shared between
 * threads, so it is then read under its lock.
 */
#include "DR/CDRRestoreUtil.h"

#include <cstring>
#include <new>

#include "common/ZQlog.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqException.h"
#include "platform/base/ZqWipe.h"
#include "platform/config/ZqRegKey.h"
#include "platform/server/ZQJobQuery.h"

namespace {
// The registry key of the utility's own items.
constexpr char kDrRegistryKey[] = "DR";
}  // namespace

ZqCriticalSection CDRRestoreUtil::multiThreadCatalogLock;
ZqCriticalSection CDRRestoreUtil::multiThreadStartCatalogLock;
bool CDRRestoreUtil::isMultiThreaded = false;
// This pointer and the one to the flag stay null until other code sets them; isStopOperation falls
// back on the object's own flag while either is null.
ZqCriticalSection* CDRRestoreUtil::multiThreadStopByUserLock = nullptr;
bool* CDRRestoreUtil::multiThreadStopByUser = nullptr;
std::string CDRRestoreUtil::m_sBarCode;
bool CDRRestoreUtil::m_bErrorThrownToUser = false;

CDRRestoreUtil::CDRRestoreUtil(CDRDatabase* db) { InternalInit(db, "", 0); }
CDRRestoreUtil::CDRRestoreUtil(CDRDatabase* db, char* accessPath, int mediaType) { InternalInit(db, accessPath, mediaType); }
CDRRestoreUtil::CDRRestoreUtil() { InternalInit(nullptr, "", 0); }
CDRRestoreUtil::~CDRRestoreUtil() {
    clearAllMaps();
    delete m_pJobQuery;
    // The cache holds the user's pass phrases, the label copy the media password.
    for (std::string& p : m_lstPassPhrases) ZqWipe(p);
    ZqWipe(m_szOML, sizeof m_szOML);
}

void CDRRestoreUtil::SetRestoreLocation(char* path) { m_sRestoreLocation = path ? path : ""; }
bool CDRRestoreUtil::FinalizeRestore(bool) { return false; }
void CDRRestoreUtil::SetStartFileMarker(int fileMarker) { m_nStartFileMarker = fileMarker; }
void CDRRestoreUtil::SetEndFileMarker(int fileMarker) { m_nEndFileMarker = fileMarker; }

void CDRRestoreUtil::InternalInit(CDRDatabase* db, char const* accessPath, int mediaType) {
    // The utility owns its job query: a new set-up must not leak the one it had.
    delete m_pJobQuery;
    // Null at once, so that a later set-up or the destructor cannot delete the old query a second
    // time. While it is null the catalogue loop skips its check for a suspended job.
    m_pJobQuery = nullptr;
    m_nJobId = 0;
    m_bStopByUser = false;

    m_sAccessPath = accessPath ? accessPath : "";
    m_pDatabase = db;
    m_nMediaType = mediaType;
    m_nAFileId = 0;
    m_pfnNewAFCB = nullptr;
    m_pNewAFCBCtx = nullptr;
    m_pfnDisplayCB = nullptr;
    m_pDisplayCBCtx = nullptr;
    // Zero stands for "not set" in both marks: setCatalogFileMarks later turns a start of 0 into 2
    // and an end of 0 into -1, which means no end.
    m_nStartFileMarker = 0;
    m_nEndFileMarker = 0;

    clearAllMaps();
    m_nEncryptionType = 0;

    m_nBlockSize = 32;
    m_bDrReaderInitialized = false;
    m_bASRRestore = false;
    m_bSingleInstanced = false;
    m_bRestoreFileNames = false;
    m_nBytesRestored = 0;
    m_nTotalBytes = 0;
    m_nAMId = 0;
    m_bNdmp = false;
    m_sNdmpHost.clear();
    m_sNdmpString2.clear();
    m_sNdmpString3.clear();
    m_nNdmpNumber = 0;
    m_bNdmpBlockSizeProbed = false;

    if (!m_sAccessPath.empty() && m_nMediaType == kDrDiskMediaType) {
        // The catalogue stores this path with its chunks and compares it character by character,
        // so "/vol" and "/vol/" must both end up as "/vol/".
        if (m_sAccessPath.back() != '/') m_sAccessPath += '/';
        bool exists = false;
        std::string const marker = m_sAccessPath + kSingleInstanceMarker;
        // A failed lookup counts as no marker, which leaves the volume a plain one;
        // SetSingleInstancedData can still change that later.
        if (!CYjPath::Exists(marker.c_str(), exists).IsError() && exists) m_bSingleInstanced = true;
    }

    m_bEndOfTapeReached = false;
    m_nLastErrorCode = DrUtilErr::kNone;
}

void CDRRestoreUtil::SetLogFileName(char const* name) {
    // The program log shares the name: a name it cannot hold whole would send its lines to
    // another file, so the name is refused rather than cut.
    if (!name || std::strlen(name) >= sizeof dr_log_fname) {
        m_log.Debug("CDRRestoreUtil::SetLogFileName", "Log file name is longer than %zu characters; log file not changed",
                    sizeof dr_log_fname - 1);
        return;
    }
    m_log.init(name);
    ZqCriticalSectionLock guard(&logHandlelock);
    std::memcpy(dr_log_fname, name, std::strlen(name) + 1);
}

void CDRRestoreUtil::SetCatalogDbPath(std::string path) { m_sCatalogDbPath = std::move(path); }
void CDRRestoreUtil::SetJobId(unsigned long jobId) { m_nJobId = jobId; }
void CDRRestoreUtil::SetSingleInstancedData(bool singleInstanced) { m_bSingleInstanced = singleInstanced; }
void CDRRestoreUtil::SetNewAFCB(NewAFCB callback, void* context) {
    m_pfnNewAFCB = callback;
    m_pNewAFCBCtx = context;
}
void CDRRestoreUtil::SetDisplayCB(DisplayCB callback, void* context) {
    m_pfnDisplayCB = callback;
    m_pDisplayCBCtx = context;
}
bool CDRRestoreUtil::JobQueryInit() {
    delete m_pJobQuery;
    m_pJobQuery = nullptr;
    auto* query = new (std::nothrow) ZQJobQuery;
    if (!query) {
        m_log.Debug("CDRRestoreUtil::JobQueryInit", "Failed tp allocate memory for new job query object");
        return false;
    }
    // Here 0 means failure. The member is set only after a successful init, so a query that cannot
    // answer is never asked for a job's status.
    if (query->init(nullptr) == 0) {
        m_log.Debug("CDRRestoreUtil::JobQueryInit",
                    "Failed to initialize the job query object. Ignoring this error...Suspend/Resume job will have no "
                    "effect");
        delete query;
        m_pJobQuery = nullptr;
        return false;
    }
    m_pJobQuery = query;
    return true;
}
void CDRRestoreUtil::SetLastErrorMsg(char const* text) {
    // A null or empty text keeps the message already held.
    if (text && *text) m_sLastErrorMsg = text;
}
bool CDRRestoreUtil::isStopOperation() {
    if (isMultiThreaded && multiThreadStopByUserLock && multiThreadStopByUser) {
        ZqCriticalSectionLock guard(multiThreadStopByUserLock);
        // The shared flag replaces the object's own in both directions: a stop noted only in this
        // object is lost once the shared flag reads false.
        m_bStopByUser = *multiThreadStopByUser;
    }
    if (!m_bStopByUser) return false;
    m_log.Debug("CDRRestoreUtil::isStopOperation", "Receieved stop request from user.");
    return true;
}
bool CDRRestoreUtil::DisplayMsg(std::string& text, int kind) {
    // Without a callback the answer is true, so a caller without a user interface goes on.
    return m_pfnDisplayCB ? m_pfnDisplayCB(text, kind, m_pDisplayCBCtx) : true;
}
bool CDRRestoreUtil::GetRegisteryItemValue(char const* name, char* buffer, int size) {
    if (!buffer || size < 1) return false;
    try {
        ZqRegKey key(true);
        key.open(kDrRegistryKey, false);
        char const* value = key.getValue(name);
        if (!value) return false;
        // strncpy writes no NUL when the value fills the buffer, so the last byte is set by hand:
        // "abcd" into a buffer of 4 gives "abc". On a false return the buffer is left as it was.
        std::strncpy(buffer, value, static_cast<size_t>(size));
        buffer[size - 1] = '\0';
        return true;
    } catch (ZqException const&) {
        return false;
    }
}

bool CDRRestoreUtil::SetRegisteryItemValue(char const* name, char const* value) {
    try {
        ZqRegKey key(true);
        key.open(kDrRegistryKey, false);
        key.setValue(name, value);
        return true;
    } catch (ZqException const& e) {
        m_log.Debug("CDRRestoreUtil::SetRegisteryItemValue", "Registry error: %s", e.getMessage());
        return false;
    }
}
