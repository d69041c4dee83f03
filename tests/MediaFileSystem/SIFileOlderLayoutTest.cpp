// SIFile, the SFile data-file reader, on the older layouts: per-object data files found
// through the chunk block probe (SI version 0), and objects behind a 496-byte reference
// header (SI version 1), whole and damaged.
#include <cerrno>
#include <cstring>

#include "hostkit/TestCompactor.h"
#include "platform/base/ZqAssert.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/MediaFileSystem/SIFileFixture.h"

namespace {

using zqcontrol::Faults;

// Lays out metadata and data files byte by byte, so that a test can place a tag or reference
// header at a chosen offset and then cut or damage the file.
class SIFileOlderLayoutTest : public SIFileTest {
protected:
    std::string MetadataPath(int64_t chunk) const {
        return ChunkDir(chunk) + "/CHUNK_META_DATA_" + std::to_string(chunk);
    }
    static std::vector<char> Header128() { return SFileHeader(); }
    // Writes in place and grows the file only when needed, filling a gap with zeros. Placing 96
    // bytes at 0x8000 in an empty file gives 32864 bytes, the first 32768 of them zero.
    static void Put(std::vector<char>& file, size_t at, std::vector<char> const& bytes) {
        if (file.size() < at + bytes.size()) file.resize(at + bytes.size());
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(at));
    }
    // Short text is padded with NULs, while text that fills the size gets no terminator.
    // Text("10DHGAT", 16) is seven letters and nine NULs.
    static std::vector<char> Text(char const* text, size_t size) {
        std::vector<char> v(size, '\0');
        std::memcpy(v.data(), text, std::min(size, std::strlen(text)));
        return v;
    }
};

// ---------------------------------------------------------------------------------------
// SI version 0

TEST_F(SIFileOlderLayoutTest, PerObjectFileIsFoundThroughTheChunkBlockProbe) {
    struct Case {
        char const* name;
        size_t firstTag;  // 0: none
        // Zero keeps the file as long as its contents. Otherwise this is the final size: 0x8007
        // leaves just the seven letters of the tag at 0x8000, without the NUL behind them.
        size_t fileSize;
        int result;
    };
    // Tags are found at the doubling offsets from 32 KiB to 512 KiB. An offset between two of
    // these, or beyond the last, makes the open fail even though the tag itself is intact.
    Case const cases[] = {
        {"32 KiB", 0x8000, 0, 0},
        {"64 KiB", 0x10000, 0, 0},
        {"128 KiB", 0x20000, 0, 0},
        {"256 KiB", 0x40000, 0, 0},
        {"512 KiB", 0x80000, 0, 0},
        {"1 MiB is past the probe", 0x100000, 0, -1},
        {"48 KiB is no candidate", 0xC000, 0, -1},
        {"file under 32 KiB", 0, 1000, -1},
        {"tag cut to its first 7 bytes", 0x8000, 0x8007, -1},
    };
    std::vector<char> const stream = Pattern(700, 5);
    std::vector<char> data = Header128();
    Put(data, data.size(), Pattern(3000, 6));
    // The offset counts from the first tag, not from the start of the metadata file. With the tag
    // at 0x8000 the object's stream begins at 32768 + 4096 = 36864.
    constexpr unsigned long long kObjectOffset = 4096;
    int64_t chunk = 60;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own chunk, so metadata written for an earlier case cannot satisfy the
        // probe.
        ++chunk;
        std::vector<char> metadata(c.fileSize, '\0');
        if (c.firstTag) {
            Put(metadata, c.firstTag, Text("TAGHD01", 96));
            Put(metadata, c.firstTag + kObjectOffset, stream);
            // The cut comes last because the two Put calls have already grown the file past it, to
            // 37564 bytes in the cut-tag case.
            if (c.fileSize) metadata.resize(c.fileSize);
        }
        Write(MetadataPath(chunk), metadata);
        Write(ChunkDir(chunk) + "/SFILE_1000-2000_3-4096", data);
        auto r = Reader(chunk);
        ASSERT_EQ(r->OpenDataFile_5(1000, 2000, 3, kObjectOffset, true), c.result);
        if (c.result != 0) continue;
        EXPECT_EQ(ReadMeta(*r, stream.size()), stream);
        // Ten bytes more than the file holds are requested, so the result also shows where it
        // ends. The 3128 bytes returned include the 128-byte header, which this layout does not
        // skip.
        EXPECT_EQ(ReadDataBytes(*r, data.size() + 10), data) << "the data file from its start";
    }
}

