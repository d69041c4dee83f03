// LookAheadLinkReader's two threads under pressure: a tiny pool, one link per batch and one
// credit; stops, resumes, restarts and teardown placed, through the stand-ins' hook points,
// while the read-ahead thread waits for an entry, a credit, a slot's read or a database
// answer; a wait that times out just as the other thread hands something over; slow reads and
// a slow consumer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/threads/ZqSync.h"
#include "tests/DataMover2/LookAheadFixture.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Which thread of the reader meets a hook point: the test's own (the consumer) or another
// (the read-ahead thread; the managers' readers never touch the reader's monitor).
enum class Side { kConsumer, kReadAhead };

// Counts the hits of one hook point by side and can act on them: run an action once at the
// next hit of a side, or hold the first hit until released. State lives in a shared block
// so that a hook still running when the probe goes cannot reach freed memory.
class HookProbe {
public:
    using Filter = std::function<bool(void const* object, std::string_view detail)>;

    HookProbe(char const* point, Filter filter) : m_Point(point), m_pState(std::make_shared<State>()) {
        std::shared_ptr<State> s = m_pState;
        std::thread::id const consumer = std::this_thread::get_id();
        zqcontrol::Hooks::Set(point, [s, consumer, filter](void const* object, std::string_view detail) {
            if (filter && !filter(object, detail)) return;
            int const side = std::this_thread::get_id() == consumer ? 0 : 1;
            std::function<void()> action;
            {
                std::unique_lock lk(s->mu);
                ++s->hits[side];
                s->cv.notify_all();
                std::swap(action, s->next[side]);
                if (s->hold && !s->held) {
                    s->held = true;
                    s->cv.wait(lk, [&] { return s->released; });
                }
            }
            if (action) action();
        });
    }
    ~HookProbe() {
        Release();
        zqcontrol::Hooks::Erase(m_Point);
    }
    HookProbe(HookProbe const&) = delete;
    HookProbe& operator=(HookProbe const&) = delete;

    // The first hit from now on (of any side) waits inside the stand-in until Release.
    void HoldFirst() {
        std::lock_guard g(m_pState->mu);
        m_pState->hold = true;
    }
    void Release() {
        {
            std::lock_guard g(m_pState->mu);
            m_pState->released = true;
        }
        m_pState->cv.notify_all();
    }
    // Runs the action, on the hitting thread, at the side's next hit.
    void AtNextHit(Side side, std::function<void()> action) {
        std::lock_guard g(m_pState->mu);
        m_pState->next[Index(side)] = std::move(action);
    }
    void AwaitHits(Side side, int n) {
        std::unique_lock lk(m_pState->mu);
        m_pState->cv.wait(lk, [&] { return m_pState->hits[Index(side)] >= n; });
    }
    int Hits(Side side) {
        std::lock_guard g(m_pState->mu);
        return m_pState->hits[Index(side)];
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int hits[2] = {0, 0};
        std::function<void()> next[2];
        bool hold = false;
        bool held = false;
        bool released = false;
    };
    static int Index(Side side) { return side == Side::kConsumer ? 0 : 1; }

    std::string m_Point;
    std::shared_ptr<State> m_pState;
};

// Waits of one monitor only.
HookProbe::Filter OnMonitor(ZqMonitor const& m) {
    return [&m](void const* object, std::string_view) { return object == &m; };
}

// Reads of one file only (as the file interface has it open).
HookProbe::Filter OnFile(std::string path) {
    std::string const name = path.substr(path.find_last_of('/') + 1);
    return [name](void const*, std::string_view detail) {
        return detail.size() >= name.size() && detail.substr(detail.size() - name.size()) == name &&
               (detail.size() == name.size() || detail[detail.size() - name.size() - 1] == '/');
    };
}

std::vector<size_t> From(size_t first, size_t n) {
    std::vector<size_t> v;
    for (size_t i = first; i < n; ++i) v.push_back(i);
    return v;
}

}  // namespace

