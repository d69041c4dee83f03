// DataMoverBaseTapeCat DR scan: each object of a tape or disk volume gives its record type and fields, damaged objects their codes (skipped or ending the volume), and trailer copies land in the metadata folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "common/ZQlog.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/DataMover2/DrVolumeFixture.h"
#include "tests/support/FileBytes.h"

namespace drvolume {
namespace {

namespace fs = std::filesystem;

// Builds small tapes and disk folders out of headers, records and trailers, then lets a DR-reader
// mover scan them one object per step. A step yields a result, an end flag, an error code, the
// metadata it filled and the file number before and after it. StartScan has to come first, and
// steps depend on their order, since one begins at the file number the last one left. Many tests
// therefore put an intact object behind a damaged one and check that it is still found. The
// mover's own setters, its error filter and its trailer copy are also called directly, without a
// scan.
class DrScanTest : public DrVolumeTest {
protected:
    static std::string Log() { return zqtest::FileText(zqlog::kDefaultLogName); }
    // The id is the run of digits behind the trailer's ChunkId key, so a trailer with ChunkId 4711
    // is looked for as CHUNKMAP_TRAILER_4711.
    std::string CopyPath(std::string const& id) const { return MetadataDir() + "/CHUNKMAP_TRAILER_" + id; }

    // The first step over a tape whose tape file 0 holds the bytes (and a mark).
    Step StepOverTape(std::string const& bytes, int mediaType = kTapeMediaType) {
        WriteTape({bytes});
        DrMover dm;
        EXPECT_EQ(StartScan(dm, mediaType, kDevice), 0) << dm.m_szErrorString;
        return Next(dm);
    }
};

// ---- A tape of the kinds of object.

TEST_F(DrScanTest, ATapeGivesEachObjectItsTypeAndEndsAtTheEndOfData) {
    // The trailer describes three archive files, 4, 5 and 6, so one scan step has to give three
    // list entries in the order of their sections.
    TrailerFields t;
    t.fileMark = 2;
    t.sections = {TrailerSection{}, TrailerSection{}, TrailerSection{}};
    t.sections[0].afId = 4;
    t.sections[1].afId = 5;
    t.sections[1].chunkSeq = 2;
    t.sections[1].appType = 78;
    t.sections[1].name = "";
    t.sections[2].afId = 6;
    t.sections[2].chunkSeq = 3;
    t.sections[2].appType = 78;
    ChunkHeaderFields v2;
    v2.version = 2;
    v2.chunkSeqNo = 3;
    WriteTape({ArchiveFileText(false, 2, 4), ChunkHeaderText(v2) + FirstBlockRecord(4) + TagRecord(4, 500),
               ChunkMapTrailer(t), ArchiveFileText(true, 2, 4), ArchiveFileText(false, 1, 9)});
    DrMover dm;
    ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0) << dm.m_szErrorString;
    std::vector<Step> const steps = Scan(dm);
    // Five objects and one more step that meets the end of the data. The loop below covers that
    // last step too: it also returns 0 and raises the file number by one.
    ASSERT_EQ(steps.size(), 6u);
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].result, 0) << i;
        EXPECT_EQ(steps[i].fileNumberAfter, steps[i].fileNumberBefore + 1) << i;
    }
    EXPECT_EQ(steps[0].md.metaDataType, DR_READER_ARCHFILE_INFO);
    ASSERT_EQ(steps[0].md.aFileList.size(), 1u);
    EXPECT_EQ(steps[0].md.aFileList.front().aFileId, 4);
    EXPECT_EQ(steps[0].md.aFileList.front().headerVersion, 2);
    EXPECT_STREQ(steps[0].md.aFileList.front().clientName, "host1");

    EXPECT_EQ(steps[1].md.metaDataType, DR_READER_CHUNK_HEADER_INFO);
    // A chunk header alone gives no archive file list and no chunk id; those come with the
    // trailer, two file numbers further on in this tape's step order.
    EXPECT_TRUE(steps[1].md.aFileList.empty());
    // Which chunk's file was read: the header's archive file, chunk number and volume.
    EXPECT_EQ(steps[1].md.chunkInfo.headerFileId, 4);
    EXPECT_EQ(steps[1].md.chunkInfo.chunkSeqNo, 3);
    EXPECT_EQ(steps[1].md.chunkInfo.volumeId, kVolumeId);
    EXPECT_EQ(steps[1].md.chunkInfo.chunkId, 0);

    DrReaderMetaData const& m = steps[2].md;
    EXPECT_EQ(m.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
    EXPECT_EQ(m.chunkInfo.chunkId, 4711);
    EXPECT_EQ(m.chunkInfo.fileMarker, 2);  // read at file number 3
    EXPECT_EQ(m.chunkInfo.volumeId, kVolumeId);
    // The chunk's 3000 agrees with its three sections of 1000 bytes each, checked in the loop
    // below.
    EXPECT_EQ(m.chunkInfo.physicalChunkSize, 3000);
    EXPECT_EQ(m.chunkInfo.logicalChunkSize, 6000);
    EXPECT_EQ(m.chunkInfo.trailerVersion, 5);
    EXPECT_EQ(m.chunkInfo.ardmeshId, 2);
    EXPECT_EQ(m.chunkInfo.trailerSize,
              ChunkInfo::kTrailerHeaderSection + 3 * ChunkInfo::kTrailerArchFileSection);
    // Equals the number set on the third section, not the 2 set on the second.
    EXPECT_EQ(m.chunkInfo.chunkSeqNo, 3);
    EXPECT_EQ(m.chunkInfo.chunkHeaderVersion, 0);
    EXPECT_STREQ(m.chunkInfo.hwEncKey, "");
    ASSERT_EQ(m.aFileList.size(), 3u);
    std::vector<int> ids, types;
    for (auto const& e : m.aFileList) {
        ids.push_back(e.aFileId);
        types.push_back(e.appType);
        EXPECT_EQ(e.copyId, 5);
        EXPECT_EQ(e.aGroupId, 3);
        EXPECT_EQ(e.streamId, 6);
        EXPECT_EQ(e.createJobId, 11);
        EXPECT_EQ(e.jobId, 12);
        EXPECT_STREQ(e.tesmarVersion, "11.40");
        EXPECT_TRUE(e.isAFileClosed);
        EXPECT_EQ(e.physicalSizeInChunk, 1000);
        EXPECT_EQ(e.headerSize, 0);
        EXPECT_STREQ(e.objNameForNAS, "N/A");
    }
    EXPECT_EQ(ids, (std::vector<int>{4, 5, 6}));
    // The second and third sections were both written with 78. The second comes back as 69 and the
    // third unchanged, so the type reported is not always the one stored.
    EXPECT_EQ(types, (std::vector<int>{29, 69, 78}));

    EXPECT_EQ(steps[3].md.metaDataType, DR_READER_ARCHFILE_TRAILER_INFO);
    ASSERT_EQ(steps[3].md.aFileList.size(), 1u);
    EXPECT_TRUE(steps[3].md.aFileList.front().isAFileClosed);
    EXPECT_EQ(steps[3].md.aFileList.front().trailerSize, 512);

    ASSERT_EQ(steps[4].md.aFileList.size(), 1u);
    // A version-1 archive file header yields this placeholder and job id 0, where the version-2
    // header of the first step gave host1.
    EXPECT_STREQ(steps[4].md.aFileList.front().clientName, "<unknown client>");
    EXPECT_EQ(steps[4].md.aFileList.front().jobId, 0);

    EXPECT_TRUE(steps[5].end);
    // Type 0 also marks a skipped object, so only the end flag tells a caller that the volume is
    // finished.
    EXPECT_EQ(steps[5].md.metaDataType, 0);

    // The trailer's copy, named by its chunk id.
    EXPECT_TRUE(fs::exists(CopyPath("4711")));
}

