// Backup side of the data mover: archive-file creation, the space check that starts new
// chunks and spans volumes, and the write path from pipeline records to volume blocks.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "DataMover2/AfKeys.h"
#include "DataMover2/DataMoverBase.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "platform/base/ZqAssert.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/server/ApplicationManager.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/MediaManagerMsgs.h"
#include "platform/server/ZQMediaManager.h"

namespace {

// A chunk at or below this physical size is not closed for holding too many archive files. The
// count rule in checkMediaSpaceAndSpanIfNeeded applies only above it, so many tiny archive files
// do not produce a run of tiny chunks.
constexpr int64_t kArchFileCountRuleBytes = 104857600;
constexpr int kMarkFullSiloReason = 42040;
constexpr char kNasSection[] = "NAS";
constexpr char kNasHostName[] = "sMYHOSTNAME";
constexpr unsigned long kNasHostNameSize = 256;
// These bits are tested in the word at u32_6c. One of them being set is enough for
// FsHdrDataUncompressed to answer false, which keeps the archive file's data out of the
// uncompressed byte count.
constexpr uint32_t kFsHdrUncompressedOff = 0x200 | 0x800 | 0x4;
// The FS-header words the write path reads, the flags at 0x30 and the word at 0x6c, count
// only in a header that holds both.
constexpr int64_t kFsHdrMinBytes = offsetof(JXFileHeader, u32_6c) + sizeof(uint32_t);

// Header and stored data, in 64 bits so that no data size can wrap it.
int64_t WholeRecordLength(_PIPE_LINE_TAG_HEADER const& hostHdr) {
    // A nonzero stored_size is the length that follows the header, and data_size is then just the
    // logical size. With data_size 65536 and stored_size 20000 the record is 20000 bytes plus the
    // header; with stored_size 0 it is 65536 plus the header.
    uint32_t const data = hostHdr.stored_size ? hostHdr.stored_size : hostHdr.data_size;
    return static_cast<int64_t>(data) + kTagHeaderSize;
}

// Callers check the 64-bit length here before they narrow it to int or long for the space check
// and MediaWrite.
bool RecordLengthValid(int64_t length) { return length >= 1 && length <= static_cast<int64_t>(kMaxTagRecordBytes); }

// The header must still be in network order, because the flags are swapped here. Passing a
// converted host-order header would test the wrong bit on a little-endian machine.
bool CarriesCrc(_PIPE_LINE_TAG_HEADER const* nbo) {
    return (zqbe::FromBE(nbo->flags) & TAG_FLAG_CRC_PRESENT) != 0;
}

}  // namespace

// ---- failures ----

void DataMoverBaseTapeCat::FailWith(int64_t code, int reason, EvMessageType severity) {
    // The error code is set first, and a zero reason leaves the job's pending reason alone.
    // Setting m_bErrorOccured is what stops the mover: Create, setRestartOffset, Write and
    // WritePipeLineBuffer then go straight to RefuseEntry. kIndexRestoreNotice is the one reason
    // that lets work go on.
    setErrorCode(static_cast<int>(code));
    if (reason != 0) SetJobPendingReason(reason, severity, 0, nullptr);
    if (reason != DmEvent::kIndexRestoreNotice) m_bErrorOccured = true;
}

// The cause is read from the media object, so this must be called right after the failed write and
// while m_MediaObject is still set. The result is -1 in both branches, so a caller can return it
// directly.
int DataMoverBaseTapeCat::FailMediaWrite() {
    int64_t const code = m_MediaObject->MediaFSGetLastError();
    if (code == DmErr::kFilerCannotConnect && m_MediaObject->isNAS())
        ReportFilerCannotConnect();
    else
        FailWith(code, getEvEventErrorCodeID(code));
    return -1;
}

void DataMoverBaseTapeCat::ReportFilerCannotConnect() {
    // The name stays empty when the media object is not a NasMfs, so the message can still be
    // built.
    std::string filer;
    if (auto const* nas = dynamic_cast<NasMfs const*>(m_MediaObject)) filer = nas->GetFilerName();
    // The name the filer is configured to reach this host by, else the client's host name.
    char configured[kNasHostNameSize] = {};
    ZQPlatformInfo info;
    std::string const host =
        info.getString(kNasSection, kNasHostName, configured, sizeof configured) ? configured : m_cargohostHostName;
    ZQlog(m_pLogDef, 1,
          "ERROR: Filer [%s] was unable to connect to the CH [%s]. Please check network connectivity between the "
          "machines.",
          filer.c_str(), host.c_str());
    setErrorCode(static_cast<int>(DmErr::kFilerCannotConnect));
    ArgumentInfo args;
    // The order of the arguments matters: the filer comes first and this host second, as in the
    // log line above.
    args << filer.c_str() << host.c_str();
    SetJobPendingReason(DmEvent::kFilerCannotConnect, EV_MSG_TYPE_300, 0, &args);
}

void DataMoverBaseTapeCat::SetErrorStringF(char const* format, ...) {
    // vsnprintf cuts a text that is longer than the buffer and still ends it with a null, so long
    // names shorten the message but do not overrun it.
    m_szErrorString[kErrorStringSize - 1] = '\0';
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_szErrorString, kErrorStringSize, format, args);
    va_end(args);
    SetErrorString(m_szErrorString);
}

// ---- archive-file creation ----

