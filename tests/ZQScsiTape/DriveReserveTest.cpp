// ZQScsiTapeDriveReserve: reservation keys, SCSI-2 and persistent reservations between two hosts, failure codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "tests/ZQScsiTape/DriveOpsSupport.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace {

namespace op = zqcontrol::scsi;

// Host A runs in this process and host B in a second one, both on the same lab drive, so a
// conflict arises between two real openers. m_impl belongs to A's drive and dangles once that is
// destroyed.
class DriveReserveTest : public TapeLabTest {
protected:
    // Host A: this process, through the recording implementation, the medium loaded.
    std::unique_ptr<ZQScsiTapeDrive> HostA() {
        auto d = NewDrive(kDevice, ZQScsiTapeDrive::kAccessNone);
        // Adopting the recorder deletes the implementation NewDrive opened, so A's commands pass
        // through WrapImpl, where a test can refuse or list them.
        m_impl = new WrapImpl(kDevice);
        ZQScsiTapeDrivePeer::Adopt(*d, m_impl);
        // The answer is left unread: a unit attention that may be pending is reported here and not
        // to the load, which has to succeed.
        d->checkStatus();
        EXPECT_EQ(d->load(), 0);
        return d;
    }
    // Host B: a platform home and host name of its own on the same lab, in a second
    // process. Its steps answer 0, or the number of the step that failed.
    template <class Steps>
    int AsHostB(Steps&& steps) {
        // The steps report by number because an expectation that fails in another process would
        // not fail the test in this one.
        return InHostB([&] {
            auto const bOwner = NewDrive(kDevice, 0, 22);
            ZQScsiTapeDrive& b = *bOwner;
            // 100 keeps a device that did not open apart from the small step numbers the callers
            // use.
            if (!b.isValid()) return 100;
            return steps(b);
        });
    }
    // Serves as a probe of who may use the drive: another host's reservation shows as answer 1
    // with kReservationConflict. The byte count is dropped.
    static int Write(ZQScsiTapeDrive& d) {
        auto const data = Bytes(1024, 3);
        unsigned long put = 0;
        return d.write(data.data(), data.size(), put);
    }
    // This is a running total, so tests compare it before and after a call. An unchanged count
    // proves that reserveDrive answered from its own flag without asking the drive.
    static uint64_t Reserves() { return zqcontrol::Faults::CallCount(op::kOpReserveDrive); }

    WrapImpl* m_impl = nullptr;
};

TEST_F(DriveReserveTest, ReservationKeyIsTheThreeNumbersModuloOneHundred) {
    // Each number is taken modulo 100 and printed with at least two characters after "ZQ": 100,
    // 205 and 1999 give 00, 05 and 99. Keys are therefore not unique, since 101, 302, 2003 and 1,
    // 2, 3 both give "ZQ010203". The remainder of a negative number keeps its sign, so -5 is
    // printed as "-5".
    struct Case {
        int a, b, c;
        char const* key;
    } const cases[] = {
        {0, 0, 0, "ZQ000000"},      {1, 2, 3, "ZQ010203"},      {9, 10, 99, "ZQ091099"},
        {100, 205, 1999, "ZQ000599"}, {101, 302, 2003, "ZQ010203"}, {-5, 0, 105, "ZQ-50005"},
    };
    auto const dOwner = NewDrive(kDevice, ZQScsiTapeDrive::kAccessNone);
    ZQScsiTapeDrive& d = *dOwner;
    for (auto const& c : cases) {
        // Starting from other text shows that the key is replaced and not appended to.
        std::string key = "old text";
        EXPECT_EQ(d.makeReservationKey(c.a, c.b, c.c, key), 0);
        EXPECT_EQ(key, c.key) << c.a << " " << c.b << " " << c.c;
    }
}

TEST_F(DriveReserveTest, ScsiTwoReservationBetweenTwoHosts) {
    SetUpDrive();
    auto a = HostA();
    ASSERT_EQ(a->reserveDrive(), 0);
    EXPECT_TRUE(ZQScsiTapeDrivePeer::Reserved(*a));
    // The drive is already reserved, so asking again succeeds without a second command.
    uint64_t const reserves = Reserves();
    EXPECT_EQ(a->reserveDrive(), 0);
    EXPECT_EQ(Reserves(), reserves);

    // Host B must fail on the reserve and on a plain write, and a refused reserve must not leave B
    // believing it holds the drive.
    EXPECT_EQ(AsHostB([](ZQScsiTapeDrive& b) {
                  if (b.reserveDrive() != 1 || DriveError(b) != MMErr::kReservationConflict ||
                      ZQScsiTapeDrivePeer::Reserved(b))
                      return 1;
                  if (Write(b) != 1 || DriveError(b) != MMErr::kReservationConflict) return 2;
                  return 0;
              }),
              0);

    // Closing gives the reservation back, which B proves by reserving and releasing the drive
    // itself.
    a->close();
    EXPECT_FALSE(ZQScsiTapeDrivePeer::Reserved(*a));
    EXPECT_EQ(AsHostB([](ZQScsiTapeDrive& b) { return b.reserveDrive() == 0 && b.releaseDrive() == 0 ? 0 : 1; }), 0);
}

