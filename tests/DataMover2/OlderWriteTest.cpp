// DataMoverSingleInstancer without the device flag: runs of deduplicable records go to data files of their own, framed in the chunk metadata file by reference-header records, each item header behind a metadata-offset record, byte-exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/DataMover2/OlderWriteFixture.h"

namespace dmhost::olderwrite {
namespace {

using Bytes = std::vector<unsigned char>;

// Copies n bytes of a record from position from, as unsigned values so that they compare with the
// hand-built records. The range is not checked: from + n must lie within v, which is why the tests
// assert the list of record types before they slice.
Bytes Of(std::vector<char> const& v, size_t from, size_t n) {
    return Bytes(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}
// Takes the raw bytes of a struct as it lies in memory. n may be smaller than the struct, which
// lets a test compare just the part of a reference record that is written.
Bytes Of(void const* p, size_t n) {
    auto const* b = static_cast<unsigned char const*>(p);
    return Bytes(b, b + n);
}

// A record of `size` bytes as this path writes its own: magic, type and data size in its
// header, all else 0.
Bytes OwnRecord(uint32_t type, uint32_t dataSize, size_t size) {
    // The caller gives a size of 96 header bytes plus dataSize: 136 for 40 bytes of data, 288 for
    // 192. With a smaller size than 40 the writes below would run past the vector.
    Bytes r(size, 0);
    std::copy_n("TAGHD01", 7, r.begin());
    for (int i = 0; i < 4; ++i) {
        // Both numbers go in big-endian, highest byte first. A data size of 40 shifts to 0, 0, 0,
        // 40, so byte 39 holds 0x28 and bytes 36 to 38 stay 0. Building this by hand keeps the
        // expected bytes independent of the mover's own conversion helpers.
        r[32 + i] = static_cast<unsigned char>(type >> (24 - 8 * i));
        r[36 + i] = static_cast<unsigned char>(dataSize >> (24 - 8 * i));
    }
    return r;
}

// A metadata-offset record for the given archive-file offset, byte by byte.
Bytes OffsetRecord(uint64_t afOffset) {
    // The offset fills the first 8 of the 40 data bytes and the other 32 stay 0. For the offset
    // 0x0102, byte 102 becomes 1 and byte 103 becomes 2.
    Bytes r = OwnRecord(0x8a, 40, 136);
    for (int i = 0; i < 8; ++i) r[96 + i] = static_cast<unsigned char>(afOffset >> (56 - 8 * i));
    return r;
}

// A start or end record naming the file, byte by byte.
Bytes RefRecord(uint32_t type, std::string const& name) {
    // The name starts right behind the header at byte 96, and the zeros left after it end it. It
    // must fit the 192 data bytes, as the copy does not check its length.
    Bytes r = OwnRecord(type, 192, 288);
    std::copy(name.begin(), name.end(), r.begin() + 96);
    return r;
}

// A record as stored: the next-record offset belongs to the host's buffer only.
std::vector<char> Unchained(std::vector<char> const& stored) {
    // Works on a copy, so the parsed record keeps the offset it was stored with. A record shorter
    // than a tag header has no such field and comes back unchanged.
    std::vector<char> r = stored;
    if (r.size() >= sizeof(_PIPE_LINE_TAG_HEADER)) Header(r)->next_hdr_offset = 0;
    return r;
}

// A path without a slash comes back whole: rfind then gives npos, and npos + 1 wraps to 0.
std::string LastComponent(std::string const& path) { return path.substr(path.rfind('/') + 1); }

// ---- The record layouts.

TEST(OlderWriteRecords, MetadataOffsetRecordIsBigEndianWithItsPaddingZero) {
    // Eight different byte values make a swapped or shifted byte visible, which a small number
    // with mostly zero bytes would not.
    SIMetadataOffsetHdr const r = MakeMetadataOffsetHdr(0x0102030405060708ull);
    Bytes want = OwnRecord(0x8a, 40, 136);
    // Byte 96 must hold 1 and byte 103 must hold 8. The comparison covers the whole struct, so
    // padding the compiler added or bytes left unset would fail it too.
    for (int i = 0; i < 8; ++i) want[96 + i] = static_cast<unsigned char>(i + 1);
    EXPECT_EQ(Of(&r, sizeof r), want);
}

// Start and end records differ in their type alone, so both are held against the same hand-built
// layout.
TEST(OlderWriteRecords, ReferenceRecordsCarryTheNameInAShortBody) {
    char name[SingleInstanceReferenceHdrEx::kNameSize] = {};
    // Copies the 21 characters without a NUL; the zero-filled array supplies it.
    std::memcpy(name, "/v/CHUNK_3/FILE_1_0-0", 21);
    for (uint32_t type : {PL_DM_SI_METADATA_REF_HDR_START, PL_DM_SI_METADATA_REF_HDR_END}) {
        SingleInstanceReferenceHdrEx const r = MakeShortReferenceHdr(type, name);
        EXPECT_EQ(Of(&r, kRefHdrShortRecordSize), RefRecord(type, "/v/CHUNK_3/FILE_1_0-0")) << type;
        // What follows the short record is not written, and starts empty.
        EXPECT_EQ(Of(reinterpret_cast<char const*>(&r) + 288, 208), Bytes(208, 0));
    }
}

// ---- Whole streams.

TEST_F(OlderWriteTest, ThreeDeduplicableRecordsAndAnItemHeaderFrameOneRunInOneDataFile) {
    OlderMover dm;
    ASSERT_NO_FATAL_FAILURE(StartJob(dm));
    // The three deduplicable records between the item headers form the run. The last record is not
    // deduplicable, so it shows data that stays in the metadata file.
    std::vector<std::vector<char>> const sent = {Item("docs/a", 1), Data(1000, 2, true), Data(1000, 3, true),
                                                 Data(700, 4, true),  Item("docs/b", 5), Data(500, 6, false)};
    ASSERT_EQ(Send(dm, sent), 0) << dm.m_szErrorString;
    ASSERT_EQ(Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;
    std::vector<int64_t> const chunks = CommittedChunks();
    ASSERT_EQ(chunks.size(), 1u);

    // ParseMeta takes a record between a start and an end record as a bare header, although its
    // data size field still gives the full length. Without that rule it would skip over the
    // headers that follow.
    std::vector<MetaRecord> const meta = ParseMeta(MetaBytes(chunks[0]));
    // An item header brings two records, 0x8a and 0x80. The run is 0x8b, three bare headers and
    // 0x8c. The final 2 is plain data outside the run. This has to be an assertion that stops the
    // test, as the fixed indexes below rest on it.
    ASSERT_EQ(Types(meta), (std::vector<uint32_t>{0x8a, 0x80, 0x8b, 2, 2, 2, 0x8c, 0x8a, 0x80, 2}));
    EXPECT_EQ(Of(meta[0].bytes, 0, 136), OffsetRecord(0));
    EXPECT_EQ(Unchained(meta[1].bytes), sent[0]);
    std::string const name = meta[2].Name();
    EXPECT_EQ(Of(meta[2].bytes, 0, 288), RefRecord(0x8b, name));
    EXPECT_EQ(LastComponent(name), "FILE_1_0-0");
    // The start record names the data file by its full path, not by its name within the chunk
    // folder.
    EXPECT_EQ(name, ChunkDir(chunks[0]) + "/FILE_1_0-0");
    std::vector<char> data;
    for (int i = 0; i < 3; ++i) {
        std::vector<char> const& r = sent[static_cast<size_t>(i) + 1];
        // The metadata holds no more than the tag header of a record in a run. Its data is
        // gathered here instead, 1000 + 1000 + 700 = 2700 bytes in the order sent.
        EXPECT_EQ(Unchained(meta[static_cast<size_t>(i) + 3].bytes), std::vector<char>(r.begin(), r.begin() + kTagBytes)) << i;
        data.insert(data.end(), r.begin() + kTagBytes, r.end());
    }
    EXPECT_EQ(FileBytes(name), data) << "the run's data, and nothing else, in its data file";
    EXPECT_EQ(Of(meta[6].bytes, 0, 288), RefRecord(0x8c, name));
    // Offsets in the archive file count the records as the caller sent them, header and data, even
    // where the data went to another file. The mover's own 0x8a, 0x8b and 0x8c records add
    // nothing, or a restore by offset would miss the item.
    uint64_t const secondItem = sent[0].size() + sent[1].size() + sent[2].size() + sent[3].size();
    EXPECT_EQ(Of(meta[7].bytes, 0, 136), OffsetRecord(secondItem));
    EXPECT_EQ(Unchained(meta[8].bytes), sent[4]);
    EXPECT_EQ(Unchained(meta[9].bytes), sent[5]);
}

// Sends the same group of four records once for each kind, with just the type of the last record
// changing. The end record must come before that last record; otherwise its data would be taken
// for part of the run, whose records have none in the metadata file.
TEST_F(OlderWriteTest, ARecordThatFollowsARunLandsBehindTheRunsEndRecord) {
    // A counted record, one of no known kind, an option header and plain data.
    uint32_t const kinds[] = {0x9d, 0x90, 0x81, PL_DATA};
    OlderMover dm;
    ASSERT_NO_FATAL_FAILURE(StartJob(dm));
    std::vector<std::vector<char>> sent;
    std::vector<uint32_t> want;
    unsigned seed = 1;
    for (uint32_t type : kinds) {
        for (auto const& r : {Item("docs/a", seed), Data(900, seed + 1, true), Data(800, seed + 2, true),
                              Data(300, seed + 3, false, type)})
            sent.push_back(r);
        seed += 4;
        // Four records sent become seven stored: offset record, item header, start record, two
        // bare headers, end record and the record that ended the run.
        for (uint32_t t : {0x8au, 0x80u, 0x8bu, 2u, 2u, 0x8cu, type}) want.push_back(t);
    }
    // A closing item header shows that the mover goes on normally after the last kind, and it must
    // bring no second end record.
    sent.push_back(Item("docs/z", seed));
    for (uint32_t t : {0x8au, 0x80u}) want.push_back(t);
    ASSERT_EQ(Send(dm, sent), 0) << dm.m_szErrorString;
    ASSERT_EQ(Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;
    std::vector<int64_t> const chunks = CommittedChunks();
    ASSERT_EQ(chunks.size(), 1u);
    std::vector<MetaRecord> const meta = ParseMeta(MetaBytes(chunks[0]));
    ASSERT_EQ(Types(meta), want);
    for (size_t k = 0; k < std::size(kinds); ++k) {
        SCOPED_TRACE(kinds[k]);
        // Group k begins at 7 * k in the metadata and at 4 * k in what was sent. For k = 1 the
        // record behind the run is meta[13] and sent[7].
        EXPECT_EQ(Unchained(meta[7 * k + 6].bytes), sent[4 * k + 3]) << "header and data in the metadata";
        std::vector<char> data(sent[4 * k + 1].begin() + kTagBytes, sent[4 * k + 1].end());
        data.insert(data.end(), sent[4 * k + 2].begin() + kTagBytes, sent[4 * k + 2].end());
        // The start record is the third of its group, hence 7 * k + 2. Its file must hold the 900
        // and 800 data bytes one after the other, and nothing of the record that ended the run.
        EXPECT_EQ(FileBytes(meta[7 * k + 2].Name()), data);
    }
}

// The failure must stick: the second buffer holds a valid item header and is refused all the same.
TEST_F(OlderWriteTest, APaddingRecordFailsTheWrite) {
    OlderMover dm;
    ASSERT_NO_FATAL_FAILURE(StartJob(dm));
    EXPECT_EQ(Send(dm, {Item("docs/a", 1), Data(64, 2, false, PL_SDM_PADDING)}), -1);
    EXPECT_NE(Send(dm, {Item("docs/b", 3)}), 0) << "the mover has failed";
}

// The same signature record arrives in three places: with no run open, between two runs, and
// between a run and an item header. The last case must give one end record, not one for the
// signature and another for the item.
TEST_F(OlderWriteTest, ASignatureRecordWritesNothingAndEndsTheRunItFollows) {
    OlderMover dm;
    ASSERT_NO_FATAL_FAILURE(StartJob(dm));
    std::vector<char> const sig = Data(sizeof(SPlSignatureBuffer), 9, false, PL_FS_SIGNATURE);
    std::vector<std::vector<char>> const sent = {Item("docs/a", 1), sig, Data(400, 2, true), sig, Data(500, 3, true),
                                                 sig, Item("docs/b", 4)};
    ASSERT_EQ(Send(dm, sent), 0) << dm.m_szErrorString;
    ASSERT_EQ(Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;
    std::vector<int64_t> const chunks = CommittedChunks();
    ASSERT_EQ(chunks.size(), 1u);
    std::vector<MetaRecord> const meta = ParseMeta(MetaBytes(chunks[0]));
    // None of the three signatures shows up here. Without the one in the middle the two data
    // records would share a single run and a single file.
    ASSERT_EQ(Types(meta), (std::vector<uint32_t>{0x8a, 0x80, 0x8b, 2, 0x8c, 0x8b, 2, 0x8c, 0x8a, 0x80}));
    // One data file a run, numbered within the item.
    EXPECT_EQ(LastComponent(meta[2].Name()), "FILE_1_0-0");
    // Searching backwards from position 0 makes this a test for the prefix. The number behind the
    // dash is left open here.
    EXPECT_EQ(LastComponent(meta[5].Name()).rfind("FILE_2_0-", 0), 0u) << meta[5].Name();
    EXPECT_EQ(FileBytes(meta[2].Name()), std::vector<char>(sent[2].begin() + kTagBytes, sent[2].end()));
    EXPECT_EQ(FileBytes(meta[5].Name()), std::vector<char>(sent[4].begin() + kTagBytes, sent[4].end()));
}

// The number behind the dash in a data file's name is the distance of its item's offset record
// from where counting last began. The test reads the names back and compares them with the
// positions of the offset records in the metadata file.
TEST_F(OlderWriteTest, TheMetadataOffsetRestartsOncePerCallAfterANewChunk) {
    OlderMover dm;
    ASSERT_NO_FATAL_FAILURE(StartJob(dm));
    ASSERT_EQ(Send(dm, {Item("docs/z", 1), Data(300, 2, true)}), 0) << dm.m_szErrorString;
    // The last argument announces a new chunk to this call alone. Two items in the call are needed
    // to tell a restart for the call from a restart for each item.
    ASSERT_EQ(Send(dm, {Item("docs/a", 3), Data(300, 4, true), Item("docs/b", 5), Data(300, 6, true)}, true), 0)
        << dm.m_szErrorString;
    ASSERT_EQ(Send(dm, {Item("docs/c", 7), Data(300, 8, true)}), 0) << dm.m_szErrorString;
    ASSERT_EQ(Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;
    std::vector<int64_t> const chunks = CommittedChunks();
    ASSERT_EQ(chunks.size(), 1u);
    std::vector<MetaRecord> const meta = ParseMeta(MetaBytes(chunks[0]));
    std::vector<size_t> items;
    std::vector<std::string> names;
    for (auto const& r : meta) {
        // One offset record an item and one start record a run, so items[i] and names[i] belong to
        // the same item.
        if (r.Type() == PL_DM_SI_METADATA_OFFSET_HDR) items.push_back(r.at);
        if (r.Type() == PL_DM_SI_METADATA_REF_HDR_START) names.push_back(LastComponent(r.Name()));
    }
    ASSERT_EQ(items.size(), 4u);
    ASSERT_EQ(names.size(), 4u);
    // Reads the digits behind the last dash: FILE_1_0-0 gives 0.
    auto metaOffsetOf = [](std::string const& name) { return std::stoull(name.substr(name.rfind('-') + 1)); };
    EXPECT_EQ(metaOffsetOf(names[0]), 0u);
    EXPECT_EQ(metaOffsetOf(names[1]), 0u) << "restarted by the call that began the chunk";
    EXPECT_EQ(metaOffsetOf(names[2]), items[2] - items[1]) << "not restarted twice in one call";
    // The third call has no new-chunk flag, so it goes on counting from docs/a, the first item of
    // the second call, and not from its own start.
    EXPECT_EQ(metaOffsetOf(names[3]), items[3] - items[1]);
}

TEST_F(OlderWriteTest, OwnRecordsCarryTheirCrcWhenTheTagCrcSettingIsOn) {
    OlderMover dm;
    ASSERT_NO_FATAL_FAILURE(StartJob(dm));
    // Set after Init and Create have run, so neither can replace it, and before the first record
    // is written.
    dm.m_bCrcOnMedia = true;
    ASSERT_EQ(Send(dm, {Item("docs/a", 1), Data(300, 2, true), Item("docs/b", 3)}), 0) << dm.m_szErrorString;
    ASSERT_EQ(Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;
    std::vector<int64_t> const chunks = CommittedChunks();
    ASSERT_EQ(chunks.size(), 1u);
    std::vector<MetaRecord> const meta = ParseMeta(MetaBytes(chunks[0]));
    ASSERT_EQ(Types(meta), (std::vector<uint32_t>{0x8a, 0x80, 0x8b, 2, 0x8c, 0x8a, 0x80}));
    // These are the records the mover makes itself: two offset records, the start and the end. The
    // others came from the caller and are not looked at.
    for (size_t i : {0u, 2u, 4u, 5u}) {
        SCOPED_TRACE(i);
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(meta[i].bytes.data());
        EXPECT_EQ(zqbe::FromBE(h->flags), TAG_FLAG_CRC_PRESENT);
        EXPECT_NE(h->crc32, 0u);
        EXPECT_EQ(CalcAndCheckCrc32(h, meta[i].bytes.data() + kTagBytes, true), 0);
        // Apart from the flag and the CRC, the record is the one written without them.
        std::vector<char> plain = meta[i].bytes;
        auto* p = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(plain.data());
        p->flags = 0;
        p->crc32 = 0;
        // afOffset has moved past the last item header by now, so taking that header's size off
        // gives where docs/b begins. Record 0 belongs to the first item, whose offset is 0.
        Bytes const want = meta[i].Type() == PL_DM_SI_METADATA_OFFSET_HDR
                               ? OffsetRecord(i == 0 ? 0 : afOffset - (meta[6].bytes.size()))
                               : RefRecord(meta[i].Type(), meta[2].Name());
        EXPECT_EQ(Of(plain, 0, plain.size()), want);
    }
}

// Covers a file of 1.5 MiB, a small one, an empty one and one of 100 KiB. What counts is the
// restored result, so the exact split into runs is left open.
TEST_F(OlderWriteTest, AnArchiveFileWrittenInRunsRestoresByteIdentical) {
    std::vector<std::vector<char>> stored;
    // Units closed by signatures, several runs an item, runs ended by every kind of record.
    ASSERT_NO_FATAL_FAILURE(BackUpChain(stored, [](hostkit::RecordChain& chain) {
        dedupread::AddFile(chain, kAf, "docs/big", 3u << 19, 11);
        std::vector<char> const counted = dedupread::Pattern(700, 5);
        std::vector<char> const option = dedupread::Pattern(90, 6);
        EXPECT_EQ(chain.Add(0x9d, counted.data(), counted.size()), 0);
        EXPECT_EQ(chain.Add(0x81, option.data(), option.size()), 0);
        dedupread::AddFile(chain, kAf, "docs/small", 3000, 12);
        dedupread::AddFile(chain, kAf, "docs/empty", 0, 13);
        dedupread::AddFile(chain, kAf, "docs/mid", 100u << 10, 14);
    }));
    ASSERT_EQ(CommittedChunks().size(), 1u);
    std::vector<MetaRecord> const meta = ParseMeta(MetaBytes(CommittedChunks()[0]));
    size_t runs = 0;
    // The comparison adds 1 for each start record. The minimum of four makes sure that the restore
    // below really crosses several data files.
    for (auto const& r : meta) runs += r.Type() == PL_DM_SI_METADATA_REF_HDR_START;
    ASSERT_GE(runs, 4u);

    // An empty string means that the restored records match; otherwise the text says which step
    // failed or what differs.
    EXPECT_EQ(RestoreDifference(stored, 2001), "");
}

// Nothing follows the last deduplicable record, so no end record is written, and the reader has to
// accept a run that stops with the chunk.
TEST_F(OlderWriteTest, ARunStillOpenWhenTheChunkClosesRestores) {
    std::vector<std::vector<char>> stored;
    {
        // The mover is gone before the restore begins, so the reader depends on what was written
        // and committed. Its record copies are taken out first.
        OlderMover dm;
        ASSERT_NO_FATAL_FAILURE(StartJob(dm));
        ASSERT_EQ(Send(dm, {Item("docs/a", 1), Data(1000, 2, true), Data(600, 3, true)}), 0) << dm.m_szErrorString;
        ASSERT_EQ(Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;
        stored = dm.records;
    }
    ASSERT_EQ(CommittedChunks().size(), 1u);
    std::vector<MetaRecord> const meta = ParseMeta(MetaBytes(CommittedChunks()[0]));
    ASSERT_EQ(Types(meta), (std::vector<uint32_t>{0x8a, 0x80, 0x8b, 2, 2}));

    EXPECT_EQ(RestoreDifference(stored, 2001), "");
}

// CommitData closes the chunk while a run is open. If the mover still thought itself in that run,
// the next chunk would begin with an end record for a data file of the chunk before.
TEST_F(OlderWriteTest, AChunkClosedInsideARunLeavesTheNextChunkOutsideAnyRun) {
    OlderMover dm;
    ASSERT_NO_FATAL_FAILURE(StartJob(dm));
    ASSERT_EQ(Send(dm, {Item("docs/a", 1), Data(1000, 2, true)}), 0) << dm.m_szErrorString;
    ASSERT_EQ(dm.CommitData(kAf, &ctx), 0) << dm.m_szErrorString;
    ASSERT_EQ(Send(dm, {Item("docs/b", 3), Data(800, 4, true), Item("docs/c", 5)}), 0) << dm.m_szErrorString;
    ASSERT_EQ(Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;
    std::vector<int64_t> const chunks = CommittedChunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(Types(ParseMeta(MetaBytes(chunks[0]))), (std::vector<uint32_t>{0x8a, 0x80, 0x8b, 2}));
    EXPECT_EQ(Types(ParseMeta(MetaBytes(chunks[1]))), (std::vector<uint32_t>{0x8a, 0x80, 0x8b, 2, 0x8c, 0x8a, 0x80}))
        << "no end record of the earlier chunk's run";
}

// A run's data lies in its own file, opened only by the run's start record: a seek that
// would stop inside a run fails as such, where before it succeeded and the next data read
// failed without a word.
TEST_F(OlderWriteTest, ASeekInsideARunFailsClearly) {
    std::vector<std::vector<char>> stored;
    ASSERT_NO_FATAL_FAILURE(BackUpChain(stored, [](hostkit::RecordChain& chain) {
        dedupread::AddFile(chain, kAf, "docs/big", 3u << 19, 11);
        dedupread::AddFile(chain, kAf, "docs/mid", 100u << 10, 14);
    }));
    // Archive-file offsets of the records: the third deduplicable record in a row lies
    // inside a run, the second item header at an item start.
    std::vector<long long> at;
    long long offset = 0;
    size_t inside = 0;
    size_t secondItem = 0;
    int dedupRun = 0;
    for (auto const& r : stored) {
        // A signature is not written and takes up no offset. Leaving it out of at as well keeps
        // the indexes in step with the stored records.
        if (dedupread::TypeOf(r) == PL_FS_SIGNATURE) continue;
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data());
        dedupRun = (zqbe::FromBE(h->flags) & TAG_FLAG_DEDUPABLE) != 0 ? dedupRun + 1 : 0;
        // Keeps the first match. Index 0 can stand for not found, because two deduplicable records
        // come before the third.
        if (dedupRun == 3 && inside == 0) inside = at.size();
        // Keeps the last item header that is not at index 0, which is that of docs/mid with the
        // two files added here.
        if (dedupread::TypeOf(r) == PL_FS_HDR && at.size() > 0) secondItem = at.size();
        // The offset is noted before the record's own size is added, so it points at the record's
        // header.
        at.push_back(offset);
        offset += static_cast<long long>(r.size());
    }
    ASSERT_NE(inside, 0u);
    ASSERT_NE(secondItem, 0u);

    OlderMover reader;
    ASSERT_EQ(reader.Init(ReadParams(2001), nullptr), 0) << reader.m_szErrorString;
    ASSERT_EQ(reader.Open(OpenParams(kAf)), 0) << reader.m_szErrorString;
    // The message is checked along with the code, as -1 alone would not tell this refusal from
    // another failure.
    EXPECT_EQ(reader.Seek(at[inside], false), -1);
    EXPECT_NE(std::string(reader.m_szErrorString).find("inside a run"), std::string::npos) << reader.m_szErrorString;
    reader.Destroy(nullptr);

    // A seek to an item start reads on from there.
    OlderMover again;
    ASSERT_EQ(again.Init(ReadParams(2001), nullptr), 0) << again.m_szErrorString;
    ASSERT_EQ(again.Open(OpenParams(kAf)), 0) << again.m_szErrorString;
    ASSERT_EQ(again.Seek(at[secondItem], false), 0) << again.m_szErrorString;
    std::vector<std::vector<char>> got;
    ASSERT_EQ(RestoreByHeaderAndData(again, got), "") << again.m_szErrorString;
    std::vector<std::vector<char>> restored;
    for (auto const& r : got) restored.push_back(dedupread::Rewritable(r));
    std::vector<std::vector<char>> const all = dedupread::Restorable(stored);
    // secondItem was counted without signatures, so Restorable must number its records the same
    // way for this slice to begin at docs/mid.
    EXPECT_EQ(Difference(restored, {all.begin() + static_cast<long>(secondItem), all.end()}), "");
    again.Destroy(nullptr);
}

}  // namespace
}  // namespace dmhost::olderwrite
