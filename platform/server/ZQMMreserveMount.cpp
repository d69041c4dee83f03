#include "platform/server/ZQMMreserveMount.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/control/ZqControl.h"
#include "platform/control/ZqFaultError.h"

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

