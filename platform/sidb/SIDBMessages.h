#pragma once
// Request and answer records of the deduplication-database client. Constructors zero
// every byte (padding is spelled out).
#include <cstddef>
#include <cstdint>

#include "platform/sidb/SIDBRecords.h"

// One signature query.
struct SIDBQueryAndInsertSignaturesRequestParam {
    uint32_t uQueryId = 0;
    uint32_t uPad0 = 0;
    CPrimaryRecord Primary;
    uint32_t uReserved[3] = {};
    uint8_t bSignatureQuery = 0;
    uint8_t Extra[13] = {};
    uint8_t Pad1[6] = {};
};
static_assert(offsetof(SIDBQueryAndInsertSignaturesRequestParam, Primary) == 8);
static_assert(offsetof(SIDBQueryAndInsertSignaturesRequestParam, uReserved) == 160);
static_assert(offsetof(SIDBQueryAndInsertSignaturesRequestParam, bSignatureQuery) == 172);
static_assert(sizeof(SIDBQueryAndInsertSignaturesRequestParam) == 192);

// One signature answer; also the 240-byte payload of a client-side signature record.
struct SIDBQueryAndInsertSignaturesResponseParam {
    uint32_t uFlags = 0;
    uint8_t bInserted = 0;
    uint8_t uStatus = 0;
    uint8_t Pad0[2] = {};
    CPrimaryRecord Primary;
    CSecondaryRecord Secondary;
    uint64_t ullCommitValue = 0;
    uint32_t uSignatureThreshold = 0;
    uint32_t uCommitValue2 = 0;
    uint8_t Extra[16] = {};
};
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, bInserted) == 4);
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, uStatus) == 5);
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, Primary) == 8);
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, Secondary) == 160);
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, ullCommitValue) == 208);
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, uSignatureThreshold) == 216);
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, uCommitValue2) == 220);
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, Extra) == 224);
static_assert(sizeof(SIDBQueryAndInsertSignaturesResponseParam) == 240);
// Kinds of a client-side answer: bits 0-7 of its uFlags.
constexpr uint32_t kAnswerKindMask = 0xff;
constexpr uint32_t kAnswerKindCacheDb = 2;
constexpr uint32_t kAnswerKindSealedStore = 3;

struct SIDBCommitAndUpdateRecordsRequestParam {
    uint32_t uFlags = 0;
    uint8_t bUpdate = 0;
    uint8_t Pad0[3] = {};
    CPrimaryRecord Primary;
    CSecondaryRecord Secondary;
    uint64_t ullCommitValue = 0;
    uint32_t uCommitValue2 = 0;
    uint8_t Extra[16] = {};
    uint8_t Pad1[4] = {};
};
static_assert(offsetof(SIDBCommitAndUpdateRecordsRequestParam, bUpdate) == 4);
static_assert(offsetof(SIDBCommitAndUpdateRecordsRequestParam, Primary) == 8);
static_assert(offsetof(SIDBCommitAndUpdateRecordsRequestParam, Secondary) == 160);
static_assert(offsetof(SIDBCommitAndUpdateRecordsRequestParam, ullCommitValue) == 208);
static_assert(offsetof(SIDBCommitAndUpdateRecordsRequestParam, uCommitValue2) == 216);
static_assert(offsetof(SIDBCommitAndUpdateRecordsRequestParam, Extra) == 220);
static_assert(sizeof(SIDBCommitAndUpdateRecordsRequestParam) == 240);

// One new primary to commit: its id and the location of its data (SFile number in the upper
// 32 bits, offset of its start tag in the lower).
struct SIDBCommitPrimaryData {
    uint64_t id = 0;
    uint64_t objMetaOffset = 0;
};
static_assert(offsetof(SIDBCommitPrimaryData, objMetaOffset) == 8);
static_assert(sizeof(SIDBCommitPrimaryData) == 16);
