#include "platform/sidb/AsyncMsg.h"

#include "platform/sidb/SIDBClientApi.h"

void CAsyncMsg::Reset() {
    m_bCompleted = false;
    m_ullRequestId = 0;
    m_nAnswerError = 0;
    m_uAnswerValue = 0;
    m_ullAnswerId = 0;
}

int CAsyncMsg::Submit(CSIDBClientApi* pApi) {
    if (!pApi) return -1;
    m_nAnswerError = 0;
    m_uAnswerValue = 0;
    return pApi->SendRequest(m_ullRequestId);
}

int CAsyncMsg::Receive(CSIDBClientApi* pApi, unsigned int timeoutSec) {
    if (!pApi) return -1;
    CSIDBClientApi::Answer answer;
    int rc = pApi->WaitForAnswer(m_ullRequestId, timeoutSec, answer);
    if (rc == SIDB_ERR_TIMEOUT) return rc;
    m_bCompleted = true;
    if (rc != 0) return rc;
    m_nAnswerError = answer.error;
    m_uAnswerValue = answer.value;
    m_ullAnswerId = answer.id;
    return answer.rc;
}

void CQueryAsyncMsg::Reset() {
    CAsyncMsg::Reset();
    nErrorCode = 0;
    uExists = 0;
}

int CQueryAsyncMsg::Receive(CSIDBClientApi* pApi, unsigned int timeoutSec) {
    int rc = CAsyncMsg::Receive(pApi, timeoutSec);
    if (rc == 0) {
        nErrorCode = m_nAnswerError;
        uExists = m_uAnswerValue;
    }
    return rc;
}

void CQueryAndInsertAsyncMsg::Reset() {
    CAsyncMsg::Reset();
    nErrorCode = 0;
    bInsertedNew = false;
}

int CQueryAndInsertAsyncMsg::Receive(CSIDBClientApi* pApi, unsigned int timeoutSec) {
    int rc = CAsyncMsg::Receive(pApi, timeoutSec);
    if (rc == 0) {
        nErrorCode = m_nAnswerError;
        bInsertedNew = m_uAnswerValue != 0;
        if (pPrimary && m_ullAnswerId) pPrimary->id = m_ullAnswerId;
    }
    return rc;
}
