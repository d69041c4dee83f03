#pragma once
// A catalogue database created in the test's own home, and records made the way the
// catalogue pass fills them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "DR/DRDatabase.h"
#include "tests/support/ZqTestEnv.h"

namespace drdbtest {

inline std::unique_ptr<AFileMetaDataRec> AFile(uint32_t id, uint32_t appType = 1, uint64_t createJobId = 1,
                                               char const* name = "", bool closed = false) {
    auto rec = std::make_unique<AFileMetaDataRec>();
    std::memset(rec.get(), 0, sizeof(*rec));
    rec->aFileId = id;
    rec->appType = appType;
    rec->jobIdHigh = rec->createJobIdHigh = static_cast<uint32_t>(createJobId >> 32);
    rec->jobIdLow = rec->createJobIdLow = static_cast<uint32_t>(createJobId);
    std::strncpy(rec->aFileName, name, sizeof(rec->aFileName) - 1);
    rec->isAFileClosed = closed ? 1 : 0;
    return rec;
}

inline AFileChunkMapRec ChunkMap(uint32_t aFileId, uint32_t high, uint32_t low, uint32_t seqNo) {
    AFileChunkMapRec rec{};
    rec.aFileId = aFileId;
    rec.chunkIdHigh = high;
    rec.chunkIdLow = low;
    rec.seqNo = seqNo;
    return rec;
}

// A chunk with a version-2-or-later header: keyed by its id alone.
inline std::unique_ptr<ChunkInfoRec> Chunk(uint32_t high, uint32_t low, uint32_t fileMark = 0,
                                           char const* barcode = "") {
    auto rec = std::make_unique<ChunkInfoRec>();
    std::memset(rec.get(), 0, sizeof(*rec));
    rec->chunkIdHigh = high;
    rec->chunkIdLow = low;
    rec->fileMarkNumber = fileMark;
    std::strncpy(rec->barcode, barcode, sizeof(rec->barcode) - 1);
    return rec;
}

class DRDatabaseTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ASSERT_TRUE(m_db.Init());
        ASSERT_TRUE(m_db.CreateDb(Base()));
    }
    void TearDown() override {
        m_db.Done();
        ZqTestEnv::TearDown();
    }
    std::string Base() const { return PathIn("catalog"); }
    // Closes the database and opens it again under the same path.
    bool Reopen() {
        m_db.Done();
        return m_db.Init(Base());
    }
    void AddAFile(std::unique_ptr<AFileMetaDataRec> rec) { ASSERT_EQ(m_db.AddAFileMetaData(rec.get()), 0); }
    void AddMap(AFileChunkMapRec rec) { ASSERT_EQ(m_db.AddChunkMapRecord(&rec), 0); }

    CDRDatabase m_db;
};

}  // namespace drdbtest
