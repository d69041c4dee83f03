// Mount paths: their registry descriptions with a per-object cache, the classification of
// access paths, the data-server path grammar, and the parameter block of a mount path.
// Also the small host and central-server members of the media file system.
#include <cstring>
#include <string>

#include "MediaFileSystem/cargohostFS.h"
#include "platform/base/MDLock.h"
#include "platform/base/YjError.h"
#include "platform/config/FileSystemAgent.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/ScaleOutStorage.h"
#include "platform/log/EvDebug.h"
#include "platform/base/ZqWipe.h"
#include "platform/server/MMErrorCodes.h"
#include "common/DmErrorCodes.h"

// Finds the description of a mount path and works out from its access path what kind of storage it
// names. GetMountPathInfo answers from a cache, otherwise from the registry through
// LookupMPInfoFromReg, which parses data-server paths before a record may be cached.
// GetFSInitParams runs the same classifier and parser on a path it is given and fills the
// parameter block from the outcome. The two globals hold the Gluster switch for the whole process:
// -1 means the setting has not been read, and IsGlusterMountPath reads it when it finds that
// value.
std::atomic<int64_t> lEnableLibGFAPI{-1};
std::atomic<bool> bEnableLibGFAPISupport{false};

namespace {

constexpr int kFallbackDomainId = 2;

// The decimal number a field begins with; 0 when it begins with none. Saturates rather
// than wrapping.
uint32_t LeadingNumber(std::string const& field) {
    uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after every digit, so v is at most UINT32_MAX before the next multiplication and
        // the 64-bit value cannot wrap. For "4294967296" the tenth digit takes v past the limit
        // and 4294967295 is returned.
        if (v > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

// The object is built on first use, which C++ makes thread-safe and which avoids depending on the
// order of static construction.
EvDebug& MountPathDebug() {
    static EvDebug debug("MEDIAFS");
    return debug;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

void DataServerMountPathInfo::Reset() {
    bIsDataServMP = false;
    nProtocol = -1;
    nFirstNumber = 0;
    nSecondNumber = 0;
    nThirdNumber = 0;
    nPort = 0;
    nSpare = 0;
}

SMountInfo& SMountInfo::operator=(SMountInfo const& other) {
    // Self-assignment has to be skipped: the wipe below would otherwise destroy the password
    // before it is copied from the same object.
    if (this != &other) {
        iMountPathId = other.iMountPathId;
        iAMId = other.iAMId;
        sUserName = other.sUserName;
        // A longer password would reallocate and free the old buffer unwiped.
        ZqWipe(sPassword);
        sPassword = other.sPassword;
        sMountPath = other.sMountPath;
        hLogonToken = other.hLogonToken;
        iMountPathType = other.iMountPathType;
        iSubType = other.iSubType;
        iNumber = other.iNumber;
        iAttributes = other.iAttributes;
        DataServer = other.DataServer;
    }
    return *this;
}

// Temporaries such as the lookup record in GetMountPathInfo hold the password in clear, so it is
// wiped before the string's memory is released.
SMountInfo::~SMountInfo() { ZqWipe(sPassword); }

// ---------------------------------------------------------------------------------------
// Lookup

bool media_fsTapeCat::GetMountPathInfo(unsigned int mountPathId, unsigned int domainId, SMountInfo& result) {
    // Held to the end of the method, also during the registry read. Callers therefore wait for
    // each other, and the named registry lock is taken while this one is held; code that takes
    // both must keep that order.
    ZqCriticalSectionLock lock(&m_csMountPathCache);
    int const mpId = static_cast<int>(mountPathId);
    int const amId = static_cast<int>(domainId);
    for (auto const& entry : m_MountPathCache) {
        // Both ids form the key, since the same mount path id can be looked up under different
        // domains.
        if (entry.iMountPathId == mpId && entry.iAMId == amId) {
            result = entry;
            return true;
        }
    }

    SMountInfo record;
    record.iMountPathId = mpId;
    record.iAMId = amId;
    record.hLogonToken = 0;
    bool found = LookupMPInfoFromReg(mpId, amId, record);
    bool retried = false;
    // The second lookup is pointless when the first already used the fallback domain, and it is
    // made only if the registry setting is present and non-zero.
    if (!found && amId != kFallbackDomainId) {
        ZQPlatformInfo info;
        unsigned long retry = 0;
        if (info.getNumber(ZqRegNames::kCargohost, "RetryMPLookupOnAMIdFailure", &retry) != 0 && retry != 0) {
            retried = true;
            // A malformed entry may have filled part of the record, its data-server part
            // above all: the retry must not inherit it.
            record = SMountInfo();
            // This call stores the fallback domain in the record, so after a successful retry the
            // caller's result and the cached entry carry iAMId 2 instead of the domain asked for.
            found = LookupMPInfoFromReg(mpId, kFallbackDomainId, record);
        }
    }
    if (!found) {
        Log(1, "%s: Failed to look up mount path info from registry for MPID %d, AMID %d%s",
            "media_fs::GetMountPathInfo", mpId, amId, retried ? ", lookup for ardmeshid 2 failed also" : ".");
        MediaFSSetLastError(DmErr::kMountPathLookup);
        return false;
    }
    // Only successful lookups are stored; after a failure the next call goes to the registry
    // again.
    m_MountPathCache.push_back(record);
    result = record;
    return true;
}

// Fills the record in place, so after false it may be partly filled and must not be used. The ids
// are written first and are set on every outcome.
bool media_fsTapeCat::LookupMPInfoFromReg(int mountPathId, int domainId, SMountInfo& result) {
    result.hLogonToken = 0;
    result.iMountPathId = mountPathId;
    result.iAMId = domainId;

    MDLock named(kMountPathRegLockName);
    MDLockGuard guard(named, kMountPathRegLockMs);
    // A lock that is not obtained in time looks to GetMountPathInfo like a missing entry: it may
    // try the fallback domain and, if that fails too, sets kMountPathLookup.
    if (!guard.held()) {
        MountPathDebug().debug(1,
                             "%s: Failed to set Named lock (ZQCHMntPathRegLock) before looking up mount path info "
                             "from registry for MPID %d.",
                             "media_fs::GetMountPathInfoFromReg", mountPathId);
        return false;
    }

    ZQPI_FileSystemAgent agent;
    int type = 0, subType = 0, number = 0, attributes = 0;
    // The agent reports success with 1, not 0. The strings go straight into the record, while the
    // four numbers pass through locals and are copied only after success.
    if (agent.getMagneticMountPathInfo(mountPathId, domainId, result.sMountPath, result.sUserName, result.sPassword,
                                       type, subType, number, attributes) != 1) {
        MountPathDebug().debug(1, "%s: Error: getMagneticMountPathInfo failed to retrieve mount path information for %d. "
                                "Error = %lu",
                             "media_fs::GetMountPathInfoFromReg", mountPathId, agent.getLastError());
        return false;
    }
    result.iMountPathType = type;
    result.iSubType = subType;
    result.iNumber = number;
    result.iAttributes = attributes;
    if (IsDataServerMountPath(result.sMountPath) && !ParseDataServerMountPath(result.sMountPath, result.DataServer)) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Classification

bool media_fsTapeCat::IsDataServerMountPath(std::string const& accessPath) {
    // Asked first because a Gluster path carries none of the prefixes below. With Gluster support
    // off this is false for every path.
    if (IsGlusterMountPath(accessPath)) return true;
    for (char const* prefix : {"IP|", "SAN|", "FC|", "ISCSI|"}) {
        // The separator is part of each prefix, so "IP|1|2|hostA|3|/data" matches but a folder
        // named "IPdata" does not. The comparison is case-sensitive, and a path shorter than the
        // prefix simply fails to match.
        if (accessPath.compare(0, std::strlen(prefix), prefix) == 0) return true;
    }
    return false;
}

// Splits protocol, number, number, host, number and path. "IP|7|3|hostA|8400|/data/mp1" gives the
// IP protocol, 7, 3, "hostA", 8400 and "/data/mp1". Fields are stored as they are read, so after
// false the result may already be marked as a data-server path and must be discarded.
bool media_fsTapeCat::ParseDataServerMountPath(std::string const& accessPath, DataServerMountPathInfo& result) {
    // Fields 1 to 5 end at a separator; field 6 is the rest.
    std::string fields[5];
    size_t start = 0;
    for (int i = 0; i < 5; ++i) {
        size_t const bar = accessPath.find('|', start);
        if (bar == std::string::npos) return false;
        fields[i] = accessPath.substr(start, bar - start);
        start = bar + 1;

        switch (i) {
        case 0:
            if (fields[0] == "IP") {
                result.nProtocol = DataServerMountPathInfo::kProtocolIp;
            } else if (fields[0] == "SAN" || fields[0] == "FC") {
                result.nProtocol = DataServerMountPathInfo::kProtocolSan;
            } else if (fields[0] == "ISCSI") {
                result.nProtocol = DataServerMountPathInfo::kProtocolIscsi;
            } else {
                return false;
            }
            result.bIsDataServMP = true;
            break;
        case 1:
            // Only an empty number field is refused. "12ab" is taken as 12 and "ab" as 0, because
            // LeadingNumber stops at the first character that is no digit.
            if (fields[1].empty()) return false;
            result.nFirstNumber = LeadingNumber(fields[1]);
            break;
        case 2:
            if (fields[2].empty()) return false;
            result.nSecondNumber = LeadingNumber(fields[2]);
            break;
        // The host is the one field that may be empty.
        case 3: result.sHost = fields[3]; break;
        case 4:
            if (fields[4].empty()) return false;
            result.nThirdNumber = LeadingNumber(fields[4]);
            break;
        }
    }
    std::string const path = accessPath.substr(start);
    // Together with the loop this demands exactly five separators: fewer fail at the search above,
    // and a sixth would show up here inside the path.
    if (path.empty() || path.find('|') != std::string::npos) return false;
    result.sPath = path;
    return true;
}

bool media_fsTapeCat::IsGlusterMountPath(std::string const& path) {
    // The registry is read only while the switch is -1; after that a changed setting goes
    // unnoticed. Two threads may both get here at first, which does no more than read the setting
    // twice.
    if (lEnableLibGFAPI.load() == -1) {
        ZQPlatformInfo info;
        unsigned long value = 0;
        // The value is compared as signed, so one stored as a negative number counts as off, as
        // does a missing entry.
        bool const on = info.getNumber(ZqRegNames::kCargohost, "nEnableLibGFAPI", &value) != 0 && static_cast<long>(value) >= 1;
        // The flag first: whoever sees the setting read also sees its outcome.
        bEnableLibGFAPISupport.store(on);
        lEnableLibGFAPI.store(on ? 1 : 0);
    }
    if (!bEnableLibGFAPISupport.load()) return false;
    return gm_storage::is_on_gluster_volume(path);
}

// The parts are collected in locals and copied only after the extraction returned 0, so a failed
// call leaves the result untouched. The host is stored twice, as sHost and as sClusterHost.
bool media_fsTapeCat::ParseGlusterMountPath(std::string const& path, DataServerMountPathInfo& result) {
    std::string host, volume, inside;
    uint32_t port = 0;
    if (gm_storage::extract_gluster_volume_info(path, host, volume, port, inside) != 0) return false;
    result.bIsDataServMP = true;
    result.nProtocol = DataServerMountPathInfo::kProtocolGluster;
    result.sHost = host;
    result.nPort = port;
    result.sVolume = volume;
    result.sPath = inside;
    result.sClusterHost = host;
    return true;
}

bool media_fsTapeCat::IsTallrackPath(std::string const& path) {
    return CMarloxFS::IsMarloxPath(path) || IsGlusterMountPath(path);
}

CYjError media_fsTapeCat::GetFSInitParams(unsigned int mountPathId, std::string const& accessPath, int mountPathType,
                                          int subType, std::string const& userName, std::string const& password,
                                          CFSInitParams& result) {
    // Credentials and id are filled in before the path is examined and are therefore set even when
    // an error is returned.
    result.User.sUserName = userName;
    result.User.sPassword = password;
    result.iMountPathID = static_cast<int32_t>(mountPathId);

    // iType becomes 1 for a cloud mount path, 0 for another ordinary path and 2 for a data server.
    // With type 0 iSubType keeps whatever the caller had in it.
    if (!IsDataServerMountPath(accessPath)) {
        result.Host.sPath = accessPath;
        if (mountPathType == SMountInfo::kCloudMountPathType) {
            result.iType = 1;
            result.iSubType = subType;
        } else {
            result.iType = 0;
        }
        return CYjError::Success();
    }

    DataServerMountPathInfo info;
    if (!ParseDataServerMountPath(accessPath, info)) {
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kMalformedMountPath, "Cannot parse dataserver mountpath info [%s].",
                                    accessPath.c_str());
    }
    // SAN, FC and ISCSI paths satisfy the grammar but are refused here; only IP goes on, and of
    // its parsed fields only host and path are passed along.
    if (info.nProtocol != DataServerMountPathInfo::kProtocolIp) {
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kMalformedMountPath, "Unsupported dataserver type [%d].", info.nProtocol);
    }
    result.iType = 2;
    result.iSubType = DataServerMountPathInfo::kProtocolIp;
    result.Host.sPath = info.sPath;
    result.Host.sHost = info.sHost;
    ZQPlatformInfo platform;
    char const* machine = platform.getPhysicalMachine();
    // Building a std::string from a null pointer is undefined, so an unknown machine becomes an
    // empty client name.
    result.sClientName = machine ? machine : "";
    return CYjError::Success();
}

// ---------------------------------------------------------------------------------------
// Host, central server and SCSI update hooks

int media_fsTapeCat::checkAndDoScsiUpdate(int arg, std::string& text, char const* message) {
    switch (m_nLastError) {
    case MMErr::kNoDevice:
    case 776:
    case 781:
    case MMErr::kBusy:
    case 973:
    case kNoMediaObjectError: {
        bool const hasText = message && *message;
        doScsiUpdate(arg, text, hasText ? 2 : 1, message);
        break;
    }
    default: break;
    }
    return 0;
}

int media_fsTapeCat::doScsiUpdate(int, std::string&, unsigned char, char const*) { return 0; }

void media_fsTapeCat::getLastScsiUpdateTime(unsigned long& t) {
    // Set before the read because the result of getNumber is not checked.
    t = 0;
    ZQPlatformInfo info;
    info.getNumber(ZqRegNames::kCargohost, "lastUpdateScsiTime", &t);
}

void media_fsTapeCat::setLastScsiUpdateTime(unsigned long t) {
    ZQPlatformInfo info;
    info.setNumber(ZqRegNames::kCargohost, "lastUpdateScsiTime", t);
}

// The buffer must hold kPathSize bytes, the size handed to the platform call. Any failure leaves
// an empty string, so callers test for that.
void media_fsTapeCat::getLocalHostName(char* out) {
    if (!out) return;
    out[0] = '\0';
    ZQPlatformInfo info;
    if (info.getClientHostName(info.getPhysicalMachine(), out, kPathSize) == 0 || out[0] == '\0') {
        out[0] = '\0';
        Log(1, "Failed to get the host name of the physical machine");
    }
}

bool media_fsTapeCat::GetArdhiverName(std::string& name) {
    // Serves only to choose between the two log messages; the return value is false either way.
    bool focusFailed = false;
    if (GetCentralServerName(name, &focusFailed)) return true;
    Log(1, focusFailed ? "Failed to Set Cargohost Platform Info focus" : "Failed to Get Cargohost's Ardhive Host Name");
    return false;
}
