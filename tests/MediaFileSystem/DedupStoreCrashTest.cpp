// SingleInstancerFSWrite crash safety: a chunk written with several checkpoints and SFiles,
// cut short at every file call (from that call on, that call alone, or that flush alone)
// and then hit by a power loss: what a checkpoint acknowledged must be on disk, blocks,
// links and both indexes alike, and the chunk takes an append that resumes at its committed
// metadata.
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "tests/MediaFileSystem/DedupStoreFixture.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"
#include "tests/support/FaultModes.h"

namespace {

namespace fsctl = zqcontrol::fs;
using PlainSFileIndex = CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;
using ChunkMDIndex = CIndexFile<SChunkMetaDataIndexEntry, g_szChunkIndexHdrMagic>;

constexpr int kCheckpoints = 3;
constexpr uint64_t kBlocksPerCheckpoint = 2;
constexpr size_t kLinkSize = 48;
// Exit status bits of the child beside the count of acknowledged checkpoints: a checkpoint
// succeeded after an earlier one had failed; the store dropped the chunk metadata index,
// as it does when the index cannot be created; the script ran to its end (a child that
// died on the way exits without it); the script made fewer file calls than the fault's
// number, so no fault happened.
constexpr int kLateSuccess = 16;
constexpr int kIndexDropped = 32;
constexpr int kScriptEnded = 64;
constexpr int kNoFault = 128;

using Arm = void (*)(std::vector<std::string> const&, uint64_t, uint32_t, int64_t, std::optional<uint64_t>);
struct Mode {
    char const* name;
    Arm arm;
    std::vector<std::string> ops;
    // After a failed checkpoint no later one may succeed. Not so after any transient fault:
    // a closed SFile whose flush went through and whose close then failed is durable all
    // the same, and the next checkpoint may say so.
    bool noSuccessAfterFailure;
};
Mode const kEveryFrom{"every call from n on", &zqcontrol::Faults::FailEveryFrom, fsctl::AllFileOps(), true};
Mode const kCallAlone{"call n alone", &zqcontrol::Faults::FailOnlyNth, fsctl::AllFileOps(), false};
Mode const kFlushAlone{"flush n alone", &zqcontrol::Faults::FailOnlyNth, {fsctl::kOpFlush, fsctl::kOpFlushDirectory},
                       true};

class DedupStoreCrashTest : public DedupStoreTest {
protected:
    static std::vector<char> Block(uint64_t object) { return Pattern(200 + object * 37, static_cast<unsigned>(object)); }
    static std::vector<char> Link(uint64_t object) { return Pattern(kLinkSize, static_cast<unsigned>(object + 500)); }
    static uint64_t ItemKey(uint64_t object) { return object * 1000; }
    std::string MetaFile() const { return ChunkDir(20) + "/CHUNK_META_DATA_20"; }

    // One block as the mover stores it: slot, bytes, SFile index entry, metadata index
    // entry, link. False at the first step that fails.
    static bool StoreBlock(TestStore& s, uint64_t object) {
        unsigned sfile = 0;
        unsigned long long offset = 0;
        auto const block = Block(object);
        int full = 0;
        if (s.StartDataFile2(kEngine, sfile, offset) != 0 ||
            s.WriteToDataFile(block.data(), static_cast<long>(block.size()), &full) <= 0)
            return false;
        SSfileContainerIndexEntry entry;
        entry.ObjectNumber = object;
        entry.SFileOffset = offset;
        entry.SizeOnDisk = block.size();
        entry.Flags = 1;
        if (s.AddSfileContainerIndexEntry(entry) != 0) return false;
        SChunkMetaDataIndexEntry item;
        item.AOffset = ItemKey(object);
        item.MOffset = s.MetaOffset();
        if (s.AddChunkMetaDataIndexEntry(item) != 0) return false;
        auto const link = Link(object);
        return s.WriteToMetaData(link.data(), static_cast<long>(link.size()), &full) == static_cast<int>(link.size());
    }

    // The script: every checkpoint's blocks, then the checkpoint. Returns the number of
    // checkpoints acknowledged before the first failure, with the bits above.
    static int Script(TestStore* s, Mode const& mode, uint64_t crashAt, std::optional<uint64_t> tornBytes) {
        auto const calls = [&] {
            uint64_t n = 0;
            for (auto const& op : mode.ops) n += zqcontrol::Faults::CallCount(op);
            return n;
        };
        uint64_t const before = calls();
        mode.arm(mode.ops, crashAt, FXErrorUtil::kFamilyErrNo, EIO, tornBytes);
        if (Create(*s, ChunkId(20)) != 0) return kScriptEnded;
        int acknowledged = 0;
        bool failed = false;
        bool checkpointFailed = false;
        int late = 0;
        uint64_t object = 0;
        for (int k = 1; k <= kCheckpoints; ++k) {
            for (uint64_t b = 0; b < kBlocksPerCheckpoint; ++b) failed |= !StoreBlock(*s, ++object);
            bool const ok = Checkpoint(*s) == 0;
            if (ok && !failed) ++acknowledged;
            if (ok && checkpointFailed) late = kLateSuccess;
            if (!ok) failed = checkpointFailed = true;
        }
        bool const noFault = calls() - before < crashAt;
        return acknowledged | late | (s->MDIdxState() == 2 ? kIndexDropped : 0) | (noFault ? kNoFault : 0) |
               kScriptEnded;
    }

