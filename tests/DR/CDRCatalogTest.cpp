// CDRRestoreUtil's catalogue stores: the restart file, archive-file, chunk-map and chunk records from reader records, the Oracle registry items and the record log.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "DataMover2/DataMoverBase.h"
#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/DR/CDRCatalogFixture.h"
#include "hostkit/TapeCartridge.h"
#include "platform/scsi/ZqTapeFile.h"
#include "tests/support/FaultModes.h"
#include "tests/support/InChild.h"
#include "tests/support/PowerCutSweep.h"

namespace drcatalog {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file comes back as an empty string, so a comparison with the expected
// text fails on the spot. Binary mode keeps line ends and NUL bytes as they are on disk.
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
    // The comparison takes in the whole file, so it also pins that no line end follows the file
    // mark.
    EXPECT_EQ(FileText(CatalogDir() + "/restart_string_-3"), "BarCode:DR0001 FM:17");

    TapeCatRestartStr read;
    EXPECT_EQ(m_util->ReadRestartString(read), 1);
    EXPECT_EQ(read.barCode, "DR0001");
    EXPECT_EQ(read.fileMark, 17);

    // A folder that cannot take the file is no restart point written.
    zqcontrol::fs::DenyPath(CatalogDir());
    EXPECT_FALSE(m_util->WriteRestartString(point));
    // The folder is opened again before the next step, so that the second refusal comes from the
    // missing folder and not from this denial.
    zqcontrol::fs::AllowPath(CatalogDir());

    // This folder was never created. The write must report failure and not success with nothing
    // stored, or a later pass would silently start from the beginning.
    m_util->SetCatalogDbPath(PathIn("no-such-folder"));
    EXPECT_FALSE(m_util->WriteRestartString(point));
}

// A rerun starts from the restart point: under a file fault it is the old point or the new
// one, whole, and what a write reported done survives a power cut.
TEST_F(CDRCatalogTest, TheRestartPointIsTheOldOrTheNewOneWholeUnderFaultsAndAPowerCut) {
    // The job id is left as the utility starts with it, which puts 0 in the file name.
    std::string const file = CatalogDir() + "/restart_string_0";
    TapeCatRestartStr oldPoint;
    oldPoint.barCode = "DR0001";
    oldPoint.fileMark = 17;
    // The two points differ only in the mark, and the new text is longer. A write cut short after
    // two digits would leave "FM:42", which equals neither text and is therefore caught.
    TapeCatRestartStr newPoint = oldPoint;
    newPoint.fileMark = 4242;
    std::string const oldText = "BarCode:DR0001 FM:17";
    std::string const newText = "BarCode:DR0001 FM:4242";
    // Turns the result into an exit status, 0 for written and 1 for refused, because the same
    // closure runs in child processes below as well as in this one.
    auto const write = [&](TapeCatRestartStr const& p) { return m_util->WriteRestartString(p) ? 0 : 1; };

    ASSERT_EQ(zqtest::InChildThenCut(CatalogDir(), [&] { return write(oldPoint); }), 0);
    ASSERT_EQ(FileText(file), oldText);
    // The first round wrote where no file was yet; this one replaces an existing file, so both
    // paths are held to the same promise.
    ASSERT_EQ(zqtest::InChildThenCut(CatalogDir(), [&] { return write(newPoint); }), 0);
    ASSERT_EQ(FileText(file), newText);

    // One undisturbed write counts its file operations, and that number bounds the sweep below.
    // The lower limit on it keeps the test from passing on a sweep that hits almost nothing.
    uint64_t calls = 0;
    ASSERT_EQ(zqtest::CountCallsInChild(zqcontrol::fs::AllFileOps(), [&] { return write(newPoint); }, calls), 0);
    ASSERT_GT(calls, 4u);
    for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            SCOPED_TRACE(std::string(mode.name) + ", n " + std::to_string(nth) + " of " + std::to_string(calls));
            // Every round starts from the old point. Without this the file could still hold the
            // new text from the round before, and a write that did nothing would look like a
            // finished one.
            ASSERT_EQ(write(oldPoint), 0);
            mode.plan(zqcontrol::fs::AllFileOps(), nth, FXErrorUtil::kFamilyErrNo, EIO, 5);
            int const status = write(newPoint);
            // The plan is dropped before anything else touches files. If the write made fewer
            // calls than planned, a fault still pending could hit the next round's write of the
            // old point.
            zqcontrol::Faults::Clear();
            std::string const got = FileText(file);
            // Success is held to the new text alone. A failed write may leave either one, since
            // the fault can strike after the new text is already in place; a mixture, a short text
            // or an empty file is wrong in both cases.
            if (status == 0)
                EXPECT_EQ(got, newText);
            else
                EXPECT_TRUE(got == oldText || got == newText) << got;
        }
    }
}

