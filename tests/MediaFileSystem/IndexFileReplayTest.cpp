// SingleInstancerIndexFileJournal replay: journals whose CRC holds but whose records name
// pages no flush of this index could have written: refused as damage before they cost a
// page of memory each.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/FSInitParams.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/support/ZqTestEnv.h"

using namespace idxtest;

namespace {

void Append32(std::vector<uint8_t>& b, uint32_t v) {
    b.resize(b.size() + 4);
    PutBE32(b, b.size() - 4, v);
}

void Append64(std::vector<uint8_t>& b, uint64_t v) {
    b.resize(b.size() + 8);
    PutBE64(b, b.size() - 8, v);
}

// Version-1 journal: `records` empty records, the i-th at 4 KB block blocks(i).
template <class Blocks>
std::vector<uint8_t> V1Journal(uint32_t records, Blocks blocks) {
    std::vector<uint8_t> body;
    Append32(body, 1);
    Append32(body, records);
    for (uint32_t i = 0; i < records; ++i) {
        Append32(body, blocks(i));
        Append32(body, 0);
    }
    return Journal(body);
}

// Version-2 journal of one page `pageNo` holding `bytes`.
std::vector<uint8_t> V2Journal(uint64_t pageNo, std::vector<uint8_t> const& bytes) {
    std::vector<uint8_t> body;
    Append32(body, 2);
    Append32(body, 1);
    Append64(body, pageNo);
    Append32(body, static_cast<uint32_t>(bytes.size()));
    body.insert(body.end(), bytes.begin(), bytes.end());
    return Journal(body);
}

// Peak resident size of this process since the last reset, in KiB; 0 when unknown.
uint64_t PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            uint64_t kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

class IndexReplayTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        m_Path = PathIn("SFILE_CONTAINER.idx");
        m_Journal = m_Path + ".change";
        // A flat file is always checked for a journal at open.
        m_Index = IndexImage(HeaderImage("SFILIDX", 2, 0, 100), 0, SFileRecords(100));
        WriteFile(m_Path, m_Index);
    }

    CFSInitParams m_Params;
    std::string m_Path;
    std::string m_Journal;
    std::vector<uint8_t> m_Index;
};

TEST_F(IndexReplayTest, PagesBeyondTheIndexAndTheJournalAreDamage) {
    // The index is 5728 bytes; a page may start no further out than the index and the
    // journal's bytes together, and one page more.
    struct Case {
        char const* name;
        std::vector<uint8_t> journal;
        bool damaged;
    };
    Case const cases[] = {
        {"v1 records in the index's own page", V1Journal(64, [](uint32_t i) { return i % 2; }), false},
        {"v2 page of the index itself", V2Journal(0, m_Index), false},
        {"v1 record two pages past the end", V1Journal(1, [](uint32_t) { return 16; }), true},
        {"v1 record at the top of the 32-bit range", V1Journal(1, [](uint32_t) { return 0xFFFFFu; }), true},
        {"v1 records each on a page of its own", V1Journal(64, [](uint32_t i) { return 8 * i; }), true},
        {"v2 page two pages past the end", V2Journal(2, std::vector<uint8_t>(16, 0x5A)), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(m_Path, m_Index);
        WriteFile(m_Journal, c.journal);
        for (int mode : {1, 2}) {
            SFileIndex idx(nullptr, &m_Params);
            CYjError e = idx.Open(m_Path, mode);
            if (c.damaged) {
                EXPECT_TRUE(FXErrorUtil::IsMM(e, 0x4b4)) << mode << ": " << e.AsString();
                EXPECT_TRUE(Exists(m_Journal)) << "a damaged journal is kept";
                EXPECT_EQ(FileBytes<uint8_t>(m_Path), m_Index);
            } else {
                ASSERT_FALSE(e.IsError()) << mode << ": " << e.AsString();
                EXPECT_EQ(idx.EntryCount(), 100u);
                EXPECT_EQ(Exists(m_Journal), mode == 1) << "applied and removed by a read/write open";
            }
        }
    }
}

TEST_F(IndexReplayTest, ADamagedJournalCostsNoMoreThanTheIndexAndItself) {
    // 4096 empty version-1 records on as many pages: 128 MiB if each page were held.
    auto const journal = V1Journal(4096, [](uint32_t i) { return 8 * i; });
    ASSERT_LT(journal.size(), 40000u);
    WriteFile(m_Journal, journal);
    int const status = InChild([&] {
        if (!ResetPeak()) return 3;
        uint64_t const before = PeakKiB();
        SFileIndex idx(nullptr, &m_Params);
        CYjError e = idx.Open(m_Path, 1);
        uint64_t const peak = PeakKiB();
        if (before == 0 || peak == 0) return 3;
        if (!FXErrorUtil::IsMM(e, 0x4b4)) return 1;
        return peak - before < 16 * 1024 ? 0 : 2;
    });
    if (status == 3) GTEST_SKIP() << "no peak resident size to measure";
    EXPECT_NE(status, 1) << "the journal was replayed";
    EXPECT_EQ(status, 0) << "the refused replay held more than 16 MiB at its peak";
}

}  // namespace
