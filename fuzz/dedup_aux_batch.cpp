// Packed auxiliary-copy batches over a dedup chunk one of whose files is the input: every
// batch is whole records at 8-byte offsets inside the buffer, chained to its last record;
// an empty batch only at the chunk end or with a header saved for the next one; a batch
// size that can never hold the next record fails instead of returning nothing for ever.
// Input: a selector byte (the file replaced, modulo 4: the metadata file, SFile 1, 2 or 3),
// two bytes of batch size (big-endian, times 2), a flag byte (bit 0 checks tag CRCs), then
// the file's bytes.
#include "DataMover2/AuxCopyBatch.h"
#include "fuzz/DedupHost.h"

namespace {

using namespace zqfuzz::dedup;

constexpr int kMaxBatches = 4096;

// The mover copying archive file 21 out of the chunk the store has open.
class Reader : public ChunkReader {
public:
    Reader(_JobContext const& ctx, Store* store, ZQMMreserveMount* reservation, bool crc)
        : ChunkReader(ctx, store, reservation, crc) {
        CopyWholeChunk();
    }

    void Batches(int size) {
        std::vector<char> buffer(static_cast<size_t>(size) + 1);
        _PIPE_LINE_TAG_HEADER saved{};
        DMReadParams rp;
        rp.readTagHeader = true;
        for (int i = 0; i < kMaxBatches; ++i) {
            bool end = false;
            int const r = ReadForAuxCopy(buffer.data(), size, saved, rp, end, false, nullptr, nullptr);
            if (r != 0) {
                if (r != -1) __builtin_trap();
                return;
            }
            if (rp.physicalBytesToBeRead > size || rp.physicalBytesRead > rp.physicalBytesToBeRead) __builtin_trap();
            if (rp.physicalBytesRead == 0) {
                // Nothing handed out: the end, or a header saved that the next batch starts with.
                if (!end && rp.readTagHeader) __builtin_trap();
                if (end) return;
                continue;
            }
            int64_t at = 0;
            int64_t records = 0;
            for (;;) {
                if (at % auxbatch::kAlignment != 0 || at + kTagHeaderSize > size) __builtin_trap();
                auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data() + at);
                int64_t const endOf = at + kTagHeaderSize + TagDataLengthNBO(h);
                if (endOf > size) __builtin_trap();
                records += endOf - at;
                uint32_t const next = zqbe::FromBE(h->next_hdr_offset);
                if (next == 0) break;
                if (next <= endOf - 1 || next > static_cast<uint32_t>(size)) __builtin_trap();
                at = next;
            }
            if (records != rp.physicalBytesRead) __builtin_trap();
            if (end) return;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Host& h = TheHost();
    h.DropNonSIFile();
    for (size_t which = 0; which < kTagStreamFiles; ++which) {
        for (uint16_t half : {48, 2000, 35000}) {
            std::vector<char> seed{static_cast<char>(which), static_cast<char>(half >> 8), static_cast<char>(half),
                                   0};
            seed.insert(seed.end(), h.written[which].begin(), h.written[which].end());
            zqfuzz::WriteSeed("aux-batch-" + std::to_string(which) + "-" + std::to_string(half), seed);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 4) return 0;
    Host& h = TheHost();
    h.Replace(data[0] % kTagStreamFiles, data + 4, size - 4);
    int const batch = 2 * ((data[1] << 8) | data[2]);
    uint8_t const flags = data[3];

    auto store = h.OpenChunk();
    if (!store) return 0;
    {
        Reader reader(h.ctx, store.get(), &h.reservation, (flags & 1) != 0);
        reader.Batches(batch);
    }
    store->Close();
    return 0;
}
