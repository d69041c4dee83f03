// The two compaction-map loaders on an SFile as found: from the open file and from the
// buffer of a read slot. Input: one selector byte, two bytes of slot read length, then the
// SFile. Selector bit 0 seals the map with a good CRC over the entries the header declares,
// so the translation behind it gets exercised; bit 1 marks the slot's read as failed.
//
// Both loaders must refuse damage with an error and agree on what they accept; an accepted
// map must translate any offset without a crash, to a place inside its plausible room.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/SFileCompactionMap.h"
#include "fuzz/FuzzSupport.h"
#include "platform/base/YjCRC.h"
#include "platform/fs/FileInterface.h"

namespace {

uint32_t BE32(uint8_t const* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void SealMap(std::vector<uint8_t>& file) {
    if (file.size() < 256) return;
    uint64_t const size = BE32(file.data() + 140);
    if (256 + size > file.size()) return;
    CYjCRC32 crc;
    crc.UpdateCRC32(file.data() + 256, size);
    uint32_t const v = crc.GetCRC32();
    uint8_t const be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    std::memcpy(file.data() + 136, be, 4);
}

void Translate(CSFileCompactionMap& map, uint8_t const* data, size_t size) {
    uint32_t const n = map.Header().uEntryCount;
    for (size_t i = 0; i + 8 <= size && i < 256; i += 8) {
        uint64_t x = 0;
        std::memcpy(&x, data + i, 8);
        if (i % 16 == 0 && n != 0) x = map.Entries()[x % n].uLogicalOff + (x >> 60);
        for (bool pruner : {false, true}) {
            uint64_t const p = map.GetPhysicalOffset(x, pruner);
            uint64_t const room = x + 128 + 24ull * n;
            if (n != 0 && p != ~0ull && (p < 128 || (room >= x && p > room))) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 3) return 0;
    uint8_t const selector = data[0];
    uint32_t const slotRead = uint32_t(data[1]) << 8 | data[2];
    std::vector<uint8_t> file(data + 3, data + size);
    if (selector & 1) SealMap(file);

    std::string const path = zqfuzz::PrivateHome() + "/SFILE_1";
    zqfuzz::WriteWhole(path, file.data(), file.size());
    CFSInitParams params;
    std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
    if (!f || f->Open(path.c_str(), CFileInterface::kOpenSetRead, 0).IsError()) return 0;
    CSFileCompactionMap fromFile;
    bool const fileOk = !sifs::GetCompactionMap(f.get(), fromFile).IsError();
    uint64_t at = 1;
    if (f->Seek(0, 1, &at).IsError() || at != 0) __builtin_trap();  // the position comes back
    if (fileOk) Translate(fromFile, file.data(), file.size());

    // The slot holds the start of the file, then whatever an earlier read left.
    IoSlot slot;
    std::vector<char> buffer(4096, 0x5a);
    if (!file.empty()) std::memcpy(buffer.data(), file.data(), std::min(file.size(), buffer.size()));
    slot.pBuffer = buffer.data();
    slot.uBufSize = static_cast<uint32_t>(buffer.size());
    slot.uBytesRead = std::min<uint64_t>({slotRead, file.size(), buffer.size()});
    if (selector & 2) slot.LastError = FXErrorUtil::ErrorErrNo(FXCODELOCATION, 5);
    CSFileCompactionMap fromSlot;
    int required = -1;
    CYjError const e = sifs::GetCompactionMapBySlot(&slot, fromSlot, required);
    slot.pBuffer = nullptr;
    if (!e.IsError()) {
        // What a complete read accepts, the loader reading the file accepts as well, with the
        // same entries.
        if (!fileOk) __builtin_trap();
        if (fromSlot.Header().uEntryCount != fromFile.Header().uEntryCount) __builtin_trap();
        Translate(fromSlot, file.data(), file.size());
    } else if (FXErrorUtil::IsMM(e, 1210) && (required <= 256 || uint64_t(required) <= slot.uBytesRead)) {
        __builtin_trap();
    }
    return 0;
}
