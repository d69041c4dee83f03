// SingleInstancerFS write caches: the store's configuration, its aligned write caches, its
// space answers and the failures its write path remembers.
#include <sys/stat.h>

#include "common/DmErrorCodes.h"
#include "platform/base/ZqAssert.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"

namespace {

namespace fsctl = zqcontrol::fs;
constexpr long long kMB = 1048576;

// Adds to the store fixture a way to see what has reached the disk, which differs from what the
// store accepted as long as bytes wait in a cache.
class DedupStoreCacheTest : public DedupStoreTest {
protected:
    // A missing file gives -1, which keeps it apart from a file that exists but is still empty.
    static long long FileSize(std::string const& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }
    std::string MetaFile(int64_t chunk) const {
        return ChunkDir(chunk) + "/CHUNK_META_DATA_" + std::to_string(chunk);
    }
    // A closed chunk whose metadata holds "abcdef".
    void ChunkWithMetadata(int64_t chunk) {
        auto s = Store();
        // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE to stop there as well.
        ASSERT_EQ(Create(*s, ChunkId(chunk)), 0);
        int full = 0;
        ASSERT_EQ(s->WriteToMetaData("abcdef", 6, &full), 6);
        ASSERT_EQ(s->FlushMetaDataFile(), 0);
        ASSERT_EQ(s->Close(), 0);
    }
};

TEST_F(DedupStoreCacheTest, RegistrySettingsShapeCachesLimitsAndQueues) {
    // Each row gives the registry values and the settings expected from them. A cache of 256 KB
    // does not exceed the 512 KB block and becomes 512 + 64 = 576 KB; 0xFFFFFFFB is -5 as a signed
    // 32-bit number and falls back to 1024 like zero. A space check limit of 10 MB stays at the
    // default of 25, whereas 100 is taken.
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, unsigned long>> values;
        uint32_t cacheKB;
        uint32_t blockKB;
        bool incr;
        unsigned long long interval;
        bool perf;
        uint32_t queue;
    } const cases[] = {
        {"defaults", {}, 1024, 512, false, 25 * kMB, true, 4},
        {"cache at or below a block", {{"nSIFSCacheSizeKB", 256}}, 576, 512, false, 25 * kMB, true, 4},
        {"cache 0 falls back", {{"nSIFSCacheSizeKB", 0}}, 1024, 512, false, 25 * kMB, true, 4},
        {"negative cache falls back", {{"nSIFSCacheSizeKB", 0xFFFFFFFBul}}, 1024, 512, false, 25 * kMB, true, 4},
        {"block raised to 64 KiB", {{"nSIFSWriteBlockSizeKB", 32}}, 1024, 64, false, 25 * kMB, true, 4},
        {"incremental chunks", {{"bSIFSDoIncrChunk", 1}}, 1024, 512, true, 25 * kMB, true, 4},
        {"incremental off", {{"bSIFSDoIncrChunk", 0}}, 1024, 512, false, 25 * kMB, true, 4},
        {"space check below default", {{"nSpaceCheckLimitMB", 10}}, 1024, 512, false, 25 * kMB, true, 4},
        {"space check above default", {{"nSpaceCheckLimitMB", 100}}, 1024, 512, false, 100 * kMB, true, 4},
        {"timing off", {{"SIFilePerfLogEnabled", 0}}, 1024, 512, false, 25 * kMB, false, 4},
        {"queue of 6", {{"MaxDelayedFlushQueueSize", 6}}, 1024, 512, false, 25 * kMB, true, 6},
        {"queue 0 becomes 1", {{"MaxDelayedFlushQueueSize", 0}}, 1024, 512, false, 25 * kMB, true, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The values must be in place before Store(), because the cache and block sizes are
        // already checked before a chunk is created.
        for (auto const& [name, value] : c.values) SetRegNumber(name, value);
        auto s = Store();
        EXPECT_EQ(s->CacheSize(), c.cacheKB * 1024u);
        EXPECT_EQ(s->WriteBlock(), c.blockKB * 1024u);
        EXPECT_EQ(s->DoIncrChunk(), c.incr);
        EXPECT_EQ(s->SpaceCheckInterval(), c.interval);
        EXPECT_EQ(s->PerfOn(), c.perf);
        EXPECT_EQ(s->WriteSpeedName(), c.perf ? "SI-FS Write Speed" : "");
        EXPECT_EQ(s->SetBufferedWriteCache(64), 0) << "a second sizing changes nothing";
        EXPECT_EQ(s->CacheSize(), c.cacheKB * 1024u);
        ASSERT_EQ(Create(*s, ChunkId(1)), 0);
        // The queue is looked at only after Create. With nothing waiting to be flushed yet, the
        // cached interfaces and the free requests both number as many as the queue holds.
        EXPECT_EQ(s->QueueSize(), c.queue);
        EXPECT_EQ(s->CachedInterfaces(), c.queue);
        EXPECT_EQ(s->FreeRequests(), c.queue);
        EXPECT_NE(s->Flusher(), nullptr);
        EXPECT_EQ(s->Close(), 0);
        // The next case creates chunk 1 again, and a new chunk fails if its folder is already
        // there; a value left behind would also change the defaults that the next row expects.
        for (auto const& [name, value] : c.values) DeleteReg(name);
        std::filesystem::remove_all(ChunkDir(1));
    }
}

TEST_F(DedupStoreCacheTest, SFileLimitsFollowPathAttributesAndRegistry) {
    // The rows show which source wins: attribute 0x80 raises only the item limit, from 100 to 256,
    // scale-out overrides the attribute for both limits, and the registry row sets 0x80 too yet
    // gets its own 4096 bytes and 7 items.
    struct Case {
        char const* name;
        bool scaleOut;
        uint32_t attributes;
        std::vector<std::pair<char const*, unsigned long>> values;
        unsigned long long size;
        unsigned long long items;
    } const cases[] = {
        {"defaults", false, 0, {}, 64 * kMB, 100},
        {"attribute 0x80", false, 0x80, {}, 64 * kMB, 256},
        {"scale-out", true, 0, {}, 512 * kMB, 8192},
        {"scale-out goes before the attribute", true, 0x80, {}, 512 * kMB, 8192},
        {"registry", false, 0x80, {{"MaxSFileContainerSize", 4096}, {"MaxSFileContainerItems", 7}}, 4096, 7},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetMinFreeMB(0, c.attributes);
        ZQPlatformInfo info;
        // The volume counts as scale-out when its mount path is the one listed here; "/elsewhere"
        // does not match it and gives an ordinary disk.
        info.setString("ScaleOutStorage", "sMarloxPaths", c.scaleOut ? mountPath.c_str() : "/elsewhere");
        for (auto const& [name, value] : c.values) SetRegNumber(name, value);
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(2)), 0);
        EXPECT_EQ(s->MaxSFileSize(), c.size);
        EXPECT_EQ(s->MaxSFileItems(), c.items);
        EXPECT_EQ(s->Close(), 0);
        // A second chunk keeps the limits of the first.
        for (auto const& [name, value] : c.values) SetRegNumber(name, 3);
        // In the registry row both values are now 3, yet the same store must still report 4096 and
        // 7. The other rows set no values, so they only show that the limits stay put from one
        // chunk to the next.
        ASSERT_EQ(Create(*s, ChunkId(3)), 0);
        EXPECT_EQ(s->MaxSFileSize(), c.size);
        EXPECT_EQ(s->MaxSFileItems(), c.items);
        EXPECT_EQ(s->Close(), 0);
        for (auto const& [name, value] : c.values) DeleteReg(name);
        std::filesystem::remove_all(ChunkDir(2));
        std::filesystem::remove_all(ChunkDir(3));
    }
}