TEST_F(SIFileOlderLayoutTest, PerObjectFileMissingOrWithoutItsHeaderFailsTheOpen) {
    std::vector<char> metadata;
    // A valid first tag lets the probe succeed, so the failures that follow come from the data
    // file.
    Put(metadata, 0x8000, Text("TAGHD01", 96));
    Write(MetadataPath(61), metadata);
    auto r = Reader(61);
    EXPECT_EQ(r->OpenDataFile_5(1, 2, 3, 0, false), -1);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(r->GetLastError(), ENOENT));
    // With the last argument false the reader looks for the NFILE name: the error changes from
    // ENOENT to corrupt data once this file exists.
    Write(ChunkDir(61) + "/NFILE_1-2_3-0", Pattern(100, 1));
    EXPECT_EQ(r->OpenDataFile_5(1, 2, 3, 0, false), -1) << "not an SFile-format data file";
    EXPECT_TRUE(FXErrorUtil::IsMM(r->GetLastError(), MMErr::kCorruptData));
    std::filesystem::remove(MetadataPath(61));
    // A fresh reader cannot have the deleted metadata file open from an earlier call.
    auto fresh = Reader(61);
    EXPECT_EQ(fresh->OpenDataFile_5(1, 2, 3, 0, false), -1) << "no metadata file";
}

// ---------------------------------------------------------------------------------------
// SI version 1

class SIFileReferenceTest : public SIFileOlderLayoutTest {
protected:
    static constexpr unsigned long long kRefOffset = 200;
    static constexpr unsigned long long kLogical = 1000;
    static constexpr char kDataName[] = "SFILE_77-88_9-0";

    // The reference header as stored: tag header, name at 96, logical offset at 232,
    // IsPrimary at 292, all big-endian.
    static std::vector<char> ReferenceHeader(std::vector<char> const& name, unsigned long long logical,
                                             uint32_t isPrimary = 1) {
        std::vector<char> h(496, '\0');
        Put(h, 0, Text("TAGHD01", 8));
        Put(h, 96, name);
        // Big-endian storage puts 1000, or 0x3E8, into the eight bytes from 232 as six zeros
        // followed by 03 and E8.
        zqbe::Store<uint64_t>(h.data() + 232, logical);
        zqbe::Store<uint32_t>(h.data() + 292, isPrimary);
        return h;
    }

    // A chunk whose metadata file holds the reference header followed by the object's tag
    // stream, and the data file it names, with the block header at the logical offset.
    void WriteReferenced(int64_t chunk, std::vector<char> const& header, unsigned seed = 1,
                         char const* signature = "10DHGAT") {
        stream = Pattern(500, seed);
        std::vector<char> metadata(kRefOffset, '\0');
        Put(metadata, kRefOffset, header);
        // The tag stream starts directly behind the 496-byte header, at 200 + 496 = 696.
        Put(metadata, metadata.size(), stream);
        Write(MetadataPath(chunk), metadata);
        std::vector<char> file = Header128();
        Put(file, 128, Pattern(kLogical - 128, 99));
        // The filler ends at byte 999, so the 16-byte block header occupies 1000 to 1015 and the
        // object's data starts at 1016.
        Put(file, kLogical, Text(signature, 16));
        data = Pattern(2000, seed + 50);
        Put(file, file.size(), data);
        Write(ChunkDir(chunk) + "/" + kDataName, file);
    }

    // These hold what the latest WriteReferenced call stored. A test that writes a second chunk
    // must copy the first one's values beforehand.
    std::vector<char> stream, data;
};

