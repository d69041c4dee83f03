// AutoMemory and CPtr: growing, aligned and copied buffers, failed allocations, and counted handles across threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/AutoMemory.h"
#include "common/CPtr.h"
#include "platform/counters/CounterGroup.h"

TEST(AutoMemoryTest, ReAllocateKeepsTheUsedElements) {
    CAutoMemory<char> m;
    char* p = m.ReAllocate(10);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789", 10);
    char* grown = m.ReAllocate(20);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0);
    EXPECT_EQ(m.Size(), 20u);

    // Size 0: no pointer is handed out, but the buffer and its bytes stay. Its address is
    // kept as a number: had the buffer been freed, the old pointer could not be used.
    auto const grownAt = reinterpret_cast<std::uintptr_t>(grown);
    EXPECT_EQ(m.ReAllocate(0), nullptr);
    EXPECT_EQ(m.Ptr(), nullptr);
    EXPECT_EQ(m.Capacity(), 20u);
    char* again = m.ReAllocate(15);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again), grownAt);
    EXPECT_EQ(std::memcmp(again, "0123456789", 10), 0);
}

// Sizes on both sides of the heap's switch to mapped blocks, which start 16 bytes past a line.
TEST(AutoMemoryTest, AnAlignedBufferStartsOnItsBoundaryThroughEveryGrowth) {
    auto onLine = [](char const* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; };
    CAutoMemory<char, 64> m;
    char* p = m.Allocate(1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(onLine(p));
    p[0] = 'a';
    for (uint64_t n : {uint64_t{100}, uint64_t{300000}, uint64_t{2} << 20}) {
        SCOPED_TRACE(n);
        char* grown = m.ReAllocate(n);
        ASSERT_NE(grown, nullptr);
        EXPECT_TRUE(onLine(grown));
        EXPECT_EQ(grown[0], 'a');
        grown[n - 1] = 'z';
    }
    char* fresh = m.Allocate(uint64_t{4} << 20);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(onLine(fresh));
    std::memset(fresh, 'b', uint64_t{4} << 20);
    CAutoMemory<char, 64> copy(m);
    EXPECT_TRUE(onLine(copy.Ptr()));
    EXPECT_EQ(std::memcmp(copy.Ptr(), fresh, uint64_t{4} << 20), 0);
    m.Release();
    EXPECT_EQ(m.Ptr(), nullptr);
}

TEST(AutoMemoryTest, AllocateReusesTheBufferOnlyWhenItFits) {
    CAutoMemory<unsigned long> m;
    unsigned long* p = m.Allocate(8);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 8; ++i) p[i] = 100u + static_cast<unsigned long>(i);
    EXPECT_EQ(m.Allocate(4), p);
    EXPECT_EQ(p[3], 103u);
    EXPECT_EQ(m.Size(), 4u);
    unsigned long* bigger = m.Allocate(64);
    ASSERT_NE(bigger, nullptr);
    EXPECT_EQ(m.Capacity(), 64u);
    EXPECT_EQ(m.Allocate(0), nullptr);
    EXPECT_EQ(m.Capacity(), 64u);
}

TEST(AutoMemoryTest, ImpossibleSizeGivesNullNotAnException) {
    CAutoMemory<unsigned long> m;
    ASSERT_NE(m.Allocate(4), nullptr);
    EXPECT_EQ(m.ReAllocate(1ull << 61), nullptr);  // its bytes overflow
    EXPECT_EQ(m.Capacity(), 0u);                    // a failed growth empties the buffer
    EXPECT_EQ(m.Allocate(~0ull), nullptr);
    EXPECT_EQ(m.Size(), 0u);
}

TEST(AutoMemoryTest, CopyIsDeepAndSizedToTheUsedElements) {
    CAutoMemory<char> src(false);
    ASSERT_NE(src.Allocate(100), nullptr);
    ASSERT_NE(src.ReAllocate(10), nullptr);
    std::memcpy(src.Ptr(), "abcdefghij", 10);

    CAutoMemory<char> copy(src);
    EXPECT_EQ(copy.Capacity(), 10u);
    EXPECT_EQ(copy.Size(), 10u);
    EXPECT_TRUE(copy.IsAutoFree());
    EXPECT_NE(copy.Ptr(), src.Ptr());
    EXPECT_EQ(std::memcmp(copy.Ptr(), "abcdefghij", 10), 0);

    CAutoMemory<char> empty;
    copy = empty;
    EXPECT_EQ(copy.Capacity(), 0u);
    EXPECT_EQ(copy.Ptr(), nullptr);
    auto const& same = copy;  // the same object under a second name
    copy = same;
    src.Release();  // not auto-free: the holder releases
    EXPECT_EQ(src.Capacity(), 0u);
}

