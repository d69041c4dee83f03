#pragma once
// What the deduplicating mover's read tests share: a mover that keeps a copy of every record
// it was asked to store, test content and the files that carry it, and records with the fields
// a dedup read rewrites cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/TagHeader.h"
#include "hostkit/HostSetup.h"
#include "hostkit/HostStream.h"
#include "hostkit/RecordChain.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/ZQMMreserveMount.h"

namespace dmhost::dedupread {

// The mount path of the media group's volumes.
constexpr int kMountPathId = 1;

// One file of a backup: its name, size and content seed.
struct FileSpec {
    char const* name;
    size_t bytes;
    unsigned seed;
};

// Three files' sizes and content seeds. With the same content in two archive files, the
// second's links all point into the first's stored blocks.
inline std::vector<std::pair<size_t, unsigned>> const kFiles = {{5u << 19, 11}, {100u << 10, 12}, {3000, 13}};

// The deduplicating mover as a host holds it. Records are copied after the call, as the
// mover stored them.
class RecordingSiMover : public DataMoverSingleInstancer {
public:
    // device: the mover writes to a deduplicating device.
    explicit RecordingSiMover(bool device = true) : DataMoverSingleInstancer(device, false) {}
    int ErrorCode() const { return getErrorCode(); }

    int WritePipeLineBuffer(int copyId, int afId, char const* buffer, int size, bool& newChunk,
                            unsigned long long& afOffset, int& flags, _JobContext* ctx) override {
        int const r =
            DataMoverSingleInstancer::WritePipeLineBuffer(copyId, afId, buffer, size, newChunk, afOffset, flags, ctx);
        for (size_t at = 0;;) {
            auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer + at);
            records.emplace_back(buffer + at, buffer + at + dmhost::kTagBytes + TagDataLengthNBO(h));
            uint32_t const next = zqbe::FromBE(h->next_hdr_offset);
            if (next == 0) break;
            at = next;
        }
        return r;
    }

    std::vector<std::vector<char>> records;
};

inline std::vector<char> Pattern(size_t n, unsigned seed, uint32_t salt = 1) {
    std::vector<char> d(n);
    uint32_t x = seed * 2654435761u + salt;
    for (auto& c : d) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return d;
}

// The host's volume a dedup store of the backup copy, and the mount path the links name
// known to the host in each of the given domains.
inline void MakeDedupStore(int mountPathId, std::string const& mountPath, std::initializer_list<int> domains) {
    auto const v = ZQMMGroups::Volume(dmhost::kVolume);
    ASSERT_TRUE(v);
    CYjError const e = hostkit::MakeDedupVolume(dmhost::kCopy, dmhost::kVolume, ZQMMGroups::VolumeFolder(*v));
    ASSERT_FALSE(e.IsError()) << e.AsString();
    for (int domain : domains) {
        CYjError const r = hostkit::RegisterMountPath(mountPathId, domain, mountPath);
        ASSERT_FALSE(r.IsError()) << r.AsString();
    }
}

// Init and Create of a job that stores one archive file with signatures; the mover's error
// text on failure.
template <class Mover>
void StartSignedJob(Mover& dm, _JobContext& ctx, long long jobId, int afId) {
    ctx.jobId = jobId;
    DMInitParams p = dmhost::Params(jobId);
    p.llSignatureMode = 1;
    ASSERT_EQ(dm.Init(p, &ctx), 0) << dm.m_szErrorString;
    DMArchiveFileInit a = dmhost::AfInit(afId);
    ASSERT_EQ(dm.Create(p, a, &ctx), 0) << dm.m_szErrorString;
}

// One file on a chain: its file header, then its content, Pattern(bytes, seed, salt), in
// deduplication units, then its end.
inline void AddFile(hostkit::RecordChain& chain, int afId, char const* name, size_t bytes, unsigned seed,
                    uint32_t salt = 1) {
    std::vector<char> h = FsHeaderRecord(static_cast<uint32_t>(afId), name, seed);
    EXPECT_EQ(chain.Add(PL_FS_HDR, h.data() + dmhost::kTagBytes, h.size() - dmhost::kTagBytes), 0);
    std::vector<char> const content = Pattern(bytes, seed, salt);
    for (size_t at = 0; at < content.size();) {
        size_t const n = std::min(chain.DataRoom(), content.size() - at);
        EXPECT_EQ(chain.AddData(content.data() + at, n), 0);
        at += n;
    }
    EXPECT_EQ(chain.EndFile(), 0);
}

