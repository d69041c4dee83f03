// dmhost dr catalog --mount-path and dr export, as a user runs them: the volumes of a mount
// path go into the tool's catalogue, which restores from it and exports whole capture rows.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/DmErrorCodes.h"
#include "hostkit/Noise.h"
#include "platform/server/CentralServerDb.h"
#include "tape_catalog/TapeCatRecords.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LabDrive.h"
#include "tests/tools/dmhost/DmHostRun.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::Tree;
using dmhosttest::WriteFile;

// Each test works below the home folder of its own test environment, so the sources, mount path,
// catalogue, capture and restore folders are siblings there.
class DmHostTapeCatTest : public zqtest::LabTestEnv {
protected:
    // Gives a path below the test's home without making it; the folders that commands write to are
    // left for those commands to make.
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }
};

// The steps build on each other: the backup fills the mount path, the catalogue run reads it into
// the folder "cat", and the export and the restore take that folder as their only record of the
// backup. Each step is asserted, since the next one means nothing after a failure.
TEST_F(DmHostTapeCatTest, TheProgramCataloguesAMountPathExportsAndRestores) {
    fs::path const src = Dir("tree");
    WriteFile(src / "small.txt", "small");
    // 90000 bytes do not fit into two blocks of 32 KB (65536 bytes), so the content of this file
    // crosses block boundaries.
    WriteFile(src / "a/mid.bin", hostkit::Noise(90000, 3));
    std::string const mountPath = Dir("mp").string();
    auto const [bstatus, bout] =
        RunDmhost("backup --volume " + mountPath + "/ZQ_MAGNETIC --block-kb 32 " + src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    // The rows that the backup recorded go with this database, which leaves the catalogue run only
    // the volumes below the mount path to learn of archive file 1.
    fs::remove(centraldb::DatabasePath());

    // The leading space lets the option be appended to any command line below.
    std::string const db = " --db " + Dir("cat").string();
    auto const [cstatus, cout] = RunDmhost("dr catalog --mount-path " + mountPath + " --media-id 3 --job 5" + db);
    ASSERT_EQ(cstatus, 0) << cout;
    // The match includes the padding between the columns, so changing the column widths of the
    // listing breaks it.
    EXPECT_NE(cout.find("1          closed  yes"), std::string::npos) << cout;

    std::string const capture = Dir("capture").string();
    auto const [xstatus, xout] = RunDmhost("dr export --to " + capture + db);
    ASSERT_EQ(xstatus, 0) << xout;
    // The newline ends the match, so a line for archFileCopy or for archFile.txt does not count as
    // the one for archFile.
    EXPECT_NE(xout.find(capture + "/archFile\n"), std::string::npos) << xout;
    EXPECT_EQ(xout.find(capture + "/archFile.txt\n"), std::string::npos) << xout;
    struct Rows {
        char const* name;
        size_t size;
    } const rows[] = {
        {"APP_Ardmesh", sizeof(APP_Ardmesh_t)},   {"APP_Client", sizeof(APP_Client_t)},
        {"APP_Application", sizeof(APP_Application_t)}, {"archFile", sizeof(ArchFile_t)},
        {"archChunkMapping", sizeof(ArchChunkMapping_t)}, {"archChunk", sizeof(ArchChunk_t)},
        {"MMVolume", sizeof(MMVolume_t)},          {"MMMedia", sizeof(MMMedia_t)},
        {"JMBkpStats", sizeof(JMBkpStats_t)},      {"archFileCopy", sizeof(ArchFileCopy_t)},
    };
    // A row file must hold at least one row and no part of one: a size that is not a multiple of
    // the struct's leaves a remainder. The .txt file beside it must exist and be empty.
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        fs::path const file = fs::path(capture) / r.name;
        ASSERT_TRUE(fs::exists(file));
        uintmax_t const size = fs::file_size(file);
        EXPECT_GT(size, 0u);
        EXPECT_EQ(size % r.size, 0u) << size;
        EXPECT_EQ(fs::file_size(file.string() + ".txt"), 0u);
    }
    // One backup was run, so there is exactly one archive file row.
    EXPECT_EQ(fs::file_size(fs::path(capture) / "archFile"), sizeof(ArchFile_t));
    std::string const info = zqtest::FileText(fs::path(capture) / "TapeCatMediaInfo.txt");
    EXPECT_TRUE(info.size() > 4 && info.ends_with("\r\n\r\n")) << info;

    auto const [rstatus, rout] = RunDmhost("dr restore --archive-file 1 --to " + Dir("out").string() + db);
    ASSERT_EQ(rstatus, 0) << rout;
    EXPECT_EQ(Tree(Dir("out") / "tree"), Tree(src));

    // Status 2 goes with options that are missing or do not fit together, status 1 with a
    // well-formed command that fails on what it finds, such as a folder that does not exist.
    struct Case {
        std::string args;
        int status;
        std::string says;
    } const cases[] = {
        {"dr catalog --mount-path " + mountPath + db, 2, "--media-id goes with --mount-path"},
        {"dr catalog --mount-path " + mountPath + " --media-id 3 --volume " + mountPath + db, 2, "one of"},
        {"dr catalog --mount-path " + mountPath + " --media-id 3 --end-fm 4" + db, 2, "catalogued whole"},
        {"dr catalog --mount-path " + Dir("none").string() + " --media-id 3" + db, 1, "error 64008"},
        {"dr export --db " + Dir("nocat").string() + " --to " + capture, 1, "No catalogue in"},
        {"dr export" + db, 2, "needs --db and --to"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto const [status, out] = RunDmhost(c.args);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

// A deduplicated volume after the central database is gone: its links find their blocks
// through the mount paths the catalogue names, with no plain restore run before. A byte of a
// stored block damaged then fails the restore with the CRC error a plain restore gives, and
// nothing restored differs from what was backed up.
TEST_F(DmHostTapeCatTest, ADedupVolumeRestoresFromTheCatalogueAloneByteIdenticallyOrFailsOverDamage) {
    fs::path const src = Dir("tree");
    WriteFile(src / "small.txt", "small");
    // Both files get the same length and seed and so the same bytes, which gives the deduplication
    // something to store once and link to.
    WriteFile(src / "a/mid.bin", hostkit::Noise(90000, 4));
    WriteFile(src / "a/twice.bin", hostkit::Noise(90000, 4));
    std::string const mountPath = Dir("mp").string();
    auto const [bstatus, bout] =
        RunDmhost("backup --volume " + mountPath + "/ZQ_MAGNETIC --block-kb 32 --dedup " + src.string());
    ASSERT_EQ(bstatus, 0) << bout;
    fs::remove(centraldb::DatabasePath());

    std::string const db = " --db " + Dir("cat").string();
    auto const [cstatus, cout] = RunDmhost("dr catalog --mount-path " + mountPath + " --media-id 3" + db);
    ASSERT_EQ(cstatus, 0) << cout;
    auto const [rstatus, rout] = RunDmhost("dr restore --archive-file 1 --to " + Dir("out").string() + db);
    ASSERT_EQ(rstatus, 0) << rout;
    EXPECT_EQ(Tree(Dir("out") / "tree"), Tree(src));
    // Neither the catalogue run nor the restore may have made the central database anew, or the
    // restore would not have come from the catalogue alone.
    EXPECT_FALSE(fs::exists(centraldb::DatabasePath()));

    fs::path sfile;
    for (auto const& e : fs::recursive_directory_iterator(mountPath))
        if (e.path().filename() == "SFILE_CONTAINER_001") sfile = e.path();
    std::string const stored = zqtest::FileText(sfile);
    // Sixteen bytes from the middle of the noise find a stored block in the container. This relies
    // on the block being stored as it is; if it were transformed, the search would find nothing
    // and the test would stop at the next line.
    size_t const at = stored.find(hostkit::Noise(90000, 4).substr(45000, 16));
    ASSERT_NE(at, std::string::npos);
    ASSERT_TRUE(zqtest::FlipByte(sfile, at));
    auto const [dstatus, dout] = RunDmhost("dr restore --archive-file 1 --to " + Dir("damaged").string() + db);
    EXPECT_EQ(dstatus, 1) << dout;
    EXPECT_NE(dout.find("dmhost: error " + std::to_string(DmErr::kDataCrcMismatch) + ": "), std::string::npos) << dout;
    EXPECT_NE(dout.find("the data read is damaged"), std::string::npos) << dout;
    auto const whole = Tree(src);
    // Walks only what the failed restore left behind: a file may be missing, but one that is there
    // under its own name must be whole.
    for (auto const& [name, bytes] : Tree(Dir("damaged") / "tree")) {
        auto const it = whole.find(name);
        EXPECT_TRUE(it != whole.end() && it->second == bytes) << name << " is not what was backed up";
    }
}

}  // namespace
