// DataMoverSingleInstancer through the test host: a deduplicating stream written with Write
// and chained WritePipeLineBuffer stores each distinct unit once in an SFile, framed by its
// start and end tags, linked from the chunk metadata; the same stream again adds only links
// and references.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SFileContainerHeader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/crypto/ZqcHash.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/host/DmHost.h"

namespace dmhost {
namespace {

// The mover as a host holds it, keeping a copy of every record it was handed, taken after
// the call: as the mover stored it.
class RecordingMover : public DataMoverSingleInstancer {
public:
    RecordingMover() : DataMoverSingleInstancer(true, false) {}
    using DataMoverBaseTapeCat::m_szErrorString;
    // The archive-file offset is the host's to keep: it passes the offset of each record it
    // writes (the record chain of the host kit passes none), and a buffer's records move it
    // on through the mover.
    int Write(int& afId, char const* buffer, bool& newChunk, DMDataWritten& written, unsigned long long,
              int& flags, _JobContext* ctx) override {
        int const r = DataMoverSingleInstancer::Write(afId, buffer, newChunk, written, afOffset, flags, ctx);
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer);
        records.emplace_back(buffer, buffer + kTagBytes + TagDataLengthNBO(h));
        if (zqbe::FromBE(h->buf_type) != PL_FS_SIGNATURE) afOffset += records.back().size();
        return r;
    }
    int WritePipeLineBuffer(int copyId, int afId, char const* buffer, int size, bool& newChunk,
                            unsigned long long&, int& flags, _JobContext* ctx) override {
        int const r =
            DataMoverSingleInstancer::WritePipeLineBuffer(copyId, afId, buffer, size, newChunk, afOffset, flags, ctx);
        for (size_t at = 0;;) {
            auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer + at);
            records.emplace_back(buffer + at, buffer + at + kTagBytes + TagDataLengthNBO(h));
            uint32_t const next = zqbe::FromBE(h->next_hdr_offset);
            if (next == 0) break;
            at = next;
        }
        return r;
    }
    unsigned long long afOffset = 0;
    std::vector<std::vector<char>> records;
};

// One deduplication unit of the stream: its records as stored and its signature.
struct StoredUnit {
    std::string bytes;
    uint32_t tags = 0;
    uint64_t dataSize = 0;
    std::string signature;
};

std::vector<StoredUnit> UnitsOf(std::vector<std::vector<char>> const& records) {
    std::vector<StoredUnit> units;
    StoredUnit open;
    for (auto const& r : records) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data());
        if (zqbe::FromBE(h->buf_type) == PL_FS_SIGNATURE) {
            SPlSignatureBuffer sig;
            std::memcpy(&sig, r.data() + kTagBytes, sizeof sig);
            open.signature.assign(reinterpret_cast<char const*>(sig.Signature), sizeof sig.Signature);
            units.push_back(open);
            open = StoredUnit();
        } else if (zqbe::FromBE(h->flags) & TAG_FLAG_DEDUPABLE) {
            open.bytes.append(r.begin(), r.end());
            ++open.tags;
            open.dataSize += r.size() - kTagBytes;
        }
    }
    return units;
}

std::vector<char> DedupPattern(size_t n, unsigned seed) {
    std::vector<char> d(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : d) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return d;
}

