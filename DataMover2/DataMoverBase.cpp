// The data mover object: construction and teardown, states, errors, the entry discipline
// and stream initialisation.
#include "DataMover2/DataMoverBase.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "DataMover2/AfKeys.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"

namespace {

// Kept as plain ints because InitFailure stores its severity as an int, which FailInit casts back.
// Here 200 goes with failed allocations and 300 with the other failures of Init.
constexpr int kSeverity200 = EV_MSG_TYPE_200;
constexpr int kSeverity300 = EV_MSG_TYPE_300;
constexpr uint32_t kHostAttrCrcOnMedia = ZQMMhostInfo::kAttrCrcOnMedia;
constexpr uint32_t kHostAttrCrcOnNetwork = ZQMMhostInfo::kAttrCrcOnNetwork;
constexpr char kMaxAFsPerChunk[] = "maxAFsPerChunkDuringWrites";
constexpr char kDirectSeek[] = "DMEnableDirectSeek";
constexpr char kDisableChunkRespCache[] = "DISABLE_CHUNK_RESP_CACHE";
constexpr char kChunkRespCacheSize[] = "CHUNK_RESP_CACHE_SIZE";
constexpr char kSkipDriveHistory[] = "nDoNotSkiIpCMTDriveHistoryUpdate";

char const* EnabledText(bool on) { return on ? "Enabled" : "Disabled"; }

}  // namespace

// ---- job context copier and state guard ----

DMJobCtxCopier::DMJobCtxCopier(_JobContext* target, _JobContext* source) : m_pTarget(target), m_pSource(source) {
    // Either pointer may be null, as when the destructor calls Destroy(nullptr); the mover then
    // keeps the identity of its last caller. The reservation id is left out because it travels the
    // other way, in the destructor.
    if (m_pTarget && m_pSource && m_pTarget != m_pSource) {
        m_pTarget->jobId = m_pSource->jobId;
        m_pTarget->rcid = m_pSource->rcid;
        m_pTarget->option = m_pSource->option;
    }
}

DMJobCtxCopier::~DMJobCtxCopier() {
    // Runs on every way out of the entry point, early failures included, so the caller gets the
    // current reservation id even when the call failed.
    if (m_pTarget && m_pSource) m_pSource->reservationId = m_pTarget->reservationId;
}

DMStateStack::DMStateStack(DataMoverBaseTapeCat* mover, DataMoverStates state)
    : m_pDataMover(mover), m_savedState(mover->m_state.load()) {
    // The member initialiser has already saved the old state, so this may overwrite it. Guards
    // nest: each one puts back what it found.
    m_pDataMover->SetState(state);
}

// Puts back the saved state whatever was set in between. SetState stamps a new time, so the age of
// the restored state counts from here and not from when it was first entered.
DMStateStack::~DMStateStack() { m_pDataMover->SetState(static_cast<DataMoverStates>(m_savedState)); }

// ---- construction and teardown ----

ZqCriticalSection DataMoverBaseTapeCat::m_csLightWeightLock;

DataMoverBaseTapeCat::DataMoverBaseTapeCat() {
    // This call is made for its time stamp; the direct store after it only replaces the state.
    // Init treats both values as a mover whose services are not connected yet.
    SetState(DM_INVALID);
    m_state = DM_UNINITIALIZED;
    // The log definition has to exist before the first ZQlog call and outlive the last one, so the
    // destructor deletes it after Destroy and its own log line.
    m_pLogDef = new _ZqLogDef;
    InitZQlog(m_pLogDef, "DM_BASE    ", "nDATAMOVERBASE", static_cast<int64_t>(::getpid()));
    ZQlogSetJobContext(m_pLogDef, &m_jobContext);
    ZQlog(m_pLogDef, 2, "Constructed new DataMoverBase Object");
}

DataMoverBaseTapeCat::~DataMoverBaseTapeCat() {
    // A derived mover's part is already gone here, so the qualified name spells out what a virtual
    // call would reach anyway. Without a caller there is no job context to copy from or to.
    DataMoverBaseTapeCat::Destroy(nullptr);
    ZQlog(m_pLogDef, 1, "Destroyed DataMoverBase for MediaGroupId=[%d]", m_iMediaGroupId);
    m_chunkResponseCache.clear();
    delete m_pLogDef;
    m_pLogDef = nullptr;
}

