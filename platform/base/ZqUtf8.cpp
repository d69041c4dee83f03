/*
 * Decodes one code point per call: the lead byte fixes the length and the range of the second
 * byte, and each later byte must be a continuation byte.
 */
#include "platform/base/ZqUtf8.h"

namespace {
bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

bool ZqUtf8Next(char const* text, size_t size, size_t& at, char32_t& codePoint) {
    if (at >= size) return false;
    auto const* p = reinterpret_cast<unsigned char const*>(text) + at;
    size_t const left = size - at;
    unsigned char const b0 = p[0];
    if (b0 < 0x80) {
        codePoint = b0;
        at += 1;
        return true;
    }
    size_t length;
    char32_t cp;
    // The second byte's range shuts out overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return false;
    }
    // Comes before p[1] is read, so a cut sequence never causes a read past size.
    if (left < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (size_t i = 1; i < length; ++i) {
        if (!Continuation(p[i])) return false;
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    codePoint = cp;
    at += length;
    return true;
}
