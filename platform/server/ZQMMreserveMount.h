#pragma once
// Media-manager reservation client: what the media manager reserved for one stream.
// Tests give the answers with SetReservation; scripted block sizes come first.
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

// What the media manager answers for one reservation; tests fill it.
struct ZQMMReservation {
    int32_t reservationId = 0;
    int32_t volumeId = 0;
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

class ZQMMreserveMount {
public:
    static constexpr int kTokenChars = 64;

    explicit ZQMMreserveMount(MLMMessageInstance* instance = nullptr);
    virtual ~ZQMMreserveMount() = default;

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

private:
    MLMMessageInstance* m_pInstance;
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
