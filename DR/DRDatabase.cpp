/*
 * Keeps a catalogue of archive files, chunks, chunk maps and volume labels in four ISAM tables and
 * answers lookups over them. Opening fills four process-wide table definitions with a path and a
 * data file number; reads derive their key number from that number, so they work only between a
 * successful open and Done. The definitions are shared, so a second object that opens a database
 * redirects the first one too. Restore queries go from an archive-file id to its chunk map
 * records, and from one of those to the chunk record.
 */
#include "DR/DRDatabase.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "platform/base/YjFile.h"

namespace {

// Integer words of a key are compared as numbers (the engine stores them big-endian), so ids
// and jobs traverse in numeric order on this host; names stay bytes.
constinit ISEG kChunkMapSegs[] = {
    {4, 16, IsamSegHostWords(4)},  // archive-file id, chunk id (high, low), sequence number
    {4, 4, IsamSegHostWords(1)},   // archive-file id
};
// The first index is unique; the second allows duplicates, since one archive file has a map record
// per chunk. An index with duplicates has a key length four bytes above its segment: 8 for the
// 4-byte id here.
constinit IIDX kChunkMapIndexes[] = {
    {16, 0, 0, 0, 0, 1, &kChunkMapSegs[0]},
    {8, 0, 1, 0, 0, 1, &kChunkMapSegs[1]},
};

// Offset 128 is chunkIdHigh, and the 16 bytes run on through chunkIdLow, aFileId and chunkSeqNo.
// Moving a field in ChunkInfoRec means changing this segment with it.
constinit ISEG kChunkSegs[] = {
    {128, 16, IsamSegHostWords(4)},  // chunk id (high, low), archive-file id, sequence number
};
constinit IIDX kChunkIndexes[] = {
    {16, 0, 0, 0, 0, 1, &kChunkSegs[0]},
};

// Offsets are those of AFileMetaDataRec. The last segment works only because createJobIdHigh,
// createJobIdLow and aFileName are adjacent: 4 + 4 + 256 = 264 bytes from offset 68.
constinit ISEG kAFileSegs[] = {
    {4, 4, IsamSegHostWords(1)},     // archive-file id
    {8, 4, IsamSegHostWords(1)},     // application type
    {60, 8, IsamSegHostWords(2)},    // job id
    {76, 256, kIsamSegBytes},        // archive-file name
    {68, 264, IsamSegHostWords(2)},  // creating job id and archive-file name
};
constinit IIDX kAFileIndexes[] = {
    {4, 0, 0, 0, 0, 1, &kAFileSegs[0]},   {8, 0, 1, 0, 0, 1, &kAFileSegs[1]},
    {12, 0, 1, 0, 0, 1, &kAFileSegs[2]},  {260, 0, 1, 0, 0, 1, &kAFileSegs[3]},
    {268, 0, 1, 0, 0, 1, &kAFileSegs[4]},
};

constinit ISEG kOMLSegs[] = {
    {0, 32, kIsamSegBytes},  // media id
};
constinit IIDX kOMLIndexes[] = {
    {32, 0, 0, 0, 0, 1, &kOMLSegs[0]},
};

constexpr char kChunkMapName[] = "aFileChunkMap";
constexpr char kChunkName[] = "chunkInfo";
constexpr char kAFileName[] = "DRAFILEMETADATADB";
constexpr char kOMLName[] = "DROMLDATADB";

// Key numbers: index k of a table is its data file number plus k.
constexpr int16_t kChunkMapByAFile = 2;
constexpr int16_t kChunkById = 1;
constexpr int16_t kAFileById = 1;
constexpr int16_t kAFileByAppType = 2;
constexpr int16_t kAFileByJob = 3;
constexpr int16_t kAFileByName = 4;
constexpr int16_t kAFileByJobAndName = 5;
constexpr int16_t kOMLByMediaId = 1;

constexpr size_t kNameKeyLength = sizeof(AFileMetaDataRec::aFileName);
constexpr size_t kMediaIdKeyLength = sizeof(OMLDataRec::mediaId);

struct TableFiles {
    char const* dataExt;
    char const* indexExt;
};
constexpr TableFiles kChunkMapFiles{".dat", ".idx"};
constexpr TableFiles kChunkFiles{".cdb", ".cdx"};
constexpr TableFiles kAFileFiles{".mdb", ".mdx"};
constexpr TableFiles kOMLFiles{".odb", ".odx"};
// They hold key texts: owner only.
constexpr uint32_t kCatalogFileMode = 0600;

// A table that is not open has no numbers: -1 plus k would address another table's index.
int16_t Key(IFIL const& table, int16_t index) {
    // Data file number 5 and index 2 give key number 7.
    return table.dataFileNo < 0 ? int16_t{-1} : static_cast<int16_t>(table.dataFileNo + index);
}

// The creating job's id, not the jobIdHigh and jobIdLow pair that GetAFilesForJob searches by.
uint64_t CreateJobId(AFileMetaDataRec const& rec) {
    return (uint64_t{rec.createJobIdHigh} << 32) | rec.createJobIdLow;
}

uint64_t ChunkId(AFileChunkMapRec const& rec) { return (uint64_t{rec.chunkIdHigh} << 32) | rec.chunkIdLow; }

// Letters outside ASCII stay as they are, whatever the locale, so the bounds built from these two
// functions do not vary with it.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char DbAsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The name as a key field, and the smallest and largest keys of its case variants in byte
// order (upper-case letters sort before lower-case ones).
struct NameKeys {
    // At most 256 bytes of the name are used and the rest stays zero, as in a padded key field.
    // "Ab1" gives lowest "AB1" and highest "ab1".
    explicit NameKeys(char const* name) {
        size_t const n = strnlen(name, kNameKeyLength);
        std::memcpy(asked.data(), name, n);
        for (size_t i = 0; i < n; ++i) {
            lowest[i] = AsciiUpper(name[i]);
            highest[i] = DbAsciiLower(name[i]);
        }
    }
    // NUL-terminated, for the comparison ignoring case.
    std::array<char, kNameKeyLength + 1> asked{};
    std::array<char, kNameKeyLength> lowest{};
    std::array<char, kNameKeyLength> highest{};
};

// The stored field may fill all 256 bytes without a terminator, so it is copied into a buffer one
// byte longer before the text comparison.
bool NameMatches(AFileMetaDataRec const& rec, NameKeys const& keys) {
    std::array<char, kNameKeyLength + 1> stored{};
    std::memcpy(stored.data(), rec.aFileName, kNameKeyLength);
    return stricmp(stored.data(), keys.asked.data()) == 0;
}

// Compares raw bytes, the same order the name index uses, so once this holds no later key of the
// index can match.
bool NameBeyond(AFileMetaDataRec const& rec, NameKeys const& keys) {
    return std::memcmp(rec.aFileName, keys.highest.data(), kNameKeyLength) > 0;
}

// Reads forward from the first record not below `start` on `keyno` while `within` holds, and
// keeps the matching record with the highest archive-file id. 101 when none matched.
template <typename Within, typename Matches>
int HighestMatching(int16_t keyno, void* start, Within within, Matches matches, AFileMetaDataRec* rec) {
    // A record takes 19280 bytes, so both buffers live on the heap.
    auto read = std::make_unique<AFileMetaDataRec>();
    auto best = std::make_unique<AFileMetaDataRec>();
    bool found = false;
    int code = GTEREC(keyno, start, read.get());
    while (code == kIsamNoError && within(*read)) {
        // With matching ids 7, 12 and 9 in index order, 12 is kept.
        if (matches(*read) && (!found || read->aFileId > best->aFileId)) {
            *best = *read;
            found = true;
        }
        code = NXTREC(keyno, read.get());
    }
    // A read error drops a match already found, because a higher id might lie in the part not
    // read. Leaving the range keeps the code at kIsamNoError and passes here.
    if (code != kIsamNoError && code != kIsamNotFound) return code;
    if (!found) return kDrDbNotFound;
    *rec = *best;
    return kDrDbOk;
}

}  // namespace

