// Media for writing: mounting a media group's active volume, spanning to a spare, the media
// object of the mounted volume, and the chunk space limits.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <filesystem>
#include <string>

#include "MediaFileSystem/RealMagnetic.h"
#include "common/DmErrorCodes.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInitParams.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/DataMover2/MoverFixture.h"
#include "tests/MediaFileSystem/ScriptedMedium.h"

namespace {

class MediaMover : public ProbeMover {
public:
    using DataMoverBaseTapeCat::BuildDiskFSInitParams;
    using DataMoverBaseTapeCat::m_bInvalidated;
    using DataMoverBaseTapeCat::m_blockSize;
    using DataMoverBaseTapeCat::m_bNDMP;
    using DataMoverBaseTapeCat::m_bSingleInstanced;
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_flushOffset;
    using DataMoverBaseTapeCat::m_iDrivePoolId;
    using DataMoverBaseTapeCat::m_iMediaReserved;
    using DataMoverBaseTapeCat::m_iVolumeId;
    using DataMoverBaseTapeCat::m_mountPath;
    using DataMoverBaseTapeCat::m_pStagingBuffer;
    using DataMoverBaseTapeCat::m_stagingBufferSize;
    using DataMoverBaseTapeCat::m_ullMaxDedupVolSize;
    using DataMoverBaseTapeCat::m_writeOffset;

    // A medium the test installs in place of the one the media type would choose.
    media_fsTapeCat* installed = nullptr;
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
    SizedMedium(_JobContext* ctx, long long fileMark, long long block) : ScriptedMedium(ctx) {
        m_nFileMarkerSize = fileMark;
        m_nVolBlockSize = block;
    }
    bool isInitialized() override { return true; }
};

}  // namespace

class MediaTest : public MoverTest {
protected:
    static constexpr int kGroup = 3;

    void SetUp() override {
        MoverTest::SetUp();
        zqcontrol::Clock::SetManual();
        // The reservation monitor is a neighbour's; these streams run without it.
        SetNumber("DataMoverDoNotStartMonitoringThread", 1);
        mountPath = PathIn("mp1");
        ASSERT_FALSE(ZQMMGroups::AddGroup(kGroup).IsError());
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << Log();
        MoverTest::TearDown();
    }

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

    std::string Folder(int volumeId) const { return mountPath + "/V_" + std::to_string(volumeId); }

    // A write-mode Init that mounts the group's active volume.
    void InitWrite(MediaMover& dm, long long jobId = 77) { ASSERT_EQ(dm.Init(Params(true, kGroup, jobId), nullptr), 0); }

    std::string mountPath;
};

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
    EXPECT_EQ(dm.m_MediaObject->GetVolBlockSize(), 65536);
    EXPECT_EQ(dm.m_state.load(), DM_NETWORK);

    auto res = ZQMMGroups::Reservation(dm.m_jobContext.reservationId);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->volumeId, 11);
    EXPECT_EQ(res->rcid, 5);
    EXPECT_TRUE(res->mounted);
    EXPECT_EQ(ZQMMGroups::ActiveVolume(kGroup), 11);
}
