// DataMoverSingleInstancer end to end: an auxiliary copy from dedup store A (engine A) to dedup store B (engine B), plain and readless, restores from B as backed up into A.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerNames.h"
#include "hostkit/HostSetup.h"
#include "hostkit/RecordChain.h"
#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBEngine.h"
#include "platform/sidb/SignatureQuery.h"
#include "tests/DataMover2/DedupReadFixture.h"
#include "tests/host/DmHost.h"
#include "tests/support/FaultModes.h"
#include "tests/support/InChild.h"
#include "tests/support/TestWatchdog.h"

namespace dmhost {
namespace {

using namespace dedupread;

// Store B: its own media group, volume (and so engine) and copy.
constexpr int kGroupB = 4;
constexpr int kVolumeB = 9;
constexpr int kCopyB = 2;
constexpr int kMountPathId = 1;

class SiMover : public RecordingSiMover {
public:
    using DataMoverBaseTapeCat::m_bErrorOccured;
    using DataMoverBaseTapeCat::m_iPendingReason;
    using DataMoverBaseTapeCat::m_szErrorString;
    using DataMoverSingleInstancer::m_bNewReadless;
    using DataMoverSingleInstancer::m_bReadlessMode;
    using DataMoverSingleInstancer::m_bHighLatency;
    using DataMoverSingleInstancer::m_bUseCacheDb;
    using DataMoverSingleInstancer::m_nCacheDbSize;
    using DataMoverSingleInstancer::m_ullLinksSent;
    using DataMoverSingleInstancer::m_uCurEngineId;
};

// Bytes of every SFile under a volume folder, by file name.
std::map<std::string, uintmax_t> SfileSizes(std::string const& folder) {
    std::map<std::string, uintmax_t> out;
    if (!std::filesystem::exists(folder)) return out;
    for (auto const& e : std::filesystem::recursive_directory_iterator(folder)) {
        std::string const name = e.path().filename().string();
        if (e.is_regular_file() && name.rfind("SFILE_CONTAINER_", 0) == 0 && name.find(".idx") == std::string::npos)
            out[e.path().string()] = e.file_size();
    }
    return out;
}

class ReadlessCopyTest : public DmHostTest {
protected:
    void SetUp() override {
        DmHostTest::SetUp();
        PrepareStores();
    }
    void TearDown() override {
        zqcontrol::ResetAll();
        DmHostTest::TearDown();
    }

    // Store A on the host's volume for the backup copy, store B on a volume of a group of its
    // own for the auxiliary copy; the readers find the mount path in either domain.
    void PrepareStores() {
        ASSERT_NO_FATAL_FAILURE(MakeDedupStore(kMountPathId, m_mountPath, {kArdmesh, 1}));
        ASSERT_FALSE(ZQMMGroups::AddGroup(kGroupB).IsError());
        ASSERT_FALSE(AddDiskVolume(kGroupB, kVolumeB, ZQMMGroups::kActive, m_mountPath, BlockKB()).IsError());
        CYjError const e = hostkit::MakeDedupVolume(kCopyB, kVolumeB, VolumeFolder(kVolumeB));
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }

    // One job of one archive file into the store of a copy (A's, or B's on its own group):
    // per file a header and its content in deduplication units. The records as the mover
    // stored them.
    std::vector<std::vector<char>> Backup(int afId, std::vector<std::pair<size_t, unsigned>> const& files,
                                          bool intoB = false) {
        hostkit::HostIds ids = kStreamIds;
        if (intoB) {
            ids.mediaGroup = kGroupB;
            ids.copy = kCopyB;
        }
        EXPECT_FALSE(hostkit::CreateArchiveFile(ids, afId, "afile" + std::to_string(afId)).IsError());
        SiMover dm;
        _JobContext ctx{};
        ctx.jobId = 900 + afId;
        DMInitParams p = hostkit::InitParams(ids, ctx.jobId, true);
        p.llSignatureMode = 1;
        EXPECT_EQ(dm.Init(p, &ctx), 0) << dm.m_szErrorString;
        DMArchiveFileInit a = hostkit::ArchiveFileInit(ids, afId);
        EXPECT_EQ(dm.Create(p, a, &ctx), 0) << dm.m_szErrorString;
        hostkit::RecordChain chain(dm, ids.copy, afId, ctx, hostkit::RecordChain::kDefaultChainBytes, true);
        AddFiles(chain, afId, files);
        EXPECT_EQ(chain.Flush(), 0);
        EXPECT_EQ(Finish(dm, afId, &ctx), 0) << dm.m_szErrorString;
        return dm.records;
    }

