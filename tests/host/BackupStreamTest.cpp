// DataMoverBase backup, whole streams through the harness: what lands in the chunk files,
// what the archive manager holds, chunk rolls and multiplexed archive files sharing a
// chunk.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "DataMover2/DataMoverBaseMonitor.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/threads/ZqSync.h"
#include "tests/host/DmHost.h"

using namespace dmhost;

namespace {

constexpr int kBlock = kBlockKB * 1024;

int64_t Bytes(std::vector<std::vector<char>> const& records) {
    int64_t n = 0;
    for (auto const& r : records) n += static_cast<int64_t>(r.size());
    return n;
}

}  // namespace

class BackupStreamTest : public DmHostTest {};

TEST_F(BackupStreamTest, ArchiveFilesLandInChunkFilesAndAreCommittedThenClosed) {
    for (int af : {21, 22, 23}) AddArchiveFile(af);
    HostMover dm;
    std::map<int, std::vector<std::vector<char>>> stored;

    // Job 1 writes record by record; jobs 2 and 3 hand chained pipeline buffers.
    _JobContext ctx1;
    ASSERT_EQ(Start(dm, 501, 21, ctx1), 0) << dm.m_szErrorString;
    for (unsigned i = 0; i < 5; ++i) {
        auto r = Record(2, 0, 1000 + 7000 * i, i);
        ASSERT_EQ(WriteOne(dm, 21, r, &ctx1), 0) << dm.m_szErrorString;
        stored[21].push_back(r);
    }
    ASSERT_EQ(Finish(dm, 21, &ctx1), 0) << dm.m_szErrorString;

    for (int af : {22, 23}) {
        _JobContext ctx;
        ASSERT_EQ(Start(dm, 500 + af, af, ctx), 0) << dm.m_szErrorString;
        std::vector<std::vector<char>> records;
        for (unsigned i = 0; i < 4; ++i) records.push_back(Record(2, static_cast<uint32_t>(i % 2 ? af : 0), 3000 * i + 5, i));
        auto chain = Chain(records);
        ASSERT_EQ(WriteChain(dm, af, chain, &ctx), 0) << dm.m_szErrorString;
        for (auto& r : AsWritten(chain, records)) stored[af].push_back(std::move(r));
        ASSERT_EQ(Finish(dm, af, &ctx), 0) << dm.m_szErrorString;
    }
    EXPECT_EQ(dm.Destroy(nullptr), 0);

    auto const parts = CommittedParts();
    ASSERT_EQ(parts.size(), 3u);
    for (auto const& p : parts) {
        SCOPED_TRACE(p.afId);
        auto const& records = stored[static_cast<int>(p.afId)];
        EXPECT_EQ(p.physStart, 0);
        EXPECT_EQ(p.physSize, Bytes(records));
        int64_t logical = 0;
        for (auto const& r : records) logical += static_cast<int64_t>(r.size()) - kTagBytes;
        EXPECT_EQ(p.logSize, logical);
        EXPECT_EQ(p.lastChunk, 1);
        EXPECT_EQ(p.volumeId, kVolume);
        ExpectChunkFile(ReadChunkFile(ChunkPath(kVolume, p.chunkId)), records);
        EXPECT_TRUE(std::filesystem::exists(TrailerPath(kVolume, p.chunkId)));
        auto const trailer = FileBytes(TrailerPath(kVolume, p.chunkId));
        EXPECT_TRUE(ChunkInfo::IsChunkMapTrailer(trailer.data(), static_cast<int>(trailer.size())));
        EXPECT_EQ(trailer.size() % kBlock, 0u);
        ClosedAfile const totals = ArchiveFileTotals(static_cast<int>(p.afId));
        EXPECT_TRUE(totals.closed);
        EXPECT_EQ(totals.physSize, p.physSize);
        EXPECT_EQ(totals.logSize, p.logSize);
    }
    // Each archive file's chunk is committed before the archive file is closed.
    auto const calls = zqcontrol::Recorder::Calls();
    std::vector<std::string> order;
    for (auto const& c : calls)
        if (c.op == zqcontrol::server::kOpArchiveManagerDSCloseChunk ||
            c.op == zqcontrol::server::kOpArchiveManagerDSCloseAfile)
            order.push_back(c.op == zqcontrol::server::kOpArchiveManagerDSCloseChunk ? "chunk" : c.detail.substr(0, 7));
    EXPECT_EQ(order, (std::vector<std::string>{"chunk", "afid=21", "chunk", "afid=22", "chunk", "afid=23"}));
}

