#pragma once
// Plain message records of the media-manager client. Constructors zero every field;
// explicit padding members keep every byte defined, because some records are passed on
// whole. Fields whose meaning belongs to the media manager are named by their offset.
#include <cstddef>
#include <cstdint>

// Media type of a disk volume, as the media manager numbers media types.
inline constexpr int32_t kMMMediaTypeDisk = 10001;

struct MMVolumeSize {
    uint32_t uVolumeId = 0;
    uint32_t uSizeMB = 0;
};
static_assert(sizeof(MMVolumeSize) == 8);

// One mount path of a storage copy as the media manager lists it.
struct MMMountPathIdStatusInfo {
    static constexpr uint32_t kFlagOffline = 0x1;
    uint32_t uMountPathId = 0;
    uint32_t uWord1 = 0;
    uint32_t uFlags = 0;
    uint32_t uWord3 = 0;
};
static_assert(sizeof(MMMountPathIdStatusInfo) == 16);
static_assert(offsetof(MMMountPathIdStatusInfo, uFlags) == 8);

struct MMSRequestHdr {
    uint32_t uMsgType = 0;
    uint8_t Reserved[4] = {};
    uint64_t ullMsgId = 0;
    uint32_t uWord[4] = {};
};
static_assert(sizeof(MMSRequestHdr) == 32);
static_assert(offsetof(MMSRequestHdr, ullMsgId) == 8);

struct MMSResponseHdr {
    uint32_t uMsgType = 0;
    uint8_t Reserved[4] = {};
    int32_t iStatus = 0;
    uint32_t uPad0 = 0;
    uint64_t ullMsgId = 0;
    uint32_t uWord[2] = {};
};
static_assert(sizeof(MMSResponseHdr) == 32);
static_assert(offsetof(MMSResponseHdr, iStatus) == 8);
static_assert(offsetof(MMSResponseHdr, ullMsgId) == 16);

struct MMIdxSIDBPropertiesReq {
    MMSRequestHdr Hdr;
    uint32_t uWord[10] = {};
    uint64_t ullWord[2] = {};
};
static_assert(sizeof(MMIdxSIDBPropertiesReq) == 88);
static_assert(offsetof(MMIdxSIDBPropertiesReq, ullWord) == 72);

struct MMIdxSIDBPropertiesResp {
    MMSResponseHdr Hdr;
    uint32_t uWord0 = 0;
    uint32_t uPad0 = 0;
    uint64_t ullWord0 = 0;
    uint32_t uWord[7] = {};
    uint32_t uPad1 = 0;
    uint64_t ullWord[3] = {};
};
static_assert(sizeof(MMIdxSIDBPropertiesResp) == 104);
static_assert(offsetof(MMIdxSIDBPropertiesResp, ullWord0) == 40);
static_assert(offsetof(MMIdxSIDBPropertiesResp, uWord) == 48);
static_assert(offsetof(MMIdxSIDBPropertiesResp, ullWord) == 80);

// Query of a deduplicated volume's tape-backed (silo) copy.
struct MMGetSiloVolInfoReq {
    MMSRequestHdr Hdr;
    uint32_t uVolumeId = 0;
    int32_t iArdmeshId = 0;
    uint32_t uMountPathId = 0;
    uint32_t uWord[3] = {};
    uint64_t ullWord[6] = {};
};
static_assert(sizeof(MMGetSiloVolInfoReq) == 104);
static_assert(offsetof(MMGetSiloVolInfoReq, uVolumeId) == 32);
static_assert(offsetof(MMGetSiloVolInfoReq, uMountPathId) == 40);
static_assert(offsetof(MMGetSiloVolInfoReq, ullWord) == 56);

// Its reply. pVolumes is an array the client allocates with new[]; whoever reuses or drops
// the reply frees it with delete[].
struct MMGetSiloVolInfoResp {
    MMSResponseHdr Hdr;
    uint32_t uWord0[5] = {};
    uint32_t uPad0 = 0;
    uint64_t ullWord0 = 0;
    uint32_t uWord1[6] = {};
    uint64_t ullWord1[3] = {};
    uint64_t* pVolumes = nullptr;
    uint64_t ullWord2[3] = {};
};
static_assert(sizeof(MMGetSiloVolInfoResp) == 144);
static_assert(offsetof(MMGetSiloVolInfoResp, ullWord0) == 56);
static_assert(offsetof(MMGetSiloVolInfoResp, uWord1) == 64);
static_assert(offsetof(MMGetSiloVolInfoResp, pVolumes) == 112);

