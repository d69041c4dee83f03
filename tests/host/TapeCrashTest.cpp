// DataMoverBase onto lab tape, crash safety through the whole stack: tape library or central
// database calls fail from the nth on, or the nth alone, and the power goes; every chunk the
// archive manager holds as committed reads back byte for byte, and the next backup on the
// cartridge leaves each of them as it was, appending or spanning onto the next cartridge.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "ZQScsiTape/ZQScsiTapeDrive.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/ZqTapeLab.h"
#include "platform/server/ZQBkpJobClient.h"
#include "tests/host/DmHost.h"
#include "hostkit/TapeCartridge.h"
#include "tests/support/FaultModes.h"
#include "tests/support/InChild.h"

using namespace dmhost;

namespace {

constexpr int kCrashTapeGroup = 5;
constexpr char kDrive[] = "d0";
// The active cartridge and the spare a full one spans onto.
struct TapeVolume {
    int volumeId;
    char const* barcode;
    int state;
};
constexpr TapeVolume kTapes[] = {{9, "TAPE01", ZQMMGroups::kActive}, {10, "TAPE02", ZQMMGroups::kSpare}};
// Archive files of the backup that meets the faults, one job each, and of the next one.
std::vector<int> const kFirstBackup = {71, 72};
constexpr int kNextBackup = 73;
// Large blocks keep the number of tape calls, and so of runs, small.
constexpr int kTapeBlockKB = 128;
constexpr size_t kTapeBlock = kTapeBlockKB * 1024;

// The first archive file fills more than a chunk of 1 MB, so it spans two; the others fit
// in one.
std::vector<std::vector<char>> Records(int afId) {
    std::vector<std::vector<char>> out;
    unsigned const count = afId == kFirstBackup[0] ? 24 : 4;
    for (unsigned i = 0; i < count; ++i)
        out.push_back(Record(PL_DATA, static_cast<uint32_t>(afId), 50000 + 511 * i, static_cast<unsigned>(afId) * 100 + i));
    return out;
}

namespace scsi = zqcontrol::scsi;
namespace server = zqcontrol::server;

// The tape calls that move the head or make data durable: a failure at each of them ends a
// chunk at another point of its layout (writes and reads of blocks only repeat those points).
std::vector<std::string> const kTapeOps = {scsi::kOpOpen,           scsi::kOpRewind,      scsi::kOpSetBlockSize,
                                           scsi::kOpForwardFileMarks, scsi::kOpBackwardFileMarks,
                                           scsi::kOpWriteFileMark,  scsi::kOpReadPosition};

// The calls of a backup that read or change what the central database keeps of its
// chunks, archive files, volumes and mounts.
std::vector<std::string> const kDatabaseOps = {
    server::kOpArchiveManagerDSGetNewChunkId,     server::kOpArchiveManagerDSSetVolumeIdForChunk,
    server::kOpArchiveManagerDSCloseChunk,        server::kOpArchiveManagerDSCloseAfile,
    server::kOpZQBkpJobClientSetChunkCommitted,   server::kOpZQMMvolInfoIncrNumFiles,
    server::kOpZQMMvolInfoSetFileMarker,          server::kOpZQMMvolInfoResetFileMarker,
    server::kOpZQMMvolInfoMarkFull,               server::kOpZQMMvolInfoGetNumFiles,
    server::kOpZQMMreserveMountMountActiveVol,    server::kOpZQMMreserveMountReplaceActiveVol,
    server::kOpZQMMreserveMountReserveMountVol,   server::kOpZQMMreserveMountGetNumFilesOnVolume,
    server::kOpZQMMreserveMountGetNumCachedFileMarkOnVolume};

struct OpKind {
    char const* name;
    std::vector<std::string> const* ops;
    uint32_t family;
    int64_t code;
    // At most about this many runs a sweep, spread evenly over the calls.
    uint64_t runs;
};

// A hardware error with its sense, as ZqTapeLab::FailNth packs it.
constexpr int64_t kTapeHardwareError = (static_cast<int64_t>((ZqScsiException::kStatusSense + 1) & 0xFFFF) << 24) |
                                       (0x04 << 16) | (0x44 << 8);

OpKind const kKinds[] = {
    {"tape library calls", &kTapeOps, static_cast<uint32_t>(ZqTapeRaise::HardwareError), kTapeHardwareError, 32},
    {"central database calls", &kDatabaseOps, FXErrorUtil::kFamilyMM, 1, 6},
};

// A committed chunk as the archive manager holds it.
struct HeldChunk {
    int64_t chunkId = 0;
    int64_t volumeId = 0;
    int64_t fileMark = 0;
    std::vector<CommittedPart> parts;
    bool operator<(HeldChunk const& o) const { return chunkId < o.chunkId; }
};

std::vector<HeldChunk> HeldChunks() {
    std::map<int64_t, HeldChunk> by;
    for (auto const& p : CommittedParts()) {
        HeldChunk& c = by[p.chunkId];
        c.chunkId = p.chunkId;
        c.volumeId = p.volumeId;
        c.parts.push_back(p);
    }
    centraldb::Connection db;
    std::vector<HeldChunk> out;
    for (auto& [id, c] : by) {
        std::vector<centraldb::Row> rows;
        EXPECT_FALSE(db.Query("SELECT file_mark FROM chunk WHERE chunk_id = ?", {id}, rows).IsError());
        if (!rows.empty()) c.fileMark = centraldb::AsInt(rows[0][0]);
        out.push_back(c);
    }
    return out;
}

char const* BarcodeOf(int64_t volumeId) {
    for (auto const& t : kTapes)
        if (t.volumeId == volumeId) return t.barcode;
    return "";
}

// Backs up the archive files, a job each, on one mover, as a media host does: 0 when all went
// through.
int BackUp(std::vector<int> const& afIds) {
    HostMover dm;
    int result = 0;
    for (int af : afIds) {
        _JobContext ctx;
        bool ok = Start(dm, 500 + af, af, ctx, kCrashTapeGroup) == 0;
        for (auto& r : Records(af))
            if (ok) ok = WriteOne(dm, af, r, &ctx) == 0;
        ok = ok && Finish(dm, af, &ctx) == 0;
        if (!ok) {
            result = 1;
            break;
        }
    }
    dm.Destroy(nullptr);
    return result;
}

// Restores the archive file: 0 when it comes back record for record.
int RestoreMatches(int afId) {
    HostMover reader;
    if (reader.Init(ReadParams(900 + afId, kCrashTapeGroup), nullptr) != 0) return 1;
    if (reader.Open(OpenParams(afId)) != 0) return 2;
    std::vector<std::vector<char>> restored;
    int const r = RestoreAll(reader, restored);
    reader.Destroy(nullptr);
    if (r != 0) return 3;
    return Masked(restored) == Masked(Records(afId)) ? 0 : 4;
}

}  // namespace

