// Read slots and their manager: slot pool, POSIX asynchronous reads, file-interface reads
// of derived managers, the opens the reader uses and its thread pools.
#include "MediaFileSystem/AsyncIoManager2.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/ZQlog.h"
#include "platform/base/ZqAssert.h"
#include "platform/fs/FileInterface.h"
#include "platform/threads/ZqThreadPool.h"

namespace {

// Buffers for native reads start on this boundary because O_DIRECT transfers need aligned memory.
constexpr size_t kNativeAlignment = 4096;
constexpr int kReaderRopeIdleSecs = 120;

// The creation of thread pools is serialised across every manager.
ZqCriticalSection s_csReaderRope;

CYjError ErrorFromErrno(int e) {
    return e == 0 ? CYjError::Success() : FXErrorUtil::ErrorErrNo(FXCODELOCATION, e);
}

}  // namespace

// The do/while wrapper makes the macro one statement, so it can follow an unbraced if, as in
// DeInitializeMgr. The level starts at 1, so these messages are on unless something lowers it to
// 0.
#define AIOLOG(mgr, ...)                                                                \
    do {                                                                                \
        if (CAsyncIoManager2::g_nAsyncIoMgrDebugLvl > 0) ZQlog((mgr)->m_pLogDef, 1, __VA_ARGS__); \
    } while (0)

int CAsyncIoManager2::g_nAsyncIoMgrDebugLvl = 1;

// ---- IoSlot ----------------------------------------------------------------------------

IoSlot::IoSlot() : m_nRefCountIoSlot(0) { Cleanup(); }

// Puts the slot in the idle state, with bComplete true so that waiting on a slot that was never
// submitted returns at once. pBuffer and pEvent are dropped, not freed, so calling this on a slot
// that already has them would leak both.
void IoSlot::Cleanup() {
    std::memset(&AioCb, 0, sizeof AioCb);
    m_nRefCountIoSlot = 0;
    bComplete = true;
    bBusy = bEof = bCancel = false;
    uBytesRead = uOffset = 0;
    fd = INVALID_AIO_FD;
    pFileIfc = nullptr;
    uBufSize = 0;
    pBuffer = nullptr;
    LastError = CYjError::Success();
    pEvent = nullptr;
    nAux = -1;
    pszPath = nullptr;
    bSimulated = false;
    pIoMgr = nullptr;
}

// The thread that waits or polls is the one that turns a finished read into bComplete. Native
// reads are collected from the control block, while simulated ones are seen through the event that
// ReadSlotBlocking sets. Once bComplete is true, later calls return 0 without touching the result
// again.
int IoSlot::WaitForIO(bool wait) {
    if (bComplete) return 0;
    if (!bSimulated) {
        if (!wait && aio_error64(&AioCb) == EINPROGRESS) return 1;
        struct aiocb64 const* list[1] = {&AioCb};
        int rc;
        // A signal can interrupt the suspend while the read is still running, so EINTR means wait
        // again, not failure.
        while ((rc = aio_suspend64(list, 1, nullptr)) != 0 && errno == EINTR) {
        }
        if (rc == 0) {
            ssize_t const n = aio_return64(&AioCb);
            int const e = aio_error64(&AioCb);
            LastError = ErrorFromErrno(e);
            if (e == EINPROGRESS) zqassert("aio_error64 != EINPROGRESS", __FILE__, __func__, __LINE__);
            if (n >= 0) {
                LastError = CYjError::Success();
                // The count may be below the requested length, for instance at the end of the
                // file, and that still counts as success.
                uBytesRead = static_cast<uint64_t>(n);
            }
        } else {
            LastError = ErrorFromErrno(errno);
        }
    } else {
        if (!pEvent || !pEvent->wait(wait ? 0xFFFFFFFFul : 0ul)) return 1;
    }
    bComplete = true;
    // Measured when the end of the read is noticed, so a late poll lengthens it. For simulated
    // slots it replaces the value ReadSlotBlocking stored.
    Duration = CTimeStamp::Now() - StartTime;
    return 0;
}

bool IoSlot::IsComplete() {
    if (!bComplete) WaitForIO(false);
    return bComplete;
}

