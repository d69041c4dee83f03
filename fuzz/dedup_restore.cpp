// A host's restore of a deduplicated archive file one of whose chunk files is the input:
// Read record by record from the start, after a physical seek (through the metadata index,
// or the walk of the tag stream and the link holding the offset) or a logical one, and the
// readless copy's reads that hand substitutes for blocks the target store knows, checked
// link by link or answered by signature queries. Rules on every input: a road fails with -1
// or hands out only records that were written (header and data, the fields a read rewrites
// aside); a plain restore and a physical seek hand them out in the order written, and one
// that ends cleanly handed out every record. A header that has lost its CRC flag reads as
// one written without CRCs, which a read must take: such an input has its results checked
// only.
// Input: a selector byte (the chunk file replaced, modulo their count), a road byte (modulo
// 6 of its low three bits; bit 3 checks tag CRCs), a byte choosing the record a seek goes
// to, then the file's bytes.
#include <algorithm>
#include <map>
#include <set>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "fuzz/FuzzHost.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/sidb/SIDBEngine.h"

namespace {

using namespace zqfuzz;

constexpr int kAf = 1;
constexpr int kMountPathId = 1;
// The readless copy's target store: an engine of its own serving the copy of its id.
constexpr uint32_t kTargetEngine = 77;
constexpr int kMaxRecords = 4096;

class Mover : public DataMoverSingleInstancer {
public:
    Mover() : DataMoverSingleInstancer(true, false) {}
    using DataMoverBaseTapeCat::m_bCrcOnMedia;
    using DataMoverBaseTapeCat::m_iCopyId;
    using DataMoverSingleInstancer::m_bHighLatency;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bUseCacheDb;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_uCurEngineId;
};

// The fields a deduplicating read rewrites cleared: chunk id, CRC, deduplicable flags, key
// reference, next-header offset and sequence number.
std::vector<char> Comparable(char const* record, size_t bytes) {
    std::vector<char> r(record, record + bytes);
    auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(r.data());
    h->chunk_id = 0;
    h->flags = zqbe::ToBE(zqbe::FromBE(h->flags) & ~(TAG_FLAG_CHUNKID_VALID | TAG_FLAG_CRC_PRESENT | TAG_FLAGS_DEDUP | TAG_FLAG_LINKED_DATA));
    h->key_ref = 0;
    h->crc32 = 0;
    h->next_hdr_offset = 0;
    h->seq_no = 0;
    return r;
}

uint32_t TypeOf(std::vector<char> const& r) {
    return zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->buf_type);
}

struct Written {
    std::vector<std::vector<char>> records;  // as a clean restore hands them out, comparable
    std::vector<long long> physical, logical;
    std::set<std::vector<char>> all;
    std::vector<std::string> files;  // the chunk files an input may replace
    std::vector<std::vector<char>> bytes;
};
Written* g = nullptr;
std::string g_replaced;

// Every whole header in the file carries its CRC, so that a CRC check can tell damage from
// what was written.
bool EveryHeaderCarriesCrc(uint8_t const* data, size_t size) {
    for (size_t at = 0; at + kTagBytes <= size; ++at) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(data + at);
        if (HasTagHeaderMagic(*h) && (zqbe::FromBE(h->flags) & TAG_FLAG_CRC_PRESENT) == 0) return false;
    }
    return true;
}

// One record through the host's two reads, comparable; empty at the end. The first failing
// Read's result, which may only be -1.
int ReadRecord(Mover& dm, std::vector<char>& record) {
    static std::vector<char> buffer(kMaxTagRecordBytes + kTagBytes);
    record.clear();
    DMReadParams rp;
    rp.readTagHeader = true;
    if (int const r = dm.Read(buffer.data(), rp, false); r != 0) {
        if (r != -1) __builtin_trap();
        return r;
    }
    if (rp.physicalBytesRead == 0) return 0;
    if (rp.physicalBytesRead != kTagBytes) __builtin_trap();
    auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
    uint32_t const len = TagDataLengthNBO(h);
    if (len + kTagBytes > kMaxTagRecordBytes) __builtin_trap();
    DMReadParams dp;
    dp.physicalBytesToBeRead = static_cast<int32_t>(len);
    dp.logicalBytesToBeRead = static_cast<int32_t>(zqbe::FromBE(h->data_size));
    if (int const r = dm.Read(buffer.data() + kTagBytes, dp, false); r != 0) {
        if (r != -1) __builtin_trap();
        return r;
    }
    record = Comparable(buffer.data(), kTagBytes + len);
    return 0;
}

