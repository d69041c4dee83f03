// ZqTapeDriveHold: a drive another live process holds keeps its cartridge and its head for
// that process; its holder's own commands pass, and the hold goes when the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/scsi/ZqTapeDriveHold.h"
#include "tests/platform/scsi/TapeLabFixture.h"

using namespace tapetest;

namespace {

// A child process that holds the drive until it is killed.
class HoldingChild {
public:
    HoldingChild() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            ZqTapeDriveHold hold;
            ZqTapeDriveHolder me, other;
            me.drive = kDrive;
            me.jobId = 77;
            me.volumeId = 3;
            me.barcode = kBarcode;
            me.writing = true;
            char const ok = hold.Take(me, other) ? 1 : 0;
            if (::write(fds[1], &ok, 1) != 1) ::_exit(2);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char ok = 0;
        m_held = ::read(fds[0], &ok, 1) == 1 && ok == 1;
        ::close(fds[0]);
    }
    ~HoldingChild() { Kill(); }
    HoldingChild(HoldingChild const&) = delete;
    HoldingChild& operator=(HoldingChild const&) = delete;

    bool Held() const { return m_held; }
    pid_t Pid() const { return m_pid; }
    // SIGKILL: the process gets no chance to let anything go itself.
    void Kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    bool m_held = false;
};

}  // namespace

class TapeDriveHoldTest : public TapeLabTest {
protected:
    void SetUp() override {
        TapeLabTest::SetUp();
        Insert();
        auto t = OpenTape();
        unsigned char sense[64];
        t->testUnitReady(sense, sizeof sense);
        Write(*t, "first");
        Write(*t, "second");
        t->rewind();
        Read(*t);
    }
};

TEST_F(TapeDriveHoldTest, AnotherProcessNeitherMovesTheHeadNorTheCartridgeOfAHeldDrive) {
    HoldingChild child;
    ASSERT_TRUE(child.Held());
    std::string const line = "Drive d0 is held by job 77 writing volume 3 (C00001), process " + std::to_string(child.Pid());
    auto const holder = ZqTapeDriveHold::HeldElsewhere(ZqTapeLab::DriveFolder(kDrive));
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->Line(), line);

    struct Case {
        char const* name;
        std::function<void()> command;
    };
    Case const cases[] = {
        {"rewind", [] { OpenTape()->rewind(); }},
        {"read", [] { Read(*OpenTape()); }},
        {"write", [] { Write(*OpenTape(), "over"); }},
        {"space", [] { OpenTape()->forwardFileMarks(1); }},
        {"unload", [] { OpenTape()->unload(); }},
        {"load", [] { OpenTape()->load(); }},
        {"eject", [] { ZqTapeLab::Eject(kDrive); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The drive as the holder left it: its cartridge, one block past the start.
        std::string const state = ZqTapeLab::StateText(kDrive);
        std::string const position = FileText(ZqTapeLab::DriveFolder(kDrive) + "/position");
        Outcome const o = Try(c.command);
        EXPECT_EQ(o.what, Name<ZqTapeReservationConflict>()) << o.message;
        EXPECT_NE(o.message.find(line), std::string::npos) << o.message;
        EXPECT_EQ(ZqTapeLab::CartridgeIn(kDrive), kBarcode);
        EXPECT_EQ(FileText(ZqTapeLab::DriveFolder(kDrive) + "/position"), position);
        EXPECT_EQ(ZqTapeLab::StateText(kDrive).find("loaded = 1"), state.find("loaded = 1"));
    }
    // Moving a cartridge is refused in the user's words.
    EXPECT_EQ(Try([] { ZqTapeLab::Eject(kDrive); }).message,
              std::string("Cannot eject ") + kBarcode + " from drive " + kDrive + ": " + line);
    EXPECT_EQ(Try([] { ZqTapeLab::Insert(kDrive, "C00002"); }).message,
              std::string("Cannot insert C00002 into drive ") + kDrive + ": " + line);
    // A second hold in this process is refused too, naming the holder.
    ZqTapeDriveHold mine;
    ZqTapeDriveHolder me, other;
    me.drive = kDrive;
    EXPECT_FALSE(mine.Take(me, other));
    EXPECT_EQ(other.Line(), line);

    // The holder's end lets the drive go: nothing it left behind holds it.
    child.Kill();
    EXPECT_FALSE(ZqTapeDriveHold::HeldElsewhere(ZqTapeLab::DriveFolder(kDrive)));
    EXPECT_EQ(Try([] { OpenTape()->rewind(); }).what, "");
    EXPECT_TRUE(ZqTapeLab::Eject(kDrive));
}

TEST_F(TapeDriveHoldTest, TheHoldersOwnCommandsPassAndItsReleaseFreesTheDrive) {
    ZqTapeDriveHold hold;
    ZqTapeDriveHolder me, other;
    me.drive = kDrive;
    me.jobId = 5;
    ASSERT_TRUE(hold.Take(me, other));
    EXPECT_FALSE(ZqTapeDriveHold::HeldElsewhere(ZqTapeLab::DriveFolder(kDrive)));
    EXPECT_EQ(Try([] { OpenTape()->rewind(); }).what, "");
    // Another process is refused while the hold stands, and passes once it is released.
    EXPECT_EQ(InChild([] { return Try([] { OpenTape()->rewind(); }).what == Name<ZqTapeReservationConflict>() ? 0 : 1; }),
              0);
    hold.Release();
    EXPECT_EQ(InChild([] { return Try([] { OpenTape()->rewind(); }).what.empty() ? 0 : 1; }), 0);
}
