/*
 * Builds stored index files in memory and reads them back through index objects whose inner state
 * is exposed. The record and header builders produce big-endian images with a reference CRC,
 * IndexImage places the records behind a header, and WriteFile puts the result on disk. The images
 * do not use the records' own conversion code, so an error there cannot cancel itself out. Record
 * fields are derived from the key, which lets a test tell from any record which one it got.
 */
#pragma once
// Index files built byte by byte for the lifecycle, journal, search and lock tests, and an
// index object whose inner state the tests may read.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/fs/FileInterface.h"
#include "tests/MediaFileSystem/IndexTestBytes.h"
#include "tests/support/FileBytes.h"
#include "tests/support/InChild.h"

namespace idxtest {

using zqtest::FileBytes;

// Truncating matters when a test replaces a longer file: no old bytes may remain behind the new
// ones.
inline void WriteFile(std::string const& path, std::vector<uint8_t> const& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(std::string const& path) { return ::access(path.c_str(), F_OK) == 0; }

enum class Crc { Good, Zero, Bad };

inline std::vector<uint8_t> HeaderImage(char const* signature, uint32_t version, uint32_t align, uint64_t total,
                                        Crc crc = Crc::Good, uint32_t engineId = 0) {
    std::vector<uint8_t> h(128, 0);
    // The terminator is copied too if it fits. A signature of eight or more characters is cut to
    // eight and has none.
    std::memcpy(h.data(), signature, std::min<size_t>(8, std::strlen(signature) + 1));
    PutBE32(h, 8, version);
    PutBE64(h, 24, total);
    PutBE32(h, 32, align);
    PutBE32(h, 36, engineId);
    // The CRC covers the 124 bytes before it, so it has to be computed after all other fields are
    // stored.
    uint32_t const good = RefCrc32(h.data(), 124);
    // Flipping a single bit guarantees that the Bad value differs from the right one.
    PutBE32(h, 124, crc == Crc::Good ? good : crc == Crc::Zero ? 0 : good ^ 0x8000);
    return h;
}

// Stored image of an SFILIDX record with the given key.
inline std::vector<uint8_t> SFileRecordImage(uint64_t key, bool dummy = false) {
    // For key 2 the record holds 6, 2, 8192 and 14 in its key-derived eight-byte fields.
    std::vector<uint8_t> b(56, 0);
    PutBE64(b, 0, key * 3);
    PutBE64(b, 8, key);
    PutBE64(b, 16, key * 4096);
    PutBE64(b, 24, 4096 + 288);
    PutBE64(b, 32, key * 7);
    PutBE32(b, 40, static_cast<uint32_t>(key % 1000));
    PutBE32(b, 44, 1);
    // The CRC covers the first 48 bytes only. The dummy mark at 52 lies outside, so setting it
    // leaves the CRC valid.
    PutBE32(b, 48, RefCrc32(b.data(), 48));
    PutBE32(b, 52, dummy ? 1 : 0);
    return b;
}

// Stored image of an 80-byte (or, with `old`, 32-byte) CHNKIDX record with the given key.
inline std::vector<uint8_t> ChunkRecordImage(uint64_t key, bool old = false) {
    // Both layouts take the CRC over everything in front of it, 24 or 76 bytes. The old layout's
    // last word, at 28, stays zero and uncovered.
    std::vector<uint8_t> b(old ? 32 : 80, 0);
    PutBE64(b, 0, key);
    PutBE64(b, 8, key * 304);
    if (old) {
        PutBE32(b, 24, RefCrc32(b.data(), 24));
    } else {
        PutBE32(b, 76, RefCrc32(b.data(), 76));
    }
    return b;
}

// An index file of `records` (keys 1..n) behind the header, in the layout `align` selects.
inline std::vector<uint8_t> IndexImage(std::vector<uint8_t> header, uint32_t align,
                                       std::vector<std::vector<uint8_t>> const& records) {
    std::vector<uint8_t> out = std::move(header);
    if (records.empty()) return out;
    // The first record sets the entry size for all, so the records must be of equal length.
    uint32_t const e = static_cast<uint32_t>(records[0].size());
    for (size_t i = 0; i < records.size(); ++i) {
        uint64_t at = 128 + i * e;
        // With align 0 the records follow the 128-byte header directly. Otherwise the header has
        // the first page to itself and no record crosses a page end. With align 4096 and 56-byte
        // records, k is 73, so record 73 (counted from 0) starts at 8192. A non-zero align must be
        // at least one record long, or k would be 0.
        if (align) {
            uint64_t const k = align / e;
            at = align * (i / k) + (i % k) * e + align;
        }
        // Fills the rest of the header page and the unused end of each full page with zeros.
        if (out.size() < at) out.resize(at, 0);
        out.insert(out.end(), records[i].begin(), records[i].end());
    }
    return out;
}

inline std::vector<std::vector<uint8_t>> SFileRecords(uint64_t n) {
    std::vector<std::vector<uint8_t>> v;
    for (uint64_t k = 1; k <= n; ++k) v.push_back(SFileRecordImage(k));
    return v;
}

// Host-order twin of SFileRecordImage: the values must be kept equal in both. Crc keeps its
// constructed zero.
inline SSfileContainerIndexEntry SFileRecord(uint64_t key, bool dummy = false) {
    SSfileContainerIndexEntry r;
    r.ArchiveFileOffset = key * 3;
    r.ObjectNumber = key;
    r.SFileOffset = key * 4096;
    r.SizeOnDisk = 4096 + 288;
    r.PrimaryRecordId = key * 7;
    r.SFileNumber = static_cast<uint32_t>(key % 1000);
    r.Flags = 1;
    r.Dummy = dummy ? 1 : 0;
    return r;
}

// An index object whose inner state the tests read.
template <class R, const char* M>
class OpenIndex : public CIndexFile<R, M> {
    using Base = CIndexFile<R, M>;

public:
    using Base::Base;
    using Base::CheckAndApplyChangeFile;
    using Base::m_bChangeFileMode;
    using Base::m_bDirty;
    using Base::m_Hdr;
    using Base::m_KeyCache;
    using Base::m_KeyCacheValid;
    using Base::m_MaxPages;
    using Base::m_pFp;
    using Base::m_pMarloxLock;
    using Base::m_Pages;
    using Base::m_Size;
    using Base::m_Version;
    using Base::WriteChangeFile;
};

using SFileIndex = OpenIndex<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;
using ChunkIndex = OpenIndex<SChunkMetaDataIndexEntry, g_szChunkIndexHdrMagic>;
using Chunk90Index = OpenIndex<SChunkMetaDataIndexEntry90, g_szChunkIndexHdrMagic>;

// Keys of the live records, in file order.
template <class Index>
std::vector<uint64_t> WalkKeys(Index& idx, CYjError* error = nullptr) {
    std::vector<uint64_t> keys;
    int64_t pos = -1;
    SSfileContainerIndexEntry r;
    CYjError e = idx.GetFirstEntry(pos, r);
    // The walk ends on an error or when pos returns to -1. Keys read before an error are still
    // returned, so a caller that cares must pass `error`, which is also written on success.
    while (!e.IsError() && pos != -1) {
        keys.push_back(r.ObjectNumber);
        e = idx.GetNextEntry(pos, r);
    }
    if (error) *error = e;
    return keys;
}

using zqtest::InChild;

}  // namespace idxtest
