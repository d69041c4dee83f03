#pragma once
// Parameter blocks the host hands to a data mover: the stream's initialisation, one
// archive file's creation, a restore's archive file and read requests, and an auxiliary
// copy's source chunk.
#include <cstddef>
#include <cstdint>
#include <vector>

class COffsetQueue;

struct DMInitParams {
    int32_t iMediaGroupId = 0;
    int64_t llArdmeshId = 0;
    int64_t llAppId = 0;
    int32_t iStreamId = 0;
    int64_t llArchGroupId = 0;
    int32_t iCopyId = 0;
    int32_t iSourceCopyId = 0;
    bool bWriteMode = true;
    bool bSecondMode = false;
    int64_t llJobId = 0;
    bool bPadHeader = false;
    bool bAuxCopy = false;
    char szJobToken[64] = {};
    bool bNRS = false;
    int64_t llAppType = 0;
    char szClientName[257] = {};
    int64_t llSignatureMode = 0;
    COffsetQueue* pOffsetQueue = nullptr;
    bool bReadHint = true;
    int32_t iOption1 = 0;
    int32_t iOption2 = 0;
    bool bDirectToCloudCheck = false;
};
// Hosts build this block themselves: its layout is fixed.
static_assert(offsetof(DMInitParams, llArdmeshId) == 8);
static_assert(offsetof(DMInitParams, llAppId) == 16);
static_assert(offsetof(DMInitParams, iStreamId) == 24);
static_assert(offsetof(DMInitParams, llArchGroupId) == 32);
static_assert(offsetof(DMInitParams, iCopyId) == 40);
static_assert(offsetof(DMInitParams, iSourceCopyId) == 44);
static_assert(offsetof(DMInitParams, bWriteMode) == 48);
static_assert(offsetof(DMInitParams, bSecondMode) == 49);
static_assert(offsetof(DMInitParams, llJobId) == 56);
static_assert(offsetof(DMInitParams, bPadHeader) == 64);
static_assert(offsetof(DMInitParams, bAuxCopy) == 65);
static_assert(offsetof(DMInitParams, szJobToken) == 66);
static_assert(offsetof(DMInitParams, bNRS) == 130);
static_assert(offsetof(DMInitParams, llAppType) == 136);
static_assert(offsetof(DMInitParams, szClientName) == 144);
static_assert(offsetof(DMInitParams, llSignatureMode) == 408);
static_assert(offsetof(DMInitParams, pOffsetQueue) == 416);
static_assert(offsetof(DMInitParams, bReadHint) == 424);
static_assert(offsetof(DMInitParams, iOption1) == 428);
static_assert(offsetof(DMInitParams, iOption2) == 432);
static_assert(offsetof(DMInitParams, bDirectToCloudCheck) == 436);
static_assert(sizeof(DMInitParams) == 440);

struct DMArchiveFileInit {
    int32_t iArchFileId = 0;
    int32_t iArchFileSeqNo = 0;
    int32_t iFirstChunkSeqNo = 0;
    int64_t llLogicalOffset = 0;
    int64_t llPhysicalOffset = 0;
    int32_t iChunkSizeMB = 0;
    int32_t iTimeUpdate = 0;
    char szClientName[257] = {};
    bool bCheckSequence = true;
    int64_t llBackupTime = 0;
    uint64_t ullNasObjVersion = 0;
    bool bUsedIndexing = true;
};
static_assert(offsetof(DMArchiveFileInit, iArchFileSeqNo) == 4);
static_assert(offsetof(DMArchiveFileInit, iFirstChunkSeqNo) == 8);
static_assert(offsetof(DMArchiveFileInit, llLogicalOffset) == 16);
static_assert(offsetof(DMArchiveFileInit, llPhysicalOffset) == 24);
static_assert(offsetof(DMArchiveFileInit, iChunkSizeMB) == 32);
static_assert(offsetof(DMArchiveFileInit, iTimeUpdate) == 36);
static_assert(offsetof(DMArchiveFileInit, szClientName) == 40);
static_assert(offsetof(DMArchiveFileInit, bCheckSequence) == 297);
static_assert(offsetof(DMArchiveFileInit, llBackupTime) == 304);
static_assert(offsetof(DMArchiveFileInit, ullNasObjVersion) == 312);
static_assert(offsetof(DMArchiveFileInit, bUsedIndexing) == 320);
static_assert(sizeof(DMArchiveFileInit) == 328);

