// DmMedia, media for reading: the first reserve-and-mount of a read stream, the exchange
// rule that brings the next volume in, and the releases after each kind of failure.
#include <cstdint>
#include <string>
#include <vector>

#include "common/DmErrorCodes.h"
#include "common/DmEventIds.h"
#include "platform/base/ZqTime.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/DataMover2/MoverFixture.h"

namespace {

namespace op = zqcontrol::server;
using zqcontrol::Recorder;
using zqcontrol::Script;

// Adds no behaviour; it makes protected state of the mover readable and settable, so tests can
// check what a mount left behind and force conditions such as an invalidated mover.
class ReadMover : public ProbeMover {
public:
    using DataMoverBaseTapeCat::m_bInvalidated;
    using DataMoverBaseTapeCat::m_iAuxCopyDrivePoolId;
    using DataMoverBaseTapeCat::m_iDriveId;
    using DataMoverBaseTapeCat::m_iDrivePoolId;
    using DataMoverBaseTapeCat::m_iExchangeJobType;
    using DataMoverBaseTapeCat::m_iJobType;
    using DataMoverBaseTapeCat::m_iMediaReserved;
    using DataMoverBaseTapeCat::m_iPendingReason;
    using DataMoverBaseTapeCat::m_iRestoreTypeIndex;
    using DataMoverBaseTapeCat::m_iVolumeId;
    using DataMoverBaseTapeCat::m_vecRCIDs;
};

// Scripts both answers of the reservation client for every time they are asked in one
// volume change.
void ScriptFlags(bool cur, bool next) {
    // Four pairs are more than the tests expect to use up, so answers may remain queued. A test
    // has to call Script::Clear after the volume change, or the rest would answer the next case.
    for (int i = 0; i < 4; ++i) {
        Script::Push(op::kOpZQMMreserveMountIsCurVolReserved, cur ? "1" : "0");
        Script::Push(op::kOpZQMMreserveMountIsNextVolToBeReserved, next ? "1" : "0");
    }
}

}  // namespace

// Provides two volumes on the same drive, 11 and 12. Most tests mount 11 first and then ask for
// 12, which forces a volume change.
class MediaReadTest : public MediaGroupTest<4> {
protected:
    void SetUp() override {
        MediaGroupTest::SetUp();
        // An ASSERT that fails in the base set-up returns from that function alone, so without
        // this check the volumes would be added to a group that was not prepared.
        if (HasFatalFailure()) return;
        for (int v : {11, 12}) {
            ZQMMGroupVolume vol;
            vol.volumeId = v;
            vol.mediaGroupId = kGroup;
            vol.mountPath = mountPath;
            // Gives the volumes different mount path ids, 51 and 52, while mount path, drive and
            // drive pool are shared.
            vol.mountPathId = 40 + v;
            vol.driveId = 6;
            vol.drivePoolId = 8;
            ASSERT_FALSE(ZQMMGroups::AddVolume(vol).IsError());
        }
    }

    // A read-mode stream with volume 11 reserved and mounted.
    void InitOn11(ReadMover& dm) {
        ASSERT_EQ(dm.Init(Params(false, 0, 88), nullptr), 0);
        ASSERT_EQ(dm.GetMediaToRead(11), 0);
        // Drops the calls of the first mount, so the counts in the tests cover the volume change
        // alone.
        Recorder::Clear();
    }

    // The folder a mounted volume's media object must point to, for example V_11 below the mount
    // path.
    std::string Folder(int volumeId) const { return mountPath + "/V_" + std::to_string(volumeId); }

    static size_t Calls(char const* name) { return Recorder::Count(name); }
};

