// hostkit::RecordChain: the records it hands the mover, byte for byte: plain data records, and in a
// deduplicating stream units of at most 1 MiB per file, flagged deduplicable and closed by a signature.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "common/TagHeader.h"
#include "hostkit/RecordChain.h"
#include "platform/base/ZqByteOrder.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"

namespace {

constexpr int kAf = 9;
constexpr int kCopy = 1;
using dmhosttest::kRecordData;
using dmhosttest::kUnit;

// A mover that keeps each chained buffer it is handed and writes nothing.
class CapturingMover : public DataMoverBaseTapeCat {
public:
    int WritePipeLineBuffer(int, int, char const* buffer, int size, bool&, unsigned long long&, int&,
                            _JobContext*) override {
        buffers.emplace_back(buffer, buffer + size);
        return 0;
    }
    std::vector<std::vector<char>> buffers;
};

// The records of every buffer in order, each with its next-record offset cleared, after
// checking that the offsets chain each buffer's records one after another to its end.
std::vector<std::string> Records(std::vector<std::vector<char>> const& buffers) {
    std::vector<std::string> out;
    for (auto const& b : buffers) {
        size_t at = 0;
        for (;;) {
            EXPECT_LE(at + kTagHeaderSize, b.size());
            if (at + kTagHeaderSize > b.size()) return out;
            _PIPE_LINE_TAG_HEADER h;
            std::memcpy(&h, b.data() + at, sizeof h);
            size_t const end = at + kTagHeaderSize + zqbe::FromBE(h.data_size);
            uint32_t const next = zqbe::FromBE(h.next_hdr_offset);
            h.next_hdr_offset = 0;
            std::string r(reinterpret_cast<char const*>(&h), sizeof h);
            r.append(b.data() + at + kTagHeaderSize, b.data() + std::min(end, b.size()));
            out.push_back(r);
            if (next == 0) {
                EXPECT_EQ(end, b.size());
                break;
            }
            EXPECT_EQ(next, end);
            at = next;
        }
    }
    return out;
}

// One record as the chain must build it: the header's fields written here field by field.
std::string Record(uint32_t type, std::string const& data, uint64_t seq, uint32_t flags) {
    unsigned char h[96] = {};
    std::memcpy(h, "TAGHD01", 8);
    auto be32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    for (int i = 0; i < 8; ++i) h[0x10 + i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
    be32(0x20, type);
    be32(0x24, static_cast<uint32_t>(data.size()));
    be32(0x2c, kAf);
    be32(0x48, flags);
    return std::string(reinterpret_cast<char*>(h), sizeof h) + data;
}

// The 88 bytes of a signature record closing tags records of these data bytes.
std::string Signature(uint32_t tags, std::string const& data) {
    unsigned char s[88] = {};
    s[3] = 1;  // version
    s[7] = 1;  // SHA-512
    for (int i = 0; i < 4; ++i) s[8 + i] = static_cast<unsigned char>(tags >> (24 - 8 * i));
    uint64_t const size = data.size();
    for (int i = 0; i < 8; ++i) s[16 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), s + 24, &n, EVP_sha512(), nullptr), 1);
    EXPECT_EQ(n, 64u);
    return std::string(reinterpret_cast<char*>(s), sizeof s);
}

std::string SeededBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct Built {
    std::vector<std::string> records;
    uint64_t seq = 0;
    void Add(uint32_t type, std::string const& data, uint32_t flags = 0) {
        records.push_back(Record(type, data, ++seq, flags));
    }
    // A file's data as the deduplicating chain must cut it.
    void DedupFile(std::string const& data) {
        for (size_t unit = 0; unit < data.size(); unit += kUnit) {
            std::string const u = data.substr(unit, kUnit);
            uint32_t tags = 0;
            for (size_t at = 0; at < u.size(); at += kRecordData, ++tags)
                Add(PL_DATA, u.substr(at, kRecordData), TAG_FLAG_DEDUPABLE);
            Add(PL_FS_SIGNATURE, Signature(tags, u));
        }
    }
};

// Feeds a file's bytes in pieces of `piece` bytes, or of what DataRoom asks for when 0.
int Feed(hostkit::RecordChain& chain, std::string const& data, size_t piece) {
    for (size_t at = 0; at < data.size();) {
        size_t const n = std::min(piece ? piece : chain.DataRoom(), data.size() - at);
        if (int const r = chain.AddData(data.data() + at, n); r != 0) return r;
        at += n;
    }
    return chain.EndFile();
}

// The movers log into the working folder: each test in a platform home of its own.
class RecordChainTest : public ZqTestEnv {};

