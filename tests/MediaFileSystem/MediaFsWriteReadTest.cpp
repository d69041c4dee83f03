// cargohostFSIo: block-buffered writing and reading against the scripted medium.
#include <numeric>

#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/MediaFileSystem/MediaFsFixture.h"

namespace {

constexpr long kFsBlock = 64 * 1024;

// Byte i is (i * 131 + seed) & 0xFF, so seed 9 starts 9, 140, 15. The sequence repeats after 256
// bytes, so 64 KB blocks cut from one pattern are equal to each other. Where the order of blocks
// matters, give each block its own seed: seeds that differ modulo 256 differ at every offset.
std::vector<char> Pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return v;
}

using Step = ScriptedMedium::DriveStep;

}  // namespace

// Three whole blocks go through Write2 and a 1000-byte tail through Write, so Close has to fill up
// the fourth block. The first scripted block size is -1, yet the test expects the following 256 KB
// to be in force. Both answers are queued before the object exists, so they are there whenever the
// size is asked for.
TEST_F(MediaFsTest, ChunkByteStreamIsWholeBlocksWithZeroCharacterFill) {
    zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, "-1");
    zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, "256");
    ScriptedMedium fs(&ctx);
    ASSERT_EQ(fs.Init(Params(), false), 0);
    fs.SetStreamId(5);
    long const block = 256 * 1024;
    auto id = Chunk();
    ASSERT_EQ(fs.Create(&id, 0), 0);

    std::vector<char> expected;
    for (unsigned i = 0; i < 3; ++i) {
        auto b = Pattern(block, i);
        // Starts as true so that the check below proves Write2 cleared it.
        bool eom = true;
        ASSERT_EQ(fs.Write2(b.data(), b.size(), eom), block);
        EXPECT_FALSE(eom);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    auto tail = Pattern(1000, 9);
    ASSERT_EQ(fs.Write(tail.data(), tail.size()), 1000);
    expected.insert(expected.end(), tail.begin(), tail.end());
    // The fill is the character '0', not a zero byte. It runs from 3 * 262144 + 1000 up to 4 *
    // 262144, which is 261144 bytes.
    expected.resize(4 * block, '0');

    zqcontrol::Clock::SetManual();
    ASSERT_EQ(fs.Close(), 0);
    ASSERT_EQ(fs.objects.size(), 1u);
    EXPECT_EQ(fs.objects[0].size(), expected.size());
    EXPECT_TRUE(fs.objects[0] == expected);
    // Padding is requested once, with the missing byte count 262144 - 1000 = 261144; the whole
    // blocks before it request none.
    EXPECT_EQ(fs.paddingCalls, std::vector<int>{static_cast<int>(block - 1000)});

    auto vol = ZQMMStandin::Volume(kVol);
    // The fill counts as logical data: four whole blocks, not three blocks and 1000 bytes.
    EXPECT_EQ(vol.logicalBytes, 4 * block);
    EXPECT_EQ(vol.writeFileMarker, 0);  // file number -1 + 1
    EXPECT_EQ(vol.numFiles, 1);
    EXPECT_EQ(vol.writeStreamId, 5);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMvolInfoSetWriteTime), 1u);
    EXPECT_EQ(fs.physicalUpdates.size(), 1u);
    EXPECT_EQ(fs.GetNumFiles(), 4);
    EXPECT_EQ(fs.GetFileNumber(), 0);
    // The chunk's own counter is back at zero after Close, while the volume record above keeps the
    // total.
    EXPECT_EQ(fs.PhysicalBytes(), 0);
    // rfind with position 0 can match only at the start, so this is a prefix test. The error
    // string holds text after a successful Close too, so a non-empty string is no sign of failure.
    EXPECT_EQ(std::string(fs.GetErrorString()).rfind("Size ", 0), 0u);
}

