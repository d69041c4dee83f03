#include "tools/dmhost/DmHostVolumes.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "DataMover2/ChunkInfo.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "hostkit/TapeCartridge.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/fs/FSInterface.h"
#include "platform/server/CentralServerDb.h"
#include "platform/sidb/SIDBEngine.h"
#include "tools/dmhost/DmHostMover.h"
#include "tools/dmhost/DmHostServer.h"

namespace fs = std::filesystem;

namespace dmhost {

namespace {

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

}  // namespace

// The store in the volume folder holds chunks and its engine database is lost (gone, or cut
// to nothing) or damaged: a new one would number its primaries from 1 again and give the ids
// of stored blocks to other blocks. The rebuild is named by an argument that picks this store
// alone.
// `damage` names the row, when one is.
int FailEngineUnusable(HostError& error, int state, std::string const& enginePath, std::string const& volumeFolder,
                       std::string const& damage) {
    return Fail(error, state,
                "The dedup database " + enginePath + " of the store in " + volumeFolder +
                    (state == SIDB_ERR_PATH_NOT_MOUNTED ? " is missing while the store holds chunks"
                                                        : " is damaged (" + std::to_string(state) + ")") +
                    (damage.empty() ? "" : ": " + damage) +
                    "; rebuild it from the store's chunks with: dmhost rebuild-ddb --volume " + volumeFolder);
}

namespace {

// A lost or damaged engine that a rebuild is putting back: the backup would find it whole
// once the rebuild ends.
int FailEngineBeingRebuilt(HostError& error, int state, std::string const& volumeFolder) {
    return Fail(error, state,
                "The dedup database of the store in " + volumeFolder +
                    " is being rebuilt (a dmhost rebuild-ddb is under way): back up once it has ended");
}

}  // namespace

// A store claimed by a rebuild that replaces its engine takes no backup: its commits would
// land in the engine put aside.
int HoldStore(std::unique_ptr<StoreWriting>& writing, HostError& error) {
    auto const v = ZQMMGroups::Volume(ZQMMGroups::ActiveVolume(kMediaGroup));
    sidbengine::EngineConfig cfg;
    if (!v) return Fail(error, MMErr::kVolumeNotFound, "No active volume of the dedup backup");
    if (int const rc = sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(v->volumeId), cfg); rc != 0)
        return Fail(error, rc, "No dedup engine serves volume " + std::to_string(v->volumeId));
    writing = std::make_unique<StoreWriting>(cfg.engineId);
    if (!writing->Opened())
        return Fail(error, MMErr::kBusy,
                    "Cannot open the lock file of the writers of the store in " + RecordedVolumeFolder(*v));
    if (!writing->Held())
        return FailEngineBeingRebuilt(error, SIDB_ERR_PATH_NOT_MOUNTED, RecordedVolumeFolder(*v));
    return 0;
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
                           RecordedVolumeFolder(*v), damage);
}

// What a disk volume's record names, as the host names folders. Records of older homes hold
// the folder as it was typed (a separator at its end, a link on the way) or relative to the
// platform home, where the mover opened it.
std::string RecordedFolder(ZQMMGroupVolume const& v) {
    fs::path const recorded(v.mountPath);
    return FolderName(recorded.is_relative() ? (fs::path(ZqPlatformHomePath()) / recorded).string() : v.mountPath);
}

