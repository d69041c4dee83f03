#pragma once
// Byte helpers for index-file tests: big-endian stores, object images and the reference
// CRC-32.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/RefCrc.h"

namespace idxtest {

inline void PutBE64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) b[off + i] = static_cast<uint8_t>(v);
}

inline void PutBE32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) b[off + i] = static_cast<uint8_t>(v);
}

template <class T>
std::vector<uint8_t> Bytes(T const& obj) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &obj, sizeof(T));
    return b;
}

using zqtest::RefCrc32;

// A change file of the given body (version, count, records) with a correct CRC in front.
// Sized up front: g++ 12 at -O3 takes an insert at the end for an out-of-bounds copy.
inline std::vector<uint8_t> Journal(std::vector<uint8_t> const& body) {
    std::vector<uint8_t> j(4 + body.size());
    PutBE32(j, 0, RefCrc32(body.data(), body.size()));
    std::copy(body.begin(), body.end(), j.begin() + 4);
    return j;
}

}  // namespace idxtest
