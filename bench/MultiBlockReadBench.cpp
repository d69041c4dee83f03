// Multi-block reading of a dedup chunk, as a restore takes its blocks: the look-ahead link
// reader hands the chunk's links over in order and a consumer copies each block out of the
// slots that hold it (or reads it through the record's SIFile when the SFile is read
// inline). The reader picks its manager by the mount path: non-overlapped (type 3) for a
// disk path, overlapped (type 2) for a cloud one, inline by the IO-mode bits. The reader
// never picks the native asynchronous manager (its slots need a descriptor the reader never
// sets), so the bench drives that one by hand over the runs the reader makes of this chunk
// when its batches are full. All against a plain sequential read() of the same SFiles, all
// from the page cache.
//
// range(1) is the per-read delay in milliseconds: the file stand-in waits that long before
// every file-interface read (the managers' slot reads, the metadata and the inline reads);
// the plain read() waits it before each read() itself. Native reads bypass file interfaces
// and never wait: that row runs without the delay only.
//
// Counters per pass: runs and random share (the multi-block reader's own), slots held at the
// peak (slots the manager ever had to make), and the "Get Link" and "Batch Wait" times of the
// reader's "LookAhead" counter group.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/SimulatedIoMgr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "bench/BenchFolder.h"
#include "hostkit/DedupChunkWriter.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/counters/CounterGroup.h"
#include "platform/server/JobContext.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/ZQMMreserveMount.h"

namespace {

using SOffset = CLookAheadLinkReader::SOffset;

constexpr int64_t kChunkId = 20;
constexpr uint32_t kVolume = 7;
constexpr int32_t kMountPathId = 5;
constexpr int32_t kAMId = 2;
constexpr int32_t kWebDeviceType = 9;
constexpr uint32_t kSlotKB = 128;
constexpr uint32_t kSlotSize = kSlotKB * 1024;
// A reader's pool of 256 links: full batches of 128 links and 16 batch credits by default.
constexpr unsigned kPoolLinks = 256;
constexpr size_t kLinksPerBatch = kPoolLinks / 2;

enum Mode : int64_t { kNonOvl = 3, kOvl = 2, kInline = 0 };

struct Chunk {
    std::string folder;
    std::string mountPath;
    std::string volume;
    zqtest::DedupChunkLayout layout;
    zqtest::DedupChunk chunk;
    std::vector<CPrimaryRecord> primaries;  // host order, one per link
    std::string error;
    uint64_t blockBytes = 0;
    uint64_t sfileBytes = 0;
    size_t largestBlock = 0;
    // What the mover reads the chunk back through; kept for the whole run.
    _JobContext ctx;
    MLMMessageInstance instance{1};
    ZQMMreserveMount reservation;
    std::unique_ptr<SingleInstancer_FS> reader;

