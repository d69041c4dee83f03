#pragma once
// Job performance counters: a media layer fills a counter record and hands it, in network
// byte order, to the job performance manager with the collection the data mover gives it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct _JobPerfCounter {
    _JobPerfCounter();

    uint32_t uCounterId;
    uint32_t uCounterIndex;
    uint32_t uTime;
    uint32_t uValue;
    uint32_t uWord[4];
    uint64_t ullWord[8];
    uint64_t ullBytes;
    uint64_t ullReserved;
};
static_assert(sizeof(_JobPerfCounter) == 112);
static_assert(offsetof(_JobPerfCounter, uCounterIndex) == 4);
static_assert(offsetof(_JobPerfCounter, uValue) == 12);
static_assert(offsetof(_JobPerfCounter, ullWord) == 32);
static_assert(offsetof(_JobPerfCounter, ullBytes) == 96);

// A counter shown as a text beside its record.
struct _JobPerfTextCounter {
    _JobPerfCounter counter;  // network byte order
    std::string text;
};

// The counters of one job as the manager received them (network byte order).
struct _JobPerfCounterCollection {
    std::vector<_JobPerfCounter> counters;
    std::vector<_JobPerfTextCounter> textCounters;
};

class ZQJobPerfManager {
public:
    // Converts every integer of the record between host and network order.
    static void ConvertToNBO(_JobPerfCounter* counter);
    // Adds the record to the collection; 0 on success.
    static int UpdateCounter(_JobPerfCounterCollection* collection, _JobPerfCounter const* counter);
    // Adds a counter with three values and a text at the collection's index; 0 on success.
    static int AddPerfCounter(_JobPerfCounterCollection* collection, uint32_t index, uint32_t counterId,
                              uint64_t value1, uint64_t value2, uint64_t value3, char const* text);
};

namespace zqcontrol::server {
// Operation name of the manager for Faults and Recorder (detail: the counter id in host order).
inline constexpr char kOpZQJobPerfManagerUpdateCounter[] = "ZQJobPerfManager::UpdateCounter";
// Detail: the counter id and the text.
inline constexpr char kOpZQJobPerfManagerAddPerfCounter[] = "ZQJobPerfManager::AddPerfCounter";
}  // namespace zqcontrol::server
