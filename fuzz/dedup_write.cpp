// The deduplicating mover's write entry over a host's chain of records: file headers,
// deduplicable data, the signature records that close its units and the links a readless
// copy writes in place of blocks. The input is the buffer WritePipeLineBuffer gets, on a
// stream of a DataMoverSingleInstancer onto a dedup store, one writing to a deduplicating
// device unless bit 1 of the input's length is set. Every input meets a stream just started;
// one that took the buffer is finished when the input's length is odd (a commit, and the
// close with its counters) and given up otherwise. Its chunk folders are removed afterwards so that the volume stays small.
#include "DataMover2/DataMoverSingleInstancer.h"
#include "formats/SIRecords.h"
#include "fuzz/DedupWriteStream.h"
#include "hostkit/RecordChain.h"
#include "platform/crypto/ZqcHash.h"

namespace {

using namespace zqfuzz;

constexpr int kDedupGroup = kGroup + 1;
constexpr int kDedupVolume = kVolume + 10;
constexpr int kAf = 200;
constexpr long long kJob = 6000;

DedupWriteStream* g_stream = nullptr;

// A record with its flags word set.
std::vector<char> Flagged(std::vector<char> record, uint32_t flags) {
    dmhost::Header(record)->flags = zqbe::ToBE(flags);
    return record;
}

// A unit of deduplicable data records of these sizes and the signature record that closes
// it; tagsDelta and bytesDelta make its counts wrong, type its signature type.
std::vector<std::vector<char>> Unit(std::vector<size_t> const& sizes, unsigned seed, int tagsDelta = 0,
                                    int bytesDelta = 0, uint32_t type = hostkit::kSha512SignatureType) {
    std::vector<std::vector<char>> out;
    ZqcSHA512 sha;
    uint64_t bytes = 0;
    for (size_t s : sizes) {
        out.push_back(Flagged(DataRecord(kAf, s, seed++), TAG_FLAG_DEDUPABLE));
        sha.addData(out.back().data() + kTagBytes, s);
        bytes += s;
    }
    unsigned char digest[ZqcSHA512::kDigestSize];
    sha.finish(digest, sizeof digest);
    SPlSignatureBuffer sig = hostkit::MakeSignatureBuffer(static_cast<uint32_t>(static_cast<int>(sizes.size()) + tagsDelta),
                                                          bytes + static_cast<uint64_t>(bytesDelta), digest);
    sig.SignatureType = zqbe::ToBE(type);
    std::vector<char> data(sizeof sig);
    std::memcpy(data.data(), &sig, sizeof sig);
    out.push_back(dmhost::Record(PL_FS_SIGNATURE, kAf, data, seed));
    return out;
}

std::vector<char> Records(std::vector<std::vector<std::vector<char>>> const& parts) {
    std::vector<std::vector<char>> all;
    for (auto const& p : parts) all.insert(all.end(), p.begin(), p.end());
    return Chain(all);
}

// A link to a block of `bytes` in `tags` records, as a readless copy writes it.
std::vector<std::vector<char>> Link(uint64_t bytes, uint32_t tags, unsigned seed) {
    SILinkHdr link;
    link.Version = zqbe::ToBE(SILinkHdr::kVersion);
    link.EngineId = zqbe::ToBE(static_cast<uint32_t>(kDedupVolume));
    link.Primary.volumeId = zqbe::ToBE(static_cast<uint32_t>(kDedupVolume));
    link.Primary.id = zqbe::ToBE(uint64_t{1});
    link.Primary.size = zqbe::ToBE(bytes);
    link.Primary.uncompressedSize = zqbe::ToBE(static_cast<uint32_t>(bytes));
    link.Primary.tagHeaderCount = zqbe::ToBE(tags);
    link.Primary.mountPathId = zqbe::ToBE(static_cast<uint32_t>(kDedupVolume));
    link.Primary.chunkId = zqbe::ToBE(uint64_t{1});
    link.Primary.objMetaOffset = zqbe::ToBE((uint64_t{1} << 32) | 128);
    for (size_t i = 0; i < sizeof link.Primary.signature; ++i) link.Primary.signature[i] = static_cast<uint8_t>(i + seed);
    link.Secondary.primaryId = link.Primary.id;
    std::vector<char> data(sizeof link);
    std::memcpy(data.data(), &link, sizeof link);
    return {dmhost::Record(PL_DM_SI_LINK, kAf, data, seed)};
}

// The input of a chain: its length's bit 1 chooses the older mover, so a byte of padding
// past the chain's end may go with it.
void Seed(std::string const& name, std::vector<char> chain, bool older) {
    if (((chain.size() & 2) != 0) != older) chain.insert(chain.end(), 2, '\0');
    WriteSeed(name, chain);
}

void WriteSeeds() {
    auto header = [](char const* path, unsigned seed) { return std::vector<std::vector<char>>{FsHeaderRecord(kAf, path, seed)}; };
    WriteSeed("units", Records({header("d/a", 1), Unit({4000, 1200}, 2), Unit({300}, 5), header("d/b", 6),
                                Unit({4000, 1200}, 2)}));
    WriteSeed("no-signature", Records({header("d/a", 1), {Flagged(DataRecord(kAf, 500, 2), TAG_FLAG_DEDUPABLE)},
                                       header("d/b", 3), Unit({100}, 4)}));
    WriteSeed("bad-counts", Records({header("d/a", 1), Unit({1000, 1000}, 2, 1), Unit({50}, 7, 0, 1)}));
    WriteSeed("bad-type", Records({header("d/a", 1), Unit({64}, 2, 0, 0, 16)}));
    WriteSeed("plain-data", Records({header("d/a", 1), {DataRecord(kAf, 900, 2)}, Unit({10}, 3)}));
    for (bool older : {false, true}) {
        std::string const kind = older ? "older-" : "device-";
        Seed(kind + "units", Records({header("d/a", 1), Unit({4000, 1200}, 2), header("d/b", 6), Unit({4000, 1200}, 2)}),
             older);
        Seed(kind + "links", Records({header("d/a", 1), Link(5200, 2, 2), Unit({300}, 5), Link(700, 1, 7)}), older);
        Seed(kind + "links-end", Records({header("d/a", 1), Unit({300}, 2), Link(5200, 2, 4)}), older);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareHost();
    WriteSeeds();
    g_stream = new DedupWriteStream(kDedupGroup, kDedupVolume, kAf, kJob);
    g_stream->Prepare("dedupmp");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    g_stream->Run(data, size, (size & 1) != 0, (size & 2) != 0);
    return 0;
}
