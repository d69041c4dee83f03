// SingleInstancerFSRead, the store's read side: a chunk written through the store's own API
// opens and reads back as written, index versions and damaged files give their states and
// codes, and the older schemes' files are found and checked.
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "MediaFileSystem/ChunkCollectFile.h"
#include "common/DmErrorCodes.h"
#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/ZQBaseRemoteFile.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Prepares chunk folders by hand or through a writing store and opens reading stores on them. The
// helpers build file images byte by byte, so a test can damage exactly one thing: a magic, a
// length or a missing NUL.
class DedupStoreReadTest : public DedupStoreTest {
protected:
    // Creates missing parent folders and replaces an existing file. The stream is a temporary and
    // closes with the statement, so a store can open the file straight away.
    static void Write(std::string const& path, std::string const& bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Both overloads turn raw bytes into a string, so that images and read results can be compared
    // with ==.
    static std::string Bytes(std::vector<uint8_t> const& v) { return std::string(v.begin(), v.end()); }
    static std::string Bytes(std::vector<char> const& v) { return std::string(v.begin(), v.end()); }

    // A chunk folder with a metadata file and nothing else.
    void BareChunk(int64_t chunk, std::string const& metadata = "metadata") {
        Write(ChunkDir(chunk) + "/CHUNK_META_DATA_" + std::to_string(chunk), metadata);
    }
    std::string IndexPath(int64_t chunk) const {
        return ChunkDir(chunk) + "/CHUNK_META_DATA_" + std::to_string(chunk) + ".idx";
    }

    // A reading store opened on the chunk; the open's result in *result.
    std::unique_ptr<TestStore> Opened(int64_t chunk, int* result, int headerVersion = 3) {
        // The store comes back even when the open failed, so the caller can still ask it for the
        // error text.
        auto s = Store(true, 2);
        MediaFSArchiveFileId_t id = ChunkId(chunk);
        id.m_nChunkHeaderVersion = headerVersion;
        *result = s->Open(&id, false);
        return s;
    }

    // 128-byte data-file header with the magic and version 1, big-endian.
    static std::string FileHeader(char const* magic) {
        // Starts from zeros and copies at most 8 bytes. A 7-letter magic such as NFILHDR therefore
        // brings its terminating NUL as the eighth byte.
        std::string h(128, '\0');
        std::memcpy(h.data(), magic, std::min<size_t>(8, std::strlen(magic) + 1));
        // The low byte of a big-endian 32-bit number at bytes 8 to 11, which makes it 1.
        h[11] = 1;
        return h;
    }
    // The 16 bytes in front of each object: the signature in the first 8, zeros after it.
    static std::string DataHeader(char const* signature = "10DHGAT") {
        std::string h(16, '\0');
        std::memcpy(h.data(), signature, std::min<size_t>(8, std::strlen(signature) + 1));
        return h;
    }

    // Takes the read method as a member pointer, so one helper serves metadata and data files. A
    // failed read gives an empty string, the same as the end of the file; a caller who must tell
    // them apart passes got.
    std::string Read(long (TestStore::*read)(char*, long), TestStore& s, long n, long* got = nullptr) {
        std::string out(static_cast<size_t>(n), '\0');
        long const r = (s.*read)(out.data(), n);
        if (got) *got = r;
        // Cuts the buffer to what was read. A negative result must not reach resize, where it
        // would become a huge size.
        out.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return out;
    }
};

TEST_F(DedupStoreReadTest, ChunkWrittenByTheStoreReadsBackAsWritten) {
    // One block of ordinary size, one above 64 KiB and one of 3 bytes.
    std::vector<std::vector<char>> const blocks = {Pattern(1000, 1), Pattern(70000, 2), Pattern(3, 3)};
    std::vector<char> metadata;
    std::vector<Slot> slots;
    std::vector<unsigned long long> metaOffsets;
    {
        auto w = Store();
        ASSERT_EQ(Create(*w, ChunkId(40)), 0);
        for (size_t i = 0; i < blocks.size(); ++i) {
            // Read before PutBlock, because that is the offset at which this block's link will
            // begin.
            metaOffsets.push_back(w->MetaOffset());
            slots.push_back(PutBlock(*w, i + 1, blocks[i], &metadata));
        }
        ASSERT_EQ(Checkpoint(*w), 0);
        ASSERT_EQ(w->Close(), 0);
    }

    int opened = 0;
    auto r = Opened(40, &opened);
    ASSERT_EQ(opened, 0) << r->ErrorText();
    EXPECT_TRUE(r->ChunkMetaDataIndexExists());
    EXPECT_GE(r->GetChunkMetaDataIndexFileVersion(), 3);
    EXPECT_TRUE(r->ChunkIndexOpen());
    EXPECT_FALSE(r->NFileContainerExists());

    long got = 0;
    // Asks for more than the file holds: a short count is no error, and the next read gives 0.
    EXPECT_EQ(Read(&TestStore::ReadFromMetaData, *r, 10000, &got), Bytes(metadata));
    EXPECT_EQ(Read(&TestStore::ReadFromMetaData, *r, 10, &got), "");
    EXPECT_EQ(got, 0);

    // Every item start lands on the offset written for it; its link reads back there.
    for (size_t i = 0; i < blocks.size(); ++i) {
        SChunkMetaDataIndexEntry e;
        // The writer's keys are 1000, 2000 and 3000, one for each object.
        ASSERT_EQ(r->SearchChunkMetaDataIndex((i + 1) * 1000, e), 0);
        EXPECT_EQ(e.MOffset, metaOffsets[i]);
        ASSERT_EQ(r->SetSeekOffset2(e.MOffset, 0), 0);
        // PutBlock fills a link with its object number, so 48 equal bytes prove that the seek
        // landed on the right one.
        EXPECT_EQ(Read(&TestStore::ReadFromMetaData, *r, 48), std::string(48, static_cast<char>(i + 1)));
    }
    SChunkMetaDataIndexEntry e;
    // An exact search between two keys gives 1, not found, which is no error.
    EXPECT_EQ(r->SearchChunkMetaDataIndex(1500, e), 1);
    ASSERT_EQ(r->SearchNextChunkMetaDataIndex(1000, e), 0);
    EXPECT_EQ(e.AOffset, 2000u);
    // Nothing follows the last key, and that has its own result, -2, apart from -1 for a failure.
    EXPECT_EQ(r->SearchNextChunkMetaDataIndex(3000, e), -2);
    bool found = false;
    ChunkMetaDataIndexEntry next;
    // Unlike the exact search, this one takes an offset between keys: from 1500 it goes on to
    // 2000.
    EXPECT_EQ(r->GetNextFileHdrOffset(1500, found, next), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(next.AOffset, 2000u);
    EXPECT_EQ(next.MOffset, metaOffsets[1]);
    EXPECT_EQ(r->GetNextFileHdrOffset(3000, found, next), -2);
    EXPECT_FALSE(found);

    // The SFile: its header, then the blocks back to back at the offsets handed out.
    std::string sfile = Bytes(SFileHeader());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(slots[i].sfile, 1u);
        EXPECT_EQ(slots[i].offset, sfile.size());
        sfile += Bytes(blocks[i]);
    }
    // OpenDataFile takes a char pointer that is not const, so the path must be a string that may
    // be changed.
    std::string path = SFile(40, 1);
    ASSERT_EQ(r->OpenDataFile(path.data()), 0);
    // Five bytes more than expected are requested, so trailing bytes after the last block would
    // show.
    EXPECT_EQ(Read(&TestStore::ReadFromDataFile, *r, static_cast<long>(sfile.size()) + 5), sfile);
    EXPECT_EQ(r->TryOpeningSFileContainerIndex(), 0);
    EXPECT_EQ(r->Close(), 0);
}

// Writes the same three records under index versions 2, 3 and 4 and checks that the version picks
// the reader: the 90 one for 2, the other for 3 and 4. No index and an unreadable one both leave
// the chunk open, but a search tells them apart.
TEST_F(DedupStoreReadTest, IndexVersionDecidesLayoutAndState) {
    // The flag selects the older record layout, which goes with version 2.
    auto records = [](bool old) {
        std::vector<std::vector<uint8_t>> v;
        for (uint64_t k = 1; k <= 3; ++k) v.push_back(idxtest::ChunkRecordImage(k, old));
        return v;
    };
    struct Case {
        char const* name;
        std::optional<std::string> index;  // none: no index file
        // 0 means that no index file was found and 1 that there is one, even if its version cannot
        // be read.
        int state;
        int version;
        bool open90;
        bool open80;
        int next;  // GetNextFileHdrOffset after key 1
    } const cases[] = {
        {"none", std::nullopt, 0, -1, false, false, 0},
        {"v2", Bytes(idxtest::IndexImage(idxtest::HeaderImage("CHNKIDX", 2, 0, 3), 0, records(true))), 1, 2, true,
         false, 0},
        {"v3", Bytes(idxtest::IndexImage(idxtest::HeaderImage("CHNKIDX", 3, 0, 3), 0, records(false))), 1, 3, false,
         true, 0},
        {"v4", Bytes(idxtest::IndexImage(idxtest::HeaderImage("CHNKIDX", 4, 512, 3), 512, records(false))), 1, 4,
         false, true, 0},
        {"unreadable version", std::string(128, 'x'), 1, -1, false, false, -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use chunk 50, so an index left by the last case must go first; the case
        // without one depends on it.
        std::filesystem::remove_all(ChunkDir(50));
        BareChunk(50);
        if (c.index) Write(IndexPath(50), *c.index);
        // A value that no open is expected to return, so the check below cannot pass on a result
        // that was never set.
        int opened = -9;
        auto s = Opened(50, &opened);
        ASSERT_EQ(opened, 0) << s->ErrorText();
        EXPECT_EQ(s->MDIdxState(), c.state);
        EXPECT_EQ(s->ChunkMetaDataIndexExists(), c.state > 0);
        EXPECT_EQ(s->GetChunkMetaDataIndexFileVersion(), c.version);
        EXPECT_EQ(s->ChunkIndex90Open(), c.open90);
        EXPECT_EQ(s->ChunkIndexOpen(), c.open80);
        // Starts as true to show that the call itself resets it when nothing is found.
        bool found = true;
        ChunkMetaDataIndexEntry next;
        // Without an index the call succeeds and finds nothing; with an unreadable one it fails
        // with -1.
        EXPECT_EQ(s->GetNextFileHdrOffset(1, found, next), c.next);
        EXPECT_EQ(found, c.open90 || c.open80);
        if (found) {
            EXPECT_EQ(next.AOffset, 2u);
            // Record k holds the metadata offset k * 304, so key 2 gives 608.
            EXPECT_EQ(next.MOffset, 2u * 304);
        }
        if (c.open90) {
            SChunkMetaDataIndexEntry90 e;
            // The older reader follows the same results: 0 for an exact hit, 1 for a key that is
            // not there and -2 after the last key.
            EXPECT_EQ(s->SearchChunkMetaDataIndex90(3, e), 0);
            EXPECT_EQ(e.MOffset, 3u * 304);
            EXPECT_EQ(s->SearchChunkMetaDataIndex90(7, e), 1);
            EXPECT_EQ(s->SearchNextChunkMetaDataIndex90(3, e), -2);
        }
    }
}

TEST_F(DedupStoreReadTest, IndexThatCannotBeOpenedFailsTheOpenByTheBadChunkRule) {
    BareChunk(51);
    // A header with no records is enough, as the injected fault stops the open before the contents
    // matter.
    Write(IndexPath(51), Bytes(idxtest::HeaderImage("CHNKIDX", 4, 512, 0)));
    // The error decides who is blamed: EIO counts against the chunk and gives -1, while EACCES
    // gives -2.
    struct Case {
        int err;
        int64_t mmError;
        int result;
    } const cases[] = {{EIO, MMErr::kIoError, -1}, {EACCES, MMErr::kAccessDenied, -2}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.err);
        auto s = Store(true, 2);
        MediaFSArchiveFileId_t id = ChunkId(51);
        // The metadata file is the first open, the version probe of the index the second.
        zqcontrol::Faults::FailNth(fsctl::kOpOpen, 2, FXErrorUtil::kFamilyErrNo, c.err);
        EXPECT_EQ(s->Open(&id, false), c.result);
        EXPECT_EQ(s->MediaFSGetLastError(), c.mmError);
        EXPECT_EQ(s->GetChunkMetaDataIndexFileVersion(), -1);
        // Each round makes its own store and sets its own fault, so nothing armed may carry over.
        zqcontrol::Faults::Clear();
    }
}

TEST_F(DedupStoreReadTest, OpenFailures) {
    BareChunk(61);
    // Chunk 62 gets a folder but no metadata file, which sets it apart from chunk 60, which has no
    // folder.
    std::filesystem::create_directories(ChunkDir(62));
    // The three cases remove a different level of the path each time. The code is the same for
    // each, so the text must name the level that is missing. Chunk 61 does exist, but not under
    // the third case's mount path.
    struct Case {
        char const* name;
        std::string base;  // the store's volume folder
        int64_t chunk;
        std::string named;  // what the job event names
    } const cases[] = {
        {"missing chunk folder", volume, 60, ChunkDir(60)},
        {"missing metadata file", volume, 62, ChunkDir(62) + "/CHUNK_META_DATA_62"},
        {"missing mount path", PathIn("gone/ZQ_MAGNETIC/V_7"), 61, PathIn("gone/ZQ_MAGNETIC/V_7")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Store(true, 2);
        ASSERT_TRUE(s->SetPath(c.base.c_str()));
        MediaFSArchiveFileId_t id = ChunkId(c.chunk);
        // Either negative result is accepted; the code and the text below are what the case fixes.
        EXPECT_LT(s->Open(&id, false), 0);
        EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kItemNotFound);
        EXPECT_NE(s->ErrorText().find(c.named), std::string::npos) << s->ErrorText();
    }
}

TEST_F(DedupStoreReadTest, OlderChunkHeaderVersionIsForTheDrReaderOnly) {
    BareChunk(63);
    int opened = 0;
    // Header version 2 with an otherwise good chunk, so the version alone causes the refusal.
    auto s = Opened(63, &opened, 2);
    EXPECT_EQ(opened, -1);
    auto dr = Store(true, 2);
    // Set before the open, where the header version is checked.
    dr->SetMediaOpType(DM_USER_APPLN_DR_READER);
    MediaFSArchiveFileId_t id = ChunkId(63);
    id.m_nChunkHeaderVersion = 2;
    EXPECT_EQ(dr->Open(&id, false), 0) << dr->ErrorText();
    EXPECT_EQ(Read(&TestStore::ReadFromMetaData, *dr, 100), "metadata");
}

TEST_F(DedupStoreReadTest, NFileContainerGoodWrongAndShort) {
    // Each bad file differs from the good one in one respect. In the third the seven letters match
    // and the eighth byte is X instead of NUL, so a comparison of the letters alone would let it
    // through.
    struct Case {
        char const* name;
        std::string file;
        int result;
    } const cases[] = {
        {"good", FileHeader("NFILHDR") + "non-deduplicated", 0},
        {"wrong magic", FileHeader("NFILHDX") + "x", -1},
        {"magic without its NUL", std::string("NFILHDRX") + FileHeader("").substr(8), -1},
        {"short", FileHeader("NFILHDR").substr(0, 100), -1},
        {"empty", "", -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ChunkDir(64));
        BareChunk(64);
        Write(ChunkDir(64) + "/NFILE_CONTAINER", c.file);
        auto s = Store(true, 2);
        // Plants an old error, so that a failure which sets no code of its own is noticed.
        s->MediaFSSetLastError(42);
        MediaFSArchiveFileId_t id = ChunkId(64);
        ASSERT_EQ(s->Open(&id, false), c.result);
        // Holds for damaged containers too: it tells whether the file is there, not whether it can
        // be used.
        EXPECT_TRUE(s->NFileContainerExists());
        if (c.result == 0) {
            char buffer[64] = {};
            // The open leaves the position behind the 128-byte header, so the first read starts
            // with the content and stops after its 16 bytes.
            EXPECT_EQ(s->ReadFromNonSIFile(buffer, sizeof buffer), 16);
            EXPECT_EQ(std::string(buffer, 16), "non-deduplicated");
            // The offset counts from the start of the file, header included: 128 + 4 skips "non-"
            // and the next three bytes are "ded".
            EXPECT_EQ(s->SetSeekOffset2(0, 128 + 4), 0);
            EXPECT_EQ(s->ReadFromNonSIFile(buffer, 3), 3);
            EXPECT_EQ(std::string(buffer, 3), "ded");
        } else {
            // Damage leaves its own code and a text, never what an earlier call left.
            EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kCorruptData);
            EXPECT_FALSE(s->ErrorText().empty());
        }
    }
}