TEST_F(DriveReserveTest, OtherReserveFailuresBecome46009) {
    SetUpDrive();
    auto a = HostA();
    // The implementation fails with 764 and its own text. The drive keeps the text but turns the
    // number into 46009, whereas a conflict, as in the test before, keeps its own number.
    m_impl->refuse = {"ReserveDrive"};
    std::string text;
    EXPECT_EQ(a->reserveDrive(), 1);
    EXPECT_EQ(DriveError(*a, &text), 46009);
    EXPECT_EQ(text, "ReserveDrive refused");
    EXPECT_FALSE(ZQScsiTapeDrivePeer::Reserved(*a));
}

TEST_F(DriveReserveTest, ReleaseFailureKeepsTheReservationForClose) {
    // The wait inside close is checked to the exact millisecond, which a running clock would not
    // allow.
    zqcontrol::Clock::SetManual();
    SetUpDrive();
    auto a = HostA();
    ASSERT_EQ(a->reserveDrive(), 0);
    m_impl->refuse = {"ReleaseDrive"};
    // A refused release leaves the flag set, because the drive still holds the reservation. The
    // next reserve therefore succeeds without a command.
    EXPECT_EQ(a->releaseDrive(), 1);
    EXPECT_EQ(DriveError(*a), MMErr::kTapeHardwareError);
    EXPECT_TRUE(ZQScsiTapeDrivePeer::Reserved(*a));
    uint64_t const reserves = Reserves();
    EXPECT_EQ(a->reserveDrive(), 0);
    EXPECT_EQ(Reserves(), reserves);

    EvDebug::ClearRecentLines();
    uint64_t const start = ZqTime::NowMs();
    // close tries the release five times, logging each failure, and spends 15000 ms on them, 3000
    // per attempt on average. After the last it drops the flag although the release never
    // succeeded.
    a->close();
    EXPECT_EQ(ZqTime::NowMs() - start, 15000u);
    EXPECT_EQ(CountLoggedLinesEnding("ERROR: Couldn't Release Drive using SCSI Release Command"), 5u);
    EXPECT_FALSE(ZQScsiTapeDrivePeer::Reserved(*a));
}

TEST_F(DriveReserveTest, ResetLeavesNoReservationClaimedThatIsGone) {
    // When the reset is refused, the drive checks by a reserve followed by a release. If both
    // work, the reset counts as done and no reservation is left. If the reserve fails, the flag
    // stays as it was, here true. If only the release fails, the flag becomes true even though it
    // was false before, because the reserve did take hold.
    struct Case {
        char const* name;
        std::set<std::string> refuse;
        bool reservedBefore;
        int result;
        char const* text;  // of the error, none when 0
        bool reservedAfter;
        char const* line;
    } const cases[] = {
        {"reset done", {}, true, 0, nullptr, false, nullptr},
        {"reset refused, verified", {"ResetDrive"}, true, 0, nullptr, false,
         "Successfully verified that Device Reset to drive was successful by sending SCSI Reserve and Release "
         "Commands."},
        {"reset and reserve refused", {"ResetDrive", "ReserveDrive"}, true, 1, "ReserveDrive refused", true,
         "Verified that Device Reset to drive actually failied by sending SCSI Reserve Command which also failed."},
        {"release refused", {"ResetDrive", "ReleaseDrive"}, false, 1, "ReleaseDrive refused", true,
         "While verifying that Device Reset to drive failed, SCSI Release Command to drive failed even though SCSI "
         "Reserve Command succeeded."},
    };
    SetUpDrive();
    auto a = HostA();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_impl->refuse.clear();
        if (c.reservedBefore) {
            ASSERT_EQ(a->reserveDrive(), 0);
        }
        // Holds for the last case only because every round ends with a release.
        ASSERT_EQ(ZQScsiTapeDrivePeer::Reserved(*a), c.reservedBefore);
        // The refusals come after the reserve above, which they would otherwise make fail too.
        m_impl->refuse = c.refuse;
        EvDebug::ClearRecentLines();
        std::string text;
        EXPECT_EQ(a->resetDrive(), c.result);
        EXPECT_EQ(DriveError(*a, &text), c.text ? MMErr::kTapeHardwareError : 0);
        if (c.text) {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_EQ(ZQScsiTapeDrivePeer::Reserved(*a), c.reservedAfter);
        if (c.line) {
            EXPECT_TRUE(LoggedLineEnding(c.line));
        }
        // A reservation that is gone is taken again, one that stands is not asked for twice.
        m_impl->refuse.clear();
        a->checkStatus();  // a reset's unit attention, heard
        uint64_t const reserves = Reserves();
        EXPECT_EQ(a->reserveDrive(), 0);
        // A standing reservation costs no command and a lost one costs exactly one, so the count
        // shows whether the flag told the truth.
        EXPECT_EQ(Reserves() - reserves, c.reservedAfter ? 0u : 1u);
        EXPECT_EQ(a->releaseDrive(), 0);
        a->checkStatus();
    }
}

