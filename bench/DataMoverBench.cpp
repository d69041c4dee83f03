// Backup and restore through the data mover against plain write() and read() of the same
// bytes on the same file system, side by side. Backup: chained pipeline records through
// WritePipeLineBuffer onto a disk volume until every archive file is committed, against a
// loop of write() of the same bytes in volume blocks, each side ending in its fsync; and a
// copy-then-write loop (each record copied into the block that is written) as the reference
// for the mover's one copy. Restore: every archive file back through Open and Read, timed
// from Open, against read() of the chunk files in volume blocks, and a read-then-copy loop
// as the reference; from the page cache, and from the disk (the chunk files' cached pages
// dropped before each run, after one untimed read), both with the reference. Every side runs once per round,
// ZQ_BENCH_ROUNDS rounds a case (default 5), the order of the sides turned by one each
// round. A single run on this kind of virtual machine can take two or three times its usual
// time when the disk stalls, so each side's rate is from the median of its run times, and
// the ratios are of those medians. Counters: MB/s of each side, the mover/raw ratios
// (bk_ratio, rs_ratio, rsdisk_ratio), the reference/raw ones (bk_copy_ratio,
// rs_copy_ratio, rsdisk_copy_ratio) and the mover/reference ones (bk_vs_copy, rs_vs_copy);
// the median milliseconds of the backup's closing and committing, which its time includes
// (bk_commit_ms), beside those of the copy-then-write side's fsync (bk_copy_sync_ms), and
// of its first pipeline buffer, which starts the chunk (bk_first_ms); for the restore from the page cache, the medians over the rounds of the
// milliseconds of Open and first Read per archive file (rs_first_ms) and of the microseconds
// per record handed out after it, of the mover and of read-then-copy (rs_mover_us_rec,
// rs_copy_us_rec). ZQ_BENCH_TIMES=1 prints each side's fastest, median and slowest run per
// case; ZQ_BENCH_TIMES=2 every run too. BM_LogLine: one line of the program log, which the
// mover writes per stored record. BM_PeakMemory: the peak resident set of a backup and of
// its restore by stream length, to show it is flat, and each against the first (smallest)
// stream's (rss_backup_vs_first, rss_restore_vs_first); the 4 GiB stream runs with
// ZQ_BENCH_4G=1. ZQ_BENCH_STREAM_MB sets the stream of the side-by-side runs (default 128);
// a round's files are removed as it ends, so at most three streams' worth is on disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "bench/BenchSite.h"
#include "common/AutoMemory.h"
#include "common/ZQlog.h"
#include "hostkit/HostStream.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQMediaManager.h"

