#pragma once
// Asynchronous request messages of the deduplication-database client.
#include <cstdint>

#include "platform/sidb/SIDBRecords.h"
#include "platform/sidb/SIDBTransport.h"

class CSIDBClientApi;

class CAsyncMsg {
public:
    CAsyncMsg() = default;
    virtual ~CAsyncMsg() = default;
    // Forgets the request and its answer.
    virtual void Reset();
    // Sends the request, with a copy of its records as they stand now; 0 on success.
    virtual int Submit(CSIDBClientApi* pApi);
    // Waits up to timeoutSec seconds for the answer: 0 when it is in, SIDB_ERR_TIMEOUT
    // when the time passed first, any other value as a failure.
    virtual int Receive(CSIDBClientApi* pApi, unsigned int timeoutSec);

    // Set when the answer is in.
    bool m_bCompleted = false;

protected:
    // What Submit sends.
    virtual SIDBRequest MakeRequest() const { return {}; }

    uint64_t m_ullRequestId = 0;
    SIDBAnswer m_Answer;
};

// A query about one primary record; the answer says whether the database knows it.
class CQueryAsyncMsg : public CAsyncMsg {
public:
    void Reset() override;
    int Receive(CSIDBClientApi* pApi, unsigned int timeoutSec) override;

    CPrimaryRecord Primary;  // the query, host order; a known block's stored record after the answer
    int32_t nErrorCode = 0;  // the answer's error code, 0 = success
    uint32_t uExists = 0;    // non-zero when the database knows the record

protected:
    SIDBRequest MakeRequest() const override;
};

// Query-and-insert of one data block's signature; the database reads the query from the
// two records and Receive writes its answer into them, on the caller's thread.
class CQueryAndInsertAsyncMsg : public CAsyncMsg {
public:
    void Reset() override;
    int Receive(CSIDBClientApi* pApi, unsigned int timeoutSec) override;

    uint32_t uCookie = 0;
    CPrimaryRecord* pPrimary = nullptr;
    CSecondaryRecord* pSecondary = nullptr;
    uint32_t uFlags = 0;
    int32_t nErrorCode = 0;
    // The signature became a new primary. Either way the primary's id is set; a duplicate
    // brings the stored block's record with its location.
    bool bInsertedNew = false;

protected:
    SIDBRequest MakeRequest() const override;
};
