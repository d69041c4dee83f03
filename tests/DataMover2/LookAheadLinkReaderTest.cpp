// LookAheadLinkReader: its configuration, and a restore consumer that drives it over a
// chunk the store wrote (mismatches and restarts included) and gets every link in order
// with the block its SFile holds; with a tiny pool and slow reads, stops, resumes and
// restarts never lose, duplicate or strand an entry and never hang.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "tests/DataMover2/LookAheadFixture.h"

TEST_F(LookAheadLinkReaderTest, ConfigurationFromTheRegistry) {
    struct Reg {
        char const* name;
        unsigned long value;
    };
    struct Case {
        char const* name;
        unsigned maxLinks;
        std::vector<Reg> regs;
        int result;
        uint32_t perBatch;
        int32_t credits;
        int32_t waitMs;
        int logLevel;
    } const cases[] = {
        {"defaults", 256, {}, 0, 128, 16, 300000, 1},
        {"values", 8, {{"SILookAheadBatchSize", 8}, {"SILookAheadBatchCount", 3},
                       {"SILookAheadWaitLogIntervalSecs", 2}, {"SILookAheadLogLevel", 2}}, 0, 8, 3, 2000, 2},
        {"one link: half of it is no batch", 1, {}, -1, 0, 0, 0, 0},
        {"no links", 0, {}, -1, 0, 0, 0, 0},
        {"batch above the pool", 8, {{"SILookAheadBatchSize", 9}}, -1, 0, 0, 0, 0},
        {"batch size 0", 8, {{"SILookAheadBatchSize", 0}}, -1, 0, 0, 0, 0},
        {"no credit", 8, {{"SILookAheadBatchCount", 0}}, -1, 0, 0, 0, 0},
        {"negative credits", 8, {{"SILookAheadBatchCount", 0xFFFFFFFDul}}, -1, 0, 0, 0, 0},
        {"the multi-block reader refuses its slot size", 8, {{CSfileMultiBlkRdr::kRegSlotSizeKB, 0}}, -1, 0, 0, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Mover();
        for (auto const& r : c.regs) SetRegNumber(r.name, r.value);
        {
            TestLa rdr(m.get());
            ASSERT_EQ(rdr.Initialize(c.maxLinks), c.result);
            if (c.result == 0) {
                EXPECT_EQ(rdr.m_vecLinks.size(), c.maxLinks);
                EXPECT_EQ(rdr.m_FreeQ.capacity(), c.maxLinks + 16);
                EXPECT_EQ(rdr.m_BusyQ.capacity(), c.maxLinks + 16);
                EXPECT_EQ(rdr.m_FreeQ.size(), c.maxLinks);
                EXPECT_EQ(rdr.m_FreeQ.front(), &rdr.m_vecLinks.front()) << "in index order";
                EXPECT_EQ(rdr.m_uLinksPerBatch, c.perBatch);
                EXPECT_EQ(rdr.m_nAllowedBatchCount.load(), c.credits);
                EXPECT_EQ(rdr.m_nWaitLogIntervalMs, c.waitMs);
                EXPECT_EQ(g_nLookAheadDebugLvl.load(), c.logLevel);
                EXPECT_EQ(rdr.GetLink(), nullptr) << "no pass runs";
                // A second Initialize changes nothing, not even the log level.
                g_nLookAheadDebugLvl = 5;
                EXPECT_EQ(rdr.Initialize(3), 0);
                EXPECT_EQ(rdr.m_vecLinks.size(), c.maxLinks);
                EXPECT_EQ(g_nLookAheadDebugLvl.load(), 5);
            } else {
                EXPECT_TRUE(rdr.m_vecLinks.empty());
                EXPECT_EQ(rdr.DeInitialize(), 0);
            }
        }
        for (auto const& r : c.regs) DeleteReg(r.name);
        g_nLookAheadDebugLvl = 1;
    }
}

TEST_F(LookAheadLinkReaderTest, RestoreGetsEveryLinkInOrderWithItsStoredBlock) {
    zqtest::DedupChunkLayout layout;
    layout.sfiles = 3;
    layout.linksPerSFile = 4;
    layout.linksPerItem = 3;
    layout.blockSizes = {700, 5000, 300, 140000};
    layout.tagCounts = {1, 3, 2, 1};
    SetUpChunk(layout);
    size_t const n = chunk.links.size();
    ASSERT_EQ(n, 12u);

    struct Case {
        char const* name;
        unsigned long ioMode;
        std::vector<size_t> order;
        bool mismatch;
    };
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    std::vector<size_t> skipping = {0, 1, 2, 5, 6, 7, 3, 4, 8, 9, 10, 11};
    std::vector<Case> const cases = {
        {"non-overlapped manager", 0, all, false},
        {"inline", 2, all, false},
        {"skips forward and back: drains, resumes and restarts", 0, skipping, true},
        {"skips inline", 2, skipping, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetRegNumber(CSfileMultiBlkRdr::kRegIoMode, c.ioMode);
        SetRegNumber("SILookAheadBatchSize", 2);
        SetRegNumber("SILookAheadBatchCount", 2);
        la = std::make_unique<TestLa>(mover.get());
        ASSERT_EQ(la->Initialize(6), 0);
        int mismatches = 0;
        auto const got = Consume(c.order, c.ioMode == 2, &mismatches);
        ASSERT_EQ(got.size(), c.order.size());
        for (size_t k = 0; k < got.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "link " << got[k].link);
            EXPECT_EQ(got[k].status, 0);
            EXPECT_TRUE(got[k].bytesMatch);
        }
        EXPECT_EQ(mismatches > 0, c.mismatch);
        la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
        ExpectPoolWhole();
        la.reset();
    }
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u);
}

