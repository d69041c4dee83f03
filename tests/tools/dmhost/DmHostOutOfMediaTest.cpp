// dmhost out of media: each wait for a spare volume is a line that says what is full, what
// it waits for and how long; the backup then ends saying which disk or cartridges are full,
// or, stopped during a wait, as any stopped backup.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/DmErrorCodes.h"
#include "platform/control/FsControl.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/support/FileBytes.h"
#include "tests/tools/dmhost/DmHostLab.h"

namespace fs = std::filesystem;

namespace {

class DmHostOutOfMediaTest : public dmhosttest::LabHostTest {
protected:
    // A backup that runs out of media: its notices and its error.
    void BackUpTooMuch(dmhost::BackupOptions o) {
        fs::path const src = Dir("data");
        dmhosttest::WriteFile(src / "a.bin", hostkit::Noise(5u << 20, 3));
        // The waits for a spare volume pass at once.
        zqcontrol::Clock::SetManual();
        o.blockKB = 32;
        o.chunkMB = 1;
        o.sources = {src.string()};
        dmhost::StreamSummary summary;
        EXPECT_NE(dmhost::Backup(o, summary, m_error, {}, [&](std::string const& line) { m_notices.push_back(line); }),
                  0);
    }

    std::vector<std::string> m_notices;
    dmhost::HostError m_error;
};

// What the out-of-media line of a tape backup says after what is full: how to go on.
std::string const kMoreCartridges = "; name another cartridge with --barcode (one the lab lacks is added, holding " +
                                    dmhost::DefaultCartridgeSize() +
                                    "), or add a larger one first: zqtapelab add-cartridge BARCODE capacity=BYTES";

TEST_F(DmHostOutOfMediaTest, FullCartridgesAreNamedAfterTheWaitsForASpareVolume) {
    AddCartridge("S1", 2u << 20, 512u << 10);
    AddCartridge("S2", 2u << 20, 512u << 10);
    dmhost::BackupOptions o;
    o.tapeDrive = dmhosttest::kLabDrive;
    o.barcodes = {"S1", "S2"};
    BackUpTooMuch(o);
    std::vector<std::string> want;
    for (int n = 1; n <= 3; ++n)
        want.push_back("volume 2:S2 full; waiting for a spare volume of media group " +
                       std::to_string(dmhost::kTapeMediaGroup) + " (60 s, " + std::to_string(n) + " of 3)");
    EXPECT_EQ(m_notices, want);
    EXPECT_EQ(m_error.code, MMErr::kNoSpareVolumeToReserve);
    EXPECT_EQ(m_error.text, "Out of media: the cartridges S1, S2 are full and media group " +
                                std::to_string(dmhost::kTapeMediaGroup) +
                                " has no spare volume" + kMoreCartridges + " (archive file 1 is marked failed)");
}

// Each wait is a minute: Ctrl-C during the first ends it, not the three.
TEST_F(DmHostOutOfMediaTest, ASignalEndsTheWaitForASpareVolume) {
    AddCartridge("S1", 2u << 20, 512u << 10);
    fs::path const src = Dir("data");
    dmhosttest::WriteFile(src / "a.bin", hostkit::Noise(5u << 20, 3));
    std::string const waiting = "dmhost: volume 1:S1 full; waiting for a spare volume of media group " +
                                std::to_string(dmhost::kTapeMediaGroup) + " (60 s, 1 of 3)\n";
    dmhosttest::DmhostChild backup(Dir("."), {"backup", "--tape", dmhosttest::kLabDrive, "--barcode", "S1",
                                              "--block-kb", "32", "--chunk-mb", "1", src.string()});
    ASSERT_TRUE(backup.Until([&] { return backup.Err() == waiting; }, 60)) << backup.Err();
    backup.Signal(SIGINT);
    EXPECT_EQ(backup.Wait(15), 128 + SIGINT) << backup.Err();
    EXPECT_EQ(backup.Err(), waiting + "dmhost: Backup stopped by SIGINT (archive file 1 is marked failed)\n");
    std::vector<ArchiveFileListing> all;
    ASSERT_EQ(dmhost::List(all, m_error), 0) << m_error.text;
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].failed);
}

