// ZqTapeLab with two hosts on one lab (two processes with their own platform homes): SCSI-2
// and persistent reservations, and commands of many processes that stay whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/config/ZQPlatformInfo.h"
#include "tests/platform/scsi/TapeLabFixture.h"

using namespace tapetest;

namespace {

// Exit codes of a host's step.
constexpr int kDone = 0;
constexpr int kConflict = 1;
constexpr int kOther = 2;

// The empty `what` is tested first, because Try leaves it empty on a normal return. After that the
// exception's exact class decides, so a pending unit attention or any failure other than a
// reservation conflict ends as kOther and can't pass for a conflict.
int Code(Outcome const& o) {
    if (o.what.empty()) return kDone;
    return o.what == Name<ZqTapeReservationConflict>() ? kConflict : kOther;
}

}  // namespace

// The hosts share one lab because ZQ_TAPE_LAB is set in the parent and inherited by each child,
// while ZQ_PLATFORM_HOME is set anew inside each child. Nothing but the lab carries state from one
// As call to the next, as each step gets a new process and a newly opened tape.
class TapeHostsTest : public TapeLabTest {
protected:
    void SetUp() override {
        // The base SetUp must come first: it unsets ZQ_TAPE_LAB, so a value set earlier would be
        // lost. The cartridge is then inserted with the variable already pointing at m_lab.
        TapeLabTest::SetUp();
        m_lab = Home() + "/tapelab";
        ::setenv("ZQ_TAPE_LAB", m_lab.c_str(), 1);
        Insert();
    }
    void TearDown() override {
        ::unsetenv("ZQ_TAPE_LAB");
        TapeLabTest::TearDown();
    }

    // Runs the step as host `host`, in a process of its own with its own platform home.
    int As(std::string const& host, std::function<int(ZqTapePT&)> const& step) {
        // 90, 91 and 92 report that the host itself could not be set up: its name was not stored,
        // the tape did not open, or the drive object answers to another name. No test here expects
        // one of them, so such a failure can't look like a step's result.
        return InChild([&] {
            std::string const home = PathIn(host);
            ::mkdir(home.c_str(), 0700);
            ::setenv("ZQ_PLATFORM_HOME", home.c_str(), 1);
            ZQPlatformInfo info;
            // setString answers nonzero for success. The name is stored after ZQ_PLATFORM_HOME is
            // switched, so that it lands in this host's own settings.
            if (!info.setString(ZqRegNames::kCargohost, ZqRegNames::kHostName, host.c_str())) return 90;
            std::unique_ptr<ZqTapePT> tape;
            if (!Try([&] { tape = OpenTape(); }).what.empty()) return 91;
            // Reservations are told apart by initiator name. If two hosts came out with the same
            // one, the conflict tests would be checking a single host against itself.
            if (tape->getInitiator() != host) return 92;
            return step(*tape);
        });
    }
    static int One(std::function<void()> const& f) { return Code(Try(f)); }

    std::string m_lab;
};

TEST_F(TapeHostsTest, Scsi2ReservationHoldsOffTheOtherHostUntilReleasedOrReset) {
    auto reserve = [](ZqTapePT& t) { return One([&] { t.ReserveDrive(); }); };
    EXPECT_EQ(As("hostA", reserve), kDone);
    // The process that took the reservation has already ended, so this also shows that the
    // reservation belongs to the host's name and outlives the process.
    EXPECT_EQ(As("hostA", reserve), kDone) << "a holder reserves again";
    EXPECT_EQ(As("hostB", [](ZqTapePT& t) {
                  unsigned char sense[64];
                  // Each result becomes one base 3 digit, first call leftmost. Reserve, write and
                  // forward file marks conflict while testUnitReady passes, which gives the digits
                  // 1110, or 27 + 9 + 3 + 0 = 39.
                  int r = One([&] { t.ReserveDrive(); });
                  r = r * 3 + One([&] { Write(t, "x"); });
                  r = r * 3 + One([&] { t.forwardFileMarks(1); });
                  r = r * 3 + One([&] { t.testUnitReady(sense, 64); });
                  return r;  // base 3, so that it fits an exit status
              }),
              1 * 27 + 1 * 9 + 1 * 3 + kDone);
    EXPECT_EQ(As("hostA", [](ZqTapePT& t) { return One([&] { t.ReleaseDrive(); }); }), kDone);
    EXPECT_EQ(As("hostB", reserve), kDone);
    EXPECT_EQ(As("hostA", [](ZqTapePT& t) { return One([&] { Write(t, "x"); }); }), kConflict);
    // hostB holds the drive at this point, yet the reset from hostA goes through: a reset is not
    // held back by another host's reservation.
    EXPECT_EQ(As("hostA", [](ZqTapePT& t) { return One([&] { t.ResetDrive(); }); }), kDone);
    EXPECT_EQ(As("hostA",
                 [&](ZqTapePT& t) {
                     unsigned char sense[64];
                     // A reset leaves a unit attention for the host's next command. Fetching it
                     // here keeps the reserve below from being the command that meets it.
                     t.testUnitReady(sense, 64);  // the reset, heard
                     return reserve(t);
                 }),
              kDone)
        << "the reset freed the drive";
    EXPECT_EQ(As("hostB", [](ZqTapePT& t) {
                  unsigned char sense[64];
                  t.testUnitReady(sense, 64);
                  // In fixed-format sense data byte 2 carries the sense key and byte 12 the
                  // additional code; 6 with 0x29 is the unit attention for a power-on or reset.
                  // hostA has already taken its own notice, so the notice is kept for each host
                  // separately.
                  return sense[2] == 6 && sense[12] == 0x29 ? kDone : kOther;
              }),
              kDone);
}

