// dmhost verify of a deduplicated archive file: its chunks' stored blocks are read as data verification reads them, each checked against its primary's signature, and the mount path's fragmentation is reported.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/support/FileBytes.h"
#include "tests/support/SFileIndexEdit.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;

using dmhosttest::kRecordData;
using dmhosttest::kTag;
using dmhosttest::kUnit;

// A unit of this many data bytes as its SFile holds it: start tag, its records, end tag.
uint64_t StoredBytes(uint64_t data) { return data + kTag * ((data + kRecordData - 1) / kRecordData) + 2 * kTag; }

class DmHostVerifyTest : public ZqTestEnv {
protected:
    fs::path Dir(char const* name) const { return fs::path(Home()) / name; }

    int Backup() {
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.dedup = true;
        o.sources = {Dir("data").string()};
        dmhost::StreamSummary s;
        return dmhost::Backup(o, s, m_error) == 0 ? s.afId : -1;
    }

    // The volume's one SFile-container index.
    fs::path IndexFile() const {
        for (auto const& e : fs::recursive_directory_iterator(Dir("volume")))
            if (e.path().filename().string().rfind("SFILE_CONTAINER", 0) == 0 && e.path().extension() == ".idx")
                return e.path();
        return {};
    }

    dmhost::HostError m_error;
};

TEST_F(DmHostVerifyTest, VerifyReadsTheStoredBlocksAndReportsTheMountPath) {
    WriteFile(Dir("data") / "a.bin", hostkit::Noise(2 * kUnit + 300000, 1));
    WriteFile(Dir("data") / "b.bin", hostkit::Noise(kUnit + 7, 2));
    uint64_t const stored = 3 * StoredBytes(kUnit) + StoredBytes(300000) + StoredBytes(7);
    int const first = Backup();
    ASSERT_GT(first, 0) << m_error.text;
    int const second = Backup();
    ASSERT_GT(second, first) << m_error.text;

    dmhost::StreamSummary v;
    ASSERT_EQ(dmhost::Verify(first, v, m_error), 0) << m_error.text;
    ASSERT_EQ(v.mountPathReport.size(), 14u);
    std::vector<ArchiveFileListing> all;
    ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
    EXPECT_EQ(v.mountPathReport[0], "mount path " + Dir("volume").string() + ":");
    EXPECT_EQ(v.mountPathReport[1], "  Chunks - Total [" + std::to_string(all[0].chunks) + "]");
    EXPECT_EQ(v.mountPathReport[4], "  Sfile containers - Total [1]");
    EXPECT_EQ(v.mountPathReport[7], "  Blks Count - Total [5], Valid [5], PhyRemoved [0], Dormant [0, 0.00%]");
    EXPECT_EQ(v.mountPathReport[13].rfind("  Total - Data Read [" + std::to_string(stored) + "] Bytes, Time [", 0),
              0u)
        << v.mountPathReport[13];

    // The second archive file stored nothing of its own: its chunk has no block to read.
    dmhost::StreamSummary w;
    ASSERT_EQ(dmhost::Verify(second, w, m_error), 0) << m_error.text;
    ASSERT_EQ(w.mountPathReport.size(), 14u);
    EXPECT_EQ(w.mountPathReport[1], "  Chunks - Total [" + std::to_string(all[1].chunks) + "]");
    EXPECT_EQ(w.mountPathReport[0], "mount path " + Dir("volume").string() + ":");
    EXPECT_EQ(w.mountPathReport[7], "  Blks Count - Total [0], Valid [0], PhyRemoved [0], Dormant [0, 0.00%]");
    auto const [ws, wout] = RunDmhost("verify --archive-file " + std::to_string(second));
    ASSERT_EQ(ws, 0) << wout;
    EXPECT_EQ(wout.find("nan"), std::string::npos) << wout;
    EXPECT_EQ(wout.find("mount path :"), std::string::npos) << wout;
    EXPECT_NE(wout.find("verify: mount path " + Dir("volume").string() + ":\n"), std::string::npos) << wout;

    auto const [status, out] = RunDmhost("verify --archive-file " + std::to_string(first));
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("verify: mount path " + Dir("volume").string() + ":\n"), std::string::npos) << out;
    EXPECT_NE(out.find("verify:   Blks Count - Total [5], Valid [5], PhyRemoved [0], Dormant [0, 0.00%]\n"),
              std::string::npos)
        << out;
}

