// DataMoverBase Skiplane watchdog of direct-to-cloud writes: a cloud mount path this host
// cannot reach fails the stream; unreachable for more than seven days, the client is told
// once to stop writing to the cloud directly; reachable again, the history is forgotten.
#include <gtest/gtest.h>

#include <cerrno>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/DataMover2/MoverFixture.h"
#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "platform/base/ZqTime.h"
#include "platform/config/ZqRegistry.h"
#include "platform/control/FsControl.h"
#include "platform/server/ApplicationManager.h"
#include "platform/server/CentralServerDb.h"
#include "platform/xml/AppMessages.h"
#include "platform/xml/XMLHandler.h"

namespace {

// Republishes three base-class members, so the tests can set the mount path and the check switch
// directly and read back the pending reason.
class WatchdogMover : public ProbeMover {
public:
    using DataMoverBaseTapeCat::m_bCheckSkiplaneMountPath;
    using DataMoverBaseTapeCat::m_iPendingReason;
    using DataMoverBaseTapeCat::m_mountPath;
};

// Names of the two registry values that hold the watchdog's history. The first is written when an
// unreachable period starts and then stays put, while the second moves with each failed check.
constexpr char kFirst[] = "nKLMountPathFirstErrorTimeStamp";
constexpr char kLast[] = "nKLMountPathLastErrorTimeStamp";
// In seconds: 7 * 24 * 3600 = 604800.
constexpr int64_t kSevenDays = 604800;
constexpr int64_t kClientId = 42;
constexpr long long kJobId = 777;
constexpr int kDevice = 3;
constexpr char kAccessPath[] = "/cloud/bucket1/ZQ_MAGNETIC/V_9";
// The part of kAccessPath in front of /ZQ_MAGNETIC. Logs and events name this root, not the volume
// folder below it.
constexpr char kRoot[] = "/cloud/bucket1";

// What the media host sends to switch the client's direct-to-cloud writing off.
constexpr char kDisableRequest[] =
    "<App_SetClientPropertiesRequest><clients><entity clientId=\"42\" clientName=\"mediahost1\"/></clients>"
    "<clientProperties><registryKeys deleted=\"0\" enabled=\"1\" hidden=\"0\" keyName=\"DisableSkiplane\" "
    "relativepath=\"ArdhiveDB.Client\" type=\"BOOLEAN\" value=\"true\"/></clientProperties>"
    "</App_SetClientPropertiesRequest>";

// Gives each test one prepared backup mover, a client row for it and a wall clock that stands
// still. The watchdog keeps its state in static flags and in the registry, not in the mover, so
// the fixture has to set the flags back itself.
class SkiplaneTest : public MoverTest {
protected:
    void SetUp() override {
        MoverTest::SetUp();
        // Timestamps are compared for exact equality, so time may move only where a test advances
        // it.
        zqcontrol::Clock::SetManualFrozenWall();
        // A fresh process as far as the watchdog knows.
        DataMoverBaseTapeCat::bRequiredRegistryCleanup = true;
        // These flags are static and shared by the movers of the process, so a value left by an
        // earlier test would change what the next one sees.
        DataMoverBaseTapeCat::bAddKeyRequuiresSend = true;
        DataMoverBaseTapeCat::bEventRaised = false;
        // Tests count raised events exactly, so events of an earlier test must not remain.
        EvEvent::ClearRaised();
        {
            // Maps the name mediahost1 to id 42. The watchdog knows the client by name and needs
            // the id for its request.
            centraldb::Connection db;
            ASSERT_FALSE(db.Exec("INSERT INTO client (name, client_id) VALUES (?1, ?2)",
                                 {std::string("mediahost1"), kClientId})
                             .IsError());
        }
        Prepare(dm, 1);
    }