int IoSlot::CancelIO() {
    if (IsComplete()) return 0;
    if (bSimulated) {
        // Only a request: ReadSlotBlocking looks at the flag once, before it seeks, so a read
        // already past that point runs to its end. The slot must still be waited for.
        bCancel = true;
        return 0;
    }
    return -1;
}

bool IoSlot::IsValidReadParams(uint32_t readSize, uint32_t blockSize) const {
    // The zero test comes first because it guards the modulo. With 65536-byte blocks, offset
    // 131072 passes, while 100000 leaves a remainder of 34464 and is refused.
    return blockSize != 0 && uOffset % blockSize == 0 && readSize <= uBufSize;
}

// ---- Manager ---------------------------------------------------------------------------

CAsyncIoManager2::CAsyncIoManager2() { m_Slots.reserve(32); }

CAsyncIoManager2::~CAsyncIoManager2() { DeInitializeMgr(); }

// A repeated call returns 0 and keeps the first owner, log and block size. The block size has to
// stay fixed while slots exist, since their buffers were allocated with it.
int CAsyncIoManager2::InitializeMgr(void* owner, _ZqLogDef* logDef, uint32_t blockSize) {
    if (m_bInitialized) return 0;
    m_pOwner = owner;
    m_pLogDef = logDef;
    m_uBlockSize = blockSize;
    m_bInitialized = true;
    return 0;
}

int CAsyncIoManager2::DeInitializeMgr() {
    if (!m_bInitialized) return 0;
    // Slots still handed out are only reported; FreeSlotList destroys them all the same, so their
    // users must be finished by now.
    if (m_uBusySlots != 0)
        AIOLOG(this, "DeInitializing AsynMgr. Slots: Busy=%d, Max=%d, Curr=%d; FileIntReuseCount=%llu",
               static_cast<int>(m_uBusySlots), static_cast<int>(m_uMaxSlots), static_cast<int>(m_Slots.size()),
               static_cast<unsigned long long>(m_ullFileIntReuseCount));
    FreeSlotList();
    m_bInitialized = false;
    return 0;
}

IoSlot* CAsyncIoManager2::GetFreeSlot() {
    // A slot whose data is still referenced must not be read into again, busy or not.
    for (IoSlot* s : m_Slots)
        if (!s->bBusy && s->m_nRefCountIoSlot.load() == 0) return s;
    return nullptr;
}

void CAsyncIoManager2::IncrementThreadCount(bool) {}

IoSlot* CAsyncIoManager2::AllocateSlot(uint32_t) { return AllocateSlotInternal(); }

int CAsyncIoManager2::GetIoMgrType() { return 1; }

void CAsyncIoManager2::IncrementReaderCount(bool) {}

void CAsyncIoManager2::DecrementReaderCount() {}

int CAsyncIoManager2::SetFSInitParams(CFSInitParams const&) { return 0; }

IoSlot* CAsyncIoManager2::CreateSlot() {
    static char const tag[] = "CreateSlot";
    IoSlot* slot = new (std::nothrow) IoSlot;
    if (!slot) {
        AIOLOG(this, "%s: Cannot allocate IoSlot object.", tag);
        return nullptr;
    }
    void* buffer = nullptr;
    if (!m_bSimulated) {
        int const rc = ::posix_memalign(&buffer, kNativeAlignment, m_uBlockSize);
        if (rc != 0) {
            buffer = nullptr;
            // posix_memalign returns its error code instead of setting errno, and the shared
            // failure message below prints errno.
            errno = rc;
        }
    } else {
        buffer = new (std::nothrow) char[m_uBlockSize];
        if (!buffer) errno = ENOMEM;
    }
    if (!buffer) {
        AIOLOG(this, "%s: Cannot allocate staging area. Error [%d]", tag, errno);
        delete slot;
        return nullptr;
    }
    slot->pBuffer = static_cast<char*>(buffer);
    slot->bSimulated = m_bSimulated;
    slot->pIoMgr = this;
    if (m_bSimulated) {
        try {
            slot->pEvent = new ZqEvent(true);
        } catch (...) {
            AIOLOG(this, "%s: Cannot initialize the event object.", tag);
            // Only simulated slots reach this point, so the buffer came from new[] and not from
            // posix_memalign.
            delete[] slot->pBuffer;
            delete slot;
            return nullptr;
        }
    }
    return slot;
}

