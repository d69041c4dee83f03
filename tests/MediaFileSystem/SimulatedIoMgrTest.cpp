// SimulatedIoMgr, the simulated I/O managers: slot reads by path and through file
// interfaces on pool threads, short reads at the end of a file, errors carried in the slot,
// slow disks, pools that cannot be made, and teardown with reads in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MediaFileSystem/SimulatedIoMgr.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FileInterface.h"
#include "platform/threads/ZqThreadPool.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/support/ZqTestEnv.h"

namespace fsctl = zqcontrol::fs;

namespace {

// This is passed to InitializeMgr as the buffer size of a slot, and file offsets below are built
// as multiples of it because the non-overlapped manager refuses an offset that is not
// block-aligned.
constexpr uint32_t kSimulatedBlock = 4096;
// The size comes to 2 * 4096 + 1000 = 9192 bytes, so a read at 8192 finds 1000 bytes and one at
// 9182 finds 10.
constexpr size_t kFileSize = 2 * kSimulatedBlock + 1000;  // the third block is short
constexpr int32_t kMpId = 12;

// The busy count and the slot list are reachable from a subclass but not from a test body, so the
// subclass hands them out read-only. Slots() returns a reference to the manager's own list, which
// changes as the manager does.
class OvlMgr : public CSimulatedIoOvlMgr {
public:
    uint32_t Busy() const { return m_uBusySlots; }
    std::vector<IoSlot*> const& Slots() const { return m_Slots; }
};

class NonOvlMgr : public CSimulatedIoNonOvlMgr {
public:
    uint32_t Busy() const { return m_uBusySlots; }
    std::vector<IoSlot*> const& Slots() const { return m_Slots; }
};

// Both managers with the same number of slots (the non-overlapped one a thread per slot);
// a case runs on the one of its type.
struct BothMgrs {
    OvlMgr ovl;
    NonOvlMgr nonOvl;
    // The ASSERT macros return from Init alone, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or a case would go on with a manager
    // that was not set up.
    void Init(uint64_t slots) {
        ASSERT_EQ(ovl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, slots), 0);
        ASSERT_EQ(nonOvl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, slots, slots), 0);
    }
    // The numbers are those GetIoMgrType reports: 2 picks the overlapped manager and any other
    // value the non-overlapped one. The cast gives both branches of the conditional a common base
    // type, without which it would not compile.
    CAsyncIoManager2& Of(int type) { return type == 2 ? static_cast<CAsyncIoManager2&>(ovl) : nonOvl; }
};

class SimulatedIoMgrTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        m_path = PathIn("SFILE_CONTAINER_001");
        m_bytes.resize(kFileSize);
        // The fixed seed gives the same bytes on each run, and random content makes the blocks
        // differ, so a read from the wrong offset fails the comparison instead of matching by
        // accident.
        std::mt19937 rng(7);
        for (auto& b : m_bytes) b = static_cast<uint8_t>(rng());
        idxtest::WriteFile(m_path, m_bytes);
        m_params.iType = 0;
        m_params.iMountPathID = kMpId;
        m_params.Host.sPath = Home();
    }
    void TearDown() override {
        // The managers are locals of the test bodies and are destroyed before TearDown runs, so
        // the interfaces are closed only after the managers that read through them are gone.
        for (CFileInterface* f : m_ifcs) CAsyncIoManager2::Close(f);
        ZqTestEnv::TearDown();
    }

    // The fixture keeps the returned interface and closes it in TearDown, so a test must not close
    // it itself. The open goes through a temporary plain CAsyncIoManager2, which leaves the
    // managers under test out of it.
    CFileInterface* Opened(std::string const& path) {
        CFileInterface* ifc = nullptr;
        CYjError e = CAsyncIoManager2().OpenForAsyncRead(path.c_str(), m_params, &ifc);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        m_ifcs.push_back(ifc);
        return ifc;
    }

    // The slot ended with the file's bytes from its offset, short only at the end.
    void ExpectFileBytes(IoSlot* slot, std::string const& what) {
        // The wait has to come first: until it returns, a pool thread may still be writing the
        // buffer and the result fields that the checks below read.
        ASSERT_EQ(slot->WaitForIO(true), 0) << what;
        EXPECT_TRUE(slot->bComplete) << what;
        EXPECT_FALSE(slot->LastError.IsError()) << what << ": " << slot->LastError.AsString();
        // At offset 8192 this is min(4096, 1000) = 1000, at offset 100 it is min(4096, 9092) =
        // 4096. The offset must not lie beyond kFileSize, because the unsigned subtraction would
        // wrap and the whole buffer would be expected.
        uint64_t const expect = std::min<uint64_t>(slot->uBufSize, kFileSize - slot->uOffset);
        // A wrong length ends the helper here, so that the comparison below runs only over bytes
        // the read really delivered.
        ASSERT_EQ(slot->uBytesRead, expect) << what;
        EXPECT_TRUE(std::equal(slot->pBuffer, slot->pBuffer + expect,
                               reinterpret_cast<char const*>(m_bytes.data()) + slot->uOffset))
            << what;
    }

    std::string m_path;
    std::vector<uint8_t> m_bytes;
    CFSInitParams m_params;
    std::vector<CFileInterface*> m_ifcs;
};

