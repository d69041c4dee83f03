// The data mover's registry settings and host identity.
#include "DataMover2/DataMoverBase.h"
#include "common/DmJobTypes.h"
#include "platform/config/ZQPlatformInfo.h"

namespace {

constexpr char kStartMonitor[] = "DataMoverStartMonitoringThread";
constexpr char kDoNotStartMonitor[] = "DataMoverDoNotStartMonitoringThread";
constexpr char kMonitorRetry[] = "DataMoverMonitorThreadRetryValue";
constexpr char kMonitorSleepMins[] = "DataMoverMonitorThreadSleepValueMins";
constexpr char kEnableWriteRetry[] = "DataMoverMaxEnableWriteRetry";
constexpr char kMaxWriteRetry[] = "DataMoverMaxWriteRetryValue";
// This and the other two defaults apply when the setting is absent and also when it is stored as
// 0.
constexpr int kDefaultMonitorRetry = 5;
constexpr int kDefaultMonitorSleepMins = 10;
constexpr int kDefaultMaxWriteRetry = 5;

}  // namespace

// Fills the limits that RetryMount and its helpers work by, so it has to run before they are
// consulted. The mount limit is set twice, first from the cargohost settings and then, in mode 2,
// from a separate value.
void DataMoverBaseTapeCat::GetMountRetryValuesFromRegistry() {
    ZQPlatformInfo info(nullptr);
    {
        ZQPI_Cargohost cargohost(nullptr);
        ZQPI_Focus focus;
        // A result of 0 is failure. The early return leaves every setting, including the monitor
        // and write-retry ones further down, at the value it had before the call.
        if (cargohost.setFocus(focus.getFocus()) == 0) {
            ZQlog(m_pLogDef, -1, " %s : Failed to Set Cargohost Platform Info focus",
                  "DataMoverBase::GetMountRetryValuesFromRegistry");
            return;
        }
        // Negative settings are raised to 0, which the retry code gives its own meaning: no
        // counted retry for a backup, and the default sleep for the time.
        m_iMaxMountRetry = std::max(cargohost.getDMMaxMountRetry(true), 0);
        m_iMountRetrySleepMins = std::max(cargohost.getDMMaxRetrySleepTime(true), 0);
        // Reading the settings again also gives back the full allowance of mount retries.
        m_iMountRetryCount = 0;
        m_iMaxReadRetry = std::max(cargohost.getDMMaxReadRetry(), 0);
        int const wait = cargohost.getDMWaitTimeBeforeChunkClose();
        // All negative values are folded into -1 while 0 is kept as a real setting: -5 becomes -1,
        // 0 stays 0 and 30 stays 30.
        m_iWaitBeforeChunkCloseSec = wait < 0 ? -1 : wait;
        m_bCloseChunkImmediately = cargohost.getDMCloseChunkImmediately();
    }

    // Tells whether the setting exists and stores its number in value, which is shared by all the
    // lookups below, so it must be used before the next one.
    auto present = [&](char const* name, unsigned long& value) {
        return info.getNumber(ZqRegNames::kCargohost, name, &value) != 0;
    };
    unsigned long value = 0;

    bool const auxCopy = m_iMediaAMId != 0;
    bool const ddbRecon = (m_jobModeFlags & DM_JOB_MODE_DDB_RECON_READER) != 0;
    // The rules run from here in order and stop at the first that applies: a DDB recon reader
    // needs no job type lookup, and the cloud laptop question is asked only when neither job rule
    // matched.
    bool offByRule = ddbRecon;
    if (!offByRule) {
        int const jobType = GetJobType(m_jobContext.jobId);
        offByRule = (jobType == DmJobType::kKiteCopy && auxCopy && m_jobContext.rcid == 0) ||
                    (GetJobType(m_jobContext.jobId) == DmJobType::kNoMonitorAuxCopy && auxCopy);
    }
    if (!offByRule) offByRule = info.IsCloudLaptopClient() == 1;

    if (offByRule) {
        m_bStartMonitor = false;
        // Only the presence of the setting counts, so a stored 0 also starts the monitor. The
        // opposite setting in the other branch works the same way.
        if (present(kStartMonitor, value)) {
            m_bStartMonitor = true;
            ZQlog(m_pLogDef, 1, "Monitoring thread WILL BE STARTED while using %s once the media is mounted.",
                  m_bMuxEnabled ? "SDT Mode" : "Dedupe DB Synch Job");
        } else if (m_bMuxEnabled) {
            ZQlog(m_pLogDef, 1, "Monitoring thread WILL NOT BE STARTED while using SDT Mode.");
        } else {
            ZQlog(m_pLogDef, 1, "Monitoring thread WILL NOT BE STARTED for %s.",
                  ddbRecon ? "DDB Recon reader" : "Kite Copy reader.");
        }
    } else {
        m_bStartMonitor = true;
        if (present(kDoNotStartMonitor, value)) {
            m_bStartMonitor = false;
            ZQlog(m_pLogDef, 1, "Monitoring thread WILL NOT BE STARTED started once the media is mounted");
        }
    }

    // The lookup stands first in the condition because it fills value; the zero test would
    // otherwise see the number left by an earlier lookup.
    m_iMonitorThreadRetryValue =
        present(kMonitorRetry, value) && value != 0 ? static_cast<int32_t>(value) : kDefaultMonitorRetry;
    m_iMonitorThreadSleepMins =
        present(kMonitorSleepMins, value) && value != 0 ? static_cast<int32_t>(value) : kDefaultMonitorSleepMins;
    // Enabled by presence alone, whatever number is stored.
    m_bWriteRetryEnabled = present(kEnableWriteRetry, value);
    m_iMaxWriteRetry =
        present(kMaxWriteRetry, value) && value != 0 ? static_cast<int32_t>(value) : kDefaultMaxWriteRetry;
    // Must follow the cargohost settings because it replaces the limit read there. When the value
    // is absent the limit becomes 0, which RetryRestoreMount takes as retrying without a count.
    if (m_iMode == 2)
        m_iMaxMountRetry = present(ZqRegNames::kDMReadMaxMountRetry, value) ? static_cast<int32_t>(value) : 0;

    ZQlog(m_pLogDef, 1,
          "DataMoverMaxMountRetryValue [%d] DataMoverMaxMountRetrySleepTime [%d] DataMoverMaxReadRetryValue [%d] "
          "DataMoverWaitTimeBeforeChunkCloseInSec [%d] DataMoverCloseChunkImmediately [%d]  ",
          m_iMaxMountRetry, m_iMountRetrySleepMins, m_iMaxReadRetry, m_iWaitBeforeChunkCloseSec,
          m_bCloseChunkImmediately ? 1 : 0);
    if (m_bStartMonitor)
        ZQlog(m_pLogDef, 1, "DataMoverMonitorThreadRetryValue [%d], DataMoverMonitorThreadSleepValueMins[%d]",
              m_iMonitorThreadRetryValue, m_iMonitorThreadSleepMins);
    if (m_bWriteRetryEnabled) ZQlog(m_pLogDef, 1, "DataMoverMaxWriteRetryValue [%d]", m_iMaxWriteRetry);
}