// A version-1 chunk states no sizes the scan could take over, so the step adds up the records.
// Physical size counts each record's 96-byte tag, logical size the data alone: records of 100 and
// 200 bytes give 196 + 296 = 492 and 300. The trailer behind them is not part of either sum.
TEST_F(DrScanTest, AVersionOneChunkIsSummedToItsTrailerOrToTheFileMarkThatCutsIt) {
    struct Case {
        char const* name;
        std::string bytes;
        bool ndmp;
        // Passed to the step as its request to sum the records. When false, the chunk is still
        // reported as a version-1 chunk, but with both sizes 0 and not marked incomplete.
        bool detect;
        int type;
        long long physical;
        long long logical;
        bool incomplete;
    };
    // In the second case the two tags and both data parts add up to exactly one block, so the
    // physical sum is kBlock and the logical sum is kBlock less two tags. With no trailer found,
    // the sums stand but are marked incomplete.
    std::vector<Case> const cases = {
        {"records then the trailer", ChunkV1({100, 200}), false, true, DR_READER_CHUNK_INFO_PRE_5_0, 492, 300, false},
        // The records fill the second block: the mark follows them.
        {"no trailer before the mark", ChunkV1({100, kBlock - 2 * kTagBytes - 100}, false), false, true,
         DR_READER_CHUNK_INFO_PRE_5_0, kBlock, kBlock - 2 * kTagBytes, true},
        {"read through NDMP", ChunkV1({100, 200}), true, true, DR_READER_CHUNK_HEADER_INFO, 0, 0, false},
        {"scan not asked for", ChunkV1({100, 200}), false, false, DR_READER_CHUNK_INFO_PRE_5_0, 0, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTape({c.bytes, ArchiveFileText(false, 2, 4)});
        DrMover dm;
        ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0) << dm.m_szErrorString;
        // Set after StartScan, so it is in force for the step. Through NDMP the records are not
        // summed and the chunk is reported by its header only, with an empty archive file list.
        dm.m_bNDMP = c.ndmp;
        Step const s = Next(dm, c.detect);
        EXPECT_EQ(s.result, 0);
        EXPECT_FALSE(s.end);
        // One chunk is one tape file: the number goes from 1 to 2 whether the step read all the
        // records, some or none.
        EXPECT_EQ(s.fileNumberAfter, 2);
        ASSERT_EQ(s.md.metaDataType, c.type);
        _DrReaderChunkInfo const& ci = s.md.chunkInfo;
        EXPECT_EQ(ci.physicalChunkSize, c.physical);
        EXPECT_EQ(ci.logicalChunkSize, c.logical);
        EXPECT_EQ(ci.scanIncomplete, c.incomplete);
        if (c.type == DR_READER_CHUNK_INFO_PRE_5_0) {
            EXPECT_EQ(ci.chunkId, 0);
            EXPECT_EQ(ci.chunkHeaderVersion, 1);
            EXPECT_EQ(ci.chunkHeaderSize, 1024);
            EXPECT_EQ(ci.volumeId, kVolumeId);
            EXPECT_EQ(ci.fileMarker, 0);
            EXPECT_EQ(ci.chunkSeqNo, 1);
            ASSERT_EQ(s.md.aFileList.size(), 1u);
            DrReaderArchiveInfo const& e = s.md.aFileList.front();
            EXPECT_EQ(e.aFileId, 4);
            EXPECT_EQ(e.seqNo, 1);
            EXPECT_EQ(e.physicalSizeInChunk, c.physical);
            EXPECT_EQ(e.logicalSizeInChunk, c.logical);
            if (c.incomplete) {
                // The file mark that cut the chunk stays readable as the error code although the
                // step returned 0.
                EXPECT_EQ(s.code, MMErr::kFileMark);
            }
        } else {
            EXPECT_TRUE(s.md.aFileList.empty());
        }
        // The object after the chunk is read on.
        Step const next = Next(dm);
        // Summing stops somewhere inside the chunk's tape file, or at its mark. Finding the
        // archive file header shows that the scan still goes on at the right tape file.
        EXPECT_EQ(next.md.metaDataType, DR_READER_ARCHFILE_INFO);
    }
}

