// PlatformHome: the platform home is made by the first writer that needs it, whichever that
// is; a reader finds nothing in a home that is not there yet.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/MDLock.h"
#include "platform/config/ZqRegistry.h"
#include "platform/log/EvDebug.h"
#include "platform/server/CentralServerDb.h"
#include "tests/support/ZqTestEnv.h"

namespace {

class PlatformHomeTest : public ZqTestEnv {};

TEST_F(PlatformHomeTest, EachWriterMakesAHomeNotMadeYet) {
    struct Case {
        char const* name;
        char const* file;  // made in the home by the write
        bool (*write)();
    };
    Case const cases[] = {
        {"registry value", "registry.ini",
         [] {
             ZqRegStatus st;
             return ZqRegistry::Set("s", "n", "v", st);
         }},
        {"program log line", "EvDebug.log",
         [] {
             EvDebug("HOME").Text(1, "a line");
             return true;
         }},
        {"central database record", "CentralServer.db",
         [] {
             centraldb::Connection db;
             return !db.Exec("INSERT INTO setting (name, value) VALUES ('n', 'v')").IsError();
         }},
        {"named lock", "locks/home.lock",
         [] {
             MDLock lock("home");
             return lock.set(0) && lock.unset();
         }},
    };
    int made = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const home = PathIn("new" + std::to_string(++made));
        ::setenv("ZQ_PLATFORM_HOME", home.c_str(), 1);
        ZqRegStatus st;
        std::string value;
        EXPECT_FALSE(ZqRegistry::Get("s", "n", value, st));
        EXPECT_EQ(st.code, static_cast<unsigned long>(ENOENT)) << st.text;
        ASSERT_TRUE(c.write());
        EXPECT_TRUE(std::filesystem::exists(home + "/" + c.file));
    }
}

}  // namespace