TEST_F(SimulatedIoMgrTest, ManagersNameTheirTypeAndCountReaders) {
    OvlMgr ovl;
    NonOvlMgr nonOvl;
    EXPECT_EQ(ovl.GetIoMgrType(), 2);
    EXPECT_EQ(nonOvl.GetIoMgrType(), 3);
    ASSERT_EQ(ovl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 2), 0);
    ASSERT_EQ(nonOvl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 2, 2), 0);
    // Two increments and one decrement leave one reader.
    ovl.IncrementReaderCount(false);
    ovl.IncrementReaderCount(false);
    ovl.DecrementReaderCount();
    EXPECT_EQ(ovl.GetReaderCount(), 1);
    // A scale-out reader counts twice over, in the total and in its own counter: the two calls
    // give 2 readers, 1 of them scale-out.
    nonOvl.IncrementReaderCount(true);
    nonOvl.IncrementReaderCount(false);
    EXPECT_EQ(nonOvl.GetReaderCount(), 2);
    EXPECT_EQ(nonOvl.GetScaleOutReaderCount(), 1);
    // There are three decrements for two readers, so the last one meets a count of zero and has to
    // leave it there.
    for (int i = 0; i < 3; ++i) nonOvl.DecrementReaderCount();
    EXPECT_EQ(nonOvl.GetReaderCount(), 0) << "never below none";
    IoSlot* slot = ovl.AllocateSlot(kMpId);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->bSimulated);
    EXPECT_NE(slot->pEvent, nullptr);
    EXPECT_EQ(slot->uBufSize, kSimulatedBlock);
    ovl.FreeSlot(slot);
}

// Both managers, each way a slot names its file, at aligned offsets and (overlapped only)
// at any offset; the last window reaches past the end of the file and comes back short.
TEST_F(SimulatedIoMgrTest, SlotsHoldTheFileBytesAndShortReadsAtTheEnd) {
    struct Case {
        char const* what;
        int type;
        bool byPath;
        std::vector<uint64_t> offsets;
    };
    // Offsets 100 and 777 cross block borders and appear only for type 2. Offset 9182 (kFileSize -
    // 10) leaves ten bytes to read, and 8192 leaves 1000.
    Case const cases[] = {
        {"ovl by path", 2, true, {0, kSimulatedBlock, 2 * kSimulatedBlock, 100, kFileSize - 10}},
        {"ovl by interface", 2, false, {0, kSimulatedBlock, 2 * kSimulatedBlock, 777}},
        {"non-ovl one by one", 3, false, {0, kSimulatedBlock, 2 * kSimulatedBlock}},
    };
    for (auto const& c : cases) {
        BothMgrs both;
        ASSERT_NO_FATAL_FAILURE(both.Init(3));
        CAsyncIoManager2& mgr = both.Of(c.type);
        // A slot that names its file by path is opened by the manager itself, which needs these
        // parameters for it. They are set before the first submission and do nothing for the cases
        // that read through an interface.
        both.ovl.SetFSInitParams(m_params);
        // One interface serves all slots of the case, so their reads share a single file position.
        CFileInterface* ifc = c.byPath ? nullptr : Opened(m_path);
        std::vector<IoSlot*> slots;
        for (uint64_t off : c.offsets) {
            IoSlot* s = mgr.AllocateSlot(kMpId);
            ASSERT_NE(s, nullptr);
            s->uOffset = off;
            if (c.byPath)
                s->pszPath = m_path.c_str();
            else
                s->pFileIfc = ifc;
            // The overlapped reader submits with read size 0, the map read with its size.
            ASSERT_EQ(mgr.SubmitRead(s, slots.empty() ? 1024 : 0, false, nullptr), 0) << c.what << " @" << off;
            slots.push_back(s);
        }
        // The expected length follows uBufSize and not the size given to SubmitRead, so the first
        // slot, submitted with 1024, must hold its full 4096 bytes like the later ones submitted
        // with 0.
        for (IoSlot* s : slots) ExpectFileBytes(s, std::string(c.what) + " @" + std::to_string(s->uOffset));
        for (IoSlot* s : slots) mgr.FreeSlot(s);
        // Both managers were initialised, but only the one of the case's type handed out slots, so
        // that is the one whose busy count must be back at zero.
        EXPECT_EQ(c.type == 2 ? both.ovl.Busy() : both.nonOvl.Busy(), 0u) << c.what;
    }
}