// Files "docs/f0", "docs/f1", ... on a chain, each AddFile of its size and seed.
inline void AddFiles(hostkit::RecordChain& chain, int afId, std::vector<std::pair<size_t, unsigned>> const& files) {
    int n = 0;
    for (auto const& [bytes, seed] : files) {
        std::string const name = "docs/f" + std::to_string(n++);
        AddFile(chain, afId, name.c_str(), bytes, seed);
    }
}

// One signed job of the archive file on the dedup copy that stores AddFiles(files) and ends.
// maxChunkBytes 0 keeps the mover's own chunk size.
template <class Mover>
void BackUpFiles(Mover& dm, int afId, std::vector<std::pair<size_t, unsigned>> const& files,
                 uint64_t maxChunkBytes = 0) {
    _JobContext ctx{};
    ASSERT_NO_FATAL_FAILURE(StartSignedJob(dm, ctx, 900 + afId, afId));
    if (maxChunkBytes != 0) dm.m_ullMaxChunkSize = maxChunkBytes;
    hostkit::RecordChain chain(dm, dmhost::kCopy, afId, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
    AddFiles(chain, afId, files);
    EXPECT_EQ(chain.Flush(), 0);
    EXPECT_EQ(hostkit::Finish(dm, afId, &ctx), 0) << dm.m_szErrorString;
}

// Offsets of the records of one type in a chunk metadata file, after its header.
inline std::vector<size_t> RecordsOfType(std::vector<char> const& b, uint32_t type) {
    std::vector<size_t> at;
    std::string const text(b.begin(), b.end());
    size_t p = text.find(std::string(kTagHeaderMagic, sizeof kTagHeaderMagic), std::min<size_t>(b.size(), kHeaderBytes));
    while (p != std::string::npos && p + dmhost::kTagBytes <= b.size()) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(b.data() + p);
        if (!HasTagHeaderMagic(*h)) break;
        if (zqbe::FromBE(h->buf_type) == type) at.push_back(p);
        p += dmhost::kTagBytes + TagDataLengthNBO(h);
    }
    return at;
}

inline void WriteBytes(std::string const& path, std::vector<char> const& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
}

inline uint32_t TypeOf(std::vector<char> const& r) {
    return zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->buf_type);
}

// A record with the fields a deduplicating read rewrites cleared: the chunk id and its flag,
// the CRC flag and field, the deduplicable flags, the key reference and the next-header
// offset.
inline std::vector<char> Rewritable(std::vector<char> r) {
    auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(r.data());
    h->chunk_id = 0;
    h->flags = zqbe::ToBE(zqbe::FromBE(h->flags) & ~(TAG_FLAG_CHUNKID_VALID | TAG_FLAG_CRC_PRESENT | TAG_FLAGS_DEDUP));
    h->key_ref = 0;
    h->crc32 = 0;
    h->next_hdr_offset = 0;
    return r;
}

// Rewritable, and without the sequence number: an auxiliary-copy read gives its own.
inline std::vector<char> Comparable(std::vector<char> r) {
    r = Rewritable(std::move(r));
    reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(r.data())->seq_no = 0;
    return r;
}

// The records an auxiliary-copy read must hand on: every record stored but signatures and the
// copy writer's pad records, comparable.
inline std::vector<std::vector<char>> AuxReadable(std::vector<std::vector<char>> const& stored) {
    std::vector<std::vector<char>> out;
    for (auto const& r : stored)
        if (TypeOf(r) != PL_FS_SIGNATURE && TypeOf(r) != PL_SDM_PADDING) out.push_back(Comparable(r));
    return out;
}

// The records of a packed batch, by their next-record offsets, each on an 8-byte boundary.
inline void Unpack(std::vector<char> const& buffer, std::vector<std::vector<char>>& out) {
    for (uint32_t at = 0;;) {
        EXPECT_EQ(at % 8, 0u);
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data() + at);
        size_t const len = dmhost::kTagBytes + TagDataLengthNBO(h);
        out.emplace_back(buffer.begin() + at, buffer.begin() + static_cast<long>(at + len));
        at = zqbe::FromBE(h->next_hdr_offset);
        if (at == 0) break;
    }
}

// The records a restore must give back: every record stored but the signatures.
inline std::vector<std::vector<char>> Restorable(std::vector<std::vector<char>> const& stored) {
    std::vector<std::vector<char>> out;
    for (auto const& r : stored)
        if (TypeOf(r) != PL_FS_SIGNATURE) out.push_back(Rewritable(r));
    return out;
}

}  // namespace dmhost::dedupread
