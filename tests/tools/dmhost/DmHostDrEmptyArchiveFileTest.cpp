// dmhost dr catalog and dr restore over media holding the backup of an empty folder: an archive
// file of no files is whole, on a cartridge beside everyday backups and on a mount path whose
// volume holds only its label, a dedup store keeps no chunk of it, and a run that catalogues
// nothing leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/server/CentralServerDb.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tests/tools/dmhost/DmHostRun.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::ArchiveFileOf;
using dmhosttest::Holds;
using dmhosttest::kLabDrive;
using dmhosttest::RunDmhost;
using dmhosttest::Tree;

class DmHostDrEmptyArchiveFileTest : public dmhosttest::LabHostTest {
protected:
    // The archive file of the backup of the folder; 0 when it failed.
    int BackUp(std::string const& where, fs::path const& src) const {
        auto const [status, out] = RunDmhost("backup " + where + " " + src.string());
        EXPECT_EQ(status, 0) << out;
        return status == 0 ? ArchiveFileOf(out) : 0;
    }
    // A line of the catalogue's table: its archive file closed and held whole.
    static std::string Whole(int afId) {
        std::string id = std::to_string(afId);
        return id + std::string(11 - id.size(), ' ') + "closed  yes";
    }
    static std::vector<std::string> Entries(fs::path const& folder) {
        std::vector<std::string> out;
        if (!fs::exists(folder)) return out;
        for (auto const& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
        return out;
    }
};

// The backup of an empty folder first, between and last on a cartridge, beside everyday
// backups: the catalogue holds each archive file whole, the empty one restores as no file and
// the everyday ones byte-identically, with no line of a cut; the catalogue exports whole.
TEST_F(DmHostDrEmptyArchiveFileTest, AnEmptyBackupOnACartridgeIsCataloguedWholeBesideEverydayOnes) {
    fs::path const empty = Dir("EMPTYFOLDER");
    fs::create_directories(empty);
    fs::path const tree = Source("tree", 7, 300000);
    fs::path const phrases = Dir("phrases");
    dmhosttest::WriteFile(phrases, std::string(dmhosttest::kPassPhrase) + "\n");
    struct Case {
        char const* name;
        std::vector<bool> emptyAt;  // each backup in order: the empty folder, else the tree
        bool encrypted = false;
    } const cases[] = {
        {"empty, then everyday", {true, false}},
        {"everyday, empty, everyday", {false, true, false}},
        {"empty alone", {true}},
        {"encrypted: empty, then everyday", {true, false}, true},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const barcode = "E" + std::to_string(++n);
        std::string const keys = c.encrypted ? " --pass-phrase-file " + phrases.string() : "";
        std::vector<int> ids;
        for (bool const e : c.emptyAt)
            ids.push_back(BackUp(std::string("--tape ") + kLabDrive + " --barcode " + barcode + keys, e ? empty : tree));
        fs::remove(centraldb::DatabasePath());
        Load(barcode);
        std::string const db = " --db " + Dir("cat" + barcode).string();
        auto const [status, out] = RunDmhost(std::string("dr catalog --tape ") + kLabDrive + db);
        EXPECT_EQ(status, 0) << out;
        EXPECT_FALSE(Holds(out, "left out")) << out;
        for (size_t i = 0; i < ids.size(); ++i) {
            // The cartridge tells nothing of an empty one's encryption: only its chunk header is there.
            std::string const encrypted = c.emptyAt[i] ? "unknown" : c.encrypted ? "yes" : "no";
            EXPECT_TRUE(Holds(out, Whole(ids[i]) + std::string(8, ' ') + encrypted + " ")) << out;
            fs::path const to = Dir("out" + barcode + "-" + std::to_string(ids[i]));
            auto const [rstatus, rout] = RunDmhost("dr restore --archive-file " + std::to_string(ids[i]) + " --to " +
                                                   to.string() + " --tape " + kLabDrive + db + keys);
            EXPECT_EQ(rstatus, 0) << rout;
            if (c.emptyAt[i]) {
                EXPECT_TRUE(Holds(rout, ", 0 files, 0 bytes")) << rout;
                EXPECT_TRUE(Tree(to).empty());
            } else {
                EXPECT_EQ(Tree(to / tree.filename()), Tree(tree));
            }
        }
        fs::path const capture = Dir("cap" + barcode);
        auto const [estatus, eout] = RunDmhost("dr export" + db + " --to " + capture.string());
        ASSERT_EQ(estatus, 0) << eout;
        EXPECT_TRUE(Holds(eout, (capture / "archFileCopy").string() + "\n")) << eout;
        EXPECT_EQ(fs::file_size(capture / "archFile"), ids.size() * 10300) << eout;
        EXPECT_EQ(fs::file_size(capture / "archFileCopy"), ids.size() * 1112) << eout;
    }
}

// A mount path whose volume holds only its label (the backup of an empty folder), before and
// after the volume of an everyday backup: that volume is passed over with a line and the
// other catalogued and restored. A run that catalogues nothing (no volume, a volume of only
// its label, a missing mount path) leaves no catalogue, no restart file and no folder.
TEST_F(DmHostDrEmptyArchiveFileTest, AMountPathVolumeHoldingNoArchiveFileIsPassedOver) {
    fs::path const empty = Dir("EMPTYFOLDER");
    fs::create_directories(empty);
    fs::path const tree = Source("tree", 9, 300000);
    struct Case {
        char const* name;
        bool emptyFirst;
    } const cases[] = {{"empty volume first", true}, {"empty volume second", false}};
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const mp = Dir("mp" + std::to_string(++n)).string();
        std::string const plain = "--volume " + mp + "/ZQ_MAGNETIC";
        std::string const other = plain + " --block-kb 128";
        // Each on a volume of its own block size, made in the order of the backups.
        int const firstId = BackUp(plain, c.emptyFirst ? empty : tree);
        int const secondId = BackUp(other, c.emptyFirst ? tree : empty);
        int const emptyId = c.emptyFirst ? firstId : secondId;
        int const treeId = c.emptyFirst ? secondId : firstId;
        ASSERT_NE(treeId, 0);
        // The volumes by name, as they were made; the empty backup's holds only its label.
        std::vector<fs::path> volumes;
        for (auto const& e : fs::directory_iterator(fs::path(mp) / "ZQ_MAGNETIC")) volumes.push_back(e.path());
        std::sort(volumes.begin(), volumes.end());
        ASSERT_EQ(volumes.size(), 2u);
        fs::path const emptyVolume = volumes[c.emptyFirst ? 0 : 1];
        ASSERT_EQ(Entries(emptyVolume), std::vector<std::string>{"MEDIA_LABEL"});
        ASSERT_NE(emptyId, 0);
        fs::remove(centraldb::DatabasePath());

        std::string const cat = "cat" + std::to_string(n);
        std::string const db = " --db " + Dir(cat).string();
        auto const [status, out] = RunDmhost("dr catalog --mount-path " + mp + " --media-id 1" + db);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(Holds(out, "dr catalog: volume " + emptyVolume.string() + " holds no archive file (passed over)\n"))
            << out;
        EXPECT_TRUE(Holds(out, Whole(treeId))) << out;
        auto const [rstatus, rout] =
            RunDmhost("dr restore --archive-file " + std::to_string(treeId) + " --to " + Dir("out" + cat).string() + db);
        EXPECT_EQ(rstatus, 0) << rout;
        EXPECT_EQ(Tree(Dir("out" + cat) / tree.filename()), Tree(tree));
    }