int DataMoverBaseTapeCat::Create(DMInitParams const& params, DMArchiveFileInit& afInit, _JobContext* jobContext) {
    // The public entry points take m_csDataMover first and m_csDataMoverMonitor second. Keep that
    // order in new code, since two threads taking the pair in opposite orders could block each
    // other for good.
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    // Without a caller's context the job id and the reservation id come from the init parameters.
    // The job id is needed further down, where it goes into the archive manager queries for file
    // info and for a new chunk id.
    if (!jobContext) {
        m_jobContext.jobId = params.llJobId;
        m_jobContext.reservationId = params.iStreamId;
    }
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, params.llJobId, false);

    // This is read before the DM_CREATE entry is made, because the check below asks which state
    // the mover was in when it was called.
    int32_t const stateBefore = m_state;
    DMStateStack state(this, DM_CREATE);
    if (m_perfCounters.size() > 1) m_perfCounters[1]->Start();

    auto fail = [&](int64_t code, int reason, char const* text) { return FailCreate(code, reason, text); };

    // Both the mover's own mode and the caller's parameters must say write. Mode 1 is the write
    // side, and MediaWrite refuses mode 2 as a read.
    if (m_iMode != 1 || !params.bWriteMode)
        return fail(DmErr::kRestoreCreate, DmEvent::kNotInitializedForRead,
                    "**ERROR** Invalid Operation. A Restore should never call Create.");
    if (stateBefore <= DM_MOUNTING)
        return fail(DmErr::kCreateNotInitialized, DmEvent::kNotInitializedForCreate,
                    "**ERROR** Invalid Operation on Non Initialized object.");

    int const afId = afInit.iArchFileId;
    // The copy is registered under the same archive file id and copy id that the info query below
    // sends, and a refusal ends Create before that query is made.
    if (m_bInlineAuxCopyWriter && !CreateArchiveFileCopy(params, afId)) return DmErr::kDmCreateFailure;

    ZQlog(m_pLogDef, 1,
          "Trying to create archive file : afileId = %d, ArchiveFileSeqNo = %d,FirstChunkSeqNo= %d, logical_offset = "
          "%lld, physical_offset = %lld UsedIndexing = %d",
          afId, afInit.iArchFileSeqNo, afInit.iFirstChunkSeqNo, static_cast<long long>(afInit.llLogicalOffset),
          static_cast<long long>(afInit.llPhysicalOffset), afInit.bUsedIndexing ? 1 : 0);

    GetAfileInfoArgs_t infoArgs;
    // The archive manager is given these ids by position, so the order of the ullArg entries is
    // part of the call and must not be changed.
    infoArgs.ullArg[0] = static_cast<uint64_t>(afId);
    infoArgs.ullArg[1] = static_cast<uint64_t>(params.llArchGroupId);
    infoArgs.ullArg[2] = static_cast<uint64_t>(params.llArdmeshId);
    infoArgs.ullArg[3] = static_cast<uint64_t>(m_chunkInfo.getCopyId());
    infoArgs.ullArg[4] = static_cast<uint64_t>(m_jobContext.jobId);
    infoArgs.ullOption = m_userApplicationType == DM_USER_APPLN_AUX_COPY ? 6 : 1;
    infoArgs.sText = m_cargohostClientName;
    GetAfileInfoRet_t info;
    // A missing archive manager is reported in the same way as a failed query. The test for null
    // comes first, so the call is not made through an empty pointer.
    if (!m_pArchMgr || m_pArchMgr->getAfileInfo(infoArgs, info).IsError())
        return fail(DmErr::kArchFileInfo, DmEvent::kArchFileInfo,
                    "**ERROR** Failed to get Archive File Info (ZQarchive::getAfileInfo failed)");
    // These two values go back to the caller through afInit, and they are filled in before afInit
    // is handed to the archive-file map below.
    afInit.llBackupTime = static_cast<int64_t>(info.ullBackupTime);
    afInit.ullNasObjVersion = info.ullNasObjectVersion;

    int appType = static_cast<int>(params.llAppType);
    // The name field may fill its whole array with no terminating null, so its length is bounded
    // by the size of the array.
    std::string clientName(afInit.szClientName, ::strnlen(afInit.szClientName, sizeof afInit.szClientName));
    // Type 13 asks for the client name even if the caller gave one, and type 0 asks only when the
    // name is empty. Type 13 with a name given keeps its type but gets the looked-up name; type 0
    // with a name given skips the lookup and stays 0.
    if (appType == 13 || (appType == 0 && clientName.empty())) {
        if (int const failed = ResolveAppTypeAndClient(info, appType, clientName); failed != 0) return failed;
    }

    // The archive file goes into the map before the key calls below, which refer to it by its id.
    m_chunkInfo.addArchFileInfoToMap(params, afInit, info, appType, clientName);
    // The chunk-map trailer carries the keys, so that the archive file can be read without
    // the archive manager.
    int const encryptionType = static_cast<int>(info.ullEncryptionType);
    int const needPassPhrase = static_cast<int>(info.ullNeedPassPhrase);
    // An archive file with no private key gets a key entry only if it needs a pass phrase. With
    // needPassPhrase 0 nothing is recorded for it; other key kinds are recorded whatever that
    // value is.
    if (info.ullKeyKind == GetAfileInfoRet_t::kKeyKindNoPrivateKey) {
        if (needPassPhrase > 0)
            m_chunkInfo.setEncryptionKeys(afId, encryptionType, info.sDataEncKey, std::string(), needPassPhrase);
    } else {
        m_chunkInfo.setEncryptionKeys(afId, encryptionType, info.sDataEncKey, info.sRsaPriKey, needPassPhrase);
    }
    ZQlog(m_pLogDef, 2, "The client name for archive file map is [%s]", clientName.c_str());

    // The volume and chunk set-up runs only while the chunk info is still in its initialised
    // state. In a later state, Create just adds its archive file to the chunk info that is already
    // in use.
    if (m_chunkInfo.getChunkInfoState() == ChunkInfo::kInitialised) {
        if (int const failed = StartFirstChunk(params, afInit, info, appType); failed != 0) return failed;
    }

    if (m_userApplicationType != DM_USER_APPLN_AUX_COPY) {
        int sizeInterval = 0, timeInterval = 0;
        m_chunkInfo.getJobManagerUpdationValues(afId, sizeInterval, timeInterval);
        // Two zeros mean that no update intervals are known yet for this archive file, and only
        // then is the application manager asked. A pair such as 0 and 30 counts as set and is
        // stored back unchanged.
        if (sizeInterval == 0 && timeInterval == 0)
            getAppManagerUpdationValues(appType, static_cast<int>(info.ullAppId), sizeInterval, timeInterval, nullptr);
        m_chunkInfo.setJobManagerUpdationValues(afId, sizeInterval, timeInterval);
    }
    if (m_perfCounters.size() > 1) m_perfCounters[1]->Stop();
    return 0;
}

// Works in steps that each need the one before: initialise the application object, read its type,
// get its client, then read the client's name. appType is replaced only if it came in as 0. A
// failure after that point can leave the new type in the caller's variable, but Create returns at
// once and does not use it.
int DataMoverBaseTapeCat::ResolveAppTypeAndClient(GetAfileInfoRet_t const& info, int& appType,
                                                  std::string& clientName) {
    // An application-manager failure is reported with the manager's own code and text.
    auto failApp = [&](int64_t code, std::string const& what, CYjError const& err) {
        // The text is set before FailWith raises the pending reason, the same order that
        // FailCreate uses.
        SetErrorStringF("%s. Error code [%d]. Error string [%s]", what.c_str(),
                        static_cast<int>(FXErrorUtil::Number(err)),
                        err.AsString().empty() ? "None." : err.AsString().c_str());
        FailWith(code, DmEvent::kArchFileInfo);
        return DmErr::kDmCreateFailure;
    };
    ApplicationId app(static_cast<int64_t>(info.ullAppId));
    CYjError err = app.Init();
    if (err.IsError())
        return failApp(DmErr::kAppManagerInit, "Failed to initialize the Application Manager object", err);
    if (appType == 0) {
        int64_t managerType = 0;
        err = app.getAppType(managerType);
        if (err.IsError())
            return failApp(DmErr::kAppType,
                           "**ERROR** Failed to determine the apptype from subclient ID [" +
                               std::to_string(info.ullAppId) + "]",
                           err);
        appType = static_cast<int>(managerType);
    }
    // The client pointer comes from the local application object. It is not freed here and is not
    // used after that object goes out of scope.
    ZQClient* client = app.getClient();
    if (!client)
        return FailCreate(DmErr::kAppClient, DmEvent::kArchFileInfo,
                          "**ERROR** Failed to get client object from App Manager.");
    err = client->getClientName(clientName);
    if (err.IsError())
        return failApp(DmErr::kAppClientName, "**ERROR** Failed to get client name from App Manager", err);
    return 0;
}

// The specific cause goes into the mover's error code and text, while the caller of Create gets
// the general kDmCreateFailure. A caller that needs the cause must therefore read the error code
// and not the return value.
int DataMoverBaseTapeCat::FailCreate(int64_t code, int reason, char const* text) {
    SetErrorString(text);
    FailWith(code, reason);
    return DmErr::kDmCreateFailure;
}

// Asks the archive manager to create the record of this archive file for the mover's copy. A
// missing manager counts as a failure. The outcome is logged here, and Create turns false into
// kDmCreateFailure.
bool DataMoverBaseTapeCat::CreateArchiveFileCopy(DMInitParams const& params, int afId) {
    ZQlog(m_pLogDef, 1, "Trying to create archive file copy : afileId = %d, ArchfileGroup %d copy Id %d", afId,
          static_cast<int>(params.llArchGroupId), m_chunkInfo.getCopyId());
    CreateAfileArgsDS_t args;
    args.uArdmeshId = static_cast<uint32_t>(params.llArdmeshId);
    args.uArchGroupId = static_cast<uint32_t>(params.llArchGroupId);
    args.uArchFileId = static_cast<uint32_t>(afId);
    args.uCopyId = static_cast<uint32_t>(m_chunkInfo.getCopyId());
    if (!m_pArchMgr || m_pArchMgr->createAfile(args).IsError()) {
        ZQlog(m_pLogDef, 1, "Failed to create archive file copy : afileId = %d, ArchfileGroup %d copy Id %d", afId,
              static_cast<int>(params.llArchGroupId), m_chunkInfo.getCopyId());
        return false;
    }
    return true;
}

