#pragma once
// Plain message records of the archive-manager client. Constructors set the defaults the
// library relies on; padding is spelled out so that records sent as bytes are all zero.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/ZqWipe.h"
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
    // The archive file's encryption keys as the chunk-map trailer keeps them.
    static constexpr uint64_t kKeyKindNoPrivateKey = 2;
    uint64_t ullKeyKind = 0;
    uint64_t ullEncryptionType = 0;
    uint64_t ullNeedPassPhrase = 0;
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
    std::string sDataEncKey;
    std::string sRsaPriKey;
    std::string sText5;
    GetAfileInfoRet_t() = default;
    GetAfileInfoRet_t(GetAfileInfoRet_t const&) = default;
    GetAfileInfoRet_t& operator=(GetAfileInfoRet_t const&) = default;
    // The key texts leave no copy behind in freed memory.
    ~GetAfileInfoRet_t() {
        ZqWipe(sDataEncKey);
        ZqWipe(sRsaPriKey);
    }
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

// Request of getChunk: the chunk that holds one offset of an archive file.
struct GetChunkArgsDS_t {
    uint64_t* pArchFileIds = nullptr;
    uint64_t ullNumArchFileIds = 0;
    uint64_t ullArdmeshId = 0;
    uint64_t ullCopyId = 0;
    uint64_t ullOffsetIsLogical = 0;
    uint64_t ullPhysOffset = 0;
    uint64_t ullLogicalOffset = 0;
    std::string sClientName;
};
static_assert(offsetof(GetChunkArgsDS_t, ullOffsetIsLogical) == 32);
static_assert(offsetof(GetChunkArgsDS_t, ullLogicalOffset) == 48);
static_assert(offsetof(GetChunkArgsDS_t, sClientName) == 56);

// Request of getNextChunk: the chunk after the current one.
struct GetNextChunkArgsDS_t {
    uint64_t ullChunkId = 0;
    uint64_t ullArdmeshId = 0;
    uint64_t* pArchFileIds = nullptr;
    uint64_t ullNumArchFileIds = 0;
    uint64_t ullCopyId = 0;
    std::string sClientName;
};
static_assert(offsetof(GetNextChunkArgsDS_t, pArchFileIds) == 16);
static_assert(offsetof(GetNextChunkArgsDS_t, ullCopyId) == 32);
static_assert(offsetof(GetNextChunkArgsDS_t, sClientName) == 40);

// Reply of getNewChunkId. A new-chunk indicator of 0 hands back an existing chunk to
// append to, with the sizes it already holds.
struct GetNewChunkIdRetDS_t {
    uint64_t ullChunkId = 0;
    uint64_t ullReserved0 = 0;
    uint32_t uNewChunk = 1;
    uint32_t uPad0 = 0;
    uint64_t ullReserved1 = 0;
    uint64_t ullPhysStartOffset = 0;
    uint64_t ullLogicalStartOffset = 0;
    uint64_t ullPhysSize = 0;
    uint64_t ullLogicalSize = 0;
    uint64_t ullUncompressedSize = 0;
};
static_assert(offsetof(GetNewChunkIdRetDS_t, uNewChunk) == 16);
static_assert(offsetof(GetNewChunkIdRetDS_t, ullPhysStartOffset) == 32);
static_assert(offsetof(GetNewChunkIdRetDS_t, ullUncompressedSize) == 64);

struct SetVolumeIdForChunkArgsDS_t {
    uint64_t ullChunkId = 0;
    uint64_t ullArchFileId = 0;
    uint64_t ullArdmeshId = 2;
    uint64_t ullCopyId = 0;
    uint64_t ullVolumeId = 0;
    uint64_t ullReserved[2] = {};
};
static_assert(sizeof(SetVolumeIdForChunkArgsDS_t) == 56);
static_assert(offsetof(SetVolumeIdForChunkArgsDS_t, ullVolumeId) == 32);

// One archive file of the phase-1 reply: its offsets on the destination copy.
struct ChunkAfileOffsetEl_t {
    uint64_t ullArchFileId = 0;
    uint64_t ullPhysStartOffset = 0;
    uint64_t ullLogicalStartOffset = 0;
    uint64_t ullLastChunk = 0;
};
static_assert(sizeof(ChunkAfileOffsetEl_t) == 32);

struct CloseChunkInfoRetDS_t {
    uint64_t ullReserved = 0;
    std::vector<ChunkAfileOffsetEl_t> vecArchFiles;
};
static_assert(offsetof(CloseChunkInfoRetDS_t, vecArchFiles) == 8);

