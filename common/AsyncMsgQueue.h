#pragma once
// Fixed-capacity ring of requests in flight at the deduplication database. A request is
// sent at once and its answer collected later, in submission order. One owner thread.
#include <cstdint>
#include <memory>
#include <new>

#include "platform/log/EvDebug.h"
#include "platform/sidb/AsyncMsg.h"
#include "platform/sidb/SIDBClientApi.h"

// Submit of anything but the free slot at the tail.
constexpr int ASYNCQ_ERR_NOT_TAIL_SLOT = -1;
// Waits of GetResponse when the ring is full, and of DiscardAll, in seconds.
constexpr unsigned int ASYNCQ_FULL_WAIT_SEC = 3600;

template <class T>
class CAsyncMsgQueue {
public:
    explicit CAsyncMsgQueue(EvDebug* pLog = nullptr) : m_pLog(pLog ? pLog : &m_OwnLog) {}

    ~CAsyncMsgQueue() {
        if (m_bOwnsApi) delete m_pApi;
        delete[] m_pMsgs;
    }

    CAsyncMsgQueue(CAsyncMsgQueue const&) = delete;
    CAsyncMsgQueue& operator=(CAsyncMsgQueue const&) = delete;

    int Initialize(unsigned int capacity) {
        T* msgs = new T[capacity];
        delete[] m_pMsgs;
        m_pMsgs = msgs;
        m_uCapacity = capacity;
        m_uTail = m_uHead = m_uPending = m_uTotal = 0;
        return 0;
    }

    // Opens a connection of the queue's own: by copy id when storeId is 0, else by
    // engine id.
    int Initialize(unsigned int copyId, unsigned int storeId, unsigned int capacity) {
        m_pLog->debug(1, "%s: Connecting to SIDB Engine with copy [%d], SIDBStoreId [%u]", "Initialize",
                      static_cast<int>(copyId), storeId);
        m_uCopyId = copyId;
        auto* api = new (std::nothrow) CSIDBClientApi(m_pLog);
        if (!api) return -1;
        if (m_bOwnsApi) delete m_pApi;
        m_pApi = api;
        m_bOwnsApi = true;
        int rc = storeId == 0 ? m_pApi->ConnectByCopyId(copyId) : m_pApi->ConnectByEngineId(storeId, 3600);
        if (rc != 0) {
            m_pLog->debug(1, "%s: Cannot connect to SIDB engine with copy id [%d] SIDBStoreId [%u]. Error [%d][%s]",
                          "Initialize", static_cast<int>(copyId), storeId, rc, m_pApi->GetErrorString(rc));
            return rc;
        }
        return Initialize(capacity);
    }

    // Uses a connection that outlives the queue.
    void SetApiPtr(CSIDBClientApi* pApi) {
        if (m_bOwnsApi) delete m_pApi;
        m_pApi = pApi;
        m_bOwnsApi = false;
    }
    CSIDBClientApi* GetApiPtr() const { return m_pApi; }

    // The free slot at the tail; nothing is reserved until Submit succeeds.
    T* AllocateMsg() {
        if (!m_pMsgs || IsFull()) return nullptr;
        return &m_pMsgs[m_uTail];
    }

    // Only the slot AllocateMsg handed out may be submitted: any other message would
    // overwrite a request still in flight, so it is refused and the ring stays as it was.
    int Submit(CAsyncMsg* pMsg) {
        if (!pMsg || pMsg != static_cast<CAsyncMsg*>(AllocateMsg())) {
            m_pLog->debug(1, "%s: Message is not the free slot at the tail of the queue. Ret [%d]", "Submit",
                          ASYNCQ_ERR_NOT_TAIL_SLOT);
            return ASYNCQ_ERR_NOT_TAIL_SLOT;
        }
        pMsg->m_bCompleted = false;
        int rc = pMsg->Submit(m_pApi);
        if (rc != 0) {
            m_pLog->debug(1, "%s: Failed to submit query. Ret [%d]", "Submit", rc);
            return rc;
        }
        ++m_uPending;
        ++m_uTotal;
        m_uTail = (m_uTail + 1) % m_uCapacity;
        return 0;
    }

    // Collects the answer of the oldest request. On SIDB_ERR_TIMEOUT the request stays at
    // the head (and pMsg points at it); any other result consumes it.
    int GetResponse(T*& pMsg, int timeoutSec) {
        pMsg = nullptr;
        if (m_uPending == 0) return SIDB_ERR_NOTHING_PENDING;
        pMsg = &m_pMsgs[m_uHead];
        unsigned int timeout = static_cast<unsigned int>(timeoutSec);
        if (timeout == 0 && IsFull()) timeout = ASYNCQ_FULL_WAIT_SEC;
        int rc = 0;
        if (!pMsg->m_bCompleted) {
            rc = pMsg->Receive(m_pApi, timeout);
            if (rc == SIDB_ERR_TIMEOUT) return rc;
        }
        m_uHead = (m_uHead + 1) % m_uCapacity;
        --m_uPending;
        return rc;
    }

    bool IsFull() const { return m_uPending == m_uCapacity; }
    unsigned int GetPendingCount() const { return m_uPending; }
    unsigned int GetCapacity() const { return m_uCapacity; }
    unsigned int GetTotalSubmitted() const { return m_uTotal; }

    int DiscardAll() {
        while (m_uPending > 0) {
            T* pMsg = nullptr;
            int rc = GetResponse(pMsg, static_cast<int>(ASYNCQ_FULL_WAIT_SEC));
            if (rc != 0) return rc;
        }
        return 0;
    }

private:
    T* m_pMsgs = nullptr;
    unsigned int m_uTail = 0;
    unsigned int m_uHead = 0;
    unsigned int m_uTotal = 0;
    unsigned int m_uPending = 0;
    unsigned int m_uCapacity = 0;
    EvDebug m_OwnLog;
    EvDebug* m_pLog;
    CSIDBClientApi* m_pApi = nullptr;
    bool m_bOwnsApi = false;
    unsigned int m_uCopyId = 0;
};