// Prepares what the first chunk needs, in order: block size, staging buffer, chunk size limit,
// version strings and a chunk id, and then opens the chunk. Each step returns kDmCreateFailure on
// its own failure, so CreateChunk runs only when all of them are in place.
int DataMoverBaseTapeCat::StartFirstChunk(DMInitParams const& params, DMArchiveFileInit& afInit,
                                          GetAfileInfoRet_t const& info, int appType) {
    int const afId = afInit.iArchFileId;
    if (!m_MediaObject) {
        m_bErrorOccured = true;
        setErrorCode(static_cast<int>(DmErr::kMediaObjectNull));
        SetErrorString("**ERROR** Media Object is Null.");
        return DmErr::kDmCreateFailure;
    }
    m_blockSize = static_cast<int32_t>(m_MediaObject->GetVolBlockSize());
    // A media object that reports no block size gets the default. With zero the staging buffer
    // would have no room, and MediaWrite refuses to work with a buffer of size 0.
    if (m_blockSize == 0) {
        ZQlog(m_pLogDef, 1, "Block size is ZERO. USING THE DEFAULT BLOCK SIZE");
        m_blockSize = media_fsTapeCat::kDefaultVolBlockSize;
    }
    // A buffer that exists already may hold bytes that have not reached the media, and replacing
    // it would lose them.
    if (m_pStagingBuffer) {
        SetErrorString("**ERROR** Write buffer Should be Null.");
        return DmErr::kDmCreateFailure;
    }
    // The nothrow form gives a null pointer when memory runs out, so the failure goes through
    // FailCreate with a pending reason and does not leave as an exception past the callers.
    m_pStagingBuffer.reset(new (std::nothrow) char[static_cast<size_t>(m_blockSize)]);
    if (!m_pStagingBuffer) {
        m_stagingBufferSize = m_writeOffset = m_flushOffset = 0;
        return FailCreate(MMErr::kNoMemory, DmEvent::kNoMemory, "**ERROR** Could not allocate memory for write buffer");
    }
    // The buffer holds exactly one volume block. From here on m_flushOffset does not pass
    // m_writeOffset, and m_writeOffset does not pass m_stagingBufferSize; the copy loop in
    // MediaWrite depends on this.
    m_stagingBufferSize = m_blockSize;
    m_writeOffset = m_flushOffset = 0;

    if (!m_bChunkSizeKnown) {
        // The caller's own chunk size and time interval are the starting values handed to the
        // lookup.
        long long chunkSize = afInit.iChunkSizeMB;
        int sizeInterval = 0;
        int timeInterval = afInit.iTimeUpdate;
        if (getMaxChunkSizeAndUpdationValues(appType, static_cast<int>(info.ullAppId), chunkSize, sizeInterval,
                                             timeInterval) != 0)
            return FailCreate(DmErr::kMaxChunkSize, DmEvent::kMaxChunkSize,
                              "**ERROR** Could not get Maxiumum chunk size from the app manager");
        // The chunk info and the media object are given the same limit, so that both judge a full
        // chunk alike. The flag is set last, after the lookup has succeeded, and keeps later calls
        // from asking again.
        m_chunkInfo.setMaxChunkSize(chunkSize);
        m_MediaObject->setMaxChunkSize(chunkSize);
        m_bChunkSizeKnown = true;
    }
    if (m_chunkInfo.getAHVersion().empty()) {
        char version[128] = {};
        if (getArdhiveVersion(version, sizeof version) != 0)
            return FailCreate(DmErr::kArdhiveVersion, DmEvent::kArdhiveVersion,
                              "**ERROR** Failed to get Ardhive Version");
        m_chunkInfo.setAHVersion(version);
    }
    if (m_chunkInfo.getCHVersion().empty()) {
        char version[128] = {};
        ZQPlatformInfo pi(nullptr);
        // getString reports failure with 0, the opposite of getArdhiveVersion above, where 0 is
        // success. A value that is present but empty is refused as well.
        if (pi.getString("", "sProductVersion", version, sizeof version) == 0 || version[0] == '\0')
            return FailCreate(DmErr::kCargohostVersion, getEvEventErrorCodeID(DmErr::kCargohostVersion),
                              "**ERROR** Failed to get Cargohost Version From Registry ");
        m_chunkInfo.setCHVersion(version);
    }
    GetNewChunkIdArgsDS_t chunkArgs;
    chunkArgs.ullJobId = static_cast<uint64_t>(m_jobContext.jobId);
    chunkArgs.ullArchFileId = static_cast<uint64_t>(afId);
    chunkArgs.ullArdmeshId = static_cast<uint64_t>(params.llArdmeshId);
    chunkArgs.ullCopyId = static_cast<uint64_t>(m_chunkInfo.getCopyId());
    chunkArgs.ullVolumeId = static_cast<uint64_t>(m_iVolumeId);
    GetNewChunkIdRetDS_t chunkReply;
    // The manager's reply is first taken over by initChunk, since CreateChunk below works from the
    // chunk info. A null manager, a failed request and a refused reply are all reported as the
    // same error.
    if (!m_pArchMgr || m_pArchMgr->getNewChunkId(chunkArgs, chunkReply).IsError() ||
        !m_chunkInfo.initChunk(afId, &chunkReply))
        return FailCreate(DmErr::kNewChunkId, DmEvent::kNoNewChunkId,
                          "**ERROR** Failed to get Archive File Info (ArMgrDS::getNewChunkId failed)");
    return CreateChunk(afId) != 0 ? DmErr::kDmCreateFailure : 0;
}

// An aux copy writer gets success without anything being stored. For other writers an offset that
// the chunk info refuses is logged and returned as -1.
int DataMoverBaseTapeCat::setRestartOffset(int afId, long long const& offset, _JobContext* jobContext) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    if (m_userApplicationType == DM_USER_APPLN_AUX_COPY) return 0;
    if (!m_chunkInfo.setRestartOffset(afId, offset)) {
        ZQlog(m_pLogDef, 1, "Failed to set the restart offset for archive fileId= %d", afId);
        return -1;
    }
    return 0;
}

// ---- space check, new chunks and spanning ----

int DataMoverBaseTapeCat::IsMaxVolumeSizeReachedForSilo(bool& reached) {
    // The answer is cleared first, so a failure further down leaves it at false and does not force
    // a volume change.
    reached = false;
    // A negative initial size is counted as zero, so it cannot lower the sum below.
    int64_t const initial = m_llInitialVolSize < 0 ? 0 : m_llInitialVolSize;
    unsigned long long secondary = 0;
    if (!m_chunkInfo.GetDedupSecondaryObjectsSize(secondary)) {
        ZQlog(m_pLogDef, 1, "Failed to get Dedup Secondary Objects Size from Chunk Info Object");
        return -1;
    }
    // Secondary objects do not count toward the limit. With an initial size of 10 GB, 5 GB written
    // in this chunk and 2 GB of secondary objects, 13 GB is used. A limit of 13 GB is then
    // reached, because the comparison includes equality.
    unsigned long long const used =
        static_cast<unsigned long long>(m_chunkInfo.getTotalPhysicalSize() + initial) - secondary;
    reached = m_bZQSIDevice && used >= m_ullMaxDedupVolSize;
    if (reached)
        ZQlog(m_pLogDef, 1,
              " InitialVolSize [%lld], ChunkPhysicalSize [%llu], Secondary Objects Size [%llu], "
              "MaxDedupMagVolSizeForSilo = [%llu]",
              static_cast<long long>(initial), static_cast<unsigned long long>(m_chunkInfo.getTotalPhysicalSize()),
              secondary, static_cast<unsigned long long>(m_ullMaxDedupVolSize));
    return 0;
}