TEST_F(DrScanTest, AChunkWhoseDataLiesBehindTheNextFileMarkMovesTheScanByTwo) {
    ChunkHeaderFields v2;
    v2.version = 2;
    // The header's block is padded, its data (of a filer) a tape file of its own.
    WriteTape({ChunkHeaderText(v2), std::string(kBlock, 'N'), ChunkMapTrailer(TrailerFields{})});
    DrMover dm;
    ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0);
    Step const header = Next(dm);
    EXPECT_EQ(header.result, 0);
    EXPECT_EQ(header.md.metaDataType, DR_READER_CHUNK_HEADER_INFO);
    // One for the header's tape file and one for the data's. A rise of only one would make the
    // next step take the filer's data for an object; here it goes from 1 to 3 and finds the
    // trailer.
    EXPECT_EQ(header.fileNumberAfter, header.fileNumberBefore + 2);
    Step const trailer = Next(dm);
    EXPECT_EQ(trailer.md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
    EXPECT_EQ(trailer.md.chunkInfo.fileMarker, 2);
}

// A version-3 chunk whose header's block holds nothing but the filler its close leaves (an
// archive file of no files) is no filer's chunk: the scan reads the next tape file, the
// next object, and says the chunk holds no record; a chunk with a record says it does.
TEST_F(DrScanTest, AChunkClosedWithoutARecordIsNoFilersChunk) {
    ChunkHeaderFields v3;
    v3.version = 3;
    struct Case {
        char const* name;
        std::string chunk;
        bool withoutRecords;
    } const cases[] = {
        {"closed without a record", ChunkHeaderText(v3), true},
        {"a record behind the header", ChunkHeaderText(v3) + FirstBlockRecord(4), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTape({c.chunk, ChunkMapTrailer(TrailerFields{}), ArchiveFileText(false, 2, 9)});
        DrMover dm;
        ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0) << dm.m_szErrorString;
        Step const header = Next(dm);
        EXPECT_EQ(header.md.metaDataType, DR_READER_CHUNK_HEADER_INFO);
        // Without this answer, a header with no record behind it would look like a filer's chunk,
        // and moving on by two would jump over the chunk map trailer.
        EXPECT_EQ(dm.DrReaderChunkWithoutRecords(), c.withoutRecords);
        EXPECT_EQ(header.fileNumberAfter, header.fileNumberBefore + 1);
        EXPECT_EQ(Next(dm).md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
        // The answer belongs to the latest step: reading the trailer resets it, so a caller must
        // ask before it takes the next step.
        EXPECT_FALSE(dm.DrReaderChunkWithoutRecords());
        EXPECT_EQ(Next(dm).md.metaDataType, DR_READER_ARCHFILE_INFO);
    }
}

// ---- Objects the scan skips, and the ends of a volume.

TEST_F(DrScanTest, DamagedObjectsAreSkippedWithTheirCodes) {
    TrailerFields noSize;
    noSize.withTrailerSize = false;
    TrailerFields zero;
    zero.trailerSize = 0;
    TrailerFields negative;
    negative.trailerSizeText = "-5";
    TrailerFields huge;
    // One above the cap, the smallest size that must be refused.
    huge.trailerSize = static_cast<long long>(kDrReaderMaxTrailerSize) + 1;
    TrailerFields garbageSize;
    garbageSize.trailerSizeText = "lots";
    std::string badId = ChunkMapTrailer(TrailerFields{});
    // Both texts are 12 characters long, so the trailer keeps its length and its stated size stays
    // right. The step thus gets past the size check and fails in the parse.
    badId.replace(badId.find("ChunkId 4711"), 12, "ChunkId xxxx");
    ChunkHeaderFields v9;
    v9.version = 9;
    struct Case {
        char const* name;
        std::string bytes;
        int64_t code;
    };
    // An object is judged in stages, and its code tells which one stopped it: no known kind, a
    // trailer size that is absent or out of range, a text that does not parse, or a file mark
    // reached before the stated size was read. The last case keeps only the trailer's first block
    // to bring that about.
    std::vector<Case> const cases = {
        {"garbage", std::string(kBlock, 'x'), DmErr::kDrUnknownObject},
        {"binary garbage", std::string(kBlock, '\x01'), DmErr::kDrUnknownObject},
        {"trailer without a size", ChunkMapTrailer(noSize), DmErr::kDrTrailerSize},
        {"trailer size 0", ChunkMapTrailer(zero), DmErr::kDrTrailerSize},
        {"negative trailer size", ChunkMapTrailer(negative), DmErr::kDrTrailerSize},
        {"trailer size above the cap", ChunkMapTrailer(huge), DmErr::kDrTrailerSize},
        {"trailer size of no digits", ChunkMapTrailer(garbageSize), DmErr::kDrTrailerSize},
        {"trailer that does not parse", badId, DmErr::kDrParse},
        {"archive-file header that does not parse", Padded("ARCHIVE_FILE_HEADER_VERSION 9 \n"), DmErr::kDrParse},
        {"chunk header of an unknown version", ChunkHeaderText(v9), DmErr::kDrParse},
        {"trailer cut short by its mark", ChunkMapTrailer(TrailerFields{}).substr(0, kBlock), MMErr::kFileMark},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTape({c.bytes, ArchiveFileText(false, 2, 4)});
        DrMover dm;
        ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0);
        Step const s = Next(dm);
        // A skipped object is not a failure: result 0, no end, and the code as the only trace. A
        // caller recognises it by metadata type 0, and nothing half parsed is left in the list.
        EXPECT_EQ(s.result, 0);
        EXPECT_FALSE(s.end);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.md.metaDataType, 0);
        EXPECT_TRUE(s.md.aFileList.empty());
        EXPECT_EQ(s.fileNumberAfter, s.fileNumberBefore + 1);
        EXPECT_NE(Log().find("DataMoverBase::DrReaderGetChunkInformation : Ignoring the error [" +
                             std::to_string(c.code) + "] encountered during Dr Operation"),
                  std::string::npos);
        // The damage costs one object and no more; the header in the following tape file is read
        // as usual.
        EXPECT_EQ(Next(dm).md.metaDataType, DR_READER_ARCHFILE_INFO);
    }
}

