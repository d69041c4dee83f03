/*
 * Keeps volumes, media groups and job reservations in the central database, and mounts disk
 * folders and tape cartridges against them. ZQMMGroups adds volumes and labels their media;
 * ZQMMreserveMount later accepts a medium only when its label matches what was recorded then. A
 * mount records its call, writes the reservation row in a transaction, checks the medium, commits,
 * and only then copies the volume into m_res, from which the getters answer. For tapes m_driveHold
 * keeps the drive for the job until it unmounts, and a reader waits for its turn before the
 * transaction begins. Errors are kept through SetLastError, and the mount calls then return -1.
 */
#include "platform/server/ZQMMreserveMount.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>
#include <system_error>

#include <openssl/rand.h>

#include "platform/base/MDLock.h"
#include "platform/base/ZqTime.h"
#include "platform/base/ZqWipe.h"
#include "platform/control/ZqControl.h"
#include "platform/control/ZqFaultError.h"
#include "platform/crypto/Zqc.h"
#include "platform/label/ZQOnMediaLabelLayout.h"
#include "platform/label/ZQOnMediaLabelLib.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTape.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQMediaManager.h"

namespace {

// True means that a failure is planned for the call; each caller turns that into its own failing
// value. The call is recorded without a detail.
bool Call(char const* op) { return zqcontrol::RecordedCall(op, {}).has_value(); }

// Three outcomes: no script gives nullopt, so the caller answers from its own state; "0" gives
// false; any other text, even an empty one, gives true.
std::optional<bool> ScriptedFlag(char const* op) {
    auto scripted = zqcontrol::Script::Pop(op);
    if (!scripted) return std::nullopt;
    return *scripted != "0";
}

std::mutex g_lineHooksMutex;
ZQMMreserveMount::DriveLineHooks g_lineHooks;

// Returns a copy, so the hooks run without this mutex held. A wait for a drive can last long, and
// SetDriveLineHooks must not block behind it.
ZQMMreserveMount::DriveLineHooks LineHooks() {
    std::lock_guard g(g_lineHooksMutex);
    return g_lineHooks;
}

// Errors on which the media manager advises a backup or a restore to mount again: the
// resource is busy or held by another stream for now.
bool Transient(int error) { return error == MMErr::kBusy || error == MMErr::kReservationConflict; }

// VolumeFromRow reads these columns by position, 0 to 19, so a column added or moved here has to
// move there too. The left join keeps volumes without a tape row, for which COALESCE supplies
// empty texts and 0. The trailing space lets QueryVolume append its WHERE clause directly.
constexpr char kVolumeColumns[] =
    "SELECT volume_id, group_id, media_type, mount_path, mount_path_id, block_kb, media_id, drive_id,"
    " drive_pool_id, hw_compression, sidb_flags, state, next_vol_flag, next_vol_mode, media_attrs, hw_encryption,"
    " hw_enc_trailer, COALESCE(t.barcode, ''), COALESCE(t.unique_media_id, ''), COALESCE(t.oml_attributes, 0)"
    " FROM mm_volume LEFT JOIN mm_tape_volume t USING (volume_id) ";

ZQMMGroupVolume VolumeFromRow(centraldb::Row const& r) {
    using centraldb::AsInt;
    ZQMMGroupVolume v;
    v.volumeId = static_cast<int32_t>(AsInt(r[0]));
    v.mediaGroupId = static_cast<int32_t>(AsInt(r[1]));
    v.mediaType = static_cast<int32_t>(AsInt(r[2]));
    v.mountPath = centraldb::AsText(r[3]);
    v.mountPathId = static_cast<int32_t>(AsInt(r[4]));
    v.blockSizeKB = AsInt(r[5]);
    v.mediaId = AsInt(r[6]);
    v.driveId = static_cast<int32_t>(AsInt(r[7]));
    v.drivePoolId = static_cast<int32_t>(AsInt(r[8]));
    v.hardwareCompression = AsInt(r[9]) != 0;
    v.sidbFlags = static_cast<uint32_t>(AsInt(r[10]));
    v.state = static_cast<int32_t>(AsInt(r[11]));
    v.nextVolFlag = static_cast<int32_t>(AsInt(r[12]));
    v.nextVolMode = static_cast<int32_t>(AsInt(r[13]));
    v.mediaAttributes = centraldb::AsText(r[14]);
    v.hardwareEncryption = AsInt(r[15]) != 0;
    v.encryptChunkMapTrailer = AsInt(r[16]) != 0;
    v.barcode = centraldb::AsText(r[17]);
    v.uniqueMediaId = centraldb::AsText(r[18]);
    v.labelAttributes = static_cast<uint32_t>(AsInt(r[19]));
    return v;
}

// An empty result means either that no row matched or that the query failed; only err tells the
// two apart, so callers that report errors test err first. When several rows match, the first one
// is used.
std::optional<ZQMMGroupVolume> QueryVolume(centraldb::Connection& db, char const* where,
                                           std::initializer_list<centraldb::Value> args, CYjError& err) {
    std::vector<centraldb::Row> rows;
    err = db.Query((std::string(kVolumeColumns) + where).c_str(), args, rows);
    if (err.IsError() || rows.empty()) return std::nullopt;
    return VolumeFromRow(rows.front());
}

// A reservation row describes a live job and the volume it holds; a power loss ends the job,
// and with it what the row says. Reserving a volume to read or mount, unmounting and
// releasing write nothing else, so their commits are not synced (a later synced commit syncs
// them too). A reservation that also changes a volume's state stays synced.
constexpr bool kReservationIsDurable = false;

// A mount of the volume puts a cartridge into its drive.
bool MountsATape(ZQMMGroupVolume const& vol) {
    // A tape volume recorded without a barcode has no cartridge to insert. It can still be
    // reserved and taken, but it skips both the line for the drive and MountTape.
    return ZQMMGroups::IsTapeMediaType(vol.mediaType) && !vol.barcode.empty();
}

// Commits unless a step failed; a transaction that failed part-way, or whose commit failed,
// leaves nothing behind and the caller reports the error.
CYjError CommitOrAbandon(centraldb::Connection& db, CYjError err) {
    // The commit's result replaces err, so the next test covers a failed step and a failed commit
    // alike. The caller gets that first error back, whatever the rollback does.
    if (!err.IsError()) err = db.Commit();
    if (err.IsError()) db.Rollback();
    return err;
}

}  // namespace

// ---- reservation ----

ZQMMreserveMount::ZQMMreserveMount(MLMMessageInstance* instance) : m_pInstance(instance) {}

// The key text is overwritten before its memory is given back, as TakeVolume also does when
// another volume replaces this one.
ZQMMreserveMount::~ZQMMreserveMount() { ZqWipe(m_res.mediaHardwareKey); }

// The key is fetched on the first request, not at mount time, and then kept in m_res. Without
// hardware encryption or without a volume the answer is an empty string. The text may also be
// kKeyFailure or kKeyNoData, which callers have to tell from a key. The pointer stays good only
// until the next TakeVolume, which wipes the text.
char const* ZQMMreserveMount::getMediaHardwareEncryptionKey() {
    if (m_res.hardwareEncryption && m_res.mediaHardwareKey.empty() && m_res.volumeId > 0)
        m_res.mediaHardwareKey = ZQMMGroups::MediaHardwareKeyText(m_res.volumeId);
    return m_res.mediaHardwareKey.c_str();
}

int ZQMMreserveMount::getInlineAuxCopyInformation(int64_t jobId, int32_t arg, int32_t mediaGroupId, int32_t copyId,
                                                  std::vector<ZQMMInlineAuxCopyInfo>& copies, bool& flag) {
    // The outputs are reset before anything can fail, so a failing call leaves no copies of an
    // earlier answer behind. The four arguments only go into the recorded detail; the list itself
    // comes from m_res.
    copies.clear();
    flag = false;
    std::string const detail = std::to_string(jobId) + " " + std::to_string(arg) + " " +
                               std::to_string(mediaGroupId) + " " + std::to_string(copyId);
    // A planned failure may carry the number 0, which would read as success here because this
    // method returns the code itself; -1 takes its place.
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountGetInlineAuxCopyInformation, detail))
        return GetLastErrorCode() != 0 ? GetLastErrorCode() : -1;
    copies = m_res.inlineAuxCopies;
    return 0;
}

void ZQMMreserveMount::setToken(char const* token) {
    // The whole buffer is cleared first, so a null token means no token, and a short one leaves
    // nothing of a longer predecessor. At most kTokenChars characters are taken. The token goes
    // into the reservation row at the next mount that writes it.
    std::memset(m_szToken, 0, sizeof m_szToken);
    if (!token) return;
    std::strncpy(m_szToken, token, kTokenChars);
}

// A planned failure wins over a scripted value, and a scripted value over the mounted volume's
// size. Scripted text that does not start with a number reads as 0.
int64_t ZQMMreserveMount::getBlockSizeKB() {
    if (Call(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB)) return -1;
    if (auto scripted = zqcontrol::Script::Pop(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB)) {
        return std::strtoll(scripted->c_str(), nullptr, 10);
    }
    return m_res.blockSizeKB;
}

// A result of -1 has two sources: a planned failure of this call, or a count that TakeVolume could
// not read from the database. A disk volume answers 0 after its mount.
int64_t ZQMMreserveMount::getNumFilesOnVolume() {
    if (Call(zqcontrol::server::kOpZQMMreserveMountGetNumFilesOnVolume)) return -1;
    return m_res.numFilesOnVolume;
}

