// The media's administrative domain read from the ",MEDIAARDMESHID=" text: on a restore
// from the media record of the archive manager's chunk reply (a field of 64 bytes, bytes
// of the next field after it), on an auxiliary copy from the reservation's media text.
// Input: the 64 bytes of the field, then the bytes after it; the whole input is the
// reservation's text. Whenever a mover takes a domain it must be the number written
// after the key, never a value cut to fit.
#include <algorithm>
#include <memory>

#include "DataMover2/dmchunkhelper.h"
#include "fuzz/FuzzHost.h"

namespace {

using namespace zqfuzz;

constexpr int kAf = 95;
using dmchunkhelper::kMediaArdmeshKey;
// A domain no text gives here: the mover's value stays this when it takes none.
constexpr int kUntouched = -123456;

GetChunkArgsDS_t* g_args = nullptr;
GetChunkRetDS_t* g_reply = nullptr;
CommittedChunk* g_chunk = nullptr;
uint64_t g_afId = kAf;

void BackUpOnce() {
    PrepareHost();
    AddArchiveFile(kAf);
    {
        FuzzMover dm;
        _JobContext ctx;
        if (Start(dm, 950, kAf, ctx) != 0) Fail("backup start");
        auto r = Chain({DataRecord(kAf, 200, 1)});
        if (WriteChain(dm, kAf, r.data(), r.size(), &ctx) != 0 || Finish(dm, kAf, &ctx) != 0)
            Fail("backup");
    }
    g_args = new GetChunkArgsDS_t;
    g_args->pArchFileIds = &g_afId;
    g_args->ullNumArchFileIds = 1;
    g_args->ullArdmeshId = kArdmesh;
    g_args->ullCopyId = kCopy;
    g_reply = new GetChunkRetDS_t;
    if (ArchiveManagerDS().getChunk(*g_args, *g_reply).IsError()) Fail("chunk reply");
    auto chunks = CommittedChunks();
    if (chunks.size() != 1) Fail("one chunk");
    g_chunk = new CommittedChunk(chunks.front());

    for (std::string text : {std::string(",MEDIAARDMESHID=9,"), std::string("A=1,MEDIAARDMESHID=12,B=2"),
                             std::string(48, 'x') + kMediaArdmeshKey}) {
        text.resize(sizeof g_reply->MediaInfo.szMediaAttributes, '\0');
        text += "77,";
        WriteSeed("text-" + std::to_string(text.size()) + "-" + std::to_string(text[1]), {text.begin(), text.end()});
    }
}

// The number after the first key in the text, as a 64-bit value; false when there is none.
bool NumberAfterKey(std::string const& text, long long& value) {
    size_t const at = text.find(kMediaArdmeshKey);
    if (at == std::string::npos) return false;
    char const* digits = text.c_str() + at + sizeof kMediaArdmeshKey - 1;
    char* end = nullptr;
    value = std::strtoll(digits, &end, 10);
    return end != digits;
}

void CheckTaken(int domain, std::string const& text) {
    if (domain == kUntouched) return;
    long long written = 0;
    if (!NumberAfterKey(text, written) || written != domain) {
        std::fprintf(stderr, "domain %d taken from a text that says otherwise\n", domain);
        std::abort();
    }
}

void Restore(uint8_t const* data, size_t size) {
    auto reply = std::make_unique<GetChunkRetDS_t>(*g_reply);
    char* const field = reply->MediaInfo.szMediaAttributes;
    size_t const fieldBytes = sizeof reply->MediaInfo.szMediaAttributes;
    std::memset(field, 0, fieldBytes);
    std::memcpy(field, data, std::min(size, fieldBytes));
    if (size > fieldBytes)
        std::memcpy(reinterpret_cast<char*>(&reply->DriveInfo), data + fieldBytes,
                    std::min(size - fieldBytes, sizeof reply->DriveInfo));

    FuzzMover dm;
    if (dm.Init(ReadParams(960), nullptr) != 0 || dm.Open(OpenParams(kAf)) != 0) Fail("restore open");
    if (!dm.AddToChunkResponseCache(g_args, reply.get())) Fail("chunk cache");
    reply.release();
    dm.m_iMediaAMId = kUntouched;
    dm.Seek(0, false);
    CheckTaken(dm.m_iMediaAMId, std::string(field, ::strnlen(field, fieldBytes)));
}

// One auxiliary-copy reader for the process, its volume reserved and mounted once: each
// input's open takes the chunk again on that volume, as a copy moving from chunk to chunk
// does, and reads the domain from the reservation's text. Nothing of an earlier input is
// left for the next: no held record, no error, the reservation's text replaced. A reader
// whose open failed may have let its volume go; it is made afresh for the next input.
// Never destroyed at exit: its release would call into stand-ins already torn down.
FuzzMover* g_auxReader = nullptr;

FuzzMover& AuxReader() {
    if (!g_auxReader) {
        DMInitParams p = ReadParams(970);
        p.bAuxCopy = true;
        g_auxReader = new FuzzMover;
        if (g_auxReader->Init(p, nullptr) != 0) Fail("aux init");
        std::list<AuxCopyDataInfo> files = g_chunk->files;
        if (g_auxReader->Open(g_chunk->args, files) != 0) Fail("aux open");
    }
    return *g_auxReader;
}

void AuxCopy(uint8_t const* data, size_t size) {
    std::string const text(reinterpret_cast<char const*>(data), size);
    FuzzMover& dm = AuxReader();
    dm.resetErrorOccuredFlag();
    dm.ResetPartialBytes();
    std::list<AuxCopyDataInfo> files = g_chunk->files;
    ZQMMReservation r = dm.m_zqmmReserveMount->Reservation();
    r.hasMediaInfo = true;
    r.mediaInfo.m_sInfo = text;
    dm.m_zqmmReserveMount->SetReservation(r);
    dm.m_iMediaAMId = kUntouched;
    bool const opened = dm.Open(g_chunk->args, files) == 0;
    CheckTaken(dm.m_iMediaAMId, std::string(text.c_str()));
    if (!opened) {
        delete g_auxReader;
        g_auxReader = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    BackUpOnce();
    AuxReader();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    Restore(data, size);
    AuxCopy(data, size);
    return 0;
}
