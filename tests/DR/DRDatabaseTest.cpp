// CDRDatabase: files and opens, adds and duplicates, lookups, traversals, chunk order and completeness.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "platform/control/ZqControl.h"
#include "tests/support/FaultModes.h"
#include "tests/DR/DRDatabaseFixture.h"

namespace drdbtest {
namespace {

namespace fs = std::filesystem;

// The four tables have two files each, listed here pair by pair. The same list gives the names a
// create must make, the files the partial-open test clears, and the names of the planted journals,
// so a new table file has to be added here.
constexpr char const* kExtensions[] = {".dat", ".idx", ".cdb", ".cdx", ".mdb", ".mdx", ".odb", ".odx"};

// Returns bare names rather than paths. The set makes comparisons independent of directory order,
// which the filesystem library leaves unspecified.
std::set<std::string> FilesIn(std::string const& folder) {
    std::set<std::string> names;
    for (auto const& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Joins both id words so that an expected order can be written as plain numbers: high 1 and low 5
// give 0x100000005. The high word is widened before the shift, because shifting a 32-bit value by
// 32 is undefined.
std::vector<uint64_t> ChunkIds(std::list<AFileChunkMapRec> const& chunks) {
    std::vector<uint64_t> ids;
    for (auto const& c : chunks) ids.push_back((uint64_t{c.chunkIdHigh} << 32) | c.chunkIdLow);
    return ids;
}

TEST_F(DRDatabaseTest, CreateMakesExactlyEightOwnerOnlyFiles) {
    m_db.Done();
    std::set<std::string> expected;
    for (char const* ext : kExtensions) expected.insert(std::string("catalog") + ext);
    std::set<std::string> found = FilesIn(Home());
    // Only names starting with "catalog" are compared, so whatever else lies in the test's home
    // does not matter. An rfind that may match only at position 0 is a prefix test.
    std::erase_if(found, [](std::string const& n) { return n.rfind("catalog", 0) != 0; });
    EXPECT_EQ(found, expected);
    for (char const* ext : kExtensions) {
        struct stat st {};
        ASSERT_EQ(::stat((Base() + ext).c_str(), &st), 0) << ext;
        // The mask keeps the set-id and sticky bits too, so the mode must be 0600 and nothing
        // more.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << ext;
    }
    // The database was closed above, yet it still reports the path it was created under.
    std::string path;
    m_db.GetDatabasePath(path);
    EXPECT_EQ(path, Base());
}

// SetUp has already made the files. Init without a path starts a session but opens nothing, so the
// refusal comes from the files on disk and not from tables still open.
TEST_F(DRDatabaseTest, CreateOverAnExistingDatabaseFails) {
    m_db.Done();
    ASSERT_TRUE(m_db.Init());
    EXPECT_FALSE(m_db.CreateDb(Base()));
}

// The Set flags say whether a table's pointer is non-null after the failed open. A set pointer
// does not prove a usable table, so aFileOpens says separately whether the archive-file table can
// answer.
struct PartialOpenCase {
    char const* removed;
    bool chunkMapSet, chunkSet, aFileSet, omlSet;
    bool aFileOpens;
};

TEST_F(DRDatabaseTest, PartialOpensStopOrGoOnAsTheTableOrderSays) {
    PartialOpenCase const cases[] = {
        // The chunk-map pair first: nothing else is tried.
        {".dat", true, false, false, false, false},
        {".idx", true, false, false, false, false},
        // A later table: the rest are still opened.
        {".mdb", true, true, true, true, false},
        {".cdx", true, true, true, true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.removed);
        m_db.Done();
        // A create fails over existing files, so what SetUp or the previous case left is cleared
        // first. Removing a file that is already gone just returns false, which matters because
        // each case has deleted one of them.
        for (char const* ext : kExtensions) fs::remove(Base() + ext);
        ASSERT_TRUE(m_db.Init());
        ASSERT_TRUE(m_db.CreateDb(Base()));
        AddMap(ChunkMap(1, 0, 1, 1));
        m_db.Done();
        // Asserted so that a case cannot pass merely because the file it names was never there.
        ASSERT_TRUE(fs::remove(Base() + c.removed));

        ASSERT_TRUE(m_db.Init());
        // OpenDb reports failure in all four cases, even where it goes on to the other tables. The
        // pointers checked next show how far it got.
        EXPECT_FALSE(m_db.OpenDb(Base()));
        EXPECT_EQ(m_db.m_pChunkMapTable != nullptr, c.chunkMapSet);
        EXPECT_EQ(m_db.m_pChunkTable != nullptr, c.chunkSet);
        EXPECT_EQ(m_db.m_pAFileTable != nullptr, c.aFileSet);
        EXPECT_EQ(m_db.m_pOMLTable != nullptr, c.omlSet);
        // The label table still takes and returns a record although an earlier table failed, so a
        // false result from OpenDb does not mean that nothing is open.
        if (c.omlSet) {
            OMLDataRec label{};
            std::strcpy(label.mediaId, "VOL001");
            EXPECT_EQ(m_db.AddOMLData(&label), 0);
            OMLDataRec back{};
            EXPECT_EQ(m_db.GetOMLDataInfo(label.mediaId, &back), 0);
        }
        // The table that failed to open answers with a code, not a crash.
        if (c.chunkMapSet && !c.chunkSet) {
            AFileChunkMapRec map = ChunkMap(1, 0, 1, 1);
            EXPECT_NE(m_db.AddChunkMapRecord(&map), 0);
        }
        // Of the four cases only the one without .mdb gets here: its table pointers are set, but
        // the archive-file table cannot be read.
        if (c.chunkSet && !c.aFileOpens) {
            // Nothing of the other tables answers for the archive-file table.
            std::vector<unsigned int> ids;
            EXPECT_NE(m_db.GetAFilesForAppType(ids, 1), 0);
            EXPECT_TRUE(ids.empty());
        }
    }
}

TEST_F(DRDatabaseTest, SessionStartResults) {
    // SetUp has already started the session, so this call meets a running one and must count that
    // as success.
    EXPECT_TRUE(m_db.Init());  // a second start while one runs
    struct Case {
        int64_t code;
        bool ok;
    } const cases[] = {{kIsamAlreadyStarted, true}, {518, true}, {kIsamTooManyFiles, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        // Makes the next session start return the given code. The first two codes count as a
        // started session, the last one as a failure.
        zqcontrol::Faults::FailNth(zqcontrol::isam::kOpIntIsam, 1, 0, c.code);
        EXPECT_EQ(m_db.Init(), c.ok);
        zqcontrol::Faults::Clear();
    }
    // The session is ended first so that the Init with a path has to start one itself. The chunk
    // map is the first table opened, so its null pointer shows that a failed start stops before
    // any table.
    m_db.Done();
    zqcontrol::Faults::FailNth(zqcontrol::isam::kOpIntIsam, 1, 0, kIsamTooManyFiles);
    EXPECT_FALSE(m_db.Init(Base()));
    EXPECT_EQ(m_db.m_pChunkMapTable, nullptr);
}

TEST_F(DRDatabaseTest, UniqueKeysAnswerTwo) {
    AddAFile(AFile(10));
    EXPECT_EQ(m_db.AddAFileMetaData(AFile(10).get()), kDrDbKeyExists);

    AFileChunkMapRec map = ChunkMap(10, 0, 7, 1);
    EXPECT_EQ(m_db.AddChunkMapRecord(&map), 0);
    EXPECT_EQ(m_db.AddChunkMapRecord(&map), kDrDbKeyExists);
    // The sequence number is part of the unique key: the same chunk may appear twice for one
    // archive file, as long as each entry is a different part of it.
    map.seqNo = 2;
    EXPECT_EQ(m_db.AddChunkMapRecord(&map), 0);

    auto chunk = Chunk(0, 7);
    EXPECT_EQ(m_db.AddChunkData(chunk.get()), 0);
    EXPECT_EQ(m_db.AddChunkData(chunk.get()), kDrDbKeyExists);

    OMLDataRec label{};
    std::strcpy(label.mediaId, "VOL001");
    EXPECT_EQ(m_db.AddOMLData(&label), 0);
    EXPECT_EQ(m_db.AddOMLData(&label), kDrDbKeyExists);
}

// Two conventions hold side by side. Adds, updates and traversals treat a null record as nothing
// to do and return 0, while lookups report a missing argument.
TEST_F(DRDatabaseTest, NullArgumentsAreNoErrorOrTenThousandOne) {
    // Starts as true, and is set to true again before the second traversal, so that a false
    // afterwards must have been written by the call.
    bool found = true;
    EXPECT_EQ(m_db.AddAFileMetaData(nullptr), 0);
    EXPECT_EQ(m_db.UpdateAFileMetaData(nullptr), 0);
    EXPECT_EQ(m_db.AddChunkData(nullptr), 0);
    EXPECT_EQ(m_db.AddChunkMapRecord(nullptr), 0);
    EXPECT_EQ(m_db.AddOMLData(nullptr), 0);
    EXPECT_EQ(m_db.GetFirstAFileMetaDataRecord(nullptr, found), 0);
    EXPECT_FALSE(found);
    found = true;
    EXPECT_EQ(m_db.GetNextAFileMetaDataRecord(nullptr, found), 0);
    EXPECT_FALSE(found);

    auto rec = AFile(1);
    char name[] = "a";
    // The unsigned suffix picks the lookup by id; a char pointer picks the lookup by name.
    EXPECT_EQ(m_db.GetAFileMetaDataInfo(1u, nullptr), kDrDbMissingArgument);
    EXPECT_EQ(m_db.GetAFileMetaDataInfo(nullptr, rec.get()), kDrDbMissingArgument);
    EXPECT_EQ(m_db.GetAFileMetaDataInfo(name, nullptr), kDrDbMissingArgument);
    EXPECT_EQ(m_db.GetAFileMetaDataInfo(nullptr, 0, 1, rec.get()), kDrDbMissingArgument);
    EXPECT_EQ(m_db.GetChunkData(nullptr, 1, 0, 0, 0), kDrDbMissingArgument);
    OMLDataRec label{};
    EXPECT_EQ(m_db.GetOMLDataInfo(nullptr, &label), kDrDbMissingArgument);
    EXPECT_EQ(m_db.GetOMLDataInfo(name, nullptr), kDrDbMissingArgument);
    m_db.Done();
    // Both arguments are valid here, so the code can only come from the closed table. Callers
    // cannot tell the two causes apart by the code.
    EXPECT_EQ(m_db.GetOMLDataInfo(name, &label), kDrDbMissingArgument);  // label table not open
}

TEST_F(DRDatabaseTest, LabelLookupPadsTheMediaId) {
    OMLDataRec label{};
    std::strcpy(label.mediaId, "VOL001");
    // A negative number, so that the byte comparison below also covers a group id with its sign
    // bit set.
    label.mediaGroupId = -3;
    std::strcpy(label.mediaName, "weekly");
    ASSERT_EQ(m_db.AddOMLData(&label), 0);
    // This buffer holds just the text and its terminator, seven bytes, so the lookup has to pad
    // the key itself instead of reading a full-width field from the caller.
    char asked[] = "VOL001";
    OMLDataRec back{};
    ASSERT_EQ(m_db.GetOMLDataInfo(asked, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &label, sizeof(label)), 0);
    // A media id that is only the beginning of a stored one must not match.
    char other[] = "VOL00";
    EXPECT_EQ(m_db.GetOMLDataInfo(other, &back), kDrDbNotFound);
}

TEST_F(DRDatabaseTest, SetsOfApplicationTypeAndJob) {
    // Jobs 0x100000007 and 7 share the low word 7 and differ only in the high word, 1 against 0. A
    // lookup that ignored the high word would return all four files for either job.
    AddAFile(AFile(1, 5, 0x100000007ull));
    AddAFile(AFile(2, 6, 7));
    AddAFile(AFile(3, 5, 7));
    AddAFile(AFile(4, 5, 0x100000007ull));

    // The 99 is there beforehand to show that results are appended. A caller that reuses a
    // container must clear it, as is done with byJob below.
    std::vector<unsigned int> byType{99};
    EXPECT_EQ(m_db.GetAFilesForAppType(byType, 5), 0);
    EXPECT_EQ(byType, (std::vector<unsigned int>{99, 1, 3, 4}));
    std::vector<unsigned int> none;
    // A type without files is a success with nothing added, not a not-found code.
    EXPECT_EQ(m_db.GetAFilesForAppType(none, 8), 0);
    EXPECT_TRUE(none.empty());

    // Both words of the job id are significant.
    std::list<unsigned int> byJob;
    EXPECT_TRUE(m_db.GetAFilesForJob(byJob, 7));
    EXPECT_EQ(byJob, (std::list<unsigned int>{2, 3}));
    byJob.clear();
    EXPECT_TRUE(m_db.GetAFilesForJob(byJob, 0x100000007ull));
    EXPECT_EQ(byJob, (std::list<unsigned int>{1, 4}));
    byJob.clear();
    EXPECT_TRUE(m_db.GetAFilesForJob(byJob, 8));
    EXPECT_TRUE(byJob.empty());

    // A read failing inside the set is passed on.
    zqcontrol::Faults::FailNth(zqcontrol::isam::kOpReadRecord, 2, 0, kIsamReadFailed);
    // The second read is the one that fails, so the error arises after the set has been entered.
    // The caller must go by the return code and not take the container for a complete answer.
    std::vector<unsigned int> cut;
    EXPECT_EQ(m_db.GetAFilesForAppType(cut, 5), kIsamReadFailed);
    // The job lookup returns a bool, so a failed read shows only as false. An unknown job returns
    // true with an empty list, which keeps the two apart.
    zqcontrol::Faults::FailNth(zqcontrol::isam::kOpReadRecord, 1, 0, kIsamReadFailed);
    EXPECT_FALSE(m_db.GetAFilesForJob(byJob, 7));
}

TEST_F(DRDatabaseTest, JobListsAreDistinctAndAscending) {
    AddAFile(AFile(1, 5, 7));
    AddAFile(AFile(2, 6, 5));
    AddAFile(AFile(3, 5, 7));
    // The low word of this job id is 0. Sorted by the low word alone it would come first; by the
    // whole 64-bit value it comes last.
    AddAFile(AFile(4, 9, 0x200000000ull));
    // Type 0 means no filter, and so does an empty list of types below. Job 7 belongs to files 1
    // and 3 but is listed once.
    EXPECT_EQ(m_db.GetJobList(0u), (std::list<uint64_t>{5, 7, 0x200000000ull}));
    EXPECT_EQ(m_db.GetJobList(5u), (std::list<uint64_t>{7}));
    EXPECT_EQ(m_db.GetJobList(std::list<unsigned int>{5, 6}), (std::list<uint64_t>{5, 7}));
    EXPECT_EQ(m_db.GetJobList(std::list<unsigned int>{}), (std::list<uint64_t>{5, 7, 0x200000000ull}));
    EXPECT_TRUE(m_db.GetJobList(8u).empty());
}

// The name lookups answer only a record of that name (ignoring case), the highest id among
// them; the job-and-name lookup also holds the job.
TEST_F(DRDatabaseTest, NameLookupsFindOnlyThatName) {
    // Three spellings of one name, with the highest id neither first nor last among them. File 7,
    // "alphabet", has a higher id than file 5, so a lookup that matched by prefix would answer 7
    // for "alpha" and fail.
    AddAFile(AFile(1, 1, 7, "Alpha"));
    AddAFile(AFile(5, 1, 7, "alpha"));
    AddAFile(AFile(3, 1, 8, "ALPHA"));
    AddAFile(AFile(7, 1, 7, "alphabet"));
    AddAFile(AFile(9, 1, 7, "beta"));
    AddAFile(AFile(2, 1, 7, "Alp"));

    // The table also asks for beginnings of stored names ("al", "alphab"), and for "alpha" under
    // jobs 6 and 9, which lie on either side of the stored jobs 7 and 8. None of these may slide
    // to a neighbouring key.
    struct Case {
        char const* name;
        int64_t job;  // -1: by name alone
        int rc;
        uint32_t id;
    } const cases[] = {
        {"alpha", -1, 0, 5},  {"ALPHA", -1, 0, 5}, {"aLpHa", -1, 0, 5}, {"alphabet", -1, 0, 7},
        {"alp", -1, 0, 2},    {"al", -1, 101, 0},  {"alphab", -1, 101, 0}, {"gamma", -1, 101, 0},
        {"", -1, 101, 0},     {"alpha", 7, 0, 5},  {"ALPHA", 8, 0, 3},    {"alpha", 9, 101, 0}, {"alpha", 6, 101, 0},
        {"beta", 8, 101, 0},  {"alp", 7, 0, 2},    {"alphab", 7, 101, 0}, {"zeta", 7, 101, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " job " + std::to_string(c.job));
        // The preset id shows whether the record was touched: after a failed lookup it must still
        // be 0xDEAD.
        auto rec = AFile(0xDEAD);
        // The lookups take a non-const char pointer, so the literal is copied into a writable
        // string.
        std::string name = c.name;
        int const rc = c.job < 0 ? m_db.GetAFileMetaDataInfo(name.data(), rec.get())
                                 : m_db.GetAFileMetaDataInfo(name.data(), 0, static_cast<unsigned>(c.job), rec.get());
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(rec->aFileId, c.rc == 0 ? c.id : 0xDEADu);
    }
}

// Chunks of an archive file come back in order of the whole 64-bit chunk id, equal ids in the
// order they were added; the list is appended to.
TEST_F(DRDatabaseTest, ChunksToRestoreInWholeIdOrder) {
    // Added out of order on purpose. Sorted by the low word alone, chunk 2:1 would come first; by
    // the whole id the order is 0:3, 0:3, 1:5, 2:1.
    AddMap(ChunkMap(4, 1, 5, 1));
    AddMap(ChunkMap(4, 0, 3, 3));
    AddMap(ChunkMap(4, 2, 1, 2));
    AddMap(ChunkMap(4, 0, 3, 4));  // same chunk, later part of the archive file
    AddMap(ChunkMap(5, 0, 1, 1));

    // The entry for file 99 stands for earlier results. It must stay in front, which shows that
    // sorting does not reach into what the caller already had.
    std::list<AFileChunkMapRec> chunks{ChunkMap(99, 0, 0, 0)};
    ASSERT_EQ(m_db.GetChunksToRestore(4, &chunks), 0);
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks.front().aFileId, 99u);
    chunks.pop_front();
    EXPECT_EQ(ChunkIds(chunks), (std::vector<uint64_t>{3, 3, 0x100000005ull, 0x200000001ull}));
    EXPECT_EQ(chunks.front().seqNo, 3u);
    EXPECT_EQ(std::next(chunks.begin())->seqNo, 4u);

    std::list<AFileChunkMapRec> unknown{ChunkMap(99, 0, 0, 0)};
    // An unknown archive file is an error here, unlike an unknown type or job, and the caller's
    // list stays as it was.
    EXPECT_EQ(m_db.GetChunksToRestore(6, &unknown), kDrDbNotFound);
    EXPECT_EQ(unknown.size(), 1u);

    // The low word of a is larger (3 against 2) but its high word is smaller, so a still sorts
    // first. Comparing an element with itself must give false, as the standard sorts require of a
    // strict ordering.
    AFileChunkMapRec a = ChunkMap(1, 0, 3, 1), b = ChunkMap(1, 1, 2, 1);
    EXPECT_TRUE(compare_chunk_ids(a, b));
    EXPECT_FALSE(compare_chunk_ids(b, a));
    EXPECT_FALSE(compare_chunk_ids(a, a));
}

TEST_F(DRDatabaseTest, ChunkLookupRetriesWithoutTheSequenceNumber) {
    // Archive file and sequence number stay 0 in this record, which is why a lookup with sequence
    // number 3 misses it and one with 0 finds it.
    auto newer = Chunk(1, 9, 4);
    ASSERT_EQ(m_db.AddChunkData(newer.get()), 0);
    auto older = Chunk(0, 0, 6);  // before version 2: keyed by archive file and sequence number
    older->aFileId = 12;
    older->chunkSeqNo = 3;
    ASSERT_EQ(m_db.AddChunkData(older.get()), 0);

    // The low word comes before the high word here, as in the arguments of GetChunkData, while the
    // Chunk helper takes the high word first.
    struct Case {
        uint32_t low, high, aFileId, seqNo;
        int rc;
        uint32_t fileMark;
    } const cases[] = {
        {9, 1, 12, 3, 0, 4},   // found on the second try, under sequence number 0
        {9, 1, 12, 0, 0, 4},   // found at once
        {0, 0, 12, 3, 0, 6},   // older chunk found at once
        {9, 0, 12, 3, 101, 0}, // the high word counts
        {0, 0, 12, 2, 101, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.high << ":" << c.low << " seq " << c.seqNo);
        auto rec = Chunk(0, 0);
        EXPECT_EQ(m_db.GetChunkData(rec.get(), c.low, c.high, c.aFileId, c.seqNo), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(rec->fileMarkNumber, c.fileMark);
        }
    }
    // A failing first read is retried once as well; without a sequence number there is no retry.
    auto rec = Chunk(0, 0);
    // The fault hits only the read under sequence number 3. The second read, under 0, goes through
    // and finds the newer chunk, so the error of the first is not reported.
    zqcontrol::Faults::FailNth(zqcontrol::isam::kOpReadRecord, 1, 0, kIsamReadFailed);
    EXPECT_EQ(m_db.GetChunkData(rec.get(), 9, 1, 12, 3), 0);
    EXPECT_EQ(rec->fileMarkNumber, 4u);
    zqcontrol::Faults::FailNth(zqcontrol::isam::kOpReadRecord, 1, 0, kIsamReadFailed);
    EXPECT_EQ(m_db.GetChunkData(rec.get(), 9, 1, 12, 0), kIsamReadFailed);
}

TEST_F(DRDatabaseTest, CataloguedMeansClosedWithSequenceOneToN) {
    // The order of arrival is free, but the numbers must be exactly 1 to n. "1 3" has a gap, and
    // "1 1" has two chunks without a number 2, so neither a count nor a highest number would be
    // enough.
    struct Case {
        char const* what;
        bool closed;
        std::vector<uint32_t> seqs;
        bool catalogued;
    } const cases[] = {
        {"open archive file", false, {1, 2}, false}, {"3 1 2", true, {3, 1, 2}, true},
        {"2 1", true, {2, 1}, true},                 {"1 3", true, {1, 3}, false},
        {"1 1", true, {1, 1}, false},                {"no chunks", true, {}, false},
    };
    uint32_t id = 100;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh id for each case keeps the chunks of earlier cases out of its set.
        ++id;
        AddAFile(AFile(id, 1, 1, "", c.closed));
        uint32_t low = 0;
        // The chunk id goes up with each entry, so the repeated sequence number in "1 1" is stored
        // as a second record instead of being refused as a duplicate key.
        for (uint32_t seq : c.seqs) AddMap(ChunkMap(id, 0, ++low, seq));
        EXPECT_EQ(m_db.isAFileCatalogged(id), c.catalogued);
    }
    EXPECT_FALSE(m_db.isAFileCatalogged(999));
}

// A failing read makes an archive file not catalogued, never catalogued when it is not.
TEST_F(DRDatabaseTest, CataloguedUnderReadFaults) {
    AddAFile(AFile(1, 1, 1, "", true));
    for (uint32_t seq : {2u, 1u, 3u}) AddMap(ChunkMap(1, 0, seq, seq));
    AddAFile(AFile(2, 1, 1, "", true));
    // Number 2 is missing, so this file must be reported as not catalogued whichever read fails.
    for (uint32_t seq : {1u, 3u, 4u}) AddMap(ChunkMap(2, 0, seq, seq));
    std::vector<std::string> const reads{zqcontrol::isam::kOpReadRecord};
    // An id read, the set's first and then one read per record and its end.
    uint64_t const readsPerCall = 5;
    for (auto const& mode : zqtest::kFaultModes) {
        // With n = 6 the planned fault lies beyond the five reads, so file 1 must come out as
        // catalogued; with n = 5 it must not. Together they pin the count, which has to change if
        // the method reads more or fewer records.
        for (uint64_t n = 1; n <= readsPerCall + 1; ++n) {
            SCOPED_TRACE(testing::Message() << mode.name << " " << n);
            mode.plan(reads, n, 0, kIsamReadFailed, std::nullopt);
            EXPECT_EQ(m_db.isAFileCatalogged(1), n > readsPerCall);
            zqcontrol::Faults::Clear();
            // The plan is set anew because the call for file 1 has already used up reads under the
            // previous one.
            mode.plan(reads, n, 0, kIsamReadFailed, std::nullopt);
            EXPECT_FALSE(m_db.isAFileCatalogged(2));
            zqcontrol::Faults::Clear();
        }
    }
}

TEST_F(DRDatabaseTest, DisplayInfoFromTheFirstChunk) {
    AddAFile(AFile(1, 1, 1, "", true));
    // The higher chunk id carries the lower sequence number, so "first by id" and "numbered 1"
    // name different chunks: 20 and 30.
    AddMap(ChunkMap(1, 0, 20, 2));
    AddMap(ChunkMap(1, 0, 30, 1));
    auto first = Chunk(0, 30, 8, "BC0030");
    std::strcpy(first->diskAccessPath, "/mnt/v1");
    ASSERT_EQ(m_db.AddChunkData(first.get()), 0);
    ASSERT_EQ(m_db.AddChunkData(Chunk(0, 20, 5, "BC0020").get()), 0);
    AddAFile(AFile(2, 1, 1, "", true));
    AddMap(ChunkMap(2, 0, 20, 2));

    DrChunkDisplayInfo info;
    // The filler makes a field the call did not write recognizable by its 0x5A bytes.
    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(m_db.GetChunkInfoToDisplay(1, info), 0);
    EXPECT_STREQ(info.barcode, "BC0030");
    EXPECT_STREQ(info.diskAccessPath, "/mnt/v1");
    EXPECT_EQ(info.fileMarkNumber, 8u);
    EXPECT_TRUE(info.isCatalogged);

    // Opened by the tape catalogue: the first chunk of the list, whatever its number.
    m_db.m_bDbOpened = true;
    ASSERT_EQ(m_db.GetChunkInfoToDisplay(1, info), 0);
    // Chunk 20 leads the list, although its sequence number is 2.
    EXPECT_STREQ(info.barcode, "BC0020");
    m_db.m_bDbOpened = false;

    // Flag clear and no chunk numbered 1: only the catalogued flag is written.
    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(m_db.GetChunkInfoToDisplay(2, info), 0);
    EXPECT_FALSE(info.isCatalogged);
    EXPECT_EQ(static_cast<unsigned char>(info.barcode[0]), 0x5Au);
    EXPECT_EQ(info.fileMarkNumber, 0x5A5A5A5Au);

    std::memset(&info, 0x5A, sizeof(info));
    // No archive file 3 exists. Besides the code, the barcode and file mark must still hold the
    // filler.
    EXPECT_EQ(m_db.GetChunkInfoToDisplay(3, info), kDrDbNotFound);
    EXPECT_EQ(static_cast<unsigned char>(info.barcode[0]), 0x5Au);
    EXPECT_EQ(info.fileMarkNumber, 0x5A5A5A5Au);
}

// The export reads archive files in numeric id order, across byte boundaries of the id.
TEST_F(DRDatabaseTest, FirstNextInNumericIdOrder) {
    // Chosen to expose a wrong key order. Compared as little-endian bytes, 256 (00 01 00 00) would
    // come before 1 (01 00 00 00); as a signed number, 0x80000000 would come before all the
    // others.
    uint32_t const ids[] = {256, 255, 0x10000, 1, 0x1000000, 0x80000000u};
    for (uint32_t id : ids) AddAFile(AFile(id));
    ASSERT_TRUE(Reopen());
    std::vector<uint32_t> read;
    auto rec = AFile(0);
    bool found = false;
    ASSERT_EQ(m_db.GetFirstAFileMetaDataRecord(rec.get(), found), 0);
    // The end of the table is not an error: the call returns 0 and clears found, so the loop has
    // to test found and not the code.
    while (found) {
        read.push_back(rec->aFileId);
        ASSERT_EQ(m_db.GetNextAFileMetaDataRecord(rec.get(), found), 0);
    }
    EXPECT_EQ(read, (std::vector<uint32_t>{1, 255, 256, 0x10000, 0x1000000, 0x80000000u}));

    zqcontrol::Faults::FailNth(zqcontrol::isam::kOpReadRecord, 1, 0, kIsamReadFailed);
    found = true;
    // On a failed read found is cleared as well, so a loop on found alone would stop but take the
    // error for the end.
    EXPECT_EQ(m_db.GetFirstAFileMetaDataRecord(rec.get(), found), kIsamReadFailed);
    EXPECT_FALSE(found);
}

TEST_F(DRDatabaseTest, EmptyTableReadsEndAtOnce) {
    auto rec = AFile(0);
    bool found = true;
    EXPECT_EQ(m_db.GetFirstAFileMetaDataRecord(rec.get(), found), 0);
    EXPECT_FALSE(found);
}

// Every byte of every record comes back as it was stored, across a close and open.
TEST_F(DRDatabaseTest, RecordsRoundTripByteForByte) {
    // Seven is odd, so i * 7 runs through all 256 byte values before repeating, and i >> 8 shifts
    // each further block by one. With seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 2, so a
    // 256-byte block stored in the wrong place shows up.
    auto fill = [](void* p, size_t n, uint8_t seed) {
        auto* b = static_cast<uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    };
    auto afile = std::make_unique<AFileMetaDataRec>();
    fill(afile.get(), sizeof(*afile), 1);
    auto chunk = std::make_unique<ChunkInfoRec>();
    fill(chunk.get(), sizeof(*chunk), 2);
    chunk->aFileId = 0;  // a chunk with a version-2 header
    AFileChunkMapRec map;
    fill(&map, sizeof(map), 3);
    OMLDataRec label;
    fill(&label, sizeof(label), 4);
    label.mediaId[31] = 0;  // the key is a text

    ASSERT_EQ(m_db.AddAFileMetaData(afile.get()), 0);
    ASSERT_EQ(m_db.AddChunkData(chunk.get()), 0);
    ASSERT_EQ(m_db.AddChunkMapRecord(&map), 0);
    ASSERT_EQ(m_db.AddOMLData(&label), 0);
    // Closing and opening again makes the reads below depend on what reached the files.
    ASSERT_TRUE(Reopen());

    auto afileBack = std::make_unique<AFileMetaDataRec>();
    ASSERT_EQ(m_db.GetAFileMetaDataInfo(afile->aFileId, afileBack.get()), 0);
    EXPECT_EQ(std::memcmp(afileBack.get(), afile.get(), sizeof(*afile)), 0);
    auto chunkBack = std::make_unique<ChunkInfoRec>();
    ASSERT_EQ(m_db.GetChunkData(chunkBack.get(), chunk->chunkIdLow, chunk->chunkIdHigh, 0, chunk->chunkSeqNo), 0);
    EXPECT_EQ(std::memcmp(chunkBack.get(), chunk.get(), sizeof(*chunk)), 0);
    std::list<AFileChunkMapRec> maps;
    ASSERT_EQ(m_db.GetChunksToRestore(map.aFileId, &maps), 0);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(std::memcmp(&maps.front(), &map, sizeof(map)), 0);
    OMLDataRec labelBack{};
    ASSERT_EQ(m_db.GetOMLDataInfo(label.mediaId, &labelBack), 0);
    EXPECT_EQ(std::memcmp(&labelBack, &label, sizeof(label)), 0);

    // A rewrite after reading by id replaces the whole record.
    afileBack->isAFileClosed = 1;
    std::strcpy(afileBack->objNameForNAS, "nas object");
    // Reads of three other tables lie between the lookup by id and this update, and it must still
    // rewrite the right record.
    ASSERT_EQ(m_db.UpdateAFileMetaData(afileBack.get()), 0);
    auto updated = std::make_unique<AFileMetaDataRec>();
    ASSERT_EQ(m_db.GetAFileMetaDataInfo(afile->aFileId, updated.get()), 0);
    EXPECT_EQ(std::memcmp(updated.get(), afileBack.get(), sizeof(*updated)), 0);
}

TEST_F(DRDatabaseTest, DeleteRemovesTheFilesAndStaleJournals) {
    m_db.Done();
    // Each temporary stream is closed at the end of its statement, so the journals are complete on
    // disk before the delete.
    for (char const* ext : kExtensions) std::ofstream(Base() + ext + "-journal") << "stale";
    // Shares an extension with the database but not its base name, so a delete that went by
    // extension alone would remove it.
    std::ofstream(PathIn("other.dat")) << "kept";
    EXPECT_EQ(m_db.DeleteDatabaseFiles(), 0);
    EXPECT_EQ(FilesIn(Home()).count("other.dat"), 1u);
    for (auto const& name : FilesIn(Home())) EXPECT_NE(name.rfind("catalog", 0), 0u) << name;
    EXPECT_EQ(m_db.DeleteDatabaseFiles(), 0);  // nothing left to remove
}

TEST_F(DRDatabaseTest, AddsGiveTheEngineCode) {
    zqcontrol::Faults::FailNth(zqcontrol::isam::kOpAddRecord, 1, 0, kIsamWriteFailed);
    EXPECT_EQ(m_db.AddAFileMetaData(AFile(1).get()), kIsamWriteFailed);
    auto rec = AFile(0);
    // After the failed add the id must not be found, so no part of the record was kept.
    EXPECT_EQ(m_db.GetAFileMetaDataInfo(1u, rec.get()), kDrDbNotFound);
}

}  // namespace
}  // namespace drdbtest
