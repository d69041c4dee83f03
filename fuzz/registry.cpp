// The registry file as another process or an administrator left it: read values from it,
// then change one and read it back.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/config/ZqRegistry.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    // Every change would otherwise wait for the disk twice; durability is not what is fuzzed.
    zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static std::string const file = zqfuzz::PrivateHome() + "/" + ZqRegistry::kFileName;
    zqfuzz::WriteWhole(file, data, size);

    ZqRegStatus status;
    std::string value;
    char const* const sections[] = {"", "Cargohost", "cargohost", "FileSystemAgent", "a"};
    char const* const names[] = {"nEnableLibGFAPI", "a", "sPhysicalMachine", "x"};
    for (char const* s : sections) {
        ZqRegistry::HasSection(s, status);
        for (char const* n : names) ZqRegistry::Get(s, n, value, status);
    }
    ZQPlatformInfo info;
    unsigned long number = 0;
    info.getNumber("Cargohost", "nEnableLibGFAPI", &number);
    std::string text;
    info.getString("a", "a", text);
    info.getPhysicalMachine();

    // A change lands whatever else the file holds, and reads back as written.
    if (ZqRegistry::Set("Cargohost", "nFuzzValue", "42", status)) {
        if (!ZqRegistry::Get("Cargohost", "nFuzzValue", value, status) || value != "42") __builtin_trap();
        if (!ZqRegistry::Delete("Cargohost", "nFuzzValue", status)) __builtin_trap();
        if (ZqRegistry::Get("Cargohost", "nFuzzValue", value, status)) __builtin_trap();
    }
    return 0;
}
