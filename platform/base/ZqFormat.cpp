/*
 * Formats in two passes, one to measure the text and one to write it.
 */
#include "platform/base/ZqFormat.h"

#include <cstdio>

std::string ZqVFormat(char const* format, va_list ap) {
    if (!format) return {};
    va_list copy;
    va_copy(copy, ap);
    // Measuring uses up its va_list, so it runs on a copy and ap stays fresh for the second pass.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), format, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

std::string ZqFormat(char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = ZqVFormat(format, ap);
    va_end(ap);
    return s;
}
