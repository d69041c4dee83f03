// DataMoverSingleInstancer's stored blocks and link tags: the link and the block frame byte
// for byte, refused links, duplicates, the archive file's counters and the commit rule.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/YjCRC.h"
#include "tests/DataMover2/DedupWriteFixture.h"
#include "tests/support/FileBytes.h"

namespace {

// Stores x big-endian at byte offset at, highest byte first: i = 0 shifts by 24, i = 3 by 0, so
// 0x8d becomes 00 00 00 8d. The vector must already reach at + 4, since operator[] neither grows
// it nor checks.
void PutBE32(std::vector<unsigned char>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<unsigned char>(x >> (24 - 8 * i));
}
void PutBE64(std::vector<unsigned char>& v, size_t at, uint64_t x) {
    for (int i = 0; i < 8; ++i) v[at + i] = static_cast<unsigned char>(x >> (56 - 8 * i));
}

// The last n bytes of the file, or an empty vector when it is shorter than n. A short file then
// shows up as a failed comparison instead of iterators before the start.
std::vector<unsigned char> Tail(std::string const& path, size_t n) {
    auto bytes = zqtest::FileBytes<unsigned char>(path);
    if (bytes.size() < n) return {};
    return std::vector<unsigned char>(bytes.end() - static_cast<long>(n), bytes.end());
}

}  // namespace

class DedupStoreWriteTest : public DedupWriteTest {};

// The 304 bytes are a 96-byte tag header, 8 bytes of version and engine, 152 of primary record and
// 48 of secondary record. Each filled field gets a recognisable value, and the expected image is
// built by hand at fixed offsets, so a moved field or a wrong byte order breaks the comparison.
TEST_F(DedupStoreWriteTest, LinkTagIsWrittenByteForByte) {
    Start();
    CPrimaryRecord p;
    p.flags = 0x41;
    p.volumeId = 7;
    p.backupTime = 0x01020304;
    for (size_t i = 0; i < sizeof p.signature; ++i) p.signature[i] = static_cast<uint8_t>(0xA0 + i);
    p.mountPathId = 5;
    p.archiveFileId = 21;
    p.objectNumber = 9;
    p.tagHeaderCount = 3;
    p.uncompressedSize = 0x1234;
    p.id = 0x3000000000000011ull;
    p.size = 1500;
    p.chunkId = 20;
    p.archiveFileOffset = 0x1122334455ull;
    // The high 32 bits hold the SFile number and the low 32 bits the offset inside it: SFile 2,
    // offset 0x80.
    p.objMetaOffset = (uint64_t{2} << 32) | 0x80;
    p.metaOffset = 0x999;
    CSecondaryRecord s;
    s.archiveFileId = 21;
    s.id = 0x3000000000000099ull;
    s.primaryId = p.id;
    s.archiveFileOffset = 0x1122334455ull;
    s.objMetaOffset = p.objMetaOffset;
    // Kept for the memcmp after the write, which would catch a conversion to big-endian done in
    // the caller's record instead of in a copy.
    CPrimaryRecord const pBefore = p;

    int written = 0;
    ASSERT_EQ(mover->WriteLinkTag(&p, &s, &written), 0);
    EXPECT_EQ(written, 304);
    EXPECT_EQ(std::memcmp(&p, &pBefore, sizeof p), 0) << "the caller's records stay in host order";
    // The test reads the metadata file from disk, so buffered bytes have to be flushed before Tail
    // looks.
    ASSERT_EQ(store->FlushMetaDataFile(), 0);

    // Starting from zeros makes the gaps part of the check: bytes that no line below fills, such
    // as P + 92 or S + 0 to S + 7, must be zero on media, as must the header's flags and CRC while
    // the tag CRC is off.
    std::vector<unsigned char> want(304, 0);
    // Eight bytes are seven characters and the terminating NUL.
    std::memcpy(want.data(), "TAGHD01", 8);
    PutBE32(want, 32, 0x8d);
    // The length after the header: 304 - 96 = 208.
    PutBE32(want, 36, 208);
    PutBE32(want, 44, 21);
    PutBE32(want, 96, 1);          // version
    PutBE32(want, 100, kEngineId);  // engine
    // The primary record begins after the header and two 4-byte fields: 96 + 4 + 4 = 104.
    size_t const P = 104;
    PutBE32(want, P + 4, 0x41);
    PutBE32(want, P + 8, 7);
    PutBE32(want, P + 12, 0x01020304);
    for (size_t i = 0; i < 64; ++i) want[P + 16 + i] = static_cast<unsigned char>(0xA0 + i);
    PutBE32(want, P + 80, 5);
    PutBE32(want, P + 84, 21);
    PutBE32(want, P + 88, 9);
    PutBE32(want, P + 96, 3);
    PutBE32(want, P + 100, 0x1234);
    PutBE64(want, P + 104, p.id);
    PutBE64(want, P + 112, 1500);
    PutBE64(want, P + 120, 20);
    PutBE64(want, P + 128, 0x1122334455ull);
    PutBE64(want, P + 136, p.objMetaOffset);
    PutBE64(want, P + 144, 0x999);
    // The primary's last field ends at P + 152 = 256, where the secondary begins; its own last
    // field ends at S + 48 = 304.
    size_t const S = 256;
    PutBE32(want, S + 8, 21);
    PutBE64(want, S + 16, s.id);
    PutBE64(want, S + 24, p.id);
    PutBE64(want, S + 32, 0x1122334455ull);
    PutBE64(want, S + 40, p.objMetaOffset);
    EXPECT_EQ(Tail(MetaFile(), 304), want);

    // With the tag CRC on, the header says so and carries the CRC of the whole tag.
    mover->m_bCrcOnMedia = true;
    // The same records are written again, so only the header may differ from the first tag. The
    // null third argument also shows that the byte count is optional.
    ASSERT_EQ(mover->WriteLinkTag(&p, &s, nullptr), 0);
    ASSERT_EQ(store->FlushMetaDataFile(), 0);
    auto const crcTag = Tail(MetaFile(), 304);
    ASSERT_EQ(crcTag.size(), 304u);
    auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(crcTag.data());
    EXPECT_EQ(zqbe::FromBE(h->flags), TAG_FLAG_CRC_PRESENT);
    EXPECT_NE(h->crc32, 0u);
    EXPECT_EQ(CalcAndCheckCrc32(h, crcTag.data() + 96, true), 0);
    // The comparison starts at 96 because flags and CRC now differ in the header; the 208 bytes
    // behind it must match the first tag.
    EXPECT_TRUE(std::equal(crcTag.begin() + 96, crcTag.end(), want.begin() + 96));
}

