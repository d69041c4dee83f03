// CDRRestoreUtil restore selection and chunk sequencing over a catalogue filled by hand: merge order, volume prompts, progress, hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DR/CDRRestoreUtil.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/DR/DRDatabaseFixture.h"

namespace {

using drdbtest::AFile;
using drdbtest::Chunk;
using drdbtest::ChunkMap;

// Opens the members the restore sequencing keeps, as a DR tool deriving from the utility sees them.
class Probe : public CDRRestoreUtil {
public:
    // The utility works on the caller's catalogue through this pointer, so the CDRDatabase has to
    // outlive the probe.
    explicit Probe(CDRDatabase* db) : CDRRestoreUtil(db) {}
    // A probe has a kind of its own below it (AnsweringProbe), and it is deleted through this type.
    virtual ~Probe() = default;
    using CDRRestoreUtil::m_bDrReaderInitialized;
    using CDRRestoreUtil::m_log;
    using CDRRestoreUtil::m_lstRestoreChunks;
    using CDRRestoreUtil::m_mapAFileCiphers;
    using CDRRestoreUtil::m_nAFileId;
    using CDRRestoreUtil::m_nBytesRestored;
    using CDRRestoreUtil::m_nMediaType;
    using CDRRestoreUtil::m_nRestoreStatus;
    using CDRRestoreUtil::m_nTotalBytes;
    using CDRRestoreUtil::m_bSingleInstanced;
    using CDRRestoreUtil::m_sAccessPath;
    using CDRRestoreUtil::m_szProgress;
};

// Probe whose one-argument restore reports a fixed answer.
class AnsweringProbe : public Probe {
public:
    using Probe::Probe;
    using CDRRestoreUtil::RestoreOperation;
    // The using-declaration above keeps the two-argument overload visible, which this override
    // would otherwise hide. That overload comes down to this call, so its result is whatever
    // answer holds.
    bool RestoreOperation(unsigned long) override { return answer; }
    bool answer = false;
};

// What the display callback was given, as text and kind in order of arrival, and the reply it
// sends back. The reply is yes unless a test changes it.
struct SelectShown {
    std::vector<std::pair<std::string, int>> lines;
    bool answer = true;
};
// The context is the SelectShown handed to SetDisplayCB, and the cast relies on that. For a
// kRequest line the returned value stands for the operator's reply to the prompt; false means the
// volume was not put in.
bool RecordSelect(std::string& text, int kind, void* context) {
    auto* shown = static_cast<SelectShown*>(context);
    shown->lines.emplace_back(text, kind);
    return shown->answer;
}

// Gives each test a fresh probe over the fixture's database, with its log in a file and its
// display lines in m_shown. Nothing sets up a reader, so a restore step can be followed only up to
// the point where it would need one.
class RestoreSelectTest : public drdbtest::DRDatabaseTest {
protected:
    void SetUp() override {
        DRDatabaseTest::SetUp();
        // The remembered volume is static and so shared by all utilities in the process. A barcode
        // left by an earlier test would pass for the volume in the drive and suppress a prompt,
        // which is why it is cleared at both ends of a test.
        CDRRestoreUtil::m_sBarCode.clear();
        m_util = std::make_unique<Probe>(&m_db);
        m_util->m_log.init(LogPath().c_str());
        // The callback keeps a bare pointer to m_shown, so a test resets its fields in place
        // rather than putting another object there.
        m_util->SetDisplayCB(RecordSelect, &m_shown);
    }
    void TearDown() override {
        // The probe goes first because it holds a pointer to m_db, which the base fixture still
        // has to take down.
        m_util.reset();
        CDRRestoreUtil::m_sBarCode.clear();
        DRDatabaseTest::TearDown();
    }
    std::string LogPath() const { return PathIn("restore.log"); }
    // Reads the file anew at each call. A log that does not exist or has no text gives an empty
    // string, which is what lets a test assert that nothing was logged.
    std::string LogText() const {
        std::ifstream in(LogPath());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Searches everything the log holds at the time of the call, so the position and the order of
    // messages play no part.
    bool Logged(std::string const& text) const { return LogText().find(text) != std::string::npos; }

    // A chunk of one archive file, with the chunk record that describes where it lies.
    void AddChunkOf(uint32_t aFileId, uint64_t key, uint32_t seqNo, char const* barcode = "BC1",
                    char const* diskPath = "") {
        // The 64-bit key is split into the two words the records keep: 2^32 becomes high 1 and low
        // 0, and 99 becomes high 0 and low 99.
        AddMap(ChunkMap(aFileId, static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key), seqNo));
        auto chunk = Chunk(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key), 2, barcode);
        // The copy stops one byte short of the field, so a long path cannot overwrite the last
        // byte that Chunk set. An empty path leaves a tape chunk.
        std::strncpy(chunk->diskAccessPath, diskPath, sizeof(chunk->diskAccessPath) - 1);
        int const rc = m_db.AddChunkData(chunk.get());
        // An existing key is accepted because archive files can share a chunk: with files 7 and 9
        // both in chunk 10, the second call adds only a new map row. The assertion leaves this
        // helper alone, not the calling test.
        ASSERT_TRUE(rc == kDrDbOk || rc == kDrDbKeyExists) << rc;
    }
    // Joins the two words back into one key, keeping the order of the list. The high word is
    // widened before the shift, as shifting a 32-bit value by 32 is undefined.
    std::vector<std::pair<uint64_t, uint32_t>> RestoreList() const {
        std::vector<std::pair<uint64_t, uint32_t>> out;
        for (auto const& r : m_util->m_lstRestoreChunks)
            out.emplace_back((uint64_t{r.chunkIdHigh} << 32) | r.chunkIdLow, r.aFileId);
        return out;
    }

