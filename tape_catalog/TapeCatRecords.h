#pragma once
// Rows of the central server's tables as the tape catalogue exports them: raw memory images,
// written and read back with one call of the record's size. These are the one binary output in
// the host's own byte order, with 4-byte wide characters, because the server loads them as
// rows of its own tables on a host like this one. Every byte no field names is zero.
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <iterator>

static_assert(sizeof(wchar_t) == 4, "capture rows hold 4-byte wide characters");

namespace tapecat {
// The all-zero identifier text of the server's tables.
inline constexpr char kZeroGuid[] = "00000000-0000-0000-0000-000000000000";
}  // namespace tapecat

struct APP_Ardmesh_t {
    APP_Ardmesh_t();
    ~APP_Ardmesh_t() = default;
    APP_Ardmesh_t(APP_Ardmesh_t const&) = delete;
    APP_Ardmesh_t& operator=(APP_Ardmesh_t const&) = delete;

    int32_t id;             // 2
    int32_t adminDomainId;  // label's administrative-domain id
    uint8_t unused8[12552];
    wchar_t guid[41];  // kZeroGuid, wide
    int32_t one;       // 1
};
static_assert(sizeof(APP_Ardmesh_t) == 12728);
static_assert(offsetof(APP_Ardmesh_t, adminDomainId) == 4);
static_assert(offsetof(APP_Ardmesh_t, guid) == 12560);
static_assert(offsetof(APP_Ardmesh_t, one) == 12724);

struct APP_Client_t {
    APP_Client_t();
    ~APP_Client_t();  // releases ownedArray
    APP_Client_t(APP_Client_t const&) = delete;
    APP_Client_t& operator=(APP_Client_t const&) = delete;

    int32_t id;                // 2
    wchar_t clientName[256];   // wide, terminated
    uint8_t unused1028[3108];
    uint8_t* ownedArray;       // owned in memory; never set by the export, zero in rows
    uint8_t unused4144[1068];
    char guid[64];             // kZeroGuid
    uint8_t unused5276[1036];
};
static_assert(sizeof(APP_Client_t) == 6312);
static_assert(offsetof(APP_Client_t, clientName) == 4);
static_assert(offsetof(APP_Client_t, ownedArray) == 4136);
static_assert(offsetof(APP_Client_t, guid) == 5212);

struct APP_Application_t {
    APP_Application_t();
    ~APP_Application_t() = default;
    APP_Application_t(APP_Application_t const&) = delete;
    APP_Application_t& operator=(APP_Application_t const&) = delete;

    int32_t appId;  // the duplicate key
    int32_t unused4;
    int32_t appType;
    int32_t unused12[2];
    int32_t appId2;
    int32_t aGroupId;
    int32_t aGroupId2;
    uint8_t unused32[556];
    char guid[64];  // kZeroGuid
    uint8_t unused652[4];
};
static_assert(sizeof(APP_Application_t) == 656);
static_assert(offsetof(APP_Application_t, appType) == 8);
static_assert(offsetof(APP_Application_t, appId2) == 20);
static_assert(offsetof(APP_Application_t, aGroupId) == 24);
static_assert(offsetof(APP_Application_t, aGroupId2) == 28);
static_assert(offsetof(APP_Application_t, guid) == 588);

struct ArchFile_t {
    ArchFile_t();
    ~ArchFile_t() = default;
    ArchFile_t(ArchFile_t const&) = delete;
    ArchFile_t& operator=(ArchFile_t const&) = delete;

    int32_t aFileId;
    char aFileName[8192];
    int32_t unused8196;
    int32_t two;  // 2
    int32_t aGroupId;
    char nasObjectName[2048];  // not terminated when full
    int32_t unused10256[2];
    int32_t appId;
    int32_t fileType;
    int32_t backupTime;
    int32_t createJobIdLow;
    int32_t backupLevel;
    uint8_t unused10284[16];
};
static_assert(sizeof(ArchFile_t) == 10300);
static_assert(offsetof(ArchFile_t, aFileName) == 4);
static_assert(offsetof(ArchFile_t, two) == 8200);
static_assert(offsetof(ArchFile_t, aGroupId) == 8204);
static_assert(offsetof(ArchFile_t, nasObjectName) == 8208);
static_assert(offsetof(ArchFile_t, appId) == 10264);
static_assert(offsetof(ArchFile_t, fileType) == 10268);
static_assert(offsetof(ArchFile_t, backupTime) == 10272);
static_assert(offsetof(ArchFile_t, createJobIdLow) == 10276);
static_assert(offsetof(ArchFile_t, backupLevel) == 10280);

