#pragma once
// Read slots and their manager for the SFile multi-block reader: a pool of staging buffers,
// one block each, read at block-aligned offsets with POSIX asynchronous I/O. Managers that
// read through file interfaces instead derive from this class and set m_bSimulated.
#include <aio.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/base/WinErrorCodes.h"
#include "platform/base/YjError.h"
#include "platform/counters/TimeStamp.h"
#include "platform/threads/ZqSync.h"

struct _ZqLogDef;
class CAsyncIoManager2;
class CFileInterface;
class CFSInitParams;
class ZqThreadPool;

inline constexpr int INVALID_AIO_FD = -1;

struct IoSlot {
    // First, so that the slot's address is its control block's.
    struct aiocb64 AioCb;
    bool bBusy;
    // Set by the reading thread and polled by the waiter without a lock.
    std::atomic<bool> bComplete;
    bool bEof;
    std::atomic<bool> bCancel;
    uint64_t uOffset;
    uint64_t uBytesRead;
    int32_t fd;
    CFileInterface* pFileIfc;  // not owned
    int32_t nAux;
    char const* pszPath;  // not owned
    char* pBuffer;  // owned by the manager
    uint32_t uBufSize;
    CYjError LastError;
    bool bSimulated;
    ZqEvent* pEvent;  // owned by the manager
    CAsyncIoManager2* pIoMgr;
    CTimeStamp StartTime;
    CTimeInterval Duration;
    std::atomic<int32_t> m_nRefCountIoSlot;

    IoSlot();
    ~IoSlot() = default;
    IoSlot(IoSlot const&) = delete;
    IoSlot& operator=(IoSlot const&) = delete;

    void Cleanup();
    // 0 once the read has ended (outcome in LastError and uBytesRead); 1 while it is in
    // flight, only when wait is false.
    int WaitForIO(bool wait);
    bool IsComplete();
    // 0 when the read has ended or cancellation was requested; -1 for an in-flight native
    // read, which goes on.
    int CancelIO();
    bool IsValidReadParams(uint32_t readSize, uint32_t blockSize) const;
    int32_t AddRefSlot() { return ++m_nRefCountIoSlot; }
    int32_t ReleaseRefSlot() { return --m_nRefCountIoSlot; }
};

class CAsyncIoManager2 {
public:
    struct _SChunkInfo {
        uint32_t uMountPathId;
        uint32_t uVolumeId;
        uint64_t ullChunkId;
        uint32_t uSFileNumber;
        _SChunkInfo() : uMountPathId(0), uVolumeId(0) {}
    };
    using SChunkInfo = _SChunkInfo;

    CAsyncIoManager2();
    // Not virtual: an owner deletes each manager as its own kind.
    ~CAsyncIoManager2();
    CAsyncIoManager2(CAsyncIoManager2 const&) = delete;
    CAsyncIoManager2& operator=(CAsyncIoManager2 const&) = delete;

    int InitializeMgr(void* owner, _ZqLogDef* logDef, uint32_t blockSize);
    int DeInitializeMgr();

    // Virtual operations, in their fixed order.
    // The first slot that is neither handed out nor still referenced; callers hold m_SlotsLock.
    virtual IoSlot* GetFreeSlot();
    virtual void IncrementThreadCount(bool);
    virtual IoSlot* AllocateSlot(uint32_t mountPathId);
    virtual int SubmitRead(IoSlot* slot, uint32_t readSize, bool, _SChunkInfo* chunkInfo);
    virtual int GetIoMgrType();
    virtual void IncrementReaderCount(bool);
    virtual void DecrementReaderCount();
    virtual int SetFSInitParams(CFSInitParams const& params);

    IoSlot* AllocateSlotInternal();
    IoSlot* CreateSlot();
    void FreeSlot(IoSlot* slot);
    void FreeSlotList();
    uint32_t GetBlockSize() const { return m_uBlockSize; }

    static int OpenForNativeAsyncRead(char const* path, bool direct, int* error);
    CYjError OpenForAsyncRead(char const* path, CFSInitParams& params, CFileInterface** fileIfc);
    static void Close(int fd);
    static void Close(CFileInterface* fileIfc);
    // Runs a file-interface read of a simulated slot to its end and signals its event.
    void ReadSlotBlocking(IoSlot* slot);
    // A new, started pool of `count` workers owned by the caller, or null.
    ZqThreadPool* InitReaderRope(char const* name, int count);

    static int g_nAsyncIoMgrDebugLvl;

    // Win32-style errors of the slot reads and opens.
    static constexpr int64_t kErrInvalidHandle = WinErr::kInvalidHandle;
    static constexpr int64_t kErrNotEnoughMemory = WinErr::kNotEnoughMemory;
    static constexpr int64_t kErrBadArguments = WinErr::kBadArguments;
    static constexpr int64_t kErrOperationAborted = WinErr::kOperationAborted;

protected:
    std::vector<IoSlot*> m_Slots;
    _ZqLogDef* m_pLogDef = nullptr;
    void* m_pOwner = nullptr;
    uint32_t m_uMaxSlots = 0;
    uint32_t m_uBusySlots = 0;
    uint32_t m_uBlockSize = 0;
    uint64_t m_ullFileIntReuseCount = 0;
    bool m_bSimulated = false;
    bool m_bInitialized = false;
    ZqCriticalSection m_SlotsLock;

private:
    void DestroySlot(IoSlot* slot);
};