class TapeCrashTest : public DmHostTest {
protected:
    void TearDown() override {
        zqcontrol::fs::PowerLoss::Stop();
        ZQScsiTapeDrive::m_giFlag = 0;
        DmHostTest::TearDown();
    }

    // A fresh platform home with the lab drive, the two cartridges' volumes in the tape group
    // and 1 MB chunks.
    void UseRound(std::string const& home) {
        std::filesystem::remove_all(home);
        PrepareHome(home);
        ::unsetenv("ZQ_TAPE_LAB");
        ZQScsiTapeDrive::m_giFlag = 0;
        ASSERT_FALSE(ZQMMGroups::AddGroup(kCrashTapeGroup).IsError());
        ASSERT_FALSE(ZQMMGroups::SetChunkSizeMB(kCrashTapeGroup, 1).IsError());
        std::string device;
        CYjError e = hostkit::SetUpLabDrive(kDrive, device);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        for (auto const& t : kTapes) {
            e = hostkit::AddTapeVolume(kCrashTapeGroup, t.volumeId, t.state, device, kTapeBlockKB, t.barcode, kArdmesh);
            ASSERT_FALSE(e.IsError()) << e.AsString();
        }
        for (int af : kFirstBackup) AddArchiveFile(af);
        AddArchiveFile(kNextBackup);
    }

