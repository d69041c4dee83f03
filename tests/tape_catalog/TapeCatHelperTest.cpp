// The tape-catalogue helper: the restart check before the database is opened or made afresh,
// the catalogue pass it runs, and the mount-path work it offers the catalogue job.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "DR/DRDatabase.h"
#include "MediaFileSystem/cargohostFS.h"
#include "platform/base/YjFile.h"
#include "platform/config/FileSystemAgent.h"
#include "platform/config/ZqRegistry.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EventManager.h"
#include "tape_catalog/TapeCatHelper.h"
#include "tests/DR/DrReaderQuorFixture.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fs = std::filesystem;

// The literals restart_string_7 and DrDb_7_3 in these tests repeat this number, so a change here
// has to be carried into them.
constexpr unsigned long kJob = 7;
constexpr uint32_t kErrnoFamily = 0xCCC;

// Binary mode keeps the bytes as given and trunc drops any older content. The temporary stream
// closes at the end of the statement, so the text is on file when the caller goes on. A missing
// folder makes the write fail silently, which is why the tests create folders first.
void WriteFile(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing file yields the empty string too, so a comparison with "" holds for an empty file and
// for none.
std::string ReadFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Searches for a part of a line among all recent lines, so a loop over cases has to clear them
// first, or a line of an earlier case would satisfy a later one.
bool Logged(std::string const& text) {
    for (std::string const& line : EvDebug::RecentLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class TapeCatHelperTest : public ZqTestEnv {
protected:
    std::string Folder() const { return PathIn("cat"); }
    // A stem, not a file: each extension in kDrDbFileExtensions is appended to it to name one file
    // of the database.
    std::string DbName() const { return Folder() + "/DrDb_7_3"; }
    std::string RestartFile() const { return Folder() + "/restart_string_7"; }

    // A catalogue whose one label record tells it apart from a fresh one, made once and copied.
    void MakeMarkedDatabase() {
        // Kept outside Folder(), which the cases wipe, so the marked database survives and later
        // calls only copy it.
        std::string const made = PathIn("marked/DrDb_7_3");
        if (!fs::exists(made + kDrDbFileExtensions[0])) {
            fs::create_directories(PathIn("marked"));
            CDRDatabase db;
            ASSERT_TRUE(db.Init());
            ASSERT_TRUE(db.CreateDb(made));
            OMLDataRec rec{};
            std::strcpy(rec.mediaId, "MARKED");
            ASSERT_EQ(db.AddOMLData(&rec), kDrDbOk);
            // Closed before the copy below, so that the record is in the files and not still held
            // by the open database.
            db.Done();
        }
        // copy_file throws when the target exists, so the folder may not hold database files of
        // that name yet; the caller empties it before each case.
        for (char const* ext : kDrDbFileExtensions) fs::copy_file(made + ext, DbName() + ext);
    }
    // Whether the catalogue of that name still holds the record; no other database is open.
    bool StillMarked() {
        CDRDatabase db;
        EXPECT_TRUE(db.Init());
        EXPECT_TRUE(db.OpenDb(DbName()));
        OMLDataRec rec{};
        // A writable array as long as the 32-byte media id of a label; the bytes behind the text
        // are zero.
        char key[32] = "MARKED";
        bool const marked = db.GetOMLDataInfo(key, &rec) == kDrDbOk;
        db.Done();
        return marked;
    }
    bool AllDbFiles() const {
        for (char const* ext : kDrDbFileExtensions)
            if (!fs::exists(DbName() + ext)) return false;
        return true;
    }
};

// The restart file decides whether the job goes on with its catalogue or starts afresh; only
// the catalogue's own files ever go, whatever else the job keeps in the folder.
TEST_F(TapeCatHelperTest, TheRestartFileDecidesBetweenTheOldCatalogueAndAFreshOne) {
    // Two answers are checked apart. An empty restart file, or one with a barcode but no FM, costs
    // both the catalogue and the copies. A database with one file gone is made afresh too, but
    // with no restart file the trailer copies and the saved label stay.
    struct Case {
        char const* name;
        char const* restart;  // nullptr: no restart file
        bool oneDbFileMissing;
        bool keepsCatalogue;
        bool keepsCopies;  // trailer copies and saved label
        char const* restartAfter;
    };
    Case const cases[] = {
        {"first run", nullptr, false, true, true, ""},
        {"suspended run", "BarCode:CAT001 FM:9\n", false, true, true, "BarCode:CAT001 FM:9\n"},
        {"keys in either order", "FM:9 BarCode:CAT001", false, true, true, "FM:9 BarCode:CAT001"},
        {"finished run", "", false, false, false, ""},
        {"barcode only", "BarCode:CAT001", false, false, false, ""},
        {"partial database", nullptr, true, false, true, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Folder());
        fs::create_directories(Folder() + "/sub");
        ASSERT_NO_FATAL_FAILURE(MakeMarkedDatabase());
        // One file less makes the set partial; the others still lie there and must not be reopened
        // as a catalogue.
        if (c.oneDbFileMissing) fs::remove(DbName() + ".odx");
        // An empty string still writes a file, and that differs from nullptr: an empty file stands
        // for a finished run, no file for a first one.
        if (c.restart) WriteFile(RestartFile(), c.restart);
        std::vector<std::string> const own = {Folder() + "/CHUNKMAP_TRAILER_12", Folder() + "/CHUNKMAP_TRAILER_13",
                                              Folder() + "/" + CDRRestoreUtil::kSavedLabelFile};
        // Near misses of the names that may go: another job's database file, a trailer name
        // without its number, and a proper trailer name one folder down, which shows that the
        // clearing does not descend.
        std::vector<std::string> const others = {Folder() + "/keep.txt", Folder() + "/sub/CHUNKMAP_TRAILER_1",
                                                 Folder() + "/DrDb_8_3.dat", Folder() + "/CHUNKMAP_TRAILER"};
        for (auto const& f : own) WriteFile(f, "x");
        for (auto const& f : others) WriteFile(f, "y");
        {
            // The enclosing block ends the helper before StillMarked() opens the same database,
            // which requires that no other one is open.
            TapeCatHelper helper("", PathIn("vol"), kDrDiskMediaType, kJob);
            ASSERT_TRUE(helper.InitializeDB(DbName()));
            EXPECT_TRUE(helper.InitializeDB(DbName())) << "a second call reuses the database";
        }
        EXPECT_TRUE(AllDbFiles());
        EXPECT_EQ(StillMarked(), c.keepsCatalogue);
        for (auto const& f : own) EXPECT_EQ(fs::exists(f), c.keepsCopies) << f;
        for (auto const& f : others) EXPECT_EQ(ReadFile(f), "y") << f;
        // For the first run this also passes when no restart file exists, since ReadFile() gives
        // "" in both cases.
        EXPECT_EQ(ReadFile(RestartFile()), c.restartAfter);
    }
}

TEST_F(TapeCatHelperTest, ANameWithoutAFolderIsRefusedBeforeAnythingIsTouched) {
    // Together with the empty restart file this is the state in which a name with a folder would
    // have its old files removed. Here the content must stay and no .idx may appear beside it.
    WriteFile(PathIn("DrDb_7_3.dat"), "y");
    WriteFile(PathIn("restart_string_7"), "");
    TapeCatHelper helper("", PathIn("vol"), kDrDiskMediaType, kJob);
    EXPECT_FALSE(helper.InitializeDB("DrDb_7_3"));
    EXPECT_TRUE(LoggedLineEnding("Incorrect catalog database path (DrDb_7_3)"));
    EXPECT_EQ(ReadFile(PathIn("DrDb_7_3.dat")), "y");
    EXPECT_FALSE(fs::exists(PathIn("DrDb_7_3.idx")));
    // After the refusal the helper holds no database, so the pass fails as it does when
    // InitializeDB() was not called at all.
    EXPECT_FALSE(helper.StartCatalog());
    EXPECT_EQ(helper.getErrorCode(), static_cast<unsigned long>(-1));
}

// A fresh catalogue must never be the old one reopened.
TEST_F(TapeCatHelperTest, CatalogueFilesThatCannotBeRemovedStopTheRun) {
    // A folder with something in it stands where each database file would be. Removing a single
    // file of that name fails on it whatever rights the test runs with, which a write-protected
    // file would not ensure. The call also creates Folder() for the restart file.
    for (char const* ext : kDrDbFileExtensions) fs::create_directories(DbName() + ext + "/x");
    WriteFile(RestartFile(), "");
    TapeCatHelper helper("", PathIn("vol"), kDrDiskMediaType, kJob);
    EXPECT_FALSE(helper.InitializeDB(DbName()));
    EXPECT_TRUE(Logged("Failed to remove the catalog file [" + DbName() + ".dat]"));
}

// Every volume of a mount path goes into the one database its caller keeps open.
TEST_F(TapeCatHelperTest, AnAttachedDatabaseOutlivesTheHelper) {
    fs::create_directories(Folder());
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(DbName()));
    // Two helpers in turn, as for two volumes: the second can only attach if neither the cleanup
    // nor the end of the first closed the database.
    for (int i = 0; i < 2; ++i) {
        TapeCatHelper helper("", PathIn("vol"), kDrDiskMediaType, kJob);
        // Attached before InitializeDB() and under the same name, so that the call takes the open
        // database instead of opening or creating one.
        helper.AttachDatabase(&db, DbName());
        EXPECT_TRUE(helper.InitializeDB(DbName()));
        helper.CleanupForCatalog();
    }
    OMLDataRec rec{};
    std::strcpy(rec.mediaId, "AFTER");
    // The proof of the test: adding a record after both helpers are gone needs a database that is
    // still open.
    EXPECT_EQ(db.AddOMLData(&rec), kDrDbOk);
    db.Done();
}

TEST_F(TapeCatHelperTest, StartCatalogWithoutADatabaseFailsWithoutACode) {
    TapeCatHelper helper("", PathIn("vol"), kDrDiskMediaType, kJob);
    EXPECT_FALSE(helper.StartCatalog());
    EXPECT_EQ(helper.getErrorCode(), static_cast<unsigned long>(-1));
    EXPECT_TRUE(LoggedLineEnding("Catalog database instance is not initialized. Exiting..."));
}

TEST_F(TapeCatHelperTest, OnlyADiskVolumeWithTheMarkerCountsAsDeduplicated) {
    // The call's result and the finding are separate. The result is false only when media type or
    // path is missing; a tape with the marker and a disk without it both succeed, and only the log
    // line tells that a volume was taken for deduplicated.
    struct Case {
        char const* name;
        int mediaType;
        char const* mediaPath;  // under the home; nullptr: empty
        bool marker;
        bool result;
        bool deduplicated;
    };
    Case const cases[] = {
        {"no media type", 0, "vol", false, false, false},
        {"no media path", kDrDiskMediaType, nullptr, false, false, false},
        {"tape", 3, "vol", true, true, false},
        {"plain disk", kDrDiskMediaType, "vol", false, true, false},
        {"deduplicated disk", kDrDiskMediaType, "vol", true, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, so a marker written for the tape case is gone when the plain disk
        // is tried.
        fs::remove_all(PathIn("vol"));
        fs::create_directories(PathIn("vol"));
        if (c.marker) WriteFile(PathIn("vol/") + CDRRestoreUtil::kSingleInstanceMarker, "");
        EvDebug::ClearRecentLines();
        TapeCatHelper helper("", c.mediaPath ? PathIn(c.mediaPath) : "", c.mediaType, kJob);
        EXPECT_EQ(helper.CreateRegistryForSIData(), c.result);
        EXPECT_EQ(LoggedLineEnding("is a Single Instanced media, will create the mountpath registry entry now."),
                  c.deduplicated);
    }
}

// An entry the helper writes is the one the media file systems look the mount path up in.
TEST_F(TapeCatHelperTest, AMissingMountPathEntryIsAddedAtTheEndOnce) {
    struct Case {
        char const* name;
        int mountPathId;
        uint64_t failingWrite;  // 0: none
        bool result;
        int countAfter;
        char const* logged;
    };
    // An entry is nine registry writes; the count the tenth. The new entry comes last: an entry
    // beyond the count is no entry.
    Case const cases[] = {
        {"existing", 11, 0, true, 3, "Mount path entry already exists. MpNme[/mnt/p1], MpId[11], AMId[2]"},
        {"entry write fails", 40, 1, false, 3, "Creating of mount path entry in registry failed."},
        {"count write fails", 40, 10, false, 3, "Failed to set the magnetic mount path count in registry."},
        {"new", 40, 0, true, 4, "Going to add : KeyNo[3], MpNme[/mnt/new], MpId[40], AMId[2]"},
    };
    ZQPI_FileSystemAgent agent;
    // Entries 0 to 2 get the ids 10 to 12 and the paths /mnt/p0 to /mnt/p2, so id 11 is /mnt/p1.
    // This setter reports success as 1, the count setter below as 0.
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(agent.setMagneticMountPath(k, 10 + k, 2, ("/mnt/p" + std::to_string(k)).c_str(), "", "", 0, 0, 0, 0),
                  1);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes back what the case before left, and has to come before the fault is armed, as it
        // writes to the registry itself and would use up one of the counted writes.
        ASSERT_EQ(agent.setMagneticMountPathCount(3), 0);
        if (c.failingWrite)
            zqcontrol::Faults::FailNth(zqcontrol::registry::kOpWrite, c.failingWrite, kErrnoFamily, 5);
        EvDebug::ClearRecentLines();

        _MountPathRegStruct record;
        // The existing case asks with this path and id 11, yet the log must name /mnt/p1: an entry
        // is found by its ids, and the path already registered stands.
        record.mountPathName = "/mnt/new";
        record.mountPathId = c.mountPathId;
        record.amId = 2;
        TapeCatHelper helper;
        EXPECT_EQ(helper.CreateMountPahNodeInReg(record), c.result);
        // Lifted before the checks, so that the registry calls below cannot run into the armed
        // fault.
        zqcontrol::Faults::Clear();
        EXPECT_TRUE(LoggedLineEnding(c.logged));
        EXPECT_EQ(agent.getMagneticMountPathCount(), c.countAfter);
        if (c.countAfter == 4) {
            SMountInfo found;
            ASSERT_TRUE(media_fsTapeCat::LookupMPInfoFromReg(40, 2, found));
            EXPECT_EQ(found.sMountPath, "/mnt/new");
        }
        SMountInfo kept;
        // Checked in each case: neither a failed write nor a new entry may disturb an entry that
        // was there before.
        ASSERT_TRUE(media_fsTapeCat::LookupMPInfoFromReg(11, 2, kept));
        EXPECT_EQ(kept.sMountPath, "/mnt/p1");
    }
}

TEST_F(TapeCatHelperTest, VolumeIdsAreReadFromTheVolumeFoldersOfAMountPath) {
    // The digits behind V_ make the id and reading stops at the first other character: V_7abc
    // gives 7, and V_ with no digits gives 0. W_5 and CHUNK_3 lack the prefix and are left out.
    for (char const* name : {"V_12", "V_7abc", "V_", "W_5", "CHUNK_3"}) fs::create_directories(PathIn("mp/") + name);
    struct Case {
        char const* name;
        char const* failing;  // operation failing at call `nth`; nullptr: none
        uint64_t nth;
        bool result;
        std::list<unsigned long> ids;
        char const* logged;
    };
    Case const cases[] = {
        {"whole listing", nullptr, 0, true, {0, 12, 7}, "V_ V_12 V_7abc "},
        {"listing cannot be opened", zqcontrol::base::kOpCYjDirectoryOpen, 1, false, {}, "Failed to open directory ["},
        {"first entry cannot be read", zqcontrol::base::kOpCYjDirectoryNext, 1, false, {},
         "Failed to get directory entry, error="},
        {"a later entry cannot be read", zqcontrol::base::kOpCYjDirectoryNext, 2, true, {0}, "V_ "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failing) zqcontrol::Faults::FailNth(c.failing, c.nth, kErrnoFamily, 5);
        EvDebug::ClearRecentLines();
        TapeCatHelper helper;
        // The 99 must be gone after a success, which shows that the list is replaced and not added
        // to.
        std::list<unsigned long> ids = {99};
        EXPECT_EQ(helper.GetVolumeIdsFromMountPath(PathIn("mp"), ids), c.result);
        zqcontrol::Faults::Clear();
        // After a failure the content of the list is left open, so callers may not rely on it.
        if (c.result) {
            EXPECT_EQ(ids, c.ids);
        }
        EXPECT_TRUE(Logged(c.logged));
    }
    TapeCatHelper helper;
    std::list<unsigned long> ids;
    EXPECT_FALSE(helper.GetVolumeIdsFromMountPath("", ids));
}

// A real pass over a deduplicated disk volume the example host wrote, the central server gone.
// The job never asked about the marker: the utility's own finding must stand. The scan reads no
// link, so it needs no mount-path entry.
class TapeCatHelperPassTest : public drquor::DrReaderQuorVolumeFixture {};

TEST_F(TapeCatHelperPassTest, ADeduplicatedVolumeIsCataloguedWithTheDeduplicatingReader) {
    std::string folder;
    // Returns the archive file id, which must be above zero, and fills in the volume folder the
    // pass reads below.
    int const af = BackUpToDedupStore(folder);
    ASSERT_GT(af, 0);
    ASSERT_FALSE(folder.empty());
    ForgetTheCentralServer();
    ASSERT_EQ(ZQPI_FileSystemAgent().setMagneticMountPathCount(0), 0);

    std::string const db = PathIn("cat/DrDb_7_3");
    // The folder has to exist before InitializeDB(), as in the other tests that give a name with a
    // folder.
    fs::create_directories(PathIn("cat"));
    {
        TapeCatHelper helper("", folder, kDrDiskMediaType, kJob);
        ASSERT_TRUE(helper.InitializeDB(db));
        ASSERT_TRUE(helper.StartCatalog()) << helper.getErrorCode();
        EXPECT_FALSE(helper.HasEndOfTapeReached());
    }
    CDRDatabase catalogue;
    // The helper's block has ended by now, so the catalogue is opened a second time and the checks
    // read what was stored, not what the helper held.
    ASSERT_TRUE(catalogue.Init(db));
    EXPECT_TRUE(catalogue.isAFileCatalogged(static_cast<unsigned>(af)));
    std::list<AFileChunkMapRec> maps;
    ASSERT_EQ(catalogue.GetChunksToRestore(static_cast<unsigned>(af), &maps), kDrDbOk);
    EXPECT_FALSE(maps.empty());
    catalogue.Done();
    // A pass that went through leaves no restart position. By the rules of the restart test, an
    // empty file makes the next start begin with a fresh catalogue.
    EXPECT_EQ(ReadFile(PathIn("cat/restart_string_7")), "");
    EXPECT_TRUE(fs::exists(ZQPI_EventManager(0, 1).getLogFilesDirectory() + "/TapeCatalog.log"));
}

}  // namespace
