// OffsetQueue: host seek offsets against the look-ahead cursor, refused pops logged, host and read-ahead threads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/OffsetQueue.h"
#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/control/ZqControl.h"
#include "platform/threads/ZqSync.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// The n-th offset a test pushes; spaced so that a wrong index never matches by chance.
uint64_t Off(int64_t n) { return 4096 + 1000 * static_cast<uint64_t>(n); }

void Push(COffsetQueue& q, int64_t first, int64_t count) {
    std::vector<FSRSeekArchive> entries(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        entries[static_cast<size_t>(i)].ullOffset = Off(first + i);
        // The host's own fields must not be taken for offsets.
        entries[static_cast<size_t>(i)].HostFields[0] = 0xEE;
    }
    FSRSeekArchiveArray batch;
    batch.uCount = static_cast<uint32_t>(count);
    batch.pEntries = entries.data();
    q.PushBack(&batch);
}

enum class Op {
    Push,     // n new offsets, numbered on from the last pushed
    Pop,      // the n oldest, each accepted
    PopWrong, // PopFront of offset n refused
    Peek,     // the cursor stands on offset n; -1: no offset
    Advance,  // n times
    Resync,
    Clear,
    First,    // FirstOffset is offset n; -1: all ones
    Empty,    // IsEmpty is n != 0
    InUse,    // InUse is n != 0
};

struct Step {
    Op op;
    int64_t n = 0;
};

struct Case {
    char const* name;
    std::vector<Step> steps;
};

// Runs the steps; the failure message names the case and the step.
void RunSteps(Case const& c) {
    COffsetQueue q(nullptr);
    int64_t pushed = 0;
    int64_t popped = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        Step const& s = c.steps[i];
        SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i));
        switch (s.op) {
        case Op::Push:
            Push(q, pushed, s.n);
            pushed += s.n;
            break;
        case Op::Pop:
            for (int64_t k = 0; k < s.n; ++k) ASSERT_TRUE(q.PopFront(Off(popped++)));
            break;
        case Op::PopWrong: EXPECT_FALSE(q.PopFront(Off(s.n))); break;
        case Op::Peek: {
            unsigned long got = 12345;
            bool const found = q.PeekNextOffset(&got);
            EXPECT_EQ(found, s.n >= 0);
            // A failed peek leaves the out value alone.
            EXPECT_EQ(got, s.n >= 0 ? Off(s.n) : 12345u);
            break;
        }
        case Op::Advance:
            for (int64_t k = 0; k < s.n; ++k) q.AdvanceNextOffset();
            break;
        case Op::Resync: q.Resync(); break;
        case Op::Clear: q.Clear(); break;
        case Op::First: EXPECT_EQ(q.FirstOffset(), s.n >= 0 ? Off(s.n) : ~0ull); break;
        case Op::Empty: EXPECT_EQ(q.IsEmpty(), s.n != 0); break;
        case Op::InUse: EXPECT_EQ(q.InUse(), s.n != 0); break;
        }
    }
}

}  // namespace

class OffsetQueueTest : public ZqTestEnv {};

