#pragma once
// Bit-by-bit references of the two reflected CRCs (CRC-32, CRC-64/XZ), written apart from
// the platform's so that a test catches a wrong table or start value in either.
#include <cstddef>
#include <cstdint>

namespace zqtest {

// Polynomial 0xEDB88320, start all ones, result complemented.
inline uint32_t RefCrc32(void const* data, size_t n) {
    auto const* p = static_cast<unsigned char const*>(data);
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Polynomial 0xC96C5795D7870F42, start all ones, result complemented.
inline uint64_t RefCrc64(void const* data, size_t n) {
    auto const* p = static_cast<unsigned char const*>(data);
    uint64_t c = ~uint64_t{0};
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xC96C5795D7870F42ull & (0ull - (c & 1ull)));
    }
    return ~c;
}

}  // namespace zqtest
