// The multi-block reader's configuration and block cache: links refused before they are
// registered, blocks shared and counted, records aged on the delayed-close list and
// revisited, purges, and the slots that go back to their manager.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/ZqAssert.h"
#include "platform/control/ZqControl.h"
#include "tests/DataMover2/SfileMultiBlkRdrFixture.h"

namespace {

// Runs each test against a slot manager owned by the fixture. Cached blocks hold slots of that
// manager and hand them back when they are freed, so the manager has to outlive the reader.
class SfileCacheTest : public SfileRdrTest {
protected:
    void SetUp() override {
        SfileRdrTest::SetUp();
        slots.InitializeMgr(nullptr, nullptr, 4096);
    }
    void TearDown() override {
        // The reader can still have blocks with slots of this manager, so it is destroyed before
        // the manager shuts down.
        rdr.reset();
        slots.DeInitializeMgr();
        SfileRdrTest::TearDown();
    }
    // A reader with no data mover: records are registered, their opens fail with 7.
    TestReader& Reader() {
        // Replaces the reader of an earlier call: references to it, its records and its blocks are
        // dead after this line. Init reads the registry, so a test stores its settings before
        // calling here.
        rdr = std::make_unique<TestReader>();
        EXPECT_EQ(rdr->Init(nullptr, nullptr), 0);
        return *rdr;
    }
    // Every block handed out carries one reference that the test gives back with ReleaseBlock. The
    // return code is dropped here; a test that needs it calls GetSfileHandleInfo itself.
    SSfileBlock* Get(CPrimaryRecord const& link, SFileInfoCached** record = nullptr, bool* found = nullptr) {
        SFileInfoCached* r = nullptr;
        SSfileBlock* b = nullptr;
        bool f = false;
        rdr->GetSfileHandleInfo(link, r, b, f);
        if (record) *record = r;
        if (found) *found = f;
        return b;
    }
    // A busy slot of the test's manager held by the block, as run planning leaves it.
    IoSlot* Hold(SSfileBlock* block, IoSlot* slot = nullptr) {
        // Passing a slot in lets a second block share it.
        if (!slot) slot = slots.AllocateSlot(0);
        // One reference per block entry keeps the slot's count equal to the number of blocks
        // listing it, which is what freeing those blocks takes off again.
        slot->AddRefSlot();
        block->m_vecSlots.push_back(slot);
        return slot;
    }
    // Counts referenced and unreferenced blocks alike, so a released block still counts until it
    // is purged.
    static size_t Blocks(SFileInfoCached const* r) { return r->m_lstCachedBlks.size(); }

