// dmhost stopped part way and run again: a signal ends a backup, a restore, a rebuild or a dr
// restore cleanly, an archive file whose backup never ended is not read back, a file that changes
// while it is read fails its backup, and leftovers of restores that were killed go with the
// next restore into the same folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/DmErrorCodes.h"
#include "hostkit/Noise.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostDr.h"
#include "tools/dmhost/DmHostServer.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::DmhostChild;
using dmhosttest::WriteFile;

// Large enough that a backup or a restore is still writing when the test signals it: a
// sparse file, made at once and read at memory speed.
constexpr uintmax_t kStillWritingBytes = uintmax_t{256} << 20;

// Whether a file whose name starts so holds bytes below the folder.
bool HasWritten(fs::path const& folder, std::string const& prefix) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (it->path().filename().string().rfind(prefix, 0) == 0 && it->is_regular_file(sec) &&
            it->file_size(sec) > 0)
            return true;
    }
    return false;
}

std::vector<std::string> NamesBelow(fs::path const& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto const& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root));
    std::sort(out.begin(), out.end());
    return out;
}

// The id of a process that has ended.
pid_t GonePid() {
    pid_t const pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Whether the signal waits to be taken by the process: pending for it or for one of its
// threads.
bool Pending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    uint64_t const bit = uint64_t{1} << (signal - 1);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
            if (std::stoull(line.substr(line.find(':') + 1), nullptr, 16) & bit) return true;
    return false;
}

// Whether this process has the file open and has read some of its bytes but not half.
bool ReadPartWay(fs::path const& file, uintmax_t bytes) {
    std::error_code ec;
    fs::path const real = fs::canonical(file, ec);
    for (auto const& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(e.path(), lec) != real || lec) continue;
        std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
        for (std::string line; std::getline(info, line);)
            if (line.rfind("pos:", 0) == 0) {
                uintmax_t const pos = std::stoull(line.substr(4));
                if (pos > 0 && pos < bytes / 2) return true;
            }
    }
    return false;
}

class DmHostStopTest : public ZqTestEnv {
protected:
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    fs::path LargeSource() const {
        fs::path const src = Dir("data");
        WriteFile(src / "small.txt", "small");
        WriteFile(src / "large.bin", "");
        fs::resize_file(src / "large.bin", kStillWritingBytes);
        return src;
    }

    std::vector<ArchiveFileListing> Listed() {
        std::vector<ArchiveFileListing> all;
        dmhost::HostError error;
        EXPECT_EQ(dmhost::List(all, error), 0) << error.text;
        return all;
    }

    // Restore and verify of the archive file refuse it before the restore folder is made.
    void ExpectNotReadBack(int afId, std::string const& why) {
        dmhost::StreamSummary s;
        dmhost::HostError error;
        EXPECT_NE(dmhost::Restore(afId, Dir("out").string(), s, error), 0);
        EXPECT_EQ(error.code, DmErr::kArchFileNotFound) << error.text;
        EXPECT_NE(error.text.find(why), std::string::npos) << error.text;
        EXPECT_FALSE(fs::exists(Dir("out")));
        EXPECT_NE(dmhost::Verify(afId, s, error), 0);
        EXPECT_NE(error.text.find(why), std::string::npos) << error.text;
    }
};

// SIGINT or SIGTERM while the backup writes: one line, the shell's status for the signal,
// and the archive file marked failed, as any failed backup leaves it. A second signal, sent
// once the first was taken, does not cut that cleanup short.
TEST_F(DmHostStopTest, ASignalEndsABackupWithItsArchiveFileMarkedFailed) {
    fs::path const src = LargeSource();
    struct Case {
        int signal;
        int times;
    } const cases[] = {{SIGINT, 1}, {SIGTERM, 1}, {SIGINT, 2}};
    int af = 0;
    for (auto const& c : cases) {
        int const signal = c.signal;
        SCOPED_TRACE(std::to_string(signal) + " x" + std::to_string(c.times));
        ++af;
        // A volume of its own: the chunks of the one before are there already.
        fs::path const volume = Dir("volume" + std::to_string(af));
        DmhostChild backup(Dir("."), {"backup", "--volume", volume.string(), src.string()});
        ASSERT_TRUE(backup.Until([&] { return HasWritten(volume, "CHUNK_"); }, 60)) << backup.Err();
        for (int i = 0; i < c.times; ++i) {
            backup.Signal(signal);
            // The next one only once this one was taken: two pending at once are one.
            backup.Until([&] { return !Pending(backup.Pid(), signal); }, 60);
        }
        EXPECT_EQ(backup.Wait(60), 128 + signal) << backup.Err();
        std::string const name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_EQ(backup.Err(), "dmhost: Backup stopped by " + name + " (archive file " + std::to_string(af) +
                                    " is marked failed)\n");
        auto const all = Listed();
        ASSERT_EQ(all.size(), static_cast<size_t>(af));
        EXPECT_TRUE(all.back().failed);
        EXPECT_EQ(all.back().chunks, 0);
        ExpectNotReadBack(af, "failed backup");
    }
}

