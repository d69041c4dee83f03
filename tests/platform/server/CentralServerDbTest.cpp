// The central database's connections are kept open between calls: each call still has one
// of its own, with nothing left pending by the call before, on the database file now at the
// path, in this process only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/CentralServerDb.h"
#include "tests/support/ZqTestEnv.h"

namespace {

class CentralServerDbTest : public ZqTestEnv {
protected:
    static CYjError AddClient(std::string const& name, int64_t id) {
        centraldb::Connection db;
        return db.Exec("INSERT INTO client (name, client_id) VALUES (?1, ?2)", {name, id});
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
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("ZQ_PLATFORM_HOME", Home().c_str(), 1);
        std::filesystem::remove_all(PathIn("other"));
        ASSERT_FALSE(AddClient("before", 1).IsError());
        c.change(Home());
        EXPECT_EQ(Clients(), 0);
        ASSERT_FALSE(AddClient("after", 2).IsError());
        EXPECT_EQ(Clients(), 1);
        std::filesystem::remove(centraldb::DatabasePath());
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

}  // namespace
