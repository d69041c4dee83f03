#pragma once
// The 128-byte header that opens every SFile container ("SFILHDR") and the NFILE
// container ("NFILHDR"), and the 16-byte data header ("10DHGAT") that opens each object
// in data files of the older reference-header scheme. Blocks follow an SFile's header
// back to back, so the first block of a new SFile starts at kSFileFirstBlockOffset.
#include <cstddef>
#include <cstdint>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/YjError.h"

namespace sifs {

inline constexpr char kSFileMagic[8] = "SFILHDR";
inline constexpr char kNFileMagic[8] = "NFILHDR";
inline constexpr char kDataHeaderSignature[8] = "10DHGAT";
inline constexpr uint64_t kSFileFirstBlockOffset = sizeof(SDataFileHeader);
// Version a store writes; 2 and above mean a compaction map follows the header.
inline constexpr uint32_t kSFileWrittenVersion = 1;
inline constexpr uint32_t kSFileCompactedVersion = 2;

// The header of a new SFile as it goes to disk (version in network order).
SDataFileHeader MakeSFileHeader();

// Reads a data-file header from the first bytes of a file into host order. The magic is
// compared as text, its NUL included ("SFILHDR" followed by anything else does not
// match). Fewer than 128 bytes or another magic: a corrupt-data error (1204) whose text
// names what was found.
CYjError ParseDataFileHeader(void const* bytes, size_t length, char const (&magic)[8], SDataFileHeader* header);

// Checks the data header at an object's offset: only the signature decides.
CYjError CheckDataHeader(void const* bytes, size_t length);

}  // namespace sifs
