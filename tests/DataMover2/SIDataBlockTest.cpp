// DataMoverSingleInstancer's data-block ring and write entry: block filling and its limits,
// signature records, submission, blocks leaving in order, held database answers, and the
// checks of incoming records (chain offsets, client record sizes, CRCs).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/TagHeader.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/SIDBClientApi.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace sidbctl = zqcontrol::sidb;
using zqcontrol::Recorder;

// Drives the block ring of DataMoverSingleInstancer through a subclass whose media is a string.
// Records enter by Write or WritePipeLineBuffer and gather in the current block, type 1 for
// deduplicable data and type 0 for metadata. A signature record closes a data block and queues it
// for the database, after which it stays pending until its answer comes. Blocks leave in ring
// order, so a full ring waits for its head. The tests check the ring's counters, the bytes in the
// blocks and the text that reached the store.
constexpr int kBlockAf = 31;
constexpr int kRing = 8;
constexpr uint32_t kBlockSize = 4096;
// Data block limit of 3145728 bytes. It lies above 2 MiB plus two headers of 96, so the unit-size
// cases are decided by the signature check and not by the fill.
constexpr uint32_t kMaxDedupBuf = 3 << 20;

// A dedup store whose chunk metadata file is a string.
class MetaCapture : public SingleInstancer_FS {
public:
    explicit MetaCapture(_JobContext* ctx) : SingleInstancer_FS(ctx) {}
    // Reports the full length as written and leaves its last argument alone, so a write to the
    // store cannot fail in these tests.
    int WriteToMetaData(char const* buffer, long length, int*) override {
        meta.append(buffer, static_cast<size_t>(length));
        return static_cast<int>(length);
    }
    long long GetMetaDataFileOffset() override { return static_cast<long long>(meta.size()); }
    std::string meta;
};

class RingMover : public DataMoverSingleInstancer {
public:
    RingMover() : DataMoverSingleInstancer(true, false) {
        m_iMode = 1;
        m_iSignatureMode = 1;
        // Both base pointers and store name one object, so what the mover writes through either of
        // them ends in store->meta.
        m_MediaObject = m_pSIFS = store = new MetaCapture(&m_jobContext);
        m_nDedupBlockSize = kBlockSize;
        m_nMaxDedupBufSize = kMaxDedupBuf;
        m_BlkQ.vBlocks.resize(kRing);
        for (int i = 0; i < kRing; ++i) m_BlkQ.vBlocks[static_cast<size_t>(i)].Index = i;
        CDMArchFileInfo af;
        af.m_archFileId = kBlockAf;
        af.m_backupTime = 1700000000;
        // The archive file must be in the chunk's map: the mover takes a block's backup time from
        // there, and the signature test expects 1700000000 back.
        m_chunkInfo.addArchFileInfoToMap(af);
        m_pSidbApi = std::make_unique<CSIDBClientApi>();
        m_pSidbApi->ConnectByCopyId(5);
        m_uCurEngineId = m_pSidbApi->GetEngineId();
        m_InsertQ.Initialize(kRing);
        m_InsertQ.SetApiPtr(m_pSidbApi.get());
    }
    // The queue holds a bare pointer to the API object. It is cleared here because this body runs
    // before the base class members, the API's owner among them, are destroyed.
    ~RingMover() override { m_InsertQ.SetApiPtr(nullptr); }
    // The chunk always has room: the records stay with the ring.
    int checkMediaSpaceAndSpanIfNeeded(int const&, long const&, bool&, bool) override { return 0; }

    using DataMoverSingleInstancer::AllocDataBlock;
    using DataMoverSingleInstancer::m_bCrcOnMedia;
    using DataMoverSingleInstancer::m_bDebugTraceTag;
    using DataMoverSingleInstancer::m_bErrorOccured;
    using DataMoverSingleInstancer::m_bIsSIData;
    using DataMoverSingleInstancer::m_BlkQ;
    using DataMoverSingleInstancer::m_BytesInMetadataBuf;
    using DataMoverSingleInstancer::m_iErrorCode;
    using DataMoverSingleInstancer::m_iSignatureMode;
    using DataMoverSingleInstancer::m_InsertQ;
    using DataMoverSingleInstancer::m_iPendingReason;
    using DataMoverSingleInstancer::m_pCurBlk;
    using DataMoverSingleInstancer::OnPlFsSignature;
    using DataMoverSingleInstancer::SubmitDataBlock;
    using DataMoverSingleInstancer::WaitAndProcessAllBlocks;
    using DataMoverSingleInstancer::Write;
    using DataMoverSingleInstancer::WritePipeLineBuffer;
    using DataMoverSingleInstancer::WriteToDataFileCache;
    using DataMoverSingleInstancer::WriteToMetaDataCache;

