// The restore reader's tag stream over reference headers of the older scheme (0x8b/0x8c):
// start records that open a run's data file, follow a reference into a primary or check a
// followed primary's own start record, and end records that close a run or skip a
// reference's headers, through ReadTagHeader and ReadDataSpecific.
// Input: a flag byte (bit 0 checks tag CRCs), then the chunk metadata file's records from
// the chunk's first block on. The chunk folder holds a run's data file "RUN" and an SFile
// "SFILE_REF" whose object lies at offset 128; files "OUT" beside the chunk folder hold a
// marker that no read may return unless the input carries it.
#include <string_view>

#include "fuzz/DedupHost.h"

namespace {

using namespace zqfuzz::dedup;

constexpr int kMaxSteps = 4096;
constexpr char kMarker[] = "OUTSIDE-THE-CHUNK-FOLDER";
constexpr uint64_t kObjectAt = 128;

bool HoldsMarker(char const* bytes, size_t size) {
    return std::string_view(bytes, size).find(kMarker) != std::string_view::npos;
}

class Reader : public ChunkReader {
public:
    Reader(_JobContext const& ctx, Store* store, ZQMMreserveMount* reservation, bool crc, bool inputHasMarker)
        : ChunkReader(ctx, store, reservation, crc), m_inputHasMarker(inputHasMarker) {
        AddArchiveFile();
    }

