#pragma once
// The file-system agent's mount-path entries: one description per mount path, keyed by
// mount-path id and administrative-domain id, kept in the registry store. Entry K lives
// in section "FileSystemAgent\MagneticMountPath<K>"; the count of entries is the value
// "nMagneticMountPathCount" of section "FileSystemAgent".
//
// A password is stored wrapped under the platform's key-wrap secret (see Zqc.h), never in
// clear, and no status text or log line of this class carries it.
#include <string>

#include "platform/config/ZqRegistry.h"

class ZQPI_FileSystemAgent {
public:
    static constexpr char const* kSection = "FileSystemAgent";
    static constexpr char const* kCountName = "nMagneticMountPathCount";

    ZQPI_FileSystemAgent() = default;
    ZQPI_FileSystemAgent(ZQPI_FileSystemAgent const&) = delete;
    ZQPI_FileSystemAgent& operator=(ZQPI_FileSystemAgent const&) = delete;

    // 1 when the entry of the two ids was found; the outputs are written only then.
    int getMagneticMountPathInfo(int mountPathId, int domainId, std::string& accessPath, std::string& userName,
                                 std::string& password, int& type, int& subType, int& number, int& attributes);
    // Number of entries; 0 when none are recorded.
    int getMagneticMountPathCount();
    // 1 when entry `index` was written.
    int setMagneticMountPath(int index, int mountPathId, int domainId, char const* accessPath, char const* userName,
                             char const* password, int type, int subType, int number, int attributes);
    // 0 when the count was written.
    int setMagneticMountPathCount(int count);

    unsigned long getLastError() const { return m_status.code; }
    char const* getLastErrorText() const { return m_status.text.c_str(); }

    static std::string EntrySection(int index);

private:
    ZqRegStatus m_status;
};

namespace zqcontrol::config {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpZQPIFileSystemAgentGetMagneticMountPathInfo[] = "ZQPI_FileSystemAgent::getMagneticMountPathInfo";
}  // namespace zqcontrol::config
