// dmhost on a disk volume whose folder is missing (its disk unmounted, an empty folder in its
// place): a backup, plain or dedup, waits for it as for a cartridge and fails without making a
// new volume there, and so does a restore; with the disk back each goes on onto the volume
// recorded there. A dedup backup takes the store of its block size again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostkit/Noise.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::Tree;

class DmHostVolumeChoiceTest : public dmhosttest::LabHostTest {
protected:
    // Each wait for a volume passes at once.
    void SetUp() override {
        LabHostTest::SetUp();
        zqcontrol::Clock::SetManual();
        m_mnt = Dir("MNT");
        dmhosttest::WriteFile(Dir("src") / "f.bin", hostkit::Noise(300000, 1));
        dmhosttest::WriteFile(Dir("src") / "small.txt", "small");
    }

    // The archive file's id; 0 when the backup failed.
    int BackUp(int blockKB = 64) {
        dmhost::BackupOptions o;
        o.volume = m_mnt.string();
        o.dedup = m_dedup;
        o.blockKB = blockKB;
        o.chunkMB = 1;
        o.sources = {Dir("src").string()};
        m_notices.clear();
        m_error = {};
        m_summary = {};
        return dmhost::Backup(o, m_summary, m_error, {}, Collect()) == 0 ? m_summary.afId : 0;
    }

    // Whether the archive file restores whole.
    bool RestoresWhole(int afId) {
        fs::path const out = Dir("out" + std::to_string(afId));
        dmhost::StreamSummary summary;
        m_notices.clear();
        m_error = {};
        return dmhost::Restore(afId, out.string(), summary, m_error, {}, Collect()) == 0 &&
               Tree(out / "src") == Tree(Dir("src"));
    }

    // A notice per wait; at the wait numbered m_backAt the disk comes back.
    dmhost::Notice Collect() {
        return [this](std::string const& line) {
            m_notices.push_back(line);
            if (m_notices.size() == m_backAt) MountBack();
        };
    }

    void Unmount() {
        fs::rename(m_mnt, Dir("MNT.away"));
        fs::create_directory(m_mnt);
    }
    void MountBack() {
        fs::remove(m_mnt);
        fs::rename(Dir("MNT.away"), m_mnt);
    }

    std::vector<std::string> VolumeFolders() const {
        std::vector<std::string> out;
        for (auto const& e : fs::directory_iterator(m_mnt)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string Missing() const { return "volume 1 recorded at " + m_mnt.string() + " is missing: is its disk mounted?"; }
    std::vector<std::string> Waits(size_t count) const {
        std::vector<std::string> out;
        for (size_t n = 1; n <= count; ++n)
            out.push_back(Missing() + " Waiting for it (60 s, " + std::to_string(n) + " of 3)");
        return out;
    }

    fs::path m_mnt;
    bool m_dedup = true;
    size_t m_backAt = 0;
    std::vector<std::string> m_notices;
    dmhost::HostError m_error;
    dmhost::StreamSummary m_summary;
};

// Run on plain volumes and on dedup stores.
class DmHostMissingVolumeTest : public DmHostVolumeChoiceTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DmHostVolumeChoiceTest::SetUp();
        m_dedup = GetParam();
    }
};

TEST_P(DmHostMissingVolumeTest, IsWaitedForAndNeverReplaced) {
    ASSERT_EQ(BackUp(), 1) << m_error.text;
    ASSERT_EQ(BackUp(), 2) << m_error.text;
    EXPECT_EQ(VolumeFolders(), std::vector<std::string>{"V_1"});

    Unmount();
    EXPECT_EQ(BackUp(), 0);
    EXPECT_EQ(m_error.code, MMErr::kWrongMediaMounted) << m_error.text;
    EXPECT_EQ(m_notices, Waits(3));
    EXPECT_NE(m_error.text.find(": " + Missing() + " (gave up after 3 waits)"), std::string::npos) << m_error.text;
    // Another block size would take a new volume: refused at once.
    EXPECT_EQ(BackUp(128), 0);
    EXPECT_EQ(m_error.code, MMErr::kWrongMediaMounted) << m_error.text;
    EXPECT_EQ(m_notices, std::vector<std::string>{});
    EXPECT_EQ(m_error.text,
              Missing() + " No new volume is made in " + m_mnt.string() + " while a volume recorded there is missing");
    EXPECT_TRUE(fs::is_empty(m_mnt));
    EXPECT_FALSE(ZQMMGroups::Volume(2).has_value());
    EXPECT_FALSE(RestoresWhole(1));
    EXPECT_EQ(m_error.code, MMErr::kWrongMediaMounted) << m_error.text;
    EXPECT_EQ(m_notices, Waits(3));

    // The disk comes back during the second wait: the backup goes on onto volume 1.
    m_backAt = 2;
    int const af = BackUp();
    EXPECT_GT(af, 2) << m_error.text;
    EXPECT_EQ(m_notices, Waits(2));
    EXPECT_EQ(VolumeFolders(), std::vector<std::string>{"V_1"});
    for (int id : {1, 2, af}) EXPECT_TRUE(RestoresWhole(id)) << id << ": " << m_error.text;
}

INSTANTIATE_TEST_SUITE_P(Volumes, DmHostMissingVolumeTest, testing::Values(false, true),
                         [](testing::TestParamInfo<bool> const& p) { return p.param ? "Dedup" : "Plain"; });

// 64, 128, then 64 KB blocks again: the third backup goes back to the first store and finds
// every block there; a new store is made only for a block size no store has.
TEST_F(DmHostVolumeChoiceTest, ADedupBackupTakesTheStoreOfItsBlockSize) {
    ASSERT_EQ(BackUp(64), 1) << m_error.text;
    ASSERT_EQ(BackUp(128), 2) << m_error.text;
    EXPECT_EQ(m_notices.size(), 1u);
    std::vector<int> afs;
    for (int kb : {64, 128}) {
        SCOPED_TRACE(kb);
        afs.push_back(BackUp(kb));
        EXPECT_GT(afs.back(), 0) << m_error.text;
        EXPECT_EQ(m_notices, std::vector<std::string>{});
        EXPECT_EQ(m_summary.dedupSums.primaries, 0);
        EXPECT_GT(m_summary.dedupSums.references, 0);
    }
    EXPECT_EQ(VolumeFolders(), (std::vector<std::string>{"V_1", "V_2"}));
    for (int id : {1, 2, afs[0], afs[1]}) EXPECT_TRUE(RestoresWhole(id)) << id << ": " << m_error.text;
}

}  // namespace