TEST_F(SimulatedIoMgrTest, NonOverlappedReadsAVectorInOrderOnItsPools) {
    for (bool scaleOut : {false, true}) {
        NonOvlMgr mgr;
        // The manager starts with one slot and one thread, yet three slots are taken below without
        // freeing one: AllocateSlot has to grow the list instead of waiting or returning null.
        ASSERT_EQ(mgr.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 1, 1), 0);
        // Raising the scale-out count is what makes the manager set up its scale-out pool, so it
        // comes before the vector is submitted with that flag.
        if (scaleOut) mgr.IncrementReaderCount(true);
        CFileInterface* ifc = Opened(m_path);
        std::vector<IoSlot*> slots;
        // The elements of a braced list in a range-for must have one type. 0u matches the uint32_t
        // of kSimulatedBlock, where a plain 0 would not compile.
        for (uint64_t off : {0u, kSimulatedBlock, 2 * kSimulatedBlock}) {
            IoSlot* s = mgr.AllocateSlot(kMpId);
            s->uOffset = off;
            s->pFileIfc = ifc;
            slots.push_back(s);
        }
        ASSERT_EQ(mgr.SubmitRead(slots, scaleOut, nullptr), 0);
        for (IoSlot* s : slots) ExpectFileBytes(s, "scale-out " + std::to_string(scaleOut));
        ASSERT_EQ(mgr.SubmitRead(std::vector<IoSlot*>{}, scaleOut, nullptr), 0) << "nothing to read";
        for (IoSlot* s : slots) mgr.FreeSlot(s);
    }
}

// Slots of one SFile share its interface; a slow disk makes an interleaved seek and read of
// two pool threads all but certain if nothing keeps them apart.
TEST_F(SimulatedIoMgrTest, SlotsSharingAnInterfaceReadTheirOwnWindowsOnASlowDisk) {
    zqcontrol::Clock::SetScaled(100);
    // The delay is set before the first submission, so it applies to all six reads of this case.
    zqcontrol::Knobs::Set(fsctl::kReadDelayMs, 1000);
    OvlMgr ovl;
    NonOvlMgr nonOvl;
    ASSERT_EQ(ovl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 3), 0);
    ASSERT_EQ(nonOvl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 3, 3), 0);
    // The same interface goes to both managers, so the seek and read of a slot must be kept
    // together not only among the threads of one pool but also across the two pools.
    CFileInterface* ifc = Opened(m_path);
    std::vector<IoSlot*> ovlSlots, nonOvlSlots;
    for (uint64_t off : {0u, kSimulatedBlock, 2 * kSimulatedBlock}) {
        IoSlot* s = ovl.AllocateSlot(kMpId);
        s->uOffset = off;
        s->pFileIfc = ifc;
        ASSERT_EQ(ovl.SubmitRead(s, 0, false, nullptr), 0);
        ovlSlots.push_back(s);
        // One vector per slot, so that each goes to a thread of its own.
        IoSlot* n = nonOvl.AllocateSlot(kMpId);
        n->uOffset = off;
        n->pFileIfc = ifc;
        ASSERT_EQ(nonOvl.SubmitRead(std::vector<IoSlot*>{n}, false, nullptr), 0);
        nonOvlSlots.push_back(n);
    }
    // Waiting starts only after all six reads are submitted. Waiting inside the loop above would
    // run them one after the other, and nothing would compete for the interface.
    for (IoSlot* s : ovlSlots) ExpectFileBytes(s, "ovl @" + std::to_string(s->uOffset));
    for (IoSlot* s : nonOvlSlots) ExpectFileBytes(s, "non-ovl @" + std::to_string(s->uOffset));
    for (IoSlot* s : ovlSlots) ovl.FreeSlot(s);
    for (IoSlot* s : nonOvlSlots) nonOvl.FreeSlot(s);
}