TEST_F(DedupStoreReadTest, CloudMountPathNeverLooksForNFileContainer) {
    BareChunk(65);
    // A container like this makes the open of a disk chunk fail, so success here shows that it was
    // not read.
    Write(ChunkDir(65) + "/NFILE_CONTAINER", "garbage");
    // Set before Store(), which takes the parameters when it makes the store.
    fsParams.iType = 1;
    auto s = Store(true, 2, 5);
    MediaFSArchiveFileId_t id = ChunkId(65);
    EXPECT_EQ(s->Open(&id, false), 0) << s->ErrorText();
    EXPECT_FALSE(s->NFileContainerExists());
}

TEST_F(DedupStoreReadTest, RecoveryModeTellsAnEmptyMetadataFile) {
    // An empty file and one of a single byte, the smallest that is not empty. Both must open.
    for (std::string const metadata : {"", "x"}) {
        BareChunk(66, metadata);
        auto s = Store(true, 2);
        // The mode is chosen before the open, during which the file's size can be looked at.
        s->SetDDBRecoveryMode();
        MediaFSArchiveFileId_t id = ChunkId(66);
        EXPECT_EQ(s->Open(&id, false), 0);
        EXPECT_EQ(s->IsMetaDataFileSizeZero(), metadata.empty());
    }
}

