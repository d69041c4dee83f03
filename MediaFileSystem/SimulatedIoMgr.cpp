// The simulated I/O managers: slot reads through file interfaces on pool threads.
#include "MediaFileSystem/SimulatedIoMgr.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/counters/StopWatch.h"
#include "platform/fs/FileInterface.h"
#include "platform/threads/ZqThreadPool.h"

// The level test comes before the call, so the arguments are not evaluated while logging is off
// and must have no needed side effects. The do-while wrapper keeps the macro a single statement
// under an if without braces.
#define SIMLOG(mgr, ...)                                                                           \
    do {                                                                                           \
        if (CAsyncIoManager2::g_nAsyncIoMgrDebugLvl > 0) ZQlog((mgr)->m_pLogDef, 1, __VA_ARGS__); \
    } while (0)

namespace {

constexpr int kOpenAvgWindow = 1000;
constexpr char kOpenAvgName[] = "Sim Ovl Open File";

// A file interface keeps one position, so the seek and read of one slot must not interleave
// with another slot's on the same interface. Slots of one SFile share its interface.
std::array<std::mutex, 64> s_IfcLocks;

// One interface always hashes to the same mutex. Two different interfaces may share one of the 64,
// which costs waiting but not correctness. A thread must hold at most one of these locks at a
// time, since a second interface may map to the mutex it already owns.
std::mutex& IfcLock(CFileInterface const* ifc) {
    return s_IfcLocks[std::hash<CFileInterface const*>{}(ifc) % s_IfcLocks.size()];
}

// A limit of 0 still gives one thread, and larger limits are cut to kMaxIoThreads before the
// narrowing to int.
int PoolSize(uint64_t limit) {
    return static_cast<int>(std::clamp<uint64_t>(limit, 1, CSimulatedIoOvlMgr::kMaxIoThreads));
}

// Seek and read of a slot's buffer through an interface; the outcome goes into the slot.
void ReadThrough(IoSlot* slot, CFileInterface* ifc) {
    // A failed seek ends here, with uBytesRead still at the 0 that Arm stored.
    CYjError err = ifc->Seek(static_cast<int64_t>(slot->uOffset), 0, nullptr);
    if (err.IsError()) {
        slot->LastError = err;
        return;
    }
    uint32_t got = 0;
    // The request covers the whole buffer. The count is stored before the error is looked at, so a
    // failed read can leave both an error and a byte count in the slot.
    err = ifc->Read(slot->pBuffer, slot->uBufSize, &got);
    slot->uBytesRead = got;
    if (err.IsError()) slot->LastError = err;
}

// Starts a slot's read: not complete, event cleared, no outcome yet.
void Arm(IoSlot* slot) {
    // Must run before the task is submitted: a pool thread may finish before submit returns, and a
    // reset after that would wipe out its signal.
    slot->uBytesRead = 0;
    slot->LastError = CYjError::Success();
    slot->Duration.Clear();
    slot->StartTime = CTimeStamp::Now();
    if (slot->pEvent) slot->pEvent->reset();
    slot->bComplete = false;
}

// Ends a read that never ran: the slot carries the error and nobody waits for it.
void Refuse(IoSlot* slot, CYjError const& err) {
    // Error and completion are stored before the event is set, so a woken waiter finds both.
    slot->LastError = err;
    slot->bComplete = true;
    if (slot->pEvent) slot->pEvent->set();
}

// The signal is the pool thread's last touch of the slot; the waiter marks it complete.
void Finish(IoSlot* slot) {
    // The duration is stored before the signal because the waiter may reuse the slot at once.
    // Without an event, bComplete is the only sign of the end, so it is set here instead.
    slot->Duration = CTimeStamp::Now() - slot->StartTime;
    if (slot->pEvent)
        slot->pEvent->set();
    else
        slot->bComplete = true;
}

}  // namespace

// ---- Overlapped ------------------------------------------------------------------------

CSimulatedIoOvlMgr::CSimulatedIoOvlMgr() : m_OpenAvg(kOpenAvgWindow) {
    m_bSimulated = true;
    m_OpenAvg.SetConfig(kOpenAvgWindow, kOpenAvgName);
}

