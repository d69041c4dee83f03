/*
 * Answers the media manager's calls about volumes, drives, media, libraries and mount paths from
 * records that ZQMMStandin holds in the process. A method of the record classes first reports
 * itself through Call; apart from setVolumeId, an injected fault then makes it return its failure
 * value before any record is read or changed. The tapevol helpers decide where volume state lives:
 * file count, full flag and marks of a tape volume go to the central database, while its remaining
 * fields, and other volumes entirely, stay in the process store. Setters and getters of that store
 * share one mutex-guarded Store object.
 */
#include "platform/server/ZQMediaManager.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/control/ZqControl.h"
#include "platform/control/ZqFaultError.h"
#include "platform/server/CentralServerDb.h"

namespace {

// Records the call and tells whether a fault was injected for it.
bool Call(char const* op, std::string detail) { return zqcontrol::RecordedCall(op, std::move(detail)).has_value(); }

// Joins the numbers with single spaces for the recorded call's detail, so {12, 1, 90} becomes "12
// 1 90" and an empty list an empty string. Braces refuse narrowing, which is why callers cast
// uint64_t values to int64_t themselves.
std::string Args(std::initializer_list<int64_t> values) {
    std::string s;
    for (int64_t v : values) {
        if (!s.empty()) s += ' ';
        s += std::to_string(v);
    }
    return s;
}

}  // namespace

// ---- tape volumes of the central database ----

// A tape volume's file count, full flag and cached marks outlive the process that changed
// them: they are rows of the central database, each change committed and synced before the
// call returns. Every other volume keeps its record in the process.
namespace tapevol {
namespace {

// Failed is kept apart from NotTape because the two lead callers different ways: NotTape sends
// them to the process record, Failed makes them report an error.
enum class Kind { NotTape, Tape, Failed };

// Classifies the volume by its media type in mm_volume, asked afresh on each call, so a change to
// that row takes effect at once.
Kind KindOf(centraldb::Connection& db, int32_t volumeId) {
    std::vector<centraldb::Row> rows;
    if (db.Query("SELECT media_type FROM mm_volume WHERE volume_id = ?", {int64_t{volumeId}}, rows).IsError())
        return Kind::Failed;
    // An id that mm_volume doesn't know counts as not tape, so its record is simply kept in the
    // process.
    if (rows.empty()) return Kind::NotTape;
    return ZQMMGroups::IsTapeMediaType(static_cast<int32_t>(centraldb::AsInt(rows[0][0]))) ? Kind::Tape
                                                                                            : Kind::NotTape;
}

// A home without a central database has no tape volumes; the look-up does not make one.
bool HaveDatabase() { return ::access(centraldb::DatabasePath().c_str(), F_OK) == 0; }

// Overlay reads these columns by position; a column added or moved here must be matched there.
constexpr char kColumns[] = "SELECT num_files, full, full_reason, full_job, write_mark, read_mark"
                            " FROM mm_tape_volume WHERE volume_id = ?";

// Replaces just the six persisted fields. The rest of v, such as byte counts and the media id,
// stays as the process had it.
void Overlay(centraldb::Row const& r, ZQMMVolumeState& v) {
    using centraldb::AsInt;
    v.numFiles = AsInt(r[0]);
    v.full = AsInt(r[1]) != 0;
    v.fullReason = static_cast<int>(AsInt(r[2]));
    v.fullJobId = AsInt(r[3]);
    v.writeFileMarker = AsInt(r[4]);
    v.readFileMarker = AsInt(r[5]);
}

// One upsert of the volume's row in autocommit: committed and synced when it returns.
// Nothing is written unless the volume is a tape volume. nullopt: not one; else the outcome.
std::optional<bool> Change(int32_t volumeId, char const* upsert, std::initializer_list<centraldb::Value> args) {
    // This test must come before the Connection is constructed, so that a home without a database
    // is left as it was.
    if (!HaveDatabase()) return std::nullopt;
    centraldb::Connection db;
    switch (KindOf(db, volumeId)) {
        case Kind::NotTape: return std::nullopt;
        // Returning false, not nullopt, matters: nullopt would tell the caller to store the change
        // in the process record, where later reads of a tape volume would not look for it.
        case Kind::Failed: return false;
        case Kind::Tape: break;
    }
    return !db.Exec(upsert, args).IsError();
}

// The persisted fields of a tape volume over the process's record; nullopt: not a tape
// volume. ok false: the database failed.
std::optional<ZQMMVolumeState> Read(int32_t volumeId, ZQMMVolumeState v, bool& ok) {
    // ok is set before the first return, so a nullopt result always comes with ok true.
    ok = true;
    if (!HaveDatabase()) return std::nullopt;
    centraldb::Connection db;
    switch (KindOf(db, volumeId)) {
        case Kind::NotTape: return std::nullopt;
        // The unmodified process record is handed back along with ok false. A caller that ignores
        // ok, as ZQMMStandin::Volume does, therefore still gets a usable state.
        case Kind::Failed: ok = false; return v;
        case Kind::Tape: break;
    }
    std::vector<centraldb::Row> rows;
    if (db.Query(kColumns, {int64_t{volumeId}}, rows).IsError()) {
        ok = false;
        return v;
    }
    // A tape volume may have no row in mm_tape_volume until its first change. It then reads as
    // zero files, not full and no marks (-1), and values left in the process record do not show
    // through.
    v.numFiles = 0;
    v.full = false;
    v.fullReason = 0;
    v.fullJobId = 0;
    v.writeFileMarker = v.readFileMarker = -1;
    if (!rows.empty()) Overlay(rows[0], v);
    return v;
}

}  // namespace
}  // namespace tapevol

