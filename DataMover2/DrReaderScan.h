#pragma once
// Pieces shared by the DR scans of the plain and the deduplicating mover: what an object at a
// file number is, the buffer its text is read into, and what the parse made of it.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "DataMover2/ChunkInfo.h"
#include "platform/base/ZqWipe.h"

namespace drscan {

// Kinds of object a scan step tells apart by their first bytes (a chunk header is kind 2,
// which is no record type of its own).
enum DrObjectKind { kDrNone = 0, kDrArchFileHeader = 1, kDrChunkHeader = 2, kDrArchFileTrailer = 3, kDrChunkMapTrailer = 4 };

inline DrObjectKind Classify(char const* bytes, int length) {
    if (ChunkInfo::IsArchiveHeader(bytes, length)) return kDrArchFileHeader;
    if (ChunkInfo::IsChunkHeader(bytes, length)) return kDrChunkHeader;
    if (ChunkInfo::IsArchiveTrailer(bytes, length)) return kDrArchFileTrailer;
    if (ChunkInfo::IsChunkMapTrailer(bytes, length)) return kDrChunkMapTrailer;
    return kDrNone;
}

// Copies a text into a fixed field, cut to leave room for its terminator.
template <size_t N>
void CopyCut(char (&dst)[N], std::string const& src) {
    size_t const n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// A zeroed buffer of size bytes and a terminator behind them; the texts from media carry
// none of their own. Its bytes are wiped when it goes: a trailer holds key texts.
struct DrTextBuffer {
    explicit DrTextBuffer(size_t n) : size(n), bytes(new (std::nothrow) char[n + 1]()) {}
    ~DrTextBuffer() {
        if (bytes) ZqWipe(bytes.get(), size + 1);
    }
    DrTextBuffer(DrTextBuffer const&) = delete;
    DrTextBuffer& operator=(DrTextBuffer const&) = delete;
    size_t size;
    std::unique_ptr<char[]> bytes;
};

// What a scan step read and parsed at one file number.
struct DrScanObject {
    DrObjectKind kind = kDrNone;
    ChunkHeaderOnMedia header;
    ChunkMapTrailerInfo trailer;
};

}  // namespace drscan
