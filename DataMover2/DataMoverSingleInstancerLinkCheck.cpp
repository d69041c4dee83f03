// Readless copy, link checks: each link read from the chunk metadata is asked about at the
// target store's deduplication database, and the answers are collected in sending order.
#include <cstring>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/ZQlog.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/base/ZqTime.h"

// Sends one link to be checked, through the signature query in the newer mode or the link check
// queue otherwise. It returns 0 once the link is sent and -1 on failure; the database's answer
// comes later from CheckAsyncLinkCheckQueue.
int DataMoverSingleInstancer::SubmitLinkForChecking(_PIPE_LINE_TAG_HEADER* tagNBO, SILinkHdr* linkNBO) {
    static char const fn[] = "DataMoverSingleInstancer::SubmitLinkForChecking";
    if (m_bNewReadless) {
        // This stamps the time into the caller's own link, while the queue path below stamps only
        // the message's copy.
        linkNBO->Primary.backupTime = zqbe::ToBE(static_cast<uint32_t>(ZqTime::WallSeconds()));
        if (SubmitLinkForSignatureQuery(tagNBO, linkNBO) != 0) {
            ZQlog(m_pLogDef, 1, "%s: [ERROR] SubmitLinkForSignatureQuery failed", fn);
            return -1;
        }
        return 0;
    }
    // A new link means that sending is not over, so the next check for answers goes back to
    // polling without a wait.
    m_bLinkCheckFlushMarked = false;
    CAsyncLinkCheckMsg* msg = m_pLinkCheckQ ? m_pLinkCheckQ->AllocateMsg() : nullptr;
    if (!msg) {
        ZQlog(m_pLogDef, 1, "%s: Cannot allocate context for checking link information. Pending links [%d]", fn,
              m_pLinkCheckQ ? static_cast<int>(m_pLinkCheckQ->GetPendingCount()) : 0);
        return -1;
    }
    // The message keeps its own copies, so the caller may reuse both headers as soon as this
    // returns.
    std::memcpy(&msg->TagHdrNBO, tagNBO, sizeof msg->TagHdrNBO);
    std::memcpy(&msg->LinkNBO, linkNBO, sizeof msg->LinkNBO);
    msg->LinkNBO.Primary.backupTime = zqbe::ToBE(static_cast<uint32_t>(ZqTime::WallSeconds()));
    int const rc = m_pLinkCheckQ->Submit(msg);
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s: Cannot send message to SIDB to verify link information. retCode [%d]", fn, rc);
        return -1;
    }
    return 0;
}

// Returns 1 with an answer, 0 when none is ready, and -1 on failure. After -1, answer may still be
// set: the database then refused that particular link.
int DataMoverSingleInstancer::CheckAsyncLinkCheckQueue(CAsyncLinkCheckMsg*& answer) {
    static char const fn[] = "DataMoverSingleInstancer::CheckAsyncLinkCheckQueue";
    if (m_bNewReadless) return CheckSignatureQueryresponse(answer);
    answer = nullptr;
    if (!m_bReadlessMode || !m_pLinkCheckQ || m_pLinkCheckQ->GetPendingCount() == 0) return 0;
    CAsyncLinkCheckMsg* msg = nullptr;
    // Waits only once a flush has been marked; before that it polls, so that reading the chunk is
    // not held up.
    int const rc = m_pLinkCheckQ->GetResponse(msg, m_bLinkCheckFlushMarked ? static_cast<int>(ASYNCQ_FULL_WAIT_SEC) : 0);
    if (rc == SIDB_ERR_TIMEOUT) return 0;
    if (rc != 0) {
        ZQlog(m_pLogDef, 1, "%s: GetResponse Failed iRet = %d, Pnding Count = %u", fn, rc,
              m_pLinkCheckQ->GetPendingCount());
        return -1;
    }
    // Handed over before the error code is looked at, so the caller can tell which link failed.
    answer = msg;
    if (msg->nErrorCode == 0) return 1;
    ZQlog(m_pLogDef, 1, "%s: SIDB returned error code [%d] while checking for a link. Primary Id [%llu]", fn,
          msg->nErrorCode, static_cast<unsigned long long>(zqbe::FromBE(msg->LinkNBO.Primary.id)));
    return -1;
}

bool DataMoverSingleInstancer::MarkAsyncLinkCheckQueueForFlush() {
    if (m_bNewReadless) return MarkSignatureQueryForFlush() != 0;
    if (!m_bReadlessMode || !m_pLinkCheckQ || m_pLinkCheckQ->GetPendingCount() == 0) return false;
    // True means that answers are outstanding and that the following checks will wait for them.
    m_bLinkCheckFlushMarked = true;
    return true;
}

// Tells whether links or a tag header read ahead still have to be dealt with, so the end of the
// chunk data is not yet the end of the work.
bool DataMoverSingleInstancer::ReadlessReadAhead() const {
    if (!m_bReadlessMode) return false;
    if (m_bTagHdrPending) return true;
    if (m_bNewReadless) return !m_QueryPropList.empty() || !m_SigRespList.empty();
    return m_pLinkCheckQ && m_pLinkCheckQ->GetPendingCount() > 0;
}

int DataMoverSingleInstancer::CleanupAsyncLinkCheckQueue() {
    if (!m_bReadlessMode) return 0;
    if (m_bNewReadless) return CleanupSignatureQuery();
    if (!m_pLinkCheckQ) return 0;
    // Answers still outstanding are dropped, not waited for or examined.
    return m_pLinkCheckQ->DiscardAll();
}
