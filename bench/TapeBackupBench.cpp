// Backup and restore onto a lab tape through the data mover and the tape file system, beside
// raw ZqTape writes and reads of the same bytes in the same block size on the same lab
// drive. Backup: chained pipeline records through WritePipeLineBuffer until the archive
// file is committed (mount, positioning, chunk header, trailer and marks included), against
// block writes of the stream's bytes after the data already on a cartridge of its own and
// one synchronous mark. Restore: the archive file back through Open and Read, timed from
// Init, against block reads of the raw file written that round. Both sides append: the
// library's volume grows by each round's archive file, so the raw cartridge grows too (a
// file rewritten in place reuses its cached pages, and new ones cost more to fill). The
// sides take turns, the first side changing each round (ZQ_BENCH_ROUNDS, default 5); each
// side's rate is from the median of its runs and the ratios (library over raw: bk_ratio,
// rs_ratio) are of those medians. ZQ_BENCH_STREAM_MB sets the stream (default 64; the lab's
// speed is judged at 1024, a 1 GiB cartridge).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "hostkit/HostSetup.h"
#include "hostkit/HostStream.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/ZQMediaManager.h"

namespace {

using namespace dmhost;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMB = 1 << 20;
constexpr size_t kPipeBytes = 1 << 20;
constexpr size_t kRecordBytes = 64 << 10;
constexpr char kDrive[] = "bench";
constexpr char kRawBarcode[] = "RAW";
// Cartridges far larger than every round's stream together.
constexpr uint64_t kCartridgeBytes = 64ull << 30;

uint64_t EnvNumber(char const* name, uint64_t fallback) {
    char const* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}
uint64_t StreamBytes() { return EnvNumber("ZQ_BENCH_STREAM_MB", 64) * kMB; }
uint64_t Rounds() { return std::max<uint64_t>(1, EnvNumber("ZQ_BENCH_ROUNDS", 5)); }

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t const n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Rate(uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / kMB / seconds : 0; }

void AddCartridge(std::string const& barcode) {
    ZqTapeCartridgeConfig c;
    c.barcode = barcode;
    c.mediaType = hostkit::kLabTapeMediaType;
    c.capacity = kCartridgeBytes;
    ZqTapeLab::AddCartridge(c);
}

// The platform home with the central server's records, the lab drive, the raw side's
// cartridge and, per block size, a media group whose tape volume is a cartridge of its own.
class TapeSite {
public:
    static TapeSite& Get() {
        static TapeSite site;
        return site;
    }
    std::string const& Error() const { return m_error; }

