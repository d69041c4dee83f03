// DataMoverBase reservation release: only what is held, retried on a fresh channel; which errors mark media stuck.
#include <gtest/gtest.h>

#include <string>

#include "common/DmEventIds.h"
#include "platform/base/YjError.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ZQJobQuery.h"
#include "tests/DataMover2/DmTestMover.h"
#include "tests/support/ZqTestEnv.h"

// Puts a test mover into a reserved state by hand, calls its release, and checks the call's result
// against the release operations the recorder counted. Faults planted for an operation make its
// first calls fail, which drives the retry and the change of message channel. Recorder, faults and
// the job list are shared between cases, so they are reset before each new mover is made. A
// second, separate check covers the error codes that count media as stuck.
class DmReservationReleaseTest : public ZqTestEnv {};

TEST_F(DmReservationReleaseTest, ReleasesOnlyWhatIsHeldAndRetriesOnAFreshChannel) {
    struct Case {
        char const* name;
        int mode;
        int reserved;
        int indexRestore;
        int jobType;     // the job manager's answer, 0 for none
        int failures;    // release calls that fail with 1234
        char const* op;  // release call expected, or null
        size_t calls;
        int expect;
        bool cleared;
    } const cases[] = {
        {"write", 1, 1, 0, 0, 0, zqcontrol::server::kOpZQMMreserveMountUnmountVol, 1, 0, true},
        {"write, nothing reserved", 1, 0, 0, 0, 0, nullptr, 0, 0, true},
        {"read", 2, 1, 0, 0, 0, zqcontrol::server::kOpZQMMreserveMountUnmountUnreserveVol, 1, 0, true},
        {"read of an index restore", 2, 1, 1, 0, 0, zqcontrol::server::kOpZQMMreserveMountUnmountUnreserveVol, 1, 0, true},
        {"read kept for FsRestoreHead", 2, 1, 0, 53, 0, nullptr, 0, 0, true},
        {"fails once", 2, 1, 0, 0, 1, zqcontrol::server::kOpZQMMreserveMountUnmountUnreserveVol, 2, 0, true},
        {"fails twice", 1, 1, 0, 0, 2, zqcontrol::server::kOpZQMMreserveMountUnmountVol, 2, 1234, false},
    };
    SetCentralServer();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zqcontrol::ResetAll();
        ZQJobQuery::ClearJobs();
        if (c.jobType) ZQJobQuery::SetOpTypeForJob(1001, c.jobType);
        DmTestMover m;
        m.Reserve(c.mode, 91);
        // Set after Reserve, which itself sets the flag to 1; the other way round, the
        // nothing-reserved case would release.
        m.m_iMediaReserved = c.reserved;
        m.m_iRestoreTypeIndex = c.indexRestore;
        MLMMessageInstance* const firstChannel = m.m_pMsgInstance;
        // Failures count from the first release call. One failure gives two calls and result 0;
        // two use up both tries, so 1234 comes back and no third call is made.
        if (c.failures && c.op) zqcontrol::Faults::FailNth(c.op, 1, FXErrorUtil::kFamilyMM, 1234, c.failures);

        EXPECT_EQ(m.ReleaseReservation(), c.expect);
        size_t const made = zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountUnmountVol) +
                            zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountUnmountUnreserveVol);
        EXPECT_EQ(made, c.calls);
        if (c.op) {
            EXPECT_EQ(zqcontrol::Recorder::Count(c.op), c.calls);
        }
        EXPECT_EQ(m.m_zqmmReserveMount->isIndexRestore(), c.indexRestore == 1);
        // The kept FsRestoreHead reservation also counts as cleared: no release call goes out, yet
        // the mover forgets its own id and flag.
        EXPECT_EQ(m.getReservationId() == 0 && m.m_iMediaReserved == 0, c.cleared);
        // A failed release moves the client to a new message channel before its retry.
        EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountSetMLMMsgInstance), c.failures ? 1u : 0u);
        EXPECT_EQ(m.m_pMsgInstance != firstChannel, c.failures > 0);
        EXPECT_EQ(m.m_zqmmReserveMount->getMLMMsgInstance(), m.m_pMsgInstance);
    }
}

TEST_F(DmReservationReleaseTest, MediaIsStuckOnlyFor792And993) {
    struct Case {
        int code;
        bool stuck;
    } const cases[] = {{792, true}, {993, true}, {791, false}, {0, false}, {30005, false}};
    for (auto const& c : cases) {
        DmTestMover m;
        // The verdict rests on the stored code alone; 791 shows that a neighbour of 792 does not
        // count.
        m.m_iErrorCode = c.code;
        EXPECT_EQ(m.MarkMediaAsStuck(), c.stuck) << c.code;
    }
}
