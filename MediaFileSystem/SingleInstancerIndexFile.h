#pragma once
// Index files of the deduplicated store: the 128-byte signed header, the fixed-size
// records (each with its own CRC-32), the store's small SFile and compaction-map records,
// and the index-file object with its 32 KB write-back page cache.
//
// Every integer on disk is big-endian. Records are converted in place, exactly once on
// the way in and once on the way out; a record is never converted twice.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "platform/base/YjError.h"
#include "platform/log/EvDebug.h"
#include "platform/threads/ZqSync.h"

class CFileInterface;
class CFSInterface;
class CFSInitParams;
class CMarloxLock;

inline constexpr char g_szSFileIndexHdrMagic[8] = "SFILIDX";
inline constexpr char g_szChunkIndexHdrMagic[8] = "CHNKIDX";

inline constexpr uint32_t IDX_PAGE_SIZE = 32768;
// Unit of the aligned layout: the header fills unit 0, records never cross a unit.
inline constexpr uint32_t IDX_ALIGN_SIZE = 512;

struct SIndexFileHeader {
    char Signature[8];
    uint32_t Version;
    uint32_t Reserved;
    uint64_t DummyEntries;
    uint64_t TotalEntries;
    uint32_t AlignSize;  // 0 flat, 512 aligned
    uint32_t EngineId;
    uint8_t Reserved2[84];
    uint32_t Crc;  // over bytes 0..123 as stored

    SIndexFileHeader();
};
static_assert(sizeof(SIndexFileHeader) == 128);
static_assert(offsetof(SIndexFileHeader, Version) == 8);
static_assert(offsetof(SIndexFileHeader, Reserved) == 12);
static_assert(offsetof(SIndexFileHeader, DummyEntries) == 16);
static_assert(offsetof(SIndexFileHeader, TotalEntries) == 24);
static_assert(offsetof(SIndexFileHeader, AlignSize) == 32);
static_assert(offsetof(SIndexFileHeader, EngineId) == 36);
static_assert(offsetof(SIndexFileHeader, Reserved2) == 40);
static_assert(offsetof(SIndexFileHeader, Crc) == 124);

// Record of SFILE_CONTAINER.idx: one stored block. The CRC covers bytes 0..47; the dummy
// flag lies outside it.
struct SSfileContainerIndexEntry {
    uint64_t ArchiveFileOffset;
    uint64_t ObjectNumber;  // key
    uint64_t SFileOffset;
    uint64_t SizeOnDisk;
    uint64_t PrimaryRecordId;
    uint32_t SFileNumber;
    uint32_t Flags;  // bit 0 set: the block is live
    uint32_t Crc;
    uint32_t Dummy;

    SSfileContainerIndexEntry();
    void ConvertToNBO(SSfileContainerIndexEntry* dest);
    void ConvertToHBO(SSfileContainerIndexEntry* dest);
    uint64_t Key() const { return ObjectNumber; }
    bool IsDummy() const { return Dummy != 0; }
};
static_assert(sizeof(SSfileContainerIndexEntry) == 56);
static_assert(offsetof(SSfileContainerIndexEntry, ObjectNumber) == 8);
static_assert(offsetof(SSfileContainerIndexEntry, SFileNumber) == 40);
static_assert(offsetof(SSfileContainerIndexEntry, Flags) == 44);
static_assert(offsetof(SSfileContainerIndexEntry, Crc) == 48);
static_assert(offsetof(SSfileContainerIndexEntry, Dummy) == 52);

// Record of CHUNK_META_DATA_<id>.idx from version 3. The CRC covers bytes 0..75, the
// dummy flag included; the 28 raw bytes are never swapped.
struct SChunkMetaDataIndexEntry {
    uint64_t AOffset;  // key
    uint64_t MOffset;
    uint64_t ThirdValue;
    uint64_t Reserved1;
    uint64_t Reserved2;
    uint32_t Reserved3;
    uint32_t Dummy;
    uint8_t Raw[28];
    uint32_t Crc;

