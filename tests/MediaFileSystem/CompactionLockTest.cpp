// CompactionLock: an exclusive whole-file lock that a compactor in another process, another
// context or an index object of this process all keep from being taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "MediaFileSystem/CompactionLock.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/support/OutsideCompactor.h"
#include "tests/support/ZqTestEnv.h"

namespace fsctl = zqcontrol::fs;
using idxtest::Exists;

namespace {

// A process that holds a classic whole-file write lock on a file, as the outside compactor does.
using OutsideCompactor = zqtest::OutsideLockHolder;

class CompactionLockTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        // This is the path a context on Home() gives for the index lock, so the outside holder,
        // the index objects and the contexts all contend for one file.
        m_Index = PathIn("SFILE_CONTAINER.idx");
        idxtest::WriteFile(m_Index, std::vector<uint8_t>(4096, 0));
    }

    // Whether a process other than this one could take the lock now.
    int LockInChild(bool sfileIndex) {
        // The question is put from another process because classic record locks never conflict
        // within the process that holds them. If the child does get the lock, its context gives it
        // up again on leaving, so asking does not change the answer for later.
        return idxtest::InChild([&] {
            SCmpctChnkLockCtx ctx(m_Params, Home(), nullptr);
            CYjError e = sifs::LockChunkForCompaction(&ctx, nullptr, sfileIndex);
            return e.IsError() ? static_cast<int>(FXErrorUtil::Number(e)) : 0;
        });
    }

    CFSInitParams m_Params;
    std::string m_Index;
};

TEST_F(CompactionLockTest, AnOutsideHolderIsTriedFourHundredTimesAndNamed) {
    OutsideCompactor compactor(m_Index);
    ASSERT_TRUE(compactor.Holding());
    // With the clock under the test's control the pauses pass without real waiting, and their sum
    // can be checked exactly: 399 times 5 is 1995 ms.
    zqcontrol::Clock::SetManual();
    uint64_t const start = ZqTime::NowMs();
    SCmpctChnkLockCtx ctx(m_Params, Home(), nullptr);
    CYjError e = sifs::LockChunkForCompaction(&ctx, nullptr, true);
    ASSERT_TRUE(FXErrorUtil::IsErrNo(e, EACCES)) << e.AsString();
    // Every attempt opens the file anew. No pause follows the last one, hence 400 opens but 399
    // pauses.
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpOpen), 400u);
    EXPECT_EQ(ZqTime::NowMs() - start, 399u * 5) << "399 pauses of 5 ms";
    std::string const pid = "Locking pid [" + std::to_string(compactor.Pid()) + "]";
    EXPECT_NE(e.Detail()->text.find(pid), std::string::npos) << e.Detail()->text;
    // The path and the holder's pid must stand in the same log line, so two unrelated lines cannot
    // satisfy the check together.
    bool logged = false;
    for (auto const& line : EvDebug::RecentLines())
        logged |= line.find("Cannot create/open lock file at [" + m_Index + "]") != std::string::npos &&
                  line.find(pid) != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_FALSE(ctx.IsLocked());
}

TEST_F(CompactionLockTest, ContextsAndIndexObjectsOfOneProcessExcludeEachOther) {
    SCmpctChnkLockCtx first(m_Params, Home(), nullptr);
    ASSERT_FALSE(sifs::LockChunkForCompaction(&first, nullptr, true).IsError());
    EXPECT_TRUE(first.IsLocked());

    zqcontrol::Clock::SetManual();
    SCmpctChnkLockCtx second(m_Params, Home(), nullptr);
    // A classic record lock alone would let a second taker in the same process through, so
    // contexts of one process must also be kept apart by other means.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(sifs::LockChunkForCompaction(&second, nullptr, true), EACCES));
    {
        // An index object opening the locked file is refused, and its closing descriptor
        // must not take the lock away.
        idxtest::SFileIndex idx(nullptr, &m_Params);
        EXPECT_TRUE(idx.Open(m_Index, 1).IsError());
        // Under POSIX, closing any descriptor of a file drops the classic record locks the process
        // has on it. This plain open and close puts the held lock to that test, and the child
        // below reports whether it survived.
        int const fd = ::open(m_Index.c_str(), O_RDONLY);
        ::close(fd);
    }
    EXPECT_EQ(LockInChild(true), EACCES);
    EXPECT_EQ(first.Unlock(), 0);
    // A successful unlock empties the path. An unlock with nothing held, or one whose close fails,
    // leaves it as it was.
    EXPECT_TRUE(first.GetPath().empty());
    EXPECT_FALSE(sifs::LockChunkForCompaction(&second, nullptr, true).IsError());
    // The lock must be free before the loop, since the index objects there open the same file and
    // would be refused.
    EXPECT_EQ(second.Unlock(), 0);

    // An index another object holds open keeps the compaction lock away, read-only or not.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        idxtest::SFileIndex idx(nullptr, &m_Params);
        // The index is created and closed first, so that Open in either mode meets a real index
        // and not the zero bytes of the fixture.
        ASSERT_FALSE(idx.Create(m_Index).IsError());
        ASSERT_FALSE(idx.Close().IsError());
        ASSERT_FALSE(idx.Open(m_Index, mode).IsError());
        SCmpctChnkLockCtx ctx(m_Params, Home(), nullptr);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(sifs::LockChunkForCompaction(&ctx, nullptr, true), EACCES));
        ASSERT_FALSE(idx.Close().IsError());
        // The same context succeeds after its refusal, so a failed attempt leaves it usable. It is
        // destroyed before idx, which frees the file for the next mode's Create.
        EXPECT_FALSE(sifs::LockChunkForCompaction(&ctx, nullptr, true).IsError());
    }
}

