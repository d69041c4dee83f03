// AsyncIoManager2, read slots and their manager: the pool, aligned native reads checked
// against the file, reads in flight on a pipe, the file-interface reads of derived
// managers, opens and pools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MediaFileSystem/AsyncIoManager2.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FileInterface.h"
#include "platform/threads/ZqThreadPool.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/support/FileBytes.h"
#include "tests/support/VirtualSlot.h"
#include "tests/support/ZqTestEnv.h"

namespace fsctl = zqcontrol::fs;

namespace {

// 128 KiB, the default slot buffer size. Native reads must start on a multiple of the buffer size,
// so the tests write offsets as multiples of this: 262144 is block 2.
constexpr uint32_t kBlock = 131072;

// A manager whose pool the tests can see; with `simulated` it stands for the platform's
// managers that read through file interfaces.
class TestIoMgr : public CAsyncIoManager2 {
public:
    // The flag is set before InitializeMgr runs, so initialization already sees which kind of
    // manager this is.
    explicit TestIoMgr(bool simulated = false, uint32_t blockSize = kBlock) {
        m_bSimulated = simulated;
        InitializeMgr(nullptr, nullptr, blockSize);
    }
    std::vector<IoSlot*> const& Slots() const { return m_Slots; }
    uint32_t Busy() const { return m_uBusySlots; }
    uint32_t Max() const { return m_uMaxSlots; }
    uint64_t Reuses() const { return m_ullFileIntReuseCount; }
};

// Both ends of a pipe: a read from it stays in flight until the test writes.
struct Pipe {
    // fd[0] is the read end, handed to a slot as its descriptor; fd[1] is the write end that
    // completes the read. -1 marks an end that was not opened.
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    // One write ends one pending read, even when n is smaller than the slot's buffer: 100 bytes
    // end a 4096-byte read with uBytesRead 100. Keep n below the pipe's capacity, or the write
    // itself can block.
    void Write(size_t n) { EXPECT_EQ(::write(fd[1], std::string(n, 'p').data(), n), static_cast<ssize_t>(n)); }
};

std::string ProgramLog() { return zqtest::FileText("DrReader.log"); }

class AsyncIoManagerTest : public ZqTestEnv {
protected:
    // The fixed seed gives the same bytes for the same size on every run. Pseudo-random content
    // matters because a block read from the wrong offset then fails the memcmp, which a repeating
    // pattern could hide.
    std::vector<uint8_t> MakeFile(std::string const& path, size_t size) {
        std::vector<uint8_t> bytes(size);
        std::mt19937 rng(3);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        idxtest::WriteFile(path, bytes);
        return bytes;
    }
};

// These numbers pin the order of the virtual functions. Inserting, removing or reordering one in
// the class shifts those after it, and code built against the old layout would then call the wrong
// function.
TEST_F(AsyncIoManagerTest, VirtualOperationsKeepTheirSlots) {
    EXPECT_EQ(zqtest::Slot(&CAsyncIoManager2::GetFreeSlot), 2);
    EXPECT_EQ(zqtest::Slot(&CAsyncIoManager2::IncrementThreadCount), 3);
    EXPECT_EQ(zqtest::Slot(&CAsyncIoManager2::AllocateSlot), 4);
    EXPECT_EQ(zqtest::Slot(&CAsyncIoManager2::SubmitRead), 5);
    EXPECT_EQ(zqtest::Slot(&CAsyncIoManager2::GetIoMgrType), 6);
    EXPECT_EQ(zqtest::Slot(&CAsyncIoManager2::IncrementReaderCount), 7);
    EXPECT_EQ(zqtest::Slot(&CAsyncIoManager2::DecrementReaderCount), 8);
    EXPECT_EQ(zqtest::Slot(&CAsyncIoManager2::SetFSInitParams), 9);
    // With the control block at offset 0, its address is also the address of the slot, so one can
    // be converted to the other without an adjustment.
    EXPECT_EQ(offsetof(IoSlot, AioCb), 0u);
}

TEST_F(AsyncIoManagerTest, SlotsGrowOnDemandAndAreReused) {
    TestIoMgr mgr(true);
    IoSlot* a = mgr.AllocateSlot(1);
    IoSlot* b = mgr.AllocateSlot(1);
    IoSlot* c = mgr.AllocateSlot(1);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(mgr.Max(), 3u);
    EXPECT_EQ(mgr.Busy(), 3u);
    EXPECT_EQ(b->uBufSize, kBlock);
    EXPECT_TRUE(b->bSimulated);
    EXPECT_NE(b->pEvent, nullptr);

    // A freed slot comes back reset, its cancellation request included.
    b->uOffset = kBlock;
    b->fd = 5;
    b->uBytesRead = 7;
    b->bComplete = false;
    // On a simulated manager a pending read accepts the request: CancelIO returns 0 and sets
    // bCancel. A native read in flight returns -1 instead.
    EXPECT_EQ(b->CancelIO(), 0);
    EXPECT_TRUE(b->bCancel);
    // Freeing a slot waits for its read to end, and no reader exists here to end this one, so
    // completion is restored by hand first.
    b->bComplete = true;
    mgr.FreeSlot(b);
    EXPECT_EQ(mgr.Busy(), 2u);
    EXPECT_EQ(mgr.AllocateSlot(1), b);
    EXPECT_EQ(mgr.Max(), 3u) << "reused, not grown";
    EXPECT_FALSE(b->bCancel);
    EXPECT_EQ(b->uOffset, 0u);
    EXPECT_EQ(b->fd, INVALID_AIO_FD);
    EXPECT_EQ(b->uBytesRead, 0u);

    // A slot whose data is still referenced is not handed out again.
    EXPECT_EQ(a->AddRefSlot(), 1);
    mgr.FreeSlot(a);
    // b and c are busy and a is still referenced, so the pool has to grow from 3 to 4. Once
    // ReleaseRefSlot brings the count back to 0, the next allocation finds a again and the pool
    // stays at 4.
    IoSlot* d = mgr.AllocateSlot(1);
    EXPECT_NE(d, a);
    EXPECT_EQ(mgr.Max(), 4u);
    EXPECT_EQ(a->ReleaseRefSlot(), 0);
    EXPECT_EQ(mgr.AllocateSlot(1), a);
    EXPECT_EQ(mgr.Busy(), 4u);
    EXPECT_EQ(mgr.Slots().size(), 4u);
    for (IoSlot* s : {a, b, c, d}) mgr.FreeSlot(s);
}

TEST_F(AsyncIoManagerTest, ReadsAreWholeAlignedBlocks) {
    std::string const path = PathIn("SFILE_1");
    MakeFile(path, 3 * kBlock);
    int const fd = CAsyncIoManager2::OpenForNativeAsyncRead(path.c_str(), false, nullptr);
    ASSERT_GE(fd, 0);
    struct Case {
        uint64_t offset;
        uint32_t readSize;
        bool accepted;
    };
    // Two rules are probed. The offset must be a multiple of the 131072-byte buffer: 262144 = 2 *
    // 131072 passes, 4096 and 131073 do not. The read size may not exceed the buffer: 4096 and
    // 131072 pass, 131073 does not.
    Case const cases[] = {
        {262144, 4096, true},
        {0, kBlock, true},
        {4096, 4096, false},
        {0, kBlock + 1, false},
        {kBlock + 1, 1, false},
    };
    TestIoMgr mgr;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.readSize));
        IoSlot* slot = mgr.AllocateSlot(0);
        slot->fd = fd;
        slot->uOffset = c.offset;
        EXPECT_EQ(mgr.SubmitRead(slot, c.readSize, false, nullptr), c.accepted ? 0 : -1);
        if (c.accepted) {
            // The read size is checked but does not limit the transfer: the 4096-byte case at
            // block 2 still brings in 131072 bytes, which the three-block file can supply in full.
            EXPECT_EQ(slot->AioCb.aio_nbytes, kBlock) << "the whole buffer is requested";
            EXPECT_EQ(slot->WaitForIO(true), 0);
            EXPECT_EQ(slot->uBytesRead, kBlock);
        } else {
            EXPECT_TRUE(slot->bComplete) << "a refused read leaves the slot as it was";
        }
        mgr.FreeSlot(slot);
    }
    // This line comes from the case with size kBlock + 1, that is 131073 against a buffer of
    // 131072.
    EXPECT_NE(ProgramLog().find("StartRead: Invalid read size provided. ReadSize=131073, BufSize=131072"),
              std::string::npos);

    // A newly allocated slot holds INVALID_AIO_FD, so submitting without setting fd has to be
    // refused, again with the slot left complete.
    IoSlot* slot = mgr.AllocateSlot(0);
    EXPECT_EQ(mgr.SubmitRead(slot, 4096, false, nullptr), -1) << "no descriptor";
    EXPECT_TRUE(slot->bComplete);
    mgr.FreeSlot(slot);
    CAsyncIoManager2::Close(fd);
}

