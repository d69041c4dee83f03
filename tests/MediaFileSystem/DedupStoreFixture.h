/*
 * Builds stores for the tests and works out the paths and bytes they should leave on disk. A test
 * adjusts the parameters and the reservation held by the base fixture, calls Store(), then Create,
 * PutBlock for each block, Checkpoint and Close. The helpers compute names and contents on their
 * own, so the results can be compared with the files without asking the store. TestStore reads the
 * members of the class it derives from and can overwrite some of them, which lets a test reach a
 * state without the calls that normally lead to it.
 */
#pragma once
// A dedup store on a disk volume folder of the test's platform home, driven through its
// API in the order the deduplicating data mover uses, and a store object that shows its
// inner state.
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/control/FsControl.h"
#include "tests/MediaFileSystem/MediaFsFixture.h"
#include "tests/support/FileBytes.h"

using zqtest::FileBytes;

// The using declarations keep the base constructors and make InitFileInterfaceCache callable from
// tests, so the cache can be built before any Create. The accessors return the live members, not a
// snapshot.
class TestStore : public SingleInstancer_FS {
public:
    using SingleInstancer_FS::SingleInstancer_FS;
    using SingleInstancer_FS::InitFileInterfaceCache;

    uint32_t CacheSize() const { return m_uCacheSize; }
    uint32_t WriteBlock() const { return static_cast<uint32_t>(m_uWriteBlockSize); }
    // The cache keeps count of its free bytes, so the held bytes are the difference: size 100 with
    // 40 free means 60 waiting to be written.
    uint32_t DataCacheHeld() const { return m_uCacheSize - m_uDataCacheFree; }
    uint32_t MetaCacheHeld() const { return m_uCacheSize - m_uMetaDataCacheFree; }
    unsigned char* DataCache() { return m_pDataCache; }
    unsigned char* MetaCache() { return m_pMetaDataCache; }
    bool DoIncrChunk() const { return m_bDoIncrChunk; }
    unsigned long long SpaceCheckInterval() const { return m_ullSpaceCheckInterval; }
    unsigned long long MaxSFileSize() const { return m_ullMaxSFileSize; }
    unsigned long long MaxSFileItems() const { return m_ullMaxSFileItems; }
    uint32_t CurSFileItems() const { return m_uCurSFileItems; }
    unsigned long long MetaOffset() const { return m_ullMetaDataFileOffset; }
    uint32_t QueueSize() const { return m_MaxDelayedSfileFlushQSize; }
    size_t FreeRequests() const { return m_FreeFlushReqsQ.size(); }
    size_t DelayedRequests() const { return m_DelayedFlushReqsQ.size(); }
    size_t BusyRequests() const { return m_BusyFlushReqsQ.size(); }
    size_t CachedInterfaces() const { return m_lstDataFileCache.size(); }
    CFileFlusher* Flusher() const { return m_pFileFlusher; }
    // Null for an empty queue, because calling front() on an empty container is undefined.
    SFlushReq* BusyFront() const { return m_BusyFlushReqsQ.empty() ? nullptr : m_BusyFlushReqsQ.front(); }
    // Interfaces in the cache that hold an open file (the current SFile's, at the front).
    size_t OpenCachedInterfaces() const {
        size_t n = 0;
        for (auto* f : m_lstDataFileCache) n += f->IsValid() ? 1 : 0;
        return n;
    }
    bool PerfOn() const { return m_bPerfLogEnabled; }
    std::string WriteSpeedName() const { return m_SFileWriteSpeed.GetName(); }
    long long FreeKB() const { return m_nFreeKB; }
    bool DiskFull() const { return m_bDiskFull; }
    bool CloseChunkFlag() const { return m_bCloseChunk; }
    bool VolumeFull() const { return m_bSpanning; }
    std::string const& ErrorText() const { return m_sErrorString; }
    // All four arguments have the same type, so a swapped pair compiles without complaint; keep to
    // the order maximum, occupied, chunk bytes, free KB.
    void SetSpace(long long maxDisk, long long occupied, long long chunk, long long freeKB) {
        m_nMaxDiskSpace = maxDisk;
        m_nSpaceOccupied = occupied;
        m_nPhysicalBytes = chunk;
        m_nFreeKB = freeKB;
    }
    void SetMediaOpType(int t) { m_nMediaOpType = t; }
    void SetWriting(bool on) { m_bWriteMode = on; }
    void SetWorm(bool on) { m_bChunksReadOnly = on; }
    // The crash tests read 1 as an index in use and 2 as one the store has dropped.
    int MDIdxState() const { return m_MDIdxState; }
    bool ChunkIndexOpen() const { return m_fdChunkMDIdx.IsValid(); }
    bool ChunkIndex90Open() const { return m_fdChunkMDIdx90.IsValid(); }
    bool DataFileOpen() const { return m_pFdDataFile && m_pFdDataFile->IsValid(); }
    // The counter is static and outlives each store, so a test that depends on it must reset it or
    // it sees what earlier tests left.
    static void ForgetSfileIdxOpenAttempts() { s_nSfileIdxOpenAttempts = -1; }
};

class DedupStoreTest : public VolumeFolderTest {
protected:
    static constexpr unsigned kEngine = 77;
    // A distinctive text that SetUp puts into the parameters of every store, so a byte search
    // through the files can tell whether it leaked.
    static constexpr char const* kPassword = "Pw-never-logged-9";

