// ChunkInfo formats: chunk header, pad record and chunk-map trailer byte for byte; their parsers refuse bad text.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "DataMover2/dmchunkhelper.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArchiveManagerDS.h"
#include "tests/support/ChunkMapTrailerText.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Fixture for the on-media text formats. One ChunkInfo is loaded with fixed ids, each test adds
// archive file records, lets ci write a header or trailer, and compares the bytes or parses them
// back. The numbers set here reappear literally in the expected texts, so changing one means
// changing those texts too.
class ChunkFormatsTest : public ZqTestEnv {
protected:
    // The base set-up runs first, then ci is filled. Volume 41 and file number 3 each surface
    // under two names: ChunkVol and ChunkVolFM in a chunk header, VolumeId and FileMarkNumber in a
    // chunk-map trailer.
    void SetUp() override {
        ZqTestEnv::SetUp();
        DMInitParams p;
        p.iMediaGroupId = 4;
        p.llArdmeshId = 2;
        p.iStreamId = 6;
        p.llArchGroupId = 3;
        p.iCopyId = 7;
        ci.Init(p);
        ci.setVolumeId(41);
        ci.setFileNumber(3);
        ci.setChunkId(1234);
        ci.setAHVersion("11.32");
        ci.setCHVersion("11.32.7");
        ci.setUniqueMediaIdString("MEDIA-XYZ");
    }

    // Registers an archive file and gives it values that can be told apart by id: file 5 gets job
    // 905, create job 805, client5 and AF5. The reference points at the record held by ci, so a
    // test can alter it before a build or see what a build wrote into it.
    CDMArchFileInfo& Add(int id, int64_t phys) {
        ci.addArchFileInfoToMap(id);
        CDMArchFileInfo& r = *ci.getArchFilePtrFromMap(id);
        r.m_jobId = 900 + id;
        r.m_createJobId = 800 + id;
        r.m_appId = 55;
        r.m_appType = 29;
        r.m_backupLevel = 1;
        r.m_backupTime = 1700000000;
        r.m_fileType = 1;
        r.m_fileSeqNo = 1;
        r.m_clientName = "client" + std::to_string(id);
        r.m_archiveFileName = "AF" + std::to_string(id);
        r.m_nasObjName = "N/A";
        r.m_chunkSeqNumber = 2;
        r.m_physicalStartOffset = 5000;
        r.m_logicalStartOffset = 7000;
        // The second argument counts as physical and the third as logical size, so Add(5, 100)
        // shows up as 100 and 200. With phys 0 the file stays known but holds no data in this
        // chunk, and the trailer leaves it out.
        if (phys) ci.incrementSize(id, phys, phys * 2, phys * 3, false, false);
        return r;
    }

    // Builds a trailer and returns a copy, so that callers need not release anything. The buffer
    // belongs to the caller after the build and goes back through freeChunkMapTrailer, which also
    // sets the pointer to null. The checks are EXPECT because gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    std::vector<char> Trailer(int blockSize) {
        char* buf = nullptr;
        int size = 0;
        EXPECT_TRUE(ci.prepareChunkMapTrailer(blockSize, buf, size));
        std::vector<char> out(buf, buf + size);
        ChunkInfo::freeChunkMapTrailer(buf);
        EXPECT_EQ(buf, nullptr);
        return out;
    }

    // Writer and parser under test at once; a test that reuses it carries over the sizes and keys
    // set earlier.
    ChunkInfo ci;
};

// Checks the layout of the non-NAS header: text, one NUL, blanks up to byte 1023, then a closing
// NUL at index 1024 that is not counted in the header size.
TEST_F(ChunkFormatsTest, VersionThreeHeaderIsExactly1024BytesOfTextNulAndBlanks) {
    // No data is needed for a header; a registered file is enough. Add leaves the chunk sequence
    // number at 2, and the call below moves it to 3, the ChunkSeqNo expected in the text.
    Add(5, 0);
    ci.CreateNewChunkInfo();  // sequence number 3
    char* h = ci.GetChunkHeader(5, 1, false, 0);
    ASSERT_NE(h, nullptr);
    std::string const text =
        "CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 5 \n FileSeqNo 1 \n ChunkSeqNo 3 \n ChunkVol 41 \n "
        "ChunkVolFM 3 \n CHUNK_HEADER_END 3 \n";
    ASSERT_EQ(ci.getChunkHeaderSize(), 1024);
    EXPECT_EQ(std::string(h, text.size()), text);
    EXPECT_EQ(h[text.size()], '\0');
    // The filler starts one past the NUL, hence size() + 1. ASSERT stops at the first wrong byte
    // instead of reporting up to a thousand of them.
    for (size_t i = text.size() + 1; i < 1024; ++i) ASSERT_EQ(h[i], ' ') << i;
    EXPECT_EQ(h[1024], '\0');

    // Round trip: the parser gets the 1024 header bytes without the closing NUL and must return
    // the numbers that were written.
    ChunkHeaderOnMedia m;
    ASSERT_EQ(ci.ParseHeader(h, 1024, m), 0);
    EXPECT_EQ(m.version, 3);
    EXPECT_EQ(m.HeaderSize, 1024u);
    EXPECT_EQ(m.FileId, 5u);
    EXPECT_EQ(m.ChunkSeqNo, 3u);
    EXPECT_EQ(m.ChunkVol, 41u);
    EXPECT_EQ(m.ChunkVolFM, 3u);
    EXPECT_FALSE(m.hasTagHeaderOffset);
    EXPECT_EQ(ci.getLastChunkHeader().FileId, 5u);
    // File 6 was never added to ci, so there is no record to describe and the answer is null.
    EXPECT_EQ(ci.GetChunkHeader(6, 1, false, 0), nullptr);
}