// The -1 marks a table as not open. The index counts in these definitions (2, 1, 5, 1) must equal
// the entries of the index arrays above.
IFIL AFileChunkMap{kChunkMapName, -1, sizeof(AFileChunkMapRec), 4096, 1, 2, 4096, 1, kChunkMapIndexes};
IFIL Chunks{kChunkName, -1, sizeof(ChunkInfoRec), 4096, 1, 1, 4096, 1, kChunkIndexes};
IFIL AFileMetaData{kAFileName, -1, sizeof(AFileMetaDataRec), 4096, 1, 5, 4096, 1, kAFileIndexes};
IFIL OMLData{kOMLName, -1, sizeof(OMLDataRec), 4096, 1, 1, 4096, 1, kOMLIndexes};

int stricmp(char const* a, char const* b) { return ::strcasecmp(a, b); }

bool compare_chunk_ids(AFileChunkMapRec a, AFileChunkMapRec b) { return ChunkId(a) < ChunkId(b); }

CDRDatabase::~CDRDatabase() { Done(); }

bool CDRDatabase::Init() {
    int16_t const rc = INTISAMX(9, 7, 32, 5, 0, nullptr, nullptr, nullptr);
    // An engine that is already running counts as success, so several objects can each call Init.
    return rc == 0 || rc == kIsamAlreadyStarted || rc == 518;
}

