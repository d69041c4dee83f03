// Auxiliary copy through the test host: a writer mover that creates each archive file of
// the copy when its first record arrives and commits the copy's last chunk on close.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "tests/host/DmHost.h"

using namespace dmhost;

namespace {

constexpr int kAuxCopy = 2;

class AuxMover : public HostMover {
public:
    using DataMoverBaseTapeCat::m_pAuxCopyInitParams;
    using DataMoverBaseTapeCat::m_userApplicationType;
};

std::vector<CommittedPart> PartsOfCopy(int copyId) {
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    EXPECT_FALSE(db.Query("SELECT chunk_id FROM chunk WHERE copyid = ?1 AND committed = 1", {int64_t{copyId}}, rows)
                     .IsError());
    std::vector<CommittedPart> out;
    for (CommittedPart const& p : CommittedParts())
        for (auto const& r : rows)
            if (centraldb::AsInt(r[0]) == p.chunkId) out.push_back(p);
    return out;
}

}  // namespace

class AuxCopyTest : public DmHostTest {
protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << std::string(FileBytes("DrReader.log").data(), FileBytes("DrReader.log").size());
        DmHostTest::TearDown();
    }

    static DMInitParams WriterParams(long long jobId) {
        DMInitParams p = Params(jobId);
        p.iCopyId = kAuxCopy;
        p.bAuxCopy = true;
        p.bPadHeader = true;
        return p;
    }

    // A writer of the auxiliary copy, ready for records.
    static void StartWriter(AuxMover& w, _JobContext& ctx, long long jobId = 900) {
        ctx.jobId = jobId;
        DMInitParams const p = WriterParams(jobId);
        ASSERT_EQ(w.Init(p, &ctx), 0) << w.m_szErrorString;
        ASSERT_EQ(w.SetDmAsAuxCopyWriter(p, &ctx), 0) << w.m_szErrorString;
    }
};

TEST_F(AuxCopyTest, WriterCreatesArchiveFilesOnTheirFirstRecordAndCommitsOnClose) {
    struct Case {
        char const* name;
        bool commitFails;
        int expect;
    } const cases[] = {{"commit succeeds", false, 0}, {"commit refused reaches the host", true, -1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::ResetAll();
        PrepareHome(Home() + "/" + std::to_string(c.commitFails));
        for (int af : {21, 22}) AddArchiveFile(af);
        AuxMover w;
        _JobContext ctx;
        StartWriter(w, ctx);
        std::vector<std::vector<char>> handed;
        for (unsigned i = 0; i < 6; ++i) {
            auto r = Record(2, i % 2 ? 22 : 21, 500 + 900 * i, i);
            ASSERT_EQ(WriteOne(w, 0, r, &ctx), 0) << w.m_szErrorString;
            handed.push_back(r);
        }
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetNewChunkId), 1u);
        CDMArchFileInfo info;
        EXPECT_TRUE(w.getArchFileInfo(22, info));
        EXPECT_EQ(info.m_archFileId, 22);
        EXPECT_FALSE(w.getArchFileInfo(23, info));
        if (c.commitFails)
            zqcontrol::Faults::FailNth(zqcontrol::server::kOpArchiveManagerDSCloseChunk, 1, FXErrorUtil::kFamilyMM,
                                       ArchiveManagerDS::kErrBadRequest);
        EXPECT_EQ(w.CloseAuxCopyWriter(21), c.expect);
        auto const parts = PartsOfCopy(kAuxCopy);
        if (c.commitFails) {
            EXPECT_TRUE(parts.empty());
            continue;
        }
        ASSERT_EQ(parts.size(), 2u);
        int64_t const chunk = parts[0].chunkId;
        ChunkFile const f = ReadChunkFile(ChunkPath(kVolume, chunk));
        ASSERT_TRUE(f.exists);
        // The copy's writer pads its chunk header to the block; the records follow it.
        std::vector<std::vector<char>> records;
        for (auto const& r : f.records)
            if (zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->buf_type) != 0x98)
                records.push_back(r);
        ASSERT_EQ(records.size(), handed.size());
        for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(records[i], handed[i]) << i;
        // Each archive file's size counts its records in the chunk, the pad record with them.
        for (auto const& p : parts) {
            int64_t bytes = 0;
            for (auto const& r : f.records)
                if (zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->afile_id) == p.afId)
                    bytes += static_cast<int64_t>(r.size());
            EXPECT_EQ(p.physSize, bytes) << p.afId;
        }
    }
}