TEST_F(AsyncIoManagerTest, NativeReadsEqualTheFile) {
    std::string const path = PathIn("SFILE_2");
    // 2 * 131072 + 37856 = 300000 bytes: two whole blocks and a partial one, so the reads below
    // meet a full block, a short one and the end of the file.
    std::vector<uint8_t> const bytes = MakeFile(path, 2 * kBlock + 37856);
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "buffered");
        int error = 0;
        int const fd = CAsyncIoManager2::OpenForNativeAsyncRead(path.c_str(), direct, &error);
        if (direct && fd < 0 && error == EINVAL) continue;  // a file system without direct I/O
        ASSERT_GE(fd, 0) << error;
        TestIoMgr mgr;
        std::vector<IoSlot*> slots;
        // All four reads are submitted before the first wait, so several can be in flight at once,
        // each with its own slot and buffer on one shared descriptor.
        for (uint64_t block = 0; block < 4; ++block) {
            IoSlot* slot = mgr.AllocateSlot(0);
            slot->fd = fd;
            slot->uOffset = block * kBlock;
            ASSERT_EQ(mgr.SubmitRead(slot, kBlock, false, nullptr), 0);
            slots.push_back(slot);
        }
        // Block 2 starts at 262144 and has 37856 bytes left. Block 3 starts at 393216, past the
        // end, and must finish with 0 bytes and no error.
        uint64_t const expected[] = {kBlock, kBlock, 37856, 0};
        for (size_t i = 0; i < slots.size(); ++i) {
            IoSlot* slot = slots[i];
            EXPECT_EQ(slot->WaitForIO(true), 0);
            EXPECT_FALSE(slot->LastError.IsError()) << slot->LastError.AsString();
            ASSERT_EQ(slot->uBytesRead, expected[i]);
            EXPECT_EQ(0, std::memcmp(slot->pBuffer, bytes.data() + slot->uOffset, slot->uBytesRead));
            // Direct I/O needs an aligned buffer as well as an aligned offset and length, so the
            // alignment is checked in buffered mode too.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(slot->pBuffer) % 4096, 0u);
            mgr.FreeSlot(slot);
        }
        CAsyncIoManager2::Close(fd);
    }
    int error = 0;
    EXPECT_EQ(CAsyncIoManager2::OpenForNativeAsyncRead(PathIn("missing").c_str(), false, &error), -1);
    EXPECT_EQ(error, ENOENT);
}

