// SingleInstancerIndexFileOpen, index file life: Open with its version, signature, CRC and
// size checks in all three instantiations, Create, Close, and the version query.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ZqAssert.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/FileInterface.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/support/ZqTestEnv.h"

using namespace idxtest;
namespace fsctl = zqcontrol::fs;

namespace {

// Each test writes its index bytes by hand or lets Create start a file, drives an index object
// over it, then compares the returned error, the object's state and the bytes on disk. The index
// objects receive m_Params by address, so it sits in the fixture, where it outlives the indexes
// that the test bodies declare as locals.
class IndexLifeTest : public ZqTestEnv {
protected:
    CFSInitParams m_Params;
};

// Expected outcome of a call as plain data, so that case tables can hold it. Family and number
// together identify the error.
struct ExpectedError {
    uint32_t family = 0;  // 0: success
    int64_t number = 0;
    // Null means the message is not compared; the family and number still are.
    char const* text = nullptr;
};

// All defaults, so family is 0 and ExpectError takes it as success.
constexpr ExpectedError kOk{};
constexpr ExpectedError kCorrupt{FXErrorUtil::kFamilyMM, 0x4b4, nullptr};

// ASSERT_TRUE leaves this helper alone, not the calling test. It keeps the checks below, including
// the one through Detail(), from running on an error object that holds no error; the caller goes
// on with its next check.
void ExpectError(CYjError const& e, ExpectedError const& want) {
    if (want.family == 0) {
        EXPECT_FALSE(e.IsError()) << e.AsString();
        return;
    }
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(FXErrorUtil::Family(e), want.family) << e.AsString();
    EXPECT_EQ(FXErrorUtil::Number(e), want.number) << e.AsString();
    if (want.text) {
        EXPECT_EQ(e.Detail()->text, want.text);
    }
}

// Keys run in steps of 100, so three records carry 100, 200 and 300. That keeps a chunk index's
// last key distinct from its record count, which would hide a mix-up of the two. With n = 0 the
// result is empty.
std::vector<std::vector<uint8_t>> ChunkRecords(uint64_t n, bool old) {
    std::vector<std::vector<uint8_t>> v;
    for (uint64_t k = 1; k <= n; ++k) v.push_back(ChunkRecordImage(k * 100, old));
    return v;
}

// Runs each case through Open in both modes. The same table pins which versions have their CRC
// checked, when the stored count matters, and that a refused or accepted file keeps its bytes.
TEST_F(IndexLifeTest, OpenChecksVersionSignatureCrcAndSize) {
    enum Kind { SFile, Chunk, Chunk90 };
    // One index file to build and what Open should make of it. The fields up to sizeDelta shape
    // the file, the rest are the expectations.
    struct Case {
        char const* name;
        Kind kind;
        char const* signature;
        uint32_t version;
        // Unit in bytes that records are aligned to; 0 builds a flat file, with records following
        // one another directly.
        uint32_t align;
        uint64_t records;
        // Count written into the header, set apart from records so that the two can disagree.
        uint64_t storedTotal;
        Crc crc;
        int sizeDelta;  // bytes added to (or cut from) the end of the file
        ExpectedError want;
        uint64_t total;       // on success
        bool changeFileMode;  // on success
    };
    // A marker in the sizeDelta field, not a size: it selects the byte flip below in place of a
    // resize. It must stay different from the real deltas in the table, which run from -28 to 5.
    constexpr int kDamageLastCrc = 1000;
    ExpectedError const v0{FXErrorUtil::kFamilyWin32, 0x306, "Cannot open previous version index file in linux"};
    ExpectedError const v5{FXErrorUtil::kFamilyMM, 0x7f, nullptr};
    // The rows differ in few fields so that a failure points at one rule. For CRCs, version 1
    // opens with a bad one, version 2 opens with zero but not with a bad one, and version 3
    // refuses zero. For counts, a flat file of 5 records opens with 5 or 0 stored and is refused
    // with 4, while the aligned file of 10 opens with 99 stored and reports 10.
    Case const cases[] = {
        {"sfile aligned v4", SFile, "SFILIDX", 4, 512, 10, 10, Crc::Good, 0, kOk, 10, false},
        {"sfile aligned v4 ignores stored count", SFile, "SFILIDX", 4, 512, 10, 99, Crc::Good, 0, kOk, 10, false},
        {"sfile aligned v4 empty", SFile, "SFILIDX", 4, 512, 0, 0, Crc::Good, 0, kOk, 0, false},
        {"sfile flat v2", SFile, "SFILIDX", 2, 0, 5, 5, Crc::Good, 0, kOk, 5, true},
        {"sfile flat v2 stored count 0", SFile, "SFILIDX", 2, 0, 5, 0, Crc::Good, 0, kOk, 5, true},
        {"sfile flat v2 crc 0 unchecked", SFile, "SFILIDX", 2, 0, 5, 5, Crc::Zero, 0, kOk, 5, true},
        {"sfile flat v1 bad crc accepted", SFile, "SFILIDX", 1, 0, 3, 3, Crc::Bad, 0, kOk, 3, true},
        {"sfile flat v3", SFile, "SFILIDX", 3, 0, 3, 3, Crc::Good, 0, kOk, 3, true},
        {"sfile flat v4 reads flat", SFile, "SFILIDX", 4, 0, 3, 3, Crc::Good, 0, kOk, 3, true},
        {"sfile v0 refused", SFile, "SFILIDX", 0, 0, 0, 0, Crc::Good, 0, v0, 0, false},
        {"sfile v5 refused", SFile, "SFILIDX", 5, 512, 0, 0, Crc::Good, 0, v5, 0, false},
        {"sfile bad signature", SFile, "SFILIDY", 4, 512, 0, 0, Crc::Good, 0, kCorrupt, 0, false},
        {"sfile chunk signature", SFile, "CHNKIDX", 4, 512, 0, 0, Crc::Good, 0, kCorrupt, 0, false},
        {"sfile v4 bad crc", SFile, "SFILIDX", 4, 512, 2, 2, Crc::Bad, 0, kCorrupt, 0, false},
        {"sfile v3 crc 0 checked", SFile, "SFILIDX", 3, 0, 2, 2, Crc::Zero, 0, kCorrupt, 0, false},
        {"sfile v2 bad crc", SFile, "SFILIDX", 2, 0, 2, 2, Crc::Bad, 0, kCorrupt, 0, false},
        {"sfile flat count differs", SFile, "SFILIDX", 2, 0, 5, 4, Crc::Good, 0, kCorrupt, 0, false},
        {"sfile flat size not whole records", SFile, "SFILIDX", 2, 0, 5, 5, Crc::Good, 1, kCorrupt, 0, false},
        {"sfile flat last record cut", SFile, "SFILIDX", 2, 0, 5, 5, Crc::Good, -3, kCorrupt, 0, false},
        {"sfile header cut", SFile, "SFILIDX", 4, 512, 0, 0, Crc::Good, -28, kCorrupt, 0, false},
        {"sfile aligned last record bad crc", SFile, "SFILIDX", 4, 512, 10, 10, Crc::Good, kDamageLastCrc, kCorrupt, 0,
         false},
        {"sfile unit smaller than a record", SFile, "SFILIDX", 4, 8, 0, 0, Crc::Good, 0, kCorrupt, 0, false},
        {"chunk v1 unchecked odd unit", Chunk, "CHNKIDX", 1, 1024, 0, 0, Crc::Bad, 0, kCorrupt, 0, false},
        {"chunk aligned v4", Chunk, "CHNKIDX", 4, 512, 7, 7, Crc::Good, 0, kOk, 7, false},
        {"chunk flat v3", Chunk, "CHNKIDX", 3, 0, 4, 4, Crc::Good, 0, kOk, 4, false},
        {"chunk flat v3 count differs", Chunk, "CHNKIDX", 3, 0, 4, 5, Crc::Good, 0, kCorrupt, 0, false},
        {"chunk v0 refused", Chunk, "CHNKIDX", 0, 512, 0, 0, Crc::Good, 0, v0, 0, false},
        {"chunk v5 refused", Chunk, "CHNKIDX", 5, 512, 0, 0, Crc::Good, 0, v5, 0, false},
        {"chunk sfile signature", Chunk, "SFILIDX", 4, 512, 0, 0, Crc::Good, 0, kCorrupt, 0, false},
        {"chunk bad crc", Chunk, "CHNKIDX", 4, 512, 0, 0, Crc::Bad, 0, kCorrupt, 0, false},
        {"chunk90 flat v2", Chunk90, "CHNKIDX", 2, 0, 6, 6, Crc::Good, 0, kOk, 6, false},
        {"chunk90 flat v1", Chunk90, "CHNKIDX", 1, 0, 6, 0, Crc::Bad, 0, kOk, 6, false},
        {"chunk90 size not whole records", Chunk90, "CHNKIDX", 2, 0, 6, 6, Crc::Good, 5, kCorrupt, 0, false},
    };
    std::string const path = PathIn("case.idx");
    for (auto const& c : cases) {
        // Mode 1 opens read-only and mode 2 read/write; the expected result is the same for both.
        for (int mode : {1, 2}) {
            SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
            // Chunk90 is the kind that gets the old record layout; the other chunk kind gets the
            // current one.
            auto records = c.kind == SFile ? SFileRecords(c.records) : ChunkRecords(c.records, c.kind == Chunk90);
            auto image = IndexImage(HeaderImage(c.signature, c.version, c.align, c.storedTotal, c.crc), c.align, records);
            if (c.sizeDelta == kDamageLastCrc) {
                // XOR with 0xFF changes the byte whatever its value, so the stored CRC is sure to
                // differ. The file size stays right, which leaves the record's CRC as the fault to
                // find.
                image[image.size() - 5] ^= 0xFF;  // last byte of the last SFILIDX record's CRC
            } else {
                // A positive delta appends zero bytes and a negative one cuts the tail. Five flat
                // SFILIDX records make 128 + 5 * 56 = 408 bytes, so +1 gives 409 and -3 gives 405,
                // and neither leaves a whole number of 56-byte records after the header.
                image.resize(static_cast<size_t>(static_cast<int64_t>(image.size()) + c.sizeDelta), 0);
            }
            WriteFile(path, image);

            // Results are copied out of the lambda because the index object lives just inside its
            // branch below, while the checks are shared by the three types.
            CYjError e;
            uint64_t total = 0;
            uint64_t lastKey = 0;
            bool change = false;
            bool open = false;
            // Takes auto because the three index types are separate instantiations. The state is
            // read before Close, which would reset it, and Close has to succeed even after a
            // refused Open.
            auto run = [&](auto& idx) {
                e = idx.Open(path, mode);
                total = idx.EntryCount();
                lastKey = idx.GetLastKey();
                change = idx.m_bChangeFileMode;
                open = idx.IsOpen();
                EXPECT_EQ(idx.IsValid(), open);
                EXPECT_FALSE(idx.Close().IsError());
            };
            if (c.kind == SFile) {
                SFileIndex idx(nullptr, &m_Params);
                run(idx);
            } else if (c.kind == Chunk) {
                ChunkIndex idx(nullptr, &m_Params);
                run(idx);
            } else {
                Chunk90Index idx(nullptr, &m_Params);
                run(idx);
            }
            ExpectError(e, c.want);
            EXPECT_EQ(open, c.want.family == 0);
            if (c.want.family == 0) {
                EXPECT_EQ(total, c.total);
                // SFILIDX keys count up from 1, so the last key equals the total; chunk keys are
                // multiples of 100, so 7 records end at 700. An empty index reports 0.
                EXPECT_EQ(lastKey, c.total == 0 ? 0 : c.kind == SFile ? c.total : c.total * 100);
                EXPECT_EQ(change, c.changeFileMode);
            }
            EXPECT_EQ(FileBytes<uint8_t>(path), image) << "opening and closing must not change the file";
        }
    }
}

// Reuses one object after a refused Open, since state left from the first file is what could spoil
// the second.
TEST_F(IndexLifeTest, FailedOpenReportsItsStepAndLeavesNothingCached) {
    std::string const bad = PathIn("bad.idx");
    std::string const good = PathIn("good.idx");
    // A header with no records is enough here, because version 5 is refused whatever follows it.
    WriteFile(bad, HeaderImage("SFILIDX", 5, 512, 0));
    WriteFile(good, IndexImage(HeaderImage("SFILIDX", 4, 512, 3), 512, SFileRecords(3)));

    SFileIndex idx(nullptr, &m_Params);
    CYjError e = idx.Open(bad, 2);
    ASSERT_TRUE(FXErrorUtil::IsMM(e, 0x7f)) << e.AsString();
    EXPECT_FALSE(idx.IsOpen());
    EXPECT_FALSE(idx.IsValid());
    EXPECT_TRUE(idx.m_Pages.empty());
    bool logged = false;
    // The search text stops at the opening bracket after "Line", so the test does not depend on
    // the line number that is logged. Using |= keeps a match found in an earlier line.
    for (auto const& l : EvDebug::RecentLines())
        logged |= l.find("Failed to open file [" + bad + "]. Line [") != std::string::npos;
    EXPECT_TRUE(logged);

    // The page 0 of the refused file must not stand in for the next file's.
    ASSERT_FALSE(idx.Open(good, 1).IsError());
    EXPECT_EQ(idx.EntryCount(), 3u);
    EXPECT_EQ(idx.GetLastKey(), 3u);

    // A header refused before its conversion is still big-endian; it must not decide the
    // layout of the next Create on the same object.
    std::string const badCrc = PathIn("badcrc.idx");
    std::string const fresh = PathIn("fresh.idx");
    WriteFile(badCrc, HeaderImage("SFILIDX", 4, 512, 0, Crc::Bad));
    SFileIndex reused(nullptr, &m_Params);
    ASSERT_TRUE(FXErrorUtil::IsMM(reused.Open(badCrc, 2), 0x4b4));
    ASSERT_FALSE(reused.Create(fresh, {false, true, false}).IsError());
    auto r = SFileRecord(1);
    ASSERT_FALSE(reused.AddEntry(r).IsError());
    ASSERT_FALSE(reused.Close().IsError());
    EXPECT_EQ(FileBytes<uint8_t>(fresh), IndexImage(HeaderImage("SFILIDX", 4, 512, 1), 512, SFileRecords(1)));

    // With null parameters Open and Create both report the same error, even though the path names
    // a good file, and the object stays invalid.
    SFileIndex none(nullptr, nullptr);
    EXPECT_TRUE(FXErrorUtil::IsMM(none.Open(good, 1), 0x9c4c));
    EXPECT_TRUE(FXErrorUtil::IsMM(none.Create(good), 0x9c4c));
    EXPECT_FALSE(none.IsValid());
}

// Follows a new index from Create through Close to a reopen, once per layout. Closing without
// adding an entry still has to write the header, so a created index can be opened again.
TEST_F(IndexLifeTest, CreateWritesTheHeaderOnCloseAndTruncates) {
    struct Case {
        char const* name;
        bool aligned;
        uint32_t version;
        uint32_t align;
    };
    Case const cases[] = {{"aligned", true, 4, 512}, {"flat", false, 2, 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const sfile = PathIn(std::string("SFILE_CONTAINER.") + c.name + ".idx");
        std::string const chunk = PathIn(std::string("CHUNK_META_DATA_7.") + c.name + ".idx");
        // The 5000 filler bytes are longer than the header, so any that survived Create would show
        // up in the byte comparison after Close.
        WriteFile(sfile, std::vector<uint8_t>(5000, 0xAB));  // an old file is truncated

        SFileIndex s(nullptr, &m_Params);
        // The engine id is set before Create and must travel through the header: the image
        // compared below contains 42, and the reopened index reads it back.
        s.SetEngineId(42);
        ASSERT_FALSE(s.Create(sfile, {false, true, c.aligned}).IsError());
        EXPECT_TRUE(s.IsOpen());
        EXPECT_EQ(s.m_Version, c.version);
        EXPECT_EQ(s.EntryCount(), 0u);
        EXPECT_EQ(FileBytes<uint8_t>(sfile).size(), 0u) << "nothing reaches the disk before the first flush";
        ASSERT_FALSE(s.Close().IsError());
        EXPECT_EQ(FileBytes<uint8_t>(sfile), HeaderImage("SFILIDX", c.version, c.align, 0, Crc::Good, 42));

        ChunkIndex k(nullptr, &m_Params);
        // Version 3 is asked for on purpose. The file must still come out as version 4 when
        // aligned and 2 when flat, so the layout given to Create decides the version, not an
        // earlier SetVersion.
        k.SetVersion(3);
        ASSERT_FALSE(k.Create(chunk, {false, true, c.aligned}).IsError());
        ASSERT_FALSE(k.Close().IsError());
        EXPECT_EQ(FileBytes<uint8_t>(chunk), HeaderImage("CHNKIDX", c.version, c.align, 0));

        SFileIndex again(nullptr, &m_Params);
        ASSERT_FALSE(again.Open(sfile, 1).IsError());
        EXPECT_EQ(again.EntryCount(), 0u);
        EXPECT_EQ(again.GetLastKey(), 0u);
        EXPECT_EQ(again.GetEngineId(), 42u);
    }
}

// The object must be usable again after a failed Create: the second call on the same object and
// path has to succeed.
TEST_F(IndexLifeTest, CreateFailureClosesTheFile) {
    std::string const path = PathIn("SFILE_CONTAINER.idx");
    SFileIndex idx(nullptr, &m_Params);
    // Makes the first open fail, which is the one Create needs for the index file.
    zqcontrol::Faults::FailNth(fsctl::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    CYjError e = idx.Create(path);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EACCES)) << e.AsString();
    EXPECT_FALSE(idx.IsOpen());
    EXPECT_FALSE(idx.IsValid());
    ASSERT_FALSE(idx.Create(path).IsError());
    EXPECT_TRUE(idx.IsOpen());
}

TEST_F(IndexLifeTest, CreateThatCannotEmptyTheOldFileFailsAndLeavesItWhole) {
    std::string const path = PathIn("SFILE_CONTAINER.idx");
    auto const old = IndexImage(HeaderImage("SFILIDX", 2, 0, 3), 0, SFileRecords(3));
    struct Case {
        char const* name;
        // Installs the fault for the case. It is stored as a function so that it runs inside the
        // loop, after the old file is written and earlier faults are cleared.
        std::function<void()> arm;
    } const cases[] = {
        {"the cut alone fails",
         [] { zqcontrol::Faults::FailOnlyNth({fsctl::kOpTruncate}, 1, FXErrorUtil::kFamilyErrNo, EIO); }},
        {"every cut fails",
         [] { zqcontrol::Faults::FailEveryFrom({fsctl::kOpTruncate}, 1, FXErrorUtil::kFamilyErrNo, EIO); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, old);
        zqcontrol::Faults::Clear();
        c.arm();
        SFileIndex idx(nullptr, &m_Params);
        CYjError e = idx.Create(path);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO)) << e.AsString();
        EXPECT_FALSE(idx.IsOpen());
        EXPECT_FALSE(idx.IsValid());
        // The three old records must survive, since a caller whose Create failed has nothing to
        // put in their place.
        EXPECT_EQ(FileBytes<uint8_t>(path), old);
    }
}

