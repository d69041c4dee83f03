// The event manager's log-files folder: in the platform home, owner only, never a file in its place.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/control/ZqControl.h"
#include "platform/log/EventManager.h"
#include "tests/support/ZqTestEnv.h"

using EventManagerTest = ZqTestEnv;

TEST_F(EventManagerTest, TheLogFilesFolderIsMadeOwnerOnlyInThePlatformHome) {
    ZQPI_EventManager manager(0, 1);
    std::string const folder = manager.getLogFilesDirectory();
    EXPECT_EQ(folder, PathIn("Log"));
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the permission bits and drops the file type, which the line above has
    // checked.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The second call finds the folder already there and must give the same path.
    EXPECT_EQ(manager.getLogFilesDirectory(), folder);

    // The count starts here, so the two earlier calls do not matter: the next call gives an empty
    // path and the one after it works again.
    zqcontrol::Faults::FailNth(zqcontrol::log::kOpZQPIEventManagerGetLogFilesDirectory, 1, 0xCCC, 5);
    EXPECT_EQ(manager.getLogFilesDirectory(), "");
    EXPECT_EQ(manager.getLogFilesDirectory(), folder);
}

TEST_F(EventManagerTest, AFileInThePlaceOfTheFolderGivesNoFolder) {
    // The temporary stream closes at the end of the statement, so the file exists before the
    // manager looks.
    std::ofstream(PathIn("Log")) << "x";
    EXPECT_EQ(ZQPI_EventManager(0, 1).getLogFilesDirectory(), "");
}