// Hosts may call this before the destructor calls it again: the pointers deleted here are set to
// null and the buffers reset, so the second pass finds those already released.
int DataMoverBaseTapeCat::Destroy(_JobContext* jobContext) {
    // Destroy, GetAfKeys and Init all take m_csDataMover first and the monitor lock second. Taking
    // them the other way round elsewhere could deadlock against these entry points.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    // Declared after both locks, so it is destroyed before them and writes the reservation id back
    // while they are still held.
    DMJobCtxCopier ctx(&m_jobContext, jobContext);

    // Comes before anything is released, so that the monitoring thread is not left watching a
    // mover that is being taken apart.
    if (m_bRegisteredWithMonitor) {
        ZQlog(m_pLogDef, 2, "Going to unregister from the monitoring thread as the datawriter is going down");
        UnregisterFromMonitoringThread();
    }
    m_pStagingBuffer.reset();
    DestroyMediaObject();
    m_pSeekBuffer.reset();
    m_pReadDiscardBuffer.reset();
    if (m_zqmmReserveMount) {
        // The stuck check and putting the drive offline have to come before ReleaseReservation and
        // the deletes below, while the reservation they concern is still held.
        if (MarkMediaAsStuck()) SetDriveStateOffline(10);
        ReleaseReservation();
        delete m_pMsgInstance;
        m_pMsgInstance = nullptr;
        delete m_zqmmReserveMount;
        m_zqmmReserveMount = nullptr;
    }
    delete m_pAuxCopyInitParams;
    m_pAuxCopyInitParams = nullptr;
    delete m_pJobClient;
    m_pJobClient = nullptr;
    delete m_pArchMgr;
    m_pArchMgr = nullptr;
    DeleteBkpJobClient();
    return 0;
}

// ---- states and errors ----

// Twice per Read of every record: plain stores, not fenced ones. The time goes first so
// that the monitor, loading the state with acquire, sees a time no older than that state.
void DataMoverBaseTapeCat::SetState(DataMoverStates state) {
    // A reader can still catch the new time together with the old state, which only makes that
    // state look freshly entered.
    m_stateTime.store(ZqTime::WallSeconds(), std::memory_order_relaxed);
    m_state.store(state, std::memory_order_release);
}

char const* DataMoverBaseTapeCat::GetStateString(DataMoverStates state, unsigned int* eventId) {
    struct Row {
        char const* name;
        uint32_t event;
    };
    // Row n describes state n, so a new state has to go in at its own index. The enum leaves out
    // 8; the null row there keeps DM_NETWORK at 9 and the rows after it aligned.
    static constexpr Row kRows[] = {
        {"DM_INVALID", DmEvent::kStateInvalid},     {"DM_UNINITIALIZED", DmEvent::kStateUninitialized},
        {"DM_INITIALIZING", DmEvent::kStateInitializing}, {"DM_MOUNTING", DmEvent::kStateMounting},
        {"DM_INITIALIZED", DmEvent::kStateInitialized},   {"DM_SEEK", DmEvent::kStateSeek},
        {"DM_WRITE", DmEvent::kStateWrite},         {"DM_READ", DmEvent::kStateRead},
        {nullptr, 0},                               {"DM_NETWORK", DmEvent::kStateNetwork},
        {"DM_CREATE", DmEvent::kStateCreate},       {"DM_OPEN", DmEvent::kStateOpen},
        {"DM_CLOSE_CHUNK", DmEvent::kStateCloseChunk},
    };
    Row row{"Unknown?", DmEvent::kStateUnknown};
    int const code = static_cast<int>(state);
    // Negative codes, codes past the table and the gap at 8 all keep the "Unknown?" row: 7 gives
    // DM_READ, while 8 and 13 give "Unknown?".
    if (code >= 0 && code < static_cast<int>(std::size(kRows)) && kRows[code].name) row = kRows[code];
    if (eventId) *eventId = row.event;
    return row.name;
}

void DataMoverBaseTapeCat::SetErrorString(char const* text) {
    if (!text) return;
    // A caller may have formatted the text straight into m_szErrorString; then there is nothing to
    // copy and it is only logged.
    if (text != m_szErrorString) {
        // Longer text is cut to leave room for the terminator. The copy is a memmove because the
        // text may point into the middle of the same buffer.
        size_t const n = ::strnlen(text, kErrorStringSize - 1);
        std::memmove(m_szErrorString, text, n);
        m_szErrorString[n] = '\0';
    }
    ZQlog(m_pLogDef, 1, "%s", m_szErrorString);
}