// On failure value is set to 0, so only the return value tells a missing setting from a stored 0.
bool DataMoverBaseTapeCat::getNumberFromReg(char const* section, char const* name, unsigned long& value) {
    ZQPlatformInfo info(nullptr);
    if (info.getNumber(section, name, &value) == 0) {
        value = 0;
        return false;
    }
    return true;
}

// The name is cleared first, so a caller that gets false holds an empty string and not an earlier
// name.
bool DataMoverBaseTapeCat::GetArdhiverName(std::string& name) {
    name.clear();
    ZQPI_Cargohost cargohost(nullptr);
    ZQPI_Focus focus;
    if (cargohost.setFocus(focus.getFocus()) == 0) {
        ZQlog(m_pLogDef, -1, "Failed to Set Cargohost Platform Info focus");
        return false;
    }
    char const* host = cargohost.getArdhiverHostName();
    // Null is tested before the first character is read, and an empty host name counts as failure
    // too.
    if (!host || !*host) {
        ZQlog(m_pLogDef, -1, "Failed to Get Cargohost's Ardhive Host Name");
        return false;
    }
    name = host;
    return true;
}

// Copies the host name already held in the object, with no lookup, and so always returns true,
// even if that name is empty.
bool DataMoverBaseTapeCat::GetCargohostClientHostName(std::string& name) {
    name = m_cargohostHostName;
    return true;
}
