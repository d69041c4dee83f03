// Whether a failed media-manager call of media acquisition is tried again, the waits for
// a media search, and the operator message for media outside the library. Every sleep is
// on the platform clock and ends early when the host sets the quit flag.
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "common/DmJobTypes.h"
#include "platform/base/ZqTime.h"
#include "platform/log/ZQCHMessageBox.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"

namespace {

// The fixed wait for restores, synthetic fulls and backup errors that shouldBackupRetryOnError
// accepts. The counted backup retry falls back to it only when no sleep time is configured.
constexpr int kMountRetrySleepSec = 120;
// Synthetic fulls have this limit of their own, so the configured m_iMaxMountRetry does not affect
// them.
constexpr int kSynthFullMaxRetry = 5;
// The search loop logs when its poll count divides by this, so at polls 0, 10, 20 and so on.
constexpr int kMediaSearchLogEvery = 10;
constexpr int kOperatorTextSize = 2048;
constexpr int32_t kMessageBoxTimeoutMs = 240000;

// The cast comes before the multiplication, so the product is formed in 64 bits: 120 gives 120000.
// A negative argument would wrap to an enormous wait, so callers must pass zero or more.
uint64_t SecondsToMs(int seconds) { return static_cast<uint64_t>(seconds) * 1000; }

// The result may point into the string's own buffer, so it must be used while that string is alive
// and unchanged, as within the argument list of a single call.
char const* OrDash(std::string const& s) { return s.empty() ? "-" : s.c_str(); }

}  // namespace

// True means the full wait passed with no quit request. Callers treat false as an order to give up
// the mount, not as a shorter sleep.
bool DataMoverBaseTapeCat::SleepUnlessQuit(uint64_t ms) {
    if (m_bQuitFlag) return false;
    if (ZqTime::CurrentMode() == ZqTime::Mode::Manual) {
        ZqTime::SleepMs(ms);
    } else {
        std::unique_lock lk(m_quitMutex);
        // The predicate lets the wait test the flag itself, so a quit set after the check at the
        // top is still seen without relying on the notification alone.
        ZqTime::WaitFor(m_quitCv, lk, ms, [this] { return m_bQuitFlag.load(); });
    }
    // The flag is read again instead of judging by how the wait ended, so a quit that arrives just
    // as the time runs out still gives false.
    return !m_bQuitFlag;
}

// Converts the configured minutes to seconds: 3 gives 180, while 0, meaning not configured, gives
// the fixed 120.
int DataMoverBaseTapeCat::CountedMountRetrySleepSeconds() const {
    return m_iMountRetrySleepMins > 0 ? m_iMountRetrySleepMins * 60 : kMountRetrySleepSec;
}