TEST_F(IndexLifeTest, CloseFlushesOnlyReadWriteAndSkipsADeadFile) {
    std::string const path = PathIn("SFILE_CONTAINER.idx");
    WriteFile(path, IndexImage(HeaderImage("SFILIDX", 4, 512, 2), 512, SFileRecords(2)));

    SFileIndex ro(nullptr, &m_Params);
    ASSERT_FALSE(ro.Open(path, 1).IsError());
    // Call counts accumulate over the test, so the check compares with a count taken just before
    // Close and not with zero.
    uint64_t const writes = zqcontrol::Faults::CallCount(fsctl::kOpWrite);
    EXPECT_FALSE(ro.Close().IsError());
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpWrite), writes);
    EXPECT_FALSE(ro.Close().IsError()) << "closing a closed index does nothing";

    // The file interface lost its file under an open read/write index with changes.
    SFileIndex rw(nullptr, &m_Params);
    ASSERT_FALSE(rw.Open(path, 2).IsError());
    auto rec = SFileRecord(3);
    ASSERT_FALSE(rw.AddEntry(rec).IsError());
    // Closes the file beneath the index, which still holds an unsaved third record and does not
    // know its file is gone.
    rw.m_pFp->Close();
    uint64_t const writesBefore = zqcontrol::Faults::CallCount(fsctl::kOpWrite);
    // Taken after the direct close above, so that one is not counted as a close made by the index.
    uint64_t const closesBefore = zqcontrol::Faults::CallCount(fsctl::kOpClose);
    CYjError e = rw.Close();
    EXPECT_TRUE(FXErrorUtil::IsWin32(e, 0x306)) << "lost changes are a failure: " << e.AsString();
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpWrite), writesBefore) << "no flush";
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpClose), closesBefore) << "no close";
    // The count covers the whole test, so it also shows that the read-only part, with its repeated
    // Close, raised no assertion.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 1u);
    EXPECT_FALSE(rw.IsOpen());
    EXPECT_TRUE(rw.m_Pages.empty());
}

