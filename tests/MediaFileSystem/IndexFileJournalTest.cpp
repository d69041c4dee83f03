// SingleInstancerIndexFileJournal, flush through the change file: the journal's bytes, its
// replay at open, crashes at every step of a flush, damaged journals and the EINVAL open
// retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/ZqAssert.h"
#include "platform/base/ZqTime.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInitParams.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/support/ZqTestEnv.h"

using namespace idxtest;
namespace fsctl = zqcontrol::fs;

namespace {

constexpr SFileIndex::Options kFlatJournalled{true, true, false};

std::vector<uint64_t> Keys(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v(to - from + 1);
    std::iota(v.begin(), v.end(), from);
    return v;
}

void PutBE32At(std::vector<uint8_t>& b, uint32_t v) {
    b.resize(b.size() + 4);
    PutBE32(b, b.size() - 4, v);
}

void PutBE64At(std::vector<uint8_t>& b, uint64_t v) {
    b.resize(b.size() + 8);
    PutBE64(b, b.size() - 8, v);
}

// Version-2 journal holding one record per 32 KB page of `image`.
std::vector<uint8_t> V2Journal(std::vector<uint8_t> const& image) {
    uint64_t const fromPage = 0;
    std::vector<uint8_t> body;
    uint64_t const pages = (image.size() + IDX_PAGE_SIZE - 1) / IDX_PAGE_SIZE;
    PutBE32At(body, 2);
    PutBE32At(body, static_cast<uint32_t>(pages - fromPage));
    for (uint64_t p = fromPage; p < pages; ++p) {
        uint64_t const start = p * IDX_PAGE_SIZE;
        uint32_t const size = static_cast<uint32_t>(std::min<uint64_t>(IDX_PAGE_SIZE, image.size() - start));
        PutBE64At(body, p);
        PutBE32At(body, size);
        body.insert(body.end(), image.begin() + static_cast<long>(start), image.begin() + static_cast<long>(start + size));
    }
    return Journal(body);
}

std::vector<uint8_t> FlatImage(uint64_t records) {
    return IndexImage(HeaderImage("SFILIDX", 2, 0, records), 0, SFileRecords(records));
}

class IndexJournalTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        m_Path = PathIn("SFILE_CONTAINER.idx");
        m_Journal = m_Path + ".change";
    }

    // Appends keys through a flat, journalled index that already holds `from - 1` records.
    CYjError Append(SFileIndex& idx, uint64_t from, uint64_t to) {
        for (uint64_t k = from; k <= to; ++k) {
            auto r = SFileRecord(k);
            CYjError e = idx.AddEntry(r);
            if (e.IsError()) return e;
        }
        return CYjError::Success();
    }

    std::vector<uint64_t> KeysOnDisk(int mode) {
        SFileIndex idx(nullptr, &m_Params);
        CYjError e = idx.Open(m_Path, mode);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        if (e.IsError()) return {};
        CYjError walk;
        auto keys = WalkKeys(idx, &walk);
        EXPECT_FALSE(walk.IsError()) << walk.AsString();
        return keys;
    }

    CFSInitParams m_Params;
    std::string m_Path;
    std::string m_Journal;
};

