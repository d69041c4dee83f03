// ZQUnixTapeImpl between two hosts: a SCSI-2 reservation keeps the other out; a persistent one is preempted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace {

// Action codes for the third argument of Clear_PR. A release passes an empty second key.
constexpr unsigned char kRelease = 2;
// A preempt names the key of the holder to be displaced as the second argument.
constexpr unsigned char kPreempt = 4;

// Host B: a platform home of its own (and so a host name and drive lock of its own) on the
// same lab, in a second process. Its steps answer 0, or the number of the step that failed.
class TapeHostsTest : public TapeLabTest {
protected:
    // The device is opened inside the child, so that it picks up host B's home. 100 marks a failed
    // open and stays clear of the step numbers. The steps work on the child's copy of captured
    // variables: what they write to done never reaches the parent, and only the exit code comes
    // back.
    template <class Steps>
    int AsHostB(Steps&& steps) {
        return InHostB([&] {
            ZQUnixTapeImpl b(kDevice, 0, 22);
            if (!b.IsValid()) return 100;
            return steps(b);
        });
    }
    // The call under test is evaluated as the argument, before the body runs, so the error read
    // here is the one that call left.
    static bool Fails(bool ok, ZQBaseTapeImpl& impl, int64_t code) {
        std::string text;
        return !ok && impl.GetLastErrorCode(text) == static_cast<unsigned long>(code);
    }
};

TEST_F(TapeHostsTest, ScsiTwoReservationKeepsTheOtherHostOut) {
    SetUpDrive();
    auto a = Loaded();
    ASSERT_TRUE(a->ReserveDrive());

    EXPECT_EQ(AsHostB([](ZQUnixTapeImpl& b) {
                  auto const data = Bytes(512, 1);
                  unsigned long done = 0;
                  uint64_t const polls = zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpTestUnitReady);
                  if (!Fails(b.ReserveDrive(), b, MMErr::kReservationConflict)) return 1;
                  // A conflict is final: no wait for the unit and no second attempt.
                  if (zqcontrol::Faults::CallCount(zqcontrol::scsi::kOpTestUnitReady) != polls) return 2;
                  if (!Fails(b.DoWrite(data.data(), data.size(), done, 0), b, MMErr::kReservationConflict)) return 3;
                  if (!Fails(b.DoForwardFileMark(1, 0), b, MMErr::kReservationConflict)) return 4;
                  return 0;
              }),
              0);

    ASSERT_TRUE(a->ReleaseDrive());
    // Host B's process ends without releasing. The reservation belongs to the host and outlives
    // the process, so the next attempt by A meets a conflict until ResetDrive clears it.
    EXPECT_EQ(AsHostB([](ZQUnixTapeImpl& b) { return b.ReserveDrive() ? 0 : 1; }), 0);
    EXPECT_TRUE(Fails(a->ReserveDrive(), *a, MMErr::kReservationConflict));
    ASSERT_TRUE(a->ResetDrive());
    EXPECT_TRUE(a->ReserveDrive());
    EXPECT_TRUE(a->ReleaseDrive());
}

TEST_F(TapeHostsTest, PersistentReservationPreemptedByTheOtherHost) {
    SetUpDrive();
    auto a = Loaded();
    auto const data = Bytes(512, 2);
    unsigned long done = 0;
    // A key has to be registered before it can hold the reservation.
    ASSERT_TRUE(a->Register_PR("AKEY0001", false));
    ASSERT_TRUE(a->Reserve_PR("AKEY0001"));
    std::string key;
    unsigned long type = 0;
    ASSERT_TRUE(a->QueryPRRsrv(key, type));
    EXPECT_EQ(key, "AKEY0001");
    EXPECT_EQ(type, 3u);

    EXPECT_EQ(AsHostB([&](ZQUnixTapeImpl& b) {
                  if (!b.Register_PR("BKEY0001", false)) return 1;
                  // Registering alone does not let B write while A holds the reservation.
                  if (!Fails(b.DoWrite(data.data(), data.size(), done, 0), b, MMErr::kReservationConflict)) return 2;
                  // Preempting does two things at once: B becomes the holder and A's key loses its
                  // registration. That is why A can then neither write nor release.
                  if (!b.Clear_PR("BKEY0001", "AKEY0001", kPreempt)) return 3;
                  return 0;
              }),
              0);

    EXPECT_TRUE(Fails(a->DoWrite(data.data(), data.size(), done, 0), *a, MMErr::kReservationConflict));
    EXPECT_TRUE(Fails(a->Clear_PR("AKEY0001", "", kRelease), *a, MMErr::kReservationConflict));

    EXPECT_EQ(AsHostB([&](ZQUnixTapeImpl& b) {
                  std::string held;
                  unsigned long heldType = 0;
                  // This is a new process of host B; the reservation taken by the earlier one is
                  // still in force.
                  if (!b.QueryPRRsrv(held, heldType) || held != "BKEY0001") return 1;
                  if (!b.Clear_PR("BKEY0001", "", kRelease)) return 2;
                  // With no reservation left the query still succeeds, but it leaves the key
                  // string alone. Callers can't take a true answer as proof that someone holds the
                  // drive.
                  held = "untouched";
                  if (!b.QueryPRRsrv(held, heldType) || held != "untouched") return 3;
                  return 0;
              }),
              0);

    std::vector<std::string> keys;
    ASSERT_TRUE(a->QueryPRReg(keys));
    // The release dropped B's reservation but not its registration, and A's key is gone since the
    // preempt. A can write again all the same, because only a reservation keeps it out.
    EXPECT_EQ(keys, std::vector<std::string>{"BKEY0001"});
    EXPECT_TRUE(a->DoWrite(data.data(), data.size(), done, 0));
}

}  // namespace
