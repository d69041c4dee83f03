#pragma once
// Records of deduplicated chunks: the link that stands for a stored block in a chunk
// metadata file, and the reference header of the older per-object scheme. On media every
// number is big-endian; the records are laid out without padding, so the structs are the
// media images.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/TagHeader.h"
#include "platform/base/YjCRC.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/sidb/SIDBRecords.h"

// Primary flag: the block lies in an SFile container and objMetaOffset locates it.
constexpr uint32_t kPrimaryFlagInSFile = 0x40;
// Set by the writer with a new primary's signature type.
constexpr uint32_t kPrimaryFlagSignatureSet = 0x40;
// Primary flag bits holding the signature type its signature record gave.
constexpr uint32_t kSignatureTypeMask = 0xF;

// Body of a link tag (PL_DM_SI_LINK).
struct SILinkHdr {
    static constexpr uint32_t kVersion = 1;

    uint32_t Version = kVersion;
    uint32_t EngineId = 1;
    CPrimaryRecord Primary;
    CSecondaryRecord Secondary;
};
static_assert(sizeof(SILinkHdr) == 208);
static_assert(offsetof(SILinkHdr, Version) == 0);
static_assert(offsetof(SILinkHdr, EngineId) == 4);
static_assert(offsetof(SILinkHdr, Primary) == 8);
static_assert(offsetof(SILinkHdr, Secondary) == 160);

// A whole link tag as it is built, written, read or queued.
struct SILinkHdrWithTagHdr {
    _PIPE_LINE_TAG_HEADER TagHdr;
    SILinkHdr Link;
};
static_assert(sizeof(SILinkHdrWithTagHdr) == 304);
static_assert(offsetof(SILinkHdrWithTagHdr, Link) == 96);

struct SIDBRecords {
    uint32_t HasRecords = 0;
    uint32_t IsPrimary = 0;
    CPrimaryRecord Primary;
    CSecondaryRecord Secondary;
};
static_assert(sizeof(SIDBRecords) == 208);
static_assert(offsetof(SIDBRecords, IsPrimary) == 4);
static_assert(offsetof(SIDBRecords, Primary) == 8);
static_assert(offsetof(SIDBRecords, Secondary) == 160);

// Bounds of every link a writer stores; a reader refuses a link outside them before it
// follows it into an SFile.
constexpr uint32_t kMaxLinkSFileNumber = 0x4000;
constexpr uint64_t kMaxLinkSFileOffset = 0x40000000;
constexpr uint64_t kMaxLinkDataSize = 0x200000;

// A host-order link's records as a writer may store them (the engine id aside).
inline bool LinkRecordsWithinFormat(CPrimaryRecord const& primary, CSecondaryRecord const& secondary) {
    uint32_t const sfile = static_cast<uint32_t>(primary.objMetaOffset >> 32);
    uint32_t const offset = static_cast<uint32_t>(primary.objMetaOffset);
    return primary.objMetaOffset != 0 && sfile <= kMaxLinkSFileNumber && offset <= kMaxLinkSFileOffset &&
           primary.size <= kMaxLinkDataSize && primary.id == secondary.primaryId;
}

// CRC-64 of a primary's 64 signature bytes: the short form of its signature.
inline uint64_t SignatureCrc64(CPrimaryRecord const& p) {
    CYjCRC64 crc;
    crc.UpdateCRC64(p.signature, sizeof p.signature);
    return crc.GetCRC64();
}

// A stored block's start tag names the block it opens: the primary's id in the record-number
// field and the CRC-64 of its signature in the reserved bytes before the tag's CRC. A wrong
// location (a damaged link, a database that hands out another block's place) then leads to
// a block whose start tag says so, before a byte of it is handed out.
inline void StampBlockIdentity(_PIPE_LINE_TAG_HEADER& startNBO, CPrimaryRecord const& primary) {
    startNBO.seq_no = zqbe::ToBE(primary.id);
    uint64_t const crc = zqbe::ToBE(SignatureCrc64(primary));
    static_assert(sizeof startNBO.reserved6 == sizeof crc);
    std::memcpy(startNBO.reserved6, &crc, sizeof crc);
}

// The identity a start tag carries (host order).
struct SBlockIdentity {
    uint64_t primaryId = 0;
    uint64_t signatureCrc = 0;
    bool operator==(SBlockIdentity const&) const = default;
};

inline SBlockIdentity BlockIdentityOf(_PIPE_LINE_TAG_HEADER const& startNBO) {
    uint64_t crc = 0;
    std::memcpy(&crc, startNBO.reserved6, sizeof crc);
    return {zqbe::FromBE(startNBO.seq_no), zqbe::FromBE(crc)};
}

inline SBlockIdentity BlockIdentityOf(CPrimaryRecord const& primary) {
    return {primary.id, SignatureCrc64(primary)};
}

// Whether a host-order primary locates its block in an SFile container, where a start tag
// opens it; the two older layouts have none.
inline bool PrimaryInSFileContainer(CPrimaryRecord const& primary) {
    return (primary.flags & kPrimaryFlagInSFile) != 0 && primary.objectNumber != 0;
}

// The records deduplicated storage adds to the stream (types 0x8a to 0x8f).
inline bool IsDedupRecord(uint32_t type) { return type >= PL_DM_SI_METADATA_OFFSET_HDR && type <= PL_DM_SI_END; }

