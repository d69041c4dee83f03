/*
 * Converts through localtime_r into the caller's struct, so calls share no static result buffer.
 */
#include "platform/base/ZqLocalTime.h"

#include "platform/base/ZqTime.h"

struct tm* ZQ_localtime(time_t const* when, struct tm* result) {
    if (!result) return nullptr;
    time_t const t = when ? *when : static_cast<time_t>(ZqTime::WallSeconds());
    return ::localtime_r(&t, result);
}
