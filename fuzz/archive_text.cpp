// Archive-file header and trailer and the NAS chunk trailer. These readers take a text and
// look at no more than its first 1,023 bytes; a caller hands them either a terminated text
// or a whole header block, so a shorter input is given its terminator.
#include <cstring>

#include "DataMover2/ChunkInfo.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static ChunkInfo* ci = new ChunkInfo();
    if (size < 1) return 0;
    uint8_t const which = data[0] % 3;
    ++data;
    --size;
    size_t const bufSize = size >= 1023 ? size : size + 1;
    std::unique_ptr<char[]> text(new char[bufSize]);
    std::memcpy(text.get(), data, size);
    if (bufSize > size) text[size] = '\0';

    ChunkInfo::IsArchiveHeader(text.get(), static_cast<int>(size));
    ChunkInfo::IsArchiveTrailer(text.get(), static_cast<int>(size));
    DrReaderMetaData md;
    int64_t physical = 0, logical = 0;
    if (which == 0) ci->ParseArchiveFileHeader(text.get(), md);
    if (which == 1) ci->ParseArchiveFileTrailer(text.get(), md);
    if (which == 2) ci->ParseChunkTrailer(text.get(), physical, logical);
    return 0;
}