// With the last block already complete, Close must neither pad nor add a block of pure fill; the
// stored object stays at 65536 bytes.
TEST_F(MediaFsTest, CloseOfAnExactBlockWritesNothingMore) {
    auto fs = Ready();
    auto id = Chunk();
    ASSERT_EQ(fs->Create(&id, 0), 0);
    auto b = Pattern(kFsBlock, 1);
    ASSERT_EQ(fs->Write(b.data(), b.size()), kFsBlock);
    ASSERT_EQ(fs->Close(), 0);
    ASSERT_EQ(fs->objects.size(), 1u);
    EXPECT_EQ(fs->objects[0], b);
    EXPECT_TRUE(fs->paddingCalls.empty());
}

TEST_F(MediaFsTest, NewBlockSizeGrowsTheStagingBuffersToWholeBlocks) {
    long const block = 96 * 1024;  // neither buffer of a 64 KB volume holds one
    auto fs = Ready();
    // A size of zero is refused and leaves the size in force untouched.
    EXPECT_FALSE(fs->SetVolBlockSize(0));
    EXPECT_EQ(fs->GetVolBlockSize(), kFsBlock);
    ASSERT_TRUE(fs->SetVolBlockSize(block));
    EXPECT_EQ(fs->GetVolBlockSize(), block);
    EXPECT_EQ(fs->WriteBufferSize() % block, 0);
    EXPECT_GE(fs->ReadBufferSize(), block);

    auto id = Chunk();
    ASSERT_EQ(fs->Create(&id, 0), 0);
    auto data = Pattern(block + 1000, 3);
    // One block of 98304 bytes can go out and 1000 bytes stay staged. That remainder is what makes
    // the change of block size below fail, so a new size has to be set before data is written.
    ASSERT_EQ(fs->Write(data.data(), data.size()), static_cast<long>(data.size()));
    EXPECT_FALSE(fs->SetVolBlockSize(kFsBlock));  // part of a block is staged
    ASSERT_EQ(fs->Close(), 0);
    data.resize(2 * block, '0');
    ASSERT_EQ(fs->objects.size(), 1u);
    EXPECT_TRUE(fs->objects[0] == data);

    auto reader = Ready(64, 2);
    ASSERT_TRUE(reader->SetVolBlockSize(block));
    reader->readSource = Pattern(2 * block, 4);
    // Open allows 1024 bytes beyond the recorded size for this chunk id, so 2 * block - 1024 makes
    // exactly two blocks readable.
    id.m_nPhysicalSize = 2 * block - 1024;
    ASSERT_EQ(reader->Open(&id, false), 0);
    std::vector<char> out(2 * block);
    EXPECT_EQ(reader->Read(out.data(), out.size()), 2 * block);
    EXPECT_TRUE(out == reader->readSource);
}

// The length is checked before anything else happens: one byte short of a block gives -1, counts
// nothing and does not reach the drive.
TEST_F(MediaFsTest, Write2RefusesAnythingButOneBlock) {
    auto fs = Ready();
    auto id = Chunk();
    ASSERT_EQ(fs->Create(&id, 0), 0);
    auto b = Pattern(kFsBlock, 1);
    bool eom = false;
    EXPECT_EQ(fs->Write2(b.data(), kFsBlock - 1, eom), -1);
    EXPECT_EQ(fs->PhysicalBytes(), 0);
    EXPECT_EQ(fs->writeAttempts, 0);
}

// In this mode Write2 reports a full block and adds it to the physical count, although the medium
// sees no write attempt.
TEST_F(MediaFsTest, DoNotWriteToMediaCountsWithoutWriting) {
    auto fs = Ready();
    fs->SetDoNotWriteToMedia(true);
    auto id = Chunk();
    ASSERT_EQ(fs->Create(&id, 0), 0);
    auto b = Pattern(kFsBlock, 1);
    bool eom = false;
    EXPECT_EQ(fs->Write2(b.data(), kFsBlock, eom), kFsBlock);
    EXPECT_EQ(fs->writeAttempts, 0);
    EXPECT_EQ(fs->PhysicalBytes(), kFsBlock);
}

