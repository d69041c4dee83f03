// SingleInstancerFS on-disk layout: the tree and the bytes a chunk leaves on disk when the
// mover writes it through the store, and an append to such a chunk.
#include <map>

#include "platform/base/ZqByteOrder.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"
#include "tests/support/VirtualSlot.h"

namespace {

using PlainSFileIndex = CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;
using PlainChunkIndex = CIndexFile<SChunkMetaDataIndexEntry, g_szChunkIndexHdrMagic>;

// Pins the place of each override in the virtual table. A virtual function added, removed or moved
// ahead of one of these shifts its number: one more before StartDataFile2 would make its slot 56
// instead of 55.
TEST(DedupStoreVirtualTable, StoreOperationsFollowTheBaseSlots) {
    using S = SingleInstancer_FS;
    using zqtest::Slot;
    struct Row {
        long got;
        long slot;
        char const* name;
    } const table[] = {
        {Slot(&S::InitSpecific), 19, "InitSpecific"},
        {Slot(&S::CloseSpecific), 22, "CloseSpecific"},
        {Slot(&S::WriteToMedia), 23, "WriteToMedia"},
        {Slot(&S::getFreeSpaceFromMedia), 27, "getFreeSpaceFromMedia"},
        {Slot(&S::WriteToDataFile), 33, "WriteToDataFile"},
        {Slot(&S::StartDataFile), 35, "StartDataFile"},
        {Slot(&S::CheckAndRecallVolumeFromTape), 48, "CheckAndRecallVolumeFromTape"},
        {Slot(&S::ReleaseSiloVolResourceLock), 49, "ReleaseSiloVolResourceLock"},
        {Slot(&S::GetMetaDataFileOffset), 52, "GetMetaDataFileOffset"},
        {Slot(&S::SetMetaDataFileOffset), 53, "SetMetaDataFileOffset"},
        {Slot(&S::SetDataFileOffset), 54, "SetDataFileOffset"},
        {Slot(&S::StartDataFile2), 55, "StartDataFile2"},
        {Slot(&S::OpenDataFile2), 56, "OpenDataFile2"},
        {Slot(&S::ReadFromNonSIFile), 57, "ReadFromNonSIFile"},
        {Slot(&S::SetSeekOffset2), 58, "SetSeekOffset2"},
    };
    for (auto const& e : table) EXPECT_EQ(e.got, e.slot) << e.name;
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class DedupStoreLayoutTest : public DedupStoreTest {};

// Builds the expected bytes of each SFile and of the metadata in memory while writing the same
// blocks through the store, then compares names, contents and both indexes with what lies on disk.
TEST_F(DedupStoreLayoutTest, ChunkWrittenInTheMoversOrderHasTheExactTreeAndBytes) {
    // Small enough for the 20000-byte blocks to cross. Block 103 starts at 40128, under the limit,
    // and may run past it to 60128; block 104 then opens SFile 3.
    SetRegNumber("MaxSFileContainerSize", 50000);
    std::map<unsigned, std::vector<char>> sfiles;  // expected bytes per SFile number
    std::map<uint64_t, Slot> slots;
    // Stands for the chunk header. PutBlock appends what it writes as metadata to this vector,
    // which ends up as the whole expected file.
    std::vector<char> metadata = Pattern(1024, 1);
    {
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(5)), 0) << s->ErrorText();
        int full = -1;
        ASSERT_EQ(s->WriteToMedia(metadata.data(), 1024, &full), 1024);
        // Objects 1 to 100 take 100 bytes, 101 to 104 take 20000 and 105 takes 500, so SFile 1
        // ends by its item count and SFile 2 by its size.
        auto size = [](uint64_t object) -> size_t { return object <= 100 ? 100 : object <= 104 ? 20000 : 500; };
        for (uint64_t object = 1; object <= 105; ++object) {
            auto const block = Pattern(size(object), static_cast<unsigned>(object));
            Slot const slot = PutBlock(*s, object, block, &metadata);
            // The first block of an SFile creates its image with the header in it; for later
            // blocks try_emplace leaves the image as it is.
            auto& bytes = sfiles.try_emplace(slot.sfile, SFileHeader()).first->second;
            // The image's length before the insert is the offset the store must have given out, so
            // a gap or an overlap shows at the block that causes it.
            ASSERT_EQ(slot.offset, bytes.size()) << "object " << object << ": blocks lie back to back";
            bytes.insert(bytes.end(), block.begin(), block.end());
            slots[object] = slot;
            // A checkpoint in the middle of SFile 1 must leave no trace in the layout: block 51
            // still follows block 50 directly.
            if (object == 50) {
                ASSERT_EQ(Checkpoint(*s), 0);
            }
        }
        ASSERT_EQ(Checkpoint(*s), 0);
        ASSERT_EQ(s->Close(), 0);

        std::string const trailer = "TesmarVersion 11.0\nChunkId 5\n";
        // The closed store is used again for the trailer, a plain file beside the chunk folder
        // that holds the given bytes with no header.
        ASSERT_EQ(Create(*s, ChunkId(5, false, MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER)), 0);
        ASSERT_EQ(s->WriteToMedia(trailer.data(), static_cast<long>(trailer.size()), &full),
                  static_cast<long>(trailer.size()));
        ASSERT_EQ(s->Close(), 0);
        EXPECT_EQ(FileBytes(volume + "/CHUNKMAP_TRAILER_5"), std::vector<char>(trailer.begin(), trailer.end()));
    }

