// CFSInterface: attributes, free space, deletes and renames, walks, folder creation and faults on the Nth call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInterface.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Drives CFSInterface against real files in the test's home folder and checks results with direct
// system calls. SetUp creates one instance of type 0, and Put and Dir prepare files and folders
// for it. Walk tests pass a Seen record through the context pointer to Collect, which notes each
// entry and can stop the walk. The control hooks supply what a real disk won't give on request: a
// fault on a chosen call, a fixed free space, a missing rename mode or a power loss. Failures
// arrive as CYjError values, so tests look at the error's family and code.
class FSInterfaceTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        CFSInitParams p;
        p.iType = 0;
        p.Host.sPath = Home();
        // The factory returns a raw pointer that the caller owns, hence the reset into a
        // unique_ptr.
        m_fs.reset(CFSInterface::GetFSInterfaceInstance(&p));
        ASSERT_NE(m_fs, nullptr);
    }
    // Writing to an existing name replaces its content, which the rename test uses to restore its
    // source file.
    void Put(std::string const& name, std::string const& text = "x") {
        std::ofstream(PathIn(name), std::ios::binary) << text;
    }
    // Makes one level only, so parents have to be created first, and a folder that already exists
    // fails the assertion.
    void Dir(std::string const& name) { ASSERT_EQ(::mkdir(PathIn(name).c_str(), 0755), 0); }

    std::unique_ptr<CFSInterface> m_fs;
};

struct Seen {
    std::vector<std::string> entries;  // "folder-relative-path" plus "/" for folders
    // Cut from the front of each folder path, so expected lists don't depend on where the test
    // home lies.
    std::string root;
    // Entry at which to stop, in the same form as entries. Left empty it matches none, because an
    // entry contains at least a name.
    std::string failOn;
};

// Turns each callback into a path relative to the root. With root /h/r, folder /h/r/d1 and name
// b.txt it cuts to "/d1", drops the slash and records "d1/b.txt". Every folder passed in must
// begin with the root text, or the cut is meaningless.
CYjError Collect(char const* folder, char const* name, bool isFolder, void* context) {
    auto* seen = static_cast<Seen*>(context);
    std::string rel = std::string(folder).substr(seen->root.size());
    if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    std::string entry = (rel.empty() ? "" : rel + "/") + name + (isFolder ? "/" : "");
    // Recorded before the stop check, so the entry that ends the walk is still in the list.
    seen->entries.push_back(entry);
    if (entry == seen->failOn) return FXErrorUtil::ErrorMM(FXCODELOCATION, 993, "stop at %s", name);
    return CYjError::Success();
}

TEST_F(FSInterfaceTest, TypeAndParametersAndServedTypes) {
    for (uint32_t type : {0u, 1u, 2u, 4u, 5u, 6u}) {
        CFSInitParams p;
        p.iType = type;
        p.iSubType = 3;
        p.iMountPathID = 42;
        // This overload takes a reference. The pointer overload below can also be given null, and
        // answers with null.
        std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(p));
        ASSERT_NE(fs, nullptr) << type;
        EXPECT_EQ(fs->GetType(), type);
        EXPECT_EQ(fs->GetInitParams().iSubType, 3);
        EXPECT_EQ(fs->GetInitParams().iMountPathID, 42);
    }
    CFSInitParams p;
    p.iType = 3;
    EXPECT_EQ(CFSInterface::GetFSInterfaceInstance(&p), nullptr);
    EXPECT_EQ(CFSInterface::GetFSInterfaceInstance(nullptr), nullptr);
    p.iType = 0;
    // The factory has no error result, so even an injected ENOMEM reaches the caller only as a
    // null pointer.
    zqcontrol::Faults::FailNth(fsctl::kOpGetFSInterfaceInstance, 1, FXErrorUtil::kFamilyErrNo, ENOMEM);
    EXPECT_EQ(CFSInterface::GetFSInterfaceInstance(&p), nullptr);
}