// The database is opened only if the engine started, and it must exist: this path does not create
// it.
bool CDRDatabase::Init(std::string path) { return Init() && OpenDb(std::move(path)); }

bool CDRDatabase::OpenDb(std::string path) { return CreateOpenDb(std::move(path), true); }

bool CDRDatabase::CreateDb(std::string path) { return CreateOpenDb(std::move(path), false); }

// With `open` true the files must exist; otherwise they are created. A false result can still
// leave some tables open, and Done closes those.
bool CDRDatabase::CreateOpenDb(std::string path, bool open) {
    m_basePath = std::move(path);
    auto openTable = [&](IFIL*& pointer, IFIL& table, TableFiles const& files) {
        // The pointer is set before the attempt, so Done also visits a table that failed to open.
        // The definition borrows m_basePath's buffer, so that string must not change while the
        // table is in use.
        pointer = &table;
        table.fileName = m_basePath.c_str();
        // A number left from an earlier session must not address another table's file.
        table.dataFileNo = -1;
        char* dataExt = const_cast<char*>(files.dataExt);
        char* indexExt = const_cast<char*>(files.indexExt);
        int16_t const rc = open ? OPNIFILX(&table, dataExt, indexExt, nullptr)
                                : CREIFILX(&table, dataExt, indexExt, 0, nullptr, nullptr);
        // Keeps Key returning -1 for this table, whatever the failed call left in the number.
        if (rc != kIsamNoError) table.dataFileNo = -1;
        return rc == kIsamNoError;
    };
    auto narrowModes = [&] {
        // The result is ignored, as a file may not exist after a failed open or create.
        for (char const* ext : kDrDbFileExtensions) (void)CYjFile::Chmod((m_basePath + ext).c_str(), kCatalogFileMode);
    };

    bool result = true;
    // Without the chunk map the other tables are not tried. Files may already have been created by
    // then, so the modes are narrowed on this path too.
    if (!openTable(m_pChunkMapTable, AFileChunkMap, kChunkMapFiles)) {
        narrowModes();
        return false;
    }
    // The call stands left of && so that each remaining table is tried even after an earlier one
    // failed.
    result = openTable(m_pChunkTable, Chunks, kChunkFiles) && result;
    result = openTable(m_pAFileTable, AFileMetaData, kAFileFiles) && result;
    result = openTable(m_pOMLTable, OMLData, kOMLFiles) && result;
    narrowModes();
    return result;
}

// Can be called repeatedly: pointers are cleared, so a second call closes no table again. The
// shared names are reset and CLISAM is called even if this object opened nothing. m_basePath is
// kept, so DeleteDatabaseFiles still works afterwards.
void CDRDatabase::Done() {
    for (IFIL** pointer : {&m_pChunkMapTable, &m_pChunkTable, &m_pAFileTable, &m_pOMLTable}) {
        if (*pointer == nullptr) continue;
        if ((*pointer)->dataFileNo >= 0) (void)CLIFIL(*pointer);
        (*pointer)->dataFileNo = -1;
        *pointer = nullptr;
    }
    // The definitions outlive this object: they must not keep its path.
    AFileChunkMap.fileName = kChunkMapName;
    Chunks.fileName = kChunkName;
    AFileMetaData.fileName = kAFileName;
    OMLData.fileName = kOMLName;
    (void)CLISAM();
}

void CDRDatabase::GetDatabasePath(std::string& path) { path = m_basePath; }

// As in the other methods that store a record, null is accepted as nothing to do, while the
// lookups by key report kDrDbMissingArgument.
int CDRDatabase::AddAFileMetaData(AFileMetaDataRec* rec) {
    if (rec == nullptr) return kDrDbOk;
    return ADDREC(AFileMetaData.dataFileNo, rec);
}

// The record replaced is the engine's current one, not one looked up from the id in `rec`. Reading
// another archive file in between would change the target.
int CDRDatabase::UpdateAFileMetaData(AFileMetaDataRec* rec) {
    if (rec == nullptr) return kDrDbOk;
    // Callers read the record by its id first: that made it the current one.
    return RWTREC(AFileMetaData.dataFileNo, rec);
}

