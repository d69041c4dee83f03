// The export of a catalogue as capture files: which files and rows an export makes, in
// which order it lists them, and that every fault fails it rather than losing rows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/base/YjFile.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/xml/CNMessageBase.h"
#include "tape_catalog/MediaCatalogInfo.h"
#include "tape_catalog/TapeCatRecords.h"
#include "tape_catalog/ZqTapeCatalog.h"
#include "tests/tape_catalog/TapeCatCaptureFixture.h"

namespace {

using namespace tapecatcapture;
namespace fsctl = zqcontrol::fs;

constexpr uint32_t kErrNo = FXErrorUtil::kFamilyErrNo;

void Touch(std::filesystem::path const& path, std::string const& bytes = "x") { std::ofstream(path) << bytes; }

TEST_F(TapeCatCaptureTest, EmptyCatalogueListsPassFilesThenEmptyCompanionsWithOrWithoutSlash) {
    Catalogue{}.Write(Base());
    Touch(Capture() + "MEDIA_LABEL");
    Touch(Capture() + "CHUNKMAP_TRAILER_5");
    Touch(Capture() + "notes");
    MediaManager::MediaCatalogInfoRespList emptyList;
    std::string emptyXml;
    ASSERT_EQ(emptyList.setlistobject(1, 1, std::list<MediaManager::MediaCatalogInfoResp>{}, 0x0A00002A, 0x00E01DA5),
              0);
    ASSERT_EQ(emptyList.serialize(emptyXml, false), 0);

    std::list<std::string> expected = {Capture() + "CHUNKMAP_TRAILER_5", Capture() + "MEDIA_LABEL"};
    for (char const* name : {"APP_Ardmesh", "APP_Client", "APP_Application", "archFile", "archChunkMapping",
                             "archChunk", "MMVolume", "MMMedia", "JMBkpStats", "archFileCopy", kMediaInfo})
        expected.push_back(Capture() + name + ".txt");

    for (std::string const& directory : {PathIn("capture"), Capture()}) {
        SCOPED_TRACE(directory);
        TapeCatHelper helper;
        ASSERT_TRUE(Export(directory, helper));
        EXPECT_EQ(helper.getMetaDataFileList(), expected);
        EXPECT_EQ(helper.getErrorCode(), 0u);
        for (RowFile const& f : kRowFiles) {
            EXPECT_FALSE(std::filesystem::exists(RowPath(f.name))) << f.name;
            EXPECT_EQ(zqtest::FileText(CompanionPath(f.name)), "") << f.name;
            EXPECT_EQ(Mode(CompanionPath(f.name)), 0600u) << f.name;
        }
        EXPECT_EQ(zqtest::FileText(CompanionPath(kMediaInfo)), emptyXml + "\r\n\r\n");
        EXPECT_EQ(Mode(CompanionPath(kMediaInfo)), 0600u);
        EXPECT_EQ(zqtest::FileText(Capture() + "notes"), "x");
    }
}

// Rows of each file after an export: -1 for no file at all.
struct RowCase {
    char const* name;
    std::function<Catalogue()> catalogue;
    long rows[std::size(kRowFiles)];  // in the order of kRowFiles
};

Catalogue TwoOfEverything() {
    Catalogue c;
    c.AddAFile(11, "alpha", 7, 2, 0x21);
    c.AddAFile(12, "beta", 8, 3, 0x22);
    c.AddChunk(0, 500, 1, 3, "MEDIA01");
    c.AddChunk(0, 501, 2, 4, "MEDIA02");
    c.AddMap(11, 0, 500, 1, 1000);
    c.AddMap(12, 0, 501, 1, 2000);
    c.AddLabel("MEDIA01");
    c.AddLabel("MEDIA02");
    return c;
}

// An archive file without a chunk (the backup of an empty folder) after one with a chunk.
Catalogue OneFileWithoutAChunk() {
    Catalogue c;
    c.AddAFile(11, "alpha", 7, 2, 0x21);
    c.AddAFile(12, "alpha", 7, 2, 0x21);
    c.AddChunk(0, 500, 1, 3, "MEDIA01");
    c.AddMap(11, 0, 500, 1, 1000);
    c.AddLabel("MEDIA01");
    return c;
}

Catalogue TwoFilesOfTypeOne() {
    Catalogue c = TwoFilesOneChunk();
    for (auto& af : c.aFiles) af->appType = 1;
    return c;
}

//                                   Ardmesh Client App archFile Mapping Chunk Volume Media Stats Copy
RowCase const kRowCases[] = {
    {"one client, application, job and chunk", TwoFilesOneChunk, {1, 1, 1, 2, 2, 1, 1, 1, 1, 2}},
    {"two of everything", TwoOfEverything, {1, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    // A job of application type 1 gets no statistics row.
    {"application type 1", TwoFilesOfTypeOne, {1, 1, 1, 2, 2, 1, 1, 1, -1, 2}},
    // An archive file without a chunk gets its own rows and none of a chunk or medium.
    {"an archive file without a chunk", OneFileWithoutAChunk, {1, 1, 1, 2, 1, 1, 1, 1, 1, 2}},
};

TEST_F(TapeCatCaptureTest, OneRowPerDistinctKeyInPrivateFiles) {
    for (RowCase const& c : kRowCases) {
        SCOPED_TRACE(c.name);
        c.catalogue().Write(Base());
        ASSERT_TRUE(Export(Capture()));
        for (size_t i = 0; i < std::size(kRowFiles); ++i) {
            EXPECT_EQ(RowCount(kRowFiles[i]), c.rows[i]) << kRowFiles[i].name;
            if (c.rows[i] > 0) {
                EXPECT_EQ(Mode(RowPath(kRowFiles[i].name)), 0600u) << kRowFiles[i].name;
            }
            EXPECT_EQ(zqtest::FileText(CompanionPath(kRowFiles[i].name)), "") << kRowFiles[i].name;
        }
    }
}

// Each medium's row carries a media id of its own: the helper's for the first medium, the
// next ones counted on from it (from 1 when the helper has none, as in a DR export).
TEST_F(TapeCatCaptureTest, EveryMediumsRowCarriesAMediaIdOfItsOwn) {
    Catalogue c;
    c.AddAFile(11, "alpha", 7, 2, 0x21);
    c.AddAFile(12, "alpha", 7, 2, 0x21);
    c.AddChunk(0, 500, 1, 3, "TAPE01");
    c.AddChunk(0, 501, 1, 4, "TAPE02");
    c.AddMap(11, 0, 500, 1, 1000);
    c.AddMap(11, 0, 501, 2, 1000);
    c.AddMap(12, 0, 501, 1, 2000);
    c.AddLabel("TAPE01");
    c.AddLabel("TAPE02");
    for (int const helperId : {77, 0}) {
        SCOPED_TRACE(helperId);
        c.Write(Base());
        TapeCatHelper helper;
        helper.setCatalogDBName(Base());
        helper.SetMediaId(helperId);
        ASSERT_TRUE(helper.CreateMetadataFiles(Capture()));
        std::vector<unsigned char> const rows = Rows("MMMedia");
        ASSERT_EQ(rows.size(), 2 * sizeof(MMMedia_t));
        int32_t const first = helperId != 0 ? helperId : 1;
        EXPECT_EQ(At<int32_t>(rows, 0), first);
        EXPECT_EQ(At<int32_t>(rows, sizeof(MMMedia_t)), first + 1);
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(rows.data()) + sizeof(MMMedia_t) + 4), "TAPE02");
    }
}

// The value of a property of a media-information entry as its XML holds it.
std::string PropertyValue(std::string const& entry, int property) {
    size_t const at = entry.find("property=\"" + std::to_string(property) + "\" ");
    if (at == std::string::npos) return "(none)";
    size_t const from = entry.find('>', at) + 1;
    return entry.substr(from, entry.find('<', from) - from);
}

// The backup of an empty folder is an archive file without a chunk: it is exported with its
// copy counting no chunk and an entry naming no chunk or medium, beside an everyday one.
TEST_F(TapeCatCaptureTest, AnArchiveFileWithoutAChunkIsExportedAsSuch) {
    OneFileWithoutAChunk().Write(Base());
    ASSERT_TRUE(Export(Capture()));
    auto const copy = Rows("archFileCopy");
    ASSERT_EQ(copy.size(), 2 * sizeof(ArchFileCopy_t));
    for (size_t row : {0u, 1u}) {
        size_t const at = row * sizeof(ArchFileCopy_t);
        EXPECT_EQ(At<uint32_t>(copy, at), 11u + row);
        EXPECT_EQ(At<uint32_t>(copy, at + 24), row == 0 ? 1u : 0u);
        EXPECT_EQ(At<uint64_t>(copy, at + 32), row == 0 ? 1000u : 0u);
    }
    std::string const xml = zqtest::FileText(CompanionPath(kMediaInfo));
    std::string const start = "<Message family=\"10\" type=\"111\">";
    std::vector<std::string> entries;
    for (size_t at = xml.find(start); at != std::string::npos;) {
        size_t const next = xml.find(start, at + 1);
        entries.push_back(xml.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(entries.size(), 2u) << xml;
    EXPECT_EQ(PropertyValue(entries[0], 12), "MEDIA01");
    EXPECT_EQ(PropertyValue(entries[0], 25), "500");
    // Media id, access path, last chunk's size, first and last chunk, their file marks and numbers.
    EXPECT_EQ(PropertyValue(entries[1], 4), "12");
    for (int const property : {12, 14})
        EXPECT_EQ(PropertyValue(entries[1], property), "") << property;
    for (int const property : {13, 21, 25, 26, 27, 28, 29, 30})
        EXPECT_EQ(PropertyValue(entries[1], property), "0") << property;
}

TEST_F(TapeCatCaptureTest, ArchiveFileOverThreeChunksMapsEachAndSumsTheCopy) {
    Catalogue c;
    c.AddAFile(21, "alpha", 7, 2, 0x21);
    c.AddChunk(0, 701, 1, 3, "MEDIA01");
    c.AddChunk(0, 702, 2, 3, "MEDIA01");
    c.AddChunk(1, 5, 3, 3, "MEDIA01");
    c.AddMap(21, 0, 701, 1, 100);
    c.AddMap(21, 0, 702, 2, 200);
    c.AddMap(21, 1, 5, 3, 300);
    c.AddLabel("MEDIA01", "6");
    c.chunks[2]->physicalSizeLow = 12345;
    std::strcpy(c.chunks[2]->diskAccessPath, "/mp/ZQ_MAGNETIC/V_4");
    c.Write(Base());
    TapeCatHelper helper;
    helper.SetEndOfTapeReached(true);
    ASSERT_TRUE(Export(Capture(), helper));

    // The entry as the server reads it, property by property: number, tag, value, checks.
    MediaManager::MediaCatalogInfoResp entry;
    constexpr uint32_t kType = 0x0A490073;
    int rc = 0;
    rc |= entry.setint64(1, 1, 77, kType, 0x0013101F);
    rc |= entry.setstring(2, 2, "alpha", kType, 0x00B304F6);
    rc |= entry.setstring(3, 6, "/data/file21", kType, 0x00652909);
    rc |= entry.setint64(4, 10, 21, kType, 0x005733AD);
    rc |= entry.setint64(5, 11, 0x21, kType, 0x0009A9B8);
    rc |= entry.setint64(6, 12, 7, kType, 0x008B7F1C);
    rc |= entry.setint64(7, 13, 2, kType, 0x00AD84FB);
    rc |= entry.setint64(8, 14, 0, kType, 0x00AB7EE2);
    rc |= entry.setint64(10, 19, 1700000000, kType, 0x00538BAF);
    rc |= entry.setint64(11, 20, 1, kType, 0x00533DE8);
    rc |= entry.setstring(12, 21, "MEDIA01", kType, 0x0092A0FE);
    rc |= entry.setint64(13, 25, 1, kType, 0x00255269);
    rc |= entry.setstring(14, 26, "/mp/ZQ_MAGNETIC/V_4", kType, 0x002EB049);
    rc |= entry.setint64(15, 30, 4, kType, 0x000336C4);
    rc |= entry.setint64(17, 35, 1, kType, 0x00D4DC99);
    rc |= entry.setint64(19, 40, 0, kType, 0x005E594C);
    rc |= entry.setstring(20, 41, "11.0", kType, 0x00067FA8);
    rc |= entry.setint64(21, 45, 12345, kType, 0x005DAA13);
    rc |= entry.setint64(22, 46, 1, kType, 0x00C5E56B);
    rc |= entry.setint64(23, 47, 6, kType, 0x00DC8F57);
    rc |= entry.setint64(25, 52, 701, kType, 0x007AA959);
    rc |= entry.setint64(26, 53, (int64_t{1} << 32) + 5, kType, 0x007FA612);
    rc |= entry.setint64(29, 56, 1, kType, 0x001F36B4);
    rc |= entry.setint64(30, 57, 3, kType, 0x009B3EDB);
    rc |= entry.setint64(31, 58, 1, kType, 0x00682600);
    rc |= entry.setint64(27, 54, 1, kType, 0x00A6A215);
    rc |= entry.setint64(28, 55, 3, kType, 0x0090E34E);
    MediaManager::MediaCatalogInfoRespList list;
    rc |= list.setlistobject(1, 1, std::list<MediaManager::MediaCatalogInfoResp>{entry}, 0x0A00002A, 0x00E01DA5);
    std::string xml;
    rc |= list.serialize(xml, false);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(zqtest::FileText(CompanionPath(kMediaInfo)), xml + "\r\n\r\n");

    auto const mappings = Rows("archChunkMapping");
    ASSERT_EQ(mappings.size(), 3 * 96u);
    uint64_t const ids[] = {701, 702, (uint64_t{1} << 32) + 5};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(At<uint64_t>(mappings, i * 96), ids[i]);
        EXPECT_EQ(At<uint32_t>(mappings, i * 96 + 8), 21u);
        EXPECT_EQ(At<uint32_t>(mappings, i * 96 + 20), i + 1);
    }
    auto const copy = Rows("archFileCopy");
    ASSERT_EQ(copy.size(), 1112u);
    EXPECT_EQ(At<uint32_t>(copy, 0), 21u);
    EXPECT_EQ(At<uint32_t>(copy, 24), 3u);
    EXPECT_EQ(At<uint64_t>(copy, 32), 600u);
    EXPECT_EQ(At<uint64_t>(copy, 40), 597u);
    EXPECT_EQ(RowCount(kRowFiles[5]), 3);  // archChunk
    EXPECT_EQ(RowCount(kRowFiles[6]), 1);  // MMVolume
}

TEST_F(TapeCatCaptureTest, UnterminatedCatalogueTextsAreReadWithinTheirFields) {
    Catalogue c;
    AFileMetaDataRec& af = c.AddAFile(31, "alpha", 7, 2, 0x21);
    std::memset(af.aFileName, 'n', sizeof af.aFileName);
    std::memset(af.productVersion, 'v', sizeof af.productVersion);
    ChunkInfoRec& chunk = c.AddChunk(0, 9, 1, 3, "");
    std::memset(chunk.mediaId, 'M', sizeof chunk.mediaId);
    std::memset(chunk.diskAccessPath, 'p', sizeof chunk.diskAccessPath);
    c.AddMap(31, 0, 9, 1, 100);
    OMLDataRec& label = c.AddLabel("");
    std::memset(label.mediaId, 'M', sizeof label.mediaId);
    std::memcpy(label.adminDomainId, "0000000000000012", sizeof label.adminDomainId);
    label.creationTime = '3';  // the byte after the domain text, were it read on
    c.Write(Base());
    ASSERT_TRUE(Export(Capture()));

    EXPECT_EQ(At<int32_t>(Rows("APP_Ardmesh"), 4), 12);
    auto const volume = Rows("MMVolume");
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(volume.data()) + 4, 33), std::string(32, 'M') + '\0');
    EXPECT_EQ(RowCount(kRowFiles[7]), 1);  // MMMedia: the label was found by its full-width id
}