int ZQMMreserveMount::getNumCachedFileMarkOnVolume(int64_t& fileMark, int& kind) {
    // A negative mark means that none is cached, which is the state TakeVolume leaves after a
    // mount that moved the tape. Both outputs are set on this path too, so a caller that ignores
    // the result does not use old values. On success kind is 1 for the write mark and 2 for the
    // read mark.
    if (Call(zqcontrol::server::kOpZQMMreserveMountGetNumCachedFileMarkOnVolume) || m_res.cachedFileMark < 0) {
        fileMark = -1;
        kind = 0;
        return -1;
    }
    fileMark = m_res.cachedFileMark;
    kind = m_res.cachedFileMarkKind;
    return 0;
}

// A planned failure reads as no free space here, unlike the -1 of the getters above.
int64_t ZQMMreserveMount::getFreeBytesKB() {
    if (Call(zqcontrol::server::kOpZQMMreserveMountGetFreeBytesKB)) return 0;
    return m_res.freeBytesKB;
}

ZQMMMediaInfoForDM const* ZQMMreserveMount::getMediaInfoForDM() const {
    return m_res.hasMediaInfo ? &m_res.mediaInfo : nullptr;
}

ZQMMDriveInfoForDM const* ZQMMreserveMount::getDriveInfoForDM() const {
    return m_res.hasDriveInfo ? &m_res.driveInfo : nullptr;
}

// The pointer leads into m_res, and TakeVolume rewrites that record in place. A caller that keeps
// it across another mount sees the new volume's drive. The same holds for getOmlParams, whose
// answer also turns to null when a disk volume follows a tape.
ZQMMDriveDetails* ZQMMreserveMount::getDriveDetails() {
    return m_res.hasDriveDetails ? &m_res.driveDetails : nullptr;
}

ZQMMOmlParams* ZQMMreserveMount::getOmlParams() { return m_res.hasOmlParams ? &m_res.omlParams : nullptr; }

// An empty password is reported as null, so callers need only one test for "no password".
char const* ZQMMreserveMount::getUserPassword() const {
    return m_res.mediaInfo.m_sPassword.empty() ? nullptr : m_res.mediaInfo.m_sPassword.c_str();
}

int ZQMMreserveMount::isCurVolReserved() {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpZQMMreserveMountIsCurVolReserved);
    if (auto scripted = ScriptedFlag(zqcontrol::server::kOpZQMMreserveMountIsCurVolReserved)) return *scripted ? 1 : 0;
    // ReserveAndMount sets this once its mount has been committed. mountVol and mountActiveVol
    // leave it as it was.
    return m_res.curVolReserved ? 1 : 0;
}

int ZQMMreserveMount::isNextVolToBeReserved() {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpZQMMreserveMountIsNextVolToBeReserved);
    if (auto scripted = ScriptedFlag(zqcontrol::server::kOpZQMMreserveMountIsNextVolToBeReserved))
        return *scripted ? 1 : 0;
    return m_bNextVolToBeReserved ? 1 : 0;
}

// Only a flag in this object changes: no volume is picked and no row is written.
// doNotReserveNextVolume takes the request back, and isNextVolToBeReserved reports it.
int ZQMMreserveMount::reserveNextVolume() {
    if (auto e = zqcontrol::RecordedCall(zqcontrol::server::kOpZQMMreserveMountReserveNextVolume, {})) {
        SetLastError(static_cast<int>(FXErrorUtil::Number(*e)), e->AsString());
        return -1;
    }
    m_bNextVolToBeReserved = true;
    return 0;
}

void ZQMMreserveMount::doNotReserveNextVolume(REL100MMMediaInfoForDM const* media, MMDriveInfoForDM const* drive,
                                              MMLibInfoForDM const* library) {
    // The detail shows what of the chunk reply's records reached the media manager.
    std::string detail;
    if (media) {
        // The attributes are a fixed-size array that need not end in a zero, so the length is
        // bounded by the array. With flag 1, mode 2, attributes "abc" and a drive but no library,
        // the detail reads "1 2 abc drive -"; without media it starts at the space before "drive".
        detail = std::to_string(media->iNextVolFlag) + " " + std::to_string(media->iNextVolMode) + " " +
                 std::string(media->szMediaAttributes,
                             ::strnlen(media->szMediaAttributes, sizeof media->szMediaAttributes));
    }
    detail += drive ? " drive" : " -";
    detail += library ? " library" : " -";
    zqcontrol::Recorder::Record(zqcontrol::server::kOpZQMMreserveMountDoNotReserveNextVolume, detail);
    m_bNextVolToBeReserved = false;
}


// ---- last error ----

void ZQMMbase::GetLastError(int& code, char* text, int size) const {
    // The code is delivered even when the caller passes no buffer for the text.
    code = m_iLastError;
    if (!text || size < 1) return;
    // The size was checked to be at least 1, since size - 1 would otherwise become a huge unsigned
    // number. One byte is kept for the terminator: a size of 4 and the text "busy" copy "bus" and
    // put the zero at index 3.
    size_t const n = std::min(m_sLastError.size(), static_cast<size_t>(size - 1));
    std::memcpy(text, m_sLastError.data(), n);
    text[n] = '\0';
}

void ZQMMbase::SetLastError(int code, std::string text) {
    m_iLastError = code;
    m_sLastError = std::move(text);
}

// ---- release and validity ----

namespace {

// The media-manager number an injected fault asks for (-1 when it names none).
std::optional<CYjError> FailedCall(char const* op, std::string detail) {
    return zqcontrol::RecordedCall(op, std::move(detail));
}

// Callers return this number as their result, where 0 means success. An error without a number
// therefore becomes -1.
int MMNumber(CYjError const& e) {
    int64_t const number = FXErrorUtil::Number(e);
    return number != 0 ? static_cast<int>(number) : -1;
}

std::string TextOf(CYjError const& e) { return e.Detail() ? e.Detail()->text : std::string(); }

}  // namespace

// Clears the mounted mark and gives the drive back, but keeps the reservation row, so that
// mountVol can use it again. Unlike the mount calls it returns the error code itself, not a plain
// -1. The client, the flags and the trailer argument only go into the recorded detail.
int ZQMMreserveMount::unmountVol(char const* clientName, int32_t volumeId, int flags, int32_t reservationId,
                                 bool encryptedTrailer) {
    std::string const detail = std::string(clientName ? clientName : "") + " " + std::to_string(volumeId) + " " +
                               std::to_string(flags) + " " + std::to_string(reservationId) + " " +
                               (encryptedTrailer ? "1" : "0");
    if (auto e = FailedCall(zqcontrol::server::kOpZQMMreserveMountUnmountVol, detail)) {
        SetLastError(MMNumber(*e), TextOf(*e));
        return GetLastErrorCode();
    }
    centraldb::Connection db;
    CYjError err = db.Begin(kReservationIsDurable);
    // Both ids must match, so a reservation that has since moved to another volume keeps its
    // mounted mark. No matching row is not an error: the call still succeeds and releases the
    // drive.
    if (!err.IsError())
        err = db.Exec("UPDATE mm_reservation SET mounted = 0 WHERE reservation_id = ? AND volume_id = ?",
                      {int64_t{reservationId}, int64_t{volumeId}});
    err = CommitOrAbandon(db, err);
    if (err.IsError()) {
        SetLastError(MMNumber(err), err.AsString());
        return GetLastErrorCode();
    }
    // Released only after the commit. If the database step fails, the job still holds the drive,
    // in line with the row that still says mounted.
    m_driveHold.Release();
    return 0;
}

// Ends a reservation: the row is deleted, where unmountVol only changes it, and the drive is given
// back after the commit. A reservation that does not exist counts as released. The pool, the
// volume and the flags are recorded but do not narrow the delete.
int ZQMMreserveMount::unmountUnreserveVol(char const* clientName, int32_t drivePoolId, int32_t volumeId,
                                          int32_t reservationId, int flags) {
    std::string const detail = std::string(clientName ? clientName : "") + " " + std::to_string(drivePoolId) + " " +
                               std::to_string(volumeId) + " " + std::to_string(reservationId) + " " +
                               std::to_string(flags) + (m_bIndexRestore ? " index" : "");
    if (auto e = FailedCall(zqcontrol::server::kOpZQMMreserveMountUnmountUnreserveVol, detail)) {
        SetLastError(MMNumber(*e), TextOf(*e));
        return GetLastErrorCode();
    }
    centraldb::Connection db;
    CYjError err = db.Begin(kReservationIsDurable);
    if (!err.IsError()) err = db.Exec("DELETE FROM mm_reservation WHERE reservation_id = ?", {int64_t{reservationId}});
    err = CommitOrAbandon(db, err);
    if (err.IsError()) {
        SetLastError(MMNumber(err), err.AsString());
        return GetLastErrorCode();
    }
    // Forgetting the id makes the next mount insert a new row; mountActiveVol would otherwise go
    // on updating the deleted one. Releasing some other reservation leaves this object's own id
    // alone.
    if (reservationId == m_res.reservationId) m_res.reservationId = 0;
    m_driveHold.Release();
    return 0;
}

void ZQMMreserveMount::setIsIndexRestore(bool indexRestore) {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpZQMMreserveMountSetIsIndexRestore, indexRestore ? "1" : "0");
    // The flag only adds " index" to the recorded details of unmountUnreserveVol and
    // ReserveAndMount; it does not change how they work.
    m_bIndexRestore = indexRestore;
}

int ZQMMreserveMount::setDriveStateOffline(int reason) {
    if (auto e = FailedCall(zqcontrol::server::kOpZQMMreserveMountSetDriveStateOffline, std::to_string(reason))) {
        SetLastError(MMNumber(*e), TextOf(*e));
        return GetLastErrorCode();
    }
    return 0;
}

void ZQMMreserveMount::setMLMMsgInstance(MLMMessageInstance* instance) {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpZQMMreserveMountSetMLMMsgInstance);
    m_pInstance = instance;
}