// A file written to while the backup reads it (in place, cut shorter or made longer) is in the
// stream as a mix that never was the file: the backup fails naming it, and its archive file is
// marked failed, so that no restore hands the mix out. The change is made at a write of the
// backup's media while the file is open and read part way.
TEST_F(DmHostStopTest, AFileThatChangesWhileItIsReadFailsTheBackup) {
    // More than the stream holds before it writes: the read is under way at its first writes.
    constexpr uintmax_t kBytes = uintmax_t{64} << 20;
    fs::path const src = Dir("data");
    fs::path const file = src / "large.bin";
    struct Case {
        char const* name;
        void (*change)(fs::path const& file);
        std::string what;
    } const cases[] = {
        {"not changed", nullptr, {}},
        {"written in place",
         [](fs::path const& f) { std::fstream(f, std::ios::in | std::ios::out | std::ios::binary) << "changed"; },
         "written to"},
        {"written in place, its time set back",
         [](fs::path const& f) {
             struct stat st {};
             ::stat(f.c_str(), &st);
             std::fstream(f, std::ios::in | std::ios::out | std::ios::binary) << "changed";
             timespec const times[] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, f.c_str(), times, 0);
         },
         "its status changed"},
        {"cut shorter", [](fs::path const& f) { fs::resize_file(f, kBytes / 2); },
         std::to_string(kBytes) + " bytes when opened, " + std::to_string(kBytes / 2) + " after"},
        {"made longer", [](fs::path const& f) { std::ofstream(f, std::ios::app | std::ios::binary) << "more"; },
         std::to_string(kBytes) + " bytes when opened, " + std::to_string(kBytes + 4) + " after"},
    };
    int af = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++af;
        WriteFile(file, "");
        fs::resize_file(file, kBytes);
        bool changed = false;
        zqcontrol::Hooks::Set(zqcontrol::fs::kHookWriteBegins, [&](void const*, std::string_view) {
            if (!changed && c.change && ReadPartWay(file, kBytes)) {
                changed = true;
                c.change(file);
            }
        });
        dmhost::BackupOptions o;
        o.volume = Dir("volume" + std::to_string(af)).string();
        o.sources = {src.string()};
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        int const r = dmhost::Backup(o, summary, error);
        zqcontrol::Hooks::Erase(zqcontrol::fs::kHookWriteBegins);
        auto const all = Listed();
        ASSERT_EQ(all.size(), static_cast<size_t>(af));
        if (!c.change) {
            EXPECT_EQ(r, 0) << error.text;
            EXPECT_TRUE(all.back().closed);
            continue;
        }
        EXPECT_TRUE(changed);
        EXPECT_NE(r, 0);
        EXPECT_EQ(error.code, MMErr::kBusy) << error.text;
        EXPECT_EQ(error.text, file.string() + " changed while it was read (" + c.what + ") (archive file " +
                                  std::to_string(af) + " is marked failed)");
        EXPECT_TRUE(all.back().failed);
    }
}

// A backup killed outright leaves its archive file open: restore and verify refuse it
// before anything is made. Its output, a file, names the archive file it left.
TEST_F(DmHostStopTest, AnArchiveFileLeftOpenIsNotReadBack) {
    fs::path const src = LargeSource();
    DmhostChild backup(Dir("."), {"backup", "--volume", Dir("volume").string(), src.string()});
    ASSERT_TRUE(backup.Until([&] { return HasWritten(Dir("volume"), "CHUNK_"); }, 60)) << backup.Err();
    backup.Signal(SIGKILL);
    EXPECT_EQ(backup.Wait(60), 128 + SIGKILL);
    EXPECT_EQ(backup.Out(), "archive file 1\n");
    auto const all = Listed();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].closed);
    EXPECT_FALSE(all[0].failed);
    ExpectNotReadBack(static_cast<int>(all[0].afId), "is not closed");
}