TEST_F(AuxCopyTest, WriterSetupRefusals) {
    // A reading mover cannot become a writer; no error code is set.
    AuxMover reader;
    DMInitParams rp = WriterParams(901);
    rp.bWriteMode = false;
    ASSERT_EQ(reader.Init(rp, nullptr), 0);
    EXPECT_EQ(reader.SetDmAsAuxCopyWriter(rp, nullptr), -1);
    EXPECT_STREQ(reader.m_szErrorString, "**ERROR** Cannot set as Writer.Invalid action for Datamover Read Mode.");
    EXPECT_EQ(reader.m_iErrorCode, 0);
    EXPECT_EQ(reader.m_pAuxCopyInitParams, nullptr);

    // Without SetDmAsAuxCopyWriter the first record finds no parameters to create with.
    AddArchiveFile(21);
    AuxMover w;
    _JobContext ctx;
    ctx.jobId = 902;
    ASSERT_EQ(w.Init(WriterParams(902), &ctx), 0);
    EXPECT_EQ(w.LazyCreate(21, &ctx), -1);
    EXPECT_EQ(w.m_iErrorCode, MMErr::kNoMemory);
    EXPECT_NE(std::string(w.m_szErrorString).find("Init Params is NULL during Write() for AuxCopy."), std::string::npos);
}

TEST_F(AuxCopyTest, WriterParametersKeepOnlyWhatCreateNeeds) {
    AuxMover w;
    _JobContext ctx;
    StartWriter(w, ctx);
    DMInitParams p = WriterParams(903);
    p.iSourceCopyId = 9;
    p.llAppType = 13;
    std::snprintf(p.szClientName, sizeof p.szClientName, "%s", "elsewhere");
    ASSERT_EQ(w.SetDmAsAuxCopyWriter(p, &ctx), 0);
    ASSERT_NE(w.m_pAuxCopyInitParams, nullptr);
    DMInitParams const& kept = *w.m_pAuxCopyInitParams;
    EXPECT_EQ(kept.iMediaGroupId, kGroup);
    EXPECT_EQ(kept.llArdmeshId, kArdmesh);
    EXPECT_EQ(kept.llAppId, kAppId);
    EXPECT_EQ(kept.iStreamId, 5);
    EXPECT_EQ(kept.llArchGroupId, kArchGroup);
    EXPECT_EQ(kept.iCopyId, kAuxCopy);
    EXPECT_TRUE(kept.bWriteMode);
    EXPECT_EQ(kept.llJobId, 903);
    EXPECT_TRUE(kept.bPadHeader);
    EXPECT_EQ(kept.iSourceCopyId, 0);
    EXPECT_EQ(kept.llAppType, 0);
    EXPECT_STREQ(kept.szClientName, "");
    EXPECT_EQ(w.m_userApplicationType, DM_USER_APPLN_AUX_COPY);

    // The first record's job context reaches the archive file's creation.
    AddArchiveFile(21);
    std::snprintf(ctx.jobToken, sizeof ctx.jobToken, "%s", "900:2:1");
    ASSERT_EQ(w.LazyCreate(21, &ctx), 0) << w.m_szErrorString;
    EXPECT_EQ(w.m_pAuxCopyInitParams->llJobId, 900);
    EXPECT_STREQ(w.m_pAuxCopyInitParams->szJobToken, "900:2:1");
    // An archive file that has its entry is not created again.
    zqcontrol::Recorder::Clear();
    EXPECT_EQ(w.LazyCreate(21, &ctx), 0);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArchiveManagerDSGetAfileInfo), 0u);
}