TEST_F(IndexJournalTest, FlatIndexFlushesThroughTheJournal) {
    SFileIndex idx(nullptr, &m_Params);
    ASSERT_FALSE(idx.Create(m_Path, kFlatJournalled).IsError());
    ASSERT_TRUE(idx.m_bChangeFileMode);
    EXPECT_EQ(idx.m_MaxPages, 0xffffffffu);
    ASSERT_FALSE(Append(idx, 1, 3).IsError());

    // Let the journal complete and fail the first write into the index, so the journal
    // stays behind to be read byte by byte.
    uint64_t const journalWrites = 3 + 3 + 1;  // placeholder, version, count; page 0; CRC
    zqcontrol::Faults::FailNth(fsctl::kOpWrite, journalWrites + 1, FXErrorUtil::kFamilyErrNo, EIO);
    CYjError e = idx.Flush();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO)) << e.AsString();
    EXPECT_EQ(FileBytes<uint8_t>(m_Path).size(), 0u) << "the index is written only after the journal";
    EXPECT_EQ(FileBytes<uint8_t>(m_Journal), V2Journal(FlatImage(3)));

    // The complete journal may be partly in the index; a second flush must not replace
    // it, or a crash during that one would leave a mix.
    ASSERT_FALSE(Append(idx, 4, 4).IsError());
    e = idx.Flush();
    EXPECT_TRUE(FXErrorUtil::IsWin32(e, 0x306)) << e.AsString();
    EXPECT_EQ(FileBytes<uint8_t>(m_Journal), V2Journal(FlatImage(3)));
    EXPECT_TRUE(idx.Close().IsError());

    // The next open applies the journal: the state of the failed flush, not a mix.
    EXPECT_EQ(KeysOnDisk(2), Keys(1, 3));
    EXPECT_FALSE(Exists(m_Journal));
    EXPECT_EQ(FileBytes<uint8_t>(m_Path), FlatImage(3));

    // A clean flush leaves no journal, and a flush without changes writes nothing.
    SFileIndex again(nullptr, &m_Params);
    ASSERT_FALSE(again.Open(m_Path, 2).IsError());
    ASSERT_TRUE(again.m_bChangeFileMode) << "a flat SFILIDX file always journals";
    ASSERT_FALSE(Append(again, 4, 6).IsError());
    ASSERT_FALSE(again.Flush().IsError());
    EXPECT_FALSE(Exists(m_Journal));
    EXPECT_EQ(FileBytes<uint8_t>(m_Path), FlatImage(6));
    uint64_t const writes = zqcontrol::Faults::CallCount(fsctl::kOpWrite);
    uint64_t const opens = zqcontrol::Faults::CallCount(fsctl::kOpOpen);
    ASSERT_FALSE(again.Flush().IsError());
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpWrite), writes);
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpOpen), opens);
}