std::string RecordedVolumeFolder(ZQMMGroupVolume const& v) {
    ZQMMGroupVolume named = v;
    named.mountPath = RecordedFolder(v);
    return ZQMMGroups::VolumeFolder(named);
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

namespace {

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
    std::string const store = RecordedVolumeFolder(v);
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

// The volume of the folder a backup with this block size takes, among those of its kind: the
// active one, there or missing; else the latest of that block size that is not full (a plain
// backup after a dedup one goes back to its volume; a new store would deduplicate against
// nothing of the one before). Null when a new volume is wanted.
ZQMMGroupVolume const* VolumeToTake(std::vector<ZQMMGroupVolume> const& here, int blockKB) {
    ZQMMGroupVolume const* take = nullptr;
    for (auto const& v : here)
        if (v.blockSizeKB == blockKB && v.state == ZQMMGroups::kActive) return &v;
    for (auto const& v : here)
        if (v.blockSizeKB == blockKB && !ZQMMStandin::Volume(v.volumeId).full && (!take || v.volumeId > take->volumeId))
            take = &v;
    return take;
}

// The media id the label in the volume's folder carries; empty when it holds none.
std::string LabelledMediaId(fs::path const& volumeFolder) {
    std::ifstream in(volumeFolder / zqlabel::kDiskLabelFile, std::ios::binary);
    std::vector<char> record(zqlabel::kLabelBytes);
    in.read(record.data(), static_cast<std::streamsize>(record.size()));
    zqlabel::Label label;
    if (in.gcount() <= 0 || zqlabel::Parse(record.data(), static_cast<size_t>(in.gcount()), label) != zqlabel::Fault::None)
        return {};
    return label.Get(zqlabel::Field::MediaID);
}

// A volume of this home recorded at another folder and missing there, whose folder (carrying
// the label this home wrote for it) is in `folder`: it was moved, and the folder now reaches it
// (a link re-pointed). A volume made beside it would leave it missing where it is recorded.
int RefuseBesideAMovedVolume(std::string const& folder, std::vector<ZQMMGroupVolume> const& group,
                             HostError& error) {
    centraldb::Connection db;
    for (auto const& v : group) {
        fs::path const found = fs::path(folder) / sifs::GetVolumeDirName(static_cast<uint32_t>(v.volumeId));
        if (RecordedFolder(v) == folder || FolderThere(v) || !IsVolumeFolder(found)) continue;
        std::string const mediaId = LabelledMediaId(found);
        std::vector<centraldb::Row> rows;
        if (mediaId.empty() || db.Query("SELECT volume_id FROM mm_label WHERE media_id = ?", {mediaId}, rows).IsError() ||
            rows.empty() || centraldb::AsInt(rows[0][0]) != v.volumeId)
            continue;
        return Fail(error, MMErr::kWrongMediaMounted,
                    "Volume " + std::to_string(v.volumeId) + " of this platform home, recorded at " + RecordedFolder(v) +
                        ", is in " + folder + " (moved there?): no new volume is made beside it. A link at the "
                        "recorded path brings it back: ln -s " + folder + " " + RecordedFolder(v));
    }
    return 0;
}

}  // namespace

// The active disk volume of the media group on this folder with this block size (see
// VolumeToTake), else a new one that takes over from the previous active volume.
// A dedup backup takes a dedup store and makes a new volume one; a plain backup takes a
// plain volume. A folder that holds only volumes of the other kind, active or not and
// whatever their block size, is refused; one that older builds let hold both kinds takes each
// onto its own. No new volume is made while one recorded on the folder is missing (it would be
// hidden when the disk comes back), nor beside a volume of this home moved into the folder.
int UseVolume(std::string const& folder, int blockKB, bool dedup, Notice const& notice, HostError& error) {
    std::vector<ZQMMGroupVolume> group, here, kind;
    if (GroupVolumes(kMediaGroup, group, error) != 0) return -1;
    std::copy_if(group.begin(), group.end(), std::back_inserter(here),
                 [&folder](ZQMMGroupVolume const& v) { return RecordedFolder(v) == folder; });
    // The last dedup store of the folder, which a new one would not deduplicate against.
    std::optional<ZQMMGroupVolume> before;
    for (auto const& v : here) {
        bool const isDedup = IsDedupStore(v);
        if (isDedup && FolderThere(v) && (!before || v.volumeId > before->volumeId)) before = v;
        if (isDedup == dedup) kind.push_back(v);
    }
    if (kind.empty() && !here.empty())
        return Fail(error, kRefused,
                    dedup ? "The volume in " + folder + " is not a dedup store: --dedup backs up onto a new folder only"
                          : "The volume in " + folder + " is a dedup store: back up onto it with --dedup");
    if (ZQMMGroupVolume const* take = VolumeToTake(kind, blockKB)) return ActivateVolume(*take, group, dedup, error);
    for (auto const& v : here)
        if (!FolderThere(v))
            return Fail(error, MMErr::kWrongMediaMounted,
                        ZQMMGroups::MissingVolumeText(v) + " No new volume is made in " + folder +
                            " while a volume recorded there is missing");
    if (RefuseBesideAMovedVolume(folder, group, error) != 0) return -1;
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
               RecordedVolumeFolder(*before) + ": " +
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

namespace {

// Whether the name is the one nameOf gives the number it ends with.
template <typename NameOf>
bool NamedByNumber(std::string const& name, NameOf const& nameOf, unsigned long long most) {
    size_t const digits = name.find_first_of("0123456789");
    if (digits == std::string::npos) return false;
    char* end = nullptr;
    unsigned long long const id = std::strtoull(name.c_str() + digits, &end, 10);
    return *end == '\0' && id <= most && nameOf(id) == name;
}

}  // namespace

bool IsVolumeFolder(fs::path const& folder) {
    auto const volumeName = [](unsigned long long id) { return sifs::GetVolumeDirName(static_cast<uint32_t>(id)); };
    if (!NamedByNumber(folder.filename().string(), volumeName, UINT32_MAX)) return false;
    std::error_code ec;
    return fs::exists(folder / zqlabel::kDiskLabelFile, ec) || fs::exists(folder / sifs::kDedupVolumeMarker, ec);
}

void AddVolumeFolders(fs::path const& folder, FolderIds& out, bool namedByVolume) {
    auto const add = [&out, &folder, namedByVolume](fs::path const& p) {
        struct stat st {};
        std::error_code ec;
        if (fs::is_symlink(p, ec) || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        out.emplace(std::make_pair(st.st_dev, st.st_ino), (namedByVolume ? folder : p).string());
        return true;
    };
    if (!add(folder)) return;
    auto const chunkName = [](unsigned long long id) { return sifs::GetChunkDirName(id); };
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (NamedByNumber(it->path().filename().string(), chunkName, UINT64_MAX)) add(it->path());
}

int HomeVolumeFolders(FolderIds& out, HostError& error) {
    // A home without its central database records no volume, and a look-up would make one.
    if (std::error_code ec; !fs::exists(centraldb::DatabasePath(), ec)) return 0;
    std::vector<ZQMMGroupVolume> volumes;
    if (GroupVolumes(kMediaGroup, volumes, error) != 0) return -1;
    for (auto const& v : volumes) AddVolumeFolders(RecordedVolumeFolder(v), out, true);
    return 0;
}

// A backup is given the folder that holds volumes: a volume's own folder, or a folder inside
// one, would take a volume inside that volume.
int RefuseFolderOfAVolume(std::string const& given, std::string const& folder, HostError& error) {
    for (fs::path at = folder; at.has_relative_path(); at = at.parent_path()) {
        if (!IsVolumeFolder(at)) continue;
        return Fail(error, kBadArgument,
                    "--volume " + given +
                        (at == fs::path(folder) ? " names the volume " + at.string() + " itself"
                                                : " names a folder inside the volume " + at.string()) +
                        ": give the folder that holds it, --volume " + at.parent_path().string());
    }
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
            // An older record may name the drive relative to the platform home, where this runs.
            if (FolderName(v.mountPath) != FolderName(device))
                return Fail(error, kRefused,
                            "Cartridge " + v.barcode + " is a volume of the drive " + FolderName(v.mountPath));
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

// The mount paths of the media group's dedup stores, as the file-system agent knows them:
// a link may lead into any of them.
int KnowDedupMountPaths(HostError& error) {
    std::vector<ZQMMGroupVolume> volumes;
    if (GroupVolumes(kMediaGroup, volumes, error) != 0) return -1;
    for (auto const& v : volumes) {
        if (!hostkit::IsDedupVolume(ZQMMGroups::VolumeFolder(v))) continue;
        if (CYjError e = hostkit::RegisterMountPath(v.mountPathId, kArdmesh, RecordedFolder(v)); e.IsError())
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
    return FewerFileMarks(v->barcode, ZQMMvolInfo(volumeId, nullptr).getNumFiles());
}

std::string FewerFileMarks(std::string const& barcode, int64_t recorded) {
    std::string const path = tapetest::CartridgePath(barcode);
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
    return "Cartridge " + barcode + " holds " + std::to_string(held) + " file marks where " +
           std::to_string(recorded) + " were recorded: it ends early, " +
           (atMark ? "cut at a file mark or put back to an older copy" : "inside a tape file (cut)");
}

// The first volume of the list whose cartridge holds fewer file marks than recorded.
std::string FewerFileMarks(std::vector<int64_t> const& volumeIds) {
    for (int64_t id : volumeIds)
        if (std::string line = FewerFileMarks(static_cast<int32_t>(id)); !line.empty()) return line;
    return {};
}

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

// A full disk volume whose disk has room again, more than the volume keeps free, goes back to
// its media group as a spare: the stream that waits for one takes it at its next try. The MB
// free when it does, else -1.
int64_t OfferRoomMade(int32_t volumeId, int64_t keptFreeMB) {
    auto const v = ZQMMGroups::Volume(volumeId);
    if (!v || ZQMMGroups::IsTapeMediaType(v->mediaType) || !ZQMMStandin::Volume(volumeId).full) return -1;
    std::unique_ptr<CFSInterface> const disk(CFSInterface::GetFSInterfaceInstance(CFSInitParams{}));
    uint64_t total = 0, available = 0;
    if (!disk || disk->GetFreeSpace(ZQMMGroups::VolumeFolder(*v).c_str(), &total, &available).IsError() ||
        available <= static_cast<uint64_t>(keptFreeMB) << 20)
        return -1;
    if (ZQMMGroups::SetVolumeState(volumeId, ZQMMGroups::kSpare).IsError()) return -1;
    ZQMMStandin::WithVolume(volumeId, [](ZQMMVolumeState& s) {
        s.full = false;
        s.fullReason = 0;
        s.freeBytesMB = -1;
    });
    return static_cast<int64_t>(available >> 20);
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
            if (RecordedFolder(v) == folder && room.empty()) room = RoomLeft(v.volumeId);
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

std::string DefaultCartridgeSize() {
    constexpr uint64_t bytes = ZqTapeCartridgeConfig::kDefaultCapacity;
    return bytes % (1ull << 30) == 0 ? std::to_string(bytes >> 30) + " GiB" : std::to_string(bytes >> 20) + " MiB";
}

// More than a chunk header's text: a header that runs on is cut there.
constexpr size_t kShownHeaderBytes = 256;

std::string ChunkFileCause(std::string const& volumeFolder, uint64_t chunkId) {
    std::error_code ec;
    if (!fs::is_directory(volumeFolder, ec)) return {};
    std::string const folder = volumeFolder + "/" + sifs::GetChunkDirName(chunkId);
    if (!fs::exists(folder, ec) && !ec) return "its folder " + folder + " is gone";
    std::string const path = folder + "/" + sifs::GetChunkMetadataName(chunkId);
    if (!fs::exists(path, ec) && !ec) return "its metadata file " + path + " is gone";
    std::ifstream in(path, std::ios::binary);
    std::string head(ChunkInfo::kDefaultHeaderSize, '\0');
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size())) && in.gcount() == 0) return {};
    head.resize(static_cast<size_t>(in.gcount()));
    ChunkInfo chunk;
    ChunkHeaderOnMedia header;
    if (chunk.ParseHeader(head.data(), head.size(), header) == 0) return {};
    // The header's text ends at a NUL: shown, the operator sees the field that is wrong.
    std::string const shown = head.substr(0, std::min(head.find('\0'), kShownHeaderBytes));
    return "the chunk header that begins its metadata file " + path + " cannot be read (it reads \"" + shown + "\")";
}

}  // namespace dmhost
