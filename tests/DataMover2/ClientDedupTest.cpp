// DataMoverSingleInstancer's client-side deduplication on the write side: 0x142 answers (threshold, kinds 2, 3 and ordinary), client links whose references are added in a window and rewritten in their block, and the commit-and-update of client blocks.
#include "tests/DataMover2/ClientDedupFixture.h"

namespace {

// Feeds a client-side deduplicating mover one record at a time and checks what it holds, what the
// engine commits and which bytes reach the files. For a new block the source's client first asks
// the engine, which makes the primary pending; the data records follow and gather in the current
// block, and the answer record then decides their fate. Accepted blocks wait in m_vCommitAndUpdate
// until the chunk is closed or flushed. Links take another path: each waits in m_AddRefList until
// the engine answers and its bytes in the block are rewritten. Refusal tests flush afterwards to
// show that nothing was left to commit.
struct ThresholdCase {
    bool cloud;
    // Compared in the disk case alone; on cloud the test expects the value read before the call,
    // so the 0 given there is never looked at.
    uint64_t threshold;
    bool fromSource;
};
class ClientThresholdTest : public ClientDedupTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ClientThresholdTest, AThresholdOnlyRecordSetsTheThresholdOnDiskAndIsIgnoredOnCloud) {
    ThresholdCase const& c = GetParam();
    StartClient(c.cloud);
    uint64_t const was = cm->m_ullCommitThreshold;
    SIDBQueryAndInsertSignaturesResponseParam p;
    // The answer's fields travel big-endian, so each is converted here before the mover reads it.
    p.uFlags = zqbe::ToBE(0x300u);
    p.uSignatureThreshold = zqbe::ToBE(500u);
    uint32_t const before = cm->m_nSignaturesSinceCommit;
    bool newChunk = false;
    // Called directly rather than through Write, so the payload needs no tag header in front and
    // success is a true return, not 0.
    EXPECT_TRUE(cm->OnPlFsCLDedupSignature(reinterpret_cast<char const*>(&p), kAf, newChunk));
    EXPECT_EQ(cm->m_ullCommitThreshold, c.cloud ? was : c.threshold);
    EXPECT_EQ(cm->m_bThresholdFromSource, c.fromSource);
    // The record counts as one signature in both cases, even where its threshold is ignored.
    EXPECT_EQ(cm->m_nSignaturesSinceCommit, before + 1);
    EXPECT_EQ(cm->m_pCurBlk, nullptr) << "nothing else happens";
    EXPECT_TRUE(cm->m_vCommitAndUpdate.empty());
}
INSTANTIATE_TEST_SUITE_P(Stores, ClientThresholdTest,
                         ::testing::Values(ThresholdCase{false, 500, true}, ThresholdCase{true, 0, false}));