TEST_F(DriveReserveTest, PersistentWrappersRecodeRegistrationAndQueryFailures) {
    // Registration and reservation query turn a hardware error into 51002, while a conflict on
    // registration keeps its number. Listing keys, reserving and clearing pass the
    // implementation's number through unchanged.
    struct Case {
        char const* name;
        char const* libraryOp;
        ZqTapeRaise raise;
        int64_t expect;
        std::function<int(ZQScsiTapeDrive&)> call;
    } const cases[] = {
        {"register conflict", op::kOpPersistentReserveOut, ZqTapeRaise::ReservationConflict,
         MMErr::kReservationConflict, [](ZQScsiTapeDrive& d) { return d.PR_register("ZQ010203", true); }},
        {"register hardware", op::kOpPersistentReserveOut, ZqTapeRaise::HardwareError, 51002,
         [](ZQScsiTapeDrive& d) { return d.PR_register("ZQ010203", true); }},
        {"query hardware", op::kOpPersistReserveIn, ZqTapeRaise::HardwareError, 51002,
         [](ZQScsiTapeDrive& d) {
             std::string k;
             unsigned long t = 0;
             return d.PR_queryRsrv(k, t);
         }},
        {"keys hardware", op::kOpPersistReserveIn, ZqTapeRaise::HardwareError, MMErr::kTapeHardwareError,
         [](ZQScsiTapeDrive& d) {
             std::vector<std::string> keys;
             return d.PR_queryRegKey(keys);
         }},
        {"reserve hardware", op::kOpPersistentReserveOut, ZqTapeRaise::HardwareError, MMErr::kTapeHardwareError,
         [](ZQScsiTapeDrive& d) { return d.PR_reserve("ZQ010203"); }},
        {"clear hardware", op::kOpPersistentReserveOut, ZqTapeRaise::HardwareError, MMErr::kTapeHardwareError,
         [](ZQScsiTapeDrive& d) { return d.PR_clear("ZQ010203", "", ZQScsiTapeDrive::PR_CLS_CLEAR); }},
    };
    SetUpDrive();
    auto a = HostA();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Armed anew in each round, so the first matching library call after this line is the one
        // that fails.
        ZqTapeLab::FailNth(c.libraryOp, 1, c.raise, 4, 0x44, 0);
        std::string impl;
        EXPECT_EQ(c.call(*a), 1);
        std::string text;
        EXPECT_EQ(DriveError(*a, &text), c.expect);
        // The recoding happens in the drive object alone: where it reports 51002, the
        // implementation still holds kTapeHardwareError, and the text is the same in both.
        EXPECT_EQ(m_impl->GetLastErrorCode(impl),
                  static_cast<unsigned long>(c.expect == 51002 ? MMErr::kTapeHardwareError : c.expect));
        EXPECT_EQ(text, impl);
    }
}