// This media type has its own code for the end, kDrVirtualTapeEnd. The error filter ignores that
// code and sets the end flag, which is why the step returns 0.
TEST_F(DrScanTest, AShortPeekOnAVirtualTapeEndsTheVolume) {
    WriteTape({ArchiveFileText(false, 2, 4)});
    DrMover dm;
    ASSERT_EQ(StartScan(dm, kVirtualTapeMediaType, kDevice), 0) << dm.m_szErrorString;
    EXPECT_EQ(Next(dm).md.metaDataType, DR_READER_ARCHFILE_INFO);
    Step const s = Next(dm);
    EXPECT_EQ(s.result, 0);
    EXPECT_TRUE(s.end);
    EXPECT_EQ(s.code, DmErr::kDrVirtualTapeEnd);
    EXPECT_EQ(s.fileNumberAfter, s.fileNumberBefore + 1);
}

// For a disk volume the scan is given a folder in place of a device and walks its chunk files.
// With one file, the second step finds no more, and kEndOfMountPath ends the volume without a
// failure.
TEST_F(DrScanTest, ADiskVolumeEndsWhenItsChunkFilesRunOut) {
    std::string const volume = DiskVolume({{"CHUNK_4711", ChunkMapTrailer(TrailerFields{})}});
    DrMover dm;
    ASSERT_EQ(StartScan(dm, kDiskMediaType, volume), 0) << dm.m_szErrorString;
    std::vector<Step> const steps = Scan(dm);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
    EXPECT_EQ(steps[0].md.chunkInfo.chunkId, 4711);
    EXPECT_TRUE(steps[1].end);
    EXPECT_EQ(steps[1].result, 0);
    EXPECT_EQ(steps[1].code, DmErr::kEndOfMountPath);
}

