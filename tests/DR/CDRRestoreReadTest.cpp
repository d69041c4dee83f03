// CDRRestoreUtil restore reading over volumes the example host wrote: chunk after chunk across two disk mount paths in key order, and a tape read by file marks to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "common/ZQlog.h"
#include "hostkit/HostSetup.h"
#include "platform/scsi/ZqTapeLab.h"
#include "tests/DR/DrReaderQuorFixture.h"
#include "hostkit/TapeCartridge.h"
#include "tests/support/FileBytes.h"

namespace {

using namespace drquor;

constexpr char kDrive[] = "lab0";

// Reads as the DR tool does: each chunk's records through the reader, ReadData to go on.
class ReadingUtil final : public CDRRestoreUtil {
public:
    ReadingUtil(CDRDatabase* db, std::string path, int mediaType) : CDRRestoreUtil(db, path.data(), mediaType) {}
    using CDRRestoreUtil::m_drReader;
    using CDRRestoreUtil::m_nBytesRestored;
    using CDRRestoreUtil::m_szProgress;

    // The records of each chunk read, chunk by chunk; false when a step failed.
    bool ReadAll(std::vector<std::vector<char>>& chunks) {
        std::vector<char> buffer(kMaxTagRecordBytes);
        chunks.emplace_back();
        for (int i = 0; i < 100000; ++i) {
            DMReadParams rp;
            bool end = false;
            _PIPE_LINE_TAG_HEADER hdr{};
            if (m_drReader.ReadDataFromChunk(buffer.data(), rp, end, hdr) != 0) return false;
            unsigned long bytes = 0;
            unsigned long extra = 0;
            if (end) {
                chunks.emplace_back();
            } else {
                bytes = static_cast<unsigned long>(rp.physicalBytesRead);
                chunks.back().insert(chunks.back().end(), buffer.begin(), buffer.begin() + rp.physicalBytesRead);
            }
            bool more = !end;
            bool const ok = ReadData(buffer.data(), static_cast<int>(buffer.size()), bytes, extra, more);
            if (!ok || !more) {
                if (chunks.back().empty()) chunks.pop_back();
                return ok;
            }
        }
        ADD_FAILURE() << "the restore never ends";
        return false;
    }
};

struct Shown {
    std::vector<std::pair<std::string, int>> lines;
};
bool Record(std::string& text, int kind, void* context) {
    static_cast<Shown*>(context)->lines.emplace_back(text, kind);
    return true;
}

class CDRRestoreReadTest : public DrReaderQuorVolumeFixture {
protected:
    void SetUp() override {
        DrReaderQuorVolumeFixture::SetUp();
        CDRRestoreUtil::m_sBarCode.clear();
        fs::create_directories(CatalogDir());
        ASSERT_TRUE(m_db.Init());
        ASSERT_TRUE(m_db.CreateDb(CatalogDir() + "/dr"));
    }
    void TearDown() override {
        m_db.Done();
        CDRRestoreUtil::m_sBarCode.clear();
        dr_log_fname[0] = '\0';  // the program log of later tests in this process is not ours
        DrReaderQuorVolumeFixture::TearDown();
    }
    std::string CatalogDir() const { return PathIn("cat"); }

    std::unique_ptr<ReadingUtil> Util(std::string const& path, int mediaType) {
        auto util = std::make_unique<ReadingUtil>(&m_db, path, mediaType);
        util->SetLogFileName(PathIn("DrRestore.log").c_str());
        util->SetCatalogDbPath(CatalogDir());
        util->SetDisplayCB(Record, &m_shown);
        return util;
    }

    // A disk backup; its volume folder moved to `folder`, with the bytes of each chunk file.
    int BackUpToDisk(std::string const& volume, std::string const& folder,
                     std::map<uint64_t, std::vector<char>>& chunkBytes) {
        dmhost::BackupOptions options;
        options.volume = PathIn(volume);
        int const af = BackUp(options);
        std::string chunkFolder;
        for (auto const& e : fs::recursive_directory_iterator(options.volume))
            if (e.path().filename().string().rfind("CHUNK_", 0) == 0) chunkFolder = e.path().parent_path().string();
        EXPECT_FALSE(chunkFolder.empty());
        fs::rename(chunkFolder, folder);
        for (auto const& e : fs::directory_iterator(folder)) {
            std::string const name = e.path().filename().string();
            if (name.rfind("CHUNK_", 0) == 0)
                chunkBytes[std::stoull(name.substr(6))] = zqtest::FileBytes(e.path().string());
        }
        return af;
    }

