#pragma once
// Data blocks of the deduplicating write path: the records of one deduplication unit (or a
// run of records for the chunk metadata file), held in a ring while the deduplication
// database answers, so that they leave it in the order of the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/AutoMemory.h"
#include "formats/SIRecords.h"

inline constexpr int32_t DATA_BLOCK_STATE_FILLING = -1;
inline constexpr int32_t DATA_BLOCK_STATE_PENDING = 0;
inline constexpr int32_t DATA_BLOCK_STATE_COMPLETE = 1;

struct SDataBlock {
    SDataBlock() = default;
    SDataBlock(SDataBlock const& other) = default;
    SDataBlock& operator=(SDataBlock const& other) = default;

    CAutoMemory<char> Buffer;
    uint32_t BytesUsed = 0;
    int32_t State = DATA_BLOCK_STATE_FILLING;
    int32_t Type = -1;  // 0 records for the chunk metadata file, 1 deduplicable data
    CPrimaryRecord Primary;
    CSecondaryRecord Secondary;
    bool bIsNew = false;
    int32_t Index = -1;
    uint64_t ItemAfOffset = 0;
    uint64_t SeqNo = 0;
    int32_t AllocLine = 0;
    uint32_t MaxSize = 0;
    uint32_t KeepSize = 0;
    uint32_t PendingAddRefs = 0;
};

struct SDataBlockQ {
    std::vector<SDataBlock> vBlocks;
    int32_t iTailBlk = 0;
    int32_t iHeadBlk = 0;
    int32_t iPendingBlks = 0;
};

// Data of a signature record (0x140), every number in network order.
struct SPlSignatureBuffer {
    uint32_t Version = 0;
    uint32_t SignatureType = 0;
    uint32_t TagCount = 0;
    uint32_t Reserved = 0;
    uint64_t DataSize = 0;
    uint8_t Signature[64] = {};
};
static_assert(offsetof(SPlSignatureBuffer, SignatureType) == 4);
static_assert(offsetof(SPlSignatureBuffer, TagCount) == 8);
static_assert(offsetof(SPlSignatureBuffer, DataSize) == 16);
static_assert(offsetof(SPlSignatureBuffer, Signature) == 24);
static_assert(sizeof(SPlSignatureBuffer) == 88);
