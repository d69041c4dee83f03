// ZQOnMediaLabelLib: the block size the label reader recorded.
#include <gtest/gtest.h>

#include "platform/label/ZQOnMediaLabelLib.h"

namespace {
struct FakeLabel : ZQOnMediaLabelLib {
    void Read(int32_t blockSize) { SetVolumeBlockSizeUsed(blockSize); }
};
}  // namespace

TEST(ZQOnMediaLabelLibTest, ReportsTheBlockSizeTheReaderRecorded) {
    FakeLabel label;
    EXPECT_EQ(label.GetVolumeBlockSizeUsed(), 0);
    label.Read(262144);
    ZQOnMediaLabelLib const& base = label;
    EXPECT_EQ(base.GetVolumeBlockSizeUsed(), 262144);
}