// 1 MiB caches, 512 KiB blocks: a write-out that is not a write-all leaves the file on a
// block boundary; a write-all may end anywhere, and the next write-out first brings the
// file back to a boundary.
TEST_F(DedupStoreCacheTest, WriteOutsEndOnWriteBlockBoundaries) {
    auto s = Store();
    ASSERT_EQ(Create(*s, ChunkId(4)), 0);
    std::string const meta = MetaFile(4);
    std::vector<char> written;
    // Sends patterned bytes to the store and keeps a copy in written, the content the finished
    // file must have. A failed ASSERT in here leaves the lambda only, and the bytes are then not
    // added to the copy.
    auto put = [&](size_t n, unsigned seed) {
        auto const bytes = Pattern(n, seed);
        int full = 0;
        ASSERT_EQ(s->WriteToMetaData(bytes.data(), static_cast<long>(n), &full), static_cast<int>(n));
        written.insert(written.end(), bytes.begin(), bytes.end());
    };
    put(s->CacheSize(), 1);
    EXPECT_EQ(FileSize(meta), 0) << "a write of exactly the free bytes is only copied";
    // The cache is full with 1024 KiB, so these 100 KiB force a write-out. Two blocks of 512 KiB
    // go to the file and the new bytes stay in the cache.
    put(100 * 1024, 2);
    EXPECT_EQ(FileSize(meta), 1024 * 1024) << "two whole blocks";
    EXPECT_EQ(s->MetaCacheHeld(), 100u * 1024);
    ASSERT_EQ(s->FlushMetaDataFile(), 0);
    EXPECT_EQ(FileSize(meta), 1124 * 1024) << "a write-all leaves nothing cached";
    // The file now ends at 1124 KiB, 100 KiB past a block boundary, so the next write-out has to
    // add 412 KiB to reach 1536 = 3 * 512 before whole blocks can follow.
    put(2 * 1024 * 1024, 3);
    long long const size = FileSize(meta);
    EXPECT_EQ(size % (512 * 1024), 0) << size;
    // Whatever number of blocks went out, the bytes in the file and those still cached must add up
    // to all bytes accepted, so none is lost or written twice.
    EXPECT_EQ(static_cast<unsigned long long>(size) + s->MetaCacheHeld(), written.size());
    ASSERT_EQ(s->FlushMetaDataFile(), 0);
    EXPECT_TRUE(FileBytes(meta) == written);
    EXPECT_EQ(s->GetMetaDataFileOffset(), static_cast<long long>(written.size()));
    EXPECT_EQ(s->Close(), 0);
}