// Answers which of the listed reservations are still valid. On success *results receives a new
// array of count entries that the caller owns and frees with delete[]; on failure it is not
// written. The rcId is copied back but not checked; only the reservation id decides.
int ZQMMreserveMount::isReservationValidForResvOrRCIDList(MMRCIdAndResvIdInfo const* requests, int count,
                                                          MMRCIdAndResvIdIsValidInfo** results) {
    std::string detail;
    for (int i = 0; requests && i < count; ++i) {
        if (!detail.empty()) detail += ' ';
        detail += std::to_string(requests[i].resvId);
    }
    std::optional<CYjError> failure = FailedCall(zqcontrol::server::kOpZQMMreserveMountIsReservationValidForResvOrRCIDList, detail);
    int rc = 0;
    if (failure) {
        SetLastError(MMNumber(*failure), TextOf(*failure));
        rc = GetLastErrorCode();
    } else if (!requests || count < 1 || !results) {
        rc = -1;
    } else {
        auto* out = new MMRCIdAndResvIdIsValidInfo[static_cast<size_t>(count)];
        // Answered in reverse order: callers may not rely on the request's order.
        for (int i = 0; i < count; ++i) {
            // With three requests, out[0] answers requests[2] and out[2] answers requests[0]. Each
            // entry carries its own ids, which is how a caller matches it.
            MMRCIdAndResvIdInfo const& rq = requests[count - 1 - i];
            out[i].rcId = rq.rcId;
            out[i].resvId = rq.resvId;
            out[i].isValid = ZQMMStandin::IsReservationValid(rq.resvId) ? 1 : 0;
        }
        *results = out;
    }
    ZQMMStandin::Store& s = ZQMMStandin::TheStore();
    {
        // Failed checks are counted as well, so whoever waits for a number of checks is woken by
        // each call. The mutex is dropped before the notification, so a woken waiter can take it
        // at once.
        std::lock_guard g(s.mu);
        ++s.validityChecks;
    }
    s.validityCv.notify_all();
    return rc;
}

// ---- mounting for writing ----

int ZQMMreserveMount::Fail(int64_t code, std::string text) {
    // Returning -1 whatever the code lets callers write "return Fail(...)"; the code itself is
    // read through the last error. It is narrowed to int on the way in.
    SetLastError(static_cast<int>(code), std::move(text));
    return -1;
}

bool ZQMMreserveMount::FailIfPlanned(char const* op, std::string detail) {
    // True means that the failure is already stored as the last error and the caller only has to
    // return. The number is kept as it comes, 0 included, unlike in MMNumber.
    std::optional<CYjError> e = zqcontrol::RecordedCall(op, std::move(detail));
    if (!e) return false;
    Fail(FXErrorUtil::Number(*e), e->AsString());
    return true;
}

// Mounts the group's volume for writing: the active one, or else a spare that becomes active. An
// existing reservation of this object is moved to that volume; otherwise a new one is made. A held
// drive fails the call at once, since a writer does not stand in line as mountVol does.
int ZQMMreserveMount::mountActiveVol(char const* client, int mediaGroupId, int flags) {
    std::string const who = client ? client : "";
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountMountActiveVol,
                      who + " " + std::to_string(mediaGroupId) + " " + std::to_string(flags)))
        return -1;
    // Taking the group's active disk volume writes the reservation row alone, unsynced; a
    // spare made active or a tape mounted is found only inside the transaction, which then
    // starts again synced.
    for (bool const durable : {kReservationIsDurable, true}) {
        // Each pass has its own connection and transaction and asks everything anew. Between the
        // two passes another process may have used the spare or changed the active volume, so
        // nothing found in the first pass is carried over.
        centraldb::Connection db;
        CYjError err = db.Begin(durable);
        if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
        std::vector<centraldb::Row> rows;
        err = db.Query("SELECT group_id, chunk_size_mb FROM mm_group WHERE group_id = ?", {int64_t{mediaGroupId}},
                       rows);
        // A missing group gets its own error, so it is not mistaken for a group that has run out
        // of volumes.
        if (!err.IsError() && rows.empty()) {
            db.Rollback();
            return Fail(MMErr::kMediaGroupNotFound, "Media group " + std::to_string(mediaGroupId) + " does not exist");
        }
        // A group without a chunk size leaves what the reservation already asks for.
        if (!err.IsError() && centraldb::AsInt(rows.front()[1]) > 0)
            m_res.chunkSizeMB = centraldb::AsInt(rows.front()[1]);
        std::optional<ZQMMGroupVolume> vol;
        if (!err.IsError())
            vol = QueryVolume(db, "WHERE group_id = ? AND state = ?",
                              {int64_t{mediaGroupId}, int64_t{ZQMMGroups::kActive}}, err);
        if (!err.IsError() && !vol) {
            // The lowest volume id wins, so spares are used in a fixed order: of spares 12 and 15,
            // volume 12 becomes active.
            vol = QueryVolume(db, "WHERE group_id = ? AND state = ? ORDER BY volume_id LIMIT 1",
                              {int64_t{mediaGroupId}, int64_t{ZQMMGroups::kSpare}}, err);
            if (!err.IsError() && vol) {
                if (!durable) {
                    db.Rollback();
                    continue;
                }
                vol->state = ZQMMGroups::kActive;
                // The promotion shares the transaction with the reservation. If the mount fails
                // later, the rollback makes the volume a spare again.
                err = db.Exec("UPDATE mm_volume SET state = ? WHERE volume_id = ?",
                              {int64_t{ZQMMGroups::kActive}, int64_t{vol->volumeId}});
            }
        }
        if (!err.IsError() && !vol) {
            db.Rollback();
            return Fail(MMErr::kNoSpareVolumeToReserve,
                        "No active or spare volume in media group " + std::to_string(mediaGroupId));
        }
        // Tested before the reservation row is written and the cartridge is moved. The pass given
        // up here has changed nothing, and the tape is loaded only once.
        if (!err.IsError() && MountsATape(*vol) && !durable) {
            db.Rollback();
            continue;
        }
        // CommitMount puts this id into m_res only after the commit. Until then it is a local
        // value, which the insert below replaces with the new row's id.
        int64_t reservationId = m_res.reservationId;
        if (!err.IsError()) {
            if (reservationId > 0) {
                err = db.Exec(
                    "UPDATE mm_reservation SET volume_id = ?, mounted = 1, client = ?, job_id = ?, token = ?,"
                    " rcid = ? WHERE reservation_id = ?",
                    {int64_t{vol->volumeId}, who, int64_t{getContextId()}, std::string(m_szToken), int64_t{m_iRCID},
                     reservationId});
            } else {
                err = InsertMountedReservation(db, mediaGroupId, vol->volumeId, who, reservationId);
            }
        }
        if (err.IsError()) {
            db.Rollback();
            return Fail(FXErrorUtil::Number(err), err.AsString());
        }
        return CommitMount(db, err, *vol, reservationId, true);
    }
    return -1;  // the synced pass never asks for another
}

// On 0 the transaction is open and vol is filled, and the caller has to commit or roll back. On -1
// the transaction is over and the last error is set, but a drive taken beforehand is still held:
// releasing it is the caller's part.
int ZQMMreserveMount::BeginOnVolume(centraldb::Connection& db, int32_t volumeId, std::optional<ZQMMGroupVolume>& vol) {
    CYjError err = db.Begin(kReservationIsDurable);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    vol = QueryVolume(db, "WHERE volume_id = ?", {int64_t{volumeId}}, err);
    if (err.IsError()) {
        db.Rollback();
        return Fail(FXErrorUtil::Number(err), err.AsString());
    }
    if (!vol) {
        db.Rollback();
        return Fail(MMErr::kVolumeNotFound, "Volume " + std::to_string(volumeId) + " does not exist");
    }
    return 0;
}

// Runs inside the caller's transaction. The row says mounted before the medium has been checked,
// so a caller whose mount then fails must roll back. reservationId changes only when the insert
// succeeds.
CYjError ZQMMreserveMount::InsertMountedReservation(centraldb::Connection& db, int32_t mediaGroupId, int32_t volumeId,
                                                    std::string const& client, int64_t& reservationId) {
    CYjError err = db.Exec("INSERT INTO mm_reservation (group_id, volume_id, client, job_id, token, rcid, mounted)"
                           " VALUES (?, ?, ?, ?, ?, ?, 1)",
                           {int64_t{mediaGroupId}, int64_t{volumeId}, client, int64_t{getContextId()},
                            std::string(m_szToken), int64_t{m_iRCID}});
    if (!err.IsError()) reservationId = db.LastInsertId();
    return err;
}