    // Gives a mover a disk reservation on a cloud mount path. It can be called again on the same
    // mover: the reservation object is created once and its content replaced. Mode 1 is a backup
    // and mode 2 a restore. The mover's error code is left alone, so tests that reuse a mover
    // clear it themselves.
    static void Prepare(WatchdogMover& m, int mode, int mountPathType = SMountInfo::kCloudMountPathType) {
        if (!m.m_zqmmReserveMount) m.m_zqmmReserveMount = new ZQMMreserveMount(nullptr);
        m.m_iMode = mode;
        m.m_cargohostClientName = "mediahost1";
        m.m_jobContext.jobId = kJobId;
        m.m_mountPath = kAccessPath;
        ZQMMReservation r;
        r.reservationId = 5;
        r.volumeId = 9;
        r.mediaType = ZQMMGroups::kDiskMediaType;
        r.mountPathType = mountPathType;
        r.webStorageDeviceType = kDevice;
        r.mediaInfo.m_sUserName = "cloudUser";
        m.m_zqmmReserveMount->SetReservation(r);
    }

    // Every probe of the cloud path fails from now on, or none.
    static void Unreachable() {
        // The last argument limits how many calls fail. 0 means no limit, while the tests below
        // pass 1 for a single failure.
        zqcontrol::Faults::FailNth(zqcontrol::fs::kOpPathExists, 1, FXErrorUtil::kFamilyErrNo, EHOSTUNREACH, 0);
    }
    static void Reachable() { zqcontrol::Faults::Clear(); }

    // Returns nothing when the value cannot be read, so a deleted timestamp differs from a stored
    // 0.
    static std::optional<int64_t> Stamp(char const* name) {
        ZQPlatformInfo info;
        unsigned long v = 0;
        if (info.getNumber(ZqRegNames::kCargohost, name, &v) == 0) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    // The clock counts in milliseconds. The widening to 64 bits comes before the multiplication,
    // so seven days become 604800000 without overflow.
    static void AdvanceSeconds(int64_t s) { zqcontrol::Clock::Advance(static_cast<uint64_t>(s) * 1000); }
    // Lists attempts, not successes: a request that an injected fault makes fail is recorded too.
    static std::vector<zqcontrol::Call> Requests() {
        return zqcontrol::Recorder::Calls(zqcontrol::xml::kOpHandleXMLReq);
    }
    static std::vector<EvRaisedEvent> SkiplaneEvents() {
        std::vector<EvRaisedEvent> out;
        for (auto const& e : EvEvent::Raised())
            if (e.eventId == DmEvent::kSkiplaneDisabled) out.push_back(e);
        return out;
    }
    // cleanup means that timestamps may be stored which a reachable check has to delete. send
    // means that the current period may still send its request.
    static void ExpectArmed(bool cleanup, bool send) {
        EXPECT_EQ(DataMoverBaseTapeCat::bRequiredRegistryCleanup.load(), cleanup);
        EXPECT_EQ(DataMoverBaseTapeCat::bAddKeyRequuiresSend.load(), send);
    }

    WatchdogMover dm;
};

TEST_F(SkiplaneTest, OnlyACloudMountPathOfAReservationIsChecked) {
    Unreachable();
    // Type 6 is not the cloud type, so the check returns 0 without probing, although a probe would
    // fail.
    Prepare(dm, 1, 6);
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), 0);

    WatchdogMover bare;
    // This mover has a path but skips Prepare, so no reservation is set on it. That counts as a
    // failure, again before any probe.
    bare.m_mountPath = kAccessPath;
    EXPECT_EQ(bare.CheckMPStatusAndSetClntAdnlSetting(), -1);

    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::fs::kOpPathExists), 0u);
    EXPECT_FALSE(Stamp(kFirst));
    EXPECT_EQ(dm.m_iErrorCode, 0);
}