    Chunk() = default;
    Chunk(Chunk const&) = delete;
    Chunk& operator=(Chunk const&) = delete;
    // Every run writes its own 65 MiB: the run's folder goes with it.
    ~Chunk() {
        reader.reset();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

MediaFsInitParams StoreParams(Chunk& c, int mode) {
    MediaFsInitParams p;
    p.m_nVolId = kVolume;
    p.m_sAccessPath = c.volume;
    p.m_pMsgInstance = &c.instance;
    p.m_pReserveMount = &c.reservation;
    p.m_nDataMoverMode = mode;
    return p;
}

// Four SFiles of 224 blocks, 4 KiB to 128 KiB of data (mostly full 128 KiB blocks) in one to
// four records: about 65 MiB of blocks. Empty, or what failed.
std::string MakeChunk(Chunk& c) {
    c.folder = zqbench::Folder();
    ZQPlatformInfo info;
    info.setString("Cargohost", "sArdhiverHostName", "bench");
    c.mountPath = c.folder + "/mp/ZQ_MAGNETIC";
    c.volume = c.mountPath + "/V_" + std::to_string(kVolume);
    std::filesystem::create_directories(c.volume);
    c.layout.chunkId = kChunkId;
    c.layout.sfiles = 4;
    c.layout.linksPerSFile = 224;
    c.layout.linksPerItem = 32;
    c.layout.blockSizes = {131072, 65536, 131072, 32768, 131072, 4096, 98304, 16384};
    c.layout.tagCounts = {1, 2, 4};
    c.layout.volumeId = kVolume;
    c.layout.mountPathId = kMountPathId;
    ZQMMReservation r;
    r.volumeId = kVolume;
    r.blockSizeKB = 64;
    r.mountPathId = kMountPathId;
    c.reservation.SetReservation(r);
    CFSInitParams params;
    params.iType = 0;
    params.Host.sPath = c.mountPath;
    {
        SingleInstancer_FS writer(&c.ctx, params, true, 0);
        if (writer.Init(StoreParams(c, 1), false) != 0) return "store set-up failed";
        if (std::string e = zqtest::WriteDedupChunk(writer, c.layout, c.chunk); !e.empty()) return e;
    }
    c.reader = std::make_unique<SingleInstancer_FS>(&c.ctx, params, true, 0);
    MediaFSArchiveFileId_t id;
    id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
    id.m_nFileNumber = 4;
    id.m_nChunkHeaderVersion = 3;
    id.m_nChunkId = kChunkId;
    id.m_nArchFileId = static_cast<int>(c.layout.archiveFileId);
    if (c.reader->Init(StoreParams(c, 2), false) != 0 || c.reader->Open(&id, 0) != 0)
        return "the chunk does not open for reading";
    for (auto const& l : c.chunk.links) {
        SILinkHdr h = l.record.Link;
        ConvertByteOrder(&h);
        c.primaries.push_back(h.Primary);
        c.blockBytes += l.block.size();
        c.largestBlock = std::max(c.largestBlock, l.block.size());
    }
    for (uint32_t n = 1; n <= c.layout.sfiles; ++n) c.sfileBytes += std::filesystem::file_size(c.chunk.SFilePath(n));
    return {};
}

// Made in place, once per process: the stores keep pointers into it.
Chunk& TheChunk() {
    static Chunk c;
    static bool const made = (c.error = MakeChunk(c), true);
    (void)made;
    return c;
}

// A restore's data mover as far as the look-ahead reader needs one: the chunk's store, the
// mount path in its cache, the reservation, the archive file being restored and a counter
// group of the bench's own.
class BenchMover : public DataMoverSingleInstancer {
public:
    BenchMover(Chunk& c, bool cloud, std::shared_ptr<CCounterGroup> counters) : DataMoverSingleInstancer(true, cloud) {
        m_jobContext = c.ctx;
        m_iMediaAMId = kAMId;
        m_cargohostClientName = "bench";
        m_iWebDeviceType = cloud ? kWebDeviceType : 0;
        auto* media = new SingleInstancer_FS(&m_jobContext);
        m_MediaObject = media;  // the mover deletes it
        SMountInfo mp;
        mp.iMountPathId = kMountPathId;
        mp.iAMId = kAMId;
        mp.sMountPath = c.mountPath;
        if (cloud) mp.iMountPathType = SMountInfo::kCloudMountPathType;
        media->AddMPInfoToList(mp);
        m_zqmmReserveMount = &c.reservation;
        m_pSIFS = c.reader.get();
        m_pCounterGroup = CPtr<CCounterGroup>(std::move(counters));
        CDMArchFileInfo af;
        af.m_archFileId = static_cast<int>(c.layout.archiveFileId);
        af.m_physicalStartOffset = static_cast<int64_t>(c.chunk.links.front().at.AfOffset);
        af.m_physicalSizeInChunk = static_cast<int64_t>(c.chunk.endAfOffset - c.chunk.links.front().at.AfOffset);
        m_bReady = m_chunkInfo.addArchFileInfoToMap(af);
        m_iCurReadAfId = af.m_archFileId;
    }
    ~BenchMover() override { m_zqmmReserveMount = nullptr; }
    bool Ready() const { return m_bReady; }

private:
    bool m_bReady = false;
};

// The multi-block reader and its managers keep these to themselves (the reader's counter
// log line prints them); the bench reads them where they are kept.
struct RdrCounters : CSfileMultiBlkRdr {
    static uint64_t Runs(CSfileMultiBlkRdr& r) { return (r.*&RdrCounters::m_ullRuns).load(); }
    static uint64_t RunLen(CSfileMultiBlkRdr& r) { return (r.*&RdrCounters::m_ullRunLen).load(); }
    static uint64_t RandomLen(CSfileMultiBlkRdr& r) { return (r.*&RdrCounters::m_ullRandomLen).load(); }
    static CAsyncIoManager2* Manager(CSfileMultiBlkRdr& r, Mode mode) {
        if (mode == kNonOvl) return r.*&RdrCounters::m_pSimNonOvlIoMgr;
        if (mode == kOvl) return r.*&RdrCounters::m_pSimOvlIoMgr;
        return nullptr;
    }
};

// Slots a manager ever had to make: the most it held at once.
struct MgrCounters : CAsyncIoManager2 {
    static uint32_t SlotsMade(CAsyncIoManager2& m) {
        ZqCriticalSectionLock guard(&(m.*&MgrCounters::m_SlotsLock));
        return m.*&MgrCounters::m_uMaxSlots;
    }
};

// The bytes of a block out of the slots that cover it, waiting for each slot's read.
bool CopyFromSlots(SSfileBlock const* b, char* out) {
    uint64_t const first = b->m_ullPhysicalOffset;
    uint64_t const end = first + b->m_uBlockLen;
    uint64_t covered = first;
    for (IoSlot* s : b->m_vecSlots) {
        if (s->WaitForIO(true) != 0 || s->LastError.IsError()) return false;
        uint64_t const from = std::max(covered, s->uOffset);
        uint64_t const to = std::min(end, s->uOffset + s->uBytesRead);
        if (from != covered || to <= from) break;
        std::memcpy(out + (from - first), s->pBuffer + (from - s->uOffset), to - from);
        covered = to;
    }
    return covered == end;
}

// The block read through the record's SIFile, as the restore does without slots.
bool ReadInline(SSfileBlock const* b, CPrimaryRecord const& p, char* out) {
    CSIFile& f = b->GetSIFile();
    if (f.OpenDataFileAndSeek(p.objectNumber, static_cast<uint32_t>(p.objMetaOffset >> 32),
                              static_cast<uint32_t>(p.objMetaOffset), 0) != 0)
        return false;
    return f.ReadMetaData(out, b->m_uBlockLen) == b->m_uBlockLen;
}

// Figures of the passes of one case; runs and lengths are sums over the passes.
struct PassFigures {
    uint64_t runs = 0;
    uint64_t runLen = 0;
    uint64_t randomLen = 0;
    uint32_t slotsMade = 0;
};

void SetFigures(benchmark::State& state, PassFigures const& f) {
    double const passes = static_cast<double>(state.iterations());
    state.counters["runs"] = static_cast<double>(f.runs) / passes;
    state.counters["random_pct"] =
        f.runLen == 0 ? 0.0 : 100.0 * static_cast<double>(f.randomLen) / static_cast<double>(f.runLen);
    state.counters["slots_peak"] = static_cast<double>(f.slotsMade);
}

PassFigures ReaderFigures(CLookAheadLinkReader& la, Mode mode) {
    CSfileMultiBlkRdr& rdr = la.MultiBlkRdr();
    CAsyncIoManager2* mgr = RdrCounters::Manager(rdr, mode);
    return {RdrCounters::Runs(rdr), RdrCounters::RunLen(rdr), RdrCounters::RandomLen(rdr),
            mgr ? MgrCounters::SlotsMade(*mgr) : 0};
}

// One restore of the whole chunk, started at its first link: every link in order, status 0,
// its block copied out; with `verify` the bytes are compared with what was stored. Empty, or
// what failed.
std::string LookAheadPass(Chunk const& c, CLookAheadLinkReader& la, Mode mode, bool verify, std::vector<char>& buffer) {
    SOffset const& at = c.chunk.links.front().at;
    if (la.StartReadAhead(SOffset(at.MdOffset, at.AfOffset, SOffset::kUnset)) != 0) return "StartReadAhead failed";
    size_t n = 0;
    std::string failed;
    while (LookAheadLink* l = la.GetLink()) {
        if (failed.empty()) {
            CPrimaryRecord const& want = c.primaries[std::min(n, c.primaries.size() - 1)];
            SSfileBlock const* b = l->pSfileBlock;
            if (n >= c.primaries.size() || l->nError != 0 || !b || b->m_ullPrimaryId != want.id ||
                b->m_uBlockLen != c.chunk.links[n].block.size())
                failed = "link " + std::to_string(n) + " is not the stored one";
            else if (!(mode == kInline ? ReadInline(b, want, buffer.data()) : CopyFromSlots(b, buffer.data())))
                failed = "block " + std::to_string(n) + " does not read";
            else if (verify && std::memcmp(buffer.data(), c.chunk.links[n].block.data(), b->m_uBlockLen) != 0)
                failed = "block " + std::to_string(n) + " differs from the stored one";
        }
        la.ReleaseLink(l);
        ++n;
    }
    la.StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
    if (failed.empty() && n != c.primaries.size()) failed = "the pass ended after " + std::to_string(n) + " links";
    return failed;
}

// range(0): manager (3 non-overlapped, 2 overlapped, 0 inline); range(1): read delay in ms;
// range(2): the block purge limit (0, the default, keeps every block of a record in use,
// and with it the block's slots; 50 is the scale-out default).
//
// One reader serves every pass of a case, as it serves the chunks of a restore one after
// the other: its thread, managers and slots are made by the first pass, which compares the
// bytes and is not timed.
void BM_LookAheadRead(benchmark::State& state) {
    Chunk& c = TheChunk();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    Mode const mode = static_cast<Mode>(state.range(0));
    ZQPlatformInfo reg;
    reg.setNumber(ZqRegNames::kCargohost, CSfileMultiBlkRdr::kRegSlotSizeKB, kSlotKB);
    reg.setNumber(ZqRegNames::kCargohost, CSfileMultiBlkRdr::kRegIoMode,
                  mode == kInline ? CSfileMultiBlkRdr::kIoModeInlineOther : 0);
    reg.setNumber(ZqRegNames::kCargohost, CSfileMultiBlkRdr::kRegPurgeLimit, static_cast<unsigned long>(state.range(2)));
    zqcontrol::Knobs::Set(zqcontrol::fs::kReadDelayMs, state.range(1));
    CCounters counters;
    auto const group = counters.LocalRoot()->CreateGroup("Mover");
    BenchMover mover(c, mode == kOvl, group);
    CLookAheadLinkReader la(&mover);
    std::vector<char> buffer(c.largestBlock);
    std::string error = !mover.Ready() ? "no archive file" : la.Initialize(kPoolLinks) != 0 ? "Initialize failed" : "";
    if (error.empty()) error = LookAheadPass(c, la, mode, true, buffer);
    struct Timer {
        char const* name;
        char const* key;
        std::shared_ptr<CAvgRateCounter> counter;
        double warmSeconds = 0;
    };
    Timer timers[] = {{"Get Link", "get_link_ms", nullptr}, {"Batch Wait", "batch_wait_ms", nullptr}};
    auto const laGroup = group->FindGroup("LookAhead");
    for (Timer& t : timers) {
        t.counter = laGroup ? laGroup->FindAvgRateCounter(t.name) : nullptr;
        if (t.counter) t.warmSeconds = t.counter->TotalSeconds();
    }
    PassFigures const warm = ReaderFigures(la, mode);
    for (auto _ : state) {
        if (!error.empty()) break;
        error = LookAheadPass(c, la, mode, false, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    PassFigures figures = ReaderFigures(la, mode);
    la.DeInitialize();
    zqcontrol::Knobs::Erase(zqcontrol::fs::kReadDelayMs);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    figures.runs -= warm.runs;
    figures.runLen -= warm.runLen;
    figures.randomLen -= warm.randomLen;
    SetFigures(state, figures);
    double const passes = static_cast<double>(state.iterations());
    for (Timer const& t : timers)
        state.counters[t.key] = t.counter ? 1000.0 * (t.counter->TotalSeconds() - t.warmSeconds) / passes : -1.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.blockBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.primaries.size()));
}

// Inline reads hold no slots: the purge limit changes nothing there.
void LookAheadCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"mgr", "delay_ms", "purge"});
    for (int64_t mode : {kNonOvl, kOvl, kInline})
        for (int64_t delay : {0, 2})
            for (int64_t purge : {0, 50})
                if (mode != kInline || purge == 0) b->Args({mode, delay, purge});
}
BENCHMARK(BM_LookAheadRead)->Apply(LookAheadCases)->Unit(benchmark::kMillisecond)->UseRealTime();