TEST_F(OffsetQueueTest, HostAndLookAheadCursor) {
    Case const cases[] = {
        {"fresh queue", {{Op::InUse, 0}, {Op::Empty, 1}, {Op::First, -1}, {Op::Peek, -1}, {Op::PopWrong, 0}}},
        {"an empty batch puts the queue in use", {{Op::Push, 0}, {Op::InUse, 1}, {Op::Empty, 1}, {Op::Peek, -1}}},
        {"130 offsets: three groups walked in order",
         {{Op::Push, 130}, {Op::First, 0}, {Op::Peek, 0}, {Op::Advance, 63}, {Op::Peek, 63}, {Op::Advance, 1},
          {Op::Peek, 64}, {Op::Advance, 64}, {Op::Peek, 128}, {Op::Advance, 1}, {Op::Peek, 129}, {Op::Advance, 1},
          {Op::Peek, -1}, {Op::Advance, 1}, {Op::Peek, -1}, {Op::First, 0}}},
        {"pop checks the oldest offset and changes nothing when it differs",
         {{Op::Push, 3}, {Op::PopWrong, 1}, {Op::First, 0}, {Op::Peek, 0}, {Op::Pop, 1}, {Op::First, 1},
          {Op::PopWrong, 0}, {Op::PopWrong, 2}, {Op::First, 1}, {Op::Peek, 1}}},
        {"a cursor ahead of the restore stays put",
         {{Op::Push, 5}, {Op::Advance, 3}, {Op::Peek, 3}, {Op::Pop, 1}, {Op::Peek, 3}, {Op::Advance, 1},
          {Op::Peek, 4}}},
        {"an overtaken cursor jumps to the next needed offset and the next advance keeps it",
         {{Op::Push, 5}, {Op::Pop, 3}, {Op::Peek, 3}, {Op::Advance, 1}, {Op::Peek, 3}, {Op::Advance, 1},
          {Op::Peek, 4}}},
        {"a cursor one behind the front moves with it",
         {{Op::Push, 5}, {Op::Advance, 1}, {Op::Pop, 2}, {Op::Peek, 2}, {Op::Advance, 1}, {Op::Peek, 2}}},
        {"the 64th pop drops the group and moves a cursor left in it",
         {{Op::Push, 70}, {Op::Advance, 10}, {Op::Pop, 64}, {Op::First, 64}, {Op::Peek, 64}, {Op::Advance, 1},
          {Op::Peek, 64}, {Op::Advance, 1}, {Op::Peek, 65}, {Op::Pop, 6}, {Op::Empty, 1}}},
        {"a cursor in a later group is not moved by a dropped group",
         {{Op::Push, 130}, {Op::Advance, 100}, {Op::Pop, 64}, {Op::Peek, 100}, {Op::Advance, 1}, {Op::Peek, 101},
          {Op::First, 64}}},
        {"popping the last offset leaves an empty queue still in use",
         {{Op::Push, 2}, {Op::Pop, 2}, {Op::Empty, 1}, {Op::First, -1}, {Op::Peek, -1}, {Op::InUse, 1},
          {Op::PopWrong, 2}, {Op::Advance, 1}, {Op::Peek, -1}}},
        {"popping a whole group to the end", {{Op::Push, 64}, {Op::Advance, 64}, {Op::Pop, 64}, {Op::Empty, 1},
                                              {Op::Peek, -1}, {Op::Push, 1}, {Op::Peek, 64}, {Op::First, 64}}},
        {"offsets pushed behind a cursor at the end wait for a resync",
         {{Op::Push, 2}, {Op::Advance, 2}, {Op::Peek, -1}, {Op::Push, 2}, {Op::Peek, -1}, {Op::Resync},
          {Op::Peek, 0}, {Op::Advance, 2}, {Op::Peek, 2}, {Op::Advance, 1}, {Op::Peek, 3}}},
        {"a push onto an empty queue puts front and cursor on its first offset",
         {{Op::Push, 1}, {Op::Pop, 1}, {Op::Push, 2}, {Op::Peek, 1}, {Op::First, 1}}},
        {"a push onto a non-empty queue moves neither front nor cursor",
         {{Op::Push, 3}, {Op::Advance, 1}, {Op::Push, 70}, {Op::Peek, 1}, {Op::First, 0}}},
        {"resync puts a cursor that ran ahead back on the oldest offset",
         {{Op::Push, 5}, {Op::Advance, 3}, {Op::Pop, 1}, {Op::Resync}, {Op::Peek, 1}, {Op::Advance, 1},
          {Op::Peek, 2}}},
        {"resync clears a pending skip",
         {{Op::Push, 5}, {Op::Pop, 2}, {Op::Resync}, {Op::Peek, 2}, {Op::Advance, 1}, {Op::Peek, 3}}},
        {"resync across a group boundary", {{Op::Push, 70}, {Op::Pop, 66}, {Op::Advance, 1}, {Op::Resync},
                                            {Op::Peek, 66}, {Op::Advance, 1}, {Op::Peek, 67}}},
        {"clear empties the queue and it stays in use",
         {{Op::Push, 3}, {Op::Advance, 1}, {Op::Clear}, {Op::Empty, 1}, {Op::First, -1}, {Op::Peek, -1},
          {Op::InUse, 1}, {Op::PopWrong, 0}, {Op::Push, 2}, {Op::First, 3}, {Op::Peek, 3}}},
        {"clear keeps a pending skip for the next advance",
         {{Op::Push, 3}, {Op::Pop, 1}, {Op::Clear}, {Op::Push, 2}, {Op::Peek, 3}, {Op::Advance, 1}, {Op::Peek, 3},
          {Op::Advance, 1}, {Op::Peek, 4}}},
    };
    for (auto const& c : cases) RunSteps(c);
    // No case breaks the queue's own invariant.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u);
}

