// dmhost rebuild-ddb beside other work: a healthy store beside a running backup is equal, a lost or damaged engine is rebuilt once the backups writing to it have ended, a backup beside a rebuild that puts back a lost engine says so, an engine row that holds another's record is named and replaced, a backup that holds no claim on the store is waited for, and a relative volume folder is the working folder's.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/Noise.h"
#include "platform/base/ZqSqlite.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostServer.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::DmhostChild;
using dmhosttest::RunCommand;
using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;
using hostkit::Noise;

class DmHostRebuildBesideTest : public ZqTestEnv {
protected:
    void TearDown() override {
        zqcontrol::Hooks::Clear();
        ZqTestEnv::TearDown();
    }

    fs::path Dir(char const* name) const { return fs::path(Home()) / name; }
    std::string Store() const { return (Dir("volume") / "V_1").string(); }

    int Backup(char const* source) {
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.dedup = true;
        o.sources = {Dir(source).string()};
        dmhost::StreamSummary s;
        m_error = {};
        return dmhosttest::RunInProcess("dmhost::Backup of " + o.sources[0],
                                        [&] { return dmhost::Backup(o, s, m_error); }) == 0
                   ? s.afId
                   : -1;
    }

    // dmhost::RebuildDdb of the volume in the test's process, bounded.
    int Rebuild(std::string const& volume, dmhost::RebuildSummary& summary, dmhost::Notice const& notice = {}) {
        return dmhosttest::RunInProcess("dmhost::RebuildDdb of " + volume,
                                        [&] { return dmhost::RebuildDdb(volume, summary, m_error, notice); });
    }

    // The store rebuilt beside a held backup: once the rebuild says it waits for the backups
    // writing to the store, `meanwhile` runs and the backup is let on; it must end well.
    // Whether the rebuild waited.
    bool RebuildBesideHeld(DmhostChild& backup, dmhost::RebuildSummary& summary,
                           std::function<void()> const& meanwhile = {}) {
        bool waited = false;
        auto const notice = [&](std::string const& line) {
            if (line.find("Backups are writing to the store in " + Store()) == std::string::npos) return;
            waited = true;
            if (meanwhile) meanwhile();
            backup.Resume();
        };
        EXPECT_EQ(Rebuild(Store(), summary, notice), 0) << m_error.text;
        if (!waited) backup.Resume();
        EXPECT_EQ(backup.Wait(120), 0) << backup.Err();
        return waited;
    }

    // The newest archive file; 0 when there is none.
    static int LastArchiveFile() {
        std::vector<ArchiveFileListing> all;
        dmhost::HostError error;
        EXPECT_EQ(dmhost::List(all, error), 0) << error.text;
        return all.empty() ? 0 : static_cast<int>(all.back().afId);
    }

    static uint32_t EngineId() {
        auto const v = ZQMMGroups::Volume(ZQMMGroups::ActiveVolume(dmhost::kMediaGroup));
        EXPECT_TRUE(v);
        sidbengine::EngineConfig engine;
        EXPECT_EQ(sidbengine::Lookup(sidbengine::By::Volume, static_cast<uint32_t>(v ? v->volumeId : 0), engine), 0);
        return engine.engineId;
    }

    // References the engine holds for the archive file.
    static size_t ReferencesOf(uint32_t engine, uint32_t afId) {
        std::vector<CSecondaryRecord> all;
        if (zqcontrol::sidb::ReadSecondaries(engine, all) != 0) return 0;
        size_t n = 0;
        for (auto const& s : all) n += s.archiveFileId == afId;
        return n;
    }

    // A backup of data with a MiB of zeros; then a child backing up `zeros` bytes of zeros,
    // each block a reference to that first backup's, held (SIGSTOP) once it has made one.
    void HoldZerosBackup(uintmax_t zeros, uint32_t& engine, std::unique_ptr<DmhostChild>& held) {
        WriteFile(Dir("data") / "a", Noise(600000, 1));
        WriteFile(Dir("data") / "z", "");
        fs::resize_file(Dir("data") / "z", 1 << 20);
        ASSERT_GT(Backup("data"), 0) << m_error.text;
        engine = EngineId();
        WriteFile(Dir("more") / "z", "");
        fs::resize_file(Dir("more") / "z", zeros);
        held = std::make_unique<DmhostChild>(
            Dir("."), std::vector<std::string>{"backup", "--volume", Dir("volume").string(), "--dedup",
                                               Dir("more").string()});
        ASSERT_TRUE(held->Until([&] { return ReferencesOf(engine, 2) > 0; }, 60)) << held->Err();
        // Stopped inside the restart of the engine's log, the child would hold off every reader
        // of the engine: it is let on until it stops where the engine reads.
        for (int tries = 0;; ++tries) {
            ASSERT_TRUE(held->Pause(60));
            if (sidbengine::EngineState(engine) == 0) break;
            ASSERT_LT(tries, 20) << "the engine of the held backup cannot be read";
            held->Resume();
        }
    }

