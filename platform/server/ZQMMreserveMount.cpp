#include "platform/server/ZQMMreserveMount.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <filesystem>
#include <system_error>

#include <openssl/rand.h>

#include "platform/base/ZqWipe.h"
#include "platform/control/ZqControl.h"
#include "platform/control/ZqFaultError.h"
#include "platform/crypto/Zqc.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/CentralServerDb.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMediaManager.h"

namespace {

bool Call(char const* op) { return zqcontrol::RecordedCall(op, {}).has_value(); }

std::optional<bool> ScriptedFlag(char const* op) {
    auto scripted = zqcontrol::Script::Pop(op);
    if (!scripted) return std::nullopt;
    return *scripted != "0";
}

// Errors on which the media manager advises a backup or a restore to mount again: the
// resource is busy or held by another stream for now.
bool Transient(int error) { return error == MMErr::kBusy || error == MMErr::kReservationConflict; }

constexpr char kVolumeColumns[] =
    "SELECT volume_id, group_id, media_type, mount_path, mount_path_id, block_kb, media_id, drive_id,"
    " drive_pool_id, hw_compression, sidb_flags, state, next_vol_flag, next_vol_mode, media_attrs, hw_encryption,"
    " hw_enc_trailer FROM mm_volume ";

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
    return v;
}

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

// Commits unless a step failed; a transaction that failed part-way, or whose commit failed,
// leaves nothing behind and the caller reports the error.
CYjError CommitOrAbandon(centraldb::Connection& db, CYjError err) {
    if (!err.IsError()) err = db.Commit();
    if (err.IsError()) db.Rollback();
    return err;
}

}  // namespace

// ---- reservation ----

ZQMMreserveMount::ZQMMreserveMount(MLMMessageInstance* instance) : m_pInstance(instance) {}

ZQMMreserveMount::~ZQMMreserveMount() { ZqWipe(m_res.mediaHardwareKey); }

char const* ZQMMreserveMount::getMediaHardwareEncryptionKey() {
    if (m_res.hardwareEncryption && m_res.mediaHardwareKey.empty() && m_res.volumeId > 0)
        m_res.mediaHardwareKey = ZQMMGroups::MediaHardwareKeyText(m_res.volumeId);
    return m_res.mediaHardwareKey.c_str();
}

int ZQMMreserveMount::getInlineAuxCopyInformation(int64_t jobId, int32_t arg, int32_t mediaGroupId, int32_t copyId,
                                                  std::vector<ZQMMInlineAuxCopyInfo>& copies, bool& flag) {
    copies.clear();
    flag = false;
    std::string const detail = std::to_string(jobId) + " " + std::to_string(arg) + " " +
                               std::to_string(mediaGroupId) + " " + std::to_string(copyId);
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountGetInlineAuxCopyInformation, detail))
        return GetLastErrorCode() != 0 ? GetLastErrorCode() : -1;
    copies = m_res.inlineAuxCopies;
    return 0;
}

void ZQMMreserveMount::setToken(char const* token) {
    std::memset(m_szToken, 0, sizeof m_szToken);
    if (!token) return;
    std::strncpy(m_szToken, token, kTokenChars);
}

int64_t ZQMMreserveMount::getBlockSizeKB() {
    if (Call(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB)) return -1;
    if (auto scripted = zqcontrol::Script::Pop(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB)) {
        return std::strtoll(scripted->c_str(), nullptr, 10);
    }
    return m_res.blockSizeKB;
}

int64_t ZQMMreserveMount::getNumFilesOnVolume() {
    if (Call(zqcontrol::server::kOpZQMMreserveMountGetNumFilesOnVolume)) return -1;
    return m_res.numFilesOnVolume;
}

int ZQMMreserveMount::getNumCachedFileMarkOnVolume(int64_t& fileMark, int& kind) {
    if (Call(zqcontrol::server::kOpZQMMreserveMountGetNumCachedFileMarkOnVolume) || m_res.cachedFileMark < 0) {
        fileMark = -1;
        kind = 0;
        return -1;
    }
    fileMark = m_res.cachedFileMark;
    kind = m_res.cachedFileMarkKind;
    return 0;
}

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

ZQMMDriveDetails* ZQMMreserveMount::getDriveDetails() {
    return m_res.hasDriveDetails ? &m_res.driveDetails : nullptr;
}

