#pragma once
// The records that carry a mount path through the system: its registry description and,
// for data-server and cluster-volume paths, the parsed access path.
#include <cstdint>
#include <string>

#include "platform/fs/FSInitParams.h"

struct DataServerMountPathInfo {
    DataServerMountPathInfo() = default;
    DataServerMountPathInfo(DataServerMountPathInfo const&) = default;
    DataServerMountPathInfo& operator=(DataServerMountPathInfo const&) = default;
    ~DataServerMountPathInfo() = default;

    // Defaults of the flag and the numbers; the texts stay.
    void Reset();

    bool bIsDataServMP = false;  // a data-server or cluster-volume path
    int32_t nProtocol = -1;      // 1 SAN or FC, 2 iSCSI, 3 cluster volume, 4 IP
    uint32_t nFirstNumber = 0;
    uint32_t nSecondNumber = 0;
    std::string sHost;
    std::string sClusterHost;
    uint32_t nThirdNumber = 0;
    std::string sPath;
    uint32_t nPort = 0;
    uint32_t nSpare = 0;
    std::string sVolume;
    std::string sSpare;

    static constexpr int32_t kProtocolSan = 1;
    static constexpr int32_t kProtocolIscsi = 2;
    static constexpr int32_t kProtocolGluster = 3;
    static constexpr int32_t kProtocolIp = 4;

    // File-system parameters of a data-server path (kind 2, sub-kind the protocol): its
    // host and local path, and for a cluster volume its port and volume name.
    void FillFSInitParams(CFSInitParams& params) const {
        params.iType = 2;
        params.iSubType = nProtocol;
        params.Host.sHost = sHost;
        params.Host.sPath = sPath;
        if (nProtocol == kProtocolGluster) {
            params.Host.uPort = nPort;
            params.Host.sVolume = sVolume;
        }
    }
};

struct SMountInfo {
    SMountInfo() = default;
    SMountInfo(SMountInfo const& other) = default;
    SMountInfo& operator=(SMountInfo const& other);
    // The password is wiped before its memory is released.
    ~SMountInfo();

    int32_t iMountPathId = 0;
    int32_t iAMId = 0;
    std::string sUserName;
    std::string sPassword;  // secret: never logged
    std::string sMountPath;
    uint64_t hLogonToken = 0;
    int32_t iMountPathType = 0;  // 7 cloud
    int32_t iSubType = 0;        // cloud device type of a cloud mount path
    int32_t iNumber = 0;
    int32_t iAttributes = 0;
    DataServerMountPathInfo DataServer;

    static constexpr int32_t kCloudMountPathType = 7;
};
