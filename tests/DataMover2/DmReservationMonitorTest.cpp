// DataMoverBaseMonitor: registering movers, failing one whose reservation turns invalid, events for stuck ones.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBaseMonitor.h"
#include "common/DmEventIds.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/log/EvEvent.h"
#include "platform/server/ZQMediaManager.h"
#include "platform/threads/ZqSync.h"
#include "tests/DataMover2/DmTestMover.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// The registry value, in minutes, from which the monitor takes the pause between its passes.
constexpr char kPeriodName[] = "DataMoverMonitorThreadSleepValueMins";
constexpr uint64_t kMinuteMs = 60000;

class DmReservationMonitorTest : public ZqTestEnv {
protected:
    // The manual clock and the one-minute period have to be in place before a test registers a
    // mover, because the first registration starts the monitor thread. One default clock step then
    // equals one period.
    void SetUp() override {
        ZqTestEnv::SetUp();
        zqcontrol::Clock::SetManual();
        SetPeriodMins(1);
    }

    // The cast turns a negative number into a huge unsigned one, so -5 is stored as such; the
    // period test relies on this to check how the monitor reads it back.
    static void SetPeriodMins(long mins) {
        ZQPlatformInfo info;
        info.setNumber(ZqRegNames::kCargohost, kPeriodName, static_cast<unsigned long>(mins));
    }

    // Moves the test clock on a period at a time until the monitor thread has begun its
    // nth validity query. Every pass before the nth has then ended: there is one thread.
    static void AdvanceUntilChecks(uint64_t n, uint64_t stepMs = kMinuteMs) {
        // The clock moves only while the nth query has not been seen, and the loop is bounded so
        // that a dead monitor thread ends in a failure, not a hang. The assertion leaves this
        // helper only; the calling test carries on.
        for (int i = 0; i < 100000 && !ZQMMStandin::WaitForValidityChecks(n, 5); ++i)
            zqcontrol::Clock::Advance(stepMs);
        ASSERT_GE(ZQMMStandin::ValidityChecks(), n);
    }

    // Gives one string per validity query, oldest first, with the reservation ids of that pass
    // separated by spaces, such as "31 32".
    static std::vector<std::string> QueriedReservations() {
        std::vector<std::string> out;
        for (auto const& c : zqcontrol::Recorder::Calls(zqcontrol::server::kOpZQMMreserveMountIsReservationValidForResvOrRCIDList))
            out.push_back(c.detail);
        return out;
    }

    static std::vector<EvRaisedEvent> StuckEvents() {
        std::vector<EvRaisedEvent> out;
        for (auto const& e : EvEvent::Raised())
            if (static_cast<uint32_t>(e.eventId) == DmEvent::kDataMoverStuck) out.push_back(e);
        return out;
    }
};

// Having nothing to monitor is not an error: without a reservation client, or with no volume
// reserved, registering returns 0 just as a real registration does. Only m_bRegisteredWithMonitor
// and the reference count tell the two apart.
TEST_F(DmReservationMonitorTest, RegistrationDecision) {
    DmTestMover notReserved;
    EXPECT_EQ(notReserved.RegisterWithMonitoringThread(), 0);  // no reservation client at all
    notReserved.Reserve(1, 11);
    ZQMMReservation r = notReserved.m_zqmmReserveMount->Reservation();
    r.curVolReserved = false;
    notReserved.m_zqmmReserveMount->SetReservation(r);
    EXPECT_EQ(notReserved.RegisterWithMonitoringThread(), 0);
    EXPECT_FALSE(notReserved.m_bRegisteredWithMonitor);
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 0);
    // Unregistering a mover that was never registered succeeds, so a host need not remember
    // whether registration took place.
    EXPECT_EQ(notReserved.UnregisterAsHost(), 0);

    DmTestMover m;
    m.Reserve(1, 12);
    EXPECT_EQ(m.RegisterWithMonitoringThread(), 0);
    EXPECT_TRUE(m.m_bRegisteredWithMonitor);
    // A refused second registration must not take another reference, otherwise the single
    // unregistration below would leave the count at 1 and the thread running.
    EXPECT_EQ(m.RegisterWithMonitoringThread(), -1);  // the first registration stays
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 1);
    EXPECT_EQ(m.UnregisterAsHost(), 0);
    EXPECT_FALSE(m.m_bRegisteredWithMonitor);
    EXPECT_EQ(m.m_pDataWriterMonitor, nullptr);
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 0);
}

