#pragma once
// A deduplicating mover on the write side with its ring, fed records as a client that
// deduplicates at the source sends them, over the store and engine of DedupWriteFixture.h,
// with the source's own client of the same job.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/DmEventIds.h"
#include "platform/base/YjCRC.h"
#include "platform/base/ZqTime.h"
#include "tests/DataMover2/DedupWriteFixture.h"
#include "tests/support/ClientAnswer.h"
#include "tests/support/FileBytes.h"

namespace sidbctl = zqcontrol::sidb;

using zqtest::kKindCacheDb;
using zqtest::kKindOrdinary;
using zqtest::kKindSealedStore;
inline constexpr int kRing = 8;

class ClientMover : public StoreMover {
public:
    using StoreMover::StoreMover;
    ~ClientMover() override { m_InsertQ.SetApiPtr(nullptr); }
    // The chunk always has room: the records stay with the chunk under test.
    int checkMediaSpaceAndSpanIfNeeded(int const&, long const&, bool&, bool) override { return 0; }

    // The ring and the windows as the media object sets them up.
    void Ring() {
        m_iSignatureMode = 1;
        m_nDedupBlockSize = 1u << 20;
        m_nMaxDedupBufSize = 3u << 20;
        m_BlkQ.vBlocks.resize(kRing);
        for (int i = 0; i < kRing; ++i) m_BlkQ.vBlocks[static_cast<size_t>(i)].Index = i;
        m_InsertQ.Initialize(kRing);
        m_InsertQ.SetApiPtr(m_pSidbApi.get());
        m_nMaxAddRefQueueLen = 8;
        m_ullItemAfOffset = 4096;
    }
    void SetCloud(bool on) { m_bCloud = on; }

    using DataMoverBaseTapeCat::m_iJobType;
    using DataMoverBaseTapeCat::m_iPendingReason;
    using DataMoverSingleInstancer::m_AddRefList;
    using DataMoverSingleInstancer::m_BlkQ;
    using DataMoverSingleInstancer::m_nMaxAddRefQueueLen;
    using DataMoverSingleInstancer::m_nMaxDedupBufSize;
    using DataMoverSingleInstancer::m_pCurBlk;
    using DataMoverSingleInstancer::m_ullItemAfOffset;
    using DataMoverSingleInstancer::m_vCommitAndUpdate;
    using DataMoverSingleInstancer::OnPlFsCLDedupSignature;
    using DataMoverSingleInstancer::WaitAddRefQueue;
    using DataMoverSingleInstancer::Write;
};

inline uint64_t Crc64(CPrimaryRecord const& p) {
    CYjCRC64 crc;
    crc.UpdateCRC64(p.signature, sizeof p.signature);
    return crc.GetCRC64();
}

class ClientDedupTest : public DedupWriteTest {
protected:
    void StartClient(bool cloud = false) { ASSERT_EQ(SetUpClient(cloud), 0) << LogTail(); }

    // The engine, the store with its chunk, the mover with its ring and the source's client;
    // 0, or the step that failed. No test assertion: a crash test's child runs it under faults.
    int SetUpClient(bool cloud = false) {
        SetRegNumber("MaxSFileContainerItems", 1);
        if (DefineTheEngine() != 0) return 1;
        if (!CreateChunk(cloud)) return 2;
        auto m = std::make_unique<ClientMover>(cloud, ctx);
        auto api = JobClient();
        if (!api) return 3;
        if (!Wire(*m, std::move(api), cloud, 612)) return 4;
        m->Ring();
        cm = m.get();
        mover = std::move(m);
        // The sealed-store read opens the mount path as its user.
        if (int const r = AddMountPathAsUser(*cm)) return 4 + r;
        // The source's own client: the same job, so its pending rows are the mover's to commit.
        source.SetJobId(70);
        return source.ConnectByCopyId(11) != 0 ? 7 : 0;
    }

    // Stores a block through the ring's path and commits it (a new copy even when known,
    // with asNew).
    SDataBlock Stored(int sig, bool asNew = false) {
        SDataBlock b = Unit(sig);
        if (asNew) zqcontrol::Knobs::Set(sidbctl::kKnobSidbStoreAsNew, 1);
        EXPECT_EQ(Pass(b), 0);
        zqcontrol::Knobs::Erase(sidbctl::kKnobSidbStoreAsNew);
        EXPECT_TRUE(b.bIsNew);
        EXPECT_EQ(mover->FlushAndUpdateDDB(), 0);
        return b;
    }