// Both the flush and the close of the file fail. The caller must get the write's EIO, because it
// came first and tells of lost data, and the object must still end up closed.
TEST_F(IndexLifeTest, CloseReturnsTheFirstFailureButFinishes) {
    std::string const path = PathIn("SFILE_CONTAINER.idx");
    SFileIndex idx(nullptr, &m_Params);
    // Create leaves an unwritten header behind, so the Close below has something to flush and
    // reaches the failing write.
    ASSERT_FALSE(idx.Create(path).IsError());
    zqcontrol::Faults::FailNth(fsctl::kOpWrite, 1, FXErrorUtil::kFamilyErrNo, EIO, 0);
    zqcontrol::Faults::FailNth(fsctl::kOpClose, 1, FXErrorUtil::kFamilyErrNo, EBADF);
    CYjError e = idx.Close();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO)) << e.AsString();
    EXPECT_FALSE(idx.IsOpen());
    EXPECT_FALSE(idx.IsValid());
    zqcontrol::Faults::Clear();
    // The lock went with the close: another object may take the file.
    SFileIndex other(nullptr, &m_Params);
    EXPECT_FALSE(other.Create(path).IsError());
}

// This query applies rules of its own that differ from Open's: a version 1 header with a bad CRC
// is refused here though Open accepts it, and a version 3 header with CRC 0 passes here though
// Open refuses it.
TEST_F(IndexLifeTest, GetFileVersionChecksCrcBeforeSignature) {
    struct Case {
        char const* name;
        std::vector<uint8_t> bytes;
        ExpectedError want;
        int version;
    };
    // Cut to 100 of the header's 128 bytes; both numbers appear in the expected message.
    auto cut = HeaderImage("CHNKIDX", 3, 512, 0);
    cut.resize(100);
    // Wrong in two ways for a chunk query, its CRC and its signature. Getting the CRC error back
    // proves which check comes first.
    auto badBoth = HeaderImage("SFILIDX", 4, 512, 0, Crc::Bad);
    Case const cases[] = {
        {"v4", HeaderImage("CHNKIDX", 4, 512, 0), kOk, 4},
        {"v2 flat", HeaderImage("CHNKIDX", 2, 0, 9), kOk, 2},
        {"crc 0 of any version", HeaderImage("CHNKIDX", 3, 0, 0, Crc::Zero), kOk, 3},
        {"v1 with a bad crc", HeaderImage("CHNKIDX", 1, 0, 0, Crc::Bad), {FXErrorUtil::kFamilyWin32, 0x306, "CRC failure"}, 0},
        {"bad crc and signature", badBoth, {FXErrorUtil::kFamilyWin32, 0x306, "CRC failure"}, 0},
        {"other signature", HeaderImage("SFILIDX", 4, 512, 0), kCorrupt, 0},
        {"short", cut,
         {FXErrorUtil::kFamilyWin32, 0x306, "Did not read enough data for the index entry, Read [100], Expected [128]"},
         0},
    };
    std::string const path = PathIn("version.idx");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.bytes);
        // The caller owns the interface it gets from the factory, so it is held in a unique_ptr
        // and released at the end of each case.
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(m_Params));
        ASSERT_FALSE(f->Open(path.c_str(), CFileInterface::kOpenReadOnly, 0).IsError());
        // Starts at a value no case expects, so a successful call that forgot to set the version
        // would be noticed.
        int version = -1;
        CYjError e = ChunkIndex::GetFileVersion(f.get(), g_szChunkIndexHdrMagic, version);
        ExpectError(e, c.want);
        if (c.want.family == 0) {
            EXPECT_EQ(version, c.version);
        }
    }
    int version = 0;
    EXPECT_TRUE(FXErrorUtil::IsMM(ChunkIndex::GetFileVersion(nullptr, g_szChunkIndexHdrMagic, version), 0x9c4c));
}

