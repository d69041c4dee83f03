// ISAM engine stand-in under a power cut: of records added one by one while SQLite's file calls fail, the table keeps exactly those whose add returned 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/platform/isam/IsamFixture.h"
#include "tests/support/FaultModes.h"
#include "tests/support/InChild.h"
#include "tests/support/PowerCutSweep.h"

namespace {

using namespace isamtest;
namespace fsctl = zqcontrol::fs;

constexpr int kChildRecords = 6;
// The child's exit status: bit i when add i returned 0; this bit when the table did not open.
constexpr int kNotOpened = 1 << 7;

Rec ChildRecordOf(int i) {
    char name[8] = {'n', char('a' + i), 0};
    return MakeRec(static_cast<uint32_t>(253 + i), static_cast<uint32_t>(i % 2), name);
}

// Opens the table, arms the plan (none with nth 0) and adds the records one by one, the
// process dying right after, as a crash would.
int AddAll(Definition& d, zqtest::FaultMode const* mode, uint64_t nth) {
    if (Start() != 0 || Open(d) != 0) return kNotOpened;
    // Calls are counted from the first add on, not with those the parent made before the fork.
    zqcontrol::Faults::Clear();
    if (mode) mode->plan(fsctl::SqliteFileOps(), nth, 0, 5, std::nullopt);
    int added = 0;
    for (int i = 0; i < kChildRecords; ++i) {
        Rec r = ChildRecordOf(i);
        if (ADDREC(d.No(), &r) == 0) added |= 1 << i;
    }
    return added;
}

class IsamCrashTest : public IsamEnv {
protected:
    // A fresh table in a folder of its own, closed, durable.
    std::string NewTable(std::string const& folder) {
        ::mkdir(folder.c_str(), 0700);
        Definition d(folder + "/t");
        EXPECT_EQ(Start(), 0);
        EXPECT_EQ(Create(d), 0);
        EXPECT_EQ(CLISAM(), 0);
        return d.base;
    }
};

TEST_F(IsamCrashTest, AfterAPowerCutTheTableHoldsWhatWasAdded) {
    uint64_t calls = 0;
    {
        Definition d(NewTable(PathIn("clean")));
        ASSERT_EQ(zqtest::CountCallsInChild(fsctl::SqliteFileOps(), [&] { return AddAll(d, nullptr, 0); }, calls),
                  (1 << kChildRecords) - 1);
    }
    ASSERT_GT(calls, uint64_t{kChildRecords});
    int run = 0;
    for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
        for (uint64_t nth : zqtest::SpreadNths(calls)) {
            SCOPED_TRACE(std::string(mode.name) + ", n " + std::to_string(nth));
            std::string const folder = PathIn("run" + std::to_string(run++));
            Definition d(NewTable(folder));
            int const added = zqtest::InChildThenCut(folder, [&] { return AddAll(d, &mode, nth); });
            ASSERT_NE(added, 255);
            ASSERT_EQ(added & kNotOpened, 0);
            EXPECT_NE(added, (1 << kChildRecords) - 1) << "no add met the fault";

            ASSERT_EQ(Start(), 0);
            ASSERT_EQ(Open(d), 0);
            std::vector<Rec> expected;
            std::optional<int> const inFlight = zqtest::InFlightStep(added, kChildRecords);
            int16_t code = -1;
            std::vector<Rec> const held = InOrder(d, kById, &code);
            EXPECT_EQ(code, 0);
            for (int i = 0; i < kChildRecords; ++i) {
                Rec const r = ChildRecordOf(i);
                bool const there = std::find(held.begin(), held.end(), r) != held.end();
                if (added & (1 << i)) {
                    EXPECT_TRUE(there) << "add " << i << " returned 0 but its record is gone";
                } else if (i != inFlight) {
                    EXPECT_FALSE(there) << "add " << i << " failed but its record is there";
                }
                if (there) expected.push_back(r);
            }
            EXPECT_EQ(held, expected);
            EXPECT_EQ(InOrder(d, kByName).size(), expected.size());
            Rec more = MakeRec(1000, 0, "more");
            EXPECT_EQ(ADDREC(d.No(), &more), 0);
            ASSERT_EQ(CLISAM(), 0);
        }
    }
}

}  // namespace
