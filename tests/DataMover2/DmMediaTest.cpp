// DmMedia, media for writing: mounting a media group's active volume, spanning to a spare,
// the media object of the mounted volume, and the chunk space limits.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "DataMover2/DataMoverBaseMonitor.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "MediaFileSystem/ndmpTape.h"
#include "MediaFileSystem/nttape.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "hostkit/ScriptedMedium.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInitParams.h"
#include "platform/log/ZQCHMessageBox.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/threads/ZqThread.h"
#include "tests/DataMover2/MoverFixture.h"

namespace {

// Opens the mover's protected members to the tests through using-declarations, so a test can put
// the mover into a chosen state and read the result without running a whole job. The one behaviour
// it changes is the choice of the medium: a test may supply its own, and the rest of the media
// object's creation runs as in ProbeMover.
class MediaMover : public ProbeMover {
public:
    using DataMoverBaseTapeCat::BuildDiskFSInitParams;
    using DataMoverBaseTapeCat::m_bInvalidated;
    using DataMoverBaseTapeCat::m_blockSize;
    using DataMoverBaseTapeCat::m_bNDMP;
    using DataMoverBaseTapeCat::m_bSingleInstanced;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_flushOffset;
    using DataMoverBaseTapeCat::m_dataServerMountPath;
    using DataMoverBaseTapeCat::m_iDriveId;
    using DataMoverBaseTapeCat::m_iDrivePoolId;
    using DataMoverBaseTapeCat::m_iJobType;
    using DataMoverBaseTapeCat::m_iMountRetryCount;
    using DataMoverBaseTapeCat::m_iMountRetrySleepMins;
    using DataMoverBaseTapeCat::m_iSynthFullRetryCount;
    using DataMoverBaseTapeCat::m_iMediaReserved;
    using DataMoverBaseTapeCat::m_iPendingReason;
    using DataMoverBaseTapeCat::m_iVolumeId;
    using DataMoverBaseTapeCat::m_mountPath;
    using DataMoverBaseTapeCat::m_pStagingBuffer;
    using DataMoverBaseTapeCat::m_stagingBufferSize;
    using DataMoverBaseTapeCat::m_ullMaxDedupVolSize;
    using DataMoverBaseTapeCat::m_writeOffset;
    using DataMoverBaseTapeCat::CreateJobClient;
    using DataMoverBaseTapeCat::m_pJobClient;
    using DataMoverBaseTapeCat::MediaWrite;

    // A medium the test installs in place of the one the media type would choose.
    media_fsTapeCat* installed = nullptr;
    // Hands over the installed medium once and clears the pointer, so the same object is not given
    // out a second time: the next creation, for example after another span, chooses by media type
    // again. With nothing installed the call goes straight to the base class.
    int CreateMediaObjectSpecific(int mediaType) override {
        if (installed) {
            m_MediaObject = installed;
            installed = nullptr;
            return 0;
        }
        return ProbeMover::CreateMediaObjectSpecific(mediaType);
    }
};

// A medium of a given block and file-mark size.
class SizedMedium : public ScriptedMedium {
public:
    // Both sizes are in bytes and are written directly to the inherited fields, so a test can use
    // values that no real volume has, such as a block of 0 or of 4 GiB.
    SizedMedium(_JobContext* ctx, long long fileMark, long long block) : ScriptedMedium(ctx) {
        m_nFileMarkerSize = fileMark;
        m_nVolBlockSize = block;
    }
    // Reports the medium as ready although no Init ran, so the sizes set in the constructor are
    // the ones the mover works with.
    bool isInitialized() override { return true; }
};

// A medium not yet initialised, whose read-only chunk settings the test reads back.
class FreshMedium : public ScriptedMedium {
public:
    using ScriptedMedium::ScriptedMedium;
    // Reads the inherited flag that creation of the media object sets when a volume is written
    // under a read-only label. It stays readable through the test's own pointer while the mover
    // holds the medium.
    bool ReadOnlyChunks() const { return m_bChunksReadOnly; }
    int RetentionDays() const { return m_nRetentionDays; }
};

// A filer's file system whose block writes fail with a given last error.
class FailingFiler : public NasMfs {
public:
    // The nas value and the error code come from the test, so one class covers a filer that cannot
    // connect, a filer with another error, and the same error on a medium that is not a filer.
    FailingFiler(_JobContext* ctx, std::string filer, int nas, long long error) : NasMfs(ctx), m_nas(nas), m_error(error) {
        m_sFilerName = std::move(filer);
        m_nVolBlockSize = kBlock;
    }
    static constexpr long long kBlock = 4096;
    // The mover's handling of a failed write depends on this answer: with 1 the connect error is
    // reported with the filer and host names, with 0 the same error is reported without arguments.
    int isNAS() override { return m_nas; }
    bool isInitialized() override { return true; }
    int InitSpecific() override { return 0; }
    int CreateSpecific(MediaFSArchiveFileId_t const*) override { return 0; }
    int OpenSpecific(MediaFSArchiveFileId_t const*) override { return 0; }
    int CloseSpecific(long) override { return 0; }
    // Records the error before returning -1, because the return value alone says only that the
    // write failed. The mover's error code is later expected to equal this recorded value.
    long WriteToMedia(char const*, long, int*) override {
        MediaFSSetLastError(m_error);
        return -1;
    }
    long ReadFromMedia(char*, long) override { return -1; }
    long GetMarkType() const override { return 0; }
    int UpdateNumPhysicalBytes(long long) override { return 0; }
    int getFreeSpaceFromMedia(unsigned long long*) override { return -1; }
    long long GetRemainingSpace() override { return 0; }
    int InitCatalogOperationOnMedia(int) override { return 0; }

private:
    int m_nas;
    long long m_error;
};

// Base for the tests that mount through a media group. The volumes added here live in the central
// server's store and have their folders under the fixture's mount path, so a test can check both
// the records and the files a mover leaves behind.
class MediaTest : public MediaGroupTest<3> {
protected:
    // Adds a volume of the given block size in KB. The mount path id follows from the volume id,
    // for example 51 for volume 11, while drive 6 and drive pool 8 are the same for each volume.
    // The function returns void because ASSERT_ macros need that.
    void AddVolume(int volumeId, long long blockKB = 64, uint32_t sidbFlags = 0, int group = kGroup) {
        ZQMMGroupVolume v;
        v.volumeId = volumeId;
        v.mediaGroupId = group;
        v.mountPath = mountPath;
        v.mountPathId = 40 + volumeId;
        v.blockSizeKB = blockKB;
        v.driveId = 6;
        v.drivePoolId = 8;
        v.sidbFlags = sidbFlags;
        ASSERT_FALSE(ZQMMGroups::AddVolume(v).IsError());
    }

    // The folder a volume is mounted at, for example V_11 below the mount path. It must match what
    // the mover reports as its mount path, since the tests compare the two as strings.
    std::string Folder(int volumeId) const { return mountPath + "/V_" + std::to_string(volumeId); }