    // Bytes of the current block.
    std::string Current() const {
        // The explicit length keeps zero bytes in the text. No current block and an empty one both
        // give an empty string, so a test that must tell them apart looks at m_pCurBlk.
        return m_pCurBlk ? std::string(m_pCurBlk->Buffer.Ptr_const(), m_pCurBlk->BytesUsed) : std::string();
    }
    MetaCapture* store = nullptr;
};

// A record in network order: header, then size bytes of fill.
std::vector<char> BlockRecord(uint32_t type, uint32_t size, uint32_t flags = 0, char fill = 'd', uint32_t next = 0) {
    std::vector<char> r(kTagHeaderSize + size, fill);
    _PIPE_LINE_TAG_HEADER h = MakeTagHeader(type, size, kBlockAf, 0, next);
    // MakeTagHeader is given no flags, so they are added afterwards, in network order like the
    // rest.
    h.flags = zqbe::ToBE(flags);
    std::memcpy(r.data(), &h, sizeof h);
    return r;
}

std::vector<char> BlockChain(std::vector<std::vector<char>> records) {
    std::vector<char> out;
    for (size_t i = 0; i < records.size(); ++i) {
        // The offset counts from the start of the buffer, not from the record: three records of
        // 200 bytes get 200, 400 and 0, where 0 ends the chain.
        uint32_t const next = i + 1 < records.size() ? static_cast<uint32_t>(out.size() + records[i].size()) : 0;
        auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(records[i].data());
        h->next_hdr_offset = zqbe::ToBE(next);
        out.insert(out.end(), records[i].begin(), records[i].end());
    }
    return out;
}

// at is the byte position of a header in the buffer, and next is in host order. The offset is
// written as given, so a test can plant one that breaks the chain.
void SetNext(std::vector<char>& buffer, size_t at, uint32_t next) {
    reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer.data() + at)->next_hdr_offset = zqbe::ToBE(next);
}

std::string DataBlockProgramLog() { return zqtest::FileText("DrReader.log"); }

// The multi-byte fields are stored in network order, as a record brings them. mark fills the
// signature bytes and so tells one block's signature from another's.
SPlSignatureBuffer Signature(uint32_t type, uint32_t tags, uint64_t dataSize, uint8_t mark = 7) {
    SPlSignatureBuffer s;
    s.Version = zqbe::ToBE(uint32_t{1});
    s.SignatureType = zqbe::ToBE(type);
    s.TagCount = zqbe::ToBE(tags);
    s.DataSize = zqbe::ToBE(dataSize);
    std::memset(s.Signature, mark, sizeof s.Signature);
    return s;
}

class SIDataBlockTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        // On the manual clock time moves by Advance, which lets a test get through an hour's
        // timeout quickly.
        zqcontrol::Clock::SetManual();
        Fresh();
    }
    void TearDown() override {
        mover.reset();
        ZqTestEnv::TearDown();
    }
    void Fresh() {
        // The old mover goes before the recorder is cleared, so whatever its teardown records is
        // not counted for the new one.
        mover.reset();
        Recorder::Clear();
        mover = std::make_unique<RingMover>();
    }
    // A current data block holding exactly bytes bytes.
    void FillDataBlock(uint32_t bytes) {
        // A failed ASSERT leaves this helper only, and the calling test runs on.
        ASSERT_EQ(mover->AllocDataBlock(1, __LINE__), 0);
        std::string const data(bytes, 'u');
        ASSERT_EQ(mover->WriteToDataFileCache(data.data(), static_cast<int>(bytes), nullptr),
                  static_cast<int>(bytes));
    }
    // A data run in progress, as the write entry leaves it after deduplicable data.
    void InDataRun() {
        ASSERT_EQ(mover->AllocDataBlock(1, __LINE__), 0);
        mover->m_bIsSIData = true;
    }
    int WriteChain(std::vector<char> const& buffer) {
        bool newChunk = false;
        unsigned long long offset = 0;
        int flags = 0;
        return mover->WritePipeLineBuffer(0, kBlockAf, buffer.data(), static_cast<int>(buffer.size()), newChunk, offset,
                                          flags, nullptr);
    }
    // The record is not const because Write may change it, as with a missing archive file id. No
    // length is passed: the header's size field is all Write has to go by.
    int WriteOne(std::vector<char>& record) {
        int af = kBlockAf;
        bool newChunk = false;
        DMDataWritten written{};
        int flags = 0;
        return mover->Write(af, record.data(), newChunk, written, 0, flags, nullptr);
    }
    static std::string Text(std::vector<char> const& v) { return std::string(v.begin(), v.end()); }

    std::unique_ptr<RingMover> mover;
};

