// Readless copy, signature queries: links go to the target store's signature-query object
// in batches, and its answers are handed to the reader shaped as link-check answers.
#include <cstring>
#include <memory>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/DmJobTypes.h"
#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SignatureQuery.h"

namespace {

// In seconds, so each query object is initialized with a limit of 30 minutes.
constexpr uint32_t kSQueryTimeoutSec = 1800;
// Added to the commit threshold in high-latency mode only: a configured 1000 becomes 1100, both in
// the init parameters and in the threshold record.
constexpr uint32_t kThresholdHeadroom = 100;
constexpr char kCommitThresholdKey[] = "CLDEDUPSIDBCommitThreshold";
// Tied to the response struct: the tag headers announce this length and the record readers return
// it, so a change to that struct changes the records in the stream as well.
constexpr int kCLDedupRecordSize = static_cast<int>(sizeof(SIDBQueryAndInsertSignaturesResponseParam));

using SQueryAnswers = std::vector<SIDBQueryAndInsertSignaturesResponseParam>;

// The reader's answer begins with the response block, field for field (asserted where the
// answer is declared); its last 8 bytes stay 0.
_SignatureRespParam ToRespParam(SIDBQueryAndInsertSignaturesResponseParam const& r) {
    _SignatureRespParam p;
    std::memcpy(static_cast<void*>(&p), &r, sizeof r);
    return p;
}

SIDBQueryAndInsertSignaturesResponseParam FromRespParam(_SignatureRespParam const& p) {
    SIDBQueryAndInsertSignaturesResponseParam r;
    // Only the leading response block is copied back, so the 8 trailing bytes of the reader's
    // answer are dropped.
    std::memcpy(static_cast<void*>(&r), &p, sizeof r);
    return r;
}

}  // namespace

