#pragma once
// Media-manager reservation client: what the media manager reserved for one stream.
// Tests give the answers with SetReservation; scripted block sizes come first.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/scsi/ZqTapeDriveHold.h"

#include "platform/server/MLMMessageInstance.h"
#include "platform/server/MediaManagerMsgs.h"

namespace centraldb {
class Connection;
}

// On-media-label parameters of a reservation.
struct ZQMMOmlParams {
    // Bits of the attribute word: check the drive's serial number, tape alerts wanted, take
    // a persistent reservation, mark the drive for cleaning on a CRC error.
    static constexpr uint32_t kAttrCheckSerial = 1u << 17;
    static constexpr uint32_t kAttrTapeAlerts = 1u << 19;
    static constexpr uint32_t kAttrPersistentReservation = 1u << 24;
    static constexpr uint32_t kAttrCleanOnCrc = 1u << 25;

    uint32_t m_nAttributes = 0;
    char m_szDriveSerialNumber[64] = {};
    char m_szUniqueMediaId[300] = {};
    // The numbers a tape drive's persistent-reservation key is made of, in record order.
    int32_t m_nReservationNumbers[3] = {};
};

// Drive details of a reservation.
struct ZQMMDriveDetails {
    int32_t m_nDriveId = 0;
    uint32_t m_nFlags = 0;
    uint32_t m_nOptions = 0;
    uint32_t m_nAttributes = 0;
    int32_t m_nReadRetryCount = 0;
    char m_szDevicePath[256] = {};
};

// Information on the reserved medium for the data mover.
struct ZQMMMediaInfoForDM {
    std::string m_sName;
    std::string m_sInfo;
    int32_t m_nMinFreeSpaceMB = 0;
    int32_t m_nMaxSpaceToFillMB = 0;
    int32_t m_nMountPathId = 0;
    std::string m_sMountPath;
    std::string m_sUserName;
    std::string m_sPassword;
    int64_t m_nSizeKB = 0;
};

// Information on the reserved drive for the data mover.
struct ZQMMDriveInfoForDM {
    std::string m_sName;
};

// One element of a reservation-validity request.
struct MMRCIdAndResvIdInfo {
    int32_t rcId = 0;
    int32_t resvId = 0;
};
static_assert(sizeof(MMRCIdAndResvIdInfo) == 8);
static_assert(offsetof(MMRCIdAndResvIdInfo, resvId) == 4);

// One element of its answer; isValid 0 means the reservation is gone.
struct MMRCIdAndResvIdIsValidInfo {
    int32_t rcId = 0;
    int32_t resvId = 0;
    int32_t isValid = 0;
    int32_t reserved = 0;
};
static_assert(sizeof(MMRCIdAndResvIdIsValidInfo) == 16);
static_assert(offsetof(MMRCIdAndResvIdIsValidInfo, resvId) == 4);
static_assert(offsetof(MMRCIdAndResvIdIsValidInfo, isValid) == 8);

// One inline auxiliary copy of a job.
struct ZQMMInlineAuxCopyInfo {
    int32_t mediaGroupId = 0;
    int32_t copyId = 0;
    int32_t streamId = 0;
};

// What the media manager answers for one reservation; tests fill it.
struct ZQMMReservation {
    int32_t reservationId = 0;
    int32_t volumeId = 0;
    // Whether the current volume is reserved (isCurVolReserved).
    bool curVolReserved = true;
    // Chunk size the reservation asks for, in MB; 0 or less: none.
    int64_t chunkSizeMB = 0;
    int64_t blockSizeKB = 64;
    int64_t numFilesOnVolume = 0;
    int64_t cachedFileMark = -1;  // -1: no cached file mark
    int32_t cachedFileMarkKind = 0;
    int64_t freeBytesKB = 0;
    int32_t mountPathId = 0;
    int32_t mountPathType = 0;
    uint32_t mountPathAttributes = 0;
    int32_t webStorageDeviceType = 0;
    bool hardwareEncryptedTrailers = false;
    // Drive encryption of the reserved medium: whether chunks are to be drive-encrypted,
    // whether their chunk-map trailers too, and the medium's key text (empty: taken from
    // the volume of the central database when the medium is encrypted).
    bool hardwareEncryption = false;
    bool encryptChunkMapTrailer = false;
    std::string mediaHardwareKey;
    // Inline auxiliary copies of the stream's job.
    std::vector<ZQMMInlineAuxCopyInfo> inlineAuxCopies;
    bool hasMediaInfo = false;
    ZQMMMediaInfoForDM mediaInfo;
    bool hasDriveInfo = false;
    ZQMMDriveInfoForDM driveInfo;
    bool hasDriveDetails = false;
    ZQMMDriveDetails driveDetails;
    bool hasOmlParams = false;
    ZQMMOmlParams omlParams;
    // Filled by mountActiveVol from the media group records of the central database.
    int32_t mediaType = 0;
    std::string mountPoint;
    int32_t driveId = 0;
    int32_t drivePoolId = -1;
    bool hardwareCompression = false;
    uint32_t sidbFlags = 0;
};