// The limits are inclusive, so each is tried at its last accepted value and one past it. Each case
// runs with reporting on and off: the switch decides only whether the chunk is reported, while the
// refusal and its log line stay the same.
TEST_F(DedupStoreWriteTest, InvalidLinksAreRefusedUnwrittenAndTheirChunkReported) {
    Start();
    struct Case {
        char const* name;
        uint64_t objMetaOffset;
        uint64_t size;
        bool idsDiffer;
        bool valid;
    } const cases[] = {
        {"SFile 16385", (uint64_t{16385} << 32) | 0x80, 1000, false, false},
        {"SFile 16384", (uint64_t{16384} << 32) | 0x80, 1000, false, true},
        {"offset past 0x40000000", (uint64_t{1} << 32) | 0x40000001u, 1000, false, false},
        {"offset 0x40000000", (uint64_t{1} << 32) | 0x40000000u, 1000, false, true},
        {"size past 0x200000", (uint64_t{1} << 32) | 0x80, 0x200001, false, false},
        {"size 0x200000", (uint64_t{1} << 32) | 0x80, 0x200000, false, true},
        {"objMetaOffset 0", 0, 1000, false, false},
        {"ids differ", (uint64_t{1} << 32) | 0x80, 1000, true, false},
    };
    // Raised for each run, so a reported chunk can only come from the link just refused. The first
    // run uses id 5600 and chunk 601.
    uint64_t chunk = 600;
    for (auto const& c : cases) {
        for (bool report : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (report ? ", reporting" : ", not reporting"));
            mover->badChunks.clear();
            mover->m_ullMarkInaccessibleBad = report ? 1 : 0;
            CPrimaryRecord p;
            p.id = 5000 + chunk;
            p.chunkId = ++chunk;
            p.size = c.size;
            p.tagHeaderCount = 2;
            p.objMetaOffset = c.objMetaOffset;
            CSecondaryRecord s;
            s.primaryId = c.idsDiffer ? p.id + 1 : p.id;
            // Links accepted in earlier runs may still be buffered; without this flush they could
            // reach the file later and be counted as growth caused by this call.
            ASSERT_EQ(store->FlushMetaDataFile(), 0);
            auto const before = std::filesystem::file_size(MetaFile());
            size_t const logged = LogCount("Got invalid link params");
            // A value the call would not produce, so a refused link can be seen to leave the
            // output untouched.
            int written = -7;
            int const r = mover->WriteLinkTag(&p, &s, &written);
            ASSERT_EQ(store->FlushMetaDataFile(), 0);
            if (c.valid) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(std::filesystem::file_size(MetaFile()), before + 304);
                EXPECT_TRUE(mover->badChunks.empty());
                continue;
            }
            EXPECT_EQ(r, -1);
            EXPECT_EQ(written, -7);
            EXPECT_EQ(std::filesystem::file_size(MetaFile()), before) << "nothing is written";
            EXPECT_EQ(LogCount("Got invalid link params"), logged + 1);
            if (report)
                EXPECT_EQ(mover->badChunks, std::vector<unsigned long long>{chunk});
            else
                EXPECT_TRUE(mover->badChunks.empty());
        }
    }
}