// A return of 0 does not by itself mean that queries can be sent. The synthetic full case and the
// switched-off case also return 0 but clear newReadless, so the caller has to look at both. On
// success newReadless keeps the caller's value.
int DataMoverSingleInstancer::InitializeSignatureQuery(bool& newReadless) {
    static char const fn[] = "DataMoverSingleInstancer::InitializeSignatureQuery";
    int const jobType = GetJobType(m_jobContext.jobId);
    if (jobType == DmJobType::kSynthFull || jobType == DmJobType::kSynthFullB) {
        ZQlog(m_pLogDef, 1, "%s[called for Synthfull. nothing to do, returnig....]", fn);
        // Without a query object no link would ever be answered: the chunk checks its links.
        newReadless = false;
        return 0;
    }
    // A later chunk reuses the ready object, and the threshold it was given.
    if (m_pSignatureQuery && m_pSignatureQuery->IsInitialized()) return 0;
    ZQlog(m_pLogDef, 1, "%s[initializing] [Restore Type - %u]", fn, static_cast<unsigned>(m_iRestoreType));
    // An object whose Initialize failed earlier is still held here, so a later attempt skips the
    // creation and only initializes it again.
    if (!m_pSignatureQuery) {
        // SetQuitFlag looks at the pointer from the host's other threads.
        ZqCriticalSectionLock lock(&m_lockSigQuery);
        m_pSignatureQuery = CSIDBClientApi::GetSignatureQuery();
    }
    if (!m_pSignatureQuery) {
        ZQlog(m_pLogDef, 1, "%s:[ERROR] CSignatureQuery instantiation failed. ", fn);
        newReadless = false;
        return -1;
    }
    // A flush mark left from earlier use would send the first check down the pending path for no
    // reason.
    m_bFlushSignatureQueries = false;
    if (m_bHighLatency && !m_bUseCacheDb) {
        ZQlog(m_pLogDef, 1,
              "%s: Found High-latency is enabled and Cache-DB is disabled.  [ Invalid combination. So Disbling "
              "High-latency]",
              fn);
        m_bHighLatency = false;
    }
    _stSQueryInitParameters params;
    if (m_bHighLatency) {
        ZQPlatformInfo info;
        unsigned long threshold = 0;
        info.getNumber(ZqRegNames::kCargohost, kCommitThresholdKey, &threshold);
        // A setting of 0 counts as not configured and keeps the threshold the member already has.
        if (threshold != 0) m_nSignatureCommitThreshold = static_cast<uint32_t>(threshold);
        ZQlog(m_pLogDef, 1, "%s: Disabling SIDB-Lookup and setting SIDBCommitThreshold [ %u ]", fn,
              m_nSignatureCommitThreshold);
        // The headroom goes into the member, not just into the parameters, because
        // ReadThresholdRecord later writes the same number into the stream.
        m_nSignatureCommitThreshold += kThresholdHeadroom;
        params.uCommitThreshold = m_nSignatureCommitThreshold;
    }
    auto workArea = std::make_unique<char[]>(kSQueryWorkAreaSize);
    params.pszClientName = m_cargohostClientName.c_str();
    params.bUseCacheDb = m_bUseCacheDb ? 1 : 0;
    // The parameter has the opposite sense of the member, hence the swapped 1 and 0.
    params.bNotHighLatency = m_bHighLatency ? 0 : 1;
    params.uCacheDbSize = m_nCacheDbSize;
    params.uCopyId = static_cast<uint32_t>(m_iCopyId);
    params.ullJobId = static_cast<uint64_t>(m_jobContext.jobId);
    params.iStreamId = m_jobContext.rcid;
    params.uTimeoutSec = kSQueryTimeoutSec;
    params.uStoreId = m_uCurEngineId;
    // The buffer is freed when this function returns, so the pointer is good for the Initialize
    // call only.
    params.pWorkArea = workArea.get();
    // Cleared before the attempt so that a failed Initialize cannot leave an earlier true behind.
    m_bThresholdFromSource = false;
    int const rc = m_pSignatureQuery->Initialize(params);
    if (rc == 0) {
        // The outstanding count and the query ids restart together with the newly ready object.
        m_nSignaturesSinceCommit = 0;
        m_nNextQueryId = 0;
        m_bThresholdFromSource = true;
        return 0;
    }
    // Not ready: the chunk must not send links to an object that cannot answer them.
    newReadless = false;
    // This code means the feature is off, not that something broke: no error code is set and the
    // job goes on with newReadless cleared.
    if (rc == SQUERY_NEW_READLESS_OFF) {
        ZQlog(m_pLogDef, 1, "New-Readless is disabled here... ");
        return 0;
    }
    ZQlog(m_pLogDef, 1, "[ERROR]Iitializing CSignatureQuery Failed. ");
    setErrorCode(rc);
    return -1;
}

// Frees the object only. Answers and link details already collected stay in their lists, so
// CleanupSignatureQuery has to run before this if outstanding answers are still to be drained.
int DataMoverSingleInstancer::UninitializeSignatureQuery() {
    // An object that never became ready is handed back as well: nothing else would free it.
    ZqCriticalSectionLock lock(&m_lockSigQuery);
    if (m_pSignatureQuery) {
        // Release and the reset happen under one hold of the lock, so a thread that takes the lock
        // never finds a pointer to a released object.
        m_pSignatureQuery->Release();
        m_pSignatureQuery = nullptr;
    }
    return 0;
}

