// SIFile, the SFile data-file reader, on SFile containers: every block a link names reads
// back as stored, through compaction, with an SFile kept open across its blocks; binding,
// validity checks, retries on cluster volumes and impersonation.
#include <cerrno>
#include <numeric>
#include <optional>
#include <random>
#include <set>

#include "MediaFileSystem/SFileCompactionMap.h"
#include "hostkit/DedupChunkWriter.h"
#include "hostkit/TestCompactor.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/fs/ScaleOutStorage.h"
#include "platform/identity/LoggedOnUser.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/MediaFileSystem/SIFileFixture.h"
#include "tests/support/OutsideCompactor.h"

namespace {

namespace fsctl = zqcontrol::fs;
using zqcontrol::Faults;

// One fresh reader serves each pass. The first pass walks the links as stored; the second uses a
// shuffled order, so the reader must also go back to SFiles and offsets it has already left. The
// fixed seed keeps that order repeatable for a given standard library.
TEST_F(SIFileTest, EveryBlockReadsBackByteForByteInLinkOrderAndShuffled) {
    WriteChunk();
    std::vector<size_t> order(blocks.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<std::vector<size_t>> orders = {order};
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    orders.push_back(order);
    for (auto const& o : orders) {
        auto r = Reader();
        for (size_t i : o) {
            Block const& b = blocks[i];
            SCOPED_TRACE(testing::Message() << "object " << b.object);
            ASSERT_EQ(Open(*r, b), 0);
            EXPECT_EQ(r->GetSFileNumber(), static_cast<int>(b.slot.sfile));
            EXPECT_EQ(ReadMeta(*r, b.bytes.size()), b.bytes);
        }
    }
}

// The evidence is in the call counters: a change of block inside the open SFile may cost neither
// an open nor a read, since both the file and its map are already held.
TEST_F(SIFileTest, TheSameSFileAgainIsNeitherReopenedNorItsMapReloaded) {
    WriteChunk();
    auto r = Reader();
    // Blocks 0 and 1 must share an SFile, or the counts below would prove nothing about reuse.
    ASSERT_EQ(blocks[0].slot.sfile, blocks[1].slot.sfile);
    ASSERT_EQ(Open(*r, blocks[1]), 0);
    // Both counters are taken after the first open, so its own open and map load stay out of the
    // comparison.
    uint64_t const opens = Faults::CallCount(fsctl::kOpOpen);
    uint64_t const reads = Faults::CallCount(fsctl::kOpRead);
    ASSERT_EQ(Open(*r, blocks[0]), 0);
    EXPECT_EQ(Faults::CallCount(fsctl::kOpOpen), opens);
    EXPECT_EQ(Faults::CallCount(fsctl::kOpRead), reads) << "no second map load";
    EXPECT_EQ(ReadMeta(*r, blocks[0].bytes.size()), blocks[0].bytes);

    // Another SFile is opened, and going back opens the first again.
    ASSERT_EQ(Open(*r, blocks[2]), 0);
    // Going to block 2 adds one open and coming back adds another, which shows that the reader
    // gives up the earlier SFile when it changes to a new one.
    EXPECT_EQ(Faults::CallCount(fsctl::kOpOpen), opens + 1);
    ASSERT_EQ(Open(*r, blocks[1]), 0);
    EXPECT_EQ(Faults::CallCount(fsctl::kOpOpen), opens + 2);
    EXPECT_EQ(ReadMeta(*r, blocks[1].bytes.size()), blocks[1].bytes);

    // A second OpenDataFile_4 of the open SFile keeps its position.
    ASSERT_EQ(Open(*r, blocks[0]), 0);
    auto const head = ReadMeta(*r, 10);
    // Ten bytes have been read, so the position is 10 bytes into the block. Opening the same SFile
    // without a seek must not rewind it: the next read returns bytes 10 to 19, not 0 to 9.
    ASSERT_EQ(r->OpenDataFile_4(1, blocks[0].slot.sfile, 0, false), 0);
    EXPECT_EQ(ReadMeta(*r, 10), std::vector<char>(blocks[0].bytes.begin() + 10, blocks[0].bytes.begin() + 20));
}

TEST_F(SIFileTest, AfterCompactionKeptBlocksReadAsStoredAndDroppedOnesAreHoles) {
    WriteChunk();
    // Drop the first block of SFile 1 and of SFile 2: holes in front of kept blocks.
    for (size_t dropped : {0u, 2u})
        ASSERT_FALSE(zqtest::CompactSFile(fsParams, SFile(kChunk, static_cast<int>(blocks[dropped].slot.sfile)),
                                          {{blocks[dropped].slot.offset, blocks[dropped].bytes.size()}})
                         .IsError());
    // The reader is made after compaction, so it opens the packed files. The offsets it is given
    // are still those recorded when the blocks were written; they stay valid names for the kept
    // blocks.
    auto r = Reader();
    for (size_t i : {1u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << "object " << blocks[i].object);
        ASSERT_EQ(Open(*r, blocks[i]), 0);
        EXPECT_EQ(ReadMeta(*r, blocks[i].bytes.size()), blocks[i].bytes);
    }

    // A hole: 774, and the reader stands where it stood with the error it had.
    ASSERT_EQ(Open(*r, blocks[3]), 0);
    auto const head = ReadMeta(*r, 100);
    ASSERT_EQ(head, std::vector<char>(blocks[3].bytes.begin(), blocks[3].bytes.begin() + 100));
    // The error is captured before the failing open so that its code can be compared afterwards: a
    // hole is reported by the return value alone.
    CYjError const before = r->GetLastError();
    EXPECT_EQ(Open(*r, blocks[2]), CSIFile::kOffsetInHole);
    EXPECT_EQ(r->GetLastError().GetErrorCode(), before.GetErrorCode());
    // The first 100 bytes are gone already, and the 93 that follow must be the rest of the block's
    // 193. Any movement by the failed open would shift them.
    EXPECT_EQ(ReadMeta(*r, 93), std::vector<char>(blocks[3].bytes.begin() + 100, blocks[3].bytes.end()));
    ASSERT_EQ(Open(*r, blocks[1]), 0);
    // The first and the last byte of the dropped block are both tried, to pin the hole at its
    // edges. The seek after them lands one byte inside the kept block, so a target need not be the
    // start of a block.
    EXPECT_EQ(r->Seek(blocks[0].slot.offset), CSIFile::kOffsetInHole);
    EXPECT_EQ(r->Seek(blocks[0].slot.offset + blocks[0].bytes.size() - 1), CSIFile::kOffsetInHole);
    EXPECT_EQ(r->Seek(blocks[1].slot.offset + 1), 0);
    EXPECT_EQ(ReadMeta(*r, 4), std::vector<char>(blocks[1].bytes.begin() + 1, blocks[1].bytes.begin() + 5));
}

// The reader as the data mover drives it: every link of a chunk written like the mover
// writes it names its block by SFile number and offset, and the block reads back whole,
// also after a compactor has dropped blocks around it.
TEST_F(SIFileTest, EveryLinkOfAChunkReadsItsStoredBlockBeforeAndAfterCompaction) {
    zqtest::DedupChunkLayout layout;
    layout.chunkId = 90;
    layout.volumeId = kVol;
    layout.sfiles = 3;
    layout.linksPerSFile = 3;
    layout.blockSizes = {700, 70000, 3000, 1};
    layout.tagCounts = {1, 3, 2, 1};
    zqtest::DedupChunk chunk;
    {
        // The store lives only in this scope, so it is destroyed before a reader or compactor
        // touches the chunk.
        auto store = Store();
        ASSERT_EQ(zqtest::WriteDedupChunk(*store, layout, chunk), "");
    }
    struct Located {
        uint32_t object, sfile, offset;
        uint64_t length;
    };
    // Turns a stored link into the place of its block. The link header is copied before its byte
    // order is converted, so the record in the chunk stays as written. The flag is checked with
    // EXPECT because a fatal gtest assertion cannot be used in a lambda that returns a value.
    auto Locate = [](zqtest::DedupLink const& link) {
        SILinkHdr l = link.record.Link;
        ConvertByteOrder(&l);
        EXPECT_NE(l.Primary.flags & kPrimaryFlagInSFile, 0u);
        // The meta offset packs two numbers: the SFile number in the high 32 bits, the byte offset
        // in the low 32. 0x0000000200000400 means SFile 2, offset 1024. The block is longer than
        // the link's size by 96 bytes for each tag header plus two more such units: size 700 with
        // one tag header gives 700 + 96 * 3 = 988.
        return Located{l.Primary.objectNumber, static_cast<uint32_t>(l.Primary.objMetaOffset >> 32),
                       static_cast<uint32_t>(l.Primary.objMetaOffset), l.Primary.size + 96 * (l.Primary.tagHeaderCount + 2)};
    };
    // The middle block of each SFile is dropped.
    std::set<size_t> dropped;
    // With nine links, three to an SFile, this picks indexes 1, 4 and 7, leaving a kept block on
    // both sides of each hole.
    for (size_t i = 1; i < chunk.links.size(); i += layout.linksPerSFile) dropped.insert(i);

    // The order matters: compaction changes the chunk's files for good, so the pass over the
    // untouched chunk has to come first.
    for (bool compacted : {false, true}) {
        SCOPED_TRACE(compacted ? "compacted" : "as written");
        if (compacted) {
            for (size_t i : dropped) {
                Located const at = Locate(chunk.links[i]);
                ASSERT_FALSE(
                    zqtest::CompactSFile(fsParams, chunk.SFilePath(at.sfile), {{at.offset, at.length}}).IsError());
            }
        }
        // One reader follows the links through all the SFiles, so after a hole it must still open
        // the next block in the same file.
        auto r = Reader(layout.chunkId);
        for (size_t i = 0; i < chunk.links.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "link " << i);
            Located const at = Locate(chunk.links[i]);
            // The length worked out from the link has to match the stored block. The first pass
            // proves this for every link before the second uses the same lengths to choose what
            // compaction drops.
            ASSERT_EQ(at.length, chunk.links[i].block.size());
            int const result = r->OpenDataFileAndSeek(at.object, at.sfile, at.offset, 0);
            if (compacted && dropped.count(i)) {
                EXPECT_EQ(result, CSIFile::kOffsetInHole);
                continue;
            }
            ASSERT_EQ(result, 0);
            EXPECT_EQ(ReadMeta(*r, at.length), chunk.links[i].block);
        }
    }
}

// Compaction switching an SFile under a reader: the open file keeps its bytes, and an open
// in the switch window finishes the switch and reads the new file the same.
TEST_F(SIFileTest, CompactionRacingAReadKeepsTheOpenFileAndReadsTheNewOneIdentically) {
    WriteChunk();
    zqcontrol::Clock::SetManual();
    auto r = Reader();
    ASSERT_EQ(Open(*r, blocks[1]), 0);
    // Leaves the reader in the middle of the block, so the file is switched between two parts of
    // one read.
    auto const first = ReadMeta(*r, 1000);

    // The compactor dies between removing the SFile and renaming its copy in.
    Faults::FailNth(fsctl::kOpRenameFile, 1, FXErrorUtil::kFamilyErrNo, EIO, 0);
    EXPECT_TRUE(zqtest::CompactSFile(fsParams, SFile(kChunk, 1), {{blocks[0].slot.offset, blocks[0].bytes.size()}})
                    .IsError());
    // The fault has to go before the later reader opens the SFile, because finishing the switch
    // needs the rename to succeed.
    Faults::Clear();
    ASSERT_FALSE(std::filesystem::exists(SFile(kChunk, 1)));

    // The name is gone, but the reader still holds the file open, and an unlinked file keeps its
    // contents until its last handle is closed.
    auto rest = ReadMeta(*r, blocks[1].bytes.size() - 1000);
    rest.insert(rest.begin(), first.begin(), first.end());
    EXPECT_EQ(rest, blocks[1].bytes) << "the open SFile keeps its old bytes";
    // The SFile number has not changed, so this is only a seek in the old file, where the dropped
    // block still exists. The reader made below opens the packed file and gets a hole for the same
    // offset.
    ASSERT_EQ(Open(*r, blocks[0]), 0) << "still open: the old block is still there";
    EXPECT_EQ(ReadMeta(*r, blocks[0].bytes.size()), blocks[0].bytes);

    auto late = Reader();
    ASSERT_EQ(Open(*late, blocks[1]), 0);
    // The open itself completed the rename: the SFile has its name back and the copy's name is no
    // longer there.
    EXPECT_TRUE(std::filesystem::exists(SFile(kChunk, 1)));
    EXPECT_FALSE(std::filesystem::exists(SFile(kChunk, 1) + SingleInstancer_FS::kCompact2Suffix));
    EXPECT_EQ(ReadMeta(*late, blocks[1].bytes.size()), blocks[1].bytes);
    EXPECT_EQ(Open(*late, blocks[0]), CSIFile::kOffsetInHole);
}

// A compactor stopped between removing an SFile and renaming its packed copy in leaves the
// kept blocks intact: the open finishes the switch when no compactor holds the chunk, reads
// the copy while one does, and blames the data only when neither file is left.
TEST_F(SIFileTest, AnSFileLeftMidSwitchIsRecoveredOrReadFromItsCopy) {
    SetRegNumber("SIFSCompactFileRetryCount", 1);
    zqcontrol::Clock::SetManual();
    // Each row sets who is left to finish the switch and what the reader must find on disk
    // afterwards. In the rows that succeed the bytes read are the same, so only the last two
    // fields tell recovery from reading the copy in place.
    struct Case {
        char const* name;
        bool compactorHolds;
        bool copyLost;
        int result;
        bool sfileAfter, copyAfter;
    } const cases[] = {
        {"the compactor died: the switch is finished", false, false, 0, true, false},
        {"the compactor holds the chunk: its copy is read", true, false, 0, false, true},
        {"neither file is left", false, true, -1, false, false},
    };
    int64_t chunk = kChunk;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a chunk of its own, so files left half switched by one cannot affect the
        // next. The block list is emptied first, so that index 0 names the new chunk's first
        // block.
        ++chunk;
        blocks.clear();
        WriteChunk(chunk);
        std::string const sfile = SFile(chunk, 1);
        std::string const copy = sfile + SingleInstancer_FS::kCompact2Suffix;
        Faults::FailNth(fsctl::kOpRenameFile, 1, FXErrorUtil::kFamilyErrNo, EIO, 0);
        EXPECT_TRUE(zqtest::CompactSFile(fsParams, sfile, {{blocks[0].slot.offset, blocks[0].bytes.size()}}).IsError());
        Faults::Clear();
        ASSERT_FALSE(std::filesystem::exists(sfile));
        ASSERT_TRUE(std::filesystem::exists(copy));
        if (c.copyLost) std::filesystem::remove(copy);
        // Held in an optional so that the lock lasts to the end of the iteration, covering the
        // open and the checks of the files, and is released before the next case.
        std::optional<zqtest::OutsideLockHolder> compactor;
        if (c.compactorHolds) {
            compactor.emplace(ChunkDir(chunk) + "/SFILE_CONTAINER.idx");
            // If the lock were not really held, the open would finish the switch and the case
            // would test the same thing as the first row.
            ASSERT_TRUE(compactor->Holding());
        }

        auto r = Reader(chunk);
        EXPECT_EQ(Open(*r, blocks[1]), c.result);
        if (c.result == 0) {
            EXPECT_EQ(ReadMeta(*r, blocks[1].bytes.size()), blocks[1].bytes);
            EXPECT_EQ(Open(*r, blocks[0]), CSIFile::kOffsetInHole) << "through the packed file's map";
        } else {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(r->GetLastError(), ENOENT)) << r->GetLastError().AsString();
        }
        EXPECT_EQ(std::filesystem::exists(sfile), c.sfileAfter);
        EXPECT_EQ(std::filesystem::exists(copy), c.copyAfter);
        // The same reader goes on after the failure, so an SFile that cannot be opened must not
        // leave it unusable for the rest of the chunk.
        ASSERT_EQ(Open(*r, blocks[2]), 0) << "the chunk's other SFiles read on";
        EXPECT_EQ(ReadMeta(*r, blocks[2].bytes.size()), blocks[2].bytes);
    }
}

