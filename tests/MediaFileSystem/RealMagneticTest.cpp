// RealMagnetic, the disk media file system, on real folders of the test's platform home.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/FSInterface.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/MediaFileSystem/DiskFixture.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Runs the disk media file system on real folders and checks both the files it leaves and the
// volume record it updates. The usual path is Create, block-wise Write2, setting the size the
// database recorded, then Close, which compares the file with that size. Reading goes through Open
// with the recorded size in the chunk id. Disk faults and free space are injected through control
// hooks, mostly after the object is built, so that they meet the call under test. This helper
// looks at the entry itself and not at a link's target, so a dangling link counts as present.
bool EntryExists(std::string const& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

}  // namespace

TEST_F(DiskTest, ChunkWrittenBlockByBlockReadsBackIdenticalWithTheRecordedSize) {
    auto fs = Disk();
    auto id = ChunkId(42);
    ASSERT_EQ(fs->Create(&id, 0), 0) << fs->ErrorText();
    EXPECT_EQ(fs->ChunkFileName(), volume + "/CHUNK_42");
    std::vector<char> all;
    for (unsigned i = 0; i < 3; ++i) {
        auto b = Pattern(kBlock, i);
        // Preset to true, so that the check below shows Write2 clearing it.
        bool eom = true;
        ASSERT_EQ(fs->Write2(b.data(), b.size(), eom), kBlock);
        EXPECT_FALSE(eom);
        all.insert(all.end(), b.begin(), b.end());
    }
    // The recorded size leaves out 1024 bytes of what is on disk. Close and Open add them back and
    // round up to whole blocks before they compare.
    long long const dbSize = 3 * kBlock - 1024;
    // Has to come before Close, which refuses a file whose length does not fit this value.
    fs->setChunkPhysicalSizeInDB(dbSize);
    ASSERT_EQ(fs->Close(), 0) << fs->ErrorText();

    struct stat st{};
    ASSERT_EQ(::stat((volume + "/CHUNK_42").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3 * kBlock);
    // No execute bit and nothing for others. Group bits are allowed but not required, since the
    // process mask may remove them; the next check insists on read and write for the owner.
    EXPECT_EQ(st.st_mode & 0777 & ~0660u, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 0600, 0600u);
    EXPECT_TRUE(FileBytes(volume + "/CHUNK_42") == all);
    EXPECT_EQ(ZQMMStandin::Volume(kVol).physicalBytes, 3 * kBlock);

    auto reader = Disk(2);
    auto rid = ChunkId(42);
    rid.m_nPhysicalSize = dbSize;
    ASSERT_EQ(reader->Open(&rid, false), 0) << reader->ErrorText();
    std::vector<char> back(all.size());
    ASSERT_EQ(reader->Read(back.data(), back.size()), static_cast<long>(back.size()));
    EXPECT_TRUE(back == all);
    char more = 0;
    // All three blocks are consumed and the allowance is used up exactly, so this is an end of
    // data and not an error.
    EXPECT_EQ(reader->Read(&more, 1), 0);

    // A restore seek lands on the byte and allows the rest of the chunk plus one.
    EXPECT_EQ(reader->SetSeekOffset(kBlock), 1);
    EXPECT_EQ(reader->ReadableBytes(), 3 * kBlock - kBlock + 1);
    ASSERT_EQ(reader->Read(back.data(), kBlock), kBlock);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + kBlock, all.begin() + kBlock));
    EXPECT_EQ(reader->Close(), 0);
}