// Returns 0 once the query is accepted; the answer comes later through
// CheckSignatureQueryresponse. The tag header and link are kept as received, in network byte
// order, because the answer must carry them back.
int DataMoverSingleInstancer::SubmitLinkForSignatureQuery(_PIPE_LINE_TAG_HEADER* tagNBO, SILinkHdr* linkNBO) {
    static char const fn[] = "DataMoverSingleInstancer::SubmitLinkForSignatureQuery";
    ZqCriticalSectionLock lock(&m_lockSigQuery);
    if (!m_pSignatureQuery || !m_pSignatureQuery->IsInitialized()) {
        // Taking the link without an object to answer it would drop the block from the copy.
        ZQlog(m_pLogDef, 1, "%s:[ERROR] No signature query is ready for the link", fn);
        return -1;
    }
    _QueryMessageProp prop;
    // The id is used up even if the submission fails. Gaps do no harm, since answers are matched
    // by equal id and not by position.
    prop.uQueryId = m_nNextQueryId++;
    std::memcpy(&prop.TagHdrNBO, tagNBO, sizeof prop.TagHdrNBO);
    std::memcpy(&prop.LinkNBO, linkNBO, sizeof prop.LinkNBO);

    // The conversion works on a copy, so the link stored in prop stays in network order.
    CPrimaryRecord link = prop.LinkNBO.Primary;
    ConvertByteOrder(&link);
    SIDBQueryAndInsertSignaturesRequestParam req;
    req.uQueryId = prop.uQueryId;
    // Keeps the low four flag bits and sets 0x40: flags 0x35 become 0x05 and then 0x45.
    req.Primary.flags = (link.flags & 0xFu) | 0x40u;
    std::memcpy(req.Primary.signature, link.signature, sizeof req.Primary.signature);
    // A nonzero m_nQueryArchiveFileId takes precedence over the current archive file id.
    req.Primary.archiveFileId =
        m_nQueryArchiveFileId ? m_nQueryArchiveFileId : static_cast<uint32_t>(m_nCurrentAFileId);
    req.Primary.tagHeaderCount = link.tagHeaderCount;
    req.Primary.uncompressedSize = link.uncompressedSize;
    req.Primary.size = link.size;
    req.bSignatureQuery = 1;

    int const rc = m_pSignatureQuery->QuerySignaturesAsync(&req, 1);
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s:[ERROR]QuerySignaturesAsync Failed (%u)", fn, static_cast<unsigned>(rc));
        SetPendingReasonReadless(rc);
        setErrorCode(rc);
        return -1;
    }
    // Recorded only after acceptance, so a refused link leaves no entry behind and does not raise
    // the outstanding count.
    m_QueryPropList.push_back(prop);
    ++m_nSignaturesSinceCommit;
    return 0;
}

namespace {

// Appends collected answers to the list and takes them off the outstanding count.
void TakeAnswers(SQueryAnswers const& got, std::list<_SignatureRespParam>& list, uint32_t& outstanding) {
    for (auto const& r : got) list.push_back(ToRespParam(r));
    auto const n = static_cast<uint32_t>(got.size());
    // Stops at 0 because the count is unsigned: 5 answers against a count of 3 would otherwise
    // wrap to a huge number and force the pending path on every check.
    outstanding = outstanding > n ? outstanding - n : 0;
}

}  // namespace

// Moves whatever answers this call yields into m_SigRespList. A return of 0 can also mean that no
// object is ready or that no answer came, so callers test the list.
int DataMoverSingleInstancer::GetResponseSignatureQuery() {
    static char const fn[] = "DataMoverSingleInstancer::GetResponseSignatureQuery";
    ZqCriticalSectionLock lock(&m_lockSigQuery);
    if (!m_pSignatureQuery || !m_pSignatureQuery->IsInitialized()) return 0;
    SQueryAnswers got;
    int const rc = m_pSignatureQuery->GetQuerySignaturesResponse(got);
    // Answers taken before a failure are the list's all the same: their queries are gone.
    TakeAnswers(got, m_SigRespList, m_nSignaturesSinceCommit);
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "[%s][ERROR] Get Query Signatures Response failed [%d]", fn, rc);
        setErrorCode(rc);
        SetPendingReasonReadless(rc);
    }
    return rc;
}

