// ZQScsiTapeDrive object: slot order, model factory, error folding, time-outs per operation, close, flags, opening.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>

#include "platform/control/ZqControl.h"
#include "platform/server/MMErrorCodes.h"
#include "tests/ZQScsiTape/DriveTestSupport.h"
#include "tests/ZQScsiTape/TapeLabFixture.h"
#include "tests/support/VirtualSlot.h"

namespace {

using Peer = ZQScsiTapeDrivePeer;
using zqtest::Slot;

// Access type the tests use by default. A drive made with it holds no implementation at all, so a
// test can check the bare object or hand it a fake one through Peer::Adopt.
constexpr int kNoImpl = ZQScsiTapeDrive::kAccessNone;

// Builds a drive through the factory, as callers do. The fixed 11 is the job number, which is why
// the expected log lines below carry J11. A fileMark of -1 means that the starting position is not
// known. The result is null when the factory refuses, so a test checks it before use wherever that
// could happen.
std::unique_ptr<ZQScsiTapeDrive> Make(int mediaType, int accessType = kNoImpl, long fileMark = -1,
                                      std::string const& device = "/dev/nst0") {
    return std::unique_ptr<ZQScsiTapeDrive>(
        ZQScsiTapeDrive::instance(mediaType, device, 11, accessType, "", "", "", fileMark));
}

// A generic drive over a fake implementation it owns.
std::unique_ptr<ZQScsiTapeDrive> OverFake(FakeTapeImpl*& fake) {
    // The drive has to start without an implementation, so that the adopted fake is the only one
    // it ever sees. The caller's pointer is only borrowed: it goes stale once the drive closes or
    // is destroyed.
    auto d = Make(0);
    fake = new FakeTapeImpl;
    Peer::Adopt(*d, fake);
    return d;
}

// Slot numbers as the interface counts them: the destructor pair is 1, markType 2, ...
// (Slot() counts the destructor pair as 2 and 3).
TEST(DriveSlots, SlotsKeepTheirFixedOrder) {
    using D = ZQScsiTapeDrive;
    // Each row pairs the slot measured from the member pointer with the slot the interface
    // promises. A virtual method inserted in the middle moves every later row by one, so the first
    // failing name points at the place of the change.
    struct Row {
        long slot;
        long want;
        char const* name;
    } const rows[] = {
        {Slot(&D::markType), 2, "markType"},
        {Slot(&D::markSize), 3, "markSize"},
        {Slot(&D::checkStatus), 4, "checkStatus"},
        {Slot(&D::rewind), 5, "rewind"},
        {Slot(&D::load), 6, "load"},
        {Slot(&D::unload), 7, "unload"},
        {Slot(&D::seekToFileMark), 8, "seekToFileMark"},
        {Slot(&D::forwardFileMark), 9, "forwardFileMark"},
        {Slot(&D::backwardFileMark), 10, "backwardFileMark"},
        {Slot(&D::read), 11, "read"},
        {Slot(&D::write), 12, "write"},
        {Slot(&D::writeFileMark), 13, "writeFileMark"},
        {Slot(&D::eraseTape), 14, "eraseTape"},
        {Slot(&D::cleanDrive), 15, "cleanDrive"},
        {Slot(&D::getSerialNumber), 16, "getSerialNumber"},
        {Slot(&D::releaseDrive), 17, "releaseDrive"},
        {Slot(&D::reserveDrive), 18, "reserveDrive"},
        {Slot(&D::resetDrive), 19, "resetDrive"},
        {Slot(&D::IsSupportedDataEncrypt), 20, "IsSupportedDataEncrypt"},
        {Slot(&D::DisableDataEncrypt), 21, "DisableDataEncrypt"},
        {Slot(&D::SetDataEncrypt), 22, "SetDataEncrypt"},
        {Slot(&D::PR_queryRegKey), 23, "PR_queryRegKey"},
        {Slot(&D::PR_queryRsrv), 24, "PR_queryRsrv"},
        {Slot(&D::PR_register), 25, "PR_register"},
        {Slot(&D::PR_reserve), 26, "PR_reserve"},
        {Slot(&D::PR_clear), 27, "PR_clear"},
        {Slot(&D::setCompression), 28, "setCompression"},
        {Slot(&D::open), 29, "open"},
        {Slot(&D::close), 30, "close"},
        {Slot(&D::SetBlockSize), 31, "SetBlockSize"},
        {Slot(&D::tapeAlertSupport), 32, "tapeAlertSupport"},
        {Slot(&D::getTapeAlertString), 33, "getTapeAlertString"},
        {Slot(&D::rewindTimeOut), 34, "rewindTimeOut"},
        {Slot(&D::loadTimeOut), 35, "loadTimeOut"},
        {Slot(&D::unloadTimeOut), 36, "unloadTimeOut"},
        {Slot(&D::seekTimeOut), 37, "seekTimeOut"},
        {Slot(&D::readTimeOut), 38, "readTimeOut"},
        {Slot(&D::writeTimeOut), 39, "writeTimeOut"},
        {Slot(&D::writeFileMarkTimeOut), 40, "writeFileMarkTimeOut"},
        {Slot(&D::cleanDriveTimeOut), 41, "cleanDriveTimeOut"},
        {Slot(&D::setRewindTimeOut), 42, "setRewindTimeOut"},
        {Slot(&D::setLoadTimeOut), 43, "setLoadTimeOut"},
        {Slot(&D::setUnloadTimeOut), 44, "setUnloadTimeOut"},
        {Slot(&D::setSeekTimeOut), 45, "setSeekTimeOut"},
        {Slot(&D::setReadTimeOut), 46, "setReadTimeOut"},
        {Slot(&D::setWriteTimeOut), 47, "setWriteTimeOut"},
        {Slot(&D::setWriteFileMarkTimeOut), 48, "setWriteFileMarkTimeOut"},
        {Slot(&D::setCleanDriveTimeOUt), 49, "setCleanDriveTimeOUt"},
        {Slot(&D::LogEventMessage), 50, "LogEventMessage"},
        {Slot(&D::getLastError), 51, "getLastError"},
        {Slot(&D::SetErrorCode), 52, "SetErrorCode"},
        {Slot(&D::isMediaWorm), 53, "isMediaWorm"},
        {Slot(&D::convertToWormCartridge), 54, "convertToWormCartridge"},
        {Slot(&D::ForwardToEODForWorm), 55, "ForwardToEODForWorm"},
        {Slot(&D::ReadTapePosition), 56, "ReadTapePosition"},
        {Slot(&D::getMediaType), 57, "getMediaType"},
        {Slot(&D::setWriteMode), 58, "setWriteMode"},
        {Slot(&D::ConvertToZQScsiTapeDriveError), 59, "ConvertToZQScsiTapeDriveError"},
    };
    // Taking off 2 brings both ways of counting together: Slot() gives 4 for markType, the first
    // entry after the destructor pair, and 4 - 2 is the expected 2.
    for (Row const& r : rows) EXPECT_EQ(r.slot - 2, r.want) << r.name;
    // The models' replacements take the drive's slots.
    EXPECT_EQ(Slot(&ZQScsiTapeDDS::unload), Slot(&D::unload));
    // Equal slots mean that the model's method is reached through a ZQScsiTapeDrive pointer. With
    // a signature that differs from the base it would get a new slot behind the table, and calls
    // through the base would miss it.
    EXPECT_EQ(Slot(&ZQScsiTapeSDLT::isMediaWorm), Slot(&D::isMediaWorm));
    EXPECT_EQ(Slot(&ZQScsiTapeSDLT::convertToWormCartridge), Slot(&D::convertToWormCartridge));
}

// Tests in this fixture set up no lab drive. They work on the bare object or on an adopted
// implementation, while tests that open a device use DriveOpenTest.
class DriveObjectTest : public ZqTestEnv {};

TEST_F(DriveObjectTest, FactoryPicksTheModelWithItsMarksAndTimeOuts) {
    // What the factory must deliver for one media type: the exact class, the file mark type and
    // size, and the four time-outs that differ between models. Those that are the same for all
    // rows are checked as constants in the loop.
    struct Row {
        int mediaType;
        std::type_index type;
        long markType, markSize;
        unsigned long rewind, load, unload, seek;
    };
    // Media types without a model of their own get the base class itself, with 900 for rewind,
    // unload and seek but 300 for load.
    std::type_index const generic = typeid(ZQScsiTapeDrive);
    // Several neighbours are listed because the answer changes between them: 43 is a Mammoth2 and
    // 44 generic, 189 is generic and 190 an STK9840, 2000 is generic and 2001 an Ultrium, 2800 is
    // a DDS and 2801 generic. Zero and a negative number must also give a usable generic drive,
    // not null.
    Row const rows[] = {
        {42, typeid(ZQScsiTapeMammoth), 3, 1024, 600, 600, 600, 600},
        {401, typeid(ZQScsiTapeMammoth), 3, 1024, 600, 600, 600, 600},
        {450, typeid(ZQScsiTapeMammoth), 3, 1024, 600, 600, 600, 600},
        {43, typeid(ZQScsiTapeMammoth2), 3, 33792, 600, 600, 600, 600},
        {451, typeid(ZQScsiTapeMammoth2), 3, 33792, 600, 600, 600, 600},
        {44, generic, 4, 32768, 900, 300, 900, 900},
        {41, typeid(ZQScsiTapeExabyte), 0, 3145728, 600, 600, 600, 600},
        {60, typeid(ZQScsiTapeExabyte), 0, 3145728, 600, 600, 600, 600},
        {550, typeid(ZQScsiTapeExabyte), 0, 3145728, 600, 600, 600, 600},
        {1, typeid(ZQScsiTapeDLT), 4, 32768, 300, 300, 300, 300},
        {20, typeid(ZQScsiTapeDLT), 4, 32768, 300, 300, 300, 300},
        {551, typeid(ZQScsiTapeDLT), 4, 32768, 300, 300, 300, 300},
        {61, typeid(ZQScsiTapeDDS), 4, 32768, 300, 300, 300, 300},
        {2800, typeid(ZQScsiTapeDDS), 4, 32768, 300, 300, 300, 300},
        {2801, generic, 4, 32768, 900, 300, 900, 900},
        {21, typeid(ZQScsiTapeAIT2), 4, 32768, 300, 300, 300, 300},
        {48, typeid(ZQScsiTapeAIT2), 4, 32768, 300, 300, 300, 300},
        {340, typeid(ZQScsiTapeAIT2), 4, 32768, 300, 300, 300, 300},
        {189, generic, 4, 32768, 900, 300, 900, 900},
        {190, typeid(ZQScsiTapeSTK9840), 4, 32768, 300, 300, 300, 300},
        {1000, typeid(ZQScsiTapeSTK9840), 4, 32768, 300, 300, 300, 300},
        {2000, generic, 4, 32768, 900, 300, 900, 900},
        {2001, typeid(ZQScsiTapeUltrium), 4, 32768, 300, 300, 300, 300},
        {160, typeid(ZQScsiTapeUltrium), 4, 32768, 300, 300, 300, 300},
        {101, typeid(ZQScsiTapeIBM3590), 4, 32768, 300, 300, 300, 300},
        {800, typeid(ZQScsiTapeIBM3590), 4, 32768, 300, 300, 300, 300},
        {161, typeid(ZQScsiTapeDTF), 4, 32768, 300, 300, 300, 300},
        {650, typeid(ZQScsiTapeDTF), 4, 32768, 300, 300, 300, 300},
        {201, typeid(ZQScsiTapeSDLT), 4, 32768, 300, 300, 300, 300},
        {2600, typeid(ZQScsiTapeSDLT), 4, 32768, 300, 300, 300, 300},
        {261, typeid(ZQScsiTape3570), 4, 32768, 300, 300, 300, 300},
        {900, typeid(ZQScsiTape3570), 4, 32768, 300, 300, 300, 300},
        {0, generic, 4, 32768, 900, 300, 900, 900},
        {-1, generic, 4, 32768, 900, 300, 900, 900},
    };
    for (Row const& r : rows) {
        auto d = Make(r.mediaType);
        ASSERT_TRUE(d) << r.mediaType;
        auto const& drive = *d;  // typeid of a plain reference: no call inside it
        // typeid compares the exact dynamic class, so a drive of a class derived from the expected
        // model would not pass here.
        EXPECT_EQ(std::type_index(typeid(drive)), r.type) << r.mediaType;
        EXPECT_EQ(d->markType(), r.markType) << r.mediaType;
        EXPECT_EQ(d->markSize(), r.markSize) << r.mediaType;
        EXPECT_EQ(d->rewindTimeOut(), r.rewind) << r.mediaType;
        EXPECT_EQ(d->loadTimeOut(), r.load) << r.mediaType;
        EXPECT_EQ(d->unloadTimeOut(), r.unload) << r.mediaType;
        EXPECT_EQ(d->seekTimeOut(), r.seek) << r.mediaType;
        // From here on the values do not depend on the model: 1800 for read, write, write file
        // mark and cleaning, and 300 for the status check. A model that overrides one of them has
        // to get its own column in the table.
        EXPECT_EQ(d->readTimeOut(), 1800u) << r.mediaType;
        EXPECT_EQ(d->writeTimeOut(), 1800u) << r.mediaType;
        EXPECT_EQ(d->writeFileMarkTimeOut(), 1800u) << r.mediaType;
        EXPECT_EQ(d->cleanDriveTimeOut(), 1800u) << r.mediaType;
        EXPECT_EQ(Peer::StatusTimeOut(*d), 300u) << r.mediaType;
        // The drive keeps the number it was asked for, even where no model matches it, as with -1
        // or 2801.
        EXPECT_EQ(Peer::MediaType(*d), r.mediaType);
        EXPECT_EQ(d->GetImplementationType(), kNoImpl);
    }
}

TEST_F(DriveObjectTest, StartingFileMarkSetsThePosition) {
    // File mark 0 is a real position, the start of the tape, and counts as known. Only the
    // negative number leaves the position unknown, and it is still stored as given.
    struct Row {
        long fileMark;
        bool known;
    } const rows[] = {{-1, false}, {0, true}, {7, true}};
    for (Row const& r : rows) {
        auto d = Make(0, kNoImpl, r.fileMark);
        EXPECT_EQ(Peer::Known(*d), r.known) << r.fileMark;
        EXPECT_EQ(Peer::FileMark(*d), r.fileMark);
    }
}

// A non-empty fifth argument, here "filer", makes the factory answer null for every media type
// tried. Access type 0 is passed on purpose, since with an empty fifth argument it would open the
// device.
TEST_F(DriveObjectTest, NdmpServerGivesNullAndTouchesNothing) {
    EvDebug::ClearRecentLines();
    for (int mediaType : {0, 42, 2001}) {
        EXPECT_EQ(ZQScsiTapeDrive::instance(mediaType, "/dev/nst0", 11, 0, "filer", "", "", -1), nullptr);
    }
    auto const lines = EvDebug::RecentLines();
    // Three calls must leave exactly three lines, one each. An attempt to open the device would
    // write more lines and show up in this count.
    ASSERT_EQ(lines.size(), 3u);
    for (auto const& l : lines) EXPECT_NE(l.find(" J11: call ZQScsiTapeDrive::instance()."), std::string::npos) << l;
}

// Four error numbers have results of their own: 785 gives 2, 786 gives 3, 103 gives 4 and 763
// gives 5. Zero stays 0, and the other numbers tried, -1 among them, fold to the general failure
// 1.
TEST_F(DriveObjectTest, ErrorFoldingTable) {
    struct Row {
        int code;
        int result;
    } const rows[] = {{0, 0},   {785, 2}, {786, 3}, {103, 4},   {763, 5},   {101, 1},
                      {773, 1}, {974, 1}, {40012, 1}, {45002, 1}, {-1, 1}};
    auto d = Make(0);
    for (Row const& r : rows) {
        d->SetErrorCode(r.code, "x");
        EXPECT_EQ(d->ConvertToZQScsiTapeDriveError(), r.result) << r.code;
    }
}

TEST_F(DriveObjectTest, WithoutImplementationEveryFramedOperationGives40012) {
    auto d = Make(0);
    EXPECT_EQ(Peer::Impl(*d), nullptr);
    EXPECT_FALSE(d->isValid());
    std::string text;
    // isValid is more than a query: when it answers false it also records an error, so a caller
    // that wants an earlier error has to read it before asking.
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::isValid(): no valid handle.");

    unsigned char buf[16];
    // Starts at 9 so that the check for 0 after the loop proves something: a refused transfer has
    // to clear the byte count, or a caller could take the old number for bytes moved.
    unsigned long n = 9;
    int pos = 0;
    int last = 0;
    unsigned long unit = 0;
    // Operations are wrapped so that 0 always means success. SetBlockSize answers with a bool, so
    // its row turns true into 0 and false into 1 to fit the same check.
    struct Row {
        char const* name;
        std::function<int()> call;
    } const rows[] = {
        {"checkStatus", [&] { return d->checkStatus(); }},
        {"rewind", [&] { return d->rewind(); }},
        {"load", [&] { return d->load(); }},
        {"unload", [&] { return d->unload(); }},
        {"forwardFileMark", [&] { return d->forwardFileMark(1); }},
        {"backwardFileMark", [&] { return d->backwardFileMark(1); }},
        {"read", [&] { return d->read(buf, sizeof buf, n); }},
        {"write", [&] { return d->write(buf, sizeof buf, n); }},
        {"writeFileMark", [&] { return d->writeFileMark(1); }},
        {"SetBlockSize", [&] { return d->SetBlockSize(512) ? 0 : 1; }},
        {"lun", [&] { return d->lun(unit); }},
        {"ReadTapePosition", [&] { return d->ReadTapePosition(pos); }},
        {"ForwardToEODForWorm", [&] { return d->ForwardToEODForWorm(0, last); }},
    };
    for (Row const& r : rows) {
        EvDebug::ClearRecentLines();
        // Every row starts from the same known position, file mark 3, so no result depends on what
        // an earlier row left behind.
        Peer::SetPosition(*d, true, 3);
        EXPECT_EQ(r.call(), 1) << r.name;
        // The operation's name is part of its text, so the row names have to match the spelling in
        // the drive's messages. The same text is expected twice, as the stored error and, behind
        // the device prefix, as a level 1 log line.
        std::string const want = std::string("ZQScsiTapeDrive::") + r.name + "(): can't access the device.";
        EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject) << r.name;
        EXPECT_EQ(text, want);
        EXPECT_TRUE(LoggedLineEnding("L1 J11: Device [/dev/nst0] - " + want)) << r.name;
    }
    EXPECT_EQ(n, 0u);
    // This one answers with a plain false, so it is kept out of the table and only its result is
    // checked.
    EXPECT_FALSE(d->setWriteMode(false));
}

