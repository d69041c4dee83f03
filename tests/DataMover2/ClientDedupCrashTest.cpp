// DataMoverSingleInstancer's client-side backup through a power loss: with file or database calls failing from the Nth on, or at the Nth alone, every primary and every reference the engine holds after the cut leads to durable bytes, framed by their tags, with their SFile-container index entry.
#include <cerrno>
#include <set>

#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "tests/DataMover2/ClientDedupFixture.h"
#include "tests/DataMover2/DedupCrashSweep.h"

namespace {

namespace fsctl = zqcontrol::fs;

constexpr char const* kLeastCalls = "seven client records and a commit at the least";

class ClientDedupCrashTest : public DedupCrashSweep<ClientDedupTest> {
protected:
    // The source's query, in a child: 0 with the answer in the block.
    int Ask(SDataBlock& b) {
        CQueryAndInsertAsyncMsg msg;
        msg.pPrimary = &b.Primary;
        msg.pSecondary = &b.Secondary;
        if (msg.Submit(&source) != 0 || msg.Receive(&source, 3600) != 0) return -1;
        b.bIsNew = msg.bInsertedNew;
        return 0;
    }

    // One client-side backup in a forked child: three new blocks with their data, one the
    // client's cache knows, three ready links and a last new block, with a commit every two
    // client blocks and the chunk closed; 0 when all of it went through. A crash leaves
    // everything open, as a power cut finds it.
    int Job() override {
        if (int const r = SetUpClient()) return r;
        cm->m_ullCommitThreshold = 2;
        auto fresh = [&](int sig) {
            SDataBlock b = Unit(sig);
            if (Ask(b) != 0) return 11;
            if (!b.bIsNew) return 12;
            if (WriteData(b) != 0) return 13;
            return WritePayload(Payload(b.Primary, b.Secondary, kKindOrdinary, true)) != 0 ? 14 : 0;
        };
        for (int sig : {1, 2, 3})
            if (int const r = fresh(sig)) return r;
        SDataBlock const known = Unit(1);
        if (WritePayload(Payload(known.Primary, known.Secondary, kKindCacheDb, false)) != 0) return 15;
        std::vector<sidbctl::PrimaryRow> rows;
        if (sidbctl::ReadPrimaries(kEngineId, rows) != 0) return 16;
        for (auto const& row : rows)
            if (row.record.signature[0] / 31 == 2)
                for (int i = 0; i < 3; ++i)
                    if (WriteLink(row.record, CSecondaryRecord{}) != 0) return 17;
        if (int const r = fresh(4)) return r;
        if (cm->CloseChunkSpecific() != 1) return 10;
        (void)mover.release();
        (void)store.release();
        return 0;
    }

    // What the engine holds after the cut must all be on the media: each primary's block,
    // framed, with its index entry, and each reference to such a primary.
    void ExpectAfterCut() override {
        std::vector<sidbctl::PrimaryRow> rows;
        ASSERT_EQ(sidbctl::ReadPrimaries(kEngineId, rows), 0);
        std::vector<CSecondaryRecord> secondaries;
        ASSERT_EQ(sidbctl::ReadSecondaries(kEngineId, secondaries), 0);
        std::set<uint64_t> ids;
        for (auto const& row : rows) ids.insert(row.record.id);
        for (auto const& s : secondaries)
            EXPECT_TRUE(ids.count(s.primaryId)) << "secondary " << s.id << " points at no committed primary";
        ExpectCommittedPrimariesOnMedia();
    }
};

TEST_F(ClientDedupCrashTest, EngineRowsLeadToDurableBlocksWhateverFileCallFailed) {
    Sweep({fsctl::kOpOpen, fsctl::kOpWrite, fsctl::kOpFlush, fsctl::kOpFlushDirectory, fsctl::kOpCreateDirectory},
          FXErrorUtil::kFamilyErrNo, EIO, 8, kLeastCalls);
}

TEST_F(ClientDedupCrashTest, EngineRowsLeadToDurableBlocksWhateverDatabaseCallFailed) {
    Sweep({sidbctl::kOpSidbSubmit, sidbctl::kOpSidbCommit, sidbctl::kOpSidbCommitAndUpdateRecords,
           sidbctl::kOpSidbQueryAndInsert, sidbctl::kOpSidbAddReference, sidbctl::kOpSidbGetAddReferenceResp},
          FXErrorUtil::kFamilyMM, 53001, 8, kLeastCalls);
}

}  // namespace