// A crash at any point of a flush, then a power loss, leaves the state of the last flush
// or of the one under way, never a mix, and never loses a flush that succeeded. The child
// makes two flushes with every file call from the Nth on failing (the Nth, when a write,
// torn in every other round) and dies without closing; the parent cuts the power, with or
// without the index's unflushed writes on disk, and reopens. The second flush rewrites only the header page and the last one, so an index
// whose first flush never reached the disk shows up as a mix.
//
// Only flat files journal. An aligned version-4 file writes its pages in place: after a
// crash during its flush some pages may be new and others old, and a successful flush is
// all that makes its state whole.
TEST_F(IndexJournalTest, CrashAndPowerLossAtEveryStepOfAFlushKeepOldOrNewState) {
    uint64_t const oldCount = 700;     // two pages
    uint64_t const firstCount = 1800;  // four pages, the old ones rewritten
    uint64_t const secondCount = 2000; // the header page and the fourth
    std::vector<uint64_t> const states[] = {Keys(1, oldCount), Keys(1, firstCount), Keys(1, secondCount)};
    bool sawOld = false;
    bool sawUnacknowledgedFlush = false;
    for (uint64_t n = 0;; ++n) {
        // Every other crash tears the write it hits; in every other pair of rounds, the disk
        // wrote the index back on its own before the power went.
        std::optional<uint64_t> const tornBytes = n % 2 ? std::optional<uint64_t>(5) : std::nullopt;
        bool const indexWrittenBack = n / 2 % 2;
        SCOPED_TRACE(testing::Message() << "calls allowed: " << n << (tornBytes ? ", torn" : "")
                                        << (indexWrittenBack ? ", index written back" : ""));
        std::remove(m_Journal.c_str());
        {
            SFileIndex base(nullptr, &m_Params);
            ASSERT_FALSE(base.Create(m_Path, kFlatJournalled).IsError());
            ASSERT_FALSE(Append(base, 1, oldCount).IsError());
            ASSERT_FALSE(base.Close().IsError());
        }
        fsctl::PowerLoss::Track(Home());
        // The exit status counts the flushes that succeeded.
        int const acknowledged = InChild([&] {
            SFileIndex idx(nullptr, &m_Params);
            if (idx.Open(m_Path, 2).IsError() || Append(idx, oldCount + 1, firstCount).IsError()) return 9;
            zqcontrol::Faults::FailEveryFrom(fsctl::AllFileOps(), n + 1, FXErrorUtil::kFamilyErrNo, EIO, tornBytes);
            if (idx.Flush().IsError()) ::_exit(0);  // the crash: no close, no destructor
            if (Append(idx, firstCount + 1, secondCount).IsError() || idx.Flush().IsError()) ::_exit(1);
            ::_exit(2);
        });
        ASSERT_LE(acknowledged, 2);
        fsctl::PowerLoss::Cut(indexWrittenBack ? std::vector<std::string>{m_Path} : std::vector<std::string>{});

        // A read-only open sees a complete journal through its cache; a read/write open
        // applies it. Both see the same records.
        auto const seenReadOnly = KeysOnDisk(1);
        auto const seen = KeysOnDisk(2);
        EXPECT_EQ(seenReadOnly, seen);
        EXPECT_FALSE(Exists(m_Journal));
        int const state = static_cast<int>(std::find(std::begin(states), std::end(states), seen) - std::begin(states));
        ASSERT_LT(state, 3) << "a mix of states: " << seen.size() << " records";
        EXPECT_GE(state, acknowledged) << "an acknowledged flush was lost";
        sawOld |= state == 0;
        sawUnacknowledgedFlush |= state > acknowledged;
        if (acknowledged == 2) break;
        ASSERT_LT(n, 300u);
    }
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawUnacknowledgedFlush) << "a crash after the journal completed must replay it";
}

TEST_F(IndexJournalTest, CrashBeforeTheJournalIsDeletedReplaysIt) {
    {
        SFileIndex base(nullptr, &m_Params);
        ASSERT_FALSE(base.Create(m_Path, kFlatJournalled).IsError());
        ASSERT_FALSE(Append(base, 1, 5).IsError());
        zqcontrol::Faults::FailNth(fsctl::kOpDeleteFile, 1, FXErrorUtil::kFamilyErrNo, EIO);
        CYjError e = base.Flush();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO)) << e.AsString();
        EXPECT_TRUE(Exists(m_Journal));
        EXPECT_TRUE(base.Close().IsError()) << "the pending journal blocks a second flush";
    }
    EXPECT_EQ(KeysOnDisk(2), Keys(1, 5));
    EXPECT_FALSE(Exists(m_Journal));
}

