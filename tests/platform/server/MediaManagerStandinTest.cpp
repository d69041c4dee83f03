// MMS2BaseError and the media-manager stand-in: the platform-error table, volume records, reservations, job causes.
#include <cerrno>

#include "platform/base/YjError.h"
#include "platform/control/ZqControl.h"
#include "platform/server/MMS2BaseError.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMMreserveMount.h"
#include "platform/server/ZQMediaManager.h"
#include "tests/support/ZqTestEnv.h"

class MediaManagerStandinTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        ZQMMStandin::Reset();
        ZQJobClient::ClearCalls();
    }
    // The objects under test take this by address. As a fixture member it outlives those declared
    // in a test body.
    MLMMessageInstance instance{1};
};

// Media-manager errors keep their number, while errno and Win32 errors go through one table.
// Equivalent causes meet there: EACCES and Win32 5 both give 996, ENOSPC and Win32 112 both give
// 767. EILSEQ has no row and gets the unknown-error number.
TEST(MMS2BaseErrorTest, OneTableForPlatformErrors) {
    struct Case {
        CYjError error;
        int64_t mm;
    } const cases[] = {
        {CYjError::Success(), 0},
        {FXErrorUtil::ErrorMM(FXCODELOCATION, 68013), 68013},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOENT), 993},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, EACCES), 996},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, ENOSPC), 767},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, ESTALE), 1207},
        {FXErrorUtil::ErrorErrNo(FXCODELOCATION, EILSEQ), MMS2BaseError::kUnknownPlatformError},
        {FXErrorUtil::ErrorWin32(FXCODELOCATION, 5, "denied"), 996},
        {FXErrorUtil::ErrorWin32(FXCODELOCATION, 112, "full"), 767},
    };
    for (auto const& c : cases) EXPECT_EQ(MMS2BaseError::ConvertToMMError(c.error), c.mm) << c.error.AsString();
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(993), 0x28000044);
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(30017), 0x28000020);
    // A number without an event of its own falls back to the generic media event instead of
    // failing.
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(123456), MMS2BaseError::kGenericMediaEvent);
}

TEST_F(MediaManagerStandinTest, VolumeRecordsAreSharedAndCallsRecorded) {
    // Two objects for volume 5 stand on one record. The 100 bytes added through a and the 50 added
    // through b therefore read back as 150.
    ZQMMvolInfo a(5, &instance);
    ZQMMvolInfo b(5, &instance);
    EXPECT_EQ(a.incrNumLogicalBytes(100), 0);
    EXPECT_EQ(b.incrNumLogicalBytes(50), 0);
    EXPECT_EQ(a.incrNumPhysicalBytes(4096, 1000), 0);
    int64_t occupied = 0;
    // The occupied size comes from the shared record: b reports the 4096 that a added as the first
    // argument of its physical-bytes call.
    EXPECT_EQ(b.setFileMarker(3, 1, occupied), 0);
    EXPECT_EQ(occupied, 4096);
    EXPECT_EQ(a.markFull(42001, 77), 0);
    // Each pair is a volume id and a size in MB, so this sets volume 5 to 12.
    EXPECT_EQ(a.setVolumeSize({{5, 12}}), 0);
    auto v = ZQMMStandin::Volume(5);
    EXPECT_EQ(v.logicalBytes, 150);
    EXPECT_EQ(v.writeFileMarker, 3);
    EXPECT_TRUE(v.full);
    EXPECT_EQ(v.fullReason, 42001);
    EXPECT_EQ(v.sizeMB, 12);
    auto calls = zqcontrol::Recorder::Calls(zqcontrol::server::kOpZQMMvolInfoMarkFull);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].detail, "5 42001 77");

    // The fault hits the second call only. The first raises the file count to 1, and the failing
    // one returns -1 and must leave it there.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQMMvolInfoIncrNumFiles, 2, FXErrorUtil::kFamilyMM, 1);
    EXPECT_EQ(a.incrNumFiles(1), 0);
    EXPECT_EQ(a.incrNumFiles(1), -1);
    EXPECT_EQ(ZQMMStandin::Volume(5).numFiles, 1);
}

TEST_F(MediaManagerStandinTest, ReservationAnswers) {
    ZQMMreserveMount r(&instance);
    ZQMMReservation res;
    res.blockSizeKB = 128;
    res.cachedFileMark = 9;
    res.cachedFileMarkKind = 2;
    r.SetReservation(res);
    // A scripted answer is used up by one call, after which the block size of the reservation,
    // 128, is reported again.
    zqcontrol::Script::Push(zqcontrol::server::kOpZQMMreserveMountGetBlockSizeKB, "-1");
    EXPECT_EQ(r.getBlockSizeKB(), -1);
    EXPECT_EQ(r.getBlockSizeKB(), 128);
    int64_t mark = 0;
    int kind = 0;
    EXPECT_EQ(r.getNumCachedFileMarkOnVolume(mark, kind), 0);
    EXPECT_EQ(mark, 9);
    EXPECT_EQ(kind, 2);
    // The reservation was given no drive, parameter or media records, so these getters answer null
    // and callers must check for it.
    EXPECT_EQ(r.getDriveDetails(), nullptr);
    EXPECT_EQ(r.getOmlParams(), nullptr);
    EXPECT_EQ(r.getMediaInfoForDM(), nullptr);
}

TEST_F(MediaManagerStandinTest, JobClientKeepsCausesAndArgumentKinds) {
    ZQJobClient client;
    EXPECT_FALSE(client.init("", 2, 1));
    // Before a successful init the client refuses to set a cause.
    EXPECT_FALSE(client.setPendingCause(0x28000010, nullptr, EV_MSG_TYPE_300));
    ASSERT_TRUE(client.init("cs01", 2, 1));
    // The operand's C++ type decides the recorded kind: text is 11, int 5, unsigned 6 and long
    // long 9. Changing a literal's suffix would thus change what is recorded.
    client << "text" << 5 << 7u << 9LL;
    std::vector<int64_t> jobs{11, 12};
    EXPECT_TRUE(client.setPendingCause(0x28000010, &jobs, EV_MSG_TYPE_300));
    EXPECT_TRUE(client.streamComplete(99, 2, false));
    auto calls = ZQJobClient::Calls();
    // Five calls were made but three are recorded, so refused attempts do not all leave a trace.
    // Index 1 is the accepted cause and index 2 the stream completion.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].op, "setPendingCause");
    EXPECT_EQ(calls[1].cause, 0x28000010);
    EXPECT_EQ(calls[1].messageType, 300);
    EXPECT_EQ(calls[1].jobs, jobs);
    ASSERT_EQ(calls[1].args.size(), 4u);
    EXPECT_EQ(calls[1].args[0].kind, 11);
    EXPECT_EQ(calls[1].args[1].kind, 5);
    EXPECT_EQ(calls[1].args[2].kind, 6);
    EXPECT_EQ(calls[1].args[3].kind, 9);
    EXPECT_TRUE(client.Arguments().empty());  // the arguments went with the cause
    EXPECT_EQ(calls[2].reservationId, 99);

    // The client is initialised by now, so the false result comes from the injected fault.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpZQJobClientSetPendingCauseAndEvent, 1, FXErrorUtil::kFamilyMM, 1);
    EXPECT_FALSE(client.setPendingCauseAndEvent(1, 6, 0, false, EV_MSG_TYPE_100, false, JM_ALERT_COLOR_NONE,
                                                JM_PENDING_CAUSE_FLAGS_NONE, 0, 2));
}
