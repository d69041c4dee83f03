// DataMoverSingleInstancer reading for a readless copy: links of blocks the target store knows come back as substitutes in chunk metadata order, the rest as data, with the substitutes' accounting and byte layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "formats/SIRecords.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/base/ZqAssert.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "tests/host/DmHost.h"

namespace dmhost {
namespace {

using namespace dedupread;

// The target stores of copies: each an engine of its own, serving the copy of its id.
constexpr uint32_t kTargetEngine = 77;
// Backup writes this one archive file, and ReadRecord and ReadOne look the same id up in the
// mover's chunk info to measure offsets, so writer and reader have to agree on it.
constexpr int kAfId = 1;

// The using-declarations open the mover's state to the tests. They set by hand the switches a host
// would set, between Init and Open, and afterwards read back what the mover did to those switches,
// its link queue and its counters.
class ReadlessSiMover : public dedupread::RecordingSiMover {
public:
    using DataMoverBaseTapeCat::m_chunkInfo;
    using DataMoverBaseTapeCat::m_iCopyId;
    using DataMoverBaseTapeCat::SetRestoreTypeIndex;
    using DataMoverBaseTapeCat::m_LastTagheaderHBO;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverBaseTapeCat::SetDataMoverJobMode;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bProcessingLink;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_bReadlessSuspended;
    using DataMoverSingleInstancer::m_pCurLinkCheckMsg;
    using DataMoverSingleInstancer::m_pLinkCheckQ;
    using DataMoverSingleInstancer::m_bHighLatency;
    using DataMoverSingleInstancer::m_bThresholdSent;
    using DataMoverSingleInstancer::m_bUseCacheDb;
    using DataMoverSingleInstancer::m_uCurEngineId;
    using DataMoverSingleInstancer::m_ullLinkBytesRead;
    using DataMoverSingleInstancer::m_ullLinksSent;
    using DataMoverSingleInstancer::m_ullMaxChunkSize;
};

// Gives a view into the record's own bytes, not a copy, so the pointer is good only while the
// vector lives and is not resized. The fields stay in network byte order and need FromBE or an NBO
// helper.
_PIPE_LINE_TAG_HEADER const* Hdr(std::vector<char> const& r) {
    return reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data());
}

// Copies the link out from behind the tag header, so alignment in the buffer does not matter.
// Nothing is converted: the result is still in network byte order, and callers run
// ConvertByteOrder on it before they read a field or else use the NBO size helpers.
SILinkHdr LinkOf(std::vector<char> const& r) {
    SILinkHdr l;
    std::memcpy(&l, r.data() + kTagBytes, sizeof l);
    return l;
}

// The length is passed explicitly because a signature is raw bytes: a zero byte inside it must not
// cut the key short, or two different signatures could end up as one map entry.
std::string SigKey(CPrimaryRecord const& p) {
    return std::string(reinterpret_cast<char const*>(p.signature), sizeof p.signature);
}

// One record handed out by Read, with how far it moved the archive file's physical offset.
struct GotWithAdvance {
    std::vector<char> record;
    // The difference in m_currentPhysicalOffset taken around the header and data requests
    // together. For an ordinary record it equals the record's size, for a substitute it is the
    // size of the block it stands for, and for the threshold record it is 0. Paths that don't
    // measure it leave it at 0.
    long long advance = 0;
};

// Most tests here follow one route: Backup writes a deduplicated archive file, Teach makes a
// second engine know some of its blocks, StartRestore opens a reader against that engine, and
// RestoreRecords collects what it hands out. Expected or CheckSigQueryRecords then derives the
// right answer from two ordinary restores of the same backup, so no record content is hard-coded.
class ReadlessReadTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        // An auxiliary-copy reader looks mount paths up in the media host's own domain (1).
        ASSERT_NO_FATAL_FAILURE(MakeDedupStore(kMountPathId, m_mountPath, {kArdmesh, 1}));
    }
    void TearDown() override {
        // Knobs, faults, recorded calls and scripted answers live outside the fixture. Without
        // clearing them, a delay or scripted error left by one test, above all one that failed
        // half way, would act on the next.
        zqcontrol::Knobs::Clear();
        zqcontrol::Faults::Clear();
        zqcontrol::Recorder::Clear();
        zqcontrol::Script::Clear();
        DmHostTest::TearDown();
    }

    // Three files, each a file header and its content in deduplication units; chunks of
    // about maxChunkBytes when given.
    void Backup(uint64_t maxChunkBytes = 0) {
        AddArchiveFile(kAfId);
        ReadlessSiMover dm;
        _JobContext ctx{};
        ASSERT_NO_FATAL_FAILURE(StartSignedJob(dm, ctx, 901, kAfId));
        // The limit goes in once the job is started and before the chain hands over its first
        // record. With 0 the mover keeps its own limit, which leaves this backup in a single
        // chunk, as the auxiliary-copy test asserts.
        if (maxChunkBytes != 0) dm.m_ullMaxChunkSize = maxChunkBytes;
        hostkit::RecordChain chain(dm, kCopy, kAfId, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
        struct File {
            char const* name;
            // The sizes are 2,621,440, 102,400 and 3,000 bytes: one file of many units, one small
            // file and one tiny one. With a chunk limit of 1 MiB the first file alone is larger
            // than two chunks, which the multi-chunk tests rely on.
            size_t bytes;
            unsigned seed;
        } const files[] = {{"docs/a", 5u << 19, 11}, {"docs/b", 100u << 10, 12}, {"docs/c", 3000, 13}};
        for (File const& f : files) {
            AddFile(chain, kAfId, f.name, f.bytes, f.seed);
            // AddFile reports trouble as a test failure, not as a result, so the loop looks for it
            // after each file and stops before it builds on a broken chain.
            ASSERT_FALSE(HasFailure());
        }
        // The chain has to pass on what it still holds before Finish ends the job, otherwise the
        // last records would be missing from the committed archive file.
        ASSERT_EQ(chain.Flush(), 0);
        ASSERT_EQ(Finish(dm, kAfId, &ctx), 0) << dm.m_szErrorString;
    }

    // The target learns the blocks of the source's committed primaries that pick chooses
    // (by their position, oldest first), each at a location of its own. Answers the
    // target's records by signature.
    std::map<std::string, CPrimaryRecord> Teach(uint32_t targetEngine, bool (*pick)(size_t)) {
        // Works on the engines directly, without a mover: it reads the source's primaries, inserts
        // the chosen ones into the target under new ids, commits them, and reads the target back
        // for the answer. pick sees the position in the source list. Even on five primaries
        // chooses positions 0, 2 and 4, so three items are inserted.
        std::vector<zqcontrol::sidb::PrimaryRow> source;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(static_cast<uint32_t>(kVolume), source), 0);
        EXPECT_GE(source.size(), 4u);
        sidbengine::EngineConfig cfg;
        cfg.engineId = targetEngine;
        cfg.copyIds = {targetEngine};
        EXPECT_EQ(sidbengine::DefineEngine(cfg), 0);
        EXPECT_EQ(sidbengine::Lookup(sidbengine::By::Engine, targetEngine, cfg), 0);
        std::shared_ptr<sidbengine::Engine> engine;
        EXPECT_EQ(sidbengine::Engine::Acquire(cfg, engine), 0);
        std::map<std::string, CPrimaryRecord> known;
        // The function returns a value, so it cannot use ASSERT, and the EXPECTs above let it run
        // on. This return keeps a failed Acquire from becoming a null dereference.
        if (!engine) return known;
        engine->Attach("teacher");
        std::vector<sidbengine::QueryAndInsertItem> items;
        for (size_t i = 0; i < source.size(); ++i) {
            if (!pick(i)) continue;
            sidbengine::QueryAndInsertItem item;
            item.primary = source[i].record;
            // The source's id means nothing in the target. It is zeroed so that the insert assigns
            // one, which the commit below then picks up from the same item.
            item.primary.id = 0;
            items.push_back(item);
        }
        EXPECT_EQ(engine->QueryAndInsert("teacher", items), 0);
        std::vector<SIDBCommitPrimaryData> commits;
        for (size_t i = 0; i < items.size(); ++i)
            commits.push_back({items[i].primary.id, (uint64_t{9} << 32) | (i * 4096)});
        EXPECT_EQ(engine->CommitPrimaries("teacher", commits.data(), commits.size()), 0);
        engine->Detach("teacher");
        std::vector<zqcontrol::sidb::PrimaryRow> target;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(targetEngine, target), 0);
        // The map is filled from what the target now stores, not from the items sent, so it holds
        // the target's own ids and locations. Those are what a substitute has to carry.
        for (auto const& row : target) known[SigKey(row.record)] = row.record;
        // Holds only if the chosen blocks have distinct signatures and the target held nothing
        // else before. A caller that teaches several selections therefore needs a new engine id
        // for each. With None both sides are 0.
        EXPECT_EQ(known.size(), items.size());
        return known;
    }

    // The switches of a reader that asks the target's engine for signatures instead of
    // checking links.
    static void ReadWithSignatureQueries(ReadlessSiMover& dm) {
        // Call it after Init and before Open, as the tests do. The copy id and the engine id can
        // be the same number because Teach defines its engine to serve the copy with the engine's
        // own id.
        dm.m_bReadlessMode = true;
        dm.m_bNewReadless = true;
        dm.m_iCopyId = static_cast<int32_t>(kTargetEngine);
        dm.m_uCurEngineId = kTargetEngine;
    }

    // targetCopy 0: a plain restore.
    void StartRestore(ReadlessSiMover& dm, uint32_t targetCopy) {
        // The order matters: the switches are set on an initialised mover and must stand before
        // Open, which acts on them. Open is for instance where an index restore turns them off
        // again. A test that needs something else between the two calls does these steps itself.
        ASSERT_EQ(dm.Init(ReadParams(2001), nullptr), 0) << dm.m_szErrorString;
        if (targetCopy != 0) {
            // The host's switch, with the copy whose store the links are checked against.
            dm.m_bReadlessMode = true;
            dm.m_iCopyId = static_cast<int32_t>(targetCopy);
        }
        ASSERT_EQ(dm.Open(OpenParams(kAfId)), 0) << dm.m_szErrorString;
    }

    // Header and data requests until two header requests in a row return no bytes; the
    // first failing Read's result.
    static int RestoreRecords(ReadlessSiMover& dm, std::vector<GotWithAdvance>& out) {
        // Records read before a failure stay in out, so a test can check both the error and what
        // was handed over first. A single empty header request is not taken for the end: the count
        // goes back to 0 with every record, and only two empty ones in a row stop the loop.
        std::vector<char> buf(kMaxTagRecordBytes + kTagBytes);
        for (int empty = 0; empty < 2;) {
            GotWithAdvance g;
            bool none = false;
            if (int const r = ReadRecord(dm, buf, g, none); r != 0) return r;
            if (none) {
                ++empty;
                continue;
            }
            empty = 0;
            out.push_back(std::move(g));
        }
        return 0;
    }

    // One header request and its data request; none: the header request returned no bytes.
    static int ReadRecord(ReadlessSiMover& dm, std::vector<char>& buf, GotWithAdvance& got, bool& none) {
        // Looks the archive file up anew at each call instead of keeping the pointer across the
        // two reads. When the map has no entry for it the offset counts as -1.
        auto offset = [&] {
            CDMArchFileInfo* af = dm.m_chunkInfo.getArchFilePtrFromMap(kAfId);
            return af ? static_cast<long long>(af->m_currentPhysicalOffset) : -1;
        };
        long long const before = offset();
        DMReadParams rp;
        rp.readTagHeader = true;
        if (int const r = dm.Read(buf.data(), rp, false); r != 0) return r;
        none = rp.physicalBytesRead == 0;
        if (none) return 0;
        // The length comes out of the header just read and sizes the data request. The temporary
        // vector lives until the end of this full expression, which is long enough for the pointer
        // Hdr takes into it.
        uint32_t const len = TagDataLengthNBO(Hdr(std::vector<char>(buf.begin(), buf.begin() + kTagBytes)));
        DMReadParams dp;
        dp.physicalBytesToBeRead = static_cast<int32_t>(len);
        dp.logicalBytesToBeRead = static_cast<int32_t>(len);
        if (int const r = dm.Read(buf.data() + kTagBytes, dp, false); r != 0) return r;
        got = {std::vector<char>(buf.begin(), buf.begin() + kTagBytes + len), offset() - before};
        return 0;
    }

    // With true the result is the chunk metadata as stored, with links and bookkeeping records in
    // place. With false the links are resolved and the blocks' records stand there instead. The
    // readless checks walk the two lists side by side. The job mode is set before the first Read,
    // and each call uses a mover of its own.
    std::vector<std::vector<char>> Restore(bool headersAsStored) {
        ReadlessSiMover dm;
        StartRestore(dm, 0);
        if (headersAsStored) dm.SetDataMoverJobMode(DM_JOB_MODE_HEADERS_AS_STORED, true);
        std::vector<GotWithAdvance> got;
        EXPECT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString;
        std::vector<std::vector<char>> out;
        for (auto& g : got) out.push_back(std::move(g.record));
        return out;
    }

    // What a readless read must hand out: the chunk metadata in order, each link of a block
    // the target knows as the link with the target's primary, every other link as the
    // block's records.
    std::vector<std::vector<char>> Expected(std::map<std::string, CPrimaryRecord> const& known) {
        // raw gives the order and the links, plain the data, and at is the position in plain. Say
        // at is 4 and the next link's tagHeaderCount is 3: if the target lacks the block, plain[4]
        // to plain[6] go out, and if it knows the block, one substitute goes out. In both cases at
        // becomes 7.
        std::vector<std::vector<char>> const raw = Restore(true);
        std::vector<std::vector<char>> const plain = Restore(false);
        std::vector<std::vector<char>> out;
        size_t at = 0;
        for (auto const& r : raw) {
            uint32_t const type = TypeOf(r);
            // Bookkeeping records of the deduplicated format have no counterpart in the plain
            // restore, so they are passed over without moving at. Links lie in the same type range
            // and must be let through.
            if (type >= PL_DM_SI_METADATA_OFFSET_HDR && type <= PL_DM_SI_END && type != PL_DM_SI_LINK) continue;
            if (type != PL_DM_SI_LINK) {
                EXPECT_LT(at, plain.size());
                if (at < plain.size()) out.push_back(Rewritable(plain[at++]));
                continue;
            }
            SILinkHdr link = LinkOf(r);
            ConvertByteOrder(&link);
            auto const k = known.find(SigKey(link.Primary));
            if (k == known.end()) {
                for (uint32_t n = 0; n < link.Primary.tagHeaderCount && at < plain.size(); ++n)
                    out.push_back(Rewritable(plain[at++]));
                continue;
            }
            // The plain records of a known block are skipped, because its substitute takes their
            // place. Without this step each later record would be compared with the wrong one.
            at += link.Primary.tagHeaderCount;
            // Starts again from the stored bytes because link was converted to host order above.
            // Only the primary is exchanged, and converted back to network order, so the secondary
            // stays the source's own.
            SILinkHdr substitute = LinkOf(r);
            substitute.Primary = k->second;
            ConvertByteOrder(&substitute.Primary);
            std::vector<char> s(r.begin(), r.begin() + kTagBytes);
            s.insert(s.end(), reinterpret_cast<char const*>(&substitute),
                     reinterpret_cast<char const*>(&substitute) + sizeof substitute);
            out.push_back(Rewritable(s));
        }
        // Shows that the links' tag counts and the other records together account for the whole
        // plain restore. A wrong count in a link would show up here.
        EXPECT_EQ(at, plain.size());
        return out;
    }

    // What a signature-query copy hands out when answers come in sending order: the chunk
    // metadata's order, a known block as the target's client-side record, any other block as
    // its records (marked as a block's) and its signature. checkAdvance: each client-side
    // record moved the archive file's offset as far as its block.
    void CheckSigQueryRecords(std::map<std::string, CPrimaryRecord> const& known, std::vector<GotWithAdvance> const& got,
                              bool checkAdvance) {
        // next walks what the reader handed out and at walks the plain restore. An ASSERT in here
        // leaves only this helper, so a caller's later checks still run. A threshold record must
        // be taken off got before the call, since it has no place in the chunk metadata.
        std::vector<std::vector<char>> const raw = Restore(true);
        std::vector<std::vector<char>> const plain = Restore(false);
        size_t at = 0;
        size_t next = 0;
        size_t clientRecords = 0;
        size_t signatures = 0;
        for (auto const& r : raw) {
            uint32_t const type = TypeOf(r);
            if (type >= PL_DM_SI_METADATA_OFFSET_HDR && type <= PL_DM_SI_END && type != PL_DM_SI_LINK) continue;
            ASSERT_LT(next, got.size());
            if (type != PL_DM_SI_LINK) {
                EXPECT_EQ(Comparable(got[next++].record), Comparable(plain[at++]));
                continue;
            }
            SILinkHdr link = LinkOf(r);
            ConvertByteOrder(&link);
            // Taken after the conversion, hence the host-order size function. Given the
            // unconverted link it would compute from swapped bytes.
            long long const block =
                static_cast<long long>(DataMoverSingleInstancer::GetLinkedDataPhysicalSizeHBO(link.Primary));
            auto const k = known.find(SigKey(link.Primary));
            if (k != known.end()) {
                // The target's record stands for the block.
                GotWithAdvance const& g = got[next++];
                ASSERT_EQ(TypeOf(g.record), kClientSignatureRecordType);
                // The payload is checked at fixed offsets instead of through its struct: a
                // four-byte flags word at 0, single bytes at 4 and 5, and the target's primary
                // from 8 on. A change in the layout therefore fails here even if reader and struct
                // change together.
                ASSERT_EQ(g.record.size(), static_cast<size_t>(kTagBytes + 240));
                EXPECT_EQ(g.record[kTagBytes + 4], 0);
                EXPECT_EQ(g.record[kTagBytes + 5], 0);
                CPrimaryRecord primary;
                std::memcpy(&primary, g.record.data() + kTagBytes + 8, sizeof primary);
                ConvertByteOrder(&primary);
                EXPECT_EQ(primary.id, k->second.id);
                // The auxiliary-copy paths don't record offsets, so their advance is 0 and the
                // comparison would fail for no reason. They pass false.
                if (checkAdvance) {
                    EXPECT_EQ(g.advance, block);
                }
                at += link.Primary.tagHeaderCount;
                ++clientRecords;
                continue;
            }
            // The block's records, marked as a block's, then its signature.
            for (uint32_t n = 0; n < link.Primary.tagHeaderCount; ++n) {
                ASSERT_LT(next, got.size());
                std::vector<char> rec = got[next++].record;
                auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(rec.data());
                // The bit is set on every record whose block's signature follows. The plain
                // restore lacks it, so it is checked first and then cleared, going through host
                // order and back, before the remaining bytes are compared.
                EXPECT_TRUE(zqbe::FromBE(h->flags) & 0x20u);
                h->flags = zqbe::ToBE(zqbe::FromBE(h->flags) & ~0x20u);
                EXPECT_EQ(Comparable(rec), Comparable(plain[at++]));
            }
            ASSERT_LT(next, got.size());
            GotWithAdvance const& sig = got[next++];
            ASSERT_EQ(TypeOf(sig.record), PL_FS_SIGNATURE);
            ASSERT_EQ(sig.record.size(), static_cast<size_t>(kTagBytes + 88));
            SPlSignatureBuffer b;
            std::memcpy(&b, sig.record.data() + kTagBytes, sizeof b);
            EXPECT_EQ(zqbe::FromBE(b.TagCount), link.Primary.tagHeaderCount);
            EXPECT_EQ(zqbe::FromBE(b.DataSize), link.Primary.size);
            // The signature type is kept in the low four bits of the primary's flags: flags of
            // 0x43 give type 3. Higher bits must not leak into the record.
            EXPECT_EQ(zqbe::FromBE(b.SignatureType), link.Primary.flags & 0xFu);
            EXPECT_EQ(std::memcmp(b.Signature, link.Primary.signature, sizeof b.Signature), 0);
            ++signatures;
        }
        EXPECT_EQ(next, got.size());
        EXPECT_EQ(at, plain.size());
        // Both kinds have to occur, or half of the checks above would have passed without running.
        // The target must therefore know some of the blocks and lack others, which is why callers
        // teach it with Even and not with Every or None.
        EXPECT_GT(clientRecords, 0u);
        EXPECT_GT(signatures, 0u);
    }

    // Counts opens of container files among the calls recorded since the last Recorder::Clear. An
    // ordinary restore opens them too, so the recorder has to be cleared after the expected
    // records were built and before the read under test.
    static size_t SFileOpens() {
        size_t n = 0;
        for (auto const& c : zqcontrol::Recorder::Calls(zqcontrol::fs::kOpOpen))
            if (c.detail.find("SFILE_CONTAINER_") != std::string::npos) ++n;
        return n;
    }

    static std::string Log() { return zqtest::FileText("DrReader.log"); }
};

