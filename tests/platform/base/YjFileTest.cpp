// CYjFile and CYjPath: stat, chmod and set times, a file opened, read and written through the file interface (its flags, faults and power loss), and appending path components with one separator.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/base/YjFile.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FileInterface.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

using YjFileTest = ZqTestEnv;

// Runs CYjFile against real files in the test folder, both its static path calls (Stat, Chmod,
// SetTimes) and an open object that is written, read and closed. Results are checked from outside,
// through stat and the file's bytes, and failures by their errno family and number. One test puts
// planned faults and the power-loss model under the same object. CYjPath::Append is checked on its
// own, without files.
TEST_F(YjFileTest, StatChmodAndSetTimes) {
    std::string p = PathIn("f");
    std::ofstream(p) << "abc";
    struct stat st {};
    ASSERT_FALSE(CYjFile::Stat(p.c_str(), &st).IsError());
    EXPECT_EQ(st.st_size, 3);
    ASSERT_FALSE(CYjFile::Chmod(p.c_str(), 0444).IsError());
    // A time of -1 leaves that time as it is, so only the access time is set here.
    ASSERT_FALSE(CYjFile::SetTimes(p.c_str(), 1000000000, -1).IsError());
    ASSERT_FALSE(CYjFile::Stat(p.c_str(), &st).IsError());
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_NE(st.st_mtime, 1000000000);  // kept

    CYjError missing = CYjFile::Stat(PathIn("none").c_str(), &st);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(missing, ENOENT));
}

TEST_F(YjFileTest, AFileIsOpenedWithTheInterfacesFlagsAndItsPermissionBits) {
    std::string const p = PathIn("copy");
    CYjFile f;
    uint32_t n = 0;
    // Nothing has been opened yet, so the write is refused with EBADF.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f.Write("x", 1, &n), EBADF));
    // open(2) flags are no words of the interface: an unknown bit is refused.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f.Open(p.c_str(), CFileInterface::kOpenSetCreateWrite | 0x100, 0600), EINVAL));
    // The flags are checked before the file system is touched, so a refused open leaves no empty
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(p));

    ASSERT_FALSE(f.Open(p.c_str(), CFileInterface::kOpenSetCreateWrite, 0600).IsError());
    ASSERT_FALSE(f.Write("abcdef", 6, &n).IsError());
    EXPECT_EQ(n, 6u);
    ASSERT_FALSE(f.Close().IsError());
    struct stat st {};
    ASSERT_FALSE(CYjFile::Stat(p.c_str(), &st).IsError());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(zqtest::FileText(p), "abcdef");

    char buffer[8] = {};
    ASSERT_FALSE(f.Open(p.c_str(), CFileInterface::kOpenSetRead, 0).IsError());
    // Asking for 8 bytes of a 6-byte file is no error; n tells how many came, and the text is
    // built from n because Read is not relied on to add a NUL.
    ASSERT_FALSE(f.Read(buffer, sizeof buffer, &n).IsError());
    EXPECT_EQ(std::string(buffer, n), "abcdef");
    EXPECT_FALSE(f.Close().IsError());
}

TEST_F(YjFileTest, FaultPlansAndThePowerLossModelReachTheFile) {
    std::string const p = PathIn("copy");
    CYjFile f;
    uint32_t n = 0;
    // Only the first write fails. The open does not use up the plan, and the second write goes
    // through on the same open file.
    zqcontrol::Faults::FailOnlyNth({zqcontrol::fs::kOpWrite}, 1, FXErrorUtil::kFamilyErrNo, EIO);
    ASSERT_FALSE(f.Open(p.c_str(), CFileInterface::kOpenSetCreateWrite, 0600).IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f.Write("abc", 3, &n), EIO));
    EXPECT_FALSE(f.Write("abc", 3, &n).IsError());
    f.Close();
    zqcontrol::Faults::Clear();

    // Written and closed, never synced: a power loss takes the new file.
    std::filesystem::create_directories(PathIn("tracked"));
    // Tracking starts before the file is made, so both its creation and its bytes count as
    // unsynced when Cut comes.
    zqcontrol::fs::PowerLoss::Track(PathIn("tracked"));
    std::string const q = PathIn("tracked/copy");
    ASSERT_FALSE(f.Open(q.c_str(), CFileInterface::kOpenSetCreateWrite, 0600).IsError());
    ASSERT_FALSE(f.Write("abc", 3, &n).IsError());
    f.Close();
    zqcontrol::fs::PowerLoss::Cut();
    zqcontrol::fs::PowerLoss::Stop();
    EXPECT_FALSE(std::filesystem::exists(q));
}

TEST(YjPathTest, AppendUsesOneSeparator) {
    EXPECT_EQ(CYjPath::Append("/a", "b"), "/a/b");
    EXPECT_EQ(CYjPath::Append("/a/", "b"), "/a/b");
    EXPECT_EQ(CYjPath::Append("/a/", "/b"), "/a/b");
    // An empty base adds no separator; otherwise the relative "b" would turn into "/b" at the
    // root.
    EXPECT_EQ(CYjPath::Append("", "b"), "b");
}