std::string DataMoverBaseTapeCat::FailureText() const {
    std::string text = m_szErrorString;
    // The medium's cause is added only while its last error is still the number the mover failed
    // with; otherwise an unrelated cause would be attached to a failure of the mover's own.
    if (!m_MediaObject || getErrorCode() == 0 || m_MediaObject->MediaFSGetLastError() != getErrorCode()) return text;
    char cause[kErrorStringSize] = {};
    m_MediaObject->GetDataBaseErrorString(cause, sizeof cause);
    // Keeps the cause from appearing twice when the mover's text already contains it. An empty
    // mover text gives the cause alone, without the colon.
    if (cause[0] == '\0' || text.find(cause) != std::string::npos) return text;
    return text.empty() ? cause : text + ": " + cause;
}

int DataMoverBaseTapeCat::RefuseEntry(int mediaGroupId, long long jobId, bool inInit) {
    ZQlog(m_pLogDef, 1,
          inInit ? "DataMoverBase for MediaGroupId = %d has already encountered an error. Failing this current "
                   "thread also in Init."
                 : "DataMoverBase for MediaGroupId = %d has already encountered an error. Failing this current "
                   "thread also..",
          mediaGroupId);
    // A mover can be marked failed without an error code. There is then no event to map the code
    // to, so the job's pending reason stays as it was.
    if (m_iErrorCode != 0)
        SetJobPendingReason(getEvEventErrorCodeID(m_iErrorCode), EV_MSG_TYPE_300, jobId, nullptr);
    return -1;
}

void DataMoverBaseTapeCat::InitCounters() {
    // Init comes through here each time, also for jobs joining a multiplexed stream. The counters
    // made by the first call stay, set up with the job id of that moment.
    if (!m_perfCounters.empty()) return;
    // The order here fixes each counter's index in m_perfCounters. With fewer names than
    // kPerfCounterCount the array would end in null pointers, which the loop would pass to Init.
    static constexpr char const* kNames[kPerfCounterCount] = {"DMBaseOpen", "DMBaseCreate", "DMBaseClose",
                                                               "DMBaseChunkCreate", "DMBaseChunkClose"};
    for (char const* name : kNames) {
        auto counter = std::make_unique<CAverageCounter>(nullptr);
        counter->Init(name, m_jobContext.jobId);
        counter->EnableLogging(true);
        m_perfCounters.push_back(std::move(counter));
    }
}

std::shared_ptr<CAfKeys> DataMoverBaseTapeCat::GetAfKeys() {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    // Made on first use. The caller shares ownership, so the keys it was given stay valid even
    // after the mover is gone.
    if (!m_pAfKeys) m_pAfKeys = std::make_shared<CAfKeys>(nullptr);
    return m_pAfKeys;
}

void DataMoverBaseTapeCat::SetMetadatLoc(std::string location) { m_sMetadataLoc = std::move(location); }

// ---- host settings ----

void DataMoverBaseTapeCat::SetDataMoverUserApplicationType(DataMoverUserAppln type) {
    m_userApplicationType = type;
}

void DataMoverBaseTapeCat::SetRestoreTypeIndex() {
    ZQlog(m_pLogDef, 1, "DataMoverBase::SetRestoreTypeIndex(): Setting Restore Type Index-Restore");
    m_iRestoreTypeIndex = 1;
}

// Changes only the given bits: with 0x5 set, turning 0x4 off leaves 0x1.
void DataMoverBaseTapeCat::SetDataMoverJobMode(DataMoverJobMode bits, bool on) {
    if (on)
        m_jobModeFlags |= bits;
    else
        m_jobModeFlags &= ~static_cast<int32_t>(bits);
}

// ---- stream initialisation ----

// One failure of Init: the mover is failed even when no job client carries the reason.
struct DataMoverBaseTapeCat::InitFailure {
    // The number kept as the mover's error code. It is separate from what Init returns: a missing
    // media group stores kInvalidMediaGroup, while Init answers kDmInitFailure.
    int64_t code;
    int reason;
    int severity;
    char const* text;
};

// Once this has run, the mover stays failed: a further Init ends in RefuseEntry with -1 until the
// error flag is cleared.
int DataMoverBaseTapeCat::FailInit(InitFailure const& f, int result) {
    setErrorCode(static_cast<int>(f.code));
    SetErrorString(f.text);
    m_bErrorOccured = true;
    SetJobPendingReason(f.reason, static_cast<EvMessageType>(f.severity), 0, nullptr);
    return result;
}