TEST_F(DrScanTest, AMediumErrorOnAnObjectsFirstBlockFailsItsStepAndTheNextObjectIsRead) {
    ChunkHeaderFields v2;
    v2.version = 2;
    // A chunk of three blocks: the error in its middle is never read by the scan.
    std::string const chunk = ChunkHeaderText(v2) + FirstBlockRecord(4) + std::string(2 * kBlock, 'd');
    WriteTape({ArchiveFileText(false, 2, 4), chunk, ChunkMapTrailer(TrailerFields{})});
    // Planted on the first record of the first tape file, the very block the step needs to tell
    // the object's kind.
    ZqTapeLab::MediaErrorAt(kDriveName, FirstRecordOf(0));
    DrMover dm;
    ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0);
    Step const bad = Next(dm);
    // A medium error is not among the codes the filter ignores, so the step fails, but without the
    // end flag: the caller may go on.
    EXPECT_EQ(bad.result, -1);
    EXPECT_EQ(bad.code, MMErr::kTapeMediumError);
    EXPECT_FALSE(bad.end);
    // The number has to rise on failure too, otherwise the next step would come back to the same
    // bad block and the scan would never get past it.
    EXPECT_EQ(bad.fileNumberAfter, bad.fileNumberBefore + 1);

    // One record behind the chunk's first, so inside its data. The step succeeds because it needs
    // the header's block only and then moves on by file mark.
    ZqTapeLab::MediaErrorAt(kDriveName, FirstRecordOf(1) + 1);
    Step const header = Next(dm);
    EXPECT_EQ(header.result, 0);
    EXPECT_EQ(header.md.metaDataType, DR_READER_CHUNK_HEADER_INFO);
    EXPECT_EQ(Next(dm).md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
}

// ---- Bad input of the chunk scan.

TEST_F(DrScanTest, AVersionOneChunkOfDamagedRecordsGivesAClearResult) {
    // Puts an intact 100-byte record in front of the damaged one, so each case has a known sum to
    // keep: 100 + 96 = 196 physical and 100 logical.
    auto withRecord = [](std::string const& record) {
        ChunkHeaderFields h;
        return ChunkHeaderText(h) + FirstBlockRecord(4) + TagRecord(4, 100) + record;
    };
    std::string oversized = TagRecord(4, 10);
    {
        // 65536 - 96 = 65440 data bytes fit beside the tag in a 64 KB buffer; this header
        // announces 65441, one too many.
        _PIPE_LINE_TAG_HEADER const big = MakeTagHeader(1, 65536 - 96 + 1, 4);
        oversized = std::string(reinterpret_cast<char const*>(&big), sizeof big) + std::string(2 * kBlock, 'z');
    }
    // It announces more than its block holds: the mark comes first.
    std::string const cut = TagRecord(4, 8000).substr(0, 1000);
    struct Case {
        char const* name;
        std::string bytes;
        int result;
        int64_t code;
        bool incomplete;
    };
    // Damage that a mark or a trailer parse reports is filtered to result 0, while an oversized
    // record or garbage gives -1. Garbage leaves code 0 and the incomplete flag unset, so there
    // the result alone tells that the sums are not the whole chunk.
    std::vector<Case> const cases = {
        {"record larger than the scan buffer", withRecord(oversized), -1, DmErr::kTagBufferSize, true},
        {"garbage where a record should be", withRecord(std::string(200, 'g')), -1, 0, false},
        {"record cut by the mark", withRecord(cut), 0, MMErr::kFileMark, true},
        {"trailer that does not parse", withRecord(Padded("CHUNK_TRAILER_VERSION 1 \n TrailerSize x \n")), 0,
         DmErr::kDrParse, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTape({c.bytes, ArchiveFileText(false, 2, 4)});
        DrMover dm;
        ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0);
        Step const s = Next(dm);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.code, c.code);
        // The type and the sums are filled in even when the step returns -1, so a caller can still
        // use what was read before the damage.
        EXPECT_EQ(s.md.metaDataType, DR_READER_CHUNK_INFO_PRE_5_0);
        // The sums of the records before the damage.
        EXPECT_EQ(s.md.chunkInfo.physicalChunkSize, 196);
        EXPECT_EQ(s.md.chunkInfo.logicalChunkSize, 100);
        EXPECT_EQ(s.md.chunkInfo.scanIncomplete, c.incomplete);
        EXPECT_EQ(s.fileNumberAfter, 2);
        EXPECT_EQ(Next(dm).md.metaDataType, DR_READER_ARCHFILE_INFO);
    }
}

