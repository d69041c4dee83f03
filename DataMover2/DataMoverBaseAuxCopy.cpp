// Auxiliary copy: the reading mover hands out whole records of one source chunk at a time;
// the writing mover creates each archive file of the copy when its first record arrives.
#include <cstring>
#include <new>

#include "DataMover2/DataMoverBase.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "platform/server/MMErrorCodes.h"

// ---- writer ----

int DataMoverBaseTapeCat::SetDmAsAuxCopyWriter(DMInitParams const& params, _JobContext* jobContext) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    DMJobCtxCopier ctx(&m_jobContext, jobContext);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    if (m_iMode != 1) {
        SetErrorString("**ERROR** Cannot set as Writer.Invalid action for Datamover Read Mode.");
        return -1;
    }
    m_userApplicationType = DM_USER_APPLN_AUX_COPY;
    m_bPadHeader = params.bPadHeader;

    delete m_pAuxCopyInitParams;
    m_pAuxCopyInitParams = new (std::nothrow) DMInitParams();
    if (!m_pAuxCopyInitParams) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        SetJobPendingReason(DmEvent::kNoMemory, EV_MSG_TYPE_200, 0, nullptr);
        SetErrorString("**ERROR** Could not initialize memory for init params for auxcopy");
        return -1;
    }
    DMInitParams& p = *m_pAuxCopyInitParams;
    p.iMediaGroupId = params.iMediaGroupId;
    p.llArdmeshId = params.llArdmeshId;
    p.llAppId = params.llAppId;
    p.iStreamId = params.iStreamId;
    p.llArchGroupId = params.llArchGroupId;
    p.iCopyId = params.iCopyId;
    p.bWriteMode = params.bWriteMode;
    p.llJobId = params.llJobId;
    p.bPadHeader = params.bPadHeader;
    return 0;
}

int DataMoverBaseTapeCat::LazyCreate(int const& afId, _JobContext* jobContext) {
    bool present = false;
    if (!m_chunkInfo.ValidateArchFileMapEntries(afId, jobContext, present)) return -1;
    if (present) return 0;
    if (!m_pAuxCopyInitParams) {
        setErrorCode(static_cast<int>(MMErr::kNoMemory));
        SetErrorString(
            "**ERROR** Init Params is NULL during Write() for AuxCopy.Might have missed an SetDMAsAuxCopyWriter() "
            "call earlier.");
        return -1;
    }
    if (jobContext) {
        m_pAuxCopyInitParams->llJobId = jobContext->jobId;
        char* const token = m_pAuxCopyInitParams->szJobToken;
        size_t const n = ::strnlen(jobContext->jobToken, sizeof jobContext->jobToken);
        size_t const kept = n < sizeof m_pAuxCopyInitParams->szJobToken - 1 ? n : sizeof m_pAuxCopyInitParams->szJobToken - 1;
        std::memset(token, 0, sizeof m_pAuxCopyInitParams->szJobToken);
        std::memcpy(token, jobContext->jobToken, kept);
    }
    DMArchiveFileInit afInit;
    afInit.iArchFileId = afId;
    return Create(*m_pAuxCopyInitParams, afInit, jobContext) == 0 ? 0 : -1;
}

int DataMoverBaseTapeCat::CloseAuxCopyWriter(int const& afId) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    ZQlog(m_pLogDef, 1, "Going to close chunk for Aux Copy");
    // The close commits the copy's last chunk: a failure must reach the host.
    return CloseChunk(afId, false, false);
}

// ---- reader ----

int DataMoverBaseTapeCat::CloseForAuxCopy(int const& afId) {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    if (m_bErrorOccured) return RefuseEntry(m_iMediaGroupId, 0, false);
    ZQlog(m_pLogDef, 2, "Going to close chunk for Aux Copy");
    CloseChunk(afId, false, false);
    return 0;
}

void DataMoverBaseTapeCat::removeAllArchFilesMap() {
    ZqCriticalSectionLock entry(&m_csDataMover);
    ZqCriticalSectionLock monitor(&m_csDataMoverMonitor);
    ZQlog(m_pLogDef, 1, "removeAllArchFilesMap(): Removing all the archive file ids from archive file map.");
    m_chunkInfo.DeleteAllArchFilesFromMap();
}

// ---- host queries ----

bool DataMoverBaseTapeCat::IsMetaDataFileSizeZero() {
    return m_MediaObject ? m_MediaObject->IsMetaDataFileSizeZero() : false;
}

bool DataMoverBaseTapeCat::getArchFileInfo(int afId, CDMArchFileInfo& info) {
    return m_chunkInfo.getArchFileInfoFromMap(afId, info);
}
