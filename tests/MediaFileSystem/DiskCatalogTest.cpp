// RealMagnetic catalogue: the catalogue pass over a disk volume, the DR opens that follow
// it, and the static file maintenance of mount paths.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/FSInterface.h"
#include "tests/MediaFileSystem/DiskFixture.h"

namespace {

// Gives one element per line, so a name holding a newline would come back as two entries. A file
// that can't be opened gives an empty vector, just like an empty file; a test that must tell them
// apart has to check existence itself.
std::vector<std::string> Lines(std::string const& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

// The collect file lies in the working directory: each test gets its own.
class DiskCatalogTest : public DiskTest {
protected:
    // The old directory is saved before the change so that TearDown can go back to it. The base
    // SetUp runs first because the code then enters Home().
    void SetUp() override {
        DiskTest::SetUp();
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        oldCwd = buf;
        ASSERT_EQ(::chdir(Home().c_str()), 0);
    }
    // Undoes SetUp in reverse: the process leaves Home() before the base class tears down its
    // part.
    void TearDown() override {
        EXPECT_EQ(::chdir(oldCwd.c_str()), 0);
        DiskTest::TearDown();
    }

    // Builds a reader from fsParams as it stands at the call, so a test that changes fsParams must
    // do so first. Init is checked with EXPECT because ASSERT can't be used in a function that
    // returns a value; after a failed Init the object is still returned.
    std::unique_ptr<TestDisk> DrReader(std::string const& path) {
        MediaFsInitParams p = DiskParams(2);
        p.m_sAccessPath = path;
        p.m_nUserApplicationType = DM_USER_APPLN_DR_READER;
        auto fs = std::make_unique<TestDisk>(&ctx, fsParams);
        EXPECT_EQ(fs->Init(p, false), 0) << fs->ErrorText();
        return fs;
    }

    // An id that names no particular chunk: its numbers are zero, and Open takes the next file
    // from the list made by the pass.
    static MediaFSArchiveFileId_t Listed() {
        MediaFSArchiveFileId_t id;
        id.m_nKind = MediaFSArchiveFileId_t::KIND_CHUNK;
        id.m_nArchFileId = 0;
        id.m_nChunkHeaderVersion = 3;
        id.m_nChunkId = 0;
        id.m_nFileNumber = 0;
        id.m_nPhysicalSize = 0;
        return id;
    }

    std::string oldCwd;
};

TEST_F(DiskCatalogTest, PassListsChunkFilesOnlyAndDrOpensWalkThemToTheEnd) {
    // The files that should be listed have different sizes (10, 20, 40 and 5), so the byte count
    // read later shows which one was opened.
    WriteFile(volume + "/CHUNK_7", 10);
    WriteFile(volume + "/CHUNKMAP_TRAILER_7", 20);
    WriteFile(volume + "/MEDIA_TRAILER", 30);
    WriteFile(volume + "/chunk_lower", 5);
    std::filesystem::create_directories(volume + "/CHUNK_DIR");
    WriteFile(volume + "/CHUNK_DIR/CHUNK_9", 40);
    // The list holds one path per line, so this name would break into two entries; it is expected
    // to be left out.
    WriteFile(volume + "/CHUNK_bad\nname", 5);
    std::filesystem::create_directories(PathIn("elsewhere"));
    WriteFile(PathIn("elsewhere/CHUNK_99"), 5);
    std::filesystem::create_symlink(PathIn("elsewhere/CHUNK_99"), volume + "/CHUNK_LINK");
    std::filesystem::create_directory_symlink(PathIn("elsewhere"), volume + "/CHUNK_LINKDIR");
    ASSERT_EQ(::mkfifo((volume + "/CHUNK_FIFO").c_str(), 0600), 0);

    // Links are taken for what they lead to; a pipe would block the reader that opens it.
    auto fs = DrReader(volume);
    ASSERT_EQ(fs->InitCatalogOperation(0), 0) << fs->MediaFSGetLastError();
    // The order is by byte value: 'M' sorts before '_', so CHUNKMAP_TRAILER_7 precedes CHUNK_7,
    // then '7' sorts before 'D' and 'D' before 'L'. CHUNK_DIR is walked but isn't an entry itself,
    // while the linked directory adds nothing, not even its CHUNK_99.
    std::vector<std::string> const expected = {volume + "/CHUNKMAP_TRAILER_7", volume + "/CHUNK_7",
                                               volume + "/CHUNK_DIR/CHUNK_9", volume + "/CHUNK_LINK"};
    EXPECT_EQ(Lines(PathIn("ChunkCollectFile.Txt")), expected);

    for (size_t i = 0; i < expected.size(); ++i) {
        auto id = Listed();
        ASSERT_EQ(fs->Open(&id, false), 0) << i;
        char buf[64] = {};
        // The buffer is larger than the biggest listed file (40 bytes), so one read can return a
        // whole file. For CHUNK_LINK, file_size follows the link and gives 5.
        long const n = fs->Read(buf, sizeof buf);
        EXPECT_EQ(n, static_cast<long>(std::filesystem::file_size(expected[i]))) << i;
        EXPECT_EQ(fs->Close(), 0);
    }
    auto id = Listed();
    EXPECT_EQ(fs->Open(&id, false), -1);
    // Four opens have used up the four entries; the fifth reports the end of the list with 30055.
    EXPECT_EQ(fs->MediaFSGetLastError(), 30055);

    // Only the collect file is left in the working directory.
    size_t entries = 0;
    // Matches the name anywhere in the entry, so a leftover with a prefix or suffix would be
    // counted too.
    for (auto const& e : std::filesystem::directory_iterator(Home())) {
        entries += e.path().filename().string().find("ChunkCollectFile") != std::string::npos;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(DiskCatalogTest, EntriesAreCheckedThroughTheMountPathsOwnFileSystem) {
    for (int i = 1; i <= 2; ++i) WriteFile(volume + "/CHUNK_" + std::to_string(i), 1);
    fsParams.iType = 2;  // a data server: its files are not the host's
    fsParams.iSubType = 4;
    auto fs = DrReader(volume);
    // The first attribute request says the entry is gone. That drops CHUNK_1 but doesn't fail the
    // pass, and the two requests counted below are one for each file.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpGetAttributes, 1, FXErrorUtil::kFamilyErrNo, ENOENT);
    ASSERT_EQ(fs->InitCatalogOperation(0), 0) << fs->MediaFSGetLastError();
    EXPECT_EQ(Lines(PathIn("ChunkCollectFile.Txt")), std::vector<std::string>{volume + "/CHUNK_2"});
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpGetAttributes), 2u);
}

TEST_F(DiskCatalogTest, EmptyMountPathAndMissingPassAndNumberedFiles) {
    auto fs = DrReader(volume);
    // With no pass run yet, Open fails with 30053, which differs from the 30055 of a list that has
    // run out.
    auto id = Listed();
    EXPECT_EQ(fs->Open(&id, false), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 30053);

    // A non-zero argument becomes a prefix of the file name, here "3_"; zero gives the plain name.
    // An empty volume still succeeds and leaves an empty list, so the next Open gives 30055.
    ASSERT_EQ(fs->InitCatalogOperation(3), 0);
    EXPECT_TRUE(std::filesystem::exists(PathIn("3_ChunkCollectFile.Txt")));
    EXPECT_TRUE(Lines(PathIn("3_ChunkCollectFile.Txt")).empty());
    EXPECT_EQ(fs->Open(&id, false), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 30055);
}

TEST_F(DiskCatalogTest, FailedWalkGives30058) {
    auto fs = DrReader(volume + "/missing");
    EXPECT_EQ(fs->InitCatalogOperation(0), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 30058);
    // The failed pass leaves no list to read, so Open answers as if no pass had run.
    auto id = Listed();
    EXPECT_EQ(fs->Open(&id, false), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 30053);
}

TEST_F(DiskCatalogTest, AListThatCannotBeCreatedFailsTheRunWith30056) {
    auto fs = DrReader(volume);
    // Set after Init, so the fault can only strike an open made later, by the pass.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    EXPECT_EQ(fs->InitCatalogOperation(0), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 30056);
    EXPECT_TRUE(LoggedLineEnding("Failed to create and open a the chunk collect file [ChunkCollectFile.Txt] "));
}

TEST_F(DiskCatalogTest, AFailedWriteOfTheListFailsTheRunWith30058) {
    WriteFile(volume + "/CHUNK_1", 1);
    auto fs = DrReader(volume);
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpWrite, 1, FXErrorUtil::kFamilyErrNo, ENOSPC);
    EXPECT_EQ(fs->InitCatalogOperation(0), -1);
    EXPECT_EQ(fs->MediaFSGetLastError(), 30058);
    // A run that fails while writing must not leave a partial list under the final name.
    EXPECT_FALSE(std::filesystem::exists(PathIn("ChunkCollectFile.Txt")));
}

// Both readers share the working directory and the same list name, so the second pass replaces the
// file while the first is partway through. The first has three entries: one open before the
// replacement, two after it, and the fourth fails with 30055.
TEST_F(DiskCatalogTest, ASecondPassDoesNotDisturbTheListOfTheFirst) {
    std::string const other = mountPath + "/V_8";
    std::filesystem::create_directories(other);
    for (int i = 1; i <= 3; ++i) WriteFile(volume + "/CHUNK_" + std::to_string(i), 1);
    WriteFile(other + "/CHUNK_50", 1);

    auto first = DrReader(volume);
    ASSERT_EQ(first->InitCatalogOperation(0), 0);
    auto id = Listed();
    ASSERT_EQ(first->Open(&id, false), 0);
    auto second = DrReader(other);
    ASSERT_EQ(second->InitCatalogOperation(0), 0);
    EXPECT_EQ(Lines(PathIn("ChunkCollectFile.Txt")), std::vector<std::string>{other + "/CHUNK_50"});
    // The first pass still reads its own list to its end.
    EXPECT_EQ(first->Open(&id, false), 0);
    EXPECT_EQ(first->Open(&id, false), 0);
    EXPECT_EQ(first->Open(&id, false), -1);
    EXPECT_EQ(first->MediaFSGetLastError(), 30055);
}

TEST_F(DiskTest, PathExistsChecksThriceUnderALiveRootAndFailsForAnOfflineRoot) {
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(fsParams));
    ASSERT_TRUE(fs);
    // Starts as true so that the false below proves the call wrote the result.
    bool exists = true;
    CYjError e = RealMagneticFS::PathExists(fs.get(), (volume + "/CHUNK_1").c_str(), &exists, nullptr);
    EXPECT_FALSE(e.IsError());
    EXPECT_FALSE(exists);
    // Each pass asks for the path and then its root.
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpPathExists), 6u);

    // Resets the call count, so the 2 below belongs to the offline path alone: one question for
    // the path and one for its root, with no further passes.
    zqcontrol::Faults::Clear();
    std::string const offline = PathIn("gone/ZQ_MAGNETIC/V_1/CHUNK_1");
    e = RealMagneticFS::PathExists(fs.get(), offline.c_str(), &exists, nullptr);
    EXPECT_TRUE(FXErrorUtil::IsWin32(e, 774));
    EXPECT_NE(e.AsString().find("Entire path is offline"), std::string::npos);
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpPathExists), 2u);

    // This test creates no "plain" directory either, yet the answer is plain absence without an
    // error, unlike the offline path above.
    e = RealMagneticFS::PathExists(fs.get(), PathIn("plain/none").c_str(), &exists, nullptr);
    EXPECT_FALSE(e.IsError());
    EXPECT_FALSE(exists);
}