// The queue cleanup of an exit or a restart meets a batch the consumer never took (on the
// busy queue) and one cut short while it was read (still on the temporary queue), each
// entry holding its block and each batch its credit: every entry goes back free, every
// block reference back to the multi-block reader, every credit back.
TEST_F(LookAheadLinkReaderTest, QueueCleanupFreesTheEntriesOfEveryUnconsumedBatch) {
    zqtest::DedupChunkLayout layout;
    layout.sfiles = 2;
    layout.linksPerSFile = 3;
    layout.linksPerItem = 2;
    SetUpChunk(layout);
    size_t const n = chunk.links.size();
    la = std::make_unique<TestLa>(mover.get());
    ASSERT_EQ(la->Initialize(8), 0);
    int32_t const credits = la->m_nAllowedBatchCount.load();

    // The read-ahead thread's steps for two batches of three links, each planned and its
    // reads started; the first is handed over.
    std::vector<SSfileBlock*> blocks;
    for (size_t first : {size_t{0}, size_t{3}}) {
        mapChunkBlks batch;
        for (size_t i = first; i < first + 3; ++i) {
            LookAheadLink* l = la->GetFreeLink();
            ASSERT_NE(l, nullptr);
            SILinkHdr link = chunk.links[i].record.Link;
            ConvertByteOrder(&link);
            ASSERT_EQ(la->AddLinkInfoToSfileMap(batch, &link, l->pSfileBlock), 0);
            ASSERT_NE(l->pSfileBlock, nullptr);
            blocks.push_back(l->pSfileBlock);
            la->m_TempQ.push_back(l);
        }
        ASSERT_EQ(la->MultiBlkRdr().PopulateSfileRunInfo(batch), 0);
        ASSERT_EQ(la->MultiBlkRdr().ReadAheadAllChunkRuns(batch), 0);
        {
            ZqMonitorLock lock(&la->m_Monitor);
            la->m_TempQ.back()->bLastInBatch = true;
            --la->m_nAllowedBatchCount;
        }
        if (first == 0) la->MoveLinksToBusyQueue();
    }
    ASSERT_EQ(la->m_BusyQ.size(), 3u);
    ASSERT_EQ(la->m_TempQ.size(), 3u);

    la->CleanupQueue();
    EXPECT_EQ(la->m_FreeQ.size(), la->m_vecLinks.size());
    ExpectPoolWhole();
    for (auto const& l : la->m_vecLinks) EXPECT_EQ(l.pSfileBlock, nullptr);
    // Still cached: purging is off, and records are closed only after a batch.
    for (SSfileBlock const* b : blocks) EXPECT_EQ(b->m_nRefCount, 0);
    EXPECT_EQ(la->m_nAllowedBatchCount.load(), credits);

    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    auto const got = Consume(all, false);
    ASSERT_EQ(got.size(), n);
    for (auto const& g : got) EXPECT_TRUE(g.bytesMatch) << g.link;
    la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
    ExpectPoolWhole();
}