TEST_F(DriveReserveTest, ForcedPersistentReservationBetweenTwoHosts) {
    SetUpDrive();
    auto a = HostA();
    std::string keyA;
    // With no holder the order is register, query, reserve. Registering comes first because a
    // persistent reservation can be made only by a registered host.
    ASSERT_EQ(a->doForcePR_Reserve(1, 2, 3, keyA), 0);
    EXPECT_EQ(keyA, "ZQ010203");
    EXPECT_EQ(m_impl->calls,
              (std::vector<std::string>{"Register_PR ZQ010203 ignore", "QueryPRRsrv", "Reserve_PR ZQ010203"}));

    m_impl->calls.clear();
    EvDebug::ClearRecentLines();
    // 101 modulo 100 is 1, so this is the same key again. The query finds it as the holder and the
    // reserve step is left out.
    ASSERT_EQ(a->doForcePR_Reserve(101, 2, 3, keyA), 0);
    EXPECT_EQ(m_impl->calls, (std::vector<std::string>{"Register_PR ZQ010203 ignore", "QueryPRRsrv"}));
    EXPECT_TRUE(LoggedLineEnding("Reservation on the drive already exists from this host"));

    EXPECT_EQ(AsHostB([](ZQScsiTapeDrive& b) {
                  if (Write(b) != 1 || DriveError(b) != MMErr::kReservationConflict) return 1;
                  std::string key;
                  // B takes the drive while A holds it, which is what makes this call forced; from
                  // here on A is the one shut out.
                  if (b.doForcePR_Reserve(4, 5, 6, key) != 0 || key != "ZQ040506") return 2;
                  return 0;
              }),
              0);

    m_impl->calls.clear();
    EXPECT_EQ(Write(*a), 1);
    EXPECT_EQ(DriveError(*a), MMErr::kReservationConflict);
    EvDebug::ClearRecentLines();
    // B's takeover ended A's hold, so releasing with A's old key has to fail and be logged with
    // that key.
    EXPECT_NE(a->doPR_Release(keyA), 0);
    EXPECT_TRUE(LoggedLineEnding("Failed to release reservation and registrations for key ZQ010203  on the drive."));
    EXPECT_EQ(AsHostB([](ZQScsiTapeDrive& b) { return b.doPR_Release("ZQ040506"); }), 0);

    // Host B's key is still registered; pre-empting it again is A's turn now.
    EXPECT_EQ(AsHostB([](ZQScsiTapeDrive& b) {
                  std::string key;
                  return b.doForcePR_Reserve(4, 5, 6, key);
              }),
              0);
    m_impl->calls.clear();
    ASSERT_EQ(a->doForcePR_Reserve(1, 2, 3, keyA), 0);
    // With a foreign holder the third step is Clear_PR, given A's key and B's, in place of
    // Reserve_PR. The write after it shows that this one call also makes A the holder.
    EXPECT_EQ(m_impl->calls, (std::vector<std::string>{"Register_PR ZQ010203 ignore", "QueryPRRsrv",
                                                       "Clear_PR ZQ010203 ZQ040506 4"}));
    EXPECT_EQ(Write(*a), 0);

    // The key made from 7, 8, 9 is not the one holding the drive, yet no registration may be left
    // afterwards.
    EXPECT_EQ(a->doForcePR_Clear(7, 8, 9), 0);
    // The leftover entry proves that the query empties the list rather than adding to it.
    std::vector<std::string> keys = {"x"};
    EXPECT_EQ(a->PR_queryRegKey(keys), 0);
    EXPECT_TRUE(keys.empty());
}

TEST_F(DriveReserveTest, ForcedReservationStopsWhenTheRegistrationFails) {
    SetUpDrive();
    auto a = HostA();
    ZqTapeLab::FailNth(op::kOpPersistentReserveOut, 1, ZqTapeRaise::HardwareError, 4, 0x44, 0);
    std::string key;
    EvDebug::ClearRecentLines();
    EXPECT_EQ(a->doForcePR_Reserve(1, 2, 3, key), 1);
    // The key is handed out even on failure, since it is built before the registration is tried.
    EXPECT_EQ(key, "ZQ010203");
    EXPECT_EQ(DriveError(*a), 51002);
    EXPECT_EQ(m_impl->calls, (std::vector<std::string>{"Register_PR ZQ010203 ignore"}));
    EXPECT_TRUE(LoggedLineEnding("Could not register with the drive for reservation"));

    // A failing query, unlike a failing registration, does not stop the sequence: the drive goes
    // on to reserve, answers 0, and the query's error is not left behind.
    ZqTapeLab::FailNth(op::kOpPersistReserveIn, 1, ZqTapeRaise::HardwareError, 4, 0x44, 0);
    m_impl->calls.clear();
    EXPECT_EQ(a->doForcePR_Reserve(1, 2, 3, key), 0);
    EXPECT_EQ(DriveError(*a), 0);
    EXPECT_EQ(m_impl->calls.back(), "Reserve_PR ZQ010203");
    EXPECT_EQ(a->doPR_Release(key), 0);
}

}  // namespace
