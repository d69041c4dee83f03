/*
 * Runs a catalogue job by checking its input, settling the database name and handing the work to
 * TapeCatHelper objects. CatalogTape uses one helper for the whole tape; CatalogMag opens the
 * database through one helper and lends it to a new one for each volume. CreateMetaData comes
 * after a catalogue pass and exports the database named by m_catalogDbName. Since helpers end with
 * the call, whatever must outlast them, such as the end-of-tape flag, file lists and error texts,
 * is copied into members. The catalogue calls report failure by returning false with m_errorCode
 * set, CreateMetaData by returning false with m_exportError set.
 */
#include "tape_catalog/ZqTapeCatalog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "MediaFileSystem/SingleInstancerNames.h"
#include "platform/base/YjFile.h"
#include "platform/base/YjString.h"
#include "platform/base/zqcast.h"

namespace {

constexpr char kCatalogLabel[] = "ZqTapeCatalog::CatalogTape";
constexpr char kMetaDataLabel[] = "ZqTapeCatalog::CreateMetaData";
constexpr char kVolumesLabel[] = "GetVolumesInMountPath";
// Counts the terminator, so the longest name accepted has 1023 characters.
constexpr size_t kNameBytes = 1024;

using NameBuffer = char[kNameBytes];

// The database name the run uses: the job's own, else one derived from job and media. A name
// that does not fit the buffer is refused: a cut name would point at another catalogue.
bool FormatName(NameBuffer& out, char const* format, ...) __attribute__((format(printf, 2, 3)));
bool FormatName(NameBuffer& out, char const* format, ...) {
    std::memset(out, 0, kNameBytes);
    va_list ap;
    va_start(ap, format);
    int const n = std::vsnprintf(out, kNameBytes, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so a result of 1024 or more means
    // that the text was cut; a negative one is a formatting error.
    if (n >= 0 && static_cast<size_t>(n) < kNameBytes) return true;
    std::memset(out, 0, kNameBytes);
    return false;
}

// The "V_*" entries of the folder in listing order; false when the listing failed, so that a
// mount path that could not be read is never taken for one without volumes.
bool ListVolumes(EvDebug& log, long long job, std::string path, std::list<std::string>& names) {
    // Also guards the back() call below, which is undefined on an empty string.
    if (path.empty()) return false;
    if (path.back() != '/') path += '/';
    CYjDirectory listing;
    if (CYjError const err = listing.Open(path.c_str(), TapeCatHelper::kVolumePattern); err.IsError()) {
        log.DebugLvl(kVolumesLabel, -1, job, "Failed to open mount path %s, error=%s", path.c_str(),
                     err.AsString().c_str());
        return false;
    }
    SYjDirEntry entry;
    bool end = false;
    // The first entry is read ahead of the loop because `entry` holds a name only while `end` is
    // false; a folder without matches sets `end` at once and gives an empty list with true.
    if (CYjError const err = listing.GetEntry(&entry, &end); err.IsError()) {
        log.DebugLvl(kVolumesLabel, -1, job, "Failed to get directory entry, error=%s", err.AsString().c_str());
        listing.Close();
        return false;
    }
    bool whole = true;
    while (!end) {
        // The name is copied before the next GetEntry reuses `entry`.
        names.emplace_back(entry.m_Name.c_str());
        if (listing.GetEntry(&entry, &end).IsError()) {
            // Names read before the error stay in the list, so the result has to be checked before
            // the list is taken as complete.
            whole = false;
            break;
        }
    }
    listing.Close();
    return whole;
}

}  // namespace

ZqTapeCatalog::ZqTapeCatalog() { Initialize(); }

ZqTapeCatalog::ZqTapeCatalog(int mediaType, unsigned long jobId) {
    // Has to come before the assignments, as it sets both members to 0.
    Initialize();
    m_mediaType = mediaType;
    m_jobId = jobId;
}

ZqTapeCatalog::~ZqTapeCatalog() {
    m_mediaType = 0;
    m_jobId = 0;
}

// Resets the media type, job, database name and end-of-tape flag. The error code, m_mediaId and
// the result lists keep their values, so they carry over when an object is used again.
void ZqTapeCatalog::Initialize() {
    m_mediaType = 0;
    m_jobId = 0;
    m_catalogDbName.clear();
    m_endOfTapeReached = false;
}

// The order of the steps matters: the name is settled first, the database is opened under it, the
// range and NDMP details are set, and only then does StartCatalog read the tape.
bool ZqTapeCatalog::CatalogTape(_TapeCatTapeInp input) {
    long long const job = zqcast::lld(m_jobId);
    if (input.accessPath.empty()) {
        m_log.DebugLvl(kCatalogLabel, -1, job, "Tape access path is not set. Cant catalog without access path");
        SetErrorCode(TapeCatErr::kInput);
        return false;
    }
    NameBuffer name;
    // Job 42 with media 7 gives "DrDb_42_7". A name set by the job goes through "%s", so a percent
    // sign in it is copied and not taken as a format.
    bool const fits = m_catalogDbName.empty() ? FormatName(name, "DrDb_%lld_%d", job, m_mediaId)
                                              : FormatName(name, "%s", m_catalogDbName.c_str());
    if (!fits) {
        m_log.DebugLvl(kCatalogLabel, -1, job, "Catalog DB name does not fit %zu bytes. Cant catalog", kNameBytes);
        SetErrorCode(TapeCatErr::kInput);
        return false;
    }
    m_log.DebugLvl(kCatalogLabel, 0, job, "Going to catalog [%s]. Catalog DB %s will be created",
                   input.accessPath.c_str(), name);

    TapeCatHelper helper(name, input.accessPath, m_mediaType, m_jobId);
    // The helper's own code when it has one (the restore utility's), else the generic one.
    auto const fail = [&] {
        // The helper reports "no code of its own" as -1 in an unsigned long, hence the cast in the
        // comparison.
        unsigned long const code = helper.getErrorCode();
        SetErrorCode(code == static_cast<unsigned long>(-1) ? TapeCatErr::kCatalog : static_cast<int32_t>(code));
        return false;
    };
    if (!helper.InitializeDB(name)) {
        m_log.DebugLvl(kCatalogLabel, -1, job, "Failed to initialise DB for catalog");
        return fail();
    }
    helper.setStartFM(input.startFM);
    helper.setEndFM(input.endFM);
    helper.SetJobId(m_jobId);
    if (input.isNdmp) helper.SetNdmpInfo(input.ndmpInfo);
    if (!helper.StartCatalog()) {
        m_log.DebugLvl(kCatalogLabel, -1, job, "Failed to catalog Tape [%s]", input.accessPath.c_str());
        return fail();
    }
    // Saved now because the helper ends with this call; CreateMetaData passes the flag on to its
    // own helper.
    m_endOfTapeReached = helper.HasEndOfTapeReached();
    m_log.DebugLvl(kCatalogLabel, 0, job, "Successfully cataloged Tape [%s]. Creating metadata files now.",
                   input.accessPath.c_str());
    return true;
}

// Stops at the first volume that fails, leaving what earlier volumes stored in the database and in
// the member lists. Volumes without an archive file are recorded and do not count as failures.
bool ZqTapeCatalog::CatalogMag(_TapeCatMagInp input) {
    long long const job = zqcast::lld(m_jobId);
    if (input.mountPath.empty() || input.mediaId == 0) {
        m_log.DebugLvl(kCatalogLabel, -1, job, "Mount path or media id is not set. Exiting");
        SetErrorCode(TapeCatErr::kInput);
        return false;
    }
    NameBuffer name;
    bool const fits = m_catalogDbName.empty() ? FormatName(name, "DrDb_%lld_%lu", job, zqcast::lu(input.mediaId))
                                              : FormatName(name, "%s", m_catalogDbName.c_str());
    if (!fits) {
        m_log.DebugLvl(kCatalogLabel, -1, job, "Catalog DB name does not fit %zu bytes. Cant catalog", kNameBytes);
        SetErrorCode(TapeCatErr::kInput);
        return false;
    }

    std::string base = input.mountPath;
    if (base.back() != '/') base += '/';
    // "/mnt/a" becomes "/mnt/a/" and then gets the library folder appended. A path that already
    // contains the folder's name, at any position, is left as it is.
    if (base.find(sifs::kLibraryFolder) == std::string::npos) base += sifs::kLibraryFolder;
    bool exists = false;
    // An error while checking counts as a missing folder, so both end with kNoMountPath.
    if (CYjPath::Exists(base.c_str(), exists).IsError() || !exists) {
        m_log.DebugLvl(kCatalogLabel, -1, job, "The mount path [%s] to catalog does not exist.", base.c_str());
        SetErrorCode(TapeCatErr::kNoMountPath);
        return false;
    }
    base += '/';
    std::list<std::string> volumes;
    if (!ListVolumes(m_log, job, base, volumes)) {
        m_log.DebugLvl(kCatalogLabel, -1, job, "Failed to list the volumes of [%s]", base.c_str());
        SetErrorCode(TapeCatErr::kCatalog);
        return false;
    }
    // A folder that was read and holds no volumes is a success, and returning here means no
    // database is created for it.
    if (volumes.empty()) return true;

    // Every volume goes into one database, created or opened once: initialising it per
    // volume would read the first volume's fresh restart file as a broken restart point and
    // start the catalogue over.
    TapeCatHelper owner(name, base, m_mediaType, m_jobId);
    if (!owner.InitializeDB(name) || owner.GetDatabase() == nullptr) {
        m_log.DebugLvl(kCatalogLabel, -1, job, "Failed to initialise DB for catalog");
        SetErrorCode(TapeCatErr::kCatalog);
        return false;
    }
    for (std::string const& volume : volumes) {
        std::string const path = base + volume;
        m_log.DebugLvl(kCatalogLabel, 0, job, "Going to catalog [%s]. Catalog DB %s will be created", path.c_str(),
                       name);
        // A new helper for each volume keeps one volume's findings, such as FoundNothing and
        // CutShort, apart from the next one's.
        TapeCatHelper helper(name, path, m_mediaType, m_jobId);
        helper.setStartFM(0);
        helper.setEndFM(0);
        // Receives the mount path as the caller gave it, not `base` with the library folder added.
        helper.setMountPath(input.mountPath);
        helper.AttachDatabase(owner.GetDatabase(), name);
        // A deduplicated volume is read by the deduplicating reader only when this finds its marker.
        bool const registered = helper.CreateRegistryForSIData();
        // StartCatalog is skipped when the registry step fails. The test below requires
        // `registered` as well, so such a volume ends as a failure and is never passed over as
        // empty.
        bool const catalogued = registered && helper.StartCatalog();
        // A volume holding no archive file (one whose only backup held no file) is no failure.
        if (registered && !catalogued && helper.FoundNothing()) {
            m_log.DebugLvl(kCatalogLabel, 0, job, "The media [%s] holds no archive file. Passing over it.", path.c_str());
            m_volumesWithoutObjects.push_back(path);
            continue;
        }
        if (!catalogued) {
            m_log.DebugLvl(kCatalogLabel, -1, job, "Failed to catalog [%s]", path.c_str());
            SetErrorCode(TapeCatErr::kCatalog);
            return false;
        }
        m_log.DebugLvl(kCatalogLabel, 0, job, "Successfully cataloged media [%s]. Creating metadata files now.",
                       path.c_str());
        // Appends, so the list gathers entries from all volumes, and from earlier calls on the
        // same object too.
        m_cutShort.insert(m_cutShort.end(), helper.CutShort().begin(), helper.CutShort().end());
    }
    return true;
}

// Failures here set m_exportError and leave m_errorCode alone.
bool ZqTapeCatalog::CreateMetaData(std::string location) {
    long long const job = zqcast::lld(m_jobId);
    if (location.empty()) {
        m_log.DebugLvl(kMetaDataLabel, -1, job, "Empty metadata capture location passed.");
        m_exportError = "Empty metadata capture location passed.";
        return false;
    }
    m_log.DebugLvl(kMetaDataLabel, 0, job, "Going to create metadata at %s", location.c_str());
    // Cleared before the work starts, so a failed export does not leave the file list of an
    // earlier one behind.
    m_metadataFiles.clear();
    m_exportError.clear();
    // A fresh helper knows nothing of the catalogue pass; the database name, media id and
    // end-of-tape flag must all be handed over before CreateMetadataFiles.
    TapeCatHelper helper;
    helper.setCatalogDBName(m_catalogDbName);
    helper.SetMediaId(m_mediaId);
    helper.SetEndOfTapeReached(m_endOfTapeReached);
    if (!helper.CreateMetadataFiles(location)) {
        // Copied out before the helper, and its text with it, is destroyed on return.
        m_exportError = helper.getErrorText();
        m_log.DebugLvl(kMetaDataLabel, -1, job, "Failed to create metadata files");
        return false;
    }
    m_metadataFiles = helper.getMetaDataFileList();
    m_log.DebugLvl(kMetaDataLabel, 0, job, "Successfully created metadata files at [%s]", location.c_str());
    return true;
}

// Lists exactly the folder given, without adding the library folder as CatalogMag does. An empty
// path gives an empty list.
std::list<std::string> ZqTapeCatalog::GetVolumesInMountPath(std::string path) {
    std::list<std::string> names;
    ListVolumes(m_log, zqcast::lld(m_jobId), std::move(path), names);
    return names;
}