    CDRDatabase m_db;
    Shown m_shown;
};

// Two archive files on two mount paths whose names differ only in case: one merged list in
// chunk-key order, the reader's access path switched at the second path without a prompt,
// each chunk read once, exactly its records.
TEST_F(CDRRestoreReadTest, MultiplexedRestoreCrossesMountPathsInKeyOrderWithoutAPrompt) {
    std::map<uint64_t, std::vector<char>> chunkBytes;
    std::string const first = PathIn("mp");
    std::string const second = PathIn("MP");
    int const afA = BackUpToDisk("v1", first, chunkBytes);
    ASSERT_FALSE(chunkBytes.empty());
    uint64_t const sharedKey = chunkBytes.begin()->first;
    int const afB = BackUpToDisk("v2", second, chunkBytes);
    ASSERT_GT(afA, 0);
    ASSERT_GT(afB, 0);
    ASSERT_GE(chunkBytes.size(), 2u);
    ForgetTheCentralServer();
    for (std::string const& folder : {first, second}) {
        auto util = Util(folder, kDisk);
        ASSERT_TRUE(util->CatalogOperation()) << util->GetLastErrorCode();
    }
    // The second archive file also claims a chunk of the first, as a multiplexed chunk lists
    // both: the chunk is still read once.
    AFileChunkMapRec shared{};
    shared.aFileId = static_cast<uint32_t>(afB);
    shared.chunkIdHigh = static_cast<uint32_t>(sharedKey >> 32);
    shared.chunkIdLow = static_cast<uint32_t>(sharedKey);
    shared.seqNo = 99;
    ASSERT_EQ(m_db.AddChunkMapRecord(&shared), kDrDbOk);

    auto util = Util("", 0);
    util->addFileToRestore(static_cast<unsigned long>(afB));
    util->addFileToRestore(static_cast<unsigned long>(afA));
    ASSERT_TRUE(util->InitializeForMultiplexedRestore());
    std::vector<std::vector<char>> chunks;
    ASSERT_TRUE(util->ReadAll(chunks));

    ASSERT_EQ(chunks.size(), chunkBytes.size());
    size_t i = 0;
    uint64_t total = 0;
    for (auto const& [id, bytes] : chunkBytes) {  // ascending chunk id
        SCOPED_TRACE("chunk " + std::to_string(id));
        std::vector<char> const& got = chunks[i++];
        ASSERT_FALSE(got.empty());
        ASSERT_LE(got.size() + kDrReaderPeekSize, bytes.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + kDrReaderPeekSize));
        total += got.size();
    }
    EXPECT_EQ(util->m_nBytesRestored, total);
    EXPECT_EQ(CDRRestoreUtil::m_sBarCode, second + "/");  // as the catalogue pass stored it
    for (auto const& [text, kind] : m_shown.lines) EXPECT_NE(kind, DrDisplay::kRequest) << text;
    std::vector<char> const log = zqtest::FileBytes(PathIn("DrRestore.log"));
    std::string const sharedLine = "AFileId [" + std::to_string(afB) + "] present in chunk [h=0..l=" +
                                   std::to_string(sharedKey) + "]";
    EXPECT_NE(std::string(log.begin(), log.end()).find(sharedLine), std::string::npos) << sharedLine;

    // A single restore on the same utility: back to the first path, its chunks alone, the
    // progress ending at its total.
    ASSERT_TRUE(util->InitializeForRestore(static_cast<unsigned long>(afA)));
    chunks.clear();
    ASSERT_TRUE(util->ReadAll(chunks));
    EXPECT_EQ(CDRRestoreUtil::m_sBarCode, first + "/");
    ASSERT_GE(chunks.size(), 1u);  // the first chunk id is the first archive file's
    EXPECT_EQ(chunks.front(), std::vector<char>(chunkBytes.begin()->second.begin() + kDrReaderPeekSize,
                                                chunkBytes.begin()->second.begin() + kDrReaderPeekSize +
                                                    static_cast<long>(chunks.front().size())));
    std::string const t = std::to_string(util->m_nBytesRestored);
    EXPECT_STREQ(util->m_szProgress, (t + "/" + t + "Byte(100.00%)").c_str());
    ExpectNoCentralServerCall();
}

// By file marks the reader is moved from chunk header to chunk header: past the end file mark
// with no further chunk the restore ends true; on the reader's error (a medium error on the
// next object) false.
TEST_F(CDRRestoreReadTest, FileMarkRestoreEndsTrueAtTheEndMarkAndFalseOnTheReadersError) {
    dmhost::BackupOptions options;
    options.tapeDrive = kDrive;
    options.barcodes = {"F1"};
    ASSERT_GT(BackUp(options), 0);
    std::string device;
    ASSERT_FALSE(hostkit::SetUpLabDrive(kDrive, device).IsError());
    tapetest::Cartridge const tape = tapetest::ReadCartridge("F1");
    ASSERT_TRUE(tape.found);
    ASSERT_GE(tape.files.size(), 3u);
    ForgetTheCentralServer();

    char buffer[16];
    unsigned long bytes = 0;
    unsigned long extra = 0;
    int header = 0;
    {
        auto util = Util(device, hostkit::kLabTapeMediaType);
        ASSERT_TRUE(util->InitializeForFMRestore(0));
        header = util->m_drReader.GetCurrentFileMarker() - 1;
    }
    {
        auto util = Util(device, hostkit::kLabTapeMediaType);
        util->SetStartFileMarker(2);
        util->SetEndFileMarker(header);
        ASSERT_TRUE(util->InitializeForFMRestore(0));
        bool more = false;  // the chunk's data left to the caller: on to the next chunk
        EXPECT_TRUE(util->ReadData(buffer, sizeof buffer, bytes, extra, more));
        EXPECT_FALSE(more);
    }

    // The object behind the chunk's data (its trailer) cannot be read.
    ZqTapeLab::MediaErrorAt(kDrive, tape.files[2].blocks[0].record);
    auto failing = Util(device, hostkit::kLabTapeMediaType);
    ASSERT_TRUE(failing->InitializeForFMRestore(0));
    bool more = false;
    EXPECT_FALSE(failing->ReadData(buffer, sizeof buffer, bytes, extra, more));
    EXPECT_FALSE(more);
    ZqTapeLab::MediaErrorAt(kDrive, std::nullopt);
    ExpectNoCentralServerCall();
}

}  // namespace