TEST_F(CompactionLockTest, LockFileAndContextLife) {
    SCmpctChnkLockCtx ctx(m_Params, Home(), nullptr);
    // The flag picks the file: true locks the index itself, false a separate .compactlock beside
    // it. Locks on the two do not exclude each other.
    EXPECT_EQ(ctx.GetLockFilePath(true), m_Index);
    EXPECT_EQ(ctx.GetLockFilePath(false), PathIn(".compactlock"));
    EXPECT_EQ(ctx.Unlock(), 0);
    EXPECT_EQ(ctx.GetPath(), Home()) << "nothing held, nothing changed";

    // Nobody makes the lock file beforehand; taking the lock creates it.
    ASSERT_FALSE(Exists(PathIn(".compactlock")));
    ASSERT_FALSE(sifs::LockChunkForCompaction(&ctx, nullptr, false).IsError());
    EXPECT_TRUE(Exists(PathIn(".compactlock")));
    EXPECT_EQ(LockInChild(false), EACCES);
    EXPECT_EQ(LockInChild(true), 0) << "the index itself is not locked";
    // Earlier calls have opened files too, so the count is compared with its value just before the
    // second request.
    uint64_t const opens = zqcontrol::Faults::CallCount(fsctl::kOpOpen);
    EXPECT_FALSE(sifs::LockChunkForCompaction(&ctx, nullptr, false).IsError());
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpOpen), opens) << "a held lock is not taken again";

    // A failed close still gives the lock up, and keeps the path.
    zqcontrol::Faults::FailNth(fsctl::kOpClose, 1, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_EQ(ctx.Unlock(), 979) << "EIO as a media-manager number";
    EXPECT_FALSE(ctx.IsLocked());
    EXPECT_EQ(ctx.GetPath(), Home());
    EXPECT_EQ(LockInChild(false), 0);

    // A null context is reported as media-manager error 103 and is not dereferenced.
    EXPECT_TRUE(FXErrorUtil::IsMM(sifs::LockChunkForCompaction(nullptr, nullptr, true), 103));
    {
        SCmpctChnkLockCtx scoped(m_Params, Home(), nullptr);
        ASSERT_FALSE(sifs::LockChunkForCompaction(&scoped, nullptr, true).IsError());
        EXPECT_EQ(LockInChild(true), EACCES);
    }
    EXPECT_EQ(LockInChild(true), 0) << "the destructor unlocks";
}

TEST_F(CompactionLockTest, FailuresHoldNothing) {
    struct Case {
        char const* name;
        char const* op;
        int64_t code;
        uint64_t opens;  // attempts made
    };
    // EIO ends the matter at the first open, while EACCES may mean another holder and is tried 400
    // times. The flush comes after a successful open, so its failure has to undo a lock already
    // begun.
    Case const cases[] = {
        {"open fails", fsctl::kOpOpen, EIO, 1},
        {"open denied every time", fsctl::kOpOpen, EACCES, 400},
        {"flush fails", fsctl::kOpFlush, EIO, 1},
    };
    zqcontrol::Clock::SetManual();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Faults::Clear();
        // With 0 as the last argument the fault keeps coming back. Were it to strike once, the
        // second attempt in the denied case would succeed.
        zqcontrol::Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyErrNo, c.code, 0);
        SCmpctChnkLockCtx ctx(m_Params, Home(), nullptr);
        CYjError e = sifs::LockChunkForCompaction(&ctx, nullptr, true);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, static_cast<int>(c.code))) << e.AsString();
        EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpOpen), c.opens);
        EXPECT_FALSE(ctx.IsLocked());
        // The faults are cleared before the child starts, or it would inherit them and fail for
        // that reason instead of a lock left behind.
        zqcontrol::Faults::Clear();
        EXPECT_EQ(LockInChild(true), 0);
    }
}

TEST_F(CompactionLockTest, DataServerFilesUseTheirOwnLock) {
    CFSInitParams params;
    // These two values route the lock through the data server's own call, which is counted
    // separately and refuses with EAGAIN where the other path gives EACCES.
    params.iType = 2;
    params.iSubType = 0;
    SCmpctChnkLockCtx first(params, Home(), nullptr);
    ASSERT_FALSE(sifs::LockChunkForCompaction(&first, nullptr, true).IsError());
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpDataServerLock), 1u);
    zqcontrol::Clock::SetManual();
    SCmpctChnkLockCtx second(params, Home(), nullptr);
    CYjError e = sifs::LockChunkForCompaction(&second, nullptr, true);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EAGAIN)) << e.AsString();
    // One call came from the first context and 400 from the second, the same number of attempts as
    // for a local file.
    EXPECT_EQ(zqcontrol::Faults::CallCount(fsctl::kOpDataServerLock), 401u) << "refusals are retried";
}

}  // namespace