// With archive file 0 the id names no chunk; each open takes the next file from the collect list
// instead. The list must be made first, and its end is reported as an error code of its own.
TEST_F(DedupStoreReadTest, CatalogueRunOpensEachListedFileThenReportsTheEnd) {
    BareChunk(67, "m67");
    BareChunk(68, "m68");
    // Contents that no index reader could accept; the state of -1 below shows that a catalogue run
    // does not probe the index at all.
    Write(IndexPath(67), "not looked at");
    auto s = Store(true, 2);
    s->SetMediaOpType(DM_USER_APPLN_DR_READER);
    MediaFSArchiveFileId_t id = ChunkId(0);
    id.m_nArchFileId = 0;
    // Without a collect file there is nothing to take a name from.
    EXPECT_EQ(s->Open(&id, false), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), DmErr::kNoCollectFile);
    ASSERT_EQ(s->InitCatalogOperation(0), 0);
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(s->Open(&id, false), 0) << s->ErrorText();
        seen.push_back(Read(&TestStore::ReadFromMetaData, *s, 100));
        EXPECT_EQ(s->MDIdxState(), -1);
        // Each listed file is closed before the next open moves on.
        EXPECT_EQ(s->Close(), 0);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"m67", "m68"}));
    // Both files are used up, so the third open fails with the end code rather than opening one
    // again.
    EXPECT_EQ(s->Open(&id, false), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), DmErr::kEndOfMountPath);
    // Removed by name, so that a later test does not find this run's list.
    std::filesystem::remove(chunkcollect::FileName(0));
}