// A run as the multi-block reader makes it: touching blocks of one SFile within a batch, read
// in slot-size windows from the slot boundary at or below its start.
struct Run {
    uint32_t sfile = 0;
    uint64_t start = 0;  // first window
    uint64_t end = 0;    // behind the last block
    std::vector<IoSlot*> slots;
};

// The runs of links [from, to), in link order, with each link's run.
std::vector<Run> PlanBatch(Chunk const& c, size_t from, size_t to, std::vector<size_t>& runOf, PassFigures& figures,
                           uint64_t& lastEnd, uint32_t& lastSFile) {
    std::map<uint32_t, std::vector<size_t>> bySFile;
    for (size_t i = from; i < to; ++i) bySFile[c.chunk.links[i].sfile].push_back(i);
    std::vector<Run> runs;
    for (auto const& [sfile, links] : bySFile) {
        for (size_t i : links) {
            auto const& l = c.chunk.links[i];
            uint64_t const at = l.sfileOffset;
            if (runs.empty() || runs.back().sfile != sfile || runs.back().end != at)
                runs.push_back({sfile, at, at, {}});
            runs.back().end = at + l.block.size();
            runOf[i] = runs.size() - 1;
        }
    }
    for (Run& r : runs) {
        uint64_t const length = r.end - r.start;
        ++figures.runs;
        figures.runLen += length;
        if (r.sfile != lastSFile || r.start != lastEnd) figures.randomLen += length;
        lastSFile = r.sfile;
        lastEnd = r.end;
        r.start -= r.start % kSlotSize;
    }
    return runs;
}

