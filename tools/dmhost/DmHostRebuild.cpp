#include "tools/dmhost/DmHostSession.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "common/DmErrorCodes.h"
#include "hostkit/RecordChain.h"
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

// What a rebuild found damaged, for the rebuilt engine to hold so: chunks and primaries.
struct FoundDamaged {
    std::set<uint64_t> chunks;
    std::set<uint64_t> primaries;
};

// Every link of the chunk open in the mover that can be read, added to the entries. A record
// that fails its CRC is named and passed over, none of its fields taken; a record the reader
// cannot get past is named and ends the chunk's links there. Either holds the chunk as damaged.
int ReadChunkLinks(ReconsMover& dm, uint64_t chunkId, std::string const& where,
                   std::vector<sidbengine::ReconstructionEntry>& out, RebuildSummary& summary, FoundDamaged& found,
                   HostError& error) {
    if (int const r = dm.InitializeDedupDBReconstructorLinkReader(); r != 0)
        return FailFrom(error, dm, r, where + ": cannot open its metadata file");
    std::vector<char> buffer(static_cast<size_t>(kReconsEntriesPerCall) * DataMoverSingleInstancer::kReconsLinkEntrySize);
    for (bool done = false; !done;) {
        int filled = 0;
        int count = 0;
        int const r =
            dm.GetDedupDBReconstructorLinks(buffer.data(), static_cast<int>(buffer.size()), filled, count, done);
        for (int i = 0; i < count; ++i) {
            SILinkHdrWithTagHdr entry;
            std::memcpy(static_cast<void*>(&entry),
                        buffer.data() + static_cast<size_t>(i) * DataMoverSingleInstancer::kReconsLinkEntrySize,
                        sizeof entry);
            out.push_back({entry.Link.EngineId, entry.Link.Primary, entry.Link.Secondary});
        }
        if (r == 0) continue;
        found.chunks.insert(chunkId);
        bool const passed = dm.getErrorCode() == DmErr::kDataCrcMismatch;
        summary.damagedRecords.push_back(dm.ErrorText() + (passed ? ": nothing of it is taken"
                                                                  : ": the links behind it are not taken"));
        if (!passed) break;
    }
    return 0;
}

// What is wrong with the stored block read whole for its primary, as verify checks it,
// in words that follow "the stored block of primary N"; empty when it is sound.
std::string BlockDamage(std::vector<char> const& block, CPrimaryRecord const& primary) {
    hostkit::StoredBlockSum sum;
    std::string why;
    if (!hostkit::SumStoredBlock(block.data(), block.size(), sum, why)) return " is damaged: " + why;
    return hostkit::StoredBlockDamage(sum, primary);
}

// Each link must lead to its own block, as restore checks it: the start tag at the link's
// location names the link's primary and the CRC-64 of its signature. One line per link
// that does not, added to damaged, and its primary and the chunk it names held as damaged, as
// a read that meets it holds them. The block of each primary not met before is read whole:
// one that is not what its primary promises is named, and its chunk held as damaged. So the
// rebuilt engine never makes either a primary that later backups reference.
void CheckLinkedBlocks(ReconsMover& dm, std::string const& where,
                       std::vector<sidbengine::ReconstructionEntry>::const_iterator from,
                       std::vector<sidbengine::ReconstructionEntry>::const_iterator to, RebuildSummary& summary,
                       std::set<uint64_t>& read, FoundDamaged& found) {
    std::vector<char> block;
    for (auto e = from; e != to && StopSignal() == 0; ++e) {
        SBlockIdentity const wanted = BlockIdentityOf(e->primary);
        std::string const link = where + ": the link of primary " + std::to_string(wanted.primaryId) +
                                 " (secondary " + std::to_string(e->secondary.id) + ")";
        bool const whole = read.insert(e->primary.id).second;
        SBlockIdentity identity;
        std::string damagedLink;
        if (std::string why; dm.ReadLinkedBlockIdentity(e->primary, identity, why, whole ? &block : nullptr) != 0) {
            damagedLink = link + " leads to no stored block: " + why;
        } else if (identity.primaryId != wanted.primaryId) {
            damagedLink = link + " leads to the stored block of primary " + std::to_string(identity.primaryId);
        } else if (identity != wanted) {
            damagedLink = link + " carries another signature than the block it leads to";
        } else if (std::string const damage = whole ? BlockDamage(block, e->primary) : ""; !damage.empty()) {
            summary.damagedBlocks.push_back("chunk " + std::to_string(e->primary.chunkId) +
                                            ": the stored block of primary " + std::to_string(wanted.primaryId) +
                                            damage);
            found.chunks.insert(e->primary.chunkId);
        }
        if (damagedLink.empty()) continue;
        summary.damagedLinks.push_back(damagedLink);
        found.chunks.insert(e->primary.chunkId);
        found.primaries.insert(e->primary.id);
    }
}

