// BufferedFileReader: reads and seeks in its window, end of file, the registry buffer size, failures shift nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "common/BufferedFileReader.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInitParams.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// These tests write a file of seeded pseudo-random bytes, keep the same bytes in memory, and
// compare what CBufferedFileReader hands out with that copy. Each test makes its file first where
// it needs one, then opens a reader on it and moves through it with Seek, Read and Tell. The
// zqcontrol::Faults interface counts the file operations and makes chosen ones fail or come up
// short. Its settings are static state shared by the readers, so tests that run several cases
// clear them between cases.
class BufferedFileReaderTest : public ZqTestEnv {
protected:
    // A file of n pseudo-random bytes; returns its path.
    std::string MakeFile(char const* name, size_t n, uint32_t seed = 7) {
        std::string path = PathIn(name);
        // Each call replaces m_data, so it mirrors the file made last; a test that needs two files
        // would have to keep its own copy of the first.
        m_data.resize(n);
        std::mt19937 rng(seed);
        for (auto& b : m_data) b = static_cast<char>(rng());
        // Mode 0600 gives the owner read access, which the permission test takes away again with
        // chmod.
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, m_data.data(), n), static_cast<ssize_t>(n));
        ::close(fd);
        return path;
    }

    CFSInitParams m_params;
    std::vector<char> m_data;
};

// The count keeps running across calls, so tests take it before and after a step and use the
// difference.
uint64_t Reads() { return zqcontrol::Faults::CallCount(zqcontrol::fs::kOpRead); }

TEST_F(BufferedFileReaderTest, LargeReadBypassesTheBufferInWholeBuffers) {
    std::string path = MakeFile("big", 1 << 20);
    CBufferedFileReader r(&m_params);
    ASSERT_FALSE(r.Open(path.c_str(), 0, 0).IsError());
    std::vector<char> out(200000);
    unsigned int got = 0;
    uint64_t before = Reads();
    // The first load supplies 200,000 - 131,072 - 3,392 = 65,536 bytes. The direct read covers two
    // whole buffers of that size, and the rest, less than a buffer, goes through the buffer again.
    ASSERT_FALSE(r.Read(out.data(), 200000, &got).IsError());
    EXPECT_EQ(got, 200000u);
    // One load, one direct read of 131,072 bytes, one load for the last 3,392.
    EXPECT_EQ(Reads() - before, 3u);
    EXPECT_EQ(0, memcmp(out.data(), m_data.data(), 200000));
    unsigned long long pos = 0;
    r.Tell(pos);
    // Tell counts the bytes handed out, even where the last load has taken the file itself
    // further.
    EXPECT_EQ(pos, 200000u);
}

TEST_F(BufferedFileReaderTest, SeeksInsideTheWindowCostNoFileOperation) {
    std::string path = MakeFile("f", 300000);
    CBufferedFileReader r(&m_params);
    ASSERT_FALSE(r.Open(path.c_str(), 0, 0).IsError());
    // Starting at 1 shows that Tell really writes the 0; prev starts at -1 for the same reason.
    unsigned long long pos = 1;
    r.Tell(pos);
    EXPECT_EQ(pos, 0u);
    long prev = -1;
    ASSERT_FALSE(r.Seek(70000, 0, &prev).IsError());
    EXPECT_EQ(prev, 0);
    r.Tell(pos);
    EXPECT_EQ(pos, 70000u);
    char b[16];
    unsigned int got = 0;
    ASSERT_FALSE(r.Read(b, 16, &got).IsError());
    EXPECT_EQ(0, memcmp(b, m_data.data() + 70000, 16));
    // Both counts are taken after the read at 70,000 has loaded the window, so any further file
    // operation would show.
    uint64_t seeks = zqcontrol::Faults::CallCount(zqcontrol::fs::kOpSeek);
    uint64_t reads = Reads();
    // The target lies before 70,000 and still costs no read, so the window must start at or below
    // 66,000 and not at the earlier seek target. A window starting at 65,536 fits this.
    ASSERT_FALSE(r.Seek(66000, 0, &prev).IsError());
    // The previous position is the logical one: 70,000 plus the 16 bytes read.
    EXPECT_EQ(prev, 70016);
    ASSERT_FALSE(r.Read(b, 16, &got).IsError());
    EXPECT_EQ(0, memcmp(b, m_data.data() + 66000, 16));
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpSeek), seeks);
    EXPECT_EQ(Reads(), reads);
}

