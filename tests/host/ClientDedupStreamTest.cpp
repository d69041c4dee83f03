// DataMoverSingleInstancer through the test host with a client that deduplicates at the source: its answers (new with data, known to its cache, found by its own query, in a sealed store) and ready links back up and restore byte-identical, each block held once with its references counted, and a commit for an id the engine never made pending fails changing no row.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/crypto/ZqcHash.h"
#include "platform/sidb/AsyncMsg.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "common/ZQlog.h"
#include "tests/host/DmHost.h"
#include "tests/support/ClientAnswer.h"

namespace dmhost {
namespace {

namespace sidbctl = zqcontrol::sidb;

using zqtest::kKindCacheDb;
using zqtest::kKindOrdinary;
using zqtest::kKindSealedStore;

// The mover as a host holds it; the host keeps the archive-file offset, which a client
// answer moves on by the block it stands for unless the block's records came with it.
class ClientMover : public DataMoverSingleInstancer {
public:
    ClientMover() : DataMoverSingleInstancer(true, false) {}
    using DataMoverBaseTapeCat::m_szErrorString;
    int Write(int& afId, char const* buffer, bool& newChunk, DMDataWritten& written, unsigned long long, int& flags,
              _JobContext* ctx) override {
        int const r = DataMoverSingleInstancer::Write(afId, buffer, newChunk, written, afOffset, flags, ctx);
        auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer);
        uint32_t const type = zqbe::FromBE(h->buf_type);
        // What is read of a record stays within the length its header gives.
        std::string const data(buffer + kTagBytes, TagDataLengthNBO(h));
        if (type == kClientSignatureRecordType && data.size() >= sizeof(SIDBQueryAndInsertSignaturesResponseParam)) {
            SIDBQueryAndInsertSignaturesResponseParam p;
            std::memcpy(&p, data.data(), sizeof p);
            if (p.bInserted == 0 || (zqbe::FromBE(p.uFlags) & 0xff) == kKindSealedStore)
                afOffset += zqbe::FromBE(p.Primary.size) + uint64_t{96} * zqbe::FromBE(p.Primary.tagHeaderCount);
        } else if (type == PL_DM_SI_LINK && data.size() >= sizeof(SILinkHdr)) {
            SILinkHdr link;
            std::memcpy(&link, data.data(), sizeof link);
            afOffset += GetLinkedDataPhysicalSizeNBO(&link);
        } else if (type != PL_FS_SIGNATURE) {
            afOffset += kTagBytes + data.size();
        }
        return r;
    }
    unsigned long long afOffset = 0;
};

std::vector<char> Pattern(size_t n, unsigned seed) {
    std::vector<char> d(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& c : d) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return d;
}

// One deduplication unit: its records as the client sends them and its query.
struct Unit {
    std::vector<std::vector<char>> records;
    CPrimaryRecord query;  // host order: signature, kind, size, record count, archive file
};

Unit MakeUnit(uint32_t afId, unsigned seed) {
    Unit u;
    ZqcSHA512 hash;
    uint64_t data = 0;
    for (unsigned i = 0; i < 3; ++i) {
        std::vector<char> const bytes = Pattern(700 + 300 * i + seed, seed * 10 + i);
        std::vector<char> r = Record(PL_DATA, afId, bytes, seed * 10 + i);
        Header(r)->flags = zqbe::ToBE(TAG_FLAG_DEDUPABLE);
        hash.addData(bytes.data(), bytes.size());
        data += bytes.size();
        u.records.push_back(r);
    }
    unsigned char digest[64];
    hash.finish(digest, sizeof digest);
    SPlSignatureBuffer const sig = hostkit::MakeSignatureBuffer(3, data, digest);
    std::memcpy(u.query.signature, digest, sizeof digest);
    u.query.flags = zqbe::FromBE(sig.SignatureType) | 0x40;
    u.query.size = data;
    u.query.tagHeaderCount = 3;
    u.query.archiveFileId = afId;
    return u;
}

std::vector<char> SignatureRecord(uint32_t afId, Unit const& u) {
    SPlSignatureBuffer const sig =
        hostkit::MakeSignatureBuffer(3, u.query.size, reinterpret_cast<unsigned char const(&)[64]>(u.query.signature));
    std::vector<char> bytes(sizeof sig);
    std::memcpy(bytes.data(), &sig, sizeof sig);
    return Record(PL_FS_SIGNATURE, afId, bytes, 99);
}

std::vector<char> PayloadRecord(uint32_t afId, CPrimaryRecord const& p, CSecondaryRecord const& s, uint32_t flags,
                                bool inserted) {
    SIDBQueryAndInsertSignaturesResponseParam const r = zqtest::ClientAnswer(p, s, flags, inserted);
    std::vector<char> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    return Record(kClientSignatureRecordType, afId, bytes, 98);
}

std::vector<char> LinkRecord(uint32_t afId, CPrimaryRecord const& p) {
    SILinkHdr link;
    link.Version = 1;
    link.EngineId = kVolume;
    link.Primary = p;
    link.Secondary.archiveFileId = afId;
    ConvertByteOrder(&link);
    std::vector<char> bytes(sizeof link);
    std::memcpy(bytes.data(), &link, sizeof link);
    return Record(PL_DM_SI_LINK, afId, bytes, 97);
}

// Records compared as a restore gives them back: the archive file a block was first
// written for is not this one's.
std::vector<std::vector<char>> Comparable(std::vector<std::vector<char>> records) {
    records = Masked(std::move(records));
    for (auto& r : records) {
        Header(r)->afile_id = 0;
        Header(r)->key_ref = 0;  // the restore names the archive file it writes there
    }
    return records;
}

class ClientDedupStreamTest : public DmDedupHostTest {
protected:
    void StartJob(ClientMover& dm, _JobContext& ctx, int afId, long long jobId) {
        ASSERT_FALSE(CreateArchiveFile(afId).IsError());
        ctx.jobId = jobId;
        DMInitParams p = Params(jobId);
        p.llSignatureMode = 1;
        ASSERT_EQ(dm.Init(p, &ctx), 0) << dm.m_szErrorString;
        DMArchiveFileInit a = AfInit(afId);
        ASSERT_EQ(dm.Create(p, a, &ctx), 0);
        std::vector<char> header = FsHeaderRecord(static_cast<uint32_t>(afId), "docs/client", 1);
        ASSERT_EQ(WriteOne(dm, afId, header, &ctx), 0);
        sent.push_back(header);
    }

