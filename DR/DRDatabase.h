#pragma once
// The DR catalogue: archive files, chunks, chunk maps and volume labels found on media, kept
// in four ISAM tables under one base path. Records lie in the host's byte order; they are the
// catalogue's own files, never written to media.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "platform/isam/ZqIsam.h"

// Results beside the engine's own codes.
inline constexpr int kDrDbOk = 0;
inline constexpr int kDrDbKeyExists = kIsamKeyExists;
inline constexpr int kDrDbNotFound = kIsamNotFound;
inline constexpr int kDrDbMissingArgument = 10001;

// Every file of a database: the base path plus each of these, in the order they are removed.
inline constexpr std::array<char const*, 8> kDrDbFileExtensions{".dat", ".idx", ".cdb", ".cdx",
                                                                ".mdb", ".mdx", ".odb", ".odx"};

// One per archive file and chunk that holds part of it. 64-bit values are split into words:
// chunk id high word first, sizes and offsets low word first.
struct AFileChunkMapRec {
    uint32_t reserved;
    uint32_t aFileId;
    uint32_t chunkIdHigh;
    uint32_t chunkIdLow;
    uint32_t seqNo;  // 1 for the archive file's first chunk
    uint32_t physicalSizeLow;
    uint32_t physicalSizeHigh;
    uint32_t logicalSizeLow;
    uint32_t logicalSizeHigh;
    uint32_t physicalOffsetLow;
    uint32_t physicalOffsetHigh;
    uint32_t logicalOffsetLow;
    uint32_t logicalOffsetHigh;
    uint32_t volumeBlockSizeKB;
};
static_assert(sizeof(AFileChunkMapRec) == 56);
static_assert(offsetof(AFileChunkMapRec, reserved) == 0);
static_assert(offsetof(AFileChunkMapRec, aFileId) == 4);
static_assert(offsetof(AFileChunkMapRec, chunkIdHigh) == 8);
static_assert(offsetof(AFileChunkMapRec, chunkIdLow) == 12);
static_assert(offsetof(AFileChunkMapRec, seqNo) == 16);
static_assert(offsetof(AFileChunkMapRec, physicalSizeLow) == 20);
static_assert(offsetof(AFileChunkMapRec, physicalSizeHigh) == 24);
static_assert(offsetof(AFileChunkMapRec, logicalSizeLow) == 28);
static_assert(offsetof(AFileChunkMapRec, logicalSizeHigh) == 32);
static_assert(offsetof(AFileChunkMapRec, physicalOffsetLow) == 36);
static_assert(offsetof(AFileChunkMapRec, physicalOffsetHigh) == 40);
static_assert(offsetof(AFileChunkMapRec, logicalOffsetLow) == 44);
static_assert(offsetof(AFileChunkMapRec, logicalOffsetHigh) == 48);
static_assert(offsetof(AFileChunkMapRec, volumeBlockSizeKB) == 52);

// One per chunk. Chunks whose header predates version 2 have chunk id 0 and are keyed by
// archive-file id and sequence number instead.
struct ChunkInfoRec {
    char barcode[128];
    uint32_t chunkIdHigh;
    uint32_t chunkIdLow;
    uint32_t aFileId;
    uint32_t chunkSeqNo;
    uint32_t adminDomainIdLow;
    uint32_t trailerVersion;
    uint32_t reserved;
    uint32_t volumeId;
    uint32_t chunkHeaderVersion;
    uint32_t chunkHeaderSize;
    uint32_t fileMarkNumber;
    uint32_t physicalSizeLow;
    uint32_t physicalSizeHigh;
    uint32_t logicalSizeLow;
    uint32_t logicalSizeHigh;
    uint32_t hasTagHeaderOffset;
    uint32_t scanIncomplete;
    char diskAccessPath[128];  // disk media only
    char mediaId[32];
    char hwEncKey[1024];
};
static_assert(sizeof(ChunkInfoRec) == 1380);
static_assert(offsetof(ChunkInfoRec, barcode) == 0);
static_assert(offsetof(ChunkInfoRec, chunkIdHigh) == 128);
static_assert(offsetof(ChunkInfoRec, chunkIdLow) == 132);
static_assert(offsetof(ChunkInfoRec, aFileId) == 136);
static_assert(offsetof(ChunkInfoRec, chunkSeqNo) == 140);
static_assert(offsetof(ChunkInfoRec, adminDomainIdLow) == 144);
static_assert(offsetof(ChunkInfoRec, trailerVersion) == 148);
static_assert(offsetof(ChunkInfoRec, reserved) == 152);
static_assert(offsetof(ChunkInfoRec, volumeId) == 156);
static_assert(offsetof(ChunkInfoRec, chunkHeaderVersion) == 160);
static_assert(offsetof(ChunkInfoRec, chunkHeaderSize) == 164);
static_assert(offsetof(ChunkInfoRec, fileMarkNumber) == 168);
static_assert(offsetof(ChunkInfoRec, physicalSizeLow) == 172);
static_assert(offsetof(ChunkInfoRec, physicalSizeHigh) == 176);
static_assert(offsetof(ChunkInfoRec, logicalSizeLow) == 180);
static_assert(offsetof(ChunkInfoRec, logicalSizeHigh) == 184);
static_assert(offsetof(ChunkInfoRec, hasTagHeaderOffset) == 188);
static_assert(offsetof(ChunkInfoRec, scanIncomplete) == 192);
static_assert(offsetof(ChunkInfoRec, diskAccessPath) == 196);
static_assert(offsetof(ChunkInfoRec, mediaId) == 324);
static_assert(offsetof(ChunkInfoRec, hwEncKey) == 356);