// What the rebuilt engine is to hold as damaged: the marks of the live engine where it can
// be read (a damaged one's too: what a read found damaged stays so), and what this rebuild
// found damaged. A live engine that serves is told of those as every read tells it. The
// marks of a damaged engine that cannot be read are said to be lost.
sidbengine::BadMarks MarksToKeep(sidbengine::EngineConfig const& engine, FoundDamaged const& found,
                                 RebuildSummary& summary) {
    sidbengine::BadMarks marks;
    std::vector<uint64_t> const chunkList(found.chunks.begin(), found.chunks.end());
    std::vector<uint64_t> const primaryList(found.primaries.begin(), found.primaries.end());
    int const state = sidbengine::EngineState(engine.engineId);
    std::shared_ptr<sidbengine::Engine> live;
    if ((!chunkList.empty() || !primaryList.empty()) && state == 0 && sidbengine::Engine::Acquire(engine, live) == 0)
        summary.liveMarked = live->MarkBad(chunkList, primaryList) == 0;
    live.reset();
    if (sidbengine::ReadBadMarks(sidbengine::EnginePath(engine.engineId), engine.engineId, marks) != 0 &&
        state == SIDB_ERR_DB_CORRUPTED)
        summary.marksLost = true;
    std::set<uint64_t> chunks(marks.chunkIds.begin(), marks.chunkIds.end());
    chunks.insert(found.chunks.begin(), found.chunks.end());
    marks.chunkIds.assign(chunks.begin(), chunks.end());
    std::set<uint64_t> primaries(marks.primaryIds.begin(), marks.primaryIds.end());
    primaries.insert(found.primaries.begin(), found.primaries.end());
    marks.primaryIds.assign(primaries.begin(), primaries.end());
    summary.badChunks = marks.chunkIds;
    summary.badPrimaries = marks.primaryIds;
    return marks;
}

}  // namespace