TEST_F(FSInterfaceTest, AttributesGiveSizeAndAllocated512ByteBlocks) {
    Put("dense", std::string(10000, 'd'));
    // Sparse: one byte at the end of 4 MiB.
    int fd = ::open(PathIn("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Writes at offset 4194303 without touching what lies before it, so the size is 4 MiB while
    // few blocks need to be allocated.
    ASSERT_EQ(::pwrite(fd, "s", 1, (4 << 20) - 1), 1);
    ::close(fd);

    for (char const* name : {"dense", "sparse"}) {
        SCOPED_TRACE(name);
        CFSFileAttributes a;
        ASSERT_FALSE(m_fs->GetAttributes(PathIn(name).c_str(), &a).IsError());
        struct stat st{};
        ASSERT_EQ(::stat(PathIn(name).c_str(), &st), 0);
        EXPECT_EQ(a.llSize, st.st_size);
        EXPECT_EQ(a.llBlocks, static_cast<int64_t>(st.st_blocks));
    }
    CFSFileAttributes dense;
    ASSERT_FALSE(m_fs->GetAttributes(PathIn("dense").c_str(), &dense).IsError());
    EXPECT_EQ(dense.llSize, 10000);
    // 10000 bytes need at least 20 blocks of 512, since 19 hold only 9728. A count in larger units
    // would fall short.
    EXPECT_GE(dense.llBlocks * 512, 10000);

    CYjError e = m_fs->GetAttributes(PathIn("gone").c_str(), &dense);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOENT));
    EXPECT_NE(e.Detail()->text.find(PathIn("gone")), std::string::npos);
}

TEST_F(FSInterfaceTest, FreeSpaceIsTheSecondValueAndCanBeOverriddenPerPath) {
    Dir("mp1");
    Dir("mp1/vol");
    Dir("mp10");
    uint64_t total = 0, freeBytes = 0;
    ASSERT_FALSE(m_fs->GetFreeSpace(PathIn("mp1").c_str(), &total, &freeBytes).IsError());
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeBytes, total);

    fsctl::SetFreeSpaceOverride(PathIn("mp1"), 52428800);
    // Set with a trailing slash but queried without one, so both spellings must mean the same
    // path. The deeper override wins over the one on mp1.
    fsctl::SetFreeSpaceOverride(PathIn("mp1/vol/"), 7);
    struct Case {
        char const* path;
        bool overridden;
        uint64_t freeBytes;
    } const cases[] = {{"mp1", true, 52428800}, {"mp1/", true, 52428800}, {"mp1/vol", true, 7},
                       {"mp10", false, 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_FALSE(m_fs->GetFreeSpace(PathIn(c.path).c_str(), &total, &freeBytes).IsError());
        if (c.overridden) {
            EXPECT_EQ(freeBytes, c.freeBytes);
        } else {
            // The real free space can't be predicted, so the check is only that the override's
            // number did not leak in.
            EXPECT_NE(freeBytes, 52428800u);
        }
        // Has to hold under an override too: the reported total may not be smaller than the free
        // space.
        EXPECT_GE(total, freeBytes);
    }
    // A missing path fails even under an override.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(m_fs->GetFreeSpace(PathIn("mp1/none").c_str(), &total, &freeBytes), ENOENT));

    fsctl::ClearFreeSpaceOverride(PathIn("mp1/vol"));
    ASSERT_FALSE(m_fs->GetFreeSpace(PathIn("mp1/vol").c_str(), &total, &freeBytes).IsError());
    // With its own entry gone, the subfolder falls back to the override of mp1 above it.
    EXPECT_EQ(freeBytes, 52428800u);
    zqcontrol::ResetAll();
    ASSERT_FALSE(m_fs->GetFreeSpace(PathIn("mp1").c_str(), &total, &freeBytes).IsError());
    EXPECT_NE(freeBytes, 52428800u);
}

