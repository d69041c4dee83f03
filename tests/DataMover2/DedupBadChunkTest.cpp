// DataMoverSingleInstancer's bad-chunk reports: the chunk of a link being read, what is
// missing on the mount path of a primary that cannot be opened, and the chunk-level report.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/SIFile.h"
#include "platform/base/YjError.h"
#include "platform/base/YjFile.h"
#include "platform/control/FsControl.h"
#include "tests/DataMover2/DedupWriteFixture.h"

// Drives the mover's bad-chunk reporting directly and reads the outcome from lists the test mover
// keeps: reported volumes, chunks and primaries, and a count of reports. Start must run first in
// each test, since it sets up the mover and store used here. Those lists add up over calls, so
// ClearReports separates one check from the next. Reporting of primaries and link chunks also
// depends on m_ullMarkInaccessibleBad, and with it at 0 those calls report nothing.
class DedupBadChunkTest : public DedupWriteTest {};

TEST_F(DedupBadChunkTest, MissingPiecesOfAPrimaryAreReportedAsTheyAreFound) {
    Start();
    // Puts the chunk's metadata file on disk, so that the cases where everything is there find it.
    ASSERT_EQ(store->FlushMetaDataFile(), 0);
    using V = std::vector<unsigned long long>;
    // Volume 7 and chunk 20 exist; the cases change one of them at a time. Volume 8 gets chunk 20
    // reported although the folder is what is missing, and in the older format a missing object
    // file leads to a report of primary 777 alone, not of its chunk.
    struct Case {
        char const* name;
        uint32_t volume;
        uint64_t chunk;
        bool newFormat;
        bool on;
        V chunks;
        V primaries;
        char const* line;
    } const cases[] = {
        {"setting off", 8, 20, true, false, {}, {}, nullptr},
        {"volume folder gone", 8, 20, true, true, {20}, {}, "Volume folder [8] is not present in mount path"},
        {"chunk folder gone", 7, 21, false, true, {21}, {}, "Chunk folder [21] is not present"},
        {"all there, new format", 7, 20, true, true, {20}, {},
         "chunkExists [1], metaDataExists [1], bNewFormat [true]."},
        {"all there, older per-object file gone", 7, 20, false, true, {}, {777},
         "SFILE corresponding to primary id [777] does not exist"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mover->ClearReports();
        mover->m_ullMarkInaccessibleBad = c.on ? 1 : 0;
        CPrimaryRecord p;
        p.id = 777;
        p.volumeId = c.volume;
        p.chunkId = c.chunk;
        p.objectNumber = 3;
        // Counted beforehand because the log is shared by all cases, so exactly one new line is
        // expected.
        size_t const logged = c.line ? LogCount(c.line) : 0;
        mover->CheckAndMarkPrimarySIDBRecordsBad(nullptr, mountPath, p, c.newFormat);
        EXPECT_EQ(mover->badReports, c.on ? 1 : 0);
        EXPECT_TRUE(mover->badVolumes.empty());
        EXPECT_EQ(mover->badChunks, c.chunks);
        EXPECT_EQ(mover->badPrimaries, c.primaries);
        if (c.line) {
            EXPECT_EQ(LogCount(c.line), logged + 1);
        }
    }

    // Any existence check that cannot answer (the volume folder, the chunk folder, its
    // metadata, the older per-object file) means no report at all.
    mover->m_ullMarkInaccessibleBad = 1;
    // Chunk 20 on volume 7 in the older format passes every check, so all four existence questions
    // are asked and n picks which one fails with EIO. An unanswered question is not the same as a
    // missing file, so nothing may be marked bad.
    for (uint64_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE("check " + std::to_string(n) + " cannot answer");
        mover->ClearReports();
        zqcontrol::Faults::FailOnlyNth({zqcontrol::base::kOpCYjPathExists}, n, FXErrorUtil::kFamilyErrNo, EIO);
        CPrimaryRecord p;
        p.id = 5;
        p.volumeId = 7;
        p.chunkId = 20;
        mover->CheckAndMarkPrimarySIDBRecordsBad(nullptr, mountPath, p, false);
        zqcontrol::Faults::Clear();
        EXPECT_EQ(mover->badReports, 0);
    }
}

TEST_F(DedupBadChunkTest, ChunkOfTheLinkBeingReadIsReportedOnlyWhileOneIsRead) {
    Start();
    EXPECT_EQ(mover->MarkSfileChunkBad(), 0);
    EXPECT_EQ(mover->badReports, 0) << "no link being read";
    // Three conditions are added one by one: an open primary file, the processing flag and the
    // setting. Each call returns 0 whether or not it reports, so only the report count tells them
    // apart.
    mover->m_pPrimaryFile = std::make_unique<CSIFile>(nullptr);
    ASSERT_EQ(mover->m_pPrimaryFile->Init(&fsParams, 812, 7, false), 0);
    EXPECT_EQ(mover->MarkSfileChunkBad(), 0);
    EXPECT_EQ(mover->badReports, 0) << "a reader, but no link being read";
    mover->m_bProcessingLink = true;
    mover->m_ullMarkInaccessibleBad = 0;
    EXPECT_EQ(mover->MarkSfileChunkBad(), 0);
    EXPECT_EQ(mover->badReports, 0) << "setting off";
    mover->m_ullMarkInaccessibleBad = 1;
    EXPECT_EQ(mover->MarkSfileChunkBad(), 0);
    EXPECT_EQ(mover->badChunks, std::vector<unsigned long long>{812});
    EXPECT_TRUE(mover->badVolumes.empty());
    EXPECT_EQ(LogCount("MarkChunkBad: Stored chunk [0, 7, 812] as bad in DB"), 1u);

    mover->ClearReports();
    // The link from before is still set, yet this report names volume 7 and chunk 20, not the
    // link's chunk 812.
    EXPECT_EQ(mover->MarkChunkBadSpecific(), 0);
    EXPECT_EQ(mover->badVolumes, std::vector<unsigned int>{7});
    EXPECT_EQ(mover->badChunks, std::vector<unsigned long long>{20});
    EXPECT_TRUE(mover->badPrimaries.empty());
}

TEST_F(DedupBadChunkTest, ChunkCreationRestartsTheCommitByteCountAndNeedsTheArchiveFile) {
    Start();
    mover->m_llNewBytesSinceCommit = 12345;
    // An arbitrary non-zero number, so that a reset or a reload from the store would show.
    mover->m_nObjectNumber = 40;
    EXPECT_EQ(mover->CreateChunkSpecific(), 0);
    EXPECT_EQ(mover->m_llNewBytesSinceCommit, 0);
    EXPECT_EQ(mover->m_nObjectNumber, 40) << "only a reused chunk takes the store's last number";

    // Archive file 99 was never added to the mover's map, so the header cannot be written and the
    // call fails with 30024.
    EXPECT_EQ(mover->WriteChunkHeader(99), -1);
    EXPECT_EQ(mover->ErrorCode(), 30024);
    EXPECT_GE(LogCount("Could not find the archive file info in map for arch file id 99"), 1u);
}