    CAsyncIoManager2 slots;
    std::unique_ptr<TestReader> rdr;
};

// Pairs values at a limit with values just past it. IsValidLink is asked directly, then
// GetSfileHandleInfo has to agree with it and leave the record list untouched on a refusal.
TEST_F(SfileCacheTest, LinksAWriterCannotHaveStoredAreRefusedBeforeTheirBlockIsRegistered) {
    // Block length is size + 96 x tags + 192. The 64 MiB row has 699050 - 2 - 21845 = 677203 tags,
    // giving 2097152 + 65011488 + 192 = 67108832, which is 32 bytes under 67108864. Two more tags
    // give 67109024, which is 160 over.
    struct Case {
        char const* name;
        uint32_t sfile;
        uint32_t offset;
        uint64_t size;
        uint32_t tags;
        bool valid;
    } const cases[] = {
        {"SFile 0", 0, 4096, 1000, 3, false},
        {"first SFile", 1, 4096, 1000, 3, true},
        {"last SFile", 16384, 4096, 1000, 3, true},
        {"SFile past the last", 16385, 4096, 1000, 3, false},
        {"offset at 1 GiB", 1, 0x40000000, 1000, 3, true},
        {"offset past 1 GiB", 1, 0x40000001, 1000, 3, false},
        {"size of 2 MiB", 2, 4096, 0x200000, 3, true},
        {"size past 2 MiB", 2, 4096, 0x200001, 3, false},
        // 96 x tags is past 4 GiB: a 32-bit length would wrap to a few hundred bytes.
        {"tag count whose length wraps 32 bits", 3, 4096, 1000, 0x2AAAAAB, false},
        {"block of 64 MiB", 4, 4096, 0x200000, (64u << 20) / 96 - 2 - 0x200000 / 96, true},
        {"block past 64 MiB", 4, 8192, 0x200000, (64u << 20) / 96 - 0x200000 / 96, false},
    };
    auto& r = Reader();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CPrimaryRecord const link = Link(c.sfile, c.offset, c.size, c.tags);
        EXPECT_EQ(CSfileMultiBlkRdr::IsValidLink(link), c.valid);
        // The outputs start as non-null pointers and true, so the null and false checked below can
        // only come from the call.
        SFileInfoCached* record = reinterpret_cast<SFileInfoCached*>(1);
        SSfileBlock* block = reinterpret_cast<SSfileBlock*>(1);
        bool found = true;
        // SFile 1 occurs in two valid rows. After the first its record waits on the delayed-close
        // list and the second brings it back, so the list still grows by one.
        size_t const before = r.m_lstSfileInfo.size();
        int const rc = r.GetSfileHandleInfo(link, record, block, found);
        EXPECT_FALSE(found);
        // The return code of a valid link is not checked: with no data mover the open fails, yet
        // the block is registered and handed out.
        if (c.valid) {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->m_uBlockLen, CSfileMultiBlkRdr::GetBlockLen(link));
            EXPECT_EQ(r.m_lstSfileInfo.size(), before + 1);
            // Takes the record off the in-use list again, so the next row starts from a steady
            // count.
            r.ReleaseBlock(block);
        } else {
            EXPECT_EQ(rc, CSfileMultiBlkRdr::kInvalidLink);
            EXPECT_EQ(record, nullptr);
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(r.m_lstSfileInfo.size(), before);
        }
    }
    // A further link of a batch into a record it holds is checked as well.
    SFileInfoCached* record = nullptr;
    // The record is in use through this block, so the next link can go straight to AddBlockInCache
    // and skip the record lookup.
    SSfileBlock* first = Get(Link(9, 4096), &record);
    ASSERT_NE(record, nullptr);
    bool found = true;
    EXPECT_EQ(r.AddBlockInCache(record, Link(9, 8192, 0x200001), found), nullptr);
    EXPECT_FALSE(found);
    // The refused link must leave the record with the one block it had.
    EXPECT_EQ(Blocks(record), 1u);
    r.ReleaseBlock(first);
}