struct ArchChunkMapping_t {
    ArchChunkMapping_t();
    ~ArchChunkMapping_t() = default;
    ArchChunkMapping_t(ArchChunkMapping_t const&) = delete;
    ArchChunkMapping_t& operator=(ArchChunkMapping_t const&) = delete;

    uint64_t chunkId;
    int32_t aFileId;
    int32_t adminDomainId;
    int32_t copyId;
    int32_t seqNo;
    uint64_t physicalOffset;
    uint64_t logicalOffset;
    uint64_t physicalSize;
    uint64_t logicalSize;
    int32_t hasTagHeaderOffset;
    int32_t unused60;
    uint64_t unused64[3];
    int32_t adminDomainId2;
    int32_t createJobIdLow;
};
static_assert(sizeof(ArchChunkMapping_t) == 96);
static_assert(offsetof(ArchChunkMapping_t, aFileId) == 8);
static_assert(offsetof(ArchChunkMapping_t, adminDomainId) == 12);
static_assert(offsetof(ArchChunkMapping_t, copyId) == 16);
static_assert(offsetof(ArchChunkMapping_t, seqNo) == 20);
static_assert(offsetof(ArchChunkMapping_t, physicalOffset) == 24);
static_assert(offsetof(ArchChunkMapping_t, logicalOffset) == 32);
static_assert(offsetof(ArchChunkMapping_t, physicalSize) == 40);
static_assert(offsetof(ArchChunkMapping_t, logicalSize) == 48);
static_assert(offsetof(ArchChunkMapping_t, hasTagHeaderOffset) == 56);
static_assert(offsetof(ArchChunkMapping_t, adminDomainId2) == 88);
static_assert(offsetof(ArchChunkMapping_t, createJobIdLow) == 92);

struct ArchChunk_t {
    ArchChunk_t();
    ~ArchChunk_t() = default;
    ArchChunk_t(ArchChunk_t const&) = delete;
    ArchChunk_t& operator=(ArchChunk_t const&) = delete;

    uint64_t chunkId;
    int32_t adminDomainId;
    int32_t volumeId;
    int32_t fileMarkNumber;
    int32_t backupTime;  // of the archive file that first referenced the chunk
    int32_t three;       // 3
    char unused28[256];
    int32_t unused284;
    uint64_t physicalSize;
    uint64_t logicalSize;
    int32_t ten;  // 10
    int32_t hasTagHeaderOffset;
    uint8_t unused312[144];
};
static_assert(sizeof(ArchChunk_t) == 456);
static_assert(offsetof(ArchChunk_t, adminDomainId) == 8);
static_assert(offsetof(ArchChunk_t, volumeId) == 12);
static_assert(offsetof(ArchChunk_t, fileMarkNumber) == 16);
static_assert(offsetof(ArchChunk_t, backupTime) == 20);
static_assert(offsetof(ArchChunk_t, three) == 24);
static_assert(offsetof(ArchChunk_t, physicalSize) == 288);
static_assert(offsetof(ArchChunk_t, logicalSize) == 296);
static_assert(offsetof(ArchChunk_t, ten) == 304);
static_assert(offsetof(ArchChunk_t, hasTagHeaderOffset) == 308);

struct MMVolume_t {
    MMVolume_t();
    ~MMVolume_t() = default;
    MMVolume_t(MMVolume_t const&) = delete;
    MMVolume_t& operator=(MMVolume_t const&) = delete;

    int32_t volumeId;  // the duplicate key
    char mediaId[112];
    int32_t unused116;
    uint64_t hundred;  // 100
    uint8_t unused128[148];
    int32_t mediaGroupId;
    uint8_t unused280[40];
};
static_assert(sizeof(MMVolume_t) == 320);
static_assert(offsetof(MMVolume_t, mediaId) == 4);
static_assert(offsetof(MMVolume_t, hundred) == 120);
static_assert(offsetof(MMVolume_t, mediaGroupId) == 276);

struct MMMedia_t {
    MMMedia_t();
    ~MMMedia_t();  // releases ownedArray
    MMMedia_t(MMMedia_t const&) = delete;
    MMMedia_t& operator=(MMMedia_t const&) = delete;

    int32_t mediaId;  // the exporting helper's media id
    char mediaIdText[300];
    uint8_t unused304[264];
    uint64_t creationTime;
    uint8_t unused576[128];
    uint8_t* ownedArray;  // owned in memory; never set by the export, zero in rows
    uint8_t unused712[64];
};
static_assert(sizeof(MMMedia_t) == 776);
static_assert(offsetof(MMMedia_t, mediaIdText) == 4);
static_assert(offsetof(MMMedia_t, creationTime) == 568);
static_assert(offsetof(MMMedia_t, ownedArray) == 704);

