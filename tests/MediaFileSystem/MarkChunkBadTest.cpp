// cargohostFSError IsMarkChunkBadMMError: whether a failed chunk read blames the chunk or
// the mount path.
#include <filesystem>

#include "MediaFileSystem/cargohostFS.h"
#include "platform/control/FsControl.h"
#include "platform/fs/FSInitParams.h"
#include "tests/MediaFileSystem/MediaFsFixture.h"

namespace {

CFSInitParams FsParams(uint32_t type, int32_t subType = -1) {
    CFSInitParams p;
    p.iType = type;
    p.iSubType = subType;
    return p;
}

}  // namespace

// For these codes the answer comes from the error, the type and the subtype alone; the mount path
// is not touched.
TEST_F(MediaFsTest, ErrorListsDecideBeforeAnyProbe) {
    struct Case {
        long long error;
        uint32_t type;
        int32_t subType;
        bool bad;
        int reason;
    } const cases[] = {
        {764, 2, 3, false, -7},  // cluster volume: reason untouched
        {764, 0, -1, false, 3759},
        {1204, 1, -1, true, 3763},
        {68013, 0, -1, true, 3763},
        {790, 2, 4, false, 3759},
        {993, 1, -1, true, 3781},
        {44111, 1, -1, true, 3781},
        {1207, 1, -1, false, 3786},
        {12345, 1, -1, false, 3788},
        {52509, 2, 4, false, 3805},
    };
    for (auto const& c : cases) {
        CFSInitParams p = FsParams(c.type, c.subType);
        // Seeded with a value that no other row expects, so the first row can show that reason was
        // not written at all.
        int reason = -7;
        EXPECT_EQ(IsMarkChunkBadMMError(c.error, &p, PathIn("ZQ_MAGNETIC"), &reason), c.bad) << c.error;
        EXPECT_EQ(reason, c.reason) << c.error;
    }
    // Without an open there was no probe. The same code 993 does lead to one in the next test,
    // where the type is 0 instead of 1.
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpOpen), 0u);
    // Null parameters give false, and a null reason pointer is accepted.
    EXPECT_FALSE(IsMarkChunkBadMMError(993, nullptr, "/x", nullptr));
}

TEST_F(MediaFsTest, ProbeOfAHealthyMountPathBlamesTheChunkAndLeavesNothing) {
    std::string const magnetic = PathIn("mp/ZQ_MAGNETIC");
    std::filesystem::create_directories(magnetic + "/V_1/CHUNK_5");
    CFSInitParams p = FsParams(0);
    int reason = 0;
    // The mount path works, so the failed read is put down to the chunk.
    EXPECT_TRUE(IsMarkChunkBadMMError(993, &p, magnetic + "/V_1/CHUNK_5", &reason));
    EXPECT_EQ(reason, 3889);
    EXPECT_FALSE(std::filesystem::exists(magnetic + "/ReadWriteTest.txt"));
    // The single write proves that the probe ran; without it, the missing file above would prove
    // nothing.
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpWrite), 1u);

    // Backslashes count as separators, also on the way to the "ZQ_MAGNETIC" folder: left
    // as they are, that folder would not be found and the chunk would be spared.
    std::string const windows = PathIn("mp") + "\\ZQ_MAGNETIC\\V_1\\CHUNK_5";
    // Cleared so that the 3889 of the first call cannot satisfy the check below.
    reason = 0;
    EXPECT_TRUE(IsMarkChunkBadMMError(993, &p, windows, &reason));
    EXPECT_EQ(reason, 3889);
    EXPECT_FALSE(std::filesystem::exists(magnetic + "/ReadWriteTest.txt"));
}

TEST_F(MediaFsTest, ProbeCasesThatSpareTheChunk) {
    std::string const magnetic = PathIn("mp/ZQ_MAGNETIC");
    std::filesystem::create_directories(magnetic);
    CFSInitParams local = FsParams(0);
    int reason = -1;

    // An empty path, or one without a "ZQ_MAGNETIC" folder, gives nothing to probe: the chunk is
    // spared, reason is set to 0 and no file is opened.
    EXPECT_FALSE(IsMarkChunkBadMMError(993, &local, "", &reason));
    EXPECT_EQ(reason, 0);
    EXPECT_FALSE(IsMarkChunkBadMMError(993, &local, PathIn("plain/V_1"), &reason));
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpOpen), 0u);

    // The path names the folder, but it does not exist on disk, which has a reason of its own.
    EXPECT_FALSE(IsMarkChunkBadMMError(993, &local, PathIn("gone/ZQ_MAGNETIC/V_1"), &reason));
    EXPECT_EQ(reason, 3849);

    // The probe cannot even get its file interface. That says nothing about the chunk, so it is
    // spared.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpGetFileInterfaceInstance, 1, FXErrorUtil::kFamilyErrNo, ENOMEM);
    EXPECT_FALSE(IsMarkChunkBadMMError(993, &local, magnetic, &reason));
    EXPECT_EQ(reason, 3862);

    // A read-only mount path: the first open fails.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EROFS);
    EXPECT_FALSE(IsMarkChunkBadMMError(993, &local, magnetic, &reason));
    EXPECT_EQ(reason, 3901);

    // A failed re-read still removes the probe file.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpRead, 1, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_FALSE(IsMarkChunkBadMMError(993, &local, magnetic, &reason));
    // A failed open and a failed re-read share one reason, 3901.
    EXPECT_EQ(reason, 3901);
    EXPECT_FALSE(std::filesystem::exists(magnetic + "/ReadWriteTest.txt"));

    // For type 2 with subtype 4 the path is a list split by bars, with the directory last. The
    // first string, whose third field is empty, is refused with 3826. The second is complete, and
    // its directory is probed like a local one, with the same result, 3889.
    CFSInitParams ds = FsParams(2, 4);
    EXPECT_FALSE(IsMarkChunkBadMMError(993, &ds, "IP|1||h|3|/a", &reason));
    EXPECT_EQ(reason, 3826);
    std::string const dsPath = "IP|1|2|h|3|" + magnetic;
    EXPECT_TRUE(IsMarkChunkBadMMError(993, &ds, dsPath, &reason));
    EXPECT_EQ(reason, 3889);
}
