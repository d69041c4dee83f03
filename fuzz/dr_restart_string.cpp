// The restart file of a catalogue pass, read back as the next pass reads it: whatever the
// file holds, a restart point is either refused or names a barcode and a file mark that
// came from the file itself.
#include <cstring>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string Folder() { return zqfuzz::PrivateHome() + "/cat/"; }

CDRRestoreUtil& Util() {
    static CDRRestoreUtil* const util = [] {
        std::filesystem::create_directories(Folder());
        auto* u = new CDRRestoreUtil(nullptr);
        u->SetLogFileName((zqfuzz::PrivateHome() + "/DrRestore.log").c_str());
        u->SetCatalogDbPath(Folder());
        u->SetJobId(7);
        return u;
    }();
    return *util;
}

void Seeds() {
    for (auto const& [name, text] : std::vector<std::pair<char const*, std::string>>{
             {"plain", "BarCode:DR0001 FM:17"},
             {"separator-in-barcode", "BarCode:A FM:1 FM:17"},
             {"mark-first", "FM:3 BarCode:A"},
             {"no-mark", "BarCode:DR0001"}})
        zqfuzz::WriteSeed(name, std::vector<char>(text.begin(), text.end()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Util();
    Seeds();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    zqfuzz::WriteWhole(Folder() + "restart_string_7", data, size);
    TapeCatRestartStr point;
    int const found = Util().ReadRestartString(point);
    if (found != 0 && found != 1) __builtin_trap();
    if (found == 0) {
        if (!point.barCode.empty() || point.fileMark != -1) __builtin_trap();
        return 0;
    }
    // The barcode lies in the input between the key and the mark's separator.
    std::string const input(reinterpret_cast<char const*>(data), size);
    if (input.find("BarCode:" + point.barCode + " FM:") == std::string::npos) __builtin_trap();
    return 0;
}