    // The first slot of an SFile is 128; the 101st slot and the first slot at or past the
    // size limit start the next SFile.
    struct {
        uint64_t object;
        Slot slot;
    } const expected[] = {
        {1, {1, 128}}, {2, {1, 228}}, {100, {1, 128 + 99 * 100}}, {101, {2, 128}},
        {103, {2, 40128}}, {104, {3, 128}}, {105, {3, 20128}},
    };
    for (auto const& e : expected) {
        EXPECT_EQ(slots[e.object].sfile, e.slot.sfile) << "object " << e.object;
        EXPECT_EQ(slots[e.object].offset, e.slot.offset) << "object " << e.object;
    }

    // Compares whole sets, so a leftover temporary file fails the test just as a missing file
    // does.
    EXPECT_EQ(Names(volume), (std::set<std::string>{"CHUNK_5", "CHUNKMAP_TRAILER_5"}));
    EXPECT_EQ(Names(ChunkDir(5)),
              (std::set<std::string>{"CHUNK_META_DATA_5", "CHUNK_META_DATA_5.idx", "SFILE_CONTAINER.idx",
                                     "SFILE_CONTAINER_001", "SFILE_CONTAINER_002", "SFILE_CONTAINER_003"}));
    ASSERT_EQ(sfiles.size(), 3u);
    // Compares with == inside EXPECT_TRUE, since EXPECT_EQ would print both vectors on a mismatch.
    for (auto const& [n, bytes] : sfiles) EXPECT_TRUE(FileBytes(SFile(5, static_cast<int>(n))) == bytes) << "SFile " << n;
    EXPECT_TRUE(FileBytes(ChunkDir(5) + "/CHUNK_META_DATA_5") == metadata);

    CFSInitParams params;
    PlainSFileIndex idx(nullptr, &params);
    ASSERT_FALSE(idx.Open(ChunkDir(5) + "/SFILE_CONTAINER.idx", 1).IsError());
    EXPECT_EQ(idx.GetEngineId(), kEngine);
    // A position of -1 starts the walk and also marks its end, so the loop stops on either an
    // error or -1. The count of 105 below catches a walk that stopped early.
    int64_t position = -1;
    SSfileContainerIndexEntry entry;
    uint64_t seen = 0;
    for (CYjError e = idx.GetFirstEntry(&position, &entry); !e.IsError() && position != -1;
         e = idx.GetNextEntry(&position, &entry)) {
        ++seen;
        Slot const& slot = slots[entry.ObjectNumber];
        EXPECT_EQ(entry.SFileNumber, slot.sfile) << "object " << entry.ObjectNumber;
        SSfileContainerIndexEntry stored;
        // Converts to the stored byte order and reads the raw bytes, which checks the field's
        // place and its big-endian form rather than the struct's own accessors.
        entry.ConvertToNBO(&stored);
        unsigned char const* raw = reinterpret_cast<unsigned char const*>(&stored);
        EXPECT_EQ(zqbe::Load<uint32_t>(raw + 40), slot.sfile) << "the SFile number lies at byte 40";
    }
    EXPECT_EQ(seen, 105u);

    PlainChunkIndex mdIdx(nullptr, &params);
    ASSERT_FALSE(mdIdx.Open(ChunkDir(5) + "/CHUNK_META_DATA_5.idx", 1).IsError());
    // One entry for each block, across SFiles: the metadata index does not start again when the
    // SFile changes.
    EXPECT_EQ(mdIdx.EntryCount(), 105u);
    SChunkMetaDataIndexEntry md;
    // The search key of object n is n * 1000, so this finds the first object.
    ASSERT_FALSE(mdIdx.SearchEntry(1000, &md, &position).IsError());
    EXPECT_EQ(md.MOffset, 1024u) << "the first link follows the chunk header";
}