// The three selections are plain functions so that they fit Teach's function pointer, and so that
// a test can tell by comparing pointers which one a case uses.
bool Every(size_t) { return true; }
bool Even(size_t i) { return i % 2 == 0; }
bool None(size_t) { return false; }

// ---- The link-check variant through Read.

TEST_F(ReadlessReadTest, KnownBlocksComeAsTheTargetsLinksInMetadataOrderAndOthersAsData) {
    Backup();
    struct Case {
        char const* name;
        bool (*pick)(size_t);
        // Platform milliseconds each answer takes: late answers leave links outstanding when
        // the next file header is read, which must then wait for them.
        int answerDelayMs;
    } const cases[] = {{"all known", Every, 0},
                       {"every other known", Even, 0},
                       {"none known", None, 0},
                       {"every other known, late answers", Even, 3000},
                       {"all known, late answers", Every, 3000}};
    uint32_t target = kTargetEngine;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an engine of its own. On a shared one the blocks taught for an earlier
        // case would still be known, and \"none known\" could not hold after \"all known\".
        ++target;
        std::map<std::string, CPrimaryRecord> const known = Teach(target, c.pick);
        std::vector<std::vector<char>> const want = Expected(known);

        ReadlessSiMover dm;
        StartRestore(dm, target);
        if (c.answerDelayMs != 0) {
            // The delay is in platform time, so the clock has to run by itself while the reader
            // waits. It goes back to manual, and the delay to 0, before the results are compared
            // and the next case starts.
            zqcontrol::Clock::SetScaled(1000);
            zqcontrol::Knobs::Set(zqcontrol::sidb::kKnobSidbAnswerDelayMs, c.answerDelayMs);
        }
        // Building want and opening the reader may already have touched containers. Clearing here
        // leaves just the opens made by the read itself to be counted.
        zqcontrol::Recorder::Clear();
        zqcontrol::Knobs::Set(zqcontrol::fs::kRecordIo, 1);
        std::vector<GotWithAdvance> got;
        ASSERT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString << Log();
        zqcontrol::Knobs::Set(zqcontrol::fs::kRecordIo, 0);
        zqcontrol::Knobs::Set(zqcontrol::sidb::kKnobSidbAnswerDelayMs, 0);
        zqcontrol::Clock::SetManual();
        ASSERT_EQ(got.size(), want.size());
        size_t substitutes = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(Rewritable(got[i].record), want[i]) << "record " << i;
            if (TypeOf(got[i].record) != PL_DM_SI_LINK) {
                // An ordinary record moves the offset by exactly its own bytes, tag header
                // included, even when it was read out of a container on behalf of a link.
                EXPECT_EQ(got[i].advance, static_cast<long long>(got[i].record.size())) << "record " << i;
                continue;
            }
            // A substitute stands for the whole block in the archive file's offsets.
            ++substitutes;
            // The link inside the record is still in network order, so the NBO size function takes
            // it unconverted. The offset has to move by the block's size and not by the much
            // smaller link record, or later seeks and the end of the chunk would be off.
            SILinkHdr l = LinkOf(got[i].record);
            EXPECT_EQ(static_cast<uint64_t>(got[i].advance), DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(&l));
        }
        // Comparing records alone would not show needless reads. With all blocks known no
        // container may be opened at all, with every other one known some must be, and with none
        // known no link may come through as a substitute.
        if (c.pick == Every) {
            EXPECT_GT(substitutes, 0u);
            EXPECT_EQ(SFileOpens(), 0u) << "a block the target knows was read";
        } else if (c.pick == Even) {
            EXPECT_GT(substitutes, 0u);
            EXPECT_GT(SFileOpens(), 0u);
        } else {
            EXPECT_EQ(substitutes, 0u);
        }
    }
}

