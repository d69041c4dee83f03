// Writing a run of container-sized files three ways, as bytes per second: without any
// flush (the raw write speed), with a flush of each file before the next is started, and
// with each closed file handed to the platform's file flusher while the writer goes on,
// at most four files open at once (the dedup store's delayed flushing).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "platform/base/ZqTime.h"
#include "platform/fs/FileFlusher.h"
#include "platform/fs/FileInterface.h"

namespace {

// File sizes are given in whole MiB, so they are multiples of this: a file of 8 MiB takes 16
// writes.
constexpr uint32_t kBlock = 512 * 1024;
// Both the number of slots and the most files that can wait for the flusher at once.
constexpr size_t kOpenFiles = 4;

using zqbench::Folder;

enum class Mode { kNoFlush, kFlushEach, kFlusher };

// The request points to the file and the flusher is given the request's address, so neither may be
// moved, reused or destroyed between Submit() and the matching Wait(). The slot vector is never
// resized for that reason.
struct Slot {
    std::unique_ptr<CFileInterface> file;
    CFileFlusher::SRequest request;
};

// Leaves the file open on success, because flushing and closing differ by mode and belong to
// Run().
bool Fill(CFileInterface& f, std::string const& path, std::vector<char> const& block, uint64_t fileBytes) {
    if (f.Open(path.c_str(), CFileInterface::kOpenSetCreateWrite, 0600).IsError()) return false;
    for (uint64_t done = 0; done < fileBytes; done += kBlock) {
        uint32_t n = 0;
        if (f.Write(block.data(), kBlock, &n).IsError()) return false;
    }
    return true;
}

void Run(benchmark::State& state, Mode mode) {
    uint64_t const fileBytes = static_cast<uint64_t>(state.range(0)) << 20;
    size_t const files = static_cast<size_t>(state.range(1));
    std::vector<char> const block(kBlock, 'x');
    CFileFlusher* flusher = mode == Mode::kFlusher ? CFileFlusher::Get(nullptr) : nullptr;
    std::vector<Slot> slots(kOpenFiles);
    for (auto& s : slots) s.file.reset(CFileInterface::GetFileInterfaceInstance(CFSInitParams{}));
    // Stays false once a step has failed, so later files are not started.
    bool ok = mode != Mode::kFlusher || flusher;
    for (auto _ : state) {
        std::deque<Slot*> busy;
        for (size_t i = 0; i < files && ok; ++i) {
            Slot& slot = slots[i % kOpenFiles];
            // Slots are taken in turn, so the oldest busy one is the slot this file needs: file 4
            // waits for file 0 in slot 0. It must be flushed and closed before Fill() opens it
            // again.
            if (busy.size() == kOpenFiles) {
                Slot* oldest = busy.front();
                busy.pop_front();
                ok = flusher && flusher->Wait(&oldest->request, ZqTime::kInfinite) == 0 && !oldest->request.error.IsError() &&
                     !oldest->file->Close().IsError();
            }
            std::string const path = Folder() + "/SFILE_" + std::to_string(i);
            ok = ok && Fill(*slot.file, path, block, fileBytes);
            if (!ok) break;
            // The file stays open here, since the flusher still works on it; it is closed only
            // after its Wait().
            if (mode == Mode::kFlusher) {
                slot.request.pFile = slot.file.get();
                slot.request.sFileName = path;
                flusher->Submit(&slot.request);
                busy.push_back(&slot);
                continue;
            }
            if (mode == Mode::kFlushEach) ok = !slot.file->Flush().IsError();
            ok = ok && !slot.file->Close().IsError();
        }
        // Collects the files still in flight, 12 to 15 in a run of 16, within the measured time.
        // The earlier result comes last in each condition, so a failure does not keep the
        // remaining requests from being waited for and closed.
        for (Slot* s : busy) {
            ok = flusher && flusher->Wait(&s->request, ZqTime::kInfinite) == 0 && !s->request.error.IsError() && ok;
            ok = !s->file->Close().IsError() && ok;
        }
        if (!ok) state.SkipWithError("write or flush failed");
    }
    // Each iteration has waited for its own requests, so none is pending at the release.
    if (flusher) CFileFlusher::Release(flusher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files * fileBytes));
}

void BM_NoFlush(benchmark::State& state) { Run(state, Mode::kNoFlush); }
void BM_FlushEach(benchmark::State& state) { Run(state, Mode::kFlushEach); }
void BM_Flusher(benchmark::State& state) { Run(state, Mode::kFlusher); }

// 16 files of 8 MiB each.
BENCHMARK(BM_NoFlush)->Args({8, 16})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlushEach)->Args({8, 16})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Flusher)->Args({8, 16})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