// One Write2 call per row, with the drive steps used up in order. When the drive takes 10000 of
// 65536 bytes, the remaining 55536 are tried again: if they fit, the result is a full block with
// end of media set. If they fail, the result is 10000 with end of media still false, and only the
// close-chunk flag and the zero free space tell the caller to stop. A plain drive error gives -1
// and sets neither.
TEST_F(MediaFsTest, PartialWriteTable) {
    struct Case {
        char const* name;
        std::vector<Step> drive;
        long result;
        bool eomResult;
        // Expected value of both the physical and the logical counter; bytes the drive took before
        // failing are included.
        long long counted;
        bool closeChunk;
        bool freeZero;
    } const cases[] = {
        {"full block", {{Step::All, 0}}, kFsBlock, false, kFsBlock, false, false},
        {"full block at logical end", {{Step::AllThenLeot, 0}}, kFsBlock, true, kFsBlock, true, true},
        {"part, rest written past early warning", {{Step::Part, 10000}, {Step::All, 0}}, kFsBlock, true, kFsBlock, true,
         true},
        {"part, rest fails", {{Step::Part, 10000}, {Step::Error, 0}}, 10000, false, 10000, true, true},
        {"nothing at end of media", {{Step::Part, 0}, {Step::Error, 0}}, 0, false, 0, true, true},
        {"drive error", {{Step::Error, 0}}, -1, false, 0, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto fs = Ready();
        auto id = Chunk();
        ASSERT_EQ(fs->Create(&id, 0), 0);
        fs->drive.assign(c.drive.begin(), c.drive.end());
        auto b = Pattern(kFsBlock, 3);
        // Starts as the opposite of the expected value, so a call that leaves the flag alone fails
        // the row.
        bool eom = !c.eomResult;
        EXPECT_EQ(fs->Write2(b.data(), kFsBlock, eom), c.result);
        EXPECT_EQ(eom, c.eomResult);
        EXPECT_EQ(fs->PhysicalBytes(), c.counted);
        EXPECT_EQ(fs->LogicalBytes(), c.counted);
        EXPECT_EQ(fs->GetCloseChunkFlag(), c.closeChunk);
        EXPECT_EQ(fs->FreeKB() == 0, c.freeZero);
        if (c.result == 10000) {
            EXPECT_STREQ(fs->GetErrorString(),
                         "PARTIAL WRITE SUCCESS: Could not write 65536 bytes, wrote 10000 bytes - VolId=7");
        }
        if (c.result == -1) {
            EXPECT_STREQ(fs->GetErrorString(), "Could not write 65536 bytes, wrote -1 bytes - VolId=7");
        }
    }
}

// The first write is not a retry, so a limit of 3 allows four attempts with three repositions
// between them. A reposition that fails may itself be tried again, which is why one row has two
// repositions for two writes. FailNoRetry ends the matter after the first attempt.
TEST_F(MediaFsTest, WriteRetryTable) {
    using R = ScriptedMedium::Reposition;
    struct Case {
        char const* name;
        bool enabled;
        bool supported;
        int maxRetries;
        int failingWrites;
        std::vector<R> repositions;
        long result;
        int attempts;
        int repositionCalls;
    } const cases[] = {
        {"retry off", false, true, 3, 100, {}, -1, 1, 0},
        {"medium without retry", true, false, 3, 100, {}, -1, 1, 0},
        {"keeps failing: 3 repositions, 4 attempts", true, true, 3, 100, {}, -1, 4, 3},
        {"second attempt succeeds", true, true, 3, 1, {}, kFsBlock, 2, 1},
        {"failed reposition is retried", true, true, 3, 1, {R::Fail, R::Ok}, kFsBlock, 2, 2},
        {"reposition gives up", true, true, 3, 100, {R::FailNoRetry}, -1, 1, 1},
        {"no retries allowed", true, true, 0, 100, {}, -1, 1, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand instead of through Ready, because support for retrying is given to the
        // constructor.
        auto fs = std::make_unique<ScriptedMedium>(&ctx, c.supported);
        ASSERT_EQ(fs->Init(Params(), false), 0);
        fs->SetWriteRetryOptions(c.enabled, c.maxRetries);
        auto id = Chunk();
        ASSERT_EQ(fs->Create(&id, 0), 0);
        // A hundred errors outlast every retry limit in the table. A row with one error succeeds
        // on its second attempt, because the queue is then empty.
        for (int i = 0; i < c.failingWrites; ++i) fs->drive.push_back({Step::Error, 0});
        fs->repositions.assign(c.repositions.begin(), c.repositions.end());
        auto b = Pattern(kFsBlock, 4);
        bool eom = false;
        EXPECT_EQ(fs->Write2(b.data(), kFsBlock, eom), c.result);
        EXPECT_EQ(fs->writeAttempts, c.attempts);
        EXPECT_EQ(fs->repositionCalls, c.repositionCalls);
        // Failed attempts add nothing, and a block that succeeds after a retry is counted once.
        EXPECT_EQ(fs->PhysicalBytes(), c.result == kFsBlock ? kFsBlock : 0);
    }
}

TEST_F(MediaFsTest, BufferedWriteStopsAtEndOfMediaAndStaysBlockAligned) {
    // Set before Ready builds the object. With 256 KB the buffer has room for all 197108 bytes of
    // the test, so several blocks are staged together when the medium ends.
    SetRegNumber("dwWriteBufferKB", 256);
    auto fs = Ready();
    auto id = Chunk();
    ASSERT_EQ(fs->Create(&id, 0), 0);
    // Block 1 is written, block 2 only in part.
    fs->drive = {{Step::All, 0}, {Step::Part, 1000}, {Step::Error, 0}};
    auto data = Pattern(3 * kFsBlock + 500, 5);
    long const accepted = fs->Write(data.data(), data.size());
    // The result is what reached the medium, 65536 + 1000 = 66536, not what was copied into the
    // buffer.
    EXPECT_EQ(accepted, kFsBlock + 1000);
    EXPECT_TRUE(fs->GetCloseChunkFlag());
    EXPECT_EQ(fs->FreeKB(), 0);
    // Both offsets sit on a block boundary although the drive stopped 1000 bytes into block 2, and
    // their equality means nothing is waiting to be flushed.
    EXPECT_EQ(fs->FlushOffset() % kFsBlock, 0);
    EXPECT_EQ(fs->WriteOffset(), fs->FlushOffset());
    // Nothing is left behind for Close to write a second time.
    fs->drive.clear();
    ASSERT_EQ(fs->Close(), 0);
    ASSERT_EQ(fs->objects.size(), 1u);
    // No fill is expected here: the object ends at the last byte the drive accepted.
    std::vector<char> expected(data.begin(), data.begin() + kFsBlock + 1000);
    EXPECT_EQ(fs->objects[0], expected);
}

// Every row leaves three bytes staged, so Close has to pad and write a block, close the medium and
// raise the file count. Each row breaks one of these stages and expects -1.
TEST_F(MediaFsTest, CloseFailures) {
    struct Case {
        char const* name;
        std::function<void(ScriptedMedium&)> arrange;
        // Zero here, like a null message below, means the row does not check that value.
        long long error;
        char const* message;
    } const cases[] = {
        {"last block fails", [](ScriptedMedium& m) { m.drive = {{Step::Error, 0}}; }, 0,
         " Could not write 65536 bytes, wrote -1 bytes - VolId=7"},
        {"padding refused", [](ScriptedMedium& m) { m.paddingAnswer = -1; }, 0, nullptr},
        {"close of the medium fails", [](ScriptedMedium& m) { m.closeAnswer = -1; }, 0,
         " CloseSpecific Failed to close the Media Handle - VolId=7"},
        {"file count not updated",
         [](ScriptedMedium&) {
             zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMvolInfoIncrNumFiles, 1, FXErrorUtil::kFamilyMM, 1);
         },
         30045, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::Faults::Clear();
        auto fs = Ready();
        auto id = Chunk();
        ASSERT_EQ(fs->Create(&id, 0), 0);
        // Three bytes are far less than a block and stay in the buffer. The fault arranged next
        // therefore meets Close and not this Write.
        ASSERT_EQ(fs->Write("abc", 3), 3);
        c.arrange(*fs);
        EXPECT_EQ(fs->Close(), -1);
        if (c.error) {
            EXPECT_EQ(fs->MediaFSGetLastError(), c.error);
        }
        if (c.message) {
            EXPECT_STREQ(fs->GetErrorString(), c.message);
        }
        // The count stays at 3 whichever stage failed; a successful Close would make it 4.
        EXPECT_EQ(fs->GetNumFiles(), 3);
    }
}

// A negative handle becomes -1, a usable handle such as 7 becomes 0, and 0xF0FF is handed through
// unchanged. Since 0xF0FF is positive, a caller that tests only for negative results would take it
// for success.
TEST_F(MediaFsTest, CreateResults) {
    auto fs = Ready();
    auto id = Chunk();
    fs->createAnswer = -5;
    EXPECT_EQ(fs->Create(&id, 0), -1);
    EXPECT_STREQ(fs->GetErrorString(), "CreateSpecific media handle has not been initialized - volId=7 ");
    fs->createAnswer = 0xF0FF;
    EXPECT_EQ(fs->Create(&id, 0), 0xF0FF);
    EXPECT_STREQ(fs->GetErrorString(),
                 " CreateSpecific failed as it was not able to create the archive directory on the magnetic media ");
    fs->createAnswer = 7;
    EXPECT_EQ(fs->Create(&id, 0), 0);
    EXPECT_TRUE(fs->IsWriteMode());

    // No Init was called on this object, so Create fails with 104 even though the id is valid.
    ScriptedMedium bare(&ctx);
    EXPECT_EQ(bare.Create(&id, 0), -1);
    EXPECT_EQ(bare.MediaFSGetLastError(), 104);
}

// The bytes that may be read are the recorded size plus an allowance. With 1000 recorded, header
// version 2 gives 1000 + 2048 = 3048 with or without the key flag. Version 3 gives 1000 + 1024 =
// 2024, or 1000 + 65536 when the flag is set.
TEST_F(MediaFsTest, OpenAllowanceAndReadToTheEnd) {
    struct Case {
        int version;
        bool hwKey;
        long long readable;
    } const cases[] = {{2, false, 3048}, {2, true, 3048}, {3, false, 2024}, {3, true, 1000 + kFsBlock}};
    for (auto const& c : cases) {
        auto fs = Ready(64, 2);
        auto id = Chunk();
        id.m_nChunkHeaderVersion = c.version;
        id.m_nPhysicalSize = 1000;
        id.m_nFileNumber = 9;
        ASSERT_EQ(fs->Open(&id, c.hwKey), 0);
        EXPECT_EQ(fs->ReadableBytes(), c.readable);
        // Open places the file number one before the chunk's own: 9 becomes 8.
        EXPECT_EQ(fs->GetFileNumber(), 8);
    }

    auto fs = Ready(64, 2);
    auto id = Chunk();
    id.m_nChunkHeaderVersion = 3;
    id.m_nPhysicalSize = 3000 - 1024;  // 3000 readable bytes
    fs->readSource = Pattern(3000, 6);
    ASSERT_EQ(fs->Open(&id, false), 0);
    // Larger than the chunk, so the first read comes back short with 3000 and the next gives 0,
    // the normal end of data.
    std::vector<char> out(5000);
    EXPECT_EQ(fs->Read(out.data(), out.size()), 3000);
    EXPECT_TRUE(std::equal(fs->readSource.begin(), fs->readSource.end(), out.begin()));
    EXPECT_EQ(fs->Read(out.data(), out.size()), 0);
    EXPECT_EQ(fs->Close(), 0);
    auto drive = ZQMMStandin::Drive(kDrive);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMdriveInfoUpdateDataTransferInfo), 1u);
    (void)drive;
}

