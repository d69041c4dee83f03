#pragma once
// A client's answer for a block it deduplicated at the source, as its signature record
// carries it: the kind of answer in the flags, the records in network order.
#include <cstdint>

#include "platform/base/ZqByteOrder.h"
#include "platform/sidb/SIDBMessages.h"
#include "platform/sidb/SIDBRecords.h"

namespace zqtest {

inline constexpr uint32_t kKindOrdinary = 1;
inline constexpr uint32_t kKindCacheDb = 2;
inline constexpr uint32_t kKindSealedStore = 3;

inline SIDBQueryAndInsertSignaturesResponseParam ClientAnswer(CPrimaryRecord p, CSecondaryRecord s, uint32_t kind,
                                                              bool inserted) {
    SIDBQueryAndInsertSignaturesResponseParam r;
    ConvertByteOrder(&p);
    ConvertByteOrder(&s);
    r.uFlags = zqbe::ToBE(kind);
    r.bInserted = inserted ? 1 : 0;
    r.Primary = p;
    r.Secondary = s;
    return r;
}

}  // namespace zqtest
