// CFileInterface: reads, writes, truncation, open-flag translation, errors, short transfers and the fault plans.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Checks the file interface against real files in the test home, reading results back both through
// the interface and directly from disk. Tests get an object from the factory, open it with a flag
// word, and compare the error, the reported byte count and the bytes on disk. The later tests
// first set a fault plan or a knob, which acts on the calls made after it, so files are created
// before the plan that is meant to hit their reads and writes. Patterned data makes bytes from a
// wrong offset show up in comparisons.
std::vector<char> Pattern(size_t n, int seed = 0) {
    std::vector<char> v(n);
    // 31 is odd, so the values repeat only after 256 bytes: index 9 gives 279 & 0xFF = 23. Data
    // shifted by anything but a multiple of 256 compares unequal.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 0xFF);
    return v;
}

using zqtest::FileText;

// Writes through a plain stream and not through the interface, so it uses up no call of a fault
// plan. The temporary stream is closed at the end of the statement, so the text is in the file on
// return. Existing content is replaced.
void PutFile(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class FileInterfaceTest : public ZqTestEnv {
protected:
    std::unique_ptr<CFileInterface> Make(uint32_t type = 0) {
        CFSInitParams p;
        p.iType = type;
        p.Host.sPath = Home();
        return std::unique_ptr<CFileInterface>(CFileInterface::GetFileInterfaceInstance(&p));
    }
    // The word 0x10242 creates the file or empties an existing one, open for reading and writing.
    // EXPECT is used because a function that returns a value can't hold a fatal assertion.
    std::unique_ptr<CFileInterface> Created(std::string const& name, uint32_t type = 0) {
        auto f = Make(type);
        CYjError e = f->Open(PathIn(name).c_str(), 0x10242, 0777, 0);
        EXPECT_FALSE(e.IsError()) << e.AsString();
        return f;
    }
};

TEST_F(FileInterfaceTest, WriteSeekReadSizeRoundTrip) {
    auto f = Created("chunk");
    auto const data = Pattern(200000);
    uint32_t n = 0;
    ASSERT_FALSE(f->Write(data.data(), 200000, &n).IsError());
    EXPECT_EQ(n, 200000u);
    ASSERT_FALSE(f->Flush().IsError());
    uint64_t size = 0;
    ASSERT_FALSE(f->GetSize(&size).IsError());
    EXPECT_EQ(size, 200000u);

    // The cases run in order on one file of 200000 bytes and build on each other: from the start
    // to 70000, from there 10 on to 70010, from the end 5 back to 199995, then 0.
    struct SeekCase {
        int64_t offset;
        int whence;
        uint64_t expected;
    } const seeks[] = {{70000, 0, 70000}, {10, 1, 70010}, {-5, 2, 199995}, {0, 0, 0}};
    for (auto const& s : seeks) {
        // Starts at 1 so that the last case, which expects 0, passes only if Seek really stores
        // the position.
        uint64_t pos = 1;
        ASSERT_FALSE(f->Seek(s.offset, s.whence, &pos).IsError());
        EXPECT_EQ(pos, s.expected);
    }
    ASSERT_FALSE(f->Seek(70000, 0, nullptr).IsError());
    std::vector<char> back(1000);
    ASSERT_FALSE(f->Read(back.data(), 1000, &n).IsError());
    EXPECT_EQ(n, 1000u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 70000));

    // Short only at the end of the file, then 0.
    ASSERT_FALSE(f->Seek(199990, 0, nullptr).IsError());
    ASSERT_FALSE(f->Read(back.data(), 1000, &n).IsError());
    EXPECT_EQ(n, 10u);
    ASSERT_FALSE(f->Read(back.data(), 1000, &n).IsError());
    EXPECT_EQ(n, 0u);

    EXPECT_TRUE(f->IsValid());
    ASSERT_FALSE(f->Close().IsError());
    EXPECT_FALSE(f->IsValid());
    EXPECT_EQ(FileText(PathIn("chunk")), std::string(data.begin(), data.end()));
}

