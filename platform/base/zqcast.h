#pragma once
// Casts for printf formats: lld for "%lld", llu for "%llu", lu for "%lu". Unsigned
// arguments narrower than the target are widened with zeros, others pass unchanged.
#include <concepts>

namespace zqcast {

template <std::integral T>
constexpr long long lld(T value) {
    return static_cast<long long>(value);
}

template <std::integral T>
constexpr unsigned long long llu(T value) {
    return static_cast<unsigned long long>(value);
}

template <std::integral T>
constexpr unsigned long lu(T value) {
    return static_cast<unsigned long>(value);
}

}  // namespace zqcast