    // A write-mode Init that mounts the group's active volume.
    void InitWrite(MediaMover& dm, long long jobId = 77) { ASSERT_EQ(dm.Init(Params(true, kGroup, jobId), nullptr), 0); }
};

// With two volumes in the group, the mount takes 11 and leaves 12 as a spare. The test checks the
// mover's own fields first and then the reservation kept by the media manager, because both must
// name the same volume.
TEST_F(MediaTest, WriteInitMountsTheActiveVolumeAndMakesItsDiskObject) {
    AddVolume(11);
    AddVolume(12);
    MediaMover dm;
    InitWrite(dm);
    EXPECT_EQ(dm.m_iVolumeId, 11);
    EXPECT_EQ(dm.m_iMediaReserved, 1);
    EXPECT_EQ(dm.m_iDrivePoolId, 8);
    EXPECT_EQ(dm.m_iMediaType, 10001);
    EXPECT_EQ(dm.m_mountPath, Folder(11));
    ASSERT_NE(dm.m_MediaObject, nullptr);
    EXPECT_STREQ(dm.m_MediaObject->GetPath(), Folder(11).c_str());
    // The volume was added with 64 KB blocks, and the medium counts in bytes: 64 * 1024 = 65536.
    EXPECT_EQ(dm.m_MediaObject->GetVolBlockSize(), 65536);
    EXPECT_EQ(dm.m_state.load(), DM_NETWORK);

    // The reservation is looked up by the id that the mover stored in its job context, which shows
    // that the id is valid outside the mover too.
    auto res = ZQMMGroups::Reservation(dm.m_jobContext.reservationId);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->volumeId, 11);
    EXPECT_EQ(res->rcid, 5);
    EXPECT_TRUE(res->mounted);
    EXPECT_EQ(ZQMMGroups::ActiveVolume(kGroup), 11);
}

// A span in the normal case: the full volume is closed with its trailer, retired and replaced, and
// the stream goes on with the next one. Afterwards the mover, the group and the reservation must
// all name volume 12.
TEST_F(MediaTest, VolumeAnsweringFullSpansToASpareAfterTheMediaTrailer) {
    AddVolume(11);
    AddVolume(12);
    // The first volume reports less room than a chunk's frame needs.
    zqcontrol::fs::SetFreeSpaceOverride(Folder(11), 100 * 1024);
    MediaMover dm;
    InitWrite(dm);
    // Kept from before the span to show that a span moves the existing reservation to the new
    // volume instead of making a second one.
    int const reservation = dm.m_jobContext.reservationId;
    // Checks the precondition of the test: 100 KB free is below the 192 KB that a chunk needs on
    // 64 KB blocks even without file marks. Otherwise the volume would not count as full.
    ASSERT_LE(dm.m_MediaObject->GetRemainingSpace(), static_cast<long long>(dm.MinChunkFreeKb()) * 1024);
    EXPECT_EQ(dm.handleEndofMedia(21), 0);
    ASSERT_EQ(dm.GetMediaToWrite(true), 0);

    // The trailer belongs on the volume being left. One on volume 12 would mean that it was
    // written after the switch, and would mark the new volume as ended.
    EXPECT_TRUE(std::filesystem::exists(Folder(11) + "/MEDIA_TRAILER"));
    EXPECT_FALSE(std::filesystem::exists(Folder(12) + "/MEDIA_TRAILER"));
    EXPECT_EQ(dm.m_iVolumeId, 12);
    EXPECT_EQ(dm.m_mountPath, Folder(12));
    ASSERT_NE(dm.m_MediaObject, nullptr);
    EXPECT_STREQ(dm.m_MediaObject->GetPath(), Folder(12).c_str());
    EXPECT_EQ(dm.m_jobContext.reservationId, reservation);
    EXPECT_EQ(ZQMMGroups::ActiveVolume(kGroup), 12);
    EXPECT_EQ(ZQMMGroups::Volume(11)->state, ZQMMGroups::kRetired);
    EXPECT_EQ(ZQMMGroups::Reservation(reservation)->volumeId, 12);
    EXPECT_EQ(dm.m_state.load(), DM_NETWORK);
}

// With volume 11 alone in the group, the replacement finds no spare. The old media object is
// already gone by then, so the mover ends without a medium, while the group still has 11 as its
// active volume because nothing took its place.
TEST_F(MediaTest, SpanWithoutASpareFails) {
    AddVolume(11);
    MediaMover dm;
    InitWrite(dm);
    EXPECT_EQ(dm.GetMediaToWrite(true), -1);
    EXPECT_EQ(dm.m_iErrorCode, MMErr::kNoSpareVolumeToReserve);
    EXPECT_EQ(dm.m_MediaObject, nullptr);
    EXPECT_EQ(ZQMMGroups::ActiveVolume(kGroup), 11);
    EXPECT_NE(Log().find("**ERROR** replaceActiveVol failed."), std::string::npos);
}

// The first span leaves volume 11 as full. If the media manager then offers 11 again, writing to
// it would continue on a volume this stream has already closed, so the mover compares the ids and
// fails the span without making a media object.
TEST_F(MediaTest, AVolumeHandedBackAfterASpanFailsTheSpan) {
    AddVolume(11);
    AddVolume(12);
    MediaMover dm;
    InitWrite(dm);
    ASSERT_EQ(dm.GetMediaToWrite(true), 0);
    ASSERT_EQ(dm.m_iVolumeId, 12);
    // The media manager offers the volume the stream left as full once more.
    ASSERT_FALSE(ZQMMGroups::SetVolumeState(11, ZQMMGroups::kSpare).IsError());
    EXPECT_EQ(dm.GetMediaToWrite(true), -1);
    EXPECT_EQ(dm.m_MediaObject, nullptr);
    EXPECT_NE(Log().find("handed back volume [11]"), std::string::npos);
}

// The mover must notice the invalidation before it asks the media manager for anything. Neither a
// replacement nor a mount may be recorded, and volume 11 must stay active, since a stream that is
// already failing should not use up a spare.
TEST_F(MediaTest, SpanOfAMoverInvalidatedWhileUnregisteredStops) {
    AddVolume(11);
    AddVolume(12);
    MediaMover dm;
    InitWrite(dm);
    // What the reservation monitor leaves behind when it invalidates the mover in the
    // window in which the span has given up the monitor lock.
    dm.m_bInvalidated = true;
    dm.m_bErrorOccured = true;
    // Drops the calls recorded by Init, whose own mount would otherwise be counted below.
    zqcontrol::Recorder::Clear();
    EXPECT_EQ(dm.GetMediaToWrite(true), -1);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountReplaceActiveVol), 0u);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountMountActiveVol), 0u);
    EXPECT_EQ(dm.m_MediaObject, nullptr);
    EXPECT_EQ(ZQMMGroups::ActiveVolume(kGroup), 11);
    EXPECT_EQ(dm.m_state.load(), DM_NETWORK);
}