TEST_F(DriveObjectTest, EachOperationPassesItsTimeOutAndCopiesAFailure) {
    FakeTapeImpl* fake = nullptr;
    auto d = OverFake(fake);
    // Every time-out gets a different value, 11 to 17, so that an operation passing the wrong one
    // is visible in the recorded call. The status time-out is left alone and has to arrive as 300.
    d->setRewindTimeOut(11);
    d->setLoadTimeOut(12);
    EXPECT_EQ(d->setUnloadTimeOut(13), 13u);
    d->setSeekTimeOut(14);
    d->setReadTimeOut(15);
    d->setWriteTimeOut(16);
    d->setWriteFileMarkTimeOut(17);
    unsigned char buf[32];
    unsigned long n = 0;
    int pos = 0;
    unsigned long unit = 0;
    struct Row {
        char const* name;  // drive operation, as in its texts
        char const* op;    // implementation operation
        std::function<int()> call;
        // The call as the fake notes it down: operation, arguments, then the time-out.
        // "DoForwardFileMark 2 14" is a move over two marks with the seek time-out 14, which both
        // directions share. SetBlockSize, GetLun and DoReadTapePosition get no time-out.
        char const* recorded;
    } const rows[] = {
        {"checkStatus", "DoCheckStatus", [&] { return d->checkStatus(); }, "DoCheckStatus 300"},
        {"rewind", "DoRewind", [&] { return d->rewind(); }, "DoRewind 11"},
        {"load", "DoLoad", [&] { return d->load(); }, "DoLoad 12"},
        {"unload", "DoUnload", [&] { return d->unload(); }, "DoUnload 13"},
        {"forwardFileMark", "DoForwardFileMark", [&] { return d->forwardFileMark(2); }, "DoForwardFileMark 2 14"},
        {"backwardFileMark", "DoBackwardFileMark", [&] { return d->backwardFileMark(1); },
         "DoBackwardFileMark 1 14"},
        {"read", "DoRead", [&] { return d->read(buf, 32, n); }, "DoRead 32 15"},
        {"write", "DoWrite", [&] { return d->write(buf, 31, n); }, "DoWrite 31 16"},
        {"writeFileMark", "DoWriteFileMark", [&] { return d->writeFileMark(0); }, "DoWriteFileMark 0 17 sync"},
        {"SetBlockSize", "SetBlockSize", [&] { return d->SetBlockSize(4096) ? 0 : 1; }, "SetBlockSize 4096"},
        {"lun", "GetLun", [&] { return d->lun(unit); }, "GetLun"},
        {"ReadTapePosition", "DoReadTapePosition", [&] { return d->ReadTapePosition(pos); }, "DoReadTapePosition"},
    };
    std::string text;
    for (Row const& r : rows) {
        // The fake keeps its settings between calls, so the failure and the exception planted for
        // the previous row have to go first.
        fake->calls.clear();
        fake->fail.clear();
        fake->raise.clear();
        EvDebug::ClearRecentLines();
        // Each row runs three times, as success, failure and exception. The success comes first,
        // and comparing the whole vector also shows that one drive operation makes exactly one
        // implementation call.
        EXPECT_EQ(r.call(), 0) << r.name;
        EXPECT_EQ(fake->calls, std::vector<std::string>{r.recorded});
        // Read and write are left out of the check for the level 3 call line, which the other
        // operations have to write.
        if (std::string(r.name) != "read" && std::string(r.name) != "write") {
            EXPECT_TRUE(LoggedLineEnding(std::string("L3 J11: Device [/dev/nst0] - call ZQScsiTapeDrive::") + r.name +
                                         "()."))
                << r.name;
        }
        // A failure: the implementation's number and text, folded.
        fake->fail[r.op] = 785;
        // 785 folds to 2 for the operations that answer with a number. SetBlockSize can only say
        // false, which its wrapper turns into 1, although the stored error is 785 for it as well.
        int const want = std::string(r.name) == "SetBlockSize" ? 1 : 2;
        EXPECT_EQ(r.call(), want) << r.name;
        EXPECT_EQ(DriveError(*d, &text), 785) << r.name;
        EXPECT_EQ(text, std::string(r.op) + " failed");
        // A throw: 101 with the operation's text, logged at level -1.
        fake->raise.insert(r.op);
        // The failure set above is still in place. Getting 101 instead of 785 shows that the
        // exception decides the result, and the call itself must return 1 without letting the
        // exception out.
        EvDebug::ClearRecentLines();
        EXPECT_EQ(r.call(), 1) << r.name;
        // The text of lun begins with an extra blank, which is kept both in the stored error and
        // in the log line.
        std::string const caught = std::string(std::string(r.name) == "lun" ? " " : "") + "ZQScsiTapeDrive::" +
                                   r.name + "() caught the exception.";
        EXPECT_EQ(DriveError(*d, &text), MMErr::kBadParameter) << r.name;
        EXPECT_EQ(text, caught);
        EXPECT_TRUE(LoggedLineEnding("L-1 J11: Device [/dev/nst0] - " + caught)) << r.name;
    }
    // Both variables started at 0, so 77 and 5 can only have come from the implementation through
    // the reference parameters, and the failing calls after it did not wipe them.
    EXPECT_EQ(pos, 77);
    EXPECT_EQ(unit, 5u);
}