// Dedup store information of a reservation: bit 1 silo copy, bit 2 silo copy to cloud.
struct ZQMMSIDBStoreInfo {
    uint32_t flags = 0;
};

// Common part of the media manager's client objects: the job the calls are made for and
// the last error of a failed call.
class ZQMMbase {
public:
    virtual ~ZQMMbase() = default;

    void setContextId(int64_t jobId) { m_llContextId = jobId; }
    int64_t getContextId() const { return m_llContextId; }
    // Number and text of the last failed call (0 when none); the text is cut to size - 1
    // characters and terminated, when a buffer is given.
    void GetLastError(int& code, char* text, int size) const;
    int GetLastErrorCode() const { return m_iLastError; }

protected:
    // Records a failed call; a success clears nothing, as the media manager's clients do.
    void SetLastError(int code, std::string text);

private:
    int64_t m_llContextId = 0;
    int m_iLastError = 0;
    std::string m_sLastError;
};

struct ZQMMGroupVolume;

class ZQMMreserveMount : public ZQMMbase {
public:
    static constexpr int kTokenChars = 64;
    // Key texts that stand for "no key to be had".
    static constexpr char kKeyNoData[] = "NO_DATA";
    static constexpr char kKeyFailure[] = "FAILURE";

    explicit ZQMMreserveMount(MLMMessageInstance* instance = nullptr);
    // A client of its own, not tied to a stream's message instance (the reservation
    // monitor's); the kind is the media manager's and is only kept.
    explicit ZQMMreserveMount(int kind) : m_pInstance(nullptr), m_iKind(kind) {}
    ~ZQMMreserveMount() override;

    // Stand-in: what the media manager reserved.
    void SetReservation(ZQMMReservation const& r) { m_res = r; }
    ZQMMReservation const& Reservation() const { return m_res; }

    int32_t getReservationId() const { return m_res.reservationId; }
    void setReservationId(int32_t id) { m_res.reservationId = id; }
    // Keeps at most 64 characters of the job token; a null token clears it.
    void setToken(char const* token);
    char const* getToken() const { return m_szToken; }
    void setRCID(int rcid) { m_iRCID = rcid; }
    int getRCID() const { return m_iRCID; }
    int getRcId() const { return m_iRCID; }
    int32_t getVolumeID() const { return m_res.volumeId; }

    // Block size in KB; scripted answers (Script key "ZQMMreserveMount::getBlockSizeKB")
    // are taken first, oldest first.
    int64_t getBlockSizeKB();
    int64_t getNumFilesOnVolume();
    // Result -1 when the media manager has no answer; kind 1 = writer, 2 = reader.
    int getNumCachedFileMarkOnVolume(int64_t& fileMark, int& kind);
    int64_t getFreeBytesKB();
    ZQMMMediaInfoForDM const* getMediaInfoForDM() const;
    ZQMMDriveInfoForDM const* getDriveInfoForDM() const;
    ZQMMDriveDetails* getDriveDetails();
    ZQMMOmlParams* getOmlParams();
    int32_t getMountPathId() const { return m_res.mountPathId; }
    int32_t getMountPathType() const { return m_res.mountPathType; }
    uint32_t getMountPathAttributes() const { return m_res.mountPathAttributes; }
    int32_t getDeviceTypeIdForWebStorageMedia() const { return m_res.webStorageDeviceType; }
    bool doesVolumeHaveHardwareEncryptedTrailers() const { return m_res.hardwareEncryptedTrailers; }
    char const* getUserName() const { return m_res.mediaInfo.m_sUserName.c_str(); }
    char const* getUserPassword() const;
    // The media manager is told before a chunk is read whether the stream will need the
    // volume after this one; isNextVolToBeReserved answers what it was told last (reserve
    // by default). The reply's media, drive and library records go with the "do not".
    int reserveNextVolume();
    void doNotReserveNextVolume(REL100MMMediaInfoForDM const* media, MMDriveInfoForDM const* drive,
                                MMLibInfoForDM const* library);

