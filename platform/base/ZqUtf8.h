#pragma once
// Strict UTF-8, for texts that come from media and go into documents or rows: an overlong
// form, a surrogate, a value beyond U+10FFFF or a cut sequence is refused, never guessed at,
// so one name cannot stand for another.
#include <cstddef>

// Decodes the code point starting at text[at] and moves at past it; false, with at
// unchanged, when the bytes there are not well-formed UTF-8 or run past size.
bool ZqUtf8Next(char const* text, size_t size, size_t& at, char32_t& codePoint);