    // A job of the plain pipeline that stores the units.
    // The units' records hold the mover's header edits afterwards, as they were stored.
    void Seed(int afId, std::vector<Unit*> const& units) {
        ClientMover dm;
        _JobContext ctx{};
        StartJob(dm, ctx, afId, 800);
        for (Unit* u : units) {
            for (auto& r : u->records) ASSERT_EQ(WriteOne(dm, afId, r, &ctx), 0);
            std::vector<char> sig = SignatureRecord(static_cast<uint32_t>(afId), *u);
            ASSERT_EQ(WriteOne(dm, afId, sig, &ctx), 0);
        }
        ASSERT_EQ(Finish(dm, afId, &ctx), 0) << dm.m_szErrorString;
        sent.clear();
        // Blocks are read back from the mount path the media host knows them by.
        CPrimaryRecord const any = CommittedOf(*units.front());
        CYjError const e = hostkit::RegisterMountPath(static_cast<int>(any.mountPathId), kArdmesh, m_mountPath);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }

    static CPrimaryRecord CommittedOf(Unit const& u, uint64_t notId = 0) {
        std::vector<sidbctl::PrimaryRow> rows;
        EXPECT_EQ(sidbctl::ReadPrimaries(kVolume, rows), 0);
        for (auto const& r : rows)
            if (std::memcmp(r.record.signature, u.query.signature, 64) == 0 && r.record.id != notId) return r.record;
        ADD_FAILURE() << "no committed primary for the unit";
        return {};
    }

    // The source's own client asking the engine, as the pipeline asks it.
    static bool SourceAsks(CSIDBClientApi& source, CPrimaryRecord& p, CSecondaryRecord& s) {
        CQueryAndInsertAsyncMsg msg;
        msg.pPrimary = &p;
        msg.pSecondary = &s;
        EXPECT_EQ(msg.Submit(&source), 0);
        EXPECT_EQ(msg.Receive(&source, 3600), 0);
        return msg.bInsertedNew;
    }

