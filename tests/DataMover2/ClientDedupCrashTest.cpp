// DataMoverSingleInstancer's client-side backup through a power loss: with file or database calls failing from the Nth on, or at the Nth alone, every primary and every reference the engine holds after the cut leads to durable bytes, framed by their tags, with their SFile-container index entry.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "tests/DataMover2/ClientDedupFixture.h"
#include "tests/support/InChild.h"

namespace {

namespace fsctl = zqcontrol::fs;

class ClientDedupCrashTest : public ClientDedupTest {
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
    int Job() {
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

    // What the engine holds after the cut must all be on the media: each primary's block,
    // framed, with its index entry, and each reference to such a primary.
    void ExpectEngineRowsOnMedia() {
        std::vector<sidbctl::PrimaryRow> rows;
        ASSERT_EQ(sidbctl::ReadPrimaries(kEngineId, rows), 0);
        std::vector<CSecondaryRecord> secondaries;
        ASSERT_EQ(sidbctl::ReadSecondaries(kEngineId, secondaries), 0);
        std::set<uint64_t> ids;
        for (auto const& row : rows) ids.insert(row.record.id);
        for (auto const& s : secondaries)
            EXPECT_TRUE(ids.count(s.primaryId)) << "secondary " << s.id << " points at no committed primary";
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
            SDataBlock want = Unit(p.signature[0] / 31);
            uint32_t const sfile = static_cast<uint32_t>(p.objMetaOffset >> 32);
            uint32_t const offset = static_cast<uint32_t>(p.objMetaOffset);
            auto const bytes = zqtest::FileBytes(SFile(kChunk, static_cast<int>(sfile)));
            size_t const frame = 96 + want.BytesUsed + 96;
            ASSERT_GE(bytes.size(), offset + frame);
            auto const* start = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(bytes.data() + offset);
            auto const* end =
                reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(bytes.data() + offset + 96 + want.BytesUsed);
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
        RecordProperty("calls", std::to_string(calls));
        ASSERT_GE(calls, 8u) << "seven client records and a commit at the least";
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
                ExpectEngineRowsOnMedia();
                if (HasFailure()) return;
            }
        }
    }
};

TEST_F(ClientDedupCrashTest, EngineRowsLeadToDurableBlocksWhateverFileCallFailed) {
    Sweep({fsctl::kOpOpen, fsctl::kOpWrite, fsctl::kOpFlush, fsctl::kOpFlushDirectory, fsctl::kOpCreateDirectory},
          FXErrorUtil::kFamilyErrNo, EIO);
}

TEST_F(ClientDedupCrashTest, EngineRowsLeadToDurableBlocksWhateverDatabaseCallFailed) {
    Sweep({sidbctl::kOpSidbSubmit, sidbctl::kOpSidbCommit, sidbctl::kOpSidbCommitAndUpdateRecords,
           sidbctl::kOpSidbQueryAndInsert, sidbctl::kOpSidbAddReference, sidbctl::kOpSidbGetAddReferenceResp},
          FXErrorUtil::kFamilyMM, 53001);
}

}  // namespace
