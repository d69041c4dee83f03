// SingleInstancerIndexFile locking, the SFILIDX file lock: shared for readers, exclusive
// for a writer, between processes and between index objects of one process; the
// distributed-store and data-server kinds; the files and file systems that are never
// locked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/config/ZqRegistry.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/ScaleOutStorage.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/support/ZqTestEnv.h"

using namespace idxtest;
namespace fsctl = zqcontrol::fs;

namespace {

// Starts each test from a closed, unlocked index at m_Path that holds one record. The steps then
// open it through separate objects or child processes and compare what the lock lets through: mode
// 1 asks for a shared lock, mode 2 for an exclusive one, and a refusal is Win32 error 13.
class IndexLockTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        m_Path = PathIn("SFILE_CONTAINER.idx");
        SFileIndex idx(nullptr, &m_Params);
        ASSERT_FALSE(idx.Create(m_Path).IsError());
        auto r = SFileRecord(1);
        ASSERT_FALSE(idx.AddEntry(r).IsError());
        // The close has to succeed before a test starts, because a lock still held here would
        // refuse the first open of the test.
        ASSERT_FALSE(idx.Close().IsError());
    }

    // Opens the index in a child process: 0 on success, the error number (13) otherwise.
    int OpenInChild(int mode) {
        // The index lives and dies inside the child, so its lock never outlasts the call. The
        // number is cut to eight bits because a process exit status carries no more.
        return InChild([&] {
            SFileIndex idx(nullptr, &m_Params);
            CYjError e = idx.Open(m_Path, mode);
            return e.IsError() ? static_cast<int>(FXErrorUtil::Number(e) & 0xff) : 0;
        });
    }

    CFSInitParams m_Params;
    std::string m_Path;
};

