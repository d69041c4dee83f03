#pragma once
// The platform's I/O managers for file systems that POSIX asynchronous I/O cannot serve:
// slots are read through file interfaces on pool threads and signal their events when
// done. The overlapped manager (cloud) reads a slot by its path, or through the slot's
// file interface when it has one; the non-overlapped manager reads through the slot's file
// interface, a submitted vector of slots in file order on one pool thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "MediaFileSystem/AsyncIoManager2.h"
#include "common/ExpMovingAverage.h"
#include "platform/fs/FSInitParams.h"

class ZqThreadPool;

// Names of the managers' thread pools.
inline constexpr char kSimOvlIoRopeName[] = "SimOvlIoRope";
inline constexpr char kSimNonOvlIoRopeName[] = "SimNonOvlIoRope";
inline constexpr char kSimScaleOutIoRopeName[] = "SimScaleOutIoRope";

class CSimulatedIoOvlMgr : public CAsyncIoManager2 {
public:
    static constexpr int kIoMgrType = 2;

    CSimulatedIoOvlMgr();
    // Not virtual, like the base: the owner deletes the manager as this kind.
    ~CSimulatedIoOvlMgr();

    // Starts a pool of threadLimit readers (at least 1, at most kMaxIoThreads). 0, or -1
    // when the pool cannot be made; initialising twice keeps the first set-up.
    int InitializeMgr(void* owner, _ZqLogDef* logDef, uint32_t blockSize, uint64_t threadLimit);
    // Lets submitted reads end (cancelled ones end at once), stops the pool, frees the slots.
    int DeInitializeMgr();

    // The slot remembers the mount path, whose parameters open its file by path.
    IoSlot* AllocateSlot(uint32_t mountPathId) override;
    // Reads the whole slot from uOffset, which need not be block-aligned; readSize 0 stands
    // for the slot's buffer size. 0 queued, -1 refused (slot complete, nothing in flight).
    int SubmitRead(IoSlot* slot, uint32_t readSize, bool scaleOut, _SChunkInfo* chunkInfo) override;
    int GetIoMgrType() override { return kIoMgrType; }
    void IncrementReaderCount(bool scaleOut) override;
    void DecrementReaderCount() override;
    // Keeps the parameters under their mount path id, for the reads by path.
    int SetFSInitParams(CFSInitParams const& params) override;

    // Seconds per file open by path; a copy, since reads add to it on pool threads.
    CExpMovingAverage GetOpenAvg() const;
    int GetReaderCount() const { return m_nReaders.load(); }

    static constexpr uint64_t kMaxIoThreads = 64;

private:
    void ReadSlot(IoSlot* slot, std::string const& path);

    ZqThreadPool* m_pRope = nullptr;
    std::atomic<int> m_nReaders{0};
    mutable std::mutex m_Mu;  // guards the two below
    std::map<int32_t, CFSInitParams> m_mParams;
    CExpMovingAverage m_OpenAvg;
};

class CSimulatedIoNonOvlMgr : public CAsyncIoManager2 {
public:
    static constexpr int kIoMgrType = 3;

    CSimulatedIoNonOvlMgr();
    ~CSimulatedIoNonOvlMgr();

    // Starts a pool of threadLimit readers; scale-out readers get a pool of their own of
    // scaleOutThreadLimit readers when the first of them registers. Limits as for the
    // overlapped manager. 0, or -1 when the pool cannot be made.
    int InitializeMgr(void* owner, _ZqLogDef* logDef, uint32_t blockSize, uint64_t threadLimit,
                      uint64_t scaleOutThreadLimit);
    int DeInitializeMgr();

    // One slot, read through its file interface from a block-aligned uOffset. 0 queued, -1
    // refused (slot complete, nothing in flight).
    int SubmitRead(IoSlot* slot, uint32_t readSize, bool scaleOut, _SChunkInfo* chunkInfo) override;
    // The slots, read in order on one pool thread. 0 queued; -1 when one is unfit or the
    // pool takes no work: then none is read and every slot completes with the error.
    int SubmitRead(std::vector<IoSlot*> const& slots, bool scaleOut, _SChunkInfo* chunkInfo);
    int GetIoMgrType() override { return kIoMgrType; }
    // A scale-out reader makes the scale-out pool if there is none; when it cannot be made,
    // scale-out reads share the other pool.
    void IncrementReaderCount(bool scaleOut) override;
    void DecrementReaderCount() override;

    int GetReaderCount() const { return m_nReaders.load(); }
    int GetScaleOutReaderCount() const { return m_nScaleOutReaders.load(); }

private:
    bool CheckSlot(IoSlot* slot, uint32_t readSize);
    int Queue(std::vector<IoSlot*> slots, bool scaleOut);

    ZqThreadPool* m_pRope = nullptr;
    ZqThreadPool* m_pScaleOutRope = nullptr;
    uint64_t m_ullScaleOutThreadLimit = 0;
    std::mutex m_RopeMu;  // guards m_pScaleOutRope while readers register
    std::atomic<int> m_nReaders{0};
    std::atomic<int> m_nScaleOutReaders{0};
};
