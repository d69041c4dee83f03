// Compaction-map header of an SFile as read from media, checked against what the file
// holds after it. Input: the 128-byte header (big-endian), then the bytes that follow.
#include <cstring>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < sizeof(SCompactionMapHeader)) return 0;
    auto buf = zqfuzz::HeapCopy(data, size);
    SCompactionMapHeader h;
    std::memcpy(&h, buf.get(), sizeof h);
    h.ConvertToHBO();
    uint64_t const available = size - sizeof h;
    if (h.CheckEntryArea(available).IsError()) return 0;
    // What the check lets through must be safe to read and allocate.
    if (h.uEntryCount == 0 || uint64_t{h.uEntryCount} * COMPACTION_MAP_ENTRY_SIZE != h.uSizeOnMedia ||
        h.uSizeOnMedia > available)
        __builtin_trap();
    std::unique_ptr<SCompactionMapEntry[]> entries(new SCompactionMapEntry[h.uEntryCount]);
    std::memcpy(entries.get(), buf.get() + sizeof h, h.uSizeOnMedia);
    for (uint32_t i = 0; i < h.uEntryCount; ++i) entries[i].ConvertToHBO();
    return 0;
}
