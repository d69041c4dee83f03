// Name-value texts of the media file system as read back from a volume: the line splitter
// and the short reader of a chunk-map trailer.
#include "MediaFileSystem/RealMagnetic.h"
#include "MediaFileSystem/cargohostFS.h"
#include "formats/ChunkMapTrailerInfo.h"
#include "fuzz/FuzzSupport.h"
#include "platform/fs/FSInitParams.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static CFSInitParams params;
    static media_fsTapeCat* fs = new RealMagneticFS(nullptr, params, 0);

    auto lines = zqfuzz::HeapCopy(data, size);
    char* cursor = lines.get();
    char const* const end = lines.get() + size;
    char *name = nullptr, *value = nullptr;
    while (media_fsTapeCat::GetNextNameValue(cursor, end, name, value) == 0) {
        if (cursor > end) __builtin_trap();
    }

    auto text = zqfuzz::HeapCopy(data, size);
    ChunkMapTrailerInfo info;
    fs->GetMediaInfoFromChunkMapTrailer(text.get(), size, info);
    return 0;
}