// ---- records of the stand-in ----

ZQMMStandin::Store& ZQMMStandin::TheStore() {
    // The store is allocated once and never deleted, so it remains usable while static objects are
    // being destroyed at exit.
    static auto* s = new Store;  // reached from static destructors of other units
    return *s;
}

// Starts from the process record and lays the persisted tape fields over it. If the database
// fails, the process record alone is returned and the caller isn't told.
ZQMMVolumeState ZQMMStandin::Volume(int32_t volumeId) {
    ZQMMVolumeState const v = WithVolume(volumeId, [](ZQMMVolumeState& v) { return v; });
    bool ok = true;
    return tapevol::Read(volumeId, v, ok).value_or(v);
}

// Stores the whole state in the process first, then writes the persisted part for a tape volume.
// Fields without a column, such as sizeMB or barcode-related ids like mediaId, exist in the
// process record alone. The outcome of the database write is dropped.
void ZQMMStandin::SetVolume(int32_t volumeId, ZQMMVolumeState const& state) {
    WithVolume(volumeId, [&](ZQMMVolumeState& v) { v = state; });
    (void)tapevol::Change(volumeId,
                          "INSERT INTO mm_tape_volume (volume_id, num_files, full, full_reason, full_job, write_mark,"
                          " read_mark) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (volume_id) DO UPDATE SET"
                          " num_files = ?2, full = ?3, full_reason = ?4, full_job = ?5, write_mark = ?6,"
                          " read_mark = ?7",
                          {int64_t{volumeId}, state.numFiles, int64_t{state.full ? 1 : 0}, int64_t{state.fullReason},
                           state.fullJobId, state.writeFileMarker, state.readFileMarker});
}

// The lambda returns by value, so the caller gets a copy and changes to it don't reach the store;
// SetDrive writes a state back.
ZQMMDriveState ZQMMStandin::Drive(int32_t driveId) {
    return WithDrive(driveId, [](ZQMMDriveState& d) { return d; });
}

void ZQMMStandin::SetDrive(int32_t driveId, ZQMMDriveState const& state) {
    WithDrive(driveId, [&](ZQMMDriveState& d) { d = state; });
}

// Shared setter for the store's maps, chosen by pointer to member. An entry already under the key
// is replaced, not merged.
template <class Map, class Key, class Value>
void ZQMMStandin::Put(Map Store::*map, Key key, Value value) {
    Store& s = TheStore();
    std::lock_guard g(s.mu);
    (s.*map)[key] = std::move(value);
}

