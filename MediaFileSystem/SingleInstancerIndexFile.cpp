// Index-file and dedup-store records: constructors and in-place byte-order conversions.
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/server/MMErrorCodes.h"

#include <cstring>

#include "platform/base/ZqByteOrder.h"

namespace {

// Stores the named numeric fields of `src`, flipped between host and big-endian order, into
// `dest` (callers pass the record itself, so the conversion is in place).
template <class T, class... F>
void FlipInto(T const& src, T* dest, F T::*... fields) {
    ((dest->*fields = src.*fields), ...);
    // Assigning before flipping leaves `src` untouched when `dest` is another record. Fields that
    // are not named, such as a CRC or raw bytes, are neither copied nor flipped.
    zqbe::Flip((dest->*fields)...);
}

}  // namespace

SIndexFileHeader::SIndexFileHeader() {
    // Clears the reserved bytes too, because the header CRC covers them.
    std::memset(this, 0, sizeof *this);
    Version = 2;
}

SSfileContainerIndexEntry::SSfileContainerIndexEntry() { std::memset(this, 0, sizeof *this); }

void SSfileContainerIndexEntry::ConvertToNBO(SSfileContainerIndexEntry* dest) {
    using E = SSfileContainerIndexEntry;
    // Crc is left out: WriteEntry computes it over the flipped bytes and stores it big-endian
    // itself, and GetEntry checks it before converting back.
    FlipInto(*this, dest, &E::ArchiveFileOffset, &E::ObjectNumber, &E::SFileOffset, &E::SizeOnDisk,
             &E::PrimaryRecordId, &E::SFileNumber, &E::Flags, &E::Dummy);
}

// Flipping is its own inverse, so one routine serves both directions; a second call would undo the
// first.
void SSfileContainerIndexEntry::ConvertToHBO(SSfileContainerIndexEntry* dest) { ConvertToNBO(dest); }

SChunkMetaDataIndexEntry::SChunkMetaDataIndexEntry() { std::memset(this, 0, sizeof *this); }

void SChunkMetaDataIndexEntry::ConvertToNBO(SChunkMetaDataIndexEntry* dest) {
    using E = SChunkMetaDataIndexEntry;
    // Dummy must be flipped before the CRC is computed, since bytes 0..75 include it.
    FlipInto(*this, dest, &E::AOffset, &E::MOffset, &E::ThirdValue, &E::Reserved1, &E::Reserved2, &E::Reserved3,
             &E::Dummy);
}

void SChunkMetaDataIndexEntry::ConvertToHBO(SChunkMetaDataIndexEntry* dest) { ConvertToNBO(dest); }

SChunkMetaDataIndexEntry90::SChunkMetaDataIndexEntry90() { std::memset(this, 0, sizeof *this); }

void SChunkMetaDataIndexEntry90::ConvertToNBO(SChunkMetaDataIndexEntry90* dest) {
    using E = SChunkMetaDataIndexEntry90;
    FlipInto(*this, dest, &E::AOffset, &E::MOffset, &E::ThirdValue, &E::Trailing);
}

void SChunkMetaDataIndexEntry90::ConvertToHBO(SChunkMetaDataIndexEntry90* dest) { ConvertToNBO(dest); }

SDataFileHeader::SDataFileHeader() {
    std::memset(this, 0, sizeof *this);
    uVersion = 1;
}

void SDataFileHeader::ConvertToNBO() { zqbe::Flip(uVersion); }

// On a little-endian host a stored 00 00 00 01 flips to 1. An unconverted 1 was stored as 01 00 00
// 00, flips to 0x01000000, equals ToBE(1) and is set back to 1.
void SDataFileHeader::ConvertToHBO() {
    zqbe::Flip(uVersion);
    // Some writers stored version 1 without converting it; read that as 1 as well.
    if (uVersion == zqbe::ToBE(uint32_t{1})) uVersion = 1;
}

SDataHeader::SDataHeader() {
    // Seven characters and the terminator fill the 8 bytes exactly.
    std::memcpy(szMagic, "10DHGAT", sizeof szMagic);
    std::memset(BlockWord, 0, sizeof BlockWord);
}

SCompactionMapHeader::SCompactionMapHeader() { std::memset(this, 0, sizeof *this); }

void SCompactionMapHeader::ConvertToHBO() {
    zqbe::Flip(uCrc32, uSizeOnMedia, uEntryCount);
}

// Needs ConvertToHBO to have run first, as the fields are compared as host numbers.
CYjError SCompactionMapHeader::CheckEntryArea(uint64_t availableBytes) const {
    if (uEntryCount == 0 || uSizeOnMedia == 0) {
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData, "Compaction map is empty on media. Count [%u]. Size [%u].",
                                    uEntryCount, uSizeOnMedia);
    }
    // The product is taken in 64 bits: in 32 bits a count of 178956971 times 24 would wrap to 8
    // and match a size of 8.
    if (uint64_t{uSizeOnMedia} != uint64_t{uEntryCount} * COMPACTION_MAP_ENTRY_SIZE) {
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                    "Compaction map size [%u] is not %u bytes for each of its [%u] entries.",
                                    uSizeOnMedia, COMPACTION_MAP_ENTRY_SIZE, uEntryCount);
    }
    // The size now equals the count times 24, so this comparison also bounds the entries: 3
    // entries need 72 bytes.
    if (uSizeOnMedia > availableBytes) {
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                    "Compaction map of [%u] entries needs [%u] bytes but the file holds [%llu].",
                                    uEntryCount, uSizeOnMedia, static_cast<unsigned long long>(availableBytes));
    }
    return CYjError::Success();
}

SCompactionMapEntry::SCompactionMapEntry() { std::memset(this, 0, sizeof *this); }

void SCompactionMapEntry::ConvertToNBO() {
    zqbe::Flip(uLogicalOff, uPhysicalOff);
}

void SCompactionMapEntry::ConvertToHBO() { ConvertToNBO(); }
