// What the kernel's copy of a read() from the page cache costs by where the buffer starts:
// on a cache line, or 16 bytes past one, where a large heap block starts. The reason the
// media file system's read buffer starts on a line. range(0): bytes past the line,
// range(1): read size in KiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "common/AutoMemory.h"

namespace {

constexpr size_t kFileBytes = size_t{128} << 20;

std::string const& CachedFile() {
    static std::string const path = [] {
        std::string p = zqbench::Folder() + "/cached.bin";
        int const fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char> block(1 << 20, 'r');
        for (size_t done = 0; fd >= 0 && done < kFileBytes; done += block.size())
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        if (fd >= 0) ::close(fd);
        return p;
    }();
    return path;
}

void BM_ReadInto(benchmark::State& state) {
    size_t const past = static_cast<size_t>(state.range(0));
    size_t const size = static_cast<size_t>(state.range(1)) * 1024;
    CAutoMemory<char, automemory::kCacheLine> memory;
    if (!memory.Allocate(size + automemory::kCacheLine)) return state.SkipWithError("out of memory");
    char* const buffer = memory.Ptr() + past;
    for (auto _ : state) {
        int const fd = ::open(CachedFile().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return state.SkipWithError("cannot open the file");
        ssize_t n = 1;
        while (n > 0) n = ::read(fd, buffer, size);
        ::close(fd);
        if (n < 0) return state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ReadInto)
    ->ArgsProduct({{0, 16}, {64, 256, 1024}})
    ->ArgNames({"past", "KiB"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