    // Declared ahead of m_util so that it is destroyed after it; the probe's display callback
    // points here.
    SelectShown m_shown;
    std::unique_ptr<Probe> m_util;
};

// Archive file -> keys of the chunks it has data in.
using Holdings = std::vector<std::pair<uint32_t, std::vector<uint64_t>>>;

// The list is the union of the selected files' chunks. In the first case file 7 brings 5 and 10,
// file 9 brings 7 and 10: chunk 7 is put between the two, and chunk 10 stays listed once, under
// file 7.
TEST_F(RestoreSelectTest, MultiplexedListHoldsEachChunkOnceInKeyOrder) {
    // The smallest key with a high word, whose low word is 0. Ordered by low words alone it would
    // come before 99, so the third case fails if the high word is left out of the comparison.
    constexpr uint64_t kHigh = uint64_t{1} << 32;
    struct Case {
        char const* name;
        Holdings holdings;
        std::vector<std::pair<uint64_t, uint32_t>> expected;  // key, archive file whose record lists it
    } const cases[] = {
        {"shared chunks, the gaps filled in order", {{7, {5, 10}}, {9, {7, 10}}}, {{5, 7}, {7, 9}, {10, 7}}},
        {"larger keys appended as looked up", {{7, {5}}, {9, {20, 30}}}, {{5, 7}, {20, 9}, {30, 9}}},
        {"the high word orders first", {{7, {kHigh}}, {9, {99, kHigh}}}, {{99, 9}, {kHigh, 7}}},
        {"three files, one chunk", {{3, {4}}, {5, {4}}, {6, {4}}}, {{4, 3}}},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a catalogue of its own under a numbered name, and the selection is
        // emptied as well. Chunks or files of the case before would otherwise be merged into this
        // one's list.
        m_db.Done();
        ASSERT_TRUE(m_db.Init());
        ASSERT_TRUE(m_db.CreateDb(PathIn("catalog" + std::to_string(++n))));
        m_util->m_mapAFileCiphers.clear();
        // Sequence numbers run on across the files, so they disagree with the key order. In the
        // first case chunk 10 of file 7 has number 2 and chunk 7 of file 9 has number 3, yet 7
        // must be listed first.
        uint32_t seq = 1;
        for (auto const& [aFile, keys] : c.holdings) {
            AddAFile(AFile(aFile));
            for (uint64_t key : keys) AddChunkOf(aFile, key, seq++);
            m_util->addFileToRestore(aFile);
        }
        // Tape chunks and no device given: the set-up stops before the reader, the list built.
        EXPECT_FALSE(m_util->InitializeForMultiplexedRestore());
        // The list can be compared although the set-up failed, because it is built before the
        // access path is looked at.
        EXPECT_EQ(RestoreList(), c.expected);
        // An archive file id of 0 marks a restore of several files; a single restore keeps its
        // file's id here.
        EXPECT_EQ(m_util->m_nAFileId, 0u);
        EXPECT_TRUE(Logged("No Access path specified."));
    }
}

