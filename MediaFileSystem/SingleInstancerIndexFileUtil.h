#pragma once
// Helpers shared by the source files of CIndexFile; not part of its interface.
#include <cstddef>
#include <string>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/WinErrorCodes.h"
#include "platform/base/YjCRC.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/server/MMErrorCodes.h"

namespace idxfile {

inline constexpr uint32_t kHeaderSize = sizeof(SIndexFileHeader);
inline constexpr uint32_t kHeaderCrcBytes = offsetof(SIndexFileHeader, Crc);
// System-error numbers (with a text) of the index files.
inline constexpr uint32_t kErrMisuse = WinErr::kMisuse;
inline constexpr uint32_t kErrLockRefused = 13;
inline constexpr uint32_t kErrNoDescriptor = WinErr::kInvalidParameter;

// The header has no conversion of its own; the same flip serves both directions. The
// signature, the reserved bytes and the CRC are stored as they stand.
inline void FlipHeader(SIndexFileHeader& h) {
    zqbe::Flip(h.Version, h.Reserved, h.DummyEntries, h.TotalEntries, h.AlignSize, h.EngineId);
}

inline uint32_t Crc32(void const* data, size_t length) {
    CYjCRC32 crc;
    crc.UpdateCRC32(data, length);
    return crc.GetCRC32();
}

// The object was built without file-system parameters: it has nothing to reach a file by.
inline CYjError NoFileInterface(FXCodeLocation const& where, std::string const& path) {
    return FXErrorUtil::ErrorMM(where, MMErr::kNoMediaObject, "Index file [%s] has no file interface", path.c_str());
}

// Error text for a log line; valid until the next call on this thread.
inline char const* Text(CYjError const& e) {
    thread_local std::string s;
    s = e.AsString();
    return s.c_str();
}

}  // namespace idxfile
