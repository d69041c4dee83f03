// DataMoverSingleInstancerSigQuery, the readless copy's signature queries: initialisation and its fall-back to link checks, the high-latency threshold, links sent and answers matched to them, the substitutes' records, and the hand-over to the query object.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/AsyncLinkCheckMsg.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "common/DmJobTypes.h"
#include "platform/base/YjError.h"
#include "platform/base/ZqByteOrder.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/AsyncMsg.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "platform/sidb/SignatureQuery.h"
#include "tests/support/FileBytes.h"
#include "tests/support/SidbBlock.h"
#include "tests/support/ZqTestEnv.h"

namespace {

namespace ctl = zqcontrol::sidb;
using zqcontrol::Recorder;

constexpr uint32_t kEngine = 3;
constexpr int64_t kSigQueryJob = 70;
// A location with 7 in the upper 32 bits and 96 in the lower. The cast must come before the shift,
// since shifting a 32-bit value by 32 places is undefined.
constexpr uint64_t kLocation = (uint64_t{7} << 32) | 96;

// Opens up the mover members that the signature query works on. The tests set the inputs directly,
// such as the latency and cache flags, and then read back the lists, counters and threshold that
// the calls leave behind.
class SigQueryMover : public DataMoverSingleInstancer {
public:
    SigQueryMover() : DataMoverSingleInstancer(true, false) {}
    int ErrorCode() const { return getErrorCode(); }
    using DataMoverBaseTapeCat::m_iJobType;
    using DataMoverBaseTapeCat::m_iMode;
    using DataMoverBaseTapeCat::m_jobContext;
    using DataMoverBaseTapeCat::m_LastTagheaderHBO;
    using DataMoverBaseTapeCat::m_nCurrentAFileId;
    using DataMoverSingleInstancer::m_bHighLatency;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_bThresholdFromSource;
    using DataMoverSingleInstancer::m_bUseCacheDb;
    using DataMoverSingleInstancer::m_bUseLookAhead;
    using DataMoverSingleInstancer::m_nCurAfId;
    using DataMoverSingleInstancer::m_nLookAheadLinkSlots;
    using DataMoverSingleInstancer::m_nQueryArchiveFileId;
    using DataMoverSingleInstancer::m_nSignatureCommitThreshold;
    using DataMoverSingleInstancer::m_nSignaturesSinceCommit;
    using DataMoverSingleInstancer::m_nSIMode;
    using DataMoverSingleInstancer::m_pCurLinkCheckMsg;
    using DataMoverSingleInstancer::m_pSignatureQuery;
    using DataMoverSingleInstancer::m_QueryPropList;
    using DataMoverSingleInstancer::m_SigRespList;
};

// Returns the whole log as it stands. SetUp removes the file, so a test sees its own lines only,
// but within one test the lines of earlier steps are still there.
std::string SigQueryProgramLog() { return zqtest::FileText("DrReader.log"); }

// The uncompressed size is set here so that the answer test can follow it from the link through
// the query and back.
CPrimaryRecord Block(int sig) {
    CPrimaryRecord p = zqtest::SidbBlock(sig);
    p.uncompressedSize = 1500;
    return p;
}

// A link tag of the block as read from a chunk metadata file: both parts in network order.
struct BlockLink {
    _PIPE_LINE_TAG_HEADER tag{};
    SILinkHdr link;
    BlockLink(CPrimaryRecord const& block, uint32_t afId) {
        // Copies eight bytes: the seven letters and the terminating zero, which is part of the
        // magic.
        std::memcpy(tag.magic, "TAGHD01", 8);
        tag.buf_type = zqbe::ToBE(PL_DM_SI_LINK);
        tag.data_size = zqbe::ToBE(static_cast<uint32_t>(sizeof(SILinkHdr)));
        tag.afile_id = zqbe::ToBE(afId);
        link.Primary = block;
        link.Primary.id = 4242;  // the source's id: the target knows the block by signature
        // Kind 1 with an extra bit, 0x81 in all. The query for this link is later seen with 0x41,
        // so the kind is carried over and the 0x80 bit is not.
        link.Primary.flags = 0x80 | 1;
        link.Secondary.id = 4343;
        // The link is filled in host order and converted as a whole, so this must stay the last
        // step. A field set after it would go out in the wrong byte order.
        ConvertByteOrder(&link);
    }
};

class ReadlessSigQueryTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        zqcontrol::Clock::SetScaled(1000);
        std::remove("DrReader.log");
        sidbengine::EngineConfig c;
        c.engineId = kEngine;
        // Copy 11 and engine 3 lead to the same engine. Stored connects by the copy and the mover
        // by the store id, which is why blocks committed by the one are found by the queries of
        // the other.
        c.copyIds = {11};
        ASSERT_EQ(sidbengine::DefineEngine(c), 0);
        mover = Fresh();
    }
    void TearDown() override {
        // The mover gives its query object back when it is destroyed, so it has to go while the
        // test environment is still up.
        mover.reset();
        ZqTestEnv::TearDown();
    }

    // A readless aux copy mover whose signature query is not yet initialised, so that tests can
    // still change its flags before calling InitializeSignatureQuery.
    static std::unique_ptr<SigQueryMover> Fresh() {
        auto m = std::make_unique<SigQueryMover>();
        m->m_jobContext.jobId = kSigQueryJob;
        m->m_iJobType = DmJobType::kAuxCopy;
        m->m_bReadlessMode = true;
        m->m_bNewReadless = true;
        m->setSIDBStoreId(kEngine);
        return m;
    }

    // Stores the block in the target engine: new, then committed at kLocation.
    static CPrimaryRecord Stored(CPrimaryRecord const& block) {
        CSIDBClientApi api;
        api.SetJobId(1);
        EXPECT_EQ(api.ConnectByCopyId(11), 0);
        CPrimaryRecord p = block;
        CSecondaryRecord s;
        // The message works through pointers to the two local records. They must outlive Receive,
        // and the primary's id is read for the commit only after Receive has returned.
        CQueryAndInsertAsyncMsg msg;
        msg.pPrimary = &p;
        msg.pSecondary = &s;
        EXPECT_EQ(msg.Submit(&api), 0);
        EXPECT_EQ(msg.Receive(&api, 3600), 0);
        std::vector<SIDBCommitPrimaryData> const list{{p.id, kLocation}};
        EXPECT_EQ(api.CommitPrimaryRecords(&list, true), 0);
        p.objMetaOffset = kLocation;
        return p;
    }

    // The tag and link live only for this call. The answers checked later still carry them, so the
    // mover has to keep its own copies when it accepts a link.
    int Send(CPrimaryRecord const& block, uint32_t afId = 9) {
        BlockLink l(block, afId);
        return mover->SubmitLinkForSignatureQuery(&l.tag, &l.link);
    }

    // Every answer still to come, in the order the reader gets them.
    std::vector<CAsyncLinkCheckMsg> Drain() {
        std::vector<CAsyncLinkCheckMsg> out;
        // Flushing comes first so that queries still being gathered are sent. Then 1 means that an
        // answer was delivered, 0 that none is left, and a negative value fails the test and ends
        // the loop.
        mover->MarkSignatureQueryForFlush();
        for (;;) {
            CAsyncLinkCheckMsg* a = nullptr;
            int const rc = mover->CheckSignatureQueryresponse(a);
            EXPECT_GE(rc, 0);
            if (rc != 1) break;
            out.push_back(*a);
        }
        return out;
    }

    std::unique_ptr<SigQueryMover> mover;
};

