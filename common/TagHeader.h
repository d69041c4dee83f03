#pragma once
// Pipeline tag header and the byte-order conversions of the stream records.
//
// A backup stream is a sequence of records: a 96-byte tag header in network byte order
// followed by the record's data. Headers sit at any offset inside pipeline buffers, so
// the struct is packed (alignment 1) and may be laid over any byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/base/ZqByteOrder.h"

constexpr char kTagHeaderMagic[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', '\0'};
// A header and its stored data together.
constexpr uint32_t kMaxTagRecordBytes = 0x10000;

// Record types (buf_type) the library tells apart.
constexpr uint32_t PL_DATA = 2;
// File-system header, the record that starts each item.
constexpr uint32_t PL_FS_HDR = 0x80;
// Ends a walk of a chunk's links when the link reader is asked to stop there.
constexpr uint32_t kStopRecordType = 0x82;
// Records that deduplicated storage adds to the stream.
constexpr uint32_t PL_DM_SI_METADATA_OFFSET_HDR = 0x8a;
constexpr uint32_t PL_DM_SI_METADATA_REF_HDR_START = 0x8b;
constexpr uint32_t PL_DM_SI_METADATA_REF_HDR_END = 0x8c;
constexpr uint32_t PL_DM_SI_LINK = 0x8d;
constexpr uint32_t PL_DM_SI_START = 0x8e;
constexpr uint32_t PL_DM_SI_END = 0x8f;
// Fills a staging block behind a chunk header; carries no logical bytes.
constexpr uint32_t PL_SDM_PADDING = 0x98;
// Counted with its data size as logical bytes, as PL_DATA is.
constexpr uint32_t kLogicalDataRecordType = 0x9d;
// Item header of another kind; starts an item as PL_FS_HDR does.
constexpr uint32_t PL_SQL_DB_HDR = 0x12d;
// Signature that completes the preceding deduplicable data.
constexpr uint32_t PL_FS_SIGNATURE = 0x140;
// Signature with ready records from a client that deduplicates at the source.
constexpr uint32_t kClientSignatureRecordType = 0x142;

// Flag bits of the flags word at offset 0x48.
constexpr uint32_t TAG_FLAG_DEDUPABLE = 0x1;
constexpr uint32_t TAG_FLAG_CRC_PRESENT = 0x2;
constexpr uint32_t TAG_FLAG_CHUNKID_VALID = 0x40;
constexpr uint32_t TAG_FLAG_SUBSTITUTE = 0x80;
// A data record of a block whose signature the signature-query copy hands over after it.
constexpr uint32_t TAG_FLAG_LINKED_DATA = 0x20;
// Flags a data record restored outside a link loses: deduplicable, and its companion bit.
constexpr uint32_t TAG_FLAGS_DEDUP = TAG_FLAG_DEDUPABLE | 0x4;

struct __attribute__((packed)) _PIPE_LINE_TAG_HEADER {
    char magic[8];              // "TAGHD01" and NUL
    uint64_t chunk_id;          // chunk the record was read from (valid with flag 0x40)
    uint64_t seq_no;            // record number within its archive file
    uint8_t enc_param1[8];      // carried unchanged
    uint32_t buf_type;          // record type
    uint32_t data_size;         // logical size of the data
    uint32_t stored_size;       // bytes that follow the header; 0 = data_size
    uint32_t afile_id;          // archive file; 0 = not named by the stream
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t next_hdr_offset;   // next header in the writer's buffer; 0 = last
    uint32_t enc_word;          // upper 16 bits set: data encrypted
    uint8_t reserved3;
    uint8_t reserved4[2];
    uint8_t reserved5;
    uint32_t stored_form;       // 1 when stored and data sizes differ
    uint32_t flags;             // TAG_FLAG_*
    uint8_t enc_param2[4];      // carried unchanged
    uint32_t key_ref;           // key reference, or the archive file the restore writes
    uint8_t reserved6[8];
    uint32_t crc32;             // CRC-32 of bytes 0..91 followed by the data
};
typedef _PIPE_LINE_TAG_HEADER tag_header_t;

static_assert(sizeof(_PIPE_LINE_TAG_HEADER) == 96);
constexpr int kTagHeaderSize = static_cast<int>(sizeof(_PIPE_LINE_TAG_HEADER));
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, magic) == 0x00);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, chunk_id) == 0x08);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, seq_no) == 0x10);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, enc_param1) == 0x18);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, buf_type) == 0x20);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, data_size) == 0x24);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, stored_size) == 0x28);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, afile_id) == 0x2c);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, reserved1) == 0x30);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, reserved2) == 0x34);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, next_hdr_offset) == 0x38);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, enc_word) == 0x3c);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, reserved3) == 0x40);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, reserved4) == 0x41);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, reserved5) == 0x43);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, stored_form) == 0x44);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, flags) == 0x48);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, enc_param2) == 0x4c);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, key_ref) == 0x50);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, reserved6) == 0x54);
static_assert(offsetof(_PIPE_LINE_TAG_HEADER, crc32) == 0x5c);
static_assert(alignof(_PIPE_LINE_TAG_HEADER) == 1);