// Runs before a record is written and makes sure that the whole record fits into the open chunk.
// If it does not, or if force or a pending end of volume says so, CreateNewChunk closes the chunk
// and opens the next one, on other media if needed. newChunk is only ever raised here, so the
// caller must set it to false beforehand.
int DataMoverBaseTapeCat::checkMediaSpaceAndSpanIfNeeded(int const& afId, long const& size, bool& newChunk,
                                                         bool force) {
    if (!m_MediaObject) {
        m_bErrorOccured = true;
        setErrorCode(static_cast<int>(DmErr::kMediaObjectNull));
        ZQlog(m_pLogDef, 1, "%s:The media object is NULL", "DataMoverBase::checkMediaSpaceAndSpanIfNeeded()");
        return -1;
    }
    long long const mediaRoom = m_MediaObject->GetRemainingSpace();
    long long const room = GetRemainingSpaceInChunk(mediaRoom);

    bool reached = false;
    // If the size lookup fails, the limit counts as not reached and writing goes on. Once
    // m_bForceEndOfVolume is set, the next test sends even a record that fits to CreateNewChunk,
    // which replaces the volume.
    if (ShouldCheckDedupVolSizeForSilo() && IsMaxVolumeSizeReachedForSilo(reached) == 0 && reached) {
        ZQlog(m_pLogDef, 1, "Forcing End of Volume because volume reached max allowed value for SILO to cloud");
        m_bForceEndOfVolume = true;
    }

    // A record that fills the remaining room exactly still fits.
    if (size <= room && !force && !m_bForceEndOfVolume) {
        // A limit of 0 switches the rule off. With a limit of 1000, a 90 MiB chunk holding 1200
        // archive files stays open, and the same chunk is closed once it has grown past 100 MiB.
        if (m_iMode == 1 && m_ullMaxArchFilesPerChunk != 0 &&
            m_chunkInfo.getTotalPhysicalSize() > kArchFileCountRuleBytes &&
            static_cast<uint64_t>(m_chunkInfo.getArchFileInfoMapSize()) >= m_ullMaxArchFilesPerChunk) {
            ZQlog(m_pLogDef, 1,
                  "Total number of Archive Files in ChunkId %lld is %d and has exceeded Predefined limit of %d. So "
                  "close the chunk and start a new one...",
                  static_cast<long long>(m_chunkInfo.getChunkId()), m_chunkInfo.getArchFileInfoMapSize(),
                  static_cast<int>(m_ullMaxArchFilesPerChunk));
            if (CreateNewChunk(afId, newChunk) != 0) return -1;
            // Archive files that are not closed yet stay in the map after the change of chunk. If
            // those alone reach the limit, the next chunk would be cut for the same reason, so the
            // limit is doubled. With 1500 in the map and 300 closed, 1200 are open, and a limit of
            // 1000 becomes 2000.
            int const open = m_chunkInfo.getArchFileInfoMapSize() - m_chunkInfo.getCloseArchFileCount();
            // The sign is tested before the cast, because a negative difference would turn into a
            // huge unsigned number and pass as over the limit.
            if (open >= 0 && static_cast<uint64_t>(open) >= m_ullMaxArchFilesPerChunk) {
                m_ullMaxArchFilesPerChunk *= 2;
                ZQlog(m_pLogDef, 1,
                      "Total number of Archive Files is %d and is above predefined limit even after Creating a new "
                      "Chunk. Probably none of them were committable. So increasing Max. Archive file limit per Chunk "
                      "to %d",
                      open, static_cast<int>(m_ullMaxArchFilesPerChunk));
            }
        }
        return 0;
    }
    return CreateNewChunk(afId, newChunk);
}

// Closes the open chunk, moves to other media if the current one is full or must be given up, and
// then opens a new chunk there. newChunk becomes true as soon as the old chunk is closed, so it
// can be true even when a later step fails.
int DataMoverBaseTapeCat::CreateNewChunk(int const& afId, bool& newChunk) {
    if (m_chunkInfo.getChunkInfoState() == ChunkInfo::kCreated) {
        // The chunk is closed before any media change below, while the media it was written to is
        // still the current one. A failed close stops here and no new chunk is opened.
        int const r = CloseChunk(afId, false, true);
        if (r != 0) {
            SetErrorStringF("Failed to close chunk for the ArchiveFile=%d MediaGroup=%d", afId, m_iMediaGroupId);
            return r;
        }
        newChunk = true;
    }
    if (m_perfCounters.size() > 3) m_perfCounters[3]->Start();

    // A span goes on only on a fresh media: no media object is a failure too.
    auto takeSpareMedia = [&] {
        int const r = GetMediaToWrite(true);
        if (r == 0 && m_MediaObject) return 0;
        m_bErrorOccured = true;
        SetErrorStringF("Failed to get a spare media for MediaGroup=%d when trying to span to a new media during "
                        "backup in DataMover Write",
                        m_iMediaGroupId);
        // Success without a media object is turned into -1, so the caller cannot take it for a
        // usable spare.
        return r != 0 ? r : -1;
    };
    // Tested after the close and ahead of the first use of the media object below.
    if (!m_MediaObject) {
        m_bErrorOccured = true;
        setErrorCode(static_cast<int>(DmErr::kMediaObjectNull));
        SetErrorString("**ERROR** Media Object is Null.");
        return -1;
    }
    // The free space is in bytes and the minimum in kilobytes. The cast comes before the
    // multiplication, so the product is formed in 64 bits. With a minimum of 2048 KB, media with
    // 2097152 bytes or less left counts as full.
    if (m_MediaObject->GetRemainingSpace() <= static_cast<long long>(MinChunkFreeKb()) * 1024) {
        // The size is updated while m_iVolumeId still names the full volume. A failure here is
        // only logged, because it need not stop the backup from spanning.
        if (UpdatePhysicalBytesForMagneticVolumes() != 0)
            ZQlog(m_pLogDef, 1, "Failed to update volume size for Volume[%d]", m_iVolumeId);
        int const r = handleEndofMedia(afId);
        if (r != 0) {
            SetErrorStringF("End of Media returned failure for MediaGroup=%d when trying to span to a new media "
                            "during backup in DataMover Write",
                            m_iMediaGroupId);
            return r;
        }
        if (int const spare = takeSpareMedia(); spare != 0) return spare;
    }

    if (m_bForceEndOfVolume) {
        // The request is used up here. The next space check raises it again if the volume in use
        // at that time has reached its limit.
        m_bForceEndOfVolume = false;
        ZQlog(m_pLogDef, 1, "Marking Volume ID [%d] FULL as Dedup Magnetic Volume Size for SILO To Cloud reached.",
              m_iVolumeId);
        ZQMMvolInfo volume(m_iVolumeId, m_pMsgInstance);
        int const marked = volume.markFull(kMarkFullSiloReason, m_jobContext.jobId);
        // If the volume cannot be marked full, the span fails here, before a spare is requested or
        // a new chunk is opened.
        if (marked != 0) {
            ZQlog(m_pLogDef, 1, "Failed to mark Volume ID [%d] FULL. ErrorCode [%d]", m_iVolumeId, marked);
            return -1;
        }
        // Magnetic volumes whose mount path is not in the cloud also get their size recorded. It
        // is given in whole megabytes and rounded down, so a limit of 5368709120 bytes becomes
        // 5120. A failure is logged and does not stop the span.
        if (m_iMediaType == kMediaTypeMagnetic && m_zqmmReserveMount &&
            m_zqmmReserveMount->getMountPathType() != kMountPathTypeCloud) {
            MMVolumeSize size;
            size.uVolumeId = static_cast<uint32_t>(m_iVolumeId);
            size.uSizeMB = static_cast<uint32_t>(m_ullMaxDedupVolSize / 1048576);
            if (volume.setVolumeSize({size}) != 0)
                ZQlog(m_pLogDef, 1, "Unable to set volume size for volume [%d]", m_iVolumeId);
        }
        ZQlog(m_pLogDef, 1, "Replacing Volume ID [%d] as Dedup Magnetic Volume Size for SILO To Cloud reached.",
              m_iVolumeId);
        // The spare is requested only after the old volume has been marked full.
        if (int const spare = takeSpareMedia(); spare != 0) return spare;
    }

    ZQlog(m_pLogDef, 2, "Going to Create New Chunk");
    int const r = CreateChunk(afId);
    if (r != 0) return r;
    if (m_perfCounters.size() > 3) m_perfCounters[3]->Stop();
    return 0;
}

// ---- records ----

int DataMoverBaseTapeCat::DmConvertFromNtoHTagHeader(_PIPE_LINE_TAG_HEADER* out, _PIPE_LINE_TAG_HEADER const* in,
                                                     int mode, char const* caller, int afId) {
    // A return of 0 means that out holds the header in host order. Otherwise the error is raised
    // here, so callers just pass the failure on.
    if (convertFromntohTagHeader(out, in) == 0) return 0;
    // Nine bytes of the magic are copied and a null is added, since the field in a damaged header
    // cannot be relied on to end with one. With a null input the text stays empty.
    char got[10] = {};
    if (in) {
        std::memcpy(got, in->magic, sizeof got - 1);
        got[sizeof got - 1] = '\0';
    }
    SetErrorStringF("**ERROR** %s: Failed to convert the tag header to Host byte order. Tag header got = %s",
                    caller ? caller : "", got);
    // Mode 1 reports a write failure. Any other mode reports bad data on read and logs how far the
    // archive file had been read; that lookup is the one use of afId here.
    if (mode == 1) {
        FailWith(DmErr::kTagHeaderConvert, DmEvent::kTagHeaderConvertWrite);
    } else {
        FailWith(DmErr::kTagHeaderConvert, DmEvent::kBadTagDataOnRead);
        CDMArchFileInfo record;
        if (m_chunkInfo.getArchFileInfoFromMap(afId, record))
            ZQlog(m_pLogDef, 1, "The current Read offset into the chunk Physical %lld Logical %lld ",
                  static_cast<long long>(record.m_currentPhysicalOffset),
                  static_cast<long long>(record.m_currentLogicalOffset));
    }
    return -1;
}

