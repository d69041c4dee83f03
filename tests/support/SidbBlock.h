#pragma once
// A block's primary record as the mover fills it before asking the dedup engine: `sig` makes
// the signature; chunk 500 on volume 21, mount path 4, archive file 9.
#include <cstddef>
#include <cstdint>

#include "platform/sidb/SIDBRecords.h"

namespace zqtest {

inline CPrimaryRecord SidbBlock(int sig, uint64_t size = 1000, uint32_t tags = 2, uint32_t type = 1) {
    CPrimaryRecord p;
    for (size_t i = 0; i < sizeof p.signature; ++i) p.signature[i] = static_cast<uint8_t>(sig * 31 + i * 7);
    p.flags = 0x40 | type;
    p.size = size;
    p.tagHeaderCount = tags;
    p.chunkId = 500;
    p.volumeId = 21;
    p.mountPathId = 4;
    p.archiveFileId = 9;
    return p;
}

}  // namespace zqtest
