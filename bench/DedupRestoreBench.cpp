// Restore of a deduplicated archive file through DataMoverSingleInstancer against the same
// files restored from a plain volume and a plain read() of the SFile bytes that hold them.
// One stream of files of random bytes (ZQ_BENCH_STREAM_MB, default 64, in files of 4 MiB) is
// backed up three times: onto a plain volume; onto a dedup store, where every 1 MiB unit is
// stored new and the links follow the SFiles in order ("inorder"); and, once more onto the
// store, as the same units shuffled ("scattered"): every link then points into another place
// of the first backup's SFiles, over several chunks (ZQ_BENCH_CHUNK_MB, default 16). Each side
// runs once per round, ZQ_BENCH_ROUNDS rounds (default 3); rates are from the median times,
// ratios against the plain volume's restore. BM_DedupSeek times a physical seek to an item
// start at a fraction of the archive file, with the first header read after it, positioned
// directly through the chunk metadata index and by walking the tag stream
// (dmSIDONOTRECALLUSINGFILENAME 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "bench/BenchFolder.h"
#include "bench/BenchSite.h"
#include "hostkit/HostSetup.h"
#include "hostkit/HostStream.h"
#include "hostkit/Noise.h"
#include "hostkit/RecordChain.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/ZQMediaManager.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMB = 1 << 20;
constexpr uint64_t kFileBytes = 4 * kMB;
constexpr int kPlainBlockKB = 64;
constexpr int kDedupGroup = 710;
constexpr int kDedupVolume = 7100;
constexpr int kBlockKB = 64;
constexpr char kWalkValue[] = "dmSIDONOTRECALLUSINGFILENAME";

