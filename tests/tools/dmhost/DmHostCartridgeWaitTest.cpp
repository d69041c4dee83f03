// dmhost waiting for a cartridge. With one of another platform home under the right barcode,
// restore, verify and backup say at each wait what the cartridge's label carries and give up
// after the counted waits saying so; a signal ends a restore's wait, or dr restore's wait for
// the user, at once with no partly written file left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/tools/dmhost/DmHostLab.h"
#include "tools/dmhost/DmHostDr.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhost::Notice;

constexpr char kMountFails[] = "Cannot mount volume 2 (S2) in drive lab0: the label carries media id ";

// The temporary files of restores below the folder.
std::vector<std::string> PartFiles(fs::path const& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto const& e : fs::recursive_directory_iterator(root))
        if (e.path().extension() == ".part") out.push_back(e.path().string());
    return out;
}

bool StartsWith(std::string const& text, std::string const& head) { return text.rfind(head, 0) == 0; }
bool EndsWith(std::string const& text, std::string const& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class DmHostForeignCartridgeTest : public dmhosttest::LabHostTest {
protected:
    // Archive file 1 spans S1 and S2; then another platform home's S2, labelled in a lab of its
    // own, is copied over this lab's S2.
    void SetUp() override {
        LabHostTest::SetUp();
        for (char const* b : {"S1", "S2"}) AddCartridge(b, 1u << 20, 256u << 10);
        m_src = Source("data", 1, 1200000);
        m_af = BackUpToTape({"S1", "S2"}, m_src);
        ASSERT_EQ(m_af, 1);
        fs::path const lab = Dir("labB");
        auto const [status, out] = dmhosttest::RunDmhost(
            "backup --tape lab0 --barcode S2 --block-kb 32 " + Source("small", 2, 1000).string(),
            "ZQ_PLATFORM_HOME='" + Dir("homeB").string() + "' ZQ_TAPE_LAB='" + lab.string() + "'");
        ASSERT_EQ(status, 0) << out;
        ::setenv("ZQ_TAPE_LAB", lab.c_str(), 1);
        std::string const foreign = tapetest::CartridgePath("S2");
        ::unsetenv("ZQ_TAPE_LAB");
        m_own = tapetest::CartridgePath("S2");
        ASSERT_FALSE(foreign.empty());
        ASSERT_FALSE(m_own.empty());
        fs::copy_file(m_own, Dir("S2.own"));
        fs::copy_file(foreign, m_own, fs::copy_options::overwrite_existing);
    }

    // A notice per wait. Past the third the own S2 comes back, so that a run that would wait
    // on ends, mounted, instead of hanging.
    Notice Collect(std::vector<std::string>& notices) const {
        return [this, &notices](std::string const& line) {
            notices.push_back(line);
            if (notices.size() > 3) fs::copy_file(Dir("S2.own"), m_own, fs::copy_options::overwrite_existing);
        };
    }

    // One line per wait, each naming the cartridge and what its label carries.
    static void ExpectWaitLines(std::vector<std::string> const& notices) {
        ASSERT_EQ(notices.size(), 3u);
        for (size_t n = 1; n <= notices.size(); ++n) {
            SCOPED_TRACE(notices[n - 1]);
            EXPECT_TRUE(StartsWith(notices[n - 1], kMountFails));
            EXPECT_TRUE(EndsWith(notices[n - 1],
                                 "; waiting for the right cartridge (60 s, " + std::to_string(n) + " of 3)"));
        }
    }

    fs::path m_src;
    std::string m_own;
    int m_af = 0;
};

TEST_F(DmHostForeignCartridgeTest, RestoreAndVerifyGiveUpAfterTheCountedWaits) {
    zqcontrol::Clock::SetManual();
    for (bool const verify : {false, true}) {
        SCOPED_TRACE(verify ? "verify" : "restore");
        std::vector<std::string> notices;
        Notice const notice = Collect(notices);
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        fs::path const out = Dir(verify ? "unused" : "out");
        EXPECT_NE(verify ? dmhost::Verify(m_af, summary, error, notice)
                         : dmhost::Restore(m_af, out.string(), summary, error, {}, notice),
                  0);
        ExpectWaitLines(notices);
        EXPECT_EQ(error.code, MMErr::kWrongMediaMounted);
        EXPECT_NE(error.text.find(kMountFails), std::string::npos) << error.text;
        EXPECT_NE(error.text.find(" (gave up after 3 waits)"), std::string::npos) << error.text;
        EXPECT_EQ(PartFiles(out), std::vector<std::string>{});
    }
}

// The backup's volume is the foreign S2 (S1 is full): it waits as a restore does and fails.
TEST_F(DmHostForeignCartridgeTest, ABackupOntoTheCartridgeGivesUpAfterTheCountedWaits) {
    zqcontrol::Clock::SetManual();
    dmhost::BackupOptions o;
    o.tapeDrive = dmhosttest::kLabDrive;
    o.barcodes = {"S1", "S2"};
    o.blockKB = 32;
    o.sources = {Source("more", 3, 1000).string()};
    std::vector<std::string> notices;
    dmhost::StreamSummary summary;
    dmhost::HostError error;
    EXPECT_NE(dmhost::Backup(o, summary, error, {}, Collect(notices)), 0);
    ExpectWaitLines(notices);
    EXPECT_EQ(error.code, MMErr::kWrongMediaMounted);
    EXPECT_NE(error.text.find(kMountFails), std::string::npos) << error.text;
    EXPECT_TRUE(EndsWith(error.text, " (gave up after 3 waits) (archive file 2 is marked failed)")) << error.text;
}

// Each wait is a minute: Ctrl-C during the first ends the restore at once, and the file it
// was writing when it reached the end of S1 goes with it.
TEST_F(DmHostForeignCartridgeTest, ASignalEndsARestoreWaitAndLeavesNoPartFile) {
    fs::path const out = Dir("out");
    dmhosttest::DmhostChild restore(Dir("."), {"restore", "--archive-file", "1", "--to", out.string()});
    ASSERT_TRUE(restore.Until([&] { return restore.Err().find("(60 s, 1 of 3)\n") != std::string::npos; }, 60))
        << restore.Err();
    EXPECT_FALSE(PartFiles(out).empty());
    restore.Signal(SIGINT);
    EXPECT_EQ(restore.Wait(15), 128 + SIGINT) << restore.Err();
    std::string const err = restore.Err();
    EXPECT_NE(err.find("(60 s, 1 of 3)\ndmhost: Reading archive file 1 stopped by SIGINT ("), std::string::npos) << err;
    EXPECT_TRUE(EndsWith(err, " is not put in place) (whole files are in place)\n")) << err;
    EXPECT_EQ(PartFiles(out), std::vector<std::string>{});
    EXPECT_EQ(zqtest::FileText(out / "data/small.txt"), "small data");
}

}  // namespace