// Files under the folder whose names start with the prefix.
std::vector<std::string> FilesNamed(std::string const& folder, std::string const& prefix) {
    std::vector<std::string> out;
    for (auto const& e : std::filesystem::recursive_directory_iterator(folder)) {
        std::string const name = e.path().filename().string();
        if (e.is_regular_file() && name.rfind(prefix, 0) == 0 && name.find(".idx") == std::string::npos)
            out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The link tags of a chunk metadata file, in file order.
std::vector<SILinkHdr> LinksIn(std::string const& path) {
    std::vector<char> const b = FileBytes(path);
    std::vector<SILinkHdr> links;
    // The records follow the chunk header and its padding.
    std::string const magic(kTagHeaderMagic, sizeof kTagHeaderMagic);
    size_t const first = std::string(b.begin(), b.end()).find(magic, std::min<size_t>(b.size(), kHeaderBytes));
    for (size_t at = first; first != std::string::npos && at + kTagBytes <= b.size();) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(b.data() + at);
        if (!HasTagHeaderMagic(*h)) break;
        size_t const len = kTagBytes + TagDataLengthNBO(h);
        if (zqbe::FromBE(h->buf_type) == PL_DM_SI_LINK && len == sizeof(SILinkHdrWithTagHdr)) {
            SILinkHdr link;
            std::memcpy(&link, b.data() + at + kTagBytes, sizeof link);
            ConvertByteOrder(&link);
            links.push_back(link);
        }
        at += len;
    }
    return links;
}

// The SFile container index of a committed chunk, by primary id, read as a restore reads it,
// and the metadata offsets its chunk-metadata index gives for the items at items' offsets.
std::map<uint64_t, SSfileContainerIndexEntry> SfileIndexOf(std::string const& mountPath, int64_t chunkId,
                                                           std::map<uint64_t, uint64_t>& items) {
    std::map<uint64_t, SSfileContainerIndexEntry> index;
    _JobContext ctx{};
    CFSInitParams fs;
    fs.iType = 0;
    fs.Host.sPath = mountPath;
    SingleInstancer_FS reader(&ctx, fs, true, 0);
    MLMMessageInstance instance{4711};
    ZQMMreserveMount reservation;
    MediaFsInitParams p;
    p.m_nVolId = kVolume;
    p.m_sAccessPath = ZQMMGroups::VolumeFolder(*ZQMMGroups::Volume(kVolume));
    p.m_pMsgInstance = &instance;
    p.m_pReserveMount = &reservation;
    p.m_sClientName = kClient;
    p.m_nDataMoverMode = 2;
    EXPECT_EQ(reader.Init(p, false), 0);
    MediaFSArchiveFileId_t id;
    id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
    id.m_nChunkId = chunkId;
    id.m_nChunkHeaderVersion = 3;
    EXPECT_EQ(reader.Open(&id, false), 0);
    int64_t position = -1;
    SSfileContainerIndexEntry e;
    for (int r = reader.GetFirstSfileContainerIndexEntry(&position, e); r == 0;
         r = reader.GetNextSfileContainerIndexEntry(&position, e))
        index[e.PrimaryRecordId] = e;
    for (auto& [afOffset, metaOffset] : items) {
        SChunkMetaDataIndexEntry entry{};
        EXPECT_EQ(reader.SearchChunkMetaDataIndex(afOffset, entry), 0) << afOffset;
        metaOffset = entry.MOffset;
    }
    reader.Close();
    return index;
}

class DedupStreamTest : public DmDedupHostTest {
protected:
    // One job of one archive file: a file header and a unit of three records through Write,
    // then two files through chained buffers, the first 2.5 MiB (three units), the second
    // 100 KiB. Answers the records as the mover stored them.
    std::vector<std::vector<char>> Backup(int afId, long long jobId, bool createArchiveFile = true) {
        if (createArchiveFile) {
            EXPECT_FALSE(CreateArchiveFile(afId).IsError());
        }
        RecordingMover dm;
        _JobContext ctx{};
        ctx.jobId = jobId;
        DMInitParams p = Params(jobId);
        p.llSignatureMode = 1;
        EXPECT_EQ(dm.Init(p, &ctx), 0) << dm.m_szErrorString;
        DMArchiveFileInit a = AfInit(afId);
        EXPECT_EQ(dm.Create(p, a, &ctx), 0);

        std::vector<char> header = FsHeaderRecord(static_cast<uint32_t>(afId), "docs/first", 1);
        EXPECT_EQ(WriteOne(dm, afId, header, &ctx), 0);
        ZqcSHA512 hash;
        uint64_t data = 0;
        for (unsigned i = 0; i < 3; ++i) {
            std::vector<char> const bytes = DedupPattern(1000 * (i + 1), 100 + i);
            std::vector<char> r = Record(PL_DATA, static_cast<uint32_t>(afId), bytes, 2 + i);
            Header(r)->flags = zqbe::ToBE(TAG_FLAG_DEDUPABLE);
            hash.addData(bytes.data(), bytes.size());
            data += bytes.size();
            EXPECT_EQ(WriteOne(dm, afId, r, &ctx), 0);
        }
        unsigned char digest[64];
        hash.finish(digest, sizeof digest);
        SPlSignatureBuffer const sig = hostkit::MakeSignatureBuffer(3, data, digest);
        std::vector<char> sigBytes(sizeof sig);
        std::memcpy(sigBytes.data(), &sig, sizeof sig);
        std::vector<char> sigRecord = Record(PL_FS_SIGNATURE, static_cast<uint32_t>(afId), sigBytes, 5);
        EXPECT_EQ(WriteOne(dm, afId, sigRecord, &ctx), 0);

        hostkit::RecordChain chain(dm, kCopy, afId, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
        unsigned file = 0;
        for (size_t size : {size_t{5} << 19, size_t{100} << 10}) {
            std::vector<char> h = FsHeaderRecord(static_cast<uint32_t>(afId), "docs/chained", 10 + file);
            EXPECT_EQ(chain.Add(PL_FS_HDR, h.data() + kTagBytes, h.size() - kTagBytes), 0);
            std::vector<char> const content = DedupPattern(size, 200 + file);
            for (size_t at = 0; at < content.size();) {
                size_t const n = std::min(chain.DataRoom(), content.size() - at);
                EXPECT_EQ(chain.AddData(content.data() + at, n), 0);
                at += n;
            }
            EXPECT_EQ(chain.EndFile(), 0);
            ++file;
        }
        EXPECT_EQ(chain.Flush(), 0);
        EXPECT_EQ(Finish(dm, afId, &ctx), 0) << dm.m_szErrorString;
        return dm.records;
    }

    static std::vector<zqcontrol::sidb::PrimaryRow> Primaries() {
        std::vector<zqcontrol::sidb::PrimaryRow> rows;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(kVolume, rows), 0);
        return rows;
    }
};

TEST_F(DedupStreamTest, EachUnitLiesOnceInAnSFileAndTheSameStreamAgainAddsOnlyLinksAndReferences) {
    std::vector<std::vector<char>> const sent = Backup(1, 901);
    std::vector<StoredUnit> const units = UnitsOf(sent);
    ASSERT_EQ(units.size(), 5u);  // 1 through Write, 3 + 1 chained

    auto const primaries = Primaries();
    ASSERT_EQ(primaries.size(), units.size());
    std::vector<std::string> const sfiles = FilesNamed(m_mountPath, "SFILE_CONTAINER_");
    ASSERT_FALSE(sfiles.empty());
    std::map<std::string, std::vector<char>> sfileBytes;
    for (auto const& f : sfiles) sfileBytes[std::filesystem::path(f).filename().string()] = FileBytes(f);

    std::map<uint64_t, CPrimaryRecord> byId;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        StoredUnit const& u = units[i];
        auto const p = std::find_if(primaries.begin(), primaries.end(), [&](auto const& row) {
            return std::memcmp(row.record.signature, u.signature.data(), 64) == 0;
        });
        ASSERT_NE(p, primaries.end());
        CPrimaryRecord const& pr = p->record;
        byId[pr.id] = pr;
        EXPECT_EQ(p->refs, 1u);
        EXPECT_EQ(pr.size, u.dataSize);
        EXPECT_EQ(pr.tagHeaderCount, u.tags);
        // Start tag, the records as sent, end tag.
        char name[40];
        std::snprintf(name, sizeof name, "SFILE_CONTAINER_%03u", static_cast<unsigned>(pr.objMetaOffset >> 32));
        ASSERT_TRUE(sfileBytes.count(name)) << name;
        std::vector<char> const& sf = sfileBytes[name];
        uint64_t const at = pr.objMetaOffset & 0xFFFFFFFFu;
        uint64_t const framed = u.dataSize + uint64_t{kTagBytes} * (u.tags + 2);
        ASSERT_LE(at + framed, sf.size());
        auto const* start = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(sf.data() + at);
        auto const* end = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(sf.data() + at + framed - kTagBytes);
        EXPECT_EQ(zqbe::FromBE(start->buf_type), PL_DM_SI_START);
        EXPECT_EQ(zqbe::FromBE(end->buf_type), PL_DM_SI_END);
        EXPECT_EQ(std::string(sf.data() + at + kTagBytes, u.bytes.size()), u.bytes);
    }
    // Each stored unit has its index entry in its chunk.
    std::vector<CommittedPart> const parts = CommittedParts();
    ASSERT_EQ(parts.size(), 1u);
    // Where each item header starts in the archive file: signature records take no room.
    std::map<uint64_t, std::vector<char>> itemHeaders;
    uint64_t afOffset = 0;
    for (auto const& r : sent) {
        uint32_t const type = zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->buf_type);
        if (type == PL_FS_HDR) itemHeaders[afOffset] = r;
        if (type != PL_FS_SIGNATURE) afOffset += r.size();
    }
    ASSERT_EQ(itemHeaders.size(), 3u);
    std::map<uint64_t, uint64_t> items;
    for (auto const& [at, r] : itemHeaders) items[at] = ~uint64_t{0};
    auto const index = SfileIndexOf(m_mountPath, parts[0].chunkId, items);
    // The chunk-metadata index points at each item header.
    std::vector<std::string> const metaFiles = FilesNamed(m_mountPath, "CHUNK_META_DATA_");
    ASSERT_EQ(metaFiles.size(), 1u);
    std::vector<char> const meta = FileBytes(metaFiles[0]);
    for (auto const& [at, header] : itemHeaders) {
        SCOPED_TRACE("item at " + std::to_string(at));
        uint64_t const m = items[at];
        ASSERT_LE(m + header.size(), meta.size());
        EXPECT_EQ(std::string(meta.data() + m, header.size()), std::string(header.begin(), header.end()));
    }
    EXPECT_EQ(index.size(), units.size());
    for (auto const& [id, pr] : byId) {
        SCOPED_TRACE("primary " + std::to_string(id));
        auto const it = index.find(id);
        ASSERT_NE(it, index.end());
        EXPECT_EQ((uint64_t{it->second.SFileNumber} << 32) | it->second.SFileOffset, pr.objMetaOffset);
        EXPECT_EQ(it->second.SizeOnDisk, pr.size + uint64_t{kTagBytes} * (pr.tagHeaderCount + 2));
        EXPECT_EQ(it->second.ArchiveFileOffset, pr.archiveFileOffset);
    }
    // Every SFile byte belongs to exactly one framed unit: nothing is stored twice.
    uint64_t stored = 0, framedAll = 0;
    for (auto const& [n, b] : sfileBytes) stored += b.size();
    for (StoredUnit const& u : units) framedAll += u.dataSize + uint64_t{kTagBytes} * (u.tags + 2);
    EXPECT_EQ(stored, framedAll + sifs::kSFileFirstBlockOffset * sfileBytes.size());

    // The chunk metadata links each unit, in stream order.
    std::vector<std::string> metas = FilesNamed(m_mountPath, "CHUNK_META_DATA_");
    ASSERT_EQ(metas.size(), 1u);
    std::vector<SILinkHdr> const links = LinksIn(metas[0]);
    ASSERT_EQ(links.size(), units.size());
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE("link " + std::to_string(i));
        EXPECT_EQ(std::memcmp(links[i].Primary.signature, units[i].signature.data(), 64), 0);
        ASSERT_TRUE(byId.count(links[i].Primary.id));
        EXPECT_EQ(links[i].Primary.objMetaOffset, byId[links[i].Primary.id].objMetaOffset);
        EXPECT_EQ(links[i].Secondary.primaryId, links[i].Primary.id);
    }

    // The same stream again.
    std::vector<std::vector<char>> const again = Backup(2, 902);
    EXPECT_EQ(UnitsOf(again).size(), units.size());
    auto const after = Primaries();
    ASSERT_EQ(after.size(), primaries.size());
    for (auto const& row : after) EXPECT_EQ(row.refs, 2u) << row.record.id;
    for (auto const& f : FilesNamed(m_mountPath, "SFILE_CONTAINER_"))
        EXPECT_EQ(FileBytes(f), sfileBytes[std::filesystem::path(f).filename().string()]) << f;
    metas = FilesNamed(m_mountPath, "CHUNK_META_DATA_");
    ASSERT_EQ(metas.size(), 2u);
    for (auto const& m : metas) {
        std::vector<SILinkHdr> const l = LinksIn(m);
        ASSERT_EQ(l.size(), units.size()) << m;
        for (size_t i = 0; i < l.size(); ++i) EXPECT_TRUE(byId.count(l[i].Primary.id)) << m << " link " << i;
    }
}

TEST_F(DedupStreamTest, TwoStreamsAtOnceOnOneEngineCountEachLinkAsOneReference) {
    // Both streams carry the same units, so each asks about blocks the other may be storing.
    // The central database's busy waits need a clock that runs.
    zqcontrol::Clock::SetReal();
    ASSERT_FALSE(CreateArchiveFile(1).IsError());
    ASSERT_FALSE(CreateArchiveFile(2).IsError());
    std::vector<std::vector<char>> first, second;
    std::thread a([&] { first = Backup(1, 901, false); });
    std::thread b([&] { second = Backup(2, 902, false); });
    a.join();
    b.join();
    size_t const units = UnitsOf(first).size();
    ASSERT_EQ(UnitsOf(second).size(), units);
    uint64_t refs = 0;
    for (auto const& row : Primaries()) refs += row.refs;
    size_t links = 0;
    for (auto const& m : FilesNamed(m_mountPath, "CHUNK_META_DATA_")) links += LinksIn(m).size();
    EXPECT_EQ(links, 2 * units);
    EXPECT_EQ(refs, links);
}

}  // namespace
}  // namespace dmhost
