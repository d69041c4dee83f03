#pragma once
// Bytes that look random and come back the same for a seed: data that does not compress and
// in which every 16-byte string is found once, so that a search lands where meant.
#include <cstddef>
#include <cstdint>
#include <string>

namespace hostkit {

inline std::string Noise(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return s;
}

}  // namespace hostkit