TEST_F(SkiplaneTest, FirstUnreachableCheckRecordsBothTimesAndFailsTheStream) {
    CYjError const probeError = FXErrorUtil::ErrorErrNo(FXCODELOCATION, EHOSTUNREACH);
    int64_t const converted = MMS2BaseError::ConvertToMMError(probeError);
    // If both codes were equal, the two cases below could not be told apart.
    ASSERT_NE(converted, DmErr::kSkiplaneCloudNotAccessible);
    struct Case {
        char const* name;
        int mode;
        int64_t error;
        int pendingReason;
    };
    // A backup gets the watchdog's own error code and no pending reason. A restore keeps the
    // converted probe error and takes its pending reason from that error.
    Case const cases[] = {
        {"backup", 1, DmErr::kSkiplaneCloudNotAccessible, 0},
        {"restore", 2, converted, MMS2BaseError::getEvEventErrorCodeID(converted)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogMover m;
        Prepare(m, c.mode);
        {
            ZQPlatformInfo info;
            info.deleteValue(ZqRegNames::kCargohost, kFirst);
            info.deleteValue(ZqRegNames::kCargohost, kLast);
        }
        // Both flags start off, so finding them on afterwards proves that the failed check itself
        // armed them.
        DataMoverBaseTapeCat::bRequiredRegistryCleanup = false;
        DataMoverBaseTapeCat::bAddKeyRequuiresSend = false;
        Unreachable();
        int64_t const now = ZqTime::WallSeconds();

        EXPECT_EQ(m.CheckMPStatusAndSetClntAdnlSetting(), -1);
        EXPECT_EQ(m.m_iErrorCode, c.error);
        EXPECT_EQ(m.m_iPendingReason, c.pendingReason);
        EXPECT_EQ(Stamp(kFirst), now);
        EXPECT_EQ(Stamp(kLast), now);
        ExpectArmed(true, true);
        EXPECT_TRUE(Requests().empty());
        Reachable();
    }
    // The text stops at the opening bracket, so the wording of the error is not pinned.
    std::string const line = std::string("Cloud storage is not accessible for KL for device ") +
                             std::to_string(kDevice) + " mount path " + kRoot + " due to error [";
    EXPECT_NE(Log().find(line), std::string::npos) << line;
}

// Pins the limit as strictly more than seven days: a span of 604800 seconds sends nothing, 604801
// sends the request. Also checks that a sent request ends the period and that a later one starts
// from zero.
TEST_F(SkiplaneTest, RequestGoesOutOnceOneSecondAfterSevenDays) {
    Unreachable();
    int64_t const start = ZqTime::WallSeconds();
    ASSERT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);

    AdvanceSeconds(kSevenDays);
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(Stamp(kFirst), start);
    EXPECT_EQ(Stamp(kLast), start + kSevenDays);
    ExpectArmed(true, true);

    AdvanceSeconds(1);
    // Cleared so that the code found below must come from this check and not from the earlier
    // ones.
    dm.setErrorCode(0);
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    EXPECT_EQ(dm.m_iErrorCode, DmErr::kSkiplaneCloudNotAccessible);
    auto const sent = Requests();
    ASSERT_EQ(sent.size(), 1u);
    // Compared as a whole string, so even a changed attribute order in the request fails the test.
    EXPECT_EQ(sent[0].detail, kDisableRequest);
    // The history is forgotten once the request went out.
    EXPECT_FALSE(Stamp(kFirst));
    EXPECT_FALSE(Stamp(kLast));
    // Cleanup is off because the timestamps are already deleted, and sending is off because this
    // period has had its request.
    ExpectArmed(false, false);
    auto const events = SkiplaneEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].jobId, kJobId);
    ASSERT_EQ(events[0].args.size(), 3u);
    EXPECT_EQ(events[0].args[0].AsText(), "mediahost1");
    EXPECT_EQ(events[0].args[1].AsText(), kRoot);
    EXPECT_EQ(events[0].args[2].AsText(), "7");
    EXPECT_NE(Log().find("Skiplane is disabled for client [mediahost1] due to mount path [/cloud/bucket1] is not "
                         "accessible for more than [7] days"),
              std::string::npos);

    // Still unreachable: a new period starts, and its request goes out in its turn, but the
    // event belongs to the process and is not raised again.
    AdvanceSeconds(5);
    // The old timestamps are gone, so this check writes both anew. The span is 0 again and the
    // request count stays at 1.
    int64_t const second = ZqTime::WallSeconds();
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    EXPECT_EQ(Stamp(kFirst), second);
    EXPECT_EQ(Stamp(kLast), second);
    ExpectArmed(true, true);
    EXPECT_EQ(Requests().size(), 1u);

    // Measured from the second period's start, this is 604801 seconds, so request number two goes
    // out while the event count stays at 1.
    AdvanceSeconds(kSevenDays + 1);
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    EXPECT_EQ(Requests().size(), 2u);
    EXPECT_EQ(SkiplaneEvents().size(), 1u);
}

