// Chunk limits, progress-update intervals, the central server's version, and the slots a
// data mover on plain media answers only with a log line.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverParams.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/ApplicationManager.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/ZQMMreserveMount.h"

namespace {

// Works out how large a chunk may grow and how often progress is reported, and finds the central
// server's version. A chunk size in the registry wins, then one from the reservation, then the
// disk default or, for tape, the caller's size; the application manager is asked only when these
// give nothing. Intervals come from the registry for auxiliary copies and otherwise from the chunk
// info or the application manager, with fixed defaults behind them. The extent and volume-lock
// methods at the end do no work beyond logging.
constexpr char kDMMBChunkSize[] = "DMMBCHUNKSIZE";
constexpr char kAuxJMUpdateInterval[] = "AUXJMUPDATEINTERVALSEC";
constexpr char kAHVersion[] = "AHVersion";
// The largest megabyte count whose bytes fit a signed 64-bit number: 8796093022207, since the
// shift by 20 bits multiplies by 1048576.
constexpr long long kMaxChunkSizeMB = LLONG_MAX >> 20;
constexpr uint32_t kMountPathLargeChunks = 0x40;
constexpr int kSizeInterval = 100;
constexpr int kDefaultTimeIntervalSec = 300;
constexpr int kAuxCopyTimeIntervalSec = 900;
// One above the general default of 300, so a registry value must exceed that default to be
// accepted for auxiliary copies.
constexpr int kMinAuxCopyTimeIntervalSec = 301;

bool IsTape(int mediaType) { return mediaType >= 1 && mediaType <= DataMoverBaseTapeCat::kMediaTypeMaxTape; }

// A decimal text as a 64-bit number; anything else reads as 0.
long long DecimalText(std::string const& text) {
    char* end = nullptr;
    long long const v = std::strtoll(text.c_str(), &end, 10);
    // The end pointer stays at the start only when no number was found. Trailing text is ignored,
    // so "512abc" gives 512 while "abc" gives 0. A number too large for 64 bits comes back as
    // LLONG_MAX, which the callers' range checks reject.
    return end == text.c_str() ? 0 : v;
}

}  // namespace

// chunkSize comes in as megabytes and goes out as bytes, so a result must not be passed in again.
// On -1 it is left unchanged. The two intervals are filled in only when timeInterval is below 1;
// otherwise both stay as the caller set them.
int DataMoverBaseTapeCat::getMaxChunkSizeAndUpdationValues(int appType, int appId, long long& chunkSize,
                                                           int& sizeInterval, int& timeInterval) {
    if (!m_MediaObject) {
        m_bErrorOccured = true;
        ZQlog(m_pLogDef, 1, "The media object is NULL");
        return -1;
    }
    unsigned long regSize = 0;
    // A negative number in the registry is no size at all, like 0.
    long long const fromRegistry =
        getNumberFromReg(ZqRegNames::kCargohost, kDMMBChunkSize, regSize) ? static_cast<long long>(regSize) : 0;
    long long sizeMB = chunkSize;
    if (fromRegistry > 0) {
        ZQlog(m_pLogDef, 1, "Using DMMBCHUNKSIZE from Registry. Chunk Size = %d MB.", static_cast<int>(fromRegistry));
        sizeMB = fromRegistry;
    } else {
        // Tape keeps the size the caller passed in. For other media that size is replaced by one
        // of two disk defaults, chosen by a mount path attribute.
        if (!IsTape(m_iMediaType)) {
            bool const large =
                m_zqmmReserveMount && (m_zqmmReserveMount->getMountPathAttributes() & kMountPathLargeChunks) != 0;
            sizeMB = large ? kLargeDiskChunkSizeMB : kDiskChunkSizeMB;
        }
        long long const reserved = GetReservationChunkSizeMB();
        if (reserved > 0) {
            sizeMB = reserved;
        } else if (sizeMB <= 0) {
            ZQGlobalParam param;
            std::string text;
            if (param.getChunkSizeMB(appType, text).IsError()) {
                ZQlog(m_pLogDef, 1,
                      "Failed to get the chunksize from the App Mgr table for the app Type [%d]. Using default "
                      "Chunk size of [%d] MB",
                      appType, static_cast<int>(kDefaultChunkSizeMB));
                sizeMB = kDefaultChunkSizeMB;
            } else {
                sizeMB = DecimalText(text);
                // A size whose bytes a 64-bit count cannot hold is as wrong as none.
                if (sizeMB <= 0 || sizeMB > kMaxChunkSizeMB) {
                    ZQlog(m_pLogDef, 1, "**ERROR** The chunksize returned by appmanager is incorrect for app Id %d",
                          appId);
                    return -1;
                }
            }
        }
    }
    ZQlog(m_pLogDef, 1, "The size of the chunk will be around %lld MB", sizeMB);
    // One megabyte is taken off the nominal size: 4096 MB becomes 4095, or 4293918720 bytes. A
    // size of 1 is kept, as it would otherwise drop to 0.
    if (sizeMB > 1) --sizeMB;
    chunkSize = sizeMB << 20;
    if (timeInterval < 1) getAppManagerUpdationValues(appType, appId, sizeInterval, timeInterval, nullptr);
    return 0;
}

