// SIFile, the SFile data-file reader, failing on SFile containers: each failure gives its
// result and leaves its error, -1 when the stored data is to blame and -2 when the mount
// path is.
#include <cerrno>

#include "platform/server/MMErrorCodes.h"
#include "tests/MediaFileSystem/SIFileFixture.h"

namespace {

namespace fsctl = zqcontrol::fs;
using zqcontrol::Faults;

TEST_F(SIFileTest, AMissingSFileIsBadDataOnAHealthyMountPathAndNotWhenTheMountPathIsGone) {
    WriteChunk();
    // With two blocks to an SFile, blocks[2] is the first one in SFile 2. SFile 1, which holds
    // blocks[0], stays in place for the open further down.
    std::filesystem::remove(SFile(kChunk, blocks[2].slot.sfile));
    auto r = Reader();
    EXPECT_EQ(Open(*r, blocks[2]), -1);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(r->GetLastError(), ENOENT)) << r->GetLastError().AsString();
    EXPECT_EQ(r->GetSFileNumber(), 0) << "nothing was opened";

    ASSERT_EQ(Open(*r, blocks[0]), 0);
    std::filesystem::remove_all(mountPath);
    // The errno is ENOENT as before, so the error alone cannot separate the two situations. Only
    // the missing mount path turns the result from -1 into -2.
    EXPECT_EQ(Open(*r, blocks[2]), -2);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(r->GetLastError(), ENOENT));
}