TEST_F(AsyncIoManagerTest, ReadsInFlightArePolledWaitedForAndNotCancelled) {
    TestIoMgr mgr(false, 4096);
    Pipe pipe;
    IoSlot* slot = mgr.AllocateSlot(0);
    slot->fd = pipe.fd[0];
    ASSERT_EQ(mgr.SubmitRead(slot, 4096, false, nullptr), 0);
    // WaitForIO(false) polls: 1 means the read is still running, 0 that it has ended.
    // WaitForIO(true) blocks until it ends.
    EXPECT_EQ(slot->WaitForIO(false), 1);
    EXPECT_FALSE(slot->IsComplete());
    EXPECT_EQ(slot->CancelIO(), -1) << "native reads go on";
    pipe.Write(100);
    EXPECT_EQ(slot->WaitForIO(true), 0);
    EXPECT_EQ(slot->uBytesRead, 100u);
    EXPECT_EQ(slot->CancelIO(), 0);

    // Freeing a slot whose read is in flight waits for the read.
    ASSERT_EQ(mgr.SubmitRead(slot, 4096, false, nullptr), 0);
    // The free runs on its own thread because it blocks until data arrives. Whether the write
    // comes before or after the wait begins, the read ends with 60 bytes, so the test does not
    // depend on timing.
    std::thread freer([&] { mgr.FreeSlot(slot); });
    pipe.Write(60);
    freer.join();
    EXPECT_TRUE(slot->bComplete);
    EXPECT_EQ(slot->uBytesRead, 60u);
    EXPECT_EQ(mgr.Busy(), 0u);
}

