#include "DataMover2/dmchunkhelper.h"

#include <cstring>

#include "DataMover2/ChunkInfo.h"

namespace dmchunkhelper {

namespace {
void PutBE32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}
}  // namespace

bool FillChunkPadRecord(char* buffer, int freeBytes, int archFileId) {
    if (!buffer || freeBytes < kTagHeaderSize) return false;
    std::memset(buffer, 0, static_cast<size_t>(freeBytes));
    std::memcpy(buffer, "TAGHD01", 8);
    PutBE32(buffer + 0x20, kPadRecordType);
    PutBE32(buffer + 0x24, static_cast<uint32_t>(freeBytes - kTagHeaderSize));
    PutBE32(buffer + 0x28, 0);
    PutBE32(buffer + 0x2c, static_cast<uint32_t>(archFileId));
    return true;
}

int CheckChunkReuse(ChunkInfo const& chunk, bool mediumAppends) {
    return chunk.reuseChunk() && !mediumAppends ? DmErr::kChunkReuse : 0;
}

}  // namespace dmchunkhelper