// An export that cannot write everything fails, keeps a code and says why.
struct FaultCase {
    char const* name;
    std::function<Catalogue()> catalogue;
    std::function<void(std::string const& capture)> arm;
    unsigned long code;
    char const* logged;
    char const* noRows;  // a row file the failure must leave absent
    // The media information is written last, so an export failing before it leaves it empty.
    bool noMediaInfo = true;
};

Catalogue OneFile(std::function<void(AFileMetaDataRec&)> change) {
    Catalogue c;
    change(c.AddAFile(41, "alpha", 7, 2, 0x21));
    c.AddChunk(0, 500, 1, 3, "MEDIA01");
    c.AddMap(41, 0, 500, 1, 1000);
    c.AddLabel("MEDIA01");
    return c;
}

void FailOnce(char const* op, int code = EIO) { zqcontrol::Faults::FailNth(op, 1, kErrNo, code); }

FaultCase const kFaultCases[] = {
    {"chunk map without its chunk",
     [] {
         Catalogue c;
         c.AddAFile(31, "alpha", 7, 2, 0x21);
         c.AddMap(31, 0, 9, 1, 100);
         return c;
     },
     nullptr, TapeCatErr::kCatalog, "Failed to get chunk info from catalog database", "archChunkMapping"},
    {"catalogue database missing", TwoFilesOneChunk,
     [](std::string const&) { std::filesystem::remove_all("db"); },  // the home is the working folder
     TapeCatErr::kCatalog, "Failed to initialize the database instance. Catalog DB Name[", "APP_Client"},
    {"data key text of 1,024 characters",
     [] { return OneFile([](AFileMetaDataRec& af) { std::memset(af.dataEncKey, 'k', 1024); }); }, nullptr,
     TapeCatErr::kCatalog, "The data key text of AFID [41] does not fit its row", "archFileCopy"},
    {"client name not UTF-8",
     [] { return OneFile([](AFileMetaDataRec& af) { std::strcpy(af.clientName, "al\xff\xfepha"); }); }, nullptr,
     TapeCatErr::kCatalog, "The client name of AFID [41] is not valid UTF-8", "APP_Client"},
    {"message not serialised", TwoFilesOneChunk,
     [](std::string const&) { FailOnce(zqcontrol::xml::kOpCNMessageBaseSerialize); }, TapeCatErr::kCatalog,
     "Failed to serialize the media info.", nullptr},
    {"row not written", TwoFilesOneChunk, [](std::string const&) { FailOnce(fsctl::kOpWrite); }, EIO,
     "Failed to write a row of APP_Client, error=Injected failure", nullptr},
    {"companion not created", TwoFilesOneChunk,
     [](std::string const& capture) { fsctl::DenyPath(capture + "archFile.txt"); }, EACCES,
     "An error occurred while creating metadata files. ErrCode[13]", "archFile"},
    // Rows appended behind an earlier export's would be reported as this export's.
    {"earlier row file not removed", TwoFilesOneChunk,
     [](std::string const& capture) {
         Touch(capture + "APP_Ardmesh", std::string(12728, 'o'));
         FailOnce(fsctl::kOpDeleteFile);
     },
     EIO, "Failed to create file APP_Ardmesh.txt, error=Injected failure", nullptr},
    {"folder not listed", TwoFilesOneChunk,
     [](std::string const&) { FailOnce(zqcontrol::base::kOpCYjDirectoryOpen); }, EIO,
     "An error occurred while creating metadata files. ErrCode[5]", "archFile"},
    {"folder entries not made durable", TwoFilesOneChunk,
     [](std::string const&) { FailOnce(fsctl::kOpFlushDirectory); }, EIO,
     "Failed to make the metadata files durable, error=", nullptr, false},
};

