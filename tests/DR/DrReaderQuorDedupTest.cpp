// DrReaderQuor reader type 3 over a deduplicated disk volume the example host wrote, the central database gone: the deduplicating mover scans each chunk's header and trailer to the end of the volume and reads a chunk back as a restore of the backup gives it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/DmErrorCodes.h"
#include "hostkit/HostSetup.h"
#include "tests/DR/DrReaderQuorFixture.h"
#include "tests/support/RecordRead.h"

namespace {

using namespace drquor;

// The front end with its mover in sight.
class DedupQuorPeer : public DrReaderQuor {
public:
    using DrReaderQuor::m_pDataMover;
};

class DrReaderQuorDedupTest : public DrReaderQuorVolumeFixture {
protected:
    // The records of the archive file as the deduplicating mover restores it, the
    // central server still there.
    static std::vector<std::vector<char>> Restore(int afId) {
        hostkit::HostIds const ids{.mediaGroup = dmhost::kMediaGroup,
                                   .ardmesh = dmhost::kArdmesh,
                                   .appId = dmhost::kAppId,
                                   .appType = dmhost::kAppType,
                                   .archGroup = dmhost::kArchGroup,
                                   .copy = dmhost::kCopy,
                                   .streamId = 1,
                                   .client = dmhost::kClient,
                                   .mediaHost = dmhost::kMediaHost};
        DataMoverSingleInstancer dm(true, false);
        std::vector<std::vector<char>> out;
        EXPECT_EQ(dm.Init(hostkit::InitParams(ids, 7000, false), nullptr), 0);
        EXPECT_EQ(dm.Open(hostkit::OpenParams(ids, afId)), 0);
        EXPECT_EQ(zqtest::RestoreByHeaderAndData(dm, out), "");
        dm.Destroy(nullptr);
        return out;
    }
};

TEST_F(DrReaderQuorDedupTest, ADedupDiskVolumeIsScannedAndReadBackWithoutTheCentralServer) {
    std::string folder;
    int const af = BackUpToDedupStore(folder);
    ASSERT_GT(af, 0);
    ASSERT_FALSE(folder.empty());
    std::map<int64_t, std::string> chunkFolders;
    for (auto const& e : fs::recursive_directory_iterator(PathIn("disk"))) {
        std::string const name = e.path().filename().string();
        if (e.is_directory() && name.rfind("CHUNK_", 0) == 0) chunkFolders[std::atoll(name.c_str() + 6)] = name;
    }
    ASSERT_FALSE(chunkFolders.empty());
    // A verify makes the media host know the store's mount paths, as any reader of
    // deduplicated data on it does; the host's own registry outlives the central database.
    dmhost::StreamSummary verified;
    dmhost::HostError error;
    ASSERT_EQ(dmhost::Verify(af, verified, error), 0) << error.text;
    std::vector<std::vector<char>> const restored = Restore(af);
    ASSERT_FALSE(restored.empty());
    ForgetTheCentralServer();

    DedupQuorPeer dr;
    ASSERT_NO_FATAL_FAILURE(Start(dr, folder, kDisk, DrReaderQuor::kReaderSingleInstance));
    ASSERT_NE(dynamic_cast<DataMoverSingleInstancer*>(dr.m_pDataMover), nullptr);
    EXPECT_TRUE(dr.m_pDataMover->IsZQSingleInstanced());

    std::vector<Step> steps = Scan(dr);
    ASSERT_EQ(steps.size(), 2 * chunkFolders.size() + 1);
    EXPECT_EQ(steps.back().result, 0);
    EXPECT_TRUE(steps.back().end);
    EXPECT_EQ(steps.back().md.metaDataType, 0);
    EXPECT_EQ(steps.back().code, DmErr::kEndOfMountPath);
    EXPECT_EQ(dr.GetCurrentFileMarker(), 2 + static_cast<int>(steps.size()));

    size_t headers = 0;
    int64_t chunkSizes = 0;
    std::vector<std::vector<char>> read;
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        SCOPED_TRACE(i);
        Step& s = steps[i];
        EXPECT_EQ(s.result, 0);
        EXPECT_FALSE(s.end);
        if (s.md.metaDataType == DR_READER_CHUNK_HEADER_INFO) {
            ++headers;
            EXPECT_TRUE(s.md.aFileList.empty());
            continue;
        }
        ASSERT_EQ(s.md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
        _DrReaderChunkInfo const& c = s.md.chunkInfo;
        ASSERT_EQ(chunkFolders.count(c.chunkId), 1u);
        EXPECT_EQ(c.volumeId, 1);
        EXPECT_EQ(c.fileMarker, 1);  // the trailer's own, not the scan's count
        EXPECT_EQ(c.ardmeshId, dmhost::kArdmesh);
        EXPECT_EQ(c.trailerVersion, 5);
        EXPECT_GT(c.trailerSize, 0);
        EXPECT_EQ(c.hwEncKey[0], '\0');
        ASSERT_EQ(s.md.aFileList.size(), 1u);
        DrReaderArchiveInfo const& a = s.md.aFileList.front();
        EXPECT_EQ(a.aFileId, af);
        EXPECT_EQ(a.appId, dmhost::kAppId);
        EXPECT_EQ(a.appType, dmhost::kAppType);
        EXPECT_EQ(a.copyId, dmhost::kCopy);
        EXPECT_EQ(a.aGroupId, dmhost::kArchGroup);
        EXPECT_STREQ(a.clientName, dmhost::kClient);
        EXPECT_EQ(a.physicalSizeInChunk, c.physicalChunkSize);
        EXPECT_EQ(a.logicalSizeInChunk, c.logicalChunkSize);
        EXPECT_EQ(a.seqNo, c.chunkSeqNo);
        chunkSizes += c.physicalChunkSize;
        // The deduplicating scan writes no trailer copy.
        EXPECT_FALSE(fs::exists(PathIn("meta") + "/CHUNKMAP_TRAILER_" + std::to_string(c.chunkId)));
        for (auto& r : ReadBack(dr, s.md)) read.push_back(std::move(r));
    }
    EXPECT_EQ(headers, chunkFolders.size());
    EXPECT_EQ(zqtest::Difference(read, restored), "");
    int64_t physical = 0;
    std::string payloads;
    for (auto const& r : read) {
        physical += static_cast<int64_t>(r.size());
        payloads.append(r.begin() + kTagHeaderSize, r.end());
    }
    EXPECT_EQ(physical, chunkSizes);
    EXPECT_NE(payloads.find(hostkit::Noise(300000, 1)), std::string::npos);
    EXPECT_NE(payloads.find(hostkit::Noise(200000, 2)), std::string::npos);
    dr.Destroy();
    ExpectNoCentralServerCall(true);
}

}  // namespace
