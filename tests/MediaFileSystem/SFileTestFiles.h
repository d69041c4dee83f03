#pragma once
// SFiles built byte by byte for the compaction-map tests: header, map header, entries and
// data at their fixed offsets, independent of the record declarations.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/MediaFileSystem/IndexTestBytes.h"

namespace sftest {

using idxtest::PutBE32;
using idxtest::PutBE64;
using idxtest::RefCrc32;

struct MapEntry {
    uint64_t logical;
    uint64_t physical;
    bool operator==(MapEntry const&) const = default;
};

// The stored entries of a map: two big-endian offsets and 8 reserved bytes each.
inline std::vector<uint8_t> EntryBytes(std::vector<MapEntry> const& entries) {
    std::vector<uint8_t> b(24 * entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        PutBE64(b, 24 * i, entries[i].logical);
        PutBE64(b, 24 * i + 8, entries[i].physical);
    }
    return b;
}

inline std::vector<uint8_t> SFileHeader(uint32_t version, char const* magic = "SFILHDR") {
    std::vector<uint8_t> h(128, 0);
    std::memcpy(h.data(), magic, std::min<size_t>(8, std::strlen(magic) + 1));
    PutBE32(h, 8, version);
    return h;
}

struct MapHeader {
    char const* magic = "10PMOC";
    uint32_t crc;
    uint32_t size;
    uint32_t count;
};

inline std::vector<uint8_t> MapHeaderBytes(MapHeader const& m) {
    std::vector<uint8_t> h(128, 0);
    std::memcpy(h.data(), m.magic, std::min<size_t>(8, std::strlen(m.magic) + 1));
    PutBE32(h, 8, m.crc);
    PutBE32(h, 12, m.size);
    PutBE32(h, 16, m.count);
    return h;
}

// The CRC a map header records for these entries.
inline uint32_t EntriesCrc(std::vector<MapEntry> const& entries) {
    std::vector<uint8_t> const e = EntryBytes(entries);
    return RefCrc32(e.data(), e.size());
}

// An SFile of SFileWithMap with its map header replaced.
inline std::vector<uint8_t> WithMapHeader(std::vector<uint8_t> sfile, MapHeader const& h) {
    std::vector<uint8_t> const bytes = MapHeaderBytes(h);
    std::copy(bytes.begin(), bytes.end(), sfile.begin() + 128);
    return sfile;
}

// A version-2 SFile carrying the map, with `dataBytes` of data behind it.
inline std::vector<uint8_t> SFileWithMap(std::vector<MapEntry> const& entries, size_t dataBytes = 0) {
    std::vector<uint8_t> out = SFileHeader(2);
    std::vector<uint8_t> const e = EntryBytes(entries);
    std::vector<uint8_t> const h = MapHeaderBytes({"10PMOC", RefCrc32(e.data(), e.size()),
                                                   static_cast<uint32_t>(e.size()),
                                                   static_cast<uint32_t>(entries.size())});
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), e.begin(), e.end());
    out.resize(out.size() + dataBytes, 0x5a);
    return out;
}

}  // namespace sftest