TEST_F(ClientDedupTest, ANewBlockWithItsDataIsStoredOnceAndCommittedAtItsLocationWithTheSignatureCrc) {
    StartClient();
    // The engine now holds a pending primary with this id; the mover has to commit that same row,
    // not make another.
    SDataBlock b = SourceAsks(1);
    ASSERT_TRUE(b.bIsNew);
    // Zero at the start, so the CRC found in this field later can only have been put there by the
    // mover.
    ASSERT_EQ(b.Primary.metaOffset, 0u);
    uint64_t const id = b.Primary.id;
    // The data goes first: the answer is checked against the bytes already gathered, and without
    // them it would be refused as a size mismatch.
    ASSERT_EQ(WriteData(b), 0);
    SIDBQueryAndInsertSignaturesResponseParam p = Payload(b.Primary, b.Secondary, kKindOrdinary, true);
    p.ullCommitValue = zqbe::ToBE(uint64_t{0x1122334455667788});
    p.uCommitValue2 = zqbe::ToBE(0xA0B0C0D0u);
    // Sixteen different non-zero bytes, 0xE0 to 0xEF, so a fifth byte carried over would show up
    // in the comparison with zeros below.
    for (int i = 0; i < 16; ++i) p.Extra[i] = static_cast<uint8_t>(0xE0 + i);
    ASSERT_EQ(WritePayload(p), 0) << LogTail();

    ASSERT_EQ(cm->m_vCommitAndUpdate.size(), 1u);
    SIDBCommitAndUpdateRecordsRequestParam const& e = cm->m_vCommitAndUpdate[0];
    EXPECT_EQ(e.uFlags, kKindOrdinary);
    EXPECT_EQ(e.bUpdate, 1);
    EXPECT_EQ(e.Primary.id, id);
    EXPECT_EQ(e.Primary.metaOffset, Crc64(b.Primary)) << "the signature's CRC-64 before anything is queued";
    EXPECT_EQ(e.Primary.flags & 0x40u, 0x40u);
    // The offset is the fixture's afOffset of 4096, which is handed to each Write call; both
    // records must carry it.
    EXPECT_EQ(e.Primary.archiveFileOffset, 4096u);
    EXPECT_EQ(e.Secondary.archiveFileOffset, 4096u);
    EXPECT_NE(e.Primary.objMetaOffset, 0u);
    EXPECT_EQ(e.ullCommitValue, 0x1122334455667788u);
    EXPECT_EQ(e.uCommitValue2, 0xA0B0C0D0u);
    uint8_t const extra[16] = {0xE0, 0xE1, 0xE2, 0xE3};
    EXPECT_EQ(std::memcmp(e.Extra, extra, sizeof extra), 0) << "the first four bytes as sent, then zeros";
    // The entry is only queued at this point; the row must not appear before its bytes are
    // durable, or a crash would leave a primary leading nowhere.
    EXPECT_TRUE(Committed().empty()) << "nothing is committed before the media are flushed";

    // Closing returns 1 on success, unlike the write calls, which return 0.
    ASSERT_EQ(cm->CloseChunkSpecific(), 1) << LogTail();
    EXPECT_TRUE(cm->m_vCommitAndUpdate.empty());
    sidbctl::PrimaryRow const row = Row(id);
    // The single reference is the block's own secondary, committed together with its primary.
    EXPECT_EQ(row.refs, 1u);
    EXPECT_EQ(row.record.objMetaOffset, e.Primary.objMetaOffset);
    EXPECT_EQ(row.record.metaOffset, Crc64(b.Primary));
    // StoredBytes skips the 96-byte header at the stored location and reads size plus 96 for each
    // tag header, here 1000 + 2 * 96 = 1192 bytes, the same span as BytesUsed.
    EXPECT_EQ(StoredBytes(row.record), BytesOf(b));
    EXPECT_EQ(sidbctl::PendingCount(kEngineId), 0u);
}