TEST_F(DedupStoreCacheTest, ChangedGuardWordFailsOnlyThatCache) {
    struct Case {
        char const* name;
        bool front;
    } const cases[] = {{"guard before the cache", true}, {"guard after the cache", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(6)), 0);
        int full = 0;
        auto const bytes = Pattern(1000, 6);
        ASSERT_EQ(s->WriteToMetaData(bytes.data(), 1000, &full), 1000);
        // The guard words are the eight bytes directly before the cache and those directly after
        // its CacheSize() bytes; flipping one bit in either must be noticed.
        unsigned char* guard = c.front ? s->MetaCache() - 8 : s->MetaCache() + s->CacheSize();
        guard[3] ^= 0x10;
        EXPECT_EQ(s->FlushMetaDataFile(), -1);
        EXPECT_EQ(s->MediaFSGetLastError(), DmErr::kCacheCorrupt);
        // An object goes through the data cache of the same store while its metadata cache is
        // already failed, which shows that the two are guarded separately.
        Slot slot;
        ASSERT_EQ(s->StartDataFile2(kEngine, slot.sfile, slot.offset), 0);
        ASSERT_EQ(s->WriteToDataFile(bytes.data(), 1000, &full), 1000);
        SSfileContainerIndexEntry entry;
        entry.ObjectNumber = 1;
        ASSERT_EQ(s->AddSfileContainerIndexEntry(entry), 0);
        EXPECT_EQ(s->FlushDataFile(), 0) << "the data cache keeps working";
        // The write itself still succeeds because ten bytes are only copied into the cache; the
        // changed guard comes to light when the cache is written out.
        ASSERT_EQ(s->WriteToMetaData(bytes.data(), 10, &full), 10);
        EXPECT_EQ(s->FlushMetaDataFile(), -1) << "a changed guard is never repaired";
        // Flipping the same bit a second time puts the guard back as it was before the store is
        // closed.
        guard[3] ^= 0x10;
        s->Close();
        std::filesystem::remove_all(ChunkDir(6));
    }
}

