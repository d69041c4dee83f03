// ZQMMreserveMount and MLMMessageInstance: token copies, Init faults, read reservations and each volume's own key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/control/FsControl.h"
#include "platform/control/ZqControl.h"
#include "platform/base/YjError.h"
#include "platform/server/MLMMessageInstance.h"
#include "platform/server/MMErrorCodes.h"
#include "platform/server/ZQMMreserveMount.h"
#include "tests/support/AfKeyFixture.h"
#include "tests/support/CentralDbFiles.h"
#include "tests/support/InChild.h"
#include "tests/support/ZqTestEnv.h"

// The token buffer holds 64 characters and a terminator. Longer text is cut, shorter text is
// padded with zeros, and null clears it.
TEST(ZQMMreserveMountTest, TokenCopyIsBoundedAndPadded) {
    ZQMMreserveMount r;
    EXPECT_EQ(r.getReservationId(), 0);
    EXPECT_STREQ(r.getToken(), "");

    std::string const longToken(70, 'T');
    r.setToken(longToken.c_str());
    // Of the 70 characters the last six are dropped without an error, so two tokens that differ
    // only after character 64 become equal.
    EXPECT_EQ(std::string(r.getToken()), std::string(64, 'T'));

    // A shorter token leaves nothing of the longer one behind.
    char shortToken[] = "job-7";
    r.setToken(shortToken);
    EXPECT_STREQ(r.getToken(), "job-7");
    // "job-7" fills bytes 0 to 4. The loop checks 5 to 64, terminator included, where the earlier
    // T characters would remain if only the new text were copied.
    for (int i = 5; i <= 64; ++i) EXPECT_EQ(r.getToken()[i], '\0') << i;

    // Exactly 64 characters is the longest token kept whole, which catches a limit that is one too
    // small.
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

    // The fault counts calls from the moment it is set: one Init has already run, and number 1
    // still means the next one.
    zqcontrol::Faults::FailNth(zqcontrol::server::kOpMLMMessageInstanceInit, 1, FXErrorUtil::kFamilyMM, 45002);
    MLMMessageInstance failing(1234);
    EXPECT_EQ(failing.Init(2), 45002);
    EXPECT_FALSE(failing.IsInitialized());
    // A failed Init leaves the object usable. The fault is spent, so the same object can be
    // initialised again, this time with a text.
    EXPECT_EQ(failing.Init(2, "again"), 0);
    EXPECT_EQ(failing.Text(), "again");
}

using ReadReservationTest = ZqTestEnv;

// The next-volume answer is state kept in the reservation: 1 at first, 0 after
// doNotReserveNextVolume and 1 again after reserveNextVolume. Scripted answers are taken before
// that state is consulted.
TEST_F(ReadReservationTest, NextVolumeFlagFollowsWhatTheMediaManagerWasToldAndScriptsComeFirst) {
    namespace op = zqcontrol::server;
    ZQMMreserveMount r;
    EXPECT_EQ(r.isNextVolToBeReserved(), 1);
    REL100MMMediaInfoForDM media;
    media.iNextVolFlag = 1;
    media.iNextVolMode = 2;
    // With no terminator in the array, the copy has to stop at the array's size; reading it as a
    // plain C string would run on into the following memory.
    std::memset(media.szMediaAttributes, 'a', sizeof media.szMediaAttributes);  // unterminated
    MMDriveInfoForDM drive;
    r.doNotReserveNextVolume(&media, &drive, nullptr);
    EXPECT_EQ(r.isNextVolToBeReserved(), 0);
    auto const calls = zqcontrol::Recorder::Calls(op::kOpZQMMreserveMountDoNotReserveNextVolume);
    ASSERT_EQ(calls.size(), 1u);
    // The detail holds the flag, the mode and all 64 attribute bytes, then "drive" for the drive
    // record that was passed and "-" for the null last argument.
    EXPECT_EQ(calls[0].detail, "1 2 " + std::string(64, 'a') + " drive -");
    ASSERT_EQ(r.reserveNextVolume(), 0);
    EXPECT_EQ(r.isNextVolToBeReserved(), 1);

    // Answers are queued per operation and used in order. The next-volume query gives its scripted
    // 0, then its real 1; the current-volume query gives 0, 1 and then its own 1.
    zqcontrol::Script::Push(op::kOpZQMMreserveMountIsNextVolToBeReserved, "0");
    zqcontrol::Script::Push(op::kOpZQMMreserveMountIsCurVolReserved, "0");
    zqcontrol::Script::Push(op::kOpZQMMreserveMountIsCurVolReserved, "1");
    EXPECT_EQ(r.isNextVolToBeReserved(), 0);
    EXPECT_EQ(r.isNextVolToBeReserved(), 1);
    EXPECT_EQ(r.isCurVolReserved(), 0);
    EXPECT_EQ(r.isCurVolReserved(), 1);
    EXPECT_EQ(r.isCurVolReserved(), 1);

    zqcontrol::Faults::FailNth(op::kOpZQMMreserveMountReserveNextVolume, 1, FXErrorUtil::kFamilyMM, 104);
    // This call signals failure with -1 and keeps the media manager's number for GetLastError,
    // which also accepts a null buffer when only the number is wanted.
    EXPECT_EQ(r.reserveNextVolume(), -1);
    int code = 0;
    r.GetLastError(code, nullptr, 0);
    EXPECT_EQ(code, 104);
}

