#pragma once
// Scale-out storage products that mount paths may live on: cluster volumes (gm_storage)
// and the distributed store (CMarloxFS). This platform has neither; a path counts as on
// one only when it lies at or below a prefix configured in section "ScaleOutStorage"
// (whole path components), so both are off unless configured:
//   sGlusterVolumes = <prefix>|<host>|<port>|<volume>;...
//   sMarloxPaths    = <prefix>;...
#include <cstdint>
#include <memory>
#include <string>

#include "platform/fs/FSInitParams.h"

class EvDebug;
class MDLock;

namespace gm_storage {

constexpr char const* kSection = "ScaleOutStorage";
constexpr char const* kGlusterVolumes = "sGlusterVolumes";

// Whether the path lies on a cluster volume.
bool is_on_gluster_volume(std::string const& path);
// Where the product mounts its cluster volumes on a media host.
constexpr char const* kClusterMountPrefix = "/gm/glus";
// How the mount prefix is compared with a path.
enum class PrefixCase { Exact, Ignored };
// Whether a chunk at this path lives on a cluster volume: the path begins with the mount
// prefix (as text, over its length, case as asked) or lies on a cluster volume configured
// above. The one test for the readers' retries on such volumes.
bool is_cluster_volume_path(std::string const& path, PrefixCase prefixCase = PrefixCase::Exact);
// Host, volume, port and the path inside the volume (at least "/"); 0 on success, else
// an errno value and the outputs are untouched.
int extract_gluster_volume_info(std::string const& path, std::string& host, std::string& volume, uint32_t& port,
                                std::string& pathInVolume);

}  // namespace gm_storage

class CMarloxFS {
public:
    static constexpr char const* kSection = "ScaleOutStorage";
    static constexpr char const* kMarloxPaths = "sMarloxPaths";

    // Whether the path lies on the distributed store.
    static bool IsMarloxPath(std::string const& path);
};

// Path lock of the distributed store: exclusive between every process and every lock
// object of the host, and never waiting.
class CMarloxLock {
public:
    CMarloxLock(CFSInitParams const& params, std::string const& path, EvDebug* log);
    ~CMarloxLock();  // releases a held lock
    CMarloxLock(CMarloxLock const&) = delete;
    CMarloxLock& operator=(CMarloxLock const&) = delete;

    // 0 when the lock is now held; otherwise an errno-style cause.
    int TryLock();
    // 0 when a held lock was released.
    int Unlock();

private:
    CFSInitParams m_Params;
    std::string m_Path;
    EvDebug* m_pLog;
    std::unique_ptr<MDLock> m_pLock;
};