TEST_F(CDRCatalogTest, RestartFilesAreReadOnlyWhenTheyHoldABarcodeAndAFileMarkAfterIt) {
    struct Case {
        char const* name;
        std::optional<std::string> content;  // none: no file
        int result;
        char const* barCode;
        int fileMark;
    };
    // The line is 8 + 600 + 5 = 613 characters long, with the mark key at its very end, so a
    // reader that takes in only the start of the line finds a barcode without a mark and must
    // refuse it.
    std::string const longBarcode = "BarCode:" + std::string(600, 'b') + " FM:3";
    // The barcode key has to come first, and " FM:" with its leading space must follow. The last
    // such separator splits the line: "A FM:1 FM:17" gives barcode "A FM:1" and mark 17. A mark
    // without digits reads as 0 and one too large stops at 2147483647, both still accepted; a
    // refused file gives an empty barcode and -1.
    Case const cases[] = {
        {"no file", std::nullopt, 0, "", -1},
        {"own line", "BarCode:DR0001 FM:17", 1, "DR0001", 17},
        {"line end after the mark", "BarCode:DR0001 FM:4\n", 1, "DR0001", 4},
        {"no file mark key", "BarCode:DR0001", 0, "", -1},
        {"file mark before the barcode", "FM:3 BarCode:DR0001", 0, "", -1},
        {"mark key glued to the barcode", "BarCode:DR0001FM:3", 0, "", -1},
        {"no digits", "BarCode:DR0001 FM:x", 1, "DR0001", 0},
        {"file mark beyond 32 bits", "BarCode:DR0001 FM:99999999999", 1, "DR0001", 2147483647},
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
        // A new point for each case, so that a barcode or mark read in the case before cannot
        // stand in for the values a refused file must show.
        TapeCatRestartStr point;
        EXPECT_EQ(m_util->ReadRestartString(point), c.result);
        EXPECT_EQ(point.barCode, c.barCode);
        EXPECT_EQ(point.fileMark, c.fileMark);
    }
}

TEST_F(CDRCatalogTest, AnArchiveFileSeenInHeaderTrailerAndHeaderAgainIsOneRecordThatStaysClosed) {
    DrReaderArchiveInfo header = Entry(9, false);
    // The halves differ, 3 above and 5 below, and the creating job has 1 and 2. Swapped halves or
    // swapped job ids would therefore show in the four checks further down.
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
    // The open state is checked before the trailer arrives; otherwise a record stored as closed
    // from the start would pass the later check too.
    EXPECT_EQ(AFile(9)->isAFileClosed, 0u);
    ASSERT_TRUE(m_util->FillArchiveFileMetada(Record(DR_READER_ARCHFILE_TRAILER_INFO, {trailer}).get()));
    // The same header, still marked open, comes once more, as when a tape is read again. It must
    // neither add a second record nor reset the closed flag the trailer set.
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
    // The source field is filled to its last byte with no terminator. The stored key keeps one
    // byte less than its own field, so the last byte is left for the NUL and reading it as a
    // string stays inside the record.
    EXPECT_EQ(std::string(rec->dataEncKey), std::string(sizeof rec->dataEncKey - 1, 'k'));
    EXPECT_STREQ(rec->objNameForNAS, "/vol/nas");  // the trailer had none

    // A record without entries counts as success here, unlike the chunk header from before 5.0,
    // which has nothing to key its chunk by and is refused.
    EXPECT_TRUE(m_util->FillArchiveFileMetada(Record(DR_READER_ARCHFILE_INFO, {}).get()));
}