TEST_F(IndexLockTest, ReadersShareAndAWriterExcludesBetweenProcesses) {
    {
        // The reader is scoped so that its destructor gives up the shared lock before the writer
        // below asks for an exclusive one.
        SFileIndex reader(nullptr, &m_Params);
        ASSERT_FALSE(reader.Open(m_Path, 1).IsError());
        EXPECT_EQ(OpenInChild(1), 0);
        EXPECT_EQ(OpenInChild(2), 13);
    }
    {
        SFileIndex writer(nullptr, &m_Params);
        ASSERT_FALSE(writer.Open(m_Path, 2).IsError());
        EXPECT_EQ(OpenInChild(1), 13);
        EXPECT_EQ(OpenInChild(2), 13);
    }
    EXPECT_EQ(OpenInChild(2), 0) << "Close released the lock";

    // Two readers in two processes, then a writer in a third.
    int toChild[2];
    // Two one-byte pipes order the processes. The child reports on fromChild once its open has
    // returned, then blocks on toChild, so its lock is certain to be held while the parent and the
    // third process try theirs.
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    pid_t const reader = ::fork();
    if (reader == 0) {
        SFileIndex idx(nullptr, &m_Params);
        // The result goes back as a byte because a gtest failure recorded in the forked child
        // would not show in the parent's run.
        char c = idx.Open(m_Path, 1).IsError() ? 'n' : 'y';
        (void)!::write(fromChild[1], &c, 1);
        (void)!::read(toChild[0], &c, 1);  // hold the lock until told
        ::_exit(0);
    }
    char got = 0;
    ASSERT_EQ(::read(fromChild[0], &got, 1), 1);
    EXPECT_EQ(got, 'y');
    // Stays open to the end of the test, so the writer below meets two shared holders, one here
    // and one in the first child.
    SFileIndex second(nullptr, &m_Params);
    EXPECT_FALSE(second.Open(m_Path, 1).IsError());
    // Separate return codes tell the failures apart: 1 for a wrong error or none, 2 for the right
    // error with the wrong text.
    int const writer = InChild([&] {
        SFileIndex idx(nullptr, &m_Params);
        CYjError e = idx.Open(m_Path, 2);
        if (!FXErrorUtil::IsWin32(e, 13)) return 1;
        std::string const want = "Unable to aquire the Lock to File [" + m_Path + "] ErrorNo:" + std::to_string(EAGAIN);
        // rfind with position 0 can match only at index 0, so this is a prefix test.
        return e.Detail()->text.rfind(want, 0) == 0 ? 0 : 2;
    });
    EXPECT_EQ(writer, 0);
    // Without this byte the child would stay in its read and waitpid would not return.
    char go = 'g';
    (void)!::write(toChild[1], &go, 1);
    ::waitpid(reader, nullptr, 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
}

// A process-owned POSIX record lock would fail both halves of this test: it never conflicts inside
// its own process, and closing any descriptor of the file drops it. The lock therefore has to
// belong to the single open.
TEST_F(IndexLockTest, ObjectsOfOneProcessExcludeEachOtherAndAProbeKeepsTheLock) {
    SFileIndex writer(nullptr, &m_Params);
    ASSERT_FALSE(writer.Open(m_Path, 2).IsError());
    for (int mode : {1, 2}) {
        SFileIndex other(nullptr, &m_Params);
        CYjError e = other.Open(m_Path, mode);
        EXPECT_TRUE(FXErrorUtil::IsWin32(e, 13)) << mode << ": " << e.AsString();
        EXPECT_FALSE(other.IsValid()) << "the refused open closed its file";
    }
    // Probes open and close the same file: on another object and on the locked one.
    SFileIndex prober(nullptr, &m_Params);
    // The probe succeeds although the writer holds the file exclusively, so TryOpen does not
    // depend on getting the lock.
    EXPECT_FALSE(prober.TryOpen(m_Path).IsError());
    EXPECT_FALSE(writer.TryOpen(m_Path).IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(prober.TryOpen(PathIn("missing.idx")), ENOENT));
    EXPECT_TRUE(writer.IsValid()) << "the probe leaves the open file alone";
    // Asked from another process, to show that the closes made by the probes did not release the
    // writer's lock.
    EXPECT_EQ(OpenInChild(1), 13);
    EXPECT_EQ(OpenInChild(2), 13);
    ASSERT_FALSE(writer.Close().IsError());

    SFileIndex a(nullptr, &m_Params);
    SFileIndex b(nullptr, &m_Params);
    EXPECT_FALSE(a.Open(m_Path, 1).IsError());
    EXPECT_FALSE(b.Open(m_Path, 1).IsError());
}

TEST_F(IndexLockTest, LockCoversTheFirstKilobyteOnly) {
    int const fd = ::open(m_Path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The zeroed fields matter: l_len 0 extends the range to the end of the file however far it
    // grows, and F_OFD_SETLK requires l_pid to be 0. An open-file-description lock also conflicts
    // with other opens in this same process.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1024;  // to the end of the file and beyond
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    SFileIndex idx(nullptr, &m_Params);
    EXPECT_FALSE(idx.Open(m_Path, 2).IsError());
    ASSERT_FALSE(idx.Close().IsError());

    // One byte lower, the range reaches the last byte the index locks, so even a shared open is
    // refused. The index had to be closed first, or its own lock on byte 1023 would make this
    // fcntl fail.
    fl.l_start = 1023;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    EXPECT_TRUE(FXErrorUtil::IsWin32(idx.Open(m_Path, 1), 13));
    ::close(fd);
}

TEST_F(IndexLockTest, UnlockedFilesAndFileSystems) {
    // The type and subtype go into the init parameters; `chunk` selects the index class instead.
    // Type 2 with subtype 0 does lock, as DataServerFilesUseTheirOwnLock shows.
    struct Case {
        char const* name;
        uint32_t type;
        int32_t subType;
        bool chunk;
    };
    Case const cases[] = {
        {"chunk index", 0, -1, true},
        {"cloud", 1, -1, false},
        {"data server of data-server type 1", 2, 1, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CFSInitParams params;
        params.iType = c.type;
        params.iSubType = c.subType;
        std::string const path = PathIn(std::string(c.name) + ".idx");
        // Two read/write opens at once can both succeed only if neither takes an exclusive lock.
        // The lambda is generic because the two index classes are distinct types, and it owns both
        // objects, so they are gone before the next case.
        auto both = [&](auto a, auto b) {
            ASSERT_FALSE(a->Create(path).IsError());
            ASSERT_FALSE(a->Close().IsError());
            ASSERT_FALSE(a->Open(path, 2).IsError());
            EXPECT_FALSE(b->Open(path, 2).IsError()) << "never locked";
            EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpDataServerLock), 0u);
        };
        if (c.chunk) {
            both(std::make_unique<ChunkIndex>(nullptr, &params), std::make_unique<ChunkIndex>(nullptr, &params));
        } else {
            both(std::make_unique<SFileIndex>(nullptr, &params), std::make_unique<SFileIndex>(nullptr, &params));
        }
    }
}

TEST_F(IndexLockTest, DataServerFilesUseTheirOwnLock) {
    CFSInitParams params;
    params.iType = 2;
    params.iSubType = 0;
    std::string const path = PathIn("ds.idx");
    SFileIndex writer(nullptr, &params);
    ASSERT_FALSE(writer.Create(path).IsError());
    // Create already takes the lock, before any Open. The refusal below comes back as errno
    // EAGAIN, not as the Win32 error 13 of the ordinary file lock.
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpDataServerLock), 1u);
    SFileIndex reader(nullptr, &params);
    CYjError e = reader.Open(path, 1);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EAGAIN)) << e.AsString();
    ASSERT_FALSE(writer.Close().IsError());
    // Exactly one unlock, the writer's: the reader's refused open did not add another.
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpDataServerUnlock), 1u);
    EXPECT_FALSE(reader.Open(path, 1).IsError());
    SFileIndex second(nullptr, &params);
    EXPECT_FALSE(second.Open(path, 1).IsError()) << "a shared lock";
}

