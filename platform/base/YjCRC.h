#pragma once
// CRC accumulators. Both sums are part of on-media formats: CYjCRC32 is the reflected
// CRC-32 of zlib and gzip, CYjCRC64 is CRC-64/XZ. The state starts at all ones and the
// result is its complement, so any split of the input into updates gives the same sum.
#include <cstddef>
#include <cstdint>

class CYjCRC32 {
public:
    CYjCRC32() = default;
    void Reset() { m_uState = 0xFFFFFFFFu; }
    void UpdateCRC32(void const* data, size_t length);
    uint32_t GetCRC32() const { return ~m_uState; }
    // Whether the sum is computed a machine word at a time rather than byte by byte.
    static bool CheckWordByWord();

private:
    uint32_t m_uState = 0xFFFFFFFFu;
};

class CYjCRC64 {
public:
    CYjCRC64() = default;
    void Reset() { m_ullState = ~uint64_t{0}; }
    void UpdateCRC64(void const* data, size_t length);
    uint64_t GetCRC64() const { return ~m_ullState; }

private:
    uint64_t m_ullState = ~uint64_t{0};
};
