// The file-system agent's mount-path entries as the registry file holds them, wrapped
// passwords included: looked up through the agent and through the media file system, whose
// cache answers a second look-up as the first.
#include <string>

#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/cargohostFS.h"
#include "fuzz/FuzzSupport.h"
#include "hostkit/ScriptedMedium.h"
#include "platform/config/FileSystemAgent.h"
#include "platform/config/ZqRegistry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    static std::string const file = zqfuzz::PrivateHome() + "/" + ZqRegistry::kFileName;
    zqfuzz::WriteWhole(file, data, size);

    struct Key {
        int mountPathId, domainId;
    } const keys[] = {{1, 2}, {31, 5}, {32, 2}, {0, 0}, {-1, 2}};
    _JobContext ctx;
    ScriptedMedium media(&ctx);
    ZQPI_FileSystemAgent agent;
    agent.getMagneticMountPathCount();
    for (auto const& k : keys) {
        std::string path, user, password;
        int type = 0, subType = 0, number = 0, attributes = 0;
        agent.getMagneticMountPathInfo(k.mountPathId, k.domainId, path, user, password, type, subType, number,
                                       attributes);
        SMountInfo info;
        if (media_fsTapeCat::LookupMPInfoFromReg(k.mountPathId, k.domainId, info) &&
            (info.iMountPathId != k.mountPathId || info.iAMId != k.domainId)) {
            __builtin_trap();  // an entry answers only for its own ids
        }
        SMountInfo first, again;
        if (media.GetMountPathInfo(static_cast<unsigned>(k.mountPathId), static_cast<unsigned>(k.domainId), first)) {
            if (!media.GetMountPathInfo(static_cast<unsigned>(k.mountPathId), static_cast<unsigned>(k.domainId), again) ||
                again.sMountPath != first.sMountPath || again.iAttributes != first.iAttributes)
                __builtin_trap();
        }
    }
    return 0;
}
