#pragma once
// One piece of tape-catalogue work: checks the job's restart file, opens or creates the
// catalogue database, runs the restore utility's catalogue pass over one tape or disk volume,
// and exports a finished catalogue as capture files for the central server.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"

class CDRDatabase;
class CDRRestoreUtil;

// How a tape reached through NDMP is connected; the texts travel to the DR reader unchanged.
struct _TapeCatNdmpInfo {
    _TapeCatNdmpInfo();
    _TapeCatNdmpInfo(_TapeCatNdmpInfo const& other);
    _TapeCatNdmpInfo& operator=(_TapeCatNdmpInfo const& other);
    ~_TapeCatNdmpInfo();
    void Initialize();

    std::string ndmpHost;  // NDMP access is on when this is not empty
    std::string ndmpString2;
    std::string ndmpString3;
    int32_t ndmpNumber;  // -1 unset
};

// A mount path as the file-system agent's entries hold it.
struct _MountPathRegStruct {
    std::string mountPathName;
    int32_t mountPathId = 0;
    int32_t amId = 0;
    std::string mountPathText2;
    std::string mountPathText3;
};

class TapeCatHelper {
public:
    TapeCatHelper();
    // The database name is stored by InitializeDB, not here.
    TapeCatHelper(std::string dbName, std::string mediaPath, int mediaType, unsigned long jobId);
    ~TapeCatHelper();
    TapeCatHelper(TapeCatHelper const&) = delete;
    TapeCatHelper& operator=(TapeCatHelper const&) = delete;

    void Initialize();
    void DeInitialize();
    bool InitializeDB(std::string name);
    bool CheckIfDBFilesExist(std::string name);
    bool StartCatalog();
    bool InitializeRestoreUtil();
    void CleanupForCatalog();
    void SetError(unsigned long code, std::string text);

    bool CreateRegistryForSIData();
    bool CreateRegFromConfigFile(std::string mountPath);
    bool CreateMountPahNodeInReg(_MountPathRegStruct record);
    bool GetVolumeIdsFromMountPath(std::string mountPath, std::list<unsigned long>& ids);
    void SetNdmpInfo(_TapeCatNdmpInfo info);

    // The restore utility's log of a catalogue run, in the platform's log-files folder.
    static constexpr char kLogFileName[] = "TapeCatalog.log";
    // Volume folders of a disk mount path.
    static constexpr char kVolumePattern[] = "V_*";
    // Runs the pass into a database the caller opened and keeps: every volume of a mount path
    // goes into one database, initialised once. The helper never closes or deletes it.
    void AttachDatabase(CDRDatabase* database, std::string name);
    // The database InitializeDB opened, for the helpers of the volumes that share it.
    CDRDatabase* GetDatabase() const { return m_database; }

    // The export of a finished catalogue into a capture folder.
    bool CreateMetadataFiles(std::string directory);
    bool CreateCaptureFile(std::string directory, std::string name);
    void AppendCMTfilesToList(std::string directory);
    // One raw row of T appended to the name's row file; with scan set, a row equal to key
    // already there is kept instead. Instantiated for the ten capture row types.
    template <class T>
    bool writeDBRecInFile(char const* directory, char const* name, T* row, void* key, int scan);
    bool writeAsciRecInFile(char const* directory, char const* name, void const* text);

    unsigned long getErrorCode() const { return m_errorCode; }
    std::string const& getErrorText() const { return m_errorText; }
    void setStartFM(int fm) { m_startFM = fm; }
    void setEndFM(int fm) { m_endFM = fm; }
    void setMountPath(std::string path) { m_mountPath = std::move(path); }
    void setCatalogDBName(std::string name) { m_catalogDbName = std::move(name); }
    std::list<std::string> getMetaDataFileList() const { return m_metadataFiles; }
    void SetMediaId(int mediaId) { m_mediaId = mediaId; }
    int GetMediaId() const { return m_mediaId; }
    void SetEndOfTapeReached(bool reached) { m_endOfTapeReached = reached; }
    bool HasEndOfTapeReached() const { return m_endOfTapeReached; }
    // What the last catalogue pass passed over as left cut short by a stopped job.
    std::vector<std::string> const& CutShort() const { return m_cutShort; }
    // The last catalogue pass found no object on its medium (a volume of only its label).
    bool FoundNothing() const;
    void SetJobId(unsigned long jobId) { m_jobId = jobId; }
    void setMediaType(int type) { m_mediaType = type; }
    int getMediaType() const { return m_mediaType; }
    void setMediaPath(std::string path) { m_mediaPath = std::move(path); }
    std::string getMediaPath() const { return m_mediaPath; }

private:
    uint64_t m_errorCode = static_cast<uint64_t>(-1);
    std::string m_errorText;
    std::string m_catalogDbName;
    CDRDatabase* m_database = nullptr;
    CDRRestoreUtil* m_restoreUtil = nullptr;
    EvDebug m_log;
    int32_t m_mediaType = 0;
    std::string m_mediaPath;
    int32_t m_startFM = 0;
    int32_t m_endFM = 0;
    bool m_singleInstanced = false;
    std::string m_mountPath;
    std::list<std::string> m_metadataFiles;
    int32_t m_mediaId = 0;
    bool m_endOfTapeReached = false;
    std::vector<std::string> m_cutShort;
    uint64_t m_jobId = 0;
    _TapeCatNdmpInfo m_ndmpInfo;
    bool m_hasNdmpInfo = false;
    bool m_ownsDatabase = true;
};
