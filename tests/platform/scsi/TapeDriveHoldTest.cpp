// ZqTapeDriveHold: a drive another live process holds keeps its cartridge and its head for
// that process; its holder's own commands pass, and the hold goes when the process ends.
// Processes that wait for a held drive get it in the order they asked; one that dies or is
// stopped leaves the line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

namespace {

std::atomic<int> g_stopped{0};
void OnStop(int signal) { g_stopped = signal; }

// A child process that waits in the drive's line for job id, says through the pipe when it is
// in line (and what it was told holds the drive), and once it has the drive adds its id to
// the file of turns and lets the drive go. Exit 0 when it had the drive, 3 when stopped.
class WaitingChild {
public:
    WaitingChild(long long id, std::string const& turns) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            struct sigaction sa {};
            sa.sa_handler = OnStop;
            ::sigaction(SIGTERM, &sa, nullptr);
            ZqTapeDriveHold hold;
            ZqTapeDriveHolder me, other;
            me.drive = kDrive;
            me.jobId = id;
            bool const taken = hold.TakeInLine(
                me, other, [] { return g_stopped != 0; },
                [&](ZqTapeDriveHolder const& holder) {
                    std::string const line = holder.Line() + "\n";
                    if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
                });
            if (!taken) ::_exit(3);
            int const f = ::open(turns.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            std::string const turn = std::to_string(id) + "\n";
            if (f < 0 || ::write(f, turn.data(), turn.size()) != static_cast<ssize_t>(turn.size())) ::_exit(2);
            ::close(f);
            hold.Release();
            ::_exit(0);
        }
        ::close(fds[1]);
        m_told = fds[0];
    }
    ~WaitingChild() {
        if (m_told >= 0) ::close(m_told);
        if (m_pid > 0 && m_status < 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    WaitingChild(WaitingChild const&) = delete;
    WaitingChild& operator=(WaitingChild const&) = delete;

    // What the child was told holds the drive, once it stands in line; empty when it was not
    // told within the seconds.
    std::string Told(int seconds = 30) {
        std::string line;
        pollfd p{m_told, POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, seconds * 1000) == 1 && ::read(m_told, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void Signal(int signal) const { ::kill(m_pid, signal); }
    // The exit status, 128 and the signal when one ended it; -1 when the child still waits
    // after a minute.
    int Wait() {
        for (int i = 0; m_status < 0 && i < 60000 / 5; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                ::usleep(5000);
        }
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_told = -1;
    int m_status = -1;
};

}  // namespace

// Five processes line up while another holds the drive: one is killed in line and one is
// stopped by its signal; the holder dies without letting go. The other three get the drive one
// after the other, in the order they asked, each told once who held it when it lined up.
TEST_F(TapeDriveHoldTest, WaitersGetAFreedDriveInTheOrderTheyAskedAndTheDeadLeaveTheLine) {
    HoldingChild holder;
    ASSERT_TRUE(holder.Held());
    std::string const line = "Drive d0 is held by job 77 writing volume 3 (C00001), process " + std::to_string(holder.Pid());
    std::string const turns = (std::filesystem::path(Home()) / "turns").string();
    std::vector<std::unique_ptr<WaitingChild>> waiters;
    // Each starts once the one before stands in line: that is the order they asked in.
    for (long long id = 1; id <= 5; ++id) {
        waiters.push_back(std::make_unique<WaitingChild>(id, turns));
        EXPECT_EQ(waiters.back()->Told(), line) << "waiter " << id;
    }
    waiters[1]->Signal(SIGKILL);
    EXPECT_EQ(waiters[1]->Wait(), 128 + SIGKILL);
    waiters[3]->Signal(SIGTERM);
    EXPECT_EQ(waiters[3]->Wait(), 3);
    EXPECT_TRUE(FileText(turns).empty());
    holder.Kill();
    for (size_t i : {0u, 2u, 4u}) EXPECT_EQ(waiters[i]->Wait(), 0) << "waiter " << i + 1;
    EXPECT_EQ(FileText(turns), "1\n3\n5\n");
    // Nobody is left in line: the drive is taken at once.
    ZqTapeDriveHold hold;
    ZqTapeDriveHolder me, other;
    me.drive = kDrive;
    EXPECT_TRUE(hold.TakeInLine(me, other, [] { return true; }, {}));
    std::vector<std::string> tickets;
    for (auto const& e : std::filesystem::directory_iterator(ZqTapeLab::DriveFolder(kDrive) + "/line"))
        tickets.push_back(e.path().filename().string());
    EXPECT_EQ(tickets, std::vector<std::string>{});
}
