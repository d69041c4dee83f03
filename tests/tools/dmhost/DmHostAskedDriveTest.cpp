// dmhost dr restore --ask and the hold of its drive: the operator may change the cartridge
// only while the restore asks for one; once answered, while the restore reads, the lab's tool
// is refused the drive again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/CentralServerDb.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tools/dmhost/DmHostDr.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::kLabDrive;

class DmHostAskedDriveTest : public dmhosttest::LabHostTest {
protected:
    void TearDown() override {
        if (m_keptInput >= 0) {
            ::dup2(m_keptInput, STDIN_FILENO);
            ::close(m_keptInput);
        }
        zqcontrol::Hooks::Erase(zqcontrol::fs::kHookReadBegins);
        dmhosttest::LabHostTest::TearDown();
    }

    static std::pair<int, std::string> LabTool(std::string const& args) {
        return dmhosttest::RunCommand(ZQTAPELAB_BINARY " " + args);
    }

    // The lab's tool puts the cartridge into the drive, from within a read of the drive, whose
    // lock the reader holds: "refused" when the hold turned it away, "let through" when it went
    // on to wait for the drive's lock (it is then killed).
    static std::string InsertFromWithinARead(std::string const& barcode) {
        pid_t const pid = ::fork();
        if (pid == 0) {
            int const null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(ZQTAPELAB_BINARY, ZQTAPELAB_BINARY, "insert", kLabDrive, barcode.c_str(), nullptr);
            ::_exit(127);
        }
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? "refused" : "ended otherwise";
            std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
            std::string where;
            if (std::getline(wchan, where) && where.find("setlk") != std::string::npos) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                return "let through";
            }
            std::this_thread::yield();
        }
    }

    // The answers given on the standard input, as the user types them; the test's own input
    // comes back at its end.
    void Answer(std::string const& answers) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ASSERT_EQ(::write(p[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
        ::close(p[1]);
        if (m_keptInput < 0) m_keptInput = ::dup(STDIN_FILENO);
        // With no standard input of its own the pipe's read end may already be it.
        if (p[0] != STDIN_FILENO) {
            ::dup2(p[0], STDIN_FILENO);
            ::close(p[0]);
        }
    }

    int m_keptInput = -1;
};

// The restore asks for T1 with the drive empty; the operator puts it in with the lab's tool
// and answers; at the first read of the cartridge after the answer the tool tries to put
// another one in, and is refused. The restore comes back whole.
TEST_F(DmHostAskedDriveTest, OnceAnsweredTheRestoreHoldsItsDriveAgainstTheOperator) {
    AddCartridge("T1", 8u << 20, 512u << 10);
    fs::path const src = Source("src", 5, 300000);
    int const af = BackUpToTape({"T1"}, src);
    ASSERT_GT(af, 0);
    fs::remove(centraldb::DatabasePath());
    std::string const db = Dir("cat").string();
    Load("T1");
    {
        dmhost::DrCatalogOptions o;
        o.tapeDrive = kLabDrive;
        o.db = db;
        std::vector<dmhost::DrArchiveFile> found;
        dmhost::HostError error;
        ASSERT_EQ(dmhost::DrCatalog(o, found, error), 0) << error.text;
    }
    ZqTapeLab::Eject(kLabDrive);

    // The answer waits in the input: the request is met once the operator acted in show.
    Answer("\n");
    std::vector<std::pair<int, std::string>> whileAsked;
    std::vector<std::string> whileReading;
    bool answered = false;
    AddCartridge("T2", 8u << 20, 512u << 10);
    zqcontrol::Hooks::Set(zqcontrol::fs::kHookReadBegins, [&](void const*, std::string_view path) {
        if (answered && whileReading.empty() && path.ends_with("T1.zqtape"))
            whileReading.push_back(InsertFromWithinARead("T2"));
    });
    dmhost::DrRestoreOptions o;
    o.db = db;
    o.afId = static_cast<uint32_t>(af);
    o.tapeDrive = kLabDrive;
    o.ask = true;
    o.to = Dir("out").string();
    o.show = [&](std::string const& text, int) {
        if (text.find("Insert volume with BarCode T1") == std::string::npos || answered) return;
        whileAsked.push_back(LabTool("insert lab0 T1"));
        answered = true;
    };
    dmhost::StreamSummary summary;
    dmhost::HostError error;
    EXPECT_EQ(dmhost::DrRestore(o, summary, error), 0) << error.text;
    ASSERT_EQ(whileAsked.size(), 1u);
    EXPECT_EQ(whileAsked[0].first, 0) << whileAsked[0].second;
    EXPECT_EQ(whileReading, std::vector<std::string>{"refused"});
    EXPECT_EQ(dmhosttest::Tree(Dir("out") / "src"), dmhosttest::Tree(src));
}

}  // namespace