// The staging buffer is as large as one block, so a span to a volume with another block size needs
// a new buffer. That is possible only while the buffer is empty: with 100 staged bytes the span is
// refused and the old buffer stays, because replacing it would lose those bytes.
TEST_F(MediaTest, StagingBufferFollowsTheBlockSizeOfTheSpannedVolume) {
    struct Case {
        char const* name;
        long long nextBlockKB;
        int32_t writeOffset;
        int expect;
        int32_t bufferSize;  // afterwards
        bool sameBuffer;
    };
    Case const cases[] = {
        {"same block size keeps buffer and data", 64, 100, 0, 65536, true},
        {"new block size, empty buffer: reallocated", 128, 0, 0, 131072, false},
        {"new block size with staged data: refused", 128, 100, -1, 65536, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from an empty store and an empty mount path. A span retires volume 11
        // and leaves files behind, and either would change the outcome of the next case.
        std::filesystem::remove_all(PathIn("CentralServer.db"));
        ASSERT_FALSE(ZQMMGroups::AddGroup(kGroup).IsError());
        std::filesystem::remove_all(mountPath);
        AddVolume(11);
        AddVolume(12, c.nextBlockKB);
        MediaMover dm;
        InitWrite(dm);
        // Set by hand after the mount, as no data has been written yet. The values agree with
        // volume 11: one buffer of 65536 bytes for a block size of 65536.
        dm.m_blockSize = 65536;
        dm.m_pStagingBuffer.reset(new char[65536]);
        dm.m_stagingBufferSize = 65536;
        dm.m_writeOffset = c.writeOffset;
        char* const before = dm.m_pStagingBuffer.get();
        // Marks the staged bytes, so the check of the last one, at index 99, shows that the
        // contents survived and not just the pointer.
        std::memset(before, 'd', 100);
        EXPECT_EQ(dm.GetMediaToWrite(true), c.expect);
        EXPECT_EQ(dm.m_stagingBufferSize, c.bufferSize);
        // A reallocated buffer shows in its size: the allocator may hand back the freed address.
        if (c.sameBuffer) {
            EXPECT_EQ(dm.m_pStagingBuffer.get(), before);
            EXPECT_EQ(dm.m_writeOffset, c.writeOffset);
            EXPECT_EQ(before[99], 'd');
        } else {
            EXPECT_EQ(dm.m_blockSize, c.bufferSize);
            EXPECT_EQ(dm.m_writeOffset, 0);
            EXPECT_EQ(dm.m_flushOffset, 0);
        }
    }
}

// After a failed reallocation the mover must not keep a size or offsets that describe the buffer
// it gave up, or later code would write through a null pointer. So the pointer, the size and both
// offsets are all cleared together.
TEST_F(MediaTest, FailedStagingReallocationLeavesNoSizeAndNoOffsets) {
    AddVolume(11);
    AddVolume(12);
    MediaMover dm;
    InitWrite(dm);
    dm.m_blockSize = 65536;
    dm.m_pStagingBuffer.reset(new char[65536]);
    dm.m_stagingBufferSize = 65536;
    // A block that no int32 size can hold: 4 GiB would read as 0.
    dm.installed = new SizedMedium(&dm.m_jobContext, 0, 1LL << 32);
    EXPECT_EQ(dm.GetMediaToWrite(true), -1);
    EXPECT_EQ(dm.m_iErrorCode, MMErr::kNoMemory);
    EXPECT_EQ(dm.m_pStagingBuffer, nullptr);
    EXPECT_EQ(dm.m_stagingBufferSize, 0);
    EXPECT_EQ(dm.m_writeOffset, 0);
    EXPECT_EQ(dm.m_flushOffset, 0);
    EXPECT_NE(Log().find("**ERROR** Could not re allocate memory for write buffer"), std::string::npos);
}

// The limit is a number of MB multiplied by 1048576. The silo default shows why 64 bits are
// needed: 10240 * 1048576 is 10737418240, which would wrap to 2147483648 in 32 bits. Flag bit 2
// selects the silo-to-cloud setting even when bit 1 is set too.
TEST_F(MediaTest, DedupVolumeLimitIsFormedIn64Bits) {
    struct Case {
        char const* name;
        uint32_t sidbFlags;
        // Unset and 0 are separate cases because they take different paths: with -1 the value is
        // absent from the registry, with 0 it is present but does not replace the default.
        long long registryMB;  // -1: not set
        uint64_t expect;
    };
    Case const cases[] = {
        {"silo default", 1, -1, 10240ull * 1048576},
        {"silo to cloud default", 2, -1, 100ull * 1048576},
        {"both flags count as silo to cloud", 3, -1, 100ull * 1048576},
        {"silo stored 0 keeps the default", 1, 0, 10240ull * 1048576},
        {"silo past 4 GiB", 1, 5000000, 5000000ull * 1048576},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(PathIn("CentralServer.db"));
        std::filesystem::remove_all(mountPath);
        ASSERT_FALSE(ZQMMGroups::AddGroup(kGroup).IsError());
        AddVolume(11, 64, c.sidbFlags);
        // Mirrors the mover's choice of the setting: flags 3 & 2 is non-zero, so a volume with
        // both flags reads the cloud name.
        char const* name = c.sidbFlags & 2 ? "DedupMagVolSzMBForSiloToCloud" : "DedupMagVolSzMBForSilo";
        // Removed before each case, so a number stored for an earlier case cannot stand in for the
        // default.
        ZQPlatformInfo().deleteValue(ZqRegNames::kCargohost, name);
        if (c.registryMB >= 0) SetNumber(name, c.registryMB);
        MediaMover dm;
        // Must be set before Init, because the limit is read while the first volume is mounted.
        dm.m_bSingleInstanced = true;
        InitWrite(dm);
        EXPECT_EQ(dm.m_ullMaxDedupVolSize, c.expect);
        EXPECT_TRUE(dm.m_bCheckDedupVolSize);
    }
}

// The space a chunk needs depends on the block size and the file mark. Blocks of 65536 bytes give
// 192 KB, and a file mark of 32768 raises that by two marks, or 64 KB, to 256. A part of a KB is
// rounded up, as the 1000-byte block shows with 13. In each case the reserve is twice the chunk
// value.
TEST_F(MediaTest, MinChunkFreeKbFollowsTheMediumsBlockAndFileMark) {
    struct Case {
        long long fileMark;
        long long block;
        int chunkFreeKb;
        int reserveKb;
    };
    Case const cases[] = {
        {0, 65536, 192, 384},        {0, 4096, 20, 40},          {0, 1000, 13, 26},
        {32768, 65536, 256, 512},    {32768, 262144, 832, 1664}, {0, 0, 0, 0},
    };
    // No Init and so no medium yet: the first two checks cover the defaults of 256 and 512 KB,
    // which the mover uses instead of dereferencing a null media object.
    MediaMover dm;
    EXPECT_EQ(dm.MinChunkFreeKb(), 256);
    EXPECT_EQ(dm.MinReserveKb(), 512);
    EXPECT_NE(Log().find("MinChunkOverheadKb():Invalid Media object.Returning the default"), std::string::npos);
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "F " << c.fileMark << " B " << c.block);
        dm.m_MediaObject = new SizedMedium(&dm.m_jobContext, c.fileMark, c.block);
        EXPECT_EQ(dm.MinChunkFreeKb(), c.chunkFreeKb);
        EXPECT_EQ(dm.MinReserveKb(), c.reserveKb);
        // Releases the medium of this case before the next one is assigned, since the assignment
        // itself only overwrites the pointer.
        dm.DestroyMediaObject();
    }
}

// Base for the tests of the retry rules, which call the retry methods directly on a mover that
// never went through Init. It therefore sets up by hand what those methods use: the media manager
// client and the job id.
class RetryTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        AddVolume(11);
        dm.m_zqmmReserveMount = new ZQMMreserveMount(nullptr);
        dm.m_jobContext.jobId = 77;
    }
    void TearDown() override {
        // Scripted answers are shared by the whole process. Any that were not used up would
        // otherwise be given to the next test.
        zqcontrol::Script::Clear();
        MediaTest::TearDown();
    }
    MediaMover dm;
};