IoSlot* CAsyncIoManager2::AllocateSlotInternal() {
    // Held from the search until bBusy is set, so two callers can't be given the same slot. The
    // pool has no upper limit: when no slot is free, a new one is added.
    ZqCriticalSectionLock guard(&m_SlotsLock);
    IoSlot* slot = GetFreeSlot();
    if (!slot) {
        slot = CreateSlot();
        if (!slot) return nullptr;
        m_Slots.push_back(slot);
        ++m_uMaxSlots;
    }
    ++m_uBusySlots;
    slot->uBufSize = m_uBlockSize;
    slot->bBusy = true;
    // Lets a slot that is freed without ever being submitted pass through FreeSlot without
    // waiting.
    slot->bComplete = true;
    slot->uBytesRead = 0;
    slot->LastError = CYjError::Success();
    slot->bEof = false;
    // A cancellation of the slot's previous use must not abort its next read.
    slot->bCancel = false;
    slot->uOffset = 0;
    slot->fd = INVALID_AIO_FD;
    slot->m_nRefCountIoSlot = 0;
    slot->pszPath = nullptr;
    slot->nAux = -1;
    return slot;
}

void CAsyncIoManager2::FreeSlot(IoSlot* slot) {
    if (!slot) return;
    // Waits before taking the lock, so a slow read doesn't hold up other threads that allocate or
    // free slots. It also means that a slot no longer busy has no read in flight.
    if (!slot->IsComplete()) slot->WaitForIO(true);
    ZqCriticalSectionLock guard(&m_SlotsLock);
    // A second free of an idle slot leaves the count alone. A freed slot that is still referenced
    // stays out of use until its reference count drops to 0.
    if (slot->bBusy) {
        --m_uBusySlots;
        slot->bBusy = false;
    }
}

void CAsyncIoManager2::DestroySlot(IoSlot* slot) {
    delete slot->pEvent;
    // Memory must go back the way CreateSlot got it: new[] for simulated slots, posix_memalign for
    // native ones.
    if (slot->bSimulated)
        delete[] slot->pBuffer;
    else
        std::free(slot->pBuffer);
    delete slot;
}

void CAsyncIoManager2::FreeSlotList() {
    for (IoSlot* slot : m_Slots) {
        // A read in flight would otherwise write into freed memory. Reference counts are not
        // consulted and no lock is taken, so no other thread may be using the slots.
        if (!slot->IsComplete()) slot->WaitForIO(true);
        DestroySlot(slot);
    }
    m_Slots.clear();
}

// Starts a native read and returns without waiting; WaitForIO collects the outcome. Of the
// failures, only a refused aio_read64 sets LastError, so callers must check the return value as
// well.
int CAsyncIoManager2::SubmitRead(IoSlot* slot, uint32_t readSize, bool, _SChunkInfo*) {
    if (!slot) return -1;
    if (!slot->bBusy) zqassert("pSlot->bBusy == true", __FILE__, __func__, __LINE__);
    if (!slot->IsValidReadParams(readSize, m_uBlockSize)) {
        AIOLOG(this, "%s: Invalid read size provided. ReadSize=%u, BufSize=%u", "StartRead", readSize, slot->uBufSize);
        return -1;
    }
    slot->bComplete = false;
    slot->Duration.Clear();
    slot->StartTime = CTimeStamp::Now();
    if (slot->fd == INVALID_AIO_FD) {
        AIOLOG(this, "%s: Error: Invalid slot handle. Ifc=%p, fd=%p", "StartRead", static_cast<void*>(slot->pFileIfc),
               reinterpret_cast<void*>(static_cast<intptr_t>(slot->fd)));
        slot->bComplete = true;
        return -1;
    }
    slot->AioCb.aio_fildes = slot->fd;
    slot->AioCb.aio_offset = static_cast<off64_t>(slot->uOffset);
    // The whole buffer is requested and readSize is only checked: asking for 1000 bytes with a
    // 65536-byte buffer still reads up to 65536.
    slot->AioCb.aio_nbytes = slot->uBufSize;
    slot->AioCb.aio_buf = slot->pBuffer;
    if (aio_read64(&slot->AioCb) < 0) {
        int const e = errno;
        slot->LastError = FXErrorUtil::ErrorErrNo(FXCODELOCATION, e);
        // No request was queued, so the slot must count as complete again, or a later wait would
        // query a read that never started.
        slot->bComplete = true;
        AIOLOG(this, "%s: The read at offset [%llu] failed with error [%d]", "StartRead",
               static_cast<unsigned long long>(slot->uOffset), e);
        return -1;
    }
    return 0;
}

