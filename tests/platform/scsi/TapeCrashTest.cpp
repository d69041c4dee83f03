// ZqTapeDrive crash safety: a crash at every file call of block and mark writes, each
// followed by a power loss: what a synchronous mark made durable survives, the rest is a
// whole prefix of what was written; a power loss leaves the drive rewound and telling its
// initiators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/platform/scsi/TapeLabFixture.h"
#include "tests/support/FaultModes.h"

using namespace tapetest;
namespace fsctl = zqcontrol::fs;

namespace {

struct Step {
    std::string block;  // empty: a mark
    bool sync = false;
};

}  // namespace

class TapeCrashTest : public TapeLabTest {};

TEST_F(TapeCrashTest, EveryFileCallOfBlockAndMarkWritesSurvivesAPowerLoss) {
    std::vector<Step> const script = {
        {"new-0"}, {"new-1"}, {"", true}, {"new-2"}, {"", false}, {"new-3"}, {"", true}, {"new-4"},
    };
    std::vector<std::string> const old = {"old-0", "old-1", kMark, "old-2", "old-3", kMark};
    // A torn write stores part of the record header, the header and part of the block, or
    // all but the last byte of a block record ("new-N": 16 + 5 bytes).
    std::optional<uint64_t> const tears[] = {std::nullopt, 7, 16 + 3, 16 + 5 - 1};
    std::string const ackedPath = PathIn("acked");
    // A dying process appends or overwrites; a transient fault is one failed call in an
    // append that goes on.
    std::pair<bool, bool> const modes[] = {{false, false}, {false, true}, {true, false}};
    for (auto const& mode : modes) {
        // Plain names rather than a structured binding: clang 14 lets no lambda capture one.
        bool const transient = mode.first;
        bool const overwrite = mode.second;
        // Overwriting starts after the first old mark and cuts what follows.
        size_t const keep = overwrite ? 3 : old.size();
        std::vector<std::string> full(old.begin(), old.begin() + static_cast<long>(keep));
        for (auto const& s : script) full.push_back(s.block.empty() ? kMark : s.block);
        bool sawLoss = false;
        zqtest::SweepSample const sample(static_cast<size_t>(&mode - modes));
        for (uint64_t n = 0;; ++n) {
            if (!sample.Takes(n + 1)) continue;
            std::optional<uint64_t> const torn = tears[n % std::size(tears)];
            bool const writtenBack = n / std::size(tears) % 2;
            SCOPED_TRACE(testing::Message() << (transient ? "call " : "calls from ") << n + 1 << " fail, "
                                            << (overwrite ? "overwrite" : "append")
                                            << (torn ? ", torn at " + std::to_string(*torn) : "")
                                            << (writtenBack ? ", written back" : ""));
            // Flushes outside the tracked crash only cost time.
            zqcontrol::Knobs::Set(fsctl::kSkipFsync, 1);
            ZqTapeLab::Eject(kDrive);
            ZqTapeLab::AddDrive(DriveConfig());
            std::string const barcode =
                "CR" + std::to_string(n) + (overwrite ? "W" : "A") + (transient ? "T" : "");
            Insert(ZqTapeCartridgeConfig{barcode});
            {
                auto tape = OpenTape();
                tape->setSyncWFM(true);
                for (auto const& r : old) r == kMark ? tape->writeFileMark() : void(Write(*tape, r));
            }
            zqcontrol::Knobs::Erase(fsctl::kSkipFsync);
            fsctl::PowerLoss::Track(ZqTapeLab::Folder());
            int const status = InChild([&] {
                auto tape = OpenTape();
                tape->rewind();
                if (overwrite) tape->forwardFileMarks(1);
                else tape->positionToEOD();
                if (transient) {
                    zqcontrol::Faults::FailOnlyNth(fsctl::AllFileOps(), n + 1, FXErrorUtil::kFamilyErrNo, EIO, torn);
                } else {
                    zqcontrol::Faults::FailEveryFrom(fsctl::AllFileOps(), n + 1, FXErrorUtil::kFamilyErrNo, EIO,
                                                     torn);
                }
                // One letter a step: acknowledged or failed; a dying process stops at its
                // first failure, a transient one goes on with the next step.
                std::string acked;
                for (auto const& s : script) {
                    try {
                        tape->setSyncWFM(s.sync);
                        s.block.empty() ? tape->writeFileMark() : void(Write(*tape, s.block));
                        acked += 'y';
                    } catch (ZqException const&) {
                        acked += 'n';
                        if (!transient) break;
                    }
                }
                std::ofstream(ackedPath) << acked;
                ::_exit(0);  // the crash: no destructor runs
                return 0;
            });
            fsctl::PowerLoss::Cut(writtenBack ? std::vector<std::string>{TapePath(barcode)}
                                              : std::vector<std::string>{});
            fsctl::PowerLoss::Stop();
            zqcontrol::Knobs::Set(fsctl::kSkipFsync, 1);
            ASSERT_EQ(status, 0);
            std::string acked;
            std::ifstream(ackedPath) >> acked;
            ASSERT_LE(acked.size(), script.size());
            int const done = static_cast<int>(std::count(acked.begin(), acked.end(), 'y'));

            // The steps a synchronous mark made durable: up to the last acknowledged one.
            size_t synced = 0;
            for (size_t i = 0; i < acked.size(); ++i)
                if (acked[i] == 'y' && script[i].sync) synced = i + 1;
            auto tape = OpenTape();
            std::vector<std::string> seen;
            Outcome const o = Try([&] { seen = RecordsOnTape(*tape); });
            ASSERT_EQ(o.what, "") << o.message;
            bool const untouched = synced == 0 && seen == old;
            bool kept =
                seen.size() >= keep && std::equal(old.begin(), old.begin() + static_cast<long>(keep), seen.begin());
            // What follows the kept records: script steps in their order, every durable
            // acknowledged one among them; a failed step may have left its record or not.
            auto durable = [&](size_t i) { return i < synced && acked[i] == 'y'; };
            size_t next = 0;
            for (size_t i = keep; kept && i < seen.size(); ++i) {
                while (next < script.size() && (script[next].block.empty() ? kMark : script[next].block) != seen[i]) {
                    if (durable(next)) kept = false;
                    ++next;
                }
                if (next == script.size()) kept = false;
                ++next;
            }
            for (size_t i = next; i < synced; ++i)
                if (durable(i)) kept = false;
            // A dying process leaves a whole prefix.
            if (!transient) {
                kept = kept && seen.size() <= full.size() && std::equal(seen.begin(), seen.end(), full.begin());
            }
            EXPECT_TRUE(kept || untouched) << seen.size() << " records, not what was written";
            if (transient) {
                EXPECT_LE(std::count(acked.begin(), acked.end(), 'n'), 1) << acked << ": the drive did not carry on";
            }
            sawLoss |= seen.size() < keep + static_cast<size_t>(done);
            ZqTapeLab::Eject(kDrive);
            std::remove(ZqTapeLab::ShelfPath(barcode).c_str());
            std::remove(ackedPath.c_str());
            if (done == static_cast<int>(script.size())) break;
            ASSERT_LT(n, 400u);
        }
        EXPECT_TRUE(sawLoss) << "a power loss never dropped an unsynchronised record";
    }
}