TEST_F(IndexLockTest, DistributedStorePathLock) {
    ZqRegStatus status;
    // Has to be set before the opens, since it is what makes them take the path lock. SetUp
    // created the file earlier, so the single try-lock counted below belongs to first.Open.
    ASSERT_TRUE(ZqRegistry::Set(CMarloxFS::kSection, CMarloxFS::kMarloxPaths, Home(), status));
    SFileIndex first(nullptr, &m_Params);
    ASSERT_FALSE(first.Open(m_Path, 1).IsError());
    EXPECT_NE(first.m_pMarloxLock, nullptr);
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpMarloxTryLock), 1u);

    // The path lock is exclusive whatever the mode; a refused one is not kept, and the
    // failed open does not unlock.
    SFileIndex second(nullptr, &m_Params);
    // Sampled after the first open, so an unchanged count proves that the refused one never
    // reached the file.
    uint64_t const opens = zqcontrol::Faults::CallCount(fsctl::kOpOpen);
    CYjError e = second.Open(m_Path, 1);
    ASSERT_TRUE(FXErrorUtil::IsWin32(e, 13)) << e.AsString();
    EXPECT_EQ(e.Detail()->text.rfind("Unable to aquire the Lock to File [" + m_Path + "]. iRet [", 0), 0u);
    EXPECT_EQ(second.m_pMarloxLock, nullptr);
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpMarloxUnlock), 0u);
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpOpen), opens) << "the lock comes before the open";

    // Close unlocks even when the store reports a failure of its unlock.
    zqcontrol::Faults::FailNth(fsctl::kOpMarloxUnlock, 1, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_FALSE(first.Close().IsError());
    EXPECT_EQ(first.m_pMarloxLock, nullptr);
    // Succeeds only if the failed unlock above still gave up the path lock.
    ASSERT_FALSE(second.Open(m_Path, 2).IsError());

    // An open that fails after locking releases the lock.
    ASSERT_FALSE(second.Close().IsError());
    zqcontrol::Faults::FailNth(fsctl::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_TRUE(second.Open(m_Path, 2).IsError());
    EXPECT_EQ(second.m_pMarloxLock, nullptr);
    // Another object can take the path, which shows that the failed open left no lock behind.
    EXPECT_FALSE(first.Open(m_Path, 2).IsError());
    EXPECT_EQ(OpenInChild(1), 13) << "the path lock holds between processes";
}

TEST_F(IndexLockTest, RefusedCreateLeavesAFileHeldByAnotherProcessWhole) {
    // Three pages of records: the holder caches the header's page and the last one only,
    // so an emptied file would lose the middle page for good at its next flush.
    constexpr uint64_t kHeld = 1200;
    constexpr uint64_t kAdded = 10;
    // Nine 56-byte records fit a 512-byte block and the header has a block to itself, so 1200
    // records take 134 * 512 + 3 * 56 = 68776 bytes, which is three 32 KiB pages.
    WriteFile(m_Path, IndexImage(HeaderImage("SFILIDX", 4, 512, kHeld), 512, SFileRecords(kHeld)));
    std::string const journal = m_Path + ".change";
    std::vector<uint8_t> const foreign = {1, 2, 3, 4, 5};
    WriteFile(journal, foreign);

    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    // The child answers twice: after its open, and again after its appends, flush and close.
    // Between the two it waits for the parent's byte, holding the exclusive lock.
    pid_t const holder = ::fork();
    if (holder == 0) {
        char c = 'n';
        {
            SFileIndex idx(nullptr, &m_Params);
            // Opening an aligned version-4 file never looks at a change file.
            if (!idx.Open(m_Path, 2).IsError()) c = 'y';
            (void)!::write(fromChild[1], &c, 1);
            (void)!::read(toChild[0], &c, 1);
            // `c` keeps its 'y' if the read fails, so the appends run only on a 'g' that really
            // arrived.
            bool ok = c == 'g';
            for (uint64_t k = kHeld + 1; ok && k <= kHeld + kAdded; ++k) {
                auto r = SFileRecord(k);
                ok = !idx.AddEntry(r).IsError();
            }
            ok = ok && !idx.Flush().IsError() && !idx.Close().IsError();
            c = ok ? 'y' : 'n';
        }
        (void)!::write(fromChild[1], &c, 1);
        ::_exit(0);
    }
    char got = 0;
    ASSERT_EQ(::read(fromChild[0], &got, 1), 1);
    ASSERT_EQ(got, 'y');

    // The holder is blocked in its read from here until the 'g' is sent, so a difference between
    // the two snapshots can come only from the refused Create.
    auto const before = FileBytes<uint8_t>(m_Path);
    SFileIndex creator(nullptr, &m_Params);
    CYjError e = creator.Create(m_Path);
    EXPECT_TRUE(FXErrorUtil::IsWin32(e, 13)) << e.AsString();
    EXPECT_FALSE(creator.IsOpen());
    EXPECT_EQ(FileBytes<uint8_t>(m_Path), before) << "a refused Create changes nothing";
    EXPECT_EQ(FileBytes<uint8_t>(journal), foreign) << "nor does it touch the holder's change file";

    char go = 'g';
    (void)!::write(toChild[1], &go, 1);
    // Blocks until the holder has closed the index, so the checks below see its final bytes.
    ASSERT_EQ(::read(fromChild[0], &got, 1), 1);
    EXPECT_EQ(got, 'y') << "the holder's append, flush and close";
    ::waitpid(holder, nullptr, 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);

    SFileIndex reader(nullptr, &m_Params);
    ASSERT_FALSE(reader.Open(m_Path, 1).IsError());
    CYjError walk;
    auto const keys = WalkKeys(reader, &walk);
    EXPECT_FALSE(walk.IsError()) << walk.AsString();
    // Keys 1 to 1210: the 1200 written at the start, including those of the uncached middle page,
    // and the ten the holder appended.
    EXPECT_EQ(keys.size(), kHeld + kAdded);
    EXPECT_EQ(reader.GetLastKey(), kHeld + kAdded);
}

}  // namespace