namespace {

// One file of the platform home whose bytes stand for archive files being written.
std::string WritingLockPath() { return ZqPlatformHome() + "/locks/dmhost-writing.lock"; }

// The lock file of a dedup store's writers: its first byte is a replacing rebuild's claim,
// its second the backups writing to the store.
std::string StoreLockPath(uint32_t engineId) {
    return ZqPlatformHome() + "/locks/dmhost-store-" + std::to_string(engineId) + ".lock";
}
constexpr int kClaimByte = 0;
constexpr int kWritersByte = 1;

int OpenLockFile(std::string const& path) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int OpenWritingLock() { return OpenLockFile(WritingLockPath()); }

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

StoreWriting::StoreWriting(uint32_t engineId) : m_fd(OpenLockFile(StoreLockPath(engineId))) {
    if (m_fd < 0) return;
    // The claim is only looked at, so that a rebuild may claim the store while this backup
    // writes and wait for it.
    struct flock claim = ByteOf(kClaimByte, F_RDLCK);
    struct flock writers = ByteOf(kWritersByte, F_RDLCK);
    m_held = ::fcntl(m_fd, F_OFD_SETLK, &claim) == 0 && ::fcntl(m_fd, F_OFD_SETLK, &writers) == 0;
    claim.l_type = F_UNLCK;
    ::fcntl(m_fd, F_OFD_SETLK, &claim);
}

StoreWriting::~StoreWriting() {
    if (m_fd >= 0) ::close(m_fd);
}

namespace {

// How often a rebuild waiting for a store's writers looks again, and for a stop.
constexpr auto kWritersPoll = std::chrono::milliseconds(100);

// The archive files being written that may go to the store: a backup of an older build takes
// no claim on the store, only its archive file's writing mark. One whose committed chunks all
// lie on other volumes writes elsewhere; one with none yet may write to the store.
std::vector<int> UnclaimedWriters(int32_t volumeId) {
    std::vector<ArchiveFileListing> all;
    std::vector<int> out;
    if (ArchiveManagerDS().listAfiles(all).IsError()) return out;
    for (ArchiveFileListing const& l : all)
        if (l.copyId == kCopy && !l.closed && !l.failed &&
            (l.volumes.empty() || std::find(l.volumes.begin(), l.volumes.end(), volumeId) != l.volumes.end()) &&
            BeingWritten(static_cast<int>(l.afId)))
            out.push_back(static_cast<int>(l.afId));
    return out;
}

// What those archive files are, named: "Archive file 7 is being written by a backup ...".
std::string UnclaimedLine(std::vector<int> const& writing, std::string const& store) {
    std::string files;
    for (int af : writing) files += (files.empty() ? "" : ", ") + std::to_string(af);
    return (writing.size() > 1 ? "Archive files " + files + " are" : "Archive file " + files + " is") +
           " being written by a backup that may write to the store in " + store + " without a claim on it";
}

// A dedup store claimed by a rebuild that replaces its engine, for as long as the object
// lives: backups that start are refused, and those writing to it have ended.
class StoreClaim {
public:
    StoreClaim() = default;
    ~StoreClaim() {
        if (m_fd >= 0) ::close(m_fd);
    }
    StoreClaim(StoreClaim const&) = delete;
    StoreClaim& operator=(StoreClaim const&) = delete;
    bool Claimed() const { return m_fd >= 0; }

