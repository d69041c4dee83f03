#include "tools/dmhost/DmHostSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SDDBMntPathInfo.h"
#include "MediaFileSystem/MountPathInfo.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/DmErrorCodes.h"
#include "common/TagHeader.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "hostkit/TapeCartridge.h"
#include "platform/base/MDLock.h"
#include "platform/base/PlatformHome.h"
#include "platform/base/YjFile.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tools/dmhost/DmHostFiles.h"
#include "tools/dmhost/DmHostKeys.h"

namespace fs = std::filesystem;

namespace dmhost {
namespace {

// A failure of the host itself, with the media manager's number for it.
constexpr int64_t kBadArgument = MMErr::kBadParameter;
constexpr char kWritingStream[] = "Writing the backup stream";

constexpr hostkit::HostIds kHostIds{.mediaGroup = kMediaGroup,
                                    .ardmesh = kArdmesh,
                                    .appId = kAppId,
                                    .appType = kAppType,
                                    .archGroup = kArchGroup,
                                    .copy = kCopy,
                                    .streamId = 1,
                                    .client = kClient,
                                    .mediaHost = kMediaHost};

// The same for a stream onto the volumes of another media group.
constexpr hostkit::HostIds IdsOf(int mediaGroup) {
    hostkit::HostIds ids = kHostIds;
    ids.mediaGroup = mediaGroup;
    return ids;
}

// The mover as a host holds it: the error text the library left is the host's to show.
template <class Base>
class HostMoverOf : public Base {
public:
    template <class... Args>
    explicit HostMoverOf(Args... args) : Base(args...) {}
    std::string ErrorText() const {
        std::string text = this->FailureText();
        // A mount that kept finding another cartridge's label gave up: say after how long.
        if (this->getErrorCode() == MMErr::kWrongMediaMounted && MountWaitLimit() > 0 &&
            MountWaits() >= MountWaitLimit())
            text += " (gave up after " + std::to_string(MountWaits()) + " waits)";
        return text;
    }
    // The volume the stream writes, or the one it left while it waits for the next.
    int32_t VolumeId() const { return this->m_iVolumeId; }
    // The counted waits of the mount in progress, and their limit (0: none).
    int MountWaits() const { return this->m_iMountRetryCount; }
    int MountWaitLimit() const { return this->m_iMaxMountRetry; }
    // Without DMReadMaxMountRetryVal a reading mover mounts again for as long as the media
    // manager approves: a user at the host would wait for ever, so it gets the backup's limit.
    // Out of line: inlined, GCC 12 at -O3 takes it for the other mover's body and warns that it
    // reaches past this one's end (a false alarm).
    [[gnu::noinline]] void KeepReadMountWaitsFinite() {
        ZQPlatformInfo info;
        unsigned long value = 0;
        if (this->m_iMode == 2 && info.getNumber(ZqRegNames::kCargohost, ZqRegNames::kDMReadMaxMountRetry, &value) == 0)
            this->m_iMaxMountRetry = ZQPI_Cargohost::kDefaultMaxMountRetry;
    }
    // Whether the record the last Read handed out had a CRC on media: the header handed
    // out has that flag cleared, the copy the mover checks against keeps it.
    bool LastRecordHadCrc() const {
        return (zqbe::FromBE(this->m_LastTagHeaderNBO.flags) & TAG_FLAG_CRC_PRESENT) != 0;
    }
};
using HostMover = HostMoverOf<DataMoverBaseTapeCat>;
// A backup onto a dedup store: the mover writes to the deduplicating device.
class DedupHostMover : public HostMoverOf<DataMoverSingleInstancer> {
public:
    DedupHostMover() : HostMoverOf<DataMoverSingleInstancer>(true, false) {}
};

// A failed library call: its number (the call's own answer when the mover kept none) and
// the mover's text.
template <class Mover>
int FailFrom(HostError& error, Mover const& dm, int answer, std::string const& what) {
    int64_t code = dm.getErrorCode();
    if (code == 0) code = answer > 0 ? answer : MMErr::kUnknownPlatformError;
    std::string text = dm.ErrorText();
    if (text.empty()) {
        char const* advice = MMS2BaseError::getAdvise(code);
        text = std::string(advice ? advice : "failed") + " (the log in " + ZqPlatformHome() + " says more)";
    }
    return Fail(error, code, what + ": " + text);
}

// A failed platform call: the media manager's number for it and the error's own text; the
// code locations it passed are for the log, not the user.
int FailFrom(HostError& error, CYjError const& e, char const* what) {
    if (!e.IsError()) return Fail(error, MMErr::kUnknownPlatformError, std::string(what) + ": no answer");
    std::string text = FXErrorUtil::Text(e);
    if (text.empty()) text = "failed";
    return Fail(error, MMS2BaseError::ConvertToMMError(e), std::string(what) + ": " + text);
}

std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

class Clock {
public:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }
    // Reports at most twice a second.
    void Tick(Progress const& progress, uint64_t bytes) {
        if (!progress) return;
        double const now = Seconds();
        if (now - m_lastReport < 0.5) return;
        m_lastReport = now;
        progress(bytes, now);
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    double m_lastReport = 0;
};

// The central-server settings and media group every run relies on; each step keeps what
// is already there.
int SetUpServer(HostError& error) {
    if (hostkit::SetServerSettings("localhost").IsError())
        return Fail(error, MMErr::kAccessDenied, "Cannot write the registry of the platform home " + ZqPlatformHome());
    if (CYjError e = centraladmin::SetApplication(kAppId, kAppType, kClient); e.IsError())
        return FailFrom(error, e, "Setting up the application");
    if (CYjError e = ZQMMGroups::AddGroup(kMediaGroup); e.IsError())
        return FailFrom(error, e, "Setting up the media group");
    return 0;
}

// The one number a query answers. Its connection is given back before the caller goes on:
// a second connection of the process would sync the database's folder again at its first
// commit.
int QueryNumber(char const* sql, char const* what, int& out, HostError& error) {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    if (CYjError e = db.Query(sql, {}, rows); e.IsError() || rows.empty()) return FailFrom(error, e, what);
    out = static_cast<int>(centraldb::AsInt(rows[0][0]));
    return 0;
}

// The number of the next volume of any media group.
int NewVolumeId(int& volumeId, HostError& error) {
    return QueryNumber("SELECT COALESCE(MAX(volume_id), 0) + 1 FROM mm_volume", "Numbering the new volume", volumeId,
                       error);
}

// Whether a volume folder holds any chunk folder.
bool HoldsChunks(std::string const& volumeFolder) {
    std::string const prefix = sifs::GetChunkDirName(0).substr(0, sifs::GetChunkDirName(0).find('0'));
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(volumeFolder, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
}

// The store in the volume folder holds chunks and its engine database is lost (gone, or cut
// to nothing) or damaged: a new one would number its primaries from 1 again and give the ids
// of stored blocks to other blocks. The rebuild is named by an argument that picks this store
// alone.
// `damage` names the row, when one is.
int FailEngineUnusable(HostError& error, int state, std::string const& enginePath, std::string const& volumeFolder,
                       std::string const& damage = {}) {
    return Fail(error, state,
                "The dedup database " + enginePath + " of the store in " + volumeFolder +
                    (state == SIDB_ERR_PATH_NOT_MOUNTED ? " is missing while the store holds chunks"
                                                        : " is damaged (" + std::to_string(state) + ")") +
                    (damage.empty() ? "" : ": " + damage) +
                    "; rebuild it from the store's chunks with: dmhost rebuild-ddb --volume " + volumeFolder);
}

// A lost or damaged engine that a rebuild is putting back: the backup would find it whole
// once the rebuild ends.
int FailEngineBeingRebuilt(HostError& error, int state, std::string const& volumeFolder) {
    return Fail(error, state,
                "The dedup database of the store in " + volumeFolder +
                    " is being rebuilt (a dmhost rebuild-ddb is under way): back up once it has ended");
}

// A dedup backup that failed may have met a row of its engine that does not hold its own
// record, which the mover reports as a failed write: the line names the row.
void NameEngineRowDamage(HostError& error) {
    auto const v = ZQMMGroups::Volume(ZQMMGroups::ActiveVolume(kMediaGroup));
    sidbengine::EngineConfig cfg;
    if (!v || sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(v->volumeId), cfg) != 0) return;
    std::string damage;
    if (sidbengine::CheckEngineRows(cfg.engineId, damage) == SIDB_ERR_DB_CORRUPTED && !damage.empty())
        FailEngineUnusable(error, SIDB_ERR_DB_CORRUPTED, sidbengine::EnginePath(cfg.engineId),
                           ZQMMGroups::VolumeFolder(*v), damage);
}

// Every volume of the media group the media manager knows, by id.
int GroupVolumes(int group, std::vector<ZQMMGroupVolume>& out, HostError& error) {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    if (CYjError e = db.Query("SELECT volume_id FROM mm_volume WHERE group_id = ? ORDER BY volume_id",
                              {int64_t{group}}, rows);
        e.IsError())
        return FailFrom(error, e, "Looking up the volumes");
    for (auto const& r : rows)
        if (auto v = ZQMMGroups::Volume(static_cast<int32_t>(centraldb::AsInt(r[0])))) out.push_back(*v);
    return 0;
}

// Whether the disk volume's folder is there.
bool FolderThere(ZQMMGroupVolume const& v) {
    std::error_code ec;
    return fs::is_directory(ZQMMGroups::VolumeFolder(v), ec);
}

// Whether the disk volume is a dedup store: its marker says so while its folder is there,
// the engine named for it while the folder is missing.
bool IsDedupStore(ZQMMGroupVolume const& v) {
    if (FolderThere(v)) return hostkit::IsDedupVolume(ZQMMGroups::VolumeFolder(v));
    sidbengine::EngineConfig engine;
    return sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(v.volumeId), engine) == 0;
}

// The volume becomes the media group's active one. A dedup store whose folder is there is
// set up again (one whose engine was never named gets it now); a missing one is waited for
// by the mount.
int ActivateVolume(ZQMMGroupVolume const& v, std::vector<ZQMMGroupVolume> const& group, bool dedup,
                   HostError& error) {
    std::string const store = ZQMMGroups::VolumeFolder(v);
    bool const setUp = dedup && FolderThere(v);
    int const state = setUp ? sidbengine::EngineState(static_cast<uint32_t>(v.volumeId)) : 0;
    if (state == SIDB_ERR_DB_CORRUPTED || (state == SIDB_ERR_PATH_NOT_MOUNTED && HoldsChunks(store)))
        return sidbengine::RebuildUnderWay(static_cast<uint32_t>(v.volumeId))
                   ? FailEngineBeingRebuilt(error, state, store)
                   : FailEngineUnusable(error, state, sidbengine::EnginePath(static_cast<uint32_t>(v.volumeId)), store);
    CYjError e;
    for (auto const& other : group)
        if (other.state == ZQMMGroups::kActive && other.volumeId != v.volumeId &&
            (e = ZQMMGroups::SetVolumeState(other.volumeId, ZQMMGroups::kRetired)).IsError())
            return FailFrom(error, e, "Retiring the previous volume");
    if (v.state != ZQMMGroups::kActive && (e = ZQMMGroups::SetVolumeState(v.volumeId, ZQMMGroups::kActive)).IsError())
        return FailFrom(error, e, "Taking the volume");
    if (setUp && (e = hostkit::MakeDedupVolume(kCopy, v.volumeId, store)).IsError())
        return FailFrom(error, e, "Setting up the dedup store");
    return 0;
}

// The volume of the folder a backup with this block size takes: the active one, there or
// missing; else, for a dedup backup, the latest store of that block size that is not full
// (a new store would deduplicate against nothing of it). Null when a new volume is wanted.
ZQMMGroupVolume const* VolumeToTake(std::vector<ZQMMGroupVolume> const& here, int blockKB, bool dedup) {
    ZQMMGroupVolume const* take = nullptr;
    for (auto const& v : here)
        if (v.blockSizeKB == blockKB && v.state == ZQMMGroups::kActive) return &v;
    for (auto const& v : here)
        if (dedup && v.blockSizeKB == blockKB && !ZQMMStandin::Volume(v.volumeId).full &&
            (!take || v.volumeId > take->volumeId))
            take = &v;
    return take;
}

// The active disk volume of the media group on this folder with this block size (see
// VolumeToTake), else a new one that takes over from the previous active volume.
// A dedup backup takes a dedup store and makes a new volume one; a plain backup takes a
// plain volume. A folder that holds a volume of the other kind, active or not and whatever
// its block size, is refused. No new volume is made while one recorded on the folder is
// missing: it would be hidden when the disk comes back.
int UseVolume(std::string const& folder, int blockKB, bool dedup, Notice const& notice, HostError& error) {
    std::vector<ZQMMGroupVolume> group, here;
    if (GroupVolumes(kMediaGroup, group, error) != 0) return -1;
    std::copy_if(group.begin(), group.end(), std::back_inserter(here),
                 [&folder](ZQMMGroupVolume const& v) { return v.mountPath == folder; });
    // The last dedup store of the folder, which a new one would not deduplicate against.
    std::optional<ZQMMGroupVolume> before;
    for (auto const& v : here) {
        bool const isDedup = IsDedupStore(v);
        if (isDedup && FolderThere(v) && (!before || v.volumeId > before->volumeId)) before = v;
        if (dedup && !isDedup)
            return Fail(error, kRefused,
                        "The volume in " + folder + " is not a dedup store: --dedup backs up onto a new folder only");
        if (!dedup && isDedup)
            return Fail(error, kRefused, "The volume in " + folder + " is a dedup store: back up onto it with --dedup");
    }
    if (ZQMMGroupVolume const* take = VolumeToTake(here, blockKB, dedup)) return ActivateVolume(*take, group, dedup, error);
    for (auto const& v : here)
        if (!FolderThere(v))
            return Fail(error, MMErr::kWrongMediaMounted,
                        ZQMMGroups::MissingVolumeText(v) + " No new volume is made in " + folder +
                            " while a volume recorded there is missing");
    int volumeId = 0;
    if (NewVolumeId(volumeId, error) != 0) return -1;
    // The store is made before the volume is there to be reserved.
    ZQMMGroupVolume planned;
    planned.volumeId = volumeId;
    planned.mountPath = folder;
    CYjError e;
    if (dedup)
        if (e = hostkit::MakeDedupVolume(kCopy, volumeId, ZQMMGroups::VolumeFolder(planned)); e.IsError())
            return FailFrom(error, e, "Setting up the dedup store");
    if (dedup && before && notice)
        notice("A new dedup store in " + ZQMMGroups::VolumeFolder(planned) + ", beside the one in " +
               ZQMMGroups::VolumeFolder(*before) + ": " +
               (before->blockSizeKB != blockKB
                    ? "this backup's blocks are " + std::to_string(blockKB) + " KB, that store's " +
                          std::to_string(before->blockSizeKB) + " KB"
                    : std::string("that store is full")) +
               "; nothing is deduplicated against that store");
    for (auto const& v : group)
        if (v.state == ZQMMGroups::kActive && (e = ZQMMGroups::SetVolumeState(v.volumeId, ZQMMGroups::kRetired)).IsError())
            return FailFrom(error, e, "Retiring the previous volume");
    if (e = hostkit::AddDiskVolume(kMediaGroup, volumeId, ZQMMGroups::kActive, folder, blockKB, volumeId); e.IsError())
        return FailFrom(error, e, "Adding the volume");
    return 0;
}

// The tape volumes of the barcodes, one a cartridge in the tape media group, on the lab
// drive; the drive is added when missing, and the media manager adds a blank cartridge. A
// new volume waits as a spare behind the ones before it, so the group fills the cartridges
// in the order given; a volume the media manager retired (full) stays so. Volumes of other
// barcodes are retired: a backup spans only onto the cartridges it was given.
int UseTapeVolumes(std::string const& drive, std::vector<std::string> const& barcodes, int blockKB,
                   HostError& error) {
    if (CYjError e = ZQMMGroups::AddGroup(kTapeMediaGroup); e.IsError())
        return FailFrom(error, e, "Setting up the tape media group");
    std::string device;
    if (CYjError e = hostkit::SetUpLabDrive(drive, device); e.IsError())
        return FailFrom(error, e, "Setting up the tape drive");
    std::vector<ZQMMGroupVolume> volumes;
    if (GroupVolumes(kTapeMediaGroup, volumes, error) != 0) return -1;
    std::set<std::string> known;
    for (auto const& v : volumes) {
        bool const listed = std::find(barcodes.begin(), barcodes.end(), v.barcode) != barcodes.end();
        if (listed) {
            if (v.mountPath != device)
                return Fail(error, kRefused, "Cartridge " + v.barcode + " is a volume of the drive " + v.mountPath);
            known.insert(v.barcode);
        } else if (v.state != ZQMMGroups::kRetired) {
            if (CYjError e = ZQMMGroups::SetVolumeState(v.volumeId, ZQMMGroups::kRetired); e.IsError())
                return FailFrom(error, e, ("Retiring the tape volume of " + v.barcode).c_str());
        }
    }
    for (auto const& b : barcodes) {
        if (known.count(b)) continue;
        int volumeId = 0;
        if (NewVolumeId(volumeId, error) != 0) return -1;
        if (CYjError e = hostkit::AddTapeVolume(kTapeMediaGroup, volumeId, ZQMMGroups::kSpare, device, blockKB, b,
                                                   kArdmesh);
            e.IsError())
            return FailFrom(error, e, ("Adding the tape volume of " + b).c_str());
    }
    return 0;
}

// Named lock (MDLock) of a backup's set-up.
constexpr char kSetUpLock[] = "dmhost-backup-setup";

// Made with the time the backup starts and what it reads, for the listing to tell backups apart.
int NewArchiveFile(std::vector<fs::path> const& sources, int& afId, HostError& error) {
    if (QueryNumber("SELECT COALESCE(MAX(afid), 0) + 1 FROM afile", "Numbering the archive file", afId, error) != 0)
        return -1;
    std::vector<std::string> const named(sources.begin(), sources.end());
    if (CYjError e = hostkit::CreateArchiveFile(kHostIds, afId, "dmhost" + std::to_string(afId), ZqTime::WallSeconds(),
                                                named);
        e.IsError())
        return FailFrom(error, e, "Creating the archive file");
    return 0;
}

long long NewJobId() {
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000000000LL * 100 + ::getpid() % 100;
}

// The media host's attribute word for one run; put back as it was afterwards.
class HostAttributes {
public:
    explicit HostAttributes(int64_t bits) {
        ZQMMhostInfo host(nullptr);
        m_saved = host.getHostAttribute(kMediaHost);
        ZQMMStandin::SetHostAttribute(kMediaHost, (m_saved < 0 ? 0 : m_saved) | bits);
    }
    ~HostAttributes() { ZQMMStandin::SetHostAttribute(kMediaHost, m_saved < 0 ? 0 : m_saved); }
    HostAttributes(HostAttributes const&) = delete;
    HostAttributes& operator=(HostAttributes const&) = delete;

private:
    int64_t m_saved = -1;
};

// Reads what is there, up to want bytes: the bytes read, 0 at the end, -1 (errno set)
// on failure.
ssize_t ReadSome(int fd, char* data, size_t want) {
    for (;;) {
        ssize_t const n = ::read(fd, data, want);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// What changed of a file between its open and the end of its read; empty when its size and
// its modification and change times are as they were.
std::string ChangeWhileRead(struct stat const& before, struct stat const& after) {
    auto const same = [](timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    if (before.st_size != after.st_size)
        return std::to_string(before.st_size) + " bytes when opened, " + std::to_string(after.st_size) + " after";
    if (!same(before.st_mtim, after.st_mtim)) return "written to";
    // Written to and its modification time set back (as copying tools do), or its mode or
    // owner changed.
    if (!same(before.st_ctim, after.st_ctim)) return "its status changed";
    return {};
}

// Every regular file under the sources, each as a file-header record naming its path
// relative to its source's parent, then its bytes in data records. What cannot be read is
// named in the summary and left out; the rest goes on.
class SourceWalk {
public:
    // writeFailed turns the mover's refusal into the host's error.
    SourceWalk(std::function<int(int)> writeFailed, hostkit::RecordChain& chain, StreamSummary& summary,
               Clock& clock, Progress const& progress, HostError& error)
        : m_writeFailed(std::move(writeFailed)), m_chain(chain), m_summary(summary), m_clock(clock),
          m_progress(progress), m_error(error), m_data(hostkit::kMaxRecordData) {}

    int Source(fs::path const& root) {
        m_base = root.parent_path();
        std::error_code ec;
        // A link named as a source is what the user asked for: it is followed, and what it
        // leads to is backed up under the link's name.
        fs::file_status const st = fs::status(root, ec);
        if (ec) {
            Unreadable(root, ec.message());
            return 0;
        }
        return Entry(root, st, true);
    }

private:
    int Entry(fs::path const& p, fs::file_status st, bool source = false) {
        if (fs::is_directory(st)) return Folder(p);
        if (!fs::is_regular_file(st)) {
            // Links and special files below a source are left out by design; a source was asked for.
            if (source)
                m_summary.notBackedUp.push_back(p.string() + ": neither a file nor a folder");
            else
                ++m_summary.skipped;
            return 0;
        }
        std::string const text = p.lexically_relative(m_base).generic_string();
        // A file header holds its path whole or not at all: a cut one would restore elsewhere.
        if (text.size() > kMaxPathText) {
            m_summary.notBackedUp.push_back(p.string() + ": its path below " + m_base.string() + " is " +
                                            std::to_string(text.size()) + " bytes, more than the " +
                                            std::to_string(kMaxPathText) + " a file header holds");
            return 0;
        }
        if (text.empty() || SafeRelativePath(text) != text) {
            m_summary.notBackedUp.push_back(p.string() + ": its path cannot be named below " + m_base.string());
            return 0;
        }
        return File(p, text, source);
    }

    int Folder(fs::path const& dir) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            Unreadable(dir, ec.message());
            return 0;
        }
        for (fs::directory_iterator const end; it != end;) {
            fs::directory_entry const entry = *it;
            std::error_code sec;
            fs::file_status const st = entry.symlink_status(sec);
            if (sec)
                Unreadable(entry.path(), sec.message());
            else if (Entry(entry.path(), st) != 0)
                return -1;
            it.increment(ec);
            if (ec) {
                Unreadable(dir, ec.message());
                break;
            }
        }
        return 0;
    }

    // source: the file is a source, reached through a link as the user named it.
    int File(fs::path const& file, std::string const& text, bool source) {
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | (source ? 0 : O_NOFOLLOW)));
        if (!fd.Valid()) {
            // Replaced by a link since the folder was listed: links are not backed up.
            if (errno == ELOOP)
                ++m_summary.skipped;
            else
                Unreadable(file, std::strerror(errno));
            return 0;
        }
        // The header names the file's length as it was opened, and that many bytes follow it;
        // a file that changes meanwhile fails below.
        struct stat opened {};
        if (::fstat(fd.Get(), &opened) != 0) {
            Unreadable(file, std::strerror(errno));
            return 0;
        }
        uint64_t const named = static_cast<uint64_t>(opened.st_size);
        uint64_t left = named;
        auto const upTo = [&left](size_t room) { return static_cast<size_t>(std::min<uint64_t>(room, left)); };
        // The first read comes before the file's header: a file that cannot be read at all
        // leaves nothing in the stream.
        ssize_t n = ReadSome(fd.Get(), m_data.data(), upTo(std::min(m_data.size(), m_chain.DataRoom())));
        if (n < 0) {
            Unreadable(file, std::strerror(errno));
            return 0;
        }
        JXFileHeader const jx = FileHeaderOf(text, named);
        if (Add(PL_FS_HDR, reinterpret_cast<char const*>(&jx), sizeof jx) != 0) return -1;
        // The rest is read straight into the records.
        for (bool first = true; n > 0; first = false) {
            if (int const stop = StopSignal(); stop != 0) return FailStopped(m_error, stop, "Backup");
            int const r = first ? m_chain.AddData(m_data.data(), static_cast<size_t>(n))
                                : m_chain.AddPlacedData(static_cast<size_t>(n));
            if (r != 0) return m_writeFailed(r);
            m_summary.bytes += static_cast<uint64_t>(n);
            left -= static_cast<uint64_t>(n);
            m_clock.Tick(m_progress, m_summary.bytes);
            n = ReadSome(fd.Get(), m_chain.DataPlace(), upTo(m_chain.DataRoom()));
        }
        // Part of the file is in the stream already; a restore would take it for the whole.
        struct stat ended {};
        if (n < 0 || ::fstat(fd.Get(), &ended) != 0)
            return FailErrno(m_error, errno, "Cannot read " + file.string() + " after a part of it was backed up");
        // A file written to while it was read is in the stream as a mix of before and after
        // that never was the file; nothing can take its records back, so it fails the backup
        // as a read that fails part way does.
        if (std::string const changed = ChangeWhileRead(opened, ended); !changed.empty())
            return Fail(m_error, MMErr::kBusy, file.string() + " changed while it was read (" + changed + ")");
        if (left != 0)
            return Fail(m_error, MMErr::kIoError,
                        "Cannot back up " + file.string() + ": it shrank while it was read (" + std::to_string(named) +
                            " bytes when opened, " + std::to_string(named - left) + " read)");
        if (int const r = m_chain.EndFile(); r != 0) return m_writeFailed(r);
        ++m_summary.files;
        return 0;
    }

