#pragma once
// Parameter blocks the host hands to a data mover: the stream's initialisation, one
// archive file's creation and an auxiliary copy's source chunk.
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

struct DMDataWritten {
    int32_t iPhysicalBytes;
    int32_t iLogicalBytes;
};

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
