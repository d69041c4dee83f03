// dmhost on a disk volume whose folder is missing (its disk unmounted, an empty folder in its
// place): a backup, plain or dedup, waits for it as for a cartridge and fails without making a
// new volume there, and so does a restore; with the disk back each goes on onto the volume
// recorded there. A dedup backup takes the store of its block size again, a plain one its plain
// volume; a folder an older build let hold both kinds takes each onto its own. A volume moved
// into another folder is named there, not given a new volume beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostkit/Noise.h"
#include "platform/control/ZqControl.h"
#include "platform/server/CentralServerDb.h"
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

    std::vector<std::string> VolumeFolders(fs::path const& folder = {}) const {
        std::vector<std::string> out;
        for (auto const& e : fs::directory_iterator(folder.empty() ? m_mnt : folder))
            out.push_back(e.path().filename().string());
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

    // The volumes the archive file lies on.
    std::vector<int64_t> VolumesOf(int afId) {
        std::vector<ArchiveFileListing> all;
        EXPECT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
        for (auto const& l : all)
            if (l.afId == afId) return l.volumes;
        return {};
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

// Backups onto two folders in turn, and of two block sizes: each plain backup goes back to the
// plain volume of its folder and block size, as each dedup one goes back to its store.
TEST_F(DmHostVolumeChoiceTest, APlainBackupGoesBackToItsVolume) {
    fs::path const pv = Dir("PV"), mp = Dir("MP");
    struct Step {
        fs::path folder;
        bool dedup;
        int blockKB;
        int64_t volume;
    } const steps[] = {
        {pv, false, 64, 1}, {mp, true, 64, 2}, {pv, false, 64, 1}, {mp, true, 64, 2}, {pv, false, 64, 1},
        {pv, false, 128, 3}, {mp, true, 64, 2}, {pv, false, 64, 1}, {pv, false, 128, 3},
    };
    std::vector<int> afs;
    for (auto const& s : steps) {
        SCOPED_TRACE(std::to_string(afs.size() + 1) + ": " + s.folder.string() + " " + std::to_string(s.blockKB));
        m_mnt = s.folder;
        m_dedup = s.dedup;
        afs.push_back(BackUp(s.blockKB));
        ASSERT_GT(afs.back(), 0) << m_error.text;
        EXPECT_EQ(VolumesOf(afs.back()), std::vector<int64_t>{s.volume});
    }
    EXPECT_EQ(VolumeFolders(pv), (std::vector<std::string>{"V_1", "V_3"}));
    EXPECT_EQ(VolumeFolders(mp), std::vector<std::string>{"V_2"});
    for (int id : afs) EXPECT_TRUE(RestoresWhole(id)) << id << ": " << m_error.text;
}

// An older build told "X/" from "X": it let a plain volume and a dedup store share the folder.
// Each kind goes on onto its own volume there; a new folder still takes one kind alone.
TEST_F(DmHostVolumeChoiceTest, AFolderThatHoldsBothKindsTakesEachOntoItsOwnVolume) {
    auto const record = [](int volumeId, std::string const& mountPath) {
        centraldb::Connection db;
        ASSERT_FALSE(db.Exec("UPDATE mm_volume SET mount_path = ? WHERE volume_id = ?", {mountPath, int64_t{volumeId}})
                         .IsError());
    };
    // The home as the older build left it: the plain volume recorded as "X/", the store as "X".
    m_mnt = Dir("X");
    m_dedup = false;
    ASSERT_EQ(BackUp(), 1) << m_error.text;
    fs::create_directories(Dir("Y"));
    fs::rename(Dir("X/V_1"), Dir("Y/V_1"));
    ASSERT_NO_FATAL_FAILURE(record(1, Dir("Y").string()));
    m_dedup = true;
    ASSERT_EQ(BackUp(), 2) << m_error.text;
    fs::rename(Dir("Y/V_1"), Dir("X/V_1"));
    ASSERT_NO_FATAL_FAILURE(record(1, Dir("X").string() + "/"));
    ASSERT_EQ(VolumeFolders(), (std::vector<std::string>{"V_1", "V_2"}));

    std::vector<int> afs{1, 2};
    for (bool const dedup : {false, true, false, true}) {
        SCOPED_TRACE(dedup ? "dedup" : "plain");
        m_dedup = dedup;
        afs.push_back(BackUp());
        ASSERT_GT(afs.back(), 0) << m_error.text;
        EXPECT_EQ(VolumesOf(afs.back()), std::vector<int64_t>{dedup ? 2 : 1});
        if (dedup) {
            EXPECT_EQ(m_summary.dedupSums.primaries, 0);
        }
    }
    EXPECT_EQ(VolumeFolders(), (std::vector<std::string>{"V_1", "V_2"}));
    for (int id : afs) EXPECT_TRUE(RestoresWhole(id)) << id << ": " << m_error.text;

    m_mnt = Dir("Z");
    for (bool const dedup : {false, true}) {
        m_dedup = dedup;
        afs.push_back(BackUp());
    }
    EXPECT_GT(afs[afs.size() - 2], 0);
    EXPECT_EQ(afs.back(), 0);
    EXPECT_EQ(m_error.text,
              "The volume in " + m_mnt.string() + " is not a dedup store: --dedup backs up onto a new folder only");
}

// The volume folder moved to another disk and reached again through its link, re-pointed: the
// backup names the volume, where it was recorded and where it is, and what brings it back,
// and makes no volume beside it. With a link at the recorded path it goes on onto the volume.
TEST_P(DmHostMissingVolumeTest, AVolumeMovedIntoTheFolderIsNamedNotJoined) {
    fs::create_directories(Dir("disk1/vol"));
    fs::create_directories(Dir("disk2"));
    fs::create_directory_symlink(Dir("disk1/vol"), Dir("L"));
    m_mnt = Dir("L");
    ASSERT_EQ(BackUp(), 1) << m_error.text;
    std::string const recorded = fs::weakly_canonical(Dir("disk1/vol")).string();
    fs::rename(Dir("disk1/vol"), Dir("disk2/vol"));
    fs::remove(Dir("L"));
    fs::create_directory_symlink(Dir("disk2/vol"), Dir("L"));
    std::string const now = fs::weakly_canonical(Dir("disk2/vol")).string();

    EXPECT_EQ(BackUp(), 0);
    EXPECT_EQ(m_error.code, MMErr::kWrongMediaMounted);
    EXPECT_EQ(m_error.text, "Volume 1 of this platform home, recorded at " + recorded + ", is in " + now +
                                " (moved there?): no new volume is made beside it. A link at the recorded path "
                                "brings it back: ln -s " + now + " " + recorded);
    EXPECT_EQ(VolumeFolders(), std::vector<std::string>{"V_1"});

    fs::create_directory_symlink(Dir("disk2/vol"), Dir("disk1/vol"));
    int const af = BackUp();
    EXPECT_EQ(af, 2) << m_error.text;
    EXPECT_EQ(VolumeFolders(), std::vector<std::string>{"V_1"});
    for (int id : {1, af}) EXPECT_TRUE(RestoresWhole(id)) << id << ": " << m_error.text;
}

}  // namespace