    int64_t getChunkSizeMB() const { return m_res.chunkSizeMB; }
    // 0 when the current volume is not reserved. Both flags take scripted answers ("1" or
    // "0", oldest first) under their operation names before the reservation's own.
    int isCurVolReserved();
    int isNextVolToBeReserved();
    // Each returns 0 on success, else the media manager's error number (also GetLastError).
    // The backup side passes whether the chunk trailer is encrypted; the span side does not.
    int unmountVol(char const* clientName, int32_t volumeId, int flags, int32_t reservationId,
                   bool encryptedTrailer = false);
    // Releases the volume and the drive; the reservation ends.
    int unmountUnreserveVol(char const* clientName, int32_t drivePoolId, int32_t volumeId, int32_t reservationId,
                            int flags);
    void setIsIndexRestore(bool indexRestore = true);
    // ---- mounting for reading, on the volumes of the central database ----
    // Reserves the volume (in the drive pool when one is named) and mounts it. -1 on failure.
    int reserveMountVol(char const* client, int32_t volumeId, int flags);
    int reserveMountVol(char const* client, int32_t drivePoolId, int32_t volumeId, int flags);
    // Moves the reservation from volumeId to newVolumeId; the RCID the reservation holds
    // afterwards (getRcId) is a scripted answer under the operation's name, else rcid.
    // The new volume is not mounted yet. -1 on failure.
    int exchangeVolReserve(int32_t volumeId, int32_t newVolumeId, int32_t reservationId, int rcid);
    int exchangeVolReserve(int32_t volumeId, int32_t newVolumeId, int32_t drivePoolId, int32_t reservationId,
                           int rcid);
    // Mounts the volume on the reserved drive; a reservation released before is made anew.
    // -1 on failure.
    int mountVol(char const* client, int32_t volumeId, int flags);
    bool isIndexRestore() const { return m_bIndexRestore; }
    int setDriveStateOffline(int reason);
    void setMLMMsgInstance(MLMMessageInstance* instance);
    MLMMessageInstance* getMLMMsgInstance() const { return m_pInstance; }
    // One query for many reservations. On 0 *results holds one element per request (the
    // caller frees it with delete[]); reservations made invalid through
    // ZQMMStandin::InvalidateReservation answer 0.
    int isReservationValidForResvOrRCIDList(MMRCIdAndResvIdInfo const* requests, int count,
                                            MMRCIdAndResvIdIsValidInfo** results);
    int Kind() const { return m_iKind; }
    // ---- mounting for writing, on the media groups of the central database ----
    // Mounts the group's active volume (a spare becomes active when there is none) under
    // this client's reservation. -1 on failure.
    int mountActiveVol(char const* client, int mediaGroupId, int flags);
    // Retires the group's active volume and makes its lowest spare active; the
    // reservation then refers to it. Non-zero when the group has no spare.
    int replaceActiveVol(int mediaGroupId, int reservationId, int flags);
    // Copies the mount point like strncpy: a point of size characters or more arrives
    // without a terminator. Non-zero when nothing is mounted.
    int getMntPnt(char* buffer, int size);
    int getMedType() const { return m_res.mediaType; }
    ZQMMSIDBStoreInfo const* getSIDBStoreInfo() const { return &m_sidbInfo; }
    int isHardwareCompressionOn() const { return m_res.hardwareCompression ? 1 : 0; }
    int32_t getDriveID() const { return m_res.driveId; }
    int32_t getDrivePoolID() const { return m_res.drivePoolId; }
    // 1 when the stream is to drive-encrypt its chunks, else 0.
    int shouldUseHardwareEncryption() const { return m_res.hardwareEncryption ? 1 : 0; }
    // 1 when the chunk-map trailers are to be encrypted as well, else 0.
    int shouldEncryptChunkMapTrailer() const { return m_res.encryptChunkMapTrailer ? 1 : 0; }
    // Key text of the reserved medium: the medium's key encrypted with the network
    // password and wrapped; empty when the medium is not drive-encrypted, "NO_DATA" or
    // "FAILURE" when its key cannot be had.
    char const* getMediaHardwareEncryptionKey();
    // The inline auxiliary copies of a job: 0 with the list, or the media manager's error
    // number. arg and the flag are the media manager's and only passed along.
    int getInlineAuxCopyInformation(int64_t jobId, int32_t arg, int32_t mediaGroupId, int32_t copyId,
                                    std::vector<ZQMMInlineAuxCopyInfo>& copies, bool& flag);
    // Retry advice. Scripted answers ("1" or "0") come first, then the media manager's
    // table of transient errors.
    bool shouldBackupRetryOnError(int error);
    bool shouldApplicationRetryOnError(int error);
    // -1 on failure (the error then tells why); found: the inventory found the volume's
    // medium. Scripted answers ("1" or "0") come first; without one the medium is found.
    int checkMediaFound(int volumeId, bool& found);