// Two tails that must not be confused. A record that merely breaks off is what an interrupted
// write leaves, and counts as the end of the data with result 0. A header that makes no sense is a
// medium error; taking it for the end would pass off an unreadable tape as fully scanned.
TEST_F(DrScanTest, ATornTapeTailEndsTheScanAndGarbageBehindTheDataFailsIt) {
    // A block record's header (kind 1, 4,096 bytes stored and written) and the first bytes of
    // its block: the record a crash tore.
    std::string torn = {1, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0, 0, 0, 0, 0};
    // Far fewer bytes than the 4,096 the header promises, so the record cannot be completed.
    torn += std::string(100, 'b');
    struct Case {
        char const* name;
        std::string tail;
        bool end;
        int result;
        int64_t code;
    };
    std::vector<Case> const cases = {
        {"torn record", torn, true, 0, MMErr::kEndOfData},
        {"a record header that cannot be right", std::string(37, '\x02'), false, -1, MMErr::kTapeMediumError},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTape({ArchiveFileText(false, 2, 4)});
        TearTapeTail(c.tail);
        DrMover dm;
        ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0);
        std::vector<Step> const steps = Scan(dm);
        // The intact header and then the step that meets the tail; in both cases the scan makes no
        // further step.
        ASSERT_EQ(steps.size(), 2u) << steps[0].result << " " << steps[0].code << " " << dm.m_szErrorString;
        EXPECT_EQ(steps[0].md.metaDataType, DR_READER_ARCHFILE_INFO);
        EXPECT_EQ(steps[1].end, c.end);
        EXPECT_EQ(steps[1].result, c.result);
        EXPECT_EQ(steps[1].code, c.code);
        EXPECT_EQ(steps[1].md.metaDataType, 0);
    }
}

// ---- Set-up of the scan.

TEST_F(DrScanTest, TheSettersPrepareTheMoverAndRefuseOtherApplications) {
    DrMover dm;
    std::string path = "\\dev\\nst0";
    dm.m_bStartMonitor = true;
    dm.DrReaderSetAccessPath(path.data());
    EXPECT_EQ(dm.m_mountPath, "/dev/nst0");
    EXPECT_FALSE(dm.m_bStartMonitor);
    // Raised again so that the media type setter is seen to clear it by itself, and not just to
    // find it cleared by the access path setter.
    dm.m_bStartMonitor = true;
    dm.DrReaderSetMediaType(kTapeMediaType);
    EXPECT_EQ(dm.m_iMediaType, kTapeMediaType);
    EXPECT_FALSE(dm.m_bStartMonitor);
    dm.DrReaderSetNDMPInformation("filer", "u", "p");
    EXPECT_TRUE(dm.m_bNDMP);
    dm.DrReaderSetNDMPInformation("", "u", "p");
    EXPECT_FALSE(dm.m_bNDMP);

    // No media object yet.
    EXPECT_EQ(dm.DrReaderSetVolumeBlockSize(64), -1);
    EXPECT_EQ(dm.DrReaderInitCatalogOperation(0), -1);
    DrReaderMetaData md;
    // Starts as true, so the false checked below must have been written by the failing call.
    bool end = true;
    EXPECT_EQ(dm.DrReaderGetChunkInformation(md, end, true), -1);
    EXPECT_FALSE(end);
    // Another application may not open the media for DR.
    EXPECT_EQ(dm.DrReaderInitRestoreMedia(), -1);
    // The refusal comes before anything is created, so a refused mover holds no media object.
    EXPECT_EQ(dm.m_MediaObject, nullptr);
    EXPECT_NE(Log().find("DataMoverBase::InitRestoreMedia function has been called by an application other than "
                         "Mendkit.."),
              std::string::npos);

    ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice, 5), 0);
    // The last argument of StartScan is the file number to begin at, so a scan can start in the
    // middle of a volume.
    EXPECT_EQ(dm.m_chunkInfo.getFileNumber(), 5);
    ASSERT_EQ(dm.DrReaderSetVolumeBlockSize(64), 0);
    // The setter takes kilobytes and the mover keeps bytes: 64 * 1024 = 65536.
    EXPECT_EQ(dm.m_blockSize, 65536);
    // Only the application type changes here; the media object stays. The -1 below is therefore
    // the application check, and the block size remains 65536, not 32768.
    dm.m_userApplicationType = DM_USER_APPLN_DEFAULT;
    EXPECT_EQ(dm.DrReaderSetVolumeBlockSize(32), -1);
    EXPECT_EQ(dm.m_blockSize, 65536);
    EXPECT_NE(Log().find("DataMoverBase::SetDrReaderVolumeBlockSize function has been called by an application "
                         "other than Mendkit.."),
              std::string::npos);
}