// A cartridge a later backup retired (it named other cartridges) takes no data: it is named
// retired, not full, and no wait claims a volume is full that the backup never had.
TEST_F(DmHostOutOfMediaTest, ARetiredCartridgeIsNamedRetired) {
    AddCartridge("R1", 8u << 20, 512u << 10);
    AddCartridge("R2", 8u << 20, 512u << 10);
    AddCartridge("S1", 2u << 20, 512u << 10);
    fs::path const small = Dir("small");
    dmhosttest::WriteFile(small / "f.txt", "f");
    ASSERT_GT(BackUpToTape({"R1"}, small), 0);
    ASSERT_GT(BackUpToTape({"R2"}, small), 0);
    std::string const group = std::to_string(dmhost::kTapeMediaGroup);
    struct Case {
        std::vector<std::string> barcodes;
        std::string waiting;  // what each of the three waits says, before its count
        std::string full;
    } const cases[] = {
        {{"R1"}, "no volume takes data", "the cartridge R1 is retired"},
        {{"S1", "R1"}, "volume 3:S1 full", "the cartridge S1 is full, the cartridge R1 is retired"},
    };
    int af = 2;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.full);
        ++af;
        m_notices.clear();
        dmhost::BackupOptions o;
        o.tapeDrive = dmhosttest::kLabDrive;
        o.barcodes = c.barcodes;
        BackUpTooMuch(o);
        std::vector<std::string> want;
        for (int n = 1; n <= 3; ++n)
            want.push_back(c.waiting + "; waiting for a spare volume of media group " + group + " (60 s, " +
                           std::to_string(n) + " of 3)");
        EXPECT_EQ(m_notices, want);
        EXPECT_EQ(m_error.text, "Out of media: " + c.full + " and media group " + group +
                                    " has no spare volume" + kMoreCartridges + " (archive file " + std::to_string(af) +
                                    " is marked failed)");
    }
}

// A full disk is met as the first chunk starts (a plain volume keeps 50 MB free), as a later
// one starts, or in a write that finds no room: each keeps its own code, and the line says the
// same in the same words, with how much is free where the volume measured it. The waits for a
// spare volume say it as well.
TEST_F(DmHostOutOfMediaTest, AFullDiskIsNamedInTheSameWordsWhenEverItIsMet) {
    enum class Met { AsTheFirstChunkStarts, AsALaterChunkStarts, InAWrite };
    struct Case {
        char const* name;
        Met met;
        int64_t code;
        std::string room;
    } const cases[] = {
        {"as the first chunk starts", Met::AsTheFirstChunkStarts, DmErr::kNoSpareMediaToSpan,
         " (30 MB free, less than the volume keeps free)"},
        {"as a later chunk starts", Met::AsALaterChunkStarts, DmErr::kNoSpareMediaToSpan,
         " (30 MB free, less than the volume keeps free)"},
        {"in a write", Met::InAWrite, MMErr::kDiskFull, ""},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_notices.clear();
        dmhost::BackupOptions o;
        o.volume = Dir("volume" + std::to_string(++n)).string();
        if (c.met == Met::AsTheFirstChunkStarts) zqcontrol::fs::SetFreeSpaceOverride(o.volume, 30u << 20);
        // The disk full once the first chunk's bytes are being written.
        if (c.met == Met::AsALaterChunkStarts) {
            zqcontrol::Hooks::Set(zqcontrol::fs::kHookWriteBegins, [&](void const*, std::string_view path) {
                if (path.find("/CHUNK_") != std::string_view::npos && !zqcontrol::fs::FreeSpaceOverride(o.volume))
                    zqcontrol::fs::SetFreeSpaceOverride(o.volume, 30u << 20);
            });
        }
        if (c.met == Met::InAWrite) zqcontrol::Knobs::Set(zqcontrol::fs::kDiskFullAfterBytes, 2000000);
        BackUpTooMuch(o);
        zqcontrol::Hooks::Erase(zqcontrol::fs::kHookWriteBegins);
        zqcontrol::Knobs::Erase(zqcontrol::fs::kDiskFullAfterBytes);
        zqcontrol::fs::ClearFreeSpaceOverride(o.volume);
        EXPECT_EQ(m_error.code, c.code) << m_error.text;
        EXPECT_EQ(m_error.text, "Out of media: the disk of " + o.volume + " is full" + c.room + " (archive file " +
                                    std::to_string(n) + " is marked failed)");
        std::vector<std::string> want;
        for (int w = 1; c.met != Met::InAWrite && w <= 3; ++w)
            want.push_back("volume " + std::to_string(n) + " full" + c.room + "; waiting for a spare volume of media group " +
                           std::to_string(dmhost::kMediaGroup) + " (60 s, " + std::to_string(w) + " of 3)");
        EXPECT_EQ(m_notices, want);
    }
}