// A reused slot must not pass off its previous read as the new one.
TEST_F(SimulatedIoMgrTest, AReusedSlotWaitsForItsNewRead) {
    zqcontrol::Clock::SetScaled(100);
    for (int type : {2, 3}) {
        BothMgrs both;
        // With a single slot in the manager, the second AllocateSlot has to hand back the one just
        // freed, which the pointer comparison below confirms.
        ASSERT_NO_FATAL_FAILURE(both.Init(1));
        CAsyncIoManager2& mgr = both.Of(type);
        CFileInterface* ifc = Opened(m_path);
        IoSlot* s = mgr.AllocateSlot(kMpId);
        s->pFileIfc = ifc;
        ASSERT_EQ(mgr.SubmitRead(s, 0, false, nullptr), 0);
        ExpectFileBytes(s, "first");
        mgr.FreeSlot(s);
        // The delay starts only now, so the first read is quick and the second is slow. If
        // completion were left over from the first read, the wait would return well before the new
        // bytes are in.
        zqcontrol::Knobs::Set(fsctl::kReadDelayMs, 1000);
        IoSlot* again = mgr.AllocateSlot(kMpId);
        ASSERT_EQ(again, s);
        again->pFileIfc = ifc;
        // The first read was at offset 0 and this one is at 4096, so the old buffer content cannot
        // pass the byte comparison.
        again->uOffset = kSimulatedBlock;
        ASSERT_EQ(mgr.SubmitRead(again, 0, false, nullptr), 0);
        ExpectFileBytes(again, "type " + std::to_string(type) + " reused");
        mgr.FreeSlot(again);
        // The knob outlives the loop body, so it is removed here to let the first read of the next
        // type run without the delay.
        zqcontrol::Knobs::Erase(fsctl::kReadDelayMs);
    }
}

// A consumer that polls sees a read end and hands the slot straight to its next read. The
// pool thread must be done with the slot by then: a late signal of the old read would pass
// the new one off as complete before its bytes are in.
TEST_F(SimulatedIoMgrTest, APolledSlotReusedAtOnceGetsNoSignalOfItsOldRead) {
    for (int type : {2, 3}) {
        BothMgrs both;
        ASSERT_NO_FATAL_FAILURE(both.Init(1));
        CAsyncIoManager2& mgr = both.Of(type);
        CFileInterface* ifc = Opened(m_path);
        int stale = 0;
        // The window between a read's end and its late signal is short, so the case repeats up to
        // 2000 times and stops at the first stale result.
        for (int i = 0; i < 2000 && stale == 0; ++i) {
            IoSlot* s = mgr.AllocateSlot(kMpId);
            s->pFileIfc = ifc;
            // Offsets alternate between 0 and 4096, so each round expects other bytes than the
            // round before, and a buffer left from the old read is noticed.
            s->uOffset = static_cast<uint64_t>(i % 2) * kSimulatedBlock;
            ASSERT_EQ(mgr.SubmitRead(s, 0, false, nullptr), 0);
            // Polling is deliberate here: IsComplete can turn true before the pool thread has
            // signalled the event, whereas WaitForIO would return only on the signal and hide that
            // gap.
            while (!s->IsComplete()) {
            }
            // Both offsets lie in full blocks, so anything but 4096 bytes already means the slot
            // was looked at too early. The bytes are compared only when the length fits.
            if (s->uBytesRead != kSimulatedBlock || std::memcmp(s->pBuffer, m_bytes.data() + s->uOffset, kSimulatedBlock) != 0) ++stale;
            mgr.FreeSlot(s);
        }
        EXPECT_EQ(stale, 0) << "type " << type;
    }
}

