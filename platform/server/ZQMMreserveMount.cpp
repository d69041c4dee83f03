#include "platform/server/ZQMMreserveMount.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/control/ZqControl.h"
#include "platform/control/ZqFaultError.h"
#include "platform/server/ZQMediaManager.h"

namespace {

bool Call(char const* op) { return zqcontrol::RecordedCall(op, {}).has_value(); }

}  // namespace

// ---- reservation ----

ZQMMreserveMount::ZQMMreserveMount(MLMMessageInstance* instance) : m_pInstance(instance) {}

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

void ZQMMreserveMount::doNotReserveNextVolume() { Call(zqcontrol::server::kOpZQMMreserveMountDoNotReserveNextVolume); }


// ---- last error ----

int ZQMMbase::GetLastError(char* text, size_t size) const {
    if (text && size > 0) {
        size_t const n = std::min(size - 1, m_sLastError.size());
        std::memcpy(text, m_sLastError.data(), n);
        text[n] = '\0';
    }
    return m_iLastError;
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
    if (auto e = FailedCall(ZQMMreserveMountOps::kUnmountVol, detail)) {
        SetLastError(MMNumber(*e), TextOf(*e));
        return GetLastError();
    }
    return 0;
}

int ZQMMreserveMount::unmountUnreserveVol(char const* clientName, int32_t drivePoolId, int32_t volumeId,
                                          int32_t reservationId, int flags) {
    std::string const detail = std::string(clientName ? clientName : "") + " " + std::to_string(drivePoolId) + " " +
                               std::to_string(volumeId) + " " + std::to_string(reservationId) + " " +
                               std::to_string(flags) + (m_bIndexRestore ? " index" : "");
    if (auto e = FailedCall(ZQMMreserveMountOps::kUnmountUnreserveVol, detail)) {
        SetLastError(MMNumber(*e), TextOf(*e));
        return GetLastError();
    }
    return 0;
}

void ZQMMreserveMount::setIsIndexRestore(bool indexRestore) {
    zqcontrol::Recorder::Record(ZQMMreserveMountOps::kSetIsIndexRestore, indexRestore ? "1" : "0");
    m_bIndexRestore = indexRestore;
}

int ZQMMreserveMount::setDriveStateOffline(int reason) {
    if (auto e = FailedCall(ZQMMreserveMountOps::kSetDriveStateOffline, std::to_string(reason))) {
        SetLastError(MMNumber(*e), TextOf(*e));
        return GetLastError();
    }
    return 0;
}

void ZQMMreserveMount::setMLMMsgInstance(MLMMessageInstance* instance) {
    zqcontrol::Recorder::Record(ZQMMreserveMountOps::kSetMLMMsgInstance);
    m_pInstance = instance;
}

int ZQMMreserveMount::isReservationValidForResvOrRCIDList(MMRCIdAndResvIdInfo const* requests, int count,
                                                          MMRCIdAndResvIdIsValidInfo** results) {
    std::string detail;
    for (int i = 0; requests && i < count; ++i) {
        if (!detail.empty()) detail += ' ';
        detail += std::to_string(requests[i].resvId);
    }
    std::optional<CYjError> failure = FailedCall(ZQMMreserveMountOps::kIsReservationValid, detail);
    int rc = 0;
    if (failure) {
        SetLastError(MMNumber(*failure), TextOf(*failure));
        rc = GetLastError();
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