// The archive manager's key texts of an archive file reach its section of the chunk-map
// trailer, so that the archive file can be read without the archive manager: all four with
// a private key; with key kind 2 no private key, and nothing unless a pass phrase is needed.
TEST_F(BackupStreamTest, TheChunkMapTrailerCarriesTheArchiveFilesKeyTexts) {
    struct Case {
        char const* name;
        uint32_t kind, type, needPassPhrase;
        std::string dataKey, privateKey;
        int expectType, expectNeedPassPhrase;
        std::string expectDataKey, expectPrivateKey;
    };
    Case const cases[] = {
        {"with a private key", 1, 3, 0, "D4T4K3Y0001", "RSAPRIV0001", 3, 0, "D4T4K3Y0001", "RSAPRIV0001"},
        {"kind 2 with a pass phrase", 2, 4, 1, "D4T4K3Y0002", "RSAPRIV0002", 4, 1, "D4T4K3Y0002", ""},
        {"kind 2 without a pass phrase", 2, 4, 0, "D4T4K3Y0003", "RSAPRIV0003", 0, 0, "", ""},
        {"no keys", 0, 0, 0, "", "", 0, 0, "", ""},
    };
    int af = 30;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ++af;
        AddArchiveFile(af);
        ASSERT_FALSE(centraladmin::SetAfileKeyTexts(static_cast<uint64_t>(af), kCopy, c.kind, c.type, c.dataKey,
                                                    c.privateKey, c.needPassPhrase)
                         .IsError());
        HostMover dm;
        _JobContext ctx;
        ASSERT_EQ(Start(dm, 600 + af, af, ctx), 0) << dm.m_szErrorString;
        auto r = Record(2, static_cast<uint32_t>(af), 500, 1);
        ASSERT_EQ(WriteOne(dm, af, r, &ctx), 0) << dm.m_szErrorString;
        ASSERT_EQ(Finish(dm, af, &ctx), 0) << dm.m_szErrorString;

        auto const parts = CommittedParts();
        ASSERT_FALSE(parts.empty());
        ASSERT_EQ(parts.back().afId, af);
        auto trailer = FileBytes(TrailerPath(kVolume, parts.back().chunkId));
        ChunkMapTrailerInfo info;
        ChunkInfo reader;
        ASSERT_EQ(reader.parseChunkMapTrailer(trailer.data(), static_cast<int>(trailer.size()), info), 0);
        ASSERT_EQ(info.m_archFiles.size(), 1u);
        CDMArchFileInfo const& section = info.m_archFiles.front();
        EXPECT_EQ(section.m_archFileId, af);
        EXPECT_EQ(section.m_encryptionType, c.expectType);
        EXPECT_EQ(section.m_needPassPhrase, c.expectNeedPassPhrase);
        EXPECT_EQ(section.m_dataEncKey, c.expectDataKey);
        EXPECT_EQ(section.m_rsaPriKey, c.expectPrivateKey);
    }
}

