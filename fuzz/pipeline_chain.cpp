// WritePipeLineBuffer's walk over a host's chain of records, file-header records among them:
// the input is the host's buffer, handed to a backup stream of two multiplexed archive
// files. Every input meets a stream just started, so that its path owes nothing to the
// inputs before it: a stream that refused the buffer is given up, as a host would. One that
// took it is finished when the input's length is odd and given up otherwise: a finish costs
// a commit, and half the accepted inputs keep the close fuzzed. Either way its chunks are
// removed so that the volume stays small.
#include "fuzz/FuzzHost.h"

namespace {

using namespace zqfuzz;

struct Stream {
    FuzzMover dm;
    _JobContext ctxA, ctxB;
    int afA = 0, afB = 0;
};

Stream* g_stream = nullptr;
// Every stream takes the same archive files and jobs, so that the ids an input names mean
// the same files whichever stream it meets.
constexpr int kAfA = 100;
constexpr int kAfB = 101;
constexpr long long kJobA = 5000;
constexpr long long kJobB = 5001;

// Every chunk file and chunk-map trailer on the volume, committed or not.
void RemoveChunkFiles() {
    auto v = ZQMMGroups::Volume(kVolume);
    if (!v) Fail("volume");
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(ZQMMGroups::VolumeFolder(*v), ec))
        if (e.path().filename().string().rfind("CHUNK", 0) == 0) std::filesystem::remove(e.path(), ec);
}

void StartStream() {
    delete g_stream;
    g_stream = new Stream;
    g_stream->afA = kAfA;
    g_stream->afB = kAfB;
    if (Start(g_stream->dm, kJobA, g_stream->afA, g_stream->ctxA) != 0 ||
        Start(g_stream->dm, kJobB, g_stream->afB, g_stream->ctxB) != 0)
        Fail("stream start");
}

void FinishStream() {
    Finish(g_stream->dm, g_stream->afA, &g_stream->ctxA);
    Finish(g_stream->dm, g_stream->afB, &g_stream->ctxB);
    delete g_stream;
    g_stream = nullptr;
    RemoveChunkFiles();
}

void WriteSeeds() {
    int const a = kAfA;
    int const b = kAfB;
    WriteSeed("files", Chain({FsHeaderRecord(a, "docs/a.txt", 1), DataRecord(a, 100, 2), DataRecord(a, 0, 3),
                              FsHeaderRecord(b, "docs/b", 1), DataRecord(b, 700, 2)}));
    WriteSeed("skipped", Chain({FsHeaderRecord(a, "docs/skip", 4, kFsHdrSkipRecords), DataRecord(a, 64, 5),
                                FsHeaderRecord(a, "docs/kept", 6), DataRecord(a, 64, 7)}));
    WriteSeed("default-af", Chain({FsHeaderRecord(0, "x", 1), DataRecord(0, 40, 2)}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareHost();
    AddArchiveFile(kAfA);
    AddArchiveFile(kAfB);
    WriteSeeds();
    StartStream();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    auto buffer = HeapCopy(data, size);
    if (WriteChain(g_stream->dm, g_stream->afA, buffer.get(), size, &g_stream->ctxA) != 0 || (size & 1) == 0) {
        delete g_stream;
        g_stream = nullptr;
        RemoveChunkFiles();
    } else {
        FinishStream();
    }
    StartStream();
    return 0;
}
