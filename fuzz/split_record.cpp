// Two source chunks of one archive file whose records are the input: the first chunk holds
// the input's first blocks, the second its rest, so that a record may be cut by the end of
// the first chunk. An auxiliary copy holds the cut part and completes it from the second
// chunk's start; a restore reads the archive file record by record and meets the cut as a
// short read. The chunks were committed once by a real backup; each input replaces their
// records and the sizes the copy is told.
// Input: a mode byte, a byte giving the blocks of the first chunk (1 to 4, its header
// included), then the records. mode & 1: 0 the auxiliary copy, 1 the restore; mode >> 1:
// the copy's batch size, in steps of 4 KB above the largest record.
#include "fuzz/FuzzHost.h"
#include "platform/config/ZQPlatformInfo.h"

namespace {

using namespace zqfuzz;
using dmhost::kHeaderBytes;

constexpr int kAf = 81;
constexpr size_t kRecord = 8192;
constexpr size_t kBlock = kBlockKB * 1024;
constexpr int kMaxCalls = 10000;

std::vector<CommittedChunk>* g_chunks = nullptr;
std::vector<std::vector<char>>* g_headers = nullptr;

// The chunk file: its header, the records, then padding up to a whole block.
void WriteChunk(size_t which, uint8_t const* records, size_t size) {
    std::vector<char> bytes = (*g_headers)[which];
    bytes.insert(bytes.end(), records, records + size);
    bytes.resize((bytes.size() + kBlock - 1) / kBlock * kBlock, '0');
    WriteWhole((*g_chunks)[which].path, reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
}

void BackUpOnce() {
    PrepareHost();
    if (ZQPlatformInfo().setNumber("Cargohost", "DMMBCHUNKSIZE", 1) == 0) Fail("chunk size");
    AddArchiveFile(kAf);
    {
        FuzzMover dm;
        _JobContext ctx;
        if (Start(dm, 1081, kAf, ctx) != 0) Fail("backup start");
        for (unsigned i = 0; i < 140; ++i) {
            auto r = DataRecord(kAf, kRecord - kTagBytes, i + 1);
            if (WriteChain(dm, kAf, r.data(), r.size(), &ctx) != 0) Fail("backup write");
        }
        if (Finish(dm, kAf, &ctx) != 0) Fail("backup finish");
    }
    g_chunks = new std::vector<CommittedChunk>(CommittedChunks());
    if (g_chunks->size() < 2) Fail("two chunks");
    g_chunks->resize(2);
    g_headers = new std::vector<std::vector<char>>;
    for (auto const& c : *g_chunks) {
        std::vector<char> const bytes = ReadWhole(c.path);
        if (bytes.size() < kHeaderBytes + static_cast<size_t>(c.args.llChunkPhysicalSize)) Fail("chunk file");
        g_headers->emplace_back(bytes.begin(), bytes.begin() + kHeaderBytes);
    }
    // The first chunk ends on a block, cutting a record inside its header, right after it
    // and inside its data.
    for (size_t cutAt : {size_t{40}, size_t{96}, size_t{7000}}) {
        size_t const first = kBlock - kHeaderBytes;
        size_t const lead = (first - cutAt) % kRecord;
        std::vector<char> records;
        auto add = [&](std::vector<char> const& r) { records.insert(records.end(), r.begin(), r.end()); };
        if (lead != 0) add(DataRecord(kAf, lead - kTagBytes, 1));
        for (unsigned i = 0; i < 6; ++i) add(DataRecord(kAf, kRecord - kTagBytes, i + 2));
        for (char mode : {0, 1, 2}) {
            std::vector<char> seed{mode, 0};
            seed.insert(seed.end(), records.begin(), records.end());
            WriteSeed("cut-" + std::to_string(cutAt) + "-" + std::to_string(mode), seed);
        }
    }
}

void AuxCopy(std::vector<CommittedChunk>& chunks, int size) {
    FuzzMover dm;
    DMInitParams p = ReadParams(900);
    p.bAuxCopy = true;
    if (dm.Init(p, nullptr) != 0) Fail("reader init");
    std::vector<char> buffer(static_cast<size_t>(size));
    for (CommittedChunk& c : chunks) {
        if (dm.Open(c.args, c.files) != 0) return;
        _PIPE_LINE_TAG_HEADER saved{};
        DMReadParams rp;
        rp.readTagHeader = true;
        for (int i = 0;; ++i) {
            if (i == kMaxCalls) std::abort();
            bool end = false;
            if (dm.ReadForAuxCopy(buffer.data(), size, saved, rp, end, false, nullptr, nullptr) != 0) return;
            // What is handed out lies inside the batch.
            if (rp.physicalBytesRead > size || rp.physicalBytesToBeRead > size) __builtin_trap();
            if (end) break;
        }
        dm.CloseForAuxCopy(kAf);
    }
}

void Restore() {
    FuzzMover dm;
    if (dm.Init(ReadParams(901), nullptr) != 0) Fail("restore init");
    if (dm.Open(OpenParams(kAf)) != 0) return;
    std::vector<char> buffer(kMaxTagRecordBytes);
    for (int i = 0; i < kMaxCalls; ++i) {
        int const got = dm.ReadOneTagHeaderAndData(buffer.data());
        if (got <= 0) return;
        if (got > static_cast<int>(buffer.size())) __builtin_trap();
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    BackUpOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    InputScope const scope;
    if (size < 2) return 0;
    int const mode = data[0];
    // A disk chunk file ends on a block: only there can a read of the first chunk fall short.
    size_t const first = std::min<size_t>(size - 2, kBlock * (1 + data[1] % 4) - kHeaderBytes);
    uint8_t const* const records = data + 2;
    size_t const second = size - 2 - first;
    WriteChunk(0, records, first);
    WriteChunk(1, records + first, second);

    // The copy is told the sizes the chunks now have, the archive file running on from the
    // first chunk into the second.
    std::vector<CommittedChunk> chunks = *g_chunks;
    AuxCopyDataInfo& a = chunks[0].files.front();
    AuxCopyDataInfo& b = chunks[1].files.front();
    chunks[0].args.llChunkPhysicalSize = static_cast<long long>(first);
    a.llPhysicalSizeInChunk = static_cast<long long>(first);
    chunks[1].args.llChunkPhysicalSize = static_cast<long long>(second);
    b.llPhysicalStartOffset = a.llPhysicalStartOffset + static_cast<long long>(first);
    b.llReadStartOffset = b.llPhysicalStartOffset;
    b.llPhysicalSizeInChunk = static_cast<long long>(second);

    if (mode & 1) {
        // The archive manager's records of both chunks as the copy is told them: a disk
        // restore opens a chunk only when its file size agrees with them.
        centraldb::Connection db;
        for (CommittedChunk const& c : chunks) {
            AuxCopyDataInfo const& f = c.files.front();
            if (db.Exec("UPDATE chunk SET phys_size = ?1 WHERE chunk_id = ?2",
                        {int64_t{c.args.llChunkPhysicalSize}, int64_t{c.args.llChunkId}})
                    .IsError() ||
                db.Exec("UPDATE chunk_afile SET phys_start = ?1, phys_size = ?2 WHERE chunk_id = ?3 AND afid = ?4",
                        {int64_t{f.llPhysicalStartOffset}, int64_t{f.llPhysicalSizeInChunk},
                         int64_t{c.args.llChunkId}, int64_t{kAf}})
                    .IsError())
                Fail("chunk records");
        }
        Restore();
    }
    else
        AuxCopy(chunks, static_cast<int>(kRecord) + 4096 * (1 + (mode >> 1) % 64));
    return 0;
}
