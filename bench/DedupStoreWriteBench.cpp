// Write throughput of the dedup store against raw writes of the same bytes: blocks of
// range(0) bytes through slots, the SFile write cache and index entries, with a checkpoint
// every 64 MiB and at the end, versus one file written in the same pieces and flushed as
// often. Both report bytes per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "bench/BenchFolder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/FileInterface.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/ZQMMreserveMount.h"

namespace {

// Both block sizes divide this total evenly, as 4096 blocks of 64 KiB or 512 of 512 KiB. The loops
// step by whole blocks, so a size that does not divide it would write more than the reported byte
// count.
constexpr uint64_t kTotalBytes = 256ull << 20;
// Reached after 1024 blocks of 64 KiB or 128 of 512 KiB, hence four times per run. The fourth
// falls on the last block, so the flush after the loop finds no block written since.
constexpr uint64_t kCheckpointBytes = 64ull << 20;

// The scratch folder, with the central server's name the store asks for.
std::string const& Folder() {
    // The lambda runs once, on the first call. A benchmark must therefore call Folder() before it
    // constructs a store, or the host name is not set yet.
    static std::string const& folder = []() -> std::string const& {
        std::string const& f = zqbench::Folder();
        ZQPlatformInfo info;
        info.setString("Cargohost", "sArdhiverHostName", "bench");
        return f;
    }();
    return folder;
}

// Byte i is i * 131 + 7 cut to eight bits: 7, 138, 13 and so on. As 131 is odd, the pattern runs
// through all 256 values before it repeats.
std::vector<char> Block(size_t n) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 131 + 7);
    return v;
}

void BM_StoreWrite(benchmark::State& state) {
    std::string const volume = Folder() + "/mp/ZQ_MAGNETIC/V_1";
    std::filesystem::create_directories(volume);
    auto const block = Block(static_cast<size_t>(state.range(0)));
    _JobContext ctx;
    // The store gets the addresses of this object and of the reservation, so both are declared
    // outside the loop and outlive each store.
    MLMMessageInstance instance{1};
    ZQMMreserveMount reservation;
    ZQMMReservation r;
    r.volumeId = 1;
    r.blockSizeKB = 64;
    reservation.SetReservation(r);
    // Gives each iteration a chunk of its own. It starts again at 1 when the benchmark runs with
    // the next block size, which works because each chunk folder is removed after use.
    int64_t chunk = 0;
    for (auto _ : state) {
        CFSInitParams params;
        params.Host.sPath = volume;
        SingleInstancer_FS store(&ctx, params, true, 0);
        MediaFsInitParams p;
        p.m_nVolId = 1;
        p.m_sAccessPath = volume;
        p.m_pMsgInstance = &instance;
        p.m_pReserveMount = &reservation;
        p.m_nDataMoverMode = 1;
        MediaFSArchiveFileId_t id;
        id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
        id.m_nChunkId = ++chunk;
        if (store.Init(p, false) != 0 || store.Create(&id, 0) != 0) {
            state.SkipWithError("store set-up failed");
            return;
        }
        uint64_t sinceCheckpoint = 0;
        for (uint64_t done = 0, object = 1; done < kTotalBytes; done += block.size(), ++object) {
            unsigned sfile = 0;
            unsigned long long offset = 0;
            int full = 0;
            SSfileContainerIndexEntry entry;
            entry.ObjectNumber = object;
            // The order matters: a slot is started, the block goes into it, then its index entry
            // is added, and a failure stops the rest. WriteToDataFile reports failure as a
            // negative value, the other two as any nonzero one.
            if (store.StartDataFile2(1, sfile, offset) != 0 ||
                store.WriteToDataFile(block.data(), static_cast<long>(block.size()), &full) < 0 ||
                store.AddSfileContainerIndexEntry(entry) != 0) {
                state.SkipWithError("store write failed");
                return;
            }
            sinceCheckpoint += block.size();
            if (sinceCheckpoint >= kCheckpointBytes) {
                sinceCheckpoint = 0;
                if (store.FlushDataFile() != 0) state.SkipWithError("checkpoint failed");
            }
        }
        // Still on the clock, so data held back until the last flush or the close is charged to
        // the store.
        if (store.FlushDataFile() != 0 || store.Close() != 0) state.SkipWithError("close failed");
        // Clean-up is kept out of the measured time. The folder goes only after Close(), though
        // the store object itself lives to the end of the iteration.
        state.PauseTiming();
        std::filesystem::remove_all(volume + "/CHUNK_" + std::to_string(chunk));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
// Wall-clock time is the basis of the rate, since waiting for the disk uses hardly any CPU time.
BENCHMARK(BM_StoreWrite)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RawWrite(benchmark::State& state) {
    std::string const path = Folder() + "/raw";
    auto const block = Block(static_cast<size_t>(state.range(0)));
    CFSInitParams params;
    for (auto _ : state) {
        std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(params));
        if (!file || file->Open(path.c_str(), CFileInterface::kOpenSetCreateWrite, 0600).IsError()) {
            state.SkipWithError("open failed");
            return;
        }
        uint64_t sinceCheckpoint = 0;
        for (uint64_t done = 0; done < kTotalBytes; done += block.size()) {
            uint32_t written = 0;
            if (file->Write(block.data(), static_cast<uint32_t>(block.size()), &written).IsError()) {
                state.SkipWithError("write failed");
                return;
            }
            sinceCheckpoint += block.size();
            if (sinceCheckpoint >= kCheckpointBytes) {
                sinceCheckpoint = 0;
                file->Flush();
            }
        }
        // Timed as in BM_StoreWrite, so that both sides pay for getting their last bytes out.
        file->Flush();
        file->Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_RawWrite)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