TEST_F(CDRCatalogTest, AChunkMapTrailerStoresAMapPerArchiveFileAndOneChunkRecord) {
    m_util->m_nBlockSize = 64;
    auto md = Record(DR_READER_ARCHFILE_CHUNK_INFO, {Entry(4), Entry(6)});
    md->aFileList.back().seqNo = 3;
    // Sizes and offsets are stored as two 32-bit halves: 4294967296 + 10 becomes high 1 and low
    // 10. Values beyond 32 bits are needed to see that the high half is not lost.
    md->aFileList.back().physicalSizeInChunk = (int64_t{1} << 32) + 10;
    md->aFileList.back().logicalSizeInChunk = 20;
    md->aFileList.back().physicalOffsetForChunk = 30;
    md->aFileList.back().logicalOffsetForChunk = (int64_t{2} << 32) + 40;
    _DrReaderChunkInfo& ci = md->chunkInfo;
    // The id splits into high 5 and low 7, the pair under which the maps and the chunk record are
    // looked up below.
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
    // These four fields match what the first entry would produce: archive file 4, chunk 5/7,
    // sequence 1. Storing that entry therefore meets a duplicate, which must not stop the loop
    // before archive file 6.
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
    // Still the one map that was put there by hand, so the duplicate was neither added again nor
    // treated as an error.
    EXPECT_EQ(Maps(4).size(), 1u);

    auto chunk = std::make_unique<ChunkInfoRec>();
    // The lookup gives the chunk id as low half, then high half, and leaves archive file and
    // sequence number at 0, because a chunk with an id of its own is keyed by that id alone.
    ASSERT_EQ(m_db.GetChunkData(chunk.get(), 7, 5, 0, 0), 0);
    EXPECT_STREQ(chunk->barcode, "DR0001");
    EXPECT_STREQ(chunk->mediaId, "MID-0001");
    // Both stay 0 although the reader record carried chunk sequence number 8. Several archive
    // files can share one chunk, so their link to it lives in the maps.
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

// Another backup home numbers its archive files and chunks from 1 too: an id the catalogue
// holds for another archive file (another job, even where the writers left the creating job
// out), a chunk id it holds on another medium, or an archive file whose chunks it holds on
// media of another domain or media group, stores nothing.
TEST_F(CDRCatalogTest, IdsThatNameAnotherMediumsArchiveFilesAreRefusedNotMerged) {
    // The labels of the media, as the pass records them: MID-0004 is of another media group,
    // MID-0005 of another domain.
    for (auto const& [id, group, domain] : {std::tuple{"MID-0001", 2, "1"}, std::tuple{"MID-0002", 2, "1"},
                                            std::tuple{"MID-0004", 3, "1"}, std::tuple{"MID-0005", 2, "7"}}) {
        OMLDataRec label{};
        std::strcpy(label.mediaId, id);
        label.mediaGroupId = group;
        std::strcpy(label.adminDomainId, domain);
        ASSERT_EQ(m_db.AddOMLData(&label), kDrDbOk);
    }
    DrReaderArchiveInfo ours = Entry(1, true);
    std::strcpy(ours.aFileName, "dmhost1");
    std::strcpy(ours.clientName, "host-a");
    ours.backupTime = 100;
    ours.jobId = ours.createJobId = 3;
    // Chunk id 1 is the default, so each refused case below names the chunk already stored under
    // DR0001; only the accepted record at the end asks for chunk 2.
    auto const record = [](int type, DrReaderArchiveInfo const& e, int64_t chunkId = 1) {
        auto md = Record(type, {e});
        md->chunkInfo.chunkId = chunkId;
        return md;
    };
    auto const md = record(DR_READER_ARCHFILE_CHUNK_INFO, ours);
    ASSERT_TRUE(m_util->FillArchiveFileMetada(md.get()));
    ASSERT_TRUE(m_util->FillChunkMetadata(md.get()));
    // A snapshot of all four tables, byte for byte. Comparing with it catches an added row as well
    // as a changed field in an existing one, which a count of rows would miss.
    auto const before = Dump(m_db);
    // Its own medium read again: the same archive file and chunk, nothing new.
    EXPECT_TRUE(m_util->FillArchiveFileMetada(md.get()));
    EXPECT_TRUE(m_util->FillChunkMetadata(md.get()));
    EXPECT_EQ(Dump(m_db), before);

    struct Case {
        char const* what;
        int type;
        void (*change)(DrReaderArchiveInfo&);
        char const* barcode;
        char const* mediaId;
    } const cases[] = {
        {"another backup time", DR_READER_ARCHFILE_INFO, [](DrReaderArchiveInfo& e) { e.backupTime = 200; }, "DR0002",
         "MID-0002"},
        {"another name", DR_READER_ARCHFILE_TRAILER_INFO, [](DrReaderArchiveInfo& e) { std::strcpy(e.aFileName, "x"); },
         "DR0002", "MID-0002"},
        {"another job", DR_READER_ARCHFILE_INFO, [](DrReaderArchiveInfo& e) { e.createJobId = 4; }, "DR0002",
         "MID-0002"},
        {"another job, its creating job left out", DR_READER_ARCHFILE_INFO,
         [](DrReaderArchiveInfo& e) {
             // With no creating job given, the job's own id has to be compared: 4 against the
             // stored 3. Taking the 0 as a match for anything would merge two homes' archive
             // files.
             e.createJobId = 0;
             e.jobId = 4;
         },
         "DR0002", "MID-0002"},
        {"all the same, its chunk on another medium", DR_READER_ARCHFILE_CHUNK_INFO, [](DrReaderArchiveInfo&) {},
         "DR0002", "MID-0002"},
        {"all the same, its chunk under the same media id on another cartridge", DR_READER_ARCHFILE_CHUNK_INFO,
         [](DrReaderArchiveInfo&) {}, "DR0003", "MID-0001"},
        {"all the same, on a medium of another media group", DR_READER_ARCHFILE_INFO, [](DrReaderArchiveInfo&) {},
         "DR0004", "MID-0004"},
        {"all the same, on a medium of another domain", DR_READER_ARCHFILE_TRAILER_INFO, [](DrReaderArchiveInfo&) {},
         "DR0005", "MID-0005"},
    };
    // Each medium gets a utility of its own over the same catalogue, since the stored label is
    // what tells the media apart. In the cases that change no field of the entry, the label is the
    // only difference.
    auto const otherMedium = [&](char const* barcode, char const* mediaId) {
        auto util = std::make_unique<CatalogUtil>(&m_db);
        util->SetLogFileName(LogPath().c_str());
        util->SetCatalogDbPath(CatalogDir());
        util->SetLabel(barcode, mediaId);
        return util;
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const other = otherMedium(c.barcode, c.mediaId);
        DrReaderArchiveInfo theirs = ours;
        c.change(theirs);
        auto const md2 = record(c.type, theirs);
        EXPECT_FALSE(other->FillArchiveFileMetada(md2.get()));
        // A chunk-map record goes through both stores, so both have to refuse it. If one accepted
        // it, the catalogue would keep half of a foreign archive file.
        if (c.type == DR_READER_ARCHFILE_CHUNK_INFO) {
            EXPECT_FALSE(other->FillChunkMetadata(md2.get()));
        }
        // A refusal must come before the first write: even one row added or altered by the failed
        // call would make the dumps differ.
        EXPECT_EQ(Dump(m_db), before);
    }

    // Its next chunk on another medium of its home, written by a later job that names it
    // the creator: it joins the archive file.
    auto const next = otherMedium("DR0002", "MID-0002");
    // The job is now 5, but the creating job is still 3, which ties the entry to the stored
    // archive file. MID-0002 also shares media group 2 and domain 1 with MID-0001, so nothing
    // speaks against joining.
    DrReaderArchiveInfo carriedOn = ours;
    carriedOn.jobId = 5;
    carriedOn.seqNo = 2;
    auto const md3 = record(DR_READER_ARCHFILE_CHUNK_INFO, carriedOn, 2);
    EXPECT_TRUE(next->FillArchiveFileMetada(md3.get()));
    EXPECT_TRUE(next->FillChunkMetadata(md3.get()));
    // One map for chunk 1 on the first medium and one for chunk 2 on the second, both under
    // archive file 1.
    EXPECT_EQ(Maps(1).size(), 2u);
}

TEST_F(CDRCatalogTest, AnOldChunkHeaderIsKeyedByItsFirstArchiveFile) {
    // The key of such a chunk is taken from the first entry, so an empty list leaves nothing to
    // store it under.
    EXPECT_FALSE(m_util->FillChunkMetadata(Record(DR_READER_CHUNK_INFO_PRE_5_0, {}).get()));
    EXPECT_TRUE(Log().find("No archive Files found for PRE 5.0 chunck info") != std::string::npos);

    auto md = Record(DR_READER_CHUNK_INFO_PRE_5_0, {Entry(4), Entry(6)});
    // Just the low half of the sequence number is stored: 4294967296 + 2 is kept as 2, in the map
    // and in the chunk record alike.
    md->chunkInfo.chunkSeqNo = (int64_t{1} << 32) | 2;
    md->chunkInfo.physicalChunkSize = 900;
    md->chunkInfo.logicalChunkSize = 800;
    ASSERT_TRUE(m_util->FillChunkMetadata(md.get()));
    auto const maps = Maps(4);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps.front().seqNo, 2u);
    // The entry's own sizes are zero, so 900 and 800 can only have come from the chunk header.
    EXPECT_EQ(maps.front().physicalSizeLow, 900u);
    EXPECT_EQ(maps.front().logicalSizeLow, 800u);
    // The second entry gets no map: one header of this kind yields one map and one chunk record.
    EXPECT_TRUE(Maps(6).empty());
    auto chunk = std::make_unique<ChunkInfoRec>();
    // The chunk id is 0 in both halves here, and the archive file with its sequence number takes
    // its place as the key, the reverse of the lookup for newer chunks.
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
        // The slash counts, so a length of 127 means "/" and 126 letters. That is the longest path
        // accepted; at 128 the record must be refused, since a shortened path would name another
        // folder.
        m_util->m_sAccessPath = "/" + std::string(c.length - 1, 'p');
        auto md = Record(DR_READER_ARCHFILE_CHUNK_INFO, {Entry(static_cast<int>(c.length))});
        // The length serves as archive file id and chunk id too, which gives each case a key of
        // its own. The record stored for 127 thus cannot answer the lookup for 128.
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
    // A type the log has no name for is printed as its number, and its entries are not listed; the
    // missing "AFile ID [8]" below checks the second part.
    m_util->printDRMetaData(Record(42, {Entry(8)}).get());
    std::string const log = Log();
    for (char const* line : {"MetaDataType = DR_READER_ARCHFILE_CHUNK_INFO", "Chunk ID [H = 5] [L = 7]",
                             "Chunk Sequence number [3]", "AFile ID [4]", "Sequence Number [1]",
                             "MetaDataType = [42]"})
        EXPECT_TRUE(log.find(line) != std::string::npos) << line;
    EXPECT_TRUE(log.find("AFile ID [8]") == std::string::npos);
}