    struct CopyResult {
        int rc = -1;
        std::vector<std::vector<char>> handed;  // what the reader handed the writer
        uint64_t linksSent = 0;
        int pendingReason = 0;  // the reader's, after the copy
    };

    enum class Readless { kOff, kLinkCheck, kSignatureQuery };

    // Copies the archive file from A to B: an auxiliary-copy reader on A, packed batches,
    // into a deduplicating copy writer on B. The host switches readless on from the store's
    // settings, as it would.
    CopyResult Copy(int afId, Readless mode, long long jobId = 700,
                    std::function<void(SiMover&)> const& started = {},
                    std::function<void(SiMover&)> const& finished = {}) {
        CopyResult out;
        std::vector<CommittedChunk> chunks;
        EXPECT_FALSE(CommittedChunks(kCopy, chunks).IsError());
        SiMover reader;
        DMInitParams rp = ReadParams(jobId);
        rp.bAuxCopy = true;
        rp.iCopyId = kCopyB;
        rp.iSourceCopyId = kCopy;
        if (reader.Init(rp, nullptr) != 0) {
            ADD_FAILURE() << reader.m_szErrorString;
            return out;
        }
        if (started) started(reader);
        // Runs when the copy ends, the reader still alive.
        struct AtEnd {
            SiMover& reader;
            CopyResult& out;
            std::function<void(SiMover&)> const& finished;
            ~AtEnd() {
                out.pendingReason = reader.m_iPendingReason;
                if (finished) finished(reader);
            }
        } atEnd{reader, out, finished};
        if (mode != Readless::kOff) {
            bool use = false, highLatency = false;
            unsigned cacheSize = 0, storeValue = 0;
            EXPECT_EQ(reader.useReadlessDedupe(static_cast<unsigned>(jobId), kCopyB, 5, use, cacheSize, highLatency,
                                               storeValue),
                      0);
            reader.m_bReadlessMode = use;
            reader.m_bNewReadless = use && mode == Readless::kSignatureQuery;
            reader.m_bHighLatency = highLatency;
            reader.m_bUseCacheDb = cacheSize != 0;
            reader.m_nCacheDbSize = cacheSize;
            // The target store, whose engine the signature queries go to.
            reader.setSIDBStoreId(static_cast<int>(m_targetEngine));
        }
        SiMover writer;
        _JobContext wctx{};
        // One job reads and writes the copy: what the reader's queries leave pending in B, the
        // job's writer commits.
        wctx.jobId = jobId;
        DMInitParams wp = Params(wctx.jobId, kGroupB);
        wp.iCopyId = kCopyB;
        wp.bAuxCopy = true;
        wp.bPadHeader = true;
        wp.llSignatureMode = 1;
        if (writer.Init(wp, &wctx) != 0 || writer.SetDmAsAuxCopyWriter(wp, &wctx) != 0) {
            ADD_FAILURE() << writer.m_szErrorString;
            return out;
        }
        // The writer of a signature-query copy commits what the job's queries left pending.
        writer.m_bNewReadless = reader.m_bNewReadless;
        std::vector<char> buffer(1 << 20);
        for (CommittedChunk& ch : chunks) {
            if (ch.files.front().llArchFileId != afId) continue;
            if (int const r = reader.Open(ch.args, ch.files); r != 0) {
                out.rc = r;
                return out;
            }
            _PIPE_LINE_TAG_HEADER saved{};
            DMReadParams p;
            p.readTagHeader = true;
            for (bool end = false; !end;) {
                int const r = reader.ReadForAuxCopy(buffer.data(), static_cast<int>(buffer.size()), saved, p, end,
                                                    false, nullptr, nullptr);
                if (r != 0) {
                    out.rc = r;
                    return out;
                }
                if (p.physicalBytesRead <= 0) continue;
                Unpack(buffer, out.handed);
                bool closed = false;
                unsigned long long unused = 0;
                int records = 0;
                if (int const w = writer.WritePipeLineBuffer(0, 0, buffer.data(), p.physicalBytesToBeRead, closed,
                                                             unused, records, &wctx);
                    w != 0) {
                    ADD_FAILURE() << "writer: " << writer.m_szErrorString;
                    out.rc = w;
                    return out;
                }
            }
            out.linksSent += reader.m_ullLinksSent;
            if (int const r = reader.CloseForAuxCopy(afId); r != 0) {
                out.rc = r;
                return out;
            }
        }
        out.rc = writer.CloseAuxCopyWriter(afId);
        EXPECT_EQ(out.rc, 0) << writer.m_szErrorString;
        return out;
    }

