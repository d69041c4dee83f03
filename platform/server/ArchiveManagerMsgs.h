#pragma once
// Plain message records of the archive-manager client. Constructors set the defaults the
// library relies on; padding is spelled out so that records sent as bytes are all zero.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/server/MediaManagerMsgs.h"

struct SiloVolumeMsg_t {
    uint64_t ullSiloSrcVolumeId = 0;
    uint64_t ullLastSiloedChunkId = 0;
    uint64_t ullReserved = 0;
};
static_assert(sizeof(SiloVolumeMsg_t) == 24);

struct SubStoreInfoMsg_t {
    uint64_t ullSubStoreId = 0;
    uint64_t ullPrimaryBytes = 0;
    uint64_t ullSecondaryBytes = 0;
    uint64_t ullReserved[4] = {};
};
static_assert(sizeof(SubStoreInfoMsg_t) == 56);

// One archive file of a chunk-close request.
struct CloseChunkArchFile110Msg_t {
    uint64_t ullArchFileId = 0;
    uint64_t ullChunkSeqNo = 0;
    uint64_t ullPhysStartOffset = 0;
    uint64_t ullLogicalStartOffset = 0;
    uint64_t ullPhysSize = 0;
    uint64_t ullLogicalSize = 0;
    uint64_t ullFlags = 0;
    uint64_t ullUncompressedSize = 0;
    uint64_t ullReserved[2] = {};
    uint64_t ullLastChunk = 0;
    uint64_t ullPrimaryObjects = 0;
    uint64_t ullSecondaryObjects = 0;
    uint64_t ullPrimaryObjectBytes = 0;
    uint64_t ullSecondaryObjectBytes = 0;
    uint64_t ullPrimaryMetadataBytes = 0;
    uint64_t ullSecondaryMetadataBytes = 0;
    uint32_t uNumSiloEntries = 0;
    uint32_t uPad0 = 0;
    SiloVolumeMsg_t* pSiloVolumes = nullptr;
    uint32_t uNumSubStoreEntries = 0;
    uint32_t uPad1 = 0;
    SubStoreInfoMsg_t* pSubStores = nullptr;
    uint64_t ullJobId = 0;
    char* pszJobToken = nullptr;
};
static_assert(sizeof(CloseChunkArchFile110Msg_t) == 184);
static_assert(offsetof(CloseChunkArchFile110Msg_t, ullLastChunk) == 80);
static_assert(offsetof(CloseChunkArchFile110Msg_t, uNumSiloEntries) == 136);
static_assert(offsetof(CloseChunkArchFile110Msg_t, pSiloVolumes) == 144);
static_assert(offsetof(CloseChunkArchFile110Msg_t, uNumSubStoreEntries) == 152);
static_assert(offsetof(CloseChunkArchFile110Msg_t, pSubStores) == 160);
static_assert(offsetof(CloseChunkArchFile110Msg_t, ullJobId) == 168);
static_assert(offsetof(CloseChunkArchFile110Msg_t, pszJobToken) == 176);

// Request of both phases of a chunk close.
struct CloseChunkArgsDS_t {
    uint64_t ullArdmeshId = 0;
    uint64_t ullCopyId = 0;
    uint64_t ullChunkId = 0;
    uint32_t uRequestType = 0;
    uint32_t uPad0 = 0;
    uint64_t ullVolumeId = 0;
    uint64_t ullFileMarkNumber = 0;
    uint64_t ullChunkHeaderVersion = 0;
    uint64_t ullChunkWriteTime = 0;
    uint64_t ullFlags = 0;
    char* pszDriveKey = nullptr;
    uint64_t ullNumArchFiles = 0;
    CloseChunkArchFile110Msg_t* pArchFiles = nullptr;
    uint64_t ullDrivePoolId = 0;
    char* pszClientName = nullptr;
};
static_assert(sizeof(CloseChunkArgsDS_t) == 112);
static_assert(offsetof(CloseChunkArgsDS_t, uRequestType) == 24);
static_assert(offsetof(CloseChunkArgsDS_t, ullVolumeId) == 32);
static_assert(offsetof(CloseChunkArgsDS_t, pszDriveKey) == 72);
static_assert(offsetof(CloseChunkArgsDS_t, pArchFiles) == 88);
static_assert(offsetof(CloseChunkArgsDS_t, pszClientName) == 104);