TEST_F(FSInterfaceTest, ExistsDeleteRemoveAndModeChange) {
    Put("f");
    Dir("d");
    Put("d/inner");
    // The target doesn't exist, yet the link counts as existing: the question is about the link
    // itself.
    ASSERT_EQ(::symlink("nowhere", PathIn("dangling").c_str()), 0);
    struct Case {
        char const* path;
        bool exists;
    } const cases[] = {{"f", true}, {"d", true}, {"dangling", true}, {"none", false}, {"f/below", false}};
    for (auto const& c : cases) {
        // Starts as the opposite of the expected answer, so a call that leaves the output
        // untouched fails.
        bool exists = !c.exists;
        // An absent path is an answer, not an error, even for "f/below", where a plain file stands
        // in place of a folder.
        ASSERT_FALSE(m_fs->PathExists(PathIn(c.path).c_str(), &exists).IsError()) << c.path;
        EXPECT_EQ(exists, c.exists) << c.path;
    }

    ASSERT_FALSE(m_fs->ChangeMode(PathIn("f").c_str(), 0400).IsError());
    struct stat st{};
    ASSERT_EQ(::stat(PathIn("f").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0400u);

    EXPECT_TRUE(FXErrorUtil::IsErrNo(m_fs->DeleteFile(PathIn("none").c_str()), ENOENT));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(m_fs->DeleteFile(PathIn("d").c_str(), 8), EISDIR));
    // The folder still holds "inner", which is why that file is deleted first further down.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(m_fs->RemoveDirectory(PathIn("d").c_str()), ENOTEMPTY));
    EXPECT_TRUE(FXErrorUtil::IsErrNo(m_fs->ChangeMode(PathIn("none").c_str(), 0666), ENOENT));
    ASSERT_FALSE(m_fs->DeleteFile(PathIn("f").c_str()).IsError());
    ASSERT_FALSE(m_fs->DeleteFile(PathIn("d/inner").c_str(), 8).IsError());
    ASSERT_FALSE(m_fs->RemoveDirectory(PathIn("d").c_str()).IsError());
    bool exists = true;
    ASSERT_FALSE(m_fs->PathExists(PathIn("d").c_str(), &exists).IsError());
    EXPECT_FALSE(exists);
}

