// Index-file and dedup-store records: constructors and in-place byte-order conversions.
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/server/MMErrorCodes.h"

#include <endian.h>

#include <cstring>

namespace {

// Host <-> big-endian; each direction is the same swap.
inline uint64_t Swap64(uint64_t v) { return htobe64(v); }
inline uint32_t Swap32(uint32_t v) { return htobe32(v); }

}  // namespace

SIndexFileHeader::SIndexFileHeader() {
    std::memset(this, 0, sizeof *this);
    Version = 2;
}

SSfileContainerIndexEntry::SSfileContainerIndexEntry() { std::memset(this, 0, sizeof *this); }

void SSfileContainerIndexEntry::ConvertToNBO(SSfileContainerIndexEntry* dest) {
    dest->ArchiveFileOffset = Swap64(ArchiveFileOffset);
    dest->ObjectNumber = Swap64(ObjectNumber);
    dest->SFileOffset = Swap64(SFileOffset);
    dest->SizeOnDisk = Swap64(SizeOnDisk);
    dest->PrimaryRecordId = Swap64(PrimaryRecordId);
    dest->SFileNumber = Swap32(SFileNumber);
    dest->Flags = Swap32(Flags);
    dest->Dummy = Swap32(Dummy);
}

void SSfileContainerIndexEntry::ConvertToHBO(SSfileContainerIndexEntry* dest) { ConvertToNBO(dest); }

SChunkMetaDataIndexEntry::SChunkMetaDataIndexEntry() { std::memset(this, 0, sizeof *this); }

void SChunkMetaDataIndexEntry::ConvertToNBO(SChunkMetaDataIndexEntry* dest) {
    dest->AOffset = Swap64(AOffset);
    dest->MOffset = Swap64(MOffset);
    dest->ThirdValue = Swap64(ThirdValue);
    dest->Reserved1 = Swap64(Reserved1);
    dest->Reserved2 = Swap64(Reserved2);
    dest->Reserved3 = Swap32(Reserved3);
    dest->Dummy = Swap32(Dummy);
}

void SChunkMetaDataIndexEntry::ConvertToHBO(SChunkMetaDataIndexEntry* dest) { ConvertToNBO(dest); }

SChunkMetaDataIndexEntry90::SChunkMetaDataIndexEntry90() { std::memset(this, 0, sizeof *this); }

void SChunkMetaDataIndexEntry90::ConvertToNBO(SChunkMetaDataIndexEntry90* dest) {
    dest->AOffset = Swap64(AOffset);
    dest->MOffset = Swap64(MOffset);
    dest->ThirdValue = Swap64(ThirdValue);
    dest->Trailing = Swap32(Trailing);
}

void SChunkMetaDataIndexEntry90::ConvertToHBO(SChunkMetaDataIndexEntry90* dest) { ConvertToNBO(dest); }

SDataFileHeader::SDataFileHeader() {
    std::memset(this, 0, sizeof *this);
    uVersion = 1;
}

void SDataFileHeader::ConvertToNBO() { uVersion = Swap32(uVersion); }

void SDataFileHeader::ConvertToHBO() {
    uVersion = Swap32(uVersion);
    // Some writers stored version 1 without converting it; read that as 1 as well.
    if (uVersion == Swap32(1)) uVersion = 1;
}

SDataHeader::SDataHeader() {
    std::memcpy(szMagic, "10DHGAT", sizeof szMagic);
    std::memset(BlockWord, 0, sizeof BlockWord);
}

SCompactionMapHeader::SCompactionMapHeader() { std::memset(this, 0, sizeof *this); }

void SCompactionMapHeader::ConvertToHBO() {
    uCrc32 = Swap32(uCrc32);
    uSizeOnMedia = Swap32(uSizeOnMedia);
    uEntryCount = Swap32(uEntryCount);
}

CYjError SCompactionMapHeader::CheckEntryArea(uint64_t availableBytes) const {
    if (uEntryCount == 0 || uSizeOnMedia == 0) {
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData, "Compaction map is empty on media. Count [%u]. Size [%u].",
                                    uEntryCount, uSizeOnMedia);
    }
    if (uint64_t{uSizeOnMedia} != uint64_t{uEntryCount} * COMPACTION_MAP_ENTRY_SIZE) {
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                    "Compaction map size [%u] is not %u bytes for each of its [%u] entries.",
                                    uSizeOnMedia, COMPACTION_MAP_ENTRY_SIZE, uEntryCount);
    }
    if (uSizeOnMedia > availableBytes) {
        return FXErrorUtil::ErrorMM(FXCODELOCATION, MMErr::kCorruptData,
                                    "Compaction map of [%u] entries needs [%u] bytes but the file holds [%llu].",
                                    uEntryCount, uSizeOnMedia, static_cast<unsigned long long>(availableBytes));
    }
    return CYjError::Success();
}

SCompactionMapEntry::SCompactionMapEntry() { std::memset(this, 0, sizeof *this); }

void SCompactionMapEntry::ConvertToNBO() {
    uLogicalOff = Swap64(uLogicalOff);
    uPhysicalOff = Swap64(uPhysicalOff);
}

void SCompactionMapEntry::ConvertToHBO() { ConvertToNBO(); }