// A table of the retry rules. Errors with a rule of their own come first: those of a synthetic
// full, wrong media, 793 for an aux copy, and media outside the library. The others go by mode,
// where 2 is a restore and 1 a backup. Each row checks the decision, the time slept and both
// counters, because a wrong counter would show only at a later retry.
TEST_F(RetryTest, RetryMountDecisions) {
    struct Case {
        char const* name;
        int mode;
        DataMoverUserAppln app;
        int jobType;
        int error;
        char const* advice;  // scripted retry advice of the media manager, or null
        int maxRetry;
        int sleepMins;
        int count;
        int synthCount;
        bool expect;
        uint64_t sleptMs;
        int countAfter;
        int synthAfter;
    };
    auto const kDef = DM_USER_APPLN_DEFAULT;
    auto const kAux = DM_USER_APPLN_AUX_COPY;
    // How rows read: an approved restore counts its tries, so count 1 of 3 becomes 2, and at 3 of
    // 3 it fails. With a limit of 0 it retries without counting. An approved backup retries even
    // at count 2 of 2 and ignores the configured 5 minutes. A backup without approval is counted
    // and sleeps 2 minutes, or the configured time: 5 minutes is 300000 ms. A synthetic full gets
    // five retries, then its counter returns to 0.
    Case const cases[] = {
        {"synthetic full, source interrupted", 1, kDef, 14, 20004, nullptr, 0, 0, 0, 0, true, 120000, 0, 1},
        {"synthetic full, 340 on its 5th retry", 1, kDef, 14, 340, nullptr, 0, 0, 0, 4, true, 120000, 0, 5},
        {"synthetic full, retries used up", 1, kDef, 14, 20005, nullptr, 0, 0, 0, 5, false, 0, 0, 0},
        {"synthetic full, other error", 1, kDef, 14, 913, "1", 3, 0, 0, 0, false, 0, 0, 0},
        {"wrong media: search finds it", 1, kDef, 1, 913, nullptr, 0, 0, 0, 0, true, 60000, 0, 0},
        {"aux copy never retries 793", 2, kAux, 13, 793, "1", 0, 0, 0, 0, false, 0, 0, 0},
        {"793 of a backup goes to the mode rules", 1, kDef, 1, 793, "1", 0, 0, 0, 0, true, 120000, 0, 0},
        {"media outside library: operator message", 1, kDef, 1, 273, "1", 3, 0, 0, 0, false, 0, 0, 0},
        {"outside library for an aux copy job", 1, kDef, 13, 20008, "1", 0, 0, 0, 0, true, 120000, 0, 0},
        {"restore approved without limit", 2, kDef, 1, 792, "1", 0, 0, 7, 0, true, 120000, 7, 0},
        {"restore approved within limit", 2, kDef, 1, 792, "1", 3, 0, 1, 0, true, 120000, 2, 0},
        {"restore limit reached", 2, kDef, 1, 792, "1", 3, 0, 3, 0, false, 0, 3, 0},
        {"restore not approved", 2, kDef, 1, 792, "0", 3, 0, 0, 0, false, 0, 0, 0},
        {"backup approved: uncounted", 1, kDef, 1, 792, "1", 2, 5, 2, 0, true, 120000, 2, 0},
        {"backup counted retry", 1, kDef, 1, 20011, "0", 2, 0, 0, 0, true, 120000, 1, 0},
        {"backup counted retry, configured sleep", 1, kDef, 1, 20011, "0", 2, 5, 1, 0, true, 300000, 2, 0},
        {"backup limit reached", 1, kDef, 1, 20011, "0", 2, 0, 2, 0, false, 0, 2, 0},
        {"no mode", 0, kDef, 1, 792, "1", 2, 0, 1, 0, false, 0, 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Some rows decide without asking for advice and leave their answer in the queue, so it
        // has to be emptied before the next row.
        zqcontrol::Script::Clear();
        if (c.advice) {
            // The same advice is queued for both questions, as the mode decides whether the mover
            // asks the one for backups or the one for applications.
            zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountShouldBackupRetryOnError, c.advice);
            zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountShouldApplicationRetryOnError, c.advice);
        }
        // One mover serves all rows, so every input of the decision is set anew, including the
        // counters the previous row changed.
        dm.m_iMode = c.mode;
        dm.m_userApplicationType = c.app;
        dm.m_iJobType = c.jobType;
        dm.m_iMaxMountRetry = c.maxRetry;
        dm.m_iMountRetrySleepMins = c.sleepMins;
        dm.m_iMountRetryCount = c.count;
        dm.m_iSynthFullRetryCount = c.synthCount;
        uint64_t const start = ZqTime::NowMs();
        EXPECT_EQ(dm.RetryMount(c.error, 11), c.expect);
        // Compared exactly, which works because the test clock moves on by the time slept and by
        // nothing else. A decision not to retry must not sleep at all.
        EXPECT_EQ(ZqTime::NowMs() - start, c.sleptMs);
        EXPECT_EQ(dm.m_iMountRetryCount, c.countAfter);
        EXPECT_EQ(dm.m_iSynthFullRetryCount, c.synthAfter);
    }
    // This text comes from the row in which a restore has reached its limit: three attempts made,
    // three allowed.
    EXPECT_NE(Log().find("DataMoverBase::RetryMount : Failing mount after [3] attempts. Max Retry Val [3]"),
              std::string::npos);
}

// The search is asked once a minute, after the wait: the answers 0, 0, 1 take three polls, or
// 180000 ms. A true result means that the mount should be tried again, not that the media is
// certain to be there.
TEST_F(RetryTest, MediaSearchPollsUntilFoundOrFailed) {
    dm.m_iMode = 1;
    for (char const* answer : {"0", "0", "1"})
        zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountCheckMediaFound, answer);
    uint64_t start = ZqTime::NowMs();
    EXPECT_TRUE(dm.WaitForMediaSearch(11));
    EXPECT_EQ(ZqTime::NowMs() - start, 180000u);

    // A failed search (915) repeats the mount; any other failure polls on.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMreserveMountCheckMediaFound, 1, FXErrorUtil::kFamilyMM, 104);
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMreserveMountCheckMediaFound, 2, FXErrorUtil::kFamilyMM,
                               MMErr::kMediaSearchFailed);
    start = ZqTime::NowMs();
    EXPECT_TRUE(dm.WaitForMediaSearch(11));
    EXPECT_EQ(ZqTime::NowMs() - start, 120000u);
    EXPECT_EQ(dm.m_iErrorCode, MMErr::kMediaSearchFailed);
    EXPECT_NE(Log().find("CheckMediaFound failed for volume Id [11], error [104]"), std::string::npos);
}