TEST_F(SIFileReferenceTest, ObjectReadsTagStreamAfterTheHeaderAndDataAfterTheBlockHeader) {
    WriteReferenced(70, ReferenceHeader(Text(kDataName, 128), kLogical));
    auto r = Reader(70);
    ASSERT_EQ(r->OpenDataFile_1(kRefOffset), 0);
    EXPECT_EQ(ReadMeta(*r, stream.size()), stream);
    EXPECT_EQ(ReadDataBytes(*r, data.size()), data);
    unsigned got = 0;
    EXPECT_EQ(ReadDataBytes(*r, 5, &got).size(), 0u);
    EXPECT_EQ(got, 0u) << "end of the data file";

    // Compacted in front of the object: the logical offset still finds it.
    ASSERT_FALSE(zqtest::CompactSFile(fsParams, ChunkDir(70) + "/" + kDataName, {{128, 500}}).IsError());
    // The same reader opens the object again after the file has changed on disk, so a position
    // remembered from the first open would be wrong.
    ASSERT_EQ(r->OpenDataFile_1(kRefOffset), 0);
    EXPECT_EQ(ReadMeta(*r, stream.size()), stream);
    EXPECT_EQ(ReadDataBytes(*r, data.size()), data);

    // Compacted away: a hole, blamed on the data.
    ASSERT_FALSE(zqtest::CompactSFile(fsParams, ChunkDir(70) + "/" + kDataName, {{kLogical, 100}}).IsError());
    // A hole makes the open return -1 but records no error of its own, so the code from before the
    // call must still be there.
    CYjError const before = r->GetLastError();
    EXPECT_EQ(r->OpenDataFile_1(kRefOffset), -1);
    EXPECT_EQ(r->GetLastError().GetErrorCode(), before.GetErrorCode());
}

TEST_F(SIFileReferenceTest, DamagedHeadersAndNamesFailWithoutLeavingTheChunkFolder) {
    // The letters fill the entire 128-byte name field, leaving no room for a terminator.
    std::vector<char> noNul(128, 'A');
    struct Case {
        char const* name;
        std::vector<char> nameField;
        // Cuts count from the start of the file. kRefOffset + 300 leaves 300 of the header's 496
        // bytes, and kRefOffset + 96 leaves only its tag part.
        size_t cutMetadataAt;  // 0: whole
        // kLogical + 10 leaves ten of the block header's 16 bytes.
        size_t cutDataAt;
        char const* signature;
        int result;
        int64_t mmError;  // 0: the error is left alone
    };
    // The path case succeeds because only the last component is used, and the data file exists
    // only in the chunk's own folder. Names whose last component is empty, "." or ".." are
    // refused. In the last row a T replaces the signature's NUL, so comparing seven letters would
    // not be enough.
    Case const cases[] = {
        {"whole", Text(kDataName, 128), 0, 0, "10DHGAT", 0, 0},
        {"a path: its last component", Text("../../V_7/elsewhere/SFILE_77-88_9-0", 128), 0, 0, "10DHGAT", 0, 0},
        {"header cut short", Text(kDataName, 128), kRefOffset + 300, 0, "10DHGAT", -1, MMErr::kCorruptData},
        {"header cut after its tag", Text(kDataName, 128), kRefOffset + 96, 0, "10DHGAT", -1, MMErr::kCorruptData},
        {"name without its NUL", noNul, 0, 0, "10DHGAT", -1, MMErr::kCorruptData},
        {"empty name", Text("", 128), 0, 0, "10DHGAT", -1, MMErr::kCorruptData},
        {"name .", Text(".", 128), 0, 0, "10DHGAT", -1, MMErr::kCorruptData},
        {"name ..", Text("..", 128), 0, 0, "10DHGAT", -1, MMErr::kCorruptData},
        {"name ending in /..", Text("a/..", 128), 0, 0, "10DHGAT", -1, MMErr::kCorruptData},
        {"name ending in /", Text("SFILE_77-88_9-0/", 128), 0, 0, "10DHGAT", -1, MMErr::kCorruptData},
        {"block header cut short", Text(kDataName, 128), 0, kLogical + 10, "10DHGAT", -1, MMErr::kCorruptData},
        {"block signature wrong", Text(kDataName, 128), 0, 0, "10DHGAX", -1, 0},
        {"block signature longer", Text(kDataName, 128), 0, 0, "10DHGATT", -1, 0},
    };
    int64_t chunk = 80;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++chunk;
        WriteReferenced(chunk, ReferenceHeader(c.nameField, kLogical), 1, c.signature);
        if (c.cutMetadataAt) Truncate(MetadataPath(chunk), c.cutMetadataAt);
        if (c.cutDataAt) Truncate(ChunkDir(chunk) + "/" + kDataName, c.cutDataAt);
        auto r = Reader(chunk);
        EXPECT_EQ(r->OpenDataFile_1(kRefOffset), c.result);
        if (c.mmError) {
            EXPECT_TRUE(FXErrorUtil::IsMM(r->GetLastError(), c.mmError)) << r->GetLastError().AsString();
        }
        if (c.result == 0) {
            EXPECT_EQ(ReadMeta(*r, stream.size()), stream);
            EXPECT_EQ(ReadDataBytes(*r, data.size()), data);
        } else if (!c.mmError) {
            // A wrong block signature is reported by the result alone, unlike the cut headers and
            // bad names, which record corrupt data.
            EXPECT_FALSE(r->GetLastError().IsError());
        }
    }
}

