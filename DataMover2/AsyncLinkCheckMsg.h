#pragma once
// One request of the readless copy's link-check queue: it asks the target store's
// deduplication database whether it knows the primary record of one link, and carries the
// link itself so that the answer can be turned into the link's substitute.
#include <cstddef>
#include <cstdint>

#include "common/TagHeader.h"
#include "formats/SIRecords.h"
#include "platform/sidb/AsyncMsg.h"
#include "platform/sidb/SIDBMessages.h"

// One answer of a signature query: the client library's answer block
// (SIDBQueryAndInsertSignaturesResponseParam, the query id in its first word) and 8 bytes
// more. A default answer is all zero.
struct _SignatureRespParam {
    uint32_t uQueryId = 0;
    uint8_t uStatus1 = 0;
    uint8_t uStatus2 = 0;
    uint8_t Pad[2] = {};
    CPrimaryRecord Primary;
    CSecondaryRecord Secondary;
    uint64_t ullReserved = 0;
    uint32_t uReserved1 = 0;
    uint32_t uReserved2 = 0;
    uint8_t Reserved3[16] = {};
    uint8_t Unused[8] = {};
};
static_assert(sizeof(_SignatureRespParam) == sizeof(SIDBQueryAndInsertSignaturesResponseParam) + 8);
static_assert(offsetof(_SignatureRespParam, uStatus1) == offsetof(SIDBQueryAndInsertSignaturesResponseParam, bInserted));
static_assert(offsetof(_SignatureRespParam, uStatus2) == offsetof(SIDBQueryAndInsertSignaturesResponseParam, uStatus));
static_assert(offsetof(_SignatureRespParam, Primary) == offsetof(SIDBQueryAndInsertSignaturesResponseParam, Primary));
static_assert(offsetof(_SignatureRespParam, Secondary) == offsetof(SIDBQueryAndInsertSignaturesResponseParam, Secondary));
static_assert(offsetof(_SignatureRespParam, ullReserved) == offsetof(SIDBQueryAndInsertSignaturesResponseParam, ullCommitValue));
static_assert(offsetof(_SignatureRespParam, uReserved1) == offsetof(SIDBQueryAndInsertSignaturesResponseParam, uSignatureThreshold));
static_assert(offsetof(_SignatureRespParam, uReserved2) == offsetof(SIDBQueryAndInsertSignaturesResponseParam, uCommitValue2));
static_assert(offsetof(_SignatureRespParam, Reserved3) == offsetof(SIDBQueryAndInsertSignaturesResponseParam, Extra));

// The link of one outstanding signature query.
struct _QueryMessageProp {
    uint32_t uQueryId = 0;
    _PIPE_LINE_TAG_HEADER TagHdrNBO{};
    SILinkHdr LinkNBO{};
};

class CAsyncLinkCheckMsg : public CQueryAsyncMsg {
public:
    CAsyncLinkCheckMsg();
    ~CAsyncLinkCheckMsg() override = default;
    CAsyncLinkCheckMsg(CAsyncLinkCheckMsg const&) = default;
    CAsyncLinkCheckMsg& operator=(CAsyncLinkCheckMsg const&) = default;

    // Queries the primary record of LinkNBO, turned to host order.
    int Submit(CSIDBClientApi* pApi) override;

    _SignatureRespParam SigResp;
    _PIPE_LINE_TAG_HEADER TagHdrNBO;  // the link tag's header, network order
    SILinkHdr LinkNBO;                // the link, network order
};
