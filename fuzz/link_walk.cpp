// The tag walk of a chunk metadata file. Input: the file itself. Its first 16 bytes stand
// for the chunk header and steer the run: byte 0 bit 0 checks link CRCs, bit 1 stops at
// stop records, bit 2 seeks back to the stream offset in bytes 8-15 (big-endian) after the
// walk, bit 3 resynchronises on the next tag magic after a failure.
#include <cstring>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LinkReader.h"
#include "fuzz/FuzzSupport.h"
#include "platform/base/ZqByteOrder.h"

namespace {

constexpr uint32_t kPrefix = 16;

// What GetNextLink hands out is always a whole link record.
void CheckLink(CLinkReader& r, int rc, SILinkHdr* out) {
    if (rc != 0) {
        if (out) __builtin_trap();
        return;
    }
    if (out != r.GetCurLink()) __builtin_trap();
    _PIPE_LINE_TAG_HEADER const* h = r.GetTagHdr();
    if (std::memcmp(h->magic, kTagHeaderMagic, sizeof kTagHeaderMagic) != 0) __builtin_trap();
    if (zqbe::FromBE(h->buf_type) != PL_DM_SI_LINK || TagDataLengthNBO(h) != sizeof(SILinkHdr)) __builtin_trap();
}

int Walk(CLinkReader& r, bool resync) {
    SILinkHdr* out = nullptr;
    int rc = 0;
    for (int i = 0; i < 4096; ++i) {
        rc = r.GetNextLink(out);
        CheckLink(r, rc, out);
        if (rc == -1 && resync && r.ScanForNextTagHdr() == 0) continue;
        if (rc != 0 && rc != 2) break;
    }
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zqfuzz::PrivateHome();
    g_nLookAheadDebugLvl = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < kPrefix) return 0;
    static std::string const path = zqfuzz::PrivateHome() + "/CHUNK_META_DATA_1";
    static DataMoverSingleInstancer mover(true, false);
    zqfuzz::WriteWhole(path, data, size);
    uint8_t const flags = data[0];
    uint64_t const target = zqbe::Load<uint64_t>(data + 8);

    CFSInitParams params;
    CLinkReader r(&mover, params, nullptr, (flags & 1) != 0);
    r.SetChunkHeaderSize(kPrefix);
    uint64_t const end = ~uint64_t{0} - 1;
    if (r.Open(path, 0, end) != 0) return 0;
    r.SetStopAtEof((flags & 2) != 0);
    if (r.Seek(CLookAheadLinkReader::SOffset(kPrefix, 0, CLookAheadLinkReader::SOffset::kUnset)) != 0) __builtin_trap();
    Walk(r, (flags & 8) != 0);
    // A target outside the range is refused through the assertion report; not worth the noise.
    if ((flags & 4) && target < end) {
        CLookAheadLinkReader::SOffset to;
        to.AfOffset = target;
        if (r.Seek(to) == 0) {
            if (r.GetOffset().AfOffset != target) __builtin_trap();
            Walk(r, false);
        }
    }
    r.Close();
    return 0;
}