// Whether a record may stand between a stored block's start and end tags: the writer puts
// there only records the stream flagged deduplicable, and never one with a role of its own
// in the stream (dedup records, item headers, signatures).
inline bool IsStoredBlockRecord(uint32_t type, uint32_t flags) {
    return (flags & TAG_FLAG_DEDUPABLE) != 0 && !IsDedupRecord(type) && type != PL_FS_HDR && type != PL_SQL_DB_HDR &&
           type != PL_FS_SIGNATURE && type != kClientSignatureRecordType;
}

// Reference-header start record (PL_DM_SI_METADATA_REF_HDR_START) with a 400-byte body.
// Every byte starts at 0, so a record read short never shows stale memory.
struct SingleInstanceReferenceHdrEx {
    static constexpr size_t kNameSize = 128;

    _PIPE_LINE_TAG_HEADER TagHdr{};
    char Name[kNameSize] = {};
    uint32_t Version = 0;
    uint8_t Pad[4] = {};
    uint64_t DataOffset = 0;
    uint8_t Unused[48] = {};
    SIDBRecords Recs;
};
static_assert(sizeof(SingleInstanceReferenceHdrEx) == 496);
static_assert(offsetof(SingleInstanceReferenceHdrEx, Name) == 96);
static_assert(offsetof(SingleInstanceReferenceHdrEx, Version) == 224);
static_assert(offsetof(SingleInstanceReferenceHdrEx, DataOffset) == 232);
static_assert(offsetof(SingleInstanceReferenceHdrEx, Unused) == 240);
static_assert(offsetof(SingleInstanceReferenceHdrEx, Recs) == 288);
static_assert(offsetof(SingleInstanceReferenceHdrEx, Recs) + offsetof(SIDBRecords, IsPrimary) == 292);

// Reference-header start and end records as this system writes them: the tag header and the
// 192-byte body, the first 288 bytes of SingleInstanceReferenceHdrEx (an end record uses only
// its Name).
inline constexpr size_t kRefHdrShortRecordSize = offsetof(SingleInstanceReferenceHdrEx, Recs);
static_assert(kRefHdrShortRecordSize == 288);

// A start (PL_DM_SI_METADATA_REF_HDR_START) or end (PL_DM_SI_METADATA_REF_HDR_END) record
// naming the run's data file; its first kRefHdrShortRecordSize bytes are the record.
inline SingleInstanceReferenceHdrEx MakeShortReferenceHdr(uint32_t type,
                                                          char const (&name)[SingleInstanceReferenceHdrEx::kNameSize]) {
    SingleInstanceReferenceHdrEx r;
    r.TagHdr = MakeTagHeader(type, static_cast<uint32_t>(kRefHdrShortRecordSize - sizeof(_PIPE_LINE_TAG_HEADER)), 0);
    std::memcpy(r.Name, name, sizeof r.Name);
    return r;
}

// Metadata-offset record (PL_DM_SI_METADATA_OFFSET_HDR), in front of each item header of the
// older per-object scheme: the archive-file offset of that header.
struct SIMetadataOffsetHdr {
    _PIPE_LINE_TAG_HEADER TagHdr{};
    uint64_t ArchiveFileOffset = 0;
    uint8_t Unused[32] = {};
};
static_assert(sizeof(SIMetadataOffsetHdr) == 136);
static_assert(offsetof(SIMetadataOffsetHdr, ArchiveFileOffset) == 96);
static_assert(offsetof(SIMetadataOffsetHdr, Unused) == 104);

inline SIMetadataOffsetHdr MakeMetadataOffsetHdr(uint64_t archiveFileOffset) {
    SIMetadataOffsetHdr r;
    r.TagHdr = MakeTagHeader(PL_DM_SI_METADATA_OFFSET_HDR,
                             static_cast<uint32_t>(sizeof r - sizeof(_PIPE_LINE_TAG_HEADER)), 0);
    r.ArchiveFileOffset = zqbe::ToBE(archiveFileOffset);
    return r;
}

// Whether a dedup record (types 0x8a to 0x8f) carries the data its reader takes from it:
// a link its whole body, a metadata-offset record at least its archive-file offset, a
// reference-header start the short or the extended body, an end the short one. Anything
// else is damage, found before a byte of it is used.
inline constexpr uint64_t kRefHdrShortBodySize = 192;
inline constexpr uint64_t kRefHdrExBodySize = sizeof(SingleInstanceReferenceHdrEx) - sizeof(_PIPE_LINE_TAG_HEADER);
inline bool DedupRecordLengthFits(uint32_t type, uint64_t length) {
    switch (type) {
        case PL_DM_SI_LINK: return length == sizeof(SILinkHdr);
        case PL_DM_SI_METADATA_OFFSET_HDR: return length >= sizeof(uint64_t);
        case PL_DM_SI_METADATA_REF_HDR_START: return length == kRefHdrShortBodySize || length == kRefHdrExBodySize;
        case PL_DM_SI_METADATA_REF_HDR_END: return length == kRefHdrShortBodySize;
        default: return true;
    }
}

// Network to host order (the client's converters, which work both ways).
inline void ConvertToHostByteOrder(CPrimaryRecord* p) { ConvertByteOrder(p); }
inline void ConvertToHostByteOrder(CSecondaryRecord* s) { ConvertByteOrder(s); }

// Either direction, in place.
inline void ConvertByteOrderExcludeSecondary(SILinkHdr* link) {
    zqbe::Flip(link->Version, link->EngineId);
    ConvertByteOrder(&link->Primary);
}
inline void ConvertByteOrder(SILinkHdr* link) {
    ConvertByteOrderExcludeSecondary(link);
    ConvertByteOrder(&link->Secondary);
}

