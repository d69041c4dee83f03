// ZQMMreserveMount validity queries: invalidated reservations, failed queries, releases, host attributes, job queries.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/base/YjError.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQJobQuery.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/support/ZqTestEnv.h"

class ReservationValidityTest : public ZqTestEnv {};

TEST_F(ReservationValidityTest, AnswersEveryRequestAndOnlyInvalidatedOnesAreInvalid) {
    ZQMMStandin::InvalidateReservation(12);
    MMRCIdAndResvIdInfo rq[3];
    rq[0].resvId = 11;
    rq[1].resvId = 12;
    rq[2].resvId = 13;
    ZQMMreserveMount client(2);
    MMRCIdAndResvIdIsValidInfo* res = nullptr;
    ASSERT_EQ(client.isReservationValidForResvOrRCIDList(rq, 3, &res), 0);
    ASSERT_NE(res, nullptr);
    // On success the query hands over an array that the caller must release with delete[]. Taking
    // ownership here frees it even if a later check ends the test.
    std::unique_ptr<MMRCIdAndResvIdIsValidInfo[]> owned(res);
    // Results are matched by reservation id, so the test does not depend on the order in which
    // they are returned.
    std::map<int, int> valid;
    for (int i = 0; i < 3; ++i) valid[res[i].resvId] = res[i].isValid;
    EXPECT_EQ(valid, (std::map<int, int>{{11, 1}, {12, 0}, {13, 1}}));
    // Three requests in one list count as a single check.
    EXPECT_EQ(ZQMMStandin::ValidityChecks(), 1u);
    EXPECT_EQ(zqcontrol::Recorder::Calls(zqcontrol::server::kOpZQMMreserveMountIsReservationValidForResvOrRCIDList).at(0).detail, "11 12 13");
}

TEST_F(ReservationValidityTest, FailedQueryGivesTheMediaManagersNumberAndNoResults) {
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMreserveMountIsReservationValidForResvOrRCIDList, 1, FXErrorUtil::kFamilyMM, 45002);
    MMRCIdAndResvIdInfo rq;
    rq.resvId = 5;
    ZQMMreserveMount client(2);
    MMRCIdAndResvIdIsValidInfo* res = nullptr;
    // The failing call returns the media manager's number itself, not -1, and leaves the result
    // pointer null, so there is nothing to release.
    EXPECT_EQ(client.isReservationValidForResvOrRCIDList(&rq, 1, &res), 45002);
    EXPECT_EQ(res, nullptr);
    char text[8];
    int code = 0;
    // The buffer holds eight bytes, so the message is cut to seven characters and a terminator.
    client.GetLastError(code, text, sizeof text);
    EXPECT_EQ(code, 45002);
    EXPECT_EQ(std::string(text).size(), 7u);  // cut to the buffer
    // A failed query counts as a check too, so a waiter is not left hanging by an error.
    EXPECT_TRUE(ZQMMStandin::WaitForValidityChecks(1));
}

TEST_F(ReservationValidityTest, ReleasesFailWithTheInjectedNumberOnce) {
    ZQMMreserveMount client;
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMreserveMountUnmountUnreserveVol, 1, FXErrorUtil::kFamilyMM, 1234);
    EXPECT_EQ(client.unmountUnreserveVol("mh", 3, 40, 77, 1), 1234);
    EXPECT_EQ(client.GetLastErrorCode(), 1234);
    EXPECT_EQ(client.unmountUnreserveVol("mh", 3, 40, 77, 1), 0);
    auto calls = zqcontrol::Recorder::Calls(zqcontrol::server::kOpZQMMreserveMountUnmountUnreserveVol);
    // The failed release is recorded as well as the repeated one, so the list shows attempts and
    // not successes.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].detail, "mh 3 40 77 1");
}

TEST_F(ReservationValidityTest, HostAttributeIsMinusOneUntilSet) {
    ZQMMhostInfo host(nullptr);
    // -1 means that no attribute is known for the host. Attributes are kept per host name, so
    // setting one for "mh" leaves "other" at -1.
    EXPECT_EQ(host.getHostAttribute("mh"), -1);
    ZQMMStandin::SetHostAttribute("mh", 0x300);
    EXPECT_EQ(host.getHostAttribute("mh"), 0x300);
    EXPECT_EQ(host.getHostAttribute("other"), -1);
}

TEST_F(ReservationValidityTest, JobQueryAnswersKnownJobsAfterInit) {
    // Known jobs are static, so entries from earlier tests are dropped first.
    ZQJobQuery::ClearJobs();
    ZQJobQuery::SetOpTypeForJob(7, 13);
    ZQJobQuery q;
    int type = 1;
    // The job query reports success as nonzero and failure as 0, the reverse of the media-manager
    // calls above.
    EXPECT_EQ(q.getOpTypeForJob(7, type), 0);  // not initialised
    q.setPlatformType(2);
    ASSERT_NE(q.init("cs"), 0);
    EXPECT_NE(q.getOpTypeForJob(7, type), 0);
    EXPECT_EQ(type, 13);
    // The value is put back to 1 so that a write would show: for the unknown job 8 the call fails
    // and must leave it alone.
    type = 1;
    EXPECT_EQ(q.getOpTypeForJob(8, type), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(ZQJobQuery().init(""), 0);
}