// Takes the stream to DM_NETWORK in steps: settings for the mode, the services on the first pass,
// then write media or read buffers, and last the backup job client. The first step that fails ends
// it with that step's answer, and the state does not advance to DM_NETWORK.
int DataMoverBaseTapeCat::Init(DMInitParams const& params, _JobContext* jobContext) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);

    // With no caller context the copier copied nothing, so the job and stream ids come from the
    // parameters. The counters and services set up below read them from m_jobContext.
    if (!jobContext) {
        m_jobContext.jobId = params.llJobId;
        m_jobContext.rcid = params.iStreamId;
    }
    InitCounters();
    if (m_bErrorOccured) return RefuseEntry(params.iMediaGroupId, params.llJobId, true);

    // A further job joining a mounted write stream succeeds here without any set-up. m_iMode still
    // holds the earlier Init's mode, so both jobs must be writers. The copy id, media group and
    // token remain those of the earlier Init; only the job context has changed, which is why the
    // mounting job is remembered separately.
    if (m_state > DM_MOUNTING && m_iMode == 1 && params.bWriteMode) {
        ZQlog(m_pLogDef, 1,
              "DMBase already initialized for MediaGroup = %d. Job%lld has already mounted the media for "
              "multiplexing the new job %lld ",
              m_iMediaGroupId, static_cast<long long>(m_llMountingJobId), static_cast<long long>(params.llJobId));
        return 0;
    }

    m_iCopyId = params.iCopyId;
    // A source copy id of -1 is stored as 0. ConnectStreamServices therefore tests the parameter
    // itself when it needs to recognise -1.
    m_iSourceCopyId = params.iSourceCopyId == -1 ? 0 : params.iSourceCopyId;
    m_bCheckSkiplaneMountPath = params.bDirectToCloudCheck;
    // The mode (1 write, 2 read) and the application type below have to be set before
    // ReadStreamSettings, which chooses by both what to read. An auxiliary copy overrides the type
    // the host set.
    m_iMode = params.bWriteMode ? 1 : 2;
    if (params.bAuxCopy) m_userApplicationType = DM_USER_APPLN_AUX_COPY;
    m_iInitOption = params.iOption1;
    m_bNoEventStream = params.bNRS;
    ReadStreamSettings();
    m_bNRS = params.bNRS;
    m_iMediaAMId = params.bAuxCopy ? 1 : 0;

    // Only a writer needs a media group here; a read stream passes with an id of 0.
    if (m_iMode == 1 && params.iMediaGroupId < 1)
        return FailInit({DmErr::kInvalidMediaGroup, DmEvent::kInvalidMediaGroup, kSeverity300,
                         "**ERROR** Invalid Media group Id received."},
                        DmErr::kDmInitFailure);

    m_iMediaGroupId = params.iMediaGroupId;
    // Reads no further than the field's own size, so a token that fills it without a terminator is
    // still taken correctly.
    m_jobToken.assign(params.szJobToken, ::strnlen(params.szJobToken, sizeof params.szJobToken));

    // Left out when a stream that reached DM_NETWORK is initialised again: it keeps its service
    // objects and chunk record, and only the preparation for its mode below is repeated.
    if (m_state == DM_INVALID || m_state == DM_UNINITIALIZED) {
        SetState(DM_INITIALIZING);
        ZQlog(m_pLogDef, 1, "Initializing DataMoverBase for MediaGroupId = %d ...", m_iMediaGroupId);
        if (m_userApplicationType != DM_USER_APPLN_DR_READER) {
            if (int const failed = ConnectStreamServices(params); failed != 0) return failed;
        } else {
            // A DR reader has no host settings to go by: it checks every record that carries a CRC.
            m_bCrcOnMedia = true;
        }
        m_chunkInfo.Init(params);
        GetMountRetryValuesFromRegistry();
    }

    int const prepared = m_iMode == 1 ? PrepareStreamForWrite() : PrepareStreamForRead(params);
    if (prepared != 0) return prepared;

    if (m_userApplicationType != DM_USER_APPLN_DR_READER && !m_bkpJobClient && !CreateBkpJobClient())
        return FailInit(
            {MMErr::kNoMemory, DmEvent::kNoMemory, kSeverity200, "**ERROR** Could not instantiate ZQBkpJobClient"}, -1);

    SetState(DM_NETWORK);
    m_llMountingJobId = m_jobContext.jobId;
    m_bErrorOccured = false;
    return 0;
}