TEST_F(RecordChainTest, DedupUnitsFlagsAndSignaturesByteExactWhateverThePieces) {
    std::string const header = "header-of-a-file";
    std::string const big = SeededBytes(2 * kUnit + 100, 1);  // two whole units and a short one
    std::string const small = SeededBytes(10, 2);
    Built want;
    want.Add(PL_FS_HDR, header);
    want.DedupFile(big);
    want.Add(PL_FS_HDR, header);
    want.Add(PL_FS_HDR, header);  // an empty file: no unit
    want.DedupFile(small);
    ASSERT_EQ(want.records.size(), 3 + 17 * 2 + 2 + 2 + 2u);

    for (size_t piece : {size_t{0}, size_t{7000}, size_t{kUnit + 5}}) {
        SCOPED_TRACE(piece);
        CapturingMover dm;
        _JobContext ctx;
        hostkit::RecordChain chain(dm, kCopy, kAf, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
        ASSERT_EQ(chain.Add(PL_FS_HDR, header.data(), header.size()), 0);
        ASSERT_EQ(Feed(chain, big, piece), 0);
        ASSERT_EQ(chain.Add(PL_FS_HDR, header.data(), header.size()), 0);
        ASSERT_EQ(chain.EndFile(), 0);
        ASSERT_EQ(chain.Add(PL_FS_HDR, header.data(), header.size()), 0);
        ASSERT_EQ(Feed(chain, small, piece), 0);
        ASSERT_EQ(chain.Flush(), 0);
        auto const got = Records(dm.buffers);
        if (piece == 0 || piece % kRecordData == 0) {
            ASSERT_EQ(got.size(), want.records.size());
            for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want.records[i]) << "record " << i;
        }
        // Whatever the pieces, the units and their signatures are the same.
        std::vector<std::string> gotSigs, wantSigs;
        for (auto const& r : got)
            if (r.size() == 96 + 88 && r.compare(0x20, 4, std::string("\0\0\x01\x40", 4)) == 0)
                gotSigs.push_back(r.substr(96 + 16));
        for (auto const& r : want.records)
            if (r.size() == 96 + 88 && r.compare(0x20, 4, std::string("\0\0\x01\x40", 4)) == 0)
                wantSigs.push_back(r.substr(96 + 16));
        EXPECT_EQ(gotSigs, wantSigs);
        for (auto const& r : got)
            if (r.compare(0x20, 4, std::string("\0\0\0\x02", 4)) == 0) {
                EXPECT_EQ(r[0x4b], 1) << "data record without the deduplicable flag";
                EXPECT_LE(r.size(), 65536u);
            }
        EXPECT_EQ(chain.Records(), got.size());
    }
}

TEST_F(RecordChainTest, PlainStreamHasNoUnitsAndCutsOnlyAtTheRecordLimit) {
    std::string const data = SeededBytes(kRecordData + 4560, 3);
    Built want;
    want.Add(PL_FS_HDR, "h");
    want.Add(PL_DATA, data.substr(0, kRecordData));
    want.Add(PL_DATA, data.substr(kRecordData));
    CapturingMover dm;
    _JobContext ctx;
    hostkit::RecordChain chain(dm, kCopy, kAf, ctx);
    ASSERT_EQ(chain.Add(PL_FS_HDR, "h", 1), 0);
    ASSERT_EQ(chain.AddData(data.data(), data.size()), 0);
    ASSERT_EQ(chain.EndFile(), 0);
    ASSERT_EQ(chain.Flush(), 0);
    EXPECT_EQ(Records(dm.buffers), want.records);
    EXPECT_EQ(chain.DataRoom(), kRecordData);
}

// Bytes read straight into the chain make the very buffers a copy of them through AddData
// makes, cut where they are cut, plain and deduplicating, whatever the pieces.
TEST_F(RecordChainTest, DataPlacedInTheChainMatchesDataAddedByteForByte) {
    std::string const data = SeededBytes(2 * kUnit + 100, 4);
    for (bool dedup : {false, true})
        for (size_t piece : {size_t{0}, size_t{7000}}) {
            SCOPED_TRACE(std::string(dedup ? "dedup" : "plain") + " piece " + std::to_string(piece));
            CapturingMover copied, placed;
            _JobContext ctx;
            hostkit::RecordChain byCopy(copied, kCopy, kAf, ctx, hostkit::RecordChain::kDefaultChainBytes, dedup);
            hostkit::RecordChain inPlace(placed, kCopy, kAf, ctx, hostkit::RecordChain::kDefaultChainBytes, dedup);
            for (auto* chain : {&byCopy, &inPlace}) ASSERT_EQ(chain->Add(PL_FS_HDR, "h", 1), 0);
            ASSERT_EQ(Feed(byCopy, data, piece), 0);
            // The same pieces as Feed, each read in as much as the chain has room for.
            for (size_t at = 0; at < data.size();) {
                for (size_t left = std::min(piece ? piece : inPlace.DataRoom(), data.size() - at); left > 0;) {
                    size_t const n = std::min(left, inPlace.DataRoom());
                    std::memcpy(inPlace.DataPlace(), data.data() + at, n);
                    ASSERT_EQ(inPlace.AddPlacedData(n), 0);
                    at += n;
                    left -= n;
                }
            }
            ASSERT_EQ(inPlace.EndFile(), 0);
            for (auto* chain : {&byCopy, &inPlace}) ASSERT_EQ(chain->Flush(), 0);
            ASSERT_GT(copied.buffers.size(), 2u);
            EXPECT_TRUE(placed.buffers == copied.buffers);
            EXPECT_EQ(inPlace.StreamBytes(), byCopy.StreamBytes());
        }
}

}  // namespace