int CDRDatabase::GetAFileMetaDataInfo(unsigned int aFileId, AFileMetaDataRec* rec) {
    if (rec == nullptr) return kDrDbMissingArgument;
    uint32_t key = aFileId;
    return EQLREC(Key(AFileMetaData, kAFileById), &key, rec);
}

int CDRDatabase::GetAFileMetaDataInfo(char* name, AFileMetaDataRec* rec) {
    if (name == nullptr || rec == nullptr) return kDrDbMissingArgument;
    NameKeys const keys(name);
    // A writable copy, since the engine takes the start key as a non-const pointer and `keys` is
    // const.
    std::array<char, kNameKeyLength> start = keys.lowest;
    return HighestMatching(
        Key(AFileMetaData, kAFileByName), start.data(), [&](AFileMetaDataRec const& r) { return !NameBeyond(r, keys); },
        [&](AFileMetaDataRec const& r) { return NameMatches(r, keys); }, rec);
}

int CDRDatabase::GetAFileMetaDataInfo(char* name, unsigned int jobIdHigh, unsigned int jobIdLow,
                                      AFileMetaDataRec* rec) {
    if (name == nullptr || rec == nullptr) return kDrDbMissingArgument;
    NameKeys const keys(name);
    // Mirrors the key segment byte for byte: two host-order words, then the name. Padding here
    // would shift the name, which the assertion rules out.
    struct {
        uint32_t jobIdHigh;
        uint32_t jobIdLow;
        char name[kNameKeyLength];
    } start{jobIdHigh, jobIdLow, {}};
    static_assert(sizeof(start) == 264);
    std::memcpy(start.name, keys.lowest.data(), kNameKeyLength);
    // Names start over with each job in this index, so the name bound alone would let the scan run
    // into the following jobs.
    auto sameJob = [&](AFileMetaDataRec const& r) {
        return r.createJobIdHigh == jobIdHigh && r.createJobIdLow == jobIdLow;
    };
    return HighestMatching(
        Key(AFileMetaData, kAFileByJobAndName), &start,
        [&](AFileMetaDataRec const& r) { return sameJob(r) && !NameBeyond(r, keys); },
        [&](AFileMetaDataRec const& r) { return NameMatches(r, keys); }, rec);
}

// Ids are appended to what the vector holds. No match is a success; after a read error the ids
// found so far remain in it.
int CDRDatabase::GetAFilesForAppType(std::vector<unsigned int>& ids, unsigned int appType) {
    auto rec = std::make_unique<AFileMetaDataRec>();
    uint32_t key = appType;
    int16_t const keyno = Key(AFileMetaData, kAFileByAppType);
    // The length limits the match to the 4-byte application type, and NXTSET then stays within
    // that set.
    int rc = FRSSET(keyno, &key, rec.get(), sizeof(key));
    while (rc == kIsamNoError) {
        ids.push_back(rec->aFileId);
        rc = NXTSET(keyno, rec.get());
    }
    return rc == kIsamNotFound ? kDrDbOk : rc;
}

// True means the scan reached its end, even with no match; false means a read failed and the list
// may be incomplete.
bool CDRDatabase::GetAFilesForJob(std::list<unsigned int>& ids, unsigned long long jobId) {
    auto rec = std::make_unique<AFileMetaDataRec>();
    // High word first, as in the record: job id 4294967301 becomes {1, 5}.
    uint32_t key[2] = {static_cast<uint32_t>(jobId >> 32), static_cast<uint32_t>(jobId)};
    int16_t const keyno = Key(AFileMetaData, kAFileByJob);
    int rc = FRSSET(keyno, key, rec.get(), sizeof(key));
    while (rc == kIsamNoError) {
        ids.push_back(rec->aFileId);
        rc = NXTSET(keyno, rec.get());
    }
    return rc == kIsamNotFound;
}

// An empty table gives kDrDbOk with `found` false, so callers need both results to tell the end
// from an error.
int CDRDatabase::GetFirstAFileMetaDataRecord(AFileMetaDataRec* rec, bool& found) {
    found = false;
    if (rec == nullptr) return kDrDbOk;
    int const rc = FRSREC(Key(AFileMetaData, kAFileById), rec);
    found = rc == kIsamNoError;
    return rc == kIsamNotFound ? kDrDbOk : rc;
}