// Request of closeAfile. The fields the constructor leaves to the caller start at 0.
struct CloseAfileArgsDS_t {
    int32_t iArdmeshId = 0;
    int32_t iArchGroupId = 0;
    int32_t iArchFileId = 0;
    uint32_t uPad0 = 0;
    uint64_t ullLastChunkSeqNo = 0;
    uint64_t ullCopyId = 0;
    uint64_t ullPhysSize = 0;
    uint64_t ullLogicalSize = 0;
    bool bSingleDataInstance = false;
    bool bZQSingleInstanced = false;
    bool bZQSIWebStorage = false;
    bool bReserved = false;
    bool bUsedIndexing = true;
    uint8_t Pad1[3] = {};
};
static_assert(offsetof(CloseAfileArgsDS_t, ullLastChunkSeqNo) == 16);
static_assert(offsetof(CloseAfileArgsDS_t, ullPhysSize) == 32);
static_assert(offsetof(CloseAfileArgsDS_t, bSingleDataInstance) == 48);
static_assert(offsetof(CloseAfileArgsDS_t, bUsedIndexing) == 52);
static_assert(sizeof(CloseAfileArgsDS_t) == 56);

// Request of createAfile: an archive file (copy) in a storage copy. The description
// fields are what later getAfileInfo answers report.
struct CreateAfileArgsDS_t {
    uint32_t uArdmeshId = 0;
    uint32_t uArchGroupId = 0;
    uint32_t uArchFileId = 0;
    uint32_t uCopyId = 0;
    uint64_t ullAppId = 0;
    uint64_t ullFileType = 0;
    uint64_t ullBackupTime = 0;
    uint64_t ullCreatingJobId = 0;
    uint64_t ullBackupLevel = 0;
    uint64_t ullFlags = 0;
    uint64_t ullNasObjectVersion = 0;
    std::string sArchFileName;
    std::string sNasObjectName = "N/A";
    // What the backup reads, kept with the archive file for the operator's listing.
    std::vector<std::string> sources;
};

// Reply of getAgingRule: the two retention day counts of a storage copy.
struct GetAgingRuleRetDS_t {
    uint64_t ullRetainDays = 0;
    uint64_t ullExtendedRetainDays = 0;
};

// Archive-file key query: request and response message ids of the message handler.
inline constexpr uint32_t kMsgGetAfileEncKey70Req = 0x0d0000fa;
inline constexpr uint32_t kMsgGetAfileEncKey70Resp = 0x0d0000fb;

// Request of the key query (host byte order).
struct ZQA_GetAfileEncKey70Req_t {
    uint64_t ullJobId = 0;
    uint64_t ullReserved0 = 0;
    uint64_t ullCopyId = 0;
    uint64_t ullReserved1 = 0;
    uint64_t ullAmId = 0;
    uint32_t uNumAfileIds = 0;
    uint32_t uPad0 = 0;
    uint64_t* pAfileIds = nullptr;
    char const* pszClientName = nullptr;
};
static_assert(sizeof(ZQA_GetAfileEncKey70Req_t) == 64);
static_assert(offsetof(ZQA_GetAfileEncKey70Req_t, ullCopyId) == 16);
static_assert(offsetof(ZQA_GetAfileEncKey70Req_t, ullAmId) == 32);
static_assert(offsetof(ZQA_GetAfileEncKey70Req_t, uNumAfileIds) == 40);
static_assert(offsetof(ZQA_GetAfileEncKey70Req_t, pAfileIds) == 48);
static_assert(offsetof(ZQA_GetAfileEncKey70Req_t, pszClientName) == 56);

// One key record of the response; it and its text belong to the received message.
struct ZQA_AfileEncKey70_t {
    uint64_t ullReserved0 = 0;
    uint64_t ullCipherType = 0;
    uint64_t ullReserved1 = 0;
    char const* pszWrappedKey = nullptr;
};
static_assert(sizeof(ZQA_AfileEncKey70_t) == 32);
static_assert(offsetof(ZQA_AfileEncKey70_t, ullCipherType) == 8);
static_assert(offsetof(ZQA_AfileEncKey70_t, pszWrappedKey) == 24);

// Response of the key query, filled by the message handler.
struct ZQA_GetAfileEncKey70Resp_t {
    uint32_t uNumKeys = 0;
    uint32_t uPad0 = 0;
    ZQA_AfileEncKey70_t* pKeys = nullptr;
    uint64_t ullReserved = 0;
    int64_t llStatus = 0;
};
static_assert(sizeof(ZQA_GetAfileEncKey70Resp_t) == 32);
static_assert(offsetof(ZQA_GetAfileEncKey70Resp_t, pKeys) == 8);
static_assert(offsetof(ZQA_GetAfileEncKey70Resp_t, llStatus) == 24);
