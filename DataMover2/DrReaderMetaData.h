#pragma once
// What one step of a DR scan found, and the chunk a DR restore is to read.
#include <cstdint>
#include <list>
#include <type_traits>

// What a DR scan opens and peeks at each file number: the first bytes of an object, and the
// physical size of an object whose size is not known yet (32 GiB).
inline constexpr int kDrReaderPeekSize = 1024;
inline constexpr int64_t kDrReaderUnknownObjectSize = int64_t{32} * 1024 * 1024 * 1024;
// The largest chunk-map trailer a DR scan reads; a "TrailerSize" from media beyond it (or
// below 1) is not a size to allocate.
inline constexpr int32_t kDrReaderMaxTrailerSize = 64 * 1024 * 1024;

enum DrReaderMetaDataType {
    DR_READER_ARCHFILE_INFO = 1,
    DR_READER_ARCHFILE_TRAILER_INFO = 3,
    DR_READER_ARCHFILE_CHUNK_INFO = 4,
    DR_READER_CHUNK_INFO_PRE_5_0 = 5,
    DR_READER_CHUNK_HEADER_INFO = 6,
};

// The chunk part of a record. Type 4 (a chunk-map trailer) zeroes it and fills it from the
// trailer; type 5 (a version-1 chunk header) sets chunkId 0 and the header's fields, the sizes
// and scanIncomplete from the scan to the chunk trailer, and leaves the trailer fields as they
// were; type 6 (a later chunk header) sets only the header's "FileId" (headerFileId),
// "ChunkSeqNo" and "ChunkVol", which tell the chunk whose file was read; types 1 and 3 leave it
// alone. fileMarker is the file number the object was read at, minus 1 (the deduplicating scan
// takes the trailer's own "FileMarkNumber").
struct _DrReaderChunkInfo {
    int64_t chunkId = 0;
    int64_t headerFileId = 0;
    int32_t chunkHeaderVersion = 0;
    int64_t chunkHeaderSize = 0;
    int64_t chunkSeqNo = 0;
    int64_t fileMarker = 0;
    int32_t volumeId = 0;
    bool hasTagHeaderOffset = false;
    int64_t physicalChunkSize = 0;
    int64_t logicalChunkSize = 0;
    bool scanIncomplete = false;
    int32_t trailerVersion = 0;
    int32_t ardmeshId = 0;
    int32_t trailerSize = 0;
    char hwEncKey[1024] = {};
};

// One archive file of a record, plain data: every producer zeroes a whole entry before
// filling it. From an archive-file header (type 1) or trailer (type 3): its keys, with
// "<unknown ...>" texts and zero job, type, level and time for version 1; from a chunk-map
// section (type 4): the section's keys and the trailer's "TesmarVersion", "CopyId",
// "ArchGroupId" and "StreamId", appType 69 for an unnamed entry of type 78; from a version-1
// chunk header (type 5): the header's "FileId" and "FileSeqNo" and the scanned chunk sizes.
// Texts are NUL-terminated inside their width.
struct DrReaderArchiveInfo {
    int32_t headerSize;
    int32_t trailerSize;
    int32_t aFileId;
    int32_t seqNo;
    int32_t appId;
    int32_t appType;
    int32_t backupLevel;
    int32_t backupTime;
    int32_t fileType;
    int32_t subAppType;
    char clientName[256];
    char aFileName[256];
    char tesmarVersion[256];
    int32_t headerVersion;
    int64_t jobId;
    int64_t createJobId;
    int32_t copyId;
    char archiveFileGroup[100];
    int32_t aGroupId;
    int32_t streamId;
    int32_t trailerVersion;
    int64_t physicalSizeInChunk;
    int64_t logicalSizeInChunk;
    int64_t physicalOffsetForChunk;
    int64_t logicalOffsetForChunk;
    bool isAFileClosed;
    int32_t encryptionType;
    int32_t needPassPhrase;
    char dataEncKey[8192];
    char rsaPriKey[8192];
    char objNameForNAS[2048];
    int32_t objNameVersionForNAS;
};

struct DrReaderMetaData {
    int32_t metaDataType = 0;
    _DrReaderChunkInfo chunkInfo;
    std::list<DrReaderArchiveInfo> aFileList;
};

// Entries are zeroed with memset and copied by value; their text widths are those the
// catalogue and its callers share.
static_assert(std::is_trivially_copyable_v<DrReaderArchiveInfo>);
static_assert(std::is_standard_layout_v<DrReaderArchiveInfo>);
static_assert(std::is_trivially_copyable_v<_DrReaderChunkInfo>);
static_assert(sizeof(DrReaderArchiveInfo::clientName) == 256);
static_assert(sizeof(DrReaderArchiveInfo::aFileName) == 256);
static_assert(sizeof(DrReaderArchiveInfo::tesmarVersion) == 256);
static_assert(sizeof(DrReaderArchiveInfo::archiveFileGroup) == 100);
static_assert(sizeof(DrReaderArchiveInfo::dataEncKey) == 8192);
static_assert(sizeof(DrReaderArchiveInfo::rsaPriKey) == 8192);
static_assert(sizeof(DrReaderArchiveInfo::objNameForNAS) == 2048);
static_assert(sizeof(_DrReaderChunkInfo::hwEncKey) == 1024);