// On disk a block is a 96-byte start tag, its records with their own headers, and a 96-byte end
// tag. Two records of 500 bytes take 2 x (96 + 500) = 1192, so the end tag starts at 96 + 1192 =
// 1288 and the block ends at 1384.
TEST_F(DedupStoreWriteTest, NewBlockLiesInItsSFileBetweenStartAndEndTagWithItsIndexEntry) {
    Start();
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "tag CRC on" : "tag CRC off");
        mover->m_bCrcOnMedia = crc;
        // Each round needs its own signature. The offset is read from the primary, because the
        // second block need not start where the first did.
        SDataBlock b = Unit(crc ? 2 : 1);  // 2 records, 1000 bytes
        Ask(b);
        ASSERT_TRUE(b.bIsNew);
        ASSERT_EQ(mover->WriteDedupBlock(&b), 0);
        // All bits set means that no SFile is held. Number and offset are both reset once
        // WriteDedupBlock returns, so the block's place has to be taken from its primary record.
        EXPECT_EQ(mover->m_nCurSFileNumber, ~uint32_t{0}) << "the slot is released";
        EXPECT_EQ(mover->m_ullCurSFileOffset, 0u);
        uint32_t const sfile = static_cast<uint32_t>(b.Primary.objMetaOffset >> 32);
        uint32_t const offset = static_cast<uint32_t>(b.Primary.objMetaOffset);
        ASSERT_GE(sfile, 1u);
        ASSERT_EQ(mover->OnDedupBlockComplete(&b, true), 0);
        ASSERT_EQ(store->FlushDataFile(), 0);

        auto const bytes = zqtest::FileBytes<unsigned char>(SFile(kChunk, static_cast<int>(sfile)));
        // An assertion, because the reads below index up to this size; the next line then demands
        // that nothing follows the block.
        ASSERT_GE(bytes.size(), offset + 1384u);
        EXPECT_EQ(bytes.size(), offset + 1384u) << "1000 + 96 x (2 + 2)";
        for (int k = 0; k < 2; ++k) {
            auto const* tag = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(bytes.data() + offset + (k ? 1288 : 0));
            // Zero bytes are expected wherever nothing is filled in, so the end tag must carry
            // neither the primary's id nor the signature's CRC.
            std::vector<unsigned char> want(96, 0);
            std::memcpy(want.data(), "TAGHD01", 8);
            PutBE32(want, 32, k ? 0x8f : 0x8e);
            PutBE32(want, 44, kAf);
            if (k == 0) {
                // The start tag names its block: the primary's id at 16, the CRC-64/XZ of
                // its signature at 84.
                CYjCRC64 sig;
                sig.UpdateCRC64(b.Primary.signature, sizeof b.Primary.signature);
                PutBE64(want, 16, b.Primary.id);
                PutBE64(want, 84, sig.GetCRC64());
                // A zero id could not be told from a field that was left blank.
                ASSERT_NE(b.Primary.id, 0u);
            }
            std::vector<unsigned char> got(bytes.begin() + offset + (k ? 1288 : 0),
                                           bytes.begin() + offset + (k ? 1288 : 0) + 96);
            if (crc) {
                EXPECT_EQ(zqbe::FromBE(tag->flags), TAG_FLAG_CRC_PRESENT);
                EXPECT_EQ(CalcAndCheckCrc32(tag, nullptr, true), 0);
                PutBE32(want, 72, TAG_FLAG_CRC_PRESENT);
                // The CRC is copied from the tag itself, in media byte order, since
                // CalcAndCheckCrc32 has just checked it. The full comparison then covers the
                // remaining bytes.
                std::memcpy(want.data() + 92, &tag->crc32, 4);
            }
            EXPECT_EQ(got, want) << (k ? "end tag" : "start tag");
        }
        EXPECT_EQ(std::memcmp(bytes.data() + offset + 96, b.Buffer.Ptr(), 1192), 0) << "records as received";
    }
    ASSERT_EQ(store->FlushMetaDataFile(), 0);

    // The index entry is read back through a second store, opened after the writing one has closed
    // the chunk.
    ASSERT_EQ(store->Close(), 0);
    auto reader = Store(true, 2);
    MediaFSArchiveFileId_t id = ChunkId(kChunk);
    ASSERT_EQ(reader->Open(&id, 0), 0) << reader->ErrorText();
    int64_t position = -1;
    SSfileContainerIndexEntry e;
    ASSERT_EQ(reader->GetFirstSfileContainerIndexEntry(&position, e), 0);
    // Unit(1) sets the archive file offset to 4096 x 1, and it is the first unit made, hence
    // object number 1.
    EXPECT_EQ(e.ArchiveFileOffset, 4096u);
    EXPECT_EQ(e.ObjectNumber, 1u);
    EXPECT_EQ(e.SizeOnDisk, 1384u);
    EXPECT_EQ(e.Flags & 1u, 1u);
    // Both primaries are still pending because two blocks are far below the fixture's threshold of
    // 16384. Entry 0 is therefore the first block, the one the first index entry describes.
    EXPECT_EQ(mover->m_vCommitPrimaryData.size(), 2u);
    EXPECT_EQ(e.PrimaryRecordId, mover->m_vCommitPrimaryData[0].id);
    EXPECT_EQ((uint64_t{e.SFileNumber} << 32) | e.SFileOffset, mover->m_vCommitPrimaryData[0].objMetaOffset);
}

