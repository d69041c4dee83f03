// CYjFile and CYjPath: stat, chmod and set times, and appending path components with one separator.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/base/YjFile.h"
#include "tests/support/ZqTestEnv.h"

using YjFileTest = ZqTestEnv;

TEST_F(YjFileTest, StatChmodAndSetTimes) {
    std::string p = PathIn("f");
    std::ofstream(p) << "abc";
    struct stat st {};
    ASSERT_FALSE(CYjFile::Stat(p.c_str(), &st).IsError());
    EXPECT_EQ(st.st_size, 3);
    ASSERT_FALSE(CYjFile::Chmod(p.c_str(), 0444).IsError());
    ASSERT_FALSE(CYjFile::SetTimes(p.c_str(), 1000000000, -1).IsError());
    ASSERT_FALSE(CYjFile::Stat(p.c_str(), &st).IsError());
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_NE(st.st_mtime, 1000000000);  // kept

    CYjError missing = CYjFile::Stat(PathIn("none").c_str(), &st);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(missing, ENOENT));
}

TEST(YjPathTest, AppendUsesOneSeparator) {
    EXPECT_EQ(CYjPath::Append("/a", "b"), "/a/b");
    EXPECT_EQ(CYjPath::Append("/a/", "b"), "/a/b");
    EXPECT_EQ(CYjPath::Append("/a/", "/b"), "/a/b");
    EXPECT_EQ(CYjPath::Append("", "b"), "b");
}
