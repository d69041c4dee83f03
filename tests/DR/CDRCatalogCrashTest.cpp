// CDRRestoreUtil's catalogue pass under file faults and a power cut: a rerun over the same catalogue ends with what an uninterrupted pass stores.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/DR/CDRCatalogFixture.h"
#include "tests/support/FaultModes.h"
#include "tests/support/InChild.h"
#include "tests/support/PowerCutSweep.h"

namespace drcatalog {
namespace {

namespace fsctl = zqcontrol::fs;

class CDRCatalogCrashTest : public CDRCatalogPassTest {
protected:
    // The calls a fault may hit: the catalogue's SQLite files and every file of the stand-ins
    // (the saved label and the chunk-map trailer copies).
    static std::vector<std::string> Ops() {
        std::vector<std::string> ops = fsctl::AllFileOps();
        for (std::string const& op : fsctl::SqliteFileOps()) ops.push_back(op);
        return ops;
    }

    // A closed, empty catalogue in a folder of its own; its base path.
    std::string NewCatalogue(std::string const& folder) {
        ::mkdir(folder.c_str(), 0700);
        CDRDatabase db;
        EXPECT_TRUE(db.Init());
        EXPECT_TRUE(db.CreateDb(folder + "/dr"));
        db.Done();
        return folder + "/dr";
    }

    // One pass into the catalogue, the plan armed once the catalogue is open: 0 when it
    // succeeded, 1 when it failed, 2 when the catalogue did not open.
    int Pass(std::string const& folder, zqtest::FaultMode const* mode, uint64_t nth) {
        CDRDatabase db;
        if (!db.Init(folder + "/dr")) return 2;
        zqcontrol::Faults::Clear();
        if (mode) mode->plan(Ops(), nth, 0, 5, std::nullopt);
        std::string path = m_device;
        CatalogUtil util(&db, path.data(), hostkit::kLabTapeMediaType);
        util.SetLogFileName((folder + ".log").c_str());
        util.SetCatalogDbPath(folder);
        return util.CatalogOperation() ? 0 : 1;
    }
};

TEST_F(CDRCatalogCrashTest, ARerunAfterAFaultAndAPowerCutGivesTheCatalogueOfAnUninterruptedPass) {
    FillTape();
    m_db.Done();
    std::vector<std::string> const clean = CleanPass();

    std::string const counted = PathIn("counted");
    NewCatalogue(counted);
    uint64_t calls = 0;
    ASSERT_EQ(zqtest::CountCallsInChild(Ops(), [&] { return Pass(counted, nullptr, 0); }, calls), 0);
    ASSERT_GT(calls, 10u);

    int run = 0;
    int failedRuns = 0;
    for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
        for (uint64_t nth : {uint64_t{1}, calls / 2, calls}) {
            SCOPED_TRACE(std::string(mode.name) + ", n " + std::to_string(nth) + " of " + std::to_string(calls));
            std::string const folder = PathIn("run" + std::to_string(run++));
            NewCatalogue(folder);
            int const status = zqtest::InChildThenCut(folder, [&] { return Pass(folder, &mode, nth); });
            ASSERT_NE(status, 255) << "the pass crashed";
            if (status != 0) ++failedRuns;

            ASSERT_EQ(Pass(folder, nullptr, 0), 0) << "the rerun failed";
            CDRDatabase db;
            ASSERT_TRUE(db.Init(folder + "/dr"));
            EXPECT_EQ(Dump(db), clean);
            db.Done();
        }
    }
    EXPECT_GT(failedRuns, 0) << "no run met its fault";
}

}  // namespace
}  // namespace drcatalog
