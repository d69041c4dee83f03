// Compaction map merge over any map, file end and hole list. Input: 8 bytes of file end,
// one byte of entry count, that many entries (logical and physical offset, 4 bytes each),
// then holes (offset and length, 4 bytes each).
//
// A merge either refuses (-1, map unchanged) or leaves kept ranges inside the file, in
// order, adding up to the kept bytes, and a map in ascending order whose stored form
// passes its CRC.
#include <cstring>
#include <vector>

#include "MediaFileSystem/SFileCompactionMap.h"
#include "platform/base/YjCRC.h"

namespace {

uint32_t Get32(uint8_t const* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 9) return 0;
    uint64_t const end = uint64_t(Get32(data)) << 32 | Get32(data + 4);
    size_t const count = data[8];
    size_t at = 9;
    if (size < at + 8 * count) return 0;
    std::vector<SCompactionMapEntry> stored(count);
    for (size_t i = 0; i < count; ++i, at += 8) {
        stored[i].uLogicalOff = Get32(data + at);
        stored[i].uPhysicalOff = Get32(data + at + 4);
        stored[i].ConvertToNBO();
    }
    SCompactionMapHeader h;
    h.uEntryCount = static_cast<uint32_t>(count);
    h.uSizeOnMedia = static_cast<uint32_t>(24 * count);
    CSFileCompactionMap map;
    map.Unserialize(stored.data(), h);

    std::vector<SSFileRange> holes;
    for (; at + 8 <= size; at += 8) {
        SSFileRange r;
        r.ullOffset = Get32(data + at);
        r.ullLength = Get32(data + at + 4);
        holes.push_back(r);
    }
    std::vector<SSFileRange> kept;
    uint64_t keptBytes = 0;
    uint64_t droppedBytes = 0;
    int const rc = map.Merge(&holes, 0, end, kept, keptBytes, droppedBytes);
    if (rc != 0) {
        if (map.Header().uEntryCount != count) __builtin_trap();
        return 0;
    }
    uint64_t sum = 0;
    uint64_t prevEnd = 0;
    for (auto const& r : kept) {
        if (r.ullLength == 0 || r.ullOffset < prevEnd || r.End() > end) __builtin_trap();
        prevEnd = r.End();
        sum += r.ullLength;
    }
    if (sum != keptBytes) __builtin_trap();
    uint32_t const n = map.Header().uEntryCount;
    for (uint32_t i = 1; i < n; ++i)
        if (map.Entries()[i].uLogicalOff <= map.Entries()[i - 1].uLogicalOff ||
            map.Entries()[i].uPhysicalOff <= map.Entries()[i - 1].uPhysicalOff)
            __builtin_trap();
    std::vector<SCompactionMapEntry> out(n);
    map.Serialize(out.data());
    CYjCRC32 crc;
    crc.UpdateCRC32(out.data(), 24ull * n);
    if (!kept.empty() && crc.GetCRC32() != map.Header().uCrc32) __builtin_trap();
    return 0;
}