TEST_F(TapeCrashTest, APowerLossLeavesTheDriveRewoundAndEveryInitiatorTold) {
    struct Case {
        char const* name;
        bool syncMark;     // the new records made durable by a synchronous mark
        bool writtenBack;  // the disk wrote the tape file back on its own
        bool lost;         // the position no longer fits the tape: the drive lost power
    } const cases[] = {
        {"synchronous mark", true, false, true},
        {"written back", false, true, true},
        {"nothing of it kept", false, false, false},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ZqTapeLab::Eject(kDrive);
        ZqTapeLab::AddDrive(DriveConfig());
        std::string const barcode = "PL" + std::to_string(n++);
        Insert(ZqTapeCartridgeConfig{barcode});
        auto tape = OpenTape();
        Write(*tape, "r0");
        Write(*tape, "r1");
        fsctl::PowerLoss::Track(ZqTapeLab::Folder());
        Write(*tape, "r2");
        Write(*tape, "r3");
        if (c.syncMark) {
            tape->setSyncWFM(true);
            tape->writeFileMark();
        }
        fsctl::PowerLoss::Cut(c.writtenBack ? std::vector<std::string>{TapePath(barcode)}
                                            : std::vector<std::string>{});
        fsctl::PowerLoss::Stop();

        auto after = OpenTape();
        Outcome const o = Try([&] { Write(*after, "x"); });
        std::vector<std::string> expected = {"r0", "r1"};
        if (c.lost) {
            EXPECT_EQ(o.what, Name<ZqTapeException>());
            EXPECT_EQ(std::make_tuple(o.key, o.asc, o.ascq), std::make_tuple(6, 0x29, 0x00));
            EXPECT_EQ(Position(*after), 0) << "rewound";
            expected.insert(expected.end(), {"r2", "r3"});
            if (c.syncMark) expected.push_back(kMark);
        } else {
            EXPECT_EQ(o.what, "") << o.message;
            expected.push_back("x");
        }
        EXPECT_EQ(RecordsOnTape(*after), expected);
    }
}