// The filter decides what a failed step becomes. Damage confined to one object is ignored and the
// scan goes on; codes for the end of a tape or mount path, a drive that needs cleaning or a failed
// collect file read are ignored but end the volume; others are left as failures. Code 0 is not
// ignored either, so a failure that set no code still reaches the caller.
TEST_F(DrScanTest, TheErrorFilterSkipsSomeCodesAndEndsTheVolumeOnOthers) {
    struct Case {
        int64_t code;
        bool ignored;
        bool end;
    };
    std::vector<Case> const cases = {
        {MMErr::kFileMark, true, false},       {DmErr::kDrTrailerSize, true, false},
        {DmErr::kDrUnknownObject, true, false}, {DmErr::kDrParse, true, false},
        {MMErr::kEndOfData, true, true},       {MMErr::kLogicalEndOfTape, true, true},
        {MMErr::kDriveNeedsCleaning, true, true}, {DmErr::kDrVirtualTapeEnd, true, true},
        {DmErr::kCollectFileRead, true, true}, {DmErr::kEndOfMountPath, true, true},
        {MMErr::kTapeMediumError, false, false}, {MMErr::kNoMemory, false, false},
        {0, false, false},
    };
    DrMover dm;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        dm.SetErrorCode(static_cast<int>(c.code));
        // Starts as the opposite of what is expected, so the filter must write the flag in each
        // case, also when it does not ignore the code.
        bool end = !c.end;
        EXPECT_EQ(dm.DrReaderIgnoreError(end), c.ignored);
        EXPECT_EQ(end, c.end);
    }
}

TEST_F(DrScanTest, TheTypeProbeNamesTheObjectAndLeavesAChunkOpen) {
    ChunkHeaderFields v2;
    v2.version = 2;
    WriteTape({ArchiveFileText(false, 2, 4), ChunkHeaderText(v2) + FirstBlockRecord(4), ArchiveFileText(true, 2, 4),
               ChunkMapTrailer(TrailerFields{}), std::string(kBlock, 'x')});
    DrMover dm;
    ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0);
    std::vector<int> kinds;
    // The file number is given to each probe, counted from 1, so unlike a scan step the probe does
    // not depend on where the last one stopped.
    for (int f = 1; f <= 5; ++f) {
        int kind = -1;
        bool end = true;
        EXPECT_EQ(dm.DrReaderGetMetaDataTypeAtFileMarker(f, kind, end), 0) << f;
        EXPECT_FALSE(end);
        kinds.push_back(kind);
        if (kind == 2) {
            // Left open behind the header: the first record of the chunk is next.
            char tag[kTagHeaderSize] = {};
            ASSERT_EQ(dm.m_MediaObject->Read(tag, kTagHeaderSize), kTagHeaderSize);
            EXPECT_EQ(std::string(tag, 7), "TAGHD01");
            // The probe leaves a chunk open for reading, so it is closed here before the next
            // probe opens another tape file.
            dm.m_MediaObject->Close();
        }
    }
    // In tape order: archive file header 1, chunk header 2, archive file trailer 3, chunk map
    // trailer 4 and unknown object 0.
    EXPECT_EQ(kinds, (std::vector<int>{1, 2, 3, 4, 0}));
    // The last probe returned 0 for an object of no known kind; the reason is found only in the
    // error code.
    EXPECT_EQ(dm.ErrorCode(), DmErr::kDrUnknownObject);
}

// ---- The key texts stay out of the log.

