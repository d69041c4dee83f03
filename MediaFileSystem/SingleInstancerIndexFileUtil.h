#pragma once
// Helpers shared by the source files of CIndexFile; not part of its interface.
#include <endian.h>

#include <cstddef>
#include <string>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/YjCRC.h"
#include "platform/server/MMErrorCodes.h"

namespace idxfile {

inline constexpr uint32_t kHeaderSize = sizeof(SIndexFileHeader);
inline constexpr uint32_t kHeaderCrcBytes = offsetof(SIndexFileHeader, Crc);
inline constexpr uint32_t kErrMisuse = 0x306;
inline constexpr uint32_t kErrPartialChangeFile = 0x757a;
inline constexpr uint32_t kErrUnknownVersion = 0x7f;
inline constexpr uint32_t kErrNoFileInterface = 0x9c4c;
inline constexpr uint32_t kErrLockRefused = 13;
inline constexpr uint32_t kErrNoDescriptor = 87;

// The header has no conversion of its own; the same swap serves both directions.
inline void SwapHeaderFields(SIndexFileHeader& h) {
    h.Version = htobe32(h.Version);
    h.Reserved = htobe32(h.Reserved);
    h.TotalEntries = htobe64(h.TotalEntries);
    h.DummyEntries = htobe64(h.DummyEntries);
    h.EngineId = htobe32(h.EngineId);
    h.AlignSize = htobe32(h.AlignSize);
}

inline uint32_t Crc32(void const* data, size_t length) {
    CYjCRC32 crc;
    crc.UpdateCRC32(data, length);
    return crc.GetCRC32();
}

// Error text for a log line; valid until the next call on this thread.
inline char const* Text(CYjError const& e) {
    thread_local std::string s;
    s = e.AsString();
    return s.c_str();
}

}  // namespace idxfile