// Counterpart of GetResponseSignatureQuery for the moments when outstanding answers are wanted: a
// flush mark, a full look-ahead window, or cleanup.
int DataMoverSingleInstancer::GetPendingResponseSignatureQuery() {
    static char const fn[] = "DataMoverSingleInstancer::GetPendingResponseSignatureQuery";
    if (!m_pSignatureQuery || !m_pSignatureQuery->IsInitialized()) return 0;
    SQueryAnswers got;
    int const rc = m_pSignatureQuery->GetPendingQuerySignaturesResponse(got);
    TakeAnswers(got, m_SigRespList, m_nSignaturesSinceCommit);
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "[%s][ERROR] Get Query Signatures Response failed [%d]", fn, rc);
        setErrorCode(rc);
        SetPendingReasonReadless(rc);
    }
    return rc;
}

// Hands out at most one answer per call: 1 with answer set, 0 when there is none yet, -1 on
// failure. Further answers wait in m_SigRespList. The pointer refers to the member m_LinkCheckMsg,
// so the next answer overwrites it.
int DataMoverSingleInstancer::CheckSignatureQueryresponse(CAsyncLinkCheckMsg*& answer) {
    static char const fn[] = "DataMoverSingleInstancer::CheckSignatureQueryresponse";
    answer = nullptr;
    if (!m_bReadlessMode) return 0;
    int rc = 0;
    // With 64 look-ahead slots, 63 outstanding queries and no flush mark take the ordinary call;
    // the 64th, or a flush mark, switches to the pending call.
    if (!m_bFlushSignatureQueries && m_nSignaturesSinceCommit < m_nLookAheadLinkSlots) {
        rc = GetResponseSignatureQuery();
    } else {
        rc = GetPendingResponseSignatureQuery();
        // Cleared whether or not the call succeeded, so one mark causes one pending call.
        m_bFlushSignatureQueries = false;
    }
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s:[ERROR] Async Link Check failed", fn);
        return -1;
    }
    if (m_SigRespList.empty()) return 0;
    // Copied, because pop_front destroys the element.
    _SignatureRespParam const resp = m_SigRespList.front();
    m_SigRespList.pop_front();
    _QueryMessageProp prop;
    if (GetQueryPropFromList(resp.uQueryId, prop) != 0) {
        ZQlog(m_pLogDef, 1, "%s:[ERROR] Query Message detail not found - %u", fn, resp.uQueryId);
        return -1;
    }
    // Either condition is enough: a nonzero uStatus1 still counts as existing when uStatus2 is
    // kSQueryKindSealed.
    m_LinkCheckMsg.uExists = (resp.uStatus1 == 0 || resp.uStatus2 == kSQueryKindSealed) ? 1 : 0;
    m_LinkCheckMsg.nErrorCode = 0;
    m_LinkCheckMsg.Primary = resp.Primary;
    m_LinkCheckMsg.SigResp = resp;
    m_LinkCheckMsg.TagHdrNBO = prop.TagHdrNBO;
    m_LinkCheckMsg.LinkNBO = prop.LinkNBO;
    answer = &m_LinkCheckMsg;
    return 1;
}

// Sends nothing itself; the next CheckSignatureQueryresponse acts on the mark. Returns 1 only if
// queries are outstanding, so 0 tells the caller there is nothing to wait for.
int DataMoverSingleInstancer::MarkSignatureQueryForFlush() {
    if (m_bReadlessMode && m_nSignaturesSinceCommit > 0) {
        m_bFlushSignatureQueries = true;
        return 1;
    }
    return 0;
}

int DataMoverSingleInstancer::CleanupSignatureQuery() {
    static char const fn[] = "DataMoverSingleInstancer::CleanupSignatureQuery";
    // Drains before clearing: an answer arriving after its link details were dropped could no
    // longer be matched. On failure both lists are left as they are.
    if (GetPendingResponseSignatureQuery() != 0) {
        ZQlog(m_pLogDef, 1, "%s:[ERROR] GetPendingResponseSignatureQuery failed", fn);
        return -1;
    }
    m_SigRespList.clear();
    m_QueryPropList.clear();
    return 0;
}

