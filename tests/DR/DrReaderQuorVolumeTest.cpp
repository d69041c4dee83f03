// DrReaderQuor over volumes the example host wrote, the central database gone: a scan finds each chunk's header and trailer to the end of the volume, a chunk read back gives its records as they lie on media, and medium errors hit only what they lie in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "hostkit/HostSetup.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/DR/DrReaderQuorFixture.h"
#include "hostkit/TapeCartridge.h"
#include "tests/support/FileBytes.h"

namespace {

using namespace drquor;

constexpr char kVolumeDrive[] = "lab0";

// Records of one chunk as they lie on media, behind its 1,024-byte header.
std::vector<std::vector<char>> RecordsOf(std::vector<char> const& chunk) {
    std::vector<std::vector<char>> out;
    size_t at = kDrReaderPeekSize;
    while (at + kTagHeaderSize <= chunk.size()) {
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(chunk.data() + at);
        if (!HasTagHeaderMagic(*h)) break;
        size_t const len = kTagHeaderSize + TagDataLengthNBO(h);
        if (at + len > chunk.size()) break;
        out.emplace_back(chunk.begin() + static_cast<long>(at), chunk.begin() + static_cast<long>(at + len));
        at += len;
    }
    return out;
}

class DrReaderQuorVolumeTest : public drquor::DrReaderQuorVolumeFixture {
protected:
    // The cartridge in the drive, loaded once as the DR tool's label read loads it (the first
    // command after a cartridge change reports the change).
    static void LoadCartridge(std::string const& barcode, std::string const& device) {
        ZqTapeLab::Insert(kVolumeDrive, barcode);
        std::unique_ptr<ZQScsiTapeDrive> d(
            ZQScsiTapeDrive::instance(hostkit::kLabTapeMediaType, device, 1, 0, "", "", "", -1));
        ASSERT_TRUE(d && d->isValid());
        d->load();
        ASSERT_EQ(d->load(), 0);
    }

