#pragma once
// Slot of a virtual operation as a host's interface counts it, for the tests that pin the
// fixed order of a virtual table.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zqtest {

// Offset-to-top and type info are slots 0 and 1, so the first virtual operation is slot 2.
template <class F>
long Slot(F f) {
    struct Rep {
        uintptr_t ptr;
        ptrdiff_t adj;
    };
    static_assert(sizeof(F) == sizeof(Rep));
    Rep r;
    std::memcpy(&r, &f, sizeof r);
    return static_cast<long>((r.ptr - 1) / sizeof(void*)) + 2;
}

}  // namespace zqtest