TEST_F(DriveObjectTest, GetLastErrorKeepsTheOldTextAfterSuccess) {
    FakeTapeImpl* fake = nullptr;
    auto d = OverFake(fake);
    // 764 has no result of its own, so rewind folds it to 1.
    fake->fail["DoRewind"] = 764;
    EXPECT_EQ(d->rewind(), 1);
    fake->fail.clear();
    EXPECT_EQ(d->rewind(), 0);
    std::string text;
    // Success sets the number back to 0 but leaves the text of the last failure in place. Callers
    // therefore have to judge by the number and must not take a non-empty text for an error.
    EXPECT_EQ(DriveError(*d, &text), 0);
    EXPECT_EQ(text, "DoRewind failed");
}

// A lun that the implementation cannot give, without an error of its own, is not reported
// as a success.
TEST_F(DriveObjectTest, LunWithoutNumberReportsTheDevice) {
    FakeTapeImpl* fake = nullptr;
    auto d = OverFake(fake);
    // An entry of 0 makes the fake's call fail while its error number says that nothing is wrong.
    // Copying that number blindly would turn the failure into a result of 0.
    fake->fail["GetLun"] = 0;
    // 99 marks the variable, so the last check can tell that a failed call leaves the caller's
    // value alone.
    unsigned long unit = 99;
    EXPECT_EQ(d->lun(unit), 1);
    std::string text;
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::lun(): can't access the device.");
    EXPECT_EQ(unit, 99u);
}

