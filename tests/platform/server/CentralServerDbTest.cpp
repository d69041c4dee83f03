// CentralServerDb: the central database's connections are kept open between calls: each
// call still has one of its own, with nothing left pending by the call before, on the
// database file now at the path, in this process only; and a commit is durable when its
// call returns.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/server/CentralServerDb.h"
#include "tests/support/InChild.h"
#include "tests/support/ZqTestEnv.h"

namespace {

class CentralServerDbTest : public ZqTestEnv {
protected:
    static CYjError AddClient(std::string const& name, int64_t id) {
        centraldb::Connection db;
        return db.Exec("INSERT INTO client (name, client_id) VALUES (?1, ?2)", {name, id});
    }
    static std::vector<int64_t> ClientIds() {
        centraldb::Connection db;
        std::vector<centraldb::Row> rows;
        EXPECT_FALSE(db.Query("SELECT client_id FROM client ORDER BY client_id", {}, rows).IsError());
        std::vector<int64_t> ids;
        for (auto const& r : rows) ids.push_back(centraldb::AsInt(r[0]));
        return ids;
    }
    static int64_t Clients() {
        centraldb::Connection db;
        std::vector<centraldb::Row> rows;
        EXPECT_FALSE(db.Query("SELECT count(*) FROM client", {}, rows).IsError());
        return rows.empty() ? -1 : centraldb::AsInt(rows[0][0]);
    }
};

TEST_F(CentralServerDbTest, ACallSeesNothingAnotherLeftOpen) {
    ASSERT_FALSE(AddClient("kept", 1).IsError());
    {
        // Left without commit or rollback.
        centraldb::Connection db;
        ASSERT_FALSE(db.Begin().IsError());
        ASSERT_FALSE(db.Exec("INSERT INTO client (name, client_id) VALUES ('dropped', 2)").IsError());
        // A call made meanwhile on the same thread neither sees nor joins the transaction.
        EXPECT_EQ(Clients(), 1);
    }
    centraldb::Connection db;
    EXPECT_FALSE(db.Begin().IsError());
    std::vector<centraldb::Row> rows;
    ASSERT_FALSE(db.Query("SELECT name FROM client", {}, rows).IsError());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(centraldb::AsText(rows[0][0]), "kept");
    EXPECT_FALSE(db.Commit().IsError());
}

TEST_F(CentralServerDbTest, ACallUsesTheDatabaseFileNowAtThePath) {
    struct Case {
        char const* name;
        void (*change)(std::string const& home);
    };
    Case const cases[] = {
        {"the database removed", [](std::string const& home) { std::filesystem::remove(home + "/CentralServer.db"); }},
        {"another platform home",
         [](std::string const& home) {
             std::filesystem::create_directory(home + "/other");
             ::setenv("ZQ_PLATFORM_HOME", (home + "/other").c_str(), 1);
         }},
        {"a platform home not made yet",
         [](std::string const& home) { ::setenv("ZQ_PLATFORM_HOME", (home + "/other").c_str(), 1); }},
        {"the platform home removed", [](std::string const& home) { std::filesystem::remove_all(home); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1);
        std::filesystem::remove_all(PathIn("other"));
        // A name of its own: the cases that change the home leave this one's records there.
        ASSERT_FALSE(AddClient(c.name, 1).IsError());
        c.change(Home());
        EXPECT_EQ(Clients(), 0);
        ASSERT_FALSE(AddClient("after", 2).IsError());
        EXPECT_EQ(Clients(), 1);
        std::filesystem::remove(centraldb::DatabasePath());
    }
}

// A connection keeps what it prepared by the text of the SQL, not by where the text is; a
// parameter a call leaves unbound is null, whatever an earlier call bound; and a connection
// that has prepared more texts than it keeps still runs each.
TEST_F(CentralServerDbTest, StatementsAreKeptByTheirText) {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    char sql[32];
    for (int n : {1, 2}) {
        std::snprintf(sql, sizeof sql, "SELECT %d", n);
        ASSERT_FALSE(db.Query(sql, {}, rows).IsError());
        EXPECT_EQ(centraldb::AsInt(rows.at(0)[0]), n);
    }
    ASSERT_FALSE(db.Query("SELECT ?1", {int64_t{5}}, rows).IsError());
    EXPECT_EQ(centraldb::AsInt(rows.at(0)[0]), 5);
    ASSERT_FALSE(db.Query("SELECT ?1", {}, rows).IsError());
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(rows.at(0)[0]));
    for (int n = 0; n < 300; ++n) {
        std::snprintf(sql, sizeof sql, "SELECT %d + ?1", n);
        ASSERT_FALSE(db.Query(sql, {int64_t{1}}, rows).IsError());
        EXPECT_EQ(centraldb::AsInt(rows.at(0)[0]), n + 1);
    }
}

TEST_F(CentralServerDbTest, TransactionsOnManyThreadsEachCommitTheirOwn) {
    {
        centraldb::Connection db;
        ASSERT_FALSE(db.Exec("INSERT INTO setting (name, value) VALUES ('n', '0')").IsError());
    }
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < kEach; ++i) {
                centraldb::Connection db;
                std::vector<centraldb::Row> rows;
                bool ok = !db.Begin().IsError() &&
                          !db.Query("SELECT value FROM setting WHERE name = 'n'", {}, rows).IsError() &&
                          rows.size() == 1 &&
                          !db.Exec("UPDATE setting SET value = ?1 WHERE name = 'n'",
                                   {std::to_string(std::stoll(centraldb::AsText(rows[0][0])) + 1)})
                               .IsError() &&
                          !db.Commit().IsError();
                if (!ok) ++failures[static_cast<size_t>(t)];
            }
        });
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    ASSERT_FALSE(db.Query("SELECT value FROM setting WHERE name = 'n'", {}, rows).IsError());
    EXPECT_EQ(centraldb::AsText(rows.at(0)[0]), std::to_string(kThreads * kEach));
}