TEST_F(DiskTest, DeleteFileSucceedsForMissingAndReadOnlyFiles) {
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(fsParams));
    std::string const file = volume + "/CHUNK_1";
    // A missing file counts as deleted, and no delete request is even sent.
    EXPECT_FALSE(RealMagneticFS::DeleteFile(fs.get(), file.c_str(), nullptr).IsError());
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpDeleteFile), 0u);

    // On a POSIX host, removing a file depends on the directory's permissions, not on the file's
    // mode, so 0444 alone wouldn't make the delete fail; the refusal has to be injected.
    WriteFile(file, 10);
    ::chmod(file.c_str(), 0444);
    // The first delete fails as a filer refuses a read-only file; the mode change lets the second through.
    zqcontrol::Faults::FailNth(zqcontrol::fs::kOpDeleteFile, 1, FXErrorUtil::kFamilyErrNo, EACCES);
    EXPECT_FALSE(RealMagneticFS::DeleteFile(fs.get(), file.c_str(), nullptr).IsError());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpChangeMode), 1u);

    std::filesystem::create_directories(volume + "/CHUNK_DIR");
    EXPECT_FALSE(RealMagneticFS::DeleteDirectory(fs.get(), (volume + "/CHUNK_DIR").c_str(), nullptr).IsError());
    EXPECT_FALSE(std::filesystem::exists(volume + "/CHUNK_DIR"));
    // Repeating the call on the directory just removed also succeeds, as it does for a missing
    // file.
    EXPECT_FALSE(RealMagneticFS::DeleteDirectory(fs.get(), (volume + "/CHUNK_DIR").c_str(), nullptr).IsError());
}
