#include "tools/dmhost/DmHostSession.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>

#include "DataMover2/SDDBMntPathInfo.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/YjFile.h"
#include "platform/sidb/SIDBEngine.h"
#include "tools/dmhost/DmHostReadBack.h"

namespace fs = std::filesystem;

namespace dmhost {

namespace {

// Module of the log lines that carry the mount-path report.
constexpr char kReportModule[] = "DMHOST_MP";
// First buffer for a run of stored blocks; it grows to the largest block met.
constexpr uint32_t kPrimaryRunBytes = 1 << 20;
// No stored block is longer: the largest dedup block with its start and end tags.
constexpr uint64_t kMaxStoredBlockBytes = DataMoverSingleInstancer::kMaxDedupBufSizeLimit + 2 * kTagHeaderSize;

// What a verify found damaged: each stored block once, the chunks marked bad for them, the
// chunks it could not read, the chunks whose stored blocks it could not read, and the line of
// the first failure; a later one is a notice of its own.
class Damage {
public:
    explicit Damage(Notice const& notice) : m_notice(notice) {}
    bool Found() const { return !m_blocks.empty() || !m_notRead.empty(); }
    void Add(uint64_t chunkId, uint64_t primaryId, std::vector<unsigned long long> const& marked,
             HostError const& line) {
        m_chunks.insert(marked.begin(), marked.end());
        if (!m_blocks.insert({chunkId, primaryId}).second) return;
        First(line, "also damaged: ");
    }
    // A chunk the read through the links could not read: it went on with the next.
    void NotRead(uint64_t chunkId, HostError const& line) {
        if (m_notRead.insert(chunkId).second) First(line, "also not read: ");
    }
    // A chunk whose stored blocks were not read, and why.
    void Unchecked(std::string const& line) { m_unchecked.push_back(line); }
    std::vector<std::string> const& UncheckedLines() const { return m_unchecked; }
    // The first failure's line, how many blocks were found and which chunks now hold them as
    // bad, the chunks not read and those whose blocks were not read; a failure that ended the
    // verify before its end follows.
    int Fail(HostError& error, HostError const* stopped) const {
        error = m_first;
        if (!m_blocks.empty()) {
            error.text += "; " + std::to_string(m_blocks.size()) + " damaged stored block" +
                          (m_blocks.size() == 1 ? "" : "s") + " found";
            if (!m_chunks.empty())
                error.text += ", and " + Chunks(m_chunks) + " marked bad: the next backup stores their blocks anew";
        }
        if (!m_notRead.empty()) error.text += "; " + Chunks(m_notRead) + " could not be read";
        for (std::string const& line : m_unchecked) error.text += "; " + line;
        if (stopped) error.text += "; then the verify stopped: " + stopped->text;
        return -1;
    }

private:
    void First(HostError const& line, char const* also) {
        if (!m_any)
            m_first = line;
        else if (m_notice)
            m_notice(also + line.text);
        m_any = true;
    }
    static std::string Chunks(std::set<uint64_t> const& set) {
        std::vector<uint64_t> const ids(set.begin(), set.end());
        std::string text = ids.size() == 1 ? "chunk " : "chunks ";
        for (size_t i = 0; i < ids.size(); ++i)
            text += (i == 0 ? "" : i + 1 == ids.size() ? " and " : ", ") + std::to_string(ids[i]);
        return text;
    }

