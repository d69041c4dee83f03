// nt_fs_tapeTapeCat and ndmp_fs_tape objects: construction, the drive object, space figures.
#include <gtest/gtest.h>

#include "tests/MediaFileSystem/TapeFsFixture.h"

TEST_F(TapeFsTest, ConstructsItsDriveAndInitialises) {
    auto fs = Tape();
    ASSERT_NE(fs->m_pDrive, nullptr);
    EXPECT_TRUE(fs->IsMediaTape());
    EXPECT_EQ(fs->GetMarkType(), fs->m_pDrive->markType());
    EXPECT_EQ(fs->GetFileMarkerSize(), fs->m_pDrive->markSize());
}

TEST_F(TapeFsTest, NdmpHasNoDriveObject) {
    NdmpTapePeer fs(&ctx, kMediaType, kDevice, "filer01", "user", "secret");
    EXPECT_EQ(fs.m_pDrive, nullptr);
    EXPECT_EQ(fs.MediaFSGetLastError(), MMErr::kNoMediaObject);
}