// Makes the volume this object's current one. It runs after the commit, so a failed mount leaves
// the earlier volume's values for the getters. For a tape, m_res.reservationId and
// m_sMountedDriveSerial must already be set, because both are copied into the label parameters at
// the end.
void ZQMMreserveMount::TakeVolume(centraldb::Connection& db, ZQMMGroupVolume const& vol) {
    m_res.volumeId = vol.volumeId;
    m_res.mediaType = vol.mediaType;
    // A disk volume is used through its own folder and a tape through its device path. Volume 12
    // on "/mp" gives "/mp/V_12".
    m_res.mountPoint = vol.mediaType == ZQMMGroups::kDiskMediaType ? ZQMMGroups::VolumeFolder(vol) : vol.mountPath;
    m_res.mountPathId = vol.mountPathId;
    m_res.blockSizeKB = vol.blockSizeKB;
    m_res.driveId = vol.driveId;
    m_res.drivePoolId = vol.drivePoolId;
    m_res.hardwareCompression = vol.hardwareCompression;
    m_res.sidbFlags = vol.sidbFlags;
    m_res.hardwareEncryption = vol.hardwareEncryption;
    m_res.encryptChunkMapTrailer = vol.encryptChunkMapTrailer;
    // getMediaHardwareEncryptionKey fetches a key only when this text is empty. A key left over
    // here would be handed out for the new volume.
    ZqWipe(m_res.mediaHardwareKey);
    m_res.mediaHardwareKey.clear();
    m_res.hasDriveDetails = true;
    m_res.driveDetails.m_nDriveId = vol.driveId;
    m_sidbInfo.flags = vol.sidbFlags;
    // From here on the tape values go back to "none" before the disk case returns, so a disk mount
    // that follows a tape mount shows no tape's marks, file count or device path.
    m_res.hasOmlParams = false;
    m_res.omlParams = ZQMMOmlParams{};
    m_res.numFilesOnVolume = 0;
    m_res.cachedFileMark = -1;
    m_res.cachedFileMarkKind = 0;
    std::memset(m_res.driveDetails.m_szDevicePath, 0, sizeof m_res.driveDetails.m_szDevicePath);
    if (!ZQMMGroups::IsTapeMediaType(vol.mediaType)) return;
    // The array was just cleared and its last byte is not written, so a path that is too long is
    // cut but still ends in a zero.
    std::strncpy(m_res.driveDetails.m_szDevicePath, vol.mountPath.c_str(),
                 sizeof m_res.driveDetails.m_szDevicePath - 1);
    std::vector<centraldb::Row> rows;
    CYjError const err = db.Query("SELECT num_files, write_mark, read_mark, mark_kind FROM mm_tape_volume"
                                  " WHERE volume_id = ?",
                                  {int64_t{vol.volumeId}}, rows);
    if (!err.IsError() && !rows.empty()) {
        using centraldb::AsInt;
        m_res.numFilesOnVolume = AsInt(rows[0][0]);
        int const kind = static_cast<int>(AsInt(rows[0][3]));
        // The kind selects which stored mark counts: 2 takes read_mark, 1 takes write_mark,
        // anything else takes none. A row with write_mark 3, read_mark 4 and kind 1 gives mark 3.
        // After MountTape the row holds kind 0, so the cached mark stays -1 and the kind 0.
        int64_t const mark = kind == 2 ? AsInt(rows[0][2]) : kind == 1 ? AsInt(rows[0][1]) : -1;
        if (mark >= 0) {
            m_res.cachedFileMark = mark;
            m_res.cachedFileMarkKind = kind;
        }
    } else if (err.IsError()) {
        // Unknown count: the tape file systems take a negative count for "none".
        m_res.numFilesOnVolume = -1;
    }
    m_res.hasOmlParams = true;
    m_res.omlParams.m_nAttributes = vol.labelAttributes;
    std::strncpy(m_res.omlParams.m_szUniqueMediaId, vol.uniqueMediaId.c_str(),
                 sizeof m_res.omlParams.m_szUniqueMediaId - 1);
    std::strncpy(m_res.omlParams.m_szDriveSerialNumber, m_sMountedDriveSerial.c_str(),
                 sizeof m_res.omlParams.m_szDriveSerialNumber - 1);
    // The persistent-reservation key names the reservation, the drive and the volume.
    m_res.omlParams.m_nReservationNumbers[0] = m_res.reservationId;
    m_res.omlParams.m_nReservationNumbers[1] = vol.driveId;
    m_res.omlParams.m_nReservationNumbers[2] = vol.volumeId;
}

// Puts the cartridge into the drive, checks its label and leaves the tape rewound with the
// volume's block size set. It runs inside the caller's transaction, because it also resets the
// stored marks; the caller rolls back when it fails. Once the drive is taken, each failure
// reported here gives it back first.
int ZQMMreserveMount::MountTape(centraldb::Connection& db, ZQMMGroupVolume const& vol, bool writing) {
    // Cleared first, so that a mount that fails does not leave the serial number of an earlier
    // drive for TakeVolume.
    m_sMountedDriveSerial.clear();
    std::string const drive = ZQMMGroups::LabDriveAt(vol.mountPath);
    if (drive.empty()) return Fail(MMErr::kNoDevice, "No tape drive answers at " + vol.mountPath);
    int const blockBytes = static_cast<int>(vol.blockSizeKB * 1024);
    std::string why;
    int rc = 0;
    try {
        // Another job's cartridge in the drive stays where its head stands: a reader that
        // rewound it would have the writer's next marks land at the start of the tape.
        ZqTapeDriveHolder me, other;
        me.drive = drive;
        me.jobId = HoldingJobId();
        me.volumeId = vol.volumeId;
        me.barcode = vol.barcode;
        me.writing = writing;
        // Readers arrive with the drive already taken by TakeDriveInLine; the writing calls take
        // it only here. A holder in the way gives kReservationConflict, which Transient counts as
        // worth another try, and the text names that holder.
        if (!m_driveHold.Take(me, other)) return Fail(MMErr::kReservationConflict, other.Line());
        (void)ZqTapeLab::Eject(drive);
        // The drive is emptied just before, whatever was in it. That is why the drive has to be
        // taken first: the eject could otherwise pull out a cartridge in use.
        ZqTapeLab::Insert(drive, vol.barcode);
        bool ok = false;
        ZqTapeOMLLib label(vol.mediaType, vol.mountPath, 0, false, nullptr, ok);
        // A negative size would turn into an enormous one in the unsigned conversion, hence the
        // lower limit of 0. A block size of 64 KB gives 65536 bytes.
        std::vector<char> block(static_cast<size_t>(std::max(blockBytes, 0)));
        char* buffer = block.data();
        // Opening the medium takes the unit attention of the change for this host.
        if (!ok || label.OpenMedia(blockBytes, vol.mountPath, -1, -1) != 0 || label.ReadOML(buffer, blockBytes, -1) != 0) {
            // A label that cannot be read and a label that reads but names another medium get
            // different codes; CheckTapeLabel gives the second one.
            rc = static_cast<int>(MMErr::kMediaNotVerified);
            why = "cannot read the label";
        } else {
            rc = ZQMMGroups::CheckTapeLabel(buffer, static_cast<size_t>(label.GetVolumeBlockSizeUsed()),
                                            vol.uniqueMediaId, why);
        }
        // Reading the label has moved the head, so the tape is rewound before the job uses it. The
        // serial number is kept for the label parameters that TakeVolume fills in.
        if (rc == 0) {
            std::string name;
            UXScsi::convertToLegato(vol.mountPath, name);
            UXScsiTarget target(name, false);
            ZqTapePT tape(target, 0);
            tape.rewind();
            tape.setBlockSize(blockBytes);
            m_sMountedDriveSerial = tape.getSerialNumber();
        }
    } catch (std::exception const& e) {
        // Exceptions end here and become a code. The callers have an open transaction and react to
        // the return value to roll it back.
        rc = static_cast<int>(MMErr::kTapeError);
        why = e.what();
    }
    if (rc != 0) {
        m_driveHold.Release();
        return Fail(rc, "Cannot mount volume " + std::to_string(vol.volumeId) + " (" + vol.barcode + ") in drive " +
                            drive + ": " + why);
    }
    // The tape stands at its beginning now: no cached mark tells where it is.
    CYjError const err = db.Exec("INSERT INTO mm_tape_volume (volume_id, write_mark, read_mark, mark_kind)"
                                 " VALUES (?1, -1, -1, 0) ON CONFLICT (volume_id) DO UPDATE SET write_mark = -1,"
                                 " read_mark = -1, mark_kind = 0",
                                 {int64_t{vol.volumeId}});
    // If the marks could not be reset, stored marks might point to a place where the head no
    // longer stands, so the mount fails and the drive is given back.
    if (err.IsError()) {
        m_driveHold.Release();
        return Fail(FXErrorUtil::Number(err), err.AsString());
    }
    return 0;
}

// ---- mounting for reading ----

void ZQMMreserveMount::SetDriveLineHooks(DriveLineHooks hooks) {
    // The hooks serve the whole process, not one object. A wait that is already running goes on
    // with the copy it took at its start; the next wait sees the new hooks.
    std::lock_guard g(g_lineHooksMutex);
    g_lineHooks = std::move(hooks);
}

// The context id names the job when it is set; otherwise the message instance's job does. With
// neither, the holder is entered as job 0.
int64_t ZQMMreserveMount::HoldingJobId() const {
    if (getContextId() != 0 || !m_pInstance) return getContextId();
    return m_pInstance->JobId();
}

// Waits until the volume's drive is free and takes it. 0 also covers the cases with nothing to
// wait for: a disk volume, a tape without a barcode, an unknown volume or a path without a drive.
// So 0 does not prove that a drive is held.
int ZQMMreserveMount::TakeDriveInLine(int32_t volumeId) {
    std::optional<ZQMMGroupVolume> const vol = ZQMMGroups::Volume(volumeId);
    // Whatever this cannot tell, the mount itself finds and reports.
    if (!vol || !MountsATape(*vol)) return 0;
    std::string const drive = ZQMMGroups::LabDriveAt(vol->mountPath);
    if (drive.empty()) return 0;
    ZqTapeDriveHolder me, other;
    me.drive = drive;
    me.jobId = HoldingJobId();
    me.volumeId = vol->volumeId;
    me.barcode = vol->barcode;
    DriveLineHooks const hooks = LineHooks();
    try {
        // The waiting hook is optional and is tested before each call. The lambda refers to the
        // local copy of the hooks, which outlives TakeInLine.
        auto waiting = [&hooks](ZqTapeDriveHolder const& holder) {
            if (hooks.waiting) hooks.waiting(holder.Line());
        };
        // False means that the stop hook ended the wait, and other then describes the job that
        // still has the drive. An exception is a failure of the waiting itself and is reported as
        // a tape error.
        if (m_driveHold.TakeInLine(me, other, hooks.stop, waiting)) return 0;
    } catch (std::exception const& e) {
        return Fail(MMErr::kTapeError, "Cannot wait for drive " + drive + ": " + e.what());
    }
    // Not a conflict to mount again on: the job stopped waiting.
    return Fail(MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FXCODELOCATION, EINTR)),
                other.Line() + "; the wait for the drive was stopped");
}

