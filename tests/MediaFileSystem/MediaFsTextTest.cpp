// cargohostFSText: media header and trailer texts and the chunk-map-trailer reader,
// including bad input.
#include <cstring>
#include <memory>

#include "formats/ChunkMapTrailerInfo.h"
#include "platform/base/ZqTime.h"
#include "tests/MediaFileSystem/MediaFsFixture.h"

namespace {

// The text in a heap block of exactly its length, without a terminator, so that any read
// past the end is caught by ASan.
struct Exact {
    // An empty text still gets one byte of storage while size stays 0, so the end pointer built
    // from size equals the start.
    explicit Exact(std::string const& s) : size(s.size()), bytes(new char[s.size() ? s.size() : 1]) {
        std::memcpy(bytes.get(), s.data(), s.size());
    }
    size_t size;
    std::unique_ptr<char[]> bytes;
};

}  // namespace

// WriteMediaTrailer creates, writes and closes the object by itself, so no Create comes before it.
TEST_F(MediaFsTest, TrailerIsOneBlockAndMarksTheVolumeFull) {
    // The clock has to stand still before the time is taken, or CompTime in the text could be a
    // second later than now.
    zqcontrol::Clock::SetManual();
    auto fs = Ready(64);
    long long const now = ZqTime::WallSeconds();
    auto id = Chunk(MediaFSArchiveFileId_t::KIND_MEDIA_TRAILER);
    ASSERT_EQ(fs->WriteMediaTrailer(&id), 0);

    ASSERT_EQ(fs->objects.size(), 1u);
    auto const& obj = fs->objects[0];
    ASSERT_EQ(obj.size(), 65536u);
    std::string expectedText = "MEDIA_TRAILER_VERSION 1 \n TrailerSize 1024 \n VolId 7 \n CompTime " +
                               std::to_string(now) + " \n NumFiles 3 \n MEDIA_TRAILER_END 1 \n";
    // Two kinds of filling follow each other: spaces bring the text to its stated 1024 bytes, then
    // 64512 characters '0' bring the object to one block of 65536.
    expectedText.resize(1024, ' ');
    EXPECT_EQ(std::string(obj.begin(), obj.begin() + 1024), expectedText);
    EXPECT_EQ(std::string(obj.begin() + 1024, obj.end()), std::string(65536 - 1024, '0'));

    auto vol = ZQMMStandin::Volume(kVol);
    EXPECT_TRUE(vol.full);
    EXPECT_EQ(vol.fullReason, 42001);
    EXPECT_EQ(vol.fullJobId, 4711);
    EXPECT_EQ(vol.numFiles, 1);
}

// The header is copied before the trailer is made. If both texts shared one buffer, the second
// call would change what header points to.
TEST_F(MediaFsTest, HeaderAndTrailerTextsAreSeparateAndExactlySized) {
    zqcontrol::Clock::SetManual();
    auto fs = Ready();
    char* header = fs->GetHeader();
    std::string const headerCopy = header;
    char* trailer = fs->GetTrailer();
    EXPECT_EQ(std::string(header), headerCopy);
    EXPECT_EQ(std::strlen(trailer), 1024u);
    EXPECT_EQ(std::strlen(header), 1024u);
    EXPECT_EQ(trailer[1023], ' ');
    // The terminator comes after the 1024 characters, so the buffer needs 1025 bytes.
    EXPECT_EQ(trailer[1024], '\0');
    // A search from the end that is limited to position 0 tests for a prefix. The time itself is
    // left out.
    EXPECT_EQ(headerCopy.rfind("MEDIA_HEADER_VERSION 1 \n HeaderSize 1024 \n VolId 7 \n CreateTime ", 0), 0u);
    EXPECT_NE(std::string(trailer).find(" NumFiles 3 \n"), std::string::npos);
}

// The volume counts as full once a trailer has been asked for, even if none reaches the medium, so
// a failed trailer does not open it for writing again.
TEST_F(MediaFsTest, TrailerFailuresKeepTheVolumeMarkedFull) {
    auto fs = Ready();
    fs->createAnswer = -1;
    auto id = Chunk(MediaFSArchiveFileId_t::KIND_MEDIA_TRAILER);
    EXPECT_EQ(fs->WriteMediaTrailer(&id), -1);
    EXPECT_STREQ(fs->GetErrorString(), "Could not create media trailer on the VolId=7");
    EXPECT_TRUE(ZQMMStandin::Volume(kVol).full);

    fs->createAnswer = 0;
    // The text of 1024 bytes does not fill the 64 KB buffer, so the medium is first written to by
    // Close. That is why the drive's error comes with the text about closing.
    fs->drive = {{ScriptedMedium::DriveStep::Error, 0}};
    EXPECT_EQ(fs->WriteMediaTrailer(&id), -1);
    EXPECT_STREQ(fs->GetErrorString(), "Could not close after writing the media trailer on the VolId=7");
}

