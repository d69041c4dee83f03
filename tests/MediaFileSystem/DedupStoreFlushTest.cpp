// SingleInstancerFS flushing: SFile rotation through the platform's flusher on the test
// clock, the job counter, the impersonation failures and the hybrid-volume lookups.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/base/ZqByteOrder.h"
#include "platform/fs/HybridVolumesIndexFile.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/ZQJobPerfManager.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Puts a test in charge of when a background flush finishes. SlowStore makes each request wait on
// a clock that moves only when the test advances it, Flushed reads the recorder to tell which
// SFiles were flushed and in what order, and WaitForWaiter shows that another thread has really
// blocked.
class DedupStoreFlushTest : public DedupStoreTest {
protected:
    // A flusher that holds every request for a second of the manual clock.
    std::unique_ptr<TestStore> SlowStore(int64_t chunk) {
        // One item fills a container, so each new object starts a new SFile and object n lands in
        // SFile n. The tests below count requests on that basis.
        SetRegNumber("MaxSFileContainerItems", 1);
        zqcontrol::Clock::SetManual();
        zqcontrol::Knobs::Set(fsctl::kFlusherDelayMs, 1000);
        auto s = Store();
        // EXPECT rather than ASSERT, because a gtest ASSERT needs a function returning void. The
        // store is handed back even when the create fails.
        EXPECT_EQ(Create(*s, ChunkId(chunk)), 0);
        // Drops what the create itself recorded, so Flushed() starts empty for the test.
        zqcontrol::Recorder::Clear();
        return s;
    }
    std::vector<std::string> Flushed() const {
        std::vector<std::string> files;
        for (auto const& c : zqcontrol::Recorder::Calls(fsctl::kOpFlusherFlush)) files.push_back(c.detail);
        return files;
    }
    // Until a thread waits on the event; bounded in real time against a hang.
    static bool WaitForWaiter(ZqEvent& event) {
        // Uses the real steady clock, since the manual clock stands still while a test waits here.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (event.waiters() == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

// N = 4: a closed SFile waits for the close of the next before its flush starts, and
// only when all four interfaces are taken does a slot wait for the oldest flush.
TEST_F(DedupStoreFlushTest, DelayedSubmittedAndBlockingStepsWithFourInterfaces) {
    auto s = SlowStore(40);
    struct Step {
        uint64_t object;
        // The three numbers add up to the four interfaces in each row, with the current SFile's
        // interface counted as cached. After object 4, SFiles 1 and 2 are busy, 3 is delayed and 4
        // is current: 1 + 2 + 1 = 4.
        size_t delayed, busy, cached;
    } const steps[] = {{1, 0, 0, 4}, {2, 1, 0, 3}, {3, 1, 1, 2}, {4, 1, 2, 1}};
    for (auto const& st : steps) {
        SCOPED_TRACE(st.object);
        EXPECT_EQ(PutBlock(*s, st.object, Pattern(100, 1), nullptr).sfile, st.object);
        EXPECT_EQ(s->DelayedRequests(), st.delayed);
        EXPECT_EQ(s->BusyRequests(), st.busy);
        EXPECT_EQ(s->CachedInterfaces(), st.cached);
    }
    EXPECT_TRUE(Flushed().empty()) << "nothing is flushed before the clock moves";

    // Taken before the writer starts, while this thread alone touches the store, because the fifth
    // block changes the queue.
    auto* oldest = s->BusyFront();
    ASSERT_NE(oldest, nullptr);
    Slot fifth;
    // The fifth block needs an interface and blocks until one is free, so it runs on its own
    // thread and leaves this one able to move the clock.
    std::thread writer([&] { fifth = PutBlock(*s, 5, Pattern(100, 5), nullptr); });
    ASSERT_TRUE(WaitForWaiter(oldest->evtDone)) << "the fifth slot waits for the oldest flush";
    zqcontrol::Clock::Advance(1000);
    // The join must come before fifth is read; until then the writer may still be storing into it.
    writer.join();
    EXPECT_EQ(fifth, (Slot{5, 128}));
    // ASSERT, because front() on an empty vector is undefined.
    ASSERT_FALSE(Flushed().empty());
    EXPECT_EQ(Flushed().front(), SFile(40, 1));

    // A checkpoint returns once every SFile is flushed and every closed one is closed.
    zqcontrol::Knobs::Set(fsctl::kFlusherDelayMs, 0);
    // With the delay at 0 the checkpoint can finish on this thread; at 1000 it would wait for a
    // clock that nobody is left to advance.
    ASSERT_EQ(s->FlushDataFile(), 0);
    EXPECT_EQ(s->DelayedRequests(), 0u);
    EXPECT_EQ(s->BusyRequests(), 0u);
    EXPECT_EQ(s->CachedInterfaces(), 4u);
    EXPECT_EQ(s->OpenCachedInterfaces(), 1u) << "only the current SFile stays open";
    auto const flushed = Flushed();
    for (int n = 1; n <= 5; ++n) {
        // Looks each SFile up by path, so the order of the flushes after the first is left open.
        // SFile 5 is the current one and must be flushed too.
        EXPECT_NE(std::find(flushed.begin(), flushed.end(), SFile(40, n)), flushed.end()) << "SFile " << n;
    }
    EXPECT_EQ(s->Close(), 0);
}

// Three objects leave SFile 1 busy, 2 delayed and 3 current, so two interfaces are cached.
// Collecting the failed flush of SFile 1 must bring that to three, and the error must stay with
// the chunk through both flush calls and the close.
TEST_F(DedupStoreFlushTest, FlushErrorStillClosesItsFileAndFailsTheCallThatFinishesIt) {
    auto s = SlowStore(41);
    for (uint64_t object = 1; object <= 3; ++object) PutBlock(*s, object, Pattern(100, 1), nullptr);
    ASSERT_EQ(s->BusyRequests(), 1u);
    ASSERT_EQ(s->CachedInterfaces(), 2u);
    // Armed before the clock moves, because the advance is what lets the held flush of SFile 1
    // run.
    zqcontrol::Faults::FailNth(fsctl::kOpFlush, 1, FXErrorUtil::kFamilyErrNo, EIO);
    zqcontrol::Clock::Advance(1000);
    EXPECT_EQ(s->WaitAndProcessSfileFlush(0xFFFFFFFFu), -1);
    EXPECT_NE(s->MediaFSGetLastError(), 0);
    EXPECT_EQ(s->BusyRequests(), 0u);
    EXPECT_EQ(s->CachedInterfaces(), 3u) << "the failed SFile's interface is back";
    EXPECT_EQ(s->OpenCachedInterfaces(), 1u) << "and its file is closed";
    // SFiles 2 and 3 are still to be flushed, and from here no call advances the clock.
    zqcontrol::Knobs::Set(fsctl::kFlusherDelayMs, 0);
    EXPECT_EQ(s->FlushDataFile(), -1) << "the failed SFile's blocks were never made durable";
    EXPECT_EQ(s->FlushMetaDataFile(), -1);
    EXPECT_EQ(s->Close(), -1);
}

// The system reports a failed fsync once and may drop the pages it could not write, so a
// flush that succeeds after one that failed proves nothing: one transient failure at any
// flush of a checkpoint fails that checkpoint, every later one and the close, until the
// next chunk.
TEST_F(DedupStoreFlushTest, OneFailedFlushFailsEveryLaterCheckpointAndTheCloseUntilTheNextChunk) {
    // Both kinds of flush count as one sequence, so n runs over file and directory flushes alike.
    std::vector<std::string> const flushes = {fsctl::kOpFlush, fsctl::kOpFlushDirectory};
    int64_t chunk = 50;
    // Each round fails one flush further along. Once n is larger than the number of flushes in a
    // checkpoint, no fault fires, the checkpoint succeeds and the loop ends.
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "flush " << n << " of the checkpoint fails");
        ASSERT_LT(n, 20u);
        auto s = Store();
        // A new chunk number each time keeps rounds apart: round 1 uses 51 and 52, round 2 uses 53
        // and 54.
        ASSERT_EQ(Create(*s, ChunkId(++chunk)), 0);
        PutBlock(*s, 1, Pattern(300, 1), nullptr);
        // A good checkpoint comes first, so the failure belongs to the second one and earlier
        // success does not hide it.
        ASSERT_EQ(Checkpoint(*s), 0);
        PutBlock(*s, 2, Pattern(300, 2), nullptr);
        zqcontrol::Faults::FailOnlyNth(flushes, n, FXErrorUtil::kFamilyErrNo, EIO);
        int const first = Checkpoint(*s);
        // With the fault gone, the failures expected below can come only from what the store
        // remembers.
        zqcontrol::Faults::Clear();
        if (first == 0) {
            EXPECT_EQ(s->Close(), 0);
            EXPECT_GT(n, 3u) << "a checkpoint flushes the SFile, both indexes and the metadata file";
            break;
        }
        EXPECT_NE(s->MediaFSGetLastError(), 0);
        EXPECT_EQ(Checkpoint(*s), -1) << "a later checkpoint";
        EXPECT_EQ(s->FlushDataFile(), -1);
        EXPECT_EQ(s->FlushMetaDataFile(), -1);
        EXPECT_EQ(s->Close(), -1);

        ASSERT_EQ(Create(*s, ChunkId(++chunk)), 0) << "the next chunk starts clean";
        PutBlock(*s, 1, Pattern(300, 3), nullptr);
        EXPECT_EQ(Checkpoint(*s), 0);
        EXPECT_EQ(s->Close(), 0);
    }
}