TEST_F(DriveObjectTest, InvalidImplementationReportsItsErrorOnOneBoundedLine) {
    FakeTapeImpl* fake = nullptr;
    auto d = OverFake(fake);
    fake->valid = false;
    // Longer than one log message may be, so the test can tell the stored text from the logged
    // one.
    fake->Fail(770, std::string(3000, 'x'));
    EvDebug::ClearRecentLines();
    EXPECT_FALSE(d->isValid());
    std::string text;
    EXPECT_EQ(DriveError(*d, &text), 770);
    // Only the log line is shortened. The error handed to the caller keeps all 3000 characters.
    EXPECT_EQ(text.size(), 3000u);
    auto const lines = EvDebug::RecentLines();
    ASSERT_EQ(lines.size(), 1u);
    std::string const head = "Drive Handle is not valid. Tape Impl Error code = [770], Error String = [xxx";
    size_t const at = lines[0].find(head);
    ASSERT_NE(at, std::string::npos) << lines[0];
    // The length is counted from the start of the message, without the prefix in front of it. The
    // fixed words and as much of the 3000 characters as fits come to 1023 together.
    EXPECT_EQ(lines[0].size() - lines[0].find("Drive Handle"), 1023u);

    // An implementation without an error of its own.
    fake->Fail(0, "");
    // With number 0 there is nothing useful to copy, so isValid falls back to the error it gives
    // when there is no implementation at all.
    EXPECT_FALSE(d->isValid());
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::isValid(): no valid handle.");
    // A framed operation replaces it with its own text.
    EXPECT_EQ(d->rewind(), 1);
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::rewind(): can't access the device.");
    // The validity check comes before the operation, so an invalid implementation is never asked
    // to rewind.
    EXPECT_TRUE(fake->calls.empty());
}

