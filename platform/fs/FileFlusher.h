#pragma once
// The platform's delayed file flusher: one process-wide worker thread that flushes files
// handed to it, so that a writer can go on while closed files reach stable storage. The
// flusher only flushes; closing a flushed file is its owner's business.
#include <cstdint>
#include <string>

#include "platform/base/YjError.h"
#include "platform/threads/ZqSync.h"

class CFileInterface;
class EvDebug;

class CFileFlusher {
public:
    // One flush request. The owner fills pFile and sFileName and keeps the request alive
    // until Wait reports it done or Cancel has returned; in between only the flusher
    // touches it.
    struct SRequest {
        SRequest() = default;
        virtual ~SRequest() = default;
        SRequest(SRequest const&) = delete;
        SRequest& operator=(SRequest const&) = delete;

        CFileInterface* pFile = nullptr;
        ZqEvent evtDone{true};  // set by the flusher when the request is done or cancelled
        CYjError error;         // outcome of the flush
        std::string sFileName;  // for messages
    };

    // The shared flusher, its worker started on the first Get; every Get takes one
    // reference. Null when the worker cannot be started.
    static CFileFlusher* Get(EvDebug* log);
    // Gives back one reference; the last one stops the worker (requests still queued are
    // cancelled) and ends the flusher.
    static void Release(CFileFlusher* flusher);

    // Queues the request: its event is reset and its error cleared first.
    void Submit(SRequest* request);
    // Waits up to waitMs platform milliseconds (0: only looks; 0xFFFFFFFF: no limit) for
    // the request: 0 done, 1 still queued or running.
    int Wait(SRequest* request, uint32_t waitMs);
    // When Cancel returns the flusher no longer touches the request: a queued request is
    // dropped, a running one is waited for (a flush still held back is skipped). A request
    // cancelled before its flush ends with ECANCELED and its event set.
    void Cancel(SRequest* request);

    CFileFlusher(CFileFlusher const&) = delete;
    CFileFlusher& operator=(CFileFlusher const&) = delete;

private:
    CFileFlusher();
    ~CFileFlusher();
    struct State;
    State* m_pState;
};