TEST_F(DedupStoreFlushTest, CloseCancelsBusyFlushes) {
    auto s = SlowStore(42);
    for (uint64_t object = 1; object <= 4; ++object) PutBlock(*s, object, Pattern(100, 1), nullptr);
    ASSERT_EQ(s->BusyRequests(), 2u);
    // Fetched before the close empties the queue; the request's event is still needed afterwards.
    auto* held = s->BusyFront();
    EXPECT_EQ(s->Close(), 0) << "the close does not wait for the clock";
    EXPECT_EQ(s->BusyRequests(), 0u);
    EXPECT_EQ(s->DelayedRequests(), 0u);
    EXPECT_EQ(s->CachedInterfaces(), 4u);
    EXPECT_EQ(s->OpenCachedInterfaces(), 0u);
    // Gives a flush that escaped the cancel its chance to run and be recorded.
    zqcontrol::Clock::Advance(1000);
    held->evtDone.wait();  // set by the cancel, or by a flush that should not have run
    EXPECT_TRUE(Flushed().empty()) << "a cancelled flush never runs";
}

TEST_F(DedupStoreFlushTest, NoFlusherNoChunk) {
    // The fault is set before the store exists, so the first request for a flusher fails wherever
    // it is made.
    zqcontrol::Faults::FailNth(fsctl::kOpFlusherGet, 1, FXErrorUtil::kFamilyErrNo, ENOMEM);
    auto s = Store();
    EXPECT_EQ(Create(*s, ChunkId(43)), -1);
    EXPECT_EQ(s->Flusher(), nullptr);
}

