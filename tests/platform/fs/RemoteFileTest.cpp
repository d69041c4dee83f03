// ZQBaseRemoteFile: the bucket's root folder, object listing, create, rename and delete, faults and power loss.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/ZQBaseRemoteFile.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

class RemoteFileTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        bucket = PathIn("bucket");
        // The bucket folder must exist before the instance is requested, since an absent one
        // yields null. "CHUNK_1" is the folder most tests put their objects in.
        std::filesystem::create_directories(bucket + "/CHUNK_1");
        remote.reset(ZQBaseRemoteFile::GetRemoteFileInstance(3, "backup", "pw", bucket, 9, -1));
        ASSERT_NE(remote, nullptr);
    }
    // Writes straight to the disk without going through remote, so a test can prepare objects
    // without touching its last error or using up a planned fault.
    void Put(std::string const& rel, std::string const& bytes) {
        std::ofstream(bucket + "/" + rel, std::ios::binary) << bytes;
    }
    bool Has(std::string const& rel) const { return std::filesystem::exists(bucket + "/" + rel); }
    // Joins each entry into "name:size", so one comparison checks names, sizes and order together.
    // A failed listing is reported as a test failure, but the helper still returns what it has.
    std::vector<std::string> List(std::string const& rel, int what) {
        std::vector<ZQRemoteFileEntry> entries;
        EXPECT_EQ(remote->GetFileList((bucket + "/" + rel).c_str(), what, entries), 0) << remote->GetLastErrorText();
        std::vector<std::string> out;
        for (auto const& e : entries) out.push_back(e.sName + ":" + std::to_string(e.ullSize));
        return out;
    }

    std::string bucket;
    std::unique_ptr<ZQBaseRemoteFile> remote;
};

TEST_F(RemoteFileTest, RootFolderOfTheHostPath) {
    // Trailing slashes are dropped, so "/b/mp//" gives "/b/mp", but "/" alone stays as it is. An
    // empty or relative path is an error and leaves the root empty.
    struct Case {
        std::string host;
        bool ok;
        std::string root;
    } const cases[] = {
        {"/b/mp", true, "/b/mp"}, {"/b/mp//", true, "/b/mp"}, {"/", true, "/"}, {"", false, ""}, {"b/mp", false, ""},
    };
    for (auto const& c : cases) {
        // Both outputs start with old text, so the checks also show that they are overwritten when
        // the call fails.
        std::string root = "stale", rest = "stale";
        CYjError const e = ZQBaseRemoteFile::GetRootFolderForRemoteHost(c.host, root, rest);
        EXPECT_EQ(!e.IsError(), c.ok) << c.host;
        EXPECT_EQ(root, c.root) << c.host;
        EXPECT_TRUE(rest.empty()) << c.host;
    }
}

TEST_F(RemoteFileTest, NoInstanceWithoutBucketOrCredentials) {
    std::unique_ptr<ZQBaseRemoteFile> r;
    // Each of the first three calls spoils one argument: a bucket folder that does not exist, an
    // empty password, an empty user name.
    r.reset(ZQBaseRemoteFile::GetRemoteFileInstance(3, "backup", "pw", PathIn("absent"), 0, -1));
    EXPECT_EQ(r, nullptr);
    r.reset(ZQBaseRemoteFile::GetRemoteFileInstance(3, "backup", "", bucket, 0, -1));
    EXPECT_EQ(r, nullptr);
    r.reset(ZQBaseRemoteFile::GetRemoteFileInstance(3, "", "pw", bucket, 0, -1));
    EXPECT_EQ(r, nullptr);
    // A folder within the bucket is accepted as a root of its own, so the path need not be the top
    // of a bucket.
    r.reset(ZQBaseRemoteFile::GetRemoteFileInstance(3, "backup", "pw", bucket + "/CHUNK_1", 0, -1));
    EXPECT_NE(r, nullptr);
}

