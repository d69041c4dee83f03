#pragma once
// Parameter block from which every file-system and file interface is made. The field
// order is fixed: callers and the interfaces address the fields positionally.
#include <cstdint>
#include <mutex>
#include <string>

class CFSHost {
public:
    CFSHost() = default;
    CFSHost(CFSHost const& other);
    CFSHost& operator=(CFSHost const& other);
    ~CFSHost() = default;

    uint32_t uPort = 0;
    std::string sHost;
    std::string sPath;
    std::string sVolume;
};

class CFSUser {
public:
    CFSUser() = default;
    CFSUser(CFSUser const& other);
    CFSUser& operator=(CFSUser const& other);
    // The password is wiped before its memory goes back to the heap.
    ~CFSUser();

    std::string sUserName;
    std::string sPassword;  // secret: never logged
    uint64_t ullToken = 0;
};

class CFSInitParams {
public:
    CFSInitParams() = default;
    CFSInitParams(CFSInitParams const& other);
    CFSInitParams& operator=(CFSInitParams const& other);
    ~CFSInitParams() = default;

    bool IsFSTypeHybridCloud() const { return iType == 4 || iType == 6; }
    bool IsFSTypeHybridDisk() const { return iType == 5; }
    // The types these stand-ins serve; 3 is not one.
    bool IsFSTypeServed() const { return iType <= 2 || (iType >= 4 && iType <= 6); }
    bool IsFSTypeHybrid() const { return IsFSTypeHybridCloud() || IsFSTypeHybridDisk(); }
    bool IsFSTypeCloud() const { return iType == 1 || IsFSTypeHybridCloud(); }

    // Creators always set the type; it starts at 0 (local) rather than indeterminate so
    // that a forgotten assignment behaves the same on every run.
    uint32_t iType = 0;          // 0 local, 1 cloud, 2 data server, 4 and 6 hybrid cloud, 5 hybrid disk
    int32_t iSubType = -1;       // data-server protocol or cloud device type
    uint64_t ullJobId = 0;
    uint32_t uReadOptions = 0;   // the cloning and multi-block readers set all ones
    CFSHost Host;
    CFSUser User;
    std::string sClientName;
    int32_t iMountPathID = 0;
    int32_t iCacheMountPathID = 0;
    std::string sReserved;
    uint32_t uReserved = 0;

    // Serialises mount-path probes across the whole process.
    static std::recursive_mutex m_ReadWriteLock;
};