TEST_F(DedupStoreFlushTest, JobCounterRecord) {
    struct Case {
        bool timing;
        size_t records;
    } const cases[] = {{true, 1}, {false, 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.timing);
        // The setting is not put back, so the case with the default value has to come first.
        if (!c.timing) SetRegNumber("SIFilePerfLogEnabled", 0);
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(c.timing ? 44 : 45)), 0);
        int full = 0;
        auto const bytes = Pattern(1000, 1);
        s->WriteToMetaData(bytes.data(), 1000, &full);
        ASSERT_EQ(s->FlushMetaDataFile(), 0);
        _JobPerfCounterCollection collection;
        s->UpdatePerfCounters(&collection, 3);
        ASSERT_EQ(collection.counters.size(), c.records);
        if (c.records == 0) continue;
        // Reads the record as raw bytes to pin positions and big-endian order: 6014 at byte 0, the
        // 3 passed to UpdatePerfCounters at byte 4 and the 1000 metadata bytes at byte 96.
        auto const* raw = reinterpret_cast<unsigned char const*>(&collection.counters[0]);
        EXPECT_EQ(zqbe::Load<uint32_t>(raw), 6014u);
        EXPECT_EQ(zqbe::Load<uint32_t>(raw + 4), 3u);
        EXPECT_EQ(zqbe::Load<uint64_t>(raw + 96), 1000u);
        for (size_t i = 16; i < 96; ++i) EXPECT_EQ(raw[i], 0) << "byte " << i;
        EXPECT_EQ(zqbe::Load<uint64_t>(raw + 104), 0u);
    }
}