    // The trailer step of each chunk is checked against the chunk's records on media; the
    // chunk is read back.
    void ExpectChunks(DrReaderQuor& dr, std::vector<Step>& steps, int afId,
                      std::map<int64_t, std::vector<char>> const& chunkBytes) {
        size_t trailers = 0;
        for (Step& s : steps) {
            if (s.md.metaDataType != DR_READER_ARCHFILE_CHUNK_INFO) continue;
            ++trailers;
            _DrReaderChunkInfo const& c = s.md.chunkInfo;
            SCOPED_TRACE("chunk " + std::to_string(c.chunkId));
            ASSERT_EQ(chunkBytes.count(c.chunkId), 1u);
            auto const records = RecordsOf(chunkBytes.at(c.chunkId));
            int64_t physical = 0;
            for (auto const& r : records) physical += static_cast<int64_t>(r.size());
            EXPECT_EQ(c.physicalChunkSize, physical);
            EXPECT_GT(c.trailerSize, 0);
            EXPECT_EQ(c.ardmeshId, dmhost::kArdmesh);
            ASSERT_EQ(s.md.aFileList.size(), 1u);
            DrReaderArchiveInfo const& a = s.md.aFileList.front();
            EXPECT_EQ(a.aFileId, afId);
            EXPECT_EQ(a.appId, dmhost::kAppId);
            EXPECT_EQ(a.physicalSizeInChunk, physical);
            EXPECT_STREQ(a.clientName, dmhost::kClient);
            EXPECT_TRUE(fs::exists(PathIn("meta") + "/CHUNKMAP_TRAILER_" + std::to_string(c.chunkId)));
            EXPECT_EQ(ReadBack(dr, s.md), records);
        }
        EXPECT_EQ(trailers, chunkBytes.size());
    }
};

TEST_F(DrReaderQuorVolumeTest, EachCartridgeOfASpannedTapeBackupIsScannedAndReadBackWithoutTheCentralServer) {
    for (char const* b : {"S1", "S2"}) {
        ZqTapeCartridgeConfig cartridge;
        cartridge.barcode = b;
        cartridge.mediaType = hostkit::kLabTapeMediaType;
        cartridge.capacity = 400u << 10;
        cartridge.earlyWarning = 128u << 10;
        ZqTapeLab::AddCartridge(cartridge);
    }
    dmhost::BackupOptions options;
    options.tapeDrive = kVolumeDrive;
    options.barcodes = {"S1", "S2"};
    int const af = BackUp(options);
    ASSERT_GT(af, 0);
    std::string device;
    ASSERT_FALSE(hostkit::SetUpLabDrive(kVolumeDrive, device).IsError());

    for (char const* barcode : {"S1", "S2"}) {
        SCOPED_TRACE(barcode);
        ZqTapeLab::Eject(kVolumeDrive);
        // Layout: [label][mark], per chunk [data][mark][trailer][mark], on a cartridge the
        // backup spanned from its media trailer [trailer][mark]. The scan reports each tape
        // file behind the label: 6 a chunk header, 4 a chunk-map trailer, 0 what it skips.
        tapetest::Cartridge const tape = tapetest::ReadCartridge(barcode);
        ASSERT_TRUE(tape.found);
        std::map<int64_t, std::vector<char>> chunkBytes;
        std::vector<int> types;
        std::vector<int> fileMarkers;  // of each trailer: its data file's file number
        for (size_t f = 1; f < tape.files.size(); ++f) {
            std::vector<char> const bytes = tape.files[f].Bytes();
            std::string const head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
            if (head.rfind("CHUNK_HEADER_VERSION", 0) == 0) {
                types.push_back(DR_READER_CHUNK_HEADER_INFO);
            } else if (head.rfind("CHUNK_MAP_TRAILER_VERSION", 0) == 0) {
                types.push_back(DR_READER_ARCHFILE_CHUNK_INFO);
                fileMarkers.push_back(static_cast<int>(f));
                std::string const text(bytes.begin(), bytes.end());
                size_t const at = text.find("\nChunkId ");
                ASSERT_NE(at, std::string::npos);
                chunkBytes[std::atoll(text.c_str() + at + 9)] = tape.files[f - 1].Bytes();
            } else {
                types.push_back(0);
            }
        }
        ASSERT_FALSE(chunkBytes.empty());
        LoadCartridge(barcode, device);
        ForgetTheCentralServer();

        DrReaderQuor dr;
        ASSERT_NO_FATAL_FAILURE(Start(dr, device, hostkit::kLabTapeMediaType));
        std::vector<Step> steps = Scan(dr);
        ASSERT_EQ(steps.size(), types.size() + 1);
        for (size_t i = 0, trailer = 0; i < types.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(steps[i].result, 0);
            EXPECT_FALSE(steps[i].end);
            EXPECT_EQ(steps[i].md.metaDataType, types[i]);
            if (types[i] == DR_READER_ARCHFILE_CHUNK_INFO) {
                EXPECT_EQ(steps[i].md.chunkInfo.fileMarker, fileMarkers[trailer++]);
            }
        }
        EXPECT_EQ(steps.back().result, 0);
        EXPECT_TRUE(steps.back().end);
        EXPECT_EQ(steps.back().md.metaDataType, 0);
        ASSERT_NO_FATAL_FAILURE(ExpectChunks(dr, steps, af, chunkBytes));
        dr.Destroy();
        ExpectNoCentralServerCall();
    }
}

TEST_F(DrReaderQuorVolumeTest, ADiskVolumeIsScannedAndReadBackWithoutTheCentralServer) {
    dmhost::BackupOptions options;
    options.volume = PathIn("disk");
    int const af = BackUp(options);
    ASSERT_GT(af, 0);
    std::string folder;
    std::map<int64_t, std::vector<char>> chunkBytes;
    for (auto const& e : fs::recursive_directory_iterator(options.volume)) {
        std::string const name = e.path().filename().string();
        if (name.rfind("CHUNK_", 0) != 0) continue;
        folder = e.path().parent_path().string();
        chunkBytes[std::atoll(name.c_str() + 6)] = zqtest::FileBytes(e.path().string());
    }
    ASSERT_FALSE(chunkBytes.empty());
    ForgetTheCentralServer();

    DrReaderQuor dr;
    ASSERT_NO_FATAL_FAILURE(Start(dr, folder, kDisk));
    std::vector<Step> steps = Scan(dr);
    ASSERT_EQ(steps.size(), 2 * chunkBytes.size() + 1);
    size_t headers = 0;
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        EXPECT_EQ(steps[i].result, 0);
        if (steps[i].md.metaDataType == DR_READER_CHUNK_HEADER_INFO) ++headers;
    }
    EXPECT_EQ(headers, chunkBytes.size());
    EXPECT_TRUE(steps.back().end);
    ASSERT_NO_FATAL_FAILURE(ExpectChunks(dr, steps, af, chunkBytes));
    dr.Destroy();
    ExpectNoCentralServerCall();
}

