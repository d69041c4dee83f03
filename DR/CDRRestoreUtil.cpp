#include "DR/CDRRestoreUtil.h"

ZqCriticalSection CDRRestoreUtil::multiThreadCatalogLock;
ZqCriticalSection CDRRestoreUtil::multiThreadStartCatalogLock;
bool CDRRestoreUtil::isMultiThreaded = false;
ZqCriticalSection* CDRRestoreUtil::multiThreadStopByUserLock = nullptr;
bool* CDRRestoreUtil::multiThreadStopByUser = nullptr;
std::string CDRRestoreUtil::m_sBarCode;
bool CDRRestoreUtil::m_bErrorThrownToUser = false;

CDRRestoreUtil::CDRRestoreUtil(CDRDatabase* db) { InternalInit(db, "", 0); }
CDRRestoreUtil::CDRRestoreUtil(CDRDatabase* db, char* accessPath, int mediaType) { InternalInit(db, accessPath, mediaType); }
CDRRestoreUtil::CDRRestoreUtil() { InternalInit(nullptr, "", 0); }
CDRRestoreUtil::~CDRRestoreUtil() { clearAllMaps(); }

void CDRRestoreUtil::SetRestoreLocation(char* path) { m_sRestoreLocation = path ? path : ""; }
bool CDRRestoreUtil::FinalizeRestore(bool) { return false; }
void CDRRestoreUtil::SetStartFileMarker(int fileMarker) { m_nStartFileMarker = fileMarker; }
void CDRRestoreUtil::SetEndFileMarker(int fileMarker) { m_nEndFileMarker = fileMarker; }

void CDRRestoreUtil::InternalInit(CDRDatabase* db, char const* accessPath, int mediaType) {
    m_pDatabase = db;
    m_sAccessPath = accessPath ? accessPath : "";
    m_nMediaType = mediaType;
}
void CDRRestoreUtil::SetLogFileName(char const* name) { m_log.init(name); }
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
bool CDRRestoreUtil::JobQueryInit() { return false; }
void CDRRestoreUtil::SetLastErrorMsg(char const* text) {
    if (text && *text) m_sLastErrorMsg = text;
}
bool CDRRestoreUtil::isStopOperation() { return m_bStopByUser; }
bool CDRRestoreUtil::DisplayMsg(std::string& text, int kind) {
    return m_pfnDisplayCB ? m_pfnDisplayCB(text, kind, m_pDisplayCBCtx) : true;
}
bool CDRRestoreUtil::GetRegisteryItemValue(char const*, char*, int) { return false; }
bool CDRRestoreUtil::SetRegisteryItemValue(char const*, char const*) { return false; }