// Shared getter matching Put. It uses find rather than operator[], so asking for an unknown key
// adds no entry and yields a value-initialized result: 0 for a number, an empty string or list, a
// default state for a struct. The result is copied while the lock is held.
template <class Map, class Key>
typename Map::mapped_type ZQMMStandin::Find(Map Store::*map, Key key) {
    Store& s = TheStore();
    std::lock_guard g(s.mu);
    auto it = (s.*map).find(key);
    return it == (s.*map).end() ? typename Map::mapped_type{} : it->second;
}

ZQMMMediumState ZQMMStandin::Medium(int64_t mediaId) { return Find(&Store::media, mediaId); }

void ZQMMStandin::SetMedium(int64_t mediaId, ZQMMMediumState const& state) { Put(&Store::media, mediaId, state); }

void ZQMMStandin::SetCacheMountPaths(uint32_t storeId, std::map<uint64_t, uint64_t> volumeToCacheMountPath) {
    Put(&Store::cacheMountPaths, storeId, std::move(volumeToCacheMountPath));
}

void ZQMMStandin::SetMountPathsForStore(int32_t volumeId, std::vector<ZQMMMountPathState> paths) {
    Put(&Store::storePaths, volumeId, std::move(paths));
}

std::vector<ZQMMMountPathState> ZQMMStandin::MountPathsForStore(int32_t volumeId) {
    return Find(&Store::storePaths, volumeId);
}

void ZQMMStandin::SetMountPathsForCopy(uint32_t copyId, std::vector<MMMountPathIdStatusInfo> paths) {
    Put(&Store::copyPaths, copyId, std::move(paths));
}

std::vector<MMMountPathIdStatusInfo> ZQMMStandin::MountPathsForCopy(uint32_t copyId) {
    return Find(&Store::copyPaths, copyId);
}

void ZQMMStandin::SetDedupInfo(uint32_t copyId, ZQMMDedupInfo const& info) { Put(&Store::dedupInfo, copyId, info); }

void ZQMMStandin::SetDrivePoolLibrary(int32_t drivePoolId, int32_t libraryId) {
    Put(&Store::drivePoolLibraries, drivePoolId, libraryId);
}

int32_t ZQMMStandin::DrivePoolLibrary(int32_t drivePoolId) { return Find(&Store::drivePoolLibraries, drivePoolId); }

void ZQMMStandin::SetLibraryAlias(int32_t libraryId, std::string alias) {
    Put(&Store::libraryAliases, libraryId, std::move(alias));
}

std::string ZQMMStandin::LibraryAlias(int32_t libraryId) { return Find(&Store::libraryAliases, libraryId); }

// Clears process records only. Rows in the central database are left alone, so a tape volume keeps
// its file count, full flag and marks across a reset.
void ZQMMStandin::Reset() {
    Store& s = TheStore();
    std::lock_guard g(s.mu);
    s.volumes.clear();
    s.drives.clear();
    s.media.clear();
    s.storePaths.clear();
    s.cacheMountPaths.clear();
    s.copyPaths.clear();
    s.dedupInfo.clear();
    s.invalidReservations.clear();
    s.validityChecks = 0;
    s.hostAttributes.clear();
    s.drivePoolLibraries.clear();
    s.libraryAliases.clear();
}

void ZQMMStandin::InvalidateReservation(int32_t reservationId) {
    Store& s = TheStore();
    std::lock_guard g(s.mu);
    s.invalidReservations.insert(reservationId);
}

// Reservations are valid unless their id was passed to InvalidateReservation since the last Reset;
// an id never seen before is valid too.
bool ZQMMStandin::IsReservationValid(int32_t reservationId) {
    Store& s = TheStore();
    std::lock_guard g(s.mu);
    return s.invalidReservations.count(reservationId) == 0;
}

uint64_t ZQMMStandin::ValidityChecks() {
    Store& s = TheStore();
    std::lock_guard g(s.mu);
    return s.validityChecks;
}

// Blocks until the counter reaches n or realMs milliseconds have passed, and returns whether n was
// reached. A count already at n returns true without waiting. The wait releases the mutex, so
// other threads can use the store meanwhile.
bool ZQMMStandin::WaitForValidityChecks(uint64_t n, uint64_t realMs) {
    Store& s = TheStore();
    std::unique_lock lk(s.mu);
    return s.validityCv.wait_for(lk, std::chrono::milliseconds(realMs), [&] { return s.validityChecks >= n; });
}

