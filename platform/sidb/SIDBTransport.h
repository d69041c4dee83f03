#pragma once
// What travels between a client's caller and its answerer thread: a request with a copy of
// its records taken when it is sent, and an answer with the records the database gave
// back. The answerer never writes into a caller's records; Receive does, on the caller's
// thread.
#include <cstdint>
#include <functional>

#include "platform/sidb/SIDBRecords.h"

enum class SIDBRequestKind : uint8_t {
    Plain,           // answered from the script or empty
    QueryAndInsert,  // one data block's signature
    LinkCheck,       // whether the database knows a primary
    AddReference,    // a new secondary for a committed primary
    SignatureQuery,  // a readless copy's query: whether the target holds a block
};

struct SIDBRequest {
    SIDBRequestKind kind = SIDBRequestKind::Plain;
    CPrimaryRecord primary;
    CSecondaryRecord secondary;
};

struct SIDBAnswer {
    int rc = 0;           // what Receive returns
    int32_t error = 0;    // the answer's error code
    uint32_t value = 0;   // exists / inserted flag; a signature query's status
    uint64_t id = 0;      // primary id
    bool hasRecords = false;  // primary and secondary below are the database's answer
    CPrimaryRecord primary;
    CSecondaryRecord secondary;
};

// A look, by the client's user, at a committed primary's block before an answer references
// it: 1 the block is where its record says, 0 it is gone (its chunk is then recorded as bad
// and the primary is not referenced), -1 that cannot be told (it is referenced as before).
// Called on the client's answerer thread.
using SIDBBlockCheck = std::function<int(CPrimaryRecord const&)>;