// Each value is preset to its default because getNumber's answer is not looked at: history check
// skipping off, direct seek on, response cache on with room for 10 replies.
void DataMoverBaseTapeCat::ReadStreamSettings() {
    ZQPlatformInfo info(nullptr);
    unsigned long value = 0;
    if (m_iMode == 1) {
        value = 0;
        info.getNumber(ZqRegNames::kCargohost, kSkipDriveHistory, &value);
        m_bSkipDriveHistoryCheck = value != 0;
        return;
    }
    // A DR reader skips this setting and keeps m_bDirectSeek at its initial true.
    if (m_userApplicationType != DM_USER_APPLN_DR_READER) {
        value = 1;
        info.getNumber(ZqRegNames::kCargohost, kDirectSeek, &value);
        m_bDirectSeek = value != 0;
    }
    value = 0;
    info.getNumber(ZqRegNames::kCargohost, kDisableChunkRespCache, &value);
    // The setting disables the cache, hence the inversion: 0 leaves it on, any other value turns
    // it off.
    m_bChunkResponseCacheOn = value == 0;
    value = 10;
    info.getNumber(ZqRegNames::kCargohost, kChunkRespCacheSize, &value);
    m_iChunkResponseCacheSize = static_cast<int32_t>(value);
    ZQlog(m_pLogDef, 1, "ChunkResponseCaching [%s]. DMEnableDirectSeek[%s].", EnabledText(m_bChunkResponseCacheOn),
          m_bDirectSeek ? "true" : "false");
}

int DataMoverBaseTapeCat::ConnectStreamServices(DMInitParams const& params) {
    ZQPI_Cargohost cargohost(nullptr);
    ZQPI_Focus focus;
    // The two calls report differently: setFocus answers 0 when it fails, while getClientHostName
    // further down answers 0 when it succeeds.
    if (cargohost.setFocus(focus.getFocus()) == 0)
        return FailInit(
            {DmErr::kSetFocus, DmEvent::kSetFocus, kSeverity300, "**ERROR** Could not set focus for ZQPI_Cargohost"},
            DmErr::kDmInitFailure);

    m_cargohostClientName.assign(params.szClientName, ::strnlen(params.szClientName, sizeof params.szClientName));
    if (m_cargohostClientName.empty())
        return FailInit({DmErr::kNoClientName, DmEvent::kNoClientName, kSeverity300,
                         "**ERROR** Could not obtain the cargohostClientName"},
                        DmErr::kDmInitFailure);

    ZQPlatformInfo info(nullptr);
    char hostName[1024] = {};
    // The host name is optional: when it cannot be found the stream goes on with
    // m_cargohostHostName unchanged, whereas an empty client name ends Init.
    if (info.getClientHostName(m_cargohostClientName.c_str(), hostName, sizeof hostName) == 0)
        m_cargohostHostName = hostName;
    m_bCloudLaptopClient = info.IsCloudLaptopClient() == 1;
    bool const useMessageCache = m_bCloudLaptopClient && m_iMode == 1 && params.bWriteMode;

    // The nothrow form turns a failed allocation into a null pointer, so it ends as an ordinary
    // Init failure with a pending reason instead of an exception leaving Init.
    m_pMsgInstance = new (std::nothrow) MLMMessageInstance(m_jobContext.jobId);
    if (!m_pMsgInstance)
        return FailInit(
            {MMErr::kNoMemory, DmEvent::kNoMemory, kSeverity200, "**ERROR** Could not Instantiate MLMMessageInstance"},
            DmErr::kDmInitFailure);
    if (m_pMsgInstance->Init(2) != 0)
        return FailInit({DmErr::kMsgInstanceInit, DmEvent::kMsgInstanceInit, kSeverity300,
                         "**ERROR** MLMMessageInstance object could not be initialized"},
                        DmErr::kDmInitFailure);
    // Built on the message instance, which therefore has to be created and initialised first.
    m_zqmmReserveMount = new (std::nothrow) ZQMMreserveMount(m_pMsgInstance);
    if (!m_zqmmReserveMount)
        return FailInit({MMErr::kNoMemory, DmEvent::kNoMemory, kSeverity200,
                         "**ERROR** Could not Instantiate reserve mount object"},
                        DmErr::kDmInitFailure);
    m_zqmmReserveMount->setToken(m_jobToken.c_str());
    m_pArchMgr = new (std::nothrow) ArchiveManagerDS(static_cast<int32_t>(m_jobContext.jobId));
    if (!m_pArchMgr)
        return FailInit(
            {MMErr::kNoMemory, DmEvent::kNoMemory, kSeverity200, "**ERROR** Could not instantiate ArchiveManagerDS"},
            DmErr::kDmInitFailure);
    InitMessageCaches(params, useMessageCache);

    // The answer -1 means the attributes could not be had. As unsigned it is 0xFFFFFFFF, with
    // every bit set, so without the tests against -1 a failed query would switch both CRC settings
    // on.
    int const attributes = GetMediaHostAttributes();
    uint32_t const bits = static_cast<uint32_t>(attributes);
    // An auxiliary copy given no source copy (-1) checks CRCs on media whatever the host
    // attributes say.
    m_bCrcOnMedia =
        (attributes != -1 && (bits & kHostAttrCrcOnMedia) != 0) || (params.bAuxCopy && params.iSourceCopyId == -1);
    m_bCrcOnNetwork = attributes != -1 && (bits & kHostAttrCrcOnNetwork) != 0;
    ZQlog(m_pLogDef, 3, "CRC32 OnMedia[%s] OnNetwork[%s] slice-by-8[%s]. Host attributes [%d]",
          EnabledText(m_bCrcOnMedia), EnabledText(m_bCrcOnNetwork),
          !m_bCrcOnMedia && !m_bCrcOnNetwork ? "NA" : (IsCrcWordByWord() ? "Using" : "Not using"), attributes);

    // The answer is not looked at: a stream without a job client carries on, it just has no client
    // to carry its pending reasons.
    CreateJobClient();

    if (m_iMode == 1) {
        unsigned long maxAFs = 0;
        // The 20 applies only when getNumberFromReg reports no value; a value it does report is
        // taken as it is.
        m_ullMaxArchFilesPerChunk = getNumberFromReg(ZqRegNames::kCargohost, kMaxAFsPerChunk, maxAFs) ? maxAFs : 20;
        ZQlog(m_pLogDef, 1,
              "Maximum Number of Archive Files allowed per Chunk during write mode is :%d ... "
              "IsCloudLaptopClient [%d]",
              static_cast<int>(m_ullMaxArchFilesPerChunk), m_bCloudLaptopClient ? 1 : 0);
    }
    m_iSignatureMode = static_cast<int32_t>(params.llSignatureMode);
    return 0;
}