TEST_F(SimulatedIoMgrTest, ReadErrorsAreCarriedInTheSlot) {
    struct Case {
        char const* what;
        int type;
        enum { ReadFails, SeekFails, Missing, NoParams, Cancelled } how;
    };
    Case const cases[] = {
        {"ovl read fails", 2, Case::ReadFails},   {"non-ovl read fails", 3, Case::ReadFails},
        {"ovl seek fails", 2, Case::SeekFails},   {"non-ovl seek fails", 3, Case::SeekFails},
        {"ovl file missing", 2, Case::Missing},   {"ovl mount path unknown", 2, Case::NoParams},
        {"ovl cancelled", 2, Case::Cancelled},    {"non-ovl cancelled", 3, Case::Cancelled},
    };
    for (auto const& c : cases) {
        // Faults are global to the process, so a fault an earlier case set up but did not use up
        // must not hit the reads of this one.
        zqcontrol::Faults::Clear();
        BothMgrs both;
        ASSERT_NO_FATAL_FAILURE(both.Init(1));
        CAsyncIoManager2& mgr = both.Of(c.type);
        // Without parameters the manager cannot open a path, even that of an existing file, and
        // the slot ends with kErrInvalidHandle.
        if (c.how != Case::NoParams) both.ovl.SetFSInitParams(m_params);
        IoSlot* s = mgr.AllocateSlot(kMpId);
        bool const byPath = c.how == Case::Missing || c.how == Case::NoParams;
        // The slot keeps only the character pointer, so the string is declared at loop scope,
        // where it outlives the read, and not inside the branch that uses it.
        std::string const missing = PathIn("SFILE_CONTAINER_404");
        if (byPath)
            s->pszPath = c.how == Case::Missing ? missing.c_str() : m_path.c_str();
        else
            s->pFileIfc = Opened(m_path);
        int64_t expect = 0;
        if (c.how == Case::ReadFails) {
            // The fault is armed after the interface was opened, so the first read to fail is the
            // one the pool makes for the slot.
            zqcontrol::Faults::FailNth(fsctl::kOpRead, 1, FXErrorUtil::kFamilyErrNo, EIO);
            expect = EIO;
        } else if (c.how == Case::SeekFails) {
            zqcontrol::Faults::FailNth(fsctl::kOpSeek, 1, FXErrorUtil::kFamilyErrNo, ESPIPE);
            expect = ESPIPE;
        } else if (c.how == Case::Missing) {
            expect = ENOENT;
        } else if (c.how == Case::NoParams) {
            expect = CAsyncIoManager2::kErrInvalidHandle;
        } else {
            // The flag is set before the submission, so the outcome does not depend on timing: the
            // pool finds the slot already cancelled and ends it as aborted with no bytes read.
            s->bCancel = true;
            expect = CAsyncIoManager2::kErrOperationAborted;
        }
        // Submission and the wait succeed in all eight cases. Callers learn of a failed read only
        // from LastError, so a zero return from either call does not mean that there is data.
        ASSERT_EQ(mgr.SubmitRead(s, 0, false, nullptr), 0) << c.what;
        ASSERT_EQ(s->WaitForIO(true), 0) << c.what;
        EXPECT_TRUE(s->LastError.IsError()) << c.what;
        EXPECT_EQ(FXErrorUtil::Number(s->LastError), expect) << c.what << ": " << s->LastError.AsString();
        EXPECT_EQ(s->uBytesRead, 0u) << c.what;
        mgr.FreeSlot(s);
    }
}

TEST_F(SimulatedIoMgrTest, UnfitSlotsAreRefusedAndLeftComplete) {
    OvlMgr ovl;
    NonOvlMgr nonOvl;
    ASSERT_EQ(ovl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 1), 0);
    ASSERT_EQ(nonOvl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 1, 1), 0);
    CFileInterface* ifc = Opened(m_path);

    IoSlot* s = ovl.AllocateSlot(kMpId);
    EXPECT_EQ(ovl.SubmitRead(s, 0, false, nullptr), -1) << "neither path nor interface";
    s->pFileIfc = ifc;
    // The size asked for is 4097 bytes for a buffer of 4096, and the interface is set by now, so
    // the size is the only reason left to refuse.
    EXPECT_EQ(ovl.SubmitRead(s, kSimulatedBlock + 1, false, nullptr), -1) << "more than the buffer";
    EXPECT_EQ(ovl.SubmitRead(nullptr, 0, false, nullptr), -1);
    // A refused slot must not stay pending, or a caller waiting on it would never be woken.
    EXPECT_TRUE(s->bComplete);
    ovl.FreeSlot(s);

    IoSlot* a = nonOvl.AllocateSlot(kMpId);
    IoSlot* b = nonOvl.AllocateSlot(kMpId);
    a->pFileIfc = ifc;
    b->pFileIfc = ifc;
    b->uOffset = 100;
    EXPECT_EQ(nonOvl.SubmitRead(b, 0, false, nullptr), -1) << "not block-aligned";
    // Each refusal has one cause: first offset 100 with a valid interface, now the aligned offset
    // 4096 with none.
    b->uOffset = kSimulatedBlock;
    b->pFileIfc = nullptr;
    EXPECT_EQ(nonOvl.SubmitRead(b, 0, false, nullptr), -1) << "no interface";
    // One unfit slot keeps the whole vector from being read, and no slot passes for data.
    std::memset(a->pBuffer, 0, kSimulatedBlock);
    // Slot a is fit and b is not. The vector is checked as a whole before anything is queued, so a
    // is not read either and carries an error like b.
    EXPECT_EQ(nonOvl.SubmitRead(std::vector<IoSlot*>{a, b}, false, nullptr), -1);
    for (IoSlot* x : {a, b}) {
        EXPECT_EQ(x->WaitForIO(true), 0);
        EXPECT_TRUE(x->LastError.IsError());
        EXPECT_EQ(x->uBytesRead, 0u);
    }
    nonOvl.FreeSlot(a);
    nonOvl.FreeSlot(b);
}

