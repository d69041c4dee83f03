// Compaction of SFiles written by the store, the leftovers a compactor stopped at any
// point leaves behind, and the recovery that must end with one valid file at the target.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "MediaFileSystem/CompactionLock.h"
#include "MediaFileSystem/SFileCompactionMap.h"
#include "platform/fs/FSInterface.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/MediaFileSystem/DedupStoreFixture.h"
#include "tests/support/InChild.h"
#include "tests/support/TestCompactor.h"

namespace {

namespace fsctl = zqcontrol::fs;
using SIFS = SingleInstancer_FS;

constexpr int kBlocks = 5;
// What the two compaction rounds drop (object numbers, from 1).
std::set<int> const kRound1 = {2, 4};
std::set<int> const kRound2 = {2, 3, 4};

class CompactionRecoveryTest : public DedupStoreTest {
protected:
    struct Block {
        uint64_t offset = 0;
        std::vector<char> bytes;
    };

    void SetUp() override {
        DedupStoreTest::SetUp();
        fsParams.iMountPathID = 41;
    }

    // A chunk of kBlocks blocks in one SFile, as the store writes it.
    void WriteChunk() {
        auto s = Store();
        ASSERT_EQ(Create(*s, ChunkId(20)), 0);
        for (int object = 1; object <= kBlocks; ++object) {
            Block b{0, Pattern(300 + 50 * object, object)};
            Slot const slot = PutBlock(*s, object, b.bytes, nullptr);
            ASSERT_EQ(slot.sfile, 1u);
            b.offset = slot.offset;
            m_Blocks.push_back(b);
        }
        ASSERT_EQ(Checkpoint(*s), 0);
        ASSERT_EQ(s->Close(), 0);
        m_Original = FileBytes(Target());
    }

    std::string Target() const { return SFile(20, 1); }
    std::string Index() const { return ChunkDir(20) + "/SFILE_CONTAINER.idx"; }

    std::vector<zqtest::DroppedRange> Holes(std::set<int> const& objects) const {
        std::vector<zqtest::DroppedRange> holes;
        for (int object : objects) holes.push_back({m_Blocks[object - 1].offset, m_Blocks[object - 1].bytes.size()});
        return holes;
    }

    // The blocks of the file at the target that no longer translate (774); every other
    // block must read back its original bytes through the map.
    std::set<int> DroppedBlocks(std::string const& path) {
        std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(fsParams));
        EXPECT_FALSE(file->Open(path.c_str(), CFileInterface::kOpenSetRead, 0).IsError()) << path;
        std::set<int> dropped;
        for (int object = 1; object <= kBlocks; ++object) {
            Block const& b = m_Blocks[object - 1];
            unsigned long physical = 0;
            CYjError e = sifs::GetCompactedOffset(file.get(), b.offset, physical);
            if (FXErrorUtil::IsWin32(e, MMErr::kEngineIdMismatch)) {
                dropped.insert(object);
                continue;
            }
            EXPECT_FALSE(e.IsError()) << "object " << object << ": " << e.AsString();
            std::vector<char> bytes(b.bytes.size());
            uint32_t got = 0;
            EXPECT_FALSE(file->Seek(static_cast<int64_t>(physical), 0, nullptr).IsError());
            EXPECT_FALSE(file->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), &got).IsError());
            EXPECT_EQ(bytes, b.bytes) << "object " << object << " reads back different bytes";
        }
        return dropped;
    }

    // Names of the chunk folder other than its metadata and the SFile index.
    std::set<std::string> SFileNames() {
        std::set<std::string> names;
        for (auto const& n : Names(ChunkDir(20)))
            if (n.rfind("SFILE_CONTAINER_", 0) == 0) names.insert(n);
        return names;
    }

    CYjError Recover(SIFS::ECompactFileType type = SIFS::kCompactFileBoth, std::string const& path = {}) {
        std::string const target = path.empty() ? Target() : path;
        return SIFS::RecoverCompactableFileByParams(fsParams, target.c_str(), type, nullptr, false);
    }

    static void Put(std::string const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }
    static std::string Text(std::string const& path) {
        auto const bytes = FileBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }

    std::vector<Block> m_Blocks;
    std::vector<char> m_Original;
};

TEST_F(CompactionRecoveryTest, CompactedBlocksTranslateToTheirBytesAndDroppedOnesTo774) {
    WriteChunk();
    for (auto const& round : {kRound1, kRound2}) {
        int const status = zqtest::AsOutsideCompactor(ChunkDir(20), [&] {
            return zqtest::CompactSFile(fsParams, Target(), Holes(round)).IsError() ? 1 : 0;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(SFileNames(), std::set<std::string>{"SFILE_CONTAINER_001"});
        EXPECT_EQ(DroppedBlocks(Target()), round);
    }
    size_t kept = 128 + 128 + 24 * 2;
    for (int object : {1, 5}) kept += m_Blocks[object - 1].bytes.size();
    EXPECT_EQ(FileBytes(Target()).size(), kept) << "header, map of two entries, the two kept blocks";
}

TEST_F(CompactionRecoveryTest, ACompactorKilledAtAnyFileCallLeavesOneValidTargetAfterPowerLossAndRecovery) {
    WriteChunk();
    std::set<std::set<int>> seen;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "compactor killed at file call " << n);
        fsctl::PowerLoss::Track(Home());
        int const status = zqtest::AsOutsideCompactor(ChunkDir(20), [&] {
            zqcontrol::Faults::FailEveryFrom(fsctl::AllFileOps(), n, FXErrorUtil::kFamilyErrNo, EIO, 5);
            for (auto const& round : {kRound1, kRound2})
                if (zqtest::CompactSFile(fsParams, Target(), Holes(round)).IsError()) return 1;
            return 0;
        });
        fsctl::PowerLoss::Cut();
        fsctl::PowerLoss::Stop();
        ASSERT_TRUE(status == 0 || status == 1) << status;

        CYjError const e = Recover();
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ASSERT_EQ(SFileNames(), std::set<std::string>{"SFILE_CONTAINER_001"}) << "one target, no leftovers";
        std::set<int> const dropped = DroppedBlocks(Target());
        EXPECT_TRUE(dropped.empty() || dropped == kRound1 || dropped == kRound2);
        if (dropped.empty()) {
            EXPECT_EQ(FileBytes(Target()), m_Original);
        }
        seen.insert(dropped);
        if (status == 0) break;
        ASSERT_LT(n, 500u);
        // The next run starts from the file the store wrote.
        std::ofstream(Target(), std::ios::binary | std::ios::trunc).write(m_Original.data(), m_Original.size());
    }
    EXPECT_EQ(seen.size(), 3u) << "crashes left the original, the first and the second compaction";
}

}  // namespace
