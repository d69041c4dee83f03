// Writes a dedup chunk through the store as the deduplicating data mover does and records where every part went.
#include "hostkit/DedupChunkWriter.h"

#include <cstring>

#include "DataMover2/LinkReader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "platform/config/ZQPlatformInfo.h"

namespace zqtest {

namespace {

constexpr uint32_t kTag = sizeof(_PIPE_LINE_TAG_HEADER);

template <class T>
void Append(std::vector<char>& to, T const& v) {
    auto const* p = reinterpret_cast<char const*>(&v);
    to.insert(to.end(), p, p + sizeof v);
}

// Bytes no other block, header or record repeats.
void AppendPattern(std::vector<char>& to, size_t n, uint32_t seed) {
    // The i >> 8 term shifts the run by one after every 256 bytes, where i * 131 alone would start
    // over: with seed 3, byte 0 is 94 and byte 256 is 95.
    for (size_t i = 0; i < n; ++i) to.push_back(static_cast<char>((i * 131 + seed * 29 + (i >> 8) + 7) & 0xFF));
}

// A record with its data, appended in network order (and its CRC when asked); a start tag
// names its block.
void AppendRecord(std::vector<char>& to, uint32_t type, uint32_t dataSize, uint32_t seed, uint32_t afId, bool crc,
                  uint32_t flags = 0, CPrimaryRecord const* block = nullptr) {
    size_t const at = to.size();
    _PIPE_LINE_TAG_HEADER h = MakeTagHeader(type, dataSize, afId);
    h.flags = zqbe::ToBE(flags);
    if (block) StampBlockIdentity(h, *block);
    Append(to, h);
    AppendPattern(to, dataSize, seed);
    // The header is found again through its offset because the appends may have moved the buffer.
    // The CRC step runs last, when flags, block identity and data are all in place.
    if (crc) CalcAndStoreCrc32(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(to.data() + at));
}

// Keeps the running position while the chunk is written. In next, MdOffset counts bytes of the
// metadata file, AfOffset counts bytes of the stream with links replaced by their records, and
// FsOffset names the current item's header. Methods return an empty string on success, and callers
// stop at the first message.
struct Writer {
    SingleInstancer_FS& store;
    DedupChunkLayout const& layout;
    DedupChunk& out;
    SOffset next;

    std::string Meta(std::vector<char> const& bytes) {
        int full = 0;
        long const n = static_cast<long>(bytes.size());
        if (store.WriteToMetaData(bytes.data(), n, &full) != n) return "metadata write failed";
        // Only the metadata offset moves here. Callers advance AfOffset themselves, since a link
        // takes a different number of bytes in the stream than in the file.
        next.MdOffset += bytes.size();
        return {};
    }

    std::string Data(std::vector<char> const& bytes) {
        int full = 0;
        long const n = static_cast<long>(bytes.size());
        if (store.WriteToDataFile(bytes.data(), n, &full) != n) return "SFile write failed";
        return {};
    }

    // A record that is not a link: the stream holds it as it stands.
    std::string Plain(uint32_t type, uint32_t dataSize, uint32_t seed) {
        std::vector<char> bytes;
        AppendRecord(bytes, type, dataSize, seed, layout.archiveFileId, false);
        if (type == PL_FS_HDR) next.FsOffset = next.AfOffset;
        next.AfOffset += bytes.size();
        return Meta(bytes);
    }

    std::string Item(size_t index) {
        DedupItem item;
        item.at = next;
        // next.FsOffset still names the previous item, or is unset for the first one, until Plain
        // writes the header below.
        item.at.FsOffset = next.AfOffset;
        SChunkMetaDataIndexEntry entry;
        entry.AOffset = next.AfOffset;
        entry.MOffset = next.MdOffset;
        // The metadata offsets recorded in out come from next, so a store whose own count
        // disagrees ends the run here, before an index entry with a wrong position is added.
        if (static_cast<unsigned long long>(store.GetMetaDataFileOffset()) != next.MdOffset)
            return "the store's metadata offset differs from the bytes written";
        if (store.AddChunkMetaDataIndexEntry(entry) != 0) return "metadata index entry refused";
        if (auto e = Plain(PL_FS_HDR, kItemHeaderDataSize, 1000 + static_cast<uint32_t>(index)); !e.empty()) return e;
        item.firstLink = out.links.size();
        out.items.push_back(item);
        return {};
    }

    std::string EndItem() {
        if (auto e = Plain(kStopRecordType, kStopRecordDataSize, 2000); !e.empty()) return e;
        // Counts only blocks that got a link record; the item's pruned blocks are left out.
        out.items.back().links = out.links.size() - out.items.back().firstLink;
        out.items.back().stopAfter = next;
        return {};
    }