TEST_F(DedupStoreWriteTest, DuplicateWritesALinkAndNoSFileBytesAndCountsAsAReference) {
    Start();
    ASSERT_EQ(Pass(1), 0);
    // The primary must be committed first, or the second query for this signature would not find
    // it and would answer new again.
    ASSERT_EQ(mover->FlushAndUpdateDDB(), 0);
    ASSERT_EQ(Committed().size(), 1u);
    ASSERT_EQ(store->FlushDataFile(), 0);
    auto const sfileBefore = zqtest::FileBytes(SFile(kChunk, 1));
    auto const metaBefore = std::filesystem::file_size(MetaFile());
    CDMArchFileInfo const countsBefore = Af();

    SDataBlock dup = Unit(1);
    Ask(dup);
    ASSERT_FALSE(dup.bIsNew);
    // WriteDedupBlock is skipped for a duplicate; this call alone writes the link tag and does the
    // counting.
    ASSERT_EQ(mover->OnDedupBlockComplete(&dup, true), 0);
    ASSERT_EQ(store->FlushDataFile(), 0);
    ASSERT_EQ(store->FlushMetaDataFile(), 0);
    EXPECT_EQ(zqtest::FileBytes(SFile(kChunk, 1)), sfileBefore);
    EXPECT_EQ(std::filesystem::file_size(MetaFile()), metaBefore + 304);
    EXPECT_TRUE(mover->m_vCommitPrimaryData.empty());
    EXPECT_EQ(Af().m_primaryObjects, countsBefore.m_primaryObjects);
    EXPECT_EQ(Af().m_secondaryObjects, 1);
    // The reference counts the full size it stands for, 1000 + 192 = 1192, although no SFile byte
    // was written. Its metadata is the link tag alone, 304.
    EXPECT_EQ(Af().m_secondaryObjSize, 1000 + 2 * 96);
    EXPECT_EQ(Af().m_secondaryMetaDataSize, 304);

    ASSERT_EQ(store->Close(), 0);
    auto reader = Store(true, 2);
    MediaFSArchiveFileId_t id = ChunkId(kChunk);
    ASSERT_EQ(reader->Open(&id, 0), 0) << reader->ErrorText();
    int64_t position = -1;
    SSfileContainerIndexEntry e;
    ASSERT_EQ(reader->GetFirstSfileContainerIndexEntry(&position, e), 0);
    EXPECT_NE(reader->GetNextSfileContainerIndexEntry(&position, e), 0) << "one index entry, the primary's";
}