TEST_F(SimulatedIoMgrTest, APoolThatCannotBeMadeFailsInitialisation) {
    for (int type : {2, 3}) {
        // The first pool initialisation after this call fails and later ones succeed, which lets
        // the same manager object be initialised again below.
        zqcontrol::Faults::FailNth(zqcontrol::threads::kOpInitThreadPool, 1, 0, 0);
        OvlMgr ovl;
        NonOvlMgr nonOvl;
        int const rc = type == 2 ? ovl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 2)
                                 : nonOvl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 2, 2);
        EXPECT_EQ(rc, -1) << type;
        // Nothing was set up: a later initialisation starts afresh and reads.
        CAsyncIoManager2& mgr = type == 2 ? static_cast<CAsyncIoManager2&>(ovl) : nonOvl;
        ASSERT_EQ(type == 2 ? ovl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 2)
                            : nonOvl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 2, 2),
                  0);
        IoSlot* s = mgr.AllocateSlot(kMpId);
        s->pFileIfc = Opened(m_path);
        ASSERT_EQ(mgr.SubmitRead(s, 0, false, nullptr), 0);
        ExpectFileBytes(s, "after a failed start");
        mgr.FreeSlot(s);
    }
    // Without a scale-out pool, scale-out reads share the other one.
    NonOvlMgr mgr;
    ASSERT_EQ(mgr.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 1, 4), 0);
    // Clearing also restarts the call counts. The pool made by InitializeMgr is left out that way,
    // and the count of 1 below stands for the attempt made by IncrementReaderCount alone.
    zqcontrol::Faults::Clear();
    zqcontrol::Faults::FailNth(zqcontrol::threads::kOpInitThreadPool, 1, 0, 0);
    mgr.IncrementReaderCount(true);
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::threads::kOpInitThreadPool), 1u);
    IoSlot* s = mgr.AllocateSlot(kMpId);
    s->pFileIfc = Opened(m_path);
    // The flag still asks for scale-out. The manager has to fall back to its ordinary pool instead
    // of refusing the read or leaving it queued for good.
    ASSERT_EQ(mgr.SubmitRead(std::vector<IoSlot*>{s}, true, nullptr), 0);
    ExpectFileBytes(s, "scale-out without its pool");
    mgr.FreeSlot(s);
}

