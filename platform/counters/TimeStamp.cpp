/*
 * Scales the platform clock's milliseconds to ticks: 5 ms become 50,000.
 */
#include "platform/counters/TimeStamp.h"

#include "platform/base/ZqTime.h"

CTimeStamp CTimeStamp::Now() {
    return CTimeStamp(static_cast<int64_t>(ZqTime::NowMs() * (kTicksPerSecond / 1000)));
}
