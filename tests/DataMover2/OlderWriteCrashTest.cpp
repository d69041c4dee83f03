// DataMoverSingleInstancer without the device flag through a power loss: with file calls failing from the Nth on, or at the Nth alone, every chunk the archive manager holds as committed restores whole, its runs' data files included, and a stream that reports success has committed all it wrote.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/DataMover2/OlderWriteFixture.h"
#include "tests/support/FaultModes.h"

namespace dmhost::olderwrite {
namespace {

namespace fsctl = zqcontrol::fs;

// Runs a sweep makes at the most per fault mode; beyond that the calls are sampled evenly.
constexpr uint64_t kMaxRunsPerMode = 30;

struct Outcome {
    bool completed = false;
    bool committed = false;
    uint64_t fileCalls = 0;
};

class OlderWriteCrashTest : public OlderWriteTest {
protected:
    // Items with runs ended by a signature, by a counted record and by an item header, and a
    // last run still open when the chunk closes.
    static std::vector<std::vector<char>> Stream() {
        std::vector<char> const sig = Data(sizeof(SPlSignatureBuffer), 9, false, PL_FS_SIGNATURE);
        return {Item("docs/a", 1),       Data(3000, 2, true),  Data(2500, 3, true), sig,
                Data(4000, 4, true),     Data(500, 5, false, kLogicalDataRecordType),
                Item("docs/b", 6),       Data(1200, 7, true),  Data(1300, 8, false),
                Item("docs/c", 10),      Data(2200, 11, true), Data(900, 12, true)};
    }

    // One backup in a fresh home, the file calls failing as the plan says (none without
    // one), then the power cut; the checks of what the archive manager holds.
    Outcome Run(zqtest::FaultMode const* mode, uint64_t nth) {
        // Every run starts from the same prepared home, copied back into place: preparing a
        // central server each time would cost most of the sweep.
        std::string const home = Home() + "/run";
        std::string const prepared = Home() + "/prepared";
        if (!std::filesystem::exists(prepared)) {
            PrepareHome(home);
            EXPECT_NO_FATAL_FAILURE(dedupread::MakeDedupStore(kMountPathId, m_mountPath, {kArdmesh}));
            AddArchiveFile(kAf);
            std::filesystem::copy(home, prepared, std::filesystem::copy_options::recursive);
        } else {
            std::filesystem::current_path(Home());
            std::filesystem::remove_all(home);
            std::filesystem::copy(prepared, home, std::filesystem::copy_options::recursive);
            std::filesystem::current_path(home);
        }
        afOffset = 0;
        std::vector<std::vector<char>> const stream = Stream();
        zqcontrol::Faults::Clear();
        fsctl::PowerLoss::Track(m_mountPath);
        if (mode) mode->plan(fsctl::AllFileOps(), nth, FXErrorUtil::kFamilyErrNo, EIO, std::nullopt);
        Outcome out;
        {
            OlderMover dm;
            ctx = _JobContext{};
            bool ok = Start(dm, 1000 + static_cast<long long>(nth), kAf, ctx) == 0;
            ok = ok && Send(dm, {stream.begin(), stream.begin() + 6}) == 0;
            ok = ok && Send(dm, {stream.begin() + 6, stream.end()}) == 0;
            ok = ok && Finish(dm, kAf, &ctx) == 0;
            dm.Destroy(nullptr);
            out.completed = ok;
        }
        for (std::string const& op : fsctl::AllFileOps()) out.fileCalls += zqcontrol::Faults::CallCount(op);
        zqcontrol::Faults::Clear();
        fsctl::PowerLoss::Cut();
        fsctl::PowerLoss::Stop();

        std::vector<int64_t> const chunks = CommittedChunks();
        out.committed = !chunks.empty();
        if (out.completed) {
            EXPECT_TRUE(out.committed) << "a stream that reported success committed nothing";
        }
        if (!out.committed) return out;
        EXPECT_EQ(chunks.size(), 1u);
        EXPECT_EQ(RestoreDifference(stream, 5000 + static_cast<long long>(nth)), "")
            << "the committed chunk reads back whole";
        return out;
    }
};

TEST_F(OlderWriteCrashTest, EveryCommittedChunkRestoresWholeAfterAPowerCutWhateverFileCallFailed) {
    Outcome const clean = Run(nullptr, 0);
    ASSERT_TRUE(clean.completed);
    ASSERT_FALSE(HasFailure()) << "the stream without failures already lost what it committed";
    ASSERT_GT(clean.fileCalls, 0u);
    RecordProperty("calls", std::to_string(clean.fileCalls));
    uint64_t const step = (clean.fileCalls + kMaxRunsPerMode - 1) / kMaxRunsPerMode;
    for (zqtest::FaultMode const& mode : zqtest::kFaultModes) {
        bool sawFailedStream = false;
        bool sawCommit = false;
        // Sampled calls, each mode starting at another one so that the two cover different calls.
        uint64_t const first = 1 + static_cast<uint64_t>(&mode - zqtest::kFaultModes) % step;
        for (uint64_t n = first; n <= clean.fileCalls; n += step) {
            SCOPED_TRACE(std::string(mode.name) + ", n = " + std::to_string(n));
            Outcome const o = Run(&mode, n);
            sawFailedStream = sawFailedStream || !o.completed;
            sawCommit = sawCommit || o.committed;
            if (HasFailure()) return;
        }
        EXPECT_TRUE(sawFailedStream) << mode.name;
        EXPECT_TRUE(sawCommit) << mode.name;
    }
}

}  // namespace
}  // namespace dmhost::olderwrite
