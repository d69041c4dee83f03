#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/control/ZqControl.h"
#include "platform/base/YjError.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/support/ZqTestEnv.h"

TEST(ZQMMreserveMountTest, TokenCopyIsBoundedAndPadded) {
    ZQMMreserveMount r;
    EXPECT_EQ(r.getReservationId(), 0);
    EXPECT_STREQ(r.getToken(), "");

    std::string const longToken(70, 'T');
    r.setToken(longToken.c_str());
    EXPECT_EQ(std::string(r.getToken()), std::string(64, 'T'));

    // A shorter token leaves nothing of the longer one behind.
    char shortToken[] = "job-7";
    r.setToken(shortToken);
    EXPECT_STREQ(r.getToken(), "job-7");
    for (int i = 5; i <= 64; ++i) EXPECT_EQ(r.getToken()[i], '\0') << i;

    std::string const exact(64, 'x');
    r.setToken(exact.c_str());
    EXPECT_EQ(std::string(r.getToken()), exact);
    r.setToken(nullptr);
    EXPECT_STREQ(r.getToken(), "");

    r.setRCID(918);
    r.setReservationId(55);
    EXPECT_EQ(r.getRCID(), 918);
    EXPECT_EQ(r.getReservationId(), 55);
}

using MLMMessageInstanceTest = ZqTestEnv;

TEST_F(MLMMessageInstanceTest, InitWithoutTextAndInjectedFailure) {
    MLMMessageInstance m(1234);
    EXPECT_EQ(m.Init(2), 0);
    EXPECT_TRUE(m.IsInitialized());
    EXPECT_EQ(m.Kind(), 2);
    EXPECT_TRUE(m.Text().empty());
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpMLMMessageInstanceInit), 1u);

    zqcontrol::Faults::FailNth(zqcontrol::server::kOpMLMMessageInstanceInit, 1, FXErrorUtil::kFamilyMM, 45002);
    MLMMessageInstance failing(1234);
    EXPECT_EQ(failing.Init(2), 45002);
    EXPECT_FALSE(failing.IsInitialized());
    EXPECT_EQ(failing.Init(2, "again"), 0);
    EXPECT_EQ(failing.Text(), "again");
}

using ReadReservationTest = ZqTestEnv;

TEST_F(ReadReservationTest, NextVolumeFlagFollowsWhatTheMediaManagerWasToldAndScriptsComeFirst) {
    namespace op = zqcontrol::server;
    ZQMMreserveMount r;
    EXPECT_EQ(r.isNextVolToBeReserved(), 1);
    REL100MMMediaInfoForDM media;
    media.iNextVolFlag = 1;
    media.iNextVolMode = 2;
    std::memset(media.szMediaAttributes, 'a', sizeof media.szMediaAttributes);  // unterminated
    MMDriveInfoForDM drive;
    r.doNotReserveNextVolume(&media, &drive, nullptr);
    EXPECT_EQ(r.isNextVolToBeReserved(), 0);
    auto const calls = zqcontrol::Recorder::Calls(op::kOpZQMMreserveMountDoNotReserveNextVolume);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].detail, "1 2 " + std::string(64, 'a') + " drive -");
    ASSERT_EQ(r.reserveNextVolume(), 0);
    EXPECT_EQ(r.isNextVolToBeReserved(), 1);

    zqcontrol::Script::Push(op::kOpZQMMreserveMountIsNextVolToBeReserved, "0");
    zqcontrol::Script::Push(op::kOpZQMMreserveMountIsCurVolReserved, "0");
    zqcontrol::Script::Push(op::kOpZQMMreserveMountIsCurVolReserved, "1");
    EXPECT_EQ(r.isNextVolToBeReserved(), 0);
    EXPECT_EQ(r.isNextVolToBeReserved(), 1);
    EXPECT_EQ(r.isCurVolReserved(), 0);
    EXPECT_EQ(r.isCurVolReserved(), 1);
    EXPECT_EQ(r.isCurVolReserved(), 1);

    zqcontrol::Faults::FailNth(op::kOpZQMMreserveMountReserveNextVolume, 1, FXErrorUtil::kFamilyMM, 104);
    EXPECT_EQ(r.reserveNextVolume(), -1);
    int code = 0;
    r.GetLastError(code, nullptr, 0);
    EXPECT_EQ(code, 104);
}

TEST_F(ReadReservationTest, ReserveMountOfAnUnknownVolumeIsRefused) {
    ZQMMreserveMount r;
    EXPECT_EQ(r.reserveMountVol("mh", 77, 1), -1);
    EXPECT_EQ(r.GetLastErrorCode(), MMErr::kVolumeNotFound);
    EXPECT_EQ(r.getReservationId(), 0);
}