    void Unreadable(fs::path const& p, std::string const& why) { m_summary.unreadable.push_back(p.string() + ": " + why); }

    int Add(uint32_t type, char const* data, size_t size) {
        if (int const stop = StopSignal(); stop != 0) return FailStopped(m_error, stop, "Backup");
        int const r = m_chain.Add(type, data, size);
        return r == 0 ? 0 : m_writeFailed(r);
    }

    std::function<int(int)> m_writeFailed;
    hostkit::RecordChain& m_chain;
    StreamSummary& m_summary;
    Clock& m_clock;
    Progress const& m_progress;
    HostError& m_error;
    std::vector<char> m_data;
    fs::path m_base;
};

// Whether path is the folder or lies below it. The folders are compared, by device and inode,
// not their names: a link or a second mount of the folder (a bind mount) leads to the same one.
bool Within(fs::path const& path, fs::path const& folder) {
    struct stat outer {};
    if (::stat(folder.c_str(), &outer) != 0 || !S_ISDIR(outer.st_mode)) return false;
    std::error_code ec;
    fs::path inner = fs::weakly_canonical(path, ec);
    if (ec) inner = path;
    for (fs::path at = inner;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && st.st_dev == outer.st_dev && st.st_ino == outer.st_ino) return true;
        if (!at.has_relative_path()) return false;
    }
}