// Bytes of a failed write-out that reached the file are never written again: the file
// takes nothing more, and the next chunk starts with empty caches.
TEST_F(DedupStoreCacheTest, ShortWriteFailsTheFileForGoodAndTheNextChunkStartsClean) {
    auto s = Store();
    ASSERT_EQ(Create(*s, ChunkId(8)), 0);
    int full = 0;
    auto const bytes = Pattern(700 * 1024, 8);
    // 700 KiB fit into the 1 MiB cache, so nothing has reached the file when the fault is set.
    ASSERT_EQ(s->WriteToMetaData(bytes.data(), static_cast<long>(bytes.size()), &full), 700 * 1024);
    zqcontrol::Faults::ShortIo(fsctl::kOpWrite, 1000);
    // Together the two writes make 1400 KiB, more than the cache holds, so this one forces a
    // write-out, which the fault cuts off after 1000 bytes.
    EXPECT_EQ(s->WriteToMetaData(bytes.data(), static_cast<long>(bytes.size()), &full), -1);
    zqcontrol::Faults::Clear();
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kDiskFull);
    EXPECT_EQ(s->GetCurrentTransferCount(), -1);
    EXPECT_TRUE(s->DiskFull());
    // A write that fails outright marks the disk full but leaves this flag off, unlike the free
    // space check in WritePathChecksFreeSpaceEvery25MiB, which sets it while the data is still
    // taken.
    EXPECT_FALSE(s->CloseChunkFlag());
    EXPECT_EQ(s->FreeKB(), 0);
    EXPECT_EQ(ZQMMStandin::Volume(kVol).fullReason, MMErr::kFullVolumeFull);
    EXPECT_EQ(FileSize(MetaFile(8)), 1000);

    // The fault was cleared above, so these refusals come from the failure the store remembers and
    // not from the disk.
    EXPECT_EQ(s->WriteToMetaData(bytes.data(), 10, &full), -1);
    EXPECT_EQ(s->FlushMetaDataFile(), -1);
    EXPECT_EQ(s->Close(), -1);
    auto const onDisk = FileBytes(MetaFile(8));
    ASSERT_EQ(onDisk.size(), 1000u);
    EXPECT_TRUE(std::equal(onDisk.begin(), onDisk.end(), bytes.begin())) << "no byte was written twice";

    // The same store object is used on purpose: the failure and the cached bytes belong to chunk 8
    // and must not reach chunk 9.
    ASSERT_EQ(Create(*s, ChunkId(9)), 0);
    EXPECT_EQ(s->MetaCacheHeld(), 0u);
    ASSERT_EQ(s->WriteToMetaData(bytes.data(), 100, &full), 100);
    ASSERT_EQ(s->FlushMetaDataFile(), 0);
    EXPECT_EQ(s->Close(), 0);
    EXPECT_EQ(FileBytes(MetaFile(9)), std::vector<char>(bytes.begin(), bytes.begin() + 100));
}

TEST_F(DedupStoreCacheTest, ChunkCreateAtTheLowWaterMarkMountsAnotherVolume) {
    // The mark is 1 MB, and free space equal to it already counts as full: 1048576 bytes are
    // refused and one byte more is enough.
    struct Case {
        uint64_t freeBytes;
        int result;
        bool full;
    } const cases[] = {{1048576, 61695, true}, {1048577, 0, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.freeBytes);
        // Clears the full mark that the previous case left on the volume, which would otherwise
        // show up in the checks below.
        ZQMMStandin::Reset();
        SetMinFreeMB(1);
        fsctl::SetFreeSpaceOverride(volume, c.freeBytes);
        auto s = Store();
        EXPECT_EQ(Create(*s, ChunkId(10)), c.result);
        ZQMMVolumeState const v = ZQMMStandin::Volume(kVol);
        EXPECT_EQ(v.full, c.full);
        EXPECT_EQ(v.fullReason, c.full ? MMErr::kFullVolumeFull : 0);
        EXPECT_EQ(s->VolumeFull(), c.full);
        // A refused chunk must leave no folder, since a folder left behind would make a later
        // creation of the same chunk number fail.
        EXPECT_EQ(std::filesystem::exists(ChunkDir(10)), !c.full);
        s->Close();
        std::filesystem::remove_all(ChunkDir(10));
    }
}

// The write path asks for free space once per 25 MiB accepted, never on the distributed
// store; data that finds the disk full is still taken, the caller learns of it by the flag.
TEST_F(DedupStoreCacheTest, WritePathChecksFreeSpaceEvery25MiB) {
    struct Case {
        char const* name;
        bool distributed;
        bool full;
    } const cases[] = {{"disk", false, true}, {"distributed store", true, false}};
    auto const bytes = Pattern(25 * 1048576, 4);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ZQMMStandin::Reset();
        SetMinFreeMB(1);
        ZQPlatformInfo info;
        info.setString("ScaleOutStorage", "sMarloxPaths", c.distributed ? mountPath.c_str() : "/elsewhere");
        // Two MiB are above the 1 MB mark, so Create passes. The free space drops to the mark only
        // afterwards, and therefore only the check in the write path can find it.
        fsctl::SetFreeSpaceOverride(volume, 2 * 1048576);
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(14)), 0);
        fsctl::SetFreeSpaceOverride(volume, 1048576);
        // Starts at -1, a value the checks below do not accept, so a call that leaves the flag
        // untouched is noticed.
        int full = -1;
        ASSERT_EQ(s->WriteToMetaData(bytes.data(), static_cast<long>(bytes.size()) - 1, &full),
                  static_cast<int>(bytes.size()) - 1);
        EXPECT_EQ(full, 0) << "no check before 25 MiB";
        // This byte brings the accepted total to exactly 25 MiB and so sets off the first check.
        EXPECT_EQ(s->WriteToMetaData(bytes.data(), 1, &full), 1) << "the byte is taken";
        EXPECT_EQ(full, c.full ? 1 : 0);
        EXPECT_EQ(s->CloseChunkFlag(), c.full);
        EXPECT_EQ(ZQMMStandin::Volume(kVol).full, c.full);
        // The measured megabyte is reported to the volume only where a check ran; on the
        // distributed store the value is -1.
        EXPECT_EQ(ZQMMStandin::Volume(kVol).freeBytesMB, c.full ? 1 : -1);
        s->Close();
        std::filesystem::remove_all(ChunkDir(14));
    }
}

