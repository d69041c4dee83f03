// dmhost restore and verify on a dedup store: both backups of a folder come back whole, also after the first is pruned and its blocks compacted away; damaged SFiles fail them clearly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerNames.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "hostkit/TestCompactor.h"
#include "common/TagHeader.h"
#include "platform/base/ZqSqlite.h"
#include "platform/fs/FSInitParams.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;

using hostkit::Noise;
using zqtest::FileText;

using dmhosttest::kUnit;
// The start and end tags that frame a stored block in its SFile.
constexpr uint64_t kBlockFrame = 2 * 96;
using dmhosttest::kTag;
constexpr int kSmallFiles = 1000;

// Regular files under a folder by their relative names, hidden leftovers included.
std::map<std::string, std::string> DedupTextTree(fs::path const& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto const& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            out[e.path().lexically_relative(root).generic_string()] = FileText(e.path());
    return out;
}

// SFiles below a volume folder, by path.
std::vector<fs::path> SFiles(fs::path const& volume) {
    std::vector<fs::path> out;
    for (auto const& e : fs::recursive_directory_iterator(volume))
        if (e.is_regular_file() && e.path().filename().string().rfind("SFILE_CONTAINER_", 0) == 0)
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The engine's records of two primaries trade places, as a damaged (or confused) database
// would hand them to a later backup: each names the other's block.
void SwapPrimaryLocations(uint32_t engineId, uint64_t a, uint64_t b) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(sidbengine::EnginePath(engineId).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    {
        zqsql::Statements st(db);
        std::vector<zqsql::Row> rows;
        auto split = [](uint64_t id) { return static_cast<int64_t>(id >> sidbengine::kSplitShift); };
        auto seq = [](uint64_t id) { return static_cast<int64_t>(id & sidbengine::kSeqMask); };
        char const* const select = "SELECT location, record FROM primary_rec WHERE split = ? AND seq = ?";
        ASSERT_EQ(st.Run(select, {split(a), seq(a)}, rows), SQLITE_OK);
        ASSERT_EQ(rows.size(), 1u);
        zqsql::Row const ra = rows[0];
        ASSERT_EQ(st.Run(select, {split(b), seq(b)}, rows), SQLITE_OK);
        ASSERT_EQ(rows.size(), 1u);
        zqsql::Row const rb = rows[0];
        // The location inside each network-order record: chunk id and objMetaOffset.
        auto moved = [](zqsql::Row const& to, zqsql::Row const& from) {
            std::string bytes = std::get<zqsql::Blob>(to[1]).bytes;
            std::string const other = std::get<zqsql::Blob>(from[1]).bytes;
            for (size_t at : {offsetof(CPrimaryRecord, chunkId), offsetof(CPrimaryRecord, objMetaOffset)})
                bytes.replace(at, 8, other, at, 8);
            return zqsql::Blob{bytes};
        };
        char const* const update = "UPDATE primary_rec SET location = ?, record = ? WHERE split = ? AND seq = ?";
        ASSERT_EQ(st.Run(update, {rb[0], moved(ra, rb), split(a), seq(a)}, rows), SQLITE_OK);
        ASSERT_EQ(st.Run(update, {ra[0], moved(rb, ra), split(b), seq(b)}, rows), SQLITE_OK);
    }
    sqlite3_close(db);
}

class DmHostDedupRestoreTest : public ZqTestEnv {
protected:
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    // The folder "data": files of several units, one that ends inside a unit, a small one
    // and an empty one, in a subfolder too.
    void MakeData() {
        WriteFile(Dir("data") / "a.bin", Noise(2 * kUnit + 300000, 1));
        WriteFile(Dir("data") / "sub/b.bin", Noise(kUnit + 7, 2));
        WriteFile(Dir("data") / "sub/deeper/c.txt", "a few bytes of text\n");
        WriteFile(Dir("data") / "empty", "");
    }

    int Backup(int chunkMB = 0) {
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.dedup = true;
        o.chunkMB = chunkMB;
        o.sources = {Dir("data").string()};
        m_error = {};
        m_summary = {};
        if (dmhost::Backup(o, m_summary, m_error) != 0) return -1;
        return m_summary.afId;
    }

    int Restore(int af, std::string const& to) {
        m_error = {};
        m_summary = {};
        return dmhost::Restore(af, Dir(to).string(), m_summary, m_error);
    }

    int Verify(int af) {
        m_error = {};
        m_summary = {};
        return dmhost::Verify(af, m_summary, m_error);
    }

    // The restored tree, below the restore folder's copy of "data".
    std::map<std::string, std::string> Restored(std::string const& to) const { return DedupTextTree(Dir(to) / "data"); }

    static std::string VolumeFolder(int64_t volumeId) {
        auto v = ZQMMGroups::Volume(static_cast<int32_t>(volumeId));
        return v ? ZQMMGroups::VolumeFolder(*v) : std::string();
    }

    dmhost::HostError m_error;
    dmhost::StreamSummary m_summary;
};

TEST_F(DmHostDedupRestoreTest, AFolderBackedUpTwiceComesBackWholeFromBothArchiveFilesAndVerifies) {
    MakeData();
    // Enough file headers to fill more than one chunk of 1 MB.
    for (int n = 0; n < kSmallFiles; ++n) WriteFile(Dir("data") / "many" / std::to_string(n), "small " + std::to_string(n));
    auto const source = DedupTextTree(Dir("data"));
    int const first = Backup(1);
    ASSERT_GT(first, 0) << m_error.text;
    int const second = Backup(1);
    ASSERT_GT(second, first) << m_error.text;
    // Every unit of the second lies in the first one's SFiles: it holds only links to them.
    ASSERT_EQ(m_summary.dedupSums.primaries, 0);
    ASSERT_GT(m_summary.dedupSums.references, 0);
    std::vector<ArchiveFileListing> all;
    ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
    for (auto const& l : all) EXPECT_GE(l.chunks, 2) << l.afId;

    for (int af : {first, second}) {
        SCOPED_TRACE(af);
        std::string const to = "restore" + std::to_string(af);
        ASSERT_EQ(Restore(af, to), 0) << m_error.text;
        EXPECT_EQ(Restored(to), source);
        EXPECT_EQ(m_summary.files, source.size());
        ASSERT_EQ(Verify(af), 0) << m_error.text;
        EXPECT_EQ(m_summary.files, source.size());
        EXPECT_GT(m_summary.crcRecords, 0u);
        EXPECT_EQ(m_summary.crcRecords, m_summary.records) << "a record came back without its CRC checked";

        // The command does the same, and says so.
        std::string const cto = "command" + std::to_string(af);
        auto const [rs, rout] =
            RunDmhost("restore --archive-file " + std::to_string(af) + " --to " + Dir(cto).string());
        EXPECT_EQ(rs, 0) << rout;
        EXPECT_EQ(rout.rfind("restore: archive file " + std::to_string(af) + ", " + std::to_string(source.size()) + " files", 0), 0u) << rout;
        EXPECT_EQ(Restored(cto), source);
        auto const [vs, vout] = RunDmhost("verify --archive-file " + std::to_string(af));
        EXPECT_EQ(vs, 0) << vout;
        EXPECT_NE(vout.find("verify: archive file " + std::to_string(af) + ", " + std::to_string(source.size()) + " files"), std::string::npos) << vout;
        EXPECT_EQ(vout.find("carry no CRC"), std::string::npos) << vout;
    }
}

TEST_F(DmHostDedupRestoreTest, TheSecondBackupComesBackWholeAfterTheFirstIsPrunedAndItsBlocksCompactedAway) {
    MakeData();
    int const first = Backup();
    ASSERT_GT(first, 0) << m_error.text;
    std::vector<ArchiveFileListing> all;
    ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].volumes.size(), 1u);
    int64_t const volumeId = all[0].volumes[0];

    // Some files change: a unit in the middle of a.bin, b.bin goes, a new file comes.
    std::string a = FileText(Dir("data") / "a.bin");
    a[kUnit + 4242] = static_cast<char>(a[kUnit + 4242] ^ 0x77);
    WriteFile(Dir("data") / "a.bin", a);
    fs::remove(Dir("data") / "sub/b.bin");
    WriteFile(Dir("data") / "sub/new.bin", Noise(kUnit / 2 + 3, 3));
    auto const source = DedupTextTree(Dir("data"));
    int const second = Backup();
    ASSERT_GT(second, first) << m_error.text;
    // Links into the first one's SFiles: a.bin's unchanged units, c.txt.
    ASSERT_GT(m_summary.dedupSums.references, 0);
    ASSERT_GT(m_summary.dedupSums.primaries, 0);

    // The first is pruned: its references go, the blocks only it used are left without one.
    sidbengine::EngineConfig engine;
    ASSERT_EQ(sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(volumeId), engine), 0);
    size_t refs = 0;
    ASSERT_EQ(zqcontrol::sidb::DropArchiveFileReferences(engine.engineId, static_cast<uint32_t>(first), &refs), 0);
    EXPECT_GT(refs, 0u);
    std::vector<zqcontrol::sidb::UnreferencedPrimary> orphans;
    ASSERT_EQ(zqcontrol::sidb::ListUnreferencedPrimaries(engine.engineId, orphans), 0);
    // a.bin's old middle unit and b.bin's two units.
    ASSERT_EQ(orphans.size(), 3u);

    // The compactor drops each such block from its SFile.
    std::map<std::string, std::vector<zqtest::DroppedRange>> holes;
    for (auto const& o : orphans) {
        ASSERT_EQ(o.volumeId, static_cast<uint32_t>(volumeId));
        std::string const chunkDir = VolumeFolder(o.volumeId) + "/" + sifs::GetChunkDirName(o.chunkId);
        holes[sifs::GetSFilePath(chunkDir, o.sfileNumber)].push_back(
            {o.sfileOffset, o.size + kBlockFrame + kTag * o.tagHeaderCount});
    }
    uint64_t dropped = 0;
    for (auto& [sfile, ranges] : holes) {
        std::sort(ranges.begin(), ranges.end(), [](auto const& x, auto const& y) { return x.offset < y.offset; });
        auto const before = fs::file_size(sfile);
        ASSERT_FALSE(zqtest::CompactSFile(CFSInitParams(), sfile, ranges).IsError()) << sfile;
        dropped += before - fs::file_size(sfile);
    }
    EXPECT_GE(dropped, 2 * kUnit) << "the compaction dropped too little to have taken the orphaned blocks";

    ASSERT_EQ(Restore(second, "restore"), 0) << m_error.text;
    EXPECT_EQ(Restored("restore"), source);
    ASSERT_EQ(Verify(second), 0) << m_error.text;
    EXPECT_EQ(m_summary.crcRecords, m_summary.records);
}

