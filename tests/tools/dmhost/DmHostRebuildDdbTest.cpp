// dmhost rebuild-ddb: the links of a dedup volume's committed chunks rebuild an engine equal to the live one, a differing live engine is named, a failed backup's references are told apart from damage, and a link that no longer leads to its block is named.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBClientApi.h"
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

struct Row {
    uint64_t location = 0;
    uint64_t refs = 0;
    bool operator==(Row const&) const = default;
};

std::map<uint64_t, Row> Rows(std::vector<zqcontrol::sidb::PrimaryRow> const& rows) {
    std::map<uint64_t, Row> out;
    for (auto const& r : rows) out[r.record.id] = {r.record.objMetaOffset, r.refs};
    return out;
}

class DmHostRebuildDdbTest : public ZqTestEnv {
protected:
    void TearDown() override {
        zqcontrol::Knobs::Clear();
        ZqTestEnv::TearDown();
    }

    fs::path Dir(char const* name) const { return fs::path(Home()) / name; }

    int Backup(int chunkMB) {
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.dedup = true;
        o.chunkMB = chunkMB;
        o.sources = {Dir("data").string()};
        dmhost::StreamSummary s;
        m_error = {};
        return dmhost::Backup(o, s, m_error) == 0 ? s.afId : -1;
    }

    uint32_t EngineId() {
        auto const v = ZQMMGroups::Volume(ZQMMGroups::ActiveVolume(dmhost::kMediaGroup));
        EXPECT_TRUE(v);
        sidbengine::EngineConfig engine;
        EXPECT_EQ(sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(v ? v->volumeId : 0), engine), 0);
        return engine.engineId;
    }

    std::map<uint64_t, Row> Live(uint32_t engineId) {
        std::vector<zqcontrol::sidb::PrimaryRow> rows;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(engineId, rows), 0);
        return Rows(rows);
    }
    std::map<uint64_t, Row> Rebuilt(uint32_t engineId) {
        std::vector<zqcontrol::sidb::PrimaryRow> rows;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(sidbengine::RebuiltEnginePath(engineId), engineId, rows), 0);
        return Rows(rows);
    }

    dmhost::HostError m_error;
};

TEST_F(DmHostRebuildDdbTest, TwoBackupsRebuildTheLiveEngineAndADifferenceIsNamed) {
    WriteFile(Dir("data") / "a", Noise(3000000, 1));
    WriteFile(Dir("data") / "b", Noise(200000, 2));
    ASSERT_GT(Backup(0), 0) << m_error.text;
    // Part of it new, the rest references into the first backup, over chunks of 1 MiB.
    WriteFile(Dir("data") / "c", Noise(2500000, 3));
    int const second = Backup(1);
    ASSERT_GT(second, 0) << m_error.text;
    uint32_t const engine = EngineId();

    dmhost::RebuildSummary summary;
    ASSERT_EQ(dmhost::RebuildDdb(Dir("volume").string(), summary, m_error), 0) << m_error.text;
    EXPECT_EQ(summary.difference, "");
    EXPECT_GE(summary.chunks, 2u);
    std::map<uint64_t, Row> const live = Live(engine);
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(Rebuilt(engine), live);
    uint64_t refs = 0;
    for (auto const& [id, r] : live) refs += r.refs;
    EXPECT_GT(refs, live.size()) << "no block referenced twice";
    EXPECT_EQ(summary.links, refs);
    EXPECT_EQ(summary.primaries, live.size());

    auto [status, out] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: equal to the live engine"), std::string::npos) << out;

    // The second backup pruned from the live engine: the first primary it referenced differs.
    ASSERT_EQ(zqcontrol::sidb::DropArchiveFileReferences(engine, static_cast<uint32_t>(second)), 0);
    std::map<uint64_t, Row> const pruned = Live(engine);
    uint64_t firstChanged = 0;
    for (auto const& [id, r] : pruned)
        if (r.refs != live.at(id).refs) {
            firstChanged = id;
            break;
        }
    ASSERT_NE(firstChanged, 0u);
    std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 1) << out;
    std::string const named = "rebuild-ddb: differs from the live engine: primary " + std::to_string(firstChanged) +
                              ": " + std::to_string(pruned.at(firstChanged).refs) + " references in the live engine, " +
                              std::to_string(live.at(firstChanged).refs) + " in the rebuilt one";
    EXPECT_NE(out.find(named), std::string::npos) << out;
}