// A set quit flag must end a retry that has already been approved and a search that has found
// nothing yet. The answers are therefore scripted so that without the quit each case would go on,
// and a false result can come only from the flag.
TEST_F(RetryTest, QuitFlagEndsRetriesAndWaitsInBothModes) {
    // So slow a clock that only the quit can end a sleep within the test's life.
    zqcontrol::Clock::SetScaled(1e-4);
    struct Case {
        char const* name;
        int mode;
        int error;
    };
    Case const cases[] = {
        {"backup approved", 1, 792},
        {"restore approved without limit", 2, 792},
        {"media search", 1, 913},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new mover for each case, because the quit flag stays set once it has been raised.
        MediaMover mover;
        mover.m_zqmmReserveMount = new ZQMMreserveMount(nullptr);
        mover.m_iMode = c.mode;
        zqcontrol::Recorder::Clear();
        zqcontrol::Script::Clear();
        // Four answers of each kind, more than one retry uses, so the outcome does not depend on
        // what the media manager says when its script runs out.
        for (int i = 0; i < 4; ++i) {
            zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountShouldBackupRetryOnError, "1");
            zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountShouldApplicationRetryOnError, "1");
            zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountCheckMediaFound, "0");
        }
        // The quit comes from another thread while the mover sleeps or polls a search;
        // the retry must end with it.
        std::thread quitter([&] {
            while (zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountShouldBackupRetryOnError) == 0 &&
                   zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountShouldApplicationRetryOnError) ==
                       0 &&
                   c.error != 913)
                std::this_thread::yield();
            mover.SetQuitFlag();
        });
        EXPECT_FALSE(mover.RetryMount(c.error, 11));
        // The thread uses the mover by reference and must have ended before the mover goes out of
        // scope. Joining here also makes sure that the flag is set for the second call.
        quitter.join();
        // Once set, nothing is retried, and the media manager is not even asked.
        auto mediaManagerCalls = [] {
            size_t n = 0;
            for (auto const& call : zqcontrol::Recorder::Calls())
                if (call.op.rfind("ZQMM", 0) == 0) ++n;
            return n;
        };
        size_t const asked = mediaManagerCalls();
        EXPECT_FALSE(mover.RetryMount(c.error, 11));
        EXPECT_EQ(mediaManagerCalls(), asked);
        // A retry cut short by the quit is not counted as an attempt.
        EXPECT_EQ(mover.m_iMountRetryCount, 0);
    }
}

// The message is put together from names of any length but is cut to 2048 characters. The call
// returns false in each of these cases: telling the operator is all that is done, and the mount is
// not repeated.
TEST_F(RetryTest, OperatorMessageForMediaOutsideTheLibraryIsBounded) {
    dm.m_iMode = 1;
    ZQMMReservation r;
    r.drivePoolId = 8;
    // The message needs both chains of lookups: from the reservation's drive pool 8 to library 2
    // and its alias, and from volume 11 to medium 501 and its barcode.
    dm.m_zqmmReserveMount->SetReservation(r);
    ZQMMVolumeState v;
    v.mediaId = 501;
    ZQMMStandin::SetVolume(11, v);
    ZQMMStandin::SetMedium(501, {"BC0042", "Shelf 3", std::string(5000, 'c')});
    ZQMMStandin::SetDrivePoolLibrary(8, 2);
    // 3000 characters exceed the limit on their own, so the cut falls within the library name and
    // the log's closing bracket follows directly after the 2048th character.
    ZQMMStandin::SetLibraryAlias(2, std::string(3000, 'L'));
    EXPECT_FALSE(dm.WaitForMediaImport(11));
    std::string const log = Log();
    size_t const at = log.find("The required media \"BC0042\" for the Tesmar job 77 is not in the Library \"LLL");
    ASSERT_NE(at, std::string::npos);
    size_t const end = log.find("] \n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - at, 2048u);

    // Without a drive pool there is no message at all; names that are missing read "-".
    ZQMMStandin::SetLibraryAlias(2, "");
    ZQMMStandin::SetMedium(501, {"", "", ""});
    EXPECT_FALSE(dm.WaitForMediaImport(11));
    EXPECT_NE(Log().find("The required media \"-\" for the Tesmar job 77 is not in the Library \"-\""),
              std::string::npos);
    // Without a drive pool the library cannot be looked up, so the mover logs that failure and
    // gives up before composing a text.
    r.drivePoolId = -1;
    dm.m_zqmmReserveMount->SetReservation(r);
    EXPECT_FALSE(dm.WaitForMediaImport(11));
    EXPECT_NE(Log().find("Failed to get the reserved drive pool id"), std::string::npos);
}

// The box is shown once with the text as given, and the result is false: no answer from a local
// box makes the mover retry.
TEST_F(RetryTest, LocalMessageBoxCountsAsCancelled) {
    char text[] = "Insert the media";
    zqcontrol::Recorder::Clear();
    EXPECT_FALSE(dm.PopUpMessageLocally(text));
    auto calls = zqcontrol::Recorder::Calls(zqcontrol::log::kOpZQCHMessageBoxDoModal);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].detail, "Insert the media");
}

// Base for the tests that make a media object from a reservation without a media group or a mount.
// The mover gets by hand what Init would have set: write mode, volume 11 and the client name that
// ends up in the disk parameters.
class MediaObjectTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        dm.m_zqmmReserveMount = new ZQMMreserveMount(nullptr);
        dm.m_iMode = 1;
        dm.m_iVolumeId = 11;
        dm.m_cargohostClientName = "mediahost1";
    }
    // Stores a reservation as a finished mount would leave it. The fixed values reappear in the
    // checks: 9 as the read retry count, 41 as the mount path id and backup as the user name.
    void Reserve(int mediaType, std::string const& mountPoint) {
        ZQMMReservation r;
        r.reservationId = 5;
        r.volumeId = 11;
        r.mediaType = mediaType;
        r.mountPoint = mountPoint;
        r.mountPathId = 41;
        r.hasDriveDetails = true;
        r.driveDetails.m_nReadRetryCount = 9;
        r.driveDetails.m_nFlags = 0x40000000;
        r.mediaInfo.m_sUserName = "backup";
        dm.m_zqmmReserveMount->SetReservation(r);
    }
    MediaMover dm;
};

// Types 1 to 9000 are tape and 10001 is disk, and the rows beside those limits, 0, 9001, 10000 and
// 10002, are refused. NDMP is decided before the type, so even 10001 gives the NDMP file system
// when that flag is set.
TEST_F(MediaObjectTest, MediaTypeChoosesTheFileSystem) {
    std::filesystem::create_directories(Folder(11));
    enum class Made { None, Disk, Tape, Ndmp };
    struct Case {
        char const* name;
        int mediaType;
        bool ndmp;
        int expect;
        int64_t error;
        Made made;
    };
    // No tape drive answers at the folder: a tape file system is made and its Init fails
    // with the drive's error (40012, no valid device); the NDMP one has no drive object at
    // all, which it reports with the same number.
    constexpr int64_t kNoDriveError = MMErr::kNoMediaObject;
    Case const cases[] = {
        {"disk", 10001, false, 0, 0, Made::Disk},
        {"tape 1", 1, false, -1, kNoDriveError, Made::Tape},
        {"tape 9000", 9000, false, -1, kNoDriveError, Made::Tape},
        {"NDMP whatever the type", 10001, true, -1, MMErr::kNoMediaObject, Made::Ndmp},
        {"9001", 9001, false, -1, DmErr::kInvalidMediaType, Made::None},
        {"10000", 10000, false, -1, DmErr::kInvalidMediaType, Made::None},
        {"10002", 10002, false, -1, DmErr::kInvalidMediaType, Made::None},
        {"0", 0, false, -1, DmErr::kInvalidMediaType, Made::None},
        {"negative", -3, false, -1, DmErr::kInvalidMediaType, Made::None},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        dm.DestroyMediaObject();
        // The mover is used again for each row, and the error code of the last failure would
        // otherwise still be there when the disk row or a later one is checked.
        dm.setErrorCode(0);
        dm.m_bNDMP = c.ndmp;
        Reserve(c.mediaType, "C:\\unused");
        auto r = dm.m_zqmmReserveMount->Reservation();
        r.mountPoint = Folder(11);
        dm.m_zqmmReserveMount->SetReservation(r);
        EXPECT_EQ(dm.CreateMediaObject(), c.expect);
        EXPECT_EQ(dm.m_iErrorCode, c.error);
        media_fsTapeCat* const fs = dm.m_MediaObject;
        // A media object whose Init fails stays in place, so the tape and NDMP rows return -1 and
        // still have an object. An invalid type fails earlier and leaves the pointer null.
        EXPECT_EQ(fs != nullptr, c.made != Made::None);
        EXPECT_EQ(dynamic_cast<RealMagneticFS*>(fs) != nullptr, c.made == Made::Disk);
        EXPECT_EQ(dynamic_cast<nt_fs_tapeTapeCat*>(fs) != nullptr, c.made == Made::Tape);
        EXPECT_EQ(dynamic_cast<ndmp_fs_tape*>(fs) != nullptr, c.made == Made::Ndmp);
        // The type is stored even when no medium can be made for it.
        EXPECT_EQ(dm.m_iMediaType, c.mediaType);
    }
    // The drive's own read-retry count replaced the registry's.
    EXPECT_EQ(dm.m_iMaxReadRetry, 9);
}