TEST_F(CDRCatalogTest, OracleArchiveFilesLeaveTheCatalogueLocationAndOnTapeTheAccessPath) {
    struct Case {
        char const* name;
        int appType;
        int mediaType;
        bool location;
        bool accessPath;
    };
    Case const cases[] = {
        {"no oracle", 29, kDrTapeMediaType, false, false},
        {"22 on tape", 22, kDrTapeMediaType, true, true},
        {"23 on tape", 23, kDrTapeMediaType, true, true},
        {"23 on disk", 23, kDrDiskMediaType, true, false},
    };
    m_db.Done();  // the process has one set of tables
    int id = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The two values are shared between utilities: they are cleared through one here and read
        // through another below. Without the clearing, "23 on disk" would still find the access
        // path left by "23 on tape".
        for (char const* value : {"sDatabaseLocation", "sAccessPath"}) ASSERT_TRUE(m_util->SetRegisteryItemValue(value, ""));
        // A catalogue of its own per case.
        CDRDatabase db;
        ASSERT_TRUE(db.Init());
        // The counter rises before use, so the first case works in "oracle1". The same number is
        // then the id of that case's archive file.
        ASSERT_TRUE(db.CreateDb(PathIn("oracle" + std::to_string(++id))));
        CatalogUtil util(&db);
        util.m_nMediaType = c.mediaType;
        util.m_sAccessPath = "/dev/nst4";
        ASSERT_TRUE(util.FillArchiveFileMetada(Record(DR_READER_ARCHFILE_INFO, {Entry(id, true, c.appType)}).get()));
        // A catalogue without any Oracle archive file is a success as well; it just leaves both
        // values empty.
        EXPECT_TRUE(util.AppendOracleCatalog());
        std::string base;
        db.GetDatabasePath(base);
        char value[256] = {};
        ASSERT_TRUE(util.GetRegisteryItemValue("sDatabaseLocation", value, sizeof value));
        EXPECT_EQ(std::string(value), c.location ? base : "");
        ASSERT_TRUE(util.GetRegisteryItemValue("sAccessPath", value, sizeof value));
        EXPECT_EQ(std::string(value), c.accessPath ? "/dev/nst4" : "");
        // The tables must be released before the next round opens its own catalogue.
        db.Done();
    }
}