    // The archive file from a copy, as a host reads it.
    static std::vector<std::vector<char>> RestoreFrom(int copyId, int afId) {
        SiMover dm;
        DMInitParams p = ReadParams(3000 + afId);
        p.iCopyId = copyId;
        std::vector<std::vector<char>> out;
        EXPECT_EQ(dm.Init(p, nullptr), 0);
        DMOpenArchiveParams o = OpenParams(afId);
        o.copyId = copyId;
        EXPECT_EQ(dm.Open(o), 0) << dm.m_szErrorString;
        std::string const failed = RestoreByHeaderAndData(dm, out);
        EXPECT_EQ(failed, "") << dm.m_szErrorString;
        return out;
    }

    static std::vector<zqcontrol::sidb::PrimaryRow> Primaries(int engine) {
        std::vector<zqcontrol::sidb::PrimaryRow> rows;
        EXPECT_EQ(zqcontrol::sidb::ReadPrimaries(static_cast<uint32_t>(engine), rows), 0);
        return rows;
    }

    static std::string Log() { return zqtest::FileText("DrReader.log"); }

    // The engine the host names as the readless copy's target.
    uint32_t m_targetEngine = kVolumeB;

    // Reference counts of an engine's primaries, by id.
    static std::map<uint64_t, uint64_t> Refs(int engine) {
        std::map<uint64_t, uint64_t> out;
        for (auto const& row : Primaries(engine)) out[row.record.id] = row.refs;
        return out;
    }
};

std::vector<std::pair<size_t, unsigned>> const kFiles = {{5u << 19, 11}, {100u << 10, 12}, {3000, 13}};

TEST_F(ReadlessCopyTest, APlainCopyFromAToBRestoresFromBAsBackedUpIntoA) {
    std::vector<std::vector<char>> const stored = Backup(1, kFiles);
    ASSERT_FALSE(Primaries(kVolume).empty());
    CopyResult const c = Copy(1, Readless::kOff);
    ASSERT_EQ(c.rc, 0) << Log();
    EXPECT_EQ(c.linksSent, 0u);
    for (auto const& r : c.handed) EXPECT_NE(TypeOf(r), static_cast<uint32_t>(PL_DM_SI_LINK));
    EXPECT_EQ(Difference(AuxReadable(RestoreFrom(kCopyB, 1)), AuxReadable(stored)), "");
}

TEST_F(ReadlessCopyTest, LinkChecksHandOverBlocksBKnowsAsReferencesAndTheRestAsData) {
    struct Case {
        char const* name;
        std::vector<std::pair<size_t, unsigned>> inB;  // what B holds before the copy
    } const cases[] = {
        {"B knows every block", kFiles},
        {"B lacks the second file's blocks", {kFiles[0], kFiles[2]}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::ResetAll();
        PrepareHome(Home() + "/" + std::to_string(c.inB.size()));
        PrepareStores();
        if (HasFatalFailure()) return;
        ZQMMStandin::SetDedupInfo(kCopyB, {ZQMMIdxSIDBStoreInfo::kPropReadless, 0, 0});
        std::vector<std::vector<char>> const stored = Backup(1, kFiles);
        Backup(2, c.inB, true);
        std::map<uint64_t, uint64_t> const refsBefore = Refs(kVolumeB);
        std::map<std::string, uintmax_t> const sfilesBefore = SfileSizes(VolumeFolder(kVolumeB));
        ASSERT_FALSE(sfilesBefore.empty());

        CopyResult const copy = Copy(1, Readless::kLinkCheck);
        ASSERT_EQ(copy.rc, 0) << Log();
        // Each substitute is B's own primary for the block.
        uint64_t substitutes = 0;
        std::map<uint64_t, uint64_t> linked;
        for (auto const& r : copy.handed) {
            if (TypeOf(r) != PL_DM_SI_LINK) continue;
            ++substitutes;
            SILinkHdr l;
            std::memcpy(&l, r.data() + kTagBytes, sizeof l);
            ConvertByteOrder(&l);
            EXPECT_TRUE(refsBefore.count(l.Primary.id)) << "not a primary of B: " << l.Primary.id;
            ++linked[l.Primary.id];
        }
        EXPECT_GT(substitutes, 0u);
        EXPECT_EQ(copy.linksSent, substitutes);
        // B took references only: no new block, no SFile grew, one reference per substitute.
        EXPECT_EQ(SfileSizes(VolumeFolder(kVolumeB)), sfilesBefore);
        std::map<uint64_t, uint64_t> const refsAfter = Refs(kVolumeB);
        ASSERT_EQ(refsAfter.size(), refsBefore.size());
        for (auto const& [id, refs] : refsAfter) EXPECT_EQ(refs, refsBefore.at(id) + linked[id]) << id;
        // A block B lacks came as its data.
        size_t dataRecords = 0;
        for (auto const& r : copy.handed) dataRecords += TypeOf(r) == PL_DATA ? 1 : 0;
        if (c.inB.size() == kFiles.size()) {
            EXPECT_EQ(dataRecords, 0u);
        } else {
            EXPECT_GT(dataRecords, 0u);
        }
        EXPECT_EQ(Difference(AuxReadable(RestoreFrom(kCopyB, 1)), AuxReadable(stored)), "");
    }
}

TEST_F(ReadlessCopyTest, SignatureQueriesHandOverBlocksBKnowsAsClientRecordsAndTheRestWithTheirSignatures) {
    using S = ZQMMIdxSIDBStoreInfo;
    struct Case {
        char const* name;
        std::vector<std::pair<size_t, unsigned>> inB;
        size_t unknownBlocks;
    } const cases[] = {
        {"B knows every block", kFiles, 0},
        {"B lacks the second file's block", {kFiles[0], kFiles[2]}, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::ResetAll();
        PrepareHome(Home() + "/sq" + std::to_string(c.inB.size()));
        PrepareStores();
        if (HasFatalFailure()) return;
        // High latency (it needs the cache database): the target learns the threshold first.
        ZQMMStandin::SetDedupInfo(kCopyB, {S::kPropReadless | S::kPropHighLatency | S::kPropCacheDb, 0, 0});
        std::vector<std::vector<char>> const stored = Backup(1, kFiles);
        Backup(2, c.inB, true);
        std::map<uint64_t, uint64_t> const refsBefore = Refs(kVolumeB);
        std::map<std::string, uintmax_t> const sfilesBefore = SfileSizes(VolumeFolder(kVolumeB));
        size_t const blocks = Primaries(kVolume).size();

        CopyResult const copy = Copy(1, Readless::kSignatureQuery);
        ASSERT_EQ(copy.rc, 0) << Log();
        ASSERT_FALSE(copy.handed.empty());
        // The threshold record: a client-side record that carries nothing but the request.
        ASSERT_EQ(TypeOf(copy.handed[0]), static_cast<uint32_t>(kClientSignatureRecordType));
        SIDBQueryAndInsertSignaturesResponseParam threshold;
        std::memcpy(&threshold, copy.handed[0].data() + kTagBytes, sizeof threshold);
        EXPECT_EQ(zqbe::FromBE(threshold.uFlags) & 0x300u, 0x300u);
        size_t substitutes = 0, signatures = 0, data = 0;
        for (size_t i = 1; i < copy.handed.size(); ++i) {
            uint32_t const t = TypeOf(copy.handed[i]);
            substitutes += t == kClientSignatureRecordType ? 1 : 0;
            signatures += t == PL_FS_SIGNATURE ? 1 : 0;
            data += t == PL_DATA ? 1 : 0;
        }
        EXPECT_EQ(substitutes, blocks - c.unknownBlocks);
        EXPECT_EQ(signatures, c.unknownBlocks);
        EXPECT_EQ(data > 0, c.unknownBlocks > 0);
        // Every link went out as a query, in batches.
        size_t queried = 0;
        auto const batches = zqcontrol::Recorder::Calls(zqcontrol::sidb::kOpSQueryQuerySignaturesAsync);
        for (auto const& call : batches) queried += static_cast<size_t>(std::count(call.detail.begin(), call.detail.end(), ' ')) + 1;
        EXPECT_EQ(queried, blocks);
        EXPECT_LE(batches.size(), blocks);

        // B references what it knew and stores what it lacked, with its signature.
        std::map<uint64_t, uint64_t> const refsAfter = Refs(kVolumeB);
        EXPECT_EQ(refsAfter.size(), refsBefore.size() + c.unknownBlocks);
        uint64_t added = 0;
        for (auto const& [id, refs] : refsAfter) {
            auto const before = refsBefore.find(id);
            EXPECT_GE(refs, before == refsBefore.end() ? 1u : before->second + 1) << id;
            added += refs - (before == refsBefore.end() ? 0 : before->second);
        }
        EXPECT_EQ(added, blocks);
        if (c.unknownBlocks == 0) {
            EXPECT_EQ(SfileSizes(VolumeFolder(kVolumeB)), sfilesBefore);
        } else {
            EXPECT_NE(SfileSizes(VolumeFolder(kVolumeB)), sfilesBefore);
        }
        // The block that travelled as data keeps the readless copy's mark in B; all else
        // restores as backed up.
        std::vector<std::vector<char>> restored = AuxReadable(RestoreFrom(kCopyB, 1));
        for (auto& r : restored) {
            auto* h = reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(r.data());
            h->flags = zqbe::ToBE(zqbe::FromBE(h->flags) & ~0x20u);
        }
        EXPECT_EQ(Difference(restored, AuxReadable(stored)), "");
    }
}

TEST_F(ReadlessCopyTest, ReadlessFailuresRaiseThePendingReasonOfTheirDatabaseResult) {
    using S = ZQMMIdxSIDBStoreInfo;
    namespace sidbctl = zqcontrol::sidb;
    struct Case {
        char const* name;
        Readless mode;
        char const* failing;  // operation failed with code; none: the target engine is unknown
        int code;
        unsigned n;  // message id 0x52000000 + n
        bool database;
        char const* engine;  // the mover's current engine, named on the database route
    } const cases[] = {
        {"link checks against an unknown engine", Readless::kLinkCheck, nullptr, 0, 163, true, "99"},
        // Once a link is read the current engine is the link's own, A's.
        {"a query the database refuses", Readless::kSignatureQuery, sidbctl::kOpSQueryQuerySignaturesAsync, 53090,
         211, true, "7"},
        {"a query the cache database refuses", Readless::kSignatureQuery, sidbctl::kOpSQueryQuerySignaturesAsync,
         53215, 161, false, ""},
        {"a collection failing outside both", Readless::kSignatureQuery, sidbctl::kOpSQueryGetResponses, 60000, 147,
         false, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::ResetAll();
        ZQJobClient::ClearCalls();
        PrepareHome(Home() + "/pr" + std::to_string(c.n));
        PrepareStores();
        if (HasFatalFailure()) return;
        ZQMMStandin::SetDedupInfo(kCopyB, {S::kPropReadless, 0, 0});
        Backup(1, kFiles);
        Backup(2, kFiles, true);
        m_targetEngine = c.failing ? kVolumeB : 99;
        if (c.failing) zqcontrol::Faults::FailNth(c.failing, 1, 0, c.code);
        CopyResult const copy = Copy(1, c.mode);
        EXPECT_NE(copy.rc, 0);
        std::vector<ZQJobClientCall> causes;
        for (auto const& call : ZQJobClient::Calls())
            if (call.op == "setPendingCause" && static_cast<unsigned>(call.cause) >> 24 == 0x52) causes.push_back(call);
        ASSERT_EQ(causes.size(), 1u) << Log();
        EXPECT_EQ(static_cast<unsigned>(causes[0].cause), 0x52000000u + c.n);
        EXPECT_EQ(causes[0].messageType, EV_MSG_TYPE_300);
        if (c.database) {
            EXPECT_EQ(causes[0].jobId, 700);
            ASSERT_EQ(causes[0].args.size(), 1u);
            EXPECT_EQ(causes[0].args[0].AsText(), c.engine);
            EXPECT_NE(static_cast<unsigned>(copy.pendingReason), 0x52000000u + c.n);
        } else {
            EXPECT_EQ(static_cast<unsigned>(copy.pendingReason), 0x52000000u + c.n);
        }
    }
}

// ---- Two copies at once, answers from the store's thread (run under ThreadSanitizer too).

// Substitutes a reader handed over: links, or client records that are not the threshold.
size_t SubstitutesIn(std::vector<std::vector<char>> const& handed) {
    size_t n = 0;
    for (auto const& r : handed) {
        if (TypeOf(r) == PL_DM_SI_LINK) ++n;
        if (TypeOf(r) != kClientSignatureRecordType) continue;
        SIDBQueryAndInsertSignaturesResponseParam p;
        std::memcpy(&p, r.data() + kTagBytes, sizeof p);
        if ((zqbe::FromBE(p.uFlags) & 0x200u) == 0) ++n;
    }
    return n;
}

TEST_F(ReadlessCopyTest, TwoReadlessCopiesIntoOneEngineCountEachReferenceOnce) {
    zqtest::Watchdog watchdog(120);
    // The central database's busy waits and the store's answers need a clock that runs.
    zqcontrol::Clock::SetReal();
    ZQMMStandin::SetDedupInfo(kCopyB, {ZQMMIdxSIDBStoreInfo::kPropReadless, 0, 0});
    std::vector<std::vector<char>> const first = Backup(1, kFiles);
    std::vector<std::vector<char>> const second = Backup(3, kFiles);
    Backup(2, kFiles, true);
    std::map<uint64_t, uint64_t> const refsBefore = Refs(kVolumeB);
    // Answers come from the store's thread a little after each request, while the readers go on.
    zqcontrol::Knobs::Set(zqcontrol::sidb::kKnobSidbAnswerDelayMs, 2);
    CopyResult a, b;
    std::thread ta([&] { a = Copy(1, Readless::kLinkCheck, 700); });
    std::thread tb([&] { b = Copy(3, Readless::kSignatureQuery, 710); });
    ta.join();
    tb.join();
    zqcontrol::Knobs::Erase(zqcontrol::sidb::kKnobSidbAnswerDelayMs);
    ASSERT_EQ(a.rc, 0) << Log();
    ASSERT_EQ(b.rc, 0) << Log();
    size_t const blocks = refsBefore.size();
    EXPECT_EQ(SubstitutesIn(a.handed), blocks);
    EXPECT_EQ(SubstitutesIn(b.handed), blocks);
    std::map<uint64_t, uint64_t> const refsAfter = Refs(kVolumeB);
    ASSERT_EQ(refsAfter.size(), blocks);
    for (auto const& [id, refs] : refsAfter) EXPECT_EQ(refs, refsBefore.at(id) + 2) << id;
    EXPECT_EQ(Difference(AuxReadable(RestoreFrom(kCopyB, 1)), AuxReadable(first)), "");
    EXPECT_EQ(Difference(AuxReadable(RestoreFrom(kCopyB, 3)), AuxReadable(second)), "");
}

TEST_F(ReadlessCopyTest, AJobStoppedWhileItsAnswersAreHeldEndsTheCopyWithoutADeadlock) {
    zqtest::Watchdog watchdog(120);
    zqcontrol::Clock::SetReal();
    ZQMMStandin::SetDedupInfo(kCopyB, {ZQMMIdxSIDBStoreInfo::kPropReadless, 0, 0});
    Backup(1, kFiles);
    Backup(2, kFiles, true);
    zqcontrol::Knobs::Set(zqcontrol::sidb::kKnobSidbHoldAnswers, 1);
    std::promise<void> waiting;
    std::atomic<bool> once{false};
    zqcontrol::Hooks::Set(zqcontrol::sidb::kHookSidbWaitForAnswer, [&](void const*, std::string_view) {
        if (!once.exchange(true)) waiting.set_value();
    });
    std::promise<SiMover*> readerOf;
    // The host keeps the mover until its stop call is done.
    std::promise<void> stopped;
    std::shared_future<void> const stopDone = stopped.get_future().share();
    CopyResult copy;
    std::thread t([&] {
        copy = Copy(
            1, Readless::kSignatureQuery, 700, [&](SiMover& r) { readerOf.set_value(&r); },
            [&](SiMover&) { stopDone.wait(); });
    });
    SiMover* const reader = readerOf.get_future().get();
    bool const waited = waiting.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    EXPECT_TRUE(waited) << "the reader never waited for an answer";
    reader->SetQuitFlag();
    stopped.set_value();
    t.join();
    zqcontrol::Hooks::Clear();
    zqcontrol::Knobs::Erase(zqcontrol::sidb::kKnobSidbHoldAnswers);
    EXPECT_NE(copy.rc, 0);
}

// ---- Crashes: a signature-query copy into B that lacks one block, cut at every call.

class ReadlessCopyCrashTest : public ReadlessCopyTest {
protected:
    void SetUp() override {
        ReadlessCopyTest::SetUp();
        m_live = Home() + "/live";
        m_snap = Home() + "/snap";
        PrepareHome(m_live);
        PrepareStores();
        ASSERT_FALSE(HasFatalFailure());
        ZQMMStandin::SetDedupInfo(kCopyB, {ZQMMIdxSIDBStoreInfo::kPropReadless, 0, 0});
        Backup(1, kFiles);
        Backup(2, {kFiles[0], kFiles[2]}, true);
        std::vector<zqcontrol::sidb::PrimaryRow> a;
        ASSERT_EQ(zqcontrol::sidb::ReadPrimaries(kVolume, a), 0);
        for (auto const& row : a) m_signatures.push_back(row.record);
        std::filesystem::copy(m_live, m_snap, std::filesystem::copy_options::recursive);
    }

    // The stores as the backups left them.
    void Restart() {
        std::filesystem::remove_all(m_live);
        std::filesystem::copy(m_snap, m_live, std::filesystem::copy_options::recursive);
    }

    // The copy in a child: 0 when it went through.
    int CopyInChild(std::function<void()> const& faults, std::vector<std::string> const& counted = {},
                    uint64_t* calls = nullptr) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        int const status = zqtest::InChild([&] {
            ::close(fds[0]);
            faults();
            int const rc = Copy(1, Readless::kSignatureQuery).rc == 0 ? 0 : 1;
            uint64_t n = 0;
            for (auto const& op : counted) n += zqcontrol::Faults::CallCount(op);
            if (::write(fds[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 100;
            return rc;
        });
        ::close(fds[1]);
        uint64_t n = 0;
        EXPECT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
        ::close(fds[0]);
        if (calls) *calls = n;
        return status;
    }

    // The record type of the tag header at an offset of a file; 0 when the file ends first.
    static uint32_t TypeAt(std::string const& path, uint64_t offset) {
        std::ifstream f(path, std::ios::binary);
        _PIPE_LINE_TAG_HEADER h{};
        f.seekg(static_cast<std::streamoff>(offset));
        if (!f.read(reinterpret_cast<char*>(&h), sizeof h)) return 0;
        return zqbe::FromBE(h.buf_type);
    }

    // Every primary B holds leads to its block on durable media, every reference of B to a
    // primary B holds, and B answers a later query known for exactly those blocks.
    void ExpectBConsistent() {
        std::vector<zqcontrol::sidb::PrimaryRow> rows;
        ASSERT_EQ(zqcontrol::sidb::ReadPrimaries(kVolumeB, rows), 0);
        std::map<uint64_t, CPrimaryRecord> byId;
        for (auto const& row : rows) {
            CPrimaryRecord const& p = row.record;
            SCOPED_TRACE("primary " + std::to_string(p.id));
            byId[p.id] = p;
            std::string const sfile = sifs::BuildChunkPaths(VolumeFolder(kVolumeB), p.chunkId).strChunkDir + "/" +
                                      sifs::GetSFileContainerName(static_cast<uint32_t>(p.objMetaOffset >> 32));
            uint64_t const at = p.objMetaOffset & 0xFFFFFFFFu;
            uint64_t const endAt = at + uint64_t{kTagBytes} * (p.tagHeaderCount + 1) + p.size;
            EXPECT_EQ(TypeAt(sfile, at), static_cast<uint32_t>(PL_DM_SI_START)) << sfile;
            EXPECT_EQ(TypeAt(sfile, endAt), static_cast<uint32_t>(PL_DM_SI_END)) << sfile;
        }
        std::vector<CSecondaryRecord> secondaries;
        ASSERT_EQ(zqcontrol::sidb::ReadSecondaries(kVolumeB, secondaries), 0);
        for (auto const& s : secondaries) EXPECT_TRUE(byId.count(s.primaryId)) << "a reference to nothing";

        CSignatureQuery* q = CSIDBClientApi::GetSignatureQuery();
        ASSERT_NE(q, nullptr);
        _stSQueryInitParameters params;
        params.uStoreId = kVolumeB;
        params.ullJobId = 4711;
        params.uTimeoutSec = 1800;
        ASSERT_EQ(q->Initialize(params), 0);
        for (size_t i = 0; i < m_signatures.size(); ++i) {
            SIDBQueryAndInsertSignaturesRequestParam r;
            r.Primary = m_signatures[i];
            r.Primary.id = 0;
            r.bSignatureQuery = 1;
            r.uQueryId = static_cast<uint32_t>(i);
            ASSERT_EQ(q->QuerySignaturesAsync(&r, 1), 0);
        }
        std::vector<SIDBQueryAndInsertSignaturesResponseParam> got;
        ASSERT_EQ(q->GetPendingQuerySignaturesResponse(got), 0);
        ASSERT_EQ(got.size(), m_signatures.size());
        for (auto const& answer : got) {
            CPrimaryRecord const& sent = m_signatures[answer.uFlags];
            bool const committed = std::any_of(rows.begin(), rows.end(), [&](auto const& row) {
                return std::memcmp(row.record.signature, sent.signature, sizeof sent.signature) == 0;
            });
            EXPECT_EQ(answer.bInserted == 0, committed) << "query " << answer.uFlags;
        }
        q->Release();
    }

    using Plan = void (*)(std::vector<std::string> const&, uint64_t, uint32_t, int64_t, std::optional<uint64_t>);

    // One fault plan at every call n of the clean run's count (sampled under a sanitizer).
    void Sweep(std::vector<std::string> const& ops, Plan plan, uint32_t family, int64_t code) {
        Restart();
        uint64_t calls = 0;
        ASSERT_EQ(CopyInChild([] {}, ops, &calls), 0) << "the copy runs clean";
        ASSERT_GT(calls, 0u);
        size_t const mode = plan == zqtest::kFaultModes[1].plan ? 1 : 0;
        for (uint64_t n : zqtest::FaultLoopNths(calls, mode)) {
            SCOPED_TRACE("n = " + std::to_string(n));
            Restart();
            zqcontrol::fs::PowerLoss::Track(m_live);
            int const status = CopyInChild([&] { plan(ops, n, family, code, std::nullopt); });
            zqcontrol::fs::PowerLoss::Cut();
            zqcontrol::fs::PowerLoss::Stop();
            ASSERT_NE(status, 255) << "the child crashed";
            ExpectBConsistent();
            if (HasFailure()) return;
        }
    }

    std::string m_live, m_snap;
    std::vector<CPrimaryRecord> m_signatures;  // A's blocks
};

std::vector<std::string> const kFileOps = {zqcontrol::fs::kOpOpen, zqcontrol::fs::kOpWrite, zqcontrol::fs::kOpFlush,
                                           zqcontrol::fs::kOpFlushDirectory, zqcontrol::fs::kOpCreateDirectory};
// The movers' database calls and the query object's.
std::vector<std::string> const kDatabaseOps = {
    zqcontrol::sidb::kOpSidbSubmit, zqcontrol::sidb::kOpSidbCommit, zqcontrol::sidb::kOpSQueryQuerySignaturesAsync,
    zqcontrol::sidb::kOpSQueryGetResponses, zqcontrol::sidb::kOpSQueryPreCommit};

TEST_F(ReadlessCopyCrashTest, FileCallsFailingFromTheNthOnLeaveBOnDurableBlocks) {
    Sweep(kFileOps, &zqcontrol::Faults::FailEveryFrom, FXErrorUtil::kFamilyErrNo, EIO);
}

TEST_F(ReadlessCopyCrashTest, TheNthFileCallFailingAloneLeavesBOnDurableBlocks) {
    Sweep(kFileOps, &zqcontrol::Faults::FailOnlyNth, FXErrorUtil::kFamilyErrNo, EIO);
}

TEST_F(ReadlessCopyCrashTest, DatabaseCallsFailingFromTheNthOnLeaveBOnDurableBlocks) {
    Sweep(kDatabaseOps, &zqcontrol::Faults::FailEveryFrom, FXErrorUtil::kFamilyMM, 53001);
}

TEST_F(ReadlessCopyCrashTest, TheNthDatabaseCallFailingAloneLeavesBOnDurableBlocks) {
    Sweep(kDatabaseOps, &zqcontrol::Faults::FailOnlyNth, FXErrorUtil::kFamilyMM, 53001);
}

}  // namespace
}  // namespace dmhost
