#pragma once
// The one big-endian codec. Every binary record on media and every pipeline header is
// big-endian; conversions go through here, field by field, following the struct
// declarations, so no second list of offsets can drift from the layout.
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zqbe {

namespace detail {
template <typename T, bool = std::is_enum_v<T>>
struct Integer {
    using type = T;
};
template <typename T>
struct Integer<T, true> {
    using type = std::underlying_type_t<T>;
};
}  // namespace detail

template <typename T>
constexpr T Swap(T v) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
    using U = std::make_unsigned_t<typename detail::Integer<T>::type>;
    auto u = static_cast<U>(v);
    if constexpr (sizeof(U) == 2) u = __builtin_bswap16(u);
    else if constexpr (sizeof(U) == 4) u = __builtin_bswap32(u);
    else if constexpr (sizeof(U) == 8) u = __builtin_bswap64(u);
    return static_cast<T>(u);
}

// Host order to big-endian and back: the same operation in both directions.
template <typename T>
constexpr T ToBE(T v) {
    if constexpr (std::endian::native == std::endian::big || sizeof(T) == 1) return v;
    else return Swap(v);
}
template <typename T>
constexpr T FromBE(T v) {
    return ToBE(v);
}

// Converts each named field in place (either direction).
template <typename... T>
constexpr void Flip(T&... fields) {
    ((fields = ToBE(fields)), ...);
}

// Unaligned access to a big-endian value at p.
template <typename T>
inline T Load(void const* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return FromBE(v);
}
template <typename T>
inline void Store(void* p, T v) {
    v = ToBE(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace zqbe