// Gives the part of a record that is added to the uncompressed total. A listed type counts with
// its full data size, but only if the archive file is marked m_dataUncompressed. A PL_DATA record
// of 65536 bytes then adds 65536; without the mark, without a record or for another type it adds
// 0.
long long DataMoverBaseTapeCat::GetUncompressedBytesForTagHdr(unsigned int type, unsigned int dataSize,
                                                               CDMArchFileInfo const* record) {
    switch (type) {
    case PL_DATA: case 0x81: case kStopRecordType: case 0x86: case PL_DM_SI_LINK: case 0x95: case 0x9f:
    case 0x122: case 0x13a: case kClientSignatureRecordType: case 0x145: case 0x146: case 0x147:
        return record && record->m_dataUncompressed ? static_cast<long long>(dataSize) : 0;
    default:
        return 0;
    }
}

// Keeps a plain copy of the latest file-system header in m_fsHeaderBuffer, decrypting it first if
// needed. m_llFsHeaderLength tells FsHdrSkipsRecords and FsHdrDataUncompressed how much of the
// buffer they may read.
int DataMoverBaseTapeCat::SetFsHdr(_PIPE_LINE_TAG_HEADER const* header) {
    if (zqbe::FromBE(header->buf_type) != PL_FS_HDR)
        zqassert("ntohl (pNwTagHdr->buf_type) == PL_FS_HDR", __FILE__, "DataMoverBaseTapeCat::SetFsHdr", __LINE__);
    int64_t const n = TagDataLengthNBO(header);
    // The buffer is counted in units of eight bytes, with one extra for the remainder. A header of
    // 100 bytes asks for 13 units, which is 104 bytes, and an empty one still gets 1.
    if (!m_fsHeaderBuffer.Allocate(static_cast<uint64_t>(n / 8 + 1))) {
        m_llFsHeaderLength = 0;
        return -1;
    }
    char const* data = reinterpret_cast<char const*>(header) + kTagHeaderSize;
    // The length is zeroed before the work and set again only on success. After a failed key
    // lookup or decryption the old length cannot be applied to a half-filled buffer.
    m_llFsHeaderLength = 0;
    // The upper 16 bits of enc_word tell whether the data is encrypted. A word of 0x00000005 gives
    // 0 and a plain copy, while 0x00010000 gives 1 and goes on to the key lookup.
    if ((zqbe::FromBE(header->enc_word) >> 16) == 0) {
        std::memcpy(m_fsHeaderBuffer.Ptr(), data, static_cast<size_t>(n));
        m_llFsHeaderLength = n;
        return 0;
    }
    // The key object is made at the first encrypted header and kept for later ones.
    if (!m_pAfKeys) m_pAfKeys = std::make_shared<CAfKeys>(nullptr);
    auto const amId = static_cast<uint32_t>(m_chunkInfo.getArdmeshId());
    // WritePipeLineBuffer stores the copy id before it looks at its first record, and the key
    // lookup here depends on that.
    auto const copyId = static_cast<uint32_t>(m_iRecordsCopyId);
    uint32_t const afId = zqbe::FromBE(header->afile_id);
    ZqcBlockCipher* cipher = nullptr;
    int const rc = m_pAfKeys->GetCipher(static_cast<uint32_t>(m_jobContext.jobId), amId, copyId, afId, &cipher);
    if (rc != 0) {
        ZQlog(m_pLogDef, -1, "Cannot get encryption keys for AmId [%u], CopyId [%u], AfId [%u], iRet [%d] ", amId,
              copyId, afId, rc);
        return -1;
    }
    bool const decrypted = Zqc::decryptTagData(data, m_fsHeaderBuffer.Ptr(), static_cast<uint32_t>(n),
                                               header->enc_param2, header->enc_param1, cipher);
    // The cipher is released before the result is tested, so the failure path gives it back too.
    m_pAfKeys->ReleaseCipher(cipher);
    if (!decrypted) {
        ZQlog(m_pLogDef, -1, "Cannot decrypt the file-system header for AmId [%u], CopyId [%u], AfId [%u]", amId,
              copyId, afId);
        return -1;
    }
    m_llFsHeaderLength = n;
    return 0;
}

// ---- write entry points ----

int DataMoverBaseTapeCat::Write(int& afId, char const* buffer, bool& newChunk, DMDataWritten& written,
                                unsigned long long, int&, _JobContext* jobContext) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    newChunk = false;

    // The mover edits the record's header in the caller's buffer before it stores it.
    auto* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(const_cast<char*>(buffer));
    // This host-order copy keeps the header as it arrived. The code below edits the caller's
    // buffer but decides by this copy, for example whether the archive file id was missing.
    _PIPE_LINE_TAG_HEADER hdr;
    if (DmConvertFromNtoHTagHeader(&hdr, nbo, 1, "DataMoverBase::Write()", afId) != 0) return -1;
    int64_t const length = WholeRecordLength(hdr);
    if (!RecordLengthValid(length)) return FailTagBufferSize("DataMoverBase::Write()", afId, length);
    // A record that comes with a CRC is checked before any edit, or the stored CRC would
    // vouch for damaged data.
    if (!IncomingCrcMatches(nbo, hdr, afId, "DataMoverBase::Write()")) return -1;
    // The record is stored on its own, so its link to a next record is removed. The change falls
    // after the check of the incoming CRC and before the stored one is taken.
    nbo->next_hdr_offset = 0;

    if (m_userApplicationType == DM_USER_APPLN_AUX_COPY) {
        // For an aux copy the archive file named in the record's header counts, not the one the
        // caller passed. The caller's afId is changed to it only after the archive file has been
        // created or found.
        int const headerAf = static_cast<int>(hdr.afile_id);
        if (LazyCreate(headerAf, &m_jobContext) != 0) {
            ZQlog(m_pLogDef, 1, "**ERROR** %s: Failed to create archive file %d for Aux Copy Write",
                  "DataMoverBase::Write()", headerAf);
            setErrorCode(static_cast<int>(DmErr::kAuxLazyCreate));
            return -1;
        }
        afId = headerAf;
    }
    if (!CheckArchFileInChunk(afId)) return -1;
    if (hdr.afile_id == 0) nbo->afile_id = zqbe::ToBE(static_cast<uint32_t>(afId));
    // The stored CRC covers the header as stored, so it follows every edit above.
    if ((m_bCrcOnMedia || CarriesCrc(nbo)) && CalcAndStoreCrc32(nbo) != 0) {
        FailWith(DmErr::kTagBufferSize, DmEvent::kTagHeaderBufferSize);
        return -1;
    }

    long const size = static_cast<long>(length);
    // This may close the chunk and change the media, so it must come before the write, and the
    // media object is tested again after it.
    if (checkMediaSpaceAndSpanIfNeeded(afId, size, newChunk, false) != 0) return -1;
    if (!m_MediaObject) {
        ZQlog(m_pLogDef, 1, "%s: The media object is NULL", "DataMoverBase::Write()");
        FailWith(DmErr::kMediaObjectNull, DmEvent::kNoMediaObject);
        return -1;
    }
    int const n = MediaWrite(buffer, static_cast<int>(length), DM_DATA_TYPE_TAG_DATA);
    // MediaWrite returns either the full size or -1, so a short count does not need to be resumed.
    if (n != length) {
        ZQlog(m_pLogDef, 1, "%s: Failed to write data for the Archive File=%d MediaGroup=%d", "DataMoverBase::Write()",
              afId, m_iMediaGroupId);
        return -1;
    }
    // A padding record takes up space on the media but holds no data of the client. With a
    // data_size of 4096 it adds 0 logical bytes, while its header and data are still counted as
    // physical bytes.
    long long const logical = hdr.buf_type == PL_SDM_PADDING ? 0 : hdr.data_size;
    // The entry is looked up after the space check, which may have started a new chunk in between.
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (!record) {
        SetErrorStringF("**ERROR** Could not find the archive file info in map for arch file id %d", afId);
        setErrorCode(static_cast<int>(DmErr::kArchFileNotInMap));
        return -1;
    }
    // Sizes are added only after the media layer has accepted the record, so a failed write does
    // not move the archive file's offsets.
    m_chunkInfo.incrementSize(afId, n, logical, GetUncompressedBytesForTagHdr(hdr.buf_type, hdr.data_size, record),
                              false, hdr.stored_size != 0);
    written.iPhysicalBytes = n;
    written.iLogicalBytes = static_cast<int32_t>(logical);

    // The final value of newChunk is the closed mark kept for this archive file, which replaces
    // what the space check put there.
    return TakeChunkClosedState(afId, "DataMoverBase::Write()", newChunk);
}

