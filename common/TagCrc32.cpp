#include "common/TagCrc32.h"

#include <isa-l/crc.h>

uint32_t TagCrc32Update(uint32_t state, void const* data, size_t len) {
    // ISA-L takes and returns the finished (complemented) value.
    uint32_t const finished = crc32_gzip_refl(~state, static_cast<unsigned char const*>(data), len);
    return ~finished;
}