    Notice m_notice;
    std::set<std::pair<uint64_t, uint64_t>> m_blocks;  // chunk and primary
    std::set<uint64_t> m_chunks;
    std::set<uint64_t> m_notRead;
    std::vector<std::string> m_unchecked;
    HostError m_first;
    bool m_any = false;
};

// What a line adds to name the backed-up file a stored block belongs to; empty for none.
std::string InFile(std::string const& text) {
    return text.empty() ? std::string() : " (in the backed-up file " + text + ")";
}

// The backed-up files by the archive-file offset of their header, to name the file a stored
// block belongs to.
class FilesRead {
public:
    void Start(uint64_t at, std::string const& text) { m_files[at] = text; }
    // InFile of the file the offset lies in.
    std::string Note(uint64_t at) const {
        auto it = m_files.upper_bound(at);
        return it == m_files.begin() ? std::string() : InFile(std::prev(it)->second);
    }

private:
    std::map<uint64_t, std::string> m_files;
};

// The deduplicating mover as data verification drives it: its media object knows the mount
// paths of the archive file's volumes.
class PrimaryDataMover : public HostMoverOf<DataMoverSingleInstancer> {
public:
    PrimaryDataMover() : HostMoverOf<DataMoverSingleInstancer>(true, false) {
        m_iCopyId = kCopy;
        m_cargohostClientName = kClient;
        m_MediaObject = m_pStore = new SingleInstancer_FS(&m_jobContext);
    }
    void AddMountPath(SMountInfo info) { m_pStore->AddMPInfoToList(info); }
    // A chunk holding a block that is not what its primary promises goes the report road
    // every read takes, so that no later backup references its blocks.
    void ReportBadChunk(int32_t volumeId, uint64_t chunkId) {
        m_iVolumeId = volumeId;
        m_uCurEngineId = 0;
        std::vector<unsigned long long> chunks{chunkId};
        StoreBadChunkInfoInDB(nullptr, &chunks, nullptr);
    }

private:
    SingleInstancer_FS* m_pStore = nullptr;  // the media object, which the mover deletes
};

// The committed chunks of the archive file, in order.
int ChunksOf(ArchiveFileListing const& known, std::vector<GetChunkRetDS_t>& chunks, HostError& error) {
    uint64_t afId = static_cast<uint64_t>(known.afId);
    ArchiveManagerDS am;
    GetChunkArgsDS_t first;
    first.pArchFileIds = &afId;
    first.ullNumArchFileIds = 1;
    first.ullArdmeshId = kArdmesh;
    first.ullCopyId = kCopy;
    first.sClientName = kClient;
    GetChunkRetDS_t chunk;
    if (CYjError e = am.getChunk(first, chunk); e.IsError()) return FailFrom(error, e, "Looking up the chunks");
    for (;;) {
        chunks.push_back(chunk);
        GetNextChunkArgsDS_t next;
        next.ullChunkId = chunk.ullChunkId;
        next.ullArdmeshId = kArdmesh;
        next.pArchFileIds = &afId;
        next.ullNumArchFileIds = 1;
        next.ullCopyId = kCopy;
        next.sClientName = kClient;
        CYjError const e = am.getNextChunk(next, chunk);
        if (!e.IsError()) continue;
        if (FXErrorUtil::Number(e) == ArchiveManagerDS::kErrNoMoreChunks) return 0;
        return FailFrom(error, e, "Looking up the chunks");
    }
}

// The report lines of one mount path, as its record logs them.
std::vector<std::string> MountPathLines(_SDDBMntPathInfo const& info) {
    EvDebug log(kReportModule);
    EvDebug::ClearRecentLines();
    info.LogMPInfo(&log);
    std::string const mark = std::string(" ") + kReportModule + " L";
    std::vector<std::string> lines;
    for (auto const& l : EvDebug::RecentLines()) {
        if (l.find(mark) == std::string::npos) continue;
        size_t const at = l.find(": ");
        if (at != std::string::npos) lines.push_back(l.substr(at + 2));
    }
    return lines;
}

// A chunk whose blocks were all known before stored none: it has neither an SFile nor the
// SFile-container index. One with either is read, and a missing index is then reported.
bool StoredAnyBlock(std::string const& volumeFolder, uint64_t chunkId) {
    std::string const chunk = volumeFolder + "/" + sifs::GetChunkDirName(chunkId) + "/";
    for (std::string const& name : {sifs::GetSFileIndexName(), sifs::GetSFileContainerName(1)}) {
        bool exists = true;
        if (CYjPath::Exists((chunk + name).c_str(), exists).IsError() || exists) return true;
    }
    return false;
}

// The chunk's SFile index, or the SFile numbered (0: none), when it is not there; else empty.
std::string GoneFromChunk(std::string const& volumeFolder, uint64_t chunkId, uint32_t sfile) {
    std::string const chunk = volumeFolder + "/" + sifs::GetChunkDirName(chunkId) + "/";
    std::vector<std::string> names{sifs::GetSFileIndexName()};
    if (sfile != 0) names.push_back(sifs::GetSFileContainerName(sfile));
    for (std::string const& name : names) {
        bool exists = true;
        if (!CYjPath::Exists((chunk + name).c_str(), exists).IsError() && !exists) return chunk + name;
    }
    return {};
}

// What the SFile index of a chunk says is wrong with it, read whole on its own; empty when it
// reads whole.
std::string IndexDamage(std::string const& mountPath, std::string const& path) {
    CFSInitParams params;
    params.iType = 0;
    params.Host.sPath = mountPath;
    CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic> index(nullptr, &params);
    CYjError e = index.Open(path, 1);
    int64_t at = -1;
    SSfileContainerIndexEntry entry;
    if (!e.IsError()) e = index.GetFirstEntry(at, entry);
    while (!e.IsError() && at != -1) e = index.GetNextEntry(at, entry);
    return e.IsError() ? FXErrorUtil::Text(e) : std::string();
}

// The dedup store of a volume as verify checks its blocks: the engine whose primaries hold the
// stored blocks' signatures, and what names it.
struct StoreOf {
    std::shared_ptr<sidbengine::Engine> engine;
    uint32_t engineId = 0;
    std::string volumeFolder;
};

// A stored block read back is sound, or damaged (the line says how), or cannot be checked: the
// dedup database holds no record of its primary (the line says why).
enum class BlockCheck { kSound, kDamaged, kNoRecord };

// The dedup database holds no record of a stored block's primary: a row holding another
// primary's record is named, and how to rebuild it, as a backup names it.
BlockCheck NoRecord(StoreOf const& store, int rc, std::string const& block, HostError& error) {
    std::string damage;
    if (sidbengine::CheckEngineRows(store.engineId, damage) == SIDB_ERR_DB_CORRUPTED && !damage.empty()) {
        FailEngineUnusable(error, SIDB_ERR_DB_CORRUPTED, sidbengine::EnginePath(store.engineId), store.volumeFolder,
                           damage);
        error.text = block + ": " + error.text;
    } else {
        Fail(error, rc, block + ": the dedup database holds no record of it to check it against");
    }
    return BlockCheck::kNoRecord;
}

// A stored block read back must be its primary's block, whole, and its data must still hash
// to the primary's signature: a byte changed on media under a recomputed record CRC is
// found here alone.
BlockCheck CheckStoredBlock(StoreOf const& store, char const* bytes, ReadPrimary const& stored,
                            std::string const& where, HostError& error) {
    std::string const block = where + ": the stored block of primary " + std::to_string(stored.ullPrimaryId);
    auto damaged = [&](std::string const& text) {
        Fail(error, MMErr::kCorruptData, text);
        return BlockCheck::kDamaged;
    };
    hostkit::StoredBlockSum sum;
    std::string why;
    if (!hostkit::SumStoredBlock(bytes, static_cast<size_t>(stored.iSize), sum, why))
        return damaged(block + " is damaged: " + why);
    CPrimaryRecord primary;
    if (int const rc = store.engine->ReadPrimary(stored.ullPrimaryId, primary); rc != 0)
        return NoRecord(store, rc, block, error);
    if (sum.identity != BlockIdentityOf(primary))
        return damaged(block + ": its start tag names primary " + std::to_string(sum.identity.primaryId) +
                       (sum.identity.primaryId == primary.id ? " with another signature" : ""));
    if (std::string const damage = hostkit::StoredBlockDamage(sum, primary); !damage.empty())
        return damaged(block + damage);
    return BlockCheck::kSound;
}

// The engine of the dedup store on the volume, whose primaries hold the stored blocks'
// signatures.
int StoreEngine(ZQMMGroupVolume const& volume, StoreOf& store, HostError& error) {
    sidbengine::EngineConfig cfg;
    if (int const rc = sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(volume.volumeId), cfg); rc != 0)
        return Fail(error, rc, "No dedup engine serves volume " + std::to_string(volume.volumeId));
    store.engineId = cfg.engineId;
    store.volumeFolder = RecordedVolumeFolder(volume);
    if (int const rc = sidbengine::Engine::Acquire(cfg, store.engine);
        rc == SIDB_ERR_PATH_NOT_MOUNTED || rc == SIDB_ERR_DB_CORRUPTED)
        return FailEngineUnusable(error, rc, sidbengine::EnginePath(cfg.engineId), store.volumeFolder);
    else if (rc != 0)
        return Fail(error, rc, "Opening the dedup database " + sidbengine::EnginePath(cfg.engineId));
    return 0;
}

// What the read of one chunk's stored blocks shares: the mover bound to the chunk, the chunk,
// its store, where the read goes, and what it found.
struct ChunkRead {
    PrimaryDataMover& dm;
    GetChunkRetDS_t const& chunk;
    int32_t volumeId;
    std::string mountPath;
    std::string volumeFolder;
    StoreOf const& store;
    std::string where;
    Damage& damage;
    std::function<std::string(uint64_t)> const& fileOf;
};

// A stored block found damaged: its chunk marked bad, the block counted, and the read goes on.
void BlockDamaged(ChunkRead& c, uint64_t primaryId, HostError line) {
    c.dm.ReportBadChunk(c.volumeId, c.chunk.ullChunkId);
    line.text += c.fileOf(primaryId);
    c.damage.Add(c.chunk.ullChunkId, primaryId, {c.chunk.ullChunkId}, line);
}

// A run of stored blocks that failed to come back: a chunk whose SFile or index is gone, or
// whose index is damaged, is passed over with a line, since the archive file was just read
// whole through its links, as a restore reads it (from other copies where these do not open):
// what restores whole verifies. 1 passed over, -1 a failure.
int RunNotRead(ChunkRead& c, int r, uint32_t sfile, HostError& error) {
    std::string const chunk = "chunk " + std::to_string(c.chunk.ullChunkId);
    if (std::string const gone = GoneFromChunk(c.volumeFolder, c.chunk.ullChunkId, sfile); !gone.empty()) {
        c.damage.Unchecked(chunk + ": its stored blocks were not read (" + gone + " is gone)");
        return 1;
    }
    std::string const index = c.volumeFolder + "/" + sifs::GetChunkDirName(c.chunk.ullChunkId) + "/" +
                              sifs::GetSFileIndexName();
    if (std::string const why = IndexDamage(c.mountPath, index); !why.empty()) {
        c.damage.Unchecked(chunk + ": its stored blocks were not read (its SFile index " + index + " is damaged: " +
                           why + ")");
        return 1;
    }
    return Fail(error, DmErr::kChunkRead,
                c.where + ": SFile " + std::to_string(sfile) + " answered " + std::to_string(r));
}

// Checks each block of a run read back; a damaged one is counted and the next checked. 0, 1
// when the SFile ended before the run (the chunk is read no further), -1 a failure.
int CheckRun(ChunkRead& c, std::vector<char> const& buffer, int r, uint32_t sfile,
             std::vector<ReadPrimary> const& primaries, HostError& error) {
    std::string const in = c.where + ": SFile " + std::to_string(sfile);
    size_t at = 0;
    for (ReadPrimary const& p : primaries) {
        if (p.iSize <= 0 || static_cast<size_t>(r) - at < static_cast<size_t>(p.iSize)) {
            HostError line;
            Fail(line, MMErr::kCorruptData,
                 in + " gave " + std::to_string(r) + " bytes, fewer than its index names for its blocks");
            BlockDamaged(c, p.ullPrimaryId, line);
            return 1;
        }
        HostError line;
        BlockCheck const check = CheckStoredBlock(c.store, buffer.data() + at, p, in, line);
        if (check == BlockCheck::kNoRecord) {
            error = line;
            return -1;
        }
        if (check == BlockCheck::kDamaged) BlockDamaged(c, p.ullPrimaryId, line);
        at += static_cast<size_t>(p.iSize);
    }
    return 0;
}

// Reads the bound chunk's stored blocks run by run until its index ends, every index entry
// counted into its mount path's record. 0, or -1 with a failure that ends the verify.
int ReadChunkBlocks(ChunkRead& c, _SDDBMntPathInfo& info, std::vector<char>& buffer, HostError& error) {
    bool end = false;
    uint32_t sfile = 0;
    while (!end) {
        uint64_t needed = 0;
        uint64_t highest = 0;
        std::vector<ReadPrimary> primaries;
        int const r = c.dm.ReadChunkPrimaryData(0, true, UINT32_MAX, buffer.data(),
                                                static_cast<uint32_t>(buffer.size()), needed, sfile, primaries,
                                                highest, info, end);
        if (r == -4 && needed <= kMaxStoredBlockBytes) {
            buffer.resize(needed);
            continue;
        }
        if (r < 0) return RunNotRead(c, r, sfile, error) > 0 ? 0 : -1;
        if (int const checked = CheckRun(c, buffer, r, sfile, primaries, error); checked != 0)
            return checked > 0 ? 0 : -1;
    }
    return 0;
}

// Reads every stored block of the archive file's chunks as data verification does: each
// chunk bound in turn, its blocks read run by run until its index ends, every index entry
// counted into its mount path's record; each block checked against its primary's signature.
// A damaged block is counted (its chunk marked bad) and the read goes on.
int VerifyStoredBlocks(ArchiveFileListing const& known, std::function<std::string(uint64_t)> const& fileOf,
                       Damage& damage, std::vector<std::string>& report, HostError& error) {
    std::vector<GetChunkRetDS_t> chunks;
    if (ChunksOf(known, chunks, error) != 0) return -1;
    PrimaryDataMover dm;
    std::map<int32_t, StoreOf> stores;
    std::map<int32_t, _SDDBMntPathInfo> mountPaths;
    std::vector<MMMountPathIdStatusInfo> listed;
    std::vector<char> buffer(kPrimaryRunBytes);
    for (auto const& chunk : chunks) {
        int32_t const volumeId = static_cast<int32_t>(chunk.ullVolumeId);
        auto const v = ZQMMGroups::Volume(volumeId);
        if (!v) return Fail(error, MMErr::kVolumeNotFound, "Volume " + std::to_string(volumeId) + " is not known");
        if (mountPaths.find(v->mountPathId) == mountPaths.end()) {
            SMountInfo mp;
            mp.iMountPathId = v->mountPathId;
            mp.iAMId = kArdmesh;
            mp.sMountPath = v->mountPath;
            dm.AddMountPath(mp);
            MMMountPathIdStatusInfo online;
            online.uMountPathId = static_cast<uint32_t>(v->mountPathId);
            listed.push_back(online);
            ZQMMStandin::SetMountPathsForCopy(kCopy, listed);
        }
        _SDDBMntPathInfo& info = mountPaths[v->mountPathId];
        // Named before any chunk binds it: the chunks of a wholly deduplicated archive file
        // bind none.
        if (info.m_strMountPath.empty()) info.m_strMountPath = v->mountPath;
        ++info.m_uTotalChunks;
        if (!StoredAnyBlock(ZQMMGroups::VolumeFolder(*v), chunk.ullChunkId)) continue;
        StoreOf& store = stores[volumeId];
        if (!store.engine && StoreEngine(*v, store, error) != 0) return -1;
        ChunkRead c{dm,     chunk,  volumeId, v->mountPath, ZQMMGroups::VolumeFolder(*v),
                    store,  "Verifying the stored blocks of chunk " + std::to_string(chunk.ullChunkId),
                    damage, fileOf};
        // The store's engine is named by its volume.
        if (int const r = dm.InitPrimaryFile(chunk.ullChunkId, volumeId, v->mountPathId, kArdmesh, &info, volumeId);
            r != 0)
            return FailFrom(error, dm, r, c.where + ": cannot bind it (" + std::to_string(r) + ")");
        int const r = ReadChunkBlocks(c, info, buffer, error);
        dm.DeInitPrimaryFile();
        if (r != 0) return -1;
    }
    report.clear();
    for (std::string const& line : damage.UncheckedLines())
        report.push_back(line + "; the archive file read whole through its links");
    for (auto const& [id, info] : mountPaths) {
        report.push_back("mount path " + info.m_strMountPath + ":");
        for (auto const& line : MountPathLines(info)) report.push_back("  " + line);
    }
    return 0;
}

// Where the chunk behind the given one of the archive file begins in it: 1, or 0 when none
// follows it; -1 a failure.
int NextChunkStart(ArchiveFileListing const& known, uint64_t chunkId, uint64_t& at, HostError& error) {
    std::vector<GetChunkRetDS_t> chunks;
    if (ChunksOf(known, chunks, error) != 0) return -1;
    auto it = std::find_if(chunks.begin(), chunks.end(), [&](auto const& c) { return c.ullChunkId == chunkId; });
    if (it == chunks.end() || ++it == chunks.end()) return 0;
    for (auto const& af : it->vecArchFiles) {
        if (af.ullArchFileId != static_cast<uint64_t>(known.afId)) continue;
        at = af.ullPhysStartOffset;
        return 1;
    }
    return 0;
}

// Reads the archive file whole through its links, as a restore reads it; a stored block
// found damaged is counted (the read marked its chunk bad) and the read goes on behind it; a
// chunk it cannot read (its metadata damaged, cut short or gone) is named and the read goes
// on with the next chunk. Each file is held to the length its header names when its end is
// read, as a restore holds it, but the one a damaged block or chunk cuts. 0 read to its end,
// -1 stopped by a failure.
int ReadThroughLinks(ArchiveFileListing const& known, ZqcBlockCipher* cipher, StreamSummary& summary,
                     Notice const& notice, ReadOn& on, FilesRead& files, Damage& damage, HostError& error) {
    FileHeading file;
    uint64_t read = 0;
    bool damagedFile = false;
    auto ended = [&] {
        return damagedFile ? 0 : CheckFileLength("Verifying " + file.text, file.bytes, read, error);
    };
    auto visit = [&](uint32_t type, char const* data, size_t size) {
        if (type == PL_FS_HDR) {
            if (ended() != 0) return -1;
            ++summary.files;
            file = ReadFileHeader(data, size);
            files.Start(summary.streamBytes - kTagHeaderSize - size, file.text);
            read = 0;
            damagedFile = false;
        }
        if (type == PL_DATA) {
            summary.bytes += size;
            read += size;
        }
        return 0;
    };
    for (;;) {
        on.damaged.reset();
        on.failedChunk = 0;
        int r = ReadArchiveFile(known, cipher, summary, error, notice, visit, &on);
        if (r == 0) return ended();
        // A volume that is missing or carries another label was waited out already: the
        // chunks behind on it would each wait for it again, so the read ends there.
        if (!on.damaged && on.failedChunk != 0 && StopSignal() == 0 && error.code != MMErr::kWrongMediaMounted) {
            if (error.text.find(file.text) == std::string::npos) error.text += InFile(file.text);
            damage.NotRead(on.failedChunk, error);
            damagedFile = true;
            uint64_t next = 0;
            int const found = NextChunkStart(known, on.failedChunk, next, error);
            if (found <= 0) return found < 0 ? -1 : ended();
            if (next <= on.from)
                return Fail(error, DmErr::kChunkRead,
                            "Reading archive file " + std::to_string(known.afId) + ": cannot go on behind chunk " +
                                std::to_string(on.failedChunk));
            on.from = next;
            continue;
        }
        if (!on.damaged || StopSignal() != 0) {
            if (error.text.find(file.text) == std::string::npos) error.text += InFile(file.text);
            return -1;
        }
        DamagedBlock const& d = *on.damaged;
        error.text += InFile(file.text);
        damage.Add(d.chunkId, d.primaryId, d.marked, error);
        damagedFile = true;
        // A block whose end lies no further than where this read began cannot be passed.
        if (d.resumeAt <= on.from)
            return Fail(error, DmErr::kChunkRead,
                        "Reading archive file " + std::to_string(known.afId) +
                            ": cannot go on behind the block of primary " + std::to_string(d.primaryId));
        if (d.resumeAt >= static_cast<uint64_t>(known.physSize)) return ended();
        on.from = d.resumeAt;
    }
}

}  // namespace