// The recorded 100 bytes allow 1124. The refill takes a whole block, which leaves 1124 - 65536 =
// -64412, and from there a read is an error and not an end of data. The source holds three blocks,
// so the failure comes from the limit and not from missing bytes.
TEST_F(MediaFsTest, ReadPastThePhysicalSizeFails) {
    auto fs = Ready(64, 2);
    auto id = Chunk();
    id.m_nPhysicalSize = 100;
    fs->readSource = Pattern(3 * kFsBlock, 7);
    ASSERT_EQ(fs->Open(&id, false), 0);
    std::vector<char> out(2 * kFsBlock);
    EXPECT_EQ(fs->Read(out.data(), kFsBlock), kFsBlock);  // one block refilled, readable now negative
    EXPECT_EQ(fs->Read(out.data(), 1), -1);
    EXPECT_STREQ(fs->GetErrorString(), "Could not read past the physical size of the chunk for fileNumber=4  - VolId=7");
}

// Peek fills the buffer with a block but consumes nothing: the readable count stays at 262144 +
// 1024, and the next Read returns the same first bytes. Asking for one byte more than a block is
// refused.
TEST_F(MediaFsTest, PeekReadsOneBlockAndNeverMore) {
    auto fs = Ready(64, 2);
    auto id = Chunk();
    id.m_nPhysicalSize = 4 * kFsBlock;
    fs->readSource = Pattern(4 * kFsBlock, 8);
    ASSERT_EQ(fs->Open(&id, false), 0);
    std::vector<char> out(kFsBlock + 1);
    EXPECT_EQ(fs->Peek(out.data(), 10), 10);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, fs->readSource.begin()));
    EXPECT_EQ(fs->ReadableBytes(), 4 * kFsBlock + 1024);  // the peeked block is not counted
    EXPECT_EQ(fs->Peek(out.data(), kFsBlock + 1), -1);
    EXPECT_EQ(fs->Read(out.data(), 10), 10);  // the peeked bytes are still there
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, fs->readSource.begin()));
}