TEST_F(MediaReadTest, FirstVolumeIsReservedAndMountedWithADiskObjectOnIt) {
    ReadMover dm;
    ASSERT_EQ(dm.Init(Params(false, 0, 88), nullptr), 0);
    // Kept for comparison, because a mount may change the state on its way but has to hand it back
    // as it was.
    int const stateBefore = dm.m_state.load();
    ASSERT_EQ(dm.GetMediaToRead(11), 0);
    // The first volume is reserved and mounted by one combined call, not by a reservation followed
    // by a mount.
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountReserveMountVol), 1u);
    EXPECT_EQ(dm.m_iVolumeId, 11);
    EXPECT_EQ(dm.m_iDriveId, 6);
    EXPECT_EQ(dm.m_iDrivePoolId, 8);
    EXPECT_EQ(dm.m_iMediaReserved, 1);
    ASSERT_NE(dm.m_MediaObject, nullptr);
    EXPECT_STREQ(dm.m_MediaObject->GetPath(), Folder(11).c_str());
    EXPECT_EQ(dm.m_state.load(), stateBefore);
    // The job context must hold the id of the new reservation; the lookup would find nothing if
    // only the mover's volume fields had been updated.
    auto res = ZQMMGroups::Reservation(dm.m_jobContext.reservationId);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->volumeId, 11);
    EXPECT_TRUE(res->mounted);
    EXPECT_NE(Log().find("Successfully mounted Volume 11  for Reading."), std::string::npos);
}

// The drive pool goes into the request when it is not 0: pool 9 gives "mediahost1 pool 9 11 1",
// while 0 gives the plain form. An index restore uses the plain form with its flag added, and also
// sends a notice to the job.
TEST_F(MediaReadTest, FirstMountVariants) {
    struct Case {
        char const* name;
        bool index;
        int auxDrivePool;
        char const* reserveDetail;  // of the one reserveMountVol call
    };
    Case const cases[] = {
        {"plain", false, 0, "mediahost1 11 1"},
        {"index restore passes the flag", true, 0, "mediahost1 11 1 index"},
        {"drive pool 0 uses the three-argument call", false, 0, "mediahost1 11 1"},
        {"aux-copy drive pool", false, 9, "mediahost1 pool 9 11 1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::Clear();
        ZQJobClient::ClearCalls();
        ReadMover dm;
        ASSERT_EQ(dm.Init(Params(false, 0, 88), nullptr), 0);
        dm.m_iRestoreTypeIndex = c.index ? 1 : 0;
        dm.m_iAuxCopyDrivePoolId = c.auxDrivePool;
        ASSERT_EQ(dm.GetMediaToRead(11), 0);
        auto const calls = Recorder::Calls(op::kOpZQMMreserveMountReserveMountVol);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].detail, c.reserveDetail);
        EXPECT_EQ(Calls(op::kOpZQMMreserveMountSetIsIndexRestore), c.index ? 1u : 0u);
        // The index-restore notice does not fail the mover.
        EXPECT_TRUE(dm.IsValid());
        // Counts by cause, as other calls to the job client are recorded in the same list.
        int notices = 0;
        for (ZQJobClientCall const& call : ZQJobClient::Calls())
            if (call.cause == DmEvent::kIndexRestoreNotice) ++notices;
        EXPECT_EQ(notices, c.index ? 1 : 0);
    }
}

