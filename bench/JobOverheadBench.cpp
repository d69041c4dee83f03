// The fixed cost of a job through the data mover, apart from the bytes it moves: what the
// platform's stand-ins (registry, central database, log) and the mover's own set-up and
// tear-down cost per job. BM_SmallBackup: a backup of 1 MiB (64 KiB records, 256 KiB blocks)
// from Init to the archive file's close and Destroy; BM_SmallRestore: Init, Open, Read to
// the end and Destroy of such an archive file from the page cache. Microseconds per job.
// Against a stream of 128 MiB they weigh on the mover's ratios to raw I/O.
// Counters per job: file_syncs and folder_syncs, the fsync and fdatasync calls of the job on
// files and on folders (SQLite's own included: this program answers for those two names
// ahead of the C library), and sync_us, the microseconds spent in them.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

struct SyncTally {
    std::atomic<uint64_t> files{0};
    std::atomic<uint64_t> folders{0};
    std::atomic<uint64_t> ns{0};
};
SyncTally g_syncs;

using SyncCall = int (*)(int);

int CountedSync(char const* name, SyncCall& real, int fd) {
    if (!real) real = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name));
    auto const t0 = std::chrono::steady_clock::now();
    int const r = real(fd);
    g_syncs.ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    struct stat st {};
    ++(::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? g_syncs.folders : g_syncs.files);
    return r;
}

// The syncs of the jobs run since the tally was taken, per job.
class SyncCounters {
public:
    SyncCounters() : m_files(g_syncs.files), m_folders(g_syncs.folders), m_ns(g_syncs.ns) {}
    void Report(benchmark::State& state) const {
        double const jobs = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
        state.counters["file_syncs"] = static_cast<double>(g_syncs.files - m_files) / jobs;
        state.counters["folder_syncs"] = static_cast<double>(g_syncs.folders - m_folders) / jobs;
        state.counters["sync_us"] = static_cast<double>(g_syncs.ns - m_ns) / 1e3 / jobs;
    }

private:
    uint64_t m_files;
    uint64_t m_folders;
    uint64_t m_ns;
};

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
    // The volume's first job writes its label: that one is the volume's cost, not a job's.
    int const first = site.NewArchiveFile();
    std::vector<char> firstChain = JobChain(first);
    if (std::string const e = BackupJob(site, first, firstChain); !e.empty()) return state.SkipWithError(e.c_str());
    uint64_t syncsOfSetUp = 0;
    SyncCounters counters;
    for (auto _ : state) {
        state.PauseTiming();
        uint64_t const before = g_syncs.files + g_syncs.folders;
        int const af = site.NewArchiveFile();
        std::vector<char> chain = JobChain(af);
        syncsOfSetUp += g_syncs.files + g_syncs.folders - before;
        state.ResumeTiming();
        if (std::string const e = BackupJob(site, af, chain); !e.empty()) return state.SkipWithError(e.c_str());
    }
    counters.Report(state);
    // The archive file is the host's to make, before the job: its commit is counted apart.
    state.counters["host_syncs"] = static_cast<double>(syncsOfSetUp) / static_cast<double>(state.iterations());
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
    SyncCounters counters;
    for (auto _ : state)
        if (std::string const e = RestoreJob(site, af, buffer); !e.empty()) return state.SkipWithError(e.c_str());
    counters.Report(state);
    zqbench::RemoveAll(site.VolumeFolder(group));
}
BENCHMARK(BM_SmallRestore)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

extern "C" int fsync(int fd) {
    static SyncCall real = nullptr;
    return CountedSync("fsync", real, fd);
}

extern "C" int fdatasync(int fd) {
    static SyncCall real = nullptr;
    return CountedSync("fdatasync", real, fd);
}