    // Stores block n and, unless it counts as pruned, its link record. n runs on across items and
    // cycles through both lists: with the defaults, block 0 has 700 bytes in one record, block 1
    // has 3000 in three, and block 2 is like block 0.
    std::string Link(uint32_t n) {
        uint32_t const size = layout.blockSizes[n % layout.blockSizes.size()];
        uint32_t const tags = layout.tagCounts[n % layout.tagCounts.size()];
        if (tags == 0) return "a block holds at least one record";
        DedupLink link;
        link.item = out.items.size() - 1;
        unsigned sfile = 0;
        unsigned long long offset = 0;
        if (store.StartDataFile2(layout.engineId, sfile, offset) != 0) return "no SFile slot";
        link.sfile = sfile;
        link.sfileOffset = offset;

        uint64_t const id = 5000 + n;
        // The record that stamps the start tag also supplies the signature of the link's primary
        // record, so tag and link name the same block.
        CPrimaryRecord named;
        named.id = id;
        for (size_t i = 0; i < sizeof named.signature; ++i) named.signature[i] = static_cast<uint8_t>(n + i);
        AppendRecord(link.block, PL_DM_SI_START, 0, 0, layout.archiveFileId, layout.tagCrc, 0, &named);
        for (uint32_t t = 0; t < tags; ++t) {
            // The last record takes the remainder, so the parts add up to size: 1000 bytes over
            // three records become 333, 333 and 334.
            uint32_t const part = t + 1 < tags ? size / tags : size - (size / tags) * (tags - 1);
            AppendRecord(link.block, kBlockRecordType, part, n * 64 + t, layout.archiveFileId, false,
                         TAG_FLAG_DEDUPABLE);
        }
        AppendRecord(link.block, PL_DM_SI_END, 0, 0, layout.archiveFileId, layout.tagCrc);
        // The start tag, the records as they came, the end tag: three writes, as the mover.
        std::vector<char> const start(link.block.begin(), link.block.begin() + kTag);
        std::vector<char> const records(link.block.begin() + kTag, link.block.end() - kTag);
        std::vector<char> const end(link.block.end() - kTag, link.block.end());
        for (auto const* part : {&start, &records, &end})
            if (auto e = Data(*part); !e.empty()) return e;

        // SFile number in the upper 32 bits, offset in the lower: SFile 2 at offset 4096 gives
        // 0x200001000. The offset has to stay below 4 GiB or it would run into the number.
        uint64_t const objMetaOffset = (uint64_t{sfile} << 32) | offset;
        uint64_t const itemAf = out.items.back().at.AfOffset;
        SSfileContainerIndexEntry entry;
        entry.ArchiveFileOffset = itemAf;
        entry.ObjectNumber = n + 1;
        entry.SFileOffset = offset;
        // Includes the start tag, the end tag and the record headers, unlike size, which is data
        // alone.
        entry.SizeOnDisk = link.block.size();
        entry.PrimaryRecordId = id;
        entry.SFileNumber = sfile;
        entry.Flags = 1;
        if (store.AddSfileContainerIndexEntry(entry) != 0) return "SFile index entry refused";
        // With prunedEvery 3, blocks 2, 5 and 8 stop here. They have their SFile bytes and index
        // entry but no share of the stream: next does not move, so whatever is written after them
        // takes these offsets.
        if (layout.prunedEvery != 0 && n % layout.prunedEvery == layout.prunedEvery - 1) {
            out.pruned.push_back({sfile, offset, link.block.size()});
            return {};
        }

        link.record = SILinkHdrWithTagHdr{};
        link.record.TagHdr = MakeTagHeader(PL_DM_SI_LINK, sizeof(SILinkHdr), layout.archiveFileId);
        SILinkHdr& l = link.record.Link;
        l.Version = SILinkHdr::kVersion;
        l.EngineId = layout.engineId;
        CPrimaryRecord& p = l.Primary;
        p.flags = kPrimaryFlagInSFile;
        p.volumeId = layout.volumeId;
        p.mountPathId = layout.mountPathId;
        p.archiveFileId = layout.archiveFileId;
        p.objectNumber = n + 1;
        p.reserved1 = 1;
        p.tagHeaderCount = tags;
        p.uncompressedSize = size;
        p.id = id;
        p.size = size;
        p.chunkId = static_cast<uint64_t>(layout.chunkId);
        p.archiveFileOffset = itemAf;
        p.objMetaOffset = objMetaOffset;
        std::memcpy(p.signature, named.signature, sizeof p.signature);
        CSecondaryRecord& s = l.Secondary;
        s.archiveFileId = layout.archiveFileId;
        s.id = 9000 + n;
        s.primaryId = id;
        s.archiveFileOffset = itemAf;
        s.objMetaOffset = objMetaOffset;
        // The link fields above are filled in host order. Converting them precedes the CRC and the
        // copy into bytes, so the record kept in out is the one written.
        ConvertByteOrder(&l);
        if (layout.tagCrc) CalcAndStoreCrc32(&link.record.TagHdr);

        link.at = next;
        std::vector<char> bytes;
        Append(bytes, link.record);
        if (auto e = Meta(bytes); !e.empty()) return e;
        // The stream grows by the block's records with their headers, not by the link record or
        // the start and end tags: 3000 bytes in three records add 3000 + 3 * kTag.
        next.AfOffset += uint64_t{size} + uint64_t{kTag} * tags;
        link.after = next;
        out.links.push_back(std::move(link));
        return {};
    }