    // Stand-in: a reading mount whose tape drive another job holds waits in the drive's line
    // and mounts once its turn comes. The host is told once what holds the drive, and is
    // asked at each look at the line whether its job stops waiting; a stopped wait fails
    // the mount. Process-wide; empty members: nothing is said, nothing stops the wait.
    struct DriveLineHooks {
        std::function<void(std::string const& holderLine)> waiting;
        std::function<bool()> stop;
    };
    static void SetDriveLineHooks(DriveLineHooks hooks);

private:
    int Fail(int64_t code, std::string text);
    bool FailIfPlanned(char const* op, std::string detail);

    MLMMessageInstance* m_pInstance;
    int m_iKind = 0;
    bool m_bIndexRestore = false;
    ZQMMReservation m_res;
    ZQMMSIDBStoreInfo m_sidbInfo;
    char m_szToken[kTokenChars + 1] = {};
    int m_iRCID = 0;
    bool m_bNextVolToBeReserved = true;

    int ReserveAndMount(char const* op, std::string detail, char const* client, int32_t volumeId);
    int Exchange(char const* op, std::string detail, int32_t newVolumeId, int32_t reservationId, int rcid);
    // Fills the reservation from the volume (and, for tape, its record and the drive's
    // serial number that the mount read).
    void TakeVolume(centraldb::Connection& db, ZQMMGroupVolume const& volume);
    // Puts a tape volume's cartridge into its drive and checks its label (inside the
    // caller's transaction: the volume's cached marks are cleared, the tape was rewound).
    // The drive is held for this job from then on (writing or reading the volume): a drive
    // another job holds is refused with kReservationConflict and the line naming the holder,
    // untouched. 0, or the error reported.
    int MountTape(centraldb::Connection& db, ZQMMGroupVolume const& volume, bool writing);
    // Checks that a disk volume's folder carries the label the media manager wrote for the
    // volume, before anything reads or writes it: a label of another medium is refused with
    // kWrongMediaMounted, a missing or unreadable one with kMediaNotVerified, each naming the
    // folder. A folder that is not there is left to the file system. 0, or the error reported.
    int MountFolder(centraldb::Connection& db, ZQMMGroupVolume const& volume);
    // Before a reading mount's transaction: the volume's tape drive, held for this job once its
    // turn in the drive's line comes. 0 (also for a volume that mounts no tape), or the error
    // reported, nothing held.
    int TakeDriveInLine(int32_t volumeId);
    // The job the drive is held for: the reservation's, else the message instance's.
    int64_t HoldingJobId() const;
    // The lab drive this client's job holds while its tape volume is mounted.
    ZqTapeDriveHold m_driveHold;
    // Ends a mount's transaction: the tape mounted or the folder checked, the commit, the
    // reservation filled. 0, or the error reported.
    int CommitMount(centraldb::Connection& db, CYjError err, ZQMMGroupVolume const& vol, int64_t reservationId,
                    bool writing);
    std::string m_sMountedDriveSerial;
    // Opens a transaction on an existing volume; -1 (reported, nothing held) when the
    // database fails or the volume does not exist.
    int BeginOnVolume(centraldb::Connection& db, int32_t volumeId, std::optional<ZQMMGroupVolume>& vol);
    // A new reservation of this job, with the volume mounted; its id in reservationId.
    CYjError InsertMountedReservation(centraldb::Connection& db, int32_t mediaGroupId, int32_t volumeId,
                                      std::string const& client, int64_t& reservationId);
};

