#pragma once
// CRC-32 of tag records: the standard reflected CRC-32 (check value of "123456789" is
// 0xCBF43926), starting from all ones and returning the complement.
#include <cstddef>
#include <cstdint>

inline uint32_t TagCrc32Init() { return 0xFFFFFFFFu; }
uint32_t TagCrc32Update(uint32_t state, void const* data, size_t len);
inline uint32_t TagCrc32Final(uint32_t state) { return ~state; }