struct JMBkpStats_t {
    JMBkpStats_t();
    ~JMBkpStats_t() = default;
    JMBkpStats_t(JMBkpStats_t const&) = delete;
    JMBkpStats_t& operator=(JMBkpStats_t const&) = delete;

    int32_t createJobIdLow;
    int32_t two;  // 2
    int32_t appId;
    int32_t appType;
    int32_t unused16;
    int32_t aGroupId;
    int32_t copyId;
    int32_t backupLevel;
    uint8_t unused32[1624];
};
static_assert(sizeof(JMBkpStats_t) == 1656);
static_assert(offsetof(JMBkpStats_t, appId) == 8);
static_assert(offsetof(JMBkpStats_t, appType) == 12);
static_assert(offsetof(JMBkpStats_t, aGroupId) == 20);
static_assert(offsetof(JMBkpStats_t, copyId) == 24);
static_assert(offsetof(JMBkpStats_t, backupLevel) == 28);

struct ArchFileCopy_t {
    ArchFileCopy_t();
    ~ArchFileCopy_t() = default;
    ArchFileCopy_t(ArchFileCopy_t const&) = delete;
    ArchFileCopy_t& operator=(ArchFileCopy_t const&) = delete;

    int32_t aFileId;
    int32_t two;  // 2
    int32_t copyId;
    int32_t unused12;
    int32_t one;  // 1
    int32_t streamId;
    int32_t chunkCount;
    int32_t unused28;
    uint64_t physicalSize;
    uint64_t logicalSize;
    int32_t unused48;
    int32_t keyFlag;  // the key was made by the job that wrote this copy
    int32_t encryptionType;
    char dataEncKey[1024];
    uint8_t unused1084[28];
};
static_assert(sizeof(ArchFileCopy_t) == 1112);
static_assert(offsetof(ArchFileCopy_t, copyId) == 8);
static_assert(offsetof(ArchFileCopy_t, one) == 16);
static_assert(offsetof(ArchFileCopy_t, streamId) == 20);
static_assert(offsetof(ArchFileCopy_t, chunkCount) == 24);
static_assert(offsetof(ArchFileCopy_t, physicalSize) == 32);
static_assert(offsetof(ArchFileCopy_t, logicalSize) == 40);
static_assert(offsetof(ArchFileCopy_t, keyFlag) == 52);
static_assert(offsetof(ArchFileCopy_t, encryptionType) == 56);
static_assert(offsetof(ArchFileCopy_t, dataEncKey) == 60);

namespace tapecat {

// Pointer fields of a row read back from a file are file data: they point at nothing the
// process owns, so they are cleared before the row's destructor could release through them.
inline void ForgetOwned(APP_Client_t& row) { row.ownedArray = nullptr; }
inline void ForgetOwned(MMMedia_t& row) { row.ownedArray = nullptr; }
template <class Row>
void ForgetOwned(Row&) {}

// A row read back from its row file, only to be compared: read its bytes (one read of
// sizeof(Row)) into bytes() of a fresh object.
template <class Row>
class StoredRow {
public:
    StoredRow() = default;
    ~StoredRow() { ForgetOwned(m_row); }
    StoredRow(StoredRow const&) = delete;
    StoredRow& operator=(StoredRow const&) = delete;

    void* bytes() { return static_cast<void*>(&m_row); }
    static constexpr size_t size() { return sizeof(Row); }
    Row const& row() const { return m_row; }

private:
    Row m_row;
};

// Duplicate keys of the row files that are scanned for duplicates: the client name up to its
// wide terminator (never past the field: stored rows may lack it), else the word at 0.
inline bool SameKey(APP_Client_t const& a, APP_Client_t const& b) {
    return std::wcsncmp(a.clientName, b.clientName, std::size(a.clientName)) == 0;
}
inline bool SameKey(APP_Ardmesh_t const& a, APP_Ardmesh_t const& b) { return a.id == b.id; }
inline bool SameKey(APP_Application_t const& a, APP_Application_t const& b) { return a.appId == b.appId; }
inline bool SameKey(MMVolume_t const& a, MMVolume_t const& b) { return a.volumeId == b.volumeId; }
inline bool SameKey(MMMedia_t const& a, MMMedia_t const& b) { return a.mediaId == b.mediaId; }

}  // namespace tapecat
