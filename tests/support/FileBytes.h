#pragma once
// Whole-file reads for the tests: a file's bytes as text or as a vector, empty when the file
// cannot be opened.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zqtest {

// The bytes of the file in a container of one-byte elements.
template <class Container>
Container ReadWhole(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return Container(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string FileText(std::filesystem::path const& path) { return ReadWhole<std::string>(path); }

template <class Byte = char>
std::vector<Byte> FileBytes(std::filesystem::path const& path) {
    return ReadWhole<std::vector<Byte>>(path);
}

}  // namespace zqtest