TEST_F(FileInterfaceTest, TruncateCutsOrExtendsWithZerosAndKeepsThePosition) {
    auto f = Created("cut");
    auto const data = Pattern(1000);
    uint32_t n = 0;
    ASSERT_FALSE(f->Write(data.data(), 1000, &n).IsError());
    // The sizes are applied in turn to the same file: 1000 to 600, to 0, then up to 3. The last
    // step grows an empty file, so it must show three zero bytes and none of the old data.
    struct Case {
        uint64_t size;
        std::string holds;
    } const cases[] = {
        {600, std::string(data.begin(), data.begin() + 600)},
        {0, ""},
        {3, std::string(3, '\0')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_FALSE(f->Truncate(c.size).IsError());
        uint64_t size = 1;
        ASSERT_FALSE(f->GetSize(&size).IsError());
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(FileText(PathIn("cut")), c.holds);
        uint64_t pos = 0;
        ASSERT_FALSE(f->Seek(0, 1, &pos).IsError());
        // Truncate moves no position, so it stays at 1000 even though the file now ends before it.
        EXPECT_EQ(pos, 1000u) << "the position stays where the writes left it";
    }
    ASSERT_FALSE(f->Close().IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Truncate(0), EBADF)) << "no file open";
    auto r = Make();
    ASSERT_FALSE(r->Open(PathIn("cut").c_str(), CFileInterface::kOpenSetRead, 0).IsError());
    EXPECT_TRUE(r->Truncate(0).IsError()) << "a file open for reading is not cut";
    // Still the 3 bytes of the last case: the refused Truncate(0) changed nothing.
    EXPECT_EQ(FileText(PathIn("cut")).size(), 3u);
}

TEST_F(FileInterfaceTest, FlagWordsTranslateToOpenFlags) {
    struct Case {
        // The rows show how a word is built: the two lowest bits choose the access mode, 0x40
        // creates, 0x80 makes it exclusive and 0x200 truncates. So 0x10241 is write-only, create
        // and truncate, and its 0x10000 adds no open flag. Some high bits are accepted and dropped
        // in the same way; other bits make the whole word refused.
        int word;
        bool accepted;
        int posix;
    } const cases[] = {
        {0x0, true, O_RDONLY},
        {0x1, true, O_WRONLY},
        {0x2, true, O_RDWR},
        {0x10000, true, O_RDONLY},
        {0x10001, true, O_WRONLY},
        {0x10241, true, O_WRONLY | O_CREAT | O_TRUNC},
        {0x100c1, true, O_WRONLY | O_CREAT | O_EXCL},
        {0x10242, true, O_RDWR | O_CREAT | O_TRUNC},
        {0x42, true, O_RDWR | O_CREAT},
        {0x2010000, true, O_RDONLY},
        {0x4010000, true, O_RDONLY},
        {0x10241 | 0x8000000, true, O_WRONLY | O_CREAT | O_TRUNC},
        {0x100c1 | 0x1000000 | 0x8000000, true, O_WRONLY | O_CREAT | O_EXCL},
        {0x3, false, 0},          // no such access mode
        {0x400, false, 0},        // append is no word of this interface
        {0x4000, false, 0},       // nor is a directory-only open
        {0x20000, false, 0},
        {0x10000000, false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.word);
        int posix = -1;
        ASSERT_EQ(CFileInterface::TranslateOpenFlags(c.word, &posix), c.accepted);
        if (!c.accepted) continue;
        // O_CLOEXEC is masked out, so the translation may add it without failing a row.
        EXPECT_EQ(posix & ~O_CLOEXEC, c.posix);
        EXPECT_EQ(posix & O_DIRECTORY, 0);
    }
}

