// Two dmhost processes on one lab drive: while a backup writes its cartridge, a restore, a
// verify, a `dr catalog` or a second backup started beside it never takes the drive. Each
// either waits, naming the backup that holds the drive, or fails with that line, or runs once
// the backup let the drive go; the backup completes, and the archive file that was on the
// cartridge before and the new one both come back byte for byte. Restores that find the drive
// held wait in line and each get it in turn once it is freed.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hostkit/Noise.h"
#include "platform/control/ZqControl.h"
#include "platform/scsi/ZqTapeDrive.h"
#include "platform/scsi/ZqTapeDriveHold.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::DmhostChild;
using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;

constexpr char kDrive[] = "lab0";
constexpr char kHeldBarcode[] = "T1";
// Every backup of the test fits on the cartridge: none waits for a spare.
constexpr uint64_t kCapacity = uint64_t{4} << 30;
// Long enough that a reader started once the backup holds the drive usually finds it held;
// sparse, so it is made at once.
constexpr uintmax_t kLargeBytes = uintmax_t{64} << 20;
constexpr int kSeconds = 120;

// When the second process starts.
enum class When { Held, Writing };

class DmHostDriveHoldTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ::unsetenv("ZQ_TAPE_LAB");
        ZqTapeCartridgeConfig c;
        c.barcode = kHeldBarcode;
        c.mediaType = 1;
        c.capacity = kCapacity;
        c.earlyWarning = 1 << 20;
        ZqTapeLab::AddCartridge(c);
        WriteFile(Dir("first") / "a.bin", hostkit::Noise(3000000, 1));
        auto const [status, out] = RunDmhost(Backup(Dir("first")));
        ASSERT_EQ(status, 0) << out;
    }

    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    static std::string Backup(fs::path const& src) {
        return "backup --tape " + std::string(kDrive) + " --barcode " + kHeldBarcode + " " + src.string();
    }

    // The writer of the drive when it is the process.
    static std::optional<ZqTapeDriveHolder> HeldBy(pid_t pid) {
        auto h = ZqTapeDriveHold::HeldElsewhere(ZqTapeLab::DriveFolder(kDrive));
        if (!h || !h->writing || h->pid != pid) return std::nullopt;
        return h;
    }

    // A backup of a sparse file of `bytes` to the cartridge, started in its own process and
    // holding the drive once this returns; the holder's line (empty when it never held it).
    std::string StartHoldingBackup(std::optional<DmhostChild>& backup, uintmax_t bytes) {
        fs::path const src = Dir("second");
        WriteFile(src / "large.bin", "");
        fs::resize_file(src / "large.bin", bytes);
        fs::create_directories(Dir("w"));
        backup.emplace(Dir("w"), std::vector<std::string>{"backup", "--tape", kDrive, "--barcode", kHeldBarcode, src.string()});
        std::optional<ZqTapeDriveHolder> holder;
        if (!backup->Until([&] { return (holder = HeldBy(backup->Pid())).has_value(); }, kSeconds)) return {};
        return holder->Line();
    }

    // Whether the process holds the write lock of a database in write-ahead-log mode (the
    // first lock byte of its shared-memory index).
    static bool WritesTheDatabase(pid_t pid) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            std::istringstream words(line);
            std::string n, kind, how, mode, owner, file, start;
            if (words >> n >> kind >> how >> mode >> owner >> file >> start && kind == "POSIX" && mode == "WRITE" &&
                owner == std::to_string(pid) && start == "120")
                return true;
        }
        return false;
    }

    static uintmax_t CartridgeBytes() {
        std::error_code ec;
        uintmax_t const n = fs::file_size(ZqTapeLab::DriveFolder(kDrive) + "/" + kHeldBarcode + ".zqtape", ec);
        return ec ? 0 : n;
    }

    // Compared a block at a time: the large file would take long as one string.
    static bool SameBytes(fs::path const& a, fs::path const& b) {
        std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
        if (!x || !y) return false;
        std::vector<char> p(1 << 20), q(1 << 20);
        for (;;) {
            x.read(p.data(), static_cast<std::streamsize>(p.size()));
            y.read(q.data(), static_cast<std::streamsize>(q.size()));
            if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0)
                return false;
            if (x.gcount() == 0) return true;
        }
    }

    // The archive file a backup made, as its output names it.
    static int AfIdOf(std::string const& out) {
        size_t const at = out.find("archive file ");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 13);
    }

    // Each archive file restores to its source, byte for byte.
    void ExpectRestored(int afId, fs::path const& src) {
        fs::path const out = Dir("check" + std::to_string(afId));
        auto const [status, text] = RunDmhost("restore --archive-file " + std::to_string(afId) + " --to " + out.string());
        ASSERT_EQ(status, 0) << text;
        for (auto const& e : fs::recursive_directory_iterator(src)) {
            if (!e.is_regular_file()) continue;
            EXPECT_TRUE(SameBytes(e.path(), out / src.filename() / e.path().lexically_relative(src)))
                << "archive file " << afId << ": " << e.path();
        }
        fs::remove_all(out);
    }
};