// The free space measured inside a chunk already lacks what the chunk wrote: the room left is
// the free space from before the chunk less the chunk's bytes, each counted once.
TEST_F(DedupStoreCacheTest, AChunkIsNotCountedTwiceAgainstTheFreeSpace) {
    SetMinFreeMB(1);
    auto const bytes = Pattern(25 * 1048576, 5);
    auto s = Store();
    ASSERT_EQ(Create(*s, ChunkId(15)), 0);
    fsctl::SetFreeSpaceOverride(volume, 10 * 1048576);
    int full = -1;
    // Exactly 25 MiB are accepted in one call, so the free space is measured inside the chunk.
    ASSERT_EQ(s->WriteToMetaData(bytes.data(), static_cast<long>(bytes.size()), &full),
              static_cast<int>(bytes.size()));
    EXPECT_EQ(full, 0);
    // The 10 MiB measured plus the 25 MiB of the chunk give 35 MiB free before the chunk. Taking
    // the chunk off once leaves the 10 MiB of the next check; taking it off the measured value
    // would give -15 MiB.
    EXPECT_EQ(s->FreeKB(), 35 * 1024);
    EXPECT_EQ(s->GetRemainingSpace(), 10 * 1048576);
    s->Close();
    fsctl::ClearFreeSpaceOverride(volume);
    std::filesystem::remove_all(ChunkDir(15));
}

TEST_F(DedupStoreCacheTest, RemainingSpace) {
    // With a maximum of 0 the free space decides: 10 KB less a chunk of 20480 bytes is 10240 -
    // 20480 = -10240. With a maximum set, the room is that maximum less used and chunk, so 100 -
    // 10 - 20 leaves 70 MB whatever the free space says. At 100 - 60 - 40 = 0 the free space is
    // set to 0 as well.
    struct Case {
        long long max, used, chunk, freeKB;
        long long remaining;
        long long freeKBAfter;
    } const cases[] = {
        {0, 0, 20480, 10, -10240, 10},
        {100 * kMB, 60 * kMB, 40 * kMB, 50, 0, 0},
        {100 * kMB, 10 * kMB, 20 * kMB, 50, 70 * kMB, 50},
        {0, 0, 0, 0, 0, 0},
    };
    auto s = Store();
    for (auto const& c : cases) {
        s->SetSpace(c.max, c.used, c.chunk, c.freeKB);
        EXPECT_EQ(s->GetRemainingSpace(), c.remaining);
        EXPECT_EQ(s->FreeKB(), c.freeKBAfter);
    }
}

TEST_F(DedupStoreCacheTest, DiskMarkFullOnlyForFullDiskAndAccessDenied) {
    // Codes 767 and 996 mark the store and the volume full and 5 does not. The last row repeats
    // 767 with the DR reader type, for which the same code must mark nothing.
    struct Case {
        unsigned code;
        int appType;
        bool full;
    } const cases[] = {{767, 0, true}, {996, 0, true}, {5, 0, false}, {767, DM_USER_APPLN_DR_READER, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        ZQMMStandin::Reset();
        auto s = Store();
        s->SetMediaOpType(c.appType);
        s->diskMarkFull(c.code);
        EXPECT_EQ(s->DiskFull(), c.full);
        EXPECT_EQ(ZQMMStandin::Volume(kVol).full, c.full);
    }
}

// A store that is not a deduplicating device would open the chunk's metadata with
// truncation: it refuses the append.
TEST_F(DedupStoreCacheTest, AppendOnAStoreThatIsNoDedupDeviceIsRefused) {
    ASSERT_NO_FATAL_FAILURE(ChunkWithMetadata(11));
    auto s = Store(false);
    // The second argument of ChunkId asks for an append to the existing chunk rather than a new
    // one.
    EXPECT_EQ(Create(*s, ChunkId(11, true)), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), DmErr::kChunkReuse);
    // The refusal has to come before the file is opened, or the six bytes would already be gone.
    EXPECT_EQ(FileBytes(MetaFile(11)), (std::vector<char>{'a', 'b', 'c', 'd', 'e', 'f'}));
}