    // What the source's client answers for a block (the engine makes a new one pending).
    SDataBlock SourceAsks(int sig, bool asNew = false) {
        SDataBlock b = Unit(sig);
        if (asNew) zqcontrol::Knobs::Set(sidbctl::kKnobSidbStoreAsNew, 1);
        CQueryAndInsertAsyncMsg msg;
        msg.pPrimary = &b.Primary;
        msg.pSecondary = &b.Secondary;
        EXPECT_EQ(msg.Submit(&source), 0);
        EXPECT_EQ(msg.Receive(&source, 3600), 0);
        zqcontrol::Knobs::Erase(sidbctl::kKnobSidbStoreAsNew);
        b.bIsNew = msg.bInsertedNew;
        return b;
    }

    static SIDBQueryAndInsertSignaturesResponseParam Payload(CPrimaryRecord const& p, CSecondaryRecord const& s,
                                                             uint32_t flags, bool inserted) {
        return zqtest::ClientAnswer(p, s, flags, inserted);
    }

    static std::vector<char> RecordOf(uint32_t type, void const* data, size_t size) {
        std::vector<char> rec(96 + size);
        _PIPE_LINE_TAG_HEADER const h = MakeTagHeader(type, static_cast<uint32_t>(size), kAf);
        std::memcpy(rec.data(), &h, sizeof h);
        std::memcpy(rec.data() + 96, data, size);
        return rec;
    }

    int WriteRecord(std::vector<char> const& rec) {
        int af = kAf;
        bool newChunk = false;
        DMDataWritten written{};
        int flags = 0;
        return cm->Write(af, rec.data(), newChunk, written, afOffset, flags, &ctx);
    }
    int WritePayload(SIDBQueryAndInsertSignaturesResponseParam const& payload) {
        return WriteRecord(RecordOf(kClientSignatureRecordType, &payload, sizeof payload));
    }
    // The client's data records of a block, as it sends them before the answer.
    int WriteData(SDataBlock const& b) {
        char const* p = const_cast<SDataBlock&>(b).Buffer.Ptr();
        for (uint32_t at = 0; at < b.BytesUsed;) {
            auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(p + at);
            uint32_t const len = 96 + zqbe::FromBE(h->data_size);
            if (int const r = WriteRecord(std::vector<char>(p + at, p + at + len)); r != 0) return r;
            at += len;
        }
        return 0;
    }
    // A link as a client sends it: the records it knows, any version and engine.
    int WriteLink(CPrimaryRecord p, CSecondaryRecord s, uint32_t version = 1, uint32_t engine = kEngineId) {
        SILinkHdr link;
        link.Version = version;
        link.EngineId = engine;
        link.Primary = p;
        link.Secondary = s;
        ConvertByteOrder(&link);
        return WriteRecord(RecordOf(PL_DM_SI_LINK, &link, sizeof link));
    }

    sidbctl::PrimaryRow Row(uint64_t id) {
        for (auto const& r : Committed())
            if (r.record.id == id) return r;
        ADD_FAILURE() << "no committed primary " << id;
        return {};
    }

    std::vector<char> StoredBytes(CPrimaryRecord const& p) {
        auto const bytes = zqtest::FileBytes(SFile(static_cast<int64_t>(p.chunkId), static_cast<int>(p.objMetaOffset >> 32)));
        size_t const at = static_cast<uint32_t>(p.objMetaOffset) + 96;
        size_t const n = p.size + 96 * uint64_t{p.tagHeaderCount};
        if (bytes.size() < at + n) return {};
        return std::vector<char>(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
    }
    static std::vector<char> BytesOf(SDataBlock const& b) {
        char const* p = const_cast<SDataBlock&>(b).Buffer.Ptr();
        return std::vector<char>(p, p + b.BytesUsed);
    }

    ClientMover* cm = nullptr;
    CSIDBClientApi source;
    unsigned long long afOffset = 4096;
};
