#pragma once
// One stored block handed out by the verification read: its primary id and its length in
// the SFile, start and end tags included.
#include <cstdint>

struct ReadPrimary {
    ReadPrimary(const uint64_t& primaryId, const int& size) : ullPrimaryId(primaryId), iSize(size) {}

    uint64_t ullPrimaryId;
    int32_t iSize;
};