CSimulatedIoOvlMgr::~CSimulatedIoOvlMgr() { DeInitializeMgr(); }

int CSimulatedIoOvlMgr::InitializeMgr(void* owner, _ZqLogDef* logDef, uint32_t blockSize, uint64_t threadLimit) {
    // A repeated call succeeds, keeps the running pool and ignores the new arguments.
    if (m_bInitialized) return 0;
    CAsyncIoManager2::InitializeMgr(owner, logDef, blockSize);
    m_pRope = InitReaderRope(kSimOvlIoRopeName, PoolSize(threadLimit));
    if (!m_pRope) {
        SIMLOG(this, "%s: Cannot create the '%s' thread pool of %d threads.", "SimOvlInit", kSimOvlIoRopeName,
               PoolSize(threadLimit));
        // Undoes the base setup done above, so a failed call does not leave the manager half
        // initialized.
        CAsyncIoManager2::DeInitializeMgr();
        return -1;
    }
    return 0;
}

int CSimulatedIoOvlMgr::DeInitializeMgr() {
    // The pool runs what is queued before it stops, so no read outlives its slot.
    delete m_pRope;
    // With the pointer cleared, a second call, such as the destructor's after an explicit one,
    // deletes nothing, and SubmitRead refuses new reads.
    m_pRope = nullptr;
    return CAsyncIoManager2::DeInitializeMgr();
}

// The mount path ID travels in nAux, where ReadSlot takes it as the key to the file-system
// parameters of a slot that has only a path.
IoSlot* CSimulatedIoOvlMgr::AllocateSlot(uint32_t mountPathId) {
    IoSlot* slot = AllocateSlotInternal();
    if (slot) slot->nAux = static_cast<int32_t>(mountPathId);
    return slot;
}

// A slot that fails the checks is returned untouched with -1 and its event is not signalled, so
// the caller must not wait on it. With a 65536-byte buffer, a readSize of 65537 is rejected this
// way. Once armed, a refused slot is completed with an error as well.
int CSimulatedIoOvlMgr::SubmitRead(IoSlot* slot, uint32_t readSize, bool, _SChunkInfo*) {
    static char const tag[] = "SimOvlSubmit";
    if (!slot) return -1;
    if (!slot->bBusy) zqassert("pSlot->bBusy == true", __FILE__, __func__, __LINE__);
    if (readSize > slot->uBufSize) {
        SIMLOG(this, "%s: Invalid read size provided. ReadSize=%u, BufSize=%u", tag, readSize, slot->uBufSize);
        return -1;
    }
    if (!slot->pFileIfc && !slot->pszPath) {
        SIMLOG(this, "%s: Error: Invalid slot handle. Ifc=%p, Path=%p", tag, static_cast<void*>(slot->pFileIfc),
               static_cast<void const*>(slot->pszPath));
        return -1;
    }
    Arm(slot);
    // The task owns this copy, so the pool thread does not depend on the caller's path buffer. The
    // slot itself is passed as a raw pointer and must live until the read ends.
    std::string path = slot->pszPath ? slot->pszPath : "";
    if (!m_pRope || !m_pRope->submit([this, slot, path = std::move(path)] { ReadSlot(slot, path); })) {
        Refuse(slot, FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrInvalidHandle, "The manager takes no reads"));
        SIMLOG(this, "%s: The read at offset [%llu] failed with error [%d]", tag,
               static_cast<unsigned long long>(slot->uOffset), static_cast<int>(kErrInvalidHandle));
        return -1;
    }
    return 0;
}

