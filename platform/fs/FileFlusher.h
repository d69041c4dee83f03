#pragma once
// Interim stand-in until the platform's flusher lands: flushes on Submit.
#include <cstdint>
#include <string>

#include "platform/base/YjError.h"
#include "platform/fs/FileInterface.h"
#include "platform/threads/ZqSync.h"

class EvDebug;

class CFileFlusher {
public:
    struct SRequest {
        CFileInterface* pFile = nullptr;
        ZqEvent evtDone{true};
        CYjError error;
        std::string sFileName;
        virtual ~SRequest() = default;
    };
    static CFileFlusher* Get(EvDebug*) {
        static CFileFlusher one;
        return &one;
    }
    static void Release(CFileFlusher*) {}
    void Submit(SRequest* r) {
        r->error = r->pFile->Flush();
        r->evtDone.set();
    }
    int Wait(SRequest*, uint32_t) { return 0; }
    void Cancel(SRequest*) {}
};