class HoldingMover : public ReadlessSiMover {
public:
    using DataMoverBaseTapeCat::m_iSeekDiscardCount;
    using DataMoverSingleInstancer::m_bTagHdrPending;
};

// The copy reads ahead of what it handed out: links whose answers are outstanding and the
// record behind them that waits for those answers. A seek in the same chunk must leave all
// of it behind: what comes after the seek is what stands at the offset sought, in order.
TEST_F(ReadlessReadTest, ASeekWhileARecordWaitsForLinkAnswersReadsOnFromTheOffsetSought) {
    Backup();
    uint32_t const target = kTargetEngine + 40;
    std::map<std::string, CPrimaryRecord> const known = Teach(target, Even);
    std::vector<std::vector<char>> const want = Expected(known);
    // Each handed-out record's archive-file offsets: a substitute stands for its block.
    std::vector<long long> physical{0}, logical{0};
    // Builds running sums, so entry i is where record i starts and the last entry is the end of
    // the archive file. A plain record with 100 bytes of data moves physical by kTagBytes + 100
    // but logical by 100, because logical offsets leave the tag headers out.
    for (auto const& r : want) {
        long long p = static_cast<long long>(r.size());
        long long l = zqbe::FromBE(Hdr(r)->data_size);
        if (TypeOf(r) == PL_DM_SI_LINK) {
            SILinkHdr link = LinkOf(r);
            p = static_cast<long long>(DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(&link));
            l = static_cast<long long>(DataMoverSingleInstancer::GetLinkedDataLogicalSizeNBO(&link));
        }
        physical.push_back(physical.back() + p);
        logical.push_back(logical.back() + l);
    }
    struct Case {
        char const* name;
        bool logical;
        int into;  // bytes into the record sought
        // The seek comes while the records of a block the target lacks are read, and goes
        // to the next of them; else it goes to the last record of the archive file.
        bool inBlock;
    } const cases[] = {{"a logical seek into a record", true, 5, false},
                       {"a physical seek to a record", false, 0, false},
                       {"a logical seek into a record of the block being read", true, 5, true},
                       {"a physical seek to a record of the block being read", false, 0, true}};
    // Each case on its own: a failed one must not hide the others.
    auto seekWhileHeld = [&](Case const& c) {
        // The steps sit in a lambda so that a failing ASSERT ends this case alone. For the same
        // reason the hook and the knob are removed by the caller and not at the end of the lambda,
        // which a failed case would not reach.
        HoldingMover dm;
        StartRestore(dm, target);
        // No answer comes before the reader waits for one: it reads on to the first record
        // that must wait, and holds it.
        zqcontrol::Knobs::Set(zqcontrol::sidb::kKnobSidbHoldAnswers, 1);
        // Fires when the reader begins to wait for an answer and lets the held answers go. Without
        // it the knob would keep back the very answer the reader is waiting for.
        zqcontrol::Hooks::Set(zqcontrol::sidb::kHookSidbWaitForAnswer, [](void const*, std::string_view) {
            zqcontrol::Knobs::Set(zqcontrol::sidb::kKnobSidbHoldAnswers, 0);
        });
        size_t at = 0;
        std::vector<char> buf(kMaxTagRecordBytes + kTagBytes);
        // Reads on until the mover holds a header it has not handed out, and does so inside or
        // outside a block as the case demands. The bound on at turns a state that is not reached
        // into a failure instead of an endless loop.
        while (!dm.m_bTagHdrPending || dm.m_bProcessingLink != c.inBlock) {
            ASSERT_LT(at, want.size()) << "no record was ever held back there";
            GotWithAdvance g;
            bool empty = false;
            ASSERT_EQ(ReadRecord(dm, buf, g, empty), 0) << dm.m_szErrorString << Log();
            ASSERT_FALSE(empty);
            ASSERT_EQ(Rewritable(g.record), want[at]) << "record " << at;
            ++at;
        }
        // want[at] is the record being held, so at + 1 is the next one of the same block.
        // Otherwise the target is the last record, stepping back over substitutes, so that the
        // seek lands on an ordinary record. Should that lead back to at itself, the assertion
        // below fails, because the seek has to pass over the held record.
        size_t sought = c.inBlock ? at + 1 : want.size() - 1;
        while (sought > at && TypeOf(want[sought]) == PL_DM_SI_LINK) --sought;
        ASSERT_EQ(TypeOf(want[sought]), c.inBlock ? PL_DATA : TypeOf(want[sought]));
        ASSERT_GT(sought, at);
        long long const offset = (c.logical ? logical[sought] : physical[sought]) + c.into;
        ASSERT_EQ(dm.Seek(offset, c.logical), 0) << dm.m_szErrorString << Log();
        if (c.inBlock) {
            EXPECT_TRUE(dm.m_bProcessingLink);
        }
        if (c.logical) {
            // A logical seek into a record positions the reader at the record's start and
            // remembers how many bytes to drop. With 5 bytes into the record the count is 5, yet
            // the comparison below still expects that record whole.
            EXPECT_EQ(dm.m_iSeekDiscardCount, c.into);
        }
        std::vector<GotWithAdvance> rest;
        ASSERT_EQ(RestoreRecords(dm, rest), 0) << dm.m_szErrorString << Log();
        // One record too many would mean something read ahead before the seek was still handed
        // out, and one too few that the seek dropped something behind its goal.
        ASSERT_EQ(rest.size(), want.size() - sought);
        for (size_t k = 0; k < rest.size(); ++k)
            EXPECT_EQ(Rewritable(rest[k].record), want[sought + k]) << "record " << sought + k;
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        seekWhileHeld(c);
        zqcontrol::Hooks::Erase(zqcontrol::sidb::kHookSidbWaitForAnswer);
        zqcontrol::Knobs::Erase(zqcontrol::sidb::kKnobSidbHoldAnswers);
    }
}

