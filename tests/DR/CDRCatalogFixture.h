#pragma once
// A restore utility over a catalogue of the test's own, with the stored label and the
// settings a catalogue pass reads in reach, and reader records made the way the scan fills them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "DR/DRDatabase.h"
#include "DataMover2/DrReaderMetaData.h"
#include "hostkit/HostSetup.h"
#include "platform/isam/ZqIsam.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/ZQJobQuery.h"
#include "tests/DR/DrReaderQuorFixture.h"
#include "tests/support/ZqTestEnv.h"

namespace drcatalog {

class CatalogUtil final : public CDRRestoreUtil {
public:
    using CDRRestoreUtil::CDRRestoreUtil;
    using CDRRestoreUtil::m_nBlockSize;
    using CDRRestoreUtil::m_nJobId;
    using CDRRestoreUtil::m_nMediaType;
    using CDRRestoreUtil::m_sAccessPath;
    using CDRRestoreUtil::m_sCatalogDbPath;

    // The label as readOML leaves it stored.
    void SetLabel(std::string const& barcode, std::string const& mediaId) {
        zqlabel::Label label;
        ASSERT_TRUE(label.Set(zqlabel::Field::Magic, zqlabel::kMagic));
        ASSERT_TRUE(label.Set(zqlabel::Field::BarCode, barcode));
        ASSERT_TRUE(label.Set(zqlabel::Field::MediaID, mediaId));
        std::memcpy(m_szOML, label.Bytes(), zqlabel::kLabelBytes);
    }
};

// One archive-file entry, zeroed first as every producer does.
inline DrReaderArchiveInfo Entry(int aFileId, bool closed = false, int appType = 29) {
    DrReaderArchiveInfo e;
    std::memset(&e, 0, sizeof e);
    e.aFileId = aFileId;
    e.seqNo = 1;
    e.appType = appType;
    e.isAFileClosed = closed;
    return e;
}

inline std::unique_ptr<DrReaderMetaData> Record(int type, std::vector<DrReaderArchiveInfo> const& entries) {
    auto md = std::make_unique<DrReaderMetaData>();
    md->metaDataType = type;
    md->aFileList.assign(entries.begin(), entries.end());
    return md;
}

class CDRCatalogTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        std::filesystem::create_directories(CatalogDir());
        ASSERT_TRUE(m_db.Init());
        ASSERT_TRUE(m_db.CreateDb(CatalogDir() + "/dr"));
        m_util = std::make_unique<CatalogUtil>(&m_db);
        m_util->SetLogFileName(LogPath().c_str());
        m_util->SetCatalogDbPath(CatalogDir());
        m_util->SetLabel("DR0001", "MID-0001");
    }
    void TearDown() override {
        m_util.reset();
        m_db.Done();
        ZqTestEnv::TearDown();
    }

    std::string CatalogDir() const { return PathIn("cat"); }
    std::string LogPath() const { return PathIn("DrRestore.log"); }
    std::string Log() const {
        std::ifstream in(LogPath(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::unique_ptr<AFileMetaDataRec> AFile(unsigned id) {
        auto rec = std::make_unique<AFileMetaDataRec>();
        EXPECT_EQ(m_db.GetAFileMetaDataInfo(id, rec.get()), kDrDbOk) << "archive file " << id;
        return rec;
    }
    std::list<AFileChunkMapRec> Maps(unsigned aFileId) {
        std::list<AFileChunkMapRec> maps;
        m_db.GetChunksToRestore(aFileId, &maps);
        return maps;
    }

    CDRDatabase m_db;
    std::unique_ptr<CatalogUtil> m_util;
};


// Every record of the catalogue, a table's letter before its bytes, sorted: two catalogues
// are the same when their dumps are.
inline std::vector<std::string> Dump(CDRDatabase& db) {
    std::vector<std::string> out;
    auto readAll = [&out](IFIL const* table, char letter, size_t size) {
        if (!table) return;
        std::vector<char> rec(size);
        int16_t const keyno = static_cast<int16_t>(table->dataFileNo + 1);
        for (int16_t rc = FRSREC(keyno, rec.data()); rc == 0; rc = NXTREC(keyno, rec.data()))
            out.push_back(letter + std::string(rec.begin(), rec.end()));
    };
    readAll(db.m_pAFileTable, 'm', sizeof(AFileMetaDataRec));
    readAll(db.m_pChunkTable, 'c', sizeof(ChunkInfoRec));
    readAll(db.m_pChunkMapTable, 'd', sizeof(AFileChunkMapRec));
    readAll(db.m_pOMLTable, 'o', sizeof(OMLDataRec));
    std::sort(out.begin(), out.end());
    return out;
}

inline size_t CountOf(std::vector<std::string> const& dump, char table) {
    return static_cast<size_t>(std::count_if(dump.begin(), dump.end(), [table](auto const& e) { return e[0] == table; }));
}

// Catalogue passes over a cartridge that two small backups of the example host filled:
// [label] then per archive file [chunk data][chunk-map trailer], each closed by a mark, so
// the scan's file marks 2 to 5 are the two chunks' data and trailers.
class CDRCatalogPassTest : public drquor::DrReaderQuorVolumeFixture {
protected:
    static constexpr char kDrive[] = "lab0";
    static constexpr char kBarcode[] = "CAT001";
    static constexpr uint64_t kJob = 41;

    void SetUp() override {
        DrReaderQuorVolumeFixture::SetUp();
        std::filesystem::create_directories(CatalogDir());
        ASSERT_TRUE(m_db.Init());
        ASSERT_TRUE(m_db.CreateDb(CatalogDir() + "/dr"));
    }
    void TearDown() override {
        if (!m_device.empty()) {
            ZqTapeLab::MediaErrorAt(kDrive, std::nullopt);
            ZqTapeLab::NeedsCleaning(kDrive, false);
        }
        ZQJobQuery::ClearJobs();
        m_db.Done();
        DrReaderQuorVolumeFixture::TearDown();
    }

    std::string CatalogDir() const { return PathIn("cat"); }
    std::string LogPath() const { return PathIn("cat/DrRestore.log"); }
    std::string Log() const {
        std::ifstream in(LogPath(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Calls the pass may make: the host's own job manager, no central server.
    static void ExpectOnlyHostCalls() {
        for (auto const& call : zqcontrol::Recorder::Calls())
            if (call.op.rfind("CLoggedOnUser::", 0) != 0 && call.op.rfind("CImpersonator::", 0) != 0 &&
                call.op.rfind("ZQJobQuery::", 0) != 0)
                ADD_FAILURE() << "central-server call " << call.op << " " << call.detail;
        EXPECT_FALSE(std::filesystem::exists(centraldb::DatabasePath()));
    }

    // Two archive files on the cartridge, the first one of several blocks, loaded in the drive; their ids.
    std::vector<int> FillTape() {
        std::vector<int> ids;
        for (int i = 0; i < 2; ++i) {
            std::filesystem::path const src = PathIn("src" + std::to_string(i));
            std::filesystem::create_directories(src);
            WriteText(src / "f.bin", hostkit::Noise(i == 0 ? 100000 : 3000, static_cast<unsigned>(i + 1)));
            dmhost::BackupOptions options;
            options.tapeDrive = kDrive;
            options.barcodes = {kBarcode};
            options.blockKB = drquor::kBlockKB;
            options.sources = {src.string()};
            dmhost::StreamSummary summary;
            dmhost::HostError error;
            // The tape lab says in its log why a command of the label or the backup failed.
            EXPECT_EQ(dmhost::Backup(options, summary, error), 0) << error.text << "\n" << RecentLog();
            ids.push_back(summary.afId);
        }
        EXPECT_FALSE(hostkit::SetUpLabDrive(kDrive, m_device).IsError());
        LoadCartridge();
        ForgetTheCentralServer();
        return ids;
    }

    // The cartridge put into the drive as an operator does, and loaded.
    void LoadCartridge() {
        ZqTapeLab::Eject(kDrive);
        ZqTapeLab::Insert(kDrive, kBarcode);
        std::unique_ptr<ZQScsiTapeDrive> d(
            ZQScsiTapeDrive::instance(hostkit::kLabTapeMediaType, m_device, 1, 0, "", "", "", -1));
        EXPECT_TRUE(d && d->isValid());
        d->load();
        EXPECT_EQ(d->load(), 0);
    }

    // A utility set up as the tape catalogue sets it up for the cartridge in the drive.
    std::unique_ptr<CatalogUtil> NewUtil(int mediaType = hostkit::kLabTapeMediaType) {
        std::string path = m_device;
        auto util = std::make_unique<CatalogUtil>(&m_db, path.data(), mediaType);
        util->SetLogFileName(LogPath().c_str());
        util->JobQueryInit();
        util->SetCatalogDbPath(CatalogDir());
        util->SetJobId(kJob);
        return util;
    }

    // The catalogue of an uninterrupted pass over the same cartridge, in a database of its own
    // (the process has one set of tables: the test's own is closed meanwhile).
    std::vector<std::string> CleanDump() {
        m_db.Done();
        std::vector<std::string> dump = CleanPass();
        EXPECT_TRUE(m_db.Init(CatalogDir() + "/dr"));
        return dump;
    }
    std::vector<std::string> CleanPass() {
        CDRDatabase db;
        EXPECT_TRUE(db.Init());
        EXPECT_TRUE(db.CreateDb(PathIn("clean")));
        std::string path = m_device;
        CatalogUtil util(&db, path.data(), hostkit::kLabTapeMediaType);
        util.SetLogFileName(PathIn("clean.log").c_str());
        util.SetCatalogDbPath(PathIn("cleanmeta"));
        std::filesystem::create_directories(PathIn("cleanmeta"));
        EXPECT_TRUE(util.CatalogOperation());
        return Dump(db);
    }

    std::string RestartText() const {
        std::ifstream in(CatalogDir() + "/restart_string_" + std::to_string(kJob), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    CDRDatabase m_db;
    std::string m_device;
};

}  // namespace drcatalog