    void SetUp() override {
        VolumeFolderTest::SetUp();
        fsParams.User.sPassword = kPassword;
    }

    // Changes a copy of the current reservation and puts it back, which keeps the other fields.
    // The attributes are always overwritten, so leaving out the argument clears them.
    void SetMinFreeMB(int mb, uint32_t attributes = 0) {
        auto r = reservation.Reservation();
        r.hasMediaInfo = true;
        r.mediaInfo.m_nMinFreeSpaceMB = mb;
        r.mountPathAttributes = attributes;
        reservation.SetReservation(r);
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a store whose
    // Init failed is therefore still returned, with the test marked as failed. The store is given
    // the address of ctx, which belongs to the fixture.
    std::unique_ptr<TestStore> Store(bool dedup = true, int mode = 1, int cloud = 0) {
        auto store = std::make_unique<TestStore>(&ctx, fsParams, dedup, cloud);
        MediaFsInitParams p = Params(mode);
        p.m_sAccessPath = volume;
        EXPECT_EQ(store->Init(p, false), 0) << store->ErrorText();
        return store;
    }

    static MediaFSArchiveFileId_t ChunkId(int64_t chunkId, bool reuse = false,
                                          int kind = MediaFSArchiveFileId_t::KIND_CHUNK) {
        MediaFSArchiveFileId_t id = Chunk(kind);
        id.m_nChunkId = chunkId;
        id.m_nArchFileId = 21;
        id.m_bReuse = reuse;
        return id;
    }

    // Takes the id by value, so a temporary from ChunkId() can be passed and anything Create
    // changes in it stays in this copy.
    static int Create(TestStore& s, MediaFSArchiveFileId_t id) { return s.Create(&id, 0); }

    struct Slot {
        unsigned sfile = 0;
        unsigned long long offset = 0;
        bool operator==(Slot const&) const = default;
    };

    // One new block as the mover stores it: a slot, the block's bytes, its SFile index
    // entry, then its link in the metadata file with the metadata index entry.
    Slot PutBlock(TestStore& s, uint64_t object, std::vector<char> const& block, std::vector<char>* metadata) {
        Slot slot;
        EXPECT_EQ(s.StartDataFile2(kEngine, slot.sfile, slot.offset), 0) << s.MediaFSGetLastError();
        // Starts at -1, so the check for 0 also proves that the store set it.
        int full = -1;
        EXPECT_EQ(s.WriteToDataFile(block.data(), static_cast<long>(block.size()), &full),
                  static_cast<int>(block.size()));
        EXPECT_EQ(full, 0);
        SSfileContainerIndexEntry entry;
        entry.ObjectNumber = object;
        entry.SFileOffset = slot.offset;
        entry.SizeOnDisk = block.size();
        entry.SFileNumber = 999;  // the store puts its own number in
        entry.Flags = 1;
        EXPECT_EQ(s.AddSfileContainerIndexEntry(entry), 0);
        SChunkMetaDataIndexEntry mdEntry;
        mdEntry.AOffset = object * 1000;
        // Read before the link is written, so the entry points at the link's first byte. With
        // 48-byte links in a new chunk, the third block's entry holds 96.
        mdEntry.MOffset = s.MetaOffset();
        EXPECT_EQ(s.AddChunkMetaDataIndexEntry(mdEntry), 0);
        std::vector<char> link(48, static_cast<char>(object));
        EXPECT_EQ(s.WriteToMetaData(link.data(), static_cast<long>(link.size()), &full), 48);
        if (metadata) metadata->insert(metadata->end(), link.begin(), link.end());
        return slot;
    }

    // The commit point of the mover: SFiles first, then the metadata.
    static int Checkpoint(TestStore& s) {
        // A failed SFile flush returns its code at once and leaves the metadata unflushed, so
        // links are not committed ahead of the blocks they refer to.
        int const r = s.FlushDataFile();
        return r != 0 ? r : s.FlushMetaDataFile();
    }

    static std::vector<char> Pattern(size_t n, unsigned seed) {
        std::vector<char> v(n);
        // Seed 1 gives 10, 141, 16 and so on. As 131 is odd, 256 bytes in a row are all different,
        // so shifted data shows up unless the shift is a multiple of 256.
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + seed * 7 + 3) & 0xFF);
        return v;
    }

    static std::set<std::string> Names(std::string const& folder) {
        std::set<std::string> names;
        // Lists one level only, subfolders included, and throws if the folder does not exist. The
        // set makes comparisons independent of directory order.
        for (auto const& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }

    // What every SFile starts with: magic, NUL, version 1 big-endian, zeros.
    static std::vector<char> SFileHeader() {
        std::vector<char> h(128, 0);
        // Twelve bytes: seven letters, a NUL, then the four version bytes 0, 0, 0, 1. The other
        // 116 bytes keep the zeros the vector was filled with.
        char const magic[] = {'S', 'F', 'I', 'L', 'H', 'D', 'R', 0, 0, 0, 0, 1};
        std::copy(std::begin(magic), std::end(magic), h.begin());
        return h;
    }

    std::string ChunkDir(int64_t chunk) const { return volume + "/CHUNK_" + std::to_string(chunk); }
    std::string SFile(int64_t chunk, int n) const {
        char name[40];
        // Pads to at least three digits: 7 becomes 007, while 1000 keeps all four. The longest int
        // still fits the 40 bytes.
        std::snprintf(name, sizeof name, "/SFILE_CONTAINER_%03d", n);
        return ChunkDir(chunk) + name;
    }
};