void CSimulatedIoOvlMgr::ReadSlot(IoSlot* slot, std::string const& path) {
    // Cancellation is looked at once, before any I/O; a read that has passed this point runs to
    // its end.
    if (slot->bCancel) {
        slot->LastError = FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrOperationAborted, "The read was cancelled");
    } else if (slot->pFileIfc) {
        std::lock_guard g(IfcLock(slot->pFileIfc));
        ReadThrough(slot, slot->pFileIfc);
    } else {
        CFSInitParams params;
        bool known = false;
        {
            // The parameters are copied under the lock, so the slow open and read below hold up
            // neither SetFSInitParams nor other reads.
            std::lock_guard g(m_Mu);
            auto it = m_mParams.find(slot->nAux);
            if (it != m_mParams.end()) {
                params = it->second;
                known = true;
            }
        }
        // An unregistered mount path gives a null interface and fails this slot alone.
        std::unique_ptr<CFileInterface> ifc(known ? CFileInterface::GetFileInterfaceInstance(params) : nullptr);
        if (!ifc) {
            slot->LastError = FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrInvalidHandle,
                                                      "No file-system parameters for mount path %d", slot->nAux);
        } else {
            int flags = CFileInterface::kOpenSetRead;
            if (params.IsFSTypeCloud()) flags |= CFileInterface::kOpenCloudRead;
            CStopWatch watch;
            watch.Start();
            CYjError err = ifc->Open(path.c_str(), flags, 0400);
            watch.Stop();
            {
                // Failed opens count in the average too. The lock is needed because several pool
                // threads update it while GetOpenAvg copies it.
                std::lock_guard g(m_Mu);
                m_OpenAvg.UpdateTimeDelta(watch.Time());
            }
            // No interface lock is taken here, as this interface belongs to this call alone.
            if (err.IsError())
                slot->LastError = err;
            else
                ReadThrough(slot, ifc.get());
        }
    }
    // Every branch ends here, cancelled and failed ones included, so a waiter is always released.
    // An interface opened above has already been destroyed by now.
    Finish(slot);
}

void CSimulatedIoOvlMgr::IncrementReaderCount(bool) { ++m_nReaders; }

// Lowers the count but never below zero. If two threads both see 1, one stores 0; the other's
// exchange fails, reloads n as 0 and leaves the loop.
void CSimulatedIoOvlMgr::DecrementReaderCount() {
    int n = m_nReaders.load();
    while (n > 0 && !m_nReaders.compare_exchange_weak(n, n - 1)) {
    }
}

int CSimulatedIoOvlMgr::SetFSInitParams(CFSInitParams const& params) {
    std::lock_guard g(m_Mu);
    // Replaces earlier parameters of the same mount path; reads that already took their copy keep
    // the old ones.
    m_mParams[params.iMountPathID] = params;
    return 0;
}

CExpMovingAverage CSimulatedIoOvlMgr::GetOpenAvg() const {
    std::lock_guard g(m_Mu);
    return m_OpenAvg;
}

// ---- Non-overlapped --------------------------------------------------------------------

CSimulatedIoNonOvlMgr::CSimulatedIoNonOvlMgr() { m_bSimulated = true; }

CSimulatedIoNonOvlMgr::~CSimulatedIoNonOvlMgr() { DeInitializeMgr(); }

int CSimulatedIoNonOvlMgr::InitializeMgr(void* owner, _ZqLogDef* logDef, uint32_t blockSize, uint64_t threadLimit,
                                         uint64_t scaleOutThreadLimit) {
    if (m_bInitialized) return 0;
    CAsyncIoManager2::InitializeMgr(owner, logDef, blockSize);
    // Only remembered here; the scale-out pool is created when IncrementReaderCount meets the
    // first scale-out reader.
    m_ullScaleOutThreadLimit = scaleOutThreadLimit;
    m_pRope = InitReaderRope(kSimNonOvlIoRopeName, PoolSize(threadLimit));
    if (!m_pRope) {
        SIMLOG(this, "%s: Cannot create the '%s' thread pool of %d threads.", "SimNonOvlInit", kSimNonOvlIoRopeName,
               PoolSize(threadLimit));
        CAsyncIoManager2::DeInitializeMgr();
        return -1;
    }
    return 0;
}

int CSimulatedIoNonOvlMgr::DeInitializeMgr() {
    ZqThreadPool* scaleOut = nullptr;
    {
        // Detached under the lock, so later Queue calls fall back to the regular pool, but deleted
        // outside it, because the deletion waits for queued reads.
        std::lock_guard g(m_RopeMu);
        std::swap(scaleOut, m_pScaleOutRope);
    }
    delete scaleOut;
    delete m_pRope;
    m_pRope = nullptr;
    return CAsyncIoManager2::DeInitializeMgr();
}