// Shared by both forms of reserveMountVol. It always makes a new reservation, where mountVol uses
// the object's present one if it can. In order it takes the drive, opens the transaction, inserts
// the row, mounts, commits and then updates m_res.
int ZQMMreserveMount::ReserveAndMount(char const* op, std::string detail, char const* client, int32_t volumeId) {
    if (m_bIndexRestore) detail += " index";
    if (FailIfPlanned(op, std::move(detail))) return -1;
    std::string const who = client ? client : "";
    // The drive's turn comes before the transaction: a wait inside it would hold every
    // other job's reservations, the holder's release among them.
    if (TakeDriveInLine(volumeId) != 0) return -1;
    centraldb::Connection db;
    std::optional<ZQMMGroupVolume> vol;
    if (BeginOnVolume(db, volumeId, vol) != 0) {
        // The transaction has already ended in BeginOnVolume, but the drive's turn has not. Kept,
        // it would block the next job in line for a mount that never happened.
        m_driveHold.Release();
        return -1;
    }
    int64_t reservationId = 0;
    CYjError err = InsertMountedReservation(db, vol->mediaGroupId, volumeId, who, reservationId);
    // For a tape MountTape does the work, and MountFolder then returns 0 at once because the
    // volume is not a disk. For a disk it is the other way round. Both have stored the error, and
    // MountTape has already given the drive back, so only the rollback is left.
    if (!err.IsError() && ((MountsATape(*vol) && MountTape(db, *vol, false) != 0) || MountFolder(db, *vol) != 0)) {
        db.Rollback();
        return -1;
    }
    err = CommitOrAbandon(db, err);
    if (err.IsError()) {
        m_driveHold.Release();
        return Fail(FXErrorUtil::Number(err), err.AsString());
    }
    // The id goes in before TakeVolume, which copies it into the tape's reservation key.
    m_res.reservationId = static_cast<int32_t>(reservationId);
    m_res.curVolReserved = true;
    TakeVolume(db, *vol);
    return 0;
}

int ZQMMreserveMount::reserveMountVol(char const* client, int32_t volumeId, int flags) {
    std::string const detail = std::string(client ? client : "") + " " + std::to_string(volumeId) + " " +
                               std::to_string(flags);
    return ReserveAndMount(zqcontrol::server::kOpZQMMreserveMountReserveMountVol, detail, client, volumeId);
}

// Recorded under the same name as the other form; the word "pool" tells them apart, as "host pool
// 2 15 0" against "host 15 0". The pool does not choose the drive: the volume's own mount path
// does.
int ZQMMreserveMount::reserveMountVol(char const* client, int32_t drivePoolId, int32_t volumeId, int flags) {
    std::string const detail = std::string(client ? client : "") + " pool " + std::to_string(drivePoolId) + " " +
                               std::to_string(volumeId) + " " + std::to_string(flags);
    return ReserveAndMount(zqcontrol::server::kOpZQMMreserveMountReserveMountVol, detail, client, volumeId);
}

// Points an existing reservation at another volume without mounting it. m_res goes on describing
// the old volume until mountVol takes the new one. The new volume is looked up first, so a wrong
// id leaves the reservation as it was.
int ZQMMreserveMount::Exchange(char const* op, std::string detail, int32_t newVolumeId, int32_t reservationId,
                               int rcid) {
    if (FailIfPlanned(op, std::move(detail))) return -1;
    centraldb::Connection db;
    CYjError err;
    std::optional<ZQMMGroupVolume> vol = QueryVolume(db, "WHERE volume_id = ?", {int64_t{newVolumeId}}, err);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    if (!vol) return Fail(MMErr::kVolumeNotFound, "Volume " + std::to_string(newVolumeId) + " does not exist");
    std::vector<centraldb::Row> rows;
    // RETURNING shows whether a row was hit, since an update that matches nothing is not an error
    // in SQL. The mounted mark is cleared because the mark belonged to the old volume.
    err = db.Query("UPDATE mm_reservation SET volume_id = ?, mounted = 0 WHERE reservation_id = ?"
                   " RETURNING reservation_id",
                   {int64_t{newVolumeId}, int64_t{reservationId}}, rows);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    if (rows.empty()) return Fail(MMErr::kBadParameter, "No reservation " + std::to_string(reservationId));
    // The caller's rcid is used unless a script supplies another. The result is kept in m_iRCID as
    // well, so reservation rows written later by this object carry it.
    int newRcid = rcid;
    if (auto scripted = zqcontrol::Script::Pop(zqcontrol::server::kOpZQMMreserveMountExchangeVolReserve))
        newRcid = static_cast<int>(std::strtol(scripted->c_str(), nullptr, 10));
    m_iRCID = newRcid;
    (void)db.Exec("UPDATE mm_reservation SET rcid = ? WHERE reservation_id = ?",
                  {int64_t{newRcid}, int64_t{reservationId}});
    return 0;
}

// The old volume id is only recorded. It is not compared with the volume that the reservation row
// holds.
int ZQMMreserveMount::exchangeVolReserve(int32_t volumeId, int32_t newVolumeId, int32_t reservationId, int rcid) {
    std::string const detail = std::to_string(volumeId) + " " + std::to_string(newVolumeId) + " " +
                               std::to_string(reservationId) + " " + std::to_string(rcid);
    return Exchange(zqcontrol::server::kOpZQMMreserveMountExchangeVolReserve, detail, newVolumeId, reservationId,
                    rcid);
}

int ZQMMreserveMount::exchangeVolReserve(int32_t volumeId, int32_t newVolumeId, int32_t drivePoolId,
                                         int32_t reservationId, int rcid) {
    std::string const detail = std::to_string(volumeId) + " " + std::to_string(newVolumeId) + " pool " +
                               std::to_string(drivePoolId) + " " + std::to_string(reservationId) + " " +
                               std::to_string(rcid);
    return Exchange(zqcontrol::server::kOpZQMMreserveMountExchangeVolReserve, detail, newVolumeId, reservationId,
                    rcid);
}

// Mounts a volume for reading under this object's reservation, typically after exchangeVolReserve.
// The drive is waited for before the transaction begins, for the same reason as in
// ReserveAndMount.
int ZQMMreserveMount::mountVol(char const* client, int32_t volumeId, int flags) {
    std::string const who = client ? client : "";
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountMountVol,
                      who + " " + std::to_string(volumeId) + " " + std::to_string(flags)))
        return -1;
    if (TakeDriveInLine(volumeId) != 0) return -1;
    centraldb::Connection db;
    std::optional<ZQMMGroupVolume> vol;
    if (BeginOnVolume(db, volumeId, vol) != 0) {
        m_driveHold.Release();
        return -1;
    }
    std::vector<centraldb::Row> rows;
    CYjError err = db.Query("UPDATE mm_reservation SET volume_id = ?, mounted = 1 WHERE reservation_id = ?"
                            " RETURNING reservation_id",
                            {int64_t{volumeId}, int64_t{m_res.reservationId}}, rows);
    int64_t reservationId = m_res.reservationId;
    // No row came back, because this object has no reservation yet (id 0) or its row is gone. A
    // new one is inserted, and reservationId then holds the new id for CommitMount.
    if (!err.IsError() && rows.empty())
        err = InsertMountedReservation(db, vol->mediaGroupId, volumeId, who, reservationId);
    return CommitMount(db, err, *vol, reservationId, false);
}

// The common end of mountVol and mountActiveVol. It takes the open transaction together with the
// result of its steps so far: with an error in err no medium is touched and the transaction is
// abandoned. Whichever way it ends, the transaction is over, and m_res changes only on success.
int ZQMMreserveMount::CommitMount(centraldb::Connection& db, CYjError err, ZQMMGroupVolume const& vol,
                                  int64_t reservationId, bool writing) {
    if (!err.IsError() && ((MountsATape(vol) && MountTape(db, vol, writing) != 0) || MountFolder(db, vol) != 0)) {
        db.Rollback();
        return -1;
    }
    err = CommitOrAbandon(db, err);
    if (err.IsError()) {
        // The medium may be in the drive by now, but no committed row says so; the drive is given
        // back so that others can use it.
        m_driveHold.Release();
        return Fail(FXErrorUtil::Number(err), err.AsString());
    }
    m_res.reservationId = static_cast<int32_t>(reservationId);
    TakeVolume(db, vol);
    return 0;
}

// Retires the group's active volume and makes its lowest-numbered spare active. With 11 active and
// 12 and 14 spare, 11 is retired, 12 is active and the reservation points to 12. All of it is one
// transaction, so no other job sees the group between the two states.
int ZQMMreserveMount::replaceActiveVol(int mediaGroupId, int reservationId, int flags) {
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountReplaceActiveVol,
                      std::to_string(mediaGroupId) + " " + std::to_string(reservationId) + " " +
                          std::to_string(flags)))
        return -1;
    centraldb::Connection db;
    CYjError err = db.Begin();
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    std::optional<ZQMMGroupVolume> spare = QueryVolume(db, "WHERE group_id = ? AND state = ? ORDER BY volume_id LIMIT 1",
                                                       {int64_t{mediaGroupId}, int64_t{ZQMMGroups::kSpare}}, err);
    // Tested before anything is retired: a group without a spare keeps its active volume.
    if (!err.IsError() && !spare) {
        db.Rollback();
        return Fail(MMErr::kNoSpareVolumeToReserve, "No spare volume left in media group " + std::to_string(mediaGroupId));
    }
    if (!err.IsError())
        err = db.Exec("UPDATE mm_volume SET state = ? WHERE group_id = ? AND state = ?",
                      {int64_t{ZQMMGroups::kRetired}, int64_t{mediaGroupId}, int64_t{ZQMMGroups::kActive}});
    if (!err.IsError())
        err = db.Exec("UPDATE mm_volume SET state = ? WHERE volume_id = ?",
                      {int64_t{ZQMMGroups::kActive}, int64_t{spare->volumeId}});
    if (!err.IsError())
        err = db.Exec("UPDATE mm_reservation SET volume_id = ?, mounted = 0, job_id = ?, token = ?"
                      " WHERE reservation_id = ?",
                      {int64_t{spare->volumeId}, int64_t{getContextId()}, std::string(m_szToken),
                       int64_t{reservationId}});
    if (!err.IsError() && MountsATape(*spare) && MountTape(db, *spare, true) != 0) {
        db.Rollback();
        return -1;
    }
    err = CommitOrAbandon(db, err);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    return 0;
}