// A damaged SFile fails restore and verify with the library's error, and the restore leaves
// no file under its own name that is not whole.
TEST_F(DmHostDedupRestoreTest, ADamagedSFileFailsRestoreAndVerifyAndLeavesNoFileThatLooksWhole) {
    MakeData();
    auto const source = DedupTextTree(Dir("data"));
    int const af = Backup();
    ASSERT_GT(af, 0) << m_error.text;
    auto const sfiles = SFiles(Dir("volume"));
    ASSERT_EQ(sfiles.size(), 1u);
    std::string const intact = FileText(sfiles[0]);
    std::string const b = FileText(Dir("data") / "sub/b.bin");

    struct Case {
        char const* what;
        std::string bytes;
        bool bLost;  // b.bin's blocks are damaged
        int64_t code = 0;  // the error it must fail with; 0: any
    };
    size_t const bAt = intact.find(b.substr(0, 4096));
    ASSERT_NE(bAt, std::string::npos);
    std::string flipped = intact;
    flipped[bAt + 5010] = static_cast<char>(flipped[bAt + 5010] ^ 0x01);
    // The first stored block: its start tag, then its first record's header.
    size_t const start = intact.find(std::string(kTagHeaderMagic, sizeof kTagHeaderMagic));
    ASSERT_NE(start, std::string::npos);
    ASSERT_EQ(static_cast<unsigned char>(intact[start + 35]), PL_DM_SI_START);
    size_t const record = start + kTag;
    ASSERT_EQ(intact.compare(record, 7, kTagHeaderMagic), 0);
    // The start tag's type byte flipped: a record of no known type where the block begins.
    std::string startFlipped = intact;
    startFlipped[start + 35] = static_cast<char>(startFlipped[start + 35] ^ 0x5a);
    // A record of the block that says it is an item header, which no block holds.
    std::string recordRetyped = intact;
    recordRetyped[record + 34] = 0;
    recordRetyped[record + 35] = static_cast<char>(PL_FS_HDR);
    std::vector<Case> const cases = {
        {"cut inside b.bin's first unit", intact.substr(0, bAt + 100000), true},
        {"cut inside the last block's last record", intact.substr(0, intact.size() - kTag - 10), false},
        {"a flipped byte in b.bin's data", flipped, true},
        {"the first block's start tag of an unknown type", startFlipped, false, MMErr::kCorruptData},
        {"a record of the first block turned into an item header", recordRetyped, false, MMErr::kCorruptData},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.bytes, intact);
        std::ofstream(sfiles[0], std::ios::binary | std::ios::trunc) << c.bytes;

        std::string const to = "restore" + std::to_string(++n);
        EXPECT_NE(Restore(af, to), 0);
        EXPECT_NE(m_error.code, 0);
        if (c.code != 0) {
            EXPECT_EQ(m_error.code, c.code) << m_error.text;
        }
        EXPECT_FALSE(m_error.text.empty());
        for (auto const& [name, bytes] : Restored(to)) {
            ASSERT_TRUE(source.count(name)) << "left behind: " << name;
            EXPECT_EQ(bytes, source.at(name)) << name << " looks whole but is not";
        }
        if (c.bLost) {
            EXPECT_EQ(Restored(to).count("sub/b.bin"), 0u);
        }
        EXPECT_NE(Verify(af), 0);
        EXPECT_NE(m_error.code, 0);

        auto const [rs, rout] = RunDmhost("restore --archive-file " + std::to_string(af) + " --to " +
                                          Dir(to + "c").string());
        EXPECT_EQ(rs, 1) << rout;
        EXPECT_EQ(rout.rfind("dmhost: error ", 0), 0u) << rout;
        EXPECT_EQ(rout.find("restore: "), std::string::npos) << rout;
        // verify reads on behind a damaged block: a later one it finds is a line of its own
        // before the error.
        auto const [vs, vout] = RunDmhost("verify --archive-file " + std::to_string(af));
        EXPECT_EQ(vs, 1) << vout;
        EXPECT_NE(vout.find("dmhost: error "), std::string::npos) << vout;
        EXPECT_EQ(vout.find("verify: "), std::string::npos) << vout;
    }
    // Put back, it reads again: the failures came from the damage alone.
    std::ofstream(sfiles[0], std::ios::binary | std::ios::trunc) << intact;
    ASSERT_EQ(Restore(af, "again"), 0) << m_error.text;
    EXPECT_EQ(Restored("again"), source);
}

