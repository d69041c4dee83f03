// ChunkCollectFile, the collect-file pass shared by the disk file system and the dedup
// store.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/ChunkCollectFile.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/fs/FSInterface.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Reading starts at the handle's present position and uses the list up. The loop ends on whatever
// is not a line, so a read error looks like the end here; a test that must tell the two apart
// calls NextLine itself.
std::vector<std::string> Lines(FILE* f) {
    std::vector<std::string> out;
    for (std::string line; chunkcollect::NextLine(f, line) == chunkcollect::ReadOutcome::kLine;) out.push_back(line);
    return out;
}

// The list lies in the working directory: each test gets its own.
class ChunkCollectFileTest : public ZqTestEnv {
protected:
    // Only the mount path's name is made here. The directory itself comes into being with the
    // first Put.
    void SetUp() override {
        ZqTestEnv::SetUp();
        mp = PathIn("mp");
        fs.reset(CFSInterface::GetFSInterfaceInstance(CFSInitParams{}));
    }
    // Tests that end on a failed pass leave a null handle, so Close has to accept null. The list
    // is closed before the base class tears down the directory it lies in.
    void TearDown() override {
        chunkcollect::Close(handle);
        ZqTestEnv::TearDown();
    }
    // A name may bring new directories with it, so its parents are made first. The content does
    // not matter, as the pass lists names.
    void Put(std::string const& rel) {
        std::filesystem::create_directories(std::filesystem::path(mp + "/" + rel).parent_path());
        std::ofstream(mp + "/" + rel) << "x";
    }
    // The handle is passed back in as the last pass left it, so a second call in a test starts
    // with the earlier list still open. Notes from all passes of a test gather in one vector.
    chunkcollect::SPassResult Pass(chunkcollect::NameFilter accept, int run = 0) {
        return chunkcollect::Write(handle, fs.get(), mp, run, accept, [this](std::string const& t) { notes.push_back(t); });
    }
    // The count does not descend into directories, so the files under mp stay out of it. What
    // remains is the list and a possible temporary file.
    size_t FilesInWorkingDirectory() const {
        size_t n = 0;
        for (auto const& e : std::filesystem::directory_iterator(Home())) n += e.is_regular_file();
        return n;
    }

    std::string mp;
    std::unique_ptr<CFSInterface> fs;
    FILE* handle = nullptr;
    std::vector<std::string> notes;
};

TEST_F(ChunkCollectFileTest, EachOwnerListsWhatItsFilterAccepts) {
    // Near misses stand beside the real names: a lower-case chunk_x, container files inside a
    // chunk directory, and .idx names that the two owners treat differently.
    for (char const* f : {"V_1/CHUNK_7/CHUNK_META_DATA_7", "V_1/CHUNK_7/CHUNK_META_DATA_7.idx",
                          "V_1/CHUNK_7/SFILE_CONTAINER_001", "V_1/CHUNK_7/SFILE_CONTAINER.idx", "V_1/CHUNKMAP_TRAILER_7",
                          "V_1/chunk_x", "V_1/CHUNKS.idx.bak", "V_1/MEDIA_TRAILER", "V_1/CHUNK_8\r"})
        Put(f);
    struct Case {
        char const* owner;
        chunkcollect::NameFilter accept;
        // The comparison includes the order. The names sort by byte value, in which 'M' comes
        // before 'S' and 'S' before '_', so CHUNKMAP and CHUNKS precede what lies in CHUNK_7.
        std::vector<std::string> expected;
    } const cases[] = {
        {"store", sifs::IsCollectedFile, {mp + "/V_1/CHUNKMAP_TRAILER_7", mp + "/V_1/CHUNK_7/CHUNK_META_DATA_7"}},
        {"disk",
         RealMagneticFS::IsCollectedFile,
         {mp + "/V_1/CHUNKMAP_TRAILER_7", mp + "/V_1/CHUNKS.idx.bak", mp + "/V_1/CHUNK_7/CHUNK_META_DATA_7",
          mp + "/V_1/CHUNK_7/CHUNK_META_DATA_7.idx"}},
    };
    for (auto const& c : cases) {
        // Without this the second owner would see the first one's note as well and the count of
        // one would fail.
        notes.clear();
        auto const r = Pass(c.accept);
        ASSERT_EQ(r.outcome, chunkcollect::Outcome::kWritten) << c.owner << ": " << r.error.AsString();
        EXPECT_EQ(r.fileName, "ChunkCollectFile.Txt");
        EXPECT_EQ(Lines(handle), c.expected) << c.owner;
        // The name with a carriage return is left out with a note.
        ASSERT_EQ(notes.size(), 1u) << c.owner;
        EXPECT_NE(notes[0].find("line break"), std::string::npos) << notes[0];
        // The second pass writes to the same name as the first, so one file remains after both.
        EXPECT_EQ(FilesInWorkingDirectory(), 1u) << c.owner;
    }
}