TEST_F(ReadlessReadTest, ALinkTheTargetAnswersWithAnErrorFailsTheReadNamingItsPrimary) {
    Backup();
    std::vector<std::vector<char>> const raw = Restore(true);
    auto const first = std::find_if(raw.begin(), raw.end(), [](auto const& r) { return TypeOf(r) == PL_DM_SI_LINK; });
    ASSERT_NE(first, raw.end());
    SILinkHdr link = LinkOf(*first);
    ConvertByteOrder(&link);
    Teach(kTargetEngine, Every);

    // Scripts one answer. Since all blocks are known and links are asked about in metadata order,
    // it falls to the first link, whose primary id was taken from the raw restore above. The log
    // must name that source id and not the id the target gave the block.
    zqcontrol::Script::Push(zqcontrol::sidb::kOpSidbAnswer, "err=53042");
    ReadlessSiMover dm;
    StartRestore(dm, kTargetEngine);
    std::vector<GotWithAdvance> got;
    EXPECT_EQ(RestoreRecords(dm, got), -1);
    std::string const log = Log();
    EXPECT_NE(log.find("SIDB returned error code [53042] while checking for a link. Primary Id [" +
                       std::to_string(link.Primary.id) + "]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ReadTagHeader: Getting out as CheckAsyncLinkCheckQueue has failed."), std::string::npos);
    // Records ahead of the failed link may have been delivered, but no substitute may be among
    // them: handing one over would tell the writer that the target holds a block it did not
    // confirm.
    for (auto const& g : got) EXPECT_NE(TypeOf(g.record), PL_DM_SI_LINK) << "a failed check was handed over";
}