TEST_F(TapeCatCaptureTest, EveryFaultFailsTheExportWithItsCode) {
    for (FaultCase const& c : kFaultCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Capture());
        std::filesystem::create_directories(Capture());
        c.catalogue().Write(Base());
        EvDebug::ClearRecentLines();
        if (c.arm) c.arm(Capture());
        TapeCatHelper helper;
        EXPECT_FALSE(Export(Capture(), helper));
        zqcontrol::ResetAll();
        EXPECT_EQ(helper.getErrorCode(), c.code);
        EXPECT_NE(helper.getErrorText(), "");
        bool logged = false;
        for (auto const& line : EvDebug::RecentLines()) logged = logged || line.find(c.logged) != std::string::npos;
        EXPECT_TRUE(logged) << c.logged;
        if (c.noRows) {
            EXPECT_FALSE(std::filesystem::exists(RowPath(c.noRows))) << c.noRows;
        }
        if (c.noMediaInfo) {
            EXPECT_EQ(zqtest::FileText(CompanionPath(kMediaInfo)), "");
        }
        // Nothing is left that could pass for an export, rows of part of it or empty files.
        for (RowFile const& f : kRowFiles) {
            EXPECT_FALSE(std::filesystem::exists(RowPath(f.name))) << f.name;
            EXPECT_FALSE(std::filesystem::exists(CompanionPath(f.name))) << f.name;
        }
        EXPECT_FALSE(std::filesystem::exists(CompanionPath(kMediaInfo)));
        EXPECT_TRUE(helper.getMetaDataFileList().empty());
    }
}

