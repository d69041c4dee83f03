// Mount-path access paths as they come from the central server's records, read against
// the host's scale-out storage lists. Input: cluster-volume list, '\n', distributed-store
// list, '\n', access path.
#include <string>

#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/cargohostFS.h"
#include "fuzz/FuzzSupport.h"
#include "platform/base/YjError.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/config/ZqRegistry.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/ScaleOutStorage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    // Cluster-volume paths are recognised only with the setting on.
    ZQPlatformInfo().setNumber("Cargohost", "nEnableLibGFAPI", 1);
    return 0;
}

namespace {

// The next field up to the separator (the rest when there is none).
std::string Field(std::string const& input, size_t& at) {
    size_t const end = input.find('\n', at);
    std::string const field = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? input.size() : end + 1;
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::string const input(reinterpret_cast<char const*>(data), size);
    size_t at = 0;
    std::string const volumes = Field(input, at);
    std::string const stores = Field(input, at);
    std::string const path = input.substr(at);

    ZqRegStatus status;
    ZqRegistry::Set(gm_storage::kSection, gm_storage::kGlusterVolumes, volumes, status);
    ZqRegistry::Set(CMarloxFS::kSection, CMarloxFS::kMarloxPaths, stores, status);

    DataServerMountPathInfo info;
    media_fsTapeCat::IsDataServerMountPath(path);
    media_fsTapeCat::ParseDataServerMountPath(path, info);
    DataServerMountPathInfo gluster;
    if (media_fsTapeCat::IsGlusterMountPath(path) != media_fsTapeCat::ParseGlusterMountPath(path, gluster)) {
        __builtin_trap();  // a path on a cluster volume always parses as one
    }
    media_fsTapeCat::IsTallrackPath(path);
    CFSInitParams params;
    media_fsTapeCat::GetFSInitParams(1, path, 0, 0, "u", "p", params);
    return 0;
}
