// What the machine charges for the system calls every program-log line needs, apart from
// the logger itself: a null system call, the write() that hands one line of the size the
// mover logs per stored record to the operating system, and the look-up of the log's name
// that sends each line to the file the name now refers to. Per record, the mover's backup
// can cost no less than the last two; set against a raw write() of the record's bytes they
// bound its ratio from above.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "bench/BenchFolder.h"

namespace {

// About the length of the per-record size line with its prefix.
constexpr size_t kLineBytes = 240;
// The file is cut back now and then so that it stays small, as the log's rotation keeps it.
constexpr int64_t kCutEvery = 1 << 16;

std::string LogPath() { return zqbench::Folder() + "/syscall.log"; }

void BM_NullSystemCall(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(::syscall(SYS_getppid));
}
BENCHMARK(BM_NullSystemCall)->UseRealTime();

void BM_LineWrite(benchmark::State& state) {
    int const fd = ::open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("cannot open the file");
    std::string line(kLineBytes - 1, 'x');
    line += '\n';
    int64_t n = 0;
    for (auto _ : state) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return state.SkipWithError("write failed");
        if (++n % kCutEvery == 0 && ::ftruncate(fd, 0) != 0) return state.SkipWithError("ftruncate failed");
    }
    ::close(fd);
    state.SetBytesProcessed(n * static_cast<int64_t>(kLineBytes));
}
BENCHMARK(BM_LineWrite)->UseRealTime();

void BM_NameLookup(benchmark::State& state) {
    std::string const path = LogPath();
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("cannot open the file");
    ::close(fd);
    struct stat st {};
    for (auto _ : state)
        if (::stat(path.c_str(), &st) != 0) return state.SkipWithError("stat failed");
}
BENCHMARK(BM_NameLookup)->UseRealTime();

}  // namespace