void ZQMMStandin::SetHostAttribute(std::string const& clientName, int64_t attribute) {
    Store& s = TheStore();
    std::lock_guard g(s.mu);
    s.hostAttributes[clientName] = attribute;
}

// ---- media host record ----

int64_t ZQMMhostInfo::getHostAttribute(char const* clientName) {
    // A null name is treated as the empty name, since building a std::string from null is
    // undefined.
    std::string const client = clientName ? clientName : "";
    if (Call("ZQMMhostInfo::getHostAttribute", client)) return -1;
    ZQMMStandin::Store& s = ZQMMStandin::TheStore();
    std::lock_guard g(s.mu);
    auto it = s.hostAttributes.find(client);
    // An unknown client gives -1, the same value as an injected fault, so callers can't tell the
    // two apart by the result.
    return it == s.hostAttributes.end() ? -1 : it->second;
}

// ---- deduplicated-store records ----

int ZQMMIdxSIDBStoreInfo::getSiloVolInfoReq(MMGetSiloVolInfoReq const& request, MMGetSiloVolInfoResp& reply) {
    if (Call(zqcontrol::server::kOpZQMMIdxSIDBStoreInfoGetSiloVolInfoReq,
             Args({request.uVolumeId, request.iArdmeshId, request.uMountPathId})))
        return -1;
    // A volume without a tape copy: the reply names the volume and lists nothing else.
    reply.uWord0[0] = request.uVolumeId;
    // The one-element array comes from new[], so whoever releases it must use delete[].
    reply.pVolumes = new uint64_t[1]{request.uVolumeId};
    return 0;
}

// Success means only that the call was recorded without a fault; no record is changed.
int ZQMMIdxSIDBStoreInfo::cloneSIDBKey(int32_t storeId, int32_t archiveFileId, uint32_t copyId) {
    if (Call(zqcontrol::server::kOpZQMMIdxSIDBStoreInfoCloneSIDBKey, Args({storeId, archiveFileId, int64_t{copyId}})))
        return -1;
    return 0;
}

// The first request word selects the copy, and the other two values only go into the recorded
// detail. A copy without stored info is answered from a default ZQMMDedupInfo with return value 0,
// not as an error.
int ZQMMIdxSIDBStoreInfo::getDedupInfo(MMIdxSIDBPropertiesReq const& request, MMIdxSIDBPropertiesResp& reply) {
    uint32_t const copyId = request.uWord[0];
    if (Call(zqcontrol::server::kOpZQMMIdxSIDBStoreInfoGetDedupInfo,
             Args({int64_t{copyId}, static_cast<int64_t>(request.ullWord[0]), int64_t{request.uWord[1]}})))
        return -1;
    ZQMMDedupInfo const info = ZQMMStandin::Find(&ZQMMStandin::Store::dedupInfo, copyId);
    reply.uWord0 = info.propertyFlags;
    reply.ullWord0 = info.cacheDbSize;
    reply.uWord[0] = info.bodyWord;
    return 0;
}

// ---- volume record ----

ZQMMvolInfo::ZQMMvolInfo(int32_t volumeId, MLMMessageInstance* instance)
    : m_nVolId(volumeId), m_pInstance(instance) {}

// Returns nothing, so an injected fault has no effect here: the id changes anyway, and later calls
// on this object work on the new volume.
void ZQMMvolInfo::setVolumeId(int32_t volumeId) {
    Call(zqcontrol::server::kOpZQMMvolInfoSetVolumeId, Args({volumeId}));
    m_nVolId = volumeId;
}

int ZQMMvolInfo::getCacheMPIdForVolume(uint32_t storeId, uint64_t volumeId,
                                       std::map<uint64_t, uint64_t>& volumeToCacheMountPath) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoGetCacheMPIdForVolume,
             Args({storeId, static_cast<int64_t>(volumeId)})))
        return -1;
    ZQMMStandin::Store& s = ZQMMStandin::TheStore();
    std::lock_guard g(s.mu);
    auto it = s.cacheMountPaths.find(storeId);
    // The store's whole map is returned; volumeId is recorded but does not filter it. Previous
    // contents of the output are replaced, with an empty map for an unknown store, whereas a fault
    // leaves them untouched.
    volumeToCacheMountPath = it == s.cacheMountPaths.end() ? std::map<uint64_t, uint64_t>{} : it->second;
    return 0;
}