TEST_F(ReadlessReadTest, AQueueWithoutSlotsFailsTheFirstLink) {
    Backup();
    Teach(kTargetEngine, Every);
    ReadlessSiMover dm;
    ASSERT_EQ(dm.Init(ReadParams(2001), nullptr), 0) << dm.m_szErrorString;
    dm.m_bReadlessMode = true;
    dm.m_iCopyId = static_cast<int32_t>(kTargetEngine);
    // The setting has to come between Init and Open, where StartRestore leaves no gap, so the
    // steps are written out. The expected message shows 0 pending links: the failure comes from
    // having no slot at all and not from a queue that filled up.
    SetCargohostNumber("DataMoverLookAheadLinkReaderSlots", 0);
    ASSERT_EQ(dm.Open(OpenParams(kAfId)), 0) << dm.m_szErrorString;
    std::vector<GotWithAdvance> got;
    EXPECT_EQ(RestoreRecords(dm, got), -1);
    EXPECT_NE(Log().find("Cannot allocate context for checking link information. Pending links [0]"),
              std::string::npos)
        << Log();
}

TEST_F(ReadlessReadTest, AnIndexRestoreReadsEveryBlockWithReadlessSwitchedOff) {
    Backup();
    Teach(kTargetEngine, Every);
    std::vector<std::vector<char>> const plain = Restore(false);
    ReadlessSiMover dm;
    ASSERT_EQ(dm.Init(ReadParams(2001), nullptr), 0) << dm.m_szErrorString;
    dm.m_bReadlessMode = true;
    dm.m_bNewReadless = true;
    dm.m_iCopyId = static_cast<int32_t>(kTargetEngine);
    // Both readless switches are on and the target knows every block, so substitutes would be the
    // natural result. Marking the restore as one of an index before Open must override that: the
    // switches go off, no queue is made, and the records equal the plain restore.
    dm.SetRestoreTypeIndex();
    ASSERT_EQ(dm.Open(OpenParams(kAfId)), 0) << dm.m_szErrorString << Log();
    std::vector<GotWithAdvance> got;
    ASSERT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString;
    EXPECT_FALSE(dm.m_bReadlessMode);
    EXPECT_FALSE(dm.m_bNewReadless);
    EXPECT_EQ(dm.m_pLinkCheckQ, nullptr);
    EXPECT_NE(Log().find("OpenChunkSpecific:Disabling Readless mode for Index Restore "), std::string::npos);
    ASSERT_EQ(got.size(), plain.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Rewritable(got[i].record), Rewritable(plain[i])) << i;
}

// ---- The signature-query variant through Read.

struct SigQueryCase {
    uint64_t chunkBytes;  // 0: one chunk
    bool highLatency;
};

// googletest finds this function by argument-dependent lookup, so it must stay in the namespace of
// SigQueryCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(SigQueryCase const& c, std::ostream* os) {
    *os << (c.chunkBytes ? "chunks of " + std::to_string(c.chunkBytes) + " bytes" : std::string("one chunk"))
        << (c.highLatency ? ", high latency" : "");
}

class ReadlessSigQueryReadTest : public ReadlessReadTest, public ::testing::WithParamInterface<SigQueryCase> {};

TEST_P(ReadlessSigQueryReadTest, SignatureQueriesGiveClientRecordsForKnownBlocksAndDataWithItsSignatureForOthers) {
    Backup(GetParam().chunkBytes);
    if (GetParam().chunkBytes != 0) {
        ASSERT_GE(CommittedParts().size(), 2u);
    }
    std::map<std::string, CPrimaryRecord> const known = Teach(kTargetEngine, Even);

    ReadlessSiMover dm;
    ASSERT_EQ(dm.Init(ReadParams(2001), nullptr), 0) << dm.m_szErrorString;
    ReadWithSignatureQueries(dm);
    dm.m_bHighLatency = dm.m_bUseCacheDb = GetParam().highLatency;
    ASSERT_EQ(dm.Open(OpenParams(kAfId)), 0) << dm.m_szErrorString;
    std::vector<GotWithAdvance> got;
    ASSERT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString << Log();
    // Checked after the read and not before, because the mover can clear the switch on its way.
    // Records handed out after such a change would be of another kind, and this message explains
    // the mismatch better than the record checks would.
    ASSERT_TRUE(dm.m_bNewReadless) << "the copy fell back to link checks";
    if (GetParam().highLatency) {
        // The threshold record comes first, once, and is not part of the archive file.
        ASSERT_FALSE(got.empty());
        GotWithAdvance const& t = got.front();
        ASSERT_EQ(TypeOf(t.record), kClientSignatureRecordType);
        ASSERT_EQ(t.record.size(), static_cast<size_t>(kTagBytes + 240));
        uint32_t flags = 0;
        std::memcpy(&flags, t.record.data() + kTagBytes, sizeof flags);
        EXPECT_EQ(zqbe::FromBE(flags), 0x300u);
        EXPECT_EQ(t.advance, 0);
        EXPECT_TRUE(dm.m_bThresholdSent);
        // CheckSigQueryRecords pairs records with the chunk metadata from the first one on. Left
        // in place, the threshold record would shift all pairs by one.
        got.erase(got.begin());
    }

    CheckSigQueryRecords(known, got, true);
}

// One chunk, and chunks of about 1 MiB; with the high-latency threshold record.
INSTANTIATE_TEST_SUITE_P(Chunks, ReadlessSigQueryReadTest,
                         ::testing::Values(SigQueryCase{0, false}, SigQueryCase{uint64_t{1} << 20, false},
                                           SigQueryCase{0, true}, SigQueryCase{uint64_t{1} << 20, true}));

// ---- Auxiliary-copy reads.

TEST_F(ReadlessReadTest, AuxiliaryCopyReadsHandOverSubstitutesAndEndWithTheChunk) {
    Backup();
    std::map<std::string, CPrimaryRecord> const known = Teach(kTargetEngine, Even);
    std::vector<std::vector<char>> const want = Expected(known);
    std::vector<CommittedChunk> chunks;
    ASSERT_FALSE(CommittedChunks(kCopy, chunks).IsError());
    ASSERT_EQ(chunks.size(), 1u);
    struct Case {
        char const* name;
        int batchBytes;  // 0: single-record reads
    } const cases[] = {{"single records", 0}, {"packed batches", 1 << 20}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadlessSiMover reader;
        DMInitParams p = ReadParams(700);
        p.bAuxCopy = true;
        ASSERT_EQ(reader.Init(p, nullptr), 0) << reader.m_szErrorString;
        reader.m_bReadlessMode = true;
        reader.m_iCopyId = static_cast<int32_t>(kTargetEngine);
        ASSERT_EQ(reader.Open(chunks[0].args, chunks[0].files), 0) << reader.m_szErrorString;
        std::vector<std::vector<char>> handed;
        std::vector<char> buffer(c.batchBytes ? static_cast<size_t>(c.batchBytes) : kMaxTagRecordBytes + kTagBytes);
        // Handed to each batched call by reference, so it must outlive them. Together with rp it
        // is set up once for the chunk and not once per call.
        _PIPE_LINE_TAG_HEADER saved{};
        DMReadParams rp;
        rp.readTagHeader = true;
        bool end = false;
        // The bound only keeps a reader that does not report the end from hanging the test. If it
        // is used up, the assertion on end after the loop fails.
        for (int i = 0; i < 100000 && !end; ++i) {
            if (c.batchBytes == 0) {
                DMReadParams one;
                ASSERT_EQ(reader.ReadForAuxCopy(buffer.data(), one, end, false), 0) << reader.m_szErrorString << Log();
                // In single-record mode the call that reports the end brings no record, so the
                // buffer is left alone then. A batch is unpacked whether or not the end came with
                // it.
                if (!end)
                    handed.emplace_back(buffer.begin(), buffer.begin() + one.physicalBytesRead);
                continue;
            }
            ASSERT_EQ(reader.ReadForAuxCopy(buffer.data(), c.batchBytes, saved, rp, end, false, nullptr, nullptr), 0)
                << reader.m_szErrorString << Log();
            // next_hdr_offset counts from the start of the buffer, not from the current record,
            // and 0 marks the last record of the batch. The test for bytes read matters as well:
            // after an empty call the buffer may still hold the previous batch, which would
            // otherwise be unpacked a second time.
            for (uint32_t at = 0; rp.physicalBytesRead > 0;) {
                auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data() + at);
                handed.emplace_back(buffer.begin() + at, buffer.begin() + at + kTagBytes + TagDataLengthNBO(h));
                at = zqbe::FromBE(h->next_hdr_offset);
                if (at == 0) break;
            }
        }
        ASSERT_TRUE(end);
        EXPECT_TRUE(reader.m_chunkInfo.IsEndOfChunkReached());
        ASSERT_EQ(handed.size(), want.size());
        for (size_t i = 0; i < handed.size(); ++i) {
            EXPECT_EQ(Comparable(handed[i]), Comparable(want[i])) << "record " << i;
        }
        ASSERT_EQ(reader.CloseForAuxCopy(kAfId), 0);
    }
}

