// Archive-file header and trailer and the NAS chunk trailer. These readers take a text and
// look at no more than its first 1,023 bytes; a caller hands them either a terminated text
// or a whole header block, so a shorter input is given its terminator. A header read by a
// DR scan becomes the chunk a DR restore reads, with the wrapped drive key of its chunk
// (whatever follows the header's terminator).
#include <algorithm>
#include <cstring>

#include "DataMover2/ChunkInfo.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static ChunkInfo* ci = new ChunkInfo();
    if (size < 1) return 0;
    uint8_t const which = data[0] % 4;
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
    if (which == 3 && ci->ParseArchiveFileHeader(text.get(), md) == 0) {
        md.chunkInfo.chunkId = 91;
        md.chunkInfo.fileMarker = 0x100000005LL;
        // The wrapped key follows the header's text, after its terminator; a long input
        // carries none, so the search stops at the input's end.
        size_t const end = strnlen(text.get(), size) + 1;
        if (end < size)
            std::memcpy(md.chunkInfo.hwEncKey, data + end, std::min(sizeof md.chunkInfo.hwEncKey - 1, size - end));
        ChunkInfo restore;
        restore.UpdateDrRestoreChunkInfo(md);
    }
    return 0;
}
