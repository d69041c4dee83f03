#pragma once
// The data file a reference header names, read by the restore path and by the SFile reader.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// The name as one inside the chunk folder: only its last component counts, and a name
// without its NUL within the field, or one that names no file, is damage.
inline bool ReferencedName(char const* field, size_t size, std::string& name) {
    char const* const end = static_cast<char const*>(std::memchr(field, '\0', size));
    if (!end) return false;
    std::string_view text(field, static_cast<size_t>(end - field));
    size_t const slash = text.rfind('/');
    if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
    if (text.empty() || text == "." || text == "..") return false;
    name.assign(text);
    return true;
}