// ---------------------------------------------------------------------------------------
// Binding

TEST_F(SIFileTest, InitBindsPerChunkAndKeepsOrDropsItsReadersByMountPath) {
    WriteChunk();
    CSIFile r(&logDef);
    EXPECT_EQ(r.GetVolumeId(), ~0u);
    EXPECT_EQ(r.GetChunkId(), ~0ull);
    // A failed first binding leaves the reader unbound, with the chunk id still all ones.
    EXPECT_EQ(r.Init(nullptr, kChunk, kVol, false), -1) << "unbound, no parameters";
    EXPECT_EQ(r.GetChunkId(), ~0ull);

    fsParams.iMountPathID = 11;
    ASSERT_EQ(r.Init(&fsParams, kChunk, kVol, false), 0);
    EXPECT_EQ(r.GetChunkDirName(), ChunkDir(kChunk));
    EXPECT_EQ(r.GetChunkId(), static_cast<unsigned long long>(kChunk));
    EXPECT_EQ(r.GetVolumeId(), kVol);
    EXPECT_EQ(r.GetSFileNumber(), 0);
    ASSERT_EQ(Open(r, blocks[2]), 0);
    // Binding again to the chunk already bound returns before the parameters are used, so null is
    // accepted, and the current SFile number survives.
    EXPECT_EQ(r.Init(nullptr, kChunk, kVol, false), 0) << "same chunk: nothing is looked at";
    EXPECT_EQ(r.GetSFileNumber(), static_cast<int>(blocks[2].slot.sfile));
    // Another chunk does need parameters. The call fails without them and the old binding stays in
    // force.
    EXPECT_EQ(r.Init(nullptr, kChunk + 1, kVol, false), -1);
    EXPECT_EQ(r.GetChunkId(), static_cast<unsigned long long>(kChunk));
}