// SIGINT or SIGTERM stops rebuild-ddb with its line and the signal's status: in its wait for a
// backup writing to the store, and outside its waits, where the rebuilt engine it began goes
// with it and nothing is put in place (the stop is asked for, in a process of its own, in the
// comparison of a healthy engine or while the rebuild of a damaged one reads the store). A
// later rebuild finds nothing in its way.
TEST_F(DmHostStopTest, ASignalEndsARebuildWithNothingLeftBesideTheEngine) {
    dmhost::BackupOptions o;
    o.volume = Dir("volume").string();
    o.dedup = true;
    WriteFile(Dir("data") / "a", hostkit::Noise(2500000, 1));
    o.sources = {Dir("data").string()};
    dmhost::StreamSummary s;
    dmhost::HostError error;
    ASSERT_EQ(dmhost::Backup(o, s, error), 0) << error.text;
    sidbengine::EngineConfig engine;
    ASSERT_EQ(sidbengine::Lookup(sidbengine::By::Volume, 1, engine), 0);
    std::string const live = sidbengine::EnginePath(engine.engineId);
    std::string const rebuilt = sidbengine::RebuiltEnginePath(engine.engineId);
    std::string const store = (Dir("volume") / "V_1").string();
    auto const rebuild = [&] { return dmhosttest::RunDmhost("rebuild-ddb --volume " + store); };

    for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(live + suffix);
    int older = 0;
    ASSERT_EQ(dmhost::NewArchiveFile({Dir("data")}, older, error), 0) << error.text;
    {
        dmhost::WritingMark const writing(older);
        for (int const signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(signal);
            DmhostChild child(Dir("."), {"rebuild-ddb", "--volume", store});
            ASSERT_TRUE(child.Until([&] { return child.Err().find("waiting for it to end") != std::string::npos; }, 60))
                << child.Err();
            child.Signal(signal);
            EXPECT_EQ(child.Wait(60), 128 + signal) << child.Err();
            std::string const err = child.Err();
            std::string const line = std::string("dmhost: rebuild-ddb stopped by ") +
                                     (signal == SIGINT ? "SIGINT" : "SIGTERM") + "\n";
            EXPECT_TRUE(err.ends_with(line)) << err;
            EXPECT_FALSE(fs::exists(live));
        }
    }
    auto [status, out] = rebuild();
    ASSERT_EQ(status, 0) << out;

    struct Case {
        char const* name;
        bool damaged;
        char const* stopAt;
    } const cases[] = {{"a healthy engine", false, zqcontrol::sidb::kHookSidbComparePrimariesRead},
                       {"an engine row damaged", true, zqcontrol::fs::kHookReadBegins}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // What the rebuild before left there, as every rebuild that only compares leaves it.
        fs::remove(rebuilt);
        if (c.damaged) {
            ASSERT_EQ(dmhosttest::SwapEngineRow(engine.engineId, 0), "");
        }
        fs::path const said = Dir("stopped.txt");
        pid_t const pid = ::fork();
        if (pid == 0) {
            zqcontrol::Hooks::Set(c.stopAt, [](void const*, std::string_view) { dmhost::RequestStop(SIGTERM); });
            dmhost::RebuildSummary summary;
            dmhost::HostError stopped;
            int const r = dmhost::RebuildDdb(store, summary, stopped);
            std::ofstream(said) << r << ": " << stopped.text;
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        dmhosttest::WaitForked(pid, "the stopped rebuild");
        EXPECT_EQ(zqtest::FileText(said), "-1: rebuild-ddb stopped by SIGTERM");
        EXPECT_FALSE(fs::exists(rebuilt));
        std::string damage;
        EXPECT_EQ(sidbengine::CheckEngineRows(engine.engineId, damage), c.damaged ? SIDB_ERR_DB_CORRUPTED : 0);
        std::tie(status, out) = rebuild();
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.damaged ? "rebuild-ddb: the live engine was damaged" : "rebuild-ddb: equal to the live engine"),
                  std::string::npos)
            << out;
    }
}

