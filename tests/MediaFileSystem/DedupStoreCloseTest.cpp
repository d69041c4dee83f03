// SingleInstancerFSClose: the chunk close and what the store reports on the way: empty
// SFiles and indexes, cloud transfers, WORM, the DR reader, and secrets kept out of every
// file.
#include <sys/stat.h>

#include "tests/MediaFileSystem/DedupStoreFixture.h"

namespace {

class DedupStoreCloseTest : public DedupStoreTest {};

// Both cases use chunk 30, so the folder is removed at the end of each round and the mock media
// manager is reset at the start. Without that, the second create would meet the first case's
// files.
TEST_F(DedupStoreCloseTest, SFileAndIndexWithoutEntriesAreDeletedOnDiskOnlyTheIndexOnCloud) {
    struct Case {
        char const* name;
        int cloud;
        bool sfileKept;
    } const cases[] = {{"disk", 0, false}, {"cloud", 5, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ZQMMStandin::Reset();
        // Set before Store(), which hands fsParams to the store's constructor; the cloud number
        // goes in separately as an argument.
        fsParams.iType = c.cloud ? 1 : 0;
        auto s = Store(true, 1, c.cloud);
        ASSERT_EQ(Create(*s, ChunkId(30)), 0);
        // Exactly 3 MB of metadata, 3 * 1048576 bytes, so the cloud case must report 3 uploaded
        // MB, and the disk case 0.
        auto const bytes = Pattern(3 * 1048576, 3);
        int full = 0;
        ASSERT_EQ(s->WriteToMetaData(bytes.data(), static_cast<long>(bytes.size()), &full),
                  static_cast<int>(bytes.size()));
        Slot slot;
        // Opens an SFile but adds neither data nor an index entry, which leaves both the SFile and
        // its index without entries at the close.
        ASSERT_EQ(s->StartDataFile2(kEngine, slot.sfile, slot.offset), 0);
        EXPECT_TRUE(std::filesystem::exists(SFile(30, 1)));
        EXPECT_EQ(s->Close(), 0);
        EXPECT_EQ(std::filesystem::exists(SFile(30, 1)), c.sfileKept);
        EXPECT_FALSE(std::filesystem::exists(ChunkDir(30) + "/SFILE_CONTAINER.idx"));
        EXPECT_EQ(s->CachedInterfaces(), s->QueueSize());
        EXPECT_EQ(ZQMMStandin::Volume(kVol).uploadMB, c.cloud ? 3 : 0);
        std::filesystem::remove_all(ChunkDir(30));
    }
}

TEST_F(DedupStoreCloseTest, OneIndexEntryKeepsEveryFile) {
    auto s = Store();
    ASSERT_EQ(Create(*s, ChunkId(31)), 0);
    PutBlock(*s, 1, Pattern(10, 1), nullptr);
    ASSERT_EQ(s->Close(), 0);
    EXPECT_TRUE(std::filesystem::exists(SFile(31, 1)));
    EXPECT_TRUE(std::filesystem::exists(ChunkDir(31) + "/SFILE_CONTAINER.idx"));
}

// A cache built for reading has one interface and no flusher; the first create of the
// object must give it what writing needs, or the first rotation finds no flusher.
TEST_F(DedupStoreCloseTest, CacheBuiltForReadingIsToppedUpByTheFirstCreate) {
    // One item per SFile makes every block rotate to a new file, so object 6 below ends up in
    // SFile 6.
    SetRegNumber("MaxSFileContainerItems", 1);
    auto s = Store();
    s->SetWriting(false);
    ASSERT_TRUE(s->InitFileInterfaceCache());
    EXPECT_EQ(s->CachedInterfaces(), 1u);
    EXPECT_EQ(s->FreeRequests(), 0u);
    EXPECT_EQ(s->Flusher(), nullptr);
    ASSERT_EQ(Create(*s, ChunkId(32)), 0);
    EXPECT_EQ(s->CachedInterfaces(), 4u);
    EXPECT_EQ(s->FreeRequests(), 4u);
    EXPECT_NE(s->Flusher(), nullptr);
    // Six blocks need six SFiles, more than the four interfaces counted above, so the writes go on
    // past the point where each interface has been used once.
    for (uint64_t object = 1; object <= 6; ++object) PutBlock(*s, object, Pattern(100, 2), nullptr);
    EXPECT_EQ(Checkpoint(*s), 0);
    EXPECT_EQ(s->Close(), 0);
    EXPECT_TRUE(std::filesystem::exists(SFile(32, 6)));
}

// A file interface that cannot be made fails the create that builds the cache (never a
// null in the cache for a later SFile to use); the next create finishes the cache.
TEST_F(DedupStoreCloseTest, AFileInterfaceThatCannotBeMadeFailsTheCreateAndTheNextOneBuildsTheCache) {
    // With no cache yet, call 1 makes the metadata interface and calls 2 to 5 the four SFile
    // interfaces, hence 5 for the last one. The reading case makes its single SFile interface
    // before the fault is armed.
    SetRegNumber("MaxSFileContainerItems", 1);
    struct Case {
        char const* name;
        bool readFirst;
        uint64_t nth;
    } const cases[] = {
        {"the metadata interface", false, 1},    {"the first SFile interface", false, 2},
        {"the last SFile interface", false, 5},  {"topping up a reading cache", true, 2},
    };
    int64_t chunk = 33;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Store();
        if (c.readFirst) {
            s->SetWriting(false);
            ASSERT_TRUE(s->InitFileInterfaceCache());
        }
        zqcontrol::Faults::FailNth(zqcontrol::fs::kOpGetFileInterfaceInstance, c.nth, FXErrorUtil::kFamilyErrNo,
                                   ENOMEM);
        // The increment gives each case its own chunk, 34 to 37. The retry below reuses the same
        // number, so it also shows that a failed create leaves nothing behind that blocks a second
        // one.
        EXPECT_EQ(Create(*s, ChunkId(++chunk)), -1);
        EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kNoInterface);
        zqcontrol::Faults::Clear();
        ASSERT_EQ(Create(*s, ChunkId(chunk)), 0);
        EXPECT_EQ(s->CachedInterfaces(), 4u);
        for (uint64_t object = 1; object <= 5; ++object) PutBlock(*s, object, Pattern(100, 3), nullptr);
        EXPECT_EQ(Checkpoint(*s), 0);
        EXPECT_EQ(s->Close(), 0);
        EXPECT_TRUE(std::filesystem::exists(SFile(chunk, 5)));
    }
}