TEST_F(FileInterfaceTest, FlagWordsTakeEffectOnRealFiles) {
    struct Case {
        char const* what;
        int word;
        bool exists;
        int openErrno;       // 0: the open succeeds
        // This and the next two fields are looked at only when the open succeeds; in rows with an
        // errno their values are never compared.
        bool canRead;
        bool canWrite;
        size_t sizeAfterOpen;
    } const cases[] = {
        {"read only, large file", 0x10000, true, 0, true, false, 5},
        {"read only on a missing file", 0x10000, false, ENOENT, false, false, 0},
        {"cloud read", 0x2010000, true, 0, true, false, 5},
        {"cloud metadata read", 0x4010000, true, 0, true, false, 5},
        {"write-only on existing", 0x10001, true, 0, false, true, 5},
        {"create and truncate", 0x10241, true, 0, false, true, 0},
        {"create new", 0x10241, false, 0, false, true, 0},
        {"exclusive on existing", 0x100c1, true, EEXIST, false, false, 0},
        {"exclusive on new", 0x100c1, false, 0, false, true, 0},
        {"read/write journal", 0x10242, true, 0, true, true, 0},
        {"unknown bit", 0x10000 | 0x400, true, EINVAL, false, false, 5},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one name, so whatever the row before left is unlinked first, and the
        // 5-byte file is put there only when the row asks for an existing one.
        std::string const path = PathIn("f");
        ::unlink(path.c_str());
        if (c.exists) PutFile(path, "hello");
        auto f = Make();
        CYjError e = f->Open(path.c_str(), c.word, 0640, 0);
        if (c.openErrno != 0) {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(e, c.openErrno)) << e.AsString();
            EXPECT_FALSE(f->IsValid());
            continue;
        }
        ASSERT_FALSE(e.IsError()) << e.AsString();
        uint64_t size = 99;
        ASSERT_FALSE(f->GetSize(&size).IsError());
        EXPECT_EQ(size, c.sizeAfterOpen);
        char buf[8];
        uint32_t n = 0;
        // Only the error is compared, not the count: on a file just truncated, a permitted read
        // succeeds with 0 bytes, while a write-only file must refuse it.
        EXPECT_EQ(f->Read(buf, 1, &n).IsError(), !c.canRead);
        ASSERT_FALSE(f->Seek(0, 0, nullptr).IsError());
        CYjError w = f->Write("X", 1, &n);
        EXPECT_EQ(w.IsError(), !c.canWrite);
        if (!c.canWrite) {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(w, EBADF)) << w.AsString();
        }
    }
}

TEST_F(FileInterfaceTest, LargeFileWordNeverOpensAFolderAndCreatesWithTheMode) {
    ASSERT_EQ(::mkdir(PathIn("dir").c_str(), 0755), 0);
    auto f = Make();
    // On this machine 0x10000 is O_DIRECTORY: passed through, the folder would open.
    CYjError e = f->Open(PathIn("dir").c_str(), 0x10000, 0400, 0);
    // POSIX lets a folder be opened read-only, so dropping the O_DIRECTORY bit is not enough to
    // get EISDIR here: the interface has to turn the folder away itself.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EISDIR)) << e.AsString();
    EXPECT_FALSE(f->IsValid());

    // With the mask at 0 the mode reaches the file unchanged; a mask of 077 would turn 0640 into
    // 0600. The mask belongs to the whole process, so it is put back before any assertion can
    // leave the test.
    mode_t const old = ::umask(0);
    e = f->Open(PathIn("new").c_str(), 0x100c1, 0640, 0);
    ::umask(old);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    struct stat st{};
    ASSERT_EQ(::stat(PathIn("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileInterfaceTest, FactoryServesTheKnownTypesAndKeepsTheParameters) {
    for (uint32_t type : {0u, 1u, 2u, 4u, 5u, 6u}) {
        SCOPED_TRACE(type);
        CFSInitParams p;
        p.iType = type;
        p.iSubType = 4;
        p.Host.sPath = Home();
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(p));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->GetInitParams().iType, type);
        EXPECT_EQ(f->GetInitParams().iSubType, 4);
        EXPECT_EQ(f->GetInitParams().Host.sPath, Home());
        // Every type lands in local folders.
        ASSERT_FALSE(f->Open(PathIn("t").c_str(), 0x10241, 0777, 0).IsError());
    }
    for (uint32_t type : {3u, 7u, 0xFFFFFFFFu}) {
        CFSInitParams p;
        // For a type outside the known ones the factory returns null instead of falling back to a
        // default, so callers have to check the pointer.
        p.iType = type;
        EXPECT_EQ(CFileInterface::GetFileInterfaceInstance(&p), nullptr) << type;
    }
    EXPECT_EQ(CFileInterface::GetFileInterfaceInstance(nullptr), nullptr);
    // Only the first factory call after this line fails. The second, with the same parameters,
    // must succeed, so a failure leaves nothing behind.
    zqcontrol::Faults::FailNth(fsctl::kOpGetFileInterfaceInstance, 1, FXErrorUtil::kFamilyErrNo, ENOMEM);
    CFSInitParams p;
    EXPECT_EQ(CFileInterface::GetFileInterfaceInstance(&p), nullptr);
    std::unique_ptr<CFileInterface> again(CFileInterface::GetFileInterfaceInstance(&p));
    EXPECT_NE(again, nullptr);
}

TEST_F(FileInterfaceTest, ErrorsCarryErrnoFamilyNumberAndPath) {
    auto f = Make();
    std::string const missing = PathIn("no/such/file");
    CYjError e = f->Open(missing.c_str(), 0x10000, 0400, 0);
    ASSERT_TRUE(e.IsError());
    EXPECT_EQ(FXErrorUtil::Family(e), FXErrorUtil::kFamilyErrNo);
    EXPECT_EQ(FXErrorUtil::Number(e), ENOENT);
    EXPECT_NE(e.Detail()->text.find(missing), std::string::npos) << e.AsString();

    // Nothing open: every data operation refuses with EBADF.
    char b[4];
    // Starts at 7 to show that a refused Read sets the count to 0 and doesn't leave the caller's
    // old value.
    uint32_t n = 7;
    uint64_t v = 0;
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Read(b, 4, &n), EBADF));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Write(b, 4, &n), EBADF));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Seek(0, 0, &v), EBADF));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Flush(), EBADF));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->GetSize(&v), EBADF));
    // Closing with nothing open is no error, unlike the data operations above.
    EXPECT_FALSE(f->Close().IsError());

    auto g = Created("s");
    // Two ways to get EINVAL: 3 is none of the whence values 0, 1 and 2, and -1 from the start
    // lies before the file.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(g->Seek(0, 3, &v), EINVAL));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(g->Seek(-1, 0, &v), EINVAL));
}