int ZQMMvolInfo::markFull(int reason, int64_t jobId) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoMarkFull, Args({m_nVolId, reason, jobId}))) return -1;
    // Change has three outcomes. nullopt means not a tape volume, so the process record below is
    // updated; true or false ends the call here as 0 or -1. A tape volume's process record is not
    // updated, which is fine because Volume and getNumFiles overlay the database row.
    if (auto done = tapevol::Change(m_nVolId,
                                    "INSERT INTO mm_tape_volume (volume_id, full, full_reason, full_job)"
                                    " VALUES (?1, 1, ?2, ?3) ON CONFLICT (volume_id) DO UPDATE SET full = 1,"
                                    " full_reason = ?2, full_job = ?3",
                                    {int64_t{m_nVolId}, int64_t{reason}, jobId}))
        return *done ? 0 : -1;
    ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) {
        v.full = true;
        v.fullReason = reason;
        v.fullJobId = jobId;
    });
    return 0;
}

// Byte counters have no column in mm_tape_volume, so they are kept in the process for tape volumes
// too.
int ZQMMvolInfo::incrNumLogicalBytes(int64_t bytes) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoIncrNumLogicalBytes, Args({m_nVolId, bytes}))) return -1;
    ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) { v.logicalBytes += bytes; });
    return 0;
}

int ZQMMvolInfo::incrNumPhysicalBytes(int64_t bytes, int64_t freeBytes) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoIncrNumPhysicalBytes, Args({m_nVolId, bytes, freeBytes}))) return -1;
    ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) {
        // The byte count accumulates, while the free space is a snapshot: calls with (100, 900)
        // and (50, 850) leave 150 and 850.
        v.physicalBytes += bytes;
        v.lastFreeBytes = freeBytes;
    });
    return 0;
}

// Type 2 sets the read mark and any other type the write mark. sizeOut receives the volume's
// physical byte count as recorded in the process, and stays 0 if the call fails.
int ZQMMvolInfo::setFileMarker(int64_t fileNumber, int type, int64_t& sizeOut) {
    sizeOut = 0;
    if (Call(zqcontrol::server::kOpZQMMvolInfoSetFileMarker, Args({m_nVolId, fileNumber, type}))) return -1;
    char const* const upsert =
        type == 2 ? "INSERT INTO mm_tape_volume (volume_id, read_mark, mark_kind) VALUES (?1, ?2, 2)"
                    " ON CONFLICT (volume_id) DO UPDATE SET read_mark = ?2, mark_kind = 2"
                  : "INSERT INTO mm_tape_volume (volume_id, write_mark, mark_kind) VALUES (?1, ?2, 1)"
                    " ON CONFLICT (volume_id) DO UPDATE SET write_mark = ?2, mark_kind = 1";
    // Only a failed database write stops here. Unlike in markFull, a successful tape write carries
    // on, because the physical byte count for sizeOut has to come from the process record; the
    // mark is stored there as well.
    if (auto done = tapevol::Change(m_nVolId, upsert, {int64_t{m_nVolId}, fileNumber}); done && !*done) return -1;
    sizeOut = ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) {
        (type == 2 ? v.readFileMarker : v.writeFileMarker) = fileNumber;
        return v.physicalBytes;
    });
    return 0;
}

int ZQMMvolInfo::resetFileMarker(int64_t fileNumber) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoResetFileMarker, Args({m_nVolId, fileNumber}))) return -1;
    // Marks are positive file numbers and -1 means no mark: 5 sets both marks to 5, while 0 or a
    // negative number clears both. The same rule is applied again below for volumes that aren't
    // tape.
    int64_t const mark = fileNumber > 0 ? fileNumber : -1;
    if (auto done = tapevol::Change(m_nVolId,
                                    "INSERT INTO mm_tape_volume (volume_id, write_mark, read_mark, mark_kind)"
                                    " VALUES (?1, ?2, ?2, 0) ON CONFLICT (volume_id) DO UPDATE SET write_mark = ?2,"
                                    " read_mark = ?2, mark_kind = 0",
                                    {int64_t{m_nVolId}, mark}))
        return *done ? 0 : -1;
    ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) {
        v.writeFileMarker = fileNumber > 0 ? fileNumber : -1;
        v.readFileMarker = fileNumber > 0 ? fileNumber : -1;
    });
    return 0;
}