class LookAheadConcurrencyTest : public LookAheadLinkReaderTest {
protected:
    // Two SFiles of four small blocks each, one item.
    void SetUpSmallChunk() {
        zqtest::DedupChunkLayout layout;
        layout.sfiles = 2;
        layout.linksPerSFile = 4;
        layout.linksPerItem = 8;
        layout.blockSizes = {600, 1500};
        layout.tagCounts = {1, 2};
        SetUpChunk(layout);
    }

    void Configure(unsigned pool, unsigned credits, bool readless) {
        SetRegNumber("SILookAheadBatchSize", 1);
        SetRegNumber("SILookAheadBatchCount", credits);
        // Few readers in the manager's pool: set-up and teardown come once per case.
        SetRegNumber(CSfileMultiBlkRdr::kRegNonOvlThreadLimit, 2);
        if (readless) {
            ASSERT_NO_FATAL_FAILURE(UseReadless());
        }
        la = std::make_unique<TestLa>(mover.get());
        ASSERT_EQ(la->Initialize(pool), 0);
    }

    int StartAt(size_t link) {
        SOffset const& at = chunk.links[link].at;
        return la->StartReadAhead(SOffset(at.MdOffset, at.AfOffset, SOffset::kUnset));
    }

    // Every entry is on exactly one queue or held by the consumer, once no pass runs.
    void ExpectEveryEntryOnce(std::vector<LookAheadLink*> const& held) {
        ZqMonitorLock lock(&la->m_Monitor);
        std::multiset<LookAheadLink*> all(held.begin(), held.end());
        all.insert(la->m_FreeQ.begin(), la->m_FreeQ.end());
        all.insert(la->m_TempQ.begin(), la->m_TempQ.end());
        all.insert(la->m_BusyQ.begin(), la->m_BusyQ.end());
        EXPECT_EQ(all.size(), la->m_vecLinks.size()) << "free + temp + busy + held";
        EXPECT_EQ(std::set<LookAheadLink*>(all.begin(), all.end()).size(), all.size()) << "an entry twice";
    }

    // The teardown left nothing behind: no block held, no slot busy in a manager.
    void ExpectTornDown() {
        ExpectPoolWhole();
        for (auto const& l : la->m_vecLinks) EXPECT_EQ(l.pSfileBlock, nullptr);
        EXPECT_EQ(LogCount("DeInitializing AsynMgr. Slots: Busy="), 0u);
    }

    void ExpectAllGood(std::vector<Got> const& got, size_t n) {
        ASSERT_EQ(got.size(), n);
        for (auto const& g : got) {
            EXPECT_EQ(g.status, 0) << g.link;
            EXPECT_TRUE(g.bytesMatch) << g.link;
        }
    }
};