TEST_F(DedupStoreFlushTest, ImpersonationFailures) {
    struct Case {
        char const* name;
        char const* op;
        long long lastError;
    } const cases[] = {
        {"impersonation cannot start", zqcontrol::identity::kOpCImpersonatorImpersonate, MMErr::kImpersonation},
        {"file call throws", zqcontrol::identity::kOpCallUnderImpersonation, MMErr::kAccessDenied},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Store();
        zqcontrol::Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyErrNo, EACCES, 0);
        EXPECT_EQ(Create(*s, ChunkId(46)), -1);
        EXPECT_EQ(s->MediaFSGetLastError(), c.lastError);
        zqcontrol::Faults::Clear();
        // The same store must work again once the fault is cleared; the second fault then hits the
        // start of a data file instead of the create.
        ASSERT_EQ(Create(*s, ChunkId(47)), 0);
        zqcontrol::Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyErrNo, EACCES, 0);
        Slot slot;
        EXPECT_EQ(s->StartDataFile2(kEngine, slot.sfile, slot.offset), -1);
        EXPECT_EQ(s->MediaFSGetLastError(), c.lastError);
        zqcontrol::Faults::Clear();
        s->Close();
        // Both cases use chunks 46 and 47, so their folders must be gone before the next round.
        // Removing a folder that was never made is no error.
        std::filesystem::remove_all(ChunkDir(46));
        std::filesystem::remove_all(ChunkDir(47));
    }
}

TEST_F(DedupStoreFlushTest, HybridVolumesAndCacheMountPaths) {
    struct Attr {
        uint32_t attributes;
        bool hybrid;
    } const attrs[] = {{0x800, true}, {0x7ff, false}, {0x1000, false}, {0x1800, true}};
    // Bit 0x800 alone decides: 0x7ff has each lower bit and fails, 0x1000 is the next bit and
    // fails, 0x1800 contains 0x800 and passes.
    for (auto const& a : attrs) EXPECT_EQ(SingleInstancer_FS::CanMPHaveHybridVolumes(a.attributes), a.hybrid);

    auto* index = CHybridVolumesIndexFile::GetInstance();
    zqcontrol::Recorder::Clear();
    // Without the hybrid bit the answer is 0 and the index is not even opened.
    EXPECT_EQ(SingleInstancer_FS::FindCacheMountPath(5, 9, index, 0x7ff, nullptr, nullptr, false), 0);
    EXPECT_EQ(zqcontrol::Recorder::Count(fsctl::kOpHybridOpen), 0u);

    ZQMMStandin::SetCacheMountPaths(9, {{5, 50}, {6, 60}});
    EXPECT_EQ(SingleInstancer_FS::FindCacheMountPath(5, 9, index, 0x800, nullptr, nullptr, false), 50);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMvolInfoGetCacheMPIdForVolume), 1u);
    bool opened = true;
    EXPECT_EQ(SingleInstancer_FS::FindCacheMountPath(6, 9, index, 0x800, nullptr, &opened, false), 60)
        << "every pair of the answer was cached";
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMvolInfoGetCacheMPIdForVolume), 1u);
    EXPECT_EQ(zqcontrol::Recorder::Count(fsctl::kOpHybridOpen), 1u) << "an opened index is not opened again";
    // Volume 7 is in no cached pair, so the server is asked a second time, and its answer without
    // 7 gives -1.
    EXPECT_EQ(SingleInstancer_FS::FindCacheMountPath(7, 9, index, 0x800, nullptr, nullptr, false), -1);
    EXPECT_EQ(zqcontrol::Recorder::Count(fsctl::kOpHybridOpen), 2u) << "without a flag the index is opened each call";
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMvolInfoGetCacheMPIdForVolume), 2u);

    auto s = Store();
    unsigned int recall = 0;
    unsigned int second = 0;
    EXPECT_EQ(s->CheckAndRecallVolumeFromTape("/mp", 1, 7, 2, 3, recall, second, nullptr, false), 1);
    EXPECT_EQ(recall, 0u);
    EXPECT_FALSE(s->IsTapeSI());
}

}  // namespace
