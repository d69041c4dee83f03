#pragma once
// The platform's string and the directory-walk entry that carries one.
#include <cstddef>
#include <cstdint>
#include <string>

class CYjString {
public:
    CYjString() = default;
    CYjString(char const* text) { if (text) Append(text, std::char_traits<char>::length(text)); }
    CYjString(char const* text, size_t length) { Append(text, length); }
    CYjString(CYjString const&) = default;
    CYjString(CYjString&&) noexcept = default;
    CYjString& operator=(CYjString const&) = default;
    CYjString& operator=(CYjString&&) noexcept = default;
    CYjString& operator=(char const* text);

    // "" when empty, never null.
    char const* c_str() const { return m_nLength == 0 ? "" : m_buffer.c_str(); }
    operator char const*() const { return c_str(); }

    size_t Length() const { return m_nLength; }
    bool IsEmpty() const { return m_nLength == 0; }

    // Appends length bytes of text; a null text appends nothing.
    CYjString& Append(char const* text, size_t length);
    CYjString& operator+=(char const* text);
    CYjString& operator+=(CYjString const& other) { return Append(other.c_str(), other.Length()); }

private:
    std::string m_buffer;
    size_t m_nLength = 0;
};

// One entry of a directory walk; callers mostly read the name.
struct SYjDirEntry {
    enum Kind : int32_t { eFile = 0, eDirectory = 1, eOther = 2 };

    CYjString m_Name;
    Kind m_Kind = eFile;
    uint64_t m_Size = 0;
};