TEST_F(SIFileTest, AnSFileCutShortEndsReadsEarlyOrFailsItsOpen) {
    WriteChunk();
    Block const& b = blocks[1];
    std::string const path = SFile(kChunk, b.slot.sfile);

    // Cut inside the block: the read returns what is there ("Hit EOF"), no error.
    Truncate(path, b.slot.offset + 50);
    auto r = Reader();
    ASSERT_EQ(Open(*r, b), 0);
    // The error code is kept for comparison because reaching the end of the file must not change
    // it, neither on the short read nor on the empty ones after it.
    CYjError const before = r->GetLastError();
    unsigned got = 0;
    // Block 2 is 5000 + 96 * 5 = 5480 bytes long, and the file now ends 50 bytes into it. The read
    // asks for all 5480 and gets 50.
    EXPECT_EQ(ReadMeta(*r, b.bytes.size(), &got), std::vector<char>(b.bytes.begin(), b.bytes.begin() + 50));
    EXPECT_EQ(got, 50u);
    EXPECT_EQ(ReadMeta(*r, 10, &got).size(), 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(r->GetLastError().GetErrorCode(), before.GetErrorCode());
    EXPECT_EQ(ReadDataBytes(*r, 10, &got).size(), 0u);
    EXPECT_EQ(got, 0u);

    // Cut inside its 128-byte header: damage.
    Truncate(path, 60);
    // A new reader has no SFile open yet, so this open has to read the header, of which only 60
    // bytes are left.
    auto fresh = Reader();
    EXPECT_EQ(Open(*fresh, b), -1);
    EXPECT_TRUE(FXErrorUtil::IsMM(fresh->GetLastError(), MMErr::kCorruptData)) << fresh->GetLastError().AsString();
}

TEST_F(SIFileTest, InjectedFailuresOfOpenSeekAndReadAreClassifiedByTheMountPath) {
    WriteChunk();
    enum Step { kOpen, kSeek, kRead };
    struct Case {
        char const* name;
        Step step;
        int errnum;
        bool mountPathGone;
        int result;
    };
    Case const cases[] = {
        {"open EIO", kOpen, EIO, false, -1},
        {"open EBADF", kOpen, EBADF, false, -1},
        {"seek EIO", kSeek, EIO, false, -1},
        {"seek EBADF", kSeek, EBADF, false, -1},
        {"read EIO", kRead, EIO, false, -1},
        {"read EBADF", kRead, EBADF, false, -1},
        {"seek EIO, mount path gone", kSeek, EIO, true, -2},
        {"read EIO, mount path gone", kRead, EIO, true, -2},
        {"read EBADF, mount path gone", kRead, EBADF, true, -2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that deletes the mount path leaves nothing for the next one, so the chunk is
        // written again. WriteChunk appends to blocks, and without the clear blocks[2] would still
        // describe the deleted chunk.
        if (!std::filesystem::exists(volume)) {
            blocks.clear();
            std::filesystem::create_directories(volume);
            WriteChunk();
        }
        Block const& b = blocks[2];
        auto r = Reader();
        int result = 0;
        if (c.step == kOpen) {
            // The open and the one after the compaction recovery.
            Faults::FailNth(fsctl::kOpOpen, 1, FXErrorUtil::kFamilyErrNo, c.errnum, 2);
            result = Open(*r, b);
        } else {
            // The open succeeds before the mount path is removed or a fault is set, so that the
            // failure falls on the seek or the read and not on the open.
            ASSERT_EQ(r->OpenDataFile_4(b.object, b.slot.sfile, 0, false), 0);
            if (c.mountPathGone) std::filesystem::remove_all(mountPath);
            if (c.step == kSeek) {
                Faults::FailNth(fsctl::kOpSeek, 1, FXErrorUtil::kFamilyErrNo, c.errnum);
                result = r->Seek(b.slot.offset);
            } else {
                ASSERT_EQ(r->Seek(b.slot.offset), 0);
                Faults::FailNth(fsctl::kOpRead, 1, FXErrorUtil::kFamilyErrNo, c.errnum);
                unsigned got = 0;
                ReadMeta(*r, b.bytes.size(), &got);
                // A read reports failure through its own two codes. They are mapped to the -1 and
                // -2 of open and seek so that one result column serves all steps; any other
                // outcome becomes 0, which no case expects.
                result = got == CSIFile::kReadBad ? -1 : got == CSIFile::kReadNotBad ? -2 : 0;
            }
        }
        // A fault left armed would otherwise strike the file operations of the next case,
        // including its WriteChunk.
        Faults::Clear();
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(FXErrorUtil::IsErrNo(r->GetLastError(), c.errnum)) << r->GetLastError().AsString();
    }
}

TEST_F(SIFileTest, AReaderWithoutFileInterfacesStaysUnboundUntilInitSucceeds) {
    WriteChunk();
    // The reader is built directly because Reader() expects Init to succeed. Only the first
    // request for file interfaces fails, so the second Init can get through.
    CSIFile r(&logDef);
    Faults::FailNth(fsctl::kOpGetFileInterfaceInstance, 1, FXErrorUtil::kFamilyErrNo, ENOMEM);
    EXPECT_EQ(r.Init(&fsParams, kChunk, kVol, false), -1);
    EXPECT_EQ(Open(r, blocks[0]), -1);
    ASSERT_EQ(r.Init(&fsParams, kChunk, kVol, false), 0) << "tried again, not taken as bound";
    ASSERT_EQ(Open(r, blocks[0]), 0);
    EXPECT_EQ(ReadMeta(r, blocks[0].bytes.size()), blocks[0].bytes);
}

TEST_F(SIFileTest, ReadsWithoutAnOpenFileFailAndLeaveTheErrorAlone) {
    WriteChunk();
    CSIFile unbound(&logDef);
    char buffer[16];
    EXPECT_EQ(unbound.ReadMetaData(buffer, sizeof buffer), CSIFile::kReadBad);
    EXPECT_EQ(unbound.ReadData(buffer, sizeof buffer), CSIFile::kReadBad);
    EXPECT_EQ(unbound.OpenDataFile_4(1, 1, 0, false), -1);
    // Calls on a reader that was never bound report failure by their result alone and record no
    // error.
    EXPECT_FALSE(unbound.GetLastError().IsError());

    auto r = Reader();
    EXPECT_EQ(r->ReadMetaData(buffer, sizeof buffer), CSIFile::kReadBad) << "SI version 0: no metadata file open";
    EXPECT_EQ(r->ReadData(buffer, sizeof buffer), CSIFile::kReadBad);
    EXPECT_FALSE(r->GetLastError().IsError());
    ASSERT_EQ(Open(*r, blocks[0]), 0);
    r->ToString();
    ASSERT_EQ(r->CloseDataFile(), 0);
    EXPECT_EQ(r->ReadMetaData(buffer, sizeof buffer), CSIFile::kReadBad);
    EXPECT_EQ(r->GetSFileNumber(), static_cast<int>(blocks[0].slot.sfile)) << "closing keeps the number";
    // The number kept after closing equals the one requested here. A reader that skipped the open
    // because the numbers match would have no file to read from, which the next read would show.
    EXPECT_EQ(Open(*r, blocks[0]), 0) << "a closed SFile is opened again";
    EXPECT_EQ(ReadMeta(*r, blocks[0].bytes.size()), blocks[0].bytes);
}

}  // namespace