// Starts the reads of a batch's runs; false when a slot cannot be had or a read not started.
bool SubmitRuns(CAsyncIoManager2& mgr, std::vector<Run>& runs, std::vector<int> const& fds) {
    for (Run& r : runs) {
        for (uint64_t w = r.start; w < r.end; w += kSlotSize) {
            IoSlot* s = mgr.AllocateSlot(0);
            if (!s) return false;
            s->fd = fds[r.sfile];
            s->uOffset = w;
            r.slots.push_back(s);
            if (mgr.SubmitRead(s, 0, false, nullptr) != 0) return false;
        }
    }
    return true;
}

void FreeRuns(CAsyncIoManager2& mgr, std::vector<Run>& runs) {
    for (Run& r : runs)
        for (IoSlot* s : r.slots) mgr.FreeSlot(s);
    runs.clear();
}

// The native asynchronous manager over the same runs, two batches in flight as the reader's
// pool allows; each block copied out of its slots in link order.
std::string NativePass(Chunk const& c, CAsyncIoManager2& mgr, bool verify, std::vector<char>& buffer, PassFigures& figures) {
    std::vector<int> fds(c.layout.sfiles + 1, INVALID_AIO_FD);
    std::string failed;
    for (uint32_t n = 1; n <= c.layout.sfiles && failed.empty(); ++n) {
        int err = 0;
        fds[n] = CAsyncIoManager2::OpenForNativeAsyncRead(c.chunk.SFilePath(n).c_str(), false, &err);
        if (fds[n] < 0) failed = "open failed: " + std::to_string(err);
    }
    size_t const links = c.chunk.links.size();
    size_t const batches = (links + kLinksPerBatch - 1) / kLinksPerBatch;
    std::vector<size_t> runOf(links);
    std::vector<std::vector<Run>> inFlight(batches);
    uint64_t lastEnd = 0;
    uint32_t lastSFile = 0;
    auto submit = [&](size_t b) {
        if (b >= batches || !failed.empty()) return;
        size_t const from = b * kLinksPerBatch;
        inFlight[b] = PlanBatch(c, from, std::min(links, from + kLinksPerBatch), runOf, figures, lastEnd, lastSFile);
        if (!SubmitRuns(mgr, inFlight[b], fds)) failed = "a read did not start";
    };
    submit(0);
    submit(1);
    for (size_t b = 0; b < batches && failed.empty(); ++b) {
        for (size_t i = b * kLinksPerBatch; i < std::min(links, (b + 1) * kLinksPerBatch) && failed.empty(); ++i) {
            auto const& l = c.chunk.links[i];
            Run const& r = inFlight[b][runOf[i]];
            uint64_t const end = l.sfileOffset + l.block.size();
            uint64_t covered = l.sfileOffset;
            for (size_t k = (l.sfileOffset - r.start) / kSlotSize; covered < end && k < r.slots.size(); ++k) {
                IoSlot* s = r.slots[k];
                if (s->WaitForIO(true) != 0 || s->LastError.IsError() || s->uOffset + s->uBytesRead <= covered) break;
                uint64_t const to = std::min(end, s->uOffset + s->uBytesRead);
                std::memcpy(buffer.data() + (covered - l.sfileOffset), s->pBuffer + (covered - s->uOffset),
                            to - covered);
                covered = to;
            }
            if (covered != end)
                failed = "block " + std::to_string(i) + " does not read";
            else if (verify && std::memcmp(buffer.data(), l.block.data(), l.block.size()) != 0)
                failed = "block " + std::to_string(i) + " differs from the stored one";
        }
        FreeRuns(mgr, inFlight[b]);
        submit(b + 2);
    }
    for (auto& runs : inFlight) FreeRuns(mgr, runs);
    for (int fd : fds) CAsyncIoManager2::Close(fd);
    figures.slotsMade = MgrCounters::SlotsMade(mgr);
    return failed;
}

