#pragma once
// Media-manager client stand-in: the message instance, the stream's reservation and the
// volume, drive, medium and mount-path records. Records of the central server are kept
// in memory per process (ZQMMStandin); every call is recorded through platform/control
// ("ZQMMvolInfo::markFull", ...) and may be failed there with Faults::FailNth.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/server/MLMMessageInstance.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQMMreserveMount.h"

// Media manager's record of one volume, as the stand-in keeps it.
struct ZQMMVolumeState {
    bool full = false;
    int fullReason = 0;
    int64_t fullJobId = 0;
    int64_t logicalBytes = 0;
    int64_t physicalBytes = 0;
    int64_t lastFreeBytes = -1;
    int64_t numFiles = 0;
    int64_t writeFileMarker = -1;
    int64_t readFileMarker = -1;
    int64_t writeTime = 0;
    int32_t writeStreamId = 0;
    int64_t freeBytesMB = -1;
    int64_t sizeMB = -1;
    int64_t mediaId = 0;
    int32_t mountPathId = 0;
    int64_t softErrors = 0;
    int32_t wormType = 0;
    int64_t uploadMB = 0;
    int64_t downloadMB = 0;
    bool mountPathOffline = false;
    // Answer of checkFileMarker (305 = the chunk table is ahead of the volume table).
    int checkFileMarkerAnswer = 0;
    std::string checkFileMarkerText;
};

struct ZQMMDriveState {
    std::string libraryAlias;
    std::string driveAlias;
    bool needsCleaning = false;
    int64_t softErrors = 0;
    int64_t readMB = 0;
    int64_t writeMB = 0;
    int64_t readSeconds = 0;
    int64_t writeSeconds = 0;
};

struct ZQMMMediumState {
    std::string barcode;
    std::string location;
    std::string container;
};

// The media manager's properties of a deduplicated store as getDedupInfo answers them for a
// copy.
struct ZQMMDedupInfo {
    uint32_t propertyFlags = 0;
    uint64_t cacheDbSize = 0;
    uint32_t bodyWord = 0;  // first word of the property body
};

struct ZQMMMountPathState {
    int32_t mountPathId = 0;
    std::string mountPath;
    std::string userName;
    std::string password;
    uint32_t attributes = 0;
};

// Records of the stand-in's media manager, shared by every client object of the process.
class ZQMMStandin {
public:
    static ZQMMVolumeState Volume(int32_t volumeId);
    static void SetVolume(int32_t volumeId, ZQMMVolumeState const& state);
    static ZQMMDriveState Drive(int32_t driveId);
    static void SetDrive(int32_t driveId, ZQMMDriveState const& state);
    static ZQMMMediumState Medium(int64_t mediaId);
    static void SetMedium(int64_t mediaId, ZQMMMediumState const& state);
    // Cache mount path of each hybrid volume of a deduplicated store (engine), by volume id.
    static void SetCacheMountPaths(uint32_t storeId, std::map<uint64_t, uint64_t> volumeToCacheMountPath);
    static void SetMountPathsForStore(int32_t volumeId, std::vector<ZQMMMountPathState> paths);
    static std::vector<ZQMMMountPathState> MountPathsForStore(int32_t volumeId);
    static void SetMountPathsForCopy(uint32_t copyId, std::vector<MMMountPathIdStatusInfo> paths);
    // What getDedupInfo answers for a copy; a copy never set has no properties.
    static void SetDedupInfo(uint32_t copyId, ZQMMDedupInfo const& info);
    static std::vector<MMMountPathIdStatusInfo> MountPathsForCopy(uint32_t copyId);
    // The media manager answers "no longer valid" for the reservation from now on.
    static void InvalidateReservation(int32_t reservationId);
    static bool IsReservationValid(int32_t reservationId);
    // Validity queries answered so far (failed ones included).
    static uint64_t ValidityChecks();
    // Waits until at least n validity queries have begun; false when realMs real
    // milliseconds passed first (a bound against a hang, not a timing).
    static bool WaitForValidityChecks(uint64_t n, uint64_t realMs = 60000);
    // Host attribute word of a media host client; none set means the media manager has none.
    static void SetHostAttribute(std::string const& clientName, int64_t attribute);
    static void SetDrivePoolLibrary(int32_t drivePoolId, int32_t libraryId);
    static int32_t DrivePoolLibrary(int32_t drivePoolId);
    static void SetLibraryAlias(int32_t libraryId, std::string alias);
    static std::string LibraryAlias(int32_t libraryId);
    static void Reset();