int DataMoverBaseTapeCat::PrepareStreamForWrite() {
    SetMediaManagerContextId(m_jobContext.jobId);
    // Set here as well as at creation, since a later Init can bring another token and stream id to
    // a reservation object made earlier. Both have to be in place before GetMediaToWrite.
    if (m_zqmmReserveMount) {
        m_zqmmReserveMount->setToken(m_jobToken.c_str());
        m_zqmmReserveMount->setRCID(m_jobContext.rcid);
    }
    // Does not go through FailInit: only the flag is set, and the error code and pending reason
    // stay as GetMediaToWrite left them. The caller can tell this case by its own answer,
    // kDmNoMediaToWrite.
    if (GetMediaToWrite(false) != 0) {
        m_bErrorOccured = true;
        ZQlog(m_pLogDef, 1, "Failed to get a media to write the backup data ");
        return DmErr::kDmNoMediaToWrite;
    }
    if (m_MediaObject) m_MediaObject->SetCMTDriveHistorySkipCheck(m_bSkipDriveHistoryCheck);
    return 0;
}

// Unlike the write side this mounts nothing. Resetting the buffers also frees those of an earlier
// Init.
int DataMoverBaseTapeCat::PrepareStreamForRead(DMInitParams const& params) {
    m_pSeekBuffer.reset(new (std::nothrow) char[kReadBufferSize]);
    if (!m_pSeekBuffer)
        return FailInit({MMErr::kNoMemory, DmEvent::kNoMemory, kSeverity200,
                         "**ERROR** Could not initialize memory for seek buffer"},
                        DmErr::kDmInitFailure);
    m_pReadDiscardBuffer.reset(new (std::nothrow) char[kReadBufferSize]);
    if (!m_pReadDiscardBuffer)
        return FailInit({MMErr::kNoMemory, DmEvent::kNoMemory, kSeverity200,
                         "**ERROR** Could not initialize memory for read discard buffer"},
                        DmErr::kDmInitFailure);
    initRecallSchemeForSingleInstancingFromReg();
    // Borrowed from the caller: Destroy does not free it, so the queue has to outlive the mover's
    // use of it.
    m_pOffsetQueue = params.pOffsetQueue;
    m_bReadOption = params.bReadHint;
    return 0;
}