// A reachable check deletes both timestamps and switches cleanup off, but leaves sending armed for
// a later period.
TEST_F(SkiplaneTest, ReachablePathForgetsTheUnreachablePeriod) {
    Unreachable();
    ASSERT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    ASSERT_TRUE(Stamp(kFirst));
    Reachable();
    dm.setErrorCode(0);

    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), 0);
    EXPECT_FALSE(Stamp(kFirst));
    EXPECT_FALSE(Stamp(kLast));
    ExpectArmed(false, true);
    EXPECT_EQ(dm.m_iErrorCode, 0);
    EXPECT_NE(Log().find("Deleting the registry [Cargohost/nKLMountPathFirstErrorTimeStamp]"), std::string::npos);

    // With nothing left to clean, a reachable check does not touch the registry.
    zqcontrol::Faults::FailNth(zqcontrol::registry::kOpWrite, 1, 0, EIO, 0);
    // Deletions count as registry writes here, so an unchanged count shows that no deletion was
    // even tried. The return value alone would not show it, since a failed deletion does not
    // change the result.
    uint64_t const writes = zqcontrol::Faults::CallCount(zqcontrol::registry::kOpWrite);
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), 0);
    EXPECT_EQ(zqcontrol::Faults::CallCount(zqcontrol::registry::kOpWrite), writes);
}

// Registry errors never decide the outcome here: a reachable path still returns 0 and an
// unreachable one still returns -1.
TEST_F(SkiplaneTest, RegistryFailuresAreLoggedAndLeaveTheResult) {
    Unreachable();
    ASSERT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    Reachable();
    // A failed deletion keeps the cleanup pending for the next reachable check.
    zqcontrol::Faults::FailNth(zqcontrol::registry::kOpWrite, 1, 0, EIO, 1);
    // One write fails, so the cleanup flag stays on. The next check finds it on, deletes both
    // values and switches it off.
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), 0);
    ExpectArmed(true, true);
    EXPECT_NE(Log().find("**ERROR**: Remove registry Cargohost/"), std::string::npos);
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), 0);
    ExpectArmed(false, true);
    EXPECT_FALSE(Stamp(kFirst));
    EXPECT_FALSE(Stamp(kLast));

    // Timestamps that cannot be written still fail the stream.
    Unreachable();
    // With 0 as the limit, each write fails from here on. The 5 in the expected log line is EIO.
    zqcontrol::Faults::FailNth(zqcontrol::registry::kOpWrite, 1, 0, EIO, 0);
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    EXPECT_NE(Log().find("**ERROR**: Setting Cargohost/nKLMountPathFirstErrorTimeStamp registry error 5"),
              std::string::npos);
}

// Two failures with opposite effects: a failed send keeps the timestamps and stays armed, so the
// next check tries again, while a failed client lookup switches sending off but keeps cleanup on.
TEST_F(SkiplaneTest, FailedLookupDisarmsAndFailedSendRearms) {
    Unreachable();
    ASSERT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    AdvanceSeconds(kSevenDays + 1);

    // The request cannot go out: tried again at the next check.
    zqcontrol::Faults::FailNth(zqcontrol::xml::kOpHandleXMLReq, 1, 0, 9, 1);
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    // The failed attempt is the one recorded here. No event is raised for it, because the client
    // was not told.
    EXPECT_EQ(Requests().size(), 1u);
    ExpectArmed(true, true);
    EXPECT_TRUE(Stamp(kFirst));
    EXPECT_TRUE(SkiplaneEvents().empty());
    EXPECT_NE(Log().find("Error: Failed to set additional client setting [DisableSkiplane] for client [mediahost1] "
                         "id [42] Ret [9]"),
              std::string::npos);

    // The client's id cannot be found: nothing more is sent in this period.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQClientGetClientId, 1, 0, 77, 1);
    // The clock needs no further advance: the failed send kept the first timestamp, so the span is
    // still 604801 seconds and this check goes straight to the lookup.
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    ExpectArmed(true, false);
    EXPECT_NE(Log().find("**ERROR** getClientId() call failed for client name [mediahost1]"), std::string::npos);
    int64_t const now = ZqTime::WallSeconds();
    AdvanceSeconds(1);
    // The path is still watched after sending is switched off: the last timestamp moves on by one
    // second, but no second request is tried.
    EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    EXPECT_EQ(Stamp(kLast), now + 1);
    EXPECT_EQ(Requests().size(), 1u);
}

