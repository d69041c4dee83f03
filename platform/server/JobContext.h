#pragma once
#include <cstdint>

// The host's job context, passed through to the platform's job and media-manager calls.
// The job id must stay the first member: callers read it as the context's first 64 bits.
struct _JobContext {
    int64_t jobId = 0;
    int64_t requestId = 0;
    int32_t reservationId = 0;
    // The job's token; the integer after its second colon is the job's attempt number.
    char jobToken[64] = {};
    int32_t option = 0;
};
