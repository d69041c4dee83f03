/*
 * Carries a deduplication-database request from submission to its answer. Submit builds the
 * request through the subclass's MakeRequest, and Receive waits on the id kept from it. The
 * subclass Receive copies results out only when the base one returns 0. Call Reset before reusing
 * an object, since Submit leaves m_bCompleted as it was.
 */
#include "platform/sidb/AsyncMsg.h"

#include "platform/sidb/SIDBClientApi.h"

void CAsyncMsg::Reset() {
    m_bCompleted = false;
    m_ullRequestId = 0;
    m_Answer = SIDBAnswer{};
}

int CAsyncMsg::Submit(CSIDBClientApi* pApi) {
    if (!pApi) return -1;
    m_Answer = SIDBAnswer{};
    return pApi->SendRequest(MakeRequest(), m_ullRequestId);
}

int CAsyncMsg::Receive(CSIDBClientApi* pApi, unsigned int timeoutSec) {
    if (!pApi) return -1;
    SIDBAnswer answer;
    int rc = pApi->WaitForAnswer(m_ullRequestId, timeoutSec, answer);
    // A timeout leaves m_bCompleted and the request id unchanged, so Receive can be called again;
    // any other result, failures included, counts as completed.
    if (rc == SIDB_ERR_TIMEOUT) return rc;
    m_bCompleted = true;
    if (rc != 0) return rc;
    m_Answer = answer;
    return answer.rc;
}

void CQueryAsyncMsg::Reset() {
    CAsyncMsg::Reset();
    nErrorCode = 0;
    uExists = 0;
}

SIDBRequest CQueryAsyncMsg::MakeRequest() const {
    SIDBRequest r;
    r.kind = SIDBRequestKind::LinkCheck;
    r.primary = Primary;
    return r;
}

int CQueryAsyncMsg::Receive(CSIDBClientApi* pApi, unsigned int timeoutSec) {
    int rc = CAsyncMsg::Receive(pApi, timeoutSec);
    if (rc == 0) {
        nErrorCode = m_Answer.error;
        uExists = m_Answer.value;
        if (m_Answer.hasRecords) Primary = m_Answer.primary;
    }
    return rc;
}

// Leaves the record pointers, cookie and flags as the caller set them.
void CQueryAndInsertAsyncMsg::Reset() {
    CAsyncMsg::Reset();
    nErrorCode = 0;
    bInsertedNew = false;
}

SIDBRequest CQueryAndInsertAsyncMsg::MakeRequest() const {
    SIDBRequest r;
    r.kind = SIDBRequestKind::QueryAndInsert;
    if (pPrimary) r.primary = *pPrimary;
    if (pSecondary) r.secondary = *pSecondary;
    return r;
}

int CQueryAndInsertAsyncMsg::Receive(CSIDBClientApi* pApi, unsigned int timeoutSec) {
    int rc = CAsyncMsg::Receive(pApi, timeoutSec);
    if (rc == 0) {
        nErrorCode = m_Answer.error;
        bInsertedNew = m_Answer.value != 0;
        if (m_Answer.hasRecords) {
            if (pPrimary) *pPrimary = m_Answer.primary;
            if (pSecondary) *pSecondary = m_Answer.secondary;
        } else if (pPrimary && m_Answer.id) {
            // Without records only the id is taken over; an id of 0 leaves the caller's record
            // untouched.
            pPrimary->id = m_Answer.id;
        }
    }
    return rc;
}
