// The SFile data-file reader opening an object of the object-file scheme (a data file per
// object, named after its offsets, read beside the metadata file after the chunk block
// size the metadata file shows) and a block of an SFile container (compaction map first).
// Input: a selector byte, two bytes giving the length of the chunk metadata file, the
// metadata file, then the data file.
//   selector & 1: 0 the object-file scheme (selector & 2: a deduplicated object's name),
//   1 SFile container 1; selector >> 2: the offset read from, in 512-byte steps.
#include <string>
#include <vector>

#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/ZQlog.h"
#include "fuzz/DedupHost.h"

namespace {

using namespace zqfuzz::dedup;

constexpr unsigned long long kChunk = 30;
constexpr unsigned long long kAfOffset = 1000;
constexpr unsigned long long kMetaOffset = 32768;
constexpr int kObject = 3;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The seeds are the files of a chunk the store wrote: its metadata file and SFile 1.
    Host& h = TheHost();
    std::vector<char> const& meta = h.written[0];
    std::vector<char> const& sfile = h.written[1];
    if (meta.size() > 0xFFFF) Fail("metadata file of the seeds");
    for (char selector : {0, 2, 1, 5}) {
        std::vector<char> seed{selector, static_cast<char>(meta.size() >> 8), static_cast<char>(meta.size())};
        seed.insert(seed.end(), meta.begin(), meta.end());
        seed.insert(seed.end(), sfile.begin(), sfile.end());
        zqfuzz::WriteSeed("chunk-" + std::to_string(selector), seed);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 3) return 0;
    Host& h = TheHost();
    uint8_t const selector = data[0];
    size_t const metaSize = std::min<size_t>(size - 3, size_t(data[1]) << 8 | data[2]);
    uint8_t const* const meta = data + 3;
    uint8_t const* const dataFile = meta + metaSize;
    size_t const dataSize = size - 3 - metaSize;
    bool const objectScheme = (selector & 1) == 0;
    bool const dedup = (selector & 2) != 0;
    unsigned long long const offset = (selector >> 2) * 512ull;

    static std::string const chunkDir = h.volume + "/" + SingleInstancer_FS::GetChunkDirName(kChunk);
    static bool const made = std::filesystem::create_directories(chunkDir);
    (void)made;
    std::string const dataName = objectScheme
                                     ? SingleInstancer_FS::GetSIFileName(kAfOffset, kMetaOffset, kObject, offset, dedup)
                                     : SingleInstancer_FS::GetSFileContainerName(1);
    zqfuzz::WriteWhole(chunkDir + "/" + SingleInstancer_FS::GetChunkMetadataName(kChunk), meta, metaSize);
    zqfuzz::WriteWhole(chunkDir + "/" + dataName, dataFile, dataSize);

    CFSInitParams params = h.fsParams;
    _ZqLogDef log;
    CSIFile reader(&log);
    if (reader.Init(&params, kChunk, kVolumeId, false) != 0) __builtin_trap();
    int const opened = objectScheme ? reader.OpenDataFile_5(kAfOffset, kMetaOffset, kObject, offset, dedup)
                                    : reader.OpenDataFileAndSeek(kObject, 1, sifs::kSFileFirstBlockOffset + offset, 0);
    if (opened == 0) {
        std::vector<char> buffer(4096);
        unsigned got = reader.ReadMetaData(buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got != CSIFile::kReadBad && got != CSIFile::kReadNotBad && got > buffer.size()) __builtin_trap();
        got = reader.ReadData(buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got != CSIFile::kReadBad && got != CSIFile::kReadNotBad && got > buffer.size()) __builtin_trap();
    }
    // The next input's names differ; none of this input's files may answer for them.
    std::filesystem::remove(chunkDir + "/" + dataName);
    return 0;
}