// Whenever no query object is ready the flag is cleared, so that the chunk checks its links
// instead and no link is taken without an answer to deliver.
TEST_F(ReadlessSigQueryTest, WithoutAReadyQueryObjectTheChunkFallsBackToLinkChecks) {
    // A missing query object is not always an error. The synthetic full jobs return 0 without
    // creating one, and a target with new readless off returns 0 with an object that is not ready.
    // Only the failed initialisation gives -1.
    struct Case {
        char const* name;
        int jobType;
        bool off;      // the target answers 12
        int64_t fault; // the initialisation fails with this
        int rc;
        bool created;
    } const cases[] = {
        {"aux copy", DmJobType::kAuxCopy, false, 0, 0, true},
        {"new readless off", DmJobType::kAuxCopy, true, 0, 0, true},
        {"failed initialise", DmJobType::kAuxCopy, false, 53090, -1, true},
        {"synthetic full", DmJobType::kSynthFull, false, 0, 0, false},
        {"synthetic full 114", DmJobType::kSynthFullB, false, 0, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        mover = Fresh();
        mover->m_iJobType = c.jobType;
        if (c.off) zqcontrol::Knobs::Set(ctl::kKnobSQueryNewReadlessOff, 1);
        if (c.fault) zqcontrol::Faults::FailNth(ctl::kOpSQueryInitialize, 1, FXErrorUtil::kFamilyMM, c.fault);
        EXPECT_EQ(mover->InitializeSignatureQuery(mover->m_bNewReadless), c.rc);
        // Ready needs all three: a return of 0, a target that supports the queries, and an object
        // that was created. Testing the return code alone would take two kinds of fall-back for
        // success.
        bool const ready = c.rc == 0 && !c.off && c.created;
        EXPECT_EQ(mover->m_bNewReadless, ready);
        EXPECT_EQ(mover->m_bThresholdFromSource, ready);
        EXPECT_EQ(mover->m_pSignatureQuery != nullptr, c.created);
        if (c.fault) {
            EXPECT_EQ(mover->ErrorCode(), c.fault);
        }
        // A link given to a query object that cannot answer it is refused, not swallowed.
        EXPECT_EQ(Send(Block(1)) == 0, ready);
        EXPECT_EQ(mover->m_QueryPropList.size(), ready ? 1u : 0u);
        // Knobs and faults outlast the mover, so they are removed before the next row.
        zqcontrol::Knobs::Erase(ctl::kKnobSQueryNewReadlessOff);
        zqcontrol::Faults::Clear();
    }
    EXPECT_NE(SigQueryProgramLog().find("New-Readless is disabled here... "), std::string::npos);
    EXPECT_NE(SigQueryProgramLog().find("[called for Synthfull. nothing to do, returnig....]"), std::string::npos);
    // Ready or not, the object goes back with the mover.
    Recorder::Clear();
    // This assignment destroys the mover of the last table row after the recorder was cleared.
    // That row creates no query object, so nothing of it is counted below. A last row that did
    // create one would add a second release.
    mover = Fresh();
    zqcontrol::Knobs::Set(ctl::kKnobSQueryNewReadlessOff, 1);
    EXPECT_EQ(mover->InitializeSignatureQuery(mover->m_bNewReadless), 0);
    mover.reset();
    EXPECT_EQ(Recorder::Count(ctl::kOpSQueryRelease), 1u);
}

TEST_F(ReadlessSigQueryTest, HighLatencyRaisesTheThresholdOnceAndTheThresholdRecordCarriesIt) {
    // The raise is 100 on top of the base: 4096 becomes 4196, and a registry value of 500 becomes
    // 600. It applies only with both high latency and a cache database. Without the cache database
    // the high-latency flag is switched off, and the threshold stays 4096 even with 500 in the
    // registry.
    struct Case {
        char const* name;
        bool highLatency;
        bool cacheDb;
        long registry;  // CLDEDUPSIDBCommitThreshold; 0 = absent
        bool highLatencyAfter;
        uint32_t threshold;
    } const cases[] = {
        {"default", true, true, 0, true, 4196},
        {"from the registry", true, true, 500, true, 600},
        {"no cache database", true, false, 500, false, 4096},
        {"not high latency", false, true, 500, false, 4096},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::Clear();
        ZQPlatformInfo info;
        if (c.registry) {
            ASSERT_NE(info.setNumber(ZqRegNames::kCargohost, "CLDEDUPSIDBCommitThreshold",
                                     static_cast<unsigned long>(c.registry)),
                      0);
        }
        mover = Fresh();
        mover->m_bHighLatency = c.highLatency;
        mover->m_bUseCacheDb = c.cacheDb;
        mover->m_nCurAfId = 31;
        // Initialising twice stands for two chunks of one stream. The second call must leave the
        // threshold alone, so 4196 does not grow to 4296, and must reuse the query object, so one
        // initialisation is recorded.
        for (int chunk = 0; chunk < 2; ++chunk) ASSERT_EQ(mover->InitializeSignatureQuery(mover->m_bNewReadless), 0);
        EXPECT_TRUE(mover->m_bNewReadless);
        EXPECT_EQ(mover->m_bHighLatency, c.highLatencyAfter);
        EXPECT_EQ(mover->m_nSignatureCommitThreshold, c.threshold);
        auto const inits = Recorder::Calls(ctl::kOpSQueryInitialize);
        ASSERT_EQ(inits.size(), 1u);
        // Without high latency the query object is given 0, while the threshold record checked
        // further down still carries the mover's 4096.
        uint32_t const sent = c.highLatencyAfter ? c.threshold : 0;
        EXPECT_NE(inits[0].detail.find("store=3 copy=0 job=70 "), std::string::npos) << inits[0].detail;
        EXPECT_NE(inits[0].detail.find("cacheDb=" + std::to_string(c.cacheDb ? 1 : 0) + " "), std::string::npos);
        EXPECT_NE(inits[0].detail.find("notHighLatency=" + std::to_string(c.highLatencyAfter ? 0 : 1) +
                                       " threshold=" + std::to_string(sent) + " timeout=1800 "),
                  std::string::npos)
            << inits[0].detail;
        EXPECT_NE(inits[0].detail.find("area=yes"), std::string::npos);

        _PIPE_LINE_TAG_HEADER tag;
        ASSERT_EQ(mover->BuildThresholdTagNBO(&tag), 0);
        EXPECT_EQ(zqbe::FromBE(tag.buf_type), kClientSignatureRecordType);
        EXPECT_EQ(zqbe::FromBE(tag.data_size), 240u);
        EXPECT_EQ(zqbe::FromBE(tag.afile_id), 31u);
        char rec[240];
        // The record has the 240 bytes announced by its tag, with its type in the first four bytes
        // and the threshold at offset 216. A buffer one byte shorter is refused, not partly
        // filled.
        ASSERT_EQ(mover->ReadThresholdRecord(rec, sizeof rec), 240);
        EXPECT_EQ(zqbe::Load<uint32_t>(rec), 0x300u);
        EXPECT_EQ(zqbe::Load<uint32_t>(rec + 216), c.threshold);
        EXPECT_EQ(mover->ReadThresholdRecord(rec, 239), -1);
        // The registry value would otherwise still be there for the rows that expect none.
        info.deleteValue(ZqRegNames::kCargohost, "CLDEDUPSIDBCommitThreshold");
    }
}

TEST_F(ReadlessSigQueryTest, AnswersComeToTheReaderWithTheirLinksAndTheSubstituteRecord) {
    CPrimaryRecord const a = Stored(Block(1));
    CPrimaryRecord const b = Block(2);
    ASSERT_EQ(mover->InitializeSignatureQuery(mover->m_bNewReadless), 0);
    mover->m_nCurrentAFileId = 9;
    ASSERT_EQ(Send(a), 0);
    // Set for the second link only. Its query then carries archive file 44, while the tag that
    // comes back with the answer keeps the link's own 9.
    mover->m_nQueryArchiveFileId = 44;
    ASSERT_EQ(Send(b), 0);
    mover->m_nQueryArchiveFileId = 0;
    // The known block again under another archive file: the same signature must be answered a
    // second time and paired with this link, not with the first one.
    ASSERT_EQ(Send(a, 10), 0);
    EXPECT_EQ(mover->m_nSignaturesSinceCommit, 3u);

    std::vector<CAsyncLinkCheckMsg> const got = Drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(mover->m_nSignaturesSinceCommit, 0u);
    EXPECT_TRUE(mover->m_QueryPropList.empty());
    uint32_t const exists[] = {1, 0, 1};
    uint32_t const afIds[] = {9, 9, 10};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].SigResp.uQueryId, i);
        EXPECT_EQ(got[i].uExists, exists[i]);
        EXPECT_EQ(got[i].nErrorCode, 0);
        EXPECT_EQ(zqbe::FromBE(got[i].TagHdrNBO.afile_id), afIds[i]);
        // The kept link is still in network order, so a copy is converted before its id is read.
        // Finding 4242 shows that the link came back as the source wrote it, whatever id the
        // target uses.
        CPrimaryRecord sent = got[i].LinkNBO.Primary;
        ConvertByteOrder(&sent);
        EXPECT_EQ(sent.id, 4242u);
        EXPECT_EQ(std::memcmp(&got[i].Primary, &got[i].SigResp.Primary, sizeof got[i].Primary), 0);
    }
    // The answer names the block by the target engine's id, which is what a substitute must refer
    // to in place of the source's 4242.
    EXPECT_EQ(got[0].Primary.id, a.id);
    EXPECT_EQ(got[0].SigResp.Secondary.primaryId, a.id);
    // The unknown block's query, as the database got it: the link's kind with the query
    // flag, the query's archive file, the link's sizes.
    EXPECT_EQ(got[1].SigResp.uStatus1, 1);
    // The link went out with 0x81. Its kind 1 stays, 0x80 is dropped and the query flag 0x40 is
    // added, which makes 0x41.
    EXPECT_EQ(got[1].Primary.flags, 0x41u);
    EXPECT_EQ(got[1].Primary.archiveFileId, 44u);
    EXPECT_EQ(got[1].Primary.size, 1000u);
    EXPECT_EQ(got[1].Primary.tagHeaderCount, 2u);
    EXPECT_EQ(got[1].Primary.uncompressedSize, 1500u);
    // The source's id must not leak into the query, so an unknown block comes back with no id at
    // all.
    EXPECT_EQ(got[1].Primary.id, 0u);

    // The known block's substitute: a client-side dedup record built from the answer.
    CAsyncLinkCheckMsg current = got[0];
    // The mover is pointed at a local copy. The two refused reads below, one for the wrong tag
    // type and one for the wrong length, must leave the pointer in place, since the third read
    // still needs it.
    mover->m_pCurLinkCheckMsg = &current;
    char rec[240];
    mover->m_LastTagheaderHBO.buf_type = PL_DM_SI_LINK;
    EXPECT_EQ(mover->ReadCLDedupInfo(rec, 240), -1);
    mover->m_LastTagheaderHBO.buf_type = kClientSignatureRecordType;
    EXPECT_EQ(mover->ReadCLDedupInfo(rec, 208), -1);
    ASSERT_EQ(mover->ReadCLDedupInfo(rec, 240), 240);
    char want[240];
    SIDBQueryAndInsertSignaturesResponseParam r;
    // The expected record is put together from the same answer by the query class's own builder,
    // with the query id passed in the flags field.
    r.uFlags = current.SigResp.uQueryId;
    r.Primary = current.SigResp.Primary;
    r.Secondary = current.SigResp.Secondary;
    CSignatureQuery::BuildCLDedupRecord(r, want);
    EXPECT_EQ(std::memcmp(rec, want, sizeof rec), 0);
    EXPECT_EQ(mover->m_pCurLinkCheckMsg, nullptr);
    EXPECT_EQ(mover->m_nSIMode, 3);
    // The successful read used up the current message, so a second read has nothing to build from
    // and is refused.
    EXPECT_EQ(mover->ReadCLDedupInfo(rec, 240), -1);

    // The headers in front of a substitute, byte for byte: all zero but the magic, the type,
    // the data size, the archive file and, for a signature, the deduplicable flag.
    using Build = std::function<int(_PIPE_LINE_TAG_HEADER*)>;
    struct Tag {
        char const* name;
        Build build;
        uint32_t type;
        uint32_t size;
        uint32_t flags;
    } const tags[] = {
        {"client-side dedup", [&](_PIPE_LINE_TAG_HEADER* t) { return mover->BuildCLDedupTagNBO(0x01020304, t); },
         0x142, 240, 0},
        {"signature", [&](_PIPE_LINE_TAG_HEADER* t) { return mover->BuildQuerySignatureTagNBO(0x01020304, t); },
         0x140, 88, 1},
        {"threshold", [&](_PIPE_LINE_TAG_HEADER* t) { return mover->BuildThresholdTagNBO(t); }, 0x142, 240, 0},
    };
    // The threshold header takes its archive file from the mover and has no parameter for it. The
    // value has four different bytes, so a wrong byte order cannot go unseen.
    mover->m_nCurAfId = 0x01020304;
    for (Tag const& t : tags) {
        SCOPED_TRACE(t.name);
        unsigned char got[96];
        // The filler makes any byte that a builder leaves unwritten differ from the expected zero.
        std::memset(got, 0xEE, sizeof got);
        ASSERT_EQ(t.build(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(got)), 0);
        unsigned char want[96] = {'T', 'A', 'G', 'H', 'D', '0', '1', 0};
        // Writes a value with its highest byte first, independently of the conversion helpers. For
        // 0x142 at offset 32 the bytes are 00 00 01 42.
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) want[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
        };
        put(32, t.type);
        put(36, t.size);
        put(44, 0x01020304);
        put(72, t.flags);
        EXPECT_EQ(0, std::memcmp(got, want, sizeof want));
    }
}