// Goes through the set-ups that must fail, from the earliest refusal to the latest. The steps
// build on one another: the selection is still empty at the second and holds file 8 from the
// fourth on.
TEST_F(RestoreSelectTest, SetUpRefusals) {
    // A value no set-up here asks for. It is still there after the call with id 0, which shows
    // that the refusal comes before the member is assigned.
    m_util->m_nAFileId = 42;
    EXPECT_FALSE(m_util->InitializeForRestore(0ul));
    EXPECT_EQ(m_util->m_nAFileId, 42u);
    // Id 0 is turned down without a word in the log, unlike the refusals that follow.
    EXPECT_EQ(LogText(), "");

    EXPECT_FALSE(m_util->InitializeForMultiplexedRestore());
    EXPECT_TRUE(Logged("Archive File list to restore not set."));

    // An archive file the catalogue has no chunk map of: the database's not-found code.
    EXPECT_FALSE(m_util->InitializeForRestore(8ul));
    // The 101 in brackets is the catalogue's code for a missing record; a chunk without a record
    // is logged with the same code.
    EXPECT_TRUE(Logged("Failed to look up chunk map  for AFileId [8]. Error [101]"));

    // File 8 now counts as selected, but it still has no chunk map, so the set-up fails over an
    // empty result rather than an empty selection. The id is 0 afterwards even though nothing was
    // set up.
    m_util->addFileToRestore(8);
    EXPECT_FALSE(m_util->InitializeForMultiplexedRestore());
    EXPECT_EQ(m_util->m_nAFileId, 0u);

    // The overload taking a string does no work in this class: it logs that a derived class has to
    // supply it and returns false.
    EXPECT_FALSE(m_util->InitializeForRestore("any"));
    EXPECT_TRUE(Logged("This function should be implemented in the derived class."));
}

// Chunks are entered as 30, 10, 31 and must be listed as 10, 30, 31. The total comes from the last
// chunk alone, as its offset plus its size, so sizes of the earlier chunks are not added up.
TEST_F(RestoreSelectTest, SingleRestoreTotalsItsLastChunkAndListsInKeyOrder) {
    AddAFile(AFile(7));
    AddChunkOf(7, 30, 2);
    AddChunkOf(7, 10, 1);
    AFileChunkMapRec last = ChunkMap(7, 0, 31, 3);
    last.physicalOffsetHigh = 1;  // 2^32 + 100 bytes before this chunk's 50
    last.physicalOffsetLow = 100;
    last.physicalSizeLow = 50;
    AddMap(last);
    ASSERT_EQ(m_db.AddChunkData(Chunk(0, 31, 2, "BC1").get()), 0);
    // A leftover from a restore before this one; the set-up must bring the count back to 0 or the
    // progress would start too high.
    m_util->m_nBytesRestored = 9;

    // Fails for want of a device, as these are tape chunks and no access path was given. The list,
    // the totals and the media type are in place by then.
    EXPECT_FALSE(m_util->InitializeForRestore(7ul));
    EXPECT_EQ(RestoreList(), (std::vector<std::pair<uint64_t, uint32_t>>{{10, 7}, {30, 7}, {31, 7}}));
    // 4294967296 + 100 + 50 = 4294967446. Arithmetic in 32 bits would drop the high word and
    // report 150.
    EXPECT_EQ(m_util->m_nTotalBytes, (uint64_t{1} << 32) + 150);
    EXPECT_EQ(m_util->m_nBytesRestored, 0u);
    EXPECT_EQ(m_util->m_nMediaType, kDrTapeMediaType);
    EXPECT_TRUE(Logged("AFileID=[7], ChunkId_h=[0], ChunkID_l=[10], ChunkSeqNum=[1]"));
    EXPECT_TRUE(Logged("Access path for the first chunk is ."));
}