TEST_F(BufferedFileReaderTest, EndOfFileIsSuccessWithFewerBytes) {
    std::string path = MakeFile("small", 10);
    CBufferedFileReader r(&m_params);
    ASSERT_FALSE(r.Open(path.c_str(), 0, 0).IsError());
    char b[100];
    unsigned int got = 0;
    ASSERT_FALSE(r.Read(b, 100, &got).IsError());
    EXPECT_EQ(got, 10u);
    // At the end a read still succeeds, so callers must recognise the end by the count of 0 and
    // not by an error.
    ASSERT_FALSE(r.Read(b, 100, &got).IsError());
    EXPECT_EQ(got, 0u);
    ASSERT_FALSE(r.Seek(5000, 0, nullptr).IsError());  // past the end
    ASSERT_FALSE(r.Read(b, 100, &got).IsError());
    EXPECT_EQ(got, 0u);
}

// Random seeks and reads of every size must give exactly what pread gives, also when the
// file interface hands out short reads.
TEST_F(BufferedFileReaderTest, RandomSeeksAndReadsMatchPread) {
    // The size is no multiple of 65,536: 152 whole buffers make 9,961,472 bytes and leave 38,528,
    // so reads near the end meet a partly filled buffer.
    std::string path = MakeFile("rand", 10 * 1000 * 1000, 11);
    for (bool shortReads : {false, true}) {
        SCOPED_TRACE(shortReads ? "short reads" : "full reads");
        zqcontrol::Faults::Clear();
        // With at most 1,000 bytes per read, filling 65,536 bytes takes at least 66 reads, so the
        // reader has to keep asking until it has enough.
        if (shortReads) zqcontrol::Faults::ShortIo(zqcontrol::fs::kOpRead, 1000);
        CBufferedFileReader r(&m_params);
        ASSERT_FALSE(r.Open(path.c_str(), 0, 0).IsError());
        std::mt19937 rng(shortReads ? 3 : 5);
        std::vector<char> out;
        uint64_t pos = 0;
        for (int i = 0; i < 300; ++i) {
            // Values 2 and 3 do not seek, so about half the rounds read on from where the last one
            // stopped.
            int op = static_cast<int>(rng() % 4);
            if (op == 0) {
                pos = rng() % (m_data.size() + 1);  // past the end is its own test
                ASSERT_FALSE(r.Seek(pos, 0, nullptr).IsError());
            } else if (op == 1) {
                long delta = static_cast<long>(rng() % 200000) - 100000;
                // The two limits keep the target between 0 and the file size. The negative case
                // must come first, because the next line adds in unsigned arithmetic and a sum
                // below zero would wrap to a huge value.
                if (static_cast<long>(pos) + delta < 0) delta = -static_cast<long>(pos);
                if (pos + delta > m_data.size()) delta = static_cast<long>(m_data.size() - pos);
                // Origin 1 moves relative to the current position. A backward move travels in the
                // unsigned parameter, so -1 arrives as 2^64 - 1 and must still go back one byte.
                ASSERT_FALSE(r.Seek(static_cast<unsigned long long>(delta), 1, nullptr).IsError());
                pos = static_cast<uint64_t>(static_cast<long>(pos) + delta);
            }
            // The sizes sit just below, on and just above 65,536, where a read changes from one
            // buffer to the next; the largest ones span many buffers.
            static unsigned const sizes[] = {1, 17, 4096, 65535, 65536, 65537, 200000, 1000000};
            unsigned want = sizes[rng() % 8];
            out.assign(want, 0);
            unsigned int got = 0;
            ASSERT_FALSE(r.Read(out.data(), want, &got).IsError());
            // pos never passes the file size here, so the subtraction cannot wrap; at the very end
            // it gives 0.
            uint64_t expect = std::min<uint64_t>(want, m_data.size() - pos);
            ASSERT_EQ(got, expect) << "at " << pos;
            ASSERT_EQ(0, memcmp(out.data(), m_data.data() + pos, got));
            pos += got;
            unsigned long long tell = 0;
            r.Tell(tell);
            ASSERT_EQ(tell, pos);
        }
    }
}

TEST_F(BufferedFileReaderTest, RegistryBufferSizeIsClampedAndReplacesTheAskedSize) {
    struct Case {
        long kb;  // -1: unset
        // In bytes, while kb is in units of 1,024: 128 becomes 131,072. A value of 0 acts like an
        // unset one and leaves the size passed to Init. The huge value must be limited before it
        // is multiplied, as the product does not fit in 32 bits.
        uint32_t expect;
    } const cases[] = {
        {-1, 262144},
        {0, 262144},
        {128, 131072},
        {4000000000L, CBufferedFileReader::kMaxBufferSizeKB * 1024u},
    };
    for (auto const& c : cases) {
        ZQPlatformInfo info;
        if (c.kb >= 0)
            info.setNumber("Cargohost", "nBufFileRdrReadSizeKB", static_cast<unsigned long>(c.kb));
        else
            info.deleteValue("Cargohost", "nBufFileRdrReadSizeKB");
        CBufferedFileReader r(nullptr);
        r.Init(262144);
        EXPECT_EQ(r.BufferSize(), c.expect) << c.kb;
        EXPECT_FALSE(r.IsValid());
    }
}