TEST_F(DedupStoreReadTest, MetadataReadsAndSeeks) {
    auto s = Store(true, 2);
    char buffer[8];
    // Before an open the read fails with a fixed text, while a seek to 0 is accepted and gives 0.
    EXPECT_EQ(s->ReadFromMetaData(buffer, 8), -1);
    EXPECT_EQ(s->ErrorText(), "ReadFromMetaData Failed as the Meta Data file is Not Open Yet");
    EXPECT_EQ(s->SetSeekOffset(0), 0);

    // One full block of 64 KiB with known text behind it, so the position after a seek can be read
    // off the bytes.
    std::string metadata(65536, 'a');
    metadata += "after the first block";
    BareChunk(69, metadata);
    MediaFSArchiveFileId_t id = ChunkId(69);
    ASSERT_EQ(s->Open(&id, false), 0);
    // This seek counts from the end of the first 64 KiB block: 6 skips "after ", and the read
    // starts at 65536 + 6.
    EXPECT_EQ(s->SetSeekOffset(6), 1);
    EXPECT_EQ(Read(&TestStore::ReadFromMetaData, *s, 9), "the first");
    // This one counts from the start of the file, so offset 2 lies inside the run of a's.
    EXPECT_EQ(s->SetSeekOffset2(2, 0), 0);
    EXPECT_EQ(Read(&TestStore::ReadFromMetaData, *s, 2), "aa");

    // Without an NFILE container only offset 0 is sound.
    size_t const asserts = zqcontrol::Recorder::Count("zqassert");
    EXPECT_EQ(s->SetSeekOffset2(0, 5), 0);
    EXPECT_EQ(zqcontrol::Recorder::Count("zqassert"), asserts + 1);
    // Without a container there is nothing to read, so the read fails even though the seek gave 0.
    EXPECT_EQ(s->ReadFromNonSIFile(buffer, 8), -1);
}