// A new chunk closed with only its header block and no size committed for it (the backup of
// an empty folder) leaves no folder, and its number can be created anew; one with a record
// behind its header, one committed, and one reopened to append keep theirs whole.
TEST_F(DedupStoreCacheTest, ANewChunkClosedWithOnlyItsHeaderLeavesNoFolder) {
    struct Case {
        char const* name;
        bool record;  // a record written behind the header
        long long committed;
        bool append;
        bool gone;
    } const cases[] = {
        {"its header alone", false, 0, false, true},
        {"a record behind its header", true, 0, false, false},
        {"committed", false, 65536, false, false},
        {"reopened to append", false, 0, true, false},
    };
    int64_t chunk = 30;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ++chunk;
        if (c.append) {
            // An append needs a chunk that is already there, so this case first makes one and its
            // six bytes stay in front of the header in the expected content.
            ASSERT_NO_FATAL_FAILURE(ChunkWithMetadata(chunk));
        }
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(chunk, c.append)), 0);
        std::vector<char> written = c.append ? std::vector<char>{'a', 'b', 'c', 'd', 'e', 'f'} : std::vector<char>{};
        // The header block is exactly one volume block long. Its content is a mere pattern, so the
        // store can tell a chunk with only its header by the size alone.
        std::vector<char> const header = Pattern(static_cast<size_t>(s->GetVolBlockSize()), 5);
        ASSERT_FALSE(header.empty());
        int full = 0;
        ASSERT_EQ(s->WriteToMetaData(header.data(), static_cast<long>(header.size()), &full),
                  static_cast<long>(header.size()));
        written.insert(written.end(), header.begin(), header.end());
        if (c.record) {
            ASSERT_EQ(s->WriteToMetaData("record", 6, &full), 6);
            written.insert(written.end(), {'r', 'e', 'c', 'o', 'r', 'd'});
        }
        // Any committed size other than 0 must keep the folder, though here 65536 need not match
        // the bytes really written.
        s->setChunkPhysicalSizeInDB(c.committed);
        EXPECT_EQ(s->Close(), 0);
        EXPECT_EQ(!std::filesystem::exists(ChunkDir(chunk)), c.gone);
        if (!c.gone) {
            EXPECT_EQ(FileBytes(MetaFile(chunk)), written);
        } else {
            // Creating the same number with the same store shows that the folder is really gone
            // and that the store keeps no trace that would refuse it.
            EXPECT_EQ(Create(*s, ChunkId(chunk)), 0) << s->ErrorText();
            EXPECT_EQ(s->Close(), 0);
        }
    }
}

// A new chunk whose folder is already there is another backup's (a second platform home
// on the volume): its creation fails with 975 and the folder keeps what it holds.
TEST_F(DedupStoreCacheTest, ANewChunkWhoseFolderIsThereFailsAndKeepsItsFiles) {
    ASSERT_NO_FATAL_FAILURE(ChunkWithMetadata(11));
    // Both kinds of store must refuse, as the one that is no dedup device would otherwise truncate
    // the other backup's metadata.
    for (bool dedup : {true, false}) {
        SCOPED_TRACE(dedup);
        auto s = Store(dedup);
        EXPECT_EQ(Create(*s, ChunkId(11)), -1);
        EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kFileExists);
        EXPECT_NE(s->ErrorText().find(ChunkDir(11) + ". Backup file already exists on the path " + volume),
                  std::string::npos)
            << s->ErrorText();
        EXPECT_EQ(FileBytes(MetaFile(11)), (std::vector<char>{'a', 'b', 'c', 'd', 'e', 'f'}));
    }
}