TEST_F(CDRCatalogPassTest, APassStoresTheLabelArchiveFilesChunkMapsAndChunks) {
    std::vector<int> const ids = FillTape();
    auto util = NewUtil();
    std::vector<std::string> shown;
    util->SetDisplayCB(
        [](std::string& text, int kind, void* ctx) {
            // The context pointer carries the list in, as a plain function pointer cannot capture
            // it. Other kinds of message are passed over, so the comparison below sees the
            // information lines alone.
            if (kind == DrDisplay::kInfo) static_cast<std::vector<std::string>*>(ctx)->push_back(text);
            return true;
        },
        &shown);
    ASSERT_TRUE(util->CatalogOperation()) << util->GetLastErrorCode();
    EXPECT_EQ(util->GetLastErrorCode(), DrUtilErr::kNone);
    EXPECT_FALSE(util->IfEndOfTapeReached());
    ASSERT_GE(shown.size(), 3u);  // after the label read's own lines
    EXPECT_EQ(std::vector<std::string>(shown.end() - 3, shown.end()),
              (std::vector<std::string>{"Initializing DrReader....", "Initialized DR Reader.",
                                        "Catalog operation in progress."}));

    // The cartridge holds two archive files with one chunk each, which gives one label row and two
    // rows in each of the other tables.
    std::vector<std::string> const dump = Dump(m_db);
    EXPECT_EQ(CountOf(dump, 'o'), 1u);
    EXPECT_EQ(CountOf(dump, 'm'), 2u);
    EXPECT_EQ(CountOf(dump, 'c'), 2u);
    EXPECT_EQ(CountOf(dump, 'd'), 2u);
    for (int id : ids) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(m_db.isAFileCatalogged(static_cast<unsigned>(id)));
        std::list<AFileChunkMapRec> maps;
        ASSERT_EQ(m_db.GetChunksToRestore(static_cast<unsigned>(id), &maps), 0);
        ASSERT_EQ(maps.size(), 1u);
        auto chunk = std::make_unique<ChunkInfoRec>();
        ASSERT_EQ(m_db.GetChunkData(chunk.get(), maps.front().chunkIdLow, maps.front().chunkIdHigh, 0, 0), 0);
        EXPECT_STREQ(chunk->barcode, kBarcode);
        // This number counts tape files from the label as 0: label 0, data 1, map 2, data 3, map
        // 4. The start and end marks given to a pass count from 1, so there the same two maps are
        // marks 3 and 5.
        EXPECT_EQ(chunk->fileMarkNumber, id == ids[0] ? 2u : 4u);  // the trailer's tape file
    }
    // A second pass over the same cartridge adds nothing and changes nothing.
    util.reset();  // its reader holds the drive
    auto again = NewUtil();
    EXPECT_TRUE(again->CatalogOperation());
    // Equal dumps mean more than equal counts: the second pass also left every stored field as it
    // was.
    EXPECT_EQ(Dump(m_db), dump);
    ExpectOnlyHostCalls();
}