TEST_F(DedupStoreReadTest, ReadErrorsAreClassifiedByTheBadChunkRule) {
    BareChunk(70, "metadata");
    // The same pair of errors as for the open: EIO gives -1 and EACCES gives -2, here for both
    // kinds of read.
    struct Case {
        int err;
        int64_t mmError;
        long result;
    } const cases[] = {{EIO, MMErr::kIoError, -1}, {EACCES, MMErr::kAccessDenied, -2}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.err);
        auto s = Store(true, 2);
        MediaFSArchiveFileId_t id = ChunkId(70);
        ASSERT_EQ(s->Open(&id, false), 0);
        zqcontrol::Faults::FailNth(fsctl::kOpRead, 1, FXErrorUtil::kFamilyErrNo, c.err);
        char buffer[8];
        EXPECT_EQ(s->ReadFromMetaData(buffer, 8), c.result);
        EXPECT_EQ(s->MediaFSGetLastError(), c.mmError);
        // The metadata file serves as the data file as well: OpenDataFile accepts it although it
        // has no SFile header.
        std::string path = ChunkDir(70) + "/CHUNK_META_DATA_70";
        ASSERT_EQ(s->OpenDataFile(path.data()), 0);
        // Armed only after the data file is open, so that the read below is the first one to
        // count.
        zqcontrol::Faults::FailNth(fsctl::kOpRead, 1, FXErrorUtil::kFamilyErrNo, c.err);
        EXPECT_EQ(s->ReadFromDataFile(buffer, 8), c.result);
        zqcontrol::Faults::Clear();
    }
}

// A data file of the reference-header scheme: an SFile header, objects behind "10DHGAT".
TEST_F(DedupStoreReadTest, ReferenceHeaderDataFiles) {
    std::string const good = ChunkDir(71) + "/SFILE_good";
    std::string const other = ChunkDir(71) + "/SFILE_other";
    // The first object's header lies at 128 + 172 = 300. The second one's lies 16 + 10 bytes
    // further, at 326, and its signature is wrong in the last letter.
    std::string const body = FileHeader("SFILHDR") + std::string(172, 'p') + DataHeader() + "object-one" +
                             DataHeader("10DHGAX") + "object-two";
    Write(good, body);
    Write(other, FileHeader("SFILHDR") + DataHeader() + "other-object");
    size_t const first = 300;
    size_t const second = first + 16 + 10;

    BareChunk(71);
    int opened = -9;
    auto s = Opened(71, &opened);
    ASSERT_EQ(opened, 0);
    // The offset given is that of the object's header; after the check the position is behind it,
    // at the object's own bytes.
    ASSERT_EQ(s->OpenDataFile2(good.c_str(), first), 0) << s->ErrorText();
    EXPECT_EQ(Read(&TestStore::ReadFromDataFile, *s, 10), "object-one");

    // The same file in another letter case is not opened again; each object is checked.
    std::string upper = good;
    upper.replace(upper.rfind("good"), 4, "GOOD");
    // Counts opens from here, so an attempt to open the upper-case name would show even if it
    // failed.
    uint64_t const opens = zqcontrol::Faults::CallCount(fsctl::kOpOpen);
    // Error 42 is planted before each failure, so an unchanged code cannot pass for corrupt data.
    s->MediaFSSetLastError(42);
    EXPECT_EQ(s->OpenDataFile2(upper.c_str(), second), -1);
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpOpen), opens);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kCorruptData);
    // The object was bad but the file was not, so it stays open for other objects.
    EXPECT_TRUE(s->DataFileOpen());
    // A truncated object: no header bytes at all.
    s->MediaFSSetLastError(42);
    EXPECT_EQ(s->OpenDataFile2(good.c_str(), body.size()), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kCorruptData);
    // Only 8 of the 16 header bytes are left at this offset, and they are object text.
    EXPECT_EQ(s->OpenDataFile2(good.c_str(), body.size() - 8), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kCorruptData);
    // Half a data header whose half is the signature is still no object.
    std::string const tail = ChunkDir(71) + "/SFILE_tail";
    Write(tail, FileHeader("SFILHDR") + DataHeader().substr(0, 8));
    // The 8 bytes at offset 128 are a correct signature, so checking the signature without the
    // length read would accept this object.
    EXPECT_EQ(s->OpenDataFile2(tail.c_str(), 128), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kCorruptData);

    // Here the file's own header is at fault, by its magic, its length or its absence.
    struct Bad {
        char const* name;
        std::string bytes;
    } const bad[] = {
        {"wrong magic", FileHeader("NFILHDR") + DataHeader() + "x"},
        {"short header", FileHeader("SFILHDR").substr(0, 60)},
        {"empty", ""},
    };
    for (auto const& b : bad) {
        SCOPED_TRACE(b.name);
        std::string const path = ChunkDir(71) + "/bad";
        Write(path, b.bytes);
        // Accepts a good file first, so there is one to be confused with the refused file.
        ASSERT_EQ(s->OpenDataFile2(other.c_str(), 128), 0);
        s->MediaFSSetLastError(42);
        EXPECT_EQ(s->OpenDataFile2(path.c_str(), 128), -1);
        EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kCorruptData);
        // The refused file must not pass for the one accepted before it.
        ASSERT_EQ(s->OpenDataFile2(other.c_str(), 128), 0);
        EXPECT_EQ(Read(&TestStore::ReadFromDataFile, *s, 12), "other-object");
    }

    std::string const missing = ChunkDir(71) + "/absent";
    // A file that is not there is reported as missing, not as corrupt.
    EXPECT_EQ(s->OpenDataFile2(missing.c_str(), 128), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kItemNotFound);
}

