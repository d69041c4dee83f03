// Job tokens as the archive manager hands them out with a job: the attempt number read from
// them, and the attempt checks that decide which archive-file records stay in a chunk.
// Input: one byte of choices, then the stream's token and two records' tokens, one a line.
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::vector<std::string> Lines(char const* text, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size && out.size() <= 3; ++i) {
        if (text[i] == '\n') out.emplace_back();
        else out.back() += text[i];
    }
    out.resize(3);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::PrivateHome();
    if (size < 1) return 0;
    uint8_t const choice = data[0];
    auto text = zqfuzz::HeapCopy(data + 1, size - 1);
    std::vector<std::string> const tokens = Lines(text.get(), size - 1);

    // The raw text, terminated only at its end, as a caller holding a long token passes it.
    std::string const raw(text.get(), size - 1);
    ChunkInfo::AttemptNumFromToken(raw.c_str());

    ChunkInfo ci;
    for (int k = 0; k < 2; ++k) {
        CDMArchFileInfo r;
        r.m_archFileId = 1 + k;
        r.m_jobId = 7 + ((choice >> k) & 1);
        r.m_jobToken = tokens[1 + k];
        r.m_physicalSizeInChunk = (choice >> (2 + k)) & 1 ? 100 : 0;
        ci.addArchFileInfoToMap(r);
    }
    _JobContext ctx;
    ctx.jobId = 7 + ((choice >> 4) & 1);
    std::strncpy(ctx.jobToken, tokens[0].c_str(), sizeof ctx.jobToken - 1);
    bool stays = false;
    ci.ValidateArchFileMapEntries((choice >> 5) & 1 ? 3 : 1, &ctx, stays);
    if (stays && !ci.isValidArchFile((choice >> 5) & 1 ? 3 : 1)) __builtin_trap();
    ci.getJobTokenRunningJobId(ctx.jobId);

    // The close request carries each record's token back to the archive manager.
    CloseChunkArgsDS_t* args = nullptr;
    if (ci.fillChunkAfileDetails(nullptr, args, 2, true, false)) {
        for (uint64_t i = 0; i < args->ullNumArchFiles; ++i) {
            char const* t = args->pArchFiles[i].pszJobToken;
            if (t) ChunkInfo::AttemptNumFromToken(t);
        }
    }
    ci.freeChunkAfileDetails(args);
    return 0;
}
