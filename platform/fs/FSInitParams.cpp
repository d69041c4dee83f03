/*
 * Copies the parameter block member by member and wipes the password's buffer when a user object
 * is assigned over or destroyed. CFSInitParams copies Host and User through their own copy
 * operations, so the wipe also happens when a whole block is assigned. A field added to one of
 * these classes has to be added to both its copy constructor and its assignment, or copies
 * silently miss its value.
 */
#include "platform/fs/FSInitParams.h"

#include <cstring>

#include "platform/base/ZqWipe.h"

std::recursive_mutex CFSInitParams::m_ReadWriteLock;

CFSHost::CFSHost(CFSHost const& other)
    : uPort(other.uPort), sHost(other.sHost), sPath(other.sPath), sVolume(other.sVolume) {}

CFSHost& CFSHost::operator=(CFSHost const& other) {
    if (this != &other) {
        uPort = other.uPort;
        sHost = other.sHost;
        sPath = other.sPath;
        sVolume = other.sVolume;
    }
    return *this;
}

CFSUser::CFSUser(CFSUser const& other)
    : sUserName(other.sUserName), sPassword(other.sPassword), ullToken(other.ullToken) {}

CFSUser& CFSUser::operator=(CFSUser const& other) {
    // Without this test a self-assignment would wipe the very password it is about to copy.
    if (this != &other) {
        sUserName = other.sUserName;
        // A longer password would reallocate and free the old buffer unwiped.
        ZqWipe(sPassword);
        sPassword = other.sPassword;
        ullToken = other.ullToken;
    }
    return *this;
}

CFSUser::~CFSUser() { ZqWipe(sPassword); }

CFSInitParams::CFSInitParams(CFSInitParams const& other)
    : iType(other.iType),
      iSubType(other.iSubType),
      ullJobId(other.ullJobId),
      uReadOptions(other.uReadOptions),
      Host(other.Host),
      User(other.User),
      sClientName(other.sClientName),
      iMountPathID(other.iMountPathID),
      iCacheMountPathID(other.iCacheMountPathID),
      sReserved(other.sReserved),
      uReserved(other.uReserved) {}

CFSInitParams& CFSInitParams::operator=(CFSInitParams const& other) {
    if (this != &other) {
        iType = other.iType;
        iSubType = other.iSubType;
        ullJobId = other.ullJobId;
        uReadOptions = other.uReadOptions;
        Host = other.Host;
        User = other.User;
        sClientName = other.sClientName;
        iMountPathID = other.iMountPathID;
        iCacheMountPathID = other.iCacheMountPathID;
        sReserved = other.sReserved;
        uReserved = other.uReserved;
    }
    return *this;
}