// The mount point is copied into a fixed buffer of 1024 bytes. A path of 1501 characters is cut to
// 1023, which leaves room for the terminator, and backslashes become slashes so that the rest of
// the mover sees one form of path.
TEST_F(MediaObjectTest, MountPointIsTerminatedAndUsesSlashes) {
    Reserve(10001, "C:\\mp\\V_11");
    ASSERT_EQ(dm.GetMountInfo(), 0);
    EXPECT_EQ(dm.m_mountPath, "C:/mp/V_11");
    EXPECT_EQ(dm.m_iMediaType, 10001);

    // A point that fills the client's buffer arrives without a terminator.
    Reserve(10001, "/" + std::string(1500, 'm'));
    ASSERT_EQ(dm.GetMountInfo(), 0);
    EXPECT_EQ(dm.m_mountPath.size(), 1023u);

    // Makes the next request for the mount point fail. The media manager's error code must reach
    // the mover unchanged, together with a log line naming the volume.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMreserveMountGetMntPnt, 1, FXErrorUtil::kFamilyMM, 20013);
    EXPECT_EQ(dm.GetMountInfo(), -1);
    EXPECT_EQ(dm.m_iErrorCode, 20013);
    EXPECT_NE(Log().find("**ERROR** getMntPnt() Failed for Volume Id = 11"), std::string::npos);
}

// The conversion works in place and keeps the length, one character for one, so no buffer has to
// grow. An empty string and a path that already has slashes come back as they were.
TEST_F(MediaObjectTest, PathConvertTurnsBackslashesOnly) {
    struct Case {
        char const* in;
        char const* out;
    };
    Case const cases[] = {{"C:\\a\\b", "C:/a/b"}, {"", ""}, {"/x/y", "/x/y"}, {"\\\\srv\\share", "//srv/share"}};
    for (Case const& c : cases) {
        std::string s = c.in;
        // data() gives a writable, terminated buffer, which the function can walk through to the
        // end.
        DataMoverBaseTapeCat::pathconvert(s.data());
        EXPECT_EQ(s, c.out);
    }
}

// A disaster recovery reader works without the media manager, so there is no reservation to ask.
// It keeps the mount path and media type it was given, and ids that would come from a reservation
// are set to 0, along with an empty user name and password.
TEST_F(MediaObjectTest, DrReaderDiskStreamHasNoReservationDetails) {
    dm.m_userApplicationType = DM_USER_APPLN_DR_READER;
    // The fixture's client is released first, and the pointer is then cleared so that the mover
    // takes the path without a reservation.
    delete dm.m_zqmmReserveMount;
    dm.m_zqmmReserveMount = nullptr;
    dm.m_mountPath = Folder(11);
    dm.m_iMediaType = 10001;
    dm.m_iMaxReadRetry = 4;
    dm.m_iDriveId = 6;
    ASSERT_EQ(dm.GetMountInfo(), 0);
    EXPECT_EQ(dm.m_iVolumeId, 0);
    EXPECT_EQ(dm.m_iDriveId, 0);
    EXPECT_EQ(dm.m_mountPath, Folder(11));

    CFSInitParams fs;
    // A value other than 0, to show that the mount path id is really overwritten and not just left
    // at its default.
    fs.iMountPathID = 77;
    ASSERT_TRUE(dm.BuildDiskFSInitParams(fs));
    EXPECT_EQ(fs.iMountPathID, 0);
    EXPECT_EQ(fs.iType, 0u);
    EXPECT_EQ(fs.Host.sPath, Folder(11));
    EXPECT_TRUE(fs.User.sUserName.empty());
    EXPECT_TRUE(fs.User.sPassword.empty());
    dm.CreateMediaObject();
    // With no reservation there are no drive details either, so the mover's own retry count of 4
    // stays.
    EXPECT_EQ(dm.m_iMaxReadRetry, 4);
}

// The counterpart to a data server path: a plain folder gives type 0 and subtype -1, and the id,
// user and client name are taken from the reservation and the mover.
TEST_F(MediaObjectTest, DiskParametersOfAnOrdinaryMountPath) {
    Reserve(10001, Folder(11));
    ASSERT_EQ(dm.GetMountInfo(), 0);
    CFSInitParams fs;
    ASSERT_TRUE(dm.BuildDiskFSInitParams(fs));
    EXPECT_EQ(fs.iType, 0u);
    EXPECT_EQ(fs.iSubType, -1);
    EXPECT_EQ(fs.iMountPathID, 41);
    EXPECT_EQ(fs.User.sUserName, "backup");
    EXPECT_EQ(fs.sClientName, "mediahost1");
    EXPECT_FALSE(dm.m_dataServerMountPath.bIsDataServMP);
}

// Media groups, volumes and reservations are the central server's: a restore in another
// process sees what a backup here mounted, and mounts there change what this one sees.
TEST_F(MediaTest, GroupsVolumesAndReservationsAreSharedBetweenProcesses) {
    AddVolume(11);
    AddVolume(12);
    ZQMMreserveMount here(nullptr);
    here.setRCID(5);
    ASSERT_EQ(here.mountActiveVol("mediahost1", kGroup, 1), 0);
    int const reservation = here.getReservationId();

    // The child gets a copy of the parent's memory, so a change it makes to its own objects never
    // reaches the parent. What the parent sees afterwards must have gone through the shared store.
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Child: exits 0 only when it sees the parent's state and can change it.
        auto res = ZQMMGroups::Reservation(reservation);
        // Tests first that the parent's mount is visible. The chain of && stops at the first
        // failure, so the child changes nothing when its view is already wrong.
        bool ok = res && res->volumeId == 11 && res->mounted && res->rcid == 5 &&
                  ZQMMGroups::ActiveVolume(kGroup) == 11 && ZQMMGroups::Volume(12)->state == ZQMMGroups::kSpare;
        ZQMMreserveMount there(nullptr);
        // Joins the child's client to the parent's reservation. The replacement and the mount then
        // act on that reservation, whose volume becomes 12 and whose client becomes mediahost2.
        there.setReservationId(reservation);
        ok = ok && there.replaceActiveVol(kGroup, reservation, 0) == 0 &&
             there.mountActiveVol("mediahost2", kGroup, 1) == 0 && there.getVolumeID() == 12;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ZQMMGroups::ActiveVolume(kGroup), 12);
    EXPECT_EQ(ZQMMGroups::Volume(11)->state, ZQMMGroups::kRetired);
    auto res = ZQMMGroups::Reservation(reservation);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->volumeId, 12);
    EXPECT_EQ(res->client, "mediahost2");

    // The parent releases volume 12, which the child mounted, under the reservation it made
    // itself. After that the reservation must be gone from the store.
    EXPECT_EQ(here.unmountUnreserveVol("mediahost1", 8, 12, reservation, 1), 0);
    EXPECT_FALSE(ZQMMGroups::Reservation(reservation).has_value());
}