// ---- plain answers of this class ----

bool DataMoverBaseTapeCat::IsValid() { return !m_bErrorOccured; }
bool DataMoverBaseTapeCat::IsSingleInstanced() { return m_bSingleInstanced; }
void DataMoverBaseTapeCat::EnableMux(bool enable) { m_bMuxEnabled = enable; }
void DataMoverBaseTapeCat::UpdatePerfCounters(_JobPerfCounterCollection*, unsigned int) {}
// True from DM_INITIALIZED (4) upwards, which includes DM_NETWORK (9), where a successful Init
// leaves the mover.
bool DataMoverBaseTapeCat::IsInitialized() { return m_state > DM_MOUNTING; }
long long DataMoverBaseTapeCat::GetChunkId() { return m_chunkInfo.getChunkId(); }
// The same answer as GetChunkId in this class; being virtual, it lets a derived mover name a
// different chunk.
long long DataMoverBaseTapeCat::GetOrigChunkId() { return m_chunkInfo.getChunkId(); }
long long DataMoverBaseTapeCat::GetRemainingSpaceInChunk(long long const& wanted) {
    return m_chunkInfo.GetRemainingSpaceInChunk(wanted);
}
int DataMoverBaseTapeCat::OpenChunkSpecific() { return 0; }
int DataMoverBaseTapeCat::CreateChunkSpecific() { return 0; }
int DataMoverBaseTapeCat::GetChunkClosePollTimeInSeconds() { return m_iWaitBeforeChunkCloseSec; }
void DataMoverBaseTapeCat::setDmAsInlineAuxCopyWriter(bool enable) { m_bInlineAuxCopyWriter = enable; }
bool DataMoverBaseTapeCat::IsInlineAuxCopyEnabled() { return true; }

void DataMoverBaseTapeCat::SetQuitFlag() {
    {
        // The flag is atomic, yet it is set under the mutex: a thread that has just tested it
        // under that mutex and is about to wait would otherwise miss the notification and sleep
        // on. Neither entry lock is taken, so the call gets through while an entry point holds
        // them.
        std::lock_guard lk(m_quitMutex);
        m_bQuitFlag = true;
    }
    m_quitCv.notify_all();
    if (m_MediaObject) m_MediaObject->SetQuitFlag();
}

bool DataMoverBaseTapeCat::CheckQuitFlag() { return m_bQuitFlag; }

// Hooks the deduplicating mover replaces.
void DataMoverBaseTapeCat::setSIDBStoreId(int) {}
// The three link-reader calls answer -1, so a caller sees that this mover has no such reader. The
// other hooks here that return a number answer 0 and let the caller go on.
int DataMoverBaseTapeCat::InitializeDedupDBReconstructorLinkReader() { return -1; }
int DataMoverBaseTapeCat::GetDedupDBReconstructorLinks(char*, int, int&, int&, bool&) { return -1; }
int DataMoverBaseTapeCat::DeInitializeDedupDBReconstructorLinkReader() { return -1; }
// Clears only the flag, so entry points stop refusing; the error code and text remain, and
// FailureText still describes the last failure.
void DataMoverBaseTapeCat::resetErrorOccuredFlag() { m_bErrorOccured = false; }
int DataMoverBaseTapeCat::InitAuxCopyCorruptedChunkInfo(bool) { return 0; }
int DataMoverBaseTapeCat::MarkChunkBadSpecific() { return 0; }
int DataMoverBaseTapeCat::SetSeekOffset(long long) { return 0; }
void DataMoverBaseTapeCat::initRecallSchemeForSingleInstancingFromReg() {}
int DataMoverBaseTapeCat::ProcessCorruptedBytes(char*, DMReadParams&, bool&, unsigned long long&) { return 0; }
int DataMoverBaseTapeCat::StoreBadChunkInfoInDB(std::vector<unsigned int>*, std::vector<unsigned long long>*,
                                                std::vector<unsigned long long>*) {
    return 0;
}