// The parent closes its connections while a child it forked goes on writing: every commit of
// the child stays.
TEST_F(CentralServerDbTest, AChildsCommitsOutliveItsParentsConnections) {
    ASSERT_FALSE(AddClient("parent", 1).IsError());
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char go = 0;
        bool ok = !AddClient("child 1", 2).IsError();
        ok = ::write(toParent[1], "1", 1) == 1 && ok;
        ok = ::read(toChild[0], &go, 1) == 1 && ok;
        ok = !AddClient("child 2", 3).IsError() && ok;
        ::_exit(ok ? 0 : 1);
    }
    char step = 0;
    ASSERT_EQ(::read(toParent[0], &step, 1), 1);
    // A call on another database file closes the idle connections of this one.
    std::filesystem::create_directory(PathIn("other"));
    ::setenv("ZQ_PLATFORM_HOME", PathIn("other").c_str(), 1);
    EXPECT_EQ(Clients(), 0);
    ::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1);
    ASSERT_EQ(::write(toChild[1], "2", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Clients(), 3);
}

// Processes that open a new database at the same moment (first backups onto a new platform
// home) each get it: the one turning on the write-ahead log makes the others wait, never fail.
TEST_F(CentralServerDbTest, ProcessesOpeningANewDatabaseAtOnceAllGetIt) {
    constexpr int kRounds = 12;
    constexpr int kProcesses = 4;
    int failed = 0;
    for (int r = 0; r < kRounds; ++r) {
        std::string const home = PathIn("home" + std::to_string(r));
        ASSERT_EQ(::setenv("ZQ_PLATFORM_HOME", home.c_str(), 1), 0);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            pid_t const pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                char c;
                (void)!::read(go[0], &c, 1);
                centraldb::Connection db;
                std::vector<centraldb::Row> rows;
                ::_exit(db.Query("SELECT count(*) FROM client", {}, rows).IsError() ? 1 : 0);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    ASSERT_EQ(::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1), 0);
    EXPECT_EQ(failed, 0);
}