// The seconds add up over calls, while the stream id is overwritten: 30 seconds from stream 4,
// then 12 from stream 9, leave 42 and 9.
int ZQMMvolInfo::setWriteTime(int64_t seconds, int32_t streamId) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoSetWriteTime, Args({m_nVolId, seconds, streamId}))) return -1;
    ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) {
        v.writeTime += seconds;
        v.writeStreamId = streamId;
    });
    return 0;
}

int ZQMMvolInfo::incrNumFiles(int64_t count) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoIncrNumFiles, Args({m_nVolId, count}))) return -1;
    // The addition is done inside the SQL statement on the row's current value, so counts added by
    // another process are not overwritten. Without a row, a count of 3 inserts 3; a following
    // count of 2 makes it 5.
    if (auto done = tapevol::Change(m_nVolId,
                                    "INSERT INTO mm_tape_volume (volume_id, num_files) VALUES (?1, ?2)"
                                    " ON CONFLICT (volume_id) DO UPDATE SET num_files = num_files + ?2",
                                    {int64_t{m_nVolId}, count}))
        return *done ? 0 : -1;
    ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) { v.numFiles += count; });
    return 0;
}

int64_t ZQMMvolInfo::getNumFiles() {
    if (Call(zqcontrol::server::kOpZQMMvolInfoGetNumFiles, Args({m_nVolId}))) return -1;
    ZQMMVolumeState const v = ZQMMStandin::WithVolume(m_nVolId, [](ZQMMVolumeState& v) { return v; });
    bool ok = true;
    ZQMMVolumeState const now = tapevol::Read(m_nVolId, v, ok).value_or(v);
    // Read returns the process record when the database fails, so ok has to be tested here;
    // otherwise a stale count would pass for the real one.
    return ok ? now.numFiles : -1;
}

// Gives back the answer and text preset in the volume's record; jobId is only recorded. Both
// outputs are reset first, so after a fault the answer is 0 and the text empty. text may be null
// if the caller doesn't want it.
int ZQMMvolInfo::checkFileMarker(int64_t jobId, int& answer, char* text) {
    answer = 0;
    if (text) text[0] = '\0';
    if (Call(zqcontrol::server::kOpZQMMvolInfoCheckFileMarker, Args({m_nVolId, jobId}))) return -1;
    std::string t;
    answer = ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) {
        t = v.checkFileMarkerText;
        return v.checkFileMarkerAnswer;
    });
    // A non-null buffer must hold at least 2048 bytes. Longer text is cut to 2047 characters plus
    // the terminator.
    if (text) std::snprintf(text, 2048, "%s", t.c_str());
    return 0;
}

int ZQMMvolInfo::setFreeBytesMB(int64_t mb) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoSetFreeBytesMB, Args({m_nVolId, mb}))) return -1;
    ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) { v.freeBytesMB = mb; });
    return 0;
}

// Works on the volume ids in the list, not on this object's volume. The whole list is recorded as
// one call, for example "12 500;13 800;", before any size is applied, so a fault leaves all of
// them unchanged. If an id appears twice, the last size wins.
int ZQMMvolInfo::setVolumeSize(std::vector<MMVolumeSize> const& sizes) {
    std::string detail;
    for (auto const& s : sizes) detail += Args({s.uVolumeId, s.uSizeMB}) + ";";
    if (Call(zqcontrol::server::kOpZQMMvolInfoSetVolumeSize, detail)) return -1;
    for (auto const& s : sizes) {
        ZQMMStandin::WithVolume(static_cast<int32_t>(s.uVolumeId), [&](ZQMMVolumeState& v) { v.sizeMB = s.uSizeMB; });
    }
    return 0;
}

int64_t ZQMMvolInfo::getMediaID() {
    if (Call(zqcontrol::server::kOpZQMMvolInfoGetMediaID, Args({m_nVolId}))) return -1;
    return ZQMMStandin::WithVolume(m_nVolId, [](ZQMMVolumeState& v) { return v.mediaId; });
}