ZQMMOmlParams* ZQMMreserveMount::getOmlParams() { return m_res.hasOmlParams ? &m_res.omlParams : nullptr; }

char const* ZQMMreserveMount::getUserPassword() const {
    return m_res.mediaInfo.m_sPassword.empty() ? nullptr : m_res.mediaInfo.m_sPassword.c_str();
}

int ZQMMreserveMount::isCurVolReserved() {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpZQMMreserveMountIsCurVolReserved);
    if (auto scripted = ScriptedFlag(zqcontrol::server::kOpZQMMreserveMountIsCurVolReserved)) return *scripted ? 1 : 0;
    return m_res.curVolReserved ? 1 : 0;
}

int ZQMMreserveMount::isNextVolToBeReserved() {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpZQMMreserveMountIsNextVolToBeReserved);
    if (auto scripted = ScriptedFlag(zqcontrol::server::kOpZQMMreserveMountIsNextVolToBeReserved))
        return *scripted ? 1 : 0;
    return m_bNextVolToBeReserved ? 1 : 0;
}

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
    code = m_iLastError;
    if (!text || size < 1) return;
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

int MMNumber(CYjError const& e) {
    int64_t const number = FXErrorUtil::Number(e);
    return number != 0 ? static_cast<int>(number) : -1;
}

std::string TextOf(CYjError const& e) { return e.Detail() ? e.Detail()->text : std::string(); }

}  // namespace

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
    if (!err.IsError())
        err = db.Exec("UPDATE mm_reservation SET mounted = 0 WHERE reservation_id = ? AND volume_id = ?",
                      {int64_t{reservationId}, int64_t{volumeId}});
    err = CommitOrAbandon(db, err);
    if (err.IsError()) {
        SetLastError(MMNumber(err), err.AsString());
        return GetLastErrorCode();
    }
    return 0;
}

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
    if (reservationId == m_res.reservationId) m_res.reservationId = 0;
    return 0;
}

void ZQMMreserveMount::setIsIndexRestore(bool indexRestore) {
    zqcontrol::Recorder::Record(zqcontrol::server::kOpZQMMreserveMountSetIsIndexRestore, indexRestore ? "1" : "0");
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
            MMRCIdAndResvIdInfo const& rq = requests[count - 1 - i];
            out[i].rcId = rq.rcId;
            out[i].resvId = rq.resvId;
            out[i].isValid = ZQMMStandin::IsReservationValid(rq.resvId) ? 1 : 0;
        }
        *results = out;
    }
    ZQMMStandin::Store& s = ZQMMStandin::TheStore();
    {
        std::lock_guard g(s.mu);
        ++s.validityChecks;
    }
    s.validityCv.notify_all();
    return rc;
}

// ---- mounting for writing ----

int ZQMMreserveMount::Fail(int64_t code, std::string text) {
    SetLastError(static_cast<int>(code), std::move(text));
    return -1;
}

bool ZQMMreserveMount::FailIfPlanned(char const* op, std::string detail) {
    std::optional<CYjError> e = zqcontrol::RecordedCall(op, std::move(detail));
    if (!e) return false;
    Fail(FXErrorUtil::Number(*e), e->AsString());
    return true;
}

