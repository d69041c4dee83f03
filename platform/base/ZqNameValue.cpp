/*
 * Splits and builds settings lines, and compares text through one ASCII letter folding that does
 * not depend on the locale. The trimming and splitting functions return views into their input, so
 * the caller's text must outlive the results.
 */
#include "platform/base/ZqNameValue.h"

#include <algorithm>

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLetter(char a, char b) { return AsciiLower(a) == AsciiLower(b); }

}  // namespace

bool ZqIsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view ZqTrim(std::string_view s) {
    size_t const b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t const e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// For "a = b=c" the name is "a" and the value " b=c", because later '=' signs and the blank belong
// to the value.
std::optional<ZqNameValue> ZqSplitNameValue(std::string_view line) {
    size_t const eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return ZqNameValue{ZqTrim(line.substr(0, eq)), line.substr(eq + 1)};
}

std::string ZqFormatNameValue(std::string_view name, std::string_view value) {
    std::string line(name);
    line += " = ";
    line += value;
    return line;
}

std::string ZqFormatNameList(std::string_view name, std::vector<std::string> const& words) {
    std::string line(name);
    line += " =";
    for (auto const& w : words) {
        line += ' ';
        line += w;
    }
    return line;
}

bool ZqIEquals(std::string_view a, std::string_view b) {
    // The size test must come first, as std::equal reads b for the whole length of a.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameLetter);
}

bool ZqIStartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ZqIEquals(s.substr(0, prefix.size()), prefix);
}

bool ZqIContains(std::string_view s, std::string_view part) {
    // Without this line an empty part would not be found in an empty s, where the search returns
    // its end.
    if (part.empty()) return true;
    return std::search(s.begin(), s.end(), part.begin(), part.end(), SameLetter) != s.end();
}