int ZQMMreserveMount::getMntPnt(char* buffer, int size) {
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountGetMntPnt, std::to_string(m_res.volumeId))) return -1;
    if (!buffer || size < 1) return Fail(MMErr::kBadParameter, "No buffer for the mount point");
    // TakeVolume fills in the mount point, so it is empty until a mount has succeeded. Unmounting
    // does not clear it.
    if (m_res.mountPoint.empty()) return Fail(MMErr::kNoVolumeMounted, "No volume is mounted");
    std::strncpy(buffer, m_res.mountPoint.c_str(), static_cast<size_t>(size));
    return 0;
}

// Advises a retry for kBusy and kReservationConflict, the latter being what MountTape reports for
// a drive held by another job. A scripted flag overrides the rule for any error number.
bool ZQMMreserveMount::shouldBackupRetryOnError(int error) {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpZQMMreserveMountShouldBackupRetryOnError, std::to_string(error));
    if (auto scripted = ScriptedFlag(zqcontrol::server::kOpZQMMreserveMountShouldBackupRetryOnError)) return *scripted;
    return Transient(error);
}

bool ZQMMreserveMount::shouldApplicationRetryOnError(int error) {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpZQMMreserveMountShouldApplicationRetryOnError,
                                std::to_string(error));
    if (auto scripted = ScriptedFlag(zqcontrol::server::kOpZQMMreserveMountShouldApplicationRetryOnError))
        return *scripted;
    return Transient(error);
}

// The volume id is recorded but not looked up: the medium counts as found unless a script says
// "0". found is false when the call fails, so it must be read together with the result.
int ZQMMreserveMount::checkMediaFound(int volumeId, bool& found) {
    found = false;
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountCheckMediaFound, std::to_string(volumeId))) return -1;
    found = ScriptedFlag(zqcontrol::server::kOpZQMMreserveMountCheckMediaFound).value_or(true);
    return 0;
}

// ---- media groups ----

std::string ZQMMGroups::VolumeFolder(ZQMMGroupVolume const& volume) {
    // Joined with one separator: older records hold the mount path as it was typed ("MP/").
    std::string folder = volume.mountPath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The loop stops at one character, so a mount path of "/" survives it and is handled here:
    // volume 5 gives "/V_5", not "//V_5". "MP/" and "MP" both give "MP/V_5".
    return (folder == "/" ? "" : folder) + "/V_" + std::to_string(volume.volumeId);
}

std::string ZQMMGroups::MissingVolumeText(ZQMMGroupVolume const& volume) {
    return "volume " + std::to_string(volume.volumeId) + " recorded at " + volume.mountPath + kMissingVolumeAsk;
}

// Adding a group that exists is no error and keeps its chunk size.
CYjError ZQMMGroups::AddGroup(int32_t mediaGroupId) {
    centraldb::Connection db;
    return db.Exec("INSERT OR IGNORE INTO mm_group (group_id) VALUES (?)", {int64_t{mediaGroupId}});
}

CYjError ZQMMGroups::SetChunkSizeMB(int32_t mediaGroupId, int64_t chunkSizeMB) {
    centraldb::Connection db;
    // Negative sizes are stored as 0, which mountActiveVol takes to mean that the group sets no
    // chunk size. An unknown group changes no row and still succeeds.
    return db.Exec("UPDATE mm_group SET chunk_size_mb = ? WHERE group_id = ?",
                   {std::max<int64_t>(chunkSizeMB, 0), int64_t{mediaGroupId}});
}