// The number goes into the name with its sign, so -3 gives "CHUNKMAP_TRAILER_-3"; the media
// trailer has no number. Other kinds fail with 30047 and clear the file name left by the previous
// Create.
TEST_F(DiskTest, TrailerFilesTakeTheirNamesAndOtherKindsAreRefused) {
    auto fs = Disk();
    auto trailer = ChunkId(-3, MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER);
    ASSERT_EQ(fs->Create(&trailer, 0), 0);
    EXPECT_EQ(fs->ChunkFileName(), volume + "/CHUNKMAP_TRAILER_-3");
    auto media = ChunkId(0, MediaFSArchiveFileId_t::KIND_MEDIA_TRAILER);
    ASSERT_EQ(fs->Create(&media, 0), 0);
    EXPECT_EQ(fs->ChunkFileName(), volume + "/MEDIA_TRAILER");

    for (int kind : {0, 2, 3, 6}) {
        auto id = ChunkId(8, kind);
        EXPECT_EQ(fs->Create(&id, 0), -1) << kind;
        EXPECT_EQ(fs->MediaFSGetLastError(), 30047) << kind;
        EXPECT_TRUE(fs->ChunkFileName().empty());
    }
    // Two files for two accepted kinds: the refused ones left nothing in the folder.
    size_t files = 0;
    for (auto const& e : std::filesystem::directory_iterator(volume)) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
}

// The reserve is 50 MB, and free space must be strictly greater. Exactly 52428800 bytes give
// 0xF0FF, create no file and mark the volume full; one byte more is enough.
TEST_F(DiskTest, FreeSpaceAtTheReserveRefusesTheChunkOneByteMoreCreatesIt) {
    fsctl::SetFreeSpaceOverride(mountPath, 50ull << 20);
    auto fs = Disk();
    auto id = ChunkId(5);
    EXPECT_EQ(fs->Create(&id, 0), 0xF0FF);
    EXPECT_FALSE(EntryExists(volume + "/CHUNK_5"));
    auto v = ZQMMStandin::Volume(kVol);
    EXPECT_TRUE(v.full);
    EXPECT_EQ(v.fullReason, 42001);
    EXPECT_EQ(v.fullJobId, 4711);
    EXPECT_EQ(v.freeBytesMB, 50);
    EXPECT_TRUE(fs->VolumeFull());
    EXPECT_EQ(fs->FreeKB(), 0);

    // Gives the second half a new volume record, so the check at the end does not see the full
    // mark set above.
    ZQMMStandin::Reset();
    fsctl::SetFreeSpaceOverride(mountPath, (50ull << 20) + 1);
    auto roomy = Disk();
    EXPECT_EQ(roomy->Create(&id, 0), 0);
    EXPECT_TRUE(EntryExists(volume + "/CHUNK_5"));
    EXPECT_FALSE(ZQMMStandin::Volume(kVol).full);
}

// A failed query is not the same as no space: Create goes on when free space cannot be read.
TEST_F(DiskTest, UnreadableFreeSpaceDoesNotStopTheChunk) {
    auto fs = Disk();
    zqcontrol::Faults::FailNth(fsctl::kOpGetFreeSpace, 1, FXErrorUtil::kFamilyErrNo, EIO);
    auto id = ChunkId(6);
    EXPECT_EQ(fs->Create(&id, 0), 0);
}

TEST_F(DiskTest, DiskFullInMidChunkTakesTheDiskFullPathWithoutDisplay) {
    auto fs = Disk();
    auto id = ChunkId(9);
    ASSERT_EQ(fs->Create(&id, 0), 0);
    // Room for the first block and 100 bytes of the second, so the disk fills in the middle of a
    // write.
    zqcontrol::Knobs::Set(fsctl::kDiskFullAfterBytes, kBlock + 100);
    auto b = Pattern(kBlock, 1);
    bool eom = true;
    ASSERT_EQ(fs->Write2(b.data(), b.size(), eom), kBlock);
    // Clears earlier calls, so the check that nothing was displayed covers the failing write
    // alone.
    ZQJobClient::ClearCalls();
    // The 100 bytes that fitted are not reported as a partial write: the result is -1, and end of
    // media and the close-chunk flag stay false. The caller learns the cause from code 767 and the
    // disk-full state.
    EXPECT_EQ(fs->Write2(b.data(), b.size(), eom), -1);
    EXPECT_FALSE(eom);
    EXPECT_EQ(fs->MediaFSGetLastError(), 767);
    EXPECT_TRUE(fs->DiskFull());
    EXPECT_FALSE(fs->CloseChunkFlag());
    EXPECT_EQ(fs->LastWriteCount(), -1);
    EXPECT_EQ(fs->FreeKB(), 0);
    auto v = ZQMMStandin::Volume(kVol);
    EXPECT_TRUE(v.full);
    EXPECT_EQ(v.fullReason, 42001);
    EXPECT_TRUE(ZQJobClient::Calls().empty());
}

