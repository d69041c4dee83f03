// The dedup store's read path over a chunk one of whose files is the input: the chunk open
// (metadata index probe, the NFILE container's header), the metadata stream, the metadata
// index searches, the SFiles opened by name with their headers checked, the SFile index
// walk and the product version in the chunk map trailer.
// Input: a selector byte (the file replaced, modulo 8: the metadata file, SFile 1, 2 or 3,
// the metadata index, the SFile index, the chunk map trailer, the NFILE container), then
// the file's bytes.
#include "fuzz/DedupHost.h"

namespace {

using namespace zqfuzz::dedup;

constexpr size_t kFiles = 8;
constexpr size_t kReadSize = 65536;
// No walk takes more steps than this over one small chunk; more means it stopped moving.
constexpr int kMaxSteps = 4096;

// What the restore reads after a successful open.
void ReadChunk(Store& store, Host& h, std::vector<char>& buffer) {
    for (int i = 0; i < kMaxSteps; ++i) {
        long const got = store.ReadFromMetaData(buffer.data(), static_cast<long>(buffer.size()));
        if (got <= 0) break;
        if (static_cast<size_t>(got) > buffer.size()) __builtin_trap();
    }
    for (auto const& link : h.chunk.links) {
        SChunkMetaDataIndexEntry entry;
        store.SearchChunkMetaDataIndex(link.at.AfOffset, entry);
        bool found = false;
        ChunkMetaDataIndexEntry next;
        store.GetNextFileHdrOffset(link.at.AfOffset, found, next);
    }
    for (uint32_t sfile = 1; sfile <= 3; ++sfile) {
        std::string const path = h.chunk.SFilePath(sfile);
        if (store.OpenDataFile2(path.c_str(), sifs::kSFileFirstBlockOffset) != 0) continue;
        long const got = store.ReadFromDataFile(buffer.data(), 4096);
        if (got > 4096) __builtin_trap();
    }
    int64_t position = -1;
    SSfileContainerIndexEntry entry;
    int r = store.GetFirstSfileContainerIndexEntry(&position, entry);
    for (int i = 0; r == 0 && i < kMaxSteps; ++i) r = store.GetNextSfileContainerIndexEntry(&position, entry);
    if (store.SetSeekOffset2(0, sifs::kSFileFirstBlockOffset) == 0) store.ReadFromNonSIFile(buffer.data(), 4096);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Host& h = TheHost();
    for (size_t which = 0; which < kFiles; ++which) {
        std::vector<char> seed{static_cast<char>(which)};
        seed.insert(seed.end(), h.written[which].begin(), h.written[which].end());
        zqfuzz::WriteSeed("chunk-file-" + std::to_string(which), seed);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 1) return 0;
    Host& h = TheHost();
    h.Replace(data[0] % kFiles, data + 1, size - 1);
    static std::vector<char> buffer(kReadSize);

    auto store = h.NewStore(2);
    if (!store) Fail("reading store");
    std::string version;
    store->GetTesmarVersionFromChunkMapTrailer(kChunkId, version);
    MediaFSArchiveFileId_t id = Host::ChunkIdentity();
    if (store->Open(&id, 0) == 0) {
        store->TryOpeningSFileContainerIndex();
        ReadChunk(*store, h, buffer);
        store->Close();
    }
    return 0;
}