// When the retries of the first mount are used up, the setting EnabledSpanUponError lets the mover
// replace the volume instead of failing the stream. The mount count shows the path: one try and
// two retries on 11, then one on 12, which makes 4.
TEST_F(MediaTest, FirstMountFailingForGoodSpansWhenTheUserAsksForIt) {
    AddVolume(11);
    AddVolume(12);
    // Volume 11 is made active by hand, as none of its mounts succeeds in this test.
    ASSERT_FALSE(ZQMMGroups::SetVolumeState(11, ZQMMGroups::kActive).IsError());
    SetNumber("EnabledSpanUponError", 1);
    SetNumber("DataMoverMaxMountRetryValue", 2);
    // The first mount and both counted retries fail; the mount after the span succeeds.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMreserveMountMountActiveVol, 1, FXErrorUtil::kFamilyMM,
                               MMErr::kIoError, 3);
    zqcontrol::Recorder::Clear();
    MediaMover dm;
    InitWrite(dm);
    EXPECT_EQ(dm.m_iVolumeId, 12);
    EXPECT_EQ(ZQMMGroups::Volume(11)->state, ZQMMGroups::kRetired);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountMountActiveVol), 4u);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountReplaceActiveVol), 1u);
    EXPECT_NE(Log().find("Going to span to a new active media as EnabledSpanUponError is set by user."),
              std::string::npos);
}

// A backup onto a volume whose cartridge carries another medium's label: the waits for the
// right media are counted against the backup's mount limit, and the stream fails.
TEST_F(MediaTest, WrongMediaAtEveryMountOfTheActiveVolumeEndsAfterTheCountedWaits) {
    AddVolume(11);
    SetNumber("DataMoverMaxMountRetryValue", 2);
    // More failures than waits: a mount that went on past its limit would end mounted.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMreserveMountMountActiveVol, 1, FXErrorUtil::kFamilyMM,
                               MMErr::kWrongMediaMounted, 7);
    zqcontrol::Recorder::Clear();
    MediaMover dm;
    uint64_t const start = ZqTime::NowMs();
    EXPECT_NE(dm.Init(Params(true, kGroup, 77), nullptr), 0);
    // Seven failures were armed and three used, so the rest are removed before they can affect
    // anything else.
    zqcontrol::Faults::Clear();
    EXPECT_EQ(ZqTime::NowMs() - start, 120000u);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountMountActiveVol), 3u);
    EXPECT_EQ(dm.m_iErrorCode, MMErr::kWrongMediaMounted);
    EXPECT_TRUE(Logged("Failing the mount of volume [0]: the mounted media was still wrong after [2] waits. Max "
                       "Retry Val [2]"));
}

// A mount the media manager reports done without a volume (id below 1) fails the stream:
// no media object is made on it and nothing is written.
TEST_F(MediaTest, AMountThatNamesNoVolumeFailsTheStreamBeforeAnyMediaObject) {
    AddVolume(0);
    MediaMover dm;
    EXPECT_EQ(dm.Init(Params(true, kGroup, 77), nullptr), DmErr::kDmNoMediaToWrite);
    EXPECT_EQ(dm.m_iVolumeId, 0);
    EXPECT_EQ(dm.m_iMediaReserved, 1);
    EXPECT_EQ(dm.m_MediaObject, nullptr);
    EXPECT_TRUE(dm.m_bErrorOccured);
    EXPECT_NE(Log().find("**ERROR** getVolumeID() Failed for MediaGroupId = " + std::to_string(kGroup)),
              std::string::npos);
    EXPECT_TRUE(Logged("Failed to get a media to write the backup data "));
    EXPECT_EQ(Log().find("Successfully mounted Active volume"), std::string::npos);
    DMArchiveFileInit af;
    af.iArchFileId = 21;
    EXPECT_EQ(dm.Create(Params(true, kGroup, 77), af, nullptr), -1);
    // A stream that has failed must not ask for a chunk id, since nothing will be written under
    // it.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetNewChunkId), 0u);
}

// The reservation monitor cannot be had (its thread does not start): the stream fails at its
// first mount with 30005 and pending reason 0x28000038, holds no monitor and writes nothing.
TEST_F(MediaTest, AStreamTheMonitorCannotTakeFailsAtItsMount) {
    AddVolume(11);
    ZQPlatformInfo info;
    // With this value removed the mover does want the monitoring thread, which the check of
    // m_bStartMonitor confirms.
    info.deleteValue(ZqRegNames::kCargohost, "DataMoverDoNotStartMonitoringThread");
    // EAGAIN is the error with which thread creation reports that the system has no resources for
    // another thread.
    zqcontrol::Faults::FailNth(zqcontrol::threads::kOpCreateThread, 1, FXErrorUtil::kFamilyErrNo, EAGAIN);
    MediaMover dm;
    EXPECT_EQ(dm.Init(Params(true, kGroup, 77), nullptr), DmErr::kDmNoMediaToWrite);
    EXPECT_TRUE(dm.m_bStartMonitor);
    EXPECT_EQ(dm.m_iErrorCode, DmErr::kMonitorUnavailable);
    EXPECT_EQ(dm.m_iPendingReason, DmEvent::kMonitorRegistration);
    EXPECT_TRUE(dm.m_bErrorOccured);
    EXPECT_TRUE(Logged("Unable to get handle to the DataMoverMonitor object."));
    EXPECT_TRUE(Logged("Failed to register with the monitoring thread"));
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 0);
    DMArchiveFileInit af;
    af.iArchFileId = 21;
    EXPECT_EQ(dm.Create(Params(true, kGroup, 77), af, nullptr), -1);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetNewChunkId), 0u);
}

// A mount point with fields separated by bars describes a data server instead of a folder. In this
// string the first field is the protocol, the fourth the host and the last the path, and the disk
// parameters become type 2 with the protocol as subtype.
TEST_F(MediaObjectTest, DataServerMountPathGivesDataServerParameters) {
    Reserve(10001, "IP|1|2|dsrv01|3|/export/v11");
    ASSERT_EQ(dm.GetMountInfo(), 0);
    ASSERT_TRUE(dm.m_dataServerMountPath.bIsDataServMP);
    CFSInitParams fs;
    ASSERT_TRUE(dm.BuildDiskFSInitParams(fs));
    EXPECT_EQ(fs.iType, 2u);
    EXPECT_EQ(fs.iSubType, DataServerMountPathInfo::kProtocolIp);
    EXPECT_EQ(fs.Host.sHost, "dsrv01");
    EXPECT_EQ(fs.Host.sPath, "/export/v11");
    EXPECT_EQ(fs.iMountPathID, 41);

    // A later ordinary mount path leaves no data-server description behind.
    Reserve(10001, Folder(11));
    ASSERT_EQ(dm.GetMountInfo(), 0);
    EXPECT_FALSE(dm.m_dataServerMountPath.bIsDataServMP);
    EXPECT_EQ(dm.m_dataServerMountPath.nProtocol, -1);

    // The path after the last bar is empty, so the string does not describe a usable mount path
    // and is refused as a whole.
    Reserve(10001, "IP|1|2|dsrv01|3|");
    EXPECT_EQ(dm.GetMountInfo(), -1);
    EXPECT_NE(Log().find("Cannot parse Data Server mount path info from string [IP|1|2|dsrv01|3|]."),
              std::string::npos);

    // The description is filled in directly to reach the check in the parameter builder with a
    // protocol number it does not accept.
    dm.m_dataServerMountPath.bIsDataServMP = true;
    dm.m_dataServerMountPath.nProtocol = 5;
    CFSInitParams bad;
    EXPECT_FALSE(dm.BuildDiskFSInitParams(bad));
    EXPECT_EQ(dm.m_iErrorCode, DmErr::kInvalidMediaType);
    EXPECT_NE(Log().find("**ERROR** Received Invalid DataServer Protocol type = 5"), std::string::npos);
}