    dmhost::HostError m_error;
};

// A backup of zeros (each block a reference to the first backup's) is held mid-stream; the
// rebuild's reading of the live engine lets it add references between the primaries and
// their references. The live engine is one moment of it: equal, the references the backup's.
TEST_F(DmHostRebuildBesideTest, AHealthyStoreBesideARunningBackupIsEqual) {
    uint32_t engine = 0;
    std::unique_ptr<DmhostChild> held;
    ASSERT_NO_FATAL_FAILURE(HoldZerosBackup(uintmax_t{1} << 31, engine, held));
    DmhostChild& backup = *held;
    bool moved = false;
    zqcontrol::Hooks::Set(zqcontrol::sidb::kHookSidbComparePrimariesRead, [&](void const*, std::string_view path) {
        if (moved || path != sidbengine::EnginePath(engine)) return;
        moved = true;
        size_t const before = ReferencesOf(engine, 2);
        backup.Signal(SIGCONT);
        EXPECT_TRUE(backup.Until([&] { return ReferencesOf(engine, 2) > before; }, 60)) << backup.Err();
        backup.Signal(SIGSTOP);
    });
    dmhost::RebuildSummary summary;
    ASSERT_EQ(Rebuild(Dir("volume").string(), summary), 0) << m_error.text;
    EXPECT_TRUE(moved);
    EXPECT_EQ(summary.difference, "");
    EXPECT_GT(summary.runningReferences, 0u);
    EXPECT_EQ(summary.runningArchiveFiles, std::vector<int>{2});
    EXPECT_EQ(summary.unfinishedReferences, 0u);
    backup.Signal(SIGKILL);
    EXPECT_EQ(backup.Wait(60), 128 + SIGKILL);
}

// A backup that starts while a rebuild puts back the store's lost engine is told the rebuild
// is under way, not sent to run one; once it has ended the backup goes on, all references.
TEST_F(DmHostRebuildBesideTest, ABackupBesideTheRebuildOfALostEngineSaysTheRebuildIsUnderWay) {
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    ASSERT_GT(Backup("data"), 0) << m_error.text;
    uint32_t const engine = EngineId();
    for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(sidbengine::EnginePath(engine) + suffix);
    std::string const backup = "backup --volume " + Dir("volume").string() + " --dedup " + Dir("data").string();
    auto [status, out] = RunDmhost(backup);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("rebuild it from the store's chunks with: dmhost rebuild-ddb --volume " + Store()),
              std::string::npos)
        << out;

    std::string beside;
    zqcontrol::Hooks::Set(zqcontrol::sidb::kHookSidbRebuildLocked, [&](void const*, std::string_view) {
        auto const [code, text] = RunDmhost(backup);
        beside = std::to_string(code) + ": " + text;
    });
    dmhost::RebuildSummary summary;
    ASSERT_EQ(Rebuild(Store(), summary), 0) << m_error.text;
    zqcontrol::Hooks::Erase(zqcontrol::sidb::kHookSidbRebuildLocked);
    EXPECT_TRUE(summary.installed);
    EXPECT_EQ(beside.rfind("1: ", 0), 0u) << beside;
    EXPECT_NE(beside.find("error 53090: The dedup database of the store in " + Store() +
                          " is being rebuilt (a dmhost rebuild-ddb is under way): back up once it has ended"),
              std::string::npos)
        << beside;
    EXPECT_EQ(beside.find("rebuild it from"), std::string::npos) << beside;

    std::tie(status, out) = RunDmhost(backup);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("dedup: new 0 "), std::string::npos) << out;
}