TEST_F(BackupStreamTest, OneMegabyteChunksGiveSeveralCommittedChunksInOrder) {
    SetCargohostNumber("DMMBCHUNKSIZE", 1);
    AddArchiveFile(31);
    HostMover dm;
    _JobContext ctx;
    ASSERT_EQ(Start(dm, 601, 31, ctx), 0) << dm.m_szErrorString;
    std::vector<std::vector<char>> records;
    int closedSeen = 0;
    for (unsigned i = 0; i < 60; ++i) {
        auto r = Record(2, 31, 60000, i);
        bool closed = false;
        ASSERT_EQ(WriteOne(dm, 31, r, &ctx, &closed), 0) << dm.m_szErrorString;
        closedSeen += closed ? 1 : 0;
        records.push_back(r);
    }
    ASSERT_EQ(Finish(dm, 31, &ctx), 0) << dm.m_szErrorString;

    auto const parts = CommittedParts();
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(closedSeen, static_cast<int>(parts.size()) - 1);
    int64_t offset = 0;
    size_t next = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        auto const& p = parts[k];
        SCOPED_TRACE(p.chunkId);
        EXPECT_EQ(p.physStart, offset);
        EXPECT_EQ(p.seq, static_cast<int64_t>(k + 1));
        EXPECT_EQ(p.lastChunk, k + 1 == parts.size() ? 1 : 0);
        EXPECT_LE(p.physSize, int64_t{1} << 20);
        std::vector<std::vector<char>> inChunk;
        int64_t bytes = 0;
        while (next < records.size() && bytes < p.physSize) {
            bytes += static_cast<int64_t>(records[next].size());
            inChunk.push_back(records[next++]);
        }
        EXPECT_EQ(bytes, p.physSize);
        ExpectChunkFile(ReadChunkFile(ChunkPath(kVolume, p.chunkId)), inChunk);
        EXPECT_TRUE(std::filesystem::exists(TrailerPath(kVolume, p.chunkId)));
        offset += p.physSize;
    }
    EXPECT_EQ(next, records.size());
    EXPECT_EQ(ArchiveFileTotals(31).physSize, offset);
}

// Two jobs of one mover on two threads: their records share one chunk; the first to
// finish waits for the chunk close while the other commits it.
TEST_F(BackupStreamTest, MultiplexedArchiveFilesShareAChunkOneWaitingWhileTheOtherCommits) {
    AddArchiveFile(41);
    AddArchiveFile(42);
    HostMover dm;
    _JobContext ctxA, ctxB;
    ASSERT_EQ(Start(dm, 701, 41, ctxA), 0) << dm.m_szErrorString;
    ASSERT_EQ(Start(dm, 702, 42, ctxB), 0) << dm.m_szErrorString;

    std::map<int, std::vector<std::vector<char>>> sent{{41, {}}, {42, {}}};
    ZqEvent aRegistered(true);
    std::atomic<int> waitResult{-2};
    std::atomic<bool> aClosed{false};
    auto writer = [&](int af, _JobContext* ctx) {
        for (unsigned i = 0; i < 20; ++i) {
            auto r = Record(2, static_cast<uint32_t>(af), 5000 + 100 * i, i + static_cast<unsigned>(af));
            ASSERT_EQ(WriteOne(dm, af, r, ctx), 0);
            sent[af].push_back(r);
        }
    };
    std::thread a([&] {
        // Job 2 goes on even when this job fails early.
        struct Release {
            ZqEvent& e;
            ~Release() { e.set(); }
        } release{aRegistered};
        writer(41, &ctxA);
        bool closeNow = true;
        ASSERT_EQ(dm.RegisterForClose(41, closeNow, &ctxA), 0);
        EXPECT_FALSE(closeNow);  // job 2 is still open and the chunk is far from half full
        aRegistered.set();
        waitResult = dm.WaitForClose(static_cast<int>(0xFFFFFFFF), &ctxA);
        bool closed = false;
        ASSERT_EQ(dm.PollForClose(41, closed, &ctxA), 0);
        aClosed = closed;
    });
    std::thread b([&] {
        writer(42, &ctxB);
        aRegistered.wait();
        bool closeNow = false;
        ASSERT_EQ(dm.RegisterForClose(42, closeNow, &ctxB), 0);
        EXPECT_TRUE(closeNow);
        ASSERT_EQ(dm.CommitData(42, &ctxB), 0);
        bool closed = false;
        ASSERT_EQ(dm.PollForClose(42, closed, &ctxB), 0);
        EXPECT_TRUE(closed);
    });
    a.join();
    b.join();
    EXPECT_EQ(waitResult.load(), 1);
    EXPECT_TRUE(aClosed.load());

    auto const parts = CommittedParts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].chunkId, parts[1].chunkId);
    ChunkFile const f = ReadChunkFile(ChunkPath(kVolume, parts[0].chunkId));
    ASSERT_TRUE(f.exists);
    // Each archive file's records are in the chunk in its own order, whole.
    std::map<int, size_t> seen;
    for (auto const& r : f.records) {
        int const af = static_cast<int>(zqbe::FromBE(reinterpret_cast<_PIPE_LINE_TAG_HEADER const*>(r.data())->afile_id));
        ASSERT_LT(seen[af], sent[af].size());
        EXPECT_EQ(r, sent[af][seen[af]++]);
    }
    EXPECT_EQ(seen[41], sent[41].size());
    EXPECT_EQ(seen[42], sent[42].size());
    for (auto const& p : parts) {
        EXPECT_EQ(p.physSize, Bytes(sent[static_cast<int>(p.afId)]));
        EXPECT_TRUE(ArchiveFileTotals(static_cast<int>(p.afId)).closed);
    }
}

