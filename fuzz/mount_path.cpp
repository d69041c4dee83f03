// Mount-path access paths as they come from the central server's records.
#include <string>

#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/cargohostFS.h"
#include "fuzz/FuzzSupport.h"
#include "platform/config/ZQPlatformInfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    // Cluster-volume paths are recognised only with the setting on.
    ZQPlatformInfo().setNumber("Cargohost", "nEnableLibGFAPI", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::string const path(reinterpret_cast<char const*>(data), size);
    DataServerMountPathInfo info;
    media_fsTapeCat::IsDataServerMountPath(path);
    media_fsTapeCat::ParseDataServerMountPath(path, info);
    DataServerMountPathInfo gluster;
    media_fsTapeCat::IsGlusterMountPath(path);
    media_fsTapeCat::ParseGlusterMountPath(path, gluster);
    media_fsTapeCat::IsTallrackPath(path);
    return 0;
}