int ZQMMreserveMount::mountActiveVol(char const* client, int mediaGroupId, int flags) {
    std::string const who = client ? client : "";
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountMountActiveVol,
                      who + " " + std::to_string(mediaGroupId) + " " + std::to_string(flags)))
        return -1;
    centraldb::Connection db;
    CYjError err = db.Begin();
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    std::vector<centraldb::Row> rows;
    err = db.Query("SELECT group_id, chunk_size_mb FROM mm_group WHERE group_id = ?", {int64_t{mediaGroupId}}, rows);
    if (!err.IsError() && rows.empty()) {
        db.Rollback();
        return Fail(MMErr::kMediaGroupNotFound, "Media group " + std::to_string(mediaGroupId) + " does not exist");
    }
    // A group without a chunk size leaves what the reservation already asks for.
    if (!err.IsError() && centraldb::AsInt(rows.front()[1]) > 0) m_res.chunkSizeMB = centraldb::AsInt(rows.front()[1]);
    std::optional<ZQMMGroupVolume> vol;
    if (!err.IsError())
        vol = QueryVolume(db, "WHERE group_id = ? AND state = ?", {int64_t{mediaGroupId}, int64_t{ZQMMGroups::kActive}},
                          err);
    if (!err.IsError() && !vol) {
        vol = QueryVolume(db, "WHERE group_id = ? AND state = ? ORDER BY volume_id LIMIT 1",
                          {int64_t{mediaGroupId}, int64_t{ZQMMGroups::kSpare}}, err);
        if (!err.IsError() && vol) {
            vol->state = ZQMMGroups::kActive;
            err = db.Exec("UPDATE mm_volume SET state = ? WHERE volume_id = ?",
                          {int64_t{ZQMMGroups::kActive}, int64_t{vol->volumeId}});
        }
    }
    if (!err.IsError() && !vol) {
        db.Rollback();
        return Fail(MMErr::kNoSpareVolumeToReserve, "No active or spare volume in media group " + std::to_string(mediaGroupId));
    }
    int64_t reservationId = m_res.reservationId;
    if (!err.IsError()) {
        if (reservationId > 0) {
            err = db.Exec("UPDATE mm_reservation SET volume_id = ?, mounted = 1, client = ?, job_id = ?, token = ?,"
                          " rcid = ? WHERE reservation_id = ?",
                          {int64_t{vol->volumeId}, who, int64_t{getContextId()}, std::string(m_szToken),
                           int64_t{m_iRCID}, reservationId});
        } else {
            err = InsertMountedReservation(db, mediaGroupId, vol->volumeId, who, reservationId);
        }
    }
    err = CommitOrAbandon(db, err);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    m_res.reservationId = static_cast<int32_t>(reservationId);
    TakeVolume(*vol);
    return 0;
}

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

CYjError ZQMMreserveMount::InsertMountedReservation(centraldb::Connection& db, int32_t mediaGroupId, int32_t volumeId,
                                                    std::string const& client, int64_t& reservationId) {
    CYjError err = db.Exec("INSERT INTO mm_reservation (group_id, volume_id, client, job_id, token, rcid, mounted)"
                           " VALUES (?, ?, ?, ?, ?, ?, 1)",
                           {int64_t{mediaGroupId}, int64_t{volumeId}, client, int64_t{getContextId()},
                            std::string(m_szToken), int64_t{m_iRCID}});
    if (!err.IsError()) reservationId = db.LastInsertId();
    return err;
}

void ZQMMreserveMount::TakeVolume(ZQMMGroupVolume const& vol) {
    m_res.volumeId = vol.volumeId;
    m_res.mediaType = vol.mediaType;
    m_res.mountPoint = vol.mediaType == ZQMMGroups::kDiskMediaType ? ZQMMGroups::VolumeFolder(vol) : vol.mountPath;
    m_res.mountPathId = vol.mountPathId;
    m_res.blockSizeKB = vol.blockSizeKB;
    m_res.driveId = vol.driveId;
    m_res.drivePoolId = vol.drivePoolId;
    m_res.hardwareCompression = vol.hardwareCompression;
    m_res.sidbFlags = vol.sidbFlags;
    m_res.hardwareEncryption = vol.hardwareEncryption;
    m_res.encryptChunkMapTrailer = vol.encryptChunkMapTrailer;
    ZqWipe(m_res.mediaHardwareKey);
    m_res.mediaHardwareKey.clear();
    m_res.hasDriveDetails = true;
    m_res.driveDetails.m_nDriveId = vol.driveId;
    m_sidbInfo.flags = vol.sidbFlags;
}

// ---- mounting for reading ----

int ZQMMreserveMount::ReserveAndMount(char const* op, std::string detail, char const* client, int32_t volumeId) {
    if (m_bIndexRestore) detail += " index";
    if (FailIfPlanned(op, std::move(detail))) return -1;
    std::string const who = client ? client : "";
    centraldb::Connection db;
    std::optional<ZQMMGroupVolume> vol;
    if (BeginOnVolume(db, volumeId, vol) != 0) return -1;
    int64_t reservationId = 0;
    CYjError err = InsertMountedReservation(db, vol->mediaGroupId, volumeId, who, reservationId);
    err = CommitOrAbandon(db, err);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    m_res.reservationId = static_cast<int32_t>(reservationId);
    m_res.curVolReserved = true;
    TakeVolume(*vol);
    return 0;
}