int DataMoverSingleInstancer::GetQueryPropFromList(unsigned int id, _QueryMessageProp& prop) {
    static char const fn[] = "DataMoverSingleInstancer::GetQueryPropFromList";
    for (auto it = m_QueryPropList.begin(); it != m_QueryPropList.end(); ++it) {
        if (it->uQueryId != id) continue;
        prop = *it;
        // Removing the entry lets each submitted link be matched once; a second answer with the
        // same id ends in the error below.
        m_QueryPropList.erase(it);
        return 0;
    }
    ZQlog(m_pLogDef, 1, "[%s] [ERROR] Prop not found in the Msg-Prop list (%u)", fn, id);
    return -1;
}

// Valid only right after a tag header of the client signature type, with exactly the record size
// requested and a current link-check message set. Returns the number of bytes written to dst, or
// -1.
int DataMoverSingleInstancer::ReadCLDedupInfo(char* dst, int size) {
    static char const fn[] = "DataMoverSingleInstancer::ReadCLDedupInfo";
    uint32_t const last = m_LastTagheaderHBO.buf_type;
    if (last != kClientSignatureRecordType) {
        ZQlog(m_pLogDef, 1, "%s: [ERROR] Expected last Buff type [%u (%x)]  Last type [%u (%x)]", fn,
              kClientSignatureRecordType, kClientSignatureRecordType, last, last);
        return -1;
    }
    if (size != kCLDedupRecordSize) {
        ZQlog(m_pLogDef, 1, "%s: [ERROR] Expected read size [%u]  requested size [%u]", fn,
              static_cast<unsigned>(kCLDedupRecordSize), static_cast<unsigned>(size));
        return -1;
    }
    if (!m_pCurLinkCheckMsg) {
        zqassert("m_pCurLinkCheckMsg", __FILE__, fn, __LINE__);
        return -1;
    }
    CSignatureQuery::BuildCLDedupRecord(FromRespParam(m_pCurLinkCheckMsg->SigResp), dst);
    // The message is consumed, so another read fails until a new one is set.
    m_pCurLinkCheckMsg = nullptr;
    m_nSIMode = 3;
    return kCLDedupRecordSize;
}

// Uses the same type and length as BuildCLDedupTagNBO, so the tag does not tell a threshold record
// from a dedup record; only the source of the archive file id differs.
int DataMoverSingleInstancer::BuildThresholdTagNBO(_PIPE_LINE_TAG_HEADER* tagNBO) {
    if (!tagNBO) return -1;
    *tagNBO = MakeTagHeader(kClientSignatureRecordType, kCLDedupRecordSize, static_cast<uint32_t>(m_nCurAfId));
    return 0;
}

int DataMoverSingleInstancer::ReadThresholdRecord(char* dst, int size) {
    // Unlike ReadCLDedupInfo, a larger buffer is accepted; the return value is still the record
    // size, not the size passed in.
    if (!dst || size < kCLDedupRecordSize) return -1;
    CSignatureQuery::BuildThresholdRecord(m_nSignatureCommitThreshold, dst);
    return kCLDedupRecordSize;
}

int DataMoverSingleInstancer::BuildCLDedupTagNBO(unsigned int archiveFileId, _PIPE_LINE_TAG_HEADER* tagNBO) {
    if (!tagNBO) return -1;
    *tagNBO = MakeTagHeader(kClientSignatureRecordType, kCLDedupRecordSize, archiveFileId);
    return 0;
}

int DataMoverSingleInstancer::BuildQuerySignatureTagNBO(unsigned int archiveFileId, _PIPE_LINE_TAG_HEADER* tagNBO) {
    if (!tagNBO) return -1;
    return ConstructSignatureTagNBO(archiveFileId, tagNBO);
}