// Two answers of the reservation client pick the path: whether the current volume is reserved, and
// whether the next one has to be. The counts tell the paths apart. A fresh reservation mounts in
// the same call, so it shows no separate mount, and an exchange keeps the reservation id.
TEST_F(MediaReadTest, ExchangeRuleBringsTheNextVolume) {
    struct Case {
        char const* name;
        bool cur;
        bool next;
        size_t exchanges;
        size_t reserves;
        size_t mounts;
        size_t releases;
        bool sameReservation;
    };
    Case const cases[] = {
        {"both: exchange, then mount", true, true, 1, 0, 1, 0, true},
        {"next only: fresh reservation", false, true, 0, 1, 0, 0, false},
        {"current only: release, then mount", true, false, 0, 0, 1, 1, false},
        {"neither: mount", false, false, 0, 0, 1, 0, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadMover dm;
        InitOn11(dm);
        int const oldReservation = dm.m_jobContext.reservationId;
        // Queued after the first mount, so that only the change to volume 12 can take these
        // answers.
        ScriptFlags(c.cur, c.next);
        ASSERT_EQ(dm.GetMediaToRead(12), 0);
        Script::Clear();
        // The old volume is unmounted once on all four paths, before any of them diverges in what
        // it reserves or releases.
        EXPECT_EQ(Calls(op::kOpZQMMreserveMountUnmountVol), 1u);
        EXPECT_EQ(Calls(op::kOpZQMMreserveMountExchangeVolReserve), c.exchanges);
        EXPECT_EQ(Calls(op::kOpZQMMreserveMountReserveMountVol), c.reserves);
        EXPECT_EQ(Calls(op::kOpZQMMreserveMountMountVol), c.mounts);
        EXPECT_EQ(Calls(op::kOpZQMMreserveMountUnmountUnreserveVol), c.releases);
        // The id changes when the old reservation is given up or replaced by a new one. It stays
        // when the volume is exchanged inside it or merely mounted.
        EXPECT_EQ(dm.m_jobContext.reservationId == oldReservation, c.sameReservation);
        EXPECT_EQ(dm.m_iVolumeId, 12);
        EXPECT_EQ(dm.m_iMediaReserved, 1);
        ASSERT_NE(dm.m_MediaObject, nullptr);
        EXPECT_STREQ(dm.m_MediaObject->GetPath(), Folder(12).c_str());
        // Looks up whichever reservation the mover now names, so the check holds for kept and for
        // new ids alike.
        auto res = ZQMMGroups::Reservation(dm.m_jobContext.reservationId);
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(res->volumeId, 12);
        EXPECT_TRUE(res->mounted);
    }
}

// An aux copy makes one exchange call for each RCID, and the answer takes the place of the old
// value at the same index. If the second call fails, the list is left mixed as 41, 32, 33, because
// the first exchange has already taken effect.
TEST_F(MediaReadTest, ExchangeTakesBackTheRcidsInListOrder) {
    struct Case {
        char const* name;
        int failNth;  // exchange call that fails for good; 0: none
        std::vector<int32_t> after;
        int result;
        size_t releases;
    };
    Case const cases[] = {
        {"three RCIDs exchanged in turn", 0, {41, 42, 43}, 0, 0},
        {"second fails: release, first already replaced", 2, {41, 32, 33}, -1, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadMover dm;
        dm.m_userApplicationType = DM_USER_APPLN_AUX_COPY;
        InitOn11(dm);
        dm.m_vecRCIDs = {31, 32, 33};
        int const reservation = dm.m_zqmmReserveMount->getReservationId();
        for (char const* rcid : {"41", "42", "43"}) Script::Push(op::kOpZQMMreserveMountExchangeVolReserve, rcid);
        if (c.failNth)
            zqcontrol::Faults::FailNth(op::kOpZQMMreserveMountExchangeVolReserve, static_cast<uint64_t>(c.failNth),
                                       FXErrorUtil::kFamilyMM, MMErr::kAuxCopyNoRetry);
        EXPECT_EQ(dm.GetMediaToRead(12), c.result);
        // When the second exchange fails, queued answers can be left over, and they must not reach
        // the next case.
        Script::Clear();
        EXPECT_EQ(dm.m_vecRCIDs, c.after);
        auto const exchanges = Recorder::Calls(op::kOpZQMMreserveMountExchangeVolReserve);
        // The failing case stops at the second exchange, so two calls are the least that both
        // cases share and the checks below need.
        ASSERT_GE(exchanges.size(), 2u);
        EXPECT_EQ(exchanges[0].detail, "11 12 " + std::to_string(reservation) + " 31");
        EXPECT_EQ(exchanges[1].detail, "11 12 " + std::to_string(reservation) + " 32");
        EXPECT_EQ(Calls(op::kOpZQMMreserveMountUnmountUnreserveVol), c.releases);
        // After a failed exchange the mover must hold nothing: no reservation, no id and no media
        // object.
        if (c.result != 0) {
            EXPECT_EQ(dm.m_iMediaReserved, 0);
            EXPECT_EQ(dm.m_jobContext.reservationId, 0);
            EXPECT_EQ(dm.m_MediaObject, nullptr);
        }
    }
}

// The error may be retried, yet a plain restore does not repeat the exchange. It gives up the
// whole reservation and gets volume 12 by a new combined reserve and mount, hence one call of each
// kind and a different reservation id.
TEST_F(MediaReadTest, FailedExchangeOfAPlainRestoreReleasesAndReservesAfresh) {
    ReadMover dm;
    InitOn11(dm);
    int const oldReservation = dm.m_jobContext.reservationId;
    zqcontrol::Faults::FailNth(op::kOpZQMMreserveMountExchangeVolReserve, 1, FXErrorUtil::kFamilyMM, MMErr::kBusy);
    Script::Push(op::kOpZQMMreserveMountShouldApplicationRetryOnError, "1");
    ASSERT_EQ(dm.GetMediaToRead(12), 0);
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountExchangeVolReserve), 1u);
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountUnmountUnreserveVol), 1u);
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountReserveMountVol), 1u);
    EXPECT_FALSE(ZQMMGroups::Reservation(oldReservation).has_value());
    EXPECT_NE(dm.m_jobContext.reservationId, oldReservation);
    EXPECT_EQ(dm.m_iVolumeId, 12);
    EXPECT_EQ(dm.m_iMediaReserved, 1);
}