int ZQMMreserveMount::reserveMountVol(char const* client, int32_t volumeId, int flags) {
    std::string const detail = std::string(client ? client : "") + " " + std::to_string(volumeId) + " " +
                               std::to_string(flags);
    return ReserveAndMount(zqcontrol::server::kOpZQMMreserveMountReserveMountVol, detail, client, volumeId);
}

int ZQMMreserveMount::reserveMountVol(char const* client, int32_t drivePoolId, int32_t volumeId, int flags) {
    std::string const detail = std::string(client ? client : "") + " pool " + std::to_string(drivePoolId) + " " +
                               std::to_string(volumeId) + " " + std::to_string(flags);
    return ReserveAndMount(zqcontrol::server::kOpZQMMreserveMountReserveMountVol, detail, client, volumeId);
}

int ZQMMreserveMount::Exchange(char const* op, std::string detail, int32_t newVolumeId, int32_t reservationId,
                               int rcid) {
    if (FailIfPlanned(op, std::move(detail))) return -1;
    centraldb::Connection db;
    CYjError err;
    std::optional<ZQMMGroupVolume> vol = QueryVolume(db, "WHERE volume_id = ?", {int64_t{newVolumeId}}, err);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    if (!vol) return Fail(MMErr::kVolumeNotFound, "Volume " + std::to_string(newVolumeId) + " does not exist");
    std::vector<centraldb::Row> rows;
    err = db.Query("UPDATE mm_reservation SET volume_id = ?, mounted = 0 WHERE reservation_id = ?"
                   " RETURNING reservation_id",
                   {int64_t{newVolumeId}, int64_t{reservationId}}, rows);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    if (rows.empty()) return Fail(MMErr::kBadParameter, "No reservation " + std::to_string(reservationId));
    int newRcid = rcid;
    if (auto scripted = zqcontrol::Script::Pop(zqcontrol::server::kOpZQMMreserveMountExchangeVolReserve))
        newRcid = static_cast<int>(std::strtol(scripted->c_str(), nullptr, 10));
    m_iRCID = newRcid;
    (void)db.Exec("UPDATE mm_reservation SET rcid = ? WHERE reservation_id = ?",
                  {int64_t{newRcid}, int64_t{reservationId}});
    return 0;
}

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

int ZQMMreserveMount::mountVol(char const* client, int32_t volumeId, int flags) {
    std::string const who = client ? client : "";
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountMountVol,
                      who + " " + std::to_string(volumeId) + " " + std::to_string(flags)))
        return -1;
    centraldb::Connection db;
    std::optional<ZQMMGroupVolume> vol;
    if (BeginOnVolume(db, volumeId, vol) != 0) return -1;
    std::vector<centraldb::Row> rows;
    CYjError err = db.Query("UPDATE mm_reservation SET volume_id = ?, mounted = 1 WHERE reservation_id = ?"
                            " RETURNING reservation_id",
                            {int64_t{volumeId}, int64_t{m_res.reservationId}}, rows);
    int64_t reservationId = m_res.reservationId;
    if (!err.IsError() && rows.empty())
        err = InsertMountedReservation(db, vol->mediaGroupId, volumeId, who, reservationId);
    err = CommitOrAbandon(db, err);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    m_res.reservationId = static_cast<int32_t>(reservationId);
    TakeVolume(*vol);
    return 0;
}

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
    err = CommitOrAbandon(db, err);
    if (err.IsError()) return Fail(FXErrorUtil::Number(err), err.AsString());
    return 0;
}

int ZQMMreserveMount::getMntPnt(char* buffer, int size) {
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountGetMntPnt, std::to_string(m_res.volumeId))) return -1;
    if (!buffer || size < 1) return Fail(MMErr::kBadParameter, "No buffer for the mount point");
    if (m_res.mountPoint.empty()) return Fail(MMErr::kNoVolumeMounted, "No volume is mounted");
    std::strncpy(buffer, m_res.mountPoint.c_str(), static_cast<size_t>(size));
    return 0;
}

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

int ZQMMreserveMount::checkMediaFound(int volumeId, bool& found) {
    found = false;
    if (FailIfPlanned(zqcontrol::server::kOpZQMMreserveMountCheckMediaFound, std::to_string(volumeId))) return -1;
    found = ScriptedFlag(zqcontrol::server::kOpZQMMreserveMountCheckMediaFound).value_or(true);
    return 0;
}