namespace {

// A media id no other label shares: the domain and a random part, so that the mount's label
// check tells the media of two platform homes apart. Empty when no random bytes come.
std::string NewUniqueMediaId(int32_t ardmeshId) {
    // Eight random bytes become sixteen hex digits: domain 2 gives "2-" followed by them, and a
    // byte 0xA7 adds "A7". An empty result makes NewVolumeLabel refuse, so no label without a
    // media id gets written.
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return {};
    static char const hex[] = "0123456789ABCDEF";
    std::string id = std::to_string(ardmeshId) + "-";
    for (unsigned char b : random) {
        id += hex[b >> 4];
        id += hex[b & 0xF];
    }
    return id;
}

// The label the media manager gives a new volume.
std::optional<zqlabel::Label> NewVolumeLabel(ZQMMGroupVolume const& v) {
    using zqlabel::Field;
    zqlabel::Label label;
    // The chain stops at the first field the label does not accept, and a partly filled label is
    // never returned. The creation time is the time of labelling.
    bool const ok = !v.uniqueMediaId.empty() && label.Set(Field::Magic, zqlabel::kMagic) &&
                    label.Set(Field::MediaID, v.uniqueMediaId) && label.Set(Field::BarCode, v.barcode) &&
                    label.Set(Field::MMSArdmeshId, std::to_string(v.ardmeshId)) &&
                    label.Set(Field::MediaGroupID, std::to_string(v.mediaGroupId)) &&
                    label.Set(Field::MediaCreationTime, std::to_string(ZqTime::WallSeconds()));
    if (!ok) return std::nullopt;
    return label;
}

CYjError LabelFailure(FXCodeLocation const& where, int64_t code, std::string text) {
    return FXErrorUtil::Make(where, FXErrorUtil::kFamilyMM, code, std::move(text));
}

// What a medium holds where its label belongs: nothing at all, a label, or something else.
struct MediumLabel {
    // The default is Other, not Blank, because Blank is the one state that lets a medium be
    // written. A result that nobody filled in is therefore refused.
    enum class Is { Blank, Labelled, Other } is = Is::Other;
    zqlabel::Label label;
    std::string why;  // for Other: what is there instead
};

// Only tells a label from something else. Whether a medium is blank is for the two readers below
// to decide before they come here.
MediumLabel FromRecord(char const* record, size_t length) {
    MediumLabel m;
    zqlabel::Fault const fault = zqlabel::Parse(record, length, m.label);
    if (fault == zqlabel::Fault::None)
        m.is = MediumLabel::Is::Labelled;
    else
        m.why = zqlabel::FaultText(fault);
    return m;
}

// Tape file 0 of the cartridge in the drive at the device path. Only a cartridge with
// nothing recorded is blank: labelling writes from its beginning, so a tape file 0 without
// a label record may still have data behind it.
MediumLabel ReadTapeFileZero(std::string const& devicePath) {
    std::string name;
    UXScsi::convertToLegato(devicePath, name);
    UXScsiTarget target(name, false);
    ZqTapePT tape(target, 0);
    // Takes the unit attention the load left for this host.
    unsigned char sense[32] = {};
    (void)tape.testUnitReady(sense, sizeof sense);
    tape.rewind();
    // Block size 0 is variable-block mode on SCSI tapes: one read returns one record whatever its
    // length, so the label can be read without knowing the block size it was written with.
    tape.setBlockSize(0);
    std::vector<char> record(zqlabel::kLabelBytes);
    int const n = tape.read(reinterpret_cast<unsigned char*>(record.data()), static_cast<int>(record.size()));
    MediumLabel m;
    // No data together with end of data means that nothing was recorded. No data without it means
    // a file mark comes first, and something may follow.
    if (n == 0 && tape.isEOD()) {
        m.is = MediumLabel::Is::Blank;
        return m;
    }
    if (n == 0) {
        m.why = "tape file 0 holds no record";
        return m;
    }
    return FromRecord(record.data(), static_cast<size_t>(n));
}

// The label file of a disk volume's folder; a folder without one is blank.
MediumLabel ReadFolderLabel(std::string const& folder) {
    std::string const file = folder + "/" + zqlabel::kDiskLabelFile;
    MediumLabel m;
    std::error_code ec;
    // The link itself is examined, not its target. A link that leads nowhere thus counts as
    // present, and the folder is not taken for blank.
    auto const status = std::filesystem::symlink_status(file, ec);
    // "Not found" is the expected answer for a new folder and is handled below. Any other error
    // leaves open whether a label exists, so the folder must not count as blank.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        m.why = "its label cannot be read: " + ec.message();
        return m;
    }
    if (!std::filesystem::exists(status)) {
        m.is = MediumLabel::Is::Blank;
        return m;
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<char> record(zqlabel::kLabelBytes);
    // A file shorter than a label ends the read early without setting bad(). gcount() then passes
    // on the true length, and the parser judges the record.
    in.read(record.data(), static_cast<std::streamsize>(record.size()));
    if (in.bad()) {
        m.why = "its label cannot be read";
        return m;
    }
    return FromRecord(record.data(), static_cast<size_t>(in.gcount()));
}

// The lab drive holding the cartridge, or empty.
std::string DriveHolding(std::string const& barcode) {
    for (std::string const& d : ZqTapeLab::DriveNames())
        if (ZqTapeLab::CartridgeIn(d) == barcode) return d;
    return {};
}

// The cartridge goes into the volume's drive (from the shelf, from another drive, or new
// when the lab has none of that barcode), where the media manager reads what it carries
// and labels it when it is blank. It stays in the drive.
CYjError LoadTape(ZQMMGroupVolume const& v) {
    std::string const drive = ZQMMGroups::LabDriveAt(v.mountPath);
    if (drive.empty()) return LabelFailure(FXCODELOCATION, MMErr::kNoDevice, "No tape drive answers at " + v.mountPath);
    try {
        // A barcode is looked for on the shelf first, then in the drives, and only then is a new
        // cartridge made. If the target drive already holds it, it is ejected and inserted again.
        // Ejecting first matters, since Insert works from the barcode and not from the other
        // drive.
        auto const shelf = ZqTapeLab::ShelfBarcodes();
        if (std::find(shelf.begin(), shelf.end(), v.barcode) == shelf.end()) {
            std::string const holder = DriveHolding(v.barcode);
            if (!holder.empty()) {
                (void)ZqTapeLab::Eject(holder);
            } else {
                ZqTapeCartridgeConfig cartridge;
                cartridge.barcode = v.barcode;
                cartridge.mediaType = v.mediaType;
                ZqTapeLab::AddCartridge(cartridge);
            }
        }
        (void)ZqTapeLab::Eject(drive);
        ZqTapeLab::Insert(drive, v.barcode);
    } catch (std::exception const& e) {
        return LabelFailure(FXCODELOCATION, MMErr::kTapeError, "Cannot load " + v.barcode + " into " + drive + ": " + e.what());
    }
    return CYjError::Success();
}

// Labelling happens when the volume is added, the moment the media manager takes a new
// medium into a group; the label is tape file 0.
CYjError LabelTape(ZQMMGroupVolume const& v, zqlabel::Label const& label) {
    int const blockBytes = static_cast<int>(v.blockSizeKB * 1024);
    bool ok = false;
    ZqTapeOMLLib lib(v.mediaType, v.mountPath, 0, false, nullptr, ok);
    // The order of the tests matters: the medium is opened only if the library came up, and
    // written only if it was opened. With a 64 KB volume the label goes out in a block of 65536
    // bytes.
    if (!ok || lib.OpenMedia(blockBytes, v.mountPath, -1, -1) != 0 ||
        lib.WriteOML(label.Bytes(), static_cast<int>(zqlabel::kLabelBytes), blockBytes) != 0)
        return LabelFailure(FXCODELOCATION, MMErr::kTapeError,
                            "Cannot label " + v.barcode + " in " + ZQMMGroups::LabDriveAt(v.mountPath) +
                                (lib.FailureText().empty() ? std::string() : ": " + lib.FailureText()));
    return CYjError::Success();
}

CYjError LabelFolder(ZQMMGroupVolume const& v, zqlabel::Label const& label) {
    int const blockBytes = static_cast<int>(v.blockSizeKB * 1024);
    ZqMagneticOMLLib lib;
    // The folder must exist by now; AddVolume creates it before it looks for a label.
    if (lib.OpenMedia(blockBytes, ZQMMGroups::VolumeFolder(v), -1, -1) != 0 ||
        lib.WriteOML(label.Bytes(), static_cast<int>(zqlabel::kLabelBytes), blockBytes) != 0)
        return LabelFailure(FXCODELOCATION, MMErr::kIoError, "Cannot label the volume folder " + ZQMMGroups::VolumeFolder(v));
    return CYjError::Success();
}

// A medium carrying a label is taken only when this media manager wrote that label for this
// volume (it records each label before writing it) and the label names the volume's media
// group and domain; anything else belongs to another backup, which may still need it.
CYjError TakeLabelledMedium(centraldb::Connection& db, ZQMMGroupVolume& v, std::string const& medium,
                            MediumLabel const& found) {
    // Dealt with first, because no label was parsed and the fields read below would mean nothing.
    if (found.is == MediumLabel::Is::Other)
        return LabelFailure(FXCODELOCATION, MMErr::kMediaNotVerified,
                            medium + " holds no label of this system (" + found.why + "): nothing was written to it");
    using zqlabel::Field;
    std::string const mediaId = found.label.Get(Field::MediaID);
    std::string const group = found.label.Get(Field::MediaGroupID);
    std::string const domain = found.label.Get(Field::MMSArdmeshId);
    std::vector<centraldb::Row> rows;
    if (CYjError e = db.Query("SELECT volume_id FROM mm_label WHERE media_id = ?", {mediaId}, rows); e.IsError())
        return e;
    std::string whose;
    // The first test that fails names the reason. If the recorded label belongs to volume 9 and
    // volume 12 is being added, the medium is refused even though this media manager wrote it.
    // Group and domain are compared only for the volume's own label.
    if (rows.empty() || centraldb::AsInt(rows[0][0]) != v.volumeId)
        whose = "this media manager did not write";
    else if (group != std::to_string(v.mediaGroupId))
        whose = "of another media group";
    else if (domain != std::to_string(v.ardmeshId))
        whose = "of another domain (" + domain + ")";
    if (!whose.empty())
        return LabelFailure(FXCODELOCATION, MMErr::kWrongMediaMounted,
                            medium + " carries a label " + whose + " (media id " + mediaId + ", media group " + group +
                                "): nothing was written to it");
    // The volume takes over the id on the medium, even if the caller gave another one. Stored with
    // the volume, it is what the label check of a later mount compares with.
    v.uniqueMediaId = mediaId;
    return CYjError::Success();
}

// Labels a blank medium: the label is recorded as this media manager's (committed) before
// it is written, so that a label whose volume never got added is still known as its own.
CYjError LabelBlankMedium(centraldb::Connection& db, ZQMMGroupVolume& v, bool tape) {
    // An id given by the caller is kept; otherwise a new one is made. It is put into v so that
    // AddVolume stores the same id that the label carries.
    if (v.uniqueMediaId.empty()) v.uniqueMediaId = NewUniqueMediaId(v.ardmeshId);
    std::optional<zqlabel::Label> const label = NewVolumeLabel(v);
    if (!label)
        return LabelFailure(FXCODELOCATION, MMErr::kBadParameter,
                            "A label field of volume " + std::to_string(v.volumeId) + " is empty or too long");
    // No transaction is open here, so the record stands by itself. If the add fails after the
    // label was written, adding the same volume again finds a labelled medium, and
    // TakeLabelledMedium accepts it through this row.
    if (CYjError e = db.Exec("INSERT OR REPLACE INTO mm_label (media_id, volume_id) VALUES (?, ?)",
                             {v.uniqueMediaId, int64_t{v.volumeId}});
        e.IsError())
        return e;
    return tape ? LabelTape(v, *label) : LabelFolder(v, *label);
}

}  // namespace

// Checks that a disk volume's folder is there and carries the label recorded for it; nothing is
// written. Other media types return 0 at once, which lets the callers run it after MountTape
// without a test of their own. On failure the caller has to roll back.
int ZQMMreserveMount::MountFolder(centraldb::Connection& db, ZQMMGroupVolume const& vol) {
    if (vol.mediaType != ZQMMGroups::kDiskMediaType) return 0;
    std::string const folder = ZQMMGroups::VolumeFolder(vol);
    std::error_code ec;
    // Its disk unmounted, or the folder moved away: a volume written there now would be
    // hidden when the disk comes back.
    if (!std::filesystem::is_directory(folder, ec))
        return Fail(MMErr::kWrongMediaMounted, ZQMMGroups::MissingVolumeText(vol));
    std::vector<centraldb::Row> rows;
    // A volume can have several recorded labels, for instance after an add that failed and was
    // repeated with a new folder. The newest one counts.
    CYjError const err = db.Query("SELECT media_id FROM mm_label WHERE volume_id = ? ORDER BY rowid DESC LIMIT 1",
                                  {int64_t{vol.volumeId}}, rows);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    std::string const recorded = rows.empty() ? std::string() : centraldb::AsText(rows[0][0]);
    MediumLabel const found = ReadFolderLabel(folder);
    int64_t code = 0;
    std::string why;
    // A missing label is an error here, although AddVolume takes the same state as leave to write
    // one. A volume that was added has a label, so this folder is not the one that was added.
    if (found.is == MediumLabel::Is::Blank) {
        code = MMErr::kMediaNotVerified;
        why = "its label " + folder + "/" + zqlabel::kDiskLabelFile + " is missing";
    } else if (found.is == MediumLabel::Is::Other) {
        code = MMErr::kMediaNotVerified;
        // ReadFolderLabel's own messages already begin with "its label", while the parser's do
        // not. The test is for that beginning, so the words do not appear twice.
        why = found.why.rfind("its label", 0) == 0 ? found.why : "its label cannot be read: " + found.why;
    } else if (recorded.empty()) {
        code = MMErr::kWrongMediaMounted;
        why = "the label carries media id " + found.label.Get(zqlabel::Field::MediaID) +
              ", and the media manager recorded no media id for the volume";
    } else {
        // The bytes are checked once more by the function that tapes use, so both kinds of media
        // give the same codes and texts for a wrong media id.
        code = ZQMMGroups::CheckTapeLabel(found.label.Bytes(), zqlabel::kLabelBytes, recorded, why);
    }
    if (code == 0) return 0;
    return Fail(code, "Cannot mount volume " + std::to_string(vol.volumeId) + " at " + folder + ": " + why);
}

// The drive's name is the last part of the converted path: "/lab/drive0" gives "drive0". Without a
// slash the search gives npos, npos + 1 is 0, and the whole text is the name. A path that cannot
// be converted gives an empty name, which callers treat as no drive.
std::string ZQMMGroups::LabDriveAt(std::string const& devicePath) {
    try {
        std::string folder;
        UXScsi::convertToLegato(devicePath, folder);
        return folder.substr(folder.find_last_of('/') + 1);
    } catch (std::exception const&) {
        return {};
    }
}