// Records until two header reads in a row hand out nothing. Without tag CRCs checked a
// damaged byte of the metadata file cannot be told from a written one: only the reads'
// results are checked. With them (`checked`), ordered: the records must be the written
// ones from `from` on, and all of them when the reads end cleanly; otherwise each must be
// one that was written, substitutes for blocks aside.
void ReadToEnd(Mover& dm, size_t from, bool ordered, bool checked) {
    size_t next = from;
    for (int empty = 0, n = 0; empty < 2 && n < kMaxRecords; ++n) {
        std::vector<char> r;
        if (ReadRecord(dm, r) != 0) return;
        if (r.empty()) {
            ++empty;
            continue;
        }
        empty = 0;
        if (!checked) continue;
        if (ordered) {
            if (next >= g->records.size() || r != g->records[next]) __builtin_trap();
            ++next;
        } else if (uint32_t const t = TypeOf(r);
                   t != PL_DM_SI_LINK && t != kClientSignatureRecordType && t != PL_FS_SIGNATURE && !g->all.count(r)) {
            __builtin_trap();
        }
    }
    if (checked && ordered && next != g->records.size()) __builtin_trap();
}

// road 3: the readless copy's switches, links checked one by one; 4 and 5: answered by
// signature queries, 5 of a high-latency copy (a threshold record first, answers from the
// cache database).
bool Start(Mover& dm, bool crc, int road = 0) {
    if (dm.Init(ReadParams(2001), nullptr) != 0) Fail("restore init");
    dm.m_bCrcOnMedia = crc;
    if (road >= 3) {
        dm.m_bReadlessMode = true;
        dm.m_iCopyId = static_cast<int32_t>(kTargetEngine);
    }
    if (road >= 4) {
        dm.m_bNewReadless = true;
        dm.m_uCurEngineId = kTargetEngine;
    }
    if (road == 5) dm.m_bHighLatency = dm.m_bUseCacheDb = true;
    return dm.Open(OpenParams(kAf)) == 0;
}

