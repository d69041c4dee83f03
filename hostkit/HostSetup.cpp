/*
 * Prepares the surroundings a data mover works in, ends an archive file once its data is written,
 * and reads back which chunks were committed. The functions keep no state between calls: what they
 * set up lives in the registry, the media manager's volumes, the tape lab, the volume folders and
 * the central server's database. One HostIds feeds the archive file's record as well as the
 * mover's init and open parameters, so that all of them name the same job surroundings. Setup
 * calls report a CYjError, while Finish passes on the mover's own result code.
 */
#include "hostkit/HostSetup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "MediaFileSystem/SingleInstancerNames.h"

#include "platform/config/FileSystemAgent.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBEngine.h"

namespace hostkit {

// The setters return 0 on failure, with no further cause, so the error carries EIO and the name of
// the value. The first failure ends the call and leaves the values before it set.
CYjError SetServerSettings(char const* serverName) {
    ZQPlatformInfo info;
    auto failed = [](char const* what) {
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EIO, "Cannot set %s in the registry", what);
    };
    if (info.setString(ZqRegNames::kCargohost, "sArdhiverHostName", serverName) == 0)
        return failed("sArdhiverHostName");
    if (info.setString("", "sProductVersion", "11.0.0") == 0) return failed("sProductVersion");
    if (info.setString(ZqRegNames::kCargohost, "AHVersion", "11.0.0") == 0) return failed("AHVersion");
    if (info.setNumber(ZqRegNames::kCargohost, "DataMoverDoNotStartMonitoringThread", 1) == 0)
        return failed("DataMoverDoNotStartMonitoringThread");
    return CYjError::Success();
}

// A disk volume is tied to its mount path id; the drive, barcode and ardmesh id that a tape volume
// carries keep their defaults here.
CYjError AddDiskVolume(int group, int volumeId, int state, std::string const& mountPath, int blockKB,
                       int mountPathId) {
    ZQMMGroupVolume v;
    v.volumeId = volumeId;
    v.mediaGroupId = group;
    v.mediaType = DataMoverBaseTapeCat::kMediaTypeMagnetic;
    v.mountPath = mountPath;
    v.mountPathId = mountPathId;
    v.blockSizeKB = blockKB;
    v.state = state;
    return ZQMMGroups::AddVolume(v);
}

CYjError SetUpLabDrive(std::string const& drive, std::string& device) {
    try {
        // Set before the lookup, so the caller gets the device path for a drive that exists
        // already as well as for a new one.
        device = ZqTapeLab::DriveFolder(drive);
        std::vector<std::string> const drives = ZqTapeLab::DriveNames();
        if (std::find(drives.begin(), drives.end(), drive) != drives.end()) return CYjError::Success();
        ZqTapeDriveConfig c;
        c.name = drive;
        c.device = device;
        c.serial = "SN-" + drive;
        ZqTapeLab::AddDrive(c);
    } catch (ZqException const& e) {
        // The lab reports trouble by throwing; both handlers turn that into an error result, so
        // that callers have one way to check for failure.
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENODEV, "Cannot set up the lab drive %s: %s", drive.c_str(),
                                       e.getMessage());
    } catch (std::exception const& e) {
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENODEV, "Cannot set up the lab drive %s: %s", drive.c_str(),
                                       e.what());
    }
    return CYjError::Success();
}

CYjError AddTapeVolume(int group, int volumeId, int state, std::string const& device, int blockKB,
                       std::string const& barcode, int ardmeshId, int driveId) {
    ZQMMGroupVolume v;
    v.volumeId = volumeId;
    v.mediaGroupId = group;
    v.mediaType = kLabTapeMediaType;
    // The device path stands in the mount path field, so it has to be the one SetUpLabDrive
    // returned for the drive.
    v.mountPath = device;
    v.blockSizeKB = blockKB;
    v.driveId = driveId;
    v.state = state;
    v.barcode = barcode;
    v.ardmeshId = ardmeshId;
    return ZQMMGroups::AddVolume(v);
}

