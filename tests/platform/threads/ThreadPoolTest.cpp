// ZqThreadPool: consistent counts, a failed creation starting no worker, and queued work run on the fixed threads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/control/ZqControl.h"
#include "platform/threads/ZqSync.h"
#include "platform/threads/ZqThreadPool.h"

// Takes ZqThreadPool from start through submission to shutdown. submit serves as the probe of the
// pool's state: it must return false before a start, after a refused or failed start and after
// shutdown, and true in between. Each test builds its own pools, but injected faults are counted
// across pools, so the test that plans one clears it again.
TEST(ThreadPool, CountsMustBeConsistent) {
    struct Case {
        int initial, max, min;
        int result;
    };
    // The refused rows are zero initial threads, initial above max (5 over 4), min above max (5
    // over 4) and a negative min.
    Case const cases[] = {
        {1, 4, 4, 0}, {1, 1, 1, 0}, {0, 4, 4, -1}, {5, 4, 4, -1}, {1, 4, 5, -1}, {1, 4, -1, -1},
    };
    for (auto const& c : cases) {
        ZqThreadPool pool;
        EXPECT_EQ(pool.initThreadPool("pool", 120, c.initial, c.max, c.min), c.result)
            << c.initial << "/" << c.max << "/" << c.min;
        // The pool starts max threads at once, whatever initial says: 1/4/4 gives four.
        EXPECT_EQ(pool.threadCount(), c.result == 0 ? c.max : 0);
        EXPECT_EQ(pool.submit([] {}), c.result == 0);
    }
}

TEST(ThreadPool, InjectedCreationFailureStartsNoWorker) {
    zqcontrol::Faults::FailNth(zqcontrol::threads::kOpInitThreadPool, 2, 0, 0);
    ZqThreadPool first, second, third;
    EXPECT_EQ(first.initThreadPool("first", 120, 1, 2, 2), 0);
    EXPECT_EQ(second.initThreadPool("second", 120, 1, 2, 2), -1);
    EXPECT_EQ(second.threadCount(), 0);
    EXPECT_FALSE(second.submit([] {}));
    EXPECT_EQ(third.initThreadPool("third", 120, 1, 2, 2), 0) << "only the planned call fails";
    zqcontrol::ResetAll();
}

TEST(ThreadPool, RunsAllQueuedWorkOnItsFixedThreads) {
    ZqThreadPool pool;
    EXPECT_FALSE(pool.submit([] {})) << "not started";
    ASSERT_EQ(pool.initThreadPool("readers", 120, 1, 3, 3), 0);
    EXPECT_EQ(pool.initThreadPool("again", 120, 1, 3, 3), -1);

    // All three workers must be busy at once for the gate to open.
    ZqEvent gate(true);
    std::atomic<int> waiting{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i)
        pool.submit([&] {
            // The third task to arrive sets the gate. It is a manual-reset event, so one set
            // releases all three waiters.
            if (++waiting == 3) gate.set();
            gate.wait();
            ++done;
        });
    // Three workers append concurrently, hence the mutex; the sequence is unspecified, so only the
    // size is checked.
    std::vector<int> order;
    std::mutex mu;
    for (int i = 0; i < 50; ++i) pool.submit([&, i] {
        std::lock_guard g(mu);
        order.push_back(i);
        ++done;
    });
    pool.shutdown();
    EXPECT_EQ(done.load(), 53) << "shutdown drains the queue";
    EXPECT_EQ(order.size(), 50u);
    EXPECT_FALSE(pool.submit([] {}));
    pool.shutdown();
}