// With the third argument true, the header takes the size passed by pointer, here a 65536-byte
// block, and is written as version 2: blanks instead of line feeds between fields, plus a
// TagHeaderOffset field that version 3 lacks.
TEST_F(ChunkFormatsTest, NasHeaderFillsAWholeBlockAndParsesAsVersionTwo) {
    Add(5, 0);
    int size = 65536;
    char* h = ci.GetChunkHeader(5, 1, true, 0, &size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(size, 65536);
    EXPECT_EQ(ci.getChunkHeaderSize(), 65536);
    std::string const text =
        "CHUNK_HEADER_VERSION 2 HeaderSize 65536 FileId 5 FileSeqNo 1 ChunkSeqNo 2 ChunkVol 41 ChunkVolFM 3 "
        "TagHeaderOffset 0 CHUNK_HEADER_END 2";
    // Building a string from h stops at the first NUL, so equality also proves that a NUL follows
    // the text directly. The block is then blank up to its last byte, with a further NUL behind
    // it.
    EXPECT_EQ(std::string(h), text);
    EXPECT_EQ(h[65535], ' ');
    EXPECT_EQ(h[65536], '\0');
    ChunkHeaderOnMedia m;
    ASSERT_EQ(ci.ParseHeader(h, 65536, m), 0);
    EXPECT_EQ(m.version, 2);
    EXPECT_EQ(m.HeaderSize, 65536u);
    EXPECT_TRUE(m.hasTagHeaderOffset);
    // The size argument is also an output. Without the NAS flag the requested 10 is ignored, and
    // 1024 is written back and remembered as the current header size.
    int small = 10;
    ASSERT_NE(ci.GetChunkHeader(5, 1, false, 0, &small), nullptr);
    EXPECT_EQ(small, 1024);
    EXPECT_EQ(ci.getChunkHeaderSize(), 1024);
}

// Table of header texts with the version the parser should report. The accepted ones show what is
// tolerated: a missing end marker, blanks in place of line feeds, and extra text after the last
// value.
TEST_F(ChunkFormatsTest, ChunkHeaderParserRefusesBadText) {
    // The refused rows each break one rule: a non-numeric or overflowing value, an unknown
    // version, a missing or misplaced keyword, version 2 without TagHeaderOffset, words between a
    // value and the next keyword, or anything, even one blank, ahead of the version keyword.
    struct {
        char const* text;
        int version;  // 0 = refused
    } const cases[] = {
        {"CHUNK_HEADER_VERSION 1 \n HeaderSize 1024 \n FileId 9 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 4 \n "
         "ChunkVolFM 2 \n CHUNK_HEADER_END 1 \n",
         1},
        {"CHUNK_HEADER_VERSION 3 HeaderSize 1024 FileId 9 FileSeqNo 1 ChunkSeqNo 1 ChunkVol 4 ChunkVolFM 2", 3},
        {"CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId x9 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 4 \n "
         "ChunkVolFM 2 \n",
         0},
        {"CHUNK_HEADER_VERSION 4 \n HeaderSize 1024 \n FileId 9 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 4 \n "
         "ChunkVolFM 2 \n",
         0},
        {"CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 9 \n", 0},
        {"CHUNK_HEADER_VERSION 3 \n FileId 9 \n HeaderSize 1024 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 4 \n "
         "ChunkVolFM 2 \n",
         0},
        {"CHUNK_HEADER_VERSION 3 \n HeaderSize 99999999999999999999999 \n FileId 9 \n FileSeqNo 1 \n ChunkSeqNo 1 \n "
         "ChunkVol 4 \n ChunkVolFM 2 \n",
         0},
        {"CHUNK_HEADER_VERSION 2 HeaderSize 1024 FileId 9 FileSeqNo 1 ChunkSeqNo 1 ChunkVol 4 ChunkVolFM 2", 0},
        {"CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 junk \n FileId 9 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 4 \n "
         "ChunkVolFM 2 \n",
         0},
        {"CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 9 more \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 4 \n "
         "ChunkVolFM 2 \n",
         0},
        {"CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 9x \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 4 \n "
         "ChunkVolFM 2 \n",
         0},
        // Text after the last value is not compared.
        {"CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 9 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 4 \n "
         "ChunkVolFM 2 and more \n CHUNK_HEADER_END 3",
         3},
        {"garbage", 0},
        {"", 0},
        {"x CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 9 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 4 \n "
         "ChunkVolFM 2 \n",
         0},
        {" CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 9 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 4 \n "
         "ChunkVolFM 2 \n",
         0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        ChunkHeaderOnMedia m;
        // A marker value: after a refusal FileId must still be 77, which shows that the parser
        // does not hand out half-read results.
        m.FileId = 77;
        // Parsed from an unterminated heap copy: the parser must stay inside it.
        std::vector<char> bytes(c.text, c.text + std::strlen(c.text));
        // The length is passed separately since the bytes have no terminator. For the empty row it
        // is 0 and data() may be null, so the parser must check the length before it looks at a
        // byte.
        int const rc = ci.ParseHeader(bytes.data(), bytes.size(), m);
        if (c.version) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(m.version, c.version);
            EXPECT_EQ(m.FileId, 9u);
            EXPECT_EQ(m.TagHeaderOffset, 0u);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(m.FileId, 77u);
        }
    }
    // The recognisers compare the keyword only and respect the given length. CHUNK_HEADER_VERSION
    // has 20 characters, so 19 is too short even though the literal holds the whole word.
    EXPECT_TRUE(ChunkInfo::IsChunkHeader("CHUNK_HEADER_VERSION", 20));
    EXPECT_FALSE(ChunkInfo::IsChunkHeader("CHUNK_HEADER_VERSION", 19));
    EXPECT_FALSE(ChunkInfo::IsChunkHeader("CHUNK_MAP_TRAILER_VERSION", 25));
    EXPECT_TRUE(ChunkInfo::IsChunkMapTrailer("CHUNK_MAP_TRAILER_VERSION 5", 27));
    EXPECT_FALSE(ChunkInfo::IsChunkMapTrailer("CHUNK_MAP_TRAILER_VERSIO", 24));
}

// Checks the 48 leading bytes against a literal, so that byte order does not depend on the machine
// running the test. The type byte is 0x98, hexadecimal, at offset 35.
TEST_F(ChunkFormatsTest, PadRecordIsABigEndianTagHeaderOfTypeNinetyEightAndZeros) {
    // Pre-filled with x so that a byte the function fails to write shows up in the zero check
    // below.
    std::vector<char> b(200, 'x');
    ASSERT_TRUE(dmchunkhelper::FillChunkPadRecord(b.data(), 200, 0x01020304));
    // Two numbers depend on the arguments. The byte at offset 39 is the record length less 96,
    // here 200 - 96 = 104, and the last four bytes are 0x01020304 with the highest byte first.
    unsigned char const golden[48] = {'T', 'A', 'G', 'H', 'D', '0', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,   0,   0,   0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,   0,   0,   0x98, 0, 0, 0, 104, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(b.data(), golden, sizeof golden), 0);
    for (size_t i = 48; i < 200; ++i) ASSERT_EQ(b[i], 0) << i;
    // 96 is the smallest record: its length field becomes 96 - 96 = 0. One byte less would make
    // that number negative, and the call refuses it.
    ASSERT_TRUE(dmchunkhelper::FillChunkPadRecord(b.data(), 96, 1));
    EXPECT_EQ(b[0x27], 0);
    EXPECT_FALSE(dmchunkhelper::FillChunkPadRecord(b.data(), 95, 1));
    // The buffer is one byte larger than the limit, so the refusal of 65537 is due to the length
    // rule and not to lack of room. 65536 itself is still accepted.
    std::vector<char> big(65537);
    EXPECT_TRUE(dmchunkhelper::FillChunkPadRecord(big.data(), 65536, 1));
    EXPECT_FALSE(dmchunkhelper::FillChunkPadRecord(big.data(), 65537, 1));
}

// The size is 2048 bytes for the header plus 10240 per file, rounded up to whole blocks. For one
// file that is 12288: exactly 24 blocks of 512, but 13 blocks of 1000, giving 13000.
TEST_F(ChunkFormatsTest, TrailerSizeRule) {
    Add(5, 100);
    int size = 0;
    struct {
        int block, files, want;
    } const cases[] = {{65536, 1, 65536}, {512, 1, 12288}, {512, 0, 2048}, {1000, 1, 13000}, {4096, 3, 32768}};
    // The file count comes in as an argument here, so the rows do not depend on the single file
    // added to ci.
    for (auto const& c : cases) {
        ASSERT_TRUE(ci.calculateMaxChunkMapTrailerSize(c.block, size, c.files));
        EXPECT_EQ(size, c.want) << c.block << " " << c.files;
    }
    // A block size of 0 cannot be rounded to; the call fails and clears size. In the next case
    // 300000 files need 2048 + 300000 * 10240 = 3072002048 bytes, more than an int can hold.
    EXPECT_FALSE(ci.calculateMaxChunkMapTrailerSize(0, size, 1));
    EXPECT_EQ(size, 0);
    // Computed in 64 bits: a size past 2 GiB is refused, not wrapped.
    EXPECT_FALSE(ci.calculateMaxChunkMapTrailerSize(65536, size, 300000));
    EXPECT_EQ(std::vector<char>(Trailer(65536)).size(), 65536u);
    EXPECT_EQ(Trailer(512).size(), 12288u);
}

// Of three files only 5 and 9 have data. File 7 gets no section and leaves no gap: file 9 moves
// into the second slot, at 2048 + 10240 = 12288, and the header counts 2 files.
TEST_F(ChunkFormatsTest, TrailerPutsSectionsOfFilesWithDataAtFixedSlotsAndParsesBack) {
    Add(5, 100).m_closeState = 1;
    Add(7, 0);
    CDMArchFileInfo& r9 = Add(9, 40);
    r9.m_dataEncKey = "DK";
    r9.m_rsaPriKey = "RK";
    r9.m_encryptionType = 3;
    // Two different key texts are given, and the trailer must carry the second one, K2TRAILER.
    ci.setHardwareEncryptionKeyAndClientNameUsed("K1", "K2TRAILER", "cl", "", false);
    // This id is above the signed 32-bit limit of 2147483647, so printing it as a signed int would
    // give a negative number.
    ci.setSIDBEngineId(3000000000u);
    std::vector<char> t = Trailer(512);
    ASSERT_EQ(t.size(), 512u * 44);  // 2 x 10240 + 2048 = 22528 = 44 blocks exactly
    // The string ends at the NUL behind the header text. The totals add up over both files:
    // physical 100 + 40 = 140, logical 200 + 80 = 280.
    std::string const header(t.data());
    EXPECT_EQ(header,
              "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 22528\nNumberOfArchFilesInChunk 2\nArdmeshId 2\nChunkId "
              "1234\nArchGroupId 3\nCopyId 7\nStreamId 6\nMediaGroupId 4\nFileMarkNumber 3\nVolumeId "
              "41\nTotalPhysicalChunkSize 140\nTotalLogicalChunkSize 280\nTesmarVersion 11.32\nuniqueMediaIdString "
              "MEDIA-XYZ\nHwEncKey K2TRAILER\nSIDBEngineId 3000000000\nCargohostVersion 11.32.7\n");
    // The rest of a slot is filled with the character '0', not with zero bytes; the single NUL in
    // front of it marks where the text ends.
    for (size_t i = header.size() + 1; i < 2048; ++i) ASSERT_EQ(t[i], '0') << i;
    // First section slot, directly after the 2048-byte header. The empty keys still get a line
    // with a blank after the name, so the field order stays complete for the parser.
    std::string const s0(t.data() + 2048);
    EXPECT_EQ(s0,
              "ArchiveFileVersion 2\nArchFileId 5\nIsArchFileClosed 1\nAppId 55\nJobId 905\nCreateJobId 805\nAppType "
              "29\nBackupLevel 1\nBackupTime 1700000000\nFileType 1\nFileSeqNo 1\nClientName client5\nArchiveFileName "
              "AF5\nChunkSeqNumber 2\nPhysicalSizeInChunk 100\nLogicalSizeInChunk 200\nPhysicalOffsetForChunk "
              "5000\nLogicalOffsetForChunk 7000\nEncryptionType 0\nNeedPassPhrase 0\nDataEncKey \nRsaPriKey "
              "\nObjNameForNAS N/A\nObjNameVersionForNAS 0\n");
    // 34 is the length of the two compared lines, 21 + 13 characters including their line feeds.
    EXPECT_EQ(std::strncmp(t.data() + 12288, "ArchiveFileVersion 2\nArchFileId 9\n", 34), 0);
    EXPECT_EQ(t[2048 + s0.size()], '\0');
    EXPECT_EQ(t[2048 + s0.size() + 1], '0');
    EXPECT_EQ(t.back(), '0');
    int size = 0;
    std::vector<char> copy = t;
    // The size comes from the TrailerSize line in the header, which allows a reader to learn how
    // much belongs to the trailer before parsing the sections.
    ASSERT_TRUE(ci.GetChunkMapTrailerSize(copy.data(), static_cast<int>(copy.size()), size));
    EXPECT_EQ(size, 22528);

    // Reads the same bytes back; each section becomes one CDMArchFileInfo, in slot order, so file
    // 5 is at the front and file 9 at the back.
    ChunkMapTrailerInfo info;
    ASSERT_EQ(ci.parseChunkMapTrailer(t.data(), static_cast<int>(t.size()), info), 0);
    EXPECT_EQ(info.m_version, 5);
    EXPECT_EQ(info.m_trailerSize, 22528);
    EXPECT_EQ(info.m_chunkId, 1234);
    EXPECT_EQ(info.m_ardmeshId, 2);
    EXPECT_EQ(info.m_archGroupId, 3);
    EXPECT_EQ(info.m_copyId, 7);
    EXPECT_EQ(info.m_streamId, 6);
    EXPECT_EQ(info.m_mediaGroupId, 4);
    EXPECT_EQ(info.m_fileMarkNumber, 3);
    EXPECT_EQ(info.m_volumeId, 41);
    EXPECT_EQ(info.m_totalPhysicalSize, 140);
    EXPECT_EQ(info.m_totalLogicalSize, 280);
    EXPECT_STREQ(info.m_tesmarVersion, "11.32");
    EXPECT_STREQ(info.m_uniqueMediaIdString, "MEDIA-XYZ");
    EXPECT_STREQ(info.m_hwKeyText, "K2TRAILER");
    ASSERT_EQ(info.m_archFiles.size(), 2u);
    CDMArchFileInfo const& a = info.m_archFiles.front();
    EXPECT_EQ(a.m_archFileId, 5);
    EXPECT_EQ(a.m_closeState, 1);
    EXPECT_EQ(a.m_jobId, 905);
    EXPECT_EQ(a.m_createJobId, 805);
    EXPECT_EQ(a.m_appId, 55);
    EXPECT_EQ(a.m_appType, 29);
    EXPECT_EQ(a.m_backupTime, 1700000000);
    EXPECT_EQ(a.m_clientName, "client5");
    EXPECT_EQ(a.m_archiveFileName, "AF5");
    EXPECT_EQ(a.m_chunkSeqNumber, 2);
    EXPECT_EQ(a.m_physicalSizeInChunk, 100);
    EXPECT_EQ(a.m_logicalSizeInChunk, 200);
    EXPECT_EQ(a.m_physicalStartOffset, 5000);
    EXPECT_EQ(a.m_logicalStartOffset, 7000);
    EXPECT_EQ(a.m_nasObjName, "N/A");
    // The second section is found by its fixed slot, not by searching for text. Its keys are
    // checked because they are empty in the first section.
    CDMArchFileInfo const& b = info.m_archFiles.back();
    EXPECT_EQ(b.m_archFileId, 9);
    EXPECT_EQ(b.m_encryptionType, 3);
    EXPECT_EQ(b.m_dataEncKey, "DK");
    EXPECT_EQ(b.m_rsaPriKey, "RK");
}

// Metadata strings start right after the last section slot, at 12288 for one file, each ended by a
// line feed. They count towards the size: 12288 + 9 = 12297, rounded up to 25 blocks of 512 =
// 12800.
TEST_F(ChunkFormatsTest, MetadataStringsFollowTheSectionsAndOverrunningOnesAreDropped) {
    Add(5, 100);
    ci.SetMetaDataString({"META one"});
    std::vector<char> t = Trailer(512);
    ASSERT_EQ(t.size(), 12800u);
    EXPECT_EQ(std::string(t.data() + 12288, 9), "META one\n");
    // Behind the metadata the block is filled with NUL bytes, unlike the '0' characters used
    // inside the header and section slots.
    for (size_t i = 12297; i < t.size(); ++i) ASSERT_EQ(t[i], '\0') << i;

    ci.ResetChunkInfo();  // drops the metadata strings
    // The reset leaves file 5 without data in the new chunk, so it is given a size again. The new
    // string needs 100 + 1 bytes: 12288 + 101 = 12389, which rounds up to 12800.
    ci.incrementSize(5, 100, 100, 100, false, false);
    ci.SetMetaDataString({std::string(100, 'a')});
    int size = 0;
    ASSERT_TRUE(ci.calculateMaxChunkMapTrailerSize(512, size, 1));
    EXPECT_EQ(size, 12800);
}

// The trailer build asks the archive manager for the NAS object name and version when a host name
// is given. The file here has application type 13 and is in its first chunk.
TEST_F(ChunkFormatsTest, NdmpFirstChunkTakesItsNasObjectFromTheArchiveManager) {
    // The ids repeat those from SetUp and Add(5, ...), because the lookup has to find this entry
    // by what ci knows about the file.
    CreateAfileArgsDS_t a;
    a.uArdmeshId = 2;
    a.uArchGroupId = 3;
    a.uArchFileId = 5;
    a.uCopyId = 7;
    a.sNasObjectName = "/vol/vol1";
    a.ullNasObjectVersion = 42;
    ASSERT_FALSE(ArchiveManagerDS().createAfile(a).IsError());
    CDMArchFileInfo& r = Add(5, 100);
    r.m_appType = 13;
    r.m_chunkSeqNumber = 1;
    // Builds a trailer for one host name and returns the text of the first section. It accepts a
    // null buffer, so a failed build is reported as a mismatch and not as a crash.
    auto section = [&](std::string const& host) {
        char* buf = nullptr;
        int size = 0;
        EXPECT_TRUE(ci.prepareChunkMapTrailer(512, buf, size, host));
        std::string const text = buf ? std::string(buf + 2048) : std::string();
        ChunkInfo::freeChunkMapTrailer(buf);
        return text;
    };
    char const* const lookup = "ArchiveManagerDS::getAfileInfo";
    std::string const unchanged = "ObjNameForNAS N/A\nObjNameVersionForNAS 0\n";
    EXPECT_NE(section("").find(unchanged), std::string::npos);  // no host name: no lookup
    EXPECT_EQ(zqcontrol::Recorder::Count(lookup), 0u);
    // Only the first lookup is made to fail. The following build must therefore succeed with the
    // old values, and the one after that asks again, which gives the count of 2 at the end.
    zqcontrol::Faults::FailNth(lookup, 1, FXErrorUtil::kFamilyMM, ArchiveManagerDS::kErrNoSuchArchFile);
    EXPECT_NE(section("mahost").find(unchanged), std::string::npos);  // a failed lookup keeps the values
    EXPECT_NE(section("mahost").find("ObjNameForNAS /vol/vol1\nObjNameVersionForNAS 42\n"), std::string::npos);
    // The answer is also stored in the record held by ci, seen here through the reference obtained
    // from Add.
    EXPECT_EQ(r.m_nasObjName, "/vol/vol1");
    EXPECT_EQ(r.m_nasObjVersion, 42u);
    EXPECT_EQ(zqcontrol::Recorder::Count(lookup), 2u);
}

// Text is never cut to fit. A file name of 10300 characters exceeds its 10240-byte section slot
// and a version of 2100 exceeds the 2048-byte header, so each build fails even though the
// 65536-byte block has room to spare.
TEST_F(ChunkFormatsTest, TextsThatDoNotFitTheirSlotFailTheBuild) {
    Add(5, 100).m_archiveFileName = std::string(10300, 'n');
    // Starts as a non-null value so that the null check proves the failed call reset the pointer.
    // It must not be dereferenced or freed.
    char* buf = reinterpret_cast<char*>(1);
    int size = 0;
    EXPECT_FALSE(ci.prepareChunkMapTrailer(65536, buf, size));
    EXPECT_EQ(buf, nullptr);
    // Repairs the section so that the next failure can come from the header text alone.
    ci.getArchFilePtrFromMap(5)->m_archiveFileName = "ok";
    ci.setAHVersion(std::string(2100, 'v'));
    EXPECT_FALSE(ci.prepareChunkMapTrailer(65536, buf, size));
    ci.setAHVersion("11");
    ASSERT_TRUE(ci.prepareChunkMapTrailer(65536, buf, size));
    ChunkInfo::freeChunkMapTrailer(buf);

    // The writer's build answers with the trailer-build error code whenever no trailer comes.
    EXPECT_EQ(dmchunkhelper::BuildChunkMapTrailer(ci, 65536, "", buf, size), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 65536);
    ChunkInfo::freeChunkMapTrailer(buf);
    ci.setAHVersion(std::string(2100, 'v'));
    EXPECT_EQ(dmchunkhelper::BuildChunkMapTrailer(ci, 65536, "", buf, size), DmErr::kTrailerBuild);
    EXPECT_EQ(buf, nullptr);
    ci.setAHVersion("11");
    // A block size of 0 ends in the same error code as oversized text, and buf is null again, so
    // the caller has nothing to free.
    EXPECT_EQ(dmchunkhelper::BuildChunkMapTrailer(ci, 0, "", buf, size), DmErr::kTrailerBuild);
    EXPECT_EQ(buf, nullptr);
}

using zqtest::ChunkMapTrailerText;

// A version 1 header with two traps: VolumeId is not a number, and HwEncKey follows the last field
// that a version 1 reader takes.
std::string const kHeader1 =
    "CHUNK_MAP_TRAILER_VERSION 1\nTrailerSize 12288\nNumberOfArchFilesInChunk 1\nArdmeshId 2\nChunkId 8\nVolumeId "
    "x\nTotalPhysicalChunkSize 10\nTotalLogicalChunkSize 10\nuniqueMediaIdString M1\nHwEncKey SHOULDNOTREAD\n";
// A version 1 section. Reading ends at RsaPriKey, so the ObjNameForNAS line must be left alone.
std::string const kSection1 =
    "ArchiveFileVersion 1\nArchFileId 4\nJobId 1\nCreateJobId 1\nPhysicalSizeInChunk 10\nLogicalSizeInChunk "
    "10\nPhysicalOffsetForChunk 0\nLogicalOffsetForChunk 0\nDataEncKey \nRsaPriKey R\nObjNameForNAS X\n";

// Older trailers have fewer fields, so the parser must stop by version and not by what text
// follows. uniqueMediaIdString is the last header field read, and the key behind it stays out of
// the result.
TEST_F(ChunkFormatsTest, VersionOneTrailerStopsEarlyAndLenientNumbersReadAsZero) {
    std::string t = ChunkMapTrailerText(kHeader1, {kSection1});
    ChunkMapTrailerInfo info;
    // Set to 99 to tell a field that was read as 0 from one that was skipped. An unreadable
    // VolumeId is stored as 0 and the parse goes on, whereas an unreadable ChunkId in a later test
    // refuses the whole trailer.
    info.m_volumeId = 99;
    ASSERT_EQ(ci.parseChunkMapTrailer(t.data(), static_cast<int>(t.size()), info), 0);
    EXPECT_EQ(info.m_volumeId, 0);
    EXPECT_STREQ(info.m_hwKeyText, "");
    EXPECT_STREQ(info.m_uniqueMediaIdString, "M1");
    ASSERT_EQ(info.m_archFiles.size(), 1u);
    EXPECT_EQ(info.m_archFiles.front().m_rsaPriKey, "R");
    EXPECT_EQ(info.m_archFiles.front().m_nasObjName, "");
}

// Each row damages one thing and must give -1. Together they cover the limits on names and values,
// the section count, and lengths that end inside the header or a section.
TEST_F(ChunkFormatsTest, TrailerParserRefusesBadInputWithoutReadingPastIt) {
    std::string const good = ChunkMapTrailerText(kHeader1, {kSection1});
    std::string const longValue = "HwEncKey " + std::string(5000, 'k') + "\n";
    struct Case {
        char const* what;
        std::string text;
        // Lets a row claim fewer bytes than its text has. With 2048 + 100 the header is complete
        // but the first section breaks off after 100 bytes.
        int length;  // -1: the whole text
    };
    std::vector<Case> const cases = {
        {"chunk id not a number",
         ChunkMapTrailerText("CHUNK_MAP_TRAILER_VERSION 5\nChunkId abc\nHwEncKey \n", {}), -1},
        {"name of 64 characters", ChunkMapTrailerText("CHUNK_MAP_TRAILER_VERSION 5\n" + std::string(64, 'N') + " 1\n", {}), -1},
        {"value without line feed", ChunkMapTrailerText("CHUNK_MAP_TRAILER_VERSION 5\nTesmarVersion 11", {}), -1},
        {"header ends before HwEncKey", std::string("CHUNK_MAP_TRAILER_VERSION 5\nChunkId 1\n"), -1},
        {"section beyond the length", good, 2048 + 100},
        {"section count past the text",
         ChunkMapTrailerText("CHUNK_MAP_TRAILER_VERSION 5\nNumberOfArchFilesInChunk 3\nChunkId 1\nTotalPhysicalChunkSize "
                     "1\nTotalLogicalChunkSize 1\nHwEncKey \n",
                     {kSection1}),
         -1},
        {"negative section count",
         ChunkMapTrailerText("CHUNK_MAP_TRAILER_VERSION 5\nNumberOfArchFilesInChunk -1\nHwEncKey \n", {}), -1},
        {"section job id garbage", ChunkMapTrailerText(kHeader1, {"ArchiveFileVersion 2\nJobId q\n"}), -1},
        {"section truncated", ChunkMapTrailerText(kHeader1, {"ArchiveFileVersion 2\nArchFileId 4\n"}), -1},
        {"overlong value", ChunkMapTrailerText("CHUNK_MAP_TRAILER_VERSION 5\n" + longValue, {}), -1},
        {"engine id not unsigned", ChunkMapTrailerText("CHUNK_MAP_TRAILER_VERSION 5\nSIDBEngineId -4\n", {}), -1},
        {"garbage", std::string(3000, '\xff'), -1},
        {"empty", std::string(), -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        int const len = c.length < 0 ? static_cast<int>(c.text.size()) : c.length;
        // Exactly the given bytes on the heap, so that a read past them is caught.
        std::unique_ptr<char[]> bytes(new char[static_cast<size_t>(len) + 1]);
        std::memcpy(bytes.get(), c.text.data(), static_cast<size_t>(len));
        ChunkMapTrailerInfo info;
        EXPECT_EQ(ci.parseChunkMapTrailer(bytes.get(), len, info), -1);
    }
    ChunkMapTrailerInfo info;
    EXPECT_EQ(ci.parseChunkMapTrailer(nullptr, 10, info), -1);
    int size = 0;
    // A trailer size of 0 is refused even though the line is well formed.
    std::string noSize = "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 0\n";
    EXPECT_FALSE(ci.GetChunkMapTrailerSize(noSize.data(), static_cast<int>(noSize.size()), size));
    EXPECT_FALSE(ci.GetChunkMapTrailerSize(nullptr, 100, size));
}

// Produces a valid version 2 archive file header in which only name and version vary. Both may
// contain blanks, and the job id 9000000000 needs more than 32 bits.
std::string HeaderV2(std::string const& name, std::string const& version = "11.32 SP4") {
    return "ARCHIVE_FILE_HEADER_VERSION 2 \n HeaderSize 512 \n FileId 77 \n FileSeqNo 1 \n StreamId 6 \n "
           "ArchiveFileGroup grp \n AgroupId 3 \n CopyId 7 \n AppId 55 \n JobId 9000000000\n AppType 29 \n BackupLevel "
           "1 \n BackupTime 1700 \n FileType 1 \n SubAppType 2 \n ClientName host1 \n ArchiveFileName " +
           name + " \n TesmarVersion " + version + " \n ARCHIVE_FILE_HEADER_END 2 \n";
}

// Swaps the first occurrence only. If the text is not there, the test is marked as failed;
// otherwise an unchanged, valid input could pass for the damaged one.
std::string Replaced(std::string text, std::string const& from, std::string const& to) {
    size_t const at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The program log goes to a file in the working directory: run the call in the test's own
// folder and look for the text among the lines it added.
template <class Call>
bool Logs(std::string const& folder, std::string const& text, Call call) {
    // The log name is relative, so removing, writing and opening the file must all happen while
    // the folder is current. Once open, the stream keeps working after the old directory is
    // restored.
    std::filesystem::path const old = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    std::filesystem::remove(zqlog::kDefaultLogName);
    call();
    std::ifstream in(zqlog::kDefaultLogName);
    std::filesystem::current_path(old);
    std::string line;
    // If the call logged nothing, the file does not exist, the stream is in a failed state and the
    // loop ends at once with false.
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Every successful parse appends one entry to the same list, so a version 2 header, a version 1
// header and a trailer give three entries in that order.
TEST_F(ChunkFormatsTest, ArchiveFileHeadersAndTrailersBecomeDrEntries) {
    DrReaderMetaData md;
    ASSERT_EQ(ci.ParseArchiveFileHeader(HeaderV2("my file name").c_str(), md), 0);
    ASSERT_EQ(ci.ParseArchiveFileHeader("ARCHIVE_FILE_HEADER_VERSION 1 \n HeaderSize 512 \n FileId 78 \n FileSeqNo 1 "
                                        "\n StreamId 6 \n ArchiveFileGroup g \n AgroupId 3 \n CopyId 7 \n AppId 5 \n "
                                        "ARCHIVE_FILE_HEADER_END 1 \n",
                                        md),
              0);
    ASSERT_EQ(ci.ParseArchiveFileTrailer(
                  "ARCHIVE_FILE_TRAILER_VERSION 2 \n TrailerSize 600 \n FileId 79 \n FileSeqNo 1 \n StreamId 6 \n "
                  "ArchiveFileGroup grp \n AgroupId 3 \n CopyId 7 \n AppId 55 \n JobId 12\n AppType 29 \n BackupLevel 1 "
                  "\n BackupTime 1700 \n FileType 1 \n SubAppType 2 \n ClientName host1 \n ArchiveFileName a b \n "
                  "TesmarVersion 11 x \n PhysicalFileSize 100\nLogicalFileSize 200\nARCHIVE_FILE_TRAILER_END 2 \n",
                  md),
              0);
    ASSERT_EQ(md.aFileList.size(), 3u);
    auto it = md.aFileList.begin();
    EXPECT_EQ(it->headerSize, 512);
    EXPECT_EQ(it->aFileId, 77);
    EXPECT_EQ(it->jobId, 9000000000);
    // The text has a single JobId, and it fills both job fields of the entry.
    EXPECT_EQ(it->createJobId, 9000000000);
    EXPECT_EQ(it->subAppType, 2);
    EXPECT_STREQ(it->clientName, "host1");
    EXPECT_STREQ(it->aFileName, "my file name");
    EXPECT_STREQ(it->tesmarVersion, "11.32 SP4");
    EXPECT_STREQ(it->archiveFileGroup, "grp");
    EXPECT_EQ(it->headerVersion, 2);
    EXPECT_FALSE(it->isAFileClosed);
    ++it;
    // A version 1 header stops at AppId. The job id is therefore 0 and the names get readable
    // placeholders instead of empty strings.
    EXPECT_EQ(it->aFileId, 78);
    EXPECT_EQ(it->jobId, 0);
    EXPECT_STREQ(it->clientName, "<unknown client>");
    EXPECT_STREQ(it->aFileName, "<unknown archive file name>");
    EXPECT_STREQ(it->tesmarVersion, "<unknown tesmar version string>");
    ++it;
    // An entry from a trailer has a trailer size and no header size, and it is marked as closed;
    // the two entries made from headers are not.
    EXPECT_EQ(it->trailerSize, 600);
    EXPECT_EQ(it->headerSize, 0);
    EXPECT_EQ(it->trailerVersion, 2);
    EXPECT_TRUE(it->isAFileClosed);
    EXPECT_STREQ(it->aFileName, "a b");
    EXPECT_STREQ(it->tesmarVersion, "11 x");

    // A client name with blanks keeps its first word; the archive file is still read back.
    DrReaderMetaData blanks;
    ASSERT_EQ(ci.ParseArchiveFileHeader(Replaced(HeaderV2("f"), "ClientName host1", "ClientName my host").c_str(),
                                        blanks),
              0);
    ASSERT_EQ(blanks.aFileList.size(), 1u);
    EXPECT_STREQ(blanks.aFileList.front().clientName, "my");
    EXPECT_STREQ(blanks.aFileList.front().aFileName, "f");

    // The text names the logical size first while the arguments take the physical one first. The
    // different values 80 and 100 would reveal a swap.
    int64_t phys = 0, log = 0;
    ASSERT_EQ(ci.ParseChunkTrailer("CHUNK_TRAILER_VERSION 1 \n TrailerSize 512 \n FileId 1 \n FileSeqNo 1 \n "
                                   "ChunkSeqNo 2 \n ChunkVol 41 \n ChunkVolFM 3 \n ChunkLogicalSize 100 \n "
                                   "ChunkPhysicalSize 80 \n CHUNK_TRAILER_END 1 \n",
                                   phys, log),
              0);
    EXPECT_EQ(phys, 80);
    EXPECT_EQ(log, 100);
    // The keywords are 27 and 28 characters long, and a length one short of the keyword is not
    // accepted.
    EXPECT_TRUE(ChunkInfo::IsArchiveHeader("ARCHIVE_FILE_HEADER_VERSION", 27));
    EXPECT_FALSE(ChunkInfo::IsArchiveHeader("ARCHIVE_FILE_HEADER_VERSION", 26));
    EXPECT_TRUE(ChunkInfo::IsArchiveTrailer("ARCHIVE_FILE_TRAILER_VERSION", 28));
    EXPECT_FALSE(ChunkInfo::IsArchiveTrailer("ARCHIVE_FILE_HEADER_VERSION 1", 29));
}

// Refusals of the archive file readers. Versions other than 1 and 2, missing or misordered
// keywords, out-of-range numbers and overlong fields must all leave the list empty.
TEST_F(ChunkFormatsTest, ArchiveTextReadersRefuseBadText) {
    // The fixed text of about 330 characters plus 900 goes past the limit. The row with a
    // 200-character name stays well below it, so that row tests the limit on the name itself.
    std::string const beyond = HeaderV2(std::string(900, 'n'));  // end marker past 1,023 characters
    struct {
        char const* what;
        std::string text;
        bool trailer;
    } const cases[] = {
        {"version 3", "ARCHIVE_FILE_HEADER_VERSION 3 \n HeaderSize 1 \n", false},
        {"no version number", "ARCHIVE_FILE_HEADER_VERSION x \n", false},
        {"keyword missing", "ARCHIVE_FILE_HEADER_VERSION 1 \n HeaderSize 512 \n FileId 78 \n StreamId 6 \n", false},
        {"keywords out of order",
         "ARCHIVE_FILE_HEADER_VERSION 1 \n FileId 78 \n HeaderSize 512 \n FileSeqNo 1 \n StreamId 6 \n "
         "ArchiveFileGroup g \n AgroupId 3 \n CopyId 7 \n AppId 5 \n",
         false},
        {"number out of range", HeaderV2("n").replace(HeaderV2("n").find("512"), 3, "99999999999"), false},
        {"end marker beyond the copied text", beyond, false},
        {"name longer than its work area", HeaderV2(std::string(200, 'n')), false},
        {"group longer than its work area",
         "ARCHIVE_FILE_HEADER_VERSION 1 \n HeaderSize 512 \n FileId 78 \n FileSeqNo 1 \n StreamId 6 \n "
         "ArchiveFileGroup " + std::string(100, 'g') + " \n AgroupId 3 \n CopyId 7 \n AppId 5 \n",
         false},
        {"no blank before the next keyword", HeaderV2("").replace(HeaderV2("").find(" \n TesmarVersion"), 3, ""), false},
        {"trailer without LogicalFileSize",
         "ARCHIVE_FILE_TRAILER_VERSION 1 \n HeaderSize 512 \n FileId 78 \n FileSeqNo 1 \n StreamId 6 \n "
         "ArchiveFileGroup g \n AgroupId 3 \n CopyId 7 \n AppId 5 \n PhysicalFileSize 10\nARCHIVE_FILE_TRAILER_VERSION 1 \n",
         true},
        {"trailer garbage", std::string(2000, 'A'), true},
        {"header size followed by text", Replaced(HeaderV2("n"), "HeaderSize 512", "HeaderSize 512 junk"), false},
        {"file id followed by text", Replaced(HeaderV2("n"), "FileId 77", "FileId 77 more"), false},
        {"job id followed by text", Replaced(HeaderV2("n"), "JobId 9000000000", "JobId 9000000000 9"), false},
        {"group of two words", Replaced(HeaderV2("n"), "ArchiveFileGroup grp", "ArchiveFileGroup grp x"), false},
        {"trailer size followed by text", Replaced("ARCHIVE_FILE_TRAILER_VERSION 1 \n HeaderSize 512 \n FileId 78 \n FileSeqNo 1 \n StreamId 6 \n "
         "ArchiveFileGroup g \n AgroupId 3 \n CopyId 7 \n AppId 5 \n PhysicalFileSize 10\nLogicalFileSize 20\n"
         "ARCHIVE_FILE_TRAILER_VERSION 1 \n", "PhysicalFileSize 10", "PhysicalFileSize 10 x"),
         true},
        {"empty", "", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        DrReaderMetaData md;
        std::vector<char> bytes(c.text.begin(), c.text.end());
        // These parsers take no length, so the copy needs its own terminator, which is also the
        // last byte they may read.
        bytes.push_back('\0');
        int const rc = c.trailer ? ci.ParseArchiveFileTrailer(bytes.data(), md) : ci.ParseArchiveFileHeader(bytes.data(), md);
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(md.aFileList.empty());
    }
    // Checks that a refusal can be told from the log, with a different message for headers and for
    // trailers.
    struct {
        std::string text;
        bool trailer;
        char const* log;
    } const logged[] = {
        {Replaced(HeaderV2("n"), "FileId 77", "FileId 77 more"), false, "Incorrect archive file header string ["},
        {Replaced("ARCHIVE_FILE_TRAILER_VERSION 1 \n HeaderSize 512 \n FileId 78 \n FileSeqNo 1 \n StreamId 6 \n "
         "ArchiveFileGroup g \n AgroupId 3 \n CopyId 7 \n AppId 5 \n PhysicalFileSize 10\nLogicalFileSize 20\n"
         "ARCHIVE_FILE_TRAILER_VERSION 1 \n", "PhysicalFileSize 10", "PhysicalFileSize 10 x"), true,
         "Invalid archive file trailer version string ["},
    };
    for (auto const& c : logged) {
        SCOPED_TRACE(c.log);
        DrReaderMetaData md;
        EXPECT_TRUE(Logs(Home(), c.log, [&] {
            EXPECT_EQ(c.trailer ? ci.ParseArchiveFileTrailer(c.text.c_str(), md)
                                : ci.ParseArchiveFileHeader(c.text.c_str(), md),
                      -1);
        }));
    }
    // The trailer from the refused rows without the added x. It is accepted, so the x alone caused
    // the refusals. In this version 1 form the size is called HeaderSize and the closing line
    // repeats the version keyword.
    DrReaderMetaData accepted;
    ASSERT_EQ(ci.ParseArchiveFileTrailer("ARCHIVE_FILE_TRAILER_VERSION 1 \n HeaderSize 512 \n FileId 78 \n FileSeqNo 1 \n StreamId 6 \n "
         "ArchiveFileGroup g \n AgroupId 3 \n CopyId 7 \n AppId 5 \n PhysicalFileSize 10\nLogicalFileSize 20\n"
         "ARCHIVE_FILE_TRAILER_VERSION 1 \n", accepted), 0);
    // Marker values: after three refusals, for truncated text, an extra word behind ChunkVol and
    // an unsupported version 2, both must be unchanged. A caller's sizes are thus written only
    // when the whole chunk trailer is valid.
    int64_t phys = 5, log = 6;
    EXPECT_EQ(ci.ParseChunkTrailer("CHUNK_TRAILER_VERSION 1 \n TrailerSize 512 \n FileId 1 \n", phys, log), -1);
    EXPECT_TRUE(Logs(Home(), "Invalid chunk trailer [", [&] {
        EXPECT_EQ(ci.ParseChunkTrailer("CHUNK_TRAILER_VERSION 1 \n TrailerSize 512 \n FileId 1 \n FileSeqNo 1 \n "
                                       "ChunkSeqNo 2 \n ChunkVol 41 more \n ChunkVolFM 3 \n ChunkLogicalSize 100 \n "
                                       "ChunkPhysicalSize 80 \n CHUNK_TRAILER_END 1 \n",
                                       phys, log),
                  -1);
    }));
    EXPECT_EQ(ci.ParseChunkTrailer("CHUNK_TRAILER_VERSION 2 \n TrailerSize 512 \n FileId 1 \n FileSeqNo 1 \n "
                                   "ChunkSeqNo 2 \n ChunkVol 41 \n ChunkVolFM 3 \n ChunkLogicalSize 100 \n "
                                   "ChunkPhysicalSize 80 \n CHUNK_TRAILER_END 1 \n",
                                   phys, log),
              -1);
    EXPECT_EQ(phys, 5);
    EXPECT_EQ(log, 6);
}

}  // namespace
