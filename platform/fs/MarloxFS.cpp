/*
 * Tells whether a path is on the distributed store by asking test control, and locks a path
 * through an MDLock named after the path's checksum. Locking and unlocking look at the fault plan
 * first, then go to the MDLock, and return 0 or an errno-style number. The MDLock belongs to the
 * lock object and goes away with it.
 */
#include "platform/fs/MarloxFS.h"

#include <cerrno>
#include <cstdio>

#include "platform/base/MDLock.h"
#include "platform/base/YjCRC.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FsControl.h"
#include "platform/log/EvDebug.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Lock names are bounded in length; a path of any length maps to a fixed-size name.
std::string LockNameOf(std::string const& path) {
    CYjCRC64 crc;
    crc.UpdateCRC64(path.data(), path.size());
    char name[40];
    // "marlox." and 16 hex digits take 24 bytes with the terminator, so the name is not cut.
    std::snprintf(name, sizeof name, "marlox.%016llx", static_cast<unsigned long long>(crc.GetCRC64()));
    return name;
}

}  // namespace

bool CMarloxFS::IsMarloxPath(std::string const& path) { return fsctl::IsDistributedStorePath(path); }

CMarloxLock::CMarloxLock(CFSInitParams const& params, std::string const& path, EvDebug* log)
    : m_Params(params), m_Path(path), m_pLog(log), m_pLock(std::make_unique<MDLock>(LockNameOf(path).c_str())) {}

CMarloxLock::~CMarloxLock() = default;

int CMarloxLock::TryLock() {
    // An injected failure returns before the MDLock is touched; a fault without a code becomes
    // EIO, since 0 would mean success.
    if (auto f = zqcontrol::Faults::Check(fsctl::kOpMarloxTryLock); f && f->kind == zqcontrol::Fault::Kind::Fail)
        return f->code != 0 ? static_cast<int>(f->code) : EIO;
    if (m_pLock->set(0)) return 0;
    if (m_pLog)
        m_pLog->debug(1, "CMarloxLock::TryLock: cannot lock [%s]: %s", m_Path.c_str(),
                      m_pLock->getLastErrorText().c_str());
    return m_pLock->getLastError() != 0 ? m_pLock->getLastError() : EIO;
}

int CMarloxLock::Unlock() {
    if (auto f = zqcontrol::Faults::Check(fsctl::kOpMarloxUnlock); f && f->kind == zqcontrol::Fault::Kind::Fail)
        return f->code != 0 ? static_cast<int>(f->code) : EIO;
    return m_pLock->unset() ? 0 : EINVAL;
}