    // Calls of the operations in one backup without faults.
    uint64_t CleanCalls(std::vector<std::string> const& ops) {
        UseRound(Home() + "/clean");
        uint64_t calls = 0;
        int const status = zqtest::CountCallsInChild(ops, [&] {
            zqcontrol::Faults::Clear();
            return BackUp(kFirstBackup);
        }, calls);
        EXPECT_EQ(status, 0) << "the backup runs clean";
        EXPECT_EQ(HeldChunks().size(), 3u) << "two chunks of the first archive file, one of the second";
        return calls;
    }

    // Every committed chunk lies on its cartridge: its trailer at the tape file the archive
    // manager holds, naming that file, and before it the data file, the chunk header and
    // exactly its records, '0' to the end of the block, each closed by a mark.
    void ExpectHeldChunksOnTape(std::vector<HeldChunk> const& chunks) {
        std::map<int64_t, tapetest::Cartridge> tapes;
        for (auto const& c : chunks) {
            SCOPED_TRACE("chunk " + std::to_string(c.chunkId) + " at tape file " + std::to_string(c.fileMark));
            if (!tapes.count(c.volumeId)) tapes[c.volumeId] = tapetest::ReadCartridge(BarcodeOf(c.volumeId));
            tapetest::Cartridge const& tape = tapes[c.volumeId];
            ASSERT_TRUE(tape.found) << "volume " << c.volumeId;
            ASSERT_GE(c.fileMark, 2);
            ASSERT_LT(static_cast<size_t>(c.fileMark), tape.files.size()) << "the chunk is not on the cartridge";
            auto const& data = tape.files[static_cast<size_t>(c.fileMark - 1)];
            auto const& trailer = tape.files[static_cast<size_t>(c.fileMark)];
            std::vector<std::vector<char>> expected;
            for (auto const& p : c.parts) {
                int64_t offset = 0;
                for (auto const& r : Records(static_cast<int>(p.afId))) {
                    if (offset >= p.physStart && offset < p.physStart + p.physSize) expected.push_back(r);
                    offset += static_cast<int64_t>(r.size());
                }
            }
            ChunkFile const f = ParseChunk(data.Bytes());
            std::string const text(f.header.begin(), std::find(f.header.begin(), f.header.end(), '\0'));
            EXPECT_EQ(text.rfind("CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId ", 0), 0u) << text;
            EXPECT_TRUE(Masked(f.records) == Masked(expected)) << Difference(Masked(f.records), Masked(expected));
            EXPECT_TRUE(std::all_of(f.tail.begin(), f.tail.end(), [](char b) { return b == '0'; }));
            EXPECT_LT(f.tail.size(), kTapeBlock);
            for (auto const& b : data.blocks) EXPECT_EQ(b.bytes.size(), kTapeBlock);
            EXPECT_TRUE(data.markAfter);
            EXPECT_TRUE(trailer.markAfter);
            std::vector<char> const t = trailer.Bytes();
            ASSERT_FALSE(t.empty());
            EXPECT_TRUE(ChunkInfo::IsChunkMapTrailer(t.data(), static_cast<int>(t.size())));
            EXPECT_EQ(FileMarkNumberOf(t), c.fileMark);
        }
    }

    // The archive files the archive manager holds as closed come back whole, read in one
    // process as a restore would.
    void ExpectClosedArchiveFilesRestore() {
        std::vector<int> closed;
        for (int af : {kFirstBackup[0], kFirstBackup[1], kNextBackup})
            if (ArchiveFileTotals(af).closed) closed.push_back(af);
        EXPECT_EQ(zqtest::InChild([&closed] {
                      for (size_t i = 0; i < closed.size(); ++i)
                          if (RestoreMatches(closed[i]) != 0) return static_cast<int>(i) + 1;
                      return 0;
                  }),
                  0)
            << "0: all came back; else the archive file that did not, counted from 1 among those closed";
    }

