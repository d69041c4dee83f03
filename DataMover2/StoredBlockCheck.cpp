#include "DataMover2/StoredBlockCheck.h"

#include <sys/stat.h>

#include <cerrno>

#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "MediaFileSystem/cargohostFS.h"
#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "platform/base/YjError.h"
#include "platform/base/YjFile.h"

namespace {

constexpr int64_t kGone = -1;

// The bytes a stored block takes in its container from its start tag: its records with
// their headers, between a start and an end tag.
uint64_t StoredBlockEnd(CPrimaryRecord const& p) {
    return static_cast<uint32_t>(p.objMetaOffset) + p.size + uint64_t{kTagHeaderSize} * (p.tagHeaderCount + 2);
}

}  // namespace

void CStoredBlockCheck::AddVolumeFolder(uint32_t mountPathId, uint32_t volumeId, std::string const& folder,
                                        uint32_t domainId) {
    std::lock_guard g(m_mu);
    m_volumeFolders[{mountPathId, volumeId}] = folder;
    m_domainId = domainId;
}

std::string CStoredBlockCheck::VolumeFolderOf(uint32_t mountPathId, uint32_t volumeId) {
    if (auto it = m_volumeFolders.find({mountPathId, volumeId}); it != m_volumeFolders.end()) return it->second;
    auto it = m_roots.find(mountPathId);
    if (it == m_roots.end()) {
        SMountInfo info;
        std::string root;
        // A data server's path is reached through the server, not looked at from here.
        if (LookupMountPathInfo(static_cast<int>(mountPathId), static_cast<int>(m_domainId), &info) != 0 &&
            !media_fsTapeCat::IsDataServerMountPath(info.sMountPath))
            root = info.sMountPath;
        it = m_roots.emplace(mountPathId, root).first;
    }
    return it->second.empty() ? std::string() : CYjPath::Append(it->second, sifs::GetVolumeDirName(volumeId));
}

int CStoredBlockCheck::Check(CPrimaryRecord const& primary) {
    std::lock_guard g(m_mu);
    std::string const volume = VolumeFolderOf(primary.mountPathId, primary.volumeId);
    if (volume.empty()) return -1;
    bool const inContainer = PrimaryInSFileContainer(primary);
    uint32_t const sfile = inContainer ? static_cast<uint32_t>(primary.objMetaOffset >> 32) : 0;
    uint64_t const needed = inContainer ? StoredBlockEnd(primary) : 0;
    auto const key = std::make_tuple(primary.volumeId, primary.chunkId, sfile);
    if (auto it = m_seen.find(key); it != m_seen.end() && (it->second == kGone || uint64_t(it->second) >= needed))
        return it->second == kGone ? 0 : 1;

    std::string const chunkDir = CYjPath::Append(volume, sifs::GetChunkDirName(primary.chunkId));
    std::string const path = inContainer ? sifs::GetSFilePath(chunkDir, sfile) : chunkDir;
    struct stat st {};
    CYjError const e = CYjFile::Stat(path.c_str(), &st);
    if (!e.IsError()) {
        m_seen[key] = static_cast<int64_t>(st.st_size);
        return !inContainer || static_cast<uint64_t>(st.st_size) >= needed ? 1 : 0;
    }
    if (!FXErrorUtil::IsErrNo(e, ENOENT) && !FXErrorUtil::IsErrNo(e, ENOTDIR)) return -1;
    // Nothing under a mount path that is itself gone can be told from a mount path that is
    // not mounted.
    bool rootThere = false;
    if (CYjPath::Exists(CYjPath::GetParent(volume).c_str(), rootThere).IsError() || !rootThere) return -1;
    m_seen[key] = kGone;
    return 0;
}