// One record of a pipeline buffer, as the steps of WritePipeLineBuffer share it.
struct DataMoverBaseTapeCat::PipeLineRecord {
    _PIPE_LINE_TAG_HEADER hdr;  // host order
    _PIPE_LINE_TAG_HEADER* nbo;  // the record in the caller's buffer
    int64_t length;
    // Noted before the header is edited, because it decides later whether the stored record needs
    // a CRC.
    bool arrivedWithCrc;
};

// Walks the records of one buffer from offset 0 along next_hdr_offset until a link of 0. The first
// failure ends the walk with -1, and records written before it stay written. Headers may be edited
// in the caller's buffer. newChunk is not cleared here, so the caller must set it to false first.
int DataMoverBaseTapeCat::WritePipeLineBuffer(int copyId, int afId, char const* buffer, int size, bool& newChunk,
                                              unsigned long long&, int&, _JobContext* jobContext) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    DMStateStack state(this, DM_WRITE);
    // SetFsHdr uses this copy id to find the keys of an encrypted file-system header, so it must
    // be set before the loop.
    m_iRecordsCopyId = copyId;

    char const* const kName = "DataMoverBase::WritePipeLineBuffer";
    int64_t const bufferLength = size;
    bool const auxWriter = m_userApplicationType == DM_USER_APPLN_AUX_COPY;
    // The map entry is kept between records, and looked up again only when the archive file id
    // changes. Long runs of records for one archive file then cost a single lookup.
    CDMArchFileInfo* record = nullptr;
    int recordAf = -1;
    int64_t offset = 0;
    for (;;) {
        PipeLineRecord rec;
        // The record is checked against the buffer before the code below touches it, so the
        // pointer and the link taken from it stay inside the buffer.
        if (TakePipeLineRecord(buffer, bufferLength, offset, rec.hdr, afId, kName) != 0) return -1;
        rec.nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(const_cast<char*>(buffer) + offset);
        rec.length = WholeRecordLength(rec.hdr);
        int64_t const next = rec.hdr.next_hdr_offset;
        rec.arrivedWithCrc = CarriesCrc(rec.nbo);
        if (!IncomingCrcMatches(rec.nbo, rec.hdr, afId, kName)) return -1;

        if (!auxWriter) {
            int const wanted = static_cast<int>(rec.hdr.afile_id);
            if (!record || wanted != recordAf) {
                record = m_chunkInfo.getArchFilePtrFromMap(wanted);
                recordAf = wanted;
            }
            if (!record) {
                ZQlog(m_pLogDef, 1, "Unable to get archive file object for afid [%d]", wanted);
                return -1;
            }
        }

        // The result is negative for a failure, 0 for a record that is left out and 1 for one to
        // write. A record that is left out still gets its CRC in the caller's buffer if CRCs on
        // media are switched on.
        int const store = PipeLineRecordToStore(rec, record, auxWriter, kName);
        if (store < 0) return -1;
        if (store != 0) {
            if (StorePipeLineRecord(rec, afId, auxWriter, record, recordAf, newChunk, kName) != 0) return -1;
        } else if (m_bCrcOnMedia && CalcAndStoreCrc32(rec.nbo) != 0) {
            return FailTagBufferSize(kName, afId, rec.length);
        }
        // Links count from the start of the buffer, where the first record lies, so 0 cannot point
        // to a following record and can serve as the end mark.
        if (next == 0) break;
        offset = next;
    }
    return 0;
}

// The length is used for the log line only. The return value is -1, so callers can return this
// call directly.
int DataMoverBaseTapeCat::FailTagBufferSize(char const* caller, int afId, int64_t length) {
    ZQlog(m_pLogDef, 1, "**ERROR** %s: Tag header received for archiveFile %d has invalid buffer size[%ld]", caller,
          afId, static_cast<long>(length));
    FailWith(DmErr::kTagBufferSize, DmEvent::kTagHeaderBufferSize);
    return -1;
}

// Signature records are left out for every writer. A file-system header is read first, and its
// skip bit then holds for the archive file's records until the next such header arrives. An aux
// copy writer ignores the bit and stores the records as they come.
int DataMoverBaseTapeCat::PipeLineRecordToStore(PipeLineRecord const& rec, CDMArchFileInfo* record, bool auxWriter,
                                                char const* kName) {
    bool store = true;
    if (rec.hdr.buf_type == PL_FS_SIGNATURE || rec.hdr.buf_type == kClientSignatureRecordType) {
        store = false;
    } else if (rec.hdr.buf_type == PL_FS_HDR) {
        if (SetFsHdr(rec.nbo) != 0) {
            ZQlog(m_pLogDef, 1, "%s: Failed to decrypt fs hdr.", kName);
            return -1;
        }
        if (record && !auxWriter) {
            record->m_skipRecords = FsHdrSkipsRecords();
        }
    }
    // This test follows the update above, so a header with the skip bit is itself left out along
    // with the records after it. A later header without the bit is stored again, and so are its
    // records.
    if (store && !auxWriter && record && record->m_skipRecords) store = false;
    return store ? 1 : 0;
}

int DataMoverBaseTapeCat::StorePipeLineRecord(PipeLineRecord const& rec, int afId, bool auxWriter,
                                              CDMArchFileInfo*& record, int& recordAf, bool& newChunk,
                                              char const* kName) {
    _PIPE_LINE_TAG_HEADER const& hdr = rec.hdr;
    if (hdr.afile_id == 0) rec.nbo->afile_id = zqbe::ToBE(static_cast<uint32_t>(afId));
    // Only the two data types add logical bytes. Headers and other records count as physical bytes
    // alone.
    long long const logical = hdr.buf_type == PL_DATA || hdr.buf_type == kLogicalDataRecordType ? hdr.data_size : 0;
    int writeAf = afId;
    if (auxWriter) {
        writeAf = static_cast<int>(hdr.afile_id);
        // The call also refreshes record and recordAf, which the code below needs, because for an
        // aux copy the loop in WritePipeLineBuffer has not looked them up.
        if (CreateAuxCopyArchFile(writeAf, record, recordAf, kName) != 0) return -1;
    }
    // The mark is set before GetUncompressedBytesForTagHdr reads it further down, and it stays
    // with the archive file for the data records that follow. The answer comes from the header
    // that PipeLineRecordToStore has just loaded for this same record.
    if (hdr.buf_type == PL_FS_HDR) {
        record->m_dataUncompressed = FsHdrDataUncompressed();
    } else if (hdr.buf_type == PL_SQL_DB_HDR) {
        record->m_dataUncompressed = true;
    }
    // A record must belong to the archive file it is written under. A header with id 57 in a write
    // for archive file 58 is refused before anything reaches the media, while an id of 0 passes
    // because it was filled in above.
    if (hdr.afile_id != 0 && writeAf > 0 && static_cast<int>(hdr.afile_id) != writeAf) {
        ZQlog(m_pLogDef, 1, "**ERROR**** Invalid Archive File %d write to media, Expected archive file Id %d",
              static_cast<int>(hdr.afile_id), writeAf);
        FailWith(DmErr::kArchFileNotInChunk, DmEvent::kArchFileNotInChunk);
        return -1;
    }
    long long const uncompressed = GetUncompressedBytesForTagHdr(hdr.buf_type, hdr.data_size, record);
    // A padding record in a pipeline buffer is a request and not data: its own bytes are not
    // written, and the staging buffer is padded to the block boundary instead.
    if (hdr.buf_type == PL_SDM_PADDING) {
        if (PadChunkHeaderToBlockBoundary(writeAf, newChunk) != 0) {
            ZQlog(m_pLogDef, 1, "Failed to pad the current staging buffer to the block boundary ");
            return -1;
        }
        return 0;
    }
    // A CRC found good on arrival is the one the stored record needs, unless the
    // archive file id was filled in above: taking it again would give the same value.
    bool const crcHolds = rec.arrivedWithCrc && hdr.afile_id != 0;
    if ((m_bCrcOnMedia || rec.arrivedWithCrc) && !crcHolds && CalcAndStoreCrc32(rec.nbo) != 0)
        return FailTagBufferSize(kName, afId, rec.length);
    // Write2 resets its flag at the start, so each record gets a local one. Passing newChunk
    // itself would let a later record wipe out a change of chunk reported by an earlier one.
    bool closed = false;
    if (Write2(writeAf, reinterpret_cast<char const*>(rec.nbo), static_cast<long>(rec.length), logical, uncompressed,
               closed, DM_DATA_TYPE_TAG_DATA, hdr.stored_size != 0) != 0) {
        ZQlog(m_pLogDef, 1, "**ERROR** %s: Failed to write data for archiveFile %d of buffer size[%ld]", kName,
              writeAf, static_cast<long>(rec.length));
        // The code left by the failed step is raised again with its matching event, so the job
        // shows the first cause. With no code set there is nothing to report.
        if (m_iErrorCode != 0) FailWith(m_iErrorCode, getEvEventErrorCodeID(m_iErrorCode));
        return -1;
    }
    if (closed) newChunk = true;
    return 0;
}