TEST_F(ReadlessSigQueryTest, AnAnswerWithoutItsLinkFailsTheCollection) {
    ASSERT_EQ(mover->InitializeSignatureQuery(mover->m_bNewReadless), 0);
    ASSERT_EQ(Send(Block(1)), 0);
    ASSERT_EQ(Send(Block(2)), 0);
    // The first query's link is gone.
    mover->m_QueryPropList.pop_front();
    mover->MarkSignatureQueryForFlush();
    // Starts as a non-null value that is never followed, so that the null check below proves the
    // failing call reset it.
    CAsyncLinkCheckMsg* a = reinterpret_cast<CAsyncLinkCheckMsg*>(&a);
    EXPECT_EQ(mover->CheckSignatureQueryresponse(a), -1);
    EXPECT_EQ(a, nullptr);
    EXPECT_NE(SigQueryProgramLog().find("Query Message detail not found - 0"), std::string::npos) << SigQueryProgramLog();
    EXPECT_NE(SigQueryProgramLog().find("Prop not found in the Msg-Prop list (0)"), std::string::npos);
    // The next answer still finds its own link.
    ASSERT_EQ(mover->CheckSignatureQueryresponse(a), 1);
    EXPECT_EQ(a->SigResp.uQueryId, 1u);
}

TEST_F(ReadlessSigQueryTest, FailedSendsAndCollectionsSetTheErrorAndLoseNoLink) {
    ASSERT_EQ(mover->InitializeSignatureQuery(mover->m_bNewReadless), 0);
    zqcontrol::Faults::FailNth(ctl::kOpSQueryQuerySignaturesAsync, 1, FXErrorUtil::kFamilyMM, 53036);
    EXPECT_EQ(Send(Block(1)), -1);
    EXPECT_EQ(mover->ErrorCode(), 53036);
    // A link whose query was never sent must not stay in the list or count towards the commit
    // threshold, as no answer would come to remove it.
    EXPECT_TRUE(mover->m_QueryPropList.empty());
    EXPECT_EQ(mover->m_nSignaturesSinceCommit, 0u);
    EXPECT_NE(SigQueryProgramLog().find("QuerySignaturesAsync Failed (53036)"), std::string::npos);

    ASSERT_EQ(Send(Block(1)), 0);
    zqcontrol::Faults::FailNth(ctl::kOpSQueryGetPendingResponses, 1, FXErrorUtil::kFamilyMM, 53013);
    mover->MarkSignatureQueryForFlush();
    CAsyncLinkCheckMsg* a = nullptr;
    EXPECT_EQ(mover->CheckSignatureQueryresponse(a), -1);
    EXPECT_EQ(mover->ErrorCode(), 53013);
    EXPECT_NE(SigQueryProgramLog().find("Async Link Check failed"), std::string::npos);
    // The query is still outstanding and its link still kept: the cleanup collects it.
    EXPECT_EQ(mover->m_QueryPropList.size(), 1u);
    // The fault was for one call, so the cleanup can collect the outstanding answer and empty both
    // lists. A later flush request with nothing outstanding still returns 0.
    EXPECT_EQ(mover->CleanupSignatureQuery(), 0);
    EXPECT_TRUE(mover->m_QueryPropList.empty());
    EXPECT_TRUE(mover->m_SigRespList.empty());
    EXPECT_EQ(mover->m_nSignaturesSinceCommit, 0u);
    EXPECT_EQ(mover->MarkSignatureQueryForFlush(), 0);
}

TEST_F(ReadlessSigQueryTest, CountersQuitAndReleaseReachTheQueryObject) {
    ASSERT_EQ(mover->InitializeSignatureQuery(mover->m_bNewReadless), 0);
    // Drops the calls made while initialising, so that the counts below come from the counter
    // update, the quit and the release alone.
    Recorder::Clear();
    mover->m_iMode = 2;
    mover->m_bUseLookAhead = false;
    mover->UpdatePerfCounters(nullptr, 0);
    EXPECT_EQ(Recorder::Count(ctl::kOpSQueryUpdatePerfCounters), 1u);
    mover->SetQuitFlag();
    EXPECT_EQ(Recorder::Count(ctl::kOpSQueryQuit), 1u);
    mover.reset();
    auto const released = Recorder::Calls(ctl::kOpSQueryRelease);
    ASSERT_EQ(released.size(), 1u);
    // The detail shows the state at release: quitting does not undo the initialisation, and the
    // object is given back once, still ready.
    EXPECT_EQ(released[0].detail, "ready");
}

}  // namespace
