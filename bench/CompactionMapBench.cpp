// Compaction maps of 1 to 100,000 entries: loads from an open SFile and from a read slot,
// and translations of logical offsets spread over the whole map (with the per-translation
// log line the map writes).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/SFileCompactionMap.h"
#include "bench/BenchFolder.h"
#include "platform/base/YjCRC.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/fs/FileInterface.h"

namespace {

// Every range keeps 900 bytes and drops 100.
constexpr uint64_t kKept = 900;
constexpr uint64_t kStride = 1000;

using zqbench::Folder;

// The bytes of an SFile whose map has n entries, up to the end of its map (the data is not
// read by the loaders).
std::vector<char> const& SFileImage(uint32_t n) {
    // Each size is built once and then served from this cache. The returned reference stays valid
    // when other sizes are added, because std::map does not move its elements. A built image holds
    // at least the headers, so an empty vector means not built yet.
    static std::map<uint32_t, std::vector<char>> images;
    auto& image = images[n];
    if (!image.empty()) return image;
    SDataFileHeader fileHdr;
    std::memcpy(fileHdr.szMagic, sifs::kSFileMagic, sizeof sifs::kSFileMagic);
    fileHdr.uVersion = 2;
    fileHdr.ConvertToNBO();
    std::vector<SCompactionMapEntry> entries(n);
    // The physical offset just past the last map entry, where the kept data would start. It is
    // also the length of the image.
    uint64_t const first = COMPACTION_MAP_ENTRIES_OFFSET + uint64_t{COMPACTION_MAP_ENTRY_SIZE} * n;
    for (uint32_t i = 0; i < n; ++i) {
        // Entry 2, for example, maps logical SFILE_HEADER_SIZE + 2000 to physical first + 1800, as
        // the two ranges before it each lost 100 bytes.
        entries[i].uLogicalOff = SFILE_HEADER_SIZE + kStride * i;
        entries[i].uPhysicalOff = first + kKept * i;
        entries[i].ConvertToNBO();
    }
    // The checksum covers the entries in their stored byte order, so it must come after the
    // conversion loop above.
    CYjCRC32 crc;
    crc.UpdateCRC32(entries.data(), entries.size() * sizeof(SCompactionMapEntry));
    char mapHdr[128] = {};
    std::memcpy(mapHdr, g_szCompactionMapMagic, sizeof g_szCompactionMapMagic);
    // The header carries the checksum, the byte length of the entries and their count. The rest of
    // the 128 bytes stays zero.
    zqbe::Store<uint32_t>(mapHdr + 8, crc.GetCRC32());
    zqbe::Store<uint32_t>(mapHdr + 12, n * COMPACTION_MAP_ENTRY_SIZE);
    zqbe::Store<uint32_t>(mapHdr + 16, n);
    image.resize(first);
    std::memcpy(image.data(), &fileHdr, sizeof fileHdr);
    std::memcpy(image.data() + SFILE_HEADER_SIZE, mapHdr, sizeof mapHdr);
    std::memcpy(image.data() + COMPACTION_MAP_ENTRIES_OFFSET, entries.data(), entries.size() * sizeof entries[0]);
    return image;
}

std::string SFilePath(uint32_t n) {
    std::string const path = Folder() + "/SFILE_" + std::to_string(n);
    if (!std::filesystem::exists(path)) {
        auto const& image = SFileImage(n);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the path is returned.
        std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    return path;
}

void BM_LoadFromFile(benchmark::State& state) {
    auto const n = static_cast<uint32_t>(state.range(0));
    std::string const path = SFilePath(n);
    CFSInitParams params;
    std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(params));
    // An error reported before the loop makes the benchmark run no iterations, so the file is not
    // used unopened.
    if (file->Open(path.c_str(), CFileInterface::kOpenSetRead, 0).IsError()) state.SkipWithError("open failed");
    for (auto _ : state) {
        CSFileCompactionMap map;
        if (sifs::GetCompactionMap(file.get(), map).IsError()) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(map.Entries());
    }
    // Counts map entries, not loads, so rates can be compared across map sizes.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_LoadFromSlot(benchmark::State& state) {
    auto const n = static_cast<uint32_t>(state.range(0));
    auto const& image = SFileImage(n);
    // The loader writes into its input, so it gets a private buffer and the cached image stays
    // intact for later runs.
    std::vector<char> buffer(image.size());
    IoSlot slot;
    slot.pBuffer = buffer.data();
    slot.uBufSize = static_cast<uint32_t>(buffer.size());
    slot.uBytesRead = buffer.size();
    for (auto _ : state) {
        // The loader converts the headers in place, as a fresh read would deliver them.
        state.PauseTiming();
        std::memcpy(buffer.data(), image.data(), image.size());
        state.ResumeTiming();
        CSFileCompactionMap map;
        int required = 0;
        if (sifs::GetCompactionMapBySlot(&slot, map, required).IsError()) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(map.Entries());
    }
    // The vector owns the memory, so the slot gives up its pointer before it goes out of scope.
    slot.pBuffer = nullptr;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Translate(benchmark::State& state) {
    auto const n = static_cast<uint32_t>(state.range(0));
    auto const& image = SFileImage(n);
    CSFileCompactionMap map;
    SCompactionMapHeader hdr;
    // Converts a copy of the header, leaving the shared image in stored byte order. The entries
    // are passed as stored.
    std::memcpy(&hdr, image.data() + SFILE_HEADER_SIZE, sizeof hdr);
    hdr.ConvertToHBO();
    map.Unserialize(reinterpret_cast<SCompactionMapEntry const*>(image.data() + COMPACTION_MAP_ENTRIES_OFFSET), hdr);
    // The fixed seed gives every run of a given size the same offsets.
    std::mt19937_64 rng(1);
    std::vector<uint64_t> offsets(4096);
    // Picks an entry, then a byte within its kept part: entry 3 with remainder 899 gives
    // SFILE_HEADER_SIZE + 3899. Remainders 900 to 999 never occur, so every offset has a physical
    // place.
    for (auto& x : offsets) x = SFILE_HEADER_SIZE + kStride * (rng() % n) + rng() % kKept;
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index at 4096, the size of the vector, and must change with it.
        // Drawing the offsets beforehand keeps the generator out of the timing.
        uint64_t const p = map.GetPhysicalOffset(offsets[i++ & 4095], false);
        if (p == ~0ull) state.SkipWithError("no place");
        benchmark::DoNotOptimize(p);
    }
    // Here an item is one translation, whatever the map size.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

// Runs the sizes 1, 10, 100, 1,000, 10,000 and 100,000.
BENCHMARK(BM_LoadFromFile)->RangeMultiplier(10)->Range(1, 100000);
BENCHMARK(BM_LoadFromSlot)->RangeMultiplier(10)->Range(1, 100000);
BENCHMARK(BM_Translate)->RangeMultiplier(10)->Range(1, 100000);