TEST_F(IndexJournalTest, JournalsFoundAtOpen) {
    auto const base = FlatImage(100);
    auto const grown = FlatImage(700);  // crosses into page 1

    // Version 1: a record of bytes for index offset block x 4096, within one page.
    auto changed = base;
    auto const replaced = SFileRecordImage(71, true);  // record 71 becomes a filler
    std::copy(replaced.begin(), replaced.end(), changed.begin() + 128 + 70 * 56);
    std::vector<uint8_t> v1Body;
    PutBE32At(v1Body, 1);
    PutBE32At(v1Body, 1);
    PutBE32At(v1Body, 1);  // block 1: offset 4096
    PutBE32At(v1Body, static_cast<uint32_t>(changed.size() - 4096));
    v1Body.insert(v1Body.end(), changed.begin() + 4096, changed.end());

    std::vector<uint8_t> oversized;
    PutBE32At(oversized, 2);
    PutBE32At(oversized, 1);
    PutBE64At(oversized, 0);
    PutBE32At(oversized, IDX_PAGE_SIZE + 1);
    oversized.resize(oversized.size() + IDX_PAGE_SIZE + 1, 0);

    std::vector<uint8_t> farPage;  // its offset would wrap onto the header
    PutBE32At(farPage, 2);
    PutBE32At(farPage, 1);
    PutBE64At(farPage, uint64_t{1} << 49);
    PutBE32At(farPage, 16);
    farPage.resize(farPage.size() + 16, 0xEE);

    std::vector<uint8_t> pastPage;
    PutBE32At(pastPage, 1);
    PutBE32At(pastPage, 1);
    PutBE32At(pastPage, 7);  // last 4 KB block of page 0
    PutBE32At(pastPage, 4097);
    pastPage.resize(pastPage.size() + 4097, 0);

    // A short page that is not the journal's last would leave stale bytes in the index.
    auto const shortPage = [](std::vector<std::pair<uint64_t, uint32_t>> const& pages) {
        std::vector<uint8_t> body;
        PutBE32At(body, 2);
        PutBE32At(body, static_cast<uint32_t>(pages.size()));
        for (auto const& [pageNo, size] : pages) {
            PutBE64At(body, pageNo);
            PutBE32At(body, size);
            body.resize(body.size() + size, 0x5A);
        }
        return Journal(body);
    };

    auto shortRecord = V2Journal(grown);  // announces two records, holds one
    std::vector<uint8_t> shortBody(shortRecord.begin() + 4, shortRecord.end() - 100);
    std::vector<uint8_t> version3 = {0, 0, 0, 3, 0, 0, 0, 0};
    auto badCrc = V2Journal(grown);
    badCrc[2] ^= 1;
    auto placeholder = V2Journal(grown);
    std::fill(placeholder.begin(), placeholder.begin() + 4, 0);

    enum Result { Applied, Dropped, Refused };
    struct Case {
        char const* name;
        std::vector<uint8_t> journal;
        Result result;
        std::vector<uint8_t> after;  // the index file after a read/write open (Applied)
        uint32_t family;
        int64_t number;  // Refused
    };
    Case const cases[] = {
        {"v2 growing the file", V2Journal(grown), Applied, grown, 0, 0},
        {"v1 record in a page", Journal(v1Body), Applied, changed, 0, 0},
        {"empty", {}, Dropped, {}, 0, 0},
        {"short CRC field", {1, 2, 3}, Dropped, {}, 0, 0},
        {"CRC alone", {0, 0, 0, 0}, Dropped, {}, 0, 0},
        {"CRC mismatch", badCrc, Dropped, {}, 0, 0},
        {"CRC placeholder of an unfinished journal", placeholder, Dropped, {}, 0, 0},
        {"v2 record over a page", Journal(oversized), Refused, {}, FXErrorUtil::kFamilyMM, 0x4b4},
        {"v2 page beyond any offset", Journal(farPage), Refused, {}, FXErrorUtil::kFamilyMM, 0x4b4},
        {"v1 record past its page", Journal(pastPage), Refused, {}, FXErrorUtil::kFamilyMM, 0x4b4},
        {"v2 short page before the last", shortPage({{0, 408}, {1, 16}}), Refused, {}, FXErrorUtil::kFamilyMM, 0x4b4},
        {"v2 short page below a later one", shortPage({{1, IDX_PAGE_SIZE}, {0, 16}}), Refused, {},
         FXErrorUtil::kFamilyMM, 0x4b4},
        {"record shorter than announced", Journal(shortBody), Refused, {}, FXErrorUtil::kFamilyMM, 0x4b4},
        {"version 3", Journal(version3), Refused, {}, FXErrorUtil::kFamilyMM, 0x7f},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(m_Path, base);
        WriteFile(m_Journal, c.journal);

        // Read-only: the replay stays in the cache and the journal on disk.
        {
            SFileIndex ro(nullptr, &m_Params);
            CYjError e = ro.Open(m_Path, 1);
            if (c.result == Refused) {
                EXPECT_EQ(FXErrorUtil::Family(e), c.family) << e.AsString();
                EXPECT_EQ(FXErrorUtil::Number(e), c.number) << e.AsString();
                EXPECT_TRUE(ro.m_Pages.empty());
            } else {
                ASSERT_FALSE(e.IsError()) << e.AsString();
                auto const& want = c.result == Applied ? c.after : base;
                uint64_t const records = (want.size() - 128) / 56;
                EXPECT_EQ(ro.EntryCount(), records);
                EXPECT_EQ(ro.GetLastKey(), records);
                EXPECT_EQ(FileBytes<uint8_t>(m_Path), base);
            }
            EXPECT_EQ(Exists(m_Journal), c.result != Dropped);
            if (c.result == Dropped) WriteFile(m_Journal, c.journal);
        }

        SFileIndex rw(nullptr, &m_Params);
        CYjError e = rw.Open(m_Path, 2);
        if (c.result == Refused) {
            EXPECT_EQ(FXErrorUtil::Number(e), c.number) << e.AsString();
            EXPECT_TRUE(Exists(m_Journal)) << "a damaged journal is kept";
            EXPECT_EQ(FileBytes<uint8_t>(m_Path), base);
            continue;
        }
        ASSERT_FALSE(e.IsError()) << e.AsString();
        EXPECT_FALSE(Exists(m_Journal));
        EXPECT_EQ(FileBytes<uint8_t>(m_Path), c.result == Applied ? c.after : base);
        CYjError walk;
        auto keys = WalkKeys(rw, &walk);
        EXPECT_FALSE(walk.IsError()) << walk.AsString();
        if (c.result == Applied && c.after == changed) {
            EXPECT_EQ(std::count(keys.begin(), keys.end(), 71u), 0) << "the filler is skipped";
            EXPECT_EQ(keys.size(), 99u);
        }
    }
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u) << "damage on disk is an error, not a broken invariant";
}