// The archive file: three files in deduplication units, the second the first again, so
// that its blocks are links to the first's.
void Backup() {
    AddArchiveFile(kAf);
    Mover dm;
    _JobContext ctx{};
    ctx.jobId = 901;
    DMInitParams p = dmhost::Params(901);
    p.llSignatureMode = 1;
    DMArchiveFileInit a = dmhost::AfInit(kAf);
    if (dm.Init(p, &ctx) != 0 || dm.Create(p, a, &ctx) != 0) Fail("backup start");
    dm.m_bCrcOnMedia = true;
    hostkit::RecordChain chain(dm, kCopy, kAf, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
    struct File {
        char const* name;
        size_t bytes;
        unsigned seed;
    } const files[] = {{"d/a", 40000, 11}, {"d/b", 40000, 11}, {"d/c", 3000, 13}};
    for (File const& f : files) {
        std::vector<char> h = FsHeaderRecord(kAf, f.name, f.seed);
        if (chain.Add(PL_FS_HDR, h.data() + kTagBytes, h.size() - kTagBytes) != 0) Fail("file header");
        std::vector<char> content(f.bytes);
        uint32_t x = f.seed * 2654435761u;
        for (auto& c : content) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        for (size_t at = 0; at < content.size();) {
            size_t const n = std::min(chain.DataRoom(), content.size() - at);
            if (chain.AddData(content.data() + at, n) != 0) Fail("data");
            at += n;
        }
        if (chain.EndFile() != 0) Fail("file end");
    }
    if (chain.Flush() != 0 || dmhost::Finish(dm, kAf, &ctx) != 0) Fail("backup");
}

// The target store learns every block of the source's, so that a readless copy hands a
// substitute for each.
void Teach() {
    std::vector<zqcontrol::sidb::PrimaryRow> source;
    if (zqcontrol::sidb::ReadPrimaries(static_cast<uint32_t>(kVolume), source) != 0 || source.empty())
        Fail("source primaries");
    sidbengine::EngineConfig cfg;
    cfg.engineId = kTargetEngine;
    cfg.copyIds = {kTargetEngine};
    std::shared_ptr<sidbengine::Engine> engine;
    if (sidbengine::DefineEngine(cfg) != 0 || sidbengine::Lookup(sidbengine::By::Engine, kTargetEngine, cfg) != 0 ||
        sidbengine::Engine::Acquire(cfg, engine) != 0 || !engine)
        Fail("target engine");
    engine->Attach("teacher");
    std::vector<sidbengine::QueryAndInsertItem> items;
    for (auto const& row : source) {
        sidbengine::QueryAndInsertItem item;
        item.primary = row.record;
        item.primary.id = 0;
        items.push_back(item);
    }
    if (engine->QueryAndInsert("teacher", items) != 0) Fail("teach");
    std::vector<SIDBCommitPrimaryData> commits;
    for (size_t i = 0; i < items.size(); ++i) commits.push_back({items[i].primary.id, (uint64_t{9} << 32) | (i * 4096)});
    if (engine->CommitPrimaries("teacher", commits.data(), commits.size()) != 0) Fail("teach commit");
    engine->Detach("teacher");
}

void Replace(std::string const& path, uint8_t const* data, size_t size) {
    if (!g_replaced.empty()) {
        auto const at = std::find(g->files.begin(), g->files.end(), g_replaced) - g->files.begin();
        auto const& b = g->bytes[static_cast<size_t>(at)];
        WriteWhole(g_replaced, reinterpret_cast<uint8_t const*>(b.data()), b.size());
    }
    g_replaced = path;
    WriteWhole(path, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareHost();
    g = new Written;
    auto const v = ZQMMGroups::Volume(kVolume);
    if (!v) Fail("volume");
    std::string const mountPath = PrivateHome() + "/mp";
    // Links are followed on the mount path the media host's registry knows; a readless
    // copy looks mount paths up in the media host's own domain (1).
    if (hostkit::MakeDedupVolume(kCopy, kVolume, ZQMMGroups::VolumeFolder(*v)).IsError() ||
        hostkit::RegisterMountPath(kMountPathId, kArdmesh, mountPath).IsError() ||
        hostkit::RegisterMountPath(kMountPathId, 1, mountPath).IsError())
        Fail("dedup store");
    Backup();
    Teach();
    {
        Mover dm;
        if (!Start(dm, true)) Fail("restore open");
        long long physical = 0, logical = 0;
        for (int empty = 0; empty < 2;) {
            std::vector<char> r;
            if (ReadRecord(dm, r) != 0) Fail("clean restore");
            if (r.empty()) {
                ++empty;
                continue;
            }
            empty = 0;
            g->physical.push_back(physical);
            g->logical.push_back(logical);
            physical += static_cast<long long>(r.size());
            logical += zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->data_size);
            g->all.insert(r);
            g->records.push_back(std::move(r));
        }
        if (g->records.size() < 6) Fail("clean restore");
    }
    for (auto const& c : CommittedChunks()) {
        std::error_code ec;
        for (auto const& e : std::filesystem::recursive_directory_iterator(c.path, ec))
            if (e.is_regular_file()) g->files.push_back(e.path().string());
    }
    std::sort(g->files.begin(), g->files.end());
    if (g->files.empty()) Fail("chunk files");
    for (size_t i = 0; i < g->files.size(); ++i) {
        g->bytes.push_back(ReadWhole(g->files[i]));
        for (char road : {8, 9, 10, 11, 12, 13, 4}) {
            std::vector<char> seed{static_cast<char>(i), road, static_cast<char>(g->records.size() / 2)};
            seed.insert(seed.end(), g->bytes[i].begin(), g->bytes[i].end());
            WriteSeed("restore-" + std::to_string(i) + "-" + std::to_string(road), seed);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    InputScope const scope;
    if (size < 3) return 0;
    Replace(g->files[data[0] % g->files.size()], data + 3, size - 3);
    int const road = (data[1] & 7) % 6;
    size_t const target = data[2] % g->records.size();
    bool const crc = (data[1] & 8) != 0;
    bool const checked = crc && EveryHeaderCarriesCrc(data + 3, size - 3);
    Mover dm;
    if (!Start(dm, crc, road)) return 0;
    switch (road) {
    case 0: ReadToEnd(dm, 0, true, checked); break;
    case 1:
        if (dm.Seek(g->physical[target], false) == 0) ReadToEnd(dm, target, true, checked);
        break;
    case 2:
        if (dm.Seek(g->logical[target], true) == 0) ReadToEnd(dm, 0, false, checked);
        break;
    default:
        if ((data[2] & 0x80) != 0 && dm.Seek(g->physical[target], false) != 0) break;
        ReadToEnd(dm, 0, false, checked);
        break;
    }
    return 0;
}