// A byte of a stored block's data changed on disk, its record's CRC made good again: restore
// reads it without a complaint, verify hashes the block and fails naming it.
TEST_F(DmHostVerifyTest, ABlockWhoseDataNoLongerHashesToItsSignatureFailsVerify) {
    WriteFile(Dir("data") / "a.bin", hostkit::Noise(kUnit + 5000, 3));
    int const af = Backup();
    ASSERT_GT(af, 0) << m_error.text;
    fs::path sfile;
    for (auto const& e : fs::recursive_directory_iterator(Dir("volume")))
        if (e.path().filename().string().rfind("SFILE_CONTAINER_", 0) == 0 && e.path().extension() != ".idx")
            sfile = e.path();
    ASSERT_FALSE(sfile.empty());
    std::string bytes = zqtest::FileText(sfile);
    // The first block: its start tag, then its first record and that record's data.
    size_t const start = bytes.find(std::string(kTagHeaderMagic, sizeof kTagHeaderMagic));
    ASSERT_NE(start, std::string::npos);
    _PIPE_LINE_TAG_HEADER tag;
    std::memcpy(&tag, bytes.data() + start, sizeof tag);
    ASSERT_EQ(zqbe::FromBE(tag.buf_type), PL_DM_SI_START);
    uint64_t const primary = BlockIdentityOf(tag).primaryId;
    auto* record = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(bytes.data() + start + kTag);
    ASSERT_EQ(zqbe::FromBE(record->buf_type), PL_DATA);
    ASSERT_NE(zqbe::FromBE(record->flags) & TAG_FLAG_CRC_PRESENT, 0u);
    bytes[start + 2 * kTag + 100] = static_cast<char>(bytes[start + 2 * kTag + 100] ^ 0x04);
    ASSERT_EQ(CalcAndStoreCrc32(record), 0);
    std::ofstream(sfile, std::ios::binary | std::ios::trunc) << bytes;

    dmhost::StreamSummary r;
    ASSERT_EQ(dmhost::Restore(af, Dir("to").string(), r, m_error), 0) << "the damage is not the CRC's to find";
    dmhost::StreamSummary v;
    EXPECT_NE(dmhost::Verify(af, v, m_error), 0);
    EXPECT_EQ(m_error.code, MMErr::kCorruptData) << m_error.text;
    std::vector<hostkit::CommittedChunk> chunks;
    ASSERT_FALSE(hostkit::CommittedChunks(dmhost::kCopy, chunks).IsError());
    ASSERT_EQ(chunks.size(), 1u);
    std::string const named = "Verifying the stored blocks of chunk " + std::to_string(chunks[0].args.llChunkId) +
                              ": SFile 1: the stored block of primary " + std::to_string(primary) +
                              ": its data no longer hashes to its signature (SHA-512)";
    auto const [status, out] = RunDmhost("verify --archive-file " + std::to_string(af));
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(named), std::string::npos) << out;
    EXPECT_EQ(out.find("verify: "), std::string::npos) << out;
}

// An index entry of no length, wherever it stands in the SFile, fails verify: a run of it
// alone is the mover's damage code; behind a block that shares its run (the small last
// unit fits beside a whole one) the host finds the length its index names wanting.
TEST_F(DmHostVerifyTest, AnIndexEntryOfNoLengthFailsVerify) {
    WriteFile(Dir("data") / "a.bin", hostkit::Noise(2 * kUnit + 5000, 4));
    int const af = Backup();
    ASSERT_GT(af, 0) << m_error.text;
    // Two whole units and the small last one.
    constexpr size_t kEntries = 3;
    fs::path const index = IndexFile();
    ASSERT_FALSE(index.empty());
    std::string const clean = zqtest::FileText(index);
    CFSInitParams params;
    params.iType = 0;
    params.Host.sPath = Dir("volume").string();
    size_t entries = 0;
    ASSERT_TRUE(zqtest::EditSFileIndex(index.string(), params, [&](size_t, SSfileContainerIndexEntry&) {
        ++entries;
        return false;
    }));
    ASSERT_EQ(entries, kEntries);
    struct Case {
        char const* name;
        std::function<bool(size_t, size_t)> zeroed;
        int64_t code;
        char const* text;
    } const cases[] = {
        {"every entry", [](size_t, size_t) { return true; }, DmErr::kChunkRead, ": SFile 1 answered -6"},
        {"the first entry", [](size_t i, size_t) { return i == 0; }, DmErr::kChunkRead, ": SFile 1 answered -6"},
        {"the last entry", [](size_t i, size_t n) { return i + 1 == n; }, MMErr::kCorruptData,
         "fewer than its index names for its blocks"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(index, std::ios::binary | std::ios::trunc) << clean;
        ASSERT_TRUE(zqtest::EditSFileIndex(index.string(), params, [&](size_t i, SSfileContainerIndexEntry& e) {
            if (!c.zeroed(i, kEntries)) return false;
            e.SizeOnDisk = 0;
            return true;
        }));
        dmhost::StreamSummary v;
        m_error = {};
        EXPECT_NE(dmhost::Verify(af, v, m_error), 0);
        EXPECT_EQ(m_error.code, c.code) << m_error.text;
        EXPECT_NE(m_error.text.find(c.text), std::string::npos) << m_error.text;
    }
    std::ofstream(index, std::ios::binary | std::ios::trunc) << clean;
    dmhost::StreamSummary v;
    EXPECT_EQ(dmhost::Verify(af, v, m_error), 0) << m_error.text;
}

}  // namespace
