// A chunk written with several checkpoints and SFiles, cut short at every file call and
// then hit by a power loss: what a checkpoint acknowledged must be on disk.
#include <cerrno>
#include <map>
#include <optional>

#include "tests/MediaFileSystem/DedupStoreFixture.h"
#include "tests/MediaFileSystem/IndexTestFiles.h"

namespace {

namespace fsctl = zqcontrol::fs;
using SFileIndex = CIndexFile<SSfileContainerIndexEntry, g_szSFileIndexHdrMagic>;

constexpr int kCheckpoints = 3;
constexpr uint64_t kBlocksPerCheckpoint = 3;
// Exit status bit of the child: a checkpoint succeeded after an earlier one had failed.
constexpr int kLateSuccess = 16;

class DedupStoreCrashTest : public DedupStoreTest {
protected:
    static std::vector<char> Block(uint64_t object) { return Pattern(200 + object * 37, static_cast<unsigned>(object)); }

    // The script: every checkpoint's blocks, then the checkpoint. Returns the number of
    // checkpoints acknowledged before the first failure, with kLateSuccess when a later
    // one claimed success all the same.
    int Script(std::optional<uint64_t> crashAt, std::optional<uint64_t> tornBytes) {
        auto s = Store();
        if (crashAt) {
            zqcontrol::Faults::FailEveryFrom(fsctl::AllFileOps(), *crashAt, FXErrorUtil::kFamilyErrNo, EIO, tornBytes);
        }
        if (Create(*s, ChunkId(20)) != 0) return 0;
        int acknowledged = 0;
        bool failed = false;
        int late = 0;
        uint64_t object = 0;
        for (int k = 1; k <= kCheckpoints; ++k) {
            for (uint64_t b = 0; b < kBlocksPerCheckpoint; ++b) {
                ++object;
                unsigned sfile = 0;
                unsigned long long offset = 0;
                auto const block = Block(object);
                int full = 0;
                SSfileContainerIndexEntry entry;
                entry.ObjectNumber = object;
                if (s->StartDataFile2(kEngine, sfile, offset) == 0 &&
                    s->WriteToDataFile(block.data(), static_cast<long>(block.size()), &full) > 0) {
                    entry.SFileOffset = offset;
                    entry.SizeOnDisk = block.size();
                    s->AddSfileContainerIndexEntry(entry);
                }
            }
            bool const ok = Checkpoint(*s) == 0;
            if (ok && !failed) ++acknowledged;
            if (ok && failed) late = kLateSuccess;
            if (!ok) failed = true;
        }
        return acknowledged | late;
    }

    // Objects found in the SFile index with their SFile and offset; nullopt when the
    // index cannot be opened.
    std::optional<std::map<uint64_t, Slot>> IndexedBlocks() {
        CFSInitParams params;
        SFileIndex idx(nullptr, &params);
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
};

TEST_F(DedupStoreCrashTest, EveryAcknowledgedBlockSurvivesACrashAndAPowerLoss) {
    SetRegNumber("MaxSFileContainerItems", 2);
    bool sawPartial = false;
    for (uint64_t n = 1;; ++n) {
        std::optional<uint64_t> const torn = n % 2 ? std::optional<uint64_t>(7) : std::nullopt;
        SCOPED_TRACE(testing::Message() << "crash at file call " << n << (torn ? ", torn" : ""));
        std::filesystem::remove_all(ChunkDir(20));
        fsctl::PowerLoss::Track(Home());
        int const status = idxtest::InChild([&] {
            int const r = Script(n, torn);
            ::_exit(r);  // the crash: no close, no destructor
            return r;
        });
        fsctl::PowerLoss::Cut();
        fsctl::PowerLoss::Stop();
        ASSERT_NE(status, 255) << "the child crashed";
        EXPECT_EQ(status & kLateSuccess, 0) << "a checkpoint claimed success after a failure";
        int const acknowledged = status & (kLateSuccess - 1);
        ASSERT_LE(acknowledged, kCheckpoints);
        sawPartial |= acknowledged > 0 && acknowledged < kCheckpoints;

        if (acknowledged > 0) {
            auto const indexed = IndexedBlocks();
            ASSERT_TRUE(indexed.has_value()) << "an acknowledged checkpoint's index is gone";
            for (uint64_t object = 1; object <= acknowledged * kBlocksPerCheckpoint; ++object) {
                auto const at = indexed->find(object);
                ASSERT_NE(at, indexed->end()) << "object " << object << " lost its entry";
                auto const bytes = FileBytes(SFile(20, static_cast<int>(at->second.sfile)));
                auto const block = Block(object);
                ASSERT_GE(bytes.size(), at->second.offset + block.size()) << "object " << object;
                EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + static_cast<long>(at->second.offset)))
                    << "object " << object << " reads back different bytes";
            }
        }

        // A new object appends to what survived, or fails clearly.
        {
            auto s = Store();
            bool const exists = std::filesystem::exists(ChunkDir(20));
            int const r = Create(*s, ChunkId(20, exists));
            if (r != 0) {
                EXPECT_NE(s->MediaFSGetLastError(), 0) << "a failed append says why";
            } else {
                uint64_t const object = 1000;
                Slot slot;
                ASSERT_EQ(s->StartDataFile2(kEngine, slot.sfile, slot.offset), 0);
                auto const block = Block(object);
                int full = 0;
                ASSERT_EQ(s->WriteToDataFile(block.data(), static_cast<long>(block.size()), &full),
                          static_cast<int>(block.size()));
                SSfileContainerIndexEntry entry;
                entry.ObjectNumber = object;
                entry.SFileOffset = slot.offset;
                ASSERT_EQ(s->AddSfileContainerIndexEntry(entry), 0);
                ASSERT_EQ(Checkpoint(*s), 0);
                ASSERT_EQ(s->Close(), 0);
                auto const bytes = FileBytes(SFile(20, static_cast<int>(slot.sfile)));
                ASSERT_GE(bytes.size(), slot.offset + block.size());
                EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + static_cast<long>(slot.offset)));
            }
        }
        // Every checkpoint acknowledged: the crash point lies past the script.
        if (status == kCheckpoints) break;
        ASSERT_LT(n, 400u);
    }
    EXPECT_TRUE(sawPartial) << "some crash point fell between two checkpoints";
}

}  // namespace
