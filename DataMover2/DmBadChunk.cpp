// Reporting a chunk that cannot be read back correctly.
#include <vector>

#include "DataMover2/DataMoverBase.h"

// Reports the current chunk as bad through StoreBadChunkInfoInDB. A chunk id of 0 means there is
// nothing to report and counts as success; a failed store gives -1.
int DataMoverBaseTapeCat::MarkJobAsVerificationFailed() {
    long long const chunkId = m_chunkInfo.getChunkId();
    if (chunkId == 0) return 0;
    std::vector<unsigned long long> chunks{static_cast<unsigned long long>(chunkId)};
    if (StoreBadChunkInfoInDB(nullptr, &chunks, nullptr) != 0) {
        ZQlog(m_pLogDef, 1, "%s: Failed to Mark Job as Failed.", "MarkJobAsVerificationFailed");
        return -1;
    }
    ZQlog(m_pLogDef, 1, "%s: Marked Job as verification Failed.", "MarkJobAsVerificationFailed");
    return 0;
}