// One way in which an answer can disagree with the data sent before it, with the log text that
// tells which check refused it.
struct MismatchCase {
    char const* name;
    bool inserted;
    // Added to the true size of 1000 in the answer only; the data sent is unchanged, so 1
    // announces 1001 bytes and -1 announces 999.
    int64_t sizeDelta;
    bool sendData;
    char const* message;
};
class ClientMismatchTest : public ClientDedupTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(ClientMismatchTest, AnOrdinaryAnswerNeedsExactlyTheBlockItAnnouncesOrNoneWhenNotInserted) {
    MismatchCase const& c = GetParam();
    StartClient();
    SDataBlock b = SourceAsks(1);
    ASSERT_EQ(b.Primary.size, 1000u);
    ASSERT_EQ(b.Primary.tagHeaderCount, 2u);
    // 1000 bytes of data and two 96-byte tag headers make 1192; the cases rely on these numbers,
    // so they are pinned before anything is altered.
    ASSERT_EQ(b.BytesUsed, 1192u);
    if (c.sendData) {
        ASSERT_EQ(WriteData(b), 0);
    }
    CPrimaryRecord p = b.Primary;
    // The sum is done in signed arithmetic so that a delta of -1 gives 999.
    p.size = static_cast<uint64_t>(static_cast<int64_t>(p.size) + c.sizeDelta);
    EXPECT_NE(WritePayload(Payload(p, b.Secondary, kKindOrdinary, c.inserted)), 0);
    EXPECT_EQ(LogCount(c.message), 1u);
    EXPECT_TRUE(cm->m_vCommitAndUpdate.empty());
    // The engine still has the primary pending from SourceAsks; flushing shows that the refused
    // answer left no entry that would commit it.
    ASSERT_EQ(cm->FlushAndUpdateDDB(), 0);
    EXPECT_TRUE(Committed().empty());
}
// The first two cases miss by one byte either way, the third announces the right size with nothing
// sent, and the last sends the right data but says the primary was not inserted.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ClientMismatchTest,
    ::testing::Values(MismatchCase{"more", true, 1, true, "Signature size mismatch [P-ID - "},
                      MismatchCase{"less", true, -1, true, "Signature size mismatch [P-ID - "},
                      MismatchCase{"noData", true, 0, false, "Signature size mismatch [P-ID - "},
                      MismatchCase{"dataNotInserted", false, 0, true, "found data for primay not iserted"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ClientDedupTest, ANewBlockWhosePrimaryNamesAnotherArchiveFileIsRefusedUnwritten) {
    StartClient();
    SDataBlock b = SourceAsks(1);
    ASSERT_TRUE(b.bIsNew);
    ASSERT_EQ(WriteData(b), 0);
    CPrimaryRecord p = b.Primary;
    ASSERT_EQ(p.archiveFileId, static_cast<uint32_t>(kAf));
    // Only the archive file differs: size, tags and data all match, so the refusal can come from
    // no other check. The mover is on 21 and the record says 22.
    p.archiveFileId = kAf + 1;
    EXPECT_NE(WritePayload(Payload(p, b.Secondary, kKindOrdinary, true)), 0);
    EXPECT_EQ(LogCount("Invalid AFID found [Being processed - 21] [incoming - 22]"), 1u) << LogTail();
    EXPECT_TRUE(cm->m_vCommitAndUpdate.empty());
    ASSERT_EQ(cm->FlushAndUpdateDDB(), 0);
    EXPECT_TRUE(Committed().empty());
}

TEST_F(ClientDedupTest, AKindTwoAnswerWithDataSentIsRefused) {
    StartClient();
    SDataBlock const a = Stored(1);
    // The same signature as the stored block but a fresh unit, so the mover has to find the
    // committed primary by signature.
    SDataBlock const known = Unit(1);
    ASSERT_EQ(WriteData(known), 0);
    EXPECT_NE(WritePayload(Payload(known.Primary, known.Secondary, kKindCacheDb, false)), 0);
    EXPECT_EQ(LogCount("Data found in local cache is transfered"), 1u);
    EXPECT_EQ(Row(a.Primary.id).refs, 1u) << "no reference for a refused record";
}

TEST_F(ClientDedupTest, AKindTwoAnswerIsAReferenceToTheCommittedBlock) {
    StartClient();
    SDataBlock const a = Stored(1);
    SDataBlock const known = Unit(1);
    ASSERT_EQ(WritePayload(Payload(known.Primary, known.Secondary, kKindCacheDb, false)), 0) << LogTail();
    EXPECT_TRUE(cm->m_vCommitAndUpdate.empty()) << "a reference is made by the query, not by a commit";
    // One reference from storing the block and one from this answer.
    EXPECT_EQ(Row(a.Primary.id).refs, 2u);
    EXPECT_EQ(Af().m_secondaryObjects, 1);
    // The link sits in the current block until the chunk is closed, so the metadata file can be
    // read only after this.
    ASSERT_EQ(cm->CloseChunkSpecific(), 1) << LogTail();
    auto const links = zqtest::FileBytes(MetaFile());
    SILinkHdrWithTagHdr link;
    ASSERT_GE(links.size(), sizeof link);
    // The link is the last thing written, so it is taken from the end of the file, whatever comes
    // before it.
    std::memcpy(&link, links.data() + links.size() - sizeof link, sizeof link);
    // Only the link body is converted; the tag header stays big-endian, which is why its type goes
    // through FromBE below.
    ConvertByteOrder(&link.Link);
    EXPECT_EQ(zqbe::FromBE(link.TagHdr.buf_type), PL_DM_SI_LINK);
    EXPECT_EQ(link.Link.Primary.id, a.Primary.id);
    EXPECT_EQ(link.Link.Primary.objMetaOffset, a.Primary.objMetaOffset);
    EXPECT_EQ(link.Link.Secondary.primaryId, a.Primary.id);
}

struct DirtyCase {
    char const* name;
    // Selects which dirty-flag message the mover logs: type 4 names the sub-client, 13 and 104
    // name the job and the destination copy.
    int jobType;
    char const* dirty;
};
class ClientDirtyTest : public ClientDedupTest, public ::testing::WithParamInterface<DirtyCase> {};

TEST_P(ClientDirtyTest, AKindTwoSignatureTheDatabaseDoesNotKnowFailsTheJobAsDirty) {
    DirtyCase const& c = GetParam();
    StartClient();
    cm->m_iJobType = c.jobType;
    // The job number in the message comes from the write call's context, not from the job id 70
    // given to the source's client.
    ctx.jobId = 4321;  // the job of the write calls
    cm->m_chunkInfo.setCopyId(9);
    // Signature 5 is never stored here, so the client's claim to know it has nothing behind it in
    // the engine.
    SDataBlock const unknown = Unit(5);
    EXPECT_NE(WritePayload(Payload(unknown.Primary, unknown.Secondary, kKindCacheDb, false)), 0);
    EXPECT_EQ(cm->m_iPendingReason, DmEvent::kDedupDirtyFlag);
    EXPECT_EQ(LogCount("Signature found in Client-cache is missed In SIDB. Failing job here..."), 1u);
    EXPECT_EQ(LogCount(c.dirty), 1u);
    EXPECT_TRUE(Committed().empty());
}
// 612 is the number the fixture passes when it wires the mover; 4321 and 9 are set in the test
// body.
INSTANTIATE_TEST_SUITE_P(
    JobTypes, ClientDirtyTest,
    ::testing::Values(DirtyCase{"Backup", 4, "Setting Dirty-flag for Sub-client (612)..."},
                      DirtyCase{"AuxCopy", 13, "Setting Dirty-flag for AuxCopy [Job-ID - 4321][+Destination copy id - 9]..."},
                      DirtyCase{"KiteCopy", 104, "Setting Dirty-flag for AuxCopy [Job-ID - 4321][+Destination copy id - 9]..."}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ClientDedupTest, TheNinthLinkOfAFullWindowWaitsAnHourAndFails) {
    StartClient();
    SDataBlock const a = Stored(1);
    zqcontrol::Knobs::Set(sidbctl::kKnobSidbAddRefWindowFull, 1);
    // Eight links fill the window exactly, as the fixture sets m_nMaxAddRefQueueLen to 8; none is
    // answered while the knob is set, so the list keeps them all.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(WriteLink(a.Primary, CSecondaryRecord{}), 0) << i << LogTail();
    ASSERT_EQ(cm->m_AddRefList.size(), 8u);
    ASSERT_NE(cm->m_pCurBlk, nullptr);
    // Taken before the ninth link, so that a link appended and not removed again would show as a
    // larger block.
    uint32_t const held = cm->m_pCurBlk->BytesUsed;
    uint64_t const start = ZqTime::NowMs();
    EXPECT_NE(WriteLink(a.Primary, CSecondaryRecord{}), 0);
    EXPECT_GE(ZqTime::NowMs() - start, 3600u * 1000u) << "the full window waits its hour";
    EXPECT_EQ(LogCount("Timed out waiting for AddRef to complete."), 1u);
    EXPECT_EQ(cm->m_AddRefList.size(), 8u);
    EXPECT_EQ(cm->m_pCurBlk->BytesUsed, held) << "the refused link leaves the block";
    EXPECT_EQ(cm->m_pCurBlk->PendingAddRefs, 8u);

    // Answered at last: the chunk closes with every link referenced once.
    zqcontrol::Knobs::Erase(sidbctl::kKnobSidbAddRefWindowFull);
    ASSERT_EQ(cm->CloseChunkSpecific(), 1) << LogTail();
    EXPECT_TRUE(cm->m_AddRefList.empty());
    // The stored block's own reference and eight links make 9; a count of 10 would mean the
    // refused link was referenced after all.
    EXPECT_EQ(Row(a.Primary.id).refs, 9u);
    // The archive file counts just the eight links, since the first copy is a primary object.
    EXPECT_EQ(Af().m_secondaryObjects, 8);
}

class ClientLinkCrcTest : public ClientDedupTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientLinkCrcTest, AnAnsweredLinkIsRewrittenWithTheDatabasesRecordsAndACrcOnlyWhenKept) {
    bool const crc = GetParam();
    {
        StartClient();
        cm->m_bCrcOnMedia = crc;
        SDataBlock const a = Stored(1);
        CPrimaryRecord sent = a.Primary;
        // The high half of the location is the container file number and the low half the offset,
        // so this points at file 5, offset 32, where the block is not.
        sent.objMetaOffset = 0x500000020ull;  // stale location
        sent.chunkId = 3;
        CSecondaryRecord stale;
        stale.id = 12345;
        stale.primaryId = 999;
        // Version 0 and engine 999 are wrong as well, so every field checked after the rewrite has
        // to come from the mover or the engine, not from the client.
        ASSERT_EQ(WriteLink(sent, stale, 0, 999), 0) << LogTail();
        ASSERT_EQ(cm->m_AddRefList.size(), 1u);
        SDataBlock& blk = *cm->m_pCurBlk;
        // Read before the wait, because answering the link takes it off the list and its place in
        // the block would be lost.
        uint32_t const at = cm->m_AddRefList.front().uLinkOffset;
        ASSERT_EQ(cm->WaitAddRefQueue(3600), 0) << LogTail();
        EXPECT_EQ(blk.PendingAddRefs, 0u);

        SILinkHdrWithTagHdr link;
        std::memcpy(&link, blk.Buffer.Ptr() + at, sizeof link);
        EXPECT_EQ((zqbe::FromBE(link.TagHdr.flags) & TAG_FLAG_CRC_PRESENT) != 0, crc);
        if (crc) {
            // The CRC covers the bytes as they go to the media, so it must be checked before the
            // link is converted to host order.
            EXPECT_EQ(CalcAndCheckCrc32(&link.TagHdr, &link.Link, true), 0);
        }
        ConvertByteOrder(&link.Link);
        EXPECT_EQ(link.Link.Version, 1u);
        EXPECT_EQ(link.Link.EngineId, kEngineId);
        sidbctl::PrimaryRow const row = Row(a.Primary.id);
        EXPECT_EQ(std::memcmp(&link.Link.Primary, &row.record, sizeof row.record), 0) << "the stored primary";
        EXPECT_EQ(link.Link.Secondary.primaryId, a.Primary.id);
        EXPECT_NE(link.Link.Secondary.id, 12345u);
        EXPECT_EQ(row.refs, 2u);
        // The link must name a secondary the engine really keeps; an id that is merely different
        // from the stale one would not prove that.
        std::vector<CSecondaryRecord> secondaries;
        ASSERT_EQ(sidbctl::ReadSecondaries(kEngineId, secondaries), 0);
        bool durable = false;
        for (auto const& s : secondaries) durable |= s.id == link.Link.Secondary.id;
        EXPECT_TRUE(durable) << "the link names the durable secondary";
        EXPECT_EQ(Af().m_secondaryObjects, 1);
        // The size accounted is that of the block referred to, 1000 + 2 * 96 = 1192, not the size
        // of the link record.
        EXPECT_EQ(Af().m_secondaryObjSize, 1192);
        ASSERT_EQ(cm->CloseChunkSpecific(), 1) << LogTail();
        auto const meta = zqtest::FileBytes(MetaFile());
        SILinkHdrWithTagHdr onMedia;
        ASSERT_GE(meta.size(), sizeof onMedia);
        std::memcpy(&onMedia, meta.data() + meta.size() - sizeof onMedia, sizeof onMedia);
        // Copied afresh, since the earlier copy was converted in place and would no longer match
        // the big-endian bytes in the file.
        std::memcpy(&link, blk.Buffer.Ptr() + at, sizeof link);
        EXPECT_EQ(std::memcmp(&onMedia, &link, sizeof link), 0) << "the database's link reaches the metadata file";
    }
}
INSTANTIATE_TEST_SUITE_P(TagCrc, ClientLinkCrcTest, ::testing::Bool());

TEST_F(ClientDedupTest, AKindThreeBlockIsCopiedFromTheSealedStoreAndCommittedAtItsNewLocation) {
    StartClient();
    SDataBlock const old = Stored(1);
    cm->m_nObjectNumber = objects;  // the ring's blocks were numbered by the fixture
    // With asNew the engine hands out a new pending primary although the signature is already
    // committed, which stands for a block known only to a sealed store.
    SDataBlock fresh = SourceAsks(1, true);
    ASSERT_TRUE(fresh.bIsNew);
    ASSERT_NE(fresh.Primary.id, old.Primary.id);
    // The answer names the new primary and where the sealed store keeps the block.
    CPrimaryRecord p = old.Primary;
    p.id = fresh.Primary.id;
    CSecondaryRecord s = fresh.Secondary;
    // No data records are sent: the mover reads the bytes itself from the old location and stores
    // them again under the new id.
    ASSERT_EQ(WritePayload(Payload(p, s, kKindSealedStore, false)), 0) << LogTail();
    ASSERT_EQ(cm->m_vCommitAndUpdate.size(), 1u);
    // Copied out by value, because closing the chunk empties the list.
    uint64_t const where = cm->m_vCommitAndUpdate[0].Primary.objMetaOffset;
    EXPECT_NE(where, old.Primary.objMetaOffset);
    EXPECT_EQ(Af().m_physicalSizeInChunk, 1192) << "the copied block is accounted to the archive file";
    ASSERT_EQ(cm->CloseChunkSpecific(), 1) << LogTail();
    sidbctl::PrimaryRow const row = Row(fresh.Primary.id);
    EXPECT_EQ(row.refs, 1u);
    EXPECT_EQ(row.record.objMetaOffset, where);
    EXPECT_EQ(StoredBytes(row.record), BytesOf(old));
    // The old primary is only read from; the copy must not add a reference to it.
    EXPECT_EQ(Row(old.Primary.id).refs, 1u);
}

// Sizes an answer may claim for a sealed-store block; the real block stays small, so only the
// claimed numbers can cause the refusal.
struct HugeCase {
    char const* name;
    uint64_t size;
    uint32_t tags;
};
class ClientHugeKindThreeTest : public ClientDedupTest, public ::testing::WithParamInterface<HugeCase> {};

TEST_P(ClientHugeKindThreeTest, AKindThreeBlockLargerThanABlockMayBeIsRefusedBeforeAnyAllocationOrRead) {
    HugeCase const& c = GetParam();
    StartClient();
    SDataBlock const old = Stored(1);
    CPrimaryRecord p = old.Primary;
    p.size = c.size;
    p.tagHeaderCount = c.tags;
    EXPECT_NE(WritePayload(Payload(p, old.Secondary, kKindSealedStore, false)), 0);
    EXPECT_EQ(LogCount("Sealed-store block too large"), 1u);
    EXPECT_EQ(LogCount("[Reading data for backward-referencing]"), 0u) << "nothing is read";
    ASSERT_NE(cm->m_pCurBlk, nullptr);
    // The buffer may keep its ordinary size, up to the 3 MiB set in the fixture, but must not have
    // grown to fit the claim.
    EXPECT_LE(cm->m_pCurBlk->Buffer.Size(), cm->m_nMaxDedupBufSize) << "nothing is allocated";
    EXPECT_TRUE(cm->m_vCommitAndUpdate.empty());
}
// The second case is one byte over 2 MiB. The third has a small size of 4096, but its 0x10000
// headers of 96 bytes come to 6 MiB, twice the block buffer, so the headers must count towards the
// limit.
INSTANTIATE_TEST_SUITE_P(Sizes, ClientHugeKindThreeTest,
                         ::testing::Values(HugeCase{"OneGiB", uint64_t{1} << 30, 1},
                                           HugeCase{"OverTheLinkLimit", 0x200001, 1},
                                           HugeCase{"HeadersBeyondTheBlockBuffer", 4096, 0x10000}),
                         [](auto const& info) { return std::string(info.param.name); });

// An answer that names a new primary of no bytes and no records, with nothing sent before
// it: there is no block to store, so the answer is refused before a number, a location or
// a commit is given to it.
struct EmptyCase {
    char const* name;
    uint32_t kind;
};
class ClientEmptyNewBlockTest : public ClientDedupTest, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(ClientEmptyNewBlockTest, ANewBlockOfNoBytesIsRefusedUnnumberedUnwrittenAndUncommitted) {
    StartClient();
    SDataBlock const old = Stored(1);
    SDataBlock fresh = SourceAsks(2);
    ASSERT_TRUE(fresh.bIsNew);
    // The sealed-store case borrows the old primary so that its location is a real one; what makes
    // the answer wrong is then its emptiness alone.
    CPrimaryRecord p = GetParam().kind == kKindSealedStore ? old.Primary : fresh.Primary;
    p.id = fresh.Primary.id;
    p.size = 0;
    p.tagHeaderCount = 0;
    // Taken after the stored block, so that only the refused answer could change the number or the
    // physical size.
    auto const numbered = cm->m_nObjectNumber;
    uint64_t const physical = static_cast<uint64_t>(Af().m_physicalSizeInChunk);
    EXPECT_NE(WritePayload(Payload(p, fresh.Secondary, GetParam().kind, true)), 0);
    EXPECT_EQ(LogCount("Internal State Error. CurBlock ["), 1u) << LogTail();
    EXPECT_EQ(LogCount("[ERROR] [Primary-id - " + std::to_string(p.id) + "]"), 1u) << LogTail();
    EXPECT_EQ(cm->m_nObjectNumber, numbered) << "no object number for a block never stored";
    EXPECT_EQ(static_cast<uint64_t>(Af().m_physicalSizeInChunk), physical);
    EXPECT_TRUE(cm->m_vCommitAndUpdate.empty());
    ASSERT_EQ(cm->FlushAndUpdateDDB(), 0);
    // The block stored first is rightly committed, so the rows are searched for the empty
    // primary's id instead of being expected to be none.
    for (auto const& row : Committed()) EXPECT_NE(row.record.id, p.id) << "the empty primary is not committed";
}
INSTANTIATE_TEST_SUITE_P(Kinds, ClientEmptyNewBlockTest,
                         ::testing::Values(EmptyCase{"Ordinary", kKindOrdinary},
                                           EmptyCase{"SealedStore", kKindSealedStore}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