TEST_F(OffsetQueueTest, RefusedPopsAreLoggedWithBothOffsets) {
    {
        COffsetQueue q(nullptr);
        EXPECT_FALSE(q.PopFront(7));
        Push(q, 0, 2);
        EXPECT_FALSE(q.PopFront(Off(1)));
    }
    std::string const log = zqtest::FileText(zqlog::kDefaultLogName);
    EXPECT_NE(log.find("Offset queue is empty."), std::string::npos) << log;
    EXPECT_NE(log.find("Got Seek offset [" + std::to_string(Off(1)) + "]"), std::string::npos);
    EXPECT_NE(log.find("Incorrect offset [" + std::to_string(Off(1)) + "] being popped. Found [" +
                       std::to_string(Off(0)) + "]"),
              std::string::npos)
        << log;
}

// The host pushes batches and pops as its restore seeks while the read-ahead peeks and
// advances. The read-ahead must see offsets in order, never one twice, and may pass over
// an offset only when the host has already popped it. Like the read-ahead it advances and
// then peeks under the queue's lock held across both; it never advances past the last
// offset pushed so far (a cursor at the end waits for a resync) but waits on the host's
// event; and it resyncs before it starts and once it found the queue empty, as the data
// mover does before each read-ahead.
TEST_F(OffsetQueueTest, HostAndReadAheadThreads) {
    COffsetQueue q(nullptr);
    // Batch sizes cross group boundaries; pops after each batch sometimes overtake the
    // read-ahead and sometimes empty the queue. After a batch marked to wait, the host
    // pops only once the read-ahead has reached that batch.
    struct Round {
        int64_t push;
        int64_t pop;
        bool wait = false;
    };
    std::vector<Round> const plan = {{50, 30, true}, {50, 70},    {1, 1},  {200, 10}, {63, 150},       {64, 100, true},
                                     {130, 130},     {7, 0, true}, {9, 16}, {128, 1},  {3, 130, true}};
    int64_t total = 0;
    for (auto const& r : plan) total += r.push;

    std::atomic<int64_t> pushed{0};
    std::atomic<bool> hostDone{false};
    ZqEvent progress(false);
    ZqEvent readerStep(false);
    std::atomic<int64_t> reached{-1};
    std::vector<uint64_t> seen;
    std::vector<std::string> faults;

    std::thread readAhead([&] {
        bool advance = false;
        // The data mover puts the cursor on the oldest offset before a read-ahead starts.
        bool resync = true;
        for (;;) {
            // Read without the lock while the host may be setting it; once a push is seen
            // to be done, the flag must be seen set.
            bool const anyPushed = pushed > 0;
            if (!q.InUse() && anyPushed) faults.push_back("pushed, yet not in use");
            unsigned long v = 0;
            bool found = false;
            uint64_t front = 0;
            {
                ZqCriticalSectionLock hold(q.GetLock());
                if (resync) {
                    q.Resync();
                } else if (advance) {
                    q.AdvanceNextOffset();
                }
                found = q.PeekNextOffset(&v);
                front = q.FirstOffset();
            }
            advance = false;
            resync = !found;
            if (!found) {
                if (hostDone && pushed == total) break;
                progress.wait();
                continue;
            }
            if (!seen.empty() && v <= seen.back()) faults.push_back("saw again or went back to " + std::to_string(v));
            uint64_t const expected = seen.empty() ? Off(0) : seen.back() + 1000;
            if (v > expected && front < v) faults.push_back("passed over unpopped " + std::to_string(expected));
            seen.push_back(v);
            int64_t const index = static_cast<int64_t>((v - Off(0)) / 1000);
            reached = index;
            readerStep.set();
            if (index + 1 == total) break;
            while (pushed <= index + 1 && !hostDone) progress.wait();
            advance = true;
        }
    });

    int64_t popped = 0;
    int64_t next = 0;
    bool popsAccepted = true;
    for (auto const& r : plan) {
        Push(q, next, r.push);
        next += r.push;
        pushed = next;
        progress.set();
        while (r.wait && reached < next - r.push) readerStep.wait();
        for (int64_t k = 0; k < r.pop && popped < next; ++k) popsAccepted = q.PopFront(Off(popped++)) && popsAccepted;
    }
    while (popped < next) popsAccepted = q.PopFront(Off(popped++)) && popsAccepted;
    hostDone = true;
    progress.set();
    readAhead.join();

    EXPECT_TRUE(popsAccepted);
    EXPECT_TRUE(q.InUse());
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::base::kOpZqassert), 0u);
}