// A row of the live engine that holds another primary's record: the backup that meets it
// names the row and the rebuild, which puts the rebuilt engine in its place, the damaged one
// kept; backups then go on. A whole engine beside it is equal.
TEST_F(DmHostRebuildBesideTest, AnEngineRowHoldingAnotherPrimarysRecordIsNamedAndReplaced) {
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    ASSERT_GT(Backup("data"), 0) << m_error.text;
    uint32_t const engine = EngineId();
    auto [status, out] = RunDmhost("rebuild-ddb --volume " + Store());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: equal to the live engine\n"), std::string::npos) << out;

    uint64_t first = 0, second = 0;
    ASSERT_EQ(dmhosttest::SwapEngineRow(engine, 0, &first, &second), "");
    std::string const named =
        "primary " + std::to_string(first) + ": its row holds the record of primary " + std::to_string(second);

    std::string const backup = "backup --volume " + Dir("volume").string() + " --dedup " + Dir("data").string();
    std::tie(status, out) = RunDmhost(backup);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("error 53042: The dedup database " + sidbengine::EnginePath(engine) + " of the store in " +
                       Store() + " is damaged (53042): " + named +
                       "; rebuild it from the store's chunks with: dmhost rebuild-ddb --volume " + Store()),
              std::string::npos)
        << out;

    std::string const before = zqtest::FileText(sidbengine::EnginePath(engine));
    std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Store());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: the live engine was damaged (" + named +
                       "): the rebuilt one now serves the store\n"),
              std::string::npos)
        << out;
    std::string const kept = Home() + "/SIDBEngine-" + std::to_string(engine) + "-damaged-1.db";
    EXPECT_NE(out.find("rebuild-ddb: the damaged engine is kept as " + kept + "\n"), std::string::npos) << out;
    std::string damage;
    EXPECT_EQ(sidbengine::CheckEngineRows(engine, damage), 0) << damage;

    std::tie(status, out) = RunDmhost(backup);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("dedup: new 0 "), std::string::npos) << out;
    std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Store());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: equal to the live engine\n"), std::string::npos) << out;
}

// A backup running when a rebuild starts that replaces the engine for a damaged row: the
// rebuild claims the store and waits for the backup, which ends well and commits its new
// primaries into the engine the rebuild then reads; a backup started meanwhile is refused.
// No commit lands in the engine put aside, the next backup is given new primary numbers, and
// a later rebuild calls the store's one engine equal.
TEST_F(DmHostRebuildBesideTest, ARebuildThatReplacesTheEngineWaitsForTheBackupsWritingToIt) {
    // Zeros the store holds as primary 1, and the rows of other blocks, one damaged.
    WriteFile(Dir("zeros") / "z", "");
    fs::resize_file(Dir("zeros") / "z", 1 << 20);
    ASSERT_GT(Backup("zeros"), 0) << m_error.text;
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    ASSERT_GT(Backup("data"), 0) << m_error.text;
    uint32_t const engine = EngineId();
    ASSERT_EQ(dmhosttest::SwapEngineRow(engine, 1), "");

    // New blocks first, then zeros the store holds, so that it runs on referencing them.
    WriteFile(Dir("more") / "n", Noise(3000000, 2));
    WriteFile(Dir("more") / "z", "");
    fs::resize_file(Dir("more") / "z", uintmax_t{1} << 27);
    DmhostChild backup(Dir("."), {"backup", "--volume", Dir("volume").string(), "--dedup",
                                  (Dir("more") / "n").string(), (Dir("more") / "z").string()});
    ASSERT_TRUE(backup.Until([&] { return ReferencesOf(engine, 3) > 0; }, 60)) << backup.Err();
    ASSERT_TRUE(backup.Pause(60));

    std::string const other = "backup --volume " + Dir("volume").string() + " --dedup " + Dir("data").string();
    std::string refused;
    dmhost::RebuildSummary summary;
    EXPECT_TRUE(RebuildBesideHeld(backup, summary, [&] {
        auto const [code, text] = RunDmhost(other);
        refused = std::to_string(code) + ": " + text;
    }));
    EXPECT_EQ(refused.rfind("1: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("error 53090: The dedup database of the store in " + Store() +
                           " is being rebuilt (a dmhost rebuild-ddb is under way): back up once it has ended"),
              std::string::npos)
        << refused;
    EXPECT_TRUE(summary.installed);
    EXPECT_NE(summary.liveDamage.find("its row holds the record of primary"), std::string::npos) << summary.liveDamage;
    EXPECT_GT(ReferencesOf(engine, 3), 0u);

    WriteFile(Dir("new") / "n", Noise(2000000, 3));
    auto [status, out] = RunDmhost("backup --volume " + Dir("volume").string() + " --dedup " + Dir("new").string());
    ASSERT_EQ(status, 0) << out;
    std::tie(status, out) = RunDmhost("verify --archive-file 4");
    EXPECT_EQ(status, 0) << out;
    std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Store());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: equal to the live engine\n"), std::string::npos) << out;
}

