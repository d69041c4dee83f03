// ISAM engine stand-in: the fault knobs of its calls and of SQLite's file calls give their codes and leave the table usable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/platform/isam/IsamFixture.h"

namespace {

using namespace isamtest;
namespace ctl = zqcontrol;
namespace fs = std::filesystem;

std::vector<uint32_t> Ids(Definition const& d) {
    std::vector<uint32_t> ids;
    for (Rec const& r : InOrder(d, kById)) ids.push_back(r.id);
    return ids;
}

class IsamFaultsTest : public IsamEnv {};

TEST_F(IsamFaultsTest, SessionAndOpenFaultsGiveTheirCodes) {
    ctl::Faults::FailNth(ctl::isam::kOpIntIsam, 1, 0, 77);
    EXPECT_EQ(Start(), 77);
    ASSERT_EQ(Start(), 0);

    Definition a(PathIn("a")), b(PathIn("b"));
    ctl::Faults::FailNth(ctl::isam::kOpCreateFile, 2, 0, 33);
    ASSERT_EQ(Create(a), 0);
    EXPECT_EQ(Create(b), 33);
    EXPECT_FALSE(fs::exists(b.base + ".dat"));
    ASSERT_EQ(Create(b), 0);
    ASSERT_EQ(CLISAM(), 0);

    ASSERT_EQ(Start(), 0);
    ctl::Recorder::Clear();
    ctl::Faults::FailNth(ctl::isam::kOpOpenFile, 2, 0, 12);
    EXPECT_EQ(Open(a), 0);
    EXPECT_EQ(Open(b), 12);
    auto const calls = ctl::Recorder::Calls(ctl::isam::kOpOpenFile);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].detail, b.base);
    // The failed open holds no file number.
    Rec r = MakeRec(1, 1, "x");
    EXPECT_EQ(ADDREC(static_cast<int16_t>(a.No() + 5), &r), kIsamBadFileNumber);
    EXPECT_EQ(CLIFIL(&b.file), kIsamBadFileNumber);
    EXPECT_EQ(Open(b), 0);
}

TEST_F(IsamFaultsTest, TheNthAddOrReadFailsAlone) {
    Definition d(PathIn("t"));
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(Create(d), 0);
    ctl::Faults::FailNth(ctl::isam::kOpAddRecord, 2, 0, 37);
    for (uint32_t id = 1; id <= 3; ++id) {
        Rec r = MakeRec(id, 1, "x");
        EXPECT_EQ(ADDREC(d.No(), &r), id == 2 ? 37 : 0) << id;
    }
    EXPECT_EQ(Ids(d), (std::vector<uint32_t>{1, 3}));
    ctl::Faults::FailNth(ctl::isam::kOpReadRecord, 2, 0, 36);
    Rec r{};
    ASSERT_EQ(FRSREC(d.No(kById), &r), 0);
    EXPECT_EQ(NXTREC(d.No(kById), &r), 36);
    // The failed read moved nothing: the next one goes on from the first record.
    ASSERT_EQ(NXTREC(d.No(kById), &r), 0);
    EXPECT_EQ(r.id, 3u);
}

TEST_F(IsamFaultsTest, AFailingSqliteFileCallFailsTheAddAlone) {
    // Calls of each kind during one add: the journal's and the data file's writes and syncs,
    // then the journal's deletion, which commits.
    struct Case {
        char const* op;
        uint64_t nth;
    } const cases[] = {
        {ctl::fs::kOpSqliteWrite, 1},
        {ctl::fs::kOpSqliteWrite, 20},
        {ctl::fs::kOpSqliteSync, 1},
        {ctl::fs::kOpSqliteSync, 3},
        {ctl::fs::kOpSqliteDelete, 1},
    };
    Definition d(PathIn("t"));
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(Create(d), 0);
    uint32_t id = 0;
    std::vector<uint32_t> kept;
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.nth));
        ctl::Faults::Clear();
        ctl::Faults::FailNth(c.op, c.nth, 0, 5);
        Rec r = MakeRec(++id, 1, "x");
        EXPECT_EQ(ADDREC(d.No(), &r), kIsamWriteFailed);
        EXPECT_GE(ctl::Faults::CallCount(c.op), c.nth);
        r = MakeRec(++id, 1, "x");
        EXPECT_EQ(ADDREC(d.No(), &r), 0);
        kept.push_back(id);
    }
    ASSERT_EQ(CLISAM(), 0);
    EXPECT_FALSE(fs::exists(d.base + ".dat-journal"));
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(Open(d), 0);
    EXPECT_EQ(Ids(d), kept);
}

}  // namespace
