// The export under a power cut: an export whose file calls fail from some point on, or once,
// either reports failure or leaves every capture file whole; after the cut a rerun gives
// exactly the files of an undisturbed export.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/base/YjFile.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/support/FaultModes.h"
#include "tests/support/InChild.h"
#include "tests/support/PowerCutSweep.h"
#include "tests/tape_catalog/TapeCatCaptureFixture.h"

namespace {

using namespace tapecatcapture;
namespace fsctl = zqcontrol::fs;

// Every file call an export makes.
std::vector<std::string> ExportOps() {
    std::vector<std::string> ops = fsctl::AllFileOps();
    ops.insert(ops.end(), {zqcontrol::base::kOpCYjPathExists, zqcontrol::base::kOpCYjDirectoryOpen,
                           zqcontrol::base::kOpCYjDirectoryNext});
    return ops;
}

constexpr int kReported = 1;

TEST_F(TapeCatCaptureTest, PowerCutLeavesWholeFilesOrAFailureAndARerunRepairs) {
    Catalogue c = TwoFilesOneChunk();
    c.AddAFile(13, "gamma", 8, 3, 0x23);
    c.AddChunk(0, 600, 2, 4, "MEDIA02");
    c.AddChunk(0, 601, 3, 4, "MEDIA02");
    c.AddMap(13, 0, 600, 1, 3000);
    c.AddMap(13, 0, 601, 2, 4000);
    c.AddLabel("MEDIA02");
    c.Write(Base());
    ASSERT_TRUE(Export(Capture()));
    auto const reference = Files();

    auto const ops = ExportOps();
    uint64_t calls = 0;
    ASSERT_EQ(zqtest::CountCallsInChild(ops, [&] { return Export(Capture()) ? kReported : 0; }, calls), kReported);
    ASSERT_GT(calls, 20u);

    for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
        // Past the last call: an undisturbed export, then the cut.
        std::vector<uint64_t> nths = zqtest::SpreadNths(calls);
        nths.push_back(calls + 1);
        for (uint64_t nth : nths) {
            SCOPED_TRACE(std::string(mode.name) + ", call " + std::to_string(nth));
            // Each run starts from a finished export, as a repeated job finds its folder.
            ASSERT_EQ(Files(), reference);
            int const status = zqtest::InChildThenCut(PathIn("capture"), [&] {
                mode.plan(ops, nth, FXErrorUtil::kFamilyErrNo, EIO, std::nullopt);
                return Export(Capture()) ? kReported : 0;
            });
            ASSERT_NE(status, 255);
            if (status == kReported) {
                EXPECT_EQ(Files(), reference);
            }
            ASSERT_TRUE(Export(Capture()));
            EXPECT_EQ(Files(), reference);
        }
    }
}

}  // namespace