TEST_F(RestoreSelectTest, FirstDiskChunkGetsTheSeparatorAndTheDedupMarker) {
    // Given without a closing slash, which the set-up has to add before it can form file names
    // under the mount path.
    std::string const mount = PathIn("mp");
    std::filesystem::create_directories(mount);
    // An empty file is enough: the marker counts by being there, not by what it contains.
    std::ofstream(mount + "/" + CDRRestoreUtil::kSingleInstanceMarker) << "";
    AddAFile(AFile(7));
    AddChunkOf(7, 10, 1, "", mount.c_str());
    // Poses as a utility whose reader was last used for tape. Meeting a disk chunk then counts as
    // a change of media type, and the log line about rebuilding the reader is written only because
    // the reader is marked as initialized.
    m_util->m_nMediaType = kDrTapeMediaType;
    m_util->m_bDrReaderInitialized = true;

    // The return value is left aside, since the checks below concern the state that was set before
    // the reader comes into play.
    m_util->InitializeForRestore(7ul);
    EXPECT_EQ(m_util->m_sAccessPath, mount + "/");
    EXPECT_TRUE(m_util->m_bSingleInstanced);
    EXPECT_EQ(m_util->m_nMediaType, kDrDiskMediaType);
    EXPECT_TRUE(Logged("Media type changed from 1 to 10001 => Re-initialize DrReader."));
    EXPECT_TRUE(Logged("Access path for the first chunk is " + mount + "/."));
}