struct DMDataWritten {
    int32_t iPhysicalBytes;
    int32_t iLogicalBytes;
};
static_assert(offsetof(DMDataWritten, iLogicalBytes) == 4);
static_assert(sizeof(DMDataWritten) == 8);

// The archive file a restore opens.
struct DMOpenArchiveParams {
    int32_t archFileId = 0;
    int64_t archGroupId = 0;
    int32_t copyId = 0;
    int64_t ardmeshId = 0;
};
static_assert(offsetof(DMOpenArchiveParams, archGroupId) == 8);
static_assert(offsetof(DMOpenArchiveParams, copyId) == 16);
static_assert(offsetof(DMOpenArchiveParams, ardmeshId) == 24);
static_assert(sizeof(DMOpenArchiveParams) == 32);

// Request and result of every read entry point.
struct DMReadParams {
    int32_t physicalBytesToBeRead = 0;
    int32_t physicalBytesRead = 0;
    int32_t logicalBytesToBeRead = 0;
    int32_t logicalBytesRead = 0;
    bool readTagHeader = false;
    int32_t archFileId = -1;
};
static_assert(offsetof(DMReadParams, physicalBytesRead) == 4);
static_assert(offsetof(DMReadParams, logicalBytesToBeRead) == 8);
static_assert(offsetof(DMReadParams, logicalBytesRead) == 12);
static_assert(offsetof(DMReadParams, readTagHeader) == 16);
static_assert(offsetof(DMReadParams, archFileId) == 20);
static_assert(sizeof(DMReadParams) == 24);

// One inline auxiliary copy of a job, as GetInLineAuxCopyInfoList fills the host's array.
struct InlineAuxCopyInfo {
    int32_t mediaGroupId = 0;
    int32_t copyId = 0;
    int32_t streamId = 0;
};
static_assert(sizeof(InlineAuxCopyInfo) == 12);
static_assert(offsetof(InlineAuxCopyInfo, copyId) == 4);
static_assert(offsetof(InlineAuxCopyInfo, streamId) == 8);

// Source chunk of an auxiliary copy.
struct DmAuxCopyOpenChunkArgs {
    int64_t llChunkId = 0;
    int64_t llVolumeId = 0;
    int64_t llFileNumber = 0;
    int64_t llChunkHeaderVersion = 0;
    int64_t llChunkPhysicalSize = 0;
    int64_t llChunkLogicalSize = 0;
    std::vector<int32_t> vecRCIds;
};

// One archive file to copy out of the source chunk.
struct AuxCopyDataInfo {
    int64_t llArchFileId = 0;
    int64_t llReserved0 = 0;
    int64_t llChunkSeqNo = 0;
    int64_t llPhysicalStartOffset = 0;
    int64_t llLogicalStartOffset = 0;
    int64_t llPhysicalSizeInChunk = 0;
    int64_t llLogicalSizeInChunk = 0;
    int64_t llReadStartOffset = 0;
    int64_t llLogicalReadStartOffset = 0;
    int32_t iReserved1 = 0;
    int32_t iBackupJobId = 0;
};

// The chunk size a data mover takes, in MB, when neither the registry nor the reservation
// names one: on a disk volume, on one whose mount path asks for large chunks, and on tape when
// the application type names none.
inline constexpr long long kDiskChunkSizeMB = 4096;
inline constexpr long long kLargeDiskChunkSizeMB = 8192;
inline constexpr long long kDefaultChunkSizeMB = 4096;
