#pragma once
// The bytes of one block as the restore takes them out of the slots that cover it, once
// they are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/AsyncIoManager2.h"

namespace zqtest {

// The block's bytes, or false when a slot's read failed or the reads leave part of the
// block unread (a short read): bytes past what a slot read are never taken. `why` says
// which.
template <class Byte = uint8_t>
bool TryBlockFromSlots(SSfileBlock const* b, std::vector<Byte>& out, std::string* why = nullptr) {
    out.assign(b->m_uBlockLen, Byte{});
    uint64_t const first = b->m_ullPhysicalOffset;
    uint64_t const end = first + b->m_uBlockLen;
    uint64_t covered = first;
    for (IoSlot* s : b->m_vecSlots) {
        if (s->WaitForIO(true) != 0 || s->LastError.IsError()) {
            if (why) *why = "a slot's read failed: " + s->LastError.AsString();
            return false;
        }
        uint64_t const from = std::max(covered, s->uOffset);
        uint64_t const to = std::min(end, s->uOffset + s->uBytesRead);
        if (from != covered || to <= from) break;
        std::copy(s->pBuffer + (from - s->uOffset), s->pBuffer + (to - s->uOffset), out.begin() + (from - first));
        covered = to;
    }
    if (covered == end) return true;
    if (why) *why = "the slots leave part of the block unread";
    return false;
}

template <class Byte = uint8_t>
std::vector<Byte> BlockFromSlots(SSfileBlock const* b) {
    std::vector<Byte> out;
    std::string why;
    EXPECT_TRUE(TryBlockFromSlots(b, out, &why)) << why;
    return out;
}

}  // namespace zqtest
