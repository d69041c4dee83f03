#include "tools/dmhost/DmHostSession.h"

#include "DataMover2/SDDBMntPathInfo.h"
#include "MediaFileSystem/SingleInstancerFS.h"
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

// A stored block read back must be its primary's block, whole, and its data must still hash
// to the primary's signature: a byte changed on media under a recomputed record CRC is
// found here alone.
int CheckStoredBlock(sidbengine::Engine& engine, char const* bytes, ReadPrimary const& stored, std::string const& where,
                     HostError& error) {
    std::string const block = where + ": the stored block of primary " + std::to_string(stored.ullPrimaryId);
    hostkit::StoredBlockSum sum;
    std::string why;
    if (!hostkit::SumStoredBlock(bytes, static_cast<size_t>(stored.iSize), sum, why))
        return Fail(error, MMErr::kCorruptData, block + " is damaged: " + why);
    CPrimaryRecord primary;
    if (int const rc = engine.ReadPrimary(stored.ullPrimaryId, primary); rc != 0)
        return Fail(error, rc, block + ": the dedup database holds no record of it to check it against");
    if (sum.identity != BlockIdentityOf(primary))
        return Fail(error, MMErr::kCorruptData,
                    block + ": its start tag names primary " + std::to_string(sum.identity.primaryId) +
                        (sum.identity.primaryId == primary.id ? " with another signature" : ""));
    if (std::string const damage = hostkit::StoredBlockDamage(sum, primary); !damage.empty())
        return Fail(error, MMErr::kCorruptData, block + damage);
    return 0;
}

// The engine of the dedup store on the volume, whose primaries hold the stored blocks'
// signatures.
int StoreEngine(ZQMMGroupVolume const& volume, std::shared_ptr<sidbengine::Engine>& engine, HostError& error) {
    sidbengine::EngineConfig cfg;
    if (int const rc = sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(volume.volumeId), cfg); rc != 0)
        return Fail(error, rc, "No dedup engine serves volume " + std::to_string(volume.volumeId));
    if (int const rc = sidbengine::Engine::Acquire(cfg, engine);
        rc == SIDB_ERR_PATH_NOT_MOUNTED || rc == SIDB_ERR_DB_CORRUPTED)
        return FailEngineUnusable(error, rc, sidbengine::EnginePath(cfg.engineId), RecordedVolumeFolder(volume));
    else if (rc != 0)
        return Fail(error, rc, "Opening the dedup database " + sidbengine::EnginePath(cfg.engineId));
    return 0;
}

