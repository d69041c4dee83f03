// ZQScsiTapeModels WORM: each model's WORM test, SDLT conversion and the walk to end of data on a WORM cartridge.
#include <gtest/gtest.h>

#include <memory>

#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/DriveTestSupport.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"

namespace {

using Peer = ZQScsiTapeDrivePeer;

// Builds the drive with kAccessNone, so no real device is needed, and puts a FakeTapeImpl behind
// it. The raw pointer handed back in fake is only for scripting answers and reading the recorded
// calls; callers don't delete it, and they stop using it once the drive is closed.
std::unique_ptr<ZQScsiTapeDrive> OverFake(int mediaType, FakeTapeImpl*& fake) {
    std::unique_ptr<ZQScsiTapeDrive> d(
        ZQScsiTapeDrive::instance(mediaType, "/dev/nst0", 11, ZQScsiTapeDrive::kAccessNone, "", "", "", 2));
    fake = new FakeTapeImpl;
    Peer::Adopt(*d, fake);
    return d;
}

class DriveWormTest : public TapeLabTest {};

// Which implementation test each model asks; the int goes through untouched by the drive.
TEST_F(DriveWormTest, EachModelAsksItsOwnTest) {
    struct Row {
        int mediaType;
        char const* test;  // nullptr: answers false without asking
    } const rows[] = {
        {21, "isAITWormCartridge"},  {101, "is3592WormCartridge"}, {201, "isDLTWormCartridge"},
        {121, "isSTKVolSafeWormCartridge"}, {141, "isLTOWormCartridge"}, {1, nullptr},
        {41, nullptr},  {0, nullptr}, {61, nullptr}, {42, nullptr},
    };
    for (Row const& r : rows) {
        FakeTapeImpl* fake = nullptr;
        auto d = OverFake(r.mediaType, fake);
        // Plants an old error and empties the log, so that the rows without a test can show that
        // the call touched neither.
        d->SetErrorCode(5, "older");
        EvDebug::ClearRecentLines();
        // An unlikely value, so one number proves two things: it must turn up in the recorded
        // call, as in "isAITWormCartridge -7", and it must still be in worm afterwards.
        int worm = -7;
        EXPECT_EQ(d->isMediaWorm(worm), r.test != nullptr) << r.mediaType;
        EXPECT_EQ(worm, -7);
        if (!r.test) {
            EXPECT_TRUE(fake->calls.empty()) << r.mediaType;
            EXPECT_TRUE(EvDebug::RecentLines().empty()) << r.mediaType;
            EXPECT_EQ(DriveError(*d), 5);
            continue;
        }
        // Comparing the whole list also proves that the model asked once and tried no other
        // model's test.
        EXPECT_EQ(fake->calls, std::vector<std::string>{std::string(r.test) + " -7"}) << r.mediaType;
        EXPECT_TRUE(LoggedLineEnding("L3 J11: Device [/dev/nst0] - call ZQScsiTapeDrive::isMediaWorm()"));
        // A false answer records nothing.
        fake->fail[r.test] = 0;
        // The key's presence in fail makes the fake answer false. The drive's code is then 0, no
        // longer the 5 planted above.
        EXPECT_FALSE(d->isMediaWorm(worm));
        EXPECT_EQ(DriveError(*d), 0);
        // Closed: 40012; throwing: 101.
        fake->fail.clear();
        // The fail entry was cleared first, so the false that follows can come only from the
        // exception.
        fake->raise.insert(r.test);
        std::string text;
        EXPECT_FALSE(d->isMediaWorm(worm));
        EXPECT_EQ(DriveError(*d, &text), MMErr::kBadParameter);
        EXPECT_EQ(text, "ZQScsiTapeDrive::isMediaWorm() caught the exception.");
        // The fake was still set to throw, yet the code changes to kNoMediaObject: a closed drive
        // is noticed before any test is called.
        d->close();
        EXPECT_FALSE(d->isMediaWorm(worm));
        EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
        EXPECT_EQ(text, "ZQScsiTapeDrive::isMediaWorm(): can't access the device.");
    }
}

// The two models refuse in a different order. Type 2001 rejects the operation before it looks at
// the device, so open or closed it gives kBadParameter. Type 203 supports it, so once closed it
// reports kNoMediaObject instead.
TEST_F(DriveWormTest, ConversionIsTheSdltModelsAlone) {
    FakeTapeImpl* fake = nullptr;
    auto ultrium = OverFake(2001, fake);
    EvDebug::ClearRecentLines();
    EXPECT_FALSE(ultrium->convertToWormCartridge());
    std::string text;
    EXPECT_EQ(DriveError(*ultrium, &text), MMErr::kBadParameter);
    EXPECT_EQ(text, "convertToWormCartridge: Operation not supported for mediaType 2001.");
    EXPECT_TRUE(LoggedLineEnding("L1 J11: Device [/dev/nst0] - " + text));
    EXPECT_TRUE(fake->calls.empty());
    ultrium->close();
    EXPECT_FALSE(ultrium->convertToWormCartridge());
    EXPECT_EQ(DriveError(*ultrium), MMErr::kBadParameter);

    auto sdlt = OverFake(203, fake);
    EXPECT_TRUE(sdlt->convertToWormCartridge());
    EXPECT_EQ(fake->calls, std::vector<std::string>{"convertToWormCartridge 203"});
    // The 764 must not reach the drive's own error: a plain false from the implementation leaves
    // that at 0.
    fake->fail["convertToWormCartridge"] = 764;
    EXPECT_FALSE(sdlt->convertToWormCartridge());
    EXPECT_EQ(DriveError(*sdlt), 0);
    // The fail entry stays in place here; the exception takes precedence over it.
    fake->raise.insert("convertToWormCartridge");
    EXPECT_FALSE(sdlt->convertToWormCartridge());
    EXPECT_EQ(DriveError(*sdlt, &text), MMErr::kBadParameter);
    EXPECT_EQ(text, "ZQScsiTapeDrive::convertToWormCartridge() caught the exception.");
    sdlt->close();
    EXPECT_FALSE(sdlt->convertToWormCartridge());
    EXPECT_EQ(DriveError(*sdlt, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::convertToWormCartridge(): can't access the device.");
}

// Three results are told apart: 0 when the walk succeeds, 2 when the implementation answers
// failure, 1 when it throws. After each of them the drive must no longer claim to know its
// position.
TEST_F(DriveWormTest, ForwardToEndOfDataFrame) {
    FakeTapeImpl* fake = nullptr;
    auto d = OverFake(0, fake);
    int last = 0;
    EXPECT_EQ(d->ForwardToEODForWorm(4, last), 0);
    EXPECT_EQ(last, 7);
    EXPECT_FALSE(Peer::Known(*d));
    EXPECT_EQ(Peer::FileMark(*d), 2);
    fake->fail["ForwardToEODForWorm"] = 785;
    // Sets a file mark again, so that the failed walk also starts from a position it has to give
    // up.
    d->SetCurrFileMark(2);
    EXPECT_EQ(d->ForwardToEODForWorm(4, last), 2);
    EXPECT_FALSE(Peer::Known(*d));
    fake->raise.insert("ForwardToEODForWorm");
    d->SetCurrFileMark(2);
    EXPECT_EQ(d->ForwardToEODForWorm(4, last), 1);
    EXPECT_EQ(DriveError(*d), MMErr::kBadParameter);
    EXPECT_FALSE(Peer::Known(*d));
}

// On the lab drive: WORM media recognised by the models that can tell, a convertible
// cartridge made WORM, and appending at the end of data.
TEST_F(DriveWormTest, WormCartridgeOnTheDrive) {
    ZqTapeCartridgeConfig c = Cartridge();
    c.mediaType = 203;
    c.convertible = true;
    c.wormValue = 3;
    SetUpDrive(Drive(), c);
    // A real drive object on the lab device this time, not one over the fake.
    std::unique_ptr<ZQScsiTapeDrive> d(ZQScsiTapeDrive::instance(203, kDevice, 11, 0, "", "", "", -1));
    ASSERT_TRUE(dynamic_cast<ZQScsiTapeSDLT*>(d.get()));
    // Takes the unit attention left by inserting the cartridge, which would otherwise meet the
    // load.
    d->checkStatus();
    ASSERT_EQ(d->load(), 0);
    int worm = 0;
    // Asked before and after the conversion on the same cartridge, so the change of answer is due
    // to the conversion alone.
    EXPECT_FALSE(d->isMediaWorm(worm));
    ASSERT_TRUE(d->convertToWormCartridge());
    EXPECT_TRUE(d->isMediaWorm(worm));

    ASSERT_TRUE(d->SetBlockSize(0));
    auto const block = Bytes(4096, 1);
    unsigned long put = 0;
    // Leaves two files of one 4096-byte block, each closed by a mark. Counting from 0 they are
    // files 0 and 1, so whatever is appended becomes file 2.
    for (int file = 0; file < 2; ++file) {
        ASSERT_EQ(d->write(block.data(), block.size(), put), 0);
        ASSERT_EQ(d->writeFileMark(1), 0);
    }
    // Without the rewind the tape would already stand at the end of data and the walk would prove
    // nothing.
    ASSERT_EQ(d->rewind(), 0);
    int last = -1;
    EXPECT_EQ(d->ForwardToEODForWorm(0, last), 0);
    EXPECT_FALSE(Peer::Known(*d));
    // A new file appends.
    auto const more = Bytes(4096, 2);
    EXPECT_EQ(d->write(more.data(), more.size(), put), 0);
    EXPECT_EQ(d->writeFileMark(1), 0);
    // Before the end of data the cartridge refuses.
    ASSERT_EQ(d->seekToFileMark(1), 0);
    EXPECT_EQ(d->write(more.data(), more.size(), put), 1);
    EXPECT_EQ(DriveError(*d), MMErr::kWriteProtected);
    // The first two files and the appended one are all there.
    std::vector<unsigned char> buf(4096);
    unsigned long got = 0;
    ASSERT_EQ(d->seekToFileMark(2), 0);
    ASSERT_EQ(d->read(buf.data(), buf.size(), got), 0);
    // The seeds tell the files apart: the old blocks start with byte 7 (seed 1), the appended one
    // with 14 (seed 2).
    EXPECT_EQ(buf, more);

    // The other WORM models ask the lab's test too; DLT does not.
    struct Row {
        int mediaType;
        bool answers;
    } const rows[] = {{21, true}, {101, true}, {121, true}, {141, true}, {1, false}};
    // Lets go of the device before the next model opens it, since an open drive holds a lock that
    // another opener waits for.
    d.reset();
    for (Row const& r : rows) {
        std::unique_ptr<ZQScsiTapeDrive> m(ZQScsiTapeDrive::instance(r.mediaType, kDevice, 11, 0, "", "", "", -1));
        m->checkStatus();
        worm = -1;
        EXPECT_EQ(m->isMediaWorm(worm), r.answers) << r.mediaType;
        if (!r.answers) {
            EXPECT_EQ(worm, -1);
        }
    }
}

}  // namespace