TEST_F(DiskTest, ShortWritesGoOnUntilTheBlockIsWhole) {
    auto fs = Disk();
    auto id = ChunkId(10);
    ASSERT_EQ(fs->Create(&id, 0), 0);
    // Each write call takes at most 1000 bytes, so a block of 65536 needs 66 calls: 65 full ones
    // and one of 536 bytes.
    zqcontrol::Faults::ShortIo(fsctl::kOpWrite, 1000);
    auto b = Pattern(kBlock, 4);
    bool eom = true;
    ASSERT_EQ(fs->Write2(b.data(), b.size(), eom), kBlock);
    EXPECT_FALSE(eom);
    // The count covers the whole block, not the last piece of 536 bytes.
    EXPECT_EQ(fs->LastWriteCount(), kBlock);
    zqcontrol::Faults::Clear();
    fs->setChunkPhysicalSizeInDB(kBlock - 1024);
    ASSERT_EQ(fs->Close(), 0);
    EXPECT_TRUE(FileBytes(volume + "/CHUNK_10") == b);
}

// A write that reports success with zero bytes must end the loop that continues short writes,
// since repeating it would make no progress. It is treated as a full disk, with code 767 and a
// readable message.
TEST_F(DiskTest, AWriteThatStoresNothingIsADiskFullNeverASilentFailure) {
    auto fs = Disk();
    auto id = ChunkId(11);
    ASSERT_EQ(fs->Create(&id, 0), 0);
    zqcontrol::Faults::ShortIo(fsctl::kOpWrite, 0);
    auto b = Pattern(kBlock, 4);
    // No end-of-media pointer is passed; the call has to cope with null.
    EXPECT_EQ(fs->WriteToMedia(b.data(), kBlock, nullptr), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 767);
    EXPECT_NE(fs->ErrorText().find("not enough space"), std::string::npos) << fs->ErrorText();
    EXPECT_TRUE(fs->DiskFull());
}

// An I/O error differs from a full disk in three ways: the code is 979, the disk-full state stays
// false and the operator is shown a message.
TEST_F(DiskTest, OtherWriteErrorsAreDisplayed) {
    auto fs = Disk();
    auto id = ChunkId(12);
    ASSERT_EQ(fs->Create(&id, 0), 0);
    zqcontrol::Faults::FailNth(fsctl::kOpWrite, 1, FXErrorUtil::kFamilyErrNo, EIO);
    ZQJobClient::ClearCalls();
    auto b = Pattern(kBlock, 4);
    int eom = 0;
    EXPECT_EQ(fs->WriteToMedia(b.data(), kBlock, &eom), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 979);
    EXPECT_FALSE(fs->DiskFull());
    EXPECT_FALSE(ZQJobClient::Calls().empty());
    // A length of zero is refused with a code of its own, 30050.
    EXPECT_EQ(fs->WriteToMedia(b.data(), 0, &eom), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 30050);
}