TEST_F(FileInterfaceTest, ShortReadsAndWritesMoveAtMostTheCap) {
    auto f = Created("short");
    auto const data = Pattern(100);
    zqcontrol::Faults::ShortIo(fsctl::kOpWrite, 7);
    uint32_t n = 0;
    // One call makes one transfer: a short write is a success with a smaller count, and writing
    // the rest is left to the caller.
    CYjError e = f->Write(data.data(), 100, &n);
    EXPECT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(n, 7u);
    uint64_t size = 0;
    ASSERT_FALSE(f->GetSize(&size).IsError());
    EXPECT_EQ(size, 7u);

    zqcontrol::Faults::Clear();
    // Continues at position 7, where the short write stopped, so 7 + 93 makes the full 100 bytes.
    ASSERT_FALSE(f->Write(data.data() + 7, 93, &n).IsError());
    ASSERT_FALSE(f->Seek(0, 0, nullptr).IsError());
    zqcontrol::Faults::ShortIo(fsctl::kOpRead, 10);
    std::vector<char> back(100);
    ASSERT_FALSE(f->Read(back.data(), 100, &n).IsError());
    EXPECT_EQ(n, 10u);
    // The cap holds for each call, not for the total: two reads move 10 bytes each, and the second
    // goes on where the first ended, giving the first 20 bytes of the data.
    ASSERT_FALSE(f->Read(back.data() + 10, 90, &n).IsError());
    EXPECT_EQ(n, 10u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 20, data.begin()));
}

TEST_F(FileInterfaceTest, ReadDelayKnobWaitsOnThePlatformClock) {
    auto f = Created("slow");
    auto const data = Pattern(64);
    uint32_t n = 0;
    ASSERT_FALSE(f->Write(data.data(), 64, &n).IsError());
    // 30 platform seconds per read pass in 30 ms of real time on the scaled clock.
    zqcontrol::Clock::SetScaled(1000);
    zqcontrol::Knobs::Set(fsctl::kReadDelayMs, 30000);
    std::vector<char> back(64);
    // Two rounds, because the delay must apply to each read and not just to the first after the
    // knob is set.
    for (int read = 0; read < 2; ++read) {
        ASSERT_FALSE(f->Seek(0, 0, nullptr).IsError());
        // NowMs follows the scaled clock, so the difference is in platform milliseconds and can be
        // compared with the knob's 30000 directly.
        uint64_t const before = ZqTime::NowMs();
        ASSERT_FALSE(f->Read(back.data(), 64, &n).IsError());
        EXPECT_GE(ZqTime::NowMs() - before, 30000u) << "read " << read;
        EXPECT_EQ(n, 64u);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
    }
    // Writes and seeks are not slowed down.
    uint64_t const before = ZqTime::NowMs();
    ASSERT_FALSE(f->Seek(0, 0, nullptr).IsError());
    ASSERT_FALSE(f->Write(data.data(), 64, &n).IsError());
    EXPECT_LT(ZqTime::NowMs() - before, 30000u);
}

