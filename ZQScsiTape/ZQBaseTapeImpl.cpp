/*
 * Supplies what the tape device classes share: default answers for optional operations, a
 * last-error record, log lines prefixed with the access path, and a lock named by the drive's
 * serial number. postOpenLock takes that lock through TakeDriveLock, which asks the virtual
 * GetDeviceSerialNumber for the name, and preCloseLock gives it back. Between the two calls
 * m_pDriveLock owns the lock object and m_lockName marks it as held.
 */
#include "ZQScsiTape/ZQBaseTapeImpl.h"

#include <memory>

#include "platform/base/MDLock.h"
#include "platform/server/MMErrorCodes.h"

ZQBaseTapeImpl::ZQBaseTapeImpl(std::string const& accessPath, long long const& jobToken)
    : m_accessPath(accessPath), m_jobToken(jobToken) {}

// m_accessPath stays empty here, so log lines start with "Device [] - " unless a derived class
// fills it in.
ZQBaseTapeImpl::ZQBaseTapeImpl(int scsiAddress, long long const& jobToken)
    : m_scsiAddress(scsiAddress), m_jobToken(jobToken) {}

// The drive lock is the derived destructor's to give back (preCloseLock runs first there).
ZQBaseTapeImpl::~ZQBaseTapeImpl() = default;

bool ZQBaseTapeImpl::QueryPRReg(std::vector<std::string>&) { return false; }
bool ZQBaseTapeImpl::QueryPRRsrv(std::string&, unsigned long&) { return false; }
bool ZQBaseTapeImpl::Register_PR(std::string const&, bool) { return false; }
bool ZQBaseTapeImpl::Reserve_PR(std::string const&) { return false; }
bool ZQBaseTapeImpl::Clear_PR(std::string const&, std::string const&, unsigned char) { return false; }
bool ZQBaseTapeImpl::ReserveDrive() { return false; }
bool ZQBaseTapeImpl::ReleaseDrive() { return false; }
bool ZQBaseTapeImpl::ResetDrive() { return false; }
// True here does not mean the tape moved: a device that must really position has to override this.
bool ZQBaseTapeImpl::DoPositionToEOD() { return true; }
bool ZQBaseTapeImpl::GetDeviceSerialNumber(std::string&) { return false; }
bool ZQBaseTapeImpl::EraseTape(bool) { return true; }
bool ZQBaseTapeImpl::CleanDrive(unsigned long) { return true; }

bool ZQBaseTapeImpl::SetBlockSize(unsigned long size) {
    m_blockSize = size;
    return true;
}

bool ZQBaseTapeImpl::TapeAlertSupport() { return false; }
// The last file mark is left unwritten, so the caller's starting value survives a true result.
bool ZQBaseTapeImpl::ForwardToEODForWorm(int, int&) { return true; }
int ZQBaseTapeImpl::GetHandle() const { return m_scsiAddress; }

void ZQBaseTapeImpl::SetErrorCode(unsigned long code, std::string const& text) {
    m_lastErrorCode = code;
    m_lastErrorText = text;
}

unsigned long ZQBaseTapeImpl::GetLastErrorCode(std::string& text) const {
    text = m_lastErrorText;
    return m_lastErrorCode;
}

void ZQBaseTapeImpl::LogEventMessage(int level, std::string const& text) {
    std::string const line = "Device [" + m_accessPath + "] - " + text;
    // Passing the text as an argument keeps a percent sign in it from being read as a format
    // directive.
    m_log.debugLvl(nullptr, level, m_jobToken, "%s", line.c_str());
}

bool ZQBaseTapeImpl::isAITWormCartridge(int&) { return false; }
bool ZQBaseTapeImpl::is3592WormCartridge(int&) { return false; }
bool ZQBaseTapeImpl::isSTKVolSafeWormCartridge(int&) { return false; }
bool ZQBaseTapeImpl::isDLTWormCartridge(int&) { return false; }
bool ZQBaseTapeImpl::isLTOWormCartridge(int&) { return false; }
bool ZQBaseTapeImpl::convertToWormCartridge(int) { return false; }

ZQBaseTapeImpl::LockOutcome ZQBaseTapeImpl::TakeDriveLock(std::string& serial) {
    LockOutcome outcome = LockOutcome::NotObtained;
    try {
        // Tested before the old lock is touched, so a missing serial leaves an earlier lock in
        // place. Without an override of GetDeviceSerialNumber the outcome is NoSerial.
        if (!GetDeviceSerialNumber(serial) || serial.empty()) {
            LogEventMessage(3, "Failed to get serial number in ZQBaseTapeImpl::postOpenLock().");
            return LockOutcome::NoSerial;
        }
        // A second open without a close still owns a lock, which must go before the pointer is
        // overwritten.
        if (m_pDriveLock) {
            m_pDriveLock->unset();
            delete m_pDriveLock;
            m_pDriveLock = nullptr;
            m_lockName.clear();
        }
        m_pDriveLock = new (std::nothrow) MDLock(serial.c_str());
        if (!m_pDriveLock) {
            LogEventMessage(3, "Failed to allocate lock for " + m_accessPath);
            return LockOutcome::NotObtained;
        }
        LogEventMessage(3, "Going to set lock for " + m_accessPath);
        if (m_pDriveLock->set(MDLock::kInfinite)) {
            // Recorded only once set succeeds, because preCloseLock takes an empty name to mean
            // there is nothing to release.
            m_lockName = serial;
            outcome = LockOutcome::Held;
            LogEventMessage(3, "Success to set lock for " + m_accessPath);
        } else {
            LogEventMessage(3, "Failed to set lock for " + m_accessPath);
            delete m_pDriveLock;
            m_pDriveLock = nullptr;
        }
    } catch (...) {
        SetErrorCode(MMErr::kBadParameter, "ZQBaseTapeImpl::postOpenLock() caught the exception.");
        LogEventMessage(-1, m_lastErrorText);
    }
    return outcome;
}

bool ZQBaseTapeImpl::postOpenLock() {
    std::string serial;
    // NoSerial and NotObtained both become false; a derived class that must tell them apart calls
    // TakeDriveLock itself.
    return TakeDriveLock(serial) == LockOutcome::Held;
}

bool ZQBaseTapeImpl::preCloseLock() {
    try {
        if (m_lockName.empty() || !m_pDriveLock) {
            LogEventMessage(3, "Open lock for " + m_accessPath + "has not been initialized.");
            return true;
        }
        m_pDriveLock->unset();
        delete m_pDriveLock;
        // Resetting pointer and name makes a repeated call take the early return instead of
        // deleting twice.
        m_pDriveLock = nullptr;
        m_lockName.clear();
    } catch (...) {
        SetErrorCode(MMErr::kBadParameter, "ZQBaseTapeImpl::preCloseLock() caught the exception.");
        LogEventMessage(-1, m_lastErrorText);
    }
    return true;
}

bool ZQBaseTapeImpl::GetMediaType(int& mediaType) {
    mediaType = m_mediaType;
    return true;
}

bool ZQBaseTapeImpl::setWriteMode(bool) { return true; }
