// dmhost list: each archive file with when its backup started and what it read, also in a
// platform home made before either was kept; a backup stopped by a signal is listed with the
// bytes its committed chunks hold.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/server/CentralServerDb.h"
#include "tests/support/ZqTestEnv.h"
#include "tests/tools/dmhost/DmHostRun.h"
#include "tools/dmhost/DmHostSession.h"

namespace fs = std::filesystem;

namespace {

using dmhosttest::RunDmhost;
using dmhosttest::WriteFile;

class DmHostListTest : public ZqTestEnv {
protected:
    fs::path Dir(std::string const& name) const { return fs::path(Home()) / name; }

    // The line of `dmhost list` that lists the archive file, split at its blanks; env: as
    // RunDmhost takes it.
    static std::vector<std::string> Columns(int afId, std::string const& env = "") {
        auto const [status, out] = RunDmhost("list", env);
        EXPECT_EQ(status, 0) << out;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::vector<std::string> columns;
            for (std::string w; words >> w;) columns.push_back(w);
            if (!columns.empty() && columns[0] == std::to_string(afId)) return columns;
        }
        ADD_FAILURE() << "archive file " << afId << " not listed:\n" << out;
        return {};
    }

    // Seconds since the epoch of a "YYYY-MM-DD HH:MM:SS" in UTC; -1 when it is not one.
    static int64_t Utc(std::string const& text) {
        struct tm t = {};
        char const* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t);
        return end && *end == '\0' ? static_cast<int64_t>(::timegm(&t)) : -1;
    }
};

// Two backups, one of two sources: each line names its start, within the backup's run, and
// its sources last, in the order given. A central database made before either was kept opens
// and lists the same archive files with neither.
TEST_F(DmHostListTest, EachArchiveFileNamesWhenItsBackupStartedAndWhatItRead) {
    WriteFile(Dir("a/f.txt"), "a");
    WriteFile(Dir("b b/g.txt"), "b");
    WriteFile(Dir("c/h.txt"), "c");
    std::vector<std::vector<std::string>> const given = {{Dir("a").string()},
                                                         {Dir("b b").string(), Dir("c").string()}};
    int64_t const before = static_cast<int64_t>(::time(nullptr));
    for (auto const& sources : given) {
        dmhost::BackupOptions o;
        o.volume = Dir("volume").string();
        o.sources = sources;
        dmhost::StreamSummary summary;
        dmhost::HostError error;
        ASSERT_EQ(dmhost::Backup(o, summary, error), 0) << error.text;
    }
    int64_t const after = static_cast<int64_t>(::time(nullptr));
    struct Row {
        int afId;
        std::string sources;
    } const rows[] = {{1, given[0][0]}, {2, given[1][0] + ", " + given[1][1]}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.afId);
        auto const [status, out] = RunDmhost("list");
        std::vector<std::string> const c = Columns(r.afId);
        ASSERT_GE(c.size(), 10u);
        EXPECT_EQ(c[2], "closed");
        EXPECT_EQ(c[6], "no");
        int64_t const started = Utc(c[7] + " " + c[8]);
        EXPECT_GE(started, before) << c[7] << " " << c[8];
        EXPECT_LE(started, after) << c[7] << " " << c[8];
        EXPECT_EQ(c[9], "1");
        EXPECT_NE(out.find(" 1         " + r.sources + "\n"), std::string::npos) << out;
        // The column is in UTC whatever zone the user's is (one 5 h 30 min east of it, and one
        // west of it, given as rules that need no zone files).
        for (char const* zone : {"TZ=XST-5:30", "TZ=YST7"}) {
            SCOPED_TRACE(zone);
            std::vector<std::string> const z = Columns(r.afId, zone);
            ASSERT_GE(z.size(), 9u);
            EXPECT_EQ(z[7] + " " + z[8], c[7] + " " + c[8]);
        }
    }

    // As a platform home of before holds them.
    {
        centraldb::Connection db;
        ASSERT_FALSE(db.Exec("DROP TABLE afile_source").IsError());
        ASSERT_FALSE(db.Exec("UPDATE afile SET backup_time = 0").IsError());
    }
    for (int af : {1, 2}) {
        SCOPED_TRACE(af);
        std::vector<std::string> const c = Columns(af);
        ASSERT_EQ(c.size(), 10u);
        EXPECT_EQ(c[2], "closed");
        EXPECT_EQ(c[7], "-");
        EXPECT_EQ(c[8], "1");
        EXPECT_EQ(c[9], "-");
    }
}

// A backup stopped by SIGINT once two of its 1 MB chunks were committed: its line gives the
// bytes those chunks hold beside their count, as a closed one does.
TEST_F(DmHostListTest, AStoppedBackupListsTheBytesOfItsCommittedChunks) {
    fs::path const src = Dir("data");
    WriteFile(src / "large.bin", "");
    fs::resize_file(src / "large.bin", uintmax_t{256} << 20);
    WriteFile(Dir("small/f.txt"), std::string(100000, 's'));
    auto const [status, out] =
        RunDmhost("backup --chunk-mb 1 --volume " + Dir("volume").string() + " " + Dir("small").string());
    ASSERT_EQ(status, 0) << out;
    dmhosttest::DmhostChild backup(Dir("."),
                                   {"backup", "--chunk-mb", "1", "--volume", Dir("volume").string(), src.string()});
    auto const committed = [] {
        std::vector<ArchiveFileListing> all;
        dmhost::HostError error;
        return dmhost::List(all, error) == 0 && all.size() == 2 && all[1].chunks >= 2;
    };
    ASSERT_TRUE(backup.Until(committed, 120)) << backup.Err();
    backup.Signal(SIGINT);
    EXPECT_EQ(backup.Wait(120), 128 + SIGINT) << backup.Err();
    for (int af : {1, 2}) {
        SCOPED_TRACE(af);
        std::vector<std::string> const c = Columns(af);
        ASSERT_GE(c.size(), 6u);
        EXPECT_EQ(c[2], af == 1 ? "closed" : "failed");
        int64_t const bytes = std::stoll(c[3]), logical = std::stoll(c[4]), chunks = std::stoll(c[5]);
        EXPECT_GE(chunks, 1);
        // Every committed chunk but the last is full.
        EXPECT_GT(bytes, (chunks - 1) * (int64_t{1} << 20) - 1) << c[3];
        EXPECT_GE(logical, bytes - 4096 * chunks) << c[4];
    }
}

}  // namespace