// The head of the restore list as the set-up leaves it; the reader itself is not set up, so
// the step ends where it would hand the chunk to the reader.
TEST_F(RestoreSelectTest, VolumePromptOncePerVolumeChange) {
    // The remembered value is the static m_sBarCode before the step. It holds a barcode for tape
    // and a mount path for disk, and the two are compared differently: tape01 matches TAPE01,
    // while /v/MP is another folder than /v/mp.
    struct Case {
        char const* name;
        char const* remembered;
        char const* barcode;
        char const* diskPath;
        bool answer;
        bool prompted;
        char const* rememberedAfter;
    } const cases[] = {
        {"fresh process, tape", "", "TAPE01", "", false, true, ""},
        {"same barcode", "TAPE01", "TAPE01", "", true, false, "TAPE01"},
        {"barcode in other case", "TAPE01", "tape01", "", true, false, "TAPE01"},
        // The cartridge put in carries no label here: refused, it is not taken as the one in
        // the drive, and a retry asks for it again.
        {"other barcode", "TAPE01", "TAPE02", "", true, true, "TAPE01"},
        // A new folder carries no label here: refused, nobody asked, and it is not taken.
        {"disk: a new mount path, nobody asked", "/v/mp1", "", "/v/mp2", false, false, "/v/mp1"},
        {"disk: paths differ in case only", "/v/mp", "", "/v/MP", false, false, "/v/mp"},
        {"disk: same path", "/v/mp", "", "/v/mp", false, false, "/v/mp"},
    };
    AddAFile(AFile(7));
    // Each case takes the next key, 101 to 107. A repeated key would meet the earlier case's chunk
    // record, and AddChunkOf accepts that, so the step would see the wrong barcode or path.
    uint64_t key = 100;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        AddChunkOf(7, ++key, 1, c.barcode, c.diskPath);
        // The list is set by hand and no set-up runs, so the step starts from exactly this one
        // chunk.
        m_util->m_lstRestoreChunks = {ChunkMap(7, 0, static_cast<uint32_t>(key), 1)};
        m_util->m_nAFileId = 7;
        CDRRestoreUtil::m_sBarCode = c.remembered;
        m_shown.lines.clear();
        m_shown.answer = c.answer;

        // Starts as true so that finding false afterwards proves the step wrote it.
        bool ready = true;
        EXPECT_FALSE(m_util->ReadDataFromNewChunk(ready));
        EXPECT_FALSE(ready);
        std::vector<std::pair<std::string, int>> expected;
        // Without a prompt the expected list stays empty, so the comparison below also catches a
        // line shown when nobody should be asked.
        if (c.prompted)
            expected.emplace_back(std::string("Insert volume with BarCode ") + c.barcode +
                                      " and then press ENTER to continue.",
                                  DrDisplay::kRequest);
        EXPECT_EQ(m_shown.lines, expected);
        EXPECT_EQ(CDRRestoreUtil::m_sBarCode, c.rememberedAfter);
        // Only a yes leads on to reading the label. With no readable cartridge behind it, the yes
        // ends in kMediaNotVerified, and the remembered barcode is still the old one.
        if (c.prompted && c.answer) {
            EXPECT_EQ(m_util->GetLastErrorCode(), MMErr::kMediaNotVerified);
            EXPECT_NE(m_util->GetLastErrorMsg().find(std::string("cartridge ") + c.barcode +
                                                     " is refused as the one the catalogue holds under that "
                                                     "barcode: no label can be read from it"),
                      std::string::npos)
                << m_util->GetLastErrorMsg();
        }
        EXPECT_EQ(m_util->m_lstRestoreChunks.size(), 1u) << "the head stays for a retry";
        // The access path follows the chunk even if its folder is then refused; what a refusal
        // leaves alone is m_sBarCode.
        if (*c.diskPath) {
            EXPECT_EQ(m_util->m_sAccessPath, c.diskPath);
        }
        // A refusal over the label is expected only where the path differs from the remembered
        // one, and a difference in case is enough.
        if (*c.diskPath && std::string(c.diskPath) != c.remembered) {
            EXPECT_EQ(m_util->GetLastErrorCode(), MMErr::kMediaNotVerified);
            EXPECT_NE(m_util->GetLastErrorMsg().find(std::string("volume folder ") + c.diskPath +
                                                     " is refused as the one the catalogue holds at that path: its "
                                                     "label " + c.diskPath + "/MEDIA_LABEL is missing"),
                      std::string::npos)
                << m_util->GetLastErrorMsg();
        }
    }

    // Texts that fill their fields to the last byte: taken up to the field's end, never beyond.
    auto full = AFile(8);
    // No terminating NUL is left in these fields, so code that treats them as C strings would run
    // into the neighbouring ones.
    std::memset(full->aFileName, 'N', sizeof full->aFileName);
    std::memset(full->clientName, 'C', sizeof full->clientName);
    std::memset(full->productVersion, 'V', sizeof full->productVersion);
    AddAFile(std::move(full));
    // Key 500 lies well clear of the 101 to 107 used by the cases above.
    AddMap(ChunkMap(8, 0, 500, 1));
    auto chunk = Chunk(0, 500, 2);
    std::memset(chunk->barcode, 'B', sizeof chunk->barcode);
    ASSERT_EQ(m_db.AddChunkData(chunk.get()), kDrDbOk);
    m_util->m_lstRestoreChunks = {ChunkMap(8, 0, 500, 1)};
    m_util->m_nAFileId = 8;
    // With no volume remembered the prompt is due, and the answer no stops the step right after
    // it.
    CDRRestoreUtil::m_sBarCode.clear();
    m_shown.lines.clear();
    m_shown.answer = false;
    bool ready = true;
    EXPECT_FALSE(m_util->ReadDataFromNewChunk(ready));
    // Exactly as many letters as the field has bytes. One character more in the prompt would mean
    // the text was read past its field.
    std::string const barcode(sizeof chunk->barcode, 'B');
    EXPECT_EQ(m_shown.lines, (std::vector<std::pair<std::string, int>>{
                                 {"Insert volume with BarCode " + barcode + " and then press ENTER to continue.",
                                  DrDisplay::kRequest}}));
}