TEST_F(BackupStreamTest, CloseAfterAClosedPollFailsAndCloseAloneCommits) {
    AddArchiveFile(51);
    AddArchiveFile(52);
    HostMover dm;
    _JobContext ctx;
    ASSERT_EQ(Start(dm, 801, 51, ctx), 0);
    auto r = Record(2, 51, 100);
    ASSERT_EQ(WriteOne(dm, 51, r, &ctx), 0);
    ASSERT_EQ(Finish(dm, 51, &ctx), 0);
    EXPECT_EQ(dm.Close(51, &ctx), -1);
    EXPECT_EQ(dm.m_iErrorCode, 30026);

    // Close without having seen the commit forces it.
    _JobContext ctx2;
    ASSERT_EQ(Start(dm, 802, 52, ctx2), 0);
    auto r2 = Record(2, 52, 100);
    ASSERT_EQ(WriteOne(dm, 52, r2, &ctx2), 0);
    ASSERT_EQ(dm.Close(52, &ctx2), 0);
    EXPECT_EQ(CommittedParts().size(), 2u);
    EXPECT_TRUE(ArchiveFileTotals(52).closed);
}

// A volume without room for another chunk's frame gets its media trailer, and the next
// chunk goes to the spare.
TEST_F(BackupStreamTest, ANearlyFullVolumeEndsWithItsMediaTrailerAndTheNextChunkGoesToTheSpare) {
    g_firstVolumeNearlyFull = false;
    AddArchiveFile(71);
    NearlyFullMover dm;
    _JobContext ctx;
    ASSERT_EQ(Start(dm, 901, 71, ctx), 0) << dm.m_szErrorString;
    auto first = Record(2, 71, 5000, 1);
    ASSERT_EQ(WriteOne(dm, 71, first, &ctx), 0);
    g_firstVolumeNearlyFull = true;
    auto second = Record(2, 71, 6000, 2);
    bool closed = false;
    ASSERT_EQ(WriteOne(dm, 71, second, &ctx, &closed), 0) << dm.m_szErrorString;
    EXPECT_TRUE(closed);
    EXPECT_EQ(dm.m_iVolumeId, kSpareVolume);
    ASSERT_EQ(Finish(dm, 71, &ctx), 0) << dm.m_szErrorString;
    g_firstVolumeNearlyFull = false;

    EXPECT_TRUE(std::filesystem::exists(VolumeFolder(kVolume) + "/MEDIA_TRAILER"));
    EXPECT_FALSE(std::filesystem::exists(VolumeFolder(kSpareVolume) + "/MEDIA_TRAILER"));
    auto const parts = CommittedParts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].volumeId, kVolume);
    EXPECT_EQ(parts[1].volumeId, kSpareVolume);
    EXPECT_EQ(parts[1].physStart, static_cast<int64_t>(first.size()));
    ExpectChunkFile(ReadChunkFile(ChunkPath(kVolume, parts[0].chunkId)), {first});
    ExpectChunkFile(ReadChunkFile(ChunkPath(kSpareVolume, parts[1].chunkId)), {second});
}

namespace {

// A mover that lets the test act at the moment a span gives up the full volume's media
// object (on the writing thread, the monitor lock held), and tells when the reservation
// monitor enters its invalidation (before it takes the monitor lock).
class RacingMover : public HostMover {
public:
    using DataMoverBaseTapeCat::m_bInvalidated;
    using DataMoverBaseTapeCat::m_bRegisteredWithMonitor;
    using DataMoverBaseTapeCat::m_csDataMoverMonitor;

