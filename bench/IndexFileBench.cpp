// SFILE_CONTAINER.idx at one million records: appends (with the flush and close that make
// them durable), keyed searches and the walk, each reported as items per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "bench/BenchFolder.h"
#include "platform/fs/FSInitParams.h"

namespace {

using SFileIndex = CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;
constexpr uint64_t kRecords = 1000000;

using zqbench::Folder;

std::string IndexPath() { return Folder() + "/" + sifs::GetSFileIndexName(); }

// All fields derive from the key, so records are reproducible. Key 20000 gives SFileNumber 2 and
// SFileOffset 81,920,000.
SSfileContainerIndexEntry Record(uint64_t key) {
    SSfileContainerIndexEntry r;
    r.ArchiveFileOffset = key * 65536;
    r.ObjectNumber = key;
    r.SFileOffset = key * 4096;
    r.SizeOnDisk = 4096 + 288;
    r.PrimaryRecordId = key;
    r.SFileNumber = static_cast<uint32_t>(key / 10000);
    r.Flags = 1;
    return r;
}

// Keys 2, 4, ..., 2 000 000, so that every odd key is absent.
bool WriteIndex(CFSInitParams& params) {
    SFileIndex idx(nullptr, &params);
    if (idx.Create(IndexPath()).IsError()) return false;
    for (uint64_t i = 1; i <= kRecords; ++i) {
        auto r = Record(2 * i);
        if (idx.AddEntry(r).IsError()) return false;
    }
    // A failed close counts as a failed write, even if each AddEntry() succeeded.
    return !idx.Close().IsError();
}

void BM_Append(benchmark::State& state) {
    CFSInitParams params;
    for (auto _ : state) {
        if (!WriteIndex(params)) state.SkipWithError("append failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    state.counters["records"] = static_cast<double>(kRecords);
}
BENCHMARK(BM_Append)->Unit(benchmark::kMillisecond)->Iterations(3);

// range(0): 1 searches present keys, 0 absent ones.
void BM_Search(benchmark::State& state) {
    CFSInitParams params;
    // The library may call this function several times, for each argument and while it settles the
    // iteration count. The static writes the million records only on the first call, outside the
    // timed loop.
    static bool const written = WriteIndex(params);
    SFileIndex idx(nullptr, &params);
    if (!written || idx.Open(IndexPath(), 1).IsError()) {
        state.SkipWithError("no index");
        return;
    }
    bool const present = state.range(0) == 1;
    // The fixed seed gives each run the same sequence of keys.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<uint64_t> pick(1, kRecords);
    SSfileContainerIndexEntry r;
    int64_t pos = 0;
    for (auto _ : state) {
        // A pick of 5 searches key 10 when present keys are wanted and 11 when absent ones are.
        // The largest absent key, 2,000,001, lies past the last record.
        uint64_t const key = 2 * pick(rng) + (present ? 0 : 1);
        // A missing key is not an error: the search succeeds and leaves pos negative. Both the
        // error and the sign are therefore checked.
        if (idx.SearchEntry(key, r, pos).IsError() || (pos >= 0) != present) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(pos);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Search)->Arg(1)->Arg(0);

void BM_Walk(benchmark::State& state) {
    CFSInitParams params;
    // Separate from the static in BM_Search, so this benchmark also works when run alone.
    static bool const written = WriteIndex(params);
    for (auto _ : state) {
        // The index is opened anew in each iteration, so the rate includes the cost of opening it.
        SFileIndex idx(nullptr, &params);
        if (!written || idx.Open(IndexPath(), 1).IsError()) {
            state.SkipWithError("no index");
            return;
        }
        int64_t pos = -1;
        SSfileContainerIndexEntry r;
        uint64_t n = 0;
        // The walk ends without an error when pos becomes -1. An error ends the loop too, and the
        // count below then exposes a walk cut short.
        for (CYjError e = idx.GetFirstEntry(pos, r); !e.IsError() && pos != -1; e = idx.GetNextEntry(pos, r)) ++n;
        if (n != kRecords) state.SkipWithError("walk lost records");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