TEST_F(DedupStoreCacheTest, EngineIdMismatchFailsEveryLaterSlotOfTheChunk) {
    {
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(12)), 0);
        // The first object is stored under kEngine, which gives the chunk's SFile index an engine
        // to compare with when the chunk is reopened.
        PutBlock(*s, 1, Pattern(100, 1), nullptr);
        ASSERT_EQ(Checkpoint(*s), 0);
        ASSERT_EQ(s->Close(), 0);
    }
    // Object 1 already uses up a limit of one item. The value is set before the second store is
    // built, so that it applies to the append.
    SetRegNumber("MaxSFileContainerItems", 1);
    auto s = Store();
    ASSERT_EQ(Create(*s, ChunkId(12, true)), 0);
    Slot slot;
    EXPECT_EQ(s->StartDataFile2(kEngine + 1, slot.sfile, slot.offset), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kEngineIdMismatch);
    EXPECT_EQ(s->StartDataFile2(kEngine + 1, slot.sfile, slot.offset), -1) << "no slot without the index";
    // Even the right engine id is refused now, because the mismatch has failed the index for the
    // rest of this chunk.
    EXPECT_EQ(s->StartDataFile2(kEngine, slot.sfile, slot.offset), -1);
    s->Close();
    ASSERT_EQ(Create(*s, ChunkId(13)), 0);
    EXPECT_EQ(s->StartDataFile2(kEngine + 1, slot.sfile, slot.offset), 0) << "the next chunk starts afresh";
    s->Close();
}

TEST_F(DedupStoreCacheTest, OffsetsOfTheDataAndMetadataFiles) {
    auto s = Store();
    EXPECT_EQ(s->GetLastObjectNumber(), 0u) << "no SFile index open";
    ASSERT_EQ(Create(*s, ChunkId(16)), 0);
    int full = 0;
    ASSERT_EQ(s->WriteToMetaData("abc", 3, &full), 3);
    EXPECT_EQ(s->GetMetaDataFileOffset(), 3) << "the logical size counts cached bytes";
    Slot slot;
    ASSERT_EQ(s->StartDataFile2(kEngine, slot.sfile, slot.offset), 0);
    // No data has been written to the slot yet, so the 128 bytes are the SFile's header alone.
    EXPECT_EQ(s->GetFileOffset(SingleInstancer_FS::kModeData), 128) << "the header is cached";
    ASSERT_EQ(s->FlushMetaDataFile(), 0);
    EXPECT_EQ(s->SetMetaDataFileOffset(0), 0);
    EXPECT_EQ(s->SetMetaDataFileOffset(~0ull), 0) << "all ones seeks to the end";
    EXPECT_EQ(s->SetDataFileOffset(0), 0);
    s->Close();
    EXPECT_EQ(s->SetDataFileOffset(0), -1) << "no file open";
}

// After a failed job or a crash the metadata file of a chunk may run on past its last
// commit; an append resumes at the committed size the caller gives and cuts the rest off.
TEST_F(DedupStoreCacheTest, AnAppendResumesAtTheCommittedSizeAndCutsWhatLiesAfterIt) {
    struct Case {
        char const* name;
        size_t tail;  // bytes behind the committed ones
    } const cases[] = {{"nothing behind", 0}, {"uncommitted records", 2 * 48}, {"a torn record", 7}};
    // The number goes up at the start of each case, so the chunks are 31, 32 and 33, and the part
    // after the loop goes on with chunk 33.
    int64_t chunk = 30;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++chunk;
        std::vector<char> committed;
        {
            auto s = Store();
            ASSERT_EQ(Create(*s, ChunkId(chunk)), 0);
            // PutBlock also appends the metadata bytes it writes to committed, which makes that
            // vector the expected content of the metadata file.
            PutBlock(*s, 1, Pattern(300, 1), &committed);
            PutBlock(*s, 2, Pattern(300, 2), &committed);
            ASSERT_EQ(Checkpoint(*s), 0);
            ASSERT_EQ(s->Close(), 0);
        }
        ASSERT_EQ(FileBytes(MetaFile(chunk)), committed);
        // The temporary stream is closed at the end of this statement, so the tail is on disk
        // before the append opens the file.
        std::ofstream(MetaFile(chunk), std::ios::binary | std::ios::app) << std::string(c.tail, 'X');

        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(chunk, true)), 0);
        EXPECT_EQ(s->GetMetaDataFileOffset(), static_cast<long long>(committed.size() + c.tail))
            << "without a size, the append starts at the file's end";
        // An offset past the end would leave a gap of bytes nobody wrote, so it is refused, and
        // the file must keep its length even though the call could have changed it.
        EXPECT_EQ(s->SetMetaDataFileOffset(committed.size() + c.tail + 1), -1) << "beyond the end";
        EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kCorruptData);
        EXPECT_EQ(FileSize(MetaFile(chunk)), static_cast<long long>(committed.size() + c.tail)) << "nothing cut";

        // With no tail this cuts at the file's own end and changes nothing; with the torn record
        // it takes off 7 bytes, with the uncommitted ones 96.
        ASSERT_EQ(s->SetMetaDataFileOffset(committed.size()), 0);
        EXPECT_EQ(s->GetMetaDataFileOffset(), static_cast<long long>(committed.size()));
        EXPECT_EQ(FileSize(MetaFile(chunk)), static_cast<long long>(committed.size()));
        PutBlock(*s, 3, Pattern(300, 3), &committed);
        ASSERT_EQ(Checkpoint(*s), 0);
        ASSERT_EQ(s->Close(), 0);
        EXPECT_EQ(FileBytes(MetaFile(chunk)), committed) << "the new link follows the committed ones";
    }

    // Cached bytes are written out first; all ones resumes behind them.
    auto s = Store();
    ASSERT_EQ(Create(*s, ChunkId(chunk, true)), 0);
    int full = 0;
    ASSERT_EQ(s->WriteToMetaData("abc", 3, &full), 3);
    ASSERT_EQ(s->SetMetaDataFileOffset(~0ull), 0);
    EXPECT_EQ(s->MetaCacheHeld(), 0u);
    EXPECT_EQ(s->GetMetaDataFileOffset(), FileSize(MetaFile(chunk)));
    ASSERT_EQ(s->WriteToMetaData("de", 2, &full), 2);
    ASSERT_EQ(s->Close(), 0);
    auto const bytes = FileBytes(MetaFile(chunk));
    ASSERT_GE(bytes.size(), 5u);
    // The two writes must lie side by side: a gap or an overlap at the point of resumption would
    // break up the five letters.
    EXPECT_EQ(std::string(bytes.end() - 5, bytes.end()), "abcde");
}