// A read-only label counts only when writing: the medium is then told to make its chunks read-only
// and for how many days, here 90 from the aging rule of the mover's copy. In read mode the same
// label changes nothing, as no chunks are created.
TEST_F(MediaObjectTest, ReadOnlyLabelGivesTheMediumTheChunkRetentionDays) {
    // The rule is stored under the copy id of the mover's own chunk information, because that is
    // the key the retention is looked up by.
    ASSERT_FALSE(centraladmin::SetAgingRule(static_cast<uint32_t>(dm.m_chunkInfo.getCopyId()), 30, 90).IsError());
    struct Case {
        char const* name;
        int mode;
        uint32_t attributes;
        bool readOnly;
        int days;
    };
    Case const cases[] = {
        {"write, read-only label", 1, 0x800000, true, 90},
        {"write, ordinary label", 1, 0, false, 0},
        {"read, read-only label", 2, 0x800000, false, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        dm.DestroyMediaObject();
        dm.m_iMode = c.mode;
        Reserve(10001, Folder(11));
        auto r = dm.m_zqmmReserveMount->Reservation();
        r.hasOmlParams = true;
        r.omlParams.m_nAttributes = c.attributes;
        dm.m_zqmmReserveMount->SetReservation(r);
        // The test keeps its own pointer to read the settings back. The mover holds the medium
        // from its creation on, until the next round destroys it.
        auto* medium = new FreshMedium(&dm.m_jobContext);
        dm.installed = medium;
        ASSERT_EQ(dm.CreateMediaObject(), 0);
        ASSERT_EQ(dm.m_MediaObject, medium);
        EXPECT_EQ(medium->ReadOnlyChunks(), c.readOnly);
        EXPECT_EQ(medium->RetentionDays(), c.days);
    }
}

// When a filer cannot connect, the job's pending reason carries two arguments, the filer and this
// host, so that the operator knows which connection to check. The host is the configured name if
// it is set and fits its buffer, otherwise the client's host name. Any other error, or a medium
// that is no filer, gets the general reason for its code and no arguments.
TEST_F(MediaTest, BlockWriteOfAFilerThatCannotConnectNamesFilerAndHost) {
    constexpr long long kCannotConnect = 0x2700006e;
    struct Case {
        char const* name;
        int nas;
        long long error;
        char const* filer;
        char const* configured;  // sMYHOSTNAME of section NAS, or null
        char const* clientHost;
        int reason;
        std::vector<std::string> args;
    };
    // 256 characters, one step past what the buffer can take with its terminator. The string is a
    // local of its own because the table keeps only a pointer to its text.
    std::string const tooLong(256, 'h');
    Case const cases[] = {
        {"configured host name", 1, kCannotConnect, "filer-07", "ch-nas.lab", "mh1.lab", DmEvent::kFilerCannotConnect,
         {"filer-07", "ch-nas.lab"}},
        {"client host name", 1, kCannotConnect, "filer-07", nullptr, "mh1.lab", DmEvent::kFilerCannotConnect,
         {"filer-07", "mh1.lab"}},
        {"configured name too long for its buffer", 1, kCannotConnect, "filer-07", tooLong.c_str(), "mh1.lab",
         DmEvent::kFilerCannotConnect, {"filer-07", "mh1.lab"}},
        {"no names", 1, kCannotConnect, "", nullptr, "", DmEvent::kFilerCannotConnect, {"", ""}},
        {"other error of a filer", 1, MMErr::kIoError, "filer-07", nullptr, "mh1.lab",
         MMS2BaseError::getEvEventErrorCodeID(MMErr::kIoError), {}},
        {"same error off a filer", 0, kCannotConnect, "filer-07", nullptr, "mh1.lab",
         MMS2BaseError::getEvEventErrorCodeID(kCannotConnect), {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ZQPlatformInfo info;
        info.deleteValue("NAS", "sMYHOSTNAME");
        if (c.configured) {
            ASSERT_NE(info.setString("NAS", "sMYHOSTNAME", c.configured), 0);
        }
        // The recorded job client calls are cleared for each row, as exactly one pending cause is
        // expected below.
        ZQJobClient::ClearCalls();
        MediaMover dm;
        dm.m_iMode = 1;
        dm.m_cargohostHostName = c.clientHost;
        ASSERT_TRUE(dm.CreateJobClient());
        dm.m_zqmmReserveMount = new ZQMMreserveMount(nullptr);
        ZQMMReservation r;
        r.reservationId = 5;
        r.volumeId = 11;
        r.mediaType = 10001;
        r.mountPoint = Folder(11);
        dm.m_zqmmReserveMount->SetReservation(r);
        auto* filer = new FailingFiler(&dm.m_jobContext, c.filer, c.nas, c.error);
        dm.installed = filer;
        ASSERT_EQ(dm.CreateMediaObject(), 0);
        ASSERT_EQ(dm.m_MediaObject, filer);
        // The buffer holds one block and the write brings one whole block, so the data goes to the
        // medium within this call and the failure shows at once instead of at a later flush.
        dm.m_blockSize = FailingFiler::kBlock;
        dm.m_stagingBufferSize = FailingFiler::kBlock;
        dm.m_pStagingBuffer.reset(new char[FailingFiler::kBlock]);
        std::vector<char> const block(FailingFiler::kBlock, 'b');
        EXPECT_EQ(dm.MediaWrite(block.data(), static_cast<int>(block.size()), DM_DATA_TYPE_TAG_DATA), -1);
        EXPECT_EQ(dm.m_iErrorCode, c.error);
        // A failed block write makes the whole mover invalid, so the stream cannot go on after a
        // gap in its data.
        EXPECT_FALSE(dm.IsValid());
        std::vector<ZQJobClientCall> causes;
        for (auto const& call : ZQJobClient::Calls())
            if (call.op == "setPendingCause") causes.push_back(call);
        // One failure must set one cause: a second call would replace the specific reason with
        // another.
        ASSERT_EQ(causes.size(), 1u);
        EXPECT_EQ(causes[0].cause, c.reason);
        EXPECT_EQ(causes[0].messageType, EV_MSG_TYPE_300);
        std::vector<std::string> args;
        for (auto const& a : causes[0].args) {
            EXPECT_EQ(a.kind, EV_ARG_TEXT);
            args.push_back(a.AsText());
        }
        EXPECT_EQ(args, c.args);
        bool const logged =
            Log().find("ERROR: Filer [" + std::string(c.filer) + "] was unable to connect to the CH [" +
                       (c.args.empty() ? std::string() : c.args[1]) +
                       "]. Please check network connectivity between the machines.") != std::string::npos;
        EXPECT_EQ(logged, !c.args.empty());
    }
}

}  // namespace