TEST_F(DedupStoreCloseTest, WormCloseMakesTheChunkReadOnly) {
    auto s = Store();
    s->SetWorm(true);
    ASSERT_EQ(Create(*s, ChunkId(33)), 0);
    PutBlock(*s, 1, Pattern(10, 1), nullptr);
    ASSERT_EQ(Checkpoint(*s), 0);
    ASSERT_EQ(s->Close(), 0);
    EXPECT_EQ(s->GetMetaDataFileName(), "");
    for (auto const& name : Names(ChunkDir(33))) {
        struct stat st {};
        ASSERT_EQ(::stat((ChunkDir(33) + "/" + name).c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries; 0444 means read for owner,
        // group and others, and write for nobody.
        EXPECT_EQ(st.st_mode & 0777, 0444u) << name;
    }
}

TEST_F(DedupStoreCloseTest, DrReaderMakesNoMediaManagerCall) {
    auto s = Store();
    s->SetMediaOpType(DM_USER_APPLN_DR_READER);
    // Cleared after Store(), so that calls recorded while the store was initialised do not count
    // against the two calls under test.
    zqcontrol::Recorder::Clear();
    EXPECT_EQ(s->UpdateNumPhysicalBytes(10), 0);
    s->diskMarkFull(767);
    for (auto const& call : zqcontrol::Recorder::Calls()) {
        // A search with rfind from position 0 can match only at the start, so it returns 0 exactly
        // when the call's name begins with ZQMM.
        EXPECT_NE(call.op.rfind("ZQMM", 0), 0u) << call.op;
    }
}

// In the first case the backslashes become slashes and the path is cut before V_17, giving
// /d1/ZQ_MAGNETIC. The second has no volume folder and stays as it is. The result is written back
// into the caller's record.
TEST_F(DedupStoreCloseTest, MountPathListCutsTheVolumeFolderAndServesTheFirstEntry) {
    auto s = Store();
    struct Case {
        char const* given;
        char const* cached;
    } const cases[] = {
        {"\\d1\\ZQ_MAGNETIC\\V_17\\CHUNK_5", "/d1/ZQ_MAGNETIC"},
        {"/d2/elsewhere", "/d2/elsewhere"},
    };
    for (auto const& c : cases) {
        SMountInfo info;
        info.iMountPathId = 3;
        info.iAMId = 2;
        info.sMountPath = c.given;
        EXPECT_TRUE(s->AddMPInfoToList(info));
        EXPECT_EQ(info.sMountPath, c.cached);
    }
    SMountInfo found;
    ASSERT_TRUE(s->GetMountPathInfo(3, 2, found));
    EXPECT_EQ(found.sMountPath, "/d1/ZQ_MAGNETIC") << "the first record added serves";
}

TEST_F(DedupStoreCloseTest, NoFileHoldsThePassword) {
    {
        // The inner block destroys the store before the scan, so whatever it writes up to and
        // including its destructor is searched too.
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(34)), 0);
        PutBlock(*s, 1, Pattern(10, 1), nullptr);
        ASSERT_EQ(Checkpoint(*s), 0);
        ASSERT_EQ(s->Close(), 0);
        // The chunk already exists and the id does not ask for reuse, so this create must fail.
        EXPECT_NE(Create(*s, ChunkId(34)), 0);  // an error path logs too
    }
    std::string const secret = kPassword;
    size_t files = 0;
    for (auto const& e : std::filesystem::recursive_directory_iterator(Home())) {
        if (!e.is_regular_file()) continue;
        ++files;
        auto const bytes = FileBytes(e.path().string());
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()), bytes.end()) << e.path();
    }
    // Guards against a scan that passes because it found next to nothing to search.
    EXPECT_GT(files, 3u);
}

}  // namespace
