// The restore reader's tag stream over a dedup chunk one of whose files is the input: tag
// headers and record data through ReadTagHeader (links followed into their SFile blocks, or
// handed to a primary check) or ReadTagHeaderNoQuery, and ReadDataSpecific.
// Input: a selector byte (the file replaced, modulo 4: the metadata file, SFile 1, 2 or 3),
// a flag byte (bit 0 checks tag CRCs, bit 1 reads the records as stored, bit 2 hands links
// to a primary check instead of following them), then the file's bytes.
#include "fuzz/DedupHost.h"

namespace {

using namespace zqfuzz::dedup;

constexpr int kMaxSteps = 4096;

// The mover restoring archive file 21 from the chunk the store has open.
class Reader : public ChunkReader {
public:
    Reader(_JobContext const& ctx, Store* store, ZQMMreserveMount* reservation, bool crc)
        : ChunkReader(ctx, store, reservation, crc) {
        AddArchiveFile();
    }

    // Every link's primary is refused on odd object numbers.
    static int Check(void*, CPrimaryRecord const& primary, bool, unsigned long long) {
        return (primary.objectNumber & 1) != 0 ? 1204 : 0;
    }

    void Walk(bool raw, bool follow) {
        static std::vector<char> buffer(kTagHeaderSize + kReadBufferSize);
        for (int i = 0; i < kMaxSteps; ++i) {
            tag_header_t hdr;
            int const r = raw ? ReadTagHeaderNoQuery(buffer.data(), hdr)
                              : ReadTagHeader(buffer.data(), hdr, follow, follow ? nullptr : &Check, nullptr);
            if (r != kTagHeaderSize) {
                if (r != 0 && r != -1 && r != -2) __builtin_trap();
                return;
            }
            auto const* nbo = reinterpret_cast<tag_header_t const*>(buffer.data());
            uint32_t const type = zqbe::FromBE(nbo->buf_type);
            // Dedup records are consumed; only the raw reader hands them out.
            if (!raw && type >= PL_DM_SI_METADATA_OFFSET_HDR && type <= PL_DM_SI_END) __builtin_trap();
            if (zqbe::FromBE(nbo->flags) & TAG_FLAG_CRC_PRESENT) __builtin_trap();
            if (!raw && zqbe::FromBE(nbo->afile_id) != static_cast<uint32_t>(kArchiveFileId)) __builtin_trap();
            if (!ReadRecordData(buffer.data(), [](char const*, size_t) {})) return;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Host& h = TheHost();
    h.DropNonSIFile();
    h.SeedEachFile("tag-stream", {0, 1, 2, 4});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 2) return 0;
    Host& h = TheHost();
    h.Replace(data[0] % kTagStreamFiles, data + 2, size - 2);
    uint8_t const flags = data[1];

    auto store = h.OpenChunk();
    if (!store) return 0;
    {
        Reader reader(h.ctx, store.get(), &h.reservation, (flags & 1) != 0);
        reader.Walk((flags & 2) != 0, (flags & 4) == 0);
    }
    store->Close();
    return 0;
}
