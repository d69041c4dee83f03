// DataMoverSingleInstancer's chunk life on the write side: commits only after the flushes
// of the metadata file and the SFiles, the close's final commit, the chunk limits of a
// deduplicated and of a cloud chunk, and the close's accounting of the index files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/DataMover2/DedupWriteFixture.h"

namespace {

namespace fsctl = zqcontrol::fs;

// Each commit in the journal must come after a flush of every chunk file written before it
// (after that file's last write), and after a flush of the metadata file since the previous
// commit: its links may still sit in the store's cache, where no write shows them. Answers
// the first violation, or "".
std::string CommitsFollowFlushes(std::string const& chunkDir, std::string const& metaFile, size_t* commits) {
    // Maps each path under the chunk directory to whether its last recorded call was a write.
    // Entries need no reset after a commit, because a commit that gets past the loop below has
    // found them all false.
    std::map<std::string, bool> dirty;
    // Counts only for the commit that follows. It is dropped again after each one, so two commits
    // in a row need two metadata flushes even if no metadata write was recorded between them.
    bool metaFlushed = false;
    *commits = 0;
    for (auto const& c : zqcontrol::Recorder::Calls()) {
        if (c.op == fsctl::kOpWrite || c.op == fsctl::kOpFlush) {
            std::string path = c.detail;
            if (c.op == fsctl::kOpWrite) {
                // "offset length path"
                size_t const first = path.find(' ');
                // The path starts after the second space, so one that contains spaces stays whole:
                // "1 2 /x y" gives "/x y". A detail without a space gives an empty path, which the
                // prefix test below skips.
                path = first == std::string::npos ? "" : path.substr(path.find(' ', first + 1) + 1);
            }
            if (path.rfind(chunkDir, 0) != 0) continue;
            // Journal order decides: a write after a flush makes the file dirty again, and a flush
            // clears however many writes came before it.
            dirty[path] = c.op == fsctl::kOpWrite;
            if (c.op == fsctl::kOpFlush && path == metaFile) metaFlushed = true;
        } else if (c.op == zqcontrol::sidb::kOpSidbCommit) {
            ++*commits;
            std::string const n = std::to_string(*commits);
            if (!metaFlushed) return "commit " + n + " without a flush of the metadata file";
            for (auto const& [path, unflushed] : dirty)
                if (unflushed) return "commit " + n + " before a flush of " + path;
            metaFlushed = false;
        }
    }
    return "";
}

}  // namespace

class DedupChunkCloseTest : public DedupWriteTest {};

TEST_F(DedupChunkCloseTest, EveryCommitFollowsTheFlushesOfTheMetadataFileAndTheSFiles) {
    SetRegNumber("MaxSFileContainerItems", 2);  // several SFiles, full ones flushed late
    Start();
    // CommitsFollowFlushes cuts paths out of this format. If the format changed, writes could be
    // filed under wrong paths and skipped, and the check would pass without checking anything.
    ASSERT_EQ(fsctl::WriteRecordDetail("/x y", 1, 2), "1 2 /x y") << "the journal's write format";
    // Switched on after Start, so the journal covers the units and the close rather than the file
    // calls of the setup.
    zqcontrol::Knobs::Set(fsctl::kRecordIo, 1);
    // With seven new units, commits fall due after the second, fourth and sixth; the seventh is
    // left for the close.
    mover->m_ullCommitThreshold = 2;
    for (int sig = 1; sig <= 7; ++sig) ASSERT_EQ(Pass(sig), 0);
    ASSERT_EQ(mover->CloseChunkSpecific(), 1) << LogTail();
    EXPECT_EQ(Committed().size(), 7u);
    EXPECT_TRUE(mover->m_vCommitPrimaryData.empty());
    size_t commits = 0;
    EXPECT_EQ(CommitsFollowFlushes(ChunkDir(kChunk), MetaFile(), &commits), "");
    // The count also keeps the check above from passing on a journal that holds no commits.
    EXPECT_EQ(commits, 4u) << "three by the rule, one at the close";
}