// Refuses the SCSI-2 release a given number of times; counts the tries where the test can
// read them after the drive deleted it.
class RefusingRelease : public FakeTapeImpl {
public:
    RefusingRelease(int refusals, size_t& tries) : m_refusals(refusals), m_tries(tries) {}
    bool ReleaseDrive() override {
        ++m_tries;
        // The counter is compared before it goes down: with 2 refusals the tries see 2, 1 and 0,
        // so the third one succeeds. With 0 the first try already does.
        return m_refusals-- <= 0;
    }

private:
    int m_refusals;
    size_t& m_tries;
};

TEST_F(DriveObjectTest, CloseReleasesUpToFiveTimesThreeSecondsApart) {
    // On the manual clock the pauses of close can be measured to the millisecond, so the expected
    // sums below are exact.
    zqcontrol::Clock::SetManual();
    struct Row {
        int refusals;
        size_t tries;
        size_t lines;
        uint64_t sleptMs;
    } const rows[] = {{0, 1, 0, 0}, {2, 3, 2, 6000}, {5, 5, 5, 15000}, {9, 5, 5, 15000}};
    for (Row const& r : rows) {
        auto d = Make(0);
        size_t tries = 0;
        Peer::Adopt(*d, new RefusingRelease(r.refusals, tries));
        // The drive has to count as reserved here. The check at the end of the loop then shows
        // that close drops the mark and the implementation even if every release was refused.
        Peer::SetReserved(*d, true);
        EvDebug::ClearRecentLines();
        uint64_t const before = ZqTime::NowMs();
        d->close();
        EXPECT_EQ(tries, r.tries) << r.refusals;
        EXPECT_EQ(ZqTime::NowMs() - before, r.sleptMs) << r.refusals;
        EXPECT_EQ(CountLoggedLinesEnding("L1 J11: Device [/dev/nst0] - ERROR: Couldn't Release Drive using SCSI "
                                         "Release Command"),
                  r.lines)
            << r.refusals;
        EXPECT_EQ(Peer::Impl(*d), nullptr);
        EXPECT_FALSE(Peer::Reserved(*d));
    }
}