// Readers are dropped, and new file interfaces made, only for another cloud mount path,
// another file-system type, or another IP data-server mount path.
TEST_F(SIFileTest, InitForAnotherChunkDropsItsReadersOnlyForAnotherKindOfMountPath) {
    struct Params {
        int32_t mountPathId;
        uint32_t type;
        int32_t subType;
    };
    struct Case {
        char const* name;
        Params before, after;
        bool dropped;
    };
    // An id of 0 means unknown and outweighs the type: 0 to 12 with type 0 to 1 keeps the readers,
    // although 11 to 12 with type 0 to 2 drops them. With the type unchanged, a new id matters
    // only for type 1, and for type 2 with subtype 4; subtype 3 keeps its readers.
    Case const cases[] = {
        {"same mount path", {11, 0, -1}, {11, 0, -1}, false},
        {"another local mount path", {11, 0, -1}, {12, 0, -1}, false},
        {"another data server, not IP", {11, 2, 3}, {12, 2, 3}, false},
        {"old mount path id unknown", {0, 0, -1}, {12, 1, -1}, false},
        {"new mount path id unknown", {11, 0, -1}, {0, 1, -1}, false},
        {"another type", {11, 0, -1}, {12, 2, 3}, true},
        {"another cloud mount path", {11, 1, -1}, {12, 1, -1}, true},
        {"another IP data server", {11, 2, 4}, {12, 2, 4}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto With = [&](Params const& q) {
            CFSInitParams p = fsParams;
            p.iMountPathID = q.mountPathId;
            p.iType = q.type;
            p.iSubType = q.subType;
            return p;
        };
        // Both parameter sets are declared before the reader and so outlive it, whatever it keeps
        // of the pointers it is given.
        CFSInitParams before = With(c.before);
        CFSInitParams after = With(c.after);
        CSIFile r(&logDef);
        ASSERT_EQ(r.Init(&before, kChunk, kVol, false), 0);
        // Counted after the first Init, so the interfaces made for the first chunk are left out.
        // Dropping the readers then shows as exactly two new ones, keeping them as none.
        uint64_t const made = Faults::CallCount(fsctl::kOpGetFileInterfaceInstance);
        ASSERT_EQ(r.Init(&after, kChunk + 1, kVol, false), 0);
        EXPECT_EQ(Faults::CallCount(fsctl::kOpGetFileInterfaceInstance) - made, c.dropped ? 2u : 0u);
        EXPECT_EQ(r.GetChunkDirName(), ChunkDir(kChunk + 1));
        EXPECT_EQ(r.GetSFileNumber(), 0);
    }
}

// Another chunk's files never answer for the next one: the SFile number restarts, so
// the same number opens the new chunk's SFile.
TEST_F(SIFileTest, InitForAnotherChunkOpensThatChunksSFile) {
    WriteChunk(kChunk);
    // Copied because the shared list is cleared and filled again for the second chunk, while the
    // first chunk's slots are still needed.
    std::vector<Block> const first = blocks;
    blocks.clear();
    WriteChunk(kChunk + 1);
    auto r = Reader(kChunk);
    ASSERT_EQ(Open(*r, first[0]), 0);
    ASSERT_EQ(r->Init(&fsParams, kChunk + 1, kVol, false), 0);
    ASSERT_EQ(Open(*r, blocks[0]), 0);
    EXPECT_EQ(ReadMeta(*r, blocks[0].bytes.size()), blocks[0].bytes);
}

TEST_F(SIFileTest, IsSFileValidAsksTheDiskOnlyOnLocalPaths) {
    WriteChunk();
    std::string const path = SFile(kChunk, 9);
    struct Case {
        char const* name;
        uint32_t type;
        long size;  // -1: no such file
        int result;
    };
    // The sizes sit on either side of the limit: 15 bytes is invalid, 16 is valid. The rows for
    // types 1 and 2 have no file at all and still expect 0, which shows that the disk was not
    // asked.
    Case const cases[] = {
        {"15 bytes are empty", 0, 15, -1},
        {"16 bytes hold a block", 0, 16, 0},
        {"missing on a healthy mount path", 0, -1, -1},
        {"cloud: not looked at", 1, -1, 0},
        {"data server: not looked at", 2, 3, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away the file of the previous case, since a row with size -1 depends on there
        // being none.
        std::filesystem::remove(path);
        if (c.size >= 0) Write(path, std::vector<char>(static_cast<size_t>(c.size), 'x'));
        CFSInitParams p = fsParams;
        p.iType = c.type;
        auto r = Reader(kChunk, &p);
        EXPECT_EQ(r->IsSFileValid(9), c.result);
    }
    auto r = Reader();
    EXPECT_EQ(r->IsSFileValid(blocks[0].slot.sfile), 0);
    // Kept to the end because it deletes everything the test wrote. With the mount path missing
    // too, the answer changes from -1 to -2: the storage is at fault and the file's validity is
    // not judged.
    std::filesystem::remove_all(mountPath);
    EXPECT_EQ(r->IsSFileValid(blocks[0].slot.sfile), -2) << "the mount path is gone";
}

// ---------------------------------------------------------------------------------------
// Retries on cluster volumes, impersonation

class SIFileRetryTest : public SIFileTest {
protected:
    // Makes the mount path count as a cluster volume by adding it to the platform configuration.
    // The last check confirms that a chunk directory below the mount path is matched too; without
    // it, the cluster cases could run as local ones unnoticed.
    void OnClusterVolume() {
        ZQPlatformInfo info;
        std::string const entry = mountPath + "|gh|24007|vol1";
        ASSERT_NE(info.setString(gm_storage::kSection, gm_storage::kGlusterVolumes, entry.c_str()), 0);
        ASSERT_TRUE(gm_storage::is_cluster_volume_path(ChunkDir(kChunk)));
    }
};

// A retried call that is not retried would find the next call healthy, and a call
// retried once too often would succeed: the result tells the number of tries, the
// platform time slept the pauses between them.
TEST_F(SIFileRetryTest, OpensRetryEBADFAndReadsRetryEIOAndEINVALOnlyOnClusterVolumes) {
    WriteChunk();
    // On the manual clock the elapsed time is exactly the sum of the pauses, so it can be compared
    // for equality.
    zqcontrol::Clock::SetManual();
    struct Case {
        char const* name;
        bool cluster;
        char const* op;
        int errnum;
        uint64_t failures;
        uint64_t pausedMs;
        bool succeeds;
    };
    // Three tries with a 100 ms pause between them give at most 200 ms. Three EBADFs use up the
    // tries of an open, and the fourth call, after recovery, succeeds at 200; four failures defeat
    // that one as well. A read has no such extra call, so three EIOs are final. Errors that are
    // not retried pause for 0 ms.
    Case const cases[] = {
        {"open EBADF twice, cluster", true, fsctl::kOpOpen, EBADF, 2, 200, true},
        // A failed open ends in one more, unpaused, once the compaction recovery has run.
        {"open EBADF three times, cluster", true, fsctl::kOpOpen, EBADF, 3, 200, true},
        {"open EBADF three times and after recovery, cluster", true, fsctl::kOpOpen, EBADF, 4, 200, false},
        {"open EIO, cluster: once and after recovery", true, fsctl::kOpOpen, EIO, 2, 0, false},
        {"open EBADF, local: once and after recovery", false, fsctl::kOpOpen, EBADF, 2, 0, false},
        {"read EIO twice, cluster", true, fsctl::kOpRead, EIO, 2, 200, true},
        {"read EINVAL, cluster", true, fsctl::kOpRead, EINVAL, 1, 100, true},
        {"read EIO three times, cluster", true, fsctl::kOpRead, EIO, 3, 200, false},
        {"read EBADF, cluster: once", true, fsctl::kOpRead, EBADF, 1, 0, false},
        {"read EIO, local: once", false, fsctl::kOpRead, EIO, 1, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the cluster entry left by an earlier case, so that local rows really run as
        // local.
        ZQPlatformInfo().deleteValue(gm_storage::kSection, gm_storage::kGlusterVolumes);
        if (c.cluster) OnClusterVolume();
        auto r = Reader();
        Block const& b = blocks[0];
        bool succeeded = false;
        uint64_t t0 = 0;
        if (c.op == std::string(fsctl::kOpOpen)) {
            t0 = ZqTime::NowMs();
            Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyErrNo, c.errnum, c.failures);
            succeeded = r->OpenDataFile_4(1, b.slot.sfile, 0, false) == 0;
        } else {
            // The block is opened before the fault is set. Otherwise the reads that load the map
            // could use up the failures meant for the data read.
            ASSERT_EQ(Open(*r, b), 0);
            t0 = ZqTime::NowMs();
            Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyErrNo, c.errnum, c.failures);
            succeeded = ReadMeta(*r, b.bytes.size()) == b.bytes;
        }
        uint64_t const paused = ZqTime::NowMs() - t0;
        // A case that gives up early can leave failures unused, and these would hit the next one.
        Faults::Clear();
        EXPECT_EQ(succeeded, c.succeeds);
        EXPECT_EQ(paused, c.pausedMs);
        // The error kept must be the one injected, not one left by the recovery attempt that
        // followed it.
        if (!c.succeeds) {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(r->GetLastError(), c.errnum)) << r->GetLastError().AsString();
        }
    }
}

