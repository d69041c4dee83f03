// ZQBaseTapeImpl: its slot order, default answers, error holder, log lines and the drive lock named by serial number.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/base/MDLock.h"
#include "platform/log/EvDebug.h"
#include "tests/ZQScsiTape/BareTapeImpl.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"
#include "tests/support/VirtualSlot.h"
#include "tests/support/ZqTestEnv.h"

namespace {

using zqtest::Slot;

// Adds nothing to ZqTestEnv; it gives these tests a suite name of their own.
class BaseTapeImplTest : public ZqTestEnv {};

// Slot numbers as the interface counts them: the destructor pair is 1, QueryPRReg 2, ...
// (Slot() counts the destructor pair as 2 and 3).
TEST(BaseTapeImplSlots, SlotsKeepTheirFixedOrder) {
    using B = ZQBaseTapeImpl;
    // One row for each checked method: the slot found through its member pointer, the slot by the
    // interface's count, and the name to print on a mismatch.
    struct Expect {
        long got;
        long slot;
        char const* name;
    } const table[] = {
        {Slot(&B::QueryPRReg), 2, "QueryPRReg"},
        {Slot(&B::QueryPRRsrv), 3, "QueryPRRsrv"},
        {Slot(&B::Register_PR), 4, "Register_PR"},
        {Slot(&B::Reserve_PR), 5, "Reserve_PR"},
        {Slot(&B::Clear_PR), 6, "Clear_PR"},
        {Slot(&B::ReserveDrive), 7, "ReserveDrive"},
        {Slot(&B::ReleaseDrive), 8, "ReleaseDrive"},
        {Slot(&B::ResetDrive), 9, "ResetDrive"},
        {Slot(&B::GetLun), 10, "GetLun"},
        {Slot(&B::DoCheckStatus), 11, "DoCheckStatus"},
        {Slot(&B::DoRewind), 12, "DoRewind"},
        {Slot(&B::DoLoad), 13, "DoLoad"},
        {Slot(&B::DoUnload), 14, "DoUnload"},
        {Slot(&B::DoForwardFileMark), 15, "DoForwardFileMark"},
        {Slot(&B::DoBackwardFileMark), 16, "DoBackwardFileMark"},
        {Slot(&B::DoPositionToEOD), 17, "DoPositionToEOD"},
        {Slot(&B::DoRead), 18, "DoRead"},
        {Slot(&B::DoWrite), 19, "DoWrite"},
        {Slot(&B::DoWriteFileMark), 20, "DoWriteFileMark"},
        {Slot(&B::GetDeviceSerialNumber), 21, "GetDeviceSerialNumber"},
        {Slot(&B::EraseTape), 22, "EraseTape"},
        {Slot(&B::CleanDrive), 23, "CleanDrive"},
        {Slot(&B::SetCompression), 24, "SetCompression"},
        {Slot(&B::IsValid), 25, "IsValid"},
        {Slot(&B::DoReadTapePosition), 26, "DoReadTapePosition"},
        {Slot(&B::SetBlockSize), 27, "SetBlockSize"},
        {Slot(&B::TapeAlertSupport), 28, "TapeAlertSupport"},
        {Slot(&B::ForwardToEODForWorm), 29, "ForwardToEODForWorm"},
        {Slot(&B::SendSCSICommand), 30, "SendSCSICommand"},
        {Slot(&B::GetHandle), 31, "GetHandle"},
        {Slot(&B::SetErrorCode), 32, "SetErrorCode"},
        {Slot(&B::GetLastErrorCode), 33, "GetLastErrorCode"},
        {Slot(&B::LogEventMessage), 34, "LogEventMessage"},
        {Slot(&B::isAITWormCartridge), 35, "isAITWormCartridge"},
        {Slot(&B::is3592WormCartridge), 36, "is3592WormCartridge"},
        {Slot(&B::isSTKVolSafeWormCartridge), 37, "isSTKVolSafeWormCartridge"},
        {Slot(&B::isDLTWormCartridge), 38, "isDLTWormCartridge"},
        {Slot(&B::isLTOWormCartridge), 39, "isLTOWormCartridge"},
        {Slot(&B::convertToWormCartridge), 40, "convertToWormCartridge"},
        {Slot(&B::postOpenLock), 41, "postOpenLock"},
        {Slot(&B::preCloseLock), 42, "preCloseLock"},
        {Slot(&B::GetMediaType), 43, "GetMediaType"},
        {Slot(&B::setWriteMode), 44, "setWriteMode"},
    };
    // The 2 bridges the two ways of counting: QueryPRReg is 2 in the table and 4 by Slot(),
    // setWriteMode is 44 and 46. A virtual method inserted in the middle moves those after it by
    // one, so their rows fail and show where the order broke.
    for (auto const& e : table) EXPECT_EQ(e.got, e.slot + 2) << e.name;
}

// The values last, media and text start with markers, so it shows which defaults write their
// output: last keeps its 5, while media goes from 9 to 0 and text from "old" to empty.
TEST_F(BaseTapeImplTest, DefaultsAnswerWithoutTouchingTheErrorState) {
    BareTapeImpl impl("/dev/nst0", 7);
    std::vector<std::string> keys;
    std::string key;
    unsigned long type = 0;
    int worm = 0, last = 5, media = 9;
    // The calls run while the array is being built, in the order of the rows, so SetBlockSize has
    // already taken effect when BlockSize is checked further down. The row "serial (base)" names
    // the base class in its call to get past the override in BareTapeImpl.
    struct Case {
        char const* name;
        bool got;
        bool want;
    } const cases[] = {
        {"QueryPRReg", impl.QueryPRReg(keys), false},
        {"QueryPRRsrv", impl.QueryPRRsrv(key, type), false},
        {"Register_PR", impl.Register_PR("k", true), false},
        {"Reserve_PR", impl.Reserve_PR("k"), false},
        {"Clear_PR", impl.Clear_PR("k", "s", 4), false},
        {"ReserveDrive", impl.ReserveDrive(), false},
        {"ReleaseDrive", impl.ReleaseDrive(), false},
        {"ResetDrive", impl.ResetDrive(), false},
        {"serial (base)", impl.ZQBaseTapeImpl::GetDeviceSerialNumber(key), false},
        {"DoPositionToEOD", impl.DoPositionToEOD(), true},
        {"EraseTape", impl.EraseTape(true), true},
        {"CleanDrive", impl.CleanDrive(10), true},
        {"TapeAlertSupport", impl.TapeAlertSupport(), false},
        {"ForwardToEODForWorm", impl.ForwardToEODForWorm(3, last), true},
        {"isAITWormCartridge", impl.isAITWormCartridge(worm), false},
        {"is3592WormCartridge", impl.is3592WormCartridge(worm), false},
        {"isSTKVolSafeWormCartridge", impl.isSTKVolSafeWormCartridge(worm), false},
        {"isDLTWormCartridge", impl.isDLTWormCartridge(worm), false},
        {"isLTOWormCartridge", impl.isLTOWormCartridge(worm), false},
        {"convertToWormCartridge", impl.convertToWormCartridge(203), false},
        {"GetMediaType", impl.GetMediaType(media), true},
        {"setWriteMode", impl.setWriteMode(false), true},
        {"SetBlockSize", impl.SetBlockSize(262144), true},
    };
    for (auto const& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(last, 5);
    EXPECT_EQ(media, 0);
    EXPECT_EQ(impl.BlockSize(), 262144u);
    EXPECT_EQ(impl.GetUxTape(), nullptr);
    EXPECT_EQ(impl.GetHandle(), 0);
    std::string text = "old";
    // Code 0 with an empty text is the state before any SetErrorCode, so none of the refused calls
    // above has recorded an error.
    EXPECT_EQ(impl.GetLastErrorCode(text), 0u);
    EXPECT_EQ(text, "");

    // This constructor takes a handle in place of a path. The device name is then empty, which is
    // why the log line below shows empty brackets.
    BareTapeImpl byAddress(42, 7);
    EXPECT_EQ(byAddress.GetHandle(), 42);
    // Giving back a lock that was never taken counts as success and leaves just a log line.
    EXPECT_TRUE(byAddress.preCloseLock());
    EXPECT_TRUE(LoggedLineEnding("Device [] - Open lock for has not been initialized."));
}

TEST_F(BaseTapeImplTest, ErrorHolderKeepsTheLastFailureUntilTheNext) {
    BareTapeImpl impl("/dev/nst0", 7);
    impl.SetErrorCode(773, "End of data encountered");
    std::string text;
    EXPECT_EQ(impl.GetLastErrorCode(text), 773u);
    EXPECT_EQ(text, "End of data encountered");
    EXPECT_EQ(impl.GetLastErrorCode(text), 773u);  // reading clears nothing
    // A new failure replaces both code and text; nothing of the first one is kept.
    impl.SetErrorCode(45002, "conflict");
    EXPECT_EQ(impl.GetLastErrorCode(text), 45002u);
    EXPECT_EQ(text, "conflict");
}

TEST_F(BaseTapeImplTest, LogLinesNameTheDeviceAndTakePercentSignsLiterally) {
    // Both the device name and the message hold printf directives. If either were used as a format
    // string, %s and %n would read or write through arguments that do not exist.
    BareTapeImpl impl("/dev/%s%n", 7);
    impl.LogEventMessage(1, "100% done %d %s");
    EXPECT_TRUE(LoggedLineEnding("Device [/dev/%s%n] - 100% done %d %s"));
    bool job = false;
    // The line prefix carries the level given to LogEventMessage and the number given to the
    // constructor, here 1 and 7.
    for (auto const& l : EvDebug::RecentLines()) job = job || l.find(" L1 J7") != std::string::npos;
    EXPECT_TRUE(job);
}

// Follows one lock through its life: taken under the serial number, taken again by the same
// object, given back, and given back once more when nothing is held.
TEST_F(BaseTapeImplTest, LockIsNamedBySerialAndGivenBack) {
    BareTapeImpl impl("/dev/nst0", 7);
    ASSERT_TRUE(impl.postOpenLock());
    EXPECT_EQ(impl.LockName(), "SN0001");
    ASSERT_NE(impl.Lock(), nullptr);
    EXPECT_TRUE(LoggedLineEnding("Device [/dev/nst0] - Going to set lock for /dev/nst0"));
    EXPECT_TRUE(LoggedLineEnding("Device [/dev/nst0] - Success to set lock for /dev/nst0"));

    // Another holder of the same name cannot take it meanwhile.
    MDLock other("SN0001");
    // Has to fail at once instead of waiting, because this same thread holds the lock and could
    // not release it meanwhile.
    EXPECT_FALSE(other.set(0));

    // A second postOpenLock drops the held lock before taking it again.
    ASSERT_TRUE(impl.postOpenLock());
    EXPECT_NE(impl.Lock(), nullptr);
    // The name is taken again after the second call. Had the old lock been kept, postOpenLock
    // would have waited for a lock that its own object holds.
    EXPECT_FALSE(other.set(0));

    // Clears the pointer and the name together and frees the name for others, which the successful
    // set on "other" confirms.
    EXPECT_TRUE(impl.preCloseLock());
    EXPECT_EQ(impl.Lock(), nullptr);
    EXPECT_EQ(impl.LockName(), "");
    EXPECT_TRUE(other.set(0));
    other.unset();

    // Empties the log so that the line found below can come from the second preCloseLock alone.
    EvDebug::ClearRecentLines();
    EXPECT_TRUE(impl.preCloseLock());
    // The device name is joined directly to "has", so the expected text has no space there.
    EXPECT_TRUE(LoggedLineEnding("Device [/dev/nst0] - Open lock for /dev/nst0has not been initialized."));
}

TEST_F(BaseTapeImplTest, NoSerialNoLock) {
    // Two ways to have no serial: the read succeeds with an empty text, or it reports failure. In
    // the second case the override returns before it copies reportedSerial, so "SN0001" does not
    // reach the caller.
    struct Case {
        char const* name;
        bool serialOk;
        char const* serial;
    } const cases[] = {{"empty serial", true, ""}, {"serial read fails", false, "SN0001"}};
    for (auto const& c : cases) {
        // Both cases expect the same log line, so the line of the first must not satisfy the
        // second.
        EvDebug::ClearRecentLines();
        BareTapeImpl impl("/dev/nst0", 7);
        impl.serialOk = c.serialOk;
        impl.reportedSerial = c.serial;
        EXPECT_FALSE(impl.postOpenLock()) << c.name;
        EXPECT_EQ(impl.Lock(), nullptr) << c.name;
        EXPECT_EQ(impl.LockName(), "") << c.name;
        EXPECT_TRUE(
            LoggedLineEnding("Device [/dev/nst0] - Failed to get serial number in ZQBaseTapeImpl::postOpenLock()."))
            << c.name;
    }
    // A lock held from before stays held when the serial then cannot be read.
    BareTapeImpl impl("/dev/nst0", 7);
    ASSERT_TRUE(impl.postOpenLock());
    impl.reportedSerial = "";
    // The serial is read before the held lock is dropped. With the opposite order this failure
    // would leave the drive without its lock.
    EXPECT_FALSE(impl.postOpenLock());
    EXPECT_NE(impl.Lock(), nullptr);
    EXPECT_EQ(impl.LockName(), "SN0001");
}

TEST_F(BaseTapeImplTest, LockThatCannotBeSetIsDiscarded) {
    // A regular file takes the path of the lock folder, so no lock file can be created below it.
    // It has to be there before postOpenLock runs.
    std::ofstream(PathIn("locks")) << "not a folder";
    BareTapeImpl impl("/dev/nst0", 7);
    EXPECT_FALSE(impl.postOpenLock());
    // The serial was read here, unlike in the test above, yet neither the lock object nor its name
    // may remain after the failure.
    EXPECT_EQ(impl.Lock(), nullptr);
    EXPECT_EQ(impl.LockName(), "");
    EXPECT_TRUE(LoggedLineEnding("Device [/dev/nst0] - Failed to set lock for /dev/nst0"));
}

// Two objects with different device paths share the default serial SN0001 and therefore the same
// lock. The second must block in postOpenLock until the first lets go.
TEST_F(BaseTapeImplTest, SecondHolderWaitsUntilTheFirstGivesTheLockBack) {
    BareTapeImpl first("/dev/nst0", 7);
    ASSERT_TRUE(first.postOpenLock());
    std::atomic<bool> released{false};
    std::atomic<bool> done{false};
    std::atomic<bool> gotAfterRelease{false};
    std::thread second([&] {
        BareTapeImpl other("/dev/nst1", 8);
        bool const got = other.postOpenLock();
        // Samples released right after the lock is obtained. If the second holder had not waited,
        // released would still be false and the final check would fail.
        gotAfterRelease = got && released.load();
        other.preCloseLock();
        done = true;
    });
    // The kernel lists a blocked lock request as a waiter; release only once it is there.
    while (!done && !LockWaiterListed()) std::this_thread::yield();
    // Set before the lock is given back. In the opposite order the second thread could take the
    // lock and still read false.
    released = true;
    EXPECT_TRUE(first.preCloseLock());
    // The join comes before the check, so gotAfterRelease has its final value when it is read.
    second.join();
    EXPECT_TRUE(gotAfterRelease);
}

}  // namespace
