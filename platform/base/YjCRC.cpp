#include "platform/base/YjCRC.h"

#include <isa-l/crc.h>
#include <isa-l/crc64.h>

// The ISA-L routines complement the value on the way in and on the way out; undoing
// both keeps our state the raw register, which is what chaining updates needs.

void CYjCRC32::UpdateCRC32(void const* data, size_t length) {
    if (!data || length == 0) return;
    m_uState = ~crc32_gzip_refl(~m_uState, static_cast<unsigned char const*>(data), length);
}

bool CYjCRC32::CheckWordByWord() {
    // ISA-L folds whole words (carry-less multiply or its word-wise fallback), never bytes.
    return true;
}

void CYjCRC64::UpdateCRC64(void const* data, size_t length) {
    if (!data || length == 0) return;
    m_ullState = ~crc64_ecma_refl(~m_ullState, static_cast<unsigned char const*>(data), length);
}
