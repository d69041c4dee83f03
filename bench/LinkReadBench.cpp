// Reading a dedup chunk back: links per second through the link reader over the chunk
// metadata file, and the stored blocks through the SFile data-file reader, in link order
// and shuffled, against a plain sequential read() of the same SFiles. The chunk is written
// once per process through the store, by the host kit's dedup-chunk writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "DataMover2/LinkReader.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "bench/BenchFolder.h"
#include "common/ZQlog.h"
#include "hostkit/DedupChunkWriter.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/ZQMMreserveMount.h"

namespace {

// Three benchmarks time passes over one chunk on disk and report rates from the totals of that
// chunk. The first to run builds it through TheChunk(), outside its timed loop, and the others
// reuse the same files and in-memory layout. A failed build is kept as text in the shared object,
// so each benchmark tests that text first and skips itself instead of timing a broken chunk.
// Inside the loops a failed open or link walk also ends the benchmark with an error, so no rate
// comes from a pass that is known to be partial.
constexpr uint32_t kVolume = 1;

struct Chunk {
    std::string mountPath;
    zqtest::DedupChunkLayout layout;
    zqtest::DedupChunk chunk;
    // Empty when the chunk is usable; otherwise the reason, which the benchmarks hand to
    // SkipWithError.
    std::string error;
    // Sum of the stored blocks' sizes, the bytes one BM_SIFileBlocks pass delivers.
    uint64_t blockBytes = 0;
    // Sum of the SFiles' sizes on disk, the bytes one plain pass goes through. It is kept apart
    // from blockBytes so that each rate counts what its own loop reads.
    uint64_t sfileBytes = 0;
};

// Four SFiles of 1000 blocks, 1 KiB to 64 KiB in one to four records.
Chunk const& TheChunk() {
    // The initializer of a function-local static runs once, on the first call, and a failure is
    // remembered rather than retried. The store is declared after the context, message instance
    // and reservation whose addresses it is given, so it is destroyed before them.
    static Chunk const c = [] {
        Chunk c;
        std::string const folder = zqbench::Folder();
        ZQPlatformInfo info;
        info.setString("Cargohost", "sArdhiverHostName", "bench");
        c.mountPath = folder + "/mp/ZQ_MAGNETIC";
        // The store is opened on the volume folder, here <mountPath>/V_1, while BM_SIFileBlocks
        // passes the mount path and the volume number separately. Both must go on naming the same
        // folder.
        std::string const volume = c.mountPath + "/V_" + std::to_string(kVolume);
        std::filesystem::create_directories(volume);
        c.layout.chunkId = 1;
        c.layout.sfiles = 4;
        c.layout.linksPerSFile = 1000;
        c.layout.linksPerItem = 50;
        c.layout.blockSizes = {4096, 16384, 65536, 1024, 32768};
        c.layout.tagCounts = {1, 2, 4};
        c.layout.volumeId = kVolume;

        _JobContext ctx;
        MLMMessageInstance instance{1};
        ZQMMreserveMount reservation;
        ZQMMReservation r;
        r.volumeId = kVolume;
        r.blockSizeKB = 64;
        reservation.SetReservation(r);
        CFSInitParams params;
        params.Host.sPath = volume;
        SingleInstancer_FS store(&ctx, params, true, 0);
        MediaFsInitParams p;
        p.m_nVolId = kVolume;
        p.m_sAccessPath = volume;
        p.m_pMsgInstance = &instance;
        p.m_pReserveMount = &reservation;
        p.m_nDataMoverMode = 1;
        if (store.Init(p, false) != 0) {
            c.error = "store set-up failed";
            return c;
        }
        c.error = zqtest::WriteDedupChunk(store, c.layout, c.chunk);
        for (auto const& l : c.chunk.links) c.blockBytes += l.block.size();
        // SFile numbers start at 1, hence 1 to 4 inclusive here and in the plain read.
        for (uint32_t n = 1; n <= c.layout.sfiles; ++n) c.sfileBytes += std::filesystem::file_size(c.chunk.SFilePath(n));
        return c;
    }();
    return c;
}

void BM_LinkReaderLinks(benchmark::State& state) {
    Chunk const& c = TheChunk();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    // Runs on across all iterations, so it is reported as it stands, without multiplying by the
    // iteration count.
    int64_t links = 0;
    for (auto _ : state) {
        // As the database rebuild reads a chunk: the whole file, no seeks.
        CLinkReader reader(CFSInitParams(), nullptr, false);
        reader.SetChunkHeaderSize(c.layout.chunkHeaderSize);
        if (reader.Open(c.chunk.metadataFile, 0, 0) != 0) return state.SkipWithError("open failed");
        SILinkHdr* link = nullptr;
        // GetNextLink gives 0 for each link and 1 at the end of the chunk; any other value is a
        // failure.
        int rc = 0;
        while ((rc = reader.GetNextLink(link)) == 0) ++links;
        if (rc != 1) return state.SkipWithError("walk failed");
    }
    state.SetItemsProcessed(links);
}
BENCHMARK(BM_LinkReaderLinks)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): 0 link order, 1 shuffled.
void BM_SIFileBlocks(benchmark::State& state) {
    Chunk const& c = TheChunk();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    std::vector<size_t> order(c.chunk.links.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The fixed seed repeats the same shuffle from run to run of one build, so timings stay
    // comparable.
    if (state.range(0) == 1) std::shuffle(order.begin(), order.end(), std::mt19937(42));
    CFSInitParams params;
    params.Host.sPath = c.mountPath;
    _ZqLogDef logDef;
    // 1 MiB, well above the largest block of the layout, 65536 bytes; ReadMetaData is given no
    // buffer size, only the block's length.
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        // A new reader per pass keeps open files from carrying over, and puts Init and DeInit
        // inside the measured time.
        CSIFile file(&logDef);
        if (file.Init(&params, static_cast<unsigned long long>(c.layout.chunkId), kVolume, false) != 0)
            return state.SkipWithError("init failed");
        for (size_t i : order) {
            auto const& l = c.chunk.links[i];
            unsigned const size = static_cast<unsigned>(l.block.size());
            // The first argument is the link's one-based place in the chunk, not its turn in the
            // pass: if the shuffle puts index 2499 first, the first call passes 2500.
            if (file.OpenDataFileAndSeek(static_cast<unsigned>(i + 1), l.sfile, l.sfileOffset, 0) != 0 ||
                file.ReadMetaData(buffer.data(), size) != size)
                return state.SkipWithError("block read failed");
        }
        benchmark::DoNotOptimize(buffer.data());
        file.DeInit();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.blockBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * order.size()));
}
BENCHMARK(BM_SIFileBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSequentialRead(benchmark::State& state) {
    Chunk const& c = TheChunk();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    std::vector<char> buffer(64 << 10);
    for (auto _ : state) {
        for (uint32_t n = 1; n <= c.layout.sfiles; ++n) {
            int const fd = ::open(c.chunk.SFilePath(n).c_str(), O_RDONLY);
            if (fd < 0) return state.SkipWithError("open failed");
            while (::read(fd, buffer.data(), buffer.size()) > 0) {
            }
            ::close(fd);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.sfileBytes));
}
BENCHMARK(BM_PlainSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
