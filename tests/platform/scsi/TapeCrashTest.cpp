// A crash at every file call of block and mark writes, each followed by a power loss: what a
// synchronous mark made durable survives, the rest is a whole prefix of what was written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/YjError.h"
#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "tests/platform/scsi/TapeLabFixture.h"

using namespace tapetest;
namespace fsctl = zqcontrol::fs;

namespace {

constexpr char kMark[] = "<mark>";

struct Step {
    std::string block;  // empty: a mark
    bool sync = false;
};

// Every record from the beginning, marks as kMark. A damaged record fails the test.
std::vector<std::string> RecordsOnTape(ZqTapePT& tape) {
    std::vector<std::string> out;
    tape.rewind();
    for (;;) {
        std::string buf(4096, '\0');
        int const n = tape.read(reinterpret_cast<unsigned char*>(buf.data()), 4096);
        if (tape.isEOD()) return out;
        out.push_back(tape.isEOF() ? kMark : buf.substr(0, static_cast<size_t>(n)));
    }
}

}  // namespace

class TapeCrashTest : public TapeLabTest {};

TEST_F(TapeCrashTest, EveryFileCallOfBlockAndMarkWritesSurvivesAPowerLoss) {
    std::vector<Step> const script = {
        {"new-0"}, {"new-1"}, {"", true}, {"new-2"}, {"", false}, {"new-3"}, {"", true}, {"new-4"},
    };
    std::vector<std::string> const old = {"old-0", "old-1", kMark, "old-2", "old-3", kMark};
    for (bool overwrite : {false, true}) {
        // Overwriting starts after the first old mark and cuts what follows.
        size_t const keep = overwrite ? 3 : old.size();
        std::vector<std::string> full(old.begin(), old.begin() + static_cast<long>(keep));
        for (auto const& s : script) full.push_back(s.block.empty() ? kMark : s.block);
        bool sawLoss = false;
        for (uint64_t n = 0;; ++n) {
            std::optional<uint64_t> const torn = n % 2 ? std::optional<uint64_t>(7) : std::nullopt;
            bool const writtenBack = n / 2 % 2;
            SCOPED_TRACE(testing::Message() << (overwrite ? "overwrite" : "append") << ", calls allowed: " << n
                                            << (torn ? ", torn" : "") << (writtenBack ? ", written back" : ""));
            // Flushes outside the tracked crash only cost time.
            zqcontrol::Knobs::Set(fsctl::kSkipFsync, 1);
            ZqTapeLab::Eject(kDrive);
            ZqTapeLab::AddDrive(DriveConfig());
            std::string const barcode = "CR" + std::to_string(n) + (overwrite ? "W" : "A");
            Insert(ZqTapeCartridgeConfig{barcode});
            {
                auto tape = OpenTape();
                tape->setSyncWFM(true);
                for (auto const& r : old) r == kMark ? tape->writeFileMark() : void(Write(*tape, r));
            }
            zqcontrol::Knobs::Erase(fsctl::kSkipFsync);
            fsctl::PowerLoss::Track(ZqTapeLab::Folder());
            int const acknowledged = InChild([&] {
                auto tape = OpenTape();
                tape->rewind();
                if (overwrite) tape->forwardFileMarks(1);
                else tape->positionToEOD();
                zqcontrol::Faults::FailEveryFrom(fsctl::AllFileOps(), n + 1, FXErrorUtil::kFamilyErrNo, EIO, torn);
                int done = 0;
                try {
                    for (auto const& s : script) {
                        tape->setSyncWFM(s.sync);
                        s.block.empty() ? tape->writeFileMark() : void(Write(*tape, s.block));
                        ++done;
                    }
                } catch (ZqException const&) {
                }
                ::_exit(done);  // the crash: no destructor runs
                return 0;
            });
            fsctl::PowerLoss::Cut(writtenBack ? std::vector<std::string>{TapePath(barcode)}
                                              : std::vector<std::string>{});
            fsctl::PowerLoss::Stop();
            zqcontrol::Knobs::Set(fsctl::kSkipFsync, 1);
            ASSERT_LE(acknowledged, static_cast<int>(script.size()));

            size_t synced = 0;  // script steps up to the last acknowledged synchronous mark
            for (int i = 0; i < acknowledged; ++i)
                if (script[static_cast<size_t>(i)].sync) synced = static_cast<size_t>(i) + 1;
            auto tape = OpenTape();
            std::vector<std::string> seen;
            Outcome const o = Try([&] { seen = RecordsOnTape(*tape); });
            ASSERT_EQ(o.what, "") << o.message;
            bool const prefix = seen.size() <= full.size() && std::equal(seen.begin(), seen.end(), full.begin());
            bool const untouched = synced == 0 && seen == old;
            EXPECT_TRUE(prefix || untouched) << seen.size() << " records, not a prefix of what was written";
            if (prefix) {
                EXPECT_GE(seen.size(), keep + synced) << "a synchronous mark did not keep its records";
            }
            sawLoss |= seen.size() < keep + static_cast<size_t>(acknowledged);
            ZqTapeLab::Eject(kDrive);
            std::remove(ZqTapeLab::ShelfPath(barcode).c_str());
            if (acknowledged == static_cast<int>(script.size())) break;
            ASSERT_LT(n, 200u);
        }
        EXPECT_TRUE(sawLoss) << "a power loss never dropped an unsynchronised record";
    }
}
