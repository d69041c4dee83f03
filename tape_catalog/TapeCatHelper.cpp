/*
 * Prepares and runs one catalogue pass, then lets go of what it used. InitializeDB decides from
 * the restart file whether an earlier catalogue is continued or wiped and leaves a database in
 * m_database; AttachDatabase puts a caller's database there instead. StartCatalog then builds the
 * restore utility over that database, runs it between two file marks, copies its results into the
 * helper and releases both objects. Media path, media type, job id, NDMP record and
 * single-instance mark therefore have to be set before StartCatalog. The mount-path methods work
 * beside this flow, on the file-system agent's entries and on volume folder names.
 */
#include "tape_catalog/TapeCatHelper.h"

// Construction, the restart check, the database and the catalogue pass; the export is in
// TapeCatCapture.cpp.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "DR/CDRRestoreUtil.h"
#include "DR/DRDatabase.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "platform/base/YjFile.h"
#include "platform/config/FileSystemAgent.h"
#include "platform/fs/FileInterface.h"
#include "platform/log/EventManager.h"

namespace {

// Restart, label and trailer copies hold what the media told: only their owner reads them.
constexpr uint32_t kCatalogRestartFileMode = 0600;

// The folder of a database name (directory and base name): the text before its last "/", the
// root for a name directly under it; false when the name has no "/".
bool DatabaseFolder(std::string const& name, std::string& folder) {
    size_t const slash = name.rfind('/');
    if (slash == std::string::npos) return false;
    // "/cat/job7" gives "/cat". For "/job7" the slash is at 0 and the substring would be empty, so
    // the root is named outright.
    folder = slash == 0 ? std::string("/") : name.substr(0, slash);
    return true;
}

// Returned by value: callers take c_str() of the temporary, which lives until the logging call
// around it has finished.
std::string UtilErrorText(CYjError const& e) { return e.AsString(); }

// The catalogue run's restore utility. Its base's destructor is not virtual: every one this
// file makes is of this final type and is deleted as such.
class CatalogRestoreUtil final : public CDRRestoreUtil {
public:
    using CDRRestoreUtil::CDRRestoreUtil;
};

// The database goes before the restore utility that points to it; one the caller keeps is only
// let go.
void Release(CDRDatabase*& database, bool& owned, CDRRestoreUtil*& restoreUtil) {
    // An owned database is shut down with Done before it is deleted; for an attached one both
    // steps are left to the caller.
    if (database && owned) {
        database->Done();
        delete database;
    }
    // Both pointers end up null, so a second call, such as the destructor's after
    // CleanupForCatalog, finds nothing to release.
    database = nullptr;
    // Back to the default, so that an earlier attachment does not carry over to the next database.
    // AttachDatabase has to clear the flag after this call for the same reason.
    owned = true;
    // The cast holds because InitializeRestoreUtil, where the utility is made, creates this very
    // type; a null pointer stays null and deleting it does nothing.
    delete static_cast<CatalogRestoreUtil*>(restoreUtil);
    restoreUtil = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The NDMP record

_TapeCatNdmpInfo::_TapeCatNdmpInfo() { Initialize(); }

_TapeCatNdmpInfo::_TapeCatNdmpInfo(_TapeCatNdmpInfo const& other)
    : ndmpHost(other.ndmpHost),
      ndmpString2(other.ndmpString2),
      ndmpString3(other.ndmpString3),
      ndmpNumber(other.ndmpNumber) {}

_TapeCatNdmpInfo& _TapeCatNdmpInfo::operator=(_TapeCatNdmpInfo const& other) {
    ndmpHost = other.ndmpHost;
    ndmpString2 = other.ndmpString2;
    ndmpString3 = other.ndmpString3;
    ndmpNumber = other.ndmpNumber;
    return *this;
}

_TapeCatNdmpInfo::~_TapeCatNdmpInfo() = default;

void _TapeCatNdmpInfo::Initialize() {
    ndmpHost.clear();
    ndmpString2.clear();
    ndmpString3.clear();
    ndmpNumber = -1;
}

// ---------------------------------------------------------------------------------------
// Life of a helper

TapeCatHelper::TapeCatHelper() { Initialize(); }

TapeCatHelper::TapeCatHelper(std::string, std::string mediaPath, int mediaType, unsigned long jobId) {
    // Has to come before the setters, since it clears the media path.
    Initialize();
    setMediaPath(std::move(mediaPath));
    setMediaType(mediaType);
    SetJobId(jobId);
}

TapeCatHelper::~TapeCatHelper() { DeInitialize(); }

// Sets the pointers to null without releasing anything, so a helper that holds a database or a
// utility needs DeInitialize first. Job id, media type, mount path, media id and error text keep
// their values.
void TapeCatHelper::Initialize() {
    m_mediaPath.clear();
    m_catalogDbName.clear();
    m_database = nullptr;
    m_restoreUtil = nullptr;
    m_ownsDatabase = true;
    m_startFM = 0;
    m_endFM = 0;
    m_singleInstanced = false;
    m_endOfTapeReached = false;
    m_hasNdmpInfo = false;
    m_errorCode = static_cast<uint64_t>(-1);
}

// Run after a successful pass. The database name stays, unlike in DeInitialize, while the file
// marks return to 0: another pass needs its marks set again and a database from InitializeDB or
// AttachDatabase.
void TapeCatHelper::CleanupForCatalog() {
    Release(m_database, m_ownsDatabase, m_restoreUtil);
    m_endFM = 0;
    m_startFM = 0;
}

void TapeCatHelper::DeInitialize() {
    Release(m_database, m_ownsDatabase, m_restoreUtil);
    m_catalogDbName.clear();
}

// Whatever the helper held is released first, including a restore utility, because that one was
// built over the previous database. The name matters too: InitializeRestoreUtil takes the
// catalogue folder from it.
void TapeCatHelper::AttachDatabase(CDRDatabase* database, std::string name) {
    Release(m_database, m_ownsDatabase, m_restoreUtil);
    m_database = database;
    m_ownsDatabase = false;
    m_catalogDbName = std::move(name);
}

void TapeCatHelper::SetError(unsigned long code, std::string text) {
    m_errorCode = code;
    m_errorText = std::move(text);
}

// Having been called is what turns NDMP on for the utility, not the content of the record.
// InitializeRestoreUtil copies the fields, so a record set after the utility exists does not reach
// it.
void TapeCatHelper::SetNdmpInfo(_TapeCatNdmpInfo info) {
    m_ndmpInfo = info;
    m_hasNdmpInfo = true;
}

// ---------------------------------------------------------------------------------------
// The catalogue database

bool TapeCatHelper::InitializeDB(std::string name) {
    // Works in three stages: judge the restart file, wipe the earlier catalogue if that file is
    // not usable, then open a complete set of database files or create a new one.
    static constexpr char kFn[] = "TapeCatHelper::InitializeDB";
    static constexpr char kRestartFn[] = "ReadRestartString";
    long long const job = static_cast<long long>(m_jobId);
    if (name.empty()) {
        m_log.DebugLvl(kFn, -1, job, "Catalog database name sent is empty.");
        return false;
    }
    // A database already held, made here or attached, is kept as it is; the name passed in is not
    // compared with it.
    if (m_database) {
        m_log.DebugLvl(kFn, 0, job, "Catalog database already initialized.");
        return true;
    }
    // Without a folder the restart file and the files to clean would be looked for wherever
    // the process happens to run, and the pass could never start anyway.
    std::string folder;
    if (!DatabaseFolder(name, folder)) {
        m_log.DebugLvl(kFn, -1, job, "Incorrect catalog database path (%s)", name.c_str());
        return false;
    }

    m_log.DebugLvl(kFn, 0, job, "Going to create/open catalog DB - %s", name.c_str());
    m_database = new (std::nothrow) CDRDatabase();
    if (!m_database) return false;
    // Set before any later step can fail, so that a database left behind by a failed return is
    // still deleted by Release.
    m_ownsDatabase = true;
    (void)m_database->Init();

    // A missing restart file counts as valid: database files already there are kept, and an empty
    // restart file is created. If that file is still empty at the next start, neither key is found
    // in it and the catalogue is wiped.
    bool restartValid = true;
    std::string const restartFile = CDRRestoreUtil::RestartFileName(folder, m_jobId);
    bool exists = false;
    if (CYjPath::Exists(restartFile.c_str(), exists).IsError()) exists = false;
    CYjFile file;
    if (exists) {
        if (file.Open(restartFile.c_str(), CFileInterface::kOpenSetRead, 0).IsError()) {
            m_log.DebugLvl(kRestartFn, 0, job, "Failed to open restart string file(%s)", restartFile.c_str());
            // A file that is there but cannot be opened gives no proof of a point to resume from,
            // so it is handled like one without the keys.
            restartValid = false;
        } else {
            // One read, one byte short of the buffer, leaves room for the terminator at line[got].
            // A failed read counts as 0 bytes, which gives an empty line and so an invalid
            // restart.
            char line[CDRRestoreUtil::kRestartLineBytes] = {};
            uint32_t got = 0;
            if (file.Read(line, sizeof line - 1, &got).IsError()) got = 0;
            (void)file.Close();
            line[got] = '\0';
            // Cuts at the first CR or LF: "abc\r\nxyz" becomes "abc", so keys on a later line do
            // not count.
            line[std::strcspn(line, "\r\n")] = '\0';
            m_log.DebugLvl(kRestartFn, 0, job, "Read restart string (%s)", line);
            // Both keys anywhere, in either order; the file-mark key without its leading blank.
            restartValid = std::strstr(line, CDRRestoreUtil::kRestartBarCodeKey) != nullptr &&
                           std::strstr(line, CDRRestoreUtil::kRestartFileMarkKey + 1) != nullptr;
        }
    } else {
        // Appending creates the file without cutting one that appeared meanwhile.
        if (!file.Open(restartFile.c_str(), CFileInterface::kOpenWriteOnly | CFileInterface::kOpenCreate,
                       kCatalogRestartFileMode)
                 .IsError())
            (void)file.Close();
    }

    // A run that did not stop in between starts from a fresh catalogue. Only the catalogue's own
    // files go: the folder is the job's choice and may hold anything else.
    if (!restartValid) {
        // Done while m_database is still unopened, so no file is removed from under an open
        // database.
        CDRDatabase::DeleteDatabaseFiles(name);
        CYjDirectory listing;
        if (!listing.Open(folder.c_str(), (std::string(sifs::kChunkMapTrailerPrefix) + "*").c_str()).IsError()) {
            CYjDirEntry entry;
            bool end = false;
            // Folders that match the prefix are skipped, and a failed removal is ignored here; the
            // check that can stop the run is the one on the database files below.
            while (!listing.Next(&entry, &end).IsError() && !end)
                if (!entry.isFolder) (void)std::remove(CYjPath::Append(folder, entry.name).c_str());
            listing.Close();
        }
        (void)std::remove(CYjPath::Append(folder, CDRRestoreUtil::kSavedLabelFile).c_str());
        if (!file.Open(restartFile.c_str(), CFileInterface::kOpenSetCreateWrite, kCatalogRestartFileMode).IsError())
            (void)file.Close();
        // A database file that stayed would be reopened as the fresh catalogue.
        for (char const* ext : kDrDbFileExtensions) {
            std::string const left = name + ext;
            // Starts as true, and the file counts as gone just when the query succeeds and reports
            // it absent. A query that fails is treated like a file that stayed.
            bool stayed = true;
            if (CYjError const e = CYjPath::Exists(left.c_str(), stayed); !e.IsError() && !stayed) continue;
            m_log.DebugLvl(kFn, 2, job, "Failed to remove the catalog file [%s]", left.c_str());
            return false;
        }
    }

    // All or nothing: if a single file of the set is missing, the others are deleted and the
    // catalogue starts empty. After a wipe this takes the create branch.
    if (CheckIfDBFilesExist(name)) {
        if (!m_database->OpenDb(name)) {
            m_log.DebugLvl(kFn, -1, job, "Could not open catalog database [%s].", name.c_str());
            return false;
        }
    } else {
        // Some files of an earlier database would mix into the new one.
        CDRDatabase::DeleteDatabaseFiles(name);
        if (!m_database->CreateDb(name)) {
            m_log.DebugLvl(kFn, -1, job, "Could not create catalog database [%s].", name.c_str());
            return false;
        }
    }
    m_database->m_bDbOpened = true;
    // Stored on success alone. InitializeRestoreUtil later derives the utility's catalogue folder
    // from it.
    m_catalogDbName = name;
    return true;
}

bool TapeCatHelper::CheckIfDBFilesExist(std::string name) {
    static constexpr char kFn[] = "TapeCatHelper::CheckIfDBFilesExist";
    long long const job = static_cast<long long>(m_jobId);
    if (name.empty()) {
        m_log.DebugLvl(kFn, -1, job, "DB File name passed to the function is empty.");
        return false;
    }
    // The loop goes on after a missing file so that the log shows the state of the whole set. Any
    // Stat error counts as missing, not just an absent file.
    bool all = true;
    for (char const* ext : kDrDbFileExtensions) {
        std::string const file = name + ext;
        struct stat st{};
        if (CYjError const e = CYjFile::Stat(file.c_str(), &st); e.IsError()) {
            m_log.DebugLvl(kFn, 2, job, "DB File [%s] does not exist, error=%s", file.c_str(), UtilErrorText(e).c_str());
            all = false;
        } else {
            m_log.DebugLvl(kFn, 2, job, "DB File [%s] exists", file.c_str());
        }
    }
    return all;
}

// ---------------------------------------------------------------------------------------
// The catalogue pass

bool TapeCatHelper::StartCatalog() {
    static constexpr char kFn[] = "TapeCatHelper::StartCatalog";
    long long const job = static_cast<long long>(m_jobId);
    if (!InitializeRestoreUtil()) {
        m_log.DebugLvl(kFn, -1, job, "Failed to initialize restore util.");
        return false;
    }
    // Set here rather than in InitializeRestoreUtil, so that a utility reused after a failed pass
    // also gets the current marks.
    m_restoreUtil->SetStartFileMarker(m_startFM);
    m_restoreUtil->SetEndFileMarker(m_endFM);
    // A failed pass returns with the utility and the database still in place, which lets the
    // caller ask FoundNothing or call StartCatalog again.
    if (!m_restoreUtil->CatalogOperation()) {
        // Widened with its sign: -1 stays "no code".
        m_errorCode = static_cast<uint64_t>(static_cast<int64_t>(m_restoreUtil->GetLastErrorCode()));
        m_log.DebugLvl(kFn, -1, job, "Catalog operation failed. Exiting...");
        return false;
    }
    // Both results have to be copied before CleanupForCatalog, which deletes the utility that
    // holds them.
    m_endOfTapeReached = m_restoreUtil->IfEndOfTapeReached();
    m_cutShort = m_restoreUtil->LastPassEnd().cutShort;
    CleanupForCatalog();
    return true;
}

// Asks the utility that ran the pass. StartCatalog deletes it after a success, so the answer is
// then false.
bool TapeCatHelper::FoundNothing() const { return m_restoreUtil != nullptr && m_restoreUtil->FoundNothing(); }

bool TapeCatHelper::InitializeRestoreUtil() {
    static constexpr char kFn[] = "TapeCatHelper::InitializeRestoreUtil";
    long long const job = static_cast<long long>(m_jobId);
    // A reused utility keeps the media path, media type, NDMP fields and job id it was given when
    // made; later changes to the helper do not reach it.
    if (m_restoreUtil) {
        m_log.DebugLvl(kFn, 2, job, "An instance of restore util is already active. Reusing the existing instance");
        return true;
    }
    if (!m_database) {
        m_log.DebugLvl(kFn, -1, job, "Catalog database instance is not initialized. Exiting...");
        return false;
    }
    // 0 is the initial value of m_mediaType and so stands for "not set".
    if (m_mediaType == 0 || m_mediaPath.empty()) {
        m_log.DebugLvl(kFn, -1, job, "Media type or access path not set.");
        return false;
    }
    std::string accessPath = m_mediaPath;  // the utility takes a writable text
    m_restoreUtil = new (std::nothrow) CatalogRestoreUtil(m_database, accessPath.data(), m_mediaType);
    if (!m_restoreUtil) return false;

    // Without a log-files folder the utility keeps its own log rather than one at the root.
    std::string logFile = ZQPI_EventManager(0, 1).getLogFilesDirectory();
    if (!logFile.empty()) {
        if (logFile.back() != '/') logFile += '/';
        logFile += kLogFileName;
        m_restoreUtil->SetLogFileName(logFile.c_str());
    }

    m_restoreUtil->m_bNdmp = m_hasNdmpInfo;
    if (m_hasNdmpInfo) {
        m_restoreUtil->m_sNdmpHost = m_ndmpInfo.ndmpHost;
        m_restoreUtil->m_sNdmpString2 = m_ndmpInfo.ndmpString2;
        m_restoreUtil->m_sNdmpString3 = m_ndmpInfo.ndmpString3;
        m_restoreUtil->m_nNdmpNumber = m_ndmpInfo.ndmpNumber;
    }
    // The utility found the marker itself when it was made; clearing that here would read a
    // deduplicated volume with the plain reader.
    if (m_singleInstanced) m_restoreUtil->SetSingleInstancedData(true);
    m_restoreUtil->SetNewAFCB(nullptr, this);
    m_restoreUtil->SetDisplayCB(nullptr, this);
    if (!m_restoreUtil->JobQueryInit())
        m_log.DebugLvl(kFn, -1, job, "Failed to init job query object. Ignoring this error...");

    std::string folder;
    // InitializeDB refuses a name without "/", but one given through AttachDatabase or
    // setCatalogDBName has not been checked before this point.
    if (!DatabaseFolder(m_catalogDbName, folder)) {
        m_log.DebugLvl(kFn, -1, job, "Incorrect catalog database path (%s)", m_catalogDbName.c_str());
        return false;
    }
    // Folder and job id are also what InitializeDB builds the restart file name from. Changing the
    // job id between the two calls would give the utility another id than the one the restart
    // check used.
    m_restoreUtil->SetCatalogDbPath(folder);
    m_restoreUtil->SetJobId(m_jobId);
    return true;
}

// ---------------------------------------------------------------------------------------
// Mount paths

bool TapeCatHelper::CreateRegistryForSIData() {
    static constexpr char kFn[] = "TapeCatHelper::CreateRegistryForSIData";
    long long const job = static_cast<long long>(m_jobId);
    if (m_mediaType == 0 || m_mediaPath.empty()) {
        m_log.DebugLvl(kFn, -1, job, "Media type or access path not set.");
        return false;
    }
    // Other media types have no marker file to look for, which is a success and not an error.
    if (m_mediaType != kDrDiskMediaType) return true;
    // Changes the member itself, so the restore utility later gets the path with its slash as
    // well: "/mnt/V_12" becomes "/mnt/V_12/". The marker name is appended directly to it.
    if (m_mediaPath.back() != '/') m_mediaPath += '/';
    std::string const marker = m_mediaPath + CDRRestoreUtil::kSingleInstanceMarker;
    bool marked = false;
    // A failed query is handled like an absent marker: the volume is left unmarked here and the
    // call succeeds.
    if (CYjPath::Exists(marker.c_str(), marked).IsError() || !marked) return true;
    m_log.DebugLvl(kFn, 0, job, "[%s] is a Single Instanced media, will create the mountpath registry entry now.",
                   m_mediaPath.c_str());
    // Read by InitializeRestoreUtil, so this method has to run before StartCatalog. The flag stays
    // set until Initialize.
    m_singleInstanced = true;
    if (!CreateRegFromConfigFile(m_mountPath)) {
        m_log.DebugLvl(kFn, -1, job, "Failed to create the registry entry for mount path [%s].", m_mediaPath.c_str());
        return false;
    }
    return true;
}

bool TapeCatHelper::CreateRegFromConfigFile(std::string) { return true; }

bool TapeCatHelper::CreateMountPahNodeInReg(_MountPathRegStruct record) {
    static constexpr char kFn[] = "TapeCatHelper::CreateMountPahNodeInReg";
    long long const job = static_cast<long long>(m_jobId);
    m_log.DebugLvl(kFn, 0, job, "Going to check registry for mount path details. MpNme[%s], MpId[%d], AMId[%d]",
                   record.mountPathName.c_str(), record.mountPathId, record.amId);
    ZQPI_FileSystemAgent agent;
    int first = 0;
    int second = 0;
    int number = 0;
    int attributes = 0;
    // A nonzero result means that the entry was found, and nothing is written then.
    if (agent.getMagneticMountPathInfo(record.mountPathId, record.amId, record.mountPathName, record.mountPathText2,
                                       record.mountPathText3, first, second, number, attributes) != 0) {
        m_log.DebugLvl(kFn, 0, job, "Mount path entry already exists. MpNme[%s], MpId[%d], AMId[%d]",
                       record.mountPathName.c_str(), record.mountPathId, record.amId);
        return true;
    }
    // The count doubles as the number of the new entry: with 3 entries the new one gets key 3 and
    // the count becomes 4.
    int const k = agent.getMagneticMountPathCount();
    m_log.DebugLvl(kFn, 0, job, "Mount path is not in registry. Going to add : KeyNo[%d], MpNme[%s], MpId[%d], AMId[%d]",
                   k, record.mountPathName.c_str(), record.mountPathId, record.amId);
    // Mind the opposite conventions: 0 is the failure here, while for setMagneticMountPathCount it
    // is the success. The entry is written before the count, so a failed write leaves the count as
    // it was.
    if (agent.setMagneticMountPath(k, record.mountPathId, record.amId, record.mountPathName.c_str(),
                                   record.mountPathText2.c_str(), record.mountPathText3.c_str(), first, second, 0,
                                   0) == 0) {
        m_log.DebugLvl(kFn, -1, job, "Creating of mount path entry in registry failed.");
        return false;
    }
    if (agent.setMagneticMountPathCount(k + 1) != 0) {
        m_log.DebugLvl(kFn, -1, job, "Failed to set the magnetic mount path count in registry.");
        return false;
    }
    return true;
}

bool TapeCatHelper::GetVolumeIdsFromMountPath(std::string mountPath, std::list<unsigned long>& ids) {
    static constexpr char kFn[] = "TapeCatHelper::ListVolumesInMountPath";
    long long const job = static_cast<long long>(m_jobId);
    if (mountPath.empty()) {
        m_log.DebugLvl(kFn, -1, job, "Empty mount path sent to list volume. Exiting...");
        return false;
    }
    // Cleared after the check for an empty path, so that failure leaves the caller's list
    // untouched, while a folder that cannot be opened leaves it empty.
    ids.clear();
    if (mountPath.back() != '/') mountPath += '/';
    CYjDirectory listing;
    if (CYjError const e = listing.Open(mountPath.c_str(), kVolumePattern); e.IsError()) {
        m_log.DebugLvl(kFn, -1, job, "Failed to open directory [%s], error=%s", mountPath.c_str(),
                       UtilErrorText(e).c_str());
        return false;
    }
    SYjDirEntry entry;
    bool end = false;
    CYjError e = listing.GetEntry(&entry, &end);
    if (e.IsError()) {
        m_log.DebugLvl(kFn, -1, job, "Failed to get directory entry, error=%s", UtilErrorText(e).c_str());
        listing.Close();
        return false;
    }
    std::string names;
    while (!end && !e.IsError()) {
        // A view into the entry's own text, so the name and the id have to be taken from it before
        // the next GetEntry refills the entry.
        std::string_view const name = entry.m_Name.c_str();
        names.append(name).append(" ");
        if (size_t const us = name.find('_'); us != std::string_view::npos) {
            // Leading digits only; none reads as 0.
            unsigned long id = 0;
            std::string_view const digits = name.substr(us + 1);
            // "V_123" gives 123, "V_12_old" gives 12 and "V_x" gives 0; a number too large for
            // unsigned long also gives 0. Repeated ids are not merged: "V_12" and "V_12_old" put
            // 12 in the list twice.
            if (std::from_chars(digits.data(), digits.data() + digits.size(), id).ec != std::errc()) id = 0;
            ids.push_back(id);
        }
        e = listing.GetEntry(&entry, &end);
    }
    m_log.DebugLvl(kFn, 2, job, "Mount path contains the following volumes:");
    m_log.DebugLvl(kFn, 2, job, "%s", names.c_str());
    listing.Close();
    return true;
}