TEST_F(DmHostRebuildDdbTest, AfterAFailedBackupNoRebuiltCountExceedsTheLiveOne) {
    WriteFile(Dir("data") / "a", Noise(3000000, 1));
    ASSERT_GT(Backup(0), 0) << m_error.text;
    // The second backup references the first and stores new blocks, over chunks of 1 MiB,
    // until the disk fills: its last chunk stays uncommitted, with links to blocks of its own.
    WriteFile(Dir("data") / "b", Noise(4000000, 4));
    zqcontrol::Knobs::Set(zqcontrol::fs::kDiskFullAfterBytes, 4000000);
    EXPECT_LT(Backup(1), 0);
    zqcontrol::Knobs::Erase(zqcontrol::fs::kDiskFullAfterBytes);
    EXPECT_NE(m_error.text.find("is marked failed"), std::string::npos) << m_error.text;
    uint32_t const engine = EngineId();
    // The failed backup left links on disk in a chunk the archive manager does not hold.
    std::vector<hostkit::CommittedChunk> committed;
    ASSERT_FALSE(hostkit::CommittedChunks(dmhost::kCopy, committed).IsError());
    uintmax_t uncommittedMetadata = 0;
    for (auto const& e : fs::recursive_directory_iterator(Dir("volume"))) {
        std::string const name = e.path().filename().string();
        if (name.rfind("CHUNK_META_DATA_", 0) != 0 || e.path().extension() == ".idx") continue;
        std::string const chunkDir = e.path().parent_path().string();
        bool known = false;
        for (auto const& c : committed) known = known || c.path == chunkDir;
        if (!known) uncommittedMetadata += e.file_size();
    }
    EXPECT_GT(uncommittedMetadata, uintmax_t{65536 + 304});

    dmhost::RebuildSummary summary;
    ASSERT_EQ(dmhost::RebuildDdb(Dir("volume").string(), summary, m_error), 0) << m_error.text;
    std::map<uint64_t, Row> const live = Live(engine);
    std::map<uint64_t, Row> const rebuilt = Rebuilt(engine);
    ASSERT_FALSE(rebuilt.empty());
    uint64_t more = 0;
    for (auto const& [id, r] : live) more += r.refs - (rebuilt.count(id) ? rebuilt.at(id).refs : 0);
    for (auto const& [id, r] : rebuilt) {
        SCOPED_TRACE("primary " + std::to_string(id));
        auto const it = live.find(id);
        ASSERT_NE(it, live.end()) << "rebuilt from a link the live engine never committed";
        EXPECT_EQ(r.location, it->second.location);
        EXPECT_LE(r.refs, it->second.refs);
    }
    // The failed backup's references stay in the live engine: they are told apart from damage.
    ASSERT_GT(more, 0u);
    EXPECT_EQ(summary.difference, "");
    EXPECT_TRUE(summary.damagedLinks.empty());
    EXPECT_EQ(summary.unfinishedReferences, more);
    auto const [status, out] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: " + std::to_string(more) + " references to " +
                       std::to_string(summary.unfinishedPrimaries) +
                       " primaries in the live engine are on no committed chunk: left by jobs that never finished\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("rebuild-ddb: equal to the live engine but for those references\n"), std::string::npos) << out;
}

// The link tags (type PL_DM_SI_LINK) of a chunk metadata file, by their offsets.
std::vector<size_t> LinkTags(std::string const& metadata) {
    std::vector<size_t> out;
    std::string const magic(kTagHeaderMagic, sizeof kTagHeaderMagic);
    for (size_t at = metadata.find(magic); at != std::string::npos; at = metadata.find(magic, at + 1)) {
        if (metadata.size() - at < sizeof(SILinkHdrWithTagHdr)) break;
        _PIPE_LINE_TAG_HEADER h;
        std::memcpy(&h, metadata.data() + at, sizeof h);
        if (zqbe::FromBE(h.buf_type) == PL_DM_SI_LINK && zqbe::FromBE(h.data_size) == sizeof(SILinkHdr))
            out.push_back(at);
    }
    return out;
}