// LazyCreate is called for each aux copy record with the mover's own job context. The map entry is
// fetched only after it, since the archive file may not have been in the map before.
int DataMoverBaseTapeCat::CreateAuxCopyArchFile(int headerAf, CDMArchFileInfo*& record, int& recordAf,
                                                char const* kName) {
    if (LazyCreate(headerAf, &m_jobContext) != 0) {
        ZQlog(m_pLogDef, 1, "**ERROR** %s: Failed to create archive file %d for Aux Copy Write", kName, headerAf);
        setErrorCode(static_cast<int>(DmErr::kAuxLazyCreate));
        return -1;
    }
    record = m_chunkInfo.getArchFilePtrFromMap(headerAf);
    recordAf = headerAf;
    if (!record) {
        ZQlog(m_pLogDef, 1, "Unable to get archive file object for afid [%d]", headerAf);
        return -1;
    }
    return 0;
}

// Checks one link of the chain in the order in which the data is used: first that the header lies
// in the buffer, then that it converts, then the record's length, then its link. An empty buffer
// fails the first check.
int DataMoverBaseTapeCat::TakePipeLineRecord(char const* buffer, int64_t bufferLength, int64_t offset,
                                             _PIPE_LINE_TAG_HEADER& hbo, int afId, char const* caller) {
    auto badLength = [&](int64_t length) { return FailTagBufferSize(caller, afId, length); };
    // Every header and its data lie inside the caller's buffer, and the chain only moves
    // forward past the record it leaves.
    if (!buffer || offset < 0 || offset + kTagHeaderSize > bufferLength) return badLength(bufferLength - offset);
    auto const* nbo = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer + offset);
    if (DmConvertFromNtoHTagHeader(&hbo, nbo, 1, caller, afId) != 0) return -1;
    int64_t const recordLength = WholeRecordLength(hbo);
    if (!RecordLengthValid(recordLength) || offset + recordLength > bufferLength) return badLength(recordLength);
    int64_t const next = hbo.next_hdr_offset;
    // The next record must start at or after the end of this one, which also guarantees that the
    // walk ends. For a record at offset 1024 with 500 bytes, a link of 1524 or more is accepted if
    // a whole header still fits there, and 1023 is refused.
    if (next != 0 && (next < offset + recordLength || next + kTagHeaderSize > bufferLength))
        return badLength(recordLength);
    return 0;
}

// A header too short carries neither the skip nor the compressed bit.
bool DataMoverBaseTapeCat::FsHdrSkipsRecords() const {
    // The length test must come first, since it keeps the load inside the part of the buffer that
    // SetFsHdr has filled. With a short header the answer is false and the records are stored.
    return m_llFsHeaderLength >= kFsHdrMinBytes &&
           (zqbe::Load<uint64_t>(reinterpret_cast<char const*>(m_fsHeaderBuffer.Ptr_const()) +
                                 offsetof(JXFileHeader, ullFlags)) &
            kFsHdrSkipRecords) != 0;
}

bool DataMoverBaseTapeCat::FsHdrDataUncompressed() const {
    // The length and bit tests are negated together, so a short header counts as uncompressed. A
    // word of 0x204 meets the mask and gives false, and 0x100 misses it and gives true.
    return !(m_llFsHeaderLength >= kFsHdrMinBytes &&
             (zqbe::Load<uint32_t>(reinterpret_cast<char const*>(m_fsHeaderBuffer.Ptr_const()) +
                                   offsetof(JXFileHeader, u32_6c)) &
              kFsHdrUncompressedOff) != 0);
}

// Stores one finished record for the pipeline path: check the archive file, make room, write, then
// count the sizes. The order keeps the counters in step with the media. On return closed holds the
// chunk info's mark for this archive file, not the value set by the space check.
int DataMoverBaseTapeCat::Write2(int const& afId, char const* record, long length, long logical, long uncompressed,
                                 bool& closed, DmDataType type, bool compressed) {
    closed = false;
    if (!CheckArchFileInChunk(afId)) return -1;
    if (checkMediaSpaceAndSpanIfNeeded(afId, length, closed, false) != 0) return -1;
    int const n = MediaWrite(record, static_cast<int>(length), type);
    if (n != length) {
        ZQlog(m_pLogDef, 1, "%s: Failed to write data for the Archive File=%d MediaGroup=%d", "DataMoverBase::Write2",
              afId, m_iMediaGroupId);
        return -1;
    }
    m_chunkInfo.incrementSize(afId, n, logical, uncompressed, false, compressed);
    return TakeChunkClosedState(afId, "DataMoverBase::Write2", closed);
}

bool DataMoverBaseTapeCat::IncomingCrcMatches(_PIPE_LINE_TAG_HEADER const* nbo, _PIPE_LINE_TAG_HEADER const& hdr,
                                              int afId, char const* caller) {
    // A record without a CRC passes unchecked. The check must see the header exactly as it
    // arrived, so callers run it before they change a field.
    if (!CarriesCrc(nbo) ||
        CalcAndCheckCrc32(nbo, reinterpret_cast<char const*>(nbo) + kTagHeaderSize, true) == 0)
        return true;
    int const recordAf = hdr.afile_id != 0 ? static_cast<int>(hdr.afile_id) : afId;
    CDMArchFileInfo const* record = m_chunkInfo.getArchFilePtrFromMap(recordAf);
    // Where the record would have gone in its archive file.
    long long const offset = record ? record->m_physicalStartOffset + record->m_physicalSizeInChunk : 0;
    FailDataCrc(caller, recordAf, offset, true);
    return false;
}

// Called before the space check and the write, so a record for an unknown archive file neither
// closes a chunk nor reaches the media. A miss also marks the mover as failed.
bool DataMoverBaseTapeCat::CheckArchFileInChunk(int afId) {
    if (m_chunkInfo.isValidArchFile(afId)) return true;
    ZQlog(m_pLogDef, 1, "**ERROR** Invalid Archive File %d, chunk info does not contain this archive file Id", afId);
    FailWith(DmErr::kArchFileNotInChunk, DmEvent::kArchFileNotInChunk);
    return false;
}

// Reads the closed mark of the archive file and clears it, so one change of chunk is reported to
// one write only. If the clearing fails, closed stays true but the call returns -1.
int DataMoverBaseTapeCat::TakeChunkClosedState(int afId, char const* fn, bool& closed) {
    closed = false;
    if (m_chunkInfo.getChunkClosedState(afId, closed) != 0) {
        ZQlog(m_pLogDef, 1, "%s: Failed to get chunk close info for the Archive File=%d MediaGroup=%d", fn, afId,
              m_iMediaGroupId);
        setErrorCode(static_cast<int>(DmErr::kChunkClosedGet));
        return -1;
    }
    if (closed && m_chunkInfo.resetChunkClosedState(afId) != 0) {
        ZQlog(m_pLogDef, 1, "%s: Failed to reset chunk close info for the Archive File=%d MediaGroup=%d", fn, afId,
              m_iMediaGroupId);
        setErrorCode(static_cast<int>(DmErr::kChunkClosedReset));
        return -1;
    }
    return 0;
}