TEST_F(IndexLifeTest, CreateRemovesTheChangeFileOfTheFileItReplaces) {
    // The old flat file and a complete journal of its last flush.
    std::string const path = PathIn("SFILE_CONTAINER.idx");
    std::string const journal = path + ".change";
    auto const old = IndexImage(HeaderImage("SFILIDX", 2, 0, 3), 0, SFileRecords(3));
    // Twenty bytes of big-endian fields: version 2, one record, 64-bit page number 0, and a 32-bit
    // size left at zero for the next line to fill in at offset 16.
    std::vector<uint8_t> body = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The three-record flat image is 128 + 3 * 56 = 296 bytes, which fits in page 0, so one record
    // holds the whole old file.
    PutBE32(body, 16, static_cast<uint32_t>(old.size()));
    body.insert(body.end(), old.begin(), old.end());
    std::vector<uint8_t> change(4, 0);
    // The CRC covers everything after its own four bytes, so it can be computed only once the body
    // is complete. With it in place the journal counts as finished and an open would replay it.
    PutBE32(change, 0, RefCrc32(body.data(), body.size()));
    change.insert(change.end(), body.begin(), body.end());
    WriteFile(path, old);
    WriteFile(journal, change);
    // Tracking starts once both files are in place, so the power cut acts on what Create does and
    // not on this setup.
    fsctl::PowerLoss::Track(Home());

    // A Create whose process ends before the first flush leaves an empty file, even when the
    // power goes and the disk had written the emptied file back on its own: the removed
    // journal must not return to be replayed over it.
    EXPECT_EQ(InChild([&] {
                  SFileIndex idx(nullptr, &m_Params);
                  if (idx.Create(path, {false, true, false}).IsError()) return 1;
                  ::_exit(0);
              }),
              0);
    // Names the index alone as written back by the disk. The removal of the journal gets no such
    // help, so it has to be durable by the time Create returns.
    fsctl::PowerLoss::Cut({path});
    EXPECT_FALSE(Exists(journal));
    EXPECT_EQ(FileBytes<uint8_t>(path).size(), 0u);
    SFileIndex reopened(nullptr, &m_Params);
    CYjError e = reopened.Open(path, 2);
    // An empty file has no header to read, hence the error. Had the journal been replayed, the
    // open would succeed with three records and a file of 296 bytes.
    EXPECT_TRUE(FXErrorUtil::IsMM(e, 0x4b4)) << "the old records must not come back: " << e.AsString();
    EXPECT_EQ(FileBytes<uint8_t>(path).size(), 0u);
}