CYjError RegisterMountPath(int mountPathId, int domainId, std::string const& mountPath) {
    ZQPI_FileSystemAgent agent;
    std::string path, user, password;
    int type = 0, subType = 0, number = 0, attributes = 0;
    // The agent's calls differ in what they return on success: 1 for reading or writing an entry,
    // 0 for setting the count.
    if (agent.getMagneticMountPathInfo(mountPathId, domainId, path, user, password, type, subType, number, attributes) ==
        1)
        return CYjError::Success();
    // Entries are numbered from 0, so the count is also the next free index: with two entries, the
    // new one goes to index 2 and the count becomes 3. The entry is written before the count, so a
    // failure in between leaves the count covering only complete entries, and a later call uses
    // the same index again.
    int const count = agent.getMagneticMountPathCount();
    if (agent.setMagneticMountPath(count, mountPathId, domainId, mountPath.c_str(), "", "", 0, 0, 0, 0) != 1 ||
        agent.setMagneticMountPathCount(count + 1) != 0)
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EIO, "Cannot record the mount path %s in the registry: %s",
                                       mountPath.c_str(), agent.getLastErrorText());
    return CYjError::Success();
}

namespace {

std::string MarkerPath(std::string const& volumeFolder) { return volumeFolder + "/" + sifs::kDedupVolumeMarker; }

// Syncs what the path names (a file or a folder).
int SyncPath(std::string const& path, int flags) {
    int const fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is saved before close, which may overwrite it.
    int const r = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return r;
}

}  // namespace

bool IsDedupVolume(std::string const& volumeFolder) {
    std::error_code ec;
    // The error_code form does not throw; a lookup that fails, for instance for lack of access,
    // reads as no dedup volume.
    return std::filesystem::exists(MarkerPath(volumeFolder), ec);
}

CYjError MakeDedupVolume(int copy, int volumeId, std::string const& volumeFolder) {
    auto failed = [&](int err, char const* what) {
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, err, "Cannot %s %s", what, volumeFolder.c_str());
    };
    std::error_code ec;
    std::filesystem::create_directories(volumeFolder, ec);
    if (ec) return failed(ec.value(), "create");
    // The marker is on disk before the engine is named: a volume the marker does not call
    // a dedup store never has an engine that could outlive its data.
    if (!IsDedupVolume(volumeFolder)) {
        std::string const marker = MarkerPath(volumeFolder);
        // The file stays empty, as its presence alone is the mark. Without O_EXCL, a marker that
        // appeared since the check is opened and synced like a new one.
        int const fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return failed(errno, "mark");
        int const r = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        if (r != 0) return failed(r, "mark");
        // Syncing the file does not cover its name; the folder has to be synced too, or the marker
        // could be gone after a crash.
        if (int const d = SyncPath(volumeFolder, O_RDONLY | O_DIRECTORY); d != 0) return failed(d, "mark");
    }
    sidbengine::EngineConfig cfg;
    cfg.engineId = static_cast<uint32_t>(volumeId);
    cfg.copyIds = {static_cast<uint32_t>(copy)};
    cfg.volumeIds = {static_cast<uint32_t>(volumeId)};
    // Runs on a repeated call too. If it fails, the marker is already in place, and the next call
    // skips the marking and only defines the engine again.
    if (int const rc = sidbengine::DefineEngine(cfg); rc != 0)
        return FXErrorUtil::ErrorErrNo(FXCODELOCATION, EIO, "Cannot set up the dedup engine of volume %d (%d)",
                                       volumeId, rc);
    return CYjError::Success();
}

CYjError CreateArchiveFile(HostIds const& ids, int afId, std::string const& name, int64_t backupTime,
                           std::vector<std::string> const& sources) {
    CreateAfileArgsDS_t a;
    a.uArdmeshId = static_cast<uint32_t>(ids.ardmesh);
    a.uArchGroupId = static_cast<uint32_t>(ids.archGroup);
    a.uArchFileId = static_cast<uint32_t>(afId);
    a.uCopyId = static_cast<uint32_t>(ids.copy);
    a.ullAppId = static_cast<uint64_t>(ids.appId);
    a.ullFileType = 1;
    a.sArchFileName = name;
    a.ullBackupTime = static_cast<uint64_t>(backupTime);
    a.sources = sources;
    return ArchiveManagerDS().createAfile(a);
}

// szClientName receives the media host here, whereas ArchiveFileInit puts the client that owns the
// data into its field of the same name. snprintf cuts longer names to the field and ends them with
// a null. Job 42 gets the token 42:1:1.
DMInitParams InitParams(HostIds const& ids, long long jobId, bool write) {
    DMInitParams p;
    p.bWriteMode = write;
    p.iMediaGroupId = ids.mediaGroup;
    p.llArdmeshId = ids.ardmesh;
    p.llAppId = ids.appId;
    p.llAppType = ids.appType;
    p.iStreamId = ids.streamId;
    p.llArchGroupId = ids.archGroup;
    p.iCopyId = ids.copy;
    p.llJobId = jobId;
    std::snprintf(p.szClientName, sizeof p.szClientName, "%s", ids.mediaHost);
    std::snprintf(p.szJobToken, sizeof p.szJobToken, "%lld:1:1", jobId);
    return p;
}

