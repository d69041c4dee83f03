#pragma once
// printf-style formatting into a std::string.
#include <cstdarg>
#include <string>

std::string ZqVFormat(char const* format, va_list ap);
std::string ZqFormat(char const* format, ...) __attribute__((format(printf, 1, 2)));
