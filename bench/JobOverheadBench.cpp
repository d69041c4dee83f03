// The fixed cost of a job through the data mover, apart from the bytes it moves: what the
// platform's stand-ins (registry, central database, log) and the mover's own set-up and
// tear-down cost per job. BM_SmallBackup: a backup of 1 MiB (64 KiB records, 256 KiB blocks)
// from Init to the archive file's close and Destroy; BM_SmallRestore: Init, Open, Read to
// the end and Destroy of such an archive file from the page cache. Microseconds per job.
// Against a stream of 128 MiB they weigh on the mover's ratios to raw I/O.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/BenchSite.h"
#include "hostkit/HostStream.h"

namespace {

using namespace dmhost;

constexpr size_t kJobBytes = 1 << 20;
constexpr size_t kRecordBytes = 64 << 10;
constexpr int kJobBlockKB = 256;

using zqbench::Site;

// One pipeline buffer of chained data records of the archive file.
std::vector<char> JobChain(int afId) {
    std::vector<std::vector<char>> records;
    for (size_t at = 0; at < kJobBytes; at += kRecordBytes)
        records.push_back(Record(PL_DATA, static_cast<uint32_t>(afId), kRecordBytes - kTagBytes,
                                 static_cast<unsigned>(at / kRecordBytes)));
    return Chain(records);
}

// A whole backup job of one archive file; empty on success, else what failed.
std::string BackupJob(Site& site, int afId, std::vector<char>& chain) {
    HostMover dm;
    _JobContext ctx;
    std::string error;
    if (Start(dm, site.NewJob(), afId, ctx, site.Group(kJobBlockKB)) != 0)
        error = std::string("Start: ") + dm.m_szErrorString;
    else if (WriteChain(dm, afId, chain, &ctx) != 0)
        error = std::string("WritePipeLineBuffer: ") + dm.m_szErrorString;
    else if (Finish(dm, afId, &ctx) != 0)
        error = std::string("close: ") + dm.m_szErrorString;
    dm.Destroy(nullptr);
    return error;
}

// A whole restore job of one archive file; empty on success, else what failed.
std::string RestoreJob(Site& site, int afId, std::vector<char>& buffer) {
    HostMover dm;
    std::string error;
    size_t got = 0;
    if (dm.Init(ReadParams(site.NewJob(), site.Group(kJobBlockKB)), nullptr) != 0) {
        error = std::string("Init: ") + dm.m_szErrorString;
    } else if (dm.Open(OpenParams(afId)) != 0) {
        error = std::string("Open: ") + dm.m_szErrorString;
    } else {
        for (;;) {
            DMReadParams rp;
            rp.readTagHeader = true;
            if (dm.Read(buffer.data(), rp, true) != 0) {
                error = std::string("Read: ") + dm.m_szErrorString;
                break;
            }
            if (rp.physicalBytesRead == 0) break;
            got += static_cast<size_t>(rp.physicalBytesRead);
        }
        if (error.empty() && got != kJobBytes)
            error = "Read gave " + std::to_string(got) + " bytes of " + std::to_string(kJobBytes);
    }
    dm.Destroy(nullptr);
    return error;
}

void BM_SmallBackup(benchmark::State& state) {
    Site& site = Site::Get();
    int const group = site.Group(kJobBlockKB);
    if (!site.Error().empty()) return state.SkipWithError(site.Error().c_str());
    for (auto _ : state) {
        state.PauseTiming();
        int const af = site.NewArchiveFile();
        std::vector<char> chain = JobChain(af);
        state.ResumeTiming();
        if (std::string const e = BackupJob(site, af, chain); !e.empty()) return state.SkipWithError(e.c_str());
    }
    zqbench::RemoveAll(site.VolumeFolder(group));
}
BENCHMARK(BM_SmallBackup)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SmallRestore(benchmark::State& state) {
    Site& site = Site::Get();
    int const group = site.Group(kJobBlockKB);
    if (!site.Error().empty()) return state.SkipWithError(site.Error().c_str());
    int const af = site.NewArchiveFile();
    std::vector<char> chain = JobChain(af);
    if (std::string const e = BackupJob(site, af, chain); !e.empty()) return state.SkipWithError(e.c_str());
    std::vector<char> buffer(kMaxTagRecordBytes);
    for (auto _ : state)
        if (std::string const e = RestoreJob(site, af, buffer); !e.empty()) return state.SkipWithError(e.c_str());
    zqbench::RemoveAll(site.VolumeFolder(group));
}
BENCHMARK(BM_SmallRestore)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
