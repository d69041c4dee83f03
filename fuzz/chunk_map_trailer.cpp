// Chunk-map trailer as read from the end of a chunk: its size field and the whole parse.
#include <climits>

#include "DataMover2/ChunkInfo.h"
#include "formats/ChunkMapTrailerInfo.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static ChunkInfo* ci = new ChunkInfo();
    if (size > INT_MAX) return 0;
    int const length = static_cast<int>(size);
    auto sized = zqfuzz::HeapCopy(data, size);
    ChunkInfo::IsChunkMapTrailer(sized.get(), length);
    int trailerSize = 0;
    ci->GetChunkMapTrailerSize(sized.get(), length, trailerSize);

    auto text = zqfuzz::HeapCopy(data, size);
    ChunkMapTrailerInfo info;
    ci->parseChunkMapTrailer(text.get(), length, info);
    return 0;
}