    SChunkMetaDataIndexEntry();
    void ConvertToNBO(SChunkMetaDataIndexEntry* dest);
    void ConvertToHBO(SChunkMetaDataIndexEntry* dest);
    uint64_t Key() const { return AOffset; }
    bool IsDummy() const { return Dummy != 0; }
};
static_assert(sizeof(SChunkMetaDataIndexEntry) == 80);
static_assert(offsetof(SChunkMetaDataIndexEntry, Reserved3) == 40);
static_assert(offsetof(SChunkMetaDataIndexEntry, Dummy) == 44);
static_assert(offsetof(SChunkMetaDataIndexEntry, Raw) == 48);
static_assert(offsetof(SChunkMetaDataIndexEntry, Crc) == 76);

// Record of CHUNK_META_DATA_<id>.idx below version 3 (read only). The CRC covers bytes
// 0..23; the trailing word is outside it.
struct SChunkMetaDataIndexEntry90 {
    uint64_t AOffset;  // key
    uint64_t MOffset;
    uint64_t ThirdValue;
    uint32_t Crc;
    uint32_t Trailing;

    SChunkMetaDataIndexEntry90();
    void ConvertToNBO(SChunkMetaDataIndexEntry90* dest);
    void ConvertToHBO(SChunkMetaDataIndexEntry90* dest);
    uint64_t Key() const { return AOffset; }
    bool IsDummy() const { return false; }
};
static_assert(sizeof(SChunkMetaDataIndexEntry90) == 32);
static_assert(offsetof(SChunkMetaDataIndexEntry90, Crc) == 24);
static_assert(offsetof(SChunkMetaDataIndexEntry90, Trailing) == 28);

// Host-side result of the next-item-header search, whichever chunk record the file holds.
struct ChunkMetaDataIndexEntry {
    uint64_t AOffset = 0;
    uint64_t MOffset = 0;
    uint64_t ThirdValue = 0;
};

// Header of an SFile ("SFILHDR") or of the NFILE container ("NFILHDR").
struct SDataFileHeader {
    char szMagic[8];
    uint32_t uVersion;  // 2 or more: a compaction map follows
    uint8_t Reserved[116];

    SDataFileHeader();
    void ConvertToNBO();
    void ConvertToHBO();
};
static_assert(sizeof(SDataFileHeader) == 128);
static_assert(offsetof(SDataFileHeader, uVersion) == 8);

// Header expected at a stored object's offset; only ever read.
struct SDataHeader {
    char szMagic[8];
    uint8_t BlockWord[8];  // not interpreted

    SDataHeader();
};
static_assert(sizeof(SDataHeader) == 16);

inline constexpr uint32_t COMPACTION_MAP_ENTRY_SIZE = 24;

struct SCompactionMapHeader {
    char szMagic[8];  // "10PMOC"
    uint32_t uCrc32;  // over the stored (big-endian) entry bytes
    uint32_t uSizeOnMedia;
    uint32_t uEntryCount;
    uint8_t Reserved[108];

    SCompactionMapHeader();
    void ConvertToHBO();
    // Checks a host-order header before its entries are read or allocated: at least one
    // entry, exactly 24 bytes per entry, and the entries within `availableBytes` (what the
    // file holds after the map header). Anything else is a corrupt map (1204).
    CYjError CheckEntryArea(uint64_t availableBytes) const;
};
static_assert(sizeof(SCompactionMapHeader) == 128);
static_assert(offsetof(SCompactionMapHeader, uCrc32) == 8);
static_assert(offsetof(SCompactionMapHeader, uSizeOnMedia) == 12);
static_assert(offsetof(SCompactionMapHeader, uEntryCount) == 16);

struct SCompactionMapEntry {
    uint64_t uLogicalOff;
    uint64_t uPhysicalOff;
    uint8_t Reserved[8];  // copied unchanged, never swapped

    SCompactionMapEntry();
    void ConvertToNBO();
    void ConvertToHBO();
};
static_assert(sizeof(SCompactionMapEntry) == COMPACTION_MAP_ENTRY_SIZE);

struct SCachedKey {
    uint64_t Key = 0;
    int64_t Position = 0;
};

// One index file. Instantiated for SSfileContainerIndexEntry with g_szSFileIndexHdrMagic,
// and for SChunkMetaDataIndexEntry and SChunkMetaDataIndexEntry90 with
// g_szChunkIndexHdrMagic. Used by one thread at a time.
//
// Life: Create or Open (replaying the change file an interrupted flush left), AddEntry in
// ascending key order, SearchEntry / SearchNextEntry and the walk, Flush at checkpoints,
// Close. An open SFILIDX file is locked against other processes and other objects.
template <class IndexRecord, const char* IndexHdrMagic>
class CIndexFile {
public:
    struct Page {
        uint64_t PageNo = 0;
        int32_t Modified = 0;
        uint32_t Size = 0;  // valid bytes from the start of the page
        std::optional<typename std::list<Page*>::iterator> LruPos;
        char Data[IDX_PAGE_SIZE] = {};
    };