// A chunk on a disk volume is read from the folder at its path only when the folder's label
// carries the media id the catalogue recorded for the chunk: another home's volume copied
// there, a folder without its label or with bytes that are no label are refused before the
// reader is pointed at it, and the folder is not taken as the one in use.
TEST_F(RestoreSelectTest, ADiskVolumeFolderIsTakenOnlyUnderTheCataloguedMediaId) {
    // Builds the content of a label file: the label's own bytes, then zeros up to 4096. The checks
    // are EXPECT because a lambda that returns a value cannot use ASSERT.
    auto const labelBytes = [](std::string const& mediaId) {
        zqlabel::Label label;
        EXPECT_TRUE(label.Set(zqlabel::Field::Magic, zqlabel::kMagic) && label.Set(zqlabel::Field::MediaID, mediaId));
        return std::string(label.Bytes(), zqlabel::kLabelBytes) + std::string(4096 - zqlabel::kLabelBytes, '\0');
    };
    // An error of 0 means the folder is accepted; otherwise both the code and the text have to
    // match.
    struct Case {
        char const* name;
        std::string label;  // empty: no label file
        int error;
        std::string says;
    } const cases[] = {
        {"its own volume", labelBytes("1-OURS"), 0, ""},
        {"another home's volume", labelBytes("1-THEIRS"), static_cast<int>(MMErr::kWrongMediaMounted),
         "the label carries media id 1-THEIRS, not 1-OURS"},
        {"no label", "", static_cast<int>(MMErr::kMediaNotVerified), "its label FOLDER/MEDIA_LABEL is missing"},
        {"bytes that are no label", std::string(4096, 'x'), static_cast<int>(MMErr::kMediaNotVerified),
         "not a label of this system (no ZQMEDIALABEL)"},
    };
    AddAFile(AFile(7));
    uint32_t key = 200;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The key goes into the folder name, as in mp201/V_1, so no case finds a label left by
        // another.
        std::string const folder = PathIn("mp" + std::to_string(++key) + "/V_1");
        std::filesystem::create_directories(folder);
        if (!c.label.empty()) std::ofstream(folder + "/MEDIA_LABEL", std::ios::binary) << c.label;
        AddMap(ChunkMap(7, 0, key, 1));
        auto chunk = Chunk(0, key, 2);
        std::strncpy(chunk->diskAccessPath, folder.c_str(), sizeof(chunk->diskAccessPath) - 1);
        // Every chunk is catalogued under 1-OURS, so the content of the label file alone decides
        // the outcome.
        std::strncpy(chunk->mediaId, "1-OURS", sizeof(chunk->mediaId) - 1);
        ASSERT_EQ(m_db.AddChunkData(chunk.get()), kDrDbOk);
        m_util->m_lstRestoreChunks = {ChunkMap(7, 0, key, 1)};
        m_util->m_nAFileId = 7;
        // Differs from each folder used here, which makes the step check the label. Afterwards it
        // tells whether the folder was taken: it is replaced on success and kept on refusal.
        CDRRestoreUtil::m_sBarCode = "/v/before";
        m_shown.lines.clear();

        bool ready = true;
        // Past the check the reader, never set up here, ends the step.
        EXPECT_FALSE(m_util->ReadDataFromNewChunk(ready));
        // A disk volume never leads to a prompt here, whether its folder is accepted or refused.
        EXPECT_TRUE(m_shown.lines.empty());
        if (c.error == 0) {
            // The accepted path is remembered just as the catalogue has it, with no slash added.
            EXPECT_EQ(CDRRestoreUtil::m_sBarCode, folder);
            continue;
        }
        EXPECT_EQ(CDRRestoreUtil::m_sBarCode, "/v/before");
        EXPECT_EQ(m_util->GetLastErrorCode(), c.error);
        std::string says = c.says;
        // The folder is known only inside the loop, so the table carries the word FOLDER and the 6
        // is its length.
        if (size_t const at = says.find("FOLDER"); at != std::string::npos) says.replace(at, 6, folder);
        EXPECT_NE(m_util->GetLastErrorMsg().find("volume folder " + folder +
                                                 " is refused as the one the catalogue holds at that path: " + says),
                  std::string::npos)
            << m_util->GetLastErrorMsg();
    }
}