TEST_F(FSInterfaceTest, PathOperationsFailOnTheNthCall) {
    Put("f");
    Put("r");
    Dir("d");
    uint64_t t, fr;
    CFSFileAttributes a;
    bool b;
    // The rows run in order on shared files. Those that need "f" come before the one that deletes
    // it, and the rename has "r" to itself.
    struct Case {
        char const* op;
        std::function<CYjError()> call;
    } const cases[] = {
        {fsctl::kOpPathExists, [&] { return m_fs->PathExists(PathIn("f").c_str(), &b); }},
        {fsctl::kOpGetAttributes, [&] { return m_fs->GetAttributes(PathIn("f").c_str(), &a); }},
        {fsctl::kOpGetFreeSpace, [&] { return m_fs->GetFreeSpace(PathIn("f").c_str(), &t, &fr); }},
        {fsctl::kOpChangeMode, [&] { return m_fs->ChangeMode(PathIn("f").c_str(), 0644); }},
        {fsctl::kOpWalkDirectory,
         [&] { return m_fs->WalkDirectory(Home().c_str(), nullptr, -1, false, [](char const*, char const*, bool, void*) {
                   return CYjError::Success();
               }); }},
        {fsctl::kOpDeleteFile, [&] { return m_fs->DeleteFile(PathIn("f").c_str()); }},
        {fsctl::kOpRemoveDirectory, [&] { return m_fs->RemoveDirectory(PathIn("d").c_str()); }},
        {fsctl::kOpCreateDirectory, [&] { return m_fs->CreateDirectory(PathIn("c").c_str(), false); }},
        {fsctl::kOpRenameFile, [&] { return m_fs->RenameFile(PathIn("r").c_str(), PathIn("g").c_str(), 4); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.op);
        // The first call must really succeed and the second must fail. The injected code 1005
        // tells the planned fault from a natural one, such as deleting "f" a second time.
        zqcontrol::Faults::FailNth(c.op, 2, FXErrorUtil::kFamilyMM, 1005);
        CYjError first = c.call();
        EXPECT_FALSE(first.IsError()) << first.AsString();
        CYjError e = c.call();
        EXPECT_TRUE(FXErrorUtil::IsMM(e, 1005)) << e.AsString();
        EXPECT_EQ(zqcontrol::Faults::CallCount(c.op), 2u);
    }
}

TEST_F(FSInterfaceTest, RenameModesAndTheirRefusals) {
    // Reads the file afresh at each use, so the same helper serves before and after a change.
    auto text = [&](char const* name) { return zqtest::FileText(PathIn(name)); };
    struct Case {
        char const* name;
        uint32_t mode;
        bool targetExists;
        bool noReplaceUnsupported;
        int errNo;  // 0: renamed
    };
    // Where no-replace is unsupported, the answer must be EINVAL and not a silent fall back to
    // replacing, which could destroy a target.
    Case const cases[] = {
        {"no-replace onto nothing", CFSInterface::kRenameNoReplace, false, false, 0},
        {"no-replace never replaces", CFSInterface::kRenameNoReplace, true, false, EEXIST},
        {"replace", CFSInterface::kRenameReplace, true, false, 0},
        {"file system without no-replace", CFSInterface::kRenameNoReplace, false, true, EINVAL},
        {"it still replaces", CFSInterface::kRenameReplace, false, true, 0},
        {"unknown mode", 6, false, false, EINVAL},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(PathIn("to").c_str());
        // Rewritten for each row, because a successful rename has taken the file away.
        Put("from", "new");
        if (c.targetExists) Put("to", "old");
        // Set in both directions on each row so nothing carries over. The last row leaves it off
        // for the renames after the loop.
        zqcontrol::Knobs::Set(fsctl::kNoReplaceRenameUnsupported, c.noReplaceUnsupported ? 1 : 0);
        CYjError const e = m_fs->RenameFile(PathIn("from").c_str(), PathIn("to").c_str(), c.mode);
        if (c.errNo != 0) {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(e, c.errNo)) << e.AsString();
            // A refused rename must leave the source in place with its content.
            EXPECT_EQ(text("from"), "new") << "nothing moved";
        } else {
            EXPECT_FALSE(e.IsError()) << e.AsString();
            EXPECT_EQ(text("to"), "new");
            EXPECT_EQ(::access(PathIn("from").c_str(), F_OK), -1);
        }
    }
    EXPECT_TRUE(FXErrorUtil::IsErrNo(m_fs->RenameFile(PathIn("none").c_str(), PathIn("to").c_str(), 4), ENOENT));

    // A rename survives a power loss only once its folder was flushed.
    Put("a", "a");
    // Tracking starts after "a" exists and before the rename, so the rename is the change at risk.
    fsctl::PowerLoss::Track(Home());
    ASSERT_FALSE(m_fs->RenameFile(PathIn("a").c_str(), PathIn("b").c_str(), 4).IsError());
    fsctl::PowerLoss::Cut();
    // The folder was not flushed, so the cut undoes the rename and the old name is back. That also
    // lets the same rename be repeated below.
    EXPECT_EQ(text("a"), "a");
    EXPECT_EQ(::access(PathIn("b").c_str(), F_OK), -1);
    ASSERT_FALSE(m_fs->RenameFile(PathIn("a").c_str(), PathIn("b").c_str(), 4).IsError());
    // The flush makes the new name durable, and the second cut must leave it alone.
    ASSERT_FALSE(m_fs->FlushDirectory(Home().c_str()).IsError());
    fsctl::PowerLoss::Cut();
    fsctl::PowerLoss::Stop();
    EXPECT_EQ(text("b"), "a");
    EXPECT_EQ(::access(PathIn("a").c_str(), F_OK), -1);
}

TEST_F(FSInterfaceTest, ThePasswordComesFromTheParameters) {
    CFSInitParams p;
    p.User.sPassword = "Pw-from-params-3";
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(p));
    // Old content shows that the call replaces the string and doesn't append to it.
    std::string password = "stale";
    ASSERT_FALSE(fs->GetDPassword(password).IsError());
    EXPECT_EQ(password, "Pw-from-params-3");
}

