// The restore readers over a chunk whose bytes are the input: a committed chunk of two
// multiplexed archive files (a file-header record and data records, with CRCs on media),
// written once by a real backup; every input replaces its file and one reader takes it
// apart. Input: a reader byte, a position byte, then the chunk's bytes.
//   reader & 7: 0 Read after Open (the chunk header and the records), 1 Seek then Read,
//   2 ReadForAuxCopy in batches, 3 ReadForAuxCopy record by record, 4 index-free restore
//   with UndoReadTagHeader; reader & 8 checks the CRCs while reading.
#include "fuzz/FuzzHost.h"

namespace {

using namespace zqfuzz;

constexpr int kAfA = 21;
constexpr int kAfB = 22;
// No reader takes more calls than this over one small chunk; more means it stopped moving.
constexpr int kMaxCalls = 10000;

CommittedChunk* g_chunk = nullptr;

void BackUpOnce() {
    PrepareHost();
    AddArchiveFile(kAfA);
    AddArchiveFile(kAfB);
    FuzzMover dm;
    _JobContext ca, cb;
    if (Start(dm, 801, kAfA, ca) != 0 || Start(dm, 802, kAfB, cb) != 0) Fail("backup start");
    dm.m_bCrcOnMedia = true;
    auto a = Chain({FsHeaderRecord(kAfA, "docs/a.txt", 1), DataRecord(kAfA, 10, 2), DataRecord(kAfA, 1500, 3)});
    auto b = Chain({FsHeaderRecord(kAfB, "docs/b.bin", 1), DataRecord(kAfB, 700, 2)});
    auto c = Chain({DataRecord(kAfA, 0, 4), DataRecord(kAfA, 300, 5)});
    if (WriteChain(dm, kAfA, a.data(), a.size(), &ca) != 0 || WriteChain(dm, kAfB, b.data(), b.size(), &cb) != 0 ||
        WriteChain(dm, kAfA, c.data(), c.size(), &ca) != 0)
        Fail("backup write");
    if (Finish(dm, kAfA, &ca) != 0 || Finish(dm, kAfB, &cb) != 0) Fail("backup finish");
    auto chunks = CommittedChunks();
    if (chunks.size() != 1) Fail("one chunk");
    g_chunk = new CommittedChunk(chunks.front());

    std::vector<char> const bytes = ReadWhole(g_chunk->path);
    for (char reader : {0, 1, 2, 3, 4, 8, 12}) {
        std::vector<char> seed{reader, 3};
        seed.insert(seed.end(), bytes.begin(), bytes.end());
        WriteSeed("chunk-" + std::to_string(reader), seed);
    }
}

DMInitParams ReaderParams(bool auxCopy) {
    DMInitParams p = ReadParams(900);
    p.bAuxCopy = auxCopy;
    return p;
}

void ReadAll(FuzzMover& dm) {
    std::vector<char> buffer(kMaxTagRecordBytes);
    for (int i = 0; i < kMaxCalls; ++i) {
        DMReadParams rp;
        rp.readTagHeader = true;
        if (dm.Read(buffer.data(), rp, true) != 0 || rp.physicalBytesRead == 0) return;
    }
    std::abort();
}

void AuxBatches(FuzzMover& dm, int size) {
    std::vector<char> buffer(static_cast<size_t>(size));
    _PIPE_LINE_TAG_HEADER saved{};
    DMReadParams rp;
    rp.readTagHeader = true;
    for (int i = 0; i < kMaxCalls; ++i) {
        bool end = false;
        if (dm.ReadForAuxCopy(buffer.data(), size, saved, rp, end, false, nullptr, nullptr) != 0 || end) return;
    }
    std::abort();
}

void AuxRecords(FuzzMover& dm) {
    std::vector<char> buffer(kMaxTagRecordBytes);
    for (int i = 0; i < kMaxCalls; ++i) {
        bool end = false;
        DMReadParams rp;
        rp.readTagHeader = true;
        if (dm.ReadForAuxCopy(buffer.data(), rp, end, false) != 0 || end) return;
    }
    std::abort();
}

void IndexFree(FuzzMover& dm, bool undoEvery) {
    std::vector<char> buffer(kMaxTagRecordBytes);
    bool undone = false;
    for (int i = 0; i < kMaxCalls; ++i) {
        bool end = false;
        unsigned long long offset = 0;
        DMReadParams header;
        header.readTagHeader = true;
        header.physicalBytesToBeRead = kTagBytes;
        if (dm.ReadChunkForIndexFreeRestore(buffer.data(), header, end, offset) != 0 || end) return;
        if (header.physicalBytesRead != kTagBytes) continue;
        if (undoEvery && !undone) {
            if (dm.UndoReadTagHeader(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer.data())) != 0) return;
            undone = true;
            continue;
        }
        undone = false;
        DMReadParams data;
        data.readTagHeader = false;
        data.physicalBytesToBeRead = static_cast<int>(TagDataLengthNBO(
            reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data())));
        if (dm.ReadChunkForIndexFreeRestore(buffer.data() + kTagBytes, data, end, offset) != 0 || end) return;
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    BackUpOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 2) return 0;
    int const reader = data[0];
    int const position = data[1];
    WriteWhole(g_chunk->path, data + 2, size - 2);

    bool const aux = (reader & 7) == 2 || (reader & 7) == 3;
    FuzzMover dm;
    if (dm.Init(ReaderParams(aux), nullptr) != 0) Fail("reader init");
    dm.m_bCrcOnMedia = (reader & 8) != 0;
    switch (reader & 7) {
    case 0:
        if (dm.Open(OpenParams(position & 1 ? kAfB : kAfA)) == 0) ReadAll(dm);
        break;
    case 1:
        if (dm.Open(OpenParams(kAfA)) == 0 && dm.Seek((position >> 1) * 37, position & 1) == 0) ReadAll(dm);
        break;
    case 2:
    case 3: {
        std::list<AuxCopyDataInfo> files = g_chunk->files;
        if (position & 1) files.pop_front();
        if (dm.Open(g_chunk->args, files) != 0) break;
        if ((reader & 7) == 2)
            AuxBatches(dm, kTagBytes + position * 64);
        else
            AuxRecords(dm);
        dm.CloseForAuxCopy(static_cast<int>(files.front().llArchFileId));
        break;
    }
    case 4:
        if (dm.Open(OpenParams(position & 2 ? kAfB : kAfA)) == 0 && dm.Seek(0, false) == 0) IndexFree(dm, position & 1);
        break;
    default:
        break;
    }
    return 0;
}
