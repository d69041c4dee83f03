// dmhost on a disk volume folder that another platform home's volume was copied into: restore,
// verify, backup and dr restore each refuse it naming the folder and both media ids, before
// anything is read from it or written to it; a folder without its label is refused saying so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostkit/Noise.h"
#include "platform/control/ZqControl.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/support/FileBytes.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostDr.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::Tree;
using dmhosttest::WriteFile;

constexpr size_t kFileBytes = 3000000;

// The one volume folder the mount path holds.
fs::path VolumeFolderIn(fs::path const& mountPath) {
    fs::path found;
    for (auto const& e : fs::directory_iterator(mountPath))
        if (e.is_directory()) found = e.path();
    return found;
}

std::string MediaIdOf(fs::path const& folder) {
    std::string const bytes = zqtest::FileText(folder / zqlabel::kDiskLabelFile);
    zqlabel::Label label;
    if (zqlabel::Parse(bytes.data(), bytes.size(), label) != zqlabel::Fault::None) return {};
    return label.Get(zqlabel::Field::MediaID);
}

// Run on plain volumes and on dedup stores.
class DmHostForeignVolumeTest : public dmhosttest::LabHostTest, public testing::WithParamInterface<bool> {
protected:
    // Each wait for the right volume passes at once.
    void SetUp() override {
        LabHostTest::SetUp();
        zqcontrol::Clock::SetManual();
    }

    // Home A backs up f.bin to MNT and catalogues the volume for dr.
    void BackUpAndCatalogue(bool dedup) {
        m_mnt = Dir("MNT");
        m_af = BackUpFile(m_mnt, Dir("src"), 7, dedup);
        ASSERT_GT(m_af, 0);
        m_ours = VolumeFolderIn(m_mnt);
        m_ourId = MediaIdOf(m_ours);
        dmhost::DrCatalogOptions o;
        o.volume = m_ours.string();
        o.db = Dir("cat").string();
        std::vector<dmhost::DrArchiveFile> found;
        dmhost::HostError error;
        ASSERT_EQ(dmhost::DrCatalog(o, found, error), 0) << error.code << " " << error.text;
    }

    // Home B backs up its own f.bin of the same size to MNTB; then B's volume takes the place
    // of A's in MNT.
    void BackUpInBothHomes(bool dedup) {
        ASSERT_NO_FATAL_FAILURE(BackUpAndCatalogue(dedup));

        fs::path const homeB = Dir("homeB");
        ::setenv("ZQ_PLATFORM_HOME", homeB.c_str(), 1);
        int const theirAf = BackUpFile(homeB / "MNTB", homeB / "src", 8, dedup);
        ::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1);
        ASSERT_EQ(theirAf, m_af);
        fs::path const theirs = VolumeFolderIn(homeB / "MNTB");
        ASSERT_EQ(theirs.filename(), m_ours.filename());
        m_theirId = MediaIdOf(theirs);
        ASSERT_FALSE(m_ourId.empty() || m_theirId.empty() || m_ourId == m_theirId);

        fs::rename(m_mnt, Dir("MNT.real"));
        fs::copy(homeB / "MNTB", m_mnt, fs::copy_options::recursive);
    }

    int BackUpFile(fs::path const& mountPath, fs::path const& src, uint64_t seed, bool dedup) const {
        WriteFile(src / "f.bin", hostkit::Noise(kFileBytes, seed));
        dmhost::BackupOptions o;
        o.volume = mountPath.string();
        o.dedup = dedup;
        return BackUp(o, src);
    }

    // Each road on the folder: fails with the code, its line naming the folder and what
    // the label says; the folder is as it was, and nothing restored is left in place.
    void ExpectEveryRoadRefused(int64_t code, std::string const& mountLine, std::string const& drLine,
                                bool dedup) {
        auto const before = Tree(m_mnt);
        std::string const mount = "Cannot mount volume " + m_ours.filename().string().substr(2) + " at " +
                                  m_ours.string() + ": " + mountLine;
        for (char const* road : {"restore", "verify", "backup", "dr restore"}) {
            SCOPED_TRACE(road);
            std::string const name = road;
            fs::path const out = Dir("out-" + name.substr(0, name.find(' ')) + (dedup ? "-dedup" : ""));
            dmhost::StreamSummary summary;
            dmhost::HostError error;
            std::vector<std::string> notices;
            dmhost::Notice const notice = [&notices](std::string const& line) { notices.push_back(line); };
            int rc = 0;
            if (name == "restore") {
                rc = dmhost::Restore(m_af, out.string(), summary, error, {}, notice);
            } else if (name == "verify") {
                rc = dmhost::Verify(m_af, summary, error, notice);
            } else if (name == "backup") {
                WriteFile(Dir("more") / "g.bin", hostkit::Noise(100000, 9));
                dmhost::BackupOptions o;
                o.volume = m_mnt.string();
                o.dedup = dedup;
                o.blockKB = 32;
                o.chunkMB = 1;
                o.sources = {Dir("more").string()};
                rc = dmhost::Backup(o, summary, error, {}, notice);
            } else {
                dmhost::DrRestoreOptions r;
                r.db = Dir("cat").string();
                r.afId = static_cast<uint32_t>(m_af);
                r.to = out.string();
                rc = dmhost::DrRestore(r, summary, error);
            }
            EXPECT_NE(rc, 0);
            EXPECT_EQ(error.code, code) << error.text;
            std::string const line = name == "dr restore" ? "volume folder " + m_ours.string() +
                                                                " is refused as the one the catalogue holds at that "
                                                                "path: " + drLine
                                                          : mount;
            EXPECT_NE(error.text.find(line), std::string::npos) << error.text;
            EXPECT_EQ(error.text.find('\n'), std::string::npos) << error.text;
            EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{}));
            // Another label is waited out as a cartridge's is, each wait a line naming the folder.
            if (code == MMErr::kWrongMediaMounted && name != "dr restore") {
                ASSERT_EQ(notices.size(), 3u);
                for (size_t n = 1; n <= notices.size(); ++n)
                    EXPECT_EQ(notices[n - 1], mount + "; waiting for the right volume (60 s, " + std::to_string(n) +
                                                  " of 3)");
            }
            EXPECT_EQ(Tree(m_mnt), before);
        }
    }

    fs::path m_mnt, m_ours;
    std::string m_ourId, m_theirId;
    int m_af = 0;
};

TEST_P(DmHostForeignVolumeTest, AnotherHomesVolumeInTheFolderIsRefusedByEveryRoad) {
    ASSERT_NO_FATAL_FAILURE(BackUpInBothHomes(GetParam()));
    std::string const says = "the label carries media id " + m_theirId + ", not " + m_ourId;
    ExpectEveryRoadRefused(MMErr::kWrongMediaMounted, says, says, GetParam());
}

// The folder's label file gone: every road says the label is missing.
TEST_P(DmHostForeignVolumeTest, AFolderWithoutItsLabelIsRefusedSayingSo) {
    ASSERT_NO_FATAL_FAILURE(BackUpAndCatalogue(GetParam()));
    fs::path const label = m_ours / zqlabel::kDiskLabelFile;
    fs::remove(label);
    ExpectEveryRoadRefused(MMErr::kMediaNotVerified, "its label " + label.string() + " is missing",
                           "its label " + label.string() + " is missing (the catalogue holds media id " + m_ourId + ")",
                           GetParam());
}

INSTANTIATE_TEST_SUITE_P(Volumes, DmHostForeignVolumeTest, testing::Values(false, true),
                         [](testing::TestParamInfo<bool> const& p) { return p.param ? "Dedup" : "Plain"; });

}  // namespace