TEST_F(LookAheadLinkReaderTest, TinyPoolSlowConsumerStopsAndRestartsNeverLoseOrHang) {
    zqtest::DedupChunkLayout layout;
    layout.sfiles = 2;
    layout.linksPerSFile = 5;
    layout.linksPerItem = 5;
    layout.blockSizes = {900, 2000};
    layout.tagCounts = {1, 2};
    SetUpChunk(layout);
    SetRegNumber("SILookAheadBatchSize", 1);
    SetRegNumber("SILookAheadBatchCount", 1);
    Watchdog dog(60);
    // Stop at each point of the walk, then restart where the restore stands; a slow
    // consumer lets the thread wait for an entry or a credit when the stop comes.
    for (size_t stopAt = 0; stopAt < chunk.links.size(); ++stopAt) {
        SCOPED_TRACE(stopAt);
        la = std::make_unique<TestLa>(mover.get());
        ASSERT_EQ(la->Initialize(2), 0);
        std::vector<size_t> first(stopAt + 1);
        for (size_t i = 0; i <= stopAt; ++i) first[i] = i;
        auto got = Consume(first, false);
        ASSERT_EQ(got.size(), first.size());
        la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
        ExpectPoolWhole();
        std::vector<size_t> rest;
        for (size_t i = stopAt; i < chunk.links.size(); ++i) rest.push_back(i);
        ASSERT_EQ(la->StartReadAhead(SOffset(chunk.links[stopAt].at.MdOffset, chunk.links[stopAt].at.AfOffset,
                                             SOffset::kUnset)),
                  0);
        la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
        got = Consume(rest, false);
        ASSERT_EQ(got.size(), rest.size());
        for (auto const& g : got) {
            EXPECT_EQ(g.status, 0) << g.link;
            EXPECT_TRUE(g.bytesMatch) << g.link;
        }
        // DeInitialize in the middle of a pass: the thread waits for a credit or an entry.
        la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
        ASSERT_EQ(la->StartReadAhead(SOffset(chunk.links[0].at.MdOffset, chunk.links[0].at.AfOffset, SOffset::kUnset)),
                  0);
        LookAheadLink* held = la->GetLink();
        ASSERT_NE(held, nullptr);
        la->ReleaseLink(held);
        EXPECT_EQ(la->DeInitialize(), 0);
        ExpectPoolWhole();
        for (auto const& l : la->m_vecLinks) EXPECT_EQ(l.pSfileBlock, nullptr);
        la.reset();
    }
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u);
}

TEST_F(LookAheadLinkReaderTest, LinkNoWriterCanStoreEndsThePassWithAFailedEntry) {
    zqtest::DedupChunkLayout layout;
    layout.sfiles = 2;
    layout.linksPerSFile = 3;
    layout.linksPerItem = 6;
    SetUpChunk(layout);
    // Link 3 names SFile 20000, beyond any the store writes.
    size_t const bad = 3;
    {
        std::fstream f(chunk.metadataFile, std::ios::in | std::ios::out | std::ios::binary);
        uint64_t const at = chunk.links[bad].at.MdOffset + offsetof(SILinkHdrWithTagHdr, Link) +
                            offsetof(SILinkHdr, Primary) + offsetof(CPrimaryRecord, objMetaOffset);
        char be[8];
        zqbe::Store<uint64_t>(be, (uint64_t{20000} << 32) | 4096);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(be, sizeof be);
        ASSERT_TRUE(f.good());
    }
    la = std::make_unique<TestLa>(mover.get());
    ASSERT_EQ(la->Initialize(16), 0);
    SOffset const& at = chunk.links[0].at;
    ASSERT_EQ(la->StartReadAhead(SOffset(at.MdOffset, at.AfOffset, SOffset::kUnset)), 0);
    for (size_t i = 0; i < bad; ++i) {
        LookAheadLink* l = la->GetLink();
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->nError, 0);
        ASSERT_NE(l->pSfileBlock, nullptr);
        EXPECT_EQ(l->pSfileBlock->m_ullPrimaryId, HostPrimary(chunk.links[i]).id);
        la->ReleaseLink(l);
    }
    LookAheadLink* l = la->GetLink();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->nError, CLookAheadLinkReader::kLinkFailed);
    EXPECT_EQ(l->nMMError, MMErr::kCorruptData);
    EXPECT_EQ(l->pSfileBlock, nullptr);
    la->ReleaseLink(l);
    EXPECT_EQ(la->GetLink(), nullptr) << "the pass ends at the bad link";
    la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
    ExpectPoolWhole();
}