TEST_F(ReadlessReadTest, SignatureQueryAuxiliaryCopyReadsHandEachBlocksSignatureOutBeforeItsChunkEnds) {
    Backup(uint64_t{1} << 20);
    std::map<std::string, CPrimaryRecord> const known = Teach(kTargetEngine, Even);
    std::vector<CommittedChunk> chunks;
    ASSERT_FALSE(CommittedChunks(kCopy, chunks).IsError());
    ASSERT_GE(chunks.size(), 2u);
    for (int batchBytes : {0, 1 << 20}) {
        SCOPED_TRACE(batchBytes ? "packed batches" : "single records");
        ReadlessSiMover reader;
        DMInitParams p = ReadParams(700);
        p.bAuxCopy = true;
        ASSERT_EQ(reader.Init(p, nullptr), 0) << reader.m_szErrorString;
        ReadWithSignatureQueries(reader);
        std::vector<GotWithAdvance> got;
        std::vector<char> buffer(batchBytes ? static_cast<size_t>(batchBytes) : kMaxTagRecordBytes + kTagBytes);
        // One reader goes through all chunks with an Open and a CloseForAuxCopy for each, and got
        // gathers the records of all of them. The result can then be checked against the whole
        // archive file although blocks were read in different chunks.
        for (CommittedChunk& ch : chunks) {
            ASSERT_EQ(reader.Open(ch.args, ch.files), 0) << reader.m_szErrorString;
            _PIPE_LINE_TAG_HEADER saved{};
            DMReadParams rp;
            rp.readTagHeader = true;
            bool end = false;
            for (int i = 0; i < 100000 && !end; ++i) {
                if (batchBytes == 0) {
                    DMReadParams one;
                    ASSERT_EQ(reader.ReadForAuxCopy(buffer.data(), one, end, false), 0)
                        << reader.m_szErrorString << Log();
                    if (!end) got.push_back({std::vector<char>(buffer.begin(), buffer.begin() + one.physicalBytesRead)});
                    continue;
                }
                ASSERT_EQ(reader.ReadForAuxCopy(buffer.data(), batchBytes, saved, rp, end, false, nullptr, nullptr), 0)
                    << reader.m_szErrorString << Log();
                for (uint32_t at = 0; rp.physicalBytesRead > 0;) {
                    auto const* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buffer.data() + at);
                    got.push_back({std::vector<char>(buffer.begin() + at,
                                                     buffer.begin() + at + kTagBytes + TagDataLengthNBO(h))});
                    at = zqbe::FromBE(h->next_hdr_offset);
                    if (at == 0) break;
                }
            }
            ASSERT_TRUE(end);
            ASSERT_EQ(reader.CloseForAuxCopy(kAfId), 0);
            // Stands after the close because closing inside a block suspends the signature-query
            // mode. If the switch is still on, each block's signature was handed out before its
            // chunk ended.
            ASSERT_TRUE(reader.m_bNewReadless) << "a chunk ended inside a block";
        }
        // The records were collected without offsets, so the check of how far each client-side
        // record moved the archive file is turned off.
        CheckSigQueryRecords(known, got, false);
    }
}

// ---- Index-free restore.

class ReadlessIndexFreeTest : public ReadlessReadTest {
protected:
    // One header call and its data call: 1 a record (with how far the data call moved the
    // archive file's offset and the chunk's read count), 0 the chunk's end, -1 a failure.
    static int ReadOne(ReadlessSiMover& dm, std::vector<char>& record, long long& dataAdvance, long long& dataCounted) {
        // Unlike ReadRecord this drives the chunk-wise call, which gets the header's size spelled
        // out and reports the end through a flag. On the chunk's end or a failure the caller's
        // record and counts stay as they were.
        std::vector<char> buf(kMaxTagRecordBytes + kTagBytes);
        DMReadParams hp;
        hp.readTagHeader = true;
        hp.physicalBytesToBeRead = kTagBytes;
        bool end = false;
        unsigned long long offset = 0;
        if (dm.ReadChunkForIndexFreeRestore(buf.data(), hp, end, offset) != 0) return -1;
        if (end) return 0;
        uint32_t const len = TagDataLengthNBO(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(buf.data()));
        CDMArchFileInfo* af = dm.m_chunkInfo.getArchFilePtrFromMap(kAfId);
        // Both positions are taken after the header call, so the header's own bytes are not in the
        // results. That is why the tests expect kTagBytes less than the size of the record or
        // block.
        long long const before = af->m_currentPhysicalOffset;
        long long const countedBefore = dm.m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk();
        DMReadParams dp;
        dp.readTagHeader = false;
        dp.physicalBytesToBeRead = static_cast<int32_t>(len);
        if (dm.ReadChunkForIndexFreeRestore(buf.data() + kTagBytes, dp, end, offset) != 0) return -1;
        dataAdvance = af->m_currentPhysicalOffset - before;
        dataCounted = dm.m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk() - countedBefore;
        record.assign(buf.begin(), buf.begin() + kTagBytes + len);
        return 1;
    }
};

TEST_F(ReadlessIndexFreeTest, ASubstituteMovesTheChunkAsFarAsItsBlockAndTheChunkEndsWhereItShould) {
    Backup();
    Teach(kTargetEngine, Even);
    ReadlessSiMover dm;
    StartRestore(dm, kTargetEngine);
    ASSERT_EQ(dm.Seek(0, false), 0) << dm.m_szErrorString;
    size_t substitutes = 0;
    for (;;) {
        std::vector<char> record;
        long long advance = 0;
        long long counted = 0;
        int const r = ReadOne(dm, record, advance, counted);
        ASSERT_GE(r, 0) << dm.m_szErrorString << Log();
        if (r == 0) break;
        if (TypeOf(record) != PL_DM_SI_LINK) {
            EXPECT_EQ(advance, static_cast<long long>(record.size()) - kTagBytes);
            continue;
        }
        ++substitutes;
        SILinkHdr l = LinkOf(record);
        long long const block = static_cast<long long>(DataMoverSingleInstancer::GetLinkedDataPhysicalSizeNBO(&l));
        // The header call has already moved the offset by kTagBytes, so the data call must add the
        // rest of the block. The chunk's read count has to grow by the same amount, because a
        // substitute counted at its own small size would leave the chunk looking unfinished after
        // its last record.
        EXPECT_EQ(advance, block - kTagBytes);
        EXPECT_EQ(counted, block - kTagBytes);
    }
    EXPECT_GT(substitutes, 0u);
    EXPECT_TRUE(dm.m_chunkInfo.IsEndOfChunkReached());
}

TEST_F(ReadlessIndexFreeTest, ABlockEndingWithItsChunkStillHandsOutItsSignature) {
    Backup(uint64_t{1} << 20);
    Teach(kTargetEngine, Even);
    auto const parts = CommittedParts();
    ASSERT_GE(parts.size(), 2u);
    ReadlessSiMover dm;
    ASSERT_EQ(dm.Init(ReadParams(2001), nullptr), 0) << dm.m_szErrorString;
    ReadWithSignatureQueries(dm);
    ASSERT_EQ(dm.Open(OpenParams(kAfId)), 0) << dm.m_szErrorString;
    // The second chunk: its last block is read from an SFile and lacked by the target.
    ASSERT_EQ(dm.Seek(parts[1].physStart, false), 0) << dm.m_szErrorString;
    std::vector<char> record;
    std::vector<char> last;
    long long advance = 0;
    long long counted = 0;
    // Runs until the chunk's end and keeps the last record. The assertion inside turns a failed
    // read, which returns -1, into a test failure instead of another round.
    for (int r; (r = ReadOne(dm, record, advance, counted)) != 0;) {
        ASSERT_EQ(r, 1) << dm.m_szErrorString << Log();
        last = record;
    }
    ASSERT_FALSE(last.empty());
    // The chunk's stored bytes are used up once the block's data has been read, but its signature
    // is still owed. The reader must go on past that point, which the log line below confirms, and
    // leave the block before it reports the end.
    EXPECT_EQ(TypeOf(last), PL_FS_SIGNATURE);
    EXPECT_FALSE(dm.m_bProcessingLink);
    EXPECT_TRUE(dm.m_chunkInfo.IsEndOfChunkReached());
    EXPECT_NE(Log().find("Completed Reading the chunk but readless looks for PL_DM_SI_END, so continuing read"),
              std::string::npos);
}