// True tells the caller to mount again at once, since any waiting has already been done in here.
// The first matching rule decides, so the order of the tests matters: quit flag, synthetic full,
// wrong media, aux copy, media outside the library, and last the rules of the mode.
bool DataMoverBaseTapeCat::RetryMount(int error, int volumeId) {
    long long const jobId = m_jobContext.jobId;
    int const jobType = GetJobType(jobId);
    int const countedSleepSec = CountedMountRetrySleepSeconds();

    if (m_bQuitFlag) {
        ZQlog(m_pLogDef, 1, "Quit flag is set. Mount will not be retried for the MediaManager error [%d] ", error);
        return false;
    }

    // Decided before the error is examined, so a synthetic full never reaches the wrong-media
    // search or the outside-library message.
    if (jobType == DmJobType::kSynthFull) return RetrySynthFullMount(error, jobId);

    if (error == MMErr::kWrongMediaMounted) return WaitForRightMedia(volumeId);

    if (m_userApplicationType == DM_USER_APPLN_AUX_COPY && error == MMErr::kAuxCopyNoRetry) {
        ZQlog(m_pLogDef, 1, "Mount for Aux Copy Job will not be retried for the MediaManager error [%d] ", error);
        return false;
    }

    // The three job types excluded here skip the operator message and go on to the mode rules,
    // where the same error may still be retried.
    if ((error == MMErr::kMediaOutsideLibrary || error == MMErr::kMediaOutsideLibraryC ||
         error == MMErr::kMediaOutsideLibraryB) &&
        jobType != DmJobType::kAuxCopy && jobType != DmJobType::kKiteCopy && jobType != DmJobType::kNasCiFsRestoreHead)
        return WaitForMediaImport(volumeId);

    if (m_iMode == 2) return RetryRestoreMount(error);

    if (m_iMode == 1) {
        ZQlog(m_pLogDef, 1, "Going to check whether the mount should be retried for the above mediamanager error");
        // Tested before the counted retry and without touching m_iMountRetryCount, so an error
        // accepted here uses up no attempt and is retried for as long as the media manager keeps
        // accepting it.
        if (m_zqmmReserveMount->shouldBackupRetryOnError(error)) {
            ZQlog(m_pLogDef, 1,
                  "The backup mount will be retried for the MediaManager error [%d] after sleeping for [%d] seconds ",
                  error, kMountRetrySleepSec);
            SetJobCurrentStateWaiting();
            bool const slept = SleepUnlessQuit(SecondsToMs(kMountRetrySleepSec));
            // The running state is restored before the result of the sleep is tested, so a quit
            // does not leave the job marked as waiting.
            SetJobCurrentStateRunning();
            if (!slept) return false;
            ZQlog(m_pLogDef, 1, "Going to retry the backup Mount");
            return true;
        }
        // With a maximum of 3, the counts 0, 1 and 2 each sleep and retry, and the next failure
        // returns false. A maximum of 0 allows no counted backup retry, whereas for a restore it
        // means no limit.
        if (m_iMountRetryCount < m_iMaxMountRetry) {
            ZQlog(m_pLogDef, 1,
                  "Going to sleep for [%d] seconds before retrying the mount. Already retried mount [%d] times Max "
                  "Retry is [%d] times ",
                  countedSleepSec, m_iMountRetryCount, m_iMaxMountRetry);
            SetJobCurrentStateWaiting();
            bool const slept = SleepUnlessQuit(SecondsToMs(countedSleepSec));
            SetJobCurrentStateRunning();
            if (!slept) return false;
            // Raised only after a complete sleep, so a wait cut short by the quit flag is not
            // counted. The restore and wrong-media paths count before they wait.
            ++m_iMountRetryCount;
            ZQlog(m_pLogDef, 1, "Going to retry the mount once again... ");
            return true;
        }
        return false;
    }

    // Reached only when the mode is neither 1 nor 2; the failing exits of those modes leave the
    // count as it is.
    m_iMountRetryCount = 0;
    ZQlog(m_pLogDef, 1, "Mount will not be retried. Returning a mount failure ");
    return false;
}

// Only the three source-media errors are retried, and any other error ends the mount at once. The
// job state is not switched to waiting during the sleep, unlike in the other retry paths.
bool DataMoverBaseTapeCat::RetrySynthFullMount(int error, long long jobId) {
    ZQlog(m_pLogDef, 1, "Job %lld is a syncthetic full job. The mount will not be retried ", jobId);
    if (error == MMErr::kSourceMediaInterrupted || error == MMErr::kSourceMediaInterruptedB ||
        error == MMErr::kSourceMediaInterruptedC) {
        if (m_iSynthFullRetryCount < kSynthFullMaxRetry) {
            ZQlog(m_pLogDef, 1,
                  "Going to sleep for [%d] seconds before retrying the mount. Already retried mount [%d] times "
                  "Max Retry is [%d] times ",
                  kMountRetrySleepSec, m_iSynthFullRetryCount, kSynthFullMaxRetry);
            if (!SleepUnlessQuit(SecondsToMs(kMountRetrySleepSec))) return false;
            ++m_iSynthFullRetryCount;
            ZQlog(m_pLogDef, 1, "Retrying Mount for SynthFull Job %lld due to Source Media Interruptions ", jobId);
            return true;
        }
        ZQlog(m_pLogDef, 1, "Failing Mount SynthFull Job %lld due to Source Media Interruptions after retry",
              jobId);
        // After five retries the sixth such error fails the mount and clears the count, so a later
        // mount in the same object starts with all five again.
        m_iSynthFullRetryCount = 0;
        return false;
    }
    ZQlog(m_pLogDef, 1, "Job %lld is a syncthetic full job. The mount will not be retried, err: %d", jobId, error);
    return false;
}

