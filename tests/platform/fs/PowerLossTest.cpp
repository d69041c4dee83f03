// zqcontrol::fs::PowerLoss, the power-loss model of the file stand-ins: what survives a cut
// is what a disk would have made durable, for bytes by a file's flush and for names by
// their folder's flush.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FileInterface.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Without the truncate flag an existing file keeps its bytes, so kCreate serves both for new files
// and for adding to old ones; kRewrite empties the file first.
constexpr int kCreate = CFileInterface::kOpenReadWrite | CFileInterface::kOpenCreate;
constexpr int kRewrite = kCreate | CFileInterface::kOpenTruncate;

// What a path holds: its bytes, "<folder>" for a folder, nothing when absent.
std::optional<std::string> Holds(std::string const& path) {
    struct stat st {};
    // lstat looks at the name itself and does not follow a symbolic link. Any failure counts as
    // absent, which the cases write as nullopt; an existing empty file gives "" instead.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return std::string("<folder>");
    return zqtest::FileText(path);
}

class PowerLossTest : public ZqTestEnv {
public:
    // One disk per case: "old" holds "v1", "sub/keep" holds "k".
    void MakeDisk(std::string const& name) {
        // At, Write, Cut, SyncFolder and Delete all build their paths from m_Root, so from here on
        // they act on the newest disk.
        m_Root = PathIn(name);
        ASSERT_EQ(::mkdir(m_Root.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(At("sub").c_str(), 0700), 0);
        std::ofstream(At("old"), std::ios::binary) << "v1";
        std::ofstream(At("sub/keep"), std::ios::binary) << "k";
        // Tracking starts after the files are written, so they form the durable starting state:
        // nothing above was flushed, yet cases expect "v1" and "k" after a cut.
        fsctl::PowerLoss::Track(m_Root);
    }

    std::string At(std::string const& rel) const { return m_Root + "/" + rel; }

    void Write(std::string const& rel, std::string const& bytes, int flags, bool flush) {
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(m_Params));
        ASSERT_FALSE(f->Open(At(rel).c_str(), flags, 0600).IsError());
        uint64_t pos = 0;
        ASSERT_FALSE(f->Seek(0, 2, &pos).IsError());
        uint32_t done = 0;
        ASSERT_FALSE(f->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &done).IsError());
        // Closing alone must not make bytes durable. The case "rewrite never flushed" closes the
        // file normally and still expects "v1" after the cut.
        if (flush) {
            ASSERT_FALSE(f->Flush().IsError());
        }
        ASSERT_FALSE(f->Close().IsError());
    }

    // Shortens a file to the given size; it does not cut the power, which is PowerLoss::Cut. The
    // open has no create flag, so the file must exist. Size 1 turns "v1" into "v", but only a
    // flush makes that last.
    void Cut(std::string const& rel, uint64_t size, bool flush) {
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(m_Params));
        ASSERT_FALSE(f->Open(At(rel).c_str(), CFileInterface::kOpenWriteOnly, 0600).IsError());
        ASSERT_FALSE(f->Truncate(size).IsError());
        if (flush) {
            ASSERT_FALSE(f->Flush().IsError());
        }
        ASSERT_FALSE(f->Close().IsError());
    }

    // Makes the names directly inside a folder durable. An empty rel means the disk's root, which
    // is passed as m_Root because At("") would add a trailing slash.
    void SyncFolder(std::string const& rel) {
        std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(m_Params));
        CYjError e = fs->FlushDirectory(rel.empty() ? m_Root.c_str() : At(rel).c_str());
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }

    void Delete(std::string const& rel) {
        std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(m_Params));
        ASSERT_FALSE(fs->DeleteFile(At(rel).c_str()).IsError());
    }

    CFSInitParams m_Params;
    std::string m_Root;
};

using Expect = std::vector<std::pair<char const*, std::optional<std::string>>>;

