#pragma once
// The platform home of a data-mover benchmark run: the central server's records and, per
// block size, a media group with an active disk volume on one mount path.
#include <filesystem>
#include <string>
#include <system_error>

#include "bench/BenchFolder.h"
#include "hostkit/HostStream.h"
#include "platform/server/ZQMediaManager.h"

namespace zqbench {

class Site {
public:
    static Site& Get() {
        static Site site;
        return site;
    }
    std::string const& Error() const { return m_error; }

    int Group(int blockKB) {
        int const group = 100 + blockKB;
        if (ZQMMGroups::Volume(group * 10)) return group;
        CYjError e = ZQMMGroups::AddGroup(group);
        if (!e.IsError()) e = dmhost::AddDiskVolume(group, group * 10, ZQMMGroups::kActive, m_mountPath, blockKB);
        if (e.IsError()) m_error = e.AsString();
        return group;
    }
    std::string VolumeFolder(int group) const {
        auto v = ZQMMGroups::Volume(group * 10);
        return v ? ZQMMGroups::VolumeFolder(*v) : std::string();
    }
    int NewArchiveFile() {
        int const af = ++m_lastAf;
        if (CYjError const e = dmhost::CreateArchiveFile(af); e.IsError()) m_error = e.AsString();
        return af;
    }
    long long NewJob() { return ++m_lastJob; }

private:
    Site() {
        std::string const& home = zqbench::Folder();
        // The program log lands in the working directory.
        std::filesystem::current_path(home);
        m_mountPath = home + "/mp";
        std::filesystem::create_directories(m_mountPath);
        if (CYjError const e = dmhost::PrepareCentralServer(); e.IsError()) m_error = e.AsString();
    }
    std::string m_mountPath;
    std::string m_error;
    int m_lastAf = 0;
    long long m_lastJob = 0;
};

// Removes the files of a volume folder, so that each run starts on an empty volume.
inline void RemoveAll(std::string const& folder) {
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove(e.path(), ec);
}

}  // namespace zqbench
