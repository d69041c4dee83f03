#pragma once
// The bytes of one block as the restore takes them out of the slots that cover it, once
// they are read; a gap in the covering fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/SfileMultiBlkRdr.h"

namespace zqtest {

template <class Byte = uint8_t>
std::vector<Byte> BlockFromSlots(SSfileBlock const* b) {
    std::vector<Byte> out(b->m_uBlockLen);
    uint64_t const first = b->m_ullPhysicalOffset;
    uint64_t const end = first + b->m_uBlockLen;
    uint64_t covered = first;
    for (IoSlot* s : b->m_vecSlots) {
        EXPECT_EQ(s->WaitForIO(true), 0);
        EXPECT_FALSE(s->LastError.IsError()) << s->LastError.AsString();
        uint64_t const from = std::max(covered, s->uOffset);
        uint64_t const to = std::min(end, s->uOffset + s->uBytesRead);
        if (from != covered || to <= from) break;
        std::copy(s->pBuffer + (from - s->uOffset), s->pBuffer + (to - s->uOffset), out.begin() + (from - first));
        covered = to;
    }
    EXPECT_EQ(covered, end) << "the slots leave part of the block unread";
    return out;
}

}  // namespace zqtest
