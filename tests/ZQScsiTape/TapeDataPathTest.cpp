// ZQUnixTapeImpl data path: files read back by a second process waiting for the drive, early warning and end of tape.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>
#include <thread>

#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace {

constexpr unsigned long kFixed = 64 * 1024;
// File 0: variable blocks; files 1 and 2: fixed 64 KiB blocks. Each closed by a mark.
std::vector<size_t> const kVariableBlocks = {1000, 70000, 3, 65536, 12345};
constexpr unsigned kFile1Blocks = 5;
constexpr unsigned kFile2Blocks = 3;

std::vector<unsigned char> FixedFile(unsigned blocks, unsigned seed) {
    return Bytes(blocks * kFixed, seed);
}

class TapeDataPathTest : public TapeLabTest {
protected:
    void WriteThreeFiles(ZQUnixTapeImpl& impl) {
        unsigned long done = 0;
        ASSERT_TRUE(impl.SetBlockSize(0));
        for (size_t i = 0; i < kVariableBlocks.size(); ++i) {
            auto const b = Bytes(kVariableBlocks[i], 100 + static_cast<unsigned>(i));
            ASSERT_TRUE(impl.DoWrite(b.data(), b.size(), done, 0));
            ASSERT_EQ(done, b.size());
        }
        ASSERT_TRUE(impl.DoWriteFileMark(1, 0, false));
        ASSERT_TRUE(impl.SetBlockSize(kFixed));
        auto const f1 = FixedFile(kFile1Blocks, 1);
        for (unsigned i = 0; i < kFile1Blocks; ++i) {
            ASSERT_TRUE(impl.DoWrite(f1.data() + i * kFixed, kFixed, done, 0));
        }
        ASSERT_TRUE(impl.DoWriteFileMark(1, 0, false));
        auto const f2 = FixedFile(kFile2Blocks, 2);
        ASSERT_TRUE(impl.DoWrite(f2.data(), f2.size(), done, 0));  // three blocks in one call
        ASSERT_EQ(done, f2.size());
        ASSERT_TRUE(impl.DoWriteFileMark(1, 0, true));
    }

    // Reads the three files back; the number of the first step that went wrong, 0 when all
    // is byte-identical. Runs in a child process: no gtest assertions.
    static int ReadThreeFiles(ZQUnixTapeImpl& impl) {
        if (!impl.IsValid()) return 10;
        impl.DoCheckStatus(0);
        if (!impl.DoRewind(0)) return 11;
        if (!impl.SetBlockSize(kFixed) || !impl.DoForwardFileMark(1, 0)) return 12;
        std::string text;
        unsigned long done = 0;
        // File 1 with three-block reads: the second meets the mark after two blocks.
        std::vector<unsigned char> got(3 * kFixed);
        std::vector<unsigned char> file1;
        if (!impl.DoRead(got.data(), got.size(), done, 0) || done != got.size()) return 13;
        file1.insert(file1.end(), got.begin(), got.end());
        if (impl.DoRead(got.data(), got.size(), done, 0)) return 14;
        if (impl.GetLastErrorCode(text) != MMErr::kFileMark || done != 2 * kFixed) return 15;
        file1.insert(file1.end(), got.begin(), got.begin() + static_cast<long>(done));
        if (file1 != FixedFile(kFile1Blocks, 1)) return 16;
        // The next read starts file 2.
        if (!impl.DoRead(got.data(), got.size(), done, 0) || done != got.size()) return 17;
        if (got != FixedFile(kFile2Blocks, 2)) return 18;
        // Its mark, then end of data with no second read.
        if (impl.DoRead(got.data(), got.size(), done, 0) || impl.GetLastErrorCode(text) != MMErr::kFileMark ||
            done != 0) {
            return 19;
        }
        done = 5;
        if (impl.DoRead(got.data(), got.size(), done, 0) || impl.GetLastErrorCode(text) != MMErr::kEndOfData ||
            done != 0) {
            return 20;
        }
        // File 0, block by block in variable mode.
        if (!impl.DoRewind(0) || !impl.SetBlockSize(0)) return 21;
        for (size_t i = 0; i < kVariableBlocks.size(); ++i) {
            std::vector<unsigned char> block(kVariableBlocks[i]);
            if (!impl.DoRead(block.data(), block.size(), done, 0) || done != block.size()) return 22;
            if (block != Bytes(kVariableBlocks[i], 100 + static_cast<unsigned>(i))) return 23;
        }
        return 0;
    }
};

