// The deduplicating mover's write entry taking a client-side signature record (0x142): the
// input's first byte says how many deduplicable data records of 500 bytes (0 to 3, its low
// two bits) come before the record, and the rest is the record's data, whatever its length.
// Every input meets a stream just started on a dedup store; one that took the buffer is
// finished when bit 2 of the first byte is set (its commit-and-update, and the close) and
// given up otherwise. Its chunk folders are removed afterwards so that the volume stays
// small.
#include "DataMover2/DataMoverSingleInstancer.h"
#include "fuzz/DedupWriteStream.h"
#include "platform/sidb/SIDBMessages.h"

namespace {

using namespace zqfuzz;

constexpr int kDedupGroup = kGroup + 2;
constexpr int kDedupVolume = kVolume + 11;
constexpr int kAf = 210;
constexpr long long kJob = 6100;
constexpr size_t kDataRecordBytes = 500;

DedupWriteStream* g_stream = nullptr;

// The chain one input stands for.
std::vector<char> ChainOf(uint8_t const* data, size_t size) {
    std::vector<std::vector<char>> records{FsHeaderRecord(kAf, "d/client", 1)};
    unsigned const dataRecords = size > 0 ? data[0] & 3u : 0;
    for (unsigned i = 0; i < dataRecords; ++i) {
        records.push_back(DataRecord(kAf, kDataRecordBytes, 2 + i));
        dmhost::Header(records.back())->flags = zqbe::ToBE(TAG_FLAG_DEDUPABLE);
    }
    std::vector<char> payload;
    if (size > 1) payload.assign(data + 1, data + size);
    records.push_back(dmhost::Record(kClientSignatureRecordType, kAf, payload, 9));
    return Chain(records);
}

// A seed input: the first byte, then a payload.
void Seed(char const* name, uint8_t first, SIDBQueryAndInsertSignaturesResponseParam const& p) {
    std::vector<char> input(1 + sizeof p);
    input[0] = static_cast<char>(first);
    std::memcpy(input.data() + 1, &p, sizeof p);
    WriteSeed(name, input);
}

SIDBQueryAndInsertSignaturesResponseParam Answer(uint32_t flags, bool inserted, uint64_t size, uint32_t tags) {
    SIDBQueryAndInsertSignaturesResponseParam p;
    p.uFlags = zqbe::ToBE(flags);
    p.bInserted = inserted ? 1 : 0;
    p.Primary.id = zqbe::ToBE(uint64_t{17});
    p.Primary.size = zqbe::ToBE(size);
    p.Primary.tagHeaderCount = zqbe::ToBE(tags);
    p.Primary.archiveFileId = zqbe::ToBE(static_cast<uint32_t>(kAf));
    p.Primary.mountPathId = zqbe::ToBE(1u);
    p.Primary.chunkId = zqbe::ToBE(uint64_t{1});
    p.Primary.objMetaOffset = zqbe::ToBE((uint64_t{1} << 32) | 128);
    for (size_t i = 0; i < sizeof p.Primary.signature; ++i) p.Primary.signature[i] = static_cast<uint8_t>(i * 3);
    p.Secondary.primaryId = p.Primary.id;
    p.uSignatureThreshold = zqbe::ToBE(500u);
    return p;
}

void WriteSeeds() {
    Seed("new-with-data", 2 | 4, Answer(1, true, 2 * kDataRecordBytes, 2));
    Seed("size-mismatch", 2, Answer(1, true, 2 * kDataRecordBytes + 1, 2));
    Seed("not-inserted", 0, Answer(1, false, 1000, 2));
    Seed("cache-db", 0 | 4, Answer(2, false, 1000, 2));
    Seed("sealed-store", 0, Answer(3, false, 1000, 2));
    Seed("sealed-store-huge", 0, Answer(3, false, uint64_t{1} << 30, 1));
    Seed("threshold-only", 0, Answer(0x300, false, 0, 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareHost();
    WriteSeeds();
    g_stream = new DedupWriteStream(kDedupGroup, kDedupVolume, kAf, kJob);
    g_stream->Prepare("clientmp");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    std::vector<char> const chain = ChainOf(data, size);
    g_stream->Run(reinterpret_cast<uint8_t const*>(chain.data()), chain.size(), size > 0 && (data[0] & 4) != 0);
    return 0;
}
