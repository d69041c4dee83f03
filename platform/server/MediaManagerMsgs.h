#pragma once
// Plain message records of the media-manager client.
#include <cstdint>

struct MMVolumeSize {
    uint32_t uVolumeId = 0;
    uint32_t uSizeMB = 0;
};
static_assert(sizeof(MMVolumeSize) == 8);
