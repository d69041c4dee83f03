#include "common/AsyncMsgQueue.h"

// The query-and-insert ring is built here once; the link-check ring is instantiated
// where its message type lives.
template class CAsyncMsgQueue<CQueryAndInsertAsyncMsg>;