// Free space is looked at again after each interval of written bytes: 26214400 / 65536 = 400
// blocks. The first 399 blocks must leave end of media false, and the 400th must set it.
TEST_F(DiskTest, SpaceCheckAtExactlyTheIntervalEndsTheChunkAtTheReserve) {
    fsctl::SetFreeSpaceOverride(mountPath, 100ull << 20);
    auto fs = Disk();
    auto id = ChunkId(13);
    ASSERT_EQ(fs->Create(&id, 0), 0);
    // Lowered only after Create, which would itself refuse the chunk at 50 MB.
    fsctl::SetFreeSpaceOverride(mountPath, 50ull << 20);
    auto b = Pattern(kBlock, 2);
    long const blocks = static_cast<long>(RealMagneticFS::kDefaultSpaceCheckInterval / kBlock);
    bool eom = false;
    for (long i = 0; i + 1 < blocks; ++i) {
        ASSERT_EQ(fs->Write2(b.data(), b.size(), eom), kBlock);
        ASSERT_FALSE(eom) << i;
    }
    // The block that triggers the check is still written in full. End of media asks the caller to
    // close the chunk, unlike a disk that fills during a write, which gives -1.
    ASSERT_EQ(fs->Write2(b.data(), b.size(), eom), kBlock);
    EXPECT_TRUE(eom);
    EXPECT_TRUE(fs->DiskFull());
    EXPECT_TRUE(fs->VolumeFull());
    EXPECT_TRUE(fs->CloseChunkFlag());
    auto v = ZQMMStandin::Volume(kVol);
    EXPECT_EQ(v.fullReason, 42001);
    EXPECT_EQ(v.freeBytesMB, 50);
}

// The setting can only raise the interval: 3 and 25 both give 25 MB, and 26 gives 26 * 1048576 =
// 27262976 bytes.
TEST_F(DiskTest, SpaceCheckIntervalGrowsOnlyAboveTwentyFiveMegabytes) {
    struct Case {
        char const* value;
        unsigned long long interval;
    } const cases[] = {{nullptr, 26214400ull}, {"25", 26214400ull}, {"3", 26214400ull}, {"26", 27262976ull}};
    for (auto const& c : cases) {
        // The value stays in the registry for the rows that follow, so the row without a setting
        // has to come first.
        if (c.value) SetReg("nSpaceCheckLimitMB", c.value);
        TestDisk fs(&ctx, fsParams);
        EXPECT_EQ(fs.SpaceCheckInterval(), c.interval) << (c.value ? c.value : "absent");
    }
}

// When the attributes of the mount path cannot be read, Create marks the volume full with reason
// 42010, which differs from the 42001 of a full disk, and takes the mount path offline.
TEST_F(DiskTest, UnreachableMountPathMarksTheVolumeFullAndTheMountPathOffline) {
    auto fs = Disk();
    zqcontrol::Faults::FailNth(fsctl::kOpGetAttributes, 1, FXErrorUtil::kFamilyErrNo, EIO);
    auto id = ChunkId(14);
    EXPECT_EQ(fs->Create(&id, 0), -1);
    auto v = ZQMMStandin::Volume(kVol);
    EXPECT_TRUE(v.full);
    EXPECT_EQ(v.fullReason, 42010);
    EXPECT_TRUE(v.mountPathOffline);
    auto offline = zqcontrol::Recorder::Calls(zqcontrol::server::kOpZQMMmountPathSetMountPathOfflineByVolume);
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0].detail, std::to_string(kVol) + " 1 1");  // volume, offline, reason 1
    EXPECT_FALSE(EntryExists(volume + "/CHUNK_14"));
}

// The expected length is the recorded size plus 1024, rounded up to 65536. So 64512 just fits one
// block, 64513 needs two, and 0 still means one block.
TEST_F(DiskTest, ChunkFileSizeMustMatchTheDatabaseSizeRoundedToTheBlock) {
    auto fs = Disk();
    struct Case {
        long long db;
        long long expected;
    } const cases[] = {{0, 65536}, {64512, 65536}, {64513, 131072}, {131072 - 1024, 131072}};
    std::string const file = volume + "/sized";
    for (auto const& c : cases) {
        fs->setChunkPhysicalSizeInDB(c.db);
        WriteFile(file, static_cast<size_t>(c.expected));
        EXPECT_TRUE(fs->validateChunkSize(file.c_str())) << c.db;
        // One byte too few is enough to fail with 1208, whereas a file that is not there gives
        // 993.
        WriteFile(file, static_cast<size_t>(c.expected - 1));
        EXPECT_FALSE(fs->validateChunkSize(file.c_str())) << c.db;
        EXPECT_EQ(fs->MediaFSGetLastError(), 1208);
    }
    EXPECT_FALSE(fs->validateChunkSize((volume + "/missing").c_str()));
    EXPECT_EQ(fs->MediaFSGetLastError(), 993);
}