// One per archive file. Job ids are split high word first.
struct AFileMetaDataRec {
    uint32_t reserved;
    uint32_t aFileId;
    uint32_t appType;
    uint32_t appId;
    uint32_t aGroupId;
    uint32_t copyId;
    uint32_t streamId;
    uint32_t seqNo;
    uint32_t backupLevel;
    uint32_t backupTime;
    uint32_t fileType;
    uint32_t subAppType;
    uint32_t isAFileClosed;
    uint32_t encryptionType;
    uint32_t passPhraseType;
    uint32_t jobIdHigh;
    uint32_t jobIdLow;
    uint32_t createJobIdHigh;
    uint32_t createJobIdLow;
    char aFileName[256];
    char clientName[256];
    char productVersion[256];
    char dataEncKey[8192];
    char rsaPriKey[8192];
    char objNameForNAS[2048];
    uint32_t objNameVersionForNAS;
};
static_assert(sizeof(AFileMetaDataRec) == 19280);
static_assert(offsetof(AFileMetaDataRec, reserved) == 0);
static_assert(offsetof(AFileMetaDataRec, aFileId) == 4);
static_assert(offsetof(AFileMetaDataRec, appType) == 8);
static_assert(offsetof(AFileMetaDataRec, appId) == 12);
static_assert(offsetof(AFileMetaDataRec, aGroupId) == 16);
static_assert(offsetof(AFileMetaDataRec, copyId) == 20);
static_assert(offsetof(AFileMetaDataRec, streamId) == 24);
static_assert(offsetof(AFileMetaDataRec, seqNo) == 28);
static_assert(offsetof(AFileMetaDataRec, backupLevel) == 32);
static_assert(offsetof(AFileMetaDataRec, backupTime) == 36);
static_assert(offsetof(AFileMetaDataRec, fileType) == 40);
static_assert(offsetof(AFileMetaDataRec, subAppType) == 44);
static_assert(offsetof(AFileMetaDataRec, isAFileClosed) == 48);
static_assert(offsetof(AFileMetaDataRec, encryptionType) == 52);
static_assert(offsetof(AFileMetaDataRec, passPhraseType) == 56);
static_assert(offsetof(AFileMetaDataRec, jobIdHigh) == 60);
static_assert(offsetof(AFileMetaDataRec, jobIdLow) == 64);
static_assert(offsetof(AFileMetaDataRec, createJobIdHigh) == 68);
static_assert(offsetof(AFileMetaDataRec, createJobIdLow) == 72);
static_assert(offsetof(AFileMetaDataRec, aFileName) == 76);
static_assert(offsetof(AFileMetaDataRec, clientName) == 332);
static_assert(offsetof(AFileMetaDataRec, productVersion) == 588);
static_assert(offsetof(AFileMetaDataRec, dataEncKey) == 844);
static_assert(offsetof(AFileMetaDataRec, rsaPriKey) == 9036);
static_assert(offsetof(AFileMetaDataRec, objNameForNAS) == 17228);
static_assert(offsetof(AFileMetaDataRec, objNameVersionForNAS) == 19276);