// ---- staging buffer and media ----

int DataMoverBaseTapeCat::GetFreeSpaceinStagingBuffer() { return m_stagingBufferSize - m_writeOffset; }

// Takes bytes for the media and returns size when all were accepted, or -1. Except for NAS chunk
// headers and trailers, the bytes go through the staging buffer, so success can mean that the last
// part is still in memory until a block fills up or FlushDataBuffer runs.
int DataMoverBaseTapeCat::MediaWrite(char const* bytes, int size, DmDataType type) {
    char const* const kName = "DataMoverBase::MediaWrite";
    if (m_iMode == 2) {
        ZQlog(m_pLogDef, 1, "OOOOPPSSSSSSS....We are trying to write to the tape during READ..Exiting ");
        return -1;
    }
    if (!m_MediaObject || size < 0 || (size > 0 && !bytes)) return -1;
    // The media object sees the bytes before they are staged, so a refusal leaves the buffer and
    // its offsets unchanged.
    if (m_MediaObject->WriteIntercept(bytes, static_cast<unsigned long>(size), type) != 0) {
        ZQlog(m_pLogDef, 1, "**ERROR** %s: WriteIntercept failed size[%d]", kName, size);
        return -1;
    }
    // On NAS the chunk header and the chunk trailer bypass the staging buffer and go to the media
    // directly.
    if (m_MediaObject->isNAS() && (type == DM_DATA_TYPE_CHUNK_HEADER || type == DM_DATA_TYPE_CHUNK_MAP_TRAILER)) {
        bool eom = false;
        if (type == DM_DATA_TYPE_CHUNK_MAP_TRAILER) {
            ZQlog(m_pLogDef, 1, "%s: Writing chunk trailer of size [%u] for NAS.", kName, static_cast<unsigned>(size));
            // The trailer is written in whole blocks. With blocks of 65536 bytes a trailer of
            // 131072 takes two writes, and one of 100000 is refused here, before the first file
            // mark is written.
            if (m_blockSize <= 0 || size % m_blockSize != 0) {
                ZQlog(m_pLogDef, 1, "**ERROR** %s: Size of chunk trailer is not a multiple of block size.", kName);
                return -1;
            }
            // One file mark goes before the trailer and one after it, so the trailer stands
            // between two marks on the media. A failure at either mark fails the whole write.
            if (m_MediaObject->WriteFileMark() != 0) {
                ZQlog(m_pLogDef, 1, "**ERROR** %s: Unable to write File Mark before writing NAS Chunk Trailer.", kName);
                return -1;
            }
            for (int done = 0; done < size; done += m_blockSize) {
                long const w = m_MediaObject->Write2(bytes + done, static_cast<unsigned long>(m_blockSize), eom);
                if (w != m_blockSize) {
                    ZQlog(m_pLogDef, 1,
                          "**ERROR** %s: Unable to write chunk trailer for NAS. Bytes written[%d] when trying to write "
                          "[%d]",
                          kName, static_cast<int>(w), m_blockSize);
                    return -1;
                }
            }
            if (m_MediaObject->WriteFileMark() != 0) {
                ZQlog(m_pLogDef, 1, "**ERROR** %s: Unable to write File Mark after writing NAS Chunk Trailer.", kName);
                return -1;
            }
        } else {
            long const w = m_MediaObject->Write2(bytes, static_cast<unsigned long>(size), eom);
            if (w != size) {
                ZQlog(m_pLogDef, 1,
                      "**ERROR** %s: Unable to write chunk trailer for NAS. Bytes written[%d] when trying to write [%d]",
                      kName, static_cast<int>(w), size);
                return -1;
            }
        }
        return size;
    }

    // StartFirstChunk creates the buffer, so a write that comes before the first chunk is refused
    // here.
    if (!m_pStagingBuffer || m_stagingBufferSize <= 0) return -1;
    int done = 0;
    while (done < size) {
        // Copies up to the end of the buffer and sends each full block. With a buffer and block of
        // 65536 bytes, 60000 of them in use, a write of 10000 copies 5536, sends the block and
        // starts again at 0. The remaining 4464 bytes then stay in the buffer.
        int const take = std::min(size - done, m_stagingBufferSize - m_writeOffset);
        std::memcpy(m_pStagingBuffer.get() + m_writeOffset, bytes + done, static_cast<size_t>(take));
        m_writeOffset += take;
        done += take;
        while (m_writeOffset - m_flushOffset >= m_blockSize) {
            bool eom = false;
            long const w =
                m_MediaObject->Write2(m_pStagingBuffer.get() + m_flushOffset, static_cast<unsigned long>(m_blockSize), eom);
            if (w != m_blockSize) return FailMediaWrite();
            m_flushOffset += m_blockSize;
            // Both offsets go back to 0 once the buffer has been sent to its end. Without this
            // there would be no room left, each further copy would take 0 bytes and the outer loop
            // would not end.
            if (m_flushOffset >= m_stagingBufferSize) m_flushOffset = m_writeOffset = 0;
        }
    }
    return size;
}

// Writes out the last, partly filled block. The media object may decline a flush, and the call
// then succeeds with the buffer left as it is. Otherwise success means that both offsets are back
// at 0.
int DataMoverBaseTapeCat::FlushDataBuffer() {
    char const* const kName = "DataMoverBase::FlushDataBuffer()";
    ZQlog(m_pLogDef, 2, "Flushing Data in the buffer before Closing the chunk");
    if (m_MediaObject && m_MediaObject->shouldFlushBuffer() == 0) {
        ZQlog(m_pLogDef, 1, "%s: buffer is NOT flushed", kName);
        return 0;
    }
    if (!m_pStagingBuffer) {
        ZQlog(m_pLogDef, 1, "%s: WriteBuffer is NULL", kName);
        return -1;
    }
    // The unused part of the block is overwritten with filler, so that old bytes from an earlier
    // block do not reach the media. With a block of 65536 and 4464 bytes in use, 61072 bytes are
    // filled.
    int pending = m_writeOffset - m_flushOffset;
    int const fill = std::min(m_blockSize, m_stagingBufferSize - m_writeOffset);
    if (fill > 0) std::memset(m_pStagingBuffer.get() + m_writeOffset, kMediaBlockFiller, static_cast<size_t>(fill));
    while (pending > 0) {
        if (!m_MediaObject) {
            ZQlog(m_pLogDef, 1, "%s: m_MediaObject is NULL", kName);
            return -1;
        }
        int const pad = m_blockSize - m_writeOffset;
        if (pad < 0) {
            ZQlog(m_pLogDef, 1, "%s: internal error, m_blockSize=%d, m_writeOffset=%d", kName, m_blockSize,
                  m_writeOffset);
            return -1;
        }
        // The data bytes passed through WriteIntercept in MediaWrite, but the filler has not. It
        // is passed here, marked as padding, so that the media object has seen the whole block
        // before it is written.
        if (pad > 0 &&
            m_MediaObject->WriteIntercept(m_pStagingBuffer.get() + m_writeOffset, static_cast<unsigned long>(pad),
                                          DM_DATA_TYPE_PAD) != 0) {
            ZQlog(m_pLogDef, 1, "%s: WriteIntercept failed during flush data buffer (bytes=%d)", kName, pad);
            return -1;
        }
        bool eom = false;
        long const w =
            m_MediaObject->Write2(m_pStagingBuffer.get() + m_flushOffset, static_cast<unsigned long>(m_blockSize), eom);
        if (w != m_blockSize) {
            ZQlog(m_pLogDef, 1, "%s: Failed to Flush data buffer for MediaGroup=%d", kName, m_iMediaGroupId);
            return FailMediaWrite();
        }
        // A whole block is subtracted even if less was waiting, so the count can fall below zero,
        // which ends the loop. With 4464 bytes pending it goes to -61072.
        pending -= m_blockSize;
        m_flushOffset += m_blockSize;
        if (m_flushOffset >= m_stagingBufferSize) m_flushOffset = m_writeOffset = 0;
    }
    // Both offsets are 0 only if nothing was waiting or the buffer was sent to its end. Any other
    // state would leave bytes behind, so it is reported as a failure.
    if (m_writeOffset == 0 && m_flushOffset == 0) return 0;
    ZQlog(m_pLogDef, 1, "All the data in the staging buffer has not been flushed. Reporting an error");
    return -1;
}