// Two gates must pass: the media manager must accept the error as retryable, and the count must
// still be under the limit.
bool DataMoverBaseTapeCat::RetryRestoreMount(int error) {
    ZQlog(m_pLogDef, 1, "Going to check whether the mount should be retried for the above mediamanager error");
    if (!m_zqmmReserveMount->shouldApplicationRetryOnError(error)) {
        ZQlog(m_pLogDef, 1, "The mount will not be retried for the MediaManager error [%d] ", error);
        return false;
    }
    // Zero means no limit here, so the count is neither checked nor raised.
    if (m_iMaxMountRetry == 0) {
        ZQlog(m_pLogDef, 1, "The mount will be retried for the MediaManager error [%d] after sleeping for [%d] seconds.",
              error, kMountRetrySleepSec);
    } else if (m_iMountRetryCount < m_iMaxMountRetry) {
        // Raised before the sleep so that the log shows the attempt about to be made: with a
        // maximum of 2 it reports 1, then 2, and the third failure is refused.
        ++m_iMountRetryCount;
        ZQlog(m_pLogDef, 1,
              "The mount will be retried for the MediaManager error [%d] after sleeping for [%d] seconds. Current "
              "Retry Count [%d], Max Retry value [%d]",
              error, kMountRetrySleepSec, m_iMountRetryCount, m_iMaxMountRetry);
    } else {
        ZQlog(m_pLogDef, 1, "DataMoverBase::RetryMount : Failing mount after [%d] attempts. Max Retry Val [%d]",
              m_iMountRetryCount, m_iMaxMountRetry);
        return false;
    }
    SetJobCurrentStateWaiting();
    bool const slept = SleepUnlessQuit(SecondsToMs(kMountRetrySleepSec));
    SetJobCurrentStateRunning();
    if (!slept) return false;
    if (m_iMaxMountRetry == 0)
        ZQlog(m_pLogDef, 1, "Going to retry the Restore Mount.");
    else
        ZQlog(m_pLogDef, 1, "Going to retry the Restore Mount. Current Retry Count [%d], Max Retry value [%d]",
              m_iMountRetryCount, m_iMaxMountRetry);
    return true;
}

bool DataMoverBaseTapeCat::WaitForRightMedia(int volumeId) {
    // A search may find the media where the mount looks for it and the mount still find
    // another label there (another system's cartridge under the right barcode): counted
    // like the other retries, such a mount ends instead of searching for ever.
    if (m_iMaxMountRetry > 0) {
        if (m_iMountRetryCount >= m_iMaxMountRetry) {
            ZQlog(m_pLogDef, 1,
                  "Failing the mount of volume [%d]: the mounted media was still wrong after [%d] waits. Max Retry "
                  "Val [%d]",
                  volumeId, m_iMountRetryCount, m_iMaxMountRetry);
            return false;
        }
        // This is the same counter the other mount retries use, so waits for the right media and
        // ordinary retries draw on one allowance. With a maximum of 0 the waits are not counted at
        // all.
        ++m_iMountRetryCount;
    }
    SetJobCurrentStateWaiting();
    bool const again = WaitForMediaSearch(volumeId);
    SetJobCurrentStateRunning();
    return again;
}