TEST_F(AsyncIoManagerTest, DeInitializeWaitsForAndFreesBusySlots) {
    // The log may already hold similar lines, so the search at the end starts from this position.
    size_t const logStart = ProgramLog().size();
    TestIoMgr mgr(false, 4096);
    CFSInitParams params;
    CFileInterface* ifc = nullptr;
    std::string const path = PathIn("SFILE_3");
    MakeFile(path, 10);
    // The first open creates the interface and the next three reuse it, which gives the
    // FileIntReuseCount=3 expected in the log.
    for (int i = 0; i < 4; ++i) {
        ASSERT_FALSE(mgr.OpenForAsyncRead(path.c_str(), params, &ifc).IsError());
    }
    CAsyncIoManager2::Close(ifc);
    Pipe pipe;
    IoSlot* idle = mgr.AllocateSlot(0);
    IoSlot* busy = mgr.AllocateSlot(0);
    IoSlot* inFlight = mgr.AllocateSlot(0);
    // Three slots were made and one is given back, hence Busy=2, Max=3, Curr=3. Of the two still
    // busy, one has no read submitted and the other waits on the pipe.
    mgr.FreeSlot(idle);
    inFlight->fd = pipe.fd[0];
    ASSERT_EQ(mgr.SubmitRead(inFlight, 4096, false, nullptr), 0);
    ASSERT_NE(busy, nullptr);

    std::thread deinit([&] { EXPECT_EQ(mgr.DeInitializeMgr(), 0); });
    pipe.Write(1);
    deinit.join();
    EXPECT_TRUE(mgr.Slots().empty());
    EXPECT_EQ(mgr.Busy(), 2u) << "the counters are left as they were";
    EXPECT_EQ(mgr.DeInitializeMgr(), 0);
    EXPECT_NE(ProgramLog().find("DeInitializing AsynMgr. Slots: Busy=2, Max=3, Curr=3; FileIntReuseCount=3", logStart),
              std::string::npos);
}

TEST_F(AsyncIoManagerTest, DeInitializeReturnsOnlyOnceReadsHaveEnded) {
    TestIoMgr mgr(true, 4096);
    IoSlot* slot = mgr.AllocateSlot(0);
    // Clearing bComplete and resetting the event makes the slot look as if a read were in flight,
    // without starting one.
    slot->bComplete = false;
    slot->pEvent->reset();
    ZqEvent* const event = slot->pEvent;
    std::atomic<bool> returned{false};
    std::thread deinit([&] {
        mgr.DeInitializeMgr();
        returned = true;
    });
    while (!returned && event->waiters() == 0) std::this_thread::yield();
    // The loop above ends when the other thread either waits on the slot's event or has returned.
    // This check tells the two apart.
    ASSERT_FALSE(returned) << "returned while a read was in flight";
    // Running the blocking read here completes the slot and signals its event, which releases the
    // waiting thread.
    mgr.ReadSlotBlocking(slot);
    deinit.join();
    EXPECT_TRUE(mgr.Slots().empty());
}

TEST_F(AsyncIoManagerTest, BlockingFileInterfaceReads) {
    std::string const path = PathIn("SFILE_4");
    std::vector<uint8_t> const bytes = MakeFile(path, 10000);
    TestIoMgr mgr(true, 4096);
    CFSInitParams params;
    CFileInterface* ifc = nullptr;
    ASSERT_FALSE(mgr.OpenForAsyncRead(path.c_str(), params, &ifc).IsError());

    struct Case {
        char const* name;
        bool cancel;
        bool withInterface;
        char const* failOp;
        uint64_t offset;
        uint64_t bytes;
        int64_t win32;  // 0: the read succeeds
    };
    // The file has 10000 bytes and the buffer 4096, so the block at 8192 yields 10000 - 8192 =
    // 1808. A positive win32 value is the Win32 code expected in LastError; -1 stands for the
    // injected errno EIO.
    Case const cases[] = {
        {"first block", false, true, nullptr, 0, 4096, 0},
        {"short last block", false, true, nullptr, 8192, 10000 - 8192, 0},
        {"cancelled", true, true, nullptr, 0, 0, 995},
        {"no interface", false, false, nullptr, 0, 0, 6},
        {"seek fails", false, true, fsctl::kOpSeek, 0, 0, -1},
        {"read fails", false, true, fsctl::kOpRead, 0, 0, -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        IoSlot* slot = mgr.AllocateSlot(0);
        slot->pFileIfc = c.withInterface ? ifc : nullptr;
        slot->uOffset = c.offset;
        // ReadSlotBlocking is called directly, without SubmitRead, so the test itself marks the
        // read as pending. Otherwise the poll below would find it already complete.
        slot->bComplete = false;
        slot->pEvent->reset();
        if (c.cancel) {
            EXPECT_EQ(slot->CancelIO(), 0);
        }
        EXPECT_EQ(slot->WaitForIO(false), 1) << "not signalled yet";
        // The fault is armed just before the reader starts, so the first seek or read it hits is
        // the slot's own. It is cleared after the join to keep it out of the next case.
        if (c.failOp) zqcontrol::Faults::FailNth(c.failOp, 1, FXErrorUtil::kFamilyErrNo, EIO);
        std::thread reader([&] { mgr.ReadSlotBlocking(slot); });
        // Failed and cancelled reads must signal completion too, or this wait would hang.
        EXPECT_EQ(slot->WaitForIO(true), 0);
        reader.join();
        zqcontrol::Faults::Clear();
        EXPECT_EQ(slot->uBytesRead, c.bytes);
        if (c.win32 > 0) {
            EXPECT_TRUE(FXErrorUtil::IsWin32(slot->LastError, c.win32)) << slot->LastError.AsString();
        } else if (c.win32 < 0) {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(slot->LastError, EIO)) << slot->LastError.AsString();
        }
        if (c.win32 == 0) {
            EXPECT_FALSE(slot->LastError.IsError());
            EXPECT_EQ(0, std::memcmp(slot->pBuffer, bytes.data() + c.offset, c.bytes));
        }
        mgr.FreeSlot(slot);
    }
    CAsyncIoManager2::Close(ifc);
}

