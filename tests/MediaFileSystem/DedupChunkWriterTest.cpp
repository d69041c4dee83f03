// DedupChunkWriter, the dedup-chunk writer of the tests, says truly where it put every
// record: checked byte for byte against the files the store wrote and the index entries it
// kept.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "hostkit/DedupChunkWriter.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"

namespace {

// A range that runs past the end of the file gives an empty vector, not a shorter one, so a wrong
// offset fails the caller's size or equality check instead of matching a part.
std::vector<char> Slice(std::vector<char> const& file, uint64_t at, size_t n) {
    if (at + n > file.size()) return {};
    return std::vector<char>(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n));
}

// Copies the object as it lies in memory, with no change of byte order, so it can be compared with
// file bytes only while the object is still in its on-disk form.
template <class T>
std::vector<char> CharBytes(T const& v) {
    auto const* p = reinterpret_cast<char const*>(&v);
    return std::vector<char>(p, p + sizeof v);
}

}  // namespace

class DedupChunkWriterTest : public DedupStoreTest {};

TEST_F(DedupChunkWriterTest, RecordsLieWhereTheWriterSays) {
    zqtest::DedupChunkLayout layout;
    layout.chunkId = 31;
    layout.sfiles = 3;
    // Three SFiles of two links make six links; with four to an item, the first item takes links 0
    // to 3 and the second the remaining two.
    layout.linksPerSFile = 2;
    layout.linksPerItem = 4;
    // Sizes repeat every three links and tag counts every four, so the six links get six different
    // pairs: 500/2, 2048/1, 7/3, 500/1, 2048/2 and 7/1.
    layout.blockSizes = {500, 2048, 7};
    layout.tagCounts = {2, 1, 3, 1};
    layout.startAfOffset = 1 << 20;
    auto store = Store();
    zqtest::DedupChunk chunk;
    ASSERT_EQ(zqtest::WriteDedupChunk(*store, layout, chunk), "");
    ASSERT_EQ(chunk.links.size(), 6u);
    ASSERT_EQ(chunk.items.size(), 2u);
    EXPECT_EQ(chunk.items[1].links, 2u);

    auto const meta = FileBytes(chunk.metadataFile);
    ASSERT_EQ(meta.size(), chunk.metadataSize);
    EXPECT_EQ(chunk.items[0].at, zqtest::SOffset(32768, 1 << 20, 1 << 20));
    for (auto const& item : chunk.items) {
        auto const header = Slice(meta, item.at.MdOffset, 96);
        ASSERT_EQ(header.size(), 96u);
        EXPECT_EQ(std::memcmp(header.data(), kTagHeaderMagic, 8), 0);
        EXPECT_EQ(zqbe::Load<uint32_t>(header.data() + 32), PL_FS_HDR);
        EXPECT_EQ(item.at.FsOffset, item.at.AfOffset);
        // The stop record ends the item's last link's stream bytes.
        auto const& last = chunk.links[item.firstLink + item.links - 1];
        auto const stop = Slice(meta, last.after.MdOffset, 96);
        ASSERT_EQ(stop.size(), 96u);
        EXPECT_EQ(zqbe::Load<uint32_t>(stop.data() + 32), 0x82u);
        EXPECT_EQ(item.stopAfter.MdOffset, last.after.MdOffset + 96 + zqtest::kStopRecordDataSize);
        EXPECT_EQ(item.stopAfter.AfOffset, last.after.AfOffset + 96 + zqtest::kStopRecordDataSize);
    }

    std::set<uint32_t> sfiles;
    // The first link's stream bytes follow the item's 96-byte tag header and its data, so its
    // archive offset is the item's plus both.
    uint64_t af = chunk.items[0].at.AfOffset + 96 + zqtest::kItemHeaderDataSize;
    for (size_t i = 0; i < chunk.links.size(); ++i) {
        SCOPED_TRACE("link " + std::to_string(i));
        auto const& l = chunk.links[i];
        // The conversion is done on a copy because l.record must keep its on-disk byte order for
        // the comparison with the metadata file below.
        SILinkHdr host = l.record.Link;
        ConvertByteOrder(&host);
        uint32_t const size = layout.blockSizes[i % 3];
        uint32_t const tags = layout.tagCounts[i % 4];
        EXPECT_EQ(host.Primary.size, size);
        EXPECT_EQ(host.Primary.tagHeaderCount, tags);
        // The SFile number fills the upper 32 bits and the offset within that SFile the lower:
        // SFile 2 at offset 128 would give 0x200000080.
        EXPECT_EQ(host.Primary.objMetaOffset, (uint64_t{l.sfile} << 32) | l.sfileOffset);
        EXPECT_EQ(host.Primary.archiveFileOffset, chunk.items[l.item].at.FsOffset);
        EXPECT_EQ(host.Secondary.primaryId, host.Primary.id);
        // Besides its own tag headers a block holds the start and end tags, 96 bytes each: link 0
        // takes 500 + 96 * (2 + 2) = 884 bytes.
        EXPECT_EQ(l.block.size(), size + 96u * (tags + 2));
        // The link tag in the metadata file, then its block in its SFile, framed by the
        // start and end tags.
        EXPECT_EQ(Slice(meta, l.at.MdOffset, 304), CharBytes(l.record));
        EXPECT_EQ(zqbe::Load<uint32_t>(meta.data() + l.at.MdOffset + 32), PL_DM_SI_LINK);
        // The data length leaves out the tag header itself: 304 - 96 = 208.
        EXPECT_EQ(zqbe::Load<uint32_t>(meta.data() + l.at.MdOffset + 36), 208u);
        auto const sfile = FileBytes(chunk.SFilePath(l.sfile));
        EXPECT_EQ(Slice(sfile, l.sfileOffset, l.block.size()), l.block);
        EXPECT_EQ(zqbe::Load<uint32_t>(l.block.data() + 32), PL_DM_SI_START);
        EXPECT_EQ(zqbe::Load<uint32_t>(l.block.data() + l.block.size() - 96 + 32), PL_DM_SI_END);
        EXPECT_EQ(l.after.MdOffset, l.at.MdOffset + 304);
        // The archive offset counts the data and its tag headers but not the start and end tags,
        // so link 0 moves it by 500 + 96 * 2 = 692, while the metadata offset moves by 304.
        EXPECT_EQ(l.after.AfOffset, l.at.AfOffset + size + 96u * tags);
        // Links 0 and 4 open an item, whose header lies before them, so only the other links must
        // start exactly where the previous one ended.
        if (i % layout.linksPerItem != 0) {
            EXPECT_EQ(l.at, chunk.links[i - 1].after);
        }
        EXPECT_EQ(l.at.FsOffset, chunk.items[l.item].at.FsOffset);
        if (i == 0) {
            EXPECT_EQ(l.at.AfOffset, af);
        }
        sfiles.insert(l.sfile);
    }
    EXPECT_EQ(sfiles, (std::set<uint32_t>{1, 2, 3}));
    EXPECT_EQ(chunk.endAfOffset, chunk.items.back().stopAfter.AfOffset);

    // The index entries the store kept lead to the same places.
    auto reader = Store(true, 2);
    MediaFSArchiveFileId_t id = ChunkId(layout.chunkId);
    ASSERT_EQ(reader->Open(&id, 0), 0) << reader->ErrorText();
    for (auto const& item : chunk.items) {
        SChunkMetaDataIndexEntry e;
        ASSERT_EQ(reader->SearchChunkMetaDataIndex(item.at.FsOffset, e), 0);
        EXPECT_EQ(e.MOffset, item.at.MdOffset);
    }
    int64_t position = -1;
    SSfileContainerIndexEntry e;
    for (size_t i = 0; i < chunk.links.size(); ++i) {
        int const r = i == 0 ? reader->GetFirstSfileContainerIndexEntry(&position, e)
                             : reader->GetNextSfileContainerIndexEntry(&position, e);
        ASSERT_EQ(r, 0) << i;
        // Object numbers start at 1 and run on across the SFiles, while the links are counted from
        // 0.
        EXPECT_EQ(e.ObjectNumber, i + 1);
        EXPECT_EQ(e.SFileNumber, chunk.links[i].sfile);
        EXPECT_EQ(e.SFileOffset, chunk.links[i].sfileOffset);
        EXPECT_EQ(e.SizeOnDisk, chunk.links[i].block.size());
    }
    reader->Close();
}