    template <class F>
    static auto WithVolume(int32_t volumeId, F f);
    template <class F>
    static auto WithDrive(int32_t driveId, F f);

private:
    struct Store {
        std::mutex mu;
        std::map<int32_t, ZQMMVolumeState> volumes;
        std::map<int32_t, ZQMMDriveState> drives;
        std::map<int64_t, ZQMMMediumState> media;
        std::map<int32_t, std::vector<ZQMMMountPathState>> storePaths;
        std::map<uint32_t, std::map<uint64_t, uint64_t>> cacheMountPaths;
        std::map<uint32_t, std::vector<MMMountPathIdStatusInfo>> copyPaths;
        std::map<uint32_t, ZQMMDedupInfo> dedupInfo;
        std::set<int32_t> invalidReservations;
        uint64_t validityChecks = 0;
        std::condition_variable validityCv;
        std::map<std::string, int64_t> hostAttributes;
        std::map<int32_t, int32_t> drivePoolLibraries;
        std::map<int32_t, std::string> libraryAliases;
    };
    static Store& TheStore();
    // One entry of a map of the store, under its lock; a key never set reads as a
    // value-initialised entry.
    template <class Map, class Key, class Value>
    static void Put(Map Store::*map, Key key, Value value);
    template <class Map, class Key>
    static typename Map::mapped_type Find(Map Store::*map, Key key);
    friend class ZQMMhostInfo;
    friend class ZQMMIdxSIDBStoreInfo;
    friend class ZQMMreserveMount;
    friend class ZQMMvolInfo;
};

template <class F>
auto ZQMMStandin::WithVolume(int32_t volumeId, F f) {
    Store& s = TheStore();
    std::lock_guard g(s.mu);
    return f(s.volumes[volumeId]);
}

template <class F>
auto ZQMMStandin::WithDrive(int32_t driveId, F f) {
    Store& s = TheStore();
    std::lock_guard g(s.mu);
    return f(s.drives[driveId]);
}

class ZQMMvolInfo {
public:
    ZQMMvolInfo(int32_t volumeId, MLMMessageInstance* instance);
    virtual ~ZQMMvolInfo() = default;

    void setVolumeId(int32_t volumeId);
    int32_t getVolumeId() const { return m_nVolId; }
    int markFull(int reason, int64_t jobId);
    int incrNumLogicalBytes(int64_t bytes);
    int incrNumPhysicalBytes(int64_t bytes, int64_t freeBytes);
    // type 1: where a writer left the volume, 2: where a reader left it. sizeOut receives
    // the bytes the product occupies on the volume.
    int setFileMarker(int64_t fileNumber, int type, int64_t& sizeOut);
    int resetFileMarker(int64_t fileNumber);
    int setWriteTime(int64_t seconds, int32_t streamId);
    int incrNumFiles(int64_t count);
    int64_t getNumFiles();
    // answer: 0 or 305; text: 2,048 characters.
    int checkFileMarker(int64_t jobId, int& answer, char* text);
    int setFreeBytesMB(int64_t mb);
    int setVolumeSize(std::vector<MMVolumeSize> const& sizes);
    int64_t getMediaID();
    int32_t getMountPathID();
    int incrSoftErrors(int64_t count, int kind);
    int setMediaWorm(int wormType);
    int incrUploadDataForVolume(int32_t volumeId, int64_t mb);
    int incrDownloadDataForVolume(int32_t volumeId, int64_t mb);
    // Every hybrid volume of the store with its cache mount path, whichever volume is
    // asked for; 0 on success.
    int getCacheMPIdForVolume(uint32_t storeId, uint64_t volumeId, std::map<uint64_t, uint64_t>& volumeToCacheMountPath);

private:
    int32_t m_nVolId;
    MLMMessageInstance* m_pInstance;
};

class ZQMMdriveInfo {
public:
    ZQMMdriveInfo(int32_t driveId, MLMMessageInstance* instance);
    virtual ~ZQMMdriveInfo() = default;

    // Empty when the media manager has none.
    std::string getLibraryAlias();
    std::string getDriveAlias();
    // direction 0 write, 1 read.
    int updateDataTransferInfo(int64_t mb, int direction, int64_t seconds);
    int setDriveNeedsCleaning();
    int incrNumSoftErrs(int64_t count);

private:
    int32_t m_nDriveId;
    MLMMessageInstance* m_pInstance;
};

