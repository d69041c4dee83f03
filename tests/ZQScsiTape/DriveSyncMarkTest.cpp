// ZQScsiTapeDrive::writeSyncFileMark: marks that reach the medium whatever the flag word
// allows, so a power loss right after them keeps everything before them.
#include <gtest/gtest.h>

#include <memory>

#include "platform/control/FsControl.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace fsctl = zqcontrol::fs;

class DriveSyncMarkTest : public TapeLabTest {};

TEST_F(DriveSyncMarkTest, OnlyTheSynchronousMarkSurvivesAPowerLossWithTheFlagOff) {
    struct Case {
        char const* name;
        bool sync;
        bool survives;
    } const cases[] = {
        {"synchronous whatever the flag word", true, true},
        {"plain mark with the flag off", false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        SetUpDrive();
        ZQScsiTapeDrive::m_giFlag = 0;
        long long const token = 11;
        std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(100, kDevice, token, 0, "", "", "", -1));
        ASSERT_NE(d, nullptr);
        d->checkStatus();
        ASSERT_EQ(d->load(), 0);
        auto const block = Bytes(1024, 3);
        fsctl::PowerLoss::Track(ZqTapeLab::Folder());
        unsigned long put = 0;
        ASSERT_EQ(d->write(block.data(), block.size(), put), 0);
        ASSERT_EQ(c.sync ? d->writeSyncFileMark(1) : d->writeFileMark(1), 0);
        // The force ends with the call: the next mark follows the flag word again.
        ASSERT_EQ(d->write(block.data(), block.size(), put), 0);
        ASSERT_EQ(d->writeFileMark(1), 0);
        fsctl::PowerLoss::Cut();
        fsctl::PowerLoss::Stop();
        d.reset();

        auto impl = Loaded();
        ASSERT_TRUE(impl->DoRewind(0));
        std::vector<unsigned char> in(block.size());
        unsigned long got = 0;
        std::string text;
        EXPECT_EQ(impl->DoRead(in.data(), in.size(), got, 0), c.survives) << impl->GetLastErrorCode(text) << " " << text;
        if (!c.survives) {
            EXPECT_EQ(impl->GetLastErrorCode(text), static_cast<unsigned long>(MMErr::kEndOfData));
            continue;
        }
        EXPECT_EQ(in, block);
        EXPECT_FALSE(impl->DoRead(in.data(), in.size(), got, 0));
        EXPECT_EQ(impl->GetLastErrorCode(text), static_cast<unsigned long>(MMErr::kFileMark));
        // The second block went with the power: no synchronous mark followed it.
        EXPECT_FALSE(impl->DoRead(in.data(), in.size(), got, 0));
        EXPECT_EQ(impl->GetLastErrorCode(text), static_cast<unsigned long>(MMErr::kEndOfData));
    }
}