// Continues in id order from the engine's current record, so GetFirstAFileMetaDataRecord comes
// first, and other reads of this table in between move the position.
int CDRDatabase::GetNextAFileMetaDataRecord(AFileMetaDataRec* rec, bool& found) {
    found = false;
    if (rec == nullptr) return kDrDbOk;
    int const rc = NXTREC(Key(AFileMetaData, kAFileById), rec);
    found = rc == kIsamNoError;
    return rc == kIsamNotFound ? kDrDbOk : rc;
}

// Type 0 selects all archive files. The set drops repeated jobs and returns the ids in ascending
// order.
std::list<uint64_t> CDRDatabase::GetJobList(unsigned int appType) {
    std::set<uint64_t> jobs;
    auto rec = std::make_unique<AFileMetaDataRec>();
    if (appType == 0) {
        int16_t const keyno = Key(AFileMetaData, kAFileById);
        for (int rc = FRSREC(keyno, rec.get()); rc == kIsamNoError; rc = NXTREC(keyno, rec.get()))
            jobs.insert(CreateJobId(*rec));
    } else {
        uint32_t key = appType;
        int16_t const keyno = Key(AFileMetaData, kAFileByAppType);
        for (int rc = FRSSET(keyno, &key, rec.get(), sizeof(key)); rc == kIsamNoError; rc = NXTSET(keyno, rec.get()))
            jobs.insert(CreateJobId(*rec));
    }
    return {jobs.begin(), jobs.end()};
}

// An empty list selects all types, but a 0 inside the list matches only records whose type is 0.
// The table is read once, however many types are asked for.
std::list<uint64_t> CDRDatabase::GetJobList(std::list<unsigned int> const& appTypes) {
    if (appTypes.empty()) return GetJobList(0u);
    std::set<uint64_t> jobs;
    auto rec = std::make_unique<AFileMetaDataRec>();
    int16_t const keyno = Key(AFileMetaData, kAFileById);
    for (int rc = FRSREC(keyno, rec.get()); rc == kIsamNoError; rc = NXTREC(keyno, rec.get())) {
        if (std::find(appTypes.begin(), appTypes.end(), rec->appType) != appTypes.end())
            jobs.insert(CreateJobId(*rec));
    }
    return {jobs.begin(), jobs.end()};
}

int CDRDatabase::AddChunkData(ChunkInfoRec* rec) {
    if (rec == nullptr) return kDrDbOk;
    return ADDREC(Chunks.dataFileNo, rec);
}

int CDRDatabase::GetChunkData(ChunkInfoRec* rec, unsigned int chunkIdLow, unsigned int chunkIdHigh,
                              unsigned int aFileId, unsigned int seqNo) {
    if (rec == nullptr) return kDrDbMissingArgument;
    // Chunks of version 2 on are stored under their id alone; older ones under the archive
    // file and sequence number.
    auto lookup = [&](uint32_t seq) {
        // Words follow the index: id high, id low, archive file, sequence. Chunk id 77 with
        // sequence 3 gives {0, 77, 0, 3}; without a chunk id, archive file 5 gives {0, 0, 5, 3}.
        uint32_t key[4] = {0, 0, 0, seq};
        if (chunkIdLow != 0 || chunkIdHigh != 0) {
            key[0] = chunkIdHigh;
            key[1] = chunkIdLow;
        } else {
            key[2] = aFileId;
        }
        return EQLREC(Key(Chunks, kChunkById), key, rec);
    };
    int const rc = lookup(seqNo);
    // The second try finds records stored with sequence number 0, such as {0, 77, 0, 0}. Its code
    // replaces the first one.
    if (rc != kIsamNoError && seqNo != 0) return lookup(0);
    return rc;
}

int CDRDatabase::AddChunkMapRecord(AFileChunkMapRec* rec) {
    if (rec == nullptr) return kDrDbOk;
    return ADDREC(AFileChunkMap.dataFileNo, rec);
}

int CDRDatabase::GetChunksToRestore(unsigned int aFileId, std::list<AFileChunkMapRec>* chunks) {
    std::list<AFileChunkMapRec> found;
    AFileChunkMapRec rec{};
    uint32_t key = aFileId;
    int16_t const keyno = Key(AFileChunkMap, kChunkMapByAFile);
    int rc = FRSSET(keyno, &key, &rec, sizeof(key));
    while (rc == kIsamNoError) {
        found.push_back(rec);
        rc = NXTSET(keyno, &rec);
    }
    // Running off the end of the set is the normal finish. Only an archive file with no map
    // records yields kIsamNotFound.
    if (rc == kIsamNotFound && !found.empty()) rc = kDrDbOk;
    // Records with equal chunk ids, such as 0 for old chunks, stay in the order the index gave
    // them.
    found.sort(compare_chunk_ids);  // stable
    // Appends to the caller's list, also after a read error; with a null list only the code is
    // reported.
    if (chunks != nullptr) chunks->splice(chunks->end(), found);
    return rc;
}