    // Claims the store; when backups write to it, `waiting` is called once and they are
    // waited for (a stop signal ends the wait), those that hold no claim too (once more
    // called, naming their archive files). 0 or a failure.
    int Take(uint32_t engineId, int32_t volumeId, std::string const& store, Notice const& waiting, HostError& error) {
        int const fd = OpenLockFile(StoreLockPath(engineId));
        auto failed = [&](int code, std::string const& why) {
            if (fd >= 0) ::close(fd);
            return code == 0 ? Fail(error, MMErr::kBusy, "Cannot claim the store in " + store + ": " + why)
                             : FailStopped(error, code, "rebuild-ddb");
        };
        if (fd < 0) return failed(0, std::strerror(errno));
        struct flock claim = ByteOf(kClaimByte, F_WRLCK);
        while (::fcntl(fd, F_OFD_SETLKW, &claim) != 0)
            if (errno != EINTR) return failed(0, std::strerror(errno));
        struct flock writers = ByteOf(kWritersByte, F_WRLCK);
        for (bool told = false; ::fcntl(fd, F_OFD_SETLK, &writers) != 0; told = true) {
            if (errno != EAGAIN && errno != EACCES) return failed(0, std::strerror(errno));
            if (int const stop = StopSignal(); stop != 0) return failed(stop, {});
            if (!told && waiting)
                waiting("Backups are writing to the store in " + store +
                        ", whose engine the rebuild replaces: waiting for them to end (backups that start now are "
                        "refused)");
            std::this_thread::sleep_for(kWritersPoll);
        }
        m_fd = fd;
        for (std::vector<int> told;;) {
            std::vector<int> const writing = UnclaimedWriters(volumeId);
            if (writing.empty()) return 0;
            if (int const stop = StopSignal(); stop != 0) return FailStopped(error, stop, "rebuild-ddb");
            if (writing != told && waiting)
                waiting(UnclaimedLine(writing, store) + " (as a backup of an older build does): waiting for it to end");
            told = writing;
            std::this_thread::sleep_for(kWritersPoll);
        }
    }

private:
    int m_fd = -1;
};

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

// The rebuilt engine in place of a lost or damaged live one. What the rebuild found damaged
// it holds so: no later backup references it.
int InstallRebuilt(RebuildSummary& summary, uint32_t engineId, int32_t volumeId, HostError& error) {
    // Nothing is put in place once a stop was asked for.
    if (StopSignal() != 0) return -1;
    // A backup that takes no claim may have started since the rebuild waited for the writers.
    if (std::vector<int> const writing = UnclaimedWriters(volumeId); !writing.empty())
        return Fail(error, MMErr::kBusy,
                    UnclaimedLine(writing, summary.store) +
                        ": the rebuilt engine is not put in place; run rebuild-ddb again once it has ended");
    std::string const live = sidbengine::EnginePath(engineId);
    if (int const rc = sidbengine::InstallRebuiltEngine(summary.rebuiltPath, engineId, &summary.keptAs); rc != 0)
        return Fail(error, rc, "Putting the rebuilt engine in place as " + live);
    summary.rebuiltPath = live;
    summary.installed = true;
    return 0;
}

// Whether a rebuild of the engine would replace it: it is lost or damaged, as a whole or in
// a row. A busy engine is neither: claiming its store would wait for backups that may be what
// keeps it busy.
bool ToBeReplaced(uint32_t engineId) {
    int const state = sidbengine::EngineState(engineId);
    if (state == SIDB_ERR_PATH_NOT_MOUNTED || state == SIDB_ERR_DB_CORRUPTED) return true;
    std::string damage;
    return state == 0 && sidbengine::CheckEngineRows(engineId, damage) == SIDB_ERR_DB_CORRUPTED;
}

// Every link of the store's committed chunks, read and checked, into the rebuilt engine
// beside the live one; the chunks read in `listed`.
int FillRebuilt(sidbengine::EngineConfig const& engine, int32_t volumeId, RebuildSummary& summary,
                std::set<int64_t>& listed, HostError& error) {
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
    std::set<uint64_t> read;
    FoundDamaged found;
    for (hostkit::CommittedChunk& chunk : all) {
        if (chunk.args.llVolumeId != volumeId) continue;
        if (StopSignal() != 0) return -1;
        listed.insert(chunk.args.llChunkId);
        std::string const where = "Chunk " + std::to_string(chunk.args.llChunkId);
        if (int const r = dm.Open(chunk.args, chunk.files); r != 0) return FailFrom(error, dm, r, where);
        size_t const before = entries.size();
        size_t const recordsBefore = summary.damagedRecords.size();
        if (ReadChunkLinks(dm, static_cast<uint64_t>(chunk.args.llChunkId), where, entries, summary, found, error) != 0)
            return -1;
        if (summary.damagedRecords.size() != recordsBefore)
            for (AuxCopyDataInfo const& f : chunk.files)
                summary.unreadArchiveFiles.push_back(static_cast<int>(f.llArchFileId));
        for (auto e = entries.begin() + static_cast<long>(before); e != entries.end(); ++e)
            e->linkChunkId = static_cast<uint64_t>(chunk.args.llChunkId);
        CheckLinkedBlocks(dm, "chunk " + std::to_string(chunk.args.llChunkId), entries.cbegin() + before,
                          entries.cend(), summary, read, found);
        ++summary.chunks;
    }
    dm.DeInitializeDedupDBReconstructorLinkReader();
    dm.Destroy(&ctx);
    summary.links = entries.size();

    summary.rebuiltPath = sidbengine::RebuiltEnginePath(engine.engineId);
    sidbengine::BadMarks const marks = MarksToKeep(engine, found, summary);
    sidbengine::RebuildCounts counts;
    if (std::string why;
        int const rc = sidbengine::RebuildEngine(summary.rebuiltPath, engine.engineId, entries, &counts, &marks, &why))
        return Fail(error, rc,
                    "Filling the rebuilt engine " + summary.rebuiltPath + (why.empty() ? "" : ": " + why));
    summary.primaries = counts.primaries;
    return 0;
}

// The archive files of the volume's chunks committed since the rebuild listed its chunks.
std::set<int> EndedSince(int32_t volumeId, std::set<int64_t> const& listed) {
    std::set<int> ended;
    std::vector<hostkit::CommittedChunk> now;
    if (hostkit::CommittedChunks(kCopy, now).IsError()) return ended;
    for (hostkit::CommittedChunk const& chunk : now)
        if (chunk.args.llVolumeId == volumeId && !listed.count(chunk.args.llChunkId))
            for (AuxCopyDataInfo const& f : chunk.files) ended.insert(static_cast<int>(f.llArchFileId));
    return ended;
}

// The references the live engine holds beyond the links, told apart by their archive file:
// a backup still running; one with a chunk whose link records could not all be read; one
// that ended while the rebuild ran (its chunk committed after the rebuild listed the chunks);
// else a job that never finished.
void SortBeyond(std::vector<CSecondaryRecord> const& beyond, int32_t volumeId, std::set<int64_t> const& listed,
                RebuildSummary& summary) {
    std::set<uint64_t> running, unread, ended, unfinished;
    std::set<int> const unreadFiles(summary.unreadArchiveFiles.begin(), summary.unreadArchiveFiles.end());
    std::set<int> checked, writing;
    for (CSecondaryRecord const& r : beyond) {
        int const afId = static_cast<int>(r.archiveFileId);
        if (checked.insert(afId).second && BeingWritten(afId)) writing.insert(afId);
    }
    std::set<int> const endedFiles = beyond.empty() ? std::set<int>{} : EndedSince(volumeId, listed);
    std::set<int> endedSeen;
    for (CSecondaryRecord const& r : beyond) {
        int const afId = static_cast<int>(r.archiveFileId);
        if (writing.count(afId)) {
            ++summary.runningReferences;
            running.insert(r.primaryId);
        } else if (unreadFiles.count(afId)) {
            ++summary.unreadReferences;
            unread.insert(r.primaryId);
        } else if (endedFiles.count(afId)) {
            ++summary.endedReferences;
            ended.insert(r.primaryId);
            endedSeen.insert(afId);
        } else {
            ++summary.unfinishedReferences;
            unfinished.insert(r.primaryId);
        }
    }
    summary.runningPrimaries = running.size();
    summary.unreadPrimaries = unread.size();
    summary.unreadArchiveFiles.assign(unreadFiles.begin(), unreadFiles.end());
    summary.endedPrimaries = ended.size();
    summary.unfinishedPrimaries = unfinished.size();
    summary.runningArchiveFiles.assign(writing.begin(), writing.end());
    summary.endedArchiveFiles.assign(endedSeen.begin(), endedSeen.end());
}

// Outcomes of one pass of a rebuild beside the engine.
constexpr int kRowDamageUnclaimed = 1;

// The rebuilt engine filled from the store and put in place of a lost or damaged live one,
// else compared with it. kRowDamageUnclaimed when the comparison met a damaged row of a live
// engine that the store was not claimed for: the pass must be run again, claimed.
int RebuildPass(sidbengine::EngineConfig const& engine, int32_t volumeId, bool claimed, RebuildSummary& summary,
                HostError& error) {
    std::set<int64_t> listed;
    if (FillRebuilt(engine, volumeId, summary, listed, error) != 0 || StopSignal() != 0) return -1;
    std::string const live = sidbengine::EnginePath(engine.engineId);
    int const state = sidbengine::EngineState(engine.engineId);
    if (state != 0 && state != SIDB_ERR_PATH_NOT_MOUNTED && state != SIDB_ERR_DB_CORRUPTED)
        return Fail(error, state, "Opening the dedup database " + live);
    summary.liveMissing = state == SIDB_ERR_PATH_NOT_MOUNTED;
    summary.liveDamaged = state == SIDB_ERR_DB_CORRUPTED;
    if (state != 0) return InstallRebuilt(summary, engine.engineId, volumeId, error);
    std::vector<CSecondaryRecord> beyond;
    if (int const rc = sidbengine::CompareEngines(live, summary.rebuiltPath, engine.engineId, summary.difference,
                                                  nullptr, &beyond);
        rc == SIDB_ERR_DB_CORRUPTED && !summary.difference.empty()) {
        if (!claimed) return kRowDamageUnclaimed;
        // A row that does not hold its own record is damage as a damaged file is.
        summary.liveDamaged = true;
        summary.liveDamage = std::move(summary.difference);
        summary.difference.clear();
        return InstallRebuilt(summary, engine.engineId, volumeId, error);
    } else if (rc != 0)
        return Fail(error, rc, "Comparing the rebuilt engine with the live one");
    SortBeyond(beyond, volumeId, listed, summary);
    return 0;
}

// The rebuild of the store the volume folder names, as RebuildDdb runs it.
int RebuildStore(std::string const& volume, RebuildSummary& summary, HostError& error, Notice const& notice) {
    summary = {};
    // Named from the working folder, before the move into the platform home.
    std::string const folder = FolderName(volume);
    if (NeedPlatformHome(error) != 0) return -1;
    InPlatformHome home;
    ZQMMGroupVolume store;
    if (StoreToRebuild(folder, store, error) != 0) return -1;
    int32_t const volumeId = store.volumeId;
    std::string const storeFolder = RecordedVolumeFolder(store);
    summary.store = storeFolder;
    sidbengine::EngineConfig engine;
    if (int const rc = sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(volumeId), engine); rc != 0)
        return Fail(error, rc, "No dedup engine serves volume " + std::to_string(volumeId));
    summary.engineId = engine.engineId;
    // Two rebuilds at once would fill one rebuilt file and put it in place twice.
    sidbengine::RebuildLock lock(engine.engineId);
    std::string why;
    if (lock.Take(
            [&] {
                if (notice) notice("Another rebuild of the store in " + storeFolder + " is under way: waiting for it");
            },
            why, [] { return StopSignal() != 0; }) != 0)
        return Fail(error, MMErr::kBusy, "Cannot take the rebuild lock of the store in " + storeFolder + ": " + why);
    // A backup beside a rebuild that replaces the engine would commit into the engine put
    // aside, and the rebuilt one would give its primary numbers again.
    StoreClaim claim;
    if (ToBeReplaced(engine.engineId) && claim.Take(engine.engineId, volumeId, storeFolder, notice, error) != 0)
        return -1;
    int r = RebuildPass(engine, volumeId, claim.Claimed(), summary, error);
    if (r == kRowDamageUnclaimed) {
        if (claim.Take(engine.engineId, volumeId, storeFolder, notice, error) != 0) return -1;
        summary = {};
        summary.store = storeFolder;
        summary.engineId = engine.engineId;
        r = RebuildPass(engine, volumeId, true, summary, error);
    }
    return r;
}

}  // namespace

int RebuildDdb(std::string const& volume, RebuildSummary& summary, HostError& error, Notice const& notice) {
    int const r = RebuildStore(volume, summary, error, notice);
    int const stop = StopSignal();
    if (stop == 0 || summary.installed) return r;
    // A stopped rebuild leaves nothing beside the engine: the rebuilt file it began goes.
    if (!summary.rebuiltPath.empty())
        for (char const* suffix : {"", "-wal", "-shm", "-journal"}) {
            std::error_code ec;
            fs::remove(summary.rebuiltPath + suffix, ec);
        }
    summary.rebuiltPath.clear();
    return FailStopped(error, stop, "rebuild-ddb");
}

}  // namespace dmhost