TEST_F(CDRCatalogPassTest, ASuspendedPassLeavesItsRestartPointAndTheNextPassGoesOnFromThere) {
    FillTape();
    // The reference comes first, from a utility without the job id, so the suspension set up next
    // cannot reach it.
    std::vector<std::string> const clean = CleanDump();
    // Asked before each object: running for the first two, then suspended.
    ZQJobQuery::SetJobStatusFrom(static_cast<int64_t>(kJob), ZQJobQuery::kJobSuspended, 3);
    auto util = NewUtil();
    EXPECT_FALSE(util->CatalogOperation());
    EXPECT_EQ(util->GetLastErrorCode(), DrUtilErr::kCatalogStart);
    // The first two objects were marks 2 and 3, the first chunk's data and its map. Mark 4 is the
    // first one not handled, and there the next pass must begin.
    EXPECT_EQ(RestartText(), std::string("BarCode:") + kBarcode + " FM:4");
    std::vector<std::string> const part = Dump(m_db);
    EXPECT_EQ(CountOf(part, 'm'), 1u);
    EXPECT_EQ(CountOf(part, 'c'), 1u);

    // The suspended state would otherwise stop the second pass as well.
    ZQJobQuery::ClearJobs();
    // The first utility holds the drive through its reader and has to let go of it before the next
    // one opens it.
    util.reset();
    auto resumed = NewUtil();
    ASSERT_TRUE(resumed->CatalogOperation()) << resumed->GetLastErrorCode();
    EXPECT_NE(Log().find(std::string("Will restart catalog of media (") + kBarcode + ") from file mark (4)"),
              std::string::npos);
    // Both parts together equal one uninterrupted pass, so nothing was skipped or stored twice at
    // the seam.
    EXPECT_EQ(Dump(m_db), clean);
}