TEST_F(RemoteFileTest, ListsObjectsWithSizesInNameOrder) {
    // The objects are created out of name order, so the sorted result cannot come from creation
    // order. The ".SIZE" object comes right after the name it extends and before "_002".
    Put("CHUNK_1/SFILE_CONTAINER_002", std::string(7, 'b'));
    Put("CHUNK_1/SFILE_CONTAINER_001", std::string(5, 'a'));
    Put("CHUNK_1/SFILE_CONTAINER_001.SIZE", "12");
    std::filesystem::create_directories(bucket + "/CHUNK_1/sub");
    EXPECT_EQ(List("CHUNK_1", ZQBaseRemoteFile::kListFiles),
              (std::vector<std::string>{"SFILE_CONTAINER_001:5", "SFILE_CONTAINER_001.SIZE:2",
                                        "SFILE_CONTAINER_002:7"}));
    EXPECT_EQ(List("CHUNK_1", ZQBaseRemoteFile::kListFolders), (std::vector<std::string>{"sub:0"}));
    // An absent folder is not an error: List expects a return of 0, and the result is simply
    // empty.
    EXPECT_TRUE(List("CHUNK_9", ZQBaseRemoteFile::kListFiles).empty());
}

TEST_F(RemoteFileTest, CreateRenameDeleteObjects) {
    int const create = ZQBaseRemoteFile::kOpenWrite | ZQBaseRemoteFile::kOpenCreate | ZQBaseRemoteFile::kOpenTruncate;
    // Pins the combined value, because the power-loss test below passes 0x405 as a bare number.
    ASSERT_EQ(create, 0x405);
    std::string const a = bucket + "/CHUNK_1/A";
    std::string const b = bucket + "/CHUNK_1/B";
    ASSERT_EQ(remote->Open(a.c_str(), create, 0), 0);
    EXPECT_TRUE(remote->IsOpen());
    // Nothing is written between open and close, so creating alone must leave an empty object
    // behind.
    EXPECT_EQ(remote->Close(), 0);
    EXPECT_FALSE(remote->IsOpen());
    EXPECT_EQ(std::filesystem::file_size(a), 0u);

    // Reading an absent object fails; the code is the media manager's.
    EXPECT_EQ(remote->Open(b.c_str(), 0, 0), -1);
    EXPECT_EQ(remote->GetLastErrorCode(), MMErr::kItemNotFound);

    // B holds three bytes and A none, so a size of 0 after the replacing rename proves that A took
    // B's place.
    Put("CHUNK_1/B", "old");
    EXPECT_EQ(remote->Rename(a.c_str(), b.c_str(), 0), -1);
    EXPECT_EQ(remote->GetLastErrorCode(), MMErr::kFileExists);
    EXPECT_TRUE(Has("CHUNK_1/A"));
    EXPECT_EQ(remote->Rename(a.c_str(), b.c_str(), ZQBaseRemoteFile::kRenameReplace), 0);
    // The refused rename above left kFileExists; a call that succeeds must set the code back to 0.
    EXPECT_EQ(remote->GetLastErrorCode(), 0);
    EXPECT_FALSE(Has("CHUNK_1/A"));
    EXPECT_EQ(std::filesystem::file_size(b), 0u);

    EXPECT_EQ(remote->Delete(b.c_str()), 0);
    EXPECT_FALSE(Has("CHUNK_1/B"));
    // Deleting an absent object fails, so a caller that repeats a delete has to expect
    // kItemNotFound.
    EXPECT_EQ(remote->Delete(b.c_str()), -1);
    EXPECT_EQ(remote->GetLastErrorCode(), MMErr::kItemNotFound);
}

TEST_F(RemoteFileTest, ObjectsOutsideTheBucketAreRefused) {
    Put("../outside", "x");
    // Four ways out of the bucket: a neighbouring file, the same file reached through "..", the
    // bucket folder itself, and a path that only begins with the same characters. The last needs a
    // check at the separator, the second a check that resolves "..".
    std::string const paths[] = {PathIn("outside"), bucket + "/../outside", bucket, bucket + "x/y"};
    for (auto const& p : paths) {
        EXPECT_EQ(remote->Delete(p.c_str()), -1) << p;
        EXPECT_EQ(remote->GetLastErrorCode(), MMErr::kAccessDenied) << p;
    }
    // The file really exists, so the refusals above must have come without deleting anything.
    EXPECT_TRUE(std::filesystem::exists(PathIn("outside")));
    std::string const inside = bucket + "/CHUNK_1/x";
    // The target is checked as well as the source. The source does not exist, yet the code is
    // kAccessDenied and not kItemNotFound, so the bounds are tested first.
    EXPECT_EQ(remote->Rename(inside.c_str(), PathIn("outside").c_str(), 1), -1);
    EXPECT_EQ(remote->GetLastErrorCode(), MMErr::kAccessDenied);
}