TEST_F(DiskTest, CloseRefusesAChunkWhoseSizeDiffersFromTheDatabase) {
    auto fs = Disk();
    auto id = ChunkId(15);
    ASSERT_EQ(fs->Create(&id, 0), 0);
    auto b = Pattern(kBlock, 2);
    bool eom = false;
    ASSERT_EQ(fs->Write2(b.data(), b.size(), eom), kBlock);
    ASSERT_EQ(fs->Write2(b.data(), b.size(), eom), kBlock);
    fs->setChunkPhysicalSizeInDB(kBlock - 1024);  // one block recorded, two on disk
    // 64512 recorded means 65536 expected, but 131072 bytes are on disk. Close reports this with
    // 1208 instead of accepting the longer file.
    EXPECT_EQ(fs->Close(), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 1208);
}

TEST_F(DiskTest, OpeningMissingOrUnreadableChunksGivesTheirCodes) {
    auto fs = Disk(2);
    auto id = ChunkId(77);
    EXPECT_EQ(fs->Open(&id, false), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 1005);  // the volume folder is there, the chunk is not

    // The recorded size of 0 calls for 65536 bytes, so a file of 1000 bytes is refused at Open,
    // before anything is read.
    WriteFile(volume + "/CHUNK_78", 1000);
    auto wrong = ChunkId(78);
    wrong.m_nPhysicalSize = 0;
    EXPECT_EQ(fs->Open(&wrong, false), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 1208);

    WriteFile(volume + "/CHUNK_79", kBlock);
    auto good = ChunkId(79);
    good.m_nPhysicalSize = kBlock - 1024;
    ASSERT_EQ(fs->Open(&good, false), 0);
    // Armed after Open, so that the error meets the first data read.
    zqcontrol::Faults::FailNth(fsctl::kOpRead, 1, FXErrorUtil::kFamilyErrNo, EIO);
    char buf[16];
    EXPECT_EQ(fs->Read(buf, sizeof buf), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 979);

    std::filesystem::remove_all(volume);
    EXPECT_EQ(fs->Open(&id, false), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 993);  // no volume folder either
}

// For header version 1 the file is found by archive file folder and sequence number,
// AF_21/CHUNK_3. The chunk number 900 is not used, and no file of that name exists, so a
// successful Open proves the path.
TEST_F(DiskTest, OldLayoutChunksAreReadFromTheirArchiveFileFolder) {
    std::filesystem::create_directories(volume + "/AF_21");
    WriteFile(volume + "/AF_21/CHUNK_3", kBlock);
    auto fs = Disk(2);
    auto id = ChunkId(900);
    id.m_nChunkHeaderVersion = 1;
    id.m_nChunkSeqNumber = 3;
    id.m_nPhysicalSize = kBlock - 1024;
    EXPECT_EQ(fs->Open(&id, false), 0) << fs->ErrorText();
}

// The system error of the failed identity change is not passed on; the caller sees 751 in its
// place.
TEST_F(DiskTest, ImpersonationFailureAtCreateIsReportedAs751) {
    auto fs = Disk();
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1, FXErrorUtil::kFamilyErrNo, EPERM);
    auto id = ChunkId(16);
    EXPECT_EQ(fs->Create(&id, 0), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 751);
}

