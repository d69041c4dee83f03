#pragma once
#include <ctime>

// Thread-safe local-time conversion. A null `when` converts the platform clock's current
// time (ZqTime::WallSeconds). Returns `result`, or null when result is null or the time
// cannot be converted.
struct tm* ZQ_localtime(time_t const* when, struct tm* result);