// ---- media groups ----

std::string ZQMMGroups::VolumeFolder(ZQMMGroupVolume const& volume) {
    return volume.mountPath + "/V_" + std::to_string(volume.volumeId);
}

CYjError ZQMMGroups::AddGroup(int32_t mediaGroupId) {
    centraldb::Connection db;
    return db.Exec("INSERT OR IGNORE INTO mm_group (group_id) VALUES (?)", {int64_t{mediaGroupId}});
}

CYjError ZQMMGroups::SetChunkSizeMB(int32_t mediaGroupId, int64_t chunkSizeMB) {
    centraldb::Connection db;
    return db.Exec("UPDATE mm_group SET chunk_size_mb = ? WHERE group_id = ?",
                   {std::max<int64_t>(chunkSizeMB, 0), int64_t{mediaGroupId}});
}

CYjError ZQMMGroups::AddVolume(ZQMMGroupVolume const& v) {
    if (v.mediaType == kDiskMediaType) {
        std::error_code ec;
        std::filesystem::create_directories(VolumeFolder(v), ec);
        if (ec)
            return FXErrorUtil::Make(FXCODELOCATION, FXErrorUtil::kFamilyErrNo, ec.value(),
                                     "Cannot create the volume folder " + VolumeFolder(v));
    }
    centraldb::Connection db;
    return db.Exec("INSERT INTO mm_volume (volume_id, group_id, media_type, mount_path, mount_path_id, block_kb,"
                   " media_id, drive_id, drive_pool_id, hw_compression, sidb_flags, state, next_vol_flag,"
                   " next_vol_mode, media_attrs, hw_encryption, hw_enc_trailer)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {int64_t{v.volumeId}, int64_t{v.mediaGroupId}, int64_t{v.mediaType}, v.mountPath,
                    int64_t{v.mountPathId}, v.blockSizeKB, v.mediaId, int64_t{v.driveId}, int64_t{v.drivePoolId},
                    int64_t{v.hardwareCompression ? 1 : 0}, int64_t{v.sidbFlags}, int64_t{v.state},
                    int64_t{v.nextVolFlag}, int64_t{v.nextVolMode}, v.mediaAttributes,
                    int64_t{v.hardwareEncryption ? 1 : 0}, int64_t{v.encryptChunkMapTrailer ? 1 : 0}});
}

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
        if (!ArchiveManagerDS().getNetworkPassword(password).IsError() && !password.empty() &&
            RAND_bytes(key, sizeof key) == 1) {
            try {
                text = Zqc::bin2hex(Zqc::wrapKey(Zqc::netEncrypt(ZqcBucket(key, sizeof key), password.c_str())));
            } catch (ZqException const&) {
                text.clear();
            }
        }
        ZqWipe(key, sizeof key);
        ZqWipe(password);
        if (text.empty()) {
            db.Rollback();
            return ZQMMreserveMount::kKeyFailure;
        }
        err = db.Exec("UPDATE mm_volume SET hw_key_text = ? WHERE volume_id = ?", {text, int64_t{volumeId}});
    }
    err = CommitOrAbandon(db, err);
    if (err.IsError()) {
        ZqWipe(text);
        return ZQMMreserveMount::kKeyFailure;
    }
    return text;
}

CYjError ZQMMGroups::SetVolumeState(int32_t volumeId, int32_t state) {
    centraldb::Connection db;
    return db.Exec("UPDATE mm_volume SET state = ? WHERE volume_id = ?", {int64_t{state}, int64_t{volumeId}});
}

std::optional<ZQMMGroupVolume> ZQMMGroups::Volume(int32_t volumeId) {
    centraldb::Connection db;
    CYjError err;
    return QueryVolume(db, "WHERE volume_id = ?", {int64_t{volumeId}}, err);
}

int32_t ZQMMGroups::ActiveVolume(int32_t mediaGroupId) {
    centraldb::Connection db;
    CYjError err;
    auto v = QueryVolume(db, "WHERE group_id = ? AND state = ?", {int64_t{mediaGroupId}, int64_t{kActive}}, err);
    return v ? v->volumeId : 0;
}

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