// A reference's link damaged in its metadata file, its tag CRC made good again: the rebuilt
// primary comes from the block's first link and matches the live one, so only the link's
// way to its block shows the damage. Rebuild names the link and fails; with the live
// engine lost, the rebuilt one is not put in its place.
TEST_F(DmHostRebuildDdbTest, ALinkThatNoLongerLeadsToItsBlockIsNamedAndFailsTheRebuild) {
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    ASSERT_GT(Backup(0), 0) << m_error.text;
    int const second = Backup(0);
    ASSERT_GT(second, 0) << m_error.text;
    uint32_t const engine = EngineId();
    std::vector<hostkit::CommittedChunk> committed;
    ASSERT_FALSE(hostkit::CommittedChunks(dmhost::kCopy, committed).IsError());
    ASSERT_EQ(committed.size(), 2u);
    fs::path const metadata = fs::path(committed[1].path) / sifs::GetChunkMetadataName(committed[1].args.llChunkId);
    std::string const intact = zqtest::FileText(metadata);
    std::vector<size_t> const links = LinkTags(intact);
    ASSERT_GE(links.size(), 2u);

    struct Case {
        char const* what;
        bool signature;
        bool chunk;
        char const* says;
    } const cases[] = {
        {"signature and chunk id", true, true, " leads to no stored block: "},
        {"signature", true, false, " carries another signature than the block it leads to"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = intact;
        SILinkHdrWithTagHdr link;
        std::memcpy(static_cast<void*>(&link), damaged.data() + links[1], sizeof link);
        uint64_t const primary = zqbe::FromBE(link.Link.Primary.id);
        uint64_t const secondary = zqbe::FromBE(link.Link.Secondary.id);
        if (c.signature) link.Link.Primary.signature[3] ^= 0x10;
        if (c.chunk) link.Link.Primary.chunkId = zqbe::ToBE(zqbe::FromBE(link.Link.Primary.chunkId) + 40);
        if (zqbe::FromBE(link.TagHdr.flags) & TAG_FLAG_CRC_PRESENT) {
            ASSERT_EQ(CalcAndStoreCrc32(&link.TagHdr), 0);
        }
        std::memcpy(damaged.data() + links[1], &link, sizeof link);
        std::ofstream(metadata, std::ios::binary | std::ios::trunc) << damaged;

        dmhost::RebuildSummary summary;
        ASSERT_EQ(dmhost::RebuildDdb(Dir("volume").string(), summary, m_error), 0) << m_error.text;
        EXPECT_EQ(summary.difference, "") << "the block's first link gives its primary";
        ASSERT_EQ(summary.damagedLinks.size(), 1u);
        std::string const named = "chunk " + std::to_string(committed[1].args.llChunkId) + ": the link of primary " +
                                  std::to_string(primary) + " (secondary " + std::to_string(secondary) + ")" + c.says;
        EXPECT_EQ(summary.damagedLinks[0].rfind(named, 0), 0u) << summary.damagedLinks[0];
        auto const [status, out] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("rebuild-ddb: damaged link: " + named), std::string::npos) << out;
        EXPECT_EQ(out.find("equal to the live engine"), std::string::npos) << out;
    }

    std::map<uint64_t, Row> const live = Live(engine);
    std::string const path = sidbengine::EnginePath(engine);
    for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    auto const [status, out] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("rebuild-ddb: the live engine is missing; the rebuilt one is not put in its place: 1 links are "
                       "damaged\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(path));
    // Mended, the rebuild puts the engine back as it was.
    std::ofstream(metadata, std::ios::binary | std::ios::trunc) << intact;
    auto const [again, text] = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(again, 0) << text;
    EXPECT_EQ(Live(engine), live);
}

}  // namespace

namespace {

// A store whose engine database is gone is not given a fresh one that would number its
// primaries from 1 again: the backup refuses and names the rebuild, which puts the store's
// engine back; then backups and restores go on.
TEST_F(DmHostRebuildDdbTest, AStoreThatLostItsEngineRefusesBackupsUntilTheRebuildPutsItBack) {
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    int const first = Backup(0);
    ASSERT_GT(first, 0) << m_error.text;
    uint32_t const engine = EngineId();
    std::map<uint64_t, Row> const live = Live(engine);
    ASSERT_FALSE(live.empty());
    std::string const path = sidbengine::EnginePath(engine);
    for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);

    EXPECT_LT(Backup(0), 0);
    EXPECT_EQ(m_error.code, SIDB_ERR_PATH_NOT_MOUNTED) << m_error.text;
    EXPECT_NE(m_error.text.find("dmhost rebuild-ddb --volume " + Dir("volume").string()), std::string::npos)
        << m_error.text;
    EXPECT_FALSE(fs::exists(path)) << "a new engine was made";
    auto [status, out] = RunDmhost("backup --volume " + Dir("volume").string() + " --dedup " + Dir("data").string());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("53090"), std::string::npos) << out;

    std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Dir("volume").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: the live engine was missing: the rebuilt one now serves the store"),
              std::string::npos)
        << out;
    EXPECT_EQ(Live(engine), live);

    WriteFile(Dir("data") / "b", Noise(300000, 2));
    int const again = Backup(0);
    ASSERT_GT(again, first) << m_error.text;
    for (auto const& [id, r] : Live(engine)) {
        if (live.count(id)) {
            EXPECT_EQ(r.location, live.at(id).location) << "primary " << id << " names another block";
        }
    }
    std::tie(status, out) = RunDmhost("restore --archive-file " + std::to_string(again) + " --to " + Dir("to").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(zqtest::FileText(Dir("to") / "data" / "a"), zqtest::FileText(Dir("data") / "a"));
}

}  // namespace
