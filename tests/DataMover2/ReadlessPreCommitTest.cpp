// DataMoverSingleInstancer::FlushAndUpdateDDB in a signature-query copy: the writer's commit makes the references its job's signature queries left pending durable, after the media flushes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/sidb/SignatureQuery.h"
#include "tests/DataMover2/DedupWriteFixture.h"

namespace {

class ReadlessPreCommitTest : public DedupWriteTest {};

TEST_F(ReadlessPreCommitTest, TheWritersCommitMakesTheJobsQueryReferencesDurable) {
    Start();
    SDataBlock b = Unit(1);
    ASSERT_EQ(Pass(b), 0);
    ASSERT_TRUE(b.bIsNew);
    ASSERT_EQ(mover->FlushAndUpdateDDB(), 0);
    ASSERT_EQ(Committed().size(), 1u);
    EXPECT_EQ(Committed()[0].refs, 1u);

    // A reader of the same job finds the block known on this target.
    CSignatureQuery* q = CSIDBClientApi::GetSignatureQuery();
    ASSERT_NE(q, nullptr);
    _stSQueryInitParameters params;
    params.uStoreId = kEngineId;
    params.ullJobId = 70;
    params.uTimeoutSec = 1800;
    ASSERT_EQ(q->Initialize(params), 0);
    SIDBQueryAndInsertSignaturesRequestParam r;
    r.Primary = b.Primary;
    r.Primary.id = 0;
    r.bSignatureQuery = 1;
    ASSERT_EQ(q->QuerySignaturesAsync(&r, 1), 0);
    std::vector<SIDBQueryAndInsertSignaturesResponseParam> got;
    ASSERT_EQ(q->GetPendingQuerySignaturesResponse(got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bInserted, 0);
    EXPECT_EQ(got[0].Primary.id, b.Primary.id);

    // Outside the signature-query copy the commit leaves the reference pending; inside, it
    // becomes durable with the commit.
    for (bool newReadless : {false, true}) {
        SCOPED_TRACE(newReadless);
        mover->m_bNewReadless = newReadless;
        zqcontrol::Recorder::Clear();
        ASSERT_EQ(mover->FlushAndUpdateDDB(), 0);
        EXPECT_EQ(Committed()[0].refs, newReadless ? 2u : 1u);
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::sidb::kOpSQueryPreCommit), newReadless ? 1u : 0u);
    }
    q->Release();
}

TEST_F(ReadlessPreCommitTest, AFailedPreCommitFailsTheFlushAndCommitsNothing) {
    Start();
    SDataBlock b = Unit(1);
    ASSERT_EQ(Pass(b), 0);
    mover->m_bNewReadless = true;
    zqcontrol::Faults::FailNth(zqcontrol::sidb::kOpSQueryPreCommit, 1, FXErrorUtil::kFamilyMM, 53001);
    EXPECT_EQ(mover->FlushAndUpdateDDB(), -1);
    EXPECT_EQ(mover->ErrorCode(), 53001);
    EXPECT_TRUE(Committed().empty());
    zqcontrol::Faults::Clear();
}

}  // namespace