TEST_F(FileInterfaceTest, NthCallFailsWithTheFaultsFamilyAndNumber) {
    auto f = Created("nth");
    auto const data = Pattern(64);
    uint32_t n = 0;
    ASSERT_FALSE(f->Write(data.data(), 64, &n).IsError());
    ASSERT_FALSE(f->Seek(0, 0, nullptr).IsError());

    struct Case {
        uint32_t family;
        int64_t code;
    } const cases[] = {{FXErrorUtil::kFamilyErrNo, EIO}, {FXErrorUtil::kFamilyMM, 68051}};
    for (auto const& c : cases) {
        zqcontrol::Faults::Clear();
        // Per case the first read passes, the second fails and the third passes again. At 8 bytes
        // a read the 64-byte file never runs out, so a count of 0 can only come from the fault.
        zqcontrol::Faults::FailNth(fsctl::kOpRead, 2, c.family, c.code);
        char b[8];
        EXPECT_FALSE(f->Read(b, 8, &n).IsError());
        // Set to a value no read here returns, so the 0 expected after the failure must have been
        // written by Read.
        n = 99;
        CYjError e = f->Read(b, 8, &n);
        ASSERT_TRUE(e.IsError());
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(FXErrorUtil::Family(e), c.family);
        EXPECT_EQ(FXErrorUtil::Number(e), c.code);
        EXPECT_NE(e.Detail()->text.find(PathIn("nth")), std::string::npos);
        EXPECT_FALSE(f->Read(b, 8, &n).IsError());
    }
    // Open, flush, size, close, seek and truncate consult their own names.
    for (char const* op :
         {fsctl::kOpOpen, fsctl::kOpFlush, fsctl::kOpGetSize, fsctl::kOpClose, fsctl::kOpSeek, fsctl::kOpTruncate}) {
        SCOPED_TRACE(op);
        zqcontrol::Faults::Clear();
        zqcontrol::Faults::FailNth(op, 1, FXErrorUtil::kFamilyErrNo, EIO);
        auto g = Make();
        // Held as a string so that the comparisons below look at the text of the name and not at
        // the address of a literal.
        std::string const op_s = op;
        // Opens the existing file for reading and writing without create or truncate, so each
        // operation in the list is permitted and its error comes from the plan alone.
        CYjError e = g->Open(PathIn("nth").c_str(), 0x10002, 0, 0);
        if (op_s == fsctl::kOpOpen) {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO));
            continue;
        }
        ASSERT_FALSE(e.IsError());
        uint64_t v;
        if (op_s == fsctl::kOpFlush) e = g->Flush();
        if (op_s == fsctl::kOpGetSize) e = g->GetSize(&v);
        if (op_s == fsctl::kOpSeek) e = g->Seek(0, 0, &v);
        if (op_s == fsctl::kOpTruncate) e = g->Truncate(0);
        if (op_s == fsctl::kOpClose) {
            e = g->Close();
            EXPECT_FALSE(g->IsValid());  // the descriptor is released all the same
        }
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO)) << e.AsString();
    }
}

TEST_F(FileInterfaceTest, EveryWriteAfterTheNthFailsAsAfterACrash) {
    auto f = Created("crash");
    auto const data = Pattern(512);
    // With the extra last argument the plan doesn't stop after one failure: writes 3 to 7 all
    // fail, where the shorter form in the test above lets the next call through.
    zqcontrol::Faults::FailNth(fsctl::kOpWrite, 3, FXErrorUtil::kFamilyErrNo, EIO, 0);
    uint32_t n = 0;
    EXPECT_FALSE(f->Write(data.data(), 512, &n).IsError());
    EXPECT_FALSE(f->Write(data.data(), 512, &n).IsError());
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Write(data.data(), 512, &n), EIO));
        EXPECT_EQ(n, 0u);
    }
    // The plan names only the write operation, so Close still succeeds. The file holds the two
    // writes that passed, 2 x 512 = 1024 bytes.
    ASSERT_FALSE(f->Close().IsError());
    EXPECT_EQ(FileText(PathIn("crash")).size(), 1024u);
}