// The media groups of the central database as tests and tools set them up: a group has
// one active volume and spares; a disk volume (kMMMediaTypeDisk) is the folder
// "V_<volume id>" on its mount path.
struct ZQMMGroupVolume {
    int32_t volumeId = 0;
    int32_t mediaGroupId = 0;
    int32_t mediaType = kMMMediaTypeDisk;
    std::string mountPath;
    int32_t mountPathId = 0;
    int64_t blockSizeKB = 64;
    int64_t mediaId = 0;
    int32_t driveId = 0;
    int32_t drivePoolId = 0;
    bool hardwareCompression = false;
    uint32_t sidbFlags = 0;
    // Chunks written to the volume are drive-encrypted (and their trailers too).
    bool hardwareEncryption = false;
    bool encryptChunkMapTrailer = false;
    // 0 spare, 1 active, 2 retired.
    int32_t state = 0;
    // What the archive manager's chunk replies carry in the volume's media record: the
    // numbers at 0x324 and 0x32c and the attribute text at 0x2088.
    int32_t nextVolFlag = 0;
    int32_t nextVolMode = 0;
    std::string mediaAttributes;
    // Tape (media types 1 to 9000): mountPath is the device path of the lab drive the
    // volume is mounted in; barcode names its cartridge; uniqueMediaId is the MediaID its
    // label carries.
    std::string barcode;
    std::string uniqueMediaId;
    // Domain written into the label of a new volume (MMSArdmeshId); not kept.
    int32_t ardmeshId = 1;
    // Tape: the attribute word of the reservation's label parameters.
    uint32_t labelAttributes = ZQMMOmlParams::kAttrCheckSerial | ZQMMOmlParams::kAttrTapeAlerts |
                               ZQMMOmlParams::kAttrPersistentReservation;
};

struct ZQMMGroupReservation {
    int32_t reservationId = 0;
    int32_t mediaGroupId = 0;
    int32_t volumeId = 0;
    std::string client;
    long long jobId = 0;
    std::string token;
    int32_t rcid = 0;
    bool mounted = false;
};

class ZQMMGroups {
public:
    // Media type of a disk volume.
    static constexpr int32_t kDiskMediaType = kMMMediaTypeDisk;
    static constexpr int32_t kSpare = 0;
    static constexpr int32_t kActive = 1;
    static constexpr int32_t kRetired = 2;

    static CYjError AddGroup(int32_t mediaGroupId);
    // Chunk size the group's reservations ask for, in MB; 0: none (the writer's default).
    static CYjError SetChunkSizeMB(int32_t mediaGroupId, int64_t chunkSizeMB);
    // First and last media type of a tape volume.
    static constexpr int32_t kFirstTapeMediaType = 1;
    static constexpr int32_t kLastTapeMediaType = 9000;
    static bool IsTapeMediaType(int32_t mediaType) {
        return mediaType >= kFirstTapeMediaType && mediaType <= kLastTapeMediaType;
    }

    // Adds the volume and labels its medium. A disk volume's folder is created with the
    // label file in it. A tape volume's cartridge (barcode) is put on the lab shelf when
    // missing, inserted into the lab drive answering at mountPath, and labelled at the
    // volume's block size; its file count is then 1 (the label's tape file). A tape volume
    // without a barcode is a record only: no cartridge is labelled or loaded for it.
    // Only a blank medium is labelled, with the volume's uniqueMediaId or, when that is
    // empty, a new one unique to the label. A medium already labelled is taken as it is when
    // this media manager wrote that label for the volume; any other label, or data that is
    // no label, refuses the volume (kWrongMediaMounted, kMediaNotVerified) and nothing is
    // written. A volume id already there is refused. Volumes are added one at a time
    // between the processes of the platform home.
    static CYjError AddVolume(ZQMMGroupVolume const& volume);
    // Named lock (MDLock) held while a volume is added, and how long an adder waits for it
    // (platform milliseconds).
    static constexpr char kVolumesLock[] = "mm-volumes";
    static constexpr uint32_t kVolumesLockWaitMs = 120000;
    static CYjError SetVolumeState(int32_t volumeId, int32_t state);
    static std::optional<ZQMMGroupVolume> Volume(int32_t volumeId);
    static int32_t ActiveVolume(int32_t mediaGroupId);
    static std::optional<ZQMMGroupReservation> Reservation(int32_t reservationId);
    // Folder of a disk volume: its mount path joined with "V_<id>" by one separator.
    static std::string VolumeFolder(ZQMMGroupVolume const& volume);
    // What the mount of a disk volume whose folder is not there says (kWrongMediaMounted,
    // waited out as another label is: the disk may come back): "volume 1 recorded at DIR is
    // missing: is its disk mounted?". The text ends with kMissingVolumeAsk.
    static std::string MissingVolumeText(ZQMMGroupVolume const& volume);
    static constexpr char kMissingVolumeAsk[] = " is missing: is its disk mounted?";
    // Key text of a drive-encrypted volume. The media manager gives each such volume its
    // own random key the first time one is asked for, and keeps only the key text.
    // "FAILURE" when the key cannot be made or kept (no network password).
    static std::string MediaHardwareKeyText(int32_t volumeId);
    // The mount's check of a label block read from a volume: 0 when it is a label of this
    // system carrying the media id; kWrongMediaMounted for a label of another medium;
    // kMediaNotVerified for a block that is no label. why tells which.
    static int CheckTapeLabel(char const* block, size_t length, std::string const& mediaId, std::string& why);
    // Name of the lab drive answering at the device path; empty when none does.
    static std::string LabDriveAt(std::string const& devicePath);
};