// The root is what precedes /ZQ_MAGNETIC. Without that folder, or with nothing in front of it, the
// whole path is used.
TEST_F(SkiplaneTest, MountPathRootIsInFrontOfTheMagneticFolder) {
    struct Case {
        char const* access;
        char const* root;
    };
    Case const cases[] = {
        {"/cloud/b2/ZQ_MAGNETIC/V_1", "/cloud/b2"},
        {"/cloud/b2/V_1", "/cloud/b2/V_1"},
        {"ZQ_MAGNETIC/V_1", "ZQ_MAGNETIC/V_1"},
    };
    Unreachable();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.access);
        dm.m_mountPath = c.access;
        EXPECT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
        // The text right after the root keeps a longer path from matching: /cloud/b2/V_1 does not
        // satisfy the line expected for /cloud/b2.
        std::string const line = std::string("mount path ") + c.root + " due to error [";
        EXPECT_NE(Log().find(line), std::string::npos) << line;
    }
}

// Movers of several streams reach the end of the period together: one request goes out.
// Under the thread-sanitizer build, flags that are not atomic show up here as a race.
TEST_F(SkiplaneTest, ConcurrentMoversSendOneRequest) {
    constexpr int kMovers = 8;
    Unreachable();
    // One check opens the period before any thread starts, so the eight movers all begin with the
    // limit already passed.
    ASSERT_EQ(dm.CheckMPStatusAndSetClntAdnlSetting(), -1);
    AdvanceSeconds(kSevenDays + 1);
    std::vector<WatchdogMover> movers(kMovers);
    for (auto& m : movers) Prepare(m, 1);
    std::latch start(kMovers);
    std::vector<std::thread> threads;
    for (auto& m : movers)
        threads.emplace_back([&start, &m] {
            // Holds each thread until all eight have arrived, so that the checks overlap as much
            // as possible.
            start.arrive_and_wait();
            m.CheckMPStatusAndSetClntAdnlSetting();
        });
    for (auto& t : threads) t.join();
    // The clock stands still, so a mover that finds the timestamps already deleted can only open a
    // period of length 0, which sends nothing.
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_EQ(SkiplaneEvents().size(), 1u);
}

// Devices 41 to 60 are exempt, both ends included, so the cases sit on either side of each end. Of
// the eight combinations, only devices 40 and 61 with the switch on run the check.
TEST_F(SkiplaneTest, MediaObjectCreationRunsTheCheckOutsideDevices41To60) {
    std::string const folder = PathIn("cloud");
    std::filesystem::create_directories(folder);
    struct Case {
        int device;
        bool checked;
    };
    Case const cases[] = {{40, true}, {41, false}, {60, false}, {61, true}};
    for (Case const& c : cases) {
        for (bool wanted : {false, true}) {
            SCOPED_TRACE(std::to_string(c.device) + (wanted ? " wanted" : " not wanted"));
            // The reset comes first, then the frozen clock and the probe fault are set up again
            // for this round.
            zqcontrol::ResetAll();
            zqcontrol::Clock::SetManualFrozenWall();
            Unreachable();
            WatchdogMover m;
            Prepare(m, 1);
            m.m_bCheckSkiplaneMountPath = wanted;
            // Works on the reservation made by Prepare, changing just the device type and the
            // mount point, and then stores it back.
            ZQMMReservation r = m.m_zqmmReserveMount->Reservation();
            r.webStorageDeviceType = c.device;
            r.mountPoint = folder;
            m.m_zqmmReserveMount->SetReservation(r);
            bool const checked = wanted && c.checked;
            int const result = m.CreateMediaObject();
            // The result is asserted only where the check must stop the creation. In the other
            // rounds, the missing error code and timestamp below show that the check did not run.
            if (checked) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(m.m_MediaObject, nullptr);
            }
            EXPECT_EQ(m.m_iErrorCode == DmErr::kSkiplaneCloudNotAccessible, checked);
            EXPECT_EQ(Stamp(kFirst).has_value(), checked);
            ZQPlatformInfo info;
            // Removes what a checked round wrote, since a leftover timestamp would make the next
            // unchecked round look checked.
            info.deleteValue(ZqRegNames::kCargohost, kFirst);
            info.deleteValue(ZqRegNames::kCargohost, kLast);
        }
    }
}

}  // namespace