// A disk of the given free bytes as the volume folder's free space, each chunk written taking
// from it: the free space is measured as the writes go.
class EmulatedDisk {
public:
    EmulatedDisk(std::string volume, uint64_t freeBytes) : m_volume(std::move(volume)), m_free(freeBytes) {
        zqcontrol::fs::SetFreeSpaceOverride(m_volume, m_free);
        zqcontrol::Hooks::Set(zqcontrol::fs::kHookWriteBegins, [this](void const*, std::string_view path) {
            if (path.find("/CHUNK_") == std::string_view::npos) return;
            std::error_code ec;
            uint64_t const size = fs::file_size(std::string(path), ec);
            std::lock_guard lock(m_mutex);
            m_taken[std::string(path)] = ec ? 0 : size;
            Show();
        });
    }
    ~EmulatedDisk() {
        zqcontrol::Hooks::Erase(zqcontrol::fs::kHookWriteBegins);
        zqcontrol::fs::ClearFreeSpaceOverride(m_volume);
    }
    EmulatedDisk(EmulatedDisk const&) = delete;
    EmulatedDisk& operator=(EmulatedDisk const&) = delete;
    // Room made on the disk: more bytes free from now on.
    void Free(uint64_t bytes) {
        std::lock_guard lock(m_mutex);
        m_free += bytes;
        Show();
    }

private:
    void Show() {
        uint64_t taken = 0;
        for (auto const& [file, bytes] : m_taken) taken += bytes;
        zqcontrol::fs::SetFreeSpaceOverride(m_volume, taken < m_free ? m_free - taken : 0);
    }

    std::mutex m_mutex;
    std::string m_volume;
    uint64_t m_free;
    std::map<std::string, uint64_t> m_taken;
};

constexpr uint64_t kMiB = 1u << 20;

// A disk filled inside a chunk down to what the volume keeps free (50 MB) is full as at a
// chunk's start, the line saying how much is free; a dedup store keeps as much free. Each wait
// counts what the mover waits (the registry's count and minutes); after each the disk is looked
// at again: room made during a wait is taken and the backup goes on onto the same volume,
// restoring whole, wherever the disk was found full. Without room the waits run out.
TEST_F(DmHostOutOfMediaTest, RoomMadeOnAFullDiskDuringAWaitIsTaken) {
    fs::path const src = Dir("data");
    std::string const data = hostkit::Noise(70 * kMiB, 5);
    dmhosttest::WriteFile(src / "a.bin", data);
    zqcontrol::Clock::SetManual();
    {
        ZQPlatformInfo info;
        ASSERT_NE(info.setNumber(ZqRegNames::kCargohost, ZqRegNames::kDMMaxMountRetry, 2), 0);
        ASSERT_NE(info.setNumber(ZqRegNames::kCargohost, ZqRegNames::kDMMaxRetrySleepTime, 2), 0);
    }
    struct Case {
        char const* name;
        bool dedup;
        uint64_t freeMiB;  // at the start
        int chunkMB;
        bool makeRoom;  // in the first wait
        int fullAtMB;  // the free MB the first wait names, 0: 50 or less, inside a chunk
    } const cases[] = {
        {"filled inside a chunk", false, 80, 1000, true, 0},
        {"full as the first chunk starts", false, 30, 1000, true, 30},
        {"full as the fourth chunk starts", false, 80, 16, true, 35},
        {"the disk stays full", false, 80, 1000, false, 0},
        {"a dedup store full as its first chunk starts", true, 30, 1000, true, 30},
        {"a dedup store whose disk stays full", true, 30, 1000, false, 30},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        dmhost::BackupOptions o;
        o.volume = Dir("volume" + std::to_string(n)).string();
        o.chunkMB = c.chunkMB;
        o.dedup = c.dedup;
        o.sources = {src.string()};
        EmulatedDisk disk(o.volume, c.freeMiB * kMiB);
        std::vector<std::string> notices;
        dmhost::StreamSummary summary;
        int const r = dmhost::Backup(o, summary, m_error, {}, [&](std::string const& line) {
            notices.push_back(line);
            if (c.makeRoom && notices.size() == 1) disk.Free(100 * kMiB);
        });
        ASSERT_FALSE(notices.empty());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(notices[0], m,
                                     std::regex("volume " + std::to_string(n) +
                                                " full \\((\\d+) MB free, less than the volume keeps free\\); "
                                                "waiting for a spare volume of media group 1 \\(120 s, 1 of 2\\)")))
            << notices[0];
        int const freeMB = std::stoi(m[1]);
        if (c.fullAtMB > 0)
            EXPECT_EQ(freeMB, c.fullAtMB);
        else
            EXPECT_LE(freeMB, 50);
        std::string const full = "volume " + std::to_string(n) + " full (" + std::to_string(freeMB) +
                                 " MB free, less than the volume keeps free); waiting for a spare volume of media group 1";
        if (!c.makeRoom) {
            EXPECT_NE(r, 0);
            EXPECT_EQ(notices, (std::vector<std::string>{full + " (120 s, 1 of 2)", full + " (120 s, 2 of 2)"}));
            EXPECT_EQ(m_error.text, "Out of media: the disk of " + o.volume + " is full (" + std::to_string(freeMB) +
                                        " MB free, less than the volume keeps free) (archive file " + std::to_string(n) +
                                        " is marked failed)");
            continue;
        }
        ASSERT_EQ(r, 0) << m_error.text;
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[1].rfind("volume " + std::to_string(n) + " has room again (", 0), 0u) << notices[1];
        EXPECT_TRUE(notices[1].ends_with(
            " MB free); the backup goes on onto it (should the disk fill again, its waits count from 1 anew)"))
            << notices[1];
        fs::path const out = Dir("out" + std::to_string(n));
        ASSERT_EQ(dmhost::Restore(summary.afId, out.string(), summary, m_error), 0) << m_error.text;
        EXPECT_EQ(zqtest::FileText(out / "data/a.bin"), data);
    }
}

