// A medium's drive-key text as a mover takes it on a read: unwrapped, then decrypted with
// the network password. Input: the key text. The run starts from a text the reservation
// stand-in made for a volume.
#include <string>

#include "fuzz/FuzzHost.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/Zqc.h"

namespace {

using namespace zqfuzz;

constexpr char kWrapSecret[] = "101112131415161718191A1B1C1D1E1F";
constexpr char kNetPassword[] = "n3tw0rk-Pa55";

FuzzMover* g_mover = nullptr;

void PrepareOnce() {
    PrepareHost();
    if (ZQPlatformInfo().setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, kWrapSecret) == 0 ||
        centraladmin::SetNetworkPassword(kNetPassword).IsError())
        Fail("secrets");
    std::string const text = ZQMMGroups::MediaHardwareKeyText(kVolume);
    ZqcBucket key;
    g_mover = new FuzzMover;
    if (g_mover->Init(ReadParams(960), nullptr) != 0) Fail("mover init");
    if (g_mover->getKey(text.c_str(), key) != 1 || key.getSize() != 32) Fail("key text of the volume");
    WriteSeed("key-text", std::vector<char>(text.begin(), text.end()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    std::string const text(reinterpret_cast<char const*>(data), size);
    ZqcBucket key;
    int const r = g_mover->getKey(text.c_str(), key);
    if (r != 0 && r != 1) std::abort();
    if (r == 0 && key.getSize() != 0) std::abort();
    return 0;
}