TEST_F(FileInterfaceTest, DiskFillsAfterTheBudget) {
    auto f = Created("full");
    auto g = Created("other");
    auto const data = Pattern(4096);
    // Set after both files are created. The first two writes use 8192 of the 10000 bytes, which
    // leaves 1808 for the third.
    zqcontrol::Knobs::Set(fsctl::kDiskFullAfterBytes, 10000);
    uint32_t n = 0;
    EXPECT_FALSE(f->Write(data.data(), 4096, &n).IsError());
    EXPECT_FALSE(g->Write(data.data(), 4096, &n).IsError());  // one budget for the whole disk
    CYjError e = f->Write(data.data(), 4096, &n);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOSPC)) << e.AsString();
    // A write that crosses the limit stores what still fits and reports both the error and the
    // count, so n has to be read even on failure.
    EXPECT_EQ(n, 10000u - 8192u);
    e = g->Write(data.data(), 1, &n);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOSPC));
    EXPECT_EQ(n, 0u);
    uint64_t size = 0;
    ASSERT_FALSE(f->GetSize(&size).IsError());
    // The 1808 bytes reported with the error are really in the file: 4096 + 1808 = 5904.
    EXPECT_EQ(size, 4096u + 1808u);
    EXPECT_FALSE(f->Write(data.data(), 0, &n).IsError());  // nothing asked, nothing refused
}

TEST_F(FileInterfaceTest, CloudTypesCountMegabytesMovedAndResetKeepsTheRemainder) {
    auto const mb = Pattern(1 << 20);
    for (uint32_t type : {0u, 1u, 4u, 6u}) {
        SCOPED_TRACE(type);
        auto f = Created("cloud" + std::to_string(type), type);
        uint32_t n = 0;
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(f->Write(mb.data(), 1 << 20, &n).IsError());
        ASSERT_FALSE(f->Seek(0, 0, nullptr).IsError());
        std::vector<char> buf(3 << 19);
        ASSERT_FALSE(f->Read(buf.data(), 3 << 19, &n).IsError());  // 1.5 MB
        bool const cloud = type != 0;
        // Only whole megabytes are reported: 3 written give 3, 1.5 read give 1. Type 0 counts
        // nothing.
        EXPECT_EQ(f->GetUploadedMB(), cloud ? 3u : 0u);
        EXPECT_EQ(f->GetDownloadedMB(), cloud ? 1u : 0u);
        f->ResetDownloadedMB();
        f->ResetUploadedMB();
        EXPECT_EQ(f->GetDownloadedMB(), 0u);
        EXPECT_EQ(f->GetUploadedMB(), 0u);
        // The reset takes away the reported megabyte but keeps the half that was not yet reported,
        // so another 0.5 MB completes one and the counter shows 1. Dropping the remainder would
        // leave it at 0.
        ASSERT_FALSE(f->Read(buf.data(), 1 << 19, &n).IsError());  // the other half
        EXPECT_EQ(f->GetDownloadedMB(), cloud ? 1u : 0u);
    }
}

TEST_F(FileInterfaceTest, ReopeningReleasesThePreviousFile) {
    auto f = Created("a");
    uint32_t n = 0;
    ASSERT_FALSE(f->Write("aaaa", 4, &n).IsError());
    PutFile(PathIn("b"), "bb");
    ASSERT_FALSE(f->Open(PathIn("b").c_str(), 0x10000, 0400, 0).IsError());
    uint64_t size = 0;
    ASSERT_FALSE(f->GetSize(&size).IsError());
    // 2 is the size of the second file; 4 would mean the object still works on the first.
    EXPECT_EQ(size, 2u);
    // The earlier file is let go without going through the counted close operation, so a reopen
    // can't use up a fault planned for Close.
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpClose), 0u);
}

}  // namespace

