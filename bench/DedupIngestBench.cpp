// Deduplicating backup through the mover against a raw write() and fsync of the same bytes on
// the same file system. A stream of one file of random bytes goes through the record chain (1 MiB
// units, each with its SHA-512 signature record) and WritePipeLineBuffer of a
// DataMoverSingleInstancer onto a dedup store until its archive file is committed: once as new
// data (every unit stored), and once again (every unit only referenced). The raw side writes the
// stream's bytes in 1 MiB writes to a file and syncs it. The signatures are computed inside the
// backup; their time over the same bytes is measured on its own (hash_MBps), and the backup's rate
// without it is given too (new_nohash_MBps, again_nohash_MBps). Each case runs with the deduplication
// database answering at once and after 1 ms ("sidb.answerDelayMs"). Every side runs once per
// round, ZQ_BENCH_ROUNDS rounds (default 3); rates are from the median run times.
// ZQ_BENCH_STREAM_MB sets the stream (default 64).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "bench/BenchFolder.h"
#include "bench/BenchSite.h"
#include "hostkit/HostSetup.h"
#include "hostkit/HostStream.h"
#include "hostkit/Noise.h"
#include "hostkit/RecordChain.h"
#include "platform/control/ZqControl.h"
#include "platform/crypto/ZqcHash.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBClientApi.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMB = 1 << 20;
constexpr int kGroup = 700;
constexpr int kBlockKB = 64;

uint64_t EnvNumber(char const* name, uint64_t fallback) {
    char const* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

uint64_t StreamBytes() { return EnvNumber("ZQ_BENCH_STREAM_MB", 64) * kMB; }
uint64_t Rounds() { return std::max<uint64_t>(1, EnvNumber("ZQ_BENCH_ROUNDS", 3)); }


double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A fresh dedup store for each round's new data: its volume active in the group, the
// previous one retired.
std::string NewDedupVolume(int volumeId, std::string const& mountPath, std::string& error) {
    for (int v = 7000; v < volumeId; ++v) ZQMMGroups::SetVolumeState(v, ZQMMGroups::kRetired);
    ZQMMGroupVolume planned;
    planned.volumeId = volumeId;
    planned.mountPath = mountPath;
    std::string const folder = ZQMMGroups::VolumeFolder(planned);
    if (CYjError e = hostkit::MakeDedupVolume(dmhost::kCopy, volumeId, folder); e.IsError()) error = e.AsString();
    if (CYjError e = hostkit::AddDiskVolume(kGroup, volumeId, ZQMMGroups::kActive, mountPath, kBlockKB, volumeId);
        e.IsError())
        error = e.AsString();
    return folder;
}

// One archive file of the stream through the deduplicating mover, from Init to its commit.
int Backup(std::vector<char> const& data, std::string& error) {
    DataMoverSingleInstancer dm(true, false);
    _JobContext ctx;
    ctx.jobId = zqbench::Site::Get().NewJob();
    int const af = zqbench::Site::Get().NewArchiveFile();
    DMInitParams params = dmhost::Params(ctx.jobId, kGroup);
    params.llSignatureMode = 1;
    if (dm.Init(params, &ctx) != 0) return error = "Init", -1;
    DMArchiveFileInit afInit = dmhost::AfInit(af);
    if (dm.Create(params, afInit, &ctx) != 0) return error = "Create", -1;
    hostkit::RecordChain chain(dm, dmhost::kCopy, af, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
    std::vector<char> const header = dmhost::FsHeaderRecord(static_cast<uint32_t>(af), "bench/stream.bin");
    if (chain.Add(PL_FS_HDR, header.data() + dmhost::kTagBytes, header.size() - dmhost::kTagBytes) != 0 ||
        chain.AddData(data.data(), data.size()) != 0 || chain.Flush() != 0)
        return error = "Write", -1;
    if (hostkit::Finish(dm, af, &ctx) != 0) return error = "Finish", -1;
    dm.Destroy(&ctx);
    return 0;
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double RawWrite(std::vector<char> const& data, std::string const& path) {
    auto const start = Clock::now();
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    for (size_t at = 0; at < data.size(); at += kMB)
        if (::write(fd, data.data() + at, std::min<size_t>(kMB, data.size() - at)) < 0) return ::close(fd), -1;
    ::fsync(fd);
    ::close(fd);
    double const s = Seconds(start);
    ::unlink(path.c_str());
    return s;
}

double Hash(std::vector<char> const& data) {
    auto const start = Clock::now();
    unsigned char digest[ZqcSHA512::kDigestSize];
    for (size_t at = 0; at < data.size(); at += hostkit::kDedupUnitBytes) {
        ZqcSHA512 sha;
        sha.addData(data.data() + at, std::min<size_t>(hostkit::kDedupUnitBytes, data.size() - at));
        sha.finish(digest, sizeof digest);
    }
    benchmark::DoNotOptimize(digest);
    return Seconds(start);
}

void BM_DedupIngest(benchmark::State& state) {
    auto& site = zqbench::Site::Get();
    int const delayMs = static_cast<int>(state.range(0));
    std::string const mountPath = zqbench::Folder() + "/dedupmp";
    std::string error = site.Error();
    if (CYjError e = ZQMMGroups::AddGroup(kGroup); e.IsError()) error = e.AsString();
    if (delayMs) zqcontrol::Knobs::Set(zqcontrol::sidb::kKnobSidbAnswerDelayMs, delayMs);
    static int nextVolume = 7000;
    uint64_t const bytes = StreamBytes();
    std::vector<double> fresh, again, raw, hash;
    for (auto _ : state) {
        for (uint64_t round = 0; round < Rounds() && error.empty(); ++round) {
            std::string const noise = hostkit::Noise(bytes, round + 1);
            std::vector<char> const data(noise.begin(), noise.end());
            std::string const folder = NewDedupVolume(++nextVolume, mountPath, error);
            auto t = Clock::now();
            if (Backup(data, error) != 0) break;
            fresh.push_back(Seconds(t));
            t = Clock::now();
            if (Backup(data, error) != 0) break;
            again.push_back(Seconds(t));
            raw.push_back(RawWrite(data, mountPath + "/raw.bin"));
            hash.push_back(Hash(data));
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    }
    zqcontrol::Knobs::Erase(zqcontrol::sidb::kKnobSidbAnswerDelayMs);
    if (!error.empty() || fresh.empty()) {
        state.SkipWithError(error.empty() ? "no run" : error.c_str());
        return;
    }
    double const mb = static_cast<double>(bytes) / kMB;
    double const f = Median(fresh), a = Median(again), r = Median(raw), h = Median(hash);
    state.counters["new_MBps"] = mb / f;
    state.counters["again_MBps"] = mb / a;
    state.counters["raw_MBps"] = mb / r;
    state.counters["hash_MBps"] = mb / h;
    state.counters["new_nohash_MBps"] = f > h ? mb / (f - h) : 0;
    state.counters["again_nohash_MBps"] = a > h ? mb / (a - h) : 0;
    state.counters["new_ratio"] = r / f;
    state.counters["again_ratio"] = r / a;
}
BENCHMARK(BM_DedupIngest)->ArgName("answerDelayMs")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