// Checks that an append picks up its counters from disk: SFile 2 with three items, last object 5
// and the metadata end. The next block still goes to a new SFile 3, although SFile 2 ends at 128 +
// 300 = 428, well under the limit.
TEST_F(DedupStoreLayoutTest, AppendContinuesAfterTheLastSFileAndAtTheMetadataEnd) {
    SetRegNumber("MaxSFileContainerSize", 1000);
    std::vector<char> metadata = Pattern(1024, 2);
    {
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(9)), 0);
        int full = 0;
        s->WriteToMedia(metadata.data(), 1024, &full);
        // Blocks 1 and 2 bring SFile 1 to 128 + 1000 = 1128, past the limit of 1000, so block 3
        // opens SFile 2.
        size_t const sizes[] = {500, 500, 100, 100, 100};
        std::vector<unsigned> numbers;
        for (uint64_t object = 1; object <= 5; ++object) {
            numbers.push_back(PutBlock(*s, object, Pattern(sizes[object - 1], 9), &metadata).sfile);
        }
        ASSERT_EQ(numbers, (std::vector<unsigned>{1, 1, 2, 2, 2}));
        ASSERT_EQ(Checkpoint(*s), 0);
        ASSERT_EQ(s->Close(), 0);
    }
    // Copies taken before the append, to show afterwards that it left both older SFiles untouched.
    auto const sfile1 = FileBytes(SFile(9, 1));
    auto const sfile2 = FileBytes(SFile(9, 2));

    auto s = Store();
    ASSERT_EQ(Create(*s, ChunkId(9, true)), 0) << s->ErrorText();
    EXPECT_EQ(s->GetSFileNumber(), 2);
    EXPECT_EQ(s->CurSFileItems(), 3u);
    EXPECT_EQ(s->MetaOffset(), metadata.size());
    EXPECT_EQ(s->GetLastObjectNumber(), 5u);
    auto const block = Pattern(300, 6);
    EXPECT_EQ(PutBlock(*s, 6, block, &metadata), (Slot{3, 128}));
    ASSERT_EQ(Checkpoint(*s), 0);
    ASSERT_EQ(s->Close(), 0);

    EXPECT_TRUE(FileBytes(SFile(9, 1)) == sfile1);
    EXPECT_TRUE(FileBytes(SFile(9, 2)) == sfile2);
    auto sfile3 = SFileHeader();
    sfile3.insert(sfile3.end(), block.begin(), block.end());
    EXPECT_TRUE(FileBytes(SFile(9, 3)) == sfile3);
    // Unlike the SFiles, the metadata goes on in the same file: old bytes first, the new block's
    // link after them.
    EXPECT_TRUE(FileBytes(ChunkDir(9) + "/CHUNK_META_DATA_9") == metadata);
}