uint64_t EnvNumber(char const* name, uint64_t fallback) {
    char const* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

uint64_t Rounds() { return std::max<uint64_t>(1, EnvNumber("ZQ_BENCH_ROUNDS", 3)); }

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The files of a stream, each as its bytes.
using Files = std::vector<std::string>;

// One archive file of the files through the mover, from Init to its commit.
template <class Mover>
int Backup(Mover& dm, int group, bool dedup, Files const& files, std::string& error) {
    _JobContext ctx;
    ctx.jobId = zqbench::Site::Get().NewJob();
    int const af = zqbench::Site::Get().NewArchiveFile();
    DMInitParams params = dmhost::Params(ctx.jobId, group);
    if (dedup) params.llSignatureMode = 1;
    if (dm.Init(params, &ctx) != 0) return error = "Init", -1;
    DMArchiveFileInit afInit = dmhost::AfInit(af);
    if (dm.Create(params, afInit, &ctx) != 0) return error = "Create", -1;
    hostkit::RecordChain chain(dm, dmhost::kCopy, af, ctx, hostkit::RecordChain::kDefaultChainBytes, dedup);
    for (size_t n = 0; n < files.size(); ++n) {
        std::string const name = "bench/file" + std::to_string(n);
        std::vector<char> const header = dmhost::FsHeaderRecord(static_cast<uint32_t>(af), name.c_str());
        if (chain.Add(PL_FS_HDR, header.data() + dmhost::kTagBytes, header.size() - dmhost::kTagBytes) != 0 ||
            chain.AddData(files[n].data(), files[n].size()) != 0 || chain.EndFile() != 0)
            return error = "Write", -1;
    }
    if (chain.Flush() != 0) return error = "Flush", -1;
    if (hostkit::Finish(dm, af, &ctx) != 0) return error = "Finish", -1;
    dm.Destroy(&ctx);
    return af;
}

// What one restore read: bytes handed out (headers and data) and where each item starts.
struct Restored {
    uint64_t bytes = 0;
    std::vector<uint64_t> itemStarts;
};

// The plain mover hands out a record whole on a header request; the deduplicating one the
// header and the data on separate requests, and a header request with no bytes ends a chunk
// (a second one in a row the archive file).
int ReadAll(DataMoverBaseTapeCat& dm, bool separate, uint64_t expected, Restored& out, std::string& error) {
    std::vector<char> buffer(kMaxTagRecordBytes);
    bool endOfChunk = false;
    for (;;) {
        DMReadParams rp;
        rp.readTagHeader = true;
        if (dm.Read(buffer.data(), rp, !separate) != 0) return error = "Read", -1;
        if (rp.physicalBytesRead == 0) {
            if (!separate || endOfChunk || (expected != 0 && out.bytes >= expected)) break;
            endOfChunk = true;
            continue;
        }
        endOfChunk = false;
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
        uint32_t const length = TagDataLengthNBO(h);
        if (zqbe::FromBE(h->buf_type) == PL_FS_HDR) out.itemStarts.push_back(out.bytes);
        if (separate && length > 0) {
            DMReadParams dp;
            dp.physicalBytesToBeRead = static_cast<int32_t>(length);
            dp.logicalBytesToBeRead = static_cast<int32_t>(zqbe::FromBE(h->data_size));
            if (dm.Read(buffer.data() + kTagHeaderSize, dp, false) != 0 ||
                dp.physicalBytesRead != static_cast<int32_t>(length))
                return error = "Read data", -1;
        }
        out.bytes += kTagHeaderSize + length;
    }
    if (expected != 0 && out.bytes != expected)
        return error = "restored " + std::to_string(out.bytes) + " bytes of " + std::to_string(expected), -1;
    return 0;
}

template <class Mover>
double Restore(Mover& dm, int group, int af, bool separate, uint64_t expected, Restored& out, std::string& error) {
    if (dm.Init(dmhost::ReadParams(zqbench::Site::Get().NewJob(), group), nullptr) != 0) return error = "Init", -1;
    auto const t0 = Clock::now();
    if (dm.Open(dmhost::OpenParams(af)) != 0) return error = "Open", -1;
    if (ReadAll(dm, separate, expected, out, error) != 0) return -1;
    double const s = Seconds(t0);
    dm.Destroy(nullptr);
    return s;
}

double PlainRestore(int af, uint64_t expected, Restored& out, std::string& error) {
    dmhost::HostMover dm;
    return Restore(dm, zqbench::Site::Get().Group(kPlainBlockKB), af, false, expected, out, error);
}

double DedupRestore(int af, uint64_t expected, Restored& out, std::string& error) {
    DataMoverSingleInstancer dm(true, false);
    return Restore(dm, kDedupGroup, af, true, expected, out, error);
}

// Every SFile of the store read through with read() in 1 MiB requests; its bytes.
double RawRead(std::string const& folder, uint64_t& bytes) {
    std::vector<char> buffer(kMB);
    bytes = 0;
    auto const t0 = Clock::now();
    for (auto const& e : std::filesystem::recursive_directory_iterator(folder)) {
        if (e.path().filename().string().rfind("SFILE_CONTAINER_", 0) != 0) continue;
        int const fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<uint64_t>(n);
        ::close(fd);
    }
    benchmark::DoNotOptimize(buffer.data());
    return Seconds(t0);
}

// The three archive files of the same stream, made once per process.
struct Stream {
    std::string error;
    std::string dedupFolder;
    int plainAf = 0, inorderAf = 0, scatteredAf = 0;
    // Restored bytes of each: a dedup stream cuts its records at unit ends, so it has more.
    uint64_t plainBytes = 0, inorderBytes = 0, scatteredBytes = 0;
    uint64_t dataBytes = 0;
    std::vector<uint64_t> itemStarts;  // of the in-order archive file
};

Stream const& TheStream() {
    static Stream const s = [] {
        Stream s;
        auto& site = zqbench::Site::Get();
        s.error = site.Error();
        uint64_t const total = EnvNumber("ZQ_BENCH_STREAM_MB", 64) * kMB;
        Files files;
        for (uint64_t at = 0; at < total; at += kFileBytes) files.push_back(hostkit::Noise(kFileBytes, at / kFileBytes + 1));
        s.dataBytes = files.size() * kFileBytes;
        // The same units shuffled, in files of the same size: all of them referenced.
        std::vector<size_t> order(s.dataBytes / hostkit::kDedupUnitBytes);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(46));
        Files shuffled(files.size());
        for (size_t n = 0; n < order.size(); ++n) {
            size_t const u = order[n], per = kFileBytes / hostkit::kDedupUnitBytes;
            shuffled[n / per] += files[u / per].substr((u % per) * hostkit::kDedupUnitBytes, hostkit::kDedupUnitBytes);
        }

        int const plainGroup = site.Group(kPlainBlockKB);
        if (CYjError e = ZQMMGroups::AddGroup(kDedupGroup); e.IsError()) s.error = e.AsString();
        std::string const mountPath = zqbench::Folder() + "/dedupmp";
        ZQMMGroupVolume planned;
        planned.volumeId = kDedupVolume;
        planned.mountPath = mountPath;
        s.dedupFolder = ZQMMGroups::VolumeFolder(planned);
        if (CYjError e = hostkit::MakeDedupVolume(dmhost::kCopy, kDedupVolume, s.dedupFolder); e.IsError())
            s.error = e.AsString();
        if (CYjError e = hostkit::AddDiskVolume(kDedupGroup, kDedupVolume, ZQMMGroups::kActive, mountPath, kBlockKB,
                                                kDedupVolume);
            e.IsError())
            s.error = e.AsString();
        // Links name their mount path; the reader finds it through the file-system agent.
        if (CYjError e = hostkit::RegisterMountPath(kDedupVolume, dmhost::kArdmesh, mountPath); e.IsError())
            s.error = e.AsString();
        if (CYjError e = ZQMMGroups::SetChunkSizeMB(kDedupGroup, static_cast<int>(EnvNumber("ZQ_BENCH_CHUNK_MB", 16)));
            e.IsError())
            s.error = e.AsString();
        if (!s.error.empty()) return s;
        {
            dmhost::HostMover dm;
            if ((s.plainAf = Backup(dm, plainGroup, false, files, s.error)) < 0) return s;
        }
        {
            DataMoverSingleInstancer dm(true, false);
            if ((s.inorderAf = Backup(dm, kDedupGroup, true, files, s.error)) < 0) return s;
        }
        {
            DataMoverSingleInstancer dm(true, false);
            if ((s.scatteredAf = Backup(dm, kDedupGroup, true, shuffled, s.error)) < 0) return s;
        }
        Restored plain, inorder, scattered;
        if (PlainRestore(s.plainAf, 0, plain, s.error) < 0) return s;
        s.plainBytes = plain.bytes;
        if (DedupRestore(s.inorderAf, 0, inorder, s.error) < 0) return s.error = "inorder: " + s.error, s;
        s.inorderBytes = inorder.bytes;
        s.itemStarts = inorder.itemStarts;
        if (DedupRestore(s.scatteredAf, 0, scattered, s.error) < 0) s.error = "scattered: " + s.error;
        s.scatteredBytes = scattered.bytes;
        return s;
    }();
    return s;
}