TEST_F(DmHostDriveHoldTest, ACommandBesideABackupNeverTakesItsDrive) {
    struct Case {
        char const* name;
        std::vector<std::string> args;
        When when;
        bool inLine;  // a wait ends with the drive once the backup let it go
    };
    std::string const catalog = Dir("catalog").string();
    Case const cases[] = {
        {"restore", {"restore", "--archive-file", "1", "--to", Dir("out").string()}, When::Held, true},
        {"restore while writing", {"restore", "--archive-file", "1", "--to", Dir("out").string()}, When::Writing,
         true},
        {"verify", {"verify", "--archive-file", "1"}, When::Held, true},
        {"verify while writing", {"verify", "--archive-file", "1"}, When::Writing, true},
        {"dr catalog", {"dr", "catalog", "--tape", kDrive, "--db", catalog}, When::Held, false},
        {"dr catalog while writing", {"dr", "catalog", "--tape", kDrive, "--db", catalog}, When::Writing, false},
        {"a second backup", {"backup", "--tape", kDrive, "--barcode", kHeldBarcode, Dir("first").string()}, When::Held,
         false},
    };
    fs::path const src = Dir("second");
    WriteFile(src / "mid.bin", hostkit::Noise(5000000, 2));
    WriteFile(src / "large.bin", "");
    fs::resize_file(src / "large.bin", kLargeBytes);
    int held = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Dir("out"));
        fs::remove_all(catalog);
        fs::create_directories(Dir("w"));
        fs::create_directories(Dir("r"));
        uintmax_t const before = CartridgeBytes();
        DmhostChild backup(Dir("w"), {"backup", "--tape", kDrive, "--barcode", kHeldBarcode, src.string()});
        std::optional<ZqTapeDriveHolder> holder;
        ASSERT_TRUE(backup.Until(
            [&] {
                holder = HeldBy(backup.Pid());
                return holder && (c.when == When::Held || CartridgeBytes() > before + (8 << 20));
            },
            kSeconds))
            << backup.Err();
        DmhostChild other(Dir("r"), c.args);
        std::string const line = holder->Line();
        // The other waits naming the holder, fails with that line, or ends once the drive is free.
        bool const waited = other.Until([&] { return other.Err().find(line) != std::string::npos; }, kSeconds);
        EXPECT_EQ(backup.Wait(kSeconds), 0) << backup.Err();
        if (waited) {
            ++held;
            std::string const err = other.Err();
            bool const failed = err.find("dmhost: error " + std::to_string(MMErr::kReservationConflict) + ": " + line +
                                         "\n") != std::string::npos;
            bool const waiting = err.find("dmhost: " + line + "; waiting for it\n") != std::string::npos;
            EXPECT_TRUE(failed || waiting) << err;
            if (waiting && c.inLine) {
                EXPECT_EQ(other.Wait(kSeconds), 0) << other.Err();
            } else {
                // A wait goes on to its next mount retry; that it would succeed is not this test's.
                if (waiting) other.Signal(SIGKILL);
                EXPECT_NE(other.Wait(kSeconds), 0);
            }
        } else {
            EXPECT_EQ(other.Wait(kSeconds), 0) << other.Err();
        }
        ExpectRestored(1, Dir("first"));
        ExpectRestored(AfIdOf(backup.Out()), src);
    }
    // The markers let the others start while the backup held the drive: most of them found it so.
    EXPECT_GT(held, 0);
}