    // Objects found in the SFile index with their SFile and offset; nullopt when the
    // index cannot be opened.
    std::optional<std::map<uint64_t, Slot>> IndexedBlocks() {
        CFSInitParams params;
        PlainSFileIndex idx(nullptr, &params);
        if (idx.Open(ChunkDir(20) + "/SFILE_CONTAINER.idx", 1).IsError()) return std::nullopt;
        std::map<uint64_t, Slot> found;
        int64_t position = -1;
        SSfileContainerIndexEntry entry;
        for (CYjError e = idx.GetFirstEntry(&position, &entry); !e.IsError() && position != -1;
             e = idx.GetNextEntry(&position, &entry)) {
            found[entry.ObjectNumber] = Slot{entry.SFileNumber, entry.SFileOffset};
        }
        return found;
    }

    // Item keys found in the chunk metadata index with their metadata offsets; nullopt when
    // the index cannot be opened.
    std::optional<std::map<uint64_t, uint64_t>> IndexedItems() {
        CFSInitParams params;
        ChunkMDIndex idx(nullptr, &params);
        if (idx.Open(MetaFile() + ".idx", 1).IsError()) return std::nullopt;
        std::map<uint64_t, uint64_t> found;
        int64_t position = -1;
        SChunkMetaDataIndexEntry entry;
        for (CYjError e = idx.GetFirstEntry(&position, &entry); !e.IsError() && position != -1;
             e = idx.GetNextEntry(&position, &entry)) {
            found[entry.AOffset] = entry.MOffset;
        }
        return found;
    }

    // What the acknowledged checkpoints stored must read back after the power loss.
    void CheckAcknowledged(uint64_t objects, bool indexDropped) {
        auto const indexed = IndexedBlocks();
        ASSERT_TRUE(indexed.has_value()) << "an acknowledged checkpoint's SFile index is gone";
        for (uint64_t object = 1; object <= objects; ++object) {
            auto const at = indexed->find(object);
            ASSERT_NE(at, indexed->end()) << "object " << object << " lost its entry";
            auto const bytes = FileBytes(SFile(20, static_cast<int>(at->second.sfile)));
            auto const block = Block(object);
            ASSERT_GE(bytes.size(), at->second.offset + block.size()) << "object " << object;
            EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + static_cast<long>(at->second.offset)))
                << "object " << object << " reads back different bytes";
        }

        auto const meta = FileBytes(MetaFile());
        ASSERT_GE(meta.size(), objects * kLinkSize) << "acknowledged links are gone";
        for (uint64_t object = 1; object <= objects; ++object) {
            auto const link = Link(object);
            EXPECT_TRUE(std::equal(link.begin(), link.end(), meta.begin() + static_cast<long>((object - 1) * kLinkSize)))
                << "the link of object " << object << " reads back different bytes";
        }

