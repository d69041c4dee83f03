// DataMoverSingleInstancer's commits through a power loss: with file or database calls
// failing from the Nth on, or at the Nth alone, every primary the engine holds after the cut
// leads to its block, framed by its tags, with its SFile-container index entry, and a later
// backup deduplicates against exactly those primaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "tests/DataMover2/DedupWriteFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/InChild.h"

namespace {

namespace fsctl = zqcontrol::fs;
namespace sidbctl = zqcontrol::sidb;

}  // namespace

class DedupCommitCrashTest : public DedupWriteTest {
protected:
    // The work of one backup in a forked child: seven units, two of them repeated, with a
    // commit every two new blocks and the chunk closed; 0 when all of it went through. A
    // crash leaves everything open, as a power cut finds it.
    int Job() {
        sidbengine::EngineConfig cfg;
        cfg.engineId = kEngineId;
        cfg.copyIds = {11};
        if (sidbengine::DefineEngine(cfg) != 0) return 1;
        store = std::make_unique<TestStore>(&ctx, fsParams, true, 0);
        MediaFsInitParams p = Params(1);
        p.m_sAccessPath = volume;
        if (store->Init(p, false) != 0 || Create(*store, ChunkId(kChunk)) != 0) return 2;
        mover = std::make_unique<StoreMover>(false, ctx);
        auto api = std::make_unique<CSIDBClientApi>();
        api->SetJobId(70);
        if (api->ConnectByCopyId(11) != 0) return 3;
        mover->m_pSidbApi = std::move(api);
        mover->m_pSIFS = store.get();
        mover->m_MediaObject = store.get();
        mover->m_uCurEngineId = kEngineId;
        mover->m_nCurAfId = kAf;
        mover->m_ullCommitThreshold = 2;
        CDMArchFileInfo af;
        af.m_archFileId = kAf;
        mover->m_chunkInfo.addArchFileInfoToMap(af);
        mover->m_chunkInfo.setChunkId(kChunk);
        mover->m_chunkInfo.setChunkInfoState(ChunkInfo::kCreated);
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

    // A fresh volume below the round folder and no engine yet.
    void UseRound(std::string const& round) {
        std::filesystem::remove_all(round);
        for (std::string const& db : {sidbengine::ConfigPath(), sidbengine::EnginePath(kEngineId)})
            for (char const* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
        mountPath = round + "/mp/ZQ_MAGNETIC";
        volume = mountPath + "/V_7";
        std::filesystem::create_directories(volume);
        fsParams.Host.sPath = mountPath;
    }

    // What the engine holds after the cut must all be on the media.
    void ExpectCommittedPrimariesOnMedia() {
        std::vector<sidbctl::PrimaryRow> rows;
        ASSERT_EQ(sidbctl::ReadPrimaries(kEngineId, rows), 0);
        if (rows.empty()) return;
        std::map<uint64_t, SSfileContainerIndexEntry> index;
        {
            auto reader = std::make_unique<TestStore>(&ctx, fsParams, true, 0);
            MediaFsInitParams p = Params(2);
            p.m_sAccessPath = volume;
            ASSERT_EQ(reader->Init(p, false), 0);
            MediaFSArchiveFileId_t id = ChunkId(kChunk);
            ASSERT_EQ(reader->Open(&id, 0), 0) << "a chunk with committed primaries opens: " << reader->ErrorText();
            int64_t position = -1;
            SSfileContainerIndexEntry e;
            for (int r = reader->GetFirstSfileContainerIndexEntry(&position, e); r == 0;
                 r = reader->GetNextSfileContainerIndexEntry(&position, e))
                index[e.PrimaryRecordId] = e;
            reader->Close();
        }
        for (auto const& row : rows) {
            CPrimaryRecord const& p = row.record;
            SCOPED_TRACE("primary " + std::to_string(p.id));
            int const sig = p.signature[0] / 31;
            SDataBlock want = Unit(sig);
            uint32_t const sfile = static_cast<uint32_t>(p.objMetaOffset >> 32);
            uint32_t const offset = static_cast<uint32_t>(p.objMetaOffset);
            auto const bytes = zqtest::FileBytes(SFile(kChunk, static_cast<int>(sfile)));
            size_t const frame = 96 + want.BytesUsed + 96;
            ASSERT_GE(bytes.size(), offset + frame);
            auto const* start = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(bytes.data() + offset);
            auto const* end = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(bytes.data() + offset + 96 + want.BytesUsed);
            EXPECT_EQ(zqbe::FromBE(start->buf_type), PL_DM_SI_START);
            EXPECT_EQ(std::memcmp(bytes.data() + offset + 96, want.Buffer.Ptr(), want.BytesUsed), 0);
            EXPECT_EQ(zqbe::FromBE(end->buf_type), PL_DM_SI_END);
            auto const it = index.find(p.id);
            ASSERT_NE(it, index.end()) << "no index entry";
            EXPECT_EQ(it->second.SFileNumber, sfile);
            EXPECT_EQ(it->second.SFileOffset, offset);
            EXPECT_EQ(it->second.SizeOnDisk, frame);
        }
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

    // Calls of the operations in one clean run of the job.
    uint64_t CleanCalls(std::vector<std::string> const& ops) {
        UseRound(Home() + "/clean");
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        int const status = zqtest::InChild([&] {
            ::close(fds[0]);
            int const r = Job();
            uint64_t calls = 0;
            for (auto const& op : ops) calls += zqcontrol::Faults::CallCount(op);
            if (::write(fds[1], &calls, sizeof calls) != static_cast<ssize_t>(sizeof calls)) return 100;
            return r;
        });
        ::close(fds[1]);
        uint64_t calls = 0;
        EXPECT_EQ(::read(fds[0], &calls, sizeof calls), static_cast<ssize_t>(sizeof calls));
        ::close(fds[0]);
        EXPECT_EQ(status, 0) << "the job runs clean";
        return calls;
    }

    void Sweep(std::vector<std::string> const& ops, uint32_t family, int64_t code) {
        uint64_t const calls = CleanCalls(ops);
        ASSERT_GE(calls, 8u) << "seven units and a commit at the least";
        using Plan = void (*)(std::vector<std::string> const&, uint64_t, uint32_t, int64_t, std::optional<uint64_t>);
        struct Mode {
            char const* name;
            Plan plan;
        } const modes[] = {{"every call from n on", &zqcontrol::Faults::FailEveryFrom},
                           {"call n alone", &zqcontrol::Faults::FailOnlyNth}};
        std::string const round = Home() + "/round";
        for (Mode const& mode : modes) {
            for (uint64_t n = 1; n <= calls; ++n) {
                SCOPED_TRACE(std::string(mode.name) + ", n = " + std::to_string(n));
                UseRound(round);
                fsctl::PowerLoss::Track(Home());
                int const status = zqtest::InChild([&] {
                    mode.plan(ops, n, family, code, std::nullopt);
                    return Job();
                });
                fsctl::PowerLoss::Cut();
                fsctl::PowerLoss::Stop();
                ASSERT_NE(status, 255) << "the child crashed";
                ExpectCommittedPrimariesOnMedia();
                ExpectALaterBackupFindsExactlyTheCommitted();
                if (HasFailure()) return;
            }
        }
    }
};

TEST_F(DedupCommitCrashTest, CommittedPrimariesLeadToTheirBlocksWhateverFileCallFailed) {
    Sweep({fsctl::kOpOpen, fsctl::kOpWrite, fsctl::kOpFlush, fsctl::kOpFlushDirectory, fsctl::kOpCreateDirectory},
          FXErrorUtil::kFamilyErrNo, EIO);
}

// The mover's database calls; the engine's own steps failing inside a commit are the
// engine's tests' concern (its commits are all or nothing).
TEST_F(DedupCommitCrashTest, CommittedPrimariesLeadToTheirBlocksWhateverDatabaseCallFailed) {
    Sweep({sidbctl::kOpSidbSubmit, sidbctl::kOpSidbCommit}, FXErrorUtil::kFamilyMM, 53001);
}