TEST_F(DedupChunkCloseTest, FailedCommitFailsTheCloseAndKeepsThePendingPrimaries) {
    Start();
    for (int sig = 1; sig <= 3; ++sig) ASSERT_EQ(Pass(sig), 0);
    // A copy, because the successful close at the end empties the mover's own list.
    auto const pending = mover->m_vCommitPrimaryData;
    // Fails the commits from the first on, until the faults are cleared below.
    zqcontrol::Faults::FailEveryFrom({zqcontrol::sidb::kOpSidbCommit}, 1, FXErrorUtil::kFamilyMM, 53001,
                                     std::nullopt);
    // CloseChunkSpecific answers 1 for success and 0 for failure, unlike the calls here that
    // answer 0 for success.
    EXPECT_EQ(mover->CloseChunkSpecific(), 0);
    EXPECT_EQ(Committed().size(), 0u);
    ASSERT_EQ(mover->m_vCommitPrimaryData.size(), pending.size());
    for (size_t i = 0; i < pending.size(); ++i) {
        EXPECT_EQ(mover->m_vCommitPrimaryData[i].id, pending[i].id);
        EXPECT_EQ(mover->m_vCommitPrimaryData[i].objMetaOffset, pending[i].objMetaOffset);
    }
    EXPECT_NE(mover->ErrorCode(), 0);
    EXPECT_GE(LogCount("CommitPrimaryRecords failed"), 1u);

    // The same mover closes again without passing the units a second time, so the rows can only
    // come from the primaries kept through the failure.
    zqcontrol::Faults::Clear();
    EXPECT_EQ(mover->CloseChunkSpecific(), 1) << LogTail();
    auto const rows = Committed();
    ASSERT_EQ(rows.size(), pending.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].record.objMetaOffset, pending[i].objMetaOffset);
}

TEST_F(DedupChunkCloseTest, CloudStoreCommitsOnlyWhenTheChunkCloses) {
    Start(true);
    EXPECT_EQ(mover->m_ullCommitThreshold, 0u);
    for (int sig = 1; sig <= 5; ++sig) {
        // Set anew before each unit, so that byte count, source threshold and signature count all
        // press for a commit at once. 0x100000000 is 2^32, which would read as 0 if it were cut to
        // 32 bits.
        mover->m_llNewBytesSinceCommit = 0x100000000ll;  // even past 4 GiB
        mover->m_bThresholdFromSource = true;
        mover->m_nSignaturesSinceCommit = 100;
        ASSERT_EQ(Pass(sig), 0);
        ASSERT_EQ(Pass(sig), 0) << "pending, so asked again it is new again";
    }
    EXPECT_EQ(Committed().size(), 0u);
    // Five signatures passed twice each: a pending primary is not yet found by a query, so the
    // repeat adds another one.
    EXPECT_EQ(mover->m_vCommitPrimaryData.size(), 10u);
    ASSERT_EQ(mover->CloseChunkSpecific(), 1) << LogTail();
    EXPECT_EQ(Committed().size(), 10u);
    EXPECT_EQ(mover->m_llNewBytesSinceCommit, 0);
}

TEST_F(DedupChunkCloseTest, CloseChargesTheOpenIndexFilesAndAClosedIndexAsNothing) {
    Start(true);
    for (int sig = 1; sig <= 3; ++sig) ASSERT_EQ(Pass(sig), 0);
    unsigned long long sfileIdx = 0;
    unsigned long long metaIdx = 0;
    // Both sizes have to be read before the close, which leaves the indexes closed and reading as
    // 0.
    ASSERT_FALSE(store->GetSfileContainerIndexSize(sfileIdx).IsError());
    ASSERT_FALSE(store->GetChunkMetadataIndexSize(metaIdx).IsError());
    // With an empty index the sums below would hold even if the close charged nothing.
    ASSERT_GT(sfileIdx, 0u);
    int64_t const primaryMeta = Af().m_primaryMetaDataSize;
    int64_t const secondaryMeta = Af().m_secondaryMetaDataSize;
    ASSERT_EQ(mover->CloseChunkSpecific(), 1) << LogTail();
    EXPECT_EQ(Af().m_primaryMetaDataSize, primaryMeta + static_cast<int64_t>(sfileIdx));
    EXPECT_EQ(Af().m_secondaryMetaDataSize, secondaryMeta + static_cast<int64_t>(metaIdx));

    // The cloud commit closed the store's files: a closed index reads as size 0, so a
    // further close charges nothing.
    ASSERT_FALSE(store->GetSfileContainerIndexSize(sfileIdx).IsError());
    EXPECT_EQ(sfileIdx, 0u);
    int64_t const after = Af().m_primaryMetaDataSize;
    ASSERT_EQ(mover->CloseChunkSpecific(), 1) << LogTail();
    EXPECT_EQ(Af().m_primaryMetaDataSize, after);
    // metaIdx still holds the size from before the first close, so this shows that it was charged
    // once and not twice. sfileIdx was overwritten with 0 above.
    EXPECT_EQ(Af().m_secondaryMetaDataSize, secondaryMeta + static_cast<int64_t>(metaIdx));
    EXPECT_EQ(Committed().size(), 3u);
}

