// dmhost backup --dedup: the volume becomes a dedup store, the wrong kind of volume is refused, a
// repeated backup stores nothing new, a changed file stores only its changed units, list shows the sums.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;

using hostkit::Noise;

using dmhosttest::kRecordData;
using dmhosttest::kTag;
using dmhosttest::kUnit;


// The bytes a unit of this many data bytes takes in its SFile between its tags: its data
// and the header of each of its records.
uint64_t UnitBytes(uint64_t data) { return data + kTag * ((data + kRecordData - 1) / kRecordData); }

// Sizes of the SFiles below a volume folder by path.
std::map<std::string, uintmax_t> SFileSizes(fs::path const& volume) {
    std::map<std::string, uintmax_t> out;
    for (auto const& e : fs::recursive_directory_iterator(volume))
        if (e.is_regular_file() && e.path().filename().string().rfind("SFILE_CONTAINER_", 0) == 0)
            out[e.path().string()] = e.file_size();
    return out;
}

std::string DedupLine(ArchiveFileDedup const& d) {
    return "dedup: new " + std::to_string(d.primaryBytes) + " referenced " + std::to_string(d.referencedBytes) +
           " primaries " + std::to_string(d.primaries) + " references " + std::to_string(d.references);
}

class DmHostDedupTest : public ZqTestEnv {
protected:
    fs::path Dir(char const* name) const { return fs::path(Home()) / name; }

    int BackupOf(char const* volume, bool dedup) {
        dmhost::BackupOptions o;
        fs::path const source = Dir("data");
        o.volume = Dir(volume).string();
        o.dedup = dedup;
        o.sources = {source.string()};
        m_error = {};
        m_summary = {};
        if (dmhost::Backup(o, m_summary, m_error) != 0) return -1;
        return m_summary.afId;
    }

    dmhost::HostError m_error;
    dmhost::StreamSummary m_summary;
};