TEST_F(SIFileReferenceTest, AHeaderThatIsNoPrimaryIsReportedAndStillOpened) {
    WriteReferenced(71, ReferenceHeader(Text(kDataName, 128), kLogical, 0));
    auto r = Reader(71);
    // The count is taken before the open so that only an assertion raised by the open is measured.
    size_t const asserts = zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert);
    ASSERT_EQ(r->OpenDataFile_1(kRefOffset), 0);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), asserts + 1);
    EXPECT_EQ(ReadDataBytes(*r, data.size()), data);
}

// Another chunk bound to the same reader reads its own metadata file, not the one the
// previous chunk left open.
TEST_F(SIFileReferenceTest, InitForAnotherChunkReadsThatChunksMetadata) {
    WriteReferenced(72, ReferenceHeader(Text(kDataName, 128), kLogical), 1);
    auto const first = stream;
    WriteReferenced(73, ReferenceHeader(Text(kDataName, 128), kLogical), 2);
    // Both chunks use the same offsets and data file name. If their streams were equal too, the
    // reads below could not tell which metadata file they came from.
    ASSERT_NE(first, stream);
    auto r = Reader(72);
    ASSERT_EQ(r->OpenDataFile_1(kRefOffset), 0);
    EXPECT_EQ(ReadMeta(*r, first.size()), first);
    ASSERT_EQ(r->Init(&fsParams, 73, kVol, false), 0);
    // The same offset is valid in both metadata files, so a handle left over from chunk 72 would
    // open without complaint and deliver the wrong stream.
    ASSERT_EQ(r->OpenDataFile_1(kRefOffset), 0);
    EXPECT_EQ(ReadMeta(*r, stream.size()), stream);
    EXPECT_EQ(ReadDataBytes(*r, data.size()), data);
}

TEST_F(SIFileReferenceTest, SuccessiveObjectsReuseTheOpenMetadataFile) {
    WriteReferenced(74, ReferenceHeader(Text(kDataName, 128), kLogical));
    auto r = Reader(74);
    ASSERT_EQ(r->OpenDataFile_1(kRefOffset), 0);
    // The count starts after the first open, which had to open the metadata file as well.
    uint64_t const opens = Faults::CallCount(zqcontrol::fs::kOpOpen);
    ASSERT_EQ(r->OpenDataFile_1(kRefOffset), 0);
    EXPECT_EQ(Faults::CallCount(zqcontrol::fs::kOpOpen), opens + 1) << "the data file only";
    // The metadata file stays open between objects, so its position must be set anew for the
    // stream to be read from its beginning again.
    EXPECT_EQ(ReadMeta(*r, stream.size()), stream);
}

}  // namespace