TEST_F(DmReservationMonitorTest, ThreadStartsAtFirstRegistrationAndIsJoinedAtLastRelease) {
    DmTestMover a, b;
    a.Reserve(1, 21);
    b.Reserve(1, 22);
    ASSERT_EQ(a.RegisterWithMonitoringThread(), 0);
    DataMoverBaseMonitor* first = a.m_pDataWriterMonitor;
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsStarted());
    ASSERT_EQ(b.RegisterWithMonitoringThread(), 0);
    EXPECT_EQ(b.m_pDataWriterMonitor, first);
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 2);
    AdvanceUntilChecks(1);
    // Both movers registered before the clock moved, so the very first pass asks about both
    // reservations in one query.
    EXPECT_EQ(QueriedReservations().at(0), "21 22");

    a.UnregisterAsHost();
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 1);
    b.UnregisterAsHost();
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 0);

    // A later registration starts a new thread, which checks again.
    uint64_t const before = ZQMMStandin::ValidityChecks();
    ASSERT_EQ(a.RegisterWithMonitoringThread(), 0);
    EXPECT_TRUE(a.m_pDataWriterMonitor->IsStarted());
    AdvanceUntilChecks(before + 1);
    // Only mover a registered again; b's reservation must not have survived the earlier release.
    EXPECT_EQ(QueriedReservations().back(), "21");
}

TEST_F(DmReservationMonitorTest, InvalidReservationFailsTheMoverOnce) {
    DmTestMover gone(501), kept(502);
    gone.Reserve(1, 31);
    kept.Reserve(1, 32);
    ASSERT_EQ(gone.RegisterWithMonitoringThread(), 0);
    ASSERT_EQ(kept.RegisterWithMonitoringThread(), 0);
    ZQMMStandin::InvalidateReservation(31);

    // Pass 1 asks about 31 and 32 and fails the mover of 31. Passes 2 and 3 ask about 32 only,
    // which is why the invalidation count stays at 1 although the reservation remains invalid.
    AdvanceUntilChecks(3);  // passes 1 and 2 have ended
    EXPECT_EQ(gone.invalidations.load(), 1);
    EXPECT_EQ(gone.lastReason.load(), DmEvent::kReservationInvalid);
    EXPECT_EQ(kept.invalidations.load(), 0);
    EXPECT_EQ(QueriedReservations(), (std::vector<std::string>{"31 32", "32", "32"}));
    EXPECT_FALSE(gone.IsValid());
    EXPECT_TRUE(gone.m_bInvalidated.load());
    EXPECT_TRUE(kept.IsValid());
    // The volume was given back, and the reservation is gone from the mover.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpZQMMreserveMountUnmountVol), 1u);
    EXPECT_EQ(gone.getReservationId(), 0);

    DMInitParams params;
    params.iMediaGroupId = 4;
    params.llJobId = 501;
    // Invalidation is lasting: a mover that lost its reservation refuses to be initialized for
    // another run.
    EXPECT_EQ(gone.Init(params, nullptr), -1);

    // The monitor has already failed this mover, yet the host still unregisters it as usual and
    // gets 0.
    EXPECT_EQ(gone.UnregisterAsHost(), 0);
    EXPECT_EQ(kept.UnregisterAsHost(), 0);
}