TEST_F(DriveObjectTest, CloseWithoutImplementationDoesNothing) {
    // Without an implementation there is nobody to send a release to, so close leaves the reserved
    // mark as it is and logs nothing.
    auto d = Make(0);
    Peer::SetReserved(*d, true);
    EvDebug::ClearRecentLines();
    d->close();
    EXPECT_TRUE(EvDebug::RecentLines().empty());
    EXPECT_TRUE(Peer::Reserved(*d));
}

TEST_F(DriveObjectTest, FlagsAndCallback) {
    // The flag call works on single bits: 0x11 with 0x100 set is 0x111, and clearing 0x100 gives
    // 0x11 again with the other bits untouched.
    ZQScsiTapeDrive::m_giFlag = 0x11;
    ZQScsiTapeDrive::SetGoblalFlag(0x100, true);
    EXPECT_EQ(ZQScsiTapeDrive::m_giFlag, 0x111ul);
    ZQScsiTapeDrive::SetGoblalFlag(0x100, false);
    EXPECT_EQ(ZQScsiTapeDrive::m_giFlag, 0x11ul);
    // The flags are static and shared by all drives in the process, so the test sets them back to
    // 0 for the tests that run after it.
    ZQScsiTapeDrive::m_giFlag = 0;
    ZQScsiTapeDrive::SetNonExclsiveModeFlag();
    EXPECT_TRUE(ZQScsiTapeDrive::m_nonExclusiveMode);
    ZQScsiTapeDrive::ResetNonExclsiveModeFlag();
    EXPECT_FALSE(ZQScsiTapeDrive::m_nonExclusiveMode);

    // Installed once: taken away again, a second call does not put it back.
    ZQScsiTapeDrive::SetUXScsiCallback();
    EvDebug::ClearRecentLines();
    // The percent sign must come through unchanged, as the library's text is data and not a
    // format. Lines from the library belong to no job and carry -1 in its place.
    UXScsi::log(1, "lib 100% line");
    EXPECT_EQ(CountLoggedLinesEnding("L1 J-1: lib 100% line"), 1u);
    UXScsi::qSetLogCallBack(nullptr);
    ZQScsiTapeDrive::SetUXScsiCallback();
    EvDebug::ClearRecentLines();
    UXScsi::log(1, "lib line");
    EXPECT_EQ(CountLoggedLinesEnding("L1 J-1: lib line"), 0u);
    ZQScsiTapeDrive::SetUXScsiCallback();

    // Texts are written as they stand.
    ZQScsiTapeDrive::LogMessage(1, 5, "50%s done");
    EXPECT_TRUE(LoggedLineEnding("L1 J5: 50%s done"));
    auto d = Make(0);
    // The job number can change during the life of a drive, and later log lines follow it: J6 here
    // instead of the J11 given at creation.
    d->setJobId(6);
    EXPECT_EQ(d->getJobId(), 6);
    d->LogEventMessage(3, "%d%%");
    EXPECT_TRUE(LoggedLineEnding("L3 J6: Device [/dev/nst0] - %d%%"));
}

