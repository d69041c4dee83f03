#pragma once
// Media-manager reservation client: what the media manager reserved for one stream.
// Tests give the answers with SetReservation; scripted block sizes come first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/server/MLMMessageInstance.h"

// On-media-label parameters of a reservation.
struct ZQMMOmlParams {
    uint32_t m_nAttributes = 0;
    char m_szDriveSerialNumber[64] = {};
    char m_szUniqueMediaId[300] = {};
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

// Operation names under which the reservation client records its calls and takes faults.
namespace ZQMMreserveMountOps {
inline constexpr char kUnmountVol[] = "ZQMMreserveMount::unmountVol";
inline constexpr char kUnmountUnreserveVol[] = "ZQMMreserveMount::unmountUnreserveVol";
inline constexpr char kSetIsIndexRestore[] = "ZQMMreserveMount::setIsIndexRestore";
inline constexpr char kSetDriveStateOffline[] = "ZQMMreserveMount::setDriveStateOffline";
inline constexpr char kSetMLMMsgInstance[] = "ZQMMreserveMount::setMLMMsgInstance";
inline constexpr char kIsReservationValid[] = "ZQMMreserveMount::isReservationValidForResvOrRCIDList";
}  // namespace ZQMMreserveMountOps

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
    bool hasMediaInfo = false;
    ZQMMMediaInfoForDM mediaInfo;
    bool hasDriveInfo = false;
    ZQMMDriveInfoForDM driveInfo;
    bool hasDriveDetails = false;
    ZQMMDriveDetails driveDetails;
    bool hasOmlParams = false;
    ZQMMOmlParams omlParams;
};

// Common part of the media manager's client objects: the job the calls are made for and
// the last error of a failed call.
class ZQMMbase {
public:
    virtual ~ZQMMbase() = default;

    void setContextId(int64_t jobId) { m_llContextId = jobId; }
    int64_t getContextId() const { return m_llContextId; }
    // Code of the last failed call (0 when none); its text is copied into text, cut to
    // size - 1 characters and terminated, when text is given.
    int GetLastError(char* text = nullptr, size_t size = 0) const;

protected:
    // Records a failed call; a success clears nothing, as the media manager's clients do.
    void SetLastError(int code, std::string text);

private:
    int64_t m_llContextId = 0;
    int m_iLastError = 0;
    std::string m_sLastError;
};

class ZQMMreserveMount : public ZQMMbase {
public:
    static constexpr int kTokenChars = 64;

    explicit ZQMMreserveMount(MLMMessageInstance* instance = nullptr);
    // A client of its own, not tied to a stream's message instance (the reservation
    // monitor's); the kind is the media manager's and is only kept.
    explicit ZQMMreserveMount(int kind) : m_pInstance(nullptr), m_iKind(kind) {}
    ~ZQMMreserveMount() override = default;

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
    void doNotReserveNextVolume();

    int64_t getChunkSizeMB() const { return m_res.chunkSizeMB; }
    // 0 when the current volume is not reserved.
    int isCurVolReserved() const { return m_res.curVolReserved ? 1 : 0; }
    // Each returns 0 on success, else the media manager's error number (also GetLastError).
    int unmountVol(char const* clientName, int32_t volumeId, int flags, int32_t reservationId,
                   bool encryptedTrailer);
    int unmountUnreserveVol(char const* clientName, int32_t drivePoolId, int32_t volumeId, int32_t reservationId,
                            int flags);
    void setIsIndexRestore(bool indexRestore);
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

private:
    MLMMessageInstance* m_pInstance;
    int m_iKind = 0;
    bool m_bIndexRestore = false;
    ZQMMReservation m_res;
    char m_szToken[kTokenChars + 1] = {};
    int m_iRCID = 0;
};

namespace zqcontrol::server {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpZQMMreserveMountDoNotReserveNextVolume[] = "ZQMMreserveMount::doNotReserveNextVolume";
inline constexpr char kOpZQMMreserveMountGetBlockSizeKB[] = "ZQMMreserveMount::getBlockSizeKB";
inline constexpr char kOpZQMMreserveMountGetFreeBytesKB[] = "ZQMMreserveMount::getFreeBytesKB";
inline constexpr char kOpZQMMreserveMountGetNumCachedFileMarkOnVolume[] = "ZQMMreserveMount::getNumCachedFileMarkOnVolume";
inline constexpr char kOpZQMMreserveMountGetNumFilesOnVolume[] = "ZQMMreserveMount::getNumFilesOnVolume";
}  // namespace zqcontrol::server