// An event needs a mover that stays in one state, has jobs in its chunk and does not have
// m_bNoEventStream set. Each of the other two movers lacks exactly one of these.
TEST_F(DmReservationMonitorTest, StuckMoverRaisesAnEventUnlessItsStreamSaysNot) {
    DmTestMover loud(601), quiet(602), idle(603);
    loud.Reserve(1, 41);
    quiet.Reserve(1, 42);
    idle.Reserve(1, 43);
    loud.m_chunkInfo.AddJobIdToList(5);
    loud.m_chunkInfo.AddJobIdToList(12);
    quiet.m_chunkInfo.AddJobIdToList(7);
    quiet.m_bNoEventStream = true;
    loud.SetState(DM_WRITE);
    quiet.SetState(DM_WRITE);
    idle.SetState(DM_WRITE);  // no jobs in its chunk: nothing to report
    for (DmTestMover* m : {&loud, &quiet, &idle}) ASSERT_EQ(m->RegisterWithMonitoringThread(), 0);

    AdvanceUntilChecks(3);  // pass 2 ran at least two periods after the state changed
    auto events = StuckEvents();
    ASSERT_FALSE(events.empty());
    // The number of events is left open, but each must come from the first mover: one from the
    // quiet mover would list job 7. The event's own job id is 0, since the jobs, here 5 and 12,
    // travel together as text in the first argument.
    for (auto const& e : events) {
        EXPECT_EQ(e.jobId, 0);
        ASSERT_EQ(e.args.size(), 2u);
        EXPECT_EQ(e.args[0].kind, EV_ARG_TEXT);
        EXPECT_EQ(e.args[0].AsText(), "5, 12");
        EXPECT_EQ(e.args[1].kind, EV_ARG_UINT32);
        EXPECT_EQ(e.args[1].AsText(), std::to_string(DmEvent::kStateWrite));
    }

    for (DmTestMover* m : {&loud, &quiet, &idle}) m->UnregisterAsHost();
}

TEST_F(DmReservationMonitorTest, UnregisteringUnderNestedMonitorLockWhileAPassInvalidatesReturns) {
    DmTestMover m(701);
    m.Reserve(1, 51);
    ASSERT_EQ(m.RegisterWithMonitoringThread(), 0);
    ZQMMStandin::InvalidateReservation(51);
    // The callback holds this event by reference, so the mover has to be unregistered before the
    // test's scope ends.
    ZqEvent inInvalidation(true);
    m.onInvalidate = [&] { inInvalidation.set(); };

    // The host thread holds the entry lock and the monitor lock twice, as a nested entry
    // does, when the monitor thread's pass reaches the mover.
    auto host = std::async(std::launch::async, [&] {
        m.EnterLocks(2);
        AdvanceUntilChecks(1);
        // Makes sure the monitor thread is already inside the invalidation when unregistering
        // starts; otherwise the two might not overlap and the test would prove nothing.
        inInvalidation.wait();
        int const rc = m.UnregisterFromMonitoringThread();
        // Unregistering must hand the monitor lock back at the depth it found. Two leaves with a
        // look after each show this: still locked, still locked after one, free after two.
        bool const stillTwice = m.m_csDataMoverMonitor.locked();
        m.m_csDataMoverMonitor.leave();
        bool const stillOnce = m.m_csDataMoverMonitor.locked();
        m.m_csDataMoverMonitor.leave();
        bool const none = !m.m_csDataMoverMonitor.locked();
        m.m_csDataMover.leave();
        return std::vector<int>{rc, stillTwice, stillOnce, none};
    });
    if (host.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "unregistering deadlocked with the monitor thread";
        // The future of std::async waits for its thread when destroyed, so returning normally from
        // a deadlock would hang here. Ending the process is the only way to get the failure out.
        std::_Exit(1);
    }
    // The special return code tells the host that the mover was invalidated while it was
    // unregistering; the three flags follow as 1.
    EXPECT_EQ(host.get(), (std::vector<int>{DataMoverBaseTapeCat::kUnregisteredInvalidated, 1, 1, 1}));
    EXPECT_EQ(m.invalidations.load(), 1);
    EXPECT_FALSE(m.m_bRegisteredWithMonitor);
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 0);
}