class ZQMMmedInfo {
public:
    explicit ZQMMmedInfo(MLMMessageInstance* instance);
    virtual ~ZQMMmedInfo() = default;

    void setMediaID(int64_t mediaId) { m_nMediaId = mediaId; }
    int64_t getMediaID() const { return m_nMediaId; }
    // Empty when the medium has none.
    std::string getBarcode();
    std::string getMediaLocation();
    std::string getMediaContainerName();

private:
    MLMMessageInstance* m_pInstance;
    int64_t m_nMediaId = 0;
};

// The media manager's record of a media host.
class ZQMMhostInfo {
public:
    // Bits of the host's attribute word: a CRC on each record on media, on the network.
    static constexpr uint32_t kAttrCrcOnMedia = 0x200;
    static constexpr uint32_t kAttrCrcOnNetwork = 0x100;

    explicit ZQMMhostInfo(MLMMessageInstance* instance) : m_pInstance(instance) {}

    // The host's attribute word; -1 when the media manager has none.
    int64_t getHostAttribute(char const* clientName);

private:
    MLMMessageInstance* m_pInstance;
};

class ZQMMdrivePoolInfo {
public:
    ZQMMdrivePoolInfo(int32_t drivePoolId, MLMMessageInstance* instance);
    virtual ~ZQMMdrivePoolInfo() = default;

    // 0 when the drive pool belongs to no library.
    int32_t getLibraryId();

private:
    int32_t m_nDrivePoolId;
    MLMMessageInstance* m_pInstance;
};

class ZQMMlibInfo {
public:
    ZQMMlibInfo(int32_t libraryId, MLMMessageInstance* instance);
    virtual ~ZQMMlibInfo() = default;

    // The alias name (also copied into out when given); null when the library has none.
    char const* getLibAliasName(std::string* out);

private:
    int32_t m_nLibraryId;
    MLMMessageInstance* m_pInstance;
    std::string m_sAlias;
};

class ZQMMmountPath {
public:
    explicit ZQMMmountPath(MLMMessageInstance* instance);
    virtual ~ZQMMmountPath() = default;

    // offline false brings the mount path back online.
    int setMountPathOfflineByVolume(int32_t volumeId, bool offline, int reason);
    int getMountPathListForStore(int32_t volumeId, int flags, std::vector<ZQMMMountPathState>& out);
    // The mount paths of a storage copy; empty when the media manager knows none.
    int getMountPathListForCopy(uint32_t copyId, std::vector<MMMountPathIdStatusInfo>& out);

private:
    MLMMessageInstance* m_pInstance;
};

// The media manager's deduplicated-store records.
class ZQMMIdxSIDBStoreInfo {
public:
    // Property flags of a deduplicated store.
    static constexpr uint32_t kPropHighLatency = 0x4;
    static constexpr uint32_t kPropReadless = 0x800000;
    static constexpr uint32_t kPropCacheDb = 0x40000000;
    static constexpr uint32_t kPropReadlessBlocked = 0x100000;  // masks readless and the cache database

    explicit ZQMMIdxSIDBStoreInfo(MLMMessageInstance* instance) : m_pInstance(instance) {}
    virtual ~ZQMMIdxSIDBStoreInfo() = default;

    // Fills the reply (its volume array newly allocated); 0 on success.
    int getSiloVolInfoReq(MMGetSiloVolInfoReq const& request, MMGetSiloVolInfoResp& reply);
    // Clones the deduplication-database key of an archive file for a copy; 0 on success.
    int cloneSIDBKey(int32_t storeId, int32_t archiveFileId, uint32_t copyId);
    // The store's properties for a copy. The request carries the copy id in uWord[0], the
    // stream reader id in uWord[1] and the job id in ullWord[0]; the answer the property
    // flags in uWord0, the cache-database size in ullWord0 and the property body in uWord.
    // 0 on success.
    int getDedupInfo(MMIdxSIDBPropertiesReq const& request, MMIdxSIDBPropertiesResp& reply);

private:
    MLMMessageInstance* m_pInstance;
};