namespace {

using namespace dmhost;
using zqbench::RemoveAll;
using zqbench::Site;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMB = 1 << 20;
// One pipeline buffer of chained records, as a host hands it over.
constexpr size_t kPipeBytes = 1 << 20;

uint64_t EnvNumber(char const* name, uint64_t fallback) {
    char const* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

uint64_t StreamBytes() { return EnvNumber("ZQ_BENCH_STREAM_MB", 128) * kMB; }
uint64_t Rounds() { return std::max<uint64_t>(1, EnvNumber("ZQ_BENCH_ROUNDS", 5)); }

// The run's settings head its output.
int const kContext = [] {
    benchmark::AddCustomContext("stream_MB", std::to_string(StreamBytes() / kMB));
    benchmark::AddCustomContext("rounds", std::to_string(Rounds()));
    return 0;
}();

// Every buffer of the runs starts on a cache line, as the mover's read buffer does: the
// kernel's copy into a buffer 16 bytes past a line runs slower (ReadAlignmentBench), and
// the heap hands out either, so that the raw side would otherwise gain or lose by chance.
// The library's line-aligned blocks: the aligned operator new left the heap hundreds of
// megabytes larger after the runs, which the memory figures that follow them would count.
template <class T>
struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <class U>
    LineAligned(LineAligned<U> const&) {}
    T* allocate(size_t n) {
        char* const p = automemory::NewAligned(n * sizeof(T), automemory::kCacheLine);
        if (!p) throw std::bad_alloc();
        return reinterpret_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { automemory::FreeAligned(reinterpret_cast<char*>(p)); }
    bool operator==(LineAligned const&) const { return true; }
};
using Bytes = std::vector<char, LineAligned<char>>;

struct Config {
    size_t recordBytes;  // header and data
    int blockKB;
    bool crc;
    int streams;
};

// One pipeline buffer per stream, its records naming the stream's archive file.
std::vector<Bytes> Chains(Config const& c, std::vector<int> const& afIds) {
    std::vector<Bytes> chains;
    for (int af : afIds) {
        std::vector<std::vector<char>> records;
        for (size_t at = 0; at < kPipeBytes; at += c.recordBytes)
            records.push_back(Record(2, static_cast<uint32_t>(af), c.recordBytes - kTagBytes,
                                     static_cast<unsigned>(at / c.recordBytes)));
        std::vector<char> const chain = Chain(records);
        chains.emplace_back(chain.begin(), chain.end());
    }
    return chains;
}

// The end of multiplexed archive files: each registers, the one told to commits, then each
// polls until closed, else closes.
int FinishAll(DataMoverBaseTapeCat& dm, std::vector<int> const& afIds, std::vector<_JobContext>& ctx) {
    std::vector<bool> commit(afIds.size());
    for (size_t i = 0; i < afIds.size(); ++i) {
        bool closeNow = false;
        if (int const r = dm.RegisterForClose(afIds[i], closeNow, &ctx[i]); r != 0) return r;
        commit[i] = closeNow;
    }
    for (size_t i = 0; i < afIds.size(); ++i)
        if (commit[i])
            if (int const r = dm.CommitData(afIds[i], &ctx[i]); r != 0) return r;
    for (size_t i = 0; i < afIds.size(); ++i) {
        bool closed = false;
        if (int const r = dm.PollForClose(afIds[i], closed, &ctx[i]); r != 0) return r;
        if (!closed)
            if (int const r = dm.Close(afIds[i], &ctx[i]); r != 0) return r;
    }
    return 0;
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The backup through the mover: the seconds from the first pipeline buffer to the last
// archive file committed, and of those the seconds of the first buffer, which starts the
// chunk (firstSeconds), and of closing and committing (commitSeconds); negative on failure.
double MoverBackup(Config const& c, int group, std::vector<int> const& afIds,
                   std::vector<Bytes>& chains, uint64_t bytes, std::string& error,
                   double* commitSeconds = nullptr, double* firstSeconds = nullptr) {
    HostMover dm;
    std::vector<_JobContext> ctx(afIds.size());
    for (size_t i = 0; i < afIds.size(); ++i)
        if (Start(dm, Site::Get().NewJob(), afIds[i], ctx[i], group) != 0) {
            error = std::string("Start: ") + dm.m_szErrorString;
            return -1;
        }
    dm.m_bCrcOnMedia = c.crc;
    auto const t0 = Clock::now();
    uint64_t done = 0;
    for (size_t n = 0; done < bytes; ++n, done += kPipeBytes) {
        size_t const s = n % chains.size();
        if (WriteChain(dm, afIds[s], chains[s].data(), chains[s].size(), &ctx[s]) != 0) {
            error = std::string("WritePipeLineBuffer: ") + dm.m_szErrorString;
            return -1;
        }
        if (n == 0 && firstSeconds) *firstSeconds = Seconds(t0);
    }
    auto const t1 = Clock::now();
    if (FinishAll(dm, afIds, ctx) != 0) {
        error = std::string("close: ") + dm.m_szErrorString;
        return -1;
    }
    double const t = Seconds(t0);
    if (commitSeconds) *commitSeconds = Seconds(t1);
    dm.Destroy(nullptr);
    return t;
}

// The parts of a restore through the mover: all of it, and the Open with the first Read
// (which finds, mounts and opens the first chunk) apart from the records that follow.
struct RestoreTimes {
    double seconds = 0;
    double firstSeconds = 0;
    uint64_t laterRecords = 0;
};

// Every archive file back through Open and Read; the seconds from each Open to its last
// Read, negative on failure.
double MoverRestore(int group, std::vector<int> const& afIds, uint64_t bytes, std::string& error,
                    RestoreTimes* times = nullptr) {
    Bytes buffer(kMaxTagRecordBytes);
    double seconds = 0;
    uint64_t got = 0;
    for (int af : afIds) {
        HostMover dm;
        if (dm.Init(ReadParams(Site::Get().NewJob(), group), nullptr) != 0) {
            error = std::string("Init: ") + dm.m_szErrorString;
            return -1;
        }
        auto const t0 = Clock::now();
        if (dm.Open(OpenParams(af)) != 0) {
            error = std::string("Open: ") + dm.m_szErrorString;
            return -1;
        }
        for (uint64_t n = 0;; ++n) {
            DMReadParams rp;
            rp.readTagHeader = true;
            if (dm.Read(buffer.data(), rp, true) != 0) {
                error = std::string("Read: ") + dm.m_szErrorString;
                return -1;
            }
            if (times && n == 0) times->firstSeconds += Seconds(t0);
            if (rp.physicalBytesRead == 0) break;
            if (times && n > 0) ++times->laterRecords;
            got += static_cast<uint64_t>(rp.physicalBytesRead);
        }
        seconds += Seconds(t0);
        dm.Destroy(nullptr);
    }
    if (got != bytes) {
        error = "Read gave " + std::to_string(got) + " bytes of " + std::to_string(bytes);
        return -1;
    }
    if (times) times->seconds += seconds;
    return seconds;
}

// The same bytes with write() in volume blocks, optionally each record first copied into
// the block, then fsync.
double RawBackup(std::string const& path, Config const& c, std::vector<Bytes> const& chains,
                 uint64_t bytes, bool copy, double* syncSeconds = nullptr) {
    size_t const block = static_cast<size_t>(c.blockKB) * 1024;
    Bytes staging(copy ? block : 0);
    auto const t0 = Clock::now();
    int const fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool ok = true;
    size_t fill = 0;
    uint64_t done = 0;
    for (size_t n = 0; done < bytes && ok; ++n, done += kPipeBytes) {
        char const* chain = chains[n % chains.size()].data();
        if (!copy) {
            for (size_t at = 0; at < kPipeBytes && ok; at += block)
                ok = ::write(fd, chain + at, block) == static_cast<ssize_t>(block);
            continue;
        }
        for (size_t at = 0; at < kPipeBytes && ok; at += c.recordBytes) {
            std::memcpy(staging.data() + fill, chain + at, c.recordBytes);
            fill += c.recordBytes;
            if (fill == block) {
                ok = ::write(fd, staging.data(), block) == static_cast<ssize_t>(block);
                fill = 0;
            }
        }
    }
    auto const t1 = Clock::now();
    ok = ok && ::fsync(fd) == 0;
    if (syncSeconds) *syncSeconds = Seconds(t1);
    ok = ::close(fd) == 0 && ok;
    return ok ? Seconds(t0) : -1;
}

// read() of the files in volume blocks, once per archive file (as Read passes over every
// record of a shared chunk), optionally with records copied out of the block: in each pass
// one in `passes`, as many as the archive file of that pass holds, since Read copies out
// only the records it hands out.
double RawRestore(std::vector<std::string> const& files, Config const& c, size_t passes, bool copy) {
    size_t const block = static_cast<size_t>(c.blockKB) * 1024;
    Bytes buffer(block);
    Bytes record(c.recordBytes);
    auto const t0 = Clock::now();
    for (size_t p = 0; p < passes; ++p) {
        size_t phase = 0;  // number of the record in the pass, modulo passes
        for (auto const& f : files) {
            int const fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return -1;
            for (;;) {
                ssize_t const got = ::read(fd, buffer.data(), block);
                if (got < 0) {
                    ::close(fd);
                    return -1;
                }
                if (got == 0) break;
                if (copy)
                    for (size_t at = 0; at + c.recordBytes <= static_cast<size_t>(got); at += c.recordBytes) {
                        if (phase == p) std::memcpy(record.data(), buffer.data() + at, c.recordBytes);
                        if (++phase == passes) phase = 0;
                    }
                benchmark::DoNotOptimize(record.data());
            }
            ::close(fd);
        }
    }
    return Seconds(t0);
}

std::vector<std::string> ChunkFiles(std::string const& folder, std::vector<int> const& afIds) {
    std::vector<std::string> out;
    centraldb::Connection db;
    for (int af : afIds) {
        std::vector<centraldb::Row> rows;
        if (db.Query("SELECT chunk_id FROM chunk_afile WHERE afid = ?1 ORDER BY chunk_id", {int64_t{af}}, rows)
                .IsError())
            return {};
        for (auto const& r : rows) {
            std::string const f = folder + "/CHUNK_" + std::to_string(centraldb::AsInt(r[0]));
            if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
        }
    }
    return out;
}

// Drops the files' pages from the page cache, so that the next read comes from the disk.
void DropCached(std::vector<std::string> const& files) {
    for (auto const& f : files) {
        int const fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

double Rate(uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / kMB / seconds : 0; }

// The sides of a side-by-side case, each timed once per round.
enum Side { kBkMover, kBkRaw, kBkCopy, kRsMover, kRsRaw, kRsCopy, kRsDiskMover, kRsDiskRaw, kRsDiskCopy, kSides };
char const* const kSideNames[kSides] = {"bk_mover", "bk_raw",  "bk_copy",      "rs_mover",
                                        "rs_raw",   "rs_copy", "rsdisk_mover", "rsdisk_raw",
                                        "rsdisk_copy"};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t const n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each round lists its sides in this order turned by one place a round, so that a drift of
// the shared machine falls on every side alike.
int Turned(int first, int count, int k, uint64_t round) {
    return first + static_cast<int>((static_cast<uint64_t>(k) + round) % static_cast<uint64_t>(count));
}

// Each side's fastest, median and slowest run; with every run too, in the order of the rounds.
void PrintRuns(Config const& c, std::vector<double> const (&runs)[kSides], bool everyRun) {
    std::fprintf(stderr, "recordKB=%zu blockKB=%d crc=%d streams=%d, ms min/median/max:", c.recordBytes / 1024,
                 c.blockKB, c.crc ? 1 : 0, c.streams);
    for (int i = 0; i < kSides; ++i) {
        if (runs[i].empty()) continue;
        auto const [lo, hi] = std::minmax_element(runs[i].begin(), runs[i].end());
        std::fprintf(stderr, " %s %.1f/%.1f/%.1f", kSideNames[i], *lo * 1e3, Median(runs[i]) * 1e3, *hi * 1e3);
    }
    std::fprintf(stderr, "\n");
    for (int i = 0; everyRun && i < kSides; ++i) {
        std::fprintf(stderr, "  %-12s", kSideNames[i]);
        for (double s : runs[i]) std::fprintf(stderr, " %7.1f", s * 1e3);
        std::fprintf(stderr, "\n");
    }
}

void BM_BackupRestore(benchmark::State& state) {
    Config const c{static_cast<size_t>(state.range(0)) * 1024, static_cast<int>(state.range(1)),
                   state.range(2) != 0, static_cast<int>(state.range(3))};
    Site& site = Site::Get();
    int const group = site.Group(c.blockKB);
    if (!site.Error().empty()) return state.SkipWithError(site.Error().c_str());
    std::string const folder = site.VolumeFolder(group);
    // Each write side writes a file of its own that stays until the round ends, as the
    // mover's chunk files do: on a virtual machine, page-cache pages just freed by a removed
    // file are filled many times faster than fresh ones, which would favour the side that
    // writes after a removal. Removing them as each round ends keeps three streams on disk.
    int rawFiles = 0;
    auto rawPath = [&] { return folder + "/RAW_" + std::to_string(++rawFiles); };
    uint64_t const bytes = StreamBytes() / kPipeBytes / static_cast<uint64_t>(c.streams) * kPipeBytes *
                           static_cast<uint64_t>(c.streams);
    uint64_t const rounds = Rounds();
    // read() passes over the chunk files once per archive file, as Read passes over every
    // record of a shared chunk.
    size_t const passes = static_cast<size_t>(c.streams);
    double const handedOut = static_cast<double>(bytes / c.recordBytes);

    // The seconds of every run of each side; of the mover's restores from the page cache,
    // the milliseconds of Open and first Read per archive file and the microseconds per
    // record after it.
    std::vector<double> runs[kSides];
    std::vector<double> firstMs;
    std::vector<double> moverUsRec;
    std::vector<double> commitMs;
    std::vector<double> copySyncMs;
    std::vector<double> bkFirstMs;
    for (auto _ : state) {
        for (uint64_t round = 0; round < rounds; ++round) {
            std::string error;
            auto fail = [&](char const* what) {
                RemoveAll(folder);
                state.SkipWithError(error.empty() ? what : error.c_str());
            };
            std::vector<int> afIds;
            for (int i = 0; i < c.streams; ++i) afIds.push_back(site.NewArchiveFile());
            auto chains = Chains(c, afIds);
            for (int k = 0; k < 3; ++k) {
                int const side = Turned(kBkMover, 3, k, round);
                double commit = 0;
                double first = 0;
                double const s = side == kBkMover
                                     ? MoverBackup(c, group, afIds, chains, bytes, error, &commit, &first)
                                     : RawBackup(rawPath(), c, chains, bytes, side == kBkCopy, &commit);
                if (s < 0) return fail("write failed");
                runs[side].push_back(s);
                if (side == kBkMover) commitMs.push_back(commit * 1e3);
                if (side == kBkMover) bkFirstMs.push_back(first * 1e3);
                if (side == kBkCopy) copySyncMs.push_back(commit * 1e3);
            }
            // Restore this round's backup; from the page cache every side finds all pages there.
            std::vector<std::string> const chunks = ChunkFiles(folder, afIds);
            if (chunks.empty()) return fail("no chunk files");
            if (RawRestore(chunks, c, 1, false) < 0) return fail("read failed");
            for (int k = 0; k < 3; ++k) {
                int const side = Turned(kRsMover, 3, k, round);
                RestoreTimes times;
                double const s = side == kRsMover ? MoverRestore(group, afIds, bytes, error, &times)
                                                  : RawRestore(chunks, c, passes, side == kRsCopy);
                if (s < 0) return fail("read failed");
                runs[side].push_back(s);
                if (side != kRsMover) continue;
                firstMs.push_back(times.firstSeconds * 1e3 / static_cast<double>(c.streams));
                if (times.laterRecords > 0)
                    moverUsRec.push_back((times.seconds - times.firstSeconds) * 1e6 /
                                         static_cast<double>(times.laterRecords));
            }
            // From the disk. On a virtual machine the first read of a file since it was
            // written is at times several times slower than the next, though the page cache
            // is dropped between them (the host caches too, out of a drop's reach): whichever
            // side read first took that. One untimed read first, so that no timed run is it.
            DropCached(chunks);
            if (RawRestore(chunks, c, 1, false) < 0) return fail("read failed");
            for (int k = 0; k < 3; ++k) {
                int const side = Turned(kRsDiskMover, 3, k, round);
                DropCached(chunks);
                double const s = side == kRsDiskMover ? MoverRestore(group, afIds, bytes, error)
                                                      : RawRestore(chunks, c, passes, side == kRsDiskCopy);
                if (s < 0) return fail("read failed");
                runs[side].push_back(s);
            }
            RemoveAll(folder);
        }
    }
    double rate[kSides];
    for (int i = 0; i < kSides; ++i) {
        rate[i] = Rate(bytes, Median(runs[i]));
        state.counters[kSideNames[i]] = rate[i];
    }
    auto ratio = [&](int side, int raw) { return rate[raw] > 0 ? rate[side] / rate[raw] : 0; };
    state.counters["bk_ratio"] = ratio(kBkMover, kBkRaw);
    state.counters["bk_copy_ratio"] = ratio(kBkCopy, kBkRaw);
    state.counters["rs_ratio"] = ratio(kRsMover, kRsRaw);
    state.counters["rs_copy_ratio"] = ratio(kRsCopy, kRsRaw);
    state.counters["rsdisk_ratio"] = ratio(kRsDiskMover, kRsDiskRaw);
    state.counters["rsdisk_copy_ratio"] = ratio(kRsDiskCopy, kRsDiskRaw);
    // The targets: the mover against the one copy per byte it cannot avoid.
    state.counters["bk_vs_copy"] = ratio(kBkMover, kBkCopy);
    state.counters["rs_vs_copy"] = ratio(kRsMover, kRsCopy);
    state.counters["bk_commit_ms"] = Median(commitMs);
    state.counters["bk_copy_sync_ms"] = Median(copySyncMs);
    state.counters["bk_first_ms"] = Median(bkFirstMs);
    state.counters["rs_first_ms"] = Median(firstMs);
    state.counters["rs_mover_us_rec"] = Median(moverUsRec);
    state.counters["rs_copy_us_rec"] = Median(runs[kRsCopy]) * 1e6 / handedOut;
    state.SetBytesProcessed(static_cast<int64_t>(bytes * rounds * state.iterations()));
    if (uint64_t const print = EnvNumber("ZQ_BENCH_TIMES", 0); print != 0) PrintRuns(c, runs, print > 1);
}

// Record KB, block KB, CRC on media, streams.
void BackupRestoreArgs(benchmark::internal::Benchmark* b) {
    for (int record : {64, 4})
        for (int block : {64, 256, 1024})
            for (int crc : {0, 1})
                for (int streams : {1, 4}) b->Args({record, block, crc, streams});
}
BENCHMARK(BM_BackupRestore)
    ->Apply(BackupRestoreArgs)
    ->ArgNames({"recordKB", "blockKB", "crc", "streams"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One line of the program log, as the mover writes one per stored record.
void BM_LogLine(benchmark::State& state) {
    Site::Get();
    _ZqLogDef def{};
    unsigned long long n = 0;
    for (auto _ : state) {
        ++n;
        ZQlog(&def, 3, "**After.Increment size** [this-Physical %llu ][thisLogical - %llu ]", n, n);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LogLine)->UseRealTime();

// Resident set, from /proc/self/status: the current one and the peak since the last reset.
uint64_t StatusKB(char const* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t const n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n + 1, nullptr, 10);
    return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_PeakMemory(benchmark::State& state) {
    uint64_t const bytes = static_cast<uint64_t>(state.range(0)) * kMB;
    Config const c{64 * 1024, 256, false, 1};
    Site& site = Site::Get();
    int const group = site.Group(c.blockKB);
    if (!site.Error().empty()) return state.SkipWithError(site.Error().c_str());
    std::string const folder = site.VolumeFolder(group);
    // The process's first backup and restore set up what it keeps for good (some 2.5 MB
    // more resident): one untimed pair first, so that only what grows with the stream counts.
    static bool const warmed = [&] {
        std::vector<int> const afIds{site.NewArchiveFile()};
        auto chains = Chains(c, afIds);
        std::string error;
        bool const ok = MoverBackup(c, group, afIds, chains, 8 * kMB, error) >= 0 &&
                        MoverRestore(group, afIds, 8 * kMB, error) >= 0;
        RemoveAll(folder);
        return ok;
    }();
    if (!warmed) return state.SkipWithError("warm-up backup failed");
    // The peaks of the smallest stream, which the longer ones are set against.
    static double smallestBackupPeak = 0;
    static double smallestRestorePeak = 0;
    for (auto _ : state) {
        std::vector<int> const afIds{site.NewArchiveFile()};
        auto chains = Chains(c, afIds);
        std::string error;
        ResetPeak();
        double const before = static_cast<double>(StatusKB("VmRSS:")) / 1024;
        double const backup = MoverBackup(c, group, afIds, chains, bytes, error);
        double const backupPeak = static_cast<double>(StatusKB("VmHWM:")) / 1024;
        ResetPeak();
        double const restore = backup < 0 ? -1 : MoverRestore(group, afIds, bytes, error);
        double const restorePeak = static_cast<double>(StatusKB("VmHWM:")) / 1024;
        RemoveAll(folder);
        if (backup < 0 || restore < 0) return state.SkipWithError(error.c_str());
        state.counters["rss_before_MB"] = before;
        state.counters["rss_backup_peak_MB"] = backupPeak;
        state.counters["rss_restore_peak_MB"] = restorePeak;
        if (smallestBackupPeak == 0) {
            smallestBackupPeak = backupPeak;
            smallestRestorePeak = restorePeak;
        }
        state.counters["rss_backup_vs_first"] = backupPeak / smallestBackupPeak;
        state.counters["rss_restore_vs_first"] = restorePeak / smallestRestorePeak;
        state.counters["bk_MBps"] = Rate(bytes, backup);
        state.counters["rs_MBps"] = Rate(bytes, restore);
    }
}

void PeakMemoryArgs(benchmark::internal::Benchmark* b) {
    b->Arg(64)->Arg(1024);
    if (EnvNumber("ZQ_BENCH_4G", 0) != 0) b->Arg(4096);
}
BENCHMARK(BM_PeakMemory)->Apply(PeakMemoryArgs)->ArgName("streamMB")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