        if (indexDropped) return;
        auto const items = IndexedItems();
        ASSERT_TRUE(items.has_value()) << "an acknowledged checkpoint's chunk metadata index is gone";
        for (uint64_t object = 1; object <= objects; ++object) {
            auto const at = items->find(ItemKey(object));
            ASSERT_NE(at, items->end()) << "object " << object << " lost its item entry";
            EXPECT_EQ(at->second, (object - 1) * kLinkSize) << "object " << object;
        }
    }

    // A new object appends to what survived, resuming the metadata at the committed size,
    // or fails clearly.
    void CheckAppend(uint64_t committedObjects) {
        auto s = Store();
        bool const exists = std::filesystem::exists(ChunkDir(20));
        if (Create(*s, ChunkId(20, exists)) != 0) {
            EXPECT_NE(s->MediaFSGetLastError(), 0) << "a failed append says why";
            return;
        }
        uint64_t const committed = committedObjects * kLinkSize;
        ASSERT_EQ(s->SetMetaDataFileOffset(committed), 0) << s->MediaFSGetLastError();
        uint64_t const object = 1000;
        if (!StoreBlock(*s, object)) {
            // An SFile whose name a folder sync made durable while the SFile index never got
            // its entries holds the number the append continues with.
            EXPECT_EQ(s->MediaFSGetLastError(), MMErr::kFileExists) << "a failed append says why";
            return;
        }
        bool const indexed = s->MDIdxState() == 1;
        ASSERT_EQ(Checkpoint(*s), 0);
        ASSERT_EQ(s->Close(), 0);
        auto const indexedBlocks = IndexedBlocks();
        ASSERT_TRUE(indexedBlocks.has_value());
        auto const at = indexedBlocks->find(object);
        ASSERT_NE(at, indexedBlocks->end());
        auto const bytes = FileBytes(SFile(20, static_cast<int>(at->second.sfile)));
        auto const block = Block(object);
        ASSERT_GE(bytes.size(), at->second.offset + block.size());
        EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + static_cast<long>(at->second.offset)));

        auto const meta = FileBytes(MetaFile());
        auto const link = Link(object);
        ASSERT_EQ(meta.size(), committed + kLinkSize) << "the new link follows the committed ones, nothing between";
        EXPECT_TRUE(std::equal(link.begin(), link.end(), meta.begin() + static_cast<long>(committed)));
        if (indexed) {
            auto const items = IndexedItems();
            ASSERT_TRUE(items.has_value());
            auto const item = items->find(ItemKey(object));
            ASSERT_NE(item, items->end());
            EXPECT_EQ(item->second, committed);
        }
    }

    struct Seen {
        bool partial = false;  // some run acknowledged some checkpoints, not all
        bool loss = false;     // some run acknowledged fewer than all
    };

    // Each mode at every n (its sample under a sanitizer), until the fault falls past the
    // script's last file call.
    Seen RunModes(std::vector<Mode const*> const& modes) {
        SetRegNumber("MaxSFileContainerItems", 2);
        Seen seen;
        std::set<Mode const*> ended;
        std::vector<zqtest::SweepSample> samples;
        for (size_t m = 0; m < modes.size(); ++m) samples.emplace_back(m);
        for (uint64_t n = 1; ended.size() < modes.size(); ++n) {
            EXPECT_LT(n, 600u);
            if (n >= 600) return seen;
            for (size_t m = 0; m < modes.size(); ++m) {
                Mode const* mode = modes[m];
                if (ended.count(mode) || !samples[m].Takes(n)) continue;
                std::optional<uint64_t> const torn = n % 2 ? std::optional<uint64_t>(7) : std::nullopt;
                SCOPED_TRACE(testing::Message() << mode->name << ", n = " << n << (torn ? ", torn" : ""));
                std::filesystem::remove_all(ChunkDir(20));
                fsctl::PowerLoss::Track(volume);  // the store's files only: a smaller image to keep and cut
                int const status = idxtest::InChild([&] {
                    TestStore* s = Store().release();
                    int const r = Script(s, *mode, n, torn);
                    ::_exit(r);  // the crash: no close, no destructor
                    return r;
                });
                fsctl::PowerLoss::Cut();
                fsctl::PowerLoss::Stop();
                EXPECT_NE(status & kScriptEnded, 0) << "the child died on the way, status " << status;
                if ((status & kScriptEnded) == 0) return seen;
                if (mode->noSuccessAfterFailure) {
                    EXPECT_EQ(status & kLateSuccess, 0) << "a checkpoint claimed success after a failure";
                }
                int const acknowledged = status & (kLateSuccess - 1);
                EXPECT_LE(acknowledged, kCheckpoints);
                seen.partial |= acknowledged > 0 && acknowledged < kCheckpoints;
                seen.loss |= acknowledged < kCheckpoints;
                if (status & kNoFault) {
                    EXPECT_EQ(acknowledged, kCheckpoints) << "without a fault";
                    ended.insert(mode);
                }
                uint64_t const objects = static_cast<uint64_t>(acknowledged) * kBlocksPerCheckpoint;
                if (acknowledged > 0) CheckAcknowledged(objects, (status & kIndexDropped) != 0);
                CheckAppend(objects);
                if (HasFailure()) return seen;
            }
        }
        return seen;
    }
};

TEST_F(DedupStoreCrashTest, EveryAcknowledgedBlockAndLinkSurvivesACrashAndAPowerLoss) {
    Seen const seen = RunModes({&kEveryFrom, &kFlushAlone});
    EXPECT_TRUE(seen.partial) << "some crash point fell between two checkpoints";
}

TEST_F(DedupStoreCrashTest, EveryAcknowledgedBlockAndLinkSurvivesAnyOneFailedCallAndAPowerLoss) {
    Seen const seen = RunModes({&kCallAlone});
    EXPECT_TRUE(seen.loss) << "some transient fault failed the chunk";
}

}  // namespace
