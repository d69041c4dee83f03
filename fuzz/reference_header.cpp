// The SFile data-file reader opening an object behind a reference header. Input: two
// bytes giving the length of the chunk metadata file, the metadata file (the 496-byte
// reference header at offset 0, then the tag stream), then the data file "D" of the chunk
// folder. A file beside the chunk folder is a data file whose object (at logical offset
// 128, where the seeds point) is a marker: whatever the stored name says, it must never
// come back.
#include <cstring>
#include <string>
#include <vector>

#include "MediaFileSystem/SFileContainerHeader.h"
#include "MediaFileSystem/SIFile.h"
#include "common/ZQlog.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr char kMarker[] = "OUTSIDE-THE-CHUNK-FOLDER";

bool HoldsMarker(char const* bytes, size_t size) {
    return std::string_view(bytes, size).find(kMarker) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 2) return 0;
    size_t const metaSize = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    uint8_t const* const dataFile = data + 2 + metaSize;
    size_t const dataSize = size - 2 - metaSize;
    std::string const mountPath = zqfuzz::PrivateHome() + "/mp";
    std::string const volume = mountPath + "/V_1";
    std::string const chunk = volume + "/CHUNK_1";
    static bool const made = [&] {
        std::filesystem::create_directories(chunk);
        std::vector<uint8_t> outsideFile;
        auto append = [&](void const* bytes, size_t n) {
            auto const* b = static_cast<uint8_t const*>(bytes);
            outsideFile.insert(outsideFile.end(), b, b + n);
        };
        SDataFileHeader const fileHeader = sifs::MakeSFileHeader();
        SDataHeader const objectHeader;
        append(&fileHeader, sizeof fileHeader);
        append(&objectHeader, sizeof objectHeader);
        append(kMarker, sizeof kMarker);
        for (auto const& outside : {volume + "/OUT", mountPath + "/OUT", zqfuzz::PrivateHome() + "/OUT"})
            zqfuzz::WriteWhole(outside, outsideFile.data(), outsideFile.size());
        return true;
    }();
    (void)made;
    zqfuzz::WriteWhole(chunk + "/CHUNK_META_DATA_1", data + 2, metaSize);
    zqfuzz::WriteWhole(chunk + "/D", dataFile, dataSize);

    CFSInitParams params;
    params.Host.sPath = mountPath;
    _ZqLogDef log;
    CSIFile reader(&log);
    if (reader.Init(&params, 1, 1, false) != 0) __builtin_trap();
    if (reader.OpenDataFile_1(0) != 0) return 0;
    std::vector<char> buffer(4096);
    unsigned got = reader.ReadMetaData(buffer.data(), static_cast<unsigned>(buffer.size()));
    if (got != CSIFile::kReadBad && got > buffer.size()) __builtin_trap();
    got = reader.ReadData(buffer.data(), static_cast<unsigned>(buffer.size()));
    if (got == CSIFile::kReadBad || got == CSIFile::kReadNotBad) return 0;
    if (got > buffer.size()) __builtin_trap();
    // The data file may carry the marker's text itself; only then can the read hold it.
    if (HoldsMarker(buffer.data(), got) && !HoldsMarker(reinterpret_cast<char const*>(dataFile), dataSize))
        __builtin_trap();
    return 0;
}