TEST_F(CDRCatalogPassTest, TheRestartFileAndTheCallersRangeSetWhereThePassStarts) {
    FillTape();
    std::vector<std::string> const clean = CleanDump();
    std::string const own = std::string("BarCode:") + kBarcode;
    struct Case {
        char const* name;
        std::optional<std::string> restart;
        int startFM;
        int endFM;
        bool result;
        size_t aFiles;  // archive files catalogued
    };
    // A restart point counts only when its barcode is that of the loaded cartridge; otherwise the
    // pass starts at mark 2. With 0 for both ends the caller sets no limit. Starting at 4 leaves
    // out marks 2 and 3, so one archive file is catalogued; a range of 2 to 3 holds just the first
    // one.
    Case const cases[] = {
        {"no restart file", std::nullopt, 0, 0, true, 2},
        {"own barcode, file mark 17: past the end", own + " FM:17", 0, 0, false, 0},
        {"own barcode, second chunk", own + " FM:4", 0, 0, true, 1},
        {"another barcode", "BarCode:OTHER FM:17", 0, 0, true, 2},
        {"own barcode, file mark 1", own + " FM:1", 0, 0, true, 2},
        // Never the label's own tape file: a range that ends before file mark 2 holds nothing.
        {"own barcode, file mark 1, range ending at 1", own + " FM:1", 0, 1, false, 0},
        {"no file mark key", own, 0, 0, true, 2},
        {"garbage", "\x7f\x01 FM:17 garbage", 0, 0, true, 2},
        {"caller starts at the second chunk", std::nullopt, 4, 0, true, 1},
        {"caller ends at the first trailer", std::nullopt, 2, 3, true, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows of the case before would raise the counts, so each case gets an empty catalogue.
        m_db.DeleteDatabaseFiles();
        m_db.Done();
        ASSERT_TRUE(m_db.Init());
        ASSERT_TRUE(m_db.CreateDb(CatalogDir() + "/dr"));
        std::string const restart = CatalogDir() + "/restart_string_" + std::to_string(kJob);
        std::filesystem::remove(restart);
        if (c.restart) std::ofstream(restart, std::ios::binary) << *c.restart;
        auto util = NewUtil();
        util->SetStartFileMarker(c.startFM);
        util->SetEndFileMarker(c.endFM);
        EXPECT_EQ(util->CatalogOperation(), c.result);
        // A range that holds nothing makes the pass return false, yet no error code is set.
        // Callers can tell it from a read failure by that.
        EXPECT_EQ(util->GetLastErrorCode(), DrUtilErr::kNone);
        std::vector<std::string> const dump = Dump(m_db);
        EXPECT_EQ(CountOf(dump, 'm'), c.aFiles);
        EXPECT_EQ(CountOf(dump, 'c'), c.aFiles);
        // Only a pass over both archive files can match the reference dump; a partial one is
        // judged by its counts.
        if (c.aFiles == 2) {
            EXPECT_EQ(dump, clean);
        }
    }
}

TEST_F(CDRCatalogPassTest, TheEndOfAVirtualTapeIsReportedAsTheEndOfTheTape) {
    FillTape();
    // The second type is the first number above the physical tapes. The drive and the cartridge
    // are the same in both rounds, so the difference in the flag can only come from the media
    // type.
    for (int mediaType : {hostkit::kLabTapeMediaType, DataMoverBaseTapeCat::kMediaTypeLastPhysicalTape + 1}) {
        SCOPED_TRACE(mediaType);
        auto util = NewUtil(mediaType);
        EXPECT_TRUE(util->CatalogOperation()) << util->GetLastErrorCode();
        EXPECT_EQ(util->IfEndOfTapeReached(), mediaType != hostkit::kLabTapeMediaType);
    }
}

TEST_F(CDRCatalogPassTest, MediumErrorsAndADirtyDriveFailOnlyWhereTheVolumeCannotBeRead) {
    FillTape();
    std::vector<std::string> const clean = CleanDump();
    // The cartridge is taken out while its contents are read for their record numbers, and put
    // back before the first pass.
    ZqTapeLab::Eject(kDrive);
    tapetest::Cartridge const tape = tapetest::ReadCartridge(kBarcode);
    ZqTapeLab::Insert(kDrive, kBarcode);
    ASSERT_GE(tape.files.size(), 5u);
    // With at least three blocks the middle one is neither the first nor the last: for 3, 3 / 2
    // gives index 1. The error then lies where the scan has no need to read.
    ASSERT_GE(tape.files[1].blocks.size(), 3u);

    // Inside the first chunk's data the scan never reads: the pass completes.
    ZqTapeLab::MediaErrorAt(kDrive, tape.files[1].blocks[tape.files[1].blocks.size() / 2].record);
    EXPECT_TRUE(NewUtil()->CatalogOperation());  // the temporary lets the drive go
    EXPECT_EQ(Dump(m_db), clean);

    // On the second chunk's first block: the pass fails there; one started past it completes.
    m_db.DeleteDatabaseFiles();
    m_db.Done();
    ASSERT_TRUE(m_db.Init());
    ASSERT_TRUE(m_db.CreateDb(CatalogDir() + "/dr"));
    ZqTapeLab::MediaErrorAt(kDrive, tape.files[3].blocks[0].record);
    {
        auto failed = NewUtil();
        EXPECT_FALSE(failed->CatalogOperation());
        EXPECT_EQ(failed->GetLastErrorCode(), DrUtilErr::kNextObject);
    }
    {
        auto past = NewUtil();
        past->SetStartFileMarker(5);
        EXPECT_TRUE(past->CatalogOperation()) << past->GetLastErrorCode();
        // The catalogue was not emptied in between. One map is left from the failed pass, which
        // got through the first chunk, and the second comes from mark 5, the second chunk's map,
        // read without touching the bad block.
        EXPECT_EQ(CountOf(Dump(m_db), 'd'), 2u);
    }
    // The next pass starts at mark 4, where the bad block lies. The error must go first, or the
    // failure would come from it and not from the drive that needs cleaning.
    ZqTapeLab::MediaErrorAt(kDrive, std::nullopt);

    // A drive that needs cleaning ends the scan as if the tape ended: the pass fails and
    // leaves the file mark it could not read as its restart point.
    auto dirty = NewUtil();
    dirty->SetStartFileMarker(4);
    dirty->SetDisplayCB(
        [](std::string& text, int, void*) {
            // The drive turns dirty only once this line is shown. Set earlier, the state could
            // already stop the label read, and the pass would never get to the scan.
            if (text == "Catalog operation in progress.") ZqTapeLab::NeedsCleaning(kDrive, true);
            return true;
        },
        nullptr);
    EXPECT_FALSE(dirty->CatalogOperation());
    EXPECT_EQ(dirty->GetLastErrorCode(), DrUtilErr::kNextObject);
    EXPECT_EQ(RestartText(), std::string("BarCode:") + kBarcode + " FM:4");
}

TEST_F(CDRCatalogPassTest, ADiskVolumeIsCataloguedWithItsFolderInEveryChunkRecord) {
    std::filesystem::path const src = PathIn("src");
    std::filesystem::create_directories(src);
    WriteText(src / "f.bin", hostkit::Noise(5000, 3));
    dmhost::BackupOptions options;
    options.volume = PathIn("disk");
    options.blockKB = drquor::kBlockKB;
    options.sources = {src.string()};
    dmhost::StreamSummary summary;
    dmhost::HostError error;
    ASSERT_EQ(dmhost::Backup(options, summary, error), 0) << error.text;
    // The folder is found through the chunk files themselves, so the test does not depend on how
    // the backup arranges folders below the volume.
    std::string folder;
    for (auto const& e : std::filesystem::recursive_directory_iterator(options.volume))
        if (e.path().filename().string().rfind("CHUNK_", 0) == 0) folder = e.path().parent_path().string();
    ASSERT_FALSE(folder.empty());
    ForgetTheCentralServer();

    auto util = std::make_unique<CatalogUtil>(&m_db, folder.data(), kDrDiskMediaType);
    util->SetLogFileName(LogPath().c_str());
    util->SetCatalogDbPath(CatalogDir());
    ASSERT_TRUE(util->CatalogOperation()) << util->GetLastErrorCode();
    EXPECT_FALSE(util->IfEndOfTapeReached());
    EXPECT_TRUE(m_db.isAFileCatalogged(static_cast<unsigned>(summary.afId)));
    std::list<AFileChunkMapRec> maps;
    ASSERT_EQ(m_db.GetChunksToRestore(static_cast<unsigned>(summary.afId), &maps), 0);
    ASSERT_FALSE(maps.empty());
    for (AFileChunkMapRec const& m : maps) {
        auto chunk = std::make_unique<ChunkInfoRec>();
        ASSERT_EQ(m_db.GetChunkData(chunk.get(), m.chunkIdLow, m.chunkIdHigh, 0, 0), 0);
        // The record holds the folder with a slash at its end, although the utility was given the
        // path without one.
        EXPECT_EQ(std::string(chunk->diskAccessPath), folder + "/");
    }
    EXPECT_EQ(CountOf(Dump(m_db), 'o'), 1u);
    // The utility goes first, so that calls made while it is torn down are checked too.
    util.reset();
    ExpectOnlyHostCalls();
}

// The pass tells a tape read to its end from one read in part: the file marks it left unread
// before or after its range, and the chunk whose map never came before the tape ended (the
// tape is cut inside it), which no catalogue row can hold.
TEST_F(CDRCatalogPassTest, ThePassSaysWhereItLeftTheTapeUnreadAndWhereTheTapeIsCut) {
    std::vector<int> const ids = FillTape();
    tapetest::Cartridge const tape = tapetest::ReadCartridge(kBarcode);
    ASSERT_EQ(tape.files.size(), 5u);  // the label, then each archive file's data and map
    using Chunk = CDRRestoreUtil::ChunkOnTape;
    // What a pass should say about itself: the mark it began at, the first mark it left unread
    // because of its range, 0 if there was none, and the chunk the tape broke off in, if any.
    struct Case {
        char const* name;
        int startFM;
        int endFM;
        std::optional<uint64_t> cutAt;  // the record the tape ends before
        int startedAt;
        int stoppedBefore;
        std::optional<Chunk> cutInside;
    };
    auto const& first = tape.files[1].blocks;
    ASSERT_GE(first.size(), 2u);
    // Archive file, sequence number 1 and mark 2, which is where the first chunk's data begins for
    // the scan.
    Chunk const firstChunk{static_cast<uint32_t>(ids[0]), 1, 2};
    // Each cut shorter than the one before it.
    Case const cases[] = {
        {"the whole tape", 0, 0, std::nullopt, 2, 0, std::nullopt},
        {"a range ending inside the first chunk", 2, 2, std::nullopt, 2, 3, std::nullopt},
        {"a range from the second chunk", 4, 0, std::nullopt, 4, 0, std::nullopt},
        {"cut between the first archive file and the second", 0, 0, tape.files[3].blocks.front().record, 2, 0,
         std::nullopt},
        {"cut where the first chunk's file mark belongs", 0, 0, first.back().record + 1, 2, 0, firstChunk},
        {"cut inside the first chunk", 0, 0, first[first.size() / 2].record, 2, 0, firstChunk},
    };
    // All cases share one cartridge and a cut cannot be undone, so the uncut cases must come
    // before the cuts. A range that ends at mark 2 also leaves the first map unread, but that is
    // reported as stopping before 3 and not as a cut.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cutAt) {
            ZqTapeLab::Eject(kDrive);
            {
                // The block closes the cartridge file before the drive loads it again, so the
                // drive sees the shortened tape.
                zqtapelab::TapeFile file(tapetest::CartridgePath(kBarcode), true);
                file.Truncate(*c.cutAt);
                file.Flush();
            }
            ASSERT_NO_FATAL_FAILURE(LoadCartridge());
        }
        auto util = NewUtil();
        util->SetStartFileMarker(c.startFM);
        util->SetEndFileMarker(c.endFM);
        // The result is left aside on purpose: this test judges only the account the pass gives of
        // where it began and ended.
        util->CatalogOperation();
        CDRRestoreUtil::CatalogPassEnd const& end = util->LastPassEnd();
        EXPECT_EQ(end.barcode, kBarcode);
        EXPECT_EQ(end.startedAt, c.startedAt);
        EXPECT_EQ(end.stoppedBefore, c.stoppedBefore);
        // A mismatch has to end the test here, because the checks below look into both values.
        ASSERT_EQ(end.cutInside.has_value(), c.cutInside.has_value());
        if (c.cutInside) {
            EXPECT_EQ(end.cutInside->aFileId, c.cutInside->aFileId);
            EXPECT_EQ(end.cutInside->seqNo, c.cutInside->seqNo);
            EXPECT_EQ(end.cutInside->fileMark, c.cutInside->fileMark);
        }
    }
}

}  // namespace
}  // namespace drcatalog
