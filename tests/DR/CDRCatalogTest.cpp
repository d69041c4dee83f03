// CDRRestoreUtil's catalogue stores: the restart file, archive-file, chunk-map and chunk records from reader records, the Oracle registry items and the record log.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/DR/CDRCatalogFixture.h"

namespace drcatalog {
namespace {

namespace fs = std::filesystem;

std::string FileText(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(CDRCatalogTest, TheRestartPointIsWrittenAsOneLineUnderTheJobsNameAndReadBack) {
    m_util->m_nJobId = static_cast<uint64_t>(-3);  // the name shows the id as a signed number
    TapeCatRestartStr point;
    point.barCode = "DR0001";
    point.fileMark = 17;
    ASSERT_TRUE(m_util->WriteRestartString(point));
    EXPECT_EQ(FileText(CatalogDir() + "/restart_string_-3"), "BarCode:DR0001 FM:17");

    TapeCatRestartStr read;
    EXPECT_EQ(m_util->ReadRestartString(read), 1);
    EXPECT_EQ(read.barCode, "DR0001");
    EXPECT_EQ(read.fileMark, 17);

    m_util->SetCatalogDbPath(PathIn("no-such-folder"));
    EXPECT_FALSE(m_util->WriteRestartString(point));
}

TEST_F(CDRCatalogTest, RestartFilesAreReadOnlyWhenTheyHoldABarcodeAndAFileMarkAfterIt) {
    struct Case {
        char const* name;
        std::optional<std::string> content;  // none: no file
        int result;
        char const* barCode;
        int fileMark;
    };
    std::string const longBarcode = "BarCode:" + std::string(600, 'b') + " FM:3";
    Case const cases[] = {
        {"no file", std::nullopt, 0, "", -1},
        {"own line", "BarCode:DR0001 FM:17", 1, "DR0001", 17},
        {"line end after the mark", "BarCode:DR0001 FM:4\n", 1, "DR0001", 4},
        {"no file mark key", "BarCode:DR0001", 0, "", -1},
        {"file mark before the barcode", "FM:3 BarCode:DR0001", 0, "", -1},
        {"mark key glued to the barcode", "BarCode:DR0001FM:3", 0, "", -1},
        {"no digits", "BarCode:DR0001 FM:x", 1, "DR0001", 0},
        {"barcode holding the separator", "BarCode:A FM:1 FM:17", 1, "A FM:1", 17},
        {"empty barcode", "BarCode: FM:9", 1, "", 9},
        {"empty file", "", 0, "", -1},
        {"binary garbage", std::string("\x01\xff\0BarCode:Z FM:2", 18), 0, "", -1},
        {"mark beyond the line read", longBarcode, 0, "", -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = CatalogDir() + "/restart_string_0";
        fs::remove(path);
        if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
        TapeCatRestartStr point;
        EXPECT_EQ(m_util->ReadRestartString(point), c.result);
        EXPECT_EQ(point.barCode, c.barCode);
        EXPECT_EQ(point.fileMark, c.fileMark);
    }
}

TEST_F(CDRCatalogTest, AnArchiveFileSeenInHeaderTrailerAndHeaderAgainIsOneRecordThatStaysClosed) {
    DrReaderArchiveInfo header = Entry(9, false);
    header.jobId = (int64_t{3} << 32) | 5;
    header.createJobId = (int64_t{1} << 32) | 2;
    header.aGroupId = 11;
    header.copyId = 12;
    header.streamId = 13;
    header.backupLevel = 2;
    header.backupTime = 1700;
    header.encryptionType = 3;
    header.needPassPhrase = 1;
    std::strcpy(header.aFileName, "docs");
    std::strcpy(header.clientName, "host1");
    std::strcpy(header.tesmarVersion, "11.40");
    std::strcpy(header.objNameForNAS, "/vol/nas");
    std::memset(header.dataEncKey, 'k', sizeof header.dataEncKey);  // no NUL: cut to the field
    DrReaderArchiveInfo trailer = header;
    trailer.isAFileClosed = true;
    trailer.objNameForNAS[0] = '\0';

    ASSERT_TRUE(m_util->FillArchiveFileMetada(Record(DR_READER_ARCHFILE_INFO, {header}).get()));
    EXPECT_EQ(AFile(9)->isAFileClosed, 0u);
    ASSERT_TRUE(m_util->FillArchiveFileMetada(Record(DR_READER_ARCHFILE_TRAILER_INFO, {trailer}).get()));
    ASSERT_TRUE(m_util->FillArchiveFileMetada(Record(DR_READER_ARCHFILE_INFO, {header}).get()));

    auto const rec = AFile(9);
    EXPECT_EQ(rec->isAFileClosed, 1u);
    EXPECT_EQ(rec->appType, 29u);
    EXPECT_EQ(rec->aGroupId, 11u);
    EXPECT_EQ(rec->copyId, 12u);
    EXPECT_EQ(rec->streamId, 13u);
    EXPECT_EQ(rec->seqNo, 1u);
    EXPECT_EQ(rec->backupLevel, 2u);
    EXPECT_EQ(rec->backupTime, 1700u);
    EXPECT_EQ(rec->encryptionType, 3u);
    EXPECT_EQ(rec->passPhraseType, 1u);
    EXPECT_EQ(rec->jobIdHigh, 3u);
    EXPECT_EQ(rec->jobIdLow, 5u);
    EXPECT_EQ(rec->createJobIdHigh, 1u);
    EXPECT_EQ(rec->createJobIdLow, 2u);
    EXPECT_STREQ(rec->aFileName, "docs");
    EXPECT_STREQ(rec->clientName, "host1");
    EXPECT_STREQ(rec->productVersion, "11.40");
    EXPECT_EQ(std::string(rec->dataEncKey), std::string(sizeof rec->dataEncKey - 1, 'k'));
    EXPECT_STREQ(rec->objNameForNAS, "/vol/nas");  // the trailer had none

    EXPECT_TRUE(m_util->FillArchiveFileMetada(Record(DR_READER_ARCHFILE_INFO, {}).get()));
}

TEST_F(CDRCatalogTest, AChunkMapTrailerStoresAMapPerArchiveFileAndOneChunkRecord) {
    m_util->m_nBlockSize = 64;
    auto md = Record(DR_READER_ARCHFILE_CHUNK_INFO, {Entry(4), Entry(6)});
    md->aFileList.back().seqNo = 3;
    md->aFileList.back().physicalSizeInChunk = (int64_t{1} << 32) + 10;
    md->aFileList.back().logicalSizeInChunk = 20;
    md->aFileList.back().physicalOffsetForChunk = 30;
    md->aFileList.back().logicalOffsetForChunk = (int64_t{2} << 32) + 40;
    _DrReaderChunkInfo& ci = md->chunkInfo;
    ci.chunkId = (int64_t{5} << 32) | 7;
    ci.chunkSeqNo = 8;
    ci.fileMarker = 12;
    ci.volumeId = 77;
    ci.ardmeshId = 2;
    ci.trailerVersion = 5;
    ci.chunkHeaderVersion = 3;
    ci.chunkHeaderSize = 1024;
    ci.physicalChunkSize = 3000;
    ci.logicalChunkSize = 6000;
    ci.hasTagHeaderOffset = true;
    std::strcpy(ci.hwEncKey, "HWKEY");
    // The first archive file's map is there already: skipped, the rest still stored.
    AFileChunkMapRec existing{};
    existing.aFileId = 4;
    existing.chunkIdHigh = 5;
    existing.chunkIdLow = 7;
    existing.seqNo = 1;
    ASSERT_EQ(m_db.AddChunkMapRecord(&existing), 0);

    ASSERT_TRUE(m_util->FillChunkMetadata(md.get()));

    auto const maps = Maps(6);
    ASSERT_EQ(maps.size(), 1u);
    AFileChunkMapRec const& m = maps.front();
    EXPECT_EQ(m.chunkIdHigh, 5u);
    EXPECT_EQ(m.chunkIdLow, 7u);
    EXPECT_EQ(m.seqNo, 3u);
    EXPECT_EQ(m.physicalSizeLow, 10u);
    EXPECT_EQ(m.physicalSizeHigh, 1u);
    EXPECT_EQ(m.logicalSizeLow, 20u);
    EXPECT_EQ(m.physicalOffsetLow, 30u);
    EXPECT_EQ(m.logicalOffsetLow, 40u);
    EXPECT_EQ(m.logicalOffsetHigh, 2u);
    EXPECT_EQ(m.volumeBlockSizeKB, 64u);
    EXPECT_EQ(Maps(4).size(), 1u);

    auto chunk = std::make_unique<ChunkInfoRec>();
    ASSERT_EQ(m_db.GetChunkData(chunk.get(), 7, 5, 0, 0), 0);
    EXPECT_STREQ(chunk->barcode, "DR0001");
    EXPECT_STREQ(chunk->mediaId, "MID-0001");
    EXPECT_EQ(chunk->aFileId, 0u);
    EXPECT_EQ(chunk->chunkSeqNo, 0u);
    EXPECT_EQ(chunk->adminDomainIdLow, 2u);
    EXPECT_EQ(chunk->trailerVersion, 5u);
    EXPECT_EQ(chunk->volumeId, 77u);
    EXPECT_EQ(chunk->chunkHeaderVersion, 3u);
    EXPECT_EQ(chunk->chunkHeaderSize, 1024u);
    EXPECT_EQ(chunk->fileMarkNumber, 12u);
    EXPECT_EQ(chunk->physicalSizeLow, 3000u);
    EXPECT_EQ(chunk->logicalSizeLow, 6000u);
    EXPECT_EQ(chunk->hasTagHeaderOffset, 1u);
    EXPECT_STREQ(chunk->diskAccessPath, "");  // tape
    EXPECT_STREQ(chunk->hwEncKey, "HWKEY");

    // Seen again (a rerun): nothing new, still a success.
    EXPECT_TRUE(m_util->FillChunkMetadata(md.get()));
}

TEST_F(CDRCatalogTest, AnOldChunkHeaderIsKeyedByItsFirstArchiveFile) {
    EXPECT_FALSE(m_util->FillChunkMetadata(Record(DR_READER_CHUNK_INFO_PRE_5_0, {}).get()));
    EXPECT_TRUE(Log().find("No archive Files found for PRE 5.0 chunck info") != std::string::npos);

    auto md = Record(DR_READER_CHUNK_INFO_PRE_5_0, {Entry(4), Entry(6)});
    md->chunkInfo.chunkSeqNo = (int64_t{1} << 32) | 2;
    md->chunkInfo.physicalChunkSize = 900;
    md->chunkInfo.logicalChunkSize = 800;
    ASSERT_TRUE(m_util->FillChunkMetadata(md.get()));
    auto const maps = Maps(4);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps.front().seqNo, 2u);
    EXPECT_EQ(maps.front().physicalSizeLow, 900u);
    EXPECT_EQ(maps.front().logicalSizeLow, 800u);
    EXPECT_TRUE(Maps(6).empty());
    auto chunk = std::make_unique<ChunkInfoRec>();
    ASSERT_EQ(m_db.GetChunkData(chunk.get(), 0, 0, 4, 2), 0);
    EXPECT_EQ(chunk->aFileId, 4u);
    EXPECT_EQ(chunk->chunkSeqNo, 2u);
}

TEST_F(CDRCatalogTest, ADiskAccessPathThatDoesNotFitTheChunkRecordIsRefusedNotCut) {
    m_util->m_nMediaType = kDrDiskMediaType;
    struct Case {
        size_t length;
        bool stored;
    };
    for (Case const c : {Case{127, true}, Case{128, false}, Case{300, false}}) {
        SCOPED_TRACE(c.length);
        m_util->m_sAccessPath = "/" + std::string(c.length - 1, 'p');
        auto md = Record(DR_READER_ARCHFILE_CHUNK_INFO, {Entry(static_cast<int>(c.length))});
        md->chunkInfo.chunkId = static_cast<int64_t>(c.length);
        EXPECT_EQ(m_util->FillChunkMetadata(md.get()), c.stored);
        auto chunk = std::make_unique<ChunkInfoRec>();
        int const rc = m_db.GetChunkData(chunk.get(), static_cast<unsigned>(c.length), 0, 0, 0);
        if (c.stored) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(std::string(chunk->diskAccessPath), m_util->m_sAccessPath);
        } else {
            EXPECT_EQ(rc, kDrDbNotFound);
            EXPECT_TRUE(Log().find("is longer than 127 characters") != std::string::npos);
        }
    }
}

TEST_F(CDRCatalogTest, EachRecordIsLoggedWithItsChunkIdInHalves) {
    auto md = Record(DR_READER_ARCHFILE_CHUNK_INFO, {Entry(4)});
    md->chunkInfo.chunkId = (int64_t{5} << 32) | 7;
    md->chunkInfo.chunkSeqNo = 3;
    m_util->printDRMetaData(md.get());
    m_util->printDRMetaData(Record(42, {Entry(8)}).get());
    std::string const log = Log();
    for (char const* line : {"MetaDataType = DR_READER_ARCHFILE_CHUNK_INFO", "Chunk ID [H = 5] [L = 7]",
                             "Chunk Sequence number [3]", "AFile ID [4]", "Sequence Number [1]",
                             "MetaDataType = [42]"})
        EXPECT_TRUE(log.find(line) != std::string::npos) << line;
    EXPECT_TRUE(log.find("AFile ID [8]") == std::string::npos);
}

}  // namespace
}  // namespace drcatalog