// A header in network order with its magic and these fields; every other byte is zero.
_PIPE_LINE_TAG_HEADER MakeTagHeader(uint32_t type, uint32_t dataSize, uint32_t archiveFileId, uint64_t seqNo = 0,
                                    uint32_t nextOffset = 0);

// The magic text opens a header; its closing NUL is not part of the check.
inline bool HasTagHeaderMagic(_PIPE_LINE_TAG_HEADER const& h) {
    return std::memcmp(h.magic, kTagHeaderMagic, sizeof kTagHeaderMagic - 1) == 0;
}

// Bytes that follow a header on media (in host order): its stored size, else its data size.
inline int64_t StoredDataLength(_PIPE_LINE_TAG_HEADER const& h) { return h.stored_size ? h.stored_size : h.data_size; }

inline _PIPE_LINE_TAG_HEADER* TagHeaderAt(char* p) { return reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(p); }

// File header of another module; big-endian in its numeric part, text after it.
struct JXFileHeader {
    uint32_t uVersion;
    uint32_t u32_04;
    uint32_t u32_08;
    uint32_t u32_0c;
    uint64_t u64_10;
    uint64_t u64_18;
    uint64_t u64_20;
    uint32_t u32_28;
    uint32_t u32_2c;
    uint64_t ullFlags;
    uint64_t u64_38;
    uint64_t u64_40;
    uint64_t u64_48;
    uint64_t u64_50;
    uint64_t u64_58;
    uint32_t u32_60;
    uint8_t raw_64[4];
    uint32_t u32_68;
    uint32_t u32_6c;
    uint8_t raw_70[4];
    uint32_t u32_74;
    uint8_t raw_78[4];
    uint32_t u32_7c;
    uint32_t uAppType;
    char szText[1028];
};
static_assert(sizeof(JXFileHeader) == 1160);
static_assert(offsetof(JXFileHeader, u64_10) == 0x10);
static_assert(offsetof(JXFileHeader, u32_28) == 0x28);
static_assert(offsetof(JXFileHeader, ullFlags) == 0x30);
static_assert(offsetof(JXFileHeader, u64_58) == 0x58);
static_assert(offsetof(JXFileHeader, u32_60) == 0x60);
static_assert(offsetof(JXFileHeader, raw_64) == 0x64);
static_assert(offsetof(JXFileHeader, u32_68) == 0x68);
static_assert(offsetof(JXFileHeader, raw_70) == 0x70);
static_assert(offsetof(JXFileHeader, u32_74) == 0x74);
static_assert(offsetof(JXFileHeader, raw_78) == 0x78);
static_assert(offsetof(JXFileHeader, u32_7c) == 0x7c);
static_assert(offsetof(JXFileHeader, uAppType) == 0x80);
static_assert(offsetof(JXFileHeader, szText) == 0x84);
// The bit of JXFileHeader::ullFlags that tells the mover to keep none of the file's records.
constexpr uint64_t kFsHdrSkipRecords = 0x20000000000000ull;

struct JXFileSigOptHeader {
    uint8_t bytes[148];
};
static_assert(sizeof(JXFileSigOptHeader) == 148);

extern "C" {
// Host-order copy of a network-order header; 0, or -1 for a null pointer or a source
// that does not begin with "TAGHD01" (the destination is then untouched). Destination
// and source may be the same header.
int convertFromntohTagHeader(_PIPE_LINE_TAG_HEADER* pDst, _PIPE_LINE_TAG_HEADER const* pSrc);
// Network to host order of a 64-bit value (and back: the operation is its own inverse).
uint64_t ntohll(uint64_t value);

void InitializeJXFileHeader(JXFileHeader* pHdr);
void ConvertJXFileHeaderByteOrderInPlace(JXFileHeader* pHdr);
// 0; -1 for a null pointer.
int ConvertJXFileHeaderByteOrder(JXFileHeader const* pSrc, JXFileHeader* pDst);
void JXFileHeaderVersionFix(JXFileHeader* pHdr);
// 0; -1 for a null pointer.
int NetToHostJXFileSigOptHeader(JXFileSigOptHeader const* pSrc, JXFileSigOptHeader* pDst);

// CRC of a network-order record: the header's first 92 bytes followed by its data (stored
// size, else data size, bytes). Store: the data follows the header in the same buffer;
// sets the CRC-present flag, then stores the CRC big-endian at offset 92. 0, or -1 for a
// null header or a record larger than 64 KiB.
int CalcAndStoreCrc32(_PIPE_LINE_TAG_HEADER* pHdrNBO);
// Check: 0 when the stored CRC matches, or when the header carries no CRC and bRequireCrc
// is false; 1 on a mismatch or a missing CRC that was required; -1 for a null pointer or
// a record larger than 64 KiB.
int CalcAndCheckCrc32(_PIPE_LINE_TAG_HEADER const* pHdrNBO, void const* pData, bool bRequireCrc);
}

// Data bytes that follow a network-order header: stored size, else data size.
inline uint32_t TagDataLengthNBO(_PIPE_LINE_TAG_HEADER const* pHdrNBO) {
    uint32_t const stored = zqbe::FromBE(pHdrNBO->stored_size);
    return stored ? stored : zqbe::FromBE(pHdrNBO->data_size);
}