    fs::create_directories(Dir("bare/ZQ_MAGNETIC"));
    std::string const labelOnly = Dir("labelOnly").string();
    ASSERT_NE(BackUp("--volume " + labelOnly + "/ZQ_MAGNETIC", empty), 0);
    struct Nothing {
        std::string mountPath;
        int status;
        std::string says;
    } const nothing[] = {
        {Dir("bare").string(), 0, "dr catalog: the mount path holds no archive file\n"},
        {labelOnly, 0, "holds no archive file (passed over)\n"},
        {Dir("gone").string(), 1, "error 64008"},
    };
    for (auto const& c : nothing) {
        SCOPED_TRACE(c.mountPath);
        auto const [status, out] = RunDmhost("dr catalog --mount-path " + c.mountPath + " --media-id 1 --db " +
                                              Dir("none").string());
        EXPECT_EQ(status, c.status) << out;
        EXPECT_TRUE(Holds(out, c.says)) << out;
        EXPECT_FALSE(fs::exists(Dir("none"))) << testing::PrintToString(Entries(Dir("none")));
    }
}

// The backup of an empty folder onto a dedup store, beside everyday backups or alone: it
// leaves no chunk folder (every one left has its chunk map), verifies, and the store
// catalogues whole with no line of a chunk left out; the everyday ones restore
// byte-identically. Alone, the volume holds no archive file and is passed over.
TEST_F(DmHostDrEmptyArchiveFileTest, AnEmptyDedupBackupLeavesNoChunk) {
    fs::path const empty = Dir("EMPTYFOLDER");
    fs::create_directories(empty);
    fs::path const tree = Source("tree", 11, 300000);
    struct Case {
        char const* name;
        std::vector<bool> emptyAt;  // each backup in order: the empty folder, else the tree
    } const cases[] = {
        {"everyday, empty, everyday", {false, true, false}},
        {"empty alone", {true}},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const mp = Dir("dedup" + std::to_string(++n)).string();
        std::vector<int> ids;
        for (bool const e : c.emptyAt) {
            ids.push_back(BackUp("--dedup --volume " + mp + "/ZQ_MAGNETIC", e ? empty : tree));
            ASSERT_NE(ids.back(), 0);
            auto const [status, out] = RunDmhost("verify --archive-file " + std::to_string(ids.back()));
            EXPECT_EQ(status, 0) << out;
        }
        fs::path const volume = fs::path(mp) / "ZQ_MAGNETIC" / "V_1";
        for (std::string const& name : Entries(volume)) {
            if (name.rfind("CHUNK_", 0) == 0) {
                EXPECT_TRUE(fs::exists(volume / ("CHUNKMAP_TRAILER_" + name.substr(6)))) << name;
            }
        }
        fs::remove(centraldb::DatabasePath());

        std::string const db = " --db " + Dir("dcat" + std::to_string(n)).string();
        auto const [status, out] = RunDmhost("dr catalog --mount-path " + mp + " --media-id 1" + db);
        EXPECT_EQ(status, 0) << out;
        EXPECT_FALSE(Holds(out, "left out")) << out;
        if (ids.size() == 1) {
            EXPECT_TRUE(Holds(out, "dr catalog: volume " + volume.string() + " holds no archive file (passed over)\n"))
                << out;
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            if (c.emptyAt[i]) continue;
            EXPECT_TRUE(Holds(out, Whole(ids[i]))) << out;
            fs::path const to = Dir("dout" + std::to_string(n) + "-" + std::to_string(ids[i]));
            auto const [rstatus, rout] =
                RunDmhost("dr restore --archive-file " + std::to_string(ids[i]) + " --to " + to.string() + db);
            EXPECT_EQ(rstatus, 0) << rout;
            EXPECT_EQ(Tree(to / tree.filename()), Tree(tree));
        }
    }
}

}  // namespace
