// The cloning read of client-side deduplication: a stored block copied out of an SFile and
// every tag header in it restamped with the archive file taking it over (a fresh CRC where
// one is kept). The walk must stay inside the bytes read, whatever the SFile holds.
// Input: a selector byte (bit 0: the archive file of the block, else another), the block's
// offset in the SFile (4 bytes, big-endian), the bytes to copy (3 bytes, big-endian, at
// most 1 MiB), then SFile 2 of the chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "MediaFileSystem/SIFile.h"
#include "common/TagHeader.h"
#include "fuzz/DedupHost.h"

namespace {

using namespace zqfuzz::dedup;

constexpr uint32_t kSFile = 2;
constexpr uint32_t kOtherArchiveFileId = 33;
constexpr size_t kMaxCopy = size_t{1} << 20;
constexpr size_t kPrefix = 8;

class CloningMover : public Mover {
public:
    using Mover::Mover;
    using DataMoverSingleInstancer::ReadSfileData;
};

uint32_t Be32(uint8_t const* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Seeds: SFile 2 as the store wrote it, with each of its blocks asked for whole.
    Host& h = TheHost();
    std::vector<char> const& sfile = h.written[kSFile];
    for (zqtest::DedupLink const& l : h.chunk.links) {
        if (l.sfile != kSFile) continue;
        uint64_t const offset = l.sfileOffset;
        uint64_t const size = l.block.size() - 2 * uint64_t{kTagHeaderSize};
        std::vector<char> seed{1, static_cast<char>(offset >> 24), static_cast<char>(offset >> 16),
                               static_cast<char>(offset >> 8), static_cast<char>(offset),
                               static_cast<char>(size >> 16), static_cast<char>(size >> 8), static_cast<char>(size)};
        seed.insert(seed.end(), sfile.begin(), sfile.end());
        zqfuzz::WriteSeed("block-" + std::to_string(offset), seed);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < kPrefix) return 0;
    Host& h = TheHost();
    uint32_t const afId = (data[0] & 1) != 0 ? kOtherArchiveFileId : static_cast<uint32_t>(kArchiveFileId);
    uint32_t const offset = Be32(data + 1);
    size_t const copy = std::min(kMaxCopy, size_t{data[5]} << 16 | size_t{data[6]} << 8 | data[7]);
    h.Replace(kSFile, data + kPrefix, size - kPrefix);

    CPrimaryRecord primary;
    primary.flags = kPrimaryFlagInSFile;
    primary.mountPathId = kMountPathId;
    primary.volumeId = kVolumeId;
    primary.chunkId = kChunkId;
    primary.objectNumber = 1;
    primary.objMetaOffset = uint64_t{kSFile} << 32 | offset;
    primary.id = 1;

    // A fresh mover each time: a reader kept open would still read the SFile replaced.
    CloningMover mover(h.ctx, false, nullptr, &h.reservation);
    mover.AddMountPath(h.mountPath, 0);
    std::vector<char> buffer(copy);
    uint32_t key = 0;
    bool encrypted = false;
    if (!mover.ReadSfileData(afId, key, primary, buffer.data(), copy, encrypted)) return 0;

    // The same bytes as stored, read beside it: every record of a copy that succeeded is
    // whole and carries the archive file; a header that carried another one differs only
    // by it and, where it keeps one, by a CRC that matches; every other byte is as stored.
    std::vector<char> raw(copy);
    CFSInitParams params = h.fsParams;
    CSIFile reader(nullptr);
    if (reader.Init(&params, kChunkId, kVolumeId, false) != 0 ||
        reader.OpenDataFileAndSeek(0, kSFile, uint64_t{offset} + kTagHeaderSize, 65536) != 0 ||
        reader.ReadData(raw.data(), static_cast<unsigned>(copy)) != copy)
        __builtin_trap();
    constexpr size_t kIdAt = offsetof(_PIPE_LINE_TAG_HEADER, afile_id);
    constexpr size_t kCrcAt = offsetof(_PIPE_LINE_TAG_HEADER, crc32);
    for (size_t pos = 0; pos < copy;) {
        if (pos + kTagHeaderSize > copy) __builtin_trap();
        auto const* hdr = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data() + pos);
        auto const* was = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(raw.data() + pos);
        size_t const length = TagDataLengthNBO(hdr);
        if (pos + kTagHeaderSize + length > copy) __builtin_trap();
        if (zqbe::FromBE(hdr->afile_id) != afId) __builtin_trap();
        bool const relabelled = zqbe::FromBE(was->afile_id) != afId;
        bool const crc = relabelled && (zqbe::FromBE(hdr->flags) & TAG_FLAG_CRC_PRESENT) != 0;
        if (crc && length <= kMaxTagRecordBytes && CalcAndCheckCrc32(hdr, buffer.data() + pos + kTagHeaderSize, true))
            __builtin_trap();
        for (size_t i = 0; i < kTagHeaderSize + length; ++i) {
            bool const may = relabelled && ((i >= kIdAt && i < kIdAt + 4) || (crc && i >= kCrcAt && i < kCrcAt + 4));
            if (!may && buffer[pos + i] != raw[pos + i]) __builtin_trap();
        }
        pos += kTagHeaderSize + length;
    }
    return 0;
}