TEST_F(TapeHostsTest, PersistentReservationPreemptedByTheOtherHost) {
    using PT = ZqTapePT;
    // `key` is the key the host is registered under, empty while it has none, and `sa` is the key
    // acted on: the new one when registering, the victim's when preempting.
    auto out = [](PT& t, std::string const& key, std::string const& sa, PT::_PR_OP op) {
        return One([&] { t.persistentReserveOut(key, sa, op, PT::PR_EXCLUSIVE_ACCESS); });
    };
    EXPECT_EQ(As("hostA", [&](PT& t) {
                  return out(t, "", "KEYA0001", PT::PR_REGISTER) * 10 + out(t, "KEYA0001", "", PT::PR_RESERVE);
              }),
              0);
    EXPECT_EQ(As("hostB", [&](PT& t) { return One([&] { Write(t, "x"); }); }), kConflict);
    EXPECT_EQ(As("hostB", [&](PT& t) {
                  // Registering works while A holds the drive, reserving does not, and preempting
                  // with A's key does. The decimal digits are 0, 1, 0, so the result is 10.
                  int r = out(t, "", "KEYB", PT::PR_REGISTER);
                  r = r * 10 + out(t, "KEYB", "", PT::PR_RESERVE);  // held by A
                  r = r * 10 + out(t, "KEYB", "KEYA0001", PT::PR_PREEMPT);
                  return r;
              }),
              10);
    EXPECT_EQ(As("hostA", [&](PT& t) {
                  // The preempt removed A's registration along with its reservation. Both the
                  // write and the release under the old key conflict, giving 1 * 10 + 1 = 11.
                  int r = One([&] { Write(t, "x"); });
                  r = r * 10 + out(t, "KEYA0001", "", PT::PR_RELEASE);
                  return r;
              }),
              11);
    EXPECT_EQ(As("hostA", [&](PT& t) {
                  unsigned long long generation = 0;
                  // The stale entry shows that the call replaces the vector's contents and does
                  // not append to them.
                  std::vector<std::string> keys = {"stale"};
                  std::vector<unsigned char> types;
                  t.persistReserveIn(true, generation, keys, types);
                  // The generation counts changes of registrations: A's register, B's register and
                  // B's preempt make 3. Reserve commands, granted or refused, don't raise it.
                  if (keys != std::vector<std::string>{"KEYB"} || generation != 3) return 3;
                  t.persistReserveIn(false, generation, keys, types);
                  // With false the call answers the reservation and not the list of registered
                  // keys; 3 is the standard's code for exclusive access.
                  if (keys != std::vector<std::string>{"KEYB"} || types != std::vector<unsigned char>{3}) return 4;
                  t.ResetDrive();
                  unsigned char sense[64];
                  t.testUnitReady(sense, 64);
                  // Unlike the SCSI-2 reservation in the test above, a persistent one is still
                  // there after the reset.
                  t.persistReserveIn(false, generation, keys, types);
                  return keys.size() == 1 ? kDone : 5;  // survives a reset
              }),
              kDone);
    EXPECT_EQ(As("hostB", [&](PT& t) {
                  unsigned char sense[64];
                  t.testUnitReady(sense, 64);  // the reset
                  int r = out(t, "KEYB", "", PT::PR_RELEASE);
                  // A reservation key is 8 bytes long, so KEYA0001 just fits and this 9-byte one
                  // is refused. Sense key 5 with 0x26 means an illegal request with an invalid
                  // field in the parameter list.
                  Outcome const tooLong = Try([&] { t.persistentReserveOut("", "NINEBYTES", PT::PR_REGISTER_IGNORE,
                                                                           PT::PR_EXCLUSIVE_ACCESS); });
                  if (tooLong.key != 5 || tooLong.asc != 0x26) return 7;
                  return r;
              }),
              kDone);
    // After B's release a host without a registration may write again.
    EXPECT_EQ(As("hostA", [&](PT& t) { return One([&] { Write(t, "free"); }); }), kDone);
}

TEST_F(TapeHostsTest, CommandsOfManyProcessesStayWhole) {
    constexpr int kPerProcess = 25;
    std::vector<pid_t> children;
    // All three children are started before the first wait, so that their writes can overlap.
    for (char const* host : {"hostA", "hostB", "hostC"}) {
        pid_t const pid = ::fork();
        if (pid == 0) {
            int const r = As(host, [&](ZqTapePT& t) {
                // Host and counter make each record's text unique, which lets the parent count
                // records by their contents.
                for (int i = 0; i < kPerProcess; ++i)
                    if (Write(t, std::string(host) + "-" + std::to_string(i)) <= 0) return kOther;
                return kDone;
            });
            ::_exit(r);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDone);
    }
    auto tape = OpenTape();
    tape->rewind();
    std::set<std::string> seen;
    // A read of zero bytes ends the loop. With 3 * 25 = 75 distinct texts written, a lost record
    // lowers the size of the set and a split one raises it.
    for (std::string r; !(r = Read(*tape)).empty();) seen.insert(r);
    EXPECT_EQ(seen.size(), 3u * kPerProcess);
}