// The database hands a later backup another block's location: that backup's restore and
// verify fail on the block that is not the link's, and leave nothing that looks whole.
TEST_F(DmHostDedupRestoreTest, ALinkThatLeadsToAnotherBlockFailsRestoreAndVerify) {
    MakeData();
    auto const source = DedupTextTree(Dir("data"));
    int const first = Backup();
    ASSERT_GT(first, 0) << m_error.text;
    std::vector<ArchiveFileListing> all;
    ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
    ASSERT_EQ(all.size(), 1u);
    sidbengine::EngineConfig engine;
    ASSERT_EQ(sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(all[0].volumes[0]), engine), 0);
    // a.bin's first two units: blocks of one size and record count, so that only their
    // identity tells them apart.
    std::vector<zqcontrol::sidb::PrimaryRow> rows;
    ASSERT_EQ(zqcontrol::sidb::ReadPrimaries(engine.engineId, rows), 0);
    ASSERT_GE(rows.size(), 2u);
    ASSERT_EQ(rows[0].record.size, rows[1].record.size);
    ASSERT_EQ(rows[0].record.tagHeaderCount, rows[1].record.tagHeaderCount);
    ASSERT_NO_FATAL_FAILURE(SwapPrimaryLocations(engine.engineId, rows[0].record.id, rows[1].record.id));

    int const second = Backup();
    ASSERT_GT(second, first) << m_error.text;
    ASSERT_EQ(m_summary.dedupSums.primaries, 0) << "the second backup only references";

    EXPECT_NE(Restore(second, "restore"), 0);
    EXPECT_EQ(m_error.code, MMErr::kCorruptData) << m_error.text;
    EXPECT_NE(m_error.text.find("leads to the stored block of primary"), std::string::npos) << m_error.text;
    for (auto const& [name, bytes] : Restored("restore")) {
        ASSERT_TRUE(source.count(name)) << "left behind: " << name;
        EXPECT_EQ(bytes, source.at(name)) << name << " looks whole but is not";
    }
    EXPECT_EQ(Restored("restore").count("a.bin"), 0u);
    EXPECT_NE(Verify(second), 0);
    EXPECT_EQ(m_error.code, MMErr::kCorruptData) << m_error.text;
    auto const [rs, rout] = RunDmhost("restore --archive-file " + std::to_string(second) + " --to " +
                                      Dir("command").string());
    EXPECT_EQ(rs, 1) << rout;
    auto const [vs, vout] = RunDmhost("verify --archive-file " + std::to_string(second));
    EXPECT_EQ(vs, 1) << vout;

    // The first backup's links name their own blocks: it still restores whole.
    ASSERT_EQ(Restore(first, "first"), 0) << m_error.text;
    EXPECT_EQ(Restored("first"), source);
}

}  // namespace
