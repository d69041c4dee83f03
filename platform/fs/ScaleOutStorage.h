#pragma once
// Scale-out storage products that mount paths may live on: cluster volumes (gm_storage)
// and the distributed store (CMarloxFS). This platform has neither; a path counts as on
// one only when it lies at or below a prefix configured in section "ScaleOutStorage"
// (whole path components), so both are off unless configured:
//   sGlusterVolumes = <prefix>|<host>|<port>|<volume>;...
//   sMarloxPaths    = <prefix>;...
#include <cstdint>
#include <string>

namespace gm_storage {

constexpr char const* kSection = "ScaleOutStorage";
constexpr char const* kGlusterVolumes = "sGlusterVolumes";

// Whether the path lies on a cluster volume.
bool is_on_gluster_volume(std::string const& path);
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