TEST_F(DedupStoreCacheTest, ChunkMetadataIndexThatCannotBeCreatedIsDroppedForTheChunk) {
    auto s = Store();
    ASSERT_EQ(Create(*s, ChunkId(17)), 0);
    // A folder in the place of the index file makes its creation fail. It can be put there only
    // after Create, which refuses a new chunk whose folder already exists.
    std::filesystem::create_directory(ChunkDir(17) + "/CHUNK_META_DATA_17.idx");
    SChunkMetaDataIndexEntry entry;
    // Two entries are added because the first meets the failed creation and the second comes after
    // it; both must report success, so that a lost index does not fail the backup.
    for (uint64_t key = 1; key <= 2; ++key) {
        entry.AOffset = key;
        EXPECT_EQ(s->AddChunkMetaDataIndexEntry(entry), 0);
    }
    EXPECT_TRUE(s->ChunkMetaDataIndexExists());
    EXPECT_EQ(s->Close(), 0);
}

TEST_F(DedupStoreCacheTest, OlderPerObjectLayout) {
    auto s = Store(false);
    ASSERT_EQ(Create(*s, ChunkId(18)), 0);
    // The third argument comes first in the file name and the other two form the range: 10, 20, 3
    // gives FILE_3_10-20.
    ASSERT_EQ(s->StartDataFile(10, 20, 3), 0);
    EXPECT_TRUE(std::filesystem::exists(ChunkDir(18) + "/FILE_3_10-20"));
    std::string const path = s->GetDataFileName();
    // The buffer is filled with x, so the string comparison below holds only if the call writes
    // the closing zero byte itself.
    std::vector<char> buffer(path.size() + 1, 'x');
    EXPECT_EQ(s->getSingleInstanceID(buffer.data(), static_cast<int>(path.size()) + 1), 0);
    EXPECT_EQ(std::string(buffer.data()), path);
    // One byte less has room for the path but not for its closing zero, and the call must fail
    // rather than cut the path short.
    EXPECT_EQ(s->getSingleInstanceID(buffer.data(), static_cast<int>(path.size())), -1);
    EXPECT_EQ(s->EndDataFile(), 0);
    s->Close();
}

TEST_F(DedupStoreCacheTest, WritesWithoutAnOpenFileAreRefused) {
    // No chunk is created, so neither file is open, and each refusal must leave its own text in
    // place of the one before it.
    auto s = Store();
    int full = 0;
    EXPECT_EQ(s->WriteToDataFile("x", 1, &full), -1);
    EXPECT_EQ(s->ErrorText(), "WriteToDataFile Failed as data file is not open yet.");
    EXPECT_EQ(s->WriteToMetaData("x", 1, &full), -1);
    EXPECT_EQ(s->ErrorText(), "WriteToMetaData Failed as Meta Data file is not open yet");
}

}  // namespace