namespace {

// One plan counts the calls of every file operation together: from the Nth on, all fail,
// and the Nth, a write, first stores part of its bytes.
TEST_F(FileInterfaceTest, PlanOverAllOperationsFailsEveryCallFromTheNthAndTearsTheWrite) {
    auto f = Created("plan");
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(CFSInitParams{}));
    // Set after the file is created, so the open isn't counted. The 3 is the first call to fail
    // and the final 2 the number of bytes the torn write still stores.
    zqcontrol::Faults::FailEveryFrom(fsctl::AllFileOps(), 3, FXErrorUtil::kFamilyErrNo, EIO, 2);
    uint32_t n = 0;
    ASSERT_FALSE(f->Write("abcd", 4, &n).IsError());  // call 1
    ASSERT_FALSE(f->Flush().IsError());               // call 2
    CYjError e = f->Write("efgh", 4, &n);             // call 3: torn
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO)) << e.AsString();
    // Of "efgh" the bytes "ef" are stored and counted although the call fails. Later writes store
    // nothing and report 0.
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Flush(), EIO));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Write("ij", 2, &n), EIO));
    EXPECT_EQ(n, 0u);
    // The folder flush goes through another object, yet it fails as well: the plan counts by
    // operation and not by file object.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(fs->FlushDirectory(Home().c_str()), EIO));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(f->Close(), EIO));
    EXPECT_EQ(FileText(PathIn("plan")), "abcdef");
}

TEST_F(FileInterfaceTest, RecordsWritesWithTheirOffsetsAndFlushesWhenAsked) {
    auto f = Created("rec");
    EXPECT_EQ(f->GetPath(), PathIn("rec"));
    uint32_t n = 0;
    // These 10 bytes are not recorded, but they move the position, so the first recorded write
    // below has offset 10 and not 0.
    ASSERT_FALSE(f->Write("unrecorded", 10, &n).IsError());
    ASSERT_FALSE(f->Flush().IsError());
    EXPECT_TRUE(fsctl::RecordedWrites().empty());
    EXPECT_TRUE(fsctl::RecordedFlushes().empty());

    zqcontrol::Knobs::Set(fsctl::kRecordIo, 1);
    ASSERT_FALSE(f->Write("abcde", 5, &n).IsError());
    uint64_t pos = 0;
    // Moves from 15 to 100, which shows that the recorded offset is the real file position and not
    // a running sum of lengths.
    ASSERT_FALSE(f->Seek(100, 0, &pos).IsError());
    ASSERT_FALSE(f->Write("xyz", 3, &n).IsError());
    ASSERT_FALSE(f->Flush().IsError());
    auto const writes = fsctl::RecordedWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].path, PathIn("rec"));
    EXPECT_EQ(writes[0].offset, 10u);
    EXPECT_EQ(writes[0].length, 5u);
    EXPECT_EQ(writes[1].offset, 100u);
    EXPECT_EQ(writes[1].length, 3u);
    EXPECT_EQ(fsctl::RecordedFlushes(), std::vector<std::string>{PathIn("rec")});

    ASSERT_FALSE(f->Close().IsError());
    // The path belongs to the open file, so code that needs it after Close has to copy it first.
    EXPECT_EQ(f->GetPath(), "");
}

TEST_F(FileInterfaceTest, CreateUniqueOpensANewFileUnderAFreshName) {
    std::vector<std::string> made;
    for (int i = 0; i < 2; ++i) {
        auto f = Make();
        // The path goes in as a template and comes back as the name used. The X's are replaced in
        // place, so the length and everything before them stay the same.
        std::string path = PathIn("list.XXXXXX");
        ASSERT_FALSE(f->CreateUnique(path, 0600).IsError());
        ASSERT_EQ(path.size(), PathIn("list.XXXXXX").size());
        EXPECT_EQ(path.compare(0, PathIn("list.").size(), PathIn("list.")), 0) << path;
        EXPECT_EQ(path.find("XXXXXX"), std::string::npos) << path;
        EXPECT_EQ(f->GetPath(), path);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Opened read and written.
        uint32_t n = 0;
        ASSERT_FALSE(f->Write("line\n", 5, &n).IsError());
        ASSERT_FALSE(f->Seek(0, 0, nullptr).IsError());
        char back[5] = {};
        ASSERT_FALSE(f->Read(back, 5, &n).IsError());
        EXPECT_EQ(std::string(back, n), "line\n");
        made.push_back(path);
    }
    // The first file is still on disk in the second round, so the same template has to lead to
    // another name.
    EXPECT_NE(made[0], made[1]);
}