// The stop (or a teardown) comes while the read-ahead thread waits at a chosen point; then
// the restore restarts, resumes or is torn down. Nothing is lost, duplicated or left held,
// the links still come in order with their blocks, and nothing hangs.
TEST_F(LookAheadConcurrencyTest, StopsAtEveryWaitingPointLoseNothing) {
    SetUpSmallChunk();
    size_t const n = chunk.links.size();
    std::string const sfile1 = chunk.SFilePath(1);

    enum class Point { kFreeEntry, kCreditInPass, kCreditAtStart, kSlotRead, kAnswer };
    enum class Then { kRestart, kResume, kDeInitialize };
    struct Case {
        char const* name;
        Point point;
        unsigned pool, credits;
    } const points[] = {
        // Two entries, three credits: the third batch finds no entry.
        {"waiting for an entry", Point::kFreeEntry, 2, 3},
        // One credit, taken by the first batch, which the consumer has not released.
        {"waiting for a credit after a batch", Point::kCreditInPass, 4, 1},
        // Resumed while the consumer still holds the last entry of the only batch.
        {"waiting for a credit before the first batch", Point::kCreditAtStart, 4, 1},
        // The first SFile's compaction map is read through a slot; its read is held.
        {"waiting for a slot's read", Point::kSlotRead, 4, 2},
        // Readless: the first link's answer comes late, once the pass has to wait for it.
        {"waiting for a database answer", Point::kAnswer, 4, 2},
    };
    Watchdog dog(60);
    for (auto const& c : points) {
        for (Then then : {Then::kRestart, Then::kResume, Then::kDeInitialize}) {
            SCOPED_TRACE(testing::Message() << c.name << ", then " << static_cast<int>(then));
            bool const readless = c.point == Point::kAnswer;
            if (readless) {
                zqcontrol::Clock::SetManual();
                zqcontrol::Script::Push(zqcontrol::sidb::kOpSidbAnswer, "value=0 delay=5000");
            }
            ASSERT_NO_FATAL_FAILURE(Configure(c.pool, c.credits, readless));
            HookProbe waits(zqcontrol::threads::kHookMonitorWaitBegun, OnMonitor(la->m_Monitor));
            HookProbe reads(fsctl::kHookReadBegins, OnFile(sfile1));
            HookProbe answers(zqcontrol::sidb::kHookSidbWaitForAnswer, nullptr);
            if (c.point == Point::kSlotRead) reads.HoldFirst();

            std::vector<LookAheadLink*> held;
            size_t next = 0;  // the first link the consumer has not had
            ASSERT_EQ(StartAt(0), 0);
            switch (c.point) {
                case Point::kFreeEntry:
                case Point::kCreditInPass:
                    waits.AwaitHits(Side::kReadAhead, 1);
                    break;
                case Point::kCreditAtStart: {
                    waits.AwaitHits(Side::kReadAhead, 1);
                    held.push_back(la->GetLink());
                    ASSERT_NE(held.back(), nullptr);
                    next = 1;
                    la->StopReadAhead(CLookAheadLinkReader::kStopMismatch);
                    ASSERT_EQ(la->ResumeReadAhead(), 0);
                    waits.AwaitHits(Side::kReadAhead, 2);
                    break;
                }
                case Point::kSlotRead:
                    reads.AwaitHits(Side::kReadAhead, 1);
                    // The pass cannot end before the read does: let it go once the stop waits.
                    waits.AtNextHit(Side::kConsumer, [&] { reads.Release(); });
                    break;
                case Point::kAnswer:
                    answers.AwaitHits(Side::kReadAhead, 1);
                    // The answer comes once the stop waits for the pass to end.
                    waits.AtNextHit(Side::kConsumer, [] { zqcontrol::Clock::Advance(5000); });
                    break;
            }
            if (then == Then::kDeInitialize) {
                for (LookAheadLink*& l : held) la->ReleaseLink(l);
                EXPECT_EQ(la->DeInitialize(), 0);
                ExpectTornDown();
            } else {
                la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
                ExpectEveryEntryOnce(held);
                for (LookAheadLink*& l : held) la->ReleaseLink(l);
                if (then == Then::kResume) {
                    ASSERT_EQ(la->ResumeReadAhead(), 0);
                }
                ExpectAllGood(Consume(From(next, n), false), n - next);
                la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
                ExpectPoolWhole();
                EXPECT_EQ(la->DeInitialize(), 0);
                ExpectTornDown();
            }
            la.reset();
            mover->m_bReadlessMode = false;
            mover->m_pLinkCheckQ.reset();
            zqcontrol::Script::Clear();
            zqcontrol::Clock::SetReal();
        }
    }
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u);
}