TEST_F(DedupChunkCloseTest, ChunkEndsAtMaxChunkSizeOfStreamBytesWhateverReachedTheMedia) {
    Start();
    mover->m_ullMaxChunkSize = uint64_t{1} << 30;  // MaxChunkSizeGB 1
    long long const wanted = 1 << 20;
    // Feeds the stream count directly, without writing any data, so the stream limit can be
    // reached while the store stays almost empty. 2^30 - 1 bytes leave 1 of the limit, and the 1
    // MiB request is cut to that.
    ASSERT_TRUE(mover->m_chunkInfo.incrementSize(kAf, (1ll << 30) - 1, (1ll << 30) - 1, 0, false, false));
    EXPECT_EQ(mover->GetRemainingSpaceInChunk(wanted), 1) << "one stream byte left";
    ASSERT_TRUE(mover->m_chunkInfo.incrementSize(kAf, 1, 1, 0, false, false));
    EXPECT_EQ(mover->GetRemainingSpaceInChunk(wanted), 0) << "2^30 stream bytes end the chunk";
    EXPECT_LT(store->getTotalBytesWritten(), 1u << 20) << "though little reached the media";

    // Lifts the stream limit out of the way, so that the request itself and then the media room
    // decide the answer.
    mover->m_ullMaxChunkSize = uint64_t{64} << 30;
    EXPECT_EQ(mover->GetRemainingSpaceInChunk(wanted), wanted);
    EXPECT_EQ(mover->GetRemainingSpaceInChunk(0), 0);
    // The media room: the chunk size limit less what the store wrote.
    mover->m_chunkInfo.setMaxChunkSize(static_cast<long long>(store->getTotalBytesWritten()) + 10);
    EXPECT_EQ(mover->GetRemainingSpaceInChunk(wanted), 10);
    mover->m_chunkInfo.setMaxChunkSize(static_cast<long long>(store->getTotalBytesWritten()));
    EXPECT_EQ(mover->GetRemainingSpaceInChunk(wanted), 0);

    // Gives the media ample room again, so the 0 below can only come from the chunk's state.
    mover->m_chunkInfo.setMaxChunkSize(int64_t{1} << 40);
    mover->m_chunkInfo.setChunkInfoState(ChunkInfo::kClosed);
    size_t const logged = LogCount("Chunk Info state is not in CREATED state. Returning 0 remaining space.");
    EXPECT_EQ(mover->GetRemainingSpaceInChunk(wanted), 0);
    EXPECT_EQ(LogCount("Chunk Info state is not in CREATED state. Returning 0 remaining space."), logged + 1);
}

// The SFile-container index grows in 56-byte entries packed nine to a 512-byte unit, so
// the sizes nearest its cloud limit of 66,584,576 bytes are 66,584,568 and 66,584,632.
TEST_F(DedupChunkCloseTest, CloudChunkEndsWhenItsSFileIndexReachesItsLimit) {
    Start(true);
    ASSERT_EQ(Pass(1), 0);
    SSfileContainerIndexEntry e;
    e.SFileNumber = 1;
    e.SFileOffset = 128;
    e.SizeOnDisk = 1384;
    e.Flags = 1;
    unsigned long long size = 0;
    for (uint64_t key = 2;; ++key) {
        ASSERT_FALSE(store->GetSfileContainerIndexSize(size).IsError());
        // Stops at the last size below the limit. 66,584,576 is 130,048 units of 512 bytes; with
        // nine entries in the last unit (504 bytes) and its 8 bytes of padding not yet written,
        // the file stands at 66,584,568.
        if (size >= 66584576u - 8) break;
        e.ObjectNumber = key;
        ASSERT_EQ(store->AddSfileContainerIndexEntry(e), 0);
    }
    ASSERT_EQ(size, 66584568u);
    char const* const kSpan = "SFile container index file size is";
    bool newChunk = false;
    EXPECT_EQ(mover->checkMediaSpaceAndSpanIfNeeded(kAf, 1000, newChunk, false), 0) << LogTail();
    EXPECT_FALSE(newChunk);
    EXPECT_EQ(LogCount(kSpan), 0u);
    EXPECT_EQ(Committed().size(), 0u);

    // A key far above those of the loop, which adds fewer than 1.2 million entries, so it can't
    // repeat one. The entry adds the 8 bytes of padding and its own 56, which takes the size to
    // 66,584,632.
    e.ObjectNumber = 1u << 30;
    ASSERT_EQ(store->AddSfileContainerIndexEntry(e), 0);
    ASSERT_FALSE(store->GetSfileContainerIndexSize(size).IsError());
    ASSERT_EQ(size, 66584632u);
    (void)mover->checkMediaSpaceAndSpanIfNeeded(kAf, 1000, newChunk, false);
    EXPECT_EQ(LogCount(kSpan), 1u);
    // Only the unit from Pass has a primary to commit; the entries added by hand went into the
    // index alone.
    EXPECT_EQ(Committed().size(), 1u) << "the chunk was closed with its final commit";
}