TEST_F(AsyncIoManagerTest, OpensThroughFileInterfaces) {
    TestIoMgr mgr;
    CFSInitParams params;
    std::string const a = PathIn("SFILE_A");
    std::string const b = PathIn("SFILE_B");
    MakeFile(a, 10);
    MakeFile(b, 10);
    EXPECT_TRUE(FXErrorUtil::IsWin32(mgr.OpenForAsyncRead(a.c_str(), params, nullptr), 160));

    CFileInterface* ifc = nullptr;
    ASSERT_FALSE(mgr.OpenForAsyncRead(a.c_str(), params, &ifc).IsError());
    ASSERT_NE(ifc, nullptr);
    EXPECT_EQ(mgr.Reuses(), 0u);
    // Passing in an interface that already exists reopens it on the new path instead of creating
    // another, and the reuse counter goes from 0 to 1.
    ASSERT_FALSE(mgr.OpenForAsyncRead(b.c_str(), params, &ifc).IsError());
    EXPECT_EQ(mgr.Reuses(), 1u);
    EXPECT_EQ(ifc->GetPath(), b) << "the previous file was closed first";

    CFileInterface* const kept = ifc;
    // A failed open leaves the caller holding the same interface, now closed, and the caller still
    // has to release it with Close.
    CYjError e = mgr.OpenForAsyncRead(PathIn("missing").c_str(), params, &ifc);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOENT)) << e.AsString();
    EXPECT_EQ(ifc, kept) << "the interface stays with the caller";
    EXPECT_FALSE(ifc->IsValid());
    CAsyncIoManager2::Close(ifc);

    CFileInterface* none = nullptr;
    // Here creating the interface itself fails. The injected ENOMEM is reported as Win32 code 8,
    // and the out pointer stays null, so there is nothing to close.
    zqcontrol::Faults::FailNth(fsctl::kOpGetFileInterfaceInstance, 1, FXErrorUtil::kFamilyErrNo, ENOMEM);
    EXPECT_TRUE(FXErrorUtil::IsWin32(mgr.OpenForAsyncRead(a.c_str(), params, &none), 8));
    EXPECT_EQ(none, nullptr);
}

TEST_F(AsyncIoManagerTest, ReaderRopesAreStartedPools) {
    TestIoMgr mgr;
    // The caller owns the returned pool, so it goes into a unique_ptr. It is already started and
    // takes tasks at once.
    std::unique_ptr<ZqThreadPool> pool(mgr.InitReaderRope("LinkReader", 3));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->threadCount(), 3);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(pool->submit([&] { ++ran; }));
    // Shutdown must let queued tasks finish before it returns: ten tasks on three threads are all
    // counted right after it.
    pool->shutdown();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(mgr.InitReaderRope("none", 0), nullptr);
    EXPECT_NE(ProgramLog().find("InitAioRdrRope: Initialized 'LinkReader' thread pool with count: Initial=1, Max=3, Min=3"),
              std::string::npos);
}

}  // namespace
