// Job reporting, reservation monitoring and release, and the platform calls that go with
// the job and message libraries.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverBaseMonitor.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "common/DmJobTypes.h"
#include "platform/base/YjCRC.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqTime.h"
#include "platform/crypto/ZqcHash.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/ZQBkpJobClient.h"
#include "platform/server/ZQJobQuery.h"
#include "platform/server/ZQMediaManager.h"

namespace {

// Connects a data mover to the job manager and the media manager: it finds job types, creates the
// job clients, reports pending reasons and job states, registers with the reservation monitor and
// releases the reservation. Pending reasons and states travel through m_pJobClient, so without a
// successful CreateJobClient they are only logged. Auxiliary-copy readers take their own reporting
// path, where identical reports are throttled. When a reservation is invalidated, one call under
// m_csDataMoverMonitor destroys the media object, reports the reason and releases the reservation,
// in that order.
constexpr int kPlatformType = kJobPlatformMediaHost;
// Stream status reported when a stream is released after a pending reason.
constexpr int kStreamStatusReleased = 2;
// An identical auxiliary-copy reader report goes out at most once per this many seconds.
constexpr int64_t kAuxCopyReaderJPRIntervalSec = 30;

// Several types may share one name, as the three backup types do. A type missing from the table
// keeps the default name set in getJobTypeName.
struct JobTypeName {
    int type;
    char const* name;
};
constexpr JobTypeName kJobTypeNames[] = {
    {DmJobType::kBackup, "Backup"},
    {DmJobType::kRestore, "Restore"},
    {DmJobType::kBackupB, "Backup"},
    {DmJobType::kIndexRestore, "Index restore"},
    {DmJobType::kAuxCopy, "Auxiliary copy"},
    {DmJobType::kSynthFull, "Synthetic full"},
    {DmJobType::kBackupC, "Backup"},
    {DmJobType::kKiteCopy, "Kite copy"},
};

// Last time (platform seconds) each auxiliary-copy reader report was let out, by the MD5
// of its text; guarded by DataMoverBaseTapeCat::m_csLightWeightLock.
std::map<std::string, int64_t>& ACRLastJPRTimeMap() {
    // The map is allocated once and never freed, so it stays usable while other static objects are
    // destroyed at process exit. Its creation is thread-safe by the language rules; its contents
    // are not, hence the lock.
    static auto* m = new std::map<std::string, int64_t>;
    return *m;
}

// Turns the 16 digest bytes into 32 lowercase hex digits. The width in "%02x" keeps a leading
// zero, so byte 10 becomes "0a", and two[3] has room for both digits and the terminator. The text
// must not be null because of strlen.
std::string Md5Hex(char const* text) {
    ZqcMD5 md5;
    unsigned char digest[ZqcMD5::kDigestSize] = {};
    md5.addData(text, std::strlen(text));
    md5.finish(digest, sizeof digest);
    std::string hex;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// Jobs a pending cause is for: the given job, else the chunk's jobs, else the mover's own.
std::vector<int64_t> JobsFor(ChunkInfo& chunk, long long jobId, int64_t ownJob) {
    std::vector<int64_t> jobs;
    // An id below 1 means no particular job. With jobId 0 and a chunk that lists jobs 7 and 9 the
    // result is {7, 9}; with an empty list it is just ownJob, so the result is never empty.
    if (jobId >= 1) {
        jobs.push_back(jobId);
        return jobs;
    }
    chunk.getListOfJobs(jobs);
    if (jobs.empty()) jobs.push_back(ownJob);
    return jobs;
}

}  // namespace

// ---- job type ----

int DataMoverBaseTapeCat::GetJobType(long long jobId) {
    // A known type is cached and returned whatever jobId is passed, so one mover serves one job
    // type. A failed lookup leaves kUnknown in place, and the next call tries again.
    if (m_iJobType != DmJobType::kUnknown) return m_iJobType;
    // The DR reader runs without the central server: its job is of no known type.
    if (m_userApplicationType == DM_USER_APPLN_DR_READER) return m_iJobType;
    if (m_bCloudLaptopClient) {
        // Mode 1 maps to backup and any other mode to restore, without a query to the job manager.
        m_iJobType = m_iMode == 1 ? DmJobType::kBackup : DmJobType::kRestore;
        ZQlog(m_pLogDef, 1, "Cloud Laptop JobType: %d", m_iJobType);
        return m_iJobType;
    }
    ZQJobQuery query;
    std::string server;
    if (!GetArdhiverName(server)) return m_iJobType;
    query.setPlatformType(kPlatformType);
    if (query.init(server.c_str()) == 0) return m_iJobType;
    int type = m_iJobType;
    // Zero means failure for this call, as it does for init above. The answer goes into a local
    // variable first, so a failed query cannot leave a half-set type in m_iJobType.
    if (query.getOpTypeForJob(jobId, type) == 0) {
        ZQlog(m_pLogDef, 1, " Failed to get the job type for the job Id = %lld", jobId);
        m_iJobType = DmJobType::kUnknown;
    } else {
        m_iJobType = type;
        if (m_iJobType == DmJobType::kUnknown)
            ZQlog(m_pLogDef, 1, "Job Manager did not return the correct job type for the Job Id = %lld ", jobId);
    }
    return m_iJobType;
}

std::string DataMoverBaseTapeCat::getJobTypeName(long long jobId) {
    // This default stays for an unknown type and for types the table lacks. GetJobType may query
    // the job manager when no type is cached yet.
    std::string name = "Tesmar";
    int const type = GetJobType(jobId);
    for (auto const& t : kJobTypeNames) {
        if (t.type == type) name = t.name;
    }
    return name;
}

// ---- job-manager clients ----

bool DataMoverBaseTapeCat::CreateJobClient() {
    std::string server;
    if (!GetArdhiverName(server)) {
        SetErrorString("Failed to Get Ardhive Name to instantiate the Job Client object ");
        return false;
    }
    m_pJobClient = new (std::nothrow) ZQJobClient;
    if (!m_pJobClient) {
        ZQlog(m_pLogDef, -1, "Failed to allocate memory for Backup Job Object");
        SetErrorString("Failed to instantiate the Job Client object ");
        return false;
    }
    if (m_pJobClient->init(server.c_str(), kPlatformType, 0)) return true;
    ZQlog(m_pLogDef, 1, "ERROR! Could not init with Job Manager");
    SetErrorString("Failed to instantiate the Job Client object ");
    // After a failed init the pointer must go back to null, because the reporting methods take a
    // non-null m_pJobClient as a client ready for use.
    delete m_pJobClient;
    m_pJobClient = nullptr;
    return false;
}

// Unlike the client of CreateJobClient, this one is bound to a job, a reservation and a token, so
// m_jobContext and m_jobToken must be filled in first. Failures are logged but set no error
// string.
bool DataMoverBaseTapeCat::CreateBkpJobClient() {
    static constexpr char kWho[] = "DataMoverBase::CreateBkpJobClient";
    std::string server;
    if (!GetArdhiverName(server)) {
        ZQlog(m_pLogDef, 1, "%s: Failed to Get Ardhiver Name to initialize  IAC m_bkpJobClient... Failing IAC.",
              kWho);
        return false;
    }
    m_bkpJobClient = new (std::nothrow) ZQBkpJobClient;
    if (!m_bkpJobClient) {
        ZQlog(m_pLogDef, 1, "%s: Can not allocate memory for IAC m_bkpJobClient .. Failing IAC", kWho);
        return false;
    }
    if (m_bkpJobClient->init(server.c_str(), m_jobContext.jobId, getReservationId(), kPlatformType, true,
                             m_jobToken))
        return true;
    ZQlog(m_pLogDef, 1, "ERROR! Could not init m_bkpJobClient with Job Manager..Failing IAC");
    DeleteBkpJobClient();
    return false;
}

// Can be called repeatedly: deleting null does nothing, and the pointer is reset each time.
void DataMoverBaseTapeCat::DeleteBkpJobClient() {
    delete m_bkpJobClient;
    m_bkpJobClient = nullptr;
}

// ---- pending reasons ----

void DataMoverBaseTapeCat::SetJobPendingReason(int reason, EvMessageType type, long long jobId,
                                               ArgumentInfo const* args) {
    // Every reason except the index restore notice marks the mover as failed. This comes before
    // the client check, so the failure is remembered even when it cannot be reported. Reason 0
    // sets the flag but keeps the earlier m_iPendingReason.
    if (reason != DmEvent::kIndexRestoreNotice) {
        m_bErrorOccured = true;
        if (reason != 0) m_iPendingReason = reason;
        if (m_bInlineAuxCopyWriter)
            ZQlog(m_pLogDef, 1, "IAC Failed with job pending reason to %d. Pending reason will be set using RCID",
                  reason);
    }
    ZQlog(m_pLogDef, 2, "Setting the job pending reason to %d ", reason);
    if (!m_pJobClient) {
        ZQlog(m_pLogDef, 1, "The jobclient object is not initialized ");
        return;
    }
    // The reader path does not look at the reason passed to it; it sends m_iPendingReason, which
    // the block above has just updated for a non-zero reason other than the notice.
    if (m_userApplicationType == DM_USER_APPLN_AUX_COPY && m_iMode == 2) {
        SetJobPendingReasonAuxCopyReader(reason, type, jobId, args);
        return;
    }

    std::vector<int64_t> const jobs = JobsFor(m_chunkInfo, jobId, m_jobContext.jobId);
    if (args) m_pJobClient->AppendArguments(*args);
    if (!m_pJobClient->setPendingCause(reason, &jobs, type, false, false, 0))
        ZQlog(m_pLogDef, 1, "ERROR! could not set the job pending reason");

    if (m_bInlineAuxCopyWriter) {
        // The client carries the job id only for the streamComplete call and goes back to 0
        // whether or not that call succeeds. A failure to free the streams is logged and does not
        // stop the caller.
        m_pJobClient->setJobID(m_jobContext.jobId);
        bool const freed = m_pJobClient->streamComplete(getReservationId(), kStreamStatusReleased, false);
        m_pJobClient->setJobID(0);
        if (!freed) ZQlog(m_pLogDef, 1, "ERROR! could not free streams in Job Manager freeStreams. Will Continue..");
    }
}

// Builds the report twice: as a text that identifies it for throttling, and as arguments streamed
// into the job client. SetJobPendingReason has already checked m_pJobClient, which is used here
// without another test.
void DataMoverBaseTapeCat::SetJobPendingReasonAuxCopyReader(int, EvMessageType type, long long jobIdArg,
                                                            ArgumentInfo const* args) {
    // A single space stands for a media or drive name that is not known; both are replaced below
    // when the reservation can supply them.
    std::string mediaText = " ";
    std::string driveText = " ";
    ZQMMMediaInfoForDM const* media = m_zqmmReserveMount ? m_zqmmReserveMount->getMediaInfoForDM() : nullptr;
    if (media) mediaText = media->m_sName;
    // Magnetic media reports its mount path in the drive's place. Other media report the drive
    // name, if the reservation has one.
    if (m_iMediaType == kMediaTypeMagnetic) {
        driveText = m_mountPath;
    } else if (ZQMMDriveInfoForDM const* drive =
                   m_zqmmReserveMount ? m_zqmmReserveMount->getDriveInfoForDM() : nullptr) {
        driveText = drive->m_sName;
    }

    std::vector<int64_t> backupJobs;
    m_chunkInfo.getBackupJobIdsForAuxCopy(backupJobs);
    std::string jobsText;
    // Each id gets a leading space, so jobs 12 and 15 give " 12 15". An empty list becomes a
    // single space, like the other unknown values.
    for (int64_t job : backupJobs) jobsText += " " + std::to_string(static_cast<unsigned long long>(job));
    if (jobsText.empty()) jobsText = " ";

    int const storedEventId = MMS2BaseError::getEvEventErrorCodeID(m_iErrorCode);
    int textEventId = storedEventId;
    auto const isReadError = [](int id) {
        return id == DmEvent::kBadTagDataOnRead || id == DmEvent::kAuxCopyReadError;
    };
    // Two event ids can stand for a read error. When both the pending reason and the stored error
    // are such ids, the reason is set to one fixed id and the text gets 0, so either combination
    // produces the same text and is throttled as one report. The stored id itself still goes out
    // as an argument.
    if (isReadError(m_iPendingReason) && isReadError(storedEventId)) {
        m_iPendingReason = DmEvent::kBadTagDataOnRead;
        textEventId = 0;
    }

    long long const jobId = m_jobContext.jobId;
    long long const chunkId = m_chunkInfo.getChunkId();
    int const fileNumber = m_chunkInfo.getFileNumber();
    // This text decides which reports count as identical. The job list and the caller's arguments
    // are not part of it, so reports that differ only in those are the same report within the
    // interval.
    std::string text = std::to_string(jobId) + std::to_string(chunkId) + mediaText + m_cargohostHostName + driveText +
                       std::to_string(fileNumber) + std::to_string(m_iPendingReason) + std::to_string(textEventId);

    m_pJobClient->setJobID(jobId);
    *m_pJobClient << chunkId;
    *m_pJobClient << mediaText.c_str();
    *m_pJobClient << "";
    *m_pJobClient << "";
    *m_pJobClient << m_cargohostHostName.c_str();
    *m_pJobClient << driveText.c_str();
    *m_pJobClient << fileNumber;
    *m_pJobClient << jobsText.c_str();
    *m_pJobClient << m_iPendingReason;
    // The caller's arguments go between the pending reason and the stored event id, so that id
    // stays the last argument however many are added.
    if (args) m_pJobClient->AppendArguments(*args);
    *m_pJobClient << storedEventId;

    // Both members are set before the throttle decides, so they describe the latest report even if
    // it is held back.
    m_sAuxCopyReaderJPRText = text;
    m_sAuxCopyReaderJPRJobs = jobsText;
    // The same report from every stream of one read would flood the job, so an identical
    // text goes out at most once per interval; a report held back leaves nothing behind.
    if (!ShouldSendAuxCopyReaderJPR(static_cast<int>(jobId), text.c_str())) {
        // The arguments are already in the client at this point; left there, they would mix with
        // those of the next report.
        m_pJobClient->ClearArguments();
        return;
    }
    // Two different ids meet here: jobIdArg is the job the caller named, if any, and jobId is the
    // mover's own job, used only when neither the caller nor the chunk gives one.
    std::vector<int64_t> const jobs = JobsFor(m_chunkInfo, jobIdArg, jobId);
    if (!m_pJobClient->setPendingCause(m_iPendingReason, &jobs, type, false, false, 0))
        ZQlog(m_pLogDef, 1, "ERROR! could not set the job pending reason");
}

// Decides and records in one step: a true result stamps the digest with the current time, so
// asking again at once for the same text gives false. Call it once per report, right before
// sending. The jobId is only logged here; what separates jobs is the id at the start of the
// caller's text.
bool DataMoverBaseTapeCat::ShouldSendAuxCopyReaderJPR(int jobId, char const* text) {
    if (!text) text = "";
    std::string const digest = Md5Hex(text);
    int64_t const now = ZqTime::WallSeconds();
    ZQlog(m_pLogDef, 3, "::ShouldSendAuxCopyReaderJPR:: JobId [%d] MSG [%s] MD5 [%s].", jobId, text, digest.c_str());
    bool send = false;
    {
        // Lookup and stamping share one lock, so two streams with the same text cannot both be let
        // out. The time was read before the lock: a thread that had to wait may find a newer
        // stamp, get a negative age, and hold its report back.
        ZqCriticalSectionLock g(&m_csLightWeightLock);
        auto& map = ACRLastJPRTimeMap();
        // Reports older than the interval would be let out anyway; dropping them keeps the
        // map from growing with every distinct report of the process.
        for (auto it = map.begin(); it != map.end();) {
            // Only entries older than 30 seconds go; one of exactly 30 stays and is handled below.
            // For a report let out at second 100, a repeat at 129 is held back, one at 130 is sent
            // and restamped, and one at 131 finds its entry erased and is added as new. Taking the
            // iterator from erase keeps the loop valid after a removal.
            it = now - it->second > kAuxCopyReaderJPRIntervalSec ? map.erase(it) : std::next(it);
        }
        auto it = map.find(digest);
        if (it == map.end()) {
            map.emplace(digest, now);
            send = true;
        } else if (now - it->second >= kAuxCopyReaderJPRIntervalSec) {
            // The stamp moves only when a report is let out. Repeats that are held back do not
            // prolong the wait, so a steady stream of them still gets through once per interval.
            it->second = now;
            send = true;
        }
    }
    if (!send)
        ZQlog(m_pLogDef, 3,
              "::ShouldSendAuxCopyReaderJPR::It appears that this JPR was sent not less than 30 sec ago. Will not "
              "send it again.");
    return send;
}

// ---- job states ----

namespace {

// Pairs a state with its two log texts so that SetJobState can serve both the waiting and the
// running state.
struct JobStateTexts {
    int state;
    char const* setting;
    char const* failed;
};
constexpr JobStateTexts kWaiting{kJobStateWaiting, "Setting the job state to waiting ",
                                 "ERROR! Could not Set the job state to waiting.. Will Continue.. "};
constexpr JobStateTexts kRunning{kJobStateRunning, "Setting the job state to running ",
                                 "ERROR! could Setting the job state to running "};

// Sets the state for all jobs of the chunk, or for the mover's own job when the chunk lists none.
// A missing client or a refused change is only logged, so callers do not learn of it.
void SetJobState(_ZqLogDef* log, ZQJobClient* client, ChunkInfo& chunk, int64_t ownJob,
                        JobStateTexts const& t) {
    if (!client) {
        ZQlog(log, 1, "The jobclient object is not initialized ");
        return;
    }
    std::vector<int64_t> jobs;
    chunk.getListOfJobs(jobs);
    if (jobs.empty()) {
        ZQlog(log, 1, "Setting the Job Id to the mounting job");
        jobs.push_back(ownJob);
    }
    ZQlog(log, 1, "%s", t.setting);
    if (!client->setJobState(t.state, jobs, false)) ZQlog(log, 1, "%s", t.failed);
}

}  // namespace

void DataMoverBaseTapeCat::SetJobCurrentStateWaiting() {
    SetJobState(m_pLogDef, m_pJobClient, m_chunkInfo, m_jobContext.jobId, kWaiting);
}

void DataMoverBaseTapeCat::SetJobCurrentStateRunning() {
    SetJobState(m_pLogDef, m_pJobClient, m_chunkInfo, m_jobContext.jobId, kRunning);
}

// ---- reservation monitoring ----

int DataMoverBaseTapeCat::RegisterWithMonitoringThread() {
    // Call this after the media has been reserved. Without a reservation it returns 0 and
    // registers nothing, so 0 alone does not prove that monitoring is on; m_bRegisteredWithMonitor
    // does. A second registration is refused with -1 and leaves the first one in place.
    if (m_bRegisteredWithMonitor) {
        ZQlog(m_pLogDef, 1,
              "There is a monitoring thread already running. we are trying to start one more. This is an error");
        return -1;
    }
    if (!m_zqmmReserveMount || m_zqmmReserveMount->isCurVolReserved() == 0) {
        ZQlog(m_pLogDef, 1, "Not starting the reservation monitoring thread as the media has not been reserved.");
        return 0;
    }
    if (m_pDataWriterMonitor) zqassert("m_pDataWriterMonitor == NULL", __FILE__, __func__, __LINE__);
    m_pDataWriterMonitor = DataMoverBaseMonitor::GetMonitor();
    if (!m_pDataWriterMonitor) {
        setErrorCode(static_cast<int>(DmErr::kMonitorUnavailable));
        ZQlog(m_pLogDef, 1, "Unable to get handle to the DataMoverMonitor object.");
        return -1;
    }
    int const rc = m_pDataWriterMonitor->RegisterDataWriter(this, m_jobContext.reservationId);
    if (rc == 0) {
        ZQlog(m_pLogDef, 1, "Registered RID [%d] with the monitoring thread.", m_jobContext.reservationId);
        m_bRegisteredWithMonitor = true;
        return 0;
    }
    // The handle from GetMonitor must be given back when registration fails. Resetting the pointer
    // lets a later attempt start from null, as the check above expects.
    DataMoverBaseMonitor::ReleaseMonitor(m_pDataWriterMonitor);
    m_pDataWriterMonitor = nullptr;
    setErrorCode(static_cast<int>(DmErr::kMonitorUnavailable));
    ZQlog(m_pLogDef, 1, "Unable to register with the DataMoverMonitor object. iRet [%d]", rc);
    return -1;
}

// The caller must hold m_csDataMoverMonitor and gets it back at the same depth, but the lock is
// free in between. State read before the call may therefore be out of date afterwards;
// kUnregisteredInvalidated says that the mover was invalidated in that gap.
int DataMoverBaseTapeCat::UnregisterFromMonitoringThread() {
    if (!m_bRegisteredWithMonitor) return 0;
    if (!m_pDataWriterMonitor) zqassert("m_pDataWriterMonitor != NULL", __FILE__, __func__, __LINE__);
    if (!m_csDataMoverMonitor.locked())
        zqassert("m_csDataMoverMonitor.locked () == true", __FILE__, __func__, __LINE__);

    // Taken while the lock is still held, so that an invalidation during the gap can be told from
    // an earlier one.
    bool const invalidatedBefore = m_bInvalidated.load();
    // The monitor thread may hold this mover's registration and wait for the monitor lock
    // inside the invalidation; every level this thread holds must go, or unregistering
    // (which waits for that registration) and the monitor thread would wait for each other.
    int depth = 0;
    // The lock is recursive, so one leave may not free it. If it is held three levels deep, the
    // loop leaves three times, depth becomes 3, and the loop after unregistering enters three
    // times.
    while (m_csDataMoverMonitor.locked()) {
        m_csDataMoverMonitor.leave();
        ++depth;
    }
    if (m_pDataWriterMonitor) m_pDataWriterMonitor->UnRegisterDataWriter(this);
    for (int i = 0; i < depth; ++i) m_csDataMoverMonitor.enter(true);

    if (m_pDataWriterMonitor) DataMoverBaseMonitor::ReleaseMonitor(m_pDataWriterMonitor);
    m_pDataWriterMonitor = nullptr;
    m_bRegisteredWithMonitor = false;
    ZQlog(m_pLogDef, 2, "Successfully unregistered from the monitoring thread");
    // Only a change from false to true counts. If the mover was already invalidated before the
    // call, the result is 0, since the caller could have seen the flag under its own lock.
    return !invalidatedBefore && m_bInvalidated.load() ? kUnregisteredInvalidated : 0;
}

// Runs the whole teardown under the monitor lock, which is why UnregisterFromMonitoringThread
// gives that lock up before it waits. The result is 0 even if the release fails;
// ReleaseReservation logs such a failure itself.
int DataMoverBaseTapeCat::InvalidDataWriterAndReleaseMediaResource(int pendingReason) {
    ZqCriticalSectionLock g(&m_csDataMoverMonitor);
    m_bInvalidated = true;
    ZQlog(m_pLogDef, 1,
          "Going to delete the media object and set the status to error occurred in DataWriter. Pending reason [%d]",
          pendingReason);
    // Set here as well because SetJobPendingReason does not raise the flag for an index restore
    // notice.
    m_bErrorOccured = true;
    DestroyMediaObject();
    // Must come before ReleaseReservation, which clears the reservation id: for an inline
    // auxiliary-copy writer this call frees the job's streams by that id.
    SetJobPendingReason(pendingReason, EV_MSG_TYPE_300, 0, nullptr);
    ReleaseReservation();
    return 0;
}

int DataMoverBaseTapeCat::getReservationId() { return m_jobContext.reservationId; }

int DataMoverBaseTapeCat::SISiloSrcVolChunkSwitch(int afId, int volumeId, long long chunkId) {
    // The entry lock is taken before the monitor lock, here and in the other methods that need
    // both. Taking them in the opposite order could deadlock with those. The result is 1 for true
    // and 0 for false, not a status where 0 means success.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    return m_chunkInfo.SISiloSrcVolChunkSwitch(afId, volumeId, chunkId) ? 1 : 0;
}

int DataMoverBaseTapeCat::HandleEverOpenArchFileSize(int afId, long long physical, long long logical) {
    // Same lock order and same 1 or 0 result as SISiloSrcVolChunkSwitch.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    return m_chunkInfo.HandleEverOpenArchFileSize(afId, physical, logical) ? 1 : 0;
}

// ---- release ----

int DataMoverBaseTapeCat::ReleaseReservation() {
    if (!m_zqmmReserveMount) return 0;
    // Makes at most two attempts. The first failure replaces the message instance and goes round
    // again; the second returns the media manager's code and keeps the reservation id and flag as
    // they were.
    for (int attempt = 1;; ++attempt) {
        int rc = 0;
        if (m_iMode == 1) {
            // Only a value of 1 leads to a call to the media manager. Success resets it to 0, so a
            // repeated release finds nothing to do.
            if (m_iMediaReserved == 1) {
                ZQlog(m_pLogDef, 1, "UnReserving the backup volume %d ", m_iVolumeId);
                rc = m_zqmmReserveMount->unmountVol(m_cargohostClientName.c_str(), m_iVolumeId, kMountFlags,
                                                    m_jobContext.reservationId, m_chunkInfo.isTrailerEncrypted());
            } else {
                ZQlog(m_pLogDef, 1, "Nothing to be released as no write reservation was done ");
            }
        } else if (m_iMode == 2) {
            if (m_iRestoreTypeIndex == 1) {
                ZQlog(m_pLogDef, 1,
                      "Passing the restore type as index restore to MediaManager when unreserving in "
                      "DataMoverBase::Destroy ");
                m_zqmmReserveMount->setIsIndexRestore(true);
            }
            if (m_iMediaReserved != 1) {
                ZQlog(m_pLogDef, 1, "Nothing to be released as no read reservation was done ");
            } else if (m_iMediaAMId == 0 && GetJobType(m_jobContext.jobId) == DmJobType::kNasCiFsRestoreHead) {
                // Nothing is sent to the media manager here, yet rc stays 0, so the mover still
                // forgets its reservation below. The job type is looked up only when media is
                // reserved and m_iMediaAMId is 0, which spares other reads a possible server
                // query.
                ZQlog(m_pLogDef, 1,
                      "Not Releasing the volume and drive reservation on the media manager as NAS CI Job is using "
                      "FsRestoreHead!");
            } else {
                ZQlog(m_pLogDef, 1, "Releasing the volume and drive reservation on the media manager");
                rc = m_zqmmReserveMount->unmountUnreserveVol(m_cargohostClientName.c_str(), m_iDrivePoolId,
                                                             m_iVolumeId, m_jobContext.reservationId, kMountFlags);
            }
        }
        if (rc == 0) {
            m_jobContext.reservationId = 0;
            m_iMediaReserved = 0;
            return 0;
        }

        int code = 0;
        // The error is fetched before the message instance is replaced, while the reserve object
        // still has the one the failed call used.
        m_zqmmReserveMount->GetLastError(code, m_szErrorString, static_cast<int>(sizeof m_szErrorString));
        ZQlog(m_pLogDef, 1, "Failed to release the drive and volume resources due to error [%d] error string [%s]",
              code, m_szErrorString);
        if (attempt >= 2) return rc;

        // A failed release may have left the message channel unusable; retry on a new one.
        auto* instance = new (std::nothrow) MLMMessageInstance(m_jobContext.jobId);
        if (!instance) {
            setErrorCode(static_cast<int>(MMErr::kNoMemory));
            SetJobPendingReason(DmEvent::kNoMemory, EV_MSG_TYPE_200, 0, nullptr);
            SetErrorString("**ERROR** Could not Instantiate MLMMessageInstance");
            return static_cast<int>(DmErr::kDmInitFailure);
        }
        instance->Init(2);
        // The reserve object gets the new instance before the old one is deleted, so it never
        // points at freed memory. The mover owns the instance through m_pMsgInstance.
        m_zqmmReserveMount->setMLMMsgInstance(instance);
        delete m_pMsgInstance;
        m_pMsgInstance = instance;
    }
}

// Only decides and logs: true for a busy or item-not-found error. Acting on the answer is left to
// the caller.
bool DataMoverBaseTapeCat::MarkMediaAsStuck() {
    if (m_iErrorCode != MMErr::kBusy && m_iErrorCode != MMErr::kItemNotFound) return false;
    ZQlog(m_pLogDef, 1, "%s : Going to mark the media in the drive as stuck as the error code is [%d] ",
          "DataMoverBase::MarkMediaAsStuck", m_iErrorCode);
    return true;
}

void DataMoverBaseTapeCat::SetDriveStateOffline(int reason) {
    if (m_zqmmReserveMount) m_zqmmReserveMount->setDriveStateOffline(reason);
}

// ---- platform calls of Init and the chunk limits ----

void DataMoverBaseTapeCat::SetMediaManagerContextId(long long jobId) {
    // Either object may be absent; those present get the same job id.
    if (m_pMsgInstance) m_pMsgInstance->setContextId(jobId);
    if (m_zqmmReserveMount) m_zqmmReserveMount->setContextId(jobId);
}

void DataMoverBaseTapeCat::InitMessageCaches(DMInitParams const& params, bool useCache) {
    // The same choice is applied to the mover's own message instance and to the archive manager's
    // handler, so the two do not differ in caching. Either may be missing and is then skipped.
    // Only the handler is given the application id.
    ArMgrMsgHandler* handler = m_pArchMgr ? m_pArchMgr->getMsgHandler() : nullptr;
    if (useCache) {
        if (m_pMsgInstance) m_pMsgInstance->initMsgCache(m_jobContext.jobId, m_jobContext.rcid);
        if (handler) {
            handler->initMsgCache(m_jobContext.jobId, m_jobContext.rcid);
            handler->setMsgCacheAppId(params.llAppId);
        }
        return;
    }
    if (m_pMsgInstance) m_pMsgInstance->skipMsgCache();
    if (handler) handler->skipMsgCache();
}

int DataMoverBaseTapeCat::GetMediaHostAttributes() {
    ZQMMhostInfo host(m_pMsgInstance);
    return static_cast<int>(host.getHostAttribute(m_cargohostClientName.c_str()));
}

bool DataMoverBaseTapeCat::IsCrcWordByWord() { return CYjCRC32::CheckWordByWord(); }

int64_t DataMoverBaseTapeCat::GetReservationChunkSizeMB() {
    // Zero means that the reservation sets no size, and getMaxChunkSizeAndUpdationValues then
    // moves on to its other sources.
    return m_zqmmReserveMount ? m_zqmmReserveMount->getChunkSizeMB() : 0;
}