TEST_F(ReadReservationTest, ReserveMountOfAnUnknownVolumeIsRefused) {
    ZQMMreserveMount r;
    // No volume 77 was added, so the mount is refused and the reservation id stays 0.
    EXPECT_EQ(r.reserveMountVol("mh", 77, 1), -1);
    EXPECT_EQ(r.GetLastErrorCode(), MMErr::kVolumeNotFound);
    EXPECT_EQ(r.getReservationId(), 0);
}

// A write mount that finds no active volume makes a spare one active: that change is the
// media manager's record of which volume takes the data, and a power loss must not undo it.
class WriteMountTest : public ZqTestEnv {
protected:
    // TearDown also runs when an assertion has ended the test early, so power-loss tracking cannot
    // stay on for the tests that follow.
    void TearDown() override {
        zqcontrol::fs::PowerLoss::Stop();
        ZqTestEnv::TearDown();
    }
};

TEST_F(WriteMountTest, ASpareMadeActiveOutlivesAPowerLoss) {
    ASSERT_FALSE(ZQMMGroups::AddGroup(4).IsError());
    ZQMMGroupVolume v;
    v.volumeId = 9;
    v.mediaGroupId = 4;
    v.mountPath = PathIn("mp");
    v.state = ZQMMGroups::kSpare;
    ASSERT_FALSE(ZQMMGroups::AddVolume(v).IsError());
    // Tracking starts after the group and its spare are in place, so the change put to the test is
    // the one the mount makes.
    zqcontrol::fs::PowerLoss::Track(Home());
    ASSERT_EQ(zqtest::InChild([] { return ZQMMreserveMount().mountActiveVol("mh1", 4, 1); }), 0);
    // The cut comes right after the mount has returned, so the new state must have been made
    // durable before mountActiveVol reported success.
    zqcontrol::fs::PowerLoss::Cut();
    auto const after = ZQMMGroups::Volume(9);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, ZQMMGroups::kActive);
    // The volume active now, the next mount takes it as it is.
    ZQMMreserveMount again;
    ASSERT_EQ(again.mountActiveVol("mh1", 4, 1), 0);
    EXPECT_GT(again.getReservationId(), 0);
}

// A drive-encrypted volume has a key of its own, the same whenever it is mounted, kept by
// the media manager only as its key text (under the network password, wrapped).
using MediumKeyTest = ZqTestEnv;