// Pieces of odd sizes through both caches with 64 KiB write blocks: every write the files
// see ends on a block boundary, except the last write of a write-all, and the writes lie
// back to back.
TEST_F(DedupStoreLayoutTest, EveryWriteEndsOnAWriteBlockBoundaryButTheLastOfAWriteAll) {
    constexpr uint64_t kBlock = 65536;
    SetRegNumber("nSIFSWriteBlockSizeKB", 64);
    // 200 is no multiple of 64, so the end of the cache does not fall on a write block boundary.
    SetRegNumber("nSIFSCacheSizeKB", 200);
    // The blocks add up to about 12 MB, so the 3 MiB limit forces rotations, and with them writes
    // that end off a boundary.
    SetRegNumber("MaxSFileContainerSize", 3 * 1048576);
    // Switched on before the store is made, so that the record begins with each file's first
    // write.
    zqcontrol::Knobs::Set(zqcontrol::fs::kRecordIo, 1);
    auto s = Store();
    ASSERT_EQ(Create(*s, ChunkId(15)), 0);
    std::set<size_t> writeAllEnds;  // counts of recorded writes when a write-all returned
    std::vector<char> metadata;
    for (uint64_t object = 1; object <= 120; ++object) {
        // Sizes run from 41001 to 160120 bytes, below and above one write block, and shift the
        // fill of the cache each time.
        PutBlock(*s, object, Pattern(40000 + object * 1001, static_cast<unsigned>(object)), &metadata);
        int full = 0;
        // Extra metadata of an odd length, so the metadata cache also fills beyond a block between
        // checkpoints.
        auto const tags = Pattern(30011, 9);
        ASSERT_EQ(s->WriteToMetaData(tags.data(), static_cast<long>(tags.size()), &full), 30011);
        metadata.insert(metadata.end(), tags.begin(), tags.end());
        if (object % 40 == 0) {
            ASSERT_EQ(Checkpoint(*s), 0);
            writeAllEnds.insert(zqcontrol::fs::RecordedWrites().size());
        }
    }
    ASSERT_EQ(s->Close(), 0);
    auto const writes = zqcontrol::fs::RecordedWrites();
    // A file not seen before starts at 0 here, so its first write must be at offset 0.
    std::map<std::string, uint64_t> ends;  // next offset of each file
    size_t unaligned = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        auto const& w = writes[i];
        // Looks at the SFiles and the metadata file; the index files are skipped, as they do not
        // follow the block rule.
        if (w.path.find("/CHUNK_15/") == std::string::npos || w.path.find(".idx") != std::string::npos) continue;
        EXPECT_EQ(w.offset, ends[w.path]) << w.path << " write " << i;
        ends[w.path] = w.offset + w.length;
        if ((w.offset + w.length) % kBlock == 0) continue;
        ++unaligned;
        // Allowed only as the last write of a write-all: the file's last write (a rotation
        // or the close), or its last write before a checkpoint returned.
        size_t next = i + 1;
        while (next < writes.size() && writes[next].path != w.path) ++next;
        bool const last = next == writes.size();
        // A mark is the number of writes recorded when a checkpoint returned, so the first mark of
        // at least i + 1 is the first checkpoint after write i. With i = 9, a mark of 12 and the
        // file's next write at 12, that checkpoint lies between; with the next write at 11 it does
        // not.
        auto const mark = writeAllEnds.lower_bound(i + 1);
        bool const checkpointBetween = mark != writeAllEnds.end() && *mark <= next;
        EXPECT_TRUE(last || checkpointBetween) << w.path << " write " << i << " ends at " << w.offset + w.length;
    }
    // Without a single unaligned write the rule above would have been tested on nothing.
    EXPECT_GT(unaligned, 0u);
    EXPECT_TRUE(FileBytes(ChunkDir(15) + "/CHUNK_META_DATA_15") == metadata);
}

TEST_F(DedupStoreLayoutTest, CollectFileListsExactlyMetadataFilesAndChunkMapTrailers) {
    {
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(7)), 0);
        PutBlock(*s, 1, Pattern(10, 1), nullptr);
        ASSERT_EQ(Checkpoint(*s), 0);
        ASSERT_EQ(s->Close(), 0);
        ASSERT_EQ(Create(*s, ChunkId(7, false, MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER)), 0);
        int full = 0;
        ASSERT_EQ(s->WriteToMedia("x", 1, &full), 1);
        ASSERT_EQ(s->Close(), 0);
    }
    auto s = Store(true, 2);
    EXPECT_EQ(s->InitCatalogOperationOnMedia(3), 0);
    auto const text = FileBytes(Home() + "/3_ChunkCollectFile.Txt");
    std::string const expected = ChunkDir(7) + "/CHUNK_META_DATA_7\n" + volume + "/CHUNKMAP_TRAILER_7\n";
    std::string const listed(text.begin(), text.end());
    // Accepts either order, because a directory walk promises none. SFiles and indexes must not
    // appear.
    EXPECT_TRUE(listed == expected || listed == volume + "/CHUNKMAP_TRAILER_7\n" + ChunkDir(7) + "/CHUNK_META_DATA_7\n")
        << listed;
}

TEST_F(DedupStoreLayoutTest, CollectPassFailuresSetTheirErrors) {
    auto s = Store(true, 2);
    // The first open of the pass is the one that creates the collect file.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    EXPECT_EQ(s->InitCatalogOperationOnMedia(3), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), 30056);
    EXPECT_TRUE(LoggedLineEnding("Failed to create and open a the chunk collect file [3_ChunkCollectFile.Txt]"));
    // Here the file can be created and the walk of the volume fails, which must replace the
    // earlier code with its own.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpWalkDirectory, 1, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_EQ(s->InitCatalogOperationOnMedia(3), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), 30058);
}

TEST_F(DedupStoreLayoutTest, VolumeSizeIsReportedInWholeMegabytes) {
    auto s = Store();
    std::filesystem::create_directories(ChunkDir(4));
    // The temporary stream closes at the end of the statement, so the full size is on disk before
    // it is measured. 3 MiB and 1000 bytes must be reported as 3, rounded down.
    std::ofstream(ChunkDir(4) + "/SFILE_CONTAINER_001") << std::string((3 << 20) + 1000, 'x');
    EXPECT_EQ(s->updateVolumeSize(), 0);
    EXPECT_EQ(ZQMMStandin::Volume(kVol).sizeMB, 3);
}

}  // namespace