TEST_F(DriveObjectTest, SetCurrFileMarkKeepsANegativeNumberUnknown) {
    auto d = Make(0, kNoImpl, 4);
    // The negative number is stored as it is, but the position no longer counts as known. Code
    // that uses the file mark therefore has to look at the known flag first.
    d->SetCurrFileMark(-3);
    EXPECT_FALSE(Peer::Known(*d));
    EXPECT_EQ(Peer::FileMark(*d), -3);
    d->SetCurrFileMark(2);
    EXPECT_TRUE(Peer::Known(*d));
    EXPECT_EQ(Peer::FileMark(*d), 2);
}

// Access type 0 makes the factory open the device right away, so these tests call SetUpDrive
// before Make wherever an answering drive is wanted.
class DriveOpenTest : public TapeLabTest {};

TEST_F(DriveOpenTest, OpensOverTheLabDrive) {
    SetUpDrive();
    auto d = Make(0, 0, 0);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isValid());
    EXPECT_EQ(d->GetImplementationType(), 0);
    EXPECT_TRUE(d->setWriteMode(false));
    // Opening again closes the held implementation first.
    EXPECT_TRUE(d->open());
    EXPECT_TRUE(d->isValid());
    d->close();
    // The object outlives its implementation: after close an operation just fails with 1. The
    // position, known as file mark 0 at the start, is no longer known by then, and a new open
    // makes the same object usable again.
    EXPECT_EQ(d->rewind(), 1);
    EXPECT_FALSE(Peer::Known(*d));
    EXPECT_TRUE(d->open());
    EXPECT_EQ(d->load(), 0);
}