TEST_F(FileInterfaceTest, CreateUniqueFailsAsAnOpenAndRetriesATakenName) {
    struct Case {
        char const* what;
        std::string path;
        bool transientTaken;  // the first name tried is taken (EEXIST once)
        int failNumber;       // errno of an open fault on every call; 0 none
        int expect;           // errno of the result; 0 success
    } const cases[] = {
        {"a taken name is replaced by another", "t.XXXXXX", true, 0, 0},
        {"an open fault fails the create", "f.XXXXXX", false, EACCES, EACCES},
        {"no template suffix", "plain", false, 0, EINVAL},
        {"a template too short", "XXXX", false, 0, EINVAL},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        zqcontrol::Faults::Clear();
        // The name isn't really taken: the plan makes the first open report EEXIST, and
        // CreateUnique must answer that by trying another name.
        if (c.transientTaken)
            zqcontrol::Faults::FailOnlyNth({fsctl::kOpOpen}, 1, FXErrorUtil::kFamilyErrNo, EEXIST);
        // Here every open fails with EACCES. That must come back as the result and not be treated
        // as a taken name.
        if (c.failNumber != 0)
            zqcontrol::Faults::FailEveryFrom({fsctl::kOpOpen}, 1, FXErrorUtil::kFamilyErrNo, c.failNumber);
        auto f = Make();
        std::string const asked = PathIn(c.path);
        std::string path = asked;
        CYjError const e = f->CreateUnique(path, 0600);
        if (c.expect == 0) {
            ASSERT_FALSE(e.IsError()) << e.AsString();
            EXPECT_TRUE(f->IsValid());
            EXPECT_NE(path, asked);
            ASSERT_FALSE(f->Close().IsError());
            // Removing the file succeeds only if it exists under the returned name, so this also
            // checks that the path was updated correctly.
            EXPECT_EQ(::unlink(path.c_str()), 0);
        } else {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(e, c.expect)) << e.AsString();
            EXPECT_FALSE(f->IsValid());
            EXPECT_EQ(path, asked) << "the path is left as asked";
            // The first two characters are enough to find a leftover: "f.", "pl" or "XX".
            // Searching backwards from position 0 matches only at the start of a name.
            std::string const stem = std::string(c.path).substr(0, 2);
            for (auto const& entry : std::filesystem::directory_iterator(Home()))
                EXPECT_NE(entry.path().filename().string().rfind(stem, 0), 0u) << entry.path() << " was left";
        }
    }
}

TEST_F(FileInterfaceTest, ReadStreamReadsThroughTheInterfaceAndClosesIt) {
    PutFile(PathIn("lines"), "first\nsecond\n");
    auto open = [&] {
        auto f = Make();
        EXPECT_FALSE(f->Open(PathIn("lines").c_str(), CFileInterface::kOpenSetRead, 0).IsError());
        return f;
    };
    char line[32];
    // ReadStream takes over the file object, so from here on closing the stream is what closes the
    // file.
    FILE* s = CFileInterface::ReadStream(open());
    ASSERT_NE(s, nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "first\n");
    ASSERT_NE(std::fgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "second\n");
    EXPECT_EQ(std::fgets(line, sizeof line, s), nullptr);
    // fgets returns null both at the end and on an error, so feof and, further down, ferror tell
    // the two apart.
    EXPECT_TRUE(std::feof(s));
    EXPECT_EQ(std::fclose(s), 0);

    // The interface's faults reach the stream: a failed read is a stream error, a failed
    // close a failed fclose.
    zqcontrol::Faults::FailNth(fsctl::kOpRead, 1, FXErrorUtil::kFamilyErrNo, EIO);
    s = CFileInterface::ReadStream(open());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::fgets(line, sizeof line, s), nullptr);
    EXPECT_TRUE(std::ferror(s));
    zqcontrol::Faults::FailNth(fsctl::kOpClose, 1, FXErrorUtil::kFamilyErrNo, EIO);
    // Even when it returns EOF, fclose has ended the stream, so s must not be used or closed
    // again.
    EXPECT_EQ(std::fclose(s), EOF);

    // No open file, no stream.
    errno = 0;
    // An object from Make has no file open. This gives null with errno set to EBADF, which is read
    // before the next call could change it.
    EXPECT_EQ(CFileInterface::ReadStream(Make()), nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(CFileInterface::ReadStream(nullptr), nullptr);
}

}  // namespace