// Complete means that the archive file is marked closed and its map records carry the numbers 1 up
// to their count.
bool CDRDatabase::isAFileCatalogged(unsigned int aFileId) {
    auto rec = std::make_unique<AFileMetaDataRec>();
    if (GetAFileMetaDataInfo(aFileId, rec.get()) != kDrDbOk) return false;
    if (rec->isAFileClosed == 0) return false;
    std::list<AFileChunkMapRec> chunks;
    if (GetChunksToRestore(aFileId, &chunks) != kDrDbOk || chunks.empty()) return false;
    for (uint32_t n = 1; n <= chunks.size(); ++n) {
        // Checking up to the count catches gaps and repeats alike: 1, 2, 4 fails at 3, and so does
        // 1, 1, 2.
        bool const present = std::any_of(chunks.begin(), chunks.end(), [n](auto const& c) { return c.seqNo == n; });
        if (!present) return false;
    }
    return true;
}

int CDRDatabase::GetChunkInfoToDisplay(unsigned int aFileId, DrChunkDisplayInfo& info) {
    std::list<AFileChunkMapRec> chunks;
    int const rc = GetChunksToRestore(aFileId, &chunks);
    if (rc != kDrDbOk) return rc;
    info.isCatalogged = false;
    // With m_bDbOpened set, the chunk with the lowest id is taken, as the list is sorted by it;
    // otherwise the one numbered 1.
    auto taken = m_bDbOpened ? chunks.begin()
                             : std::find_if(chunks.begin(), chunks.end(), [](auto const& c) { return c.seqNo == 1; });
    // Still a success: isCatalogged is false and the other fields of `info` are left untouched.
    if (taken == chunks.end()) return kDrDbOk;
    auto chunk = std::make_unique<ChunkInfoRec>();
    int const chunkRc = GetChunkData(chunk.get(), taken->chunkIdLow, taken->chunkIdHigh, taken->aFileId, taken->seqNo);
    if (chunkRc != kDrDbOk) return chunkRc;
    info.fileMarkNumber = chunk->fileMarkNumber;
    // The whole fields are copied, so their sizes must agree. The copies may lack a terminator,
    // just as the stored texts may.
    static_assert(sizeof(info.diskAccessPath) == sizeof(chunk->diskAccessPath));
    static_assert(sizeof(info.barcode) == sizeof(chunk->barcode));
    std::memcpy(info.diskAccessPath, chunk->diskAccessPath, sizeof(info.diskAccessPath));
    std::memcpy(info.barcode, chunk->barcode, sizeof(info.barcode));
    info.isCatalogged = isAFileCatalogged(aFileId);
    return kDrDbOk;
}

int CDRDatabase::DeleteDatabaseFiles() { return DeleteDatabaseFiles(m_basePath); }

// For base path "cat" this removes "cat.dat" and "cat.dat-journal", then the same pair for each
// other extension. Files that do not exist are no error.
int CDRDatabase::DeleteDatabaseFiles(std::string const& basePath) {
    for (char const* ext : kDrDbFileExtensions) {
        std::string const file = basePath + ext;
        (void)std::remove(file.c_str());
        // A journal left by a crash would roll a later database of the same name back.
        (void)std::remove((file + "-journal").c_str());
    }
    return kDrDbOk;
}

int CDRDatabase::AddOMLData(OMLDataRec* rec) {
    if (rec == nullptr) return kDrDbOk;
    return ADDREC(OMLData.dataFileNo, rec);
}

int CDRDatabase::GetOMLDataInfo(char* mediaId, OMLDataRec* rec) {
    // A null table pointer means that this object has not opened the table. One that failed to
    // open keeps its pointer and gets past this check with key number -1.
    if (mediaId == nullptr || rec == nullptr || m_pOMLTable == nullptr) return kDrDbMissingArgument;
    // Zero-padded like the stored key, since all 32 bytes are compared; an id of the full 32
    // characters has no terminator.
    char key[kMediaIdKeyLength] = {};
    std::memcpy(key, mediaId, strnlen(mediaId, kMediaIdKeyLength));
    return EQLREC(Key(OMLData, kOMLByMediaId), key, rec);
}