struct MMLibraryTypeInfo2 {
    int32_t i000[14] = {};
    char sz038[32] = {};
};
static_assert(sizeof(MMLibraryTypeInfo2) == 0x58);

struct MMLibInfoForDM {
    int32_t i000 = 0;
    char sz004[128] = {};
    char sz084[128] = {};
    int32_t i104 = 0;
    char sz108[144] = {};
    int32_t i198[13] = {};
    MMLibraryTypeInfo2 TypeInfo;
    int32_t i224[4] = {};
    char sz234[64] = {};
};
static_assert(sizeof(MMLibInfoForDM) == 0x274);
static_assert(offsetof(MMLibInfoForDM, TypeInfo) == 0x1cc);
static_assert(offsetof(MMLibInfoForDM, sz234) == 0x234);

struct MMDriveInfoForDM {
    int32_t i000 = 0;
    char sz004[1024] = {};
    char sz404[1024] = {};
    int32_t i804[2] = {};
    char sz80c[64] = {};
    char sz84c[32] = {};
    int32_t i86c[7] = {};
    char sz888[32] = {};
    char sz8a8[32] = {};
    int32_t i8c8[10] = {};
    char sz8f0[144] = {};
    char sz980[32] = {};
    char sz9a0[64] = {};
    int32_t i9e0[5] = {};
    char sz9f4[1024] = {};
    int32_t idf4 = 0;
    char szdf8[1024] = {};
    char sz11f8[1024] = {};
    char sz15f8[2048] = {};
    int32_t i1df8[3] = {};
    uint32_t uPad0 = 0;
    int64_t ll1e08 = 0;
    int32_t i1e10[4] = {};
    char sz1e20[64] = {};
};
static_assert(sizeof(MMDriveInfoForDM) == 0x1e60);
static_assert(offsetof(MMDriveInfoForDM, idf4) == 0xdf4);
static_assert(offsetof(MMDriveInfoForDM, ll1e08) == 0x1e08);
static_assert(offsetof(MMDriveInfoForDM, sz1e20) == 0x1e20);

// The volume's media description in a get-chunk reply. The chunk reader reads the two
// next-volume numbers and the attribute text (",MEDIAARDMESHID=%d," among others).
struct REL100MMMediaInfoForDM {
    int32_t i000 = 0;
    char sz004[256] = {};
    char sz104[300] = {};
    int32_t i230[3] = {};
    char sz23c[80] = {};
    int32_t i28c[2] = {};
    uint32_t uPad0 = 0;
    int64_t ll298 = 0;
    int32_t i2a0[5] = {};
    uint32_t uPad1 = 0;
    int64_t ll2b8 = 0;
    int32_t i2c0[2] = {};
    char sz2c8[64] = {};
    int32_t i308[7] = {};
    int32_t iNextVolFlag = 0;  // 0x324: 0 = reserve the next volume
    int32_t i328 = 0;
    int32_t iNextVolMode = 0;  // 0x32c
    int32_t i330[3] = {};
    char sz33c[256] = {};
    char sz43c[256] = {};
    char sz53c[1024] = {};
    char sz93c[2048] = {};
    uint32_t uPad2 = 0;
    int32_t i1140 = 0;
    uint32_t uPad3 = 0;
    int64_t ll1148 = 0;
    int32_t i1150[2] = {};
    char sz1158[128] = {};
    char sz11d8[1024] = {};
    char sz15d8[2048] = {};
    char sz1dd8[300] = {};
    char sz1f04[256] = {};
    char sz2004[80] = {};
    int32_t i2054[7] = {};
    int64_t ll2070[3] = {};
    char szMediaAttributes[64] = {};  // 0x2088
};
static_assert(sizeof(REL100MMMediaInfoForDM) == 0x20c8);
static_assert(offsetof(REL100MMMediaInfoForDM, ll298) == 0x298);
static_assert(offsetof(REL100MMMediaInfoForDM, ll2b8) == 0x2b8);
static_assert(offsetof(REL100MMMediaInfoForDM, iNextVolFlag) == 0x324);
static_assert(offsetof(REL100MMMediaInfoForDM, iNextVolMode) == 0x32c);
static_assert(offsetof(REL100MMMediaInfoForDM, i1140) == 0x1140);
static_assert(offsetof(REL100MMMediaInfoForDM, ll1148) == 0x1148);
static_assert(offsetof(REL100MMMediaInfoForDM, i2054) == 0x2054);
static_assert(offsetof(REL100MMMediaInfoForDM, szMediaAttributes) == 0x2088);