TEST_F(ReadlessIndexFreeTest, ASuspendedCopyResumesAtTheFirstRecordThatIsNotDeduplicable) {
    Backup();
    ReadlessSiMover dm;
    StartRestore(dm, 0);
    ASSERT_EQ(dm.Seek(0, false), 0) << dm.m_szErrorString;
    // Read into a block's records, as a chunk close inside one leaves the copy suspended.
    std::vector<char> record;
    long long advance = 0;
    long long counted = 0;
    do {
        ASSERT_EQ(ReadOne(dm, record, advance, counted), 1) << dm.m_szErrorString << Log();
    } while (!(zqbe::FromBE(Hdr(record)->flags) & TAG_FLAG_DEDUPABLE));
    // The state a chunk close would leave is set by hand. 12345 is an arbitrary value other than
    // 0, so the later check shows that resuming really resets the count of link bytes.
    dm.m_bReadlessSuspended = true;
    dm.m_ullLinkBytesRead = 12345;
    size_t stillDedupable = 0;
    for (;;) {
        ASSERT_EQ(ReadOne(dm, record, advance, counted), 1) << dm.m_szErrorString << Log();
        // The first record without the flag ends the loop. Up to then the copy must stay suspended
        // with both readless switches off, since the rest of a half-read block can only be passed
        // on as data.
        if (!(zqbe::FromBE(Hdr(record)->flags) & TAG_FLAG_DEDUPABLE)) break;
        ++stillDedupable;
        EXPECT_TRUE(dm.m_bReadlessSuspended);
        EXPECT_FALSE(dm.m_bReadlessMode);
        EXPECT_FALSE(dm.m_bNewReadless);
    }
    EXPECT_GT(stillDedupable, 0u);
    EXPECT_FALSE(dm.m_bReadlessSuspended);
    // StartRestore was called without a target, so both switches were off from the beginning. That
    // they are on now is the work of the resume itself.
    EXPECT_TRUE(dm.m_bReadlessMode);
    EXPECT_TRUE(dm.m_bNewReadless);
    EXPECT_EQ(dm.m_ullLinkBytesRead, 0u);
    EXPECT_NE(Log().find("Resuming New-readlss..."), std::string::npos);
}

// ---- The substitutes' layouts.

class ReadlessSubstituteTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        zqcontrol::Recorder::Clear();
    }
    void TearDown() override {
        zqcontrol::Recorder::Clear();
        ZqTestEnv::TearDown();
    }

    // Builds an answer with mixed byte orders: the primary in host order, the tag header and the
    // link in network order. The values have differing bytes, so a swapped or shifted field shows.
    // The link's own primary id is 9, unlike the answer's, which lets a test tell whose primary
    // was written.
    static CAsyncLinkCheckMsg Answer() {
        CAsyncLinkCheckMsg a;
        a.uExists = 1;
        a.Primary.flags = 0x43;
        a.Primary.tagHeaderCount = 0x01020304;
        a.Primary.size = 0x0A0B0C0D0E0F1011ull;
        a.Primary.id = 0x7000000000000042ull;
        a.Primary.objMetaOffset = (uint64_t{5} << 32) | 0x200;
        for (size_t i = 0; i < sizeof a.Primary.signature; ++i) a.Primary.signature[i] = static_cast<uint8_t>(i * 3 + 1);
        std::memcpy(a.TagHdrNBO.magic, kTagHeaderMagic, sizeof kTagHeaderMagic);
        a.TagHdrNBO.buf_type = zqbe::ToBE(PL_DM_SI_LINK);
        a.TagHdrNBO.data_size = zqbe::ToBE(static_cast<uint32_t>(sizeof(SILinkHdr)));
        SILinkHdr l;
        l.Primary.id = 9;
        l.Primary.size = 4096;
        l.Secondary.id = 10;
        l.Secondary.primaryId = 9;
        ConvertByteOrder(&l);
        a.LinkNBO = l;
        return a;
    }
};