TEST(AutoMemoryTest, WithoutAutoFreeTheHolderKeepsTheMemory) {
    auto* m = new CAutoMemory<char>(false);
    char* p = m->Allocate(16);
    ASSERT_NE(p, nullptr);
    delete m;
    std::memset(p, 'k', 16);  // still ours: the sanitizer would report a freed buffer
    delete[] p;
}

namespace {

// Runs the handle operations on one kind of platform counter; `create` is its factory.
template <class T, class Factory>
void CheckEveryHandleIsOneUse(Factory create) {
    CCounters counters;
    CCounterGroup& root = *counters.LocalRoot();
    // The factory hands back the registry's object; only handles are uses.
    std::shared_ptr<T> const reader = create(root, "Reader");
    std::shared_ptr<T> const writer = create(root, "Writer");
    EXPECT_EQ(reader->UseCount(), 0);
    {
        CPtr<T> held(create(root, "Reader"));
        EXPECT_EQ(held.get(), reader.get());
        EXPECT_EQ(reader->UseCount(), 1);
        {
            CPtr<T> copy(held);
            EXPECT_EQ(reader->UseCount(), 2);
            CPtr<T> assigned;
            assigned = copy;
            EXPECT_EQ(reader->UseCount(), 3);
            assigned = held;  // same counter: still one use per handle
            EXPECT_EQ(reader->UseCount(), 3);
        }
        EXPECT_EQ(reader->UseCount(), 1);

        CPtr<T> other(create(root, "Writer"));
        EXPECT_EQ(writer->UseCount(), 1);
        other = std::move(held);  // the writer loses its use once; the reader's use moves over
        EXPECT_EQ(writer->UseCount(), 0);
        EXPECT_EQ(reader->UseCount(), 1);
        EXPECT_FALSE(held);
        EXPECT_EQ(other.get(), reader.get());

        CPtr<T>& self = other;
        other = std::move(self);
        EXPECT_EQ(reader->UseCount(), 1);
        EXPECT_EQ(other.get(), reader.get());

        CPtr<T> moved(std::move(other));
        EXPECT_EQ(reader->UseCount(), 1);
        EXPECT_FALSE(other);
    }
    EXPECT_EQ(reader->UseCount(), 0);
    EXPECT_EQ(writer->UseCount(), 0);
}

}  // namespace

TEST(CPtrTest, EveryHandleIsOneUseOfItsCounter) {
    {
        SCOPED_TRACE("group");
        CheckEveryHandleIsOneUse<CCounterGroup>([](CCounterGroup& g, char const* n) { return g.CreateGroup(n); });
    }
    {
        SCOPED_TRACE("average rate");
        CheckEveryHandleIsOneUse<CAvgRateCounter>(
            [](CCounterGroup& g, char const* n) { return g.CreateAvgRateCounter(n); });
    }
    {
        SCOPED_TRACE("simple");
        CheckEveryHandleIsOneUse<CSimpleCounter>(
            [](CCounterGroup& g, char const* n) { return g.CreateSimpleCounter(n); });
    }
}

TEST(CPtrTest, HandlesCopiedOnManyThreadsGiveEveryUseBack) {
    CCounters counters;
    CPtr<CSimpleCounter> const opens(counters.LocalRoot()->CreateSimpleCounter("Opens"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CPtr<CSimpleCounter> copy(opens);
                CPtr<CSimpleCounter> moved(std::move(copy));
                CPtr<CSimpleCounter> assigned;
                assigned = moved;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(opens->UseCount(), 1);
}

TEST(CPtrTest, PlatformCountersAreSharedByTheirHandles) {
    CCounters counters;
    CPtr<CCounterGroup> group;
    group = CPtr<CCounterGroup>(counters.LocalRoot()->CreateGroup("Reader"));
    CPtr<CSimpleCounter> opens(group->CreateSimpleCounter("Opens"));
    CPtr<CSimpleCounter> other(opens);
    other->Increment(3);
    EXPECT_EQ(opens->Value(), 3);
    EXPECT_EQ(group->FindSimpleCounter("Opens").get(), opens.get());
}