// Two different failures: kMediaNotVerified when the block is no valid label, kWrongMediaMounted
// when it is a valid label with another media id. why is set in both cases and cleared on success.
int ZQMMGroups::CheckTapeLabel(char const* block, size_t length, std::string const& mediaId, std::string& why) {
    zqlabel::Label label;
    zqlabel::Fault const fault = zqlabel::Parse(block, length, label);
    if (fault != zqlabel::Fault::None) {
        why = zqlabel::FaultText(fault);
        return static_cast<int>(MMErr::kMediaNotVerified);
    }
    std::string const found = label.Get(zqlabel::Field::MediaID);
    if (found != mediaId) {
        why = "the label carries media id " + found + ", not " + mediaId;
        return static_cast<int>(MMErr::kWrongMediaMounted);
    }
    why.clear();
    return 0;
}

// Adds a volume in a fixed order: lock, check for the id, prepare the medium, then write the rows.
// The medium comes before the rows, so a volume in the table has its label. It works on a copy
// because labelling fills in the media id.
CYjError ZQMMGroups::AddVolume(ZQMMGroupVolume const& given) {
    ZQMMGroupVolume v = given;
    bool const tape = IsTapeMediaType(v.mediaType);
    // Volumes are added one at a time in the platform home: two processes adding at once
    // would both find a medium blank, or both take one volume id.
    MDLock lock(kVolumesLock);
    // The guard lives until the method returns, so the lock covers the final commit as well.
    MDLockGuard const held(lock, kVolumesLockWaitMs);
    if (!held.held())
        return LabelFailure(FXCODELOCATION, MMErr::kBusy,
                            "Cannot add volume " + std::to_string(v.volumeId) + ": " + lock.getLastErrorText());
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    if (CYjError e = db.Query("SELECT 1 FROM mm_volume WHERE volume_id = ?", {int64_t{v.volumeId}}, rows); e.IsError())
        return e;
    // Refused before the medium is looked at, so adding a known volume again neither loads a tape
    // nor creates a folder.
    if (!rows.empty())
        return LabelFailure(FXCODELOCATION, MMErr::kBadParameter,
                            "Volume " + std::to_string(v.volumeId) + " is a volume of the media manager already");
    if (v.mediaType == kDiskMediaType) {
        std::error_code ec;
        std::filesystem::create_directories(VolumeFolder(v), ec);
        if (ec)
            return FXErrorUtil::Make(FXCODELOCATION, FXErrorUtil::kFamilyErrNo, ec.value(),
                                     "Cannot create the volume folder " + VolumeFolder(v));
        MediumLabel const found = ReadFolderLabel(VolumeFolder(v));
        CYjError const e = found.is == MediumLabel::Is::Blank
                               ? LabelBlankMedium(db, v, false)
                               : TakeLabelledMedium(db, v, "The volume folder " + VolumeFolder(v), found);
        if (e.IsError()) return e;
    } else if (tape && !v.barcode.empty()) {
        if (CYjError e = LoadTape(v); e.IsError()) return e;
        MediumLabel found;
        try {
            found = ReadTapeFileZero(v.mountPath);
        } catch (std::exception const& x) {
            return LabelFailure(FXCODELOCATION, MMErr::kTapeError,
                                "Cannot read tape file 0 of " + v.barcode + ": " + x.what());
        }
        CYjError const e = found.is == MediumLabel::Is::Blank
                               ? LabelBlankMedium(db, v, true)
                               : TakeLabelledMedium(db, v, "Cartridge " + v.barcode, found);
        if (e.IsError()) return e;
    }
    // The transaction starts only after the medium is done. The label's record in mm_label had to
    // be committed on its own first, and slow tape work would otherwise hold the database.
    CYjError err = db.Begin();
    if (err.IsError()) return err;
    // The file count starts at 1 for a tape with a barcode, since the label is tape file 0, and at
    // 0 for one without. Both rows go into one transaction, so no volume appears without its tape
    // row.
    if (tape)
        err = db.Exec("INSERT OR REPLACE INTO mm_tape_volume (volume_id, barcode, unique_media_id, num_files,"
                      " oml_attributes)"
                      " VALUES (?, ?, ?, ?, ?)",
                      {int64_t{v.volumeId}, v.barcode, v.uniqueMediaId, int64_t{v.barcode.empty() ? 0 : 1},
                       int64_t{v.labelAttributes}});
    if (!err.IsError())
        err = db.Exec("INSERT INTO mm_volume (volume_id, group_id, media_type, mount_path, mount_path_id, block_kb,"
                   " media_id, drive_id, drive_pool_id, hw_compression, sidb_flags, state, next_vol_flag,"
                   " next_vol_mode, media_attrs, hw_encryption, hw_enc_trailer)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {int64_t{v.volumeId}, int64_t{v.mediaGroupId}, int64_t{v.mediaType}, v.mountPath,
                    int64_t{v.mountPathId}, v.blockSizeKB, v.mediaId, int64_t{v.driveId}, int64_t{v.drivePoolId},
                    int64_t{v.hardwareCompression ? 1 : 0}, int64_t{v.sidbFlags}, int64_t{v.state},
                    int64_t{v.nextVolFlag}, int64_t{v.nextVolMode}, v.mediaAttributes,
                    int64_t{v.hardwareEncryption ? 1 : 0}, int64_t{v.encryptChunkMapTrailer ? 1 : 0}});
    return CommitOrAbandon(db, err);
}

// Returns the volume's stored key text and creates it on first use. Instead of a key it returns
// kKeyNoData when the volume does not exist and kKeyFailure for any other failure. Either way no
// half-made key stays in the table.
std::string ZQMMGroups::MediaHardwareKeyText(int32_t volumeId) {
    centraldb::Connection db;
    CYjError err = db.Begin();
    if (err.IsError()) return ZQMMreserveMount::kKeyFailure;
    std::vector<centraldb::Row> rows;
    err = db.Query("SELECT hw_key_text FROM mm_volume WHERE volume_id = ?", {int64_t{volumeId}}, rows);
    if (err.IsError() || rows.empty()) {
        db.Rollback();
        return err.IsError() ? ZQMMreserveMount::kKeyFailure : ZQMMreserveMount::kKeyNoData;
    }
    std::string text = centraldb::AsText(rows[0][0]);
    if (text.empty()) {
        std::string password;
        unsigned char key[32];
        // Each condition is needed before a key is made: without the network password it could not
        // be encrypted, and without random bytes there is no key. If one fails, text stays empty
        // and the call ends as kKeyFailure below.
        if (!ArchiveManagerDS().getNetworkPassword(password).IsError() && !password.empty() &&
            RAND_bytes(key, sizeof key) == 1) {
            try {
                // Only the encrypted, wrapped key in hex leaves this block; the raw bytes are
                // neither stored nor returned.
                text = Zqc::bin2hex(Zqc::wrapKey(Zqc::netEncrypt(ZqcBucket(key, sizeof key), password.c_str())));
            } catch (ZqException const&) {
                text.clear();
            }
        }
        // Wiped on this one path for success and failure alike, which is why the exception above
        // is caught inside the block.
        ZqWipe(key, sizeof key);
        ZqWipe(password);
        if (text.empty()) {
            db.Rollback();
            return ZQMMreserveMount::kKeyFailure;
        }
        err = db.Exec("UPDATE mm_volume SET hw_key_text = ? WHERE volume_id = ?", {text, int64_t{volumeId}});
    }
    err = CommitOrAbandon(db, err);
    // The new text is handed out only once it is stored. Data encrypted with a key that was lost
    // in the rollback could not be read again.
    if (err.IsError()) {
        ZqWipe(text);
        return ZQMMreserveMount::kKeyFailure;
    }
    return text;
}

// The state is set as given, without a look at the group's other volumes. An unknown volume
// changes no row and still succeeds.
CYjError ZQMMGroups::SetVolumeState(int32_t volumeId, int32_t state) {
    centraldb::Connection db;
    return db.Exec("UPDATE mm_volume SET state = ? WHERE volume_id = ?", {int64_t{state}, int64_t{volumeId}});
}

std::optional<ZQMMGroupVolume> ZQMMGroups::Volume(int32_t volumeId) {
    centraldb::Connection db;
    CYjError err;
    // The error is dropped, so an empty result means either no such volume or a failed query.
    // TakeDriveInLine relies on the later mount to report which.
    return QueryVolume(db, "WHERE volume_id = ?", {int64_t{volumeId}}, err);
}

// 0 stands for no active volume and also for a failed query.
int32_t ZQMMGroups::ActiveVolume(int32_t mediaGroupId) {
    centraldb::Connection db;
    CYjError err;
    auto v = QueryVolume(db, "WHERE group_id = ? AND state = ?", {int64_t{mediaGroupId}, int64_t{kActive}}, err);
    return v ? v->volumeId : 0;
}

// Reads the row as the database has it, not this process's m_res, so it also shows what other jobs
// reserved. The columns are read by position in the order of the SELECT. A failed query looks the
// same as a missing reservation.
std::optional<ZQMMGroupReservation> ZQMMGroups::Reservation(int32_t reservationId) {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    CYjError err = db.Query("SELECT reservation_id, group_id, volume_id, client, job_id, token, rcid, mounted"
                            " FROM mm_reservation WHERE reservation_id = ?",
                            {int64_t{reservationId}}, rows);
    if (err.IsError() || rows.empty()) return std::nullopt;
    using centraldb::AsInt;
    auto const& r = rows.front();
    ZQMMGroupReservation g;
    g.reservationId = static_cast<int32_t>(AsInt(r[0]));
    g.mediaGroupId = static_cast<int32_t>(AsInt(r[1]));
    g.volumeId = static_cast<int32_t>(AsInt(r[2]));
    g.client = centraldb::AsText(r[3]);
    g.jobId = AsInt(r[4]);
    g.token = centraldb::AsText(r[5]);
    g.rcid = static_cast<int32_t>(AsInt(r[6]));
    g.mounted = AsInt(r[7]) != 0;
    return g;
}