TEST_F(PowerLossTest, OnlyWhatWasMadeDurableSurvivesACut) {
    using T = PowerLossTest;
    // One scenario: act changes the disk, then each pair in after gives a path and what it must
    // hold once the power is cut, nullopt meaning absent. writtenBack names files whose unflushed
    // bytes the disk is taken to have stored by itself; most rows leave it empty.
    struct Case {
        char const* name;
        std::function<void(T&)> act;
        Expect after;
        std::vector<std::string> writtenBack = {};
    };
    Case const cases[] = {
        {"flushed rewrite", [](T& t) { t.Write("old", "v2", kRewrite, true); }, {{"old", "v2"}}},
        {"rewrite never flushed", [](T& t) { t.Write("old", "v2", kRewrite, false); }, {{"old", "v1"}}},
        {"bytes after the last flush",
         [](T& t) {
             // The first write is flushed and the second is not, so the cut goes back to the last
             // flush: "v2" without "tail".
             t.Write("old", "v2", kRewrite, true);
             t.Write("old", "tail", kCreate, false);
         },
         {{"old", "v2"}}},
        {"cut never flushed", [](T& t) { t.Cut("old", 1, false); }, {{"old", "v1"}}},
        {"cut, then flushed", [](T& t) { t.Cut("old", 1, true); }, {{"old", "v"}}},
        {"new file, folder never flushed", [](T& t) { t.Write("new", "x", kCreate, true); }, {{"new", std::nullopt}}},
        {"new file flushed, then its folder",
         [](T& t) {
             t.Write("new", "x", kCreate, true);
             t.SyncFolder("");
         },
         {{"new", "x"}}},
        {"new name flushed, its bytes never",
         [](T& t) {
             // The folder flush saves the name while the bytes were never flushed, so the file is
             // there but empty: "" is expected, not nullopt.
             t.Write("new", "x", kCreate, false);
             t.SyncFolder("");
         },
         {{"new", ""}}},
        {"delete without a folder flush", [](T& t) { t.Delete("old"); }, {{"old", "v1"}}},
        {"delete, then a folder flush",
         [](T& t) {
             t.Delete("old");
             t.SyncFolder("");
         },
         {{"old", std::nullopt}}},
        {"rename without a folder flush",
         [](T& t) { ASSERT_EQ(std::rename(t.At("old").c_str(), t.At("moved").c_str()), 0); },
         {{"old", "v1"}, {"moved", std::nullopt}}},
        {"rename over a file, then a folder flush",
         [](T& t) {
             // The bytes are flushed before the rename, and durability follows the file to its new
             // name. One folder flush then covers both sides of the rename: "old" holds "v3" and
             // "new" is gone.
             t.Write("new", "v3", kCreate, true);
             ASSERT_EQ(std::rename(t.At("new").c_str(), t.At("old").c_str()), 0);
             t.SyncFolder("");
         },
         {{"old", "v3"}, {"new", std::nullopt}}},
        {"a subfolder's name needs that subfolder's flush",
         [](T& t) {
             // The root's flush covers only names held directly in the root. "sub/new" is a name
             // in "sub", so it is lost although its bytes were flushed.
             t.Write("sub/new", "x", kCreate, true);
             t.SyncFolder("");
         },
         {{"sub/new", std::nullopt}, {"sub/keep", "k"}}},
        {"a new folder needs its parent's flush",
         [](T& t) {
             // The file and the inside of "dir" are flushed, but the name "dir" belongs to the
             // root, which is not. The whole folder is therefore lost with its contents.
             ASSERT_EQ(::mkdir(t.At("dir").c_str(), 0700), 0);
             t.Write("dir/f", "x", kCreate, true);
             t.SyncFolder("dir");
         },
         {{"dir", std::nullopt}}},
        {"a new folder and its file, every level flushed",
         [](T& t) {
             ASSERT_EQ(::mkdir(t.At("dir").c_str(), 0700), 0);
             t.Write("dir/f", "x", kCreate, true);
             t.SyncFolder("dir");
             t.SyncFolder("");
         },
         {{"dir/f", "x"}}},
        {"written by a child that died",
         [](T& t) {
             // The child does the writing and the parent makes the cut, so what became durable
             // cannot be kept in process memory alone: after the fork the parent would not see the
             // child's changes.
             pid_t const pid = ::fork();
             if (pid == 0) {
                 t.Write("new", "x", kCreate, true);
                 t.SyncFolder("");
                 // This unflushed write comes after "x" was made durable, so the parent must find
                 // "x" alone.
                 t.Write("new", "y", kCreate, false);
                 t.Write("old", "v2", kRewrite, true);
                 ::_exit(testing::Test::HasFailure() ? 1 : 0);
             }
             // Failures recorded in the child stay in its own copy of the test state, so its exit
             // status carries them over. Waiting here also ensures its writes are finished before
             // the cut.
             int status = 0;
             ASSERT_EQ(::waitpid(pid, &status, 0), pid);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         {{"new", "x"}, {"old", "v2"}}},
        {"written back by the disk before the cut",
         [](T& t) {
             // Both files are listed as written back, but that saves bytes and not names. "old"
             // keeps its durable name and shows "v2"; "new" has no durable name and disappears.
             t.Write("old", "v2", kRewrite, false);
             t.Write("new", "x", kCreate, false);
         },
         {{"old", "v2"}, {"new", std::nullopt}},
         {"old", "new"}},
        {"flushes while fsync is skipped",
         [](T& t) {
             // With this knob set the flushes still return success, as the helpers assert, yet
             // nothing becomes durable: "old" falls back to "v1" and "new" is absent.
             zqcontrol::Knobs::Set(fsctl::kSkipFsync, 1);
             t.Write("old", "v2", kRewrite, true);
             t.Write("new", "x", kCreate, true);
             t.SyncFolder("");
         },
         {{"old", "v1"}, {"new", std::nullopt}}},
    };
    int i = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so what one leaves behind cannot affect the next.
        MakeDisk("disk" + std::to_string(i++));
        c.act(*this);
        // Clears the knob that the last case sets, before the cut and before any row that might be
        // added after it.
        zqcontrol::Knobs::Clear();
        std::vector<std::string> writtenBack;
        // The cases give names relative to the disk, while Cut takes full paths.
        for (auto const& rel : c.writtenBack) writtenBack.push_back(At(rel));
        fsctl::PowerLoss::Cut(writtenBack);
        for (auto const& [rel, want] : c.after) EXPECT_EQ(Holds(At(rel)), want) << rel;
        EXPECT_EQ(Holds(At("sub/keep")), "k") << "untouched files stay";

        // What a cut leaves is durable: a second cut changes nothing.
        fsctl::PowerLoss::Cut();
        for (auto const& [rel, want] : c.after) EXPECT_EQ(Holds(At(rel)), want) << rel << " after a second cut";
        // Ends tracking of this disk before the next round tracks another folder.
        fsctl::PowerLoss::Stop();
    }
}