// ---- signature records ----

TEST_F(SIDataBlockTest, SignatureCompletesOnlyABlockOfExactlyItsCountedBytes) {
    struct Case {
        char const* name;
        uint32_t blockBytes;
        uint32_t type;
        uint32_t tags;
        uint64_t dataSize;
        bool accepted;
    };
    // A block is accepted when tags * 96 + data size equals its bytes used, 2 * 96 + 1000 = 1192,
    // with the sum taken in 64 bits. Both wrapping cases would match 1192 in 32 bits.
    Case const cases[] = {
        {"two tags and 1000 bytes make 1192", 1192, 0, 2, 1000, true},
        {"one byte more is refused", 1193, 0, 2, 1000, false},
        {"type 15 is the largest", 1192, 15, 2, 1000, true},
        {"type 16 is refused", 1192, 16, 2, 1000, false},
        // 134217730 x 96 wraps to 192 in 32 bits.
        {"tag count that wraps in 32 bits", 1192, 0, 134217730u, 1000, false},
        // Data size whose low 32 bits are 1000.
        {"data size that wraps in 32 bits", 1192, 0, 2, 1000 + (uint64_t{1} << 32), false},
        // More than a link can describe: refused before it is stored.
        {"unit above 2 MiB", 2 * 96 + 0x200001, 0, 2, 0x200001, false},
        {"unit of exactly 2 MiB", 2 * 96 + 0x200000, 0, 2, 0x200000, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        FillDataBlock(c.blockBytes);
        SDataBlock* block = mover->m_pCurBlk;
        SPlSignatureBuffer sig = Signature(c.type, c.tags, c.dataSize);
        EXPECT_EQ(mover->OnPlFsSignature(&sig, kBlockAf), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(mover->m_InsertQ.GetPendingCount(), 1u);
            EXPECT_EQ(mover->m_BlkQ.iPendingBlks, 1);
            EXPECT_EQ(block->State, DATA_BLOCK_STATE_PENDING);
            // The type sits in the low four bits of the flags, which is why 15 is the largest;
            // 0x40 is set in each accepted case.
            EXPECT_EQ(block->Primary.flags & 0xfu, c.type);
            EXPECT_EQ(block->Primary.flags & 0x40u, 0x40u);
            EXPECT_EQ(block->Primary.size, c.dataSize);
            EXPECT_EQ(block->Primary.tagHeaderCount, c.tags);
            EXPECT_EQ(block->Primary.archiveFileId, static_cast<uint32_t>(kBlockAf));
            EXPECT_EQ(block->Primary.backupTime, 1700000000u);
            EXPECT_EQ(block->Primary.signature[0], 7);
            // The pending metadata count rises by 304 at once, while the block still waits for its
            // answer.
            EXPECT_EQ(mover->m_BytesInMetadataBuf, 304);
            // The block that follows a signature is a metadata block.
            ASSERT_NE(mover->m_pCurBlk, nullptr);
            EXPECT_EQ(mover->m_pCurBlk->Type, 0);
        } else {
            // A refusal leaves the block current with its byte count as it was, and nothing has
            // been queued.
            EXPECT_EQ(mover->m_InsertQ.GetPendingCount(), 0u);
            EXPECT_EQ(mover->m_BlkQ.iPendingBlks, 0);
            EXPECT_EQ(mover->m_pCurBlk, block);
            EXPECT_EQ(block->BytesUsed, c.blockBytes);
        }
    }
}

// ---- filling blocks ----

TEST_F(SIDataBlockTest, DataBlockRefusesWhatPassesItsLimit) {
    struct Case {
        char const* name;
        uint32_t used;
        int size;
        bool taken;
    };
    Case const cases[] = {
        {"exactly to the limit", kMaxDedupBuf - 100, 100, true},
        {"one byte past the limit", kMaxDedupBuf - 100, 101, false},
        // Added in 32 bits, -1 wraps to used - 1 and would pass.
        {"negative size", 100, -1, false},
        {"most negative size", 100, INT32_MIN, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        FillDataBlock(c.used);
        std::string const before = mover->Current();
        // A negative size cannot size a string, so those cases pass an empty one; the refusal has
        // to come before the data is read.
        std::string const more(c.size > 0 ? static_cast<size_t>(c.size) : 0, 'm');
        int const rc = mover->WriteToDataFileCache(more.data(), c.size, nullptr);
        if (c.taken) {
            EXPECT_EQ(rc, c.size);
            EXPECT_EQ(mover->Current(), before + more);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(mover->Current(), before);
        }
    }
}

TEST_F(SIDataBlockTest, MetadataRecordThatDoesNotFitStartsANewBlockWhole) {
    ASSERT_EQ(mover->AllocDataBlock(0, __LINE__), 0);
    // Two records of 1500 bytes make 3000 and fit in a block of 4096; a third would make 4500.
    std::string const a(1500, 'a'), b(1500, 'b'), c(1500, 'c');
    ASSERT_EQ(mover->WriteToMetaDataCache(a.data(), 1500, nullptr), 1500);
    ASSERT_EQ(mover->WriteToMetaDataCache(b.data(), 1500, nullptr), 1500);
    SDataBlock* first = mover->m_pCurBlk;
    ASSERT_EQ(mover->WriteToMetaDataCache(c.data(), 1500, nullptr), 1500);
    // The first block went complete with both records; the third record opens the next.
    EXPECT_EQ(mover->m_BlkQ.iPendingBlks, 1);
    // Metadata needs no database answer, so the submitted block is complete at once where a data
    // block would be pending.
    EXPECT_EQ(first->State, DATA_BLOCK_STATE_COMPLETE);
    EXPECT_EQ(std::string(first->Buffer.Ptr_const(), first->BytesUsed), a + b);
    EXPECT_EQ(mover->m_pCurBlk, &mover->m_BlkQ.vBlocks[1]);
    EXPECT_EQ(mover->Current(), c);
    // Counts what has not reached the store yet, over both blocks: 3 * 1500.
    EXPECT_EQ(mover->m_BytesInMetadataBuf, 4500);
    // A negative size wraps in 32 bits; it is refused whatever block it meets.
    EXPECT_LT(mover->WriteToMetaDataCache(c.data(), -1, nullptr), 0);
    EXPECT_EQ(mover->m_BytesInMetadataBuf, 4500);
}

// Submitting a block without bytes succeeds but queues nothing. The tail stays at 0, so the next
// allocation gets the same slot, here with another type.
TEST_F(SIDataBlockTest, EmptyBlockIsGivenUpAndItsSlotAllocatedAgain) {
    ASSERT_EQ(mover->AllocDataBlock(0, __LINE__), 0);
    SDataBlock* slot = mover->m_pCurBlk;
    ASSERT_EQ(mover->SubmitDataBlock(), 0);
    EXPECT_EQ(mover->m_pCurBlk, nullptr);
    EXPECT_EQ(mover->m_BlkQ.iTailBlk, 0);
    EXPECT_EQ(mover->m_BlkQ.iPendingBlks, 0);
    ASSERT_EQ(mover->AllocDataBlock(1, __LINE__), 0);
    EXPECT_EQ(mover->m_pCurBlk, slot);
    EXPECT_EQ(mover->m_pCurBlk->Type, 1);
}

// ---- leaving the ring ----

TEST_F(SIDataBlockTest, FullRingOfMetadataBlocksLeavesInOrderWithoutTheDatabase) {
    std::string expected;
    for (int i = 0; i < kRing; ++i) {
        ASSERT_EQ(mover->AllocDataBlock(0, __LINE__), 0);
        // Lengths of 100 to 107 and letters A to H make a lost, swapped or cut block visible in
        // the joined text.
        std::string const bytes(100 + static_cast<size_t>(i), static_cast<char>('A' + i));
        ASSERT_EQ(mover->WriteToMetaDataCache(bytes.data(), static_cast<int>(bytes.size()), nullptr),
                  static_cast<int>(bytes.size()));
        ASSERT_EQ(mover->SubmitDataBlock(), 0);
        expected += bytes;
    }
    ASSERT_EQ(mover->m_BlkQ.iPendingBlks, kRing);
    EXPECT_TRUE(mover->store->meta.empty());
    // Filling the ring has written nothing so far. The ninth allocation finds no free slot and
    // first writes out the blocks, all eight of them and not just the head.
    ASSERT_EQ(mover->AllocDataBlock(0, __LINE__), 0);
    EXPECT_EQ(mover->store->meta, expected);
    EXPECT_EQ(mover->m_BlkQ.iPendingBlks, 0);
    EXPECT_EQ(mover->m_BytesInMetadataBuf, 0);
    EXPECT_EQ(Recorder::Count(sidbctl::kOpSidbSubmit), 0u);
}

TEST_F(SIDataBlockTest, HeldAnswersFillTheRingAndTheNextBlockTimesOutAfterAnHour) {
    zqcontrol::Knobs::Set("sidb.holdAnswers", 1);
    // Each signature submits its data block and leaves an empty metadata block current,
    // whose slot the next data block takes.
    for (int i = 0; i < kRing - 1; ++i) {
        FillDataBlock(96 + 10);
        // 1 tag and 10 bytes match the 96 + 10 just filled, and the mark i gives each block a
        // signature of its own.
        SPlSignatureBuffer sig = Signature(1, 1, 10, static_cast<uint8_t>(i));
        ASSERT_TRUE(mover->OnPlFsSignature(&sig, kBlockAf)) << i;
    }
    ASSERT_EQ(mover->m_BlkQ.iPendingBlks, kRing - 1);
    // The platform clock runs a minute per real millisecond while the mover waits.
    std::atomic<bool> done{false};
    // The hour is 60 ticks of 60000 ms on the platform clock, so the test gets through it without
    // waiting an hour of real time.
    std::thread ticker([&] {
        while (!done) {
            zqcontrol::Clock::Advance(60 * 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    uint64_t const start = ZqTime::NowMs();
    // The eighth block fills the ring; the metadata block after it waits for the head's answer.
    FillDataBlock(96 + 10);
    SPlSignatureBuffer last = Signature(1, 1, 10, 99);
    // EXPECT and not ASSERT, because the ticker must still be joined: destroying a joinable
    // std::thread ends the program. The call returns false although the block was queued, since
    // the metadata block that should follow got no slot.
    EXPECT_FALSE(mover->OnPlFsSignature(&last, kBlockAf));
    uint64_t const waited = ZqTime::NowMs() - start;
    done = true;
    ticker.join();
    EXPECT_GE(waited, 3600u * 1000);
    // The timeout drops nothing: all eight blocks are still in the ring, with the head still
    // pending.
    EXPECT_EQ(mover->m_BlkQ.iPendingBlks, kRing);
    EXPECT_EQ(mover->m_InsertQ.GetPendingCount(), static_cast<unsigned>(kRing));
    EXPECT_EQ(mover->m_BlkQ.vBlocks[0].State, DATA_BLOCK_STATE_PENDING);
    EXPECT_TRUE(mover->store->meta.empty());
    EXPECT_NE(DataBlockProgramLog().find("Unable to get response from InsertQ. iRet [53013]"), std::string::npos);
}

// The engine answered but could not do what was asked: the block is neither stored nor
// linked on such an answer, and its code is the ring's result.
TEST_F(SIDataBlockTest, AnAnswerCarryingAnErrorCodeFailsItsBlockWithThatCode) {
    struct Case {
        char const* name;
        char const* answer;
    } const cases[] = {
        {"said new", "err=53042 value=1"},
        {"said known", "err=53042 value=0"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // The program log may already hold lines of the case before, so only what follows this
        // text is searched.
        std::string const before = DataBlockProgramLog();
        zqcontrol::Script::Push(sidbctl::kOpSidbAnswer, c.answer);
        FillDataBlock(96 + 10);
        SPlSignatureBuffer sig = Signature(1, 1, 10);
        ASSERT_TRUE(mover->OnPlFsSignature(&sig, kBlockAf));
        EXPECT_EQ(mover->WaitAndProcessAllBlocks(), SIDB_ERR_DB_CORRUPTED);
        std::string const log = DataBlockProgramLog().substr(before.size());
        EXPECT_NE(log.find("Unable to get response from InsertQ. iRet [53042]"), std::string::npos) << log;
        // An answer of new would lead to storing the block and one of known to writing a link;
        // with an error code neither has left a trace in the log or the store.
        EXPECT_EQ(log.find("WriteDedupBlock"), std::string::npos) << log;
        EXPECT_EQ(log.find("invalid link params"), std::string::npos) << log;
        EXPECT_TRUE(mover->store->meta.empty()) << "a link was written";
        // The block is not released: it keeps its pending state after the failure.
        EXPECT_EQ(mover->m_BlkQ.vBlocks[0].State, DATA_BLOCK_STATE_PENDING);
    }
}

// ---- the write entry's checks of incoming records ----

TEST_F(SIDataBlockTest, ChainedOffsetsOutsideTheBufferOrBackwardsAreRefused) {
    auto const first = BlockRecord(PL_DATA, 100, TAG_FLAG_DEDUPABLE, 'x');
    auto const second = BlockRecord(PL_DATA, 100, TAG_FLAG_DEDUPABLE, 'y');
    struct Case {
        char const* name;
        size_t at;      // the record whose next offset is set
        uint32_t next;  // 0: keep the chain's own
        size_t cut;     // bytes cut off the buffer's end
        bool firstTaken;
    };
    // Each record is 96 + 100 bytes, so the second starts at 196 and the buffer ends at 392. A
    // next of 400 lies past the end, and 300 lies inside but its header would end at 396. Faults
    // of the second record come to light after the first was written, which is why firstTaken is
    // true for them.
    Case const cases[] = {
        {"next inside the current record", 0, 50, 0, false},
        {"second record to itself", 196, 0xFFFFFFFF, 0, true},
        {"next past the buffer", 0, 400, 0, false},
        {"next whose header passes the buffer's end", 0, 300, 0, false},
        {"second record back to the first", 196, 0xFFFFFFFE, 0, true},
        {"second record's data past the buffer", 196, 0, 1, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        InDataRun();
        std::vector<char> buffer = BlockChain({first, second});
        // The two highest values stand for offsets worked out here. Going back uses 0x20, inside
        // the first record, and not 0, because 0 would end the chain.
        if (c.next == 0xFFFFFFFF) SetNext(buffer, c.at, static_cast<uint32_t>(c.at));
        else if (c.next == 0xFFFFFFFE) SetNext(buffer, c.at, 0x20);
        else if (c.next != 0) SetNext(buffer, c.at, c.next);
        buffer.resize(buffer.size() - c.cut);
        std::string const firstBytes = Text(std::vector<char>(buffer.begin(), buffer.begin() + 196));
        EXPECT_EQ(WriteChain(buffer), -1);
        EXPECT_EQ(mover->m_iErrorCode, DmErr::kTagBufferSize);
        EXPECT_EQ(mover->m_iPendingReason, DmEvent::kTagHeaderBufferSize);
        EXPECT_EQ(mover->Current(), c.firstTaken ? firstBytes : std::string());
    }
    // The same chain, well formed, is written whole.
    Fresh();
    InDataRun();
    // Shows that the refusals above come from the offsets and the cut: the same two records, 392
    // bytes, all arrive.
    std::vector<char> const good = BlockChain({first, second});
    EXPECT_EQ(WriteChain(good), 0);
    EXPECT_EQ(mover->Current(), Text(good));
}

TEST_F(SIDataBlockTest, ClientRecordsOfTheWrongSizeAreRefusedBeforeAnyFieldIsRead) {
    struct Case {
        char const* name;
        uint32_t type;
        uint32_t size;
    };
    Case const cases[] = {
        {"client link short", PL_DM_SI_LINK, 200},
        {"client link long", PL_DM_SI_LINK, 216},
        {"client signature short", kClientSignatureRecordType, 100},
        {"client signature long", kClientSignatureRecordType, 241},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // With tracing on, a record that got as far as the tag dump would leave [DumpTagInfo] in
        // the log; its absence shows that the size was checked first.
        mover->m_bDebugTraceTag = true;
        // Lines from an earlier case would otherwise be found by the search.
        std::remove("DrReader.log");
        // The record ends the caller's buffer, so that a read past it is seen.
        std::vector<char> record = BlockRecord(c.type, c.size);
        EXPECT_EQ(WriteOne(record), -1);
        EXPECT_EQ(mover->m_iErrorCode, DmErr::kTagBufferSize);
        EXPECT_EQ(DataBlockProgramLog().find("[DumpTagInfo]"), std::string::npos);
        // No data run was started here, so this also shows that a refused record does not make the
        // mover allocate a block.
        EXPECT_EQ(mover->m_pCurBlk, nullptr);
    }
}

TEST_F(SIDataBlockTest, RecordArrivingWithACrcIsCheckedBeforeTheMoverStampsItsOwn) {
    mover->m_bCrcOnMedia = true;
    InDataRun();
    std::vector<char> good = BlockRecord(PL_DATA, 300, TAG_FLAG_DEDUPABLE | TAG_FLAG_CRC_PRESENT, 'g');
    ASSERT_EQ(CalcAndStoreCrc32(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(good.data())), 0);
    std::vector<char> bad = good;
    // One flipped payload bit is enough; the header and its stored CRC stay as they were.
    bad[kTagHeaderSize + 17] ^= 1;

    EXPECT_EQ(WriteOne(bad), -1);
    EXPECT_EQ(mover->m_iErrorCode, DmErr::kDataCrcMismatch);
    EXPECT_EQ(mover->Current(), std::string());

    Fresh();
    mover->m_bCrcOnMedia = true;
    InDataRun();
    EXPECT_EQ(WriteOne(good), 0);
    // Kept as sent, its CRC still vouching for it.
    EXPECT_EQ(mover->Current(), Text(good));
    auto const* kept = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(mover->m_pCurBlk->Buffer.Ptr_const());
    EXPECT_EQ(CalcAndCheckCrc32(kept, reinterpret_cast<char const*>(kept) + kTagHeaderSize, true), 0);
}

TEST_F(SIDataBlockTest, SignatureRecordReadsOnlyARecordOfItsOwnSize) {
    InDataRun();
    std::vector<char> data = BlockRecord(PL_DATA, 10, TAG_FLAG_DEDUPABLE);
    ASSERT_EQ(WriteOne(data), 0);
    // Eight bytes short, while the open data run would otherwise let a signature in, so the size
    // alone decides.
    std::vector<char> sig = BlockRecord(PL_FS_SIGNATURE, sizeof(SPlSignatureBuffer) - 8);
    EXPECT_EQ(WriteOne(sig), -1);
    EXPECT_EQ(mover->m_iErrorCode, DmErr::kTagBufferSize);
    EXPECT_EQ(mover->m_InsertQ.GetPendingCount(), 0u);

    Fresh();
    InDataRun();
    ASSERT_EQ(WriteOne(data), 0);
    std::vector<char> whole = BlockRecord(PL_FS_SIGNATURE, sizeof(SPlSignatureBuffer));
    // 1 tag and 10 bytes match the data record written before, 96 + 10.
    SPlSignatureBuffer s = Signature(2, 1, 10);
    std::memcpy(whole.data() + kTagHeaderSize, &s, sizeof s);
    EXPECT_EQ(WriteOne(whole), 0);
    EXPECT_EQ(mover->m_InsertQ.GetPendingCount(), 1u);
    EXPECT_FALSE(mover->m_bIsSIData);
}

TEST_F(SIDataBlockTest, WriteEntryEdgeCases) {
    // The largest record a header may announce.
    {
        InDataRun();
        // 65440 bytes and the 96 of the header make 65536 in all.
        std::vector<char> largest = BlockRecord(PL_DATA, 65440, TAG_FLAG_DEDUPABLE);
        EXPECT_EQ(WriteOne(largest), 0);
        EXPECT_EQ(mover->Current(), Text(largest));
        Fresh();
        InDataRun();
        std::vector<char> tooLarge = BlockRecord(PL_DATA, 65441, TAG_FLAG_DEDUPABLE);
        EXPECT_EQ(WriteOne(tooLarge), -1);
        EXPECT_EQ(mover->m_iErrorCode, DmErr::kTagBufferSize);
        EXPECT_EQ(mover->Current(), std::string());
    }
    // Three records at 0, 200 and 400: a chained buffer is written whole, Write takes the first.
    {
        std::vector<char> const chain = BlockChain({BlockRecord(PL_DATA, 104, TAG_FLAG_DEDUPABLE, 'a'),
                                               BlockRecord(PL_DATA, 104, TAG_FLAG_DEDUPABLE, 'b'),
                                               BlockRecord(PL_DATA, 104, TAG_FLAG_DEDUPABLE, 'c')});
        ASSERT_EQ(zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(chain.data())->next_hdr_offset), 200u);
        Fresh();
        InDataRun();
        EXPECT_EQ(WriteChain(chain), 0);
        EXPECT_EQ(mover->Current(), Text(chain));
        Fresh();
        InDataRun();
        std::vector<char> copy = chain;
        EXPECT_EQ(WriteOne(copy), 0);
        // Write stops after the first 200 bytes although the header names a next record.
        EXPECT_EQ(mover->Current(), Text(chain).substr(0, 200));
    }
    // A record without an archive file takes the caller's, in the caller's buffer too.
    {
        Fresh();
        InDataRun();
        std::vector<char> r = BlockRecord(PL_DATA, 50, TAG_FLAG_DEDUPABLE);
        reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(r.data())->afile_id = 0;
        EXPECT_EQ(WriteOne(r), 0);
        EXPECT_EQ(zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->afile_id),
                  static_cast<uint32_t>(kBlockAf));
        EXPECT_EQ(mover->Current(), Text(r));
    }
    // A stream that does not deduplicate: records go straight to the metadata file, and a
    // signature is refused.
    {
        Fresh();
        // With signature mode 0 no block has to be submitted: the record is in the store as soon
        // as Write returns.
        mover->m_iSignatureMode = 0;
        std::vector<char> r = BlockRecord(PL_DATA, 50, TAG_FLAG_DEDUPABLE);
        EXPECT_EQ(WriteOne(r), 0);
        EXPECT_EQ(mover->store->meta, Text(r));
        std::vector<char> sig = BlockRecord(PL_FS_SIGNATURE, sizeof(SPlSignatureBuffer));
        EXPECT_EQ(WriteOne(sig), -1);
        EXPECT_NE(DataBlockProgramLog().find("Received a PL_FS_SIGNATURE when none was expected. AfId [31]"), std::string::npos);
        EXPECT_EQ(mover->store->meta, Text(r));
    }
    // A signature that follows no deduplicable data is refused.
    {
        Fresh();
        std::vector<char> plain = BlockRecord(PL_DATA, 50);
        EXPECT_EQ(WriteOne(plain), 0);
        std::vector<char> sig = BlockRecord(PL_FS_SIGNATURE, sizeof(SPlSignatureBuffer));
        // No tags and no bytes add up to 0, so the record is consistent in itself and is refused
        // for coming without a data run.
        SPlSignatureBuffer s = Signature(1, 0, 0);
        std::memcpy(sig.data() + kTagHeaderSize, &s, sizeof s);
        EXPECT_EQ(WriteOne(sig), -1);
        EXPECT_EQ(mover->m_InsertQ.GetPendingCount(), 0u);
    }
    // A deduplicable run that ends without a signature stays in the metadata, ahead of the
    // record that ended it.
    {
        Fresh();
        std::vector<char> run = BlockRecord(PL_DATA, 70, TAG_FLAG_DEDUPABLE, 'r');
        std::vector<char> plain = BlockRecord(PL_DATA, 30, 0, 'p');
        EXPECT_EQ(WriteOne(run), 0);
        EXPECT_EQ(WriteOne(plain), 0);
        ASSERT_NE(mover->m_pCurBlk, nullptr);
        // A data run is gathered for a type 1 block. Without a signature it cannot be
        // deduplicated, so its bytes now count as metadata, 166 + 126 = 292, and the order of
        // arrival is kept.
        EXPECT_EQ(mover->m_pCurBlk->Type, 0);
        EXPECT_EQ(mover->Current(), Text(run) + Text(plain));
        EXPECT_EQ(mover->m_BytesInMetadataBuf, static_cast<int32_t>(run.size() + plain.size()));
    }
}

}  // namespace