TEST_F(MediumKeyTest, EachEncryptedVolumeKeepsItsOwnKeyOnlyAsKeyText) {
    // The secrets come first because key texts are made under the network password; the end of the
    // test shows a key request failing without it.
    afkeys::ConfigureSecrets();
    ASSERT_FALSE(ZQMMGroups::AddGroup(4).IsError());
    // Volume 9 is active and encrypted, 10 is an encrypted spare that also encrypts its trailer,
    // and 11 is a spare without encryption.
    for (int id : {9, 10, 11}) {
        ZQMMGroupVolume v;
        v.volumeId = id;
        v.mediaGroupId = 4;
        v.mediaType = 8;
        v.mountPath = "drive1";
        v.state = id == 9 ? ZQMMGroups::kActive : ZQMMGroups::kSpare;
        v.hardwareEncryption = id != 11;
        v.encryptChunkMapTrailer = id == 10;
        ASSERT_FALSE(ZQMMGroups::AddVolume(v).IsError());
    }
    // The values are copied out because the reservation they come from is gone when the lambda
    // returns.
    struct Mounted {
        int encrypt, trailer;
        std::string text;
    };
    // Each call uses a new reservation object, so an equal key text on a second mount must come
    // from the volume's record.
    auto mount = [](int volumeId) {
        ZQMMreserveMount r;
        EXPECT_EQ(r.reserveMountVol("mh1", volumeId, 1), 0);
        return Mounted{r.shouldUseHardwareEncryption(), r.shouldEncryptChunkMapTrailer(),
                       r.getMediaHardwareEncryptionKey()};
    };
    Mounted const nine = mount(9), ten = mount(10), eleven = mount(11);
    EXPECT_EQ(nine.encrypt, 1);
    EXPECT_EQ(nine.trailer, 0);
    EXPECT_EQ(ten.trailer, 1);
    EXPECT_EQ(eleven.encrypt, 0);
    EXPECT_EQ(eleven.text, "");
    EXPECT_EQ(mount(9).text, nine.text);
    ZQMMreserveMount writer;
    // Volume 9 is the active one in group 4, so mounting by group has to give the same key text as
    // mounting it by number.
    ASSERT_EQ(writer.mountActiveVol("mh1", 4, 1), 0);
    EXPECT_EQ(writer.getMediaHardwareEncryptionKey(), nine.text);

    // The layers come off in reverse order: the text is unwrapped first and the result is then
    // decrypted with the network password, leaving a 32-byte key.
    ZqcBucket const k9 = Zqc::netDecrypt(Zqc::unWrapKey(nine.text.c_str()), afkeys::kNetPassword);
    ZqcBucket const k10 = Zqc::netDecrypt(Zqc::unWrapKey(ten.text.c_str()), afkeys::kNetPassword);
    EXPECT_EQ(k9.getSize(), 32u);
    EXPECT_FALSE(k9 == k10);
    for (zqtest::DbFile const& f : zqtest::CentralDatabaseFiles()) {
        SCOPED_TRACE(f.name);
        // Each key is searched for in two forms, as hex text and as raw bytes. The raw string is
        // built with an explicit length because a key may contain zero bytes, which would end a C
        // string early.
        for (ZqcBucket const* k : {&k9, &k10}) {
            EXPECT_EQ(f.bytes.find(Zqc::bin2hex(*k)), std::string::npos);
            EXPECT_EQ(f.bytes.find(std::string(reinterpret_cast<char const*>(k->getData()), k->getSize())),
                      std::string::npos);
        }
    }

    // Without the network password no key can be made; an unknown volume has none.
    ZQMMGroupVolume v;
    v.volumeId = 12;
    v.mediaGroupId = 4;
    v.mediaType = 8;
    v.hardwareEncryption = true;
    ASSERT_FALSE(ZQMMGroups::AddVolume(v).IsError());
    ASSERT_FALSE(centraladmin::SetNetworkPassword("").IsError());
    // Volume 12 had no key made before the password was changed, so one would have to be created
    // now, and that fails.
    EXPECT_EQ(ZQMMGroups::MediaHardwareKeyText(12), ZQMMreserveMount::kKeyFailure);
    EXPECT_EQ(ZQMMGroups::MediaHardwareKeyText(77), ZQMMreserveMount::kKeyNoData);
    // Volume 9 already has its text, and handing it out again does not depend on the password, so
    // it is unchanged.
    EXPECT_EQ(ZQMMGroups::MediaHardwareKeyText(9), nine.text);
}