    // Options only switch things on; a false field leaves the object as it was.
    struct Options {
        bool ChangeFile = false;  // journal every flush through "<path>.change"; no page limit
        bool KeyCache = true;
        bool Aligned = true;  // 512-byte units (Create writes version 4)
    };

    CIndexFile(EvDebug* log, CFSInitParams* params);
    ~CIndexFile();
    CIndexFile(CIndexFile const&) = delete;
    CIndexFile& operator=(CIndexFile const&) = delete;

    // mode 1 read-only, 2 read/write.
    CYjError Open(std::string const& path, int mode);
    CYjError Open(std::string const& path, int mode, Options const& options);
private:
    // The steps of Open; on a failure each names the line that failed in `line`.
    CYjError OpenAndLock(std::string const& path, int mode, bool cloud, bool& locked, int& line);
    CYjError ReadHeaderAfterReplay(bool cloud, int& line);
    CYjError AcceptHeader(std::string const& path, int& line);
    CYjError CountEntries(std::string const& path, int& line);
    CYjError ReadLastKey(int& line);
public:
    CYjError Create(std::string const& path);
    CYjError Create(std::string const& path, Options const& options);
    // Flushes a read/write file, unlocks, closes and drops the cache; returns the first
    // failure but never stops half way.
    CYjError Close();
    // Version of the index file open on `file` and positioned at 0.
    static CYjError GetFileVersion(CFileInterface* file, char const* signature, int& version);

    void SetVersion(unsigned int version) { m_Version = version; }
    void SetEngineId(unsigned int engineId) { m_EngineId = engineId; }
    unsigned int GetEngineId() const { return m_EngineId; }
    bool IsOpen() const { return m_bOpen; }
    bool IsValid() const;
    uint64_t EntryCount() const { return m_Hdr.TotalEntries; }
    uint64_t GetLastKey() const { return m_LastKey; }
    uint64_t GetDownloadedMB() const;
    uint64_t GetUploadedMB() const;
    void ResetDownloadedMB();
    void ResetUploadedMB();
    void InitOptions(Options const& options);

    CYjError ReadHeader();
    CYjError WriteHeader();
    // Writes the header and every dirty page to the index file, through the change file
    // in change-file mode, and makes the file durable.
    CYjError Flush();

    // Appends after the last record; the key must be above the last key (or the last key 0).
    CYjError AddEntry(IndexRecord& record);
    CYjError WriteEntry(IndexRecord& record);
    CYjError GetEntry(IndexRecord& record);
    CYjError GetEntry(int64_t position, IndexRecord& record);
    // The walk over live records (fillers skipped); position -1 at the end.
    CYjError GetFirstEntry(int64_t& position, IndexRecord& record);
    CYjError GetNextEntry(int64_t& position, IndexRecord& record);
    // Exact-match search; position -1 when the key is absent.
    CYjError SearchEntry(uint64_t key, IndexRecord& record, int64_t& position);
    // The binary search between low and high inclusive (only ever the whole file); on
    // return low and high hold the final interval.
    CYjError SearchEntry(uint64_t key, IndexRecord& record, int64_t& position, int64_t& low, int64_t& high);
    // The first record whose key is above `key`; position -1 when there is none.
    CYjError SearchNextEntry(uint64_t key, IndexRecord& record, int64_t& position);
    // The same by address, as the dedup store calls them; a null argument is misuse (WinErr::kMisuse).
    CYjError AddEntry(IndexRecord* record);
    CYjError GetFirstEntry(int64_t* position, IndexRecord* record);
    CYjError GetNextEntry(int64_t* position, IndexRecord* record);
    CYjError SearchEntry(uint64_t key, IndexRecord* record, int64_t* position);
    CYjError SearchNextEntry(uint64_t key, IndexRecord* record, int64_t* position);
    // File size computed from the header; an error when it differs from the real size.
    CYjError GetSize(uint64_t& size);
    // Whether the path can be opened read-only; touches neither the open file nor its lock.
    CYjError TryOpen(std::string const& path);

