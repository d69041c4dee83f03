// CHybridVolumesIndexFile: volumes answered once and cached until the table is reset.
#include "platform/control/ZqControl.h"
#include "platform/fs/HybridVolumesIndexFile.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

class HybridVolumesTest : public ZqTestEnv {};

TEST_F(HybridVolumesTest, VolumesAreAnsweredOnceCachedUntilTheTableIsReset) {
    CHybridVolumesIndexFile* table = CHybridVolumesIndexFile::GetInstance();
    EXPECT_EQ(table, CHybridVolumesIndexFile::GetInstance());
    // A lookup answers -1 while a volume is unknown, so the calls before and after Cache tell a
    // miss from the cached 3.
    EXPECT_EQ(table->Open(true), 0);
    EXPECT_EQ(table->GetCacheMPId(11), -1);
    SHybridVolumeRecord rec;
    rec.ullVolumeId = 11;
    rec.ullCacheMountPathId = 3;
    table->Cache(11, rec, "test");
    EXPECT_EQ(table->GetCacheMPId(11), 3);
    EXPECT_EQ(table->GetCacheMPId(12), -1);
    // The pointer taken at the top is used again after this reset, so ResetAll must empty the
    // table without destroying the instance.
    zqcontrol::ResetAll();
    EXPECT_EQ(table->GetCacheMPId(11), -1);

    // Open returns a plain int, so the injected number 5 comes back as it is, without an error
    // object around it.
    zqcontrol::Faults::FailNth(fsctl::kOpHybridOpen, 1, 0, 5);
    EXPECT_EQ(table->Open(false), 5);
}

}  // namespace