int Verify(int afId, StreamSummary& summary, HostError& error, Notice const& notice,
           std::string const& passPhraseFile) {
    summary = {};
    std::string const phrases = Absolute(passPhraseFile);
    if (NeedPlatformHome(error) != 0) return -1;
    InPlatformHome home;
    ArchiveFileListing known;
    if (LookUp(afId, known, error) != 0) return -1;
    std::unique_ptr<ZqcBlockCipher> cipher;
    if (OpenArchiveFileKey(afId, phrases, cipher, error, notice) != 0) return -1;
    Clock clock;
    ReadOn on;
    FilesRead files;
    Damage damage(notice);
    int r = ReadThroughLinks(known, cipher.get(), summary, notice, on, files, damage, error);
    if (r == 0 && OnDedupStore(known)) {
        auto fileOf = [&](uint64_t primaryId) {
            auto const at = on.blockAt.find(primaryId);
            return at == on.blockAt.end() ? std::string() : files.Note(at->second);
        };
        r = VerifyStoredBlocks(known, fileOf, damage, summary.mountPathReport, error);
    }
    summary.seconds = clock.Seconds();
    if (!damage.Found() || StopSignal() != 0) return r;
    HostError const stopped = error;
    return damage.Fail(error, r != 0 ? &stopped : nullptr);
}

}  // namespace dmhost