// An aux copy repeats the exchange itself and keeps its reservation. Two failures and one success
// make three calls, and each failure uses one of the two scripted permissions to retry.
TEST_F(MediaReadTest, FailedExchangeOfAnAuxCopyIsRepeatedWithoutRelease) {
    ReadMover dm;
    dm.m_userApplicationType = DM_USER_APPLN_AUX_COPY;
    InitOn11(dm);
    int const reservation = dm.m_jobContext.reservationId;
    zqcontrol::Faults::FailNth(op::kOpZQMMreserveMountExchangeVolReserve, 1, FXErrorUtil::kFamilyMM, MMErr::kBusy, 2);
    Script::Push(op::kOpZQMMreserveMountShouldApplicationRetryOnError, "1");
    Script::Push(op::kOpZQMMreserveMountShouldApplicationRetryOnError, "1");
    ASSERT_EQ(dm.GetMediaToRead(12), 0);
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountExchangeVolReserve), 3u);
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountUnmountUnreserveVol), 0u);
    EXPECT_EQ(dm.m_jobContext.reservationId, reservation);
    EXPECT_EQ(ZQMMGroups::Reservation(reservation)->volumeId, 12);
}

TEST_F(MediaReadTest, FailuresReleaseWhatIsHeld) {
    struct Case {
        char const* name;
        char const* failOp;
        int result;
        // Shows which volume the reservation stands for when the failure comes: still 11 if the
        // unmount fails, already 12 if the mount fails. The blanks around the number keep it from
        // matching part of a longer one.
        char const* releasedVolume;  // volume named in the release, or null
    };
    Case const cases[] = {
        {"unmount of the current volume", op::kOpZQMMreserveMountUnmountVol, -1, " 11 "},
        {"mount of the new volume", op::kOpZQMMreserveMountMountVol, -1, " 12 "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadMover dm;
        InitOn11(dm);
        zqcontrol::Faults::FailNth(c.failOp, 1, FXErrorUtil::kFamilyMM, MMErr::kIoError);
        // Forbids a retry, so the first failure is final and the release follows at once.
        Script::Push(op::kOpZQMMreserveMountShouldApplicationRetryOnError, "0");
        EXPECT_EQ(dm.GetMediaToRead(12), c.result);
        zqcontrol::Faults::Clear();
        Script::Clear();
        auto const releases = Recorder::Calls(op::kOpZQMMreserveMountUnmountUnreserveVol);
        ASSERT_EQ(releases.size(), 1u);
        EXPECT_NE(releases[0].detail.find(c.releasedVolume), std::string::npos) << releases[0].detail;
        EXPECT_EQ(dm.m_iMediaReserved, 0);
        EXPECT_EQ(dm.m_jobContext.reservationId, 0);
        // The release after the failure must not overwrite the error that caused it.
        EXPECT_EQ(dm.m_iErrorCode, MMErr::kIoError);
    }
}

// Nothing was reserved yet, so there is nothing to release. The result is kDmCannotMount here,
// while a failure during a later volume change gives -1.
TEST_F(MediaReadTest, ReserveRefusedForGoodGivesCannotMount) {
    ReadMover dm;
    ASSERT_EQ(dm.Init(Params(false, 0, 88), nullptr), 0);
    zqcontrol::Faults::FailNth(op::kOpZQMMreserveMountReserveMountVol, 1, FXErrorUtil::kFamilyMM, MMErr::kIoError);
    Script::Push(op::kOpZQMMreserveMountShouldApplicationRetryOnError, "0");
    EXPECT_EQ(dm.GetMediaToRead(11), DmErr::kDmCannotMount);
    EXPECT_EQ(dm.m_MediaObject, nullptr);
    EXPECT_EQ(dm.m_iMediaReserved, 0);
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountUnmountUnreserveVol), 0u);
}