namespace zqcontrol::server {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpZQMMdriveInfoGetDriveAlias[] = "ZQMMdriveInfo::getDriveAlias";
inline constexpr char kOpZQMMdriveInfoGetLibraryAlias[] = "ZQMMdriveInfo::getLibraryAlias";
inline constexpr char kOpZQMMdriveInfoIncrNumSoftErrs[] = "ZQMMdriveInfo::incrNumSoftErrs";
inline constexpr char kOpZQMMdriveInfoSetDriveNeedsCleaning[] = "ZQMMdriveInfo::setDriveNeedsCleaning";
inline constexpr char kOpZQMMdriveInfoUpdateDataTransferInfo[] = "ZQMMdriveInfo::updateDataTransferInfo";
inline constexpr char kOpZQMMdrivePoolInfoGetLibraryId[] = "ZQMMdrivePoolInfo::getLibraryId";
inline constexpr char kOpZQMMlibInfoGetLibAliasName[] = "ZQMMlibInfo::getLibAliasName";
inline constexpr char kOpZQMMmedInfoGetBarcode[] = "ZQMMmedInfo::getBarcode";
inline constexpr char kOpZQMMmedInfoGetMediaContainerName[] = "ZQMMmedInfo::getMediaContainerName";
inline constexpr char kOpZQMMmedInfoGetMediaLocation[] = "ZQMMmedInfo::getMediaLocation";
inline constexpr char kOpZQMMmountPathGetMountPathListForStore[] = "ZQMMmountPath::getMountPathListForStore";
inline constexpr char kOpZQMMmountPathGetMountPathListForCopy[] = "ZQMMmountPath::getMountPathListForCopy";
inline constexpr char kOpZQMMmountPathSetMountPathOfflineByVolume[] = "ZQMMmountPath::setMountPathOfflineByVolume";
inline constexpr char kOpZQMMIdxSIDBStoreInfoGetSiloVolInfoReq[] = "ZQMMIdxSIDBStoreInfo::getSiloVolInfoReq";
// Detail: store id, archive-file id and copy id.
inline constexpr char kOpZQMMIdxSIDBStoreInfoCloneSIDBKey[] = "ZQMMIdxSIDBStoreInfo::cloneSIDBKey";
// Detail: copy id, job id and stream reader id.
inline constexpr char kOpZQMMIdxSIDBStoreInfoGetDedupInfo[] = "ZQMMIdxSIDBStoreInfo::getDedupInfo";
inline constexpr char kOpZQMMvolInfoGetCacheMPIdForVolume[] = "ZQMMvolInfo::getCacheMPIdForVolume";
inline constexpr char kOpZQMMvolInfoCheckFileMarker[] = "ZQMMvolInfo::checkFileMarker";
inline constexpr char kOpZQMMvolInfoGetMediaID[] = "ZQMMvolInfo::getMediaID";
inline constexpr char kOpZQMMvolInfoGetMountPathID[] = "ZQMMvolInfo::getMountPathID";
inline constexpr char kOpZQMMvolInfoGetNumFiles[] = "ZQMMvolInfo::getNumFiles";
inline constexpr char kOpZQMMvolInfoIncrDownloadDataForVolume[] = "ZQMMvolInfo::incrDownloadDataForVolume";
inline constexpr char kOpZQMMvolInfoIncrNumFiles[] = "ZQMMvolInfo::incrNumFiles";
inline constexpr char kOpZQMMvolInfoIncrNumLogicalBytes[] = "ZQMMvolInfo::incrNumLogicalBytes";
inline constexpr char kOpZQMMvolInfoIncrNumPhysicalBytes[] = "ZQMMvolInfo::incrNumPhysicalBytes";
inline constexpr char kOpZQMMvolInfoIncrSoftErrors[] = "ZQMMvolInfo::incrSoftErrors";
inline constexpr char kOpZQMMvolInfoIncrUploadDataForVolume[] = "ZQMMvolInfo::incrUploadDataForVolume";
inline constexpr char kOpZQMMvolInfoMarkFull[] = "ZQMMvolInfo::markFull";
inline constexpr char kOpZQMMvolInfoResetFileMarker[] = "ZQMMvolInfo::resetFileMarker";
inline constexpr char kOpZQMMvolInfoSetFileMarker[] = "ZQMMvolInfo::setFileMarker";
inline constexpr char kOpZQMMvolInfoSetFreeBytesMB[] = "ZQMMvolInfo::setFreeBytesMB";
inline constexpr char kOpZQMMvolInfoSetMediaWorm[] = "ZQMMvolInfo::setMediaWorm";
inline constexpr char kOpZQMMvolInfoSetVolumeId[] = "ZQMMvolInfo::setVolumeId";
inline constexpr char kOpZQMMvolInfoSetVolumeSize[] = "ZQMMvolInfo::setVolumeSize";
inline constexpr char kOpZQMMvolInfoSetWriteTime[] = "ZQMMvolInfo::setWriteTime";
}  // namespace zqcontrol::server
