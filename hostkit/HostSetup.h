#pragma once
// The calls every backup host makes around the data mover, for the numbers it runs under:
// the central-server settings a writer needs, the archive files it writes, the mover's
// parameters, and the end of an archive file. The example host, the tests, the benchmarks
// and the fuzz targets each bring their own numbers.
#include <list>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverParams.h"
#include "platform/base/YjError.h"

namespace hostkit {

// What names the host's jobs and archive files to the central server and the mover.
struct HostIds {
    int mediaGroup = 0;
    int ardmesh = 0;
    int appId = 0;
    int appType = 0;
    int archGroup = 0;
    int copy = 0;
    int streamId = 0;
    char const* client = "";     // the client the archive files belong to
    char const* mediaHost = "";  // the host the mover runs on
};

// The registry values every stream relies on: the central server's name, the product
// versions, and no reservation monitor (it is a neighbour's).
CYjError SetServerSettings(char const* serverName);

// A disk volume of the media group on the mount path.
CYjError AddDiskVolume(int group, int volumeId, int state, std::string const& mountPath, int blockKB,
                       int mountPathId = 1);

// Media type of the lab's tape volumes (no drive model of its own).
inline constexpr int kLabTapeMediaType = 100;

// The lab drive of that name, added when missing. device: a path the drive answers to (its
// lab folder), the mount path of its tape volumes.
CYjError SetUpLabDrive(std::string const& drive, std::string& device);

// A tape volume of the media group: the cartridge of the barcode in the lab drive that
// answers to the device path. The media manager puts a blank cartridge on the shelf when
// the lab has none of the barcode, inserts it and labels it when it is blank, with a media
// id of its own; a cartridge carrying another label is refused.
CYjError AddTapeVolume(int group, int volumeId, int state, std::string const& device, int blockKB,
                       std::string const& barcode, int ardmeshId, int driveId = 1);

// Whether a disk volume's folder holds a dedup store (its marker file is there).
bool IsDedupVolume(std::string const& volumeFolder);
// Makes a disk volume's folder a dedup store: the folder with its marker file, synced, and
// a dedup engine (its id the volume's) that serves the copy and the volume. Done again on
// a store it leaves as it is.
CYjError MakeDedupVolume(int copy, int volumeId, std::string const& volumeFolder);

// The file-system agent's entry of a disk mount path, as a media host keeps one for every
// mount path it reaches: a reader of deduplicated data finds a link's mount path by it. An
// entry of the two ids is left as it is.
CYjError RegisterMountPath(int mountPathId, int domainId, std::string const& mountPath);

// backupTime (seconds since the epoch) goes with the archive file onto its media; sources
// are kept for the operator's listing.
CYjError CreateArchiveFile(HostIds const& ids, int afId, std::string const& name, int64_t backupTime = 0,
                           std::vector<std::string> const& sources = {});

DMInitParams InitParams(HostIds const& ids, long long jobId, bool write);
DMArchiveFileInit ArchiveFileInit(HostIds const& ids, int afId);
DMOpenArchiveParams OpenParams(HostIds const& ids, int afId);

// The call of Finish that failed.
enum class FinishStep { Register, Commit, Poll, Close };

// The end of one archive file as a host does it: register, commit when told to, poll until
// the chunk holding it is committed (then the archive file is closed), else Close.
int Finish(DataWriterAHBasedAPI& dm, int afId, _JobContext* ctx, FinishStep* failed = nullptr);

// One committed chunk with the parts of archive files in it, as an auxiliary copy reads it.
struct CommittedChunk {
    DmAuxCopyOpenChunkArgs args;
    std::list<AuxCopyDataInfo> files;
    std::string path;  // empty when the chunk's volume is unknown
};

// The committed chunks of one copy in chunk order, each with its parts in archive-file order.
CYjError CommittedChunks(int copyId, std::vector<CommittedChunk>& out);

}  // namespace hostkit
