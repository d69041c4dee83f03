// Header of an SFile or NFILE container and the data header of an older data file, as
// read from the start of a file or an object's offset.
#include "MediaFileSystem/SFileContainerHeader.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    auto buf = zqfuzz::HeapCopy(data, size);
    SDataFileHeader h;
    bool const sfile = !sifs::ParseDataFileHeader(buf.get(), size, sifs::kSFileMagic, &h).IsError();
    bool const nfile = !sifs::ParseDataFileHeader(buf.get(), size, sifs::kNFileMagic, &h).IsError();
    if (sfile && nfile) __builtin_trap();  // one magic at most
    sifs::CheckDataHeader(buf.get(), size);
    return 0;
}