    int DestroyMediaObjectSpecific() override {
        if (onSpan && std::this_thread::get_id() == writer && m_csDataMoverMonitor.locked()) {
            auto const act = std::exchange(onSpan, nullptr);
            act();
        }
        return 0;
    }
    int InvalidDataWriterAndReleaseMediaResource(int reason) override {
        inInvalidation.set();
        int const rc = DataMoverBaseTapeCat::InvalidDataWriterAndReleaseMediaResource(reason);
        ++invalidations;
        return rc;
    }

    std::thread::id writer;
    std::function<void()> onSpan;
    ZqEvent inInvalidation{true};
    std::atomic<int> invalidations{0};
};

}  // namespace

// The reservation monitor finds the stream's reservation gone while the stream is spanning
// off a full volume: the span must stop with -1, neither waiting for the monitor for good
// nor mounting the spare and writing on under a reservation that no longer exists.
TEST_F(BackupStreamTest, ASpanRacingAMonitorInvalidationStopsTheStream) {
    ZQPlatformInfo info;
    info.deleteValue(ZqRegNames::kCargohost, "DataMoverDoNotStartMonitoringThread");
    SetCargohostNumber("DataMoverMonitorThreadSleepValueMins", 1);
    SetCargohostNumber("DMMBCHUNKSIZE", 1);
    AddArchiveFile(81);
    RacingMover dm;
    _JobContext ctx;
    ASSERT_EQ(Start(dm, 1001, 81, ctx), 0) << dm.m_szErrorString;
    ASSERT_EQ(dm.m_iVolumeId, kVolume);
    ASSERT_TRUE(dm.m_bRegisteredWithMonitor);
    // The volume answers the next chunk's creation with "full".
    zqcontrol::fs::SetFreeSpaceOverride(VolumeFolder(kVolume), 1 << 20);
    int const reservation = ctx.reservationId;

    bool raced = false;
    dm.onSpan = [&] {
        raced = true;
        ZQMMStandin::InvalidateReservation(reservation);
        uint64_t const next = ZQMMStandin::ValidityChecks() + 1;
        while (!ZQMMStandin::WaitForValidityChecks(next, 5)) zqcontrol::Clock::Advance(60000);
        // The monitor now waits for the lock this thread holds; the span lets go of it
        // when it unregisters.
        dm.inInvalidation.wait();
        zqcontrol::Recorder::Clear();
    };

    auto stream = std::async(std::launch::async, [&] {
        dm.writer = std::this_thread::get_id();
        std::vector<int> results;
        for (unsigned i = 0; i < 40 && (results.empty() || results.back() == 0); ++i) {
            auto r = Record(2, 81, 60000, i);
            results.push_back(WriteOne(dm, 81, r, &ctx));
        }
        return results;
    });
    if (stream.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the span and the reservation monitor wait for each other";
        std::_Exit(1);
    }
    std::vector<int> const results = stream.get();
    ASSERT_TRUE(raced);
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(results.back(), -1);
    EXPECT_TRUE(std::all_of(results.begin(), results.end() - 1, [](int r) { return r == 0; }));

    EXPECT_EQ(dm.invalidations.load(), 1);
    EXPECT_TRUE(dm.m_bInvalidated.load());
    EXPECT_FALSE(dm.m_bRegisteredWithMonitor);
    EXPECT_EQ(dm.m_MediaObject, nullptr);
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 0);
    // Nothing was asked of the media manager in the dead reservation's name after the race.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountReplaceActiveVol), 0u);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountMountActiveVol), 0u);
    EXPECT_EQ(ZQMMGroups::Volume(kSpareVolume)->state, ZQMMGroups::kSpare);
    EXPECT_EQ(ZQMMGroups::ActiveVolume(kGroup), kVolume);
    // The spare's folder holds its label and nothing written since.
    std::vector<std::string> spareFiles;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(VolumeFolder(kSpareVolume), ec))
        if (e.path().filename() != "MEDIA_LABEL") spareFiles.push_back(e.path().filename().string());
    EXPECT_EQ(spareFiles, std::vector<std::string>{});

    // The stream stays stopped.
    auto late = Record(2, 81, 100, 99);
    EXPECT_EQ(WriteOne(dm, 81, late, &ctx), -1);
    EXPECT_EQ(dm.m_MediaObject, nullptr);
    dm.Destroy(nullptr);
    EXPECT_EQ(ZQMMGroups::Volume(kSpareVolume)->state, ZQMMGroups::kSpare);
}