// One per volume label.
struct OMLDataRec {
    char mediaId[32];  // zero-padded: the key
    int32_t mediaGroupId;
    char mediaName[256];
    char adminDomainId[16];
    int32_t creationTime;
};
static_assert(sizeof(OMLDataRec) == 312);
static_assert(offsetof(OMLDataRec, mediaId) == 0);
static_assert(offsetof(OMLDataRec, mediaGroupId) == 32);
static_assert(offsetof(OMLDataRec, mediaName) == 36);
static_assert(offsetof(OMLDataRec, adminDomainId) == 292);
static_assert(offsetof(OMLDataRec, creationTime) == 308);

// Where an archive file's first chunk lies, for display.
struct DrChunkDisplayInfo {
    char barcode[128];
    char diskAccessPath[128];
    uint32_t fileMarkNumber;
    bool isCatalogged;
};

// The four table definitions, shared by every database object of the process.
extern IFIL AFileChunkMap;
extern IFIL Chunks;
extern IFIL AFileMetaData;
extern IFIL OMLData;

// A record's text up to its terminator or the end of its field, which need not hold one.
template <size_t N>
std::string FieldText(char const (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// A 64-bit value a record keeps as two 32-bit words.
inline uint64_t DrWords64(uint32_t high, uint32_t low) { return (uint64_t{high} << 32) | low; }

// Texts compared ignoring letter case.
int stricmp(char const* a, char const* b);
// Chunk order of an archive file's restore: the whole 64-bit chunk id, high word first.
bool compare_chunk_ids(AFileChunkMapRec a, AFileChunkMapRec b);

class CDRDatabase {
public:
    CDRDatabase() = default;
    ~CDRDatabase();
    CDRDatabase(CDRDatabase const&) = delete;
    CDRDatabase& operator=(CDRDatabase const&) = delete;

    bool Init();
    bool Init(std::string path);
    bool OpenDb(std::string path);
    bool CreateDb(std::string path);
    bool CreateOpenDb(std::string path, bool open);
    void Done();
    void GetDatabasePath(std::string& path);

    int AddAFileMetaData(AFileMetaDataRec* rec);
    int UpdateAFileMetaData(AFileMetaDataRec* rec);
    int GetAFileMetaDataInfo(unsigned int aFileId, AFileMetaDataRec* rec);
    int GetAFileMetaDataInfo(char* name, AFileMetaDataRec* rec);
    int GetAFileMetaDataInfo(char* name, unsigned int jobIdHigh, unsigned int jobIdLow, AFileMetaDataRec* rec);
    int GetAFilesForAppType(std::vector<unsigned int>& ids, unsigned int appType);
    bool GetAFilesForJob(std::list<unsigned int>& ids, unsigned long long jobId);
    int GetFirstAFileMetaDataRecord(AFileMetaDataRec* rec, bool& found);
    int GetNextAFileMetaDataRecord(AFileMetaDataRec* rec, bool& found);
    std::list<uint64_t> GetJobList(unsigned int appType);
    std::list<uint64_t> GetJobList(std::list<unsigned int> const& appTypes);

    int AddChunkData(ChunkInfoRec* rec);
    int GetChunkData(ChunkInfoRec* rec, unsigned int chunkIdLow, unsigned int chunkIdHigh, unsigned int aFileId,
                     unsigned int seqNo);
    int AddChunkMapRecord(AFileChunkMapRec* rec);
    int GetChunksToRestore(unsigned int aFileId, std::list<AFileChunkMapRec>* chunks);
    bool isAFileCatalogged(unsigned int aFileId);
    int GetChunkInfoToDisplay(unsigned int aFileId, DrChunkDisplayInfo& info);
    int DeleteDatabaseFiles();
    // The same for a database of that base path that no object has open.
    static int DeleteDatabaseFiles(std::string const& basePath);

    int AddOMLData(OMLDataRec* rec);
    int GetOMLDataInfo(char* mediaId, OMLDataRec* rec);

    // The tables' definitions while open (a table that failed to open keeps its pointer).
    IFIL* m_pChunkMapTable = nullptr;
    IFIL* m_pChunkTable = nullptr;
    IFIL* m_pAFileTable = nullptr;
    IFIL* m_pOMLTable = nullptr;
    // Set by the tape catalogue once it opened or created the database.
    bool m_bDbOpened = false;

private:
    std::string m_basePath;
};
