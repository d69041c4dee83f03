// What the locks of one Read cost: every call, one per record handed out, enters the mover's
// lock and its monitor lock (each a re-entrant critical section) and leaves both. Against a
// restore that copies each record once, this is a floor of the mover's cost per record.
#include <benchmark/benchmark.h>

#include "platform/threads/ZqSync.h"

namespace {

void BM_ReadLocks(benchmark::State& state) {
    ZqCriticalSection entry;
    ZqCriticalSection monitor;
    for (auto _ : state) {
        ZqCriticalSectionLock a(&entry);
        ZqCriticalSectionLock b(&monitor);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReadLocks);

}  // namespace