// Entries are keyed by reservation, so two movers on reservation 61 share one entry and the later
// registration takes it over. Each still holds its own reference on the monitor.
TEST_F(DmReservationMonitorTest, ReRegistrationUnderAKnownReservationReplacesTheEntry) {
    DmTestMover old(801), fresh(802);
    old.Reserve(1, 61);
    fresh.Reserve(1, 61);
    ASSERT_EQ(old.RegisterWithMonitoringThread(), 0);
    ASSERT_EQ(fresh.RegisterWithMonitoringThread(), 0);
    ZQMMStandin::InvalidateReservation(61);
    ZqEvent inInvalidation(true);
    fresh.onInvalidate = [&] { inInvalidation.set(); };
    AdvanceUntilChecks(1);
    inInvalidation.wait();
    fresh.UnregisterAsHost();  // waits until the pass is done with the mover
    EXPECT_EQ(fresh.invalidations.load(), 1);
    // The replaced mover is no longer reached by a pass, but it must still unregister cleanly and
    // give back its reference, or the count would not return to 0.
    EXPECT_EQ(old.invalidations.load(), 0);
    EXPECT_EQ(old.UnregisterAsHost(), 0);
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 0);
}

TEST_F(DmReservationMonitorTest, PeriodFromTheRegistry) {
    struct Case {
        bool set;
        long mins;
        // A missing value, 0 and a negative number all fall back to 10 minutes; 1 is the smallest
        // period accepted here.
        int32_t expect;
    } const cases[] = {{false, 0, 10}, {true, 3, 3}, {true, 0, 10}, {true, -5, 10}, {true, 1, 1}};
    for (auto const& c : cases) {
        ZQPlatformInfo info;
        // SetUp has already written a period of 1, so the value is deleted first to make the unset
        // case real.
        info.deleteValue(ZqRegNames::kCargohost, kPeriodName);
        if (c.set) SetPeriodMins(c.mins);
        DataMoverBaseMonitor* mon = DataMoverBaseMonitor::GetMonitor();
        ASSERT_NE(mon, nullptr);
        EXPECT_EQ(mon->GetSleepValueMins(), c.expect) << c.mins;
        // Dropping the only reference ends this monitor, so the next case gets one that reads the
        // registry anew.
        DataMoverBaseMonitor::ReleaseMonitor(mon);
    }
}

TEST_F(DmReservationMonitorTest, ReleasingAnotherPointerChangesNothing) {
    DataMoverBaseMonitor* mon = DataMoverBaseMonitor::GetMonitor();
    ASSERT_NE(mon, nullptr);
    int notAMonitor = 0;
    // The address is that of a plain int, so ReleaseMonitor may compare the pointer but must not
    // use it as a monitor. This and the null pointer each record one assertion, and neither lowers
    // the count.
    EXPECT_EQ(DataMoverBaseMonitor::ReleaseMonitor(reinterpret_cast<DataMoverBaseMonitor*>(&notAMonitor)), 0);
    EXPECT_EQ(DataMoverBaseMonitor::ReleaseMonitor(nullptr), 0);
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 1);
    EXPECT_EQ(zqcontrol::Recorder::Count("zqassert"), 2u);
    DataMoverBaseMonitor::ReleaseMonitor(mon);
    EXPECT_EQ(DataMoverBaseMonitor::GetReferenceCount(), 0);
}

TEST_F(DmReservationMonitorTest, FailedQueryTouchesNoMover) {
    DmTestMover m(901);
    m.Reserve(1, 71);
    ASSERT_EQ(m.RegisterWithMonitoringThread(), 0);
    // The reservation really is invalid, so a pass that mistook a failed query for an answer would
    // fail the mover and show up in the counts below.
    ZQMMStandin::InvalidateReservation(71);
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMreserveMountIsReservationValidForResvOrRCIDList, 1, FXErrorUtil::kFamilyMM, 45002, 0);
    AdvanceUntilChecks(3);  // the media manager never answers, so the reservation stays untouched
    EXPECT_EQ(m.invalidations.load(), 0);
    EXPECT_TRUE(m.IsValid());
    m.UnregisterAsHost();
}

}  // namespace
