#pragma once
// A restore utility over a catalogue of the test's own, with the stored label and the
// settings a catalogue pass reads in reach, and reader records made the way the scan fills them.
#include <gtest/gtest.h>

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
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "tests/support/ZqTestEnv.h"

namespace drcatalog {

class CatalogUtil : public CDRRestoreUtil {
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

}  // namespace drcatalog
