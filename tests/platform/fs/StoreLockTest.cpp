// ScaleOutStorage and DataServerFile: the distributed store's path lock and the data-server
// file's own lock.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/DataServerFile.h"
#include "platform/fs/ScaleOutStorage.h"
#include "tests/support/ZqTestEnv.h"

namespace fsctl = zqcontrol::fs;

// Locks are contended for inside one process, and the return codes tell who holds them. The
// store's path lock is tried through several CMarloxLock objects built on one path, the
// data-server file's lock through two files opened separately on one path. Each expectation rests
// on the locks the earlier calls left held, so the calls can't be reordered.
class StoreLockTest : public ZqTestEnv {};

TEST_F(StoreLockTest, PathLockIsExclusiveAndNeverWaits) {
    CFSInitParams params;
    std::string const path = PathIn("store/c1/SFILE_CONTAINER.idx");
    CMarloxLock a(params, path, nullptr);
    CMarloxLock b(params, path, nullptr);
    CMarloxLock other(params, path + "x", nullptr);
    EXPECT_EQ(a.TryLock(), 0);
    EXPECT_NE(b.TryLock(), 0);
    EXPECT_EQ(other.TryLock(), 0);
    EXPECT_EQ(a.Unlock(), 0);
    EXPECT_NE(a.Unlock(), 0) << "nothing left to release";
    EXPECT_EQ(b.TryLock(), 0);
    {
        // b lets go first so that c can take the lock. c then leaves the block still holding it,
        // so a succeeds below only if c's destructor released it.
        CMarloxLock c(params, path, nullptr);
        b.Unlock();
        EXPECT_EQ(c.TryLock(), 0);
    }
    EXPECT_EQ(a.TryLock(), 0) << "a destroyed lock object released its lock";
    zqcontrol::Faults::FailNth(fsctl::kOpMarloxTryLock, 1, FXErrorUtil::kFamilyErrNo, EBUSY);
    EXPECT_EQ(b.TryLock(), EBUSY);
}

TEST_F(StoreLockTest, DataServerFilesLockTheWholeFile) {
    CFSInitParams params;
    // With type 2 the factory returns a CDataServerFile; the default parameters at the end of the
    // test give another class.
    params.iType = 2;
    std::unique_ptr<CFileInterface> f1(CFileInterface::GetFileInterfaceInstance(params));
    std::unique_ptr<CFileInterface> f2(CFileInterface::GetFileInterfaceInstance(params));
    auto* d1 = dynamic_cast<CDataServerFile*>(f1.get());
    auto* d2 = dynamic_cast<CDataServerFile*>(f2.get());
    ASSERT_NE(d1, nullptr);
    ASSERT_NE(d2, nullptr);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(d1->Lock(true), EBADF)) << "no file open";
    std::string const path = PathIn("ds.bin");
    int const flags = CFileInterface::kOpenReadWrite | CFileInterface::kOpenCreate;
    ASSERT_FALSE(d1->Open(path.c_str(), flags, 0600).IsError());
    ASSERT_FALSE(d2->Open(path.c_str(), flags, 0600).IsError());
    // The argument true asks for a shared lock, which both files can hold at once. False asks for
    // an exclusive one, refused with EAGAIN while the other file holds its share.
    EXPECT_FALSE(d1->Lock(true).IsError());
    EXPECT_FALSE(d2->Lock(true).IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(d2->Lock(false), EAGAIN));
    EXPECT_FALSE(d1->Unlock().IsError());
    EXPECT_FALSE(d2->Lock(false).IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(d1->Lock(true), EAGAIN));

    CFSInitParams local;
    std::unique_ptr<CFileInterface> plain(CFileInterface::GetFileInterfaceInstance(local));
    EXPECT_EQ(dynamic_cast<CDataServerFile*>(plain.get()), nullptr);
    EXPECT_EQ(plain->GetFileDescriptor(), -1);
}