int32_t ZQMMvolInfo::getMountPathID() {
    if (Call(zqcontrol::server::kOpZQMMvolInfoGetMountPathID, Args({m_nVolId}))) return -1;
    return ZQMMStandin::WithVolume(m_nVolId, [](ZQMMVolumeState& v) { return v.mountPathId; });
}

// kind appears only in the recorded detail; errors of all kinds are added to one counter.
int ZQMMvolInfo::incrSoftErrors(int64_t count, int kind) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoIncrSoftErrors, Args({m_nVolId, count, kind}))) return -1;
    ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) { v.softErrors += count; });
    return 0;
}

int ZQMMvolInfo::setMediaWorm(int wormType) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoSetMediaWorm, Args({m_nVolId, wormType}))) return -1;
    ZQMMStandin::WithVolume(m_nVolId, [&](ZQMMVolumeState& v) { v.wormType = wormType; });
    return 0;
}

// The volume comes from the argument, so the id held by this object is neither used nor changed.
int ZQMMvolInfo::incrUploadDataForVolume(int32_t volumeId, int64_t mb) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoIncrUploadDataForVolume, Args({volumeId, mb}))) return -1;
    ZQMMStandin::WithVolume(volumeId, [&](ZQMMVolumeState& v) { v.uploadMB += mb; });
    return 0;
}

int ZQMMvolInfo::incrDownloadDataForVolume(int32_t volumeId, int64_t mb) {
    if (Call(zqcontrol::server::kOpZQMMvolInfoIncrDownloadDataForVolume, Args({volumeId, mb}))) return -1;
    ZQMMStandin::WithVolume(volumeId, [&](ZQMMVolumeState& v) { v.downloadMB += mb; });
    return 0;
}

// ---- drive record ----

ZQMMdriveInfo::ZQMMdriveInfo(int32_t driveId, MLMMessageInstance* instance)
    : m_nDriveId(driveId), m_pInstance(instance) {}

// An injected fault gives an empty string, which looks the same as a drive with no alias set.
std::string ZQMMdriveInfo::getLibraryAlias() {
    if (Call(zqcontrol::server::kOpZQMMdriveInfoGetLibraryAlias, Args({m_nDriveId}))) return {};
    return ZQMMStandin::Drive(m_nDriveId).libraryAlias;
}

std::string ZQMMdriveInfo::getDriveAlias() {
    if (Call(zqcontrol::server::kOpZQMMdriveInfoGetDriveAlias, Args({m_nDriveId}))) return {};
    return ZQMMStandin::Drive(m_nDriveId).driveAlias;
}

// Direction 1 adds to the read totals and any other value to the write totals. With (200, 1, 10)
// and then (50, 0, 5), the drive gains 200 MB in 10 seconds read and 50 MB in 5 seconds written.
int ZQMMdriveInfo::updateDataTransferInfo(int64_t mb, int direction, int64_t seconds) {
    if (Call(zqcontrol::server::kOpZQMMdriveInfoUpdateDataTransferInfo, Args({m_nDriveId, mb, direction, seconds}))) return -1;
    ZQMMStandin::WithDrive(m_nDriveId, [&](ZQMMDriveState& d) {
        if (direction == 1) {
            d.readMB += mb;
            d.readSeconds += seconds;
        } else {
            d.writeMB += mb;
            d.writeSeconds += seconds;
        }
    });
    return 0;
}

int ZQMMdriveInfo::setDriveNeedsCleaning() {
    if (Call(zqcontrol::server::kOpZQMMdriveInfoSetDriveNeedsCleaning, Args({m_nDriveId}))) return -1;
    ZQMMStandin::WithDrive(m_nDriveId, [](ZQMMDriveState& d) { d.needsCleaning = true; });
    return 0;
}

int ZQMMdriveInfo::incrNumSoftErrs(int64_t count) {
    if (Call(zqcontrol::server::kOpZQMMdriveInfoIncrNumSoftErrs, Args({m_nDriveId, count}))) return -1;
    ZQMMStandin::WithDrive(m_nDriveId, [&](ZQMMDriveState& d) { d.softErrors += count; });
    return 0;
}

// ---- medium and mount-path records ----