// A wait that times out just as the other thread hands something over (a credit, an entry,
// a prepared link) still sees it: the test makes the hand-over inside the time-out, after
// the wait has stopped counting broadcasts and before it takes the monitor back. A wait
// that waited again without testing its condition would sleep through it for good.
TEST_F(LookAheadConcurrencyTest, AWaitThatTimesOutDuringAHandOverStillSeesIt) {
    SetUpSmallChunk();
    size_t const n = chunk.links.size();
    SetRegNumber("SILookAheadLogLevel", 0);
    enum class Wait { kCredit, kFreeEntry, kLink };
    struct Case {
        char const* name;
        Wait wait;
        unsigned pool, credits;
    } const cases[] = {
        {"the read-ahead thread's wait for a credit", Wait::kCredit, 4, 1},
        {"the read-ahead thread's wait for an entry", Wait::kFreeEntry, 2, 3},
        {"the consumer's wait for a link", Wait::kLink, 4, 1},
    };
    Watchdog dog(60);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Configure(c.pool, c.credits, false));
        la->m_nWaitLogIntervalMs = 1;
        HookProbe begun(zqcontrol::threads::kHookMonitorWaitBegun, OnMonitor(la->m_Monitor));
        HookProbe timedOut(zqcontrol::threads::kHookMonitorWaitTimedOut, OnMonitor(la->m_Monitor));
        HookProbe reads(fsctl::kHookReadBegins, OnFile(chunk.SFilePath(1)));
        if (c.wait == Wait::kLink) reads.HoldFirst();
        ASSERT_EQ(StartAt(0), 0);

        std::vector<LookAheadLink*> held;
        auto expectLink = [&](size_t i) {
            LookAheadLink* l = la->GetLink();
            ASSERT_NE(l, nullptr) << "link " << i;
            ASSERT_NE(l->pSfileBlock, nullptr) << "link " << i;
            EXPECT_EQ(l->pSfileBlock->m_ullPrimaryId, HostPrimary(chunk.links[i]).id) << "link " << i;
            held.push_back(l);
        };
        if (c.wait == Wait::kLink) {
            // The batch is published while the consumer's wait is timing out.
            reads.AwaitHits(Side::kReadAhead, 1);
            timedOut.AtNextHit(Side::kConsumer, [&] {
                reads.Release();
                begun.AwaitHits(Side::kReadAhead, 1);  // the thread waits for a credit: published
            });
            ASSERT_NO_FATAL_FAILURE(expectLink(0));
        } else {
            // The consumer holds the first batch's entry, so the thread runs out of credits
            // (or, with three credits and two entries, of entries) and waits; the entry comes
            // back while that wait times out.
            ASSERT_NO_FATAL_FAILURE(expectLink(0));
            std::promise<void> timedOutAt;
            std::promise<void> handedOver;
            std::shared_future<void> const handed = handedOver.get_future().share();
            timedOut.AtNextHit(Side::kReadAhead, [&timedOutAt, handed] {
                timedOutAt.set_value();
                handed.wait();
            });
            timedOutAt.get_future().wait();
            LookAheadLink* first = held.front();
            held.clear();
            la->ReleaseLink(first);
            handedOver.set_value();
            // Only the re-tested wait goes on to prepare what the consumer needs next; the
            // consumer keeps what it has, so nothing else wakes the thread.
            if (c.wait == Wait::kFreeEntry) {
                ASSERT_NO_FATAL_FAILURE(expectLink(1));
            }
            ASSERT_NO_FATAL_FAILURE(expectLink(c.wait == Wait::kFreeEntry ? 2 : 1));
        }
        for (LookAheadLink*& l : held) la->ReleaseLink(l);
        la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
        ExpectPoolWhole();
        ExpectAllGood(Consume(From(0, n), false), n);
        la->StopReadAhead(CLookAheadLinkReader::kStopChunkOpen);
        EXPECT_EQ(la->DeInitialize(), 0);
        ExpectTornDown();
        la.reset();
    }
    g_nLookAheadDebugLvl = 1;
}