// An index built with null pointers has no file to work on; reads and flushes must then return an
// error and not touch a missing interface.
TEST_F(IndexLifeTest, RecordIoWithoutAFileInterfaceFails) {
    struct Case {
        char const* name;
        std::function<CYjError(SFileIndex&)> run;
    };
    // The lambdas below capture these by reference, so they are declared ahead of the table that
    // uses them. Their contents are not checked, since each call is expected to fail.
    SSfileContainerIndexEntry r;
    char buffer[16];
    Case const cases[] = {
        {"read by position", [&](SFileIndex& idx) { return idx.GetEntry(0, r); }},
        {"read at the position", [&](SFileIndex& idx) { return idx.GetEntry(r); }},
        {"raw read", [&](SFileIndex& idx) { return idx.Read(buffer, sizeof buffer); }},
        {"flush of an append",
         [&](SFileIndex& idx) {
             auto record = SFileRecord(1);
             CYjError e = idx.AddEntry(record);
             // Returns the first error met, so the case holds whether the append or the flush is
             // the step that notices the missing interface.
             return e.IsError() ? e : idx.Flush();
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case, so the record appended in the last one cannot affect the reads.
        SFileIndex none(nullptr, nullptr);
        CYjError e = c.run(none);
        EXPECT_TRUE(FXErrorUtil::IsMM(e, 0x9c4c)) << e.AsString();
    }
}

}  // namespace
