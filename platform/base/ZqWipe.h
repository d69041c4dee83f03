#pragma once
// The one way to wipe memory that held a secret (a password, key or key text): the
// compiler may not drop it as a dead store.
#include <cstddef>
#include <cstring>
#include <string>

void ZqWipe(void* p, size_t n);

// The whole capacity: a shorter value may have left older secret bytes behind it.
inline void ZqWipe(std::string& s) {
    if (s.capacity() > 0) ZqWipe(s.data(), s.capacity());
    s.clear();
}

// A NUL-terminated text up to its terminator.
inline void ZqWipeText(char* text) {
    if (text) ZqWipe(text, std::strlen(text));
}