// The caller creates the header's object first. WriteMediaHeader then writes and closes it and
// creates the object given as argument, so a single stored object is there at the end, and it is
// the header.
TEST_F(MediaFsTest, HeaderIsWrittenThenTheNextObjectCreated) {
    auto fs = Ready();
    auto header = Chunk(MediaFSArchiveFileId_t::KIND_MEDIA_HEADER);
    ASSERT_EQ(fs->Create(&header, 0), 0);
    auto next = Chunk();
    ASSERT_EQ(fs->WriteMediaHeader(&next), 0);
    ASSERT_EQ(fs->objects.size(), 1u);
    // The identifier is 20 characters long.
    EXPECT_EQ(std::string(fs->objects[0].begin(), fs->objects[0].begin() + 20), "MEDIA_HEADER_VERSION");
    EXPECT_EQ(fs->objects[0].size(), 65536u);
}

// The space and the newline are overwritten with terminators, so name and value point into the
// caller's buffer and live only as long as it does. The text is changed and cannot be parsed a
// second time.
TEST(MediaFsParse, NextNameValueSplitsInPlace) {
    std::string s = "VolumeId 12\nChunkId 99\n";
    Exact t(s);
    char* cursor = t.bytes.get();
    char* name = nullptr;
    char* value = nullptr;
    ASSERT_EQ(media_fsTapeCat::GetNextNameValue(cursor, t.bytes.get() + t.size, name, value), 0);
    EXPECT_STREQ(name, "VolumeId");
    EXPECT_STREQ(value, "12");
    // Eight characters of name, the space, two digits and the newline make 12, so the cursor
    // stands on the next line.
    EXPECT_EQ(cursor, t.bytes.get() + 12);
    ASSERT_EQ(media_fsTapeCat::GetNextNameValue(cursor, t.bytes.get() + t.size, name, value), 0);
    EXPECT_STREQ(value, "99");
    // With the cursor at the end there is no line left, and that gives the same -1 as a bad line.
    EXPECT_EQ(media_fsTapeCat::GetNextNameValue(cursor, t.bytes.get() + t.size, name, value), -1);
}

