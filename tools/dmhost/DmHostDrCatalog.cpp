// The disaster-recovery tool's catalogue: the pass over a cartridge, a volume or a mount path
// that makes it, its list of archive files, and its export as the tape catalogue job's files.
#include "tools/dmhost/DmHostDr.h"

#include <algorithm>
#include <filesystem>
#include <list>
#include <set>

#include "MediaFileSystem/SingleInstancerNames.h"
#include "common/DmErrorCodes.h"
#include "hostkit/HostSetup.h"
#include "platform/base/ZqException.h"
#include "platform/log/EvDebug.h"
#include "platform/scsi/ZqTapeDriveHold.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQJobQuery.h"
#include "tape_catalog/ZqTapeCatalog.h"
#include "tools/dmhost/DmHostDrShared.h"
#include "tools/dmhost/DmHostFiles.h"

namespace dmhost {

std::string EmptyFileMarkRange(int startFileMark, int endFileMark) {
    // The catalogue pass reads from file mark 2 at the earliest; an end of 0 or -1 reads on to the end.
    int const start = std::max(startFileMark, CDRRestoreUtil::kFirstCatalogFileMark);
    if (endFileMark <= 0 || endFileMark >= start) return {};
    return "--end-fm " + std::to_string(endFileMark) + " comes before " +
           (startFileMark > CDRRestoreUtil::kFirstCatalogFileMark ? "--start-fm " + std::to_string(startFileMark)
                                               : "file mark " + std::to_string(CDRRestoreUtil::kFirstCatalogFileMark) +
                                                     ", the first past the label") +
           ": the range holds no file mark";
}

namespace {

// Every volume of the mount path through the tape catalogue job, into the folder's catalogue.
int CatalogMountPath(DrCatalogOptions const& options, std::string const& db, std::vector<std::string>& cutShort,
                     std::vector<std::string>& empty, HostError& error) {
    std::string const mountPath = Absolute(options.mountPath);
    std::error_code ec;
    fs::create_directories(db, ec);
    if (ec) return FailErrno(error, ec.value(), "Cannot create " + db);
    InPlatformHome home;
    ZqTapeCatalog job(kDrDiskMediaType, options.jobId);
    job.m_catalogDbName = DrCatalogPath(db);
    if (!job.CatalogMag({mountPath, options.mediaId})) {
        // The job stops before it opens its log when the mount path is not one.
        std::string why = std::string(TapeCatHelper::kLogFileName) + " says more";
        if (job.m_errorCode == TapeCatErr::kNoMountPath)
            why = fs::is_directory(mountPath, ec) ? std::string("it holds no ") + sifs::kLibraryFolder + " folder"
                                                  : "no such folder";
        return Fail(error, job.m_errorCode, "Cataloguing the volumes of " + mountPath + " failed (" + why + ")");
    }
    cutShort = job.m_cutShort;
    for (std::string const& volume : job.m_volumesWithoutObjects) empty.push_back(VolumeText(volume));
    return 0;
}

// The chunks of the deduplicated volumes the catalogue holds chunks on (and of the volume
// folder read, if any) that hold a metadata file no chunk map names: a job stopped before it
// closed them. Each gets a left-out line, unless named already among those cut short.
void NameChunksWithoutMap(CDRDatabase& db, std::string const& volumeRead, std::vector<std::string> const& cutShort,
                          std::vector<std::string>& leftOut) {
    std::set<std::string> volumes;
    std::set<std::pair<std::string, uint64_t>> mapped;
    if (!volumeRead.empty()) volumes.insert(VolumeText(volumeRead));
    std::vector<DrArchiveFile> held;
    HostError ignored;
    if (ListCatalog(db, held, ignored) != 0) return;
    for (DrArchiveFile const& a : held) {
        std::list<AFileChunkMapRec> maps;
        if (db.GetChunksToRestore(a.afId, &maps) != kDrDbOk) continue;
        for (AFileChunkMapRec const& c : maps) {
            ChunkPlace place;
            if (PlaceOf(db, c, place, ignored) != 0 || place.tape) continue;
            volumes.insert(VolumeText(place.medium));
            mapped.emplace(VolumeText(place.medium), place.chunkId);
        }
    }
    std::set<fs::path> named;
    for (std::string const& object : cutShort) named.insert(fs::path(object).lexically_normal());
    for (std::string const& volume : volumes) {
        if (!hostkit::IsDedupVolume(volume)) continue;
        std::error_code ec;
        std::map<uint64_t, std::string> unmapped;
        for (auto const& e : fs::directory_iterator(volume, ec)) {
            std::string const name = e.path().filename().string();
            size_t const digits = name.find_last_of('_') + 1;
            if (digits == 0 || digits >= name.size() || name.find_first_not_of("0123456789", digits) != std::string::npos)
                continue;
            uint64_t const id = std::stoull(name.substr(digits));
            if (name != sifs::GetChunkDirName(id) || mapped.count({volume, id}) != 0) continue;
            // A chunk whose damaged map the pass named is named through its map.
            if (named.count(fs::path(sifs::BuildChunkPaths(volume, id).strChunkMapTrailer).lexically_normal()) != 0)
                continue;
            fs::path const file = sifs::BuildChunkPaths(volume, id).strMetaDataFile;
            if (fs::is_regular_file(file, ec) && named.count(file.lexically_normal()) == 0)
                unmapped.emplace(id, file.string());
        }
        for (auto const& [id, file] : unmapped)
            leftOut.push_back(file + ": no chunk map names its chunk, as a job stopped before it closed the chunk "
                                     "leaves it (not catalogued)");
    }
}

// One medium, or every volume of a mount path, into the catalogue in db; what it then holds.
int CatalogInto(DrCatalogOptions const& options, std::string const& db, std::vector<DrArchiveFile>& found,
                std::vector<std::string>& leftOut, std::vector<std::string>& empty, HostError& error,
                Notice const& notice) {
    auto const leaveOut = [&](std::vector<std::string> const& cutShort) {
        for (std::string const& object : cutShort) {
            if (!IsChunkMapFile(object)) {
                leftOut.push_back(object + ": shorter than a chunk header, as a job stopped while writing it leaves "
                                           "it (not catalogued)");
                continue;
            }
            std::string const damage = ChunkMapDamage(object);
            leftOut.push_back(object + ": a damaged chunk map" +
                              (damage.empty() ? std::string() : " (it " + damage + ")") +
                              ": the chunk it names is not catalogued");
        }
    };
    if (!options.mountPath.empty()) {
        std::vector<std::string> cutShort;
        if (CatalogMountPath(options, db, cutShort, empty, error) != 0) return -1;
        leaveOut(cutShort);
        // No volume held an archive file: the job made no catalogue.
        if (!Catalog::Whole(db)) return 0;
        InPlatformHome home;
        Catalog catalog;
        if (catalog.Open(db, false, error) != 0) return -1;
        NameChunksWithoutMap(*catalog.Db(), {}, cutShort, leftOut);
        CatalogPasses const passes = KeptPasses(db, notice);
        return ListCatalog(*catalog.Db(), found, error, &passes);
    }
    std::string access = Absolute(options.volume);
    bool const tape = !options.tapeDrive.empty();
    if (tape && NeedLab(options.tapeDrive, error) != 0) return -1;
    InPlatformHome home;
    ZqTapeDriveHold hold;
    if (tape && LabDrive(options.tapeDrive, access, hold, error) != 0) return -1;
    if (std::error_code ec; !tape && !fs::is_directory(access, ec))
        return Fail(error, kBadArgument, "No volume folder " + access);
    Catalog catalog;
    if (catalog.Open(db, true, error) != 0) return -1;
    DrTool tool(catalog.Db(), access, tape ? hostkit::kLabTapeMediaType : kDrDiskMediaType);
    if (StartLog(tool, db, error) != 0) return -1;
    tool.JobQueryInit();
    tool.SetCatalogDbPath(db);
    tool.SetJobId(options.jobId);
    if (options.startFileMark) tool.SetStartFileMarker(options.startFileMark);
    if (options.endFileMark) tool.SetEndFileMarker(options.endFileMark);
    std::string const medium = tape ? "the cartridge in " + options.tapeDrive : access;
    if (!tool.CatalogOperation() && !tool.FoundNothing()) {
        std::string const& text = tool.GetLastErrorMsg();
        int64_t const code = tool.GetLastErrorCode() != DrUtilErr::kNone ? tool.GetLastErrorCode()
                                                                          : MMErr::kUnknownPlatformError;
        return Fail(error, code,
                    "Cataloguing " + medium + " failed" + (text.empty() ? std::string() : ": " + text) + " (" + db +
                        "/" + kLogFile + " says more)");
    }
    CDRRestoreUtil::CatalogPassEnd const& read = tool.LastPassEnd();
    // A chunk the cartridge ends inside never got its chunk map: no span went on from it.
    if (read.cutInside)
        leftOut.push_back("chunk " + std::to_string(read.cutInside->seqNo) + " of archive file " +
                          std::to_string(read.cutInside->aFileId) + ", from file mark " +
                          std::to_string(read.cutInside->fileMark) + ": cartridge " + read.barcode +
                          " ends inside it, before its chunk map (" + kCutOrKilled + ")");
    leaveOut(read.cutShort);
    if (!tape) NameChunksWithoutMap(*catalog.Db(), access, read.cutShort, leftOut);
    // What this pass left unread or found cut stays known to later commands.
    if (tape && KeepPass(db, read, error) != 0) return -1;
    CatalogPasses const passes = KeptPasses(db, notice);
    return ListCatalog(*catalog.Db(), found, error, &passes);
}

}  // namespace

int DrCatalog(DrCatalogOptions const& options, std::vector<DrArchiveFile>& found, HostError& error,
              std::vector<std::string>* leftOut, std::vector<std::string>* empty, Notice const& notice) {
    found.clear();
    std::vector<std::string> cut;
    std::vector<std::string> passedOver;
    int const sources = !options.tapeDrive.empty() + !options.volume.empty() + !options.mountPath.empty();
    if (sources != 1)
        return Fail(error, kBadArgument,
                    "A catalogue is made of a tape drive's cartridge, a volume folder or a disk mount path");
    if (options.db.empty()) return Fail(error, kBadArgument, "No catalogue folder given");
    if (std::string const why = EmptyFileMarkRange(options.startFileMark, options.endFileMark); !why.empty())
        return Fail(error, kBadArgument, why);
    std::string const db = Absolute(options.db);
    // A catalogue this run made and left empty would pass for one later: it goes again, with
    // the medium's label saved beside it; the log stays to say what was read.
    bool const existed = Catalog::Whole(db);
    std::error_code ec;
    bool const folderExisted = fs::exists(db, ec);
    int const r = CatalogInto(options, db, found, cut, passedOver, error, notice);
    if (leftOut) *leftOut = cut;
    if (empty) *empty = passedOver;
    std::vector<DrArchiveFile> held = found;
    HostError ignored;
    if (!existed && Catalog::Whole(db) && (r == 0 || DrList(db, held, ignored) == 0) && held.empty()) {
        CDRDatabase::DeleteDatabaseFiles(DrCatalogPath(db));
        fs::remove(fs::path(db) / CDRRestoreUtil::kSavedLabelFile, ec);
        fs::remove(fs::path(db) / kPassesFile, ec);
    }
    // The mount path's job logs elsewhere: of what it made for no catalogue nothing stays, its
    // empty restart file and the folder neither (a restart point a suspended run left stays).
    if (!options.mountPath.empty() && !existed && !Catalog::Whole(db)) {
        fs::path const restart = CDRRestoreUtil::RestartFileName(db, options.jobId);
        if (fs::is_regular_file(restart, ec) && fs::file_size(restart, ec) == 0 && !ec) fs::remove(restart, ec);
        if (!folderExisted && fs::is_empty(db, ec) && !ec) fs::remove(db, ec);
    }
    return r;
}

int DrList(std::string const& db, std::vector<DrArchiveFile>& out, HostError& error, Notice const& notice) {
    std::string const folder = Absolute(db);
    // Listing writes nothing: no platform home is made for it.
    InPlatformHome home({}, MissingHome::kLeft);
    Catalog catalog;
    if (catalog.Open(folder, false, error) != 0) return -1;
    CatalogPasses const passes = KeptPasses(folder, notice);
    return ListCatalog(*catalog.Db(), out, error, &passes);
}

int DrExport(std::string const& db, std::string const& to, std::list<std::string>& files, HostError& error) {
    files.clear();
    if (db.empty() || to.empty()) return Fail(error, kBadArgument, "Export needs a catalogue folder and a capture folder");
    std::string const folder = Absolute(db);
    std::string const capture = Absolute(to);
    std::vector<DrArchiveFile> held;
    if (DrList(folder, held, error) != 0) return -1;
    if (std::none_of(held.begin(), held.end(), [](DrArchiveFile const& a) { return a.recorded; }))
        return Fail(error, DmErr::kArchFileNotFound, "The catalogue in " + folder + " holds no archive file to export");
    std::error_code ec;
    bool const made = !fs::exists(capture, ec);
    fs::create_directories(capture, ec);
    if (ec) return FailErrno(error, ec.value(), "Cannot create " + capture);
    InPlatformHome home;
    ZqTapeCatalog job;
    job.m_catalogDbName = DrCatalogPath(folder);
    if (!job.CreateMetaData(capture)) {
        // The export removed what it wrote; a folder made for it goes too.
        if (made && fs::is_empty(capture, ec) && !ec) fs::remove(capture, ec);
        return Fail(error, MMErr::kUnknownPlatformError,
                    "Exporting the catalogue in " + folder + " to " + capture + " failed: " +
                        (job.m_exportError.empty() ? std::string("no cause given") : job.m_exportError) +
                        " (the platform's debug log " + EvDebug::LogFilePath() + " says more)");
    }
    // The files written: a table's rows rather than its companion, which stays empty.
    for (std::string const& f : job.m_metadataFiles) {
        std::string const rows = f.size() > 4 && f.ends_with(".txt") ? f.substr(0, f.size() - 4) : std::string();
        if (rows.empty() || fs::file_size(f, ec) != 0 || ec)
            files.push_back(f);
        else if (fs::exists(rows, ec))
            files.push_back(rows);
    }
    return 0;
}

}  // namespace dmhost