// Tells two failures apart in both data-file opens: impersonation that cannot start gives -2
// whatever the chunk's state, and an error thrown inside it is judged by its errno, so EIO gives
// -1.
TEST_F(DedupStoreReadTest, ImpersonationFailuresOfTheDataFileOpens) {
    std::string path = ChunkDir(72) + "/SFILE_x";
    Write(path, FileHeader("SFILHDR") + DataHeader() + "x");
    BareChunk(72);
    int opened = -9;
    auto s = Opened(72, &opened);
    ASSERT_EQ(opened, 0);
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1, FXErrorUtil::kFamilyErrNo, EPERM);
    EXPECT_EQ(s->OpenDataFile2(path.c_str(), 128), -2);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kImpersonation);
    // Armed again, because the first fault was used up by the open above.
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1, FXErrorUtil::kFamilyErrNo, EPERM);
    EXPECT_EQ(s->OpenDataFile(path.data()), -2);
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCallUnderImpersonation, 1, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_EQ(s->OpenDataFile(path.data()), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kIoError);
}

// A search that fails inside the impersonation blames the index, not a data file the
// chunk may not even have open.
TEST_F(DedupStoreReadTest, SearchExceptionIsClassifiedWithTheIndexPath) {
    BareChunk(73);
    // An index with an unreadable version, so the chunk opens but leaves no index open to search.
    Write(IndexPath(73), std::string(128, 'x'));
    int opened = -9;
    auto s = Opened(73, &opened);
    ASSERT_EQ(opened, 0);
    ASSERT_FALSE(s->ChunkIndexOpen());
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCallUnderImpersonation, 1, FXErrorUtil::kFamilyErrNo, EIO);
    SChunkMetaDataIndexEntry e;
    EXPECT_EQ(s->SearchChunkMetaDataIndex(1, e), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kIoError);
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1, FXErrorUtil::kFamilyErrNo, EPERM);
    EXPECT_EQ(s->SearchChunkMetaDataIndex(1, e), -2);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kImpersonation);
    // The damaged index itself: every search fails.
    EXPECT_LT(s->SearchChunkMetaDataIndex(1, e), 0);
    // No fault is armed any more; the searches fail because neither index reader is open.
    EXPECT_EQ(s->SearchNextChunkMetaDataIndex(1, e), -1);
    SChunkMetaDataIndexEntry90 e90;
    EXPECT_EQ(s->SearchChunkMetaDataIndex90(1, e90), -1);
    EXPECT_EQ(s->SearchNextChunkMetaDataIndex90(1, e90), -1);
}

// Finds the metadata offset in file names alone. In FILE_3_1000-4096 the archive offset 1000 leads
// to 4096; in the dedup form SFILE_1000-5000_3-0 it leads to 5000. The contents, a single x, play
// no part.
TEST_F(DedupStoreReadTest, MetadataOffsetFromPerObjectFileNames) {
    Write(ChunkDir(74) + "/FILE_3_1000-4096", "x");
    Write(ChunkDir(75) + "/SFILE_1000-5000_3-0", "x");
    Write(ChunkDir(75) + "/NFILE_2000-6000_4-0", "x");
    struct Case {
        bool dedup;
        // Offset 100 is a prefix of 1000 and must not match it. Chunk 76 has no folder, which
        // counts as not found and not as an error.
        int64_t chunk;
        long long afOffset;
        int found;
        long long metaOffset;
    } const cases[] = {
        {false, 74, 1000, 1, 4096}, {false, 74, 1001, 0, -7}, {false, 74, 100, 0, -7},
        {true, 75, 1000, 1, 5000},  {true, 75, 2000, 1, 6000}, {true, 75, 3000, 0, -7},
        {false, 76, 1000, 0, -7},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.chunk << " " << c.afOffset);
        // The dedup flag chooses which form of name is looked for.
        auto s = Store(c.dedup, 2);
        // A mark that none of the names contains, to show that a miss leaves the caller's value
        // alone.
        long long meta = -7;
        EXPECT_EQ(s->GetMetaDataSeekOffset(c.afOffset, c.chunk, meta), c.found);
        EXPECT_EQ(meta, c.metaOffset);
    }
}