TEST_F(FSInterfaceTest, WalkHonoursDepthAndNeverFollowsLinks) {
    Dir("r");
    Put("r/a.txt");
    Dir("r/d1");
    Put("r/d1/b.txt");
    Dir("r/d1/d2");
    Put("r/d1/d2/c.txt");
    Dir("r/d1/d2/d3");
    Put("r/d1/d2/d3/deep.txt");
    // Following this link would list everything in d1 a second time under linkdir.
    ASSERT_EQ(::symlink(PathIn("r/d1").c_str(), PathIn("r/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", PathIn("r/linkfile").c_str()), 0);
    Dir("outside");
    Put("outside/secret");
    // This one leads out of the walked tree, so following it would expose "secret".
    ASSERT_EQ(::symlink(PathIn("outside").c_str(), PathIn("r/d1/out").c_str()), 0);

    struct Case {
        // Minus one means no limit, 0 reports nothing and 1 only the root's own entries. At 3 the
        // folder d1/d2/d3 is still reported, but deep.txt inside it is one level too deep.
        int depth;
        std::vector<std::string> expected;
    } const cases[] = {
        {-1,
         {"a.txt", "d1/", "d1/b.txt", "d1/d2/", "d1/d2/c.txt", "d1/d2/d3/", "d1/d2/d3/deep.txt", "d1/out",
          "linkdir", "linkfile"}},
        {0, {}},
        {1, {"a.txt", "d1/", "linkdir", "linkfile"}},
        {3, {"a.txt", "d1/", "d1/b.txt", "d1/d2/", "d1/d2/c.txt", "d1/d2/d3/", "d1/out", "linkdir", "linkfile"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.depth);
        Seen seen;
        seen.root = PathIn("r");
        CYjError e = m_fs->WalkDirectory(PathIn("r").c_str(), &seen, c.depth, false, Collect);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        // The order counts as well: names are sorted within a folder, and a folder comes just
        // before its contents. Links appear without a slash, even those that point to folders.
        EXPECT_EQ(seen.entries, c.expected);
    }
}

TEST_F(FSInterfaceTest, WalkStopsAtTheCallbacksErrorAndFailsOnAMissingFolder) {
    Dir("r");
    Dir("r/d1");
    Put("r/d1/b.txt");
    Put("r/z.txt");
    Seen seen;
    seen.root = PathIn("r");
    seen.failOn = "d1/b.txt";
    CYjError e = m_fs->WalkDirectory(PathIn("r").c_str(), &seen, -1, false, Collect);
    // The callback's own error must come back, not a general one from the walk.
    EXPECT_TRUE(FXErrorUtil::IsMM(e, 993)) << e.AsString();
    // The stop ends the whole walk and not just the folder d1, so z.txt in the root is not
    // reached.
    EXPECT_EQ(seen.entries, (std::vector<std::string>{"d1/", "d1/b.txt"}));

    e = m_fs->WalkDirectory(PathIn("none").c_str(), &seen, -1, false, Collect);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOENT));
    // The message has to contain the path, so that a log shows which folder was missing.
    EXPECT_NE(e.Detail()->text.find(PathIn("none")), std::string::npos);
}

TEST_F(FSInterfaceTest, CreateDirectoryMakesOneFolderAndAcceptsAnExistingOne) {
    Put("file");
    Dir("old");
    struct Case {
        char const* name;
        bool ok;
    } const cases[] = {
        {"new", true},
        {"old", true},
        {"file", false},         // a file is in the way
        {"missing/child", false},  // the parent must exist
    };
    for (auto const& c : cases) {
        CYjError e = m_fs->CreateDirectory(PathIn(c.name).c_str(), false);
        EXPECT_EQ(e.IsError(), !c.ok) << c.name << ": " << e.AsString();
        struct stat st{};
        // Looks at the disk itself. For "file" stat succeeds, but the entry is no folder and must
        // stay that way. For "missing/child" nothing may have been created.
        EXPECT_EQ(::stat(PathIn(c.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.ok) << c.name;
    }
}

}  // namespace