// Waits that time out all the time: each one tests its condition again, so a hand-over
// made while a waiter was between two waits is never lost and the restore never stalls.
TEST_F(LookAheadLinkReaderTest, WaitsThatTimeOutStillSeeEveryHandOver) {
    zqtest::DedupChunkLayout layout;
    layout.sfiles = 2;
    layout.linksPerSFile = 4;
    layout.linksPerItem = 8;
    SetUpChunk(layout);
    SetRegNumber("SILookAheadBatchSize", 1);
    SetRegNumber("SILookAheadBatchCount", 1);
    SetRegNumber("SILookAheadLogLevel", 0);
    Watchdog dog(60);
    la = std::make_unique<TestLa>(mover.get());
    ASSERT_EQ(la->Initialize(2), 0);
    la->m_nWaitLogIntervalMs = 1;
    std::vector<size_t> all(chunk.links.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto const got = Consume(all, false);
    ASSERT_EQ(got.size(), all.size());
    for (auto const& g : got) EXPECT_TRUE(g.bytesMatch) << g.link;
    la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
    ExpectPoolWhole();
    g_nLookAheadDebugLvl = 1;
}

// With an offset queue the pass reads only the requested items' links and jumps between
// them; it ends where the queue has nothing more in the chunk, or at an extent that a
// live-browse restore finds cached.
TEST_F(LookAheadLinkReaderTest, OffsetQueueGivesOnlyTheRequestedExtents) {
    zqtest::DedupChunkLayout layout;
    layout.sfiles = 2;
    layout.linksPerSFile = 5;
    layout.linksPerItem = 2;  // items 0..4, links 2i and 2i+1
    layout.blockSizes = {300, 1200, 50};
    layout.tagCounts = {1, 2, 3};
    SetUpChunk(layout);
    ASSERT_EQ(chunk.items.size(), 5u);
    struct Case {
        char const* name;
        std::vector<int> items;  // -1: an offset beyond the chunk
        int restoreType;
        std::vector<int> cached;
        std::vector<size_t> links;
        int64_t queueEmpty, outOfRange, internalOffsets;
    } const cases[] = {
        {"forward", {1, 3, 4}, 0, {}, {2, 3, 6, 7, 8, 9}, 1, 0, 2},
        {"an offset beyond the chunk ends the pass", {1, -1, 3}, 0, {}, {2, 3}, 0, 1, 0},
        {"a cached extent is not read ahead for a live browse", {1, 3, 4}, 106, {3}, {2, 3}, 0, 0, 0},
        {"the cache is asked only by a live browse", {1, 3, 4}, 0, {3}, {2, 3, 6, 7, 8, 9}, 1, 0, 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        COffsetQueue q(nullptr);
        std::vector<FSRSeekArchive> entries = chunk.QueueEntries(c.items);
        FSRSeekArchiveArray batch{static_cast<uint32_t>(entries.size()), entries.data()};
        q.PushBack(&batch);
        q.Resync();
        mover->m_pOffsetQueue = &q;
        mover->m_iRestoreType = c.restoreType;
        std::vector<zqcontrol::fs::SLiveBrowseExtent> extents;
        for (int i : c.cached)
            extents.push_back({layout.archiveFileId, chunk.items[i].at.FsOffset, mover->GetArdmeshNumber(),
                               mover->m_chunkInfo.getCopyId()});
        zqcontrol::fs::InstallLiveBrowseCache(extents);

        la = std::make_unique<TestLa>(mover.get());
        ASSERT_EQ(la->Initialize(8), 0);
        SOffset const& at = chunk.items[c.items[0]].at;
        ASSERT_EQ(la->StartReadAhead(SOffset(at.MdOffset, at.AfOffset, at.FsOffset)), 0);
        std::vector<size_t> got;
        while (LookAheadLink* l = la->GetLink()) {
            EXPECT_EQ(l->nError, 0);
            uint64_t const id = l->pSfileBlock ? l->pSfileBlock->m_ullPrimaryId : 0;
            size_t k = 0;
            while (k < chunk.links.size() && HostPrimary(chunk.links[k]).id != id) ++k;
            got.push_back(k);
            la->ReleaseLink(l);
        }
        EXPECT_EQ(got, c.links);
        la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
        EXPECT_EQ(la->m_SimpleCtrs[CLookAheadLinkReader::kCtrOffsetQueueEmpty]->Value(), c.queueEmpty);
        EXPECT_EQ(la->m_SimpleCtrs[CLookAheadLinkReader::kCtrOffsetOutOfRange]->Value(), c.outOfRange);
        EXPECT_EQ(la->m_SimpleCtrs[CLookAheadLinkReader::kCtrInternalOffsets]->Value(), c.internalOffsets);
        EXPECT_EQ(la->m_SimpleCtrs[CLookAheadLinkReader::kCtrInternalStops]->Value(), 1);
        la.reset();
        mover->m_pOffsetQueue = nullptr;
        zqcontrol::fs::RemoveLiveBrowseCache();
    }
}

// Readless mode: each link is checked with the database first; a known link comes without
// a block (13) and with the answer, an unknown one with its block (0), and a failed
// collection ends the pass with a failed entry (12).
TEST_F(LookAheadLinkReaderTest, ReadlessModeQueuesLinksByTheirAnswers) {
    zqtest::DedupChunkLayout layout;
    layout.sfiles = 2;
    layout.linksPerSFile = 3;
    layout.linksPerItem = 6;
    SetUpChunk(layout);
    zqcontrol::Clock::SetScaled(1000);
    zqcontrol::Script::Clear();
    ASSERT_NO_FATAL_FAILURE(UseReadless());
    for (char const* answer : {"value=0", "value=1", "value=0", "rc=53004"})
        zqcontrol::Script::Push(zqcontrol::sidb::kOpSidbAnswer, answer);
    la = std::make_unique<TestLa>(mover.get());
    ASSERT_EQ(la->Initialize(8), 0);
    SOffset const& at = chunk.links[0].at;
    ASSERT_EQ(la->StartReadAhead(SOffset(at.MdOffset, at.AfOffset, SOffset::kUnset)), 0);
    struct Want {
        int32_t status;
        bool block;
    } const want[] = {{0, true}, {13, false}, {0, true}, {12, false}};
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        LookAheadLink* l = la->GetLink();
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->nError, want[i].status);
        EXPECT_EQ(l->pSfileBlock != nullptr, want[i].block);
        if (want[i].block) {
            EXPECT_EQ(l->pSfileBlock->m_ullPrimaryId, HostPrimary(chunk.links[i]).id);
            EXPECT_EQ(zqtest::BlockFromSlots<char>(l->pSfileBlock), chunk.links[i].block);
        }
        if (want[i].status == 13) {
            // The request sent carries the link as read (stamped with the time of sending).
            EXPECT_EQ(zqbe::FromBE(l->LinkCheckMsg.LinkNBO.Primary.id), HostPrimary(chunk.links[i]).id);
        }
        la->ReleaseLink(l);
    }
    EXPECT_EQ(la->GetLink(), nullptr) << "the failed collection ends the pass";
    la->StopReadAhead(CLookAheadLinkReader::kStopNoLink);
    ExpectPoolWhole();
}
