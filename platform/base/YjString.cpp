#include "platform/base/YjString.h"

CYjString& CYjString::operator=(char const* text) {
    // The text may point into this string, so build the new value first.
    CYjString fresh(text);
    *this = std::move(fresh);
    return *this;
}

CYjString& CYjString::Append(char const* text, size_t length) {
    if (!text || length == 0) return *this;
    m_buffer.append(text, length);
    m_nLength = m_buffer.size();
    return *this;
}

CYjString& CYjString::operator+=(char const* text) {
    if (!text) return *this;
    return Append(text, std::char_traits<char>::length(text));
}