// True means the mount is worth another try, which covers both media that was found and a search
// that ended in failure. A quit gives false.
bool DataMoverBaseTapeCat::WaitForMediaSearch(int volumeId) {
    bool answer = false;
    bool found = false;
    int polls = 0;
    ZQlog(m_pLogDef, 1, "Going to wait for the required media to be searched by the inventory process ");
    while (!found) {
        if (polls % kMediaSearchLogEvery == 0)
            ZQlog(m_pLogDef, 1,
                  "Tried to mount the media with volume Id [%d], but the mounted media is wrong Now will sleep for [%d] "
                  "seconds and check whether the required media was found or notSleep Count is [%d]",
                  volumeId, kMediaSearchPollSeconds, polls);
        ++polls;
        // The sleep comes before the first check, so the inventory search has at least one poll
        // interval to make progress.
        if (!SleepUnlessQuit(SecondsToMs(kMediaSearchPollSeconds))) {
            ZQlog(m_pLogDef, 1, "Quit flag is set. Not waiting any longer for the media search of volume [%d]",
                  volumeId);
            return false;
        }
        int const r = m_zqmmReserveMount->checkMediaFound(volumeId, found);
        // A found flag that comes with -1 is not accepted as success. It still ends the loop, and
        // the answer then stays false unless the error is a failed search.
        if (r != -1 && found) {
            ZQlog(m_pLogDef, 1, "Found the media that has required for the job ");
            answer = true;
            continue;
        }
        int code = 0;
        m_zqmmReserveMount->GetLastError(code, m_szErrorString, kErrorStringSize);
        m_iErrorCode = code;
        // A failed search ends the polling, yet the mount is tried again; if the media is still
        // wrong, the next pass through WaitForRightMedia applies the retry limit.
        if (code == MMErr::kMediaSearchFailed) {
            ZQlog(m_pLogDef, 1, "Search for Volume [%d] failed due to error [%d][%s]", volumeId, code, m_szErrorString);
            return true;
        }
        ZQlog(m_pLogDef, 1, "CheckMediaFound failed for volume Id [%d], error [%d] [%s]", volumeId, code,
              m_szErrorString);
        answer = false;
    }
    return answer;
}

bool DataMoverBaseTapeCat::WaitForMediaImport(int volumeId) {
    int32_t const drivePool = m_zqmmReserveMount->getDrivePoolID();
    if (drivePool == -1) {
        ZQlog(m_pLogDef, 1, "Failed to get the reserved drive pool id to put the pop up for media outside library ");
        return false;
    }
    long long const jobId = m_jobContext.jobId;
    ZQMMvolInfo volume(volumeId, m_pMsgInstance);
    ZQMMmedInfo medium(m_pMsgInstance);
    medium.setMediaID(volume.getMediaID());
    ZQMMdrivePoolInfo pool(drivePool, m_pMsgInstance);
    ZQMMlibInfo library(pool.getLibraryId(), m_pMsgInstance);
    std::string alias;
    library.getLibAliasName(&alias);
    std::string const jobTypeName = getJobTypeName(jobId);

    // The nothrow form turns a failed allocation into a null pointer that is handled below,
    // instead of an exception leaving the mount code. The extra byte holds the terminator.
    std::unique_ptr<char[]> text(new (std::nothrow) char[kOperatorTextSize + 1]());
    if (!text) {
        ZQlog(m_pLogDef, 1, "Failed to allocate memory for the gui string");
        return false;
    }
    // The names come from the media manager unbounded; the message is cut at the buffer.
    std::snprintf(text.get(), kOperatorTextSize + 1,
                  "The required media \"%s\" for the %s job %lld is not in the Library \"%s\" on Cargohost \"%s\"."
                  "\n\nPlease use this product's import functionality to import the media from the location \"%s\" "
                  "container \"%s\" into the library \"%s\".",
                  OrDash(medium.getBarcode()), jobTypeName.c_str(), jobId, OrDash(alias), m_cargohostHostName.c_str(),
                  OrDash(medium.getMediaLocation()), OrDash(medium.getMediaContainerName()), OrDash(alias));
    ZQlog(m_pLogDef, 1,
          " Popping up the dialog boxes on Tesmar GUI and Locally on Cargohost with the string information [%s] ",
          text.get());
    return false;
}

bool DataMoverBaseTapeCat::PopUpMessageLocally(char* text) {
    bool answer = true;
    ZQCHMessageBox box(text, 0, true, false);
    box.enableCancel(true);
    box.setTimeout(kMessageBoxTimeoutMs);
    box.DoModal();
    if (box.wasCancelled()) answer = false;
    return answer;
}
