// DataMoverSingleInstancer's commits through a power loss: with file or database calls
// failing from the Nth on, or at the Nth alone, every primary the engine holds after the cut
// leads to its block, framed by its tags, with its SFile-container index entry, and a later
// backup deduplicates against exactly those primaries.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "tests/DataMover2/DedupCrashSweep.h"

namespace {

namespace fsctl = zqcontrol::fs;
namespace sidbctl = zqcontrol::sidb;

constexpr char const* kLeastUnitCalls = "seven units and a commit at the least";

}  // namespace

class DedupCommitCrashTest : public DedupCrashSweep<DedupWriteTest> {
protected:
    // The work of one backup in a forked child: seven units, two of them repeated, with a
    // commit every two new blocks and the chunk closed; 0 when all of it went through. A
    // crash leaves everything open, as a power cut finds it.
    int Job() override {
        if (DefineTheEngine() != 0) return 1;
        if (!CreateChunk(false)) return 2;
        mover = std::make_unique<StoreMover>(false, ctx);
        auto api = JobClient();
        if (!api) return 3;
        if (!Wire(*mover, std::move(api), false)) return 8;
        mover->m_ullCommitThreshold = 2;
        for (int sig : {1, 2, 3, 1, 4, 5, 2}) {
            SDataBlock b = Unit(sig);
            CQueryAndInsertAsyncMsg msg;
            msg.pPrimary = &b.Primary;
            msg.pSecondary = &b.Secondary;
            if (msg.Submit(mover->m_pSidbApi.get()) != 0 || msg.Receive(mover->m_pSidbApi.get(), 3600) != 0) return 4;
            b.bIsNew = msg.bInsertedNew;
            mover->m_BytesInMetadataBuf += static_cast<int32_t>(sizeof(SILinkHdrWithTagHdr));
            if (b.bIsNew && mover->WriteDedupBlock(&b) != 0) return 5;
            if (mover->OnDedupBlockComplete(&b, true) != 0) return 6;
        }
        if (mover->CloseChunkSpecific() != 1) return 7;
        (void)mover.release();
        (void)store.release();
        return 0;
    }

    // A later backup finds what the engine holds after the cut, at its location, and nothing
    // else: every other unit is new to it.
    void ExpectALaterBackupFindsExactlyTheCommitted() {
        std::vector<sidbctl::PrimaryRow> rows;
        ASSERT_EQ(sidbctl::ReadPrimaries(kEngineId, rows), 0);
        std::map<int, uint64_t> committed;
        for (auto const& row : rows) committed[row.record.signature[0] / 31] = row.record.objMetaOffset;
        CSIDBClientApi api;
        ASSERT_EQ(api.ConnectByCopyId(11), 0);
        for (int sig : {1, 2, 3, 4, 5}) {
            SCOPED_TRACE("unit " + std::to_string(sig));
            SDataBlock b = Unit(sig);
            CQueryAndInsertAsyncMsg msg;
            msg.pPrimary = &b.Primary;
            msg.pSecondary = &b.Secondary;
            ASSERT_EQ(msg.Submit(&api), 0);
            ASSERT_EQ(msg.Receive(&api, 3600), 0);
            auto const it = committed.find(sig);
            EXPECT_EQ(msg.bInsertedNew, it == committed.end());
            if (it != committed.end()) {
                EXPECT_EQ(b.Primary.objMetaOffset, it->second);
            }
        }
    }

    void ExpectAfterCut() override {
        ExpectCommittedPrimariesOnMedia();
        ExpectALaterBackupFindsExactlyTheCommitted();
    }
};

TEST_F(DedupCommitCrashTest, CommittedPrimariesLeadToTheirBlocksWhateverFileCallFailed) {
    Sweep({fsctl::kOpOpen, fsctl::kOpWrite, fsctl::kOpFlush, fsctl::kOpFlushDirectory, fsctl::kOpCreateDirectory},
          FXErrorUtil::kFamilyErrNo, EIO, 8, kLeastUnitCalls);
}

// The mover's database calls; the engine's own steps failing inside a commit are the
// engine's tests' concern (its commits are all or nothing).
TEST_F(DedupCommitCrashTest, CommittedPrimariesLeadToTheirBlocksWhateverDatabaseCallFailed) {
    Sweep({sidbctl::kOpSidbSubmit, sidbctl::kOpSidbCommit}, FXErrorUtil::kFamilyMM, 53001, 8, kLeastUnitCalls);
}
