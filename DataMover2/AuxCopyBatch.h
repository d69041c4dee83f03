#pragma once
// The layout of an auxiliary-copy record batch, shared by the movers that fill one.
#include <algorithm>

namespace auxbatch {

// A batch ends once the next record would start closer than this to its end.
inline constexpr int kMargin = 2144;
// Records of a batch start at multiples of this from its start.
inline constexpr int kAlignment = 8;

// The batch bytes used once a record ends at `end`: up to the next multiple of kAlignment,
// never past the caller's buffer. A buffer whose size is no multiple of kAlignment leaves
// its last record no room for the pad; none follows it, since the margin closes the batch.
inline int UsedAfterRecord(int end, int bufferSize) {
    return std::min((end + kAlignment - 1) / kAlignment * kAlignment, bufferSize);
}

}  // namespace auxbatch