struct GetAfileInfoArgs_t {
    uint64_t ullArg[5] = {};
    uint64_t ullOption = 1;
    std::string sText;
};

// Reply of the archive-file query. The scalar fields are the archive manager's to fill;
// they start at 0 here so that an unfilled reply reads as nothing.
struct GetAfileInfoRet_t {
    uint64_t ullReserved0[3] = {};
    std::string sArchFileName;
    std::string sNasObjectName;
    uint64_t ullNasObjectVersion = 0;
    uint64_t ullAppId = 0;
    uint64_t ullFileType = 0;
    uint64_t ullBackupTime = 0;
    uint64_t ullCreatingJobId = 0;
    uint64_t ullBackupLevel = 0;
    uint64_t ullReserved1 = 0;
    uint64_t ullFlags = 0;
    std::string sText3;
    std::string sText4;
    std::string sText5;
};
static_assert(offsetof(GetAfileInfoRet_t, sArchFileName) == 24);
static_assert(offsetof(GetAfileInfoRet_t, sNasObjectName) == 56);
static_assert(offsetof(GetAfileInfoRet_t, ullNasObjectVersion) == 88);
static_assert(offsetof(GetAfileInfoRet_t, ullBackupLevel) == 128);
static_assert(offsetof(GetAfileInfoRet_t, ullFlags) == 144);

struct GetNewChunkIdArgsDS_t {
    uint64_t ullJobId = 0;
    uint64_t ullArchFileId = 0;
    uint64_t ullArdmeshId = 2;
    uint64_t ullCopyId = 0;
    uint64_t ullVolumeId = 0;
    uint64_t ullReserved = 0;
};
static_assert(sizeof(GetNewChunkIdArgsDS_t) == 48);

struct GetArchFileListForJobArgsAM_t {
    uint64_t ullJobId = 0;
    uint64_t ullCopyId = 0;
    std::vector<int32_t> vecIds;
    uint64_t ullFlags = 0;
};

struct GetArchFileListForJobRetAM_t {
    std::vector<uint64_t> vecArchFileIds;
    std::string sText;
};

// One archive file of a get-chunk reply.
struct MMChunkArchFileMsg_t {
    uint64_t ullArchFileId = 0;
    uint64_t ullChunkSeqNo = 0;
    uint64_t ullPhysStartOffset = 0;
    uint64_t ullLogicalStartOffset = 0;
    uint64_t ullPhysSize = 0;
    uint64_t ullLogicalSize = 0;
    uint64_t ullPhysReadStartOffset = 0;
    uint64_t ullLogicalReadStartOffset = 0;
    uint64_t ullReserved[2] = {};
};
static_assert(sizeof(MMChunkArchFileMsg_t) == 80);

// Reply of getChunk and getNextChunk. The scalars are the archive manager's to fill and
// start at 0 here.
struct GetChunkRetDS_t {
    static constexpr uint64_t kFlagCloudLaptop = 0x1;

    uint64_t ullChunkId = 0;
    uint64_t ullVolumeId = 0;
    uint64_t ullFileMarkNumber = 0;
    uint64_t ullChunkHeaderVersion = 0;
    uint64_t ullTotalPhysSize = 0;
    uint64_t ullTotalLogicalSize = 0;
    std::string sText;
    uint64_t ullReserved = 0;
    std::vector<MMChunkArchFileMsg_t> vecArchFiles;
    REL100MMMediaInfoForDM MediaInfo;
    MMDriveInfoForDM DriveInfo;
    MMLibInfoForDM LibInfo;
    uint32_t uPad0 = 0;
    uint64_t ullFlags = 0;
};
static_assert(offsetof(GetChunkRetDS_t, sText) == 48);
static_assert(offsetof(GetChunkRetDS_t, vecArchFiles) == 88);
static_assert(offsetof(GetChunkRetDS_t, MediaInfo) == 112);
static_assert(offsetof(GetChunkRetDS_t, DriveInfo) == 0x2138);
static_assert(offsetof(GetChunkRetDS_t, LibInfo) == 0x3f98);
static_assert(offsetof(GetChunkRetDS_t, ullFlags) == 0x4210);
static_assert(sizeof(GetChunkRetDS_t) == 0x4218);