// Reads every stored block of the archive file's chunks as data verification does: each
// chunk bound in turn, its blocks read run by run until its index ends, every index entry
// counted into its mount path's record; each block checked against its primary's signature.
int VerifyStoredBlocks(ArchiveFileListing const& known, std::vector<std::string>& report, HostError& error) {
    std::vector<GetChunkRetDS_t> chunks;
    if (ChunksOf(known, chunks, error) != 0) return -1;
    PrimaryDataMover dm;
    std::map<int32_t, std::shared_ptr<sidbengine::Engine>> engines;
    std::map<int32_t, _SDDBMntPathInfo> mountPaths;
    std::vector<MMMountPathIdStatusInfo> listed;
    std::vector<char> buffer(kPrimaryRunBytes);
    std::vector<std::string> unread;
    for (auto const& chunk : chunks) {
        int32_t const volumeId = static_cast<int32_t>(chunk.ullVolumeId);
        auto const v = ZQMMGroups::Volume(volumeId);
        if (!v) return Fail(error, MMErr::kVolumeNotFound, "Volume " + std::to_string(volumeId) + " is not known");
        std::string const where = "Verifying the stored blocks of chunk " + std::to_string(chunk.ullChunkId);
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
        std::shared_ptr<sidbengine::Engine>& engine = engines[volumeId];
        if (!engine && StoreEngine(*v, engine, error) != 0) return -1;
        // The store's engine is named by its volume.
        if (int const r = dm.InitPrimaryFile(chunk.ullChunkId, volumeId, v->mountPathId, kArdmesh, &info, volumeId);
            r != 0)
            return FailFrom(error, dm, r, where + ": cannot bind it (" + std::to_string(r) + ")");
        bool end = false;
        uint32_t sfile = 0;
        while (!end) {
            uint64_t needed = 0;
            uint64_t highest = 0;
            std::vector<ReadPrimary> primaries;
            int const r = dm.ReadChunkPrimaryData(0, true, UINT32_MAX, buffer.data(),
                                                  static_cast<uint32_t>(buffer.size()), needed, sfile, primaries,
                                                  highest, info, end);
            if (r == -4 && needed <= kMaxStoredBlockBytes) {
                buffer.resize(needed);
                continue;
            }
            if (std::string const gone = GoneFromChunk(ZQMMGroups::VolumeFolder(*v), chunk.ullChunkId, sfile);
                r < 0 && !gone.empty()) {
                // The archive file was just read whole through its links, as a restore reads
                // it (from other copies where these do not open): what restores whole
                // verifies, and the line says what could not be checked.
                unread.push_back("chunk " + std::to_string(chunk.ullChunkId) + ": its stored blocks were not read (" +
                                 gone + " is gone); the archive file read whole through its links");
                break;
            }
            if (r < 0) {
                dm.DeInitPrimaryFile();
                return Fail(error, DmErr::kChunkRead, where + ": SFile " + std::to_string(sfile) + " answered " +
                                                          std::to_string(r));
            }
            size_t at = 0;
            for (ReadPrimary const& p : primaries) {
                if (p.iSize <= 0 || static_cast<size_t>(r) - at < static_cast<size_t>(p.iSize)) {
                    dm.ReportBadChunk(volumeId, chunk.ullChunkId);
                    dm.DeInitPrimaryFile();
                    return Fail(error, MMErr::kCorruptData,
                                where + ": SFile " + std::to_string(sfile) + " gave " + std::to_string(r) +
                                    " bytes, fewer than its index names for its blocks");
                }
                if (CheckStoredBlock(*engine, buffer.data() + at, p, where + ": SFile " + std::to_string(sfile),
                                     error) != 0) {
                    dm.ReportBadChunk(volumeId, chunk.ullChunkId);
                    dm.DeInitPrimaryFile();
                    return -1;
                }
                at += static_cast<size_t>(p.iSize);
            }
        }
        dm.DeInitPrimaryFile();
    }
    report = unread;
    for (auto const& [id, info] : mountPaths) {
        report.push_back("mount path " + info.m_strMountPath + ":");
        for (auto const& line : MountPathLines(info)) report.push_back("  " + line);
    }
    return 0;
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
    if (OpenArchiveFileKey(afId, phrases, cipher, error) != 0) return -1;
    Clock clock;
    // Each file is held to the length its header names when its end is read, as a restore
    // holds it: the next file header, or the archive file's end.
    FileHeading file;
    uint64_t read = 0;
    auto ended = [&] { return CheckFileLength("Verifying " + file.text, file.bytes, read, error); };
    int r = ReadArchiveFile(known, cipher.get(), summary, error, notice,
                            [&](uint32_t type, char const* data, size_t size) {
        if (type == PL_FS_HDR) {
            if (ended() != 0) return -1;
            ++summary.files;
            file = ReadFileHeader(data, size);
            read = 0;
        }
        if (type == PL_DATA) {
            summary.bytes += size;
            read += size;
        }
        return 0;
    });
    if (r == 0) r = ended();
    if (r != 0) {
        summary.seconds = clock.Seconds();
        return r;
    }
    int const stored = OnDedupStore(known) ? VerifyStoredBlocks(known, summary.mountPathReport, error) : 0;
    summary.seconds = clock.Seconds();
    return stored;
}

}  // namespace dmhost