TEST_F(TapeDataPathTest, ThreeFilesReadBackByASecondProcessThatWaitsForTheDrive) {
    SetUpDrive();
    auto writer = Loaded();
    WriteThreeFiles(*writer);
    if (HasFatalFailure()) return;

    int released[2];
    ASSERT_EQ(::pipe(released), 0);
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(released[1]);
        CloseInheritedLocks();
        auto reader = Open();
        // Only now may the drive be ours: the writer must have let it go.
        ::fcntl(released[0], F_SETFL, O_NONBLOCK);
        char c = 0;
        if (::read(released[0], &c, 1) != 1) ::_exit(2);
        int const rc = ReadThreeFiles(*reader);
        reader.reset();
        ::_exit(rc);
    }
    ::close(released[0]);
    int status = 0;
    while (!LockWaiterListed() && ::waitpid(pid, &status, WNOHANG) == 0) std::this_thread::yield();
    ASSERT_EQ(::write(released[1], "r", 1), 1);
    writer.reset();
    ::close(released[1]);
    if (::waitpid(pid, &status, 0) != pid) status = 0;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The dual-path tape object reads the same; access type 2 gets none.
    EXPECT_EQ(InChild([] {
                  ZQUnixTapeImpl dual(kDevice, 3, 11);
                  return ReadThreeFiles(dual);
              }),
              0);
    EXPECT_FALSE(Open(2)->IsValid());
}

TEST_F(TapeDataPathTest, SmallCapacityEarlyWarningThenEndOfTape) {
    ZqTapeCartridgeConfig small = Cartridge();
    small.capacity = 64 * 1024;
    small.earlyWarning = 16 * 1024;
    SetUpDrive(Drive(), small);
    auto impl = Loaded();
    unsigned long done = 0;
    auto const a = Bytes(40000, 1), b = Bytes(10000, 2), c = Bytes(20000, 3);
    ASSERT_TRUE(impl->DoWrite(a.data(), a.size(), done, 0));

    std::string text;
    EXPECT_FALSE(impl->DoWrite(b.data(), b.size(), done, 0));
    EXPECT_EQ(Error(*impl, &text), static_cast<unsigned long>(MMErr::kLogicalEndOfTape));
    EXPECT_EQ(text, "Logical EOT encountered");
    EXPECT_EQ(done, b.size());

    impl->SetErrorCode(0, "");
    EXPECT_FALSE(impl->DoWriteFileMark(1, 0, false));
    EXPECT_EQ(Error(*impl), static_cast<unsigned long>(MMErr::kLogicalEndOfTape));

    done = 7;
    EXPECT_FALSE(impl->DoWrite(c.data(), c.size(), done, 0));
    EXPECT_EQ(Error(*impl), static_cast<unsigned long>(MMErr::kEndOfTape));
    EXPECT_EQ(done, 7u);

    // What is on the tape: the two blocks, the mark, then end of data.
    ASSERT_TRUE(impl->DoRewind(0));
    std::vector<unsigned char> in(a.size());
    ASSERT_TRUE(impl->DoRead(in.data(), a.size(), done, 0));
    EXPECT_EQ(in, a);
    in.resize(b.size());
    ASSERT_TRUE(impl->DoRead(in.data(), b.size(), done, 0));
    EXPECT_EQ(in, b);
    EXPECT_FALSE(impl->DoRead(in.data(), in.size(), done, 0));
    EXPECT_EQ(Error(*impl), static_cast<unsigned long>(MMErr::kFileMark));
    EXPECT_FALSE(impl->DoRead(in.data(), in.size(), done, 0));
    EXPECT_EQ(Error(*impl), static_cast<unsigned long>(MMErr::kEndOfData));
}

}  // namespace