    void Send(ClientMover& dm, _JobContext& ctx, int afId, std::vector<char>& record) {
        ASSERT_EQ(WriteOne(dm, afId, record, &ctx), 0) << dm.m_szErrorString << LogTail();
    }
    void Send(ClientMover& dm, _JobContext& ctx, int afId, std::vector<char>&& record) { Send(dm, ctx, afId, record); }
    void Expect(Unit const& u) { sent.insert(sent.end(), u.records.begin(), u.records.end()); }

    std::vector<std::vector<char>> Restore(int afId) {
        DataMoverSingleInstancer dm(true, false);
        std::vector<std::vector<char>> restored;
        if (dm.Init(ReadParams(3000 + afId), nullptr) != 0 || dm.Open(OpenParams(afId)) != 0) {
            ADD_FAILURE() << "the restore starts" << LogTail();
            return restored;
        }
        if (std::string const failed = RestoreByHeaderAndData(dm, restored); !failed.empty())
            ADD_FAILURE() << failed << LogTail();
        return restored;
    }

    static std::string LogTail() {
        std::string const all = zqtest::FileText(zqlog::kDefaultLogName);
        return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
    }

    std::vector<std::vector<char>> sent;
};

TEST_F(ClientDedupStreamTest, AClientSideStreamRestoresByteIdenticalWithEachBlockHeldOnceAndCounted) {
    constexpr int kSeedAf = 1;
    constexpr int kAf = 2;
    Unit known = MakeUnit(kSeedAf, 1);
    Unit hit = MakeUnit(kSeedAf, 2);
    Unit sealed = MakeUnit(kSeedAf, 3);
    Seed(kSeedAf, {&known, &hit, &sealed});
    CPrimaryRecord const knownRec = CommittedOf(known);
    CPrimaryRecord const hitRec = CommittedOf(hit);
    CPrimaryRecord const sealedRec = CommittedOf(sealed);

    constexpr long long kJob = 902;
    CSIDBClientApi source;
    source.SetJobId(kJob);
    ASSERT_EQ(source.ConnectByCopyId(kCopy), 0);
    ClientMover dm;
    _JobContext ctx{};
    StartJob(dm, ctx, kAf, kJob);

    // New with data: the source's query inserted it, the block follows its records.
    Unit fresh = MakeUnit(kAf, 4);
    CPrimaryRecord freshP = fresh.query;
    CSecondaryRecord freshS;
    freshS.archiveFileId = kAf;
    ASSERT_TRUE(SourceAsks(source, freshP, freshS));
    for (auto& r : fresh.records) Send(dm, ctx, kAf, r);
    Send(dm, ctx, kAf, PayloadRecord(kAf, freshP, freshS, kKindOrdinary, true));
    Expect(fresh);

    // Known to the client's cache: no data, the mover asks the engine.
    CPrimaryRecord knownQ = MakeUnit(kAf, 1).query;
    Send(dm, ctx, kAf, PayloadRecord(kAf, knownQ, CSecondaryRecord{}, kKindCacheDb, false));
    Expect(known);

    // Found by the source's own query: a reference already.
    CPrimaryRecord hitP = MakeUnit(kAf, 2).query;
    CSecondaryRecord hitS;
    hitS.archiveFileId = kAf;
    ASSERT_FALSE(SourceAsks(source, hitP, hitS));
    Send(dm, ctx, kAf, PayloadRecord(kAf, hitP, hitS, kKindOrdinary, false));
    Expect(hit);

    // In a sealed store: a new primary here, its block copied from where it lies.
    zqcontrol::Knobs::Set(sidbctl::kKnobSidbStoreAsNew, 1);
    CPrimaryRecord sealedP = MakeUnit(kAf, 3).query;
    CSecondaryRecord sealedS;
    sealedS.archiveFileId = kAf;
    ASSERT_TRUE(SourceAsks(source, sealedP, sealedS));
    zqcontrol::Knobs::Erase(sidbctl::kKnobSidbStoreAsNew);
    CPrimaryRecord fromSealed = sealedRec;
    fromSealed.id = sealedP.id;
    fromSealed.archiveFileId = kAf;
    Send(dm, ctx, kAf, PayloadRecord(kAf, fromSealed, sealedS, kKindSealedStore, false));
    Expect(sealed);

    // Ready links, more than the add-reference window holds.
    for (int i = 0; i < 11; ++i) {
        bool const k = i % 2 == 0;
        Send(dm, ctx, kAf, LinkRecord(kAf, k ? knownRec : hitRec));
        Expect(k ? known : hit);
    }
    ASSERT_EQ(Finish(dm, kAf, &ctx), 0) << dm.m_szErrorString;

    auto const restored = Comparable(Restore(kAf));
    auto const want = Comparable(sent);
    ASSERT_EQ(restored.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        ASSERT_EQ(restored[i].size(), want[i].size());
        for (size_t b = 0; b < want[i].size(); ++b)
            ASSERT_EQ(restored[i][b], want[i][b]) << "byte " << b;
    }

    std::vector<sidbctl::PrimaryRow> rows;
    ASSERT_EQ(sidbctl::ReadPrimaries(kVolume, rows), 0);
    std::map<uint64_t, uint64_t> refs;
    for (auto const& r : rows) refs[r.record.id] = r.refs;
    ASSERT_EQ(rows.size(), 5u) << "three seeded, the new one and the sealed store's copy";
    EXPECT_EQ(refs[freshP.id], 1u);
    EXPECT_EQ(refs[knownRec.id], 1u + 1u + 6u);
    EXPECT_EQ(refs[hitRec.id], 1u + 1u + 5u);
    EXPECT_EQ(refs[sealedRec.id], 1u);
    EXPECT_EQ(refs[sealedP.id], 1u);
    EXPECT_EQ(sidbctl::PendingCount(kVolume), 0u);
    for (auto const& r : rows) {
        SCOPED_TRACE("primary " + std::to_string(r.record.id));
        size_t same = 0;
        for (auto const& o : rows) same += std::memcmp(o.record.signature, r.record.signature, 64) == 0 ? 1 : 0;
        bool const isSealed = std::memcmp(r.record.signature, sealed.query.signature, 64) == 0;
        EXPECT_EQ(same, isSealed ? 2u : 1u) << "each block once in this store, the sealed one's copy apart";
    }
}

TEST_F(ClientDedupStreamTest, ACommitForAnIdTheEngineNeverMadePendingFailsAndChangesNoRow) {
    constexpr int kSeedAf = 1;
    constexpr int kAf = 2;
    Unit known = MakeUnit(kSeedAf, 1);
    Seed(kSeedAf, {&known});
    CPrimaryRecord const knownRec = CommittedOf(known);
    std::vector<sidbctl::PrimaryRow> before;
    std::vector<CSecondaryRecord> secondariesBefore;
    ASSERT_EQ(sidbctl::ReadPrimaries(kVolume, before), 0);
    ASSERT_EQ(sidbctl::ReadSecondaries(kVolume, secondariesBefore), 0);

    ClientMover dm;
    _JobContext ctx{};
    StartJob(dm, ctx, kAf, 903);
    Unit forged = MakeUnit(kAf, 5);
    CPrimaryRecord p = forged.query;
    p.id = knownRec.id + 100;  // a number the engine never gave out
    CSecondaryRecord s;
    s.archiveFileId = kAf;
    s.primaryId = p.id;
    for (auto& r : forged.records) Send(dm, ctx, kAf, r);
    Send(dm, ctx, kAf, PayloadRecord(kAf, p, s, kKindOrdinary, true));
    EXPECT_NE(Finish(dm, kAf, &ctx), 0);

    std::vector<sidbctl::PrimaryRow> after;
    std::vector<CSecondaryRecord> secondariesAfter;
    ASSERT_EQ(sidbctl::ReadPrimaries(kVolume, after), 0);
    ASSERT_EQ(sidbctl::ReadSecondaries(kVolume, secondariesAfter), 0);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(std::memcmp(&after[i].record, &before[i].record, sizeof before[i].record), 0);
        EXPECT_EQ(after[i].refs, before[i].refs);
    }
    EXPECT_EQ(secondariesAfter.size(), secondariesBefore.size());
}

}  // namespace
}  // namespace dmhost