TEST_F(SIFileTest, ImpersonationFailuresAreNeverBlamedOnTheData) {
    WriteChunk();
    struct Case {
        char const* name;
        char const* op;
        int errnum;
        int expectErrno;
    };
    // When impersonation cannot start, the injected EPERM is reported as 1326; an EIO thrown
    // inside the call comes through unchanged. Both must return -2, since -1 would put the blame
    // on the data.
    Case const cases[] = {
        {"impersonation cannot start", zqcontrol::identity::kOpCImpersonatorImpersonate, EPERM, 1326},
        {"file call throws inside", zqcontrol::identity::kOpCallUnderImpersonation, EIO, EIO},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Reader();
        Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyErrNo, c.errnum);
        EXPECT_EQ(Open(*r, blocks[0]), -2);
        Faults::Clear();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(r->GetLastError(), c.expectErrno)) << r->GetLastError().AsString();
        ASSERT_EQ(Open(*r, blocks[0]), 0) << "the next open starts over";
        EXPECT_EQ(ReadMeta(*r, blocks[0].bytes.size()), blocks[0].bytes);
    }
    // The validity check follows the same rule: SFile 1 exists and is sound, so being unable to
    // look at it must give -2, not -1.
    auto r = Reader();
    Faults::FailNth(zqcontrol::identity::kOpCImpersonatorImpersonate, 1, FXErrorUtil::kFamilyErrNo, EPERM);
    EXPECT_EQ(r->IsSFileValid(1), -2);
}

}  // namespace