TEST_F(IndexJournalTest, JournalOpenRetriesEinvalOnThePlatformClock) {
    zqcontrol::Clock::SetManual();
    struct Case {
        uint64_t failures;
        bool ok;
    };
    for (Case const c : {Case{4, true}, Case{5, false}, Case{1, true}}) {
        SCOPED_TRACE(c.failures);
        SFileIndex idx(nullptr, &m_Params);
        ASSERT_FALSE(idx.Create(m_Path, kFlatJournalled).IsError());
        ASSERT_FALSE(Append(idx, 1, 2).IsError());
        zqcontrol::Faults::FailNth(fsctl::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EINVAL, c.failures);
        uint64_t const start = ZqTime::NowMs();
        CYjError e = idx.Flush();
        uint64_t const waited = ZqTime::NowMs() - start;
        EXPECT_EQ(!e.IsError(), c.ok) << e.AsString();
        EXPECT_EQ(waited, std::min<uint64_t>(c.failures, 4) * 1000);
        if (!c.ok) {
            EXPECT_TRUE(FXErrorUtil::IsWin32(e, 0x306));
            EXPECT_EQ(e.Detail()->text, "WriteChangeFile failed.");
            EXPECT_EQ(FileBytes<uint8_t>(m_Path).size(), 0u) << "the index is untouched";
        }
        zqcontrol::Faults::Clear();
        EXPECT_FALSE(idx.Close().IsError()) << "a journal that never completed may be rewritten";
        EXPECT_EQ(KeysOnDisk(1), Keys(1, 2));
    }
    // Any other open failure is final at once.
    SFileIndex idx(nullptr, &m_Params);
    ASSERT_FALSE(idx.Create(m_Path, kFlatJournalled).IsError());
    zqcontrol::Faults::FailNth(fsctl::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    uint64_t const start = ZqTime::NowMs();
    EXPECT_TRUE(idx.Flush().IsError());
    EXPECT_EQ(ZqTime::NowMs(), start);
}

}  // namespace
