/*
 * Appends performance counters to a caller's collection, which holds them in network byte order.
 * UpdateCounter expects a record that is already converted, while AddPerfCounter takes host-order
 * values and converts them itself.
 */
#include "platform/server/ZQJobPerfManager.h"

#include <cstring>
#include <string>

#include "platform/base/ZqByteOrder.h"
#include "platform/control/ZqFaultError.h"

namespace {
constexpr uint32_t kDefaultCounterIndex = 10000;
}

_JobPerfCounter::_JobPerfCounter() {
    // Clears the whole record at once, which is valid only while it holds nothing but plain
    // integers. The index must be set afterwards.
    std::memset(this, 0, sizeof *this);
    uCounterIndex = kDefaultCounterIndex;
}

// Converts in place, so a second call restores host order; call it once per record before
// UpdateCounter.
void ZQJobPerfManager::ConvertToNBO(_JobPerfCounter* counter) {
    if (!counter) return;
    zqbe::Flip(counter->uCounterId, counter->uCounterIndex, counter->uTime, counter->uValue, counter->ullBytes,
               counter->ullReserved);
    for (uint32_t& w : counter->uWord) zqbe::Flip(w);
    for (uint64_t& w : counter->ullWord) zqbe::Flip(w);
}

int ZQJobPerfManager::UpdateCounter(_JobPerfCounterCollection* collection, _JobPerfCounter const* counter) {
    if (!collection || !counter) return -1;
    // The id is turned back to host order for the record of the call only.
    if (zqcontrol::RecordedCall(zqcontrol::server::kOpZQJobPerfManagerUpdateCounter,
                                std::to_string(zqbe::FromBE(counter->uCounterId))))
        return -1;
    collection->counters.push_back(*counter);
    return 0;
}

int ZQJobPerfManager::AddPerfCounter(_JobPerfCounterCollection* collection, uint32_t index, uint32_t counterId,
                                     uint64_t value1, uint64_t value2, uint64_t value3, char const* text) {
    if (!collection) return -1;
    std::string shown = text ? text : "";
    if (zqcontrol::RecordedCall(zqcontrol::server::kOpZQJobPerfManagerAddPerfCounter,
                                std::to_string(counterId) + " " + shown))
        return -1;
    _JobPerfTextCounter entry;
    entry.counter.uCounterId = counterId;
    entry.counter.uCounterIndex = index;
    entry.counter.ullWord[0] = value1;
    entry.counter.ullWord[1] = value2;
    entry.counter.ullWord[2] = value3;
    // Must come after the last field is filled, as a later assignment would stay in host order.
    ConvertToNBO(&entry.counter);
    entry.text = std::move(shown);
    collection->textCounters.push_back(std::move(entry));
    return 0;
}
