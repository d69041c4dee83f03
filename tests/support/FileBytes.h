#pragma once
// Whole-file reads for the tests: a file's bytes as text or as a vector, empty when the file
// cannot be opened.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zqtest {

// The bytes of the file in a container of one-byte elements. Read in blocks: a byte at a time
// through stream iterators is slow in unoptimised test code, and the tests read back whole
// restored trees.
template <class Container>
Container ReadWhole(std::filesystem::path const& path) {
    static_assert(sizeof(typename Container::value_type) == 1);
    constexpr size_t kBlock = size_t{1} << 20;
    Container bytes;
    std::ifstream in(path, std::ios::binary);
    while (in) {
        size_t const at = bytes.size();
        bytes.resize(at + kBlock);
        in.read(reinterpret_cast<char*>(bytes.data()) + at, static_cast<std::streamsize>(kBlock));
        bytes.resize(at + static_cast<size_t>(in.gcount()));
    }
    return bytes;
}

inline std::string FileText(std::filesystem::path const& path) { return ReadWhole<std::string>(path); }

template <class Byte = char>
std::vector<Byte> FileBytes(std::filesystem::path const& path) {
    return ReadWhole<std::vector<Byte>>(path);
}

// Damage on media: the byte at offset inverted in place; false when it is not there.
inline bool FlipByte(std::filesystem::path const& path, uint64_t offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    char b = 0;
    f.seekg(static_cast<std::streamoff>(offset));
    if (!f.get(b)) return false;
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(~b));
    return static_cast<bool>(f.flush());
}

}  // namespace zqtest