// The reader's teardown: cancel and free every slot, then de-initialise, while slow reads
// are still queued or running. Nothing waits forever, no slot stays busy, and no read
// touches a slot after the manager freed it.
TEST_F(SimulatedIoMgrTest, DeInitialisingWithReadsInFlightLeavesNoSlotBusy) {
    zqcontrol::Clock::SetScaled(100);
    zqcontrol::Knobs::Set(fsctl::kReadDelayMs, 2000);
    // The first round has the owner cancel and free its slots, the second leaves that to
    // DeInitializeMgr.
    for (bool ownerFrees : {true, false}) {
        OvlMgr ovl;
        NonOvlMgr nonOvl;
        ASSERT_EQ(ovl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 2), 0);
        // One thread serves four slow reads here, so while the first is running the others are
        // still queued, and teardown meets both states.
        ASSERT_EQ(nonOvl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 1, 1), 0);
        ovl.SetFSInitParams(m_params);
        CFileInterface* ifc = Opened(m_path);
        std::vector<IoSlot*> ovlSlots, nonOvlSlots;
        for (int i = 0; i < 4; ++i) {
            IoSlot* s = ovl.AllocateSlot(kMpId);
            s->pszPath = m_path.c_str();
            // The four offsets are 0, 4096, 8192 and 0 again, so the short last block is among
            // them.
            s->uOffset = static_cast<uint64_t>(i % 3) * kSimulatedBlock;
            ASSERT_EQ(ovl.SubmitRead(s, 0, false, nullptr), 0);
            ovlSlots.push_back(s);
            IoSlot* n = nonOvl.AllocateSlot(kMpId);
            n->pFileIfc = ifc;
            n->uOffset = static_cast<uint64_t>(i % 3) * kSimulatedBlock;
            nonOvlSlots.push_back(n);
        }
        ASSERT_EQ(nonOvl.SubmitRead(nonOvlSlots, false, nullptr), 0);
        if (ownerFrees) {
            for (IoSlot* s : ovlSlots) {
                // Cancelling before freeing lets queued reads end early. FreeSlot must return only
                // when the pool is done with the slot, since the busy counts are checked right
                // after the loops.
                s->CancelIO();
                ovl.FreeSlot(s);
            }
            for (IoSlot* s : nonOvlSlots) {
                s->CancelIO();
                nonOvl.FreeSlot(s);
            }
            EXPECT_EQ(ovl.Busy(), 0u);
            EXPECT_EQ(nonOvl.Busy(), 0u);
            // Freed slots stay in the manager's list for reuse, so their final state can still be
            // read here, before de-initialisation.
            for (auto const* slots : {&ovl.Slots(), &nonOvl.Slots()})
                for (IoSlot* s : *slots) {
                    EXPECT_TRUE(s->bComplete);
                    EXPECT_FALSE(s->bBusy);
                    // Either read in full or aborted; never a partial result.
                    if (s->LastError.IsError())
                        EXPECT_EQ(FXErrorUtil::Number(s->LastError), CAsyncIoManager2::kErrOperationAborted);
                    else
                        EXPECT_EQ(s->uBytesRead, std::min<uint64_t>(kSimulatedBlock, kFileSize - s->uOffset));
                }
        }
        // No reader was counted in this test, so the decrement finds zero and must leave it there.
        ovl.DecrementReaderCount();
        EXPECT_EQ(ovl.DeInitializeMgr(), 0);
        nonOvl.DecrementReaderCount();
        EXPECT_EQ(nonOvl.DeInitializeMgr(), 0);
        // De-initialising empties the lists and ends the life of the slots, so the pointers in
        // ovlSlots and nonOvlSlots must not be used from here on.
        EXPECT_TRUE(ovl.Slots().empty());
        EXPECT_TRUE(nonOvl.Slots().empty());
    }
}

TEST_F(SimulatedIoMgrTest, OpensByPathAreTimed) {
    OvlMgr ovl;
    ASSERT_EQ(ovl.InitializeMgr(nullptr, nullptr, kSimulatedBlock, 1), 0);
    ovl.SetFSInitParams(m_params);
    for (int i = 0; i < 2; ++i) {
        IoSlot* s = ovl.AllocateSlot(kMpId);
        s->pszPath = m_path.c_str();
        ASSERT_EQ(ovl.SubmitRead(s, 0, false, nullptr), 0);
        ExpectFileBytes(s, "open " + std::to_string(i));
        ovl.FreeSlot(s);
    }
    // This read gets its file from the caller, so it adds no open: three reads in all, but two
    // timed opens.
    IoSlot* s = ovl.AllocateSlot(kMpId);
    s->pFileIfc = Opened(m_path);
    ASSERT_EQ(ovl.SubmitRead(s, 0, false, nullptr), 0);
    ExpectFileBytes(s, "through the interface");
    ovl.FreeSlot(s);
    // The average is taken after the last wait, when no pool thread can still be adding an open to
    // it.
    CExpMovingAverage const avg = ovl.GetOpenAvg();
    EXPECT_EQ(avg.GetTotalCount(), 2u) << "an interface the reader opened is not the manager's open";
    EXPECT_FALSE(avg.GetName().empty());
}

}  // namespace
