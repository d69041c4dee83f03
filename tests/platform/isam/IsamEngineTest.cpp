// ISAM engine stand-in: session codes, unique and duplicate indexes, key order, sets and rewrites.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/platform/isam/IsamFixture.h"

namespace {

using namespace isamtest;

// Records go through the engine's calls and come back by index, and the order of their ids shows
// how keys are compared, how duplicates line up and which record is current. The fixture gives
// each test a running session with one empty, open table. Calls that add or rewrite take the data
// file's number, those that read take an index's number. Reads and writes both move the current
// record, so the order of calls in a test is part of what it checks.
std::vector<uint32_t> Ids(std::vector<Rec> const& recs) {
    std::vector<uint32_t> ids;
    for (Rec const& r : recs) ids.push_back(r.id);
    return ids;
}

class IsamEngineTest : public IsamEnv {
protected:
    // The base class sets up first, then the session starts, since Create needs one. If an ASSERT
    // fails here, the test body doesn't run.
    void SetUp() override {
        IsamEnv::SetUp();
        ASSERT_EQ(Start(), 0);
        ASSERT_EQ(Create(d), 0);
    }
    // Copies each record because ADDREC takes a pointer to a non-const one. A failed ASSERT
    // returns from Add only, and the test goes on.
    void Add(std::vector<Rec> const& recs) {
        for (Rec r : recs) ASSERT_EQ(ADDREC(d.No(), &r), 0) << r.id;
    }
    // Initialised while the fixture is constructed, so PathIn is called before SetUp runs.
    Definition d{PathIn("t")};
};

TEST_F(IsamEngineTest, SessionCodes) {
    EXPECT_EQ(Start(), kIsamAlreadyStarted);
    Definition again(PathIn("t"));
    EXPECT_EQ(Create(again), kIsamFileExists);
    EXPECT_EQ(CLISAM(), 0);
    // Closing with no session open still gives 0.
    EXPECT_EQ(CLISAM(), 0);
    Rec r = MakeRec(1, 1, "a");
    EXPECT_EQ(ADDREC(d.No(), &r), kIsamNoSession);
    EXPECT_EQ(Open(d), kIsamNoSession);
    ASSERT_EQ(Start(), 0);
    // The numbers from the closed session mean nothing in the new one until the table is opened
    // again.
    EXPECT_EQ(ADDREC(d.No(), &r), kIsamBadFileNumber);
    ASSERT_EQ(Open(d), 0);
    EXPECT_EQ(ADDREC(d.No(), &r), 0);
    // An index number is refused where the data file's is needed, and the data file's where an
    // index is needed.
    EXPECT_EQ(ADDREC(d.No(kById), &r), kIsamBadFileNumber);
    EXPECT_EQ(FRSREC(d.No(), &r), kIsamBadFileNumber);
    EXPECT_EQ(CLIFIL(&d.file), 0);
    EXPECT_EQ(CLIFIL(&d.file), kIsamBadFileNumber);
}

TEST_F(IsamEngineTest, UniqueIndexRefusesAnExistingKeyDuplicatesAreKept) {
    Add({MakeRec(7, 1, "x"), MakeRec(8, 1, "x")});
    // Group and name differ from the stored record's, so only the id can clash. The read below
    // shows that the refused add left the old record as it was.
    Rec r = MakeRec(7, 2, "y");
    EXPECT_EQ(ADDREC(d.No(), &r), kIsamKeyExists);
    uint32_t id = 7;
    Rec got{};
    ASSERT_EQ(EQLREC(d.No(kById), &id, &got), 0);
    EXPECT_EQ(got, MakeRec(7, 1, "x"));
    char name[24] = "x";
    ASSERT_EQ(EQLREC(d.No(kByName), name, &got), 0);
    EXPECT_EQ(got.id, 7u);  // the first of the duplicates, in the order they were added
    ASSERT_EQ(NXTREC(d.No(kByName), &got), 0);
    EXPECT_EQ(got.id, 8u);
    id = 9;
    EXPECT_EQ(EQLREC(d.No(kById), &id, &got), kIsamNotFound);
}

TEST_F(IsamEngineTest, WordKeysRunInNumericOrder) {
    // The ids tell numeric order from a comparison of little-endian bytes: 255 is stored as ff 00
    // 00 00 and 256 as 00 01 00 00, so comparing bytes would put 256 first.
    Add({MakeRec(256, 2, "b"), MakeRec(255, 1, "a"), MakeRec(65536, 1, "c"), MakeRec(1, 256, "d"),
         MakeRec(0x01000000, 255, "e")});
    int16_t code = -1;
    EXPECT_EQ(Ids(InOrder(d, kById, &code)), (std::vector<uint32_t>{1, 255, 256, 65536, 0x01000000}));
    EXPECT_EQ(code, 0);
    // At the end the last record stays current.
    Rec r{};
    EXPECT_EQ(NXTREC(d.No(kById), &r), kIsamNotFound);
    EXPECT_EQ(NXTREC(d.No(kById), &r), kIsamNotFound);
    // Duplicates of a group follow in the order they were added.
    EXPECT_EQ(Ids(InOrder(d, kByGroup)), (std::vector<uint32_t>{255, 65536, 256, 0x01000000, 1}));

    struct Case {
        uint32_t target;
        int16_t code;
        uint32_t id;
    } const cases[] = {{0, 0, 1}, {255, 0, 255}, {257, 0, 65536}, {65537, 0, 0x01000000}, {0x01000001, 101, 0}};
    // A target without an exact match lands on the next larger id, as 257 does on 65536. One
    // beyond the last id gives 101 and has no record to compare.
    for (Case const& c : cases) {
        uint32_t target = c.target;
        r = Rec{};
        EXPECT_EQ(GTEREC(d.No(kById), &target, &r), c.code) << c.target;
        if (c.code == 0) {
            EXPECT_EQ(r.id, c.id) << c.target;
        }
    }
    // NXTREC goes on from where GTEREC stopped.
    uint32_t target = 255;
    ASSERT_EQ(GTEREC(d.No(kById), &target, &r), 0);
    ASSERT_EQ(NXTREC(d.No(kById), &r), 0);
    EXPECT_EQ(r.id, 256u);
}

TEST_F(IsamEngineTest, ASetIsTheRangeOfItsSignificantBytes) {
    Add({MakeRec(1, 2, "abc"), MakeRec(2, 1, "abd"), MakeRec(3, 1, "abc"), MakeRec(4, 1, "b"), MakeRec(5, 256, "abc"),
         MakeRec(6, 1, "abcd")});
    struct Case {
        uint32_t group;
        char const* name;
        int16_t siglen;
        std::vector<uint32_t> ids;
    } const cases[] = {
        {1, "", 4, {3, 6, 2, 4}},
        {1, "abc", 7, {3, 6}},
        {1, "abc", 8, {3}},
        {1, "ab", 6, {3, 6, 2}},
        {2, "", 4, {1}},
        {256, "", 4, {5}},
        {3, "", 4, {}},
        {0, "", 4, {}},
    };
    for (Case const& c : cases) {
        // The key is read from the group field on and runs into the name, so the two must lie next
        // to each other in the record. A length of 7 covers the four group bytes and "abc", which
        // also matches "abcd"; 8 adds the zero after "abc" and leaves only record 3.
        Rec target = MakeRec(0, c.group, c.name);
        std::vector<uint32_t> ids;
        Rec r{};
        int16_t rc = FRSSET(d.No(kByGroupName), &target.group, &r, c.siglen);
        while (rc == 0) {
            ids.push_back(r.id);
            rc = NXTSET(d.No(kByGroupName), &r);
        }
        EXPECT_EQ(rc, kIsamNotFound) << c.group << c.name;
        EXPECT_EQ(ids, c.ids) << c.group << " " << c.name << " " << c.siglen;
    }
    Rec r{};
    uint32_t group = 1;
    EXPECT_EQ(FRSSET(d.No(kByGroupName), &group, &r, 0), kIsamBadArgument);
    // The variable holds just four bytes, so this length has to be refused before the key is read.
    EXPECT_EQ(FRSSET(d.No(kByGroupName), &group, &r, 29), kIsamBadArgument);
}

TEST_F(IsamEngineTest, RewriteChangesTheCurrentRecordAndItsKeys) {
    Rec r{};
    EXPECT_EQ(RWTREC(d.No(), &r), kIsamNoCurrent);
    Add({MakeRec(1, 1, "a"), MakeRec(2, 1, "b"), MakeRec(3, 1, "c")});
    uint32_t id = 2;
    // Reading through an index makes record 2 current for the rewrite, though the rewrite names
    // the data file. Its new group and name move it to the end of both orders.
    ASSERT_EQ(EQLREC(d.No(kById), &id, &r), 0);
    r = MakeRec(2, 9, "z");
    ASSERT_EQ(RWTREC(d.No(), &r), 0);
    EXPECT_EQ(Ids(InOrder(d, kByName)), (std::vector<uint32_t>{1, 3, 2}));
    EXPECT_EQ(Ids(InOrder(d, kByGroup)), (std::vector<uint32_t>{1, 3, 2}));
    // The record read last (2, the last by group) is current.
    r = MakeRec(1, 9, "z");
    // Id 1 belongs to another record. The refusal leaves record 2 current, as the next rewrite
    // succeeds without a new read.
    EXPECT_EQ(RWTREC(d.No(), &r), kIsamKeyExists);
    r = MakeRec(2, 9, "y");
    ASSERT_EQ(RWTREC(d.No(), &r), 0);
    ASSERT_EQ(EQLREC(d.No(kById), &id, &r), 0);
    EXPECT_EQ(r, MakeRec(2, 9, "y"));
    // The record added last is current too.
    r = MakeRec(4, 1, "d");
    ASSERT_EQ(ADDREC(d.No(), &r), 0);
    r = MakeRec(4, 1, "e");
    ASSERT_EQ(RWTREC(d.No(), &r), 0);
    id = 4;
    ASSERT_EQ(EQLREC(d.No(kById), &id, &r), 0);
    EXPECT_EQ(r, MakeRec(4, 1, "e"));
}

TEST_F(IsamEngineTest, RecordsLastAcrossSessionsInFilesOfTheOwnerOnly) {
    // The mask applies to the whole process, so it is put back right after the adds; a failing add
    // returns only from Add and can't skip that.
    mode_t const old = ::umask(0);
    Add({MakeRec(3, 1, "c"), MakeRec(1, 1, "a")});
    ::umask(old);
    ASSERT_EQ(CLISAM(), 0);
    for (char const* ext : {".dat", ".idx"}) {
        struct stat st {};
        ASSERT_EQ(::stat(PathIn(std::string("t") + ext).c_str(), &st), 0) << ext;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << ext;
    }
    struct stat st {};
    EXPECT_NE(::stat(PathIn("t.dat-journal").c_str(), &st), 0);
    ASSERT_EQ(Start(), 0);
    // A second table takes the numbers the first one had; the first one then gets others.
    Definition other(PathIn("u"));
    // Asks for the number the first table had in the closed session, so opening that table
    // afterwards has to find it another one.
    other.file.dataFileNo = d.file.dataFileNo;
    ASSERT_EQ(Create(other), 0);
    ASSERT_EQ(Open(d), 0);
    EXPECT_NE(d.No(), other.No());
    EXPECT_EQ(Ids(InOrder(d, kById)), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(InOrder(other, kById).size(), 0u);
}

}  // namespace
