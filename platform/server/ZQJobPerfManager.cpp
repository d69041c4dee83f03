#include "platform/server/ZQJobPerfManager.h"

#include <cstring>
#include <string>

#include "platform/base/ZqByteOrder.h"
#include "platform/control/ZqFaultError.h"

namespace {
constexpr uint32_t kDefaultCounterIndex = 10000;
}

_JobPerfCounter::_JobPerfCounter() {
    std::memset(this, 0, sizeof *this);
    uCounterIndex = kDefaultCounterIndex;
}

void ZQJobPerfManager::ConvertToNBO(_JobPerfCounter* counter) {
    if (!counter) return;
    zqbe::Flip(counter->uCounterId, counter->uCounterIndex, counter->uTime, counter->uValue, counter->ullBytes,
               counter->ullReserved);
    for (uint32_t& w : counter->uWord) zqbe::Flip(w);
    for (uint64_t& w : counter->ullWord) zqbe::Flip(w);
}

int ZQJobPerfManager::UpdateCounter(_JobPerfCounterCollection* collection, _JobPerfCounter const* counter) {
    if (!collection || !counter) return -1;
    if (zqcontrol::RecordedCall(zqcontrol::server::kOpZQJobPerfManagerUpdateCounter,
                                std::to_string(zqbe::FromBE(counter->uCounterId))))
        return -1;
    collection->counters.push_back(*counter);
    return 0;
}