TEST_F(RemoteFileTest, EveryCallFailsThroughTheFaultPlan) {
    Put("CHUNK_1/A", "a");
    std::string const a = bucket + "/CHUNK_1/A";
    std::string const b = bucket + "/CHUNK_1/B";
    std::vector<ZQRemoteFileEntry> entries;
    // Pairs an operation name with a call that reaches it. The calls share one instance, and Close
    // runs with nothing open because the Open before it was made to fail.
    struct Case {
        char const* op;
        std::function<int()> call;
    } const cases[] = {
        {fsctl::kOpRemoteOpen, [&] { return remote->Open(a.c_str(), 0, 0); }},
        {fsctl::kOpRemoteClose, [&] { return remote->Close(); }},
        {fsctl::kOpRemoteDelete, [&] { return remote->Delete(a.c_str()); }},
        {fsctl::kOpRemoteRename, [&] { return remote->Rename(a.c_str(), b.c_str(), 1); }},
        {fsctl::kOpRemoteGetFileList,
         [&] { return remote->GetFileList((bucket + "/CHUNK_1").c_str(), ZQBaseRemoteFile::kListFiles, entries); }},
    };
    for (auto const& c : cases) {
        // Each fault is armed just before its own call. EIO has to surface as the media manager's
        // kIoError, with the operation's name in the error text.
        zqcontrol::Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyErrNo, EIO);
        EXPECT_EQ(c.call(), -1) << c.op;
        EXPECT_EQ(remote->GetLastErrorCode(), MMErr::kIoError) << c.op;
        EXPECT_NE(remote->GetLastErrorText().find(c.op), std::string::npos) << c.op;
    }
    // The failures must strike before any work is done: A is neither deleted nor renamed, and the
    // list stays empty.
    EXPECT_TRUE(Has("CHUNK_1/A"));
    EXPECT_FALSE(Has("CHUNK_1/B"));
    EXPECT_TRUE(entries.empty());

    // These two are static and have no instance to hold a last error, so one reports through its
    // returned CYjError and the other by returning null.
    zqcontrol::Faults::FailNth(fsctl::kOpRemoteRootFolder, 1, FXErrorUtil::kFamilyErrNo, EIO);
    std::string root, rest;
    EXPECT_TRUE(ZQBaseRemoteFile::GetRootFolderForRemoteHost(bucket, root, rest).IsError());
    zqcontrol::Faults::FailNth(fsctl::kOpRemoteGetInstance, 1, FXErrorUtil::kFamilyErrNo, EIO);
    std::unique_ptr<ZQBaseRemoteFile> none(ZQBaseRemoteFile::GetRemoteFileInstance(3, "backup", "pw", bucket, 0, -1));
    EXPECT_EQ(none, nullptr);
}

// A store's acknowledgement is final: created, renamed and deleted objects survive a cut.
TEST_F(RemoteFileTest, AcknowledgedChangesSurviveAPowerLoss) {
    // Put in place before tracking starts, so both objects belong to the durable state that the
    // cut could bring back.
    Put("CHUNK_1/gone", "g");
    Put("CHUNK_1/old", "o");
    fsctl::PowerLoss::Track(bucket);
    std::string const at = bucket + "/CHUNK_1/";
    // No file or folder is flushed by the test here. If the remote calls did not make their own
    // changes durable, the cut would drop the new object and undo the rename and the delete.
    ASSERT_EQ(remote->Open((at + "new.checkpoint").c_str(), 0x405, 0), 0);
    ASSERT_EQ(remote->Close(), 0);
    ASSERT_EQ(remote->Rename((at + "old").c_str(), (at + "moved").c_str(), 1), 0);
    ASSERT_EQ(remote->Delete((at + "gone").c_str()), 0);
    fsctl::PowerLoss::Cut();
    fsctl::PowerLoss::Stop();
    EXPECT_TRUE(Has("CHUNK_1/new.checkpoint"));
    EXPECT_TRUE(Has("CHUNK_1/moved"));
    EXPECT_FALSE(Has("CHUNK_1/old"));
    EXPECT_FALSE(Has("CHUNK_1/gone"));
}

}  // namespace
