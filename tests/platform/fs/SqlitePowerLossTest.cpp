// zqcontrol::fs::PowerLoss for SQLite: after a cut a database holds what SQLite made durable,
// its bytes by its own syncs and the names of its files by its own folder syncs or anyone's.
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/fs/FSInterface.h"
#include "tests/support/InChild.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

struct Db {
    explicit Db(std::string const& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, fsctl::SqliteVfs()) !=
            SQLITE_OK)
            db = nullptr;
    }
    ~Db() { sqlite3_close_v2(db); }
    Db(Db const&) = delete;
    Db& operator=(Db const&) = delete;

    bool Exec(std::string const& sql) { return db && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    std::vector<int64_t> Rows() {
        std::vector<int64_t> out;
        sqlite3_stmt* st = nullptr;
        if (!db || sqlite3_prepare_v2(db, "SELECT x FROM t ORDER BY x", -1, &st, nullptr) != SQLITE_OK) return {-1};
        while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        return out;
    }

    sqlite3* db = nullptr;
};

bool Exists(std::string const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class SqlitePowerLossTest : public ZqTestEnv {};

TEST_F(SqlitePowerLossTest, ADatabaseKeepsWhatSqliteMadeDurable) {
    struct Case {
        char const* name;
        bool fresh;           // the database is made after tracking starts, else it holds row 0 then
        char const* journal;  // journal mode
        char const* sync;     // synchronous level
        bool close;           // the connection closes before the power goes
        bool syncFolder;      // the file stand-in syncs the database's folder last
        std::vector<int64_t> rows;  // none: the database is gone
        std::vector<std::pair<char const*, bool>> files;  // after the cut: exists
    };
    Case const cases[] = {
        {"log synced at each commit", false, "WAL", "FULL", false, false, {0, 1, 2}, {{"-wal", true}}},
        {"log never synced", false, "WAL", "OFF", false, false, {0}, {{"-wal", false}}},
        {"log removed at close, its folder never synced: it comes back", false, "WAL", "FULL", true, false,
         {0, 1, 2}, {{"-wal", true}}},
        // The next commit's journal made the first one's removal durable with its own name.
        {"journal removed at commit, its folder never synced: it comes back and takes the last commit back",
         false, "DELETE", "FULL", false, false, {0, 1}, {{"-journal", true}}},
        {"journal removal synced with its folder", false, "DELETE", "EXTRA", false, false, {0, 1, 2},
         {{"-journal", false}}},
        {"new database without a journal, its folder never synced", true, "MEMORY", "FULL", false, false, {},
         {{"", false}}},
        {"new database without a journal, its folder synced by the file stand-in", true, "MEMORY", "FULL", false,
         true, {1, 2}, {{"", true}}},
        {"new database with a log: the log's folder sync keeps the database's name", true, "WAL", "FULL", false,
         false, {1, 2}, {{"", true}, {"-wal", true}}},
    };
    int i = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const folder = PathIn("disk" + std::to_string(i++));
        std::string const path = folder + "/test.db";
        std::filesystem::create_directory(folder);
        if (!c.fresh) {
            Db db(path);
            ASSERT_TRUE(db.Exec(std::string("PRAGMA journal_mode=") + c.journal + "; CREATE TABLE t (x INTEGER);"
                                "INSERT INTO t VALUES (0);"));
        }
        fsctl::PowerLoss::Track(folder);
        int const status = zqtest::InChild([&] {
            auto db = std::make_unique<Db>(path);
            std::string const setup = std::string("PRAGMA journal_mode=") + c.journal + "; PRAGMA synchronous=" +
                                      c.sync + ";" + (c.fresh ? "CREATE TABLE t (x INTEGER);" : "");
            if (!db->Exec(setup) || !db->Exec("INSERT INTO t VALUES (1)") || !db->Exec("INSERT INTO t VALUES (2)"))
                return 1;
            if (c.close) db.reset();
            if (c.syncFolder) {
                CFSInitParams params;
                std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
                if (fs->FlushDirectory(folder.c_str()).IsError()) return 1;
            }
            // The process dies with the connection open, as in a power loss.
            (void)db.release();
            return 0;
        });
        ASSERT_EQ(status, 0);
        fsctl::PowerLoss::Cut();
        for (auto const& [suffix, exists] : c.files) EXPECT_EQ(Exists(path + suffix), exists) << "test.db" << suffix;
        if (!c.rows.empty()) {
            EXPECT_EQ(Db(path).Rows(), c.rows);
        }
        fsctl::PowerLoss::Stop();
    }
}

// A file SQLite creates starts with no durable bytes, whatever the image kept for an earlier
// file that had its inode number.
TEST_F(SqlitePowerLossTest, AFileSqliteCreatesOnAReusedInodeHasNoDurableBytes) {
    std::string const old = PathIn("old");
    {
        Db db(PathIn("seed.db"));
        ASSERT_TRUE(db.Exec("CREATE TABLE t (x INTEGER)"));
    }
    std::filesystem::copy_file(PathIn("seed.db"), old);
    fsctl::PowerLoss::Track(Home());
    struct stat st {};
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    std::filesystem::remove(old);
    bool reused = false;
    for (int n = 0; n < 64 && !reused; ++n) {
        std::string const name = PathIn("new" + std::to_string(n) + ".db");
        {
            Db db(name);
            ASSERT_TRUE(db.Exec("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; CREATE TABLE t (x INTEGER)"));
        }
        struct stat now {};
        ASSERT_EQ(::stat(name.c_str(), &now), 0);
        if (now.st_ino == st.st_ino) {
            std::filesystem::rename(name, old);
            CFSInitParams params;
            std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
            ASSERT_FALSE(fs->FlushDirectory(Home().c_str()).IsError());
            reused = true;
        }
    }
    if (!reused) GTEST_SKIP() << "the file system did not reuse the inode number";
    fsctl::PowerLoss::Cut();
    EXPECT_EQ(std::filesystem::file_size(old), 0u) << "the name is durable, none of the new file's bytes";
}

}  // namespace
