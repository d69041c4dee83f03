#pragma once
// "name = value" lines, the one text form of the platform's settings files (the registry,
// the tape lab's drive files), and the ASCII case-insensitive compares of names and paths.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Space or tab.
bool ZqIsBlank(char c);
// Without blanks at the front, nor blanks and line ends (CR, LF) at the back.
std::string_view ZqTrim(std::string_view s);

struct ZqNameValue {
    std::string_view name;   // trimmed
    std::string_view value;  // as it stands after the '=': each file decides on its blanks
};
// Splits a line at its first '='; nullopt when it has none.
std::optional<ZqNameValue> ZqSplitNameValue(std::string_view line);
// "name = value".
std::string ZqFormatNameValue(std::string_view name, std::string_view value);
// "name =" followed by " word" for each word, so that an empty list reads back empty.
std::string ZqFormatNameList(std::string_view name, std::vector<std::string> const& words);

// ASCII letters compared without regard to case; other bytes as they are.
bool ZqIEquals(std::string_view a, std::string_view b);
bool ZqIStartsWith(std::string_view s, std::string_view prefix);
bool ZqIContains(std::string_view s, std::string_view part);