ZQMMmedInfo::ZQMMmedInfo(MLMMessageInstance* instance) : m_pInstance(instance) {}

// Looks up the medium by m_nMediaId at the time of the call. An unknown medium yields a default
// record, and a fault an empty string.
std::string ZQMMmedInfo::getBarcode() {
    if (Call(zqcontrol::server::kOpZQMMmedInfoGetBarcode, Args({m_nMediaId}))) return {};
    return ZQMMStandin::Medium(m_nMediaId).barcode;
}

std::string ZQMMmedInfo::getMediaLocation() {
    if (Call(zqcontrol::server::kOpZQMMmedInfoGetMediaLocation, Args({m_nMediaId}))) return {};
    return ZQMMStandin::Medium(m_nMediaId).location;
}

std::string ZQMMmedInfo::getMediaContainerName() {
    if (Call(zqcontrol::server::kOpZQMMmedInfoGetMediaContainerName, Args({m_nMediaId}))) return {};
    return ZQMMStandin::Medium(m_nMediaId).container;
}

ZQMMdrivePoolInfo::ZQMMdrivePoolInfo(int32_t drivePoolId, MLMMessageInstance* instance)
    : m_nDrivePoolId(drivePoolId), m_pInstance(instance) {}

// 0 stands for both an injected fault and a pool with no library recorded.
int32_t ZQMMdrivePoolInfo::getLibraryId() {
    if (Call(zqcontrol::server::kOpZQMMdrivePoolInfoGetLibraryId, Args({m_nDrivePoolId}))) return 0;
    return ZQMMStandin::DrivePoolLibrary(m_nDrivePoolId);
}

ZQMMlibInfo::ZQMMlibInfo(int32_t libraryId, MLMMessageInstance* instance)
    : m_nLibraryId(libraryId), m_pInstance(instance) {}

// The returned pointer refers to m_sAlias, so it holds only until the next call on this object or
// its destruction; pass out to get a copy that lasts. The alias is cleared first, so a fault or an
// unknown library returns null and an empty *out, not the previous name.
char const* ZQMMlibInfo::getLibAliasName(std::string* out) {
    m_sAlias.clear();
    if (!Call(zqcontrol::server::kOpZQMMlibInfoGetLibAliasName, Args({m_nLibraryId})))
        m_sAlias = ZQMMStandin::LibraryAlias(m_nLibraryId);
    if (out) *out = m_sAlias;
    return m_sAlias.empty() ? nullptr : m_sAlias.c_str();
}

ZQMMmountPath::ZQMMmountPath(MLMMessageInstance* instance) : m_pInstance(instance) {}

// The flag is set on the volume's own record, so other volumes are not marked even if they share
// the mount path. reason is only recorded.
int ZQMMmountPath::setMountPathOfflineByVolume(int32_t volumeId, bool offline, int reason) {
    if (Call(zqcontrol::server::kOpZQMMmountPathSetMountPathOfflineByVolume, Args({volumeId, offline ? 1 : 0, reason}))) return -1;
    ZQMMStandin::WithVolume(volumeId, [offline](ZQMMVolumeState& v) { v.mountPathOffline = offline; });
    return 0;
}

int ZQMMmountPath::getMountPathListForStore(int32_t volumeId, int flags, std::vector<ZQMMMountPathState>& out) {
    // Clearing before the call is recorded ensures that a fault leaves an empty list, not old
    // entries. A volume without stored paths also gives an empty list, but with return value 0.
    // flags is recorded and does not filter the result.
    out.clear();
    if (Call(zqcontrol::server::kOpZQMMmountPathGetMountPathListForStore, Args({volumeId, flags}))) return -1;
    out = ZQMMStandin::MountPathsForStore(volumeId);
    return 0;
}

// Follows the same contract as getMountPathListForStore, keyed by copy id.
int ZQMMmountPath::getMountPathListForCopy(uint32_t copyId, std::vector<MMMountPathIdStatusInfo>& out) {
    out.clear();
    if (Call(zqcontrol::server::kOpZQMMmountPathGetMountPathListForCopy, Args({int64_t{copyId}}))) return -1;
    out = ZQMMStandin::MountPathsForCopy(copyId);
    return 0;
}