// A disk that takes part of a write at a time still gets every row whole: a write that
// stores less than its rows is taken up where it stopped, never counted as done.
TEST_F(TapeCatCaptureTest, WritesThatStorePartOfTheirBytesStillGiveWholeRows) {
    TwoFilesOneChunk().Write(Base());
    ASSERT_TRUE(Export(Capture()));
    auto const whole = Files();
    for (uint64_t maxBytes : {1u, 100u, 4097u}) {
        SCOPED_TRACE(maxBytes);
        zqcontrol::Faults::ShortIo(fsctl::kOpWrite, maxBytes);
        EXPECT_TRUE(Export(Capture()));
        zqcontrol::Faults::Clear();
        EXPECT_EQ(Files(), whole);
    }
}

TEST_F(TapeCatCaptureTest, CapturePathTooLongIsRefusedNotCut) {
    // A folder whose longest companion path needs 1,025 bytes with its NUL.
    size_t const longest = std::strlen("archChunkMapping.txt");
    std::string folder = PathIn("capture");
    for (size_t room = 1024 - longest - 1 - folder.size(); room > 0; room = 1024 - longest - 1 - folder.size()) {
        size_t n = std::min<size_t>(room - 1, 100);
        if (room - (n + 1) == 1) --n;
        folder += "/" + std::string(n, 'd');
    }
    folder += "/";
    ASSERT_EQ(folder.size() + longest, 1024u);
    std::filesystem::create_directories(folder);
    // What a path cut to the buffer would name.
    std::string const victim = folder + "archChunkMapping.tx";
    Touch(victim, "keep");
    TwoFilesOneChunk().Write(Base());

    TapeCatHelper helper;
    EXPECT_FALSE(Export(folder, helper));
    EXPECT_EQ(helper.getErrorCode(), static_cast<unsigned long>(TapeCatErr::kInput));
    EXPECT_EQ(zqtest::FileText(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(folder + "APP_Ardmesh.txt"));
}

TEST_F(TapeCatCaptureTest, ASecondExportReplacesTheFirstsFiles) {
    TwoOfEverything().Write(Base());
    ASSERT_TRUE(Export(Capture()));
    auto const first = Files();
    TwoFilesOneChunk().Write(Base());
    ASSERT_TRUE(Export(Capture()));
    ASSERT_TRUE(Export(Capture()));
    EXPECT_EQ(RowCount(kRowFiles[1]), 1);  // APP_Client: not beta from the first export
    EXPECT_NE(Files(), first);
    TwoOfEverything().Write(Base());
    ASSERT_TRUE(Export(Capture()));
    EXPECT_EQ(Files(), first);
}

}  // namespace