TEST_F(MediaFsTest, SmallCalculations) {
    auto fs = Ready();
    EXPECT_EQ(fs->getBlockWriteRemainder(0), 0u);
    // The remainder is what is missing up to the next block boundary, 65536 - 1 = 65535 here, and
    // zero for a length already on one.
    EXPECT_EQ(fs->getBlockWriteRemainder(1), static_cast<unsigned long>(kFsBlock - 1));
    EXPECT_EQ(fs->getBlockWriteRemainder(kFsBlock), 0u);
    fs->SetMediaTape(true);
    // On tape, -1 selects a built-in minimum of 96 KB; an explicit value such as 10 is kept as
    // given.
    fs->SetMinFreeKb(-1);
    EXPECT_EQ(fs->MinFreeKB(), 96);
    fs->SetMinFreeKb(10);
    EXPECT_EQ(fs->MinFreeKB(), 10);
}

TEST_F(MediaFsTest, OverwriteCheckMarksTheVolumeFull) {
    auto fs = Ready();
    EXPECT_EQ(fs->CheckForDataBeingOverWritten(), 0);
    auto v = ZQMMStandin::Volume(kVol);
    // A non-zero answer of the file marker check makes the call return -1 and marks the volume
    // full, with a reason and the job id.
    v.checkFileMarkerAnswer = 305;
    v.checkFileMarkerText = "file marker 12 > 10";
    ZQMMStandin::SetVolume(kVol, v);
    EXPECT_EQ(fs->CheckForDataBeingOverWritten(), -1);
    v = ZQMMStandin::Volume(kVol);
    EXPECT_TRUE(v.full);
    EXPECT_EQ(v.fullReason, 42009);
    EXPECT_EQ(v.fullJobId, 4711);
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMvolInfoCheckFileMarker, 1, FXErrorUtil::kFamilyMM, 1);
    EXPECT_EQ(fs->CheckForDataBeingOverWritten(), -1);
}
