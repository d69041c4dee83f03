// The ISAM engine opening a table whose files are the input, then reading through every
// index: first and next, exact, not-less and set reads, one rewrite and one add.
// Input: two bytes giving the length of the index file, the index file, then the data file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/control/FsControl.h"
#include "platform/isam/ZqIsam.h"

namespace {

struct Rec {
    uint32_t id;
    uint32_t group;
    char name[24];
};

ISEG g_segs[3] = {{0, 4, IsamSegHostWords(1)}, {4, 4, IsamSegHostWords(1)}, {4, 28, IsamSegHostWords(1)}};
IIDX g_idx[3] = {{4, 0, 0, 0, 0, 1, &g_segs[0]}, {8, 0, 1, 0, 0, 1, &g_segs[1]}, {32, 0, 1, 0, 0, 1, &g_segs[2]}};
char g_dat[] = ".dat";
char g_idxExt[] = ".idx";

std::string const& Base() {
    static std::string const base = zqfuzz::PrivateHome() + "/t";
    return base;
}

IFIL Definition() { return IFIL{Base().c_str(), -1, sizeof(Rec), 4096, 1, 3, 4096, 1, g_idx}; }

void Remove() {
    std::error_code ec;
    for (char const* ext : {".dat", ".idx", ".dat-journal"}) std::filesystem::remove(Base() + ext, ec);
}

bool ReadCode(int16_t rc) {
    return rc == kIsamNoError || rc == kIsamNotFound || rc == kIsamBadFile || rc == kIsamReadFailed ||
           rc == kIsamNoCurrent;
}

// Every record in the order of the index, a bounded number of them.
void Walk(int16_t keyno) {
    Rec r{};
    int16_t rc = FRSREC(keyno, &r);
    for (int n = 0; rc == 0 && n < 1000; ++n) rc = NXTREC(keyno, &r);
    if (!ReadCode(rc)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqcontrol::Knobs::Set(zqcontrol::fs::kSkipFsync, 1);
    Remove();
    IFIL def = Definition();
    if (INTISAMX(9, 7, 32, 5, 0, nullptr, nullptr, nullptr) != 0) __builtin_trap();
    if (CREIFILX(&def, g_dat, g_idxExt, 0, nullptr, nullptr) != 0) __builtin_trap();
    for (uint32_t i = 0; i < 40; ++i) {
        Rec r{250 + i, i % 3, {}};
        std::snprintf(r.name, sizeof r.name, "n%u", i * 7 % 40);
        if (ADDREC(def.dataFileNo, &r) != 0) __builtin_trap();
    }
    CLISAM();
    std::vector<char> const idx = zqfuzz::ReadWhole(Base() + ".idx");
    std::vector<char> const dat = zqfuzz::ReadWhole(Base() + ".dat");
    std::vector<char> seed{static_cast<char>(idx.size() >> 8), static_cast<char>(idx.size())};
    seed.insert(seed.end(), idx.begin(), idx.end());
    seed.insert(seed.end(), dat.begin(), dat.end());
    zqfuzz::WriteSeed("table", seed);
    Remove();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 2) return 0;
    size_t const idxSize = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    Remove();
    zqfuzz::WriteWhole(Base() + ".idx", data + 2, idxSize);
    zqfuzz::WriteWhole(Base() + ".dat", data + 2 + idxSize, size - 2 - idxSize);

    IFIL def = Definition();
    if (INTISAMX(9, 7, 32, 5, 0, nullptr, nullptr, nullptr) != 0) __builtin_trap();
    int16_t const opened = OPNIFILX(&def, g_dat, g_idxExt, nullptr);
    if (opened != kIsamNoError && opened != kIsamFileMissing && opened != kIsamBadFile && opened != kIsamReadFailed)
        __builtin_trap();
    if (opened == 0) {
        for (int16_t k = 1; k <= 3; ++k) Walk(static_cast<int16_t>(def.dataFileNo + k));
        Rec target{255, 1, {'n', '1'}};
        Rec r{};
        int16_t const byId = static_cast<int16_t>(def.dataFileNo + 1);
        int16_t const byGroupName = static_cast<int16_t>(def.dataFileNo + 3);
        if (!ReadCode(EQLREC(byId, &target.id, &r)) || !ReadCode(GTEREC(byId, &target.id, &r))) __builtin_trap();
        int16_t rc = FRSSET(byGroupName, &target.group, &r, 4);
        for (int n = 0; rc == 0 && n < 1000; ++n) rc = NXTSET(byGroupName, &r);
        if (!ReadCode(rc)) __builtin_trap();
        if (GTEREC(byId, &target.id, &r) == 0) {
            std::memcpy(r.name, "rewritten", 10);
            rc = RWTREC(def.dataFileNo, &r);
            if (rc != 0 && rc != kIsamKeyExists && rc != kIsamBadFile && rc != kIsamWriteFailed) __builtin_trap();
        }
        Rec added{1u << 30, 1, {'x'}};
        rc = ADDREC(def.dataFileNo, &added);
        if (rc != 0 && rc != kIsamKeyExists && rc != kIsamBadFile && rc != kIsamWriteFailed) __builtin_trap();
    }
    CLISAM();
    return 0;
}