// A stop asked for during a wait for room ends the backup as stopped: room made meanwhile is
// neither taken nor said to be. The stop holds for the rest of a process, so the backup runs in
// a child of its own, bounded.
TEST_F(DmHostOutOfMediaTest, AStopDuringAWaitForRoomTakesNoRoom) {
    fs::path const src = Dir("data");
    dmhosttest::WriteFile(src / "a.bin", hostkit::Noise(kMiB, 7));
    fs::path const said = Dir("said.txt");
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.sources = {src.string()};
        EmulatedDisk disk(o.volume, 30 * kMiB);
        std::string all;
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        int const r = dmhost::Backup(o, summary, error, {}, [&](std::string const& line) {
            if (all.empty()) {
                disk.Free(100 * kMiB);
                dmhost::RequestStop(SIGTERM);
            }
            all += line + "\n";
        });
        dmhosttest::WriteFile(said, all + error.text + "\n");
        std::_Exit(r == 0 ? 1 : 0);
    }
    int const status = dmhosttest::WaitForked(pid, "the backup stopped during its wait");
    ASSERT_GE(status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zqtest::FileText(said);
    EXPECT_EQ(zqtest::FileText(said),
              "volume 1 full (30 MB free, less than the volume keeps free); waiting for a spare volume of media group "
              "1 (60 s, 1 of 3)\nBackup stopped by SIGTERM (archive file 1 is marked failed)\n");
}

// A disk with room beyond what the volume keeps free takes the whole chunk, on a plain volume
// as on a dedup store: the free space measured inside it already lacks the chunk's bytes, which
// are not taken from it again.
TEST_F(DmHostOutOfMediaTest, AChunkIsNotCountedTwiceAgainstTheFreeSpace) {
    fs::path const src = Dir("data");
    std::string const data = hostkit::Noise(70 * kMiB, 6);
    dmhosttest::WriteFile(src / "a.bin", data);
    zqcontrol::Clock::SetManual();
    for (bool const dedup : {false, true}) {
        SCOPED_TRACE(dedup ? "dedup store" : "plain volume");
        m_notices.clear();
        std::string const name = dedup ? "dedup" : "plain";
        dmhost::BackupOptions o;
        o.volume = Dir("volume-" + name).string();
        o.chunkMB = 1000;
        o.dedup = dedup;
        o.sources = {src.string()};
        // 60 MiB and more free at each measure, 40 MiB after the last write.
        EmulatedDisk disk(o.volume, 110 * kMiB);
        dmhost::StreamSummary summary;
        ASSERT_EQ(dmhost::Backup(o, summary, m_error, {}, [&](std::string const& line) { m_notices.push_back(line); }),
                  0)
            << m_error.text;
        EXPECT_EQ(m_notices, std::vector<std::string>{});
        ASSERT_EQ(dmhost::Restore(summary.afId, Dir("out-" + name).string(), summary, m_error), 0) << m_error.text;
        EXPECT_EQ(zqtest::FileText(Dir("out-" + name) / "data/a.bin"), data);
    }
}