TEST_F(RestoreSelectTest, NewChunkListsOnlyTheSelectedFilesItHolds) {
    for (uint32_t id : {3u, 5u, 6u}) AddAFile(AFile(id));
    // Files 3 and 5 share chunk 4, while file 6 lies in chunk 9 only and must be reported as
    // absent from chunk 4.
    AddChunkOf(3, 4, 1);
    AddChunkOf(5, 4, 1);
    AddChunkOf(6, 9, 1);
    for (uint32_t id : {3u, 5u, 6u}) m_util->addFileToRestore(id);
    m_util->m_lstRestoreChunks = {ChunkMap(3, 0, 4, 1)};
    m_util->m_nAFileId = 0;
    // The default barcode of AddChunkOf, so the volume counts as already in the drive and no
    // prompt comes first.
    CDRRestoreUtil::m_sBarCode = "BC1";

    bool ready = true;
    m_util->ReadDataFromNewChunk(ready);
    EXPECT_TRUE(Logged("AFileId [3] present in chunk [h=0..l=4]"));
    EXPECT_TRUE(Logged("AFileId [5] present in chunk [h=0..l=4]"));
    EXPECT_TRUE(Logged("AFileId [6] not present in chunk [h=0..l=4]"));
    // File 6 stays selected though this chunk has nothing of it, since a later chunk may.
    EXPECT_EQ(m_util->m_mapAFileCiphers.size(), 3u);

    // A single restore of an unencrypted file lets go of its selection after each chunk and
    // takes the file back at the next.
    m_util->clearAllMaps();
    m_util->m_nAFileId = 3;
    m_util->m_lstRestoreChunks = {ChunkMap(3, 0, 4, 1)};
    m_util->ReadDataFromNewChunk(ready);
    EXPECT_TRUE(m_util->m_mapAFileCiphers.empty());
    EXPECT_EQ(m_util->m_lstRestoreChunks.size(), 1u);

    // A chunk whose record is gone.
    m_util->m_lstRestoreChunks = {ChunkMap(3, 0, 77, 1)};
    EXPECT_FALSE(m_util->ReadDataFromNewChunk(ready));
    EXPECT_TRUE(Logged("Failed to get chunk info. Error: [101]"));
}

// The counterpart of the tape-to-disk change at set-up: here the change is met while moving on to
// a chunk. The reader is only marked as initialized, and the refused prompt for TAPE01 ends the
// step.
TEST_F(RestoreSelectTest, DiskThenTapeChunkRebuildsTheReader) {
    AddAFile(AFile(7));
    AddChunkOf(7, 10, 1, "TAPE01");
    m_util->m_lstRestoreChunks = {ChunkMap(7, 0, 10, 1)};
    m_util->m_nAFileId = 7;
    m_util->m_nMediaType = kDrDiskMediaType;
    m_util->m_bDrReaderInitialized = true;
    m_shown.answer = false;

    bool ready = true;
    EXPECT_FALSE(m_util->ReadDataFromNewChunk(ready));
    EXPECT_TRUE(Logged("Media type changed from 10001 to 1 => Re-initialize DrReader."));
    // The switch of media type holds even though the volume was not put in.
    EXPECT_EQ(m_util->m_nMediaType, kDrTapeMediaType);
}

