#include "tools/dmhost/DmHostSession.h"

#include <fcntl.h>

#include "platform/sidb/SIDBEngine.h"
#include "tools/dmhost/DmHostMover.h"
#include "tools/dmhost/DmHostServer.h"
#include "tools/dmhost/DmHostVolumes.h"

namespace fs = std::filesystem;

namespace dmhost {

namespace {

// Entries asked of the mover per call.
constexpr int kReconsEntriesPerCall = 256;

// The deduplicating mover as a database reconstruction drives it.
class ReconsMover : public HostMoverOf<DataMoverSingleInstancer> {
public:
    ReconsMover() : HostMoverOf<DataMoverSingleInstancer>(true, false) {}
};

// Every link of the chunk open in the mover, added to the entries.
int ReadChunkLinks(ReconsMover& dm, std::string const& where, std::vector<sidbengine::ReconstructionEntry>& out,
                   HostError& error) {
    if (int const r = dm.InitializeDedupDBReconstructorLinkReader(); r != 0)
        return FailFrom(error, dm, r, where + ": cannot open its metadata file");
    std::vector<char> buffer(static_cast<size_t>(kReconsEntriesPerCall) * DataMoverSingleInstancer::kReconsLinkEntrySize);
    for (bool done = false; !done;) {
        int filled = 0;
        int count = 0;
        if (int const r = dm.GetDedupDBReconstructorLinks(buffer.data(), static_cast<int>(buffer.size()), filled,
                                                          count, done);
            r != 0)
            return FailFrom(error, dm, r, where + ": cannot read its links");
        for (int i = 0; i < count; ++i) {
            SILinkHdrWithTagHdr entry;
            std::memcpy(static_cast<void*>(&entry),
                        buffer.data() + static_cast<size_t>(i) * DataMoverSingleInstancer::kReconsLinkEntrySize,
                        sizeof entry);
            out.push_back({entry.Link.EngineId, entry.Link.Primary, entry.Link.Secondary});
        }
    }
    return 0;
}

// Each link must lead to its own block, as restore checks it: the start tag at the link's
// location names the link's primary and the CRC-64 of its signature. One line per link
// that does not, added to damaged.
void CheckLinkedBlocks(ReconsMover& dm, std::string const& where,
                       std::vector<sidbengine::ReconstructionEntry>::const_iterator from,
                       std::vector<sidbengine::ReconstructionEntry>::const_iterator to,
                       std::vector<std::string>& damaged) {
    for (auto e = from; e != to; ++e) {
        SBlockIdentity const wanted = BlockIdentityOf(e->primary);
        std::string const link = where + ": the link of primary " + std::to_string(wanted.primaryId) +
                                 " (secondary " + std::to_string(e->secondary.id) + ")";
        SBlockIdentity found;
        if (std::string why; dm.ReadLinkedBlockIdentity(e->primary, found, why) != 0) {
            damaged.push_back(link + " leads to no stored block: " + why);
        } else if (found.primaryId != wanted.primaryId) {
            damaged.push_back(link + " leads to the stored block of primary " + std::to_string(found.primaryId));
        } else if (found != wanted) {
            damaged.push_back(link + " carries another signature than the block it leads to");
        }
    }
}

}  // namespace

namespace {

// One file of the platform home whose bytes stand for archive files being written.
std::string WritingLockPath() { return ZqPlatformHome() + "/locks/dmhost-writing.lock"; }

int OpenWritingLock() {
    std::error_code ec;
    fs::create_directories(fs::path(WritingLockPath()).parent_path(), ec);
    return ::open(WritingLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

struct flock ByteOf(int afId, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = afId;
    fl.l_len = 1;
    return fl;
}

}  // namespace

WritingMark::WritingMark(int afId) : m_fd(OpenWritingLock()) {
    struct flock fl = ByteOf(afId, F_WRLCK);
    if (m_fd >= 0 && ::fcntl(m_fd, F_OFD_SETLK, &fl) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

WritingMark::~WritingMark() {
    if (m_fd >= 0) ::close(m_fd);
}

bool BeingWritten(int afId) {
    int const fd = OpenWritingLock();
    if (fd < 0) return false;
    struct flock fl = ByteOf(afId, F_WRLCK);
    bool const held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

namespace {

// The dedup store a rebuild is given: its volume folder (MOUNT_PATH/V_n) names it, and so
// does the mount path while only one store is on it. The folder is named as FolderName names it.
int StoreToRebuild(std::string const& folder, ZQMMGroupVolume& out, HostError& error) {
    std::vector<ZQMMGroupVolume> all;
    if (GroupVolumes(kMediaGroup, all, error) != 0) return -1;
    std::vector<ZQMMGroupVolume> stores;
    for (auto const& v : all)
        if ((RecordedFolder(v) == folder || RecordedVolumeFolder(v) == folder) &&
            hostkit::IsDedupVolume(ZQMMGroups::VolumeFolder(v)))
            stores.push_back(v);
    if (stores.empty()) return Fail(error, kBadArgument, "No dedup store in " + folder);
    if (stores.size() > 1) {
        std::string names;
        for (auto const& v : stores) names += (names.empty() ? "" : ", ") + RecordedVolumeFolder(v);
        return Fail(error, kBadArgument,
                    "More than one dedup store in " + folder + ": each has its own engine; name one by its folder (" +
                        names + ")");
    }
    out = stores.front();
    return 0;
}

// The rebuilt engine in place of a lost or damaged live one, unless a link is damaged: it
// would hand its wrong record to every later backup.
int InstallRebuilt(RebuildSummary& summary, uint32_t engineId, HostError& error) {
    if (!summary.damagedLinks.empty()) return 0;
    std::string const live = sidbengine::EnginePath(engineId);
    if (int const rc = sidbengine::InstallRebuiltEngine(summary.rebuiltPath, engineId, &summary.keptAs); rc != 0)
        return Fail(error, rc, "Putting the rebuilt engine in place as " + live);
    summary.rebuiltPath = live;
    summary.installed = true;
    return 0;
}

}  // namespace

int RebuildDdb(std::string const& volume, RebuildSummary& summary, HostError& error, Notice const& notice) {
    summary = {};
    // Named from the working folder, before the move into the platform home.
    std::string const folder = FolderName(volume);
    if (NeedPlatformHome(error) != 0) return -1;
    InPlatformHome home;
    ZQMMGroupVolume store;
    if (StoreToRebuild(folder, store, error) != 0) return -1;
    int32_t const volumeId = store.volumeId;
    summary.store = RecordedVolumeFolder(store);
    sidbengine::EngineConfig engine;
    if (int const rc = sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(volumeId), engine); rc != 0)
        return Fail(error, rc, "No dedup engine serves volume " + std::to_string(volumeId));
    summary.engineId = engine.engineId;
    // Two rebuilds at once would fill one rebuilt file and put it in place twice.
    sidbengine::RebuildLock lock(engine.engineId);
    std::string why;
    if (lock.Take(
            [&] {
                if (notice) notice("Another rebuild of the store in " + summary.store + " is under way: waiting for it");
            },
            why) != 0)
        return Fail(error, MMErr::kBusy, "Cannot take the rebuild lock of the store in " + summary.store + ": " + why);

    std::vector<hostkit::CommittedChunk> all;
    if (CYjError e = hostkit::CommittedChunks(kCopy, all); e.IsError()) return FailFrom(error, e, "Looking up the chunks");
    // Each link's block is opened as restore opens it.
    if (KnowDedupMountPaths(error) != 0) return -1;
    ReconsMover dm;
    _JobContext ctx;
    ctx.jobId = NewJobId();
    if (int const r = dm.Init(hostkit::InitParams(kHostIds, ctx.jobId, false), &ctx); r != 0)
        return FailFrom(error, dm, r, "Starting the rebuild");
    dm.SetDataMoverJobMode(DM_JOB_MODE_DDB_RECON_READER, true);
    std::vector<sidbengine::ReconstructionEntry> entries;
    for (hostkit::CommittedChunk& chunk : all) {
        if (chunk.args.llVolumeId != volumeId) continue;
        std::string const where = "Chunk " + std::to_string(chunk.args.llChunkId);
        if (int const r = dm.Open(chunk.args, chunk.files); r != 0) return FailFrom(error, dm, r, where);
        size_t const before = entries.size();
        if (ReadChunkLinks(dm, where, entries, error) != 0) return -1;
        CheckLinkedBlocks(dm, "chunk " + std::to_string(chunk.args.llChunkId), entries.cbegin() + before,
                          entries.cend(), summary.damagedLinks);
        ++summary.chunks;
    }
    dm.DeInitializeDedupDBReconstructorLinkReader();
    dm.Destroy(&ctx);
    summary.links = entries.size();

    summary.rebuiltPath = sidbengine::RebuiltEnginePath(engine.engineId);
    sidbengine::RebuildCounts counts;
    if (int const rc = sidbengine::RebuildEngine(summary.rebuiltPath, engine.engineId, entries, &counts); rc != 0)
        return Fail(error, rc, "Filling the rebuilt engine " + summary.rebuiltPath);
    summary.primaries = counts.primaries;
    std::string const live = sidbengine::EnginePath(engine.engineId);
    int const state = sidbengine::EngineState(engine.engineId);
    if (state != 0 && state != SIDB_ERR_PATH_NOT_MOUNTED && state != SIDB_ERR_DB_CORRUPTED)
        return Fail(error, state, "Opening the dedup database " + live);
    summary.liveMissing = state == SIDB_ERR_PATH_NOT_MOUNTED;
    summary.liveDamaged = state == SIDB_ERR_DB_CORRUPTED;
    if (state != 0) return InstallRebuilt(summary, engine.engineId, error);
    std::vector<CSecondaryRecord> beyond;
    if (int const rc = sidbengine::CompareEngines(live, summary.rebuiltPath, engine.engineId, summary.difference,
                                                  nullptr, &beyond);
        rc == SIDB_ERR_DB_CORRUPTED && !summary.difference.empty()) {
        // A row that does not hold its own record is damage as a damaged file is.
        summary.liveDamaged = true;
        summary.liveDamage = std::move(summary.difference);
        summary.difference.clear();
        return InstallRebuilt(summary, engine.engineId, error);
    } else if (rc != 0)
        return Fail(error, rc, "Comparing the rebuilt engine with the live one");
    // A running backup's references are on no committed chunk yet.
    std::set<uint64_t> running, unfinishedPrimaries;
    std::set<int> checked, writing;
    for (CSecondaryRecord const& r : beyond) {
        int const afId = static_cast<int>(r.archiveFileId);
        if (checked.insert(afId).second && BeingWritten(afId)) writing.insert(afId);
        if (writing.count(afId)) {
            ++summary.runningReferences;
            running.insert(r.primaryId);
        } else {
            ++summary.unfinishedReferences;
            unfinishedPrimaries.insert(r.primaryId);
        }
    }
    summary.runningPrimaries = running.size();
    summary.unfinishedPrimaries = unfinishedPrimaries.size();
    summary.runningArchiveFiles.assign(writing.begin(), writing.end());
    return 0;
}

}  // namespace dmhost