TEST_F(ChunkCollectFileTest, AFailedWriteOfTheListFailsThePassAndLeavesNoList) {
    for (int i = 0; i < 3; ++i) Put("V_1/CHUNK_" + std::to_string(i));
    // The fault is set after the Puts, so the first write it can meet is one of the pass.
    zqcontrol::Faults::FailNth(fsctl::kOpWrite, 1, FXErrorUtil::kFamilyErrNo, ENOSPC);
    auto const r = Pass(sifs::IsCollectedFile, 3);
    // A failed write has no outcome of its own: it ends the walk, and the error number tells it
    // from a failure of the directory itself.
    EXPECT_EQ(r.outcome, chunkcollect::Outcome::kWalkFailed);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(r.error, ENOSPC)) << r.error.AsString();
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(FilesInWorkingDirectory(), 0u);
    std::string line;
    // A null handle reads as kNoFile, which differs from the kEnd of a list that is merely empty.
    EXPECT_EQ(chunkcollect::NextLine(handle, line), chunkcollect::ReadOutcome::kNoFile);
}

TEST_F(ChunkCollectFileTest, FailuresBeforeAndDuringTheWalk) {
    Put("V_1/CHUNK_1");
    // The first open of a pass creates the list, so refusing it stops the pass before the walk
    // begins.
    zqcontrol::Faults::FailNth(fsctl::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    EXPECT_EQ(Pass(sifs::IsCollectedFile).outcome, chunkcollect::Outcome::kCannotCreate);
    zqcontrol::Faults::FailNth(fsctl::kOpWalkDirectory, 1, FXErrorUtil::kFamilyErrNo, EIO);
    EXPECT_EQ(Pass(sifs::IsCollectedFile).outcome, chunkcollect::Outcome::kWalkFailed);
    EXPECT_EQ(FilesInWorkingDirectory(), 0u);
    EXPECT_EQ(handle, nullptr);

    // An empty mount path gives an empty list, open for reading.
    std::filesystem::remove_all(mp);
    // The mount path is made again because the case is an empty directory, not an absent one.
    std::filesystem::create_directories(mp);
    ASSERT_EQ(Pass(sifs::IsCollectedFile, 2).outcome, chunkcollect::Outcome::kWritten);
    std::string line;
    EXPECT_EQ(chunkcollect::NextLine(handle, line), chunkcollect::ReadOutcome::kEnd);
    EXPECT_TRUE(std::filesystem::exists(PathIn("2_ChunkCollectFile.Txt")));
}

TEST_F(ChunkCollectFileTest, FaultsOfTheListsOwnFileReachThePass) {
    Put("V_1/CHUNK_1");
    struct Case {
        char const* op;
        uint64_t nth;
        chunkcollect::Outcome outcome;
    } const cases[] = {
        // The second open is the list's, for reading.
        {fsctl::kOpOpen, 2, chunkcollect::Outcome::kCannotReopen},
        {fsctl::kOpRenameFile, 1, chunkcollect::Outcome::kCannotReopen},
        {fsctl::kOpClose, 1, chunkcollect::Outcome::kWalkFailed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.op);
        // Clearing also sets the call counts back to zero, so "second open" means the second one
        // of this pass and not of the whole test.
        zqcontrol::Faults::Clear();
        zqcontrol::Faults::FailNth(c.op, c.nth, FXErrorUtil::kFamilyErrNo, EIO);
        auto const r = Pass(sifs::IsCollectedFile);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(r.error, EIO)) << r.error.AsString();
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(FilesInWorkingDirectory(), 0u) << "neither the list nor its temporary file is left";
    }

    // A list that cannot be read back ends the run with a read error, not a short list.
    zqcontrol::Faults::Clear();
    ASSERT_EQ(Pass(sifs::IsCollectedFile).outcome, chunkcollect::Outcome::kWritten);
    // The fault waits until the list is written and open, so it meets the reading back.
    zqcontrol::Faults::FailNth(fsctl::kOpRead, 1, FXErrorUtil::kFamilyErrNo, EIO);
    std::string line;
    EXPECT_EQ(chunkcollect::NextLine(handle, line), chunkcollect::ReadOutcome::kReadError);
}

}  // namespace