// Restores started one after the other while a backup writes the cartridge each wait in line,
// saying once which job holds the drive (the backup, or a restore before it once the backup is
// done), and each gets it in the order they asked as soon as the one before let it go: none
// fails, none waits a mount retry, each comes back whole.
TEST_F(DmHostDriveHoldTest, RestoresBesideABackupWaitInLineAndEachGetsTheDriveInTurn) {
    std::optional<DmhostChild> held;
    // Long enough that the first restore finds the backup still writing.
    std::string const holderLine = StartHoldingBackup(held, 4 * kLargeBytes);
    ASSERT_FALSE(holderLine.empty()) << held->Err();
    DmhostChild& backup = *held;
    std::string const heldBy = std::string("dmhost: Drive ") + kDrive + " is held by job ";
    std::string const waiting = "; waiting for it\n";
    auto const saidOnceInLine = [&](std::string const& err) {
        return err.starts_with(heldBy) && err.ends_with(waiting) && std::ranges::count(err, '\n') == 1;
    };
    constexpr int kRestores = 4;
    std::vector<std::unique_ptr<DmhostChild>> restores;
    for (int i = 0; i < kRestores; ++i) {
        fs::path const scratch = Dir("r" + std::to_string(i));
        fs::create_directories(scratch);
        restores.push_back(std::make_unique<DmhostChild>(
            scratch, std::vector<std::string>{"restore", "--archive-file", "1", "--to", (scratch / "out").string()}));
        // The next one starts once this one stands in line.
        DmhostChild& r = *restores.back();
        ASSERT_TRUE(r.Until([&] { return r.Err().ends_with(waiting); }, kSeconds)) << r.Err();
        if (i == 0) {
            EXPECT_EQ(r.Err(), "dmhost: " + holderLine + waiting);
        }
    }
    EXPECT_EQ(backup.Wait(kSeconds), 0) << backup.Err();
    // The order in which they end is the order they had the drive in.
    std::vector<int> ended;
    std::vector<bool> done(kRestores, false);
    for (auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
         ended.size() < kRestores && std::chrono::steady_clock::now() < end;) {
        for (int i = 0; i < kRestores; ++i)
            if (!done[i] && restores[i]->Wait(0) >= 0) {
                done[i] = true;
                ended.push_back(i);
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(ended, (std::vector<int>{0, 1, 2, 3}));
    for (int i = 0; i < kRestores; ++i) {
        SCOPED_TRACE(i);
        std::string const err = restores[i]->Err();
        EXPECT_EQ(restores[i]->Wait(1), 0) << err;
        EXPECT_TRUE(saidOnceInLine(err)) << err;
        EXPECT_TRUE(SameBytes(Dir("first") / "a.bin", Dir("r" + std::to_string(i)) / "out" / "first" / "a.bin"));
    }
}

// On the test's clock a mount retry's two minutes pass at once: a restore that found the drive
// held and waited through the retries would give up while the backup still writes. It waits in
// the drive's line instead, says so once, and reads its archive file once the backup ends.
TEST_F(DmHostDriveHoldTest, ARestoreWaitsForTheDrivesReleaseNotForMountRetries) {
    std::optional<DmhostChild> held;
    std::string const holderLine = StartHoldingBackup(held, kLargeBytes);
    ASSERT_FALSE(holderLine.empty()) << held->Err();
    DmhostChild& backup = *held;
    zqcontrol::Clock::SetManual();
    std::vector<std::string> notices;
    dmhost::StreamSummary summary;
    dmhost::HostError error;
    EXPECT_EQ(dmhost::Restore(1, Dir("out").string(), summary, error, {},
                              [&](std::string const& line) { notices.push_back(line); }),
              0)
        << error.text;
    EXPECT_EQ(notices, std::vector<std::string>{holderLine + "; waiting for it"});
    EXPECT_EQ(backup.Wait(kSeconds), 0) << backup.Err();
    EXPECT_TRUE(SameBytes(Dir("first") / "a.bin", Dir("out") / "first" / "a.bin"));
}

// Ctrl-C or a kill ends a restore's wait in the drive's line at once, with nothing left in
// its folder; the backup holding the drive goes on.
TEST_F(DmHostDriveHoldTest, ASignalEndsTheWaitInLine) {
    std::optional<DmhostChild> held;
    std::string const holderLine = StartHoldingBackup(held, kLargeBytes);
    ASSERT_FALSE(holderLine.empty()) << held->Err();
    std::string const waitLine = "dmhost: " + holderLine + "; waiting for it\n";
    DmhostChild& backup = *held;
    // Held where it stands, drive and all, until both waits have ended; never in a write to
    // the central database, which the restores write to before they line up.
    ASSERT_TRUE(backup.Pause(kSeconds));
    while (WritesTheDatabase(backup.Pid())) {
        backup.Resume();
        ASSERT_TRUE(backup.Pause(kSeconds));
    }
    for (int const signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        fs::path const scratch = Dir(std::string("r") + ::sigabbrev_np(signal));
        fs::create_directories(scratch);
        DmhostChild restore(scratch, {"restore", "--archive-file", "1", "--to", (scratch / "out").string()});
        ASSERT_TRUE(restore.Until([&] { return restore.Err().find(waitLine) != std::string::npos; }, kSeconds))
            << restore.Err();
        restore.Signal(signal);
        EXPECT_EQ(restore.Wait(15), 128 + signal) << restore.Err();
        // Ended in line: the backup still holds the drive.
        EXPECT_TRUE(HeldBy(backup.Pid()));
        EXPECT_EQ(restore.Err(), waitLine + "dmhost: Reading archive file 1 stopped by SIG" + ::sigabbrev_np(signal) +
                                     " (whole files are in place)\n");
        EXPECT_FALSE(fs::exists(scratch / "out" / "first" / "a.bin"));
    }
    backup.Resume();
    EXPECT_EQ(backup.Wait(kSeconds), 0) << backup.Err();
}

}  // namespace