TEST_F(DmHostDedupTest, TheWrongKindOfVolumeIsRefusedBeforeAnArchiveFileIsMade) {
    struct Case {
        char const* volume;
        bool made, asked;
        char const* says;
    } const cases[] = {
        {"plain", false, true, "is not a dedup store"},
        {"dedup", true, false, "is a dedup store"},
    };
    WriteFile(Dir("data") / "f", Noise(5000, 1));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.says);
        int const af = BackupOf(c.volume, c.made);
        ASSERT_GT(af, 0) << m_error.text;
        auto const v = ZQMMGroups::Volume(ZQMMGroups::ActiveVolume(dmhost::kMediaGroup));
        ASSERT_TRUE(v);
        EXPECT_EQ(hostkit::IsDedupVolume(ZQMMGroups::VolumeFolder(*v)), c.made);
        sidbengine::EngineConfig engine;
        EXPECT_EQ(sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(v->volumeId), engine) == 0, c.made);

        EXPECT_LT(BackupOf(c.volume, c.asked), 0);
        EXPECT_EQ(m_error.code, MMErr::kAccessDenied);
        EXPECT_NE(m_error.text.find(c.says), std::string::npos) << m_error.text;
        std::vector<ArchiveFileListing> all;
        ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
        EXPECT_EQ(all.back().afId, af) << "a refused backup made an archive file";
        EXPECT_EQ(hostkit::IsDedupVolume(ZQMMGroups::VolumeFolder(*v)), c.made);
    }
    // The command, on both folders (the plain volume retired by now): one line and a failed exit.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.says);
        auto const [status, out] = RunDmhost(std::string(c.asked ? "backup --dedup" : "backup") + " --volume " +
                                             Dir(c.volume).string() + " " + Dir("data").string());
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out.rfind("dmhost: error " + std::to_string(MMErr::kAccessDenied) + ": The volume in " +
                                Dir(c.volume).string() + " " + c.says + ": ",
                            0),
                  0u)
            << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST_F(DmHostDedupTest, ARepeatedBackupStoresNothingAndAChangedFileOnlyItsChangedUnits) {
    uint64_t const aSize = 2 * kUnit + 300000, bSize = kUnit + 7;
    std::string a = Noise(aSize, 1);
    WriteFile(Dir("data") / "a.bin", a);
    WriteFile(Dir("data") / "sub/b.bin", Noise(bSize, 2));
    WriteFile(Dir("data") / "empty", "");
    uint64_t const units = 3 + 2;
    uint64_t const allUnits = 2 * UnitBytes(kUnit) + UnitBytes(aSize - 2 * kUnit) + UnitBytes(kUnit) + UnitBytes(7);

    int const first = BackupOf("volume", true);
    ASSERT_GT(first, 0) << m_error.text;
    EXPECT_TRUE(m_summary.dedup);
    EXPECT_EQ(m_summary.dedupSums.primaries, static_cast<int64_t>(units));
    EXPECT_EQ(m_summary.dedupSums.primaryBytes, static_cast<int64_t>(allUnits));
    EXPECT_EQ(m_summary.dedupSums.references, 0);
    auto const stored = SFileSizes(Dir("volume"));
    ASSERT_FALSE(stored.empty());

    int const second = BackupOf("volume", true);
    ASSERT_GT(second, first) << m_error.text;
    EXPECT_EQ(m_summary.dedupSums.primaryBytes, 0);
    EXPECT_EQ(m_summary.dedupSums.primaries, 0);
    EXPECT_EQ(m_summary.dedupSums.references, static_cast<int64_t>(units));
    EXPECT_EQ(m_summary.dedupSums.referencedBytes, static_cast<int64_t>(allUnits));
    EXPECT_EQ(SFileSizes(Dir("volume")), stored) << "a repeated backup wrote into an SFile";

    // One byte of a.bin's second unit changes: that unit alone is new.
    a[kUnit + 12345] = static_cast<char>(a[kUnit + 12345] ^ 0x5a);
    WriteFile(Dir("data") / "a.bin", a);
    int const third = BackupOf("volume", true);
    ASSERT_GT(third, second) << m_error.text;
    EXPECT_EQ(m_summary.dedupSums.primaryBytes, static_cast<int64_t>(UnitBytes(kUnit)));
    EXPECT_EQ(m_summary.dedupSums.primaries, 1);
    EXPECT_EQ(m_summary.dedupSums.references, static_cast<int64_t>(units - 1));
    EXPECT_EQ(m_summary.dedupSums.referencedBytes, static_cast<int64_t>(allUnits - UnitBytes(kUnit)));

    // The listing, in the library and on the command line, gives each archive file its sums.
    std::vector<ArchiveFileListing> all;
    ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
    ASSERT_EQ(all.size(), 3u);
    auto const [status, out] = RunDmhost("list");
    ASSERT_EQ(status, 0) << out;
    for (auto const& l : all) {
        EXPECT_TRUE(l.dedup) << l.afId;
        EXPECT_NE(out.find("\n           " + DedupLine(l.dedupSums) + "\n"), std::string::npos) << out;
    }
    EXPECT_EQ(all[0].dedupSums.primaryBytes, static_cast<int64_t>(allUnits));
    EXPECT_EQ(all[1].dedupSums.primaries, 0);
    EXPECT_EQ(all[2].dedupSums.primaries, 1);

    // The command prints the same sums after a backup.
    auto const [bstatus, bout] =
        RunDmhost("backup --dedup --volume " + Dir("volume").string() + " " + Dir("data").string());
    ASSERT_EQ(bstatus, 0) << bout;
    EXPECT_NE(bout.find("\ndedup: new 0 referenced " + std::to_string(allUnits) + " primaries 0 references " +
                        std::to_string(units) + "\n"),
              std::string::npos)
        << bout;
}