    int Group(int blockKB) {
        int const group = 200 + blockKB;
        if (!m_error.empty() || ZQMMGroups::Volume(group)) return group;
        std::string const barcode = "LIB" + std::to_string(blockKB);
        AddCartridge(barcode);
        CYjError e = ZQMMGroups::AddGroup(group);
        if (!e.IsError())
            e = hostkit::AddTapeVolume(group, group, ZQMMGroups::kActive, m_device, blockKB, barcode, kArdmesh);
        if (e.IsError()) m_error = e.AsString();
        return group;
    }
    int NewArchiveFile() {
        int const af = ++m_lastAf;
        if (CYjError const e = CreateArchiveFile(af); e.IsError()) m_error = e.AsString();
        return af;
    }
    long long NewJob() { return ++m_lastJob; }
    // The number of the raw cartridge's next file: the marks before it.
    int NextRawFile() { return m_rawFiles++; }

private:
    TapeSite() {
        std::filesystem::current_path(zqbench::Folder());
        ::unsetenv("ZQ_TAPE_LAB");
        CYjError e = PrepareCentralServer();
        if (!e.IsError()) e = hostkit::SetUpLabDrive(kDrive, m_device);
        if (e.IsError()) {
            m_error = e.AsString();
            return;
        }
        AddCartridge(kRawBarcode);
    }
    std::string m_device;
    std::string m_error;
    int m_lastAf = 0;
    long long m_lastJob = 0;
    int m_rawFiles = 0;
};

// One pipeline buffer of records naming the archive file; the stream hands it over again
// and again.
std::vector<char> PipeBuffer(int afId) {
    std::vector<std::vector<char>> records;
    for (size_t at = 0; at < kPipeBytes; at += kRecordBytes)
        records.push_back(Record(2, static_cast<uint32_t>(afId), kRecordBytes - kTagBytes,
                                 static_cast<unsigned>(at / kRecordBytes)));
    return Chain(records);
}

// Init to commit of one archive file of the stream's bytes; negative on failure.
double LibraryBackup(int group, int afId, std::vector<char>& pipe, uint64_t bytes, std::string& error) {
    auto const t0 = Clock::now();
    HostMover dm;
    _JobContext ctx;
    if (Start(dm, TapeSite::Get().NewJob(), afId, ctx, group) != 0) {
        error = std::string("Start: ") + dm.m_szErrorString;
        return -1;
    }
    for (uint64_t done = 0; done < bytes; done += kPipeBytes)
        if (WriteChain(dm, afId, pipe, &ctx) != 0) {
            error = std::string("Write: ") + dm.m_szErrorString;
            return -1;
        }
    if (Finish(dm, afId, &ctx) != 0) {
        error = std::string("Finish: ") + dm.m_szErrorString;
        return -1;
    }
    double const s = Seconds(t0);
    dm.Destroy(nullptr);
    return s;
}

// Init to the last Read of the archive file; negative on failure or a short read.
double LibraryRestore(int group, int afId, uint64_t bytes, std::string& error) {
    std::vector<char> buffer(kMaxTagRecordBytes);
    auto const t0 = Clock::now();
    HostMover dm;
    if (dm.Init(ReadParams(TapeSite::Get().NewJob(), group), nullptr) != 0 || dm.Open(OpenParams(afId)) != 0) {
        error = std::string("Open: ") + dm.m_szErrorString;
        return -1;
    }
    uint64_t got = 0;
    for (;;) {
        DMReadParams rp;
        rp.readTagHeader = true;
        if (dm.Read(buffer.data(), rp, true) != 0) {
            error = std::string("Read: ") + dm.m_szErrorString;
            return -1;
        }
        if (rp.physicalBytesRead == 0) break;
        got += static_cast<uint64_t>(rp.physicalBytesRead);
    }
    double const s = Seconds(t0);
    dm.Destroy(nullptr);
    if (got != bytes) {
        error = "Read gave " + std::to_string(got) + " bytes of " + std::to_string(bytes);
        return -1;
    }
    return s;
}

// The stream's bytes in blocks after the raw cartridge's data, then a mark; or the file
// that follows the fileNumber-th mark read back. The raw cartridge goes into the drive
// first, in place of the volume's (the next mount puts that back), untimed.
double Raw(std::vector<char> const& pipe, uint64_t bytes, size_t block, bool reading, int fileNumber,
           std::string& error) {
    std::vector<unsigned char> buffer(block);
    try {
        ZqTapeLab::Eject(kDrive);
        ZqTapeLab::Insert(kDrive, kRawBarcode);
        auto const t0 = Clock::now();
        std::string name;
        UXScsi::convertToLegato(ZqTapeLab::DriveFolder(kDrive), name);
        UXScsiTarget target(name, false);
        ZqTapePT tape(target, 0);
        unsigned char sense[64] = {};
        tape.testUnitReady(sense, sizeof sense);  // takes the cartridge change
        tape.load();
        tape.rewind();
        if (!reading)
            tape.positionToEOD();
        else if (fileNumber > 0)
            tape.forwardFileMarks(fileNumber);
        tape.setBlockSize(static_cast<int>(block));
        for (uint64_t done = 0; done < bytes; done += block) {
            size_t const at = done % kPipeBytes;
            int const n = reading ? tape.read(buffer.data(), static_cast<int>(block))
                                  : tape.write(reinterpret_cast<unsigned char const*>(pipe.data() + at),
                                               static_cast<int>(block));
            if (n != static_cast<int>(block)) {
                error = "raw block failed";
                return -1;
            }
        }
        // Synchronous, as the mark that commits an archive file is: both sides end with
        // their bytes on disk.
        if (!reading) {
            tape.setSyncWFM(true);
            tape.writeFileMark();
        }
        return Seconds(t0);
    } catch (ZqException const& e) {
        error = e.getMessage();
        return -1;
    }
}

enum Side { kBkLibrary, kBkRaw, kRsLibrary, kRsRaw, kSides };

void BM_TapeBackupRestore(benchmark::State& state) {
    int const blockKB = static_cast<int>(state.range(0));
    size_t const block = static_cast<size_t>(blockKB) << 10;
    TapeSite& site = TapeSite::Get();
    int const group = site.Group(blockKB);
    if (!site.Error().empty()) return state.SkipWithError(site.Error().c_str());
    uint64_t const bytes = StreamBytes() / kPipeBytes * kPipeBytes;
    std::vector<double> runs[kSides];
    for (auto _ : state) {
        for (uint64_t round = 0; round < Rounds(); ++round) {
            std::string error;
            int const af = site.NewArchiveFile();
            std::vector<char> pipe = PipeBuffer(af);
            int const rawFile = site.NextRawFile();
            // The reference first in even rounds, the library first in odd ones.
            for (int k = 0; k < 2; ++k) {
                bool const library = (k + round) % 2 == 1;
                double const s = library ? LibraryBackup(group, af, pipe, bytes, error)
                                         : Raw(pipe, bytes, block, false, rawFile, error);
                if (s < 0) return state.SkipWithError(error.c_str());
                runs[library ? kBkLibrary : kBkRaw].push_back(s);
            }
            for (int k = 0; k < 2; ++k) {
                bool const library = (k + round) % 2 == 1;
                double const s = library ? LibraryRestore(group, af, bytes, error)
                                         : Raw(pipe, bytes, block, true, rawFile, error);
                if (s < 0) return state.SkipWithError(error.c_str());
                runs[library ? kRsLibrary : kRsRaw].push_back(s);
            }
        }
    }
    double const bkLib = Rate(bytes, Median(runs[kBkLibrary])), bkRaw = Rate(bytes, Median(runs[kBkRaw]));
    double const rsLib = Rate(bytes, Median(runs[kRsLibrary])), rsRaw = Rate(bytes, Median(runs[kRsRaw]));
    state.counters["bk_lib_MBps"] = bkLib;
    state.counters["bk_raw_MBps"] = bkRaw;
    state.counters["bk_ratio"] = bkRaw > 0 ? bkLib / bkRaw : 0;
    state.counters["rs_lib_MBps"] = rsLib;
    state.counters["rs_raw_MBps"] = rsRaw;
    state.counters["rs_ratio"] = rsRaw > 0 ? rsLib / rsRaw : 0;
}

BENCHMARK(BM_TapeBackupRestore)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
