#include "DataMover2/dmchunkhelper.h"

#include <cstring>

#include "DataMover2/ChunkInfo.h"
#include "platform/base/ZqByteOrder.h"

namespace dmchunkhelper {

bool FillChunkPadRecord(char* buffer, int freeBytes, int archFileId) {
    constexpr int kHeaderBytes = sizeof(_PIPE_LINE_TAG_HEADER);
    if (!buffer || freeBytes < kHeaderBytes) return false;
    _PIPE_LINE_TAG_HEADER h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, kTagHeaderMagic, sizeof kTagHeaderMagic);
    h.buf_type = zqbe::ToBE(kPadRecordType);
    h.data_size = zqbe::ToBE(static_cast<uint32_t>(freeBytes - kHeaderBytes));
    h.afile_id = zqbe::ToBE(static_cast<uint32_t>(archFileId));
    std::memcpy(buffer, &h, sizeof h);
    std::memset(buffer + kHeaderBytes, 0, static_cast<size_t>(freeBytes - kHeaderBytes));
    return true;
}

int64_t BuildChunkMapTrailer(ChunkInfo& chunk, int blockSize, std::string const& hostName, char*& buffer,
                             int& size) {
    return chunk.prepareChunkMapTrailer(blockSize, buffer, size, hostName) ? 0 : DmErr::kTrailerBuild;
}

int CheckChunkReuse(ChunkInfo const& chunk, bool mediumAppends) {
    return chunk.reuseChunk() && !mediumAppends ? DmErr::kChunkReuse : 0;
}

}  // namespace dmchunkhelper