TEST_F(DriveOpenTest, MissingDeviceIsTriedFourTimes) {
    SetUpDrive();
    EvDebug::ClearRecentLines();
    auto d = Make(0, 0, -1, "/dev/nst9");
    ASSERT_TRUE(d);
    EXPECT_EQ(CountLoggedLinesEnding("Device [/dev/nst9] - Instantiating the ZqTapePT class ......."), 0u);
    // Each attempt to open leaves one such line from the library, so counting them counts the
    // attempts made while the drive was created.
    size_t attempts = 0;
    for (auto const& l : EvDebug::RecentLines())
        if (l.find("UXScsi L1: no tape drive answers at /dev/nst9") != std::string::npos) ++attempts;
    EXPECT_EQ(attempts, 4u);
    // The fourth, invalid, implementation stays: open answers true.
    EXPECT_NE(Peer::Impl(*d), nullptr);
    // A true from open only says that an implementation is held. Whether the device can be used is
    // answered by isValid, so callers need both.
    EXPECT_TRUE(d->open());
    EXPECT_NE(Peer::Impl(*d), nullptr);
    EXPECT_FALSE(d->isValid());
    std::string text;
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_NE(text.find("/dev/nst9"), std::string::npos) << text;
}

// What escapes the implementation's constructor fails the attempt, not the drive.
TEST_F(DriveOpenTest, ThrowingAttemptsLeaveNoImplementation) {
    SetUpDrive();
    ZqTapeLab::FailNth(zqcontrol::scsi::kOpOpen, 1, ZqTapeRaise::BadAlloc, 0, 0, 0, ZqScsiException::kStatusSense, 0);
    EvDebug::ClearRecentLines();
    auto d = Make(0, 0);
    ASSERT_TRUE(d);
    // Each of the four attempts logs its own failure, and the factory still returns a drive
    // object, only without an implementation.
    EXPECT_EQ(CountLoggedLinesEnding("L-1 J11: Device [/dev/nst0] - Failed to open device."), 4u);
    EXPECT_EQ(Peer::Impl(*d), nullptr);
    // Unlike the missing device, where an invalid implementation stays behind, nothing is held
    // here, so open answers false. It succeeds as soon as the planted fault is cleared.
    EXPECT_FALSE(d->open());
    zqcontrol::Faults::Clear();
    EXPECT_TRUE(d->open());
    EXPECT_TRUE(d->isValid());
}

TEST_F(DriveOpenTest, AccessTypeWithoutTapeObjectStaysInvalid) {
    SetUpDrive();
    // Access type 2 gives an implementation object that is not valid and has no error of its own,
    // so isValid supplies its general text while open still answers true.
    auto d = Make(0, 2);
    ASSERT_TRUE(d);
    EXPECT_NE(Peer::Impl(*d), nullptr);
    EXPECT_FALSE(d->isValid());
    std::string text;
    EXPECT_EQ(DriveError(*d, &text), MMErr::kNoMediaObject);
    EXPECT_EQ(text, "ZQScsiTapeDrive::isValid(): no valid handle.");
    EXPECT_TRUE(d->open());
}

}  // namespace
