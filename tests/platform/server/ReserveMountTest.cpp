#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/control/ZqControl.h"
#include "platform/base/YjError.h"
#include "platform/server/MLMMessageInstance.h"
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