// One manager for every pass, as for the reader; the first pass compares the bytes.
void BM_NativeAioRead(benchmark::State& state) {
    Chunk& c = TheChunk();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    CAsyncIoManager2 mgr;
    std::vector<char> buffer(c.largestBlock);
    PassFigures warm;
    std::string error = mgr.InitializeMgr(nullptr, nullptr, kSlotSize) != 0 ? "manager set-up failed"
                                                                            : NativePass(c, mgr, true, buffer, warm);
    PassFigures figures;
    for (auto _ : state) {
        if (!error.empty()) break;
        error = NativePass(c, mgr, false, buffer, figures);
        benchmark::DoNotOptimize(buffer.data());
    }
    mgr.DeInitializeMgr();
    if (!error.empty()) return state.SkipWithError(error.c_str());
    SetFigures(state, figures);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.blockBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.primaries.size()));
}
BENCHMARK(BM_NativeAioRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): read delay in ms, waited before each read() of a slot's size.
void BM_PlainSequentialRead(benchmark::State& state) {
    Chunk& c = TheChunk();
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    uint64_t const delay = static_cast<uint64_t>(state.range(0));
    std::vector<char> buffer(kSlotSize);
    for (auto _ : state) {
        for (uint32_t n = 1; n <= c.layout.sfiles; ++n) {
            int const fd = ::open(c.chunk.SFilePath(n).c_str(), O_RDONLY);
            if (fd < 0) return state.SkipWithError("open failed");
            for (;;) {
                if (delay > 0) ZqTime::SleepMs(delay);
                if (::read(fd, buffer.data(), buffer.size()) <= 0) break;
            }
            ::close(fd);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.sfileBytes));
}
BENCHMARK(BM_PlainSequentialRead)->ArgName("delay_ms")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