// A new block counts as primary and a duplicate as secondary, each with its record headers
// included. The sizes are also kept per split, with primary bytes at index 0 and secondary bytes
// at index 1.
TEST_F(DedupStoreWriteTest, CountersGoToTheArchiveFileAndItsSplit) {
    Start();
    SDataBlock b = Unit(1, 3, 400);
    ASSERT_EQ(Pass(b), 0);
    // The split is the top four bits of the primary's id: 0x3000000000000011 >> 60 is 3.
    int const split = static_cast<int>(b.Primary.id >> 60);
    EXPECT_EQ(Af().m_primaryObjects, 1);
    EXPECT_EQ(Af().m_primaryObjSize, 1200 + 3 * 96);
    // The link tag's 304 bytes and 192 more that a duplicate is not charged.
    EXPECT_EQ(Af().m_primaryMetaDataSize, 304 + 192);
    EXPECT_EQ(Af().m_splitSizes[split][0], 1200 + 3 * 96);
    EXPECT_EQ(Af().m_secondaryObjects, 0);

    // A duplicate of a primary of split 3 (the engine's answer stood in for).
    SDataBlock d = Unit(9, 1, 100);
    d.Primary.id = (uint64_t{3} << 60) | 44;
    d.Primary.objMetaOffset = (uint64_t{1} << 32) | 128;
    // Both ids must agree and objMetaOffset must not be 0, or WriteLinkTag would refuse the link
    // and the call would fail before counting.
    d.Secondary.primaryId = d.Primary.id;
    d.bIsNew = false;
    ASSERT_EQ(mover->OnDedupBlockComplete(&d, true), 0);
    EXPECT_EQ(Af().m_secondaryObjects, 1);
    EXPECT_EQ(Af().m_secondaryObjSize, 100 + 96);
    EXPECT_EQ(Af().m_secondaryMetaDataSize, 304);
    EXPECT_EQ(Af().m_splitSizes[3][1], 100 + 96);
    EXPECT_EQ(Af().m_primaryObjects, 1);
}

TEST_F(DedupStoreWriteTest, ArchiveFileMissingFromTheChunkFailsBeforeAnythingIsCounted) {
    Start();
    ASSERT_EQ(store->FlushMetaDataFile(), 0);
    auto const metaBefore = std::filesystem::file_size(MetaFile());
    for (bool isNew : {false, true}) {
        SCOPED_TRACE(isNew ? "new block" : "duplicate");
        SDataBlock b = Unit(isNew ? 1 : 2);
        Ask(b);
        // Both units have unseen signatures, so the engine answers new each time; the duplicate
        // round gets its flag set by hand below.
        ASSERT_EQ(b.bIsNew, true);
        if (isNew) {
            ASSERT_EQ(mover->WriteDedupBlock(&b), 0);
        }
        b.bIsNew = isNew;
        // The chunk's map holds only archive file 21. The id is changed just around the completion
        // call, so WriteDedupBlock still runs under a known file in the next round.
        mover->m_nCurAfId = 99;
        EXPECT_EQ(mover->OnDedupBlockComplete(&b, true), -1);
        mover->m_nCurAfId = kAf;
        EXPECT_EQ(Af().m_primaryObjects, 0);
        EXPECT_EQ(Af().m_primaryObjSize, 0);
        EXPECT_EQ(Af().m_primaryMetaDataSize, 0);
        EXPECT_EQ(Af().m_secondaryObjects, 0);
        EXPECT_EQ(Af().m_secondaryObjSize, 0);
        EXPECT_EQ(Af().m_secondaryMetaDataSize, 0);
        for (auto const& pair : Af().m_splitSizes) EXPECT_TRUE(pair[0] == 0 && pair[1] == 0);
        EXPECT_TRUE(mover->m_vCommitPrimaryData.empty());
    }
    ASSERT_EQ(store->FlushMetaDataFile(), 0);
    EXPECT_EQ(std::filesystem::file_size(MetaFile()), metaBefore) << "no link for an unknown archive file";
}