int CAsyncIoManager2::OpenForNativeAsyncRead(char const* path, bool direct, int* error) {
    int flags = O_RDONLY | O_LARGEFILE;
    // With O_DIRECT, offset, length and buffer address must all be aligned, which the block checks
    // and the aligned staging buffer provide for.
    if (direct) flags |= O_DIRECT;
    int const fd = ::open64(path, flags, 0400);
    if (fd < 0 && error) *error = errno;
    return fd < 0 ? -1 : fd;
}

// An interface passed in is closed and reopened on the new path; a null one is created. After a
// failed close or open, *fileIfc still holds the interface, and the caller remains responsible for
// it.
CYjError CAsyncIoManager2::OpenForAsyncRead(char const* path, CFSInitParams& params, CFileInterface** fileIfc) {
    if (!fileIfc) return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrBadArguments, "No place for the file interface");
    if (!*fileIfc) {
        *fileIfc = CFileInterface::GetFileInterfaceInstance(params);
        if (!*fileIfc)
            return FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrNotEnoughMemory, "Cannot create a file interface");
    } else {
        ++m_ullFileIntReuseCount;
    }
    CYjError err = (*fileIfc)->Close();
    if (err.IsError()) return err.Push(FXCODELOCATION);
    int flags = CFileInterface::kOpenSetRead;
    if (params.IsFSTypeCloud()) flags |= CFileInterface::kOpenCloudRead;
    err = (*fileIfc)->Open(path, flags, 0400);
    if (err.IsError()) return err.Push(FXCODELOCATION);
    return CYjError::Success();
}

void CAsyncIoManager2::Close(int fd) {
    if (fd != INVALID_AIO_FD) ::close(fd);
}

void CAsyncIoManager2::Close(CFileInterface* fileIfc) { delete fileIfc; }

// The caller must have set bComplete to false beforehand, or waiters would return before the read
// ends. LastError is written only on failure, so success relies on the reset done when the slot
// was allocated.
void CAsyncIoManager2::ReadSlotBlocking(IoSlot* slot) {
    slot->Duration.Clear();
    slot->StartTime = CTimeStamp::Now();
    if (slot->bCancel) {
        slot->LastError = FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrOperationAborted, "The read was cancelled");
    } else if (!slot->pFileIfc) {
        slot->LastError = FXErrorUtil::ErrorWin32(FXCODELOCATION, kErrInvalidHandle, "The slot has no file interface");
    } else {
        CYjError err = slot->pFileIfc->Seek(static_cast<int64_t>(slot->uOffset), 0, nullptr);
        if (err.IsError()) {
            slot->LastError = err;
        } else {
            uint32_t got = 0;
            err = slot->pFileIfc->Read(slot->pBuffer, slot->uBufSize, &got);
            // Stored before the error check, so a failed read still shows how many bytes it
            // reported.
            slot->uBytesRead = got;
            if (err.IsError()) slot->LastError = err;
        }
    }
    slot->Duration = CTimeStamp::Now() - slot->StartTime;
    // The signal is the last touch: a waiter marks the slot complete on seeing it, and may
    // then reuse the slot at once. Marking it here first would let a poller reuse the slot
    // before the signal, which would then pass the next read off as done.
    if (slot->pEvent)
        slot->pEvent->set();
    else
        slot->bComplete = true;
}

// Returns null both when memory runs out and when the pool fails to start; in the latter case the
// pool is deleted here.
ZqThreadPool* CAsyncIoManager2::InitReaderRope(char const* name, int count) {
    ZqCriticalSectionLock guard(&s_csReaderRope);
    ZqThreadPool* pool = new (std::nothrow) ZqThreadPool;
    if (!pool) return nullptr;
    if (pool->initThreadPool(name, kReaderRopeIdleSecs, 1, count, count) != 0) {
        delete pool;
        return nullptr;
    }
    AIOLOG(this, "%s: Initialized '%s' thread pool with count: Initial=%d, Max=%d, Min=%d", "InitAioRdrRope",
           name ? name : "", 1, count, count);
    return pool;
}
