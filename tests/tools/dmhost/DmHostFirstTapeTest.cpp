// dmhost's first tape backup on a fresh lab: the cartridge the media manager adds for a new
// barcode holds an everyday backup, its file growing only as written, and --help says how
// much it holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/scsi/ZqTapeFile.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"

namespace fs = std::filesystem;

using DmHostFirstTapeTest = dmhosttest::LabHostTest;

TEST_F(DmHostFirstTapeTest, ACartridgeTheHostAddsHoldsAnEverydayBackup) {
    fs::path const src = Source("data", 1, 300000);
    ASSERT_EQ(BackUpToTape({"T1"}, src), 1);
    std::string const path = tapetest::CartridgePath("T1");
    ASSERT_FALSE(path.empty());
    // Far more than a few hundred MB of documents, and not written ahead.
    EXPECT_GE(zqtapelab::TapeFile(path, false).Header().capacity, uint64_t{16} << 30);
    EXPECT_LT(fs::file_size(path), uint64_t{4} << 20);
    dmhost::StreamSummary summary;
    dmhost::HostError error;
    ASSERT_EQ(dmhost::Restore(1, Dir("out").string(), summary, error), 0) << error.text;
    EXPECT_EQ(dmhosttest::Tree(Dir("out") / "data"), dmhosttest::Tree(src));

    auto const [status, out] = dmhosttest::RunDmhost("backup --help");
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("holding " + dmhost::DefaultCartridgeSize() + " (its file in the lab grows as"), std::string::npos)
        << out;
}