// Adds offsets 5000, 1000 and 3000 in that order, so a list kept in order of arrival would fail
// the comparison with 1000, 3000, 5000.
TEST_F(SfileCacheTest, BlocksAreKeptInOffsetOrderAndSharedByTheLinksThatNeedThem) {
    auto& r = Reader();
    SFileInfoCached* record = nullptr;
    SSfileBlock* b5000 = Get(Link(1, 5000, 700, 2), &record);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->m_iError, LOOK_AHEAD_ERROR_GETTING_MP_INFO) << "no data mover: the open failed";
    bool found = true;
    SSfileBlock* b1000 = r.AddBlockInCache(record, Link(1, 1000), found);
    EXPECT_FALSE(found);
    SSfileBlock* b3000 = r.AddBlockInCache(record, Link(1, 3000), found);
    // The same offset a second time returns the cached block with one more reference instead of a
    // new block.
    SSfileBlock* again = r.AddBlockInCache(record, Link(1, 3000), found);
    EXPECT_TRUE(found);
    EXPECT_EQ(again, b3000);
    // The block's count follows the links using it, while the record's count follows its
    // referenced blocks: four links over three blocks give 3.
    EXPECT_EQ(b3000->m_nRefCount, 2);
    EXPECT_EQ(record->m_nRefInfo, 3) << "a shared block counts once";

    std::vector<uint64_t> offsets;
    for (auto* b : record->m_lstCachedBlks) offsets.push_back(b->m_ullLogicalOffset);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{1000, 3000, 5000}));
    EXPECT_EQ(b5000->m_ullPhysicalOffset, 5000u);
    EXPECT_EQ(b5000->m_uDataSize, 700u);
    // 700 + 192 + 192 = 1084: the data, two tags of 96 bytes and a fixed 192.
    EXPECT_EQ(b5000->m_uBlockLen, 700u + 96 * 2 + 192);
    EXPECT_EQ(b5000->m_ullPrimaryId, Link(1, 5000).id);
    EXPECT_EQ(b5000->GetSFileInfo(), record);
    EXPECT_EQ(b5000->GetChunkId(), 20u);

    // A block cached with a bad physical offset is handed out all the same, with a warning.
    b1000->m_ullPhysicalOffset = CSfileMultiBlkRdr::kInvalidOffset;
    // This lookup takes a second reference on the block, which is why it appears twice in the
    // release loop below.
    EXPECT_EQ(r.AddBlockInCache(record, Link(1, 1000), found), b1000);
    EXPECT_EQ(LogCount("AddReqBlkInCache: Warning: Invalid PhyOffset found in cache. Sfile 1 [5, 7, 20], Offset=1000"),
              1u);
    // One release per reference taken. The last one leaves the record without referenced blocks
    // and moves it from the in-use list to the delayed-close list.
    for (auto* b : {b5000, b1000, b1000, b3000, b3000}) r.ReleaseBlock(b);
    EXPECT_EQ(r.m_lstSfileInfo.size(), 0u);
    EXPECT_EQ(r.m_lstDelayedClose.size(), 1u);
}

// Relies on the default of three batches: two passes leave the record one short of being freed,
// and the revisit must wipe out that progress.
TEST_F(SfileCacheTest, ARecordWaitsOnTheDelayedCloseListAndARevisitBringsItBackWithItsBlocks) {
    auto& r = Reader();
    SFileInfoCached* record = nullptr;
    SSfileBlock* a = Get(Link(1, 4096), &record);
    // A second record kept in use, so the list sizes below show that ageing touches the waiting
    // record and leaves this one alone.
    SSfileBlock* other = Get(Link(2, 4096));
    r.ReleaseBlock(a);
    ASSERT_EQ(r.m_lstDelayedClose.size(), 1u);
    EXPECT_EQ(r.m_lstDelayedClose.front(), record);
    EXPECT_EQ(Blocks(record), 1u) << "its cached blocks stay with it";
    r.ProcessDelayedCloseQueue();
    r.ProcessDelayedCloseQueue();
    EXPECT_EQ(record->m_uDelayedCloseCount, 2u);

    uint32_t const hits = r.m_uHits;
    SFileInfoCached* back = nullptr;
    bool found = false;
    // The same record and block pointers come back, so nothing was rebuilt. The block is
    // referenced again, which makes the record's count 1.
    SSfileBlock* again = Get(Link(1, 4096), &back, &found);
    EXPECT_EQ(back, record);
    EXPECT_EQ(again, a);
    EXPECT_TRUE(found);
    EXPECT_EQ(r.m_uHits, hits + 1);
    EXPECT_EQ(record->m_uDelayedCloseCount, 0u);
    EXPECT_EQ(record->m_nRefInfo, 1);
    EXPECT_EQ(r.m_lstDelayedClose.size(), 0u);
    EXPECT_EQ(r.m_lstSfileInfo.size(), 2u);

    r.ReleaseBlock(again);
    // Two passes after the revisit would make four in all if the old count had survived, and the
    // record would be gone by now.
    for (int i = 0; i < 2; ++i) r.ProcessDelayedCloseQueue();
    EXPECT_EQ(r.m_lstDelayedClose.size(), 1u) << "the count starts again from 0";
    r.ProcessDelayedCloseQueue();
    EXPECT_EQ(r.m_lstDelayedClose.size(), 0u);
    EXPECT_EQ(r.m_lstSfileInfo.size(), 1u);
    r.ReleaseBlock(other);
    EXPECT_TRUE(zqcontrol::Recorder::Calls(zqcontrol::base::kOpZqassert).empty());
}