TEST_F(DedupChunkCloseTest, ReadSideCloseSuspendsTheSignatureCopyOnlyForAnUnsignedUnit) {
    struct Case {
        char const* name;
        uint32_t type;
        uint32_t flags;
        bool suspended;
    } const cases[] = {
        {"deduplicable data", PL_DATA, TAG_FLAG_DEDUPABLE, true},
        {"plain data", PL_DATA, 0, false},
        {"signature", PL_FS_SIGNATURE, TAG_FLAG_DEDUPABLE, false},
    };
    // Each case gets its own mover, since a suspension clears the flags that the next case needs
    // set.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StoreMover m(false, ctx);
        m.m_iMode = 2;
        m.m_iCurReadAfId = 33;
        m.m_bNewReadless = true;
        m.m_bReadlessMode = true;
        m.m_LastTagheaderHBO.buf_type = c.type;
        m.m_LastTagheaderHBO.flags = c.flags;
        EXPECT_EQ(m.CloseChunkSpecific(), 1);
        // The archive file being read is noted in each case, whether or not the copy is suspended.
        EXPECT_EQ(m.m_nReadlessAfId, 33u);
        EXPECT_EQ(m.m_bReadlessSuspended, c.suspended);
        EXPECT_EQ(m.m_bNewReadless, !c.suspended);
        EXPECT_EQ(m.m_bReadlessMode, !c.suspended);
    }
}

// The older layout on a device that is not deduplicating: the metadata staging buffer.
TEST_F(DedupChunkCloseTest, OlderLayoutFlushesWriteTheStagedBytesOrOnePaddedBlock) {
    Start();
    StoreMover older(false, ctx, false);
    // Only borrowed: the fixture's store keeps ownership, which is why the pointer is cleared at
    // the end of the test.
    older.m_MediaObject = store.get();
    older.m_pSIFS = store.get();
    older.m_blockSize = 512;
    older.m_stagingBufferSize = 512;  // the base makes it one volume block
    // Brings buffered metadata to disk first, so that the file size taken next is a true baseline
    // for the byte counts below.
    ASSERT_EQ(store->FlushMetaDataFile(), 0);
    auto const start = std::filesystem::file_size(MetaFile());

    zqcontrol::Knobs::Set(fsctl::kRecordIo, 1);
    EXPECT_EQ(older.FlushMetaDataBuffer(true), 0);
    EXPECT_EQ(older.FlushMetaDataBuffer(false), 0);
    EXPECT_TRUE(fsctl::RecordedFlushes().empty()) << "no staging buffer: nothing written or flushed";
    zqcontrol::Knobs::Erase(fsctl::kRecordIo);

    std::vector<char> staged(700, 'x');
    int err = 0;
    // 700 bytes fill one 512-byte block, which is written at once, and leave 188 staged.
    ASSERT_EQ(older.WriteToMetaDataStaging(staged.data(), 700, &err), 700);
    EXPECT_EQ(older.m_ullMetaOffset, 700u);
    EXPECT_EQ(older.m_nMetaBufUsed - older.m_nMetaBufWritten, 188) << "one whole block went to the store";
    // Without padding, just the remaining 188 bytes are written and the buffer is empty again.
    ASSERT_EQ(older.FlushMetaDataBuffer(false), 0) << LogTail();
    EXPECT_EQ(older.m_nMetaBufUsed, 0);
    EXPECT_EQ(std::filesystem::file_size(MetaFile()), start + 700) << "exactly the staged bytes";

    // Nothing unwritten: a padded flush still writes one whole block of '0'.
    ASSERT_EQ(older.FlushMetaDataBuffer(true), 0);
    auto const bytes = zqtest::FileBytes(MetaFile());
    ASSERT_EQ(bytes.size(), start + 700 + 512);
    // The padding is the character '0', not zero bytes.
    EXPECT_EQ(std::string(bytes.end() - 512, bytes.end()), std::string(512, '0'));
    // The padding counts towards the metadata offset, which keeps it in step with the file's
    // growth: 700 + 512 = 1212.
    EXPECT_EQ(older.m_ullMetaOffset, 700u + 512u);
    older.m_MediaObject = nullptr;
}