// Each row writes a chunk, closes it as read-only and compares the access time with the change
// time plus the retention. For a change time of 1700000000, 365 days give 1731536000, which is
// below 2^31. 10000 days give 2564000000, folded down to 416516352. 30000 days would fold to
// 2144516352 and are therefore capped.
TEST_F(DiskTest, WormCloseMakesTheChunkReadOnlyWithItsRetentionInTheAccessTime) {
    // Expected retention ends from the chunk's change time c, worked out by hand: below
    // 2^31 as is; above it folded down by 2^31; past the folded maximum capped at
    // 1041397199; with SmartLock never changed. Change times of today lie near 1.7e9.
    struct Case {
        unsigned long days;
        bool smartLock;
        int64_t (*expected)(int64_t c);
    } const cases[] = {
        {365, false, [](int64_t c) { return c + 31536000; }},
        {10000, false, [](int64_t c) { return c + 864000000 - 2147483648; }},
        {30000, false, [](int64_t) { return int64_t{1041397199}; }},
        {30000, true, [](int64_t c) { return c + 2592000000; }},
    };
    // Counted up for each row, because Create refuses a number whose file is already there.
    int64_t chunk = 100;
    for (auto const& c : cases) {
        // The setting stays on once made, so the SmartLock row has to be the last.
        if (c.smartLock) SetReg("EnableIsilonSmartLock", "1");
        auto fs = Disk();
        fs->SetChunkAsReadOnly(c.days);
        auto id = ChunkId(++chunk);
        ASSERT_EQ(fs->Create(&id, 0), 0);
        auto b = Pattern(kBlock, 3);
        bool eom = false;
        ASSERT_EQ(fs->Write2(b.data(), b.size(), eom), kBlock);
        fs->setChunkPhysicalSizeInDB(kBlock - 1024);
        struct stat before{};
        // Taken before Close, because changing the mode and the times there moves the change time
        // on.
        ASSERT_EQ(::stat(fs->ChunkFileName().c_str(), &before), 0);
        ASSERT_EQ(fs->Close(), 0) << c.days;
        struct stat after{};
        ASSERT_EQ(::stat((volume + "/CHUNK_" + std::to_string(chunk)).c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0444u) << c.days;
        int64_t const expected = c.expected(static_cast<int64_t>(before.st_ctime));
        // The close may see a change time a second later than this test did.
        EXPECT_NEAR(static_cast<double>(after.st_atime), static_cast<double>(expected), 2.0) << c.days;
        ZQMMStandin::Reset();
    }
}

// The volume folder holds a 3 MB file and at most half a block of a chunk that failed. The
// reported size is 3, so the part of a megabyte is dropped and not rounded up.
TEST_F(DiskTest, VolumeSizeIsReportedInWholeMegabytes) {
    fsctl::SetFreeSpaceOverride(mountPath, 100ull << 20);
    WriteFile(volume + "/CHUNK_1", 3 << 20);
    auto fs = Disk();
    auto id = ChunkId(2);
    ASSERT_EQ(fs->Create(&id, 0), 0);
    zqcontrol::Knobs::Set(fsctl::kDiskFullAfterBytes, kBlock / 2);
    auto b = Pattern(kBlock, 1);
    bool eom = false;
    EXPECT_EQ(fs->Write2(b.data(), b.size(), eom), -1);
    // The limit is lifted before the size is updated, leaving only the files themselves to decide
    // the result.
    zqcontrol::Knobs::Erase(fsctl::kDiskFullAfterBytes);
    EXPECT_EQ(fs->updateVolumeSize(), 0);
    EXPECT_EQ(ZQMMStandin::Volume(kVol).sizeMB, 3);
}

// A chunk's files are named by its number alone: one already there (another backup's chunk
// of that number, as a second platform home on the folder would meet) fails the creation
// with 975 and keeps every byte; the media trailer is the volume's and is written anew.
TEST_F(DiskTest, CreatingAChunkNeverCutsAFileOfThatNumberAlreadyThere) {
    struct Case {
        char const* name;
        int kind;
        char const* file;
        bool kept;
    } const cases[] = {
        {"chunk", MediaFSArchiveFileId_t::KIND_CHUNK, "CHUNK_12", true},
        {"chunk-map trailer", MediaFSArchiveFileId_t::KIND_CHUNK_MAP_TRAILER, "CHUNKMAP_TRAILER_12", true},
        {"media trailer", MediaFSArchiveFileId_t::KIND_MEDIA_TRAILER, "MEDIA_TRAILER", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = volume + "/" + c.file;
        std::string const theirs = "another backup's bytes";
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before Create looks at it.
        std::ofstream(path, std::ios::binary) << theirs;
        auto fs = Disk();
        auto id = ChunkId(12, c.kind);
        EXPECT_EQ(fs->Create(&id, 0), c.kept ? -1 : 0);
        std::string const now = zqtest::FileText(path);
        if (c.kept) {
            EXPECT_EQ(now, theirs);
            EXPECT_EQ(fs->MediaFSGetLastError(), MMErr::kFileExists);
            EXPECT_NE(fs->ErrorText().find(path + ". Backup file already exists on the path " + volume), std::string::npos)
                << fs->ErrorText();
            EXPECT_TRUE(fs->ChunkFileName().empty());
        } else {
            // The old trailer is emptied by Create itself, before any data is written.
            EXPECT_EQ(now, "");
        }
    }
}

// A chunk closed without data (its header alone, nothing recorded for it) leaves no file,
// so that its number, handed out again, is created anew; a chunk that holds data stays. A
// file that cannot be removed stays, and the number's next creation fails on it.
TEST_F(DiskTest, AChunkClosedWithoutDataLeavesNoFileAndItsNumberIsCreatedAgain) {
    std::string const path = volume + "/CHUNK_12";
    auto fs = Disk();
    // Retention is requested as well, to show that a chunk without data is removed and not kept as
    // a read-only file.
    fs->SetChunkAsReadOnly(365);
    auto id = ChunkId(12);
    auto header = Pattern(kBlock, 1);
    bool eom = false;
    ASSERT_EQ(fs->Create(&id, 0), 0) << fs->ErrorText();
    ASSERT_EQ(fs->Write2(header.data(), header.size(), eom), kBlock);
    // Zero marks the chunk as holding no data. The size comparison alone would not notice, since 0
    // rounds up to the one block that is on disk.
    fs->setChunkPhysicalSizeInDB(0);
    ASSERT_EQ(fs->Close(), 0) << fs->ErrorText();
    EXPECT_FALSE(EntryExists(path));

    // The same object creates the same number again, which works only because Close removed the
    // file.
    ASSERT_EQ(fs->Create(&id, 0), 0) << fs->ErrorText();
    auto data = Pattern(2 * kBlock, 2);
    ASSERT_EQ(fs->Write2(data.data(), kBlock, eom), kBlock);
    ASSERT_EQ(fs->Write2(data.data() + kBlock, kBlock, eom), kBlock);
    fs->setChunkPhysicalSizeInDB(2 * kBlock - 1024);
    ASSERT_EQ(fs->Close(), 0) << fs->ErrorText();
    EXPECT_TRUE(FileBytes(path) == data);

    zqcontrol::Faults::FailNth(fsctl::kOpDeleteFile, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    auto other = Disk();
    auto next = ChunkId(13);
    ASSERT_EQ(other->Create(&next, 0), 0) << other->ErrorText();
    ASSERT_EQ(other->Write2(header.data(), header.size(), eom), kBlock);
    other->setChunkPhysicalSizeInDB(0);
    // A failed removal does not fail Close. It shows up later, when the number is created again
    // and its file is found in the way.
    EXPECT_EQ(other->Close(), 0) << other->ErrorText();
    EXPECT_TRUE(FileBytes(volume + "/CHUNK_13") == header);
    EXPECT_EQ(other->Create(&next, 0), -1);
    EXPECT_EQ(other->MediaFSGetLastError(), MMErr::kFileExists);
    EXPECT_TRUE(FileBytes(volume + "/CHUNK_13") == header);
}