// On entry, bytes carries what the read before delivered, and each accepted call adds it to the
// running count. The 50 here is therefore counted again at every call that gets past the argument
// checks.
TEST_F(RestoreSelectTest, ReadDataKeepsProgressAndEndsWithTheList) {
    char buffer[16];
    unsigned long bytes = 50;
    unsigned long extra = 3;
    bool more = true;
    // A null buffer or a size of 0 is refused before anything is counted, so both the total and
    // the progress text stay as they were.
    EXPECT_FALSE(m_util->ReadData(nullptr, 16, bytes, extra, more));
    EXPECT_FALSE(m_util->ReadData(buffer, 0, bytes, extra, more));
    EXPECT_EQ(m_util->m_nBytesRestored, 0u);
    EXPECT_STREQ(m_util->m_szProgress, "");

    // The count grows by 50 per case: 50, 100, 150. A total of 0 must give 0.00% instead of a
    // division by zero, and 150 of 3 is shown as 5000.00%, not capped at 100.
    struct Case {
        uint64_t total;
        char const* progress;
    } const cases[] = {{0, "50/0Byte(0.00%)"}, {200, "100/200Byte(50.00%)"}, {3, "150/3Byte(5000.00%)"}};
    for (auto const& c : cases) {
        m_util->m_nTotalBytes = c.total;
        more = true;
        EXPECT_TRUE(m_util->ReadData(buffer, 16, bytes, extra, more));
        EXPECT_STREQ(m_util->m_szProgress, c.progress);
        EXPECT_TRUE(more);
        EXPECT_EQ(bytes, 50u);
        EXPECT_EQ(extra, 3u);
    }

    // The catalogued restore with nothing left to read: done, nothing more.
    m_util->m_nAFileId = 7;
    // With more false the call goes looking for the next chunk. The list is empty, so it succeeds
    // and leaves more false: the end of a restore is not an error.
    more = false;
    EXPECT_TRUE(m_util->ReadData(buffer, 16, bytes, extra, more));
    EXPECT_FALSE(more);
    EXPECT_TRUE(Logged("No More chunks to restore."));
    // The closing call counted its 50 bytes too: 150 + 50 = 200.
    EXPECT_EQ(m_util->m_nBytesRestored, 200u);

    // By file marks on a reader that is not on tape: the end at once.
    m_util->m_nAFileId = 0;
    more = false;
    EXPECT_TRUE(m_util->ReadData(buffer, 16, bytes, extra, more));
    EXPECT_FALSE(more);
}

// The caller's status is written only when the restore status is 1, whatever the restore answered.
// A status of 0 or 2 leaves the 7 in place, and a null pointer is accepted.
TEST_F(RestoreSelectTest, RestoreOperationReportsTheStatusWordOnlyWhenSet) {
    struct Case {
        bool answer;
        int restoreStatus;
        bool withPointer;
        int statusAfter;
    } const cases[] = {
        {false, 0, true, 7}, {false, 1, true, 1}, {true, 1, true, 1}, {true, 2, true, 7}, {false, 1, false, 7},
    };
    for (auto const& c : cases) {
        AnsweringProbe util(&m_db);
        util.answer = c.answer;
        util.m_nRestoreStatus = c.restoreStatus;
        int status = 7;
        EXPECT_EQ(util.RestoreOperation(5, c.withPointer ? &status : nullptr), c.answer);
        EXPECT_EQ(status, c.statusAfter);
    }
    // A plain Probe has no override, so this goes through the utility's own one-argument restore,
    // which answers false and sets no status.
    int status = 7;
    EXPECT_FALSE(m_util->RestoreOperation(5, &status));
    EXPECT_EQ(status, 7);
}

// Both helpers are static and find the utility through the context argument. A name is shown with
// "Restore: " in front as kInfo, a size unchanged as kFileSize, so a display can tell the two
// apart.
TEST_F(RestoreSelectTest, FileNameAndSizeGoToTheDisplay) {
    std::string name = "dir/a.txt";
    std::string size = "10/20Byte(50.00%)";
    CDRRestoreUtil::displayRestoreFileName(name, m_util.get());
    CDRRestoreUtil::displayRestoreFileSize(size, m_util.get());
    EXPECT_EQ(m_shown.lines, (std::vector<std::pair<std::string, int>>{{"Restore: dir/a.txt", DrDisplay::kInfo},
                                                                       {size, DrDisplay::kFileSize}}));
}

}  // namespace
