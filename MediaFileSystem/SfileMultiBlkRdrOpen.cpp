// SFile opening of the multi-block reader: mount path and path, file-system parameters,
// inline or asynchronous reading, opens with retries and compaction recovery, scale-out
// limits, and the reader's I/O managers.
#include "MediaFileSystem/SfileMultiBlkRdr.h"

#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"

bool CSfileMultiBlkRdr::MoverIsCloud() const { return false; }
uint64_t CSfileMultiBlkRdr::MoverMediaSizeKB() const { return 0; }
int64_t CSfileMultiBlkRdr::MoverJobId() const { return 0; }

int CSfileMultiBlkRdr::OpenSfileRecord(SFileInfoCached& record) {
    record.m_iError = LOOK_AHEAD_ERROR_GETTING_MP_INFO;
    return -1;
}

CAsyncIoManager2* CSfileMultiBlkRdr::InitializeIoMgr(EIoMgrType) { return nullptr; }

void CSfileMultiBlkRdr::DeInitializeIoMgr() {}

void CSfileMultiBlkRdr::LogOpenTimes(char const*) {}