// Counts how many passes over the delayed-close list a released record survives under each
// setting.
TEST_F(SfileCacheTest, TheDelayedCloseCountDecidesWhenAReleasedRecordIsFreed) {
    struct Case {
        char const* name;
        long value;  // -2: not set
        int batches;
    } const cases[] = {
        {"default", -2, 3},
        {"one batch", 1, 1},
        {"five batches", 5, 5},
        {"0 is taken as the default", 0, 3},
        {"a negative count is taken as the default", -1, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry keeps its values between rows, so the default row has to delete the
        // setting. The value -1 is stored through unsigned long, with all bits set, and still has
        // to give the default of 3.
        if (c.value == -2)
            DeleteReg(CSfileMultiBlkRdr::kRegDelayedCloseCount);
        else
            SetRegNumber(CSfileMultiBlkRdr::kRegDelayedCloseCount, static_cast<unsigned long>(c.value));
        auto& r = Reader();
        r.ReleaseBlock(Get(Link(1, 4096)));
        int freedAfter = 0;
        // Eight passes exceed the largest setting of 5. A record that is never freed leaves
        // freedAfter at 0 and fails the check instead of looping on.
        for (int i = 1; i <= 8 && freedAfter == 0; ++i) {
            r.ProcessDelayedCloseQueue();
            if (r.m_lstDelayedClose.empty()) freedAfter = i;
        }
        EXPECT_EQ(freedAfter, c.batches);
    }
}

// Purging happens on release and takes every unreferenced block at once, not just the excess. With
// a limit of 2 the first two releases leave 1 and 2 unreferenced blocks; the third makes 3 and all
// three go.
TEST_F(SfileCacheTest, ThePurgeLimitBoundsTheUnreferencedBlocksOfARecordInUse) {
    struct Case {
        char const* name;
        long limit;  // -1: not set
        size_t blocksLeft;
    } const cases[] = {
        {"no limit set: never purged", -1, 4},
        {"limit 0: never purged", 0, 4},
        {"limit 2: the release leaving 3 unreferenced purges all 3", 2, 1},
        {"limit 3: 3 unreferenced are allowed", 3, 4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.limit < 0)
            DeleteReg(CSfileMultiBlkRdr::kRegPurgeLimit);
        else
            SetRegNumber(CSfileMultiBlkRdr::kRegPurgeLimit, static_cast<unsigned long>(c.limit));
        auto& r = Reader();
        SFileInfoCached* record = nullptr;
        // Its reference keeps the record in use throughout, so the purge limit alone decides what
        // is freed.
        SSfileBlock* kept = Get(Link(1, 100000), &record);
        std::vector<IoSlot*> held;
        for (uint32_t off : {4096u, 8192u, 12288u}) {
            bool found = false;
            SSfileBlock* b = r.AddBlockInCache(record, Link(1, off), found);
            // Attached before the release, because that release may already purge the block.
            held.push_back(Hold(b));
            r.ReleaseBlock(b);
        }
        EXPECT_EQ(Blocks(record), c.blocksLeft);
        for (IoSlot* s : held) EXPECT_EQ(s->bBusy, c.blocksLeft == 4) << "a purged block's slot goes back";
        EXPECT_EQ(r.m_lstSfileInfo.size(), 1u);
        r.ReleaseBlock(kept);
    }
}

// Two blocks share one slot and a third has its own, which shows slots returning by purge and by
// delayed close.
TEST_F(SfileCacheTest, ASlotGoesBackOnlyWhenTheLastBlockHoldingItLetsGo) {
    // With a purge limit of 1, releasing the first block leaves one unreferenced and is allowed.
    // The second makes two, so both are purged and the shared slot loses both its references.
    SetRegNumber(CSfileMultiBlkRdr::kRegPurgeLimit, 1);
    SetRegNumber(CSfileMultiBlkRdr::kRegDelayedCloseCount, 1);
    auto& r = Reader();
    SFileInfoCached* record = nullptr;
    SSfileBlock* keep = Get(Link(1, 100000), &record);
    bool found = false;
    SSfileBlock* a = r.AddBlockInCache(record, Link(1, 4096), found);
    SSfileBlock* b = r.AddBlockInCache(record, Link(1, 5096), found);
    IoSlot* shared = Hold(a);
    Hold(b, shared);
    IoSlot* own = Hold(keep);
    r.ReleaseBlock(a);
    r.ReleaseBlock(b);
    EXPECT_EQ(Blocks(record), 1u);
    EXPECT_FALSE(shared->bBusy);
    EXPECT_EQ(shared->m_nRefCountIoSlot.load(), 0);
    EXPECT_TRUE(own->bBusy);
    // One unreferenced block is within the limit, so it is not purged; the record moves to the
    // delayed-close list with it.
    r.ReleaseBlock(keep);
    EXPECT_TRUE(own->bBusy) << "a record waiting to close keeps its blocks' slots";
    // A delayed-close count of 1 means this first pass frees the record, its block and the slot.
    r.ProcessDelayedCloseQueue();
    EXPECT_FALSE(own->bBusy);
}

// Sets up one record in use and one waiting to close before the teardown. DeInit frees both, so
// the block and record pointers must not be touched after it; the slots belong to the fixture and
// can still be read.
TEST_F(SfileCacheTest, DeInitFreesRecordsInUseWithTheirSlotsAndAPendingMapRead) {
    auto& r = Reader();
    SFileInfoCached* record = nullptr;
    SSfileBlock* inUse = Get(Link(1, 4096), &record);
    IoSlot* slot = Hold(inUse);
    // The map read of a batch torn down before its runs were planned.
    IoSlot* mapSlot = slots.AllocateSlot(0);
    // No block lists this slot and no reference was added, so the record's pointer is the way
    // DeInit finds it.
    record->m_pCmpctMapSlot = mapSlot;
    SSfileBlock* waiting = Get(Link(2, 4096));
    IoSlot* slot2 = Hold(waiting);
    r.ReleaseBlock(waiting);
    EXPECT_EQ(r.DeInit(), 0);
    EXPECT_TRUE(r.m_lstSfileInfo.empty());
    EXPECT_TRUE(r.m_lstDelayedClose.empty());
    for (IoSlot* s : {slot, slot2, mapSlot}) EXPECT_FALSE(s->bBusy);
    EXPECT_EQ(LogCount("CSfileRdr::DeInit: Sfile Cached Info size is [1 + 1]"), 1u);
    EXPECT_TRUE(zqcontrol::Recorder::Calls(zqcontrol::base::kOpZqassert).empty())
        << "records in use are freed without the reference check";
}

// The repeated release must not lower the record's count. Here it would drop from 1 to 0 and the
// record would start ageing while the other block is still referenced.
TEST_F(SfileCacheTest, ASecondReleaseOfOneReferenceIsReportedAndDoesNotAgeTheRecordAgain) {
    auto& r = Reader();
    SFileInfoCached* record = nullptr;
    SSfileBlock* a = Get(Link(1, 4096), &record);
    bool found = false;
    SSfileBlock* b = r.AddBlockInCache(record, Link(1, 8192), found);
    r.ReleaseBlock(a);
    r.ReleaseBlock(a);
    EXPECT_EQ(zqcontrol::Recorder::Calls(zqcontrol::base::kOpZqassert).size(), 1u);
    EXPECT_EQ(record->m_nRefInfo, 1);
    EXPECT_EQ(r.m_lstSfileInfo.size(), 1u) << "the record still holds a referenced block";
    r.ReleaseBlock(b);
    // The one real remaining reference is gone, so now the record does move.
    EXPECT_EQ(r.m_lstDelayedClose.size(), 1u);
}

// Settings are in KB and the fields in bytes: 256 gives 262144 and 200 gives 204800. A refused
// slot size leaves both fields 0, while a refused map size keeps the slot and leaves the map 0.
TEST_F(SfileCacheTest, ConfigurationFromTheRegistry) {
    struct Case {
        char const* name;
        // 2097152 KB is 2^31 bytes, one more than a 32-bit int holds. 4194304 KB is 2^32 bytes,
        // which would wrap to 0 in 32 bits and pass as a small map.
        std::vector<std::pair<char const*, unsigned long>> values;
        int rc;
        int slot;
        uint32_t map;
    } const cases[] = {
        {"defaults", {}, 0, 131072, 131072},
        {"slot and map", {{CSfileMultiBlkRdr::kRegSlotSizeKB, 256}, {CSfileMultiBlkRdr::kRegCompactMapSizeKB, 200}},
         0, 262144, 204800},
        {"map as large as the slot", {{CSfileMultiBlkRdr::kRegCompactMapSizeKB, 128}}, 0, 131072, 131072},
        {"map larger than the slot", {{CSfileMultiBlkRdr::kRegCompactMapSizeKB, 129}}, -1, 131072, 0},
        {"slot of 0", {{CSfileMultiBlkRdr::kRegSlotSizeKB, 0}}, -1, 0, 0},
        {"slot of 2 GiB does not fit", {{CSfileMultiBlkRdr::kRegSlotSizeKB, 2097152}}, -1, 0, 0},
        {"slot and map past 4 GiB", {{CSfileMultiBlkRdr::kRegSlotSizeKB, 4194304}, {CSfileMultiBlkRdr::kRegCompactMapSizeKB, 4194304}},
         -1, 0, 0},
        {"map size wrapping 32 bits", {{CSfileMultiBlkRdr::kRegCompactMapSizeKB, 4194304}}, -1, 131072, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Values stay in the registry from row to row, so both names are removed before the row
        // sets its own.
        for (char const* name : {CSfileMultiBlkRdr::kRegSlotSizeKB, CSfileMultiBlkRdr::kRegCompactMapSizeKB})
            DeleteReg(name);
        for (auto const& [name, value] : c.values) SetRegNumber(name, value);
        // A local reader, because the fixture's Reader() expects Init to succeed and some rows
        // must fail.
        TestReader r;
        EXPECT_EQ(r.Init(nullptr, nullptr), c.rc);
        EXPECT_EQ(r.m_nSlotSize, c.slot);
        EXPECT_EQ(r.m_uCompactMapReadSize, c.map);
        if (c.rc == 0) {
            EXPECT_EQ(r.m_nDelayedCloseCount, 3);
            EXPECT_EQ(r.m_nPurgeLimit, 0);
            EXPECT_EQ(r.m_uAIoMode, 0);
            EXPECT_EQ(r.m_ullOvlThreadLimit, 64u);
            EXPECT_EQ(r.m_ullNonOvlThreadLimit, 32u);
            EXPECT_EQ(r.m_ullGlusterThreadLimit, 64u);
        }
    }
    // 129 KB is 132096 bytes. One match means the other refused rows do not report these numbers.
    EXPECT_EQ(LogCount("Init: Error: Compac Map Size cannot be greater than slot size. [132096, 131072]"), 1u);
    // Two of the three accepted rows have a 128 KB slot: the defaults and the map as large as the
    // slot.
    EXPECT_EQ(LogCount("Init: AIoMode [0x0], Slot size [128] KB, PurgeLimit [0], Delay Count [3]; Thds Ovl:64, "
                       "NonOvl:32, Glus:64"),
              2u);
}

// 2 x 512 KB is 1048576 bytes. A media size of 0 gives a slot of 0, which is refused as it is when
// it comes from the registry.
TEST_F(SfileCacheTest, ACloudMoverTakesTwiceTheReservedMediaSizeAsItsSlotSize) {
    struct Case {
        int64_t sizeKB;
        int rc;
        int slot;
    } const cases[] = {{512, 0, 1048576}, {0, -1, 0}};
    for (auto const& c : cases) {
        auto mover = Mover(true);
        auto res = reservation.Reservation();
        res.mediaInfo.m_nSizeKB = c.sizeKB;
        reservation.SetReservation(res);
        // The map may not exceed the slot, so a small one is set to leave the media size as the
        // deciding value.
        SetRegNumber(CSfileMultiBlkRdr::kRegCompactMapSizeKB, 64);
        TestReader r;
        EXPECT_EQ(r.Init(nullptr, mover.get()), c.rc);
        EXPECT_EQ(r.m_nSlotSize, c.slot);
    }
}

// Checks the counter lines of an idle reader first, then the mount path list, which one thread
// prints while another adds to it.
TEST_F(SfileCacheTest, CountersAndMountPathBlocksAreLoggedWhileRunPlanningAddsToThem) {
    auto& r = Reader();
    // Every total is still 0, so the percentages and averages have to come out as 0.00 with no
    // division by zero.
    r.LogCounters();
    EXPECT_EQ(LogCount("SfileRdrCtrs: Blks read [0], Runs [0], Run Len [0.00] KB (0.00 MB), Random Pcnt [0.00%], "
                       "Async Reads [0], MPIds [0], Files: Hits/Opened [0/0 (W:0+NO:0+O:0+I:0)]"),
              1u);
    EXPECT_EQ(LogCount("SfileRdrCtrs: [Open File] Exp Avg [0.00], Total Avg [0.00], Total Time [0.00], Total Count [0]"),
              1u);

    std::atomic<bool> done{false};
    // The lines printed here are not examined; what counts is that printing and adding can
    // overlap. The list is checked on its final state after the join.
    std::thread logger([&] {
        while (!done.load()) r.PrintMountPathBlocksInfo(true);
    });
    // Multiplying by 7919 modulo 1000 gives 60 different ids in scattered order, each with 20
    // blocks. Id 3 is the 37th added and id 28 the 12th, so the sorted output cannot come from the
    // order of insertion.
    for (uint32_t mp = 1; mp <= 60; ++mp)
        for (int i = 0; i < 20; ++i) r.AddMPBlks(mp * 7919 % 1000, 1);
    done = true;
    logger.join();

    // Drops what the printing thread logged, so exactly one line is left to examine.
    EvDebug::ClearRecentLines();
    std::filesystem::remove(zqlog::kDefaultLogName);
    r.PrintMountPathBlocksInfo(true);
    auto const lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    std::string const& line = lines.front();
    size_t const start = line.find("Lookahead MPBlkInfo MPId:Blks {");
    ASSERT_NE(start, std::string::npos);
    // One colon stands in the heading and one in each entry. Counting starts at the heading
    // because text before it may have colons too. Nine of the 60 mount paths are cut off.
    EXPECT_EQ(std::count(line.begin() + static_cast<long>(start), line.end(), ':'), 1 + 51) << "the first 51 mount paths";
    EXPECT_NE(line.find("{3:20, 28:20, 31:20, "), std::string::npos) << "in ascending mount path id";
    // Each entry ends with a comma and a space, the last one included.
    EXPECT_EQ(line.substr(line.size() - 3), ", }");

    // The level is global, so it is set explicitly for each half of this check and left at 1 for
    // the tests that follow.
    g_nLookAheadDebugLvl = 1;
    std::filesystem::remove(zqlog::kDefaultLogName);
    r.PrintMountPathBlocksInfo(false);
    EXPECT_TRUE(LogLines().empty()) << "below level 2 only a forced list is logged";
    g_nLookAheadDebugLvl = 2;
    r.PrintMountPathBlocksInfo(false);
    EXPECT_EQ(LogLines().size(), 1u);
    g_nLookAheadDebugLvl = 1;
}

}  // namespace