    CYjError LockFile();
    CYjError UnlockFile();

    int64_t CalculateOffset(int64_t position) const;
    int64_t CalculatePosition(uint64_t offset) const;
    // Number of records a file of `size` bytes holds; a flat file must be the header plus
    // whole records.
    CYjError EntriesFromSize(uint64_t size, uint64_t& entries) const;

    CYjError Seek(int64_t offset, int origin);
    CYjError Read(char* buffer, unsigned int count);
    CYjError Write(char const* buffer, unsigned int count);

protected:
    // Start of Open and Create: names the file and its journal, applies the options and
    // forgets the position of an earlier file; fails when there is no file interface.
    CYjError Begin(std::string const& path, int mode, Options const& options);
    // Failure exit of Open and Create ("open" or "create"): releases a lock the attempt
    // took, closes the file, drops what it cached and keeps the alignment option `align`.
    CYjError Abandon(char const* what, int line, CYjError err, bool locked, uint32_t align);

    CYjError AddEntryInternal(IndexRecord& record);

    // Change-file journal.
    int WriteChangeFile();
    CYjError ApplyChanges();
    CYjError CheckAndApplyChangeFile(bool* applied);
    CYjError ReadChangeFile();

    CYjError GetFreePage(std::unique_ptr<Page>& out);
    CYjError EvictPage(std::unique_ptr<Page>& out);
    CYjError ReadPage(Page* page);
    CYjError WritePage(Page* page);
    void InsertLru(Page* page);
    void RemoveLru(Page* page);
    // Makes page n the most recently used, bringing it in (and loading it when `load`).
    CYjError BringInPage(uint64_t n, bool load, char const* tag, Page*& page);
    void DropCache();
    void ClearKeyCache();
    void Assert(bool ok, char const* expression, char const* function, int line);

    // File-system tests of the lifecycle.
    bool IsCloud() const;
    bool IsDataServerType1() const;
    bool IsSFileIndex() const;
    // Whether Open, Create and Close lock this file at all.
    bool LockApplies() const { return IsSFileIndex() && !IsCloud() && !IsDataServerType1(); }

    char const* m_pszMagic;
    std::unique_ptr<CFileInterface> m_pFp;
    std::unique_ptr<CFSInterface> m_pFs;
    std::string m_FilePath;
    std::string m_ChangeFilePath;
    uint64_t m_Size = 0;
    int32_t m_Mode = 0;
    int32_t m_KeyCacheSlots = 0;
    bool m_bKeyCacheClear = false;
    boost::dynamic_bitset<> m_KeyCacheValid;
    std::vector<SCachedKey> m_KeyCache;
    EvDebug* m_pLog;
    EvDebug m_OwnLog;
    bool m_bOpen = false;
    ZqCriticalSection* m_pcs = nullptr;
    bool m_bDirty = false;
    uint32_t m_Version = 0;
    uint32_t m_RecSize;
    SIndexFileHeader m_Hdr;
    uint64_t m_LastKey = 0;
    uint64_t m_Pos = 0;
    bool m_bUseKeyCache = true;
    uint32_t m_EngineId = 0;
    std::list<Page*> m_Lru;
    std::map<uint64_t, std::unique_ptr<Page>> m_Pages;
    uint32_t m_MaxPages = 32;
    bool m_bChangeFileMode = false;
    std::unique_ptr<CMarloxLock> m_pMarloxLock;
    // A complete change file whose pages may be partly in the index file: it must not be
    // overwritten until an open has applied it.
    bool m_bChangeFilePending = false;

private:
    // Steps of ReadChangeFile. `line` receives the source line of a failure for the log.
    // Whether the journal is whole (its CRC holds over a body); body receives its length.
    CYjError CheckChangeFile(CFileInterface& journal, uint64_t& body, int& line);
    // Replays the records of a whole journal of `body` bytes into the page cache.
    CYjError ReplayChangeFile(CFileInterface& journal, uint64_t body, int& line);
    // Record i of count of a version 2 journal: a whole or last page.
    CYjError ReplayPageRecord(CFileInterface& journal, uint32_t i, uint32_t count, uint64_t lastPage,
                              uint64_t& highestPage, Page*& page, int& line);
    // A record of a version 1 journal: bytes at a block within one page.
    CYjError ReplayBlockRecord(CFileInterface& journal, uint64_t lastPage, Page*& page, int& line);
};