// A call's commit is on the disk when the call returns: a process that ends without closing
// anything, in a power loss, keeps every commit it made.
TEST_F(CentralServerDbTest, EveryCommitSurvivesAPowerLoss) {
    ASSERT_FALSE(AddClient("before", 1).IsError());
    zqcontrol::fs::PowerLoss::Track(Home());
    int const status = zqtest::InChild([&] {
        for (int64_t id = 2; id <= 4; ++id)
            if (AddClient("after " + std::to_string(id), id).IsError()) return 1;
        return 0;
    });
    ASSERT_EQ(status, 0);
    zqcontrol::fs::PowerLoss::Cut();
    EXPECT_EQ(Clients(), 4);
}

// A transient transaction costs no sync: a power loss takes back what it committed unless a
// synced commit followed it, and every other call's commits stay synced, however the
// transient one ended.
TEST_F(CentralServerDbTest, ATransientCommitReachesTheDiskWithTheNextSyncedOne) {
    ASSERT_FALSE(AddClient("before", 1).IsError());
    zqcontrol::fs::PowerLoss::Track(Home());
    auto transient = [](int64_t id, bool commit) {
        centraldb::Connection c;
        if (c.Begin(false).IsError()) return false;
        if (c.Exec("INSERT INTO client (name, client_id) VALUES (?1, ?2)", {"transient " + std::to_string(id), id})
                .IsError())
            return false;
        return !commit || !c.Commit().IsError();
    };
    int const status = zqtest::InChild([&] {
        if (!transient(2, false)) return 1;  // left open: rolled back
        if (!transient(3, true) || AddClient("synced", 4).IsError()) return 1;
        if (!transient(5, true)) return 1;  // committed last: never synced
        return 0;
    });
    ASSERT_EQ(status, 0);
    zqcontrol::fs::PowerLoss::Cut();
    EXPECT_EQ(ClientIds(), (std::vector<int64_t>{1, 3, 4}));
}

// Run only as a process of its own by the test below, in that test's platform home: counts
// the clients into the file named by ZQ_COUNT_OUT and ends as a process ends, closing its
// connections.
TEST(CentralServerDbOtherProcess, DISABLED_CountClients) {
    char const* out = std::getenv("ZQ_COUNT_OUT");
    ASSERT_NE(out, nullptr);
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    ASSERT_FALSE(db.Query("SELECT count(*) FROM client", {}, rows).IsError());
    std::ofstream(out) << centraldb::AsInt(rows.at(0)[0]);
}

// Opening one more connection leaves the locks of the process's open ones alone: a process
// that closes its last connection meanwhile finds the database still in use and keeps its
// log, so what the open connection writes next reaches every later process.
TEST_F(CentralServerDbTest, ANewConnectionKeepsTheLocksOfTheOpenOnes) {
    auto countElsewhere = [&] {
        std::string const out = PathIn("count");
        std::filesystem::remove(out);
        std::string const command = "ZQ_COUNT_OUT='" + out + "' /proc/" + std::to_string(::getpid()) +
                                    "/exe --gtest_filter=CentralServerDbOtherProcess.DISABLED_CountClients"
                                    " --gtest_also_run_disabled_tests >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return int64_t{-1};
        int64_t n = -1;
        std::ifstream(out) >> n;
        return n;
    };
    ASSERT_FALSE(AddClient("first", 1).IsError());
    centraldb::Connection held;
    ASSERT_FALSE(held.Exec("INSERT INTO client (name, client_id) VALUES (?1, ?2)", {std::string("held"), int64_t{2}})
                     .IsError());
    { centraldb::Connection another; }
    EXPECT_EQ(countElsewhere(), 2);
    ASSERT_FALSE(held.Exec("INSERT INTO client (name, client_id) VALUES (?1, ?2)", {std::string("later"), int64_t{3}})
                     .IsError());
    EXPECT_EQ(countElsewhere(), 3);
}

}  // namespace