TEST(MediaFsParse, NextNameValueRefusesBadLines) {
    // A name may have up to 63 characters and a value up to 4095; one more is refused, not cut.
    // Only the first space separates, so a value can contain spaces. The texts with a NUL give
    // their length of 8 explicitly, as the string would otherwise end at the NUL.
    struct Case {
        char const* name;
        std::string text;
        int result;
    } const cases[] = {
        {"value with spaces", "Name a b c\n", 0},
        {"name of 63", std::string(63, 'n') + " v\n", 0},
        {"name of 64", std::string(64, 'n') + " v\n", -1},
        {"value of 4095", "N " + std::string(4095, 'v') + "\n", 0},
        {"value of 4096", "N " + std::string(4096, 'v') + "\n", -1},
        {"no space before the end", "NameOnly", -1},
        {"no newline before the end", "Name value", -1},
        {"NUL before the space", std::string("Na\0me v\n", 8), -1},
        {"NUL before the newline", std::string("Name v\0\n", 8), -1},
        {"empty", "", -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Exact t(c.text);
        char* cursor = t.bytes.get();
        char* name = nullptr;
        char* value = nullptr;
        EXPECT_EQ(media_fsTapeCat::GetNextNameValue(cursor, t.bytes.get() + t.size, name, value), c.result);
    }
}

// Reading ends with uniqueMediaIdString, so the key line after it is left alone and its field
// stays empty. The chunk id is larger than 32 bits can hold, which checks that it is read as a
// 64-bit number.
TEST_F(MediaFsTest, ChunkMapTrailerReaderTakesTheIdentifyingValues) {
    ScriptedMedium fs(&ctx);
    std::string const good =
        "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 65536\nVolumeId 12\nChunkId 123456789012\nFileMarkNumber 4\n"
        "TesmarVersion 11.0 SP2\nuniqueMediaIdString ABC-123\nHwEncKey never read\n";
    Exact t(good);
    ChunkMapTrailerInfo info;
    // Old content, to show that the reader overwrites the field.
    std::strcpy(info.m_tesmarVersion, "stale");
    ASSERT_EQ(fs.GetMediaInfoFromChunkMapTrailer(t.bytes.get(), t.size, info), 0);
    EXPECT_EQ(info.m_version, 5);
    EXPECT_EQ(info.m_trailerSize, 65536);
    EXPECT_EQ(info.m_volumeId, 12);
    EXPECT_EQ(info.m_chunkId, 123456789012LL);
    EXPECT_EQ(info.m_fileMarkNumber, 4);
    EXPECT_STREQ(info.m_tesmarVersion, "11.0 SP2");
    EXPECT_STREQ(info.m_uniqueMediaIdString, "ABC-123");
    EXPECT_STREQ(info.m_hwKeyText, "");
}

// The log tells three stages apart: no first line could be split, the first line has the wrong
// name, or a later line is bad or missing. A block of '0' filling belongs to the first, as it has
// no space to split at.
TEST_F(MediaFsTest, ChunkMapTrailerReaderRefusesBadTexts) {
    std::string const head = "CHUNK_MAP_TRAILER_VERSION 5\nVolumeId 12\n";
    struct Case {
        char const* name;
        std::string text;
        char const* log;
    } const cases[] = {
        {"empty", "", "**ERROR** Failed to parse Chunk Map."},
        {"first line unterminated", "CHUNK_MAP_TRAILER_VERSION 5", "**ERROR** Failed to parse Chunk Map."},
        {"wrong identifier", "MEDIA_TRAILER_VERSION 1\n",
         "**ERROR** Failed to parse Chunk Map trailer. Identifier did not match."},
        {"no unique media id", head + "ChunkId 5\n", "**ERROR** Could not Parse Chunk Map trailer"},
        {"truncated in the last line", head + "uniqueMediaIdString ABC", "**ERROR** Could not Parse Chunk Map trailer"},
        {"over-long name", head + std::string(70, 'X') + " 1\nuniqueMediaIdString A\n",
         "**ERROR** Could not Parse Chunk Map trailer"},
        {"over-long value", head + "TesmarVersion " + std::string(5000, 'v') + "\nuniqueMediaIdString A\n",
         "**ERROR** Could not Parse Chunk Map trailer"},
        {"chunk id not a number", head + "ChunkId abc\nuniqueMediaIdString A\n",
         "**ERROR** Could not Parse Chunk Map trailer"},
        {"a block of '0' filling", std::string(4096, '0'), "**ERROR** Failed to parse Chunk Map."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share their messages, so lines of the case before would hide a missing one.
        EvDebug::ClearRecentLines();
        ScriptedMedium fs(&ctx);
        Exact t(c.text);
        ChunkMapTrailerInfo info;
        EXPECT_EQ(fs.GetMediaInfoFromChunkMapTrailer(t.bytes.get(), t.size, info), -1);
        auto lines = EvDebug::RecentLines();
        bool found = false;
        for (auto const& l : lines) found = found || l.find(c.log) != std::string::npos;
        EXPECT_TRUE(found) << c.log;
    }
}

// Values of 200 and 400 characters are within the parser's limit but wider than the fields, so
// they are shortened to 127 and 299 characters plus terminator and still count as success. The
// text also shows that volume and chunk id may be absent, whereas the unique media id may not.
TEST_F(MediaFsTest, ChunkMapTrailerTextFieldsAreCutToTheirWidth) {
    ScriptedMedium fs(&ctx);
    std::string const text = "CHUNK_MAP_TRAILER_VERSION 5\nTesmarVersion " + std::string(200, 'v') +
                             "\nuniqueMediaIdString " + std::string(400, 'u') + "\n";
    Exact t(text);
    ChunkMapTrailerInfo info;
    ASSERT_EQ(fs.GetMediaInfoFromChunkMapTrailer(t.bytes.get(), t.size, info), 0);
    EXPECT_EQ(std::strlen(info.m_tesmarVersion), 127u);
    EXPECT_EQ(std::strlen(info.m_uniqueMediaIdString), 299u);
}
