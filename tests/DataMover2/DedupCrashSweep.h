#pragma once
// The power-loss sweep of the dedup write tests: a job run in a forked child with file or
// database calls failing from the Nth on, or at the Nth alone (every N, sampled under a
// sanitizer), the power cut after it, and the test's checks of what survived; with the
// check every such sweep makes, that each primary the engine holds leads to its block on the
// media, framed by its tags, with its SFile-container index entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "tests/DataMover2/DedupWriteFixture.h"
#include "tests/support/FaultModes.h"
#include "tests/support/FileBytes.h"
#include "tests/support/InChild.h"

// Base is DedupWriteTest or a fixture made from it.
template <class Base>
class DedupCrashSweep : public Base {
protected:
    // One job in the child: 0 when all of it went through. A crash leaves everything open, as
    // a power cut finds it.
    virtual int Job() = 0;
    // The checks after each cut.
    virtual void ExpectAfterCut() = 0;

    // A fresh volume below the round folder and no engine yet.
    void UseRound(std::string const& round) {
        std::filesystem::remove_all(round);
        for (std::string const& db : {sidbengine::ConfigPath(), sidbengine::EnginePath(Base::kEngineId)})
            for (char const* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
        this->mountPath = round + "/mp/ZQ_MAGNETIC";
        this->volume = this->mountPath + "/V_7";
        std::filesystem::create_directories(this->volume);
        this->fsParams.Host.sPath = this->mountPath;
    }

    // What the engine holds after the cut must all be on the media.
    void ExpectCommittedPrimariesOnMedia() {
        std::vector<zqcontrol::sidb::PrimaryRow> rows;
        ASSERT_EQ(zqcontrol::sidb::ReadPrimaries(Base::kEngineId, rows), 0);
        if (rows.empty()) return;
        std::map<uint64_t, SSfileContainerIndexEntry> index;
        {
            auto reader = std::make_unique<TestStore>(&this->ctx, this->fsParams, true, 0);
            MediaFsInitParams p = this->Params(2);
            p.m_sAccessPath = this->volume;
            ASSERT_EQ(reader->Init(p, false), 0);
            MediaFSArchiveFileId_t id = this->ChunkId(Base::kChunk);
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
            SDataBlock want = this->Unit(p.signature[0] / 31);
            uint32_t const sfile = static_cast<uint32_t>(p.objMetaOffset >> 32);
            uint32_t const offset = static_cast<uint32_t>(p.objMetaOffset);
            auto const bytes = zqtest::FileBytes(this->SFile(Base::kChunk, static_cast<int>(sfile)));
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
        UseRound(this->Home() + "/clean");
        uint64_t calls = 0;
        int const status = zqtest::CountCallsInChild(ops, [&] { return Job(); }, calls);
        EXPECT_EQ(status, 0) << "the job runs clean";
        return calls;
    }

    // least: the calls a clean run makes at the least, why: what they are.
    void Sweep(std::vector<std::string> const& ops, uint32_t family, int64_t code, uint64_t least,
               char const* why) {
        uint64_t const calls = CleanCalls(ops);
        this->RecordProperty("calls", std::to_string(calls));
        ASSERT_GE(calls, least) << why;
        std::string const round = this->Home() + "/round";
        for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
            for (uint64_t n : zqtest::FaultLoopNths(calls, static_cast<size_t>(&mode - zqtest::kFaultModes))) {
                SCOPED_TRACE(std::string(mode.name) + ", n = " + std::to_string(n));
                UseRound(round);
                zqcontrol::fs::PowerLoss::Track(this->Home());
                int const status = zqtest::InChild([&] {
                    mode.plan(ops, n, family, code, std::nullopt);
                    return Job();
                });
                zqcontrol::fs::PowerLoss::Cut();
                zqcontrol::fs::PowerLoss::Stop();
                ASSERT_NE(status, 255) << "the child crashed";
                ExpectAfterCut();
                if (this->HasFailure()) return;
            }
        }
    }
};