// Slow reads (each waits on the scaled platform clock) and a slow consumer, with a tiny pool,
// one link per batch and one credit. The consumer stops, resumes, restarts and goes back at
// seeded random points and still gets every link it needs in order with the stored bytes,
// through the non-overlapped manager and inline; a teardown at a random point mid-pass leaves
// nothing behind.
TEST_F(LookAheadConcurrencyTest, SlowReadsAndASlowConsumerKeepTheOrder) {
    zqtest::DedupChunkLayout layout;
    layout.sfiles = 3;
    layout.linksPerSFile = 3;
    layout.linksPerItem = 9;
    layout.blockSizes = {800, 3000, 200};
    layout.tagCounts = {1, 2, 1};
    SetUpChunk(layout);
    size_t const n = chunk.links.size();
    zqcontrol::Clock::SetScaled(100);
    zqcontrol::Knobs::Set(fsctl::kReadDelayMs, 20);
    Watchdog dog(60);
    struct Case {
        char const* name;
        unsigned long ioMode;
        unsigned seed;
    } const cases[] = {
        {"non-overlapped manager", 0, 1}, {"non-overlapped manager", 0, 2},
        {"inline", 2, 3},                 {"inline", 2, 4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", seed " << c.seed);
        SetRegNumber(CSfileMultiBlkRdr::kRegIoMode, c.ioMode);
        ASSERT_NO_FATAL_FAILURE(Configure(2, 1, false));
        std::mt19937 rnd(c.seed);
        auto chance = [&](unsigned in) { return rnd() % in == 0; };
        size_t const teardownAt = rnd() % n;
        std::vector<size_t> need;
        for (size_t i = 0; i < n; ++i) {
            need.push_back(i);
            if (i > 0 && chance(4)) need.push_back(rnd() % i);  // back to an earlier link
        }
        for (size_t k = 0; k < need.size(); ++k) {
            std::vector<Got> const got = Consume({need[k]}, c.ioMode == 2);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].status, 0) << need[k];
            EXPECT_TRUE(got[0].bytesMatch) << need[k];
            ZqTime::SleepMs(10);
            if (chance(3)) {
                la->StopReadAhead(CLookAheadLinkReader::kStopMismatch);
                ExpectEveryEntryOnce({});
                if (chance(2)) {
                    ASSERT_EQ(la->ResumeReadAhead(), 0);
                }
            }
            if (k == teardownAt) break;
        }
        EXPECT_EQ(la->DeInitialize(), 0);
        ExpectTornDown();
        la.reset();
    }
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u);
}

// Two restores of one process, each with its own mover and reader: the second reader's
// Initialize sets the process-wide log level while the first reader's thread logs, both
// threads open their first SFiles (the open retry count is read once for the process), and
// each restore logs its reader's counters while its pass changes them.
TEST_F(LookAheadConcurrencyTest, TwoReadersOfOneProcessShareTheirSettings) {
    SetUpSmallChunk();
    size_t const n = chunk.links.size();
    SetRegNumber(CSfileMultiBlkRdr::kRegOpenRetryCount, 2);
    ASSERT_NO_FATAL_FAILURE(Configure(8, 16, false));
    LaMover other(ctx);
    other.AddMountPath(DiskMountPath());
    other.SetReservation(&reservation);
    other.m_pSIFS = store.get();
    ASSERT_TRUE(other.m_chunkInfo.addArchFileInfoToMap(*mover->m_chunkInfo.getArchFilePtrFromMap(mover->m_iCurReadAfId)));
    other.m_iCurReadAfId = mover->m_iCurReadAfId;
    TestLa second(&other);
    Watchdog dog(60);

    ASSERT_EQ(StartAt(0), 0);
    ASSERT_EQ(second.Initialize(8), 0);
    SOffset const& at = chunk.links[0].at;
    ASSERT_EQ(second.StartReadAhead(SOffset(at.MdOffset, at.AfOffset, SOffset::kUnset)), 0);
    std::thread secondRestore([&] {
        for (size_t i = 0; i < n; ++i) {
            second.LogCounters();
            LookAheadLink* l = second.GetLink();
            if (!l) {
                ADD_FAILURE() << "link " << i << " never came to the second restore";
                break;
            }
            EXPECT_EQ(l->pSfileBlock ? l->pSfileBlock->m_ullPrimaryId : 0, HostPrimary(chunk.links[i]).id);
            second.ReleaseLink(l);
        }
    });
    for (size_t i = 0; i < n; ++i) {
        la->LogCounters();
        LookAheadLink* l = la->GetLink();
        if (!l) {
            ADD_FAILURE() << "link " << i << " never came";
            break;
        }
        EXPECT_EQ(l->pSfileBlock ? l->pSfileBlock->m_ullPrimaryId : 0, HostPrimary(chunk.links[i]).id);
        la->ReleaseLink(l);
    }
    secondRestore.join();
    EXPECT_EQ(second.DeInitialize(), 0);
    EXPECT_EQ(la->DeInitialize(), 0);
    ExpectTornDown();
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u);
}
