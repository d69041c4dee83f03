#pragma once
// The host's job context, passed through the data path to the platform's job calls.
#include <cstdint>

struct _JobContext {
    int64_t llJobId = 0;
    int32_t iRCID = 0;
    int32_t iReservationId = 0;
    char szJobToken[64] = {};
    int32_t iOption = 0;
};
static_assert(sizeof(_JobContext) == 88);