namespace {
using DmHostDrWaitTest = dmhosttest::LabHostTest;
}  // namespace

// dr restore --ask waits for the user to put the cartridge in: Ctrl-C ends that wait at once.
TEST_F(DmHostDrWaitTest, ASignalEndsTheWaitForTheUser) {
    AddCartridge("S1", 1u << 20, 256u << 10);
    ASSERT_EQ(BackUpToTape({"S1"}, Source("data", 1, 1000)), 1);
    dmhost::DrCatalogOptions o;
    o.tapeDrive = dmhosttest::kLabDrive;
    o.db = Dir("cat").string();
    std::vector<dmhost::DrArchiveFile> found;
    dmhost::HostError error;
    ASSERT_EQ(dmhost::DrCatalog(o, found, error), 0) << error.text;
    fs::path const out = Dir("out");
    dmhosttest::DmhostChild restore(Dir("."),
                                    {"dr", "restore", "--db", o.db, "--archive-file", "1", "--tape",
                                     dmhosttest::kLabDrive, "--ask", "--to", out.string()},
                                    true);
    ASSERT_TRUE(restore.Until(
        [&] { return restore.Out().find("Insert volume with BarCode S1") != std::string::npos; }, 60))
        << restore.Out() << restore.Err();
    restore.Signal(SIGINT);
    EXPECT_EQ(restore.Wait(15), 128 + SIGINT) << restore.Err();
    EXPECT_EQ(restore.Err(), "dmhost: The wait for cartridge S1 stopped by SIGINT\n");
    EXPECT_EQ(dmhosttest::Tree(out), (std::map<std::string, std::string>{}));
}

// The wait for the user's answer looks for a stop while it waits: a stop that came after the
// last look but before a blocking read began would have left that read waiting for good, as
// no signal interrupts it then. The child stands for the host: its stop flag dies with it.
TEST(DmHostAnswerTest, AnswersAreReadLineByLineAndAStopEndsTheWaitForOne) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EXIT(
        {
            ::alarm(60);  // a wait that never ends fails as killed by SIGALRM
            std::string const answers = "A1\n\nB2";
            if (::write(fds[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size())) ::_exit(2);
            std::string line;
            bool const first = dmhost::ReadAnswerLine(fds[0], line) && line == "A1";
            bool const empty = dmhost::ReadAnswerLine(fds[0], line) && line.empty();
            // B2 has no newline yet: the writer is still open, so the wait goes on until the stop.
            std::thread stopper([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                dmhost::RequestStop(SIGINT);
            });
            bool const stopped = !dmhost::ReadAnswerLine(fds[0], line) && dmhost::StopSignal() == SIGINT;
            stopper.join();
            ::_exit(first && empty && stopped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::close(fds[1]);
    ::close(fds[0]);
}
