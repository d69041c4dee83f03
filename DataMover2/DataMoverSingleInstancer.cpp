#include "DataMover2/DataMoverSingleInstancer.h"

#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"

DataMoverSingleInstancer::DataMoverSingleInstancer(bool device, bool cloud) {
    m_bZQSIDevice = device;
    m_bSingleInstanced = true;
    m_bCloud = cloud;
    m_iSignatureMode = 0;
}

DataMoverSingleInstancer::~DataMoverSingleInstancer() = default;

int DataMoverSingleInstancer::GetMetadataOffset(unsigned long long archiveFileOffset,
                                                unsigned long long* metaDataOffset) {
    ZqCriticalSectionLock lock(&m_lockMetaOffset);
    int const version = m_pSIFS ? m_pSIFS->GetChunkMetaDataIndexFileVersion() : -1;
    if (version == -1) {
        ZQlog(m_pLogDef, 1, "Seek starting from the beginning of the chunk.MetaDataIndex File Version is -1");
        return 1;
    }
    if (version < 3) {
        SChunkMetaDataIndexEntry90 entry;
        if (m_pSIFS->SearchChunkMetaDataIndex90(archiveFileOffset, entry) != 0) return 2;
        *metaDataOffset = entry.MOffset;
        return 0;
    }
    SChunkMetaDataIndexEntry entry;
    if (m_pSIFS->SearchChunkMetaDataIndex(archiveFileOffset, entry) != 0) return 3;
    *metaDataOffset = entry.MOffset;
    return 0;
}

uint64_t DataMoverSingleInstancer::GetLinkedDataPhysicalSizeHBO(CPrimaryRecord const& primary) {
    return primary.size + uint64_t{kTagHeaderSize} * primary.tagHeaderCount;
}

uint64_t DataMoverSingleInstancer::GetLinkedDataPhysicalSizeHBO(SILinkHdr* link) {
    return GetLinkedDataPhysicalSizeHBO(link->Primary);
}

uint64_t DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(CPrimaryRecord const& primary) {
    return zqbe::FromBE(primary.size) + uint64_t{kTagHeaderSize} * zqbe::FromBE(primary.tagHeaderCount);
}

uint64_t DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(SILinkHdr* link) {
    return GetLinkedDataPhysicalSizeNBO(link->Primary);
}

uint64_t DataMoverSingleInstancer::GetLinkedDataLogicalSizeNBO(SILinkHdr* link) {
    return IsLinkedDataCompressedNBO(link) ? zqbe::FromBE(link->Primary.uncompressedSize)
                                           : zqbe::FromBE(link->Primary.size);
}

uint64_t DataMoverSingleInstancer::GetLinkedDataCompressedLogicalSizeNBO(SILinkHdr* link) {
    return zqbe::FromBE(link->Primary.size);
}

bool DataMoverSingleInstancer::IsLinkedDataCompressedNBO(SILinkHdr* link) {
    uint64_t const uncompressed = zqbe::FromBE(link->Primary.uncompressedSize);
    return uncompressed != 0 && uncompressed > zqbe::FromBE(link->Primary.size);
}