TEST_F(DrScanTest, KeyTextsOfTrailersAndPeekedBytesAreMaskedInTheLog) {
    TrailerFields t;
    t.sections[0].dataKey = "DATAKEYSECRET1";
    t.sections[0].rsaKey = "RSAKEYSECRET2";
    t.hwKey = "HWKEYSECRET3";
    TrailerFields unparsable = t;
    std::string bad = ChunkMapTrailer(unparsable);
    // Same length as the original text, so this trailer gets past its size check and fails in the
    // parse with its key texts already in memory.
    bad.replace(bad.find("ChunkId 4711"), 12, "ChunkId xxxx");
    // No known kind of object, but with the key names inside: it covers the path that reports
    // peeked bytes, where no parsed field says which part is a key.
    std::string const unknown = Padded("SOMETHING\nDataEncKey DATAKEYSECRET1\nRsaPriKey RSAKEYSECRET2\n");
    WriteTape({ChunkMapTrailer(t), bad, unknown});
    DrMover dm;
    ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0);
    Step const good = Next(dm);
    ASSERT_EQ(good.md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
    // Masking applies to the log alone; the metadata must carry the real keys, since a restore
    // needs them.
    EXPECT_STREQ(good.md.aFileList.front().dataEncKey, "DATAKEYSECRET1");
    EXPECT_STREQ(good.md.chunkInfo.hwEncKey, "HWKEYSECRET3");
    EXPECT_EQ(Next(dm).code, DmErr::kDrParse);
    EXPECT_EQ(Next(dm).code, DmErr::kDrUnknownObject);
    std::string const log = Log();
    // Shows that the trailer was in fact logged. Without this line, an empty log would pass the
    // search for the key texts below.
    EXPECT_NE(log.find("Found the chunk map trailer"), std::string::npos);
    for (char const* secret : {"DATAKEYSECRET1", "RSAKEYSECRET2"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// ---- The trailer copy.

TEST_F(DrScanTest, TheTrailerCopyDropsOnlyPaddingAndIsReadByItsOwnerAlone) {
    // Calls the copy directly with plain texts. The file is named by the digits behind ChunkId;
    // where the key or its digits are absent, no file may appear.
    struct Case {
        char const* name;
        std::string text;
        std::string file;  // empty: no file
        std::string copy;
    };
    std::string const nine(9, '0');
    std::string const ten(10, '0');
    // Ten zeros are the shortest run taken for padding. A run goes when it stands at the start of
    // a line or reaches the end of the text, so Y 7 with ten zeros behind it becomes Y 7. The 11
    // zeros in 100000000000 stay because they belong to a number that more text follows.
    std::vector<Case> const cases = {
        {"nine zeros stay, ten go", "ChunkId 4711\n" + nine + "\n" + ten + "A 1\n" + ten, "4711",
         "ChunkId 4711\n" + nine + "\nA 1\n"},
        {"zeros inside values stay", "ChunkId 100000000000\nSize 50000000000000\n" + std::string(40, '0'),
         "100000000000", "ChunkId 100000000000\nSize 50000000000000\n"},
        {"a run reaching the end goes", "X 1\nChunkId 12\nY 7" + ten, "12", "X 1\nChunkId 12\nY 7"},
        {"no digits behind the key", "ChunkId x12\n" + ten, "", ""},
        {"no key", "Chunk 12\n", "", ""},
        {"key at the very end", "A 1\nChunkId", "", ""},
    };
    DrMover dm;
    dm.SetMetadatLoc(MetadataDir());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from an empty folder, so the listing below holds this case's files alone and
        // would also reveal a leftover temporary file.
        fs::remove_all(MetadataDir());
        fs::create_directories(MetadataDir());
        // The case is const, while the copy is handed a writable buffer, so it gets its own
        // string.
        std::string text = c.text;
        dm.GenerateMetadata(text.data(), static_cast<long>(text.size()));
        std::vector<std::string> names;
        for (auto const& e : fs::directory_iterator(MetadataDir())) names.push_back(e.path().filename().string());
        if (c.file.empty()) {
            EXPECT_TRUE(names.empty());
            continue;
        }
        ASSERT_EQ(names, (std::vector<std::string>{"CHUNKMAP_TRAILER_" + c.file}));
        EXPECT_EQ(zqtest::FileText(CopyPath(c.file)), c.copy);
        struct stat st{};
        ASSERT_EQ(::stat(CopyPath(c.file).c_str(), &st), 0);
        // Read and write for the owner and nothing for others, because a trailer's text can hold
        // encryption keys.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // An older, wider copy is narrowed when it is written again.
    std::ofstream(CopyPath("12")) << "old";
    // Permissions given at creation do not touch a file that already exists, so a copy that only
    // passed a mode to open would leave 0644 here.
    fs::permissions(CopyPath("12"), fs::perms(0644));
    std::string text = "ChunkId 12\n";
    dm.GenerateMetadata(text.data(), static_cast<long>(text.size()));
    struct stat st{};
    ASSERT_EQ(::stat(CopyPath("12").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(zqtest::FileText(CopyPath("12")), text);
}

TEST_F(DrScanTest, AFailingTrailerCopyLeavesNoPartialFileAndTheScanStepAlone) {
    DrMover dm;
    dm.SetMetadatLoc(MetadataDir());
    // Fails the copy at three successive points: getting the file interface, opening the file and
    // writing it.
    for (char const* op : {zqcontrol::fs::kOpGetFileInterfaceInstance, zqcontrol::fs::kOpOpen, zqcontrol::fs::kOpWrite}) {
        SCOPED_TRACE(op);
        fs::remove_all(MetadataDir());
        fs::create_directories(MetadataDir());
        zqcontrol::Faults::FailOnlyNth({op}, 1, FXErrorUtil::kFamilyErrNo, EIO);
        std::string text = "ChunkId 4711\nA 1\n";
        dm.GenerateMetadata(text.data(), static_cast<long>(text.size()));
        // Cleared before the checks and the next case, so a fault that was not used up cannot hit
        // a later operation.
        zqcontrol::Faults::Clear();
        // The fault reached the copy: nothing of it, or an empty file.
        EXPECT_TRUE(!fs::exists(CopyPath("4711")) || fs::file_size(CopyPath("4711")) == 0);
    }

    // A metadata folder that is not there: the step still records the trailer.
    WriteTape({ChunkMapTrailer(TrailerFields{})});
    ASSERT_EQ(StartScan(dm, kTapeMediaType, kDevice), 0);
    // Set after StartScan, so this missing folder is the one in force when the step tries to write
    // its copy.
    dm.SetMetadatLoc(PathIn("missing"));
    Step const s = Next(dm);
    // The copy is a by-product: its failure neither fails the step nor keeps the parsed trailer
    // from the caller.
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.md.metaDataType, DR_READER_ARCHFILE_CHUNK_INFO);
}

}  // namespace
}  // namespace drvolume