// Another system's cartridge under the right barcode: every mount finds a label of another
// medium, and every media search finds the media where the mount already looked. The waits
// are counted against the read limit, the job is shown waiting at each, and the mount ends.
TEST_F(MediaReadTest, WrongMediaAtEveryMountEndsAfterTheCountedWaits) {
    for (int const limit : {1, 3}) {
        SCOPED_TRACE(limit);
        // Sets the limit through the registry value, before the mover is created and mounts.
        SetNumber(ZqRegNames::kDMReadMaxMountRetry, limit);
        ReadMover dm;
        ASSERT_EQ(dm.Init(Params(false, 0, 88), nullptr), 0);
        Recorder::Clear();
        ZQJobClient::ClearCalls();
        // More failures than waits: a mount that went on past its limit would end mounted.
        zqcontrol::Faults::FailNth(op::kOpZQMMreserveMountReserveMountVol, 1, FXErrorUtil::kFamilyMM,
                                   MMErr::kWrongMediaMounted, static_cast<uint64_t>(limit) + 5);
        uint64_t const start = ZqTime::NowMs();
        EXPECT_EQ(dm.GetMediaToRead(11), DmErr::kDmCannotMount);
        zqcontrol::Faults::Clear();
        // Each wait lasts 60000 ms. With a limit of 3 the mount ends after 180000 ms and four
        // reserve calls: the first attempt and one after each wait.
        EXPECT_EQ(ZqTime::NowMs() - start, static_cast<uint64_t>(limit) * 60000u);
        EXPECT_EQ(Calls(op::kOpZQMMreserveMountReserveMountVol), static_cast<size_t>(limit) + 1);
        int waiting = 0;
        // The job has to be shown waiting once for each wait, so this count equals the limit and
        // not the number of attempts.
        for (auto const& c : ZQJobClient::Calls())
            if (c.op == "setJobState" && c.status == kJobStateWaiting) ++waiting;
        EXPECT_EQ(waiting, limit);
        EXPECT_EQ(dm.m_iErrorCode, MMErr::kWrongMediaMounted);
        EXPECT_EQ(dm.m_iMediaReserved, 0);
        std::string const n = std::to_string(limit);
        EXPECT_TRUE(Logged("Failing the mount of volume [11]: the mounted media was still wrong after [" + n +
                           "] waits. Max Retry Val [" + n + "]"));
    }
}

TEST_F(MediaReadTest, ExchangeOfAMoverInvalidatedWhileUnregisteredStops) {
    ReadMover dm;
    InitOn11(dm);
    // What the reservation monitor leaves when it invalidates the mover in the window in
    // which the exchange has given up the monitor lock.
    dm.m_bInvalidated = true;
    // The exchange must notice the flag before it touches the media: no unmount, exchange, mount
    // or new reservation is requested. The media object is gone all the same, so the mover cannot
    // go on reading from volume 11.
    EXPECT_EQ(dm.GetMediaToRead(12), -1);
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountUnmountVol), 0u);
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountExchangeVolReserve), 0u);
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountMountVol), 0u);
    EXPECT_EQ(Calls(op::kOpZQMMreserveMountReserveMountVol), 0u);
    EXPECT_EQ(dm.m_MediaObject, nullptr);
}
