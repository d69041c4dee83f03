// DataMoverBase backup crash safety: a backup stream dies at every file-system call in
// turn, or meets one failed call it may outlive, and the power goes: every chunk the
// archive manager holds as committed is on the volume, byte for byte, and a stream that
// reports success has committed all it wrote.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/host/DmHost.h"
#include "tests/support/FaultModes.h"

using namespace dmhost;

namespace {

constexpr int kAf = 61;
constexpr int kCrashBlockKB = 256;
constexpr int kCrashBlock = kCrashBlockKB * 1024;

struct Outcome {
    bool completed = false;
    size_t committedChunks = 0;
    uint64_t fileCalls = 0;  // file calls of the stream
};

// Which calls of a run fail.
enum class Failures { kNone, kFromNth, kOnlyNth };

}  // namespace

class CrashTest : public DmHostTest {
protected:
    // Large blocks keep the number of file calls, and so of runs, small.
    int BlockKB() const override { return kCrashBlockKB; }

    // One stream whose nth file call fails, alone or with every later one, then a power cut.
    Outcome Run(Failures failures, uint64_t nth) {
        std::string const home =
            Home() + "/run" + std::to_string(static_cast<int>(failures)) + "-" + std::to_string(nth);
        PrepareHome(home);
        ZQPlatformInfo info;
        EXPECT_NE(info.setNumber(ZqRegNames::kCargohost, "DMMBCHUNKSIZE", 1), 0);
        AddArchiveFile(kAf);
        zqcontrol::Faults::Clear();
        zqcontrol::fs::PowerLoss::Track(m_mountPath);
        if (failures == Failures::kFromNth) {
            zqcontrol::Faults::FailEveryFrom(zqcontrol::fs::AllFileOps(), nth, FXErrorUtil::kFamilyErrNo, EIO);
        } else if (failures == Failures::kOnlyNth) {
            zqcontrol::Faults::FailOnlyNth(zqcontrol::fs::AllFileOps(), nth, FXErrorUtil::kFamilyErrNo, EIO);
        }

        Outcome out;
        std::vector<std::vector<char>> records;
        {
            HostMover dm;
            _JobContext ctx;
            bool ok = Start(dm, 1000 + static_cast<long long>(nth), kAf, ctx) == 0;
            for (unsigned i = 0; ok && i < 24; ++i) {
                auto r = Record(2, i % 3 ? 0 : kAf, 50000 + 511 * i, i);
                ok = WriteOne(dm, kAf, r, &ctx) == 0;
                if (ok) records.push_back(r);
            }
            ok = ok && Finish(dm, kAf, &ctx) == 0;
            dm.Destroy(nullptr);
            out.completed = ok;
        }
        for (std::string const& op : zqcontrol::fs::AllFileOps()) out.fileCalls += zqcontrol::Faults::CallCount(op);
        zqcontrol::Faults::Clear();
        zqcontrol::fs::PowerLoss::Cut();
        zqcontrol::fs::PowerLoss::Stop();

        // Records of the stream in order; each committed part names its range of them.
        auto const parts = CommittedParts();
        out.committedChunks = parts.size();
        int64_t committed = 0;
        for (auto const& p : parts) committed += p.physSize;
        if (out.completed) {
            int64_t written = 0;
            for (auto const& r : records) written += static_cast<int64_t>(r.size());
            EXPECT_EQ(committed, written) << "a stream that reported success left records uncommitted";
        }
        for (auto const& p : parts) {
            SCOPED_TRACE("chunk " + std::to_string(p.chunkId));
            std::vector<char> expected;
            int64_t offset = 0;
            for (auto const& r : records) {
                if (offset >= p.physStart && offset < p.physStart + p.physSize)
                    expected.insert(expected.end(), r.begin(), r.end());
                offset += static_cast<int64_t>(r.size());
            }
            EXPECT_EQ(static_cast<int64_t>(expected.size()), p.physSize);
            std::vector<char> const file = FileBytes(ChunkPath(static_cast<int>(p.volumeId), p.chunkId));
            if (file.size() < kHeaderBytes + expected.size()) {
                ADD_FAILURE() << "chunk file holds " << file.size() << " bytes";
                continue;
            }
            std::string const text(file.data(), ::strnlen(file.data(), kHeaderBytes));
            EXPECT_EQ(text.rfind("CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 61 \n", 0), 0u) << text;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + kHeaderBytes));
            size_t const used = kHeaderBytes + expected.size();
            size_t const padded = (used + kCrashBlock - 1) / kCrashBlock * kCrashBlock;
            EXPECT_EQ(file.size(), padded);
            EXPECT_TRUE(std::all_of(file.begin() + static_cast<long>(used), file.end(), [](char c) { return c == '0'; }));
            EXPECT_TRUE(std::filesystem::exists(TrailerPath(static_cast<int>(p.volumeId), p.chunkId)));
        }
        return out;
    }
};

TEST_F(CrashTest, EveryCommittedChunkSurvivesAPowerCutAfterAnyFailedFileCall) {
    Outcome const whole = Run(Failures::kNone, 0);
    ASSERT_TRUE(whole.completed);
    ASSERT_GE(whole.committedChunks, 2u);
    ASSERT_FALSE(HasFailure()) << "the stream without failures already lost a committed chunk";
    bool sawPartialCommit = false;
    zqtest::SweepSample const sample(0);
    uint64_t nth = 1;
    for (; nth < 2000 && !HasFatalFailure(); ++nth) {
        if (!sample.Takes(nth)) continue;
        Outcome const o = Run(Failures::kFromNth, nth);
        if (o.completed) break;
        sawPartialCommit = sawPartialCommit || o.committedChunks > 0;
        if (HasFailure()) {
            ADD_FAILURE() << "first failing plan: file calls fail from call " << nth;
            break;
        }
    }
    EXPECT_LT(nth, 2000u);
    RecordProperty("runs", static_cast<int>(nth));
    EXPECT_TRUE(sawPartialCommit);
}

// One failed call the stream does not notice, or notices and then ends with success on,
// must not cost a committed chunk: a flush whose failure is forgotten leaves data that the
// power cut takes away.
TEST_F(CrashTest, EveryCommittedChunkSurvivesAPowerCutAfterOneTransientFailedFileCall) {
    Outcome const whole = Run(Failures::kNone, 0);
    ASSERT_TRUE(whole.completed);
    ASSERT_GT(whole.fileCalls, 0u);
    ASSERT_FALSE(HasFailure()) << "the stream without failures already lost a committed chunk";
    bool sawFailedStream = false;
    for (uint64_t nth : zqtest::FaultLoopNths(whole.fileCalls, 1)) {
        if (HasFatalFailure()) break;
        Outcome const o = Run(Failures::kOnlyNth, nth);
        sawFailedStream = sawFailedStream || !o.completed;
        if (HasFailure()) {
            ADD_FAILURE() << "first failing plan: file call " << nth << " alone fails";
            break;
        }
    }
    RecordProperty("runs", static_cast<int>(whole.fileCalls));
    EXPECT_TRUE(sawFailedStream);
}