// A backup writing when the store's engine is lost (removed, or its file damaged as a whole;
// the backup writes on into the file it holds open): the rebuild claims the store and waits
// for it, which ends well, so that the engine put in place holds the backup's primaries. The
// next backup is given new primary numbers and verifies, and a later rebuild calls the
// store's one engine equal.
TEST_F(DmHostRebuildBesideTest, ARebuildOfALostOrDamagedEngineWaitsForTheBackupWritingToIt) {
    WriteFile(Dir("zeros") / "z", "");
    fs::resize_file(Dir("zeros") / "z", 1 << 20);
    ASSERT_GT(Backup("zeros"), 0) << m_error.text;
    uint32_t const engine = EngineId();
    struct Case {
        char const* name;
        char const* folder;
        std::string bytes;  // left in the engine's place; none: removed
    } const cases[] = {{"lost", "lost", ""}, {"damaged as a whole", "damaged", std::string(8192, 'd')}};
    unsigned seed = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // New blocks first, then zeros the store holds, so that it runs on referencing them.
        fs::path const more = Dir("more") / c.folder;
        WriteFile(more / "n", Noise(3000000, ++seed));
        WriteFile(more / "z", "");
        fs::resize_file(more / "z", uintmax_t{1} << 27);
        uint32_t const af = static_cast<uint32_t>(LastArchiveFile() + 1);
        DmhostChild backup(Dir("."), {"backup", "--volume", Dir("volume").string(), "--dedup", (more / "n").string(),
                                      (more / "z").string()});
        ASSERT_TRUE(backup.Until([&] { return ReferencesOf(engine, af) > 0; }, 60)) << backup.Err();
        ASSERT_TRUE(backup.Pause(60));
        for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(sidbengine::EnginePath(engine) + suffix);
        if (!c.bytes.empty()) WriteFile(sidbengine::EnginePath(engine), c.bytes);

        dmhost::RebuildSummary summary;
        EXPECT_TRUE(RebuildBesideHeld(backup, summary));
        EXPECT_TRUE(summary.installed);
        EXPECT_GT(ReferencesOf(engine, af), 0u);

        WriteFile(Dir("new") / c.folder, Noise(2000000, ++seed));
        auto [status, out] =
            RunDmhost("backup --volume " + Dir("volume").string() + " --dedup " + (Dir("new") / c.folder).string());
        ASSERT_EQ(status, 0) << out;
        std::tie(status, out) = RunDmhost("verify --archive-file " + std::to_string(LastArchiveFile()));
        EXPECT_EQ(status, 0) << out;
        std::tie(status, out) = RunDmhost("rebuild-ddb --volume " + Store());
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("rebuild-ddb: equal to the live engine\n"), std::string::npos) << out;
    }
}