// A new dedup chunk's own header fills a block of the volume: at the largest blocks it comes
// to the whole chunk size, and the chunk must still take the stream rather than close empty
// and be made again under its number. Each pair backs up twice, the second referencing the
// first, and both come back whole.
TEST_F(DmHostDedupTest, EveryBlockAndChunkSizeBacksUpAndRestores) {
    WriteFile(Dir("data") / "small.txt", "small");
    WriteFile(Dir("data") / "large.bin", Noise(2 * kUnit + 12345, 6));
    auto const whole = dmhosttest::Tree(Dir("data"));
    struct Case {
        int blockKB, chunkMB;
    } const cases[] = {{2, 1}, {1024, 2}, {4096, 1}, {4096, 5}};
    for (auto const& c : cases) {
        std::string const name = std::to_string(c.blockKB) + "-" + std::to_string(c.chunkMB);
        SCOPED_TRACE(name);
        dmhost::BackupOptions o;
        o.volume = Dir(("volume-" + name).c_str()).string();
        o.dedup = true;
        o.blockKB = c.blockKB;
        o.chunkMB = c.chunkMB;
        o.sources = {Dir("data").string()};
        for (int round = 0; round < 2; ++round) {
            dmhost::StreamSummary s;
            ASSERT_EQ(dmhost::Backup(o, s, m_error), 0) << m_error.text;
            EXPECT_EQ(s.dedupSums.primaries == 0, round == 1) << DedupLine(s.dedupSums);
            fs::path const out = Dir(("out-" + name + "-" + std::to_string(round)).c_str());
            ASSERT_EQ(dmhost::Restore(s.afId, out.string(), s, m_error), 0) << m_error.text;
            EXPECT_EQ(dmhosttest::Tree(out / "data"), whole);
        }
    }
}

// A chunk folder removed behind the store's back (with or without a verify that failed over
// it in between): the next backup stores its blocks again, and its archive file restores
// whole.
TEST_F(DmHostDedupTest, ABackupAfterAChunkFolderWasRemovedStoresItsBlocksAgainAndRestoresWhole) {
    std::string const content = Noise(14 * kUnit + 4321, 7);
    WriteFile(Dir("data") / "a.bin", content);
    for (bool verifyBetween : {false, true}) {
        SCOPED_TRACE(verifyBetween ? "verify in between" : "no read in between");
        fs::path const volume = Dir(verifyBetween ? "vol-verified" : "vol-unread");
        std::string const backup = "backup --dedup --chunk-mb 4 --volume " + volume.string() + " " + Dir("data").string();
        auto const [s1, o1] = RunDmhost(backup);
        ASSERT_EQ(s1, 0) << o1;
        std::vector<ArchiveFileListing> all;
        ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
        int64_t const first = all.back().afId;
        std::vector<fs::path> chunks;
        for (auto const& e : fs::recursive_directory_iterator(volume))
            if (e.is_directory() && e.path().filename().string().rfind("CHUNK_", 0) == 0) chunks.push_back(e.path());
        ASSERT_GE(chunks.size(), 2u) << o1;
        std::sort(chunks.begin(), chunks.end());
        fs::remove_all(chunks[1]);
        if (verifyBetween) {
            auto const [sv, ov] = RunDmhost("verify --archive-file " + std::to_string(first));
            EXPECT_NE(sv, 0) << ov;
        }

        auto const [s2, o2] = RunDmhost(backup);
        ASSERT_EQ(s2, 0) << o2;
        EXPECT_EQ(o2.find("\ndedup: new 0 "), std::string::npos) << o2;
        ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
        int64_t const second = all.back().afId;
        ASSERT_GT(second, first);
        fs::path const to = Dir(verifyBetween ? "out-verified" : "out-unread");
        auto const [s3, o3] = RunDmhost("restore --archive-file " + std::to_string(second) + " --to " + to.string());
        ASSERT_EQ(s3, 0) << o3;
        std::ifstream in(to / "data" / "a.bin", std::ios::binary);
        std::string const back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(back == content) << "restored " << back.size() << " bytes of " << content.size();
    }
}

}  // namespace
