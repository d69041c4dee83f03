// SingleInstancerNames: names and folder tree of the deduplicated store.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "platform/base/YjFile.h"
#include "platform/config/FileSystemAgent.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"
#include "tests/support/ZqTestEnv.h"

namespace {

TEST(SingleInstancerNamesTest, NamesCarryTheirNumbersUnsignedAndUnpadded) {
    // Container numbers are padded to three digits but never cut, so 42 gives 042 and 1000 stays
    // 1000. The largest unsigned values must not come out as -1, while signed arguments keep their
    // sign: -1 after the separating dash gives the double dash in FILE_5_100--1.
    struct Case {
        std::string got;
        char const* expected;
    } const cases[] = {
        {sifs::GetVolumeDirName(0), "V_0"},
        {sifs::GetVolumeDirName(4294967295u), "V_4294967295"},
        {sifs::GetChunkDirName(0), "CHUNK_0"},
        {sifs::GetChunkDirName(18446744073709551615ull), "CHUNK_18446744073709551615"},
        {sifs::GetChunkMetadataName(7), "CHUNK_META_DATA_7"},
        {sifs::GetChunkMapTrailerName(7), "CHUNKMAP_TRAILER_7"},
        {sifs::GetSFileContainerName(1), "SFILE_CONTAINER_001"},
        {sifs::GetSFileContainerName(42), "SFILE_CONTAINER_042"},
        {sifs::GetSFileContainerName(1000), "SFILE_CONTAINER_1000"},
        {sifs::GetSIFileName(10, 20, 3, 40, true), "SFILE_10-20_3-40"},
        {sifs::GetSIFileName(10, 20, 3, 40, false), "NFILE_10-20_3-40"},
        {sifs::GetSIFileName(10, 20, -3, 40, true), "SFILE_10-20_-3-40"},
        {sifs::GetSIFilePattern(10), "?FILE_10-*_*-*"},
        {sifs::GetObjectFileName(5, 100, -1), "FILE_5_100--1"},
        {sifs::GetObjectFilePattern(100), "FILE_*_100-*"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(SingleInstancerNamesTest, ChunkPathsOfTheWriter) {
    // The literal holds single backslashes after escaping, and all the paths built from it come
    // out with forward slashes.
    sifs::SChunkPaths const p = sifs::BuildChunkPaths("\\d1\\ZQ_MAGNETIC\\V_12", 7);
    EXPECT_EQ(p.strChunkDir, "/d1/ZQ_MAGNETIC/V_12/CHUNK_7");
    EXPECT_EQ(p.strMetaDataFile, "/d1/ZQ_MAGNETIC/V_12/CHUNK_7/CHUNK_META_DATA_7");
    EXPECT_EQ(p.strMetaDataIdxFile, "/d1/ZQ_MAGNETIC/V_12/CHUNK_7/CHUNK_META_DATA_7.idx");
    EXPECT_EQ(p.strSFileIdxFile, "/d1/ZQ_MAGNETIC/V_12/CHUNK_7/SFILE_CONTAINER.idx");
    EXPECT_EQ(p.strNonSIFile, "/d1/ZQ_MAGNETIC/V_12/CHUNK_7/NFILE_CONTAINER");
    // The two trailers lie in the volume folder beside the chunk folder, not inside it like the
    // files above.
    EXPECT_EQ(p.strChunkMapTrailer, "/d1/ZQ_MAGNETIC/V_12/CHUNKMAP_TRAILER_7");
    EXPECT_EQ(p.strMediaTrailer, "/d1/ZQ_MAGNETIC/V_12/MEDIA_TRAILER");
    EXPECT_EQ(sifs::GetSFilePath(p.strChunkDir, 2), "/d1/ZQ_MAGNETIC/V_12/CHUNK_7/SFILE_CONTAINER_002");
    // A slash at the end of the volume path is not doubled, so both spellings lead to the same
    // chunk folder.
    EXPECT_EQ(sifs::BuildChunkPaths("/d1/ZQ_MAGNETIC/V_12/", 7).strChunkDir, p.strChunkDir);
}

TEST(SingleInstancerNamesTest, ParseMountPathAndVolId) {
    // The volume folder counts only directly below ZQ_MAGNETIC: /d1/V_17 fails although it has a
    // V_ part. Anything after the volume, such as CHUNK_5, is ignored, and a V_ without digits is
    // accepted as volume 0.
    struct Case {
        char const* path;
        bool ok;
        char const* mountPath;
        uint32_t volumeId;
    } const cases[] = {
        {"/d1/ZQ_MAGNETIC/V_17", true, "/d1/ZQ_MAGNETIC", 17},
        {"/d1/ZQ_MAGNETIC/V_17/CHUNK_5", true, "/d1/ZQ_MAGNETIC", 17},
        {"/d1/ZQ_MAGNETIC/V_", true, "/d1/ZQ_MAGNETIC", 0},
        {"/d1/ZQ_MAGNETIC/V_4294967295", true, "/d1/ZQ_MAGNETIC", 4294967295u},
        {"/d1/ZQ_MAGNETIC", false, "", 0},
        {"/d1/ZQ_MAGNETIC/CHUNK_5", false, "", 0},
        {"/d1/V_17", false, "", 0},
        {"ZQ_MAGNETIC", false, "", 0},
    };
    for (auto const& c : cases) {
        // Both outputs start with values no row would produce, so the checks below can tell that a
        // failed parse leaves the caller's variables as they were. The empty mount path in the
        // failing rows is never compared.
        std::string mountPath = "untouched";
        uint32_t volumeId = 99;
        EXPECT_EQ(ParseMountPathAndVolId(c.path, mountPath, volumeId), c.ok) << c.path;
        EXPECT_EQ(mountPath, c.ok ? c.mountPath : "untouched") << c.path;
        EXPECT_EQ(volumeId, c.ok ? c.volumeId : 99u) << c.path;
    }
}

class SingleInstancerExistenceTest : public ZqTestEnv {};

TEST_F(SingleInstancerExistenceTest, ExistenceAnswersOneZeroOrUndetermined) {
    std::string const mp = Home();
    // mkdir does not create parent folders, so the volume has to be made before the chunk in it.
    ASSERT_EQ(::mkdir((mp + "/V_3").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((mp + "/V_3/CHUNK_9").c_str(), 0700), 0);
    // The unnamed stream is destroyed at the end of the statement, which writes and closes the
    // file before the queries look for it.
    std::ofstream(mp + "/V_3/CHUNK_9/CHUNK_META_DATA_9") << "m";
    std::ofstream(mp + "/V_3/CHUNK_9/SFILE_1-2_3-4") << "s";
    // The queries run while this array is being filled, which is after the files were made and
    // before the fault below is armed.
    struct Case {
        char const* what;
        int got;
        int expected;
    } const cases[] = {
        {"volume", sifs::DoesVolFolderExist(mp, 3), 1},
        {"other volume", sifs::DoesVolFolderExist(mp, 4), 0},
        {"chunk", sifs::DoesChunkFolderExist(mp, 3, 9), 1},
        {"other chunk", sifs::DoesChunkFolderExist(mp, 3, 8), 0},
        {"metadata", sifs::DoesChunkMetadataExist(mp, 3, 9), 1},
        {"metadata of a missing volume", sifs::DoesChunkMetadataExist(mp, 5, 9), 0},
        {"primary", sifs::DoesPrimaryFileExist(mp, 3, 9, 1, 2, 3, 4), 1},
        {"other primary", sifs::DoesPrimaryFileExist(mp, 3, 9, 1, 2, 3, 5), 0},
    };
    for (auto const& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    // Log lines from earlier calls are dropped, so the single line expected below can only come
    // from the failing query.
    EvDebug::ClearRecentLines();
    // Chunk 9 exists and was answered with 1 above. With the existence check failing, the answer
    // must be -1 and not 0, or a caller would take an unreadable folder for a missing one.
    zqcontrol::Faults::FailNth(zqcontrol::base::kOpCYjPathExists, 1, 0, 5);
    EXPECT_EQ(sifs::DoesChunkFolderExist(mp, 3, 9), -1);
    auto const lines = EvDebug::RecentLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("SingleInstancer_FS::DoesChunkFolderExist: Error in determining whether the file [" + mp +
                            "/V_3/CHUNK_9] exists or not"),
              std::string::npos)
        << lines[0];
}

TEST_F(SingleInstancerExistenceTest, LookupMountPathInfoAnswersFromTheRegistry) {
    // The key has to be in the registry before setMagneticMountPath stores a password. The calls
    // differ in how they report success: setString with a nonzero value, setMagneticMountPath with
    // 1 and setMagneticMountPathCount with 0.
    ZQPlatformInfo info0;
    // The registry keeps mount-path passwords wrapped with this key.
    ASSERT_NE(info0.setString("Cargohost", "sKeyWrapSecret", "00CF3BA3E3CC6CC2887CA4115725F521"), 0);
    ZQPI_FileSystemAgent agent;
    ASSERT_EQ(agent.setMagneticMountPath(0, 31, 5, "/mnt/a", "backup", "pw", 0, 0, 4, 0x800), 1);
    ASSERT_EQ(agent.setMagneticMountPathCount(1), 0);
    SMountInfo info;
    // Here nonzero means found. The pair 31 and 5 matches the entry stored above, whose path and
    // attributes are copied to info.
    EXPECT_NE(LookupMountPathInfo(31, 5, &info), 0);
    EXPECT_EQ(info.sMountPath, "/mnt/a");
    EXPECT_EQ(info.iAttributes, 0x800);
    // Zero covers both an unknown id and a null output, the latter even for the pair that was just
    // found.
    EXPECT_EQ(LookupMountPathInfo(32, 5, &info), 0);
    EXPECT_EQ(LookupMountPathInfo(31, 5, nullptr), 0);
}

}  // namespace