    std::string Run() {
        if (layout.blockSizes.empty() || layout.tagCounts.empty() || layout.linksPerItem == 0)
            return "no block sizes, tag counts or links per item";
        ZQPlatformInfo reg;
        if (reg.setNumber("Cargohost", "MaxSFileContainerItems", layout.linksPerSFile) == 0)
            return "cannot set the SFile item limit";
        MediaFSArchiveFileId_t id;
        id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
        id.m_nChunkId = layout.chunkId;
        id.m_nArchFileId = static_cast<int32_t>(layout.archiveFileId);
        id.m_nFileNumber = 4;
        id.m_nChunkHeaderVersion = 3;
        if (store.Create(&id, 0) != 0) return "chunk create failed";
        out.chunkDir = store.GetChunkDirName();
        out.metadataFile = store.GetMetaDataFileName();

        std::vector<char> header;
        AppendPattern(header, layout.chunkHeaderSize, 3);
        // The probe for the first tag must not find one inside the header.
        for (size_t i = 0; i + sizeof kTagHeaderMagic <= header.size(); ++i)
            if (std::memcmp(header.data() + i, kTagHeaderMagic, sizeof kTagHeaderMagic) == 0) header[i] = 0;
        // The chunk header takes room in the metadata file but none in the stream: with the
        // default layout, the first item starts at MdOffset 32768 and AfOffset 0.
        next = SOffset(0, layout.startAfOffset, SOffset::kUnset);
        if (auto e = Meta(header); !e.empty()) return e;
        next.MdOffset = layout.chunkHeaderSize;

        uint32_t const total = layout.sfiles * layout.linksPerSFile;
        for (uint32_t n = 0; n < total; ++n) {
            // Items are cut by blocks stored, pruned ones included. Six blocks at four per item
            // give one item from block 0 and one from block 4, the latter with two blocks.
            if (n % layout.linksPerItem == 0) {
                if (n != 0)
                    if (auto e = EndItem(); !e.empty()) return e;
                if (auto e = Item(out.items.size()); !e.empty()) return e;
            }
            if (auto e = Link(n); !e.empty()) return e;
        }
        if (total != 0)
            if (auto e = EndItem(); !e.empty()) return e;
        out.metadataSize = next.MdOffset;
        out.endAfOffset = next.AfOffset;
        if (store.FlushDataFile() != 0 || store.FlushMetaDataFile() != 0) return "checkpoint failed";
        if (store.Close() != 0) return "chunk close failed";
        return {};
    }
};

}  // namespace

std::string DedupChunk::SFilePath(uint32_t sfile) const { return sifs::GetSFilePath(chunkDir, sfile); }

std::vector<FSRSeekArchive> DedupChunk::QueueEntries(std::vector<int> const& itemIndexes) const {
    std::vector<FSRSeekArchive> entries(itemIndexes.size());
    for (size_t i = 0; i < itemIndexes.size(); ++i)
        entries[i].ullOffset = itemIndexes[i] < 0 ? endAfOffset + 1000 : items[itemIndexes[i]].at.FsOffset;
    return entries;
}

std::string WriteDedupChunk(SingleInstancer_FS& store, DedupChunkLayout const& layout, DedupChunk& out) {
    // Starts from an empty result, so a reused out keeps nothing of an earlier chunk. After a
    // failure it holds the parts recorded up to then.
    out = DedupChunk();
    Writer w{store, layout, out, SOffset()};
    return w.Run();
}

}  // namespace zqtest
