// Magnetic direct disk access: directory creation, file create/open/read/write, errno codes and texts; Media's slot order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "DR/DrMedia.h"
#include "tests/support/FileBytes.h"
#include "tests/support/VirtualSlot.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// Drives Magnetic over real files and checks each call three ways: its return value, the error
// code and text it leaves in the object, and what the file system shows afterwards. The helpers
// prepare and inspect the disk without going through Magnetic, so an error in it can't cancel
// itself out. The descriptor count serves the ownership test, where one object holds at most one
// open file and gives it up when destroyed.
class DrMagneticTest : public ZqTestEnv {
protected:
    static bool IsDir(std::string const& path) { return std::filesystem::is_directory(path); }
    // The iterator has its own descriptor open while it counts, so the total includes it; compare
    // two counts, don't use one as an absolute number.
    static size_t OpenDescriptors() {
        size_t n = 0;
        for ([[maybe_unused]] auto const& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    }
    // The temporary stream is destroyed at the end of the statement, so the text is on file and
    // the descriptor closed before the caller goes on.
    static void Put(std::string const& path, std::string const& text) { std::ofstream(path) << text; }
};

TEST_F(DrMagneticTest, VirtualSlotsKeepTheirOrder) {
    using zqtest::Slot;
    EXPECT_EQ(Slot(&Media::create), 2);
    EXPECT_EQ(Slot(&Media::close), 3);
    EXPECT_EQ(Slot(&Media::read), 4);
    EXPECT_EQ(Slot(&Media::write), 5);
    // An override takes the slot of the method it overrides, hence the same number as in Media.
    EXPECT_EQ(Slot(&Magnetic::create), 2);
    EXPECT_EQ(Slot(&Tape::write), 5);
}

TEST_F(DrMagneticTest, CreateDirectoryMakesMissingParentsFirst) {
    Magnetic m;
    std::string const top = PathIn("V_1");
    ASSERT_TRUE(m.createDirectory(top.c_str()));
    std::string const deep = top + "/a/b";
    ASSERT_TRUE(m.createDirectory(deep.c_str())) << m.m_nErrorCode << " " << m.m_sErrorText;
    EXPECT_TRUE(IsDir(top + "/a"));
    EXPECT_TRUE(IsDir(deep));
    // Already there.
    EXPECT_TRUE(m.createDirectory(deep.c_str()));
    // Finding the directory in place must not leave EEXIST behind as an error.
    EXPECT_EQ(m.m_nErrorCode, 0);
}

TEST_F(DrMagneticTest, CreateDirectoryFailuresCarryErrnoAndItsText) {
    Put(PathIn("plain"), "x");
    // Grows by two characters a step until the length alone fills kPathBytes, leaving no room for
    // the terminating zero.
    std::string tooLong = Home();
    while (tooLong.size() < Magnetic::kPathBytes) tooLong += "/d";
    struct Case {
        char const* name;
        std::string path;
        int code;
    };
    Case const cases[] = {
        {"existing regular file", PathIn("plain"), ENOTDIR},
        {"below a regular file", PathIn("plain/sub"), ENOTDIR},
        {"missing, no slash", "notthere", ENOENT},
        {"longer than the buffer", tooLong, ENAMETOOLONG},
    };
    for (auto const& c : cases) {
        Magnetic m;
        EXPECT_FALSE(m.createDirectory(c.path.c_str())) << c.name;
        EXPECT_EQ(m.m_nErrorCode, c.code) << c.name;
        EXPECT_EQ(m.m_sErrorText, std::strerror(c.code)) << c.name;
    }
    // The first missing parent of the long path was not made, so the length is refused before any
    // directory is created.
    EXPECT_FALSE(std::filesystem::exists(Home() + "/d"));
}

TEST_F(DrMagneticTest, WrittenFileReadsBackAndEndsWithZero) {
    std::string const path = PathIn("chunk");
    Magnetic m;
    ASSERT_TRUE(m.create(path, 0));
    // Starts at a value no transfer here gives, so the count must really be stored.
    unsigned long done = 99;
    ASSERT_TRUE(m.write("hello", 5, &done));
    EXPECT_EQ(done, 5u);
    ASSERT_TRUE(m.write(" disk", 5, nullptr));
    m.close();
    EXPECT_EQ(m.m_nDescriptor, -1);
    EXPECT_EQ(zqtest::FileText(path), "hello disk");

    ASSERT_TRUE(m.open(path));
    char buf[16] = {};
    ASSERT_TRUE(m.read(buf, sizeof buf, &done));
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(std::string(buf, 10), "hello disk");
    // A read at the end of the file succeeds with a count of 0; callers must tell the end by the
    // count, not by the result.
    done = 99;
    EXPECT_TRUE(m.read(buf, sizeof buf, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(m.read(buf, sizeof buf, nullptr));

    // Create truncates.
    ASSERT_TRUE(m.create(path, 0));
    m.close();
    EXPECT_EQ(zqtest::FileText(path), "");
}

TEST_F(DrMagneticTest, OpenOfAMissingFileGivesErrnoTwo) {
    Magnetic m;
    EXPECT_FALSE(m.open(PathIn("missing")));
    EXPECT_EQ(m.m_nErrorCode, 2);
    EXPECT_EQ(m.m_sErrorText, "No such file or directory");
    EXPECT_EQ(m.m_nDescriptor, -1);
    // Unlike createDirectory, create doesn't make a missing parent.
    EXPECT_FALSE(m.create(PathIn("missing/file"), 0));
    EXPECT_EQ(m.m_nErrorCode, 2);
}

TEST_F(DrMagneticTest, EachFileReplacesTheOpenOneAndNoneOutlivesTheObject) {
    Put(PathIn("a"), "a");
    size_t const before = OpenDescriptors();
    {
        Magnetic m;
        ASSERT_TRUE(m.open(PathIn("a")));
        EXPECT_EQ(OpenDescriptors(), before + 1);
        ASSERT_TRUE(m.create(PathIn("b"), 0));
        EXPECT_EQ(OpenDescriptors(), before + 1);
        ASSERT_TRUE(m.open(PathIn("a")));
        EXPECT_EQ(OpenDescriptors(), before + 1);
    }
    // No close was called in the block, so the destructor released the last file.
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