// Each source must be a file or a folder, there and open for reading, before an archive file
// is made for them; a link named as a source is followed.
int CheckSources(std::vector<fs::path> const& sources, HostError& error) {
    for (auto const& s : sources) {
        struct stat st {};
        if (::stat(s.c_str(), &st) != 0) return FailErrno(error, errno, "Cannot back up " + s.string());
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            return Fail(error, kBadArgument, "Cannot back up " + s.string() + ": it is neither a file nor a folder");
        Fd fd(::open(s.c_str(), O_RDONLY | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
        if (!fd.Valid()) return FailErrno(error, errno, "Cannot back up " + s.string());
    }
    return 0;
}

// The end of an archive file as a host does it; a failure says which step failed.
template <class Mover>
int FinishArchiveFile(Mover& dm, int afId, _JobContext& ctx, HostError& error) {
    hostkit::FinishStep step{};
    if (int const r = hostkit::Finish(dm, afId, &ctx, &step); r != 0)
        return FailFrom(error, dm, r,
                        step == hostkit::FinishStep::Commit ? "Committing the data" : "Closing the archive file");
    return 0;
}

// The archive manager's record of the archive file on the host's copy: there, and from a
// backup that ended well. A failed one holds no whole backup; one still open has not ended
// (its backup runs, or was killed before it could mark it failed).
int LookUp(int afId, ArchiveFileListing& out, HostError& error) {
    std::vector<ArchiveFileListing> all;
    if (CYjError e = ArchiveManagerDS().listAfiles(all); e.IsError()) return FailFrom(error, e, "Looking up the archive file");
    for (auto const& l : all)
        if (l.afId == afId && l.copyId == kCopy) {
            if (l.failed)
                return Fail(error, DmErr::kArchFileNotFound,
                            "Archive file " + std::to_string(afId) + " was left by a failed backup");
            if (!l.closed)
                return Fail(error, DmErr::kArchFileNotFound,
                            "Archive file " + std::to_string(afId) +
                                " is not closed: its backup is still running or never ended");
            out = l;
            return 0;
        }
    return Fail(error, DmErr::kArchFileNotFound, "Archive file " + std::to_string(afId) + " does not exist");
}

// The mover's waits for media (a spare volume, a mount retry) sleep until their time is up
// or the mover is told to quit; a signal handler may only set the stop flag, so a thread of
// the stream's own passes a stop on to the mover within a poll.
class StopRelay {
public:
    template <class Mover>
    explicit StopRelay(Mover& dm)
        : m_thread([this, &dm] {
              std::unique_lock lk(m_mutex);
              while (!m_cv.wait_for(lk, kPoll, [this] { return m_done; }))
                  if (StopSignal() != 0) {
                      dm.SetQuitFlag();
                      m_cv.wait(lk, [this] { return m_done; });
                  }
          }) {}
    ~StopRelay() {
        {
            std::lock_guard lk(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    StopRelay(StopRelay const&) = delete;
    StopRelay& operator=(StopRelay const&) = delete;

private:
    static constexpr std::chrono::milliseconds kPoll{50};

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

// What a mount that found another label waits for.
constexpr char kCartridge[] = "cartridge";
constexpr char kDiskVolume[] = "volume";

// While a mount waits for the right cartridge, or disk volume: the mover's text names the
// barcode or folder and what its label says, or asks whether a missing volume's disk is
// mounted; then how long and how often it waits.
template <class Mover>
std::string WrongCartridgeWait(Mover const& dm, char const* medium) {
    std::string how = std::to_string(DataMoverBaseTapeCat::kMediaSearchPollSeconds) + " s";
    if (dm.MountWaitLimit() > 0)
        how += ", " + std::to_string(dm.MountWaits()) + " of " + std::to_string(dm.MountWaitLimit());
    std::string const text = dm.FailureText();
    if (text.ends_with(ZQMMGroups::kMissingVolumeAsk)) return text + " Waiting for it (" + how + ")";
    return text + "; waiting for the right " + medium + " (" + how + ")";
}

// What follows the holder's line while a stream waits for the drive it holds.
constexpr char kHeldDriveWait[] = "; waiting for it";

// The waits read and write streams share: for the right cartridge or volume, and for a drive
// another job holds (the mover's text names the holder). Empty for any other wait.
template <class Mover>
std::string SharedWait(Mover const& dm, char const* medium) {
    if (dm.getErrorCode() == MMErr::kWrongMediaMounted) return WrongCartridgeWait(dm, medium);
    if (dm.getErrorCode() == MMErr::kReservationConflict) return dm.ErrorText() + kHeldDriveWait;
    return {};
}

// A read stream whose drive another job holds waits in the drive's line: said once, naming
// the holder; a stop signal ends the wait.
class DriveLineWait {
public:
    explicit DriveLineWait(Notice const& notice) {
        ZQMMreserveMount::DriveLineHooks hooks;
        if (notice) hooks.waiting = [notice](std::string const& holder) { notice(holder + kHeldDriveWait); };
        hooks.stop = [] { return StopSignal() != 0; };
        ZQMMreserveMount::SetDriveLineHooks(std::move(hooks));
    }
    ~DriveLineWait() { ZQMMreserveMount::SetDriveLineHooks({}); }
    DriveLineWait(DriveLineWait const&) = delete;
    DriveLineWait& operator=(DriveLineWait const&) = delete;
};

// The job manager's console while a stream runs: the host has none, so its notices stand in;
// taken back when the stream ends.
class ConsoleNotices {
public:
    ConsoleNotices(ConsoleNotices const&) = delete;
    ConsoleNotices& operator=(ConsoleNotices const&) = delete;

protected:
    ConsoleNotices() = default;
    ~ConsoleNotices() {
        if (m_set) ZQJobClient::SetConsole({});
    }
    void Set(ZQJobClient::Console console) {
        ZQJobClient::SetConsole(std::move(console));
        m_set = true;
    }

private:
    bool m_set = false;
};

// While a read stream waits for the right cartridge the mover tells the job manager the job
// is waiting; the host has no console, so it says itself what it waits for.
class ReadWaitNotices : ConsoleNotices {
public:
    template <class Mover>
    ReadWaitNotices(Mover const& dm, Notice const& notice, char const* medium) {
        if (!notice) return;
        Set([&dm, notice, medium](int jobState) {
            if (jobState != kJobStateWaiting) return;
            if (std::string const line = SharedWait(dm, medium); !line.empty()) notice(line);
        });
    }
};

// Whether the archive file lies on tape volumes.
bool OnTape(ArchiveFileListing const& known) {
    for (int64_t id : known.volumes)
        if (auto v = ZQMMGroups::Volume(static_cast<int32_t>(id)); v && ZQMMGroups::IsTapeMediaType(v->mediaType))
            return true;
    return false;
}

// Whether any volume holding the archive file is a dedup store: its records are then read
// through the deduplicating mover, which follows the links into the SFiles.
bool OnDedupStore(ArchiveFileListing const& known) {
    for (int64_t id : known.volumes)
        if (auto v = ZQMMGroups::Volume(static_cast<int32_t>(id)); v && hostkit::IsDedupVolume(ZQMMGroups::VolumeFolder(*v)))
            return true;
    return false;
}

// The plain mover hands out a record whole on one header request and says "nothing more"
// once; the deduplicating mover serves the header and the data on separate requests, and a
// header request that returns no bytes ends a chunk, so only a second one in a row, or the
// archive manager's size reached, ends the archive file.
template <class Mover>
inline constexpr bool kSeparateRequests = false;
template <>
inline constexpr bool kSeparateRequests<DedupHostMover> = true;

// Reads the archive file record by record; each record goes to the visitor, decrypted with
// the archive file's cipher when it is encrypted. What was read must come to the size the
// archive manager holds.
template <class Mover, class Visitor>
int ReadArchiveFileWith(ArchiveFileListing const& known, ZqcBlockCipher* cipher, StreamSummary& summary,
                        HostError& error, Notice const& notice, Visitor&& visit) {
    int const afId = static_cast<int>(known.afId);
    HostAttributes crc(ZQMMhostInfo::kAttrCrcOnMedia);
    Mover dm;
    ReadWaitNotices const waits(dm, notice, OnTape(known) ? kCartridge : kDiskVolume);
    DriveLineWait const line(notice);
    StopRelay const relay(dm);
    // A stop ends the stream wherever it stood, also in a wait for media: the mover's text
    // then tells only that its wait was cut short.
    auto failed = [&](int r, std::string const& what) {
        if (int const stop = StopSignal(); stop != 0)
            return FailStopped(error, stop, "Reading archive file " + std::to_string(afId));
        return FailFrom(error, dm, r, what);
    };
    _JobContext ctx;
    ctx.jobId = NewJobId();
    if (int const r = dm.Init(hostkit::InitParams(kHostIds, ctx.jobId, false), &ctx); r != 0)
        return FailFrom(error, dm, r, "Starting the restore");
    dm.KeepReadMountWaitsFinite();
    if (int const r = dm.Open(hostkit::OpenParams(kHostIds, afId)); r != 0)
        return failed(r, "Opening the archive file");
    summary.afId = afId;
    // Where a failure lies, for the operator who looks at the media.
    auto where = [&] {
        return "Reading archive file " + std::to_string(afId) + ", chunk " + std::to_string(dm.GetChunkId());
    };
    std::vector<char> buffer(kMaxTagRecordBytes);
    bool endOfChunk = false;
    for (;;) {
        if (int const stop = StopSignal(); stop != 0)
            return FailStopped(error, stop, "Reading archive file " + std::to_string(afId));
        DMReadParams rp;
        rp.readTagHeader = true;
        if (int const r = dm.Read(buffer.data(), rp, !kSeparateRequests<Mover>); r != 0) return failed(r, where());
        if (rp.physicalBytesRead == 0) {
            if (!kSeparateRequests<Mover> || endOfChunk || summary.streamBytes >= static_cast<uint64_t>(known.physSize))
                break;
            endOfChunk = true;
            continue;
        }
        endOfChunk = false;
        if (rp.physicalBytesRead < kTagHeaderSize)
            return Fail(error, DmErr::kTagHeaderConvert, where() + ": a record shorter than its header");
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data());
        size_t const length = TagDataLengthNBO(h);
        if (length + kTagHeaderSize > buffer.size())
            return Fail(error, DmErr::kTagHeaderConvert, where() + ": a record longer than any written");
        if constexpr (kSeparateRequests<Mover>) {
            if (rp.physicalBytesRead != kTagHeaderSize)
                return Fail(error, DmErr::kTagHeaderConvert, where() + ": a header request returned more than a header");
            if (length > 0) {
                DMReadParams dp;
                dp.physicalBytesToBeRead = static_cast<int32_t>(length);
                dp.logicalBytesToBeRead = static_cast<int32_t>(zqbe::FromBE(h->data_size));
                if (int const r = dm.Read(buffer.data() + kTagHeaderSize, dp, false); r != 0)
                    return failed(r, where());
                if (dp.physicalBytesRead != static_cast<int32_t>(length))
                    return Fail(error, DmErr::kTagHeaderConvert, where() + ": a record cut short");
            }
            rp.physicalBytesRead = static_cast<int32_t>(kTagHeaderSize + length);
        } else if (length + kTagHeaderSize > static_cast<size_t>(rp.physicalBytesRead)) {
            return Fail(error, DmErr::kTagHeaderConvert, where() + ": a record cut short");
        }
        ++summary.records;
        if (dm.LastRecordHadCrc()) ++summary.crcRecords;
        summary.streamBytes += static_cast<uint64_t>(rp.physicalBytesRead);
        char* const data = buffer.data() + kTagHeaderSize;
        if ((zqbe::FromBE(h->enc_word) >> 16) == 0 && cipher &&
            hostkit::EncryptedKind(zqbe::FromBE(h->buf_type), length))
            return Fail(error, DmErr::kTagHeaderConvert, where() + ": " + ClearRecordRefusal(afId));
        if ((zqbe::FromBE(h->enc_word) >> 16) != 0) {
            if (!cipher)
                return Fail(error, kRefused, where() + ": an encrypted record, and no key of archive file " +
                                                 std::to_string(afId) + " is held to open it");
            if (!Zqc::decryptTagData(data, data, static_cast<uint32_t>(length), h->enc_param2, h->enc_param1, cipher))
                return Fail(error, DmErr::kTagHeaderConvert, where() + ": a record could not be decrypted");
        }
        if (int const r = visit(zqbe::FromBE(h->buf_type), data, length); r != 0) return r;
    }
    dm.Destroy(&ctx);
    if (static_cast<uint64_t>(known.physSize) != summary.streamBytes)
        return Fail(error, DmErr::kChunkRead,
                    "Archive file " + std::to_string(afId) + " read back " + std::to_string(summary.streamBytes) +
                        " bytes; the archive manager holds " + std::to_string(known.physSize));
    return 0;
}

// The mount paths of the media group's dedup stores, as the file-system agent knows them:
// a link may lead into any of them.
int KnowDedupMountPaths(HostError& error) {
    std::vector<ZQMMGroupVolume> volumes;
    if (GroupVolumes(kMediaGroup, volumes, error) != 0) return -1;
    for (auto const& v : volumes) {
        if (!hostkit::IsDedupVolume(ZQMMGroups::VolumeFolder(v))) continue;
        if (CYjError e = hostkit::RegisterMountPath(v.mountPathId, kArdmesh, v.mountPath); e.IsError())
            return FailFrom(error, e, "Recording the mount path");
    }
    return 0;
}

// "Cartridge S1 holds 3 file marks where 5 were recorded: it ends early, ..." when the
// cartridge under the volume holds fewer file marks than the media manager counted on it;
// empty for any other volume. Ending inside a tape file it was cut; ending at a file mark it
// may as well be a copy from before its later archive files, put back. Waiting never grows
// the marks, and writing at the recorded count would land past the end of data.
std::string FewerFileMarks(int32_t volumeId) {
    auto const v = ZQMMGroups::Volume(volumeId);
    if (!v || v->barcode.empty()) return {};
    std::string const path = tapetest::CartridgePath(v->barcode);
    int64_t const recorded = ZQMMvolInfo(volumeId, nullptr).getNumFiles();
    if (path.empty() || recorded < 1) return {};
    int64_t held = 0;
    bool atMark = false;
    try {
        zqtapelab::TapeFile const tape(path, false);
        // A torn or damaged cartridge is not an older copy: its own error says more.
        if (tape.Damaged()) return {};
        for (auto const& r : tape.Records()) {
            atMark = r.kind == zqtapelab::kRecordMark;
            held += atMark ? 1 : 0;
        }
    } catch (...) {
        return {};
    }
    if (held >= recorded) return {};
    return "Cartridge " + v->barcode + " holds " + std::to_string(held) + " file marks where " +
           std::to_string(recorded) + " were recorded: it ends early, " +
           (atMark ? "cut at a file mark or put back to an older copy" : "inside a tape file (cut)");
}

// The first volume of the list whose cartridge holds fewer file marks than recorded.
std::string FewerFileMarks(std::vector<int64_t> const& volumeIds) {
    for (int64_t id : volumeIds)
        if (std::string line = FewerFileMarks(static_cast<int32_t>(id)); !line.empty()) return line;
    return {};
}

// The mover by the kind of volume that holds the archive file. A closed archive file without
// a chunk or a byte (its sources held nothing to read) reads back as nothing: no mover has a
// chunk to open for it.
template <class Visitor>
int ReadArchiveFile(ArchiveFileListing const& known, ZqcBlockCipher* cipher, StreamSummary& summary, HostError& error,
                    Notice const& notice, Visitor&& visit) {
    if (known.chunks == 0 && known.physSize == 0) {
        summary.afId = static_cast<int>(known.afId);
        return 0;
    }
    if (OnDedupStore(known)) {
        if (KnowDedupMountPaths(error) != 0) return -1;
        return ReadArchiveFileWith<DedupHostMover>(known, cipher, summary, error, notice,
                                                   std::forward<Visitor>(visit));
    }
    int const r = ReadArchiveFileWith<HostMover>(known, cipher, summary, error, notice, std::forward<Visitor>(visit));
    if (r == 0 || StopSignal() != 0) return r;
    if (std::string const line = FewerFileMarks(known.volumes); !line.empty())
        error.text = "Reading archive file " + std::to_string(known.afId) + ": " + line;
    return r;
}

}  // namespace

void RequestStop(int signal) noexcept {
    int none = 0;
    g_stopSignal.compare_exchange_strong(none, signal);
}

int StopSignal() noexcept { return g_stopSignal.load(); }

int FailStopped(HostError& error, int signal, std::string const& what) {
    char const* name = ::sigabbrev_np(signal);
    return Fail(error, MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINTR)),
                what + " stopped by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(signal)));
}

std::string Printable(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char const c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string SafeRelativePath(std::string const& text) {
    if (text.empty() || text.size() > kMaxPathText || text.front() == '/') return {};
    std::string out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t const slash = std::min(text.find('/', at), text.size());
        std::string const part = text.substr(at, slash - at);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return {};
        if (!out.empty()) out += '/';
        out += part;
        at = slash + 1;
    }
    return out;
}

namespace {

// A volume as the user names it: its id, and a cartridge's barcode after it.
std::string VolumeName(int32_t volumeId) {
    auto const v = ZQMMGroups::Volume(volumeId);
    return std::to_string(volumeId) + (v && !v->barcode.empty() ? ":" + v->barcode : "");
}

// " (29 MB free, less than the volume keeps free)" for a disk volume the medium marked full
// for want of room to start a chunk; empty for any other.
std::string RoomLeft(int32_t volumeId) {
    int64_t const mb = ZQMMStandin::Volume(volumeId).freeBytesMB;
    return mb < 0 ? std::string() : " (" + std::to_string(mb) + " MB free, less than the volume keeps free)";
}

// What is full once no volume takes the stream: "the disk of DIR is full (...)", or what the
// media manager says of each named cartridge, "the cartridges B1, B2 are full, the cartridge B3
// is retired" (retired without being full: a later backup named other cartridges).
std::string WhatIsFull(std::string const& folder, std::vector<std::string> const& barcodes) {
    std::vector<ZQMMGroupVolume> volumes;
    HostError ignored;
    GroupVolumes(barcodes.empty() ? kMediaGroup : kTapeMediaGroup, volumes, ignored);
    if (barcodes.empty()) {
        std::string room;
        for (auto const& v : volumes)
            if (v.mountPath == folder && room.empty()) room = RoomLeft(v.volumeId);
        return "the disk of " + folder + " is full" + room;
    }
    std::vector<std::string> full, retired;
    for (auto const& b : barcodes) {
        auto const v = std::find_if(volumes.begin(), volumes.end(), [&](auto const& v) { return v.barcode == b; });
        bool const onlyRetired =
            v != volumes.end() && v->state == ZQMMGroups::kRetired && !ZQMMStandin::Volume(v->volumeId).full;
        (onlyRetired ? retired : full).push_back(b);
    }
    auto const say = [](std::vector<std::string> const& names, char const* state) -> std::string {
        if (names.empty()) return {};
        std::string list;
        for (auto const& n : names) list += (list.empty() ? "" : ", ") + n;
        return (names.size() == 1 ? "the cartridge " + list + " is " : "the cartridges " + list + " are ") + state;
    };
    std::string const f = say(full, "full"), r = say(retired, "retired");
    return f + (f.empty() || r.empty() ? "" : ", ") + r;
}

// How a tape backup out of media goes on.
std::string MoreCartridges() {
    return "; name another cartridge with --barcode (one the lab lacks is added, holding " + DefaultCartridgeSize() +
           "), or add a larger one first: zqtapelab add-cartridge BARCODE capacity=BYTES";
}

// While the stream waits for media the mover tells the job manager the job is waiting; the
// host has no console, so it says itself what it waits for, how long and how often.
class MediaWaitNotices : ConsoleNotices {
public:
    template <class Mover>
    MediaWaitNotices(Mover& dm, int group, Notice const& notice) {
        ZQPI_Cargohost cargohost;
        int const waits = cargohost.getDMMaxMountRetry(true);
        int const seconds = cargohost.getDMMaxRetrySleepTime(true) * 60;
        Set([this, &dm, group, notice, waits, seconds](int jobState) {
            if (jobState != kJobStateWaiting) return;
            // No spare volume comes for a cartridge that lost its later file marks: the backup
            // ends at once and says why.
            if (dm.getErrorCode() == MMErr::kNoSpareVolumeToReserve && dm.VolumeId() > 0 &&
                !FewerFileMarks(dm.VolumeId()).empty()) {
                dm.SetQuitFlag();
                return;
            }
            if (!notice) return;
            int const n = ++m_waits;
            std::string const g = std::to_string(group);
            if (std::string const line = SharedWait(dm, group == kTapeMediaGroup ? kCartridge : kDiskVolume);
                !line.empty()) {
                notice(line);
                return;
            }
            if (dm.getErrorCode() != MMErr::kNoSpareVolumeToReserve) {
                notice("waiting to mount a volume of media group " + g + " (media manager error " +
                       std::to_string(dm.getErrorCode()) + ")");
                return;
            }
            std::string how;
            if (seconds > 0 && waits > 0)
                how = " (" + std::to_string(seconds) + " s, " + std::to_string(n) + " of " + std::to_string(waits) + ")";
            // No volume at all when every one the backup may use is retired.
            std::string const full = dm.VolumeId() > 0
                                         ? "volume " + VolumeName(dm.VolumeId()) + " full" + RoomLeft(dm.VolumeId())
                                         : "no volume takes data";
            notice(full + "; waiting for a spare volume of media group " + g + how);
        });
    }

private:
    int m_waits = 0;
};

// The stream of one archive file the server already holds, from Create to its commit; a
// dedup stream cut into units with their signatures.
template <class Mover>
int WriteArchiveFile(hostkit::HostIds const& ids, int afId, bool crcOnMedia, bool dedup, ZqcBlockCipher* cipher,
                     std::vector<fs::path> const& sources, StreamSummary& summary, Progress const& progress,
                     Notice const& notice, HostError& error) {
    HostAttributes crc(crcOnMedia ? ZQMMhostInfo::kAttrCrcOnMedia : 0);
    Clock clock;
    Mover dm;
    MediaWaitNotices waits(dm, ids.mediaGroup, notice);
    StopRelay const relay(dm);
    _JobContext ctx;
    ctx.jobId = NewJobId();
    DMInitParams params = hostkit::InitParams(ids, ctx.jobId, true);
    if (dedup) params.llSignatureMode = 1;
    if (int const r = dm.Init(params, &ctx); r != 0) return FailFrom(error, dm, r, "Starting the backup");
    DMArchiveFileInit afInit = hostkit::ArchiveFileInit(ids, afId);
    if (int const r = dm.Create(params, afInit, &ctx); r != 0) return FailFrom(error, dm, r, "Creating the archive file");
    hostkit::RecordChain chain(dm, kCopy, afId, ctx, hostkit::RecordChain::kDefaultChainBytes, dedup);
    chain.SetCipher(cipher);
    SourceWalk walk([&](int r) { return FailFrom(error, dm, r, kWritingStream); }, chain, summary, clock, progress,
                    error);
    for (auto const& s : sources)
        if (walk.Source(s) != 0) return -1;
    if (int const r = chain.Flush(); r != 0) return FailFrom(error, dm, r, kWritingStream);
    if (FinishArchiveFile(dm, afId, ctx, error) != 0) return -1;
    dm.Destroy(&ctx);
    summary.records = chain.Records();
    summary.streamBytes = chain.StreamBytes();
    summary.seconds = clock.Seconds();
    return 0;
}

}  // namespace

std::string DefaultCartridgeSize() {
    constexpr uint64_t bytes = ZqTapeCartridgeConfig::kDefaultCapacity;
    return bytes % (1ull << 30) == 0 ? std::to_string(bytes >> 30) + " GiB" : std::to_string(bytes >> 20) + " MiB";
}

namespace {

// The backup's options, checked before anything is looked at.
int CheckBackupOptions(BackupOptions const& options, HostError& error) {
    bool const tape = !options.tapeDrive.empty();
    if (tape && !options.volume.empty())
        return Fail(error, kBadArgument, "A backup goes to a volume folder or to tape, not both");
    if (!tape && options.volume.empty()) return Fail(error, kBadArgument, "No volume folder given");
    if (tape && options.barcodes.empty()) return Fail(error, kBadArgument, "No cartridge barcode given");
    if (tape && options.dedup) return Fail(error, kBadArgument, "A dedup store is a disk volume, never a tape");
    // Blocks stored under one archive file's key would be referenced by others under theirs.
    if (options.dedup && !options.passPhraseFile.empty())
        return Fail(error, kBadArgument, "A dedup store takes no encrypted backup");
    for (size_t i = 0; i < options.barcodes.size(); ++i)
        if (std::find(options.barcodes.begin(), options.barcodes.begin() + static_cast<long>(i),
                      options.barcodes[i]) != options.barcodes.begin() + static_cast<long>(i))
            return Fail(error, kBadArgument, "The barcode " + options.barcodes[i] + " is given twice");
    if (options.sources.empty()) return Fail(error, kBadArgument, "Nothing to back up");
    if (options.blockKB < kMinBlockKB || options.blockKB > kMaxBlockKB)
        return Fail(error, kBadArgument,
                    "The block size must be " + std::to_string(kMinBlockKB) + " to " + std::to_string(kMaxBlockKB) +
                        " KB (a volume label takes " + std::to_string(zqlabel::kLabelBytes) + " bytes)");
    if (options.chunkMB < 0) return Fail(error, kBadArgument, "The chunk size must not be negative");
    return 0;
}

// The sources as whole paths, each there and readable, none with another's last name, and
// none holding the volume folder; volume is the folder's whole path, empty on tape.
int SourcesOf(BackupOptions const& options, std::string const& volume, std::vector<fs::path>& sources,
              HostError& error) {
    for (auto const& s : options.sources) {
        if (s.empty()) return Fail(error, kBadArgument, "An empty SOURCE names nothing to back up");
        fs::path p = Absolute(s);
        if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // "dir/" names dir
        sources.push_back(p);
    }
    // A restore writes each source under its last name.
    for (size_t i = 0; i < sources.size(); ++i)
        for (size_t j = i + 1; j < sources.size(); ++j)
            if (sources[i].filename() == sources[j].filename())
                return Fail(error, kBadArgument,
                            "The sources " + options.sources[i] + " and " + options.sources[j] +
                                " have one last name: a restore would write both to " +
                                (sources[i].filename().empty() ? "one place" : sources[i].filename().string()));
    if (CheckSources(sources, error) != 0) return -1;
    for (size_t i = 0; !volume.empty() && i < sources.size(); ++i)
        if (Within(volume, sources[i]))
            return Fail(error, kBadArgument,
                        "The volume folder " + options.volume + " lies inside the source " + options.sources[i] +
                            ": the backup would read the chunks it writes");
    return 0;
}

// A backup that failed once its archive file afId was made: the line says what is full when
// media ran out, and the archive file is marked failed. Always -1.
int EndFailedBackup(BackupOptions const& options, std::string const& volume, int group, int afId, HostError& error) {
    bool const tape = !options.tapeDrive.empty();
    // A stop ends the stream wherever it stood, also in a wait for media: the mover's text
    // then tells only that its wait was cut short.
    if (int const stop = StopSignal(); stop != 0) FailStopped(error, stop, "Backup");
    // The mover's text names the media group; the user wants to know what is full. A volume
    // too full for the first chunk fails the span from the start. A full disk says the same
    // whenever it is met (before a chunk, within one, or in a write), whatever its code: the
    // folder named is the one volume the backup may use.
    bool const noSpare =
        error.code == MMErr::kNoSpareVolumeToReserve || error.code == DmErr::kNoSpareMediaToSpan;
    if (noSpare || (!tape && error.code == MMErr::kDiskFull))
        error.text = "Out of media: " + WhatIsFull(volume, options.barcodes) +
                     (noSpare && tape ? " and media group " + std::to_string(group) + " has no spare volume" + MoreCartridges()
                                       : "");
    else if (options.dedup && StopSignal() == 0)
        NameEngineRowDamage(error);
    // The media manager marks such a cartridge full, so the backup writes nothing to it; the
    // user needs to know why it is full.
    if (tape && StopSignal() == 0) {
        std::vector<ZQMMGroupVolume> volumes;
        HostError ignored;
        GroupVolumes(kTapeMediaGroup, volumes, ignored);
        std::vector<int64_t> named;
        for (auto const& v : volumes)
            if (std::find(options.barcodes.begin(), options.barcodes.end(), v.barcode) != options.barcodes.end())
                named.push_back(v.volumeId);
        if (std::string const line = FewerFileMarks(named); !line.empty()) error.text = line;
    }
    // Not left open as if a writer still had it, nor closed as if complete; what was not
    // committed stays out of its chunk count.
    std::string const ended = centraladmin::FailAfile(kCopy, static_cast<uint64_t>(afId)).IsError()
                                  ? "could not be marked failed"
                                  : "is marked failed";
    error.text += " (archive file " + std::to_string(afId) + " " + ended + ")";
    return -1;
}


}  // namespace

int Backup(BackupOptions const& options, StreamSummary& summary, HostError& error, Progress const& progress,
           Notice const& notice) {
    summary = {};
    if (CheckBackupOptions(options, error) != 0) return -1;
    bool const tape = !options.tapeDrive.empty();
    std::string const volume = tape ? std::string() : Absolute(options.volume);
    std::vector<fs::path> sources;
    if (SourcesOf(options, volume, sources, error) != 0) return -1;
    PassPhrases phrase;
    if (ReadPassPhraseFile(options.passPhraseFile, phrase.list, error) != 0) return -1;
    bool const encrypted = !options.passPhraseFile.empty();
    if (encrypted && phrase.list.size() != 1)
        return Fail(error, kBadArgument,
                    phrase.list.empty() ? PassPhraseRefusal(options.passPhraseFile, 0)
                                        : options.passPhraseFile + " holds " + std::to_string(phrase.list.size()) +
                                              " pass phrases: an encrypted backup takes one");
    if (encrypted && Zqc::isBlankPassPhrase(phrase.list.front().c_str()))
        return Fail(error, kBadArgument, "The pass phrase of " + options.passPhraseFile + " is only blanks");
    InPlatformHome home(notice);
    if (SetUpServer(error) != 0) return -1;
    int const group = tape ? kTapeMediaGroup : kMediaGroup;
    int afId = 0;
    {
        // Choosing the volume (adding it when there is none) and numbering the archive file
        // are one step among the backups of the platform home: first backups at once share
        // the new volume, and no two take one number.
        MDLock lock(kSetUpLock);
        MDLockGuard const held(lock, ZQMMGroups::kVolumesLockWaitMs);
        if (!held.held())
            return Fail(error, MMErr::kBusy, "Another backup of the platform home is setting up: " +
                                                 lock.getLastErrorText());
        if (tape ? UseTapeVolumes(options.tapeDrive, options.barcodes, options.blockKB, error)
                 : UseVolume(volume, options.blockKB, options.dedup, notice, error))
            return -1;
        if (encrypted && SetUpKeySecrets(error) != 0) return -1;
        if (CYjError e = ZQMMGroups::SetChunkSizeMB(group, options.chunkMB); e.IsError())
            return FailFrom(error, e, "Setting the chunk size");
        if (int const stop = StopSignal(); stop != 0) return FailStopped(error, stop, "Backup");
        if (NewArchiveFile(sources, afId, error) != 0) return -1;
    }
    summary.afId = afId;
    // The key is made and handed to the archive manager before the stream starts: the mover
    // asks for it at the first file header.
    WritingMark const writing(afId);
    ArchiveFileKey key;
    int r = encrypted && (MakeArchiveFileKey(phrase.list.front(), key, error) != 0 ||
                          StoreArchiveFileKey(afId, key, error) != 0)
                ? -1
                : 0;
    if (r == 0)
        r = options.dedup ? WriteArchiveFile<DedupHostMover>(IdsOf(group), afId, options.crc, true, nullptr, sources,
                                                             summary, progress, notice, error)
                          : WriteArchiveFile<HostMover>(IdsOf(group), afId, options.crc, false, key.cipher.get(),
                                                        sources, summary, progress, notice, error);
    if (r == 0) {
        summary.dedup = options.dedup;
        if (!options.dedup) return 0;
        ArchiveFileListing done;
        if (LookUp(afId, done, error) != 0) return -1;
        summary.dedupSums = done.dedupSums;
        return 0;
    }
    return EndFailedBackup(options, volume, group, afId, error);
}

int Restore(int afId, std::string const& to, StreamSummary& summary, HostError& error, Progress const& progress,
            Notice const& notice, std::string const& passPhraseFile) {
    summary = {};
    if (to.empty()) return Fail(error, kBadArgument, "No restore folder given");
    fs::path const root = Absolute(to);
    std::string const phrases = Absolute(passPhraseFile);
    if (NeedPlatformHome(error) != 0) return -1;
    InPlatformHome home;
    ArchiveFileListing known;
    if (LookUp(afId, known, error) != 0) return -1;
    // Nothing is written before the key is open.
    std::unique_ptr<ZqcBlockCipher> cipher;
    if (OpenArchiveFileKey(afId, phrases, cipher, error) != 0) return -1;
    // The folder named by --to may be reached through links, as the user chose; nothing below it is.
    std::unique_ptr<FileWriter> writer;
    if (OpenRestoreFolder(root, writer, error) != 0) return -1;
    FileWriter& out = *writer;
    Clock clock;
    int r = ReadArchiveFile(known, cipher.get(), summary, error, notice,
                            [&](uint32_t type, char const* data, size_t size) {
        if (type == PL_FS_HDR) {
            ++summary.files;
            return out.Start(ReadFileHeader(data, size), error);
        }
        if (type != PL_DATA) return 0;
        summary.bytes += size;
        clock.Tick(progress, summary.bytes);
        return out.Append(data, size, error);
    });
    if (r == 0 && (r = out.Finish(error)) == 0) r = out.PutInPlace(error);
    if (r != 0) {
        out.KeepWhole(error);
        if (StopSignal() != 0) error.text += " (whole files are in place)";
    }
    summary.seconds = clock.Seconds();
    return r;
}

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
    if ((primary.flags & kSignatureTypeMask) != hostkit::kSha512SignatureType)
        return Fail(error, MMErr::kCorruptData,
                    block + ": its signature is of type " + std::to_string(primary.flags & kSignatureTypeMask) +
                        ", which dmhost does not make");
    if (sum.records != primary.tagHeaderCount || sum.dataBytes != primary.size)
        return Fail(error, MMErr::kCorruptData,
                    block + " holds " + std::to_string(sum.records) + " records of " + std::to_string(sum.dataBytes) +
                        " bytes where its primary names " + std::to_string(primary.tagHeaderCount) + " of " +
                        std::to_string(primary.size));
    if (std::memcmp(sum.sha512, primary.signature, sizeof sum.sha512) != 0)
        return Fail(error, MMErr::kCorruptData, block + ": its data no longer hashes to its signature (SHA-512)");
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
        return FailEngineUnusable(error, rc, sidbengine::EnginePath(cfg.engineId), ZQMMGroups::VolumeFolder(volume));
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

int List(std::vector<ArchiveFileListing>& out, HostError& error, std::map<int64_t, std::string>* barcodes) {
    if (NeedPlatformHome(error) != 0) return -1;
    InPlatformHome home;
    if (CYjError e = ArchiveManagerDS().listAfiles(out); e.IsError()) return FailFrom(error, e, "Listing archive files");
    for (auto& l : out) {
        GetAfileInfoArgs_t args;
        args.ullArg[0] = static_cast<uint64_t>(l.afId);
        args.ullArg[3] = static_cast<uint64_t>(l.copyId);
        GetAfileInfoRet_t info;
        if (CYjError e = ArchiveManagerDS().getAfileInfo(args, info); e.IsError())
            return FailFrom(error, e, "Looking up the keys of an archive file");
        l.encrypted = info.ullEncryptionType != 0;
    }
    if (!barcodes) return 0;
    for (auto const& l : out)
        for (int64_t id : l.volumes)
            if (auto v = ZQMMGroups::Volume(static_cast<int32_t>(id)); v && !v->barcode.empty())
                (*barcodes)[id] = v->barcode;
    return 0;
}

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
// does the mount path while only one store is on it. The folder is absolute already.
int StoreToRebuild(std::string const& folder, ZQMMGroupVolume& out, HostError& error) {
    std::vector<ZQMMGroupVolume> all;
    if (GroupVolumes(kMediaGroup, all, error) != 0) return -1;
    std::vector<ZQMMGroupVolume> stores;
    for (auto const& v : all)
        if ((v.mountPath == folder || ZQMMGroups::VolumeFolder(v) == folder) &&
            hostkit::IsDedupVolume(ZQMMGroups::VolumeFolder(v)))
            stores.push_back(v);
    if (stores.empty()) return Fail(error, kBadArgument, "No dedup store in " + folder);
    if (stores.size() > 1) {
        std::string names;
        for (auto const& v : stores) names += (names.empty() ? "" : ", ") + ZQMMGroups::VolumeFolder(v);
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
    std::string const folder = Absolute(volume);
    if (NeedPlatformHome(error) != 0) return -1;
    InPlatformHome home;
    ZQMMGroupVolume store;
    if (StoreToRebuild(folder, store, error) != 0) return -1;
    int32_t const volumeId = store.volumeId;
    summary.store = ZQMMGroups::VolumeFolder(store);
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