void BM_DedupRestore(benchmark::State& state) {
    Stream const& s = TheStream();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    std::vector<double> plain, inorder, scattered, raw;
    std::string error;
    uint64_t rawBytes = 0;
    for (auto _ : state) {
        for (uint64_t round = 0; round < Rounds() && error.empty(); ++round) {
            Restored a, b, c;
            double const p = PlainRestore(s.plainAf, s.plainBytes, a, error);
            double const i = error.empty() ? DedupRestore(s.inorderAf, s.inorderBytes, b, error) : -1;
            double const x = error.empty() ? DedupRestore(s.scatteredAf, s.scatteredBytes, c, error) : -1;
            if (!error.empty()) break;
            plain.push_back(p);
            inorder.push_back(i);
            scattered.push_back(x);
            raw.push_back(RawRead(s.dedupFolder, rawBytes));
        }
    }
    if (!error.empty() || plain.empty()) return state.SkipWithError(error.empty() ? "no run" : error.c_str());
    double const mb = static_cast<double>(s.dataBytes) / kMB;
    double const p = Median(plain), i = Median(inorder), x = Median(scattered), r = Median(raw);
    state.counters["plain_MBps"] = mb / p;
    state.counters["inorder_MBps"] = mb / i;
    state.counters["scattered_MBps"] = mb / x;
    // The SFiles hold the stream's units once, with their record headers and frames.
    state.counters["read_MBps"] = static_cast<double>(rawBytes) / kMB / r;
    state.counters["inorder_ratio"] = p / i;
    state.counters["scattered_ratio"] = p / x;
}
BENCHMARK(BM_DedupRestore)->Iterations(1)->Unit(benchmark::kMillisecond);

// Seconds of one physical seek to the item start and the header read after it.
double SeekTo(int af, uint64_t offset, std::string& error) {
    DataMoverSingleInstancer dm(true, false);
    if (dm.Init(dmhost::ReadParams(zqbench::Site::Get().NewJob(), kDedupGroup), nullptr) != 0)
        return error = "Init", -1;
    if (dm.Open(dmhost::OpenParams(af)) != 0) return error = "Open", -1;
    std::vector<char> buffer(kTagHeaderSize);
    auto const t0 = Clock::now();
    if (dm.Seek(static_cast<long long>(offset), false) != 0) return error = "Seek", -1;
    DMReadParams rp;
    rp.readTagHeader = true;
    if (dm.Read(buffer.data(), rp, false) != 0 || rp.physicalBytesRead != kTagHeaderSize) return error = "Read", -1;
    double const s = Seconds(t0);
    if (zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data())->buf_type) != PL_FS_HDR)
        return error = "the seek did not end at an item start", -1;
    dm.Destroy(nullptr);
    return s;
}

// range(0): the offset in percent of the archive file; range(1): 1 walks.
void BM_DedupSeek(benchmark::State& state) {
    Stream const& s = TheStream();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    size_t const item = std::min(s.itemStarts.size() - 1, s.itemStarts.size() * static_cast<size_t>(state.range(0)) / 100);
    uint64_t const offset = s.itemStarts[item];
    ZQPlatformInfo info;
    info.setNumber(ZqRegNames::kCargohost, kWalkValue, static_cast<unsigned long>(state.range(1)));
    std::vector<double> times;
    std::string error;
    for (auto _ : state)
        for (uint64_t round = 0; round < Rounds() && error.empty(); ++round) {
            double const t = SeekTo(s.inorderAf, offset, error);
            if (error.empty()) times.push_back(t);
        }
    info.setNumber(ZqRegNames::kCargohost, kWalkValue, 0);
    if (!error.empty() || times.empty()) return state.SkipWithError(error.empty() ? "no run" : error.c_str());
    state.counters["offset_MB"] = static_cast<double>(offset) / kMB;
    state.counters["seek_ms"] = Median(times) * 1000;
}
BENCHMARK(BM_DedupSeek)
    ->ArgNames({"percent", "walk"})
    ->ArgsProduct({{0, 25, 50, 75, 99}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
