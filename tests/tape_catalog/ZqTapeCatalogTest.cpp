// The catalogue job's entry: what it refuses before touching a database, how it walks a disk
// mount path's volumes into one database, and how failures reach the job as codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "DR/DRDatabase.h"
#include "hostkit/HostSetup.h"
#include "hostkit/Noise.h"
#include "platform/base/YjError.h"
#include "platform/base/YjFile.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQJobQuery.h"
#include "tape_catalog/ZqTapeCatalog.h"
#include "tests/support/LabDrive.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned long kCatalogJob = 7;
constexpr char kGoing[] = "Going to catalog [";

// Every debug line the entry wrote since the last clear, in order.
std::vector<std::string> EntryLines() {
    std::vector<std::string> out;
    for (auto const& line : EvDebug::RecentLines())
        if (line.find("ZqTapeCatalog::") != std::string::npos || line.find("GetVolumesInMountPath") != std::string::npos)
            out.push_back(line);
    return out;
}

bool EntryLogged(std::string const& text) {
    for (auto const& line : EntryLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class ZqTapeCatalogTest : public zqtest::LabTestEnv {
protected:
    void SetUp() override {
        zqtest::LabTestEnv::SetUp();
        EvDebug::ClearRecentLines();
    }
    std::string CatalogName() const { return PathIn("cat") + "/DrDb"; }
    // A disk catalogue job as the job sets it up: database name and a code left from before.
    std::unique_ptr<ZqTapeCatalog> Job(std::string const& dbName) const {
        auto job = std::make_unique<ZqTapeCatalog>(kDrDiskMediaType, kCatalogJob);
        job->m_catalogDbName = dbName;
        job->m_errorCode = 1;
        return job;
    }
};

// Archive file ids and whether each has its chunks, as the catalogue holds them.
std::map<uint32_t, bool> CatalogueOf(std::string const& name) {
    std::map<uint32_t, bool> out;
    CDRDatabase db;
    EXPECT_TRUE(db.Init());
    EXPECT_TRUE(db.OpenDb(name));
    AFileMetaDataRec rec{};
    bool found = false;
    for (int rc = db.GetFirstAFileMetaDataRecord(&rec, found); rc == kDrDbOk && found;
         rc = db.GetNextAFileMetaDataRecord(&rec, found))
        out[rec.aFileId] = db.isAFileCatalogged(rec.aFileId);
    db.Done();
    return out;
}

// Input the job got wrong fails with its code before any database, restart file or listing.
TEST_F(ZqTapeCatalogTest, WrongInputIsRefusedBeforeAnyDatabaseWork) {
    fs::create_directories(PathIn("mp/ZQ_MAGNETIC/V_1"));
    fs::create_directories(PathIn("bare"));
    fs::create_directories(PathIn("cat"));
    std::string const longName = PathIn("cat") + "/" + std::string(1030, 'n');
    struct Case {
        char const* what;
        std::string dbName;
        std::function<bool(ZqTapeCatalog&)> run;
        int code;
        std::string logged;
    } const cases[] = {
        {"tape without access path", CatalogName(), [](ZqTapeCatalog& c) { return c.CatalogTape({}); },
         TapeCatErr::kInput, "Tape access path is not set. Cant catalog without access path"},
        {"disk media id 0", CatalogName(),
         [this](ZqTapeCatalog& c) { return c.CatalogMag({PathIn("mp"), 0}); }, TapeCatErr::kInput,
         "Mount path or media id is not set. Exiting"},
        {"disk without mount path", CatalogName(), [](ZqTapeCatalog& c) { return c.CatalogMag({"", 3}); },
         TapeCatErr::kInput, "Mount path or media id is not set. Exiting"},
        {"tape name too long", longName,
         [](ZqTapeCatalog& c) {
             _TapeCatTapeInp in;
             in.accessPath = "/dev/nst0";
             return c.CatalogTape(in);
         },
         TapeCatErr::kInput, "does not fit 1024 bytes"},
        {"disk name too long", longName, [this](ZqTapeCatalog& c) { return c.CatalogMag({PathIn("mp"), 3}); },
         TapeCatErr::kInput, "does not fit 1024 bytes"},
        {"no ZQ_MAGNETIC folder", CatalogName(), [this](ZqTapeCatalog& c) { return c.CatalogMag({PathIn("bare"), 3}); },
         TapeCatErr::kNoMountPath, "The mount path [" + PathIn("bare") + "/ZQ_MAGNETIC] to catalog does not exist."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EvDebug::ClearRecentLines();
        zqcontrol::Faults::Clear();
        auto job = Job(c.dbName);
        EXPECT_FALSE(c.run(*job));
        EXPECT_EQ(job->m_errorCode, c.code);
        EXPECT_TRUE(EntryLogged(c.logged));
        EXPECT_FALSE(EntryLogged(kGoing));
        EXPECT_TRUE(fs::is_empty(PathIn("cat")));
        EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::base::kOpCYjDirectoryOpen), 0u);
    }
}

// The base a mount path gives, the volumes in listing order into the one database, the first
// failing volume ending the run with the generic code, and a listing that fails never taken
// for a mount path without volumes.
TEST_F(ZqTapeCatalogTest, MountPathFormsVolumeOrderAndFailures) {
    std::string const x = PathIn("x");
    for (char const* folder : {"x/ZQ_MAGNETIC/V_12", "x/ZQ_MAGNETIC/V_13", "old/ZQ_MAGNETIC_old/V_12",
                               "old/ZQ_MAGNETIC_old/V_13", "novol/ZQ_MAGNETIC/other", "cat"})
        fs::create_directories(PathIn(folder));
    struct Case {
        std::string mountPath;
        std::string dbName;
        std::string base;  // where the volumes are looked for; empty: none tried
        bool result;
        int code;
        std::function<void()> fault;
    } const cases[] = {
        {x, CatalogName(), x + "/ZQ_MAGNETIC/", false, TapeCatErr::kCatalog, {}},
        {x + "/ZQ_MAGNETIC", CatalogName(), x + "/ZQ_MAGNETIC//", false, TapeCatErr::kCatalog, {}},
        {x + "/ZQ_MAGNETIC/", CatalogName(), x + "/ZQ_MAGNETIC//", false, TapeCatErr::kCatalog, {}},
        {PathIn("old/ZQ_MAGNETIC_old"), CatalogName(), PathIn("old/ZQ_MAGNETIC_old//"), false, TapeCatErr::kCatalog,
         {}},
        {PathIn("novol"), CatalogName(), "", true, 1, {}},
        // A derived name has no folder: the database is refused before any volume.
        {x, "", "", false, TapeCatErr::kCatalog, {}},
        {x, CatalogName(), "", false, TapeCatErr::kCatalog,
         [] { zqcontrol::Faults::FailNth(zqcontrol::base::kOpCYjDirectoryOpen, 1, FXErrorUtil::kFamilyErrNo, EIO); }},
        {x, CatalogName(), "", false, TapeCatErr::kCatalog,
         [] { zqcontrol::Faults::FailNth(zqcontrol::base::kOpCYjDirectoryNext, 2, FXErrorUtil::kFamilyErrNo, EIO); }},
        {x, CatalogName(), "", false, TapeCatErr::kCatalog,
         [] { zqcontrol::Faults::FailNth(zqcontrol::base::kOpCYjDirectoryNext, 2, FXErrorUtil::kFamilyErrNo, EIO, 0); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mountPath + " " + c.dbName + (c.fault ? " with a listing fault" : ""));
        EvDebug::ClearRecentLines();
        zqcontrol::Faults::Clear();
        if (c.fault) c.fault();
        auto job = Job(c.dbName);
        job->m_jobId = kCatalogJob;
        EXPECT_EQ(job->CatalogMag({c.mountPath, 3}), c.result);
        EXPECT_EQ(job->m_errorCode, c.code);
        std::vector<std::string> tried;
        for (auto const& line : EntryLines())
            if (size_t const at = line.find(kGoing); at != std::string::npos) tried.push_back(line.substr(at));
        if (c.base.empty()) {
            EXPECT_TRUE(tried.empty());
            continue;
        }
        // An empty volume folder has no label: the first volume fails, the second is never tried.
        std::string const first = c.base + "V_12";
        EXPECT_EQ(tried, std::vector<std::string>{kGoing + first + "]. Catalog DB " + c.dbName + " will be created"});
        EXPECT_TRUE(EntryLogged("Failed to catalog [" + first + "]"));
    }
    zqcontrol::Faults::Clear();
    // The tape job's derived name, refused by the database as well.
    auto tape = Job("");
    tape->m_mediaId = 3;
    _TapeCatTapeInp in;
    in.accessPath = x + "/ZQ_MAGNETIC/V_12";
    EvDebug::ClearRecentLines();
    EXPECT_FALSE(tape->CatalogTape(in));
    EXPECT_EQ(tape->m_errorCode, TapeCatErr::kCatalog);
    EXPECT_TRUE(EntryLogged("Catalog DB DrDb_7_3 will be created"));
    EXPECT_TRUE(EntryLogged("Failed to initialise DB for catalog"));
}

// The capture pass: an empty location changes nothing; a failing pass leaves no file list and
// no code.
TEST_F(ZqTapeCatalogTest, CreateMetaDataFailures) {
    ZqTapeCatalog job(kDrDiskMediaType, kCatalogJob);
    job.m_errorCode = 1;
    job.m_metadataFiles = {"earlier"};
    EXPECT_FALSE(job.CreateMetaData(""));
    EXPECT_EQ(job.m_metadataFiles, std::list<std::string>{"earlier"});
    EXPECT_TRUE(EntryLogged("Empty metadata capture location passed."));
    // No catalogue named: the capture pass has nothing to read.
    EXPECT_FALSE(job.CreateMetaData(PathIn("capture")));
    EXPECT_TRUE(job.m_metadataFiles.empty());
    EXPECT_EQ(job.m_errorCode, 1);
    EXPECT_TRUE(EntryLogged("Failed to create metadata files"));
}

// A plain volume and a dedup store under one mount path go into one database, the store read
// by the deduplicating reader; a suspended job keeps the utility's code on a tape run and gets
// the generic one on a mount path.
TEST_F(ZqTapeCatalogTest, AMountPathsVolumesGoIntoOneDatabaseAndADedupStoreIsReadAsOne) {
    fs::path const src = PathIn("src");
    fs::create_directories(src / "a");
    std::ofstream(src / "small.txt") << "small";
    std::ofstream(src / "a/mid.bin", std::ios::binary) << hostkit::Noise(120000, 1);
    auto const backUp = [&](std::string const& volume, bool dedup) {
        dmhost::BackupOptions o;
        o.volume = volume;
        o.dedup = dedup;
        o.blockKB = 32;
        o.sources = {src.string()};
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        EXPECT_EQ(dmhost::Backup(o, summary, error), 0) << error.text;
        return static_cast<uint32_t>(summary.afId);
    };
    std::string const magnetic = PathIn("mp/ZQ_MAGNETIC");
    uint32_t const dedupAf = backUp(magnetic, true);
    // The host refuses a plain volume beside a store: one written elsewhere is moved in.
    uint32_t const plainAf = backUp(PathIn("elsewhere"), false);
    for (auto const& e : fs::directory_iterator(PathIn("elsewhere"))) fs::rename(e.path(), magnetic / e.path().filename());
    std::set<std::string> stores;
    for (auto const& e : fs::directory_iterator(magnetic))
        if (hostkit::IsDedupVolume(e.path().string())) stores.insert(e.path().filename().string());
    ASSERT_EQ(stores.size(), 1u);
    ASSERT_EQ(std::distance(fs::directory_iterator(magnetic), fs::directory_iterator()), 2);
    fs::remove(centraldb::DatabasePath());
    fs::create_directories(PathIn("cat"));

    auto job = Job(CatalogName());
    ASSERT_TRUE(job->CatalogMag({PathIn("mp"), 3})) << job->m_errorCode;
    EXPECT_EQ(job->m_errorCode, 1);
    EXPECT_EQ(CatalogueOf(CatalogName()), (std::map<uint32_t, bool>{{dedupAf, true}, {plainAf, true}}));
    // The store alone is taken for deduplicated data by the helper, once.
    EXPECT_EQ(CountLoggedLinesEnding("[" + magnetic + "/" + *stores.begin() +
                                     "/] is a Single Instanced media, will create the mountpath registry entry now."),
              1u);
    EXPECT_EQ(CountLoggedLinesEnding("is a Single Instanced media, will create the mountpath registry entry now."), 1u);

    ZQJobQuery::SetJobStatusFrom(static_cast<int64_t>(kCatalogJob) + 1, ZQJobQuery::kJobSuspended, 1);
    fs::create_directories(PathIn("cat2"));
    _TapeCatTapeInp in;
    in.accessPath = magnetic + "/" + *stores.begin();
    auto suspended = Job(PathIn("cat2") + "/DrDb");
    suspended->m_jobId = kCatalogJob + 1;
    EXPECT_FALSE(suspended->CatalogTape(in));
    EXPECT_EQ(suspended->m_errorCode, DrUtilErr::kCatalogStart);
    EXPECT_FALSE(suspended->CatalogMag({PathIn("mp"), 3}));
    EXPECT_EQ(suspended->m_errorCode, TapeCatErr::kCatalog);
}

}  // namespace