// Returns 0 on every path, because each failure falls back to the default time. Only the time is
// asked for; the size interval is a constant. The caller may pass its own param or null.
int DataMoverBaseTapeCat::getAppManagerUpdationValues(int appType, int appId, int& sizeInterval,
                                                      int& timeInterval, ZQGlobalParam* param) {
    sizeInterval = 0;
    timeInterval = 0;
    std::unique_ptr<ZQGlobalParam> own;
    if (!param) {
        // Only an object created here is freed on return; one passed in stays the caller's. If the
        // allocation fails, the defaults are used without asking.
        own.reset(new (std::nothrow) ZQGlobalParam);
        param = own.get();
    }
    sizeInterval = kSizeInterval;
    if (!param) {
        timeInterval = kDefaultTimeIntervalSec;
        return 0;
    }
    std::string text;
    if (param->getUpdateIntervalSec(appType, text).IsError()) {
        ZQlog(m_pLogDef, 1,
              "Failed to get the UpdateInterValSec from the App Mgr table for the app Type [%d]. Using default "
              "time of [%d] seconds",
              appType, kDefaultTimeIntervalSec);
        timeInterval = kDefaultTimeIntervalSec;
        return 0;
    }
    long long const v = DecimalText(text);
    // Checked before the cast to int, which could not hold more than INT_MAX. A text of "0" or one
    // without digits also ends up at 300 seconds.
    if (v < 1 || v > INT_MAX) {
        ZQlog(m_pLogDef, 1, "**ERROR** The updateInterValSec returned by appmanager is incorrect for app Id %d",
              appId);
        ZQlog(m_pLogDef, 1, "AppType=%d, Using default time of [%d] seconds", appType, kDefaultTimeIntervalSec);
        timeInterval = kDefaultTimeIntervalSec;
        return 0;
    }
    timeInterval = static_cast<int>(v);
    return 0;
}

int DataMoverBaseTapeCat::GetSizeAndTimeUpdationValues(int afId, int& sizeInterval, int& timeInterval,
                                                       _JobContext* jobContext) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);

    // Auxiliary copies do not consult the chunk info and always return 0. For other movers a
    // failed lookup returns -1 but still fills in the defaults, so both intervals are usable
    // either way.
    if (m_userApplicationType == DM_USER_APPLN_AUX_COPY) {
        sizeInterval = kSizeInterval;
        unsigned long v = 0;
        bool const found = getNumberFromReg(ZqRegNames::kCargohost, kAuxJMUpdateInterval, v);
        long long const sec = found ? static_cast<long long>(v) : 0;
        // An interval the report's int cannot hold is no more usable than a short one.
        bool const usable = sec >= kMinAuxCopyTimeIntervalSec && sec <= INT_MAX;
        // A registry value of 300 gives 900, while 301 and 1200 are taken as they are.
        timeInterval = usable ? static_cast<int>(sec) : kAuxCopyTimeIntervalSec;
        return 0;
    }
    if (!m_chunkInfo.getJobManagerUpdationValues(afId, sizeInterval, timeInterval)) {
        sizeInterval = kSizeInterval;
        timeInterval = kDefaultTimeIntervalSec;
        return -1;
    }
    return 0;
}

// Tries the registry first and the central server second. With a non-null buffer and a length of
// at least 1, the buffer ends up terminated on every path, and it is empty when both sources fail.
int DataMoverBaseTapeCat::getArdhiveVersion(char* buffer, int length) {
    if (!buffer || length < 1) return -1;
    ZQPlatformInfo info(nullptr);
    if (info.getString(ZqRegNames::kCargohost, kAHVersion, buffer, static_cast<unsigned long>(length)) != 0 &&
        buffer[0] != '\0') {
        ZQlog(m_pLogDef, 2, "Ardhive Version is %s", buffer);
        return 0;
    }
    // Discards whatever the registry read may have left behind, so a failure below does not hand
    // back a partial version.
    buffer[0] = '\0';
    ZQlog(m_pLogDef, 2, "Ardhive Version is not in the registry. Asking the central server");
    std::string version;
    if (GetAHReleaseVersion(version) != 0) {
        SetErrorString("**ERROR** Failed to get the Tesmar version string");
        return -1;
    }
    // A longer version is cut to fit: with length 8 and ten characters, seven are copied and the
    // last byte holds the terminator.
    size_t const n = std::min(version.size(), static_cast<size_t>(length - 1));
    std::memcpy(buffer, version.data(), n);
    buffer[n] = '\0';
    ZQlog(m_pLogDef, 2, "Ardhive Version is %s", buffer);
    return 0;
}

void DataMoverBaseTapeCat::SetSequenceNumber(long long sequenceNumber) { m_llSequenceNumber = sequenceNumber; }

void DataMoverBaseTapeCat::SetAuxCopyDrivePoolId(int drivePoolId) { m_iAuxCopyDrivePoolId = drivePoolId; }

// Reports failure to the caller, as RestoreExtents does, and leaves the output arguments
// untouched.
int DataMoverBaseTapeCat::BackupExtents(int, unsigned char const*, unsigned long long&, bool&) {
    ZQlog(m_pLogDef, 1, "DataMoverBase::BackupExtents has been called.. it is wrong");
    return -1;
}

void DataMoverBaseTapeCat::SetCheckVolumeLock(bool) {
    ZQlog(m_pLogDef, 1, "DataMoverBase::SetCheckVolumeLock has been called.. it is wrong");
}

int DataMoverBaseTapeCat::RestoreExtents(ExtentsHdr_t*, Extent_t*) {
    ZQlog(m_pLogDef, 1, "DataMoverBase::RestoreExtents has been called.. it is wrong");
    return -1;
}

// Answers 0 after logging, unlike the extent methods with their -1. No lock is taken, and
// UnlockVolume likewise releases none.
int DataMoverBaseTapeCat::LockVolume(char*, int, long) {
    ZQlog(m_pLogDef, 1, "DataMoverBase::LockVolume has been called.. it is wrong");
    return 0;
}

int DataMoverBaseTapeCat::UnlockVolume(char*, int, long) {
    ZQlog(m_pLogDef, 1, "DataMoverBase::UnlockVolume has been called.. it is wrong");
    return 0;
}