// Unlike the overlapped manager, this one needs an open interface: a slot with only a path is
// rejected. The slot is not changed here; the callers decide whether to complete it.
bool CSimulatedIoNonOvlMgr::CheckSlot(IoSlot* slot, uint32_t readSize) {
    static char const tag[] = "SimNonOvlSubmit";
    if (!slot) return false;
    if (!slot->bBusy) zqassert("pSlot->bBusy == true", __FILE__, __func__, __LINE__);
    if (!slot->IsValidReadParams(readSize, m_uBlockSize)) {
        SIMLOG(this, "%s: Invalid read size provided. ReadSize=%u, BufSize=%u", tag, readSize, slot->uBufSize);
        return false;
    }
    if (!slot->pFileIfc) {
        SIMLOG(this, "%s: Error: Invalid slot handle. Ifc=%p, fd=%p", tag, static_cast<void*>(slot->pFileIfc),
               reinterpret_cast<void*>(static_cast<intptr_t>(slot->fd)));
        return false;
    }
    return true;
}

// The whole batch becomes one task, so its slots are read one after another on a single thread, in
// the order given.
int CSimulatedIoNonOvlMgr::Queue(std::vector<IoSlot*> slots, bool scaleOut) {
    for (IoSlot* s : slots) Arm(s);
    ZqThreadPool* rope = m_pRope;
    if (scaleOut) {
        std::lock_guard g(m_RopeMu);
        // Without a scale-out pool the reads go to the regular one rather than fail.
        if (m_pScaleOutRope) rope = m_pScaleOutRope;
    }
    auto work = [this, slots] {
        for (IoSlot* s : slots) {
            // Taken anew for each slot and released before the next, since two slots of a batch
            // may share an interface and the mutex is not recursive.
            std::lock_guard g(IfcLock(s->pFileIfc));
            ReadSlotBlocking(s);
        }
    };
    if (rope && rope->submit(std::move(work))) return 0;
    CYjError const err = FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrInvalidHandle, "The manager takes no reads");
    // All slots were armed above, so each must be completed here or its waiter would hang.
    for (IoSlot* s : slots) Refuse(s, err);
    SIMLOG(this, "%s: The read of %zu slots was refused.", "SimNonOvlSubmit", slots.size());
    return -1;
}

int CSimulatedIoNonOvlMgr::SubmitRead(IoSlot* slot, uint32_t readSize, bool scaleOut, _SChunkInfo*) {
    if (!CheckSlot(slot, readSize)) return -1;
    return Queue({slot}, scaleOut);
}

// All or nothing: for {A, null, C}, A and C are completed with an error, nothing is queued and -1
// is returned. The single-slot call instead leaves a rejected slot untouched.
int CSimulatedIoNonOvlMgr::SubmitRead(std::vector<IoSlot*> const& slots, bool scaleOut, _SChunkInfo*) {
    for (IoSlot* s : slots)
        if (!CheckSlot(s, 0)) {
            CYjError const err = FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrInvalidHandle, "A slot cannot be read");
            for (IoSlot* r : slots)
                if (r) Refuse(r, err);
            return -1;
        }
    // An empty batch succeeds without queuing a task.
    if (slots.empty()) return 0;
    return Queue(slots, scaleOut);
}

void CSimulatedIoNonOvlMgr::IncrementReaderCount(bool scaleOut) {
    ++m_nReaders;
    if (!scaleOut) return;
    ++m_nScaleOutReaders;
    // The lock keeps two first scale-out readers from each creating a pool. If creation fails the
    // pointer stays null, and the next scale-out reader tries again.
    std::lock_guard g(m_RopeMu);
    if (!m_pScaleOutRope && m_bInitialized)
        m_pScaleOutRope = InitReaderRope(kSimScaleOutIoRopeName, PoolSize(m_ullScaleOutThreadLimit));
}

void CSimulatedIoNonOvlMgr::DecrementReaderCount() {
    int n = m_nReaders.load();
    while (n > 0 && !m_nReaders.compare_exchange_weak(n, n - 1)) {
    }
}