// A cartridge put back to a copy from before its last backup holds fewer file marks than the
// media manager counted: a restore of what only the newer cartridge held, and a backup onto
// it, fail at once naming the cartridge and both counts; nothing is written to it or restored.
TEST_F(DmHostOutOfMediaTest, ACartridgePutBackToAnOlderCopyIsNamed) {
    AddCartridge("S1", 8u << 20, 512u << 10);
    ASSERT_EQ(BackUpToTape({"S1"}, Source("one", 1, 100000)), 1);
    ZqTapeLab::Eject(dmhosttest::kLabDrive);
    std::string const shelf = ZqTapeLab::ShelfPath("S1");
    std::string const older = zqtest::FileText(shelf);
    ASSERT_EQ(BackUpToTape({"S1"}, Source("two", 2, 100000)), 2);
    ZqTapeLab::Eject(dmhosttest::kLabDrive);
    dmhosttest::WriteFile(shelf, older);
    // Waits for a spare volume would pass at once and say so.
    zqcontrol::Clock::SetManual();
    std::string const line =
        "Cartridge S1 holds 3 file marks where 5 were recorded: it ends early, cut at a file mark or put back to an "
        "older copy";
    dmhost::StreamSummary summary;
    fs::path const out = Dir("out");
    EXPECT_NE(dmhost::Restore(2, out.string(), summary, m_error, {}, [&](std::string const& l) { m_notices.push_back(l); }),
              0);
    EXPECT_EQ(m_error.text, "Reading archive file 2: " + line);
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
    // What the older copy holds whole restores.
    EXPECT_EQ(dmhost::Restore(1, Dir("out1").string(), summary, m_error), 0) << m_error.text;
    EXPECT_EQ(dmhosttest::Tree(Dir("out1") / "one"), dmhosttest::Tree(Source("one", 1, 100000)));

    dmhost::BackupOptions o;
    o.tapeDrive = dmhosttest::kLabDrive;
    o.barcodes = {"S1"};
    BackUpTooMuch(o);
    EXPECT_EQ(m_notices, std::vector<std::string>{});
    EXPECT_EQ(m_error.text, line + " (archive file 3 is marked failed)");
    EXPECT_EQ(zqtest::FileText(tapetest::CartridgePath("S1")), older);
}

// A cartridge cut at nine tenths, inside the second backup's data: that restore fails saying
// the cartridge ends early inside a tape file, not that it may be an older copy; the first
// backup restores whole.
TEST_F(DmHostOutOfMediaTest, ACartridgeCutInsideATapeFileIsSaidToEndEarly) {
    AddCartridge("S1", 8u << 20, 512u << 10);
    ASSERT_EQ(BackUpToTape({"S1"}, Source("one", 1, 100000)), 1);
    ASSERT_EQ(BackUpToTape({"S1"}, Source("two", 2, 1500000)), 2);
    ZqTapeLab::Eject(dmhosttest::kLabDrive);
    tapetest::Cartridge const tape = tapetest::ReadCartridge("S1");
    uint64_t const records = tape.files.back().blocks.back().record + (tape.files.back().markAfter ? 2 : 1);
    ASSERT_NO_FATAL_FAILURE(ReplaceRecords("S1", records * 9 / 10, records));
    zqcontrol::Clock::SetManual();
    dmhost::StreamSummary summary;
    EXPECT_NE(dmhost::Restore(2, Dir("out").string(), summary, m_error), 0);
    EXPECT_EQ(m_error.text.rfind("Reading archive file 2: Cartridge S1 holds ", 0), 0u) << m_error.text;
    EXPECT_NE(m_error.text.find(" were recorded: it ends early, inside a tape file (cut) ("), std::string::npos)
        << m_error.text;
    EXPECT_EQ(dmhost::Restore(1, Dir("out1").string(), summary, m_error), 0) << m_error.text;
    EXPECT_EQ(dmhosttest::Tree(Dir("out1") / "one"), dmhosttest::Tree(Source("one", 1, 100000)));
}

}  // namespace