// The scan reads an object's first block only: a medium error inside a chunk's data leaves
// it as it was; one on a chunk's first block fails that step with the medium error, and the
// next step reads the chunk's trailer.
TEST_F(DrReaderQuorVolumeTest, AMediumErrorHitsOnlyTheScanStepOfTheBlockItLiesIn) {
    dmhost::BackupOptions options;
    options.tapeDrive = kVolumeDrive;
    options.barcodes = {"M1"};
    ASSERT_GT(BackUp(options), 0);
    std::string device;
    ASSERT_FALSE(hostkit::SetUpLabDrive(kVolumeDrive, device).IsError());
    ZqTapeLab::Eject(kVolumeDrive);
    tapetest::Cartridge const tape = tapetest::ReadCartridge("M1");
    ASSERT_TRUE(tape.found);
    ASSERT_GE(tape.files.size(), 3u);
    ASSERT_GE(tape.files[1].blocks.size(), 3u);
    LoadCartridge("M1", device);
    ForgetTheCentralServer();

    std::vector<Step> clean;
    {
        DrReaderQuor dr;
        ASSERT_NO_FATAL_FAILURE(Start(dr, device, hostkit::kLabTapeMediaType));
        clean = Scan(dr);
    }
    ASSERT_GE(clean.size(), 3u);
    EXPECT_EQ(clean[0].md.metaDataType, DR_READER_CHUNK_HEADER_INFO);
    EXPECT_EQ(clean[1].md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
    struct Case {
        char const* name;
        uint64_t record;
        bool failsFirstStep;
    } const cases[] = {
        {"inside the first chunk's data", tape.files[1].blocks[tape.files[1].blocks.size() / 2].record, false},
        {"on the first chunk's first block", tape.files[1].blocks[0].record, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ZqTapeLab::MediaErrorAt(kVolumeDrive, c.record);
        DrReaderQuor dr;
        ASSERT_NO_FATAL_FAILURE(Start(dr, device, hostkit::kLabTapeMediaType));
        std::vector<Step> const steps = Scan(dr);
        ZqTapeLab::MediaErrorAt(kVolumeDrive, std::nullopt);
        ASSERT_EQ(steps.size(), clean.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            bool const failed = c.failsFirstStep && i == 0;
            EXPECT_EQ(steps[i].result, failed ? -1 : clean[i].result);
            EXPECT_EQ(steps[i].md.metaDataType, failed ? 0 : clean[i].md.metaDataType);
            EXPECT_EQ(steps[i].md.chunkInfo.chunkId, clean[i].md.chunkInfo.chunkId);
            if (failed) {
                EXPECT_EQ(steps[i].code, MMErr::kTapeMediumError);
            }
        }
    }
    ExpectNoCentralServerCall();
}

}  // namespace
