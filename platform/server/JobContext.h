#pragma once
#include <cstddef>
#include <cstdint>

// The host's job context, passed through to the platform's job and media-manager calls.
// The job id must stay the first member: callers read it as the context's first 64 bits,
// and the data mover copies the RCID and reservation id by their fixed places after it.
struct _JobContext {
    int64_t jobId = 0;
    // Resource-controller id the data mover hands to the media manager's reservation.
    int32_t rcid = 0;
    int32_t reservationId = 0;
    // The job's token; the integer after its second colon is the job's attempt number.
    char jobToken[64] = {};
    int32_t option = 0;
};
static_assert(offsetof(_JobContext, rcid) == 8);
static_assert(offsetof(_JobContext, reservationId) == 12);
static_assert(offsetof(_JobContext, jobToken) == 16);
static_assert(offsetof(_JobContext, option) == 80);
