// Chunk header text as read from the start of a chunk.
#include "DataMover2/ChunkInfo.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static ChunkInfo* ci = new ChunkInfo();
    auto text = zqfuzz::HeapCopy(data, size);
    ChunkInfo::IsChunkHeader(text.get(), static_cast<int>(size));
    ChunkHeaderOnMedia out;
    ci->ParseHeader(text.get(), size, out);
    return 0;
}