// A backup of an older build writes to the store holding its archive file's writing mark but
// no claim on the store. A rebuild of a healthy store waits for nothing; one that puts back a
// lost engine waits for that backup, naming its archive file, and puts nothing in place while it
// writes; one that replaces a damaged row and meets such a backup begun during the rebuild
// leaves the engine as it is, naming it. Once the backup has ended the engine is replaced and
// backups go on.
TEST_F(DmHostRebuildBesideTest, ARebuildThatReplacesTheEngineWaitsForABackupThatHoldsNoClaim) {
    WriteFile(Dir("data") / "a", Noise(2500000, 1));
    ASSERT_GT(Backup("data"), 0) << m_error.text;
    uint32_t const engine = EngineId();
    // The older backup's archive file, open and yet to commit a chunk.
    int older = 0;
    ASSERT_EQ(dmhost::NewArchiveFile({Dir("data")}, older, m_error), 0) << m_error.text;
    auto mark = std::make_unique<dmhost::WritingMark>(older);
    std::string const writing = "Archive file " + std::to_string(older) +
                                " is being written by a backup that may write to the store in " + Store() +
                                " without a claim on it";
    std::vector<std::string> notices;
    dmhost::RebuildSummary summary;
    ASSERT_EQ(Rebuild(Store(), summary, [&](std::string const& l) { notices.push_back(l); }), 0)
        << m_error.text;
    EXPECT_EQ(notices, std::vector<std::string>{});
    EXPECT_EQ(summary.difference, "");
    EXPECT_FALSE(summary.installed);

    for (char const* suffix : {"", "-wal", "-shm"}) fs::remove(sidbengine::EnginePath(engine) + suffix);
    bool lostWhileWritten = false;
    auto const release = [&](std::string const& l) {
        notices.push_back(l);
        lostWhileWritten = !fs::exists(sidbengine::EnginePath(engine));
        mark.reset();
    };
    ASSERT_EQ(Rebuild(Store(), summary, release), 0) << m_error.text;
    EXPECT_EQ(notices, std::vector<std::string>{writing + " (as a backup of an older build does): waiting for it to end"});
    EXPECT_TRUE(lostWhileWritten);
    EXPECT_TRUE(summary.installed);

    // The older backup starts once the rebuild reads the store.
    ASSERT_EQ(dmhosttest::SwapEngineRow(engine, 0), "");
    zqcontrol::Hooks::Set(zqcontrol::fs::kHookReadBegins, [&](void const*, std::string_view) {
        if (!mark) mark = std::make_unique<dmhost::WritingMark>(older);
    });
    EXPECT_NE(Rebuild(Store(), summary), 0);
    zqcontrol::Hooks::Erase(zqcontrol::fs::kHookReadBegins);
    EXPECT_EQ(m_error.text,
              writing + ": the rebuilt engine is not put in place; run rebuild-ddb again once it has ended");
    std::string damage;
    EXPECT_EQ(sidbengine::CheckEngineRows(engine, damage), SIDB_ERR_DB_CORRUPTED) << damage;

    mark.reset();
    ASSERT_EQ(Rebuild(Store(), summary), 0) << m_error.text;
    EXPECT_TRUE(summary.installed);
    WriteFile(Dir("new") / "n", Noise(1000000, 3));
    ASSERT_GT(Backup("new"), 0) << m_error.text;
    auto [status, out] = RunDmhost("rebuild-ddb --volume " + Store());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rebuild-ddb: equal to the live engine\n"), std::string::npos) << out;
}

// A rebuild beside a healthy store takes nothing in its place and waits for no backup: a
// backup that ends between the rebuild's reading of the chunks and of the live engine has its
// references told as those of a backup that ended during the rebuild.
TEST_F(DmHostRebuildBesideTest, ABackupThatEndsDuringTheRebuildIsSaidToHaveEnded) {
    uint32_t engine = 0;
    std::unique_ptr<DmhostChild> held;
    ASSERT_NO_FATAL_FAILURE(HoldZerosBackup(uintmax_t{1} << 27, engine, held));
    DmhostChild& backup = *held;
    bool ended = false;
    zqcontrol::Hooks::Set(zqcontrol::sidb::kHookSidbComparePrimariesRead, [&](void const*, std::string_view path) {
        if (ended || path != sidbengine::EnginePath(engine)) return;
        ended = true;
        backup.Resume();
        EXPECT_EQ(backup.Wait(120), 0) << backup.Err();
    });
    bool waited = false;
    dmhost::RebuildSummary summary;
    ASSERT_EQ(Rebuild(Store(), summary, [&](std::string const&) { waited = true; }), 0)
        << m_error.text;
    EXPECT_TRUE(ended);
    EXPECT_FALSE(waited);
    EXPECT_FALSE(summary.installed);
    EXPECT_EQ(summary.difference, "");
    EXPECT_GT(summary.endedReferences, 0u);
    EXPECT_EQ(summary.endedArchiveFiles, std::vector<int>{2});
    EXPECT_EQ(summary.unfinishedReferences, 0u);
    EXPECT_EQ(summary.runningReferences, 0u);
}

// rebuild-ddb takes a relative volume folder from the working folder, as backup does, not
// from the platform home.
TEST_F(DmHostRebuildBesideTest, ARelativeVolumeFolderIsTheWorkingFolders) {
    fs::create_directories(Dir("work"));
    WriteFile(Dir("data") / "a", Noise(600000, 1));
    std::string const in = "cd " + Dir("work").string() + " && ";
    auto [status, out] = RunCommand(in + DMHOST_BINARY + " backup --volume mp --dedup " + Dir("data").string());
    ASSERT_EQ(status, 0) << out;
    for (char const* volume : {"mp/V_1", "mp", "../work/mp/V_1"}) {
        SCOPED_TRACE(volume);
        std::tie(status, out) = RunCommand(in + DMHOST_BINARY + " rebuild-ddb --volume " + volume);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("of the store in " + (Dir("work") / "mp" / "V_1").string()), std::string::npos) << out;
        EXPECT_NE(out.find("rebuild-ddb: equal to the live engine\n"), std::string::npos) << out;
    }
}

}  // namespace