namespace zqcontrol::server {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpZQMMreserveMountCheckMediaFound[] = "ZQMMreserveMount::checkMediaFound";
inline constexpr char kOpZQMMreserveMountGetMntPnt[] = "ZQMMreserveMount::getMntPnt";
inline constexpr char kOpZQMMreserveMountMountActiveVol[] = "ZQMMreserveMount::mountActiveVol";
inline constexpr char kOpZQMMreserveMountReplaceActiveVol[] = "ZQMMreserveMount::replaceActiveVol";
inline constexpr char kOpZQMMreserveMountShouldApplicationRetryOnError[] = "ZQMMreserveMount::shouldApplicationRetryOnError";
inline constexpr char kOpZQMMreserveMountShouldBackupRetryOnError[] = "ZQMMreserveMount::shouldBackupRetryOnError";
inline constexpr char kOpZQMMreserveMountUnmountUnreserveVol[] = "ZQMMreserveMount::unmountUnreserveVol";
inline constexpr char kOpZQMMreserveMountUnmountVol[] = "ZQMMreserveMount::unmountVol";
inline constexpr char kOpZQMMreserveMountSetIsIndexRestore[] = "ZQMMreserveMount::setIsIndexRestore";
inline constexpr char kOpZQMMreserveMountSetDriveStateOffline[] = "ZQMMreserveMount::setDriveStateOffline";
inline constexpr char kOpZQMMreserveMountSetMLMMsgInstance[] = "ZQMMreserveMount::setMLMMsgInstance";
inline constexpr char kOpZQMMreserveMountIsReservationValidForResvOrRCIDList[] =
    "ZQMMreserveMount::isReservationValidForResvOrRCIDList";
inline constexpr char kOpZQMMreserveMountDoNotReserveNextVolume[] = "ZQMMreserveMount::doNotReserveNextVolume";
inline constexpr char kOpZQMMreserveMountGetBlockSizeKB[] = "ZQMMreserveMount::getBlockSizeKB";
inline constexpr char kOpZQMMreserveMountGetFreeBytesKB[] = "ZQMMreserveMount::getFreeBytesKB";
inline constexpr char kOpZQMMreserveMountGetNumCachedFileMarkOnVolume[] = "ZQMMreserveMount::getNumCachedFileMarkOnVolume";
inline constexpr char kOpZQMMreserveMountGetNumFilesOnVolume[] = "ZQMMreserveMount::getNumFilesOnVolume";
inline constexpr char kOpZQMMreserveMountReserveMountVol[] = "ZQMMreserveMount::reserveMountVol";
inline constexpr char kOpZQMMreserveMountIsCurVolReserved[] = "ZQMMreserveMount::isCurVolReserved";
inline constexpr char kOpZQMMreserveMountIsNextVolToBeReserved[] = "ZQMMreserveMount::isNextVolToBeReserved";
inline constexpr char kOpZQMMreserveMountExchangeVolReserve[] = "ZQMMreserveMount::exchangeVolReserve";
inline constexpr char kOpZQMMreserveMountMountVol[] = "ZQMMreserveMount::mountVol";
inline constexpr char kOpZQMMreserveMountReserveNextVolume[] = "ZQMMreserveMount::reserveNextVolume";
inline constexpr char kOpZQMMreserveMountGetInlineAuxCopyInformation[] =
    "ZQMMreserveMount::getInlineAuxCopyInformation";
}  // namespace zqcontrol::server