    // One backup meeting the plan, the power cut, the checks, then the next backup and the
    // checks again. Whether the faulty backup went through.
    bool Run(zqtest::FaultMode const& mode, OpKind const& kind, uint64_t nth) {
        UseRound(Home() + "/round");
        zqcontrol::fs::PowerLoss::Track(Home() + "/round");
        int const status = zqtest::InChild([&] {
            zqcontrol::Faults::Clear();
            mode.plan(*kind.ops, nth, kind.family, kind.code, std::nullopt);
            return BackUp(kFirstBackup);
        });
        zqcontrol::fs::PowerLoss::Cut();
        zqcontrol::fs::PowerLoss::Stop();
        EXPECT_NE(status, 255) << "the backup crashed";
        std::vector<HeldChunk> const held = HeldChunks();
        ExpectHeldChunksOnTape(held);
        if (HasFailure()) return false;

        // The next backup finds the cartridge as the power left it.
        ZQMMVolumeState const before = ZQMMStandin::Volume(kTapes[0].volumeId);
        EXPECT_EQ(zqtest::InChild([] { return BackUp({kNextBackup}); }), 0) << "the next backup";
        std::vector<HeldChunk> const after = HeldChunks();
        for (auto const& c : held)
            EXPECT_TRUE(std::find_if(after.begin(), after.end(), [&](HeldChunk const& a) {
                            return a.chunkId == c.chunkId && a.fileMark == c.fileMark && a.volumeId == c.volumeId;
                        }) != after.end())
                << "chunk " << c.chunkId << " moved";
        ExpectHeldChunksOnTape(after);
        bool spanned = false;
        for (auto const& c : after)
            for (auto const& p : c.parts)
                if (p.afId == kNextBackup && c.volumeId == kTapes[1].volumeId) spanned = true;
        if (spanned) {
            EXPECT_TRUE(ZQMMStandin::Volume(kTapes[0].volumeId).full || before.full)
                << "the next backup left the first cartridge for the second without marking it full";
        }
        ExpectClosedArchiveFilesRestore();
        EXPECT_TRUE(ArchiveFileTotals(kNextBackup).closed);
        return status == 0;
    }

    void Sweep(zqtest::FaultMode const& mode, OpKind const& kind) {
        uint64_t const calls = CleanCalls(*kind.ops);
        ASSERT_FALSE(HasFailure());
        ASSERT_GT(calls, 0u);
        // Runs are forks and two backups each: a stride keeps a long count to a few runs, the
        // last call always among them; a sanitizer build runs a sample of those.
        zqtest::SweepSample const sample(static_cast<size_t>(&mode - zqtest::kFaultModes));
        bool sawFailure = false;
        for (uint64_t const nth : sample.Spread(calls, kind.runs)) {
            SCOPED_TRACE(std::string(kind.name) + ", " + mode.name + ", n = " + std::to_string(nth) + " of " +
                         std::to_string(calls));
            sawFailure = !Run(mode, kind, nth) || sawFailure;
            if (HasFailure()) return;
        }
        EXPECT_TRUE(sawFailure || mode.plan == &zqcontrol::Faults::FailOnlyNth);
    }
};

TEST_F(TapeCrashTest, CommittedChunksSurviveAPowerLossAfterTapeOrDatabaseCallsFailFromTheNthOn) {
    for (auto const& kind : kKinds) Sweep(zqtest::kFaultModes[0], kind);
}

TEST_F(TapeCrashTest, CommittedChunksSurviveAPowerLossAfterOneTapeOrDatabaseCallFails) {
    for (auto const& kind : kKinds) Sweep(zqtest::kFaultModes[1], kind);
}