TEST_F(BufferedFileReaderTest, PermissionDeniedAddsOwnerReadAndRetriesOnce) {
    std::string path = MakeFile("locked", 100);
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
    // The failure is injected because root ignores mode bits, so the first open could otherwise
    // succeed.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    CBufferedFileReader r(&m_params);
    ASSERT_FALSE(r.Open(path.c_str(), 0, 0).IsError());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner read added, nothing more

    // On a cloud path the failure is returned as it is.
    CFSInitParams cloud;
    cloud.iType = 1;
    // The file is readable by now, so a second attempt would succeed; getting EACCES back shows
    // that there was none.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    CBufferedFileReader c(&cloud);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(c.Open(path.c_str(), 0, 0), EACCES));
}

TEST_F(BufferedFileReaderTest, ReadFailureIsReturnedWithTheLocation) {
    std::string path = MakeFile("f", 1000);
    CBufferedFileReader r(&m_params);
    ASSERT_FALSE(r.Open(path.c_str(), 0, 0).IsError());
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpRead, 1, FXErrorUtil::kFamilyErrNo, EIO);
    char b[10];
    // A non-zero start shows that the failing read sets the count to 0.
    unsigned int got = 5;
    CYjError e = r.Read(b, 10, &got);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO));
    EXPECT_EQ(got, 0u);
    EXPECT_NE(e.AsString().find("BufferedFileReader.cpp"), std::string::npos);
}

// A seek or read that fails may leave the file anywhere; whatever the reader hands out
// afterwards must still be the bytes of its logical position.
TEST_F(BufferedFileReaderTest, FailedSeekOrReadNeverShiftsTheStream) {
    // The furthest read ends at 210,000 + 100 + 100,000 = 310,100, so no read in this test is cut
    // by the end of the file.
    std::string path = MakeFile("f", 400000);
    namespace fsctl = zqcontrol::fs;
    struct Case {
        char const* name;
        uint64_t start;  // where the reader stands before the failing call
        bool seek;       // the failing call: a seek to 210,000 (not the next window), else a read of 100 bytes
        bool shortReads; // the file interface hands out 1,000 bytes per read
    } const cases[] = {
        {"seek from a fresh open", 0, true, false},
        {"seek from inside a window", 70000, true, false},
        {"read after a partial load", 0, false, true},
        {"read after a seek, partial load", 70000, false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Faults::Clear();
        CBufferedFileReader r(&m_params);
        ASSERT_FALSE(r.Open(path.c_str(), 0, 0).IsError());
        char b[100];
        unsigned int got = 0;
        if (c.start) {
            ASSERT_FALSE(r.Seek(c.start, 0, nullptr).IsError());
            // The seek cases read 16 bytes to have a window loaded. The read cases skip this, so
            // that their failing read has to do the load itself.
            if (c.seek) {
                ASSERT_FALSE(r.Read(b, 16, &got).IsError());
            }
        }
        unsigned long long expected = 0;
        ASSERT_FALSE(r.Tell(expected).IsError());
        if (c.seek) {
            zqcontrol::Faults::FailNth(fsctl::kOpSeek, 1, FXErrorUtil::kFamilyErrNo, EIO);
            EXPECT_TRUE(r.Seek(210000, 0, nullptr).IsError());
        } else {
            // The second read of the load fails after the first brought 1,000 bytes.
            zqcontrol::Faults::FailNth(fsctl::kOpRead, 2, FXErrorUtil::kFamilyErrNo, EIO);
            // Without this limit one read could fill the whole load, and the failure set for the
            // second would not fall inside it.
            zqcontrol::Faults::ShortIo(fsctl::kOpRead, 1000);
            EXPECT_TRUE(r.Read(b, sizeof b, &got).IsError());
            // The 1,000 bytes that arrived would cover the 100 asked for, but a failed load hands
            // out none of them.
            EXPECT_EQ(got, 0u);
        }
        zqcontrol::Faults::Clear();
        // The position is asked for again after the failure: the test accepts wherever the reader
        // says it stands and checks that the bytes belong there.
        ASSERT_FALSE(r.Tell(expected).IsError());
        ASSERT_FALSE(r.Read(b, sizeof b, &got).IsError());
        ASSERT_EQ(got, sizeof b);
        EXPECT_EQ(0, memcmp(b, m_data.data() + expected, sizeof b)) << "at " << expected;
        // The stream goes on from there, across the next window too.
        std::vector<char> more(100000);
        ASSERT_FALSE(r.Read(more.data(), 100000, &got).IsError());
        ASSERT_EQ(got, 100000u);
        EXPECT_EQ(0, memcmp(more.data(), m_data.data() + expected + sizeof b, 100000));
    }
}

}  // namespace