// SIGINT while a file is being restored, by restore or by dr restore (at its next record): the
// file being written goes, none is left under a temporary name, and the status is the signal's.
TEST_F(DmHostStopTest, ASignalEndsARestoreWithoutItsTemporaryFile) {
    dmhost::BackupOptions o;
    o.volume = Dir("volume").string();
    o.sources = {LargeSource().string()};
    dmhost::StreamSummary s;
    dmhost::HostError error;
    ASSERT_EQ(dmhost::Backup(o, s, error), 0) << error.text;
    dmhost::DrCatalogOptions c;
    c.volume = (Dir("volume") / "V_1").string();
    c.db = Dir("cat").string();
    std::vector<dmhost::DrArchiveFile> found;
    ASSERT_EQ(dmhost::DrCatalog(c, found, error), 0) << error.text;

    std::string const af = std::to_string(s.afId);
    std::vector<std::string> const roads[] = {
        {"restore", "--archive-file", af, "--to", Dir("out").string()},
        {"dr", "restore", "--db", c.db, "--archive-file", af, "--to", Dir("dr-out").string()},
    };
    for (auto const& args : roads) {
        fs::path const out = args.back();
        SCOPED_TRACE(args[0]);
        DmhostChild restore(Dir("."), args);
        ASSERT_TRUE(restore.Until([&] { return HasWritten(out, ".dmhost-"); }, 60)) << restore.Err();
        restore.Signal(SIGINT);
        EXPECT_EQ(restore.Wait(60), 128 + SIGINT) << restore.Err();
        EXPECT_NE(restore.Err().find("stopped by SIGINT"), std::string::npos) << restore.Err();
        for (auto const& name : NamesBelow(out)) {
            EXPECT_EQ(name.find(".dmhost-"), std::string::npos) << name;
            EXPECT_NE(name, "data/large.bin");
        }
    }
}

// Temporary files of restores whose processes are gone are removed from the folders the
// next restore writes; those of a live process, and those in folders it does not write, stay.
TEST_F(DmHostStopTest, ARestoreRemovesLeftoversOfProcessesThatAreGone) {
    fs::path const src = Dir("data");
    WriteFile(src / "top.txt", "top");
    WriteFile(src / "a/inner.txt", "inner");
    dmhost::BackupOptions o;
    o.volume = Dir("volume").string();
    o.sources = {src.string()};
    dmhost::StreamSummary s;
    dmhost::HostError error;
    ASSERT_EQ(dmhost::Backup(o, s, error), 0) << error.text;

    std::string const gone = ".dmhost-" + std::to_string(GonePid()) + "-7.part";
    std::string const live = ".dmhost-" + std::to_string(::getppid()) + "-7.part";
    for (std::string const folder : {"out/data", "out/data/a", "out/other"}) {
        WriteFile(Dir(folder) / gone, "left by a killed restore");
        WriteFile(Dir(folder) / live, "being written by another restore");
    }
    ASSERT_EQ(dmhost::Restore(s.afId, Dir("out").string(), s, error), 0) << error.text;
    std::vector<std::string> const want = {"data",       "data/" + live,  "data/a",      "data/a/" + live,
                                           "data/a/inner.txt", "data/top.txt", "other", "other/" + gone,
                                           "other/" + live};
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(NamesBelow(Dir("out")), sorted);
}

// Two sources with one last name would restore into one place: the backup refuses before it
// makes an archive file, naming both.
TEST_F(DmHostStopTest, SourcesWithOneLastNameAreRefused) {
    WriteFile(Dir("a/data/f"), "a");
    WriteFile(Dir("b/data/f"), "b");
    WriteFile(Dir("c/data"), "a file");
    struct Case {
        std::string first, second;
    } const cases[] = {
        {Dir("a/data").string(), Dir("b/data").string()},
        {Dir("a/data").string(), Dir("b/data").string() + "/"},
        {Dir("a/data").string(), Dir("c/data").string()},
        {Dir("a/data").string(), Dir("a/data").string()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.second);
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.sources = {c.first, Dir("other").string(), c.second};
        WriteFile(Dir("other/g"), "g");
        dmhost::StreamSummary s;
        dmhost::HostError error;
        EXPECT_NE(dmhost::Backup(o, s, error), 0);
        EXPECT_NE(error.text.find(c.first + " and " + c.second), std::string::npos) << error.text;
        EXPECT_NE(error.text.find("both to data"), std::string::npos) << error.text;
        EXPECT_TRUE(Listed().empty());
        EXPECT_FALSE(fs::exists(Dir("volume")));
    }
}

}  // namespace