    void Walk() {
        static std::vector<char> buffer(kTagHeaderSize + kReadBufferSize);
        for (int i = 0; i < kMaxSteps; ++i) {
            tag_header_t hdr;
            int const r = ReadTagHeader(buffer.data(), hdr, true, nullptr, nullptr);
            if (r != kTagHeaderSize) {
                if (r != 0 && r != -1 && r != -2) __builtin_trap();
                return;
            }
            auto const* nbo = reinterpret_cast<tag_header_t const*>(buffer.data());
            uint32_t const type = zqbe::FromBE(nbo->buf_type);
            if (type >= PL_DM_SI_METADATA_OFFSET_HDR && type <= PL_DM_SI_END) __builtin_trap();
            // A data file beside the chunk folder never feeds a run.
            if (!ReadRecordData(buffer.data(), [this](char const* bytes, size_t n) {
                    if (!m_inputHasMarker && HoldsMarker(bytes, n)) __builtin_trap();
                }))
                return;
        }
    }

private:
    bool m_inputHasMarker;
};

void Put(std::vector<char>& to, void const* bytes, size_t n) {
    auto const* b = static_cast<char const*>(bytes);
    to.insert(to.end(), b, b + n);
}

// An SFile of version 1 whose object at kObjectAt is a data header and then the bytes.
std::vector<char> SFileWith(char const* bytes, size_t n) {
    SDataFileHeader const fileHeader = sifs::MakeSFileHeader();
    std::vector<char> f;
    Put(f, &fileHeader, sizeof fileHeader);
    f.resize(kObjectAt, '\0');
    SDataHeader const objectHeader;
    Put(f, &objectHeader, sizeof objectHeader);
    Put(f, bytes, n);
    return f;
}

void PutHeader(std::vector<char>& to, uint32_t type, uint32_t size) {
    _PIPE_LINE_TAG_HEADER const h = MakeTagHeader(type, size, kArchiveFileId);
    Put(to, &h, sizeof h);
}

void PutStart(std::vector<char>& to, char const* name, uint32_t version, bool extended, uint32_t hasRecords,
              uint32_t isPrimary, CPrimaryRecord primary = {}) {
    SingleInstanceReferenceHdrEx r;
    size_t const body = extended ? kRefHdrExBodySize : kRefHdrShortBodySize;
    r.TagHdr = MakeTagHeader(PL_DM_SI_METADATA_REF_HDR_START, static_cast<uint32_t>(body), kArchiveFileId);
    std::strncpy(r.Name, name, sizeof r.Name - 1);
    r.Version = zqbe::ToBE(version);
    r.DataOffset = zqbe::ToBE(kObjectAt);
    if (extended) {
        r.Recs.HasRecords = zqbe::ToBE(hasRecords);
        r.Recs.IsPrimary = zqbe::ToBE(isPrimary);
        r.Recs.Primary = primary;
        r.Recs.Secondary.primaryId = primary.id;
        ConvertByteOrder(&r.Recs.Primary);
        ConvertByteOrder(&r.Recs.Secondary);
    }
    Put(to, &r, sizeof(_PIPE_LINE_TAG_HEADER) + body);
}

void PutEnd(std::vector<char>& to, char const* name) {
    PutHeader(to, PL_DM_SI_METADATA_REF_HDR_END, static_cast<uint32_t>(kRefHdrShortBodySize));
    std::vector<char> body(kRefHdrShortBodySize, '\0');
    std::strncpy(body.data(), name, SingleInstanceReferenceHdrEx::kNameSize - 1);
    Put(to, body.data(), body.size());
}

void PutRun(std::vector<char>& to, std::initializer_list<uint32_t> sizes) {
    for (uint32_t s : sizes) PutHeader(to, PL_DATA, s);
}

// Where the seeds' primaries lie in the metadata file: behind its first block.
constexpr uint64_t kPrimaryAt = 4096;

CPrimaryRecord SeedPrimary(uint32_t flags, uint64_t objMetaOffset, uint64_t size) {
    CPrimaryRecord p;
    p.id = 9001;
    p.flags = flags;
    p.mountPathId = kMountPathId;
    p.volumeId = kVolumeId;
    p.chunkId = kChunkId;
    p.objMetaOffset = objMetaOffset;
    p.size = size;
    p.tagHeaderCount = 2;
    std::memset(p.signature, 0x5A, sizeof p.signature);
    return p;
}

std::vector<std::vector<char>> Seeds() {
    std::vector<std::vector<char>> seeds;
    {  // Runs of this chunk: a per-object data file, then an SFile object.
        std::vector<char> s;
        PutStart(s, "/old/host/CHUNK_20/RUN", 0, false, 0, 0);
        PutRun(s, {100, 20});
        PutEnd(s, "RUN");
        PutStart(s, "SFILE_REF", 2, true, 1, 1);
        PutRun(s, {300});
        PutEnd(s, "SFILE_REF");
        seeds.push_back(s);
    }
    {  // A name leading out of the chunk folder.
        std::vector<char> s;
        PutStart(s, "../OUT", 1, false, 0, 0);
        PutRun(s, {400});
        PutEnd(s, "OUT");
        seeds.push_back(s);
    }
    for (uint32_t flags : {0u, kPrimaryFlagInSFile}) {
        // A reference to a primary of this chunk: per-object (its start record read by the
        // mover) or behind a reference header (read by the SFile reader).
        std::vector<char> s;
        CPrimaryRecord const p = SeedPrimary(flags, flags ? kChunkHeaderSize + kPrimaryAt : kPrimaryAt, 120);
        PutStart(s, "RUN", 1, true, 1, 0, p);
        PutRun(s, {60, 60});
        PutEnd(s, "RUN");
        s.resize(kPrimaryAt, '\0');
        PutStart(s, flags ? "SFILE_REF" : "RUN", flags ? 2 : 1, true, 1, 1, p);
        PutRun(s, {60, 60});
        PutEnd(s, "PRIMARY");
        seeds.push_back(s);
    }
    return seeds;
}

Host& ReferenceHost() {
    static Host& h = [] () -> Host& {
        Host& host = TheHost();
        host.DropNonSIFile();
        std::string const chunkDir = host.volume + "/" + SingleInstancer_FS::GetChunkDirName(kChunkId);
        std::vector<char> content(4096);
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
        zqfuzz::WriteWhole(chunkDir + "/RUN", reinterpret_cast<uint8_t const*>(content.data()), content.size());
        std::vector<char> const sfile = SFileWith(content.data(), content.size());
        zqfuzz::WriteWhole(chunkDir + "/SFILE_REF", reinterpret_cast<uint8_t const*>(sfile.data()), sfile.size());
        // The per-object data file of the seeds' primary that is not behind a reference header.
        zqfuzz::WriteWhole(chunkDir + "/" + SingleInstancer_FS::GetSIFileName(0, 0, 0, kPrimaryAt, true),
                           reinterpret_cast<uint8_t const*>(sfile.data()), sfile.size());
        std::vector<char> marker;
        for (int i = 0; i < 200; ++i) Put(marker, kMarker, sizeof kMarker - 1);
        std::vector<char> const outside = SFileWith(marker.data(), marker.size());
        for (auto const& dir : {host.volume, host.mountPath, zqfuzz::PrivateHome()})
            zqfuzz::WriteWhole(dir + "/OUT", reinterpret_cast<uint8_t const*>(outside.data()), outside.size());
        return host;
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ReferenceHost();
    int n = 0;
    for (auto const& s : Seeds()) {
        std::vector<char> seed{0};
        seed.insert(seed.end(), s.begin(), s.end());
        zqfuzz::WriteSeed("reference-header-" + std::to_string(n++), seed);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 1) return 0;
    Host& h = ReferenceHost();
    std::vector<uint8_t> meta(kChunkHeaderSize, 0);
    meta.insert(meta.end(), data + 1, data + size);
    h.Replace(0, meta.data(), meta.size());
    bool const inputHasMarker = HoldsMarker(reinterpret_cast<char const*>(data), size);

    auto store = h.OpenChunk();
    if (!store) return 0;
    {
        Reader reader(h.ctx, store.get(), &h.reservation, (data[0] & 1) != 0, inputHasMarker);
        reader.Walk();
    }
    store->Close();
    return 0;
}
