#pragma once
// The distributed store: which paths lie on it, and its path lock. A path lock is
// exclusive between every process and every lock object of the host; it never waits.
#include <memory>
#include <string>

#include "platform/fs/FSInitParams.h"

class EvDebug;
class MDLock;

class CMarloxFS {
public:
    // True when the path lies on the distributed store. This platform serves no such
    // store unless test control names one (zqcontrol::fs::SetDistributedStorePrefix).
    static bool IsMarloxPath(std::string const& path);
};

class CMarloxLock {
public:
    CMarloxLock(CFSInitParams const& params, std::string const& path, EvDebug* log);
    ~CMarloxLock();  // releases a held lock
    CMarloxLock(CMarloxLock const&) = delete;
    CMarloxLock& operator=(CMarloxLock const&) = delete;

    // 0 when the lock is now held; otherwise an errno-style cause (EAGAIN while another
    // holder has it).
    int TryLock();
    // 0 when a held lock was released.
    int Unlock();

private:
    CFSInitParams m_Params;
    std::string m_Path;
    EvDebug* m_pLog;
    std::unique_ptr<MDLock> m_pLock;
};