TEST_F(ReadlessSubstituteTest, TheSignatureRecordsHeaderIsLaidOutByteForByte) {
    ReadlessSiMover dm;
    _PIPE_LINE_TAG_HEADER h;
    // The header starts out filled with 0xEE, so a byte the mover leaves unwritten differs from
    // the zeros expected outside the fields set below.
    std::memset(&h, 0xEE, sizeof h);
    EXPECT_EQ(dm.ConstructSignatureTagNBO(0x11223344, &h), 0);
    unsigned char want[96] = {};
    std::memcpy(want, "TAGHD01", 8);
    auto put32 = [&](size_t at, uint32_t v) {
        // Writes the most significant byte first: put32(32, 0x140) sets bytes 32 to 35 to 00 00 01
        // 40. Offsets and values are spelled out as literals so that the test does not follow a
        // change in the struct or the constants.
        for (int i = 0; i < 4; ++i) want[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    put32(32, 0x140);
    put32(36, 88);
    put32(44, 0x11223344);
    put32(72, 1);
    EXPECT_EQ(std::memcmp(&h, want, sizeof want), 0);
}

TEST_F(ReadlessSubstituteTest, TheSignatureRecordsDataIsLaidOutByteForByteFromTheAnswer) {
    ReadlessSiMover dm;
    CAsyncLinkCheckMsg const a = Answer();
    std::vector<unsigned char> out(88, 0xEE);
    EXPECT_EQ(dm.ConstructSignatureTagDataNBO(&a, reinterpret_cast<SPlSignatureBuffer*>(out.data()), 88), 88);
    std::vector<unsigned char> want(88, 0);
    want[3] = 1;     // version
    want[7] = 3;     // signature type: the flags' low four bits
    // From flags of 0x43 the low four bits give 3. The tag count 0x01020304 then fills bytes 8 to
    // 11, bytes 12 to 15 stay zero, and the size fills bytes 16 to 23 as 0A, 0B and so on up to
    // 11.
    want[8] = 1, want[9] = 2, want[10] = 3, want[11] = 4;
    for (int i = 0; i < 8; ++i) want[16 + static_cast<size_t>(i)] = static_cast<unsigned char>(0x0A + i);
    std::memcpy(want.data() + 24, a.Primary.signature, 64);
    EXPECT_EQ(out, want);

    // Any other size, or no answer, is refused and nothing is written.
    std::vector<unsigned char> untouched(96, 0xEE);
    // 87 and 89 lie right beside the valid size and 96 is the whole buffer, so a check for a
    // minimum or a maximum alone would not pass.
    for (int size : {0, 87, 89, 96})
        EXPECT_EQ(dm.ConstructSignatureTagDataNBO(&a, reinterpret_cast<SPlSignatureBuffer*>(untouched.data()), size),
                  -1)
            << size;
    EXPECT_EQ(dm.ConstructSignatureTagDataNBO(nullptr, reinterpret_cast<SPlSignatureBuffer*>(untouched.data()), 88),
              -1);
    EXPECT_EQ(untouched, std::vector<unsigned char>(96, 0xEE));
}

TEST_F(ReadlessSubstituteTest, TheLinkSubstituteCarriesTheTargetsPrimaryAndNeedsAKnownAnswer) {
    CAsyncLinkCheckMsg answer = Answer();
    struct Case {
        char const* name;
        uint32_t lastType;
        bool current;
        uint32_t exists;
        int size;
        int want;
    } const cases[] = {
        {"a known block", PL_DM_SI_LINK, true, 1, 208, 208},
        {"another size", PL_DM_SI_LINK, true, 1, 207, -1},
        {"no answer", PL_DM_SI_LINK, false, 1, 208, -1},
        {"an unknown block", PL_DM_SI_LINK, true, 0, 208, -1},
        {"after a data header", PL_DATA, true, 1, 208, -1},
    };
    // Each failing case departs from the good one in a single condition: the size, a current
    // answer, a known block, or a link header read last. Each of them alone must lead to -1 with
    // the output left untouched.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadlessSiMover dm;
        CAsyncLinkCheckMsg a = answer;
        a.uExists = c.exists;
        dm.m_LastTagheaderHBO.buf_type = c.lastType;
        dm.m_pCurLinkCheckMsg = c.current ? &a : nullptr;
        std::vector<char> out(256, 0);
        EXPECT_EQ(dm.ReadLinkInfo(out.data(), c.size), c.want);
        if (c.want < 0) {
            EXPECT_EQ(out, std::vector<char>(256, 0));
            continue;
        }
        SILinkHdr got;
        std::memcpy(&got, out.data(), sizeof got);
        ConvertByteOrder(&got);
        EXPECT_EQ(std::memcmp(&got.Primary, &answer.Primary, sizeof got.Primary), 0);
        // The secondary comes from the source's link, where its id is 10, while the primary above
        // is the target's. The substitute is thus the source's reference with the target's block
        // put under it.
        EXPECT_EQ(got.Secondary.id, 10u);
        // A successful call uses the answer up. If the pointer stayed, a second call could hand
        // out the same substitute again.
        EXPECT_EQ(dm.m_pCurLinkCheckMsg, nullptr) << "the answer outlived its substitute";
    }
}

// ---- The signature-query variant through Read.

class SigQueryMover : public ReadlessSiMover {
public:
    using DataMoverSingleInstancer::m_bHighLatency;
    using DataMoverSingleInstancer::m_bUseCacheDb;
};

TEST_F(ReadlessReadTest, SignatureQueriesHandKnownBlocksAsClientSideRecordsAndTheRestAsDataWithTheirSignature) {
    Backup();
    std::map<std::string, CPrimaryRecord> const known = Teach(kTargetEngine, Even);
    std::vector<std::vector<char>> const raw = Restore(true);
    std::vector<std::vector<char>> const plain = Restore(false);
    for (bool highLatency : {false, true}) {
        SCOPED_TRACE(highLatency ? "high latency" : "plain");
        SigQueryMover dm;
        ASSERT_EQ(dm.Init(ReadParams(2001), nullptr), 0) << dm.m_szErrorString;
        dm.m_bReadlessMode = true;
        dm.m_bNewReadless = true;
        dm.m_bHighLatency = highLatency;
        dm.m_bUseCacheDb = highLatency;
        dm.m_iCopyId = static_cast<int32_t>(kTargetEngine);
        dm.setSIDBStoreId(static_cast<int>(kTargetEngine));
        ASSERT_EQ(dm.Open(OpenParams(kAfId)), 0) << dm.m_szErrorString;
        std::vector<GotWithAdvance> got;
        ASSERT_EQ(RestoreRecords(dm, got), 0) << dm.m_szErrorString << Log();
        EXPECT_TRUE(dm.m_bNewReadless);

        size_t at = 0;
        // Returns null once the records run out, so that the assertions on the pointer end the
        // test instead of an access past the end. The pointers stay good because got is not
        // changed after the read.
        auto next = [&]() -> std::vector<char> const* { return at < got.size() ? &got[at++].record : nullptr; };
        if (highLatency) {
            auto const* t = next();
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(TypeOf(*t), kClientSignatureRecordType);
            EXPECT_EQ(zqbe::Load<uint32_t>(t->data() + kTagBytes), 0x300u);
            EXPECT_EQ(zqbe::Load<uint32_t>(t->data() + kTagBytes + 216), 4196u);
        }
        size_t p = 0, substitutes = 0;
        for (auto const& r : raw) {
            uint32_t const type = TypeOf(r);
            if (type >= PL_DM_SI_METADATA_OFFSET_HDR && type <= PL_DM_SI_END && type != PL_DM_SI_LINK) continue;
            if (type != PL_DM_SI_LINK) {
                auto const* g = next();
                ASSERT_NE(g, nullptr);
                ASSERT_EQ(Rewritable(*g), Rewritable(plain[p++]));
                continue;
            }
            SILinkHdr link = LinkOf(r);
            ConvertByteOrder(&link);
            auto const k = known.find(SigKey(link.Primary));
            // Taken before it is clear what kind of record is due. If the target knows the block,
            // this is its client-side record. If not, it is already the first of the block's own
            // records, so the position is stepped back below and the loop reads it again.
            auto const* g = next();
            ASSERT_NE(g, nullptr);
            if (k != known.end()) {
                // The target's primary with a new reference to it, for the writer to link.
                ++substitutes;
                p += link.Primary.tagHeaderCount;
                ASSERT_EQ(TypeOf(*g), kClientSignatureRecordType);
                ASSERT_EQ(g->size(), kTagBytes + sizeof(SIDBQueryAndInsertSignaturesResponseParam));
                SIDBQueryAndInsertSignaturesResponseParam a;
                std::memcpy(&a, g->data() + kTagBytes, sizeof a);
                EXPECT_EQ(a.uFlags, 0u);
                EXPECT_EQ(a.bInserted, 0);
                EXPECT_EQ(a.uStatus, 0);
                ConvertByteOrder(&a.Primary);
                ConvertByteOrder(&a.Secondary);
                EXPECT_EQ(std::memcmp(&a.Primary, &k->second, sizeof a.Primary), 0);
                // The new secondary must refer to the primary under the target's id. With the
                // source's id the writer would link to some other block of the target, or to none.
                EXPECT_EQ(a.Secondary.primaryId, k->second.id);
                EXPECT_NE(a.Secondary.id, 0u);
                continue;
            }
            // The block's records as stored, then its signature.
            --at;
            for (uint32_t n = 0; n < link.Primary.tagHeaderCount; ++n) {
                auto const* d = next();
                ASSERT_NE(d, nullptr);
                // Each record of the block is marked as one whose signature follows.
                std::vector<char> data = *d;
                auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(data.data());
                EXPECT_NE(zqbe::FromBE(h->flags) & 0x20u, 0u);
                h->flags = zqbe::ToBE(zqbe::FromBE(h->flags) & ~0x20u);
                ASSERT_EQ(Rewritable(data), Rewritable(plain[p++]));
            }
            auto const* s = next();
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(TypeOf(*s), PL_FS_SIGNATURE);
            ASSERT_EQ(s->size(), kTagBytes + sizeof(SPlSignatureBuffer));
            SPlSignatureBuffer sig;
            std::memcpy(&sig, s->data() + kTagBytes, sizeof sig);
            EXPECT_EQ(zqbe::FromBE(sig.TagCount), link.Primary.tagHeaderCount);
            EXPECT_EQ(zqbe::FromBE(sig.DataSize), link.Primary.size);
            EXPECT_EQ(std::memcmp(sig.Signature, link.Primary.signature, sizeof sig.Signature), 0);
        }
        EXPECT_EQ(at, got.size());
        EXPECT_EQ(p, plain.size());
        // Holds because each taught block is linked once in this backup. The number of references
        // asked for is therefore the number of known blocks, which the pending count below relies
        // on.
        EXPECT_EQ(substitutes, known.size());
        // The references stay pending for the job's writer to commit; the reader commits none.
        EXPECT_EQ(zqcontrol::sidb::PendingCount(kTargetEngine), known.size());
        std::vector<zqcontrol::sidb::PrimaryRow> rows;
        ASSERT_EQ(zqcontrol::sidb::ReadPrimaries(kTargetEngine, rows), 0);
        for (auto const& row : rows) EXPECT_EQ(row.refs, 1u);
    }
    // By now both movers have been destroyed, each at the end of its round, and what they left
    // pending is gone with them. That also lets the second round find exactly known.size() pending
    // references instead of twice as many.
    EXPECT_EQ(zqcontrol::sidb::PendingCount(kTargetEngine), 0u);
}

}  // namespace
}  // namespace dmhost