TEST_F(PowerLossTest, ANewFileOnAReusedInodeHasNoDurableBytes) {
    MakeDisk("disk");
    // Free an inode whose bytes are durable under a durable name, then create files until
    // one gets its number: that file's unflushed bytes must not come back as the old ones.
    struct stat st {};
    // The inode number has to be read before the delete, while the name still leads to it.
    ASSERT_EQ(::stat(At("old").c_str(), &st), 0);
    Delete("old");
    bool reused = false;
    // The files are kept, not removed, so each try takes a further inode. The limit of 64 ends the
    // search on file systems that do not hand the number out again.
    for (int n = 0; n < 64 && !reused; ++n) {
        std::string const name = "new" + std::to_string(n);
        Write(name, "fresh", kCreate, false);
        struct stat now {};
        ASSERT_EQ(::stat(At(name).c_str(), &now), 0);
        if (now.st_ino == st.st_ino) {
            // Now the name and the inode number both match the deleted file. A model that
            // remembers durable bytes by either one would bring back "v1".
            ASSERT_EQ(std::rename(At(name).c_str(), At("old").c_str()), 0);
            SyncFolder("");
            reused = true;
        }
    }
    // Inode reuse is up to the file system, so its absence is a skip and not a failure.
    if (!reused) GTEST_SKIP() << "the file system did not reuse the inode number";
    fsctl::PowerLoss::Cut();
    EXPECT_EQ(Holds(At("old")), "") << "the name is durable, none of the new file's bytes";
}

TEST_F(PowerLossTest, ResetAllStopsTrackingAndRemovesTheImage) {
    MakeDisk("disk");
    // The durable image sits beside the tracked folder, under the same name with ".durable" added.
    std::string const image = m_Root + ".durable";
    EXPECT_TRUE(Holds(image).has_value());
    zqcontrol::ResetAll();
    EXPECT_FALSE(fsctl::PowerLoss::Tracking());
    EXPECT_FALSE(Holds(image).has_value());
    // An unflushed rewrite is what a tracked cut would undo, giving "v1"; finding "v2" shows that
    // the cut did nothing.
    Write("old", "v2", kRewrite, false);
    fsctl::PowerLoss::Cut();
    EXPECT_EQ(Holds(At("old")), "v2") << "nothing is dropped without tracking";
}

}  // namespace