TEST_F(DedupStoreReadTest, ProductVersionFromTheChunkMapTrailer) {
    // The version is the rest of its line, blank included, so "11.0 SP2" must come back whole and
    // without the next line.
    std::string const text = "CHUNK_MAP_TRAILER_VERSION 5\nVolumeId 7\nChunkId 80\nTesmarVersion 11.0 SP2\n"
                             "uniqueMediaIdString ABC\n";
    // The trailer is accepted as a block of 65536 bytes. The same text without its padding is
    // refused, and each failure leaves the caller's version as it was.
    struct Case {
        char const* name;
        std::optional<std::string> trailer;
        int found;
        std::string version;
    } const cases[] = {
        {"whole block", text + std::string(65536 - text.size(), '\0'), 1, "11.0 SP2"},
        {"shorter than a block", text, 0, "kept"},
        {"unparsable", std::string(65536, 'z'), 0, "kept"},
        {"missing", std::nullopt, 0, "kept"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the last case's trailer, which the missing case depends on; removing a file that
        // is not there is no error.
        std::filesystem::remove(volume + "/CHUNKMAP_TRAILER_80");
        if (c.trailer) Write(volume + "/CHUNKMAP_TRAILER_80", *c.trailer);
        auto s = Store(true, 2);
        std::string version = "kept";
        EXPECT_EQ(s->GetTesmarVersionFromChunkMapTrailer(80, version), c.found);
        EXPECT_EQ(version, c.version);
    }
}

TEST_F(DedupStoreReadTest, SFileIndexWalkNeedsAnOpenIndex) {
    auto s = Store(true, 2);
    int64_t position = -1;
    SSfileContainerIndexEntry e;
    EXPECT_EQ(s->GetNextSfileContainerIndexEntry(&position, e), -1);
    // -2 marks a walk without an open index, so a caller can tell it from -1, the start and end
    // value.
    EXPECT_EQ(position, -2);
    BareChunk(77);
    // Gives the store the folder without an open, so that the index open can be tried alone.
    s->SetChunkDirName(ChunkDir(77));
    EXPECT_EQ(s->TryOpeningSFileContainerIndex(), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kItemNotFound);
}

// Sizes come from the folder listing. SFILE_CONTAINER_001 and 002 count; the .SIZE file, number
// 000, the index and the metadata do not.
TEST_F(DedupStoreReadTest, CloudSFileSizesFromTheListing) {
    std::string const chunk = ChunkDir(90);
    Write(chunk + "/SFILE_CONTAINER_001", std::string(5, 'a'));
    Write(chunk + "/SFILE_CONTAINER_001.SIZE", "5");
    Write(chunk + "/SFILE_CONTAINER_002", std::string(7, 'b'));
    Write(chunk + "/SFILE_CONTAINER_000", "zzz");
    Write(chunk + "/SFILE_CONTAINER.idx", "idx");
    Write(chunk + "/CHUNK_META_DATA_90", "m");

    {
        auto disk = Store(true, 2);
        std::map<int32_t, unsigned long long> sizes;
        // A disk store refuses the call with a code of its own.
        EXPECT_EQ(disk->GetSfileSizesCloud(sizes), 103);
    }
    fsParams.iType = 1;
    auto s = Store(true, 2, 5);
    s->SetChunkDirName(chunk);
    // Starts with an entry to show that sizes are added to the map and do not replace it: 100 + 7
    // = 107 for SFile 2, while SFile 1 is new with 5.
    std::map<int32_t, unsigned long long> sizes{{2, 100}};
    ASSERT_EQ(s->GetSfileSizesCloud(sizes), 0);
    EXPECT_EQ(sizes, (std::map<int32_t, unsigned long long>{{1, 5}, {2, 107}}));

    zqcontrol::Faults::FailNth(fsctl::kOpRemoteGetInstance, 1, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_EQ(s->GetSfileSizesCloud(sizes), 105);
    zqcontrol::Faults::FailNth(fsctl::kOpRemoteGetFileList, 1, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_EQ(s->GetSfileSizesCloud(sizes), static_cast<int>(MMErr::kIoError));
    // Neither failure may leave a partial sum, so the map still holds the result of the good call.
    EXPECT_EQ(sizes, (std::map<int32_t, unsigned long long>{{1, 5}, {2, 107}}));
}

// Adds chunks with a known SFile index and a walk over it. The number of open attempts is kept for
// the whole process, so it is forgotten before and after each test; otherwise the value one test
// sets would decide the next.
class DedupStoreWalkTest : public DedupStoreReadTest {
protected:
    void SetUp() override {
        DedupStoreReadTest::SetUp();
        TestStore::ForgetSfileIdxOpenAttempts();
    }
    void TearDown() override {
        // Done ahead of the base class's own cleanup, so later suites also read the setting
        // afresh.
        TestStore::ForgetSfileIdxOpenAttempts();
        DedupStoreReadTest::TearDown();
    }

    // A chunk of five blocks over two SFiles; the entries the walk must give, in order.
    std::vector<std::string> WriteChunk(int64_t chunk, int cloud = 0) {
        // Three items to an SFile put blocks 1 to 3 in SFile 1 and blocks 4 and 5 in SFile 2, so
        // the walk has to cross from one to the other.
        SetRegNumber("MaxSFileContainerItems", 3);
        auto w = Store(true, 1, cloud);
        EXPECT_EQ(Create(*w, ChunkId(chunk)), 0);
        std::vector<std::string> expected;
        for (uint64_t k = 1; k <= 5; ++k) {
            Slot const slot = PutBlock(*w, k, Pattern(100 * k, static_cast<unsigned>(k)), nullptr);
            // Uses the slot the store gave out, so the index is compared with what the writer was
            // told.
            expected.push_back(Entry(k, slot.sfile, slot.offset, 100 * k));
        }
        EXPECT_EQ(Checkpoint(*w), 0);
        EXPECT_EQ(w->Close(), 0);
        return expected;
    }
    // Writes an entry as one short text, such as 1@1:128+100 for object 1 in SFile 1 at offset 128
    // with 100 bytes, so a failed comparison can be read directly.
    static std::string Entry(uint64_t object, uint64_t sfile, uint64_t offset, uint64_t size) {
        return std::to_string(object) + "@" + std::to_string(sfile) + ":" + std::to_string(offset) + "+" +
               std::to_string(size);
    }
    // Every entry of the walk, and the walk's last result.
    static std::vector<std::string> Walk(TestStore& s, int* last) {
        std::vector<std::string> out;
        int64_t position = -1;
        SSfileContainerIndexEntry e;
        int r = s.GetFirstSfileContainerIndexEntry(&position, e);
        // 0 means that an entry was delivered. The loop ends on 1, the regular end, or on a
        // negative error, and the caller gets that value to tell them apart.
        while (r == 0) {
            out.push_back(Entry(e.ObjectNumber, e.SFileNumber, e.SFileOffset, e.SizeOnDisk));
            r = s.GetNextSfileContainerIndexEntry(&position, e);
        }
        *last = r;
        return out;
    }
    std::string Index(int64_t chunk) const { return ChunkDir(chunk) + "/SFILE_CONTAINER.idx"; }
};

TEST_F(DedupStoreWalkTest, WalkGivesEveryEntryWrittenAlsoAfterRecoveringTheIndex) {
    // A compactor switching a copy of the index in stopped with the old index gone: on
    // disk before its rename, on cloud after its checkpoint. The walk completes the switch
    // and reads the copy.
    struct Case {
        char const* name;
        int cloud;
        bool checkpoint;
    } const cases[] = {{"disk", 0, false}, {"cloud", 5, true}};
    int64_t chunk = 100;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the chunk is written, because the writing and reading stores both take it.
        fsParams.iType = c.cloud ? 1 : 0;
        auto const expected = WriteChunk(++chunk, c.cloud);
        ASSERT_EQ(expected.size(), 5u);
        // The first round walks the intact index as a baseline; the second walks the same chunk
        // after the index was moved away.
        for (bool interrupted : {false, true}) {
            if (interrupted) {
                // Renaming the index leaves a complete copy and no original, so the recovered walk
                // must give the same entries.
                std::filesystem::rename(Index(chunk), Index(chunk) + ".compact2");
                if (c.checkpoint) Write(Index(chunk) + ".compact2.checkpoint", "");
            }
            auto s = Store(true, 2, c.cloud);
            MediaFSArchiveFileId_t id = ChunkId(chunk);
            ASSERT_EQ(s->Open(&id, false), 0);
            int last = 0;
            EXPECT_EQ(Walk(*s, &last), expected);
            EXPECT_EQ(last, 1);
        }
        // The copy must be back under its real name with both leftovers gone, or the next open
        // would find a half-finished switch.
        EXPECT_TRUE(std::filesystem::exists(Index(chunk)));
        EXPECT_FALSE(std::filesystem::exists(Index(chunk) + ".compact2"));
        EXPECT_FALSE(std::filesystem::exists(Index(chunk) + ".compact2.checkpoint"));
    }
}

TEST_F(DedupStoreWalkTest, OpenAttemptsAndWhatEndsThem) {
    // A metadata file alone: neither an index nor a copy of one.
    BareChunk(101);
    int opened = -9;
    auto s = Opened(101, &opened);
    ASSERT_EQ(opened, 0);
    int64_t position = -1;
    SSfileContainerIndexEntry e;
    // Missing, and no leftover to recover it from: the chunk's fault.
    EXPECT_EQ(s->GetFirstSfileContainerIndexEntry(&position, e), -1);
    EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kItemNotFound);

    // With no attempts allowed nothing is opened; the walk reports the unopened index.
    TestStore::ForgetSfileIdxOpenAttempts();
    SetRegNumber("AuxcopySfileIdxOpenAttemps", 0);
    // This chunk has a good index, so the failure below can come only from the count of 0.
    WriteChunk(110);
    auto t = Opened(110, &opened);
    ASSERT_EQ(opened, 0);
    position = -1;
    EXPECT_EQ(t->GetFirstSfileContainerIndexEntry(&position, e), -1);
    EXPECT_EQ(position, -2);
    // The count is read once per process.
    SetRegNumber("AuxcopySfileIdxOpenAttemps", 2);
    // Still fails although the setting is now 2, because the 0 read before stays in force until it
    // is forgotten.
    EXPECT_EQ(t->GetFirstSfileContainerIndexEntry(&position, e), -1);
}

// Impersonation trouble is not the chunk's: with the default count the open is tried once
// more after a pause, and the walk then ends with -2.
TEST_F(DedupStoreWalkTest, ImpersonationTroubleIsRetriedAfterAPause) {
    WriteChunk(111);
    int opened = -9;
    auto s = Opened(111, &opened);
    ASSERT_EQ(opened, 0);
    // The pause runs on this clock. Nothing here advances it, so the time that passes is the pause
    // itself and can be compared exactly.
    zqcontrol::Clock::SetManual();
    uint64_t const start = ZqTime::NowMs();
    // Opening the chunk already used impersonation, so the attempts are counted as a difference.
    uint64_t const before = zqcontrol::Faults::CallCount(zqcontrol::identity::kOpCImpersonatorImpersonate);
    zqcontrol::Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1, FXErrorUtil::kFamilyErrNo, EPERM,
                               0);
    int64_t position = -1;
    SSfileContainerIndexEntry e;
    EXPECT_EQ(s->GetFirstSfileContainerIndexEntry(&position, e), -2);
    // Two calls are the first attempt and one repeat; the result of -2 shows that both of them
    // failed.
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::identity::kOpCImpersonatorImpersonate) - before, 2u);
    EXPECT_EQ(ZqTime::NowMs() - start, SingleInstancer_FS::kSfileIdxReopenDelayMs);
    zqcontrol::Faults::Clear();
    int last = 0;
    // A failed round must not spoil the store: with the fault cleared, the same object opens the
    // index and delivers all five entries.
    EXPECT_EQ(Walk(*s, &last).size(), 5u);
    EXPECT_EQ(last, 1);
}

}  // namespace