TEST_F(DedupStoreWriteTest, ThresholdThreeCommitsAtTheThirdNewBlock) {
    Start();
    // A committed block whose copies come back as duplicates (a pending one is seen by no
    // query).
    ASSERT_EQ(Pass(100), 0);
    ASSERT_EQ(mover->FlushAndUpdateDDB(), 0);
    mover->m_ullCommitThreshold = 3;
    for (int sig = 1; sig <= 7; ++sig) {
        ASSERT_EQ(Pass(sig), 0);
        // Duplicates in between count for nothing.
        ASSERT_EQ(Pass(100), 0);
        // Integer division rounds down to the last multiple of three: after block 5, 5 / 3 * 3 = 3
        // are committed and 2 pending. The extra 1 in the check below is block 100.
        size_t const committed = static_cast<size_t>(sig / 3 * 3);
        EXPECT_EQ(Committed().size(), 1 + committed) << "after new block " << sig;
        EXPECT_EQ(mover->m_vCommitPrimaryData.size(), static_cast<size_t>(sig) - committed);
    }
}

TEST_F(DedupStoreWriteTest, SignaturesFromTheSourceTriggerACommitAfterADuplicate) {
    Start();
    ASSERT_EQ(Pass(1), 0);
    ASSERT_EQ(mover->FlushAndUpdateDDB(), 0);
    mover->m_ullCommitThreshold = 3;
    ASSERT_EQ(Pass(2), 0);
    // Set by hand to reach the threshold while only block 2 is pending, so the number of new
    // blocks cannot be what triggers the commit.
    mover->m_nSignaturesSinceCommit = 3;
    ASSERT_EQ(Pass(1), 0);
    EXPECT_EQ(Committed().size(), 1u) << "not without the source's threshold";
    mover->m_bThresholdFromSource = true;
    ASSERT_EQ(Pass(1), 0);
    EXPECT_EQ(Committed().size(), 2u);
    EXPECT_EQ(mover->m_nSignaturesSinceCommit, 0u);
}

// The rounds depend on their order: the first commits block 10, which the second then passes as
// its duplicate while block 11 waits to be committed.
TEST_F(DedupStoreWriteTest, MoreThan4GiBSinceTheLastCommitForcesOneAfterANewBlockOrADuplicate) {
    Start();
    for (bool dupFirst : {false, true}) {
        SCOPED_TRACE(dupFirst ? "duplicate" : "new block");
        int const sig = dupFirst ? 11 : 10;
        SDataBlock first = Unit(sig);
        ASSERT_EQ(Pass(first), 0);
        // Assigned after the first pass, so whatever that pass added does not matter. The next
        // pass must not commit even when it brings a new block of 1000 bytes.
        mover->m_llNewBytesSinceCommit = 0xFFFFFFFFll;
        size_t const before = Committed().size();
        ASSERT_EQ(Pass(dupFirst ? 10 : 12), 0);
        EXPECT_EQ(Committed().size(), before) << "0xFFFFFFFF bytes are not more than 0xFFFFFFFF";
        // One byte above the limit. The commit must take along all pending primaries and reset the
        // byte counter.
        mover->m_llNewBytesSinceCommit = 0x100000000ll;
        ASSERT_EQ(Pass(dupFirst ? 10 : 13), 0);
        EXPECT_GT(Committed().size(), before);
        EXPECT_TRUE(mover->m_vCommitPrimaryData.empty());
        EXPECT_EQ(mover->m_llNewBytesSinceCommit, 0);
    }
}