DMArchiveFileInit ArchiveFileInit(HostIds const& ids, int afId) {
    DMArchiveFileInit a;
    a.iArchFileId = afId;
    a.iArchFileSeqNo = 1;
    a.iFirstChunkSeqNo = 1;
    std::snprintf(a.szClientName, sizeof a.szClientName, "%s", ids.client);
    return a;
}

DMOpenArchiveParams OpenParams(HostIds const& ids, int afId) {
    DMOpenArchiveParams p;
    p.archFileId = afId;
    p.archGroupId = ids.archGroup;
    p.copyId = ids.copy;
    p.ardmeshId = ids.ardmesh;
    return p;
}

// Each step runs only if the one before it returned 0. CommitData is called only when
// RegisterForClose sets closeNow, and Close only when the poll does not report the archive file
// closed. A failing step's code is returned unchanged, and failed, when given, is written only
// then.
int Finish(DataWriterAHBasedAPI& dm, int afId, _JobContext* ctx, FinishStep* failed) {
    auto fail = [failed](FinishStep step, int r) {
        if (failed) *failed = step;
        return r;
    };
    bool closeNow = false;
    if (int const r = dm.RegisterForClose(afId, closeNow, ctx); r != 0) return fail(FinishStep::Register, r);
    if (closeNow)
        if (int const r = dm.CommitData(afId, ctx); r != 0) return fail(FinishStep::Commit, r);
    bool closed = false;
    if (int const r = dm.PollForClose(afId, closed, ctx); r != 0) return fail(FinishStep::Poll, r);
    if (closed) return 0;
    if (int const r = dm.Close(afId, ctx); r != 0) return fail(FinishStep::Close, r);
    return 0;
}

CYjError CommittedChunks(int copyId, std::vector<CommittedChunk>& out) {
    centraldb::Connection db;
    std::vector<centraldb::Row> chunks;
    if (CYjError e = db.Query("SELECT chunk_id, volume_id, file_mark, header_version, phys_size, log_size FROM chunk"
                              " WHERE copyid = ?1 AND committed = 1 ORDER BY chunk_id",
                              {int64_t{copyId}}, chunks);
        e.IsError())
        return e;
    // Cleared only once the first query has succeeded, so a failure there leaves the caller's list
    // alone. If a later query for parts fails, out holds the chunks completed before it.
    out.clear();
    for (auto const& c : chunks) {
        CommittedChunk s;
        // The indexes follow the column order of the SELECT above; a change to one needs the same
        // change to the other.
        s.args.llChunkId = centraldb::AsInt(c[0]);
        s.args.llVolumeId = centraldb::AsInt(c[1]);
        s.args.llFileNumber = centraldb::AsInt(c[2]);
        s.args.llChunkHeaderVersion = centraldb::AsInt(c[3]);
        s.args.llChunkPhysicalSize = centraldb::AsInt(c[4]);
        s.args.llChunkLogicalSize = centraldb::AsInt(c[5]);
        std::vector<centraldb::Row> parts;
        if (CYjError e = db.Query("SELECT afid, seq, phys_start, log_start, phys_size, log_size FROM chunk_afile"
                                  " WHERE chunk_id = ?1 ORDER BY afid",
                                  {s.args.llChunkId}, parts);
            e.IsError())
            return e;
        for (auto const& p : parts) {
            AuxCopyDataInfo f;
            f.llArchFileId = centraldb::AsInt(p[0]);
            f.llChunkSeqNo = centraldb::AsInt(p[1]);
            // Reading starts where the part itself starts, in physical and logical offsets alike,
            // so a copy covers the part from its first byte.
            f.llPhysicalStartOffset = f.llReadStartOffset = centraldb::AsInt(p[2]);
            f.llLogicalStartOffset = f.llLogicalReadStartOffset = centraldb::AsInt(p[3]);
            f.llPhysicalSizeInChunk = centraldb::AsInt(p[4]);
            f.llLogicalSizeInChunk = centraldb::AsInt(p[5]);
            s.files.push_back(f);
        }
        if (auto v = ZQMMGroups::Volume(static_cast<int>(s.args.llVolumeId)))
            s.path = ZQMMGroups::VolumeFolder(*v) + "/CHUNK_" + std::to_string(s.args.llChunkId);
        out.push_back(s);
    }
    return {};
}


}  // namespace hostkit
